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
#include "AgentPanel.h"
#include "BenchFigures.h"
#include "ServiceFixture.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iostream>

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
    return n && std::atoi(n) > 0 ? std::atoi(n) : 100;
}

double treeCpu(int pid)
{
    double s = 0;
    for (int p : benchfigures::processTree(pid))
        s += benchfigures::processCpuSeconds(p);
    return s;
}

// Nanosecond CPU time of every thread in the tree (the scheduler's own
// count, finer than the clock ticks of utime and stime); ended children
// are not in it.
double treeSchedSeconds(int pid)
{
    double ns = 0;
    for (int p : benchfigures::processTree(pid)) {
        std::error_code ec;
        for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec))
            ns += std::atof(readFile(t.path() / "schedstat").c_str());
    }
    return ns / 1e9;
}

double childrenCpu()
{
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// The private MariaDB of this run, through the suite's fixture script.
class MariaDb {
public:
    MariaDb()
    {
        auto r = run({"/usr/bin/python3", QV_MARIADB_FIXTURE, "start", QV_MARIADB_STATE_FILE});
        if (r.status != 0)
            throw std::runtime_error("mariadb_fixture.py start: " + r.out);
        std::ifstream in(QV_MARIADB_STATE_FILE);
        for (std::string line; std::getline(in, line);) {
            auto eq = line.find('=');
            if (eq != std::string::npos)
                kv[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    ~MariaDb() { run({"/usr/bin/python3", QV_MARIADB_FIXTURE, "stop", QV_MARIADB_STATE_FILE}); }
    std::map<std::string, std::string> kv;
};

class Databases {
public:
    Databases()
    {
        servicetest::prepareStateDir(tmp.path());
        std::filesystem::create_directories(tmp / "lua");
        std::filesystem::copy_file(QV_LUA_SCRIPT, tmp / "lua/quintovale.lua");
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
        if (!panel->waitForCmd("SYSINFO", nullptr, 60))
            throw std::runtime_error("the agent never logged in: " + readFile(tmp / "quintovale.log"));
        agent = std::atoi(readFile(tmp / "run/quintovale.pid").c_str());
        opt = tmp / "root.cnf";
        std::ofstream(opt) << "[client]\nuser=root\npassword=" << db.kv["MARIADB_ROOT_PASSWORD"]
                           << "\nsocket=" << db.kv["MARIADB_SOCKET"] << "\n";
        ::chmod(opt.c_str(), 0600);
        json c = ask("QV.db.connect", {{"server", "mariadb"}, {"type", "mysql"}, {"login", "root"},
                                          {"passwd", db.kv["MARIADB_ROOT_PASSWORD"]},
                                          {"options", "socket=" + db.kv["MARIADB_SOCKET"]}});
        if (!c.value("status", false))
            throw std::runtime_error("QV.db.connect: " + c.dump());
    }

    ~Databases()
    {
        if (agent > 0) {
            ::kill(agent, SIGTERM);
            servicetest::waitFor([this] { return !servicetest::alive(agent); }, 15);
        }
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

    std::string sql(const std::string& statements, bool tls = true)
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
        std::vector<std::string> hosts;
        {
            std::istringstream lines(sql("SELECT Host FROM mysql.user WHERE User='" + prefix + "w'"));
            for (std::string h; std::getline(lines, h);)
                hosts.push_back(h);
        }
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

        // The mysql client as it starts by default (TLS to the server
        // even on its socket), and without TLS.
        auto byClient = [&](bool tls, double& cpu, double& wall) {
            cpu = childrenCpu();
            const auto t0 = Clock::now();
            for (int i = 0; i < n; ++i) {
                const std::string name = prefix + (tls ? "t" : "m") + std::to_string(i);
                std::string create = "CREATE DATABASE `" + name + "`;";
                std::string drop = "DROP DATABASE `" + name + "`;";
                for (const auto& h : hosts) {
                    const std::string account = "'" + name + "'@'" + h + "'";
                    create += " CREATE USER " + account + " IDENTIFIED BY 'Bench db: 1'; GRANT ALL PRIVILEGES ON `" +
                        name + "`.* TO " + account + ";";
                    drop += " DROP USER " + account + ";";
                }
                sql(create, tls);
                sql(drop, tls);
            }
            wall = std::chrono::duration<double>(Clock::now() - t0).count();
            cpu = childrenCpu() - cpu;
        };
        // And every statement of all databases in one mysql run: one
        // connection for all, as the agent keeps one.
        double oneCpu = childrenCpu();
        auto t1 = Clock::now();
        {
            std::string all;
            for (int i = 0; i < n; ++i) {
                const std::string name = prefix + "o" + std::to_string(i);
                all += "CREATE DATABASE `" + name + "`;";
                for (const auto& h : hosts) {
                    const std::string account = "'" + name + "'@'" + h + "'";
                    all += " CREATE USER " + account + " IDENTIFIED BY 'Bench db: 1'; GRANT ALL PRIVILEGES ON `" +
                        name + "`.* TO " + account + ";";
                }
                all += " DROP DATABASE `" + name + "`;";
                for (const auto& h : hosts)
                    all += " DROP USER '" + name + "'@'" + h + "';";
            }
            sql(all);
        }
        const double oneWall = std::chrono::duration<double>(Clock::now() - t1).count();
        oneCpu = childrenCpu() - oneCpu;
        double clientCpu = 0, clientWall = 0, plainCpu = 0, plainWall = 0;
        byClient(true, clientCpu, clientWall);
        byClient(false, plainCpu, plainWall);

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

} // namespace
