#include "common/client/ServiceHandler.h"

#include "common/client/HandlerUtils.h"

#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

void ServiceHandler::addRoutes(QvcpRouter& router)
{
    // The panel sends the units to watch as a notice of its own (task 0) and
    // waits for no answer: an answer would only reach it as an unknown
    // command.
    for (const char* cmd : {"systemd.unit.status.monitor", "systemd.unit.status.unmonitor"})
        router.addCmd(cmd, false, [](QvcpRequest&, nlohmann::json&) {
            Log::log(Log::DEBUG, 0, nullptr, 0, "Unit monitoring is not part of this build");
        });
    for (const char* cmd : {"systemd.unit.status.request", "systemd.unit.log.get", "systemd.unit.control"})
        HandlerUtils::addNotBuilt(router, cmd, false);
}
