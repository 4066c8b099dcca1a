// A browser's login against the running service: the real program as root
// with its administrator password set the way an installation sets it, and
// a Python HTTP client on loopback for the browser.

#include "ServiceApiKey.h"
#include "ServiceFixture.h"

#include "server/Objects/Customers/Sso.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Date.h"
#include "StdRegex.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

using namespace servicetest;
using nlohmann::json;

const char kPassword[] = "a long test password";

class LoginService : public ServiceTest {
protected:
    void startService(const std::string& extra = "")
    {
        conf = writeConfig(extra);
        auto start = qv({"-c", conf});
        ASSERT_EQ(start.status, 0) << start.out << readFile(tmp / "quintovale.log");
    }

    void setAdminPassword()
    {
        auto r = run({"env", std::string("QVINITPW=") + kPassword, QUINTOVALE_BIN, "-c", conf, "--pwreset"});
        ASSERT_EQ(r.status, 0) << r.out;
    }

    std::string url(const std::string& path, bool tls = true) const
    {
        return (tls ? "https://127.0.0.1:" + std::to_string(httpsPort) : "http://127.0.0.1:" + std::to_string(httpPort)) +
               path;
    }

    // One request of the browser; see peers/panel_client.py for the keys.
    json browser(const json& request)
    {
        auto r = run({"/usr/bin/python3", QV_TEST_SOURCE_DIR "/peers/panel_client.py"}, request.dump());
        json answer = json::parse(r.out, nullptr, false);
        EXPECT_TRUE(answer.is_object() && answer.contains("status")) << r.out;
        return answer.is_object() ? answer : json::object();
    }

    json login(const json& body, bool tls = true)
    {
        return browser({{"method", "POST"}, {"url", url("/quintovale/app/login", tls)}, {"json", body}});
    }

    json sessionCheck(const std::string& id, const std::string& cookie)
    {
        json params = json::object();
        if (!id.empty())
            params["id"] = id;
        return browser({{"method", "GET"}, {"url", url("/quintovale/app/session")}, {"params", params},
                        {"cookie", cookie}, {"headers", {{"x-session-options", "notouch"}}}});
    }

    json logout(const std::string& id, const std::string& cookie)
    {
        return browser({{"method", "POST"}, {"url", url("/quintovale/app/logout")}, {"json", {{"id", id}}},
                        {"cookie", cookie}});
    }

    // The session cookie's value, after checking the attributes a browser
    // relies on to keep it away from scripts and other sites.
    static std::string cookieOf(const json& answer, bool secure)
    {
        const std::string header = answer.value("setCookie", "");
        std::smatch m;
        const std::regex form(std::string("^id=([0-9a-f]{8}); Path=/quintovale/; HttpOnly; SameSite=Strict") +
                              (secure ? "; Secure$" : "$"));
        EXPECT_TRUE(std::regex_match(header, m, form)) << header;
        return m.size() > 1 ? m[1].str() : "";
    }

    // Raw requests of a hostile client, all in one run of the peer script.
    // In parallel: all at once, see the script.
    json hostile(const json& requests, bool parallel = false)
    {
        auto r = run({"/usr/bin/python3", QV_TEST_SOURCE_DIR "/peers/hostile_client.py"},
                     json{{"port", httpsPort}, {"requests", requests}, {"parallel", parallel}}.dump());
        json answers = json::parse(r.out, nullptr, false);
        EXPECT_TRUE(answers.is_array() && answers.size() == requests.size()) << r.out;
        return answers.is_array() ? answers : json::array();
    }

    static std::string hex(const std::string& bytes)
    {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }

    int serverPid() const
    {
        auto servers = childrenNamed(pidFromFile(), "server");
        return servers.size() == 1 ? servers.front() : -1;
    }

    static std::string detail(const json& answer)
    {
        const json& body = answer.contains("body") ? answer["body"] : json();
        return body.is_object() ? body.value("detail", "") : "";
    }

    std::string conf;
};

TEST_F(LoginService, PasswordLoginSessionCheckAndLogout)
{
    startService();
    setAdminPassword();

    struct Refused {
        const char* what;
        json body;
        int status;
        const char* detail;
    } refused[] = {
        {"wrong password", {{"login", "admin"}, {"passwd", "not the password"}}, 401,
         "Unknown user or invalid password"},
        {"no login field", {{"passwd", kPassword}}, 401, "Missing 'login' field"},
        {"login not a string, no password", {{"login", 5}}, 401, "Invalid login"},
        // An approval for a client that never registered: no code, and no
        // browser session in its place.
        {"OAuth authorization",
         {{"login", "admin"},
          {"passwd", kPassword},
          {"oauth",
           {{"client_id", "qv_notregistered"},
            {"code_challenge", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"},
            {"code_challenge_method", "S256"},
            {"redirect_uri", "http://127.0.0.1:9/callback"},
            {"resource", "http://127.0.0.1:9/mcp"},
            {"response_type", "code"}}}},
         400, "Unknown 'client_id'"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        json a = login(c.body);
        EXPECT_EQ(a["status"], c.status) << a.dump();
        EXPECT_EQ(detail(a), c.detail) << a.dump();
        EXPECT_EQ(a.value("setCookie", ""), "");
    }
    // The routes live under the prefix only.
    json outside = browser({{"method", "POST"}, {"url", url("/app/login")},
                            {"json", {{"login", "admin"}, {"passwd", kPassword}}}});
    EXPECT_EQ(outside["status"], 404);

    json in = login({{"login", "admin"}, {"passwd", kPassword}});
    ASSERT_EQ(in["status"], 200) << in.dump() << readFile(tmp / "quintovale.log");
    EXPECT_EQ(in["body"]["success"], true);
    const std::string id = in["body"].value("id", "");
    EXPECT_EQ(id.size(), 24u) << in.dump();
    EXPECT_FALSE(in["body"].contains("changePassword"));
    const std::string cookie = cookieOf(in, true);

    json check = sessionCheck(id, cookie);
    ASSERT_EQ(check["status"], 200) << check.dump();
    EXPECT_EQ(check["body"]["success"], true);
    const unsigned timeout = check["body"]["data"]["timeout"];
    EXPECT_GT(timeout, 1700u);
    EXPECT_LE(timeout, 1800u);

    struct Unchecked {
        const char* what;
        std::string id, cookie;
        const char* detail;
    } unchecked[] = {
        {"no session id", "", cookie, "Missing session id"},
        {"no cookie", id, "", "Missing session cookie"},
        {"another browser's cookie", id, cookie == "00000001" ? "00000002" : "00000001", "Invalid session id"},
    };
    for (const auto& c : unchecked) {
        SCOPED_TRACE(c.what);
        json a = sessionCheck(c.id, c.cookie);
        EXPECT_EQ(a["status"], 401) << a.dump();
        EXPECT_EQ(detail(a), c.detail) << a.dump();
    }

    json out = logout(id, cookie);
    ASSERT_EQ(out["status"], 200) << out.dump();
    EXPECT_EQ(out["body"], json({{"success", true}}));
    json after = sessionCheck(id, cookie);
    EXPECT_EQ(after["status"], 401) << after.dump();
    json again = logout(id, cookie);
    EXPECT_EQ(again["status"], 401) << again.dump();

    // Plain HTTP on loopback gets the cookie without "Secure", or the
    // browser would never send it back.
    json plain = login({{"login", "admin"}, {"passwd", kPassword}}, false);
    ASSERT_EQ(plain["status"], 200) << plain.dump();
    cookieOf(plain, false);
}

// An administrator acting as a user of a customer below its own: a second
// session of that user, the caller's own session untouched; never a user of
// its own customer or of one outside its branch.
TEST_F(LoginService, ActingAsAUserOfACustomerBelow)
{
    startService();
    setAdminPassword();
    {
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> c(driver.connect("", (tmp / "db/panel.db").c_str(), "", "", ""));
        // 1 (the provider) > 2 (a reseller) > 3 (its customer); 4 beside 2.
        for (const char* sql : {
                 "UPDATE CUSTOMERS SET CUST_IDRIGHT=8 WHERE CUST_ID=1",
                 "INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_OWNER_C, CUST_IDLEFT, CUST_IDRIGHT, "
                 "CUST_IDLEVEL) VALUES (2, 'R-2', 1, 1, 2, 5, 2)",
                 "INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_OWNER_C, CUST_IDLEFT, CUST_IDRIGHT, "
                 "CUST_IDLEVEL) VALUES (3, 'C-3', 2, 1, 3, 4, 3)",
                 "INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_OWNER_C, CUST_IDLEFT, CUST_IDRIGHT, "
                 "CUST_IDLEVEL) VALUES (4, 'C-4', 1, 1, 6, 7, 2)",
                 "INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_PASSWORD, U_CONTACTID, U_LANGUAGE) "
                 "VALUES (2, 2, 'reseller', (SELECT U_PASSWORD FROM USERS WHERE U_ID=1), 1, 'en')",
                 "INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_PASSWORD, U_CONTACTID, U_LANGUAGE) "
                 "VALUES (3, 3, 'endcustomer', (SELECT U_PASSWORD FROM USERS WHERE U_ID=1), 1, 'en')",
                 "INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_CONTACTID, U_LANGUAGE) VALUES (4, 4, 'beside', 1, 'en')",
                 "INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (2, 0, 0)",
                 "INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (3, 0, 0)",
                 "INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (2, 1, 1, 0)",
                 "INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (2, 1, 7, 0)",
                 "INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (3, 1, 1, 0)",
             })
            c->exec(sql);
    }
    auto userSession = [&](const std::string& id, const std::string& cookie, const json& body) {
        json b = body;
        b["id"] = id;
        return browser({{"method", "POST"}, {"url", url("/quintovale/app/usersession")}, {"json", b}, {"cookie", cookie}});
    };

    json in = login({{"login", "admin"}, {"passwd", kPassword}});
    ASSERT_EQ(in["status"], 200) << in.dump();
    const std::string id = in["body"].value("id", "");
    const std::string cookie = cookieOf(in, true);

    struct Refused {
        const char* what;
        json body;
        int status;
        const char* detail;
    } refused[] = {
        {"no user", json::object(), 401, "Missing 'user' field"},
        {"unknown user", {{"user", "nobody-here"}}, 404, "User not found"},
        {"a user of the caller's own customer", {{"user", "admin"}}, 404, "User not found"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        json a = userSession(id, cookie, c.body);
        EXPECT_EQ(a["status"], c.status) << a.dump();
        EXPECT_EQ(detail(a), c.detail) << a.dump();
    }

    for (const char* user : {"reseller", "endcustomer", "beside"}) {
        SCOPED_TRACE(user);
        json as = userSession(id, cookie, {{"user", user}});
        ASSERT_EQ(as["status"], 200) << as.dump() << readFile(tmp / "quintovale.log");
        EXPECT_EQ(as["body"]["success"], true);
        const std::string other = as["body"].value("id", "");
        EXPECT_EQ(other.size(), 24u);
        EXPECT_NE(other, id);
        EXPECT_EQ(as.value("setCookie", ""), "") << "the caller's cookie stays";
        EXPECT_EQ(sessionCheck(other, cookie)["status"], 200);
    }
    EXPECT_EQ(sessionCheck(id, cookie)["status"], 200);

    // The reseller acts only within its branch: not as the customer beside
    // it, nor as its provider.
    json r = login({{"login", "reseller"}, {"passwd", kPassword}});
    ASSERT_EQ(r["status"], 200) << r.dump();
    const std::string rid = r["body"].value("id", ""), rcookie = cookieOf(r, true);
    EXPECT_EQ(userSession(rid, rcookie, {{"user", "endcustomer"}})["status"], 200);
    for (const char* user : {"beside", "admin", "reseller"}) {
        SCOPED_TRACE(user);
        json a = userSession(rid, rcookie, {{"user", user}});
        EXPECT_EQ(a["status"], 404) << a.dump();
        EXPECT_EQ(detail(a), "User not found");
    }
    // A user without the right may not act as anyone.
    json e = login({{"login", "endcustomer"}, {"passwd", kPassword}});
    ASSERT_EQ(e["status"], 200) << e.dump();
    json refusedEnd = userSession(e["body"].value("id", ""), cookieOf(e, true), {{"user", "endcustomer"}});
    EXPECT_EQ(refusedEnd["status"], 401) << refusedEnd.dump();
    EXPECT_EQ(detail(refusedEnd), "Not permitted");

    // Without a session nothing is looked up.
    json none = userSession("", cookie, {{"user", "endcustomer"}});
    EXPECT_EQ(none["status"], 401) << none.dump();
}

TEST_F(LoginService, SingleSignOnRedirectsIntoTheApplicationOnce)
{
    startService();

    struct Refused {
        const char* what;
        json params;
        const char* detail;
    } refused[] = {
        {"no token", json::object(), "missing token"},
        {"63 characters", {{"token", std::string(63, 'a')}}, "Invalid value for 'token'"},
        {"not alphanumeric", {{"token", std::string(63, 'a') + "-"}}, "Invalid value for 'token'"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        json a = browser({{"method", "GET"}, {"url", url("/quintovale/app/login/sso")}, {"params", c.params}});
        EXPECT_EQ(a["status"], 400) << a.dump();
        EXPECT_EQ(detail(a), c.detail) << a.dump();
    }

    // A token as the panel hands one out: only its digest is stored.
    const std::string token = "Tok3n" + std::string(59, 'x');
    {
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> db(
            driver.connect("", (tmp / "db/panel.db").c_str(), "", "", ""));
        auto s = db->prepare(
            "INSERT INTO SSO (SSO_TYPE, SSO_TOKEN, SSO_TS, SSO_USERID, SSO_EXITURL) VALUES (0, :1, :2, 1, :3)");
        const std::string digest = Objects::Sso::digest(token);
        Date now;
        s->bindString(digest.c_str());
        s->bindDateTime(now);
        s->bindString("https://shop.example/");
        s->execute();
    }
    const json sso = {{"method", "GET"}, {"url", url("/quintovale/app/login/sso")}, {"params", {{"token", token}}}};
    json in = browser(sso);
    ASSERT_EQ(in["status"], 302) << in.dump() << readFile(tmp / "quintovale.log");
    const std::string location = in.value("location", "");
    ASSERT_EQ(location.rfind("/quintovale/?id=", 0), 0u) << location;
    const std::string id = location.substr(16);
    EXPECT_EQ(id.size(), 24u);
    const std::string cookie = cookieOf(in, true);

    json used = browser(sso);
    EXPECT_EQ(used["status"], 401) << used.dump();
    EXPECT_EQ(detail(used), "Invalid or expired SSO token");

    EXPECT_EQ(sessionCheck(id, cookie)["status"], 200);
    json out = logout(id, cookie);
    ASSERT_EQ(out["status"], 200) << out.dump();
    EXPECT_EQ(out["body"], json({{"success", true}, {"data", {{"exitUrl", "https://shop.example/"}}}}));
}

// Bodies a client can send to every route that reads JSON: none may stop
// the server process or cost it more than a 400.
TEST_F(LoginService, HostileBodiesAreRefusedWithoutHarmingTheService)
{
    startService();
    setAdminPassword();
    const int server = serverPid();
    ASSERT_GT(server, 0);

    const std::string deepArrays = std::string(100000, '[') + std::string(100000, ']');
    std::string deepObjects;
    for (int i = 0; i < 100000; ++i)
        deepObjects += "{\"a\":";
    deepObjects += "0" + std::string(100000, '}');
    const std::string right = std::string("\"passwd\":\"") + kPassword + "\"";
    struct Case {
        const char* what;
        std::string path, body;
        int status;
        const char* detail;
    } cases[] = {
        {"passkey nested 10^5 deep", "/quintovale/app/login", R"({"login":"","auth":{"passkey":)" + deepArrays + "}}",
         400, "JSON parser error"},
        {"passkey of objects nested 10^5 deep", "/quintovale/app/login",
         R"({"login":"","auth":{"passkey":)" + deepObjects + "}}", 400, "JSON parser error"},
        {"security key nested 10^5 deep after a right password", "/quintovale/app/login",
         R"({"login":"admin",)" + right + R"(,"auth":{"webauthn":)" + deepArrays + "}}", 400, "JSON parser error"},
        {"logout nested 10^5 deep", "/quintovale/app/logout", R"({"id":)" + deepArrays + "}", 400,
         "JSON parser error"},
        {"registration nested 10^5 deep", "/quintovale/oauth/register", R"({"redirect_uris":)" + deepArrays + "}",
         400, "JSON parser error"},
        {"nesting of 65 levels", "/quintovale/app/login", R"({"login":"","auth":)" + std::string(64, '[') +
         std::string(64, ']') + "}", 400, "JSON parser error"},
        {"number out of range at login", "/quintovale/app/login", R"({"login":"x","passwd":1e999})", 400,
         "JSON parser error"},
        {"number out of range at logout", "/quintovale/app/logout", R"({"id":-1e999})", 400, "JSON parser error"},
        {"number out of range at registration", "/quintovale/oauth/register", R"({"redirect_uris":[],"n":1e400})",
         400, "JSON parser error"},
        {"invalid UTF-8", "/quintovale/app/login", "{\"login\":\"\xff\xfe\"}", 400, "JSON parser error"},
        {"session id that is a number", "/quintovale/app/logout", R"({"id":5})", 400, "Invalid session id"},
        {"login name with a NUL", "/quintovale/app/login", R"({"login":"admin\u0000x","passwd":"x"})", 401,
         "Invalid login"},
        // Equal map keys wrapped in tags 31 deep: once seconds of work per
        // level, now refused at once.
        {"passkey whose CBOR compares equal keys deep down", "/quintovale/app/login",
         R"({"login":"","auth":{"passkey":{"rawId":"x","authenticatorData":")"
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAABBAAAAAAAAAAAAAAAAAAAAAAAAAAAAAKLIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjI"
         "AADIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIAAE="
         R"(","clientDataJSON":"e30=","signature":"AA==","userHandle":"AA=="}}})",
         401, "WebAuthn authentication failed"},
        // Still answered as a passkey attempt: the limit lies above what
        // the login's own members need.
        {"passkey data nested 60 deep", "/quintovale/app/login",
         R"({"login":"","auth":{"passkey":{"rawId":"x","authenticatorData":)" + std::string(60, '[') +
             std::string(60, ']') + "}}}",
         400, "Invalid/incomplete WebAuthn data"},
    };
    json requests = json::array();
    for (const auto& c : cases)
        requests.push_back({{"path", c.path}, {"body", hex(c.body)}});
    const json answers = hostile(requests);
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(answers[i].value("status", 0), cases[i].status) << answers[i].dump();
        EXPECT_EQ(answers[i].value("detail", ""), cases[i].detail) << answers[i].dump();
        EXPECT_LT(answers[i].value("seconds", 99.0), 5.0);
    }

    // The same process still serves, and nothing was logged as a fault.
    EXPECT_EQ(serverPid(), server);
    json in = login({{"login", "admin"}, {"passwd", kPassword}});
    EXPECT_EQ(in["status"], 200) << in.dump();
    const std::string log = readFile(tmp / "quintovale.log");
    EXPECT_EQ(log.find("EMERG"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("CRIT"), std::string::npos);
}

// Behind a trusted proxy, as most installations run: the client's address
// comes from the proxy's header.
const char kBehindProxy[] = "http_proxy_ip_from = 127.0.0.1\nhttp_proxy_ip_header = X-Forwarded-For\n";

json loginRequest(const std::string& name, const std::string& password, const std::string& from,
                  const json& auth = nullptr)
{
    json fields{{"login", name}, {"passwd", password}};
    if (!auth.is_null())
        fields["auth"] = auth;
    const std::string body = fields.dump();
    std::string hexBody;
    static const char digits[] = "0123456789abcdef";
    for (unsigned char c : body) {
        hexBody += digits[c >> 4];
        hexBody += digits[c & 15];
    }
    return {{"path", "/quintovale/app/login"}, {"body", hexBody}, {"headers", {{"X-Forwarded-For", from}}}};
}

TEST_F(LoginService, AnswerTimesDoNotTellWhichLoginsExist)
{
    startService(kBehindProxy);
    setAdminPassword();
    // The first unknown name makes the stand-in hash once; not measured.
    json requests = json::array({loginRequest("warm-up", "x", "10.0.0.1")});
    // Alternating, each from its own address, so that no block answers
    // early for either kind.
    for (int i = 0; i < 20; ++i) {
        requests.push_back(loginRequest("nosuchuser" + std::to_string(i), "wrong password", "10.1.0." + std::to_string(i + 1)));
        requests.push_back(loginRequest("admin", "wrong password", "10.2.0." + std::to_string(i + 1)));
    }
    const json answers = hostile(requests);
    ASSERT_EQ(answers.size(), requests.size());
    std::vector<double> unknown, known;
    for (size_t i = 1; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].value("status", 0), 401) << answers[i].dump();
        EXPECT_EQ(answers[i].value("detail", ""), "Unknown user or invalid password");
        (i % 2 ? unknown : known).push_back(answers[i].value("seconds", 0.0));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    const double u = median(unknown), k = median(known);
    // A name that skips the hash answers a hundred times faster; a loaded
    // machine shifts both medians by far less than half.
    EXPECT_GT(u, 0.5 * k) << "unknown " << u << " s, known " << k << " s";
    EXPECT_GT(k, 0.5 * u) << "unknown " << u << " s, known " << k << " s";
}

TEST_F(LoginService, ForwardedAddressesAreCountedPerClient)
{
    startService(kBehindProxy);
    setAdminPassword();
    auto iplogRows = [&] {
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> db(driver.connect("", (tmp / "db/panel.db").c_str(), "", "", ""));
        auto s = db->prepare("SELECT COUNT(*) AS CNT FROM IPLOG");
        s->execute();
        DB::Row* row = s->fetchRow();
        return row ? row->uint64("CNT") : 0;
    };
    json requests = json::array();
    // Five failures of one IPv4 client seen through a dual-stack proxy.
    for (int i = 0; i < 5; ++i)
        requests.push_back(loginRequest("admin", "wrong password", "::ffff:192.0.2.7"));
    struct Case {
        const char* what;
        std::string from;
        int status;
        const char* detail;
    } cases[] = {
        {"the same client in IPv4 form", "192.0.2.7", 401, "Access blocked"},
        {"the same client mapped again", "::ffff:192.0.2.7", 401, "Access blocked"},
        // Not one /64 for every IPv4 client.
        {"another IPv4 client, mapped", "::ffff:192.0.2.8", 200, ""},
        // The proxy's own address is not blamed for what it cannot name.
        {"a forwarded value that is no address", "not-an-address", 400, "Invalid forwarded address"},
    };
    for (const auto& c : cases)
        requests.push_back(loginRequest("admin", kPassword, c.from));
    const json answers = hostile(requests);
    ASSERT_EQ(answers.size(), requests.size());
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(answers[i].value("detail", ""), "Unknown user or invalid password");
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(answers[5 + i].value("status", 0), cases[i].status)
            << answers[5 + i].dump() << "\n" << readFile(tmp / "quintovale.log").substr(0, 20000);
        EXPECT_EQ(answers[5 + i].value("detail", ""), cases[i].detail);
    }
    EXPECT_EQ(iplogRows(), 5u);
}

// A billing system and its administrator share one address with a caller
// that presents wrong API keys: the caller's guesses end in a block of
// unknown keys from that address, while the billing system's key and the
// administrator's browser login keep working.
TEST_F(LoginService, WrongApiKeysBesideAClientLockOutNeitherItsKeyNorTheBrowserLogin)
{
    startService(kBehindProxy);
    setAdminPassword();
    const std::string key(40, 'K');
    addAdminApiKey(tmp / "db/panel.db", key, "billing", 15);
    const std::string from = "198.51.100.40";
    auto apiRequest = [&](const std::string& bearer) {
        return json{{"method", "GET"},
                    {"path", "/quintovale/api/v1/countries"},
                    {"headers", {{"X-Forwarded-For", from}, {"Authorization", "Bearer " + bearer}}}};
    };
    json requests = json::array();
    // Six wrong ones, one of them twice.
    for (int i = 0; i < 5; ++i)
        requests.push_back(apiRequest(std::string(39, 'w') + std::to_string(i)));
    requests.push_back(apiRequest(std::string(39, 'w') + "0"));
    requests.push_back(apiRequest(key));
    requests.push_back(loginRequest("admin", kPassword, from, json{{"confirm", true}}));
    requests.push_back(apiRequest(std::string(40, 'g')));
    const json answers = hostile(requests);
    ASSERT_EQ(answers.size(), 9u);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(answers[i].value("detail", ""), "Invalid API key") << i << answers[i].dump();
    EXPECT_EQ(answers[5].value("detail", ""), "Access blocked") << answers[5].dump();
    EXPECT_EQ(answers[6].value("status", 0), 200) << answers[6].dump();
    EXPECT_EQ(answers[7].value("status", 0), 200) << answers[7].dump();
    // Guessing stays refused.
    EXPECT_EQ(answers[8].value("status", 0), 401);
    EXPECT_EQ(answers[8].value("detail", ""), "Access blocked");
}

// Checking and counting are one step: a burst of wrong passwords sent at
// once from one address gets no more of them judged than a sequence would.
TEST_F(LoginService, AParallelBurstFromOneAddressGetsFiveJudged)
{
    startService(kBehindProxy);
    setAdminPassword();
    json requests = json::array();
    for (int i = 0; i < 50; ++i)
        requests.push_back(loginRequest("admin", "wrong password", "198.51.100.33"));
    const json answers = hostile(requests, true);
    ASSERT_EQ(answers.size(), requests.size());
    int judged = 0;
    for (const json& a : answers) {
        const std::string detail = a.value("detail", "");
        if (detail == "Unknown user or invalid password")
            ++judged;
        else
            EXPECT_TRUE((a.value("status", 0) == 503 && detail == "Too many logins at once - please try again") ||
                        (a.value("status", 0) == 401 && detail == "Access blocked"))
                << a.dump();
    }
    EXPECT_EQ(judged, 5);
    DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
    std::unique_ptr<DB::Connection> db(driver.connect("", (tmp / "db/panel.db").c_str(), "", "", ""));
    auto s = db->prepare("SELECT COUNT(*) AS CNT FROM IPLOG");
    s->execute();
    DB::Row* row = s->fetchRow();
    EXPECT_EQ(row ? row->uint64("CNT") : 0, 5u);
}

// While wrong passwords from rotating addresses keep every hash thread busy
// and more wait, the account's owner, from a network it logged in from
// before, is served ahead of them: the login succeeds instead of being
// answered "busy", and wrong ones sent before it are still waiting.
TEST_F(LoginService, ALegitimateLoginSucceedsWhileTheHashThreadsAreSaturated)
{
    startService(kBehindProxy);
    setAdminPassword();
    {
        json first = hostile(json::array({loginRequest("admin", kPassword, "192.0.2.10")}));
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(first[0].value("status", 0), 200) << first.dump();
    }
    json requests = json::array();
    // Each from a network of its own, so that the per-network share lets
    // every one of them wait; unknown names and the real one mixed.
    for (int i = 0; i < 60; ++i)
        requests.push_back(loginRequest(i % 3 ? "admin" : "nosuch" + std::to_string(i), "wrong password",
                                        "10." + std::to_string(i) + ".0.1"));
    json legitimate = loginRequest("admin", kPassword, "192.0.2.11", json{{"confirm", true}});
    legitimate["afterSent"] = true;
    requests.push_back(legitimate);
    const json answers = hostile(requests, true);
    ASSERT_EQ(answers.size(), requests.size());
    const json& mine = answers.back();
    EXPECT_EQ(mine.value("status", 0), 200) << mine.dump();
    int later = 0;
    for (size_t i = 0; i + 1 < answers.size(); ++i) {
        // A wrong one that waited past the queue's limit on a loaded
        // machine is answered busy instead.
        const std::string detail = answers[i].value("detail", "");
        EXPECT_TRUE(detail == "Unknown user or invalid password" ||
                    detail == "Too many logins at once - please try again")
            << answers[i].dump();
        if (answers[i].value("ended", 0.0) > mine.value("ended", 0.0))
            ++later;
    }
    EXPECT_GT(later, 0) << "the hash threads were not saturated when the real login came";
}

} // namespace
