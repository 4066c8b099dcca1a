// Creating and dropping customer databases through the agent: the real
// quintovale agent, driven by the tests' stand-in panel over its local
// socket, against a private MariaDB started here (the suite's fixture
// script, on a temporary directory, its own socket and a free loopback
// port). Each of 100 databases gets QV.db.add (database, login, grant)
// and then QV.db.delete, each waited for until its answer. Against the
// same statements (CREATE DATABASE, CREATE USER for the hosts the agent
// made, GRANT, then DROP DATABASE, DROP USER) sent by the mysql client,
// one run for the creation and one for the drop, once as the client starts
// by default (TLS to the server), once with --skip-ssl, and once with
// all statements of all databases in a single run. Reported: CPU per
// database of the agent's process tree (/proc/<pid>/stat utime+stime of
// each process, with its waited-for children) and of the mysql clients
// (this program's children's rusage), their ratio, and wall time per
// database of both and its ratio. The stand-in panel runs inside this
// program and is not counted. Run as root; the load average is printed
// beside.
//
// The same through the real panel: the quintovale service as root with
// its SQLite database and the panel host's own agent (separate processes,
// the system's Lua scripts of the source tree), the private MariaDB laid
// out under the scripts' root as Debian lays it out and handed to the
// panel with its root login through REST. Each of 100 databases of a
// contract is made with POST /databases and, once the agent's answer
// cleared its pending state in the panel's database, removed with DELETE
// and waited for until the panel forgot it; one HTTPS connection kept
// alive (libcurl) for all. Reported: CPU per database of the panel's
// processes (the supervisor and the server process with everything below
// it) and of the agent's process tree, their sum against the mysql
// client's CPU for the same statements (the three ways above), wall time
// per database, and what both spend idle. The REST client runs inside
// this program and is not counted (its CPU is printed beside). Most of the
// panel's time is its SQLite commits: perf on the server process shows the
// kernel's fdatasync, pwrite and ftruncate of the rollback journal there.
#include "BenchMariaDb.h"
#include "BenchSmoke.h"
#include "agent/AgentPanel.h"
#include "BenchFigures.h"
#include "BenchRestClient.h"
#include "WebRoadFixture.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>

#include <poll.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace {

using agenttest::FakePanel;
using agenttest::Packet;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using testsupport::readFile;
using testsupport::run;

// QV_BENCH_DATABASES sets another number of databases (a short trial run).
int databaseCount()
{
    const char* n = std::getenv("QV_BENCH_DATABASES");
    return n && std::atoi(n) > 0 ? std::atoi(n) : benchsmoke::size(100, 3);
}

// The processes of the tree below `pid`, without those of the tree below
// `except` (0: none left out).
std::vector<int> treeWithout(int pid, int except = 0)
{
    std::vector<int> tree = benchfigures::processTree(pid);
    if (except > 0)
        for (int p : benchfigures::processTree(except))
            std::erase(tree, p);
    return tree;
}

double processesCpu(const std::vector<int>& processes)
{
    double s = 0;
    for (int p : processes)
        s += benchfigures::processCpuSeconds(p);
    return s;
}

double treeCpu(int pid)
{
    return processesCpu(treeWithout(pid));
}

// Nanosecond CPU time of every thread of the processes (the scheduler's
// own count, finer than the clock ticks of utime and stime); ended
// children are not in it.
double processesSchedSeconds(const std::vector<int>& processes)
{
    double ns = 0;
    for (int p : processes) {
        std::error_code ec;
        for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec))
            ns += std::atof(readFile(t.path() / "schedstat").c_str());
    }
    return ns / 1e9;
}

double treeSchedSeconds(int pid)
{
    return processesSchedSeconds(treeWithout(pid));
}

double childrenCpu()
{
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

using benchdb::MariaDb;

// The mysql client with the root login of an option file; its output.
std::string mysqlClient(const std::string& opt, const std::string& statements, bool tls = true)
{
    // The stand-in panel's loop reaps children too: the exit status
    // may be lost, the output is not.
    std::vector<std::string> argv = {"mysql", "--defaults-extra-file=" + opt, "-N", "-B", "-e", statements};
    if (!tls)
        argv.push_back("--skip-ssl");
    auto r = run(argv);
    if (r.out.find("ERROR") != std::string::npos)
        throw std::runtime_error("mysql: " + r.out);
    return r.out;
}

// The option file of the server's root login, for the mysql client.
std::string rootOptionFile(const MariaDb& db, const std::filesystem::path& dir)
{
    const std::string opt = dir / "root.cnf";
    std::ofstream(opt) << "[client]\nuser=root\npassword=" << db.kv.at("MARIADB_ROOT_PASSWORD")
                       << "\nsocket=" << db.kv.at("MARIADB_SOCKET") << "\n";
    ::chmod(opt.c_str(), 0600);
    return opt;
}

// The hosts the server has a login for.
std::vector<std::string> loginHosts(const std::string& opt, const std::string& login)
{
    std::vector<std::string> hosts;
    std::istringstream lines(mysqlClient(opt, "SELECT Host FROM mysql.user WHERE User='" + login + "'"));
    for (std::string h; std::getline(lines, h);)
        hosts.push_back(h);
    return hosts;
}

struct ClientFigures {
    double cpu = 0;
    double wall = 0;
};

// The mysql client making and dropping n databases with a login for each
// of the hosts, one run for the creation and one for the drop of each.
ClientFigures byClient(const std::string& opt, const std::string& stem, const std::vector<std::string>& hosts, int n,
    bool tls)
{
    ClientFigures f;
    f.cpu = childrenCpu();
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        const std::string name = stem + std::to_string(i);
        std::string create = "CREATE DATABASE `" + name + "`;";
        std::string drop = "DROP DATABASE `" + name + "`;";
        for (const auto& h : hosts) {
            const std::string account = "'" + name + "'@'" + h + "'";
            create += " CREATE USER " + account + " IDENTIFIED BY 'Bench db: 1'; GRANT ALL PRIVILEGES ON `" + name +
                "`.* TO " + account + ";";
            drop += " DROP USER " + account + ";";
        }
        mysqlClient(opt, create, tls);
        mysqlClient(opt, drop, tls);
    }
    f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpu = childrenCpu() - f.cpu;
    return f;
}

// The same statements of all n databases in a single mysql run.
ClientFigures inOneRun(const std::string& opt, const std::string& stem, const std::vector<std::string>& hosts, int n)
{
    ClientFigures f;
    f.cpu = childrenCpu();
    const auto t0 = Clock::now();
    std::string all;
    for (int i = 0; i < n; ++i) {
        const std::string name = stem + std::to_string(i);
        all += "CREATE DATABASE `" + name + "`;";
        for (const auto& h : hosts) {
            const std::string account = "'" + name + "'@'" + h + "'";
            all += " CREATE USER " + account + " IDENTIFIED BY 'Bench db: 1'; GRANT ALL PRIVILEGES ON `" + name +
                "`.* TO " + account + ";";
        }
        all += " DROP DATABASE `" + name + "`;";
        for (const auto& h : hosts)
            all += " DROP USER '" + name + "'@'" + h + "';";
    }
    mysqlClient(opt, all);
    f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpu = childrenCpu() - f.cpu;
    return f;
}

class Databases {
public:
    Databases()
    {
        servicetest::prepareStateDir(tmp.path());
        std::filesystem::create_directories(tmp / "lua");
        std::filesystem::copy_file(QV_LUA_SCRIPT, tmp / "lua/quintovale.lua");
        // Beside it, the module that finds the database server's socket.
        const std::string scripts = std::string(QV_LUA_SCRIPT).substr(0, std::string(QV_LUA_SCRIPT).rfind('/'));
        for (const char* module : {"mariadb.lua", "qvconf.lua"})
            std::filesystem::copy_file(scripts + "/" + module, tmp / ("lua/" + std::string(module)));
        // The host's database server as the agent finds it: Debian's
        // configuration naming no socket of its own, Debian's socket the
        // benchmark's server.
        std::filesystem::create_directories(tmp / "root/etc/mysql");
        std::filesystem::create_directories(tmp / "root/run/mysqld");
        std::ofstream(tmp / "root/etc/mysql/my.cnf") << "[mysqld]\n";
        std::filesystem::create_symlink(db.kv.at("MARIADB_SOCKET"), tmp / "root/run/mysqld/mysqld.sock");
        ::setenv("QV_LUA_PATH", (tmp / "lua").c_str(), 1);
        // The database commands configure no service: the main script
        // records its calls, as in the agent's own tests.
        ::setenv("QV_LUA_JOURNAL", (tmp / "lua/quintovale.journal").c_str(), 1);
        ::setenv("QV_LUA_ROOT", (tmp / "root").c_str(), 1);
        panel = std::make_unique<FakePanel>(tmp / "panel.sock");
        const std::string conf = tmp / "quintovale.conf";
        std::ofstream(conf) << servicetest::serviceConfig(tmp.path(), testsupport::freePort(), testsupport::freePort())
                            << "server = socket:" << (tmp / "panel.sock") << "\n";
        auto r = run({QUINTOVALE_BIN, "-c", conf});
        if (r.status != 0)
            throw std::runtime_error("quintovale: " + r.out);
        agent = std::atoi(readFile(tmp / "run/quintovale.pid").c_str());
        // A set-up that fails from here on ends the agent it started: no
        // destructor runs for it.
        try {
            if (!panel->waitForCmd("SYSINFO", nullptr, 60))
                throw std::runtime_error("the agent never logged in: " + readFile(tmp / "quintovale.log"));
            opt = rootOptionFile(db, tmp.path());
            json c = ask("QV.db.connect", {{"server", "mariadb"}, {"type", "mysql"}, {"login", "root"},
                                              {"passwd", db.kv["MARIADB_ROOT_PASSWORD"]}});
            if (!c.value("status", false))
                throw std::runtime_error("QV.db.connect: " + c.dump());
        } catch (...) {
            stopAgent();
            throw;
        }
    }

    ~Databases()
    {
        stopAgent();
        ::unsetenv("QV_LUA_PATH");
        ::unsetenv("QV_LUA_ROOT");
        ::unsetenv("QV_LUA_JOURNAL");
    }

    json ask(const std::string& cmd, const json& data)
    {
        Packet answer;
        const uint32_t task = ++lastTask;
        if (!panel->send(cmd, data, task) || !panel->waitForAnswer(cmd + ".status", task, &answer, 60))
            throw std::runtime_error(cmd + " unanswered: " + readFile(tmp / "quintovale.log"));
        return answer.data;
    }
    // Database commands are answered without a task, by their name.
    json askDb(const std::string& cmd, const json& data)
    {
        const size_t from = panel->count();
        Packet answer;
        const std::string name = data.value("name", "");
        if (!panel->send(cmd, data, ++lastTask) ||
            !panel->waitFor(
                [&](const Packet& p) {
                    return p.cmd == cmd + ".status" && p.data.is_object() && p.data.value("name", "") == name;
                },
                &answer, 60, from))
            throw std::runtime_error(cmd + " " + name + " unanswered: " + readFile(tmp / "quintovale.log"));
        if (!answer.data.value("status", false))
            throw std::runtime_error(cmd + " " + name + ": " + answer.data.dump());
        return answer.data;
    }

    std::string sql(const std::string& statements, bool tls = true) { return mysqlClient(opt, statements, tls); }

    void measure(benchmark::State& state)
    {
        const int n = databaseCount();
        const std::string prefix = "qvb" + std::to_string(::getpid()) + "_";
        auto spec = [&](const std::string& name, const std::string& login) {
            return json{{"server", "mariadb"}, {"type", "mysql"}, {"name", name}, {"login", login},
                {"passwd", "Bench db: 1"}};
        };
        // One round first, not counted: the hosts the agent gives a
        // login are the ones the mysql client's statements name.
        // QV_BENCH_SHOW_SQL: what the server got in that round, from its
        // general log, on the standard error.
        const bool showSql = std::getenv("QV_BENCH_SHOW_SQL") != nullptr;
        const std::string general = db.kv["MARIADB_DIR"] + "/bench-general.log";
        if (showSql)
            sql("SET GLOBAL general_log_file='" + general + "'; SET GLOBAL general_log=1");
        askDb("QV.db.add", spec(prefix + "w", prefix + "w"));
        const std::vector<std::string> hosts = loginHosts(opt, prefix + "w");
        if (sql("SHOW DATABASES LIKE '" + prefix + "w'").empty() || hosts.empty())
            throw std::runtime_error("QV.db.add answered, but made no database or login");
        askDb("QV.db.delete", spec(prefix + "w", prefix + "w"));
        if (showSql) {
            sql("SET GLOBAL general_log=0");
            std::cerr << readFile(general);
        }

        double agentCpu = treeCpu(agent), agentSched = treeSchedSeconds(agent);
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            const std::string name = prefix + "a" + std::to_string(i);
            askDb("QV.db.add", spec(name, name));
            askDb("QV.db.delete", spec(name, name));
        }
        const double agentWall = std::chrono::duration<double>(Clock::now() - t0).count();
        agentCpu = treeCpu(agent) - agentCpu;
        agentSched = treeSchedSeconds(agent) - agentSched;
        const std::string left = sql("SELECT (SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE '" +
            prefix + "%') + (SELECT COUNT(*) FROM mysql.user WHERE User LIKE '" + prefix + "%')");
        if (std::atoi(left.c_str()) != 0)
            throw std::runtime_error("the agent left " + left + " databases and logins");

        // And every statement of all databases in one mysql run: one
        // connection for all, as the agent keeps one.
        const ClientFigures one = inOneRun(opt, prefix + "o", hosts, n);
        const double oneCpu = one.cpu, oneWall = one.wall;
        // The mysql client as it starts by default (TLS to the server
        // even on its socket), and without TLS.
        const ClientFigures client = byClient(opt, prefix + "t", hosts, n, true);
        const ClientFigures plain = byClient(opt, prefix + "m", hosts, n, false);
        const double clientCpu = client.cpu, clientWall = client.wall, plainCpu = plain.cpu, plainWall = plain.wall;

        state.counters["agent_cpu_ms_per_db"] = agentCpu * 1000 / n;
        state.counters["mysql_cpu_ms_per_db"] = clientCpu * 1000 / n;
        state.counters["ratio_cpu"] = clientCpu > 0 ? agentCpu / clientCpu : 0;
        state.counters["agent_wall_ms_per_db"] = agentWall * 1000 / n;
        state.counters["mysql_wall_ms_per_db"] = clientWall * 1000 / n;
        state.counters["ratio_wall"] = clientWall > 0 ? agentWall / clientWall : 0;
        state.counters["agent_sched_cpu_ms_per_db"] = agentSched * 1000 / n;
        state.counters["mysql_notls_cpu_ms_per_db"] = plainCpu * 1000 / n;
        state.counters["ratio_cpu_notls"] = plainCpu > 0 ? agentCpu / plainCpu : 0;
        state.counters["mysql_notls_wall_ms_per_db"] = plainWall * 1000 / n;
        state.counters["ratio_wall_notls"] = plainWall > 0 ? agentWall / plainWall : 0;
        state.counters["mysql_onerun_cpu_ms_per_db"] = oneCpu * 1000 / n;
        state.counters["ratio_cpu_onerun"] = oneCpu > 0 ? agentCpu / oneCpu : 0;
        state.counters["mysql_onerun_wall_ms_per_db"] = oneWall * 1000 / n;
        state.counters["ratio_wall_onerun"] = oneWall > 0 ? agentWall / oneWall : 0;
        state.counters["hosts_per_login"] = static_cast<double>(hosts.size());
        benchfigures::labelWithLoad(state);
    }

    void stopAgent()
    {
        if (agent > 0) {
            ::kill(agent, SIGTERM);
            servicetest::waitFor([this] { return !servicetest::alive(agent); }, 15);
            agent = 0;
        }
    }

    MariaDb db;
    testsupport::TempDir tmp{"qvdbbench"};
    std::unique_ptr<FakePanel> panel;
    int agent = 0;
    uint32_t lastTask = 0;
    std::string opt;
};

void BM_DatabaseCreateDrop(benchmark::State& state)
{
    for (auto _ : state) {
        Databases d;
        d.measure(state);
    }
}
BENCHMARK(BM_DatabaseCreateDrop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The panel's SQLite database read beside the running service: its rows of
// customer databases, read again whenever the service wrote to the
// database's directory (or every 50 ms), so that a wait ends at the
// write that ends it.
class PanelRows {
public:
    explicit PanelRows(const std::filesystem::path& file)
    {
        _inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (_inotify < 0 ||
            ::inotify_add_watch(_inotify, file.parent_path().c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE) < 0)
            throw std::runtime_error("cannot watch " + file.parent_path().string());
        if (sqlite3_open_v2(file.c_str(), &_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open the panel's database " + file.string());
        sqlite3_busy_timeout(_db, 5000);
        if (sqlite3_prepare_v2(_db,
                "SELECT COUNT(*), COALESCE(MIN(DB_STATUS), -1), COALESCE(MAX(DB_STATUSMSG), ''), "
                "COALESCE(MAX(DB_LOGIN), '') FROM DBS",
                -1, &_st, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("DBS: ") + sqlite3_errmsg(_db));
    }
    ~PanelRows()
    {
        sqlite3_finalize(_st);
        sqlite3_close(_db);
        ::close(_inotify);
    }
    PanelRows(const PanelRows&) = delete;
    PanelRows& operator=(const PanelRows&) = delete;

    struct Rows {
        int count = 0;
        // The lowest DB_STATUS, -1 without a row.
        int status = -1;
        std::string msg, login;
    };

    Rows read()
    {
        Rows r;
        sqlite3_reset(_st);
        if (sqlite3_step(_st) == SQLITE_ROW) {
            r.count = sqlite3_column_int(_st, 0);
            r.status = sqlite3_column_int(_st, 1);
            r.msg = reinterpret_cast<const char*>(sqlite3_column_text(_st, 2));
            r.login = reinterpret_cast<const char*>(sqlite3_column_text(_st, 3));
        } else {
            r.count = -1;
        }
        sqlite3_reset(_st);
        return r;
    }

    // The rows once `done` holds for them; throws when `failed` holds
    // first, or after a minute.
    template <typename Done, typename Failed>
    Rows await(Done done, Failed failed, const std::string& what)
    {
        const auto end = Clock::now() + std::chrono::seconds(60);
        for (;;) {
            const Rows r = read();
            if (done(r))
                return r;
            if (failed(r) || Clock::now() > end)
                throw std::runtime_error(what + ": " + std::to_string(r.count) + " rows, status " +
                    std::to_string(r.status) + " " + r.msg);
            pollfd p{_inotify, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buf[4096];
                while (::read(_inotify, buf, sizeof buf) > 0) {
                }
            }
        }
    }

private:
    int _inotify = -1;
    sqlite3* _db = nullptr;
    sqlite3_stmt* _st = nullptr;
};


// The real panel and the panel host's own agent, with the private MariaDB
// as the host's database server handed to the panel through REST and a
// contract of the administrator's own with room for the databases: the
// REST road tests' fixture, driven by hand.
class PanelRoad : public servicetest::WebRoad {
public:
    explicit PanelRoad(MariaDb& server) : _server(server) {}
    void TestBody() override {}

    void begin(int databases)
    {
        // Each request logs at debug level: measure the service, not its log.
        extraConfig = "log_level = warning\n";
        SetUp();
        // The host's database server as Debian lays it out: its
        // configuration, and its socket where the configuration names it.
        std::filesystem::create_directories(svc.path("/etc/mysql"));
        std::filesystem::create_directories(svc.path("/run"));
        std::ofstream(svc.path("/etc/mysql/my.cnf")) << "[client]\nport = 3306\n\n[mysqld]\nsocket = /run/qvdb.sock\n";
        std::filesystem::create_symlink(_server.kv.at("MARIADB_SOCKET"), svc.path("/run/qvdb.sock"));
        startQuietly();
        std::string server;
        if (!servicetest::waitFor([&] {
                server = query("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='localhost'");
                server = server.substr(0, server.find('\n'));
                return !server.empty();
            }, 60))
            throw std::runtime_error("the panel has no server of its own host: " + log());
        // The agent's login brings what it found under the root.
        if (!servicetest::waitFor([&] {
                return query("SELECT COUNT(*) FROM DBSERVERS WHERE DBS_FOUND=1 AND DBS_CODE='mysql' AND "
                             "DBS_SERVERID=" + server) == "1\n";
            }, 60))
            throw std::runtime_error("the agent reported no database server: " + log());
        supervisor = pidFromFile();
        const std::vector<int> servers = servicetest::childrenNamed(supervisor, "server"),
                               clients = servicetest::childrenNamed(supervisor, "client");
        if (servers.size() != 1 || clients.size() != 1)
            throw std::runtime_error("the service has not one server and one agent process: " + log());
        agent = clients.front();
        json managed = api("PATCH", "/servers/localhost/db/mysql",
            {{"managed", true}, {"username", "root"}, {"password", _server.kv.at("MARIADB_ROOT_PASSWORD")}});
        if (managed["status"] != 204)
            throw std::runtime_error("managing the database server: " + managed.dump());
        if (!servicetest::waitFor(
                [&] { return query("SELECT DBS_STATUS FROM DBSERVERS WHERE DBS_SERVERID=" + server) == "3\n"; }, 60))
            throw std::runtime_error("the agent never connected to the database server: " +
                query("SELECT DBS_STATUS, DBS_STATUSMSG FROM DBSERVERS") + log());
        contract = uniqueName("qvb");
        json made = api("POST", "/accounts", {{"name", contract}, {"databases", databases}, {"dbserver", "localhost"}});
        if (made["status"] != 201)
            throw std::runtime_error("the contract: " + made.dump());
    }

    // The service started as the fixture's start() starts it, at a log
    // level that leaves out the debug line that start() waits for: the
    // agent's login is awaited by what it reports instead.
    void startQuietly()
    {
        conf = tmp / "quintovale.conf";
        std::string c = config(extraConfig);
        c.replace(c.find("qvcp_socket =\n"), 14, "");
        std::ofstream(conf) << c << "qvcp_socket = 127.0.0.2:" << qvcpPort << "\n"
                            << "qvcp_data_port_offset = " << (dataPort - qvcpPort) << "\n"
                            << "qvcp_ssl_certificate = qvcp.pem\n"
                            << "qvcp_ssl_ca = " << pki << "/ca.crt\n";
        const auto r = qv({"-c", conf});
        if (r.status != 0)
            throw std::runtime_error("quintovale: " + r.out + log());
        addKey();
    }

    void end()
    {
        if (pidFromFile() > 0 && servicetest::alive(pidFromFile()))
            stop();
        TearDown();
    }

    std::filesystem::path panelDb() const { return tmp / "db/panel.db"; }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale/api/v1"; }
    static std::string key() { return kKey; }
    std::string logText() const { return log(); }

    // The panel's processes (the supervisor, the server process and what
    // runs below it) and the agent's.
    std::vector<int> panelProcesses() const { return treeWithout(supervisor, agent); }
    std::vector<int> agentProcesses() const { return treeWithout(agent); }

    int supervisor = 0, agent = 0;
    std::string contract;

private:
    MariaDb& _server;
};

double threadCpu()
{
    rusage ru{};
    ::getrusage(RUSAGE_THREAD, &ru);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

void BM_DatabaseCreateDropThroughPanel(benchmark::State& state)
{
    if (geteuid() != 0) {
        state.SkipWithError("the program runs as root only");
        return;
    }
    const int n = databaseCount();
    MariaDb db;
    testsupport::TempDir tmp{"qvdbpanelbench"};
    const std::string opt = rootOptionFile(db, tmp.path());
    PanelRoad road(db);
    try {
        road.begin(n + 10);
        PanelRows rows(road.panelDb());
        benchrest::RestClient rest(road.base(), PanelRoad::key());
        auto made = [](const PanelRows::Rows& r) { return r.count == 1 && r.status == 1; };
        auto gone = [](const PanelRows::Rows& r) { return r.count == 0; };
        auto failed = [](const PanelRows::Rows& r) { return r.count > 0 && (r.status & 2) != 0; };
        auto never = [](const PanelRows::Rows&) { return false; };
        // One database made and removed, and its statements' hosts taken,
        // for the mysql client's run; both before anything is counted.
        auto create = [&](const std::string& name) {
            const long status = rest.call("POST", "/databases",
                {{"account", road.contract}, {"name", name}, {"login", name}, {"password", "Bench db: 1"}});
            if (status != 201)
                throw std::runtime_error("POST /databases " + name + ": " + std::to_string(status) + " " + rest.body);
            const std::string path = rest.location("/databases/");
            return std::pair{path, rows.await(made, failed, "database " + name + " made")};
        };
        auto remove = [&](const std::string& path) {
            const long status = rest.call("DELETE", path);
            if (status != 200 && status != 204)
                throw std::runtime_error("DELETE " + path + ": " + std::to_string(status) + " " + rest.body);
            rows.await(gone, never, path + " removed");
        };
        const auto [path, first] = create("w");
        const std::vector<std::string> hosts = loginHosts(opt, first.login);
        if (hosts.empty())
            throw std::runtime_error("the panel took the agent's answer, but the server has no login " + first.login);
        remove(path);

        // What the panel and its agent spend while nothing is asked of them.
        double idleCpu = processesCpu(road.panelProcesses()) + processesCpu(road.agentProcesses());
        const auto idle0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double idleSeconds = std::chrono::duration<double>(Clock::now() - idle0).count();
        idleCpu = processesCpu(road.panelProcesses()) + processesCpu(road.agentProcesses()) - idleCpu;

        for (auto _ : state) {
            double panelCpu = processesCpu(road.panelProcesses()), agentCpu = processesCpu(road.agentProcesses());
            double panelSched = processesSchedSeconds(road.panelProcesses()),
                   agentSched = processesSchedSeconds(road.agentProcesses());
            double clientCpu = threadCpu();
            const auto t0 = Clock::now();
            for (int i = 0; i < n; ++i)
                remove(create(std::string("d") + std::to_string(i)).first);
            const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            panelCpu = processesCpu(road.panelProcesses()) - panelCpu;
            agentCpu = processesCpu(road.agentProcesses()) - agentCpu;
            panelSched = processesSchedSeconds(road.panelProcesses()) - panelSched;
            agentSched = processesSchedSeconds(road.agentProcesses()) - agentSched;
            clientCpu = threadCpu() - clientCpu;

            const std::string left = mysqlClient(opt,
                "SELECT (SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE '" + road.contract +
                "%') + (SELECT COUNT(*) FROM mysql.user WHERE User LIKE '" + road.contract + "%')");
            if (std::atoi(left.c_str()) != 0)
                throw std::runtime_error("the panel's agent left " + left + " databases and logins");

            const std::string stem = "qvbp" + std::to_string(::getpid()) + "_";
            const ClientFigures mysql = byClient(opt, stem + "t", hosts, n, true);
            const ClientFigures plain = byClient(opt, stem + "m", hosts, n, false);
            const ClientFigures one = inOneRun(opt, stem + "o", hosts, n);
            const double both = panelCpu + agentCpu;
            state.counters["panel_cpu_ms_per_db"] = panelCpu * 1000 / n;
            state.counters["agent_cpu_ms_per_db"] = agentCpu * 1000 / n;
            state.counters["panel_agent_cpu_ms_per_db"] = both * 1000 / n;
            state.counters["mysql_cpu_ms_per_db"] = mysql.cpu * 1000 / n;
            state.counters["ratio_cpu"] = mysql.cpu > 0 ? both / mysql.cpu : 0;
            state.counters["wall_ms_per_db"] = wall * 1000 / n;
            state.counters["mysql_wall_ms_per_db"] = mysql.wall * 1000 / n;
            state.counters["ratio_wall"] = mysql.wall > 0 ? wall / mysql.wall : 0;
            state.counters["panel_sched_cpu_ms_per_db"] = panelSched * 1000 / n;
            state.counters["agent_sched_cpu_ms_per_db"] = agentSched * 1000 / n;
            state.counters["mysql_notls_cpu_ms_per_db"] = plain.cpu * 1000 / n;
            state.counters["ratio_cpu_notls"] = plain.cpu > 0 ? both / plain.cpu : 0;
            state.counters["mysql_onerun_cpu_ms_per_db"] = one.cpu * 1000 / n;
            state.counters["ratio_cpu_onerun"] = one.cpu > 0 ? both / one.cpu : 0;
            state.counters["mysql_onerun_wall_ms_per_db"] = one.wall * 1000 / n;
            state.counters["ratio_wall_onerun"] = one.wall > 0 ? wall / one.wall : 0;
            state.counters["rest_client_cpu_ms_per_db"] = clientCpu * 1000 / n;
            state.counters["idle_cpu_ms_per_s"] = idleSeconds > 0 ? idleCpu * 1000 / idleSeconds : 0;
            state.counters["hosts_per_login"] = static_cast<double>(hosts.size());
            benchfigures::labelWithLoad(state);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    road.end();
}
BENCHMARK(BM_DatabaseCreateDropThroughPanel)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
