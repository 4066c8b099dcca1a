/*
 * Opens, checks and ends web sessions, each a row of SESSIONS that the browser names by an
 * encrypted id text and a cookie. A login path fills the object's user fields and calls create,
 * which takes a row and makes the id text. A later request passes through load and loadSessionId,
 * which decode the text, match the row and fill those fields again. Ending frees the row for reuse
 * and leaves the reason with SessionEnds, where refuseEnded looks it up. The id text depends on a
 * salt shared by the whole process, so create and loadSessionId fetch it first.
 */
#include "server/Session/WebSession.h"

#include "server/Session/EffectiveRights.h"

#include "server/Session/AuthCookie.h"
#include "server/Session/RightsCache.h"
#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Objects/Customers/Contact.h"
#include "server/Objects/Users/User.h"

#include "common/Util.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>
#include <openssl/evp.h>

namespace {

// Proves that a decrypted record was made by this system.
constexpr unsigned char kMarker[3] = {0x51, 0x56, 0x73};

// Held while gSessionSalt is set or cleared and while gKeyCaches grows. The pointer gKeyCache is
// atomic instead, because keyFor reads it without this lock.
std::mutex gWebSessionSaltMtx;
std::string gSessionSalt;

// The Blowfish key schedule of the process's salt, made once: setting up a
// schedule costs more than the three block operations of an id.
struct KeyCache {
    // The text the schedule was made from. keyFor compares it, since encodeId and decodeId take
    // the salt as an argument and may be given another than the cached one.
    std::string salt;
    BF_KEY key;
};
std::atomic<const KeyCache*> gKeyCache{nullptr};
// Every schedule made stays until the process ends, so that a reader never
// sees one freed (a new one is only made when a test resets the salt).
std::vector<std::unique_ptr<KeyCache>> gKeyCaches;

// Called by loadSessionSalt with gWebSessionSaltMtx held, which also orders the growth of
// gKeyCaches. The schedule is complete before its address is stored, so a reader without the lock
// finds either the earlier one or a finished new one. The unique_ptr keeps the address the same
// when the vector reallocates.
void cacheKey(const std::string& salt)
{
    auto made = std::make_unique<KeyCache>();
    made->salt = salt;
    BF_set_key(&made->key, static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(salt.data()));
    gKeyCache.store(made.get());
    gKeyCaches.push_back(std::move(made));
}

// The schedule of a salt: the cached one, or one made into `local`.
const BF_KEY& keyFor(const std::string& salt, BF_KEY& local)
{
    // The result refers either to a cached schedule, which is kept until the process ends, or to
    // the caller's `local`, so it must not outlive that variable.
    const KeyCache* cached = gKeyCache.load();
    if (cached && cached->salt == salt)
        return cached->key;
    BF_set_key(&local, static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(salt.data()));
    return local;
}

const char kSaltAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXZYabcdefghijklmnopqrstuvwxzy1234567890";

// The block function on an 8-byte window whose two words are stored
// little-endian.
void cipherWindow(unsigned char* p, const BF_KEY& key, bool encrypt)
{
    // The words are put together byte by byte, so the same id text results on a host of either
    // byte order: the bytes 01 00 00 00 give the word 1. Each byte is widened to BF_LONG before
    // the shift, because as a plain int a byte of 0x80 or more would run into the sign bit when
    // shifted by 24.
    BF_LONG w[2];
    for (int i = 0; i < 2; i++)
        w[i] = static_cast<BF_LONG>(p[4 * i]) | static_cast<BF_LONG>(p[4 * i + 1]) << 8 |
               static_cast<BF_LONG>(p[4 * i + 2]) << 16 | static_cast<BF_LONG>(p[4 * i + 3]) << 24;
    if (encrypt)
        BF_encrypt(w, &key);
    else
        BF_decrypt(w, &key);
    for (int i = 0; i < 2; i++)
        for (int b = 0; b < 4; b++)
            p[4 * i + b] = static_cast<unsigned char>(w[i] >> (8 * b));
}

// Writes the low `bytes` bytes of v, highest first, and drops what lies above them: 0x010203 in 2
// bytes gives 02 03. It fills from the end, as each round takes the lowest byte left in v.
void putBE(unsigned char* p, uint32_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--) {
        p[i] = static_cast<unsigned char>(v);
        v >>= 8;
    }
}

// The reverse of putBE for up to 4 bytes; with more, the first ones would be shifted out of the 32
// bits. The bytes 02 03 give 0x0203.
uint32_t getBE(const unsigned char* p, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++)
        v = v << 8 | p[i];
    return v;
}

// In seconds, as it is added to and taken from time_t values throughout. Checking, purging and the
// expiry of a kept reason all use this one value, so their limits agree.
unsigned sessionTimeout()
{
    return QvDefaults::getUInt32("session.timeout", "1800");
}

// Lets an empty text be bound as a null pointer. The result points into `s`, so the string must
// stay alive and unchanged for as long as the pointer is used; a temporary must not be passed in
// and the pointer kept.
const char* nullIfEmpty(const std::string& s)
{
    return s.empty() ? nullptr : s.c_str();
}

// One column of every row the bound statement selects, read whole (and the
// statement released) before the caller changes the rows.
std::vector<uint32_t> selectedIds(std::unique_ptr<DB::Statement> s, const char* column)
{
    std::vector<uint32_t> ids;
    s->execute();
    while (DB::Row* row = s->fetchRow())
        ids.push_back(row->uint32(column));
    return ids;
}

// The ids are a snapshot, so a session may be ended by someone else before its turn comes. That
// does no harm: endSession looks for an open row again and returns when there is none.
void endSelectedSessions(DB::Connection& db, std::unique_ptr<DB::Statement> select, SessionEnd reason)
{
    for (uint32_t id : selectedIds(std::move(select), "S_ID"))
        WebSession::terminate(db, id, reason);
}

} // namespace

#pragma GCC diagnostic pop

namespace websession {

// Never gives 0, because a cookie number of 0 stands for "no cookie" in load, loadSessionId and
// refuseEnded. The mask keeps 31 bits, so the number also fits a signed 32-bit integer; a draw of
// 0x80000000 becomes 0 under it and is drawn again.
uint32_t cookieRandom()
{
    for (;;) {
        uint32_t v = common::Util::getRandom() & 0x7fffffffu;
        if (v != 0)
            return v;
    }
}

} // namespace websession

using websession::cookieRandom;

WebSession::AuthRequiredException::AuthRequiredException(const nlohmann::json& request)
    : _request(std::make_unique<nlohmann::json>(request))
{
}
// An exception object has to be copyable to be thrown from an lvalue, which a unique_ptr member
// alone would prevent. The copy therefore gets a JSON value of its own, and neither object depends
// on how long the other lives.
WebSession::AuthRequiredException::AuthRequiredException(const AuthRequiredException& other)
    : _request(std::make_unique<nlohmann::json>(*other._request))
{
}
WebSession::AuthRequiredException& WebSession::AuthRequiredException::operator=(const AuthRequiredException& other)
{
    // The new value is made in full before the old one is released, so assigning an object to
    // itself works, and a failed allocation leaves the old request in place.
    _request = std::make_unique<nlohmann::json>(*other._request);
    return *this;
}
WebSession::AuthRequiredException::~AuthRequiredException() = default;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Packs a record into 18 bytes: the session id in 0 to 2, zeros in 3 and 4, the agent digest in 5
// to 8, the login time in 9 to 12, the marker in 13 to 15 and the random number in 16 and 17.
// decodeId reads the same offsets, so a change to the layout must be made in both and makes every
// id text already given out unreadable.
std::string WebSession::encodeId(const IdRecord& record, const std::string& salt)
{
    unsigned char r[18] = {};
    // Three bytes hold ids up to 16777215.
    putBE(r, record.sessionId & 0xffffff, 3);
    putBE(r + 5, record.agentDigest, 4);
    putBE(r + 9, record.loginTime, 4);
    std::memcpy(r + 13, kMarker, 3);
    putBE(r + 16, record.random, 2);
    BF_KEY local;
    const BF_KEY& key = keyFor(salt, local);
    // The cipher works on 8 bytes and the record has 18, so three windows overlap: 10 to 17, 0 to
    // 7, then 4 to 11. The last one covers bytes 4 to 7 and 10 to 11 a second time and so ties the
    // two outer windows together. The order is part of the format.
    cipherWindow(r + 10, key, true);
    cipherWindow(r, key, true);
    cipherWindow(r + 4, key, true);
    // 18 bytes are six groups of three and give exactly 24 characters, the length decodeId asks
    // for. Changing the record size means changing that check as well.
    std::string out = Base64::encode(r, sizeof r, true);
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    return out;
}

// Returns false for a text of the wrong length, one that is not Base64, or one without the marker
// after decryption. `record` is written only after the last check, so a refused text leaves it
// untouched. Whether the session exists, is recent or belongs to this browser is for loadSessionId
// to find out.
bool WebSession::decodeId(const std::string& text, const std::string& salt, IdRecord& record)
{
    if (text.size() != 24)
        return false;
    std::vector<unsigned char> r;
    if (!Base64::decode(text, r, true) || r.size() != 18)
        return false;
    BF_KEY local;
    const BF_KEY& key = keyFor(salt, local);
    // Undoes encodeId's windows in reverse. The middle one was enciphered last and must be opened
    // first, since it hides bytes that the two others need in order to decrypt.
    cipherWindow(r.data() + 4, key, false);
    cipherWindow(r.data(), key, false);
    cipherWindow(r.data() + 10, key, false);
    // With another salt or an altered text these bytes come out different, and the record is
    // refused before its numbers are used.
    if (std::memcmp(r.data() + 13, kMarker, 3) != 0)
        return false;
    record.sessionId = getBE(r.data(), 3);
    record.agentDigest = getBE(r.data() + 5, 4);
    record.loginTime = getBE(r.data() + 9, 4);
    record.random = static_cast<uint16_t>(getBE(r.data() + 16, 2));
    return true;
}

#pragma GCC diagnostic pop

// Bytes 6 to 9 of the MD5 of the text, read as one big-endian number. The value is part of each id
// text, so choosing other bytes would make loadSessionId refuse the sessions already open.
uint32_t WebSession::agentDigest(const std::string& userAgent)
{
    // Fetched once: looking the digest up by name costs more than hashing
    // a User-Agent text, and this runs on every request.
    static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // The static pointer is set once, so a failed fetch stays null and each later call throws too.
    // The length test makes sure that bytes 6 to 9 were written.
    if (!md5 || EVP_Digest(userAgent.data(), userAgent.size(), digest, &length, md5, nullptr) != 1 || length < 10)
        throw std::runtime_error("MD5 digest failed");
    return getBE(digest + 6, 4);
}

// Gives the salt from memory, else from the QUINTOVALE table, else draws a new one and stores it.
// The drawing happens under the mutex, so two first requests in one process cannot each make a
// salt and break the other's ids.
const std::string& WebSession::loadSessionSalt(DB::Connection& db)
{
    if (db.readOnly()) {
        {
            std::lock_guard<std::mutex> lock(gWebSessionSaltMtx);
            if (!gSessionSalt.empty())
                return gSessionSalt;
        }
        // The writer first, the lock then, as every holder of the writer
        // takes them: waiting for the writer under the lock would deadlock
        // with a login that holds the writer and waits for the lock.
        DB::Connection writer = DbPool::writerFor(db);
        // Second pass on the writer, which may insert the row. The lock from the first look was
        // released at the end of its block; holding it here would block for good, as a std::mutex
        // cannot be locked twice by the same thread. Memory is checked again there, since another
        // thread may have loaded the salt meanwhile.
        return loadSessionSalt(writer);
    }
    std::lock_guard<std::mutex> lock(gWebSessionSaltMtx);
    if (!gSessionSalt.empty())
        return gSessionSalt;
    auto s = db.prepare("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY='sessionsalt'");
    s->execute();
    DB::Row* row = s->fetchRow();
    // A row with a null or empty value counts as having no salt. It is then filled by the UPDATE
    // below, while a missing row needs the INSERT.
    if (row && !row->isNull("QV_VALUE") && row->string("QV_VALUE")[0]) {
        gSessionSalt = row->string("QV_VALUE");
        cacheKey(gSessionSalt);
        return gSessionSalt;
    }
    // Noted before s.reset(), because the row belongs to the statement and must not be looked at
    // after it is released.
    const bool exists = row != nullptr;
    s.reset();
    std::string fresh = StringUtil::createRandomString(32, kSaltAlphabet);
    auto w = db.prepare(exists ? "UPDATE QUINTOVALE SET QV_VALUE=:1 WHERE QV_KEY='sessionsalt'"
                               : "INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES ('sessionsalt', :1)");
    w->bindString(fresh.c_str());
    w->execute();
    // Only set once the write has succeeded: if it throws, memory stays empty and the next call
    // tries again, rather than giving out ids under a salt that was not written.
    gSessionSalt = fresh;
    cacheKey(gSessionSalt);
    return gSessionSalt;
}

// The cached schedule stays in place. keyFor passes over it as soon as the next loaded salt has a
// different text, and uses it again if the table still holds the same one.
void WebSession::resetSessionSalt()
{
    std::lock_guard<std::mutex> lock(gWebSessionSaltMtx);
    gSessionSalt.clear();
}

// Called first in each constructor body, before anything is loaded. takeCookie and loadSessionId
// rely on it: they leave a field alone when the request or the row brings no value, and the field
// must then be empty rather than undefined.
void WebSession::clearOwn()
{
    _authCookie.clear();
    _sessionCookie = 0;
    _deviceCookie.clear();
    _exitUrl.clear();
    _loginIp.clear();
    _lastAccessSet = false;
    _sessionId = 0;
    _sessionIdText.clear();
    // The UUID stays nil: it is loaded with the row or drawn when a row is
    // made (getUuid).
    _passwordExpired = false;
}

// Drawn on first use and then kept, so repeated calls give the same value even though the method
// is const. create stores it in the row; for a row loaded without a UUID, the one drawn here lives
// in this object only.
const UUID& WebSession::getUuid() const
{
    if (_uuid.isNull())
        _uuid = UUIDv4();
    return _uuid;
}

// Both numbers must name the same row, so the id is set through here when a row is loaded or
// created.
void WebSession::setSessionId(uint32_t id)
{
    _sessionId = id;
    _sessionNumber = id;
}

// For a request that carries the session id as its parameter "id". A constructed object means that
// the session was accepted; each refusal leaves as an exception.
WebSession::WebSession(const HttpRequest& request) : AuthSession(request, SessionNumber::STORED)
{
    clearOwn();
    const std::string& id = request["id"];
    if (id.empty())
        throw Http::exception(Http::UNAUTHORIZED, "Missing session id");
    load(request, id);
}

WebSession::WebSession(const HttpRequest& request, const nlohmann::json& body)
    : AuthSession(request, SessionNumber::STORED)
{
    clearOwn();
    std::string id;
    // A member "id" in the body wins over the request's parameter, even when it is empty: {"id":
    // ""} is refused as missing and does not fall back. The parameter counts only when the body
    // has no such member or is not an object.
    if (body.is_object() && body.contains("id")) {
        // A client's mistake, not the server's: no type error reaches the
        // HTTP layer as a fault.
        const nlohmann::json& member = body["id"];
        if (!member.is_string())
            throw Http::exception(Http::BAD_REQUEST, "Invalid session id");
        id = member.get<std::string>();
    } else
        id = request["id"];
    if (id.empty())
        throw Http::exception(Http::UNAUTHORIZED, "Missing session id");
    load(request, id);
}

// Opens a session by its id text alone. The empty User-Agent makes loadSessionId leave out the
// digest comparison, and the cookie stays 0, so the row is matched without it and a refusal gives
// no reason. The last access is still written, as `notouch` is false.
WebSession::WebSession(DB::Connection& db, const HttpRequest& request, const std::string& idText)
    : AuthSession(request, SessionNumber::STORED)
{
    clearOwn();
    loadSessionId(db, idText, "", false);
}

WebSession::~WebSession() = default;

const char* WebSession::actForCustomerHint() const
{
    return "the right comes with a hosting contract that has it; to work for a customer, act as its user "
           "(Customers, the customer, its user)";
}

// Accepts exactly eight hexadecimal digits, the form cookieString writes. With anything else the
// number stays as clearOwn left it, 0, which load treats as no cookie.
void WebSession::takeCookie(const HttpRequest& request)
{
    const std::string& c = request.getCookie("id");
    if (c.size() != 8 || c[1] == 'x' || c[1] == 'X')
        return;
    // The cast is needed because isxdigit is undefined for a negative char. After this loop stoul
    // cannot fail, and eight digits fit 32 bits.
    for (char ch : c)
        if (!std::isxdigit(static_cast<unsigned char>(ch)))
            return;
    _sessionCookie = static_cast<uint32_t>(std::stoul(c, nullptr, 16));
}

// The zeros in front matter, since takeCookie refuses a shorter text: 0x1a2b becomes "00001a2b".
std::string WebSession::cookieString() const
{
    return StringUtil::sprintf("%08x", _sessionCookie);
}

void WebSession::load(const HttpRequest& request, const std::string& idText)
{
    takeCookie(request);
    // Catches a missing cookie, a malformed one and "00000000" alike. Past this point the number
    // is not 0, so loadSessionId also compares it with the row.
    if (_sessionCookie == 0)
        throw Http::exception(Http::UNAUTHORIZED, "Missing session cookie");
    std::string userAgent = request.getHeader("user-agent");
    // A browser that sends no User-Agent gets this fixed text instead, because an empty one would
    // switch the comparison in loadSessionId off. create puts the same text into the digest; if
    // the two differed, such a browser would be refused right after its login.
    if (userAgent.empty())
        userAgent = "User-Agent:";
    bool notouch = false;
    for (const auto& piece :
         StringUtil::split<std::list<std::string>>(request.getHeader("x-session-options"), ",", true, false))
        if (piece == "notouch")
            notouch = true;
    // A reader: the check of a session only reads, but for the touch of the
    // last access, which goes to the writer.
    DB::Connection db = DbPool::getReadConnection();
    loadSessionId(db, idText, userAgent, notouch);
    switchIntoUser(db);
}

// Goes from the cheap tests to the costly ones: the text itself, the User-Agent, the age, and only
// then the database. The object's session fields are filled after the row has matched, and the
// rights after those, since they depend on customer, user and type.
void WebSession::loadSessionId(DB::Connection& db, const std::string& idText, const std::string& userAgent,
                               bool notouch)
{
    const std::string& salt = loadSessionSalt(db);
    IdRecord record;
    if (!decodeId(idText, salt, record))
        throw Http::exception(Http::UNAUTHORIZED, "Invalid session id");
    // The answer is the same as for an unreadable text; the difference shows only in the debug
    // log.
    if (!userAgent.empty() && record.agentDigest != agentDigest(userAgent)) {
        Log::log(Log::DEBUG, LOG_AUTH, __FILE__, __LINE__, "Invalid session id: User-Agent mismatch");
        throw Http::exception(Http::UNAUTHORIZED, "Invalid session id");
    }
    const unsigned timeout = sessionTimeout();
    const time_t now = time(nullptr);
    // An id text works for at most the timeout plus one day after login, however busy the session
    // is: with a timeout of 1800 that is 88200 seconds. The signed 64-bit sums keep a login time
    // ahead of the clock from wrapping round to a huge age. refuseEnded throws in every case, so
    // nothing below runs.
    if (static_cast<int64_t>(now) - static_cast<int64_t>(record.loginTime) > static_cast<int64_t>(timeout) + 86400)
        refuseEnded(db, record, true);

    uint32_t sid = record.sessionId, random = record.random, cookie = _sessionCookie;
    // The row must be strictly newer than this, while purgeExpired takes rows at or before it, so
    // each open row falls on exactly one side. With a timeout of 1800 and now at 10000 the cutoff
    // is 8200: a last access at 8200 has run out, one at 8201 has not.
    Date cutoff(now - static_cast<time_t>(timeout));
    // The session row with everything a request needs of its user, in one
    // statement: each statement costs a round trip to the reader, and the
    // user's lock or deletion is seen by the request after it all the same.
    // The mailbox joins only for a mailbox's session, the panel user (and
    // the one who acts as it) only for the others.
    std::string sql =
        "SELECT S_CUSTOMERID, S_USERTYPE, S_USERID, S_LOGINTIME, S_TIMESTAMP, S_IP, S_LANGUAGE, S_TEMPLATE, "
        "S_TIMEZONE, S_CLICKS, S_FLAGS, S_EXITURL, S_COOKIE, S_LOGINTOKEN, S_UUID, CUST_CRYPTOSALT, TZ_NAME, MB_ID, "
        "MB_NAME, MB_DOMAIN, S_REALUID, U1.U_LOGIN, CON1.CON_ID, CON1.CON_TYPE, CON1.CON_SALUTATION, CON1.CON_TITLE, "
        "CON1.CON_FIRSTNAME, CON1.CON_LASTNAME, CON1.CON_COMPANY, U2.U_CUSTOMERID AS RU_CUSTOMERID, U2.U_LOGIN AS "
        "RU_LOGIN, CON2.CON_TYPE AS RCON_TYPE, CON2.CON_SALUTATION AS RCON_SALUTATION, CON2.CON_TITLE AS RCON_TITLE, "
        "CON2.CON_FIRSTNAME AS RCON_FIRSTNAME, CON2.CON_LASTNAME AS RCON_LASTNAME, CON2.CON_COMPANY AS RCON_COMPANY "
        "FROM SESSIONS JOIN CUSTOMERS ON (S_CUSTOMERID=CUST_ID) JOIN TIMEZONES ON (S_TIMEZONE=TZ_ID) "
        "LEFT JOIN MAILBOXES ON (S_USERTYPE=" + std::to_string(USER_MAILBOX) + " AND S_USERID=MB_ID AND "
        "MB_WEBLOGIN=1) LEFT JOIN USERS U1 ON (S_USERTYPE<>" + std::to_string(USER_MAILBOX) + " AND "
        "S_USERID=U1.U_ID AND U1.U_DELETED=0 AND U1.U_LOCKED=0) LEFT JOIN CONTACTS CON1 ON "
        "(U1.U_CONTACTID=CON1.CON_ID) LEFT JOIN USERS U2 ON (S_REALUID=U2.U_ID) LEFT JOIN CONTACTS CON2 ON "
        "(U2.U_CONTACTID=CON2.CON_ID) WHERE S_ID=:1 AND S_RANDOM=:2 AND S_FREE=0 AND S_TIMESTAMP > :3";
    if (cookie != 0)
        sql += " AND S_COOKIE=:4";
    // One statement needs no read transaction around it: the rights, when
    // they are not kept, take their own.
    auto s = db.prepare(sql.c_str());
    s->bindUInt32(&sid);
    s->bindUInt32(&random);
    s->bindDateTime(cutoff);
    if (cookie != 0)
        s->bindUInt32(&cookie);
    s->execute();
    DB::Row* row = s->fetchRow();
    // No row covers a freed or reused slot, another random number, an idle session and a wrong
    // cookie; refuseEnded works out which reason may be told. It never returns, which the use of
    // `row` below depends on.
    if (!row) {
        s.reset();
        refuseEnded(db, record, false);
    }

    const uint32_t userType = row->uint32("S_USERTYPE");
    // Takes USER_ONBOARDING as the greatest type. A new type with a higher number would be refused
    // here until this test is changed.
    if (userType > USER_ONBOARDING)
        throw Http::exception(Http::UNAUTHORIZED, "Invalid user type");
    if (!row->isNull("S_UUID"))
        _uuid = UUID(row->string("S_UUID"));
    setSessionId(sid);
    _sessionIdText = idText;
    _random = static_cast<uint16_t>(random);
    _agentDigest = record.agentDigest;
    _customerId = row->uint32("S_CUSTOMERID");
    _userId = row->uint32("S_USERID");
    _userType = userType;
    if (!row->isNull("S_LANGUAGE"))
        setLanguage(row->string("S_LANGUAGE"));
    _cryptosalt = row->isNull("CUST_CRYPTOSALT") ? std::string() : row->string("CUST_CRYPTOSALT");
    if (_cryptosalt.empty())
        _cryptosalt = UserInfo::fallbackSalt(db);
    _loginIp = row->isNull("S_IP") ? std::string() : row->string("S_IP");
    _loginTime = Date(row->datetime("S_LOGINTIME"));
    _lastAccess = Date(row->datetime("S_TIMESTAMP"));
    _lastAccessSet = true;
    _timeZone = row->isNull("TZ_NAME") ? "Europe/Berlin" : row->string("TZ_NAME");
    if (!row->isNull("S_EXITURL"))
        _exitUrl = row->string("S_EXITURL");
    // Bit 8 is the one create sets for an expired password and resetPasswordExpiry clears.
    _passwordExpired = (row->uint32("S_FLAGS") & 8) != 0;
    _loginToken = row->isNull("S_LOGINTOKEN") ? std::string() : row->string("S_LOGINTOKEN");
    if (userType == USER_MAILBOX) {
        // The join looks only for a mailbox with web login allowed, so a null here means that it
        // is gone or may no longer log in. The session row itself is still open.
        if (row->isNull("MB_ID"))
            throw Http::exception(Http::UNAUTHORIZED, "Invalid session (e-mail)");
        _userName = std::string(row->string("MB_NAME") ? row->string("MB_NAME") : "") + "@" +
                    (row->string("MB_DOMAIN") ? row->string("MB_DOMAIN") : "");
        _fullUserName = _userName;
        _realCustomerId = _customerId;
        _realUserId = _userId;
        _realUserName = _userName;
        _realFullUserName = _fullUserName;
    } else {
        // A user deleted or locked, or one without its contact.
        if (row->isNull("CON_ID"))
            throw Http::exception(Http::UNAUTHORIZED, "Invalid session");
        _contactId = row->uint32("CON_ID");
        _userName = row->isNull("U_LOGIN") ? std::string() : row->string("U_LOGIN");
        _fullUserName = contactFullName(row, "", getLanguage());
        // A session acts for someone else when S_REALUID names another user than S_USERID. create
        // stores null when the two are the same, so null means that the user came in as himself.
        const bool acting = !row->isNull("S_REALUID") && row->uint32("S_REALUID") != _userId;
        if (!acting) {
            _realCustomerId = _customerId;
            _realUserId = _userId;
            _realUserName = _userName;
            _realFullUserName = _fullUserName;
        } else {
            _realCustomerId = row->uint32("RU_CUSTOMERID");
            _realUserId = row->uint32("S_REALUID");
            _realUserName = row->isNull("RU_LOGIN") ? std::string("?") : row->string("RU_LOGIN");
            // The prefix "R" picks the RCON_ columns of the second contact, which the query
            // renames because both contacts arrive in one row.
            _realFullUserName = contactFullName(row, "R", getLanguage());
        }
    }
    // Ends the read before the rights are loaded and the writer is used. `row` is invalid from
    // here on, so all that is needed of it has to be copied above.
    s.reset();

    _permissions.clear();
    _crud = CRUD_NONE;
    if (userType == USER_PANEL) {
        loadPermissions(db);
    } else if (userType == USER_MAILBOX) {
        _permissions.emplace_back(2, 14);
        _crud = CRUD_READ | CRUD_UPDATE;
    } else if (_loginToken.size() == 12 && StringUtil::endsWith(_loginToken, "-OK")) {
        _permissions.emplace_back(1, 8);
        _permissions.emplace_back(1, 6);
        _crud = CRUD_READ | CRUD_UPDATE;
    }

    // A row that already holds this second would be written with the same
    // value: skipping that write spares a write transaction (journal and
    // sync on SQLite) to every request after the first in a second.
    const Date nowDate(now);
    if (!notouch && !(_lastAccess == nowDate)) {
        // The connection in use may only read, so the touch needs the writer. Repeated requests
        // within one second skip it: with S_TIMESTAMP already at 10000, a request at 10000 writes
        // nothing.
        DB::Connection writer = DbPool::writerFor(db);
        auto t = writer.prepare("UPDATE SESSIONS SET S_TIMESTAMP=:1 WHERE S_ID=:2");
        t->bindDateTime(nowDate);
        t->bindUInt32(&sid);
        t->execute();
        _lastAccess = nowDate;
    }
}

// Tries the sources in order of certainty: the age of the id text, then a row still open but idle,
// then the reason kept in memory. An empty result means that nothing is known, or that the cookie
// does not fit the kept reason.
std::optional<EndedSession> WebSession::whyEnded(DB::Connection& db, const IdRecord& record, bool tooOld) const
{
    if (tooOld)
        return EndedSession{SessionEnd::Timeout, {}};
    // A row still open but idle past the timeout (the purge has not come by
    // yet) ran out, whatever was kept for it: a login that ended it and was
    // then rolled back left it open.
    uint32_t sid = record.sessionId, random = record.random, cookie = _sessionCookie;
    Date login(static_cast<time_t>(record.loginTime));
    Date cutoff(time(nullptr) - static_cast<time_t>(sessionTimeout()));
    // Login time and cookie are compared besides slot and random number, so a later session in the
    // same slot is not taken for this one. The condition on S_TIMESTAMP is the exact opposite of
    // the one in loadSessionId.
    auto s = db.prepare("SELECT S_ID FROM SESSIONS WHERE S_ID=:1 AND S_RANDOM=:2 AND S_FREE=0 AND S_LOGINTIME=:3 AND "
                        "S_COOKIE=:4 AND S_TIMESTAMP <= :5");
    s->bindUInt32(&sid);
    s->bindUInt32(&random);
    s->bindDateTime(login);
    s->bindUInt32(&cookie);
    s->bindDateTime(cutoff);
    s->execute();
    if (s->fetchRow())
        return EndedSession{SessionEnd::Timeout, {}};
    return SessionEnds::find(record.sessionId, record.random, record.loginTime, _sessionCookie);
}

// Always throws, and the callers count on it. The status and message are the same with and without
// a reason; only the header is added when one was found.
void WebSession::refuseEnded(DB::Connection& db, const IdRecord& record, bool tooOld) const
{
    // Only a request that brings the session's cookie is told why: the
    // cookie is what binds the id text to the browser it was given to.
    std::optional<EndedSession> why;
    if (_sessionCookie != 0)
        why = whyEnded(db, record, tooOld);
    if (!why)
        throw Http::exception(Http::UNAUTHORIZED, "Invalid session id");
    throw Http::exception(Http::UNAUTHORIZED, "Invalid session id",
                          {{"X-Session-Ended", SessionEnds::headerValue(*why)}});
}

// For panel users the rights list does the limiting, so reading and writing are opened in full.
// The other user types get their fixed rights in loadSessionId.
void WebSession::loadPermissions(DB::Connection& db)
{
    loadEffectivePermissions(db);
    _crud = CRUD_ALL;
}

// Needs customer, user, type, real user, cookie, language and time zone set beforehand, since it
// writes them to the row. Afterwards the object is in use like a loaded one, with its id text
// ready for the browser. It does not commit; that is left to the caller.
void WebSession::create(DB::Connection& db, const HttpRequest& request, const std::string& loginToken)
{
    const std::string& salt = loadSessionSalt(db);
    // Gives 0 to 65534, which fits the two bytes the id text has for it. A larger number would be
    // cut there and never match the row again.
    uint32_t random = cookieRandom() % 65535;
    // Read once for the row and the id text: whyEnded and the kept reasons compare the two login
    // times, so a second between two readings would make them differ.
    const time_t now = time(nullptr);
    Date nowDate(now);
    uint32_t tz = static_cast<uint32_t>(Objects::User::getTimeZoneId(
        db, _timeZone.empty() ? std::string("Europe/Berlin") : _timeZone, getLanguage()));
    uint32_t customer = _customerId, type = _userType, user = _userId, cookie = _sessionCookie;
    uint32_t realUser = _realUserId, flags = _passwordExpired ? 8 : 0;
    const std::string language = getLanguage();
    const std::string& ip = request.getPeerAddr();
    const std::string uuid = getUuid().str();
    const bool realNull = _realUserId == 0 || _realUserId == _userId;
    // Binds in the order of the numbers :1 to :14, which both statements below share. :4 appears
    // twice in each, for login time and last access, but is bound once. A new column needs its
    // place in both statements and here.
    auto bindAll = [&](DB::Statement& s) {
        s.bindUInt32(&customer);
        s.bindUInt32(&type);
        s.bindUInt32(&user);
        s.bindDateTime(nowDate);
        s.bindUInt32(&random);
        s.bindUInt32(&cookie);
        s.bindString(nullIfEmpty(language));
        s.bindString(ip.c_str());
        s.bindString(nullIfEmpty(loginToken));
        s.bindUInt32(realNull ? nullptr : &realUser);
        s.bindString(uuid.c_str());
        s.bindUInt32(&tz);
        s.bindString(nullIfEmpty(_exitUrl));
        s.bindUInt32(&flags);
    };
    // A freed row is used again before a new one is added, which keeps the table and the ids
    // small. The UPDATE picks whichever free row it meets; if it changed none, the INSERT makes
    // one.
    uint64_t changed = 0;
    {
        auto s = db.prepare(
            "UPDATE SESSIONS SET S_FREE=0, S_CUSTOMERID=:1, S_USERTYPE=:2, S_USERID=:3, S_LOGINTIME=:4, "
            "S_TIMESTAMP=:4, S_RANDOM=:5, S_COOKIE=:6, S_LANGUAGE=:7, S_IP=:8, S_LOGINTOKEN=:9, S_REALUID=:10, "
            "S_UUID=:11, S_TIMEZONE=:12, S_EXITURL=:13, S_FLAGS=:14 WHERE S_FREE=1 LIMIT 1");
        bindAll(*s);
        s->execute();
        changed = s->affectedRows();
    }
    if (changed == 0) {
        auto s = db.prepare(
            "INSERT INTO SESSIONS (S_FREE, S_CUSTOMERID, S_USERTYPE, S_USERID, S_LOGINTIME, S_TIMESTAMP, S_RANDOM, "
            "S_COOKIE, S_LANGUAGE, S_IP, S_LOGINTOKEN, S_REALUID, S_UUID, S_TIMEZONE, S_EXITURL, S_FLAGS) VALUES (0, "
            ":1, :2, :3, :4, :4, :5, :6, :7, :8, :9, :10, :11, :12, :13, :14)");
        bindAll(*s);
        s->execute();
    }
    // Neither statement tells which row was written, so the id is looked up by the values just
    // stored. The UUID is what sets this row apart from another login of the same user in the same
    // second.
    auto s = db.prepare(
        "SELECT S_ID FROM SESSIONS WHERE S_CUSTOMERID=:1 AND S_USERTYPE=:2 AND S_USERID=:3 AND S_LOGINTIME=:4 AND "
        "S_RANDOM=:5 AND S_COOKIE=:6 AND S_UUID=:7");
    s->bindUInt32(&customer);
    s->bindUInt32(&type);
    s->bindUInt32(&user);
    s->bindDateTime(nowDate);
    s->bindUInt32(&random);
    s->bindUInt32(&cookie);
    s->bindString(uuid.c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row) {
        // The caller's guard ends its transaction: a callee that rolled it
        // back here would leave that guard ending another's later.
        s.reset();
        throw Http::exception(Http::INTERNAL_SERVER_ERROR, "Can't create session");
    }
    const uint32_t id = row->uint32("S_ID");
    s.reset();
    setSessionId(id);
    _random = static_cast<uint16_t>(random);
    _loginTime = nowDate;
    _lastAccess = nowDate;
    _lastAccessSet = true;
    _loginIp = ip;
    _loginToken = loginToken;
    std::string userAgent = request.getHeader("user-agent");
    if (userAgent.empty())
        userAgent = "User-Agent:";
    IdRecord record;
    record.sessionId = id;
    record.agentDigest = agentDigest(userAgent);
    record.loginTime = static_cast<uint32_t>(now);
    record.random = static_cast<uint16_t>(random);
    _agentDigest = record.agentDigest;
    // Made last, since the record needs the S_ID that the database chose.
    _sessionIdText = encodeId(record, salt);
}

// Ends a session without naming a successor, so the kept reason carries no address. An id with no
// open row is passed over quietly.
void WebSession::terminate(DB::Connection& db, uint32_t sessionId, SessionEnd reason)
{
    endSession(db, sessionId, reason, nullptr);
}

// Ends a session because of a new login. endSession decides whether the address in `by` may be
// passed on.
void WebSession::takeOver(DB::Connection& db, uint32_t sessionId, const Takeover& by)
{
    endSession(db, sessionId, SessionEnd::Login, &by);
}

// Reads the row, frees it, and then leaves the reason in memory. The reading has to come first,
// because the UPDATE wipes the random number, login time and cookie under which the reason is
// found again.
void WebSession::endSession(DB::Connection& db, uint32_t sessionId, SessionEnd reason, const Takeover* by)
{
    // What the ended page's id text names, read before the row is freed:
    // the reason is kept under it.
    uint32_t random = 0, cookie = 0, userId = 0, userType = 0;
    time_t loginTime = 0;
    bool ownSession = false;
    {
        auto s = db.prepare(
            "SELECT S_RANDOM, S_LOGINTIME, S_COOKIE, S_USERID, S_USERTYPE, S_REALUID FROM SESSIONS WHERE S_ID=:1 "
            "AND S_FREE=0");
        s->bindUInt32(&sessionId);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return;
        random = row->uint32("S_RANDOM");
        cookie = row->isNull("S_COOKIE") ? 0 : row->uint32("S_COOKIE");
        loginTime = row->isNull("S_LOGINTIME") ? 0 : Date(row->datetime("S_LOGINTIME")).toEpoch();
        userId = row->isNull("S_USERID") ? 0 : row->uint32("S_USERID");
        userType = row->uint32("S_USERTYPE");
        // True when the user sits in the session himself. For one opened by somebody acting as him
        // this is false, and the address of his own new login is then left out of the reason.
        ownSession = row->isNull("S_REALUID") || row->uint32("S_REALUID") == userId;
    }
    auto s =
        db.prepare("UPDATE SESSIONS SET S_FREE=1, S_CUSTOMERID=NULL, S_USERTYPE=0, S_USERID=NULL, S_REALUID=NULL, "
                   "S_LOGINTIME=NULL, S_TIMESTAMP=NULL, S_RANDOM=0, S_IP=NULL, S_CLICKS=0, S_FLAGS=0, S_EXITURL=NULL, "
                   "S_COOKIE=NULL, S_LOGINTOKEN=NULL, S_UUID=NULL WHERE S_ID=:1 AND S_FREE=0");
    // The statement asks for S_FREE=0 once more, so when two callers end the same session only the
    // one that changed the row records a reason. Setting S_TIMESTAMP and the user columns to null
    // keeps the free row out of later searches for a user's sessions or for idle ones.
    s->bindUInt32(&sessionId);
    s->execute();
    const bool ended = s->affectedRows() != 0;
    s.reset();
    eraseStorage(sessionId);
    // Without a login time there is no key that an id text could ask for.
    if (!ended || loginTime <= 0)
        return;
    EndedSession end;
    end.reason = reason;
    // The address is told only if the new login has the same user number and the same type. The
    // type matters because mailbox and user numbers come from different tables: mailbox 5 and user
    // 5 are not the same person.
    if (by && ownSession && by->userId == userId && by->userType == userType)
        end.address = by->address;
    // The id text itself is refused unread after this (loadSessionId).
    const time_t until = loginTime + static_cast<time_t>(sessionTimeout()) + 86400;
    // For a login at 1000000 and a timeout of 1800 the reason is kept until 1088200, the age at
    // which loadSessionId stops looking at the row.
    SessionEnds::record(sessionId, random, static_cast<uint32_t>(loginTime), cookie, until, end);
}

// Ends the sessions of the user and also those in which he acts as somebody else, which carry his
// number in S_REALUID.
void WebSession::endUserSessions(DB::Connection& db, uint32_t userId)
{
    DB::Transaction transaction(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    // A mailbox login's S_USERID is a mailbox, not a user: only panel rows.
    auto s = db.prepare("SELECT S_ID FROM SESSIONS WHERE S_FREE=0 AND S_USERTYPE=0 AND (S_USERID=:1 OR S_REALUID=:1)");
    s->bindUInt32(&userId);
    endSelectedSessions(db, std::move(s), SessionEnd::Administrator);
    transaction.commit();
}

// Frees idle rows so that create can use them again. Requests do not depend on it, as
// loadSessionId refuses an idle row by itself.
void WebSession::purgeExpired(DB::Connection& db)
{
    Date cutoff(time(nullptr) - static_cast<time_t>(sessionTimeout()));
    DB::Transaction transaction(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    auto s = db.prepare("SELECT S_ID FROM SESSIONS WHERE S_FREE=0 AND S_TIMESTAMP <= :1");
    s->bindDateTime(cutoff);
    endSelectedSessions(db, std::move(s), SessionEnd::Timeout);
    transaction.commit();
}

// Frees the row only; the object keeps its fields. secondsLeftNow reads the row and gives 0 from
// then on, while secondsLeft still counts from the kept times.
void WebSession::logout()
{
    DB::Connection db = DbPool::getConnection();
    terminate(db, _sessionId, SessionEnd::Logout);
}

// Looks at idleness alone, not at the age of the login as secondsLeft does. With a timeout of 1800
// and the last access 600 seconds ago it gives 1200.
unsigned WebSession::getExpireSeconds() const
{
    if (!_lastAccessSet)
        return 0;
    const time_t last = _lastAccess.toEpoch();
    const time_t now = time(nullptr);
    // A last access ahead of the clock counts as run out. Without this test the unsigned
    // difference below would wrap round to a huge number.
    if (last > now)
        return 0;
    const unsigned timeout = sessionTimeout();
    const uint64_t elapsed = static_cast<uint64_t>(now - last);
    if (elapsed > timeout)
        return 0;
    return timeout - static_cast<unsigned>(elapsed);
}

namespace {

// A request refuses a session idle for the timeout or whose id was made more
// than a day and the timeout ago (loadSessionId).
unsigned secondsLeftAt(time_t lastAccess, time_t loginTime, time_t now)
{
    // The nearer of two limits counts. With a timeout of 1800, a last access 100 seconds ago
    // leaves 1700, but a login 88000 seconds ago leaves only 200, so the result is 200. The sums
    // are signed, so a limit already passed comes out negative and is returned as 0.
    const int64_t timeout = sessionTimeout();
    const int64_t idle = static_cast<int64_t>(lastAccess) + timeout - now;
    const int64_t aged = static_cast<int64_t>(loginTime) + timeout + 86400 - now;
    const int64_t left = std::min(idle, aged);
    return left > 0 ? static_cast<unsigned>(left) : 0;
}

} // namespace

// Answers from the times this object loaded, without the database, so later requests or an end of
// the session from elsewhere do not show; secondsLeftNow sees those.
unsigned WebSession::secondsLeft() const
{
    if (!_lastAccessSet)
        return 0;
    return secondsLeftAt(_lastAccess.toEpoch(), _loginTime.toEpoch(), time(nullptr));
}

// Reads the row again, so touches by other requests lengthen the time, and a freed row, a reused
// slot or a locked or deleted user gives 0. The login time comes from the object, as it does not
// change while the random number still matches.
unsigned WebSession::secondsLeftNow(DB::Connection& db) const
{
    if (_sessionId == 0)
        return 0;
    // The checks of loadSessionId on the row; a mailbox login has no row in
    // USERS.
    const bool mailbox = _userType == USER_MAILBOX;
    const bool cookie = _sessionCookie != 0;
    // Four texts for two choices, the user table and the cookie. The parameter :3 exists only in
    // those with a cookie, so it must be bound under the same condition as it was chosen.
    const char* sql = mailbox
                          ? (cookie ? "SELECT S_TIMESTAMP FROM SESSIONS WHERE S_ID=:1 AND S_RANDOM=:2 AND S_FREE=0 "
                                      "AND S_COOKIE=:3"
                                    : "SELECT S_TIMESTAMP FROM SESSIONS WHERE S_ID=:1 AND S_RANDOM=:2 AND S_FREE=0")
                          : (cookie ? "SELECT S_TIMESTAMP FROM SESSIONS, USERS WHERE S_ID=:1 AND S_RANDOM=:2 AND "
                                      "S_FREE=0 AND S_COOKIE=:3 AND S_USERID=U_ID AND U_DELETED=0 AND U_LOCKED=0"
                                    : "SELECT S_TIMESTAMP FROM SESSIONS, USERS WHERE S_ID=:1 AND S_RANDOM=:2 AND "
                                      "S_FREE=0 AND S_USERID=U_ID AND U_DELETED=0 AND U_LOCKED=0");
    uint32_t sid = _sessionId, random = _random, sessionCookie = _sessionCookie;
    auto s = db.prepare(sql);
    s->bindUInt32(&sid);
    s->bindUInt32(&random);
    if (cookie)
        s->bindUInt32(&sessionCookie);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row || row->isNull("S_TIMESTAMP"))
        return 0;
    const time_t lastAccess = Date(row->datetime("S_TIMESTAMP")).toEpoch();
    return secondsLeftAt(lastAccess, _loginTime.toEpoch(), time(nullptr));
}

bool WebSession::holdsNow(DB::Connection& db, Permissions::Pair right) const
{
    // The other types get fixed rights when they are loaded, so the object's own list is the
    // current one.
    if (_userType != USER_PANEL)
        return hasPermission(right);
    const uint32_t customer = _customerId, user = getUserId();
    // The test asks whether the cache has an answer, not whether the answer is yes: a kept "no" is
    // returned as well. Only with no answer are the rights worked out from the database.
    if (std::optional<bool> kept = RightsCache::holds(customer, user, right))
        return *kept;
    std::list<PermissionPair> rights;
    effectivePermissions(db, customer, user, rights);
    return std::find(rights.begin(), rights.end(), PermissionPair{right.module(), right.permission()}) !=
           rights.end();
}

// Compares in one direction: each right the object was loaded with must still be there. A session
// holding A and B still passes when the user now has A, B and C, and fails when only A is left.
bool WebSession::stillHolds(DB::Connection& db) const
{
    if (secondsLeftNow(db) == 0)
        return false;
    if (_userType != USER_PANEL)
        return true;
    std::list<PermissionPair> now;
    effectivePermissions(db, _customerId, getUserId(), now);
    // A right given since is taken up by the next page, not needed here.
    for (const PermissionPair& held : getPermissions())
        if (std::find(now.begin(), now.end(), held) == now.end())
            return false;
    return true;
}

// The row is written first, so a failed statement leaves the object in the language the row still
// has.
void WebSession::changeLanguage(DB::Connection& db, const std::string& language)
{
    uint32_t sid = _sessionId;
    auto s = db.prepare("UPDATE SESSIONS SET S_LANGUAGE=:1 WHERE S_ID=:2");
    s->bindString(language.c_str());
    s->bindUInt32(&sid);
    s->execute();
    setLanguage(language);
}

// Reaches all open panel sessions with this user number, not only this one. Each takes the new
// zone from its row at its next request; _timeZone in this object is not changed.
void WebSession::followUserTimeZone(DB::Connection& db)
{
    uint32_t user = _userId;
    // A mailbox login's S_USERID is a mailbox, not a user: only panel rows.
    auto s = db.prepare("UPDATE SESSIONS SET S_TIMEZONE=(SELECT U_TIMEZONE FROM USERS WHERE U_ID=:1) "
                        "WHERE S_USERID=:1 AND S_USERTYPE=0 AND S_FREE=0");
    s->bindUInt32(&user);
    s->execute();
}

// An empty password matches only an account with no stored hash, where null and "" mean the same,
// and such an account accepts nothing else. The hash comparison therefore always gets two texts
// that are not empty.
bool WebSession::checkPassword(const std::string& password, const char* storedHash)
{
    const bool storedEmpty = storedHash == nullptr || storedHash[0] == '\0';
    if (password.empty())
        return storedEmpty;
    if (storedEmpty)
        return false;
    return Objects::User::checkPassword(password, storedHash);
}

bool WebSession::validatePassword(DB::Connection& db, const std::string& password) const
{
    return Objects::User::passwordMatches(db, getUserId(), password);
}

// Writes the whole flags column to 0, which loses nothing that create put there, as it stores no
// other bit than 8. The flag in this object stays until the session is loaded again.
void WebSession::resetPasswordExpiry(DB::Connection& db)
{
    uint32_t zero = 0, sid = _sessionId, user = getUserId();
    {
        auto s = db.prepare("UPDATE SESSIONS SET S_FLAGS=:1 WHERE S_ID=:2");
        s->bindUInt32(&zero);
        s->bindUInt32(&sid);
        s->execute();
    }
    auto s = db.prepare("UPDATE USERS SET U_PWEXPIRE=NULL WHERE U_ID=:1");
    s->bindUInt32(&user);
    s->execute();
}

bool WebSession::onboardingUpgrade(DB::Connection& db, WebSession& session)
{
    uint32_t sid = session._sessionId;
    // The conditions limit the change to an open onboarding session of user 1; other rows stay as
    // they are. The object keeps its type and rights, and the next request loads the session as a
    // panel user's.
    auto s = db.prepare("UPDATE SESSIONS SET S_USERTYPE=0 WHERE S_USERTYPE=2 AND S_ID=:1 AND S_FREE=0 AND S_USERID=1");
    s->bindUInt32(&sid);
    s->execute();
    return true;
}

// Sends a message to each open panel session of the user. It carries no rights, only the command.
// The targets are collected first, so the statement is closed before anything is sent.
void WebSession::reloadUserPermissions(DB::Connection& db, uint32_t userId)
{
    std::vector<UUID> targets;
    {
        auto s = db.prepare("SELECT DISTINCT S_UUID FROM SESSIONS WHERE S_USERTYPE=0 AND S_USERID=:1 AND S_FREE=0 AND "
                            "S_UUID IS NOT NULL");
        s->bindUInt32(&userId);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            const char* text = row->string("S_UUID");
            if (text && *text)
                targets.emplace_back(std::string(text));
        }
    }
    for (const UUID& target : targets)
        msgBus.send(MessageBusTypes::WebSessionPush, target,
                    nlohmann::json{{"cmd", "/app/perm"}, {"data", nlohmann::json::object()}});
}

// Goes by users rather than sessions: a user with three open sessions is listed once, and
// reloadUserPermissions then finds all three.
void WebSession::reloadCustomerPermissions(DB::Connection& db, uint32_t customerId)
{
    auto s = db.prepare("SELECT DISTINCT S_USERID FROM SESSIONS WHERE S_USERTYPE=0 AND S_CUSTOMERID=:1 AND S_FREE=0");
    s->bindUInt32(&customerId);
    for (uint32_t user : selectedIds(std::move(s), "S_USERID"))
        reloadUserPermissions(db, user);
}

// A snapshot of the rights of each user who has an open panel session for the customer. Taken
// before a change, it is what the overload of reloadCustomerPermissions below compares against.
WebSession::SessionRights WebSession::customerSessionRights(DB::Connection& db, uint32_t customerId)
{
    auto s = db.prepare("SELECT DISTINCT S_USERID FROM SESSIONS WHERE S_USERTYPE=0 AND S_CUSTOMERID=:1 AND S_FREE=0");
    s->bindUInt32(&customerId);
    SessionRights out;
    for (uint32_t user : selectedIds(std::move(s), "S_USERID"))
        out[user] = EffectiveRights::read(db, customerId, user);
    return out;
}

// Call it after the change, with the snapshot from before. A user whose rights are equal is left
// alone; one whose rights differ is told, and so is one who is not in `before` because he logged
// in since. Users without an open session now are not looked at.
void WebSession::reloadCustomerPermissions(DB::Connection& db, uint32_t customerId, const SessionRights& before)
{
    for (const auto& [user, rights] : customerSessionRights(db, customerId)) {
        auto held = before.find(user);
        if (held == before.end() || held->second != rights)
            reloadUserPermissions(db, user);
    }
}

// Opens a second session in which the caller acts as the user `login`. The parent's id text is
// loaded with this request first, so the parent must still be accepted, and its customer, cookie
// and real user are in place before the target replaces the user.
WebSession::WebSession(const HttpRequest& request, const WebSession& parent, const std::string& login)
    : AuthSession(request)
{
    clearOwn();
    load(request, parent.sessionString());
    DB::Connection db = DbPool::getConnection();
    uint32_t customer = _customerId;
    // Customers form a tree held as nested number ranges, and the target's must lie strictly
    // inside the caller's. If the caller has 2 to 9, a customer with 3 to 4 is found, while users
    // of the caller's own customer are not.
    auto s = db.prepare(
        "SELECT U_ID, C2.CUST_ID FROM USERS, CUSTOMERS C1, CUSTOMERS C2 WHERE U_LOGIN=:1 AND U_DELETED=0 AND "
        "C1.CUST_ID=:2 AND U_CUSTOMERID=C2.CUST_ID AND C2.CUST_IDLEFT > C1.CUST_IDLEFT AND C2.CUST_IDRIGHT < "
        "C1.CUST_IDRIGHT");
    s->bindString(login.c_str());
    s->bindUInt32(&customer);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw Http::exception(Http::NOT_FOUND, "User not found");
    const uint32_t targetUser = row->uint32("U_ID");
    const uint32_t targetCustomer = row->uint32("CUST_ID");
    s.reset();
    // S_REALUID keeps who really logged in.
    const uint32_t realUser = getRealUserId();
    _customerId = targetCustomer;
    _userId = targetUser;
    _realUserId = realUser;
    // The new session needs a UUID of its own: with the parent's, a message sent to one of them
    // would be addressed to both.
    _uuid.regenerate();
    create(db, request, "");
}

// Opens an onboarding session for user 1 and gives back the token drawn for it. Blocked addresses
// are turned away and idle rows freed before its transaction begins.
WebSession::WebSession(const HttpRequest& request, std::string& tokenOut, const std::string& language)
    : AuthSession(request)
{
    clearOwn();
    DB::Connection db = DbPool::getConnection();
    checkIpBlocking(db, IP_LOGIN_FAILED);
    purgeExpired(db);
    DB::Transaction transaction(db);
    {
        _contactId = 1;
        _customerId = 1;
        _userId = 1;
        _userType = USER_ONBOARDING;
        _realCustomerId = 1;
        _realUserId = 1;
        _userName = "Administrator";
        _cryptosalt = UserInfo::fallbackSalt(db);
        _loginIp = request.getPeerAddr();
        setLanguage(language);
        _timeZone = "Europe/Berlin";
        // A browser that already has a cookie number keeps it, so other sessions open in that
        // browser go on working; otherwise a new one is drawn.
        takeCookie(request);
        if (_sessionCookie == 0)
            _sessionCookie = cookieRandom();
        std::string token;
        for (;;) {
            // Padded to nine digits so that the length is fixed, which the later test for 12
            // characters with "-OK" relies on: 42 becomes "000000042". The pattern with "%" also
            // finds a token that already has an ending, and the drawing repeats until no open
            // onboarding session starts with these digits.
            token = StringUtil::sprintf("%09u", cookieRandom() % 1000000000u);
            const std::string pattern = token + "%";
            auto s = db.prepare("SELECT S_ID FROM SESSIONS WHERE S_LOGINTOKEN LIKE :1 AND S_USERTYPE=2 AND S_FREE=0");
            s->bindString(pattern.c_str());
            s->execute();
            if (!s->fetchRow())
                break;
        }
        create(db, request, "");
        uint32_t sid = _sessionId;
        auto s = db.prepare("UPDATE SESSIONS SET S_LOGINTOKEN=:1 WHERE S_ID=:2");
        s->bindString(token.c_str());
        s->bindUInt32(&sid);
        s->execute();
        s.reset();
        transaction.commit();
        // Set only after the commit, so the caller does not get a token whose row was rolled back.
        _loginToken = token;
        tokenOut = token;
    }
}

WebSession::WebSession(const HttpRequest& request, const std::string& login, const std::string& password,
                       const nlohmann::json* extra, const std::string& language, bool authOnly)
    : AuthSession(request)
{
    clearOwn();
    // The parameter `login` hides the method of the same name, so the call needs `this->`.
    this->login(request, login, password, extra, language, authOnly);
}

// An empty prefix reads the CON_ columns and "R" the RCON_ ones. Contact takes the language before
// the prefix, the other way round than here; both are strings, so a mix-up would still compile.
std::string WebSession::contactFullName(DB::Row* row, const std::string& prefix, const std::string& language)
{
    return Objects::Contact(row, language, prefix).getFullName();
}
