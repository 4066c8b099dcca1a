// The agent's view of its host against the usual tools, as ratios
// (ours / reference):
// - BM_ProcListRatio: ProcList::get(true) of a host with 2,000 processes
//   against `ps -e -o` of the same fields, read to its end;
// - BM_StatsRatio: the STATS document against reading the same kernel files
//   (/proc/stat, /proc/loadavg, /proc/meminfo, /proc/net/dev) into memory;
// - BM_ExecRatio: QV.exec({'true'}) from a Lua state against a bare
//   posix_spawn + waitpid of /bin/true (the shell form as a second figure).
#include "BenchSmoke.h"
#include "common/Lua/QvLua.h"
#include "common/OS.h"
#include "agent/platform/ProcList.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Each case runs its two sides back to back within one iteration and adds up the wall time of each
// separately, so both meet much the same host load. The framework's own time spans both sides, so
// the result is in the counters, which report() makes from the sums once the loop has ended. Setup
// such as the crowd of processes or the compiled Lua chunk stands before the loop and enters
// neither sum.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Counts the entries of /proc whose names start with a digit, one per process; threads are not
// listed there.
size_t processCount()
{
    size_t n = 0;
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d))
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
            ++n;
    closedir(d);
    return n;
}

// Sleeping children until the host has about 2,000 processes.
class Crowd {
public:
    Crowd()
    {
        // Counted once, before the first fork: with 300 processes present the loop makes 1,700
        // children, with 2,000 or more none. A failed fork is passed over, not retried.
        size_t have = processCount();
        for (size_t i = have; i < 2000; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                // The child must never leave this branch, or it would go on with the loop and fork
                // children of its own.
                pause();
                _exit(0);
            }
            if (pid > 0)
                pids.push_back(pid);
        }
    }
    ~Crowd()
    {
        // All are killed before the first wait, so they die side by side. The wait is needed too:
        // an unreaped child stays in /proc as a zombie and would still be counted.
        for (pid_t p : pids)
            kill(p, SIGKILL);
        for (pid_t p : pids)
            waitpid(p, nullptr, 0);
    }
    std::vector<pid_t> pids;
};

size_t runAndRead(const char* const argv[])
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy on descriptor 1 does not inherit close-on-exec, so after the exec the child holds
    // the pipe only as its standard output.
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    pid_t pid;
    posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held a write end open, the read loop would never see end of file.
    close(p[1]);
    char buf[65536];
    size_t total = 0;
    ssize_t n;
    // Drained before waitpid: a child with more output than the pipe holds would block in write
    // and never exit.
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        total += static_cast<size_t>(n);
    close(p[0]);
    waitpid(pid, nullptr, 0);
    return total;
}

void report(benchmark::State& state, double ours, double ref, uint64_t calls)
{
    // For 10 calls with sums of 50,000 and 100,000 this gives 5,000 and 10,000 us and a ratio of
    // 0.5. The ratio is of the sums, so slow iterations weigh more.
    state.counters["ours_us"] = ours / static_cast<double>(calls);
    state.counters["ref_us"] = ref / static_cast<double>(calls);
    state.counters["ratio"] = ours / ref;
}

void BM_ProcListRatio(benchmark::State& state)
{
    Crowd crowd;
    const char* const ps[] = {"ps", "-e", "-o", "pid,comm,args,vsz,rss,euser,egroup,ruser,rgroup,utime,stime",
        nullptr};
    double ours = 0, ref = 0;
    uint64_t calls = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        // The list lives until the iteration ends, after t2, so freeing it counts for neither
        // side.
        nlohmann::json list = ProcList::get(true);
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(runAndRead(ps));
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(list.size());
        ours += std::chrono::duration<double, std::micro>(t1 - t0).count();
        ref += std::chrono::duration<double, std::micro>(t2 - t1).count();
        ++calls;
    }
    state.counters["processes"] = static_cast<double>(processCount());
    report(state, ours, ref, calls);
}
BENCHMARK(BM_ProcListRatio)->Unit(benchmark::kMillisecond)->MinTime(benchsmoke::minTime(3.0));

size_t slurp(const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    char buf[16384];
    size_t total = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        total += static_cast<size_t>(n);
    close(fd);
    return total;
}

void BM_StatsRatio(benchmark::State& state)
{
    double ours = 0, ref = 0;
    uint64_t calls = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(OS::getOsStats().size());
        auto t1 = Clock::now();
        size_t n = 0;
        for (const char* f : {"/proc/stat", "/proc/loadavg", "/proc/meminfo", "/proc/net/dev"})
            n += slurp(f);
        benchmark::DoNotOptimize(n);
        auto t2 = Clock::now();
        ours += std::chrono::duration<double, std::micro>(t1 - t0).count();
        ref += std::chrono::duration<double, std::micro>(t2 - t1).count();
        ++calls;
    }
    report(state, ours, ref, calls);
}
BENCHMARK(BM_StatsRatio)->Unit(benchmark::kMicrosecond)->MinTime(benchsmoke::minTime(3.0));

template <bool Shell>
void execRatio(benchmark::State& state)
{
    QvLua::State lua;
    lua.loadString(Shell ? "return QV.exec('true')" : "return QV.exec({'/bin/true'})");
    // luaL_ref pops the chunk and keeps it in the registry, so it is compiled once and not per
    // call.
    const int ref = luaL_ref(lua.getLuaState(), LUA_REGISTRYINDEX);
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    double ours = 0, refTime = 0;
    uint64_t calls = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        // A call consumes the function, so it is pushed afresh each time; popping the three
        // results keeps the stack level.
        lua_rawgeti(lua.getLuaState(), LUA_REGISTRYINDEX, ref);
        lua(0, 3);
        lua.pop(3);
        auto t1 = Clock::now();
        pid_t pid;
        posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ);
        waitpid(pid, nullptr, 0);
        auto t2 = Clock::now();
        ours += std::chrono::duration<double, std::micro>(t1 - t0).count();
        refTime += std::chrono::duration<double, std::micro>(t2 - t1).count();
        ++calls;
    }
    report(state, ours, refTime, calls);
}

void BM_ExecRatio(benchmark::State& state)
{
    execRatio<false>(state);
}
BENCHMARK(BM_ExecRatio)->Unit(benchmark::kMicrosecond)->MinTime(benchsmoke::minTime(3.0));

void BM_ExecShellRatio(benchmark::State& state)
{
    execRatio<true>(state);
}
BENCHMARK(BM_ExecShellRatio)->Unit(benchmark::kMicrosecond)->MinTime(benchsmoke::minTime(3.0));

} // namespace
