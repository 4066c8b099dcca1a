#pragma once
// Whole answers of a read, kept for the next request that would be answered
// the same: a browser page or a script that polls one object asks for it
// again and again, and each time the caller's check and the object's dozen
// reads cost several times the request itself.
//
// An answer is only kept where the database itself tells that nothing
// changed: on SQLite's read-only connections (WAL), where every commit of
// any connection, the panel's writer and other processes alike, moves on
// the wal-index header (DB::changeMark, read without a lock) and "PRAGMA
// data_version". The mark is read before the read transaction that serves
// the whole answer takes its snapshot, so the answer is of that mark or a
// later one; where the mark cannot be read (a header being written that
// moment), the version is asked in the transaction, as the snapshot's. An
// answer is served again only
//   - on the same open connection (its number, never reused) at the same
//     mark, or the same data version where it was kept by one: every row
//     it read is as it was;
//   - within the same second of the clock that it was made in, by a request
//     made in that second too: whatever the check compares with the time
//     (a session's idle limit, its touch, a token's expiry, what is due)
//     comes out the same, and a touch it made moved the version on;
//   - while the kept rights (RightsCache::changes) are as they were when
//     it began: the check would read the same rights;
//   - to a request equal in everything the check and the answer read: the
//     route, the raw request line, every header, the body, the peer.
// MariaDB and a single writer connection keep nothing: no such version is
// read there, and two panel processes on one MariaDB need none.
//
// What the check does beyond reading is done again on each answer served:
// a key's use is counted, and the access log names the caller.
//
// Threads: all functions may be called from any thread.

#include "libtessel/DB/ChangeMark.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace DB {
class Connection;
}
class AuthSession;
class HttpRequest;

class KeptAnswers {
public:
    struct Kept;
    // What a request may be answered from or kept under.
    struct Ticket {
        bool usable = false;
        std::string key;
        // The mark where one was read, else the data version.
        std::optional<DB::ChangeMark> mark;
        uint64_t connection = 0, version = 0, rights = 0;
        time_t second = 0;
    };

    // Entries kept at most, all dropped when full, and the largest answer
    // kept: at most 8 MiB in all.
    static constexpr size_t kMaxEntries = 256;
    static constexpr size_t kMaxText = 32 * 1024;

    // A ticket for request on db, unusable but on SQLite's read-only
    // connections. Outside a transaction it stands for the last commit: a
    // kept answer it finds is what the rows show now, and no transaction
    // needs to be begun and ended for it (nor, where the mark is read, any
    // statement). route names the handler and whatever it was given beside
    // the request.
    static Ticket open(DB::Connection& db, const HttpRequest& request, const std::string& route);
    // The ticket once more for the read transaction db now holds, the one
    // that serves the whole answer, before anything of it is read: what it
    // keeps is of that snapshot, or of a mark read before it was taken.
    static bool stamp(Ticket& ticket, DB::Connection& db);
    // The answer kept for the ticket, null when none holds now.
    static std::shared_ptr<const Kept> find(const Ticket& ticket);
    // Answers request with it, as its caller's check would have left it.
    static void serve(HttpRequest& request, const Kept& kept);
    // Keeps text, the whole body of a 200 answer that caller was given,
    // unless the second has passed since the ticket was opened.
    static void keep(const Ticket& ticket, const HttpRequest& request, const AuthSession& caller, std::string text);
    // Drops every entry (tests).
    static void clear();
};
