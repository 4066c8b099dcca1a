// One configuration command of an extension program: through the panel's
// runner (the extension looked up, the program started with an empty
// environment in its own process group, the request written and the answer
// read on the event loop, parsed and handed to a job of the server job
// queue) against a bare fork and exec of the same program with the same
// request on its standard input, its output read to the end and the child
// waited for. Both run in turn within each iteration, so that a loaded
// machine weighs on both alike; the figure is the ratio of their wall
// times (counter "ratio", goal: at most 1.5).

#include "BenchFigures.h"
#include "BenchSmoke.h"
#include "LoopThread.h"
#include "PanelBench.h"

#include "server/Objects/Extensions/Extension.h"
#include "server/Objects/Extensions/ExtensionRun.h"
#include "server/Process/QvServerJobQueue.h"

#include "libtessel/DB/DbPool.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The program with the request on standard input, its two outputs read to
// their end; its answer.
std::string bareRun(const std::string& program, const std::string& command, const std::string& request)
{
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(command.c_str()), nullptr};
        char* envp[] = {nullptr};
        execve(program.c_str(), argv, envp);
        _exit(71);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (::write(in[1], request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("write failed");
    ::close(in[1]);
    std::string answer;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0)
            continue;
        for (pollfd& p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP)))
                continue;
            const ssize_t r = ::read(p.fd, buffer, sizeof buffer);
            if (r > 0 && p.fd == out[0])
                answer.append(buffer, static_cast<size_t>(r));
            if (r <= 0) {
                ::close(p.fd);
                p.fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the program failed");
    return answer;
}

void BM_ConfigCommandRunnerVsBareExec(benchmark::State& state)
{
    testsupport::TempDir dir("qvextbench");
    const std::string program = dir / "pagesmith";
    std::filesystem::copy_file(QV_TEST_SOURCE_DIR "/extensions/pagesmith", program);
    ::chmod(program.c_str(), 0755);
    servicebench::PanelDatabase db(dir / "bench.db");
    DbPool::init("", dir / "bench.db", "", "", "sqlite", "", servicebench::driverDir());
    Objects::Extension::setDirectory(dir.path());
    {
        const json described = json::parse(bareRun(program, "discover", R"({"quintovaleVersion":"3.3.0"})"));
        Objects::Extension e(described);
        e.intSave(*db.conn, "pagesmith");
    }
    LoopThread loop;
    QvServerJobQueue queue(&loop.loop, 1, 1, 2);
    queue.run([] { return std::make_unique<QvServerJobQueueWorker>(); });

    std::atomic<int> answered{0};
    std::atomic<bool> accepted{true};
    json storage;
    auto runnerRun = [&](const char* command, const json& request) {
        const int before = answered.load();
        Objects::Extension::Result done = [&](DB::Connection&, bool ok, const json& answer) {
            accepted = ok && answer.is_object() && answer.value("success", false);
            if (answer.is_object() && answer.contains("storage"))
                storage = answer["storage"];
            ++answered;
        };
        {
            // Given back before the wait: the handler's job takes one.
            DB::Connection conn = DbPool::getConnection();
            if (std::string(command) == "addGlobalConfig")
                Objects::Extension::addGlobalConfig(queue, loop.loop, conn, "pagesmith", request, done, "en");
            else
                Objects::Extension::updateGlobalConfig(queue, loop.loop, conn, "pagesmith", request, done, "en");
        }
        while (answered.load() == before)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    };
    const json global = {{"apiUrl", "https://partner.pagesmith.example/"}, {"plan", "basic"}};
    runnerRun("addGlobalConfig", {{"global", global}});
    const json request = {{"global", global}, {"storage", storage}};
    const std::string requestText = request.dump();

    double runnerSeconds = 0, bareSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        runnerRun("updateGlobalConfig", request);
        const auto t1 = Clock::now();
        const json bare = json::parse(bareRun(program, "updateGlobalConfig", requestText));
        const auto t2 = Clock::now();
        if (!accepted || !bare.value("success", false)) {
            state.SkipWithError("the program refused the command");
            break;
        }
        runnerSeconds += std::chrono::duration<double>(t1 - t0).count();
        bareSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && bareSeconds > 0) {
        state.counters["runner_ms"] = runnerSeconds / n * 1000;
        state.counters["bare_ms"] = bareSeconds / n * 1000;
        state.counters["ratio"] = runnerSeconds / bareSeconds;
    }
    benchfigures::labelWithLoad(state);
    queue.stop();
    Objects::ExtensionProcess::endAll();
    Objects::Extension::setDirectory("");
    DbPool::cleanup();
}
BENCHMARK(BM_ConfigCommandRunnerVsBareExec)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(benchsmoke::iterations(100));

} // namespace
