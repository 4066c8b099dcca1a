#include "common/client/Live.h"

#include "common/client/HandlerUtils.h"

void Live::addRoutes(QvcpRouter& router, EventLoop&)
{
    HandlerUtils::addNotBuilt(router, "STATS.live.enable", false);
    HandlerUtils::addNotBuilt(router, "STATS.live.disable", false);
    HandlerUtils::addNotBuilt(router, "proclist.live.enable", false);
    HandlerUtils::addNotBuilt(router, "proclist.live.disable", false);
}

void Live::cleanup() {}
