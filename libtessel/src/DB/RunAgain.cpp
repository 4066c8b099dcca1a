#include "libtessel/DB/RunAgain.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/DB/db.h"
#include "libtessel/Util/Log.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

namespace DB {

namespace {

// The conflict an inner call gave up on, while an outer call still runs;
// kept only as long as some call is on the stack.
thread_local int tDepth = 0;
thread_local std::exception_ptr tGivenUp;
// When the outermost call began, and its longest run so far: the bound in
// time is the outermost call's, which nested calls share.
thread_local std::chrono::steady_clock::time_point tFirst;
thread_local std::chrono::steady_clock::duration tLongest{};

struct Depth {
    Depth()
    {
        if (tDepth++ == 0) {
            tFirst = std::chrono::steady_clock::now();
            tLongest = {};
            // The bound below decides whether a run starts; this one keeps
            // a run that started from waiting past it. One statement may wait
            // for a lock that another waiting transaction took first, and
            // then for the lock that one waits for: each wait a full lock
            // time-out made a run twice as long as the one before it.
            const auto until = tFirst + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(kConflictSeconds));
            db_thread_wait_until(
                std::chrono::duration_cast<std::chrono::milliseconds>(until.time_since_epoch()).count());
        }
    }
    ~Depth()
    {
        if (--tDepth == 0) {
            tGivenUp = nullptr;
            db_thread_wait_until(0);
        }
    }
};

} // namespace

void runAgainOnConflict(const char* what, const std::function<void()>& run, const std::function<bool()>& leftNothing)
{
    Depth depth;
    using Clock = std::chrono::steady_clock;
    for (int runs = 1;; ++runs) {
        const uint64_t commits = Connection::commitsOnThisThread();
        const Clock::time_point began = Clock::now();
        try {
            run();
            return;
        } catch (const TransactionConflict& e) {
            const std::exception_ptr now = std::current_exception();
            const bool clean = now != tGivenUp && Connection::commitsOnThisThread() == commits &&
                               (!leftNothing || leftNothing());
            const Clock::time_point ended = Clock::now();
            tLongest = std::max(tLongest, ended - began);
            const bool inTime = std::chrono::duration<double>((ended - tFirst) + tLongest).count() <= kConflictSeconds;
            if (!clean || runs >= kConflictRuns || !inTime) {
                tGivenUp = now;
                throw;
            }
            if (Log::wants(Log::DEBUG, 0))
                Log::logf(Log::DEBUG, 0, nullptr, 0, "Database conflict in %s, running it again (run %d): %.256s",
                          what ? what : "work", runs + 1, e.what());
        }
    }
}

} // namespace DB
