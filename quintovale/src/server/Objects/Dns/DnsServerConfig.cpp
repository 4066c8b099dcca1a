// The command that configures a name server on its agent, and its answer.

#include "server/Objects/Dns/DnsServer.h"

#include "server/Dns/DnsLog.h"
#include "server/Objects/ServiceRoles.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/Log.h"

#include <memory>

namespace Objects {

nlohmann::json DnsServer::configureBody() const
{
    nlohmann::json interfaces = nlohmann::json::array();
    for (const IpAddress& a : _assignedIps)
        interfaces.push_back(a.getAddress());
    // The signing switch stays with the panel, which offers DNSSEC for the
    // zones of a name server that has it on; the agent signs a zone when its
    // update brings keys.
    nlohmann::json body = {{"server", _name}, {"revision", _configVersion}, {"interfaces", std::move(interfaces)}};
    if (_dnssecPolicyAvailable && !_dnssecPolicyActive)
        body["enableDnssecPolicy"] = true;
    return body;
}

bool DnsServer::updateConfig(DB::Connection& conn, unsigned taskId)
{
    if (_assignedIps.empty()) {
        ServiceRoles::updateStatus(conn, "NAMESERVERS", "NS", 1, "No IP addresses assigned to this nameserver.", _id);
        return false;
    }
    if (_clientVersion == _configVersion) {
        ServiceRoles::updateStatus(conn, "NAMESERVERS", "NS", 3, "Configuration ok.", _id);
        return false;
    }
    if (_dnssecPolicyAvailable && !_dnssecPolicyActive) {
        std::string host;
        {
            std::lock_guard<std::mutex> lock(_server.mutex);
            host = _server.hostname;
        }
        Log::logf(Log::INFO, 0, nullptr, 0, "Switching to dnssec-policy configuration on server '%s'", host.c_str());
    }
    QvcpPacket packet("QV.dns.configure", configureBody(), 1);
    packet.setTaskId(taskId);
    AgentOutbox::send(_server, packet);
    ServiceRoles::updateStatus(conn, "NAMESERVERS", "NS", 2, "Configuration ok, waiting for reload", _id);
    return true;
}

void DnsServer::handleConfigureStatus(QvcpRequest& request, nlohmann::json& answer)
{
    // Rows of the answering agent's server only: an answer names no server
    // of its own choosing.
    ServiceRoles::handleConfigureStatus("NAMESERVERS", "NS", 1, 2, request, answer);
    Server::Ptr server = Server::get(request);
    DB::Connection conn = DbPool::getConnection();
    DnsServer nameServer(*server, conn, "en");
    if (nameServer._dnssecPolicyActive || !answer.is_object() || !answer.contains("enableDnssecPolicy") ||
        !answer["enableDnssecPolicy"].is_boolean() || !answer["enableDnssecPolicy"].get<bool>())
        return;
    Log::log(Log::INFO, 0, nullptr, 0, "dnssec-policy enabled on DNS server");
    {
        auto st = conn.prepare("UPDATE NAMESERVERS SET NS_FLAGS=:1 WHERE NS_SERVERID=:2 AND NS_FOUND=1");
        const uint32_t flags = kFlagDnssecPolicy + (nameServer._dnssec ? kFlagDnssec : 0);
        const uint64_t serverId = server->getId();
        st->bindUInt32(&flags);
        st->bindUInt64(&serverId);
        st->execute();
    }
    DnsLog::updateSignedZones(conn, static_cast<unsigned long>(nameServer._id));
}

} // namespace Objects
