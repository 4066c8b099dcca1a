// OAuth-token sessions and the MCP endpoint over real HTTP requests on
// loopback with token rows in the panel database on SQLite and MariaDB: the
// refusals with their exact texts, the one challenge the endpoint answers
// for all of them, and the metadata document it points to.

#include "SessionServer.h"

#include "common/Crypt.h"
#include "server/Objects/Users/ApiKeyUsage.h"
#include "server/OAuth/Mcp.h"
#include "server/OAuth/OAuthSession.h"

#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Date.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace sessiontest;
using nlohmann::json;

namespace {

// Sends HTTP requests to a test server whose handler picks by path between the metadata document,
// two probes that only open a session, and the MCP endpoint. SetUp stores five keys for user 4
// that differ in type, expiry or resource, so that each refusal has a single cause. The OAuth
// probe shows the text of a refusal, which the endpoint itself replaces with an empty 401 and a
// challenge header. The suite runs once for each database backend.
const std::string kToken = "qv_TokenTokenTokenTokenTokenToke0";
const std::string kExpired = "qv_ExpiredExpiredExpiredExpired00";
const std::string kOther = "qv_OtherOtherOtherOtherOtherOther";
const std::string kShort = "qv_ShortShortShortShortShortShor1";
const std::string kApiKey = "apikeyapikeyapikeyapikeyapikey01";

// The status stays 0 when no response arrives, so a comparison with an HTTP status fails and
// nothing is dereferenced.
struct Raw {
    int status = 0;
    std::string head, body;
};

} // namespace

class McpEndpoint : public SessionDb {
protected:
    void SetUp() override
    {
        // Comes first because it provides the connection and the server used below; Crypt in turn
        // must be ready before addToken() encrypts.
        SessionDb::SetUp();
        Crypt::init(*conn);
        configureUrlPrefix(dir);
        // The port is known only once the server exists, and the stored resources must contain it
        // to match this server.
        base = "http://test:" + std::to_string(server->port);
        // One hour ahead and one second ago: the second value makes a token that has already
        // expired when the first request comes.
        const Date later = Date().toEpoch() + 3600, earlier = Date().toEpoch() - 1;
        addToken(kToken, 1, later, (base + "/quintovale/mcp").c_str());
        addToken(kExpired, 1, earlier, (base + "/quintovale/mcp").c_str());
        addToken(kOther, 1, later, "http://other.example/quintovale/mcp");
        // A resource that is a prefix of the path without a "/" boundary.
        addToken(kShort, 1, later, (base + "/quintovale/mc").c_str());
        addToken(kApiKey, 0, later, nullptr);
        server->handler = [](HttpRequest& r) {
            if (r.getUri().rfind("/.well-known/", 0) == 0) {
                Mcp::Mcp::metadata(r);
                return;
            }
            // Must stand before the final call, since the probe's path also begins with the
            // endpoint's own.
            if (r.getUri().rfind("/quintovale/mcp/probe", 0) == 0) {
                // Nothing is checked afterwards: a refusal has to leave the constructor as an
                // exception, so reaching the answer means that the token was accepted.
                OAuth::Session s(r);
                r.answer(HttpResponseJson(r, {{"user", s.getUserId()}, {"name", s.getUserName()}}, Http::OK));
                return;
            }
            if (r.getUri() == "/api") {
                ApiSession s(r);
                r.answer(HttpResponseJson(r, json::object(), Http::OK));
                return;
            }
            Mcp::Mcp::handler(r);
        };
    }

    void addToken(const std::string& token, int type, const Date& expire, const char* resource)
    {
        // The table holds the encrypted key, while requests send the plain one.
        const std::string stored = Crypt::encrypt(token);
        // Static, so names keep counting across tests; the "tok" prefix is what the usage query
        // further down selects by.
        static int n = 0;
        const std::string name = "tok" + std::to_string(++n);
        auto s =
            conn->prepare("INSERT INTO APIKEYS (AK_USERID, AK_TYPE, AK_NAME, AK_KEY, AK_KEY_EXPIRE, AK_OAUTH_RESOURCE, "
                          "AK_CRUD) VALUES (4, :1, :2, :3, :4, :5, 15)");
        // The binds follow the placeholders :1 to :5 in order: type, name, key, expiry, resource.
        // Swapping two calls would put values into the wrong columns.
        uint32_t t = static_cast<uint32_t>(type);
        s->bindUInt32(&t);
        s->bindString(name.c_str());
        s->bindString(stored.c_str());
        s->bindDateTime(expire);
        s->bindString(resource);
        s->execute();
    }

    Raw raw(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
            const std::string& type = "application/json", const std::string& body = "{}")
    {
        httptest::Client c(*server);
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: test\r\n";
        for (const auto& h : headers)
            req += h + "\r\n";
        // Only a POST carries a body, with its length computed from the text, so the default "{}"
        // is announced as 2 bytes. Other methods end after the blank line.
        if (method == "POST")
            req += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        else
            req += "\r\n";
        EXPECT_TRUE(c.send(req));
        auto r = c.next();
        Raw out;
        if (r) {
            out.status = r->status;
            out.head = r->head;
            out.body = r->body;
        }
        return out;
    }

    testsupport::TempDir dir;
    std::string base;
};

TEST_P(McpEndpoint, TokenSessionRefusalsTable)
{
    // The last member tells whether the refusal adds a row to IPLOG. Only the key that matches no
    // token row does; malformed headers, an expired token and a foreign resource leave the log
    // alone.
    struct Case {
        std::vector<std::string> headers;
        std::string path;
        int status;
        const char* detail;
        bool counted;
    } cases[] = {
        {{}, "/quintovale/mcp/probe", 401, "Missing 'Authorization' header", false},
        {{"Authorization: bearer " + kToken}, "/quintovale/mcp/probe", 401, "Invalid 'Authorization' header format",
         false},
        {{"Authorization: Bearer " + kToken.substr(0, 15)}, "/quintovale/mcp/probe", 401,
         "Invalid 'Authorization' header", false},
        // Each kind of session looks only at its own rows.
        {{"Authorization: Bearer " + kApiKey}, "/quintovale/mcp/probe", 401, "Invalid API key", true},
        {{"Authorization: Bearer " + kExpired}, "/quintovale/mcp/probe", 401, "Token expired", false},
        {{"Authorization: Bearer " + kOther}, "/quintovale/mcp/probe", 401, "Resource not permitted", false},
        {{"Authorization: Bearer " + kShort}, "/quintovale/mcp/probe", 401, "Resource not permitted", false},
        {{"Authorization: Bearer " + kToken}, "/quintovale/mcp/probe", 200, "", false},
    };
    // substr(0, 15) leaves "qv_TokenTokenTo", which is refused as a header before any key lookup
    // is reported. A resource ending in /quintovale/mcp covers /quintovale/mcp/probe because a "/"
    // follows it, while /quintovale/mc is a mere text prefix and is refused.
    for (const auto& c : cases) {
        uint64_t before = count("SELECT COUNT(*) FROM IPLOG");
        Answer a = request(c.path, c.headers);
        EXPECT_EQ(a.status, c.status) << c.detail;
        if (c.status != 200) {
            EXPECT_EQ(a.detail, c.detail);
        } else {
            EXPECT_EQ(a.body["user"], 4);
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM IPLOG"), before + (c.counted ? 1 : 0)) << c.detail;
    }
    // An API session does not take a token either.
    Answer a = request("/api", {"Authorization: Bearer " + kToken});
    // The token's row has type 1 and API keys have type 0, so a valid token gets the same text
    // here as an unknown key.
    EXPECT_EQ(a.detail, "Invalid API key");
}

// A locked user's token is refused as its logins are, and works again once
// the user is unlocked; nothing is recorded against the peer.
TEST_P(McpEndpoint, ALockedUsersTokenIsRefusedUntilItIsUnlocked)
{
    const uint64_t before = count("SELECT COUNT(*) FROM IPLOG");
    exec("UPDATE USERS SET U_LOCKED=1 WHERE U_ID=4");
    Answer a = request("/quintovale/mcp/probe", {"Authorization: Bearer " + kToken});
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.detail, "Your user account is locked - please contact your administrator.");
    // Only the user row changes between the two requests, so the token itself must have survived
    // the lock.
    exec("UPDATE USERS SET U_LOCKED=0 WHERE U_ID=4");
    a = request("/quintovale/mcp/probe", {"Authorization: Bearer " + kToken});
    EXPECT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPLOG"), before);
}

TEST_P(McpEndpoint, EveryAuthenticationFailureGetsTheSameChallenge)
{
    // Both sides are lowercased before the search, because header names may come in either case.
    const std::string challenge =
        "www-authenticate: Bearer resource_metadata=\"" + base + "/.well-known/oauth-protected-resource/quintovale/mcp\"";
    for (const std::vector<std::string>& headers : std::vector<std::vector<std::string>>{
             {},
             {"Authorization: Bearer " + kApiKey},
             {"Authorization: Bearer " + kExpired},
             {"Authorization: Bearer " + kOther},
             {"Authorization: Basic dXNlcjpwYXNz"},
         }) {
        Raw r = raw("POST", "/quintovale/mcp", headers);
        EXPECT_EQ(r.status, 401);
        // The body stays empty, so the reason for a refusal does not show; the probe path is where
        // the texts are tested.
        EXPECT_EQ(r.body, "");
        EXPECT_NE(httptest::lower(r.head).find(httptest::lower(challenge)), std::string::npos) << r.head;
    }
    Raw ok = raw("POST", "/quintovale/mcp", {"Authorization: Bearer " + kToken});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(json::parse(ok.body), (json{{"status", "success"}, {"message", "This is a dummy response."}}));
    // Usage is collected in memory and written by this call; without it the query could still see
    // the old count. The single accepted request makes it 1.
    ApiKeyUsage::flush();
    EXPECT_EQ(count("SELECT AK_USAGE FROM APIKEYS WHERE AK_NAME LIKE 'tok%' AND AK_USAGE > 0"), 1u);
}

TEST_P(McpEndpoint, TheChallengeComesFirstAndTheBodyIsNeverRead)
{
    // 200,000 characters of valid JSON, nested 100,000 levels deep, which a recursive parser might
    // not survive. A 200 for it shows that the endpoint answers without parsing.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        const char* what;
        bool token;
        std::string type, body;
        int status;
    } cases[] = {
        {"no token, form body", false, "application/x-www-form-urlencoded", "a=b", 401},
        {"no token, text body", false, "text/plain", "hello", 401},
        {"no token, nesting 10^5 deep", false, "application/json", deep, 401},
        // The body is never read.
        {"token, form body", true, "application/x-www-form-urlencoded", "a=b", 200},
        {"token, nesting 10^5 deep", true, "application/json", deep, 200},
        {"token, an object", true, "application/json", R"({"jsonrpc":"2.0"})", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> headers;
        if (c.token)
            headers.push_back("Authorization: Bearer " + kToken);
        Raw r = raw("POST", "/quintovale/mcp", headers, c.type, c.body);
        EXPECT_EQ(r.status, c.status) << r.head << r.body;
        // Compares two booleans, so the header must be present on a 401 and absent on a 200.
        EXPECT_EQ(httptest::lower(r.head).find("www-authenticate") != std::string::npos, c.status == 401);
    }
}

TEST_P(McpEndpoint, MaintenanceIsNoChallenge)
{
    // The token is valid, so the 503 can come only from this setting.
    exec("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES ('maintenance', '1')");
    Raw r = raw("POST", "/quintovale/mcp", {"Authorization: Bearer " + kToken});
    EXPECT_EQ(r.status, 503);
    // A challenge would send the client off to authenticate again, although its token is not the
    // trouble.
    EXPECT_EQ(httptest::lower(r.head).find("www-authenticate"), std::string::npos);
}

TEST_P(McpEndpoint, MetadataNamesTheResourceThatWasPosted)
{
    // Sent without a token, since a client needs this document before it can get one.
    Raw r = raw("GET", "/.well-known/oauth-protected-resource/quintovale/mcp", {});
    ASSERT_EQ(r.status, 200);
    // nlohmann reads the outer list as an object because each element is a pair that starts with a
    // string, and the inner string lists as arrays. The resource has to equal the one stored with
    // kToken, or tokens issued for it would not be accepted.
    EXPECT_EQ(json::parse(r.body), (json{{"resource", base + "/quintovale/mcp"},
                                         {"authorization_servers", {base}},
                                         {"scopes_supported", {"mcp:read", "mcp:tools"}},
                                         {"bearer_methods_supported", {"header"}}}));
}

// Instantiates the parameterised suite; without it the TEST_P bodies would have no backend to run
// on.
QV_SESSION_BACKENDS(McpEndpoint);
