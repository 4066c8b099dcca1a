// The login: who gets a browser session, with which second factor, and
// what the browser must send next when one step is missing.

#include "server/Session/AuthCookie.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Objects/PanelMail/HtmlMail.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Session/LoginQueue.h"
#include "server/Session/RightsCache.h"
#include "server/Session/WebSession.h"
#include "server/Objects/Users/Otp.h"
#include "server/Objects/Users/PasswordHash.h"
#include "server/Objects/WebAuthn/WebAuthn.h"

#include "common/Crypt.h"
#include "common/Util.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

const char kRandomAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXZYabcdefghijklmnopqrstuvwxzy1234567890";
// Stands for a user without a random text of its own.
const char kRandomPlaceholder[] = "qvNoRandom0";

enum class Method { Password, Mailbox, Sso, Passkey };

std::string col(DB::Row& row, const char* name)
{
    const char* v = row.string(name);
    return v ? v : "";
}

bool isStandardBase64(const json& v)
{
    if (!v.is_string())
        return false;
    std::vector<unsigned char> out;
    return Base64::decode(v.get<std::string>(), out, false);
}

// Only for members isStandardBase64 has accepted.
std::vector<unsigned char> bytesOf(const json& v)
{
    std::vector<unsigned char> out;
    Base64::decode(v.get<std::string>(), out, false);
    return out;
}

// A client's data in a debug line: the text is built only when the line is
// wanted, and cut to a length (a login body serialised whole once
// overflowed the stack).
void logClientData(const char* what, const json& data)
{
    if (!Log::wants(Log::DEBUG, 0))
        return;
    std::string text = data.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > 256)
        text = text.substr(0, 256) + "...";
    Log::log(Log::DEBUG, 0, __FILE__, __LINE__, what + StringUtil::hexEscapeNonPrintable(text));
}

void logInfo(const std::string& text)
{
    Log::log(Log::INFO, AuthSession::LOG_AUTH, __FILE__, __LINE__, text);
}

// Password hashes are slow on purpose. At most this many run at once, so
// that a flood of wrong passwords cannot take every core. The panel runs
// its logins on the login queue, whose threads are no more than these; a
// caller outside it waits for a slot.
std::counting_semaphore<64> gHashSlots(WebSession::hashSlotCount());

// Failed password logins of one account within an hour. From one network,
// the first limit stops that network's password logins of the account
// (unless the browser proves a device the account used). From all networks
// together (an attacker who rotates addresses is not stopped by the address
// blocks), the second stops the account's password logins from devices and
// networks it never used; its owner keeps logging in from known ones, so
// that nobody can lock an account, the administrator's included, by
// failing on purpose.
const unsigned kNetworkFailLimit = 20;
const unsigned kAccountFailLimit = 100;
const long kAccountFailWindow = 3600;
// A network counts as the account's own for a year after its last login.
const long kKnownNetworkDays = 365;

// The stored form an unknown user's check runs against, of the same cost as
// a real one: the answer's time does not tell which logins exist.
const std::string& dummyHash()
{
    static const std::string hash = [] {
        std::vector<unsigned char> salt(8);
        common::Util::fillRandom(salt);
        return "{PBKDF2}" + PasswordHash::pbkdf2(StringUtil::createRandomString(16, kRandomAlphabet), salt,
                                                PasswordHash::meanIterations());
    }();
    return hash;
}

bool verifyPassword(const std::string& password, const std::string& stored)
{
    gHashSlots.acquire();
    struct Release {
        ~Release() { gHashSlots.release(); }
    } release;
    return WebSession::checkPassword(password, stored.c_str());
}

// Of one network, or (network empty) of all.
uint64_t accountFailures(DB::Connection& db, uint32_t userId, const std::string& network)
{
    Date since(time(nullptr) - kAccountFailWindow);
    std::unique_ptr<DB::Statement> s(db.prepare(
        network.empty() ? "SELECT COUNT(*) AS CNT FROM ACCOUNTFAILS WHERE AF_USERID=:1 AND AF_TS > :2"
                        : "SELECT COUNT(*) AS CNT FROM ACCOUNTFAILS WHERE AF_USERID=:1 AND AF_TS > :2 AND "
                          "AF_NETWORK=:3"));
    s->bindUInt32(&userId);
    s->bindDateTime(since);
    if (!network.empty())
        s->bindString(network.c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    return row ? row->uint64("CNT") : 0;
}

// Records one failure; the one that reaches the account's limit goes to the
// event log.
void recordAccountFailure(DB::Connection& db, uint32_t userId, uint32_t customerId, const std::string& network,
                          const std::string& clientIp)
{
    const Date now, since(time(nullptr) - kAccountFailWindow);
    {
        std::unique_ptr<DB::Statement> s(db.prepare("DELETE FROM ACCOUNTFAILS WHERE AF_USERID=:1 AND AF_TS <= :2"));
        s->bindUInt32(&userId);
        s->bindDateTime(since);
        s->execute();
    }
    {
        std::unique_ptr<DB::Statement> s(
            db.prepare("INSERT INTO ACCOUNTFAILS (AF_USERID, AF_TS, AF_NETWORK) VALUES (:1, :2, :3)"));
        s->bindUInt32(&userId);
        s->bindDateTime(now);
        s->bindString(network.c_str());
        s->execute();
    }
    if (accountFailures(db, userId, "") == kAccountFailLimit)
        DbLog::log(db, customerId, userId, 0, DbLog::MOD_PANEL, DbLog::LEVEL_INFO, DbLog::EV_LOGIN,
                   "Password logins from unknown devices and networks stopped for an hour after too many failed "
                   "logins",
                   clientIp.c_str());
}

bool usedNetwork(DB::Connection& db, uint32_t userId, const std::string& network)
{
    Date since(time(nullptr) - kKnownNetworkDays * 86400);
    std::unique_ptr<DB::Statement> s(db.prepare(
        "SELECT COUNT(*) AS CNT FROM LOGINNETWORKS WHERE LN_USERID=:1 AND LN_NETWORK=:2 AND LN_TS > :3"));
    s->bindUInt32(&userId);
    s->bindString(network.c_str());
    s->bindDateTime(since);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row && row->uint64("CNT") > 0;
}

void rememberNetwork(DB::Connection& db, uint32_t userId, const std::string& network)
{
    const Date now, old(time(nullptr) - kKnownNetworkDays * 86400);
    {
        std::unique_ptr<DB::Statement> s(db.prepare("DELETE FROM LOGINNETWORKS WHERE LN_USERID=:1 AND LN_TS < :2"));
        s->bindUInt32(&userId);
        s->bindDateTime(old);
        s->execute();
    }
    // Looked up rather than judged by the UPDATE's count: MariaDB counts
    // only rows it changed, and a second login within the same second
    // changes none. Two first logins at once may both insert; either row
    // tells the same.
    const bool known = usedNetwork(db, userId, network);
    std::unique_ptr<DB::Statement> s(db.prepare(
        known ? "UPDATE LOGINNETWORKS SET LN_TS=:1 WHERE LN_USERID=:2 AND LN_NETWORK=:3"
              : "INSERT INTO LOGINNETWORKS (LN_TS, LN_USERID, LN_NETWORK) VALUES (:1, :2, :3)"));
    s->bindDateTime(now);
    s->bindUInt32(&userId);
    s->bindString(network.c_str());
    s->execute();
}

// The browser's proof of a device cookie of the account, checked without
// renewing the cookie: the password is not verified yet.
bool provesDevice(DB::Connection& db, uint32_t userId, const std::string& random, const json* extra)
{
    if (!extra || !extra->is_object())
        return false;
    auto it = extra->find("deviceCookie");
    if (it == extra->end() || !it->is_string())
        return false;
    return websession::checkAuthCookie(db, userId, random.empty() ? kRandomPlaceholder : random,
                                       it->get<std::string>(), 1, websession::CookieUse::Check);
}

// Runs a WebAuthn check whose refusals of the browser's data (malformed
// data, an unknown credential, a stale or replayed challenge) are thrown:
// they are a failed assertion, answered like one, not a fault of the
// server. Database errors pass through.
template <class Check>
auto assertionOrRefusal(Check check) -> decltype(check())
{
    try {
        return check();
    } catch (const DB::DBException&) {
        throw;
    } catch (const std::exception& e) {
        Log::log(Log::DEBUG, AuthSession::LOG_AUTH, __FILE__, __LINE__,
                 std::string("WebAuthn assertion refused: ") + e.what());
        return {};
    }
}

} // namespace

unsigned WebSession::hashSlotCount()
{
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

bool WebSession::fromKnownPlace(DB::Connection& db, const std::string& login, const json* extra,
                                const std::string& peerAddress)
{
    if (login.empty() || login.find('@') != std::string::npos)
        return false;
    uint32_t userId = 0;
    std::string random;
    {
        std::unique_ptr<DB::Statement> s(
            db.prepare("SELECT U_ID, U_RANDOM FROM USERS WHERE U_LOGIN=:1 AND U_DELETED=0"));
        s->bindString(login.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return false;
        userId = row->uint32("U_ID");
        random = col(*row, "U_RANDOM");
    }
    return usedNetwork(db, userId, networkOf(peerAddress)) || provesDevice(db, userId, random, extra);
}

void WebSession::login(const HttpRequest& request, const std::string& login, const std::string& password,
                       const json* extra, const std::string& language, bool authOnly)
{
    const std::string clientIp = request.getPeerAddr();
    if (!language.empty())
        setLanguage(language);
    // Login names reach the log only with control characters escaped, so a
    // client cannot write lines of its own.
    const std::string shownLogin = StringUtil::hexEscapeNonPrintable(login);

    // A NUL would cut the name short in the database layer and log in as
    // its prefix; no login name holds a control character.
    for (unsigned char c : login)
        if (c < 0x20 || c == 0x7f)
            throw Http::exception(Http::UNAUTHORIZED, "Invalid login");

    Method method;
    if (!login.empty()) {
        method = login.find('@') != std::string::npos ? Method::Mailbox : Method::Password;
    } else if (!extra) {
        if (password.empty())
            throw Http::exception(Http::UNAUTHORIZED, "Invalid login");
        method = Method::Sso;
    } else {
        if (!extra->is_object() || !extra->contains("passkey"))
            throw Http::exception(Http::UNAUTHORIZED, "Invalid login");
        const json& pk = (*extra)["passkey"];
        method = Method::Passkey;
        if (!pk.is_object() || !pk.contains("rawId")) {
            DB::Connection db = DbPool::getConnection();
            const std::string& salt = loadSessionSalt(db);
            std::vector<unsigned char> c(56);
            std::vector<unsigned char> random(32);
            common::Util::fillRandom(random);
            std::copy(random.begin(), random.end(), c.begin());
            uint64_t now = static_cast<uint64_t>(time(nullptr));
            for (int i = 0; i < 8; i++)
                c[32 + i] = static_cast<unsigned char>(now >> (8 * (7 - i)));
            std::vector<unsigned char> mac = Hash::hash(
                salt + std::string(reinterpret_cast<const char*>(c.data()), 40) + salt, Hash::SHA256);
            std::copy(mac.begin(), mac.begin() + 16, c.begin() + 40);
            throw AuthRequiredException(json{{"challenge", Base64::encode(c.data(), c.size())}});
        }
    }

    DB::Connection db = DbPool::getConnection();
    const std::string& salt = loadSessionSalt(db);
    checkIpBlocking(db, IP_LOGIN_FAILED);
    // Held until this attempt is judged and, when it failed, counted.
    const std::shared_ptr<void> attempt = holdAttempt(db, IP_LOGIN_FAILED);
    const std::string network = networkOf(clientIp);
    std::string deviceKey;

    const char* unknownText = "Unknown user or invalid password";
    // Begun by the branch of the method once the password, if any, is
    // checked; every refusal below ends it before it answers.
    std::optional<DB::Transaction> tx;
    auto refuseCounted = [&](const std::string& logLine, Http::Status status, const std::string& text) {
        if (tx && tx->open())
            tx->rollback();
        logInfo(logLine);
        logIpAbuse(db, IP_LOGIN_FAILED);
        throw Http::exception(status, text);
    };
    auto commitAndRefuse = [&](Http::Status status, const std::string& text) {
        tx->commit();
        throw Http::exception(status, text);
    };

    // What the identity lookup found.
    uint32_t otpType = 0, twoFactor = 0, userLocked = 0, customerLocked = 0, activityAlert = 0;
    uint32_t idLeft = 0, idRight = 0, otpStep = 0;
    std::string randomText, otpSecret, loginToken;
    // The customer and user columns every identity lookup selects.
    auto takeAccountColumns = [&](DB::Row& row) {
        _customerId = _realCustomerId = row.uint32("CUST_ID");
        _cryptosalt = col(row, "CUST_CRYPTOSALT");
        userLocked = row.uint32("U_LOCKED");
        customerLocked = row.uint32("CUST_LOCKED");
        idLeft = row.uint32("CUST_IDLEFT");
        idRight = row.uint32("CUST_IDRIGHT");
        randomText = col(row, "U_RANDOM");
        _timeZone = row.isNull("TZ_NAME") ? "Europe/Berlin" : col(row, "TZ_NAME");
        if (language.empty() && !row.isNull("U_LANGUAGE"))
            setLanguage(col(row, "U_LANGUAGE"));
    };

    // A password is checked before any transaction and with the connection
    // given back: the hash takes tens of milliseconds, and on SQLite the one
    // connection would stall every other request meanwhile.
    std::string verifiedHash;
    if (method == Method::Password) {
        bool known = false;
        uint32_t knownId = 0, knownCustomer = 0;
        std::string knownRandom;
        {
            std::unique_ptr<DB::Statement> s(db.prepare(
                "SELECT U_ID, U_CUSTOMERID, U_PASSWORD, U_RANDOM FROM USERS WHERE U_LOGIN=:1 AND U_DELETED=0"));
            s->bindString(login.c_str());
            s->execute();
            if (DB::Row* row = s->fetchRow()) {
                known = true;
                knownId = row->uint32("U_ID");
                knownCustomer = row->uint32("U_CUSTOMERID");
                verifiedHash = col(*row, "U_PASSWORD");
                knownRandom = col(*row, "U_RANDOM");
            }
        }
        if (known && !provesDevice(db, knownId, knownRandom, extra) &&
            (accountFailures(db, knownId, network) >= kNetworkFailLimit ||
             (accountFailures(db, knownId, "") >= kAccountFailLimit && !usedNetwork(db, knownId, network)))) {
            logInfo("Login failed for user '" + shownLogin + "' - too many failed logins of the account (IP: " +
                    clientIp + ")");
            logIpAbuse(db, IP_LOGIN_FAILED);
            throw Http::exception(Http::UNAUTHORIZED,
                                  I18n::gettext(getLanguage(), "Too many failed logins - please try again later."));
        }
        // While other logins wait for the hash threads, a name that does not
        // exist is refused without the stand-in hash: it would only take a
        // thread from a real login. Its answer then comes sooner, but no
        // sooner than the queue let it run.
        const bool standIn = known || !(LoginQueue::onQueueThread() && LoginQueue::othersWaiting());
        bool matched = false;
        if (!password.empty() && standIn) {
            db = DB::Connection();
            matched = verifyPassword(password, known ? verifiedHash : dummyHash());
            db = DbPool::getConnection();
        }
        if (!known)
            refuseCounted("Unknown user '" + shownLogin + "' (IP: " + clientIp + ")", Http::UNAUTHORIZED,
                          I18n::gettext(getLanguage(), unknownText));
        if (!matched) {
            recordAccountFailure(db, knownId, knownCustomer, network, clientIp);
            refuseCounted("Invalid password for user '" + shownLogin + "' (IP: " + clientIp + ")",
                          Http::UNAUTHORIZED, I18n::gettext(getLanguage(), unknownText));
        }
    }

    // A mailbox's password the same way; inside the transaction its row
    // must still hold the password that was checked.
    const char* const mailboxSql =
        "SELECT MB_ID, MB_NAME, MB_DOMAIN, MB_PASSWORD, MB_STATUS, CUST_ID, CUST_IDLEFT, CUST_IDRIGHT, "
        "CUST_LOCKED, CUST_CRYPTOSALT, U_TIMEZONE, TZ_NAME, U_LOCKED, U_LANGUAGE, U_RANDOM FROM MAILBOXES, "
        "HOSTINGCONTRACTS, CUSTOMERS, USERS LEFT JOIN TIMEZONES ON (U_TIMEZONE=TZ_ID), USERPERMISSIONS WHERE "
        "MB_NAME=:1 AND MB_DOMAIN=:2 AND MB_WEBLOGIN=1 AND MB_CONTRACTID=HC_ID AND HC_DELETED=0 AND "
        "HC_CUSTOMERID=CUST_ID AND CUST_ID=U_CUSTOMERID AND U_DELETED=0 AND U_ID=UP_USERID AND "
        "UP_MODULEID=0 AND UP_PERMISSIONID=0";
    const size_t at = login.find('@');
    const std::string mailboxName = login.substr(0, at), mailboxDomain = login.substr(at + 1);
    std::string verifiedMailboxPassword;
    if (method == Method::Mailbox) {
        bool known = false;
        {
            std::unique_ptr<DB::Statement> s(db.prepare(mailboxSql));
            s->bindString(mailboxName.c_str());
            s->bindString(mailboxDomain.c_str());
            s->execute();
            if (DB::Row* row = s->fetchRow()) {
                known = true;
                verifiedMailboxPassword = col(*row, "MB_PASSWORD");
            }
        }
        if (!known)
            refuseCounted("Unknown e-mail user '" + shownLogin + "' (IP: " + clientIp + ")", Http::UNAUTHORIZED,
                          I18n::gettext(getLanguage(), unknownText));
        db = DB::Connection();
        const bool matched = Objects::Mailbox::checkPassword(password, verifiedMailboxPassword, true);
        db = DbPool::getConnection();
        if (!matched)
            refuseCounted("Invalid password for e-mail user '" + shownLogin + "' (IP: " + clientIp + ")",
                          Http::UNAUTHORIZED, I18n::gettext(getLanguage(), unknownText));
    }

    // Expired sessions are freed only once the password, if any, is right:
    // they are never loaded again anyway, and a flood of wrong passwords
    // would otherwise pay a transaction each on the one connection. The
    // user's own expired sessions must be gone before the other sessions
    // are looked at.
    purgeExpired(db);

    {
        if (method == Method::Passkey) {
            Date old(time(nullptr) - 86400);
            {
                std::unique_ptr<DB::Statement> s(db.prepare("DELETE FROM PASSKEY WHERE PK_TS < :1"));
                s->bindDateTime(old);
                s->execute();
            }
            tx.emplace(db);
            const json& pk = (*extra)["passkey"];
            bool valid = pk["rawId"].is_string();
            for (const char* name : {"authenticatorData", "clientDataJSON", "signature", "userHandle"})
                valid = valid && pk.contains(name) && isStandardBase64(pk[name]);
            if (!valid) {
                tx->rollback();
                logClientData("Invalid/incomplete Passkey data: ", pk);
                throw Http::exception(Http::BAD_REQUEST, "Invalid/incomplete WebAuthn data");
            }
            uint64_t fidoId = assertionOrRefusal([&] {
                return Objects::WebAuthn::WebAuthn::validate(
                    db, request.getServerUrl("http"), pk["rawId"].get<std::string>(), bytesOf(pk["authenticatorData"]),
                    bytesOf(pk["clientDataJSON"]), bytesOf(pk["signature"]), bytesOf(pk["userHandle"]), &deviceKey,
                    salt);
            });
            if (fidoId == 0)
                refuseCounted("Passkey auth failed (IP: " + clientIp + ")", Http::UNAUTHORIZED,
                              "WebAuthn authentication failed");
            std::unique_ptr<DB::Statement> s(db.prepare(
                "SELECT U_ID, U_LOGIN, U_CONTACTID, U_LOCKED, U_LANGUAGE, U_TIMEZONE, U_RANDOM, U_ACTIVITYALERT, "
                "CUST_ID, CUST_IDLEFT, CUST_IDRIGHT, CUST_LOCKED, CUST_CRYPTOSALT, TZ_NAME FROM USERS INNER JOIN "
                "CUSTOMERS ON U_CUSTOMERID = CUST_ID LEFT JOIN TIMEZONES ON TZ_ID=U_TIMEZONE, FIDO WHERE "
                "FIDO.F_ID=:1 AND F_USERID=U_ID AND U_DELETED=0"));
            s->bindUInt64(&fidoId);
            s->execute();
            DB::Row* row = s->fetchRow();
            if (!row) {
                s.reset();
                refuseCounted("Passkey auth failed - user not found (F_ID=" + std::to_string(fidoId) +
                                  ", IP: " + clientIp + ")",
                              Http::UNAUTHORIZED, I18n::gettext(getLanguage(), unknownText));
            }
            _userType = USER_PANEL;
            _contactId = row->uint32("U_CONTACTID");
            _userId = _realUserId = row->uint32("U_ID");
            _userName = _realUserName = col(*row, "U_LOGIN");
            takeAccountColumns(*row);
            activityAlert = row->uint32("U_ACTIVITYALERT");
        } else if (method == Method::Mailbox) {
            tx.emplace(db);
            std::unique_ptr<DB::Statement> s(db.prepare(mailboxSql));
            s->bindString(mailboxName.c_str());
            s->bindString(mailboxDomain.c_str());
            s->execute();
            DB::Row* row = s->fetchRow();
            if (!row) {
                s.reset();
                refuseCounted("Unknown e-mail user '" + shownLogin + "' (IP: " + clientIp + ")", Http::UNAUTHORIZED,
                              I18n::gettext(getLanguage(), unknownText));
            }
            // Checked above; a password changed since then is not the one
            // that was verified.
            if (col(*row, "MB_PASSWORD") != verifiedMailboxPassword) {
                s.reset();
                refuseCounted("Invalid password for e-mail user '" + shownLogin + "' (IP: " + clientIp + ")",
                              Http::UNAUTHORIZED, I18n::gettext(getLanguage(), unknownText));
            }
            _userType = USER_MAILBOX;
            _userId = _realUserId = row->uint32("MB_ID");
            _userName = _realUserName = login;
            takeAccountColumns(*row);
        } else {
            tx.emplace(db);
            std::unique_ptr<DB::Statement> s;
            std::string digestText;
            Date ssoCutoff(time(nullptr) - 60);
            if (method == Method::Password) {
                s.reset(db.prepare(
                    "SELECT U_ID, U_LOGIN, U_PASSWORD, U_CONTACTID, U_OTPTYPE, U_OTPSECRET, U_2FA, U_LOCKED, "
                    "U_LANGUAGE, U_PWEXPIRE, U_TIMEZONE, TZ_NAME, U_RANDOM, U_ACTIVITYALERT, CUST_ID, CUST_IDLEFT, "
                    "CUST_IDRIGHT, CUST_LOCKED, CUST_CRYPTOSALT FROM USERS INNER JOIN CUSTOMERS ON U_CUSTOMERID = "
                    "CUST_ID LEFT JOIN TIMEZONES ON TZ_ID=U_TIMEZONE WHERE U_LOGIN=:1 AND U_DELETED=0"));
                s->bindString(login.c_str());
            } else {
                std::vector<unsigned char> d = Hash::hash(password, Hash::SHA384);
                digestText = Base64::encode(d.data(), d.size());
                s.reset(db.prepare(
                    "SELECT SSO_ID, SSO_EXITURL, U_ID, U_LOGIN, U_PASSWORD, U_CONTACTID, U_OTPTYPE, U_OTPSECRET, "
                    "U_2FA, U_LOCKED, U_LANGUAGE, U_PWEXPIRE, U_TIMEZONE, TZ_NAME, U_RANDOM, U_ACTIVITYALERT, CUST_ID, "
                    "CUST_IDLEFT, CUST_IDRIGHT, CUST_LOCKED, CUST_CRYPTOSALT FROM SSO, USERS INNER JOIN CUSTOMERS ON "
                    "U_CUSTOMERID = CUST_ID LEFT JOIN TIMEZONES ON TZ_ID=U_TIMEZONE WHERE SSO_TYPE=0 AND "
                    "SSO_TOKEN=:1 AND SSO_TS > :2 AND SSO_USERID=U_ID AND U_DELETED=0"));
                s->bindString(digestText.c_str());
                s->bindDateTime(ssoCutoff);
            }
            s->execute();
            DB::Row* row = s->fetchRow();
            if (!row) {
                s.reset();
                if (method == Method::Password)
                    refuseCounted("Unknown user '" + shownLogin + "' (IP: " + clientIp + ")", Http::UNAUTHORIZED,
                                  I18n::gettext(getLanguage(), unknownText));
                refuseCounted("Invalid or expired SSO token (IP: " + clientIp + ")", Http::UNAUTHORIZED,
                              I18n::gettext(getLanguage(), "Invalid or expired SSO token"));
            }
            // Checked above; a password changed since then is not the one
            // that was verified.
            if (method == Method::Password && col(*row, "U_PASSWORD") != verifiedHash) {
                s.reset();
                refuseCounted("Invalid password for user '" + shownLogin + "' (IP: " + clientIp + ")",
                              Http::UNAUTHORIZED, I18n::gettext(getLanguage(), unknownText));
            }
            uint32_t ssoId = 0;
            if (method == Method::Sso) {
                ssoId = row->uint32("SSO_ID");
                if (!row->isNull("SSO_EXITURL"))
                    _exitUrl = col(*row, "SSO_EXITURL");
            }
            _userType = USER_PANEL;
            _contactId = row->uint32("U_CONTACTID");
            _userId = _realUserId = row->uint32("U_ID");
            _userName = _realUserName = col(*row, "U_LOGIN");
            takeAccountColumns(*row);
            if (!row->isNull("U_PWEXPIRE"))
                _passwordExpired = Date(row->datetime("U_PWEXPIRE")) <= Date();
            otpType = row->uint32("U_OTPTYPE");
            twoFactor = row->uint32("U_2FA");
            if (!row->isNull("U_OTPSECRET"))
                otpSecret = Crypt::decrypt(row->string("U_OTPSECRET"));
            activityAlert = row->uint32("U_ACTIVITYALERT");
            s.reset();
            if (ssoId) {
                std::unique_ptr<DB::Statement> d(db.prepare("DELETE FROM SSO WHERE SSO_ID=:1"));
                d->bindUInt32(&ssoId);
                d->execute();
            }
        }

        // Identity common to every method.
        if (_cryptosalt.empty())
            _cryptosalt = UserInfo::fallbackSalt(db);
        _loginIp = clientIp;
        if (randomText.empty())
            randomText = kRandomPlaceholder;
        if (deviceKey.empty())
            deviceKey = randomText;

        const bool hasExtra = extra && extra->is_object();
        auto has = [&](const char* name) { return hasExtra && extra->contains(name); };

        // Second factor of a password login.
        if (method == Method::Password && (otpType != 0 || twoFactor != 0)) {
            bool passed = false;
            bool tryCookie = has("authCookie");
            if (has("otp") || has("webauthn")) {
                if (has("authCookie")) {
                    tryCookie = true;
                } else if (otpType == Otp::TOTP && has("otp")) {
                    const json& code = (*extra)["otp"];
                    if (!code.is_string()) {
                        tx->rollback();
                        throw Http::exception(Http::BAD_REQUEST, "OTP token is not a string");
                    }
                    const std::string otp = code.get<std::string>();
                    if (!Otp::check(otpSecret, otp, Otp::TOTP, time(nullptr), otpStep)) {
                        // A wrong code after a right password counts like a
                        // wrong password: six digits must not be guessable.
                        tx->commit();
                        logIpAbuse(db, IP_LOGIN_FAILED);
                        throw Http::exception(Http::UNAUTHORIZED, I18n::gettext(getLanguage(), "Invalid OTP code"));
                    }
                    uint32_t user = _userId;
                    std::unique_ptr<DB::Statement> s(
                        db.prepare("SELECT S_ID FROM SESSIONS WHERE S_USERID=:1 AND S_LOGINTOKEN=:2"));
                    s->bindUInt32(&user);
                    s->bindString(otp.c_str());
                    s->execute();
                    bool used = s->fetchRow() != nullptr;
                    s.reset();
                    // A session row tells of a use only while the session
                    // lasts, and an approval writes none: the user's last
                    // accepted step does on every path.
                    s.reset(db.prepare("SELECT U_OTPSTEP FROM USERS WHERE U_ID=:1"));
                    s->bindUInt32(&user);
                    s->execute();
                    if (DB::Row* row = s->fetchRow(); row && !row->isNull("U_OTPSTEP") &&
                                                      otpStep <= row->uint32("U_OTPSTEP"))
                        used = true;
                    s.reset();
                    if (used) {
                        tx->commit();
                        logInfo("Login failed for user '" + shownLogin +
                                "' - OTP code was recently used for another session (IP: " + clientIp + ")");
                        throw Http::exception(
                            Http::UNAUTHORIZED,
                            I18n::gettext(getLanguage(),
                                          "This OTP code was already used to log in. Please use the next valid code."));
                    }
                    loginToken = otp;
                    passed = true;
                } else if (twoFactor == 1 && has("webauthn")) {
                    const json& w = (*extra)["webauthn"];
                    bool valid = w.is_object() && w.contains("rawId") && w["rawId"].is_string();
                    for (const char* name : {"authenticatorData", "clientDataJSON", "signature"})
                        valid = valid && w.contains(name) && isStandardBase64(w[name]);
                    if (!valid) {
                        tx->rollback();
                        logClientData("Invalid/incomplete WebAuthn data: ", w);
                        throw Http::exception(Http::BAD_REQUEST, "Invalid/incomplete WebAuthn data");
                    }
                    const bool verified = assertionOrRefusal([&] {
                        return Objects::WebAuthn::WebAuthn::validate(
                            db, request.getServerUrl("http"), _userId, w["rawId"].get<std::string>(),
                            bytesOf(w["authenticatorData"]), bytesOf(w["clientDataJSON"]), bytesOf(w["signature"]));
                    });
                    if (!verified) {
                        tx->rollback();
                        throw Http::exception(Http::UNAUTHORIZED, "WebAuthn authentication failed");
                    }
                    passed = true;
                } else {
                    commitAndRefuse(Http::UNAUTHORIZED, "Authentication failed");
                }
            }
            if (!passed && tryCookie && !randomText.empty()) {
                const json& proof = (*extra)["authCookie"];
                if (proof.is_string() &&
                    websession::checkAuthCookie(db, _userId, randomText, proof.get<std::string>(), 0))
                    passed = true;
            }
            if (!passed) {
                json ask = json::object();
                if (otpType != 0)
                    ask["otp"] = true;
                if (twoFactor != 0)
                    ask["webauthn"] =
                        Objects::WebAuthn::WebAuthn::getAuthDetails(db, request.getServerUrl("http"), _userId);
                if (!has("authCookie"))
                    ask["challenge"] = randomText;
                tx->commit();
                throw AuthRequiredException(ask);
            }
            if (has("cookieRequested")) {
                const json& days = (*extra)["cookieRequested"];
                if (!days.is_number()) {
                    tx->rollback();
                    throw Http::exception(Http::BAD_REQUEST, "AuthCookie request is not a number");
                }
                const double value = days.get<double>();
                const unsigned n = value >= 0 && value < 4294967296.0 ? static_cast<unsigned>(value) : 0;
                if (n != 30 && n != 60 && n != 90) {
                    tx->rollback();
                    throw Http::exception(Http::BAD_REQUEST, "Invalid AuthCookie validity");
                }
                const std::string cookie = StringUtil::createRandomString(websession::kCookieLength, kRandomAlphabet);
                const std::string stored = Crypt::encrypt(cookie);
                Date expire;
                expire.addYMD(0, 0, n);
                uint32_t user = _userId;
                std::unique_ptr<DB::Statement> s(db.prepare(
                    "INSERT INTO AUTHCOOKIES (AC_USERID, AC_EXPIRE, AC_COOKIE, AC_TYPE) VALUES (:1, :2, :3, 0)"));
                s->bindUInt32(&user);
                s->bindDateTime(expire);
                s->bindString(stored.c_str());
                s->execute();
                _authCookie = cookie;
            }
        }

        // A user who wants to hear of new devices proves a known one first.
        if (activityAlert == 1 && method == Method::Password && otpType == 0 && twoFactor == 0 &&
            !has("deviceCookie")) {
            tx->commit();
            throw AuthRequiredException(json{{"deviceChallenge", deviceKey}});
        }

        // Rights and account state. A login reads the rights afresh: also
        // those another process (an administrator's tool) wrote, which the
        // kept rights would otherwise show only after their age runs out.
        if (_userType == USER_PANEL) {
            RightsCache::forget(_customerId, getUserId());
            loadPermissions(db);
            uint32_t user = _userId;
            {
                std::unique_ptr<DB::Statement> s(db.prepare("DELETE FROM PWRECOVER WHERE PW_USERID=:1"));
                s->bindUInt32(&user);
                s->execute();
            }
            if (!hasPermission(Rights::PANEL_LOGIN)) {
                tx->rollback();
                throw Http::exception(Http::UNAUTHORIZED, "Not permitted for web login");
            }
        } else {
            _permissions.clear();
            _permissions.emplace_back(2, 14);
            _crud = CRUD_READ | CRUD_UPDATE;
        }
        const std::string logName = method == Method::Password || method == Method::Mailbox ? shownLogin : "";
        auto lockRefusal = [&](const char* what, const char* text) {
            logInfo("Login failed for user '" + logName + "' - customer account is " + what + " (IP: " + clientIp +
                    ")");
            commitAndRefuse(Http::UNAUTHORIZED, I18n::gettext(getLanguage(), text));
        };
        if (userLocked == 1) {
            logInfo("Login failed for user '" + logName + "' - user account is locked (IP: " + clientIp + ")");
            commitAndRefuse(Http::UNAUTHORIZED, I18n::gettext(getLanguage(), "Your user account is locked - please "
                                                                              "contact your administrator."));
        }
        if (customerLocked == 1)
            lockRefusal("locked", "Your customer account is locked - please contact your administrator.");
        if (customerLocked == 2)
            lockRefusal("suspended", "Your customer account is suspended - please contact your administrator.");
        {
            std::unique_ptr<DB::Statement> s(
                db.prepare("SELECT CUST_ID, CUST_LOCKED FROM CUSTOMERS WHERE CUST_IDLEFT < :1 AND CUST_IDRIGHT > :2 "
                           "AND CUST_LOCKED > 0 ORDER BY CUST_IDLEVEL DESC"));
            s->bindUInt32(&idLeft);
            s->bindUInt32(&idRight);
            s->execute();
            const bool indirect = s->fetchRow() != nullptr;
            s.reset();
            if (indirect)
                lockRefusal("indirectly locked or suspended",
                            "Your customer account is indirectly locked or suspended - please contact your "
                            "administrator.");
        }

        // Other sessions of the same user.
        if (!authOnly) {
            bool allowed = false;
            if (const char* concurrent = QvDefaults::get("login.concurrent", nullptr))
                for (const auto& name : StringUtil::split<std::list<std::string>>(concurrent, " \t\r\n", true, false))
                    if (name == login)
                        allowed = true;
            if (!allowed) {
                uint32_t user = _userId, type = _userType;
                std::vector<uint32_t> others;
                std::string firstIp;
                {
                    std::unique_ptr<DB::Statement> s(db.prepare(
                        "SELECT S_ID, S_IP FROM SESSIONS WHERE S_USERID=:1 AND S_USERTYPE=:2 AND S_REALUID IS NULL"));
                    s->bindUInt32(&user);
                    s->bindUInt32(&type);
                    s->execute();
                    while (DB::Row* row = s->fetchRow()) {
                        if (others.empty())
                            firstIp = row->isNull("S_IP") ? "(null)" : col(*row, "S_IP");
                        others.push_back(row->uint32("S_ID"));
                    }
                }
                if (!others.empty()) {
                    const bool confirmed = has("confirm") && (*extra)["confirm"].is_boolean() &&
                                           (*extra)["confirm"].get<bool>();
                    if (method == Method::Sso || confirmed) {
                        const Takeover by{_userId, _userType, clientIp};
                        for (uint32_t id : others)
                            takeOver(db, id, by);
                    } else {
                        std::string message =
                            I18n::gettext(getLanguage(), "You're already logged in from IP %s. Do you want to "
                                                         "proceed? The existing session will be terminated.");
                        const size_t mark = message.find("%s");
                        if (mark != std::string::npos)
                            message.replace(mark, 2, firstIp);
                        json ask{{"confirm",
                                  {{"title", I18n::gettext(getLanguage(), "Already logged in")}, {"message", message}}}};
                        tx->commit();
                        throw AuthRequiredException(ask);
                    }
                }
            }
        }

        // A new challenge for remember-me proofs after each second-factor
        // login.
        if ((method == Method::Password || method == Method::Sso) && (otpType != 0 || twoFactor != 0)) {
            const std::string fresh = StringUtil::createRandomString(32, kRandomAlphabet);
            uint32_t user = _userId;
            std::unique_ptr<DB::Statement> s(db.prepare("UPDATE USERS SET U_RANDOM=:1 WHERE U_ID=:2"));
            s->bindString(fresh.c_str());
            s->bindUInt32(&user);
            s->execute();
        }

        {
            std::unique_ptr<DB::Statement> s(db.prepare("SELECT * FROM QUINTOVALE WHERE QV_KEY=:1"));
            s->bindString("maintenance");
            s->execute();
            DB::Row* row = s->fetchRow();
            const bool maintenance = row && col(*row, "QV_VALUE") == "1";
            s.reset();
            if (maintenance && !hasPermission(Rights::PANEL_ADMIN)) {
                tx->rollback();
                throw Http::exception(Http::SERVICE_UNAVAILABLE,
                                      "Maintenance mode - login only allowed for administrators");
            }
        }

        takeCookie(request);
        if (_sessionCookie == 0)
            _sessionCookie = websession::cookieRandom();

        if (!loginToken.empty()) {
            // The step is taken only by a login that succeeds; of two logins
            // with the same code at once, the second finds it taken.
            uint32_t user = _userId;
            std::unique_ptr<DB::Statement> s(db.prepare(
                "UPDATE USERS SET U_OTPSTEP=:1 WHERE U_ID=:2 AND (U_OTPSTEP IS NULL OR U_OTPSTEP < :3)"));
            s->bindUInt32(&otpStep);
            s->bindUInt32(&user);
            s->bindUInt32(&otpStep);
            s->execute();
            if (s->affectedRows() == 0) {
                s.reset();
                tx->rollback();
                throw Http::exception(
                    Http::UNAUTHORIZED,
                    I18n::gettext(getLanguage(), "This OTP code was already used to log in. Please use the next valid code."));
            }
        }

        if (_userType == USER_PANEL)
            rememberNetwork(db, _userId, network);
        if (!authOnly) {
            create(db, request, loginToken);
            if (_userType == USER_PANEL)
                DbLog::log(db, *this, DbLog::MOD_PANEL, DbLog::LEVEL_INFO, DbLog::EV_LOGIN, "Successfully logged in",
                           clientIp);
        }
        tx->commit();
    }

    // A new device is remembered on its own, after the login is committed.
    if (activityAlert == 1 && (method == Method::Password || method == Method::Passkey)) {
        const bool hasExtra = extra && extra->is_object();
        if (hasExtra && extra->contains("deviceCookie") && (*extra)["deviceCookie"].is_string() &&
            websession::checkAuthCookie(db, _userId, deviceKey, (*extra)["deviceCookie"].get<std::string>(), 1))
            return;
        const std::string cookie = StringUtil::createRandomString(websession::kCookieLength, kRandomAlphabet);
        const std::string stored = Crypt::encrypt(cookie);
        Date expire;
        expire.addYMD(1, 0, 0);
        uint32_t user = _userId;
        {
            std::unique_ptr<DB::Statement> s(db.prepare(
                "INSERT INTO AUTHCOOKIES (AC_USERID, AC_EXPIRE, AC_COOKIE, AC_TYPE) VALUES (:1, :2, :3, 1)"));
            s->bindUInt32(&user);
            s->bindDateTime(expire);
            s->bindString(stored.c_str());
            s->execute();
        }
        _deviceCookie = cookie;
        HtmlMail::sendMail(
            db, request, static_cast<uint64_t>(_userId), I18n::gettext(getLanguage(), "Login with new device"),
            I18n::gettext(getLanguage(),
                          "Your access data at **[link](###URL###){raw}** has been used with a new device:\n\nIP "
                          "address: ###IP###\nTime: ###TS###\n\n**If this was you**: everything is fine, we will "
                          "remember this device for one year from the last successful registration.\n\n**If this was "
                          "not you**: your access data may have been compromised. In this case, you should log in "
                          "immediately and change your password.\n"));
    }
}
