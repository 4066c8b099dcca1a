#include "server/Objects/Users/User.h"

#include "common/Crypt.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/HashedAhead.h"
#include "server/Objects/Customers/Contact.h"
#include "server/Objects/Users/Otp.h"
#include "server/Objects/Users/PasswordHash.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/Util/DateTimeZone.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>

namespace Objects {

namespace {

const char kLookup[] =
    "SELECT USERS.*, TZ_NAME, UP_ID, CONTACTS.*, CNT_COUNTRYCODE, CNT_COUNTRY, LOG_TIMESTAMP, LOG_DATA, (SELECT "
    "COUNT(*) FROM FIDO WHERE F_USERID=U_ID) AS U2FDEVICES FROM USERS LEFT JOIN TIMEZONES ON (TZ_ID=U_TIMEZONE) "
    "LEFT JOIN USERPERMISSIONS ON (UP_USERID=U_ID AND UP_MODULEID=0 AND UP_PERMISSIONID=0) LEFT JOIN CONTACTS ON "
    "(CON_ID=U_CONTACTID) LEFT JOIN COUNTRIES ON (CNT_ID=CON_COUNTRYID) LEFT JOIN LOG ON (LOG_ID=(SELECT "
    "MAX(LOG_ID) FROM LOG WHERE LOG_USERID=U_ID AND LOG_MODULEID=:1 AND LOG_EVENTID=:2)) WHERE U_DELETED=0 AND ";

const char kTextPattern4096[] = "(*UTF8)(?s)^(?=.{1,4096}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char kTextPattern50[] = "(*UTF8)(?s)^(?=.{0,50}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char kTextPattern64[] = "(*UTF8)(?s)^(?=.{1,64}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";

uint32_t randomNumber()
{
    uint32_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
        throw std::runtime_error("no random bytes");
    return r;
}

} // namespace

std::string User::hashSecret(const std::string& secret)
{
    std::vector<unsigned char> salt(8);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        throw std::runtime_error("no random bytes for the password salt");
    const std::string hashed = PasswordHash::pbkdf2(secret, salt, PasswordHash::newIterations(randomNumber()));
    if (hashed.empty())
        throw std::runtime_error("password hashing failed");
    return "{PBKDF2}" + hashed;
}

namespace {

void bindLoginEvent(DB::Statement& s)
{
    static const int32_t module = 1, loginEvent = 2;
    s.bindInt32(&module);
    s.bindInt32(&loginEvent);
}

} // namespace

void User::declare()
{
    _rules = {
        {"activityAlert", TYPE_BOOL, "U_ACTIVITYALERT", 0, "Invalid input", &_activityAlert, &User::activityAlert,
         FormCheck::none(), {}},
        {"login", TYPE_STRING, "U_LOGIN", FLAG_REQUIRED, "Invalid input", &_login, &User::login,
         FormCheck::regex("^[a-zA-Z0-9]([a-zA-Z0-9._-]{0,48}[a-zA-Z0-9])?$"), {}},
        {"password", TYPE_STRING, nullptr, FLAG_REQUIRED | FLAG_HIDDEN, "Invalid input", &_password, &User::password,
         FormCheck::regex(kTextPattern4096), {}},
        {"contact", TYPE_UINT, "U_CONTACTID", FLAG_REQUIRED, "Invalid input", &_contact, &User::contact,
         FormCheck::urange(0, UINT64_MAX), {}},
        {"status", TYPE_STRING, nullptr, 0, "Invalid input", &_status, &User::status,
         FormCheck::regex("^(active|locked)$"), {}},
        {"forcePasswordChange", TYPE_BOOL, nullptr, 0, "Invalid input", &_forcePasswordChange,
         &User::forcePasswordChange, FormCheck::none(), {}},
        {"language", TYPE_STRING, "U_LANGUAGE", 0, "Invalid input", &_language, &User::language,
         FormCheck::regex("^[a-z]{2}$"), {}},
        {"timezone", TYPE_STRING, nullptr, 0, "Invalid input", &_timezone, &User::timezone,
         FormCheck::regex("(?s)^(?=.{1,50}$)[[:print:]]*$"), {}},
        {"otp", TYPE_GROUP, nullptr, 0, "Invalid input", nullptr, {}, FormCheck::none(),
         {
             {"enabled", TYPE_BOOL, "U_OTPTYPE", 0, "Invalid input", &_otpEnabled, &User::otp_enabled,
              FormCheck::none(), {}},
             {"description", TYPE_STRING, "U_OTPDESC", 0, "Invalid input", &_otpDescription,
              &User::otp_description, FormCheck::regex(kTextPattern50), {}},
             {"secret", TYPE_STRING, nullptr, FLAG_HIDDEN, "Invalid input", &_otpSecret, &User::otp_secret,
              FormCheck::regex(kTextPattern64), {}},
         }},
        {"webauthn", TYPE_GROUP, nullptr, 0, "Invalid input", nullptr, {}, FormCheck::none(),
         {
             {"enabled", TYPE_BOOL, "U_2FA", 0, "Invalid input", &_webauthn, &User::webauthn_enabled,
              FormCheck::none(), {}},
         }},
        {"permissions", TYPE_GROUP, nullptr, FLAG_HIDDEN, "Invalid input", nullptr, {}, FormCheck::none(),
         {
             {"add", TYPE_STRING, nullptr, FLAG_ARRAY, "Invalid input", &_permissionsAdd, &User::permissions_add,
              FormCheck::regex("(?s)^(?=.{1,30}$)[[:print:]]*$"), {}},
             {"del", TYPE_STRING, nullptr, FLAG_ARRAY, "Invalid input", &_permissionsDel, &User::permissions_del,
              FormCheck::regex("(?s)^(?=.{1,30}$)[[:print:]]*$"), {}},
         }},
    };
}

User::~User() = default;

void User::lookup(DB::Connection& conn, const char* condition, const std::function<void(DB::Statement&)>& bind,
                  const std::string& what, const std::string& key)
{
    auto s = conn.prepare((std::string(kLookup) + condition).c_str());
    bindLoginEvent(*s);
    bind(*s);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(ObjectBase::language, what, key);
    load(conn, row);
}

User::User(DB::Connection& conn, const UserInfo& session, const std::string& login)
    : DbObject(_rules, session.getLanguage())
{
    declare();
    uint32_t customer = session.getCustomerId();
    lookup(
        conn, "U_LOGIN=:3 AND U_CUSTOMERID=:4",
        [&](DB::Statement& s) {
            s.bindString(login.c_str());
            s.bindUInt32(&customer);
        },
        "User", login);
    _readOnly = session.getUserId() != 1 && session.getCustomerId() == _customerId &&
                (_mainUser || _id == session.getUserId());
}

User::User(DB::Connection& conn, DB::Row* row, const std::string& language) : DbObject(_rules, language)
{
    declare();
    load(conn, row);
}

User::User(const nlohmann::json& json, const std::string& language) : DbObject(_rules, language)
{
    declare();
    fromJson(json, 0, false);
}

User::User(DB::Connection& conn, unsigned long id, const std::string& language) : DbObject(_rules, language)
{
    declare();
    uint64_t key = id;
    auto s = conn.prepare((std::string(kLookup) + "U_ID=:3").c_str());
    bindLoginEvent(*s);
    s->bindUInt64(&key);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(language, "User", key);
    load(conn, row);
}

User::User(DB::Connection& conn, const std::string& login, const std::string& language)
    : DbObject(_rules, language)
{
    declare();
    lookup(conn, "U_LOGIN=:3", [&](DB::Statement& s) { s.bindString(login.c_str()); }, "User", login);
}

void User::load(DB::Connection& conn, DB::Row* row)
{
    _id = row->uint64("U_ID");
    _customerId = row->uint64("U_CUSTOMERID");
    setValues(row, "");
    if (const char* stored = row->string("U_PASSWORD"))
        _password = stored;
    if (const char* init = row->string("U_INITPW"))
        _initPw = Crypt::decrypt(init);
    if (const char* secret = row->string("U_OTPSECRET"))
        _otpSecret = Crypt::decrypt(secret);
    _fidoCount = row->uint64("U2FDEVICES");
    _timezoneId = row->uint64("U_TIMEZONE");
    // Shown so that a client sees a locked user; a change request that
    // names the same status is no change.
    _status = row->uint32("U_LOCKED") != 0 ? "locked" : "active";
    if (!row->isNull("CON_ID"))
        _contactObject = std::make_unique<Contact>(row, ObjectBase::language, "");
    if (row->uint32("UP_ID") != 0) {
        _mainUser = true;
        _prefix.clear();
    } else {
        _mainUser = false;
        _prefix = getPrefix(conn, _customerId);
    }
    if (const char* zone = row->string("TZ_NAME"))
        _timezone = zone;
    if (!row->isNull("LOG_TIMESTAMP")) {
        _lastLoginKnown = true;
        _lastLoginTime = Date(row->datetime("LOG_TIMESTAMP"));
        if (const char* data = row->string("LOG_DATA"))
            _lastLoginIp = data;
    }
}

void User::edit(const nlohmann::json& json)
{
    fromJson(json, JSON_PARTIAL, false);
}

User::operator nlohmann::json() const
{
    nlohmann::json out = ObjectBase::operator nlohmann::json();
    out["language"] = _language;
    out.erase("password");
    out.erase("permissions");
    if (!_otpSecret.empty()) {
        out["otp"]["available"] = true;
        out["otp"].erase("secret");
    }
    if (_fidoCount != 0) {
        out["webauthn"]["available"] = true;
        out["webauthn"]["devices"] = _fidoCount;
    }
    if (_contactObject)
        out["contact"] = static_cast<nlohmann::json>(*_contactObject);
    if (_mainUser)
        out["mainUser"] = true;
    if (_readOnly)
        out["readOnly"] = true;
    if (!_prefix.empty())
        out["prefix"] = _prefix;
    if (_lastLoginKnown) {
        out["lastLoginTime"] = _lastLoginTime.toIso8601();
        if (!_lastLoginIp.empty())
            out["lastLoginIp"] = _lastLoginIp;
    }
    return out;
}

bool User::checkPassword(const std::string& password, const char* stored)
{
    return checkStored(password, stored, true);
}

bool User::checkStored(const std::string& password, const char* stored, bool onHashThreads)
{
    if (password.empty() || !stored || !*stored)
        return false;
    const size_t len = std::strlen(stored);
    auto has = [&](const char* prefix) { return std::strncmp(stored, prefix, std::strlen(prefix)) == 0; };
    if (has("ct:"))
        return PasswordHash::equal(std::string(stored + 3, len - 3), password);
    if (has("$1$")) {
        const char* end = std::strchr(stored + 3, '$');
        if (!end)
            return false;
        std::string salt(stored + 3, static_cast<size_t>(end - (stored + 3)));
        return PasswordHash::equal(PasswordHash::CryptMd5(password, salt), std::string(stored, len));
    }
    if (has("MY4:"))
        return PasswordHash::equal(PasswordHash::MySql40(password), std::string(stored + 4, len - 4));
    // The slow one, on a hash thread (see HashedAhead): whoever checks a
    // login's or an update's password leaves the cores to the readers. A
    // caller that holds a connection checks in place, at its own priority:
    // at nice 19 the check would keep its transaction's locks for as long
    // as readers keep the cores.
    if (has("{PBKDF2}")) {
        auto check = [&] { return PasswordHash::pbkdf2Check(std::string(stored + 8, len - 8), password); };
        return onHashThreads ? HashedAhead::onHashThread(check) : check();
    }
    return false;
}

bool User::passwordMatches(DB::Connection& conn, uint32_t userId, const std::string& password)
{
    auto s = conn.prepare("SELECT U_PASSWORD FROM USERS WHERE U_ID=:1");
    s->bindUInt32(&userId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row || row->isNull("U_PASSWORD"))
        return false;
    const std::string stored = row->string("U_PASSWORD");
    if (password.empty())
        return stored.empty();
    return checkStored(password, stored.c_str(), false);
}

bool User::checkPassword(const std::string& password) const
{
    return checkPassword(password, _password.c_str());
}

bool User::checkOtp(const std::string& code) const
{
    if (_otpSecret.empty() || code.empty())
        return false;
    return Otp::check(_otpSecret, code, Otp::TOTP);
}

std::string User::getPrefix(DB::Connection& conn, unsigned long customerId)
{
    if (customerId == 1)
        return {};
    uint64_t id = customerId;
    auto s = conn.prepare("SELECT RES_USERPREFIX, U_LOGIN FROM CUSTOMERS C LEFT JOIN RESELLERS ON "
                          "(RES_CUSTOMERID=C.CUST_OWNER) LEFT JOIN USERS ON (U_CUSTOMERID=C.CUST_ID AND U_DELETED=0) "
                          "LEFT JOIN USERPERMISSIONS ON (UP_USERID=U_ID AND UP_MODULEID=0 AND UP_PERMISSIONID=0) "
                          "WHERE C.CUST_ID=:1 AND (U_ID IS NULL OR UP_ID IS NOT NULL)");
    s->bindUInt64(&id);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        return {};
    const char* prefix = row->string("RES_USERPREFIX");
    std::string out = prefix ? prefix : "";
    if (const char* mainLogin = row->string("U_LOGIN"))
        StringUtil::replaceAll("%c", mainLogin, out);
    return out;
}

bool User::loginUsed(DB::Connection& conn, const std::string& login)
{
    auto s = conn.prepare("SELECT U_ID FROM USERS WHERE U_LOGIN=:1 AND U_DELETED=0");
    s->bindString(login.c_str());
    s->execute();
    return s->fetchRow() != nullptr;
}

uint64_t User::getTimeZoneId(DB::Connection& conn, const std::string& zoneName, const std::string& language)
{
    auto s = conn.prepare("SELECT TZ_ID FROM TIMEZONES WHERE TZ_NAME=:1");
    s->bindString(zoneName.c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::InputException(std::string(I18n::gettext(language, "Invalid/unknown timezone")));
    return row->uint64("TZ_ID");
}

void User::checkQuota(DB::Connection& conn, const UserInfo& caller) const
{
    // The contracts on which the caller holds the hosting marker through
    // its customer and through its own rights or as main user.
    const auto customerSet = Permissions::customerSet(conn, caller.getCustomerId());
    const auto userSet = Permissions::userSet(conn, caller.getUserId());
    bool mainUser = false;
    for (const auto& u : userSet)
        mainUser |= u.module == 0 && u.permission == 0;
    std::set<uint64_t> contracts;
    for (const auto& c : customerSet) {
        if (c.module != Permissions::MOD_HOSTING || c.permission != 0
            || c.objectType != Permissions::OBJ_HOSTINGCONTRACT || !c.objectId)
            continue;
        bool held = mainUser;
        for (const auto& u : userSet)
            held |= u.module == c.module && u.permission == 0 && u.objectType == c.objectType && u.objectId == c.objectId;
        if (held)
            contracts.insert(*c.objectId);
    }
    std::string ids;
    for (uint64_t id : contracts)
        ids += (ids.empty() ? "" : ",") + std::to_string(id);
    uint32_t customer = caller.getCustomerId();
    // The list holds numbers only.
    auto s = conn.prepare(("SELECT MIN(COALESCE(HC_MAXUSERS, HP_MAXUSERS)) AS Q_MIN, SUM(COALESCE(HC_MAXUSERS, "
                           "HP_MAXUSERS)) AS Q_SUM, (SELECT COUNT(*) FROM USERS WHERE U_CUSTOMERID=:1 AND U_DELETED=0) "
                           "AS Q_USERS FROM HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HP_ID=HC_PLANID) WHERE "
                           "HC_DELETED=0 AND HC_ID IN ("
                           + (ids.empty() ? std::string("0") : ids) + ")")
                              .c_str());
    s->bindUInt32(&customer);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::InputException("Not permitted for any account, cannot create user");
    const int64_t sum = row->isNull("Q_SUM") ? 0 : row->int64("Q_SUM");
    const uint64_t users = row->uint64("Q_USERS");
    if (!row->isNull("Q_MIN") && row->int64("Q_MIN") < 0)
        return;
    if (sum > 0 && users < static_cast<uint64_t>(sum))
        return;
    throw basic_Object::InputException(StringUtil::sprintf("Cannot create user (%lu created, %lu allowed)",
                                                           static_cast<unsigned long>(users),
                                                           static_cast<unsigned long>(sum < 0 ? 0 : sum)));
}

void User::writeLog(DB::Connection& conn, const UserInfo* caller, DbLog::Event ev, const char* message) const
{
    if (caller)
        DbLog::log(conn, *caller, ev, DbLog::LEVEL_INFO, message, _login);
    else
        DbLog::log(conn, _customerId, _id, 0, ev, DbLog::LEVEL_INFO, message, _login.c_str());
}

void User::save(DB::Connection& conn, const UserInfo* caller)
{
    const bool isNew = _id == 0;
    // Messages thrown from here are in the caller's language.
    const std::string& lang = caller ? caller->getLanguage() : ObjectBase::language;
    auto text = [&](const char* msg) -> std::string { return I18n::gettext(lang, msg); };
    if (isNew) {
        if (!caller)
            throw std::runtime_error("Cannot add user without session information");
        if (_customerId == 0)
            _customerId = caller->getCustomerId();
        // The main user of a new sub-customer is its customer's first user:
        // the limits of the caller's own contracts do not count it.
        const bool mainOfOtherCustomer = _mainUser && _customerId != caller->getCustomerId();
        if (caller->getUserId() != 1 && !mainOfOtherCustomer)
            checkQuota(conn, *caller);
    } else if (_readOnly) {
        throw basic_Object::InputException(caller ? text("Value can't be modified")
                                                  : std::string("Value can't be modified"));
    }

    ExtraValues extra;
    const std::string fullLogin = _mainUser ? _login : getPrefix(conn, _customerId) + _login;
    if (isModified("login")) {
        if (loginUsed(conn, fullLogin))
            setError("login", std::vector<const char*>{},
                     caller ? text("Name already in use") : std::string("Name already in use"));
        else
            extra.emplace("U_LOGIN", fullLogin);
    }

    const bool passwordChanged = isModified("password");
    const bool locks = !isNew && isModified("status") && _status == "locked";
    if (passwordChanged) {
        if (_password.size() < 5) {
            setError("password", std::vector<const char*>{}, "Password too short");
        } else {
            extra.emplace("U_PASSWORD", HashedAhead::take(&User::hashSecret, _password));
            const uint32_t saveDays = QvDefaults::getUInt32("user.password.saveDays", "7");
            const bool keep = _mainUser && saveDays > 0 &&
                              (isNew || (caller && caller->getCustomerId() != _customerId));
            if (keep) {
                extra.emplace("U_INITPW", Crypt::encrypt(_password));
                extra.emplace("U_INITPWTS", Date());
            } else if (!_initPw.empty()) {
                extra.emplace("U_INITPW", static_cast<const char*>(nullptr));
                extra.emplace("U_INITPWTS", Date(static_cast<time_t*>(nullptr)));
            }
        }
    }
    if (isModified("status"))
        extra.emplace("U_LOCKED", _status == "locked" ? 1 : 0);
    if (isModified("forcePasswordChange") && _forcePasswordChange)
        extra.emplace("U_PWEXPIRE", Date());
    if (isModified("otp_secret"))
        extra.emplace("U_OTPSECRET", Crypt::encrypt(_otpSecret));
    // Only switching on needs a secret: switching off must always work, or a
    // user whose secret is lost or unreadable could never be let in again.
    if (isModified("otp_enabled") && _otpEnabled && _otpSecret.empty())
        setError("otp_enabled", std::vector<const char*>{"otp", "enabled"}, text("No OTP secret configured"));
    if (isModified("webauthn_enabled") && _webauthn && _fidoCount == 0)
        setError("webauthn_enabled", std::vector<const char*>{"webauthn", "enabled"},
                 text("No Passkey/WebAuthn devices registered"));

    if (isModified("timezone")) {
        if (!DateTimeZone::isValidTzIdent(_timezone))
            setError("timezone", std::vector<const char*>{}, text("Invalid value"));
        else
            extra.emplace("U_TIMEZONE", static_cast<unsigned long>(getTimeZoneId(conn, _timezone, lang)));
    } else if (isNew) {
        // A caller without a zone of its own gives its users UTC.
        const std::string& zone = caller->getTimeZone().empty() ? std::string("Etc/UTC") : caller->getTimeZone();
        extra.emplace("U_TIMEZONE", static_cast<unsigned long>(getTimeZoneId(conn, zone, lang)));
    }

    // A new user's contact is checked whatever its value: an id text that
    // is no id arrives as 0, which is no change of the member.
    if (caller && (isModified("contact") || isNew)) {
        if (isNew || !_mainUser || _customerId != caller->getCustomerId()) {
            // Throws the contact's not-found when the caller may not see it.
            Contact check(conn, *caller, static_cast<unsigned long>(_contact));
            extra.emplace("U_CONTACTID", static_cast<unsigned long>(check.getId()));
        } else {
            setError("contact", std::vector<const char*>{}, text("Value can't be modified"));
        }
    }

    std::vector<PermissionItem> grants, withdrawals;
    if (isModified("permissions_add") || isModified("permissions_del")) {
        if (!caller) {
            setError("permissions", std::vector<const char*>{}, "Not permitted for this user");
            throwOnError();
        }
        // Permission labels are always in the object's language.
        auto label = [this](const char* msg, const std::string& what) {
            return std::string(tr(msg)) + " (" + what + ")";
        };
        std::string bad;
        const uint64_t heldBy = isNew ? caller->getUserId() : _id;
        if (!parsePermissions(*caller, _permissionsAdd, grants, bad)) {
            setError("permissions_add", std::vector<const char*>{"permissions", "add"}, label("Invalid input", bad));
            grants.clear();
        } else {
            for (auto& item : grants) {
                bool held = false;
                if (!Permissions::lookup(conn, _customerId, heldBy, item.key, item.objectType, item.objectId,
                                         item.module, item.permission, held)) {
                    setError("permissions_add", std::vector<const char*>{"permissions", "add"},
                             label("Invalid permission", item.key));
                    break;
                }
                if (!isNew && held) {
                    setError("permissions_add", std::vector<const char*>{"permissions", "add"},
                             label("Permission already granted", item.key));
                    break;
                }
            }
        }
        if (!parsePermissions(*caller, _permissionsDel, withdrawals, bad)) {
            setError("permissions_del", std::vector<const char*>{"permissions", "del"}, label("Invalid input", bad));
        } else if (!withdrawals.empty() && isNew) {
            setError("permissions_del", std::vector<const char*>{"permissions", "del"},
                     "Cannot delete permissions from new user");
        } else {
            for (auto& item : withdrawals) {
                bool held = false;
                if (!Permissions::lookup(conn, _customerId, _id, item.key, item.objectType, item.objectId,
                                         item.module, item.permission, held)) {
                    setError("permissions_del", std::vector<const char*>{"permissions", "del"},
                             label("Invalid permission", item.key));
                    break;
                }
                if (!held) {
                    setError("permissions_del", std::vector<const char*>{"permissions", "del"},
                             label("Permission not granted", item.key));
                    break;
                }
            }
        }
    }

    throwOnError();

    if (isModified("language"))
        extra.emplace("U_LANGUAGE", _language);

    if (isNew) {
        extra.emplace("U_CUSTOMERID", static_cast<unsigned long>(_customerId));
        extra.emplace("U_LOCKED", 0);
        if (_language.empty())
            _language = caller->getLanguage();
        extra.insert_or_assign("U_LANGUAGE", _language);
        // Every rule column is written by the framework; the full login
        // replaces the one given.
        extra.insert_or_assign("U_LOGIN", fullLogin);
        _id = addRecord(conn, "USERS", extra, true, false);
        if (_mainUser)
            Permissions::addUserPermission(conn, Rights::MAIN_USER,
                                           static_cast<uint32_t>(_id));
        DB::logfCommitted(conn, Log::INFO, "User '%s' (%lu) successfully added.", fullLogin.c_str(),
                  static_cast<unsigned long>(_id));
        writeLog(conn, caller, LogEvents::USER_ADDED, "User added");
    } else {
        updateRecord(conn, "USERS", "U_ID", _id, extra, false);
        DB::logfCommitted(conn, Log::INFO, "User '%s' successfully updated.", fullLogin.c_str());
        if (passwordChanged) {
            writeLog(conn, caller, LogEvents::PASSWORD, caller ? "Password changed" : "Password reset");
            auto s = conn.prepare("DELETE FROM PWRECOVER WHERE PW_USERID=:1");
            s->bindUInt64(&_id);
            s->execute();
        }
        if (caller)
            writeLog(conn, caller, LogEvents::USER_EDITED, "User edited");
    }

    const uint32_t userId = static_cast<uint32_t>(_id);
    for (const auto& item : grants) {
        if (item.objectType == 0 && item.objectId == 0)
            Permissions::addUserPermission(conn, item.module, item.permission, userId);
        else
            Permissions::addUserPermission(conn, item.module, item.permission, item.objectType,
                                           static_cast<uint32_t>(item.objectId), userId);
    }
    for (const auto& item : withdrawals) {
        if (item.objectType == 0 && item.objectId == 0)
            Permissions::delUserPermission(conn, item.module, item.permission, userId);
        else
            Permissions::delUserPermission(conn, item.module, item.permission, item.objectType,
                                           static_cast<uint32_t>(item.objectId), userId);
    }
    // The lists are requests of this save, not state.
    _permissionsAdd.clear();
    _permissionsDel.clear();
    if (!_mainUser)
        _prefix = getPrefix(conn, _customerId);
    if (locks)
        _sessionsToEnd = true;
}

void User::remove(DB::Connection& conn, const UserInfo* caller)
{
    if (_mainUser) {
        const std::string& lang = caller ? caller->getLanguage() : ObjectBase::language;
        throw basic_Object::InputException(
            std::string(I18n::gettext(lang, "This is a main user account and cannot be deleted separately.")));
    }
    auto s = conn.prepare("UPDATE USERS SET U_PASSWORD='', U_SOAPTOKEN=NULL, U_OTPDESC=NULL, U_OTPSECRET=NULL, "
                          "U_LANGUAGE=NULL, U_TEMPLATE=NULL, U_TIMEZONE=NULL, U_INITPW=NULL, U_INITPWTS=NULL, "
                          "U_LOCKED=0, U_DELETED=1 WHERE U_ID=:1");
    s->bindUInt64(&_id);
    s->execute();
    s.reset();
    DB::logfCommitted(conn, Log::INFO, "User '%s' (ID %lu) successfully removed.", _login.c_str(),
              static_cast<unsigned long>(_id));
    writeLog(conn, caller, LogEvents::USER_DELETED, "User deleted");
    _sessionsToEnd = true;
}

std::list<User> User::getUserList(DB::Connection& conn, unsigned long customerId, const std::string& sort,
                                  bool descending, const std::string& language)
{
    // The column comes from this fixed list, never from the caller's text.
    const char* column = "U_LOGIN";
    if (sort == "firstname")
        column = "CON_FIRSTNAME";
    else if (sort == "lastname")
        column = "CON_LASTNAME";
    else if (sort == "lastLoginTime")
        column = "LOG_TIMESTAMP";
    const std::string sql =
        std::string(kLookup) + "U_CUSTOMERID=:3 ORDER BY " + column + (descending ? " DESC" : "");
    uint64_t id = customerId;
    auto s = conn.prepare(sql.c_str());
    bindLoginEvent(*s);
    s->bindUInt64(&id);
    s->execute();
    // Rows are read first: loading a user runs statements of its own.
    std::list<User> out;
    while (DB::Row* row = s->fetchRow())
        out.emplace_back(conn, row, language);
    return out;
}

void User::deleteAdditional(DB::Connection& conn, unsigned long customerId)
{
    uint64_t id = customerId;
    auto s = conn.prepare("DELETE FROM USERS WHERE U_CUSTOMERID=:1 AND U_ID NOT IN (SELECT UP_USERID FROM "
                          "USERPERMISSIONS WHERE UP_MODULEID=0 AND UP_PERMISSIONID=0)");
    s->bindUInt64(&id);
    s->execute();
}

void User::cleanExpiredInitPws(DB::Connection& conn)
{
    const uint32_t days = QvDefaults::getUInt32("user.password.saveDays", "7");
    if (days == 0)
        return;
    Date limit;
    limit.subtractYMD(0, 0, days);
    auto s = conn.prepare("UPDATE USERS SET U_INITPW=NULL, U_INITPWTS=NULL WHERE U_INITPWTS<:1");
    s->bindDateTime(limit);
    s->execute();
}

User::ResetToken User::newResetToken()
{
    ResetToken token;
    token.code = StringUtil::createRandomString(36, "ABCDEFGHIJKLMNOPQRSTUVWXZYabcdefghijklmnopqrstuvwxzy1234567890");
    // Asked for before the connection, by anyone who names a login: on a
    // hash thread, as the panel's other hashes, so that a request's thread
    // does not take a core from the readers for it.
    token.stored = HashedAhead::onHashThread([&] { return hashSecret(token.code); });
    return token;
}

std::string User::createResetToken(DB::Connection& conn, const ResetToken& token)
{
    time_t createdAt = 0;
    return createResetToken(conn, token, createdAt);
}

std::string User::createResetToken(DB::Connection& conn, const ResetToken& token, time_t& createdAt)
{
    const std::string& code = token.code;
    const std::string& stored = token.stored;
    createdAt = time(nullptr);
    Date now(createdAt);
    auto s = conn.prepare("INSERT INTO PWRECOVER (PW_TS, PW_USERID, PW_CODE) VALUES (:1, :2, :3)");
    s->bindDateTime(now);
    s->bindUInt64(&_id);
    s->bindString(stored.c_str());
    s->execute();
    return code;
}

std::string User::getModifiedProperties(const std::string& language) const
{
    auto t = [&](const char* msg) { return std::string(I18n::gettext(language, msg)); };
    auto state = [&](bool on) { return t(on ? "ENABLED" : "DISABLED"); };
    std::vector<std::string> lines;
    if (isModified("activityAlert"))
        lines.push_back(t("Notification on account activity:") + " " + state(_activityAlert));
    if (isModified("otp_enabled"))
        lines.push_back(t("One-Time Password (OTP):") + " " + state(_otpEnabled));
    if (isModified("webauthn_enabled"))
        lines.push_back(t("WebAuthn (FIDO/U2F):") + " " + state(_webauthn));
    if (isModified("password"))
        lines.push_back(t("Password changed"));
    std::string out;
    for (const auto& line : lines)
        out += (out.empty() ? "" : "\n") + line;
    return out;
}

namespace {

struct TreeNodeRow {
    uint32_t grouping = 0, mainLeft = 0, level = 0, left = 0, right = 0, module = 0;
    std::string key, name;
    bool objectRow = false, held = false;
    uint32_t objectType = 0;
    uint64_t objectId = 0;
    std::optional<std::string> contractName, hostId;
};

struct PermissionRow {
    uint32_t type, left, right, level, grouping, module, permission;
    bool hasPair;
    std::string key, name;
};

std::string userColumnText(DB::Row* row, const char* name)
{
    const char* v = row->string(name);
    return v ? v : "";
}

} // namespace

std::pair<nlohmann::json, nlohmann::json> User::getPermissions(DB::Connection& conn, const UserInfo& caller) const
{
    using Right = Permissions::Right;
    const uint64_t customer = caller.getCustomerId();
    const std::vector<Right> customerSet = Permissions::customerSet(conn, customer);
    const std::vector<Right> userSet = _id ? Permissions::userSet(conn, _id) : std::vector<Right>{};
    bool mainUser = _mainUser;
    for (const auto& r : userSet)
        mainUser |= r.module == 0 && r.permission == 0;

    std::vector<PermissionRow> perms;
    {
        auto s = conn.prepare("SELECT P_TYPE, P_IDLEFT, P_IDRIGHT, P_IDLEVEL, P_GROUPING, P_MODULEID, "
                              "P_PERMISSIONID, P_KEY, P_NAME FROM PERMISSIONS ORDER BY P_GROUPING, P_IDLEFT");
        s->execute();
        while (DB::Row* row = s->fetchRow())
            perms.push_back({row->uint32("P_TYPE"), row->uint32("P_IDLEFT"), row->uint32("P_IDRIGHT"),
                             row->uint32("P_IDLEVEL"), row->uint32("P_GROUPING"), row->uint32("P_MODULEID"),
                             row->uint32("P_PERMISSIONID"), !row->isNull("P_MODULEID"), userColumnText(row, "P_KEY"),
                             userColumnText(row, "P_NAME")});
    }

    auto userHolds = [&](const Right& wanted) {
        if (mainUser)
            return true;
        for (const auto& u : userSet)
            if (u.module == wanted.module && u.permission == wanted.permission && Permissions::scopesCompatible(u, wanted))
                return true;
        return false;
    };
    auto userHoldsOn = [&](uint32_t module, uint32_t permission, uint32_t type, uint64_t id) {
        if (mainUser)
            return true;
        for (const auto& u : userSet)
            if (u.module == module && u.permission == permission && u.objectType == type && u.objectId == id)
                return true;
        return false;
    };

    auto nodeOf = [](const PermissionRow& p) {
        TreeNodeRow row;
        row.grouping = p.grouping;
        row.mainLeft = row.left = p.left;
        row.right = p.right;
        row.level = p.level;
        row.module = p.module;
        row.key = p.key;
        row.name = p.name;
        return row;
    };
    std::vector<TreeNodeRow> rows;
    for (const auto& p : perms) {
        if (p.type == 0) {
            rows.push_back(nodeOf(p));
        } else if (p.type == 1 && p.hasPair) {
            std::optional<bool> held;
            for (const auto& c : customerSet)
                if (c.module == p.module && c.permission == p.permission)
                    held = held.value_or(false) || userHolds(c);
            if (held) {
                TreeNodeRow row = nodeOf(p);
                row.held = *held;
                rows.push_back(row);
            }
        } else if (p.type == 2 && p.hasPair && p.permission == 0) {
            // One object node per object in the customer's scope, with the
            // module's object rights the customer holds there below it.
            std::set<std::pair<uint32_t, uint64_t>> objects;
            for (const auto& c : customerSet)
                if (c.module == p.module && c.permission == 0 && c.objectType && c.objectId)
                    objects.emplace(*c.objectType, *c.objectId);
            for (const auto& [type, id] : objects) {
                TreeNodeRow node = nodeOf(p);
                node.objectRow = true;
                node.held = userHoldsOn(p.module, 0, type, id);
                node.objectType = type;
                node.objectId = id;
                uint32_t objectId32 = static_cast<uint32_t>(id);
                if (p.module == Permissions::MOD_HOSTING && type == Permissions::OBJ_HOSTINGCONTRACT) {
                    auto s = conn.prepare("SELECT HC_NAME FROM HOSTINGCONTRACTS WHERE HC_ID=:1");
                    s->bindUInt32(&objectId32);
                    s->execute();
                    if (DB::Row* row = s->fetchRow(); row && !row->isNull("HC_NAME"))
                        node.contractName = row->string("HC_NAME");
                } else if (p.module == Permissions::MOD_SERVER && type == Permissions::OBJ_SERVER) {
                    auto s = conn.prepare("SELECT SRV_HOSTID FROM SERVERS WHERE SRV_ID=:1");
                    s->bindUInt32(&objectId32);
                    s->execute();
                    if (DB::Row* row = s->fetchRow(); row && !row->isNull("SRV_HOSTID"))
                        node.hostId = row->string("SRV_HOSTID");
                }
                rows.push_back(node);
                for (const auto& r : perms) {
                    if (r.type != 2 || !r.hasPair || r.module != p.module || r.permission == 0)
                        continue;
                    bool customerHolds = false;
                    for (const auto& c : customerSet)
                        customerHolds |= c.module == r.module && c.permission == r.permission &&
                                         c.objectType == type && c.objectId == id;
                    if (!customerHolds)
                        continue;
                    TreeNodeRow right = node;
                    right.level = r.level;
                    right.left = r.left;
                    right.right = r.right;
                    right.key = r.key;
                    right.name = r.name;
                    right.held = userHoldsOn(r.module, r.permission, type, id);
                    right.objectRow = false;
                    rows.push_back(right);
                }
            }
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const TreeNodeRow& a, const TreeNodeRow& b) {
        return std::tie(a.grouping, a.mainLeft, a.hostId, a.contractName, a.objectId, a.left) <
               std::tie(b.grouping, b.mainLeft, b.hostId, b.contractName, b.objectId, b.left);
    });

    nlohmann::json tree = nlohmann::json::array(), held = nlohmann::json::array();
    std::vector<nlohmann::json*> stack{&tree};
    for (const auto& row : rows) {
        while (stack.size() > 1 && row.level < stack.size() - 1)
            stack.pop_back();
        std::string name = row.name == "SOAP API" ? "REST API" : row.name;
        name = I18n::gettext(ObjectBase::language, name.c_str());
        if (row.objectRow && row.module == Permissions::MOD_HOSTING &&
            row.objectType == Permissions::OBJ_HOSTINGCONTRACT && row.contractName)
            name += " (" + *row.contractName + ")";
        if (row.objectRow && row.module == Permissions::MOD_SERVER && row.objectType == Permissions::OBJ_SERVER &&
            row.hostId)
            name += " (" + *row.hostId + ")";
        nlohmann::json node = {{"name", name}};
        if (!row.key.empty()) {
            std::string id = row.key;
            if (row.objectType != 0)
                id += "/" + std::to_string(row.objectType) + "/" +
                      caller.encryptId(static_cast<uint32_t>(row.objectId));
            node["id"] = id;
            if (row.held)
                held.push_back(id);
        }
        nlohmann::json& top = *stack.back();
        top.push_back(std::move(node));
        if (row.left + 1 < row.right) {
            nlohmann::json& added = top.back();
            added["children"] = nlohmann::json::array();
            stack.push_back(&added["children"]);
        }
    }
    _removeEmptyBranches(tree);
    return {tree, held};
}

bool User::parsePermissions(const UserInfo& caller, const std::vector<std::string>& ids,
                            std::vector<PermissionItem>& items, std::string& bad)
{
    for (const auto& id : ids) {
        if (id.find('/') == std::string::npos) {
            items.push_back({id, 0, 0});
            continue;
        }
        const auto pieces = StringUtil::split<std::vector<std::string>>(id, "/", true, false);
        bool ok = pieces.size() == 3 && !pieces[1].empty() &&
                  std::isdigit(static_cast<unsigned char>(pieces[1][0]));
        unsigned long type = 0;
        uint32_t objectId = 0;
        if (ok) {
            try {
                type = std::stoul(pieces[1]);
            } catch (const std::exception&) {
                ok = false;
            }
        }
        ok = ok && type <= 255 && (objectId = caller.decryptId(pieces[2])) != 0;
        if (!ok) {
            bad = id;
            return false;
        }
        items.push_back({pieces[0], static_cast<uint8_t>(type), objectId});
    }
    return true;
}

void _removeEmptyBranches(nlohmann::json& tree)
{
    if (!tree.is_array())
        return;
    for (auto it = tree.begin(); it != tree.end();) {
        if (it->is_object() && it->contains("children")) {
            nlohmann::json& children = (*it)["children"];
            _removeEmptyBranches(children);
            if (children.is_null() || children.empty()) {
                it = tree.erase(it);
                continue;
            }
        }
        ++it;
    }
}

User::User(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
