// A web space worked on in Chromium alone, against the real programs: the
// service as root with the panel host's own agent and its Lua scripts
// writing under a private root, Debian's Apache and PHP-FPM started there by
// the agent. The test makes the contract with its site through REST; the
// browser script then uploads the site's index.php in the file manager,
// changes it in the editor, removes a file after its confirmation, changes
// the contract's PHP memory_limit, protects a folder with a login and runs
// `id -un` in the terminal, and curl sees each step served by Apache. What
// the browser did is checked again here, on the files and through curl.
// The agent's systemd client talks to the tests' systemd manager on a
// private bus: the server's page shows the web server's unit running, and
// its restart button reaches the manager.

#include "Web/BrowserRoad.h"
#include "FakeSystemd.h"
#include "WebRoadFixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace webspacebrowserroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class WebspaceBrowserRoad : public browserroad::BrowserRoad<WebRoad> {
protected:
    // The administrator's password.
    static inline const std::string kPassword = "Road!Browser42";
};

TEST_F(WebspaceBrowserRoad, ASiteIsMadeAndChangedInTheBrowser)
{
    if (const std::string why = browserroad::missing(); !why.empty())
        GTEST_SKIP() << why;

    mkdir((tmp / "dbus").c_str(), 0755);
    fakesystemd::PrivateBus bus(tmp / "dbus");
    ASSERT_EQ(access(bus.socket.c_str(), F_OK), 0) << "dbus-daemon did not start";
    fakesystemd::FakeManager manager(bus.address());
    manager.setState("apache2.service", "active");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    struct Unset {
        ~Unset() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
    } unset;

    extraConfig += "resource_path = " QV_RES_DIR "\nlibexec_path = " QVTERM_DIR "\n";
    stockWebServer();
    startPanel();
    webServerOfThePanelHost();
    setPassword(kPassword);
    ASSERT_FALSE(HasFailure());

    const std::string name = uniqueName("wb");
    // FTP accounts give the administrator the files and terminal rights on
    // its own contract; the shell lets the terminal in.
    json made = makeOwnWebContract(name, {{"php", "FPM"}, {"ftpAccounts", 5}, {"shell", "webShell"}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string home = webPath(name);
    const std::string host = name + ".test";
    json zone = api("POST", "/domains", {{"account", name}, {"domain", host},
                                         {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    // The site is up (Apache's answer for the empty folder) before the
    // browser starts.
    ASSERT_TRUE(RealService::eventually([&] { return fetch(host).first == "403" || fetch(host).first == "200"; }))
        << fetch(host).first << "\n" << log();

    const std::string out = std::string(QV_ARTIFACT_DIR) + "/webspace-road";
    const json settings{{"base", panelBase()},
                        {"login", "admin"},
                        {"password", kPassword},
                        {"account", name},
                        {"user", name},
                        {"host", host},
                        {"port", svc.httpPort()},
                        {"out", out},
                        {"node_modules", QV_WEBAPP_NODE_MODULES}};
    auto road = script("webspace_road.py", settings)();
    if (road.status == browserroad::kNoBrowser)
        GTEST_SKIP() << road.out;
    ASSERT_EQ(road.status, 0) << road.out << "\n" << log();

    // What the browser left: the edited page, served; the removed file gone.
    EXPECT_EQ(fetch(host), std::make_pair(std::string("200"), std::string("edited-49\n")));
    std::string page = testsupport::readFile(home + "/htdocs/index.php");
    EXPECT_NE(page.find("'edited-'"), std::string::npos) << page;
    struct stat st {};
    ASSERT_EQ(::stat((home + "/htdocs/index.php").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getpwnam(name.c_str())->pw_uid) << "written as the web space's user";
    EXPECT_NE(::stat((home + "/htdocs/old.html").c_str(), &st), 0) << "the removed file";
    // The folder the browser protected asks for its login.
    EXPECT_EQ(fetch(host, "/private/").first, "401");
    // The restart the browser asked for reached systemd with the web
    // server's own unit.
    bool restarted = false;
    for (const auto& [method, unit, mode] : manager.calls())
        restarted = restarted || (method == "RestartUnit" && unit == "apache2.service" && mode == "replace");
    EXPECT_TRUE(restarted) << log();
    for (const char* shot : {"road-files.png", "road-editor.png", "road-remove-confirm.png", "road-php.png",
                             "road-protect.png", "road-terminal.png", "road-server-units.png"})
        EXPECT_TRUE(std::filesystem::exists(out + "/" + shot)) << shot;
}

// The administrator switches the web server's management on in the
// server's page, the web server then serves the panel's default
// certificate; a hosting account made from the creation form shows as
// pending while the agent is held and as done once it answered, with its
// system user made; a cron job added in the web space's cron view is in the
// crontab the agent wrote. Nothing of it goes through the test's own REST
// client.
TEST_F(WebspaceBrowserRoad, AnAccountIsMadeInTheBrowser)
{
    if (const std::string why = browserroad::missing(); !why.empty())
        GTEST_SKIP() << why;

    extraConfig += "resource_path = " QV_RES_DIR "\n";
    // The host's own addresses, not loopback: a server with one address
    // of each family gives them all to the web server switched on alone,
    // as the switch in the page does.
    const auto [plain, tls] = moveWebPorts();
    svc.stockPhpFpm();
    svc.stockApache(plain, tls);
    startPanel();
    setPassword(kPassword);
    ASSERT_TRUE(waitFor([&] {
        return query("SELECT COUNT(*) FROM WEBSERVERS, SERVERS WHERE WS_SERVERID=SRV_ID AND SRV_HOSTID='localhost' "
                     "AND WS_NAME='apache' AND WS_FOUND=1") == "1\n";
    })) << log();

    const std::string plan = uniqueName("Road plan ");
    const std::string name = uniqueName("wa");
    removeAfter(name);
    const std::string cron = "echo road-cron-" + name;
    const std::string out = std::string(QV_ARTIFACT_DIR) + "/account-road";
    const json settings{{"base", panelBase()},
                        {"login", "admin"},
                        {"password", kPassword},
                        {"account", name},
                        {"cron", cron},
                        {"plan", plan},
                        {"port", svc.httpPort()},
                        {"out", out},
                        {"node_modules", QV_WEBAPP_NODE_MODULES}};
    const auto browser = script("account_road.py", settings);

    auto road = browser("switch");
    if (road.status == browserroad::kNoBrowser)
        GTEST_SKIP() << road.out;
    ASSERT_EQ(road.status, 0) << road.out << "\n" << log();
    // Apache now answers on its TLS port at the address it was given with
    // the panel's default certificate for a name no web space has.
    std::string address = query("SELECT IP_ADDRESS FROM IPS, WEBSERVERIPS WHERE WI_IPID=IP_ID AND IP_VERSION=4");
    address.erase(address.find_last_not_of("\r\n") + 1);
    ASSERT_FALSE(address.empty() || address.find('\n') != std::string::npos)
        << "the web server took no single IPv4 address: " << address << "\n"
        << query("SELECT IP_ADDRESS, IP_VERSION, IP_FOUND FROM IPS");
    std::string subject;
    EXPECT_TRUE(RealService::eventually([&] {
        subject = testsupport::run({"/bin/sh", "-c",
                                    "/usr/bin/openssl s_client -connect " + address + ":" + std::to_string(tls) +
                                        " -servername nosuch.test </dev/null 2>/dev/null | "
                                        "/usr/bin/openssl x509 -noout -subject"})
                      .out;
        return subject.find("Default SSL Certificate") != std::string::npos;
    })) << subject << "\n" << log();

    // The provider's plan the person picks in the form (the application
    // has no view of plans yet): its cron jobs give the administrator the
    // cron right on the account. Cron is a feature of a managed web
    // server, so the plan follows the switch.
    json made = api("POST", "/templates", {{"name", plan}, {"cronjobs", 5}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();

    // The agent is held (its connection stays, it answers nothing) while
    // the account is made: the browser shows it pending. A server whose
    // agent is gone takes no new web space at all.
    const int agent = logPid("QVCP authentication successful");
    ASSERT_GT(agent, 0) << log();
    {
        const browserroad::Held held(agent);
        ASSERT_TRUE(held.held()) << agent;
        road = browser("create");
        ASSERT_EQ(road.status, 0) << road.out << "\n" << log();
        EXPECT_EQ(::getpwnam(name.c_str()), nullptr) << "made while the agent was held";
    }
    road = browser("finish");
    ASSERT_EQ(road.status, 0) << road.out << "\n" << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();

    const std::string crontab = svc.path("/var/spool/cron/crontabs/" + name);
    ASSERT_TRUE(RealService::eventually([&] {
        return testsupport::readFile(crontab).find(cron) != std::string::npos;
    })) << testsupport::readFile(crontab) << "\n" << log();
    const std::string text = testsupport::readFile(crontab);
    EXPECT_NE(text.find("17 3 * * * " + cron), std::string::npos) << text;
    for (const char* shot : {"road-web-unmanaged.png", "road-web-managed.png", "road-account-new.png",
                             "road-account-pending.png", "road-account-done.png", "road-cron.png"})
        EXPECT_TRUE(std::filesystem::exists(out + "/" + shot)) << shot;
}

// A customer's site from the creation form to its removal, in the browser
// alone: the account made in the form, a domain added in the domains view
// with its web on the web space, a subdomain "shop" added in the web
// space's subdomains view on a folder of its own, an index.php uploaded
// into each folder in the file manager; Apache serves each host from its
// folder, then the subdomain's redirect, and after the subdomain's removal
// no longer serves it as that site. The administrator's setup (the web
// server's management, a provider's plan) goes through REST.
TEST_F(WebspaceBrowserRoad, ADomainAndASubdomainAreMadeInTheBrowser)
{
    if (const std::string why = browserroad::missing(); !why.empty())
        GTEST_SKIP() << why;

    extraConfig += "resource_path = " QV_RES_DIR "\n";
    stockWebServer();
    startPanel();
    webServerOfThePanelHost();
    setPassword(kPassword);
    ASSERT_FALSE(HasFailure());

    // FTP accounts give the administrator the file manager's right on its
    // own account; PHP serves the pages.
    const std::string plan = uniqueName("Domain plan ");
    json made = api("POST", "/templates", {{"name", plan}, {"php", "FPM"}, {"ftpAccounts", 5}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();

    const std::string name = uniqueName("wd");
    removeAfter(name);
    const std::string domain = name + ".test";
    const std::string out = std::string(QV_ARTIFACT_DIR) + "/domain-road";
    const json settings{{"base", panelBase()},
                        {"login", "admin"},
                        {"password", kPassword},
                        {"account", name},
                        {"plan", plan},
                        {"domain", domain},
                        {"port", svc.httpPort()},
                        {"out", out},
                        {"node_modules", QV_WEBAPP_NODE_MODULES}};
    auto road = script("domain_road.py", settings)();
    if (road.status == browserroad::kNoBrowser)
        GTEST_SKIP() << road.out;
    ASSERT_EQ(road.status, 0) << road.out << "\n" << log();

    // What the browser left: the domain's own host serves its folder, the
    // shop's page stays in its folder, written as the web space's user, and
    // its host is gone from the panel and from Apache's sites.
    EXPECT_EQ(fetch(domain), std::make_pair(std::string("200"), std::string("apex-42\n")));
    EXPECT_NE(fetch("shop." + domain).second, "shop-42\n");
    const std::string home = webPath(name);
    ASSERT_FALSE(home.empty());
    struct stat st {};
    ASSERT_EQ(::stat((home + "/shop/index.php").c_str(), &st), 0) << home;
    EXPECT_EQ(st.st_uid, ::getpwnam(name.c_str())->pw_uid) << "written as the web space's user";
    EXPECT_EQ(query("SELECT COUNT(*) FROM SUBDOMAINS, DOMAINS WHERE SD_DOMAINID=D_ID AND D_NAME='" + domain +
                    "' AND SD_HOST='shop'"),
              "0\n");
    for (const char* shot : {"road-domain-new.png", "road-domain.png", "road-subdomain-new.png", "road-subdomains.png",
                             "road-files-shop.png", "road-subdomain-redirect.png", "road-subdomain-remove.png"})
        EXPECT_TRUE(std::filesystem::exists(out + "/" + shot)) << shot;
}

} // namespace

} // namespace webspacebrowserroad_test
