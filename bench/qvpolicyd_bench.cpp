// Policy decisions as Postfix asks for them: 64 clients, each on a kept
// connection to the delegation socket of the real daemon, submit mails of
// 1000 accounts for a few seconds. Figures: decisions per second and the
// 99th percentile of the answer time. The reference, measured in the same
// run with the same clients, is a bare epoll responder on a UNIX socket that
// answers every request with "action=DUNNO" and touches no database: the
// ratio shows what the daemon's decision, counting and serving loop cost
// against the socket work alone. Beside the rates, the server CPU time per
// answer of each (the daemon's processes, and apart the worker's loop
// thread; the responder's thread): on a loaded machine the machine sets the
// rates, while the CPU per answer stays what the server's own work costs. A second figure is the decision
// (QVPolicyD::lookup, counted) called in-process on the same database,
// writing each mail at once.
//
// The clean-up cases run the same clients across the daemon's minutely
// removal of outdated counters over 2000 accounts (one statement each):
// the answers completed while it ran, their rate against the same daemon's
// rate just before it (same run, same clients), and the longest answer that
// overlapped it. A clean-up on the serving loop shows as no answers during
// it and an answer as long as the whole clean-up.
//
// QV_BENCH_POLICYD_BIN names another build of the daemon to measure in place
// of this tree's, so that two builds compare back to back on one machine
// state.
//
// SQLite in a temporary directory; MariaDB on a private server started with
// the tests' fixture script (or the one described by QV_BENCH_MARIADB_STATE);
// without a server the MariaDB case is skipped.

#include "BenchSmoke.h"
#include "QVPolicyD.h"

#include "libtessel/DB/DB.h"

#include <benchmark/benchmark.h>
#include <mariadb/mysql.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 64;
constexpr int kAccounts = 1000;
const double kSeconds = benchsmoke::size(3.0, 0.3);
// The daemon's clean-up runs this often (a minute is its default); the
// smoke run waits seconds for it, not a minute.
const int kCleanupInterval = benchsmoke::size(60, 3);

double threadCpuSeconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The CPU time of every thread of a process, from the scheduler's account in
// nanoseconds rather than the clock ticks of /proc/PID/stat.
double taskCpuSeconds(const std::filesystem::path& task)
{
    std::ifstream in(task / "schedstat");
    unsigned long long ns = 0;
    return in >> ns ? static_cast<double>(ns) / 1e9 : 0;
}

double processCpuSeconds(pid_t pid)
{
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        total += taskCpuSeconds(task.path());
    return total;
}

std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child;
    while (in >> child)
        out.push_back(child);
    return out;
}

std::string account(int i)
{
    return "user" + std::to_string(i) + "@bench.example";
}

std::string tempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvpdbenchXXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    ::chmod(tmpl.c_str(), 0755);
    return tmpl;
}

void chownTree(const std::string& dir)
{
    struct passwd* pw = getpwnam("nobody");
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        (void)!::chown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    (void)!::chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
}

struct Target {
    std::string driver;
    std::string host;
    std::string database;
    std::string user;
    std::string password;
    std::string options; // for the daemon's configuration and our connection
};

// The schema and the accounts, written with the daemon's own code. The
// limits are far away: every mail is accepted and counted.
void prepareDatabase(const Target& t)
{
    DB::Driver driver(t.driver.c_str(), QV_DB_DRIVER_BUILD_DIR);
    std::unique_ptr<DB::Connection> conn(driver.connect(t.host.empty() ? nullptr : t.host.c_str(),
        t.database.c_str(), t.user.empty() ? nullptr : t.user.c_str(),
        t.password.empty() ? nullptr : t.password.c_str(), t.options.c_str()));
    QVPolicyD policy;
    policy.createDB(*conn);
    conn->begin();
    for (int i = 0; i < kAccounts; ++i) {
        std::string name = account(i);
        policy.setUser(*conn, name, 60, 1000000000, 1440, 2000000000);
    }
    conn->commit();
}

// In-process decisions per second on one connection.
double inProcessRate(const Target& t)
{
    DB::Driver driver(t.driver.c_str(), QV_DB_DRIVER_BUILD_DIR);
    std::unique_ptr<DB::Connection> conn(driver.connect(t.host.empty() ? nullptr : t.host.c_str(),
        t.database.c_str(), t.user.empty() ? nullptr : t.user.c_str(),
        t.password.empty() ? nullptr : t.password.c_str(), t.options.c_str()));
    QVPolicyD policy;
    long done = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSeconds));
    while (Clock::now() < end) {
        int limit, interval;
        if (policy.lookup(*conn, account(static_cast<int>(done % kAccounts)), true, &limit, &interval) != 0)
            throw std::runtime_error("in-process decision failed");
        ++done;
    }
    return done / std::chrono::duration<double>(Clock::now() - start).count();
}

int connectUnix(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string request(const std::string& user)
{
    return "request=smtpd_access_policy\nprotocol_state=RCPT\nprotocol_name=ESMTP\nclient_address=192.0.2.7\n"
           "helo_name=mail.example.net\nsender=" +
           user + "\nrecipient=someone@example.org\nsasl_method=PLAIN\nsasl_username=" + user + "\n\n";
}

// One mail of the benchmark's account number i asked on the connection,
// and whether it was answered as every benchmark mail must be.
bool decidedDunno(int fd, int i)
{
    const std::string req = request(account(i));
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        return false;
    std::string answer;
    char buf[256];
    while (answer.find("\n\n") == std::string::npos) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0)
            break;
        answer.append(buf, static_cast<size_t>(r));
    }
    return answer == "action=DUNNO\n\n";
}

struct LoadResult {
    double rate = 0;
    double p99us = 0;
    long answers = 0;
    long errors = 0;
    double serverCpuSeconds = 0;
    double loopCpuSeconds = 0;
};

// serverCpu: the server's CPU seconds so far; loopCpu: those of the thread
// that serves the clients.
LoadResult runLoad(const std::string& socketPath, const std::function<double()>& serverCpu,
    const std::function<double()>& loopCpu)
{
    std::vector<std::vector<double>> latencies(kClients);
    std::atomic<long> errors{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    Clock::time_point end;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            int fd = connectUnix(socketPath);
            if (fd < 0) {
                ++errors;
                return;
            }
            while (!go.load())
                std::this_thread::yield();
            long n = c;
            while (Clock::now() < end) {
                const int who = static_cast<int>(n % kAccounts);
                n += kClients;
                auto t0 = Clock::now();
                if (!decidedDunno(fd, who)) {
                    ++errors;
                    break;
                }
                latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            ::close(fd);
        });
    }
    const double cpuBefore = serverCpu();
    const double loopBefore = loopCpu();
    auto start = Clock::now();
    end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSeconds));
    go = true;
    for (auto& t : threads)
        t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpuUsed = serverCpu() - cpuBefore;
    const double loopUsed = loopCpu() - loopBefore;
    std::vector<double> all;
    for (auto& v : latencies)
        all.insert(all.end(), v.begin(), v.end());
    LoadResult r;
    r.answers = static_cast<long>(all.size());
    r.errors = errors;
    r.rate = all.size() / elapsed;
    r.serverCpuSeconds = cpuUsed;
    r.loopCpuSeconds = loopUsed;
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        r.p99us = all[std::min(all.size() - 1, static_cast<size_t>(all.size() * 0.99))];
    }
    return r;
}

// The reference: one thread, one epoll set, every complete request answered
// at once with the daemon's answer for an account below its limits.
class EpollResponder {
public:
    explicit EpollResponder(std::string path) : _path(std::move(path))
    {
        _listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", _path.c_str());
        ::unlink(_path.c_str());
        if (::bind(_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(_listen, 1024) != 0)
            throw std::runtime_error("reference responder cannot listen");
        _epoll = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = _listen;
        ::epoll_ctl(_epoll, EPOLL_CTL_ADD, _listen, &ev);
        _thread = std::thread([this] { serve(); });
    }
    ~EpollResponder()
    {
        _stop = true;
        _thread.join();
        for (auto& [fd, buf] : _input)
            ::close(fd);
        ::close(_epoll);
        ::close(_listen);
        ::unlink(_path.c_str());
    }
    const std::string& path() const { return _path; }
    double cpuSeconds()
    {
        clockid_t clock;
        return pthread_getcpuclockid(_thread.native_handle(), &clock) == 0 ? threadCpuSeconds(clock) : 0;
    }

private:
    void serve()
    {
        static const char answer[] = "action=DUNNO\n\n";
        epoll_event events[128];
        char buf[4096];
        while (!_stop) {
            int n = ::epoll_wait(_epoll, events, 128, 100);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == _listen) {
                    int c;
                    while ((c = ::accept4(_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                        epoll_event ev{};
                        ev.events = EPOLLIN;
                        ev.data.fd = c;
                        ::epoll_ctl(_epoll, EPOLL_CTL_ADD, c, &ev);
                        _input[c];
                    }
                    continue;
                }
                ssize_t r = ::read(fd, buf, sizeof buf);
                if (r <= 0) {
                    ::epoll_ctl(_epoll, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    _input.erase(fd);
                    continue;
                }
                std::string& in = _input[fd];
                in.append(buf, static_cast<size_t>(r));
                size_t end;
                while ((end = in.find("\n\n")) != std::string::npos) {
                    in.erase(0, end + 2);
                    (void)!::write(fd, answer, sizeof answer - 1);
                }
            }
        }
    }

    std::string _path;
    int _listen = -1;
    int _epoll = -1;
    std::atomic<bool> _stop{false};
    std::map<int, std::string> _input;
    std::thread _thread;
};

// The daemon in the foreground on the prepared database.
class Daemon {
public:
    Daemon(const std::string& dir, const Target& t) : _dir(dir)
    {
        std::string conf = dir + "/qvpolicyd.conf";
        std::ofstream out(conf);
        out << "pid_file = " << dir << "/qvpolicyd.pid\nlog_file = " << dir << "/qvpolicyd.log\n"
            << "log_level = warning\nuser = nobody\ngroup = nogroup\nlibrary_path = " << QV_DB_DRIVER_BUILD_DIR
            << "\ndb_driver = " << t.driver << "\ndb_name = " << t.database << "\ndb_host = " << t.host
            << "\ndb_user = " << t.user << "\ndb_password = " << t.password << "\ndb_options = " << t.options
            << "\nqvcp_local = socket:" << dir << "/agent.sock\nsock_addr = socket:" << dir
            << "/policy.sock\nsock_owner = root\nsock_group = root\nlookup_sock_addr = socket:" << dir
            << "/lookup.sock\nlookup_sock_owner = root\nlookup_sock_group = root\n"
            << "cleanup_interval = " << kCleanupInterval << "\n";
        out.close();
        const char* given = getenv("QV_BENCH_POLICYD_BIN");
        const std::string program = given && *given ? given : QV_POLICYD_BIN;
        _pid = fork();
        if (_pid == 0) {
            int null = ::open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execl(program.c_str(), program.c_str(), "-d", "-f", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once a request is answered: the worker then serves.
        for (int attempt = 0; attempt < 200; ++attempt) {
            int fd = connectUnix(dir + "/policy.sock");
            if (fd >= 0) {
                std::string req = request(account(0));
                char buf[64];
                pollfd p{fd, POLLIN, 0};
                if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0 && ::poll(&p, 1, 10000) > 0 &&
                    ::recv(fd, buf, sizeof buf, 0) > 0) {
                    ::close(fd);
                    return;
                }
                ::close(fd);
            }
            int st;
            if (waitpid(_pid, &st, WNOHANG) == _pid)
                throw std::runtime_error("qvpolicyd ended at start");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("qvpolicyd did not come up");
    }
    ~Daemon()
    {
        ::kill(_pid, SIGTERM);
        int st;
        waitpid(_pid, &st, 0);
    }
    std::string socket() const { return _dir + "/policy.sock"; }
    // The supervisor's and its workers' CPU seconds so far.
    double cpuSeconds() const
    {
        double total = processCpuSeconds(_pid);
        for (pid_t child : childrenOf(_pid))
            total += processCpuSeconds(child);
        return total;
    }
    // The worker's main thread, whose loop serves the clients (the counter
    // writer and the supervisor are left out).
    double loopCpuSeconds() const
    {
        double total = 0;
        for (pid_t child : childrenOf(_pid))
            total += taskCpuSeconds("/proc/" + std::to_string(child) + "/task/" + std::to_string(child));
        return total;
    }

private:
    std::string _dir;
    pid_t _pid = -1;
};

void report(benchmark::State& state, const Target& t, const std::string& dir)
{
    double inProcess = 0;
    LoadResult load, reference;
    for (auto _ : state) {
        {
            EpollResponder responder(dir + "/reference.sock");
            auto cpu = [&] { return responder.cpuSeconds(); };
            reference = runLoad(responder.path(), cpu, cpu);
        }
        inProcess = inProcessRate(t);
        if (t.driver == "sqlite")
            chownTree(dir + "/db");
        Daemon daemon(dir, t);
        load = runLoad(
            daemon.socket(), [&] { return daemon.cpuSeconds(); }, [&] { return daemon.loopCpuSeconds(); });
    }
    if (load.errors > 0 || reference.errors > 0)
        state.SkipWithError("clients saw errors");
    state.counters["decisions_per_s"] = load.rate;
    state.counters["p99_us"] = load.p99us;
    state.counters["epoll_reference_per_s"] = reference.rate;
    state.counters["epoll_reference_p99_us"] = reference.p99us;
    state.counters["ratio_to_epoll_reference"] = reference.rate > 0 ? load.rate / reference.rate : 0;
    state.counters["cpu_us_per_decision"] = load.answers ? load.serverCpuSeconds * 1e6 / load.answers : 0;
    state.counters["loop_cpu_us_per_decision"] = load.answers ? load.loopCpuSeconds * 1e6 / load.answers : 0;
    state.counters["epoll_reference_cpu_us_per_request"] =
        reference.answers ? reference.serverCpuSeconds * 1e6 / reference.answers : 0;
    state.counters["inprocess_per_s"] = inProcess;
    state.counters["answers"] = static_cast<double>(load.answers);
}

// A fresh SQLite database in WAL mode, measured by run.
void onSqlite(benchmark::State& state, void (*run)(benchmark::State&, const Target&, const std::string&))
{
    std::string dir = tempDir();
    ::mkdir((dir + "/db").c_str(), 0755);
    Target t{"sqlite", "", dir + "/db/policy.db", "", "", "create,journal_mode=WAL"};
    prepareDatabase(t);
    run(state, t, dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void BM_PolicyDecisionsSqlite(benchmark::State& state)
{
    onSqlite(state, report);
}
BENCHMARK(BM_PolicyDecisionsSqlite)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- Decisions across the minutely clean-up -------------------------------------

constexpr int kIdleAccounts = 2000;

struct CleanupResult {
    double cleanupSeconds = 0;
    long answersDuring = 0;
    double rateDuring = 0;
    double rateBefore = 0;
    double longestDuringMs = 0;
    long errors = 0;
    bool ended = false;
};

std::unique_ptr<DB::Connection> connectTo(DB::Driver& driver, const Target& t)
{
    return std::unique_ptr<DB::Connection>(driver.connect(t.host.empty() ? nullptr : t.host.c_str(),
        t.database.c_str(), t.user.empty() ? nullptr : t.user.c_str(),
        t.password.empty() ? nullptr : t.password.c_str(), t.options.c_str()));
}

long countOf(DB::Connection& conn, const std::string& sql)
{
    auto st = conn.prepare(sql.c_str());
    st->execute();
    DB::Row* row = st->fetchRow();
    return row ? static_cast<long>(row->int64(static_cast<unsigned short>(0))) : 0;
}

// Accounts that send nothing, each with two counters before its larger
// window (1440 minutes): work for the clean-up only.
std::string addOutdatedCounters(const Target& t)
{
    DB::Driver driver(t.driver.c_str(), QV_DB_DRIVER_BUILD_DIR);
    auto conn = connectTo(driver, t);
    QVPolicyD policy;
    conn->begin();
    for (int i = 0; i < kIdleAccounts; ++i) {
        std::string name = "idle" + std::to_string(i) + "@bench.example";
        policy.setUser(*conn, name, 60, 100, 1440, 1000);
    }
    const long now = static_cast<long>(::time(nullptr));
    for (long age : {3L * 24 * 3600, 2L * 24 * 3600})
        conn->exec(("INSERT INTO STATS (S_USERID, S_TS, S_COUNT, S_COUNT_REJECTED) SELECT U_ID, " +
                    std::to_string(now - age) + ", 1, 0 FROM USERS WHERE U_USER LIKE 'idle%'")
                       .c_str());
    conn->commit();
    return "SELECT COUNT(*) FROM STATS WHERE S_TS < " + std::to_string(now - 1440L * 60);
}

// ready: when the daemon first answered; its clean-up is due a minute after.
CleanupResult runThroughCleanup(const std::string& socketPath, const Target& t, const std::string& outdatedSql,
    Clock::time_point ready)
{
    struct Answer {
        Clock::time_point sent, answered;
    };
    std::vector<std::vector<Answer>> answers(kClients);
    std::atomic<long> errors{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            int fd = connectUnix(socketPath);
            if (fd < 0) {
                ++errors;
                return;
            }
            while (!go.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            long n = c;
            while (!stop.load()) {
                const int who = static_cast<int>(n % kAccounts);
                n += kClients;
                auto t0 = Clock::now();
                if (!decidedDunno(fd, who)) {
                    ++errors;
                    break;
                }
                answers[c].push_back(Answer{t0, Clock::now()});
            }
            ::close(fd);
        });
    }
    DB::Driver driver(t.driver.c_str(), QV_DB_DRIVER_BUILD_DIR);
    auto conn = connectTo(driver, t);
    const long initial = countOf(*conn, outdatedSql);
    // The load starts a few seconds ahead of the clean-up, not for the
    // whole minute: the machine is shared.
    std::this_thread::sleep_until(ready + std::chrono::seconds(kCleanupInterval - benchsmoke::size(10, 1)));
    const auto loadStart = Clock::now();
    go = true;
    Clock::time_point cleanupStart{}, cleanupEnd{};
    const auto giveUp = ready + std::chrono::seconds(kCleanupInterval + 90);
    while (Clock::now() < giveUp) {
        long left = countOf(*conn, outdatedSql);
        if (left < initial && cleanupStart == Clock::time_point{})
            cleanupStart = Clock::now();
        if (left == 0) {
            cleanupEnd = Clock::now();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    for (auto& th : threads)
        th.join();
    CleanupResult r;
    r.errors = errors;
    r.ended = cleanupEnd != Clock::time_point{};
    if (!r.ended)
        return r;
    long before = 0;
    for (const auto& list : answers) {
        for (const Answer& a : list) {
            if (a.answered < cleanupStart)
                ++before;
            else if (a.answered <= cleanupEnd)
                ++r.answersDuring;
            if (a.answered >= cleanupStart && a.sent <= cleanupEnd)
                r.longestDuringMs = std::max(
                    r.longestDuringMs, std::chrono::duration<double, std::milli>(a.answered - a.sent).count());
        }
    }
    r.cleanupSeconds = std::chrono::duration<double>(cleanupEnd - cleanupStart).count();
    r.rateDuring = r.cleanupSeconds > 0 ? r.answersDuring / r.cleanupSeconds : 0;
    const double beforeSeconds = std::chrono::duration<double>(cleanupStart - loadStart).count();
    r.rateBefore = beforeSeconds > 0 ? before / beforeSeconds : 0;
    return r;
}

void reportCleanup(benchmark::State& state, const Target& t, const std::string& dir)
{
    const std::string outdatedSql = addOutdatedCounters(t);
    CleanupResult r;
    for (auto _ : state) {
        if (t.driver == "sqlite")
            chownTree(dir + "/db");
        Daemon daemon(dir, t);
        r = runThroughCleanup(daemon.socket(), t, outdatedSql, Clock::now());
    }
    if (r.errors > 0 || !r.ended) {
        std::ifstream in(dir + "/qvpolicyd.log");
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string why = (r.ended ? "" : "the clean-up did not end; ") + std::to_string(r.errors) +
                                " client errors; the daemon's log ends: " +
                                log.substr(log.size() > 1500 ? log.size() - 1500 : 0);
        state.SkipWithError(why.c_str());
    }
    state.counters["cleanup_s"] = r.cleanupSeconds;
    state.counters["answers_during_cleanup"] = static_cast<double>(r.answersDuring);
    state.counters["decisions_per_s_during"] = r.rateDuring;
    state.counters["decisions_per_s_before"] = r.rateBefore;
    state.counters["ratio_during_to_before"] = r.rateBefore > 0 ? r.rateDuring / r.rateBefore : 0;
    state.counters["longest_answer_during_ms"] = r.longestDuringMs;
}

void BM_PolicyCleanupSqlite(benchmark::State& state)
{
    onSqlite(state, reportCleanup);
}
BENCHMARK(BM_PolicyCleanupSqlite)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

struct MariaDb {
    std::string script;
    std::string stateFile, ownDir;
    bool own = false;
    std::map<std::string, std::string> server;
    std::string skip;

    MariaDb()
    {
        if (const char* given = getenv("QV_BENCH_MARIADB_STATE")) {
            stateFile = given;
        } else {
            auto root = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path();
            script = (root / "libtessel/tests/mariadb/mariadb_fixture.py").string();
            // In the benchmark's own directory, also in a run with a state
            // directory (the fixture script would keep it there).
            ownDir = tempDir();
            stateFile = ownDir + "/mariadb.env";
            const std::string start = "env -u QV_TEST_STATE_DIR python3 '" + script + "' start '" + stateFile + "'";
            if (std::system(start.c_str()) != 0) {
                skip = "the private MariaDB server did not start";
                return;
            }
            own = true;
        }
        std::ifstream in(stateFile);
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq != std::string::npos)
                server[line.substr(0, eq)] = line.substr(eq + 1);
        }
        if (server["MARIADB_PORT"].empty())
            skip = "no MariaDB server in " + stateFile;
    }
    ~MariaDb()
    {
        if (own)
            (void)!std::system(("env -u QV_TEST_STATE_DIR python3 '" + script + "' stop '" + stateFile + "'").c_str());
        std::error_code ec;
        if (!ownDir.empty())
            std::filesystem::remove_all(ownDir, ec);
    }
    void recreate(const std::string& name)
    {
        MYSQL* m = mysql_init(nullptr);
        if (!mysql_real_connect(m, nullptr, server["MARIADB_USER"].c_str(), server["MARIADB_PASSWORD"].c_str(),
                nullptr, 0, server["MARIADB_SOCKET"].c_str(), 0))
            throw std::runtime_error(std::string("connect: ") + mysql_error(m));
        mysql_query(m, ("DROP DATABASE IF EXISTS " + name).c_str());
        if (mysql_query(m, ("CREATE DATABASE " + name).c_str()) != 0)
            throw std::runtime_error(std::string("create database: ") + mysql_error(m));
        mysql_close(m);
    }
};

// One private server for every MariaDB case of the run.
MariaDb& sharedMariaDb()
{
    static MariaDb mdb;
    return mdb;
}

// A fresh database of that name on the shared server, reached over TCP (the
// daemon's user cannot reach the server's socket), measured by run.
void onMariaDb(benchmark::State& state, const std::string& name,
    void (*run)(benchmark::State&, const Target&, const std::string&))
{
    MariaDb& mdb = sharedMariaDb();
    if (!mdb.skip.empty()) {
        state.SkipWithError(mdb.skip.c_str());
        return;
    }
    mdb.recreate(name);
    std::string dir = tempDir();
    Target t{"mysql", mdb.server["MARIADB_HOST"], name, mdb.server["MARIADB_USER"], mdb.server["MARIADB_PASSWORD"],
        "port=" + mdb.server["MARIADB_PORT"]};
    prepareDatabase(t);
    run(state, t, dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void BM_PolicyDecisionsMariaDb(benchmark::State& state)
{
    onMariaDb(state, "qvtest_policy_bench", report);
}
BENCHMARK(BM_PolicyDecisionsMariaDb)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PolicyCleanupMariaDb(benchmark::State& state)
{
    onMariaDb(state, "qvtest_policy_cleanup_bench", reportCleanup);
}
BENCHMARK(BM_PolicyCleanupMariaDb)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
