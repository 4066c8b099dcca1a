// A mail domain's DKIM key through the running agent: the Lua scripts of
// the source tree install it for Debian's OpenDKIM under a private root
// (tables, the key the opendkim user's alone), OpenDKIM takes the
// configuration, opendkim-testkey finds the key's public half in the zone
// served by the test's named, and switching DKIM off removes it again.
// No request is answered; hostile names and keys change nothing.

#include "AgentPanel.h"
#include "RealService.h"
#include "ServiceFixture.h"

#include <gtest/gtest.h>

#include <pwd.h>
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
        svc->startNamed();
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

} // namespace

} // namespace dkimagent_test
