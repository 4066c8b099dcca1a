// The token endpoint over real HTTP on loopback with clients and grants in
// the panel database on SQLite and MariaDB: the code exchange with S256
// (RFC 7636's own example), refresh-token rotation, the hostile cases with
// their exact answers, and the issued token accepted by the MCP endpoint.

#include "HttpExchange.h"
#include "SessionServer.h"

#include "common/Crypt.h"
#include "server/OAuth/Mcp.h"
#include "server/OAuth/OAuthToken.h"

#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Date.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace sessiontest;
using nlohmann::json;

namespace {

// RFC 7636, Appendix B.
const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
const std::string kRedirect = "http://127.0.0.1:8765/callback";

struct Reply {
    int status = 0;
    std::string text; // the error text or the body
    json body;
};

} // namespace

class OAuthTokens : public SessionDb {
protected:
    void SetUp() override
    {
        SessionDb::SetUp();
        Crypt::init(*conn);
        configureUrlPrefix(dir);
        base = "http://test:" + std::to_string(server->port);
        exec("INSERT INTO OAUTH_CLIENTS (OC_ID, OC_CREATE_TS, OC_CREATE_IP, OC_CLIENT_ID) VALUES "
             "(1, '2026-01-01 00:00:00', '127.0.0.1', 'qv_clientone0001')");
        exec("INSERT INTO OAUTH_CLIENTS (OC_ID, OC_CREATE_TS, OC_CREATE_IP, OC_CLIENT_ID) VALUES "
             "(2, '2026-01-01 00:00:00', '127.0.0.1', 'qv_clienttwo0002')");
        exec("INSERT INTO OAUTH_CLIENTS (OC_ID, OC_FREE, OC_CREATE_TS, OC_CREATE_IP, OC_CLIENT_ID) VALUES "
             "(3, 1, '2026-01-01 00:00:00', '', 'qv_freed00000003')");
        exec("INSERT INTO OAUTH_CLIENT_URIS (OCU_OC_ID, OCU_URL) VALUES (1, '" + kRedirect + "')");
        exec("INSERT INTO OAUTH_CLIENT_URIS (OCU_OC_ID, OCU_URL) VALUES (1, 'https://app.example/other')");
        exec("INSERT INTO OAUTH_CLIENT_URIS (OCU_OC_ID, OCU_URL) VALUES (2, '" + kRedirect + "')");
        server->handler = [](HttpRequest& r) {
            if (r.getUri().rfind("/quintovale/oauth/token", 0) == 0) {
                OAuth::Token::post(r);
                return;
            }
            Mcp::Mcp::handler(r);
        };
    }

    // A grant as the approval of a logged-in user stores it.
    std::string grant(uint32_t client, int expireIn = 300, int method = 1, const std::string& challenge = kChallenge,
                      const std::string& redirect = kRedirect)
    {
        const std::string code = OAuth::Token::draw();
        const std::string storedCode = Crypt::encrypt(code), storedChallenge = Crypt::encrypt(challenge);
        const std::string resource = base + "/quintovale/mcp";
        const std::string name = "grant" + std::to_string(++grants);
        Date expire = Date().toEpoch() + expireIn;
        uint32_t m = static_cast<uint32_t>(method);
        auto s = conn->prepare(
            "INSERT INTO APIKEYS (AK_USERID, AK_TYPE, AK_NAME, AK_OAUTH_PKCE, AK_OAUTH_PKCE_METHOD, AK_OAUTH_CODE, "
            "AK_OAUTH_CLIENTID, AK_CREATED, AK_KEY_EXPIRE, AK_OAUTH_REDIRECT, AK_OAUTH_RESOURCE, AK_CRUD) VALUES "
            "(4, 1, :1, :2, :3, :4, :5, :6, :7, :8, :9, 15)");
        Date now;
        s->bindString(name.c_str());
        s->bindString(storedChallenge.c_str());
        s->bindUInt32(&m);
        s->bindString(storedCode.c_str());
        s->bindUInt32(&client);
        s->bindDateTime(now);
        s->bindDateTime(expire);
        s->bindString(redirect.c_str());
        s->bindString(resource.c_str());
        s->execute();
        return code;
    }

    Reply post(const std::string& form, const std::string& path = "/quintovale/oauth/token",
               const std::vector<std::string>& headers = {})
    {
        const httptest::JsonReply r = httptest::exchange(*server, httptest::jsonRequest("POST", path, "test", headers,
            httptest::bodyHeaders(form, "application/x-www-form-urlencoded"), form));
        Reply out;
        if (r.status == 0)
            return out;
        out.status = r.status;
        out.text = r.body;
        if (r.status == 200)
            out.body = r.doc;
        else if (r.doc.is_object() && r.doc.contains("detail"))
            out.text = r.doc["detail"];
        return out;
    }
    std::string refreshForm(const std::string& client = "qv_clientone0001")
    {
        return "grant_type=refresh_token&client_id=" + client + "&refresh_token=";
    }
    std::string exchangeForm(const std::string& code, const std::string& client = "qv_clientone0001",
                             const std::string& verifier = kVerifier, const std::string& redirect = kRedirect)
    {
        return "grant_type=authorization_code&code=" + code + "&redirect_uri=" + redirect + "&client_id=" + client
            + "&code_verifier=" + verifier;
    }

    testsupport::TempDir dir;
    std::string base;
    int grants = 0;
};

TEST_P(OAuthTokens, CodeExchangeRefreshAndUseAtTheResource)
{
    EXPECT_EQ(OAuth::Token::s256(kVerifier), kChallenge);
    // No client is ever given a secret: a registration that names no method
    // stores "none".
    EXPECT_EQ(count("SELECT COUNT(*) FROM OAUTH_CLIENTS WHERE OC_AUTH='none'"), 3u);
    exec("UPDATE OAUTH_CLIENTS SET OC_SEEN_TS=NULL");
    const std::string code = grant(1);
    Reply r = post(exchangeForm(code));
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["token_type"], "Bearer");
    EXPECT_EQ(r.body["expires_in"], 3600);
    const std::string access = r.body["access_token"], refresh = r.body["refresh_token"];
    EXPECT_EQ(access.size(), 33u);
    EXPECT_EQ(access.rfind("qv_", 0), 0u);
    EXPECT_NE(access, refresh);
    // The client was seen, so registrations do not free it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM OAUTH_CLIENTS WHERE OC_ID=1 AND OC_SEEN_TS IS NOT NULL"), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM APIKEYS WHERE AK_OAUTH_PKCE IS NOT NULL AND AK_KEY IS NOT NULL"), 0u);

    Reply mcp = post("{}", "/quintovale/mcp", {"Authorization: Bearer " + access});
    EXPECT_EQ(mcp.status, 200) << mcp.text;

    // Rotation: the new pair works, the old access token does not (the old
    // refresh token presented again revokes the grant: see below).
    Reply next = post(refreshForm() + refresh);
    ASSERT_EQ(next.status, 200) << next.text;
    EXPECT_EQ(post("{}", "/quintovale/mcp", {"Authorization: Bearer " + access}).status, 401);
    EXPECT_EQ(post("{}", "/quintovale/mcp", {"Authorization: Bearer " + std::string(next.body["access_token"])}).status,
              200);
    // An access token is no refresh token.
    EXPECT_EQ(post(refreshForm() + std::string(next.body["access_token"])).text,
              "Invalid refresh token (not found)");
    // A refresh works after the access token has expired.
    exec("UPDATE APIKEYS SET AK_KEY_EXPIRE='2020-01-01 00:00:00' WHERE AK_TYPE=1");
    EXPECT_EQ(post(refreshForm() + std::string(next.body["refresh_token"])).status, 200);
}

TEST_P(OAuthTokens, HostileTable)
{
    const std::string used = grant(1);
    ASSERT_EQ(post(exchangeForm(used)).status, 200);
    const std::string expired = grant(1, -1);
    const std::string plain = grant(1, 300, 0, kVerifier);
    const std::string otherRedirect = grant(1, 300, 1, kChallenge, "https://app.example/other");
    const std::string fresh = grant(1);
    struct Case {
        std::string form;
        const char* text;
    } cases[] = {
        {exchangeForm(used), "Invalid code (not found)"},
        {exchangeForm(fresh, "qv_clienttwo0002"), "Invalid code (not found)"},
        {exchangeForm(fresh, "qv_clientone0001", kVerifier, "https://app.example/nope"),
         "Invalid 'redirect_uri' (not registered)"},
        {exchangeForm(fresh, "qv_clientone0001", kVerifier, "https://app.example/other"), "Invalid redirect_uri"},
        {exchangeForm(otherRedirect), "Invalid redirect_uri"},
        {exchangeForm(expired), "Invalid code (not found)"},
        {exchangeForm(fresh, "qv_clientone0001", kVerifier.substr(0, 42) + "x"), "PKCE validation failed"},
        {exchangeForm(fresh, "qv_clientone0001", kVerifier.substr(0, 42)), "Invalid value for 'code_verifier'"},
        // A "plain" grant: the verifier equals the challenge, still refused.
        {exchangeForm(plain), "Unsupported PKCE method"},
        {exchangeForm(fresh, "qv_freed00000003"), "Unknown 'client_id'"},
        {exchangeForm(fresh, "qv_nosuch"), "Unknown 'client_id'"},
        {"grant_type=client_credentials", "Invalid value for 'grant_type'"},
        {"code=" + fresh, "Parameter 'grant_type' missing"},
        {"grant_type=authorization_code&code=" + fresh, "Parameter 'redirect_uri' missing"},
        {"grant_type=refresh_token", "Parameter 'refresh_token' missing"},
        {"grant_type=authorization_code&code=qv_short&redirect_uri=" + kRedirect, "Invalid value for 'code'"},
        {exchangeForm(fresh, "qv_clientone0001", kVerifier, "ftp://x/y"), "Invalid value for 'redirect_uri'"},
    };
    for (const auto& c : cases) {
        Reply r = post(c.form);
        EXPECT_EQ(r.status, 400) << c.form;
        EXPECT_EQ(r.text, c.text) << c.form;
    }
    // The expired grant is gone; the fresh one was not spent by the failures.
    EXPECT_EQ(count("SELECT COUNT(*) FROM APIKEYS WHERE AK_KEY IS NULL AND AK_NAME='grant2'"), 0u);
    EXPECT_EQ(post(exchangeForm(fresh)).status, 200);
    // A verifier of 128 characters passes the pattern.
    const std::string longVerifier(128, 'v');
    const std::string longCode = grant(1, 300, 1, OAuth::Token::s256(longVerifier));
    EXPECT_EQ(post(exchangeForm(longCode, "qv_clientone0001", longVerifier)).status, 200);
}

TEST_P(OAuthTokens, ReplaysRevokeTheGrantAndRefreshIsBoundToItsClient)
{
    auto works = [&](const std::string& access) {
        return post("{}", "/quintovale/mcp", {"Authorization: Bearer " + access}).status == 200;
    };
    Reply first = post(exchangeForm(grant(1)));
    ASSERT_EQ(first.status, 200) << first.text;
    const std::string a1 = first.body["access_token"], r1 = first.body["refresh_token"];

    struct Case {
        std::string form;
        const char* text;
    } refused[] = {
        {"grant_type=refresh_token&refresh_token=" + r1, "Parameter 'client_id' missing"},
        {refreshForm("qv_clienttwo0002") + r1, "Invalid refresh token (not found)"},
        {refreshForm("qv_freed00000003") + r1, "Unknown 'client_id'"},
        {refreshForm("qv_nosuch") + r1, "Unknown 'client_id'"},
    };
    for (const auto& c : refused) {
        Reply r = post(c.form);
        EXPECT_EQ(r.status, 400) << c.form;
        EXPECT_EQ(r.text, c.text) << c.form;
    }
    // None of these was a replay: the grant lives on.
    EXPECT_TRUE(works(a1));

    Reply second = post(refreshForm() + r1);
    ASSERT_EQ(second.status, 200) << second.text;
    const std::string a2 = second.body["access_token"], r2 = second.body["refresh_token"];
    EXPECT_TRUE(works(a2));
    // The rotated token again: whoever holds it is not the client, and the
    // live pair of the grant goes.
    EXPECT_EQ(post(refreshForm() + r1).text, "Invalid refresh token (not found)");
    EXPECT_FALSE(works(a2));
    EXPECT_EQ(post(refreshForm() + r2).text, "Invalid refresh token (not found)");

    // A code exchanged twice takes the tokens issued from it along.
    const std::string code = grant(1);
    Reply third = post(exchangeForm(code));
    ASSERT_EQ(third.status, 200) << third.text;
    const std::string a3 = third.body["access_token"];
    EXPECT_TRUE(works(a3));
    EXPECT_EQ(post(exchangeForm(code)).text, "Invalid code (not found)");
    EXPECT_FALSE(works(a3));
    EXPECT_EQ(post(refreshForm() + std::string(third.body["refresh_token"])).text, "Invalid refresh token (not found)");
    EXPECT_EQ(count("SELECT COUNT(*) FROM APIKEYS WHERE AK_TYPE=1 AND AK_KEY IS NOT NULL"), 0u);
}

TEST_P(OAuthTokens, TwoPipelinedExchangesOfOneCodeYieldOneToken)
{
    const std::string code = grant(1);
    // Two exchanges on two connections, both sent before either answer is
    // read (this test server serves them in turn on its loop).
    httptest::Client a(*server), b(*server);
    const std::string form = exchangeForm(code);
    const std::string req = "POST /quintovale/oauth/token HTTP/1.1\r\nHost: test\r\nAccept: application/json\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
        + std::to_string(form.size()) + "\r\n\r\n" + form;
    ASSERT_TRUE(a.send(req));
    ASSERT_TRUE(b.send(req));
    auto ra = a.next(), rb = b.next();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ((ra->status == 200) + (rb->status == 200), 1) << ra->status << " " << rb->status;
    // The loser may find the code already spent, which counts as a replay
    // and revokes the winner's token too: never more than one.
    EXPECT_LE(count("SELECT COUNT(*) FROM APIKEYS WHERE AK_TYPE=1 AND AK_KEY IS NOT NULL"), 1u);
}

QV_SESSION_BACKENDS(OAuthTokens);
