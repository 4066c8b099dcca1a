// Propagation of a new mailbox: from the REST answer of its creation to the
// first IMAP login with its password that the real Dovecot accepts, through
// the running panel, the panel host's own agent and the system's Lua
// scripts (Postfix maps rebuilt with postmap, which its daemons take
// without a reload, the mailbox's own Dovecot user file written), over 50 mailboxes, with
// Dovecot's own login settings (its failure delay included). The client
// logs in once the panel holds the mailbox in sync. Reported: p50 and p99,
// the share until the panel holds it in sync, the refused logins, and the
// CPU time the panel and its agent spent per mailbox. Goal: p99 under 1 s.
// Run as root (the mail user owns the maildirs); the load average is
// printed beside.
#include "BenchSmoke.h"
#include "BenchFigures.h"
#include "BenchRestClient.h"
#include "WebRoadFixture.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

using benchfigures::percentile;

// One IMAP LOGIN over a fresh connection from the address `from`;
// true when Dovecot accepts it.
bool imapLogin(int port, const std::string& user, const std::string& password, uint32_t from)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(from);
    ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string in;
        char buf[2048];
        auto readUntil = [&](const std::string& mark) {
            for (ssize_t n; in.find(mark) == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0;)
                in.append(buf, static_cast<size_t>(n));
            return in.find(mark) != std::string::npos;
        };
        if (readUntil("\r\n")) {
            in.clear();
            const std::string req = "a LOGIN \"" + user + "\" \"" + password + "\"\r\n";
            if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size()) && readUntil("a ")) {
                readUntil("\r\n");
                ok = in.find("a OK") != std::string::npos;
            }
        }
    }
    ::close(fd);
    return ok;
}

// The road's fixture, driven outside a test run.
class MailBenchRoad : public servicetest::WebRoad {
public:
    void TestBody() override {}
    void up() { SetUp(); }
    void down() { TearDown(); }

    // CPU seconds spent so far by the panel and its agent (the supervisor
    // and its children, with the programs they waited for).
    std::function<double()> panelCpuMeter()
    {
        std::vector<int> panel = benchfigures::childrenOf(pidFromFile());
        panel.push_back(pidFromFile());
        return [panel] {
            double sum = 0;
            for (int pid : panel)
                sum += benchfigures::processCpuSeconds(pid);
            return sum;
        };
    }

    // The POST as a client sends it; true on 201.
    bool post(const std::string& path, const json& body)
    {
        auto r = testsupport::run({"/usr/bin/curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                                   "-H", "Authorization: Bearer " + kKey, "-H", "Content-Type: application/json",
                                   "--data-binary", body.dump(),
                                   "https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale/api/v1" + path});
        return r.out == "201";
    }

    // The panel host's mail services made managed and configured, a
    // contract with mail and a domain whose apex takes it; false when a
    // step failed (`why` says which).
    bool prepare(std::string& why)
    {
        if (!::getpwnam("quintovale"))
            testsupport::run({"useradd", "-r", "-M", "-U", "-s", "/usr/sbin/nologin", "quintovale"});
        svc.startPostfix();
        svc.prepareDovecot();
        setenv("QV_LUA_PORTS", svc.luaPortsEnv().c_str(), 1);
        startPanel();
        sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (1, 2, 7, 0)");
        const std::string ids = query("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID='localhost'");
        const std::string server = ids.substr(0, ids.find('\n'));
        if (!servicetest::waitFor([&] {
                return query("SELECT COUNT(*) FROM MAILSERVERS WHERE MS_FOUND=1 AND MS_SERVERID=" + server) == "1\n" &&
                       query("SELECT COUNT(*) FROM POP3IMAPSERVERS WHERE PI_FOUND=1 AND PI_SERVERID=" + server) ==
                           "1\n";
            })) {
            why = "the agent reported no mail services";
            return false;
        }
        sql("UPDATE MAILSERVERS SET MS_MANAGED=1, MS_OUTBOUND_LIMIT=1, MS_CONFIGVERSION=1, MS_VERSION='0' WHERE "
            "MS_SERVERID=" + server);
        sql("UPDATE POP3IMAPSERVERS SET PI_MANAGED=1, PI_CONFIGVERSION=1, PI_VERSION='0' WHERE PI_SERVERID=" + server);
        stop();
        start();
        if (!servicetest::waitFor([&] {
                return query("SELECT MS_CLIENTVERSION FROM MAILSERVERS WHERE MS_SERVERID=" + server) == "1\n" &&
                       query("SELECT PI_CLIENTVERSION FROM POP3IMAPSERVERS WHERE PI_SERVERID=" + server) == "1\n";
            }, 90)) {
            why = "the mail services were not configured";
            return false;
        }
        svc.startPolicyd(QV_POLICYD, QV_DB_DRIVER_BUILD_DIR, tmp / "run/quintovale.sock");
        const std::string contract = uniqueName("mb");
        if (api("POST", "/accounts",
                {{"name", contract}, {"mailaddrs", 2000}, {"mailboxes", 2000}, {"mailquota", -1},
                 {"mailserver", "localhost"}})["status"] != 201 ||
            api("POST", "/domains", {{"account", contract}, {"domain", "bench.test"}})["status"] != 201) {
            why = "the contract or its domain was refused";
            return false;
        }
        sql("UPDATE SUBDOMAINS SET SD_MAILSERVERID=" + server +
            " WHERE SD_HOST='' AND SD_DOMAINID=(SELECT D_ID FROM DOMAINS WHERE D_NAME='bench.test')");
        // The first mailbox writes the configuration Dovecot starts on.
        if (!post("/mailboxes", {{"name", "first"}, {"domain", "bench.test"}, {"mailbox", true},
                                 {"password", "Bench!Secret42"}})) {
            why = "the mailbox routes refused the first mailbox";
            return false;
        }
        if (!servicetest::waitFor([&] {
                return query("SELECT MB_STATUS FROM MAILBOXES WHERE MB_NAME='first'") == "1\n";
            }, 60)) {
            why = "the first mailbox never reached the mail services";
            return false;
        }
        svc.startDovecot();
        return true;
    }

    // The mailbox's status as the panel keeps it, read straight from its
    // SQLite file: a poll that spawns no process and costs the panel nothing.
    class StatusReader {
    public:
        explicit StatusReader(const std::string& file)
        {
            sqlite3_open_v2(file.c_str(), &_db, SQLITE_OPEN_READONLY, nullptr);
            sqlite3_busy_timeout(_db, 1000);
            sqlite3_prepare_v2(_db, "SELECT MB_STATUS FROM MAILBOXES WHERE MB_NAME=?1", -1, &_st, nullptr);
        }
        ~StatusReader()
        {
            sqlite3_finalize(_st);
            sqlite3_close(_db);
        }
        StatusReader(const StatusReader&) = delete;
        StatusReader& operator=(const StatusReader&) = delete;
        int status(const std::string& name)
        {
            sqlite3_bind_text(_st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            const int s = sqlite3_step(_st) == SQLITE_ROW ? sqlite3_column_int(_st, 0) : -1;
            // A statement left open would hold the file's read lock
            // against the panel's next write.
            sqlite3_reset(_st);
            return s;
        }

    private:
        sqlite3* _db = nullptr;
        sqlite3_stmt* _st = nullptr;
    };

    void run(benchmark::State& state)
    {
        up();
        std::string why;
        if (!prepare(why)) {
            state.SkipWithError(why.c_str());
            down();
            return;
        }
        const auto panelCpu = panelCpuMeter();
        const auto deadline = std::chrono::seconds(30);
        StatusReader panelDb(tmp / "db/panel.db");
        std::vector<double> total, inSync;
        double cpu = 0;
        int made = 0, refused = 0;
        for (auto _ : state) {
            const double before = panelCpu();
            for (int i = 0, boxes = benchsmoke::size(50, 3); i < boxes; ++i) {
                const std::string name = "box" + std::to_string(i);
                if (!post("/mailboxes", {{"name", name}, {"domain", "bench.test"}, {"mailbox", true},
                                         {"password", "Bench!Secret42"}})) {
                    state.SkipWithError("a mailbox was refused");
                    break;
                }
                const auto answered = Clock::now();
                // The client logs in once the panel has the mail server's
                // word that the mailbox is there (its status in sync), with
                // Dovecot's own settings: a refused login is held back by
                // Dovecot's failure delay and counted, and the client tries
                // again.
                bool synced = false, in = false;
                while (!in && Clock::now() - answered < deadline) {
                    if (!synced) {
                        synced = panelDb.status(name) == 1;
                        if (!synced) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            continue;
                        }
                        inSync.push_back(ms(Clock::now() - answered));
                    }
                    in = imapLogin(svc.imapPort(), name + "@bench.test", "Bench!Secret42", INADDR_LOOPBACK);
                    refused += in ? 0 : 1;
                }
                if (!in) {
                    state.SkipWithError("a mailbox never logged in");
                    break;
                }
                total.push_back(ms(Clock::now() - answered));
                ++made;
            }
            cpu = panelCpu() - before;
        }
        state.counters["p50_ms"] = percentile(total, 0.5);
        state.counters["p99_ms"] = percentile(total, 0.99);
        // The panel's and agent's share: until the mailbox is in sync.
        state.counters["in_sync_p50_ms"] = percentile(inSync, 0.5);
        state.counters["in_sync_p99_ms"] = percentile(inSync, 0.99);
        state.counters["refused_logins"] = refused;
        state.counters["panel_agent_cpu_ms_per_mailbox"] = made ? 1000.0 * cpu / made : 0;
        benchfigures::labelWithLoad(state);
        down();
    }
};

// Many mailboxes made one after another: the CPU the panel and its agent
// (with the programs they run) spend per mailbox, against a shell loop
// making the same updates by hand per mailbox: one line in the mailbox map
// and postmap, the maildir and the mailbox's Dovecot user file; neither
// daemon needs a reload for them (Postfix's take a rebuilt map, Dovecot
// reads a new user file at its first login). The client is a provider's
// program: it keeps one HTTPS connection for all its requests, so the
// panel pays one TLS handshake for the run and the encryption of every
// request, as it would for such a client (a new connection per request
// would put a handshake a mailbox on the panel's side that no API client
// that keeps its connection pays).
class ManyMailboxes : public MailBenchRoad {
public:
    void run(benchmark::State& state, int count)
    {
        up();
        std::string why;
        if (!prepare(why)) {
            state.SkipWithError(why.c_str());
            down();
            return;
        }
        const auto panelCpu = panelCpuMeter();
        // Where the CPU goes: the panel, the agent itself, and the commands
        // the agent's scripts run (each a fork of the agent, whose cost lands
        // in the agent's own system time).
        std::vector<std::pair<int, std::string>> roles;
        for (int pid : benchfigures::childrenOf(pidFromFile()))
            roles.emplace_back(pid, testsupport::readFile("/proc/" + std::to_string(pid) + "/cmdline"));
        auto split = [&roles] {
            std::map<std::string, benchfigures::CpuTimes> out;
            for (const auto& [pid, cmd] : roles) {
                const std::string role = cmd.find("[client]") != std::string::npos ? "agent" : "panel";
                const auto t = benchfigures::processCpuTimes(pid);
                auto& r = out[role];
                r.user += t.user;
                r.system += t.system;
                r.childrenUser += t.childrenUser;
                r.childrenSystem += t.childrenSystem;
            }
            return out;
        };
        auto startSplit = split();
        std::map<std::string, benchfigures::CpuTimes> endSplit;
        double cpu = 0, shell = 0;
        benchrest::RestClient rest("https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale/api/v1", kKey);
        for (auto _ : state) {
            startSplit = split();
            const double before = panelCpu();
            for (int i = 0; i < count; ++i)
                if (rest.call("POST", "/mailboxes", {{"name", "many" + std::to_string(i)}, {"domain", "bench.test"},
                                                     {"mailbox", true}, {"password", "Bench!Secret42"}}) != 201) {
                    state.SkipWithError("a mailbox was refused");
                    break;
                }
            const std::string done = std::to_string(count) + "\n";
            if (!servicetest::waitFor([&] {
                    return query("SELECT COUNT(*) FROM MAILBOXES WHERE MB_STATUS=1 AND MB_NAME LIKE 'many%'") == done;
                }, 30 + count)) {
                state.SkipWithError("the mailboxes never all reached the mail services");
                break;
            }
            cpu = panelCpu() - before;
            endSplit = split();
            shell = shellLoop(count);
        }
        auto perMailbox = [count](double seconds) { return 1000.0 * seconds / count; };
        state.counters["panel_ms_per_mailbox"] =
            perMailbox(endSplit["panel"].total() - startSplit["panel"].total());
        state.counters["agent_user_ms_per_mailbox"] = perMailbox(endSplit["agent"].user - startSplit["agent"].user);
        state.counters["agent_system_ms_per_mailbox"] =
            perMailbox(endSplit["agent"].system - startSplit["agent"].system);
        state.counters["agent_commands_ms_per_mailbox"] =
            perMailbox(endSplit["agent"].children() - startSplit["agent"].children());
        state.counters["panel_agent_cpu_ms_per_mailbox"] = 1000.0 * cpu / count;
        state.counters["shell_loop_cpu_ms_per_mailbox"] = 1000.0 * shell / count;
        state.counters["ratio"] = shell > 0 ? cpu / shell : 0;
        benchfigures::labelWithLoad(state);
        down();
    }

private:
    // CPU seconds of the shell and every program it ran.
    double shellLoop(int count)
    {
        const std::string hash = [] {
            std::string h = testsupport::run({"/usr/bin/doveadm", "pw", "-s", "SHA512-CRYPT", "-p", "Bench!Secret42"}).out;
            h.erase(h.find_last_not_of("\r\n") + 1);
            return h;
        }();
        const std::string ids = testsupport::run({"/usr/bin/id", "-u", "vmail"}).out + ":" +
            testsupport::run({"/usr/bin/id", "-g", "vmail"}).out;
        std::string owner = ids;
        owner.erase(std::remove(owner.begin(), owner.end(), '\n'), owner.end());
        const std::string script =
            "set -e\n"
            "for i in $(seq 1 \"$N\"); do\n"
            "  a=\"shell$i@bench.test\"\n"
            "  printf '%s %s\\n' \"$a\" \"bench.test/shell$i/\" >> \"$MAPS/mailboxes\"\n"
            "  /usr/sbin/postmap -c \"$PF\" \"hash:$MAPS/mailboxes\"\n"
            "  mkdir -m 0700 -p \"$MAIL/shell$i\"\n"
            "  chown \"$OWNER\" \"$MAIL/shell$i\"\n"
            "  printf '%s:%s:%s::%s::\\n' \"$a\" \"$HASH\" \"$OWNER\" \"$MAIL/shell$i\" > \"$USERS/$a\"\n"
            "done\n";
        std::filesystem::create_directories(svc.path("/var/mail/shell"));
        const std::vector<std::pair<const char*, std::string>> env{{"N", std::to_string(count)},
            {"MAPS", svc.path("/etc/postfix/quintovale")}, {"PF", svc.path("/etc/postfix")},
            {"MAIL", svc.path("/var/mail/shell")}, {"OWNER", owner}, {"HASH", hash},
            {"USERS", svc.path("/etc/dovecot/quintovale/users.d")}};
        rusage before{}, after{};
        ::getrusage(RUSAGE_CHILDREN, &before);
        const pid_t child = ::fork();
        if (child == 0) {
            for (const auto& [k, v] : env)
                ::setenv(k, v.c_str(), 1);
            ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ::getrusage(RUSAGE_CHILDREN, &after);
        auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return 0;
        return seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
            seconds(before.ru_stime);
    }
};

void BM_ManyMailboxes(benchmark::State& state)
{
    ManyMailboxes road;
    road.run(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_ManyMailboxes)->Arg(benchsmoke::size(1000, 10))->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MailboxPropagation(benchmark::State& state)
{
    MailBenchRoad road;
    road.run(state);
}
BENCHMARK(BM_MailboxPropagation)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
