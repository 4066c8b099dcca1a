#pragma once
// How long other requests' writes wait while some work runs on another
// thread: each write takes the pool's connection, as a request does, and
// the longest wait is what a request would have stalled behind the work.

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace writelatency {

struct Measure {
    std::chrono::milliseconds took{0}; // the work, start to end
    std::chrono::milliseconds longest{0}; // the longest of the writes beside it
    unsigned writes = 0;
};

inline Measure whileRunning(const std::function<void()>& work)
{
    using namespace std::chrono;
    Measure m;
    std::atomic<bool> done{false};
    const auto start = steady_clock::now();
    std::thread worker([&] {
        work();
        done = true;
    });
    while (!done) {
        const auto before = steady_clock::now();
        {
            DB::Connection other = DbPool::getConnection();
            other.exec("UPDATE QUINTOVALE SET QV_VALUE=QV_VALUE WHERE QV_KEY='dbschema'");
        }
        m.longest = std::max(m.longest, duration_cast<milliseconds>(steady_clock::now() - before));
        ++m.writes;
        // Pacing, so that the work gets the connection between two writes.
        std::this_thread::sleep_for(milliseconds(2));
    }
    worker.join();
    m.took = duration_cast<milliseconds>(steady_clock::now() - start);
    return m;
}

// A stored SHA512-CRYPT form of two million rounds (most of a second to
// check) that no password matches.
inline const char* slowMailHash()
{
    return "{SHA512-CRYPT}$6$rounds=2000000$abcdefgh$jcGfwMh8JwzbznrSQkm0fM4qVq9V2EMHNXGETOQ6wJ8EivfzcaV6wsTUE6ejQHTVZa2"
           "HqKsA907aZ.j4M6q6x0";
}

} // namespace writelatency
