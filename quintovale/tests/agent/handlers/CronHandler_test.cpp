// The agent's crontab command as the panel sends it: the running agent calls
// QV.cron.update with the account, the address (nil when none), the jobs and
// the suspension, and answers with the request's task id; a request of the
// wrong shape is refused by the router before any Lua call.

#include "agent/AgentPanel.h"
#include "ServiceFixture.h"
#include "TestUser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace cronhandler_test {

using namespace servicetest;
using agenttest::FakePanel;
using agenttest::Packet;
using nlohmann::json;

class CronHandler : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        // The calls are recorded, not carried out on this host.
        journalScripts(QV_LUA_SCRIPT);
        panelSock = tmp / "panel.sock";
        panel = std::make_unique<FakePanel>(panelSock);
    }
    void TearDown() override
    {
        ServiceTest::TearDown();
        unsetenv("QV_LUA_PATH");
        unsetenv("QV_LUA_JOURNAL");
    }
    std::string journalPath() const { return tmp / "lua/quintovale.journal"; }

    // The arguments of every recorded QV.cron.update call, in order.
    std::vector<json> calls() const
    {
        std::vector<json> out;
        std::ifstream in(journalPath());
        for (std::string line; std::getline(in, line);) {
            json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("fn", "") == "QV.cron.update")
                out.push_back(j["args"]);
        }
        return out;
    }

    std::unique_ptr<FakePanel> panel;
    std::string panelSock;
};

TEST_F(CronHandler, TheCrontabGoesToLuaAndTheVerdictBackWithTheTaskId)
{
    auto r = qv({"-c", writeConfig("server = socket:" + panelSock + "\n")});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(panel->waitForCmd("SYSINFO")) << readFile(tmp / "quintovale.log");

    const json jobs = json::array({{{"active", true}, {"min", "*"}, {"cmd", "true"}, {"id", 7}}});
    struct Case {
        const char* what;
        json request;
        json args;     // the Lua call's arguments
        json answer;   // the answer's data
    } cases[] = {
        {"jobs with an address", {{"account", "web1"}, {"mailto", "ops@example.org"}, {"crontab", jobs},
                                  {"suspended", false}},
         {"web1", "ops@example.org", jobs, false},
         {{"account", "web1"}, {"cronjobs", jobs}, {"status", true}}},
        {"an empty address counts as none", {{"account", "web1"}, {"mailto", ""}, {"crontab", jobs},
                                             {"suspended", true}},
         {"web1", nullptr, jobs, true},
         {{"account", "web1"}, {"cronjobs", jobs}, {"status", true}}},
        {"no jobs", {{"account", "web1"}, {"crontab", json::array()}, {"suspended", false}},
         {"web1", nullptr, json::array(), false},
         {{"account", "web1"}, {"cronjobs", json::array()}, {"status", true}}},
        {"no crontab at all", {{"account", "web1"}, {"suspended", false}},
         {"web1", nullptr, nullptr, false},
         {{"account", "web1"}, {"cronjobs", nullptr}, {"status", true}}},
        {"a failing script", {{"account", "web1"}, {"crontab", {{"_fail", "false"}}}, {"suspended", false}},
         {"web1", nullptr, {{"_fail", "false"}}, false},
         {{"account", "web1"}, {"cronjobs", {{"_fail", "false"}}}, {"status", false},
          {"msg", "QV.cron.update: asked to fail"}}},
    };
    uint32_t task = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = calls().size();
        ASSERT_TRUE(panel->send("QV.cron.update", c.request, ++task));
        Packet answer;
        ASSERT_TRUE(panel->waitForAnswer("QV.cron.update.status", task, &answer, 60))
            << readFile(tmp / "quintovale.log");
        EXPECT_EQ(answer.data, c.answer);
        auto now = calls();
        ASSERT_EQ(now.size(), before + 1);
        // Trailing nils are not recorded as such by every Lua version.
        json args = now.back();
        EXPECT_EQ(args[0], c.args[0]);
        EXPECT_EQ(args.size() > 1 ? args[1] : json(), c.args[1]);
        EXPECT_EQ(args.size() > 2 ? args[2] : json(), c.args[2]);
        EXPECT_EQ(args.size() > 3 ? args[3] : json(), c.args[3]);
    }

    // Requests of the wrong shape: the router's refusal, no Lua call.
    struct Bad {
        const char* what;
        json request;
    } bad[] = {
        {"suspended as a number", {{"account", "web1"}, {"crontab", json::array()}, {"suspended", 1}}},
        {"suspended missing", {{"account", "web1"}, {"crontab", json::array()}}},
        {"an address as a number", {{"account", "web1"}, {"mailto", 5}, {"suspended", false}}},
        {"the account as a number", {{"account", 5}, {"suspended", false}}},
        {"no account", {{"suspended", false}}},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        const size_t before = calls().size();
        ASSERT_TRUE(panel->send("QV.cron.update", b.request, ++task));
        Packet answer;
        ASSERT_TRUE(panel->waitForAnswer("QV.cron.update.status", task, &answer, 60))
            << readFile(tmp / "quintovale.log");
        EXPECT_EQ(answer.data.value("success", true), false) << answer.data.dump();
        EXPECT_FALSE(answer.data.contains("status")) << answer.data.dump();
        EXPECT_EQ(calls().size(), before);
    }
}

// The scripts of the source tree write the crontab under a private root.
// The panel sends a new crontab of one account for each change of its jobs,
// and two quick changes reach the agent's workers side by side: each must
// be answered true, and the file must be the list sent last, never an older
// one or a mixture, with no staged file left behind.
class CronWrites : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        const std::string script = QV_LUA_SCRIPT;
        setenv("QV_LUA_PATH", script.substr(0, script.rfind('/')).c_str(), 1);
        unsetenv("QV_LUA_JOURNAL");
        root = tmp / "root";
        setenv("QV_LUA_ROOT", root.c_str(), 1);
        panelSock = tmp / "panel.sock";
        panel = std::make_unique<FakePanel>(panelSock);
    }
    void TearDown() override
    {
        ServiceTest::TearDown();
        unsetenv("QV_LUA_PATH");
        unsetenv("QV_LUA_ROOT");
    }

    std::unique_ptr<FakePanel> panel;
    std::string panelSock, root;
};

TEST_F(CronWrites, ParallelUpdatesOfOneAccountLeaveTheListSentLast)
{
    TestUser user("qvcron");
    auto r = qv({"-c", writeConfig("server = socket:" + panelSock + "\n")});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(panel->waitForCmd("SYSINFO")) << readFile(tmp / "quintovale.log");

    // List n: three jobs that each name n, so that a file put together
    // from two lists shows.
    const auto list = [](int n) {
        json jobs = json::array();
        for (int k = 0; k < 3; ++k)
            jobs.push_back({{"active", true}, {"min", std::to_string(k)}, {"cmd", "echo list" + std::to_string(n)}});
        return jobs;
    };
    constexpr int kCalls = 200;
    for (int n = 1; n <= kCalls; ++n)
        ASSERT_TRUE(panel->send("QV.cron.update",
            {{"account", user.name}, {"crontab", list(n)}, {"suspended", false}}, static_cast<uint32_t>(1000 + n)));
    std::vector<std::string> failures;
    for (int n = 1; n <= kCalls; ++n) {
        Packet answer;
        ASSERT_TRUE(panel->waitForAnswer("QV.cron.update.status", static_cast<uint32_t>(1000 + n), &answer, 120))
            << n << "\n" << readFile(tmp / "quintovale.log");
        if (answer.data.value("status", false) != true)
            failures.push_back(answer.data.dump());
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kCalls << " failed, first: " << failures.front();

    const std::string spool = root + "/var/spool/cron/crontabs";
    const std::string text = readFile(spool + "/" + user.name);
    std::set<std::string> lists;
    int jobs = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto at = line.find(" echo list");
        if (at == std::string::npos)
            continue;
        ++jobs;
        lists.insert(line.substr(at + 10));
    }
    EXPECT_EQ(jobs, 3) << text;
    EXPECT_EQ(lists, std::set<std::string>{std::to_string(kCalls)}) << text;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(spool))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{user.name});
}

} // namespace cronhandler_test
