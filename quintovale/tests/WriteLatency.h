#pragma once
// How long other requests' writes wait while some work runs on another
// thread: each write takes the pool's connection, as a request does, and
// the longest wait is what a request would have stalled behind the work.
// The time between the writes is what the work left the database free for:
// unlike the longest wait, it does not grow when a write the work must make
// (a failure's record, say) waits for a disk that other programs keep busy.

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"

#include "server/Objects/Mail/Mailbox.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace writelatency {

struct Measure {
    std::chrono::milliseconds took{0}; // the work, start to end
    std::chrono::milliseconds longest{0}; // the longest of the writes beside it
    std::chrono::milliseconds waited{0}; // all the writes together
    unsigned writes = 0;
};

inline Measure whileRunning(const std::function<void()>& work)
{
    using namespace std::chrono;
    Measure m;
    std::atomic<bool> done{false};
    steady_clock::duration waited{0};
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
        // Summed unrounded: a thousand writes under a millisecond each are
        // not nothing.
        const auto write = steady_clock::now() - before;
        m.longest = std::max(m.longest, duration_cast<milliseconds>(write));
        waited += write;
        ++m.writes;
        // Pacing, so that the work gets the connection between two writes.
        std::this_thread::sleep_for(milliseconds(2));
    }
    worker.join();
    m.took = duration_cast<milliseconds>(steady_clock::now() - start);
    m.waited = duration_cast<milliseconds>(waited);
    return m;
}

// A stored SHA512-CRYPT form of two million rounds (most of a second to
// check) that no password matches.
inline const char* slowMailHash()
{
    return "{SHA512-CRYPT}$6$rounds=2000000$abcdefgh$jcGfwMh8JwzbznrSQkm0fM4qVq9V2EMHNXGETOQ6wJ8EivfzcaV6wsTUE6ejQHTVZa2"
           "HqKsA907aZ.j4M6q6x0";
}

// The processor time the calling thread has used so far.
inline std::chrono::nanoseconds threadCpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The processor time of one check against slowMailHash(): the least the
// work's own check keeps it busy, whatever the load. Wall time would be no
// reference: on a loaded machine it changes from one check to the next.
inline std::chrono::milliseconds slowHashCheck()
{
    const auto start = threadCpu();
    Objects::Mailbox::checkPassword("no-such-password", slowMailHash(), false);
    return std::chrono::duration_cast<std::chrono::milliseconds>(threadCpu() - start);
}

// Processor time, in clock ticks, that this process's threads have used so
// far: all of them, and those at nice 19, which are the hash threads
// (HashedAhead). Which thread ran a hash shows only in what it cost.
struct TaskCpu {
    long all = 0;
    long hashThreads = 0;
};

inline TaskCpu taskCpu()
{
    TaskCpu out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "stat");
        std::string line;
        std::getline(in, line);
        // The name may hold blanks and parentheses: the fields follow the
        // last ')', from the state (field 3 of proc(5)) on.
        const size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 > line.size())
            continue;
        std::istringstream rest(line.substr(close + 2));
        std::vector<std::string> field;
        for (std::string f; rest >> f;)
            field.push_back(f);
        if (field.size() < 17)
            continue;
        const long used = std::stol(field[14 - 3]) + std::stol(field[15 - 3]);
        out.all += used;
        if (field[19 - 3] == "19")
            out.hashThreads += used;
    }
    return out;
}

} // namespace writelatency
