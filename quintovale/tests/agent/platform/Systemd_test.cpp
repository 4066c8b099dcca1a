// The agent's systemd client against a private dbus-daemon and a systemd
// manager of our own on it: unit control, unit states, change monitoring
// and reconnecting when the bus goes away.

#include "agent/platform/Systemd.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"

#include "FakeSystemd.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace {

using fakesystemd::FakeManager;
using fakesystemd::PrivateBus;

class SystemdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus = std::make_unique<PrivateBus>(tmp.path());
        ASSERT_EQ(::access(bus->socket.c_str(), F_OK), 0) << "dbus-daemon did not start";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
        manager = std::make_unique<FakeManager>(bus->address());
        // Bounds every wait of the loop, so that a condition is looked at
        // at least every 50 ms.
        tick.reset(loop.watchTimer(0.05, [](int) {}, true, true));
    }
    void TearDown() override
    {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    // Runs the loop until pred holds; false after a generous deadline.
    template <typename Pred>
    bool await(Pred pred)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            loop.run();
        }
        return true;
    }
    bool logged(const std::string& text)
    {
        for (const auto& [level, line] : log.got)
            if (line == text)
                return true;
        return false;
    }

    testsupport::TempDir tmp;
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<FakeManager> manager;
    EventLoop loop;
    std::unique_ptr<EventWatcherTimer> tick;
    testsupport::CaptureChannel log;
};

TEST(SystemdNames, EscapesAndStates)
{
    struct Case {
        const char* unit;
        const char* escaped;
    } cases[] = {
        {"nginx.service", "nginx_2eservice"},
        {"foo-bar.slice", "foo_2dbar_2eslice"},
        {"getty@tty1.service", "getty_40tty1_2eservice"},
        {"a\\b_c", "a_5cb_5fc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(systemd::name2DbusPath(c.unit), c.escaped);
        EXPECT_EQ(systemd::dbusPath2Name(c.escaped), c.unit);
    }
    // Other sequences are not decoded.
    EXPECT_EQ(systemd::dbusPath2Name("a_3ab"), "a_3ab");
    EXPECT_EQ(systemd::lastElement("/org/freedesktop/systemd1/unit/dbus_2eservice", '/'), "dbus_2eservice");
    EXPECT_EQ(systemd::lastElement("plain", '/'), "plain");
    EXPECT_EQ(systemd::status2name(systemd::failed), "failed");
    EXPECT_EQ(systemd::status2name(static_cast<systemd::status>(7)), "~unknown~");
    EXPECT_EQ(systemd::text2status("deactivating"), systemd::deactivating);
    EXPECT_EQ(systemd::text2status("Active"), systemd::invalid);
    EXPECT_EQ(systemd::text2status("maintenance"), systemd::invalid);
}

TEST_F(SystemdTest, UnitControlReachesTheManager)
{
    systemd sd(&loop);
    ASSERT_TRUE(sd.isConnected());
    int done = 0;
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> errors;
    auto onDone = [&] { ++done; };
    auto onError = [&](const std::string& unit, const std::pair<std::string, std::string>& e) {
        errors.emplace_back(unit, e);
    };
    sd.restartUnit("nginx.service", onDone, onError);
    sd.startUnit("a.service", onDone, onError);
    sd.stopUnit("b.service", onDone, onError);
    sd.reloadUnit("c.service", onDone, onError);
    sd.startUnit("broken.service", onDone, onError);
    // Nothing answers from inside the call.
    EXPECT_EQ(done, 0);
    ASSERT_TRUE(await([&] { return done + errors.size() == 5; }));
    EXPECT_EQ(done, 4);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, "broken.service");
    EXPECT_EQ(errors[0].second.first, "org.freedesktop.systemd1.NoSuchUnit");
    EXPECT_EQ(errors[0].second.second, "Unit broken.service not found.");
    using Call = std::tuple<std::string, std::string, std::string>;
    EXPECT_EQ(manager->calls(), (std::vector<Call>{{"RestartUnit", "nginx.service", "replace"},
                                    {"StartUnit", "a.service", "replace"}, {"StopUnit", "b.service", "replace"},
                                    {"ReloadUnit", "c.service", "replace"}, {"StartUnit", "broken.service", "replace"}}));
}

TEST_F(SystemdTest, UnitStates)
{
    manager->setState("nginx.service", "active");
    manager->setState("odd.service", "maintenance");
    systemd sd(&loop);
    std::map<std::string, std::vector<systemd::status>> got;
    auto record = [&](const std::string& unit, systemd::status s) { got[unit].push_back(s); };
    sd.getUnitStatus("nginx.service", record);
    sd.getUnitStatus("odd.service", record);
    sd.getUnitStatus("notloaded.service", record);
    ASSERT_TRUE(await([&] { return got.size() == 3; }));
    // Each callback ran once, later than the call.
    EXPECT_EQ(got["nginx.service"], std::vector<systemd::status>{systemd::active});
    EXPECT_EQ(got["odd.service"], std::vector<systemd::status>{systemd::invalid});
    EXPECT_EQ(got["notloaded.service"], std::vector<systemd::status>{systemd::invalid});
}

TEST_F(SystemdTest, MonitoredChangesAreReported)
{
    manager->setState("dbus.service", "active");
    systemd sd(&loop);
    std::vector<std::pair<std::string, systemd::status>> changes;
    sd.setStatusMonitorCallback([&](const std::string& unit, systemd::status s) { changes.emplace_back(unit, s); });
    sd.monitorUnitStatus(std::vector<std::string>{"dbus.service", "x.service", "x.service"});
    sd.removeMonitorUnitStatus("x.service");
    // The matches are in place once a status query made after them has come
    // back: the bus handles one client's messages in order.
    bool ready = false;
    sd.getUnitStatus("dbus.service", [&](const std::string&, systemd::status) { ready = true; });
    ASSERT_TRUE(await([&] { return ready; }));

    manager->change("x.service", "failed");            // no longer monitored
    manager->change("dbus.service", "", "SubState");   // no ActiveState
    manager->change("dbus.service", "maintenance");    // not in the table
    manager->change("dbus.service", "failed");
    ASSERT_TRUE(await([&] { return changes.size() >= 2; }));
    EXPECT_EQ(changes, (std::vector<std::pair<std::string, systemd::status>>{
                           {"dbus.service", systemd::invalid}, {"dbus.service", systemd::failed}}));
}

TEST_F(SystemdTest, ReconnectsWhenTheBusComesBack)
{
    systemd sd(&loop);
    ASSERT_TRUE(sd.isConnected());
    std::vector<std::pair<std::string, systemd::status>> changes;
    sd.setStatusMonitorCallback([&](const std::string& unit, systemd::status s) { changes.emplace_back(unit, s); });
    sd.monitorUnitStatus("nginx.service");
    // Once a query has come back, the bus has confirmed the matches, and the
    // end of the connection arrives as the Disconnected signal.
    bool confirmed = false;
    sd.getUnitStatus("nginx.service", [&](const std::string&, systemd::status) { confirmed = true; });
    ASSERT_TRUE(await([&] { return confirmed; }));

    manager.reset();
    bus->stop();
    ASSERT_TRUE(await([&] { return !sd.isConnected(); })) << [&] {
        std::string all;
        for (const auto& [level, line] : log.got)
            all += line + "\n";
        return all;
    }();
    EXPECT_TRUE(logged("dBus disconnected -> trying reconnect"));
    EXPECT_EQ(testsupport::thrown([&] { sd.startUnit("a.service", nullptr, nullptr); }), "dBus not connected!");

    bus = std::make_unique<PrivateBus>(tmp.path());
    manager = std::make_unique<FakeManager>(bus->address());
    ASSERT_TRUE(await([&] { return sd.isConnected(); }));
    // What was monitored is monitored on the new connection too.
    manager->setState("nginx.service", "active");
    bool ready = false;
    sd.getUnitStatus("nginx.service", [&](const std::string&, systemd::status) { ready = true; });
    ASSERT_TRUE(await([&] { return ready; }));
    manager->change("nginx.service", "failed");
    ASSERT_TRUE(await([&] { return !changes.empty(); }));
    EXPECT_EQ(changes[0], std::make_pair(std::string("nginx.service"), systemd::failed));

    // The end of a connection is also reported as an unrecoverable bus
    // error (the only report when the bus had confirmed no match yet), and
    // the client connects again.
    log.got.clear();
    manager.reset();
    bus->stop();
    bus = std::make_unique<PrivateBus>(tmp.path());
    ASSERT_TRUE(await([&] { return logged("unrecoverable dBus error -> trying reconnect") && sd.isConnected(); }));
}

// The delays are settings, so that the growth and the quiet retries are
// seen in milliseconds: 10 ms doubling to 40 ms stand for 0.5 s doubling to
// 32 s.
TEST_F(SystemdTest, RetriesQuietlyWithAGrowingDelay)
{
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + tmp.path() + "/nobus").c_str(), 1);
    systemd sd(&loop, systemd::RetryDelays{0.01, 0.04});
    EXPECT_FALSE(sd.isConnected());
    EXPECT_EQ(testsupport::thrown([&] { sd.getUnitStatus("a.service", nullptr); }), "dBus not connected!");
    const std::string failed = "Failed to connect to dBus: Failed to open system bus: No such file or directory.";
    auto count = [&](const std::string& text, std::optional<Log::level_t> level = std::nullopt) {
        size_t n = 0;
        for (const auto& [l, line] : log.got)
            n += line == text && (!level || l == *level);
        return n;
    };
    ASSERT_TRUE(await([&] { return count(failed) >= 6; }));
    std::vector<std::string> retries;
    for (const auto& [level, line] : log.got)
        if (line.rfind("retrying in", 0) == 0)
            retries.push_back(line);
    retries.resize(5);
    EXPECT_EQ(retries, (std::vector<std::string>{"retrying in 0.010000 seconds", "retrying in 0.020000 seconds",
                           "retrying in 0.040000 seconds", "retrying in 0.040000 seconds",
                           "retrying in 0.040000 seconds"}));
    // One error; every further attempt only at debug level.
    EXPECT_EQ(count(failed, Log::ERR), 1u);
    EXPECT_EQ(count(failed, Log::DEBUG), count(failed) - 1);
    for (const auto& [level, line] : log.got)
        EXPECT_TRUE(level == Log::DEBUG || line == failed || line == "retrying in 0.010000 seconds") << line;

    // The bus appears: the next try connects.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
    ASSERT_TRUE(await([&] { return sd.isConnected(); }));
    EXPECT_TRUE(logged("Connected to dBus!"));

    // Once lost again, the first failure to come back is said again.
    log.got.clear();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + tmp.path() + "/nobus").c_str(), 1);
    manager.reset();
    bus->stop();
    ASSERT_TRUE(await([&] { return count(failed) >= 3; }));
    EXPECT_EQ(count(failed, Log::ERR), 1u);
}

} // namespace
