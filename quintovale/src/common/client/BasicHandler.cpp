#include "common/client/BasicHandler.h"

#include "common/client/ClientChild.h"

#include "libtessel/Socket/ProtocolClient.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Log.h"

#include <mutex>
#include <set>

using nlohmann::json;

namespace {

std::mutex stateMtx;
std::set<std::string> connectedServices;
json lastServerConfig;

} // namespace

void BasicHandler::qvServiceConnected(const std::string& service, bool connected)
{
    std::lock_guard<std::mutex> lock(stateMtx);
    if (connected)
        connectedServices.insert(service);
    else
        connectedServices.erase(service);
}

json BasicHandler::serverConfig()
{
    std::lock_guard<std::mutex> lock(stateMtx);
    return lastServerConfig;
}

void BasicHandler::addRoutes(QvcpRouter& router, EventLoop&, TlsContext*, const json& sysinfo)
{
    const json* document = &sysinfo;
    router.addCmd("AUTH_OK", false, [document](QvcpRequest&, json& data) {
        ProtocolClient* client = ClientChild::_serverClient;
        if (!client)
            return;
        std::set<std::string> services;
        {
            std::lock_guard<std::mutex> lock(stateMtx);
            lastServerConfig = data.is_object() && data.contains("serverConfig") ? data["serverConfig"] : json();
            services = connectedServices;
        }
        json doc = *document;
        doc["terminal"] = (*cfg)["terminal"];
        // Past the gate, ahead of what waited for the login: the panel
        // learns what this host is before it reads any answer.
        QvcpPacket sysinfoPacket("SYSINFO", doc);
        client->sendAuth(sysinfoPacket);
        for (const auto& service : services) {
            QvcpPacket packet("QV." + service + ".connected", json::object());
            client->sendAuth(packet);
        }
        Log::log(Log::DEBUG, 0, nullptr, 0, "QVCP authentication successful");
        client->setAuthenticated(true);
    });
}
