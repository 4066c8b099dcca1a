// The agent's commands on a web space's logins and disk quota, as the
// running program takes them from a stand-in panel: the names it must never
// touch are refused before any script runs, the scripts' verdicts (the Lua
// main script of the source tree, its journal telling what was asked) come
// back as the answers the panel reads, and the group quotas are read and
// written on a real ext4 file system with quotas, mounted from a loop image
// in the agent's own mount namespace.

#include "agent/AgentPanel.h"
#include "ServiceFixture.h"
#include "TestUser.h"

#include <gtest/gtest.h>

#include <fstream>

namespace agentaccounts_test {

namespace {

using namespace servicetest;
using agenttest::FakePanel;
using agenttest::Packet;
using nlohmann::json;

class AgentAccounts : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        // The logins' calls are recorded, not carried out on this host;
        // the quota is the handler's own work.
        journal = journalScripts(QV_LUA_SCRIPT);
        setenv("QV_LUA_ROOT", (tmp / "root").c_str(), 1);
        panel = std::make_unique<FakePanel>(tmp / "panel.sock");
    }

    void TearDown() override
    {
        ServiceTest::TearDown();
        unsetenv("QV_LUA_PATH");
        unsetenv("QV_LUA_JOURNAL");
        unsetenv("QV_LUA_ROOT");
    }

    std::string conf() { return writeConfig("server = socket:" + tmp / "panel.sock" + "\n"); }

    // The agent, started through `prefix`; returns once it logged in.
    void start(const std::vector<std::string>& prefix = {})
    {
        std::vector<std::string> args = prefix;
        if (args.empty())
            args = {QUINTOVALE_BIN, "-c", conf()};
        auto r = run(args);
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

    std::unique_ptr<FakePanel> panel;
    std::string journal;
};

TEST_F(AgentAccounts, LoginCommandsRefuseReservedNamesAndAnswerTheScriptsVerdict)
{
    start();
    const std::string root = tmp / "root";
    const std::string longName(100, 'n');
    struct Case {
        const char* cmd;
        json data;
        json answer; // the whole answer
    } cases[] = {
        {"QV.ftp.del", {{"cmd", "delete"}, {"name", "root"}},
         {{"name", "root"}, {"status", false}, {"msg", "Not deleting account 'root' (forbidden action)"}}},
        {"QV.web.updateAccount", {{"name", "wheel"}, {"shell", "sh"}},
         {{"name", "wheel"}, {"status", false}, {"msg", "Not updating account 'wheel' (forbidden action)"}}},
        {"QV.ftp.update", {{"name", ""}},
         {{"name", ""}, {"status", false}, {"msg", "Not updating account '' (forbidden action)"}}},
        {"QV.web.deleteAccount", {{"name", "root"}},
         {{"name", "root"}, {"status", false}, {"msg", "Not deleting account 'root' (forbidden action)"}}},
        {"QV.ftp.add", {{"name", "wheel"}, {"user", "site"}},
         {{"name", "wheel"}, {"status", false}, {"msg", "Not adding account 'wheel' (forbidden action)"}}},
        {"QV.web.addAccount", {{"name", "root"}, {"shell", "sh"}},
         {{"name", "root"}, {"status", false}, {"msg", "Not adding account 'root' (forbidden action)"}}},
        // Exact names only.
        {"QV.ftp.del", {{"cmd", "delete"}, {"name", "Root"}}, {{"name", "Root"}, {"status", true}}},
        // The system user's creation answers the home its script made.
        {"QV.web.addAccount", {{"cmd", "create"}, {"name", "site1"}, {"shell", "nologin"}, {"quota", 10240}},
         {{"name", "site1"}, {"status", true}, {"home", root + "/var/www/site1"}}},
        // A script that fails: its text, and no home.
        {"QV.web.addAccount", {{"name", "site2"}, {"lac", {{"_fail", "false"}}}},
         {{"name", "site2"}, {"status", false}, {"msg", "QV.web.addAccount: asked to fail"}}},
        {"QV.web.updateAccount", {{"name", "site1"}, {"_fail", "false"}},
         {{"name", "site1"}, {"status", false}, {"msg", "QV.web.updateAccount: asked to fail"}}},
        {"QV.web.deleteAccount", {{"cmd", "delete"}, {"name", "site1"}}, {{"name", "site1"}, {"status", true}}},
        {"QV.ftp.update", {{"name", longName}, {"path", "x"}}, {{"name", longName}, {"status", true}}},
    };
    uint32_t task = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.data.dump());
        ASSERT_TRUE(panel->send(c.cmd, c.data, ++task));
        Packet answer;
        ASSERT_TRUE(panel->waitForAnswer(std::string(c.cmd) + ".status", task, &answer, 60))
            << readFile(tmp / "quintovale.log");
        EXPECT_EQ(answer.data, c.answer);
    }
    // No refused name reached a script; the arguments are as the scripts
    // take them (no password given: nil).
    for (const char* fn : {"QV.ftp.add", "QV.ftp.update", "QV.ftp.del", "QV.web.addAccount", "QV.web.updateAccount",
                           "QV.web.deleteAccount"})
        for (const auto& args : calls(fn)) {
            const std::string dump = args.dump();
            EXPECT_EQ(dump.find("\"root\""), std::string::npos) << fn << dump;
            EXPECT_EQ(dump.find("\"wheel\""), std::string::npos) << fn << dump;
            EXPECT_EQ(dump.find("\"\""), std::string::npos) << fn << dump;
        }
    const auto adds = calls("QV.web.addAccount");
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(adds[0], json({"site1", 10240, "nologin", nullptr, nullptr}));
    const auto deletes = calls("QV.web.deleteAccount");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0], json({"site1", {{"cmd", "delete"}, {"name", "site1"}}}));
    // The peer's name reaches the log only cut to a length.
    EXPECT_EQ(readFile(tmp / "quintovale.log").find(longName), std::string::npos);

    // Malformed requests get the router's answer and run no script.
    const size_t before = calls("QV.ftp.add").size();
    ASSERT_TRUE(panel->send("QV.ftp.add", json{{"user", "site"}}, 300));
    ASSERT_TRUE(panel->send("QV.web.addAccount", json{{"name", 7}}, 301));
    ASSERT_TRUE(panel->send("QV.ftp.del", json::array({"site1"}), 302));
    for (auto [cmd, id] : {std::pair{"QV.ftp.add", 300u}, {"QV.web.addAccount", 301u}, {"QV.ftp.del", 302u}}) {
        Packet answer;
        ASSERT_TRUE(panel->waitForAnswer(std::string(cmd) + ".status", id, &answer, 60));
        EXPECT_EQ(answer.data["success"], false) << answer.data.dump();
        EXPECT_FALSE(answer.data.contains("status")) << answer.data.dump();
    }
    EXPECT_EQ(calls("QV.ftp.add").size(), before);
}

// The web space's own commands: the configuration's answer carries what
// the panel matches it by; disabling is never answered; a malformed exec
// request gets the panel's error document.
TEST_F(AgentAccounts, WebSpaceCommandsAnswerWhatThePanelMatches)
{
    start();
    struct Case {
        json data;
        json answer; // nullptr: the router's error answer
    } cases[] = {
        {{{"name", "s1"}, {"server", "apache"}, {"updatestatus", 7}, {"path", "/var/www/s1"}},
         {{"name", "s1"}, {"server", "apache"}, {"updatestatus", 7}, {"status", true}}},
        {{{"name", "s1"}, {"_fail", "false"}},
         {{"name", "s1"}, {"server", nullptr}, {"updatestatus", nullptr}, {"status", false},
          {"msg", "QV.web.configureVHost: asked to fail"}}},
        {{{"name", 5}, {"server", "apache"}}, nullptr},
    };
    uint32_t task = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.dump());
        ASSERT_TRUE(panel->send("QV.web.vhostConfig", c.data, ++task));
        Packet answer;
        ASSERT_TRUE(panel->waitForAnswer("QV.web.vhostConfig.status", task, &answer, 60));
        if (c.answer.is_null())
            EXPECT_EQ(answer.data["success"], false) << answer.data.dump();
        else
            EXPECT_EQ(answer.data, c.answer);
    }

    ASSERT_TRUE(panel->send("QV.web.disableVhostConfig", json{{"name", "s1"}, {"_fail", "false"}}, 30));
    ASSERT_TRUE(panel->send("QV.webspace.exec",
                            json{{"random", 1}, {"cmd", "/bin/true"}, {"args", json::array()}, {"cwd", "/"},
                                 {"username", "nobody"}, {"rhost", "127.0.0.1"}},
                            31));
    ASSERT_TRUE(panel->send("QV.webspace.exec",
                            json{{"random", 1}, {"cmd", "/bin/true"}, {"args", "-x"}, {"cwd", "/"},
                                 {"username", "nobody"}, {"rhost", "127.0.0.1"}, {"ruser", "admin"}},
                            32));
    Packet malformed, mistyped;
    ASSERT_TRUE(panel->waitForAnswer("QV.webspace.exec.status", 31, &malformed, 60));
    EXPECT_EQ(malformed.data["success"], false) << malformed.data.dump();
    EXPECT_EQ(malformed.data["detail"], "Internal error");
    EXPECT_EQ(malformed.data["httpStatus"], 500);
    ASSERT_TRUE(panel->waitForAnswer("QV.webspace.exec.status", 32, &mistyped, 60));
    EXPECT_EQ(mistyped.data["success"], false);
    EXPECT_NE(mistyped.data.value("detail", ""), "Internal error") << mistyped.data.dump();
    // The disabling ran its script and answered nothing.
    ASSERT_TRUE(waitFor([&] { return calls("QV.web.disableVhostConfig").size() == 1; }));
    ASSERT_TRUE(panel->send("QV.web.vhostConfig", json{{"name", "s2"}}, 33));
    ASSERT_TRUE(panel->waitForAnswer("QV.web.vhostConfig.status", 33, nullptr, 60));
    for (const auto& p : panel->packets())
        EXPECT_NE(p.cmd, "QV.web.disableVhostConfig.status") << p.data.dump();
}

// The FTP server's configuration is answered with the service's name and
// the script's verdict, never with the revision; a renewed certificate is
// never answered; the certificate's key reaches the script and nothing else.
TEST_F(AgentAccounts, FtpServerCommandsAnswerWhatThePanelStores)
{
    start();
    const std::string key = "-----BEGIN PRIVATE KEY-----\nftp-key-never-logged\n-----END PRIVATE KEY-----\n";
    struct Case {
        json data;
        json answer; // nullptr: the router's error answer
    } cases[] = {
        {{{"server", "proftpd"}, {"revision", 1}, {"maxconn", 30}, {"ssl", true}, {"ssl_key", key}},
         {{"server", "proftpd"}, {"status", true}}},
        {{{"revision", 3}}, {{"server", nullptr}, {"status", true}}},
        {{{"server", "proftpd"}, {"revision", 2}, {"_fail", "false"}},
         {{"server", "proftpd"}, {"status", false}, {"msg", "QV.ftp.configure: asked to fail"}}},
        {{{"server", "proftpd"}, {"_fail", "raise"}}, {{"server", "proftpd"}, {"status", false}}},
        {{{"server", "proftpd"}, {"_fail", "nothing"}}, nullptr},
        {json::array({"proftpd"}), nullptr},
    };
    uint32_t task = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.dump());
        ASSERT_TRUE(panel->send("QV.ftp.configure", c.data, ++task));
        Packet answer;
        ASSERT_TRUE(panel->waitForAnswer("QV.ftp.configure.status", task, &answer, 60));
        if (c.answer.is_null()) {
            EXPECT_EQ(answer.data["success"], false) << answer.data.dump();
            EXPECT_FALSE(answer.data.contains("status")) << answer.data.dump();
            // The panel still learns which service failed.
            EXPECT_EQ(answer.data["server"], c.data.is_object() ? c.data["server"] : json()) << answer.data.dump();
        } else if (c.data.value("_fail", "") == "raise") {
            // A raising script: its error text, whatever Lua puts around it.
            EXPECT_EQ(answer.data["status"], false) << answer.data.dump();
            EXPECT_NE(answer.data.value("msg", "").find("asked to fail"), std::string::npos) << answer.data.dump();
            EXPECT_FALSE(answer.data.contains("revision"));
        } else {
            EXPECT_EQ(answer.data, c.answer);
        }
    }
    // The script had the whole request; the array never reached it.
    const auto configured = calls("QV.ftp.configure");
    ASSERT_EQ(configured.size(), 5u);
    EXPECT_EQ(configured[0], json::array({cases[0].data}));

    ASSERT_TRUE(panel->send("QV.ftp.updateSSL", json{{"server", "proftpd"}, {"ssl_key", key}}, 60));
    ASSERT_TRUE(panel->send("QV.ftp.updateSSL", json{{"server", "proftpd"}, {"_fail", "false"}}, 61));
    ASSERT_TRUE(waitFor([&] { return calls("QV.ftp.updateSSL").size() == 2; }));
    ASSERT_TRUE(panel->send("QV.ftp.configure", json{{"server", "proftpd"}}, 62));
    ASSERT_TRUE(panel->waitForAnswer("QV.ftp.configure.status", 62, nullptr, 60));
    for (const auto& p : panel->packets())
        EXPECT_NE(p.cmd, "QV.ftp.updateSSL.status") << p.data.dump();
    const std::string log = readFile(tmp / "quintovale.log");
    EXPECT_NE(log.find("QV.ftp.updateSSL() ERROR: QV.ftp.updateSSL: asked to fail"), std::string::npos) << log;
    EXPECT_EQ(log.find("ftp-key-never-logged"), std::string::npos);
}

// An ext4 image with group quotas, mounted in a mount namespace that only
// the agent (and so the test's own nsenter) sees; the agent is started
// inside it.
class AgentQuota : public AgentAccounts {
protected:
    void SetUp() override
    {
        AgentAccounts::SetUp();
        image = tmp / "fs.img";
        mnt = tmp / "mnt";
        ASSERT_EQ(run({"truncate", "-s", "64M", image}).status, 0);
        auto mk = run({"mkfs.ext4", "-q", "-F", image});
        ASSERT_EQ(mk.status, 0) << mk.out;
        ::mkdir(mnt.c_str(), 0755);
    }

    void TearDown() override
    {
        // The namespace, its mount and the loop device go with the agent.
        AgentAccounts::TearDown();
    }

    // The agent inside its namespace; false (with the reason) when this
    // machine cannot mount the image with quotas.
    bool startWithQuota(const std::string& group, std::string& why)
    {
        const std::string marker = tmp / "mounted";
        const std::string script = "mount -o loop,usrquota,grpquota '" + image + "' '" + mnt + "' || exit 0; " +
                                   "mkdir -p '" + mnt + "/web' && chgrp " + group + " '" + mnt + "/web' && " +
                                   "quotacheck -cug '" + mnt + "' >/dev/null 2>&1; quotaon -g '" + mnt + "' >/dev/null 2>&1; " +
                                   "quotaon -p -g '" + mnt + "' > '" + marker + "' 2>&1; exec '" + QUINTOVALE_BIN +
                                   "' -c '" + conf() + "'";
        auto r = run({"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script});
        if (!fileExists(marker)) {
            why = "cannot mount a loop image here: " + r.out;
            return false;
        }
        if (readFile(marker).find("is on") == std::string::npos) {
            why = "the kernel has no quota format: " + readFile(marker);
            return false;
        }
        EXPECT_EQ(r.status, 0) << r.out;
        return panel->waitForCmd("SYSINFO", nullptr, 60);
    }

    // The group's hard block limit as repquota sees it in the agent's
    // namespace.
    long long hardLimit(gid_t gid)
    {
        const int pid = atoi(readFile(tmp / "run/quintovale.pid").c_str());
        auto rep = run({"nsenter", "-t", std::to_string(pid), "-m", "repquota", "-g", "-n", mnt});
        std::istringstream lines(rep.out);
        std::string line, want = "#" + std::to_string(gid);
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string name, flags;
            long long used, soft, hard;
            if (f >> name >> flags >> used >> soft >> hard && name == want)
                return hard;
        }
        return -1;
    }

    static bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

    std::string image, mnt;
};

TEST_F(AgentQuota, GroupQuotasAreWrittenWhereTheyDifferAndTheUsageReported)
{
    TestUser user("qvaq");
    std::string why;
    if (!startWithQuota(user.name, why))
        GTEST_SKIP() << why;
    const std::string web = mnt + "/web";
    auto report = [&](const json& request, json* out) {
        const size_t from = panel->count();
        if (!panel->send("quota.request", request))
            return false;
        Packet p;
        if (!panel->waitForCmd("quota.report", &p, 60, from))
            return false;
        *out = p.data;
        EXPECT_EQ(p.taskId, 0u);
        return true;
    };

    // Three entries, the second a group the host lacks: the report holds
    // the other two in order, and one line names the missing group.
    json got;
    ASSERT_TRUE(report(json::array({{{"group", user.name}, {"path", web}, {"quota", 2048}},
                                    {{"group", "qv-no-such-group-here"}, {"path", web}, {"quota", 10}},
                                    {{"group", user.name}, {"path", web}, {"quota", 4096.9}}}),
                       &got))
        << readFile(tmp / "quintovale.log");
    ASSERT_EQ(got.size(), 2u) << got.dump();
    for (const auto& item : got) {
        EXPECT_EQ(item["group"], user.name);
        EXPECT_TRUE(item["kb_used"].is_number_unsigned());
        EXPECT_TRUE(item["n_used"].is_number_unsigned());
    }
    EXPECT_GE(got[0]["n_used"].get<uint64_t>(), 1u); // the web directory itself
    EXPECT_NE(readFile(tmp / "quintovale.log").find("Quota operation for qv-no-such-group-here at " + web + " failed"),
              std::string::npos);
    // The last entry wins, its fraction cut off.
    EXPECT_EQ(hardLimit(user.gid), 4096);

    // A negative limit means none; a limit equal to the current one is
    // still reported.
    ASSERT_TRUE(report(json::array({{{"group", user.name}, {"path", web}, {"quota", -5}}}), &got));
    EXPECT_EQ(hardLimit(user.gid), 0);
    ASSERT_TRUE(report(json::array({{{"group", user.name}, {"path", web}}}), &got));
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(hardLimit(user.gid), 0);

    // An object instead of an array: its members are the entries.
    ASSERT_TRUE(report(json{{"a", {{"group", user.name}, {"path", web}, {"quota", 1024}}}}, &got));
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(hardLimit(user.gid), 1024);
    EXPECT_NE(readFile(tmp / "quintovale.log").find("quota.request without array payload"), std::string::npos);

    // An entry without a path fails the command: the limit of the entry
    // before it stays written, and no report goes out; so do an empty
    // request and one whose every entry fails.
    const size_t from = panel->count();
    ASSERT_TRUE(panel->send("quota.request", json::array(), 50));
    ASSERT_TRUE(panel->send("quota.request", json::array({{{"group", "qv-no-such-group-here"}, {"path", web}}}), 51));
    ASSERT_TRUE(panel->send("quota.request",
                            json::array({{{"group", user.name}, {"path", web}, {"quota", 8192}}, {{"group", user.name}}}),
                            52));
    Packet failed;
    ASSERT_TRUE(panel->waitForAnswer("quota.request.status", 52, &failed, 60));
    EXPECT_EQ(failed.data["success"], false);
    ASSERT_TRUE(panel->send("quota.request", json::array({{{"group", user.name}, {"path", web}, {"quota", "lots"}}}),
                            53));
    ASSERT_TRUE(panel->waitForAnswer("quota.request.status", 53, &failed, 60));
    EXPECT_EQ(failed.data["success"], false);
    EXPECT_EQ(hardLimit(user.gid), 8192);
    ASSERT_TRUE(report(json::array({{{"group", user.name}, {"path", web}, {"quota", 8192}}}), &got));
    const auto all = panel->packets();
    size_t reports = 0;
    for (size_t i = from; i < all.size(); ++i)
        reports += all[i].cmd == "quota.report" ? 1 : 0;
    EXPECT_EQ(reports, 1u);
}

} // namespace

} // namespace agentaccounts_test
