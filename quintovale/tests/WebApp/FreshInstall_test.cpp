// A new installation as its administrator first meets it: the real program
// as root makes its SQLite database on the first start, `--pwreset` sets the
// password, and the administrator logs in over HTTPS with a Python client as
// a browser does. Nothing is added to the database by hand: what the
// administrator may do is what the program gave.

#include "ServiceFixture.h"

#include "libtessel/DB/DB.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

namespace freshinstall_test {

namespace {

using namespace servicetest;
using nlohmann::json;

const char kPassword[] = "a long test password";

class FreshInstall : public ServiceTest {
protected:
    void startAndSetPassword()
    {
        conf = writeConfig();
        auto start = qv({"-c", conf});
        ASSERT_EQ(start.status, 0) << start.out << readFile(tmp / "quintovale.log");
        auto pw = resetPassword();
        ASSERT_EQ(pw.status, 0) << pw.out;
    }

    testsupport::RunResult resetPassword()
    {
        return run({"env", std::string("QVINITPW=") + kPassword, QUINTOVALE_BIN, "-c", conf, "--pwreset"});
    }

    void stopService()
    {
        auto stop = qv({"-c", conf, "-k", "stop"});
        EXPECT_EQ(stop.status, 0) << stop.out;
    }

    json browser(const json& request)
    {
        auto r = run({"/usr/bin/python3", QV_TEST_SOURCE_DIR "/peers/panel_client.py"}, request.dump());
        json answer = json::parse(r.out, nullptr, false);
        EXPECT_TRUE(answer.is_object() && answer.contains("status")) << r.out;
        return answer.is_object() ? answer : json::object();
    }

    std::string url(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale" + path;
    }

    json login(const json& auth = nullptr)
    {
        json body = {{"login", "admin"}, {"passwd", kPassword}};
        if (!auth.is_null())
            body["auth"] = auth;
        json in = browser({{"method", "POST"}, {"url", url("/app/login")}, {"json", body}});
        if (in.value("status", 0) == 200) {
            id = in["body"].value("id", "");
            const std::string setCookie = in.value("setCookie", "");
            cookie = setCookie.substr(3, setCookie.find(';') - 3);
        }
        return in;
    }

    // A request of the logged-in administrator's browser.
    json as(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt)
    {
        json request = {{"method", method}, {"url", url(path)}, {"params", {{"id", id}}}, {"cookie", cookie}};
        if (body)
            request["json"] = *body;
        return browser(request);
    }

    // A request of an API client with a bearer key.
    json withKey(const std::string& key, const std::string& path)
    {
        return browser({{"method", "GET"},
                        {"url", url("/api/v1" + path)},
                        {"headers", {{"Authorization", "Bearer " + key}}}});
    }

    void sql(const std::string& statement)
    {
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> c(driver.connect("", (tmp / "db/panel.db").c_str(), "", "", ""));
        c->exec(statement.c_str());
    }

    std::string conf, id, cookie;
};

TEST_F(FreshInstall, TheAdministratorReachesThePanelWithTheRightsTheProgramGave)
{
    startAndSetPassword();
    json in = login();
    ASSERT_EQ(in.value("status", 0), 200) << in.dump();

    for (const char* path : {"/api/v1/customers", "/api/v1/servers", "/api/v1/contacts", "/api/v1/log"}) {
        json answer = as("GET", path);
        EXPECT_EQ(answer.value("status", 0), 200) << path << " " << answer.dump();
    }
    // The dashboard shows the event log (the login is in it) and the
    // checklist of a new installation.
    json dashboard = as("GET", "/app/dashboard");
    ASSERT_EQ(dashboard.value("status", 0), 200) << dashboard.dump();
    ASSERT_TRUE(dashboard["body"]["data"].contains("log")) << dashboard.dump();
    EXPECT_FALSE(dashboard["body"]["data"]["log"].empty()) << dashboard.dump();
    EXPECT_TRUE(dashboard["body"]["data"].contains("getStarted")) << dashboard.dump();

    // An API key made in the browser, without addresses, serves an API
    // client at once.
    const std::string key(40, 'k');
    json added = as("POST", "/app/apikeys", json{{"name", "first"}, {"key", key}, {"perms", 15}});
    ASSERT_EQ(added.value("status", 0), 201) << added.dump();
    for (const char* path : {"/customers", "/servers", "/contacts"}) {
        json answer = withKey(key, path);
        EXPECT_EQ(answer.value("status", 0), 200) << path << " " << answer.dump();
    }
    stopService();
}

// One-time passwords switched on whose secret is missing or unreadable (a
// database moved without its key) never make a login fail as a fault of the
// panel, and the password reset switches them off so that the password
// alone lets the administrator in again.
TEST_F(FreshInstall, APasswordResetLetsTheAdministratorInWhenTheOtpSecretIsGone)
{
    startAndSetPassword();
    // No secret; a text that is no stored value; a stored value of another
    // key, which deciphers to bytes that are no secret.
    for (const char* secret : {"NULL", "'bm90IGEgc3RvcmVkIHZhbHVl'", "'AAECAwQFBgcICQoLDA0ODw=='"}) {
        SCOPED_TRACE(secret);
        sql(std::string("UPDATE USERS SET U_OTPTYPE=1, U_OTPSECRET=") + secret + " WHERE U_ID=1");
        json asked = login(json{{"confirm", true}});
        EXPECT_EQ(asked.value("status", 0), 401) << asked.dump();
        json wrong = login(json{{"confirm", true}, {"otp", "123456"}});
        EXPECT_EQ(wrong.value("status", 0), 401) << wrong.dump();

        auto pw = resetPassword();
        ASSERT_EQ(pw.status, 0) << pw.out;
        json in = login(json{{"confirm", true}});
        EXPECT_EQ(in.value("status", 0), 200) << in.dump();
    }
    stopService();
    const std::string log = readFile(tmp / "quintovale.log");
    EXPECT_EQ(log.find("[EMERG]"), std::string::npos) << log;
}

} // namespace

} // namespace freshinstall_test
