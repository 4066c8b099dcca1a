#pragma once
// FTP services of managed servers as their agents report them. Least form
// until the FTP-server objects land here.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
namespace DB {
class Connection;
}

namespace Objects {

class Server;

class FtpServer {
public:
    static void parseSysinfo(Server&, DB::Connection&, const nlohmann::json&) { notInBuild("FtpServer::parseSysinfo"); }
    static void handleConfigureStatus(QvcpRequest&, nlohmann::json&) { notInBuild("FtpServer::handleConfigureStatus"); }
};

} // namespace Objects
