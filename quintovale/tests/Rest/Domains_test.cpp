// Domains and their hosts over the REST API with API keys on SQLite and
// MariaDB: a zone with its bare host and "www", hosts added, read, changed
// and removed, with the column values each web mode stores; refusals of
// hostile names and targets, other customers' zones and read-only keys;
// what the changes send to the agent, and when; and the checks of the web
// space's routes that ask its agent.
//
// Covers besides Rest/Domains.cpp: the sends after the commit or at the
// agent's next login (server/Objects/Servers/ContractSends.h and
// server/Objects/Servers/AgentOutbox.h, in
// ChangesGoOutAfterTheirCommitOrAtTheAgentsNextLogin), the addresses a
// removed host takes along (server/Objects/Mail/MailboxRemoval.cpp), and the
// records of server/Objects/Hosts/ through the routes.

#include "../Objects/DocumentMembers.h"
#include "AnsweringAgent.h"
#include "RestFixture.h"
#include "libtessel/Util/Date.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Ftp/FtpAccount.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Web/WebServerDocument.h"

#include "libtessel/Socket/Qvcp/QvcpPacket.h"

#include <algorithm>

namespace restdomains_test {

namespace {

using namespace resttest;

class RestDomains : public RestAgentApi {
protected:
    void SetUp() override
    {
        RestAgentApi::SetUp();
        for (Permissions::Pair right : {Rights::HOSTING_CONTRACT, Rights::HOSTING_CUSTOMER_CONTRACTS,
                                        Rights::HOSTING_WEBSPACE, Rights::HOSTING_RESELLING})
            grant(1, right);
        Objects::Server::clearRegistry();
        // A contract with web space on the panel's host, whose web server
        // has one IP group with an address.
        ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "site"}}).status, 201);
        contract = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='site'");
        exec("UPDATE HOSTINGCONTRACTS SET HC_SERVERID=1, HC_WEBSPACE=100 WHERE HC_ID=" + contract);
        exec("INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME, WS_FOUND, WS_MANAGED) VALUES (1, 1, 'apache', 1, 1)");
        exec("INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS) VALUES (1, 1, 4, '192.0.2.1')");
        exec("INSERT INTO IPGROUPS (IG_ID, IG_NAME, IG_TYPE, IG_SERVERID, IG_CUSTOMERID) VALUES (1, 'shared', 0, 1, 1)");
        exec("INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID) VALUES (1, 1)");
        for (int permission : {0, 3})
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (1, 2, " + std::to_string(permission) + ", 1, " + contract + ", 0)");
    }
    void TearDown() override
    {
        Objects::Server::clearRegistry();
        RestAgentApi::TearDown();
    }

    // What the agent took before a marker the outbox sends now: all that
    // the requests so far sent it, and nothing later.
    std::vector<qvcptest::WirePacket> sentSoFar()
    {
        EXPECT_TRUE(Objects::AgentOutbox::offer(1, QvcpPacket("marker", json::object())));
        std::vector<qvcptest::WirePacket> out;
        for (;;) {
            auto got = agent->answers(1, 10.0);
            if (got.empty() || got[0].cmd == "marker")
                return out;
            out.push_back(got[0]);
        }
    }
    static std::vector<std::string> commands(const std::vector<qvcptest::WirePacket>& packets)
    {
        std::vector<std::string> out;
        for (const auto& p : packets)
            out.push_back(p.cmd);
        return out;
    }

    // The stored web columns of a host: mode, destination, group, server.
    std::string webColumns(const std::string& host)
    {
        return text("SELECT " + concat({"COALESCE(SD_WEBCONFIG, -1)", "'|'", "COALESCE(SD_WEBDESTINATION, '-')", "'|'",
                                        "COALESCE(SD_IPGROUPID, 0)", "'|'", "COALESCE(SD_WEBSERVERID, 0)"}) +
                    " FROM SUBDOMAINS, DOMAINS WHERE SD_DOMAINID=D_ID AND D_NAME='site.test' AND SD_HOST='" + host + "'");
    }
    std::string concat(const std::vector<std::string>& parts)
    {
        std::string out;
        for (const auto& p : parts)
            out += (out.empty() ? "" : " || ") + p;
        return out;
    }
    uint64_t hosts() { return count("SELECT COUNT(*) FROM SUBDOMAINS"); }

    std::string contract;
    const json webspace = {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}};
};

TEST_P(RestDomains, AZoneWithItsHostsIsMadeReadChangedAndRemoved)
{
    Reply made = call(kAdminKey, "POST", "/domains",
                      json{{"account", "site"}, {"domain", "site.test"}, {"www", true}, {"web", webspace}});
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.headers["location"], "/quintovale/api/v1/domains/site.test");
    EXPECT_EQ(text("SELECT D_CONTRACTID FROM DOMAINS WHERE D_NAME='site.test'"), contract);
    // The contract's first zone is its primary domain; a second one is not.
    const std::string apexId = text("SELECT SD_ID FROM SUBDOMAINS, DOMAINS WHERE SD_DOMAINID=D_ID AND "
                                    "D_NAME='site.test' AND SD_HOST=''");
    EXPECT_EQ(text("SELECT HC_MAINDOMAIN FROM HOSTINGCONTRACTS WHERE HC_ID=" + contract), apexId);
    ASSERT_EQ(call(kAdminKey, "POST", "/domains", json{{"account", "site"}, {"domain", "second.test"}}).status, 201);
    EXPECT_EQ(text("SELECT HC_MAINDOMAIN FROM HOSTINGCONTRACTS WHERE HC_ID=" + contract), apexId);
    ASSERT_EQ(call(kAdminKey, "DELETE", "/domains/second.test").status, 200);
    // The only group of the contract serves both hosts on its web server.
    EXPECT_EQ(webColumns(""), "1|htdocs|1|1");
    EXPECT_EQ(webColumns("www"), "1|htdocs|1|1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM LOG WHERE LOG_EVENTID=6 AND LOG_DATA IN ('site.test', 'www.site.test')"), 2u);
    // A name taken is a field error of "domain".
    EXPECT_EQ(call(kAdminKey, "POST", "/domains", json{{"account", "site"}, {"domain", "SITE.test"}}).status, 400);

    Reply www = get(kAdminKey, "/domains/site.test/www");
    ASSERT_EQ(www.status, 200) << www.body;
    EXPECT_EQ(www.doc["data"]["host"], "www");
    EXPECT_EQ(www.doc["data"]["web"]["type"], "webspace");
    EXPECT_EQ(www.doc["data"]["web"]["target"], "htdocs");
    EXPECT_EQ(www.doc["data"]["web"]["wwwSync"], "preferNone");
    EXPECT_EQ(www.doc["data"]["ipGroup"]["name"], "shared");
    EXPECT_EQ(www.doc["data"]["flags"], json::array({"web"}));
    EXPECT_EQ(www.doc["data"]["domain"], "site.test");
    EXPECT_EQ(www.doc["data"]["account"]["name"], "site");
    EXPECT_TRUE(www.doc["data"]["id"].is_string());
    Reply apex = get(kAdminKey, "/domains/site.test");
    ASSERT_EQ(apex.status, 200) << apex.body;
    EXPECT_EQ(apex.doc["data"]["host"], "");
    EXPECT_EQ(apex.doc["data"]["web"]["hasWww"], true);
    EXPECT_EQ(get(kAdminKey, "/domains/site.test/nosuch").status, 404);
    Reply apps = get(kAdminKey, "/domains/site.test?show=apps");
    ASSERT_EQ(apps.status, 200) << apps.body;
    EXPECT_TRUE(apps.doc["data"]["apps"].is_array()) << apps.body;
    EXPECT_EQ(get(kAdminKey, "/domains/site.test?show=records").detail(), "Unrecognized show flag: records");

    Reply blog = call(kAdminKey, "POST", "/domains/site.test", json{{"host", "Blög"}, {"web", webspace}});
    ASSERT_EQ(blog.status, 201) << blog.body;
    EXPECT_EQ(blog.headers["location"], "/quintovale/api/v1/domains/site.test/Bl%c3%b6g");
    // Stored as entered and in its ASCII form; found by either.
    EXPECT_EQ(text("SELECT SD_HOST FROM SUBDOMAINS WHERE SD_HOST_IDN='Blög'"), "xn--blg-tna");
    Reply byAscii = get(kAdminKey, "/domains/site.test/xn--blg-tna");
    ASSERT_EQ(byAscii.status, 200) << byAscii.body;
    EXPECT_EQ(byAscii.doc["data"]["hostPunycode"], "xn--blg-tna");
    Reply twice = call(kAdminKey, "POST", "/domains/site.test", json{{"host", "xn--blg-tna"}});
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(twice.doc["detail"], (json{{"host", "Subdomain already exists"}}));

    // Each mode stores its number and destination.
    struct Mode {
        json web;
        std::string columns;
    } modes[] = {
        {{{"type", "redirect_301"}, {"target", "https://example.org/"}}, "2|https://example.org/|1|1"},
        {{{"type", "redirect_302"}, {"target", "https://example.org/x"}}, "3|https://example.org/x|1|1"},
        {{{"type", "proxy"}, {"target", "http://127.0.0.1:8080/"}}, "4|http://127.0.0.1:8080/|1|1"},
        {{{"type", "minisite"}}, "8|http://127.0.0.1:8080/|1|1"},
        {{{"type", "webspace"}, {"target", "blog/htdocs"}}, "1|blog/htdocs|1|1"},
    };
    for (const auto& m : modes) {
        Reply r = call(kAdminKey, "PATCH", "/domains/site.test/xn--blg-tna", json{{"web", m.web}});
        ASSERT_EQ(r.status, 204) << m.web.dump() << r.body;
        EXPECT_EQ(webColumns("xn--blg-tna"), m.columns) << m.web.dump();
    }
    Reply off = call(kAdminKey, "PATCH", "/domains/site.test/xn--blg-tna", json{{"web", {{"enabled", false}}}});
    ASSERT_EQ(off.status, 204) << off.body;
    EXPECT_EQ(webColumns("xn--blg-tna"), "-1|blog/htdocs|0|0");
    EXPECT_EQ(get(kAdminKey, "/domains/site.test/xn--blg-tna").doc["data"]["web"], (json{{"enabled", false}}));

    // The PHP runtime by its code on the contract's server.
    exec("INSERT INTO WEBRUNTIMES (WR_ID, WR_SERVERID, WR_CODE, WR_VERSION, WR_FOUND) VALUES (9, 1, 'php82', '8.2', 1)");
    exec("UPDATE HOSTINGCONTRACTS SET HC_PHP=4 WHERE HC_ID=" + contract);
    Reply unknown = call(kAdminKey, "PATCH", "/domains/site.test/www", json{{"web", {{"php", "php99"}}}});
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.doc["detail"], (json{{"web", {{"php", "Unknown/unsupported PHP version"}}}})) << unknown.body;
    ASSERT_EQ(call(kAdminKey, "PATCH", "/domains/site.test/www", json{{"web", {{"php", "php82"}}}}).status, 204);
    EXPECT_EQ(text("SELECT SD_PHPVERSIONID FROM SUBDOMAINS WHERE SD_HOST='www'"), "9");
    EXPECT_EQ(get(kAdminKey, "/domains/site.test/www").doc["data"]["web"]["php"]["code"], "php82");
    exec("UPDATE HOSTINGCONTRACTS SET HC_PHP=0 WHERE HC_ID=" + contract);
    EXPECT_EQ(call(kAdminKey, "PATCH", "/domains/site.test/www", json{{"web", {{"php", "php82"}}}}).doc["detail"],
              (json{{"web", {{"php", "PHP not available for this account."}}}}));

    EXPECT_EQ(call(kAdminKey, "PATCH", "/domains/site.test/www", json::object()).detail(),
              "At least one value needs to be modified");
    Reply renamed = call(kAdminKey, "PATCH", "/domains/site.test/www", json{{"host", "w3"}});
    EXPECT_EQ(renamed.status, 400) << renamed.body;
    EXPECT_EQ(renamed.doc["detail"], (json{{"host", "Modification not allowed"}}));
    EXPECT_EQ(text("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_HOST='w3'"), "0");

    EXPECT_EQ(call(kAdminKey, "DELETE", "/domains/site.test/xn--blg-tna").status, 200);
    EXPECT_EQ(hosts(), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM LOG WHERE LOG_EVENTID=8 AND LOG_DATA='Blög.site.test'"), 1u);
    EXPECT_EQ(call(kAdminKey, "DELETE", "/domains/site.test/xn--blg-tna").status, 404);
    EXPECT_EQ(call(kAdminKey, "DELETE", "/domains/site.test?mailAction=keep").detail(),
              "Invalid value for 'mailAction'");
    EXPECT_EQ(call(kAdminKey, "DELETE", "/domains/site.test").status, 200);
    EXPECT_EQ(hosts(), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINS"), 0u);
}

TEST_P(RestDomains, AWwwPairFollowsTheHostItPrefers)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/domains",
                   json{{"account", "site"}, {"domain", "site.test"}, {"www", true}, {"web", webspace}})
                  .status,
              201);
    // The bare host redirects to "www", which serves.
    Reply prefer = call(kAdminKey, "PATCH", "/domains/site.test/www",
                        json{{"web", {{"wwwSync", "preferWww"}, {"target", "www/htdocs"}}}});
    ASSERT_EQ(prefer.status, 204) << prefer.body;
    EXPECT_EQ(text("SELECT D_AUTOWWW FROM DOMAINS"), "2");
    EXPECT_EQ(webColumns("www"), "1|www/htdocs|1|1");
    EXPECT_EQ(webColumns(""), "2|http://www.site.test/*|1|1");
    // Read through the bare host, the pair shows what "www" serves.
    EXPECT_EQ(get(kAdminKey, "/domains/site.test").doc["data"]["web"]["target"], "www/htdocs");
    // Switched off: the bare host gets its own settings back from "www".
    Reply none = call(kAdminKey, "PATCH", "/domains/site.test/www", json{{"web", {{"wwwSync", nullptr}}}});
    ASSERT_EQ(none.status, 204) << none.body;
    EXPECT_EQ(text("SELECT D_AUTOWWW FROM DOMAINS"), "0");
    // A host that is no partner of a pair has no such option.
    ASSERT_EQ(call(kAdminKey, "POST", "/domains/site.test", json{{"host", "shop"}}).status, 201);
    Reply notHere = call(kAdminKey, "PATCH", "/domains/site.test/shop", json{{"web", {{"wwwSync", "preferWww"}}}});
    EXPECT_EQ(notHere.status, 400);
    EXPECT_EQ(notHere.doc["detail"], (json{{"web", {{"wwwSync", "Option not available."}}}}));
}

// Records and hosts named "www" change that name alone: the record list
// the browser's domain page sends for a zone made without "www" makes the
// host its record needs, and a plain "www" host, or one changed that is no
// partner of a pair, keeps its own web settings. The bare host's site, the
// address record the panel writes for it and what its web server is sent
// stay as they were at every step.
TEST_P(RestDomains, RecordsAndHostsNamedWwwLeaveTheZonesOwnSiteAlone)
{
    exec("UPDATE HOSTINGCONTRACTS SET HC_PATH='/var/www/site' WHERE HC_ID=" + contract);
    ASSERT_EQ(call(kAdminKey, "POST", "/domains", json{{"account", "site"}, {"domain", "site.test"}, {"web", webspace}})
                  .status,
              201);
    connectAgent();
    sentSoFar();
    const json apexWeb = get(kAdminKey, "/domains/site.test").doc["data"]["web"];
    ASSERT_EQ(apexWeb["type"], "webspace") << apexWeb.dump();
    const json record = {{"host", "www"}, {"type", "A"}, {"ttl", 300}, {"address", "192.0.2.80"}};
    const json redirect = {{"enabled", true}, {"type", "redirect_301"}, {"target", "https://example.org/"}};
    struct Step {
        const char* what;
        const char* method;
        const char* path;
        json body;
        int status;
        const char* wwwColumns; // empty: no "www" row
    } steps[] = {
        {"the page's list with a www address", "PATCH", "/domains/site.test", json{{"dns", {{"rr", {record}}}}}, 204,
         "-1|-|0|0"},
        {"the same list again", "PATCH", "/domains/site.test", json{{"dns", {{"rr", {record}}}}}, 204, "-1|-|0|0"},
        {"the record removed", "PATCH", "/domains/site.test", json{{"dns", {{"rr", json::array()}}}}, 204, ""},
        {"a www host of its own", "POST", "/domains/site.test", json{{"host", "www"}}, 201, "-1|-|0|0"},
        {"that host made a redirect", "PATCH", "/domains/site.test/www", json{{"web", redirect}}, 204,
         "2|https://example.org/|1|1"},
        {"its own record added", "PATCH", "/domains/site.test/www", json{{"dns", {{"rr", {record}}}}}, 204,
         "2|https://example.org/|1|1"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        Reply r = call(kAdminKey, step.method, step.path, step.body);
        ASSERT_EQ(r.status, step.status) << r.body;
        EXPECT_EQ(webColumns("www"), step.wwwColumns);
        EXPECT_EQ(webColumns(""), "1|htdocs|1|1");
        Reply apex = get(kAdminKey, "/domains/site.test");
        EXPECT_EQ(apex.doc["data"]["web"], apexWeb) << apex.body;
        // The address the panel keeps for the served bare host is still
        // listed beside the person's own records.
        const json& rr = apex.doc["data"]["dns"]["rr"];
        EXPECT_TRUE(std::any_of(rr.begin(), rr.end(), [](const json& x) {
            return x.value("host", "?") == "" && x.value("type", "") == "A" && x.value("address", "") == "192.0.2.1" &&
                   x.value("editable", true) == false;
        })) << rr.dump();
        EXPECT_EQ(text("SELECT COALESCE(D_AUTOWWW, -1) FROM DOMAINS WHERE D_NAME='site.test'"), "-1");
        // Whatever went to the web server still serves the bare host.
        for (const auto& packet : sentSoFar()) {
            if (packet.cmd != "QV.web.vhostConfig")
                continue;
            const json doc = json::parse(packet.data);
            bool served = false;
            for (const json& vhost : doc.value("vhosts", json::array()))
                if (vhost.contains("domains") && vhost["domains"].contains("site.test"))
                    served = vhost["domains"]["site.test"] == json{{"type", 1}, {"dest", "htdocs"}};
            EXPECT_TRUE(served) << doc.dump();
        }
    }
}

// The record list a zone answers is one its change takes back as it is:
// the panel's own records without a TTL of their own and marked not
// editable among the person's. Sent back, nothing changes: no record of
// the panel's becomes one of the person's, none is lost.
TEST_P(RestDomains, TheRecordListAZoneAnswersIsTakenBackAsItIs)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/domains", json{{"account", "site"}, {"domain", "site.test"}, {"web", webspace}})
                  .status,
              201);
    const json own = {{"host", "mail"}, {"type", "A"}, {"ttl", 300}, {"address", "192.0.2.80"}};
    const json noTtl = {{"host", "ftp"}, {"type", "A"}, {"ttl", nullptr}, {"address", "192.0.2.81"}};
    ASSERT_EQ(call(kAdminKey, "PATCH", "/domains/site.test", json{{"dns", {{"rr", {own, noTtl}}}}}).status, 204);
    auto stored = [&] {
        return text("SELECT COUNT(*) FROM DOMAINDATA") + "|" +
               text("SELECT COALESCE(DD_TTL, -1) FROM DOMAINDATA WHERE DD_HOST='mail'") + "|" +
               text("SELECT COALESCE(DD_TTL, -1) FROM DOMAINDATA WHERE DD_HOST='ftp'");
    };
    ASSERT_EQ(stored(), "2|300|-1");
    const json answered = get(kAdminKey, "/domains/site.test").doc["data"]["dns"]["rr"];
    // The panel's A record of the bare host, with no TTL of its own.
    ASSERT_TRUE(std::any_of(answered.begin(), answered.end(), [](const json& x) {
        return x.value("host", "?") == "" && x.value("editable", true) == false && !x.contains("ttl");
    })) << answered.dump();
    Reply back = call(kAdminKey, "PATCH", "/domains/site.test", json{{"dns", {{"rr", answered}}}});
    ASSERT_EQ(back.status, 204) << back.body;
    EXPECT_EQ(stored(), "2|300|-1");
    EXPECT_EQ(get(kAdminKey, "/domains/site.test").doc["data"]["dns"]["rr"], answered);
    // A record of the person's sent without "ttl" has none of its own, as
    // one sent with null.
    Reply bare = call(kAdminKey, "PATCH", "/domains/site.test",
                      json{{"dns", {{"rr", {own, {{"host", "ftp"}, {"type", "A"}, {"address", "192.0.2.81"}}}}}}});
    ASSERT_EQ(bare.status, 204) << bare.body;
    EXPECT_EQ(stored(), "2|300|-1");
    // A record the panel does not make is no record of the panel's.
    json made = own;
    made["host"] = "made";
    made["editable"] = false;
    Reply forged = call(kAdminKey, "PATCH", "/domains/site.test", json{{"dns", {{"rr", {own, noTtl, made}}}}});
    ASSERT_EQ(forged.status, 400) << forged.body;
    EXPECT_TRUE(forged.doc["detail"]["dns"]["rr"][2].contains("editable")) << forged.body;
    EXPECT_EQ(stored(), "2|300|-1");
}

// A document root names a directory of the contract's own web space, as the
// agent reads it: relative to the home or absolute below it. What the agent
// would refuse (and with it every host of the contract) is refused here, on
// creation and on change alike.
TEST_P(RestDomains, ADocumentRootStaysInsideTheWebSpace)
{
    exec("UPDATE HOSTINGCONTRACTS SET HC_PATH='/var/www/site/' WHERE HC_ID=" + contract);
    ASSERT_EQ(call(kAdminKey, "POST", "/domains", json{{"account", "site"}, {"domain", "site.test"}}).status, 201);
    struct Case {
        std::string target;
        bool stored;
    } cases[] = {
        {"htdocs", true},
        {"htdocs/shop/", true},
        {"a//b", true},
        {"", true},
        {"/var/www/site", true},
        {"/var/www/site/htdocs", true},
        {"//var/www/site//htdocs", true},
        {"/var/www/other/htdocs", false},
        {"/var/www/sitex/htdocs", false},
        {"/etc", false},
        {"/", false},
        {"/var/www", false},
        {"./htdocs", false},
        {"htdocs/.", false},
        {"/var/www/site/../other", false},
        {"htdocs/..", false},
        {"..", false},
        {"htdocs\\..\\..", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string host = "h" + std::to_string(++n);
        const json web = {{"enabled", true}, {"type", "webspace"}, {"target", c.target}};
        Reply made = call(kAdminKey, "POST", "/domains/site.test", json{{"host", host}, {"web", web}});
        EXPECT_EQ(made.status, c.stored ? 201 : 400) << c.target << ": " << made.body;
        if (!c.stored) {
            EXPECT_EQ(made.doc["detail"], (json{{"web", {{"target", "Invalid input"}}}})) << c.target;
            EXPECT_EQ(count("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_HOST='" + host + "'"), 0u) << c.target;
            // Nor does a change put it on a host that serves.
            Reply changed = call(kAdminKey, "PATCH", "/domains/site.test", json{{"web", web}});
            EXPECT_EQ(changed.status, 400) << c.target << ": " << changed.body;
        } else {
            EXPECT_EQ(webColumns(host), "1|" + c.target + "|1|1") << c.target;
        }
    }
    ASSERT_EQ(call(kAdminKey, "PATCH", "/domains/site.test", json{{"web", webspace}}).status, 204);
    EXPECT_EQ(webColumns(""), "1|htdocs|1|1");
}

TEST_P(RestDomains, HostileAndForeignRequestsChangeNothing)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/domains", json{{"account", "site"}, {"domain", "site.test"}}).status, 201);
    const uint64_t before = hosts();
    const std::string nl = "\n";
    struct Case {
        const char* what;
        std::string key, method, path;
        json body;
        int status;
        json detail; // null: not looked at
    } cases[] = {
        {"a line feed and a directive in a host name", kAdminKey, "POST", "/domains/site.test",
         json{{"host", "a" + nl + "Include /etc/shadow"}}, 400, json{{"host", "Invalid input"}}},
        {"a final line feed in a host name", kAdminKey, "POST", "/domains/site.test", json{{"host", "a" + nl}}, 400,
         json{{"host", "Invalid input"}}},
        {"a space in a host name", kAdminKey, "POST", "/domains/site.test", json{{"host", "a b"}}, 400,
         json{{"host", "Invalid input"}}},
        {"a quote in a host name", kAdminKey, "POST", "/domains/site.test", json{{"host", "a\"b"}}, 400,
         json{{"host", "Invalid input"}}},
        {"a directive in a document root", kAdminKey, "POST", "/domains/site.test",
         json{{"host", "t1"}, {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "h" + nl + "Include x"}}}},
         400, json{{"web", {{"target", "Invalid input"}}}}},
        {"a document root outside the web space", kAdminKey, "POST", "/domains/site.test",
         json{{"host", "t2"}, {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs/../../other"}}}},
         400, json{{"web", {{"target", "Invalid input"}}}}},
        {"a final line feed in a document root", kAdminKey, "POST", "/domains/site.test",
         json{{"host", "t9"}, {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs" + nl}}}}, 400,
         json{{"web", {{"target", "Invalid input"}}}}},
        {"a redirect with a line feed", kAdminKey, "POST", "/domains/site.test",
         json{{"host", "t3"}, {"web", {{"enabled", true}, {"type", "redirect_301"}, {"target", "http://x/" + nl}}}},
         400, json{{"web", {{"target", "Invalid input"}}}}},
        {"a quote in a document root", kAdminKey, "POST", "/domains/site.test",
         json{{"host", "t10"}, {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "ht\"docs"}}}}, 400,
         json{{"web", {{"target", "Invalid input"}}}}},
        {"a redirect to a file", kAdminKey, "POST", "/domains/site.test",
         json{{"host", "t11"}, {"web", {{"enabled", true}, {"type", "redirect_302"}, {"target", "file:///etc/passwd"}}}},
         400, json{{"web", {{"target", "Invalid input"}}}}},
        {"a proxy to a file", kAdminKey, "POST", "/domains/site.test",
         json{{"host", "t13"}, {"web", {{"enabled", true}, {"type", "proxy"}, {"target", "file:///etc/passwd"}}}},
         400, json{{"web", {{"target", "Invalid input"}}}}},
        {"a proxy with a line feed", kAdminKey, "POST", "/domains/site.test",
         json{{"host", "t14"}, {"web", {{"enabled", true}, {"type", "proxy"}, {"target", "http://x/" + nl}}}}, 400,
         json{{"web", {{"target", "Invalid input"}}}}},
        {"a quote in a redirect", kAdminKey, "POST", "/domains/site.test",
         json{{"host", "t12"}, {"web", {{"enabled", true}, {"type", "redirect_301"}, {"target", "https://x.test/\" x"}}}},
         400, json{{"web", {{"target", "Invalid input"}}}}},
        {"a web server variable in a document root", kAdminKey, "POST", "/domains/site.test",
         json{{"host", "t15"},
              {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs/${APACHE_LOG_DIR}"}}}},
         400, json{{"web", {{"target", "Invalid input"}}}}},
        {"a web server variable in a redirect", kAdminKey, "POST", "/domains/site.test",
         json{{"host", "t16"},
              {"web", {{"enabled", true}, {"type", "redirect_302"}, {"target", "https://x.test/${HOME}"}}}},
         400, json{{"web", {{"target", "Invalid input"}}}}},
        {"a web server variable in a proxy target", kAdminKey, "POST", "/domains/site.test",
         json{{"host", "t17"}, {"web", {{"enabled", true}, {"type", "proxy"}, {"target", "http://x.test/${HOME}/"}}}},
         400, json{{"web", {{"target", "Invalid input"}}}}},
        {"web for a host with an underscore", kAdminKey, "POST", "/domains/site.test",
         json{{"host", "_t4"}, {"web", webspace}}, 400,
         json{{"web", {{"enabled", "Webspace cannot be enabled for subdomain with underscore."}}}}},
        {"an IP group the contract may not use", kAdminKey, "POST", "/domains/site.test",
         json{{"host", "t5"}, {"web", webspace}, {"ipGroup", {{"name", "theirs"}}}}, 400,
         json{{"ipGroup", "Unknown name or not permitted"}}},
        {"an unknown key", kAdminKey, "POST", "/domains/site.test", json{{"host", "t6"}, {"root", "/"}}, 400, nullptr},
        {"another customer's zone", kC400Key, "POST", "/domains/site.test", json{{"host", "t7"}}, 404, nullptr},
        {"another customer's zone read", kC400Key, "GET", "/domains/site.test", nullptr, 404, nullptr},
        {"another customer's host changed", kC200Key, "PATCH", "/domains/site.test", json{{"web", webspace}}, 404,
         nullptr},
        {"another customer's host removed", kResellerKey, "DELETE", "/domains/site.test", nullptr, 404, nullptr},
        {"a zone on another customer's contract", kC200Key, "POST", "/domains",
         json{{"account", "site"}, {"domain", "theirs.test"}}, 404, nullptr},
        {"a read-only key", kReadOnlyKey, "POST", "/domains/site.test", json{{"host", "t8"}}, 401, nullptr},
        {"a read-only key removing", kReadOnlyKey, "DELETE", "/domains/site.test", nullptr, 401, nullptr},
        {"no key", "", "GET", "/domains/site.test", nullptr, 401, nullptr},
        {"a zone name that is an address", kAdminKey, "POST", "/domains", json{{"account", "site"}, {"domain", "10.0.0.1"}},
         400, json{{"domain", "Invalid input"}}},
    };
    for (const auto& c : cases) {
        Reply r = c.body.is_null() ? call(c.key, c.method, c.path) : call(c.key, c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (!c.detail.is_null()) {
            EXPECT_EQ(r.doc["detail"], c.detail) << c.what << ": " << r.body;
        }
    }
    EXPECT_EQ(hosts(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINS"), 1u);
    EXPECT_EQ(text("SELECT COALESCE(SD_WEBCONFIG, -1) FROM SUBDOMAINS"), "-1");
}

TEST_P(RestDomains, AResellerManagesTheZonesOfItsDirectCustomers)
{
    grant(2, Rights::HOSTING_RESELLING);
    ASSERT_EQ(call(kResellerKey, "POST", "/customers/C200/accounts", json{{"name", "c200web"}}).status, 201);
    Reply made = call(kResellerKey, "POST", "/customers/C200/domains",
                      json{{"account", "c200web"}, {"domain", "c200.test"}, {"www", true}});
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.headers["location"], "/quintovale/api/v1/customers/C200/domains/c200.test");
    // Made for the customer, so not external; both hosts exist.
    EXPECT_EQ(text("SELECT D_TYPE FROM DOMAINS WHERE D_NAME='c200.test'"), "0");
    EXPECT_EQ(count("SELECT COUNT(*) FROM SUBDOMAINS, DOMAINS WHERE SD_DOMAINID=D_ID AND D_NAME='c200.test'"), 2u);
    Reply read = get(kResellerKey, "/customers/C200/domains/c200.test");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.doc["data"]["account"], (json{{"name", "c200web"}}));
    EXPECT_FALSE(read.doc["data"].contains("web"));
    // Hosts are not changed through a customer's route; host keys there are
    // unexpected.
    EXPECT_EQ(call(kResellerKey, "PATCH", "/customers/C200/domains/c200.test", json{{"web", webspace}}).status, 400);
    // The reseller holds no right on the contract itself: the plain routes
    // do not reach its customer's zone. The customer does not act through
    // its reseller's routes, and its own key on the plain routes only
    // within its rights on the contract.
    EXPECT_EQ(get(kResellerKey, "/domains/c200.test").status, 404);
    EXPECT_EQ(call(kResellerKey, "POST", "/domains/c200.test", json{{"host", "shop"}}).status, 401);
    EXPECT_EQ(call(kC200Key, "POST", "/customers/C200/domains", json{{"account", "c200web"}, {"domain", "x.test"}}).status,
              401);
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINS"), 1u);
    // Not a direct sub-customer of the provider, and no (1, 7) for C400.
    EXPECT_EQ(get(kAdminKey, "/customers/C200/domains/c200.test").status, 404);
    EXPECT_EQ(get(kC400Key, "/customers/C200/domains/c200.test").status, 401);
    EXPECT_EQ(call(kAdminKey, "DELETE", "/customers/C200/domains/c200.test").status, 404);
    EXPECT_EQ(call(kResellerKey, "DELETE", "/customers/C200/domains/c200.test").status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINS"), 0u);
    EXPECT_EQ(hosts(), 0u);
}

// A zone may not lie above or below a zone of a customer outside the
// caller's own part of the customer tree, nor be one of its hosts: the web
// server would give that customer's names to the first host it reads.
TEST_P(RestDomains, AZoneNestedInAnotherCustomersZoneIsRefused)
{
    grant(2, Rights::HOSTING_RESELLING);
    ASSERT_EQ(call(kAdminKey, "POST", "/customers/C400/accounts", json{{"name", "c400web"}}).status, 201);
    for (const char* name : {"b.test", "deep.c.test"}) {
        Reply r = call(kAdminKey, "POST", "/customers/C400/domains",
                       json{{"account", "c400web"}, {"domain", name}, {"www", true}});
        ASSERT_EQ(r.status, 201) << name << ": " << r.body;
    }
    ASSERT_EQ(call(kResellerKey, "POST", "/customers/C200/accounts", json{{"name", "c200web"}}).status, 201);
    const uint64_t zones = count("SELECT COUNT(*) FROM DOMAINS");
    struct Case {
        const char* what;
        std::string domain;
    } refused[] = {
        {"below another customer's zone", "shop.b.test"},
        {"two labels below it", "a.shop.b.test"},
        {"a host of that zone", "www.b.test"},
        {"above another customer's zone", "c.test"},
        {"in capitals", "SHOP.B.test"},
    };
    for (const auto& c : refused) {
        Reply r = call(kResellerKey, "POST", "/customers/C200/domains", json{{"account", "c200web"}, {"domain", c.domain}});
        EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
        EXPECT_EQ(r.doc["detail"], (json{{"domain", "Domain " + c.domain + " already exists"}})) << c.what;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINS"), zones);
    // A disabled zone keeps its names: enabled again, it would meet the
    // newcomer's hosts.
    exec("UPDATE DOMAINS SET D_ENABLED=0 WHERE D_NAME='b.test'");
    EXPECT_EQ(call(kResellerKey, "POST", "/customers/C200/domains", json{{"account", "c200web"}, {"domain", "x.b.test"}})
                  .status,
              400);

    // A name that only ends in the same letters is another name; zones of
    // the caller's own customers nest as they like.
    for (const char* name : {"xb.test", "r.test", "shop.r.test", "c200.deep.test"}) {
        Reply r = call(kResellerKey, "POST", "/customers/C200/domains", json{{"account", "c200web"}, {"domain", name}});
        EXPECT_EQ(r.status, 201) << name << ": " << r.body;
    }
    // The provider's tree holds every customer: its own zone below C400's
    // is its choice.
    EXPECT_EQ(call(kAdminKey, "POST", "/domains", json{{"account", "site"}, {"domain", "own.deep.c.test"}}).status, 201);
    // The exact name stays taken, whoever asks.
    EXPECT_EQ(call(kAdminKey, "POST", "/domains", json{{"account", "site"}, {"domain", "r.test"}}).status, 400);
}

// The nesting is judged for the customer who will hold the zone, whoever
// asks: the provider and a reseller see the whole tree below them, and a
// zone they make for one customer inside another's would still give that
// customer the other's hosts.
TEST_P(RestDomains, AZoneMadeForACustomerInsideAnothersIsRefusedWhoeverAsks)
{
    grant(2, Rights::HOSTING_RESELLING);
    grant(3, Rights::HOSTING_CONTRACT);
    ASSERT_EQ(call(kAdminKey, "POST", "/customers/R100/accounts", json{{"name", "r100web"}, {"extDomains", -1}}).status,
              201);
    ASSERT_EQ(call(kAdminKey, "POST", "/customers/C400/accounts", json{{"name", "c400web"}}).status, 201);
    ASSERT_EQ(
        call(kResellerKey, "POST", "/customers/C200/accounts", json{{"name", "c200web"}, {"extDomains", -1}}).status,
        201);
    const std::string c200contract = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='c200web'");
    for (int permission : {0, 3})
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
             "CP_OBJECTID, CP_NEG) VALUES (3, 2, " + std::to_string(permission) + ", 1, " + c200contract + ", 0)");
    // Each customer's zones: one with a www host, one two labels deep.
    const struct {
        const char* key;
        std::string route, account;
        std::vector<std::string> zones;
    } holders[] = {
        {kAdminKey.c_str(), "/customers/R100/domains", "r100web", {"r100.test", "deep.xr.test"}},
        {kAdminKey.c_str(), "/customers/C400/domains", "c400web", {"c400.test", "deep.x400.test"}},
        {kResellerKey.c_str(), "/customers/C200/domains", "c200web", {"c200.test", "deep.x200.test"}},
    };
    for (const auto& h : holders)
        for (const auto& zone : h.zones) {
            Reply r = call(h.key, "POST", h.route, json{{"account", h.account}, {"domain", zone}, {"www", true}});
            ASSERT_EQ(r.status, 201) << zone << ": " << r.body;
        }
    const uint64_t zones = count("SELECT COUNT(*) FROM DOMAINS");

    struct Case {
        const char* what;
        std::string key, route, account, domain;
    } refused[] = {
        {"the provider for C400 inside C200's zone", kAdminKey, "/customers/C400/domains", "c400web", "shop.c200.test"},
        {"the provider for C400 above C200's zone", kAdminKey, "/customers/C400/domains", "c400web", "x200.test"},
        {"the provider for C400 at C200's host", kAdminKey, "/customers/C400/domains", "c400web", "www.c200.test"},
        {"the provider for C400 inside its reseller's zone", kAdminKey, "/customers/C400/domains", "c400web",
         "shop.r100.test"},
        {"the reseller for C200 inside its own zone", kResellerKey, "/customers/C200/domains", "c200web",
         "shop.r100.test"},
        {"the reseller for C200 above its own zone", kResellerKey, "/customers/C200/domains", "c200web", "xr.test"},
        {"the reseller for C200 at its own host", kResellerKey, "/customers/C200/domains", "c200web", "www.r100.test"},
        {"the reseller for C200 inside C400's zone", kResellerKey, "/customers/C200/domains", "c200web",
         "shop.c400.test"},
        {"C200 inside C400's zone", kC200Key, "/domains", "c200web", "shop.c400.test"},
        {"C200 above its reseller's zone", kC200Key, "/domains", "c200web", "xr.test"},
        {"C200 at C400's host", kC200Key, "/domains", "c200web", "www.c400.test"},
    };
    for (const auto& c : refused) {
        Reply r = call(c.key, "POST", c.route, json{{"account", c.account}, {"domain", c.domain}});
        EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
        EXPECT_EQ(r.doc["detail"], (json{{"domain", "Domain " + c.domain + " already exists"}})) << c.what;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINS"), zones);

    // A customer's own zones nest as it likes, and a reseller's zone may lie
    // above or below its own customers' zones, whoever makes them.
    struct Allowed {
        const char* what;
        std::string key, route, account, domain;
    } allowed[] = {
        {"the provider for C400 inside C400's zone", kAdminKey, "/customers/C400/domains", "c400web", "shop.c400.test"},
        {"the provider for R100 inside C200's zone", kAdminKey, "/customers/R100/domains", "r100web", "shop.c200.test"},
        {"the reseller for C200 inside C200's zone", kResellerKey, "/customers/C200/domains", "c200web",
         "a.deep.x200.test"},
        {"C200 above its own zone", kC200Key, "/domains", "c200web", "x200.test"},
    };
    for (const auto& c : allowed) {
        Reply r = call(c.key, "POST", c.route, json{{"account", c.account}, {"domain", c.domain}});
        EXPECT_EQ(r.status, 201) << c.what << ": " << r.body;
    }
}

// Several names in one request: a zone each, each with its apex host and,
// with "www", a www host; only the www hosts take the synchronisation
// mode. One bad name stores none of them.
TEST_P(RestDomains, SeveralZonesAreMadeInOneRequest)
{
    Reply made = call(kAdminKey, "POST", "/domains",
                      json{{"account", "site"},
                           {"domain", json::array({"one.test", "two.test"})},
                           {"www", true},
                           {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}, {"wwwSync", "preferWww"}}}});
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.headers["location"], "/quintovale/api/v1/domains/one.test");
    for (const char* zone : {"one.test", "two.test"}) {
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM SUBDOMAINS, DOMAINS WHERE SD_DOMAINID=D_ID AND D_NAME='") +
                        zone + "' AND SD_HOST IN ('', 'www')"),
                  2u)
            << zone;
        // The pair's mode, stored with the zone when its www host is saved.
        EXPECT_EQ(text(std::string("SELECT D_AUTOWWW FROM DOMAINS WHERE D_NAME='") + zone + "'"), "2") << zone;
        EXPECT_EQ(text(std::string("SELECT D_CONTRACTID FROM DOMAINS WHERE D_NAME='") + zone + "'"), contract) << zone;
    }
    // Only the first is the contract's primary domain.
    EXPECT_EQ(text("SELECT HC_MAINDOMAIN FROM HOSTINGCONTRACTS WHERE HC_ID=" + contract),
              text("SELECT SD_ID FROM SUBDOMAINS, DOMAINS WHERE SD_DOMAINID=D_ID AND D_NAME='one.test' AND SD_HOST=''"));

    // Without a "web" object as well.
    ASSERT_EQ(call(kAdminKey, "POST", "/domains",
                   json{{"account", "site"}, {"domain", json::array({"three.test", "four.test"})}, {"www", true}})
                  .status,
              201);
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINS WHERE D_NAME IN ('three.test', 'four.test')"), 2u);
    const uint64_t zones = count("SELECT COUNT(*) FROM DOMAINS");
    const uint64_t before = hosts();

    struct Case {
        const char* what;
        json domain;
        json detail;
    } cases[] = {
        {"an empty list", json::array(), json{{"domain", "Invalid input"}}},
        {"a second name that is an address", json::array({"five.test", "10.0.0.1"}), json{{"domain", "Invalid input"}}},
        {"a second name with a line feed", json::array({"five.test", "six.test\nIN NS evil."}),
         json{{"domain", "Invalid input"}}},
        {"a second name already taken", json::array({"five.test", "one.test"}), nullptr},
        {"a name that is no text", json::array({"five.test", 7}), json{{"domain", "Invalid input"}}},
    };
    for (const auto& c : cases) {
        Reply r = call(kAdminKey, "POST", "/domains", json{{"account", "site"}, {"domain", c.domain}, {"www", true}});
        EXPECT_GE(r.status, 400) << c.what << ": " << r.body;
        EXPECT_LT(r.status, 500) << c.what << ": " << r.body;
        if (!c.detail.is_null()) {
            EXPECT_EQ(r.doc["detail"], c.detail) << c.what << ": " << r.body;
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINS"), zones) << c.what;
        EXPECT_EQ(hosts(), before) << c.what;
    }
}

// The editing form of a zone or host: the settings, what a deletion takes,
// the contract's summary and the choice lists the form asks for.
TEST_P(RestDomains, DetailsCarryTheContractAndTheChoicesAskedFor)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/domains",
                   json{{"account", "site"}, {"domain", "site.test"}, {"www", true}, {"web", webspace}})
                  .status,
              201);
    exec("INSERT INTO WEBRUNTIMES (WR_ID, WR_SERVERID, WR_CODE, WR_VERSION, WR_FOUND, WR_LANGUAGE, WR_API) VALUES "
         "(9, 1, 'php82', '8.2', 1, 1, 3)");
    exec("UPDATE HOSTINGCONTRACTS SET HC_PHP=4, HC_PATH='/var/www/site' WHERE HC_ID=" + contract);

    Reply apex = get(kAdminKey, "/domains/site.test?show=apps,ipGroups,phpVersions");
    ASSERT_EQ(apex.status, 200) << apex.body;
    const json& data = apex.doc["data"];
    EXPECT_EQ(data["host"], "");
    EXPECT_EQ(data["domain"], "site.test");
    EXPECT_FALSE(data.contains("punycode"));
    EXPECT_TRUE(data["usage"].contains("mailboxes")) << apex.body;
    EXPECT_EQ(data["account"]["name"], "site");
    EXPECT_EQ(data["account"]["hasWeb"], true);
    EXPECT_EQ(data["account"]["home"], "/var/www/site");
    EXPECT_TRUE(data["account"]["htdocs"].is_string()) << apex.body;
    EXPECT_EQ(data["account"]["hasPhp"], true);
    // No mail on the contract: none of the mail keys.
    for (const char* key : {"hasMail", "mailserverInbound", "mailserverOutbound", "mailserverSpf", "hasAutodiscover",
                            "hasDkim"})
        EXPECT_FALSE(data["account"].contains(key)) << key;
    EXPECT_TRUE(data["apps"].is_array());
    ASSERT_TRUE(data["ipGroups"].is_array()) << apex.body;
    ASSERT_EQ(data["ipGroups"].size(), 1u) << apex.body;
    EXPECT_EQ(data["ipGroups"][0]["name"], "shared");
    EXPECT_FALSE(data.contains("dnsTemplates"));
    EXPECT_FALSE(data.contains("subdomains"));
    EXPECT_FALSE(data.contains("tlsJobs"));
    ASSERT_TRUE(data["phpVersions"].is_array()) << apex.body;
    EXPECT_NE(data["phpVersions"].dump().find("php82"), std::string::npos) << apex.body;

    // A contract without web space shows no web keys but "hasWeb".
    exec("UPDATE HOSTINGCONTRACTS SET HC_WEBSPACE=0 WHERE HC_ID=" + contract);
    Reply noWeb = get(kAdminKey, "/domains/site.test/www");
    ASSERT_EQ(noWeb.status, 200) << noWeb.body;
    EXPECT_EQ(noWeb.doc["data"]["account"], (json{{"name", "site"}, {"hasWeb", false}}));
    EXPECT_EQ(noWeb.doc["data"]["host"], "www");

    struct Case {
        const char* what;
        std::string key, path;
        int status;
        std::string detail;
    } cases[] = {
        {"zone templates for a host", kAdminKey, "/domains/site.test/www?show=dnsTemplates", 400,
         "Query option 'dnsTemplates' can't be used with subdomains"},
        {"the hosts of a host", kAdminKey, "/domains/site.test/www?show=subdomains", 400,
         "Query option 'subdomains' can't be used with subdomains"},
        {"a flag the form does not know", kAdminKey, "/domains/site.test?show=records", 400,
         "Unrecognized show flag: records"},
        {"a flag with SQL", kAdminKey, "/domains/site.test?show=apps'--", 400, "Unrecognized show flag: apps'--"},
        {"a host name with a path: no host at all", kAdminKey, "/domains/site.test/..%2f..", 404, ""},
        {"another customer's zone with flags", kC400Key, "/domains/site.test?show=apps", 404, ""},
    };
    for (const auto& c : cases) {
        Reply r = get(c.key, c.path);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(r.detail(), c.detail) << c.what;
        }
    }
}

TEST_P(RestDomains, ACustomerRouteOffersOnlyTheTemplateChoice)
{
    grant(2, Rights::HOSTING_RESELLING);
    ASSERT_EQ(call(kResellerKey, "POST", "/customers/C200/accounts", json{{"name", "c200web"}}).status, 201);
    ASSERT_EQ(call(kResellerKey, "POST", "/customers/C200/domains", json{{"account", "c200web"}, {"domain", "c200.test"}})
                  .status,
              201);
    struct Case {
        const char* what;
        std::string path;
        int status;
        std::string detail;
    } cases[] = {
        {"applications", "/customers/C200/domains/c200.test?show=apps", 400, "Unrecognized show flag: apps"},
        {"certificates", "/customers/C200/domains/c200.test?show=tls", 400, "Unrecognized show flag: tls"},
        {"hosts", "/customers/C200/domains/c200.test?show=subdomains", 400, "Unrecognized show flag: subdomains"},
        {"a host through the customer's route", "/customers/C200/domains/c200.test/www", 404, ""},
    };
    for (const auto& c : cases) {
        Reply r = get(kResellerKey, c.path);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(r.detail(), c.detail) << c.what;
        }
    }
    Reply plain = get(kResellerKey, "/customers/C200/domains/c200.test");
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(plain.doc["data"]["account"], (json{{"name", "c200web"}}));
    EXPECT_EQ(plain.doc["data"]["domain"], "c200.test");
    EXPECT_FALSE(plain.doc["data"].contains("host"));
    EXPECT_FALSE(plain.doc["data"].contains("apps"));
}

// Another customer's DNS template is no choice: a zone naming it is not
// made, and an existing zone is not moved onto it.
TEST_P(RestDomains, AnotherCustomersTemplateIsNoChoice)
{
    exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_CUSTOMERID, DT_NAME, DT_STATUS) VALUES (40, 5, 'theirs', 1)");
    ASSERT_EQ(call(kAdminKey, "POST", "/domains", json{{"account", "site"}, {"domain", "site.test"}}).status, 201);
    struct Case {
        const char* what;
        std::string method, path;
        json body;
    } cases[] = {
        {"a new zone on it", "POST", "/domains", json{{"account", "site"}, {"domain", "new.test"}, {"dnsTemplate", "theirs"}}},
        {"several new zones on it", "POST", "/domains",
         json{{"account", "site"}, {"domain", json::array({"n1.test", "n2.test"})}, {"dnsTemplate", "theirs"}}},
        {"a zone moved onto it", "PATCH", "/domains/site.test", json{{"dnsTemplate", "theirs"}}},
    };
    for (const auto& c : cases) {
        Reply r = call(kAdminKey, c.method, c.path, c.body);
        EXPECT_GE(r.status, 400) << c.what << ": " << r.body;
        EXPECT_NE(r.status, 500) << c.what << ": " << r.body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINS"), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINS WHERE D_DNSSETID=40"), 0u);
    EXPECT_EQ(hosts(), 1u);
}

// A host's certificate in its form: the short view, under the caller's
// encrypted id; no key or certificate text.
TEST_P(RestDomains, AHostsCertificateIsShownShortUnderAnEncryptedId)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/domains",
                   json{{"account", "site"}, {"domain", "site.test"}, {"www", true}, {"web", webspace}})
                  .status,
              201);
    exec("INSERT INTO SSLCERTS (SSL_ID, SSL_CUSTOMERID, SSL_OWNERID, SSL_NAME, SSL_STATUS, SSL_KEY) VALUES (77, 1, 1, "
         "'site.test', 1, NULL)");
    exec("UPDATE SUBDOMAINS SET SD_SSL_CERTID=77, SD_SSL_WEBCONFIG=SD_WEBCONFIG, SD_SSL_WEBDESTINATION=SD_WEBDESTINATION "
         "WHERE SD_HOST='www'");
    Reply form = get(kAdminKey, "/domains/site.test/www");
    ASSERT_EQ(form.status, 200) << form.body;
    const json& cert = form.doc["data"]["web"]["tlsCertificate"];
    ASSERT_TRUE(cert.is_object()) << form.body;
    ASSERT_TRUE(cert["id"].is_string()) << form.body;
    EXPECT_NE(cert["id"], "77");
    EXPECT_EQ(form.body.find("PRIVATE KEY"), std::string::npos);
    // A certificate of another customer behind the host is not shown.
    exec("UPDATE SSLCERTS SET SSL_CUSTOMERID=5, SSL_OWNERID=5 WHERE SSL_ID=77");
    EXPECT_EQ(get(kAdminKey, "/domains/site.test/www").status, 404);
}

// The host's certificate choices: the caller's issued certificates that
// name it, under encrypted ids, the products it may order from, and no
// running order; none of it without the flag.
TEST_P(RestDomains, AHostsCertificateChoicesAreTheIssuedOnesThatNameIt)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/domains",
                   json{{"account", "site"}, {"domain", "site.test"}, {"www", true}, {"web", webspace}})
                  .status,
              201);
    const struct {
        const char* id;
        const char* status;
        const char* name;
    } certs[] = {{"77", "2", "www.site.test"}, {"78", "2", "other.test"}, {"79", "1", "www.site.test"}};
    for (const auto& c : certs) {
        exec(std::string("INSERT INTO SSLCERTS (SSL_ID, SSL_CUSTOMERID, SSL_OWNERID, SSL_NAME, SSL_STATUS, SSL_CRT) "
                         "VALUES (") + c.id + ", 1, 1, '" + c.name + "', " + c.status + ", 'issued')");
        exec(std::string("INSERT INTO SSLCERTDOMAINS (SCD_SSLID, SCD_NAME) VALUES (") + c.id + ", '" + c.name + "')");
    }
    Reply plain = get(kAdminKey, "/domains/site.test/www");
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_FALSE(plain.doc["data"].contains("tlsCertificates")) << plain.body;
    Reply choices = get(kAdminKey, "/domains/site.test/www?show=tls");
    ASSERT_EQ(choices.status, 200) << choices.body;
    const json& data = choices.doc["data"];
    ASSERT_EQ(data["tlsCertificates"].size(), 1u) << choices.body;
    EXPECT_TRUE(data["tlsCertificates"][0]["id"].is_string()) << choices.body;
    EXPECT_NE(data["tlsCertificates"][0]["id"], "77");
    EXPECT_TRUE(data["tlsProducts"].is_array()) << choices.body;
    EXPECT_TRUE(data["tlsJobs"].is_null()) << choices.body;
    EXPECT_EQ(choices.body.find("issued"), std::string::npos) << choices.body;
    // The bare zone's choices take the certificates of its "www" name too.
    Reply apex = get(kAdminKey, "/domains/site.test?show=tls");
    ASSERT_EQ(apex.status, 200) << apex.body;
    EXPECT_EQ(apex.doc["data"]["tlsCertificates"].size(), 1u) << apex.body;
}

// A host that names a TLS product gets one certificate entry of that
// product for its own name, belonging to the contract's customer and
// switched on once issued, and its order is started after the commit; a
// second request while that order runs makes none; the bare host that keeps
// "www" in step orders both names on one entry.
TEST_P(RestDomains, AHostsTlsProductOrdersOneCertificateForItsNames)
{
    exec("UPDATE HOSTINGCONTRACTS SET HC_SSL=1 WHERE HC_ID=" + contract);
    exec("INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME, SP_MODULE, SP_CONFIG_TS) VALUES (1, 'pebble', 'vevi', "
         "'2026-01-01 00:00:00')");
    exec("INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_PROVIDERID, SA_STATUS) VALUES (1, 1, 1, 1)");
    exec("INSERT INTO SSLPRODUCTS (SPR_ID, SPR_ACCOUNTID, SPR_CODE, SPR_NAME, SPR_FREE, SPR_KEY_DEFAULT) VALUES "
         "(1, 1, 'dv', 'Domain validated', 1, 'ec-prime256v1')");
    ASSERT_EQ(call(kAdminKey, "POST", "/domains",
                   json{{"account", "site"}, {"domain", "site.test"}, {"www", true}, {"web", webspace}})
                  .status,
              201);
    const auto names = [&](const std::string& cert) {
        auto s = conn->prepare(("SELECT SCD_NAME FROM SSLCERTDOMAINS WHERE SCD_SSLID=" + cert + " ORDER BY SCD_NAME").c_str());
        s->execute();
        std::string out;
        while (DB::Row* row = s->fetchRow())
            out += std::string(row->string("SCD_NAME")) + " ";
        return out;
    };
    json ordering = webspace;
    ordering["tlsProduct"] = "dv";
    Reply shop = call(kAdminKey, "POST", "/domains/site.test", json{{"host", "shop"}, {"web", ordering}});
    ASSERT_EQ(shop.status, 201) << shop.body;
    ASSERT_EQ(count("SELECT COUNT(*) FROM SSLCERTS"), 1u);
    const std::string cert = text("SELECT SSL_ID FROM SSLCERTS");
    EXPECT_EQ(names(cert), "shop.site.test ");
    EXPECT_EQ(text("SELECT SSL_PRODUCTID FROM SSLCERTS"), "1");
    EXPECT_EQ(text("SELECT SSL_CUSTOMERID FROM SSLCERTS"),
              text("SELECT HC_CUSTOMERID FROM HOSTINGCONTRACTS WHERE HC_ID=" + contract));
    EXPECT_EQ(text("SELECT SSL_AUTOCONFIG FROM SSLCERTS"), "2");
    // The pass after the commit gave it its key and request and its job.
    EXPECT_EQ(count("SELECT COUNT(*) FROM TLSJOBS WHERE TJ_SSLID=" + cert), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM SSLCERTS WHERE SSL_KEY IS NOT NULL AND SSL_CSR IS NOT NULL"), 1u);

    Reply again = call(kAdminKey, "PATCH", "/domains/site.test/shop", json{{"web", {{"tlsProduct", "dv"}}}});
    EXPECT_EQ(again.status, 204) << again.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM SSLCERTS"), 1u);

    Reply apex = call(kAdminKey, "PATCH", "/domains/site.test", json{{"web", {{"tlsProduct", "dv"}}}});
    ASSERT_EQ(apex.status, 204) << apex.body;
    ASSERT_EQ(count("SELECT COUNT(*) FROM SSLCERTS"), 2u);
    EXPECT_EQ(names(text("SELECT MAX(SSL_ID) FROM SSLCERTS")), "site.test www.site.test ");

    // A "www" host of a zone that holds no pair is a host of its own: its
    // certificate names it alone.
    ASSERT_EQ(call(kAdminKey, "POST", "/domains", json{{"account", "site"}, {"domain", "solo.test"}, {"web", webspace}})
                  .status,
              201);
    Reply solo = call(kAdminKey, "POST", "/domains/solo.test", json{{"host", "www"}, {"web", ordering}});
    ASSERT_EQ(solo.status, 201) << solo.body;
    ASSERT_EQ(count("SELECT COUNT(*) FROM SSLCERTS"), 3u);
    EXPECT_EQ(names(text("SELECT MAX(SSL_ID) FROM SSLCERTS")), "www.solo.test ");
}

// An order the contract or the customer cannot place is refused at its
// field and leaves no certificate entry behind.
TEST_P(RestDomains, AHostsTlsProductThatCannotBeUsedIsRefusedAtItsField)
{
    exec("INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME, SP_MODULE, SP_CONFIG_TS) VALUES (1, 'pebble', 'vevi', "
         "'2026-01-01 00:00:00')");
    exec("INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_PROVIDERID, SA_STATUS) VALUES (1, 1, 1, 1)");
    exec("INSERT INTO SSLPRODUCTS (SPR_ID, SPR_ACCOUNTID, SPR_CODE, SPR_NAME, SPR_FREE) VALUES "
         "(1, 1, 'dv', 'Domain validated', 1), (2, 1, 'paid', 'Paid', 0)");
    ASSERT_EQ(call(kAdminKey, "POST", "/domains", json{{"account", "site"}, {"domain", "site.test"}, {"web", webspace}})
                  .status,
              201);
    const struct {
        const char* what;
        int tls; // HC_SSL of the contract
        const char* product;
        const char* field;
    } cases[] = {
        {"contract without TLS", 0, "dv", "tlsCertificate"},
        {"no such product", 1, "nosuch", "tlsProduct"},
        {"a product that is not free", 1, "paid", "tlsProduct"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("UPDATE HOSTINGCONTRACTS SET HC_SSL=" + std::to_string(c.tls) + " WHERE HC_ID=" + contract);
        Reply refused = call(kAdminKey, "PATCH", "/domains/site.test", json{{"web", {{"tlsProduct", c.product}}}});
        EXPECT_EQ(refused.status, 400) << refused.body;
        ASSERT_TRUE(refused.doc["detail"].is_object()) << refused.body;
        EXPECT_TRUE(refused.doc["detail"]["web"][c.field].is_string()) << refused.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM SSLCERTS"), 0u);
    }
}

// A removed host takes its certificate along when no other host uses it,
// and leaves it when asked to keep it; a certificate still used stays.
TEST_P(RestDomains, ARemovedHostTakesTheCertificateNoOtherHostUses)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/domains",
                   json{{"account", "site"}, {"domain", "site.test"}, {"www", true}, {"web", webspace}})
                  .status,
              201);
    for (const char* host : {"shop", "blog"})
        ASSERT_EQ(call(kAdminKey, "POST", "/domains/site.test", json{{"host", host}, {"web", webspace}}).status, 201);
    for (const char* id : {"77", "78"})
        exec(std::string("INSERT INTO SSLCERTS (SSL_ID, SSL_CUSTOMERID, SSL_OWNERID, SSL_NAME, SSL_STATUS) VALUES (") +
             id + ", 1, 1, 'site.test', 1)");
    exec("UPDATE SUBDOMAINS SET SD_SSL_CERTID=77, SD_SSL_WEBCONFIG=SD_WEBCONFIG, SD_SSL_WEBDESTINATION=SD_WEBDESTINATION "
         "WHERE SD_HOST IN ('www', 'shop')");
    exec("UPDATE SUBDOMAINS SET SD_SSL_CERTID=78, SD_SSL_WEBCONFIG=SD_WEBCONFIG, SD_SSL_WEBDESTINATION=SD_WEBDESTINATION "
         "WHERE SD_HOST='blog'");
    const auto live = [&](const char* id) {
        return text(std::string("SELECT COUNT(*) FROM SSLCERTS WHERE SSL_STATUS<>4 AND SSL_ID=") + id);
    };
    const struct Step {
        const char* path;
        const char* live77;
        const char* live78;
    } steps[] = {
        {"/domains/site.test/www", "1", "1"},
        {"/domains/site.test/shop", "0", "1"},
        {"/domains/site.test/blog?keepCerts=true", "0", "1"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.path);
        Reply gone = call(kAdminKey, "DELETE", step.path);
        ASSERT_EQ(gone.status, 200) << gone.body;
        EXPECT_EQ(live("77"), step.live77);
        EXPECT_EQ(live("78"), step.live78);
    }
}

// The zone's hosts in the form: each host's certificate reference is the
// caller's encrypted id, as in the form of the host itself, never the
// stored number.
TEST_P(RestDomains, TheHostsOfAZoneShowCertificatesByEncryptedId)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/domains",
                   json{{"account", "site"}, {"domain", "site.test"}, {"www", true}, {"web", webspace}})
                  .status,
              201);
    exec("INSERT INTO SSLCERTS (SSL_ID, SSL_CUSTOMERID, SSL_OWNERID, SSL_NAME, SSL_STATUS) VALUES (77, 1, 1, "
         "'site.test', 1)");
    exec("UPDATE SUBDOMAINS SET SD_SSL_CERTID=77, SD_SSL_WEBCONFIG=SD_WEBCONFIG, SD_SSL_WEBDESTINATION=SD_WEBDESTINATION "
         "WHERE SD_HOST='www'");
    Reply form = get(kAdminKey, "/domains/site.test?show=subdomains");
    ASSERT_EQ(form.status, 200) << form.body;
    const json& hosts = form.doc["data"]["subdomains"];
    ASSERT_EQ(hosts.size(), 2u) << form.body;
    bool seen = false;
    for (const json& h : hosts) {
        if (h["host"] != "www")
            continue;
        seen = true;
        ASSERT_TRUE(h["web"]["tlsCertificate"].is_string()) << h.dump();
        EXPECT_NE(h["web"]["tlsCertificate"], "77");
    }
    EXPECT_TRUE(seen) << form.body;
    EXPECT_EQ(get(kAdminKey, "/domains/site.test/www").doc["data"]["web"]["tlsCertificate"]["id"],
              hosts[hosts[0]["host"] == "www" ? 0 : 1]["web"]["tlsCertificate"]);
}

// A zone a reseller put on its customer's contract is external: the
// reseller may change and delete it, and the template choice is not
// offered for it. A zone of the contract made by its customer stays the
// customer's.
TEST_P(RestDomains, AResellersExternalZoneIsItsOwnToChange)
{
    // The reseller may make its customers' contracts (2, 10) and manage
    // their external zones (2, 8).
    for (Permissions::Pair right : {Rights::HOSTING_CONTRACT, Rights::HOSTING_DOMAINS, Rights::HOSTING_RESELLING})
        grant(2, right);
    ASSERT_EQ(call(kResellerKey, "POST", "/customers/C200/accounts", json{{"name", "c200web"}}).status, 201);
    const std::string c200contract = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='c200web'");
    for (int permission : {0, 8})
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
             "CP_OBJECTID, CP_NEG) VALUES (2, 2, " + std::to_string(permission) + ", 1, " + c200contract + ", 0)");
    ASSERT_EQ(call(kResellerKey, "POST", "/customers/C200/domains", json{{"account", "c200web"}, {"domain", "own.test"}})
                  .status,
              201);
    Reply ext = call(kResellerKey, "POST", "/domains", json{{"account", "c200web"}, {"domain", "ext.test"}});
    ASSERT_EQ(ext.status, 201) << ext.body;
    EXPECT_EQ(text("SELECT D_TYPE FROM DOMAINS WHERE D_NAME='ext.test'"), "1");

    Reply read = get(kResellerKey, "/domains/ext.test?show=dnsTemplates");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_FALSE(read.doc["data"].contains("dnsTemplates"));
    EXPECT_NE(read.doc["data"]["flags"].dump().find("external"), std::string::npos) << read.body;

    EXPECT_EQ(call(kResellerKey, "PATCH", "/domains/ext.test", json{{"dnsSerial", 2026121901}}).status, 204);
    EXPECT_EQ(call(kResellerKey, "PATCH", "/domains/own.test", json{{"dnsSerial", 2026121901}}).status, 401);
    EXPECT_EQ(call(kResellerKey, "DELETE", "/domains/own.test").status, 401);
    EXPECT_EQ(call(kResellerKey, "DELETE", "/domains/own.test/www").status, 404);
    EXPECT_EQ(call(kResellerKey, "DELETE", "/domains/ext.test").status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINS WHERE D_NAME='own.test'"), 1u);
}

// A host's mail domain goes only to a mail service the panel manages, as
// its mailboxes do: the agent would write it into the host's own Postfix.
TEST_P(RestDomains, AHostsMailDomainGoesOnlyToAManagedMailService)
{
    grant(1, Rights::HOSTING_MAIL);
    exec("UPDATE SERVERS SET SRV_HOSTNAME='mx.example.net' WHERE SRV_ID=1");
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED, MS_FOUND, MS_HOSTNAME) VALUES "
         "(1, 1, 0, 1, 'smtp.example.net')");
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAILSERVERID=1, HC_MAILADDRS=-1, HC_MAILBOXES=-1, HC_MAILQUOTA=-1 WHERE "
         "HC_ID=" + contract);
    exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
         "CP_NEG) VALUES (1, 2, 7, 1, " + contract + ", 0)");
    connectAgent();
    sentSoFar();
    Reply made = call(kAdminKey, "POST", "/domains",
                      json{{"account", "site"}, {"domain", "mail.test"}, {"mail", {{"enabled", true}}}});
    ASSERT_EQ(made.status, 201) << made.body;
    for (const std::string& cmd : commands(sentSoFar()))
        EXPECT_NE(cmd, "QV.mail.updateDomain") << "sent to a mail service the panel does not manage";

    exec("UPDATE MAILSERVERS SET MS_MANAGED=1");
    Reply changed = call(kAdminKey, "PATCH", "/domains/mail.test", json{{"mail", {{"rejectExternal", true}}}});
    ASSERT_EQ(changed.status, 204) << changed.body;
    std::vector<json> domains;
    for (const auto& p : sentSoFar())
        if (p.cmd == "QV.mail.updateDomain")
            domains.push_back(json::parse(p.data));
    EXPECT_EQ(domains.size(), 1u);
    // Taken back, and both documents hold what the agent's SMTP module reads.
    Reply back = call(kAdminKey, "PATCH", "/domains/mail.test", json{{"mail", {{"rejectExternal", false}}}});
    ASSERT_EQ(back.status, 204) << back.body;
    for (const auto& p : sentSoFar())
        if (p.cmd == "QV.mail.updateDomain")
            domains.push_back(json::parse(p.data));
    ASSERT_EQ(domains.size(), 2u);
    documentmembers::holdToDeclaration(documentmembers::declaredMembers(), "QV.mail.updateDomain", domains);
}

// A zone whose host has a mailbox and a forward goes with the mail action
// its caller chose, whether or not the panel manages the mail service: the
// mailbox is parked (kept, on no host any more) or marked for deletion,
// the forward is marked for deletion, and nothing is left on a host that
// is gone. Without a choice the zone stays whole.
TEST_P(RestDomains, AZoneWithMailboxesGoesAsTheMailActionSays)
{
    grant(1, Rights::HOSTING_MAIL);
    exec("UPDATE SERVERS SET SRV_HOSTNAME='mx.example.net' WHERE SRV_ID=1");
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED, MS_FOUND, MS_HOSTNAME) VALUES "
         "(1, 1, 0, 1, 'smtp.example.net')");
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAILSERVERID=1, HC_MAILADDRS=-1, HC_MAILBOXES=-1, HC_MAILQUOTA=-1 WHERE "
         "HC_ID=" + contract);
    exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
         "CP_NEG) VALUES (1, 2, 7, 1, " + contract + ", 0)");
    struct Case {
        const char* action;
        bool managed;
        bool hostOnly;
    };
    int n = 0;
    for (const Case& c : {Case{"park", false, false}, Case{"delete", false, false}, Case{"park", true, false},
                          Case{"delete", true, false}, Case{"park", false, true}, Case{"delete", false, true}}) {
        SCOPED_TRACE(std::string(c.action) + (c.managed ? " managed" : " unmanaged") + (c.hostOnly ? " host" : ""));
        exec(std::string("UPDATE MAILSERVERS SET MS_MANAGED=") + (c.managed ? "1" : "0"));
        const std::string zone = "mail" + std::to_string(n++) + ".test";
        ASSERT_EQ(call(kAdminKey, "POST", "/domains",
                       json{{"account", "site"}, {"domain", zone}, {"mail", {{"enabled", true}}}})
                      .status,
                  201);
        ASSERT_EQ(call(kAdminKey, "POST", "/domains/" + zone, json{{"host", "shop"}, {"mail", {{"enabled", true}}}})
                      .status,
                  201);
        const std::string host = c.hostOnly ? "shop." + zone : zone;
        Reply box = call(kAdminKey, "POST", "/mailboxes",
                         json{{"name", "box"}, {"domain", host}, {"mailbox", true}, {"password", "Corr3ct-horse"}});
        ASSERT_EQ(box.status, 201) << box.body;
        Reply fwd = call(kAdminKey, "POST", "/mailboxes",
                         json{{"name", "fwd"},
                              {"domain", host},
                              {"mailbox", false},
                              {"forward", {{"enabled", true}, {"addresses", {"someone@elsewhere.net"}}}}});
        ASSERT_EQ(fwd.status, 201) << fwd.body;
        const std::string where = "MB_DOMAIN='" + host + "'";
        const std::string path = "/domains/" + zone + (c.hostOnly ? "/shop" : "");

        Reply refused = call(kAdminKey, "DELETE", path);
        EXPECT_EQ(refused.status, 400) << refused.body;
        EXPECT_EQ(refused.detail(), "Mailboxes exist on this subdomain, property 'mailAction' required!");
        EXPECT_EQ(count("SELECT COUNT(*) FROM MAILBOXES WHERE MB_SUBDOMAINID IS NOT NULL AND " + where), 2u);

        Reply gone = call(kAdminKey, "DELETE", path + "?mailAction=" + c.action);
        ASSERT_EQ(gone.status, 200) << gone.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM SUBDOMAINS, DOMAINS WHERE SD_DOMAINID=D_ID AND D_NAME='" + zone + "'"),
                  c.hostOnly ? 1u : 0u);
        EXPECT_EQ(count("SELECT COUNT(*) FROM MAILBOXES WHERE MB_SUBDOMAINID IS NOT NULL AND " + where), 0u);
        const auto status = [&](const std::string& name) {
            return std::stoul(text("SELECT MB_STATUS FROM MAILBOXES WHERE MB_NAME='" + name + "' AND " + where));
        };
        // Parked: kept and to be changed on its server; deleted: marked
        // until its server confirmed.
        const unsigned long kept = status("box");
        EXPECT_EQ(kept & 4, std::string(c.action) == "delete" ? 4u : 0u) << kept;
        EXPECT_EQ(kept & 8, std::string(c.action) == "park" ? 8u : 0u) << kept;
        EXPECT_EQ(status("fwd") & 4, 4u);
    }
}

// Mailboxes made while their zone is removed: each request either is
// stored or answers why not, never an internal error, and no mailbox is
// left on a host that is gone.
TEST_P(RestDomains, MailboxesMadeWhileTheirZoneGoesAreNeverLeftOnIt)
{
    grant(1, Rights::HOSTING_MAIL);
    exec("UPDATE SERVERS SET SRV_HOSTNAME='mx.example.net' WHERE SRV_ID=1");
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED, MS_FOUND, MS_HOSTNAME) VALUES "
         "(1, 1, 0, 1, 'smtp.example.net')");
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAILSERVERID=1, HC_MAILADDRS=-1, HC_MAILBOXES=-1, HC_MAILQUOTA=-1 WHERE "
         "HC_ID=" + contract);
    exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
         "CP_NEG) VALUES (1, 2, 7, 1, " + contract + ", 0)");
    constexpr int kRounds = 100, kBoxes = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string zone = "race" + std::to_string(round) + ".test";
        ASSERT_EQ(call(kAdminKey, "POST", "/domains",
                       json{{"account", "site"}, {"domain", zone}, {"mail", {{"enabled", true}}}})
                      .status,
                  201);
        ASSERT_EQ(call(kAdminKey, "POST", "/mailboxes",
                       json{{"name", "first"}, {"domain", zone}, {"mailbox", true}, {"password", "Corr3ct-horse"}})
                      .status,
                  201);
        std::vector<Call> calls;
        for (int b = 0; b < kBoxes; ++b)
            calls.push_back({kAdminKey, "POST", "/mailboxes",
                             json{{"name", "b" + std::to_string(b)}, {"domain", zone}, {"mailbox", true},
                                  {"password", "Corr3ct-horse"}}});
        calls.insert(calls.begin() + kBoxes / 2,
                     Call{kAdminKey, "DELETE", "/domains/" + zone + "?mailAction=park", std::nullopt});
        const std::vector<Reply> replies = callAtOnce(calls);
        for (size_t i = 0; i < replies.size(); ++i)
            EXPECT_LT(replies[i].status, 500) << calls[i].method << " " << calls[i].path << ": " << replies[i].body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM MAILBOXES LEFT JOIN SUBDOMAINS ON (MB_SUBDOMAINID=SD_ID) WHERE "
                        "MB_SUBDOMAINID IS NOT NULL AND SD_ID IS NULL"),
                  0u);
        if (count("SELECT COUNT(*) FROM DOMAINS WHERE D_NAME='" + zone + "'") == 0) {
            EXPECT_EQ(count("SELECT COUNT(*) FROM MAILBOXES WHERE MB_DOMAIN='" + zone +
                            "' AND MB_SUBDOMAINID IS NOT NULL"),
                      0u);
        }
    }
}

// A zone with mail on a server whose agent has not reported its mail
// service yet (a fresh panel's own server in its first second) is refused
// at the mail field with a text that names the server and says when the
// service will be known; nothing is stored and no line of the log tells of
// a zone added. Once the service is known the same request makes the zone.
TEST_P(RestDomains, AZoneWithMailBeforeTheServersMailServiceIsKnownSaysWhatIsMissing)
{
    grant(1, Rights::HOSTING_MAIL);
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAILSERVERID=1, HC_MAILADDRS=-1, HC_MAILBOXES=-1, HC_MAILQUOTA=-1 WHERE "
         "HC_ID=" + contract);
    exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
         "CP_NEG) VALUES (1, 2, 7, 1, " + contract + ", 0)");
    const std::string host = text("SELECT SRV_HOSTID FROM SERVERS WHERE SRV_ID=1");
    const json zone{{"account", "site"}, {"domain", "early.test"}, {"mail", {{"enabled", true}}}};
    {
        testsupport::CaptureChannel log(Log::INFO);
        Reply refused = call(kAdminKey, "POST", "/domains", zone);
        EXPECT_EQ(refused.status, 400) << refused.body;
        ASSERT_TRUE(refused.doc["detail"]["mail"]["enabled"].is_string()) << refused.body;
        const std::string why = refused.doc["detail"]["mail"]["enabled"];
        EXPECT_NE(why.find("'" + host + "'"), std::string::npos) << why;
        EXPECT_NE(why.find("when it connects"), std::string::npos) << why;
        EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINS WHERE D_NAME='early.test'"), 0u);
        for (const auto& [level, line] : log.got)
            EXPECT_EQ(line.find("successfully added"), std::string::npos) << "logged for a rolled-back zone: " << line;
    }
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED, MS_FOUND, MS_HOSTNAME) VALUES "
         "(1, 1, 1, 1, 'smtp.example.net')");
    Reply made = call(kAdminKey, "POST", "/domains", zone);
    EXPECT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINS WHERE D_NAME='early.test'"), 1u);
}

// A change goes to the agent once its request committed, each piece once:
// a zone with its apex, its "www" and the contract's new primary domain
// sends the contract's configuration one time. A request whose second zone
// is refused after the first was stored sends nothing. A change made while
// the agent is away is marked in its transaction and goes out at its login.
TEST_P(RestDomains, ChangesGoOutAfterTheirCommitOrAtTheAgentsNextLogin)
{
    exec("UPDATE HOSTINGCONTRACTS SET HC_PATH='/var/www/site' WHERE HC_ID=" + contract);
    connectAgent();
    sentSoFar();
    ASSERT_EQ(call(kAdminKey, "POST", "/domains",
                   json{{"account", "site"}, {"domain", "site.test"}, {"www", true}, {"web", webspace}})
                  .status,
              201);
    const auto made = sentSoFar();
    ASSERT_EQ(commands(made), std::vector<std::string>{"QV.web.vhostConfig"});
    const json doc = json::parse(made[0].data);
    EXPECT_NE(doc.dump().find("www.site.test"), std::string::npos) << doc.dump();

    Reply refused =
        call(kAdminKey, "POST", "/domains", json{{"account", "site"}, {"domain", {"fresh.test", "site.test"}}});
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINS WHERE D_NAME='fresh.test'"), 0u);
    EXPECT_EQ(commands(sentSoFar()), std::vector<std::string>{}) << "a rolled-back change was sent";

    // The agent made the system user the contract's save asked for and
    // took the configuration; then it goes away.
    Objects::FtpAccount::accountStatus(*conn, 1, "QV.web.addAccount.status",
                                       {{"name", "site"}, {"status", true}, {"home", "/var/www/site"}});
    Objects::WebServerDocument::booked(*conn, 1,
                                       {{"name", "site"}, {"status", true}, {"updatestatus", doc["updatestatus"]}});
    ASSERT_EQ(count("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_ID=" + contract), 0u);
    Objects::Server::disconnect(agent->conn);
    agent.reset();
    json moved = webspace;
    moved["target"] = "htdocs/blog";
    Reply changed = call(kAdminKey, "PATCH", "/domains/site.test/www", json{{"web", moved}});
    ASSERT_EQ(changed.status, 204) << changed.body;
    EXPECT_GT(count("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_ID=" + contract), 0u);

    // Its login's check of what is pending sends the change.
    connectAgent();
    sentSoFar();
    Objects::Account::checkPendingOperations(*conn, 1, 0, 0, 0);
    const auto late = sentSoFar();
    ASSERT_EQ(commands(late), std::vector<std::string>{"QV.web.vhostConfig"});
    EXPECT_NE(late[0].data.find("htdocs/blog"), std::string::npos) << late[0].data;
}

// The web space's routes that need its agent: refused before anything is
// sent when the caller, the body or the contract does not fit; with the
// agent away, 503.
TEST_P(RestDomains, WebspaceRoutesAreCheckedBeforeTheAgentIsAsked)
{
    exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (1, 2, 5, 0)");
    exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
         "CP_NEG) VALUES (1, 2, 5, 1, " + contract + ", 0)");
    // C400 holds the rights on its own contracts, none on this one.
    for (Permissions::Pair right : {Rights::HOSTING_CONTRACT, Rights::HOSTING_WEBSPACE, Rights::HOSTING_FTP})
        grant(5, right);
    const json command = {{"cmd", "/bin/ls"}, {"args", json::array({"-l"})}, {"cwd", "htdocs"}};
    struct Case {
        const char* what;
        std::string key, method, path;
        json body;
        int status;
        json detail;
    } cases[] = {
        {"args as a text", kAdminKey, "POST", "/webspace/site/exec", json{{"cmd", "ls"}, {"args", "-l"}, {"cwd", "/"}},
         400, json{{"args", "Missing or invalid input"}}},
        {"no cmd, whatever else is wrong", kAdminKey, "POST", "/webspace/site/exec", json{{"args", 1}}, 400,
         json{{"cmd", "Missing or invalid input"}}},
        {"no cwd", kAdminKey, "POST", "/webspace/site/exec", json{{"cmd", "ls"}, {"args", json::array()}}, 400,
         json{{"cwd", "Missing or invalid input"}}},
        {"a contract without its system user", kAdminKey, "POST", "/webspace/site/exec", command, 500,
         "No username configured for this account"},
        {"another customer's contract", kC400Key, "POST", "/webspace/site/exec", command, 404, nullptr},
        {"a read-only key", kReadOnlyKey, "POST", "/webspace/site/exec", command, 401, nullptr},
        {"another customer's processes", kC400Key, "GET", "/webspace/site/processes", nullptr, 404, nullptr},
        {"processes with the agent away", kAdminKey, "GET", "/webspace/site/processes", nullptr, 503, nullptr},
        {"a traffic range that is none", kAdminKey, "GET", "/webspace/site/traffic?range=month", nullptr, 400,
         "Invalid value for 'range'"},
        {"traffic of another customer's contract", kC400Key, "GET", "/webspace/site/traffic", nullptr, 404, nullptr},
        {"traffic of a contract that never reported any", kAdminKey, "GET", "/webspace/site/traffic?range=week",
         nullptr, 404, "No RRD data found for requested server"},
    };
    for (const auto& c : cases) {
        Reply r = c.body.is_null() ? call(c.key, c.method, c.path) : call(c.key, c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (c.detail.is_string()) {
            EXPECT_EQ(r.detail(), c.detail.get<std::string>()) << c.what;
        } else if (!c.detail.is_null()) {
            EXPECT_EQ(r.doc["detail"], c.detail) << c.what << ": " << r.body;
        }
    }
    // With its system user and web space, the command waits for the agent,
    // which is away.
    exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE, AC_SERVERID) VALUES (" + contract + ", 'site', 0, 1)");
    exec("UPDATE HOSTINGCONTRACTS SET HC_PATH='/var/www/site' WHERE HC_ID=" + contract);
    Reply away = call(kAdminKey, "POST", "/webspace/site/exec", command);
    EXPECT_EQ(away.status, 503) << away.body;
    EXPECT_EQ(away.detail(), "Server not connected");
}

// A web space's process list the agent could not read is the agent's
// failure: 502, with a text it is known to say, any other kept in the log.
TEST_P(RestDomains, AProcessListTheAgentFailedIsTheAgentsFailure)
{
    exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE, AC_SERVERID) VALUES (" + contract + ", 'site', 0, 1)");
    connectAgent();
    AnsweringAgent answering(*agent, *qvcpRouter);
    answering.answered = "proclist.user.get";
    const struct {
        const char* detail;
        const char* shown;
    } cases[] = {
        {"no system user site", "no system user site"},
        {"getpwnam failed for /home/other/secret", "Error while handling request"},
    };
    for (const auto& c : cases) {
        const std::string detail = c.detail;
        answering.verdict = [detail](const json&) { return json{{"success", false}, {"detail", detail}}; };
        httptest::Client client(*server);
        Reply r = answering.exchange(client, httptest::jsonRequest("GET", "/quintovale/api/v1/webspace/site/processes",
                                                                   "test", {"Authorization: Bearer " + kAdminKey}));
        EXPECT_EQ(r.status, 502) << c.detail << ": " << r.body;
        EXPECT_EQ(r.detail(), c.shown) << r.body;
        const std::vector<json> asked = answering.sent("proclist.user.get");
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0], json({{"username", "site"}}));
    }
}

// A web space's traffic over the last hour, day or week, from the finest
// archive that covers the range: five-minute slots for an hour, hourly ones
// for a day.
TEST_P(RestDomains, WebspaceTrafficIsTheSeriesOfItsArchives)
{
    grant(5, Rights::HOSTING_CONTRACT);
    const int64_t now = Date().toEpoch();
    exec("INSERT INTO RRA_TRAFFIC (RRA_ID, RRA_CONTRACTID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC) VALUES (61, " +
         contract + ", 300, 96, 0, 0), (62, " + contract + ", 3600, 168, 1, 0), (63, " + contract +
         ", 86400, -1, 2, 0)");
    // Back-dated slots: the last 24 five-minute slots and 30 hours.
    for (int i = 0; i < 24; ++i)
        exec("INSERT INTO RRD_TRAFFIC (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1, RRD_VALUE2, RRD_VALUE3) "
             "VALUES (61, " + std::to_string(i) + ", " + std::to_string(now - now % 300 - 300 * (23 - i)) + ", " +
             std::to_string(1000 * i) + ", 10, 1)");
    for (int i = 0; i < 30; ++i)
        exec("INSERT INTO RRD_TRAFFIC (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1, RRD_VALUE2, RRD_VALUE3) "
             "VALUES (62, " + std::to_string(i) + ", " + std::to_string(now - now % 3600 - 3600 * (29 - i)) +
             ", 5000, 50, 5)");
    Reply hour = get(kAdminKey, "/webspace/site/traffic");
    ASSERT_EQ(hour.status, 200) << hour.body;
    const json& series = hour.doc["data"];
    EXPECT_NEAR(series["to"].get<double>() - series["from"].get<double>(), 3600, 1);
    // The slots of the hour (12 or 13 of them), each its own point.
    ASSERT_GE(series["data"].size(), 12u) << hour.body;
    ASSERT_LE(series["data"].size(), 13u) << hour.body;
    EXPECT_EQ(series["data"].back(), (json{{"ts", now - now % 300}, {"out", 23000}, {"in", 10}, {"hits", 1}}));
    Reply day = get(kAdminKey, "/webspace/site/traffic?range=day");
    ASSERT_EQ(day.status, 200) << day.body;
    EXPECT_GE(day.doc["data"]["data"].size(), 24u) << day.body;
    EXPECT_EQ(day.doc["data"]["data"].back()["hits"], 5);
    // Another customer's contract stays out of reach.
    EXPECT_EQ(get(kC400Key, "/webspace/site/traffic").status, 404);
}

} // namespace

// Zones of one contract, then hosts in them, then the zones' removals, each
// wave sent at once, round after round: every request is carried out (a
// conflict of the database is run again, never answered 500) and what is
// stored is exactly what the waves made. Zones made at once on MariaDB each
// counted none before, each made itself the primary domain and the others
// answered 404.
TEST_P(RestDomains, ZonesAndHostsMadeAndRemovedAtOnceAreAllStored)
{
    constexpr int kRounds = 3, kZones = 8, kHostsEach = 2;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Call> zones, hosts, removals;
        for (int z = 0; z < kZones; ++z) {
            const std::string zone = "r" + std::to_string(round) + "z" + std::to_string(z) + ".test";
            zones.push_back({kAdminKey, "POST", "/domains", json{{"account", "site"}, {"domain", zone}}});
            for (int h = 0; h < kHostsEach; ++h)
                hosts.push_back({kAdminKey, "POST", "/domains/" + zone, json{{"host", "h" + std::to_string(h)}}});
            removals.push_back({kAdminKey, "DELETE", "/domains/" + zone, std::nullopt});
        }
        const std::string like = "'r" + std::to_string(round) + "z%'";
        for (const Reply& r : callAtOnce(zones))
            EXPECT_EQ(r.status, 201) << r.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINS WHERE D_NAME LIKE " + like), uint64_t(kZones));
        for (const Reply& r : callAtOnce(hosts))
            EXPECT_EQ(r.status, 201) << r.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM SUBDOMAINS, DOMAINS WHERE SD_DOMAINID=D_ID AND SD_HOST<>'' AND D_NAME "
                        "LIKE " + like),
                  uint64_t(kZones * kHostsEach));
        for (const Reply& r : callAtOnce(removals))
            EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINS WHERE D_NAME LIKE " + like), 0u);
    }
}

QV_ON_BOTH_BACKENDS(RestDomains);

} // namespace restdomains_test
