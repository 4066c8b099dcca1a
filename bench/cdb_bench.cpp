// Key look-ups in a resource archive of realistic size, written by tinycdb's
// tool at start-up.
#include "libtessel/Util/Cdb.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kEntries = 20000;

struct Archive {
    std::string dir;
    std::vector<std::string> hits;
    std::vector<std::string> misses;
    Cdb* cdb = nullptr;

    Archive()
    {
        char tmpl[] = "/tmp/qvcdbbenchXXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        std::string input;
        for (int i = 0; i < kEntries; ++i) {
            std::string key = "res/app/module" + std::to_string(i) + "/index.js";
            std::string data(200 + i % 800, 'x');
            input += "+" + std::to_string(key.size()) + "," + std::to_string(data.size()) + ":" + key + "->" + data
                     + "\n";
            hits.push_back(key);
            misses.push_back("res/app/module" + std::to_string(i) + "/missing.js");
        }
        input += "\n";

        std::string path = dir + "/qv.res";
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[0], 0);
            close(fds[0]);
            close(fds[1]);
            execlp("cdb", "cdb", "-c", path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        for (size_t off = 0; off < input.size();) {
            ssize_t w = write(fds[1], input.data() + off, input.size() - off);
            if (w <= 0)
                throw std::runtime_error("write to cdb failed");
            off += w;
        }
        close(fds[1]);
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("cdb -c failed");
        cdb = CdbCache::get(path);
    }
    ~Archive()
    {
        CdbCache::clearCache();
        std::filesystem::remove_all(dir);
    }
};

Archive& archive()
{
    static Archive a;
    return a;
}

void run(benchmark::State& state, const std::vector<std::string>& keys)
{
    Cdb* cdb = archive().cdb;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cdb->find(keys[i]));
        if (++i == keys.size())
            i = 0;
    }
}

void BM_CdbFindHit(benchmark::State& state)
{
    run(state, archive().hits);
}
BENCHMARK(BM_CdbFindHit);

void BM_CdbFindMiss(benchmark::State& state)
{
    run(state, archive().misses);
}
BENCHMARK(BM_CdbFindMiss);

// Readers of the panel's worker threads share one archive and its lock.
void BM_CdbFindHitThreads(benchmark::State& state)
{
    run(state, archive().hits);
}
BENCHMARK(BM_CdbFindHitThreads)->Threads(2)->Threads(4);

} // namespace
