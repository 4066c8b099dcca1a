// A host of a contract's web space made through REST is served by a real
// Apache with PHP-FPM: the panel sends the contract's host document to the
// panel host's own agent, whose Lua scripts write the virtual hosts and the
// web space's pool; curl then asks the site by name. Removing the zone
// takes its hosts out of Apache again.

#include "WebRoadFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace websubroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class WebSubRoad : public WebRoad {
protected:
    // curl's status code and body for a path on a host of the test's
    // Apache, resolved to loopback.
    std::pair<std::string, std::string> fetch(const std::string& host, const std::string& urlPath = "/")
    {
        const std::string port = std::to_string(svc.httpPort());
        auto r = testsupport::run({"/usr/bin/curl", "-s", "-m", "20", "--resolve", host + ":" + port + ":127.0.0.1",
                                   "-w", "\n%{http_code}", "http://" + host + ":" + port + urlPath});
        const auto nl = r.out.rfind('\n');
        if (nl == std::string::npos)
            return {r.out, ""};
        return {r.out.substr(nl + 1), r.out.substr(0, nl)};
    }

    // The web server service of the panel's host with one shared IP group
    // on loopback, as the web server's own records describe it.
    void webServerOfThePanelHost()
    {
        const std::string server = query("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='localhost'");
        ASSERT_FALSE(server.empty()) << log();
        const std::string id = server.substr(0, server.find('\n'));
        if (query("SELECT COUNT(*) FROM WEBSERVERS WHERE WS_SERVERID=" + id + " AND WS_NAME='apache'") == "0\n")
            sql("INSERT INTO WEBSERVERS (WS_SERVERID, WS_NAME, WS_FOUND, WS_MANAGED) VALUES (" + id + ", 'apache', 1, 1)");
        if (query("SELECT COUNT(*) FROM IPS WHERE IP_SERVERID=" + id + " AND IP_ADDRESS='127.0.0.1'") == "0\n")
            sql("INSERT INTO IPS (IP_SERVERID, IP_VERSION, IP_ADDRESS) VALUES (" + id + ", 4, '127.0.0.1')");
        if (query("SELECT COUNT(*) FROM IPGROUPS, WEBSERVERS WHERE IG_SERVERID=WS_ID AND WS_SERVERID=" + id) == "0\n") {
            sql("INSERT INTO IPGROUPS (IG_NAME, IG_TYPE, IG_SERVERID, IG_CUSTOMERID) SELECT 'shared', 0, WS_ID, 1 FROM "
                "WEBSERVERS WHERE WS_SERVERID=" + id + " AND WS_NAME='apache'");
            sql("INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID) SELECT IG_ID, IP_ID FROM IPGROUPS, IPS WHERE "
                "IG_NAME='shared' AND IP_ADDRESS='127.0.0.1' AND IP_SERVERID=" + id);
        }
    }
};

TEST_F(WebSubRoad, AHostOfTheWebSpaceServesItsPhpAsTheWebSpaceUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "web spaces are Linux users";
    svc.startPhpFpm();
    svc.startApache();
    startPanel();
    webServerOfThePanelHost();
    const std::string customer = makeCustomer("W310");
    const std::string name = uniqueName("ws");
    json made = makeWebContract(customer, name);
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string home = webPath(name);
    const auto served = std::make_pair(std::string("200"), name + "\n");
    std::ofstream(home + "/htdocs/index.php") << "<?php echo posix_getpwuid(posix_geteuid())['name'], \"\\n\";\n";
    ::chmod((home + "/htdocs/index.php").c_str(), 0644);

    json zone = api("POST", "/customers/" + customer + "/domains",
                    {{"account", name},
                     {"domain", "site.test"},
                     {"www", true},
                     {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    // The agent's answer settles the contract's web update.
    EXPECT_TRUE(RealService::eventually([&] { return fetch("www.site.test") == served; }))
        << fetch("www.site.test").first << " " << fetch("www.site.test").second << "\n"
        << log();
    EXPECT_EQ(fetch("site.test"), served);
    EXPECT_TRUE(waitFor([&] {
        return query("SELECT COALESCE(HC_UPDATESTATUS, 0) FROM HOSTINGCONTRACTS WHERE HC_NAME='" + name + "'") == "0\n";
    })) << log();

    json gone = api("DELETE", "/customers/" + customer + "/domains/site.test");
    ASSERT_EQ(gone["status"], 200) << gone.dump() << log();
    EXPECT_TRUE(RealService::eventually([&] {
        const auto [code, body] = fetch("www.site.test");
        return code != "200" && body != served.second;
    })) << fetch("www.site.test").second << "\n"
        << log();
}

} // namespace

} // namespace websubroad_test
