#pragma once
// The figures the timing benchmarks report alike: a percentile of their
// samples and the machine's load beside them, since a loaded machine makes
// wall times mostly waiting.

#include "TestSupport.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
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

// CPU seconds of a process from /proc: its own (user, system) and those of
// its waited-for children (user, system); zeros for a process that is gone.
struct CpuTimes {
    double user = 0, system = 0, childrenUser = 0, childrenSystem = 0;
    double own() const { return user + system; }
    double children() const { return childrenUser + childrenSystem; }
    double total() const { return own() + children(); }
};

inline CpuTimes processCpuTimes(int pid)
{
    // readFile, not a stream: a stream throws when the process ends while
    // it reads.
    const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command may hold spaces and parentheses: fields count from its end.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream in(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; in >> f;)
        fields.push_back(f);
    if (fields.size() < 15)
        return {};
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // utime, stime, cutime, cstime.
    return {std::stod(fields[11]) / tick, std::stod(fields[12]) / tick, std::stod(fields[13]) / tick,
            std::stod(fields[14]) / tick};
}

// User and system CPU seconds of a process and of its waited-for children,
// from /proc; 0 for a process that is gone.
inline double processCpuSeconds(int pid)
{
    return processCpuTimes(pid).total();
}

// Every process with its parent, as /proc shows them now.
inline std::vector<std::pair<int, int>> parentTable()
{
    std::vector<std::pair<int, int>> parents;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // readFile, not a stream: a stream throws when the process ends
        // while it reads.
        const std::string stat = testsupport::readFile(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        parents.emplace_back(std::stoi(name), parent);
    }
    return parents;
}

// The processes whose parent is `pid`.
inline std::vector<int> childrenOf(int pid)
{
    std::vector<int> out;
    for (const auto& [child, parent] : parentTable())
        if (parent == pid)
            out.push_back(child);
    return out;
}

// `pid` and every process below it, as /proc shows them now.
inline std::vector<int> processTree(int pid)
{
    const auto parents = parentTable();
    std::vector<int> tree{pid};
    for (size_t i = 0; i < tree.size(); ++i)
        for (const auto& [child, parent] : parents)
            if (parent == tree[i])
                tree.push_back(child);
    return tree;
}

} // namespace benchfigures
