// The account endpoints in the running service: the real program as root
// on SQLite, its administrator logged in over HTTPS by a Python client as a
// browser is.

#include "ServiceFixture.h"

#include "libtessel/DB/DB.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace {

using namespace servicetest;
using nlohmann::json;

// Used twice: the password reset gets it through its environment and the login request sends it,
// so both have to read this one constant.
const char kPassword[] = "a long test password";

// The C++ side carries the session from call to call. The test logs in through browser(), keeps
// the answer's session id and cookie in id and cookie, and as() puts both into the later requests.
// Before that login both are empty strings.
class AccountSettingsService : public ServiceTest {
protected:
    json browser(const json& request)
    {
        auto r = run({"/usr/bin/python3", QV_TEST_SOURCE_DIR "/peers/panel_client.py"}, request.dump());
        // Parsing without exceptions turns unreadable output into a discarded value, which is no
        // object. The expectation then shows the client's raw output, and the caller gets an empty
        // object, on which value() yields its default instead of throwing.
        json answer = json::parse(r.out, nullptr, false);
        EXPECT_TRUE(answer.is_object() && answer.contains("status")) << r.out;
        return answer.is_object() ? answer : json::object();
    }

    // Takes paths below /quintovale and adds that prefix itself. A Location header already has it,
    // so the test cuts it off before passing the rest to as().
    std::string url(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale" + path;
    }

    // A request of the logged-in administrator.
    json as(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt)
    {
        json request = {{"method", method}, {"url", url(path)}, {"params", {{"id", id}}}, {"cookie", cookie}};
        if (body)
            request["json"] = *body;
        return browser(request);
    }

    static std::string detail(const json& answer)
    {
        // The contains() check comes first because operator[] on a const json may not be asked for
        // a missing key. A body that is no object gives an empty text; a detail that is no text
        // would make value() throw.
        const json& body = answer.contains("body") ? answer["body"] : json();
        return body.is_object() ? body.value("detail", "") : "";
    }

    std::string id, cookie;
};

TEST_F(AccountSettingsService, TheAdministratorsSearchKeysAndPreferences)
{
    const std::string conf = writeConfig();
    auto start = qv({"-c", conf});
    ASSERT_EQ(start.status, 0) << start.out << readFile(tmp / "quintovale.log");
    auto pw = run({"env", std::string("QVINITPW=") + kPassword, QUINTOVALE_BIN, "-c", conf, "--pwreset"});
    ASSERT_EQ(pw.status, 0) << pw.out;
    {
        // The scope closes the test's own connection to the SQLite file before the first request.
        // The driver is declared before the connection and so outlives it.
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> c(driver.connect("", (tmp / "db/panel.db").c_str(), "", "", ""));
        // Contract 500 belongs to customer 1; the permission names it as object 500 and the domain
        // hangs on it, so one search for "shop" finds an account and a domain. Its comment holds
        // the percent sign searched for later.
        for (const char* sql : {
                 "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_COMMENT, HC_CUSTOMERID, HC_OWNERID) VALUES (500, "
                 "'shop', '100% organic', 1, 1)",
                 "INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (1, 2, 0, 1, 500, 0)",
                 "INSERT INTO DOMAINS (D_NAME, D_CONTRACTID) VALUES ('shop.example', 500)",
             })
            c->exec(sql);
    }
    json in = browser({{"method", "POST"}, {"url", url("/app/login")}, {"json", {{"login", "admin"}, {"passwd", kPassword}}}});
    ASSERT_EQ(in.value("status", 0), 200) << in.dump();
    id = in["body"].value("id", "");
    const std::string setCookie = in.value("setCookie", "");
    // Skips the three characters of "id=" and stops before the first semicolon: "id=abc; Path=/"
    // gives substr(3, 6 - 3), "abc".
    cookie = setCookie.substr(3, setCookie.find(';') - 3);

    json found = as("GET", "/app/search?q=" + std::string("shop"));
    ASSERT_EQ(found.value("status", 0), 200) << found.dump();
    // Compared as a whole, so an additional group, entry or member fails as well.
    EXPECT_EQ(found["body"], json({{"success", true},
                                   {"data",
                                    {{{"type", "accounts"},
                                      {"title", "Accounts"},
                                      {"results", 1},
                                      {"data", {{{"text", "shop"}, {"link", "/accounts/edit/shop"}, {"editable", true}}}}},
                                     {{"type", "domains"},
                                      {"title", "Domains"},
                                      {"results", 1},
                                      {"data",
                                       {{{"text", "shop.example"},
                                         {"link", "/domains/edit/shop.example"},
                                         {"editable", true}}}}}}}}));
    // The percent sign of the comment is found as itself only.
    EXPECT_EQ(as("GET", "/app/search?q=0%25")["body"]["data"].size(), 1u);
    // Decoded, the term is "%o". In the comment a space follows the percent sign, so nothing
    // matches literally, whereas a wildcard would match the "o" of "shop".
    EXPECT_EQ(as("GET", "/app/search?q=%25o")["body"]["data"], json::array());

    json added = as("POST", "/app/apikeys", json{{"name", "deploy"}, {"key", std::string(40, 'k')}, {"perms", 2}});
    ASSERT_EQ(added.value("status", 0), 201) << added.dump();
    const std::string location = added.value("location", "");
    ASSERT_EQ(location.rfind("/quintovale/app/apikeys/", 0), 0u) << location;
    json key = as("GET", location.substr(std::string("/quintovale").size()));
    ASSERT_EQ(key.value("status", 0), 200) << key.dump();
    EXPECT_EQ(key["body"]["data"]["name"], "deploy");

    json pref = as("PATCH", "/app/preferences-v3/theme", json{{"value", 1.5}});
    EXPECT_EQ(pref.value("status", 0), 204) << pref.dump();
    json prefs = as("GET", "/app/preferences");
    ASSERT_EQ(prefs.value("status", 0), 200) << prefs.dump();
    EXPECT_EQ(prefs["body"]["data"]["language"], "en");

    // Sent through browser() without id and cookie: the sign-on answers without a session, here
    // with the refusal of a malformed token.
    json sso = browser({{"method", "POST"}, {"url", url("/app/db-sso")}, {"params", {{"token", "short"}}}});
    EXPECT_EQ(sso.value("status", 0), 400) << sso.dump();
    EXPECT_EQ(detail(sso), "Invalid value for 'token'");

    auto stop = qv({"-c", conf, "-k", "stop"});
    EXPECT_EQ(stop.status, 0) << stop.out;
    // Read after the stop, so that errors logged while the service ends count too.
    const std::string log = readFile(tmp / "quintovale.log");
    EXPECT_EQ(log.find("[ERR] Error"), std::string::npos) << log;
}

} // namespace
