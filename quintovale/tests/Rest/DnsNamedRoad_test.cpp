// The DNS road through the real programs: a template and a zone with
// records of every type made through REST with an API key reach the panel
// host's own agent, whose Lua scripts configure the real BIND 9 under the
// private root, started from Debian's own /etc/bind; dig asks the primary
// what it serves, and a second named, the template's external secondary,
// takes the zone by transfer.

#include "WebRoadFixture.h"

#include "ServiceApiKey.h"

#include <optional>
#include <sstream>

namespace dnsnamedroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class DnsNamedRoad : public WebRoad {
protected:
    void SetUp() override
    {
        WebRoad::SetUp();
        svc.stockNamed();
        svc.ownNamed(svc.path("/secondary"));
        // The scripts reach the primary's named on its own ports.
        const std::string ports = svc.namedPorts(0) + ",953=" + std::to_string(svc.named(0).controlPort);
        setenv("QV_LUA_PORTS", ports.c_str(), 1);
    }

    // dig's short answer with its lines sorted (named turns sets round).
    static std::string sorted(std::string out)
    {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(out.substr(start, nl - start));
        std::sort(lines.begin(), lines.end());
        std::string joined;
        for (const std::string& l : lines)
            joined += l + "\n";
        return joined;
    }

    // The panel with its host's name server managed, and the template
    // "road": that name server primary, the test's second named its
    // external secondary. Gives the pid of the agent.
    void managedTemplate(int& agent)
    {
        startPanel();
        const std::string ids = query("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='localhost'");
        ASSERT_FALSE(ids.empty()) << log();
        server = ids.substr(0, ids.find('\n'));
        // The agent reports the name server it found under the root.
        ASSERT_TRUE(waitFor([&] {
            return query("SELECT COUNT(*) FROM NAMESERVERS WHERE NS_FOUND=1 AND NS_SERVERID=" + server) == "1\n";
        })) << log();
        // The provider hands its host's name server to the panel (which makes
        // its update key) and may put it into templates.
        json managed = api("PATCH", "/servers/localhost/dns", {{"managed", true}});
        ASSERT_EQ(managed["status"], 204) << managed.dump() << log();
        EXPECT_EQ(managed.dump().find("tsig"), std::string::npos) << managed.dump();
        agent = logPid("/usr/sbin/named -v");
        ASSERT_GT(agent, 0) << log();
        const auto& secondary = svc.named(1);
        json ext = api("POST", "/dns/ext-servers",
            {{"name", "ns2.secondary.test"}, {"ips", json::array({secondary.address})}, {"tsig", {{"enabled", false}}}});
        ASSERT_EQ(ext["status"], 201) << ext.dump() << log();
        json tmpl = api("POST", "/dns/templates",
            {{"name", "road"},
                {"primary", {{"id", "localhost"}, {"name", "ns1.road.test"}, {"ttl", 3600}, {"hidden", false}}},
                {"secondaries", json::array({{{"id", "ns2.secondary.test"}, {"name", "ns2.secondary.test"},
                                    {"ttl", 3600}, {"external", true}}})},
                {"soa", {{"email", "dns.admin@road.test"}, {"refresh", 7200}, {"retry", 900}, {"expire", 1209600},
                            {"negativeTtl", 300}, {"ttl", 3600}}}});
        ASSERT_EQ(tmpl["status"], 201) << tmpl.dump() << log();
    }

    std::string server;
};

} // namespace

// A provider with one server: the name server of the panel host is the
// only one that runs, primary and visible. A usable template has a second
// name-server entry, and the one server's provider names an external
// secondary: here its own host under a second name. From a fresh database,
// through REST alone (the administrator holds its own host's rights from
// the installation, as an added server's), the provider's own zone and a
// customer's zone are served by Debian's BIND.
TEST_F(DnsNamedRoad, ASingleServerServesItsZonesWithItsOwnNameServer)
{
    startPanel();
    const std::string ids = query("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='localhost'");
    ASSERT_FALSE(ids.empty()) << log();
    server = ids.substr(0, ids.find('\n'));
    // The agent's report brings the name server it found.
    ASSERT_TRUE(waitFor([&] { return api("GET", "/servers/localhost/dns")["status"] == 200; })) << log();
    json managed = api("PATCH", "/servers/localhost/dns", {{"managed", true}});
    ASSERT_EQ(managed["status"], 204) << managed.dump() << log();

    json tmpl = {{"name", "single"},
        {"primary", {{"id", "localhost"}, {"name", "ns1.provider.test"}, {"ttl", 3600}, {"hidden", false}}},
        {"secondaries", json::array()},
        {"soa", {{"email", "hostmaster@provider.test"}, {"refresh", 7200}, {"retry", 900}, {"expire", 1209600},
                    {"negativeTtl", 300}, {"ttl", 3600}}}};
    // The primary alone would be a template no zone could be bound to.
    json alone = api("POST", "/dns/templates", tmpl);
    ASSERT_EQ(alone["status"], 400) << alone.dump();
    EXPECT_NE(alone["text"].get<std::string>().find("at least one secondary server"), std::string::npos)
        << alone.dump();
    json ext = api("POST", "/dns/ext-servers",
        {{"name", "ns2.provider.test"}, {"ips", json::array({"127.0.0.1"})}, {"tsig", {{"enabled", false}}}});
    ASSERT_EQ(ext["status"], 201) << ext.dump() << log();
    tmpl["secondaries"] = json::array(
        {{{"id", "ns2.provider.test"}, {"name", "ns2.provider.test"}, {"ttl", 3600}, {"external", true}}});
    json made = api("POST", "/dns/templates", tmpl);
    ASSERT_EQ(made["status"], 201) << made.dump() << log();

    const std::string contract = uniqueName("one");
    ASSERT_EQ(api("POST", "/accounts", {{"name", contract}})["status"], 201) << log();
    // The provider's zone holds the addresses of both names of its server.
    ASSERT_EQ(api("POST", "/domains", {{"account", contract}, {"domain", "provider.test"}, {"dnsTemplate", "single"}})
                  ["status"], 201) << log();
    json glue = api("PATCH", "/domains/provider.test",
        {{"dns", {{"rr", json::array({{{"host", "ns1"}, {"type", "A"}, {"ttl", 300}, {"address", "192.0.2.1"}},
                             {{"host", "ns2"}, {"type", "A"}, {"ttl", 300}, {"address", "192.0.2.1"}}})}}}});
    ASSERT_EQ(glue["status"], 204) << glue.dump() << log();
    ASSERT_EQ(api("POST", "/domains", {{"account", contract}, {"domain", "shop.test"}, {"dnsTemplate", "single"}})
                  ["status"], 201) << log();
    json www = api("PATCH", "/domains/shop.test",
        {{"dns", {{"rr", json::array({{{"host", "www"}, {"type", "A"}, {"ttl", 300}, {"address", "192.0.2.80"}}})}}}});
    ASSERT_EQ(www["status"], 204) << www.dump() << log();

    const auto& ns = svc.named(0);
    ASSERT_TRUE(waitFor([&] { return ns.dig("www.shop.test", "A") == "192.0.2.80\n"; }, 60))
        << ns.dig("shop.test", "SOA", {"+norec"}) << query("SELECT * FROM OBJECTLOG")
        << query("SELECT NS_STATUS, NS_STATUSMSG FROM NAMESERVERS") << log();
    ASSERT_TRUE(waitFor([&] { return ns.dig("ns2.provider.test", "A") == "192.0.2.1\n"; }, 60))
        << ns.dig("provider.test", "SOA", {"+norec"}) << log();
    EXPECT_EQ(sorted(ns.dig("shop.test", "NS")), "ns1.provider.test.\nns2.provider.test.\n");
    EXPECT_EQ(sorted(ns.dig("provider.test", "NS")), "ns1.provider.test.\nns2.provider.test.\n");
    // It answers as the zones' authority, and lets their secondary's
    // address take them.
    EXPECT_NE(ns.dig("shop.test", "SOA", {"+norec"}).find(" aa"), std::string::npos)
        << ns.dig("shop.test", "SOA", {"+norec"});
    EXPECT_NE(ns.dig("shop.test", "AXFR", {"+noall", "+answer"}).find("www.shop.test."), std::string::npos)
        << ns.dig("shop.test", "AXFR");
}

// named refuses a record's change while an administrator holds the zone
// frozen (to edit its file by hand). The panel sends it again by itself,
// with nothing else changing to push it, and named serves it once the zone
// is thawed.
TEST_F(DnsNamedRoad, ARecordChangeRefusedWhileItsZoneIsFrozenIsServedOnceItIsThawed)
{
    int agent = 0;
    ASSERT_NO_FATAL_FAILURE(managedTemplate(agent));
    const std::string contract = uniqueName("frz");
    ASSERT_EQ(api("POST", "/accounts", {{"name", contract}})["status"], 201) << log();
    json zone = api("POST", "/domains", {{"account", contract}, {"domain", "frozen.test"}, {"dnsTemplate", "road"}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    json records = json::array({
        {{"host", "ns1"}, {"type", "A"}, {"ttl", 300}, {"address", "192.0.2.53"}},
        {{"host", "www"}, {"type", "A"}, {"ttl", 300}, {"address", "192.0.2.10"}},
    });
    ASSERT_EQ(api("PATCH", "/domains/frozen.test", {{"dns", {{"rr", records}}}})["status"], 204) << log();
    const auto& primary = svc.named(0);
    ASSERT_TRUE(waitFor([&] { return primary.dig("www.frozen.test", "A") == "192.0.2.10\n"; }, 60))
        << primary.dig("frozen.test", "SOA", {"+norec"}) << query("SELECT * FROM OBJECTLOG") << log();

    testsupport::RunResult frozen = primary.rndc({"freeze", "frozen.test"});
    ASSERT_EQ(frozen.status, 0) << frozen.out;
    records[1]["address"] = "192.0.2.11";
    ASSERT_EQ(api("PATCH", "/domains/frozen.test", {{"dns", {{"rr", records}}}})["status"], 204) << log();
    const std::string status = "SELECT NS_STATUS FROM NAMESERVERS WHERE NS_SERVERID=" + server;
    ASSERT_TRUE(waitFor([&] { return query(status) == "4\n"; }, 60))
        << query("SELECT NS_STATUS, NS_STATUSMSG FROM NAMESERVERS") << query("SELECT * FROM OBJECTLOG") << log();
    EXPECT_EQ(query("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_OBJTYPE=2 AND OL_TRIES>0"), "1\n")
        << query("SELECT * FROM OBJECTLOG");
    EXPECT_EQ(primary.dig("www.frozen.test", "A"), "192.0.2.10\n");

    testsupport::RunResult thawed = primary.rndc({"thaw", "frozen.test"});
    ASSERT_EQ(thawed.status, 0) << thawed.out;
    // The first wait after a refusal is 30 seconds.
    ASSERT_TRUE(waitFor([&] { return primary.dig("www.frozen.test", "A") == "192.0.2.11\n"; }, 120))
        << primary.dig("www.frozen.test", "A") << query("SELECT NS_STATUS, NS_STATUSMSG FROM NAMESERVERS")
        << query("SELECT * FROM OBJECTLOG") << log();
    ASSERT_TRUE(waitFor([&] { return query("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_OBJTYPE=2") == "0\n"; }, 60))
        << query("SELECT * FROM OBJECTLOG");
    EXPECT_EQ(query(status), "3\n");
}

TEST_F(DnsNamedRoad, AZoneMadeThroughRestIsServedByThePrimaryAndTransferredToItsSecondary)
{
    int agent = 0;
    ASSERT_NO_FATAL_FAILURE(managedTemplate(agent));
    const auto& secondary = svc.named(1);
    const std::string contract = uniqueName("dns");
    ASSERT_EQ(api("POST", "/accounts", {{"name", contract}})["status"], 201) << log();
    // The zone and its records are made while the agent is away: their
    // journal waits, and the zone then reaches the name server in one piece.
    std::optional<AgentAway> away(std::in_place, *this, agent);
    ASSERT_TRUE(away->away()) << log();
    json zone = api("POST", "/domains", {{"account", contract}, {"domain", "road.test"}, {"dnsTemplate", "road"}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    const std::string longText(300, 't');
    // The primary's own name lies in the zone: named wants its address.
    const json records = json::array({
        {{"host", "ns1"}, {"type", "A"}, {"ttl", 300}, {"address", "192.0.2.53"}},
        {{"host", "www"}, {"type", "A"}, {"ttl", 300}, {"address", "192.0.2.10"}},
        {{"host", "www"}, {"type", "AAAA"}, {"ttl", 300}, {"address", "2001:db8::10"}},
        {{"host", ""}, {"type", "MX"}, {"ttl", 300}, {"prio", 10}, {"serverName", "mx.road.test"}},
        {{"host", ""}, {"type", "TXT"}, {"ttl", 300}, {"value", longText}},
        {{"host", "_sip._tcp"}, {"type", "SRV"}, {"ttl", 300}, {"prio", 10}, {"weight", 5}, {"port", 5060},
            {"serverName", "sip.road.test"}},
        {{"host", ""}, {"type", "CAA"}, {"ttl", 300}, {"tag", "issue"}, {"value", "ca.test"}},
        {{"host", "_443._tcp.www"}, {"type", "TLSA"}, {"ttl", 300}, {"usage", 3}, {"selector", 1},
            {"matchingType", 1}, {"key", "0c72ac70b745ac19998811b131d662c9ac69dbdbe7cb23e5b514b56664c5d3d6"}},
    });
    json patched = api("PATCH", "/domains/road.test", {{"dns", {{"rr", records}}}});
    ASSERT_EQ(patched["status"], 204) << patched.dump() << log();

    EXPECT_GT(std::stoul(query("SELECT COUNT(*) FROM OBJECTLOG")), 0u);
    // Back, the agent logs in again; a change of the template pushes the
    // journal to the name servers of connected agents (tried until the
    // agent is in).
    away.reset();
    const auto& primary = svc.named(0);
    int refresh = 7200;
    ASSERT_TRUE(waitFor(
        [&] {
            if (primary.dig("road.test", "SOA").find("ns1.road.test.") != std::string::npos)
                return true;
            json soa = api("PATCH", "/dns/templates/road", {{"soa", {{"refresh", ++refresh}}}});
            EXPECT_EQ(soa["status"], 204) << soa.dump();
            return false;
        },
        90))
        << primary.dig("road.test", "SOA", {"+norec"}) << query("SELECT * FROM OBJECTLOG")
        << query("SELECT NS_STATUS, NS_STATUSMSG FROM NAMESERVERS") << log();

    EXPECT_EQ(sorted(primary.dig("road.test", "NS")), "ns1.road.test.\nns2.secondary.test.\n");
    EXPECT_EQ(primary.dig("www.road.test", "A"), "192.0.2.10\n");
    EXPECT_EQ(primary.dig("www.road.test", "AAAA"), "2001:db8::10\n");
    EXPECT_EQ(primary.dig("road.test", "MX"), "10 mx.road.test.\n");
    // The long text in pieces of 255 and 45 bytes, read back whole.
    EXPECT_EQ(primary.dig("road.test", "TXT"), "\"" + std::string(255, 't') + "\" \"" + std::string(45, 't') + "\"\n");
    EXPECT_EQ(primary.dig("_sip._tcp.road.test", "SRV"), "10 5 5060 sip.road.test.\n");
    EXPECT_EQ(primary.dig("road.test", "CAA"), "0 issue \"ca.test\"\n");
    EXPECT_NE(primary.dig("_443._tcp.www.road.test", "TLSA").find("3 1 1 0C72AC70"), std::string::npos);

    // The external secondary takes the zone from the primary, which lets it.
    std::ofstream(secondary.root + "/etc/bind/named.conf.local", std::ios::app)
        << "zone \"road.test\" { type secondary; primaries { " << primary.address << " port " << primary.port
        << "; }; file \"" << secondary.root << "/var/cache/bind/road.test.zone\"; };\n";
    ASSERT_EQ(secondary.rndc({"reconfig"}).status, 0);
    ASSERT_TRUE(waitFor([&] { return secondary.dig("www.road.test", "A") == "192.0.2.10\n"; }, 60))
        << secondary.dig("road.test", "SOA", {"+norec"})
        << testsupport::readFile(secondary.root + "/var/log/named/named.log");
    EXPECT_EQ(secondary.dig("road.test", "SOA"), primary.dig("road.test", "SOA"));

    // A record change reaches the primary as a dynamic update signed with
    // the name server's own key, and the secondary at its next refresh.
    json changedRecords = records;
    changedRecords[1]["address"] = "192.0.2.11";
    json change = api("PATCH", "/domains/road.test", {{"dns", {{"rr", changedRecords}}}});
    ASSERT_EQ(change["status"], 204) << change.dump() << log();
    ASSERT_TRUE(waitFor([&] { return primary.dig("www.road.test", "A") == "192.0.2.11\n"; }, 60))
        << primary.dig("www.road.test", "A") << query("SELECT NS_STATUS, NS_STATUSMSG FROM NAMESERVERS") << log();
    ASSERT_TRUE(waitFor(
        [&] {
            secondary.rndc({"refresh", "road.test"});
            return secondary.dig("www.road.test", "A") == "192.0.2.11\n";
        },
        60))
        << secondary.dig("road.test", "SOA") << testsupport::readFile(secondary.root + "/var/log/named/named.log");

    // DNSSEC with algorithm 13: the primary signs the zone with the panel's
    // key, and delv validates its answers from the DS the panel shows.
    json signedZone = api("PATCH", "/domains/road.test", {{"dnssec", {{"enabled", true}, {"addKeys", {13}}}}});
    ASSERT_EQ(signedZone["status"], 204) << signedZone.dump() << log();
    json read = api("GET", "/domains/road.test");
    ASSERT_EQ(read["status"], 200) << read.dump();
    const json ksk = read["body"]["data"]["dnssec"]["ksk"];
    ASSERT_EQ(ksk.size(), 1u) << read.dump();
    EXPECT_EQ(read["text"].get<std::string>().find("PRIVATE"), std::string::npos);
    ASSERT_TRUE(waitFor([&] {
        return primary.dig("road.test", "SOA", {"+dnssec", "+short"}).find("RRSIG") != std::string::npos ||
            primary.dig("road.test", "SOA", {"+dnssec", "+noall", "+answer"}).find("RRSIG") != std::string::npos;
    }, 60)) << primary.dig("road.test", "SOA", {"+dnssec"}) << query("SELECT NS_STATUS, NS_STATUSMSG FROM NAMESERVERS")
            << log();
    // The NSEC3 parameters come with the keys: names are denied by NSEC3,
    // which does not list them.
    ASSERT_TRUE(waitFor([&] { return primary.dig("road.test", "NSEC3PARAM").rfind("1 0 ", 0) == 0; }, 60))
        << primary.dig("road.test", "NSEC3PARAM") << query("SELECT NS_STATUS, NS_STATUSMSG FROM NAMESERVERS");
    const std::string anchors = tmp / "anchors.conf";
    std::ofstream(anchors) << "trust-anchors { road.test. static-ds " << ksk[0]["tag"].get<int>() << " 13 2 \""
                           << ksk[0]["digest"].get<std::string>() << "\"; };\n";
    auto validated = [&] {
        return testsupport::run({"/usr/bin/delv", "@" + primary.address, "-p", std::to_string(primary.port), "-a",
            anchors, "+root=road.test", "www.road.test", "A"});
    };
    ASSERT_TRUE(waitFor([&] { return validated().out.find("; fully validated") != std::string::npos; }, 60))
        << validated().out;
}

TEST_F(DnsNamedRoad, ARefusedZoneIsSentAgainWhenMendedAndLeavesWithItsContract)
{
    int agent = 0;
    ASSERT_NO_FATAL_FAILURE(managedTemplate(agent));
    const std::string contract = uniqueName("dns");
    ASSERT_EQ(api("POST", "/accounts", {{"name", contract}})["status"], 201) << log();
    const auto& primary = svc.named(0);
    // The template's primary name lies in the zone without an address:
    // named-checkzone refuses the zone's first load, and the zone says so.
    json zone = api("POST", "/domains", {{"account", contract}, {"domain", "road.test"}, {"dnsTemplate", "road"}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    std::string refusal;
    ASSERT_TRUE(waitFor([&] {
        json read = api("GET", "/domains/road.test");
        const json& data = read["body"]["data"];
        if (data.contains("dns") && data["dns"].contains("refused"))
            refusal = data["dns"]["refused"].get<std::string>();
        return !refusal.empty();
    }, 60)) << api("GET", "/domains/road.test").dump() << query("SELECT * FROM OBJECTLOG") << log();
    EXPECT_NE(refusal.find("no address records"), std::string::npos) << refusal;
    EXPECT_EQ(primary.dig("road.test", "SOA"), "");

    // The address given, the zone goes again in full, with the record of
    // the change, and its refusal is gone.
    json mended = api("PATCH", "/domains/road.test",
        {{"dns", {{"rr", json::array({{{"host", "ns1"}, {"type", "A"}, {"ttl", 300}, {"address", "192.0.2.53"}},
                             {{"host", "www"}, {"type", "A"}, {"ttl", 300}, {"address", "192.0.2.10"}}})}}}});
    ASSERT_EQ(mended["status"], 204) << mended.dump() << log();
    ASSERT_TRUE(waitFor([&] { return primary.dig("www.road.test", "A") == "192.0.2.10\n"; }, 60))
        << primary.dig("road.test", "SOA", {"+norec"}) << query("SELECT * FROM OBJECTLOG")
        << query("SELECT NS_STATUS, NS_STATUSMSG FROM NAMESERVERS") << log();
    // The template's mailbox, a dot in its name, is the SOA's first label.
    EXPECT_EQ(primary.dig("road.test", "SOA").find("ns1.road.test. dns\\.admin.road.test. "), 0u)
        << primary.dig("road.test", "SOA");
    ASSERT_TRUE(waitFor([&] {
        return !api("GET", "/domains/road.test")["body"]["data"]["dns"].contains("refused");
    })) << api("GET", "/domains/road.test").dump();

    // A zone that loads at once starts at the panel's serial.
    json other = api("POST", "/domains", {{"account", contract}, {"domain", "other.test"}, {"dnsTemplate", "road"}});
    ASSERT_EQ(other["status"], 201) << other.dump() << log();
    ASSERT_TRUE(waitFor([&] { return primary.dig("other.test", "SOA").find("ns1.road.test.") != std::string::npos; }, 60))
        << query("SELECT * FROM OBJECTLOG") << query("SELECT NS_STATUS, NS_STATUSMSG FROM NAMESERVERS") << log();
    std::istringstream soa(primary.dig("other.test", "SOA"));
    std::string mname, rname;
    uint64_t served = 0;
    soa >> mname >> rname >> served;
    const json otherZone = api("GET", "/domains/other.test")["body"]["data"];
    EXPECT_EQ(served, otherZone["dnsSerial"].get<uint64_t>()) << otherZone.dump();
    EXPECT_GT(served, 2000000000u) << otherZone.dump();

    // The contract removed, the name server no longer serves its zones.
    json removed = api("DELETE", "/accounts/" + contract + "?confirm=true");
    ASSERT_TRUE(removed["status"] == 200 || removed["status"] == 204) << removed.dump() << log();
    ASSERT_TRUE(waitFor([&] { return primary.dig("road.test", "SOA") == ""; }, 60))
        << primary.dig("road.test", "SOA", {"+norec"}) << query("SELECT * FROM OBJECTLOG") << log();
    EXPECT_EQ(primary.dig("www.road.test", "A"), "");
    ASSERT_TRUE(waitFor([&] { return primary.dig("other.test", "SOA") == ""; }, 60)) << log();
    EXPECT_EQ(query("SELECT COUNT(*) FROM DOMAINS WHERE D_NAME='road.test'"), "0\n");
}

// The host's web server address changes (here its NAT address, the one
// the outside reaches it by): every host whose records name it, by the IP
// group its web space is served on, is served with the new address by the
// name server; a host whose record names another address keeps it.
TEST_F(DnsNamedRoad, AnAddressChangeReachesEveryHostThatNamedTheOldAddress)
{
    // The web server's ports join the name server's.
    const std::string named = getenv("QV_LUA_PORTS");
    const auto web = stockWebServer();
    setenv("QV_LUA_PORTS",
        (named + ",80=" + std::to_string(web.first) + ",443=" + std::to_string(web.second)).c_str(), 1);
    int agent = 0;
    ASSERT_NO_FATAL_FAILURE(managedTemplate(agent));
    ASSERT_NO_FATAL_FAILURE(webServerOfThePanelHost());
    const std::string contract = uniqueName("nat");
    ASSERT_EQ(api("POST", "/accounts", {{"name", contract}, {"webspace", 100}, {"webserver", "localhost"}})["status"],
        201) << log();
    const json space = {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}};
    json zone = api("POST", "/domains",
        {{"account", contract}, {"domain", "nat.test"}, {"dnsTemplate", "road"}, {"web", space}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    json shop = api("POST", "/domains/nat.test", {{"host", "shop"}, {"web", space}});
    ASSERT_EQ(shop["status"], 201) << shop.dump() << log();
    json own = api("PATCH", "/domains/nat.test",
        {{"dns", {{"rr", json::array({{{"host", "ns1"}, {"type", "A"}, {"ttl", 300}, {"address", "192.0.2.53"}},
                             {{"host", "static"}, {"type", "A"}, {"ttl", 300}, {"address", "192.0.2.99"}}})}}}});
    ASSERT_EQ(own["status"], 204) << own.dump() << log();
    const auto& ns = svc.named(0);
    ASSERT_TRUE(waitFor([&] { return ns.dig("shop.nat.test", "A") == "127.0.0.1\n"; }, 90))
        << ns.dig("nat.test", "AXFR") << query("SELECT * FROM OBJECTLOG") << log();
    EXPECT_EQ(ns.dig("nat.test", "A"), "127.0.0.1\n");

    json changed = api("PATCH", "/servers/localhost/ips/127.0.0.1", {{"natAddress", "198.51.100.7"}});
    ASSERT_EQ(changed["status"], 204) << changed.dump() << log();
    ASSERT_TRUE(waitFor([&] { return ns.dig("shop.nat.test", "A") == "198.51.100.7\n"; }, 60))
        << ns.dig("nat.test", "AXFR") << query("SELECT * FROM OBJECTLOG") << log();
    EXPECT_EQ(ns.dig("nat.test", "A"), "198.51.100.7\n");
    EXPECT_EQ(ns.dig("static.nat.test", "A"), "192.0.2.99\n");
    EXPECT_EQ(ns.dig("ns1.nat.test", "A"), "192.0.2.53\n");
}

} // namespace dnsnamedroad_test
