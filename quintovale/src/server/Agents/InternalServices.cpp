#include "server/Agents/InternalServices.h"

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Server.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/UUID.h"

#include <nlohmann/json.hpp>

namespace Internal {

void Services::addRoutes(QvcpRouter& router)
{
    router.addCmd("SYSINFO", true, [](QvcpRequest& r, nlohmann::json& data) { qvcpSysinfo(r, data); });
    router.addCmd("systemd.unit.status.change", false,
        [](QvcpRequest& r, nlohmann::json& data) { serviceMonitoringChange(r, data); });
}

void Services::qvcpSysinfo(QvcpRequest& request, const nlohmann::json& data)
{
    if (Log::wants(Log::DEBUG, 0))
        Log::log(Log::DEBUG, 0, nullptr, 0, "Got 'SYSINFO' from connected client: " + data.dump(2).substr(0, 65536));
    try {
        Objects::Server::Ptr server = Objects::Server::get(request);
        DB::Connection conn = DbPool::getConnection();
        server->parseSysinfo(conn, data);
        // The service objects (web, mail, FTP, database, DNS and backup
        // servers) register and watch their units here once they exist;
        // until then the monitor list holds what the server already
        // watches.
        nlohmann::json units = nlohmann::json::array();
        for (const std::string& unit : server->getWatchedServices())
            units.push_back(unit);
        request.answer(QvcpPacket("systemd.unit.status.monitor", nlohmann::json{{"services", units}}));
    } catch (const std::exception& e) {
        Log::logf(Log::EMERG, 0, nullptr, 0, "Exception while processing sysinfo: %s", e.what());
    }
}

void Services::serviceMonitoringChange(QvcpRequest& request, nlohmann::json& data)
{
    Objects::Server::Ptr server = Objects::Server::get(request);
    data["hostId"] = server->getHostId();
    const std::string name = data.at("name").get<std::string>();
    const auto state = Objects::Server::stateOf(data.at("status").get<std::string>());
    server->updateServiceState(name, state);
    msgBus.send(MessageBusTypes::ServiceStatusChanged, UUID(), data);
}

} // namespace Internal
