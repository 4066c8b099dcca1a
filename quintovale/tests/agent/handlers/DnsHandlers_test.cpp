// The agent's DNS and DKIM commands as the Lua scripts receive them and
// as the panel reads their answers: the main script of the source tree in
// journal mode records each call (and fails it when the request asks), so
// the handlers' own rules show without a name server.

#include "agent/AgentPanel.h"
#include "ServiceFixture.h"

#include <gtest/gtest.h>

namespace dnshandlers_test {

namespace {

using namespace servicetest;
using agenttest::FakePanel;
using agenttest::Packet;
using nlohmann::json;

class DnsHandlers : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        journal = journalScripts(QV_LUA_SCRIPT);
        setenv("QV_LUA_ROOT", (tmp / "root").c_str(), 1);
        panel = std::make_unique<FakePanel>(tmp / "panel.sock");
        auto r = run({QUINTOVALE_BIN, "-c", writeConfig("server = socket:" + tmp / "panel.sock" + "\n")});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(panel->waitForCmd("SYSINFO", nullptr, 60)) << readFile(tmp / "quintovale.log");
    }

    void TearDown() override
    {
        ServiceTest::TearDown();
        unsetenv("QV_LUA_PATH");
        unsetenv("QV_LUA_JOURNAL");
        unsetenv("QV_LUA_ROOT");
    }

    json ask(const std::string& cmd, const json& data)
    {
        Packet answer;
        const uint32_t task = ++lastTask;
        EXPECT_TRUE(panel->send(cmd, data, task));
        EXPECT_TRUE(panel->waitForAnswer(cmd + ".status", task, &answer, 60)) << readFile(tmp / "quintovale.log");
        return answer.data;
    }

    std::vector<json> calls(const std::string& fn)
    {
        std::vector<json> out;
        std::istringstream lines(readFile(journal));
        for (std::string line; std::getline(lines, line);) {
            json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("fn", "") == fn)
                out.push_back(j["args"]);
        }
        return out;
    }

    std::unique_ptr<FakePanel> panel;
    std::string journal;
    uint32_t lastTask = 10;
};

TEST_F(DnsHandlers, ZoneCommandsGoToTheScriptsWholeAndTheirVerdictIsAnswered)
{
    const json addZone = {{"cmd", "addZone"}, {"id", 57}, {"zone", "example.org"},
        {"type", "master"}, {"logposMax", 63}, {"serial", 3000000000u}};
    EXPECT_EQ(ask("QV.dns.update", addZone), (json{{"id", 57}, {"logposMax", 63}, {"status", true}}));
    auto c = calls("QV.dns.update");
    ASSERT_EQ(c.size(), 1u);
    // The whole request, a number above 2^31 included.
    EXPECT_EQ(c[0], json::array({addZone}));

    // Without a command the request is a zone command too.
    EXPECT_EQ(ask("QV.dns.update", {{"id", 3}}), (json{{"id", 3}, {"status", true}}));
    EXPECT_EQ(calls("QV.dns.update").size(), 2u);

    // The scripts' failures: their text in msg.
    for (const char* how : {"false", "raise"}) {
        json a = ask("QV.dns.update", {{"cmd", "delZone"}, {"id", 4}, {"_fail", how}});
        EXPECT_EQ(a["status"], false) << how;
        EXPECT_NE(a.value("msg", "").find("asked to fail"), std::string::npos) << a.dump();
        EXPECT_EQ(a["id"], 4);
    }
    // A script that answers nothing, or a command that is no text: the
    // router's error answer, without the request's fields.
    for (const json& bad : {json{{"cmd", "delZone"}, {"id", 5}, {"_fail", "nothing"}}, json{{"cmd", 7}, {"id", 6}}}) {
        json a = ask("QV.dns.update", bad);
        EXPECT_EQ(a["success"], false) << a.dump();
        EXPECT_FALSE(a.contains("id")) << a.dump();
    }
    // A host update whose MX entry lacks its priority fails before anything
    // is sent; the scripts are not asked.
    const size_t before = calls("QV.dns.update").size();
    json a = ask("QV.dns.update", {{"cmd", "updateSubdomain"}, {"id", 8}, {"key", "c2VjcmV0"}, {"zone", "example.org"},
                                      {"host", "www"}, {"data", {{"mx", {{{"data", "mx.example.org"}}}}}}});
    EXPECT_EQ(a["success"], false) << a.dump();
    EXPECT_EQ(calls("QV.dns.update").size(), before);
}

TEST_F(DnsHandlers, TheConfigurationAnswerConfirmsRevisionAndPolicySwitchOnlyOnSuccess)
{
    json a = ask("QV.dns.configure", {{"server", "bind"}, {"revision", 5}, {"enableDnssecPolicy", false},
                                         {"interfaces", {"192.0.2.1"}}});
    EXPECT_EQ(a, (json{{"server", "bind"}, {"status", true}, {"revision", 5}, {"enableDnssecPolicy", true}}));
    ASSERT_EQ(calls("QV.dns.configure").size(), 1u);
    EXPECT_EQ(calls("QV.dns.configure")[0][0]["interfaces"], json::array({"192.0.2.1"}));

    EXPECT_EQ(ask("QV.dns.configure", {{"server", "bind"}, {"revision", 6}}),
        (json{{"server", "bind"}, {"status", true}, {"revision", 6}}));
    a = ask("QV.dns.configure", {{"server", "bind"}, {"revision", 7}, {"enableDnssecPolicy", true}, {"_fail", "false"}});
    EXPECT_EQ(a, (json{{"server", "bind"}, {"status", false}, {"msg", "QV.dns.configure: asked to fail"}}));
    EXPECT_EQ(ask("QV.dns.configure", json::object()), (json{{"server", nullptr}, {"status", true}}));
}

TEST_F(DnsHandlers, DkimKeysGoToTheScriptsInTheirOrderAndAreNeverAnswered)
{
    const size_t packets = panel->packets().size();
    ASSERT_TRUE(panel->send("QV.dkim.update",
        {{"domain", "shop.example.org"}, {"dkim", true}, {"selector", "s1"}, {"key", "PEM TEXT"}}, 21));
    ASSERT_TRUE(waitFor([&] { return calls("QV.dkim.addDomain").size() == 1; }));
    EXPECT_EQ(calls("QV.dkim.addDomain")[0], json::array({"shop.example.org", "PEM TEXT", "s1"}));
    ASSERT_TRUE(panel->send("QV.dkim.update", {{"domain", "shop.example.org"}}, 22));
    ASSERT_TRUE(panel->send("QV.dkim.update", {{"dkim", false}}, 23));
    ASSERT_TRUE(waitFor([&] { return calls("QV.dkim.deleteDomain").size() == 2; }));
    // Three workers take commands at once: the two calls in either order.
    std::set<json> deleted;
    for (const auto& c : calls("QV.dkim.deleteDomain"))
        deleted.insert(c);
    EXPECT_EQ(deleted, (std::set<json>{json::array({"shop.example.org"}), json::array({""})}));
    // The key never reaches the log.
    EXPECT_EQ(readFile(tmp / "quintovale.log").find("PEM TEXT"), std::string::npos);

    // Without a key: the router's error, and no script call.
    Packet answer;
    ASSERT_TRUE(panel->send("QV.dkim.update", {{"domain", "a.example"}, {"dkim", true}, {"selector", "s1"}}, 24));
    ASSERT_TRUE(panel->waitForAnswer("QV.dkim.update.status", 24, &answer, 60));
    EXPECT_EQ(answer.data["success"], false);
    EXPECT_EQ(calls("QV.dkim.addDomain").size(), 1u);
    for (size_t i = packets; i < panel->packets().size(); ++i) {
        if (panel->packets()[i].cmd == "QV.dkim.update.status") {
            EXPECT_EQ(panel->packets()[i].taskId, 24u) << "a DKIM update was answered";
        }
    }
}

} // namespace

} // namespace dnshandlers_test
