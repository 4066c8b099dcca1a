#pragma once
// Database services of managed servers as their agents report them. Least
// form until the database-server objects land here: every answer and report
// fails with "not part of this build".

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
namespace DB {
class Connection;
}

namespace Objects {

class Server;

class DbServer {
public:
    static void parseSysinfo(Server&, DB::Connection&, const nlohmann::json&) { notInBuild("DbServer::parseSysinfo"); }
    static void handleDbConnectStatus(QvcpRequest&, nlohmann::json&) { notInBuild("DbServer::handleDbConnectStatus"); }
    static void handleDbStats(QvcpRequest&, nlohmann::json&) { notInBuild("DbServer::handleDbStats"); }
};

} // namespace Objects
