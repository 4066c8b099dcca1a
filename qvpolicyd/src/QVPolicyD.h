#pragma once
// The policy database and the sending-limit decision.
//
// Decisions are made from counters held in memory: the rule rows and the
// counters of the accounts in use are read once (and again after a few
// seconds, or after any limit command of the panel, which sees the database
// as the decisions left it), and what the decisions change is written behind
// them in batches by the StatsWriter, one transaction per batch. A decision
// without a rule writes nothing. While the writer cannot write (a full disk),
// counted decisions are answered as database errors, so that Postfix tries
// the mail again later instead of it going uncounted.
//
// Threading: every operation but initDb runs on the worker's event-loop
// thread (or in main for the dump); decisions are therefore strictly
// sequential within one daemon. Only the batch writing and the minutely
// removal of outdated counters run on a thread of their own (StatsWriter).

#include "StatsWriter.h"

#include "libtessel/DB/DB.h"

#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class EventLoop;
class EventWatcherTimer;

struct PolicyUser {
    std::string user;
    int32_t interval1 = -1;
    int32_t limit1 = -1;
    int32_t interval2 = -1;
    int32_t limit2 = -1;
    int64_t sum = 0;
};

// A connection of the pool taken on first use and given back with this
// object. Most decisions are answered from the cached rows and need none,
// while taking one costs a lock and an owner check per mail.
class ConnectionOnDemand {
public:
    ConnectionOnDemand() = default;
    // Uses the caller's connection instead of the pool's.
    explicit ConnectionOnDemand(DB::Connection& given) : _given(&given) {}
    ConnectionOnDemand(const ConnectionOnDemand&) = delete;
    ConnectionOnDemand& operator=(const ConnectionOnDemand&) = delete;

    DB::Connection& get();
    bool taken() const { return _given || !_own.empty(); }

private:
    DB::Connection* _given = nullptr;
    DB::Connection _own;
};

class QVPolicyD {
public:
    // The result of a decision.
    enum Decision : int {
        Accept = 0,
        Reject = 1,
        NoRule = 2,
        DbError = 3,
    };

    static constexpr int schemaVersion = 3;

    QVPolicyD() = default;
    ~QVPolicyD();
    QVPolicyD(const QVPolicyD&) = delete;
    QVPolicyD& operator=(const QVPolicyD&) = delete;

    // Opens the pool from the configuration and brings the schema to the
    // current version.
    void initDb();
    void createDB(DB::Connection& conn);
    void updateDb(DB::Connection& conn, int* version);

    void setUser(DB::Connection& conn, std::string& user, int interval1, int limit1, int interval2, int limit2);
    std::list<PolicyUser> getUser(DB::Connection& conn, const std::string& user);
    void deleteUser(DB::Connection& conn, const std::string& user);
    // Removes the counters before each account's larger window, all at once
    // (for the dump); the worker's minutely clean-up runs on the writer's
    // thread instead.
    void cleanupDB(DB::Connection& conn);

    // Starts the counter writer, which also removes outdated counters, and
    // the batch timer on the worker's loop.
    void start(EventLoop* loop);
    // Stops both; what the decisions changed is written first.
    void cleanup();

    // Hands what the decisions changed to the writer and waits until it is
    // in the database (or the writer failed); then forgets the cached rows,
    // so that the next decisions read them again. True when all is written.
    bool syncCounters(DB::Connection& conn);

    // A batch goes to the writer at the latest this long after its first
    // mail, or once it holds this many mails.
    static constexpr double flushSeconds = 0.05;
    static constexpr size_t flushMails = 2000;
    // Cached rule rows are read again after this many seconds: rows that
    // change outside the daemon take effect within it.
    static constexpr time_t ruleSeconds = 10;
    // Counters outside every window are removed this often unless the
    // configuration's "cleanup_interval" (seconds) says otherwise.
    static constexpr double cleanupSeconds = 60.0;
    // The configured interval, or cleanupSeconds when it is not a whole
    // number of seconds from 1 to a day.
    static double cleanupInterval();

    // The exit status of the dump command.
    int dumpDb(DB::Connection& conn);

    // count false: a query that changes nothing. limit and interval receive
    // the rule that rejected (-1 otherwise).
    // The connection is taken only when a row must be read or written.
    int lookup(ConnectionOnDemand& conn, std::string_view user, bool count, int* limit, int* interval);
    int lookup(DB::Connection& conn, std::string_view user, bool count, int* limit, int* interval)
    {
        ConnectionOnDemand given(conn);
        return lookup(given, user, count, limit, interval);
    }

    // The options text the pool is opened with: SQLite always creates a
    // missing file; other drivers take the configured options.
    static std::string driverOptions();
    static void initPool();

private:
    // Bucket start -> mails counted in it (written or not), oldest first.
    // Mails come in time order, so a count lands on the last entry, and a
    // decision sums one contiguous run instead of walking tree nodes spread
    // over the heap.
    class Buckets {
    public:
        void add(int64_t start, int64_t mails);
        // Forgets the buckets that start before from.
        void dropBefore(int64_t from);
        // The mails of the buckets that start at or after from.
        int64_t since(int64_t from) const;

    private:
        std::vector<std::pair<int64_t, int64_t>> _entries;
    };

    // A rule row with the counters of its window and its blocked state.
    struct CachedRule {
        int32_t id = 0;
        std::string name;
        int32_t interval1 = -1;
        int32_t limit1 = -1;
        int32_t interval2 = -1;
        int32_t limit2 = -1;
        int32_t sendStatus = 0;
        uint32_t rejected = 0;
        Buckets buckets;
        // The writer's generation that holds this row's last change.
        uint64_t changed = 0;
        // This row's entry of the pending batch for pendingBucket, so that a
        // mail is counted without a search of the batch (a tree of as many
        // entries as accounts sent mail, and a cache miss per level). Valid
        // while pendingBatch is the batch now pending.
        int64_t* pendingCount = nullptr;
        int64_t pendingBucket = 0;
        uint64_t pendingBatch = 0;
    };
    // A name as looked up in USERS: the row's id, 0 for none.
    struct CachedName {
        int32_t id = 0;
        time_t read = 0; // monotonic seconds
    };
    // Names are looked up as the request holds them, without a copy.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };

    // -1 when there is no "dbschema" row; throws DB::DBException.
    static int readVersion(DB::Connection& conn);

    // The rule row for the name itself (not its wildcard), read again when
    // its cache entry is old; null without a row. Throws DB::DBException.
    CachedRule* ruleOf(ConnectionOnDemand& conn, std::string_view name, int64_t now);
    // Reads every rule row and the counters within its windows at once, so
    // that the first mails after a start need no reads of their own.
    void preload(DB::Connection& conn);
    bool isWritten(const CachedRule& rule) const;
    void noteChange(CachedRule& rule, bool state);
    void scheduleFlush(ConnectionOnDemand& conn);
    void submitPending();
    // After _pending lost entries (handed over, written, cleared or an
    // account forgotten): the rows' pointers into it are stale.
    void pendingChanged() { ++_pendingBatch; }

    EventLoop* _loop = nullptr;
    EventWatcherTimer* _flushTimer = nullptr;
    std::unique_ptr<StatsWriter> _writer;
    std::unordered_map<std::string, CachedName, NameHash, std::equal_to<>> _names;
    std::unordered_map<int32_t, CachedRule> _rules;
    PendingWrites _pending;
    uint64_t _pendingBatch = 1;
    size_t _pendingMails = 0;
    // The writer's generation of the last batch handed over.
    uint64_t _submitted = 0;
    bool _flushArmed = false;
};
