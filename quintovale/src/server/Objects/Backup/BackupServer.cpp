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
    // Jobs count for the server that carries them out (the contract's
    // server for the job's type), whatever storage they write to: a global
    // storage is written by many servers' daemons.
    uint64_t id = server.getId(), running = 0, parallel = 0;
    {
        std::unique_ptr<DB::Statement> s(conn.prepare("SELECT BS_PARALLEL FROM BACKUPSVC WHERE BS_SERVERID=:1"));
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row) {
            Log::log(Log::ERR, 0, nullptr, 0, "No db result for backup RUNCOUNT");
            return false;
        }
        parallel = row->uint64("BS_PARALLEL");
    }
    const char* const ofServer = "((BJ_TYPE=1 AND HC_SERVERID=:1) OR (BJ_TYPE=2 AND HC_MAILSERVERID=:1) OR "
                                 "(BJ_TYPE=3 AND HC_DBSERVERID=:1))";
    for (std::string sql : {std::string("SELECT COUNT(*) AS N FROM BACKUPJOBS, HOSTINGCONTRACTS WHERE "
                                        "BJ_CONTRACTID=HC_ID AND BJ_STATUS NOT IN (0, 2, 3, 6, 8, 10) AND ") +
                                ofServer,
                            std::string("SELECT COUNT(*) AS N FROM RESTOREJOBS, BACKUPJOBS, HOSTINGCONTRACTS WHERE "
                                        "RJ_BACKUPJOBID=BJ_ID AND BJ_CONTRACTID=HC_ID AND RJ_STATUS NOT IN (0, 2, 3, "
                                        "6, 8, 10) AND ") +
                                ofServer}) {
        std::unique_ptr<DB::Statement> s(conn.prepare(sql.c_str()));
        s->bindUInt64(&id);
        s->execute();
        if (DB::Row* row = s->fetchRow())
            running += row->uint64("N");
    }
    if (!server.isQvServiceConnected("backup")) {
        Log::logf(Log::INFO, 0, nullptr, 0, "Backupservice (on server '%s') not connected -> try again",
                  server.getHostId().c_str());
        return false;
    }
    if (running >= parallel) {
        Log::logf(Log::INFO, 0, nullptr, 0, "Already running %lu/%lu BackupJobs -> try again",
                  static_cast<unsigned long>(running), static_cast<unsigned long>(parallel));
        return false;
    }
    *free = static_cast<unsigned long>(parallel - running);
    return true;
}

} // namespace Objects
