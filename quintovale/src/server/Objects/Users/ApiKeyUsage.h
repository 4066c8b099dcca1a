#pragma once
// The use of API keys and OAuth access tokens: the count, the last time and
// the last address of each. Kept in memory and written at most once a
// second by the server's timer on a worker, in one transaction for all keys
// used meanwhile, so that a request with a key neither is nor waits for a
// write transaction of its own; written too before the database pool
// closes.
//
// A failed write keeps what it could not write for the next one. What the
// process holds when it is killed (at most the uses of the last second or
// two) is lost.
//
// Threads: every function may be called from any thread; flushes do not
// overlap.

#include <cstdint>
#include <string>

namespace DB {
class Connection;
}
class Date;

class ApiKeyUsage {
public:
    // One use of the key stored as storedKey (its encrypted text), at when
    // from the address peer (cut to the column's 39 characters).
    static void record(const std::string& storedKey, const Date& when, const std::string& peer);
    // Writes what is pending now (a transaction of the caller's holds it);
    // throws what the write threw, keeping the uses for the next one.
    static void flush(DB::Connection& db);
    // The same through the process's pool (nothing without one).
    static void flush();
    static bool pending();
};
