#pragma once
// Holds back repeats of a log line that a peer or a failing disk can cause
// for every mail: at most one line per interval, and the next line that is
// written tells how many were held back meanwhile.
//
// Threading: the worker's loop thread only.

#include <chrono>

class LogLimiter {
public:
    explicit LogLimiter(double seconds) : _interval(std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(seconds))) {}

    // True when a line may be written now; then *heldBack receives the
    // number of lines held back since the last one written.
    bool allow(unsigned long* heldBack)
    {
        Clock::time_point now = Clock::now();
        if (_written && now - _last < _interval) {
            ++_heldBack;
            return false;
        }
        _written = true;
        _last = now;
        *heldBack = _heldBack;
        _heldBack = 0;
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;
    Clock::duration _interval;
    Clock::time_point _last {};
    bool _written = false;
    unsigned long _heldBack = 0;
};
