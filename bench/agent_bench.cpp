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
// panel ("Tls"). The reference is the sum of two parts: the same packets
// over the same transport between the same stand-in panel and a bare client
// that answers each with the agent's answer bytes (a blocking client on the
// Unix socket; the library's client, the test agent peer, over TLS), and
// luaL_newstate + luaL_openlibs + a call of a Lua function that appends
// the journal line the agent's script in journal mode appends (the file
// opened and closed per call, as there) and returns true (+ lua_close).
//
// The three parts run in one run, alternating: each iteration is a round of
// one slice of each part (round trips one after the other for 25 ms), in an
// order that rotates through all six, so that the load of this shared
// machine falls on all three alike. A part's figure is its median per round
// trip over the slices: "agent_us", "pingpong_us", "lua_us";
// "reference_us" is pingpong_us + lua_us and "ratio" agent_us /
// reference_us (goal: at most 1.2); "ratio_p25", "ratio_p50" and
// "ratio_p75" are the quartiles of the rounds' own ratios (the medians of
// the parts come from different rounds; a round's ratio is of slices run
// under the same load). "cpu_us" is the median CPU time per
// round trip of the answering side (the agent's process, the bare client's
// thread or process; "pingpong_cpu_us", "lua_cpu_us", "reference_cpu_us"
// alike) and "cpu_ratio" with "cpu_ratio_p25/p50/p75" the same
// figures of CPU time: on a loaded machine the wall times are mostly
// waiting for a core, the CPU times are not. The time column is the mean
// of the agent's slices per round trip.
//
// BM_Throughput: 1,000 such commands sent at once over the Unix socket and
// all their answers awaited; the agent's queue runs them on up to 10
// workers. "commands_per_s" is the figure.

#include "BenchSmoke.h"
#include "BenchFigures.h"
#include "ServiceFixture.h"
#include "TlsTestUtil.h"

#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/ListenSocket.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Util/TlsContext.h"
#include "main/BlockingQvcpClient.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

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

struct Packet {
    std::string cmd;
    uint32_t taskId = 0;
    json data;
};

// The stand-in panel: a control-protocol server on a loop thread of its
// own that accepts every "AUTH" with "AUTH_OK", records every packet its
// clients send and sends a command to the client a caller names. Unlike the
// tests' stand-in panel it keeps every client that logged in, so that the
// agent and the bare client of the reference are connected at once and take
// turns within one run. The library's connection classes keep one timeout
// list on one loop: only one panel exists at a time.
class Panel {
public:
    explicit Panel(const std::string& path) { listen(std::make_unique<ListenSocket>(path, 0600, "", ""), nullptr); }
    // Over TCP with TLS: a context that has CA certificates requires the
    // client's certificate. It must outlive the panel.
    Panel(const std::string& host, const std::string& port, TlsContext& tls)
    {
        listen(std::make_unique<ListenSocket>(host, port), &tls);
    }
    ~Panel()
    {
        _stop = true;
        _loop.wakeup();
        _thread.join();
        _listener->close();
        _listener->remove();
        _manager.reset();
        _listener.reset();
    }
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // Waits for the n-th login since the start; the number of the client
    // that logged in last, -1 when fewer came.
    int waitForLogins(size_t n, double seconds = testsupport::kWaitSeconds)
    {
        std::unique_lock<std::mutex> lock(_mtx);
        if (!_cv.wait_for(lock, toMs(seconds), [&] { return _clients.size() >= n; }))
            return -1;
        return static_cast<int>(_clients.size()) - 1;
    }

    // Sends a command to a client that is still connected; false otherwise.
    bool send(int client, const std::string& cmd, const json& data, uint32_t taskId)
    {
        std::lock_guard<std::mutex> lock(_mtx);
        if (client < 0 || static_cast<size_t>(client) >= _clients.size() || !_clients[client])
            return false;
        QvcpPacket packet(cmd, data);
        packet.setTaskId(taskId);
        return _clients[client]->send(packet) == 0;
    }

    bool waitForCmd(const std::string& cmd, double seconds)
    {
        return waitFor([&](const Packet& p) { return p.cmd == cmd; }, nullptr, seconds);
    }
    bool waitForAnswer(const std::string& cmd, uint32_t taskId, Packet* out, double seconds)
    {
        return waitFor([&](const Packet& p) { return p.cmd == cmd && p.taskId == taskId; }, out, seconds);
    }
    // Waits until n packets have come (counted since the last clear()).
    bool waitForCount(size_t n, double seconds)
    {
        std::unique_lock<std::mutex> lock(_mtx);
        return _cv.wait_for(lock, toMs(seconds), [&] { return _packets.size() >= n; });
    }
    std::vector<Packet> packets()
    {
        std::lock_guard<std::mutex> lock(_mtx);
        return _packets;
    }
    // Forgets the packets seen so far (a long run keeps the search short).
    void clear()
    {
        std::lock_guard<std::mutex> lock(_mtx);
        _packets.clear();
    }

private:
    static std::chrono::milliseconds toMs(double seconds)
    {
        return std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    }

    bool waitFor(const std::function<bool(const Packet&)>& fits, Packet* out, double seconds)
    {
        std::unique_lock<std::mutex> lock(_mtx);
        return _cv.wait_for(lock, toMs(seconds), [&] {
            for (const auto& p : _packets)
                if (fits(p)) {
                    if (out)
                        *out = p;
                    return true;
                }
            return false;
        });
    }

    void listen(std::unique_ptr<ListenSocket> listener, TlsContext* tls)
    {
        Socket::init(_loop);
        QvcpConnection::init(_loop);
        _manager = std::make_unique<ConnectionManager>(&_loop);
        _listener = std::move(listener);
        _listener->listen(_loop, [this](Socket&& s) { accept(std::move(s)); }, tls);
        _thread = std::thread([this] {
            while (!_stop)
                _loop.run();
        });
    }

    void record(QvcpRequest& request)
    {
        Packet p{request.getCmd(), request.getTaskId(), request.getDataJson()};
        {
            std::lock_guard<std::mutex> lock(_mtx);
            _packets.push_back(std::move(p));
        }
        _cv.notify_all();
    }

    void accept(Socket&& socket)
    {
        auto* c = new QvcpConnection(_manager.get(), std::move(socket));
        c->setAuthCb("internal", [this](const std::string&, QvcpRequest& r) {
            auto& conn = r.getConnection<QvcpConnection>();
            if (r.getCmd() == "AUTH") {
                conn.setAuthenticated(true);
                r.answer(QvcpPacket("AUTH_OK", json{{"serverConfig", {{"qvcp_data_port_offset", "1"}}}}));
                // Counted once "AUTH_OK" is on its way: a caller that saw
                // the login may send the client commands at once.
                {
                    std::lock_guard<std::mutex> lock(_mtx);
                    _clients.push_back(&conn);
                }
            }
            record(r);
            conn.finish(r);
        });
        c->setRequestCompleteCb([this](QvcpRequest& r) {
            record(r);
            r.getConnection<QvcpConnection>().finish(r);
        });
        c->setDisconnectCb([this](QvcpConnection& conn) {
            std::lock_guard<std::mutex> lock(_mtx);
            for (auto& client : _clients)
                if (client == &conn)
                    client = nullptr;
        });
        _manager->registerConnection(c);
    }

    EventLoop _loop;
    std::unique_ptr<ConnectionManager> _manager;
    std::unique_ptr<ListenSocket> _listener;
    std::mutex _mtx;
    std::condition_variable _cv;
    std::vector<Packet> _packets;
    // In the order of their logins; null once gone.
    std::vector<QvcpConnection*> _clients;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

double cpuSeconds(clockid_t clock)
{
    timespec t{};
    if (clock_gettime(clock, &t) != 0)
        return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One transport's stand-in panel with both its clients logged in: the bare
// client of the reference first, then the real service's agent.
class Rig {
public:
    const bool overTls;

    explicit Rig(bool tls) : overTls(tls)
    {
        if (geteuid() != 0)
            throw std::runtime_error("the program runs as root only");
        try {
            start();
        } catch (...) {
            stop();
            throw;
        }
    }
    ~Rig() { stop(); }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    Panel& panel() { return *_panel; }
    int echoClient() const { return _echoClient; }
    int agentClient() const { return _agentClient; }
    // The CPU clocks of the answering sides: the bare client's thread or
    // process, the agent's process (all its threads, its workers too).
    clockid_t echoClock() const { return _echoClock; }
    clockid_t agentClock() const { return _agentClock; }

private:
    void start()
    {
        if (overTls) {
            _tls.alpn({"qvcp/1"});
            _tls.cert(certs().panel + ".pem");
            _tls.key(certs().panel + ".key");
            std::string der = certs().ca.der();
            _tls.ca(reinterpret_cast<const unsigned char*>(der.data()), der.size());
            _port = testsupport::freePort();
            _panel = std::make_unique<Panel>("127.0.0.1", std::to_string(_port), _tls);
        } else {
            _panel = std::make_unique<Panel>(_dir / "panel.sock");
        }
        startEcho();
        if ((_echoClient = _panel->waitForLogins(1)) < 0)
            throw std::runtime_error("the bare client did not log in");
        startAgent();
    }

    void startEcho()
    {
        if (overTls) {
            std::vector<std::string> args = {AGENT_PEER, "127.0.0.1:" + std::to_string(_port), "web1", "--ca",
                certs().ca.derPath(), "--cert", certs().agent + ".pem", "--key", certs().agent + ".key", "--echo",
                "--timeout", "3600"};
            _echoPid = fork();
            if (_echoPid == 0) {
                // It says what it got before its login; the report is ours.
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                std::vector<char*> argv;
                for (auto& a : args)
                    argv.push_back(a.data());
                argv.push_back(nullptr);
                execv(argv[0], argv.data());
                _exit(127);
            }
            if (_echoPid < 0 || clock_getcpuclockid(_echoPid, &_echoClock) != 0)
                throw std::runtime_error("the bare client did not start");
            return;
        }
        _echoThread = std::thread([path = _dir / "panel.sock"] {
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
        pthread_getcpuclockid(_echoThread.native_handle(), &_echoClock);
    }

    void startAgent()
    {
        const std::string state = _dir.path();
        servicetest::prepareStateDir(state);
        mkdir((state + "/lua").c_str(), 0755);
        std::ifstream src(QV_LUA_SCRIPT, std::ios::binary);
        std::ofstream(state + "/lua/quintovale.lua", std::ios::binary) << src.rdbuf();
        setenv("QV_LUA_PATH", (state + "/lua").c_str(), 1);
        setenv("QV_LUA_JOURNAL", "/dev/null", 1);
        std::string c = servicetest::serviceConfig(state, testsupport::freePort(), testsupport::freePort());
        // Each command logs at debug level: measure the agent, not its log.
        c.replace(c.find("log_level = debug"), 17, "log_level = warning");
        if (overTls) {
            std::ofstream(state + "/agent.pem") << testsupport::readFile(certs().agent + ".pem")
                                                << testsupport::readFile(certs().agent + ".key");
            c += "server = 127.0.0.1:" + std::to_string(_port) + "\nhost_id = web1\n" +
                 "qvcp_ssl_certificate = agent.pem\nqvcp_ssl_ca = " + certs().ca.certPath() + "\n";
        } else {
            c += "server = socket:" + (_dir / "panel.sock") + "\n";
        }
        _conf = state + "/quintovale.conf";
        std::ofstream(_conf) << c;
        auto r = testsupport::run({QUINTOVALE_BIN, "-c", _conf});
        _started = r.status == 0;
        if (!_started || !_panel->waitForCmd("SYSINFO", 30))
            throw std::runtime_error("the agent did not log in: " + r.out + testsupport::readFile(state + "/quintovale.log"));
        // The agent logged in after the bare client: the last login is its.
        _agentClient = _panel->waitForLogins(2);
        const int supervisor = atoi(testsupport::readFile(state + "/run/quintovale.pid").c_str());
        auto clients = servicetest::childrenNamed(supervisor, "client");
        if (_agentClient < 0 || clients.size() != 1 || clock_getcpuclockid(clients[0], &_agentClock) != 0)
            throw std::runtime_error("the agent's process was not found");
    }

    void stop()
    {
        if (_started)
            testsupport::run({QUINTOVALE_BIN, "-c", _conf, "-k", "stop"});
        _started = false;
        if (_echoPid > 0) {
            ::kill(_echoPid, SIGTERM);
            waitpid(_echoPid, nullptr, 0);
            _echoPid = -1;
        }
        _panel.reset(); // closes the connections: the blocking client's loop ends
        if (_echoThread.joinable())
            _echoThread.join();
    }

    testsupport::TempDir _dir{"qvagentbench"};
    TlsContext _tls{TlsContext::SERVER};
    int _port = 0;
    std::unique_ptr<Panel> _panel;
    std::thread _echoThread;
    pid_t _echoPid = -1;
    clockid_t _echoClock{};
    int _echoClient = -1;
    std::string _conf;
    bool _started = false;
    int _agentClient = -1;
    clockid_t _agentClock{};
};

std::unique_ptr<Rig> current;

Rig& rig(bool tls)
{
    if (!current || current->overTls != tls) {
        current.reset();
        current = std::make_unique<Rig>(tls);
    }
    return *current;
}

// One command and its answer; false when none came or it was no success (a
// refused request measures the refusal, not the road).
bool roundTrip(Panel& panel, int client, uint32_t task)
{
    panel.clear();
    if (!panel.send(client, "QV.cron.update", kRequest, task))
        return false;
    Packet answer;
    return panel.waitForAnswer("QV.cron.update.status", task, &answer, 10) && answer.data.is_object() &&
           answer.data.value("status", false) == true;
}

void bareLuaCall()
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    // The agent's script runs in journal mode (nothing on the host is
    // changed), where each call appends its line to the journal, opened and
    // closed per call: the reference pays the same line to the same file.
    luaL_dostring(L, "function update(account, mail, crontab, suspended)\n"
                     "  local f = io.open(os.getenv('QV_LUA_JOURNAL') or '/dev/null', 'a')\n"
                     "  if f then\n"
                     "    f:write('{\"fn\":\"QV.cron.update\",\"args\":[\"' .. account .. '\",null,[],'\n"
                     "            .. tostring(suspended) .. ']}\\n')\n"
                     "    f:close()\n"
                     "  end\n"
                     "  return true\n"
                     "end");
    lua_getglobal(L, "update");
    lua_pushstring(L, "bench");
    lua_pushnil(L);
    lua_newtable(L);
    lua_pushboolean(L, 0);
    lua_call(L, 4, 1);
    benchmark::DoNotOptimize(lua_toboolean(L, -1));
    lua_close(L);
}

enum class Part { Agent, PingPong, Lua };

// All six orders of the three parts, one per round in turn: each part
// follows and precedes each other as often.
constexpr std::array<std::array<Part, 3>, 6> kOrders = {{
    {Part::Agent, Part::PingPong, Part::Lua},
    {Part::PingPong, Part::Lua, Part::Agent},
    {Part::Lua, Part::Agent, Part::PingPong},
    {Part::Agent, Part::Lua, Part::PingPong},
    {Part::Lua, Part::PingPong, Part::Agent},
    {Part::PingPong, Part::Agent, Part::Lua},
}};

constexpr auto kSlice = std::chrono::milliseconds(25);

// Seconds per round trip of one slice: wall time and the answering side's
// CPU time.
struct Figures {
    double seconds = 0;
    double cpu = 0;
};

// Round trips of one part one after the other for a slice's time; none
// when one failed.
std::optional<Figures> slice(Rig& r, Part part, uint32_t& task)
{
    const clockid_t clock = part == Part::Agent ? r.agentClock()
                            : part == Part::PingPong ? r.echoClock()
                                                     : CLOCK_THREAD_CPUTIME_ID;
    const int client = part == Part::Agent ? r.agentClient() : r.echoClient();
    const double cpu0 = cpuSeconds(clock);
    const auto t0 = std::chrono::steady_clock::now();
    auto t = t0;
    int64_t n = 0;
    do {
        if (part == Part::Lua)
            bareLuaCall();
        else if (!roundTrip(r.panel(), client, ++task))
            return std::nullopt;
        ++n;
        t = std::chrono::steady_clock::now();
    } while (t - t0 < kSlice);
    const double count = static_cast<double>(n);
    return Figures{std::chrono::duration<double>(t - t0).count() / count, (cpuSeconds(clock) - cpu0) / count};
}

double median(const std::vector<double>& v)
{
    return benchfigures::percentile(v, 0.5);
}

void agentRoundTrips(benchmark::State& state, bool tls)
{
    Rig& r = rig(tls);
    uint32_t task = 0;
    // A first slice of each part, not counted: the agent's worker, the
    // caches and the allocators are warm when the rounds begin.
    for (Part part : kOrders[0])
        if (!slice(r, part, task)) {
            state.SkipWithError("no successful answer");
            return;
        }
    std::array<std::vector<double>, 3> wall, cpu;
    std::vector<double> ratios, cpuRatios;
    size_t round = 0;
    for (auto _ : state) {
        std::array<Figures, 3> f;
        for (Part part : kOrders[round % kOrders.size()]) {
            auto s = slice(r, part, task);
            if (!s) {
                state.SkipWithError("no successful answer");
                return;
            }
            f[static_cast<size_t>(part)] = *s;
        }
        ++round;
        for (size_t i = 0; i < f.size(); ++i) {
            wall[i].push_back(f[i].seconds);
            cpu[i].push_back(f[i].cpu);
        }
        const auto& [agent, pingPong, lua] = f;
        state.SetIterationTime(agent.seconds);
        ratios.push_back(agent.seconds / (pingPong.seconds + lua.seconds));
        if (pingPong.cpu + lua.cpu > 0)
            cpuRatios.push_back(agent.cpu / (pingPong.cpu + lua.cpu));
    }
    const auto ag = static_cast<size_t>(Part::Agent), pp = static_cast<size_t>(Part::PingPong),
               lu = static_cast<size_t>(Part::Lua);
    const double agentWall = median(wall[ag]), reference = median(wall[pp]) + median(wall[lu]);
    const double agentCpu = median(cpu[ag]), referenceCpu = median(cpu[pp]) + median(cpu[lu]);
    state.counters["agent_us"] = agentWall * 1e6;
    state.counters["pingpong_us"] = median(wall[pp]) * 1e6;
    state.counters["lua_us"] = median(wall[lu]) * 1e6;
    state.counters["reference_us"] = reference * 1e6;
    state.counters["ratio"] = agentWall / reference;
    state.counters["ratio_p25"] = benchfigures::percentile(ratios, 0.25);
    state.counters["ratio_p50"] = median(ratios);
    state.counters["ratio_p75"] = benchfigures::percentile(ratios, 0.75);
    state.counters["cpu_us"] = agentCpu * 1e6;
    state.counters["pingpong_cpu_us"] = median(cpu[pp]) * 1e6;
    state.counters["lua_cpu_us"] = median(cpu[lu]) * 1e6;
    state.counters["reference_cpu_us"] = referenceCpu * 1e6;
    if (referenceCpu > 0) {
        state.counters["cpu_ratio"] = agentCpu / referenceCpu;
        state.counters["cpu_ratio_p25"] = benchfigures::percentile(cpuRatios, 0.25);
        state.counters["cpu_ratio_p50"] = median(cpuRatios);
        state.counters["cpu_ratio_p75"] = benchfigures::percentile(cpuRatios, 0.75);
    }
    benchfigures::labelWithLoad(state);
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
    Rig& r = rig(false);
    Panel& panel = r.panel();
    const uint32_t batch = 1000;
    int64_t n = 0;
    uint32_t task = 1000000;
    for (auto _ : state) {
        panel.clear();
        for (uint32_t i = 0; i < batch; ++i)
            panel.send(r.agentClient(), "QV.cron.update", kRequest, ++task);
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

// 160 rounds of three 25 ms slices: about 13 s a transport.
BENCHMARK(BM_AgentRoundTrip)->UseManualTime()->Iterations(benchsmoke::iterations(160))->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Throughput)->UseRealTime()->MinTime(benchsmoke::minTime(3.0))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentRoundTripTls)->UseManualTime()->Iterations(benchsmoke::iterations(160))->Unit(benchmark::kMicrosecond);
