// What a thousand managed servers' agents cost one panel: the real service
// as root (its SQLite database, or a database of a private MariaDB) with
// the panel host's own agent in journal mode, and the agent swarm
// (agent_swarm.cpp) as the managed servers. Each server is made through
// REST (POST /servers) before its agent logs in over TLS with a
// certificate of the panel's CA issued for its host id.
//
// Figures of one run, each beside its goal and "…_ratio" = figure / goal
// (at most 1 meets it):
// - cpu_pct_per_agent: the panel's CPU time (every process of the service
//   but the panel host's agent) per connected agent, as a percentage of
//   one core, at one report a minute. A minute per report would take an
//   hour to show anything, so the agents report every few seconds
//   (report_s) and the figure is scaled: with `idle` the panel's rate with
//   the agents connected and silent, `busy` its rate while they report and
//   `alone` its rate before any agent came, it is
//   ((idle - alone) + (busy - idle) * report_s / 60) / agents. Goal 0.1 %.
// - rss_kib_per_agent: the growth of the panel's resident memory from
//   before the first login to all agents connected and reporting, per
//   agent. Goal 100 KiB.
// - restart_s: from the panel's start command after a stop to the last
//   agent logged in again (the agents try again as the agent's client
//   does: 1, 2, 4 … seconds while the panel is away); refused_logins
//   counts logins answered with anything but AUTH_OK, or whose TLS
//   handshake failed, or closed before AUTH_OK, over the whole run (goal
//   0). Goal 60 s.
// - change_p99_ms: one host's change through REST (a restart of its FTP
//   server's unit, which the panel sends that host's agent) while every
//   agent reports, from the request to the command's arrival at the
//   agent; also its p50 and the REST answer's p99, which includes the
//   agent's answer. Goal 1,000 ms.
// Beside them: the rates the CPU figure comes from (cpu_alone_pct,
// cpu_idle_pct, cpu_busy_pct, in % of a core) and on MariaDB the database
// server's own rate while the agents report (mariadb_cpu_busy_pct), which
// the panel's figure leaves out; the time the first logins of all agents
// took (first_login_s).
//
// The smoke run (QV_BENCH_SMOKE) has 10 agents and short windows.

#include "BenchFigures.h"
#include "BenchMariaDb.h"
#include "BenchRestClient.h"
#include "BenchSmoke.h"
#include "Rest/RestAgentService.h"
#include "ServiceApiKey.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A process's CPU seconds (all its threads) by its CPU clock, which counts
// in nanoseconds where /proc counts in ticks of 10 ms; 0 for one gone.
double processCpu(int pid)
{
    clockid_t clock{};
    timespec t{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0)
        return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The private MariaDB of this run, with what its statements cost there.
class MariaDb : public benchdb::MariaDb {
public:
    // The server's CPU seconds: what the panel's statements cost there.
    double cpuSeconds() const
    {
        auto pid = kv.find("MARIADB_PID");
        return pid == kv.end() ? 0 : processCpu(std::stoi(pid->second));
    }
};

// The agent swarm as a child process; a thread reads what it reports.
class Swarm {
public:
    explicit Swarm(const std::vector<std::string>& args)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        _pid = fork();
        if (_pid == 0) {
            dup2(out[1], 1);
            std::vector<std::string> copy = args;
            std::vector<char*> argv;
            for (auto& a : copy)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(out[1]);
        _reader = std::thread([this, fd = out[0]] { read(fd); });
    }
    ~Swarm()
    {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
        _reader.join();
    }
    Swarm(const Swarm&) = delete;
    Swarm& operator=(const Swarm&) = delete;

    // Reports on and off (the swarm's SIGUSR1).
    void toggleReports() { ::kill(_pid, SIGUSR1); }

    struct Counts {
        size_t up = 0;         // agents logged in now
        size_t upSince = 0;    // distinct agents logged in since `since`
        int64_t lastUpNs = 0;  // the latest of those logins
        size_t refused = 0, lost = 0;
        bool ready = false, ended = false;
    };
    Counts counts(int64_t since = 0)
    {
        std::lock_guard<std::mutex> lock(_mtx);
        Counts c{_connected.size(), 0, 0, _refused, _lost, _ready, _ended};
        for (const auto& [agent, at] : _lastUp)
            if (at >= since) {
                ++c.upSince;
                c.lastUpNs = std::max(c.lastUpNs, at);
            }
        return c;
    }
    // When agent n received cmd at or after `since`; 0 before it did.
    int64_t commandAt(int agent, const std::string& cmd, int64_t since)
    {
        std::lock_guard<std::mutex> lock(_mtx);
        for (auto it = _commands.rbegin(); it != _commands.rend(); ++it)
            if (it->agent == agent && it->ns >= since && it->cmd == cmd)
                return it->ns;
        return 0;
    }
    // When the refusals were read (within a millisecond of the swarm's
    // line), those at or after `since`.
    std::vector<std::pair<int64_t, std::string>> refusedAt(int64_t since)
    {
        std::lock_guard<std::mutex> lock(_mtx);
        std::vector<std::pair<int64_t, std::string>> out;
        for (const auto& r : _refusedAt)
            if (r.first >= since)
                out.push_back(r);
        return out;
    }
    std::string refusals()
    {
        std::lock_guard<std::mutex> lock(_mtx);
        return _refusalTexts;
    }

private:
    void read(int fd)
    {
        FILE* in = fdopen(fd, "r");
        char line[1024];
        while (fgets(line, sizeof line, in)) {
            std::istringstream words(line);
            std::string what;
            int agent = -1;
            words >> what >> agent;
            std::lock_guard<std::mutex> lock(_mtx);
            if (what == "ready")
                _ready = true;
            else if (what == "up") {
                long long ns = 0;
                words >> ns;
                _connected.insert(agent);
                _lastUp[agent] = ns;
            } else if (what == "lost") {
                _connected.erase(agent);
                ++_lost;
            } else if (what == "refused") {
                _connected.erase(agent);
                ++_refused;
                _refusedAt.emplace_back(nowNs(), line);
                if (_refusalTexts.size() < 2000)
                    _refusalTexts += line;
            } else if (what == "cmd") {
                Command c{agent, "", 0};
                long long ns = 0;
                words >> c.cmd >> ns;
                c.ns = ns;
                // Only the last few hundred are looked for.
                if (_commands.size() > 20000)
                    _commands.erase(_commands.begin(), _commands.begin() + 10000);
                _commands.push_back(std::move(c));
            }
        }
        fclose(in);
        std::lock_guard<std::mutex> lock(_mtx);
        _ended = true;
    }

    struct Command {
        int agent;
        std::string cmd;
        int64_t ns;
    };
    pid_t _pid = -1;
    std::thread _reader;
    std::mutex _mtx;
    std::set<int> _connected;
    std::map<int, int64_t> _lastUp;
    std::vector<Command> _commands;
    std::vector<std::pair<int64_t, std::string>> _refusedAt;
    size_t _refused = 0, _lost = 0;
    bool _ready = false, _ended = false;
    std::string _refusalTexts;
};

// The REST road tests' fixture, driven by hand, on either database.
class Panel : public servicetest::RestAgentService {
public:
    explicit Panel(std::string backend) : _backend(std::move(backend)) {}
    void TestBody() override {}
    std::string backend() const override { return _backend; }

    void begin()
    {
        SetUp();
        journalScripts(QV_LUA_SCRIPT);
        // Each login and report logs at debug or info level: measure the
        // service, not its log.
        extraConfig = "log_level = warning\n";
        startService();
        addKeyOfBackend();
    }
    void end()
    {
        if (pidFromFile() > 0 && servicetest::alive(pidFromFile()))
            stopService();
        unsetenv("QV_LUA_PATH");
        unsetenv("QV_LUA_JOURNAL");
        TearDown();
    }

    // The service as the fixture's start() starts it, awaited by its REST
    // answer rather than by a debug line of its log.
    void startService()
    {
        writeServiceConfig();
        const auto r = qv({"-c", conf});
        if (r.status != 0)
            throw std::runtime_error("quintovale: " + r.out + log());
        sup = pidFromFile();
    }
    void stopService()
    {
        const int pid = pidFromFile();
        qv({"-c", conf, "-k", "stop"});
        if (!servicetest::waitFor([pid] { return !servicetest::alive(pid); }, 60))
            throw std::runtime_error("the service did not stop");
    }

    void addKeyOfBackend()
    {
        if (!mariadb) {
            addKey();
            return;
        }
        const mariadbtest::Server& s = mariadbtest::server();
        DB::Driver driver("mysql", QV_DB_DRIVER_BUILD_DIR);
        const std::string options = "port=" + std::to_string(s.port);
        // The schema is the service's to make: the key waits for it.
        std::unique_ptr<DB::Connection> c;
        if (!servicetest::waitFor([&] {
                return !mariadbtest::RawConnection(mariadb->name)
                            .value("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='" +
                                   mariadb->name + "' AND table_name='APIKEYS'")
                            .starts_with("0");
            }, 60))
            throw std::runtime_error("the service made no schema: " + log());
        c.reset(driver.connect(s.host.c_str(), mariadb->name.c_str(), s.user.c_str(), s.password.c_str(),
            options.c_str()));
        servicetest::addUserApiKey(*c, 1, kKey, "road", 15);
        c->exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (1, 2, "
                "0, 0)");
    }

    static std::string key() { return kKey; }
    int supervisor() const { return pidFromFile(); }
    int qvcpPortNumber() const { return qvcpPort; }
    // How many of the servers named prefix… have processor figures.
    std::string bookedServers(const std::string& prefix)
    {
        return query("SELECT COUNT(DISTINCT RRA_SERVERID) FROM RRA_CPU WHERE RRA_SERVERID IN (SELECT SRV_ID FROM "
                     "SERVERS WHERE SRV_HOSTID LIKE '" + prefix + "%')");
    }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale/api/v1"; }
    std::string caCert() const { return pki + "/ca.crt"; }
    std::string caKey() const { return pki + "/ca.key"; }
    std::string address() const { return tcp(); }
    std::string logText() const { return log(); }

    // The panel's processes: the service's tree without the panel host's
    // own agent (the "client" process and what runs below it).
    std::vector<int> panelProcesses() const
    {
        std::vector<int> tree = benchfigures::processTree(sup);
        for (int client : servicetest::childrenNamed(sup, "client"))
            for (int p : benchfigures::processTree(client))
                tree.erase(std::remove(tree.begin(), tree.end(), p), tree.end());
        return tree;
    }
    double cpuSeconds() const
    {
        double s = 0;
        for (int p : panelProcesses())
            s += processCpu(p);
        return s;
    }
    double rssKib() const
    {
        double kib = 0;
        for (int p : panelProcesses()) {
            std::istringstream status(testsupport::readFile("/proc/" + std::to_string(p) + "/status"));
            for (std::string line; std::getline(status, line);)
                if (line.rfind("VmRSS:", 0) == 0)
                    kib += std::stod(line.substr(6));
        }
        return kib;
    }

private:
    std::string _backend;
};

// The panel's CPU seconds per wall second over a window.
double cpuRate(const Panel& panel, double seconds)
{
    const double c0 = panel.cpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return (panel.cpuSeconds() - c0) / wall;
}

void raiseDescriptorLimit(size_t needed)
{
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur < needed)
        throw std::runtime_error("the descriptor limit (" + std::to_string(r.rlim_max) + ") is below " +
                                 std::to_string(needed));
}

// A panel on the backend (MariaDB started into `db` for it) with the
// servers prefix0, prefix1, … each waiting for its agent. The service and
// the swarm inherit the raised limit: each agent's connection is a
// descriptor on both ends.
std::unique_ptr<Panel> panelWithServers(const std::string& backend, int agents, const std::string& prefix,
    std::unique_ptr<MariaDb>& db)
{
    raiseDescriptorLimit(static_cast<size_t>(agents) * 2 + 256);
    if (backend == "MariaDB")
        db = std::make_unique<MariaDb>();
    auto panel = std::make_unique<Panel>(backend);
    panel->begin();
    benchrest::RestClient rest(panel->base(), Panel::key());
    for (int i = 0; i < agents; ++i) {
        const long made = rest.call("POST", "/servers", json{{"id", prefix + std::to_string(i)}});
        if (made != 201)
            throw std::runtime_error("POST /servers: " + std::to_string(made) + " " + rest.body);
    }
    return panel;
}

void agentScale(benchmark::State& state, const std::string& backend)
{
    const int agents = benchsmoke::size(1000, 10);
    const double reportSeconds = benchsmoke::size(5.0, 0.5);
    const double window = benchsmoke::size(20.0, 0.5);
    const int changes = benchsmoke::size(200, 5);
    const std::string prefix = "swarm";
    std::unique_ptr<MariaDb> db;
    std::unique_ptr<Panel> panel;
    try {
        panel = panelWithServers(backend, agents, prefix, db);
        benchrest::RestClient rest(panel->base(), Panel::key());
        for (auto _ : state) {
            const double alone = cpuRate(*panel, std::min(window, 5.0));
            const double rssBefore = panel->rssKib();
            Swarm swarm({AGENT_SWARM, panel->address(), panel->caCert(), panel->caKey(), std::to_string(agents),
                prefix, std::to_string(reportSeconds)});
            const auto loginStart = Clock::now();
            if (!testsupport::waitUntil(
                    [&] {
                        auto c = swarm.counts();
                        return c.up == static_cast<size_t>(agents) || c.ended;
                    },
                    180))
                throw std::runtime_error("agents logged in: " + std::to_string(swarm.counts().up) + " of " +
                                         std::to_string(agents) + "\n" + swarm.refusals() + panel->logText());
            if (swarm.counts().ended)
                throw std::runtime_error("the swarm ended: " + swarm.refusals());
            const double loginSeconds = std::chrono::duration<double>(Clock::now() - loginStart).count();
            // The first reports make each server's statistics archives:
            // past them, every report is one like the next.
            std::this_thread::sleep_for(std::chrono::duration<double>(reportSeconds * 1.5));
            const double dbBusy0 = db ? db->cpuSeconds() : 0;
            const auto busyStart = Clock::now();
            const double busy = cpuRate(*panel, window);
            const double dbBusy = db ? (db->cpuSeconds() - dbBusy0) /
                                           std::chrono::duration<double>(Clock::now() - busyStart).count()
                                     : 0;
            const double rssAfter = panel->rssKib();
            // The reports were booked, not dropped: every agent's server
            // has its processor figures. On a loaded machine the last
            // agents' first reports may still be on their way; the figures
            // above are taken already, so waiting for them costs nothing.
            const std::string all = std::to_string(agents) + "\n";
            std::string booked;
            testsupport::waitUntil([&] { return (booked = panel->bookedServers(prefix)) == all; }, 60,
                                   std::chrono::milliseconds(200));
            if (booked != all)
                throw std::runtime_error("servers with processor figures: " + booked + panel->logText());
            swarm.toggleReports();
            const double idle = cpuRate(*panel, window);
            swarm.toggleReports();

            // One host's change while every agent reports.
            std::vector<double> arrive, answered;
            const std::string path = "/servers/" + prefix + "0/services/proftpd/status";
            for (int i = 0; i < changes; ++i) {
                const int64_t t0 = nowNs();
                const long status = rest.call("PATCH", path, json{{"action", "restart"}});
                const int64_t t1 = nowNs();
                if (status != 200)
                    throw std::runtime_error("PATCH " + path + ": " + std::to_string(status) + " " + rest.body);
                int64_t at = 0;
                testsupport::waitUntil([&] { return (at = swarm.commandAt(0, "systemd.unit.control", t0)) != 0; },
                    10, std::chrono::milliseconds(1));
                if (at == 0)
                    throw std::runtime_error("the agent never got the change");
                arrive.push_back(static_cast<double>(at - t0) / 1e6);
                answered.push_back(static_cast<double>(t1 - t0) / 1e6);
            }

            // The panel restarted under all of them.
            const int64_t stopAt = nowNs();
            panel->stopService();
            const int64_t startAt = nowNs();
            panel->startService();
            if (!testsupport::waitUntil(
                    [&] { return swarm.counts(startAt).upSince == static_cast<size_t>(agents); }, 180))
                throw std::runtime_error("back after the restart: " + std::to_string(swarm.counts(startAt).upSince) +
                                         " of " + std::to_string(agents));
            const auto back = swarm.counts(startAt);
            const double restart = static_cast<double>(back.lastUpNs - startAt) / 1e9;

            const double perAgentCore = ((idle - alone) + (busy - idle) * reportSeconds / 60.0) / agents;
            const double cpuPct = std::max(0.0, perAgentCore * 100.0);
            const double rssPerAgent = (rssAfter - rssBefore) / agents;
            const double changeP99 = benchfigures::percentile(arrive, 0.99);
            auto& c = state.counters;
            c["agents"] = agents;
            c["report_s"] = reportSeconds;
            c["first_login_s"] = loginSeconds;
            c["cpu_alone_pct"] = alone * 100;
            c["cpu_idle_pct"] = idle * 100;
            c["cpu_busy_pct"] = busy * 100;
            if (db)
                c["mariadb_cpu_busy_pct"] = dbBusy * 100;
            c["cpu_pct_per_agent"] = cpuPct;
            c["cpu_goal_pct"] = 0.1;
            c["cpu_ratio"] = cpuPct / 0.1;
            c["rss_kib_per_agent"] = rssPerAgent;
            c["rss_goal_kib"] = 100;
            c["rss_ratio"] = rssPerAgent / 100;
            c["restart_s"] = restart;
            c["restart_from_stop_s"] = static_cast<double>(back.lastUpNs - stopAt) / 1e9;
            c["restart_goal_s"] = 60;
            c["restart_ratio"] = restart / 60;
            c["refused_logins"] = static_cast<double>(back.refused);
            c["change_p50_ms"] = benchfigures::percentile(arrive, 0.5);
            c["change_p99_ms"] = changeP99;
            c["change_answer_p99_ms"] = benchfigures::percentile(answered, 0.99);
            c["change_goal_ms"] = 1000;
            c["change_ratio"] = changeP99 / 1000;
            benchfigures::labelWithLoad(state);
            if (back.refused > 0)
                std::fprintf(stderr, "refused logins:\n%s\n", swarm.refusals().c_str());
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    if (panel)
        panel->end();
}

// A process that has died, whether or not its parent has reaped it.
bool deadOrZombie(int pid)
{
    if (!servicetest::alive(pid))
        return true;
    const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// The listening sockets on a TCP port (/proc/net/tcp, state LISTEN) and the
// processes that hold each: "inode:pid,pid ..." for a record of the restart.
std::string listenersOn(int port)
{
    std::set<std::string> inodes;
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    std::istringstream table(testsupport::readFile("/proc/net/tcp"));
    for (std::string line; std::getline(table, line);) {
        std::istringstream f(line);
        std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
        f >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (st == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0)
            inodes.insert(inode);
    }
    std::map<std::string, std::string> holders;
    for (const std::string& inode : inodes)
        holders[inode];
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9')
                continue;
            if (testsupport::readFile(std::string("/proc/") + e->d_name + "/cmdline").find("quintovale") ==
                std::string::npos)
                continue;
            const std::string fds = std::string("/proc/") + e->d_name + "/fd";
            DIR* d = opendir(fds.c_str());
            if (!d)
                continue;
            while (dirent* fd = readdir(d)) {
                char target[64] = "";
                const ssize_t n = readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target - 1);
                if (n <= 8)
                    continue;
                target[n] = '\0';
                const std::string t(target);
                if (t.rfind("socket:[", 0) != 0)
                    continue;
                auto h = holders.find(t.substr(8, t.size() - 9));
                if (h != holders.end())
                    h->second += (h->second.empty() ? "" : ",") + std::string(e->d_name);
            }
            closedir(d);
        }
        closedir(proc);
    }
    std::string out;
    for (const auto& [inode, pids] : holders)
        out += (out.empty() ? "" : " ") + inode + ":" + (pids.empty() ? "-" : pids);
    return out;
}

// A thousand agents while the panel is killed (SIGKILL) and started again at
// once, as a service manager restarts a service that died: the rounds take
// turns between the whole process group killed and the supervisor alone
// (its server process then ends by itself, its supervisor's socket closed).
// Figures: refused_logins over all rounds, refused_group and
// refused_master by kind, each as the swarm counts them (a TLS handshake
// that failed, a link closed before AUTH_OK, another answer); restart_s, the
// longest time from the start command to the last agent back. Each round's
// refusals, with their times from the start command, and the changes of the
// listening sockets on the control port (which process holds each) go to
// standard error.
void agentKillRestart(benchmark::State& state, const std::string& backend)
{
    const int agents = benchsmoke::size(1000, 10);
    const int rounds = benchsmoke::size(6, 2);
    const std::string prefix = "kill";
    std::unique_ptr<MariaDb> db;
    std::unique_ptr<Panel> panel;
    try {
        panel = panelWithServers(backend, agents, prefix, db);
        for (auto _ : state) {
            // Reports once an hour: the case is about logins.
            Swarm swarm({AGENT_SWARM, panel->address(), panel->caCert(), panel->caKey(), std::to_string(agents),
                prefix, "3600"});
            if (!testsupport::waitUntil([&] { return swarm.counts().up == static_cast<size_t>(agents); }, 180))
                throw std::runtime_error("agents logged in: " + std::to_string(swarm.counts().up) + "\n" +
                                         swarm.refusals());
            size_t refusedGroup = 0, refusedMaster = 0;
            double worst = 0;
            for (int round = 0; round < rounds; ++round) {
                const bool group = round % 2 == 0;
                const int sup = panel->supervisor();
                const int64_t killAt = nowNs();
                // The listeners on the control port while it happens.
                std::atomic<bool> watching{true};
                std::vector<std::pair<int64_t, std::string>> seen;
                std::thread sampler([&] {
                    std::string last;
                    while (watching) {
                        std::string now = listenersOn(panel->qvcpPortNumber());
                        if (now != last)
                            seen.emplace_back(nowNs(), last = now);
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    }
                });
                // Joined however the round ends.
                struct Join {
                    std::atomic<bool>& on;
                    std::thread& thread;
                    ~Join()
                    {
                        on = false;
                        if (thread.joinable())
                            thread.join();
                    }
                } join{watching, sampler};
                if (group)
                    ::kill(-getpgid(sup), SIGKILL);
                else
                    ::kill(sup, SIGKILL);
                // Dead, reaped or not: whoever its parent is may take its
                // time to reap it.
                testsupport::waitUntil([&] { return deadOrZombie(sup); }, 30, std::chrono::milliseconds(1));
                const int64_t startAt = nowNs();
                // As a service manager restarts a service that died: at once,
                // and again every 100 ms while the start is refused (the
                // killed supervisor's children still running).
                int starts = 1;
                for (;; ++starts) {
                    try {
                        panel->startService();
                        break;
                    } catch (const std::exception& e) {
                        if (starts >= 300)
                            throw;
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                }
                const bool back = testsupport::waitUntil(
                    [&] { return swarm.counts(startAt).upSince == static_cast<size_t>(agents); }, 180);
                watching = false;
                sampler.join();
                if (!back)
                    throw std::runtime_error("back after the restart: " +
                                             std::to_string(swarm.counts(startAt).upSince) + " of " +
                                             std::to_string(agents));
                const double restart = static_cast<double>(swarm.counts(startAt).lastUpNs - startAt) / 1e9;
                worst = std::max(worst, restart);
                const auto refused = swarm.refusedAt(killAt);
                (group ? refusedGroup : refusedMaster) += refused.size();
                std::fprintf(stderr,
                    "round %d (%s killed at %+.3f s): %zu refused, back after %.2f s, started by attempt %d\n", round,
                    group ? "process group" : "supervisor", static_cast<double>(killAt - startAt) / 1e9,
                    refused.size(), restart, starts);
                for (const auto& [at, line] : refused)
                    std::fprintf(stderr, "  at %+.3f s: %s", static_cast<double>(at - startAt) / 1e9, line.c_str());
                for (const auto& [at, what] : seen)
                    std::fprintf(stderr, "  listeners at %+.3f s: %s\n", static_cast<double>(at - startAt) / 1e9,
                        what.empty() ? "none" : what.c_str());
            }
            auto& c = state.counters;
            c["agents"] = agents;
            c["rounds"] = rounds;
            c["refused_logins"] = static_cast<double>(refusedGroup + refusedMaster);
            c["refused_group"] = static_cast<double>(refusedGroup);
            c["refused_master"] = static_cast<double>(refusedMaster);
            c["refused_goal"] = 0;
            c["restart_s"] = worst;
            benchfigures::labelWithLoad(state);
            if (refusedGroup + refusedMaster > 0)
                std::fprintf(stderr, "refused logins:\n%s\n", swarm.refusals().c_str());
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    if (panel)
        panel->end();
}

void BM_AgentKillRestartSQLite(benchmark::State& state)
{
    agentKillRestart(state, "SQLite");
}

void BM_AgentScaleSQLite(benchmark::State& state)
{
    agentScale(state, "SQLite");
}

void BM_AgentScaleMariaDB(benchmark::State& state)
{
    agentScale(state, "MariaDB");
}

} // namespace

BENCHMARK(BM_AgentScaleSQLite)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_AgentScaleMariaDB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_AgentKillRestartSQLite)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
