#include "agent/handlers/BasicHandler.h"

#include "agent/AgentContext.h"
#include "agent/transfer/TransferClient.h"
#include "common/TransferHeader.h"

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

std::string BasicHandler::takeAuthOk(const json& authOk, const std::string& serverSetting, int supervisorPid)
{
    // Each login says it anew: a panel of an older version, logged in to
    // after a newer one, would relay a mark as data.
    const auto marks = authOk.is_object() ? authOk.find(TransferHeader::panelReadsEndMarks) : authOk.end();
    TransferClient::setPanelReadsEndMarks(marks != authOk.end() && marks->is_boolean() && marks->get<bool>());
    json config;
    {
        std::lock_guard<std::mutex> lock(stateMtx);
        // A login answered without a configuration keeps the one the panel
        // gave before: the agent still knows where its data port is.
        if (authOk.is_object() && authOk.contains("serverConfig") && authOk["serverConfig"].is_object()) {
            const json& given = authOk["serverConfig"];
            json taken = json::object();
            for (const auto& [key, value] : given.items())
                taken[key] = value.get<std::string>();
            lastServerConfig = std::move(taken);
        }
        config = lastServerConfig;
    }
    if (!config.is_object() || !config.contains("qvcp_data_port_offset"))
        return std::string();
    // A port that does not fit ends the login here: an agent that cannot
    // reach the data port must not report itself ready.
    return TransferClient::dataAddress(serverSetting, supervisorPid, config["qvcp_data_port_offset"].get<std::string>());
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
        const std::string& server = (*cfg)["server"];
        const std::string address = takeAuthOk(data, server, Daemon::parentPid());
        // Transfers go to the data port of the panel that accepted the
        // login: its own host's internal transfer socket without TLS, or
        // its control address at the port offset it announced. Without an
        // offset the transfer settings stay as they are.
        if (!address.empty()) {
            const bool local = server.rfind("socket:", 0) == 0;
            TransferClient::init(agentLoop, local ? nullptr : tls, address);
        }
        std::set<std::string> services;
        {
            std::lock_guard<std::mutex> lock(stateMtx);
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
