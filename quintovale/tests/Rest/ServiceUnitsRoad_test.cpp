// A server's services through REST on a host that systemd does not run, as
// the README's own host: the agent has no system bus, so Debian's Apache
// under the test's root is read and steered by its init script. Its state
// follows what really runs (the plain port answers or not), the server's
// web view shows the started daemon as running, and the log, which such a
// host does not keep, is refused with the reason.

#include "WebRoadFixture.h"

namespace serviceunitsroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class NoSystemdRoad : public WebRoad {
protected:
    void SetUp() override
    {
        WebRoad::SetUp();
        // No bus at all: the agent cannot reach a systemd, whatever runs
        // this machine.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + tmp / "no-bus").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        WebRoad::TearDown();
    }

    std::string state()
    {
        json r = api("GET", "/servers/localhost/services/apache/status");
        EXPECT_EQ(r["status"], 200) << r.dump();
        EXPECT_EQ(r["body"]["data"]["name"], "apache2.service") << r.dump();
        return r["body"]["data"].value("status", "");
    }

    // The web server's watched services as the servers' view and the
    // dashboard read them.
    std::string shownState()
    {
        json web = api("GET", "/servers/localhost/web");
        for (const json& s : web["body"]["data"].value("services", json::array()))
            if (s.value("name", "") == "apache")
                return s.value("status", "");
        return "";
    }
};

TEST_F(NoSystemdRoad, ServicesAreReadAndSteeredThroughTheirInitScripts)
{
    const auto [plain, tls] = stockWebServer();
    (void)tls;
    startPanel();
    ASSERT_TRUE(waitFor([&] {
        return api("GET", "/servers/localhost/services/apache/status")["status"] == 200;
    })) << log();
    EXPECT_EQ(state(), "inactive");
    EXPECT_FALSE(RealService::listens(plain));

    struct Step {
        const char* action;
        const char* then;
        bool serves;
    } steps[] = {{"start", "active", true}, {"reload", "active", true}, {"restart", "active", true},
                 {"stop", "inactive", false}, {"start", "active", true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.action);
        json done = api("PATCH", "/servers/localhost/services/apache/status", {{"action", step.action}});
        ASSERT_EQ(done["status"], 200) << done.dump() << log();
        EXPECT_EQ(done["body"]["data"], (json{{"name", "apache2.service"}, {"action", step.action}}));
        EXPECT_EQ(state(), step.then);
        EXPECT_EQ(RealService::listens(plain), step.serves);
    }

    // Managed, the web server is watched: the pages show the running
    // daemon as running, and a stop as it happens.
    webServerOfThePanelHost();
    EXPECT_TRUE(waitFor([&] { return shownState() == "active"; }, 30)) << shownState() << log();
    json stopped = api("PATCH", "/servers/localhost/services/apache/status", {{"action", "stop"}});
    ASSERT_EQ(stopped["status"], 200) << stopped.dump();
    EXPECT_TRUE(waitFor([&] { return shownState() == "inactive"; }, 30)) << shownState();

    // A machine whose journald writes does keep a log.
    const auto journalFiles = testsupport::run({"/bin/sh", "-c",
        "find /run/log/journal /var/log/journal -name '*.journal' 2>/dev/null | head -1"});
    if (!journalFiles.out.empty())
        GTEST_SKIP() << "this machine keeps a journal: " << journalFiles.out;
    json logLines = api("GET", "/servers/localhost/services/apache/log?lines=5");
    EXPECT_EQ(logLines["status"], 409) << logLines.dump();
    EXPECT_NE(logLines.dump().find("no systemd journal on this host"), std::string::npos) << logLines.dump();
}

} // namespace

} // namespace serviceunitsroad_test
