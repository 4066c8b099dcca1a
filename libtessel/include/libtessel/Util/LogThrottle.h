#pragma once
// One log line per interval about an event a peer can cause as often as it
// likes (an unknown token, a stalled opening, a refused answer): the events
// in between are only counted, and the next line says how many were left
// out. Any thread.

#include <cstdint>
#include <ctime>
#include <mutex>

class LogThrottle {
public:
    explicit LogThrottle(time_t intervalSeconds = 1) : _interval(intervalSeconds) {}

    // True when this event gets its line; `skipped` is then the number of
    // events left out since the last one.
    bool admit(unsigned long& skipped)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const time_t now = time(nullptr);
        if (_logged && now - _last < _interval) {
            ++_unlogged;
            return false;
        }
        skipped = _unlogged;
        _unlogged = 0;
        _last = now;
        _logged = true;
        return true;
    }

private:
    std::mutex _mutex;
    const time_t _interval;
    time_t _last = 0;
    unsigned long _unlogged = 0;
    bool _logged = false;
};
