/*
 * Stores and checks user accounts, keeps a reseller's customer numbering, and writes audit rows to
 * LOG. A User starts from JSON input, from a row or as a copy, and each way builds a rule table
 * that ties field names to the object's own members. save() inserts when the id is 0 and updates
 * otherwise, and logs either through DbLog. Passwords are checked by recomputing a salted PBKDF2
 * string, one-time codes by deriving them from a base32 secret and the clock.
 */
#include "server/Objects/StandIns31.h"

#include "server/Objects/Contact.h"
#include "server/Objects/Permissions.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/DateTimeZone.h"
#include "libtessel/Util/StringUtil.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

using Stmt = std::unique_ptr<DB::Statement>;

// Adds one audit row. :3 appears twice, so the same user id lands in LOG_USERID and
// LOG_REALUSERID. The binds follow placeholder order, level first, not parameter order.
void StandIns31::DbLog::log(DB::Connection& conn, const StandIns31::UserInfo& session, int module, int level, int event,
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
    // A session with user id 0 is stored as NULL.
    s->bindUInt32(user ? &user : nullptr);
    s->bindDateTime(now);
    s->bindInt32(&m);
    s->bindInt32(&e);
    s->bindString(message.c_str());
    s->bindString(data.c_str());
    s->execute();
}

namespace Objects {

// The left join yields a row even for a customer without a reseller entry, with RES_CUSTOMERID
// null; that is how _exists tells the two apart.
ResellerSettings::ResellerSettings(DB::Connection& conn, uint64_t customerId, const std::string&)
    : _customerId(customerId)
{
    Stmt s(conn.prepare("SELECT RES_CUSTOMERID, RES_CUSTIDINCREMENT, RES_CUSTIDRANDOM FROM CUSTOMERS LEFT JOIN "
                        "RESELLERS ON (RES_CUSTOMERID=CUST_ID) WHERE CUST_ID=:1"));
    s->bindUInt64(&_customerId);
    s->execute();
    if (DB::Row* row = s->fetchRow()) {
        _exists = !row->isNull("RES_CUSTOMERID");
        // Null or 0 keeps the member's initial value; a 0 taken over would make updateCid divide
        // by zero in its modulo.
        if (!row->isNull("RES_CUSTIDINCREMENT") && row->uint64("RES_CUSTIDINCREMENT") > 0)
            _increment = row->uint64("RES_CUSTIDINCREMENT");
        _random = row->uint32("RES_CUSTIDRANDOM") != 0;
    }
}

// Moves RES_CUSTIDSTART past number, or does nothing without a reseller row. With number 100 and
// increment 10 the fixed step gives 110, the random one a value from 101 to 110.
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
        // A database error ends here as a warning, so the caller carries on and the stored start
        // value stays as it was.
        Log::logf(Log::WARNING, 0, nullptr, 0, "Next customer number not moved: %s", e.what());
    }
}

void ResellerSettings::remove(DB::Connection& conn, const UserInfo&)
{
    Stmt s(conn.prepare("DELETE FROM RESELLERS WHERE RES_CUSTOMERID=:1"));
    s->bindUInt64(&_customerId);
    s->execute();
}

} // namespace Objects

namespace StandIns31 {

using namespace Objects;

User::User(const nlohmann::json& input, const std::string& language) : DbObject(_rules, language)
{
    declare();
    fromJson(input, 0, false);
}

// A user marked deleted is reported as not found, like an id that has no row. The left joins keep
// users who have no main-user marker or no time zone.
User::User(DB::Connection& conn, uint64_t id, const std::string& language) : DbObject(_rules, language)
{
    declare();
    Stmt s(conn.prepare("SELECT USERS.*, UP_ID, TZ_NAME, (SELECT COUNT(F_ID) FROM FIDO WHERE F_USERID=U_ID) AS "
                        "FIDOCOUNT FROM USERS LEFT JOIN USERPERMISSIONS ON (UP_USERID=U_ID AND UP_MODULEID=0 AND "
                        "UP_PERMISSIONID=0) LEFT JOIN TIMEZONES ON (TZ_ID=U_TIMEZONE) WHERE U_ID=:1 AND "
                        "U_DELETED=0"));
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

// The rules hold pointers to members, so the copy builds its own table; a copied one would still
// point into the other object. A new member has to be added to this list by hand.
User::User(const User& other)
    : DbObject(_rules, other.ObjectBase::language), _id(other._id), _customerId(other._customerId), _mainUser(other._mainUser),
      _login(other._login), _password(other._password), _contact(other._contact),
      _activityAlert(other._activityAlert), _language(other._language), _timezone(other._timezone),
      _otpEnabled(other._otpEnabled), _otpDescription(other._otpDescription), _otpSecret(other._otpSecret),
      _webauthn(other._webauthn), _timezoneId(other._timezoneId), _fidoCount(other._fidoCount)
{
    declare();
}

// Ties each JSON name to its check, its member and mostly a column. password and timezone name no
// column: USERS holds a hash and a zone id instead, which load() and save() handle themselves.
void User::declare()
{
    // The login pattern takes 1 to 50 characters (1 + 48 + 1) with a letter or digit at both ends:
    // a and a-b pass, a- does not.
    _rules = {
        {"login", TYPE_STRING, "U_LOGIN", FLAG_REQUIRED, "Invalid input", &_login, &User::login,
         FormCheck::regex("^[a-zA-Z0-9]([a-zA-Z0-9._-]{0,48}[a-zA-Z0-9])?$"), {}},
        {"password", TYPE_STRING, nullptr, FLAG_REQUIRED | FLAG_HIDDEN, "Invalid input", &_password, &User::password,
         FormCheck::regex("(*UTF8)(?s)^(?=.{1,4096}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$"), {}},
        {"contact", TYPE_UINT, "U_CONTACTID", FLAG_REQUIRED, "Invalid input", &_contact, &User::contact,
         FormCheck::urange(0, UINT64_MAX), {}},
        {"activityAlert", TYPE_BOOL, "U_ACTIVITYALERT", 0, "Invalid input", &_activityAlert, &User::activityAlert,
         FormCheck::none(), {}},
        {"language", TYPE_STRING, "U_LANGUAGE", 0, "Invalid input", &_language, &User::language,
         FormCheck::regex("^[a-z]{2}$"), {}},
        {"timezone", TYPE_STRING, nullptr, 0, "Invalid input", &_timezone, &User::timezone,
         FormCheck::regex("(?s)^(?=.{1,50}$)[[:print:]]*$"), {}},
        {"otp", TYPE_GROUP, nullptr, 0, "Invalid input", nullptr, {}, FormCheck::none(),
         {
             {"enabled", TYPE_BOOL, "U_OTPTYPE", 0, "Invalid input", &_otpEnabled, &User::otp_enabled,
              FormCheck::none(), {}},
             {"description", TYPE_STRING, "U_OTPDESC", 0, "Invalid input", &_otpDescription,
              &User::otp_description,
              FormCheck::regex("(*UTF8)(?s)^(?=.{0,50}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$"), {}},
             {"secret", TYPE_STRING, nullptr, FLAG_HIDDEN, "Invalid input", &_otpSecret, &User::otp_secret,
              FormCheck::regex("(*UTF8)(?s)^(?=.{1,64}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$"), {}},
         }},
        {"webauthn", TYPE_GROUP, nullptr, 0, "Invalid input", nullptr, {}, FormCheck::none(),
         {
             {"enabled", TYPE_BOOL, "U_2FA", 0, "Invalid input", &_webauthn, &User::webauthn_enabled,
              FormCheck::none(), {}},
         }},
    };
}

void User::load(DB::Row* row)
{
    _id = row->uint64("U_ID");
    _customerId = row->uint64("U_CUSTOMERID");
    _mainUser = !row->isNull("UP_ID");
    setValues(row, "");
    // After loading, the password member holds the stored hash.
    if (const char* stored = row->string("U_PASSWORD"))
        _password = stored;
    _timezoneId = row->uint64("U_TIMEZONE");
    if (!row->isNull("TZ_NAME"))
        _timezone = row->string("TZ_NAME");
    _fidoCount = row->uint64("FIDOCOUNT");
}

// Takes the rule-driven fields from the base and adds the id. mainUser appears only when true, so
// readers take its absence as false.
User::operator nlohmann::json() const
{
    nlohmann::json out = ObjectBase::operator nlohmann::json();
    out["id"] = _id;
    if (_mainUser)
        out["mainUser"] = true;
    return out;
}

void User::edit(const nlohmann::json& changes)
{
    fromJson(changes, JSON_PARTIAL | JSON_UPDATE, false);
}

namespace {

// Returns hex iterations, salt and 16-byte key, split by $, without the {PBKDF2} mark that save()
// puts in front and checkPassword strips. 300000 iterations appear as 493e0. An empty string means
// the derivation failed.
std::string pbkdf2(const std::string& password, const std::vector<unsigned char>& salt, uint32_t iterations)
{
    unsigned char key[16];
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                               static_cast<int>(salt.size()), static_cast<int>(iterations), sizeof(key), key) != 1)
        return {};
    return StringUtil::sprintf("%x", iterations) + "$" + Base64::encode(salt) + "$" + Base64::encode(key, sizeof(key));
}

} // namespace

bool User::checkPassword(const std::string& clear) const
{
    return checkPassword(clear, _password);
}

// Parses iterations and salt out of stored, derives again from clear and compares the whole text.
// A stored value in another form counts as a mismatch, not as an error.
bool User::checkPassword(const std::string& clear, const std::string& stored)
{
    static const std::string prefix = "{PBKDF2}";
    if (stored.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string rest = stored.substr(prefix.size());
    const size_t dollar = rest.find('$');
    // At most eight hex digits, so the count fits 32 bits.
    if (dollar == std::string::npos || dollar > 8)
        return false;
    unsigned iterations = 0;
    if (std::sscanf(rest.c_str(), "%x", &iterations) != 1)
        return false;
    const size_t second = rest.find('$', dollar + 1);
    if (second == std::string::npos)
        return false;
    std::vector<unsigned char> salt;
    if (!Base64::decode(rest.substr(dollar + 1, second - dollar - 1), salt) || salt.size() != 8)
        return false;
    const std::string again = pbkdf2(clear, salt, iterations);
    // An empty result is a failed derivation and must not match. CRYPTO_memcmp reads the same
    // number of bytes from both sides, so the lengths have to be equal first; its time does not
    // depend on where they differ.
    return !again.empty() && again.size() == rest.size() && CRYPTO_memcmp(again.data(), rest.data(), rest.size()) == 0;
}

// Computes the six-digit HMAC-SHA1 code for one time step. A secret with a character outside
// base32, or too short for one byte, yields an empty string.
std::string User::totp(const std::string& base32Secret, int64_t step)
{
    std::vector<unsigned char> key;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : base32Secret) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a';
        else if (c >= '2' && c <= '7')
            v = c - '2' + 26;
        else if (c == '=' || c == ' ')
            continue;
        else
            return {};
        // Five bits come in per character and a byte goes out once eight are there. MY gives 12
        // and 24, so the buffer is 408 with 10 bits; 408 >> 2 is the byte 102, and 2 bits stay for
        // the next character.
        buffer = (buffer << 5) | static_cast<uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            key.push_back(static_cast<unsigned char>(buffer >> (bits - 8)));
            bits -= 8;
        }
    }
    if (key.empty())
        return {};
    unsigned char counter[8];
    // The counter is hashed most significant byte first: step 1 becomes seven zero bytes and a 1.
    for (int i = 7; i >= 0; --i, step >>= 8)
        counter[i] = static_cast<unsigned char>(step & 0xff);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter, sizeof(counter), mac, &macLength))
        return {};
    // The low four bits of the last byte choose where to read: at most 15, so the four bytes end
    // at index 18, inside SHA-1's 20. Masking with 0x7f keeps the number to 31 bits.
    const int offset = mac[macLength - 1] & 0x0f;
    const uint32_t value = ((mac[offset] & 0x7fu) << 24) | (mac[offset + 1] << 16) | (mac[offset + 2] << 8) |
                           mac[offset + 3];
    // Leading zeros are kept because checkOtp compares text: 1234 becomes 001234.
    return StringUtil::sprintf("%06u", value % 1000000u);
}

bool User::checkOtp(const std::string& code) const
{
    // The current 30-second step and both neighbours are accepted, which tolerates a clock
    // slightly off. At second 95 the step is 3, so the codes of 2, 3 and 4 match.
    const int64_t now = static_cast<int64_t>(Date().toEpoch()) / 30;
    for (int64_t step : {now - 1, now, now + 1}) {
        const std::string expected = totp(_otpSecret, step);
        // A secret that cannot be decoded gives an empty code, which must not match an empty
        // input.
        if (!expected.empty() && expected == code)
            return true;
    }
    return false;
}

void User::save(DB::Connection& conn, UserInfo& session)
{
    if (_id != 0) {
        ExtraValues extra;
        // After a load _password is the stored hash, so it is hashed only when a new clear text
        // was set; doing it every time would hash the hash and the old password would stop
        // matching.
        if (isModified("password")) {
            std::vector<unsigned char> salt(8);
            RAND_bytes(salt.data(), static_cast<int>(salt.size()));
            uint32_t r = 0;
            RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof(r));
            extra.emplace("U_PASSWORD", "{PBKDF2}" + pbkdf2(_password, salt, 300000 + r % 50000));
        }
        if (isModified("timezone")) {
            if (!DateTimeZone::isValidTzIdent(_timezone))
                setError("timezone", std::vector<const char*>{}, tr("Invalid value"));
            // A name that is no time zone identifier stops here; a valid one that TIMEZONES lacks
            // is refused after the lookup, so U_TIMEZONE gets an existing id.
            throwOnError();
            Stmt s(conn.prepare("SELECT TZ_ID FROM TIMEZONES WHERE TZ_NAME=:1"));
            s->bindString(_timezone.c_str());
            s->execute();
            DB::Row* row = s->fetchRow();
            if (!row)
                throw basic_Object::InputException(std::string(tr("Invalid/unknown timezone")));
            _timezoneId = row->uint64("TZ_ID");
            extra.emplace("U_TIMEZONE", static_cast<unsigned long>(_timezoneId));
        }
        updateRecord(conn, "USERS", "U_ID", _id, extra, false);
        DbLog::log(conn, session, 1, 2, 19, "User edited", _login);
        return;
    }
    if (_customerId == 0)
        _customerId = session.getCustomerId();
    {
        // Only users not marked deleted count, so a deleted user's login can be taken again.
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
                      {"U_LANGUAGE", _language.empty() ? session.getLanguage() : _language}};
    // The marker and the log lines below need the new id, which also turns a later save() into an
    // update.
    _id = addRecord(conn, "USERS", extra, true, false);
    if (_mainUser)
        Permissions::addUserPermission(conn, Permissions::MOD_MAINUSER, Permissions::PERM_MARKER,
                                       static_cast<uint32_t>(_id));
    Log::logf(Log::INFO, 0, nullptr, 0, "User '%s' (%lu) successfully added.", _login.c_str(),
              static_cast<unsigned long>(_id));
    DbLog::log(conn, session, 1, 2, 6, "User added", _login);
}

// Lists the customer's users that are not deleted, by login. Each direction has its own fixed
// statement, as a sort direction cannot be bound.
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

// Deletes rows outright instead of setting U_DELETED, and takes those already marked deleted too.
// Main users stay, because their marker row in USERPERMISSIONS exempts them.
void User::deleteAdditional(DB::Connection& conn, uint64_t customerId)
{
    Stmt s(conn.prepare("DELETE FROM USERS WHERE U_CUSTOMERID=:1 AND U_ID NOT IN (SELECT UP_USERID FROM "
                        "USERPERMISSIONS WHERE UP_MODULEID=0 AND UP_PERMISSIONID=0)"));
    s->bindUInt64(&customerId);
    s->execute();
}

} // namespace StandIns31
