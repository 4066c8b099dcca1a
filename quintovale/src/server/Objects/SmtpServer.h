#pragma once
// SMTP services of managed servers as their agents report them. Least form
// until the mail-server objects land here.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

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
};

} // namespace Objects
