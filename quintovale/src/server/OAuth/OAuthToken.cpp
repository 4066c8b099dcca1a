/*
 * Dispatches a token request by grant type to one of two flows that work on the same APIKEYS row.
 * While AK_KEY is null, the row is a code waiting to be redeemed; redeeming it writes the access
 * token to AK_KEY and replaces the code in AK_OAUTH_CODE with the refresh token, and a refresh
 * overwrites both again. Each flow records the spent value in OAUTH_USED, where a value that finds
 * no row is looked up to detect reuse. Codes and tokens are looked up by their encrypted form.
 */
#include "server/OAuth/OAuthToken.h"

#include "server/OAuth/OAuthClient.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace OAuth {

// Host labels are letters and digits of any script with hyphens only inside, and a query needs a
// slash before it. The port alternatives cover 1 to 65535 without leading zeros: 65535 matches the
// last one, 65536 none.
const char* const kWebUrlPattern =
    "(*UTF8)(?s)^(?:https?://[\\p{L}\\p{N}]+(?:-+[\\p{L}\\p{N}]+)*(?:\\.[\\p{L}\\p{N}]+(?:-+[\\p{L}\\p{N}]+)*)*"
    "(?::(?:[1-9][0-9]{0,3}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5]))?(?:/.*)?)?$";

const std::string& requireParam(const HttpRequest& request, const char* name, const char* pattern)
{
    if (!request.hasParam(name))
        throw Http::exception(Http::BAD_REQUEST, std::string("Parameter '") + name + "' missing");
    return request.getParam(name, pattern);
}

const std::string& requireWebUrl(const HttpRequest& request, const char* name)
{
    const std::string& value = requireParam(request, name, kWebUrlPattern);
    // size() counts bytes, not characters: 150 letters of two UTF-8 bytes each make 300 and are
    // refused.
    if (value.size() > 200)
        throw Http::exception(Http::BAD_REQUEST, std::string("Invalid value for '") + name + "'");
    return value;
}

namespace {

// Fits what Token::draw makes, 3 prefix and 30 random characters, and serves refresh tokens too; a
// change of prefix, length or alphabet there must be made here as well.
const char kCodePattern[] = "^qv_[A-Za-z0-9]{30}$";
// In seconds; both the stored expiry and the "expires_in" of the answer come from it, so they
// agree.
const unsigned kLifetime = 3600;

// Both flows call this only after their update succeeded, so a refused request does not count as
// use of the client.
void seen(DB::Connection& db, uint64_t clientId, const Date& now)
{
    auto s = db.prepare("UPDATE OAUTH_CLIENTS SET OC_SEEN_TS=:1 WHERE OC_ID=:2");
    s->bindDateTime(now);
    s->bindUInt64(&clientId);
    s->execute();
}

// A code or refresh token used once is kept: presented again, it shows
// that someone besides the client holds it, and the tokens it led to are
// revoked (RFC 6749 4.1.2, RFC 9700 4.14.2).
void remember(DB::Connection& db, uint64_t keyId, const std::string& stored, const Date& now)
{
    {
        // Kept for 90 days: long enough for any replay that matters.
        Date old(now.toEpoch() - 90L * 86400);
        // Old entries are pruned with each insert. The comparison is strict: an entry exactly 90
        // days (7,776,000 seconds) old stays.
        auto s = db.prepare("DELETE FROM OAUTH_USED WHERE OU_TS < :1");
        s->bindDateTime(old);
        s->execute();
    }
    auto s = db.prepare("INSERT INTO OAUTH_USED (OU_AKID, OU_VALUE, OU_TS) VALUES (:1, :2, :3)");
    s->bindUInt64(&keyId);
    s->bindString(stored.c_str());
    s->bindDateTime(now);
    s->execute();
}

// Called when a code or refresh token matched no grant row. Example: code C gave refresh token R1,
// and R1 was exchanged for R2. Presenting C or R1 again finds the grant id here and deletes the
// row that now holds R2 and its access token. An unknown value returns quietly, and the caller
// throws the same error in both cases.
void revokeIfReplayed(DB::Connection& db, const std::string& stored, const char* what)
{
    uint64_t keyId = 0;
    {
        auto s = db.prepare("SELECT OU_AKID FROM OAUTH_USED WHERE OU_VALUE=:1");
        s->bindString(stored.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return;
        keyId = row->uint64("OU_AKID");
    }
    {
        auto s = db.prepare("DELETE FROM OAUTH_USED WHERE OU_AKID=:1");
        s->bindUInt64(&keyId);
        s->execute();
    }
    auto s = db.prepare("DELETE FROM APIKEYS WHERE AK_ID=:1 AND AK_TYPE=1");
    s->bindUInt64(&keyId);
    s->execute();
    Log::logf(Log::INFO, 5, __FILE__, __LINE__, "OAuth %s presented again - tokens of grant %lu revoked", what,
              static_cast<unsigned long>(keyId));
}

void answer(HttpRequest& request, const std::string& access, const std::string& refresh)
{
    request.answer(HttpResponseJson(request,
                                    {{"access_token", access},
                                     {"refresh_token", refresh},
                                     {"token_type", "Bearer"},
                                     {"expires_in", kLifetime}},
                                    Http::OK));
}

// Redeems a code. The checks run before the update, so a request that fails one of them leaves the
// code row as it was.
void exchange(HttpRequest& request)
{
    const std::string code = requireParam(request, "code", kCodePattern);
    const std::string redirect = requireWebUrl(request, "redirect_uri");
    const std::string clientId = requireParam(request, "client_id", "^[a-zA-Z0-9_-]{1,20}$");
    const std::string verifier = requireParam(request, "code_verifier", "^[a-zA-Z0-9._~-]{43,128}$");

    DB::Connection db = DbPool::getConnection();
    const Client client(db, clientId);
    uint64_t clientRow = client.getId();
    if (!client.isValidRedirectUri(redirect))
        throw Http::exception(Http::BAD_REQUEST, "Invalid 'redirect_uri' (not registered)");

    const Date now;
    {
        // Expired codes go first, so the lookup below needs no expiry test; a code that expires at
        // this very moment is already gone. Redeemed rows have a key and are not touched, even
        // when their access token has expired.
        auto s = db.prepare("DELETE FROM APIKEYS WHERE AK_TYPE=1 AND AK_KEY IS NULL AND AK_KEY_EXPIRE <= :1");
        s->bindDateTime(now);
        s->execute();
    }
    // The lookup compares encrypted values, so it relies on encrypt giving the same result for the
    // same input.
    const std::string storedCode = Crypt::encrypt(code);
    uint64_t grantId = 0;
    std::string grantRedirect, challenge;
    bool hasRedirect = false;
    // Stays -1 when the column is null, which the check below refuses like every value but 1.
    int method = -1;
    {
        auto s = db.prepare("SELECT * FROM APIKEYS WHERE AK_TYPE=1 AND AK_KEY IS NULL AND "
                            "AK_OAUTH_CODE=:1 AND AK_OAUTH_CLIENTID=:2");
        s->bindString(storedCode.c_str());
        s->bindUInt64(&clientRow);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row) {
            // Releases the statement before the next ones run on the same connection.
            s.reset();
            revokeIfReplayed(db, storedCode, "authorization code");
            throw Http::exception(Http::BAD_REQUEST, "Invalid code (not found)");
        }
        grantId = row->uint64("AK_ID");
        if (const char* r = row->string("AK_OAUTH_REDIRECT")) {
            hasRedirect = true;
            grantRedirect = r;
        }
        if (const char* c = row->string("AK_OAUTH_PKCE"))
            challenge = Crypt::decrypt(c);
        if (!row->isNull("AK_OAUTH_PKCE_METHOD"))
            method = static_cast<int>(row->uint32("AK_OAUTH_PKCE_METHOD"));
    }
    // Being registered is not enough: the URI must be the one this code was granted for, so a
    // client with two registered URIs cannot start with one and redeem with the other.
    if (!hasRedirect || grantRedirect != redirect)
        throw Http::exception(Http::BAD_REQUEST, "Invalid redirect_uri");
    if (challenge.empty())
        throw Http::exception(Http::BAD_REQUEST, "Invalid PKCE challenge");
    // Only S256 is offered: a "plain" challenge would hand the verifier to
    // whoever saw the authorization request.
    if (method != 1)
        throw Http::exception(Http::BAD_REQUEST, "Unsupported PKCE method");
    if (Token::s256(verifier) != challenge)
        throw Http::exception(Http::BAD_REQUEST, "PKCE validation failed");

    const std::string access = Token::draw(), refresh = Token::draw();
    const std::string storedAccess = Crypt::encrypt(access), storedRefresh = Crypt::encrypt(refresh);
    Date expire = now;
    expire.addHMS(0, 0, kLifetime);
    // Only the request whose update finds the grant unchanged wins a race.
    auto s =
        db.prepare("UPDATE APIKEYS SET AK_KEY=:1, AK_KEY_EXPIRE=:2, AK_OAUTH_PKCE=NULL, AK_OAUTH_PKCE_METHOD=NULL, "
                   "AK_OAUTH_CODE=:3 WHERE AK_ID=:4 AND AK_KEY IS NULL AND AK_OAUTH_CODE=:5");
    s->bindString(storedAccess.c_str());
    s->bindDateTime(expire);
    s->bindString(storedRefresh.c_str());
    s->bindUInt64(&grantId);
    s->bindString(storedCode.c_str());
    s->execute();
    // Two requests may both have read the row. The first update sets AK_KEY, so the second matches
    // nothing, gets 0 here and stops before answering with tokens that were never stored.
    if (s->affectedRows() != 1)
        throw Http::exception(Http::BAD_REQUEST, "Invalid code (not found)");
    s.reset();
    // Recorded under the grant id only now that the code is spent, so that a later replay leads
    // back to this row.
    remember(db, grantId, storedCode, now);
    seen(db, clientRow, now);
    answer(request, access, refresh);
}

// Replaces both tokens in the same row, so the previous access and refresh token no longer match
// it.
void refresh(HttpRequest& request)
{
    const std::string token = requireParam(request, "refresh_token", kCodePattern);
    // A refresh token is bound to the client it was issued to, and that
    // client must still be registered (RFC 6749 10.4).
    const std::string clientText = requireParam(request, "client_id", "^[a-zA-Z0-9_-]{1,20}$");
    const std::string stored = Crypt::encrypt(token);
    DB::Connection db = DbPool::getConnection();
    const Client client(db, clientText);
    uint64_t id = 0, clientId = client.getId();
    {
        // Codes and refresh tokens share a column and a pattern; requiring a key keeps an
        // unredeemed code from passing as a refresh token. AK_KEY_EXPIRE is not tested because it
        // belongs to the access token, which may have run out by now.
        auto s = db.prepare("SELECT * FROM APIKEYS WHERE AK_TYPE=1 AND AK_KEY IS NOT NULL AND AK_OAUTH_CODE=:1 AND "
                            "AK_OAUTH_CLIENTID=:2");
        s->bindString(stored.c_str());
        s->bindUInt64(&clientId);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row) {
            s.reset();
            revokeIfReplayed(db, stored, "refresh token");
            throw Http::exception(Http::BAD_REQUEST, "Invalid refresh token (not found)");
        }
        id = row->uint64("AK_ID");
    }
    const Date now;
    Date expire = now;
    expire.addHMS(0, 0, kLifetime);
    const std::string access = Token::draw(), next = Token::draw();
    const std::string storedAccess = Crypt::encrypt(access), storedNext = Crypt::encrypt(next);
    auto s = db.prepare(
        "UPDATE APIKEYS SET AK_KEY=:1, AK_KEY_EXPIRE=:2, AK_OAUTH_CODE=:3 WHERE AK_ID=:4 AND AK_OAUTH_CODE=:5");
    s->bindString(storedAccess.c_str());
    s->bindDateTime(expire);
    s->bindString(storedNext.c_str());
    s->bindUInt64(&id);
    s->bindString(stored.c_str());
    s->execute();
    // Of two requests with the same token, the later one no longer finds the old value in
    // AK_OAUTH_CODE and ends here.
    if (s->affectedRows() != 1)
        throw Http::exception(Http::BAD_REQUEST, "Invalid refresh token (not found)");
    s.reset();
    remember(db, id, stored, now);
    seen(db, clientId, now);
    answer(request, access, next);
}

} // namespace

std::string Token::s256(const std::string& verifier)
{
    // The result is compared for equality with the stored challenge, so its encoding must be the
    // one the authorization endpoint accepts: URL-safe and without padding.
    auto digest = Hash::hash(verifier, Hash::SHA256);
    return Base64::encode(digest, true);
}

std::string Token::draw()
{
    return kTokenPrefix + StringUtil::createRandomString(30, kTokenAlphabet);
}

void Token::addRoutes(HttpRouter& router)
{
    router.addPath(Http::POST, (*cfg)["http_url_prefix"] + "/oauth/token", true, HttpRouter::Handler(&Token::post));
}

void Token::post(HttpRequest& request)
{
    // The pattern admits exactly two values, so the else branch below can only mean a refresh.
    const std::string& grant = requireParam(request, "grant_type", "^(authorization_code|refresh_token)$");
    if (grant == "authorization_code")
        exchange(request);
    else
        refresh(request);
}

} // namespace OAuth
