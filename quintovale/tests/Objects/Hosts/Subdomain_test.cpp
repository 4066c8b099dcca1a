// Hosts of domains on SQLite and MariaDB: the field rules of a new host,
// the look-ups of fully qualified names, what loading shows of a host with
// a certificate, copying web settings between the hosts of a www pair,
// switching off hosts whose target goes away, and splitting a combined body.

#include "CustomerFixture.h"

#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Hosts/Subdomain.h"
#include "server/Objects/Core/HostNames.h"

#include <nlohmann/json.hpp>

namespace subdomain_test {

namespace {

using json = nlohmann::json;
using customertest::PanelDb;
using Objects::Subdomain;
namespace HostNames = Objects::HostNames;

class Subdomains : public PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (7, 1, 'site', 1)");
        exec("INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME, WS_FOUND, WS_MANAGED) VALUES (3, 1, 'apache', 1, 1)");
        for (int group : {1, 2})
            exec("INSERT INTO IPGROUPS (IG_ID, IG_NAME, IG_SERVERID, IG_CUSTOMERID) VALUES (" + std::to_string(group) +
                 ", 'g" + std::to_string(group) + "', 3, 1)");
        // site.test with its bare host, "www" and "sub"; sub.site.test is a
        // zone of its own with its bare host and "h"; one IDN zone.
        domain(10, "site.test", "site.test");
        domain(11, "sub.site.test", "sub.site.test");
        domain(12, "xn--bcher-kva.test", "bücher.test");
        host(100, 10, "");
        host(101, 10, "www");
        host(102, 10, "sub");
        host(103, 10, "h.sub");
        host(110, 11, "");
        host(111, 11, "h");
        host(120, 12, "");
    }

    void domain(int id, const std::string& name, const std::string& idn)
    {
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID) VALUES (" + std::to_string(id) +
             ", '" + name + "', '" + idn + "', 7, 0)");
    }
    void host(int id, int domainId, const std::string& name, const std::string& more = "", const std::string& values = "")
    {
        exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN" + more + ") VALUES (" +
             std::to_string(id) + ", " + std::to_string(domainId) + ", '" + name + "', '" + name + "'" + values + ")");
    }
};

TEST_P(Subdomains, NamesResolveToTheLongestDomainThatHoldsThem)
{
    struct Case {
        const char* name;
        uint64_t domain, host; // 0, 0: not found
    } cases[] = {
        {"site.test", 10, 100},
        {"www.site.test", 10, 101},
        {"WWW.Site.TEST", 10, 101},
        // A zone of its own wins over the host of the shorter zone.
        {"sub.site.test", 11, 110},
        {"h.sub.site.test", 11, 111},
        {"bücher.test", 12, 120},
        {"BÜCHER.test", 12, 120},
        {"xn--bcher-kva.test", 12, 120},
        {"nosuch.site.test", 0, 0},
        {"test", 0, 0},
    };
    for (const auto& c : cases) {
        if (c.domain == 0) {
            EXPECT_THROW(HostNames::getIdsByName(*conn, 0, c.name, "en", false, 0), std::runtime_error) << c.name;
            continue;
        }
        EXPECT_EQ(HostNames::getIdsByName(*conn, 0, c.name, "en", false, 0), std::make_pair(c.domain, c.host)) << c.name;
    }
    // Narrowed to a customer or contract that does not hold it.
    EXPECT_THROW(HostNames::getIdsByName(*conn, 2, "www.site.test", "en", false, 0), std::runtime_error);
    EXPECT_THROW(HostNames::getIdsByName(*conn, 0, "www.site.test", "en", false, 8), std::runtime_error);
    EXPECT_EQ(HostNames::getIdsByName(*conn, 1, "www.site.test", "en", false, 7), std::make_pair(10ul, 101ul));
    exec("UPDATE DOMAINS SET D_ENABLED=0 WHERE D_ID=10");
    EXPECT_THROW(HostNames::getIdsByName(*conn, 0, "www.site.test", "en", true, 0), std::runtime_error);

    // The contract of a host, on a server only where its web server there
    // is found and managed.
    exec("UPDATE SUBDOMAINS SET SD_WEBSERVERID=3 WHERE SD_ID=101");
    EXPECT_EQ(Subdomain::getAccountByName(*conn, "www.site.test", 0), 7u);
    EXPECT_EQ(Subdomain::getAccountByName(*conn, "www.site.test", 1), 7u);
    EXPECT_EQ(Subdomain::getAccountByName(*conn, "www.site.test", 2), 0u);
    exec("UPDATE WEBSERVERS SET WS_MANAGED=0");
    EXPECT_EQ(Subdomain::getAccountByName(*conn, "www.site.test", 1), 0u);
    EXPECT_EQ(Subdomain::getAccountByName(*conn, "nosuch.test", 0), 0u);
    EXPECT_EQ(Subdomain::countByAccount(*conn, 7), 7u);
    // Bare domains first, then the hosts by name: the same full name may
    // come twice, once per zone that spells it.
    EXPECT_EQ(Subdomain::getList(*conn, 7, false),
              (std::vector<std::string>{"site.test", "sub.site.test", "xn--bcher-kva.test", "h.sub.site.test",
                                        "h.sub.site.test", "sub.site.test", "www.site.test"}));
}

TEST_P(Subdomains, AHostWithACertificateShowsItsHttpsSide)
{
    exec("UPDATE SUBDOMAINS SET SD_WEBSERVERID=3, SD_IPGROUPID=1, SD_WEBCONFIG=6, SD_WEBDESTINATION='plain', "
         "SD_SSL_WEBCONFIG=1, SD_SSL_WEBDESTINATION='htdocs', SD_SSL_CERTID=5, SD_SSL_HSTS=300 WHERE SD_ID=102");
    const Objects::Domain site(*conn, 10, "en");
    json view = Subdomain(*conn, site, 102, std::string("en"));
    EXPECT_EQ(view["web"], (json{{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}, {"tlsCertificate", 5},
                                 {"hsts", 300}, {"tlsEnforce", true}}))
        << view.dump();
    EXPECT_EQ(view["ipGroup"]["name"], "g1");
    // The same row without a certificate: its plain side only redirects,
    // which reads as disabled, and no HTTPS values show.
    exec("UPDATE SUBDOMAINS SET SD_SSL_CERTID=NULL WHERE SD_ID=102");
    view = Subdomain(*conn, site, "sub", "en");
    EXPECT_EQ(view["web"], (json{{"enabled", true}, {"type", "disabled"}})) << view.dump();
    EXPECT_EQ(view["flags"], json::array({"web"}));
    EXPECT_EQ(view["host"], "sub");
    EXPECT_FALSE(view.contains("hostPunycode"));
    // A host without web shows only that, whatever its columns hold.
    view = Subdomain(*conn, site, 101, std::string("en"));
    EXPECT_EQ(view["web"], (json{{"enabled", false}}));
    EXPECT_EQ(view["flags"], json::array());
    EXPECT_THROW(Subdomain(*conn, site, 110, std::string("en")), basic_Object::NotFoundException);
}

TEST_P(Subdomains, WebSettingsAreCopiedBetweenTheHostsOfAPair)
{
    exec("UPDATE SUBDOMAINS SET SD_WEBSERVERID=3, SD_IPGROUPID=1, SD_WEBCONFIG=0, SD_WEBDESTINATION='htdocs', "
         "SD_SSL_HSTS=0, SD_PHPVERSIONID=0 WHERE SD_ID=100");
    exec("UPDATE SUBDOMAINS SET SD_IPGROUPID=2, SD_SSL_HSTS=99, SD_WEBCONFIG=3 WHERE SD_ID=101");
    const Objects::Domain site(*conn, 10, "en");
    Subdomain bare(*conn, site, 100, std::string("en"));
    // Another group: the target's addresses change.
    EXPECT_TRUE(bare.copyWebSettings(*conn, "", "www"));
    EXPECT_EQ(text("SELECT SD_IPGROUPID FROM SUBDOMAINS WHERE SD_ID=101"), "1");
    EXPECT_EQ(text("SELECT SD_SSL_HSTS FROM SUBDOMAINS WHERE SD_ID=101"), "<null>");
    EXPECT_EQ(text("SELECT SD_PHPVERSIONID FROM SUBDOMAINS WHERE SD_ID=101"), "<null>");
    // A stored mode 0 is a mode and is copied as such.
    EXPECT_EQ(text("SELECT SD_WEBCONFIG FROM SUBDOMAINS WHERE SD_ID=101"), "0");
    EXPECT_EQ(text("SELECT SD_WEBDESTINATION FROM SUBDOMAINS WHERE SD_ID=101"), "htdocs");
    // The same group: written all the same, but nothing to say.
    EXPECT_FALSE(bare.copyWebSettings(*conn, "", "www"));
    EXPECT_FALSE(bare.copyWebSettings(*conn, "", "nosuch"));
    EXPECT_THROW(bare.copyWebSettings(*conn, "nosuch", "www"), std::runtime_error);
}

TEST_P(Subdomains, HostsWhoseTargetGoesAwayAreSwitchedOff)
{
    exec("UPDATE SUBDOMAINS SET SD_WEBCONFIG=7, SD_WEBAPPID=4 WHERE SD_ID=100");
    exec("UPDATE SUBDOMAINS SET SD_WEBCONFIG=1, SD_SSL_WEBCONFIG=7, SD_SSL_WEBAPPID=4 WHERE SD_ID=101");
    exec("UPDATE SUBDOMAINS SET SD_WEBCONFIG=7, SD_WEBAPPID=5 WHERE SD_ID=102");
    EXPECT_TRUE(Subdomain::disableIfConfiguredTo(*conn, "builder", 4, ""));
    EXPECT_EQ(text("SELECT SD_WEBCONFIG || '/' || SD_WEBAPPID FROM SUBDOMAINS WHERE SD_ID=100"), "0/4");
    EXPECT_EQ(text("SELECT SD_WEBCONFIG || '/' || SD_SSL_WEBCONFIG FROM SUBDOMAINS WHERE SD_ID=101"), "1/0");
    EXPECT_EQ(text("SELECT SD_WEBCONFIG FROM SUBDOMAINS WHERE SD_ID=102"), "7");
    EXPECT_FALSE(Subdomain::disableIfConfiguredTo(*conn, "builder", 4, ""));
    exec("UPDATE SUBDOMAINS SET SD_WEBCONFIG=2, SD_WEBDESTINATION='https://gone.test/' WHERE SD_ID=103");
    EXPECT_FALSE(Subdomain::disableIfConfiguredTo(*conn, "redirect_301", 0, "https://other.test/"));
    EXPECT_TRUE(Subdomain::disableIfConfiguredTo(*conn, "redirect_301", 0, "https://gone.test/"));
    for (const char* type : {"minisite", "disabled", "nosuch"})
        EXPECT_FALSE(Subdomain::disableIfConfiguredTo(*conn, type, 5, "")) << type;
    EXPECT_EQ(text("SELECT SD_WEBCONFIG FROM SUBDOMAINS WHERE SD_ID=102"), "7");
}

TEST_P(Subdomains, TheFieldRulesOfANewHost)
{
    const Objects::Domain site(*conn, 10, "en");
    struct Case {
        const char* what;
        json input;
        json errors; // null: accepted
    } cases[] = {
        {"the domain itself", {{"host", ""}}, nullptr},
        {"a wildcard", {{"host", "*"}}, nullptr},
        {"a wildcard with labels", {{"host", "*.shop"}}, nullptr},
        {"a leading underscore", {{"host", "_dmarc"}}, nullptr},
        {"letters of another script", {{"host", "bücher"}}, nullptr},
        {"a leading hyphen", {{"host", "-a"}}, {{"host", "Invalid input"}}},
        {"a label of 64", {{"host", std::string(64, 'a')}}, {{"host", "Invalid input"}}},
        {"251 characters", {{"host", std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') +
                                         "." + std::string(68, 'd')}},
         {{"host", "Invalid input"}}},
        {"a final line feed", {{"host", "a\n"}}, {{"host", "Invalid input"}}},
        {"no host", {{"web", {{"enabled", true}}}}, {{"host", "Missing input"}}},
        {"an unknown key", {{"host", "a"}, {"docroot", "/"}}, {{"docroot", "Unexpected input"}}},
        {"HSTS of 0", {{"host", "a"}, {"web", {{"hsts", 0}}}}, {{"web", {{"hsts", "Invalid input"}}}}},
        {"HSTS null", {{"host", "a"}, {"web", {{"hsts", nullptr}}}}, nullptr},
        {"an empty SPF", {{"host", "a"}, {"mail", {{"spf", ""}}}}, nullptr},
        {"SPF without a mechanism", {{"host", "a"}, {"mail", {{"spf", "v=spf1"}}}}, {{"mail", {{"spf", "Invalid input"}}}}},
        {"SPF with a line feed at its end", {{"host", "a"}, {"mail", {{"spf", "v=spf1 -all\n"}}}},
         {{"mail", {{"spf", "Invalid input"}}}}},
        {"a selector in capitals", {{"host", "a"}, {"mail", {{"dkimSelector", "Mail"}}}},
         {{"mail", {{"dkimSelector", "Invalid input"}}}}},
        {"software other than apache or nginx", {{"host", "a"}, {"ipGroup", {{"software", "iis"}}}},
         {{"ipGroup", {{"software", "Invalid input"}}}}},
        {"the primary address as a mode", {{"host", "a"}, {"web", {{"type", "redirect_primary"}}}}, nullptr},
        {"a mode that is none", {{"host", "a"}, {"web", {{"type", "cgi"}}}}, {{"web", {{"type", "Invalid input"}}}}},
    };
    for (const auto& c : cases) {
        json input = c.input;
        try {
            Subdomain s(site, input, "en");
            EXPECT_TRUE(c.errors.is_null()) << c.what;
        } catch (const basic_Object::InputException& e) {
            EXPECT_EQ(e.errors, c.errors) << c.what;
        }
    }
    json idn = {{"host", "bücher"}};
    json view = Subdomain(site, idn, "en");
    EXPECT_EQ(view["hostPunycode"], "xn--bcher-kva");
}

TEST_P(Subdomains, TheHostKeysOfACombinedBodyAreTakenOut)
{
    json body = {{"account", "site"}, {"domain", "x.test"}, {"host", ""}, {"web", {{"enabled", true}}}, {"dns", nullptr}};
    json host = Subdomain::extractPayload(body, 0);
    EXPECT_EQ(host, (json{{"host", ""}, {"web", {{"enabled", true}}}, {"dns", nullptr}}));
    EXPECT_EQ(body, (json{{"account", "site"}, {"domain", "x.test"}}));
    json partial = {{"mail", {{"enabled", false}}}};
    EXPECT_EQ(Subdomain::extractPayload(partial, JSON_PARTIAL), (json{{"mail", {{"enabled", false}}}}));
    json missing = {{"web", json::object()}};
    try {
        Subdomain::extractPayload(missing, 0);
        ADD_FAILURE() << "no host accepted";
    } catch (const basic_Object::InputException& e) {
        EXPECT_EQ(e.errors, (json{{"host", "Missing input"}}));
    }
    // A list is no body at all: a type error, never "Missing input".
    json list = json::array({1});
    EXPECT_THROW(Subdomain::extractPayload(list, JSON_PARTIAL), std::runtime_error);
}

// A contract's zones go with it, a served one too (its removal journalled
// for its name servers), and only the contract's own.
TEST_P(Subdomains, AContractsZonesGoWithIt)
{
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME) VALUES (8, 1, 'other')");
    domain(13, "other.test", "other.test");
    exec("UPDATE DOMAINS SET D_CONTRACTID=8 WHERE D_ID=13");
    host(130, 13, "");
    exec("INSERT INTO DNSTEMPLATES (DT_ID) VALUES (1)");
    exec("UPDATE DOMAINS SET D_DNSSETID=1 WHERE D_ID=11");
    Objects::Domain::deleteByAccount(*conn, 7);
    EXPECT_EQ(number("SELECT COUNT(*) FROM DOMAINS WHERE D_CONTRACTID=7"), 0u);
    // Another contract's zone and hosts stay.
    EXPECT_EQ(number("SELECT COUNT(*) FROM SUBDOMAINS"), 1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM DOMAINS"), 1u);
}

} // namespace

QV_ON_BOTH_BACKENDS(Subdomains);

} // namespace subdomain_test
