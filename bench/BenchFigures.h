#pragma once
// The figures the timing benchmarks report alike: a percentile of their
// samples and the machine's load beside them, since a loaded machine makes
// wall times mostly waiting.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace benchfigures {

// The sample at fraction p of the sorted samples; 0 without samples.
inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

inline void labelWithLoad(benchmark::State& state)
{
    std::ifstream load("/proc/loadavg");
    std::string loadavg;
    std::getline(load, loadavg);
    state.SetLabel("loadavg " + loadavg);
}

} // namespace benchfigures
