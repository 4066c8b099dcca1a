// The agent of a name server as a stand-in panel drives it, with the Lua
// scripts of the source tree configuring Debian's named under a private
// root: the configuration and its revision, the keys, a primary zone with
// every record type the panel writes (read back with dig), host changes
// as dynamic updates through the agent's own client (cross-checked with
// Debian's nsupdate), a secondary that takes the zone by a TSIG transfer,
// the last good configuration kept when named's checkers refuse a new
// one, and hostile names and data refused before they reach a file.

#include "agent/AgentPanel.h"
#include "RealService.h"
#include "ServiceFixture.h"

#include "agent/handlers/DnsHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sched.h>
#include <thread>
#include <sys/stat.h>

namespace dnsagent_test {

namespace {

using namespace servicetest;
using agenttest::FakePanel;
using agenttest::Packet;
using nlohmann::json;

// Standard Base64 of 16 random bytes, and the bytes.
std::string dnsAgentSecret()
{
    auto r = run({"/usr/bin/openssl", "rand", "-base64", "16"});
    return r.out.substr(0, r.out.find('\n'));
}

class DnsAgent : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        svc = std::make_unique<RealService>();
        // The panel host's name server from Debian's configuration, and a
        // second one of the test's own as a managed secondary.
        svc->stockNamed();
        svc->ownNamed(svc->path("/secondary"));
        const std::string script = QV_LUA_SCRIPT;
        setenv("QV_LUA_PATH", script.substr(0, script.rfind('/')).c_str(), 1);
        unsetenv("QV_LUA_JOURNAL");
        setenv("QV_LUA_ROOT", svc->root().c_str(), 1);
        const std::string ports = svc->namedPorts(0) + ",953=" + std::to_string(svc->named(0).controlPort);
        setenv("QV_LUA_PORTS", ports.c_str(), 1);
        panel = std::make_unique<FakePanel>(tmp / "panel.sock");
        secret = dnsAgentSecret();
        xfrSecret = dnsAgentSecret();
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

    void start(Packet* sysinfo = nullptr)
    {
        auto r = run({QUINTOVALE_BIN, "-c", writeConfig("server = socket:" + tmp / "panel.sock" + "\n")});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(panel->waitForCmd("SYSINFO", sysinfo, 60)) << readFile(tmp / "quintovale.log");
    }

    json ask(const std::string& cmd, const json& data)
    {
        Packet answer;
        const uint32_t task = ++lastTask;
        EXPECT_TRUE(panel->send(cmd, data, task));
        EXPECT_TRUE(panel->waitForAnswer(cmd + ".status", task, &answer, 60)) << readFile(tmp / "quintovale.log");
        return answer.data;
    }

    json keys()
    {
        return {{"cmd", "updateKeys"}, {"id", -1},
            {"keys", {{"Quintovale", {{"secret", secret}, {"algorithm", "hmac-md5"}}},
                         {"xfr-road", {{"secret", xfrSecret}, {"algorithm", "hmac-sha256"}}}}}};
    }

    // The zone as the panel's push sends it to its primary.
    json zone() const
    {
        json rr;
        rr[""] = {{"ns", {{{"data", "ns1.road.example"}}, {{"data", "ns2.example.net"}}}},
            {"a", {{{"data", "192.0.2.1"}}}},
            {"mx", {{{"data", "mail.example.net"}, {"prio", 10}}}},
            {"txt", {{{"data", "v=spf1 a mx -all"}}, {{"data", longText}}}},
            {"caa", {{{"flag", 0}, {"property", "issue"}, {"data", "ca.example.net"}}}}};
        rr["ns1"] = {{"a", {{{"data", "192.0.2.53"}}}}};
        rr["www"] = {{"a", {{{"data", "192.0.2.80"}}}}, {"aaaa", {{{"data", "2001:db8::80"}, {"ttl", 120}}}}};
        rr["_sip._tcp"] = {{"srv", {{{"prio", 0}, {"weight", 5}, {"port", 5060}, {"data", "sip.example.net"}}}}};
        rr["_25._tcp.mail"] = {{"tlsa", {{{"usage", 3}, {"selector", 1}, {"matchtype", 1},
            {"data", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}}}}};
        rr["ftp"] = {{"cname", {{"data", "www.road.example"}}}};
        return {{"cmd", "addZone"}, {"id", 57}, {"zone", "road.example"}, {"type", "master"},
            {"transfer", {{"keys", {"xfr-road"}}}}, {"refresh", 3600}, {"retry", 600}, {"expire", 604800},
            {"minttl", 300}, {"rrttl", 3600}, {"email", "hostmaster@road.example"}, {"master", "ns1.road.example"},
            {"serial", 2026121901}, {"rr", rr}, {"logposMax", 63}};
    }

    // dig's short answer, its lines sorted: named turns a set round.
    std::string dig(const std::string& name, const std::string& type) const
    {
        std::istringstream in(svc->named(0).dig(name, type));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (const auto& l : lines)
            out += l + "\n";
        return out;
    }

    // Runs Lua with the scripts of the secondary's host: its root, its
    // rndc, and port 53 where its primary listens.
    std::string secondaryLua(const std::string& body)
    {
        const RealService::Named& s = svc->named(1);
        const std::string script = s.root + "/test.lua";
        std::ofstream(script) << "QV.quintovale.root = " << luaText(s.root) << "\n"
                              << "QV.quintovale.ports = { [53] = " << svc->named(0).port << ", [953] = "
                              << s.controlPort << " }\n"
                              << "dofile(QV.quintovale.lua_path .. '/quintovale.lua')\n"
                              << body << "\n";
        auto r = run({"/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "QV_LUA_PATH=" QV_LUA_SOURCE_DIR,
            QVLUA_BIN, script});
        const auto at = r.out.rfind("RESULT ");
        return at == std::string::npos ? "no result: " + r.out : r.out.substr(at + 7, r.out.find('\n', at) - at - 7);
    }

    std::unique_ptr<RealService> svc;
    std::unique_ptr<FakePanel> panel;
    std::string secret;
    std::string xfrSecret;
    uint32_t lastTask = 100;
    const std::string longText = std::string(200, 'a') + std::string(100, 'b');
};

TEST_F(DnsAgent, AZoneIsServedUpdatedAndTransferredToItsSecondary)
{
    Packet sysinfo;
    start(&sysinfo);
    // The host's named, reported by the number the panel keeps (at most
    // ten characters), not by Debian's whole version text.
    ASSERT_TRUE(sysinfo.data.contains("dnsserver")) << sysinfo.data.dump();
    const std::string version = sysinfo.data["dnsserver"][0].value("binversion", "");
    EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+(\\.[0-9]+)+")) && version.size() <= 10)
        << sysinfo.data["dnsserver"].dump();
    // The configuration: its revision is confirmed, and named serves on
    // with it.
    json answer = ask("QV.dns.configure", {{"server", "bind"}, {"revision", 5}, {"interfaces", {"127.0.0.1"}},
                                              {"dnssec", true}});
    EXPECT_EQ(answer, (json{{"server", "bind"}, {"status", true}, {"revision", 5}})) << readFile(tmp / "quintovale.log");
    EXPECT_EQ(readFile(svc->path("/etc/bind/quintovale/revision")), "5\n");
    // The switch to named's own key policy, which this host does not
    // offer: refused with its reason, no revision confirmed.
    answer = ask("QV.dns.configure", {{"server", "bind"}, {"revision", 6}, {"interfaces", {"127.0.0.1"}},
                                         {"enableDnssecPolicy", true}});
    EXPECT_EQ(answer["status"], false);
    EXPECT_FALSE(answer.contains("revision"));
    EXPECT_FALSE(answer.contains("enableDnssecPolicy"));
    EXPECT_NE(answer.value("msg", "").find("(dnssec-policy) is not supported by this agent"), std::string::npos)
        << answer.dump();
    EXPECT_EQ(readFile(svc->path("/etc/bind/quintovale/revision")), "5\n");

    answer = ask("QV.dns.update", keys());
    EXPECT_EQ(answer, (json{{"id", -1}, {"status", true}}));
    struct stat st{};
    ASSERT_EQ(::stat(svc->path("/etc/bind/quintovale/keys.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the keys file is readable by others";

    answer = ask("QV.dns.update", zone());
    EXPECT_EQ(answer, (json{{"id", 57}, {"logposMax", 63}, {"status", true}}));
    ASSERT_TRUE(RealService::eventually([&] { return !dig("road.example", "SOA").empty(); }))
        << readFile(svc->path("/var/log/named/named.log"));
    EXPECT_EQ(dig("road.example", "SOA"),
        "ns1.road.example. hostmaster.road.example. 2026121901 3600 600 604800 300\n");
    EXPECT_EQ(dig("road.example", "NS"), "ns1.road.example.\nns2.example.net.\n");
    EXPECT_EQ(dig("www.road.example", "A"), "192.0.2.80\n");
    EXPECT_EQ(dig("www.road.example", "AAAA"), "2001:db8::80\n");
    EXPECT_EQ(dig("road.example", "MX"), "10 mail.example.net.\n");
    // The text longer than 255 characters comes back whole, in pieces.
    const std::string txt = dig("road.example", "TXT");
    EXPECT_NE(txt.find("\"" + std::string(200, 'a') + std::string(55, 'b') + "\" \"" + std::string(45, 'b') + "\""),
        std::string::npos)
        << txt;
    EXPECT_NE(txt.find("\"v=spf1 a mx -all\""), std::string::npos) << txt;
    EXPECT_EQ(dig("_sip._tcp.road.example", "SRV"), "0 5 5060 sip.example.net.\n");
    EXPECT_EQ(dig("road.example", "CAA"), "0 issue \"ca.example.net\"\n");
    EXPECT_EQ(dig("_25._tcp.mail.road.example", "TLSA"),
        "3 1 1 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF01234567 89ABCDEF\n");
    EXPECT_EQ(dig("ftp.road.example", "CNAME"), "www.road.example.\n");
    // An entry's own TTL, and the zone's default for the others.
    const std::string aaaa = svc->named(0).dig("www.road.example", "AAAA", {"+noall", "+answer"});
    EXPECT_NE(aaaa.find("120\tIN\tAAAA"), std::string::npos) << aaaa;
    const std::string ns = svc->named(0).dig("road.example", "NS", {"+noall", "+answer"});
    EXPECT_NE(ns.find("3600\tIN\tNS\tns1.road.example."), std::string::npos) << ns;

    // A host change goes to named as a signed dynamic update: the A set is
    // replaced (the number in the list skipped), the AAAA set left alone.
    answer = ask("QV.dns.update", {{"cmd", "updateSubdomain"}, {"id", 58}, {"key", secret},
                                      {"zone", "road.example"}, {"host", "www"}, {"ttl", 600},
                                      {"data", {{"a", {"192.0.2.81", {{"data", "192.0.2.82"}, {"ttl", 120}}, 7}},
                                                   {"txt", {{{"data", "say \"hi\""}}}}}}});
    EXPECT_EQ(answer, (json{{"id", 58}, {"status", true}})) << readFile(tmp / "quintovale.log");
    EXPECT_EQ(dig("www.road.example", "A"), "192.0.2.81\n192.0.2.82\n");
    EXPECT_EQ(dig("www.road.example", "AAAA"), "2001:db8::80\n");
    EXPECT_EQ(dig("www.road.example", "TXT"), "\"say \\\"hi\\\"\"\n");
    EXPECT_NE(svc->named(0).dig("www.road.example", "A", {"+noall", "+answer"}).find("120"), std::string::npos);
    // Debian's nsupdate with the same key makes the same change elsewhere:
    // both hosts read the same.
    auto r = run({"/usr/bin/nsupdate", "-y", "hmac-md5:Quintovale:" + secret},
        "server 127.0.0.1 " + std::to_string(svc->named(0).port) +
            "\nzone road.example\nupdate delete www2.road.example A\n"
            "update add www2.road.example 600 A 192.0.2.81\nupdate add www2.road.example 120 A 192.0.2.82\n"
            "update add www2.road.example 600 TXT \"say \\\"hi\\\"\"\nsend\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(dig("www2.road.example", "A"), dig("www.road.example", "A"));
    EXPECT_EQ(dig("www2.road.example", "TXT"), dig("www.road.example", "TXT"));

    // A CAA value reaches named as the panel gave it, its backslash and
    // quote included.
    answer = ask("QV.dns.update", {{"cmd", "updateSubdomain"}, {"id", 62}, {"key", secret}, {"zone", "road.example"},
                                      {"host", "ca"},
                                      {"data", {{"caa", {{{"flag", 0}, {"property", "issue"}, {"data", "a\\b\"c d"}}}}}}});
    EXPECT_EQ(answer["status"], true) << answer.dump();
    EXPECT_EQ(dig("ca.road.example", "CAA"), "0 issue \"a\\\\b\\\"c d\"\n");

    // A delegation's NS set: a replaced name server goes, the other stays.
    answer = ask("QV.dns.update", {{"cmd", "updateSubdomain"}, {"id", 59}, {"key", secret}, {"zone", "road.example"},
                                      {"host", "sub"}, {"data", {{"ns", {{{"data", "ns1.example.net"}},
                                                                           {{"data", "ns2.example.net"}}}}}}});
    EXPECT_EQ(answer["status"], true) << answer.dump();
    answer = ask("QV.dns.update", {{"cmd", "updateSubdomain"}, {"id", 60}, {"key", secret}, {"zone", "road.example"},
                                      {"host", "sub"}, {"data", {{"ns", {{{"data", "ns1.example.net"}},
                                                                           {{"data", "ns3.example.net"}}}}}}});
    EXPECT_EQ(answer["status"], true) << answer.dump();
    std::string delegation = svc->named(0).dig("sub.road.example", "NS", {"+noall", "+authority"});
    EXPECT_NE(delegation.find("ns1.example.net."), std::string::npos) << delegation;
    EXPECT_NE(delegation.find("ns3.example.net."), std::string::npos) << delegation;
    EXPECT_EQ(delegation.find("ns2.example.net."), std::string::npos) << delegation;
    // The same set written with final dots and in capitals is the set the
    // server holds: nothing is added, and above all nothing deleted.
    answer = ask("QV.dns.update", {{"cmd", "updateSubdomain"}, {"id", 60}, {"key", secret}, {"zone", "road.example"},
                                      {"host", "sub"}, {"data", {{"ns", {{{"data", "NS1.example.net."}},
                                                                           {{"data", "ns3.example.net."}}}}}}});
    EXPECT_EQ(answer["status"], true) << answer.dump();
    delegation = svc->named(0).dig("sub.road.example", "NS", {"+noall", "+authority"});
    EXPECT_NE(delegation.find("ns1.example.net."), std::string::npos) << delegation;
    EXPECT_NE(delegation.find("ns3.example.net."), std::string::npos) << delegation;

    // A host without data is removed altogether.
    answer = ask("QV.dns.update", {{"cmd", "updateSubdomain"}, {"id", 61}, {"key", secret}, {"zone", "road.example"},
                                      {"host", "www"}, {"ttl", 0}});
    EXPECT_EQ(answer["status"], true) << answer.dump();
    EXPECT_EQ(dig("www.road.example", "AAAA"), "");
    EXPECT_EQ(dig("www.road.example", "A"), "");

    // The secondary's host takes the transfer key for its primary and the
    // zone: it gets the zone by a TSIG transfer.
    const std::string k = "'" + xfrSecret + "'";
    EXPECT_EQ(secondaryLua("local ok, msg = QV.dns.update({cmd = 'updateKeys', id = -1, keys = { ['xfr-road'] = "
                           "{ secret = " + k + ", algorithm = 'hmac-sha256' } }, servers = { ['127.0.0.1'] = "
                           "'xfr-road' } })\nprint('RESULT ' .. tostring(ok) .. ' ' .. tostring(msg))"),
        "true nil");
    EXPECT_EQ(secondaryLua("local ok, msg = QV.dns.update({cmd = 'addZone', id = 57, zone = 'road.example', "
                           "type = 'slave', masters = { '127.0.0.1' } })\n"
                           "print('RESULT ' .. tostring(ok) .. ' ' .. tostring(msg))"),
        "true nil");
    const RealService::Named& sec = svc->named(1);
    EXPECT_TRUE(RealService::eventually([&] { return sec.dig("road.example", "SOA") == dig("road.example", "SOA"); }))
        << readFile(sec.root + "/var/log/named/named.log");
    EXPECT_EQ(sec.dig("ftp.road.example", "CNAME"), "www.road.example.\n");
    // Without the key the primary gives the zone to nobody.
    const std::string axfr = svc->named(0).dig("road.example", "AXFR", {"+noall", "+answer"});
    EXPECT_NE(axfr.find("Transfer failed"), std::string::npos) << axfr;
    const std::string signedAxfr = svc->named(0).dig("road.example", "AXFR",
        {"+noall", "+answer", "-y", "hmac-sha256:xfr-road:" + xfrSecret});
    EXPECT_NE(signedAxfr.find("SOA"), std::string::npos) << signedAxfr;

    // The zone goes: named no longer serves it, its files are gone.
    answer = ask("QV.dns.update", {{"cmd", "delZone"}, {"id", 70}, {"zone", "road.example"}, {"type", "master"}});
    EXPECT_EQ(answer["status"], true) << answer.dump();
    EXPECT_EQ(dig("road.example", "SOA"), "");
    EXPECT_FALSE(std::filesystem::exists(svc->path("/var/lib/bind/quintovale/road.example.zone")));
}

TEST_F(DnsAgent, RefusalsOfTheNameServerAndBadRequestsAreAnswered)
{
    start();
    ASSERT_EQ(ask("QV.dns.update", keys())["status"], true);
    ASSERT_EQ(ask("QV.dns.update", zone())["status"], true);

    // A wrong key: named refuses, the library's text is the answer's detail.
    json answer = ask("QV.dns.update", {{"cmd", "updateSubdomain"}, {"id", 80},
                                           {"key", dnsAgentSecret()}, {"zone", "road.example"}, {"host", "www"},
                                           {"data", {{"a", {"192.0.2.99"}}}}});
    EXPECT_EQ(answer["status"], false);
    EXPECT_NE(answer.value("detail", "").find("BADSIG"), std::string::npos) << answer.dump();
    EXPECT_FALSE(answer.contains("msg"));
    EXPECT_EQ(answer["id"], 80);
    EXPECT_EQ(dig("www.road.example", "A"), "192.0.2.80\n");

    // An MX entry without its priority: the router's error answer, and
    // nothing reaches named (the A set before it is not replaced).
    answer = ask("QV.dns.update", {{"cmd", "updateSubdomain"}, {"id", 81}, {"key", secret}, {"zone", "road.example"},
                                      {"host", "www"}, {"data", {{"a", {"192.0.2.98"}}, {"mx", {{{"data", "mx.example.net"}}}}}}});
    EXPECT_EQ(answer["success"], false) << answer.dump();
    EXPECT_FALSE(answer.contains("id"));
    EXPECT_EQ(dig("www.road.example", "A"), "192.0.2.80\n");

    // A zone file that named-checkzone refuses (a CNAME beside other data):
    // the answer says why and the zone named serves stays as it was.
    json bad = zone();
    bad["rr"]["www"]["cname"] = {{"data", "elsewhere.example.net"}};
    bad["serial"] = 2026121999;
    answer = ask("QV.dns.update", bad);
    EXPECT_EQ(answer["status"], false);
    EXPECT_NE(answer.value("msg", "").find("CNAME"), std::string::npos) << answer.dump();
    EXPECT_NE(dig("road.example", "SOA").find("2026121901"), std::string::npos);
    EXPECT_NE(readFile(svc->path("/var/lib/bind/quintovale/road.example.zone")).find("2026121901"),
        std::string::npos);

    // A panel whose update key is an sha256 key names its HMAC; the agent
    // signs with it (and an HMAC it does not know is refused unsent).
    json sha = keys();
    sha["keys"]["Quintovale"]["algorithm"] = "hmac-sha256";
    ASSERT_EQ(ask("QV.dns.update", sha)["status"], true);
    answer = ask("QV.dns.update", {{"cmd", "updateSubdomain"}, {"id", 83}, {"key", secret},
                                      {"algorithm", "hmac-sha256"}, {"zone", "road.example"}, {"host", "www"},
                                      {"data", {{"a", {"192.0.2.97"}}}}});
    EXPECT_EQ(answer["status"], true) << answer.dump();
    EXPECT_EQ(dig("www.road.example", "A"), "192.0.2.97\n");
    answer = ask("QV.dns.update", {{"cmd", "updateSubdomain"}, {"id", 84}, {"key", secret},
                                      {"algorithm", "hmac-md4"}, {"zone", "road.example"}, {"host", "www"},
                                      {"data", {{"a", {"192.0.2.96"}}}}});
    EXPECT_NE(answer["status"], true) << answer.dump();
    EXPECT_EQ(dig("www.road.example", "A"), "192.0.2.97\n");

    // An unknown zone command fails in the scripts with its text.
    answer = ask("QV.dns.update", {{"cmd", "renameZone"}, {"id", 82}, {"logposMax", 5}});
    EXPECT_EQ(answer["status"], false);
    EXPECT_EQ(answer["logposMax"], 5);
    EXPECT_NE(answer.value("msg", "").find("unknown DNS command"), std::string::npos) << answer.dump();
}

// Names and record data that would add syntax of their own to named.conf
// or a zone file are refused before anything is written; named serves on.
TEST_F(DnsAgent, HostileNamesAndRecordDataNeverReachAFile)
{
    start();
    ASSERT_EQ(ask("QV.dns.update", keys())["status"], true);
    ASSERT_EQ(ask("QV.dns.update", zone())["status"], true);
    const std::string zonesBefore = readFile(svc->path("/etc/bind/quintovale/zones.conf"));
    const std::string keysBefore = readFile(svc->path("/etc/bind/quintovale/keys.conf"));

    auto withZone = [&](const std::string& name) {
        json z = zone();
        z["zone"] = name;
        return z;
    };
    auto withHost = [&](const std::string& host, const json& set) {
        json z = zone();
        z["zone"] = "hostile.example";
        z["rr"][host] = set;
        return z;
    };
    struct Case {
        const char* what;
        json request;
    } cases[] = {
        {"zone closing its statement", withZone("evil.example\"; }; zone \"x")},
        {"zone with a line feed", withZone("evil.example\nzone")},
        {"zone with a path", withZone("../../etc/passwd")},
        {"zone with a slash", withZone("a/b.example")},
        {"host with a blank", withHost("www IN NS evil.example.", {{"a", {{{"data", "192.0.2.1"}}}}})},
        {"host with a line feed", withHost("www\n@", {{"a", {{{"data", "192.0.2.1"}}}}})},
        {"host with $INCLUDE", withHost("$INCLUDE", {{"a", {{{"data", "192.0.2.1"}}}}})},
        {"address with more", withHost("www", {{"a", {{{"data", "192.0.2.1\n@ NS evil.example."}}}}})},
        {"MX target with a blank", withHost("www", {{"mx", {{{"data", "mx.example.net. ; x"}, {"prio", 1}}}}})},
        {"TXT with a line feed", withHost("www", {{"txt", {{{"data", "a\n@ IN NS evil.example."}}}}})},
        {"CAA with a quote", withHost("www", {{"caa", {{{"flag", 0}, {"property", "issue"}, {"data", "x\" y"}}}}})},
        {"CAA property with a blank", withHost("www", {{"caa", {{{"flag", 0}, {"property", "is sue"}, {"data", "x"}}}}})},
        {"TLSA data not hex", withHost("www", {{"tlsa", {{{"usage", 3}, {"selector", 1}, {"matchtype", 1},
            {"data", "00 ; x"}}}}})},
        {"priority out of range", withHost("www", {{"mx", {{{"data", "mx.example.net"}, {"prio", 70000}}}}})},
        {"e-mail with a blank", [&] { json z = withZone("hostile.example"); z["email"] = "a b@x.example"; return z; }()},
        {"transfer key with a quote", [&] { json z = withZone("hostile.example");
            z["transfer"] = {{"keys", {"k\"; any; \""}}}; return z; }()},
        {"transfer address not an address", [&] { json z = withZone("hostile.example");
            z["transfer"] = {{"ips", {"any"}}}; return z; }()},
        {"key with a quote", json{{"cmd", "updateKeys"}, {"id", -1},
            {"keys", {{"k\"; };", {{"secret", secret}, {"algorithm", "hmac-md5"}}}}}}},
        {"secret with a quote", json{{"cmd", "updateKeys"}, {"id", -1},
            {"keys", {{"k", {{"secret", "abc\"; };"}, {"algorithm", "hmac-md5"}}}}}}},
        {"unknown algorithm", json{{"cmd", "updateKeys"}, {"id", -1},
            {"keys", {{"k", {{"secret", secret}, {"algorithm", "hmac-md4; };"}}}}}}},
        {"secondary with a bad primary", json{{"cmd", "addZone"}, {"id", 3}, {"zone", "sec.example"},
            {"type", "slave"}, {"masters", {"127.0.0.1; }; also-notify { 192.0.2.1"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json answer = ask("QV.dns.update", c.request);
        EXPECT_EQ(answer["status"], false) << answer.dump();
        EXPECT_TRUE(answer.contains("msg")) << answer.dump();
    }
    EXPECT_EQ(readFile(svc->path("/etc/bind/quintovale/zones.conf")), zonesBefore);
    EXPECT_EQ(readFile(svc->path("/etc/bind/quintovale/keys.conf")), keysBefore);
    EXPECT_FALSE(std::filesystem::exists(svc->path("/var/lib/bind/quintovale/hostile.example.zone")));
    EXPECT_FALSE(std::filesystem::exists(svc->path("/etc/passwd.zone")));
    EXPECT_NE(dig("road.example", "SOA"), "");

    // The host updates' names and data are checked by the update client.
    for (const json& data : {json{{"a", {"192.0.2.1\n@ NS evil.example."}}},
             json{{"txt", {{{"data", "a\nb"}}}}}, json{{"cname", {{"data", "a b.example"}}}}}) {
        SCOPED_TRACE(data.dump());
        json answer = ask("QV.dns.update", {{"cmd", "updateSubdomain"}, {"id", 90}, {"key", secret},
                                               {"zone", "road.example"}, {"host", "www"}, {"data", data}});
        EXPECT_EQ(answer["status"], false) << answer.dump();
    }
    for (const char* host : {"www\nevil", "../x", "a b"}) {
        json answer = ask("QV.dns.update", {{"cmd", "updateSubdomain"}, {"id", 91}, {"key", secret},
                                               {"zone", "road.example"}, {"host", host}, {"data", {{"a", {"192.0.2.1"}}}}});
        EXPECT_EQ(answer["status"], false) << host;
    }
    EXPECT_EQ(dig("www.road.example", "A"), "192.0.2.80\n");
}

// A zone with the panel's DNSSEC keys is signed by named: its answers
// carry RRSIGs, and a host changed later is signed as well.
TEST_F(DnsAgent, AZoneWithThePanelsKeysIsServedSigned)
{
    start();
    ASSERT_EQ(ask("QV.dns.update", keys())["status"], true);
    json dnssec = json::array();
    const std::string dir = tmp / "keys";
    mkdir(dir.c_str(), 0700);
    for (const char* kind : {"KSK", "ZSK"}) {
        std::vector<std::string> args = {"/usr/bin/dnssec-keygen", "-q", "-a", "ECDSAP256SHA256", "-K", dir};
        if (std::string(kind) == "KSK")
            args.insert(args.end(), {"-f", "KSK"});
        args.push_back("signed.example");
        auto r = run(args);
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string base = r.out.substr(0, r.out.find('\n')); // Ksigned.example.+013+12345
        dnssec.push_back({{"tag", std::stoi(base.substr(base.rfind('+') + 1))},
            {"flags", std::string(kind) == "KSK" ? 257 : 256}, {"protocol", 3}, {"algorithm", 13},
            {"private", readFile(dir + "/" + base + ".private")}, {"public", readFile(dir + "/" + base + ".key")}});
    }
    json z = zone();
    z["zone"] = "signed.example";
    z["dnssec"] = dnssec;
    z["rr"].erase("ftp");
    // The apex carries the NSEC3 parameters, as the panel writes them for
    // a zone it has keys for: named denies names with NSEC3, which does not
    // hand out the zone's list of names.
    z["rr"][""]["nsec3param"] = {{"data", "1 0 10 ab12"}};
    json answer = ask("QV.dns.update", z);
    ASSERT_EQ(answer["status"], true) << answer.dump();
    const RealService::Named& n = svc->named(0);
    EXPECT_TRUE(RealService::eventually([&] {
        return n.dig("signed.example", "SOA", {"+dnssec", "+short"}).find("SOA 13 2") != std::string::npos;
    })) << n.dig("signed.example", "SOA", {"+dnssec"}) << readFile(svc->path("/var/log/named/named.log"));
    EXPECT_NE(n.dig("signed.example", "DNSKEY", {"+short"}).find("257 3 13"), std::string::npos);
    EXPECT_TRUE(RealService::eventually([&] {
        const std::string denial = n.dig("missing.signed.example", "A", {"+dnssec", "+noall", "+authority"});
        return denial.find("\tNSEC3 1 0 10 AB12 ") != std::string::npos && denial.find("\tNSEC ") == std::string::npos;
    })) << n.dig("missing.signed.example", "A", {"+dnssec"});
    EXPECT_EQ(n.dig("signed.example", "NSEC3PARAM", {"+short"}), "1 0 10 AB12\n");
    struct stat st{};
    ASSERT_EQ(::stat((svc->path("/var/lib/bind/quintovale/keys/signed.example/K") + "signed.example.+013+" +
                         [&] { char b[8]; std::snprintf(b, sizeof b, "%05d", dnssec[0]["tag"].get<int>()); return std::string(b); }() +
                         ".private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    answer = ask("QV.dns.update", {{"cmd", "updateSubdomain"}, {"id", 90}, {"key", secret}, {"zone", "signed.example"},
                                      {"host", "new"}, {"data", {{"a", {"192.0.2.200"}}}}});
    ASSERT_EQ(answer["status"], true) << answer.dump();
    EXPECT_TRUE(RealService::eventually([&] {
        return n.dig("new.signed.example", "A", {"+dnssec", "+short"}).find("A 13 3") != std::string::npos;
    })) << n.dig("new.signed.example", "A", {"+dnssec"});

    // DNSKEY records come from the key files alone: a host change that
    // would add some is refused, and the zone keeps its keys.
    answer = ask("QV.dns.update", {{"cmd", "updateSubdomain"}, {"id", 91}, {"key", secret}, {"zone", "signed.example"},
        {"host", ""}, {"data", {{"dnskey", {{{"flags", 257}, {"protocol", 3}, {"algorithm", 13}, {"data", "AAAA"}}}}}}});
    EXPECT_EQ(answer["status"], false) << answer.dump();
    EXPECT_NE(n.dig("signed.example", "DNSKEY", {"+short"}).find("257 3 13"), std::string::npos);

    // Parameters named could not take never reach the zone file.
    for (const char* params : {"1 0 500 ab12", "1 0 10 abc", "1 0 10 ab12\n@ IN A 192.0.2.9", "2 0 0 -"}) {
        json odd = z;
        odd["zone"] = "odd.example";
        odd["rr"][""]["nsec3param"] = {{"data", params}};
        answer = ask("QV.dns.update", odd);
        EXPECT_EQ(answer["status"], false) << params << " " << answer.dump();
        EXPECT_EQ(n.dig("odd.example", "SOA"), "") << params;
    }

    // A key whose private text would add lines of another kind is refused.
    json bad = z;
    bad["zone"] = "signed2.example";
    bad["dnssec"][0]["private"] = "Private-key-format: v1.3\n$INCLUDE /etc/shadow\n";
    answer = ask("QV.dns.update", bad);
    EXPECT_EQ(answer["status"], false) << answer.dump();
    EXPECT_EQ(n.dig("signed2.example", "SOA"), "");
}

// The TXT pieces of the update client: at most 255 characters, a cut
// never between a backslash and what it escapes.
TEST(DnsHandlerTxt, TextsAreCutIntoQuotedPiecesOfAtMost255)
{
    const std::string a254(254, 'a');
    struct Case {
        const char* what;
        std::string text;
        std::string pieces;
    } cases[] = {
        {"empty", "", "\"\""},
        {"255 characters", std::string(255, 'x'), "\"" + std::string(255, 'x') + "\""},
        {"256 characters", std::string(256, 'x'), "\"" + std::string(255, 'x') + "\" \"x\""},
        {"a quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a backslash", "a\\b", "\"a\\\\b\""},
        {"a pair at the cut", a254 + "\"z", "\"" + a254 + "\" \"\\\"z\""},
        {"a pair ending the piece", std::string(253, 'a') + "\"z", "\"" + std::string(253, 'a') + "\\\"\" \"z\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DnsHandler::txtPieces(c.text), c.pieces) << c.what;
}

} // namespace

// The panel sends a host's records as soon as the zone's add is answered.
// rndc reconfig answers before named has loaded a new zone, so on a busy
// CPU the update came too early, was refused, and nothing sent it again:
// the add answers only once named serves the zone. named and a busy loop
// share one CPU, so that named loads slowly.
TEST_F(DnsAgent, AHostSentRightAfterItsZonesAddIsServedOnABusyCpu)
{
    start();
    ASSERT_EQ(ask("QV.dns.update", keys())["status"], true);
    const int cpu = sched_getcpu();
    ASSERT_GE(cpu, 0);
    auto pinned = run({"/usr/bin/taskset", "-a", "-p", "-c", std::to_string(cpu),
        std::to_string(svc->named(0).pid)});
    ASSERT_EQ(pinned.status, 0) << pinned.out;
    std::atomic<bool> stop{false};
    std::thread burner([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    const int rounds = 50;
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        json z = zone();
        z["zone"] = "r" + std::to_string(i) + ".example";
        z["id"] = 1000 + i;
        json answer = ask("QV.dns.update", z);
        ASSERT_EQ(answer["status"], true) << answer.dump() << readFile(tmp / "quintovale.log");
        answer = ask("QV.dns.update", {{"cmd", "updateSubdomain"}, {"id", 2000 + i}, {"key", secret},
                                          {"zone", z["zone"]}, {"host", "shop"}, {"ttl", 300},
                                          {"data", {{"a", {"192.0.2." + std::to_string(i + 1)}}}}});
        EXPECT_EQ(answer["status"], true) << answer.dump();
    }
    stop = true;
    burner.join();
    for (int i = 0; i < rounds; ++i)
        EXPECT_EQ(dig("shop.r" + std::to_string(i) + ".example", "A"), "192.0.2." + std::to_string(i + 1) + "\n");
    // A refused host update says why in the agent's log, not only in the
    // status the panel keeps.
    json answer = ask("QV.dns.update", {{"cmd", "updateSubdomain"}, {"id", 3000}, {"key", dnsAgentSecret()},
                                           {"zone", "r0.example"}, {"host", "shop"},
                                           {"data", {{"a", {"192.0.2.200"}}}}});
    EXPECT_EQ(answer["status"], false) << answer.dump();
    EXPECT_TRUE(RealService::eventually([&] {
        const std::string log = readFile(tmp / "quintovale.log");
        return log.find("DNS update of host \"shop\" in zone \"r0.example\" failed:") != std::string::npos &&
            log.find("BADSIG") != std::string::npos;
    })) << readFile(tmp / "quintovale.log");
}

// A zone that passes the checkers but that named cannot load (here: more
// records than its options allow) is the add's failure, with named's
// word on it, instead of an add confirmed for a zone nobody serves.
TEST_F(DnsAgent, AZoneNamedCannotLoadFailsItsAdd)
{
    start();
    ASSERT_EQ(ask("QV.dns.update", keys())["status"], true);
    const std::string options = svc->path("/etc/bind/named.conf.options");
    std::string text = readFile(options);
    const size_t at = text.find("options {");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string limit = "\n\tmax-records-per-type 1;";
    text.insert(at + 9, limit);
    std::ofstream(options) << text;
    json answer = ask("QV.dns.update", zone());
    EXPECT_EQ(answer["status"], false) << answer.dump();
    const std::string msg = answer.value("msg", "");
    EXPECT_NE(msg.find("named does not serve the zone road.example"), std::string::npos)
        << answer.dump() << readFile(svc->path("/var/log/named/named.log"));
    EXPECT_NE(msg.find("too many records"), std::string::npos) << answer.dump();
    EXPECT_EQ(dig("road.example", "SOA"), "");
    // The panel sends a refused add again: the zone is on this server's
    // list by now, and still not served.
    answer = ask("QV.dns.update", zone());
    EXPECT_EQ(answer["status"], false) << answer.dump();
    // Mended, the same add is served.
    text.erase(at + 9, limit.size());
    std::ofstream(options) << text;
    answer = ask("QV.dns.update", zone());
    EXPECT_EQ(answer["status"], true) << answer.dump() << readFile(svc->path("/var/log/named/named.log"));
    EXPECT_EQ(dig("www.road.example", "A"), "192.0.2.80\n");
}

// The panel sends a host's changes one after the other without waiting for
// the answers. On the agent's three workers a later change could reach
// named before the one sent ahead of it, which then undid it: named kept
// older records than the panel had confirmed. named's journal holds the
// updates in the order it took them.
class DnsAgentOrder : public DnsAgent {
protected:
    static std::string address(int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

    json change(int i, const std::string& to) const
    {
        return {{"cmd", "updateSubdomain"}, {"id", 5000 + i}, {"key", secret}, {"zone", "road.example"},
            {"host", "h"}, {"ttl", 300}, {"data", {{"a", {to}}}}};
    }

    // Sends changes 0 to n-1 without waiting; their task ids.
    std::pair<uint32_t, uint32_t> sendInARow(int n)
    {
        const uint32_t first = lastTask + 1;
        for (int i = 0; i < n; ++i)
            EXPECT_TRUE(panel->send("QV.dns.update", change(i, address(i)), ++lastTask));
        return {first, lastTask};
    }

    // The addresses of h's A records added, in the order named took them.
    std::vector<std::string> journalAdds()
    {
        auto r = run({"/usr/bin/named-journalprint", svc->path("/var/lib/bind/quintovale/road.example.zone.jnl")});
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<std::string> added;
        const std::regex add("^add h\\.road\\.example\\.\\s+\\d+\\s+IN\\s+A\\s+(\\S+)$");
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_match(line, m, add))
                added.push_back(m[1]);
        }
        return added;
    }

    static std::vector<std::string> sentUpTo(size_t n)
    {
        std::vector<std::string> sent;
        for (size_t i = 0; i < n; ++i)
            sent.push_back(address(static_cast<int>(i)));
        return sent;
    }
};

TEST_F(DnsAgentOrder, AHostsChangesSentInARowReachNamedInTheirOrder)
{
    start();
    ASSERT_EQ(ask("QV.dns.update", keys())["status"], true);
    ASSERT_EQ(ask("QV.dns.update", zone())["status"], true);
    const int changes = 200;
    const auto [first, last] = sendInARow(changes);
    for (uint32_t task = first; task <= last; ++task) {
        Packet answer;
        ASSERT_TRUE(panel->waitForAnswer("QV.dns.update.status", task, &answer, 60))
            << "task " << task << "\n" << readFile(tmp / "quintovale.log");
        ASSERT_EQ(answer.data["status"], true) << answer.data.dump();
    }
    EXPECT_EQ(dig("h.road.example", "A"), address(changes - 1) + "\n");
    EXPECT_EQ(journalAdds(), sentUpTo(changes));
}

// The panel goes away while changes still wait their turn: they are carried
// out and finished all the same, in their order, so that the connection's
// end is not held up for good. The same agent process logs in again, and a
// change sent then comes after them.
TEST_F(DnsAgentOrder, ChangesWaitingWhenThePanelGoesAwayGoBeforeTheNextLogin)
{
    start();
    const auto clients = childrenNamed(pidFromFile(), "client");
    ASSERT_EQ(clients.size(), 1u);
    ASSERT_EQ(ask("QV.dns.update", keys())["status"], true);
    ASSERT_EQ(ask("QV.dns.update", zone())["status"], true);
    sendInARow(200);
    panel->dropAgent();
    ASSERT_TRUE(RealService::eventually([&] { return panel->logins() >= 2; })) << readFile(tmp / "quintovale.log");
    EXPECT_EQ(childrenNamed(pidFromFile(), "client"), clients);
    const std::string newest = "10.9.9.9";
    EXPECT_EQ(ask("QV.dns.update", change(999, newest))["status"], true);
    EXPECT_EQ(dig("h.road.example", "A"), newest + "\n");
    // Those the agent read before the end, then the newest.
    std::vector<std::string> added = journalAdds();
    ASSERT_FALSE(added.empty());
    EXPECT_EQ(added.back(), newest);
    added.pop_back();
    EXPECT_EQ(added, sentUpTo(added.size()));
}

} // namespace dnsagent_test
