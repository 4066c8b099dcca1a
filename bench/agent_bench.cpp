// What a command costs on its way through the agent, as root with the real
// program (panel and agent) in a temporary directory.
//
// BM_AgentRoundTrip: a stand-in panel sends "QV.cron.update" for an
// account with an empty crontab, as the panel sends it; the agent routes it
// to a worker, which calls
// QV.cron.update of the Lua main script of this build (a no-op that writes
// its journal line to /dev/null), and answers "QV.cron.update.status"; one
// command in flight at a time. Two transports: the Unix socket through which
// the panel host's own agent is reached, and TCP on loopback with TLS and
// the agent's client certificate, as a managed server's agent reaches its
// panel ("Tls"). The reference is the sum of two parts measured in the same
// run: BM_QvcpPingPong, the same packets over the same transport between the
// same stand-in panel and a bare client that answers each with the agent's
// answer bytes (a blocking client on the Unix socket; the library's client,
// the test agent peer, over TLS), and BM_BareLua, luaL_newstate +
// luaL_openlibs + a call of a Lua function that returns true (+ lua_close).
// "ratio" is our time / the reference's sum (goal: at most 1.2).
// "cpu_us" is the CPU time per round trip of the answering side (the
// agent's process, or the bare client's thread or process) and "cpu_ratio"
// the agent's over the bare client's plus BM_BareLua's: on a loaded machine
// the wall times are mostly waiting for a core, the CPU times are not.
//
// BM_Throughput: 1,000 such commands sent at once over the Unix socket and
// all their answers awaited; the agent's queue runs them on up to 10
// workers. "commands_per_s" is the figure.

#include "AgentPanel.h"
#include "BenchFigures.h"
#include "ServiceFixture.h"
#include "TlsTestUtil.h"

#include "main/BlockingQvcpClient.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using agenttest::FakePanel;
using nlohmann::json;

// The whole request: one the handler refuses ends in an exception, whose
// stack trace costs more than the rest of the round trip.
const json kRequest = {{"account", "bench"}, {"crontab", json::array()}, {"suspended", false}};
const json kAnswer = {{"cronjobs", json::array()}, {"account", "bench"}, {"status", true}};

// One CA for the run: the panel's certificate and the agent's ("web1").
struct Certs {
    testsupport::TempDir dir{"qvagentbenchpki"};
    tlstest::Pki ca{dir, "ca"};
    std::string panel = ca.issue("panel.example");
    std::string agent = ca.issue("web1");
};

Certs& certs()
{
    static Certs c;
    return c;
}

// The stand-in panel over TCP on loopback, taking only clients with a
// certificate of the CA.
struct TlsPanel {
    TlsContext tls{TlsContext::SERVER};
    int port = testsupport::freePort();
    std::unique_ptr<FakePanel> panel;

    TlsPanel()
    {
        tls.alpn({"qvcp/1"});
        tls.cert(certs().panel + ".pem");
        tls.key(certs().panel + ".key");
        std::string der = certs().ca.der();
        tls.ca(reinterpret_cast<const unsigned char*>(der.data()), der.size());
        panel = std::make_unique<FakePanel>("127.0.0.1", std::to_string(port), tls);
    }
};

// The real service, its agent logged in to the stand-in panel (over TLS or
// the Unix socket). The library's connection classes keep one event loop
// each, so only one stand-in panel exists at a time.
struct Agent {
    const bool overTls;
    testsupport::TempDir dir{"qvagentbench"};
    std::unique_ptr<TlsPanel> tlsPanel;
    std::unique_ptr<FakePanel> unixPanel;
    FakePanel* panel = nullptr;
    std::string conf;

    explicit Agent(bool tls) : overTls(tls)
    {
        if (geteuid() != 0)
            throw std::runtime_error("the program runs as root only");
        servicetest::prepareStateDir(dir.path());
        mkdir((dir / "lua").c_str(), 0755);
        std::ifstream src(QV_LUA_SCRIPT, std::ios::binary);
        std::ofstream(dir / "lua/quintovale.lua", std::ios::binary) << src.rdbuf();
        setenv("QV_LUA_PATH", (dir / "lua").c_str(), 1);
        setenv("QV_LUA_JOURNAL", "/dev/null", 1);
        std::string c = servicetest::serviceConfig(dir.path(), testsupport::freePort(), testsupport::freePort());
        // Each command logs at debug level: measure the agent, not its log.
        c.replace(c.find("log_level = debug"), 17, "log_level = warning");
        if (tls) {
            tlsPanel = std::make_unique<TlsPanel>();
            panel = tlsPanel->panel.get();
            std::ofstream(dir / "agent.pem") << testsupport::readFile(certs().agent + ".pem")
                                            << testsupport::readFile(certs().agent + ".key");
            c += "server = 127.0.0.1:" + std::to_string(tlsPanel->port) + "\nhost_id = web1\n" +
                 "qvcp_ssl_certificate = agent.pem\nqvcp_ssl_ca = " + certs().ca.certPath() + "\n";
        } else {
            unixPanel = std::make_unique<FakePanel>(dir / "panel.sock");
            panel = unixPanel.get();
            c += "server = socket:" + (dir / "panel.sock") + "\n";
        }
        conf = dir / "quintovale.conf";
        std::ofstream(conf) << c;
        auto r = testsupport::run({QUINTOVALE_BIN, "-c", conf});
        if (r.status != 0 || !panel->waitForCmd("SYSINFO", nullptr, 30))
            throw std::runtime_error("the agent did not log in: " + r.out + testsupport::readFile(dir / "quintovale.log"));
        const int supervisor = atoi(testsupport::readFile(dir / "run/quintovale.pid").c_str());
        auto clients = servicetest::childrenNamed(supervisor, "client");
        if (clients.size() == 1)
            clientPid = clients[0];
    }
    // The agent's process; -1 when it was not found.
    int clientPid = -1;
    ~Agent() { testsupport::run({QUINTOVALE_BIN, "-c", conf, "-k", "stop"}); }
};

std::unique_ptr<Agent> current;

Agent& agent(bool tls)
{
    if (!current || current->overTls != tls) {
        current.reset();
        current = std::make_unique<Agent>(tls);
    }
    return *current;
}

// A bare control-protocol client that answers every packet with the agent's
// answer to it.
struct Echo {
    testsupport::TempDir dir{"qvagentref"};
    std::unique_ptr<FakePanel> panel;
    std::thread thread;

    Echo()
    {
        panel = std::make_unique<FakePanel>(dir / "panel.sock");
        thread = std::thread([path = dir / "panel.sock"] {
            BlockingQvcpClient c;
            c.connect(path);
            c.send("AUTH", json{{"host_id", "localhost"}});
            while (auto packet = c.recv()) {
                if (packet->getCmd() == "AUTH_OK")
                    continue;
                QvcpPacket answer(packet->getCmd() + ".status", kAnswer);
                answer.setTaskId(packet->getTaskId());
                c.send(answer);
            }
        });
        if (!panel->waitForCmd("AUTH"))
            throw std::runtime_error("the echo client did not log in");
        pthread_getcpuclockid(thread.native_handle(), &clock);
    }
    double cpuSeconds() const
    {
        timespec t{};
        clock_gettime(clock, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }
    clockid_t clock{};
    ~Echo()
    {
        panel.reset(); // closes the connection: the client's loop ends
        thread.join();
    }
};

// The library's client as the bare peer over TLS: the test agent peer in
// its echo mode, a process of its own.
struct TlsEcho {
    TlsPanel panel;
    pid_t pid = -1;

    TlsEcho()
    {
        current.reset();
        std::vector<std::string> args = {AGENT_PEER, "127.0.0.1:" + std::to_string(panel.port), "web1", "--ca",
            certs().ca.derPath(), "--cert", certs().agent + ".pem", "--key", certs().agent + ".key", "--echo",
            "--timeout", "3600"};
        pid = fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (!panel.panel->waitForCmd("AUTH"))
            throw std::runtime_error("the echo peer did not log in");
    }
    double cpuSeconds() const { return benchfigures::processCpuSeconds(pid); }
    ~TlsEcho()
    {
        ::kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

// One command and its answer; false when none came or it was no success (a
// refused request measures the refusal, not the road).
bool roundTrip(FakePanel& panel, uint32_t task)
{
    panel.clear();
    if (!panel.send("QV.cron.update", kRequest, task))
        return false;
    agenttest::Packet answer;
    return panel.waitForAnswer("QV.cron.update.status", task, &answer, 10) && answer.data.is_object() &&
           answer.data.value("status", false) == true;
}

// Seconds per round trip: wall time and the answering side's CPU time.
struct Figures {
    double seconds = 0;
    double cpu = 0;
};

Figures pingPong[2]; // Unix socket, TLS
Figures bareLua;

// Round trips one after the other; zeros on failure. cpuSeconds reads the
// answering side's CPU clock.
Figures roundTrips(benchmark::State& state, FakePanel& panel, const std::function<double()>& cpuSeconds)
{
    uint32_t task = 0;
    const double cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    int64_t n = 0;
    for (auto _ : state) {
        if (!roundTrip(panel, ++task)) {
            state.SkipWithError("no successful answer");
            return {};
        }
        ++n;
    }
    if (n == 0)
        return {};
    Figures f{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / static_cast<double>(n),
        (cpuSeconds() - cpu0) / static_cast<double>(n)};
    state.counters["cpu_us"] = f.cpu * 1e6;
    benchfigures::labelWithLoad(state);
    return f;
}

void BM_QvcpPingPong(benchmark::State& state)
{
    current.reset();
    Echo echo;
    pingPong[0] = roundTrips(state, *echo.panel, [&echo] { return echo.cpuSeconds(); });
}

void BM_QvcpPingPongTls(benchmark::State& state)
{
    TlsEcho echo;
    pingPong[1] = roundTrips(state, *echo.panel.panel, [&echo] { return echo.cpuSeconds(); });
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_BareLua(benchmark::State& state)
{
    const double cpu0 = threadCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    int64_t n = 0;
    for (auto _ : state) {
        lua_State* L = luaL_newstate();
        luaL_openlibs(L);
        luaL_dostring(L, "function update(request) return true end");
        lua_getglobal(L, "update");
        lua_newtable(L);
        lua_call(L, 1, 1);
        benchmark::DoNotOptimize(lua_toboolean(L, -1));
        lua_close(L);
        ++n;
    }
    if (n > 0) {
        bareLua = {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / static_cast<double>(n),
            (threadCpuSeconds() - cpu0) / static_cast<double>(n)};
        state.counters["cpu_us"] = bareLua.cpu * 1e6;
    }
}

void agentRoundTrips(benchmark::State& state, bool tls)
{
    Agent& a = agent(tls);
    const int pid = a.clientPid;
    Figures f = roundTrips(state, *a.panel, [pid] { return benchfigures::processCpuSeconds(pid); });
    const Figures& bare = pingPong[tls ? 1 : 0];
    if (f.seconds > 0 && bare.seconds > 0 && bareLua.seconds > 0) {
        const double reference = bare.seconds + bareLua.seconds;
        state.counters["reference_us"] = reference * 1e6;
        state.counters["ratio"] = f.seconds / reference;
        if (pid > 0 && bare.cpu + bareLua.cpu > 0)
            state.counters["cpu_ratio"] = f.cpu / (bare.cpu + bareLua.cpu);
    }
}

void BM_AgentRoundTrip(benchmark::State& state)
{
    agentRoundTrips(state, false);
}

void BM_AgentRoundTripTls(benchmark::State& state)
{
    agentRoundTrips(state, true);
}

void BM_Throughput(benchmark::State& state)
{
    FakePanel& panel = *agent(false).panel;
    const uint32_t batch = 1000;
    int64_t n = 0;
    uint32_t task = 1000000;
    for (auto _ : state) {
        panel.clear();
        for (uint32_t i = 0; i < batch; ++i)
            panel.send("QV.cron.update", kRequest, ++task);
        // Packets are counted as they come (cheap); other packets than the
        // answers (none are expected) make the wait longer.
        size_t need = batch;
        size_t answers = 0;
        while (answers < batch && panel.waitForCount(need, 60)) {
            answers = 0;
            for (const auto& p : panel.packets())
                answers += p.cmd == "QV.cron.update.status";
            need += batch - answers;
        }
        if (answers < batch) {
            state.SkipWithError("answers missing");
            break;
        }
        n += batch;
    }
    state.counters["commands_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_BareLua)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QvcpPingPong)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QvcpPingPongTls)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AgentRoundTrip)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Throughput)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentRoundTripTls)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
