#include "server/OAuth/OAuthAuthorize.h"

#include "server/OAuth/OAuthClient.h"
#include "server/OAuth/OAuthToken.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"

#include <memory>

namespace OAuth {

namespace {

const char kClientIdPattern[] = "^[a-zA-Z0-9_-]{1,20}$";
const char kChallengePattern[] = "^[a-zA-Z0-9._~-]{43,128}$";
// Only S256 is announced and only S256 is exchanged: a "plain" challenge
// is the verifier itself, readable by whoever saw the request.
const char kMethodPattern[] = "^(S256)$";
const char kResponseTypePattern[] = "^(code)$";
const unsigned kValiditySeconds = 5 * 60;

// At most max bytes, backing off to the start of a UTF-8 sequence.
std::string cut(const std::string& text, size_t max)
{
    if (text.size() <= max)
        return text;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace

Authorize::Authorize(const nlohmann::json& request) : DbObject(_rules, "en")
{
    _rules = {
        {"client_id", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_clientId, &Authorize::client_id,
         FormCheck::regex(kClientIdPattern), {}},
        {"code_challenge", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_codeChallenge,
         &Authorize::code_challenge, FormCheck::regex(kChallengePattern), {}},
        {"code_challenge_method", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_method,
         &Authorize::code_challenge_method, FormCheck::regex(kMethodPattern), {}},
        {"redirect_uri", TYPE_STRING, "AK_OAUTH_REDIRECT", FLAG_REQUIRED, "Invalid input", &_redirectUri,
         &Authorize::redirect_uri, FormCheck::regex(kWebUrlPattern), {}},
        {"resource", TYPE_STRING, "AK_OAUTH_RESOURCE", FLAG_REQUIRED, "Invalid input", &_resource,
         &Authorize::resource, FormCheck::regex(kWebUrlPattern), {}},
        {"response_type", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_responseType,
         &Authorize::response_type, FormCheck::regex(kResponseTypePattern), {}},
    };
    fromJson(request, JSON_IGNORE_UNKNOWN);
}

bool Authorize::redirect_uri(const std::string& v)
{
    if (v.size() > 200) {
        setError("redirect_uri", std::vector<const char*>{}, tr("Invalid input"));
        return false;
    }
    return set("redirect_uri", {}, _redirectUri, v);
}

bool Authorize::resource(const std::string& v)
{
    if (v.size() > 200) {
        setError("resource", std::vector<const char*>{}, tr("Invalid input"));
        return false;
    }
    return set("resource", {}, _resource, v);
}

void Authorize::check(DB::Connection& db, const UserInfo& session, const std::string& baseUrl)
{
    Client client(db, _clientId);
    _clientRow = client.getId();
    _clientName = client.getClientName();
    if (!client.isValidRedirectUri(_redirectUri))
        throw Http::exception(Http::BAD_REQUEST, "Invalid 'redirect_uri' (not registered)");
    // The MCP endpoint, or the REST API, which takes such a token where it
    // takes an API key.
    if (_resource != baseUrl + "/mcp" && _resource != baseUrl + "/api/v1")
        throw Http::exception(Http::BAD_REQUEST, "Not authorized (unknown resource)");
    if (session.getUserType() != UserInfo::USER_PANEL)
        throw Http::exception(Http::BAD_REQUEST, "Not authorized (wrong user type)");
    _userId = session.getUserId();
}

std::string Authorize::keyName(const std::string& clientName, unsigned n)
{
    if (n == 0)
        return cut(clientName, 16);
    const std::string suffix = " " + std::to_string(n);
    if (clientName.size() + suffix.size() <= 16)
        return clientName + suffix;
    return cut(clientName, 16 - suffix.size()) + suffix;
}

void Authorize::save(DB::Connection& db)
{
    if (_userId == 0)
        throw std::runtime_error("Implementation error: OAuth key not checked");

    bool named = false;
    for (unsigned n = 0; n < 100 && !named; ++n) {
        const std::string candidate = keyName(_clientName, n);
        auto s = db.prepare("SELECT AK_ID FROM APIKEYS WHERE AK_USERID=:1 AND AK_NAME=:2");
        s->bindUInt32(&_userId);
        s->bindString(candidate.c_str());
        s->execute();
        if (!s->fetchRow()) {
            _keyName = candidate;
            named = true;
        }
    }
    if (!named)
        throw Http::exception(Http::BAD_REQUEST, "OAuth: too many key names");

    _code = Token::draw();
    const Date now;
    Date expire = now;
    expire.addHMS(0, 0, kValiditySeconds);

    ExtraValues extra{
        {"AK_USERID", static_cast<unsigned int>(_userId)},
        {"AK_TYPE", 1u},
        {"AK_NAME", _keyName},
        {"AK_OAUTH_PKCE", Crypt::encrypt(_codeChallenge)},
        {"AK_OAUTH_PKCE_METHOD", _method == "S256" ? 1u : 0u},
        {"AK_OAUTH_CODE", Crypt::encrypt(_code)},
        {"AK_OAUTH_CLIENTID", static_cast<unsigned long>(_clientRow)},
        {"AK_CREATED", now},
        {"AK_KEY_EXPIRE", expire},
    };
    _keyId = addRecord(db, "APIKEYS", extra, true, false);
    Log::logf(Log::INFO, 0, __FILE__, __LINE__, "Created OAuth key '%s' (%lu)", _keyName.c_str(),
              static_cast<unsigned long>(_keyId));
}

std::string Authorize::approve(DB::Connection& db, const HttpRequest& request, const UserInfo& session)
{
    check(db, session, request.getServerUrl("http") + (*cfg)["http_url_prefix"]);
    DbLog::log(db, session, LogEvents::LOGIN, DbLog::LEVEL_INFO, "Successful OAuth authorization",
               request.getPeerAddr());
    save(db);
    return _code;
}

} // namespace OAuth
