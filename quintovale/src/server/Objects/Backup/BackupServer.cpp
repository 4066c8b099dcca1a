#include "server/Objects/Backup/BackupServer.h"

#include "server/Objects/Backup/Backup.h"
#include "server/Objects/Servers/Server.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Util/Log.h"

#include <memory>

namespace Objects {

void BackupServer::handleConnected(QvcpRequest& request, nlohmann::json&)
{
    Server::Ptr server = Server::get(request);
    server->qvServiceConnected("backup", true);
    DB::Connection conn = DbPool::getConnection();
    Backup::cancelAutomated(conn, server->getId(), "qvbackup service not connected");
}

void BackupServer::handleDisconnected(QvcpRequest& request, nlohmann::json&)
{
    Server::get(request)->qvServiceConnected("backup", false);
}

} // namespace Objects

namespace Objects {

BackupServer::BackupServer(Server& server, DB::Connection& conn, const std::string&)
{
    std::unique_ptr<DB::Statement> s(conn.prepare("SELECT * FROM BACKUPSVC WHERE BS_SERVERID=:1"));
    uint64_t id = server.getId();
    s->bindUInt64(&id);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        return;
    if (!row->isNull("BS_STORAGEID"))
        _storageId = row->uint64("BS_STORAGEID");
    if (!row->isNull("BS_NICE"))
        _nice = static_cast<int>(row->int64("BS_NICE"));
    if (!row->isNull("BS_IO_NICE"))
        _ioNice = static_cast<int>(row->int64("BS_IO_NICE"));
    if (!row->isNull("BS_PARALLEL"))
        _parallel = row->uint64("BS_PARALLEL");
}

bool BackupServer::canStartBackupRestore(Server& server, DB::Connection& conn, unsigned long* free)
{
    std::unique_ptr<DB::Statement> s(conn.prepare(
        "SELECT BS_PARALLEL, (SELECT COUNT(*) FROM BACKUPJOBS, BACKUPSTORAGE WHERE BJ_STORAGEID=BST_ID AND "
        "BST_SERVERID=:1 AND BJ_STATUS NOT IN (0, 2, 3, 6, 8, 10)) + (SELECT COUNT(*) FROM RESTOREJOBS, BACKUPJOBS, "
        "BACKUPSTORAGE WHERE RJ_BACKUPJOBID=BJ_ID AND BJ_STORAGEID=BST_ID AND BST_SERVERID=:2 AND RJ_STATUS NOT IN "
        "(0, 2, 3, 6, 8, 10)) AS RUNCOUNT FROM BACKUPSVC WHERE BS_SERVERID=:3"));
    uint64_t id = server.getId();
    s->bindUInt64(&id);
    s->bindUInt64(&id);
    s->bindUInt64(&id);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row) {
        Log::log(Log::ERR, 0, nullptr, 0, "No db result for backup RUNCOUNT");
        return false;
    }
    if (!server.isQvServiceConnected("backup")) {
        Log::logf(Log::INFO, 0, nullptr, 0, "Backupservice (on server '%s') not connected -> try again",
                  server.getHostId().c_str());
        return false;
    }
    const uint64_t running = row->uint64("RUNCOUNT");
    const uint64_t parallel = row->uint64("BS_PARALLEL");
    if (running >= parallel) {
        Log::logf(Log::INFO, 0, nullptr, 0, "Already running %lu/%lu BackupJobs -> try again",
                  static_cast<unsigned long>(running), static_cast<unsigned long>(parallel));
        return false;
    }
    *free = static_cast<unsigned long>(parallel - running);
    return true;
}

} // namespace Objects
