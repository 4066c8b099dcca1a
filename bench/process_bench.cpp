// Starting a short child program and learning that it has ended: Process on
// the event loop (fork, pipes for all three streams, the exit handler after
// the exit and both ends of file) against a bare posix_spawn + waitpid of
// the same program without any pipes. The ratio of the two is the figure.
#include "common/Process.h"

#include "libtessel/Socket/EventLoop.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

const char* const kProgram = "/bin/true";

void BM_ProcessSpawnToExitHandler(benchmark::State& state)
{
    EventLoop loop;
    for (auto _ : state) {
        Process p(loop);
        p.exec(kProgram, {}, 30., {});
        p.writeStdin("");
        p.startWatchers();
        while (p.isRunning())
            loop.run();
        if (p.exitCode() != 0)
            state.SkipWithError("child failed");
    }
}
BENCHMARK(BM_ProcessSpawnToExitHandler)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PosixSpawnWaitpid(benchmark::State& state)
{
    char* const argv[] = {const_cast<char*>(kProgram), nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("posix_spawn failed");
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("child failed");
    }
}
BENCHMARK(BM_PosixSpawnWaitpid)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same with fork and execve: how much of the difference is fork's.
void BM_ForkExecWaitpid(benchmark::State& state)
{
    char* const argv[] = {const_cast<char*>(kProgram), nullptr};
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            execve(kProgram, argv, environ);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("child failed");
    }
}
BENCHMARK(BM_ForkExecWaitpid)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
