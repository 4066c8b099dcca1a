// Web hosting below a managed server over real HTTP with API keys on SQLite
// and MariaDB: the web servers, their IP groups, runtimes, statistics
// settings and addresses, the configuration the panel host's agent (logged
// in over a socket pair) receives, and the refusals.

#include "RestFixture.h"

#include "server/Agents/AgentAnswers.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Web/WebRuntime.h"
#include "server/Objects/Web/WebServer.h"

#include "qvcp_helpers/QvcpTestSupport.h"
#include "SocketTestSupport.h"

#include <optional>

namespace serversweb_test {

using namespace resttest;

namespace {

const std::string kAdminReadKey = "adminreadadminreadadminreadadmin";

class RestServersWeb : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        Objects::Server::clearRegistry();
        // The agents' status answers, as the panel routes them.
        AgentAnswers::addRoutes(*qvcpRouter);
        grant(2, Rights::SERVER_SERVERS);
        addKey(1, 0, "admin-read", kAdminReadKey, 2);
        for (const char* sql : {
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (9, 'web9', 1)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_FOUND) VALUES (30, 1, 4, "
                 "'192.0.2.30', 1)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_FOUND) VALUES (31, 1, 4, "
                 "'192.0.2.31', 1)",
                 "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_FOUND) VALUES (90, 9, 4, "
                 "'192.0.2.90', 1)",
                 "INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME, WS_TYPE, WS_FOUND, WS_VERSION) VALUES (5, 1, "
                 "'apache', 0, 1, '2.4.62')",
                 "INSERT INTO WEBRUNTIMES (WR_SERVERID, WR_LANGUAGE, WR_CODE, WR_VERSION, WR_FOUND, WR_API, WR_PRIO) "
                 "VALUES (1, 1, 'php82', '8.2.26', 1, 2, 0)",
             })
            exec(sql);
    }
    void TearDown() override
    {
        Objects::Server::disconnect(link.conn);
        Objects::Server::clearRegistry();
        RestApi::TearDown();
    }

    // The panel host's agent logs in over the socket pair.
    void agentLogsIn()
    {
        Objects::Server::get(*conn, 1ul, "en")->connected(*conn, link.conn, json::object());
        link.conn->setAuthenticated(true);
        link.conn->setRequestCompleteCb([this](QvcpRequest& r) {
            qvcpRouter->route(r);
            ++routed;
        });
    }

    // The configuration packets the agent received so far.
    std::vector<json> configurations()
    {
        std::vector<json> out;
        link.peerDrain();
        qvcptest::WirePacket p;
        while (qvcptest::takePacket(link.received, p))
            if (p.cmd == "QV.web.configure")
                out.push_back(json::parse(p.data));
        return out;
    }

    qvcptest::LiveConnection link;
    // The agent's answers that went through the panel's router.
    int routed = 0;
};

TEST_P(RestServersWeb, AWebServerMarkedManagedGetsItsConfiguration)
{
    Reply none = get(kAdminKey, "/servers/localhost/web");
    ASSERT_EQ(none.status, 200) << none.body;
    EXPECT_EQ(none.doc["data"]["webservers"][0]["name"], "apache");
    EXPECT_EQ(none.doc["data"]["webservers"][0]["ipGroups"], json::array());
    EXPECT_EQ(none.doc["data"]["webruntimes"][0]["code"], "php82");
    EXPECT_EQ(none.doc["data"]["stats"], json({{"availableSoftware", {"Webalizer", "AWStats"}}}));
    Reply one = get(kAdminKey, "/servers/localhost/web/apache");
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.doc["data"]["otherIps"].size(), 2u);

    // The agent away: nothing is stored.
    const json manage = {{"managed", true}, {"ips", {"192.0.2.30"}}};
    EXPECT_EQ(call(kAdminKey, "PATCH", "/servers/localhost/web/apache", manage).status, 503);
    EXPECT_EQ(count("SELECT COUNT(*) FROM WEBSERVERIPS"), 0u);

    agentLogsIn();
    // The change waits for the agent's answer to its configuration: a
    // refusal is the answer's failure, with the agent's text, a success 204.
    std::vector<json> sent;
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "taken" : "refused");
        httptest::Client c(*server);
        const std::string body = manage.dump();
        ASSERT_TRUE(c.send(httptest::jsonRequest("PATCH", "/quintovale/api/v1/servers/localhost/web/apache", "test",
            {"Authorization: Bearer " + kAdminKey}, httptest::bodyHeaders(body, "application/json"), body)));
        std::optional<qvcptest::WirePacket> command;
        for (int i = 0; i < 500 && !command; ++i) {
            c.waitFor([] { return false; }, 0.02);
            link.peerDrain();
            qvcptest::WirePacket p;
            while (!command && qvcptest::takePacket(link.received, p))
                if (p.cmd == "QV.web.configure")
                    command = p;
        }
        ASSERT_TRUE(command);
        EXPECT_NE(command->taskId, 0u);
        EXPECT_EQ(text("SELECT WS_STATUS FROM WEBSERVERS WHERE WS_ID=5"), "2");
        const json data = json::parse(command->data);
        sent.push_back(data);
        const json answer = taken ? json{{"server", "apache"}, {"status", true}, {"revision", data["revision"]}}
                                  : json{{"server", "apache"}, {"status", false},
                                         {"msg", "Invalid command 'SSLEngine', perhaps misspelled"}};
        const int before = routed;
        link.peerWrite(qvcptest::packet("QV.web.configure.status", answer.dump(), command->taskId));
        ASSERT_TRUE(qvtest::runUntil(link.loop, [&] { return routed > before; }, 10));
        Reply managed = httptest::jsonReplyOf(c.next(false, 10));
        if (taken) {
            ASSERT_EQ(managed.status, 204) << managed.body;
            EXPECT_EQ(text("SELECT WS_STATUS FROM WEBSERVERS WHERE WS_ID=5"), "3");
        } else {
            EXPECT_EQ(managed.status, 409) << managed.body;
            EXPECT_NE(managed.body.find("Invalid command 'SSLEngine'"), std::string::npos) << managed.body;
            EXPECT_EQ(text("SELECT WS_STATUS FROM WEBSERVERS WHERE WS_ID=5"), "4");
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM WEBSERVERIPS WHERE WI_WEBSERVERID=5 AND WI_IPID=30"), 1u);
    EXPECT_EQ(sent[0]["interfaces"], json({"192.0.2.30:80"}));
    EXPECT_EQ(sent[0]["ssl_sni"]["interfaces"], json({"192.0.2.30:443"}));
    EXPECT_EQ(text("SELECT WS_CLIENTVERSION FROM WEBSERVERS WHERE WS_ID=5"),
        text("SELECT WS_COREVERSION FROM WEBSERVERS WHERE WS_ID=5"));
    // The panel's private key travels to the agent only, never in answers.
    Reply listed = get(kAdminKey, "/servers/localhost/web");
    EXPECT_EQ(listed.body.find("PRIVATE KEY"), std::string::npos);
    ASSERT_EQ(listed.doc["data"]["webservers"][0]["ipGroups"].size(), 1u);
    EXPECT_TRUE(listed.doc["data"]["webservers"][0]["ipGroups"][0]["id"].is_string());
    expectNoCredential(listed);

    Reply off = call(kAdminKey, "PATCH", "/servers/localhost/web/apache", json{{"managed", false}});
    EXPECT_EQ(off.status, 400);
    EXPECT_NE(off.body.find("Disabling of this service not possible."), std::string::npos) << off.body;

    // An IP group of its own; its change reaches the agent again.
    Reply made = call(kAdminKey, "POST", "/servers/localhost/web/apache/ipgroups",
        json{{"name", "shop"}, {"type", "shared"}, {"tls", false}, {"ips", {"192.0.2.30"}}});
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.headers["location"], "/quintovale/api/v1/servers/localhost/web/apache/ipgroups/shop");
    Reply group = get(kAdminKey, "/servers/localhost/web/apache/ipgroups/shop?show=ips");
    ASSERT_EQ(group.status, 200) << group.body;
    EXPECT_EQ(group.doc["data"]["availableIps"].size(), 1u);
    EXPECT_EQ(get(kAdminKey, "/servers/localhost/web/apache/ipgroups/shop?show=disk").status, 400);
    EXPECT_EQ(call(kAdminKey, "PATCH", "/servers/localhost/web/apache/ipgroups/shop", json{{"tls", true}}).status,
        204);
    EXPECT_EQ(configurations().size(), 2u);
    EXPECT_EQ(call(kAdminKey, "DELETE", "/servers/localhost/web/apache/ipgroups/shop").status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPGROUPS WHERE IG_NAME='shop'"), 0u);

    // A change while the agent is away is stored and answered as made; the
    // agent's next report after its login brings it the configuration.
    Objects::Server::disconnect(link.conn);
    Reply away = call(kAdminKey, "POST", "/servers/localhost/web/apache/ipgroups",
        json{{"name", "later"}, {"type", "shared"}, {"tls", true}, {"ips", {"192.0.2.30"}}});
    EXPECT_EQ(away.status, 201) << away.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPGROUPS WHERE IG_NAME='later'"), 1u);
    configurations();
    agentLogsIn();
    Objects::WebServer::parseSysinfo(*Objects::Server::get(*conn, 1ul, "en"), *conn,
        json::parse(R"([{"type": "apache", "binversion": "2.4.62"}])"));
    sent = configurations();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::to_string(sent[0]["revision"].get<int>()), text("SELECT WS_COREVERSION FROM WEBSERVERS WHERE WS_ID=5"));
}

TEST_P(RestServersWeb, RuntimesStatisticsAndAddresses)
{
    Reply list = get(kAdminKey, "/servers/localhost/webruntimes");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.doc["count"], 1u);
    EXPECT_EQ(list.doc["data"][0]["usage"], 0u);
    Reply edit = call(kAdminKey, "PATCH", "/servers/localhost/webruntimes/php82",
        json{{"comment", "the shop's"}, {"eolDate", "2030-06-30"}});
    EXPECT_EQ(edit.status, 200) << edit.body;
    EXPECT_EQ(edit.doc, json({{"success", true}}));
    EXPECT_EQ(get(kAdminKey, "/servers/localhost/webruntimes/php82").doc["data"]["eolDate"], "2030-06-30");
    EXPECT_EQ(get(kAdminKey, "/servers/localhost/webruntimes/php83").status, 404);

    // No agent runs a statistics program: a server is given none to offer.
    Reply stats = call(kAdminKey, "PATCH", "/servers/localhost/web-stats",
        json{{"enabledSoftware", {"AWStats"}}, {"defaultSoftware", "AWStats"}, {"path", "stats"}});
    EXPECT_EQ(stats.status, 400) << stats.body;
    EXPECT_EQ(stats.doc["detail"], (json{{"enabledSoftware", "Feature not supported by webserver"},
                                      {"defaultSoftware", "Feature not supported by webserver"}}))
        << stats.body;
    EXPECT_EQ(call(kAdminKey, "PATCH", "/servers/localhost/web-stats", json{{"enabledSoftware", json::array()}}).status,
        204);

    Reply addresses = get(kAdminKey, "/servers/localhost/ips");
    ASSERT_EQ(addresses.status, 200) << addresses.body;
    EXPECT_EQ(addresses.doc["count"], 2u);
    EXPECT_EQ(call(kAdminKey, "PATCH", "/servers/localhost/ips/192.0.2.30", json{{"natAddress", "203.0.113.9"}}).status,
        204);
    EXPECT_EQ(text("SELECT IP_NAT FROM IPS WHERE IP_ID=30"), "203.0.113.9");

    // A report's numbers are taken only within their columns: a runtime
    // whose language or interface is none is left out, a priority that is
    // none counts as the first.
    Objects::WebRuntime::parseSysinfo(*Objects::Server::get(*conn, 1ul, "en"), *conn, json::parse(R"([
        {"code": "php90", "lang": 1e300, "api": 1, "version": "9.0"},
        {"code": "php91", "lang": 1, "api": -2147483649, "version": "9.1"},
        {"code": "php92", "lang": 1, "api": 1, "version": "9.2", "prio": 1e300},
        {"code": "php93", "lang": 1, "api": 1.0, "version": "9.3", "prio": 2147483647}])"));
    EXPECT_EQ(text("SELECT COUNT(*) FROM WEBRUNTIMES WHERE WR_CODE IN ('php90', 'php91')"), "0");
    EXPECT_EQ(text("SELECT WR_PRIO FROM WEBRUNTIMES WHERE WR_CODE='php92'"), "0");
    EXPECT_EQ(text("SELECT WR_PRIO FROM WEBRUNTIMES WHERE WR_CODE='php93'"), "2147483647");
}

// Who may see and change the web side of a server, and what no input
// brings into the stored configuration.
TEST_P(RestServersWeb, RefusalsAndHostileInput)
{
    agentLogsIn();
    // The reseller's own group on the web server: not the caller's.
    exec("INSERT INTO IPGROUPS (IG_ID, IG_NAME, IG_TYPE, IG_SERVERID, IG_CUSTOMERID, IG_SERVICE) VALUES (40, 'theirs', 0, "
         "5, 2, 1)");
    exec("UPDATE WEBSERVERS SET WS_MANAGED=1 WHERE WS_ID=5");
    struct Case {
        std::string key, method, path;
        std::optional<json> body;
        int status;
    } cases[] = {
        // Reading needs the read bit; the statistics settings the update bit.
        {kAdminReadKey, "GET", "/servers/localhost/web", std::nullopt, 200},
        {kAdminReadKey, "GET", "/servers/localhost/web/apache", std::nullopt, 200},
        {kAdminReadKey, "GET", "/servers/localhost/web-stats", std::nullopt, 401},
        {kAdminReadKey, "PATCH", "/servers/localhost/web/apache", json{{"managed", true}}, 401},
        // A customer without the server right, and a reseller without this server.
        {kC200Key, "GET", "/servers/localhost/web", std::nullopt, 401},
        {kResellerKey, "GET", "/servers/localhost/web", std::nullopt, 404},
        {kResellerKey, "PATCH", "/servers/localhost/web/apache", json{{"managed", true}}, 404},
        {kResellerKey, "GET", "/servers/localhost/webruntimes", std::nullopt, 404},
        {kResellerKey, "GET", "/servers/localhost/ips", std::nullopt, 404},
        // Names outside the routes' patterns name nothing: no handler runs.
        {kAdminKey, "GET", "/servers/localhost/web/lighttpd", std::nullopt, 404},
        {kAdminKey, "GET", "/servers/localhost/webruntimes/php-8.2", std::nullopt, 404},
        {kAdminKey, "GET", "/servers/web9/web/apache", std::nullopt, 404},
        // Input that would end a directive, or is no address at all.
        {kAdminKey, "PATCH", "/servers/localhost/web/apache", json{{"ips", {"192.0.2.30\nListen 1"}}}, 400},
        {kAdminKey, "PATCH", "/servers/localhost/web/apache", json{{"ips", {"192.0.2.300"}}}, 400},
        {kAdminKey, "PATCH", "/servers/localhost/web/apache", json{{"server", "nginx"}}, 400},
        {kAdminKey, "PATCH", "/servers/localhost/webruntimes/php82", json{{"comment", "a\nb"}}, 400},
        {kAdminKey, "PATCH", "/servers/localhost/web-stats", json{{"path", "../../etc"}}, 400},
        // Another customer's IP group is not found, neither read nor changed.
        {kAdminKey, "GET", "/servers/localhost/web/apache/ipgroups/theirs", std::nullopt, 404},
        {kAdminKey, "PATCH", "/servers/localhost/web/apache/ipgroups/theirs", json{{"tls", true}}, 404},
        {kAdminKey, "DELETE", "/servers/localhost/web/apache/ipgroups/theirs", std::nullopt, 404},
        // Another server's address, and an empty change.
        {kAdminKey, "PATCH", "/servers/localhost/ips/192.0.2.90", json{{"natAddress", "203.0.113.1"}}, 404},
        {kAdminKey, "PATCH", "/servers/localhost/ips/192.0.2.30", json::object(), 400},
    };
    for (const Case& c : cases) {
        Reply r = call(c.key, c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM WEBSERVERIPS"), 0u);
    EXPECT_EQ(text("SELECT IG_SSL FROM IPGROUPS WHERE IG_ID=40"), "0");
    EXPECT_TRUE(get(kAdminKey, "/servers/localhost/web").doc["data"]["webservers"][0]["ipGroups"].empty());
    EXPECT_EQ(text("SELECT COALESCE(WR_COMMENT, '') FROM WEBRUNTIMES"), "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM WEBANALYTICS"), 0u);
    EXPECT_EQ(text("SELECT COALESCE(IP_NAT, '') FROM IPS WHERE IP_ID=90"), "");
    EXPECT_TRUE(configurations().empty());
}

} // namespace

QV_SESSION_BACKENDS(RestServersWeb);

} // namespace serversweb_test
