// The database road through the real programs: the panel host's own agent
// finds the host's MariaDB (the suite's server, whose configuration and
// socket the test lays under the private root), the administrator hands it
// to the panel with its root login through REST, and a customer's API key
// makes, changes and removes a database that the mysql client, logged in
// as the database's login, proves on the server itself.

#include "HostFtpDbRoad.h"

#include "MariaDbTestServer.h"
#include "ServiceApiKey.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace databaseroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class DatabaseRoad : public HostFtpDbRoad {
protected:
    void SetUp() override
    {
        HostFtpDbRoad::SetUp();
        stem = "qvr" + std::to_string(::getpid() % 100000) + "n";
        dropDatabasesOf(stem);
        ASSERT_NO_FATAL_FAILURE(databaseServerOfTheHost());
    }

    void TearDown() override
    {
        HostFtpDbRoad::TearDown();
        dropDatabasesOf(stem);
    }

    // The panel with the host's database server handed to it with its root
    // login, the loopback let in as a customer's program would come.
    void manageHostsServer()
    {
        startPanel();
        ASSERT_NO_FATAL_FAILURE(manageHostsDatabaseServer());
        json listed = api("GET", "/servers/localhost/db");
        ASSERT_EQ(listed["status"], 200) << listed.dump();
        EXPECT_NE(listed["text"].get<std::string>().find("MariaDB"), std::string::npos) << listed.dump();
        // The root login is kept sealed and never shown.
        const std::string rootPassword = mariadbtest::server().rootPassword;
        json service = api("GET", "/servers/localhost/db/mysql");
        ASSERT_EQ(service["status"], 200) << service.dump();
        EXPECT_EQ(service["text"].get<std::string>().find(rootPassword), std::string::npos);
        EXPECT_EQ(query("SELECT COUNT(*) FROM DBSERVERS WHERE DBS_PASSWORD LIKE '%" + rootPassword + "%'"), "0\n");
        EXPECT_GT(std::stoul(query("SELECT COUNT(*) FROM DBCONFIG")), 0u) << log();
    }

    std::string stem;
};

// The scripts' view of the host's database server, run by qvlua as the
// agent's workers run them, for configurations under a private root.
class DatabaseScripts : public ::testing::Test {
protected:
    // The printed answers of `call` after the main script with the root set.
    std::string lua(const std::string& call)
    {
        const std::string script = root.path() + "/test.lua";
        std::ofstream(script) << "QV.quintovale.root = " << luaText(root.path()) << "\n"
                              << "dofile(QV.quintovale.lua_path .. '/quintovale.lua')\n"
                              << "local t = table.pack(" << call << ")\n"
                              << "local o = {} for i = 1, t.n do o[#o + 1] = tostring(t[i]) end\n"
                              << "print('RESULT ' .. table.concat(o, ' '))\n";
        auto r = testsupport::run({"/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            "QV_LUA_PATH=" QV_LUA_SOURCE_DIR, QVLUA_BIN, script});
        const size_t at = r.out.find("RESULT ");
        return at == std::string::npos ? "no result: " + r.out : r.out.substr(at + 7, r.out.find('\n', at) - at - 7);
    }

    testsupport::TempDir root{"qvdbscripts"};
};

} // namespace

// The socket comes from the server's own sections of the configuration,
// under the root; one that would add a driver option or leave the layout is
// refused, and without a configuration nothing is found.
TEST_F(DatabaseScripts, TheSocketIsTheOneTheServersConfigurationNamesUnderTheRoot)
{
    const std::string r = root.path();
    struct Case {
        const char* config;
        std::string socket;
    } cases[] = {
        {"[mysqld]\nsocket = /run/qvdb.sock\n", "true " + r + "/run/qvdb.sock"},
        {"[client]\nsocket = /tmp/client.sock\n[server]\n  socket=\"/run/server.sock\"\n",
            "true " + r + "/run/server.sock"},
        {"[client]\nsocket = /tmp/client.sock\n", "true " + r + "/run/mysqld/mysqld.sock"},
        {"[mysqld]\nsocket = /run/a.sock,port=1\n", "false socket path not usable: /run/a.sock,port=1"},
        {"[mysqld]\nsocket = run/relative.sock\n", "false socket is not an absolute path: run/relative.sock"},
        {"[mysqld]\nsocket = /run/../etc/shadow\n", "false socket may not hold '.' or '..' segments: /run/../etc/shadow"},
    };
    std::filesystem::create_directories(r + "/etc/mysql");
    for (const Case& c : cases) {
        std::ofstream(r + "/etc/mysql/my.cnf") << c.config;
        EXPECT_EQ(lua("QV.db.socket()"), c.socket) << c.config;
    }
    EXPECT_EQ(lua("#QV.db.detect()"), "1");
    EXPECT_EQ(lua("QV.db.detect()[1].type, QV.db.detect()[1].config"), "mariadb " + r + "/etc/mysql/my.cnf");

    std::filesystem::remove(r + "/etc/mysql/my.cnf");
    EXPECT_EQ(lua("QV.db.socket()"), "false no database server configuration " + r + "/etc/mysql/my.cnf");
    EXPECT_EQ(lua("#QV.db.detect()"), "0");
}

TEST_F(DatabaseRoad, ACustomersDatabaseIsMadeChangedAndRemovedOnTheRealServer)
{
    ASSERT_NO_FATAL_FAILURE(manageHostsServer());
    // Two customers with a contract of databases each.
    const std::string first = makeCustomer("D100"), second = makeCustomer("D200");
    const std::string shop = uniqueName("qvr"), other = uniqueName("qvr");
    // The contracts' features give the customers the API and the database
    // right, as a provider gives them.
    for (const auto& [customer, contract] : {std::pair{first, shop}, std::pair{second, other}}) {
        json made = makeWebContract(customer, contract, 100,
                                    {{"dbserver", "localhost"}, {"databases", 3}, {"api", true}});
        ASSERT_EQ(made["status"], 201) << made.dump() << log();
    }
    const std::string firstKey = customerKey(first), secondKey = customerKey(second);

    // A database of each customer's contract; the panel puts the
    // contract's name in front of the names asked for.
    auto make = [&](const std::string& key, const std::string& contract, const std::string& password,
                    std::string& name, std::string& login) {
        json created = apiAs(key, "POST", "/databases",
            {{"account", contract}, {"name", "shop"}, {"login", "admin"}, {"password", password}});
        EXPECT_EQ(created["status"], 201) << created.dump() << log();
        std::string path = created["location"].get<std::string>();
        path = path.substr(std::min(path.find("/databases/"), path.size()));
        json read = apiAs(key, "GET", path);
        EXPECT_EQ(read["status"], 200) << read.dump();
        name = read["body"]["data"].value("name", "");
        login = read["body"]["data"].value("login", "");
        EXPECT_EQ(read["text"].get<std::string>().find(password), std::string::npos) << read.dump();
        return path;
    };
    std::string name, login, otherName, otherLogin;
    const std::string path = make(firstKey, shop, "Shop pw: 1", name, login);
    // The second customer's own database, beside it on the same server.
    make(secondKey, other, "Other pw: 2", otherName, otherLogin);
    ASSERT_FALSE(HasFailure());
    // Both names begin with the contract's, so that the clean-up finds them.
    for (const auto& [made, contract] : {std::pair{name, shop}, std::pair{login, shop}, std::pair{otherName, other},
             std::pair{otherLogin, other}})
        ASSERT_EQ(made.rfind(contract, 0), 0u) << made << " " << contract;

    ASSERT_TRUE(waitFor([&] { return worked(asLogin(login, "Shop pw: 1", "SELECT 1", name)); }))
        << asLogin(login, "Shop pw: 1", "SELECT 1", name).out << query("SELECT DB_NAME, DB_STATUS, DB_STATUSMSG FROM DBS")
        << log();
    ASSERT_TRUE(waitFor([&] { return worked(asLogin(otherLogin, "Other pw: 2", "SELECT 1", otherName)); }))
        << query("SELECT DB_NAME, DB_STATUS, DB_STATUSMSG FROM DBS") << log();
    // The login sees its own database and no other customer's.
    auto shown = asLogin(login, "Shop pw: 1", "SHOW DATABASES");
    ASSERT_TRUE(worked(shown)) << shown.out;
    EXPECT_EQ(shown.out, "information_schema\n" + name + "\n");
    EXPECT_FALSE(worked(asLogin(login, "Shop pw: 1", "SELECT 1", otherName)));

    // The other customer's key finds nothing there, whatever it asks.
    for (const char* method : {"GET", "PATCH", "DELETE"}) {
        json foreign = apiAs(secondKey, method, path, std::string(method) == "PATCH" ? json{{"password", "Taken 3"}}
                                                                                    : json(nullptr));
        EXPECT_EQ(foreign["status"], 404) << method << " " << foreign.dump();
    }
    EXPECT_TRUE(worked(asLogin(login, "Shop pw: 1", "SELECT 1", name)));

    // A new password: the old one is refused, the new one works.
    json changed = apiAs(firstKey, "PATCH", path, {{"password", "New shop pw: 4"}});
    ASSERT_EQ(changed["status"], 204) << changed.dump() << log();
    ASSERT_TRUE(waitFor([&] { return worked(asLogin(login, "New shop pw: 4", "SELECT 1", name)); }))
        << query("SELECT DB_NAME, DB_STATUS, DB_STATUSMSG FROM DBS") << log();
    EXPECT_FALSE(worked(asLogin(login, "Shop pw: 1", "SELECT 1", name)));

    // Removed: the database and its login leave the server, the panel
    // forgets them, and the other customer's stays.
    json removed = apiAs(firstKey, "DELETE", path);
    ASSERT_TRUE(removed["status"] == 200 || removed["status"] == 204) << removed.dump() << log();
    EXPECT_TRUE(waitFor([&] { return onServer("database", name) == "0" && onServer("login", login) == "0"; }))
        << log();
    EXPECT_TRUE(waitFor([&] { return query("SELECT COUNT(*) FROM DBS WHERE DB_NAME='" + name + "'") == "0\n"; }))
        << query("SELECT DB_NAME, DB_STATUS, DB_STATUSMSG FROM DBS");
    EXPECT_EQ(apiAs(firstKey, "GET", path)["status"], 404);
    EXPECT_TRUE(worked(asLogin(otherLogin, "Other pw: 2", "SELECT 1", otherName)));
}

// The dump through the real programs: a customer's key fetches its
// database with curl as a gzip file, which the mysql client loads into a
// fresh database with equal rows. The agent's mysqldump reaches the
// server through the socket the host's configuration names under the
// root, as the temporary login of that database alone; the login and the
// option file are gone afterwards, and another customer's key gets
// nothing.
TEST_F(DatabaseRoad, ADumpLoadsIntoAFreshDatabaseWithEqualRows)
{
    ASSERT_NO_FATAL_FAILURE(manageHostsServer());
    const std::string first = makeCustomer("D300"), second = makeCustomer("D400");
    const std::string shop = uniqueName("qvr"), other = uniqueName("qvr");
    for (const auto& [customer, contract] : {std::pair{first, shop}, std::pair{second, other}}) {
        json made = makeWebContract(customer, contract, 100,
                                    {{"dbserver", "localhost"}, {"databases", 3}, {"api", true}});
        ASSERT_EQ(made["status"], 201) << made.dump() << log();
    }
    const std::string key = customerKey(first), otherKey = customerKey(second);
    json created = apiAs(key, "POST", "/databases",
        {{"account", shop}, {"name", "shop"}, {"login", "admin"}, {"password", "Shop pw: 1"}});
    ASSERT_EQ(created["status"], 201) << created.dump() << log();
    std::string path = created["location"].get<std::string>();
    path = path.substr(std::min(path.find("/databases/"), path.size()));
    json read = apiAs(key, "GET", path);
    const std::string name = read["body"]["data"].value("name", ""), login = read["body"]["data"].value("login", "");
    ASSERT_TRUE(waitFor([&] { return worked(asLogin(login, "Shop pw: 1", "SELECT 1", name)); }))
        << query("SELECT DB_NAME, DB_STATUS, DB_STATUSMSG FROM DBS") << log();
    auto filled = asLogin(login, "Shop pw: 1",
        "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(100), b BLOB); "
        "INSERT INTO t VALUES (1, 'plain', NULL), (2, 'it''s \"quoted\" \\\\ back', 0x00ff0a0d), (3, 'ünïcödé', '');",
        name);
    ASSERT_TRUE(worked(filled)) << filled.out;

    // curl as a customer's download would run it.
    const auto& s = mariadbtest::server();
    const std::string file = tmp / "dump.sql.gz", head = tmp / "dump.head";
    auto fetch = [&](const std::string& with) {
        return testsupport::run({"/usr/bin/curl", "-sk", "-m", "60", "-o", file, "-D", head, "-w", "%{http_code}",
            "-H", "Authorization: Bearer " + with, "https://127.0.0.1:" + std::to_string(httpsPort) +
                "/quintovale/api/v1" + path + "/dump"});
    };
    auto got = fetch(key);
    ASSERT_EQ(got.out, "200") << readFile(head) << readFile(file).substr(0, 300) << log();
    const std::string headers = readFile(head);
    EXPECT_NE(headers.find("attachment; filename=\"" + name + "."), std::string::npos) << headers;
    EXPECT_NE(headers.find(".sql.gz\""), std::string::npos) << headers;
    EXPECT_NE(headers.find("no-store"), std::string::npos) << headers;
    EXPECT_EQ(readFile(file).substr(0, 2), "\x1f\x8b");

    const std::string copy = stem + "copy";
    {
        mariadbtest::RawConnection root("", true);
        root.exec("CREATE DATABASE `" + copy + "`");
    }
    const std::string opt = tmp / "restore.cnf";
    std::ofstream(opt) << "[client]\nuser=root\npassword=\"" << s.rootPassword << "\"\nsocket=" << s.socket << "\n";
    ::chmod(opt.c_str(), 0600);
    auto loaded = testsupport::run({"/bin/sh", "-c", "gunzip -c " + file + " | mysql --defaults-extra-file=" + opt +
        " " + copy});
    ASSERT_EQ(loaded.status, 0) << loaded.out;
    const std::string rows = "SELECT GROUP_CONCAT(CONCAT_WS('|', id, HEX(v), HEX(b)) ORDER BY id) FROM t";
    {
        mariadbtest::RawConnection original(name, true), restored(copy, true);
        EXPECT_EQ(restored.value(rows), original.value(rows));
        EXPECT_EQ(restored.value("SELECT COUNT(*) FROM t"), "3");
    }

    // Only the database's own login keeps a right on it, and no option
    // file is left in the program's run directory.
    EXPECT_TRUE(waitFor([&] {
        mariadbtest::RawConnection root("", true);
        return root.value("SELECT COUNT(*) FROM mysql.db WHERE Db='" + name + "' AND User<>'" + login + "'") == "0";
    })) << query("SELECT DB_LOGIN, DB_STATUS, DB_INTERNAL FROM DBS") << log();
    // The row goes when the panel books the agent's answer, which comes
    // after the server dropped the login.
    EXPECT_TRUE(waitFor([&] { return query("SELECT COUNT(*) FROM DBS WHERE DB_INTERNAL=1") == "0\n"; }))
        << query("SELECT DB_LOGIN, DB_STATUS, DB_INTERNAL FROM DBS") << log();
    for (const auto& entry : std::filesystem::directory_iterator(std::string(tmp / "run")))
        EXPECT_EQ(entry.path().filename().string().rfind(".mysqldump.ini.", 0), std::string::npos) << entry.path();

    auto foreign = fetch(otherKey);
    EXPECT_EQ(foreign.out, "404") << readFile(file).substr(0, 300);

    // The file's stamp is the caller's local time: the user's zone, and
    // Kiritimati's (14 hours ahead of UTC) once the user has that one.
    auto stamp = [&] {
        const std::string h = readFile(head), mark = "filename=\"" + name + ".";
        const size_t at = h.find(mark);
        return at == std::string::npos ? std::string() : h.substr(at + mark.size(), 11);
    };
    auto hourIn = [](const std::string& zone) {
        return testsupport::run({"/usr/bin/env", "TZ=" + zone, "/bin/date", "+%Y%m%d-%H"}).out.substr(0, 11);
    };
    auto firstLine = [](std::string text) { return text.substr(0, text.find('\n')); };
    const std::string user = firstLine(query("SELECT U_LOGIN FROM USERS, CUSTOMERS WHERE U_CUSTOMERID=CUST_ID AND "
                                             "CUST_CID='" + first + "' ORDER BY U_ID"));
    const std::string own = firstLine(query("SELECT COALESCE(TZ_NAME, 'Europe/Berlin') FROM USERS LEFT JOIN TIMEZONES "
                                            "ON (U_TIMEZONE=TZ_ID) WHERE U_LOGIN='" + user + "'"));
    for (const std::string& zone : {own, std::string("Pacific/Kiritimati")}) {
        if (zone != own) {
            json zoned = api("PATCH", "/customers/" + first + "/users/" + user, {{"timezone", zone}});
            ASSERT_EQ(zoned["status"], 204) << zoned.dump();
        }
        const std::string before = hourIn(zone);
        ASSERT_EQ(fetch(key).out, "200") << log();
        const std::string after = hourIn(zone);
        EXPECT_TRUE(stamp() == before || stamp() == after) << zone << ": " << stamp() << " " << before;
    }
}

// A dump whose mysqldump fails is never a complete download: one that fails
// before anything went out (a view whose table was dropped fails the dump's
// table locks) is answered with the error's status; one killed while its
// rows stream ends before its last chunk, and curl says so.
TEST_F(DatabaseRoad, AFailedDumpIsNeverACompleteDownload)
{
    ASSERT_NO_FATAL_FAILURE(manageHostsServer());
    const std::string customer = makeCustomer("D500");
    const std::string contract = uniqueName("qvr");
    json made = makeWebContract(customer, contract, 100, {{"dbserver", "localhost"}, {"databases", 3}, {"api", true}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    const std::string key = customerKey(customer);
    json created = apiAs(key, "POST", "/databases",
        {{"account", contract}, {"name", "broken"}, {"login", "admin"}, {"password", "Broken pw: 1"}});
    ASSERT_EQ(created["status"], 201) << created.dump() << log();
    std::string path = created["location"].get<std::string>();
    path = path.substr(std::min(path.find("/databases/"), path.size()));
    json read = apiAs(key, "GET", path);
    const std::string name = read["body"]["data"].value("name", ""), login = read["body"]["data"].value("login", "");
    ASSERT_TRUE(waitFor([&] { return worked(asLogin(login, "Broken pw: 1", "SELECT 1", name)); }))
        << query("SELECT DB_NAME, DB_STATUS, DB_STATUSMSG FROM DBS") << log();
    // Rows that gzip cannot shrink much: far more than the sockets between
    // mysqldump and curl hold.
    auto filled = asLogin(login, "Broken pw: 1",
        "CREATE TABLE a (id INT PRIMARY KEY, v VARCHAR(200)); "
        "INSERT INTO a SELECT seq, CONCAT(SHA2(seq, 256), SHA2(seq + 1, 256), RAND()) FROM seq_1_to_200000; "
        "CREATE TABLE gone (id INT); CREATE VIEW zv AS SELECT id FROM gone; DROP TABLE gone;",
        name);
    ASSERT_TRUE(worked(filled)) << filled.out;

    const std::string file = tmp / "broken.sql.gz";
    const std::string target =
        "https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale/api/v1" + path + "/dump";
    auto got = testsupport::run({"/usr/bin/curl", "-sk", "-m", "60", "-o", file, "-w", "%{http_code}", "-H",
        "Authorization: Bearer " + key, target});
    EXPECT_EQ(got.out, "500") << got.status << " " << readFile(file).substr(0, 300) << log();

    auto dropped = asLogin(login, "Broken pw: 1", "DROP VIEW zv", name);
    ASSERT_TRUE(worked(dropped)) << dropped.out;
    // curl reads slowly, so that mysqldump is still at work when it is
    // killed.
    pid_t client = fork();
    if (client == 0) {
        int fd = ::open("/dev/null", O_WRONLY);
        dup2(fd, 1);
        dup2(fd, 2);
        execl("/usr/bin/curl", "curl", "-sk", "--limit-rate", "1M", "-m", "120", "-o", file.c_str(), "-H",
            ("Authorization: Bearer " + key).c_str(), target.c_str(), nullptr);
        _exit(127);
    }
    ASSERT_TRUE(waitFor([&] {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 && st.st_size > 256 * 1024;
    })) << log();
    // The agent's mysqldump of this database.
    pid_t dump = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string cmdline = readFile(entry.path() / "cmdline");
        if (cmdline.rfind("mysqldump", 0) == 0 && cmdline.find(std::string(1, '\0') + name) != std::string::npos)
            dump = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    }
    ASSERT_GT(dump, 0) << "mysqldump not running";
    ::kill(dump, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(client, &status, 0), client);
    // 18: the answer ended before its last chunk.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 18) << status << log();
    EXPECT_NE(testsupport::run({"/bin/gzip", "-t", file}).status, 0);
}

} // namespace databaseroad_test
