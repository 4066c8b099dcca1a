// Single sign-on into the database-admin tool and the temporary internal
// logins of a customer database. Both read what they need of the database
// from its own DBS row, on the caller's connection (and inside the caller's
// transaction, where it has one).

#include "server/Objects/Db/Database.h"

#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"
#include "common/Util.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/StringUtil.h"

#include <openssl/crypto.h>

#include <memory>
#include <optional>

namespace Objects {

namespace {

constexpr size_t kMaxInternalLoginLength = 32;

struct CustomerDatabaseRow {
    uint64_t serverId;
    bool serverIdNull;
    std::string name;
    bool nameNull;
    uint64_t contractId;
    bool contractIdNull;
    bool sso;
    std::string storedPassword;
};

// The customer database's own row; internal login rows are no database of
// their own.
std::optional<CustomerDatabaseRow> customerDatabaseRow(DB::Connection& conn, uint64_t id)
{
    auto s = conn.prepare("SELECT DB_SERVERID, DB_NAME, DB_CONTRACTID, DB_SSO, DB_PASSWORD FROM DBS WHERE DB_ID=:1 "
                          "AND DB_INTERNAL=0");
    s->bindUInt64(&id);
    s->execute();
    DB::Row* r = s->fetchRow();
    if (!r)
        return std::nullopt;
    CustomerDatabaseRow out;
    out.serverIdNull = r->isNull("DB_SERVERID");
    out.serverId = r->uint64("DB_SERVERID");
    out.nameNull = r->isNull("DB_NAME");
    out.name = out.nameNull ? std::string() : std::string(r->string("DB_NAME"));
    out.contractIdNull = r->isNull("DB_CONTRACTID");
    out.contractId = r->uint64("DB_CONTRACTID");
    out.sso = r->uint32("DB_SSO") != 0;
    if (const char* p = r->string("DB_PASSWORD"))
        out.storedPassword = p;
    return out;
}

void bindIdOrNull(DB::Statement& s, const uint64_t& value, bool null)
{
    if (null)
        s.bindString(nullptr);
    else
        s.bindUInt64(&value);
}

} // namespace

std::string Database::ssoDigest(const std::string& token)
{
    return Base64::encode(Hash::hash(token, Hash::SHA256));
}

bool Database::ssoTokenWellFormed(const std::string& token)
{
    if (token.size() != 2 * kSsoTokenBytes)
        return false;
    for (unsigned char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool Database::ssoDigestMatches(const std::string& stored, const std::string& computed)
{
    return stored.size() == computed.size() && CRYPTO_memcmp(stored.data(), computed.data(), stored.size()) == 0;
}

std::string Database::createSsoToken(DB::Connection& conn, const UserInfo& caller)
{
    const std::string& lang = caller.getLanguage();
    const std::optional<CustomerDatabaseRow> row = getId() ? customerDatabaseRow(conn, getId()) : std::nullopt;
    if (!row)
        throw basic_Object::NotFoundException(lang, "Database", getId());
    if (!row->sso)
        throw basic_Object::NotAvailableException(I18n::gettext(lang, "Single Sign-On not enabled for this database"));
    // The tool logs in with the customer's own password; a database whose
    // password was not given again when sso was switched on has none.
    if (row->storedPassword.empty() || Crypt::decrypt(row->storedPassword).empty())
        throw basic_Object::NotAvailableException(I18n::gettext(lang, "No password available for single sign-on"));

    std::vector<unsigned char> secret(kSsoTokenBytes);
    common::Util::fillRandom(secret);
    const std::string token = StringUtil::toHex(secret.data(), secret.size());
    const std::string stored = ssoDigest(token);

    uint32_t user = caller.getUserId();
    {
        auto s = conn.prepare("DELETE FROM SSO WHERE SSO_TYPE=1 AND SSO_USERID=:1");
        s->bindUInt32(&user);
        s->execute();
    }
    const Date issued;
    const uint64_t id = getId();
    auto s = conn.prepare("INSERT INTO SSO (SSO_TYPE, SSO_TS, SSO_USERID, SSO_OBJECTID, SSO_TOKEN, SSO_STATUS) VALUES "
                          "(1, :1, :2, :3, :4, 1)");
    s->bindDateTime(issued);
    s->bindUInt32(&user);
    s->bindUInt64(&id);
    s->bindString(stored.c_str());
    s->execute();
    return token;
}

bool Database::validInternalLogin(const std::string& login)
{
    // The agent puts the login into the database server's account
    // statements and its command lines: quotes, backticks, backslashes,
    // line breaks and a leading "-" must never get there.
    if (login.empty() || login.size() > kMaxInternalLoginLength || login.front() == '-')
        return false;
    for (unsigned char c : login)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    // The database server's own administrators.
    return login != "root" && login != "debian-sys-maint";
}

uint64_t Database::createInternalUser(DB::Connection& conn, const std::string& login, const std::string& password)
{
    if (!validInternalLogin(login))
        throw basic_Object::InputException("Invalid database login");
    // Stored encrypted and decrypted into the agent's command, which cuts
    // a secret at its first NUL: no control character at all.
    bool passwordOk = !password.empty();
    for (unsigned char c : password)
        if (c < 0x20 || c == 0x7f)
            passwordOk = false;
    if (!passwordOk)
        throw basic_Object::InputException("Invalid database password");
    const std::optional<CustomerDatabaseRow> row = getId() ? customerDatabaseRow(conn, getId()) : std::nullopt;
    if (!row)
        throw basic_Object::NotFoundException("en", "Database", getId());
    {
        // Compared as it is: as a LIKE pattern, "_" in bk_1 would match
        // any character and refuse a free login.
        auto s = conn.prepare("SELECT DB_ID FROM DBS WHERE DB_SERVERID=:1 AND DB_LOGIN=:2");
        bindIdOrNull(*s, row->serverId, row->serverIdNull);
        s->bindString(login.c_str());
        s->execute();
        if (s->fetchRow())
            throw basic_Object::ObjectExistsException("A login with this name already exists on this server");
    }
    const std::string stored = Crypt::encrypt(password);
    auto s = conn.prepare("INSERT INTO DBS (DB_SERVERID, DB_NAME, DB_LOGIN, DB_PASSWORD, DB_COMMENT, DB_INTERNAL, "
                          "DB_CONTRACTID) VALUES (:1, :2, :3, :4, :5, 1, :6)");
    bindIdOrNull(*s, row->serverId, row->serverIdNull);
    s->bindString(row->nameNull ? nullptr : row->name.c_str());
    s->bindString(login.c_str());
    s->bindString(stored.c_str());
    s->bindString("QV Internal user");
    bindIdOrNull(*s, row->contractId, row->contractIdNull);
    s->execute();
    return conn.lastInsertId();
}

uint64_t Database::deleteInternalUser(DB::Connection& conn, const std::string& login)
{
    const std::optional<CustomerDatabaseRow> row = getId() ? customerDatabaseRow(conn, getId()) : std::nullopt;
    if (!row)
        throw basic_Object::NotFoundException("en", "Database", getId());
    // A name that no internal login can have is not looked up: no such
    // login, as for one that is not there.
    if (!validInternalLogin(login))
        throw basic_Object::NotFoundException(std::string("Database user not found!"));
    uint64_t id = 0;
    {
        auto s =
            conn.prepare("SELECT DB_ID FROM DBS WHERE DB_NAME=:1 AND DB_LOGIN=:2 AND DB_INTERNAL=1 AND DB_SERVERID=:3");
        s->bindString(row->nameNull ? nullptr : row->name.c_str());
        s->bindString(login.c_str());
        bindIdOrNull(*s, row->serverId, row->serverIdNull);
        s->execute();
        DB::Row* r = s->fetchRow();
        if (!r)
            throw basic_Object::NotFoundException(std::string("Database user not found!"));
        id = r->uint64("DB_ID");
    }
    uint32_t deleting = 4;
    auto s = conn.prepare("UPDATE DBS SET DB_STATUS=:1 WHERE DB_ID=:2");
    s->bindUInt32(&deleting);
    s->bindUInt64(&id);
    s->execute();
    return id;
}

} // namespace Objects
