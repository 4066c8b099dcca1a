// Formatting in a zone evaluates the zone's rules for the instant on every
// call (no cache), so this is the cost of every localised timestamp shown.
#include "libtessel/Util/Date.h"
#include "libtessel/Util/DateTimeZone.h"

#include <benchmark/benchmark.h>

namespace {

void BM_FormatUtc(benchmark::State& state) {
    Date d(static_cast<time_t>(1719828000));
    for (auto _ : state)
        benchmark::DoNotOptimize(d.format(Date::FMT_RFC2822));
}
BENCHMARK(BM_FormatUtc);

void BM_FormatInZone(benchmark::State& state, const char* zoneName) {
    const DateTimeZone zone(zoneName);
    Date d(static_cast<time_t>(1719828000));
    for (auto _ : state)
        benchmark::DoNotOptimize(d.format("%Y-%m-%d %H:%M:%S %Z", zone));
}
BENCHMARK_CAPTURE(BM_FormatInZone, berlin, "Europe/Berlin");
BENCHMARK_CAPTURE(BM_FormatInZone, new_york, "America/New_York");
BENCHMARK_CAPTURE(BM_FormatInZone, sydney, "Australia/Sydney");
BENCHMARK_CAPTURE(BM_FormatInZone, utc, "UTC");

void BM_ConversionVars(benchmark::State& state) {
    const DateTimeZone zone("America/New_York");
    Date d(static_cast<time_t>(1719828000));
    short offset, save;
    std::string format, letter;
    for (auto _ : state) {
        zone.getConversionVars(d, &offset, format, &save, letter);
        benchmark::DoNotOptimize(save);
    }
}
BENCHMARK(BM_ConversionVars);

} // namespace
