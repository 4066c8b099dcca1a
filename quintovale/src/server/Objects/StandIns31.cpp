#include "server/Objects/StandIns31.h"

#include "server/Objects/Contact.h"
#include "server/Objects/Permissions.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"

#include <memory>
#include <openssl/rand.h>

using Stmt = std::unique_ptr<DB::Statement>;

void DbLog::log(DB::Connection& conn, const UserInfo& session, int module, int level, int event,
                const std::string& message, const std::string& data)
{
    uint32_t customer = session.getCustomerId(), user = session.getUserId();
    int32_t m = module, l = level, e = event;
    Date now;
    Stmt s(conn.prepare("INSERT INTO LOG (LOG_LEVEL, LOG_CUSTOMERID, LOG_USERID, LOG_REALUSERID, LOG_TIMESTAMP, "
                        "LOG_MODULEID, LOG_EVENTID, LOG_MESSAGE, LOG_DATA) VALUES (:1, :2, :3, :3, :4, :5, :6, :7, "
                        ":8)"));
    s->bindInt32(&l);
    s->bindUInt32(&customer);
    s->bindUInt32(user ? &user : nullptr);
    s->bindDateTime(now);
    s->bindInt32(&m);
    s->bindInt32(&e);
    s->bindString(message.c_str());
    s->bindString(data.c_str());
    s->execute();
}

namespace Objects {

ResellerSettings::ResellerSettings(DB::Connection& conn, uint64_t customerId, const std::string&)
    : _customerId(customerId)
{
    Stmt s(conn.prepare("SELECT RES_CUSTOMERID, RES_CUSTIDINCREMENT, RES_CUSTIDRANDOM FROM CUSTOMERS LEFT JOIN "
                        "RESELLERS ON (RES_CUSTOMERID=CUST_ID) WHERE CUST_ID=:1"));
    s->bindUInt64(&_customerId);
    s->execute();
    if (DB::Row* row = s->fetchRow()) {
        _exists = !row->isNull("RES_CUSTOMERID");
        if (!row->isNull("RES_CUSTIDINCREMENT") && row->uint64("RES_CUSTIDINCREMENT") > 0)
            _increment = row->uint64("RES_CUSTIDINCREMENT");
        _random = row->uint32("RES_CUSTIDRANDOM") != 0;
    }
}

void ResellerSettings::updateCid(DB::Connection& conn, uint64_t number)
{
    if (!_exists)
        return;
    uint64_t next = number + _increment;
    if (_random) {
        uint32_t r = 0;
        RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof(r));
        next = number + 1 + r % _increment;
    }
    try {
        Stmt s(conn.prepare("UPDATE RESELLERS SET RES_CUSTIDSTART=:1 WHERE RES_CUSTOMERID=:2"));
        s->bindUInt64(&next);
        s->bindUInt64(&_customerId);
        s->execute();
    } catch (const DB::DBException& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Next customer number not moved: %s", e.what());
    }
}

void ResellerSettings::remove(DB::Connection& conn, const UserInfo&)
{
    Stmt s(conn.prepare("DELETE FROM RESELLERS WHERE RES_CUSTOMERID=:1"));
    s->bindUInt64(&_customerId);
    s->execute();
}

User::User(const nlohmann::json& input, const std::string& language) : DbObject(_rules, language)
{
    declare();
    fromJson(input, 0, false);
}

User::User(DB::Connection& conn, uint64_t id, const std::string& language) : DbObject(_rules, language)
{
    declare();
    Stmt s(conn.prepare("SELECT USERS.*, UP_ID FROM USERS LEFT JOIN USERPERMISSIONS ON (UP_USERID=U_ID AND "
                        "UP_MODULEID=0 AND UP_PERMISSIONID=0) WHERE U_ID=:1 AND U_DELETED=0"));
    s->bindUInt64(&id);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(language, "User", id);
    load(row);
}

User::User(DB::Connection&, DB::Row* row, const std::string& language) : DbObject(_rules, language)
{
    declare();
    load(row);
}

User::User(const User& other)
    : DbObject(_rules, other.language), _id(other._id), _customerId(other._customerId), _mainUser(other._mainUser),
      _login(other._login), _password(other._password), _contact(other._contact)
{
    declare();
}

void User::declare()
{
    _rules = {
        {"login", TYPE_STRING, "U_LOGIN", FLAG_REQUIRED, "Invalid input", &_login, &User::login,
         FormCheck::regex("^[a-zA-Z0-9]([a-zA-Z0-9._-]{0,48}[a-zA-Z0-9])?$"), {}},
        {"password", TYPE_STRING, nullptr, FLAG_REQUIRED | FLAG_HIDDEN, "Invalid input", &_password, &User::password,
         FormCheck::regex("(*UTF8)(?s)^(?=.{1,4096}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$"), {}},
        {"contact", TYPE_UINT, "U_CONTACTID", FLAG_REQUIRED, "Invalid input", &_contact, &User::contact,
         FormCheck::urange(0, UINT64_MAX), {}},
    };
}

void User::load(DB::Row* row)
{
    _id = row->uint64("U_ID");
    _customerId = row->uint64("U_CUSTOMERID");
    _mainUser = !row->isNull("UP_ID");
    setValues(row, "");
}

User::operator nlohmann::json() const
{
    nlohmann::json out = ObjectBase::operator nlohmann::json();
    out["id"] = _id;
    if (_mainUser)
        out["mainUser"] = true;
    return out;
}

void User::save(DB::Connection& conn, UserInfo& session)
{
    if (_id != 0)
        throw std::logic_error("User::save: only new users are stored here");
    if (_customerId == 0)
        _customerId = session.getCustomerId();
    {
        Stmt s(conn.prepare("SELECT U_ID FROM USERS WHERE U_LOGIN=:1 AND U_DELETED=0"));
        s->bindString(_login.c_str());
        s->execute();
        if (s->fetchRow())
            setError("login", std::vector<const char*>{}, tr("Name already in use"));
    }
    throwOnError();
    // The contact must be one the caller may see.
    Contact check(conn, session, _contact);
    ExtraValues extra{{"U_CUSTOMERID", static_cast<unsigned long>(_customerId)},
                      {"U_LOCKED", 0},
                      {"U_LANGUAGE", session.getLanguage()}};
    _id = addRecord(conn, "USERS", extra, true, false);
    if (_mainUser)
        Permissions::addUserPermission(conn, Permissions::MOD_MAINUSER, Permissions::PERM_MARKER,
                                       static_cast<uint32_t>(_id));
    Log::logf(Log::INFO, 0, nullptr, 0, "User '%s' (%lu) successfully added.", _login.c_str(),
              static_cast<unsigned long>(_id));
    DbLog::log(conn, session, 1, 2, 6, "User added", _login);
}

std::list<User> User::getUserList(DB::Connection& conn, uint64_t customerId, const std::string&, bool descending,
                                  const std::string& language)
{
    Stmt s(conn.prepare(descending ? "SELECT USERS.*, UP_ID FROM USERS LEFT JOIN USERPERMISSIONS ON (UP_USERID=U_ID "
                                     "AND UP_MODULEID=0 AND UP_PERMISSIONID=0) WHERE U_CUSTOMERID=:1 AND "
                                     "U_DELETED=0 ORDER BY U_LOGIN DESC"
                                   : "SELECT USERS.*, UP_ID FROM USERS LEFT JOIN USERPERMISSIONS ON (UP_USERID=U_ID "
                                     "AND UP_MODULEID=0 AND UP_PERMISSIONID=0) WHERE U_CUSTOMERID=:1 AND "
                                     "U_DELETED=0 ORDER BY U_LOGIN"));
    s->bindUInt64(&customerId);
    s->execute();
    std::list<User> out;
    while (DB::Row* row = s->fetchRow())
        out.emplace_back(conn, row, language);
    return out;
}

void User::deleteAdditional(DB::Connection& conn, uint64_t customerId)
{
    Stmt s(conn.prepare("DELETE FROM USERS WHERE U_CUSTOMERID=:1 AND U_ID NOT IN (SELECT UP_USERID FROM "
                        "USERPERMISSIONS WHERE UP_MODULEID=0 AND UP_PERMISSIONID=0)"));
    s->bindUInt64(&customerId);
    s->execute();
}

} // namespace Objects
