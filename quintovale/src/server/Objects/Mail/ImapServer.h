#pragma once
// POP3/IMAP services of managed servers as their agents report them. Least
// form until the mail-server objects land here: a service can be read as
// mail clients' configuration needs it; reports fail as not part of this
// build.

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

class ImapServer {
public:
    static void parseSysinfo(Server&, DB::Connection&, const nlohmann::json&) { notInBuild("ImapServer::parseSysinfo"); }
    static void handleConfigureStatus(QvcpRequest&, nlohmann::json&) { notInBuild("ImapServer::handleConfigureStatus"); }

    // The POP3/IMAP service of a managed server (PI_SERVERID);
    // NotFoundException "Mailserver" when it has none.
    ImapServer(DB::Connection& db, uint64_t serverId, const std::string& language);
    uint64_t getId() const { return _id; }
    // The host name configured for clients, else the managed server's.
    const std::string& getServerName() const { return _serverName; }
    bool hasTlsCert() const { return _certId != 0; }
    // IMAPS on 993 and POP3S on 995: the second bit of its TLS mode.
    bool imaps() const { return (_sslMode & 2) != 0; }
    // CRAM-MD5 switched off: clients send the password itself.
    bool noCram() const { return _noCram; }

private:
    uint64_t _id = 0;
    std::string _serverName;
    uint64_t _certId = 0;
    uint32_t _sslMode = 0;
    bool _noCram = false;
};

} // namespace Objects
