// The agent's mailbox commands and mail quota report, as the running program
// takes them from a stand-in panel: each change goes to the SMTP side and
// then the POP3/IMAP side of the Lua main script of the source tree (its
// journal tells what was asked), with one answer the panel reads; the
// mailbox sizes come from Maildir++ files under the scripts' root; and the
// policy relay answers for a policy daemon that is not there.

#include "agent/AgentPanel.h"
#include "ServiceFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace agentmail_test {

namespace {

using namespace servicetest;
using agenttest::FakePanel;
using agenttest::Packet;
using nlohmann::json;

class AgentMail : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        journal = journalScripts(QV_LUA_SCRIPT);
        root = tmp / "root";
        setenv("QV_LUA_ROOT", root.c_str(), 1);
        panel = std::make_unique<FakePanel>(tmp / "panel.sock");
    }

    void TearDown() override
    {
        ServiceTest::TearDown();
        unsetenv("QV_LUA_PATH");
        unsetenv("QV_LUA_JOURNAL");
        unsetenv("QV_LUA_ROOT");
    }

    void start()
    {
        auto r = run({QUINTOVALE_BIN, "-c", writeConfig("server = socket:" + tmp / "panel.sock" + "\n")});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(panel->waitForCmd("SYSINFO", nullptr, 60)) << readFile(tmp / "quintovale.log");
    }

    // The journal's calls of fn, their argument lists.
    std::vector<json> calls(const std::string& fn)
    {
        std::vector<json> out;
        std::istringstream lines(readFile(journal));
        std::string line;
        while (std::getline(lines, line)) {
            json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("fn", "") == fn)
                out.push_back(j["args"]);
        }
        return out;
    }

    Packet ask(const std::string& cmd, const json& data, uint32_t task)
    {
        Packet answer;
        EXPECT_TRUE(panel->send(cmd, data, task));
        EXPECT_TRUE(panel->waitForAnswer(cmd + ".status", task, &answer, 60)) << readFile(tmp / "quintovale.log");
        return answer;
    }

    void maildirsize(const std::string& contract, const std::string& folder, const std::string& content)
    {
        const std::string dir = root + "/var/mail/" + contract + "/" + folder;
        ASSERT_EQ(run({"mkdir", "-p", dir}).status, 0);
        std::ofstream(dir + "/maildirsize") << content;
    }

    std::unique_ptr<FakePanel> panel;
    std::string journal;
    std::string root;
};

// Each mailbox command runs its SMTP function and then, only when that
// succeeded, its POP3/IMAP function, each with nil and the request naming
// its own side; one answer carries the last step's verdict.
TEST_F(AgentMail, MailboxCommandsRunBothSidesInOrderAndAnswerOnce)
{
    start();
    struct Case {
        const char* cmd;
        const char* function;
    } cases[] = {{"QV.mail.add", "addMailbox"}, {"QV.mail.edit", "editMailbox"}, {"QV.mail.delete", "deleteMailbox"}};
    uint32_t task = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        // The panel's own "server" never reaches a script.
        const json request{{"name", "info"}, {"domain", "example.org"}, {"contract", "site7"}, {"id", "1"},
            {"server", "elsewhere"}, {"aliases", {"sales"}}};
        Packet answer = ask(c.cmd, request, ++task);
        EXPECT_EQ(answer.data, (json{{"name", "info"}, {"domain", "example.org"}, {"status", true}}));
        const auto smtp = calls(std::string("QV.smtp.") + c.function);
        const auto imap = calls(std::string("QV.popimap.") + c.function);
        ASSERT_EQ(smtp.size(), 1u);
        ASSERT_EQ(imap.size(), 1u);
        json expected = request;
        expected["server"] = "postfix";
        EXPECT_EQ(smtp[0], json::array({nullptr, expected}));
        expected["server"] = "dovecot";
        EXPECT_EQ(imap[0], json::array({nullptr, expected}));

        // The SMTP side fails: its text, and the POP3/IMAP side is left
        // alone. A raised error reads the same.
        for (const char* how : {"false", "raise"}) {
            json failing = request;
            failing["_fail"] = how;
            answer = ask(c.cmd, failing, ++task);
            EXPECT_EQ(answer.data["status"], false) << how;
            EXPECT_NE(answer.data.value("msg", "").find(std::string("QV.smtp.") + c.function + ": asked to fail"),
                std::string::npos)
                << answer.data.dump();
            EXPECT_EQ(answer.data["name"], "info");
        }
        EXPECT_EQ(calls(std::string("QV.popimap.") + c.function).size(), 1u);
    }

    // Without a string name or domain no script runs; the panel's error
    // answer carries what the panel finds the mailbox by.
    for (const json& bad : {json{{"domain", "example.org"}}, json{{"name", 5}, {"domain", "example.org"}},
             json::array({"info"})}) {
        SCOPED_TRACE(bad.dump());
        Packet answer = ask("QV.mail.add", bad, ++task);
        EXPECT_EQ(answer.data["success"], false) << answer.data.dump();
        EXPECT_TRUE(answer.data.contains("name")) << answer.data.dump();
        EXPECT_FALSE(answer.data.contains("status")) << answer.data.dump();
    }
    EXPECT_EQ(calls("QV.smtp.addMailbox").size(), 3u);
}

// The mail lock answers with the contract's name; the domain list of a
// host is configured and never answered.
TEST_F(AgentMail, LockAndDomainCommandsAnswerWhatThePanelReads)
{
    start();
    Packet answer = ask("QV.mail.editlock", {{"subscription", "site7"}, {"locked", true}}, 1);
    EXPECT_EQ(answer.data, (json{{"subscription", "site7"}, {"status", true}}));
    ASSERT_EQ(calls("QV.smtp.editlock").size(), 1u);
    EXPECT_EQ(calls("QV.smtp.editlock")[0],
        json::array({{{"subscription", "site7"}, {"locked", true}, {"server", "postfix"}}}));
    EXPECT_EQ(calls("QV.popimap.editlock")[0][0]["server"], "dovecot");
    answer = ask("QV.mail.editlock", {{"locked", false}, {"_fail", "false"}}, 2);
    EXPECT_EQ(answer.data,
        (json{{"subscription", nullptr}, {"status", false}, {"msg", "QV.smtp.editlock: asked to fail"}}));

    ASSERT_TRUE(panel->send("QV.mail.updateDomain", json{{"addNoExt", {"example.org"}}}, 3));
    ASSERT_TRUE(panel->send("QV.mail.updateDomain", json{{"delNoExt", {"example.net"}}, {"_fail", "false"}}, 4));
    ASSERT_TRUE(waitFor([&] { return calls("QV.smtp.updateDomain").size() == 2; }));
    // The agent's workers take the two commands in either order.
    const std::vector<json> domainCalls = calls("QV.smtp.updateDomain");
    EXPECT_NE(std::find(domainCalls.begin(), domainCalls.end(),
                  json::array({{{"addNoExt", {"example.org"}}, {"server", "postfix"}}})),
        domainCalls.end())
        << json(domainCalls).dump();
    EXPECT_TRUE(calls("QV.popimap.updateDomain").empty());
    // A later answer shows the earlier commands are done.
    ask("QV.mail.editlock", {{"subscription", "site9"}, {"locked", false}}, 5);
    for (const auto& p : panel->packets())
        EXPECT_NE(p.cmd, "QV.mail.updateDomain.status");
}

// The mailbox sizes come from each folder's maildirsize below the scripts'
// root: the quota line skipped, lines of two numbers summed (negative ones
// are removals), other lines ignored; a folder without the file is left
// out, a name that would leave the mail directory is refused, and a
// request that yields nothing sends nothing.
TEST_F(AgentMail, MailQuotaIsReportedFromTheMaildirsizeFiles)
{
    maildirsize("site7", "1", "1048576S,1000C\n1000 2\n-200 -1\n5 6 7\n\n42\n");
    maildirsize("site7", "2", "0S\n");
    maildirsize("site8", "1", "");
    // Outside the mail directory, where a name with ".." would lead.
    ASSERT_EQ(run({"mkdir", "-p", root + "/var/x"}).status, 0);
    std::ofstream(root + "/var/x/maildirsize") << "0S\n999 9\n";
    start();

    ASSERT_TRUE(panel->send("mailquota.request", json::array(), 1));
    ASSERT_TRUE(panel->send("mailquota.request",
        json::array({{{"contract", "site8"}, {"folder", "1"}}, {{"contract", "site9"}, {"folder", "1"}}}), 2));
    ASSERT_TRUE(panel->send("mailquota.request",
        json::array({{{"contract", "site7"}, {"folder", "1"}}, {{"contract", "site7"}, {"folder", "2"}},
            {{"contract", "site7"}, {"folder", "3"}}, {{"contract", ".."}, {"folder", "x"}},
            {{"contract", "site7"}, {"folder", "../../x"}}}),
        3));
    Packet report;
    ASSERT_TRUE(panel->waitForCmd("mailquota.report", &report, 60)) << readFile(tmp / "quintovale.log");
    EXPECT_EQ(report.taskId, 0u);
    EXPECT_EQ(report.data, json::array({{{"contract", "site7"}, {"folder", "1"}, {"size", 800}, {"count", 1}},
                               {{"contract", "site7"}, {"folder", "2"}, {"size", 0}, {"count", 0}}}));
    EXPECT_NE(readFile(tmp / "quintovale.log").find("refusing mailbox folder '../x'"), std::string::npos);
    for (const auto& p : panel->packets())
        EXPECT_NE(p.cmd, "mailquota.request.status");

    // An object of entries is read with a warning; null gives nothing; an
    // entry without its names fails the request, and a line that is no
    // number fails it too: no report at all.
    maildirsize("site7", "4", "0S\nabc 1\n");
    panel->clear();
    ASSERT_TRUE(panel->send("mailquota.request", nullptr, 0));
    ASSERT_TRUE(panel->send("mailquota.request", json::array({{{"contract", "site7"}}}), 5));
    ASSERT_TRUE(panel->send("mailquota.request", json::array({{{"contract", "site7"}, {"folder", "4"}}}), 6));
    ASSERT_TRUE(panel->send("mailquota.request", json{{"a", {{"contract", "site7"}, {"folder", "2"}}}}, 7));
    ASSERT_TRUE(panel->waitForCmd("mailquota.report", &report, 60));
    EXPECT_EQ(report.data, json::array({{{"contract", "site7"}, {"folder", "2"}, {"size", 0}, {"count", 0}}}));
    EXPECT_NE(readFile(tmp / "quintovale.log").find("mailquota.request without array payload"), std::string::npos);
}

// The policy commands go to the local policy daemon; while it is not
// connected the panel hears so under the address it asked about.
TEST_F(AgentMail, PolicyCommandsWithoutTheDaemonAnswerWithTheirAddress)
{
    start();
    Packet answer = ask("policy.set", {{"mail", "info@example.org"}, {"interval1", 60}, {"limit1", 5}}, 21);
    EXPECT_EQ(answer.data["success"], false);
    EXPECT_EQ(answer.data["mail"], "info@example.org");
    EXPECT_EQ(answer.data["detail"], "Cannot send message to service policy (not connected)");
    answer = ask("policy.get", json::object(), 22);
    EXPECT_EQ(answer.data["success"], false);
    EXPECT_EQ(answer.data["mail"], nullptr);
    EXPECT_TRUE(answer.data.contains("mail"));
}

} // namespace

} // namespace agentmail_test
