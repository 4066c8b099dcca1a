#include "server/Rest/EventLogs.h"

#include "server/Lists/EventLogs.h"
#include "server/Rest/GenericList.h"

#include "libtessel/Socket/Http/HttpRouter.h"

namespace RestApi1 {

unsigned EventLogs::addRoutes(HttpRouter& router)
{
    router.get(apiPrefix() + "/log", true, HttpRouter::Handler(&EventLogs::getList));
    router.get(apiPrefix() + "/log/show", true, HttpRouter::Handler(&EventLogs::getList));
    return 2;
}

void EventLogs::getList(HttpRequest& request)
{
    GenericList::get<Lists::EventLogs>(request, Rights::PANEL_EVENT_LOG);
}

} // namespace RestApi1
