#pragma once
// The policy database and the sending-limit decision.
//
// Threading: every operation but initDb runs on the worker's event-loop
// thread (or in main for the dump); decisions are therefore strictly
// sequential within one daemon. A counted decision additionally runs in one
// transaction, so that a second process on the same database (the dump, or
// another daemon sharing a MariaDB database) never sees or leaves half of it.

#include <cstdint>
#include <list>
#include <string>

namespace DB {
class Connection;
}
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
    void cleanupDB(DB::Connection& conn);

    void start(EventLoop* loop);
    void cleanup();

    // The exit status of the dump command.
    int dumpDb(DB::Connection& conn);

    // count false: a query that changes nothing. limit and interval receive
    // the rule that rejected (-1 otherwise).
    int lookup(DB::Connection& conn, const std::string& user, bool count, int* limit, int* interval);

    // The options text the pool is opened with: SQLite always creates a
    // missing file; other drivers take the configured options.
    static std::string driverOptions();
    static void initPool();

private:
    // -1 when there is no "dbschema" row; throws DB::DBException.
    static int readVersion(DB::Connection& conn);

    EventWatcherTimer* _cleanupTimer = nullptr;
};
