// The login: who gets a browser session, with which second factor, and
// what the browser must send next when one step is missing.

#include "server/Session/AuthCookie.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/HashedAhead.h"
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
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

const char kRandomAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXZYabcdefghijklmnopqrstuvwxzy1234567890";
// Stands for a user without a random text of its own.
const char kRandomPlaceholder[] = "qvNoRandom0";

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
    // Password hashes are slow on purpose: a flood of wrong passwords
    // takes no more cores than the hash threads the saves' hashes share
    // (the check runs there, see HashedAhead), at their low priority. The
    // panel runs its logins on the login queue, whose threads are no more
    // than these.
    return WebSession::checkPassword(password, stored.c_str());
}

// Of one network, or (network empty) of all.
uint64_t accountFailures(DB::Connection& db, uint32_t userId, const std::string& network)
{
    Date since(time(nullptr) - kAccountFailWindow);
    auto s =
        db.prepare(network.empty() ? "SELECT COUNT(*) AS CNT FROM ACCOUNTFAILS WHERE AF_USERID=:1 AND AF_TS > :2"
                                   : "SELECT COUNT(*) AS CNT FROM ACCOUNTFAILS WHERE AF_USERID=:1 AND AF_TS > :2 AND "
                                     "AF_NETWORK=:3");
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
        auto s = db.prepare("DELETE FROM ACCOUNTFAILS WHERE AF_USERID=:1 AND AF_TS <= :2");
        s->bindUInt32(&userId);
        s->bindDateTime(since);
        s->execute();
    }
    {
        auto s = db.prepare("INSERT INTO ACCOUNTFAILS (AF_USERID, AF_TS, AF_NETWORK) VALUES (:1, :2, :3)");
        s->bindUInt32(&userId);
        s->bindDateTime(now);
        s->bindString(network.c_str());
        s->execute();
    }
    if (accountFailures(db, userId, "") == kAccountFailLimit)
        DbLog::log(db, customerId, userId, 0, LogEvents::LOGIN, DbLog::LEVEL_INFO,
                   "Password logins from unknown devices and networks stopped for an hour after too many failed "
                   "logins",
                   clientIp.c_str());
}

bool usedNetwork(DB::Connection& db, uint32_t userId, const std::string& network)
{
    Date since(time(nullptr) - kKnownNetworkDays * 86400);
    auto s =
        db.prepare("SELECT COUNT(*) AS CNT FROM LOGINNETWORKS WHERE LN_USERID=:1 AND LN_NETWORK=:2 AND LN_TS > :3");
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
        auto s = db.prepare("DELETE FROM LOGINNETWORKS WHERE LN_USERID=:1 AND LN_TS < :2");
        s->bindUInt32(&userId);
        s->bindDateTime(old);
        s->execute();
    }
    // Looked up rather than judged by the UPDATE's count: MariaDB counts
    // only rows it changed, and a second login within the same second
    // changes none. Two first logins at once may both insert; either row
    // tells the same.
    const bool known = usedNetwork(db, userId, network);
    auto s = db.prepare(known ? "UPDATE LOGINNETWORKS SET LN_TS=:1 WHERE LN_USERID=:2 AND LN_NETWORK=:3"
                              : "INSERT INTO LOGINNETWORKS (LN_TS, LN_USERID, LN_NETWORK) VALUES (:1, :2, :3)");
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
    return Objects::HashedAhead::slotCount();
}

bool WebSession::fromKnownPlace(DB::Connection& db, const std::string& login, const json* extra,
                                const std::string& peerAddress)
{
    if (login.empty() || login.find('@') != std::string::npos)
        return false;
    uint32_t userId = 0;
    std::string random;
    {
        auto s = db.prepare("SELECT U_ID, U_RANDOM FROM USERS WHERE U_LOGIN=:1 AND U_DELETED=0");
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

// One login attempt: the request, and what the identity lookup of its
// method found, carried from that method's step to the shared finish.
struct WebSession::LoginAttempt {
    enum class Method { Password, Mailbox, Sso, Passkey };

    LoginAttempt(const HttpRequest& request, const std::string& login, const std::string& password, const json* extra,
                 const std::string& language, bool authOnly)
        : request(request), login(login), password(password), extra(extra), language(language), authOnly(authOnly),
          clientIp(request.getPeerAddr()), network(networkOf(clientIp)),
          shownLogin(StringUtil::hexEscapeNonPrintable(login))
    {
    }

    bool has(const char* name) const { return extra && extra->is_object() && extra->contains(name); }
    const json& member(const char* name) const { return (*extra)[name]; }

    const HttpRequest& request;
    const std::string& login;
    const std::string& password;
    const json* const extra;
    const std::string& language;
    const bool authOnly;
    const std::string clientIp;
    const std::string network;
    // Login names reach the log only with control characters escaped, so a
    // client cannot write lines of its own.
    const std::string shownLogin;
    Method method = Method::Password;

    DB::Connection db;
    std::string salt;
    // Held until this attempt is judged and, when it failed, counted.
    std::shared_ptr<void> hold;

    uint32_t otpType = 0, twoFactor = 0, userLocked = 0, customerLocked = 0, activityAlert = 0;
    uint32_t idLeft = 0, idRight = 0, otpStep = 0;
    std::string randomText, otpSecret, loginToken, deviceKey;
    // The days of a remember-me cookie asked for with the second factor;
    // issued only once nothing can refuse the login any more.
    unsigned cookieDays = 0;
};

namespace {

const char kUnknownText[] = "Unknown user or invalid password";
const char kOtpUsedText[] = "This OTP code was already used to log in. Please use the next valid code.";

// The customer and user columns every identity lookup selects.
const char kAccountColumns[] = "U_ID, U_LOGIN, U_CONTACTID, U_LOCKED, U_LANGUAGE, U_TIMEZONE, U_RANDOM, "
                               "U_ACTIVITYALERT, CUST_ID, CUST_IDLEFT, CUST_IDRIGHT, CUST_LOCKED, CUST_CRYPTOSALT, "
                               "TZ_NAME";

// A passkey login without the browser's answer gets a challenge: 32 random
// bytes and the time, with a MAC under the session salt, so that checking
// it later needs no stored state.
[[noreturn]] void throwPasskeyChallenge()
{
    DB::Connection db = DbPool::getConnection();
    const std::string& salt = WebSession::loadSessionSalt(db);
    std::vector<unsigned char> c(56);
    std::vector<unsigned char> random(32);
    common::Util::fillRandom(random);
    std::copy(random.begin(), random.end(), c.begin());
    uint64_t now = static_cast<uint64_t>(time(nullptr));
    for (int i = 0; i < 8; i++)
        c[32 + i] = static_cast<unsigned char>(now >> (8 * (7 - i)));
    std::vector<unsigned char> mac =
        Hash::hash(salt + std::string(reinterpret_cast<const char*>(c.data()), 40) + salt, Hash::SHA256);
    std::copy(mac.begin(), mac.begin() + 16, c.begin() + 40);
    throw WebSession::AuthRequiredException(json{{"challenge", Base64::encode(c.data(), c.size())}});
}

// A refusal that keeps what the transaction wrote (a spent step, a deleted
// recovery request).
[[noreturn]] void commitAndRefuse(DB::Transaction& tx, Http::Status status, const std::string& text)
{
    tx.commit();
    throw Http::exception(status, text);
}

} // namespace

void WebSession::login(const HttpRequest& request, const std::string& login, const std::string& password,
                       const json* extra, const std::string& language, bool authOnly)
{
    if (!language.empty())
        setLanguage(language);

    // A NUL would cut the name short in the database layer and log in as
    // its prefix; no login name holds a control character.
    for (unsigned char c : login)
        if (c < 0x20 || c == 0x7f)
            throw Http::exception(Http::UNAUTHORIZED, "Invalid login");

    LoginAttempt a(request, login, password, extra, language, authOnly);
    using Method = LoginAttempt::Method;
    if (!login.empty()) {
        a.method = login.find('@') != std::string::npos ? Method::Mailbox : Method::Password;
    } else if (!extra) {
        if (password.empty())
            throw Http::exception(Http::UNAUTHORIZED, "Invalid login");
        a.method = Method::Sso;
    } else {
        if (!extra->is_object() || !extra->contains("passkey"))
            throw Http::exception(Http::UNAUTHORIZED, "Invalid login");
        const json& pk = (*extra)["passkey"];
        if (!pk.is_object() || !pk.contains("rawId"))
            throwPasskeyChallenge();
        a.method = Method::Passkey;
    }

    a.db = DbPool::getConnection();
    a.salt = loadSessionSalt(a.db);
    checkIpBlocking(a.db, IP_LOGIN_FAILED);
    a.hold = holdAttempt(a.db, IP_LOGIN_FAILED);

    switch (a.method) {
    case Method::Password:
        loginWithPassword(a);
        break;
    case Method::Mailbox:
        loginWithMailbox(a);
        break;
    case Method::Sso:
        loginWithSso(a);
        break;
    case Method::Passkey:
        loginWithPasskey(a);
        break;
    }
    rememberNewDevice(a);
}

void WebSession::refuseCounted(LoginAttempt& a, DB::Transaction* tx, const std::string& logLine,
                               const std::string& text)
{
    // Rolled back first: the count below must outlive the attempt's work.
    if (tx && tx->open())
        tx->rollback();
    logInfo(logLine);
    logIpAbuse(a.db, IP_LOGIN_FAILED);
    throw Http::exception(Http::UNAUTHORIZED, text);
}

void WebSession::takeAccount(LoginAttempt& a, DB::Row& row, UserType type)
{
    _userType = type;
    _userId = _realUserId = row.uint32(type == USER_MAILBOX ? "MB_ID" : "U_ID");
    if (type == USER_MAILBOX) {
        _userName = _realUserName = a.login;
    } else {
        _contactId = row.uint32("U_CONTACTID");
        _userName = _realUserName = col(row, "U_LOGIN");
        a.activityAlert = row.uint32("U_ACTIVITYALERT");
    }
    _customerId = _realCustomerId = row.uint32("CUST_ID");
    _cryptosalt = col(row, "CUST_CRYPTOSALT");
    a.userLocked = row.uint32("U_LOCKED");
    a.customerLocked = row.uint32("CUST_LOCKED");
    a.idLeft = row.uint32("CUST_IDLEFT");
    a.idRight = row.uint32("CUST_IDRIGHT");
    a.randomText = col(row, "U_RANDOM");
    _timeZone = row.isNull("TZ_NAME") ? "Europe/Berlin" : col(row, "TZ_NAME");
    if (a.language.empty() && !row.isNull("U_LANGUAGE"))
        setLanguage(col(row, "U_LANGUAGE"));
}

void WebSession::takeSecondFactor(LoginAttempt& a, DB::Row& row)
{
    if (!row.isNull("U_PWEXPIRE"))
        _passwordExpired = Date(row.datetime("U_PWEXPIRE")) <= Date();
    a.otpType = row.uint32("U_OTPTYPE");
    a.twoFactor = row.uint32("U_2FA");
    if (!row.isNull("U_OTPSECRET"))
        a.otpSecret = Crypt::decrypt(row.string("U_OTPSECRET"));
}

// Identity common to every method, once its lookup's statement is closed.
void WebSession::settleIdentity(LoginAttempt& a)
{
    if (_cryptosalt.empty())
        _cryptosalt = UserInfo::fallbackSalt(a.db);
    _loginIp = a.clientIp;
    if (a.randomText.empty())
        a.randomText = kRandomPlaceholder;
    if (a.deviceKey.empty())
        a.deviceKey = a.randomText;
}

void WebSession::loginWithPassword(LoginAttempt& a)
{
    // The password is checked before any transaction and with the connection
    // given back: the hash takes tens of milliseconds, and on SQLite the one
    // connection would stall every other request meanwhile.
    bool known = false;
    uint32_t knownId = 0, knownCustomer = 0;
    std::string verifiedHash, knownRandom;
    {
        auto s =
            a.db.prepare("SELECT U_ID, U_CUSTOMERID, U_PASSWORD, U_RANDOM FROM USERS WHERE U_LOGIN=:1 AND U_DELETED=0");
        s->bindString(a.login.c_str());
        s->execute();
        if (DB::Row* row = s->fetchRow()) {
            known = true;
            knownId = row->uint32("U_ID");
            knownCustomer = row->uint32("U_CUSTOMERID");
            verifiedHash = col(*row, "U_PASSWORD");
            knownRandom = col(*row, "U_RANDOM");
        }
    }
    if (known && !provesDevice(a.db, knownId, knownRandom, a.extra) &&
        (accountFailures(a.db, knownId, a.network) >= kNetworkFailLimit ||
         (accountFailures(a.db, knownId, "") >= kAccountFailLimit && !usedNetwork(a.db, knownId, a.network)))) {
        logInfo("Login failed for user '" + a.shownLogin + "' - too many failed logins of the account (IP: " +
                a.clientIp + ")");
        logIpAbuse(a.db, IP_LOGIN_FAILED);
        throw Http::exception(Http::UNAUTHORIZED,
                              I18n::gettext(getLanguage(), "Too many failed logins - please try again later."));
    }
    // While other logins wait for the hash threads, a name that does not
    // exist is refused without the stand-in hash: it would only take a
    // thread from a real login. Its answer then comes sooner, but no
    // sooner than the queue let it run.
    const bool standIn = known || !(LoginQueue::onQueueThread() && LoginQueue::othersWaiting());
    bool matched = false;
    if (!a.password.empty() && standIn) {
        a.db = DB::Connection();
        matched = verifyPassword(a.password, known ? verifiedHash : dummyHash());
        a.db = DbPool::getConnection();
    }
    if (!known)
        refuseCounted(a, nullptr, "Unknown user '" + a.shownLogin + "' (IP: " + a.clientIp + ")",
                      I18n::gettext(getLanguage(), kUnknownText));
    if (!matched) {
        recordAccountFailure(a.db, knownId, knownCustomer, a.network, a.clientIp);
        refuseCounted(a, nullptr, "Invalid password for user '" + a.shownLogin + "' (IP: " + a.clientIp + ")",
                      I18n::gettext(getLanguage(), kUnknownText));
    }

    // Expired sessions are freed only once the password is right: they are
    // never loaded again anyway, and a flood of wrong passwords would
    // otherwise pay a transaction each on the one connection. The user's
    // own expired sessions must be gone before the other sessions are
    // looked at.
    purgeExpired(a.db);

    DB::Transaction tx(a.db);
    bool found = false, same = false;
    {
        const std::string sql =
            std::string("SELECT U_PASSWORD, U_OTPTYPE, U_OTPSECRET, U_2FA, U_PWEXPIRE, ") + kAccountColumns +
            " FROM USERS INNER JOIN CUSTOMERS ON U_CUSTOMERID = CUST_ID LEFT JOIN TIMEZONES ON TZ_ID=U_TIMEZONE "
            "WHERE U_LOGIN=:1 AND U_DELETED=0";
        auto s = a.db.prepare(sql.c_str());
        s->bindString(a.login.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        found = row != nullptr;
        // Checked above; a password changed since then is not the one that
        // was verified.
        same = found && col(*row, "U_PASSWORD") == verifiedHash;
        if (same) {
            takeAccount(a, *row, USER_PANEL);
            takeSecondFactor(a, *row);
        }
    }
    if (!found)
        refuseCounted(a, &tx, "Unknown user '" + a.shownLogin + "' (IP: " + a.clientIp + ")",
                      I18n::gettext(getLanguage(), kUnknownText));
    if (!same)
        refuseCounted(a, &tx, "Invalid password for user '" + a.shownLogin + "' (IP: " + a.clientIp + ")",
                      I18n::gettext(getLanguage(), kUnknownText));
    settleIdentity(a);
    if (a.otpType != 0 || a.twoFactor != 0)
        passSecondFactor(a, tx);

    // A user who wants to hear of new devices proves a known one first.
    if (a.activityAlert == 1 && a.otpType == 0 && a.twoFactor == 0 && !a.has("deviceCookie")) {
        tx.commit();
        throw AuthRequiredException(json{{"deviceChallenge", a.deviceKey}});
    }
    finishLogin(a, tx);
}

void WebSession::loginWithMailbox(LoginAttempt& a)
{
    // Its password is checked the same way as a user's; inside the
    // transaction its row must still hold the password that was checked.
    const std::string sql =
        "SELECT MB_ID, MB_NAME, MB_DOMAIN, MB_PASSWORD, MB_STATUS, CUST_ID, CUST_IDLEFT, CUST_IDRIGHT, "
        "CUST_LOCKED, CUST_CRYPTOSALT, U_TIMEZONE, TZ_NAME, U_LOCKED, U_LANGUAGE, U_RANDOM FROM MAILBOXES, "
        "HOSTINGCONTRACTS, CUSTOMERS, USERS LEFT JOIN TIMEZONES ON (U_TIMEZONE=TZ_ID), USERPERMISSIONS WHERE "
        "MB_NAME=:1 AND MB_DOMAIN=:2 AND MB_WEBLOGIN=1 AND MB_CONTRACTID=HC_ID AND HC_DELETED=0 AND "
        "HC_CUSTOMERID=CUST_ID AND CUST_ID=U_CUSTOMERID AND U_DELETED=0 AND U_ID=UP_USERID AND "
        "UP_MODULEID=0 AND UP_PERMISSIONID=0";
    const size_t at = a.login.find('@');
    const std::string name = a.login.substr(0, at), domain = a.login.substr(at + 1);
    const std::string unknownLine = "Unknown e-mail user '" + a.shownLogin + "' (IP: " + a.clientIp + ")";
    const std::string invalidLine = "Invalid password for e-mail user '" + a.shownLogin + "' (IP: " + a.clientIp + ")";

    bool known = false;
    std::string verified;
    {
        auto s = a.db.prepare(sql.c_str());
        s->bindString(name.c_str());
        s->bindString(domain.c_str());
        s->execute();
        if (DB::Row* row = s->fetchRow()) {
            known = true;
            verified = col(*row, "MB_PASSWORD");
        }
    }
    if (!known)
        refuseCounted(a, nullptr, unknownLine, I18n::gettext(getLanguage(), kUnknownText));
    a.db = DB::Connection();
    const bool matched = Objects::Mailbox::checkPassword(a.password, verified, true);
    a.db = DbPool::getConnection();
    if (!matched)
        refuseCounted(a, nullptr, invalidLine, I18n::gettext(getLanguage(), kUnknownText));

    purgeExpired(a.db);

    DB::Transaction tx(a.db);
    bool found = false, same = false;
    {
        auto s = a.db.prepare(sql.c_str());
        s->bindString(name.c_str());
        s->bindString(domain.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        found = row != nullptr;
        same = found && col(*row, "MB_PASSWORD") == verified;
        if (same)
            takeAccount(a, *row, USER_MAILBOX);
    }
    if (!found)
        refuseCounted(a, &tx, unknownLine, I18n::gettext(getLanguage(), kUnknownText));
    if (!same)
        refuseCounted(a, &tx, invalidLine, I18n::gettext(getLanguage(), kUnknownText));
    settleIdentity(a);
    finishLogin(a, tx);
}

void WebSession::loginWithSso(LoginAttempt& a)
{
    purgeExpired(a.db);
    spendSsoToken(a);
    DB::Transaction tx(a.db);
    settleIdentity(a);
    finishLogin(a, tx);
}

// A token opens one login attempt: it is spent on its own, before anything
// can refuse the login, so that a refused attempt (a missing right,
// maintenance) cannot leave it to be used again within its minute.
void WebSession::spendSsoToken(LoginAttempt& a)
{
    const std::string refusedLine = "Invalid or expired SSO token (IP: " + a.clientIp + ")";
    DB::Transaction tx(a.db);
    const std::vector<unsigned char> d = Hash::hash(a.password, Hash::SHA384);
    const std::string digest = Base64::encode(d.data(), d.size());
    const Date cutoff(time(nullptr) - 60);
    uint32_t ssoId = 0;
    {
        const std::string sql =
            std::string("SELECT SSO_ID, SSO_EXITURL, U_OTPTYPE, U_OTPSECRET, U_2FA, U_PWEXPIRE, ") + kAccountColumns +
            " FROM SSO, USERS INNER JOIN CUSTOMERS ON U_CUSTOMERID = CUST_ID LEFT JOIN TIMEZONES ON "
            "TZ_ID=U_TIMEZONE WHERE SSO_TYPE=0 AND SSO_TOKEN=:1 AND SSO_TS > :2 AND SSO_USERID=U_ID AND "
            "U_DELETED=0";
        auto s = a.db.prepare(sql.c_str());
        s->bindString(digest.c_str());
        s->bindDateTime(cutoff);
        s->execute();
        if (DB::Row* row = s->fetchRow()) {
            ssoId = row->uint32("SSO_ID");
            if (!row->isNull("SSO_EXITURL"))
                _exitUrl = col(*row, "SSO_EXITURL");
            takeAccount(a, *row, USER_PANEL);
            takeSecondFactor(a, *row);
        }
    }
    if (ssoId == 0)
        refuseCounted(a, &tx, refusedLine, I18n::gettext(getLanguage(), "Invalid or expired SSO token"));
    auto d2 = a.db.prepare("DELETE FROM SSO WHERE SSO_ID=:1");
    d2->bindUInt32(&ssoId);
    d2->execute();
    // Another attempt with the same token spent it first.
    const bool spent = d2->affectedRows() == 1;
    d2.reset();
    if (!spent)
        refuseCounted(a, &tx, refusedLine, I18n::gettext(getLanguage(), "Invalid or expired SSO token"));
    tx.commit();
}

void WebSession::loginWithPasskey(LoginAttempt& a)
{
    purgeExpired(a.db);
    {
        Date old(time(nullptr) - 86400);
        auto s = a.db.prepare("DELETE FROM PASSKEY WHERE PK_TS < :1");
        s->bindDateTime(old);
        s->execute();
    }
    DB::Transaction tx(a.db);
    const json& pk = a.member("passkey");
    bool valid = pk["rawId"].is_string();
    for (const char* name : {"authenticatorData", "clientDataJSON", "signature", "userHandle"})
        valid = valid && pk.contains(name) && isStandardBase64(pk[name]);
    if (!valid) {
        logClientData("Invalid/incomplete Passkey data: ", pk);
        throw Http::exception(Http::BAD_REQUEST, "Invalid/incomplete WebAuthn data");
    }
    uint64_t fidoId = assertionOrRefusal([&] {
        return Objects::WebAuthn::WebAuthn::validate(
            a.db, a.request.getServerUrl("http"), pk["rawId"].get<std::string>(), bytesOf(pk["authenticatorData"]),
            bytesOf(pk["clientDataJSON"]), bytesOf(pk["signature"]), bytesOf(pk["userHandle"]), &a.deviceKey, a.salt);
    });
    if (fidoId == 0)
        refuseCounted(a, &tx, "Passkey auth failed (IP: " + a.clientIp + ")", "WebAuthn authentication failed");
    bool found = false;
    {
        const std::string sql = std::string("SELECT ") + kAccountColumns +
            " FROM USERS INNER JOIN CUSTOMERS ON U_CUSTOMERID = CUST_ID LEFT JOIN TIMEZONES ON TZ_ID=U_TIMEZONE, "
            "FIDO WHERE FIDO.F_ID=:1 AND F_USERID=U_ID AND U_DELETED=0";
        auto s = a.db.prepare(sql.c_str());
        s->bindUInt64(&fidoId);
        s->execute();
        if (DB::Row* row = s->fetchRow()) {
            found = true;
            takeAccount(a, *row, USER_PANEL);
        }
    }
    if (!found)
        refuseCounted(a, &tx,
                      "Passkey auth failed - user not found (F_ID=" + std::to_string(fidoId) + ", IP: " + a.clientIp +
                          ")",
                      I18n::gettext(getLanguage(), kUnknownText));
    settleIdentity(a);
    finishLogin(a, tx);
}

// The second factor of a password login: a code, a security key or a
// remember-me proof; without one, what the browser may offer is asked for.
void WebSession::passSecondFactor(LoginAttempt& a, DB::Transaction& tx)
{
    bool passed = false;
    bool tryCookie = a.has("authCookie");
    if (a.has("otp") || a.has("webauthn")) {
        if (a.has("authCookie")) {
            tryCookie = true;
        } else if (a.otpType == Otp::TOTP && a.has("otp")) {
            checkOtp(a, tx);
            passed = true;
        } else if (a.twoFactor == 1 && a.has("webauthn")) {
            const json& w = a.member("webauthn");
            bool valid = w.is_object() && w.contains("rawId") && w["rawId"].is_string();
            for (const char* name : {"authenticatorData", "clientDataJSON", "signature"})
                valid = valid && w.contains(name) && isStandardBase64(w[name]);
            if (!valid) {
                logClientData("Invalid/incomplete WebAuthn data: ", w);
                throw Http::exception(Http::BAD_REQUEST, "Invalid/incomplete WebAuthn data");
            }
            const bool verified = assertionOrRefusal([&] {
                return Objects::WebAuthn::WebAuthn::validate(
                    a.db, a.request.getServerUrl("http"), _userId, w["rawId"].get<std::string>(),
                    bytesOf(w["authenticatorData"]), bytesOf(w["clientDataJSON"]), bytesOf(w["signature"]));
            });
            if (!verified)
                throw Http::exception(Http::UNAUTHORIZED, "WebAuthn authentication failed");
            passed = true;
        } else {
            commitAndRefuse(tx, Http::UNAUTHORIZED, "Authentication failed");
        }
    }
    if (!passed && tryCookie && !a.randomText.empty()) {
        const json& proof = a.member("authCookie");
        if (proof.is_string() && websession::checkAuthCookie(a.db, _userId, a.randomText, proof.get<std::string>(), 0))
            passed = true;
    }
    if (!passed) {
        json ask = json::object();
        if (a.otpType != 0)
            ask["otp"] = true;
        if (a.twoFactor != 0)
            ask["webauthn"] =
                Objects::WebAuthn::WebAuthn::getAuthDetails(a.db, a.request.getServerUrl("http"), _userId);
        if (!a.has("authCookie"))
            ask["challenge"] = a.randomText;
        tx.commit();
        throw AuthRequiredException(ask);
    }
    if (a.has("cookieRequested")) {
        const json& days = a.member("cookieRequested");
        if (!days.is_number())
            throw Http::exception(Http::BAD_REQUEST, "AuthCookie request is not a number");
        const double value = days.get<double>();
        const unsigned n = value >= 0 && value < 4294967296.0 ? static_cast<unsigned>(value) : 0;
        if (n != 30 && n != 60 && n != 90)
            throw Http::exception(Http::BAD_REQUEST, "Invalid AuthCookie validity");
        a.cookieDays = n;
    }
}

// A time-based code: right, and not spent by an earlier login.
void WebSession::checkOtp(LoginAttempt& a, DB::Transaction& tx)
{
    const json& code = a.member("otp");
    if (!code.is_string())
        throw Http::exception(Http::BAD_REQUEST, "OTP token is not a string");
    const std::string otp = code.get<std::string>();
    if (!Otp::check(a.otpSecret, otp, Otp::TOTP, time(nullptr), a.otpStep)) {
        // A wrong code after a right password counts like a wrong password:
        // six digits must not be guessable.
        tx.commit();
        logIpAbuse(a.db, IP_LOGIN_FAILED);
        throw Http::exception(Http::UNAUTHORIZED, I18n::gettext(getLanguage(), "Invalid OTP code"));
    }
    uint32_t user = _userId;
    auto s = a.db.prepare("SELECT S_ID FROM SESSIONS WHERE S_USERID=:1 AND S_LOGINTOKEN=:2");
    s->bindUInt32(&user);
    s->bindString(otp.c_str());
    s->execute();
    bool used = s->fetchRow() != nullptr;
    s.reset();
    // A session row tells of a use only while the session lasts, and an
    // approval writes none: the user's last accepted step does on every
    // path.
    s = a.db.prepare("SELECT U_OTPSTEP FROM USERS WHERE U_ID=:1");
    s->bindUInt32(&user);
    s->execute();
    if (DB::Row* row = s->fetchRow(); row && !row->isNull("U_OTPSTEP") && a.otpStep <= row->uint32("U_OTPSTEP"))
        used = true;
    s.reset();
    if (used) {
        tx.commit();
        logInfo("Login failed for user '" + a.shownLogin + "' - OTP code was recently used for another session (IP: " +
                a.clientIp + ")");
        throw Http::exception(Http::UNAUTHORIZED, I18n::gettext(getLanguage(), kOtpUsedText));
    }
    a.loginToken = otp;
}

// What every method shares once its identity is proven: rights, locks,
// other sessions, maintenance, and the session row. Refusals end tx.
void WebSession::finishLogin(LoginAttempt& a, DB::Transaction& tx)
{
    using Method = LoginAttempt::Method;
    // A login reads the rights afresh: also those another process (an
    // administrator's tool) wrote, which the kept rights would otherwise
    // show only after their age runs out.
    if (_userType == USER_PANEL) {
        RightsCache::forget(_customerId, getUserId());
        loadPermissions(a.db);
        uint32_t user = _userId;
        {
            auto s = a.db.prepare("DELETE FROM PWRECOVER WHERE PW_USERID=:1");
            s->bindUInt32(&user);
            s->execute();
        }
        if (!hasPermission(Rights::PANEL_LOGIN))
            throw Http::exception(Http::UNAUTHORIZED, "Not permitted for web login");
    } else {
        _permissions.clear();
        _permissions.emplace_back(2, 14);
        _crud = CRUD_READ | CRUD_UPDATE;
    }
    refuseLocked(a, tx);
    if (!a.authOnly)
        endOtherSessions(a, tx);

    // A new challenge for remember-me proofs after each second-factor login.
    if ((a.method == Method::Password || a.method == Method::Sso) && (a.otpType != 0 || a.twoFactor != 0)) {
        const std::string fresh = StringUtil::createRandomString(32, kRandomAlphabet);
        uint32_t user = _userId;
        auto s = a.db.prepare("UPDATE USERS SET U_RANDOM=:1 WHERE U_ID=:2");
        s->bindString(fresh.c_str());
        s->bindUInt32(&user);
        s->execute();
    }

    {
        auto s = a.db.prepare("SELECT * FROM QUINTOVALE WHERE QV_KEY=:1");
        s->bindString("maintenance");
        s->execute();
        DB::Row* row = s->fetchRow();
        const bool maintenance = row && col(*row, "QV_VALUE") == "1";
        s.reset();
        if (maintenance && !hasPermission(Rights::PANEL_ADMIN))
            throw Http::exception(Http::SERVICE_UNAVAILABLE,
                                  "Maintenance mode - login only allowed for administrators");
    }

    takeCookie(a.request);
    if (_sessionCookie == 0)
        _sessionCookie = websession::cookieRandom();

    if (!a.loginToken.empty()) {
        // The step is taken only by a login that succeeds; of two logins
        // with the same code at once, the second finds it taken.
        uint32_t user = _userId;
        auto s = a.db.prepare("UPDATE USERS SET U_OTPSTEP=:1 WHERE U_ID=:2 AND (U_OTPSTEP IS NULL OR U_OTPSTEP < :3)");
        s->bindUInt32(&a.otpStep);
        s->bindUInt32(&user);
        s->bindUInt32(&a.otpStep);
        s->execute();
        const bool taken = s->affectedRows() == 0;
        s.reset();
        if (taken)
            throw Http::exception(Http::UNAUTHORIZED, I18n::gettext(getLanguage(), kOtpUsedText));
    }

    if (a.cookieDays != 0) {
        const std::string cookie = StringUtil::createRandomString(websession::kCookieLength, kRandomAlphabet);
        const std::string stored = Crypt::encrypt(cookie);
        Date expire;
        expire.addYMD(0, 0, a.cookieDays);
        uint32_t user = _userId;
        auto s =
            a.db.prepare("INSERT INTO AUTHCOOKIES (AC_USERID, AC_EXPIRE, AC_COOKIE, AC_TYPE) VALUES (:1, :2, :3, 0)");
        s->bindUInt32(&user);
        s->bindDateTime(expire);
        s->bindString(stored.c_str());
        s->execute();
        _authCookie = cookie;
    }

    if (_userType == USER_PANEL)
        rememberNetwork(a.db, _userId, a.network);
    if (!a.authOnly) {
        create(a.db, a.request, a.loginToken);
        if (_userType == USER_PANEL)
            DbLog::log(a.db, *this, LogEvents::LOGIN, DbLog::LEVEL_INFO, "Successfully logged in", a.clientIp);
    }
    tx.commit();
}

// The user's and its customers' locks, the customers above included.
void WebSession::refuseLocked(LoginAttempt& a, DB::Transaction& tx)
{
    using Method = LoginAttempt::Method;
    const std::string logName = a.method == Method::Password || a.method == Method::Mailbox ? a.shownLogin : "";
    auto refuse = [&](const char* what, const char* text) {
        logInfo("Login failed for user '" + logName + "' - " + what + " (IP: " + a.clientIp + ")");
        commitAndRefuse(tx, Http::UNAUTHORIZED, I18n::gettext(getLanguage(), text));
    };
    if (a.userLocked == 1)
        refuse("user account is locked", "Your user account is locked - please contact your administrator.");
    if (a.customerLocked == 1)
        refuse("customer account is locked", "Your customer account is locked - please contact your administrator.");
    if (a.customerLocked == 2)
        refuse("customer account is suspended",
               "Your customer account is suspended - please contact your administrator.");
    auto s = a.db.prepare("SELECT CUST_ID, CUST_LOCKED FROM CUSTOMERS WHERE CUST_IDLEFT < :1 AND CUST_IDRIGHT > :2 "
                          "AND CUST_LOCKED > 0 ORDER BY CUST_IDLEVEL DESC");
    s->bindUInt32(&a.idLeft);
    s->bindUInt32(&a.idRight);
    s->execute();
    const bool indirect = s->fetchRow() != nullptr;
    s.reset();
    if (indirect)
        refuse("customer account is indirectly locked or suspended",
               "Your customer account is indirectly locked or suspended - please contact your administrator.");
}

// Other sessions of the same user end when the browser confirms (a single
// sign-on needs no confirmation), unless the login may run beside them.
void WebSession::endOtherSessions(LoginAttempt& a, DB::Transaction& tx)
{
    if (const char* concurrent = QvDefaults::get("login.concurrent", nullptr))
        for (const auto& name : StringUtil::split<std::list<std::string>>(concurrent, " \t\r\n", true, false))
            if (name == a.login)
                return;
    uint32_t user = _userId, type = _userType;
    std::vector<uint32_t> others;
    std::string firstIp;
    {
        auto s =
            a.db.prepare("SELECT S_ID, S_IP FROM SESSIONS WHERE S_USERID=:1 AND S_USERTYPE=:2 AND S_REALUID IS NULL");
        s->bindUInt32(&user);
        s->bindUInt32(&type);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            if (others.empty())
                firstIp = row->isNull("S_IP") ? "(null)" : col(*row, "S_IP");
            others.push_back(row->uint32("S_ID"));
        }
    }
    if (others.empty())
        return;
    const bool confirmed =
        a.has("confirm") && a.member("confirm").is_boolean() && a.member("confirm").get<bool>();
    if (a.method == LoginAttempt::Method::Sso || confirmed) {
        const Takeover by{_userId, _userType, a.clientIp};
        for (uint32_t id : others)
            takeOver(a.db, id, by);
        return;
    }
    std::string message = I18n::gettext(getLanguage(), "You're already logged in from IP %s. Do you want to "
                                                       "proceed? The existing session will be terminated.");
    const size_t mark = message.find("%s");
    if (mark != std::string::npos)
        message.replace(mark, 2, firstIp);
    json ask{{"confirm", {{"title", I18n::gettext(getLanguage(), "Already logged in")}, {"message", message}}}};
    tx.commit();
    throw AuthRequiredException(ask);
}

// A new device is remembered on its own, after the login is committed.
void WebSession::rememberNewDevice(LoginAttempt& a)
{
    using Method = LoginAttempt::Method;
    if (a.activityAlert != 1 || (a.method != Method::Password && a.method != Method::Passkey))
        return;
    if (a.has("deviceCookie") && a.member("deviceCookie").is_string() &&
        websession::checkAuthCookie(a.db, _userId, a.deviceKey, a.member("deviceCookie").get<std::string>(), 1))
        return;
    const std::string cookie = StringUtil::createRandomString(websession::kCookieLength, kRandomAlphabet);
    const std::string stored = Crypt::encrypt(cookie);
    Date expire;
    expire.addYMD(1, 0, 0);
    uint32_t user = _userId;
    {
        auto s =
            a.db.prepare("INSERT INTO AUTHCOOKIES (AC_USERID, AC_EXPIRE, AC_COOKIE, AC_TYPE) VALUES (:1, :2, :3, 1)");
        s->bindUInt32(&user);
        s->bindDateTime(expire);
        s->bindString(stored.c_str());
        s->execute();
    }
    _deviceCookie = cookie;
    // Sent once the login has given its connection back: a slow sendmail
    // child would hold every writer behind it. A failed mail is logged; the
    // login stands.
    HtmlMail::compose(
        a.db, a.request, static_cast<uint64_t>(_userId), I18n::gettext(getLanguage(), "Login with new device"),
        I18n::gettext(getLanguage(),
                      "Your access data at **[link](###URL###){raw}** has been used with a new device:\n\nIP "
                      "address: ###IP###\nTime: ###TS###\n\n**If this was you**: everything is fine, we will "
                      "remember this device for one year from the last successful registration.\n\n**If this was "
                      "not you**: your access data may have been compromised. In this case, you should log in "
                      "immediately and change your password.\n"))
        .deliverOnceGivenBack("the new device's mail");
}
