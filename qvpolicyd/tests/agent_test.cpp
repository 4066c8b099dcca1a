// The service connection to the agent: the login, the limit commands of the
// panel with their answers, and what happens when the agent goes away.

#include "PolicydTest.h"

using namespace pdtest;

class QvpolicydAgent : public ::testing::TestWithParam<std::string> {
protected:
    Service s{GetParam()};
};
QVPOLICYD_ON_BOTH_BACKENDS(QvpolicydAgent);

TEST_P(QvpolicydAgent, LimitCommands)
{
    auto row = [](const std::string& mail, int i1, int l1, int i2, int l2, long sum) {
        return json{{"success", true},
            {"data", json::array({{{"mail", mail},
                         {"interval1", i1},
                         {"limit1", l1},
                         {"interval2", i2},
                         {"limit2", l2},
                         {"sum", sum}}})}};
    };
    struct Case {
        const char* what;
        const char* cmd;
        json data;
        json answer;
    } cases[] = {
        {"first window only", "policy.set", {{"mail", "a@example.com"}, {"interval1", 60}, {"limit1", 100}},
         {{"mail", "a@example.com"}, {"success", true}}},
        {"read back", "policy.get", {{"mail", "a@example.com"}}, row("a@example.com", 60, 100, -1, -1, 0)},
        {"second window needs both values", "policy.set",
         {{"mail", "a@example.com"}, {"interval1", 30}, {"limit1", 5}, {"interval2", 1440}},
         {{"mail", "a@example.com"}, {"success", true}}},
        {"...so it stays off", "policy.get", {{"mail", "a@example.com"}}, row("a@example.com", 30, 5, -1, -1, 0)},
        {"JSON's own conversions", "policy.set",
         {{"mail", "a@example.com"}, {"interval1", 60.9}, {"limit1", true}, {"interval2", 1440}, {"limit2", 7}},
         {{"mail", "a@example.com"}, {"success", true}}},
        {"...as stored", "policy.get", {{"mail", "a@example.com"}}, row("a@example.com", 60, 1, 1440, 7, 0)},
        {"no record", "policy.get", {{"mail", "nobody@example.com"}}, {{"success", true}}},
        {"remove of no record", "policy.remove", {{"mail", "nobody@example.com"}},
         {{"mail", "nobody@example.com"}, {"success", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = s.agent->call(c.cmd, c.data);
        ASSERT_TRUE(a);
        EXPECT_EQ(*a, c.answer);
    }
}

TEST_P(QvpolicydAgent, BadRequestsChangeNothing)
{
    s.agent->setLimit("a@example.com", 60, 100);
    struct Case {
        const char* what;
        const char* cmd;
        json data;
        const char* detail;
    } cases[] = {
        {"limit as text", "policy.set", {{"mail", "a@example.com"}, {"interval1", "60"}, {"limit1", 1}},
         "type must be number, but is string"},
        {"limit missing", "policy.set", {{"mail", "a@example.com"}, {"interval1", 60}},
         "type must be number, but is null"},
        {"mail missing", "policy.remove", json::object(), "incompatible ReferenceType for get_ref, actual type is null"},
        {"mail a number", "policy.get", {{"mail", 5}}, "incompatible ReferenceType for get_ref, actual type is number"},
        {"data no object", "policy.remove", "a@example.com", "cannot use operator[] with a string argument with string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = s.agent->call(c.cmd, c.data);
        ASSERT_TRUE(a);
        EXPECT_EQ((*a)["success"], false) << a->dump();
        EXPECT_NE((*a)["detail"].get<std::string>().find(c.detail), std::string::npos) << a->dump();
    }
    auto a = s.agent->call("policy.get", {{"mail", "a@example.com"}});
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["data"][0]["interval1"], 60);
    EXPECT_EQ((*a)["data"][0]["limit1"], 100);
}

TEST_P(QvpolicydAgent, RemoveTakesTheCountersAlong)
{
    s.agent->setLimit("a@example.com", 60, 100);
    s.agent->setLimit("b@example.com", 60, 100);
    EXPECT_EQ(s.policy("a@example.com"), dunno());
    EXPECT_EQ(s.policy("a@example.com"), dunno());
    EXPECT_EQ(s.policy("b@example.com"), dunno());
    auto got = s.agent->call("policy.get", {{"mail", "a@example.com"}});
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["data"][0]["sum"], 2);

    auto removed = s.agent->call("policy.remove", {{"mail", "a@example.com"}});
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, json({{"mail", "a@example.com"}, {"success", true}}));
    EXPECT_EQ(s.db->value("SELECT COUNT(*) FROM STATS"), "1");
    // Without its row the account has no limit any more.
    EXPECT_EQ(s.policy("a@example.com"), dunno());
    EXPECT_EQ(s.db->value("SELECT COUNT(*) FROM STATS"), "1");
}

TEST(QvpolicydAgentLink, AgentRestartLogsInAgainBeforeQueuedNotices)
{
    Service s("SQLite");
    s.agent->setLimit("a@example.com", 60, 1);
    EXPECT_EQ(s.policy("a@example.com"), dunno());

    // The agent goes away; a block notice arises meanwhile.
    s.agent.reset();
    EXPECT_EQ(s.policy("a@example.com"), limitReached(1, 60, "a@example.com"));

    s.agent = std::make_unique<Agent>(s.daemon->agentSock);
    auto first = s.agent->expect([](const json& e) { return e["event"] != "listening"; }, 60.0);
    ASSERT_TRUE(first) << s.daemon->console();
    EXPECT_EQ((*first)["event"], "auth");
    auto notice = s.agent->expect([](const json& e) { return e["event"] == "packet"; });
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)["cmd"], "policy.status");
    EXPECT_EQ((*notice)["data"]["blockedStatus"], true);
    EXPECT_EQ(s.column("a@example.com", "U_SEND_STATUS"), "1");
}

TEST(QvpolicydAgentLink, MissingPostdropGroupIsLoggedOnce)
{
    if (getgrnam("postdrop"))
        GTEST_SKIP() << "this host has a postdrop group";
    Service s("SQLite");
    EXPECT_TRUE(waitForText(s.daemon->consoleFile, "Failed to get postdrop group id: group not found"));
    s.agent->syncStatus();
    std::string console = s.daemon->console();
    size_t first = console.find("Failed to get postdrop group id");
    EXPECT_EQ(console.find("Failed to get postdrop group id", first + 1), std::string::npos);
}

TEST_P(QvpolicydAgent, RestartedWorkerOpensItsOwnDatabaseConnection)
{
    s.agent->setLimit("a@example.com", 60, 3);
    EXPECT_EQ(s.policy("a@example.com"), dunno());
    // A killed worker loses what it had not written yet (at most the last
    // batch's few milliseconds): here the mail is written first.
    EXPECT_EQ(s.count("a@example.com"), "1");

    // The worker dies; the supervisor starts a new one on the same sockets
    // and the same database.
    pid_t worker = s.auth["pid"].get<pid_t>();
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    auto again = s.agent->expectAuth(30.0);
    ASSERT_TRUE(again) << s.daemon->console();
    EXPECT_NE((*again)["pid"], worker);

    EXPECT_EQ(s.policy("a@example.com"), dunno());
    EXPECT_EQ(s.policy("a@example.com"), dunno());
    EXPECT_EQ(s.policy("a@example.com"), limitReached(3, 60, "a@example.com"));
    EXPECT_EQ(s.count("a@example.com"), "3");
}
