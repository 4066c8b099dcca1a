// The mail functions of the system's Lua scripts, run by qvlua as the
// agent's workers run them, configure a real Postfix and Dovecot under a
// private root; mail is then sent with Python's smtplib and read back with
// imaplib and poplib, and qvlogparse counts it from Postfix's own log.

#include "MailClients.h"
#include "ModuleScript.h"
#include "RealService.h"
#include "StockPackage.h"
#include "TestSupport.h"

#include "agent/platform/Stats.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace mailmodules_test {

namespace {

using namespace testsupport;

class MailModules : public ::testing::Test {
protected:
    void SetUp() override
    {
        svc.startPostfix();
        svc.prepareDovecot();
        ports = svc.luaPorts();
    }

    // Runs `body` (Lua) after the main script with the root and ports set;
    // returns the "RESULT" line the body prints.
    std::string lua(const std::string& body)
    {
        return moduletest::runModuleScript(svc.path("/test.lua"),
                                           std::string("QV.quintovale.root = ") + luaText(svc.root())
                                               + "\nQV.quintovale.ports = " + ports + "\n",
                                           body);
    }

    // The mailbox command as the agent hands it on: the SMTP side first,
    // the POP3/IMAP side only after it succeeded.
    std::string both(const std::string& function, const std::string& request)
    {
        return lua("local req = " + request + "\nlocal ok, msg = QV.smtp." + function +
            "(nil, req)\nif ok then ok, msg = QV.popimap." + function + "(nil, req) end\nanswer(ok, msg)");
    }

    static std::string mailbox(const std::string& name, const std::string& id, const std::string& password,
        const std::string& extra = "")
    {
        return "{ name = " + luaText(name) + ", domain = 'site.test', contract = 'c1', id = " + luaText(id) +
            ", mailbox = true, password = " + luaText(password) + ", quota = 10, greylist = false, autoresponder = " +
            "false" + (extra.empty() ? "" : ", " + extra) + " }";
    }

    std::string smtpConfig(const std::string& extra = "")
    {
        const bool dkim = extra.find("dkim = true") != std::string::npos;
        const bool srs = extra.find("srs = true") != std::string::npos;
        return std::string("{ server = 'postfix', revision = 3, ips = { '127.0.0.1' }, msgsize = 25, hideIp = false, "
               "antivirus = false, spamfilter = false, greylist = false, ") + (dkim ? "" : "dkim = false, ") +
            (srs ? "" : "srs = false, ") + "dane = false, limit = false, subaddr = false, bccIn = false, bccOut = false" +
            (extra.empty() ? "" : ", " + extra) + " }";
    }

    std::string noSubmission()
    {
        return "submission (port " + std::to_string(svc.submissionPort()) +
            ") is not offered: the SMTP service has no TLS certificate";
    }

    // Both services configured, Dovecot started on its configuration.
    void configure(const std::string& smtpExtra = "", const std::string& imapExtra = "")
    {
        // Without a certificate the answer says that the mail clients'
        // port is not offered.
        ASSERT_EQ(lua("answer(QV.smtp.configure(" + smtpConfig(smtpExtra) + "))"),
            smtpExtra.find("ssl = true") != std::string::npos ? "true nil" : "true " + noSubmission());
        ASSERT_EQ(lua("answer(QV.popimap.configure({ server = 'dovecot', revision = 4, imapconn = -1, pop3conn = -1" +
                      (imapExtra.empty() ? "" : ", " + imapExtra) + " }))"),
            "true nil");
        if (!dovecotUp) {
            svc.startDovecot();
            dovecotUp = true;
        }
    }

    std::string send(const std::string& to, const std::string& body, const std::string& mode = "plain",
        const std::string& user = "", const std::string& pw = "", const std::string& from = "sender@client.test")
    {
        return mailclients::send(svc.smtpPort(), mode, user, pw, from, to, body);
    }

    std::string imap(const std::string& user, const std::string& pw, const std::string& marker)
    {
        return mailclients::imapCount(svc.imapPort(), user, pw, marker);
    }

    // Waits until the mailbox holds `count` mails with the marker.
    bool delivered(const std::string& user, const std::string& pw, const std::string& marker, int count = 1)
    {
        return RealService::eventually([&] { return imap(user, pw, marker) == "FOUND " + std::to_string(count); });
    }

    // A certificate and its key for the server, made with openssl.
    std::pair<std::string, std::string> certificate(const std::string& name)
    {
        const std::string key = svc.path("/" + name + ".key"), crt = svc.path("/" + name + ".crt");
        auto r = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=mx.qvtest.example"});
        EXPECT_EQ(r.status, 0) << r.out;
        return {readFile(crt), readFile(key)};
    }

    // OpenDKIM with keys for a.test and b.test, and the mailboxes of two
    // tenants on a server with TLS: contract c1's info@a.test (its alias
    // contact@a.test, the forward fwd@a.test and the catch-all of a.test)
    // and contract c2's ceo@b.test. What leaves goes to the sink.
    void twoSigningTenants()
    {
        svc.startOpendkim(freePort());
        auto [crt, key] = certificate("mx");
        configure("dkim = true, ssl = true, sslmode = 3, ssl_crt = " + luaText(crt) + ", ssl_key = " + luaText(key));
        for (const char* domain : {"a.test", "b.test"}) {
            const std::string file = svc.path(std::string("/") + domain + ".dkim");
            auto made = run({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                "-out", file});
            ASSERT_EQ(made.status, 0) << made.out;
            ASSERT_EQ(lua("answer(QV.dkim.addDomain(" + luaText(domain) + ", " + luaText(readFile(file)) +
                          ", 'sel1'))"),
                "true nil");
        }
        auto box = [](const char* name, const char* domain, const char* contract, const char* id, const char* extra) {
            return std::string("{ name = '") + name + "', domain = '" + domain + "', contract = '" + contract +
                "', id = '" + id + "', quota = 10, greylist = false, autoresponder = false, " + extra + " }";
        };
        ASSERT_EQ(both("addMailbox", box("info", "a.test", "c1", "1", "mailbox = true, password = 'Secret A', "
                                         "aliases = { 'contact' }")), "true nil");
        ASSERT_EQ(both("addMailbox", box("fwd", "a.test", "c1", "2",
                                         "mailbox = false, forwards = { 'x@elsewhere.test' }")), "true nil");
        ASSERT_EQ(both("addMailbox", box("ceo", "b.test", "c2", "3", "mailbox = true, password = 'Secret B'")),
            "true nil");
        // With the catch-all every address of its domain is its contract's.
        ASSERT_EQ(both("addMailbox", box("*", "a.test", "c1", "4", "mailbox = false, forwards = { 'info@a.test' }")),
            "true nil");
        svc.relayToSink();
    }

    // The domain of the DKIM signature of the sunk mail with the marker
    // ("" unsigned), nullopt while the sink has none.
    std::optional<std::string> signature(const std::string& marker)
    {
        for (const auto& mail : svc.sunk()) {
            if (mail.find(marker + "\r\n") == std::string::npos && mail.find(marker + "\n") == std::string::npos)
                continue;
            const size_t at = mail.find("DKIM-Signature:");
            if (at == std::string::npos)
                return std::string();
            const size_t d = mail.find(" d=", at);
            return d == std::string::npos ? std::string("?") : mail.substr(d + 3, mail.find(';', d) - d - 3);
        }
        return std::nullopt;
    }

    RealService svc;
    std::string ports;
    bool dovecotUp = false;
};

TEST_F(MailModules, MailToTheAddressItsAliasAndAForwardIsReadBackWithTheMailboxPassword)
{
    configure();
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one", "aliases = { 'contact' }")), "true nil");
    ASSERT_EQ(both("addMailbox", mailbox("other", "3", "Secret two")), "true nil");
    ASSERT_EQ(both("addMailbox",
                  "{ name = 'fwd', domain = 'site.test', contract = 'c1', id = '2', mailbox = false, "
                  "forwards = { 'info@site.test' } }"),
        "true nil");

    EXPECT_EQ(send("info@site.test", "marker-direct"), "SENT");
    EXPECT_EQ(send("contact@site.test", "marker-alias"), "SENT");
    EXPECT_EQ(send("fwd@site.test", "marker-forward"), "SENT");
    EXPECT_TRUE(delivered("info@site.test", "Secret one", "marker-direct"))
        << readFile(svc.path("/var/log/mail.log")) << readFile(svc.path("/var/log/dovecot.log"));
    EXPECT_TRUE(delivered("info@site.test", "Secret one", "marker-alias"));
    EXPECT_TRUE(delivered("info@site.test", "Secret one", "marker-forward"));
    EXPECT_EQ(mailclients::pop3Count(svc.pop3Port(), "info@site.test", "Secret one"), "COUNT 3");

    // An address nobody has, and a relay without login, are refused.
    EXPECT_EQ(send("nobody@site.test", "x").substr(0, 12), "REFUSED 550 ") << send("nobody@site.test", "x");
    EXPECT_EQ(send("someone@elsewhere.test", "x").substr(0, 12), "REFUSED 554 ");

    // Each mailbox opens with its own password only, and shows its own mail.
    EXPECT_EQ(imap("info@site.test", "wrong", "marker").substr(0, 12), "LOGIN FAILED");
    EXPECT_EQ(imap("other@site.test", "Secret one", "marker").substr(0, 12), "LOGIN FAILED");
    EXPECT_EQ(imap("other@site.test", "Secret two", "marker-direct"), "FOUND 0");

    // The password is kept as a SHA512-CRYPT hash; the maildir belongs to
    // the mail user and carries the quota.
    const std::string users = readFile(svc.path("/etc/dovecot/quintovale/users.d/info@site.test"));
    EXPECT_EQ(users.find("Secret one"), std::string::npos);
    EXPECT_NE(users.find("info@site.test:{SHA512-CRYPT}$6$"), std::string::npos) << users;
    struct stat st {};
    ASSERT_EQ(::stat(svc.path("/var/mail/c1/1").c_str(), &st), 0);
    ASSERT_NE(getpwnam("vmail"), nullptr);
    EXPECT_EQ(st.st_uid, getpwnam("vmail")->pw_uid);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(mailclients::firstLine(readFile(svc.path("/var/mail/c1/1/maildirsize"))), "10485760S");

    // A rename keeps the mail and moves the login; a delete ends both,
    // each by the time its command is answered.
    ASSERT_EQ(both("editMailbox", mailbox("hello", "1", "Secret new", "old_addr = 'info@site.test'")), "true nil");
    auto refusedLogin = [&](const std::string& user, const std::string& pw) {
        return imap(user, pw, "marker").substr(0, 12) == "LOGIN FAILED";
    };
    EXPECT_TRUE(refusedLogin("info@site.test", "Secret one"));
    EXPECT_EQ(imap("hello@site.test", "Secret new", "marker-direct"), "FOUND 1");
    EXPECT_EQ(send("info@site.test", "x").substr(0, 12), "REFUSED 550 ");
    ASSERT_EQ(both("deleteMailbox",
                  "{ name = 'hello', domain = 'site.test', contract = 'c1', id = '1', aliases = { 'contact' } }"),
        "true nil");
    EXPECT_TRUE(refusedLogin("hello@site.test", "Secret new"));
    EXPECT_EQ(send("hello@site.test", "x").substr(0, 12), "REFUSED 550 ");
    EXPECT_FALSE(std::filesystem::exists(svc.path("/var/mail/c1/1")));
    EXPECT_EQ(send("other@site.test", "marker-after"), "SENT");
    EXPECT_TRUE(delivered("other@site.test", "Secret two", "marker-after"));
}

// Dovecot looks at its users file at most once a second, and only sees a
// change of its mtime (in seconds) or size: a password changed in the
// second of the last write keeps the size, and a login in the second of a
// removal would make the maildir again.
TEST_F(MailModules, ChangesWithinOneSecondReachDovecotAndARemovedMaildirStaysGone)
{
    configure();
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one")), "true nil");
    EXPECT_EQ(imap("info@site.test", "Secret one", "x"), "FOUND 0");
    ASSERT_EQ(both("editMailbox", mailbox("info", "1", "Secret two", "old_addr = 'info@site.test'")), "true nil");
    EXPECT_TRUE(RealService::eventually([&] { return imap("info@site.test", "Secret two", "x") == "FOUND 0"; }));

    // A rename in the second of the old name's last login moves it at once.
    EXPECT_EQ(imap("info@site.test", "Secret two", "x"), "FOUND 0");
    ASSERT_EQ(both("editMailbox", mailbox("hello", "1", "Secret two", "old_addr = 'info@site.test'")), "true nil");
    EXPECT_EQ(imap("info@site.test", "Secret two", "x").substr(0, 12), "LOGIN FAILED");
    EXPECT_EQ(imap("hello@site.test", "Secret two", "x"), "FOUND 0");

    ASSERT_EQ(both("deleteMailbox", "{ name = 'hello', domain = 'site.test', contract = 'c1', id = '1' }"), "true nil");
    EXPECT_EQ(imap("hello@site.test", "Secret two", "x").substr(0, 12), "LOGIN FAILED");
    EXPECT_FALSE(std::filesystem::exists(svc.path("/var/mail/c1/1")));
}

// Each mailbox has a user file of its own, which Dovecot reads at the
// first login that names it: a mailbox logs in as soon as its command is
// answered, also the second and third made within one second (one shared
// file is looked at once a second).
TEST_F(MailModules, ANewMailboxLogsInAsSoonAsItsCommandIsAnswered)
{
    configure();
    // One script, so that the mailboxes follow each other within the
    // second; each logs in (curl's IMAP client) as soon as it is made.
    std::string script = "local logins = {}\n";
    for (const auto& [name, id] : {std::pair{"one", "1"}, {"two", "2"}, {"three", "3"}}) {
        const std::string user = std::string(name) + "@site.test";
        script += "local ok, msg = QV.smtp.addMailbox(nil, " + mailbox(name, id, "Secret " + std::string(name)) +
            ")\nif ok then ok, msg = QV.popimap.addMailbox(nil, " + mailbox(name, id, "Secret " + std::string(name)) +
            ") end\nif not ok then answer(ok, msg) return end\n"
            "logins[#logins + 1] = '" + name + "=' .. QV.exec({ '/usr/bin/curl', '-s', '-o', '/dev/null', "
            "'imap://127.0.0.1:" + std::to_string(svc.imapPort()) + "/', '-u', " + luaText(user + ":Secret " + name) +
            " })\n";
    }
    script += "answer(table.concat(logins, ' '))";
    EXPECT_EQ(lua(script), "one=0 two=0 three=0 nil");
    // A forward-only address has no login.
    ASSERT_EQ(both("editMailbox",
                  "{ name = 'two', domain = 'site.test', contract = 'c1', id = '2', mailbox = false, "
                  "forwards = { 'one@site.test' } }"),
        "true nil");
    EXPECT_FALSE(std::filesystem::exists(svc.path("/etc/dovecot/quintovale/users.d/two@site.test")));
    EXPECT_EQ(imap("two@site.test", "Secret two", "x").substr(0, 12), "LOGIN FAILED");
    // A "/" in the local part would make the file name a path; Dovecot's
    // login alphabet has no "/" either.
    const std::string slash = both("addMailbox", mailbox("a/b", "12", "Secret"));
    EXPECT_EQ(slash.substr(0, 6), "false ") << slash;
    EXPECT_FALSE(std::filesystem::exists(svc.path("/etc/dovecot/quintovale/users.d/a")));
    // A login name is a file name to Dovecot here: names that are a
    // directory, or that reach past the mailboxes' files, open nothing and
    // leave the service answering.
    int source = 10;
    for (const char* name : {"..", ".", "../users.d/one@site.test", "one@site.test/..", "ONE@SITE.TEST.qvnew"})
        EXPECT_EQ(mailclients::imapCount(svc.imapPort(), name, "Secret one", "x", "127.0.0." + std::to_string(source++))
                      .substr(0, 12),
            "LOGIN FAILED")
            << name;
    EXPECT_EQ(imap("ONE@Site.Test", "Secret one", "x"), "FOUND 0");
    // A rename the POP3/IMAP side refuses (no password) leaves the mailbox
    // its old login.
    const std::string renamed =
        lua("answer(QV.popimap.editMailbox(nil, " + mailbox("renamed", "1", "", "old_addr = 'one@site.test'") + "))");
    EXPECT_EQ(renamed.substr(0, 6), "false ") << renamed;
    EXPECT_EQ(imap("one@site.test", "Secret one", "x"), "FOUND 0");
}

// A host whose mailboxes are still in the one users file of before keeps
// their logins: the next mailbox command splits it into the mailboxes' own
// files before the configuration that reads them takes its place.
TEST_F(MailModules, AFormerSharedUsersFileIsSplitAndItsMailboxesStillLogIn)
{
    configure();
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one")), "true nil");
    const std::string dir = svc.path("/etc/dovecot/quintovale");
    std::string line = readFile(dir + "/users.d/info@site.test");
    std::filesystem::remove_all(dir + "/users.d");
    std::string hash = run({"/usr/bin/doveadm", "pw", "-s", "SHA512-CRYPT", "-p", "Secret old"}).out;
    hash.erase(hash.find_last_not_of("\r\n") + 1);
    const passwd* vmail = getpwnam("vmail");
    ASSERT_NE(vmail, nullptr);
    std::ofstream(dir + "/users") << ("# Written by quintovale; changes here are overwritten.\n" + line + "old@site.test:" +
        hash + ":" + std::to_string(vmail->pw_uid) + ":" + std::to_string(vmail->pw_gid) + "::" +
        svc.path("/var/mail/c1/2") + "::\n");
    std::string conf = readFile(svc.path("/etc/dovecot/local.conf"));
    for (size_t at; (at = conf.find("users.d/%Lu")) != std::string::npos;)
        conf.replace(at, 11, "users");
    std::ofstream(svc.path("/etc/dovecot/local.conf")) << conf;
    ASSERT_EQ(::kill(std::stoi(readFile(svc.path("/run/dovecot/master.pid"))), SIGHUP), 0);
    EXPECT_TRUE(RealService::eventually([&] { return imap("old@site.test", "Secret old", "x") == "FOUND 0"; }));

    ASSERT_EQ(both("addMailbox", mailbox("new", "3", "Secret new")), "true nil");
    EXPECT_FALSE(std::filesystem::exists(dir + "/users"));
    EXPECT_NE(readFile(svc.path("/etc/dovecot/local.conf")).find("users.d/%Lu"), std::string::npos);
    EXPECT_TRUE(RealService::eventually([&] { return imap("old@site.test", "Secret old", "x") == "FOUND 0"; }));
    EXPECT_EQ(imap("info@site.test", "Secret one", "x"), "FOUND 0");
    EXPECT_EQ(imap("new@site.test", "Secret new", "x"), "FOUND 0");
}

TEST_F(MailModules, HostileNamesReachNoMapAndTheServiceGoesOnDelivering)
{
    configure();
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one", "aliases = { 'contact' }")), "true nil");
    ASSERT_EQ(both("addMailbox", mailbox("other", "3", "Secret two")), "true nil");
    const std::vector<std::string> files = {"/etc/postfix/quintovale/aliases", "/etc/postfix/quintovale/forwards",
        "/etc/postfix/quintovale/mailboxes",
        "/etc/postfix/quintovale/domains", "/etc/postfix/quintovale/aliases.db",
        "/etc/dovecot/quintovale/users.d/info@site.test", "/etc/dovecot/quintovale/users.d/other@site.test",
        "/etc/postfix/main.cf"};
    std::vector<std::string> before;
    for (const auto& f : files)
        before.push_back(readFile(svc.path(f)));

    struct Case {
        const char* what;
        std::string request;
        bool imapRefuses = true; // the POP3/IMAP side alone refuses it too
    };
    const std::string base = "domain = 'site.test', contract = 'c1', id = '5', mailbox = true, password = 'pw'";
    const std::vector<Case> cases = {
        {"line feed and map entry in the name", "{ name = 'x\\nroot@site.test info', " + base + " }"},
        {"space in the name", "{ name = 'x y', " + base + " }"},
        {"user-file separator in the name", "{ name = 'x:0:0', " + base + " }"},
        {"map entry in the domain", "{ name = 'x', domain = 'site.test\\nevil.test OK', contract = 'c1', id = '5' }"},
        {"second target in an alias", "{ name = 'x', " + base + ", aliases = { 'a, root@evil.test' } }"},
        {"alias in another customer's domain", "{ name = 'x', " + base + ", aliases = { 'boss@other.test' } }"},
        {"alias that is another mailbox", "{ name = 'x', " + base + ", aliases = { 'other' } }", false},
        {"address of another mailbox", "{ name = 'other', " + base + " }"},
        {"line feed in a forward", "{ name = 'x', " + base + ", forwards = { 'a@b.test\\nother@site.test x@y.test' } }"},
        {"list in a forward", "{ name = 'x', " + base + ", forwards = { 'a@b.test, c@d.test' } }"},
        {"archive address with a space", "{ name = 'x', " + base + ", bccIn = 'a b@c.test' }"},
        {"former address with a line feed", "{ name = 'x', " + base + ", old_addr = 'x@site.test\\ny' }"},
        {"contract that leaves /var/mail", "{ name = 'x', domain = 'site.test', contract = '..', id = '5' }"},
        {"folder that leaves the contract", "{ name = 'x', domain = 'site.test', contract = 'c1', id = '5/../../x' }"},
        {"the domain of another contract",
            "{ name = 'x', domain = 'site.test', contract = 'c2', id = '1', mailbox = true, password = 'pw' }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(both("addMailbox", c.request).substr(0, 6), "false ") << c.what;
        if (c.imapRefuses) {
            EXPECT_EQ(lua("answer(QV.popimap.addMailbox(nil, " + c.request + "))").substr(0, 6), "false ") << c.what;
        }
    }
    // The complete alias map: the same checks.
    for (const char* aliases : {"{ ['site.test'] = { ['a b'] = { 'info@site.test' } } }",
             "{ ['site.test'] = { x = { 'info@site.test\\nroot@site.test' } } }",
             "{ ['site.test\\nx'] = { x = { 'info@site.test' } } }"})
        EXPECT_EQ(lua(std::string("answer(QV.smtp.fixAliases(") + aliases + "))").substr(0, 6), "false ") << aliases;
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(readFile(svc.path(files[i])), before[i]) << files[i];

    // A forward ring a -> b -> a is refused where it would close.
    ASSERT_EQ(both("addMailbox",
                  "{ name = 'a', domain = 'ring.test', contract = 'c1', id = '7', mailbox = false, forwards = { "
                  "'b@ring.test' } }"),
        "true nil");
    const std::string forwards = readFile(svc.path("/etc/postfix/quintovale/forwards"));
    std::string ring = both("addMailbox",
        "{ name = 'b', domain = 'ring.test', contract = 'c1', id = '8', mailbox = false, forwards = { 'a@ring.test' } }");
    EXPECT_EQ(ring.substr(0, 6), "false ") << ring;
    EXPECT_NE(ring.find("lead back"), std::string::npos) << ring;
    EXPECT_EQ(readFile(svc.path("/etc/postfix/quintovale/forwards")), forwards);

    EXPECT_EQ(send("info@site.test", "still-served"), "SENT");
    EXPECT_TRUE(delivered("info@site.test", "Secret one", "still-served"));
}

TEST_F(MailModules, ConfigurationTheCheckerRefusesLeavesTheOldOneServing)
{
    configure();
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one")), "true nil");
    const std::string mainCf = readFile(svc.path("/etc/postfix/main.cf"));
    const std::string localConf = readFile(svc.path("/etc/dovecot/local.conf"));

    // A certificate and a key of two different pairs.
    auto [crt, key] = certificate("one");
    auto [crt2, key2] = certificate("two");
    std::string answer = lua("answer(QV.smtp.configure(" +
        smtpConfig("ssl = true, sslmode = 1, ssl_crt = " + luaText(crt) + ", ssl_key = " + luaText(key2)) + "))");
    EXPECT_EQ(answer.substr(0, 6), "false ") << answer;
    EXPECT_NE(answer.find("do not match"), std::string::npos) << answer;
    EXPECT_EQ(readFile(svc.path("/etc/postfix/main.cf")), mainCf);

    // Dovecot's own checker: a setting it does not know beside ours.
    {
        std::ofstream(svc.path("/etc/dovecot/dovecot.conf"), std::ios::app) << "no_such_setting = 1\n";
    }
    answer = lua("answer(QV.popimap.configure({ server = 'dovecot', revision = 5, imapconn = 20, pop3conn = -1 }))");
    EXPECT_EQ(answer.substr(0, 6), "false ") << answer;
    EXPECT_NE(answer.find("no_such_setting"), std::string::npos) << answer;
    EXPECT_EQ(readFile(svc.path("/etc/dovecot/local.conf")), localConf);

    // Postfix's own checker: a broken service line of master.cf.
    const std::string master = readFile(svc.path("/etc/postfix/master.cf"));
    {
        std::ofstream(svc.path("/etc/postfix/master.cf"), std::ios::app) << "broken inet\n";
    }
    answer = lua("answer(QV.smtp.configure(" + smtpConfig("msgsize = 30") + "))");
    EXPECT_EQ(answer.substr(0, 6), "false ") << answer;
    EXPECT_EQ(readFile(svc.path("/etc/postfix/main.cf")), mainCf);
    std::ofstream(svc.path("/etc/postfix/master.cf")) << master;

    EXPECT_EQ(send("info@site.test", "still-served"), "SENT");
    EXPECT_TRUE(delivered("info@site.test", "Secret one", "still-served"));
}

TEST_F(MailModules, TlsWithTheServersCertificateCarriesTheLoginAndTheReport)
{
    auto [crt, key] = certificate("mx");
    configure("ssl = true, sslmode = 1, ssl_crt = " + luaText(crt) + ", ssl_key = " + luaText(key),
        "ssl = true, ssl_crt = " + luaText(crt) + ", ssl_key = " + luaText(key));
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one")), "true nil");
    // Logged in over TLS, the mailbox may send to any address.
    EXPECT_EQ(send("info@site.test", "over-tls", "tlsauth", "info@site.test", "Secret one", "info@site.test"), "SENT");
    EXPECT_TRUE(delivered("info@site.test", "Secret one", "over-tls"));
    svc.relayToSink();
    EXPECT_EQ(send("someone@elsewhere.test", "relayed", "tlsauth", "info@site.test", "Secret one", "info@site.test"),
        "SENT");
    EXPECT_TRUE(RealService::eventually([&] {
        for (const auto& mail : svc.sunk())
            if (mail.find("relayed") != std::string::npos)
                return true;
        return false;
    })) << readFile(svc.path("/var/log/mail.log"));
    EXPECT_EQ(send("someone@elsewhere.test", "x", "tlsauth", "info@site.test", "wrong", "info@site.test").substr(0, 12),
        "REFUSED 535 ");
    // Without TLS the server offers no login at all.
    EXPECT_NE(send("someone@elsewhere.test", "x", "plainauth", "info@site.test", "Secret one", "info@site.test"), "SENT");
    // The server's certificate is the one Postfix presents.
    auto s = run({"/bin/sh", "-c",
        "echo QUIT | /usr/bin/openssl s_client -starttls smtp -connect 127.0.0.1:" + std::to_string(svc.smtpPort()) +
            " 2>/dev/null | /usr/bin/openssl x509 -noout -subject"});
    EXPECT_NE(s.out.find("mx.qvtest.example"), std::string::npos) << s.out;

    // The report of the service: the revision just applied.
    std::string report = lua("local r = QV.smtp.detect()[1] answer(r.type .. ' ' .. r.revision, r.units.postfix)");
    EXPECT_EQ(report, "postfix 3 postfix.service");
    // One an older agent wrote, without the senders' check, is reported as
    // none: the panel then sends it again.
    const std::string settingsFile = svc.path("/etc/postfix/quintovale/settings");
    std::string settings = readFile(settingsFile);
    const size_t check = settings.find("smtpd_sender_login_maps = ");
    ASSERT_NE(check, std::string::npos) << settings;
    settings.erase(check, settings.find('\n', check) + 1 - check);
    std::ofstream(settingsFile, std::ios::trunc) << settings;
    EXPECT_EQ(lua("local r = QV.smtp.detect()[1] answer(r.type .. ' ' .. r.revision, r.units.postfix)"),
        "postfix 0 postfix.service");
    report = lua("local r = QV.popimap.detect()[1] answer(r.type, r.disable_cram)");
    EXPECT_EQ(report, "dovecot true");
}

// The submission port a mail client is told of: TLS first, then the
// mailbox's login, and only then may it send, to a mailbox or outside; the
// sending limit's policy check asks about it as about the other ports.
// It comes with the certificate (SMTPS off), goes with it, and is never
// written without one.
TEST_F(MailModules, TheSubmissionPortTakesMailOnlyFromLoggedInSendersOverTls)
{
    const int port = svc.submissionPort();
    const std::string log = svc.path("/var/log/mail.log");
    // A block the module wrote under its former heading is replaced, not
    // kept beside the new one.
    {
        std::ofstream(svc.path("/etc/postfix/master.cf"), std::ios::app)
            << "# BEGIN quintovale: the implicit-TLS port; changes up to the END line are overwritten.\n"
            << svc.smtpsPort() << " inet n - n - - smtpd\n  -o smtpd_tls_wrapper_mode=yes\n# END quintovale\n";
    }
    auto [crt, key] = certificate("mx");
    const std::string tls = "ssl = true, sslmode = 1, ssl_crt = " + luaText(crt) + ", ssl_key = " + luaText(key);
    configure(tls + ", limit = true");
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one")), "true nil");
    ASSERT_EQ(both("addMailbox", mailbox("desk", "2", "Secret two")), "true nil");
    const std::string master = readFile(svc.path("/etc/postfix/master.cf"));
    EXPECT_EQ(master.find("implicit-TLS"), std::string::npos) << master;
    EXPECT_EQ(master.find(std::to_string(svc.smtpsPort()) + " inet"), std::string::npos) << master;
    ASSERT_TRUE(RealService::eventually([&] { return RealService::listens(port); })) << master << readFile(log);

    auto submit = [&](const std::string& mode, const std::string& pw, const std::string& to, const std::string& body) {
        return mailclients::send(port, mode, "info@site.test", pw, "info@site.test", to, body);
    };
    // Logged in over STARTTLS: to another mailbox, delivered.
    EXPECT_EQ(submit("tlsauth", "Secret one", "desk@site.test", "submitted-local"), "SENT") << readFile(log);
    EXPECT_TRUE(delivered("desk@site.test", "Secret two", "submitted-local")) << readFile(log);
    // The limit's policy service is asked about it (it is not running:
    // the mail goes as if no rule held).
    EXPECT_TRUE(RealService::eventually([&] { return readFile(log).find("private/qvpolicyd") != std::string::npos; }))
        << readFile(log);
    // And to an outside address.
    svc.relayToSink();
    EXPECT_EQ(submit("tlsauth", "Secret one", "someone@elsewhere.test", "submitted-out"), "SENT") << readFile(log);
    EXPECT_TRUE(RealService::eventually([&] {
        for (const auto& mail : svc.sunk())
            if (mail.find("submitted-out") != std::string::npos)
                return true;
        return false;
    })) << readFile(log);

    // Refused: no login (to outside or to a mailbox of the server), a
    // wrong password, a login without TLS, and a mail without TLS.
    struct Refusal {
        const char* mode;
        const char* pw;
        const char* to;
        const char* code;
    };
    for (const Refusal& r : std::vector<Refusal>{{"tls", "", "someone@elsewhere.test", "REFUSED 554 "},
             {"tls", "", "desk@site.test", "REFUSED 554 "},
             {"tlsauth", "wrong", "someone@elsewhere.test", "REFUSED 535 "},
             {"auth", "Secret one", "someone@elsewhere.test", "ERROR "},
             {"plain", "", "desk@site.test", "REFUSED 530 "}}) {
        SCOPED_TRACE(std::string(r.mode) + " " + r.to);
        const std::string answer = submit(r.mode, r.pw, r.to, "never-sent");
        EXPECT_EQ(answer.substr(0, std::string(r.code).size()), r.code) << answer;
    }
    EXPECT_EQ(imap("desk@site.test", "Secret two", "never-sent"), "FOUND 0");
    for (const auto& mail : svc.sunk())
        EXPECT_EQ(mail.find("never-sent"), std::string::npos);

    // The certificate gone, the port goes with it, and the answer says so.
    configure("limit = true");
    EXPECT_TRUE(RealService::eventually([&] { return !RealService::listens(port); }))
        << readFile(svc.path("/etc/postfix/master.cf"));
    EXPECT_EQ(readFile(svc.path("/etc/postfix/master.cf")).find(std::to_string(port) + " inet"), std::string::npos);
    // Port 25 goes on taking mail, and offers no login: a password would
    // cross in the clear.
    EXPECT_EQ(send("desk@site.test", "still-inbound"), "SENT");
    EXPECT_TRUE(delivered("desk@site.test", "Secret two", "still-inbound"));
    const std::string clear = send("desk@site.test", "x", "auth", "info@site.test", "Secret one", "info@site.test");
    EXPECT_EQ(clear, "ERROR SMTP AUTH extension not supported by server.") << clear;
}

// A mailbox sends as the addresses of its own (its address, its aliases,
// the forwarding addresses of its contract) and never as another tenant's,
// on every port that takes logins; OpenDKIM signs what it sends for the
// domain of the envelope sender Postfix let through. A From header the
// login does not own is refused (the next test has the forms it takes).
// Mail no login carried is not signed, also when it comes from the server
// itself.
TEST_F(MailModules, AMailboxSendsAndIsSignedOnlyAsTheAddressesItsContractOwns)
{
    ASSERT_NO_FATAL_FAILURE(twoSigningTenants());
    const std::string log = svc.path("/var/log/mail.log");

    struct Case {
        int port;
        const char* login;
        const char* envelope;
        const char* header;
        const char* answer;
        const char* signedFor;
    };
    const int smtps = svc.smtpsPort(), submission = svc.submissionPort(), smtp = svc.smtpPort();
    const std::vector<Case> cases = {
        {submission, "info@a.test", "info@a.test", "", "SENT", "a.test"},
        {submission, "info@a.test", "contact@a.test", "", "SENT", "a.test"},
        {submission, "info@a.test", "fwd@a.test", "", "SENT", "a.test"},
        // The header is judged as well as the envelope.
        {submission, "info@a.test", "info@a.test", "ceo@b.test", "REFUSED 550 5.7.1", ""},
        {submission, "info@a.test", "ceo@b.test", "", "REFUSED 553 ", ""},
        {submission, "info@a.test", "nobody@b.test", "ceo@b.test", "REFUSED 553 ", ""},
        {submission, "info@a.test", "someone@elsewhere.test", "", "REFUSED 553 ", ""},
        {smtp, "info@a.test", "ceo@b.test", "", "REFUSED 553 ", ""},
        {smtps, "info@a.test", "ceo@b.test", "", "REFUSED 553 ", ""},
        {submission, "ceo@b.test", "ceo@b.test", "", "SENT", "b.test"},
        {submission, "ceo@b.test", "fwd@a.test", "", "REFUSED 553 ", ""},
        {submission, "info@a.test", "anyone@a.test", "", "SENT", "a.test"},
        {submission, "ceo@b.test", "anyone@a.test", "", "REFUSED 553 ", ""},
    };
    std::vector<std::pair<std::string, std::string>> expected;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::to_string(i) + ": " + c.login + " as " + c.envelope + " on " + std::to_string(c.port));
        const std::string marker = "sent-as-" + std::to_string(i);
        const std::string pw = std::string(c.login) == "info@a.test" ? "Secret A" : "Secret B";
        const std::string answer = mailclients::send(c.port, c.port == smtps ? "smtpsauth" : "tlsauth", c.login, pw,
            c.envelope, "x@elsewhere.test", marker, c.header);
        EXPECT_EQ(answer.substr(0, std::string(c.answer).size()), c.answer)
            << answer << readFile(svc.path("/etc/postfix/master.cf")) << readFile(log);
        if (std::string(c.answer) == "SENT")
            expected.emplace_back(marker, c.signedFor);
    }
    for (const auto& [marker, domain] : expected) {
        std::optional<std::string> found;
        EXPECT_TRUE(RealService::eventually([&] { return (found = signature(marker)).has_value(); }))
            << marker << readFile(log);
        EXPECT_EQ(found.value_or("not sunk"), domain) << marker;
    }

    // Without a login on port 25, from the server itself: another tenant's
    // address that has an owner is refused, and mail under a sender no one
    // owns is taken but signed for no one, whatever its From header says.
    EXPECT_EQ(send("info@a.test", "x", "plain", "", "", "ceo@b.test").substr(0, 12), "REFUSED 553 ");
    EXPECT_EQ(mailclients::send(smtp, "plain", "", "", "nobody@b.test", "info@a.test", "unsigned-inbound",
                  "ceo@b.test"),
        "SENT");
    EXPECT_TRUE(delivered("info@a.test", "Secret A", "unsigned-inbound")) << readFile(log);
    for (const auto& e : std::filesystem::recursive_directory_iterator(svc.path("/var/mail/c1/1"))) {
        const std::string mail = e.is_regular_file() ? readFile(e.path()) : "";
        if (mail.find("unsigned-inbound") != std::string::npos) {
            EXPECT_EQ(mail.find("DKIM-Signature:"), std::string::npos) << mail;
        }
    }
}

// What a reader sees decides, whatever the envelope sender: a logged-in
// mailbox's mail whose From, Sender or Resent- header names an address its
// login does not own is refused with 5.7.1 on every port that takes
// logins, and none reaches anyone signed by another tenant's key, in any
// form of the address: the null sender, a display name or a comment
// around it, several addresses or fields, groups, routes, case and a
// trailing dot. A web space's own mail (sendmail, as PHP's mail() sends
// it) is signed for no one.
TEST_F(MailModules, AMailWhoseHeaderNamesAnAddressTheLoginDoesNotOwnIsRefusedAndNeverSigned)
{
    ASSERT_NO_FATAL_FAILURE(twoSigningTenants());
    const std::string log = svc.path("/var/log/mail.log");
    const int smtps = svc.smtpsPort(), submission = svc.submissionPort(), smtp = svc.smtpPort();
    const std::string refused = "REFUSED 550 5.7.1";
    struct Case {
        const char* what;
        int port;
        const char* login;
        const char* envelope; // "" is the null sender
        const char* header;
        const char* to;
        const char* signedFor; // nullptr: refused; "": taken unsigned
    };
    const char* out = "x@elsewhere.test";
    const std::vector<Case> cases = {
        {"null sender, own From", submission, "info@a.test", "", "From: info@a.test", out, "a.test"},
        {"null sender, display name", submission, "info@a.test", "", "From: \"Info, A\" <info@a.test>", out, "a.test"},
        {"null sender, comment", submission, "info@a.test", "", "From: info@a.test (Info at A)", out, "a.test"},
        {"alias in the header", submission, "info@a.test", "info@a.test", "From: Desk <contact@a.test>", out, "a.test"},
        {"own addresses and Sender", submission, "info@a.test", "", "From: info@a.test, contact@a.test\r\n"
                                                                       "Sender: info@a.test", out, "a.test"},
        {"encoded display name", submission, "info@a.test", "", "From: =?UTF-8?Q?Info_=C3=84?= <info@a.test>", out,
         "a.test"},
        {"folded field", submission, "info@a.test", "", "From: \"Info\"\r\n <info@a.test>", out, "a.test"},
        {"subaddress", submission, "info@a.test", "", "From: info+news@a.test", out, "a.test"},
        {"an @ in the display name", submission, "info@a.test", "", "From: \"Support @ A\" <info@a.test>", out,
         "a.test"},
        {"own address, case and trailing dot", submission, "info@a.test", "", "From: Info@A.Test.", out, "a.test"},
        {"null sender, From of B", submission, "info@a.test", "", "From: ceo@b.test", out, nullptr},
        {"null sender, From of B to B", submission, "info@a.test", "", "From: ceo@b.test", "ceo@b.test", nullptr},
        {"null sender on port 25", smtp, "info@a.test", "", "From: ceo@b.test", out, nullptr},
        {"null sender on SMTPS", smtps, "info@a.test", "", "From: ceo@b.test", out, nullptr},
        {"own envelope, From of B", submission, "info@a.test", "info@a.test", "From: ceo@b.test", out, nullptr},
        {"display name", submission, "info@a.test", "", "From: \"CEO\" <ceo@b.test>", out, nullptr},
        {"own address as display name", submission, "info@a.test", "", "From: \"info@a.test\" <ceo@b.test>", out,
         nullptr},
        {"bare address as display name", submission, "info@a.test", "", "From: info@a.test <ceo@b.test>", out,
         nullptr},
        {"own address in a comment", submission, "info@a.test", "", "From: ceo@b.test (info@a.test)", out, nullptr},
        {"B in a comment", submission, "info@a.test", "", "From: info@a.test (ceo@b.test)", out, nullptr},
        {"comment inside the domain", submission, "info@a.test", "", "From: ceo@(x)b.test", out, nullptr},
        {"quoted local part", submission, "info@a.test", "", "From: \"ceo\"@b.test", out, nullptr},
        {"case and trailing dot", submission, "info@a.test", "", "From: CEO@B.Test.", out, nullptr},
        {"trailing dot", submission, "info@a.test", "", "From: ceo@b.test.", out, nullptr},
        {"upper-case field name", submission, "info@a.test", "", "FROM: ceo@b.test", out, nullptr},
        {"two addresses", submission, "info@a.test", "", "From: info@a.test, ceo@b.test", out, nullptr},
        {"two From fields", submission, "info@a.test", "", "From: info@a.test\r\nFrom: ceo@b.test", out, nullptr},
        {"Sender of B", submission, "info@a.test", "", "From: info@a.test\r\nSender: ceo@b.test", out, nullptr},
        {"Sender of B, own envelope", submission, "info@a.test", "info@a.test",
         "Sender: ceo@b.test\r\nFrom: info@a.test", out, nullptr},
        {"Resent-From of B", submission, "info@a.test", "", "From: info@a.test\r\nResent-From: ceo@b.test", out,
         nullptr},
        {"group", submission, "info@a.test", "", "From: Board: ceo@b.test;", out, nullptr},
        {"route", submission, "info@a.test", "", "From: <@a.test:ceo@b.test>", out, nullptr},
        {"domain literal", submission, "info@a.test", "", "From: ceo@[127.0.0.1]", out, nullptr},
        {"unclosed quote", submission, "info@a.test", "", "From: \"info@a.test <ceo@b.test>", out, nullptr},
        // A From with no address is one the signer cannot read: it lets
        // it pass without asking the check, and signs it for no one.
        {"empty group", submission, "info@a.test", "", "From: undisclosed-recipients:;", out, ""},
        {"B in a display name", submission, "info@a.test", "", "From: \"ceo@b.test\" <info@a.test>", out, nullptr},
        {"no address", submission, "info@a.test", "", "From: A", out, nullptr},
        {"other tenant's forward", submission, "ceo@b.test", "", "From: fwd@a.test", out, nullptr},
        {"other tenant's catch-all", submission, "ceo@b.test", "ceo@b.test", "From: anyone@a.test", out, nullptr},
        {"B as itself", submission, "ceo@b.test", "", "From: CEO <ceo@b.test>", out, "b.test"},
        // What a reader shows once it decodes the display name is judged
        // as the same text written plainly.
        {"own address, encoded", submission, "info@a.test", "", "From: =?utf-8?q?info=40a.test?= <info@a.test>", out,
         "a.test"},
        {"encoded equals sign", submission, "info@a.test", "", "From: =?utf-8?q?a=3Db?= <info@a.test>", out, "a.test"},
        {"Japanese name", submission, "info@a.test", "", "From: =?iso-2022-jp?b?GyRCJDMkcyRLJEEkTxsoQg==?= "
                                                         "<info@a.test>", out, "a.test"},
        {"B, Q-encoded", submission, "info@a.test", "", "From: =?utf-8?q?ceo=40b.test?= <info@a.test>", out, nullptr},
        {"B, Q-encoded in quotes", submission, "info@a.test", "", "From: \"=?UTF-8?Q?ceo=40b.test?=\" <info@a.test>",
         out, nullptr},
        {"B, base64", submission, "info@a.test", "", "From: =?utf-8?b?Y2VvQGIudGVzdA==?= <info@a.test>", out, nullptr},
        {"B, with a language", submission, "info@a.test", "", "From: =?utf-8*en?q?ceo=40b.test?= <info@a.test>", out,
         nullptr},
        {"B, full-width at", submission, "info@a.test", "", "From: ceo\xEF\xBC\xA0" "b.test <info@a.test>", out,
         nullptr},
        {"B, full-width at and stop", submission, "info@a.test", "", "From: ceo\xEF\xBC\xA0" "b\xEF\xBC\x8Etest "
                                                                       "<info@a.test>", out, nullptr},
        {"B, small at", submission, "info@a.test", "", "From: \"ceo\xEF\xB9\xAB" "b.test\" <info@a.test>", out,
         nullptr},
        {"B, encoded full-width at", submission, "info@a.test", "", "From: =?utf-8?q?ceo=EF=BC=A0b.test?= "
                                                                      "<info@a.test>", out, nullptr},
        {"B, full-width at in ISO-2022-JP", submission, "info@a.test", "",
         "From: =?iso-2022-jp?B?Y2VvGyRCIXcbKEJiLnRlc3Q=?= <info@a.test>", out, nullptr},
        {"a charset the check cannot read", submission, "info@a.test", "", "From: =?utf-7?q?ceo+AEA-b.test?= "
                                                                             "<info@a.test>", out, nullptr},
        {"a broken encoded word", submission, "info@a.test", "", "From: =?utf-8?b?Y2Vv*GIu?= <info@a.test>", out,
         nullptr},
    };
    std::vector<std::pair<std::string, std::string>> expected;
    std::vector<std::string> refusedMarkers;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::to_string(i) + ": " + c.what);
        const std::string marker = "header-case-" + std::to_string(i);
        const std::string pw = std::string(c.login) == "info@a.test" ? "Secret A" : "Secret B";
        const std::string answer = mailclients::sendWithHeader(c.port, c.port == smtps ? "smtpsauth" : "tlsauth",
            c.login, pw, c.envelope, c.to, marker, c.header);
        if (c.signedFor) {
            EXPECT_EQ(answer, "SENT") << readFile(log);
            expected.emplace_back(marker, c.signedFor);
        } else {
            EXPECT_EQ(answer.substr(0, refused.size()), refused) << answer;
            refusedMarkers.push_back(marker);
        }
    }
    for (const auto& [marker, domain] : expected) {
        std::optional<std::string> found;
        EXPECT_TRUE(RealService::eventually([&] { return (found = signature(marker)).has_value(); }))
            << marker << readFile(log);
        EXPECT_EQ(found.value_or("not sunk"), domain) << marker;
    }

    // A web space's script hands its mail to sendmail as its own user; it
    // goes out under any From it writes, signed for no one. Postfix's
    // set-group-id postdrop reads /etc/postfix whatever a user asks: the
    // root's configuration is mounted there, in a namespace of its own.
    TestUser web("qvweb");
    const std::string message = "From: ceo@b.test\nTo: x@elsewhere.test\nSubject: qv test\n\nfrom-a-web-space\n";
    auto dropped = run({"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c",
                        "mount --bind \"$1\" /etc/postfix && exec /usr/bin/setpriv --reuid=\"$2\" --regid=\"$2\" "
                        "--clear-groups /bin/sh -c 'printf %s \"$1\" | /usr/sbin/sendmail -t -i' sh \"$3\"",
                        "sh", svc.path("/etc/postfix"), web.name, message});
    ASSERT_EQ(dropped.status, 0) << dropped.out;
    std::optional<std::string> local;
    EXPECT_TRUE(RealService::eventually([&] { return (local = signature("from-a-web-space")).has_value(); }))
        << readFile(log);
    EXPECT_EQ(local.value_or("not sunk"), "");

    // Nothing refused reached anyone: not the outside, not B's mailbox.
    for (const auto& mail : svc.sunk())
        for (const auto& marker : refusedMarkers)
            EXPECT_EQ(mail.find(marker + "\r\n"), std::string::npos) << mail;
    EXPECT_EQ(imap("ceo@b.test", "Secret B", "header-case-"), "FOUND 0");
}

// A provider's main.cf that hands the milters no login (its own
// milter_mail_macros) is merged with what the sender check needs, its own
// macros kept. A main.cf changed after that so that the login is missing
// again makes the check refuse every logged-in client's mail rather than
// let OpenDKIM sign it unjudged: nothing of A's login is signed for B on
// any port, and nothing is signed at all while the login is missing.
TEST_F(MailModules, ALoginPostfixDoesNotHandOverIsAddedOrTheMailIsRefusedNeverSigned)
{
    const std::string mainCfPath = svc.path("/etc/postfix/main.cf");
    const std::string providerLine = "milter_mail_macros = i {auth_type} {mail_addr}\n";
    std::ofstream(mainCfPath, std::ios::app) << providerLine;
    ASSERT_NO_FATAL_FAILURE(twoSigningTenants());
    const std::string log = svc.path("/var/log/mail.log");
    // The value Postfix takes (its last line: postconf warns of a setting
    // written twice first).
    auto effective = [&] {
        std::string out = run({"/usr/sbin/postconf", "-c", svc.path("/etc/postfix"), "-h", "milter_mail_macros"}).out;
        const size_t nl = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
        return nl == std::string::npos ? out : out.substr(nl + 1);
    };
    EXPECT_EQ(effective(), "i {auth_type} {mail_addr} {auth_authen}\n") << readFile(mainCfPath);

    const int smtps = svc.smtpsPort(), submission = svc.submissionPort(), smtp = svc.smtpPort();
    auto sendAs = [&](int port, const std::string& header, const std::string& marker) {
        return mailclients::sendWithHeader(port, port == smtps ? "smtpsauth" : "tlsauth", "info@a.test", "Secret A",
            "", "x@elsewhere.test", marker, header);
    };
    std::vector<std::string> refused;
    int n = 0;
    for (const int port : {submission, smtp, smtps}) {
        SCOPED_TRACE(port);
        const std::string marker = "macro-case-" + std::to_string(n++);
        EXPECT_EQ(sendAs(port, "From: ceo@b.test", marker).substr(0, 17), "REFUSED 550 5.7.1");
        refused.push_back(marker);
    }
    EXPECT_EQ(sendAs(submission, "From: info@a.test", "macro-own"), "SENT");
    std::optional<std::string> found;
    EXPECT_TRUE(RealService::eventually([&] { return (found = signature("macro-own")).has_value(); })) << readFile(log);
    EXPECT_EQ(found.value_or("not sunk"), "a.test");

    // The provider's line again, after the agent's block: Postfix takes
    // the last one, and the check no longer sees the login.
    std::ofstream(mainCfPath, std::ios::app) << providerLine;
    ASSERT_EQ(run({"/usr/sbin/postfix", "-c", svc.path("/etc/postfix"), "reload"}).status, 0);
    EXPECT_EQ(effective(), "i {auth_type} {mail_addr}\n");
    // Postfix's processes of the old configuration end after their session.
    EXPECT_TRUE(RealService::eventually([&] {
        const std::string marker = "macro-case-" + std::to_string(n++);
        if (sendAs(submission, "From: info@a.test", marker).substr(0, 17) != "REFUSED 550 5.7.1")
            return false;
        refused.push_back(marker);
        return true;
    })) << readFile(log);
    for (const int port : {submission, smtp, smtps}) {
        SCOPED_TRACE(port);
        for (const char* header : {"From: ceo@b.test", "From: info@a.test"}) {
            const std::string marker = "macro-case-" + std::to_string(n++);
            EXPECT_EQ(sendAs(port, header, marker).substr(0, 17), "REFUSED 550 5.7.1") << header;
            refused.push_back(marker);
        }
    }
    EXPECT_EQ(mailclients::sendWithHeader(submission, "tlsauth", "ceo@b.test", "Secret B", "", "x@elsewhere.test",
                  "macro-last", "From: CEO <ceo@b.test>").substr(0, 17),
        "REFUSED 550 5.7.1");
    // Nothing refused reached anyone, and nothing was signed for B.
    for (const auto& mail : svc.sunk()) {
        EXPECT_EQ(mail.find("d=b.test"), std::string::npos) << mail;
        for (const auto& marker : refused)
            EXPECT_EQ(mail.find(marker + "\r\n"), std::string::npos) << mail;
    }
}

// A signer an older agent configured, without the sender check, signs the
// null sender's mail for its From header's domain: the server is reported
// as unconfigured, and the configuration the panel then sends again puts
// the check back in place, with the server's DKIM switched off as well
// (else the report would ask for it again and again).
TEST_F(MailModules, ASignerWithoutTheSenderCheckIsReportedUnconfiguredAndTheNextConfigurationRestoresIt)
{
    ASSERT_NO_FATAL_FAILURE(twoSigningTenants());
    auto revision = [&] { return lua("answer(true, QV.smtp.detect()[1].revision)"); };
    EXPECT_EQ(revision(), "true 3");
    const std::string confPath = svc.path("/etc/opendkim.conf");
    const std::string script = svc.path("/etc/opendkim/quintovale/sender.lua");
    const std::string current = readFile(confPath);
    const std::string line = "SetupPolicyScript " + script + "\n";
    const size_t at = current.find(line);
    ASSERT_NE(at, std::string::npos) << current;
    auto [crt, key] = certificate("mx");
    const std::string tls = "ssl = true, sslmode = 3, ssl_crt = " + luaText(crt) + ", ssl_key = " + luaText(key);
    for (const std::string& switches : {tls, "dkim = true, " + tls}) {
        SCOPED_TRACE(switches.substr(0, 11));
        std::ofstream(confPath, std::ios::trunc) << current.substr(0, at) + current.substr(at + line.size());
        std::filesystem::remove(script);
        EXPECT_EQ(revision(), "true 0");
        ASSERT_EQ(lua("answer(QV.smtp.configure(" + smtpConfig(switches) + "))"), "true nil");
        EXPECT_EQ(revision(), "true 3");
        EXPECT_EQ(readFile(confPath), current);
        EXPECT_TRUE(std::filesystem::is_regular_file(script));
    }
    const std::string answer = mailclients::sendWithHeader(svc.submissionPort(), "tlsauth", "info@a.test", "Secret A",
        "", "x@elsewhere.test", "after-restore", "From: ceo@b.test");
    EXPECT_EQ(answer.substr(0, 17), "REFUSED 550 5.7.1") << answer;
}

// The maps hold every tenant's addresses, forwards and archive addresses:
// Postfix's daemons read them (a mail to an alias is delivered, a logged-in
// sender is judged and signed), a web space's user cannot, in a shell or
// a job of its own. Maps an earlier version left for anyone to read are
// closed at the agent's next start, without a change of their text.
TEST_F(MailModules, TheMapsAreReadByPostfixAndByNoWebSpacesUser)
{
    ASSERT_NO_FATAL_FAILURE(twoSigningTenants());
    const std::string log = svc.path("/var/log/mail.log");
    const std::string dir = svc.path("/etc/postfix/quintovale");
    const gid_t postfixGroup = ::getgrnam("postfix")->gr_gid;
    const gid_t signerGroup = ::getgrnam("opendkim")->gr_gid;
    const std::vector<std::string> names = {"domains", "mailboxes", "aliases", "forwards", "recipient_bcc",
        "sender_bcc", "greylist", "senders", "locked"};
    auto closed = [&](const std::string& stage) {
        SCOPED_TRACE(stage);
        std::string script;
        for (const auto& name : names)
            for (const char* suffix : {"", ".db"}) {
                const std::string file = dir + "/" + name + suffix;
                struct stat st {};
                ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
                EXPECT_EQ(st.st_mode & 07777, 0640u) << file;
                EXPECT_EQ(st.st_uid, 0u) << file;
                EXPECT_EQ(st.st_gid, name == "senders" && *suffix == '\0' ? signerGroup : postfixGroup) << file;
                script += "cat /etc/postfix/quintovale/" + name + suffix + " >/dev/null 2>&1 && echo READ " + name +
                    suffix + "\n";
            }
        // As the tenant's own user, the root's /etc/postfix mounted where
        // a web space's shell finds the host's; what it may read, it reads.
        TestUser web("qvweb");
        auto r = run({"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c",
            "mount --bind \"$1\" /etc/postfix && exec /usr/bin/setpriv --reuid=\"$2\" --regid=\"$2\" --clear-groups "
            "/bin/sh -c \"$3\"", "sh", svc.path("/etc/postfix"), web.name,
            "ls /etc/postfix/quintovale >/dev/null && cat /etc/postfix/main.cf >/dev/null && echo LISTED\n" + script});
        EXPECT_EQ(r.out, "LISTED\n") << r.out;
    };
    closed("as written");
    EXPECT_EQ(send("contact@a.test", "maps-closed"), "SENT");
    EXPECT_TRUE(delivered("info@a.test", "Secret A", "maps-closed")) << readFile(log);

    // As an earlier version left them: anyone's to read.
    for (const auto& name : names)
        for (const char* suffix : {"", ".db"}) {
            const std::string file = dir + "/" + name + suffix;
            ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
            ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        }
    EXPECT_EQ(lua("answer(QV.quintovale.updateSysconfig())"), "true nil");
    closed("at the next start");
    EXPECT_EQ(send("contact@a.test", "maps-closed"), "SENT");
    EXPECT_TRUE(delivered("info@a.test", "Secret A", "maps-closed", 2)) << readFile(log);
    EXPECT_EQ(mailclients::sendWithHeader(svc.submissionPort(), "tlsauth", "info@a.test", "Secret A", "",
                  "x@elsewhere.test", "maps-signed", "From: info@a.test"),
        "SENT");
    std::optional<std::string> found;
    EXPECT_TRUE(RealService::eventually([&] { return (found = signature("maps-signed")).has_value(); }))
        << readFile(log);
    EXPECT_EQ(found.value_or("not sunk"), "a.test");
}

// Debian's master.cf runs smtpd and the LMTP client chrooted in the queue
// directory: the login, the delivery and the sending limit reach Dovecot
// and qvpolicyd from inside it. With the limit on and qvpolicyd not
// running, mail from outside never asks for it and is taken; a logged-in
// sender's mail asks, and goes as if no rule held.
TEST_F(MailModules, WithTheLimitOnAndNoPolicyServiceInboundMailIsTakenAndSubmissionsStillAsk)
{
    const std::string master = readFile(svc.path("/etc/postfix/master.cf"));
    for (const char* service : {"smtpd", "lmtp"}) {
        bool chrooted = false;
        std::istringstream lines(master);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::vector<std::string> f;
            for (std::string w; words >> w;)
                f.push_back(w);
            if (f.size() >= 8 && f[0] != "#" && f[7] == service && f[4] == "y")
                chrooted = true;
        }
        EXPECT_TRUE(chrooted) << service << " is not chrooted:\n" << master;
    }

    auto [crt, key] = certificate("mx");
    configure("limit = true, ssl = true, sslmode = 1, ssl_crt = " + luaText(crt) + ", ssl_key = " + luaText(key));
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one")), "true nil");
    const std::string log = svc.path("/var/log/mail.log");

    EXPECT_EQ(send("info@site.test", "inbound-while-down"), "SENT") << readFile(log);
    EXPECT_TRUE(delivered("info@site.test", "Secret one", "inbound-while-down")) << readFile(log);
    EXPECT_EQ(readFile(log).find("private/qvpolicyd"), std::string::npos) << readFile(log);

    // Logged in (over the chrooted smtpd's SASL socket), the sender is
    // asked about; the unreachable service lets the mail go.
    EXPECT_EQ(
        send("info@site.test", "submitted-while-down", "tlsauth", "info@site.test", "Secret one", "info@site.test"),
        "SENT")
        << readFile(log);
    EXPECT_TRUE(delivered("info@site.test", "Secret one", "submitted-while-down"));
    EXPECT_TRUE(RealService::eventually([&] { return readFile(log).find("private/qvpolicyd") != std::string::npos; }))
        << readFile(log);
    EXPECT_EQ(send("info@site.test", "x", "tlsauth", "info@site.test", "wrong", "info@site.test").substr(0, 12),
        "REFUSED 535 ");
}

// Debian's 10-ssl.conf names a certificate and key below
// /etc/dovecot/private that a host may lack, and Dovecot reads them before
// local.conf: the scripts give a stock configuration files it can start
// with, and their checker refuses what the start would.
TEST_F(MailModules, DovecotStartsFromTheStockConfigurationWithoutItsTlsFiles)
{
    const std::string pem = svc.path("/etc/dovecot/private/dovecot.pem");
    const std::string key = svc.path("/etc/dovecot/private/dovecot.key");
    ASSERT_NE(readFile(svc.path("/etc/dovecot/conf.d/10-ssl.conf")).find("ssl_cert = <" + pem), std::string::npos);
    ASSERT_FALSE(std::filesystem::exists(pem));

    configure();
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one")), "true nil");
    EXPECT_EQ(imap("info@site.test", "Secret one", "x"), "FOUND 0") << readFile(svc.path("/var/log/dovecot.log"));
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto pair = run({"/bin/sh", "-c",
        "[ \"$(openssl x509 -noout -pubkey -in \"$1\")\" = \"$(openssl pkey -pubout -in \"$2\")\" ]", "sh", pem, key});
    EXPECT_EQ(pair.status, 0) << pair.out;

    // The administrator's own files stay as they are; one of them missing
    // is what the start would fail on, and the checker refuses it.
    const std::string keyText = readFile(key);
    const std::string localConf = readFile(svc.path("/etc/dovecot/local.conf"));
    ASSERT_TRUE(std::filesystem::remove(pem));
    std::string answer =
        lua("answer(QV.popimap.configure({ server = 'dovecot', revision = 5, imapconn = 20, pop3conn = -1 }))");
    EXPECT_EQ(answer.substr(0, 6), "false ") << answer;
    EXPECT_NE(answer.find("dovecot.pem"), std::string::npos) << answer;
    EXPECT_EQ(readFile(key), keyText);
    EXPECT_EQ(readFile(svc.path("/etc/dovecot/local.conf")), localConf);
    EXPECT_EQ(imap("info@site.test", "Secret one", "x"), "FOUND 0");
}

// Configured with the server's certificate first, a stock host's Dovecot
// serves that certificate, also to the files 10-ssl.conf names.
TEST_F(MailModules, AStockDovecotConfiguredWithTlsFirstServesTheServersCertificate)
{
    auto [crt, key] = certificate("mx");
    configure("", "ssl = true, ssl_crt = " + luaText(crt) + ", ssl_key = " + luaText(key));
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one")), "true nil");
    EXPECT_EQ(readFile(svc.path("/etc/dovecot/private/dovecot.pem")), crt);
    auto s = run({"/bin/sh", "-c",
        "echo a LOGOUT | /usr/bin/openssl s_client -starttls imap -connect 127.0.0.1:" + std::to_string(svc.imapPort()) +
            " 2>/dev/null | /usr/bin/openssl x509 -noout -subject"});
    EXPECT_NE(s.out.find("mx.qvtest.example"), std::string::npos) << s.out;
    EXPECT_EQ(imap("info@site.test", "Secret one", "x"), "FOUND 0");
}

// On Debian's own 10-auth.conf a host account with a password (a web
// space's user, say) must not read mail over IMAP, and a mailbox's login
// must not wait for PAM to refuse it first.
TEST_F(MailModules, OnStockAuthOnlyTheMailboxesLogInAndWithoutPamsDelay)
{
    ASSERT_NE(readFile(svc.path("/etc/dovecot/conf.d/10-auth.conf")).find("\n!include auth-system.conf.ext"),
        std::string::npos);
    SystemUser account("qvpam");
    const std::string home = svc.path("/home/" + account.name());
    ASSERT_EQ(run({"/usr/sbin/usermod", "-d", home, account.name()}).status, 0);
    std::filesystem::create_directories(home);
    ASSERT_EQ(run({"/bin/chown", account.name() + ":", home}).status, 0);
    auto pw = run({"/bin/sh", "-c", "echo \"$1:System pw 9\" | /usr/sbin/chpasswd", "sh", account.name()});
    ASSERT_EQ(pw.status, 0) << pw.out;

    configure();
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one")), "true nil");
    // Dovecot's own reading of its configuration holds no PAM passdb and
    // no passwd userdb any more.
    auto shown = run({"/usr/bin/doveconf", "-c", svc.path("/etc/dovecot/dovecot.conf"), "-n"});
    ASSERT_EQ(shown.status, 0) << shown.out;
    EXPECT_EQ(shown.out.find("driver = pam"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("driver = passwd\n"), std::string::npos) << shown.out;

    EXPECT_EQ(imap(account.name(), "System pw 9", "x").rfind("LOGIN FAILED", 0), 0u)
        << readFile(svc.path("/var/log/dovecot.log"));
    // PAM's refusal of an unknown account takes two seconds; the best of
    // three logins (client start included) stays far below that.
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto from = std::chrono::steady_clock::now();
        EXPECT_EQ(imap("info@site.test", "Secret one", "x"), "FOUND 0");
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count());
    }
    EXPECT_LT(best, 1.0);

    // Configured again, the file is left as the first change made it.
    const std::string auth = readFile(svc.path("/etc/dovecot/conf.d/10-auth.conf"));
    ASSERT_EQ(lua("answer(QV.popimap.configure({ server = 'dovecot', revision = 5, imapconn = 20, pop3conn = -1 }))"),
        "true nil");
    EXPECT_EQ(readFile(svc.path("/etc/dovecot/conf.d/10-auth.conf")), auth);
    EXPECT_NE(auth.find("auth_mechanisms = plain"), std::string::npos);
}

// The server's whole alias map (sent to an agent whose configuration is
// old) and the mail domains of subdomains without a mailbox.
TEST_F(MailModules, TheWholeAliasMapAndTheMailDomainsReplaceTheirEntries)
{
    configure();
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one", "aliases = { 'old' }")), "true nil");
    ASSERT_EQ(lua("answer(QV.smtp.fixAliases({ ['site.test'] = { team = { 'info@site.test' }, "
                  "info = { 'info@site.test' } } }))"),
        "true nil");
    EXPECT_EQ(send("team@site.test", "via-team"), "SENT");
    EXPECT_TRUE(delivered("info@site.test", "Secret one", "via-team"));
    // The map of a domain is the whole of it: the earlier alias is gone.
    EXPECT_EQ(send("old@site.test", "x").substr(0, 12), "REFUSED 550 ");

    EXPECT_EQ(send("a@ext.test", "x").substr(0, 12), "REFUSED 554 ");
    ASSERT_EQ(lua("answer(QV.smtp.updateDomain({ addNoExt = { 'ext.test' } }))"), "true nil");
    EXPECT_EQ(send("a@ext.test", "x").substr(0, 12), "REFUSED 550 ") << "the domain is this server's now";
    EXPECT_EQ(lua("answer(QV.smtp.updateDomain({ addNoExt = { 'x.test\\nother.test OK' } }))").substr(0, 6), "false ");
    ASSERT_EQ(lua("answer(QV.smtp.updateDomain({ delNoExt = { 'ext.test' } }))"), "true nil");
    EXPECT_EQ(send("a@ext.test", "x").substr(0, 12), "REFUSED 554 ");
}

// The catch-all "*" of a domain takes the mail of every address the domain
// has no entry for, as Postfix reads its map ("@domain"), while the
// domain's mailboxes, their aliases and forwards keep their own mail.
TEST_F(MailModules, TheCatchAllTakesUnknownAddressesAndLeavesTheMailboxesTheirOwn)
{
    configure();
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one")), "true nil");
    ASSERT_EQ(both("addMailbox", mailbox("other", "3", "Secret two", "aliases = { 'contact' }")), "true nil");
    ASSERT_EQ(both("addMailbox", mailbox("third", "4", "Secret 3rd", "forwards = { 'info@site.test' }")), "true nil");
    const std::string catchall = "{ name = '*', domain = 'site.test', contract = 'c1', id = '2', mailbox = false, "
                                 "forwards = { 'info@site.test' } }";
    ASSERT_EQ(both("addMailbox", catchall), "true nil");

    // What Postfix finds in the written map, asked with its own tool.
    const std::string forwards = "hash:" + svc.path("/etc/postfix/quintovale/forwards");
    const auto lookup = [&](const std::string& key) {
        return run({"/usr/sbin/postmap", "-c", svc.path("/etc/postfix"), "-q", key, forwards}).out;
    };
    EXPECT_EQ(lookup("@site.test"), "info@site.test\n") << readFile(svc.path("/etc/postfix/quintovale/forwards"));
    EXPECT_EQ(lookup("*@site.test"), "");
    EXPECT_EQ(lookup("other@site.test"), "other@site.test\n");

    EXPECT_EQ(send("nobody@site.test", "to-nobody"), "SENT");
    EXPECT_EQ(send("other@site.test", "to-other"), "SENT");
    EXPECT_EQ(send("contact@site.test", "to-contact"), "SENT");
    EXPECT_EQ(send("third@site.test", "to-third"), "SENT");
    EXPECT_TRUE(delivered("info@site.test", "Secret one", "to-nobody"))
        << readFile(svc.path("/var/log/mail.log")) << readFile(svc.path("/etc/postfix/quintovale/forwards"));
    EXPECT_TRUE(delivered("other@site.test", "Secret two", "to-other")) << readFile(svc.path("/var/log/mail.log"));
    EXPECT_TRUE(delivered("other@site.test", "Secret two", "to-contact"));
    EXPECT_TRUE(delivered("third@site.test", "Secret 3rd", "to-third"));
    EXPECT_TRUE(delivered("info@site.test", "Secret one", "to-third"));
    for (const char* marker : {"to-other", "to-contact"})
        EXPECT_EQ(imap("info@site.test", "Secret one", marker), "FOUND 0") << marker;

    // A mailbox added later keeps its mail too; a maildir for "*" is no
    // one's and is refused.
    ASSERT_EQ(both("addMailbox", mailbox("late", "5", "Secret late")), "true nil");
    EXPECT_EQ(send("late@site.test", "to-late"), "SENT");
    EXPECT_TRUE(delivered("late@site.test", "Secret late", "to-late"));
    EXPECT_EQ(both("addMailbox", mailbox("*", "6", "Secret star")).substr(0, 6), "false ");

    // The whole alias map of the domain, as the panel sends it, keeps the
    // catch-all and the mailboxes their own mail.
    ASSERT_EQ(lua("answer(QV.smtp.fixAliases({ ['site.test'] = { ['*'] = { 'other@site.test' }, "
                  "contact = { 'other@site.test' } } }))"),
        "true nil");
    EXPECT_EQ(lookup("@site.test"), "other@site.test\n");
    EXPECT_EQ(send("someone@site.test", "to-someone"), "SENT");
    EXPECT_EQ(send("info@site.test", "to-info"), "SENT");
    EXPECT_TRUE(delivered("other@site.test", "Secret two", "to-someone")) << readFile(svc.path("/var/log/mail.log"));
    EXPECT_TRUE(delivered("info@site.test", "Secret one", "to-info"));

    // Without the catch-all an unknown address is refused again and the
    // mailboxes' own entries leave the map.
    ASSERT_EQ(lua("answer(QV.smtp.fixAliases({ ['site.test'] = { contact = { 'other@site.test' } } }))"), "true nil");
    EXPECT_EQ(lookup("@site.test"), "");
    EXPECT_EQ(lookup("other@site.test"), "");
    EXPECT_EQ(send("nobody@site.test", "x").substr(0, 12), "REFUSED 550 ");
}

// Mailboxes made one after another by two workers, each of whose Lua
// states keeps what it last wrote of the maps: every mailbox ends up in
// the text and the hashed form of the mailbox and sender maps exactly
// once, one removed leaves them, and neither worker brings back what the
// other took out or loses what the other made. The maps a worker renders
// from its last ones are those a fresh state writes from nothing.
TEST_F(MailModules, ManyMailboxesInARowReachTheMapsOnceAndARemovedOneLeavesThem)
{
    configure();
    // The second worker is a second instance of the module in the same
    // state, with its own memory of the maps.
    const std::string made = lua(
        "package.loaded.postfix = nil\n"
        "local other = {}\n"
        "require('postfix').install(other)\n"
        "local function box(i) return { name = 'box' .. i, domain = 'site.test', contract = 'c1', id = tostring(i),"
        " mailbox = true, password = 'Secret ' .. i, quota = 10, greylist = false, autoresponder = false } end\n"
        "local function add(smtp, i)\n"
        "  local ok, msg = smtp.addMailbox(nil, box(i))\n"
        "  if ok then ok, msg = QV.popimap.addMailbox(nil, box(i)) end\n"
        "  if not ok then error('box' .. i .. ': ' .. tostring(msg)) end\n"
        "end\n"
        "local function remove(smtp, i)\n"
        "  local ok, msg = smtp.deleteMailbox(nil, box(i))\n"
        "  if ok then ok, msg = QV.popimap.deleteMailbox(nil, box(i)) end\n"
        "  if not ok then error('box' .. i .. ': ' .. tostring(msg)) end\n"
        "end\n"
        "for i = 1, 60 do add(i % 7 == 0 and other or QV.smtp, i) end\n"
        // One the first worker made, removed by the second, and one the
        // second made, removed by the first; then each makes one more.
        "remove(other, 30)\n"
        "remove(QV.smtp, 14)\n"
        "add(QV.smtp, 61)\n"
        "add(other, 62)\n"
        "answer(true, nil)");
    ASSERT_EQ(made, "true nil");

    std::set<std::string> want;
    for (int i = 1; i <= 62; ++i)
        if (i != 30 && i != 14)
            want.insert("box" + std::to_string(i) + "@site.test");
    const std::string maps = svc.path("/etc/postfix/quintovale/");
    const auto keysOf = [](const std::string& text) {
        std::multiset<std::string> keys;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != '#')
                keys.insert(line.substr(0, line.find_first_of(" \t")));
        return keys;
    };
    for (const char* name : {"mailboxes", "senders"}) {
        const std::string text = readFile(maps + name);
        const auto inText = keysOf(text);
        EXPECT_EQ(std::set<std::string>(inText.begin(), inText.end()), want) << name << ":\n" << text;
        EXPECT_EQ(inText.size(), want.size()) << name << ": an address in it more than once, or one missing:\n" << text;
        // What Postfix reads: the hashed form, dumped by its own tool.
        const auto dump = run({"/usr/sbin/postmap", "-c", svc.path("/etc/postfix"), "-s", "hash:" + maps + name});
        ASSERT_EQ(dump.status, 0) << dump.out;
        const auto inHash = keysOf(dump.out);
        EXPECT_EQ(std::multiset<std::string>(want.begin(), want.end()), inHash) << name << ":\n" << dump.out;
    }
    EXPECT_EQ(run({"/usr/sbin/postmap", "-c", svc.path("/etc/postfix"), "-q", "box62@site.test",
                  "hash:" + maps + "mailboxes"}).out,
        "c1/62/\n");

    // A fresh state, which knows nothing of the maps, writes the same
    // change's maps from nothing: the same texts, so none is replaced.
    const std::string mailboxes = readFile(maps + "mailboxes"), senders = readFile(maps + "senders");
    struct stat before {};
    ASSERT_EQ(::stat((maps + "mailboxes").c_str(), &before), 0);
    ASSERT_EQ(both("editMailbox", mailbox("box61", "61", "Secret 61")), "true nil");
    struct stat after {};
    ASSERT_EQ(::stat((maps + "mailboxes").c_str(), &after), 0);
    EXPECT_EQ(readFile(maps + "mailboxes"), mailboxes);
    EXPECT_EQ(readFile(maps + "senders"), senders);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the mailbox map was written again with the same text";

    // The removed ones take no mail; the others, made by either worker, do.
    EXPECT_EQ(send("box30@site.test", "x").substr(0, 12), "REFUSED 550 ");
    EXPECT_EQ(send("box14@site.test", "x").substr(0, 12), "REFUSED 550 ");
    EXPECT_EQ(send("box62@site.test", "to-62"), "SENT");
    EXPECT_TRUE(delivered("box62@site.test", "Secret 62", "to-62"));
}

// qvlogparse reads Postfix's own log; the agent's reader of its statistics
// file makes the SMTPSTATS figures from it.
TEST_F(MailModules, LogParserCountsTheDeliveredMailsForTheAgentsReport)
{
    configure();
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one")), "true nil");
    const std::string stats = svc.path("/var/lib/quintovale/smtp.stats");
    std::filesystem::create_directories(svc.path("/var/lib/quintovale"));
    const std::string conf = svc.path("/etc/qvlogparse.conf");
    std::ofstream(conf) << "!PID-FILE: " << svc.path("/run/qvlogparse.pid") << "\n!STATUS-FILE: "
                        << svc.path("/var/lib/quintovale/qvlogparse.status") << "\n"
                        << svc.path("/var/log/mail.log") << "\nOUTPUT-FILE: " << stats << "\n"
                        << "NEW: IfS qmgr\\[\\d+\\]: (\\w+): from=<([^>]*)>, size=(\\d*)\n"
                        << "UPDATE: ItE lmtp\\[\\d+\\]: (\\w+): to=<([^>]*)>.*(status=sent)\n"
                        << "DONE: I qmgr\\[\\d+\\]: (\\w+): removed\n";
    // Its first dump, ten seconds after its start, shows it watches the log.
    svc.startProgram({QVLOGPARSE_BIN, "-d", "-c", conf}, [&] { return std::filesystem::exists(stats); });

    EXPECT_EQ(send("info@site.test", "counted-1"), "SENT");
    EXPECT_EQ(send("info@site.test", "counted-2"), "SENT");
    ASSERT_TRUE(delivered("info@site.test", "Secret one", "counted-", 2));
    time_t last = 0;
    nlohmann::json record;
    EXPECT_TRUE(RealService::eventually([&] {
        Stats::SmtpCheck check = Stats::checkSmtp(stats, ::time(nullptr), last);
        if (!check.data)
            return false;
        for (const auto& r : (*check.data)["data"])
            if (r["addr"] == "info@site.test" && r["m_in"] == 2)
                record = r;
        last = 0;
        return record.is_object();
    })) << readFile(stats);
    EXPECT_GT(record.value("b_in", uint64_t{0}), uint64_t{100}) << record.dump();
}

// Postfix's address resolver keeps the mail domains it read while its
// clients stay connected: a domain that comes or goes with a mailbox must
// reach it at once, not after a minute, or the first mails to the new
// domain are refused as relaying (and mail to a gone one is still taken).
TEST_F(MailModules, ADomainThatComesOrGoesWithAMailboxIsTakenOrRefusedAtOnce)
{
    configure();
    // The resolver answers for the domain before it is one of ours.
    const std::string before = send("info@site.test", "before");
    ASSERT_EQ(before.substr(0, 12), "REFUSED 554 ") << before;
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one")), "true nil");
    std::string first;
    EXPECT_TRUE(RealService::eventually([&] { return (first = send("info@site.test", "first")) == "SENT"; },
                                        std::chrono::seconds(5)))
        << first << "\n" << readFile(svc.path("/var/log/mail.log"));
    EXPECT_TRUE(delivered("info@site.test", "Secret one", "first"));
    ASSERT_EQ(both("deleteMailbox", mailbox("info", "1", "Secret one")), "true nil");
    std::string gone;
    EXPECT_TRUE(RealService::eventually(
        [&] { return (gone = send("info@site.test", "gone")).substr(0, 9) == "REFUSED 5"; }, std::chrono::seconds(5)))
        << gone;
}


// The autoresponder's Sieve script (Dovecot's Pigeonhole): the customer's
// subject and text arrive as they were typed, quotes, backslashes, line
// breaks and a line of a lone dot among them; each sender is answered once,
// a mailing list's mail never.
TEST_F(MailModules, AnAutoresponderAnswersEachSenderOnceAndNeverAList)
{
    // The answer goes to the test's Postfix over SMTP (see dovecot.lua).
    ports.insert(1, " [25] = " + std::to_string(svc.smtpPort()) + ",");
    configure();
    const std::string text = "Back on Monday.\\n\"Quoted\" and a back\\\\slash\\n.\\nStill here; discard;";
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one",
                  "aliases = { 'contact' }, autoresponder = true, autosubject = 'Away: \"out\" \\\\ back', "
                  "automessage = '" + text + "', autoreplyend = '2099-12-31 18:00:00'")),
        "true nil");
    for (const char* who : {"friend", "lister", "third"})
        ASSERT_EQ(both("addMailbox", mailbox(who, who == std::string("friend") ? "2" : who == std::string("lister") ? "3" : "4",
                      "Secret two")), "true nil");

    EXPECT_EQ(send("info@site.test", "first-mail", "plain", "", "", "friend@site.test"), "SENT");
    EXPECT_EQ(send("contact@site.test", "second-mail", "plain", "", "", "friend@site.test"), "SENT");
    ASSERT_TRUE(delivered("info@site.test", "Secret one", "-mail", 2)) << readFile(svc.path("/var/log/dovecot.log"));
    ASSERT_TRUE(delivered("friend@site.test", "Secret two", "Away: \"out\" \\ back"))
        << readFile(svc.path("/var/log/dovecot.log")) << readFile(svc.path("/var/log/mail.log"));
    EXPECT_TRUE(delivered("friend@site.test", "Secret two", "\"Quoted\" and a back\\slash\r\n.\r\nStill here; discard;"));

    // A list's mail gets no answer; a later sender's answer shows that the
    // list mail had its turn.
    EXPECT_EQ(mailclients::send(svc.smtpPort(), "plain", "", "", "lister@site.test", "info@site.test", "list-mail",
                  "lister@site.test\r\nList-Id: <news.site.test>\r\nPrecedence: list"), "SENT");
    EXPECT_EQ(send("info@site.test", "third-mail", "plain", "", "", "third@site.test"), "SENT");
    ASSERT_TRUE(delivered("third@site.test", "Secret two", "Away:"));
    EXPECT_TRUE(delivered("info@site.test", "Secret one", "list-mail"));
    EXPECT_EQ(imap("lister@site.test", "Secret two", "Away:"), "FOUND 0");
    EXPECT_EQ(imap("friend@site.test", "Secret two", "Away:"), "FOUND 1");

    // Switched off, the script goes and mail is answered no more.
    ASSERT_EQ(both("editMailbox", mailbox("info", "1", "Secret one", "aliases = { 'contact' }")), "true nil");
    EXPECT_FALSE(std::filesystem::exists(svc.path("/etc/dovecot/quintovale/sieve/info@site.test.sieve")));
}

// Texts the script must not take: each is refused before anything is
// written, and the mailbox keeps working.
TEST_F(MailModules, AutoresponderTextsThatCannotBeSieveStringsAreRefused)
{
    configure();
    struct Case {
        const char* what;
        std::string fields;
        std::string says;
    } cases[] = {
        {"a line break in the subject", "autosubject = 'Away\\nBcc: x@y', automessage = 'x'", "subject holds a control"},
        {"a control character in the text", "autosubject = 'Away', automessage = 'a\\0b'", "text holds a control"},
        {"text that is not UTF-8", "autosubject = 'Away', automessage = 'caf\\233'", "text is not UTF-8"},
        {"an empty subject", "autosubject = '', automessage = 'x'", "no subject"},
        {"a subject past 128 characters", "autosubject = string.rep('a', 129), automessage = 'x'", "longer than 128"},
        {"an end that is no date", "autosubject = 'a', automessage = 'x', autoreplyend = '2099-12-31\\n'", "end is not"},
    };
    for (const Case& c : cases) {
        const std::string r = both("addMailbox", mailbox("info", "1", "Secret one", "autoresponder = true, " + c.fields));
        EXPECT_EQ(r.substr(0, 6), "false ") << c.what << ": " << r;
        EXPECT_NE(r.find(c.says), std::string::npos) << c.what << ": " << r;
        EXPECT_FALSE(std::filesystem::exists(svc.path("/etc/dovecot/quintovale/sieve/info@site.test.sieve"))) << c.what;
    }
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one")), "true nil");
    EXPECT_EQ(send("info@site.test", "still-taken"), "SENT");
    EXPECT_TRUE(delivered("info@site.test", "Secret one", "still-taken"));
}

// A line of the autoresponder's text longer than a mail's line may be is
// folded before it reaches the script, at a space or, without one, between
// two characters: the answer Pigeonhole makes of the script, as sieve-test
// shows it, has no line past 998 bytes, and none of the text is lost.
TEST_F(MailModules, AnAutoresponderTextsLongLinesAreFoldedToFitAMail)
{
    configure();
    std::string words;
    for (int i = 0; i < 200; ++i)
        words += (i ? " word" : "word") + std::to_string(i);
    std::string accents;
    for (int i = 0; i < 600; ++i)
        accents += "\u00e9";
    const std::string text = words + "\n" + accents + "\n" + std::string(997, 'x') + "\u00e9y\nlast line";
    ASSERT_GT(words.size(), 1200u);
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one", "autoresponder = true, autosubject = 'Away', "
                  "automessage = " + luaText(text))), "true nil");

    // sieve-test runs the script as the mail user would (nobody here), in
    // a directory of its own, and prints the answer it would send.
    TempDir dir("qvsievetest");
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    std::filesystem::create_directory(dir / "mail");
    std::filesystem::permissions(dir / "mail", std::filesystem::perms::all);
    std::ofstream(dir / "dovecot.conf") << "mail_uid = nobody\nmail_gid = nogroup\nmail_location = maildir:"
                                        << (dir / "mail") << "\npostmaster_address = postmaster@site.test\n";
    std::ofstream(dir / "script.sieve") << readFile(svc.path("/etc/dovecot/quintovale/sieve/info@site.test.sieve"));
    std::ofstream(dir / "mail.eml") << "From: friend@other.test\r\nTo: info@site.test\r\nSubject: hi\r\n"
                                       "Message-ID: <1@other.test>\r\n\r\nhello\r\n";
    const RunResult r = run({"/usr/bin/env", "HOME=" + dir.path(), "/usr/bin/sieve-test", "-c", dir / "dovecot.conf",
                             "-e", "-f", "friend@other.test", "-a", "info@site.test", "-r", "info@site.test",
                             dir / "script.sieve", dir / "mail.eml"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string marker = "Content-Transfer-Encoding: 8bit\r\n\r\n";
    const size_t head = r.out.find(marker);
    ASSERT_NE(head, std::string::npos) << r.out;
    const size_t end = r.out.find("\nsieve-test: Info: sieve:", head);
    ASSERT_NE(end, std::string::npos) << r.out;
    const std::string body = r.out.substr(head + marker.size(), end - head - marker.size());
    std::vector<std::string> lines;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        EXPECT_LE(line.size(), 998u) << line.substr(0, 40);
        lines.push_back(line);
    }
    // Folded at spaces, the words come back with a space for each break;
    // the accented letters and the long word without one, each whole.
    std::string wordsBack, rest;
    size_t i = 0;
    for (; i < lines.size() && lines[i].rfind("word", 0) == 0; ++i)
        wordsBack += (wordsBack.empty() ? "" : " ") + lines[i];
    EXPECT_GT(i, 1u) << body;
    EXPECT_EQ(wordsBack, words);
    for (; i < lines.size(); ++i)
        rest += lines[i] + "|";
    EXPECT_EQ(rest, accents.substr(0, 998) + "|" + accents.substr(998) + "|" + std::string(997, 'x') + "|" +
                        "\u00e9y|last line|");
}

// Dovecot's quota warning: a mailbox that fills past the warning level
// finds the warning in its own inbox.
TEST_F(MailModules, AMailboxPastItsWarningLevelGetsTheWarningMail)
{
    configure("", "quotawarning = true");
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one", "quota = 1")), "true nil");
    EXPECT_EQ(send("info@site.test", "small"), "SENT");
    ASSERT_TRUE(delivered("info@site.test", "Secret one", "small"));
    EXPECT_EQ(imap("info@site.test", "Secret one", "% full"), "FOUND 0");
    // Ten mails of 96 KB (one argument of the client may not pass 128 KB)
    // fill the megabyte past 90 %, not past the quota.
    std::string big;
    for (int i = 0; i < 1200; ++i)
        big += std::string(78, 'x') + "\r\n";
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(send("info@site.test", big), "SENT");
    EXPECT_TRUE(delivered("info@site.test", "Secret one", "Your mailbox is 90% full"))
        << readFile(svc.path("/var/log/mail.log")).substr(0, 20000) << readFile(svc.path("/var/log/dovecot.log")).substr(0, 20000);
}

// The sink's envelope of the mail that holds the marker, "<sender>
// <recipient>", or "" while it has not come.
std::string sunkEnvelope(RealService& svc, const std::string& marker)
{
    for (const std::string& mail : svc.sunk()) {
        if (mail.find(marker) == std::string::npos)
            continue;
        std::string out;
        for (const char* field : {"X-Mail-Args: ", "X-Rcpt-Args: "}) {
            const size_t at = mail.find(field);
            if (at == std::string::npos)
                continue;
            const size_t from = at + std::string(field).size();
            std::string args = mail.substr(from, mail.find('\n', from) - from);
            out += (out.empty() ? "" : " ") + args.substr(0, args.find(' '));
        }
        return out;
    }
    return "";
}

// Debian's postsrsd started the way its unit starts it, by the package's
// own launcher, which reads the defaults file under the root; the agent's
// restart goes through this stand-in of the init script. The daemon is
// ended with the test.
class Postsrsd {
public:
    explicit Postsrsd(RealService& svc) : _svc(svc) {}
    ~Postsrsd()
    {
        const int pid = std::atoi(readFile(_svc.path("/run/postsrsd.pid")).c_str());
        if (pid > 0)
            ::kill(pid, SIGTERM);
    }
    void installInitScript()
    {
        const std::string launcher = stockpackage::unpacked("postsrsd") + "/usr/share/postsrsd/postsrsd-systemd-launcher";
        std::filesystem::create_directories(_svc.path("/etc/init.d"));
        std::filesystem::create_directories(_svc.path("/run"));
        const std::string root = _svc.root(), script = _svc.path("/etc/init.d/postsrsd");
        std::ofstream(script) << "#!/bin/sh\npid=" << root << "/run/postsrsd.pid\n"
            << "if [ -s \"$pid\" ]; then p=$(cat \"$pid\"); kill \"$p\" 2>/dev/null\n"
            << "  i=0; while kill -0 \"$p\" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done; fi\n"
            << "rm -f \"$pid\"\n[ \"$1\" = stop ] && exit 0\n"
            << "sed 's|/etc/default/postsrsd|" << root << "/etc/default/postsrsd|g' " << launcher << " > " << root
            << "/run/postsrsd-launcher\n"
            << "setsid sh " << root << "/run/postsrsd-launcher >>" << root
            << "/var/log/postsrsd.log 2>&1 </dev/null &\necho $! > \"$pid\"\n";
        ::chmod(script.c_str(), 0755);
    }

private:
    RealService& _svc;
};

// Forwarded mail leaves with its sender rewritten into the host name,
// signed with a secret the agent made on the host; the bounce to that
// address goes back to the first sender, a forged one is refused, and the
// server's own domains keep their senders.
TEST_F(MailModules, AForwardedMailLeavesWithARewrittenSenderAndItsBounceFindsTheWayBack)
{
    ports.insert(1, " [10001] = " + std::to_string(freePort()) + ", [10002] = " + std::to_string(freePort()) + ",");
    configure();
    svc.relayToSink();
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one")), "true nil");
    ASSERT_EQ(both("addMailbox", "{ name = 'fwd', domain = 'site.test', contract = 'c1', id = '2', mailbox = false, "
                                 "forwards = { 'srs=far@remote.test' } }"),
        "true nil");
    const std::string srsOn = smtpConfig("hostname = 'mx.qvtest.example', srs = true");
    const std::string mainCf = readFile(svc.path("/etc/postfix/main.cf"));

    // Switched on where it cannot start: refused, and Postfix is left as
    // it was rather than asking a table that nobody answers.
    Postsrsd srsd(svc);
    const std::string refused = lua("answer(QV.smtp.configure(" + srsOn + "))");
    EXPECT_EQ(refused.rfind("false SRS is switched on, but postsrsd cannot be restarted", 0), 0u) << refused;
    EXPECT_EQ(readFile(svc.path("/etc/postfix/main.cf")), mainCf);
    const std::string noHost = lua("answer(QV.smtp.configure(" + smtpConfig("srs = true") + "))");
    EXPECT_EQ(noHost.rfind("false SRS needs the server's host name", 0), 0u) << noHost;

    srsd.installInitScript();
    ASSERT_EQ(lua("answer(QV.smtp.configure(" + srsOn + "))"), "true " + noSubmission())
        << readFile(svc.path("/var/log/postsrsd.log"));
    // The secret is the agent's own, made on the host, root's alone.
    struct stat st {};
    ASSERT_EQ(::stat(svc.path("/etc/postsrsd.secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string secret = readFile(svc.path("/etc/postsrsd.secret"));
    EXPECT_GE(secret.size(), 40u);
    if (std::filesystem::exists("/etc/postsrsd.secret") && ::access("/etc/postsrsd.secret", R_OK) == 0) {
        EXPECT_NE(secret, readFile("/etc/postsrsd.secret"));
    }

    EXPECT_EQ(send("fwd@site.test", "srs-forwarded", "plain", "", "", "ext@sender.test"), "SENT");
    std::string envelope;
    ASSERT_TRUE(RealService::eventually([&] { return !(envelope = sunkEnvelope(svc, "srs-forwarded")).empty(); }))
        << readFile(svc.path("/var/log/mail.log"));
    ASSERT_EQ(envelope.rfind("<SRS0=", 0), 0u) << envelope;
    EXPECT_NE(envelope.find("=sender.test=ext@mx.qvtest.example> <far@remote.test>"), std::string::npos) << envelope;
    const std::string srsAddress = envelope.substr(1, envelope.find('>') - 1);

    // A mailbox's own domain is not rewritten.
    EXPECT_EQ(send("fwd@site.test", "srs-own", "plain", "", "", "info@site.test"), "SENT");
    ASSERT_TRUE(RealService::eventually([&] { return !sunkEnvelope(svc, "srs-own").empty(); }));
    EXPECT_EQ(sunkEnvelope(svc, "srs-own"), "<info@site.test> <far@remote.test>");

    // The bounce to the rewritten address goes back to the first sender.
    EXPECT_EQ(send(srsAddress, "srs-bounce", "plain", "", "", ""), "SENT") << readFile(svc.path("/var/log/mail.log"));
    ASSERT_TRUE(RealService::eventually([&] { return !sunkEnvelope(svc, "srs-bounce").empty(); }))
        << readFile(svc.path("/var/log/mail.log"));
    EXPECT_EQ(sunkEnvelope(svc, "srs-bounce"), "<> <ext@sender.test>");
    // One whose signature does not hold is no way to relay through us.
    std::string forged = srsAddress;
    forged.replace(5, 4, forged.substr(5, 4) == "AAAA" ? "BBBB" : "AAAA");
    EXPECT_EQ(send(forged, "srs-forged", "plain", "", "", "").substr(0, 12), "REFUSED 550 ") << forged;

    // Configured again, the secret stays and the daemon's answer with it.
    ASSERT_EQ(lua("answer(QV.smtp.configure(" + srsOn + "))"), "true " + noSubmission());
    EXPECT_EQ(readFile(svc.path("/etc/postsrsd.secret")), secret);
    EXPECT_EQ(lua("local r = QV.smtp.detect()[1] answer(r.srs ~= nil, r.units.srs)"), "true postsrsd.service");
}

// A contract's mail lock: its mailboxes take no mail and log in nowhere
// (IMAP, POP3, SMTP AUTH), also one made while it holds; another
// contract's are untouched, and unlocked all of it works again.
TEST_F(MailModules, ALockedContractsMailboxesNeitherReceiveNorLogIn)
{
    auto [crt, key] = certificate("mx");
    configure("ssl = true, sslmode = 1, ssl_crt = " + luaText(crt) + ", ssl_key = " + luaText(key));
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one", "aliases = { 'contact' }")), "true nil");
    ASSERT_EQ(both("addMailbox", "{ name = 'desk', domain = 'other.test', contract = 'c2', id = '7', mailbox = true, "
                                 "password = 'Secret two', quota = 10 }"),
        "true nil");
    const auto lock = [&](const std::string& contract, bool locked) {
        return lua("local req = { subscription = " + luaText(contract) + ", locked = " + (locked ? "true" : "false") +
            " }\nlocal ok, msg = QV.smtp.editlock(req)\nif ok then ok, msg = QV.popimap.editlock(req) end\n"
            "answer(ok, msg)");
    };
    const auto login = [&](const std::string& user, const std::string& pw) { return imap(user, pw, "never-there"); };
    const auto smtpAuth = [&](const std::string& user, const std::string& pw) {
        return send("desk@other.test", "via-auth", "tlsauth", user, pw, user).substr(0, 12);
    };

    ASSERT_EQ(lock("c1", true), "true nil");
    EXPECT_EQ(send("info@site.test", "while-locked").substr(0, 12), "REFUSED 550 ");
    EXPECT_EQ(send("contact@site.test", "while-locked").substr(0, 12), "REFUSED 550 ");
    EXPECT_EQ(login("info@site.test", "Secret one").substr(0, 12), "LOGIN FAILED");
    EXPECT_EQ(mailclients::pop3Count(svc.pop3Port(), "info@site.test", "Secret one").rfind("COUNT", 0),
        std::string::npos);
    EXPECT_EQ(smtpAuth("info@site.test", "Secret one"), "REFUSED 535 ");
    // A mailbox the contract gains while locked is locked as well.
    ASSERT_EQ(both("addMailbox", mailbox("late", "3", "Secret late")), "true nil");
    EXPECT_EQ(login("late@site.test", "Secret late").substr(0, 12), "LOGIN FAILED");
    EXPECT_EQ(send("late@site.test", "x").substr(0, 12), "REFUSED 550 ");
    // Renamed while locked, it stays locked under its new address.
    ASSERT_EQ(both("editMailbox", mailbox("later", "3", "Secret late", "old_addr = 'late@site.test'")), "true nil");
    EXPECT_EQ(login("later@site.test", "Secret late").substr(0, 12), "LOGIN FAILED");
    // The other contract's mailbox is not.
    EXPECT_EQ(send("desk@other.test", "other-contract"), "SENT");
    EXPECT_TRUE(delivered("desk@other.test", "Secret two", "other-contract"));
    EXPECT_EQ(smtpAuth("desk@other.test", "Secret two"), "SENT");

    ASSERT_EQ(lock("c1", false), "true nil");
    EXPECT_EQ(send("info@site.test", "unlocked-direct"), "SENT");
    EXPECT_EQ(send("contact@site.test", "unlocked-alias"), "SENT");
    EXPECT_TRUE(delivered("info@site.test", "Secret one", "unlocked-direct"));
    EXPECT_TRUE(delivered("info@site.test", "Secret one", "unlocked-alias"));
    EXPECT_EQ(login("later@site.test", "Secret late"), "FOUND 0");
    EXPECT_EQ(login("late@site.test", "Secret late").substr(0, 12), "LOGIN FAILED");
    EXPECT_EQ(smtpAuth("info@site.test", "Secret one"), "SENT");

    // Requests the scripts do not take change nothing.
    for (const char* bad : {"{ subscription = '../c1', locked = true }", "{ subscription = 'c1' }",
             "{ subscription = 'c1', locked = 'yes' }", "{ locked = true }"}) {
        EXPECT_EQ(lua(std::string("answer(QV.smtp.editlock(") + bad + "))").substr(0, 6), "false ") << bad;
        EXPECT_EQ(lua(std::string("answer(QV.popimap.editlock(") + bad + "))").substr(0, 6), "false ") << bad;
    }
    EXPECT_EQ(login("info@site.test", "Secret one"), "FOUND 0");
}

// A parked address (its host name went) takes no mail under its address or
// its alias and no login, and keeps its mail: changed back into a mailbox
// it finds what it held.
TEST_F(MailModules, AParkedMailboxTakesNoMailAndKeepsWhatItHeld)
{
    configure();
    const std::string box = mailbox("info", "1", "Secret one", "aliases = { 'contact' }");
    ASSERT_EQ(both("addMailbox", box), "true nil");
    ASSERT_EQ(send("info@site.test", "before-parking"), "SENT");
    ASSERT_TRUE(delivered("info@site.test", "Secret one", "before-parking"));

    ASSERT_EQ(both("editMailbox", "{ name = 'info', domain = 'site.test', contract = 'c1', id = '1', parking = true, "
                                  "mailbox = true }"),
        "true nil");
    for (const char* to : {"info@site.test", "contact@site.test"}) {
        std::string parked;
        EXPECT_TRUE(RealService::eventually(
            [&] { return (parked = send(to, "while-parked")).substr(0, 9) == "REFUSED 5"; }, std::chrono::seconds(5)))
            << to << ": " << parked;
    }
    EXPECT_EQ(imap("info@site.test", "Secret one", "before-parking").substr(0, 12), "LOGIN FAILED");
    EXPECT_TRUE(std::filesystem::is_directory(svc.path("/var/mail/c1/1")));

    ASSERT_EQ(both("editMailbox", box), "true nil");
    EXPECT_TRUE(delivered("info@site.test", "Secret one", "before-parking"));
}

// The server's archiving switches: a mailbox's archive address gets its
// copies only while the server offers them.
TEST_F(MailModules, ArchiveCopiesGoOnlyWhileTheServerOffersThem)
{
    configure();
    ASSERT_EQ(both("addMailbox", mailbox("archive", "2", "Secret two")), "true nil");
    ASSERT_EQ(both("addMailbox", mailbox("info", "1", "Secret one", "bccIn = 'archive@site.test'")), "true nil");
    ASSERT_EQ(send("info@site.test", "copies-off"), "SENT");
    ASSERT_TRUE(delivered("info@site.test", "Secret one", "copies-off"));

    std::string offered = smtpConfig();
    offered.replace(offered.find("bccIn = false"), 13, "bccIn = true");
    ASSERT_EQ(lua("answer(QV.smtp.configure(" + offered + "))"), "true " + noSubmission());
    ASSERT_EQ(send("info@site.test", "copies-on"), "SENT");
    EXPECT_TRUE(delivered("archive@site.test", "Secret two", "copies-on")) << readFile(svc.path("/var/log/mail.log"));
    EXPECT_TRUE(delivered("info@site.test", "Secret one", "copies-on"));
    EXPECT_EQ(imap("archive@site.test", "Secret two", "copies-off"), "FOUND 0");
}

} // namespace

} // namespace mailmodules_test
