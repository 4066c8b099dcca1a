// A mail domain's DKIM key through the running agent: the Lua scripts of
// the source tree install it for Debian's OpenDKIM under a private root
// (tables, the key the opendkim user's alone), OpenDKIM takes the
// configuration, opendkim-testkey finds the key's public half in the zone
// served by the test's named, and switching DKIM off removes it again.
// No request is answered; hostile names and keys change nothing.

#include "agent/AgentPanel.h"
#include "RealService.h"
#include "ServiceFixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>

namespace dkimagent_test {

namespace {

using namespace servicetest;
using agenttest::FakePanel;
using agenttest::Packet;
using nlohmann::json;

class DkimAgent : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        svc = std::make_unique<RealService>();
        // The name server from Debian's configuration.
        svc->stockNamed();
        svc->startOpendkim(svc->named(0).port);
        const std::string script = QV_LUA_SCRIPT;
        setenv("QV_LUA_PATH", script.substr(0, script.rfind('/')).c_str(), 1);
        unsetenv("QV_LUA_JOURNAL");
        setenv("QV_LUA_ROOT", svc->root().c_str(), 1);
        const std::string ports = svc->namedPorts(0) + ",953=" + std::to_string(svc->named(0).controlPort);
        setenv("QV_LUA_PORTS", ports.c_str(), 1);
        panel = std::make_unique<FakePanel>(tmp / "panel.sock");
        auto k = run({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
            tmp / "dkim.key"});
        ASSERT_EQ(k.status, 0) << k.out;
        key = readFile(tmp / "dkim.key");
        auto p = run({"/bin/sh", "-c", "openssl pkey -in '" + tmp / "dkim.key" + "' -pubout -outform DER | base64 -w0"});
        publicKey = p.out;
    }

    void TearDown() override
    {
        ServiceTest::TearDown();
        unsetenv("QV_LUA_PATH");
        unsetenv("QV_LUA_ROOT");
        unsetenv("QV_LUA_PORTS");
        panel.reset();
        svc.reset();
    }

    void start()
    {
        auto r = run({QUINTOVALE_BIN, "-c", writeConfig("server = socket:" + tmp / "panel.sock" + "\n")});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(panel->waitForCmd("SYSINFO", nullptr, 60)) << readFile(tmp / "quintovale.log");
    }

    // The zone road.example on the test's named with the DKIM record, as
    // the panel's push brings it.
    void serveZone()
    {
        const std::string secret = run({"/usr/bin/openssl", "rand", "-base64", "16"}).out;
        json keys = {{"cmd", "updateKeys"}, {"id", -1},
            {"keys", {{"Quintovale", {{"secret", secret.substr(0, secret.find('\n'))}, {"algorithm", "hmac-md5"}}}}}};
        Packet answer;
        ASSERT_TRUE(panel->send("QV.dns.update", keys, 1));
        ASSERT_TRUE(panel->waitForAnswer("QV.dns.update.status", 1, &answer, 60));
        ASSERT_EQ(answer.data["status"], true) << answer.data.dump();
        json rr;
        rr[""] = {{"ns", {{{"data", "ns1.example.net"}}}}};
        rr["sel1._domainkey"] = {{"txt", {{{"data", "v=DKIM1; k=rsa; p=" + publicKey}}}}};
        json zone = {{"cmd", "addZone"}, {"id", 2}, {"zone", "road.example"}, {"type", "master"},
            {"email", "hostmaster@road.example"}, {"master", "ns1.example.net"}, {"serial", 1}, {"rr", rr}};
        ASSERT_TRUE(panel->send("QV.dns.update", zone, 2));
        ASSERT_TRUE(panel->waitForAnswer("QV.dns.update.status", 2, &answer, 60));
        ASSERT_EQ(answer.data["status"], true) << answer.data.dump();
    }

    std::string keyFile() const { return svc->path("/etc/opendkim/quintovale/keys/road.example.private"); }
    std::string table(const char* name) const { return readFile(svc->path(std::string("/etc/opendkim/quintovale/") + name)); }

    // Waits for the agent's log line of the script call.
    bool logged(const std::string& text, size_t from)
    {
        return waitFor([&] {
            const std::string l = readFile(tmp / "quintovale.log");
            return l.size() > from && l.find(text, from) != std::string::npos;
        });
    }
    size_t logSize() const { return readFile(tmp / "quintovale.log").size(); }

    std::unique_ptr<RealService> svc;
    std::unique_ptr<FakePanel> panel;
    std::string key;
    std::string publicKey;
};

TEST_F(DkimAgent, AKeyIsInstalledForOpenDkimFoundInTheZoneAndRemovedAgain)
{
    start();
    serveZone();
    size_t from = logSize();
    const size_t packets = panel->packets().size();
    ASSERT_TRUE(panel->send("QV.dkim.update",
        {{"domain", "road.example"}, {"dkim", true}, {"selector", "sel1"}, {"key", key}}, 5));
    ASSERT_TRUE(logged("QV.dkim.addDomain(road.example) OK", from)) << readFile(tmp / "quintovale.log");
    // The log names the domain, never the key.
    EXPECT_EQ(readFile(tmp / "quintovale.log").find("PRIVATE KEY"), std::string::npos);

    EXPECT_NE(table("KeyTable").find("sel1._domainkey.road.example road.example:sel1:" + keyFile()), std::string::npos)
        << table("KeyTable");
    EXPECT_NE(table("SigningTable").find("*@road.example sel1._domainkey.road.example"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(keyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, getpwnam("opendkim")->pw_uid);
    EXPECT_EQ(readFile(keyFile()), key);
    auto check = run({"/usr/sbin/opendkim", "-n", "-x", svc->path("/etc/opendkim.conf")});
    EXPECT_EQ(check.status, 0) << check.out;
    // The key's public half, served by named, matches the installed key.
    auto test = run({"/usr/sbin/opendkim-testkey", "-x", svc->path("/etc/opendkim.conf"), "-d", "road.example", "-s",
        "sel1", "-k", keyFile(), "-vvv"});
    EXPECT_EQ(test.status, 0) << test.out;
    EXPECT_NE(test.out.find("key OK"), std::string::npos) << test.out;

    // DKIM off: the domain leaves the tables and its key goes.
    from = logSize();
    ASSERT_TRUE(panel->send("QV.dkim.update", {{"domain", "road.example"}, {"dkim", false}}, 6));
    ASSERT_TRUE(logged("QV.dkim.deleteDomain(road.example) OK", from));
    EXPECT_EQ(table("KeyTable").find("road.example"), std::string::npos);
    EXPECT_EQ(table("SigningTable").find("road.example"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(keyFile()));
    // No request had an answer.
    for (size_t i = packets; i < panel->packets().size(); ++i)
        EXPECT_NE(panel->packets()[i].cmd, "QV.dkim.update.status");
}

TEST_F(DkimAgent, HostileNamesAndKeysChangeNothing)
{
    start();
    struct Case {
        const char* what;
        json request;
    } cases[] = {
        {"domain with a line feed", {{"domain", "road.example\n*@evil.example"}, {"dkim", true}, {"selector", "sel1"}}},
        {"domain with a path", {{"domain", "../../etc/shadow"}, {"dkim", true}, {"selector", "sel1"}}},
        {"selector with a blank", {{"domain", "road.example"}, {"dkim", true}, {"selector", "sel1 evil"}}},
        {"selector with a colon", {{"domain", "road.example"}, {"dkim", true}, {"selector", "a:/etc/shadow"}}},
        {"key that is no PEM", {{"domain", "road.example"}, {"dkim", true}, {"selector", "sel1"},
            {"key", "not a key\nKeyTable /etc/shadow"}}},
        {"PEM that is no key", {{"domain", "road.example"}, {"dkim", true}, {"selector", "sel1"},
            {"key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.request.contains("key"))
            c.request["key"] = key;
        const size_t from = logSize();
        ASSERT_TRUE(panel->send("QV.dkim.update", c.request, 9));
        EXPECT_TRUE(logged(") ERROR", from)) << readFile(tmp / "quintovale.log");
    }
    EXPECT_EQ(table("KeyTable").find("road.example"), std::string::npos) << table("KeyTable");
    EXPECT_FALSE(std::filesystem::exists(svc->path("/etc/opendkim/quintovale/keys/road.example.private")));
    EXPECT_FALSE(std::filesystem::exists(svc->path("/etc/shadow.private")));
    auto check = run({"/usr/sbin/opendkim", "-n", "-x", svc->path("/etc/opendkim.conf")});
    EXPECT_EQ(check.status, 0) << check.out;

    // DKIM on without a key: the handler throws before any script runs,
    // and the router answers the request with its error.
    Packet answer;
    ASSERT_TRUE(panel->send("QV.dkim.update", {{"domain", "road.example"}, {"dkim", true}, {"selector", "sel1"}}, 12));
    ASSERT_TRUE(panel->waitForAnswer("QV.dkim.update.status", 12, &answer, 60));
    EXPECT_EQ(answer.data["success"], false) << answer.data.dump();
    // A dkim that is no boolean, likewise.
    ASSERT_TRUE(panel->send("QV.dkim.update", {{"domain", "road.example"}, {"dkim", "yes"}}, 13));
    ASSERT_TRUE(panel->waitForAnswer("QV.dkim.update.status", 13, &answer, 60));
    EXPECT_EQ(answer.data["success"], false) << answer.data.dump();
}

// The agent reports the signer it found beside Postfix, so that the panel
// offers DKIM; Postfix, configured with DKIM on, hands its mail to
// OpenDKIM at the socket opendkim.conf names, which checks the signature
// a mail brings against the zone's key. A mail submitted on the host
// carries no login that owns its sender (any web space could have written
// it) and is not signed; the mailboxes' submissions are
// (MailModules.AMailboxSendsAndIsSignedOnlyAsTheAddressesItsContractOwns).
// A socket Postfix's chrooted daemons cannot reach is refused, not
// written.
TEST_F(DkimAgent, PostfixWithDkimOnSignsThroughTheReportedOpenDkim)
{
    svc->startPostfix();
    // OpenDKIM, as its own user, reads its tables and keys below the
    // private root, as it does below / on a host.
    ASSERT_EQ(::chmod(svc->root().c_str(), 0711), 0);
    const std::string postfixDir = svc->path("/etc/postfix");
    // The test keeps each accepted mail in the hold queue to read it.
    ASSERT_EQ(run({"/usr/sbin/postconf", "-c", postfixDir, "-e", "header_checks = static:HOLD"}).status, 0);
    Packet sysinfo;
    auto r = run({QUINTOVALE_BIN, "-c", writeConfig("server = socket:" + tmp / "panel.sock" + "\n")});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(panel->waitForCmd("SYSINFO", &sysinfo, 60)) << readFile(tmp / "quintovale.log");
    const json& smtp = sysinfo.data["smtpserver"];
    ASSERT_TRUE(smtp.is_array() && !smtp.empty()) << sysinfo.data.dump();
    const std::string version = run({"/bin/sh", "-c", "/usr/sbin/opendkim -V | sed -n 's/.*Filter v//p'"}).out;
    EXPECT_EQ(smtp[0].value("dkim", ""), version.substr(0, version.find('\n'))) << smtp.dump();
    EXPECT_EQ(smtp[0]["units"].value("dkim", ""), "opendkim.service") << smtp.dump();

    serveZone();
    const size_t from = logSize();
    ASSERT_TRUE(panel->send("QV.dkim.update",
        {{"domain", "road.example"}, {"dkim", true}, {"selector", "sel1"}, {"key", key}}, 5));
    ASSERT_TRUE(logged("QV.dkim.addDomain(road.example) OK", from)) << readFile(tmp / "quintovale.log");

    json configure = {{"server", "postfix"}, {"revision", 3}, {"ips", {"127.0.0.1"}}, {"msgsize", 25},
        {"hideIp", false}, {"antivirus", false}, {"spamfilter", false}, {"greylist", false}, {"dkim", true},
        {"srs", false}, {"dane", false}, {"limit", false}, {"subaddr", false}, {"bccIn", false}, {"bccOut", false}};
    Packet answer;
    ASSERT_TRUE(panel->send("QV.smtp.configure", configure, 21));
    ASSERT_TRUE(panel->waitForAnswer("QV.smtp.configure.status", 21, &answer, 60));
    ASSERT_EQ(answer.data["status"], true) << answer.data.dump();
    const std::string milter = "inet:127.0.0.1:" + std::to_string(svc->milterPort()) + "\n";
    EXPECT_EQ(run({"/usr/sbin/postconf", "-c", postfixDir, "-h", "smtpd_milters"}).out, milter);
    EXPECT_EQ(run({"/usr/sbin/postconf", "-c", postfixDir, "-h", "non_smtpd_milters"}).out, milter);

    // A mail from the domain, submitted on the host with a signature it
    // made up: OpenDKIM checks that one and adds none of its own. Postfix
    // reloads gracefully: a cleanup process started before the reload may
    // still take the first mail without the milters, so mails are sent
    // until one passed through a process of the new configuration.
    std::string headers;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string subject = "unsigned " + std::to_string(attempt);
        auto submitted = run({"/bin/sh", "-c",
            "printf 'DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=road.example; s=sel1; h=from; bh=AAAA; "
            "b=AAAA\\nFrom: info@road.example\\nTo: someone@elsewhere.example\\nSubject: " + subject +
            "\\n\\nbody\\n' | MAIL_CONFIG='" + postfixDir +
            "' /usr/sbin/sendmail -f info@road.example someone@elsewhere.example"});
        ASSERT_EQ(submitted.status, 0) << submitted.out;
        ASSERT_TRUE(waitFor([&] {
            const std::string held = run({"/bin/sh", "-c", "/usr/sbin/postqueue -c '" + postfixDir + "' -j"}).out;
            std::istringstream lines(held);
            for (std::string line; std::getline(lines, line);) {
                const json entry = json::parse(line, nullptr, false);
                if (!entry.is_object() || entry.value("queue_name", "") != "hold")
                    continue;
                const std::string text = run({"/usr/sbin/postcat", "-c", postfixDir, "-hq",
                    entry["queue_id"].get<std::string>()}).out;
                if (text.find("Subject: " + subject + "\n") != std::string::npos) {
                    headers = text;
                    return true;
                }
            }
            return false;
        }, 60)) << readFile(svc->path("/var/log/mail.log"));
        if (headers.find("Authentication-Results:") != std::string::npos)
            break;
    }
    EXPECT_NE(headers.find("Authentication-Results:"), std::string::npos) << headers;
    EXPECT_NE(headers.find("dkim=fail"), std::string::npos) << headers;
    const size_t own = headers.find("DKIM-Signature:");
    EXPECT_EQ(headers.find("DKIM-Signature:", own + 1), std::string::npos) << headers;

    // DKIM off takes the milters out again.
    configure["dkim"] = false;
    configure["revision"] = 4;
    ASSERT_TRUE(panel->send("QV.smtp.configure", configure, 22));
    ASSERT_TRUE(panel->waitForAnswer("QV.smtp.configure.status", 22, &answer, 60));
    ASSERT_EQ(answer.data["status"], true) << answer.data.dump();
    EXPECT_EQ(run({"/usr/sbin/postconf", "-c", postfixDir, "-h", "smtpd_milters"}).out, "\n");

    // Debian's own socket lies outside the queue directory: refused with
    // the reason, and Postfix keeps what it had.
    const std::string conf = svc->path("/etc/opendkim.conf");
    std::string text = readFile(conf);
    const size_t at = text.find("Socket inet:");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, text.find('\n', at) - at, "Socket local:/run/opendkim/opendkim.sock");
    std::ofstream(conf, std::ios::trunc) << text;
    configure["dkim"] = true;
    configure["revision"] = 5;
    ASSERT_TRUE(panel->send("QV.smtp.configure", configure, 23));
    ASSERT_TRUE(panel->waitForAnswer("QV.smtp.configure.status", 23, &answer, 60));
    EXPECT_EQ(answer.data["status"], false) << answer.data.dump();
    EXPECT_NE(answer.data.value("msg", "").find("outside Postfix's queue directory"), std::string::npos)
        << answer.data.dump();
    EXPECT_EQ(run({"/usr/sbin/postconf", "-c", postfixDir, "-h", "smtpd_milters"}).out, "\n");
}

} // namespace

} // namespace dkimagent_test
