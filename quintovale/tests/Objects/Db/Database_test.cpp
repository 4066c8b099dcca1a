// Customer databases on SQLite and on the suite's MariaDB: the input with
// the contract's prefix and the names the database server would misread,
// storing and marking, the JSON view, the jobs that reach the agent over a
// real control-protocol connection (a socket pair), and the agents'
// answers, which act only on rows of the server that sent them.
//
// Two managed servers: db1 (server 2, service 20, the web server of the
// contracts web7 and plain) and db2 (server 3, service 30, the database
// server of web8, whose customer is another one).

#include "server/MessageBus/MessageBus.h"
#include "server/MessageBus/MsgBusDatabase.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Objects/Db/Database.h"
#include "server/Objects/Db/DbServer.h"
#include "server/Objects/Servers/Server.h"

#include "CustomerFixture.h"
#include "Objects/DocumentMembers.h"
#include "ServiceObjectFixture.h"

#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/UUID.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace database_test {

using nlohmann::json;
using Objects::Database;
using Objects::Server;
using serviceobjecttest::Sent;

namespace {

class Databases : public PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        for (const char* sql : {
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_HOSTNAME, SRV_CUSTOMERID) VALUES (2, 'db1', "
                 "'srv1.example.net', 1)",
                 "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_HOSTNAME, SRV_CUSTOMERID) VALUES (3, 'db2', "
                 "'srv2.example.net', 1)",
                 "UPDATE RESELLERS SET RES_DBPREFIX='%c_' WHERE RES_CUSTOMERID=1",
                 "INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) "
                 "VALUES (3, 'c3', 1, 2, 3, 2)",
                 "INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) "
                 "VALUES (4, 'c4', 1, 4, 5, 2)",
                 "INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_CONTACTID) VALUES (4, 4, 'other', 1)",
                 "INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (4, 0, 0)",
                 "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_DBSERVERID, "
                 "HC_DATABASES) VALUES (7, 3, 'web7', 2, 2, -1)",
                 "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_DBSERVERID, "
                 "HC_DATABASES) VALUES (8, 4, 'web8', 2, 3, -1)",
                 // Customer 1 has no reseller above it: no prefix.
                 "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_DBSERVERID, "
                 "HC_DATABASES) VALUES (9, 1, 'plain', 2, 2, -1)",
                 "INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_MANAGED, DBS_FOUND, DBS_CODE, DBS_HOST, "
                 "DBS_ADMINLINK, DBS_SSO) VALUES (20, 2, 1, 1, 'mysql', 'localhost', 'https://pma.example.net/', 1)",
                 "INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_MANAGED, DBS_FOUND, DBS_CODE, DBS_HOST, "
                 "DBS_HOSTNAME, DBS_EXTACCESS) VALUES (30, 3, 1, 1, 'mysql', 'localhost', 'db.example.net', 1)",
             })
            exec(sql);
        for (auto [customer, contract] : {std::pair{1, 7}, std::pair{1, 8}, std::pair{1, 9}, std::pair{4, 8}})
            for (int permission : {0, 6})
                exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                     "CP_OBJECTID, CP_NEG) VALUES (" +
                     std::to_string(customer) + ", 2, " + std::to_string(permission) + ", 1, " +
                     std::to_string(contract) + ", 0)");
        serviceobjecttest::openPool(*backend);
        db1 = connect(2, link1);
        db2 = connect(3, link2);
    }
    void TearDown() override
    {
        serviceobjecttest::disconnectAgents(link1, link2);
        DbPool::cleanup();
        PanelDb::TearDown();
    }

    // Logged in, with what the login sent dropped.
    Server::Ptr connect(unsigned long id, qvcptest::LiveConnection& link)
    {
        Server::Ptr server = serviceobjecttest::connectAgent(*conn, id, link);
        sent(link);
        return server;
    }

    // A DBS row with the given columns.
    uint64_t row(const std::string& cols, const std::string& vals)
    {
        exec("INSERT INTO DBS (" + cols + ") VALUES (" + vals + ")");
        return conn->lastInsertId();
    }
    // A customer database of web7 on service 20 with a stored password.
    uint64_t customerDb(const std::string& name, int status, int sso = 0, const std::string& password = "pw")
    {
        return row("DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN, DB_PASSWORD, DB_STATUS, DB_SSO",
            "20, 7, '" + name + "', '" + name + "u', " + (password.empty() ? "NULL" : "'" + Crypt::encrypt(password) + "'") +
                ", " + std::to_string(status) + ", " + std::to_string(sso));
    }
    std::string statusOf(uint64_t id) { return text("SELECT DB_STATUS FROM DBS WHERE DB_ID=" + std::to_string(id)); }

    std::vector<Sent> sent(qvcptest::LiveConnection& link) { return serviceobjecttest::packetsSent(link); }

    // An answer as the agent of that link sends it, with a task id.
    void answer(qvcptest::LiveConnection& link, const std::string& cmd, json data,
        void (*handler)(QvcpRequest&, json&), uint32_t taskId = 0)
    {
        handler(serviceobjecttest::arrivedOn(link, cmd, data.dump(), taskId), data);
    }

    json newDb(const std::string& account, const std::string& name, const std::string& login,
        const std::string& password = "Secret pw 1")
    {
        return json{{"account", account}, {"name", name}, {"login", login}, {"password", password}};
    }

    qvcptest::LiveConnection link1, link2, link1b;
    Server::Ptr db1, db2;
};

} // namespace

// Name and login get the contract's prefix; what the rules, the lengths
// after the prefix, the reserved names and the database server's own
// syntax refuse is refused on the field, and nothing is stored.
TEST_P(Databases, InputGetsThePrefixAndRefusesWhatTheServerWouldMisread)
{
    {
        Database db(*conn, admin, newDb("web7", "shop", "shopuser"));
        db.save(*conn, admin);
        EXPECT_EQ(text("SELECT DB_NAME FROM DBS WHERE DB_ID=" + std::to_string(db.getId())), "web7_shop");
        EXPECT_EQ(text("SELECT DB_LOGIN FROM DBS WHERE DB_ID=" + std::to_string(db.getId())), "web7_shopuser");
    }
    struct Case {
        const char* what;
        std::string account, name, login, password;
        json errors;
    } cases[] = {
        {"64 characters pass the rule but not after the prefix", "web7", std::string(64, 'a'), "u1", "pw",
            {{"name", "Name is too long"}}},
        {"32 characters of login likewise", "web7", "n1", std::string(32, 'b'), "pw",
            {{"login", "Login is too long"}}},
        {"without prefix 64 characters are taken", "plain", std::string(64, 'c'), "u2", "pw", "<no error>"},
        {"reserved name", "plain", "mysql", "u3", "pw", {{"name", "Invalid input"}}},
        {"reserved name test", "plain", "test", "u4", "pw", {{"name", "Invalid input"}}},
        {"reserved login", "plain", "n5", "root", "pw", {{"login", "Invalid input"}}},
        {"reserved login of the maintenance account", "plain", "n6", "debian-sys-maint", "pw",
            {{"login", "Invalid input"}}},
        {"reserved names are no longer reached with a prefix", "web7", "mysql", "root", "pw", "<no error>"},
        {"a leading dash reads as an option", "plain", "-drop", "u7", "pw", {{"name", "Invalid input"}}},
        {"a leading dash of a login", "plain", "n8", "-u", "pw", {{"login", "Invalid input"}}},
        {"quote", "web7", "a'b", "u9", "pw", {{"name", "Invalid input"}}},
        {"backtick", "web7", "a`b", "u10", "pw", {{"name", "Invalid input"}}},
        {"backslash", "web7", "a\\b", "u11", "pw", {{"name", "Invalid input"}}},
        {"line feed at the end passes a bare $", "web7", "shop2\n", "u12", "pw", {{"name", "Invalid input"}}},
        {"NUL", "web7", std::string("a\0b", 3), "u13", "pw", {{"name", "Invalid input"}}},
        {"line feed in a login", "web7", "n14", "u14\n", "pw", {{"login", "Invalid input"}}},
        {"line feed in a password", "web7", "n15", "u15", "pw\n", {{"password", "Invalid input"}}},
        {"password of 46 characters", "web7", "n16", "u16", std::string(46, 'p'), {{"password", "Invalid input"}}},
        {"missing password", "web7", "n17", "u17", "", {{"password", "Invalid input"}}},
    };
    for (const auto& c : cases) {
        const uint64_t before = number("SELECT COUNT(*) FROM DBS");
        EXPECT_EQ(errorsOf([&] {
            Database db(*conn, admin, newDb(c.account, c.name, c.login, c.password));
            db.save(*conn, admin);
        }),
            c.errors)
            << c.what;
        if (c.errors != "<no error>") {
            EXPECT_EQ(number("SELECT COUNT(*) FROM DBS"), before) << c.what;
        }
    }
    // A reseller's prefix is held to the same characters.
    exec("UPDATE RESELLERS SET RES_DBPREFIX='x`%c_' WHERE RES_CUSTOMERID=1");
    EXPECT_EQ(errorsOf([&] { Database(*conn, admin, newDb("web7", "n18", "u18")).save(*conn, admin); }),
        (json{{"name", "Invalid input"}, {"login", "Invalid input"}}));
    // A contract the caller may not see is not found.
    TestCaller other(4, 4, "en");
    EXPECT_THROW(Database(*conn, other, newDb("web7", "x", "y")), basic_Object::NotFoundException);
}

// The check for a name or login in use compares exactly: "_" is no
// wildcard, and letter case counts on both databases as it does on the
// database server; another service's names do not count.
TEST_P(Databases, NamesInUseAreComparedExactly)
{
    customerDb("web7_bkx1", 1);
    row("DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN", "30, 8, 'web7_shop', 'web7_shopu'");
    struct Case {
        const char* name;
        const char* login;
        bool taken;
    } cases[] = {
        {"bk_1", "bk_1u", false},
        {"BKX1", "other1", false},
        {"bkx1", "other2", true},
        {"fresh", "bkx1u", true},
        {"shop", "shopu", false},
    };
    for (const auto& c : cases) {
        Database db(*conn, admin, newDb("web7", c.name, c.login));
        if (c.taken) {
            EXPECT_THROW(db.save(*conn, admin), basic_Object::ObjectExistsException) << c.name;
        } else {
            EXPECT_NO_THROW(db.save(*conn, admin)) << c.name;
        }
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM DBS WHERE DB_SERVERID=20"), 4u);
}

// Saving stores the password encrypted and the event; an edit marks the
// row for an update whatever it held, refuses the fixed keys, and wants
// the password again to switch single sign-on on; outside access is what
// the contract and the service allow.
TEST_P(Databases, SavingEditingAndRemovingMarkTheRow)
{
    Database created(*conn, admin, newDb("web7", "app", "appuser"));
    created.save(*conn, admin);
    const uint64_t id = created.getId();
    const std::string where = " FROM DBS WHERE DB_ID=" + std::to_string(id);
    EXPECT_EQ(statusOf(id), "0");
    EXPECT_EQ(Crypt::decrypt(text("SELECT DB_PASSWORD" + where)), "Secret pw 1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM LOG WHERE LOG_MESSAGE='Database added' AND LOG_DATA='web7_app'"), "1");

    struct Edit {
        const char* what;
        json body;
        json errors;
        const char* external;
    } edits[] = {
        {"name is fixed", {{"name", "web7_app"}}, {{"name", "Modification not allowed"}}, "0"},
        {"login is fixed", {{"login", "x"}}, {{"login", "Modification not allowed"}}, "0"},
        {"account is fixed", {{"account", "web7"}}, {{"account", "Modification not allowed"}}, "0"},
        {"sso needs the password again", {{"sso", true}}, {{"password", "Password is required to enable SSO"}}, "0"},
        {"outside access the contract does not allow", {{"ext", true}},
            {{"ext", "External database access not available"}}, "0"},
        {"a comment", {{"comment", "shop of the week"}}, "<no error>", "0"},
    };
    for (const auto& e : edits) {
        exec("UPDATE DBS SET DB_STATUS=4 WHERE DB_ID=" + std::to_string(id));
        EXPECT_EQ(errorsOf([&] {
            Database db(*conn, admin, id);
            db.edit(*conn, admin, e.body);
            db.save(*conn, admin);
        }),
            e.errors)
            << e.what;
        EXPECT_EQ(statusOf(id), e.errors == "<no error>" ? "8" : "4") << e.what;
        EXPECT_EQ(text("SELECT DB_EXTERNAL" + where), e.external) << e.what;
    }
    EXPECT_EQ(text("SELECT DB_COMMENT" + where), "shop of the week");

    exec("UPDATE HOSTINGCONTRACTS SET HC_DBEXTACCESS=1 WHERE HC_ID=7");
    struct Access {
        json body;
        bool tls;
        const char* external;
    } access[] = {
        {{{"ext", true}, {"extSsl", true}}, false, "1"},
        {{{"ext", true}, {"extSsl", true}}, true, "2"},
        {{{"ext", false}, {"extSsl", true}}, true, "0"},
    };
    for (const auto& a : access) {
        exec("DELETE FROM DBCONFIG");
        if (a.tls)
            exec("INSERT INTO DBCONFIG (DBC_SERVERID, DBC_KEY, DBC_VALUE) VALUES (20, 'HAVE_SSL', 'yes')");
        Database db(*conn, admin, id);
        db.edit(*conn, admin, a.body);
        db.save(*conn, admin);
        EXPECT_EQ(text("SELECT DB_EXTERNAL" + where), a.external) << a.body.dump() << a.tls;
    }

    {
        Database db(*conn, admin, id);
        db.edit(*conn, admin, {{"sso", true}, {"password", "New pw 2"}});
        db.save(*conn, admin);
    }
    EXPECT_EQ(text("SELECT DB_SSO" + where), "1");
    EXPECT_EQ(Crypt::decrypt(text("SELECT DB_PASSWORD" + where)), "New pw 2");

    Database gone(*conn, admin, id);
    gone.remove(*conn, &admin);
    EXPECT_EQ(statusOf(id), "4");
    EXPECT_EQ(text("SELECT COUNT(*) FROM LOG WHERE LOG_MESSAGE='Database deleted' AND LOG_DATA='web7_app'"), "1");
}

// The JSON view never holds a password; the status keys come with the
// first agent answer, and combined states have no text.
TEST_P(Databases, TheJsonViewShowsStatesAndNoSecrets)
{
    const uint64_t fresh = customerDb("web7_fresh", 0, 1, "pw in view");
    json view = Database(*conn, admin, fresh);
    EXPECT_FALSE(view.contains("status"));
    EXPECT_FALSE(view.contains("statusTs"));
    EXPECT_FALSE(view.contains("password"));
    EXPECT_EQ(view.dump().find("pw in view"), std::string::npos);
    EXPECT_EQ(view["server"], (json{{"hostname", "srv1.example.net"}, {"adminUrl", "https://pma.example.net/"},
                                  {"sso", true}, {"extAccess", false}, {"local", true}}));
    EXPECT_EQ(view["name"], "web7_fresh");
    EXPECT_EQ(view["sso"], true);

    struct Case {
        int status;
        const char* text;
    } cases[] = {{0, "notCreated"}, {1, "ok"}, {2, "error"}, {4, "deleting"}, {8, "updating"}, {10, nullptr}};
    for (const auto& c : cases) {
        exec("UPDATE DBS SET DB_STATUSTS='2026-12-01 10:00:00', DB_STATUSMSG='m', DB_STATUS=" +
             std::to_string(c.status) + " WHERE DB_ID=" + std::to_string(fresh));
        json j = Database(*conn, admin, fresh);
        EXPECT_EQ(j["statusTs"], "2026-12-01T10:00:00Z");
        EXPECT_EQ(j["statusMsg"], "m");
        if (c.text) {
            EXPECT_EQ(j["status"], c.text);
        } else {
            EXPECT_FALSE(j.contains("status")) << c.status;
        }
    }

    // On another server than the web server: the service's host name, and
    // the application reaches it by that name.
    const uint64_t remote = row("DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN", "30, 8, 'web8_a', 'web8_a'");
    Database far(*conn, admin, remote);
    json farView = far;
    EXPECT_EQ(farView["server"]["hostname"], "db.example.net");
    EXPECT_FALSE(farView["server"].contains("local"));
    EXPECT_EQ(far.getHostname(*conn), "db.example.net");
    EXPECT_EQ(Database(*conn, admin, fresh).getHostname(*conn), "localhost");

    // Another customer sees neither.
    TestCaller other(4, 4, "en");
    EXPECT_THROW(Database(*conn, other, fresh), basic_Object::NotFoundException);
    EXPECT_NO_THROW(Database(*conn, other, remote));
}

// Which command a row's status sends, with the body the agent takes.
TEST_P(Databases, EachStatusSendsItsCommand)
{
    struct Case {
        int status;
        int internal;
        const char* cmd;
    } cases[] = {
        {0, 0, "QV.db.add"}, {2, 0, "QV.db.add"}, {3, 0, "QV.db.add"}, {8, 0, "QV.db.update"},
        {10, 0, "QV.db.update"}, {4, 0, "QV.db.delete"}, {6, 0, "QV.db.delete"}, {12, 0, "QV.db.delete"},
        {1, 0, nullptr}, {0, 1, "QV.db.user.create"}, {8, 1, "QV.db.update"}, {4, 1, "QV.db.user.delete"},
    };
    exec("INSERT INTO DBSERVERACCESS (DBA_DBSID, DBA_TYPE, DBA_ADDRESS, DBA_NETMASK) VALUES (20, 0, "
         "'198.51.100.7', 32)");
    exec("INSERT INTO DBSERVERACCESS (DBA_DBSID, DBA_TYPE, DBA_ADDRESS, DBA_NETMASK) VALUES (20, 0, '192.0.2.0', 24)");
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "web7_s" + std::to_string(++n);
        const uint64_t id = row("DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN, DB_PASSWORD, DB_STATUS, DB_INTERNAL, "
                                "DB_EXTERNAL",
            "20, 7, '" + name + "', 'l" + std::to_string(n) + "', '" + Crypt::encrypt("pw" + std::to_string(n)) + "', " +
                std::to_string(c.status) + ", " + std::to_string(c.internal) + ", 1");
        Database::checkPendingOperations(*db1, *conn, "", id, 9);
        const auto packets = sent(link1);
        if (!c.cmd) {
            EXPECT_TRUE(packets.empty()) << c.status;
            continue;
        }
        ASSERT_EQ(packets.size(), 1u) << c.status;
        EXPECT_EQ(packets[0].cmd, c.cmd) << c.status << "/" << c.internal;
        EXPECT_EQ(packets[0].taskId, 9u);
        // A removal names what goes: no password and no access settings.
        const bool removal = (c.status & 4) != 0;
        json expected{{"server", "mysql"}, {"type", "mysql"}, {"name", name}, {"login", "l" + std::to_string(n)}};
        if (!removal) {
            expected["hashed"] = false;
            expected["passwd"] = "pw" + std::to_string(n);
        }
        if (c.internal) {
            expected["connectfrom"] = {"localhost"};
        } else if (!removal) {
            expected["external"] = 1;
            expected["connectfrom"] = {"192.0.2.0/24", "198.51.100.7/32"};
        }
        EXPECT_EQ(packets[0].data, expected) << c.status;
    }
    // Sending writes nothing: the answers do.
    EXPECT_EQ(number("SELECT COUNT(*) FROM DBS WHERE DB_STATUS=1"), 1u);
    EXPECT_TRUE(sent(link2).empty());
}

// A whole-service run first drops the temporary logins, passes over rows
// in sync, and leaves a creation without password unsent; a single row is
// sent only to the server that holds it.
TEST_P(Databases, AServiceRunAndASingleRowGoWhereTheyBelong)
{
    const uint64_t synced = customerDb("web7_ok", 1);
    const uint64_t pending = customerDb("web7_new", 0);
    customerDb("web7_nopw", 0, 0, "");
    const uint64_t edited = customerDb("web7_edit", 8, 0, "");
    const uint64_t temp = row("DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN, DB_STATUS, DB_INTERNAL",
        "20, 7, 'web7_ok', 'tmp1', 1, 1");
    const uint64_t remote = row("DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN, DB_PASSWORD, DB_STATUS",
        "30, 8, 'web8_x', 'web8_x', '" + Crypt::encrypt("pw") + "', 0");

    Database::checkPendingOperations(*db1, *conn, "mysql", 0, 0);
    std::vector<std::string> commands;
    for (const auto& s : sent(link1)) {
        commands.push_back(s.cmd + " " + s.data["name"].get<std::string>());
        EXPECT_EQ(s.taskId, 0u);
        if (s.cmd == "QV.db.update") {
            EXPECT_FALSE(s.data.contains("passwd"));
        }
    }
    std::sort(commands.begin(), commands.end());
    EXPECT_EQ(commands,
        (std::vector<std::string>{"QV.db.add web7_new", "QV.db.update web7_edit", "QV.db.user.delete web7_ok"}));
    EXPECT_EQ(statusOf(temp), "4");
    EXPECT_EQ(statusOf(synced), "1");
    EXPECT_EQ(statusOf(pending), "0");
    EXPECT_EQ(statusOf(edited), "8");

    // db1's agent is not told of db2's row, with its password.
    Database::checkPendingOperations(*db1, *conn, "", remote, 0);
    EXPECT_TRUE(sent(link1).empty());
    Database::checkPendingOperations(*db2, *conn, "", remote, 0);
    EXPECT_EQ(sent(link2).size(), 1u);

    // An agent that is gone: the exception reaches the caller, the rows stay.
    Server::disconnect(link1.conn);
    EXPECT_THROW(Database::checkPendingOperations(*db1, *conn, "", pending, 0), basic_Object::NotAvailableException);
    EXPECT_EQ(statusOf(pending), "0");
}

// Each answer settles its row; a success clears the password unless sso
// keeps it; a deletion asked for while a creation or change was under way
// stays asked for; the message bus hears of creations and deletions.
TEST_P(Databases, AnswersSettleTheirRows)
{
    std::vector<std::function<void()>> queued;
    msgBus.init(&link1.loop, [&](std::function<void()> job) { queued.push_back(std::move(job)); });
    std::vector<json> created, deleted;
    const UUID subscriber = UUIDv4();
    auto h1 = msgBus.connect(MessageBusTypes::DatabaseCreated, subscriber,
        [&](json p, QvMessageBus::status&) { created.push_back(p); });
    auto h2 = msgBus.connect(MessageBusTypes::DatabaseDeleted, subscriber,
        [&](json p, QvMessageBus::status&) { deleted.push_back(p); });

    struct Case {
        const char* what;
        int start, sso;
        const char* cmd;
        void (*handler)(QvcpRequest&, json&);
        bool ok;
        const char* status; // "<none>": the row is gone
        bool passwordKept;
    } cases[] = {
        {"created", 0, 0, "QV.db.add.status", &Database::handleDbCreateStatus, true, "1", false},
        {"created with sso", 0, 1, "QV.db.add.status", &Database::handleDbCreateStatus, true, "1", true},
        {"creation failed", 0, 0, "QV.db.add.status", &Database::handleDbCreateStatus, false, "2", true},
        {"creation failed while edited", 8, 0, "QV.db.add.status", &Database::handleDbCreateStatus, false, "2", true},
        {"created while a removal was asked", 4, 0, "QV.db.add.status", &Database::handleDbCreateStatus, true, "4",
            true},
        {"creation failed while a removal was asked", 4, 0, "QV.db.add.status", &Database::handleDbCreateStatus, false,
            "6", true},
        {"updated", 10, 0, "QV.db.update.status", &Database::handleDbUpdateStatus, true, "1", false},
        {"updated with sso", 8, 1, "QV.db.update.status", &Database::handleDbUpdateStatus, true, "1", true},
        {"update failed", 8, 0, "QV.db.update.status", &Database::handleDbUpdateStatus, false, "10", true},
        {"updated while a removal was asked", 12, 0, "QV.db.update.status", &Database::handleDbUpdateStatus, true, "4",
            true},
        {"deleted", 4, 0, "QV.db.delete.status", &Database::handleDbDeleteStatus, true, "<none>", false},
        {"deletion failed", 4, 0, "QV.db.delete.status", &Database::handleDbDeleteStatus, false, "6", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "web7_a" + std::to_string(++n);
        const uint64_t id = customerDb(name, c.start, c.sso);
        answer(link1, c.cmd, {{"server", "mysql"}, {"name", name}, {"status", c.ok}, {"msg", "said " + name}},
            c.handler);
        EXPECT_EQ(statusOf(id), c.status) << c.what;
        if (std::string(c.status) == "<none>")
            continue;
        EXPECT_EQ(text("SELECT COUNT(*) FROM DBS WHERE DB_PASSWORD IS NOT NULL AND DB_ID=" + std::to_string(id)),
            c.passwordKept ? "1" : "0")
            << c.what;
        EXPECT_EQ(text("SELECT DB_STATUSMSG FROM DBS WHERE DB_ID=" + std::to_string(id)), "said " + name) << c.what;
        EXPECT_NE(text("SELECT DB_STATUSTS FROM DBS WHERE DB_ID=" + std::to_string(id)), "<null>") << c.what;
    }
    // A deletion answer without "server" means the "mysql" service.
    const uint64_t plainDelete = customerDb("web7_nosrv", 4);
    answer(link1, "QV.db.delete.status", {{"name", "web7_nosrv"}, {"status", true}}, &Database::handleDbDeleteStatus);
    EXPECT_EQ(statusOf(plainDelete), "<none>");

    msgBus.eventAvailable();
    for (auto& job : queued)
        job();
    ASSERT_EQ(created.size(), 6u);
    EXPECT_EQ(created[0]["status"], true);
    EXPECT_FALSE(created[0].contains("msg"));
    EXPECT_EQ(created[2]["status"], false);
    EXPECT_EQ(created[2]["msg"], "said web7_a3");
    ASSERT_EQ(deleted.size(), 2u);
    EXPECT_EQ(deleted[0]["account"], 7u);
    msgBus.disconnect(MessageBusTypes::DatabaseCreated, subscriber, h1);
    msgBus.disconnect(MessageBusTypes::DatabaseDeleted, subscriber, h2);
    msgBus.shutdown();
}

// An answer names its row by service code and name, which any agent can
// send: one from another server's agent changes nothing, whatever it
// claims; a malformed one changes nothing either, and the agent's message
// is kept only to the column's length.
TEST_P(Databases, ForgedAndMalformedAnswersChangeNothing)
{
    const uint64_t target = customerDb("web7_victim", 4);
    const uint64_t temp = row("DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN, DB_STATUS, DB_INTERNAL",
        "20, 7, 'web7_victim', 'tmp9', 4, 1");
    struct Forged {
        const char* cmd;
        void (*handler)(QvcpRequest&, json&);
    } forged[] = {
        {"QV.db.add.status", &Database::handleDbCreateStatus},
        {"QV.db.update.status", &Database::handleDbUpdateStatus},
        {"QV.db.delete.status", &Database::handleDbDeleteStatus},
        {"QV.db.user.create.status", &Database::handleDbCreateUserStatus},
        {"QV.db.user.delete.status", &Database::handleDbDeleteUserStatus},
    };
    for (const auto& f : forged) {
        for (bool ok : {true, false})
            answer(link2, f.cmd, {{"server", "mysql"}, {"name", "web7_victim"}, {"login", "tmp9"}, {"status", ok}},
                f.handler);
        EXPECT_EQ(statusOf(target), "4") << f.cmd;
        EXPECT_EQ(statusOf(temp), "4") << f.cmd;
        EXPECT_EQ(text("SELECT DB_STATUSMSG FROM DBS WHERE DB_ID=" + std::to_string(target)), "<null>") << f.cmd;
    }

    struct Bad {
        const char* what;
        json body;
        bool throws;
    } bad[] = {
        {"status as text", {{"server", "mysql"}, {"name", "web7_victim"}, {"status", "true"}}, true},
        {"name as number", {{"server", "mysql"}, {"name", 7}, {"status", false}}, true},
        {"no name", {{"server", "mysql"}, {"status", false}}, false},
        {"no object", json::array({"web7_victim"}), false},
    };
    for (const auto& b : bad) {
        json body = b.body;
        if (b.throws) {
            EXPECT_ANY_THROW(answer(link1, "QV.db.delete.status", body, &Database::handleDbDeleteStatus)) << b.what;
        } else {
            EXPECT_NO_THROW(answer(link1, "QV.db.delete.status", body, &Database::handleDbDeleteStatus)) << b.what;
        }
        EXPECT_EQ(statusOf(target), "4") << b.what;
    }

    answer(link1, "QV.db.delete.status",
        {{"server", "mysql"}, {"name", "web7_victim"}, {"status", false}, {"msg", std::string(10000, 'x')}},
        &Database::handleDbDeleteStatus);
    EXPECT_EQ(statusOf(target), "6");
    EXPECT_EQ(text("SELECT DB_STATUSMSG FROM DBS WHERE DB_ID=" + std::to_string(target)), std::string(255, 'x'));
}

// The answers for temporary logins settle their rows and tell the waiting
// requester (only a message-bus task), with the login's password on
// creation.
TEST_P(Databases, TemporaryLoginAnswersTellTheirRequester)
{
    std::vector<std::function<void()>> queued;
    msgBus.init(&link1.loop, [&](std::function<void()> job) { queued.push_back(std::move(job)); });
    const UUID requester = UUIDv4();
    std::vector<json> createdNotices, deletedNotices;
    auto h1 = msgBus.connect(MessageBusTypes::DbUserCreated, requester,
        [&](json p, QvMessageBus::status&) { createdNotices.push_back(p); });
    auto h2 = msgBus.connect(MessageBusTypes::DbUserDeleted, requester,
        [&](json p, QvMessageBus::status&) { deletedNotices.push_back(p); });

    const uint64_t dbId = customerDb("web7_main", 1);
    const uint64_t login = row("DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN, DB_PASSWORD, DB_STATUS, DB_INTERNAL",
        "20, 7, 'web7_main', 'tmpA', '" + Crypt::encrypt("temp pw") + "', 0, 1");
    const unsigned task = QvcpTask::newTask<QvcpMsgBusTask>(requester).getId();
    const json body{{"server", "mysql"}, {"name", "web7_main"}, {"login", "tmpA"}, {"status", true}};
    answer(link1, "QV.db.user.create.status", body, &Database::handleDbCreateUserStatus, task);
    EXPECT_EQ(statusOf(login), "1");
    // The temporary login keeps its password: the requester may need it.
    EXPECT_EQ(Crypt::decrypt(text("SELECT DB_PASSWORD FROM DBS WHERE DB_ID=" + std::to_string(login))), "temp pw");
    EXPECT_FALSE(QvcpTask::hasTask(task));

    // No task, or an unknown one: settled, nobody told.
    exec("UPDATE DBS SET DB_STATUS=4 WHERE DB_ID=" + std::to_string(login));
    answer(link1, "QV.db.user.delete.status", {{"server", "mysql"}, {"name", "web7_main"}, {"login", "tmpA"},
        {"status", false}}, &Database::handleDbDeleteUserStatus, 424242);
    EXPECT_EQ(statusOf(login), "6");
    const unsigned task2 = QvcpTask::newTask<QvcpMsgBusTask>(requester).getId();
    answer(link1, "QV.db.user.delete.status", {{"server", "mysql"}, {"name", "web7_main"}, {"login", "tmpA"},
        {"status", true}}, &Database::handleDbDeleteUserStatus, task2);
    EXPECT_EQ(statusOf(login), "<none>");
    EXPECT_EQ(statusOf(dbId), "1");

    msgBus.eventAvailable();
    for (auto& job : queued)
        job();
    ASSERT_EQ(createdNotices.size(), 1u);
    EXPECT_EQ(createdNotices[0], (json{{"status", true}, {"server", "mysql"}, {"database", dbId}, {"username", "tmpA"},
                                     {"password", "temp pw"}, {"host", "localhost"}}));
    ASSERT_EQ(deletedNotices.size(), 1u);
    EXPECT_FALSE(deletedNotices[0].contains("password"));
    msgBus.disconnect(MessageBusTypes::DbUserCreated, requester, h1);
    msgBus.disconnect(MessageBusTypes::DbUserDeleted, requester, h2);
    msgBus.shutdown();
}

// A contract's deletion marks and sends its databases, stops at a server
// whose agent is gone, and is done only when no row is left.
TEST_P(Databases, AContractsDatabasesGoWithIt)
{
    EXPECT_TRUE(Database::deleteByAccount(*conn, 7));
    const uint64_t a = customerDb("web7_d1", 1);
    const uint64_t b = customerDb("web7_d2", 8);
    EXPECT_EQ(Database::countByAccount(*conn, 7), 2u);
    EXPECT_EQ(Database::getActiveNamesByAccountId(*conn, 7), (std::vector<std::string>{"web7_d1", "web7_d2"}));

    Server::disconnect(link1.conn);
    EXPECT_FALSE(Database::deleteByAccount(*conn, 7));
    EXPECT_EQ(statusOf(a), "5");
    EXPECT_EQ(statusOf(b), "8");

    db1 = connect(2, link1b);
    EXPECT_FALSE(Database::deleteByAccount(*conn, 7));
    EXPECT_EQ(statusOf(b), "12");
    const auto packets = sent(link1b);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].data, (json{{"type", "mysql"}, {"name", packets[0].data["name"]},
                                   {"login", packets[0].data["login"]}, {"server", "mysql"}}));
    // Once the answers removed them, the contract is done.
    answer(link1b, "QV.db.delete.status", {{"server", "mysql"}, {"name", "web7_d1"}, {"status", true}},
        &Database::handleDbDeleteStatus);
    answer(link1b, "QV.db.delete.status", {{"server", "mysql"}, {"name", "web7_d2"}, {"status", true}},
        &Database::handleDbDeleteStatus);
    EXPECT_TRUE(Database::deleteByAccount(*conn, 7));
    Server::disconnect(link1b.conn);
}

// A change of the service's external-access list marks every row of that
// service for an update, keeping a removal under way; other services'
// rows stay as they are.
TEST_P(Databases, NewAccessAddressesMarkTheServicesRowsForAnUpdate)
{
    const uint64_t synced = customerDb("web7_e1", 1);
    const uint64_t removing = customerDb("web7_e2", 4);
    const uint64_t failed = customerDb("web7_e3", 10);
    const uint64_t temp = row("DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN, DB_STATUS, DB_INTERNAL",
        "20, 7, 'web7_e1', 'tmpE', 1, 1");
    const uint64_t elsewhere = row("DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN, DB_STATUS", "30, 8, 'web8_e', 'e', 1");
    Database::externalIpsChanged(*conn, 20);
    EXPECT_EQ(statusOf(synced), "9");
    EXPECT_EQ(statusOf(removing), "12");
    EXPECT_EQ(statusOf(failed), "10");
    EXPECT_EQ(statusOf(temp), "9");
    EXPECT_EQ(statusOf(elsewhere), "1");
    // Internal logins count as rows of the contract, and the backed-up
    // names list every row that exists on the server.
    EXPECT_EQ(Database::countByAccount(*conn, 7), 4u);
    EXPECT_EQ(Database::getActiveNamesByAccountId(*conn, 7).size(), 4u);
    // A removal is still sent as one.
    Database::checkPendingOperations(*db1, *conn, "", removing, 0);
    const auto packets = sent(link1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].cmd, "QV.db.delete");
}

QV_ON_BOTH_BACKENDS(Databases);


// Every database document the panel sends holds what the agent's handler
// reads: each job a row's status asks for (with and without a stored
// password, with the service's access list), a contract's removal and a
// service's connection with its statistics interval. A removal carries no
// password and no access settings.
TEST_P(Databases, TheDatabaseDocumentsHoldWhatTheirReaderTakes)
{
    const json declared = documentmembers::declaredMembers();
    exec("INSERT INTO DBSERVERACCESS (DBA_DBSID, DBA_TYPE, DBA_ADDRESS, DBA_NETMASK) VALUES (20, 0, '192.0.2.0', 24)");
    std::map<std::string, std::vector<json>> docs;
    auto collect = [&](qvcptest::LiveConnection& link) {
        for (const auto& s : sent(link))
            docs[s.cmd].push_back(s.data);
    };
    struct Case {
        int status;
        int internal;
        bool password;
    } cases[] = {{0, 0, true}, {8, 0, true}, {8, 0, false}, {4, 0, true}, {12, 0, false}, {0, 1, true},
        {8, 1, true}, {4, 1, true}, {4, 1, false}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "web7_m" + std::to_string(++n);
        const uint64_t id = row("DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN, DB_PASSWORD, DB_STATUS, DB_INTERNAL, "
                                "DB_EXTERNAL",
            "20, 7, '" + name + "', 'l" + std::to_string(n) + "', " +
                (c.password ? "'" + Crypt::encrypt("pw" + std::to_string(n)) + "'" : std::string("NULL")) + ", " +
                std::to_string(c.status) + ", " + std::to_string(c.internal) + ", " + std::to_string(n % 2));
        Database::checkPendingOperations(*db1, *conn, "", id, 0);
        collect(link1);
    }
    exec("DELETE FROM DBS");
    customerDb("web7_gone", 1);
    EXPECT_FALSE(Database::deleteByAccount(*conn, 7));
    collect(link1);
    QvDefaults::_defaults["db.stats.interval"] = "3600";
    Objects::DbServer::connectDb(*db1, "mysql", "mysql", "localhost", "root", "pw");
    QvDefaults::_defaults.erase("db.stats.interval");
    Objects::DbServer::connectDb(*db1, "mysql", "mysql", "", "", "");
    collect(link1);

    for (const char* command :
        {"QV.db.add", "QV.db.update", "QV.db.delete", "QV.db.user.create", "QV.db.user.delete", "QV.db.connect"})
        documentmembers::holdToDeclaration(declared, command, docs[command]);
}

} // namespace database_test
