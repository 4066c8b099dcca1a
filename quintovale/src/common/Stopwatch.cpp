#include "common/Stopwatch.h"

void Stopwatch::start()
{
    clock_gettime(CLOCK_REALTIME, &_start);
}

void Stopwatch::stop()
{
    clock_gettime(CLOCK_REALTIME, &_stop);
}

std::int64_t Stopwatch::ms() const
{
    // In whole nanoseconds, so that a difference of exactly half a
    // millisecond rounds the same way every time (a double would not).
    std::int64_t ns = (static_cast<std::int64_t>(_stop.tv_sec) - _start.tv_sec) * 1000000000LL
        + (static_cast<std::int64_t>(_stop.tv_nsec) - _start.tv_nsec);
    return (ns + 500000) / 1000000;
}
