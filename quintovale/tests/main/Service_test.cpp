// The program as its users run it: started as root with a configuration and
// state in a temporary directory and free loopback ports, the service user
// "nobody", stopped again with its own stop command.

#include "ServiceFixture.h"
#include "FakeSystemd.h"

#include "server/Maintenance/DbSchema.h"
#include "server/Maintenance/UpgradeDb.h"

#include "libtessel/DB/DB.h"

#include <algorithm>
#include <sstream>

namespace {

using namespace servicetest;

TEST_F(ServiceTest, StatusAndStopWithoutServiceFindNothingAndCreateNothing)
{
    std::string conf = writeConfig();
    for (const char* cmd : {"-s", "stop"}) {
        SCOPED_TRACE(cmd);
        auto r = std::string(cmd) == "-s" ? qv({"-c", conf, "-s"}) : qv({"-c", conf, "-k", "stop"});
        EXPECT_EQ(r.status, 71);
        EXPECT_NE(r.out.find("Can't get shared memory segment: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Service not running?"), std::string::npos) << r.out;
        EXPECT_FALSE(segmentExists());
        EXPECT_NE(access((tmp / "run/quintovale.pid").c_str(), F_OK), 0);
    }
}

TEST_F(ServiceTest, DiagnosticsNeedNoConfiguration)
{
    // The tree's own scripts stand in for the installed ones.
    auto r = run({"env", "QV_LUA_PATH=" QV_TEST_SOURCE_DIR "/../lua", QUINTOVALE_BIN, "-c", tmp / "absent.conf",
                  "--diag"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* line : {"Versions:\n", "\n  Quintovale 3.3.0 (build 17991, commit ", "\n  libtessel ",
             "\n  libidn2 ", "\n  unbound ", "\nDone.\n"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    }
    // The runtime version stands beside the one built against.
    size_t unbound = r.out.find("\n  unbound ");
    ASSERT_NE(unbound, std::string::npos);
    EXPECT_NE(r.out.find("(runtime: ", unbound), std::string::npos) << r.out;

    // The build names the commit of its tree; "unknown" only outside a
    // checkout.
    size_t at = r.out.find(", commit ");
    ASSERT_NE(at, std::string::npos);
    at += 9;
    std::string commit = r.out.substr(at, r.out.find(')', at) - at);
    if (run({"git", "-C", QV_TEST_SOURCE_DIR, "rev-parse", "--verify", "-q", "HEAD"}).status == 0) {
        EXPECT_EQ(commit.size(), 40u) << commit;
        EXPECT_EQ(run({"git", "-C", QV_TEST_SOURCE_DIR, "cat-file", "-e", commit + "^{commit}"}).status, 0) << commit;
    } else {
        EXPECT_EQ(commit, "unknown");
    }
}

// The commands that work on the panel database use the configured one and
// need no running service.
TEST_F(ServiceTest, DatabaseCommandsUseTheConfiguredDatabase)
{
    std::string conf = writeConfig();
    {
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> conn(driver.connect("", (tmp / "db/panel.db").c_str(), "", "", "create"));
        DbSchema::create(driver, *conn);
        conn->exec("INSERT INTO IPBLOCK (IB_ADDRTYPE, IB_ADDR1, IB_ADDR2, IB_MASK, IB_TIMEOUT, IB_BLOCKED) VALUES "
                   "(4, 3221225985, NULL, 32, '2030-01-02 03:04:05', 0)");
    }
    // The service user's, as the service leaves it (the database and the
    // journal its driver keeps): the commands work as that user.
    for (const char* file : {"db/panel.db", "db/panel.db-journal"}) {
        if (::access((tmp / file).c_str(), F_OK) == 0) {
            ASSERT_EQ(::chown((tmp / file).c_str(), nobodyUid, nogroupGid), 0) << file;
        }
    }

    auto listed = qv({"-c", conf, "--ip-blocked"});
    EXPECT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find("| 192.0.2.1/32 "), std::string::npos) << listed.out;
    // The time in the zone TZ names from the built-in table, else UTC; a
    // zone file of the system is never read (a path in TZ is no name).
    struct Zone {
        const char* tz;
        const char* shown;
    } zones[] = {
        {"TZ=Asia/Tokyo", "| 2030-01-02 12:04:05 |"},
        {"TZ=:America/New_York", "| 2030-01-01 22:04:05 |"},
        {"TZ=/usr/share/zoneinfo/Asia/Tokyo", "| 2030-01-02 03:04:05 |"},
        {"TZ=No/Such_Zone", "| 2030-01-02 03:04:05 |"},
    };
    for (const auto& z : zones) {
        SCOPED_TRACE(z.tz);
        auto r = run({"env", z.tz, QUINTOVALE_BIN, "-c", conf, "--ip-blocked"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(z.shown), std::string::npos) << r.out;
    }

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;
    } cases[] = {
        {{"--ip-unblock", "192.0.2.1"}, 0, "IP address successfully unblocked"},
        {{"--ip-unblock", "192.0.2.1"}, 1, "IP address not blocked"},
        {{"--ip-unblock", "no-address"}, 64, "Invalid IP address:"},
        {{"--db-check", "vacuum"}, 64, "Unknown command"},
        {{"--db-repair", "trees"}, 64, "Unknown command"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-c", conf};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args[2] + (args.size() > 3 ? " " + args[3] : ""));
        auto r = qv(args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    }
    auto emptyList = qv({"-c", conf, "--ip-blocked"});
    EXPECT_EQ(emptyList.out.find("192.0.2.1"), std::string::npos) << emptyList.out;

    // Without a sub-command the repair has nothing to do.
    auto repair = qv({"-c", conf, "--db-repair"});
    EXPECT_EQ(repair.status, 0);
    EXPECT_EQ(repair.out, "");

    // A database that cannot be opened ends the command with the layer's
    // error, not with a verdict.
    std::string broken = tmp / "broken.conf";
    std::ofstream(broken) << config("db_name = " + (tmp / "no-such-dir/panel.db") + "\ndb_options =\n");
    for (const char* cmd : {"--db-check", "--ip-blocked"}) {
        SCOPED_TRACE(cmd);
        auto r = qv({"-c", broken, cmd});
        EXPECT_EQ(r.status, 74) << r.out;
    }
    EXPECT_FALSE(segmentExists());
    EXPECT_NE(access((tmp / "run/quintovale.pid").c_str(), F_OK), 0);
}

// Until the schema upgrade is built, a database at another schema version,
// or one without its version, is refused before anything is written to it.
TEST_F(ServiceTest, DatabaseOfAnotherSchemaVersionIsRefused)
{
    std::string conf = writeConfig();
    std::string db = tmp / "db/panel.db";
    {
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> conn(driver.connect("", db.c_str(), "", "", "create"));
        DbSchema::create(driver, *conn);
    }
    ASSERT_EQ(chown(db.c_str(), nobodyUid, nogroupGid), 0);
    auto setVersion = [&](const std::string& sql) {
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> conn(driver.connect("", db.c_str(), "", "", ""));
        conn->exec(sql.c_str());
    };
    struct Case {
        std::string sql;
        std::string reason;
    } cases[] = {
        {"UPDATE QUINTOVALE SET QV_VALUE='0100000' WHERE QV_KEY='dbschema'", "Database revision too old (100000)"},
        {"UPDATE QUINTOVALE SET QV_VALUE='9999999' WHERE QV_KEY='dbschema'",
            "Incompatible database revision (9999999)"},
        {"DELETE FROM QUINTOVALE WHERE QV_KEY='dbschema'",
            "Database schema version not found! Wrong database selected, or database corrupted."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        setVersion(c.sql);
        auto r = qv({"-c", conf});
        EXPECT_EQ(r.status, 74) << r.out;
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
        EXPECT_NE(access((tmp / "run/quintovale.pid").c_str(), F_OK), 0);
        EXPECT_FALSE(segmentExists());
        setVersion("DELETE FROM QUINTOVALE WHERE QV_KEY='dbschema'");
        setVersion("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES ('dbschema', '0219031')");
    }
}

// Installed set-user-id root by mistake, the program would run any user's
// commands as root: it refuses before it reads a configuration.
TEST_F(ServiceTest, SetUserIdCopyRefusesToRun)
{
    std::string copy = tmp / "quintovale-suid";
    ASSERT_EQ(run({"cp", QUINTOVALE_BIN, copy}).status, 0);
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    std::string conf = writeConfig();
    for (const char* cmd : {"-s", "--ip-blocked"}) {
        SCOPED_TRACE(cmd);
        auto r = run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", copy, "-c", conf, cmd});
        EXPECT_EQ(r.status, 71) << r.out;
        EXPECT_NE(r.out.find("running as setuid program"), std::string::npos) << r.out;
    }
    EXPECT_NE(access((tmp / "run/quintovale.pid").c_str(), F_OK), 0);
    EXPECT_FALSE(segmentExists());
}

TEST_F(ServiceTest, InitDialogNeedsATerminal)
{
    auto r = qv({"-c", writeConfig(), "--init"});
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.out.find("Not running in an interactive shell - aborting..."), std::string::npos) << r.out;
}

TEST_F(ServiceTest, ConfigurationErrorsExitBeforeAnythingIsCreated)
{
    struct Case {
        const char* what;
        std::string extra;
        std::string message;
    } cases[] = {
        {"unknown key", "no_such_key = 1\n", "Error while loading configuration from '"},
        {"unknown log level", "log_level = chatty\n", "Invalid log_level: chatty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string conf = writeConfig(c.extra);
        auto r = qv({"-c", conf});
        EXPECT_EQ(r.status, 64);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_NE(access((tmp / "run/quintovale.pid").c_str(), F_OK), 0);
        EXPECT_NE(access((tmp / "db/panel.db").c_str(), F_OK), 0);
        EXPECT_NE(access((tmp / "sslcert.pem").c_str(), F_OK), 0);
        EXPECT_FALSE(segmentExists());
    }
    auto missing = qv({"-c", tmp / "absent.conf"});
    EXPECT_EQ(missing.status, 64);
    EXPECT_NE(missing.out.find("Error while loading configuration from '" + (tmp / "absent.conf")), std::string::npos)
        << missing.out;
}

TEST_F(ServiceTest, RunsSupervisesAndStops)
{
    // The agent's unit control needs a system bus: a private one, so that
    // the test does not depend on the host having one.
    fakesystemd::PrivateBus bus(tmp.path());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    std::string conf = writeConfig();
    auto start = qv({"-c", conf});
    ASSERT_EQ(start.status, 0) << start.out << readFile(tmp / "quintovale.log");
    int sup = pidFromFile();
    ASSERT_TRUE(alive(sup));
    EXPECT_TRUE(segmentExists());

    // Status names the supervisor.
    auto status = qv({"-c", conf, "-s"});
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.out.find("Process ID: " + std::to_string(sup)), std::string::npos) << status.out;

    // HTTPS answers on a self-signed P-384 certificate written for the
    // service group only.
    EXPECT_EQ(httpsGet("/nothing-here"), "404");
    struct stat st{};
    ASSERT_EQ(stat((tmp / "sslcert.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, nogroupGid);
    auto x509 = run({"openssl", "x509", "-in", tmp / "sslcert.pem", "-noout", "-text"});
    EXPECT_NE(x509.out.find("secp384r1"), std::string::npos) << x509.out;
    EXPECT_NE(x509.out.find("Temporary self-signed certificate"), std::string::npos) << x509.out;

    // The empty database got the panel's tables as the service user.
    ASSERT_EQ(stat((tmp / "db/panel.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobodyUid);
    auto tables = run({"python3", "-c",
        "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
        "print(c.execute(\"SELECT U_LOGIN FROM USERS WHERE U_LOGIN='admin'\").fetchone()[0])",
        tmp / "db/panel.db"});
    EXPECT_EQ(tables.out, "admin\n");

    // A second start is refused by the PID file; the first runs on.
    auto second = qv({"-c", conf});
    EXPECT_EQ(second.status, 74) << second.out;
    EXPECT_NE(second.out.find("Can't lock PID file"), std::string::npos) << second.out;
    EXPECT_TRUE(alive(sup));
    EXPECT_EQ(pidFromFile(), sup);

    // The local agent stand-in is connected to the internal socket, at its
    // first try: a start logs no error.
    std::string log;
    EXPECT_TRUE(waitFor([&] {
        log = readFile(tmp / "quintovale.log");
        return log.find("Incoming (internal) QVCP connection") != std::string::npos;
    })) << log;
    // A start logs no error: every command the agent runs at start is one
    // its scripts provide.
    {
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            EXPECT_EQ(line.find("[ERR]"), std::string::npos) << line;
    }
    EXPECT_EQ(log.find("Failed to connect socket"), std::string::npos) << log;

    // The panel server's listeners are its own: a copy in the supervisor
    // would take connections into a queue nobody serves while the server
    // process stops, and reset them when the supervisor ends.
    const auto heldByBoth = [&] {
        auto servers = childrenNamed(sup, "server");
        if (servers.size() != 1)
            return std::string("server processes: ") + std::to_string(servers.size());
        const auto served = listenersHeldBy(servers[0]);
        std::string both = served.empty() ? "the server process holds no listener" : "";
        for (const std::string& held : listenersHeldBy(sup))
            if (std::find(served.begin(), served.end(), held) != served.end())
                both += held + "\n";
        return both;
    };
    EXPECT_EQ(heldByBoth(), "");

    // Another local user reaching the internal sockets is closed at once.
    for (const std::string& name :
        {"qvclient-internal-" + std::to_string(sup), "qvclient-internal-transfer-" + std::to_string(sup)}) {
        SCOPED_TRACE(name);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // uid 1 is neither root nor the service user.
            if (setgid(1) != 0 || setuid(1) != 0)
                _exit(2);
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un un{};
            un.sun_family = AF_UNIX;
            memcpy(un.sun_path + 1, name.data(), name.size());
            socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (connect(fd, reinterpret_cast<sockaddr*>(&un), len) != 0)
                _exit(3);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(testsupport::kWaitSeconds * 1000)) != 1)
                _exit(4);
            char c;
            _exit(read(fd, &c, 1) == 0 ? 0 : 5);
        }
        int wst = 0;
        waitpid(child, &wst, 0);
        ASSERT_TRUE(WIFEXITED(wst));
        EXPECT_EQ(WEXITSTATUS(wst), 0) << "2 setuid, 3 connect, 4 not closed, 5 data";
    }
    log = readFile(tmp / "quintovale.log");
    EXPECT_NE(log.find("Refused internal QVCP connection from local user id 1"), std::string::npos) << log;
    EXPECT_NE(log.find("Refused internal transfer connection from local user id 1"), std::string::npos);

    // A killed panel server process is started again and serves again.
    auto servers = childrenNamed(sup, "server");
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
    int old = servers[0];
    EXPECT_TRUE(waitFor([&] {
        auto now = childrenNamed(sup, "server");
        return now.size() == 1 && now[0] != old;
    }));
    EXPECT_EQ(httpsGet("/again"), "404");
    EXPECT_EQ(childrenNamed(sup, "client").size(), 1u);
    // The supervisor bound them again for the new process, and let go.
    EXPECT_EQ(heldByBoth(), "");

    // Stop: everything ends, the PID file and the segment go.
    auto stop = qv({"-c", conf, "-k", "stop"});
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_NE(stop.out.find("Stopping process with PID " + std::to_string(sup) + "... ok."), std::string::npos)
        << stop.out;
    EXPECT_FALSE(alive(sup));
    EXPECT_NE(access((tmp / "run/quintovale.pid").c_str(), F_OK), 0);
    EXPECT_FALSE(segmentExists());
    log = readFile(tmp / "quintovale.log");
    EXPECT_NE(log.find("Quintovale 3.3.0 (build 17991) stopping..."), std::string::npos);
}

// INT and TERM end the panel server process through its whole shutdown;
// it ends cleanly (no signal, no crash record) and the supervisor starts it
// again.
TEST_F(ServiceTest, PanelServerProcessShutsDownCleanlyAndIsStartedAgain)
{
    std::string conf = writeConfig();
    ASSERT_EQ(qv({"-c", conf}).status, 0) << readFile(tmp / "quintovale.log");
    int sup = pidFromFile();
    ASSERT_TRUE(waitFor([&] {
        return readFile(tmp / "quintovale.log").find("Incoming (internal) QVCP connection") != std::string::npos;
    }));
    struct Case {
        int signal;
        const char* logged;
    } cases[] = {
        {SIGINT, "Got INT signal, shutting down gracefully"},
        {SIGTERM, "Got TERM signal, shutting down immediately"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        // Something to clean up: one request served by a worker.
        EXPECT_EQ(httpsGet("/before"), "404");
        auto servers = childrenNamed(sup, "server");
        ASSERT_EQ(servers.size(), 1u);
        int old = servers[0];
        size_t from = readFile(tmp / "quintovale.log").size();
        ASSERT_EQ(::kill(old, c.signal), 0);
        EXPECT_TRUE(waitFor([&] {
            auto now = childrenNamed(sup, "server");
            return now.size() == 1 && now[0] != old;
        }));
        EXPECT_EQ(httpsGet("/after"), "404");
        std::string log = readFile(tmp / "quintovale.log").substr(from);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("Shutting down..."), std::string::npos) << log;
        EXPECT_EQ(log.find("Child process " + std::to_string(old) + " terminated"), std::string::npos) << log;
        EXPECT_EQ(log.find("Got backtrace:"), std::string::npos) << log;
    }
    EXPECT_EQ(qv({"-c", conf, "-k", "stop"}).status, 0);
}

TEST_F(ServiceTest, ServerSetupFailureStopsTheWholeService)
{
    // Not a number: the panel server process cannot set itself up.
    std::string conf = writeConfig("http_keepalive_requests = many\n");
    auto r = qv({"-c", conf, "-f"});
    EXPECT_NE(r.status, 0) << r.out;
    std::string log = readFile(tmp / "quintovale.log");
    EXPECT_NE(log.find("Failed to init server process: stoul"), std::string::npos) << log;
    EXPECT_NE(access((tmp / "run/quintovale.pid").c_str(), F_OK), 0);
    EXPECT_FALSE(segmentExists());
}

TEST_F(ServiceTest, SignalsReopenLogsReloadAndStop)
{
    std::string conf = writeConfig();
    ASSERT_EQ(qv({"-c", conf}).status, 0) << readFile(tmp / "quintovale.log");
    int sup = pidFromFile();
    ASSERT_TRUE(waitFor([&] {
        return readFile(tmp / "quintovale.log").find("Incoming (internal) QVCP connection") != std::string::npos;
    }));

    // After a rotation USR1 makes the supervisor and its children write to
    // the new file.
    ASSERT_EQ(rename((tmp / "quintovale.log").c_str(), (tmp / "quintovale.log.1").c_str()), 0);
    ASSERT_EQ(::kill(sup, SIGUSR1), 0);
    // The signal is logged before the reopen, so in the old file.
    EXPECT_TRUE(waitFor([&] { return access((tmp / "quintovale.log").c_str(), F_OK) == 0; }));
    EXPECT_NE(readFile(tmp / "quintovale.log.1").find("Got USR1 signal, re-opening log files"), std::string::npos);
    EXPECT_EQ(httpsGet("/rotated"), "404");
    EXPECT_TRUE(waitFor([&] {
        return readFile(tmp / "quintovale.log").find("Incoming HTTPS connection") != std::string::npos;
    })) << readFile(tmp / "quintovale.log");

    // A configuration that no longer loads keeps the old one running.
    std::ofstream(conf, std::ios::app) << "no_such_key = 1\n";
    ASSERT_EQ(::kill(sup, SIGHUP), 0);
    EXPECT_TRUE(waitFor([&] {
        return readFile(tmp / "quintovale.log").find("Error while reloading configuration from '" + conf) !=
               std::string::npos;
    }));
    EXPECT_TRUE(alive(sup));
    EXPECT_EQ(httpsGet("/still"), "404");

    // TERM ends everything at once, and the supervisor cleans up.
    ASSERT_EQ(::kill(sup, SIGTERM), 0);
    EXPECT_TRUE(waitFor([&] { return !alive(sup); }));
    EXPECT_TRUE(childrenNamed(sup, "server").empty());
    EXPECT_NE(access((tmp / "run/quintovale.pid").c_str(), F_OK), 0);
    EXPECT_FALSE(segmentExists());
    EXPECT_NE(readFile(tmp / "quintovale.log").find("Got TERM signal, shutting down immediately"), std::string::npos);
}

// The commands of an installation's README use relative names; the detached
// service works in "/" and must still find its file when HUP reloads it.
TEST_F(ServiceTest, RelativeConfigurationNameStillReloads)
{
    // The agent's unit control needs a system bus: a private one, so that
    // the test does not depend on the host having one.
    fakesystemd::PrivateBus bus(tmp.path());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    writeConfig();
    auto start = run({"sh", "-c", "cd \"$1\" && exec \"$2\" -c quintovale.conf", "sh", tmp.path(), QUINTOVALE_BIN});
    ASSERT_EQ(start.status, 0) << start.out << readFile(tmp / "quintovale.log");
    int sup = pidFromFile();
    ASSERT_TRUE(alive(sup));

    // A file the reload finds but refuses: its own error, not a missing file.
    std::ofstream(tmp / "quintovale.conf", std::ios::app) << "no_such_key = 1\n";
    ASSERT_EQ(::kill(sup, SIGHUP), 0);
    std::string log;
    EXPECT_TRUE(waitFor([&] {
        log = readFile(tmp / "quintovale.log");
        return log.find("Error while reloading configuration") != std::string::npos;
    })) << log;
    size_t error = log.find("Error while reloading configuration");
    ASSERT_NE(error, std::string::npos);
    std::string line = log.substr(error, log.find('\n', error) - error);
    EXPECT_NE(line.find("from '" + (tmp / "quintovale.conf") + "'"), std::string::npos) << line;
    EXPECT_NE(line.find("unknown configuration directive no_such_key"), std::string::npos) << line;
    EXPECT_EQ(log.find("No such file or directory"), std::string::npos) << log;
    EXPECT_TRUE(alive(sup));
    ::kill(sup, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return !alive(sup); }));
}

TEST_F(ServiceTest, StartThatFailsAfterDetachingIsNoSuccess)
{
    // The HTTPS port is taken: the daemon cannot bind it after the fork.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(httpsPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    auto r = qv({"-c", writeConfig()});
    ::close(fd);
    EXPECT_EQ(r.status, 74) << r.out;
    EXPECT_NE(r.out.find("Service failed to start"), std::string::npos) << r.out;
    EXPECT_NE(access((tmp / "run/quintovale.pid").c_str(), F_OK), 0);
    EXPECT_FALSE(segmentExists());
}

TEST_F(ServiceTest, OnAFreshHostTheServedFilesDirectoryIsMadeWithItsParents)
{
    // As the default path on a host the service never ran on: neither the
    // directory nor its parents exist yet. Written with a closing slash,
    // which names the same directory.
    const std::string conf = writeConfig("http_htdocs_path = var/lib/quintovale/htdocs/\n");
    auto start = qv({"-c", conf});
    ASSERT_EQ(start.status, 0) << start.out << readFile(tmp / "quintovale.log");
    EXPECT_EQ(httpsGet("/nothing-here"), "404") << readFile(tmp / "quintovale.log");
    struct stat st{};
    ASSERT_EQ(stat((tmp / "var/lib/quintovale/htdocs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobodyUid);
    ASSERT_EQ(stat((tmp / "var/lib/quintovale").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(readFile(tmp / "quintovale.log").find("Uncaught exception"), std::string::npos);
}

} // namespace
