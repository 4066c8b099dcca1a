#include "server/Objects/Ftp/FtpAccount.h"

#include "common/Crypt.h"
#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/AnsweredWork.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/ServiceRoles.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/RegEx.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace Objects {

namespace {

const char* const kPasswordPattern = "(?s)^(?=.{1,128}$)[[:print:]]*$";
const char* const kBaseDirPattern = "(*UTF8)(?s)^(?=.{0,255}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kLoginPattern = "(?is)^[a-z][a-z0-9_-]{0,63}$";
const char* const kLoginPatternDigits = "(?is)(?=^.{1,64}$)^[0-9]*[a-z_-][a-z0-9_-]*$";

const char* text(DB::Row* row, const std::string& column)
{
    const char* v = row->string(column.c_str());
    return v ? v : "";
}

// A home an agent reports becomes the contract's web-space root, which
// reaches the web server's configuration: only a plain absolute path.
bool plainAbsolutePath(const std::string& path)
{
    if (path.size() < 2 || path.size() > 255 || path[0] != '/')
        return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\')
            return false;
    const std::string padded = path + "/";
    return padded.find("/../") == std::string::npos && padded.find("/./") == std::string::npos &&
           padded.find("//") == std::string::npos;
}

std::string shown(const std::string& name)
{
    std::string out(name, 0, 64);
    if (name.size() > 64)
        out.append("...");
    return out;
}

// The work bits a send to the agent carries.
constexpr uint32_t kWorkBits = FtpAccount::kStatusCreate | FtpAccount::kStatusPassword | FtpAccount::kStatusShell |
                               FtpAccount::kStatusBaseDir | FtpAccount::kStatusUpdate;

// The rows the pending check sends from, with what the commands carry:
// the account, its contract's system user, web space and shell.
const char* const kPendingSelect =
    "SELECT ACCOUNTS.AC_ID, ACCOUNTS.AC_DELETED, ACCOUNTS.AC_TYPE, ACCOUNTS.AC_STATUS, ACCOUNTS.AC_LOGIN, "
    "ACCOUNTS.AC_HOME, ACCOUNTS.AC_TMPPWD, SAC.AC_LOGIN AS SAC_LOGIN, HC_PATH, HC_WEBSPACE, HC_SHELLACCESS, "
    "HP_WEBSPACE, HP_SHELLACCESS, HC_GROUPNAME FROM (ACCOUNTS LEFT JOIN HOSTINGCONTRACTS ON "
    "(ACCOUNTS.AC_CONTRACTID=HC_ID)) LEFT JOIN ACCOUNTS AS SAC ON (HC_ID=SAC.AC_CONTRACTID AND SAC.AC_TYPE=0 AND "
    "SAC.AC_DELETED=0) LEFT JOIN HOSTINGPLANS ON (HC_PLANID = HP_ID) WHERE ";

// What a send carries for each kind of work, as a pending row has it now:
// the shell and the size (quota) of a system user, the home of a virtual
// account, the password as stored (encrypted anew at each change, so two
// changes to the same password still differ).
struct JobValues {
    std::string shell, path, password;
    int64_t quota = 0;

    explicit JobValues(DB::Row* row)
    {
        const int32_t size = row->isNull("HC_WEBSPACE") ? row->int32("HP_WEBSPACE") : row->int32("HC_WEBSPACE");
        const uint32_t shellMode =
            row->isNull("HC_SHELLACCESS") ? row->uint32("HP_SHELLACCESS") : row->uint32("HC_SHELLACCESS");
        shell = shellMode == 1 ? "scponly" : (shellMode == 2 || shellMode == 3) ? "sh" : "nologin";
        quota = size > 0 ? static_cast<int64_t>(size) * 1024 : 0;
        path = text(row, "AC_HOME");
        password = text(row, "AC_TMPPWD");
    }

    // The work bits among `bits` whose value differs between the two.
    uint32_t changedSince(const JobValues& sent, uint32_t bits) const
    {
        uint32_t changed = 0;
        if ((bits & FtpAccount::kStatusPassword) && password != sent.password)
            changed |= FtpAccount::kStatusPassword;
        if ((bits & FtpAccount::kStatusShell) && shell != sent.shell)
            changed |= FtpAccount::kStatusShell;
        if ((bits & FtpAccount::kStatusBaseDir) && path != sent.path)
            changed |= FtpAccount::kStatusBaseDir;
        if ((bits & FtpAccount::kStatusUpdate) && quota != sent.quota)
            changed |= FtpAccount::kStatusUpdate;
        return changed;
    }
};

// What each send of an account's work carried, kept until its answer
// comes, so that the answer clears only the work it did: a change saved
// after the send (a new password, base directory, shell or size), on this
// panel process or another, stays pending for its own send, which its
// commit made and which may never reach the agent (the connection gone
// with the send still unread). The agent answers one account's commands
// in the order they came, on the connection of this process they came
// on; an answer with nothing kept (this process did not send it: the
// panel started again meanwhile) clears all the work, as it always did.
// The pass over a server's pending rows when its agent logs in sends
// everything again and drops what was kept of the connection before.
class SentWork {
public:
    struct Job {
        uint32_t bits;
        JobValues values;
    };

    static SentWork& instance()
    {
        static SentWork book;
        return book;
    }

    void record(uint64_t server, uint64_t account, Job job)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_count >= kMaxJobs)
            return; // past the bound the answers clear all, as without the book
        auto& jobs = _jobs[{server, account}];
        if (jobs.size() >= kMaxPerAccount) {
            jobs.pop_front();
            --_count;
        }
        jobs.push_back(std::move(job));
        ++_count;
    }

    std::optional<Job> take(uint64_t server, uint64_t account)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _jobs.find({server, account});
        if (it == _jobs.end())
            return std::nullopt;
        Job job = std::move(it->second.front());
        it->second.pop_front();
        --_count;
        if (it->second.empty())
            _jobs.erase(it);
        return job;
    }

    void forgetServer(uint64_t server)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto it = _jobs.lower_bound({server, 0}); it != _jobs.end() && it->first.first == server;) {
            _count -= it->second.size();
            it = _jobs.erase(it);
        }
    }

private:
    static constexpr size_t kMaxJobs = 16384;
    static constexpr size_t kMaxPerAccount = 16;
    std::mutex _mutex;
    std::map<std::pair<uint64_t, uint64_t>, std::deque<Job>> _jobs;
    size_t _count = 0;
};

} // namespace

void FtpAccount::declare()
{
    _rules = {
        {"login", TYPE_STRING, nullptr, FLAG_REQUIRED | FLAG_CREATE_ONLY, "Invalid input", &_login,
         &FtpAccount::login, FormCheck::none(), {}},
        {"password", TYPE_STRING, nullptr, FLAG_REQUIRED | FLAG_HIDDEN, "Invalid input", &_password,
         &FtpAccount::password, FormCheck::regex(kPasswordPattern), {}},
        {"baseDir", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_baseDir, &FtpAccount::baseDir,
         FormCheck::regex(kBaseDirPattern), {}},
    };
}

void FtpAccount::cutPath(const std::string& root)
{
    // Only a whole leading directory: the root "/var/www/c1" is no part of
    // the home "/var/www/c10/x".
    if (root.empty() || _baseDir.compare(0, root.size(), root) != 0)
        return;
    if (_baseDir.size() == root.size() || root.back() == '/' || _baseDir[root.size()] == '/')
        _baseDir = _baseDir.substr(root.size());
}

void FtpAccount::load(DB::Row* row, const std::string& prefix)
{
    _id = row->uint64((prefix + "AC_ID").c_str());
    _contractId = row->uint64((prefix + "AC_CONTRACTID").c_str());
    _serverId = row->uint64((prefix + "AC_SERVERID").c_str());
    _login = text(row, prefix + "AC_LOGIN");
    _type = row->uint32((prefix + "AC_TYPE").c_str()) == TYPE_FTP ? TYPE_FTP : TYPE_SYSTEM;
    if (!row->isNull((prefix + "AC_CHPASSWDTS").c_str()))
        _lastPasswordChange = text(row, prefix + "AC_CHPASSWDTS");
    if (!row->isNull((prefix + "AC_HOME").c_str()))
        _baseDir = text(row, prefix + "AC_HOME");
    if (!row->isNull((prefix + "AC_INTERNAL").c_str()))
        _internal = row->uint32((prefix + "AC_INTERNAL").c_str()) ? INTERNAL_DEPLOY : INTERNAL_NONE;
    setValues(row, prefix);
}

void FtpAccount::loadWhere(DB::Connection& db, const UserInfo& session, const Account& contract,
                           const char* condition, const std::string& key, uint64_t id)
{
    uint64_t customer = session.getCustomerId(), user = session.getUserId(), contractId = contract.getId();
    uint32_t module = Rights::HOSTING_FTP.module(), objectType = Permissions::OBJ_HOSTINGCONTRACT,
             permission = Rights::HOSTING_FTP.permission();
    const std::string sql = std::string("SELECT ACCOUNTS.*, HC_ID FROM ") + SqlParts::contractPermissionSet() +
                            ", HOSTINGCONTRACTS LEFT JOIN ACCOUNTS ON AC_CONTRACTID=HC_ID WHERE PERM.CP_OBJECTID=HC_ID "
                            "AND " + condition + " AND HC_DELETED=0 AND HC_ID=:7 AND AC_INTERNAL=0 AND AC_DELETED=0";
    auto s = db.prepare(sql.c_str());
    s->bindUInt64(&customer);
    s->bindUInt32(&module);
    s->bindUInt32(&objectType);
    s->bindUInt32(&permission);
    s->bindUInt64(&user);
    if (key.empty())
        s->bindUInt64(&id);
    else
        s->bindString(key.c_str());
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row || row->isNull("AC_ID")) {
        if (key.empty())
            throw NotFoundException(language, "FtpAccount", id);
        throw NotFoundException(language, "FtpAccount", key);
    }
    load(row, "");
    cutPath(contract.getPath());
}

FtpAccount::FtpAccount(DB::Connection& db, const UserInfo& session, const Account& contract, uint64_t id)
    : DbObject(_rules, session.getLanguage())
{
    declare();
    loadWhere(db, session, contract, "AC_ID=:6", "", id);
}

FtpAccount::FtpAccount(DB::Connection& db, const UserInfo& session, const Account& contract, const std::string& login)
    : DbObject(_rules, session.getLanguage())
{
    declare();
    loadWhere(db, session, contract, "AC_LOGIN=:6", login, 0);
}

FtpAccount::FtpAccount(DB::Connection& db, unsigned long id, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    uint64_t key = id;
    auto s = db.prepare("SELECT ACCOUNTS.*, HC_PATH FROM ACCOUNTS LEFT JOIN HOSTINGCONTRACTS ON (AC_CONTRACTID=HC_ID) "
                        "WHERE AC_ID=:1");
    s->bindUInt64(&key);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw NotFoundException(language, "FtpAccount", key);
    load(row, "");
    cutPath(text(row, "HC_PATH"));
}

FtpAccount::FtpAccount(DB::Row* row, const std::string& prefix, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    load(row, prefix);
    cutPath(text(row, "HC_PATH"));
}

FtpAccount::FtpAccount(DB::Connection&, const Server& server, const Account& contract, std::string login,
                       const std::string& lang)
    : DbObject(_rules, lang)
{
    declare();
    _serverId = server.getId();
    _contractId = contract.getId();
    _type = TYPE_SYSTEM;
    _login = std::move(login);
    _baseDir = contract.getPath();
}

FtpAccount::FtpAccount(DB::Connection& db, const nlohmann::json& input, const Account& contract,
                       const std::string& lang, internalTypes internal)
    : DbObject(_rules, lang)
{
    declare();
    _contractId = contract.getId();
    _type = TYPE_FTP;
    _serverId = contract.getWebServer(db)->getId();
    fromJson(input);
    // An empty login stays empty, to be refused by save: the prefix alone
    // would pass as a login of its own.
    if (!_login.empty())
        _login = contract.ftpPrefix() + _login;
    _internal = internal;
}

void FtpAccount::edit(const nlohmann::json& input)
{
    fromJson(input, JSON_PARTIAL);
}

bool FtpAccount::shell(shellType type)
{
    if (_type == TYPE_FTP) {
        setError("shell", std::vector<const char*>{}, tr("Shell can't be set for virtual FTP account"));
        return false;
    }
    _shell = type;
    setModified("shell");
    return true;
}

bool FtpAccount::loginExists(DB::Connection& db) const
{
    uint64_t id = _id;
    auto s = db.prepare("SELECT COUNT(*) AS ROWCOUNT FROM ACCOUNTS WHERE AC_LOGIN=:1 AND AC_ID <> :2");
    s->bindString(_login.c_str());
    s->bindUInt64(&id);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw std::runtime_error("Empty count result!");
    return row->uint64("ROWCOUNT") != 0;
}

void FtpAccount::save(DB::Connection& db, const UserInfo& user)
{
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    store(db, user);
    sendAfterCommit(tx, db);
    tx.commit();
}

void FtpAccount::sendAfterCommit(DB::Transaction& tx, DB::Connection& db) const
{
    const uint64_t id = _id;
    AgentOutbox::offer(tx, db, _serverId,
                       [id](Server& server, DB::Connection& conn) { checkPendingOperations(server, conn, id, 0); });
}

void FtpAccount::store(DB::Connection& db, const UserInfo& user)
{
    const std::string& lang = user.getLanguage();
    // A new virtual account's login is always checked: an empty input
    // leaves the field unchanged and would otherwise pass unseen.
    if (isModified("login") || (_id == 0 && _type == TYPE_FTP)) {
        const bool digits = QvDefaults::getUInt32("user.login.leadingNumbers", "0") == 1;
        RegEx pattern(digits ? kLoginPatternDigits : kLoginPattern, 0);
        if (!pattern.match(_login, 0))
            setError("login", std::vector<const char*>{}, tr("Invalid input"));
        else if (loginExists(db))
            setError("login", std::vector<const char*>{}, I18n::gettext(lang, "Name already in use"));
    }
    const std::string padded = "/" + _baseDir + "/";
    if (_baseDir == ".." || _baseDir.compare(0, 3, "../") == 0 || padded.find("/../") != std::string::npos)
        setError("baseDir", std::vector<const char*>{}, I18n::gettext(lang, "Invalid input"));
    if (_id != 0 && _type == TYPE_SYSTEM && isModified("baseDir"))
        setError("baseDir", std::vector<const char*>{}, I18n::gettext(lang, "Value can't be modified"));
    throwOnError();

    SqlFactory f;
    const Date now;
    if (isModified("baseDir") || _id == 0) {
        size_t first = _baseDir.find_first_not_of('/');
        _baseDir = first == std::string::npos ? "" : _baseDir.substr(first);
        Account contract(db, static_cast<unsigned long>(_contractId), lang, false);
        // A virtual account's home lies inside the web space, which exists
        // only once the agent has made the system user and reported it.
        if (_type == TYPE_FTP && contract.getPath().empty())
            throw InputException(I18n::gettext(lang, "The web space of this account is not set up yet"));
        // The system user's home is the web-space root itself, which its
        // base directory already names; the agent reports the real one.
        std::string home = _type == TYPE_SYSTEM ? contract.getPath() : contract.getPath() + "/" + _baseDir;
        if (_type == TYPE_SYSTEM)
            _baseDir.clear();
        if (!home.empty())
            f.add("AC_HOME", home);
    }
    if (_type == TYPE_SYSTEM && isModified("shell")) {
        f.add("AC_SHELL", static_cast<unsigned int>(_shell));
        _changes |= kStatusShell;
    }
    if (_id != 0) {
        if (isModified("password")) {
            f.add("AC_TMPPWD", Crypt::encrypt(_password));
            f.add("AC_CHPASSWDTS", now);
            _changes |= kStatusPassword;
        }
        if (isModified("baseDir"))
            _changes |= kStatusBaseDir;
        // Work the agent has not confirmed yet stays pending beside the
        // new change: a creation (the change alone would leave the login
        // uncreated), a shell, base directory or quota change (each is sent
        // from the row's current columns), and a password change whose
        // password is still kept for the agent. A failed job's mark and a
        // password whose answer already dropped it are not carried on.
        uint64_t id = _id;
        uint32_t stored = 0;
        bool passwordKept = false;
        {
            auto s = db.prepare("SELECT AC_STATUS, AC_TMPPWD FROM ACCOUNTS WHERE AC_ID=:1 FOR UPDATE");
            s->bindUInt64(&id);
            s->execute();
            if (DB::Row* row = s->fetchRow()) {
                stored = row->uint32("AC_STATUS");
                passwordKept = !row->isNull("AC_TMPPWD");
            }
        }
        uint32_t kept = kStatusCreate | kStatusShell | kStatusBaseDir | kStatusUpdate;
        if (passwordKept)
            kept |= kStatusPassword;
        f.add("AC_STATUS", static_cast<unsigned int>(_changes | (stored & kept)));
        std::string where = "AC_ID=:" + std::to_string(f.size() + 1);
        auto s = f.getUpdateStmt(db, "ACCOUNTS", where.c_str(), 0);
        s->bindUInt64(&id);
        s->execute();
        if (isModified("password"))
            DbLog::log(db, user, LogEvents::FTP_PASSWORD, DbLog::LEVEL_INFO, "FTP account password changed", _login);
        if (isModified("baseDir"))
            DbLog::log(db, user, LogEvents::FTP_DIRECTORY, DbLog::LEVEL_INFO, "FTP account base directory edited",
                       _login);
        return;
    }
    f.add("AC_CONTRACTID", static_cast<unsigned long>(_contractId));
    if (!_password.empty()) {
        f.add("AC_TMPPWD", Crypt::encrypt(_password));
        f.add("AC_CHPASSWDTS", now);
    }
    if (_serverId)
        f.add("AC_SERVERID", static_cast<unsigned long>(_serverId));
    f.add("AC_TYPE", static_cast<unsigned int>(_type));
    f.add("AC_STATUS", static_cast<unsigned int>(kStatusCreate));
    f.add("AC_LOGIN", _login);
    f.add("AC_INTERNAL", static_cast<unsigned int>(_internal));
    _id = ObjectDb::addRecord(*this, f, db, "ACCOUNTS", {}, true, false);
    DB::logfCommitted(db, Log::INFO, "FTP account '%.64s' successfully created.", _login.c_str());
    DbLog::log(db, user, LogEvents::FTP_ADDED, DbLog::LEVEL_INFO, "FTP account created", _login);
}

void FtpAccount::remove(DB::Connection& db, const UserInfo& user)
{
    if (_type == TYPE_SYSTEM)
        throw InputException(I18n::gettext(user.getLanguage(), "System account can't be deleted"));
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    uint32_t status = kStatusDelete;
    uint64_t id = _id;
    auto s = db.prepare("UPDATE ACCOUNTS SET AC_STATUS=:1, AC_DELETED=1 WHERE AC_ID=:2");
    s->bindUInt32(&status);
    s->bindUInt64(&id);
    s->execute();
    DB::logfCommitted(db, Log::INFO, "FtpAccount '%.64s' (%lu) successfully removed.", _login.c_str(),
              static_cast<unsigned long>(_id));
    DbLog::log(db, user, LogEvents::FTP_DELETED, DbLog::LEVEL_INFO, "FTP account deleted",
               _login);
    s.reset();
    sendAfterCommit(tx, db);
    tx.commit();
}

void FtpAccount::removeInt(DB::Connection& db)
{
    if (_internal == INTERNAL_NONE)
        throw std::runtime_error("FTP Account not internal!");
    uint32_t status = kStatusDelete;
    uint64_t id = _id;
    auto s = db.prepare("UPDATE ACCOUNTS SET AC_STATUS=:1, AC_DELETED=1 WHERE AC_ID=:2");
    s->bindUInt32(&status);
    s->bindUInt64(&id);
    s->execute();
    DB::logfCommitted(db, Log::INFO, "Internal FtpAccount '%lu' successfully removed.", static_cast<unsigned long>(_id));
}

FtpAccount::operator nlohmann::json() const
{
    nlohmann::json out = ObjectBase::operator nlohmann::json();
    if (!out.is_object())
        out = nlohmann::json::object();
    for (const char* key : {"login", "baseDir"})
        if (out.contains(key) && out[key].is_string() && out[key].get<std::string>().empty())
            out.erase(key);
    out.erase("password");
    if (!_lastPasswordChange.empty())
        out["lastPasswordChange"] = Date(_lastPasswordChange, static_cast<Date::parseFormats>(2)).toIso8601();
    out["userType"] = _type == TYPE_FTP ? "virtual" : "system";
    return out;
}

uint64_t FtpAccount::countByAccount(DB::Connection& db, uint64_t contractId, accountType type)
{
    const std::string sql = "SELECT COUNT(*) AS FTPCOUNT FROM ACCOUNTS WHERE AC_CONTRACTID=:1 AND AC_TYPE=" +
                            std::to_string(static_cast<unsigned>(type));
    auto s = db.prepare(sql.c_str());
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row || row->isNull("FTPCOUNT"))
        throw std::runtime_error("No result for count ftpaccount by account");
    return row->uint64("FTPCOUNT");
}

void FtpAccount::checkPendingOperations(Server& server, DB::Connection& db, uint64_t accountId, uint32_t)
{
    std::string sql = kPendingSelect;
    uint64_t key = accountId ? accountId : server.getId();
    sql += accountId ? " ACCOUNTS.AC_ID=:1" : " ACCOUNTS.AC_SERVERID=:1 AND (ACCOUNTS.AC_STATUS >= 1 OR ACCOUNTS.AC_DELETED=1)";
    sql += " ORDER BY ACCOUNTS.AC_TYPE";
    // Everything pending goes again: what was kept of sends on the
    // connection before answers nothing any more.
    if (!accountId)
        SentWork::instance().forgetServer(server.getId());
    struct Send {
        std::string command;
        nlohmann::json body;
        uint64_t account = 0;
        std::optional<SentWork::Job> job;
    };
    // The packets go out after the rows are read: the statement holds no
    // cursor while the agent's connection is written.
    std::vector<Send> packets;
    {
        auto s = db.prepare(sql.c_str());
        s->bindUInt64(&key);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            const uint64_t id = row->uint64("AC_ID");
            const uint32_t type = row->uint32("AC_TYPE");
            const uint32_t status = row->uint32("AC_STATUS");
            const std::string login = text(row, "AC_LOGIN");
            nlohmann::json body = nlohmann::json::object();
            if (!row->isNull("AC_DELETED") && row->uint32("AC_DELETED") == 1) {
                if (type == TYPE_FTP)
                    packets.push_back({"QV.ftp.del", nlohmann::json{{"cmd", "delete"}, {"name", login}}, id, {}});
                continue;
            }
            const JobValues values(row);
            if (type != TYPE_FTP) {
                body["shell"] = values.shell;
                // The contract's resource limits are not sent: no reader of
                // this build configures them on the host.
            } else {
                if (row->isNull("HC_GROUPNAME")) {
                    Log::logf(Log::INFO, 0, nullptr, 0,
                              "Can't create virtual FTP account '%.64s' - group doesn't exist yet", login.c_str());
                    continue;
                }
                body["user"] = text(row, "SAC_LOGIN");
                body["group"] = text(row, "HC_GROUPNAME");
                body["path"] = values.path;
            }
            const bool hasPassword = !row->isNull("AC_TMPPWD");
            if (status & kStatusCreate) {
                body["cmd"] = "create";
                body["name"] = login;
                // A virtual FTP account shares its web space's quota.
                if (values.quota > 0 && type != TYPE_FTP)
                    body["quota"] = values.quota;
                if (hasPassword)
                    body["password"] = Crypt::decrypt(row->string("AC_TMPPWD"));
                // A creation carries the account as it is now: every piece
                // of work pending beside it is done with it.
                packets.push_back({type == TYPE_FTP ? "QV.ftp.add" : "QV.web.addAccount", std::move(body), id,
                                   SentWork::Job{status & kWorkBits, values}});
                continue;
            }
            if (!(status & (kStatusPassword | kStatusShell | kStatusBaseDir | kStatusUpdate)))
                continue;
            body["cmd"] = "update";
            body["name"] = login;
            uint32_t carried = status & kWorkBits;
            if (status & kStatusPassword) {
                if (!hasPassword)
                    continue;
                body["password"] = Crypt::decrypt(row->string("AC_TMPPWD"));
            }
            if ((status & kStatusBaseDir) && type == TYPE_FTP && !row->isNull("AC_HOME"))
                body["path"] = values.path;
            if ((status & kStatusUpdate) && type != TYPE_FTP)
                body["quota"] = values.quota;
            packets.push_back({type == TYPE_FTP ? "QV.ftp.update" : "QV.web.updateAccount", std::move(body), id,
                               SentWork::Job{carried, values}});
        }
    }
    for (auto& p : packets) {
        // Kept before the send: the answer may come before send returns.
        if (p.job)
            SentWork::instance().record(server.getId(), p.account, std::move(*p.job));
        AgentOutbox::send(server, QvcpPacket(p.command, p.body, 1));
    }
}

bool FtpAccount::deleteByAccount(DB::Connection& db, uint64_t contractId, accountType type)
{
    struct Row {
        uint64_t id, server;
        std::string login;
    };
    std::vector<Row> rows;
    {
        const std::string sql = "SELECT AC_ID, AC_LOGIN, AC_SERVERID, AC_STATUS FROM ACCOUNTS WHERE AC_CONTRACTID=:1 "
                                "AND AC_TYPE=" + std::to_string(static_cast<unsigned>(type));
        auto s = db.prepare(sql.c_str());
        s->bindUInt64(&contractId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            rows.push_back({row->uint64("AC_ID"), row->uint64("AC_SERVERID"), text(row, "AC_LOGIN")});
    }
    const char* command = type == TYPE_FTP ? "QV.ftp.del" : "QV.web.deleteAccount";
    for (auto& r : rows) {
        auto s = db.prepare("UPDATE ACCOUNTS SET AC_DELETED=1 WHERE AC_ID=:1 AND AC_DELETED=0");
        s->bindUInt64(&r.id);
        s->execute();
        auto server = Server::get(db, static_cast<unsigned long>(r.server), "en");
        if (!AgentOutbox::offer(*server, QvcpPacket(command, nlohmann::json{{"cmd", "delete"}, {"name", r.login}}, 1)))
            return false;
    }
    return rows.empty();
}

void FtpAccount::handleAccountStatus(QvcpRequest& request, nlohmann::json& data)
{
    if (!data.is_object() || !data.contains("name"))
        return;
    DB::Connection db = DbPool::getConnection();
    const uint64_t serverId = Server::get(request)->getId();
    accountStatus(db, serverId, request.getCmd(), data);
}

void FtpAccount::handleAccountDeleteStatus(QvcpRequest& request, nlohmann::json& data)
{
    if (!data.is_object() || !data.contains("name"))
        return;
    DB::Connection db = DbPool::getConnection();
    const uint64_t serverId = Server::get(request)->getId();
    accountDeleteStatus(db, serverId, data);
}

void FtpAccount::accountStatus(DB::Connection& db, uint64_t serverId, const std::string& command,
                               const nlohmann::json& data)
{
    if (!data.is_object() || !data.contains("name"))
        return;
    const std::string name = data.at("name").get<std::string>();
    bool ok = data.at("status").get<bool>();
    if (!ok && data.contains("msg") && data["msg"].is_string())
        Log::logf(Log::ERR, 0, nullptr, 0, "Account '%.64s': %.400s", name.c_str(),
                  data["msg"].get<std::string>().c_str());
    // What the pages show of a refusal, bounded as the status columns are.
    std::string refusal = !ok ? ServiceRoles::refusalText(data, "The agent refused the change.") : std::string();
    std::string home;
    const bool hasHome = ok && data.contains("home") && !data["home"].is_null() && !data["home"].empty();
    if (hasHome) {
        home = data["home"].get<std::string>();
        if (!plainAbsolutePath(home)) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Account '%.64s' (srv: %lu): refusing the reported home '%.64s'",
                      name.c_str(), static_cast<unsigned long>(serverId), home.c_str());
            ok = false;
            refusal = "The reported home directory was refused.";
        }
    }
    DB::Transaction tx(db);
    uint64_t id = 0, contractId = 0;
    uint32_t stored = 0, type = 0;
    bool found = false;
    {
        // Locking: the status written below is worked out from the stored
        // one, which must be the row's of now: a change the panel committed
        // since this transaction's snapshot (a new password) stays pending.
        auto s = db.prepare("SELECT AC_ID, AC_STATUS, AC_CONTRACTID, AC_TYPE FROM ACCOUNTS WHERE AC_LOGIN=:1 AND "
                            "AC_SERVERID=:2 AND AC_DELETED=0 FOR UPDATE");
        s->bindString(name.c_str());
        s->bindUInt64(&serverId);
        s->execute();
        DB::Row* row = s->fetchRow();
        found = row != nullptr;
        if (!found)
            Log::logf(Log::ERR, 0, nullptr, 0, "Cant find account '%s' (srv: %lu) in database", shown(name).c_str(),
                      static_cast<unsigned long>(serverId));
        else {
            id = row->uint64("AC_ID");
            stored = row->uint32("AC_STATUS");
            contractId = row->uint64("AC_CONTRACTID");
            type = row->uint32("AC_TYPE");
        }
    }
    // The statement is closed before the rollback: a database refuses to
    // roll back under an open one.
    if (!found) {
        tx.rollback();
        return;
    }
    // The work this answer did: what its send carried, less what a change
    // saved since has given a new value, which stays for that change's own
    // send. Without what the send carried, all of it.
    uint32_t done = stored & kWorkBits;
    if (const auto sent = SentWork::instance().take(serverId, id)) {
        std::string sql = std::string(kPendingSelect) + " ACCOUNTS.AC_ID=:1";
        auto s = db.prepare(sql.c_str());
        s->bindUInt64(&id);
        s->execute();
        if (DB::Row* row = s->fetchRow()) {
            done &= sent->bits;
            done &= ~JobValues(row).changedSince(sent->values, done);
        }
    }
    const bool passwordDone = (done & kStatusPassword) || (ok && (done & kStatusCreate) && !(stored & kStatusPassword));
    uint32_t status = ok ? (stored & ~done & ~kStatusFailed) : (stored | kStatusFailed);
    // A done job of the system account may say that the host keeps no
    // size limit for the web space ("quota": why; "": the limit is set):
    // kept beside status 0, which no page reads as a failure. A job that
    // did not touch the limit leaves such a note as it is.
    const auto quota = data.find("quota");
    const bool noted = quota != data.end() && quota->is_string();
    bool keepNote = false;
    if (ok && type == TYPE_SYSTEM && noted && !quota->get_ref<const std::string&>().empty())
        refusal = ServiceRoles::statusMessage(quota->get<std::string>());
    else if (ok && type == TYPE_SYSTEM && !noted && !(stored & kStatusFailed))
        keepNote = true;
    std::string sql = "UPDATE ACCOUNTS SET AC_STATUS=:1";
    int next = 2;
    if (!ok || !refusal.empty())
        sql += ", AC_STATUSMSG=:" + std::to_string(next++);
    else if (!keepNote)
        sql += ", AC_STATUSMSG=NULL";
    const Date now;
    // The encrypted password is kept only while a job still needs it: a
    // done creation, like any answered password change, drops it; a
    // password saved after the send stays for its own.
    const bool dropPassword = passwordDone;
    const bool passwordAnswered = dropPassword && (stored & kStatusPassword);
    if (dropPassword) {
        sql += ", AC_TMPPWD=NULL";
        if (passwordAnswered)
            sql += ", AC_CHPASSWDTS=:" + std::to_string(next++);
    }
    const bool writeHome = ok && hasHome;
    if (writeHome)
        sql += ", AC_HOME=:" + std::to_string(next++);
    sql += " WHERE AC_ID=:" + std::to_string(next);
    {
        auto s = db.prepare(sql.c_str());
        s->bindUInt32(&status);
        if (!ok || !refusal.empty())
            s->bindString(refusal.c_str());
        if (passwordAnswered)
            s->bindDateTime(now);
        if (writeHome)
            s->bindString(home.c_str());
        s->bindUInt64(&id);
        s->execute();
    }
    if (writeHome) {
        auto s = db.prepare("UPDATE HOSTINGCONTRACTS SET HC_PATH=:1, HC_GROUPNAME=:2 WHERE HC_ID=:3");
        s->bindString(home.c_str());
        s->bindString(name.c_str());
        s->bindUInt64(&contractId);
        s->execute();
    }
    AnsweredWork::booked(db, contractId);
    tx.commit();
    if (ok && (command == "QV.ftp.add.status" || command == "QV.web.addAccount.status"))
        msgBus.send(MessageBusTypes::FtpAccountCreated, UUID(),
                    nlohmann::json{{"id", id}, {"accountId", contractId}, {"type", type}});
}

void FtpAccount::accountDeleteStatus(DB::Connection& db, uint64_t serverId, const nlohmann::json& data)
{
    if (!data.is_object() || !data.contains("name"))
        return;
    const std::string name = data.at("name").get<std::string>();
    const bool ok = data.at("status").get<bool>();
    DB::Transaction tx(db);
    uint64_t id = 0, contractId = 0;
    uint32_t stored = 0;
    bool found = false;
    {
        auto s = db.prepare("SELECT AC_ID, AC_STATUS, AC_CONTRACTID FROM ACCOUNTS WHERE AC_LOGIN=:1 AND AC_SERVERID=:2 "
                            "AND AC_DELETED=1 FOR UPDATE");
        s->bindString(name.c_str());
        s->bindUInt64(&serverId);
        s->execute();
        DB::Row* row = s->fetchRow();
        found = row != nullptr;
        if (!found)
            Log::logf(Log::ERR, 0, nullptr, 0, "Cant find account '%s' (srv: %lu) in database", shown(name).c_str(),
                      static_cast<unsigned long>(serverId));
        else {
            id = row->uint64("AC_ID");
            stored = row->uint32("AC_STATUS");
            contractId = row->uint64("AC_CONTRACTID");
        }
    }
    if (!found) {
        tx.rollback();
        return;
    }
    if (ok) {
        auto s = db.prepare("DELETE FROM ACCOUNTS WHERE AC_ID=:1 AND AC_DELETED=1");
        s->bindUInt64(&id);
        s->execute();
    } else {
        if (data.contains("msg") && data["msg"].is_string())
            Log::logf(Log::ERR, 0, nullptr, 0, "Account '%.64s': %.400s", name.c_str(),
                      data["msg"].get<std::string>().c_str());
        uint32_t status = stored | kStatusFailed;
        const std::string refusal = ServiceRoles::refusalText(data, "The agent refused the change.");
        auto s = db.prepare("UPDATE ACCOUNTS SET AC_STATUS=:1, AC_STATUSMSG=:2 WHERE AC_ID=:3");
        s->bindUInt32(&status);
        s->bindString(refusal.c_str());
        s->bindUInt64(&id);
        s->execute();
    }
    AnsweredWork::booked(db, contractId);
    tx.commit();
    if (ok && contractId != 0)
        msgBus.send(MessageBusTypes::FtpAccountDeleted, UUID(),
                    nlohmann::json{{"id", id}, {"name", name}, {"account", contractId}});
}

FtpAccount::FtpAccount(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
