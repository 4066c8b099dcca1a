// A zone's records worked on in Chromium alone, against the real programs:
// the service as root with the panel host's own agent and its Lua scripts
// writing under a private root, Debian's BIND 9 started there from its
// package's configuration. The administrator's part is done here through
// REST: the host's name server managed, a template with it as primary, a
// contract and its zone. In the browser the administrator then adds a
// record of each type, changes each and removes each; the script asks named
// with dig after every step.

#include "Web/BrowserRoad.h"
#include "WebRoadFixture.h"

#include <unistd.h>

namespace dnsbrowserroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class DnsBrowserRoad : public browserroad::BrowserRoad<WebRoad> {
protected:
    static inline const std::string kPassword = "Road!Zones42";

    void SetUp() override
    {
        WebRoad::SetUp();
        if (const std::string why = browserroad::missing({"/usr/sbin/named", "/usr/bin/dig"}); !why.empty())
            GTEST_SKIP() << why;
        svc.stockNamed();
        const std::string ports = svc.namedPorts(0) + ",953=" + std::to_string(svc.named(0).controlPort);
        setenv("QV_LUA_PORTS", ports.c_str(), 1);
    }
};

TEST_F(DnsBrowserRoad, RecordsOfEveryTypeAreAddedChangedAndRemovedInTheBrowser)
{
    extraConfig += "resource_path = " QV_RES_DIR "\n";
    startPanel();
    setPassword(kPassword);
    ASSERT_TRUE(waitFor([&] { return api("GET", "/servers/localhost/dns")["status"] == 200; })) << log();
    json managed = api("PATCH", "/servers/localhost/dns", {{"managed", true}});
    ASSERT_EQ(managed["status"], 204) << managed.dump() << log();
    json ext = api("POST", "/dns/ext-servers",
        {{"name", "ns2.provider.test"}, {"ips", json::array({"127.0.0.1"})}, {"tsig", {{"enabled", false}}}});
    ASSERT_EQ(ext["status"], 201) << ext.dump() << log();
    json tmpl = api("POST", "/dns/templates",
        {{"name", "road"},
            {"primary", {{"id", "localhost"}, {"name", "ns1.provider.test"}, {"ttl", 3600}, {"hidden", false}}},
            {"secondaries", json::array({{{"id", "ns2.provider.test"}, {"name", "ns2.provider.test"},
                                {"ttl", 3600}, {"external", true}}})},
            {"soa", {{"email", "hostmaster@provider.test"}, {"refresh", 7200}, {"retry", 900},
                        {"expire", 1209600}, {"negativeTtl", 300}, {"ttl", 3600}}}});
    ASSERT_EQ(tmpl["status"], 201) << tmpl.dump() << log();
    const std::string contract = uniqueName("dz");
    ASSERT_EQ(api("POST", "/accounts", {{"name", contract}})["status"], 201) << log();
    const std::string zone = uniqueName("zone") + ".test";
    json made = api("POST", "/domains", {{"account", contract}, {"domain", zone}, {"dnsTemplate", "road"}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    // The zone is served before the browser starts: what it then sees in
    // named is its own doing.
    ASSERT_TRUE(waitFor([&] { return svc.named(0).dig(zone, "SOA").find("ns1.provider.test.") != std::string::npos; },
                        90))
        << svc.named(0).dig(zone, "SOA", {"+norec"}) << log();

    const std::string out = std::string(QV_ARTIFACT_DIR) + "/dns-road";
    const json settings{{"base", panelBase()},
                        {"login", "admin"},
                        {"password", kPassword},
                        {"zone", zone},
                        {"dns", svc.named(0).address},
                        {"dnsPort", svc.named(0).port},
                        {"out", out},
                        {"node_modules", QV_WEBAPP_NODE_MODULES}};
    auto road = script("dns_road.py", settings)();
    if (road.status == browserroad::kNoBrowser)
        GTEST_SKIP() << road.out;
    ASSERT_EQ(road.status, 0) << road.out << "\n" << log();
    // What the browser left: none of its records, and the domain with its
    // own host, which the removal of the apex's last record once took too.
    EXPECT_EQ(svc.named(0).dig("www." + zone, "A"), "");
    EXPECT_EQ(query("SELECT COUNT(*) FROM SUBDOMAINS, DOMAINS WHERE SD_DOMAINID=D_ID AND SD_HOST='' AND D_NAME='" + zone +
                    "'"),
              "1\n")
        << log();
    EXPECT_NE(svc.named(0).dig(zone, "SOA").find("ns1.provider.test."), std::string::npos);
    for (const char* shot : {"road-dns-added.png", "road-dns-changed.png", "road-dns-removed.png"})
        EXPECT_TRUE(std::filesystem::exists(out + "/" + shot)) << shot;
}

} // namespace

} // namespace dnsbrowserroad_test
