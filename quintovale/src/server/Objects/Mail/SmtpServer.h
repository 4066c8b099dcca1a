#pragma once
// SMTP services of managed servers as their agents report them. Least form
// until the mail-server objects land here: a service can be read as mail
// clients' configuration needs it; reports fail as not part of this build.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

class QvcpRequest;
namespace DB {
class Connection;
}

namespace Objects {

class Server;

class SmtpServer {
public:
    static void parseSysinfo(Server&, DB::Connection&, const nlohmann::json&, int /*configVersion*/)
    {
        notInBuild("SmtpServer::parseSysinfo");
    }
    static void handleConfigureStatus(QvcpRequest&, nlohmann::json&) { notInBuild("SmtpServer::handleConfigureStatus"); }

    // The SMTP service of a managed server (MS_SERVERID); NotFoundException
    // "Mailserver" when it has none.
    SmtpServer(DB::Connection& db, uint64_t serverId, const std::string& language);
    uint64_t getId() const { return _id; }
    // The host name configured for clients, else the managed server's.
    const std::string& getServerName() const { return _serverName; }
    bool hasTlsCert() const { return _certId != 0; }
    uint64_t getTlsCertId() const { return _certId; }
    // Implicit TLS on 465: the second bit of its TLS mode.
    bool implicitTls() const { return (_sslMode & 2) != 0; }
    bool discovery() const { return _discovery; }

private:
    uint64_t _id = 0;
    std::string _serverName;
    uint64_t _certId = 0;
    uint32_t _sslMode = 0;
    bool _discovery = false;
};

} // namespace Objects
