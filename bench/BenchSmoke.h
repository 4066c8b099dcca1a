#pragma once
// The suite runs every benchmark once at its smallest size (QV_BENCH_SMOKE
// set, see bench/smoke_run.py), so that one that no longer builds, starts
// or reaches its peers is seen the day it breaks. Its figures mean nothing
// then; a registration's time and iteration counts and a body's sizes go
// through these so that the smoke run stays within seconds.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <unistd.h>

namespace benchsmoke {

inline bool on()
{
    static const bool smoke = [] {
        const char* v = std::getenv("QV_BENCH_SMOKE");
        return v && *v && *v != '0';
    }();
    return smoke;
}

// The benchmark library takes no zero: the least time still ends the run
// after its first iteration.
inline double minTime(double seconds)
{
    return on() ? 1e-9 : seconds;
}

inline benchmark::IterationCount iterations(benchmark::IterationCount n)
{
    return on() ? 1 : n;
}

// A size of the benchmark's own work (rows, changes, megabytes).
template <class T>
T size(T full, T smoke)
{
    return on() ? smoke : full;
}

// Before a timed run: nothing left to write back from the one before. Not
// in the smoke run: beside a busy suite a sync waits for everything every
// test wrote, and those figures are not read.
inline void settleDisk()
{
    if (!on())
        ::sync();
}

} // namespace benchsmoke
