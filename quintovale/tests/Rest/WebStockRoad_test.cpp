// The panel host's web server as a stock Debian host has it: Apache and
// PHP-FPM from the packages' own configuration (relocated under the
// private root), the modules Debian enables by default and neither daemon
// running. Switching management on through REST makes the agent enable the
// modules its files use, the way a2enmod links them, and start Apache;
// the answer comes once the agent's check took the configuration, and a
// configuration the check refuses is answered with the checker's text.

#include "WebRoadFixture.h"

#include <sys/stat.h>

#include <fstream>

namespace webstockroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class WebStockRoad : public WebRoad {
protected:
    // The stock daemons on free ports, the panel with its agent, and the
    // host's IPv4 address the agent found for the web server.
    void SetUp() override
    {
        WebRoad::SetUp();
        std::tie(plain, tls) = moveWebPorts();
        svc.stockApache(plain, tls);
        svc.stockPhpFpm();
        startPanel();
        ASSERT_TRUE(waitFor([&] {
            return query("SELECT COUNT(*) FROM WEBSERVERS, SERVERS WHERE WS_SERVERID=SRV_ID AND "
                         "SRV_HOSTID='localhost' AND WS_NAME='apache' AND WS_FOUND=1") == "1\n";
        })) << log();
        json apache = api("GET", "/servers/localhost/web/apache");
        ASSERT_EQ(apache["status"], 200) << apache.dump();
        modules = apache["body"]["data"]["modules"];
        for (const json& ip : apache["body"]["data"]["otherIps"])
            if (ip["version"] == 4 && ip["available"] == true && address.empty())
                address = ip["address"].get<std::string>();
        ASSERT_FALSE(address.empty()) << "the host reports no IPv4 address: " << apache.dump();
    }

    bool reported(const std::string& module) const
    {
        return std::find(modules.begin(), modules.end(), module) != modules.end();
    }

    // The target of a link in the copy's mods-enabled, empty without one.
    std::string enabled(const std::string& file) const
    {
        std::error_code ec;
        return std::filesystem::read_symlink(svc.path("/etc/apache2/mods-enabled/" + file), ec).string();
    }

    // Whether the process of a PID file under the root runs.
    bool runs(const std::string& pidFile) const
    {
        const int pid = std::atoi(testsupport::readFile(svc.path(pidFile)).c_str());
        return pid > 0 && ::kill(pid, 0) == 0;
    }

    // curl's status code and body over `scheme` for a name, resolved to
    // the web server's address.
    std::pair<std::string, std::string> ask(const std::string& name, const std::string& scheme = "http")
    {
        const std::string port = std::to_string(scheme == "https" ? tls : plain);
        auto r = testsupport::run({"/usr/bin/curl", "-s", "-k", "-m", "20", "--resolve",
            name + ":" + port + ":" + address, "-w", "\n%{http_code}", scheme + "://" + name + ":" + port + "/"});
        const auto nl = r.out.rfind('\n');
        if (nl == std::string::npos)
            return {r.out, ""};
        return {r.out.substr(nl + 1), r.out.substr(0, nl)};
    }

    int plain = 0, tls = 0;
    json modules;
    std::string address;
};

TEST_F(WebStockRoad, SwitchingManagementOnEnablesTheModulesAndStartsApache)
{
    // Debian's defaults: neither TLS nor the FastCGI proxy is loaded, and
    // nothing runs yet.
    ASSERT_FALSE(reported("ssl")) << modules.dump();
    ASSERT_FALSE(reported("proxy_fcgi")) << modules.dump();
    ASSERT_TRUE(enabled("ssl.load").empty());
    ASSERT_FALSE(runs("/run/apache2/apache2.pid"));

    json managed = api("PATCH", "/servers/localhost/web/apache", {{"managed", true}, {"ips", {address}}});
    ASSERT_EQ(managed["status"], 204) << managed.dump() << log();
    // The answer came after the agent's: its status is booked.
    EXPECT_EQ(query("SELECT WS_STATUS, WS_CLIENTVERSION=WS_COREVERSION FROM WEBSERVERS WHERE WS_NAME='apache'"),
        "3|1\n");
    // As a2enmod links them: relative, with the dependency of the
    // package's "# Depends:" line and the module's own .conf.
    EXPECT_EQ(enabled("ssl.load"), "../mods-available/ssl.load");
    EXPECT_EQ(enabled("ssl.conf"), "../mods-available/ssl.conf");
    EXPECT_EQ(enabled("socache_shmcb.load"), "../mods-available/socache_shmcb.load");
    // Only what the files use: the default hosts need no proxy.
    EXPECT_TRUE(enabled("proxy.load").empty());
    EXPECT_TRUE(enabled("proxy_fcgi.load").empty());
    ASSERT_TRUE(runs("/run/apache2/apache2.pid")) << log();

    EXPECT_TRUE(RealService::eventually([&] { return ask("nosuch.test").first == "404"; }))
        << ask("nosuch.test").first << log();
    auto shown = testsupport::run({"/bin/sh", "-c",
        "/usr/bin/openssl s_client -connect " + address + ":" + std::to_string(tls) +
            " -servername nosuch.test </dev/null 2>/dev/null | /usr/bin/openssl x509 -noout -subject"});
    EXPECT_NE(shown.out.find("Default SSL Certificate"), std::string::npos) << shown.out;

    // A web space with PHP: its pool's handler needs the FastCGI proxy,
    // and PHP-FPM, not running either, is started for it.
    const std::string customer = makeCustomer("W373");
    const std::string name = uniqueName("ws");
    json made = makeWebContract(customer, name, 100, {{"php", "FPM"}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string home = webPath(name);
    // The pool's process, not the script's owner.
    std::ofstream(home + "/htdocs/index.php")
        << "<?php echo 'php as ', posix_getpwuid(posix_geteuid())['name'], \"\\n\";\n";
    ::chmod((home + "/htdocs/index.php").c_str(), 0644);
    json domain = api("POST", "/customers/" + customer + "/domains",
        {{"account", name}, {"domain", "stock.test"},
         {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
    ASSERT_EQ(domain["status"], 201) << domain.dump() << log();
    const auto expected = std::make_pair(std::string("200"), "php as " + name + "\n");
    EXPECT_TRUE(RealService::eventually([&] { return ask("stock.test") == expected; }))
        << ask("stock.test").first << " " << ask("stock.test").second << "\n" << log();
    EXPECT_EQ(enabled("proxy_fcgi.load"), "../mods-available/proxy_fcgi.load");
    EXPECT_EQ(enabled("proxy.load"), "../mods-available/proxy.load");
    EXPECT_TRUE(runs("/run/php/php8.2-fpm.pid")) << log();
}

TEST_F(WebStockRoad, AConfigurationTheCheckRefusesIsAnsweredWithTheCheckersText)
{
    // A host whose own configuration Apache does not take.
    std::ofstream(svc.path("/etc/apache2/conf-enabled/local.conf")) << "NoSuchDirective on\n";

    json managed = api("PATCH", "/servers/localhost/web/apache", {{"managed", true}, {"ips", {address}}});
    EXPECT_EQ(managed["status"], 409) << managed.dump() << log();
    EXPECT_NE(managed.dump().find("NoSuchDirective"), std::string::npos) << managed.dump();
    EXPECT_EQ(query("SELECT WS_STATUS FROM WEBSERVERS WHERE WS_NAME='apache'"), "4\n");
    EXPECT_NE(query("SELECT WS_STATUSMSG FROM WEBSERVERS WHERE WS_NAME='apache'").find("NoSuchDirective"),
        std::string::npos);
    // The refused change leaves the host as it was: no module it enabled
    // for it, no file of it, and no Apache started on a broken
    // configuration.
    EXPECT_TRUE(enabled("ssl.load").empty());
    EXPECT_TRUE(enabled("socache_shmcb.load").empty());
    EXPECT_FALSE(std::filesystem::exists(svc.path("/etc/apache2/conf-enabled/quintovale.conf")));
    EXPECT_FALSE(runs("/run/apache2/apache2.pid"));

    // Mended, the next change goes through.
    std::filesystem::remove(svc.path("/etc/apache2/conf-enabled/local.conf"));
    json again = api("PATCH", "/servers/localhost/web/apache", {{"reverseProxy", false}});
    EXPECT_EQ(again["status"], 204) << again.dump() << log();
}

} // namespace

} // namespace webstockroad_test
