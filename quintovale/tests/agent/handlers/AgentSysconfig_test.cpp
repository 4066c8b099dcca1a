// The web server's system configuration steps as the running agent takes
// them from a stand-in panel, with the Lua scripts of the source tree
// writing under a private root: the answers the panel reads, the files
// written, the hostile list that changes nothing, and the version reached
// reported at the next login.

#include "agent/AgentPanel.h"
#include "ServiceFixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace agentsysconfig_test {

namespace {

using namespace servicetest;
using agenttest::FakePanel;
using agenttest::Packet;
using nlohmann::json;

class AgentSysconfig : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        const std::string script = QV_LUA_SCRIPT;
        setenv("QV_LUA_PATH", script.substr(0, script.rfind('/')).c_str(), 1);
        unsetenv("QV_LUA_JOURNAL");
        root = tmp / "root";
        setenv("QV_LUA_ROOT", root.c_str(), 1);
        panel = std::make_unique<FakePanel>(tmp / "panel.sock");
    }

    void TearDown() override
    {
        ServiceTest::TearDown();
        unsetenv("QV_LUA_PATH");
        unsetenv("QV_LUA_ROOT");
    }

    // The agent; returns its login report.
    json start()
    {
        const size_t from = panel->packets().size();
        auto r = run({QUINTOVALE_BIN, "-c", writeConfig("server = socket:" + tmp / "panel.sock" + "\n")});
        EXPECT_EQ(r.status, 0) << r.out;
        Packet sysinfo;
        EXPECT_TRUE(panel->waitForCmd("SYSINFO", &sysinfo, 60, from)) << readFile(tmp / "quintovale.log");
        return sysinfo.data;
    }

    void stop()
    {
        int pid = pidFromFile();
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        ASSERT_TRUE(waitFor([pid] { return !alive(pid); }, 30));
    }

    json step(const json& data, uint32_t task)
    {
        Packet answer;
        EXPECT_TRUE(panel->send("QV.web.updateSysconfig", data, task));
        EXPECT_TRUE(panel->waitForAnswer("QV.web.updateSysconfig.status", task, &answer, 60));
        return answer.data;
    }

    std::unique_ptr<FakePanel> panel;
    std::string root;
};

TEST_F(AgentSysconfig, StepsAreAnsweredWithTheirVersionAndTheReachedOneIsReportedAtLogin)
{
    json report = start();
    // Before any step the report is empty, which the panel reads as version 0.
    EXPECT_TRUE(report["sysconfig.web"].empty() && !report["sysconfig.web"].is_string()) << report.dump();

    EXPECT_EQ(step({{"cfgversion", 1}, {"users", {"web7", "web3"}}}, 11), (json{{"cfgversion", 1}, {"status", true}}));
    const std::string allow = root + "/etc/cron.allow";
    const std::string allowed = readFile(allow);
    EXPECT_NE(allowed.find("\nroot\nweb3\nweb7\n"), std::string::npos) << allowed;

    // A hostile login fails the step with the script's reason, and the
    // list stays as it was.
    json refused = step({{"cfgversion", 1}, {"users", {"web3", "root\nALL"}}}, 12);
    EXPECT_EQ(refused["status"], false);
    EXPECT_EQ(refused["cfgversion"], 1);
    EXPECT_NE(refused.value("msg", "").find("not a valid system name"), std::string::npos) << refused.dump();
    EXPECT_EQ(readFile(allow), allowed);

    EXPECT_EQ(step({{"cfgversion", 2}}, 13), (json{{"cfgversion", 2}, {"status", true}}));
    EXPECT_TRUE(std::filesystem::exists(root + "/etc/logrotate.d/quintovale-web"));

    stop();
    report = start();
    EXPECT_EQ(report["sysconfig.web"], (json{{"QV_CFGVERSION", 2}})) << report.dump();
}

} // namespace

} // namespace agentsysconfig_test
