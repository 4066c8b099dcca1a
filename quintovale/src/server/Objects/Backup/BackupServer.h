#pragma once
// The backup service of a managed server: whether its daemon is connected to
// the agent, and what the agent found of the backup programs. The daemon's
// state lives in the server registry; the backup service rows and jobs are
// not part of this build, so what would book them fails honestly.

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

class BackupServer {
public:
    // Job queue: marks the daemon connected, then cancels the server's
    // queued automated backups (they would wait for a daemon that was gone).
    static void handleConnected(QvcpRequest& request, nlohmann::json& data);
    static void handleDisconnected(QvcpRequest& request, nlohmann::json& data);
    static void handleInstallStatus(QvcpRequest&, nlohmann::json&) { notInBuild("BackupServer::handleInstallStatus"); }
    static void parseSysinfo(Server&, DB::Connection&, const nlohmann::json&) { notInBuild("BackupServer::parseSysinfo"); }

    // The server's BACKUPSVC row as the job dispatch reads it; the defaults
    // when the server has none.
    BackupServer(Server& server, DB::Connection& conn, const std::string& language);
    uint64_t getDefaultStorage() const { return _storageId; }
    int getNice() const { return _nice; }
    int getIoNice() const { return _ioNice; }
    uint64_t getParallel() const { return _parallel; }

    // Whether the server's backup daemon may take one more backup or
    // restore; *free gets the places left.
    static bool canStartBackupRestore(Server& server, DB::Connection& conn, unsigned long* free);

private:
    uint64_t _storageId = 0;
    int _nice = 10;
    int _ioNice = 7;
    uint64_t _parallel = 5;
};

} // namespace Objects
