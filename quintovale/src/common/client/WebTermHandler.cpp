#include "common/client/WebTermHandler.h"

#include "common/client/HandlerUtils.h"

void WebTermHandler::addRoutes(QvcpRouter& router, EventLoop&)
{
    HandlerUtils::addNotBuilt(router, "webterm.start", false);
    HandlerUtils::addNotBuilt(router, "webterm.resize", false);
}
