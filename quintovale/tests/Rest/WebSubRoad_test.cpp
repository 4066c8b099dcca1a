// A host of a contract's web space made through REST is served by a real
// Apache with PHP-FPM: the panel sends the contract's host document to the
// panel host's own agent, whose Lua scripts write the virtual hosts and the
// web space's pool; curl then asks the site by name on the address the
// managed web server was given. Removing the zone takes its hosts out of
// Apache again, and the default host answers for them.

#include "WebRoadFixture.h"

#include "common/Crypt.h"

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
    // Apache, resolved to the address the web server was given.
    std::pair<std::string, std::string> fetch(const std::string& host, const std::string& urlPath = "/")
    {
        const std::string port = std::to_string(plainPort);
        auto r = testsupport::run({"/usr/bin/curl", "-s", "-m", "20", "--resolve", host + ":" + port + ":" + address,
                                   "-w", "\n%{http_code}", "http://" + host + ":" + port + urlPath});
        const auto nl = r.out.rfind('\n');
        if (nl == std::string::npos)
            return {r.out, ""};
        return {r.out.substr(nl + 1), r.out.substr(0, nl)};
    }

    // The panel host's Apache, as its agent reports it, marked managed
    // through REST with one IPv4 address of the host; its default IP group
    // then serves the web spaces' hosts.
    void manageTheWebServer()
    {
        ASSERT_TRUE(waitFor([&] {
            return query("SELECT COUNT(*) FROM WEBSERVERS, SERVERS WHERE WS_SERVERID=SRV_ID AND SRV_HOSTID='localhost' "
                         "AND WS_NAME='apache' AND WS_FOUND=1") == "1\n";
        })) << log();
        json apache = api("GET", "/servers/localhost/web/apache");
        ASSERT_EQ(apache["status"], 200) << apache.dump();
        for (const json& ip : apache["body"]["data"]["otherIps"])
            if (ip["version"] == 4 && ip["available"] == true && address.empty())
                address = ip["address"].get<std::string>();
        ASSERT_FALSE(address.empty()) << "the host reports no IPv4 address: " << apache.dump();
        json managed = api("PATCH", "/servers/localhost/web/apache", {{"managed", true}, {"ips", {address}}});
        ASSERT_EQ(managed["status"], 204) << managed.dump();
        ASSERT_TRUE(waitFor([&] {
            return query("SELECT WS_STATUS, WS_CLIENTVERSION=WS_COREVERSION FROM WEBSERVERS WHERE WS_NAME='apache'") ==
                   "3|1\n";
        })) << query("SELECT WS_STATUS, WS_STATUSMSG FROM WEBSERVERS") << log();
    }

    std::string address;
    int plainPort = 0;
};

TEST_F(WebSubRoad, AHostOfTheWebSpaceServesItsPhpAsTheWebSpaceUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "web spaces are Linux users";
    // The packages' own configuration: the agent enables the modules and
    // starts both daemons.
    const auto [plain, tls] = moveWebPorts();
    plainPort = plain;
    svc.stockPhpFpm();
    svc.stockApache(plain, tls);
    startPanel();
    manageTheWebServer();
    const std::string customer = makeCustomer("W310");
    const std::string name = uniqueName("ws");
    json made = makeWebContract(customer, name, 100, {{"php", "FPM"}});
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
    // A name no web space holds gets the default host, not this site.
    EXPECT_EQ(fetch("other.test").first, "404");

    json gone = api("DELETE", "/customers/" + customer + "/domains/site.test");
    ASSERT_EQ(gone["status"], 200) << gone.dump() << log();
    EXPECT_TRUE(RealService::eventually([&] {
        const auto [code, body] = fetch("www.site.test");
        return code == "404" && body != served.second;
    })) << fetch("www.site.test").second << "\n"
        << log();
}

// A web space whose customer its provider suspends, or whose own web
// status is suspended, answers the suspension on its hosts, its PHP pool and
// its cron jobs stop, and it is served again once it is active.
TEST_F(WebSubRoad, ASuspendedCustomersWebSpaceIsNotServedUntilItIsActiveAgain)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "web spaces are Linux users";
    const auto [plain, tls] = moveWebPorts();
    plainPort = plain;
    svc.stockPhpFpm();
    svc.stockApache(plain, tls);
    startPanel();
    manageTheWebServer();
    const std::string customer = makeCustomer("W320");
    const std::string name = uniqueName("wz");
    json made = makeWebContract(customer, name, 100, {{"php", "FPM"}, {"cronjobs", 2}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string home = webPath(name);
    std::ofstream(home + "/htdocs/index.php") << "<?php echo posix_getpwuid(posix_geteuid())['name'], \"\\n\";\n";
    ::chmod((home + "/htdocs/index.php").c_str(), 0644);
    json zone = api("POST", "/customers/" + customer + "/domains",
                    {{"account", name},
                     {"domain", "susp.test"},
                     {"www", true},
                     {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    // The customer's job, made as its main user.
    json jobRequest = request("POST", "/webspace/" + name + "/cron",
                              {{"cmd", "/bin/true"}, {"min", "5"}, {"hour", "*"}, {"day", "*"}, {"month", "*"},
                               {"dow", "*"}, {"active", true}});
    jobRequest["headers"]["X-Customer-ID"] = customer;
    json job = browser(jobRequest);
    ASSERT_EQ(job["status"], 201) << job.dump() << log();
    const auto served = std::make_pair(std::string("200"), name + "\n");
    const auto suspended = std::make_pair(std::string("503"), std::string("This web site is suspended."));
    const std::string pool = svc.path("/etc/php/8.2/fpm/pool.d/qv-" + name + ".conf");
    const std::string crontab = svc.path("/var/spool/cron/crontabs/" + name);
    auto runs = [&] { return testsupport::readFile(crontab).find("/bin/true") != std::string::npos; };
    ASSERT_TRUE(RealService::eventually([&] { return fetch("www.susp.test") == served; }))
        << fetch("www.susp.test").second << "\n" << log();
    ASSERT_TRUE(waitFor(runs)) << testsupport::readFile(crontab) << log();

    struct Step {
        const char* what;
        const char* path; // below /customers/<customer>
        json body;
        bool isSuspended;
    } steps[] = {
        {"the customer is suspended", "", {{"status", "disabled"}}, true},
        {"the customer is active again", "", {{"status", "active"}}, false},
        {"the contract's web space is suspended", "/accounts/", {{"status", {{"webspace", "suspended"}}}}, true},
        {"the contract's web space is active again", "/accounts/", {{"status", {{"webspace", "active"}}}}, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::string path = "/customers/" + customer + step.path + (std::string(step.path).empty() ? "" : name);
        json changed = api("PATCH", path, step.body);
        ASSERT_EQ(changed["status"], 204) << changed.dump() << log();
        const auto want = step.isSuspended ? suspended : served;
        EXPECT_TRUE(RealService::eventually([&] {
            return fetch("www.susp.test") == want && fetch("susp.test", "/index.php") == want;
        })) << fetch("www.susp.test").first << " " << fetch("www.susp.test").second << "\n" << log();
        EXPECT_EQ(std::filesystem::exists(pool), !step.isSuspended);
        EXPECT_TRUE(waitFor([&] { return runs() == !step.isSuspended; })) << testsupport::readFile(crontab);
    }
}

// A zone made as the browser makes it, without "www", then given an
// address record for "www" as the domain page sends it: the zone's own
// site stays served by Apache once the agent took the change, and the new
// name, which has no web of its own, gets the default host.
TEST_F(WebSubRoad, AnAddressRecordForWwwLeavesTheZonesSiteServed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "web spaces are Linux users";
    const auto [plain, tls] = moveWebPorts();
    plainPort = plain;
    svc.stockPhpFpm();
    svc.stockApache(plain, tls);
    startPanel();
    manageTheWebServer();
    const std::string customer = makeCustomer("W340");
    const std::string name = uniqueName("wr");
    json made = makeWebContract(customer, name, 100, {{"php", "FPM"}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    std::ofstream(webPath(name) + "/htdocs/index.html") << "served " << name << "\n";
    const auto served = std::make_pair(std::string("200"), "served " + name + "\n");
    json zone = api("POST", "/customers/" + customer + "/domains",
                    {{"account", name},
                     {"domain", "record.test"},
                     {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    ASSERT_TRUE(RealService::eventually([&] { return fetch("record.test") == served; }))
        << fetch("record.test").first << " " << fetch("record.test").second << "\n" << log();
    auto settled = [&] {
        return query("SELECT COALESCE(HC_UPDATESTATUS, 0) FROM HOSTINGCONTRACTS WHERE HC_NAME='" + name + "'") == "0\n";
    };
    ASSERT_TRUE(waitFor(settled)) << log();

    // Sent as the page sends it: the administrator acting as the
    // customer's user, the zone's list of the person's own records.
    std::string login = query("SELECT U_LOGIN FROM USERS, CUSTOMERS WHERE U_CUSTOMERID=CUST_ID AND CUST_CID='" +
                              customer + "'");
    login.erase(login.find_last_not_of("\r\n") + 1);
    json patch = request("PATCH", "/domains/record.test",
                         {{"dns", {{"rr", json::array({{{"host", "www"}, {"type", "A"}, {"ttl", 300},
                                                       {"address", address}}})}}}});
    patch["headers"]["X-User-Name"] = login;
    json patched = browser(patch);
    ASSERT_EQ(patched["status"], 204) << patched.dump() << log();
    // The record's new host went to the agent; its answer settles it.
    ASSERT_TRUE(waitFor(settled)) << log();
    EXPECT_EQ(fetch("record.test"), served) << log();
    EXPECT_EQ(fetch("www.record.test").first, "404");
    json read = request("GET", "/domains/record.test", nullptr);
    read["headers"]["X-User-Name"] = login;
    json apex = browser(read);
    EXPECT_EQ(apex["body"]["data"]["web"]["type"], "webspace") << apex.dump();
}

// A host added while the web server's agent is stopped is stored and
// answered, and the contract's view says it is pending while nothing
// serves it; once the agent is back the host is served and the mark is
// gone.
TEST_F(WebSubRoad, AHostAddedWhileTheAgentIsStoppedIsPendingUntilItIsServed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "web spaces are Linux users";
    const auto [plain, tls] = moveWebPorts();
    plainPort = plain;
    svc.stockPhpFpm();
    svc.stockApache(plain, tls);
    startPanel();
    manageTheWebServer();
    const std::string customer = makeCustomer("W330");
    const std::string name = uniqueName("wp");
    json made = makeWebContract(customer, name, 100, {{"php", "FPM"}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string contract = "/customers/" + customer + "/accounts/" + name;
    auto pending = [&] { return api("GET", contract)["body"]["data"]["pending"]; };
    ASSERT_TRUE(waitFor([&] { return pending() == false; }, 60)) << api("GET", contract).dump() << log();
    std::ofstream(webPath(name) + "/htdocs/index.html") << "served " << name << "\n";
    const auto served = std::make_pair(std::string("200"), "served " + name + "\n");

    const int agent = logPid("QV.ftp.addAccount(" + name + ") OK");
    ASSERT_GT(agent, 0) << log();
    {
        AgentAway away(*this, agent);
        ASSERT_TRUE(away.away()) << log();
        json zone = api("POST", "/customers/" + customer + "/domains",
                        {{"account", name},
                         {"domain", "wait.test"},
                         {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
        ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
        EXPECT_EQ(pending(), true) << api("GET", contract).dump();
        EXPECT_NE(fetch("wait.test"), served);
    }
    // Started again, the agent reports and the waiting host goes out.
    EXPECT_TRUE(RealService::eventually([&] { return fetch("wait.test") == served; }, std::chrono::seconds(90)))
        << fetch("wait.test").first << " " << fetch("wait.test").second << "\n" << log();
    EXPECT_TRUE(waitFor([&] { return pending() == false; }, 60)) << api("GET", contract).dump() << log();
}

// A host with a certificate of the provider's, set through REST, is served
// over TLS with that certificate and HSTS, and its plain side sends the
// browser there. The certificate itself is stored as the installation
// stores it (no resource of this build makes one).
TEST_F(WebSubRoad, AHostWithACertificateIsServedOverTls)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "web spaces are Linux users";
    const auto [plain, tls] = moveWebPorts();
    plainPort = plain;
    svc.stockPhpFpm();
    svc.stockApache(plain, tls);
    startPanel();
    manageTheWebServer();
    const std::string customer = makeCustomer("W330");
    const std::string name = uniqueName("wt");
    json made = makeWebContract(customer, name, 100, {{"tls", true}, {"php", "FPM"}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string home = webPath(name);
    std::ofstream(home + "/htdocs/index.php") << "<?php echo posix_getpwuid(posix_geteuid())['name'], \"\\n\";\n";
    ::chmod((home + "/htdocs/index.php").c_str(), 0644);

    auto made_cert = testsupport::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:P-256", "-nodes", "-keyout", tmp / "site.key", "-out", tmp / "site.crt", "-days", "2",
        "-subj", "/CN=www.site.test"});
    ASSERT_EQ(made_cert.status, 0) << made_cert.out;
    {
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> c(driver.connect("", (tmp / "db/panel.db").c_str(), "", "", ""));
        Crypt::init(*c);
        const std::string key = Crypt::encrypt(testsupport::readFile(tmp / "site.key"));
        const std::string crt = testsupport::readFile(tmp / "site.crt");
        auto st = c->prepare(
            "INSERT INTO SSLCERTS (SSL_NAME, SSL_CRT, SSL_KEY, SSL_FILENAME, SSL_STATUS, SSL_OWNERID) VALUES "
            "('site', :1, :2, '00112233445566778899aabbccddeeff', 2, 1)");
        st->bindString(crt.c_str());
        st->bindString(key.c_str());
        st->execute();
    }
    std::string certId = query("SELECT SSL_ID FROM SSLCERTS WHERE SSL_NAME='site'");
    certId.erase(certId.find_last_not_of("\r\n") + 1);
    ASSERT_FALSE(certId.empty());

    json zone = api("POST", "/customers/" + customer + "/domains",
                    {{"account", name},
                     {"domain", "site.test"},
                     {"www", true},
                     {"web",
                      {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"},
                       {"tlsCertificate", std::stoull(certId)}, {"hsts", 600}, {"tlsEnforce", true}}}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    auto subject = [&] {
        return testsupport::run({"/bin/sh", "-c",
            "/usr/bin/openssl s_client -connect " + address + ":" + std::to_string(tls) +
                " -servername www.site.test </dev/null 2>/dev/null | /usr/bin/openssl x509 -noout -subject"}).out;
    };
    EXPECT_TRUE(RealService::eventually([&] { return subject().find("CN = www.site.test") != std::string::npos; }))
        << subject() << "\n" << log();
    const std::string port = std::to_string(tls);
    auto https = testsupport::run({"/usr/bin/curl", "-s", "-i", "-m", "20", "--cacert", tmp / "site.crt", "--resolve",
        "www.site.test:" + port + ":" + address, "https://www.site.test:" + port + "/"});
    EXPECT_NE(https.out.find("Strict-Transport-Security: max-age=600"), std::string::npos) << https.out;
    EXPECT_NE(https.out.find("\r\n\r\n" + name + "\n"), std::string::npos) << https.out;
    auto redirected = testsupport::run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-m", "20", "-w",
        "%{http_code} %{redirect_url}", "--resolve", "www.site.test:" + std::to_string(plainPort) + ":" + address,
        "http://www.site.test:" + std::to_string(plainPort) + "/a?b=1"});
    EXPECT_EQ(redirected.out, "301 https://www.site.test/a?b=1");
}

// A host added while its web server's agent is away waits in the
// contract's update mark; the agent's next login brings it the document
// with the host, and its answer clears the mark.
TEST_F(WebSubRoad, AHostAddedWhileTheAgentIsAwayReachesItAtItsLogin)
{
    startPanel();
    // A managed server with a web service and one shared IP group, whose
    // agent (the agent stand-in of a managed server) comes and goes.
    sql("INSERT INTO SERVERS (SRV_HOSTID, SRV_HOSTNAME, SRV_CUSTOMERID) VALUES ('web2', 'web2', 1)");
    std::string id = query("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='web2'");
    id.erase(id.find_last_not_of("\r\n") + 1);
    sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
        "CP_NEG) VALUES (1, 3, 3, 2, " + id + ", 0)");
    sql("INSERT INTO WEBSERVERS (WS_SERVERID, WS_NAME, WS_FOUND, WS_MANAGED) VALUES (" + id + ", 'apache', 1, 1)");
    sql("INSERT INTO IPS (IP_SERVERID, IP_VERSION, IP_ADDRESS) VALUES (" + id + ", 4, '192.0.2.20')");
    sql("INSERT INTO IPGROUPS (IG_NAME, IG_TYPE, IG_SERVERID, IG_CUSTOMERID) SELECT 'web2 shared', 0, WS_ID, 1 FROM "
        "WEBSERVERS WHERE WS_SERVERID=" + id);
    sql("INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID) SELECT IG_ID, IP_ID FROM IPGROUPS, IPS WHERE "
        "IG_NAME='web2 shared' AND IP_SERVERID=" + id);
    std::ofstream(tmp / "sysinfo.json") << R"({"hostname":"web2"})";
    const std::string customer = makeCustomer("W320");
    {
        auto first = agent("web2", {"--sysinfo", tmp / "sysinfo.json"});
        ASSERT_TRUE(first->waitFor("AUTH_OK", 0, 60)) << first->output() << log();
        json made = api("POST", "/customers/" + customer + "/accounts",
                        {{"name", "away2"}, {"webspace", 10}, {"webserver", "web2"}});
        ASSERT_EQ(made["status"], 201) << made.dump() << log();
        ASSERT_TRUE(first->waitFor("QV.web.addAccount {", 0, 60)) << first->output() << log();
        first->write(R"(QV.web.addAccount.status {"name":"away2","status":true,"home":"/var/www/away2"})");
        ASSERT_TRUE(waitFor([&] { return webPath("away2") == "/var/www/away2"; }, 60)) << log();
    }
    ASSERT_TRUE(waitFor([&] { return log().find("QVCP client 'web2' (") != std::string::npos &&
                                     log().find(") disconnected") != std::string::npos; },
                        60))
        << log();
    json zone = api("POST", "/customers/" + customer + "/domains",
                    {{"account", "away2"},
                     {"domain", "away.test"},
                     {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    auto marked = [&] {
        return query("SELECT COALESCE(HC_UPDATESTATUS, 0) FROM HOSTINGCONTRACTS WHERE HC_NAME='away2'");
    };
    EXPECT_NE(marked(), "0\n");

    auto web2 = agent("web2", {"--sysinfo", tmp / "sysinfo.json"});
    // The document of the login that names the new host.
    json sent;
    ASSERT_TRUE(waitFor([&] {
        const std::string out = web2->output();
        for (size_t at = out.find("QV.web.vhostConfig {"); at != std::string::npos;
             at = out.find("QV.web.vhostConfig {", at + 1)) {
            json doc = json::parse(out.substr(out.find('{', at), out.find('\n', at) - out.find('{', at)), nullptr, false);
            if (doc.is_object() && doc.contains("vhosts") && doc["vhosts"].is_array()) {
                sent = doc;
                return true;
            }
        }
        return false;
    }, 60)) << web2->output() << log();
    ASSERT_EQ(sent["vhosts"].size(), 1u) << sent.dump();
    // The host is served by name on every address of web2's web server.
    EXPECT_EQ(sent["vhosts"][0]["server"], "apache") << sent.dump();
    EXPECT_EQ(sent["vhosts"][0]["domains"], (json{{"away.test", {{"type", 1}, {"dest", "htdocs"}}}})) << sent.dump();
    web2->write("QV.web.vhostConfig.status " +
                json{{"name", "away2"}, {"status", true}, {"updatestatus", sent["updatestatus"]}}.dump());
    EXPECT_TRUE(waitFor([&] { return marked() == "0\n"; }, 60)) << marked() << log();
}

} // namespace

} // namespace websubroad_test
