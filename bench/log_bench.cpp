// What a log call costs: one below the channel's level, which every debug
// call in production is, against one that is formatted and written to a
// file.
#include "libtessel/Util/Log.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/qvlogbenchXXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

void BM_LogFilteredOut(benchmark::State& state)
{
    TempDir dir;
    LogChannelFile channel(dir.path + "/bench.log", Log::ERR, {});
    int n = 0;
    for (auto _ : state)
        Log::logf(Log::DEBUG, 0, nullptr, 0, "request %d for %s took %.3f ms", ++n, "/app/session", 1.25);
}
BENCHMARK(BM_LogFilteredOut);

void BM_LogWrittenToFile(benchmark::State& state)
{
    TempDir dir;
    LogChannelFile channel(dir.path + "/bench.log", Log::DEBUG, {});
    int n = 0;
    for (auto _ : state)
        Log::logf(Log::INFO, 0, nullptr, 0, "request %d for %s took %.3f ms", ++n, "/app/session", 1.25);
}
BENCHMARK(BM_LogWrittenToFile);

} // namespace
