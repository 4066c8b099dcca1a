#include "server/Rest/Templates.h"

#include "server/Lists/Templates.h"
#include "server/Rest/GenericList.h"
#include "server/Rest/RestApi1.h"

#include "libtessel/Socket/Http/HttpRouter.h"

namespace RestApi1 {

unsigned Templates::addRoutes(HttpRouter& router)
{
    router.get(apiPrefix() + "/templates", true, HttpRouter::Handler(&Templates::getList));
    return 1;
}

void Templates::getList(HttpRequest& request)
{
    GenericList::get<Lists::Templates>(request, Rights::HOSTING_PLANS);
}

} // namespace RestApi1
