// Handlers build their RegEx objects per request: the cost that matters is
// a construction that finds the pattern in the cache, plus the match.
#include "libtessel/Util/RegEx.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

const char* const kPattern = "^[a-z0-9._%+-]+@[a-z0-9.-]+\\.[a-z]{2,}$";
const std::string kSubject = "firstname.lastname@mail.example.org";

void BM_RegExCacheHitAndMatch(benchmark::State& state)
{
    RegEx warm(kPattern, RegEx::CASELESS);
    for (auto _ : state) {
        RegEx r(kPattern, RegEx::CASELESS);
        benchmark::DoNotOptimize(r.match(kSubject));
    }
}
BENCHMARK(BM_RegExCacheHitAndMatch);

void BM_RegExMatchOnly(benchmark::State& state)
{
    RegEx r(kPattern, RegEx::CASELESS);
    for (auto _ : state)
        benchmark::DoNotOptimize(r.match(kSubject));
}
BENCHMARK(BM_RegExMatchOnly);

void BM_RegExMatchGetGroups(benchmark::State& state)
{
    RegEx r("^([a-z0-9._%+-]+)@([a-z0-9.-]+)$", RegEx::CASELESS);
    for (auto _ : state) {
        auto m = r.matchGet(kSubject.data(), kSubject.size(), 0);
        benchmark::DoNotOptimize(m.size());
    }
}
BENCHMARK(BM_RegExMatchGetGroups);

// Cache hits from several threads at once contend on one mutex.
void BM_RegExCacheHitThreaded(benchmark::State& state)
{
    static RegEx warm(kPattern, RegEx::CASELESS);
    for (auto _ : state) {
        RegEx r(kPattern, RegEx::CASELESS);
        benchmark::DoNotOptimize(r.match(kSubject));
    }
}
BENCHMARK(BM_RegExCacheHitThreaded)->Threads(1)->Threads(4);

} // namespace
