#include "server/Objects/Backup/BackupRestore.h"

#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Backup/BackupSql.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Db/Database.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

namespace Objects {

using BackupSql::Stmt;

const std::map<BackupRestore::states, std::string> BackupRestore::states2txt = {
    {STATE_NEW, "New"},
    {STATE_CREATING_USER, "Creating Temp Database User"},
    {STATE_USER_CREATED, "Temp Database User created"},
    {STATE_SUBMITTED, "Submitted"},
    {STATE_STARTED, "Started"},
    {STATE_RUNNING, "Running"},
    {STATE_FINISHED, "Finished"},
    {STATE_ERROR, "Error"}};

namespace {

const char* const kDestinationPattern = "(*UTF8)(?s)^(?=.{1,255}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";

} // namespace

void BackupRestore::buildRules()
{
    _rules = {{"destination", TYPE_STRING, "RJ_DESTINATION", FLAG_NULLABLE, "Invalid input", &_destination,
               &BackupRestore::destination, FormCheck::regex(kDestinationPattern), {}}};
}

BackupRestore::BackupRestore(DB::Row* row) : DbObject(_rules, "en")
{
    buildRules();
    load(row);
}

BackupRestore::BackupRestore(DB::Connection& conn, const UserInfo& user, unsigned long id)
    : DbObject(_rules, "en")
{
    buildRules();
    const std::string sql = std::string("SELECT RESTOREJOBS.* FROM RESTOREJOBS, BACKUPJOBS, ") +
                            SqlParts::contractPermissionSet() +
                            " WHERE RJ_BACKUPJOBID=BJ_ID AND PERM.CP_OBJECTID=BJ_CONTRACTID AND RJ_ID=:6";
    auto s = conn.prepare(sql.c_str());
    uint32_t customer = user.getCustomerId(), module = Rights::HOSTING_BACKUP.module(),
             objectType = Permissions::OBJ_HOSTINGCONTRACT, permission = Rights::HOSTING_BACKUP.permission(),
             userId = user.getUserId();
    uint64_t key = id;
    s->bindUInt32(&customer);
    s->bindUInt32(&module);
    s->bindUInt32(&objectType);
    s->bindUInt32(&permission);
    s->bindUInt32(&userId);
    s->bindUInt64(&key);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(user.getLanguage(), "RestoreJob", key);
    load(row);
}

BackupRestore::BackupRestore(DB::Connection& conn, const Backup& backup, const UserInfo& user,
                             const nlohmann::json& input)
    : DbObject(_rules, user.getLanguage()), _type(backup.getType()), _backupJobId(backup.getId())
{
    buildRules();
    fromJson(input, 0, false);
    switch (_type) {
    case Backup::TYPE_WEB:
        // A web space is always restored into itself.
        _destination.clear();
        break;
    case Backup::TYPE_MAIL:
        if (!_destination.empty())
            Mailbox(conn, user, _destination);
        break;
    case Backup::TYPE_DB:
        if (!_destination.empty()) {
            const uint32_t id = user.decryptId(_destination);
            _destination = std::to_string(id);
            Database(conn, user, static_cast<uint64_t>(id));
        }
        break;
    }
}

void BackupRestore::load(DB::Row* row)
{
    setValues(row, "");
    _id = row->uint64("RJ_ID");
    _backupJobId = row->uint64("RJ_BACKUPJOBID");
    _type = static_cast<Backup::types>(row->uint32("RJ_TYPE"));
    _created = BackupSql::date(row, "RJ_CREATED");
    _started = BackupSql::date(row, "RJ_STARTED");
    _finished = BackupSql::date(row, "RJ_FINISHED");
    if (!row->isNull("RJ_MESSAGE"))
        _message = row->string("RJ_MESSAGE");
    _status = static_cast<states>(row->uint32("RJ_STATUS"));
}

void BackupRestore::restore(DB::Connection& conn, const UserInfo& user, const nlohmann::json&)
{
    if (_id != 0)
        throw basic_Object::ObjectExistsException("Restore already started!");
    std::string objectName;
    {
        auto s = conn.prepare("SELECT BJ_ID, RJ_ID, BJ_DELETE, BJ_STATUS, BJ_OBJECTNAME FROM BACKUPJOBS LEFT JOIN "
                              "RESTOREJOBS ON RJ_BACKUPJOBID=BJ_ID AND RJ_STATUS<>6 AND RJ_STATUS<>8 WHERE BJ_ID=:1");
        s->bindUInt64(&_backupJobId);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            throw basic_Object::NotFoundException(language, "Backup", _backupJobId);
        if (row->uint32("BJ_DELETE") > 0)
            throw basic_Object::NotAvailableException(I18n::gettext(language, "Backup already deleted"));
        // A backup that never finished (its daemon killed on the way) may
        // have left a truncated archive under its name, which would
        // overwrite the object with part of its old state.
        if (row->uint32("BJ_STATUS") != Backup::STATE_FINISHED)
            throw basic_Object::NotAvailableException(I18n::gettext(language, "Backup not finished"));
        if (!row->isNull("RJ_ID"))
            throw basic_Object::ObjectExistsException(I18n::gettext(language, "Restore already queued or running"));
        objectName = BackupSql::text(row, "BJ_OBJECTNAME");
    }
    throwOnError();
    SqlFactory factory;
    updateEntry(factory, ENTRY_ALL);
    factory.setNullIfEmpty("RJ_DESTINATION");
    factory.add("RJ_CREATED", Date());
    factory.add("RJ_USERID", static_cast<unsigned long>(user.getUserId()));
    factory.add("RJ_BACKUPJOBID", static_cast<unsigned long>(_backupJobId));
    factory.add("RJ_TYPE", static_cast<unsigned int>(_type));
    auto insert = factory.getInsertStmt(conn, "RESTOREJOBS");
    insert->execute();
    _id = conn.lastInsertId();
    DB::logfCommitted(conn, Log::INFO, "RestoreJob '%lu' successfully created.", static_cast<unsigned long>(_id));
    const std::string data = objectName + " (" + Backup::types2txt.at(_type) + ")";
    DbLog::log(conn, user, LogEvents::RESTORE_ADDED, DbLog::LEVEL_INFO, "Restore job created", data);
}

BackupRestore::operator nlohmann::json() const
{
    nlohmann::json j = ObjectBase::operator nlohmann::json();
    j["id"] = _id;
    j["backupType"] = Backup::types2txt.at(_type);
    if (!_created.empty())
        j["created"] = _created.toIso8601();
    if (!_started.empty())
        j["started"] = _started.toIso8601();
    if (!_finished.empty())
        j["finished"] = _finished.toIso8601();
    j["status"] = states2txt.at(_status);
    if (!_message.empty())
        j["statusMsg"] = _message;
    return j;
}

std::list<BackupRestore> BackupRestore::getList(DB::Connection& conn, const Backup& backup, const std::string&)
{
    auto s = conn.prepare("SELECT * FROM RESTOREJOBS WHERE RJ_BACKUPJOBID=:1");
    uint64_t id = backup.getId();
    s->bindUInt64(&id);
    s->execute();
    std::list<BackupRestore> out;
    while (DB::Row* row = s->fetchRow())
        out.emplace_back(row);
    return out;
}

BackupRestore::BackupRestore(DescribeRules) : DbObject(_rules, "en")
{
    buildRules();
}

} // namespace Objects
