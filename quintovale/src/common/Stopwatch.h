#pragma once
// A millisecond stopwatch over the real-time clock. One object belongs to
// one thread at a time.

#include <cstdint>
#include <ctime>

class Stopwatch {
public:
    void start();
    void stop();
    // (stop - start) rounded to the nearest millisecond, halves away from
    // zero for a forward interval.
    std::int64_t ms() const;

protected:
    timespec _start{};
    timespec _stop{};
};
