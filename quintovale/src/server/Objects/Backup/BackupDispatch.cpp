// Handing queued backup jobs and archive deletions to the backup daemon of
// the managed server that holds the object, within the daemon's and the
// storage's limits of parallel work.

#include "server/Objects/Backup/Backup.h"

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Backup/BackupRestore.h"
#include "server/Objects/Backup/BackupServer.h"
#include "server/Objects/Backup/BackupSql.h"
#include "server/Objects/Backup/BackupStorage.h"
#include "server/Objects/Backup/BackupTaskId.h"
#include "server/Objects/Db/Database.h"
#include "server/Objects/Db/DbServer.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/QvDefaults.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/UUID.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace Objects {

using BackupSql::Stmt;

namespace {

// Held for a whole dispatch run, so that two runs never hand the same job
// out twice; a run must not start another one on its own thread.
std::mutex dispatchLock;

std::string archiveNameOf(DB::Row* row)
{
    return BackupSql::text(row, "HC_NAME") + "_" + std::to_string(row->uint64("BJ_ID"));
}

std::string cacheDirOf(Backup::types type)
{
    // Never in the web space: its user could lead the daemon's root steps
    // there anywhere. The daemon keeps one directory per user below these.
    switch (type) {
    case Backup::TYPE_WEB: return "/var/cache/qvbackup/web";
    case Backup::TYPE_MAIL: return "/var/cache/qvbackup/mail";
    case Backup::TYPE_DB: return "/var/cache/qvbackup/db";
    }
    return std::string();
}

void setJobState(DB::Connection& conn, uint64_t jobId, uint32_t state)
{
    auto s = conn.prepare("UPDATE BACKUPJOBS SET BJ_STATUS=:1 WHERE BJ_ID=:2");
    s->bindUInt32(&state);
    s->bindUInt64(&jobId);
    s->execute();
}

QvcpPacket packetFor(const char* cmd, const nlohmann::json& body, uint32_t taskId)
{
    QvcpPacket packet(cmd, body, 1);
    packet.setTaskId(taskId);
    return packet;
}

// The answer to a temporary login request of a database backup (topic 7).
void loginAnswered(uint64_t serverId, uint64_t jobId, uint64_t databaseId, const nlohmann::json& answer,
                   QvMessageBus::status& st)
{
    if (!answer.is_object() || !answer.contains("database") || !BackupSql::isCount(answer["database"]) ||
        answer["database"].get<uint64_t>() != databaseId)
        return;
    // Ended before the work, so that a failure below cannot leave the
    // subscription waiting for an answer that has come.
    st = QvMessageBus::DONE;
    DB::Connection conn = DbPool::getConnection();
    if (!answer.value("status", false)) {
        auto s = conn.prepare("UPDATE BACKUPJOBS SET BJ_STATUS=8, BJ_MESSAGE=:1 WHERE BJ_ID=:2 AND BJ_STATUS=2");
        s->bindString("Failed to create database user for backup");
        s->bindUInt64(&jobId);
        s->execute();
        const std::string reason = answer.contains("msg") && answer["msg"].is_string()
                                       ? BackupSql::fitColumn(answer["msg"].get<std::string>(), 200)
                                       : std::string();
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Failed to create temporary Database user for Backup %lu: %s",
                  static_cast<unsigned long>(jobId), reason.c_str());
        return;
    }
    Log::logf(Log::DEBUG, 0, nullptr, 0, "Database user for Backup %lu successfully created",
              static_cast<unsigned long>(jobId));
    nlohmann::json login{{"database", answer["database"]},
                         {"username", answer.value("username", std::string())},
                         {"password", answer.value("password", std::string())}};
    // Only a job that still waits for this login takes it; one canceled (or
    // removed) meanwhile gives it back at once.
    auto s = conn.prepare("UPDATE BACKUPJOBS SET BJ_OPTIONS=:1, BJ_STATUS=3 WHERE BJ_ID=:2 AND BJ_STATUS=2");
    const std::string sealed = Crypt::encrypt(login.dump());
    s->bindString(sealed.c_str());
    s->bindUInt64(&jobId);
    s->execute();
    if (s->affectedRows() == 0) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Backup for database user already canceled -> deleting user! (%lu)",
                  static_cast<unsigned long>(jobId));
        Backup::releaseDbUser(jobId, std::move(login), true);
        return;
    }
    Backup::checkPendingBackups(conn, serverId, jobId);
}

void requestLogin(DB::Connection& conn, uint64_t serverId, uint64_t jobId, uint64_t databaseId)
{
    const UUIDv4 requester;
    auto s = conn.prepare("UPDATE BACKUPJOBS SET BJ_STATUS=2 WHERE BJ_ID=:1 AND BJ_STATUS=0");
    s->bindUInt64(&jobId);
    s->execute();
    if (s->affectedRows() == 0)
        return;
    msgBus.connect(MessageBusTypes::DbUserCreated, requester,
                   [serverId, jobId, databaseId](const nlohmann::json& answer, QvMessageBus::status& st) {
                       loginAnswered(serverId, jobId, databaseId, answer, st);
                   });
    msgBus.send(MessageBusTypes::DbUserCreateRequest, UUID(),
                nlohmann::json{{"database", databaseId}, {"requester", requester.str()}});
}

// With what the storage keeps beside its row (repository password, the
// confirmed host key): the daemon needs both for every job.
const char* const kDispatchColumns =
    "SELECT * FROM BACKUPJOBS JOIN BACKUPSTORAGE ON BJ_STORAGEID=BST_ID LEFT JOIN BACKUPSTORAGEKEYS ON "
    "BSK_STORAGEID=BST_ID JOIN HOSTINGCONTRACTS ON BJ_CONTRACTID=HC_ID WHERE BST_STATUS=2";

} // namespace

std::string Backup::storageUserOf(types type, const Account& account)
{
    switch (type) {
    case TYPE_WEB: return account.getSystemUserLogin();
    case TYPE_MAIL: return BackupSql::kMailUser;
    case TYPE_DB: return std::string();
    }
    return std::string();
}

std::optional<uint64_t> Backup::serverOf(DB::Connection& conn, uint64_t jobId)
{
    auto s = conn.prepare("SELECT BJ_ID, BJ_TYPE, HC_SERVERID, HC_MAILSERVERID, HC_DBSERVERID FROM BACKUPJOBS LEFT "
                          "JOIN HOSTINGCONTRACTS ON BJ_CONTRACTID=HC_ID WHERE BJ_ID=:1");
    s->bindUInt64(&jobId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        return std::nullopt;
    return BackupSql::jobServer(row);
}

nlohmann::json Backup::getQvcpJson(Server& server, DB::Connection& conn, const BackupServer& service,
                                   unsigned long serverId, DB::Row* row)
{
    const auto type = static_cast<types>(row->uint32("BJ_TYPE"));
    const uint64_t jobId = row->uint64("BJ_ID");
    Account account(conn, row->uint64("BJ_CONTRACTID"), "en", false);
    nlohmann::json target;
    switch (type) {
    case TYPE_WEB:
        target = {{"type", "files"},
                  {"basepath", account.getPath()},
                  {"paths", account.backupDirs()},
                  {"user", account.getSystemUserLogin()}};
        break;
    case TYPE_MAIL: {
        Mailbox mailbox(conn, BackupSql::number(row, "BJ_OBJECTID"), "en");
        target = {{"type", "files"},
                  {"basepath", "/var/mail/" + BackupSql::text(row, "HC_NAME")},
                  {"paths", nlohmann::json::array({mailbox.getFolder()})}};
        break;
    }
    case TYPE_DB: {
        if (DbServer(server, conn, "mysql", "en").getStatus() != DbServer::STATUS_CONNECTED) {
            Log::log(Log::INFO, 0, nullptr, 0, "client not connected to database -> not starting backup!");
            return nullptr;
        }
        const uint32_t state = row->uint32("BJ_STATUS");
        if (state == STATE_NONE) {
            requestLogin(conn, serverId, jobId, BackupSql::number(row, "BJ_OBJECTID"));
            return nullptr;
        }
        if (state != STATE_PREPARED || row->isNull("BJ_OPTIONS"))
            return nullptr;
        const nlohmann::json login = nlohmann::json::parse(Crypt::decrypt(row->string("BJ_OPTIONS")));
        Database database(conn, BackupSql::number(row, "BJ_OBJECTID"), "en");
        target = {{"type", "mysql"},
                  {"databases", nlohmann::json::array({{{"database", database.getName()},
                                                        {"user", login.value("username", std::string())},
                                                        {"password", login.value("password", std::string())}}})}};
        break;
    }
    default:
        throw std::out_of_range("backup job " + std::to_string(jobId) + ": unknown type");
    }
    BackupStorage storage(row, "en");
    return {{"target", std::move(target)},
            {"storage", storage.getQvcpJson(archiveNameOf(row), storageUserOf(type, account), service.getNice(),
                                            service.getIoNice())},
            {"cacheBaseDir", cacheDirOf(type)}};
}

void Backup::checkPendingBackups(DB::Connection& conn, uint64_t serverId, uint64_t jobId, uint32_t)
{
    // The schedules' minute tick is the full run: restores that waited too
    // long for their database login end there too.
    if (serverId == 0 && jobId == 0) {
        BackupRestore::expireLoginWaits(conn);
        expireSilentJobs(conn);
        BackupRestore::expireSilentRestores(conn);
    }
    std::lock_guard<std::mutex> lock(dispatchLock);
    const Date now;
    DB_TIME nowDb = now.toDbTime();

    // The due ids first; each row is read again as it is handled, so that a
    // job that an earlier step of this run changed is seen as it is now.
    std::vector<uint64_t> due;
    {
        std::string sql = kDispatchColumns;
        if (jobId != 0)
            sql += " AND BJ_ID=:1";
        else
            sql += " AND (((BJ_STATUS=0 OR BJ_STATUS=3) AND BJ_DELETE=0) OR (BJ_DELETE>0 AND BJ_STATUS IN (0, 6, 8, "
                   "10))) AND (BJ_RETRY_TS IS NULL OR BJ_RETRY_TS<:1)";
        if (serverId != 0)
            sql += " AND (BST_SERVERID=:2 OR BST_SERVERID IS NULL) AND (HC_SERVERID=:3 OR HC_DBSERVERID=:4 OR "
                   "HC_MAILSERVERID=:5)";
        // Oldest first, so that a full daemon takes the jobs in the order
        // they were asked for.
        sql += " ORDER BY BJ_ID";
        auto s = conn.prepare(sql.c_str());
        if (jobId != 0)
            s->bindUInt64(&jobId);
        else
            s->bindDateTime(&nowDb);
        if (serverId != 0)
            for (int i = 0; i < 4; ++i)
                s->bindUInt64(&serverId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            due.push_back(row->uint64("BJ_ID"));
    }

    std::string oneRow = kDispatchColumns;
    oneRow += " AND BJ_ID=:1";
    for (uint64_t id : due) {
        auto s = conn.prepare(oneRow.c_str());
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            continue;
        const auto type = static_cast<types>(row->uint32("BJ_TYPE"));
        const uint64_t chosen = BackupSql::jobServer(row);
        if (chosen == 0) {
            // A contract without a server for the job's type: nobody can run
            // it, and it must not end the run for every other job.
            Log::logf(Log::WARNING, 0, nullptr, 0, "Backup job %lu: its contract has no server for it -> skipped",
                      static_cast<unsigned long>(id));
            continue;
        }
        Server::Ptr server = Server::get(conn, chosen, "en");
        if (!server->isConnected())
            continue;
        unsigned long free = 0;
        if (!BackupServer::canStartBackupRestore(*server, conn, &free))
            continue;
        if (!BackupStorage::hasRoom(conn, row))
            continue;
        const std::optional<uint32_t> taskId = BackupTaskId::make(BackupTaskId::Kind::BackupJob, id);
        if (!taskId) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Backup job %lu: id too large for a task id -> not sent",
                      static_cast<unsigned long>(id));
            continue;
        }
        BackupServer service(*server, conn, "en");
        const uint32_t mark = row->uint32("BJ_DELETE");
        if (mark != 0) {
            Account account(conn, row->uint64("BJ_CONTRACTID"), "en", true);
            BackupStorage storage(row, "en");
            const std::string archive =
                row->isNull("BJ_ARCHIVENAME") ? archiveNameOf(row) : std::string(row->string("BJ_ARCHIVENAME"));
            nlohmann::json body{{"storage", storage.getQvcpJson(archive, storageUserOf(type, account),
                                                                service.getNice(), service.getIoNice())},
                                {"cacheBaseDir", cacheDirOf(type)}};
            if (mark == 2) {
                auto del = conn.prepare("DELETE FROM BACKUPJOBS WHERE BJ_ID=:1");
                del->bindUInt64(&id);
                del->execute();
            } else {
                setJobState(conn, id, STATE_SUBMITTED);
            }
            AgentOutbox::send(*server, packetFor("backup.delete", body, *taskId));
            continue;
        }
        nlohmann::json body = getQvcpJson(*server, conn, service, chosen, row);
        if (body.is_null())
            continue;
        AgentOutbox::send(*server, packetFor("backup.backup", body, *taskId));
        auto upd = conn.prepare("UPDATE BACKUPJOBS SET BJ_STATUS=1, BJ_STARTED=:1 WHERE BJ_ID=:2");
        upd->bindDateTime(&nowDb);
        upd->bindUInt64(&id);
        upd->execute();
        if (--free == 0)
            return;
    }
}

void Backup::expireSilentJobs(DB::Connection& conn)
{
    const uint32_t minutes = QvDefaults::getUInt32("backup.noAnswerTimeout", "300");
    Date cutoff;
    cutoff.subtractHMS(0, minutes, 0);
    DB_TIME before = cutoff.toDbTime();
    struct Silent {
        uint64_t id;
        bool database;
        std::optional<std::string> login;
    };
    std::vector<Silent> silent;
    {
        // A deletion keeps the start of its backup: it is not timed here.
        auto s = conn.prepare("SELECT BJ_ID, BJ_TYPE, BJ_OPTIONS FROM BACKUPJOBS WHERE BJ_STATUS IN (1, 5) AND "
                              "BJ_DELETE=0 AND BJ_STARTED<:1");
        s->bindDateTime(&before);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            silent.push_back({row->uint64("BJ_ID"), row->uint32("BJ_TYPE") == TYPE_DB,
                              row->isNull("BJ_OPTIONS") ? std::nullopt
                                                        : std::optional<std::string>(row->string("BJ_OPTIONS"))});
    }
    DB_TIME now = Date().toDbTime();
    for (const Silent& job : silent) {
        // Only a job still waiting: an answer that came meanwhile stands.
        auto s = conn.prepare("UPDATE BACKUPJOBS SET BJ_STATUS=8, BJ_MESSAGE=:1, BJ_FINISHED=:2 WHERE BJ_ID=:3 AND "
                              "BJ_STATUS IN (1, 5) AND BJ_DELETE=0");
        s->bindString("no answer from the backup service");
        s->bindDateTime(&now);
        s->bindUInt64(&job.id);
        s->execute();
        if (s->affectedRows() == 0)
            continue;
        Log::logf(Log::WARNING, 0, nullptr, 0, "Backup job %lu got no final answer within %u minutes: failed",
                  static_cast<unsigned long>(job.id), minutes);
        if (job.database && job.login) {
            try {
                releaseDbUser(job.id, nlohmann::json::parse(Crypt::decrypt(*job.login)));
            } catch (const std::exception& e) {
                Log::logf(Log::ERR, 0, nullptr, 0, "Backup job %lu: unable to give back its database user: %s",
                          static_cast<unsigned long>(job.id), e.what());
            }
        }
    }
}

bool Backup::deleteByAccountId(DB::Connection& conn, uint64_t accountId)
{
    struct Job {
        uint64_t id;
        bool started;
        bool hasStorage;
        uint64_t storageServer;
        uint32_t mark;
    };
    std::vector<Job> jobs;
    {
        auto s = conn.prepare("SELECT BJ_ID, BJ_STARTED, BJ_STORAGEID, BJ_DELETE, BST_SERVERID FROM BACKUPJOBS LEFT "
                              "JOIN BACKUPSTORAGE ON BJ_STORAGEID=BST_ID WHERE BJ_CONTRACTID=:1");
        s->bindUInt64(&accountId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            jobs.push_back({row->uint64("BJ_ID"), !row->isNull("BJ_STARTED"), !row->isNull("BJ_STORAGEID"),
                            BackupSql::number(row, "BST_SERVERID"), row->uint32("BJ_DELETE")});
    }
    bool done = true;
    std::set<uint64_t> servers;
    for (const Job& job : jobs) {
        if (!job.hasStorage || !job.started) {
            auto del = conn.prepare("DELETE FROM BACKUPJOBS WHERE BJ_ID=:1");
            uint64_t id = job.id;
            del->bindUInt64(&id);
            del->execute();
            continue;
        }
        servers.insert(job.storageServer);
        done = false;
        if (job.mark == 0) {
            auto s = conn.prepare("SELECT * FROM BACKUPJOBS WHERE BJ_ID=:1");
            uint64_t id = job.id;
            s->bindUInt64(&id);
            s->execute();
            if (DB::Row* row = s->fetchRow()) {
                Backup backup(row, "en");
                backup.remove(conn, false);
            }
        }
    }
    for (uint64_t id : servers)
        checkPendingBackups(conn, id, 0);
    return done;
}

} // namespace Objects
