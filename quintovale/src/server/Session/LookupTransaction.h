#pragma once
// The statements with which a session checks a request, in one transaction
// of the session's connection unless the caller already runs one. On SQLite
// each statement on its own took and dropped the file locks and, in the
// rollback-journal modes, looked for a hot journal: that cost more than the
// lookups themselves.
//
// Left without commit(), what ran is rolled back; commit() keeps it (the
// failure records that a refusal must leave behind are committed before the
// refusal is thrown). Nothing slow may run while it is open (a password
// hash, a network round trip): as a transaction for writes it holds the
// database's write lock on SQLite. One for reads (READS) takes no write lock
// and, on an SQLite reader in WAL mode, waits for no writer; what a read
// path must write goes through DbPool::writerFor.

#include "libtessel/DB/DB.h"

#include <cstdint>

class LookupTransaction {
public:
    enum class Kind : uint8_t {
        WRITES,
        READS,
    };
    explicit LookupTransaction(DB::Connection& db, Kind kind = Kind::WRITES);
    ~LookupTransaction();
    LookupTransaction(const LookupTransaction&) = delete;
    LookupTransaction& operator=(const LookupTransaction&) = delete;

    // Ends it, keeping what ran; after that it is spent.
    void commit();

private:
    DB::Connection& _db;
    bool _own;
};
