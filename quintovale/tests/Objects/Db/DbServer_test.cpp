// The database service of a managed server on SQLite and on the suite's
// MariaDB: the row its agent's report keeps, the administrator's edit with
// the external-access list, the connect request that carries the
// administrative login, and the agent's connect answers and statistics,
// which travel over a real control-protocol connection (a socket pair).

#include "server/Objects/Db/DbServer.h"
#include "server/Objects/Core/QvDefaults.h"

#include "ServiceObjectFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dbserver_test {

using nlohmann::json;
using Objects::DbServer;
using Objects::Server;
using serviceobjecttest::refusalOf;

namespace {

// Server 2 "db1" and server 3 "db2", both with their agents logged in over
// a socket pair each, whose far ends the tests read.
class DbSvc : public serviceobjecttest::TwoAgentsDb {
protected:
    DbSvc() : TwoAgentsDb(Pool::Open, "QV.db.connect.status") {}

    void seed() override
    {
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'db1', 1)");
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (3, 'db2', 1)");
    }
    void TearDown() override
    {
        QvDefaults::_defaults.erase("db.stats.interval");
        TwoAgentsDb::TearDown();
    }

    static json mariadbReport()
    {
        return json::array({
            {{"type", "postgresql"}, {"binversion", "15"}, {"units", {{"mysqld", "postgresql.service"}}}},
            {{"type", "MariaDB"}, {"binversion", "10.11.6"}, {"units", {{"mariadb", "mariadb.service"}}}},
        });
    }

    // db1's service, reported and switched to management with a login.
    void managedDb1(const json& login = json{{"username", "admin"}, {"password", "s3cret"}})
    {
        DbServer::parseSysinfo(*db1, *conn, mariadbReport());
        DbServer svc(*db1, *conn, "mysql", "en");
        json body = login;
        body["managed"] = true;
        svc.edit(body);
        svc.save(*conn, admin);
    }

    void connectAnswer(qvcptest::LiveConnection& link, json answer)
    {
        DbServer::handleDbConnectStatus(answerOn(link), answer);
    }

    Server::Ptr& db1 = agent1;
    Server::Ptr& db2 = agent2;
};

const std::string kDbsRow = "SELECT DBS_NAME, DBS_CODE, DBS_TYPE, DBS_MANAGED, DBS_FOUND, DBS_VERSION, DBS_PKGVERSION, "
                            "DBS_CONFIGPATH FROM DBSERVERS WHERE DBS_SERVERID=";

} // namespace

TEST_P(DbSvc, TheReportKeepsOneRowPerServerInTheAgentsLetterCase)
{
    EXPECT_THROW(DbServer(*db1, *conn, "mysql", "en"), basic_Object::NotFoundException);

    DbServer::parseSysinfo(*db1, *conn, mariadbReport());
    EXPECT_EQ(text(kDbsRow + "2"), "MariaDB:mysql:0:0:1:10.11.6:<null>:<null>");
    // Only the MariaDB unit is registered; the other product and its units
    // are passed over. A new service is known, not watched, not connected.
    auto services = db1->getServices(Server::ServiceStatus::DATABASE);
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services.begin()->first, "mariadb");
    EXPECT_EQ(services.begin()->second.title, "MariaDB");
    EXPECT_EQ(services.begin()->second.unit, "mariadb.service");
    EXPECT_TRUE(db1->getWatchedServices().empty());
    EXPECT_TRUE(sent(link1, "QV.db.connect").empty());
    // Unmanaged, the view shows only what was reported.
    EXPECT_EQ(static_cast<json>(DbServer(*db1, *conn, "mysql", "en")),
        json({{"id", "mysql"}, {"name", "MariaDB"}, {"version", "10.11.6"}, {"packageVersion", ""}, {"managed", false}}));

    // A later report of another product updates the same row; another
    // server's report touches only its own.
    DbServer::parseSysinfo(*db1, *conn,
        json::array({{{"type", "mysql"}, {"binversion", "8.0"}, {"pkgversion", "8.0-1"}, {"config", "/etc/mysql"}}}));
    DbServer::parseSysinfo(*db2, *conn, json::array({{{"type", "mysql"}}}));
    EXPECT_EQ(text(kDbsRow + "2"), "mysql:mysql:0:0:1:8.0:8.0-1:/etc/mysql");
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBSERVERS"), "2");

    // An empty list marks the row not found and keeps it.
    DbServer::parseSysinfo(*db1, *conn, json::array());
    EXPECT_EQ(text("SELECT DBS_SERVERID, DBS_FOUND FROM DBSERVERS ORDER BY DBS_SERVERID"), "2:0;3:1");

    // A member that is no list is refused before anything changes; an
    // element without a text type ends the report, earlier rows stay.
    EXPECT_THROW(DbServer::parseSysinfo(*db2, *conn, json::object()), std::runtime_error);
    EXPECT_EQ(text("SELECT DBS_FOUND FROM DBSERVERS WHERE DBS_SERVERID=3"), "1");
    EXPECT_THROW(DbServer::parseSysinfo(*db1, *conn, json::array({{{"type", "mysql"}}, {{"type", 5}}})),
        json::type_error);
    EXPECT_EQ(text("SELECT DBS_FOUND FROM DBSERVERS WHERE DBS_SERVERID=2"), "1");
}

// What the agent reports is a peer's text: it goes into columns and views
// bounded and without line breaks, and a unit name that is no unit name
// registers nothing that the agent would later be asked to monitor.
TEST_P(DbSvc, AHostileReportIsKeptToItsColumnsAndUnitNames)
{
    const std::string quoted = "10.11'`\"; DROP TABLE DBSERVERS; --";
    DbServer::parseSysinfo(*db1, *conn,
        json::array({{{"type", "mariadb"}, {"binversion", quoted}, {"pkgversion", "1.0\nInjected: yes"},
            {"config", std::string(300, 'c')},
            {"units", {{"mariadb", "mariadb.service\nExecStart=/bin/sh"}, {"mysqld", "mysql.service"}}}}}));
    EXPECT_EQ(text(kDbsRow + "2"), "mariadb:mysql:0:0:1:" + quoted + ":<null>:<null>");
    auto services = db1->getServices(Server::ServiceStatus::DATABASE);
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services.begin()->first, "mysql");
    EXPECT_EQ(services.begin()->second.unit, "mysql.service");

    // A unit name of another type is a malformed report.
    EXPECT_THROW(DbServer::parseSysinfo(*db1, *conn, json::array({{{"type", "mysql"}, {"units", {{"mysqld", 7}}}}})),
        json::type_error);
}

TEST_P(DbSvc, ManagingTheServiceStoresTheLoginEncryptedAndConnectsWithIt)
{
    managedDb1();
    // The password is stored encrypted, never in clear.
    const std::string stored = text("SELECT DBS_PASSWORD FROM DBSERVERS WHERE DBS_SERVERID=2");
    EXPECT_NE(stored, "s3cret");
    EXPECT_EQ(Crypt::decrypt(stored), "s3cret");
    EXPECT_EQ(text("SELECT DBS_MANAGED, DBS_USER, DBS_HOST FROM DBSERVERS WHERE DBS_SERVERID=2"),
        "1:admin:localhost");
    EXPECT_EQ(text("SELECT LOG_MODULEID, LOG_LEVEL, LOG_EVENTID, LOG_MESSAGE, LOG_DATA FROM LOG"),
        "3:2:6:Enabled DB server management:MariaDB (db1)");
    EXPECT_TRUE(db1->hasDb);
    EXPECT_TRUE(db1->isModified("hasDb"));
    // The agent was asked to monitor the unit of the reported product.
    const auto monitor = sent(link1, "systemd.unit.status.monitor");
    ASSERT_EQ(monitor.size(), 1u);
    EXPECT_EQ(monitor[0], json({{"services", {"mariadb.service"}}}));

    // The member form sends the login; without a statistics period the
    // body has none.
    DbServer svc(*db1, *conn, "mysql", "en");
    svc.connectDb();
    auto connects = sent(link1, "QV.db.connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0],
        json({{"server", "mysql"}, {"type", "mysql"}, {"host", "localhost"}, {"login", "admin"}, {"passwd", "s3cret"}}));

    // Every report that lists a managed service connects again, with the
    // stored login and the configured period, and watches its units.
    QvDefaults::_defaults["db.stats.interval"] = "3600";
    DbServer::parseSysinfo(*db1, *conn, mariadbReport());
    connects = sent(link1, "QV.db.connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0], json({{"server", "mysql"}, {"type", "mysql"}, {"host", "localhost"}, {"login", "admin"},
                               {"passwd", "s3cret"}, {"stats", 3600}}));
    EXPECT_EQ(db1->getWatchedServices(), std::vector<std::string>{"mariadb.service"});
    EXPECT_TRUE(sent(link2, "QV.db.connect").empty());

    // The view of a managed service has its settings and state, never the
    // password.
    const json view = DbServer(*db1, *conn, "mysql", "en");
    EXPECT_FALSE(view.contains("password"));
    EXPECT_EQ(view.at("username"), "admin");
    EXPECT_EQ(view.at("status"), "uninitialized");
    EXPECT_EQ(view.at("services").size(), 1u);
    EXPECT_EQ(view.dump().find("s3cret"), std::string::npos);
}

TEST_P(DbSvc, EnablingWithoutALoginTakesRootAndManagementStaysOn)
{
    managedDb1(json::object());
    EXPECT_EQ(text("SELECT DBS_USER, COALESCE(DBS_PASSWORD, '-') FROM DBSERVERS WHERE DBS_SERVERID=2"), "root:-");

    DbServer svc(*db1, *conn, "mysql", "en");
    EXPECT_EQ(refusalOf([&] { svc.edit(json{{"managed", false}}); }), json("Disabling of this service not possible."));
    EXPECT_EQ(refusalOf([&] { svc.edit(json{{"id", "other"}, {"name", "x"}}); }),
        json({{"id", "Unexpected input"}, {"name", "Unexpected input"}}));
    DbServer typed(*db1, *conn, "mysql", "en");
    EXPECT_EQ(refusalOf([&] { typed.edit(json{{"managed", "yes"}}); }), json({{"managed", "Invalid input"}}));

    // A later change is logged as such; a PATCH without a password keeps
    // the stored one, an empty one clears it.
    DbServer change(*db1, *conn, "mysql", "en");
    change.edit(json{{"password", "pw"}});
    change.save(*conn, admin);
    const std::string stored = text("SELECT DBS_PASSWORD FROM DBSERVERS WHERE DBS_SERVERID=2");
    DbServer keep(*db1, *conn, "mysql", "en");
    keep.edit(json{{"adminSso", true}});
    keep.save(*conn, admin);
    EXPECT_EQ(text("SELECT DBS_PASSWORD, DBS_SSO FROM DBSERVERS WHERE DBS_SERVERID=2"), stored + ":1");
    DbServer clear(*db1, *conn, "mysql", "en");
    clear.edit(json{{"password", ""}});
    clear.save(*conn, admin);
    EXPECT_EQ(text("SELECT COALESCE(DBS_PASSWORD, '-') FROM DBSERVERS WHERE DBS_SERVERID=2"), "-");
    EXPECT_EQ(text("SELECT LOG_EVENTID, LOG_MESSAGE FROM LOG WHERE LOG_EVENTID=21"),
        "21:Modified DB server configuration;21:Modified DB server configuration;21:Modified DB server configuration");

    // An unmanaged service may be sent managed false.
    DbServer::parseSysinfo(*db2, *conn, json::array({{{"type", "mysql"}}}));
    DbServer other(*db2, *conn, "mysql", "en");
    EXPECT_NO_THROW(other.edit(json{{"managed", false}}));
}

TEST_P(DbSvc, SettingsInputIsCheckedByItsRules)
{
    DbServer::parseSysinfo(*db1, *conn, mariadbReport());
    struct Case {
        const char* what;
        json body;
        json refusal;
    } cases[] = {
        {"https with port and path", {{"adminUrl", "https://db.example.net:8443/admin/"}}, "<accepted>"},
        {"empty admin URL", {{"adminUrl", ""}}, "<accepted>"},
        {"ftp scheme", {{"adminUrl", "ftp://db.example.net/"}}, {{"adminUrl", "Invalid input"}}},
        {"port 65536", {{"adminUrl", "https://db.example.net:65536/"}}, {{"adminUrl", "Invalid input"}}},
        {"URL with a line feed", {{"adminUrl", "https://db.example.net/\n"}}, {{"adminUrl", "Invalid input"}}},
        {"label with leading hyphen", {{"hostname", "-db.example.net"}}, {{"hostname", "Invalid input"}}},
        {"host name with a line feed", {{"hostname", "db.example.net\n"}}, {{"hostname", "Invalid input"}}},
        {"45-character password", {{"password", std::string(45, 'p')}}, "<accepted>"},
        {"46-character password", {{"password", std::string(46, 'p')}}, {{"password", "Invalid input"}}},
        {"quotes and backticks in a login", {{"username", "a'b`c\"d"}}, "<accepted>"},
        {"65-character login", {{"username", std::string(65, 'u')}}, {{"username", "Invalid input"}}},
        {"empty login", {{"username", ""}}, {{"username", "Invalid input"}}},
        // A line feed would start a line of its own in the agent's
        // connection settings.
        {"login with a final line feed", {{"username", "root\n"}}, {{"username", "Invalid input"}}},
        {"password with a final line feed", {{"password", "pw\n"}}, {{"password", "Invalid input"}}},
        {"password with a carriage return", {{"password", "pw\r[client]"}}, {{"password", "Invalid input"}}},
        {"string as a bool", {{"adminSso", "true"}}, {{"adminSso", "Invalid input"}}},
        {"access list that is no list", {{"extIps", "192.0.2.1"}}, {{"extIps", "Array expected"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DbServer svc(*db1, *conn, "mysql", "en");
        EXPECT_EQ(refusalOf([&] { svc.edit(c.body); }), c.refusal);
    }
    // A refused login stores nothing.
    DbServer svc(*db1, *conn, "mysql", "en");
    EXPECT_THROW(svc.edit(json{{"managed", true}, {"username", "root\n[client]\nuser=x"}}),
        basic_Object::InputException);
    EXPECT_THROW(svc.save(*conn, admin), basic_Object::InputException);
    EXPECT_EQ(text("SELECT DBS_MANAGED, COALESCE(DBS_USER, '-') FROM DBSERVERS"), "0:-");

    // An empty host name is stored as NULL.
    DbServer host(*db1, *conn, "mysql", "en");
    host.edit(json{{"hostname", "db.example.net"}});
    host.save(*conn, admin);
    EXPECT_EQ(text("SELECT DBS_HOSTNAME FROM DBSERVERS"), "db.example.net");
    DbServer none(*db1, *conn, "mysql", "en");
    none.edit(json{{"hostname", ""}});
    none.save(*conn, admin);
    EXPECT_EQ(text("SELECT COALESCE(DBS_HOSTNAME, '-') FROM DBSERVERS"), "-");
}

TEST_P(DbSvc, TheAccessListIsStoredNormalisedAndChangesOnlyWhatChanged)
{
    managedDb1();
    const uint64_t dbsId = DbServer(*db1, *conn, "mysql", "en").getId();
    exec("INSERT INTO DBS (DB_ID, DB_SERVERID, DB_NAME, DB_STATUS) VALUES (1, " + std::to_string(dbsId) +
        ", 'shop', 1)");
    exec("INSERT INTO DBS (DB_ID, DB_SERVERID, DB_NAME, DB_STATUS) VALUES (2, 999, 'elsewhere', 1)");

    struct Case {
        const char* entry;
        std::string refusal;
    } refused[] = {
        {"192.0.2.0/20", "IPv4 bitmask must be multiple of /8 (/8 - /32)"},
        {"192.0.2.0/0", "IPv4 bitmask must be multiple of /8 (/8 - /32)"},
        {"2001:db8::/40", "IPv6 bitmask must be multiple of /16 (/16 - /128)"},
        {"192.0.2.0/33", "Invalid IP address: 192.0.2.0/33"},
        {"x", "Invalid IP address (x)"},
        {"192.0.2.1'--", "Invalid IP address (192.0.2.1'--)"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.entry);
        DbServer svc(*db1, *conn, "mysql", "en");
        EXPECT_EQ(refusalOf([&] { svc.edit(json{{"extIps", {"192.0.2.1", c.entry}}}); }),
            json({{"extIps", c.refusal}}));
    }

    // Entries equal after normalising make one row.
    DbServer svc(*db1, *conn, "mysql", "en");
    svc.edit(json{{"extIps", {"192.0.2.7/24", "192.0.2.9/24", "198.51.100.7/32", "2001:db8::1/32"}}});
    EXPECT_EQ(svc.getExtIps(), (std::vector<std::string>{"192.0.2.0/24", "192.0.2.0/24", "198.51.100.7", "2001:db8::/32"}));
    svc.save(*conn, admin);
    EXPECT_EQ(text("SELECT DBA_TYPE, DBA_ADDRESS, DBA_NETMASK FROM DBSERVERACCESS ORDER BY DBA_ADDRESS"),
        "0:192.0.2.0:24;0:198.51.100.7:32;1:2001:db8:::32");
    // The service's databases, and only those, are due for an update.
    EXPECT_EQ(text("SELECT DB_ID, DB_STATUS FROM DBS ORDER BY DB_ID"), "1:9;2:1");

    // Loaded in the text form; saving it unchanged, in another order,
    // touches no row and marks no database.
    exec("UPDATE DBS SET DB_STATUS=1");
    const std::string ids = text("SELECT DBA_ID FROM DBSERVERACCESS ORDER BY DBA_ID");
    DbServer again(*db1, *conn, "mysql", "en");
    std::vector<std::string> loaded = again.getExtIps();
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, (std::vector<std::string>{"192.0.2.0/24", "198.51.100.7", "2001:db8::/32"}));
    again.edit(json{{"extIps", {"2001:db8::/32", "198.51.100.7", "192.0.2.0/24"}}});
    again.save(*conn, admin);
    EXPECT_EQ(text("SELECT DBA_ID FROM DBSERVERACCESS ORDER BY DBA_ID"), ids);
    EXPECT_EQ(text("SELECT DB_STATUS FROM DBS ORDER BY DB_ID"), "1;1");

    // Removing one entry deletes exactly its row.
    DbServer fewer(*db1, *conn, "mysql", "en");
    fewer.edit(json{{"extIps", {"2001:db8::/32", "192.0.2.0/24"}}});
    fewer.save(*conn, admin);
    EXPECT_EQ(text("SELECT DBA_ADDRESS FROM DBSERVERACCESS ORDER BY DBA_ADDRESS"), "192.0.2.0;2001:db8::");
    EXPECT_EQ(text("SELECT DB_STATUS FROM DBS ORDER BY DB_ID"), "9;1");
    EXPECT_EQ(static_cast<json>(DbServer(*db1, *conn, "mysql", "en")).at("extIps").size(), 2u);
}

TEST_P(DbSvc, SavingWithoutTheAgentWritesNothing)
{
    DbServer::parseSysinfo(*db1, *conn, mariadbReport());
    DbServer svc(*db1, *conn, "mysql", "en");
    svc.edit(json{{"managed", true}, {"extIps", {"192.0.2.1"}}});
    Server::disconnect(link1.conn);
    EXPECT_THROW(svc.save(*conn, admin), basic_Object::NotAvailableException);
    EXPECT_EQ(text("SELECT DBS_MANAGED, COALESCE(DBS_USER, '-') FROM DBSERVERS"), "0:-");
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBSERVERACCESS"), "0");
    EXPECT_THROW(DbServer::connectDb(*db1, "mysql", "mysql", "localhost", "root", "pw"),
        basic_Object::NotAvailableException);
}

TEST_P(DbSvc, ConnectAnswersRecordTheStateAndTheServersVariables)
{
    managedDb1();
    const std::string dbsId = std::to_string(DbServer(*db1, *conn, "mysql", "en").getId());
    connectAnswer(link1, json{{"status", true}, {"config", {{"have_ssl", "YES"}}}});
    EXPECT_EQ(text("SELECT DBS_STATUS, COALESCE(DBS_STATUSMSG, '-') FROM DBSERVERS"), "3:");
    EXPECT_NE(text("SELECT COALESCE(DBS_STATUSTS, '-') FROM DBSERVERS"), "-");
    EXPECT_EQ(text("SELECT DBC_SERVERID, DBC_KEY, DBC_VALUE FROM DBCONFIG"), dbsId + ":have_ssl:YES");
    DbServer connected(*db1, *conn, "mysql", "en");
    EXPECT_TRUE(connected.hasTls(*conn));
    EXPECT_EQ(static_cast<json>(connected).at("status"), "connected");

    // A failure keeps the message and no variables; an answer without a
    // verdict is a failure too.
    connectAnswer(link1, json{{"server", "mysql"}, {"status", false}, {"msg", "Access denied for user 'admin'"}});
    EXPECT_EQ(text("SELECT DBS_STATUS, DBS_STATUSMSG FROM DBSERVERS"), "4:Access denied for user 'admin'");
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBCONFIG"), "0");
    const json view = DbServer(*db1, *conn, "mysql", "en");
    EXPECT_EQ(view.at("status"), "uninitialized");
    EXPECT_EQ(view.at("statusMsg"), "Access denied for user 'admin'");
    EXPECT_FALSE(DbServer(*db1, *conn, "mysql", "en").hasTls(*conn));
    connectAnswer(link1, json{{"config", {{"have_ssl", "YES"}}}});
    EXPECT_EQ(text("SELECT DBS_STATUS, DBS_STATUSMSG FROM DBSERVERS"), "4:");

    // A verdict of another type, or a code without a row, writes nothing.
    connectAnswer(link1, json{{"status", true}, {"msg", "fine"}});
    EXPECT_THROW(connectAnswer(link1, json{{"status", "true"}, {"msg", "x"}}), json::type_error);
    EXPECT_THROW(connectAnswer(link1, json{{"server", "mysql-1"}, {"status", false}}),
        basic_Object::NotFoundException);
    EXPECT_THROW(connectAnswer(link1, json::array()), json::type_error);
    EXPECT_EQ(text("SELECT DBS_STATUS, DBS_STATUSMSG FROM DBSERVERS"), "3:fine");
}

TEST_P(DbSvc, HasTlsReadsTheReportedVariable)
{
    DbServer::parseSysinfo(*db1, *conn, mariadbReport());
    const uint64_t dbsId = DbServer(*db1, *conn, "mysql", "en").getId();
    using Variables = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        Variables rows;
        bool tls;
    } cases[] = {
        {"no variables", {}, false},
        {"either letter case", {{"HAVE_SSL", "yes"}}, true},
        {"disabled", {{"have_ssl", "DISABLED"}}, false},
        {"another variable", {{"have_openssl", "YES"}, {"version", "10.11"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM DBCONFIG");
        for (const auto& [key, value] : c.rows) {
            auto s = conn->prepare("INSERT INTO DBCONFIG (DBC_SERVERID, DBC_KEY, DBC_VALUE) VALUES (:1, :2, :3)");
            s->bindUInt64(&dbsId);
            s->bindString(key.c_str());
            s->bindString(value.c_str());
            s->execute();
        }
        DbServer svc(*db1, *conn, "mysql", "en");
        EXPECT_EQ(svc.hasTls(*conn), c.tls);
    }
}

// A connect answer is a peer's document: it acts only on the answering
// server's service, whatever it names, and what it reports is stored as
// data, bounded.
TEST_P(DbSvc, HostileConnectAnswersChangeOnlyTheAnsweringServersService)
{
    managedDb1();
    connectAnswer(link1, json{{"status", true}, {"msg", "ok"}, {"config", {{"have_ssl", "YES"}}}});
    const std::string before = text("SELECT DBS_STATUS, DBS_STATUSMSG FROM DBSERVERS WHERE DBS_SERVERID=2");
    const std::string variables = text("SELECT DBC_KEY, DBC_VALUE FROM DBCONFIG");

    struct Case {
        const char* what;
        json answer;
    } forged[] = {
        {"db2 answering for the code db1 uses", {{"server", "mysql"}, {"status", false}, {"config", json::object()}}},
        {"db2 without a code", {{"status", false}}},
        {"a code with a quote", {{"server", "mysql' OR '1'='1"}, {"status", false}}},
        {"a code of a megabyte", {{"server", std::string(1 << 20, 'm')}, {"status", false}}},
    };
    for (const Case& c : forged) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(connectAnswer(link2, c.answer), basic_Object::NotFoundException);
        EXPECT_EQ(text("SELECT DBS_STATUS, DBS_STATUSMSG FROM DBSERVERS WHERE DBS_SERVERID=2"), before);
        EXPECT_EQ(text("SELECT DBC_KEY, DBC_VALUE FROM DBCONFIG"), variables);
    }

    // db1's own answer with names and values that would leave a quoted SQL
    // text are stored as they came; the message is cut to its column and
    // keeps no line break.
    connectAnswer(link1, json{{"status", false}, {"msg", "denied\nX-Injected: 1" + std::string(1 << 16, 'x')},
                              {"config", {{"we`ird'key", "va'lue`\n"}, {"have_ssl", "YES"}}}});
    const std::string message = text("SELECT DBS_STATUSMSG FROM DBSERVERS WHERE DBS_SERVERID=2");
    EXPECT_EQ(message.size(), 255u);
    EXPECT_EQ(message.substr(0, 20), "denied X-Injected: 1");
    EXPECT_EQ(text("SELECT DBC_KEY, DBC_VALUE FROM DBCONFIG ORDER BY DBC_KEY"), "have_ssl:YES;we`ird'key:va'lue`\n");

    // A variable that is not text refuses the whole answer: the state and
    // the variables stay as the last good answer left them.
    const std::string state = text("SELECT DBS_STATUS, DBS_STATUSMSG FROM DBSERVERS WHERE DBS_SERVERID=2");
    EXPECT_THROW(connectAnswer(link1, json{{"status", true}, {"config", {{"a", "1"}, {"b", 2}}}}), json::type_error);
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBCONFIG"), "2");
    EXPECT_EQ(text("SELECT DBS_STATUS, DBS_STATUSMSG FROM DBSERVERS WHERE DBS_SERVERID=2"), state);
    // Variables beyond their columns are not kept; the rest is.
    connectAnswer(link1, json{{"status", true},
                              {"config", {{std::string(65, 'k'), "v"}, {"long", std::string(70000, 'v')}, {"ok", "1"}}}});
    EXPECT_EQ(text("SELECT DBC_KEY, DBC_VALUE FROM DBCONFIG"), "ok:1");
}

TEST_P(DbSvc, StatisticsReachOnlyTheAnsweringServersDatabases)
{
    managedDb1();
    DbServer::parseSysinfo(*db2, *conn, json::array({{{"type", "mysql"}}}));
    const std::string own = std::to_string(DbServer(*db1, *conn, "mysql", "en").getId());
    const std::string other = std::to_string(DbServer(*db2, *conn, "mysql", "en").getId());
    exec("INSERT INTO DBS (DB_ID, DB_SERVERID, DB_NAME) VALUES (1, " + own + ", 'shop')");
    exec("INSERT INTO DBS (DB_ID, DB_SERVERID, DB_NAME) VALUES (2, " + own + ", 'blog')");
    exec("INSERT INTO DBS (DB_ID, DB_SERVERID, DB_NAME) VALUES (3, " + other + ", 'shop')");
    const std::string stats = "SELECT DB_ID, COALESCE(DB_STAT_TABLES, -1), COALESCE(DB_STAT_ROWS, -1), "
                              "COALESCE(DB_STAT_SIZE, -1) FROM DBS ORDER BY DB_ID";

    json report = json::array({{{"db", "shop"}, {"tables", 12}, {"rows", 3400}, {"size", 1048576}},
        {{"db", "blog"}, {"tables", 3}, {"rows", 1}, {"size", 1023}}, {{"db", "nosuch"}, {"tables", 1}, {"rows", 1},
                                                                          {"size", 1}}});
    DbServer::handleDbStats(answerOn(link1, "MYSQLSTATS"), report);
    EXPECT_EQ(text(stats), "1:12:3400:1024;2:3:1:0;3:-1:-1:-1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBS WHERE DB_STAT_TS IS NOT NULL"), "2");

    // db2's service is not managed: its report, naming db1's database,
    // changes nothing.
    json forged = json::array({{{"db", "shop"}, {"tables", 99}, {"rows", 99}, {"size", 99 * 1024}}});
    DbServer::handleDbStats(answerOn(link2, "MYSQLSTATS"), forged);
    EXPECT_EQ(text(stats), "1:12:3400:1024;2:3:1:0;3:-1:-1:-1");

    // Malformed elements end the report; the ones before stay written.
    for (json bad : {json::array({{{"db", "blog"}, {"tables", 5}, {"rows", 5}, {"size", 5120}}, {{"db", "shop"}}}),
             json::array({{{"db", "blog"}, {"tables", 5}, {"rows", 5}, {"size", 5120}},
                 {{"db", 7}, {"tables", 1}, {"rows", 1}, {"size", 1}}}),
             json::array({{{"db", "blog"}, {"tables", 5}, {"rows", 5}, {"size", 5120}},
                 {{"db", "shop"}, {"tables", "1"}, {"rows", 1}, {"size", 1}}})}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(DbServer::handleDbStats(answerOn(link1, "MYSQLSTATS"), bad), json::exception);
        EXPECT_EQ(text(stats), "1:12:3400:1024;2:5:5:5;3:-1:-1:-1");
    }
    json negative = json::array({{{"db", "shop"}, {"tables", -1}, {"rows", 1}, {"size", 1}}});
    EXPECT_THROW(DbServer::handleDbStats(answerOn(link1, "MYSQLSTATS"), negative), std::runtime_error);
    EXPECT_EQ(text(stats), "1:12:3400:1024;2:5:5:5;3:-1:-1:-1");
    // Counts are read within range, before any cast: a fraction is no
    // count (the library's cast made 2.5 tables 2), nor is a float beyond
    // 64 bits or an unsigned one past the signed range.
    for (json count : {json(2.5), json(-1.5), json(1e300), json(9.3e18), json(18446744073709551615ULL)}) {
        SCOPED_TRACE(count.dump());
        json hostile = json::array({{{"db", "shop"}, {"tables", count}, {"rows", 1}, {"size", 1}}});
        EXPECT_THROW(DbServer::handleDbStats(answerOn(link1, "MYSQLSTATS"), hostile), std::runtime_error);
        EXPECT_EQ(text(stats), "1:12:3400:1024;2:5:5:5;3:-1:-1:-1");
    }
    // A whole float is the count it stands for.
    json whole = json::array({{{"db", "shop"}, {"tables", 13.0}, {"rows", 3400}, {"size", 1048576.0}}});
    DbServer::handleDbStats(answerOn(link1, "MYSQLSTATS"), whole);
    EXPECT_EQ(text(stats), "1:13:3400:1024;2:5:5:5;3:-1:-1:-1");
    // Empty reports are ignored.
    for (json empty : {json(), json::array(), json::object()})
        EXPECT_NO_THROW(DbServer::handleDbStats(answerOn(link1, "MYSQLSTATS"), empty));
}

TEST_P(DbSvc, ListAndStatisticsShowTheManagedServicesOnly)
{
    DbServer::parseSysinfo(*db2, *conn, json::array({{{"type", "mysql"}, {"binversion", "8.0.36"}}}));
    EXPECT_TRUE(DbServer::list(*db2, *conn).empty());
    managedDb1();
    auto managed = DbServer::list(*db1, *conn);
    ASSERT_EQ(managed.size(), 1u);
    EXPECT_EQ(managed[0]->getServerStats(), json({{"name", "MariaDB"}, {"version", "10.11.6"}}));
    EXPECT_EQ(managed[0]->getCode(), "mysql");
    EXPECT_TRUE(managed[0]->getExtIps().empty());

    // A listed service has not read its access list: saving another change
    // of it keeps the stored list.
    DbServer withList(*db1, *conn, "mysql", "en");
    withList.edit(json{{"extIps", {"192.0.2.0/24"}}});
    withList.save(*conn, admin);
    auto listed = DbServer::list(*db1, *conn);
    ASSERT_EQ(listed.size(), 1u);
    listed[0]->edit(json{{"adminSso", true}});
    listed[0]->save(*conn, admin);
    EXPECT_EQ(text("SELECT DBA_ADDRESS, DBA_NETMASK FROM DBSERVERACCESS"), "192.0.2.0:24");
    EXPECT_EQ(text("SELECT DBS_SSO FROM DBSERVERS WHERE DBS_SERVERID=2"), "1");
}

QV_ON_BOTH_BACKENDS(DbSvc);

} // namespace dbserver_test
