#pragma once

#include <exception>
#include <string>

namespace DB {

// Thrown nested (std::throw_with_nested) by the database classes, so that a
// handler for DB::DBException& catches it. Either text may be absent.
class DBException : public std::exception {
public:
    DBException(const char* msg, const char* sql) : _hasSql(sql != nullptr), _msg(msg ? msg : ""), _sql(sql ? sql : "")
    {
    }
    DBException(const std::string& msg, const std::string& sql) : _hasSql(true), _msg(msg), _sql(sql) {}

    // Never null: callers append it to strings. An exception without text
    // reads as the empty text.
    const char* what() const noexcept override { return _msg.c_str(); }
    const char* sql() const noexcept { return _hasSql ? _sql.c_str() : nullptr; }

private:
    bool _hasSql;
    std::string _msg;
    std::string _sql;
};

// The database gave the transaction up to let another one go on: a
// deadlock, a lock wait past its time, a cluster's refused certification.
// What ran in it is gone or must not be committed; running the whole
// transaction again from its BEGIN may well succeed (see RunAgain.h).
class TransactionConflict : public DBException {
public:
    using DBException::DBException;
};

// The database cannot do the work now, through no fault of the work: the
// request may well succeed once the outage is over. What ran in the
// transaction that met it is not committed.
class Outage : public DBException {
public:
    using DBException::DBException;
};

// The storage cannot take the write: a full disk or quota, a failed sync.
class StorageFull : public Outage {
public:
    using Outage::Outage;
};

// The database cannot be reached: the server down or not answering within
// its time, the connection lost, the database file gone.
class DatabaseAway : public Outage {
public:
    using Outage::Outage;
};

// Every connection of a server's pool stayed busy with other work past the
// pool's wait, while the server itself answers: load, or writers waiting on
// another client's lock. Nothing of the work was done.
class DatabaseBusy : public Outage {
public:
    using Outage::Outage;
};

// The calling thread's work was given up before it committed (its client
// has gone, see db_thread_abandon_when): nothing of it was stored.
class WorkAbandoned : public DBException {
public:
    using DBException::DBException;
};

} // namespace DB
