#pragma once
// POP3/IMAP services of managed servers as their agents report them. Least
// form until the mail-server objects land here.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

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
};

} // namespace Objects
