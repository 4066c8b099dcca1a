/*
 * Keeps the BACKUPJOBS record: loads it, inserts new jobs, marks archives for deletion, and counts
 * and thins out a schedule's backups. A new job is unsaved until saveInternal has found its
 * object, server and storage and inserted the row in state 0; offerDue then passes its id towards
 * dispatch. A user's deletion takes the same path, because remove puts the row back into state 0
 * with a mark in BJ_DELETE. The row is the state these calls share, so the queries' filters on
 * BJ_STATUS and BJ_DELETE must agree with what remove and cancelAutomated write.
 */
#include "server/Objects/Backup/Backup.h"

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Backup/BackupServer.h"
#include "server/Objects/Backup/BackupSql.h"
#include "server/Objects/Backup/BackupStorage.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Db/Database.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/UUID.h"

#include <stdexcept>

namespace Objects {

using BackupSql::Stmt;

// Read with at() for the JSON and the event log, so a type without an entry here throws
// std::out_of_range there.
const std::map<Backup::types, std::string> Backup::types2txt = {
    {TYPE_WEB, "web"}, {TYPE_MAIL, "mail"}, {TYPE_DB, "db"}};

// load casts the stored number unchecked, and the JSON conversion looks it up here with at(). A
// number without an entry, such as 4, therefore loads but throws once the job is turned into JSON,
// unless it is being deleted.
const std::map<Backup::states, std::string> Backup::states2txt = {
    {STATE_NONE, "none"},          {STATE_SUBMITTED, "submitted"}, {STATE_PREPARING, "preparing dependencies"},
    {STATE_PREPARED, "dependencies prepared"}, {STATE_RUNNING, "running"}, {STATE_FINISHED, "finished"},
    {STATE_ERROR, "error"},        {STATE_CANCELED, "canceled"}};

namespace {

// The permission a user needs on the contract to see a job of that type.
Permissions::Pair rightOf(Backup::types type)
{
    switch (type) {
    case Backup::TYPE_WEB: return Rights::HOSTING_WEBSPACE;
    case Backup::TYPE_MAIL: return Rights::HOSTING_MAIL;
    case Backup::TYPE_DB: return Rights::HOSTING_DATABASES;
    }
    // Reached only by a value outside the enumeration; leaving out a default lets the compiler
    // warn when a new type has no case.
    return Rights::HOSTING_BACKUP;
}

// A job with the contract's servers, of which holdingServer picks the one
// that holds the job's object.
const char* const kJobWithServer = "SELECT BACKUPJOBS.*, HC_SERVERID, HC_MAILSERVERID, HC_DBSERVERID FROM BACKUPJOBS "
                                   "LEFT JOIN HOSTINGCONTRACTS ON BJ_CONTRACTID=HC_ID ";

// Picks the server column by job type: a row of type 2 with HC_MAILSERVERID 14 gives 14, whatever
// the web server is. 0 means no server is known, which the LEFT JOIN also yields when the job's
// contract no longer exists.
uint64_t holdingServer(DB::Row* row)
{
    const char* column = row->uint32("BJ_TYPE") == Backup::TYPE_WEB    ? "HC_SERVERID"
                         : row->uint32("BJ_TYPE") == Backup::TYPE_MAIL ? "HC_MAILSERVERID"
                                                                       : "HC_DBSERVERID";
    return row->isNull(column) ? 0 : row->uint64(column);
}

} // namespace

Backup::Backup(DB::Row* row, const std::string& language) : DbObject(_rules, language)
{
    load(row);
}

Backup::Backup(DB::Connection& conn, const UserInfo& user, types type, uint64_t id)
    : DbObject(_rules, user.getLanguage())
{
    // Placeholders :1 to :5 belong to the permission set, so this query's own start at :6 and the
    // binds below must keep that order. Since remove resets the state to 0, the BJ_STATUS
    // condition also hides a job whose deletion is still queued.
    const std::string sql = std::string(kJobWithServer) + ", " + SqlParts::contractPermissionSet() +
                            " WHERE PERM.CP_OBJECTID=BJ_CONTRACTID AND BJ_ID=:6 AND BJ_TYPE=:7 AND BJ_STATUS<>0";
    auto s = conn.prepare(sql.c_str());
    uint32_t customer = user.getCustomerId(), module = rightOf(type).module(),
             objectType = Permissions::OBJ_HOSTINGCONTRACT, permission = rightOf(type).permission(),
             userId = user.getUserId(), kind = type;
    s->bindUInt32(&customer);
    s->bindUInt32(&module);
    s->bindUInt32(&objectType);
    s->bindUInt32(&permission);
    s->bindUInt32(&userId);
    s->bindUInt64(&id);
    s->bindUInt32(&kind);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(language, "Backup", id);
    load(row);
    // Has to follow load: the query delivers the contract's three server columns, and only the
    // job's type tells which of them counts. offerDue later needs this id.
    _serverId = holdingServer(row);
}

Backup::Backup(DB::Connection& conn, types type, uint64_t id, const std::string& language)
    : DbObject(_rules, language)
{
    auto s = conn.prepare((std::string(kJobWithServer) + "WHERE BJ_ID=:1 AND BJ_TYPE=:2").c_str());
    uint32_t kind = type;
    s->bindUInt64(&id);
    s->bindUInt32(&kind);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(language, "Backup", id);
    load(row);
    _serverId = holdingServer(row);
}

Backup::Backup(types type, std::string objectName, const nlohmann::json& input, const std::string& language)
    : DbObject(_rules, language), _type(type), _objectName(std::move(objectName))
{
    // A scheduled run passes null: nothing to read.
    if (!input.is_null())
        fromJson(input, 0, false);
}

// Nullable columns guarded by isNull leave their field untouched, so this is meant for a fresh
// object; loading a second row into the same one would keep the old name, plan, message or options
// wherever the new row has null.
void Backup::load(DB::Row* row)
{
    _id = row->uint64("BJ_ID");
    _type = static_cast<types>(row->uint32("BJ_TYPE"));
    _objectId = BackupSql::number(row, "BJ_OBJECTID");
    if (!row->isNull("BJ_OBJECTNAME"))
        _objectName = row->string("BJ_OBJECTNAME");
    // An empty _planId marks a manual job. saveInternal relies on the difference when it looks for
    // duplicates.
    if (!row->isNull("BJ_PLANID"))
        _planId = row->uint64("BJ_PLANID");
    _storageId = BackupSql::number(row, "BJ_STORAGEID");
    _status = static_cast<states>(row->uint32("BJ_STATUS"));
    _started = BackupSql::date(row, "BJ_STARTED");
    _finished = BackupSql::date(row, "BJ_FINISHED");
    _dataSize = BackupSql::number(row, "BJ_DATASIZE");
    _archiveSize = BackupSql::number(row, "BJ_ARCHIVESIZE");
    if (!row->isNull("BJ_MESSAGE"))
        _message = row->string("BJ_MESSAGE");
    // Only mark 1 counts as deleting; a purge writes 2 and is not shown as such. remove sets the
    // field by the same rule.
    _deleting = row->uint32("BJ_DELETE") == 1;
    // The options are stored as encrypted JSON, and for database jobs they can hold the temporary
    // login. Text that does not parse throws, so the whole job then fails to load.
    if (!row->isNull("BJ_OPTIONS"))
        _options = nlohmann::json::parse(Crypt::decrypt(row->string("BJ_OPTIONS")));
    if (!row->isNull("SRV_ID"))
        _serverId = row->uint64("SRV_ID");
    _archiveName = BackupSql::text(row, "BJ_ARCHIVENAME");
}

void Backup::planId(uint64_t id)
{
    // Tests whether a plan was set, not its value: after planId(0) a second call still throws,
    // although the getter returns 0 both then and for a job without a plan.
    if (_planId)
        throw std::runtime_error("resetting the backupplanid not allowed");
    _planId = id;
}

void Backup::edit(const nlohmann::json& input)
{
    fromJson(input, 2, false);
}

// Fills in object, server and storage before the checks that need them, and inserts only when all
// have passed. It opens no transaction and sends nothing; save adds both, and a direct caller has
// to see to them itself.
void Backup::saveInternal(DB::Connection& conn, const Account& account, const std::string& lang)
{
    if (_id != 0)
        throw basic_Object::NotAvailableException(I18n::gettext(lang, "editing of backup not supported"));
    // The object's id, not its name, is stored as the key, so it is resolved first. A web space
    // has no id of its own here: the contract's id stands in, and the name passed in is replaced
    // by the account's.
    if (_objectId == 0) {
        switch (_type) {
        case TYPE_WEB:
            _objectId = account.getId();
            _serverId = account.getServerId();
            _objectName = account.getName();
            break;
        case TYPE_MAIL: {
            Mailbox mailbox(conn, _objectName, "en");
            _objectId = mailbox.getId();
            _serverId = mailbox.getServer(conn)->getId();
            break;
        }
        case TYPE_DB: {
            Database database(conn, account, _objectName, "en");
            _objectId = database.getId();
            _serverId = database.getServer()->getId();
            break;
        }
        }
        // The default storage is that of the server holding the object, so _serverId must have
        // been set by the switch above. A result of 0 is refused just below.
        Server::Ptr server = Server::get(conn, _serverId, "en");
        _storageId = BackupServer(*server, conn, "en").getDefaultStorage();
    }
    if (_storageId == 0)
        throw basic_Object::InputException("No default storage configured");

    {
        // States 6, 8 and 10 are finished, failed and cancelled; any other state counts as still
        // open. Manual and scheduled jobs are counted apart: a running manual backup of a mailbox
        // (N = 1) blocks a second manual one, while a scheduled one for the same mailbox still
        // gets N = 0 and is queued. Rows marked for deletion are left out because remove has put
        // them back into state 0, where they would look like open backups.
        auto s =
            conn.prepare(_planId ? "SELECT COUNT(*) AS N FROM BACKUPJOBS WHERE BJ_CONTRACTID=:1 AND BJ_TYPE=:2 AND "
                                   "BJ_OBJECTID=:3 AND BJ_STATUS NOT IN (6, 8, 10) AND BJ_DELETE=0 AND BJ_PLANID "
                                   "IS NOT NULL"
                                 : "SELECT COUNT(*) AS N FROM BACKUPJOBS WHERE BJ_CONTRACTID=:1 AND BJ_TYPE=:2 AND "
                                   "BJ_OBJECTID=:3 AND BJ_STATUS NOT IN (6, 8, 10) AND BJ_DELETE=0 AND BJ_PLANID "
                                   "IS NULL");
        uint64_t contract = account.getId();
        uint32_t kind = _type;
        s->bindUInt64(&contract);
        s->bindUInt32(&kind);
        s->bindUInt64(&_objectId);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            throw std::runtime_error("Got no account result");
        if (row->uint64("N") > 0)
            throw basic_Object::ObjectExistsException(
                I18n::gettext(language, "Backup for this object already queued/running"));
    }

    BackupStorage storage(conn, _storageId, lang);
    // A storage with server id 0 is bound to no server and fits every object. For an object on
    // server 9, a storage of server 9 passes too, while one of server 7 sets the error that
    // throwOnError raises.
    if (storage.getServerId() != 0 && storage.getServerId() != _serverId)
        setError("storage", std::vector<const char*>{},
                 I18n::gettext(lang, "Backup storage only available for local backup on another server"));
    throwOnError();

    SqlFactory factory;
    updateEntry(factory, ENTRY_ALL);
    factory.add("BJ_TYPE", static_cast<unsigned int>(_type));
    factory.add("BJ_OBJECTID", _objectId);
    factory.add("BJ_OBJECTNAME", _objectName);
    // State 0 is the queued state; together with BJ_DELETE it tells a waiting backup from a
    // waiting deletion.
    factory.add("BJ_STATUS", 0u);
    factory.add("BJ_CONTRACTID", account.getId());
    factory.add("BJ_STORAGEID", _storageId);
    factory.add("BJ_CREATED", Date());
    if (_planId)
        factory.add("BJ_PLANID", *_planId);
    auto insert = factory.getInsertStmt(conn, "BACKUPJOBS");
    insert->execute();
    // Must be read on the same connection directly after the insert. From here on the object
    // counts as saved, and another saveInternal is refused.
    _id = conn.lastInsertId();
}

// Needs _id and _serverId, so it runs after saveInternal or on a job loaded by its id.
void Backup::offerDue(DB::Transaction& tx, DB::Connection& conn) const
{
    // Copied so that the callback does not hold this object, which may be gone by the time the
    // transaction has committed and the callback runs.
    const uint64_t jobId = _id;
    // The backup daemon logs in on its own; until it does, the job waits
    // for that login in its row.
    AgentOutbox::offer(tx, conn, _serverId, [jobId](Server& server, DB::Connection& db) {
        if (server.isQvServiceConnected("backup"))
            checkPendingBackups(db, 0, jobId, 0);
    });
}

// Job row and event-log entry are written on one connection within one transaction, so they stand
// or fall together. An exception from any step skips the commit.
void Backup::save(DB::Connection& conn, const Account& account, const UserInfo& user)
{
    DB::Transaction tx(conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    saveInternal(conn, account, user.getLanguage());
    offerDue(tx, conn);
    // Built only after saveInternal, which gives a web job its name; the entry then reads like
    // "shop (web)".
    const std::string data = _objectName + " (" + types2txt.at(_type) + ")";
    DbLog::log(conn, user, LogEvents::BACKUP_ADDED, DbLog::LEVEL_INFO, "Backup job created", data);
    DB::logfCommitted(conn, Log::INFO, "Backup job '%lu' for '%s' successfully created.",
              static_cast<unsigned long>(_id), _objectName.c_str());
    tx.commit();
}

void Backup::remove(DB::Connection& conn, bool purge)
{
    {
        // A restore reads the archive, so every restore job that is neither finished (6) nor
        // failed (8) blocks the deletion, including one that is merely queued.
        auto s = conn.prepare(
            "SELECT COUNT(*) AS N FROM RESTOREJOBS WHERE RJ_BACKUPJOBID=:1 AND RJ_STATUS<>6 AND RJ_STATUS<>8");
        s->bindUInt64(&_id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (row && row->uint64("N") > 0)
            throw basic_Object::NotAvailableException(
                I18n::gettext(language, "Restore of this backup running -> unable to delete!"));
    }
    // Only requests the deletion: the row stays and returns to state 0 so that it is picked up
    // again. With state 6 gone, getCount and deleteOldest no longer see the job.
    auto s = conn.prepare("UPDATE BACKUPJOBS SET BJ_DELETE=:1, BJ_STATUS=0 WHERE BJ_ID=:2");
    uint32_t mark = purge ? 2 : 1;
    s->bindUInt32(&mark);
    s->bindUInt64(&_id);
    s->execute();
    _status = STATE_NONE;
    _deleting = !purge;
    Log::logf(Log::INFO, 0, nullptr, 0, "Backup delete requested for '%s' (id '%lu')", _objectName.c_str(),
              static_cast<unsigned long>(_id));
}

// Marks the row first and offers it afterwards, so that the dispatch after the commit finds the
// deletion request. If the restore check throws, neither the offer nor the event-log entry is
// made.
void Backup::remove(DB::Connection& conn, const UserInfo& user)
{
    DB::Transaction tx(conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    remove(conn, false);
    offerDue(tx, conn);
    const std::string data = _objectName + " (" + types2txt.at(_type) + ")";
    DbLog::log(conn, user, LogEvents::BACKUP_DELETED, DbLog::LEVEL_INFO, "Backup job manually deleted", data);
    DB::logfCommitted(conn, Log::INFO, "Backup job '%lu' for '%s' successfully deleted.",
              static_cast<unsigned long>(_id), _objectName.c_str());
    tx.commit();
}

Backup::operator nlohmann::json() const
{
    // The deletion mark wins over the state: a job with BJ_DELETE=1 sits in state 0 but is
    // reported as "deleting" instead of "none". Message, dates and storage are left out when
    // unset, so readers must expect those keys to be absent.
    nlohmann::json j{{"id", _id},
                     {"type", types2txt.at(_type)},
                     {"objectName", _objectName},
                     {"status", _deleting ? std::string("deleting") : states2txt.at(_status)}};
    if (!_message.empty())
        j["statusMsg"] = _message;
    j["size"] = _dataSize;
    j["archiveSize"] = _archiveSize;
    if (!_started.empty())
        j["started"] = _started.toIso8601();
    if (!_finished.empty())
        j["finished"] = _finished.toIso8601();
    if (_storageId != 0)
        j["storage"] = _storageId;
    return j;
}

// Counts rows in all states, including those waiting for deletion. COUNT yields a row even for a
// contract without jobs, so 0 is a normal answer and a missing row is treated as an error.
uint64_t Backup::countByAccount(DB::Connection& conn, uint64_t contractId)
{
    auto s = conn.prepare("SELECT COUNT(*) AS BACKUPCOUNT FROM BACKUPJOBS WHERE BJ_CONTRACTID=:1");
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row || row->isNull("BACKUPCOUNT"))
        throw std::runtime_error("No result for count backup by account");
    return row->uint64("BACKUPCOUNT");
}

std::list<Backup> Backup::getListByObject(DB::Connection& conn, types type, uint64_t objectId)
{
    // BJ_ID settles the order of jobs created at the same moment. Jobs marked for deletion are
    // included.
    auto s = conn.prepare("SELECT * FROM BACKUPJOBS WHERE BJ_TYPE=:1 AND BJ_OBJECTID=:2 ORDER BY BJ_CREATED DESC, "
                          "BJ_ID DESC");
    uint32_t kind = type;
    s->bindUInt32(&kind);
    s->bindUInt64(&objectId);
    s->execute();
    // Backup can be neither copied nor moved, so the container has to build its elements in place
    // and never relocate them; a std::vector would not compile here.
    std::list<Backup> out;
    while (DB::Row* row = s->fetchRow())
        out.emplace_back(row, "en");
    return out;
}

void Backup::deleteByStorageId(DB::Connection& conn, uint64_t storageId, bool purge)
{
    // The jobs are collected first, so the query is finished before remove runs its own statements
    // on the same connection.
    std::list<Backup> jobs;
    {
        auto s = conn.prepare("SELECT BACKUPJOBS.* FROM BACKUPJOBS, HOSTINGCONTRACTS, SERVERS WHERE BJ_STORAGEID=:1 "
                              "AND BJ_DELETE=0 AND BJ_CONTRACTID=HC_ID AND HC_SERVERID=SRV_ID");
        s->bindUInt64(&storageId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            jobs.emplace_back(row, "en");
    }
    // remove throws when a restore of a job is open, which ends the loop with the earlier jobs
    // already marked. A caller that needs all or nothing has to bring its own transaction.
    for (Backup& job : jobs)
        job.remove(conn, purge);
}

namespace {

// Must resolve ids exactly as saveInternal does, because the result is compared with the stored
// BJ_OBJECTID. For a web space the name is ignored and the contract's id is used.
uint64_t objectIdOf(DB::Connection& conn, const Account& account, Backup::types type, const std::string& name)
{
    switch (type) {
    case Backup::TYPE_WEB: return account.getId();
    case Backup::TYPE_MAIL: return Mailbox(conn, name, "en").getId();
    case Backup::TYPE_DB: return Database(conn, account, name, "en").getId();
    }
    return 0;
}

} // namespace

// Counts only finished archives of this plan that are not marked for deletion. deleteOldest
// chooses from the same set, so each job it marks lowers this count by one, say from 8 to 7; the
// two conditions must be changed together.
uint64_t Backup::getCount(DB::Connection& conn, const Account& account, types type, const std::string& name,
                          uint64_t planId)
{
    uint64_t objectId = objectIdOf(conn, account, type, name), contract = account.getId();
    uint32_t kind = type;
    auto s = conn.prepare("SELECT COUNT(*) AS N FROM BACKUPJOBS WHERE BJ_CONTRACTID=:1 AND BJ_TYPE=:2 AND "
                          "BJ_OBJECTID=:3 AND BJ_PLANID=:4 AND BJ_STATUS=6 AND BJ_DELETE=0");
    s->bindUInt64(&contract);
    s->bindUInt32(&kind);
    s->bindUInt64(&objectId);
    s->bindUInt64(&planId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row || row->isNull("N"))
        throw std::runtime_error("No count result for backup");
    return row->uint64("N");
}

void Backup::deleteOldest(DB::Connection& conn, const Account& account, types type, const std::string& name,
                          uint64_t planId)
{
    uint64_t objectId = objectIdOf(conn, account, type, name), contract = account.getId();
    // Indexed by the type's number, which starts at 1; the empty first entry fills position 0.
    static const char* const what[] = {"", "webspace", "mailbox", "db"};
    Log::logf(Log::INFO, 0, nullptr, 0, "Deleting oldest backup for %s '%s' for plan %d", what[type], name.c_str(),
              static_cast<int>(planId));
    uint32_t kind = type;
    uint64_t jobId = 0;
    DB_TIME created{};
    bool hasCreated = false;
    {
        // The oldest is the one started first, with the lower id deciding a tie. The values are
        // copied out so that the statement is closed before the job is loaded and marked.
        auto s =
            conn.prepare("SELECT BJ_ID, BJ_CREATED FROM BACKUPJOBS WHERE BJ_CONTRACTID=:1 AND BJ_TYPE=:2 AND "
                         "BJ_OBJECTID=:3 AND BJ_PLANID=:4 AND BJ_STATUS=6 AND BJ_DELETE=0 ORDER BY BJ_STARTED ASC, "
                         "BJ_ID ASC LIMIT 1");
        s->bindUInt64(&contract);
        s->bindUInt32(&kind);
        s->bindUInt64(&objectId);
        s->bindUInt64(&planId);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return;
        jobId = row->uint64("BJ_ID");
        if (!row->isNull("BJ_CREATED")) {
            created = row->datetime("BJ_CREATED");
            hasCreated = true;
        }
    }
    // Marks the job without offering it for dispatch, so the request waits in its row for a later
    // dispatch run. An open restore makes this throw, and the clean-up below is then skipped.
    Backup(conn, type, jobId, "en").remove(conn, false);
    // The creation time is the cut-off for the clean-up, so without one nothing may be deleted.
    if (!hasCreated)
        return;
    auto purge = conn.prepare("DELETE FROM BACKUPJOBS WHERE BJ_STATUS IN (8, 10) AND BJ_CREATED<:1");
    purge->bindDateTime(&created);
    purge->execute();
}

// Takes the login by value because it is changed and then moved into the message. It must be a
// JSON object: erasing by key throws on any other kind of value.
void Backup::releaseDbUser(uint64_t jobId, nlohmann::json login, bool canceled)
{
    // A fresh id for each request ties the answer to this job, so several logins can be released
    // at once without their answers being mixed up.
    const UUIDv4 requester;
    login.erase("password");
    login["requester"] = requester.str();
    // Subscribed before the request is sent, so that even an immediate answer finds its handler.
    // The handler captures plain values and takes a pooled connection, because the caller's may no
    // longer exist when it runs.
    msgBus.connect(MessageBusTypes::DbUserDeleted, requester,
                   [jobId, canceled](const nlohmann::json&, QvMessageBus::status& st) {
                       DB::Connection conn = DbPool::getConnection();
                       // The login data stay in the row until the drop is answered; clearing them
                       // earlier would lose the only record in the job of a login that still
                       // exists.
                       auto s = conn.prepare("UPDATE BACKUPJOBS SET BJ_OPTIONS=NULL WHERE BJ_ID=:1");
                       uint64_t id = jobId;
                       s->bindUInt64(&id);
                       s->execute();
                       if (canceled)
                           Log::logf(Log::DEBUG, 0, nullptr, 0, "database user for canceled backup deleted! (%lu)",
                                     static_cast<unsigned long>(jobId));
                       else
                           Log::logf(Log::DEBUG, 0, nullptr, 0, "database user of backup %lu deleted",
                                     static_cast<unsigned long>(jobId));
                       st = QvMessageBus::DONE;
                   });
    msgBus.send(MessageBusTypes::DbUserDeleteRequest, UUID(), std::move(login));
}

void Backup::cancelAutomated(DB::Connection& conn, uint64_t serverId, const std::string& message)
{
    struct Job {
        uint64_t id;
        uint32_t type, status;
        std::string options;
    };
    std::vector<Job> jobs;
    {
        // Takes scheduled jobs that are queued, preparing or prepared; submitted (1) and running
        // (5) ones are left alone. BJ_DELETE=0 keeps out deletion requests, which also wait in
        // state 0 and must not be cancelled.
        std::string sql = "SELECT BJ_ID, BJ_TYPE, BJ_STATUS, BJ_OPTIONS FROM BACKUPJOBS, BACKUPSTORAGE WHERE "
                          "BJ_STORAGEID=BST_ID AND BJ_PLANID IS NOT NULL AND BJ_STATUS IN (0, 2, 3) AND BJ_DELETE=0";
        if (serverId != 0)
            sql += " AND BST_SERVERID=:1";
        auto s = conn.prepare(sql.c_str());
        // Must follow the same condition as the added SQL: with server 0 the statement has no
        // placeholder to bind.
        if (serverId != 0)
            s->bindUInt64(&serverId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            jobs.push_back({row->uint64("BJ_ID"), row->uint32("BJ_TYPE"), row->uint32("BJ_STATUS"),
                            BackupSql::text(row, "BJ_OPTIONS")});
    }
    const std::string reason = BackupSql::fitColumn(message, BackupSql::kMessageWidth);
    Log::logf(Log::DEBUG, 0, nullptr, 0, "Canceling %lu queued automated backup jobs of server %lu: %s",
              static_cast<unsigned long>(jobs.size()), static_cast<unsigned long>(serverId), reason.c_str());
    // job.status is the state read before the update, which the login check below depends on. For
    // a web job in state 0 and database jobs in states 2 and 3, all three rows become 10, but only
    // the last, if it has options, gives back a login here.
    for (const Job& job : jobs) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Canceling backupjob %lu", static_cast<unsigned long>(job.id));
        auto s = conn.prepare("UPDATE BACKUPJOBS SET BJ_STATUS=10, BJ_MESSAGE=:1, BJ_FINISHED=:2 WHERE BJ_ID=:3");
        DB_TIME now = Date().toDbTime();
        uint64_t id = job.id;
        s->bindString(reason.c_str());
        s->bindDateTime(&now);
        s->bindUInt64(&id);
        s->execute();
        // A job in state 2 still waits for its login: the creation answer
        // finds it canceled and drops the login then.
        if (job.type == TYPE_DB && job.status == STATE_PREPARED && !job.options.empty())
            releaseDbUser(job.id, nlohmann::json::parse(Crypt::decrypt(job.options)), true);
    }
}

} // namespace Objects
