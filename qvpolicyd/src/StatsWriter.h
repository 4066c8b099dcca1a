#pragma once
// Writes the policy daemon's counters behind its decisions: the worker keeps
// the counters in memory and decides from them, and hands what changed to
// this writer in batches (every few dozen milliseconds, or after many mails),
// which writes each batch in one transaction on a connection of its own, on a
// thread of its own, so that no decision waits for a commit.
//
// What a crash of the worker can lose is the batch not yet written: at most
// the mails of one batch interval. A clean stop writes everything first.
//
// The same thread removes the counters that no window needs any more, once
// in a while, one account at a time between batches: a clean-up is one
// statement per account, and on the loop thread it kept every client waiting
// for as many round trips. A batch or a sync that comes in meanwhile is
// served before the next account, and a stop abandons the rest of it (the
// next start's clean-up takes it up again).
//
// Threading: submit, sync, forget and the destructor are for the worker's
// loop thread; the writer thread only writes. failing() and
// durableGeneration() may be read from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace DB {
class Connection;
}

// Buckets at or after this moment lie within the window. A window of -1
// points into the future, so nothing counts.
inline int64_t windowStart(int64_t now, int32_t interval)
{
    return now - static_cast<int64_t>(interval) * 60;
}

// The removal of the counters that lie before each account's larger window.
// All accounts are read first and deleted from afterwards: not every driver
// may run a second statement while a result is still open on the connection.
namespace StatsPurge {
struct Window {
    int32_t id;
    int64_t keepFrom;
};
// Throws DB::DBException.
std::vector<Window> windows(DB::Connection& conn, int64_t now);
// One account's outdated counters; throws DB::DBException.
void purge(DB::Connection& conn, const Window& window);
} // namespace StatsPurge

// What the decisions changed since the last batch.
struct PendingWrites {
    // (U_ID, bucket start) -> mails to add to S_COUNT.
    std::map<std::pair<int32_t, int64_t>, int64_t> stats;
    // U_ID -> (U_SEND_STATUS, U_REJECTED_COUNT) as they are now.
    std::map<int32_t, std::pair<int32_t, uint32_t>> users;

    bool empty() const { return stats.empty() && users.empty(); }
    void clear()
    {
        stats.clear();
        users.clear();
    }
    // Adds a later batch: its mails add up, its account states win.
    void merge(PendingWrites&& later);
    void forget(int32_t id);
    // One transaction; throws DB::DBException and then leaves nothing of it.
    void write(DB::Connection& conn) const;
};

class StatsWriter {
public:
    struct Target {
        std::string driver, directory, host, database, user, password, options;
    };

    // cleanupSeconds: how often outdated counters are removed, the first
    // time this long after the start; 0 for never.
    explicit StatsWriter(Target target, double cleanupSeconds = 0);
    // Writes what is still queued (one try) and ends the thread.
    ~StatsWriter();
    StatsWriter(const StatsWriter&) = delete;
    StatsWriter& operator=(const StatsWriter&) = delete;

    // Queues a batch; returns the generation that covers it.
    uint64_t submit(PendingWrites&& batch);
    // Waits until everything submitted so far has been tried once more;
    // true when it is all written. Gives up after the given time.
    bool sync(double seconds);
    // Drops what is queued for an account that is being removed.
    void forget(int32_t id);

    // The last attempt failed: what is queued waits for the next one.
    bool failing() const { return _failing.load(); }
    // Every batch up to this generation is in the database.
    uint64_t durableGeneration() const { return _durable.load(); }

    // A failing writer tries again this often.
    static constexpr double retrySeconds = 1.0;

private:
    void run();

    Target _target;
    double _cleanupSeconds;
    std::mutex _mtx;
    std::condition_variable _work;
    std::condition_variable _done;
    PendingWrites _queued;
    uint64_t _submitted = 0;
    uint64_t _attempted = 0; // the generation of the last attempt
    uint64_t _attempts = 0;  // how many attempts were made
    bool _syncWanted = false;
    bool _stop = false;
    bool _started = false; // the first connection was tried
    std::atomic<bool> _failing{false};
    std::atomic<uint64_t> _durable{0};
    std::thread _thread;
};
