// The DNS road over the REST API with an API key, on SQLite and MariaDB, up
// to the answers and the stored rows and journal: an external secondary
// and a DNS template with a primary and a secondary name server of managed
// servers; a zone on that template; a record of every type; DNSSEC on;
// DKIM on a mail host; a dynamic-DNS login and update. Each stage walks
// the road from its start, so that a stage fails where it breaks. The real
// name server joins at the end of the road when its service helper is
// here.

#include "AnsweringAgent.h"
#include "RestFixture.h"
#include "WriteLatency.h"

#include "server/Agents/AgentAnswers.h"
#include "server/Dns/DnsLog.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Servers/Server.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/TlsKey.h"

#include "qvcp_helpers/QvcpTestSupport.h"

#include "libtessel/DB/DbPool.h"

#include <latch>
#include <mutex>
#include <optional>
#include <thread>

namespace restdnsroad_test {

namespace {

using namespace resttest;

class RestDnsRoad : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        AgentAnswers::addRoutes(*qvcpRouter);
        Objects::Server::clearRegistry();
        // The panel's host serves the primary, a second managed server the
        // secondary; both run a managed name server. The provider adds the
        // second as it would any server, which gives it the server's rights
        // (it may put its name server into templates); its own host and
        // the rights of DNS management it holds from the start.
        Reply added = call(kAdminKey, "POST", "/servers", json{{"id", "ns2host"}});
        ASSERT_EQ(added.status, 201) << added.body;
        exec("UPDATE SERVERS SET SRV_HOSTNAME='ns1.provider.test' WHERE SRV_ID=1");
        exec("UPDATE SERVERS SET SRV_HOSTNAME='ns2.provider.test' WHERE SRV_HOSTID='ns2host'");
        const std::string second = text("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='ns2host'");
        for (const std::string& server : {std::string("1"), second})
            exec("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_FOUND, NS_MANAGED, NS_FEATURES) "
                 "VALUES (" + server + ", " + server + ", 1, 'bind', 1, 1, 1)");
        // A customer's contract on the panel's host with web space, mail
        // and two dynamic-DNS hosts, made while the host's agent is there
        // (web space needs its web server online); its features give its
        // rights. The host's agent reports OpenDKIM beside its mail
        // server, and the provider switches signing on.
        exec("INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME, WS_FOUND, WS_MANAGED) VALUES (1, 1, 'apache', 1, 1)");
        exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED) VALUES (1, 1, 1)");
        const std::string host = text("SELECT SRV_HOSTID FROM SERVERS WHERE SRV_ID=1");
        {
            qvcptest::LiveConnection agent;
            auto server = Objects::Server::get(*conn, 1, "en");
            server->connected(*conn, agent.conn, json::object());
            Objects::SmtpServer::parseSysinfo(*server, *conn,
                json::array({{{"type", "postfix"}, {"binversion", "3.7.11"}, {"config", "/etc/postfix"},
                              {"dkim", "2.11.0"}, {"units", {{"dkim", "opendkim.service"}}}}}),
                -1);
            // The change waits for the agent's answer: the agent's end
            // takes the configuration.
            AnsweringAgent answering(agent, *qvcpRouter);
            httptest::Client c(*RestApi::server);
            const std::string body = json{{"dkim", {{"enabled", true}}}}.dump();
            Reply dkim = answering.exchange(c, httptest::jsonRequest("PATCH",
                "/quintovale/api/v1/servers/" + host + "/mail/smtp", "test", {"Authorization: Bearer " + kAdminKey},
                httptest::bodyHeaders(body, "application/json"), body));
            ASSERT_EQ(dkim.status, 204) << dkim.body;
            Reply made = call(kAdminKey, "POST", "/accounts",
                              json{{"name", "road"}, {"customers", 0}, {"webspace", 100}, {"webserver", host},
                                   {"subdomains", 10}, {"dns", true}, {"dynDns", 2},
                                   {"mailaddrs", 10}, {"mailboxes", 10}, {"mailserver", host}});
            Objects::Server::disconnect(agent.conn);
            ASSERT_EQ(made.status, 201) << made.body;
        }
        Objects::Server::clearRegistry();
        contract = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='road'");
    }
    void TearDown() override
    {
        Objects::Server::clearRegistry();
        RestApi::TearDown();
    }

    // Journal rows of the zone's records (object type of a zone's data).
    uint64_t journalRows() { return count("SELECT COUNT(*) FROM OBJECTLOG"); }

    void makeTemplate()
    {
        Reply ext = call(kAdminKey, "POST", "/dns/ext-servers",
                         json{{"name", "ns3.partner.test"}, {"ips", json::array({"198.51.100.53"})},
                              {"tsig", {{"enabled", false}}}});
        ASSERT_EQ(ext.status, 201) << ext.body;
        const std::string primary = text("SELECT SRV_HOSTID FROM SERVERS WHERE SRV_ID=1");
        Reply made = call(kAdminKey, "POST", "/dns/templates",
                          json{{"name", "road"},
                               {"primary", {{"id", primary}, {"name", "ns1.provider.test"}, {"ttl", 3600},
                                            {"hidden", false}}},
                               {"secondaries", json::array({{{"id", "ns2host"}, {"name", "ns2.provider.test"},
                                                             {"ttl", 3600}, {"external", false}},
                                                            {{"id", "ns3.partner.test"}, {"name", "ns3.partner.test"}, {"ttl", 3600},
                                                             {"external", true}}})},
                               {"soa", {{"email", "hostmaster@provider.test"}, {"refresh", 7200}, {"retry", 900},
                                        {"expire", 1209600}, {"negativeTtl", 300}, {"ttl", 3600}}}});
        ASSERT_EQ(made.status, 201) << made.body;
        ASSERT_EQ(count("SELECT COUNT(*) FROM DNSTEMPLATES WHERE DT_NAME='road' AND DT_CUSTOMERID=1"), 1u);
    }

    void makeZone()
    {
        ASSERT_NO_FATAL_FAILURE(makeTemplate());
        Reply made = call(kAdminKey, "POST", "/domains",
                          json{{"account", "road"}, {"domain", "road.test"}, {"dnsTemplate", "road"}, {"www", true}});
        ASSERT_EQ(made.status, 201) << made.body;
        ASSERT_EQ(text("SELECT DT_NAME FROM DOMAINS, DNSTEMPLATES WHERE D_DNSSETID=DT_ID AND D_NAME='road.test'"),
                  "road");
    }

    const json everyType = json::array({
        {{"host", "www"}, {"type", "A"}, {"ttl", 300}, {"address", "192.0.2.10"}},
        {{"host", "www"}, {"type", "AAAA"}, {"ttl", 300}, {"address", "2001:db8::10"}},
        {{"host", "sub"}, {"type", "NS"}, {"ttl", 3600}, {"serverName", "ns.elsewhere.test"}},
        {{"host", "alias"}, {"type", "CNAME"}, {"ttl", 300}, {"serverName", "www.road.test"}},
        {{"host", "10"}, {"type", "PTR"}, {"ttl", 300}, {"serverName", "www.road.test"}},
        {{"host", ""}, {"type", "MX"}, {"ttl", 300}, {"prio", 10}, {"serverName", "mx.road.test"}},
        {{"host", ""}, {"type", "TXT"}, {"ttl", 300}, {"value", "road \"quoted\" text"}},
        {{"host", "_sip._tcp"}, {"type", "SRV"}, {"ttl", 300}, {"prio", 10}, {"weight", 5}, {"port", 5060},
         {"serverName", "sip.road.test"}},
        {{"host", "www"}, {"type", "SSHFP"}, {"ttl", 300}, {"algorithm", 4}, {"hashType", 2},
         {"fingerprint", "123456789abcdef67890123456789abcdef67890123456789abcdef123456789"}},
        {{"host", "_443._tcp.www"}, {"type", "TLSA"}, {"ttl", 300}, {"usage", 3}, {"selector", 1}, {"matchingType", 1},
         {"key", "0c72ac70b745ac19998811b131d662c9ac69dbdbe7cb23e5b514b56664c5d3d6"}},
        {{"host", ""}, {"type", "CAA"}, {"ttl", 300}, {"tag", "issue"}, {"value", "ca.test"}},
    });
    std::string contract;
};

TEST_P(RestDnsRoad, ATemplateNamesItsPrimaryAndSecondaries)
{
    ASSERT_NO_FATAL_FAILURE(makeTemplate());
    Reply read = get(kAdminKey, "/dns/templates/road");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.doc["data"]["primary"]["name"], "ns1.provider.test");
    ASSERT_EQ(read.doc["data"]["secondaries"].size(), 2u) << read.body;
    EXPECT_EQ(read.doc["data"]["domainCount"], 0);
    // Between the two managed name servers a TSIG key is shared for the
    // transfers; the external one is reached by its address.
    EXPECT_EQ(count("SELECT COUNT(*) FROM TSIGKEYS WHERE TK_MASTER_SRV=1 AND TK_SLAVE_SRV=2"), 1u);
    Reply servers = get(kAdminKey, "/dns/templates?show=servers");
    ASSERT_EQ(servers.status, 200) << servers.body;
    EXPECT_EQ(servers.doc["data"][0], (json{{"name", "ns3.partner.test"}, {"external", true}}));
}

TEST_P(RestDnsRoad, AZoneOnTheTemplateIsJournaled)
{
    ASSERT_NO_FATAL_FAILURE(makeZone());
    EXPECT_GT(journalRows(), 0u);
    EXPECT_FALSE(text("SELECT D_SERIAL FROM DOMAINS WHERE D_NAME='road.test'").empty());
    Reply read = get(kAdminKey, "/domains/road.test?show=dnsTemplates");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.doc["data"]["dnsTemplate"], "road");
    EXPECT_EQ(read.doc["data"]["dnsTemplates"], (json::array({{{"name", "road"}, {"dnssec", true}}})));
    Reply list = get(kAdminKey, "/domains?sort=dnsTemplate");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.doc["data"][0]["dnsTemplate"], "road");
    EXPECT_EQ(get(kAdminKey, "/dns/templates/road").doc["data"]["domainCount"], 1);
    // A template in use stays.
    EXPECT_EQ(call(kAdminKey, "DELETE", "/dns/templates/road").status, 409);
}

TEST_P(RestDnsRoad, RecordsOfEveryTypeAreStoredAndJournaled)
{
    ASSERT_NO_FATAL_FAILURE(makeZone());
    const uint64_t before = journalRows();
    Reply patched = call(kAdminKey, "PATCH", "/domains/road.test", json{{"dns", {{"rr", everyType}}}});
    ASSERT_EQ(patched.status, 204) << patched.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINDATA, DOMAINS WHERE DD_DOMAINID=D_ID AND D_NAME='road.test'"),
              everyType.size());
    EXPECT_GT(journalRows(), before);
    Reply read = get(kAdminKey, "/domains/road.test");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.doc["data"]["dns"]["rr"].size(), everyType.size()) << read.body;
    // Record data that would break out of its line in a zone file.
    Reply hostile = call(kAdminKey, "PATCH", "/domains/road.test",
                         json{{"dns", {{"rr", json::array({{{"host", "x"}, {"type", "TXT"}, {"ttl", 300},
                                                            {"value", "a\n@ IN NS evil.test."}}})}}}});
    EXPECT_EQ(hostile.status, 400) << hostile.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINDATA WHERE DD_DATA1 LIKE '%evil%'"), 0u);
}

TEST_P(RestDnsRoad, DnssecIsSwitchedOnForTheZone)
{
    ASSERT_NO_FATAL_FAILURE(makeZone());
    // A stored zone is signed with the key it is given (algorithm 13).
    Reply on = call(kAdminKey, "PATCH", "/domains/road.test",
                    json{{"dnssec", {{"enabled", true}, {"addKeys", json::array({13})}}}});
    ASSERT_EQ(on.status, 204) << on.body;
    EXPECT_EQ(text("SELECT D_DNSSEC FROM DOMAINS WHERE D_NAME='road.test'"), "1");
    EXPECT_EQ(text("SELECT DS_ALGO FROM DNSSEC, DOMAINS WHERE DS_DOMAINID=D_ID AND D_NAME='road.test'"), "13");
    Reply read = get(kAdminKey, "/domains/road.test");
    EXPECT_EQ(read.doc["data"]["dnssec"]["enabled"], true) << read.body;
    // The private key is no part of any answer.
    EXPECT_EQ(read.body.find("PRIVATE"), std::string::npos);
}

// A host's first DKIM key (RSA) is made before the request takes the
// database: made inside the host's save it held every other write back.
TEST_P(RestDnsRoad, ADkimKeyIsMadeWithoutHoldingTheDatabase)
{
    ASSERT_NO_FATAL_FAILURE(makeZone());
    std::vector<std::vector<Call>> makers(parallelMakers());
    for (size_t m = 0; m < makers.size(); ++m)
        for (int k = 0; k < 3; ++k)
            makers[m].push_back({kAdminKey, "POST", "/domains/road.test",
                                 json{{"host", "m" + std::to_string(m) + std::to_string(k)},
                                      {"mail", {{"enabled", true}, {"dkim", true}}}}});
    const auto calls = writesBeside(makers);
    for (const auto& c : calls)
        EXPECT_EQ(c.reply.status, 201) << c.reply.body;
    expectWritesThrough(calls, "the DKIM keys' making");
    // Each host its own key, and its record the key's.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT SD_DKIM_KEY) FROM SUBDOMAINS WHERE SD_HOST LIKE 'm%' AND SD_DKIM=1"),
              calls.size());
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINDATA WHERE DD_TYPE=16 AND DD_HOST LIKE 'mail._domainkey.m%' AND "
                    "DD_DATA1 LIKE 'v=DKIM1; k=rsa; p=%'"),
              calls.size());
}

// A new host with mail that says nothing of DKIM signs by default in a zone
// the panel serves, and so gets its first key as one that asks; so does a
// new zone's apex host. Those keys were made inside the save.
//
// On SQLite measured as the time the database was free beside the requests
// against the processor time a key of that kind takes here: a 2048-bit key
// is quick beside the rest of a host's save, and the prober's share of its
// rate told the two apart by a hair there, where the time the keys' making
// leaves free does not shrink with the save's other work. On MariaDB three
// makers at once take every pooled connection, and the share tells them
// apart widely (the free time does not: the three saves' other work leaves
// gaps between them either way).
TEST_P(RestDnsRoad, ADefaultDkimKeyIsMadeWithoutHoldingTheDatabase)
{
    ASSERT_NO_FATAL_FAILURE(makeZone());
    const bool mariaDb = GetParam() == "MariaDB";
    const int rounds = mariaDb ? 3 : 6;
    std::vector<std::vector<Call>> makers(parallelMakers());
    for (size_t m = 0; m < makers.size(); ++m)
        for (int k = 0; k < rounds; ++k) {
            const std::string n = std::to_string(m) + std::to_string(k);
            if (k % 3 == 2)
                makers[m].push_back({kAdminKey, "POST", "/domains",
                                     json{{"account", "road"}, {"domain", "z" + n + ".test"}, {"dnsTemplate", "road"},
                                          {"mail", {{"enabled", true}}}}});
            else
                makers[m].push_back(
                    {kAdminKey, "POST", "/domains/road.test", json{{"host", "d" + n}, {"mail", {{"enabled", true}}}}});
        }
    std::vector<Reply> replies;
    if (mariaDb) {
        const auto calls = writesBeside(makers);
        expectWritesThrough(calls, "the default DKIM keys' making");
        for (const auto& c : calls)
            replies.push_back(c.reply);
    } else {
        // The least processor time of a few such keys: each request's key
        // takes at least that, however loaded the machine.
        std::chrono::nanoseconds keyCpu = std::chrono::hours(1);
        for (int i = 0; i < 5; ++i) {
            const auto before = writelatency::threadCpu();
            TlsKeyRsa(static_cast<unsigned short>(2048)).pem();
            keyCpu = std::min<std::chrono::nanoseconds>(keyCpu, writelatency::threadCpu() - before);
        }
        const writelatency::Measure m = writelatency::whileRunning([&] {
            for (const Call& c : makers.front())
                replies.push_back(call(c.key, c.method, c.path, *c.body));
        });
        const auto keysAtLeast = std::chrono::duration_cast<std::chrono::milliseconds>(keyCpu * rounds);
        std::cout << "free beside the default DKIM keys' making: " << (m.took - m.waited).count() << " ms of "
                  << m.took.count() << " ms; the keys at least " << keysAtLeast.count() << " ms\n";
        // Made inside the saves, the keys left the writes beside them next
        // to no time (52 ms of a bar of 169 ms); made ahead, at least the
        // keys' time.
        EXPECT_GE(m.took - m.waited, keysAtLeast / 2)
            << m.writes << " writes waited " << m.waited.count() << " ms of " << m.took.count()
            << " ms (the longest " << m.longest.count() << " ms)";
    }
    for (const auto& r : replies)
        EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(count("SELECT COUNT(DISTINCT SD_DKIM_KEY) FROM SUBDOMAINS, DOMAINS WHERE SD_DOMAINID=D_ID AND "
                    "SD_DKIM=1 AND ((SD_HOST LIKE 'd%' AND D_NAME='road.test') OR (SD_HOST='' AND D_NAME LIKE 'z%'))"),
              replies.size());
}

TEST_P(RestDnsRoad, DkimIsSwitchedOnForAMailHost)
{
    ASSERT_NO_FATAL_FAILURE(makeZone());
    Reply on = call(kAdminKey, "PATCH", "/domains/road.test", json{{"mail", {{"enabled", true}, {"dkim", true}}}});
    ASSERT_EQ(on.status, 204) << on.body;
    const std::string dkimRecord = "SELECT COUNT(*) FROM DOMAINDATA, DOMAINS WHERE DD_DOMAINID=D_ID AND "
                                   "D_NAME='road.test' AND DD_TYPE=16 AND DD_HOST='mail._domainkey' AND "
                                   "DD_DATA1 LIKE 'v=DKIM1; k=rsa; p=%'";
    EXPECT_EQ(count(dkimRecord), 1u);
    // The key is made once and stored encrypted; the record is journaled.
    const std::string key = text("SELECT SD_DKIM_KEY FROM SUBDOMAINS WHERE SD_HOST=''");
    EXPECT_FALSE(key.empty());
    EXPECT_EQ(key.find("PRIVATE"), std::string::npos);
    EXPECT_EQ(text("SELECT SD_DKIM FROM SUBDOMAINS WHERE SD_HOST=''"), "1");
    EXPECT_FALSE(text("SELECT SD_DKIM_TS FROM SUBDOMAINS WHERE SD_HOST=''").empty());
    // The host's form shows the public key the record publishes, never the
    // private one.
    Reply form = get(kAdminKey, "/domains/road.test");
    ASSERT_EQ(form.status, 200) << form.body;
    const json& mail = form.doc["data"]["mail"];
    EXPECT_EQ(mail["dkimSelector"], "mail") << form.body;
    EXPECT_EQ(mail["dkimKeyType"], "rsa") << form.body;
    ASSERT_TRUE(mail["dkimKey"].is_string()) << form.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINDATA WHERE DD_HOST='mail._domainkey' AND DD_DATA1='v=DKIM1; k=rsa; p=" +
                    mail["dkimKey"].get<std::string>() + "'"),
              1u);
    EXPECT_EQ(form.body.find("PRIVATE"), std::string::npos);
    const uint64_t journal = journalRows();
    // A new selector moves the record; DKIM off takes it away.
    ASSERT_EQ(call(kAdminKey, "PATCH", "/domains/road.test", json{{"mail", {{"dkimSelector", "s2026"}}}}).status, 204);
    EXPECT_EQ(count(dkimRecord), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINDATA WHERE DD_TYPE=16 AND DD_HOST='s2026._domainkey'"), 1u);
    EXPECT_EQ(text("SELECT SD_DKIM_KEY FROM SUBDOMAINS WHERE SD_HOST=''"), key);
    EXPECT_GT(journalRows(), journal);
    ASSERT_EQ(call(kAdminKey, "PATCH", "/domains/road.test", json{{"mail", {{"dkim", false}}}}).status, 204);
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINDATA WHERE DD_HOST LIKE '%._domainkey'"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_HOST LIKE '%._domainkey'"), 0u);
    // A mail server that does not sign refuses DKIM.
    exec("UPDATE SERVICEFEATURES SET SF_ENABLED=0 WHERE SF_FEATURE='DKIM'");
    Reply refused = call(kAdminKey, "PATCH", "/domains/road.test", json{{"mail", {{"dkim", true}}}});
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.doc["detail"], (json{{"mail", {{"dkim", "DKIM not available."}}}})) << refused.body;
    EXPECT_EQ(text("SELECT SD_DKIM FROM SUBDOMAINS WHERE SD_HOST=''"), "0");
}

TEST_P(RestDnsRoad, ADynamicDnsHostIsUpdatedByItsLogin)
{
    ASSERT_NO_FATAL_FAILURE(makeZone());
    // A login without the switch is refused, not dropped.
    Reply unswitched = call(kAdminKey, "POST", "/domains/road.test",
                            json{{"host", "home"}, {"dyndns", {{"login", "roadhome"}, {"password", "Secret-2026-road"}}}});
    EXPECT_EQ(unswitched.status, 400) << unswitched.body;
    EXPECT_EQ(unswitched.doc["detail"], (json{{"dyndns", {{"enabled", "Missing input"}}}})) << unswitched.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM DYNAMICDNS"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_HOST='home'"), 0u);
    Reply made = call(kAdminKey, "POST", "/domains/road.test",
                      json{{"host", "home"},
                           {"dyndns", {{"enabled", true}, {"login", "roadhome"}, {"password", "Secret-2026-road"}}}});
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM DYNAMICDNS WHERE DD_LOGIN='roadhome'"), 1u);
    // The stored password is no clear text.
    EXPECT_EQ(count("SELECT COUNT(*) FROM DYNAMICDNS WHERE DD_PASSWORD='Secret-2026-road'"), 0u);
    Reply update = call("", "GET", "/dyndns/update?hostname=home.road.test&myip=192.0.2.77", std::nullopt,
                        {"Authorization: Basic " + Base64::encode(std::string("roadhome:Secret-2026-road"))});
    EXPECT_EQ(update.status, 200) << update.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINDATA WHERE DD_HOST='home' AND DD_TYPE=1 AND DD_DATA1='192.0.2.77'"),
              1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM DDLOG"), 1u);
}

// Mail-client auto-configuration is the mail server's feature: a host asks
// for it and gets it stored only where the server offers it.
TEST_P(RestDnsRoad, AutoconfigIsStoredOnlyWhereTheMailServerOffersIt)
{
    ASSERT_NO_FATAL_FAILURE(makeZone());
    const json on = {{"mail", {{"enabled", true}, {"autoconfig", true}}}};
    Reply refused = call(kAdminKey, "PATCH", "/domains/road.test", on);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.doc["detail"], (json{{"mail", {{"autoconfig", "Autoconfig feature not enabled on mail server."}}}}))
        << refused.body;
    EXPECT_EQ(text("SELECT SD_AUTOCONFIG FROM SUBDOMAINS WHERE SD_HOST=''"), "0");

    exec("UPDATE MAILSERVERS SET MS_CFG_DISCOVERY=1, MS_DISCOVERY_HOST='mail.provider.test' WHERE MS_ID=1");
    Reply stored = call(kAdminKey, "PATCH", "/domains/road.test", on);
    ASSERT_EQ(stored.status, 204) << stored.body;
    EXPECT_EQ(text("SELECT SD_AUTOCONFIG FROM SUBDOMAINS WHERE SD_HOST=''"), "1");
    EXPECT_EQ(get(kAdminKey, "/domains/road.test").doc["data"]["mail"]["autoconfig"], true);
    Reply off = call(kAdminKey, "PATCH", "/domains/road.test", json{{"mail", {{"autoconfig", false}}}});
    ASSERT_EQ(off.status, 204) << off.body;
    EXPECT_EQ(text("SELECT SD_AUTOCONFIG FROM SUBDOMAINS WHERE SD_HOST=''"), "0");
}

// A host whose addresses its dynamic-DNS login sets takes neither the web
// server's address nor a www partner's.
TEST_P(RestDnsRoad, AHostOnDynamicDnsTakesNoWebAndNoWwwSync)
{
    ASSERT_NO_FATAL_FAILURE(makeZone());
    exec("INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS) VALUES (1, 1, 4, '192.0.2.1')");
    exec("INSERT INTO IPGROUPS (IG_ID, IG_NAME, IG_TYPE, IG_SERVERID, IG_CUSTOMERID) VALUES (1, 'shared', 0, 1, 1)");
    exec("INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID) VALUES (1, 1)");
    const json login = {{"enabled", true}, {"login", "roadhome"}, {"password", "Secret-2026-road"}};
    ASSERT_EQ(call(kAdminKey, "POST", "/domains/road.test", json{{"host", "home"}, {"dyndns", login}}).status, 201);
    const json web = {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}};
    Reply webOn = call(kAdminKey, "PATCH", "/domains/road.test/home", json{{"web", web}});
    EXPECT_EQ(webOn.status, 400) << webOn.body;
    EXPECT_EQ(webOn.doc["detail"]["web"], (json{{"enabled", "Webspace cannot be enabled while DynDns is in use"}}))
        << webOn.body;
    EXPECT_EQ(text("SELECT COALESCE(SD_WEBCONFIG, -1) FROM SUBDOMAINS WHERE SD_HOST='home'"), "-1");

    // The bare name with its www partner, its addresses its own (no
    // automatic A records), on dynamic DNS: www synchronisation is refused.
    Reply unsynced = call(kAdminKey, "PATCH", "/domains/road.test", json{{"web", {{"wwwSync", nullptr}}}});
    ASSERT_EQ(unsynced.status, 204) << unsynced.body;
    Reply apex = call(kAdminKey, "PATCH", "/domains/road.test",
                      json{{"dns", {{"noAutoA", true}}}, {"dyndns", {{"enabled", true}, {"login", "roadapex"},
                                                                     {"password", "Secret-2026-apex"}}}});
    ASSERT_EQ(apex.status, 204) << apex.body;
    Reply sync = call(kAdminKey, "PATCH", "/domains/road.test",
                      json{{"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}, {"wwwSync", "preferWww"}}}});
    EXPECT_EQ(sync.status, 400) << sync.body;
    EXPECT_EQ(sync.doc["detail"]["web"], (json{{"wwwSync", "wwwSync option not available while DynDns is in use"}}))
        << sync.body;
    // Switched off, the login is gone and the host takes web again.
    ASSERT_EQ(call(kAdminKey, "PATCH", "/domains/road.test/home", json{{"dyndns", {{"enabled", false}}}}).status, 204);
    EXPECT_EQ(count("SELECT COUNT(*) FROM DYNAMICDNS, SUBDOMAINS WHERE DD_SUBDOMAINID=SD_ID AND SD_HOST='home'"), 0u);
    Reply later = call(kAdminKey, "PATCH", "/domains/road.test/home", json{{"web", web}});
    EXPECT_EQ(later.status, 204) << later.body;

    // A "www" host of a zone that holds no pair is a host of its own and
    // takes a login as any other host does.
    Reply solo = call(kAdminKey, "POST", "/domains",
                      json{{"account", "road"}, {"domain", "solo.test"}, {"dnsTemplate", "road"}});
    ASSERT_EQ(solo.status, 201) << solo.body;
    const json wwwLogin = {{"enabled", true}, {"login", "roadwww"}, {"password", "Secret-2026-www"}};
    Reply www = call(kAdminKey, "POST", "/domains/solo.test", json{{"host", "www"}, {"dyndns", wwwLogin}});
    EXPECT_EQ(www.status, 201) << www.body;
}

// What the pool's connections run while it records: every connection the
// pool may hand a request (MariaDB's up to three; SQLite's one writer is
// the only one that writes).
class PoolStatements {
public:
    PoolStatements(bool sqlite) : _connections(sqlite ? 1 : 3) { set(true); }
    ~PoolStatements() { set(false); }
    PoolStatements(const PoolStatements&) = delete;
    PoolStatements& operator=(const PoolStatements&) = delete;

    // What had to reach the disk: each transaction that wrote and each
    // write outside one (a reading transaction's COMMIT waits for nothing).
    unsigned syncs()
    {
        std::lock_guard<std::mutex> lock(_mtx);
        unsigned n = 0;
        bool open = false, wrote = false;
        for (const std::string& s : _got) {
            if (s.rfind("BEGIN", 0) == 0 || s.rfind("START TRANSACTION", 0) == 0) {
                open = true;
                wrote = false;
            } else if (s == "COMMIT") {
                n += wrote ? 1 : 0;
                open = false;
            } else if (s == "ROLLBACK") {
                open = false;
            } else if (s.rfind("SELECT", 0) != 0) {
                wrote = true;
                n += open ? 0 : 1;
            }
        }
        return n;
    }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(_mtx);
        std::string out;
        for (const std::string& s : _got)
            out += s.substr(0, 200) + "\n";
        return out;
    }

private:
    static void add(void* self, const char* sql, size_t length)
    {
        auto* me = static_cast<PoolStatements*>(self);
        std::lock_guard<std::mutex> lock(me->_mtx);
        me->_got.emplace_back(sql, length);
    }
    // Each connection held at once by a thread of its own, so that the pool
    // opens all it may open.
    void set(bool on)
    {
        std::latch all(_connections);
        std::vector<std::thread> threads;
        for (int i = 0; i < _connections; ++i)
            threads.emplace_back([&] {
                DB::Connection c = DbPool::getConnection();
                all.arrive_and_wait();
                c.recordStatements(on ? &add : nullptr, on ? this : nullptr);
            });
        for (std::thread& t : threads)
            t.join();
    }

    const int _connections;
    std::mutex _mtx;
    std::vector<std::string> _got;
};

// A record's change answers after one commit, its own: the push to the
// primary's agent that runs before the answer writes nothing. The change
// reaches the agent once, and the position stored for its name server is
// the change's row.
TEST_P(RestDnsRoad, ARecordChangeAnswersAfterItsOwnCommitAndReachesThePrimaryOnce)
{
    qvcptest::LiveConnection primary;
    Objects::Server::get(*conn, 1, "en")->connected(*conn, primary.conn, json::object());
    ASSERT_NO_FATAL_FAILURE(makeZone());
    // The primary's agent confirms the zone, as it does once it serves it.
    std::optional<json> added;
    for (;;) {
        const auto got = primary.answers(1, 10);
        ASSERT_EQ(got.size(), 1u) << "no addZone reached the primary";
        const json body = json::parse(got[0].data);
        if (got[0].cmd == "QV.dns.update" && body.value("cmd", "") == "addZone") {
            added = body;
            break;
        }
    }
    json confirmation = {{"status", true}, {"id", (*added)["id"]}};
    if (added->contains("logposMax"))
        confirmation["logposMax"] = (*added)["logposMax"];
    primary.requests.clear();
    primary.feed(qvcptest::packet("QV.dns.update.status", confirmation.dump()));
    ASSERT_EQ(primary.requests.size(), 1u);
    DnsLog::handleUpdateStatus(*primary.requests[0], confirmation);

    auto change = [&](const std::string& address) {
        return call(kAdminKey, "PATCH", "/domains/road.test/www",
                    json{{"dns", {{"rr", json::array({{{"host", "www"}, {"type", "A"}, {"ttl", 300},
                                                       {"address", address}}})}}}});
    };
    // The updates the primary got until the one of that row.
    auto updatesUntil = [&](uint64_t row) {
        std::vector<uint64_t> ids;
        for (;;) {
            const auto got = primary.answers(1, 10);
            if (got.empty())
                return ids;
            const json body = json::parse(got[0].data);
            if (got[0].cmd != "QV.dns.update" || body.value("cmd", "") != "updateSubdomain" ||
                !body["id"].is_number_unsigned())
                continue;
            ids.push_back(body["id"].get<uint64_t>());
            if (ids.back() == row)
                return ids;
        }
    };
    const std::string hostRows = "SELECT MAX(OL_ID) FROM OBJECTLOG WHERE OL_OBJTYPE=2 AND OL_SRVTYPE=1 AND OL_SRVID=1";
    Reply first;
    unsigned syncs = 0;
    std::string statements;
    {
        PoolStatements recorded(GetParam() == "SQLite");
        first = change("192.0.2.20");
        syncs = recorded.syncs();
        statements = recorded.text();
    }
    ASSERT_EQ(first.status, 204) << first.body;
    EXPECT_NE(statements.find("DOMAINDATA"), std::string::npos) << "the request's connection was not recorded";
    EXPECT_EQ(syncs, 1u) << statements;
    const uint64_t firstRow = count(hostRows);
    EXPECT_EQ(updatesUntil(firstRow), std::vector<uint64_t>{firstRow});

    // The next change sends its own row only, before the position is
    // stored and after.
    for (const char* address : {"192.0.2.21", "192.0.2.22"}) {
        ASSERT_EQ(change(address).status, 204) << address;
        const uint64_t row = count(hostRows);
        EXPECT_EQ(updatesUntil(row), std::vector<uint64_t>{row}) << address;
        DB::Connection pooled = DbPool::getConnection();
        DnsLog::writeSpoolPositions(pooled);
        EXPECT_EQ(count("SELECT NS_SPOOLPOS FROM NAMESERVERS WHERE NS_ID=1"), row) << address;
    }
    Objects::Server::disconnect(primary.conn);
}

// A server removed by force while its name server is a secondary of the
// template: the template lets go of it, and its zones' new name server
// set reaches the primary with the removal, not at some later DNS change.
TEST_P(RestDnsRoad, AForcedServerRemovalSendsItsZonesNewNameServersToThePrimary)
{
    qvcptest::LiveConnection primary;
    Objects::Server::get(*conn, 1, "en")->connected(*conn, primary.conn, json::object());
    ASSERT_NO_FATAL_FAILURE(makeZone());
    const uint64_t before = count("SELECT COALESCE(MAX(OL_ID), 0) FROM OBJECTLOG");
    const std::string ns2 = text("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='ns2host'");

    Reply removed = call(kAdminKey, "DELETE", "/servers/ns2host?force=true");
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM SERVERS WHERE SRV_HOSTID='ns2host'"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM DNSTEMPLATES WHERE DT_NAME='road' AND ((DT_SEC1SRV=" + ns2 +
                    " AND DT_SEC1TYPE=0) OR (DT_SEC2SRV=" + ns2 + " AND DT_SEC2TYPE=0))"),
              0u);
    bool updated = false;
    while (!updated) {
        const auto got = primary.answers(1, 10);
        ASSERT_EQ(got.size(), 1u) << "the zone's new name servers never reached the primary";
        if (got[0].cmd != "QV.dns.update")
            continue;
        const json body = json::parse(got[0].data);
        updated = body.value("cmd", "") == "updateZone" && body.value("zone", "") == "road.test" &&
                  body["id"].is_number_unsigned() && body["id"].get<uint64_t>() > before;
    }
    Objects::Server::disconnect(primary.conn);
}

// A removal the template refuses tells the API client which template and
// why (the client reads no server log), and removes nothing.
TEST_P(RestDnsRoad, AServerRemovalATemplateRefusesNamesTheTemplateAndWhy)
{
    ASSERT_NO_FATAL_FAILURE(makeZone());
    Reply lean = call(kAdminKey, "PATCH", "/dns/templates/road",
                      json{{"secondaries", json::array({{{"id", "ns2host"}, {"name", "ns2.provider.test"},
                                                         {"ttl", 3600}, {"external", false}}})}});
    ASSERT_EQ(lean.status, 204) << lean.body;

    Reply refused = call(kAdminKey, "DELETE", "/servers/ns2host?force=true");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.detail(), "Template would be unusable but is currently in use: no secondary name server would "
                                "be left in the DNS template 'road' (zones using it: 1)")
        << refused.body;
    EXPECT_EQ(refused.body.find("see log"), std::string::npos) << refused.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM SERVERS WHERE SRV_HOSTID='ns2host'"), 1u);
}

} // namespace

QV_ON_BOTH_BACKENDS(RestDnsRoad);

} // namespace restdnsroad_test
