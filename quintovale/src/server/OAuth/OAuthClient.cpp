#include "server/OAuth/OAuthClient.h"

#include "server/OAuth/Mcp.h"
#include "server/OAuth/OAuthFrontend.h"
#include "server/OAuth/OAuthToken.h"
#include "server/Session/AnonSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <ctime>
#include <memory>
#include <vector>

namespace OAuth {

namespace {

const char kClientNamePattern[] = "(*UTF8)(?s)^(?=.{1,100}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
// No client secret is ever issued, and only the code flow with its refresh
// is served: a registration asking for anything else is refused rather than
// answered with values the server does not honour.
const char kAuthPattern[] = "^(none)$";
const char kGrantPattern[] = "^(authorization_code|refresh_token)$";

// Bounds of what one anonymous registration may store.
const size_t kMaxDocument = 16 * 1024;
const size_t kMaxRedirectUris = 10;
// Registrations never used, of one network and of all: a new registration
// beyond either frees the oldest unused ones (of its network, or of all)
// instead of being refused, so that a flood of registrations from many
// addresses cannot close registration for everyone. A client that uses its
// registration (its first token) is never freed this way.
const uint64_t kMaxPending = 1000;
const uint64_t kMaxPendingPerNetwork = 50;
// The network of a registering address: IPv6 sites get a /48.
const unsigned kNetworkBits4 = 24, kNetworkBits6 = 48;
const char kResponsePattern[] = "^(code|token)$";

const char kFreeSet[] = "UPDATE OAUTH_CLIENTS SET OC_FREE=1, OC_CREATE_IP='', OC_SEEN_TS=NULL, OC_CLIENT_NAME=NULL, "
                        "OC_CLIENT_URI=NULL, OC_SCOPE=NULL, OC_GRANT_TYPES='', OC_RESPONSE_TYPES='', OC_AUTH='', "
                        "OC_CREATE_NET='' ";

std::string prefix()
{
    return (*cfg)["http_url_prefix"];
}

std::string joined(const std::vector<std::string>& list)
{
    return StringUtil::join(list.begin(), list.end(), " ");
}

void freeWhere(DB::Connection& db, const char* condition, const Date& before)
{
    auto s = db.prepare((std::string(kFreeSet) + condition).c_str());
    s->bindDateTime(before);
    s->execute();
}

// Unused registrations of one network, or (network null) of all.
uint64_t pending(DB::Connection& db, const std::string* network)
{
    auto s =
        db.prepare(network ? "SELECT COUNT(*) AS CNT FROM OAUTH_CLIENTS WHERE OC_FREE=0 AND OC_SEEN_TS IS NULL AND "
                             "OC_CREATE_NET=:1"
                           : "SELECT COUNT(*) AS CNT FROM OAUTH_CLIENTS WHERE OC_FREE=0 AND OC_SEEN_TS IS NULL");
    if (network)
        s->bindString(network->c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    return row ? row->uint64("CNT") : 0;
}

// Makes room for one more unused registration below the limit, oldest
// first.
void freeOldestBeyond(DB::Connection& db, const std::string* network, uint64_t limit)
{
    const uint64_t count = pending(db, network);
    if (count < limit)
        return;
    uint64_t excess = count - limit + 1;
    std::vector<uint64_t> ids;
    {
        auto s = db.prepare(
            network ? "SELECT OC_ID FROM OAUTH_CLIENTS WHERE OC_FREE=0 AND OC_SEEN_TS IS NULL AND OC_CREATE_NET=:1 "
                      "ORDER BY OC_CREATE_TS, OC_ID LIMIT :2"
                    : "SELECT OC_ID FROM OAUTH_CLIENTS WHERE OC_FREE=0 AND OC_SEEN_TS IS NULL "
                      "ORDER BY OC_CREATE_TS, OC_ID LIMIT :1");
        if (network)
            s->bindString(network->c_str());
        s->bindUInt64(&excess);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            ids.push_back(row->uint64("OC_ID"));
    }
    std::string sql = kFreeSet;
    sql.append("WHERE OC_ID=:1 AND OC_FREE=0 AND OC_SEEN_TS IS NULL");
    for (uint64_t id : ids) {
        auto s = db.prepare(sql.c_str());
        s->bindUInt64(&id);
        s->execute();
    }
}

} // namespace

void Client::declare()
{
    _rules = {
        {"client_name", TYPE_STRING, "OC_CLIENT_NAME", 0, "Invalid input", &_clientName, &Client::client_name,
         FormCheck::regex(kClientNamePattern), {}},
        {"client_uri", TYPE_STRING, "OC_CLIENT_URI", 0, "Invalid input", &_clientUri, &Client::client_uri,
         FormCheck::regex(kWebUrlPattern), {}},
        {"redirect_uris", TYPE_STRING, nullptr, FLAG_REQUIRED | FLAG_ARRAY, "Invalid input", &_redirectUris,
         &Client::redirect_uris, FormCheck::regex(kWebUrlPattern), {}},
        {"token_endpoint_auth_method", TYPE_STRING, "OC_AUTH", 0, "Invalid input", &_auth,
         &Client::token_endpoint_auth_method, FormCheck::regex(kAuthPattern), {}},
        {"grant_types", TYPE_STRING, nullptr, FLAG_ARRAY, "Invalid input", &_grantTypes, &Client::grant_types,
         FormCheck::regex(kGrantPattern), {}},
        {"response_types", TYPE_STRING, nullptr, FLAG_ARRAY, "Invalid input", &_responseTypes,
         &Client::response_types, FormCheck::regex(kResponsePattern), {}},
    };
}

Client::Client(DB::Connection& db, const std::string& clientId) : DbObject(_rules, "en")
{
    declare();
    auto s = db.prepare("SELECT * FROM OAUTH_CLIENTS LEFT JOIN OAUTH_CLIENT_URIS ON "
                        "(OC_ID=OCU_OC_ID) WHERE OC_FREE=0 AND OC_CLIENT_ID=:1");
    s->bindString(clientId.c_str());
    s->execute();
    bool first = true;
    while (DB::Row* row = s->fetchRow()) {
        if (first) {
            _id = row->uint64("OC_ID");
            _clientId = clientId;
            if (const char* v = row->string("OC_CLIENT_NAME"))
                _clientName = v;
            if (const char* v = row->string("OC_CLIENT_URI"))
                _clientUri = v;
            if (const char* v = row->string("OC_GRANT_TYPES"))
                _grantTypes = StringUtil::split<std::vector<std::string>>(v, " ", true, false);
            if (const char* v = row->string("OC_RESPONSE_TYPES"))
                _responseTypes = StringUtil::split<std::vector<std::string>>(v, " ", true, false);
            first = false;
        }
        if (const char* u = row->string("OCU_URL"))
            _redirectUris.emplace_back(u);
    }
    if (first)
        throw Http::exception(Http::BAD_REQUEST, "Unknown 'client_id'");
}

Client::Client(const nlohmann::json& document, const std::string& createAddress)
    : DbObject(_rules, "en"), _createAddress(createAddress)
{
    declare();
    fromJson(document, JSON_IGNORE_UNKNOWN);
}

bool Client::client_uri(const std::string& v)
{
    if (v.size() > 200) {
        setError("client_uri", std::vector<const char*>{}, tr("Invalid input"));
        return false;
    }
    return set("client_uri", {}, _clientUri, v);
}

namespace {

// What the web URL form lets pass but a redirect target must not have: a
// blank, a control character or a fragment (RFC 6749 3.1.2), and plain
// HTTP to anything but the loopback interface (RFC 8252 8.3).
bool acceptableRedirect(const std::string& uri)
{
    for (unsigned char c : uri)
        if (c <= 0x20 || c == 0x7f || c == '#')
            return false;
    static const std::string http = "http://";
    if (uri.compare(0, http.size(), http) != 0)
        return true;
    const size_t end = uri.find_first_of(":/", http.size());
    const std::string host = uri.substr(http.size(), end == std::string::npos ? std::string::npos : end - http.size());
    return host == "127.0.0.1" || host == "localhost";
}

} // namespace

bool Client::redirect_uris(const std::vector<std::string>& v)
{
    if (v.size() > kMaxRedirectUris) {
        setError("redirect_uris", std::vector<const char*>{},
                 std::string(tr("Invalid input")) + " (" + std::to_string(v.size()) + " > " +
                     std::to_string(kMaxRedirectUris) + ")");
        return false;
    }
    for (const auto& uri : v) {
        if (uri.size() > 255 || !acceptableRedirect(uri)) {
            setError("redirect_uris", std::vector<const char*>{},
                     std::string(tr("Invalid input")) + " (" + StringUtil::hexEscapeNonPrintable(uri) + ")");
            return false;
        }
    }
    return set("redirect_uris", {}, _redirectUris, v);
}

void Client::save(DB::Connection& db)
{
    if (_id != 0)
        throw InputException(std::string(tr("Modification not allowed")));

    for (;;) {
        _clientId = kTokenPrefix + StringUtil::createRandomString(12, kTokenAlphabet);
        auto s = db.prepare("SELECT OC_ID FROM OAUTH_CLIENTS WHERE OC_CLIENT_ID=:1");
        s->bindString(_clientId.c_str());
        s->execute();
        if (!s->fetchRow())
            break;
    }

    ExtraValues extra{
        {"OC_FREE", 0ul},
        {"OC_CLIENT_ID", _clientId},
        {"OC_GRANT_TYPES", joined(_grantTypes)},
        {"OC_RESPONSE_TYPES", joined(_responseTypes)},
        {"OC_CREATE_TS", Date()},
        // Written even when the document named none: freeing a row blanks
        // it, and a reused row would otherwise keep the blank.
        {"OC_AUTH", _auth},
        // The column allows no NULL; a peer without an address (a local
        // socket) is stored as the empty text.
        {"OC_CREATE_IP", _createAddress},
        {"OC_CREATE_NET", AuthSession::networkOf(_createAddress, kNetworkBits4, kNetworkBits6)},
    };

    // What the document did not name is NULL, not an empty text.
    if (_clientName.empty())
        extra["OC_CLIENT_NAME"] = static_cast<const char*>(nullptr);
    if (_clientUri.empty())
        extra["OC_CLIENT_URI"] = static_cast<const char*>(nullptr);

    if (updateRecord(db, "OAUTH_CLIENTS", "OC_FREE", 1, extra, true) == 1) {
        auto s = db.prepare("SELECT OC_ID FROM OAUTH_CLIENTS WHERE OC_FREE=0 AND OC_CLIENT_ID=:1");
        s->bindString(_clientId.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            throw std::runtime_error("Database error (updated record not found)");
        _id = row->uint64("OC_ID");
    } else {
        _id = addRecord(db, "OAUTH_CLIENTS", extra, true, false);
    }
    Log::logf(Log::DEBUG, 0, __FILE__, __LINE__, "Registered OAuth Client '%s' (ID: %lu)", _clientId.c_str(),
              static_cast<unsigned long>(_id));

    for (const auto& uri : _redirectUris) {
        auto s = db.prepare("INSERT INTO OAUTH_CLIENT_URIS (OCU_OC_ID, OCU_URL) VALUES (:1, :2)");
        s->bindUInt64(&_id);
        s->bindString(uri.c_str());
        s->execute();
    }
}

Client::operator nlohmann::json() const
{
    nlohmann::json out = ObjectBase::operator nlohmann::json();
    out["client_id"] = _clientId;
    return out;
}

bool Client::isValidRedirectUri(const std::string& uri) const
{
    for (const auto& u : _redirectUris)
        if (u == uri)
            return true;
    return false;
}

bool Client::isValidResponseType(const std::string& type) const
{
    for (const auto& t : _responseTypes)
        if (t == type)
            return true;
    return false;
}

void Register::addRoutes(HttpRouter& router)
{
    router.addPath(Http::GET, "/.well-known/oauth-authorization-server", false,
                   HttpRouter::Handler(&Register::authServer));
    router.addPath(Http::POST, prefix() + "/oauth/register", true, HttpRouter::JsonHandler(&Register::post));
}

void Register::authServer(HttpRequest& request)
{
    const std::string server = request.getServerUrl("http");
    const std::string base = server + prefix();
    const nlohmann::json doc = {
        {"issuer", server},
        {"authorization_endpoint", base + "/oauth/authorize"},
        {"token_endpoint", base + "/oauth/token"},
        {"registration_endpoint", base + "/oauth/register"},
        {"response_types_supported", nlohmann::json::array({"code"})},
        {"grant_types_supported", nlohmann::json::array({"authorization_code", "refresh_token"})},
        {"code_challenge_methods_supported", nlohmann::json::array({"S256"})},
        {"token_endpoint_auth_methods_supported", nlohmann::json::array({"none"})},
    };
    request.answer(HttpResponseJson(request, doc, Http::OK));
}

void Register::post(HttpRequest& request, nlohmann::json& body)
{
    try {
        if (request.getData().size() > kMaxDocument)
            throw basic_Object::InputException("Registration document too large");
        Client client(body, request.getPeerAddr());
        DB::Connection db = DbPool::getConnection();
        AnonSession peer(request);
        // Five registrations within a quarter of an hour block the address
        // for registrations (401 "Access blocked"), as failed logins do.
        peer.checkIpBlocking(db, AuthSession::IP_REGISTRATION);

        const time_t now = time(nullptr);
        time_t t = now - 30 * 60;
        freeWhere(db, "WHERE OC_FREE=0 AND OC_SEEN_TS IS NULL AND OC_CREATE_TS < :1", Date(t));
        tm parts{};
        gmtime_r(&t, &parts);
        parts.tm_mon -= 3;
        freeWhere(db, "WHERE OC_FREE=0 AND OC_SEEN_TS < :1", Date(timegm(&parts)));
        const std::string network = AuthSession::networkOf(request.getPeerAddr(), kNetworkBits4, kNetworkBits6);
        freeOldestBeyond(db, &network, kMaxPendingPerNetwork);
        freeOldestBeyond(db, nullptr, kMaxPending);
        db.exec("DELETE FROM OAUTH_CLIENT_URIS WHERE OCU_OC_ID IN (SELECT OC_ID FROM OAUTH_CLIENTS WHERE OC_FREE=1)");
        // A freed row may be taken over by the next client: what was issued
        // to its former owner must not pass for the new one's.
        db.exec("DELETE FROM APIKEYS WHERE AK_TYPE=1 AND AK_OAUTH_CLIENTID IN (SELECT OC_ID FROM OAUTH_CLIENTS "
                "WHERE OC_FREE=1)");
        {
            DB::Transaction tx(db);
            client.save(db);
            tx.commit();
        }
        peer.logIpAbuse(db, AuthSession::IP_REGISTRATION);
        request.answer(HttpResponseJson(request, static_cast<nlohmann::json>(client), Http::CREATED));
    } catch (const basic_Object::InputException& e) {
        request.answer(HttpResponseJson(
            request, {{"error", "invalid_client_metadata"}, {"error_description", e.what()}}, Http::BAD_REQUEST));
    }
}

void addRoutes(HttpRouter& router)
{
    Mcp::Mcp::addRoutes(router);
    Frontend::addRoutes(router);
    Register::addRoutes(router);
    Token::addRoutes(router);
}

} // namespace OAuth
