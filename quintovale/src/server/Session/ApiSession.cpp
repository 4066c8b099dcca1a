#include "server/Session/ApiSession.h"


#include "server/Objects/Users/ApiKeyUsage.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <list>
#include <memory>
#include <optional>
#include <string>

namespace {

// The users' time zone is optional: a user without one still authenticates
// and works in the default zone. A removed user keeps its row (and its keys'
// rows): its keys are then unknown ones.
// A customer's lock or suspension does not stop its keys: what such a
// customer may still do is the objects' own refusal ("Account is
// disabled"), so that it can still read its reports.
#define QV_KEY_SQL(type)                                                                                               \
    "SELECT AK_IPS, AK_KEY_EXPIRE, AK_OAUTH_RESOURCE, AK_USERID, AK_NAME, AK_CRUD, U_CONTACTID, U_LANGUAGE, "          \
    "U_LOCKED, CUST_ID, CUST_CRYPTOSALT, TZ_NAME FROM APIKEYS, CUSTOMERS, USERS LEFT JOIN TIMEZONES ON "               \
    "(U_TIMEZONE=TZ_ID) WHERE AK_KEY=:1 AND AK_TYPE=" type " AND AK_USERID=U_ID AND U_DELETED=0 AND "                  \
    "U_CUSTOMERID=CUST_ID"
const char* const kKeySql[] = {QV_KEY_SQL("0"), QV_KEY_SQL("1")};
#undef QV_KEY_SQL

std::optional<std::string> keyText(DB::Row& row, const char* column)
{
    const char* v = row.string(column);
    if (!v)
        return std::nullopt;
    return std::string(v);
}

struct KeyRow {
    std::optional<std::string> ips, resource, salt, timeZone, language;
    std::optional<Date> expire;
    uint32_t userId = 0, contactId = 0, customerId = 0;
    std::string name;
    uint8_t crud = 0;
    bool userLocked = false;
};

std::optional<KeyRow> findKey(DB::Connection& db, const std::string& stored, uint8_t type)
{
    auto s = db.prepare(kKeySql[type]);
    s->bindString(stored.c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        return std::nullopt;
    KeyRow k;
    k.ips = keyText(*row, "AK_IPS");
    k.resource = keyText(*row, "AK_OAUTH_RESOURCE");
    if (!row->isNull("AK_KEY_EXPIRE"))
        k.expire = Date(row->datetime("AK_KEY_EXPIRE"));
    k.userId = row->uint32("AK_USERID");
    k.name = keyText(*row, "AK_NAME").value_or("");
    k.crud = static_cast<uint8_t>(row->uint32("AK_CRUD") & 0xff);
    k.contactId = row->isNull("U_CONTACTID") ? 0 : row->uint32("U_CONTACTID");
    k.language = keyText(*row, "U_LANGUAGE");
    k.userLocked = !row->isNull("U_LOCKED") && row->uint32("U_LOCKED") != 0;
    k.customerId = row->uint32("CUST_ID");
    k.salt = keyText(*row, "CUST_CRYPTOSALT");
    k.timeZone = keyText(*row, "TZ_NAME");
    return k;
}

// The request's URL is the resource or lies below it (path boundary).
bool withinResource(const HttpRequest& request, const std::string& resource)
{
    const std::string url = request.getServerUrl("http") + request.getUri();
    return url == resource || (url.size() > resource.size() && url.compare(0, resource.size(), resource) == 0 &&
                               (url[resource.size()] == '/' || url[resource.size()] == '?'));
}

bool maintenanceMode(DB::Connection& db)
{
    auto s = db.prepare("SELECT * FROM QUINTOVALE WHERE QV_KEY=:1");
    s->bindString("maintenance");
    s->execute();
    DB::Row* row = s->fetchRow();
    const char* v = row ? row->string("QV_VALUE") : nullptr;
    return v && std::string(v) == "1";
}

} // namespace

BearerSession::BearerSession(const HttpRequest& request) : AuthSession(request)
{
}

void BearerSession::authenticate(const HttpRequest& request, KeyType type)
{
    // The request's language wins over the user's stored one.
    const bool requestLanguage = !request.getHeader("accept-language").empty();
    if (requestLanguage)
        setLanguage(request.getLanguage());
    const std::string& header = request.getHeader("authorization");
    if (header.empty())
        throw Http::exception(Http::UNAUTHORIZED, "Missing 'Authorization' header");
    if (header.compare(0, 7, "Bearer ") != 0)
        throw Http::exception(Http::UNAUTHORIZED, "Invalid 'Authorization' header format");
    const size_t keyLength = header.size() - 7;
    if (keyLength < 16 || keyLength > 64)
        throw Http::exception(Http::UNAUTHORIZED, "Invalid 'Authorization' header");
    const std::string stored = Crypt::encrypt(header.substr(7));

    // A reader: the check of a key only reads. What a refusal records (a
    // failure, expired blocks removed) goes to the writer, and the key's use
    // is counted in memory (ApiKeyUsage).
    // The look-ups are single statements, each its own view: a read
    // transaction around them would cost two more statements a request.
    DB::Connection db = DbPool::getReadConnection();
    checkKey(db, request, type, stored);
    // The use is only counted here: its write is the server timer's, on a
    // worker, so that no request waits for another commit's sync.
    switchIntoUser(db);
}

void BearerSession::checkKey(DB::Connection& db, const HttpRequest& request, KeyType type, const std::string& stored)
{
    const bool requestLanguage = !request.getHeader("accept-language").empty();
    // No block of the peer's address comes before the look-up: a key that
    // exists is admitted whatever others beside it failed, and the address
    // is blocked for unknown keys only (IP_UNKNOWN_KEY), apart from the
    // browser logins' count. A key of 16 or more characters is not found by
    // guessing; the block bounds what guessing costs.
    classifyPeer();
    std::optional<KeyRow> key = findKey(db, stored, type);
    if (!key && type == KEY_API) {
        // An OAuth access token is taken where a key is, but only within the
        // resource it was granted for: one granted for the MCP endpoint
        // stays refused here like any unknown key, as does one without a
        // resource.
        std::optional<KeyRow> token = findKey(db, stored, KEY_OAUTH);
        if (token && token->resource && withinResource(request, *token->resource)) {
            key = std::move(token);
            type = KEY_OAUTH;
        }
    }
    if (!key) {
        // Never any part of the presented secret in the log.
        checkIpBlocking(db, IP_UNKNOWN_KEY);
        Log::log(Log::INFO, LOG_AUTH, nullptr, 0, "API access denied (unknown API key)");
        logIpAbuse(db, IP_UNKNOWN_KEY);
        throw Http::exception(Http::UNAUTHORIZED, "Invalid API key");
    }
    // A whitelist without entries (keys stored before an empty list was kept
    // as NULL) restricts nothing, as the key's owner meant.
    auto entries = key->ips ? StringUtil::split<std::list<std::string>>(*key->ips, "\n,;", true, false)
                            : std::list<std::string>();
    if (!entries.empty()) {
        if (!isAllowed(entries)) {
            Log::log(Log::INFO, LOG_AUTH, nullptr, 0,
                     "API access denied (peer address '" + request.getPeerAddr() + "' not within whitelist)");
            throw Http::exception(Http::UNAUTHORIZED, "IP address not allowed");
        }
    }
    const Date now;
    if (type == KEY_OAUTH) {
        if (key->expire && !(now < *key->expire)) {
            Log::log(Log::DEBUG, LOG_AUTH, nullptr, 0, "OAuth access denied (token expired)");
            throw Http::exception(Http::UNAUTHORIZED, "Token expired");
        }
        if (key->resource) {
            if (!withinResource(request, *key->resource)) {
                Log::log(Log::DEBUG, LOG_AUTH, nullptr, 0, "OAuth access denied (resource not permitted)");
                throw Http::exception(Http::UNAUTHORIZED, "Resource not permitted");
            }
        }
    }

    _contactId = key->contactId;
    _customerId = key->customerId;
    _userId = key->userId;
    _userName = key->name;
    _fullUserName.clear();
    _cryptosalt = key->salt ? *key->salt : UserInfo::fallbackSalt(db);
    _timeZone = key->timeZone ? *key->timeZone : "Europe/Berlin";
    if (!requestLanguage && key->language)
        setLanguage(*key->language);
    _crud = key->crud;
    // A locked user may not act by any way in: its key (or token) is refused
    // with the locked login's own answer, in the caller's language. It is
    // not a failed guess, so nothing is recorded against the peer.
    if (key->userLocked) {
        Log::log(Log::INFO, LOG_AUTH, nullptr, 0, "API access denied (user account is locked)");
        throw Http::exception(
            Http::UNAUTHORIZED,
            I18n::gettext(getLanguage(), "Your user account is locked - please contact your administrator."));
    }
    loadEffectivePermissions(db);

    if (!hasPermission(Rights::PANEL_API))
        throw Http::exception(Http::UNAUTHORIZED, "No API permission");
    if (!hasPermission(Rights::PANEL_ADMIN) && maintenanceMode(db))
        throw Http::exception(Http::SERVICE_UNAVAILABLE, "Maintenance mode - login only allowed for administrators");

    // The column holds an IP address; a local peer's socket path may be
    // longer (cut there).
    ApiKeyUsage::record(stored, now, request.getPeerAddr());
}

ApiSession::ApiSession(const HttpRequest& request) : BearerSession(request)
{
    authenticate(request, KEY_API);
}

ApiSession::~ApiSession()
{
    eraseStorage(_sessionNumber);
}
