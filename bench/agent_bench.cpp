// What a command costs on its way through the agent, as root with the real
// program (panel and agent) in a temporary directory.
//
// BM_AgentRoundTrip: a stand-in panel on a Unix socket (the way the panel
// host's own agent is reached) sends "QV.cron.update" {"name": "bench"};
// the agent routes it to a worker, which calls QV.cron.update of the Lua main
// script of this build (a no-op that writes its journal line to /dev/null),
// and answers "QV.cron.update.status"; one command in flight at a time.
// The reference is the sum of two parts measured in the same run:
// BM_QvcpPingPong, the same packets between the same stand-in panel and a
// bare client that answers each with the agent's answer bytes, and
// BM_BareLua, luaL_newstate + luaL_openlibs + a call of a Lua function that
// returns true (+ lua_close). "ratio" is our time / the reference's sum
// (goal: at most 1.5).
//
// BM_Throughput: 1,000 such commands sent at once and all their answers
// awaited; the agent's queue runs them on up to 10 workers.
// "commands_per_s" is the figure.

#include "AgentPanel.h"
#include "ServiceFixture.h"

#include "main/BlockingQvcpClient.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

using agenttest::FakePanel;
using nlohmann::json;

const json kRequest = {{"name", "bench"}};
const json kAnswer = {{"name", "bench"}, {"status", true}};

// The real service, its agent logged in to the stand-in panel.
struct Agent {
    testsupport::TempDir dir{"qvagentbench"};
    std::unique_ptr<FakePanel> panel;
    std::string conf;

    Agent()
    {
        if (geteuid() != 0)
            throw std::runtime_error("the program runs as root only");
        servicetest::prepareStateDir(dir.path());
        mkdir((dir / "lua").c_str(), 0755);
        std::ifstream src(QV_LUA_SCRIPT, std::ios::binary);
        std::ofstream(dir / "lua/quintovale.lua", std::ios::binary) << src.rdbuf();
        setenv("QV_LUA_PATH", (dir / "lua").c_str(), 1);
        setenv("QV_LUA_JOURNAL", "/dev/null", 1);
        panel = std::make_unique<FakePanel>(dir / "panel.sock");
        std::string c = servicetest::serviceConfig(dir.path(), testsupport::freePort(), testsupport::freePort());
        // Each command logs at debug level: measure the agent, not its log.
        c.replace(c.find("log_level = debug"), 17, "log_level = warning");
        conf = dir / "quintovale.conf";
        std::ofstream(conf) << c << "server = socket:" << (dir / "panel.sock") << "\n";
        auto r = testsupport::run({QUINTOVALE_BIN, "-c", conf});
        if (r.status != 0 || !panel->waitForCmd("SYSINFO", nullptr, 30))
            throw std::runtime_error("the agent did not log in: " + r.out + testsupport::readFile(dir / "quintovale.log"));
    }
    ~Agent() { testsupport::run({QUINTOVALE_BIN, "-c", conf, "-k", "stop"}); }
};

Agent& agent()
{
    static Agent a;
    return a;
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
    }
    ~Echo()
    {
        panel.reset(); // closes the connection: the client's loop ends
        thread.join();
    }
};

// One command and its answer; false when none came.
bool roundTrip(FakePanel& panel, uint32_t task)
{
    panel.clear();
    if (!panel.send("QV.cron.update", kRequest, task))
        return false;
    return panel.waitForAnswer("QV.cron.update.status", task, nullptr, 10);
}

double pingPongSeconds = 0;
double bareLuaSeconds = 0;

void BM_QvcpPingPong(benchmark::State& state)
{
    Echo echo;
    uint32_t task = 0;
    auto t0 = std::chrono::steady_clock::now();
    int64_t n = 0;
    for (auto _ : state) {
        if (!roundTrip(*echo.panel, ++task)) {
            state.SkipWithError("no answer");
            break;
        }
        ++n;
    }
    if (n > 0)
        pingPongSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

void BM_BareLua(benchmark::State& state)
{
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
    if (n > 0)
        bareLuaSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

void BM_AgentRoundTrip(benchmark::State& state)
{
    FakePanel& panel = *agent().panel;
    uint32_t task = 0;
    auto t0 = std::chrono::steady_clock::now();
    int64_t n = 0;
    for (auto _ : state) {
        if (!roundTrip(panel, ++task)) {
            state.SkipWithError("no answer from the agent");
            break;
        }
        ++n;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / std::max<int64_t>(n, 1);
    if (n > 0 && pingPongSeconds > 0 && bareLuaSeconds > 0) {
        state.counters["reference_us"] = (pingPongSeconds + bareLuaSeconds) * 1e6;
        state.counters["ratio"] = s / (pingPongSeconds + bareLuaSeconds);
    }
}

void BM_Throughput(benchmark::State& state)
{
    FakePanel& panel = *agent().panel;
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

BENCHMARK(BM_QvcpPingPong)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareLua)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AgentRoundTrip)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Throughput)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kMillisecond);
