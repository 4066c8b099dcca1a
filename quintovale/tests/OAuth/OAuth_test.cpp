// The authorization server over real HTTP on loopback, with the routes as
// the panel registers them and the panel database on SQLite and MariaDB:
// dynamic registration and the freeing of unused registrations, the
// metadata, the authorization page, the grant a signed-in user approves,
// and the whole flow driven by an independent OAuth client (Debian's
// authlib) in a child process.

#include "HttpExchange.h"
#include "WebSessionFixture.h"

#include "TestSupport.h"

#include "server/WebApp/App.h"
#include "server/OAuth/OAuthAuthorize.h"
#include "server/OAuth/OAuthClient.h"

#include "common/Crypt.h"

#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/StringUtil.h"
#include "StdRegex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace oauth_test {

using namespace websessiontest;
using nlohmann::json;

namespace {

const std::string kRedirect = "http://127.0.0.1:9/callback";
// RFC 7636, Appendix B.
const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

using Reply = httptest::JsonReply;

// The start-up data the login page hands to the browser.
json pageData(const std::string& html)
{
    std::smatch m;
    if (!std::regex_search(html, m, std::regex(R"(window\.\$QV = Object\.freeze\((.*)\);</script>)")))
        return json();
    return json::parse(m[1].str(), nullptr, false);
}

std::string query(const std::vector<std::pair<std::string, std::string>>& params)
{
    std::string q;
    for (const auto& [k, v] : params)
        q += (q.empty() ? "?" : "&") + k + "=" + StringUtil::urlEncode(v);
    return q;
}

} // namespace

class OAuthServer : public WebDb {
protected:
    void SetUp() override
    {
        WebDb::SetUp();
        configureUrlPrefix(dir);
        base = "http://test:" + std::to_string(server->port);
        resource = base + "/quintovale/mcp";

        // Every route on the loop thread: the tests drive that loop.
        router = std::make_unique<HttpRouter>(nullptr);
        OAuth::addRoutes(*router);
        // The browser login that approves the requests.
        App::addRoutes(*router);
        server->configure = [this](HttpConnection& c) {
            c.setHeaderReadyCb([this](HttpRequest& r) { return router->preflightRoute(r); });
            c.setRequestCompleteCb([this](HttpRequest& r) { return router->completeRoute(r); });
        };
    }
    void TearDown() override
    {
        HttpConnection::setProxyUrl("");
        WebDb::TearDown();
    }

    Reply call(const std::string& method, const std::string& target, const std::string& body = "",
               const std::string& type = "application/json", const std::vector<std::string>& headers = {})
    {
        return httptest::exchange(*server, httptest::jsonRequest(method, target, "test", headers,
                                               method == "POST" ? httptest::bodyHeaders(body, type) : "", body));
    }

    Reply registerClient(const json& doc) { return call("POST", "/quintovale/oauth/register", doc.dump()); }

    std::string registered(const json& doc)
    {
        Reply r = registerClient(doc);
        EXPECT_EQ(r.status, 201) << r.body;
        return r.doc.value("client_id", "");
    }

    std::string authorizeUrl(const std::vector<std::pair<std::string, std::string>>& params)
    {
        return "/quintovale/oauth/authorize" + query(params);
    }

    testsupport::TempDir dir;
    std::string base, resource;
    std::unique_ptr<HttpRouter> router;
};

TEST_P(OAuthServer, RegistrationStoresTheClientAndAnswersItsDocument)
{
    Reply r = registerClient({{"redirect_uris", {kRedirect}}, {"software_id", "ignored"}});
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string id = r.doc["client_id"];
    EXPECT_EQ(r.doc, (json{{"client_id", id},
                           {"redirect_uris", {kRedirect}},
                           {"token_endpoint_auth_method", "none"},
                           {"grant_types", {"authorization_code"}},
                           {"response_types", {"code"}}}));
    EXPECT_TRUE(std::regex_match(id, std::regex("qv_[A-Za-z0-9]{12}"))) << id;
    EXPECT_EQ(count("SELECT COUNT(*) FROM OAUTH_CLIENTS WHERE OC_CLIENT_ID='" + id +
                    "' AND OC_FREE=0 AND OC_GRANT_TYPES='authorization_code' AND OC_RESPONSE_TYPES='code' AND "
                    "OC_AUTH='none' AND OC_CREATE_IP='127.0.0.1' AND OC_CLIENT_NAME IS NULL AND OC_SEEN_TS IS NULL"),
              1u);

    const std::string uri250 = "https://app.example/" + std::string(230, 'p');
    Reply full = registerClient({{"client_name", "Kalender Sync ☀"},
                                 {"client_uri", "https://app.example"},
                                 {"redirect_uris", {kRedirect, kRedirect + "/", uri250}},
                                 {"grant_types", {"authorization_code", "refresh_token"}},
                                 {"response_types", {"code", "token"}},
                                 {"token_endpoint_auth_method", "none"}});
    ASSERT_EQ(full.status, 201) << full.body;
    EXPECT_EQ(full.doc["client_name"], "Kalender Sync ☀");
    EXPECT_EQ(full.doc["client_uri"], "https://app.example");
    EXPECT_EQ(full.doc["token_endpoint_auth_method"], "none");
    EXPECT_EQ(count("SELECT COUNT(*) FROM OAUTH_CLIENTS WHERE OC_GRANT_TYPES='authorization_code refresh_token'"),
              1u);

    OAuth::Client loaded(*conn, full.doc["client_id"].get<std::string>());
    EXPECT_NE(loaded.getId(), 0u);
    EXPECT_EQ(static_cast<json>(loaded)["grant_types"], json({"authorization_code", "refresh_token"}));
    EXPECT_EQ(static_cast<json>(loaded)["redirect_uris"].size(), 3u);
    EXPECT_TRUE(loaded.isValidRedirectUri(kRedirect + "/"));
    EXPECT_TRUE(loaded.isValidRedirectUri(uri250));
    EXPECT_FALSE(loaded.isValidRedirectUri("http://127.0.0.1:9/Callback"));
    EXPECT_TRUE(loaded.isValidResponseType("token"));
    OAuth::Client plain(*conn, id);
    EXPECT_FALSE(plain.isValidRedirectUri(kRedirect + "/"));
    EXPECT_FALSE(plain.isValidResponseType("token"));

    // A stored registration is never changed.
    try {
        loaded.save(*conn);
        ADD_FAILURE() << "saved twice";
    } catch (const basic_Object::InputException& e) {
        EXPECT_STREQ(e.what(), "Modification not allowed");
    }
}

TEST_P(OAuthServer, RefusedRegistrationDocuments)
{
    const json uris = {kRedirect};
    struct Case {
        const char* why;
        json doc;
    } cases[] = {
        {"no redirect_uris", {{"client_name", "x"}}},
        {"redirect_uris not an array", {{"redirect_uris", kRedirect}}},
        {"unknown method", {{"redirect_uris", uris}, {"token_endpoint_auth_method", "basic"}}},
        {"query without a path", {{"redirect_uris", {"https://app.example?x=1"}}}},
        {"256 bytes", {{"redirect_uris", {"https://app.example/" + std::string(236, 'p')}}}},
        {"other scheme", {{"redirect_uris", {"javascript://app.example/x"}}}},
        {"label ends in a hyphen", {{"redirect_uris", {"https://app-.example/"}}}},
        {"port 65536", {{"redirect_uris", {"https://app.example:65536/"}}}},
        {"unknown grant type", {{"redirect_uris", uris}, {"grant_types", {"authorization_code", "device"}}}},
        {"unknown response type", {{"redirect_uris", uris}, {"response_types", {"id_token"}}}},
        {"name of 101 characters", {{"redirect_uris", uris}, {"client_name", std::string(101, 'n')}}},
        {"name with a control character", {{"redirect_uris", uris}, {"client_name", "a\tb"}}},
        {"client_uri of 201 bytes", {{"redirect_uris", uris}, {"client_uri", "https://a.example/" + std::string(183, 'u')}}},
        // Values the server would not honour are refused, not echoed.
        {"a client secret sent in the body", {{"redirect_uris", uris}, {"token_endpoint_auth_method", "client_secret_post"}}},
        {"a client secret by basic auth", {{"redirect_uris", uris}, {"token_endpoint_auth_method", "client_secret_basic"}}},
        {"implicit grant", {{"redirect_uris", uris}, {"grant_types", {"implicit"}}}},
        {"password grant", {{"redirect_uris", uris}, {"grant_types", {"authorization_code", "password"}}}},
        {"plain HTTP to another host", {{"redirect_uris", {"http://app.example/cb"}}}},
        {"plain HTTP to a host named like loopback", {{"redirect_uris", {"http://127.0.0.1.example/cb"}}}},
        {"fragment", {{"redirect_uris", {"https://app.example/cb#x"}}}},
        {"line feed", {{"redirect_uris", {"https://app.example/cb\nX-Injected: 1"}}}},
        {"blank", {{"redirect_uris", {"https://app.example/c b"}}}},
        {"eleven redirect URIs", {{"redirect_uris", json(std::vector<std::string>(11, "https://app.example/cb"))}}},
    };
    for (const auto& c : cases) {
        Reply r = registerClient(c.doc);
        EXPECT_EQ(r.status, 400) << c.why;
        EXPECT_EQ(r.doc.value("error", ""), "invalid_client_metadata") << c.why << ": " << r.body;
        EXPECT_FALSE(r.doc.value("error_description", "").empty()) << c.why;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM OAUTH_CLIENTS"), 0u);
    EXPECT_EQ(call("POST", "/quintovale/oauth/register", "[]").detail(), "JSON object expected");
}

TEST_P(OAuthServer, AnonymousRegistrationsAreBounded)
{
    const json uris = {kRedirect};
    // One document: 16 KB at most, whatever its members.
    Reply big = registerClient({{"redirect_uris", uris}, {"software_statement", std::string(16 * 1024, 's')}});
    EXPECT_EQ(big.status, 400) << big.body;
    EXPECT_EQ(big.doc, (json{{"error", "invalid_client_metadata"}, {"error_description", "Registration document too large"}}));
    // Ten redirect URIs pass, eleven do not (see the refusals above).
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back(kRedirect + "/" + std::to_string(i));
    registered({{"redirect_uris", ten}});
    // One address: five registrations within a quarter of an hour, then
    // its registrations are blocked like failed logins.
    for (int i = 0; i < 4; ++i)
        registered({{"redirect_uris", uris}});
    Reply sixth = registerClient({{"redirect_uris", uris}});
    EXPECT_EQ(sixth.status, 401) << sixth.body;
    EXPECT_EQ(sixth.detail(), "Access blocked");
    EXPECT_EQ(count("SELECT COUNT(*) FROM OAUTH_CLIENTS"), 5u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPBLOCK WHERE IB_BLOCKED=2"), 1u);
    // Other events of the same address are not blocked by it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPBLOCK WHERE IB_BLOCKED=0"), 0u);

}

// A flood of registrations from many addresses frees the oldest unused
// ones instead of closing registration for everyone; one network can hold
// only its share, and evicts its own.
TEST_P(OAuthServer, AFloodOfRegistrationsFreesTheOldestUnusedOnes)
{
    const json uris = {kRedirect};
    // 999 registrations, five from each of 200 networks, each a second
    // older than the next.
    // Within the last half hour, so that none is stale yet.
    Date start(time(nullptr) - 1200);
    int n = 0;
    for (int net = 0; net < 200; ++net)
        for (int i = 0; i < 5 && n < 999; ++i, ++n)
            exec("INSERT INTO OAUTH_CLIENTS (OC_CREATE_TS, OC_CREATE_IP, OC_CREATE_NET, OC_CLIENT_ID) VALUES ('" +
                 Date(start.toEpoch() + n).format("%Y-%m-%d %H:%M:%S") + "', '10.0." + std::to_string(net) + "." +
                 std::to_string(i + 1) + "', '10.0." + std::to_string(net) + ".0/24', 'qv_pending" +
                 std::to_string(n) + "')");
    // The oldest has been used.
    exec("UPDATE OAUTH_CLIENTS SET OC_SEEN_TS=OC_CREATE_TS WHERE OC_CLIENT_ID='qv_pending0'");

    // 998 unused: two more fit before the cap of 1000 is reached.
    for (const char* from : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
        Reply r = call("POST", "/quintovale/oauth/register", json{{"redirect_uris", uris}}.dump(),
                       "application/json", {"X-Forwarded-For: " + std::string(from)});
        EXPECT_EQ(r.status, 201) << from << " " << r.body;
    }
    // The third took the place (and the row) of the oldest unused
    // registration; the used one, older still, stays.
    EXPECT_EQ(count("SELECT COUNT(*) FROM OAUTH_CLIENTS WHERE OC_FREE=0 AND OC_SEEN_TS IS NULL"), 1000u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM OAUTH_CLIENTS"), 1001u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM OAUTH_CLIENTS WHERE OC_CLIENT_ID='qv_pending1'"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM OAUTH_CLIENTS WHERE OC_CLIENT_ID='qv_pending2'"), 1u);
    EXPECT_NO_THROW(OAuth::Client(*conn, "qv_pending0"));

    // One network at its share of 50 frees its own oldest, nobody else's.
    for (int i = 0; i < 50; ++i)
        exec("INSERT INTO OAUTH_CLIENTS (OC_CREATE_TS, OC_CREATE_IP, OC_CREATE_NET, OC_CLIENT_ID) VALUES ('" +
             Date().format("%Y-%m-%d %H:%M:%S") + "', '203.0.113." + std::to_string(i + 1) +
             "', '203.0.113.0/24', 'qv_net" + std::to_string(i) + "')");
    backDate("OAUTH_CLIENTS", "OC_CREATE_TS", "OC_CLIENT_ID='qv_net7'", 60);
    Reply own = call("POST", "/quintovale/oauth/register", json{{"redirect_uris", uris}}.dump(), "application/json",
                     {"X-Forwarded-For: 203.0.113.200"});
    ASSERT_EQ(own.status, 201) << own.body;
    // Its oldest went; the other 49 stay beside the new one, while the cap
    // of all freed the oldest of the other networks.
    EXPECT_EQ(count("SELECT COUNT(*) FROM OAUTH_CLIENTS WHERE OC_FREE=0 AND OC_CLIENT_ID='qv_net7'"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM OAUTH_CLIENTS WHERE OC_FREE=0 AND OC_CLIENT_ID LIKE 'qv_net%'"), 49u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM OAUTH_CLIENTS WHERE OC_FREE=0 AND OC_SEEN_TS IS NULL AND "
                    "OC_CREATE_NET='203.0.113.0/24'"),
              50u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM OAUTH_CLIENTS WHERE OC_FREE=0 AND OC_SEEN_TS IS NULL"), 1000u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM OAUTH_CLIENTS WHERE OC_FREE=0 AND OC_CREATE_NET='203.0.113.0/24' AND "
                    "OC_CLIENT_ID='" + own.doc.value("client_id", "") + "'"),
              1u);
}

TEST_P(OAuthServer, UnusedRegistrationsAreFreedAndTheirRowsReused)
{
    const std::string stale = registered({{"redirect_uris", {kRedirect}}, {"client_name", "stale"}});
    const std::string seenLately = registered({{"redirect_uris", {kRedirect}}});
    const std::string seenLongAgo = registered({{"redirect_uris", {kRedirect}}});
    const uint64_t staleRow = OAuth::Client(*conn, stale).getId();
    const uint64_t longAgoRow = OAuth::Client(*conn, seenLongAgo).getId();
    // What was issued to the stale client goes with its registration: the
    // row's next owner must not inherit it.
    exec("INSERT INTO APIKEYS (AK_USERID, AK_TYPE, AK_NAME, AK_OAUTH_CLIENTID) VALUES (4, 1, 'old', " +
         std::to_string(staleRow) + ")");
    backDate("OAUTH_CLIENTS", "OC_CREATE_TS", "1=1", 31 * 60);
    backDate("OAUTH_CLIENTS", "OC_SEEN_TS", "OC_CLIENT_ID='" + seenLately + "'", 60);
    backDate("OAUTH_CLIENTS", "OC_SEEN_TS", "OC_CLIENT_ID='" + seenLongAgo + "'", 100L * 24 * 3600);

    Reply fresh = registerClient({{"redirect_uris", {"https://new.example/cb"}}});
    ASSERT_EQ(fresh.status, 201) << fresh.body;
    for (const std::string& gone : {stale, seenLongAgo}) {
        try {
            OAuth::Client c(*conn, gone);
            ADD_FAILURE() << gone << " still loads";
        } catch (const Http::exception& e) {
            EXPECT_STREQ(e.what(), "Unknown 'client_id'");
        }
    }
    EXPECT_NO_THROW(OAuth::Client(*conn, seenLately));
    const std::string newId = fresh.doc["client_id"];
    OAuth::Client reused(*conn, newId);
    EXPECT_TRUE(reused.getId() == staleRow || reused.getId() == longAgoRow) << reused.getId();
    EXPECT_EQ(count("SELECT COUNT(*) FROM OAUTH_CLIENTS"), 3u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM OAUTH_CLIENTS WHERE OC_FREE=1"), 1u);
    // The reused row carries the new registration only.
    EXPECT_EQ(count("SELECT COUNT(*) FROM OAUTH_CLIENTS WHERE OC_CLIENT_ID='" + newId +
                    "' AND OC_AUTH='none' AND OC_CLIENT_NAME IS NULL AND OC_CREATE_IP='127.0.0.1' AND "
                    "OC_GRANT_TYPES='authorization_code'"),
              1u);
    EXPECT_EQ(static_cast<json>(reused)["redirect_uris"], json({"https://new.example/cb"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM OAUTH_CLIENT_URIS WHERE OCU_OC_ID IN (SELECT OC_ID FROM OAUTH_CLIENTS "
                    "WHERE OC_FREE=1)"),
              0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM APIKEYS WHERE AK_NAME='old'"), 0u);
}

TEST_P(OAuthServer, MetadataDocuments)
{
    const json expected = {
        {"issuer", base},
        {"authorization_endpoint", base + "/quintovale/oauth/authorize"},
        {"token_endpoint", base + "/quintovale/oauth/token"},
        {"registration_endpoint", base + "/quintovale/oauth/register"},
        {"response_types_supported", {"code"}},
        {"grant_types_supported", {"authorization_code", "refresh_token"}},
        {"code_challenge_methods_supported", {"S256"}},
        {"token_endpoint_auth_methods_supported", {"none"}},
    };
    Reply r = call("GET", "/.well-known/oauth-authorization-server");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.doc, expected);
    Reply prm = call("GET", "/.well-known/oauth-protected-resource/quintovale/mcp");
    EXPECT_EQ(prm.doc["resource"], resource);

    HttpConnection::setProxyUrl("https://panel.example");
    Reply proxied = call("GET", "/.well-known/oauth-authorization-server");
    EXPECT_EQ(proxied.doc["token_endpoint"], "https://panel.example/quintovale/oauth/token");
    EXPECT_EQ(proxied.doc["issuer"], "https://panel.example");
}

TEST_P(OAuthServer, WithoutPrefixTheRoutesSitAtTheRoot)
{
    const std::string file = dir.file("root.conf");
    std::ofstream(file) << "http_url_prefix = \n";
    ASSERT_TRUE(Configuration::load(file, {{"http_url_prefix", "/panel", 1, false}}, false));
    router = std::make_unique<HttpRouter>(nullptr);
    OAuth::addRoutes(*router);

    Reply prm = call("GET", "/.well-known/oauth-protected-resource/mcp");
    ASSERT_EQ(prm.status, 200);
    EXPECT_EQ(prm.doc["resource"], base + "/mcp");
    Reply challenge = call("POST", "/mcp", "{}");
    EXPECT_EQ(challenge.status, 401);
    EXPECT_EQ(challenge.headers["www-authenticate"],
              "Bearer resource_metadata=\"" + base + "/.well-known/oauth-protected-resource/mcp\"");
    EXPECT_EQ(call("GET", "/.well-known/oauth-authorization-server").doc["registration_endpoint"],
              base + "/oauth/register");
    EXPECT_EQ(registerClient({{"redirect_uris", {kRedirect}}}).status, 404);
    EXPECT_EQ(call("POST", "/oauth/register", json{{"redirect_uris", {kRedirect}}}.dump()).status, 201);
}

TEST_P(OAuthServer, AuthorizationPageChecksInOrder)
{
    const std::string id = registered({{"redirect_uris", {kRedirect}}});
    const std::string tokenOnly = registered({{"redirect_uris", {kRedirect}}, {"response_types", {"token"}}});
    using P = std::vector<std::pair<std::string, std::string>>;
    const P good = {{"response_type", "code"},      {"redirect_uri", kRedirect},  {"client_id", id},
                    {"code_challenge_method", "S256"}, {"code_challenge", kChallenge}, {"resource", resource}};
    auto without = [&](const std::string& name) {
        P p;
        for (const auto& kv : good)
            if (kv.first != name)
                p.push_back(kv);
        return p;
    };
    auto with = [&](const std::string& name, const std::string& value) {
        P p = good;
        for (auto& kv : p)
            if (kv.first == name)
                kv.second = value;
        return p;
    };
    struct Case {
        P params;
        const char* detail;
    } cases[] = {
        {without("response_type"), "Parameter 'response_type' missing"},
        {with("response_type", "token"), "Invalid value for 'response_type'"},
        {without("redirect_uri"), "Parameter 'redirect_uri' missing"},
        {with("redirect_uri", "https://app.example?x"), "Invalid value for 'redirect_uri'"},
        {without("client_id"), "Parameter 'client_id' missing"},
        {with("client_id", "qv_a/b"), "Invalid value for 'client_id'"},
        // The client is looked up before the challenge is read.
        {[&] {
             P p = with("client_id", "qv_nosuchclient");
             p.erase(p.begin() + 4);
             return p;
         }(),
         "Unknown 'client_id'"},
        {with("redirect_uri", kRedirect + "/"), "Invalid 'redirect_uri' (not registered)"},
        {with("client_id", tokenOnly), "Invalid 'response_type' (not registered)"},
        {without("code_challenge_method"), "Parameter 'code_challenge_method' missing"},
        // Only S256 is offered: a downgrade to "plain" is refused.
        {with("code_challenge_method", "plain"), "Invalid value for 'code_challenge_method'"},
        {with("code_challenge_method", "s256"), "Invalid value for 'code_challenge_method'"},
        {without("code_challenge"), "Parameter 'code_challenge' missing"},
        {with("code_challenge", kChallenge + "="), "Invalid value for 'code_challenge'"},
        {with("code_challenge", kChallenge.substr(1)), "Invalid value for 'code_challenge'"},
        {without("resource"), "Parameter 'resource' missing"},
        {with("resource", "urn:mcp"), "Invalid value for 'resource'"},
    };
    for (const auto& c : cases) {
        Reply r = call("GET", authorizeUrl(c.params));
        EXPECT_EQ(r.status, 400) << c.detail;
        EXPECT_EQ(r.detail(), c.detail);
    }

    Reply page = call("GET", authorizeUrl(good) + "&scope=mcp%3Atools");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.headers["content-type"].rfind("text/html", 0), 0u);
    EXPECT_EQ(pageData(page.body)["oauth"], (json{{"client_id", id},
                                                 {"code_challenge", kChallenge},
                                                 {"code_challenge_method", "S256"},
                                                 {"redirect_uri", kRedirect},
                                                 {"resource", resource},
                                                 {"response_type", "code"}}));

    // The state comes back unchanged, and nothing in it becomes markup.
    const std::string named = registered({{"redirect_uris", {kRedirect}},
                                          {"client_name", "Sync </script>"},
                                          {"client_uri", "https://app.example/about"}});
    const std::string state = "</script><img src=x onerror=alert(1)>&";
    Reply withState = call("GET", authorizeUrl(with("client_id", named)) + "&state=" + StringUtil::urlEncode(state));
    ASSERT_EQ(withState.status, 200);
    EXPECT_EQ(withState.body.find("<img"), std::string::npos);
    EXPECT_EQ(withState.body.find("Sync </script>"), std::string::npos);
    const json data = pageData(withState.body)["oauth"];
    EXPECT_EQ(data["state"], state);
    EXPECT_EQ(data["client_name"], "Sync </script>");
    EXPECT_EQ(data["client_uri"], "https://app.example/about");
}

// The approval the login makes, with the identity a signed-in user has.
class OAuthGrants : public OAuthServer {
protected:
    // Runs the check and the save for a user of the given type in a request
    // to the test server; the error text, or "" and the code.
    std::pair<std::string, std::string> approve(const json& oauth, uint32_t userType = 0, bool checkFirst = true)
    {
        server->configure = nullptr;
        std::pair<std::string, std::string> out;
        handler = [&](HttpRequest& r) {
            sessiontest::TestSession s(r, 3, 4, "c200");
            s.setUserType(userType);
            DB::Connection db = DbPool::getConnection();
            try {
                OAuth::Authorize grant(oauth);
                if (checkFirst)
                    grant.check(db, s, r.getServerUrl("http") + "/quintovale");
                grant.save(db);
                out.second = grant.getCode();
            } catch (const basic_Object::InputException& e) {
                out.first = "input: " + e.errors.dump();
            } catch (const std::exception& e) {
                out.first = e.what();
            }
            return json::object();
        };
        EXPECT_EQ(request("/grant").status, 200);
        return out;
    }

    json oauth(const std::string& client)
    {
        return {{"client_id", client},         {"code_challenge", kChallenge}, {"code_challenge_method", "S256"},
                {"redirect_uri", kRedirect},   {"resource", resource},         {"response_type", "code"},
                {"state", "ignored"},          {"client_name", "ignored"}};
    }
};

TEST_P(OAuthGrants, ApprovalStoresACodeBoundToClientRedirectAndResource)
{
    const std::string id = registered({{"redirect_uris", {kRedirect}}, {"client_name", "Example Calendar Sync"}});
    auto [error, code] = approve(oauth(id));
    ASSERT_EQ(error, "");
    EXPECT_TRUE(std::regex_match(code, std::regex("qv_[A-Za-z0-9]{30}"))) << code;
    const uint64_t clientRow = OAuth::Client(*conn, id).getId();
    auto s = conn->prepare("SELECT * FROM APIKEYS WHERE AK_OAUTH_CODE=:1");
    const std::string stored = Crypt::encrypt(code);
    s->bindString(stored.c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->uint32("AK_USERID"), 4u);
    EXPECT_EQ(row->uint32("AK_TYPE"), 1u);
    EXPECT_STREQ(row->string("AK_NAME"), "Example Calendar");
    EXPECT_TRUE(row->isNull("AK_KEY"));
    EXPECT_EQ(Crypt::decrypt(row->string("AK_OAUTH_PKCE")), kChallenge);
    EXPECT_EQ(row->uint32("AK_OAUTH_PKCE_METHOD"), 1u);
    EXPECT_EQ(row->uint64("AK_OAUTH_CLIENTID"), clientRow);
    EXPECT_EQ(std::string(row->string("AK_OAUTH_REDIRECT")), kRedirect);
    EXPECT_EQ(std::string(row->string("AK_OAUTH_RESOURCE")), resource);
    const long validity = Date(row->datetime("AK_KEY_EXPIRE")).toEpoch() - Date(row->datetime("AK_CREATED")).toEpoch();
    EXPECT_EQ(validity, 300);
    s.reset();

    // The next approval of the same client by the same user needs a new name.
    EXPECT_EQ(approve(oauth(id)).first, "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM APIKEYS WHERE AK_NAME='Example Calend 1'"), 1u);
}

TEST_P(OAuthGrants, RefusedApprovals)
{
    const std::string id = registered({{"redirect_uris", {kRedirect}}});
    struct Case {
        json oauth;
        uint32_t userType;
        const char* error;
    } cases[] = {
        {[&] { json j = oauth(id); j["client_id"] = "qv_nosuchclient"; return j; }(), 0, "Unknown 'client_id'"},
        {[&] { json j = oauth(id); j["redirect_uri"] = kRedirect + "/"; return j; }(), 0,
         "Invalid 'redirect_uri' (not registered)"},
        {[&] { json j = oauth(id); j["resource"] = resource + "/"; return j; }(), 0,
         "Not authorized (unknown resource)"},
        {[&] { json j = oauth(id); j["resource"] = "http://other.example/quintovale/mcp"; return j; }(), 0,
         "Not authorized (unknown resource)"},
        // The REST API is a resource too, but not a path next to it.
        {[&] { json j = oauth(id); j["resource"] = base + "/quintovale/api/v10"; return j; }(), 0,
         "Not authorized (unknown resource)"},
        {[&] { json j = oauth(id); j["resource"] = base + "/quintovale/api/v1/"; return j; }(), 0,
         "Not authorized (unknown resource)"},
        // A mailbox user cannot approve a client.
        {oauth(id), 1, "Not authorized (wrong user type)"},
        {[&] { json j = oauth(id); j["code_challenge"] = kChallenge.substr(1); return j; }(), 0,
         R"(input: {"code_challenge":"Invalid input"})"},
        {[&] { json j = oauth(id); j["code_challenge_method"] = "s256"; return j; }(), 0,
         R"(input: {"code_challenge_method":"Invalid input"})"},
        // Only S256 is exchanged, so a "plain" grant is not stored at all.
        {[&] { json j = oauth(id); j["code_challenge_method"] = "plain"; return j; }(), 0,
         R"(input: {"code_challenge_method":"Invalid input"})"},
        {[&] { json j = oauth(id); j.erase("resource"); return j; }(), 0, R"(input: {"resource":"Missing input"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(approve(c.oauth, c.userType).first, c.error) << c.oauth.dump();
    EXPECT_EQ(approve(oauth(id), 0, false).first, "Implementation error: OAuth key not checked");
    EXPECT_EQ(count("SELECT COUNT(*) FROM APIKEYS"), 0u);
    // A grant for the REST API is stored with that resource.
    json rest = oauth(id);
    rest["resource"] = base + "/quintovale/api/v1";
    EXPECT_EQ(approve(rest).first, "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM APIKEYS WHERE AK_OAUTH_RESOURCE='" + base + "/quintovale/api/v1'"), 1u);
}

TEST_P(OAuthGrants, KeyNamesRunOutAfterAHundred)
{
    EXPECT_EQ(OAuth::Authorize::keyName("Example Calendar Sync", 0), "Example Calendar");
    EXPECT_EQ(OAuth::Authorize::keyName("Example Calendar Sync", 1), "Example Calend 1");
    EXPECT_EQ(OAuth::Authorize::keyName("Example Calendar Sync", 99), "Example Calen 99");
    EXPECT_EQ(OAuth::Authorize::keyName("Sync", 7), "Sync 7");
    // "ü" takes two bytes and is never cut in half.
    EXPECT_EQ(OAuth::Authorize::keyName("Kalenderabgleiiüch", 0), "Kalenderabgleii");
    EXPECT_EQ(OAuth::Authorize::keyName("Kalenderabglüich", 10), "Kalenderabgl 10");

    const std::string id = registered({{"redirect_uris", {kRedirect}}, {"client_name", "Sync"}});
    for (unsigned n = 0; n < 100; ++n)
        exec("INSERT INTO APIKEYS (AK_USERID, AK_TYPE, AK_NAME) VALUES (4, 0, '" + OAuth::Authorize::keyName("Sync", n) +
             "')");
    EXPECT_EQ(approve(oauth(id)).first, "OAuth: too many key names");
    exec("DELETE FROM APIKEYS WHERE AK_NAME='Sync 42'");
    EXPECT_EQ(approve(oauth(id)).first, "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM APIKEYS WHERE AK_NAME='Sync 42' AND AK_TYPE=1"), 1u);
}

// An outside OAuth client runs the whole flow against this server; the
// server's loop runs on a thread of its own while the client works.
TEST_P(OAuthServer, IndependentClientRunsTheFlow)
{
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop)
            server->loop.run();
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(server->port);
    auto result = testsupport::run(
        {"/usr/bin/python3", QV_TEST_SOURCE_DIR "/peers/oauth_client.py", url, "/quintovale", "c200", "secret"});
    stop = true;
    server->loop.wakeup();
    loop.join();

    ASSERT_EQ(result.status, 0) << result.out;
    const json seen = json::parse(result.out.substr(result.out.rfind("\n{") + 1), nullptr, false);
    ASSERT_TRUE(seen.is_object()) << result.out;
    EXPECT_EQ(seen["unauthenticated"], 401);
    EXPECT_EQ(seen["resource"], url + "/quintovale/mcp");
    EXPECT_EQ(seen["methods"], json({"S256"}));
    EXPECT_EQ(seen["registered"], 201);
    EXPECT_EQ(seen["rfc_challenge"], true);
    EXPECT_EQ(seen["page_challenge"], kChallenge);
    EXPECT_EQ(seen["state_back"], true);
    EXPECT_EQ(seen["token_type"], "Bearer");
    EXPECT_EQ(seen["expires_in"], 3600);
    EXPECT_EQ(seen["use"], json({200, {{"status", "success"}, {"message", "This is a dummy response."}}}));
    EXPECT_EQ(seen["second_exchange"], json({400, "Invalid code (not found)"}));
    EXPECT_EQ(seen["refreshed"], true);
    EXPECT_EQ(seen["old_refresh"], json({400, "Invalid refresh token (not found)"}));
    EXPECT_EQ(seen["after_replay"], 401);
    EXPECT_EQ(seen["old_access"], 401);
    EXPECT_EQ(seen["new_access"], 200);
    EXPECT_EQ(seen["after_old_refresh"], 401);
    EXPECT_EQ(seen["wrong_verifier"], json({400, "PKCE validation failed"}));
    EXPECT_EQ(seen["plain"], json({400, "Invalid value for 'code_challenge_method'"}));
    // The approval is in the event log and the client counts as seen.
    EXPECT_EQ(count("SELECT COUNT(*) FROM LOG WHERE LOG_MESSAGE='Successful OAuth authorization' AND "
                    "LOG_USERID=4 AND LOG_MODULEID=1 AND LOG_EVENTID=2"),
              3u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM OAUTH_CLIENTS WHERE OC_SEEN_TS IS NOT NULL"), 1u);
}

QV_SESSION_BACKENDS(OAuthServer);
QV_SESSION_BACKENDS(OAuthGrants);

} // namespace oauth_test
