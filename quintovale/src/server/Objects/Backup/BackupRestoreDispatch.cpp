// Handing queued restores to the backup daemon of the server that holds the
// restored object, the temporary database login a database restore needs
// (requested, timed out, and given back when the restore ends), and the
// daemon's answers.

#include "server/Objects/Backup/BackupRestore.h"

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Backup/BackupServer.h"
#include "server/Objects/Backup/BackupSql.h"
#include "server/Objects/Backup/BackupStorage.h"
#include "server/Objects/Backup/BackupTaskId.h"
#include "server/Objects/Db/Database.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/QvDefaults.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/UUID.h"

#include <mutex>
#include <stdexcept>
#include <vector>

namespace Objects {

using BackupSql::Stmt;

namespace {

// Held for a whole pass: a restore is read, sent and marked submitted
// before another pass can read it, so it is never sent twice and never gets
// two temporary logins.
std::mutex restorePassLock;

const char* const kRestoreRows =
    "SELECT * FROM RESTOREJOBS LEFT JOIN BACKUPJOBS ON RJ_BACKUPJOBID=BJ_ID LEFT JOIN BACKUPSTORAGE ON "
    "BJ_STORAGEID=BST_ID LEFT JOIN BACKUPSTORAGEKEYS ON BSK_STORAGEID=BST_ID LEFT JOIN HOSTINGCONTRACTS ON "
    "BJ_CONTRACTID=HC_ID WHERE (RJ_STATUS=0 OR RJ_STATUS=2)";

// The database that receives a database restore.
uint64_t targetDatabaseOf(DB::Row* row)
{
    if (!row->isNull("RJ_DESTINATION"))
        return std::stoull(row->string("RJ_DESTINATION"));
    return BackupSql::number(row, "BJ_OBJECTID");
}

// Asks the database-user service to drop a temporary login; with a restore
// id, RJ_OPTIONS of that restore is cleared once the service confirms.
void dropLogin(uint64_t databaseId, const std::string& username, uint64_t restoreId)
{
    nlohmann::json request{{"database", databaseId}, {"username", username}};
    if (restoreId != 0) {
        const UUIDv4 requester;
        request["requester"] = requester.str();
        msgBus.connect(MessageBusTypes::DbUserDeleted, requester,
                       [restoreId](const nlohmann::json&, QvMessageBus::status& st) {
                           st = QvMessageBus::DONE;
                           DB::Connection conn = DbPool::getConnection();
                           auto s = conn.prepare("UPDATE RESTOREJOBS SET RJ_OPTIONS=NULL WHERE RJ_ID=:1");
                           uint64_t id = restoreId;
                           s->bindUInt64(&id);
                           s->execute();
                       });
    }
    msgBus.send(MessageBusTypes::DbUserDeleteRequest, UUID(), std::move(request));
}

// The restore has ended: a database restore gives its login back.
void releaseRestoreLogin(DB::Connection& conn, uint64_t restoreId)
{
    auto s = conn.prepare("SELECT RJ_TYPE, RJ_OPTIONS, RJ_DESTINATION, BJ_OBJECTID FROM RESTOREJOBS LEFT JOIN "
                          "BACKUPJOBS ON RJ_BACKUPJOBID=BJ_ID WHERE RJ_ID=:1");
    s->bindUInt64(&restoreId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row || row->uint32("RJ_TYPE") != Backup::TYPE_DB || row->isNull("RJ_OPTIONS"))
        return;
    const nlohmann::json options = nlohmann::json::parse(Crypt::decrypt(row->string("RJ_OPTIONS")));
    dropLogin(targetDatabaseOf(row), options.value("user", std::string()), restoreId);
}

void loginAnsweredForRestore(uint64_t restoreId, uint64_t databaseId, const nlohmann::json& answer,
                             QvMessageBus::status& st)
{
    if (!answer.is_object() || !answer.contains("database") || !BackupSql::isCount(answer["database"]) ||
        answer["database"].get<uint64_t>() != databaseId)
        return;
    st = QvMessageBus::DONE;
    DB::Connection conn = DbPool::getConnection();
    if (!answer.value("status", false)) {
        const std::string reason = answer.contains("msg") && answer["msg"].is_string()
                                       ? BackupSql::fitColumn(answer["msg"].get<std::string>(), 150)
                                       : std::string();
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Failed to create temporary database user for restore %lu: %s",
                  static_cast<unsigned long>(restoreId), reason.c_str());
        const std::string message = BackupSql::fitColumn(
            StringUtil::sprintf("Failed to create temporary database user: %s", reason.c_str()),
            BackupSql::kMessageWidth);
        auto s = conn.prepare("UPDATE RESTOREJOBS SET RJ_STATUS=8, RJ_MESSAGE=:1 WHERE RJ_ID=:2 AND RJ_STATUS=1");
        s->bindString(message.c_str());
        s->bindUInt64(&restoreId);
        s->execute();
        return;
    }
    const std::string username = answer.value("username", std::string());
    Database database(conn, databaseId, "en");
    const nlohmann::json options{{"target-database", database.getName()},
                                 {"user", username},
                                 {"password", answer.value("password", std::string())}};
    const std::string sealed = Crypt::encrypt(options.dump());
    auto s = conn.prepare("UPDATE RESTOREJOBS SET RJ_STATUS=2, RJ_OPTIONS=:1 WHERE RJ_ID=:2 AND RJ_STATUS=1");
    s->bindString(sealed.c_str());
    s->bindUInt64(&restoreId);
    s->execute();
    if (s->affectedRows() == 0) {
        // The restore stopped waiting (timed out, or gone with its backup):
        // nobody will use the login.
        Log::logf(Log::INFO, 0, nullptr, 0, "Restore %lu no longer waits for its database user -> dropping it",
                  static_cast<unsigned long>(restoreId));
        dropLogin(databaseId, username, 0);
        return;
    }
    BackupRestore::checkPendingRestores(conn, 0, restoreId, 0, "en");
}

void requestRestoreLogin(DB::Connection& conn, uint64_t restoreId, uint64_t databaseId)
{
    DB_TIME now = Date().toDbTime();
    // RJ_STARTED marks the start of the wait that the time-out measures; the
    // dispatch sets it again when it sends the restore.
    auto s = conn.prepare("UPDATE RESTOREJOBS SET RJ_STATUS=1, RJ_STARTED=:1 WHERE RJ_ID=:2 AND RJ_STATUS=0");
    s->bindDateTime(&now);
    s->bindUInt64(&restoreId);
    s->execute();
    if (s->affectedRows() == 0)
        return;
    const UUIDv4 requester;
    msgBus.connect(MessageBusTypes::DbUserCreated, requester,
                   [restoreId, databaseId](const nlohmann::json& answer, QvMessageBus::status& st) {
                       loginAnsweredForRestore(restoreId, databaseId, answer, st);
                   });
    msgBus.send(MessageBusTypes::DbUserCreateRequest, UUID(),
                nlohmann::json{{"database", databaseId}, {"requester", requester.str()}});
}

// The "backup.restore" body of one row; the row's restore is not a
// database restore in state 0.
nlohmann::json restoreBody(DB::Connection& conn, Server& server, DB::Row* row)
{
    const auto type = static_cast<Backup::types>(row->uint32("BJ_TYPE"));
    nlohmann::json target;
    std::string cacheDir;
    std::string storageUser;
    switch (type) {
    case Backup::TYPE_WEB: {
        Account account(conn, BackupSql::number(row, "BJ_OBJECTID"), "en", false);
        target = {{"type", "files"},
                  {"basepath", account.getPath()},
                  {"paths", account.backupDirs()},
                  {"user", account.getSystemUserLogin()}};
        cacheDir = "/var/cache/qvbackup/web";
        storageUser = account.getSystemUserLogin();
        break;
    }
    case Backup::TYPE_MAIL: {
        Mailbox backedUp(conn, BackupSql::number(row, "BJ_OBJECTID"), "en");
        Account account(conn, backedUp.getAccountId(), "en", false);
        // A mailbox of another contract lives under that contract's mail
        // directory: the base path is the destination's own maildir. The
        // archive holds the backed-up maildir under its folder's name, so
        // its contents ("contents") are what goes into the base path, not
        // a folder of that name inside it.
        std::string basepath = "/var/mail/" + account.getName() + "/" + backedUp.getFolder();
        if (!row->isNull("RJ_DESTINATION")) {
            Mailbox destination(conn, std::string(row->string("RJ_DESTINATION")), "en");
            Account destinationAccount(conn, destination.getAccountId(), "en", false);
            basepath = "/var/mail/" + destinationAccount.getName() + "/" + destination.getFolder();
        }
        target = {{"type", "files"},
                  {"basepath", basepath},
                  {"paths", nlohmann::json::array({backedUp.getFolder()})},
                  {"contents", true},
                  {"user", BackupSql::kMailUser}};
        cacheDir = "/var/cache/qvbackup/mail";
        storageUser = Backup::storageUserOf(type, account);
        break;
    }
    case Backup::TYPE_DB: {
        Database backedUp(conn, BackupSql::number(row, "BJ_OBJECTID"), "en");
        const Account& account = backedUp.getAccount(conn);
        if (row->isNull("RJ_OPTIONS"))
            throw std::runtime_error("Unable to restore database: temporary user missing");
        nlohmann::json options = nlohmann::json::parse(Crypt::decrypt(row->string("RJ_OPTIONS")));
        options["database"] = backedUp.getName();
        target = {{"type", "mysql"}, {"databases", nlohmann::json::array({std::move(options)})}};
        cacheDir = "/var/cache/qvbackup/db";
        storageUser = Backup::storageUserOf(type, account);
        break;
    }
    default:
        throw std::out_of_range("restore " + std::to_string(row->uint64("RJ_ID")) + ": unknown backup type");
    }
    if (row->isNull("BJ_ARCHIVENAME"))
        throw std::runtime_error("Unable to restore backup. Name missing in database");
    BackupStorage storage(row, "en");
    BackupServer service(server, conn, "en");
    return {{"target", std::move(target)},
            {"storage", storage.getQvcpJson(row->string("BJ_ARCHIVENAME"), storageUser, service.getNice(),
                                            service.getIoNice())},
            {"cacheBaseDir", cacheDir}};
}

} // namespace

void BackupRestore::expireLoginWaits(DB::Connection& conn)
{
    const uint32_t minutes = QvDefaults::getUInt32("backup.restore.dbUserTimeout", "15");
    Date cutoff;
    cutoff.subtractHMS(0, minutes, 0);
    DB_TIME before = cutoff.toDbTime();
    auto s = conn.prepare("UPDATE RESTOREJOBS SET RJ_STATUS=8, RJ_MESSAGE=:1 WHERE RJ_STATUS=1 AND (RJ_STARTED<:2 OR "
                          "(RJ_STARTED IS NULL AND RJ_CREATED<:2))");
    s->bindString("Timed out waiting for the temporary database user");
    s->bindDateTime(&before);
    s->execute();
    if (s->affectedRows() > 0)
        Log::logf(Log::WARNING, 0, nullptr, 0, "%lu restore(s) waited too long for their database user: failed",
                  static_cast<unsigned long>(s->affectedRows()));
}

void BackupRestore::expireSilentRestores(DB::Connection& conn)
{
    const uint32_t minutes = QvDefaults::getUInt32("backup.noAnswerTimeout", "300");
    Date cutoff;
    cutoff.subtractHMS(0, minutes, 0);
    DB_TIME before = cutoff.toDbTime();
    std::vector<uint64_t> silent;
    {
        auto s = conn.prepare("SELECT RJ_ID FROM RESTOREJOBS WHERE RJ_STATUS IN (3, 4, 5) AND RJ_STARTED<:1");
        s->bindDateTime(&before);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            silent.push_back(row->uint64("RJ_ID"));
    }
    for (uint64_t id : silent) {
        // Only a restore still waiting: an answer that came meanwhile stands.
        auto s =
            conn.prepare("UPDATE RESTOREJOBS SET RJ_STATUS=8, RJ_MESSAGE=:1 WHERE RJ_ID=:2 AND RJ_STATUS IN (3, 4, "
                         "5)");
        s->bindString("no answer from the backup service");
        s->bindUInt64(&id);
        s->execute();
        if (s->affectedRows() == 0)
            continue;
        Log::logf(Log::WARNING, 0, nullptr, 0, "Restore %lu got no final answer within %u minutes: failed",
                  static_cast<unsigned long>(id), minutes);
        releaseRestoreLogin(conn, id);
    }
}

void BackupRestore::checkPendingRestores(DB::Connection& conn, unsigned long serverId, unsigned long restoreId,
                                         unsigned int, const std::string& lang)
{
    if (serverId == 0 && restoreId == 0)
        throw std::runtime_error("Either server id or restore id must be set!");
    std::lock_guard<std::mutex> lock(restorePassLock);
    expireLoginWaits(conn);

    std::vector<uint64_t> due;
    {
        std::string sql = kRestoreRows;
        if (restoreId != 0)
            sql += " AND RJ_ID=:1";
        else
            sql += " AND (BST_SERVERID=:1 OR BST_SERVERID IS NULL) AND ((BJ_TYPE=1 AND HC_SERVERID=:1) OR (BJ_TYPE=2 "
                   "AND HC_MAILSERVERID=:1) OR (BJ_TYPE=3 AND HC_DBSERVERID=:1))";
        sql += " ORDER BY RJ_ID";
        auto s = conn.prepare(sql.c_str());
        uint64_t key = restoreId != 0 ? restoreId : serverId;
        s->bindUInt64(&key);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            due.push_back(row->uint64("RJ_ID"));
    }

    std::string oneRow = kRestoreRows;
    oneRow += " AND RJ_ID=:1";
    for (uint64_t id : due) {
        auto s = conn.prepare(oneRow.c_str());
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row || row->isNull("BJ_ID") || row->isNull("BST_ID") || row->isNull("HC_ID"))
            continue;
        if (BackupSql::jobServer(row) == 0)
            continue;
        const uint32_t state = row->uint32("RJ_STATUS");
        Backup backup(row, lang);
        if (!BackupStorage::hasRoom(conn, row))
            continue;
        if (backup.getType() == Backup::TYPE_DB && state == STATE_NEW) {
            requestRestoreLogin(conn, id, targetDatabaseOf(row));
            continue;
        }
        const std::optional<uint32_t> taskId = BackupTaskId::make(BackupTaskId::Kind::Restore, id);
        if (!taskId) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Restore %lu: id too large for a task id -> not sent",
                      static_cast<unsigned long>(id));
            continue;
        }
        if (row->isNull("BJ_ARCHIVENAME")) {
            // It never will have one: failed, rather than ending every pass
            // of its server before the restores behind it.
            Log::logf(Log::ERR, 0, nullptr, 0, "Unable to restore backup. Name missing in database (restore %lu)",
                      static_cast<unsigned long>(id));
            auto fail = conn.prepare("UPDATE RESTOREJOBS SET RJ_STATUS=8, RJ_MESSAGE=:1 WHERE RJ_ID=:2");
            fail->bindString("Unable to restore backup. Name missing in database");
            fail->bindUInt64(&id);
            fail->execute();
            releaseRestoreLogin(conn, id);
            continue;
        }
        Server::Ptr server = Server::get(conn, BackupSql::jobServer(row), "en");
        QvcpPacket packet("backup.restore", restoreBody(conn, *server, row), 1);
        packet.setTaskId(*taskId);
        AgentOutbox::send(*server, packet);
        DB_TIME now = Date().toDbTime();
        auto upd = conn.prepare("UPDATE RESTOREJOBS SET RJ_STATUS=3, RJ_STARTED=:1 WHERE RJ_ID=:2");
        upd->bindDateTime(&now);
        upd->bindUInt64(&id);
        upd->execute();
    }
}

void BackupRestore::handleRestoreStatus(QvcpRequest& request, nlohmann::json& data)
{
    Server::Ptr server = Server::get(request);
    const std::optional<uint64_t> found = BackupTaskId::rowOf(BackupTaskId::Kind::Restore, request.getTaskId());
    if (!found) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "backup.restore.status with task id %u from server '%s' names no "
                  "restore: ignored", request.getTaskId(), server->getHostId().c_str());
        return;
    }
    uint64_t restoreId = *found;

    // Read whole before anything is written. A malformed final answer
    // still ends a restore in hand, failed with what was wrong: left
    // running it would hold a slot of the server's limit for good.
    std::string text;
    bool running = false;
    bool malformed = false;
    uint32_t state = STATE_RUNNING;
    try {
        if (!data.is_object())
            throw std::invalid_argument("restore answer is no object");
        if (data.contains("detail"))
            text = BackupSql::fitColumn(data["detail"].get<std::string>(), BackupSql::kMessageWidth);
        running = data.contains("running") && data["running"].get<bool>();
        if (!running)
            state = data.at("success").get<bool>() ? STATE_FINISHED : STATE_ERROR;
    } catch (const std::exception& e) {
        if (BackupSql::saysRunning(data))
            throw;
        malformed = true;
        running = false;
        state = STATE_ERROR;
        text = BackupSql::malformedReport(e);
        Log::logf(Log::WARNING, 0, nullptr, 0, "Restore %lu: %s", static_cast<unsigned long>(restoreId), text.c_str());
    }

    DB::Connection conn = DbPool::getConnection();
    {
        auto s =
            conn.prepare("SELECT BJ_TYPE, HC_SERVERID, HC_MAILSERVERID, HC_DBSERVERID FROM RESTOREJOBS, BACKUPJOBS, "
                         "HOSTINGCONTRACTS WHERE RJ_BACKUPJOBID=BJ_ID AND BJ_CONTRACTID=HC_ID AND RJ_ID=:1");
        s->bindUInt64(&restoreId);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (row && BackupSql::jobServer(row) != server->getId()) {
            Log::logf(Log::WARNING, 0, nullptr, 0, "Restore status for %lu from server '%s', which does not hold "
                      "it: ignored", static_cast<unsigned long>(restoreId), server->getHostId().c_str());
            return;
        }
    }
    // A report never moves a restore back: a late "running" after the end
    // leaves the end standing.
    std::string sql = "UPDATE RESTOREJOBS SET RJ_STATUS=:2, RJ_MESSAGE=:3";
    if (state == STATE_FINISHED)
        sql += " ,RJ_FINISHED=:4";
    sql += malformed ? " WHERE RJ_ID=:1 AND RJ_STATUS IN (3, 4, 5)" : " WHERE RJ_ID=:1 AND RJ_STATUS<=:2";
    uint64_t changed = 0;
    {
        auto s = conn.prepare(sql.c_str());
        DB_TIME now = Date().toDbTime();
        s->bindUInt64(&restoreId);
        s->bindUInt32(&state);
        s->bindString(text.c_str());
        if (state == STATE_FINISHED)
            s->bindDateTime(&now);
        s->execute();
        changed = s->affectedRows();
    }
    if (state == STATE_RUNNING)
        return;
    if (changed > 0)
        releaseRestoreLogin(conn, restoreId);
    checkPendingRestores(conn, server->getId(), 0, 0, "en");
    Backup::checkPendingBackups(conn, server->getId(), 0);
}

} // namespace Objects
