// What a script's command costs the agent: QV.exec of /bin/true from a
// process the agent's size (about 800 MB of touched memory and 8 idle
// threads), counted as the CPU time of the process and its children per
// command, so that the kernel's work of starting the child is in the figure
// and not only the wall time of one thread.
#include "common/Lua/QvLua.h"
#include "common/Lua/lua_qv.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

// The agent's footprint, made once for every benchmark of the run: the
// memory is written page by page so that it is mapped, and the threads wait
// as the agent's idle workers do.
class AgentSizedProcess {
public:
    AgentSizedProcess()
    {
        _size = size_t{800} << 20;
        _memory = static_cast<char*>(::mmap(nullptr, _size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (_memory == MAP_FAILED)
            throw std::runtime_error("cannot map the agent-sized memory");
        for (size_t i = 0; i < _size; i += 4096)
            _memory[i] = static_cast<char>(i);
        for (int i = 0; i < 8; ++i)
            _threads.emplace_back([this] {
                std::unique_lock<std::mutex> lk(_mtx);
                _cv.wait(lk, [this] { return _stop; });
            });
    }
    ~AgentSizedProcess()
    {
        {
            std::lock_guard<std::mutex> lk(_mtx);
            _stop = true;
        }
        _cv.notify_all();
        for (auto& t : _threads)
            t.join();
        ::munmap(_memory, _size);
    }

private:
    char* _memory = nullptr;
    size_t _size = 0;
    std::mutex _mtx;
    std::condition_variable _cv;
    bool _stop = false;
    std::vector<std::thread> _threads;
};

AgentSizedProcess& agent()
{
    static AgentSizedProcess process;
    return process;
}

double cpuSeconds()
{
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage ru{};
        ::getrusage(who, &ru);
        total += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

void runExec(benchmark::State& state, const char* call)
{
    agent();
    QvLua::State L;
    const std::string chunk = std::string("local c = ") + call + " if c ~= 0 then error('exit ' .. tostring(c)) end";
    L.loadString(chunk);
    L.setGlobal("qv_bench_call");
    const double before = cpuSeconds();
    for (auto _ : state) {
        L.getGlobal("qv_bench_call");
        L(0, 0);
    }
    const double spent = cpuSeconds() - before;
    state.counters["cpu_us_per_exec"] = benchmark::Counter(spent * 1e6 / static_cast<double>(state.iterations()));
}

void BM_QvExecTrue(benchmark::State& state)
{
    runExec(state, "QV.exec({'/bin/true'})");
}
BENCHMARK(BM_QvExecTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The script's shell form, which most configuration checks use.
void BM_QvExecShellTrue(benchmark::State& state)
{
    runExec(state, "QV.exec('/bin/true')");
}
BENCHMARK(BM_QvExecShellTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Commands run as a customer: the identity switch on the way.
void BM_QvExecTrueAsNobody(benchmark::State& state)
{
    runExec(state, "QV.exec({'/bin/true'}, {user = 'nobody'})");
}
BENCHMARK(BM_QvExecTrueAsNobody)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
