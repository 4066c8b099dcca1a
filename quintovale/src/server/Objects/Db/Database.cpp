// The customer database record: field rules, loading, validation and
// storing, marking for deletion, the JSON view and the small queries of
// other parts of the panel.

#include "server/Objects/Db/Database.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Customers/Sso.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"
#include "common/Util.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <strings.h>
#include <utility>

namespace Objects {

namespace {

using InputPath = std::vector<const char*>;

const char* const kDbInvalid = "Invalid input";

const char* const kDbAccountPattern = "(?is)(?=^.{1,32}$)^[0-9]*[a-z_-][a-z0-9_-]*$";
const char* const kDbNamePattern = "^[a-zA-Z0-9_-]{1,64}$";
const char* const kDbLoginPattern = "^[a-zA-Z0-9_-]{1,32}$";
const char* const kDbPasswordPattern = "(*UTF8)(?s)^(?=.{1,45}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kDbCommentPattern = "(*UTF8)(?s)^(?=.{0,255}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";

// The longest database name MariaDB takes, and the login length the agent's
// logins are held to.
constexpr size_t kDbNameMax = 64;
constexpr size_t kDbLoginMax = 32;

const char* const kDbSelect = "SELECT DBS.*, DBSERVERS.*, HC_ID, HC_NAME, HC_SERVERID FROM ";
const char* const kDbJoin =
    " AND HC_ID=DB_CONTRACTID AND HC_DELETED=0 AND DBS_ID=DB_SERVERID AND DB_INTERNAL=0";

// "$" in the patterns also matches before a final line feed, so a value
// ending in one would pass them; a name, login or password goes into the
// database server's statements and the agent's files, where a line break
// or a NUL ends it early.
bool dbHasControl(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

std::string dbText(DB::Row& row, const char* column)
{
    return row.isNull(column) ? std::string() : std::string(row.string(column));
}

// Letters, digits, "_" and "-", not leading: what a name or login may be
// once its prefix is in front.
bool dbNameSafe(const std::string& text)
{
    if (text.empty() || text[0] == '-')
        return false;
    for (unsigned char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

// The columns of a DBSERVERS row that a customer database uses.
Database::Service dbServiceOf(DB::Row& row)
{
    Database::Service service;
    service.id = row.uint64("DBS_ID");
    service.serverId = row.uint64("DBS_SERVERID");
    service.code = dbText(row, "DBS_CODE");
    service.hostname = dbText(row, "DBS_HOSTNAME");
    service.adminUrl = dbText(row, "DBS_ADMINLINK");
    // The agent reaches its database server locally, whatever is stored.
    service.host = "localhost";
    service.sso = row.uint32("DBS_SSO") != 0;
    service.extAccess = row.uint32("DBS_EXTACCESS") != 0;
    return service;
}

} // namespace

Database::Database(const std::string& language) : DbObject(_rules, language)
{
    declare();
}

Database::~Database() = default;

void Database::declare()
{
    const auto textRule = [](const char* key, const char* column, uint8_t flags, std::string* member,
                              bool (Database::*setter)(const std::string&), const char* pattern) {
        return FormRules{key, TYPE_STRING, column, flags, kDbInvalid, member, setter, FormCheck::regex(pattern), {}};
    };
    const auto boolRule = [](const char* key, const char* column, bool* member, bool (Database::*setter)(bool)) {
        return FormRules{key, TYPE_BOOL, column, 0, kDbInvalid, member, setter, FormCheck::none(), {}};
    };
    _rules = {
        textRule("account", nullptr, FLAG_REQUIRED | FLAG_CREATE_ONLY, &_account, &Database::account, kDbAccountPattern),
        textRule("name", "DB_NAME", FLAG_REQUIRED | FLAG_CREATE_ONLY, &_name, &Database::name, kDbNamePattern),
        textRule("login", "DB_LOGIN", FLAG_REQUIRED | FLAG_CREATE_ONLY, &_login, &Database::login, kDbLoginPattern),
        textRule("password", nullptr, FLAG_REQUIRED, &_password, &Database::password, kDbPasswordPattern),
        textRule("comment", "DB_COMMENT", 0, &_comment, &Database::comment, kDbCommentPattern),
        boolRule("ext", nullptr, &_ext, &Database::ext),
        boolRule("extSsl", nullptr, &_extSsl, &Database::extSsl),
        boolRule("sso", "DB_SSO", &_sso, &Database::sso),
    };
}

// ---- setters

bool Database::account(const std::string& v)
{
    return set("account", InputPath{}, _account, v);
}

bool Database::name(const std::string& v)
{
    // A leading "-" reads as an option to the database server's tools.
    if (dbHasControl(v) || (!v.empty() && v[0] == '-')) {
        setError("name", InputPath{}, tr(kDbInvalid));
        return false;
    }
    return set("name", InputPath{}, _name, v);
}

bool Database::login(const std::string& v)
{
    if (dbHasControl(v) || (!v.empty() && v[0] == '-')) {
        setError("login", InputPath{}, tr(kDbInvalid));
        return false;
    }
    return set("login", InputPath{}, _login, v);
}

bool Database::password(const std::string& v)
{
    if (dbHasControl(v)) {
        setError("password", InputPath{}, tr(kDbInvalid));
        return false;
    }
    return set("password", InputPath{}, _password, v);
}

bool Database::comment(const std::string& v)
{
    return set("comment", InputPath{}, _comment, v);
}

bool Database::flag(const char* key, bool& member, bool value)
{
    if (member != value || markAllModified)
        setModified(key);
    member = value;
    return true;
}

bool Database::ext(bool v)
{
    return flag("ext", _ext, v);
}

bool Database::extSsl(bool v)
{
    return flag("extSsl", _extSsl, v);
}

bool Database::sso(bool v)
{
    return flag("sso", _sso, v);
}

// ---- construction and loading

Database::Database(DB::Connection& conn, const UserInfo& user, const nlohmann::json& input)
    : Database(user.getLanguage())
{
    fromJson(input, 0);
    _contract = std::make_unique<Account>(conn, user, _account, "");
    const std::string prefix = _contract->dbPrefix();
    _login = prefix + _login;
    _name = prefix + _name;
    if (_name.size() > kDbNameMax)
        setError("name", InputPath{}, tr("Name is too long"));
    if (_login.size() > kDbLoginMax)
        setError("login", InputPath{}, tr("Login is too long"));
    // The prefix is the reseller's: the whole name is held to what the
    // input may hold, so that no prefix brings in a character the database
    // server or the agent would read otherwise.
    if (!dbNameSafe(_name))
        setError("name", InputPath{}, tr(kDbInvalid));
    if (!dbNameSafe(_login))
        setError("login", InputPath{}, tr(kDbInvalid));
    _contractId = _contract->getId();
    _server = _contract->getDbServer(conn);
    uint64_t serverId = _server->getId();
    auto st = conn.prepare("SELECT * FROM DBSERVERS WHERE DBS_SERVERID=:1 AND DBS_CODE='mysql'");
    st->bindUInt64(&serverId);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(language, "DbServer", "mysql");
    _service = dbServiceOf(*row);
}

Database::Database(DB::Connection& conn, DB::Row* row, const std::string& language) : Database(language)
{
    if (!row->hasColumn("DBS_SERVERID"))
        throw std::runtime_error("Missing DBS_SERVERID in Database row constructor -- broken SQL?");
    if (row->isNull("DBS_SERVERID"))
        throw std::runtime_error("Empty DBS_SERVERID in Database row constructor -- broken SQL?");
    load(conn, row);
}

void Database::loadWhere(DB::Connection& conn, const std::string& condition, const std::string& key,
    const std::function<void(DB::Statement&)>& bind)
{
    auto st = conn.prepare((kDbSelect + condition + kDbJoin).c_str());
    bind(*st);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(language, "Database", key);
    load(conn, row);
}

Database::Database(DB::Connection& conn, uint64_t id, const std::string& language) : Database(language)
{
    loadWhere(conn, "DBS, DBSERVERS, HOSTINGCONTRACTS WHERE DB_ID=:1", std::to_string(id),
        [&](DB::Statement& s) { s.bindUInt64(&id); });
}

Database::Database(DB::Connection& conn, const Account& contract, const std::string& dbName,
    const std::string& language)
    : Database(language)
{
    uint64_t contractId = contract.getId();
    loadWhere(conn, "DBS, DBSERVERS, HOSTINGCONTRACTS WHERE DB_NAME=:1 AND HC_ID=:2", dbName,
        [&](DB::Statement& s) {
            s.bindString(dbName.c_str());
            s.bindUInt64(&contractId);
        });
}

Database::Database(DB::Connection& conn, const UserInfo& user, uint64_t id) : Database(user.getLanguage())
{
    uint32_t customer = user.getCustomerId(), module = Rights::HOSTING_DATABASES.module(),
             objectType = Permissions::OBJ_HOSTINGCONTRACT, permission = Rights::HOSTING_DATABASES.permission(),
             userId = user.getUserId();
    loadWhere(conn,
        std::string(SqlParts::contractPermissionSet()) +
            ", DBS, DBSERVERS, HOSTINGCONTRACTS WHERE PERM.CP_OBJECTID=HC_ID AND DB_ID=:6",
        std::to_string(id), [&](DB::Statement& s) {
            s.bindUInt32(&customer);
            s.bindUInt32(&module);
            s.bindUInt32(&objectType);
            s.bindUInt32(&permission);
            s.bindUInt32(&userId);
            s.bindUInt64(&id);
        });
}

void Database::load(DB::Connection& conn, DB::Row* row)
{
    _id = row->uint64("DB_ID");
    _contractId = row->uint64("DB_CONTRACTID");
    _account = dbText(*row, "HC_NAME");
    const uint32_t external = row->uint32("DB_EXTERNAL");
    _ext = external != 0;
    _extSsl = external == 2;
    _hasStats = !row->isNull("DB_STAT_TABLES");
    if (_hasStats) {
        _tables = row->uint64("DB_STAT_TABLES");
        _size = row->uint64("DB_STAT_SIZE");
        if (!row->isNull("DB_STAT_TS"))
            _statsTs = Date(row->datetime("DB_STAT_TS"));
    }
    if (!row->isNull("DB_STATUSTS"))
        _statusTs = Date(row->datetime("DB_STATUSTS"));
    _status = row->int32("DB_STATUS");
    _statusMsg = dbText(*row, "DB_STATUSMSG");
    setValues(row, "");
    _storedPassword = _sso ? dbText(*row, "DB_PASSWORD") : std::string();
    _contract = std::make_unique<Account>(conn, static_cast<unsigned long>(_contractId), language, true);
    const uint64_t serviceServer = row->uint64("DBS_SERVERID");
    _local = row->uint64("HC_SERVERID") == serviceServer && dbText(*row, "DBS_HOST") == "localhost";
    _service = dbServiceOf(*row);
    _server = Server::get(conn, static_cast<unsigned long>(serviceServer), language);
}

const Account& Database::getAccount(DB::Connection& conn, const UserInfo& user) const
{
    if (!_contract) {
        if (_account.empty())
            throw std::runtime_error("Account name missing");
        _contract = std::make_unique<Account>(conn, user, _account, "");
    }
    return *_contract;
}

const Account& Database::getAccount(DB::Connection& conn) const
{
    if (!_contract) {
        if (_account.empty())
            throw std::runtime_error("Account name missing");
        _contract = std::make_unique<Account>(conn, _account, "en");
    }
    return *_contract;
}

std::string Database::getHostname(DB::Connection& conn) const
{
    const Account& contract = getAccount(conn);
    if (contract.getWebServer(conn)->getId() == contract.getDbServer(conn)->getId())
        return "localhost";
    return _service.hostname;
}

// ---- changes

void Database::edit(DB::Connection&, const UserInfo& user, const nlohmann::json& input)
{
    language = user.getLanguage();
    fromJson(input, JSON_PARTIAL | JSON_UPDATE);
}

namespace {

// Whether the service's database server reported TLS support.
bool dbServiceHasTls(DB::Connection& conn, uint64_t serviceId)
{
    auto st = conn.prepare("SELECT DBC_KEY, DBC_VALUE FROM DBCONFIG WHERE DBC_SERVERID=:1");
    st->bindUInt64(&serviceId);
    st->execute();
    bool tls = false;
    while (DB::Row* row = st->fetchRow()) {
        if (strcasecmp(dbText(*row, "DBC_KEY").c_str(), "have_ssl") == 0)
            tls = strcasecmp(dbText(*row, "DBC_VALUE").c_str(), "YES") == 0;
    }
    return tls;
}

} // namespace

void Database::sendAfterCommit(DB::Transaction& tx, DB::Connection& conn) const
{
    if (!_server)
        return;
    const uint64_t id = _id;
    std::string service = _service.code;
    AgentOutbox::offer(tx, conn, _server->getId(), [id, service](Server& server, DB::Connection& db) {
        checkPendingOperations(server, db, service, id, 0);
    });
}

void Database::save(DB::Connection& conn, UserInfo& user)
{
    DB::Transaction tx(conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    store(conn, user);
    sendAfterCommit(tx, conn);
    tx.commit();
}

void Database::store(DB::Connection& conn, UserInfo& user)
{
    language = user.getLanguage();
    if (_id == 0) {
        if (_name == "mysql" || _name == "test")
            setError("name", InputPath{}, tr(kDbInvalid));
        if (_login == "root" || _login == "debian-sys-maint" || _login == "test")
            setError("login", InputPath{}, tr(kDbInvalid));
    }
    if (_id == 0 && !hasErrors()) {
        // Compared exactly, here rather than in SQL: a pattern would let "_"
        // and "%" match other names, and MariaDB's collation would fold
        // letter case where the database server itself does not.
        auto st =
            conn.prepare("SELECT DB_NAME, DB_LOGIN FROM DBS WHERE DB_SERVERID=:1 AND (DB_NAME=:2 OR DB_LOGIN=:3)");
        st->bindUInt64(&_service.id);
        st->bindString(_name.c_str());
        st->bindString(_login.c_str());
        st->execute();
        while (DB::Row* row = st->fetchRow())
            if (dbText(*row, "DB_NAME") == _name || dbText(*row, "DB_LOGIN") == _login)
                throw basic_Object::ObjectExistsException(
                    tr("A database or login with this name already exists on this server"));
    }
    if (!_contract) {
        if (_account.empty())
            throw std::runtime_error("Account name missing");
        _contract = std::make_unique<Account>(conn, user, _account, "");
    }
    ExtraValues extra;
    bool writeExternal = true;
    int64_t external = 0;
    if (_ext) {
        if (!_contract->hasExtDbAccess()) {
            setError("ext", InputPath{}, tr("External database access not available"));
            writeExternal = false;
        } else {
            external = _extSsl && dbServiceHasTls(conn, _service.id) ? 2 : 1;
        }
    }
    if (writeExternal)
        extra["DB_EXTERNAL"] = static_cast<int>(external);
    std::string sealed;
    if (!_password.empty()) {
        sealed = Crypt::encrypt(_password);
        extra["DB_PASSWORD"] = sealed;
    }
    if (isModified("sso") && _sso && _password.empty())
        setError("password", InputPath{}, tr("Password is required to enable SSO"));
    throwOnError();

    if (_id == 0) {
        extra["DB_CONTRACTID"] = std::to_string(_contractId);
        extra["DB_SERVERID"] = static_cast<unsigned long>(_service.id);
        _id = addRecord(conn, "DBS", extra, true, false);
        DB::logfCommitted(conn, Log::INFO, "Database '%s' successfully added.", _name.c_str());
        DbLog::log(conn, user, LogEvents::DATABASE_ADDED, DbLog::LEVEL_INFO, "Database added", _name);
        return;
    }
    extra["DB_STATUS"] = static_cast<int>(kStatusUpdating);
    updateRecord(conn, "DBS", "DB_ID", _id, extra, false);
    _status = kStatusUpdating;
    DbLog::log(conn, user, LogEvents::DATABASE_EDITED, DbLog::LEVEL_INFO, "Database edited", _name);
}

void Database::remove(DB::Connection& conn, UserInfo* user)
{
    DB::Transaction tx(conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    auto st = conn.prepare("UPDATE DBS SET DB_STATUS=:1 WHERE DB_ID=:2");
    int32_t status = kStatusDeleting;
    st->bindInt32(&status);
    st->bindUInt64(&_id);
    st->execute();
    _status = status;
    Log::logf(Log::INFO, 0, nullptr, 0, "Removing database '%s'", _name.c_str());
    if (user)
        DbLog::log(conn, *user, LogEvents::DATABASE_DELETED, DbLog::LEVEL_INFO, "Database deleted", _name);
    st.reset();
    sendAfterCommit(tx, conn);
    tx.commit();
}

// ---- the JSON view

Database::operator nlohmann::json() const
{
    nlohmann::json j = toJson(*rules, {});
    // The clear password is input only.
    j.erase("password");
    j["id"] = _id;
    if (_hasStats) {
        j["tables"] = _tables;
        j["size"] = _size;
        if (!_statsTs.empty())
            j["statsTs"] = _statsTs.toIso8601();
    }
    if (_server) {
        nlohmann::json server = nlohmann::json::object();
        server["hostname"] = _service.hostname.empty() ? _server->hostname : _service.hostname;
        if (!_service.adminUrl.empty()) {
            server["adminUrl"] = _service.adminUrl;
            server["sso"] = _service.sso;
        }
        server["extAccess"] = _service.extAccess && _contract && _contract->hasExtDbAccess();
        if (_local)
            server["local"] = true;
        j["server"] = std::move(server);
    }
    if (!_statusTs.empty()) {
        j["statusTs"] = _statusTs.toIso8601();
        switch (_status) {
        case 0:
            j["status"] = "notCreated";
            break;
        case kStatusOk:
            j["status"] = "ok";
            break;
        case kStatusError:
            j["status"] = "error";
            break;
        case kStatusDeleting:
            j["status"] = "deleting";
            break;
        case kStatusUpdating:
            j["status"] = "updating";
            break;
        default:
            break;
        }
        j["statusMsg"] = _statusMsg;
    }
    return j;
}

// ---- queries of other parts

uint64_t Database::countByAccount(DB::Connection& conn, uint64_t contractId)
{
    auto st = conn.prepare("SELECT COUNT(*) AS DBCOUNT FROM DBS WHERE DB_CONTRACTID=:1");
    st->bindUInt64(&contractId);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row || row->isNull("DBCOUNT"))
        throw std::runtime_error("No result for count database by account");
    return row->uint64("DBCOUNT");
}

std::vector<std::string> Database::getActiveNamesByAccountId(DB::Connection& conn, uint64_t contractId)
{
    auto st = conn.prepare(
        "SELECT DB_NAME FROM DBS WHERE DB_CONTRACTID=:1 AND DB_STATUS<>0 AND DB_STATUS<>2 AND DB_STATUS<>4");
    st->bindUInt64(&contractId);
    st->execute();
    std::vector<std::string> names;
    while (DB::Row* row = st->fetchRow())
        names.push_back(dbText(*row, "DB_NAME"));
    return names;
}

void Database::externalIpsChanged(DB::Connection& conn, uint64_t serviceId)
{
    std::vector<std::pair<uint64_t, int32_t>> rows;
    {
        auto st = conn.prepare("SELECT DB_ID, DB_STATUS FROM DBS WHERE DB_SERVERID=:1 FOR UPDATE");
        st->bindUInt64(&serviceId);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            rows.emplace_back(row->uint64("DB_ID"), row->int32("DB_STATUS"));
    }
    for (auto& [id, status] : rows) {
        int32_t marked = status | kStatusUpdating;
        auto st = conn.prepare("UPDATE DBS SET DB_STATUS=:1 WHERE DB_ID=:2");
        st->bindInt32(&marked);
        st->bindUInt64(&id);
        st->execute();
    }
}

void Database::checkPendingOperations(const std::shared_ptr<Server>& server, DB::Connection& conn,
    const std::string& service, uint64_t rowId, uint32_t taskId)
{
    // A database without a managed server has no agent to make its logins.
    if (!server)
        throw basic_Object::NotAvailableException("Server not connected");
    checkPendingOperations(*server, conn, service, rowId, taskId);
}

Database::Database(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
