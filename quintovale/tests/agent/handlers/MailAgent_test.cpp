// The agent's mail road as the running agent takes it from a stand-in
// panel: the Lua scripts of the source tree configure a real Postfix and
// Dovecot under a private root, the policy commands reach the real
// qvpolicyd through the agent's relay, and Python's mail clients prove
// what a mailbox user sees: delivery, login, and the hourly limit's
// refusal.

#include "agent/AgentPanel.h"
#include "MailClients.h"
#include "RealService.h"
#include "ServiceFixture.h"

#include <gtest/gtest.h>

#include <pwd.h>

#include <set>
#include <sstream>

namespace mailagent_test {

namespace {

using namespace servicetest;
using agenttest::FakePanel;
using agenttest::Packet;
using nlohmann::json;

// The system user qvpolicyd runs as; useradd is tried again while another
// test holds the user database's lock.
void mailAgentUser(const std::string& name)
{
    std::string out;
    bool made = testsupport::waitUntil([&] {
        if (getpwnam(name.c_str()))
            return true;
        out = run({"useradd", "-r", "-M", "-U", "-s", "/usr/sbin/nologin", name}).out;
        return getpwnam(name.c_str()) != nullptr;
    });
    if (!made)
        throw std::runtime_error("useradd " + name + " failed: " + out);
}

class MailAgent : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        mailAgentUser("quintovale");
        svc.startPostfix();
        svc.prepareDovecot();
        const std::string script = QV_LUA_SCRIPT;
        setenv("QV_LUA_PATH", script.substr(0, script.rfind('/')).c_str(), 1);
        unsetenv("QV_LUA_JOURNAL");
        setenv("QV_LUA_ROOT", svc.root().c_str(), 1);
        setenv("QV_LUA_PORTS", svc.luaPortsEnv().c_str(), 1);
        panel = std::make_unique<FakePanel>(tmp / "panel.sock");
        auto r = run({QUINTOVALE_BIN, "-c", writeConfig("server = socket:" + tmp / "panel.sock" + "\n")});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(panel->waitForCmd("SYSINFO", &sysinfo, 60)) << readFile(tmp / "quintovale.log");
    }

    void TearDown() override
    {
        ServiceTest::TearDown();
        for (const char* v : {"QV_LUA_PATH", "QV_LUA_ROOT", "QV_LUA_PORTS"})
            unsetenv(v);
    }

    json ask(const std::string& cmd, const json& data, uint32_t task)
    {
        Packet answer;
        EXPECT_TRUE(panel->send(cmd, data, task));
        EXPECT_TRUE(panel->waitForAnswer(cmd + ".status", task, &answer, 60)) << readFile(tmp / "quintovale.log");
        return answer.data;
    }

    std::pair<std::string, std::string> certificate()
    {
        const std::string key = svc.path("/mx.key"), crt = svc.path("/mx.crt");
        auto r = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=mx.qvtest.example"});
        EXPECT_EQ(r.status, 0) << r.out;
        return {readFile(crt), readFile(key)};
    }

    RealService svc;
    std::unique_ptr<FakePanel> panel;
    Packet sysinfo;
};

TEST_F(MailAgent, MailboxIsServedAndItsHourlyLimitRefusesTheNextMail)
{
    // The agent reports both services, with the revision last applied.
    ASSERT_TRUE(sysinfo.data["smtpserver"].is_array()) << sysinfo.data.dump();
    EXPECT_EQ(sysinfo.data["smtpserver"][0]["type"], "postfix");
    EXPECT_EQ(sysinfo.data["smtpserver"][0]["revision"], 0);
    EXPECT_EQ(sysinfo.data["popimapserver"][0]["type"], "dovecot");

    // A policy command while the daemon is away is answered by the agent.
    json away = ask("policy.get", json{{"mail", "info@site.test"}}, 30);
    EXPECT_EQ(away["success"], false);
    EXPECT_EQ(away["mail"], "info@site.test");
    EXPECT_NE(away.value("detail", "").find("not connected"), std::string::npos) << away.dump();
    EXPECT_EQ(ask("policy.remove", json::object(), 31)["mail"], nullptr);

    auto [crt, key] = certificate();
    json smtp = {{"server", "postfix"}, {"revision", 17}, {"ips", {"127.0.0.1"}}, {"msgsize", 25}, {"hideIp", false},
        {"antivirus", false}, {"spamfilter", false}, {"greylist", false}, {"dkim", false}, {"srs", false},
        {"dane", false}, {"limit", true}, {"subaddr", false}, {"bccIn", false}, {"bccOut", false}, {"ssl", true},
        {"sslmode", 1}, {"ssl_crt", crt}, {"ssl_key", key}, {"ssl_ca", ""}};
    EXPECT_EQ(ask("QV.smtp.configure", smtp, 21), (json{{"server", "postfix"}, {"status", true}, {"revision", 17}}));
    json refused = smtp;
    refused["antivirus"] = true;
    refused["revision"] = 18;
    json failed = ask("QV.smtp.configure", refused, 22);
    EXPECT_EQ(failed["status"], false);
    EXPECT_FALSE(failed.contains("revision")) << failed.dump();
    // The virus scanner switched on where clamav-milter is not set up.
    EXPECT_NE(failed.value("msg", "").find("virus scanner"), std::string::npos) << failed.dump();
    // Outbound IPv6 off limits the SMTP client alone (main.cf's protocols
    // also decide what the server listens on); "default" takes it away.
    auto clientProtocols = [&] {
        const std::string all = run({"/usr/sbin/postconf", "-c", svc.path("/etc/postfix"), "-P"}).out;
        const size_t at = all.find("smtp/unix/inet_protocols");
        return at == std::string::npos ? std::string() : all.substr(at, all.find('\n', at) + 1 - at);
    };
    json ipv4Only = smtp;
    ipv4Only["revision"] = 19;
    ipv4Only["out_ipv6"] = "";
    EXPECT_EQ(ask("QV.smtp.configure", ipv4Only, 41)["status"], true);
    EXPECT_EQ(clientProtocols(), "smtp/unix/inet_protocols = ipv4\n");
    EXPECT_EQ(ask("QV.smtp.configure", ipv4Only, 42)["status"], true);
    EXPECT_EQ(clientProtocols(), "smtp/unix/inet_protocols = ipv4\n") << "the override is written once";
    json anyProtocol = smtp;
    anyProtocol["revision"] = 20;
    EXPECT_EQ(ask("QV.smtp.configure", anyProtocol, 43)["status"], true);
    EXPECT_EQ(clientProtocols(), "");
    EXPECT_EQ(ask("QV.popimap.configure",
                  json{{"server", "dovecot"}, {"revision", 5}, {"imapconn", -1}, {"pop3conn", -1}, {"ssl", true},
                      {"ssl_crt", crt}, {"ssl_key", key}},
                  23),
        (json{{"server", "dovecot"}, {"status", true}, {"revision", 5}}));
    svc.startDovecot();
    svc.startPolicyd(QV_POLICYD, QV_DB_DRIVER_BUILD_DIR, tmp / "run/quintovale.sock");
    ASSERT_TRUE(panel->waitForCmd("QV.policy.connected")) << readFile(svc.path("/var/lib/qvpolicyd/qvpolicyd.log"));

    json mailbox = {{"name", "info"}, {"domain", "site.test"}, {"contract", "c1"}, {"id", "1"}, {"mailbox", true},
        {"password", "Secret one"}, {"quota", 10}, {"greylist", false}, {"autoresponder", false},
        {"server", "sent by the panel"}};
    EXPECT_EQ(ask("QV.mail.add", mailbox, 24), (json{{"name", "info"}, {"domain", "site.test"}, {"status", true}}));

    // The limit goes to the daemon and its answer back, both without task.
    ASSERT_TRUE(panel->send("policy.set", json{{"mail", "info@site.test"}, {"interval1", 60}, {"limit1", 2}}, 25));
    Packet set;
    ASSERT_TRUE(panel->waitForCmd("policy.set.status", &set, 60));
    EXPECT_EQ(set.taskId, 0u);
    EXPECT_EQ(set.data["success"], true) << set.data.dump();

    auto sendAs = [&](const std::string& marker) {
        return mailclients::send(svc.smtpPort(), "tlsauth", "info@site.test", "Secret one", "info@site.test",
            "info@site.test", marker);
    };
    EXPECT_EQ(sendAs("limited-1"), "SENT");
    EXPECT_EQ(sendAs("limited-2"), "SENT");
    std::string third = sendAs("limited-3");
    EXPECT_EQ(third.substr(0, 9), "REFUSED 5") << third;
    EXPECT_NE(third.find("You have reached the configured limit of 2 mails per 60 minutes"), std::string::npos)
        << third;
    // The mail clients' port asks the same limit.
    const std::string submitted = mailclients::send(svc.submissionPort(), "tlsauth", "info@site.test", "Secret one",
        "info@site.test", "info@site.test", "limited-4");
    EXPECT_NE(submitted.find("You have reached the configured limit of 2 mails per 60 minutes"), std::string::npos)
        << submitted << "\n" << readFile(svc.path("/var/log/mail.log"));
    EXPECT_TRUE(RealService::eventually(
        [&] { return mailclients::imapCount(svc.imapPort(), "info@site.test", "Secret one", "limited-") == "FOUND 2"; }))
        << readFile(svc.path("/var/log/mail.log"));
    ASSERT_TRUE(panel->waitForCmd("policy.status", nullptr, 60));

    // A certificate renewal is applied and not answered.
    ASSERT_TRUE(panel->send("QV.smtp.updateSSL",
        json{{"ssl", true}, {"server", "postfix"}, {"ssl_crt", crt}, {"ssl_key", key}}, 26));
    EXPECT_TRUE(waitFor([&] { return readFile(tmp / "quintovale.log").find("QV.smtp.updateSSL() OK") != std::string::npos; }))
        << readFile(tmp / "quintovale.log");

    // A removed mailbox neither logs in nor takes mail; with the domain's
    // last address gone, the server takes none of its mail.
    EXPECT_EQ(ask("QV.mail.delete", json{{"name", "info"}, {"domain", "site.test"}, {"contract", "c1"}, {"id", "1"}}, 27),
        (json{{"name", "info"}, {"domain", "site.test"}, {"status", true}}));
    // The renewal's answer, had it one, would have come before this later one.
    for (const auto& p : panel->packets())
        EXPECT_NE(p.cmd, "QV.smtp.updateSSL.status");
    EXPECT_TRUE(RealService::eventually([&] {
        return mailclients::imapCount(svc.imapPort(), "info@site.test", "Secret one", "x").substr(0, 12) ==
            "LOGIN FAILED";
    }));
    EXPECT_EQ(mailclients::send(svc.smtpPort(), "tls", "", "", "a@client.test", "info@site.test", "x").substr(0, 23),
        "REFUSED 554 5.7.1 <info");

    // Without a certificate the configuration is in place, the mail
    // clients' port is not, and the answer tells the panel so.
    json plain = smtp;
    for (const char* k : {"ssl", "sslmode", "ssl_crt", "ssl_key", "ssl_ca"})
        plain.erase(k);
    plain["revision"] = 44;
    EXPECT_EQ(ask("QV.smtp.configure", plain, 45),
        (json{{"server", "postfix"}, {"status", true}, {"revision", 44},
            {"msg", "submission (port " + std::to_string(svc.submissionPort()) +
                    ") is not offered: the SMTP service has no TLS certificate"}}));
    EXPECT_TRUE(RealService::eventually([&] { return !RealService::listens(svc.submissionPort()); }));
}

// Mailboxes sent all at once reach several workers, which put them into
// the maps together: each gets its own answer, every one that was taken is
// in the maps exactly once, and one refused (an address another mailbox
// has) leaves the others in. Removed all at once, they leave the maps.
TEST_F(MailAgent, MailboxesSentAtOnceEachGetTheirAnswerAndReachTheMapsOnce)
{
    json smtp = {{"server", "postfix"}, {"revision", 3}, {"ips", {"127.0.0.1"}}, {"msgsize", 25}, {"hideIp", false},
        {"antivirus", false}, {"spamfilter", false}, {"greylist", false}, {"dkim", false}, {"srs", false},
        {"dane", false}, {"limit", false}, {"subaddr", false}, {"bccIn", false}, {"bccOut", false}};
    ASSERT_EQ(ask("QV.smtp.configure", smtp, 1)["status"], true);
    ASSERT_EQ(ask("QV.popimap.configure",
                  json{{"server", "dovecot"}, {"revision", 4}, {"imapconn", -1}, {"pop3conn", -1}}, 2)["status"],
        true);

    const auto box = [](const std::string& name, int id) {
        return json{{"name", name}, {"domain", "site.test"}, {"contract", "c1"}, {"id", std::to_string(id)},
            {"mailbox", true}, {"password", "Secret " + name}, {"quota", 10}, {"greylist", false},
            {"autoresponder", false}};
    };
    ASSERT_EQ(ask("QV.mail.add", box("info", 1), 3)["status"], true);
    constexpr int kBoxes = 40;
    // The same address twice, for two mailboxes: the one that comes second
    // is refused. A mailbox whose alias is another's address is refused
    // after its own entry went in: it must leave nothing behind.
    json greedy = box("greedy", 201);
    greedy["aliases"] = json::array({"info"});
    for (int i = 0; i < kBoxes; ++i) {
        ASSERT_TRUE(panel->send("QV.mail.add", box("box" + std::to_string(i), 100 + i), 100 + i));
        if (i == kBoxes / 2) {
            ASSERT_TRUE(panel->send("QV.mail.add", greedy, 201));
        }
    }
    ASSERT_TRUE(panel->send("QV.mail.add", box("box7", 200), 200));
    std::set<std::string> want;
    for (int i = 0; i < kBoxes; ++i) {
        Packet answer;
        ASSERT_TRUE(panel->waitForAnswer("QV.mail.add.status", 100 + i, &answer, 120)) << readFile(tmp / "quintovale.log");
        const bool taken = answer.data["status"] == true;
        EXPECT_TRUE(taken || i == 7) << answer.data.dump();
        if (taken)
            want.insert("box" + std::to_string(i) + "@site.test");
    }
    Packet twin;
    ASSERT_TRUE(panel->waitForAnswer("QV.mail.add.status", 200, &twin, 120));
    EXPECT_NE(twin.data["status"] == true, want.count("box7@site.test") == 1)
        << "exactly one of the two box7 is taken: " << twin.data.dump();
    if (twin.data["status"] != true) {
        EXPECT_NE(twin.data.value("msg", "").find("belongs to another mailbox"), std::string::npos) << twin.data.dump();
    } else {
        want.insert("box7@site.test");
    }
    ASSERT_EQ(want.size(), static_cast<size_t>(kBoxes));
    Packet refused;
    ASSERT_TRUE(panel->waitForAnswer("QV.mail.add.status", 201, &refused, 120));
    EXPECT_EQ(refused.data["status"], false) << refused.data.dump();
    want.insert("info@site.test");

    const std::string maps = svc.path("/etc/postfix/quintovale/");
    // The keys of a map as Postfix reads it: its hashed form, dumped by
    // its own tool.
    const auto keys = [&](const std::string& name) {
        std::multiset<std::string> out;
        const auto dump = run({"/usr/sbin/postmap", "-c", svc.path("/etc/postfix"), "-s", "hash:" + maps + name});
        std::istringstream lines(dump.out);
        for (std::string line; std::getline(lines, line);)
            out.insert(line.substr(0, line.find_first_of(" \t")));
        return out;
    };
    for (const char* name : {"mailboxes", "senders"})
        EXPECT_EQ(keys(name), std::multiset<std::string>(want.begin(), want.end())) << name << ":\n"
                                                                                    << readFile(maps + name);
    const std::string box7 = run({"/usr/sbin/postmap", "-c", svc.path("/etc/postfix"), "-q", "box7@site.test",
        "hash:" + maps + "mailboxes"}).out;
    EXPECT_EQ(box7, twin.data["status"] == true ? "c1/200/\n" : "c1/107/\n");

    // Half of them removed at once leave both maps; the rest stay.
    for (int i = 0; i < kBoxes; i += 2)
        ASSERT_TRUE(panel->send("QV.mail.delete", box("box" + std::to_string(i), 100 + i), 300 + i));
    for (int i = 0; i < kBoxes; i += 2) {
        Packet answer;
        ASSERT_TRUE(panel->waitForAnswer("QV.mail.delete.status", 300 + i, &answer, 120));
        EXPECT_EQ(answer.data["status"], true) << answer.data.dump();
        want.erase("box" + std::to_string(i) + "@site.test");
    }
    for (const char* name : {"mailboxes", "senders"})
        EXPECT_EQ(keys(name), std::multiset<std::string>(want.begin(), want.end())) << name;
}

} // namespace

} // namespace mailagent_test
