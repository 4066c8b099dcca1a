/*
 * Keeps a contract's logins for protected directories, with bcrypt hashes in place of the
 * passwords, and sends the resulting list to the web server. Loading fills the login and the date
 * of the last password change, but not the hash. save() and remove() change the row within a
 * transaction and offer the sends before they commit. The send itself runs later through
 * updatePasswordFile(), which reads the contract's users again and passes on the complete list
 * instead of the single change.
 */
#include "server/Objects/Web/PwUser.h"
#include "server/Objects/Web/WebServerDocument.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/HashedAhead.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <crypt.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace Objects {

namespace {

// "\z", not "$": a final line feed would otherwise pass and end up inside
// the password file's line.
const char* const kPwLoginPattern = "^[\\w.-]{1,40}\\z";
// Between 1 and 40 characters, counted as characters and not bytes. Letters, digits, punctuation,
// symbols and spaces pass, quotes included; control characters such as a line feed do not.
const char* const kPwPasswordPattern = "(*UTF8)(?s)^(?=.{1,40}\\z)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*\\z";

// Cost 10: about a tenth of a second per check on the web server, which is
// what each request to a protected directory pays.
constexpr unsigned long kBcryptCost = 10;

} // namespace

void PwUser::declare()
{
    // The password has no column, so loading a row leaves _password empty and the text itself is
    // not written by a rule. store() puts the hash into PU_PASSWORD through the extra values. The
    // login can be set only on creation.
    _rules = {
        {"user", TYPE_STRING, "PU_LOGIN", FLAG_REQUIRED | FLAG_CREATE_ONLY, "Invalid input", &_user, &PwUser::user,
         FormCheck::regex(kPwLoginPattern), {}},
        {"password", TYPE_STRING, nullptr, FLAG_REQUIRED | FLAG_HIDDEN, "Invalid input", &_password,
         &PwUser::password, FormCheck::regex(kPwPasswordPattern), {}},
    };
}

void PwUser::load(DB::Row* row)
{
    setValues(row, "");
    _id = row->uint64("PU_ID");
    _accountId = row->uint64("PU_CONTRACTID");
    // Kept as the database's text and left empty for NULL, in which case the JSON output has no
    // "lastPasswordChange".
    if (!row->isNull("PU_CHPASSWDTS"))
        _changed = row->string("PU_CHPASSWDTS");
}

PwUser::PwUser(DB::Connection& db, const Account& account, const std::string& login, const std::string& lang)
    : DbObject(_rules, lang)
{
    declare();
    _serverId = account.getServerId();
    uint64_t contract = account.getId();
    // A login is unique only within its contract, so both are needed to find the row.
    auto s = db.prepare("SELECT * FROM PWUSERS WHERE PU_LOGIN=:1 AND PU_CONTRACTID=:2");
    s->bindString(login.c_str());
    s->bindUInt64(&contract);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw NotFoundException(lang, "PwUser", login);
    load(row);
}

PwUser::PwUser(DB::Row* row, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    load(row);
}

PwUser::PwUser(const Account& account, const nlohmann::json& body, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    fromJson(body, 0, false);
    _accountId = account.getId();
    _serverId = account.getServerId();
    // A new user has no stored hash yet, so the password must be hashed on the first save.
    _newPassword = true;
}

std::list<PwUser> PwUser::getList(DB::Connection& db, const Account& account, const std::string& lang)
{
    uint64_t contract = account.getId();
    auto s = db.prepare("SELECT PWUSERS.* FROM PWUSERS WHERE PU_CONTRACTID=:1 ORDER BY PU_LOGIN");
    s->bindUInt64(&contract);
    s->execute();
    // One statement is enough here, as a row holds all that a user needs. The list keeps each
    // object where it was built, which the field addresses held in its rules depend on.
    std::list<PwUser> out;
    while (DB::Row* row = s->fetchRow())
        out.emplace_back(row, lang);
    return out;
}

void PwUser::edit(const nlohmann::json& body)
{
    fromJson(body, JSON_PARTIAL | JSON_UPDATE, false);
    // Set only when the body names a password. An edit without one then leaves the stored hash and
    // its date as they are.
    if (body.is_object() && body.contains("password"))
        _newPassword = true;
}

std::string PwUser::hash(const std::string& password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes given, the library draws its own, so the same password gives a
    // different hash on each call. The cost becomes part of the salt string, which then begins
    // with "$2y$10$".
    if (!crypt_gensalt_rn("$2y$", kBcryptCost, nullptr, 0, salt, sizeof salt))
        throw std::runtime_error("No bcrypt salt could be made");
    // crypt_data is tens of kilobytes large, so it goes on the heap and not on the stack. It has
    // to be zeroed before crypt_r() uses it for the first time.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* out = crypt_r(password.c_str(), salt, data.get());
    // crypt_r() may report a failure with a short string starting with "*" instead of a null
    // pointer. Without the prefix test that string would be stored as if it were a hash.
    if (!out || std::strncmp(out, "$2y$", 4) != 0)
        throw std::runtime_error("The password could not be hashed");
    // The result points into data, and the std::string returned copies it before data is freed.
    return out;
}

void PwUser::sendAfterCommit(DB::Transaction& tx, DB::Connection& db, bool directories) const
{
    const uint64_t contract = _accountId;
    // Only the contract's id is captured. The Account is built afresh on the connection handed in,
    // so the closure depends neither on this object nor on the caller's connection.
    AgentOutbox::offer(tx, db, _serverId, [contract](Server&, DB::Connection& conn) {
        updatePasswordFile(conn, Account(conn, static_cast<unsigned long>(contract), "en", false), 0);
    });
    // Needed when a user is removed, as the directories that listed the login change with it.
    // Adding a user or changing a password links nothing to a directory, so the password file is
    // enough there.
    if (directories)
        AgentOutbox::offer(tx, db, _serverId, [serverId = _serverId, contract](Server&, DB::Connection& conn) {
            WebServerDocument::send(serverId, conn, contract, 0);
        });
}

void PwUser::save(DB::Connection& db, const UserInfo& user)
{
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    store(db, user);
    // Reached only if store() did not throw, so a refused change sends nothing.
    sendAfterCommit(tx, db, false);
    tx.commit();
}

void PwUser::store(DB::Connection& db, const UserInfo& user)
{
    throwOnError();
    uint64_t contract = _accountId;
    // Only a new user can collide, since the login does not change afterwards.
    if (_id == 0) {
        auto s = db.prepare("SELECT PU_ID FROM PWUSERS WHERE PU_CONTRACTID=:1 AND PU_LOGIN=:2");
        s->bindUInt64(&contract);
        s->bindString(_user.c_str());
        s->execute();
        if (s->fetchRow())
            throw ObjectExistsException(I18n::gettext(language, "A user with this name already exists"));
    }
    ExtraValues extra;
    if (_newPassword && !_password.empty()) {
        // bcrypt takes tens of milliseconds: the handler made it ahead.
        extra["PU_PASSWORD"] = HashedAhead::take(&PwUser::hash, _password);
        // One value serves both the column and _changed, so the object shows the same moment as
        // the row. It is formatted as SQL text because load() fills the field with the database's
        // text too.
        const Date now;
        extra["PU_CHPASSWDTS"] = now;
        _changed = now.format(Date::FMT_SQL);
    }
    if (_id == 0) {
        extra["PU_CONTRACTID"] = static_cast<unsigned long>(_accountId);
        _id = addRecord(db, "PWUSERS", extra, true, false);
        DB::logfCommitted(db, Log::INFO, "PasswdUser '%lu' successfully added.", static_cast<unsigned long>(_id));
        DbLog::log(db, user, LogEvents::PW_USER_ADDED, DbLog::LEVEL_INFO, "User added", _user);
        return;
    }
    // Without a new password there is no column to write, and the update is skipped; the edit is
    // logged all the same.
    if (!extra.empty())
        updateRecord(db, "PWUSERS", "PU_ID", _id, extra, false);
    DB::logfCommitted(db, Log::INFO, "PasswdUser '%lu' successfully edited.", static_cast<unsigned long>(_id));
    DbLog::log(db, user, LogEvents::PW_USER_EDITED, DbLog::LEVEL_INFO, "User edited", _user);
}

void PwUser::remove(DB::Connection& db, const UserInfo& user)
{
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    uint64_t id = _id;
    auto s = db.prepare("DELETE FROM PWUSERS WHERE PU_ID=:1");
    s->bindUInt64(&id);
    s->execute();
    // Releases the statement before the log calls below use the same connection.
    s.reset();
    DB::logfCommitted(db, Log::INFO, "PasswdUser '%lu' successfully removed.", static_cast<unsigned long>(_id));
    DbLog::log(db, user, LogEvents::PW_USER_DELETED, DbLog::LEVEL_INFO, "User deleted", _user);
    sendAfterCommit(tx, db, true);
    tx.commit();
}

PwUser::operator nlohmann::json() const
{
    // Gives out the login and the date alone; neither the password nor its hash appears here.
    nlohmann::json out = nlohmann::json::object();
    if (!_user.empty())
        out["user"] = _user;
    if (!_changed.empty())
        out["lastPasswordChange"] = Date(_changed, static_cast<Date::parseFormats>(2)).toIso8601();
    return out;
}

void PwUser::updatePasswordFile(DB::Connection& db, const Account& account, uint32_t)
{
    uint64_t contract = account.getId();
    nlohmann::json data;
    {
        // The web server takes the web space's group from the host itself
        // (the group its hosts are served as), so only the names go.
        auto s = db.prepare("SELECT HC_NAME FROM HOSTINGCONTRACTS WHERE HC_ID=:1 AND "
                            "HC_DELETED=0 AND HC_GROUPNAME IS NOT NULL");
        s->bindUInt64(&contract);
        s->execute();
        DB::Row* row = s->fetchRow();
        // A contract that is deleted or has no group name yet gets no password file, and the
        // method returns without sending.
        if (!row)
            return;
        // Turns a NULL column into an empty string. It reads through the row pointer, so it may be
        // used only while the statement s is alive.
        const auto text = [row](const char* column) {
            return row->isNull(column) ? std::string() : std::string(row->string(column));
        };
        data = {{"account", contract}, {"cmd", "update"}, {"name", text("HC_NAME")}};
    }
    {
        auto s = db.prepare("SELECT PU_LOGIN, PU_PASSWORD FROM PWUSERS WHERE PU_CONTRACTID=:1 ORDER BY PU_LOGIN");
        s->bindUInt64(&contract);
        s->execute();
        // An object keyed by login, for example {"ann": hash, "bob": hash}. A contract without
        // users sends no "users" entry at all, instead of an empty one.
        nlohmann::json users = nlohmann::json::object();
        while (DB::Row* row = s->fetchRow())
            users[row->string("PU_LOGIN")] = row->string("PU_PASSWORD");
        if (!users.empty())
            data["users"] = std::move(users);
    }
    // Built after both blocks have closed their statements, as getWebServer() is given the same
    // connection.
    QvcpPacket packet("QV.web.updatePasswd", data, 1);
    AgentOutbox::send(*account.getWebServer(db), packet);
}

PwUser::PwUser(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
