#include "agent/handlers/ServiceHandler.h"

#include "agent/ClientChild.h"
#include "agent/handlers/HandlerUtils.h"
#include "agent/platform/Systemd.h"

#include "libtessel/Socket/ProtocolClient.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

namespace {

// The unit names of {"services": [...]}; anything else in the list is
// skipped, a body of another shape names none.
std::vector<std::string> unitsOf(const nlohmann::json& data)
{
    std::vector<std::string> units;
    if (data.is_object() && data.contains("services") && data["services"].is_array())
        for (const auto& u : data["services"])
            if (u.is_string() && !u.get<std::string>().empty())
                units.push_back(u.get<std::string>());
    return units;
}

} // namespace

void ServiceHandler::addRoutes(QvcpRouter& router, systemd* sd)
{
    // The panel sends the units to watch as a notice of its own (task 0) and
    // waits for no answer: an answer would only reach it as an unknown
    // command.
    router.addCmd("systemd.unit.status.monitor", false, [sd](QvcpRequest&, nlohmann::json& data) {
        if (sd)
            sd->monitorUnitStatus(unitsOf(data));
    });
    router.addCmd("systemd.unit.status.unmonitor", false, [sd](QvcpRequest&, nlohmann::json& data) {
        if (sd)
            sd->removeMonitorUnitStatus(unitsOf(data));
    });
    if (sd)
        sd->setStatusMonitorCallback([](const std::string& unit, systemd::status s) {
            ProtocolClient* client = ClientChild::_serverClient;
            if (!client)
                return;
            QvcpPacket packet("systemd.unit.status.change", {{"name", unit}, {"status", systemd::status2name(s)}});
            client->send(packet, true);
        });
    for (const char* cmd : {"systemd.unit.status.request", "systemd.unit.log.get", "systemd.unit.control"})
        HandlerUtils::addNotBuilt(router, cmd, false);
}
