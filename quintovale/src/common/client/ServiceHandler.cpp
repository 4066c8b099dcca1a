#include "common/client/ServiceHandler.h"

#include "common/client/HandlerUtils.h"

void ServiceHandler::addRoutes(QvcpRouter& router)
{
    for (const char* cmd : {"systemd.unit.status.monitor", "systemd.unit.status.unmonitor", "systemd.unit.status.request",
             "systemd.unit.log.get", "systemd.unit.control"})
        HandlerUtils::addNotBuilt(router, cmd, false);
}
