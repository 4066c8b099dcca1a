// The agent's database commands against the suite's MariaDB server, which
// plays a managed host's database server administered with its root login:
// the running agent gets the panel's commands from a stand-in panel, and the
// mysql client, logged in as the customer logins the agent made, shows what
// each login can reach.

#include "agent/AgentPanel.h"
#include "ServiceFixture.h"

#include "MariaDbTestServer.h"

#include "common/MySqlOptionFile.h"
#include "agent/handlers/db/DatabaseServers.h"
#include "common/MySqlText.h"

#include "libtessel/DB/DB.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

namespace databaseagent_test {

namespace {

using namespace servicetest;
using agenttest::FakePanel;
using agenttest::Packet;
using nlohmann::json;

// A password that needs every kind of quoting.
const char* const kPassword = "p'a\"s`s\\w%o_rd -x";

class DatabaseAgent : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        static std::atomic<int> counter{0};
        prefix = "qva" + std::to_string(getpid()) + "x" + std::to_string(counter++) + "_";
        dropLeftovers();
        // In journal mode the main script records its calls instead of
        // configuring services: the database commands need none of them.
        journalScripts(QV_LUA_SCRIPT);
        // Beside it, the module that finds the database server's socket.
        const std::string scripts = std::string(QV_LUA_SCRIPT).substr(0, std::string(QV_LUA_SCRIPT).rfind('/'));
        for (const char* module : {"mariadb.lua", "qvconf.lua"})
            std::filesystem::copy_file(scripts + "/" + module, tmp / ("lua/" + std::string(module)));
        setenv("QV_LUA_ROOT", (tmp / "root").c_str(), 1);
        // The host's database server as the agent finds it: Debian's
        // configuration naming no socket of its own, Debian's socket the
        // suite's server.
        std::filesystem::create_directories(tmp / "root/etc/mysql");
        std::filesystem::create_directories(tmp / "root/run/mysqld");
        std::ofstream(tmp / "root/etc/mysql/my.cnf") << "[mysqld]\n";
        std::filesystem::create_symlink(mariadbtest::server().socket, tmp / "root/run/mysqld/mysqld.sock");
        panel = std::make_unique<FakePanel>(tmp / "panel.sock");
        auto r = run({QUINTOVALE_BIN, "-c", writeConfig("server = socket:" + tmp / "panel.sock" + "\n")});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(panel->waitForCmd("SYSINFO", nullptr, 60)) << readFile(tmp / "quintovale.log");
    }

    void TearDown() override
    {
        ServiceTest::TearDown();
        unsetenv("QV_LUA_PATH");
        unsetenv("QV_LUA_ROOT");
        unsetenv("QV_LUA_JOURNAL");
        dropLeftovers();
    }

    // Every database and account of this test, whatever the agent left.
    void dropLeftovers()
    {
        mariadbtest::RawConnection root("", true);
        std::vector<std::string> drops;
        const std::string like = mysqlLike(prefix);
        if (mysql_query(root.get(), ("SELECT CONCAT('DROP DATABASE `', REPLACE(SCHEMA_NAME, '`', '``'), '`') FROM "
                                     "information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE '" + like + "%' UNION ALL "
                                     "SELECT CONCAT('DROP USER ', QUOTE(User), '@', QUOTE(Host)) FROM mysql.user "
                                     "WHERE User LIKE '" + like + "%'").c_str()) == 0) {
            MYSQL_RES* res = mysql_store_result(root.get());
            while (MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr)
                drops.push_back(row[0]);
            if (res)
                mysql_free_result(res);
        }
        for (const auto& d : drops)
            root.exec(d);
        root.exec("DELETE FROM mysql.db WHERE User LIKE '" + like + "%'");
        root.exec("FLUSH PRIVILEGES");
    }
    static std::string mysqlLike(const std::string& text)
    {
        std::string out;
        for (char c : text) {
            if (c == '_' || c == '%' || c == '\\')
                out += '\\';
            out += c;
        }
        return out;
    }

    std::string log() const { return readFile(tmp / "quintovale.log"); }

    // A command answered with the request's task id.
    json ask(const std::string& cmd, const json& data)
    {
        Packet answer;
        const uint32_t task = ++lastTask;
        EXPECT_TRUE(panel->send(cmd, data, task));
        EXPECT_TRUE(panel->waitForAnswer(cmd + ".status", task, &answer, 60)) << log();
        return answer.data;
    }
    // A database command: answered without a task, found by its name.
    json askDb(const std::string& cmd, const json& data)
    {
        const size_t from = panel->count();
        Packet answer;
        EXPECT_TRUE(panel->send(cmd, data, ++lastTask));
        const std::string name = data.value("name", "");
        EXPECT_TRUE(panel->waitFor(
            [&](const Packet& p) {
                return p.cmd == cmd + ".status" && p.data.is_object() && p.data.value("name", "") == name;
            },
            &answer, 60, from))
            << log();
        EXPECT_EQ(answer.taskId, 0u);
        return answer.data;
    }

    json connectRequest() const
    {
        const auto& s = mariadbtest::server();
        return {{"server", "mariadb"}, {"type", "mysql"}, {"login", "root"}, {"passwd", s.rootPassword}};
    }
    void connect()
    {
        json a = ask("QV.db.connect", connectRequest());
        ASSERT_EQ(a.value("status", false), true) << a.dump();
    }
    json db(const std::string& name, const std::string& login, json extra = json::object())
    {
        extra["server"] = "mariadb";
        extra["type"] = "mysql";
        extra["name"] = name;
        extra["login"] = login;
        return extra;
    }

    // The mysql client logged in as a login over the server's socket (or
    // TCP on the loopback), its password in an option file.
    testsupport::RunResult asLogin(const std::string& login, const std::string& password, const std::string& sql,
        const std::string& database = "", bool tcp = false)
    {
        const auto& s = mariadbtest::server();
        const std::string opt = tmp / "client.cnf";
        std::ofstream(opt) << "[client]\npassword=" << common::mysqlOptionValue("password", password) << "\n";
        ::chmod(opt.c_str(), 0600);
        std::vector<std::string> args = {"mysql", "--defaults-extra-file=" + opt, "-N", "-B", "--raw", "-u", login};
        if (tcp) {
            args.push_back("--protocol=TCP");
            args.push_back("-h127.0.0.1");
            args.push_back("-P" + std::to_string(s.port));
        } else {
            args.push_back("--socket=" + s.socket);
        }
        args.push_back("-e");
        args.push_back(sql);
        if (!database.empty())
            args.push_back("--database=" + database);
        return run(args);
    }
    // The client's verdict is read from its output: the stand-in panel's
    // loop reaps child processes too, so the exit status that run() sees
    // may be lost.
    static bool refused(const testsupport::RunResult& r) { return r.out.find("ERROR ") != std::string::npos; }
    static bool worked(const testsupport::RunResult& r) { return r.status == 0 && !refused(r); }

    // The databases a login sees besides information_schema.
    std::set<std::string> visible(const std::string& login, const std::string& password)
    {
        auto r = asLogin(login, password, "SHOW DATABASES");
        EXPECT_TRUE(worked(r)) << r.out;
        std::set<std::string> out;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (line != "information_schema")
                out.insert(line);
        return out;
    }
    std::vector<std::string> hostsOf(const std::string& login)
    {
        mariadbtest::RawConnection root("", true);
        std::vector<std::string> out;
        std::string sql = "SELECT Host FROM mysql.user WHERE User=" + quote(root, login) + " ORDER BY Host";
        EXPECT_EQ(mysql_query(root.get(), sql.c_str()), 0);
        MYSQL_RES* res = mysql_store_result(root.get());
        while (MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr)
            out.push_back(row[0]);
        if (res)
            mysql_free_result(res);
        return out;
    }
    std::string grants(const std::string& login, const std::string& host)
    {
        mariadbtest::RawConnection root("", true);
        std::string sql = "SHOW GRANTS FOR " + quote(root, login) + "@" + quote(root, host);
        std::string out;
        if (mysql_query(root.get(), sql.c_str()) != 0)
            return std::string("error: ") + mysql_error(root.get());
        MYSQL_RES* res = mysql_store_result(root.get());
        while (MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr)
            out += std::string(row[0]) + "\n";
        if (res)
            mysql_free_result(res);
        return out;
    }
    bool databaseExists(const std::string& name)
    {
        mariadbtest::RawConnection root("", true);
        return root.value("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME=" + quote(root, name)) ==
               "1";
    }
    static std::string quote(mariadbtest::RawConnection& c, const std::string& text)
    {
        std::string buf(text.size() * 2 + 1, '\0');
        buf.resize(mysql_real_escape_string(c.get(), buf.data(), text.data(), text.size()));
        return "'" + buf + "'";
    }

    std::unique_ptr<FakePanel> panel;
    std::string prefix;
    uint32_t lastTask = 10;
};

} // namespace

TEST_F(DatabaseAgent, ConnectReportsTheServerAndKeepsItsSecret)
{
    json bad = connectRequest();
    bad["passwd"] = "wrong-secret-4711";
    json a = ask("QV.db.connect", bad);
    EXPECT_EQ(a.value("status", true), false) << a.dump();
    EXPECT_NE(a.value("msg", "").find("Access denied"), std::string::npos) << a.dump();
    EXPECT_EQ(a["server"], "mariadb");

    a = ask("QV.db.connect", {{"server", "pg"}, {"type", "pgsql"}});
    EXPECT_EQ(a, (json{{"server", "pg"}, {"status", false}, {"msg", "Database type not supported!"}}));

    // Commands for a server the agent has no connection to.
    a = askDb("QV.db.add", db(prefix + "db", prefix + "u", {{"passwd", "x"}}));
    EXPECT_EQ(a, (json{{"status", false}, {"msg", "Database 'mariadb' not connected"}, {"server", "mariadb"},
                     {"type", "mysql"}, {"name", prefix + "db"}}));

    a = ask("QV.db.connect", connectRequest());
    ASSERT_EQ(a.value("status", false), true) << a.dump();
    EXPECT_EQ(a["config"]["name"], "MariaDB");
    EXPECT_TRUE(a["config"].contains("have_ssl")) << a.dump();
    EXPECT_FALSE(a.contains("msg"));

    json wrongType = db(prefix + "db", prefix + "u", {{"passwd", "x"}});
    wrongType["type"] = "pgsql";
    a = askDb("QV.db.add", wrongType);
    EXPECT_EQ(a["msg"], "Database type incompatible!");
    EXPECT_FALSE(databaseExists(prefix + "db"));

    // No password of either connect reached the log.
    const std::string text = log();
    EXPECT_EQ(text.find(mariadbtest::server().rootPassword), std::string::npos);
    EXPECT_EQ(text.find("wrong-secret-4711"), std::string::npos);
    EXPECT_NE(text.find("Connecting to MySQL: host='', user='root'"), std::string::npos);
}

// The road of a customer database: its login reaches its own database and
// nothing else, from the hosts the panel allows, and goes with it.
TEST_F(DatabaseAgent, ALoginReachesItsOwnDatabaseOnly)
{
    connect();
    mariadbtest::RawConnection root("", true);
    const std::string other = prefix + "other";
    root.exec("CREATE DATABASE `" + other + "`");
    const std::string name = prefix + "shop";
    const std::string login = prefix + "u1";

    json a = askDb("QV.db.add", db(name, login, {{"passwd", kPassword}, {"hashed", false}, {"external", 0}}));
    EXPECT_EQ(a, (json{{"status", true}, {"server", "mariadb"}, {"type", "mysql"}, {"name", name}}));
    EXPECT_TRUE(databaseExists(name));
    EXPECT_EQ(hostsOf(login), std::vector<std::string>{"localhost"});
    const std::string g = grants(login, "localhost");
    EXPECT_NE(g.find("GRANT ALL PRIVILEGES ON `" + mysqlLike(name) + "`.* TO `" + login + "`@`localhost`"),
        std::string::npos)
        << g;
    EXPECT_EQ(std::count(g.begin(), g.end(), '\n'), 2) << g;

    auto r = asLogin(login, kPassword, "CREATE TABLE t (id INT); INSERT INTO t VALUES (7); SELECT id FROM t", name);
    EXPECT_TRUE(worked(r)) << r.out;
    EXPECT_EQ(r.out, "7\n");
    EXPECT_EQ(visible(login, kPassword), std::set<std::string>{name});
    r = asLogin(login, kPassword, "USE `" + other + "`");
    EXPECT_NE(r.out.find("Access denied"), std::string::npos) << r.out;
    r = asLogin(login, kPassword, "USE mysql");
    EXPECT_NE(r.out.find("Access denied"), std::string::npos) << r.out;
    // From outside there is no account yet.
    EXPECT_TRUE(refused(asLogin(login, kPassword, "SELECT 1", name, true)));

    // Repeating the creation changes nothing.
    a = askDb("QV.db.add", db(name, login, {{"passwd", "another"}}));
    EXPECT_EQ(a.value("status", false), true) << a.dump();
    EXPECT_TRUE(worked(asLogin(login, kPassword, "SELECT 1", name)));
    EXPECT_NE(log().find("Database user '" + login + "' already exists"), std::string::npos);

    a = askDb("QV.db.delete", db(name, login));
    EXPECT_EQ(a, (json{{"status", true}, {"server", "mariadb"}, {"type", "mysql"}, {"name", name}}));
    EXPECT_FALSE(databaseExists(name));
    EXPECT_TRUE(hostsOf(login).empty());
    EXPECT_EQ(root.value("SELECT COUNT(*) FROM mysql.db WHERE User='" + login + "'"), "0");
    EXPECT_TRUE(databaseExists(other));
    // A database that is gone already is no error.
    a = askDb("QV.db.delete", db(name, login));
    EXPECT_EQ(a.value("status", false), true) << a.dump();

    a = askDb("QV.db.add", db(prefix + "x", login, {{"login", login}}));
    EXPECT_EQ(a["msg"], "missing input");
    EXPECT_FALSE(databaseExists(prefix + "x"));
}

// Names and passwords that carry the characters of SQL quoting, the
// server's wildcards, line breaks or the names of what a customer must not
// reach.
TEST_F(DatabaseAgent, HostileNamesStayInsideTheirQuotes)
{
    connect();
    mariadbtest::RawConnection root("", true);
    // Databases the wildcards of the accepted names would cover.
    for (const char* look : {"aXb", "aZZb"})
        root.exec("CREATE DATABASE `" + prefix + look + "`");

    struct Row {
        const char* what;
        std::string name;
        std::string login;
        std::string password;
    };
    const Row accepted[] = {
        {"quote", prefix + "a'b", prefix + "o'u", "x'; DROP USER root@localhost; --"},
        {"backtick", prefix + "a`b", prefix + "b`u", "pw`"},
        {"backslash", prefix + "a\\b", prefix + "c\\u", "pw\\"},
        {"underscore", prefix + "a_b", prefix + "d_u", kPassword},
        {"percent", prefix + "a%b", prefix + "e%u", "%"},
        {"double quote", prefix + "a\"b", prefix + "f\"u", "\"\\\""},
    };
    for (const Row& r : accepted) {
        json a = askDb("QV.db.add", db(r.name, r.login, {{"passwd", r.password}}));
        ASSERT_EQ(a.value("status", false), true) << r.what << " " << a.dump();
        EXPECT_TRUE(databaseExists(r.name)) << r.what;
        EXPECT_EQ(hostsOf(r.login), std::vector<std::string>{"localhost"}) << r.what;
        // The login reaches exactly its own database, by its exact name.
        EXPECT_EQ(visible(r.login, r.password), std::set<std::string>{r.name}) << r.what;
        auto c = asLogin(r.login, r.password, "SELECT DATABASE()", r.name);
        EXPECT_TRUE(worked(c)) << r.what << c.out;
        EXPECT_EQ(c.out, r.name + "\n") << r.what;
        for (const char* look : {"aXb", "aZZb"}) {
            auto d = asLogin(r.login, r.password, "SELECT 1", prefix + look);
            EXPECT_TRUE(refused(d)) << r.what << " " << look << " " << d.out;
        }
    }
    // Root is untouched by the quote row's password.
    EXPECT_EQ(root.value("SELECT COUNT(*) FROM mysql.user WHERE User='root' AND Host='localhost'"), "1");
    for (const Row& r : accepted) {
        json a = askDb("QV.db.delete", db(r.name, r.login));
        EXPECT_EQ(a.value("status", false), true) << r.what << " " << a.dump();
        EXPECT_FALSE(databaseExists(r.name)) << r.what;
        EXPECT_TRUE(hostsOf(r.login).empty()) << r.what;
    }

    // What is refused before any statement runs.
    const std::string taken = prefix + "taken";
    ASSERT_EQ(askDb("QV.db.add", db(taken, prefix + "owner", {{"passwd", "pw"}})).value("status", false), true);
    const Row refused[] = {
        {"line feed in the name", prefix + "a\nb", prefix + "g", "pw"},
        {"line feed in the login", prefix + "n1", prefix + "g\nroot", "pw"},
        {"line feed in the password", prefix + "n2", prefix + "g", "pw\n"},
        {"NUL in the password", prefix + "n3", prefix + "g", std::string("pw\0x", 4)},
        {"option-like name", "-" + prefix, prefix + "g", "pw"},
        {"option-like login", prefix + "n4", "-" + prefix, "pw"},
        {"system schema", "mysql", prefix + "g", "pw"},
        {"system schema, other case", "MySQL", prefix + "g", "pw"},
        {"information schema", "information_schema", prefix + "g", "pw"},
        {"server's own login", prefix + "n5", "root", "pw"},
        {"another customer's database", taken, prefix + "thief", "pw"},
    };
    for (const Row& r : refused) {
        json a = askDb("QV.db.add", db(r.name, r.login, {{"passwd", r.password}}));
        EXPECT_EQ(a.value("status", true), false) << r.what << " " << a.dump();
        EXPECT_FALSE(a.value("msg", "").empty()) << r.what;
        EXPECT_TRUE(hostsOf(r.login).empty() || r.login == "root") << r.what;
    }
    for (const char* n : {"n1", "n2", "n3", "n4", "n5"})
        EXPECT_FALSE(databaseExists(prefix + n)) << n;
    EXPECT_EQ(visible(prefix + "owner", "pw"), std::set<std::string>{taken});
    // Nor can the server's own accounts be changed or dropped.
    json a = askDb("QV.db.update", db(prefix + "n6", "root", {{"passwd", "pw"}, {"external", 0}}));
    EXPECT_EQ(a.value("status", true), false) << a.dump();
    a = askDb("QV.db.delete", db("mysql", prefix + "owner"));
    EXPECT_EQ(a.value("status", true), false) << a.dump();
    a = ask("QV.db.user.delete", db(prefix + "n7", "root", {{"connectfrom", {"localhost"}}}));
    EXPECT_EQ(a.value("status", true), false) << a.dump();
    EXPECT_EQ(root.value("SELECT COUNT(*) FROM mysql.user WHERE User='root' AND Host='localhost'"), "1");
    EXPECT_EQ(root.value("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME='mysql'"), "1");
}

// External access: "%" (with TLS required for 2) and the networks of the
// service's access list become accounts, and an update moves them.
TEST_F(DatabaseAgent, UpdateMovesTheAccountsToTheHostsAsked)
{
    connect();
    const std::string name = prefix + "ext";
    const std::string login = prefix + "x";
    json a = askDb("QV.db.add", db(name, login, {{"passwd", "first"}, {"external", 2},
                                                   {"connectfrom", {"192.168.10.7/24", "192.168.10.0/24"}}}));
    ASSERT_EQ(a.value("status", false), true) << a.dump();
    EXPECT_EQ(hostsOf(login), (std::vector<std::string>{"%", "192.168.10.0/255.255.255.0", "localhost"}));
    EXPECT_NE(grants(login, "%").find("REQUIRE SSL"), std::string::npos) << grants(login, "%");
    EXPECT_EQ(grants(login, "localhost").find("REQUIRE SSL"), std::string::npos);

    // A new password for every account kept; "%" goes with external 0, the
    // old network goes, the loopback network comes.
    a = askDb("QV.db.update",
        db(name, login, {{"passwd", "second"}, {"hashed", false}, {"external", 0}, {"connectfrom", {"127.0.0.0/8"}}}));
    ASSERT_EQ(a, (json{{"status", true}, {"server", "mariadb"}, {"type", "mysql"}, {"name", name}}));
    EXPECT_EQ(hostsOf(login), (std::vector<std::string>{"127.0.0.0/255.0.0.0", "localhost"}));
    EXPECT_TRUE(worked(asLogin(login, "second", "SELECT 1", name)));
    EXPECT_TRUE(refused(asLogin(login, "first", "SELECT 1", name)));
    auto tcp = asLogin(login, "second", "SELECT DATABASE()", name, true);
    EXPECT_TRUE(worked(tcp)) << tcp.out;

    // Without a password, accounts made now take the stored one.
    a = askDb("QV.db.update", db(name, login, {{"external", 1}}));
    ASSERT_EQ(a.value("status", false), true) << a.dump();
    EXPECT_EQ(hostsOf(login), (std::vector<std::string>{"%", "localhost"}));
    EXPECT_EQ(grants(login, "%").find("REQUIRE SSL"), std::string::npos);
    tcp = asLogin(login, "second", "SELECT 1", name, true);
    EXPECT_TRUE(worked(tcp)) << tcp.out;
    EXPECT_TRUE(worked(asLogin(login, "second", "SELECT 1", name)));

    a = askDb("QV.db.update", db(name, login, {{"passwd", "third"}}));
    EXPECT_EQ(a.value("status", true), false) << a.dump();
    EXPECT_TRUE(worked(asLogin(login, "second", "SELECT 1", name)));

    a = askDb("QV.db.update", db(name, prefix + "nobody", {{"external", 0}}));
    EXPECT_EQ(a["msg"], "Can't update external permissions for database '" + name + "' - no password found for '" +
                            prefix + "nobody'@'localhost'");

    a = askDb("QV.db.add", db(prefix + "bad", prefix + "y", {{"passwd", "pw"}, {"connectfrom", {"no-network"}}}));
    EXPECT_EQ(a.value("status", true), false) << a.dump();
    // Nothing is made: a database without its grant could not be taken by
    // the repeated command.
    EXPECT_FALSE(databaseExists(prefix + "bad"));
    EXPECT_TRUE(hostsOf(prefix + "y").empty());
}

// A database the server has already is handed to a new login only when the
// panel made it for that login: one made by hand, or left behind by a
// removed row, keeps its data from whoever asks for its name.
TEST_F(DatabaseAgent, ADatabaseThePanelDidNotMakeIsNotHandedOver)
{
    connect();
    mariadbtest::RawConnection root("", true);
    const std::string login = prefix + "new";
    struct Case {
        const char* what;
        std::string name;
        std::string setup;
    };
    const std::string byHand = prefix + "hand";
    const std::string leftOver = prefix + "left";
    const std::string wild = prefix + "w_d";
    const Case cases[] = {
        {"made by hand", byHand, "CREATE DATABASE `" + byHand + "`"},
        {"left by a removed login", leftOver, "CREATE DATABASE `" + leftOver + "`"},
        {"name with a wildcard", wild, "CREATE DATABASE `" + wild + "`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        root.exec(c.setup);
        root.exec("CREATE TABLE `" + c.name + "`.secrets (v VARCHAR(20))");
        root.exec("INSERT INTO `" + c.name + "`.secrets VALUES ('s3cret')");
    }
    // The left-over database's old login is gone, its privilege row with it.
    root.exec("CREATE USER '" + prefix + "gone'@'localhost' IDENTIFIED BY 'pw'");
    root.exec("GRANT ALL ON `" + leftOver + "`.* TO '" + prefix + "gone'@'localhost'");
    root.exec("DROP USER '" + prefix + "gone'@'localhost'");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json a = askDb("QV.db.add", db(c.name, login, {{"passwd", "pw"}}));
        EXPECT_EQ(a.value("status", true), false) << a.dump();
        EXPECT_EQ(a.value("msg", ""),
            "Database '" + c.name + "' exists already on the server and was not made for this login");
        EXPECT_EQ(a["name"], c.name);
    }
    // A change of the refused row would make the login's accounts with
    // their grants; its removal would drop the database.
    json a = askDb("QV.db.update", db(byHand, login, {{"passwd", "pw"}, {"external", 1}}));
    EXPECT_EQ(a.value("msg", ""),
        "Database '" + byHand + "' exists already on the server and was not made for this login");
    a = askDb("QV.db.delete", db(byHand, login));
    EXPECT_EQ(a.value("status", false), true) << a.dump();
    EXPECT_TRUE(databaseExists(byHand));
    // The refused login got no account and no grant, so it reads nothing.
    EXPECT_TRUE(hostsOf(login).empty());
    EXPECT_EQ(root.value("SELECT COUNT(*) FROM mysql.db WHERE User='" + login + "'"), "0");
    EXPECT_TRUE(refused(asLogin(login, "pw", "SELECT v FROM secrets", byHand)));
    EXPECT_EQ(root.value("SELECT v FROM `" + byHand + "`.secrets"), "s3cret");

    // The panel's own database, created again because the first answer was
    // lost, is still the login's.
    const std::string own = prefix + "own";
    ASSERT_EQ(askDb("QV.db.add", db(own, login, {{"passwd", "pw"}})).value("status", false), true);
    ASSERT_TRUE(worked(asLogin(login, "pw", "CREATE TABLE t (v INT); INSERT INTO t VALUES (5)", own)));
    a = askDb("QV.db.add", db(own, login, {{"passwd", "pw"}}));
    EXPECT_EQ(a.value("status", false), true) << a.dump();
    auto r = asLogin(login, "pw", "SELECT v FROM t", own);
    EXPECT_TRUE(worked(r)) << r.out;
    EXPECT_EQ(r.out, "5\n");
}

// A creation whose account the server refuses leaves nothing that would
// make its repetition look like a foreign database.
TEST_F(DatabaseAgent, ACreationRefusedHalfWayCanBeRepeated)
{
    connect();
    const std::string name = prefix + "retry";
    const std::string login = prefix + "retry";
    // Not a stored hash the server accepts: the account is refused.
    json a = askDb("QV.db.add", db(name, login, {{"passwd", "no-hash"}, {"hashed", true}}));
    ASSERT_EQ(a.value("status", true), false) << a.dump();
    EXPECT_FALSE(databaseExists(name));

    a = askDb("QV.db.add", db(name, login, {{"passwd", "pw"}}));
    EXPECT_EQ(a.value("status", false), true) << a.dump();
    EXPECT_TRUE(databaseExists(name));
    EXPECT_TRUE(worked(asLogin(login, "pw", "CREATE TABLE t (v INT)", name)));
}

// A login that still has rights on another database keeps its accounts
// when one of its databases goes; with its last database they all go.
TEST_F(DatabaseAgent, DeleteKeepsALoginThatServesAnotherDatabase)
{
    connect();
    const std::string first = prefix + "one_1";
    const std::string second = prefix + "two";
    const std::string login = prefix + "shared";
    ASSERT_EQ(askDb("QV.db.add", db(first, login, {{"passwd", "pw"}, {"external", 1}})).value("status", false), true);
    ASSERT_EQ(askDb("QV.db.add", db(second, prefix + "other", {{"passwd", "pw"}})).value("status", false), true);
    mariadbtest::RawConnection root("", true);
    root.exec("GRANT ALL ON `" + second + "`.* TO '" + login + "'@'localhost'");

    json a = askDb("QV.db.delete", db(first, login));
    ASSERT_EQ(a.value("status", false), true) << a.dump();
    EXPECT_EQ(hostsOf(login), (std::vector<std::string>{"%", "localhost"}));
    // The rows of the dropped database (whose name holds a "_") went with it.
    EXPECT_EQ(root.value("SELECT GROUP_CONCAT(Db) FROM mysql.db WHERE User='" + login + "'"), second);
    EXPECT_EQ(visible(login, "pw"), std::set<std::string>{second});
    EXPECT_NE(log().find("still in use with other databases"), std::string::npos);

    a = askDb("QV.db.delete", db(second, login));
    ASSERT_EQ(a.value("status", false), true) << a.dump();
    EXPECT_TRUE(hostsOf(login).empty());
}

TEST_F(DatabaseAgent, FurtherLoginsOfADatabase)
{
    connect();
    const std::string name = prefix + "app";
    ASSERT_EQ(askDb("QV.db.add", db(name, prefix + "main", {{"passwd", "pw"}})).value("status", false), true);
    const std::string login = prefix + "tmp";
    json request = db(name, login,
        {{"passwd", kPassword}, {"connectfrom", {"localhost", "%", "10.1.2.3/24", "10.1.2.0/24"}}});
    json a = ask("QV.db.user.create", request);
    EXPECT_EQ(a, (json{{"status", true}, {"msg", "OK. User created"}, {"login", login},
                     {"connectfrom", request["connectfrom"]}, {"server", "mariadb"}, {"type", "mysql"},
                     {"name", name}}));
    EXPECT_EQ(hostsOf(login), (std::vector<std::string>{"%", "10.1.2.0/255.255.255.0", "localhost"}));
    EXPECT_EQ(visible(login, kPassword), std::set<std::string>{name});

    a = ask("QV.db.user.create", db(name, prefix + "none", {{"passwd", "pw"}}));
    EXPECT_EQ(a["msg"], "OK. User created");
    EXPECT_TRUE(a["connectfrom"].is_null());
    a = ask("QV.db.user.create", db(name, prefix + "net", {{"passwd", "pw"}, {"connectfrom", {"localhost", "x/9"}}}));
    EXPECT_EQ(a.value("status", true), false) << a.dump();
    EXPECT_FALSE(a.contains("login"));
    EXPECT_TRUE(hostsOf(prefix + "net").empty());
    a = ask("QV.db.user.create", db("mysql", prefix + "net", {{"passwd", "pw"}, {"connectfrom", {"localhost"}}}));
    EXPECT_EQ(a.value("status", true), false) << a.dump();
    EXPECT_TRUE(hostsOf(prefix + "net").empty());

    a = ask("QV.db.user.delete", db(name, login, {{"connectfrom", {"localhost", "%", "10.1.2.0/24"}}}));
    EXPECT_EQ(a.value("msg", ""), "OK. User deleted") << a.dump();
    EXPECT_TRUE(hostsOf(login).empty());
    // An account that is not there is the server's error.
    a = ask("QV.db.user.delete", db(name, login, {{"connectfrom", {"localhost"}}}));
    EXPECT_EQ(a.value("status", true), false) << a.dump();
    EXPECT_NE(a.value("msg", "").find("DROP USER"), std::string::npos) << a.dump();

    // Without "server" the router's error answer, with the request's names.
    a = ask("QV.db.user.create", {{"type", "mysql"}, {"name", name}, {"login", login}});
    EXPECT_EQ(a["success"], false) << a.dump();
    EXPECT_EQ(a["login"], login);
}

TEST_F(DatabaseAgent, StatisticsReportEachDatabase)
{
    const std::string name = prefix + "stats";
    mariadbtest::RawConnection root("", true);
    root.exec("CREATE DATABASE `" + name + "`");
    root.exec("CREATE DATABASE `" + prefix + "empty`");
    root.exec("CREATE TABLE `" + name + "`.a (id INT PRIMARY KEY) ENGINE=InnoDB");
    root.exec("CREATE TABLE `" + name + "`.b (id INT PRIMARY KEY) ENGINE=InnoDB");
    root.exec("INSERT INTO `" + name + "`.a VALUES (1), (2), (3)");
    root.exec("ANALYZE TABLE `" + name + "`.a");

    json request = connectRequest();
    request["stats"] = 1;
    const size_t from = panel->count();
    json a = ask("QV.db.connect", request);
    ASSERT_EQ(a.value("status", false), true) << a.dump();
    Packet report;
    ASSERT_TRUE(panel->waitForCmd("MYSQLSTATS", &report, 30, from)) << log();
    EXPECT_EQ(report.taskId, 0u);
    ASSERT_TRUE(report.data.is_array());
    json mine, empty;
    for (const auto& row : report.data) {
        EXPECT_NE(row["db"], "mysql");
        EXPECT_NE(row["db"], "information_schema");
        if (row["db"] == name)
            mine = row;
        if (row["db"] == prefix + "empty")
            empty = row;
    }
    ASSERT_TRUE(mine.is_object()) << report.data.dump();
    EXPECT_EQ(mine["tables"], 2);
    EXPECT_EQ(mine["rows"], 3);
    EXPECT_GT(mine["size"].get<int64_t>(), 0);
    EXPECT_EQ(empty, (json{{"db", prefix + "empty"}, {"tables", 0}, {"rows", 0}, {"size", 0}}));

    // An interval that is no number fails the connect after the connection
    // was made: it stays in use, and the timer runs on.
    request["stats"] = "often";
    a = ask("QV.db.connect", request);
    EXPECT_EQ(a.value("status", true), false) << a.dump();
    EXPECT_FALSE(a.value("msg", "").empty());
    EXPECT_EQ(askDb("QV.db.add", db(prefix + "after", prefix + "af", {{"passwd", "pw"}})).value("status", false), true);
    const size_t later = panel->count();
    EXPECT_TRUE(panel->waitForCmd("MYSQLSTATS", nullptr, 30, later)) << log();

    // A second connect with a new interval replaces the timer; reports go
    // on.
    request["stats"] = 2;
    ASSERT_EQ(ask("QV.db.connect", request).value("status", false), true);
    const size_t after = panel->count();
    EXPECT_TRUE(panel->waitForCmd("MYSQLSTATS", nullptr, 30, after)) << log();
    // The run logs its next time after its report is sent.
    EXPECT_TRUE(waitFor([&] { return log().find("next run in 2 seconds") != std::string::npos; }, 30)) << log();
}

// The workers run commands for one server side by side while the panel
// connects again: each command has the connection to itself, and a
// replaced connection is closed only when no command uses it.
TEST_F(DatabaseAgent, CommandsOfOneServerWaitForEachOtherAndForAReconnect)
{
    connect();
    const size_t from = panel->count();
    const int n = 8;
    for (int i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        ASSERT_TRUE(panel->send(
            "QV.db.add", db(prefix + "par" + k, prefix + "p" + k, {{"passwd", "pw" + k}, {"external", 1}}), ++lastTask));
        if (i % 3 == 1) {
            ASSERT_TRUE(panel->send("QV.db.connect", connectRequest(), ++lastTask));
        }
    }
    auto answers = [&] {
        std::vector<Packet> out;
        const auto all = panel->packets();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].cmd == "QV.db.add.status" || all[i].cmd == "QV.db.connect.status")
                out.push_back(all[i]);
        return out;
    };
    ASSERT_TRUE(waitFor([&] { return answers().size() >= n + 3; }, 60)) << log();
    for (const auto& p : answers()) {
        EXPECT_EQ(p.data.value("status", false), true) << p.data.dump();
    }
    for (int i = 0; i < n; ++i) {
        const std::string name = prefix + "par" + std::to_string(i);
        EXPECT_EQ(visible(prefix + "p" + std::to_string(i), "pw" + std::to_string(i)), std::set<std::string>{name});
        EXPECT_EQ(hostsOf(prefix + "p" + std::to_string(i)), (std::vector<std::string>{"%", "localhost"}));
    }
}

TEST_F(DatabaseAgent, AMalformedDumpIsAnsweredWithItsTask)
{
    json a = ask("QV.db.dump", {{"random", 77}, {"database", prefix + "d"}, {"host", "localhost"},
                                   {"username", "u"}, {"password", "p"}});
    EXPECT_EQ(a, (json{{"success", false}, {"detail", "Internal error"}, {"httpStatus", 500}, {"random", 77}}));
    a = ask("QV.db.dump", {{"database", prefix + "d"}});
    EXPECT_EQ(a, (json{{"success", false}, {"detail", "Internal error"}, {"httpStatus", 500}}));
}

// The quoting assumes backslash escapes; a session of a server configured
// with NO_BACKSLASH_ESCAPES gets them back before quoted texts are sent.
TEST(DatabaseAgentSession, QuotedTextsKeepTheirBackslashesWhateverTheServersMode)
{
    DB::Driver driver("mysql", QV_DB_DRIVER_BUILD_DIR);
    driver.threadInit();
    const auto& s = mariadbtest::server();
    {
        std::unique_ptr<DB::Connection> conn(driver.connect(
            nullptr, "mysql", "root", s.rootPassword.c_str(), ("socket=" + s.socket).c_str()));
        auto value = [&conn](const std::string& sql) {
            auto st = conn->prepare_passthrough("mysql", sql.c_str(), -1);
            st->execute();
            DB::Row* row = st->fetchRow();
            return std::string(row && row->string(static_cast<unsigned short>(0))
                    ? row->string(static_cast<unsigned short>(0))
                    : "NULL");
        };
        const std::string text = "a\\'; SELECT 'b";
        dbservers::run(*conn, "SET SESSION sql_mode='NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES'");
        EXPECT_THROW(value("SELECT " + mysqltext::literal(text)), DB::DBException);
        dbservers::ensureBackslashEscapes(*conn);
        EXPECT_EQ(value("SELECT " + mysqltext::literal(text)), text);
        EXPECT_EQ(value("SELECT @@SESSION.sql_mode"), "STRICT_TRANS_TABLES");
    }
    driver.threadCleanup();
}

} // namespace databaseagent_test
