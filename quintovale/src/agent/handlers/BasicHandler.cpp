#include "agent/handlers/BasicHandler.h"

#include "agent/AgentContext.h"
#include "agent/transfer/TransferClient.h"

#include "libtessel/Socket/Daemon.h"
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

// Transfers go to the data port of the panel that just accepted the login:
// its own host's internal transfer socket without TLS, or its control
// address at the port offset it announced.
void BasicHandler::initTransfers(EventLoop& loop, TlsContext* tls, const json& authOk)
{
    const std::string& server = (*cfg)["server"];
    std::string offset;
    if (authOk.is_object() && authOk.contains("serverConfig") && authOk["serverConfig"].is_object()) {
        const json& value = authOk["serverConfig"].value("qvcp_data_port_offset", json());
        if (value.is_string())
            offset = value.get<std::string>();
    }
    try {
        const bool local = server.rfind("socket:", 0) == 0;
        TransferClient::init(&loop, local ? nullptr : tls, TransferClient::dataAddress(server, Daemon::parentPid(), offset));
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "No transfers to the panel: %s", e.what());
        TransferClient::init(&loop, nullptr, "");
    }
}

void BasicHandler::addRoutes(QvcpRouter& router, EventLoop& loop, TlsContext* tls, const json& sysinfo)
{
    const json* document = &sysinfo;
    EventLoop* agentLoop = &loop;
    router.addCmd("AUTH_OK", false, [document, agentLoop, tls](QvcpRequest&, json& data) {
        AgentContext* agent = AgentContext::current();
        ProtocolClient* client = agent ? agent->panelConnection() : nullptr;
        if (!client)
            return;
        std::set<std::string> services;
        {
            std::lock_guard<std::mutex> lock(stateMtx);
            lastServerConfig = data.is_object() && data.contains("serverConfig") ? data["serverConfig"] : json();
            services = connectedServices;
        }
        initTransfers(*agentLoop, tls, data);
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
