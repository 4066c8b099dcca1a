#pragma once
// The backup service of a managed server: whether its daemon is connected to
// the agent, and what the agent found of the backup programs. The daemon's
// state lives in the server registry; the backup service rows and jobs are
// not part of this build, so what would book them fails honestly.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
namespace DB {
class Connection;
}

namespace Objects {

class Server;

class BackupServer {
public:
    // Job queue: marks the daemon connected, then cancels the server's
    // queued automated backups (they would wait for a daemon that was gone).
    static void handleConnected(QvcpRequest& request, nlohmann::json& data);
    static void handleDisconnected(QvcpRequest& request, nlohmann::json& data);
    static void handleInstallStatus(QvcpRequest&, nlohmann::json&) { notInBuild("BackupServer::handleInstallStatus"); }
    static void parseSysinfo(Server&, DB::Connection&, const nlohmann::json&) { notInBuild("BackupServer::parseSysinfo"); }
};

} // namespace Objects
