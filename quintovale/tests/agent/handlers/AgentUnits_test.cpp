// The running agent and the systemd manager: the panel names the units to
// watch, a unit fails, the panel hears of it.

#include "agent/AgentPanel.h"
#include "FakeSystemd.h"
#include "ServiceFixture.h"
#include "TestUser.h"

#include <gtest/gtest.h>

#include <fstream>

namespace agentunits_test {

using namespace servicetest;
using agenttest::FakePanel;
using agenttest::Packet;
using nlohmann::json;

namespace {

class AgentUnitsTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        // The agent's calls are recorded, not carried out on this host.
        journalScripts(QV_LUA_SCRIPT);
        mkdir((tmp / "dbus").c_str(), 0755);
        bus = std::make_unique<fakesystemd::PrivateBus>(tmp / "dbus");
        ASSERT_EQ(access(bus->socket.c_str(), F_OK), 0) << "dbus-daemon did not start";
        manager = std::make_unique<fakesystemd::FakeManager>(bus->address());
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
        panelSock = tmp / "panel.sock";
        panel = std::make_unique<FakePanel>(panelSock);
    }
    void TearDown() override
    {
        ServiceTest::TearDown();
        unsetenv("QV_LUA_PATH");
        unsetenv("QV_LUA_JOURNAL");
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    std::unique_ptr<fakesystemd::PrivateBus> bus;
    std::unique_ptr<fakesystemd::FakeManager> manager;
    std::unique_ptr<FakePanel> panel;
    std::string panelSock;
};

TEST_F(AgentUnitsTest, AFailedUnitIsReported)
{
    manager->setState("nginx.service", "active");
    manager->setState("other.service", "active");
    auto r = qv({"-c", writeConfig("server = socket:" + panelSock + "\n")});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(panel->waitForCmd("SYSINFO")) << readFile(tmp / "quintovale.log");
    ASSERT_TRUE(panel->send("systemd.unit.status.monitor", json{{"services", {"nginx.service"}}}));

    // The panel is told the unit's present state first. Changed only after
    // that, or the state read for that report could already be the change
    // (a loaded machine ordered them either way).
    Packet present;
    ASSERT_TRUE(panel->waitForCmd("systemd.unit.status.change", &present, 60)) << readFile(tmp / "quintovale.log");
    EXPECT_EQ(present.data, (json{{"name", "nginx"}, {"status", "active"}}));
    // The agent takes the notice and subscribes on its own time: the change
    // is announced again until it arrives.
    const auto failedReport = [](const Packet& p) {
        return p.cmd == "systemd.unit.status.change" && p.data.value("status", "") != "active";
    };
    Packet change;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    bool seen = false;
    while (!seen && Clock::now() < deadline) {
        manager->change("other.service", "failed");
        manager->change("nginx.service", "failed");
        seen = panel->waitFor(failedReport, &change, 0.5);
    }
    ASSERT_TRUE(seen) << readFile(tmp / "quintovale.log");
    // A service unit is named as the panel registers services: without its
    // type.
    EXPECT_EQ(change.data, (json{{"name", "nginx"}, {"status", "failed"}}));
    EXPECT_EQ(change.taskId, 0u);
    // Only the watched unit is reported, and the notice got no answer.
    for (const auto& p : panel->packets()) {
        if (p.cmd == "systemd.unit.status.change") {
            EXPECT_EQ(p.data["name"], "nginx");
        }
        EXPECT_NE(p.cmd, "systemd.unit.status.monitor.status");
    }
}

TEST_F(AgentUnitsTest, UnitsAreAskedForAndSteeredAsThePanelNamesThem)
{
    manager->setState("nginx.service", "active");
    manager->setState("postfix.socket", "active");
    auto r = qv({"-c", writeConfig("server = socket:" + panelSock + "\n")});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(panel->waitForCmd("SYSINFO")) << readFile(tmp / "quintovale.log");

    struct Case {
        const char* name;
        json data;
        json answer;                                     // the answer's data
        std::tuple<std::string, std::string, std::string> call; // what systemd was asked, if anything
    } cases[] = {
        {"restart of a unit named without its type",
         {{"service", "nginx"}, {"action", "restart"}},
         {{"success", true}, {"data", {{"name", "nginx"}, {"action", "restart"}}}},
         {"RestartUnit", "nginx.service", "replace"}},
        {"a socket keeps its type",
         {{"service", "postfix.socket"}, {"action", "stop"}},
         {{"success", true}, {"data", {{"name", "postfix.socket"}, {"action", "stop"}}}},
         {"StopUnit", "postfix.socket", "replace"}},
        {"systemd refuses the job",
         {{"service", "broken"}, {"action", "reload"}},
         {{"success", false}, {"data", {{"name", "broken"}, {"action", "reload"}}},
          {"detail", "Unit broken.service not found."}},
         {"ReloadUnit", "broken.service", "replace"}},
    };
    uint32_t task = 700;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(panel->send("systemd.unit.control", c.data, ++task));
        Packet a;
        ASSERT_TRUE(panel->waitForAnswer("systemd.unit.control.status", task, &a)) << readFile(tmp / "quintovale.log");
        EXPECT_EQ(a.data, c.answer);
        auto calls = manager->calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), c.call);
    }

    // Malformed and unknown actions reach no unit.
    const size_t before = manager->calls().size();
    for (const json& bad : {json{{"service", "nginx"}, {"action", "Start"}}, json{{"service", "nginx"}},
                            json{{"service", 7}, {"action", "stop"}}}) {
        SCOPED_TRACE(bad.dump());
        ASSERT_TRUE(panel->send("systemd.unit.control", bad, ++task));
        Packet a;
        ASSERT_TRUE(panel->waitForAnswer("systemd.unit.control.status", task, &a));
        EXPECT_EQ(a.data.value("success", true), false) << a.data.dump();
    }
    EXPECT_EQ(manager->calls().size(), before);

    // The state of a unit systemd does not know is "invalid", under its
    // full name.
    ASSERT_TRUE(panel->send("systemd.unit.status.request", json{{"service", "nosuch"}}, ++task));
    Packet state;
    ASSERT_TRUE(panel->waitForAnswer("systemd.unit.status.request.status", task, &state));
    EXPECT_EQ(state.data, (json{{"success", true}, {"data", {{"status", "invalid"}, {"name", "nosuch.service"}}}}));
    ASSERT_TRUE(panel->send("systemd.unit.status.request", json{{"service", "nginx"}}, ++task));
    ASSERT_TRUE(panel->waitForAnswer("systemd.unit.status.request.status", task, &state));
    EXPECT_EQ(state.data["data"]["status"], "active") << state.data.dump();

    // A log asked with a count that is no unsigned number is refused.
    for (const json& lines : {json(-5), json("10"), json(2.5)}) {
        ASSERT_TRUE(panel->send("systemd.unit.log.get", json{{"service", "nginx"}, {"lines", lines}}, ++task));
        Packet a;
        ASSERT_TRUE(panel->waitForAnswer("systemd.unit.log.get.status", task, &a));
        EXPECT_EQ(a.data.value("success", true), false) << lines.dump();
    }
}

TEST_F(AgentUnitsTest, MonitoringReportsThePresentStateOfEachNamedUnit)
{
    manager->setState("nginx.service", "active");
    manager->setState("cron.service", "failed");
    auto r = qv({"-c", writeConfig("server = socket:" + panelSock + "\n")});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(panel->waitForCmd("SYSINFO")) << readFile(tmp / "quintovale.log");
    const size_t from = panel->packets().size();
    ASSERT_TRUE(panel->send("systemd.unit.status.monitor", json{{"services", json::array({"nginx", 5, "cron.service"})}}));
    std::map<std::string, std::string> seen;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (seen.size() < 2 && Clock::now() < deadline) {
        panel->waitForCount(from + seen.size() + 1, 1.0);
        for (const auto& p : panel->packets())
            if (p.cmd == "systemd.unit.status.change")
                seen[p.data.value("name", "")] = p.data.value("status", "");
    }
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"cron", "failed"}, {"nginx", "active"}}));
    // A notice gets no answer; a malformed one is answered as an error.
    for (const auto& p : panel->packets())
        EXPECT_NE(p.cmd, "systemd.unit.status.monitor.status");
    ASSERT_TRUE(panel->send("systemd.unit.status.monitor", json{{"services", "nginx"}}, 9));
    Packet refused;
    ASSERT_TRUE(panel->waitForAnswer("systemd.unit.status.monitor.status", 9, &refused));
    EXPECT_EQ(refused.data.value("detail", ""),
              "Malformed payload: not an object or entry 'services' missing or not an array.");
}

// The kernel here may have no quota format: an entry whose quota cannot be
// read is logged and left out, and a request of such entries gets no
// report; an entry of the wrong shape fails the command.
TEST_F(AgentUnitsTest, QuotaRequestIsReported)
{
    auto r = qv({"-c", writeConfig("server = socket:" + panelSock + "\n")});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(panel->waitForCmd("SYSINFO")) << readFile(tmp / "quintovale.log");
    const size_t from = panel->count();
    ASSERT_TRUE(panel->send("quota.request",
        json::array({{{"group", "qv-no-such-group-here"}, {"path", tmp.path()}},
            {{"group", "root"}, {"path", tmp.path() + "/missing"}, {"quota", 1024}}})));
    ASSERT_TRUE(waitFor([&] {
        return readFile(tmp / "quintovale.log").find("Quota operation for root at " + tmp.path() + "/missing failed: "
                                                     "Could not stat " + tmp.path() + "/missing") != std::string::npos;
    })) << readFile(tmp / "quintovale.log");
    EXPECT_NE(readFile(tmp / "quintovale.log").find("Quota operation for qv-no-such-group-here at " + tmp.path()),
        std::string::npos);
    ASSERT_TRUE(panel->send("quota.request", json::array({{{"path", tmp.path()}}}), 9));
    Packet failed;
    ASSERT_TRUE(panel->waitForAnswer("quota.request.status", 9, &failed, 60)) << readFile(tmp / "quintovale.log");
    EXPECT_EQ(failed.data["success"], false);
    const auto all = panel->packets();
    for (size_t i = from; i < all.size(); ++i)
        EXPECT_NE(all[i].cmd, "quota.report") << all[i].data.dump();
}

TEST_F(AgentUnitsTest, LiveViewsStream)
{
    TestUser user("qvlv");
    // A process of the user's, until the pipe closes.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        close(fds[1]);
        if (setgroups(1, &user.gid) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
            setresuid(user.uid, user.uid, user.uid) != 0)
            _exit(71);
        char c;
        while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(fds[0]);

    auto r = qv({"-c", writeConfig("server = socket:" + panelSock + "\n")});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(panel->waitForCmd("SYSINFO")) << readFile(tmp / "quintovale.log");
    ASSERT_TRUE(panel->send("proclist.live.enable", json{{"account", "web1"}, {"username", user.name}}, 77));
    ASSERT_TRUE(panel->send("STATS.live.enable", json{{"server", "host-a"}}, 78));
    Packet procs, stats;
    ASSERT_TRUE(panel->waitFor(
        [&](const Packet& p) {
            if (p.cmd != "proclist.live" || !p.data.contains("proclist"))
                return false;
            for (const auto& proc : p.data["proclist"])
                if (proc["pid"] == child && proc["ruser"] == user.name)
                    return true;
            return false;
        },
        &procs, 60))
        << readFile(tmp / "quintovale.log");
    EXPECT_EQ(procs.data["account"], "web1");
    EXPECT_EQ(procs.taskId, 0u);
    ASSERT_TRUE(panel->waitForCmd("STATS.live", &stats, 60)) << readFile(tmp / "quintovale.log");
    EXPECT_EQ(stats.data["server"], "host-a");
    // Ticks since the previous push: far below the counters since boot.
    EXPECT_TRUE(stats.data["stats"]["cpu_idle"].is_number_unsigned());
    EXPECT_LT(stats.data["stats"]["cpu_idle"].get<unsigned long long>(), 100000u);
    EXPECT_TRUE(stats.data["stats"]["mem_total"].is_number_unsigned());
    // The same user's processes on request, and the refusals.
    ASSERT_TRUE(panel->send("proclist.user.get", json{{"username", user.name}}, 90));
    ASSERT_TRUE(panel->send("proclist.user.get", json{{"username", 5}, {"random", 4711}}, 91));
    ASSERT_TRUE(panel->send("proclist.user.get", json{{"username", "qv-no-such-user-here"}}, 92));
    ASSERT_TRUE(panel->send("proclist.get", json::object(), 93));
    // A check number that is no 32-bit number is answered as none.
    ASSERT_TRUE(panel->send("proclist.user.get", json{{"username", 5}, {"random", -1.5}}, 94));
    ASSERT_TRUE(panel->send("proclist.user.get", json{{"username", 5}, {"random", 1e300}}, 95));
    ASSERT_TRUE(panel->send("proclist.user.get", json{{"username", 5}, {"random", 4294967296LL}}, 96));
    Packet mine, bad, unknown, all;
    ASSERT_TRUE(panel->waitForAnswer("proclist.user.get.status", 90, &mine, 60));
    ASSERT_TRUE(panel->waitForAnswer("proclist.user.get.status", 91, &bad, 60));
    ASSERT_TRUE(panel->waitForAnswer("proclist.user.get.status", 92, &unknown, 60));
    ASSERT_TRUE(panel->waitForAnswer("proclist.get.status", 93, &all, 60));
    EXPECT_EQ(mine.data["success"], true);
    ASSERT_EQ(mine.data["data"].size(), 1u) << mine.data.dump();
    EXPECT_EQ(mine.data["data"][0]["pid"], child);
    EXPECT_EQ(bad.data, (json{{"success", false}, {"detail", "username missing or not a string"}, {"random", 4711}}));
    for (uint32_t task : {94u, 95u, 96u}) {
        Packet noRandom;
        ASSERT_TRUE(panel->waitForAnswer("proclist.user.get.status", task, &noRandom, 60));
        EXPECT_EQ(noRandom.data, (json{{"success", false}, {"detail", "username missing or not a string"}})) << task;
    }
    EXPECT_EQ(unknown.data["success"], false);
    EXPECT_EQ(all.data["success"], true);
    EXPECT_GT(all.data["data"].size(), 1u);

    ASSERT_TRUE(panel->send("proclist.live.disable", nullptr, 77));
    ASSERT_TRUE(panel->send("STATS.live.disable", nullptr, 78));
    // A user that does not exist opens no view, and the agent goes on.
    ASSERT_TRUE(panel->send("proclist.live.enable", json{{"account", "x"}, {"username", "qv-no-such-user-here"}}, 79));
    close(fds[1]);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(panel->send("proclist.get", json::object(), 94));
    ASSERT_TRUE(panel->waitForAnswer("proclist.get.status", 94, nullptr, 60));
}

} // namespace

} // namespace agentunits_test
