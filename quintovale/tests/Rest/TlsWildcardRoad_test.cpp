// A wildcard certificate ordered through REST from Debian's pebble and
// proven by dns-01 in the customer's own zone: the panel host's agent
// configures the real BIND 9 under the private root, the panel writes the
// "_acme-challenge" TXT records through the zone's journal, the agent hands
// them to named, pebble asks that named (and no other name server) for
// them, and the issued certificate is served by Apache for a host under the
// wildcard. dig shows the records come and go; openssl s_client shows
// pebble's issuer. A wildcard in a zone that is not the customer's is
// refused with its reason before anything is ordered.

#include "TlsRoadFixture.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace tlswildcardroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class TlsWildcardRoad : public TlsRoad {
protected:
    std::string one(const std::string& statement)
    {
        std::string out = query(statement);
        out.erase(out.find_last_not_of("\r\n") + 1);
        return out;
    }

    // Pebble's provider file with one free DV product that offers
    // wildcards.
    std::string wildcardProvider() const
    {
        json provider = json::parse(pebbleProvider());
        provider["providers"][0]["configuration"]["products"] =
            json::array({{{"id", "dv"}, {"name", "Domain validated"}, {"type", "tls"}, {"validation", "DV"},
                          {"free", true}, {"san", 10}, {"sanWww", false}, {"wildcard", true},
                          {"keyDefault", "ec-prime256v1"}}});
        return provider.dump();
    }

    // The panel host's named serves the zones of the template "road"; its
    // agent configures it. Pebble resolves every name through it. Then the
    // module, Apache and the panel as on the certificate road.
    void startDnsSite()
    {
        const auto ports = moveWebPorts();
        plainPort = ports.first;
        tlsPort = ports.second;
        svc.startNamed();
        const auto& primary = svc.named(0);
        const std::string web = std::getenv("QV_LUA_PORTS");
        setenv("QV_LUA_PORTS",
               (web + "," + svc.namedPorts(0) + ",953=" + std::to_string(primary.controlPort)).c_str(), 1);
        svc.startPebble(plainPort, tlsPort, "127.0.0.1", primary.address + ":" + std::to_string(primary.port));
        svc.overlayInThisThread("/etc");
        svc.overlayInThisThread("/usr/lib");
        svc.trustPebbleInThisThread();
        std::filesystem::create_directories("/usr/lib/quintovale/tls");
        std::filesystem::copy_file(CERTWRIGHT_BIN, "/usr/lib/quintovale/tls/certwright.vevi",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::create_directories("/etc/quintovale");
        providerFile("tls-pebble.json", wildcardProvider());
        svc.stockPhpFpm();
        svc.stockApache(plainPort, tlsPort);
        startPanel();
        manageTheWebServer();

        // The provider hands its host's name server to the panel and puts
        // it into a template of its own.
        const std::string server = one("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='localhost'");
        ASSERT_FALSE(server.empty()) << log();
        ASSERT_TRUE(waitFor([&] {
            return query("SELECT COUNT(*) FROM NAMESERVERS WHERE NS_FOUND=1 AND NS_SERVERID=" + server) == "1\n";
        })) << log();
        json managed = api("PATCH", "/servers/localhost/dns", {{"managed", true}});
        ASSERT_EQ(managed["status"], 204) << managed.dump() << log();
        sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
            "CP_OBJECTID) VALUES (1, 3, 3, 2, " + server + ")");
        // A template is usable with a secondary; the second named stands
        // for it and is never asked.
        json ext = api("POST", "/dns/ext-servers",
                       {{"name", "ns2.secondary.test"}, {"ips", json::array({svc.named(1).address})},
                        {"tsig", {{"enabled", false}}}});
        ASSERT_EQ(ext["status"], 201) << ext.dump() << log();
        json tmpl = api("POST", "/dns/templates",
                        {{"name", "road"},
                         {"primary", {{"id", "localhost"}, {"name", "ns1.provider.test"}, {"ttl", 3600},
                                      {"hidden", false}}},
                         {"secondaries", json::array({{{"id", "ns2.secondary.test"}, {"name", "ns2.secondary.test"},
                                                       {"ttl", 3600}, {"external", true}}})},
                         {"soa", {{"email", "hostmaster@provider.test"}, {"refresh", 7200}, {"retry", 900},
                                  {"expire", 1209600}, {"negativeTtl", 300}, {"ttl", 3600}}}});
        ASSERT_EQ(tmpl["status"], 201) << tmpl.dump() << log();

        customer = makeCustomer("T412");
        contract = uniqueName("tw");
        json made = makeWebContract(customer, contract, 100, {{"tls", true}, {"dns", true}, {"subdomains", 10}, {"api", true}});
        ASSERT_EQ(made["status"], 201) << made.dump() << log();
        ASSERT_TRUE(systemAccountMade(contract)) << systemAccountStatus(contract) << "\n" << log();
        json zone = api("POST", "/customers/" + customer + "/domains",
                        {{"account", contract},
                         {"domain", "site.test"},
                         {"dnsTemplate", "road"},
                         {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
        ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
        ASSERT_TRUE(waitFor([&] { return primary.dig("site.test", "SOA").find("ns1.provider.test.") == 0; }, 90))
            << primary.dig("site.test", "SOA", {"+norec"}) << query("SELECT NS_STATUS, NS_STATUSMSG FROM NAMESERVERS")
            << log();

        json account = api("POST", "/tls/accounts",
                           {{"provider", "pebble"},
                            {"params", {{"termsOfServiceAgreed", true}, {"contact", {"ops@site.test"}}}}});
        ASSERT_EQ(account["status"], 201) << account.dump() << log();
        const std::string location = account.value("location", "");
        tlsAccount = location.substr(location.rfind('/') + 1);
    }

    // The TXT values named serves for the zone's challenge host, sorted.
    std::string challengeTxt()
    {
        std::string out = svc.named(0).dig("_acme-challenge.site.test", "TXT");
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(out.substr(start, nl - start));
        std::sort(lines.begin(), lines.end());
        std::string joined;
        for (const auto& l : lines)
            joined += l + "\n";
        return joined;
    }

    // An order of the customer's through REST; the certificate's id and
    // number.
    std::pair<std::string, std::string> order(const json& extra)
    {
        json body = {{"account", tlsAccount}, {"product", "dv"}, {"newKey", "ec-prime256v1"}};
        body.update(extra);
        json made = api("POST", "/tls/certs", body);
        EXPECT_EQ(made["status"], 201) << made.dump() << log();
        const std::string location = made.value("location", "");
        return {location.substr(location.rfind('/') + 1), one("SELECT MAX(SSL_ID) FROM SSLCERTS")};
    }

    // A request with an API key of the customer's own user (made as the
    // user makes one in the web app).
    json customerApi(const std::string& method, const std::string& path, const json& body)
    {
        static const std::string key = "wildkeywildkeywildkeywildkey0001";
        if (!customerKey) {
            const std::string user = one("SELECT U_ID FROM USERS, CUSTOMERS WHERE U_CUSTOMERID=CUST_ID AND CUST_CID='" +
                                         customer + "'");
            addUserApiKey(tmp / "db/panel.db", std::stoull(user), key, "wild", 15);
            customerKey = true;
        }
        json req = request(method, path, body);
        req["headers"]["Authorization"] = "Bearer " + key;
        return browser(req);
    }

    std::string tlsAccount;
    bool customerKey = false;
};

} // namespace

TEST_F(TlsWildcardRoad, AWildcardIsProvenThroughTheCustomersZoneOnBindAndServedByApache)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "web spaces are Linux users";
    ASSERT_NO_FATAL_FAILURE(startDnsSite());
    // A test journal of the states the job is given (SQLite triggers in the
    // panel's own file), so that no step has to be caught in passing.
    sql("CREATE TABLE JOBWALK (W_ID INTEGER PRIMARY KEY AUTOINCREMENT, W_STATE INTEGER)");
    sql("CREATE TRIGGER JOBWALK_NEW AFTER INSERT ON TLSJOBS BEGIN INSERT INTO JOBWALK (W_STATE) VALUES "
        "(NEW.TJ_STATUS); END");
    sql("CREATE TRIGGER JOBWALK_STATE AFTER UPDATE OF TJ_STATUS ON TLSJOBS WHEN NEW.TJ_STATUS <> OLD.TJ_STATUS BEGIN "
        "INSERT INTO JOBWALK (W_STATE) VALUES (NEW.TJ_STATUS); END");
    // Named by its wildcard, as such orders are: the certificate is the
    // customer's whose zone holds the wildcard's base name.
    const auto cert = order({{"newCsr", {{"commonName", "*.site.test"}, {"san", {"*.site.test", "site.test"}}}}});
    ASSERT_FALSE(cert.first.empty());
    EXPECT_EQ(query("SELECT SCD_NAME FROM SSLCERTDOMAINS WHERE SCD_SSLID=" + cert.second + " ORDER BY SCD_NAME"),
              "*.site.test\nsite.test\n");
    EXPECT_EQ(one("SELECT CUST_CID FROM SSLCERTS, CUSTOMERS WHERE SSL_CUSTOMERID=CUST_ID AND SSL_ID=" + cert.second),
              customer);

    // The two authorizations of site.test (the wildcard's and the name's
    // own) each ask for a TXT value; the panel journals them into the zone
    // and the agent hands them to named, where dig finds both.
    std::string seen;
    ASSERT_TRUE(waitFor(
        [&] {
            const std::string now = challengeTxt();
            if (std::count(now.begin(), now.end(), '\n') == 2)
                seen = now;
            return !seen.empty() || one("SELECT SSL_STATUS FROM SSLCERTS WHERE SSL_ID=" + cert.second) == "2";
        },
        120))
        << query("SELECT * FROM TLSJOBS") << query("SELECT * FROM TLSLOG") << query("SELECT * FROM OBJECTLOG") << log();
    ASSERT_FALSE(seen.empty()) << "issued before dig saw the records";
    for (size_t start = 0, nl; (nl = seen.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string value = seen.substr(start, nl - start);
        // "digest" in quotes: 43 characters of base64url.
        EXPECT_EQ(value.size(), 45u) << value;
        EXPECT_EQ(value.find_first_not_of("\"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos) << value;
    }

    // Pebble asked named, validated and issued; the job reached its end.
    ASSERT_TRUE(waitFor([&] { return one("SELECT SSL_STATUS FROM SSLCERTS WHERE SSL_ID=" + cert.second) == "2"; },
                        180))
        << query("SELECT * FROM TLSJOBS") << query("SELECT * FROM TLSLOG") << log();
    EXPECT_TRUE(waitFor([&] { return one("SELECT COUNT(*) FROM TLSJOBS") == "0"; })) << query("SELECT * FROM TLSJOBS");
    // From the order through the wait for named and the authority's check
    // to the issuance and its end.
    EXPECT_EQ(query("SELECT W_STATE FROM JOBWALK ORDER BY W_ID"), "0\n1\n2\n4\n5\n");
    // The records are gone from the zone and from named.
    EXPECT_TRUE(waitFor([&] { return challengeTxt().empty(); }, 60))
        << challengeTxt() << query("SELECT * FROM OBJECTLOG") << log();
    EXPECT_EQ(one("SELECT COUNT(*) FROM DOMAINDATA WHERE DD_HOST LIKE '_acme-challenge%'"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_INTERNAL=1"), "0");
    const std::string issued = one("SELECT SSL_CRT FROM SSLCERTS WHERE SSL_ID=" + cert.second);
    const std::string names = testsupport::run({"/usr/bin/openssl", "x509", "-noout", "-ext", "subjectAltName"},
                                               issued).out;
    EXPECT_NE(names.find("DNS:*.site.test"), std::string::npos) << names;
    std::string issuer = testsupport::run({"/usr/bin/openssl", "x509", "-noout", "-issuer"}, issued).out;
    issuer.erase(issuer.find_last_not_of("\r\n") + 1);
    ASSERT_NE(issuer.find("Pebble"), std::string::npos) << issuer;

    // Switched on where the zone serves its base name, though the zone has
    // no host for the wildcard itself.
    EXPECT_TRUE(RealService::eventually([&] { return offered("site.test").find(issuer) != std::string::npos; }))
        << offered("site.test") << "\n" << issuer << "\n" << log();
    EXPECT_EQ(log().find("not handled"), std::string::npos) << log();

    // The customer puts it on a host under the wildcard; Apache serves it.
    json host = customerApi("POST", "/domains/site.test",
                    {{"host", "x"},
                     {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"},
                              {"tlsCertificate", std::stoull(cert.second)}}}});
    ASSERT_EQ(host["status"], 201) << host.dump() << log();
    EXPECT_TRUE(RealService::eventually([&] { return offered("x.site.test").find(issuer) != std::string::npos; }))
        << offered("x.site.test") << "\n" << issuer << "\n" << log();
}

TEST_F(TlsWildcardRoad, AWildcardOutsideTheCustomersZonesIsRefusedWithItsReason)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "web spaces are Linux users";
    ASSERT_NO_FATAL_FAILURE(startDnsSite());
    // Another customer's zone on the same name servers.
    const std::string other = makeCustomer("T413");
    const std::string otherContract = uniqueName("to");
    ASSERT_EQ(api("POST", "/customers/" + other + "/accounts", {{"name", otherContract}, {"dns", true}})["status"],
              201)
        << log();
    json zone = api("POST", "/customers/" + other + "/domains",
                    {{"account", otherContract}, {"domain", "other.test"}, {"dnsTemplate", "road"}});
    ASSERT_EQ(zone["status"], 201) << zone.dump() << log();

    struct Case {
        const char* name;
        const char* reason;
    } cases[] = {
        {"*.other.test", "Wildcard names need DNS validation: other.test lies in the zone other.test, which is not one "
                         "of the customer's zones on this panel's name servers"},
        {"*.elsewhere.test", "Wildcard names need DNS validation: elsewhere.test lies in no zone of this panel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The certificate is the customer's, by the name of its own zone.
        const auto cert = order({{"newCsr", {{"commonName", "site.test"}, {"san", {c.name, "site.test"}}}}});
        ASSERT_FALSE(cert.first.empty());
        json job;
        ASSERT_TRUE(waitFor([&] {
            json read = api("GET", "/tls/certs/" + cert.first);
            if (read["status"] != 200 || !read["body"]["data"].contains("jobs"))
                return false;
            job = read["body"]["data"]["jobs"][0];
            return job["status"] == "error";
        })) << job.dump() << log();
        EXPECT_EQ(job.value("message", ""), c.reason) << job.dump();
    }
    // Nothing was ordered, nothing written into a zone.
    EXPECT_EQ(one("SELECT COUNT(*) FROM TLSLOG WHERE TL_MSG LIKE 'Certificate requested%'"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM DOMAINDATA WHERE DD_HOST LIKE '_acme-challenge%'"), "0");
    EXPECT_EQ(svc.named(0).dig("_acme-challenge.other.test", "TXT"), "");
}

} // namespace tlswildcardroad_test
