// The database service below a managed server over real HTTP with API keys
// on SQLite and MariaDB: reading and changing it, the connection settings
// the panel host's agent (logged in over a socket pair) receives after the
// commit, and the refusals. The administrative password never leaves in an
// answer.

#include "RestFixture.h"

#include "server/Objects/Db/DbServer.h"
#include "server/Objects/Servers/Server.h"

#include "qvcp_helpers/QvcpTestSupport.h"

namespace serversdb_test {

using namespace resttest;

namespace {

class RestServersDb : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        Objects::Server::clearRegistry();
        grant(2, Rights::SERVER_SERVERS);
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (9, 'web9', 1)");
    }
    void TearDown() override
    {
        Objects::Server::disconnect(link.conn);
        Objects::Server::clearRegistry();
        RestApi::TearDown();
    }

    // The panel host's agent logs in and reports its MariaDB.
    void agentReports()
    {
        auto server = Objects::Server::get(*conn, 1ul, "en");
        server->connected(*conn, link.conn, json::object());
        Objects::DbServer::parseSysinfo(*server, *conn,
            json::parse(R"([{"type": "mariadb", "binversion": "10.11.6", "units": {"mariadb": "mariadb.service"}}])"));
    }

    std::vector<json> connects()
    {
        std::vector<json> out;
        link.peerDrain();
        qvcptest::WirePacket p;
        while (qvcptest::takePacket(link.received, p))
            if (p.cmd == "QV.db.connect")
                out.push_back(json::parse(p.data));
        return out;
    }

    qvcptest::LiveConnection link;
};

} // namespace

TEST_P(RestServersDb, ManagingTheServiceCommitsAndThenConnects)
{
    Reply none = get(kAdminKey, "/servers/localhost/db");
    ASSERT_EQ(none.status, 200) << none.body;
    EXPECT_EQ(none.doc["data"], json::array());
    EXPECT_EQ(none.doc["count"], 0);

    agentReports();
    Reply unmanaged = get(kAdminKey, "/servers/localhost/db/mysql");
    ASSERT_EQ(unmanaged.status, 200) << unmanaged.body;
    EXPECT_EQ(unmanaged.doc["data"],
        json({{"id", "mysql"}, {"name", "mariadb"}, {"version", "10.11.6"}, {"packageVersion", ""}, {"managed", false}}));

    Reply managed = call(kAdminKey, "PATCH", "/servers/localhost/db/mysql",
        json{{"managed", true}, {"password", "Sup3r-secret"}, {"extIps", {"192.0.2.7/24"}}});
    ASSERT_EQ(managed.status, 204) << managed.body;
    const std::vector<json> sent = connects();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], json({{"server", "mysql"}, {"type", "mysql"}, {"host", "localhost"}, {"login", "root"},
                           {"passwd", "Sup3r-secret"}}));
    EXPECT_EQ(text("SELECT DBA_ADDRESS FROM DBSERVERACCESS"), "192.0.2.0");

    // The list shows the same view, managed services first.
    Reply listed = get(kAdminKey, "/servers/localhost/db");
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.doc["count"], 1);
    ASSERT_EQ(listed.doc["data"].size(), 1u);
    EXPECT_EQ(listed.doc["data"][0]["id"], "mysql");
    EXPECT_EQ(listed.doc["data"][0]["managed"], true);
    EXPECT_EQ(listed.body.find("Sup3r-secret"), std::string::npos) << listed.body;

    Reply shown = get(kAdminKey, "/servers/localhost/db/mysql");
    ASSERT_EQ(shown.status, 200) << shown.body;
    EXPECT_EQ(shown.doc["data"]["username"], "root");
    EXPECT_EQ(shown.doc["data"]["extIps"], json({"192.0.2.0/24"}));
    EXPECT_EQ(shown.doc["data"]["services"].size(), 1u);
    EXPECT_EQ(shown.body.find("Sup3r-secret"), std::string::npos) << shown.body;
    EXPECT_EQ(shown.body.find(text("SELECT DBS_PASSWORD FROM DBSERVERS")), std::string::npos) << shown.body;
    expectNoCredential(shown);

    Reply off = call(kAdminKey, "PATCH", "/servers/localhost/db/mysql", json{{"managed", false}});
    EXPECT_EQ(off.status, 400);
    EXPECT_NE(off.body.find("Disabling of this service not possible."), std::string::npos) << off.body;
    EXPECT_TRUE(connects().empty());

    // With the agent away nothing is stored: the settings could not reach
    // it.
    Objects::Server::disconnect(link.conn);
    EXPECT_EQ(call(kAdminKey, "PATCH", "/servers/localhost/db/mysql", json{{"hostname", "db.example.net"}}).status,
        503);
    EXPECT_EQ(text("SELECT COALESCE(DBS_HOSTNAME, '-') FROM DBSERVERS"), "-");
}

TEST_P(RestServersDb, RefusalsLeaveTheServiceAsItWas)
{
    agentReports();
    const std::string before = text("SELECT DBS_MANAGED || ':' || COALESCE(DBS_USER, '-') FROM DBSERVERS");
    struct Case {
        const std::string& key;
        const char* method;
        const char* path;
        std::optional<json> body;
        int status;
    } cases[] = {
        {kC200Key, "GET", "/servers/localhost/db/mysql", std::nullopt, 401},
        {kResellerKey, "GET", "/servers/localhost/db/mysql", std::nullopt, 404},
        {kResellerKey, "PATCH", "/servers/localhost/db/mysql", json{{"managed", true}}, 404},
        {kResellerKey, "GET", "/servers/localhost/db", std::nullopt, 404},
        {kAdminKey, "GET", "/servers/nosuch/db", std::nullopt, 404},
        {kAdminKey, "GET", "/servers/localhost/db?sort=name", std::nullopt, 400},
        {kAdminKey, "GET", "/servers/localhost/db/mysql-1", std::nullopt, 404},
        {kAdminKey, "GET", "/servers/web9/db/mysql", std::nullopt, 404},
        {kAdminKey, "GET", "/servers/nosuch/db/mysql", std::nullopt, 404},
        // A code in capitals, or with a quote, selects no route.
        {kAdminKey, "GET", "/servers/localhost/db/MYSQL", std::nullopt, 404},
        {kAdminKey, "GET", "/servers/localhost/db/my'sql", std::nullopt, 404},
        // A login that would start a line of its own in the agent's
        // connection settings.
        {kAdminKey, "PATCH", "/servers/localhost/db/mysql", json{{"managed", true}, {"username", "root\nhost=evil"}},
            400},
        {kAdminKey, "PATCH", "/servers/localhost/db/mysql", json{{"managed", true}, {"password", "pw\n[client]"}}, 400},
        {kAdminKey, "PATCH", "/servers/localhost/db/mysql", json{{"managed", true}, {"extIps", {"192.0.2.0/20"}}}, 400},
        {kAdminKey, "PATCH", "/servers/localhost/db/mysql", json{{"status", "connected"}}, 400},
        {kAdminKey, "PATCH", "/servers/localhost/db/mysql", json{{"managed", "yes"}}, 400},
        {kAdminKey, "PATCH", "/servers/localhost/db/mysql", json::array({1}), 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.body ? " " + c.body->dump() : ""));
        Reply r = call(c.key, c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
    }
    EXPECT_EQ(text("SELECT DBS_MANAGED || ':' || COALESCE(DBS_USER, '-') FROM DBSERVERS"), before);
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBSERVERACCESS"), "0");
    EXPECT_TRUE(connects().empty());
}

QV_SESSION_BACKENDS(RestServersDb);

} // namespace serversdb_test
