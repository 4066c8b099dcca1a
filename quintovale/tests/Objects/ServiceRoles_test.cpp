// Status columns of service-role rows written from agents' configure answers.

#include "server/Objects/ServiceRoles.h"
#include "server/Objects/Servers/Server.h"

#include "TestSupport.h"
#include "qvcp_helpers/QvcpTestSupport.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

class ServiceRolesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DbPool::init("", dir / "panel.db", "", "", "sqlite", "create", QV_DB_DRIVER_BUILD_DIR);
        DB::Connection c = DbPool::getConnection();
        c.exec("CREATE TABLE WEBSERVERS (WS_ID INTEGER NOT NULL, WS_SERVERID INTEGER NOT NULL, WS_NAME VARCHAR(50), "
               "WS_STATUS INTEGER, WS_STATUSMSG VARCHAR(255), WS_STATUSTS DATETIME, WS_CLIENTVERSION INTEGER, PRIMARY KEY (WS_ID))");
        c.exec("INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME, WS_STATUS, WS_STATUSMSG, WS_CLIENTVERSION) VALUES "
               "(1, 7, 'apache', 0, 'old', 0), (2, 7, 'nginx', 0, 'old', 0), (3, 8, 'apache', 0, 'old', 0)");
        // What a login writes of the server's row.
        c.exec("CREATE TABLE SERVERS (SRV_ID INTEGER NOT NULL, SRV_HOSTID VARCHAR(128), SRV_CONNECTTS DATETIME, "
               "SRV_QVVERSION VARCHAR(32), SRV_QVVERSION_LAST VARCHAR(32), SRV_QVVERSION_EXTRA VARCHAR(255), "
               "SRV_QVREVISION VARCHAR(64), SRV_QVVERSION_INT BIGINT, PRIMARY KEY (SRV_ID))");
        c.exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (7, 'web1')");
        // What a login reads to cancel the server's queued automated backups.
        c.exec("CREATE TABLE BACKUPSTORAGE (BST_ID INTEGER NOT NULL, BST_SERVERID INTEGER, PRIMARY KEY (BST_ID))");
        c.exec("CREATE TABLE BACKUPJOBS (BJ_ID INTEGER NOT NULL, BJ_TYPE INTEGER, BJ_STATUS INTEGER, BJ_OPTIONS TEXT, "
               "BJ_STORAGEID INTEGER, BJ_PLANID INTEGER, BJ_DELETE INTEGER, BJ_MESSAGE VARCHAR(255), "
               "BJ_FINISHED DATETIME, PRIMARY KEY (BJ_ID))");
    }

    // Server 7 ("web1") is logged in on the test's connection.
    void login()
    {
        DB::Connection c = DbPool::getConnection();
        auto s = c.prepare("SELECT * FROM SERVERS WHERE SRV_ID=7");
        s->execute();
        Objects::Server::get(s->fetchRow(), "en")->connected(c, lc.conn, json::object());
    }
    void TearDown() override
    {
        Objects::Server::disconnect(lc.conn);
        Objects::Server::clearRegistry();
        DbPool::cleanup();
    }

    // The rows as "id:status:message:version", ordered by id.
    std::vector<std::string> rows()
    {
        DB::Connection c = DbPool::getConnection();
        auto s = c.prepare("SELECT * FROM WEBSERVERS ORDER BY WS_ID");
        s->execute();
        std::vector<std::string> out;
        while (DB::Row* r = s->fetchRow())
            out.push_back(std::to_string(r->uint64("WS_ID")) + ":" + std::to_string(r->int32("WS_STATUS")) + ":"
                + (r->string("WS_STATUSMSG") ? r->string("WS_STATUSMSG") : "") + ":" + std::to_string(r->int32("WS_CLIENTVERSION"))
                + (r->isNull("WS_STATUSTS") ? ":no-time" : ""));
        return out;
    }

    QvcpRequest& request()
    {
        lc.requests.clear();
        lc.feed(qvcptest::packet("web.configure.status", "{}"));
        return *lc.requests.at(0);
    }

    testsupport::TempDir dir{"qvou"};
    qvcptest::LiveConnection lc;
};

} // namespace

TEST_F(ServiceRolesTest, ConfigureAnswersUpdateTheAnsweringServersRows)
{
    login();
    json ok = {{"status", true}, {"revision", 7}, {"server", "apache"}};
    ServiceRoles::handleConfigureStatus("WEBSERVERS", "WS", 3, 4, request(), ok);
    EXPECT_EQ(rows(), (std::vector<std::string>{"1:3::7", "2:0:old:0:no-time", "3:0:old:0:no-time"}));

    json failed = {{"status", false}, {"msg", "config test failed"}};
    ServiceRoles::handleConfigureStatus("WEBSERVERS", "WS", 3, 4, request(), failed);
    EXPECT_EQ(rows(), (std::vector<std::string>{"1:4:config test failed:7", "2:4:config test failed:0", "3:0:old:0:no-time"}));

    // Malformed answers change nothing.
    for (json bad : {json{{"msg", "x"}}, json{{"status", "yes"}}, json{{"status", true}, {"server", 5}},
             json{{"status", true}, {"revision", "7"}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(ServiceRoles::handleConfigureStatus("WEBSERVERS", "WS", 3, 4, request(), bad), json::type_error);
    }
    EXPECT_EQ(rows(), (std::vector<std::string>{"1:4:config test failed:7", "2:4:config test failed:0", "3:0:old:0:no-time"}));
}

// An agent's answer is a peer's text: the stored message fits its column,
// cut between characters and without control characters, and a revision
// that no save can have numbered is not taken.
TEST_F(ServiceRolesTest, AHostileAnswerIsStoredBoundedAndAnImpossibleRevisionIsNotTaken)
{
    login();
    json ok = {{"status", true}, {"revision", 7}, {"server", "apache"}};
    ServiceRoles::handleConfigureStatus("WEBSERVERS", "WS", 3, 4, request(), ok);
    const std::string euro = "\xE2\x82\xAC";
    for (json revision : {json(4294967296ull), json(-3), json(2.5)}) {
        SCOPED_TRACE(revision.dump());
        json hostile = {{"status", false}, {"server", "apache"}, {"revision", revision},
            {"msg", "line\nbreak\r\x1b[31m" + std::string(234, 'x') + euro + euro + std::string(1 << 20, 'y')}};
        ServiceRoles::handleConfigureStatus("WEBSERVERS", "WS", 3, 4, request(), hostile);
        const std::string row = rows()[0];
        EXPECT_EQ(row.substr(0, 4), "1:4:");
        EXPECT_EQ(row.substr(row.size() - 2), ":7");
        const std::string message = row.substr(4, row.size() - 6);
        // 16 bytes of text, 234 x, one whole euro sign: the second was cut.
        EXPECT_EQ(message, "line break  [31m" + std::string(234, 'x') + euro);
    }
}

TEST_F(ServiceRolesTest, AnswersFromUnregisteredConnectionsWriteNothing)
{
    json ok = {{"status", true}};
    EXPECT_THROW(ServiceRoles::handleConfigureStatus("WEBSERVERS", "WS", 3, 4, request(), ok), basic_Object::NotFoundException);
    EXPECT_EQ(rows()[0], "1:0:old:0:no-time");
}

TEST_F(ServiceRolesTest, UpdateStatusSetsOneRow)
{
    {
        DB::Connection c = DbPool::getConnection();
        ServiceRoles::updateStatus(c, "WEBSERVERS", "WS", 9, "reconfiguring", 2);
    }
    EXPECT_EQ(rows()[1], "2:9:reconfiguring:0");
    EXPECT_EQ(rows()[0], "1:0:old:0:no-time");
}
