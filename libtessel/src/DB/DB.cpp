/*
 * Puts C++ classes over the C driver interface and turns its error results into typed exceptions.
 * Connection handles share one DB_CONN through its handleCount; the last to let go closes open
 * statements, rolls back an open transaction, and then returns the connection to its pool or
 * disconnects it. Statements come from a connection and lend out a single Row that moves along the
 * result. A pool also runs work that a thread has kept for the moment it holds none of the pool's
 * connections.
 */
#include "libtessel/DB/DB.h"
#include "libtessel/DB/ChangeMark.h"
#include "libtessel/DB/OutageLog.h"
#include "libtessel/Util/Log.h"

#include "libtessel/DB/db_driver.h"

#include "DB/db_internal.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace DB {

namespace {

// Called while an exception is being handled, this attaches that exception as the nested one;
// elsewhere the nested pointer is empty.
[[noreturn]] void raise(const char* text, const char* sql)
{
    std::throw_with_nested(DBException(text, sql));
}

// As raise, typed by a DB_FAIL_ kind.
[[noreturn]] void raiseKind(int kind, const char* text, const char* sql)
{
    // Each case throws, so none runs on into the next. A kind without a case of its own becomes a
    // plain DBException.
    switch (kind) {
    case DB_FAIL_FULL:
        std::throw_with_nested(StorageFull(text, sql));
    case DB_FAIL_AWAY:
        std::throw_with_nested(DatabaseAway(text, sql));
    case DB_FAIL_BUSY:
        std::throw_with_nested(DatabaseBusy(text, sql));
    case DB_FAIL_ABANDONED:
        std::throw_with_nested(WorkAbandoned(text, sql));
    default:
        raise(text, sql);
    }
}

// As raise, typed by the kind of the connection's last error.
[[noreturn]] void raise(DB_CONN* conn, const char* text, const char* sql)
{
    // The conflict test comes before the kind: an error that counts as a conflict is thrown as
    // TransactionConflict whatever db_error_kind would say.
    if (db_error_is_conflict(conn))
        std::throw_with_nested(TransactionConflict(text, sql));
    raiseKind(db_error_kind(conn), text, sql);
}

// A connect or a pool's hand-out that failed, typed by its kind.
[[noreturn]] void raiseConnect(const char* text)
{
    // A failed connect leaves no DB_CONN to ask, so the kind comes from db_thread_connect_outage.
    raiseKind(db_thread_connect_outage(), text, nullptr);
}

// Null and empty text both give the fallback, so the exception has something to show.
const char* orUnknown(const char* text)
{
    return text && *text ? text : "Unknown error";
}

void toProgramLog(const char* text)
{
    Log::log(Log::WARNING, 0, nullptr, 0, text ? text : "");
}

// A connect at a program's start that waits for the server tells the
// operator each retry ("Connection to MySQL server failed, trying again in
// 4 second(s)…"): a driver that logs nowhere logs to the program's log
// while it runs. At start no other thread uses the driver.
class StartLog {
public:
    // Remembers in _set whether the log function was installed here. A driver that has one already
    // keeps it, and a null driver is left alone.
    explicit StartLog(DB_DRV* drv) : _drv(drv), _set(drv && !drv->logFn)
    {
        if (_set)
            db_drv_set_log_fn(_drv, toProgramLog);
    }
    // Null is the right value to put back, because _set is true only if logFn was null before.
    ~StartLog()
    {
        if (_set)
            db_drv_set_log_fn(_drv, nullptr);
    }
    // A copy would take the log function away when the first of the two objects ends.
    StartLog(const StartLog&) = delete;
    StartLog& operator=(const StartLog&) = delete;

private:
    DB_DRV* _drv;
    bool _set;
};

} // namespace

// --- Driver --------------------------------------------------------------

Driver::Driver(const char* name, const char* directory) : _drv(nullptr)
{
    const char* error = nullptr;
    // When loading fails the constructor throws, so the destructor does not run and db_drv_unload
    // never sees the null driver.
    _drv = db_drv_load(name, directory, &error);
    if (!_drv)
        raise(orUnknown(error), nullptr);
}

Driver::~Driver()
{
    // Connections and pools go on using this DB_DRV, for logging among other things, so they must
    // be gone before their Driver.
    db_drv_unload(_drv);
}

Connection* Driver::connect(const char* host, const char* database, const char* user, const char* password,
                            const char* options, Wait wait)
{
    // Optional, so that only a waiting connect redirects the log; it lasts until the function
    // returns or throws.
    std::optional<StartLog> told;
    if (wait == Wait::ForServer)
        told.emplace(_drv);
    DB_CONN* conn = qvdb::connect(_drv, host, database, user, password, options, wait == Wait::ForServer);
    if (!conn)
        raiseConnect(orUnknown(db_drv_error(_drv)));
    // The caller owns the handle. It has no pool, so the connection is disconnected when its last
    // share goes.
    return new Connection(conn);
}

Pool* Driver::pool(const char* host, const char* database, const char* user, const char* password,
                   const char* options, unsigned minimum, unsigned maximum)
{
    // Its first connects wait for a server that is still starting.
    StartLog told(_drv);
    DB_POOL* pool = db_pool_init(_drv, host, database, user, password, options, minimum, maximum);
    if (!pool)
        raiseConnect(orUnknown(db_drv_error(_drv)));
    // The caller owns the pool, which keeps the driver pointer without owning it.
    return new Pool(pool, _drv);
}

const char* Driver::getName() const
{
    return _drv ? db_drv_get_name(_drv) : nullptr;
}

const char* Driver::getSoftware() const
{
    return _drv ? db_drv_get_software(_drv) : nullptr;
}

const char* Driver::getVersion() const
{
    return _drv ? db_drv_get_version(_drv) : nullptr;
}

void Driver::setLogFunction(void (*fn)(const char*))
{
    db_drv_set_log_fn(_drv, fn);
}

void Driver::setProfiling(bool on)
{
    // No driver is passed on, so the switch is not tied to this Driver object.
    db_set_profiling(on ? 1 : 0);
}

void Driver::threadInit()
{
    if (db_drv_thread_init(_drv) != 0)
        raise(orUnknown(db_drv_error(_drv)), nullptr);
}

void Driver::threadCleanup()
{
    db_drv_thread_cleanup(_drv);
}

void Driver::log(const char* text)
{
    db_drv_log(_drv, text);
}

// --- Connection ----------------------------------------------------------

Connection::Connection() : _conn(nullptr), _pool(nullptr) {}

Connection::Connection(DB_CONN* conn) : Connection(conn, nullptr) {}

// Every handle built on a DB_CONN adds one share; an empty handle counts nothing. The copy
// constructor comes through here too, so a copy is a further share of the same connection.
Connection::Connection(DB_CONN* conn, Pool* pool) : _conn(conn), _pool(pool)
{
    if (_conn)
        _conn->handleCount++;
}

Connection::Connection(const Connection& other) : Connection(other._conn, other._pool) {}

Connection& Connection::operator=(const Connection& other)
{
    // Handles of the same connection have both been counted, so the count stays. Self-assignment
    // must not reach giveUp either: with a single share the count would go from 1 to 0 and the
    // connection would be released under the handle.
    if (this == &other || _conn == other._conn) {
        _pool = other._pool;
        return *this;
    }
    // The old share is dropped first; giveUp leaves both fields null, ready for the new values.
    giveUp();
    _conn = other._conn;
    _pool = other._pool;
    if (_conn)
        _conn->handleCount++;
    return *this;
}

Connection::~Connection()
{
    // The result is dropped here, since a destructor should not throw; Pool::release is the way to
    // learn that the pool refused the connection.
    giveUp();
}

// Drops this handle's share. With three handles the count goes 3, 2, 1, 0, and only the third call
// goes on to the cleanup. The result is false only if the pool did not accept the connection.
bool Connection::giveUp()
{
    // The fields are cleared before anything else, so a second call, such as the destructor after
    // Pool::release, finds an empty handle and does nothing.
    DB_CONN* conn = _conn;
    Pool* pool = _pool;
    _conn = nullptr;
    _pool = nullptr;
    if (!conn || --conn->handleCount > 0)
        return true;

    // From here on this was the last share. Statements are closed first, then the transaction, so
    // that neither reaches the connection's next holder.
    if (conn->openCount > 0) {
        db_drv_log(conn->drv, "ERROR: Releasing db connection, but still have open statements");
        // db_finish unlinks the statement, so always take the newest.
        while (DB_STMT* stmt = conn->openLast) {
            // The line is put together before db_finish, while stmt and its SQL text can still be
            // read.
            std::string line = "       aborting SQL: '";
            line += stmt->sql ? stmt->sql : "(NULL)";
            line += "'";
            db_drv_log(conn->drv, line.c_str());
            db_finish(stmt);
        }
    }
    // Without this the next holder of a pooled connection would carry on inside a transaction it
    // did not begin.
    if (conn->inTransaction) {
        db_drv_log(conn->drv, "ERROR: Releasing db connection, but still have running transaction (-> forcing ROLLBACK)");
        db_rollback(conn);
    }
    // For a pooled connection the pool's answer is the result, and giveBack may run kept work
    // before it returns.
    if (pool)
        return pool->giveBack(conn);
    db_disconnect(conn);
    return true;
}

std::unique_ptr<Statement> Connection::prepare(const char* sql)
{
    // The Statement takes no share of the connection. It must be destroyed before the last handle
    // goes; otherwise giveUp finishes the DB_STMT and the Statement is left with a pointer to it.
    DB_STMT* stmt = db_prepare(_conn, sql);
    if (!stmt)
        raise(_conn, orUnknown(db_error(_conn)), sql);
    return std::unique_ptr<Statement>(new Statement(stmt));
}

void Connection::exec(const char* sql)
{
    // The local owner finishes the statement on return and also when execute throws, so exec
    // leaves no open statement behind on the connection.
    std::unique_ptr<Statement> stmt = prepare(sql);
    if (stmt->_stmt->placeholderCount == 0)
        stmt->_stmt->placeholderCount = -1;
    stmt->execute();
}

std::unique_ptr<Statement> Connection::prepare_passthrough(const char* driverKey, const char* sql,
                                                           short parameterCount)
{
    DB_STMT* stmt = db_prepare_passthrough(_conn, driverKey, sql, parameterCount);
    if (!stmt)
        raise(_conn, orUnknown(db_error(_conn)), sql);
    return std::unique_ptr<Statement>(new Statement(stmt));
}

void Connection::begin()
{
    // There is no SQL text from the caller here, so the exception carries a bracketed name of the
    // step instead.
    if (db_begin(_conn) != 0)
        raise(_conn, orUnknown(db_error(_conn)), "[BEGIN]");
}

void Connection::commit()
{
    if (db_commit(_conn) != 0)
        raise(_conn, orUnknown(db_error(_conn)), "[COMMIT]");
    // Reached only after db_commit succeeded; a failed commit has thrown by now and notes nothing.
    noteCommitted();
}

void Connection::rollback()
{
    if (db_rollback(_conn) != 0)
        raise(_conn, orUnknown(db_error(_conn)), "[ROLLBACK]");
}

bool Connection::inTransaction() const
{
    // An empty handle answers false.
    return _conn && _conn->inTransaction;
}

void Connection::beginRead()
{
    // Fails under the same "[BEGIN]" text as begin, so the exception does not show which of the
    // two was called.
    if (db_begin_read(_conn) != 0)
        raise(_conn, orUnknown(db_error(_conn)), "[BEGIN]");
}

bool Connection::readOnly() const
{
    return db_conn_is_read_only(_conn) != 0;
}

void Connection::onTransactionEnd(void (*fn)())
{
    db_conn_on_transaction_end(_conn, fn);
}

bool Connection::awaitsTransactionEnd(void (*fn)()) const
{
    return db_conn_awaits_transaction_end(_conn, fn) != 0;
}

uint64_t Connection::transactionStamp() const
{
    return db_conn_transaction_stamp(_conn);
}

uint64_t Connection::serial() const
{
    return db_conn_serial(_conn);
}

std::optional<ChangeMark> changeMark(const Connection& conn)
{
    DB_CONN* c = conn.handle();
    // No mark for an empty handle, for a connection without a driver handle, or for a driver that
    // does not offer the function. The tests run in this order because each one dereferences what
    // the one before has checked.
    if (!c || !c->handle || !c->drv->funcs.drv_change_mark)
        return std::nullopt;
    DB_CHANGE_MARK mark;
    // std::copy below writes as many elements as mark.word has and does not look at the size of
    // out, so the two must match.
    static_assert(sizeof mark.word == sizeof(ChangeMark));
    // Any result other than 1 means that there is no mark; it is not raised as an error.
    if (c->drv->funcs.drv_change_mark(c, &mark) != 1)
        return std::nullopt;
    ChangeMark out;
    std::copy(std::begin(mark.word), std::end(mark.word), out.begin());
    return out;
}

void Connection::recordStatements(void (*fn)(void* context, const char* sql, size_t length), void* context)
{
    if (db_conn_record_statements(_conn, fn, context) != 0)
        raise("Can't record the connection's statements", nullptr);
}

bool Connection::cancelWhen(int (*check)(void* context), void* context)
{
    // Three outcomes: a negative result throws, 1 gives true, and anything else gives false.
    const int rc = db_conn_cancel_when(_conn, check, context);
    if (rc < 0)
        raise("Can't set the connection's cancel check", nullptr);
    return rc == 1;
}

uint64_t Connection::lastInsertId()
{
    return db_last_insert_id(_conn);
}

const char* Connection::getServerInfo()
{
    return db_get_server_info(_conn);
}

unsigned long Connection::getServerInfoInt()
{
    return db_get_server_info_int(_conn);
}

DB_STATS* Connection::getStats(DB_STATS* out)
{
    return db_get_stats(_conn, out);
}

int Connection::getPoolID() const
{
    return db_conn_get_pool_id(_conn);
}

void Connection::log(const char* text)
{
    // An empty handle has no driver to log to, so the text is dropped.
    if (_conn)
        db_drv_log(_conn->drv, text);
}

// --- Statement -----------------------------------------------------------

Statement::Statement(DB_STMT* stmt) : _stmt(stmt), _row(nullptr) {}

Statement::~Statement()
{
    // The Row belongs to the statement: a pointer obtained from fetchRow must not be used once the
    // Statement is gone.
    delete _row;
    db_finish(_stmt);
}

const char* Statement::sql() const
{
    return db_get_sql(_stmt);
}

void Statement::fail()
{
    // Text and exception type both come from the connection's last error, so nothing else may use
    // the connection between the failed call and this one.
    raise(_stmt->conn, orUnknown(db_error(_stmt->conn)), db_get_sql(_stmt));
}

// The bind functions take no index. The order of the calls decides which placeholder gets which
// value: the first call fills :1, the second :2.
void Statement::bindString(const char* value)
{
    if (db_param_add_string(_stmt, value) != 0)
        fail();
}

void Statement::bindInt32(const int32_t* value)
{
    if (db_param_add_int32(_stmt, value) != 0)
        fail();
}

void Statement::bindUInt32(const uint32_t* value)
{
    if (db_param_add_uint32(_stmt, value) != 0)
        fail();
}

void Statement::bindInt64(const int64_t* value)
{
    if (db_param_add_int64(_stmt, value) != 0)
        fail();
}

void Statement::bindUInt64(const uint64_t* value)
{
    if (db_param_add_uint64(_stmt, value) != 0)
        fail();
}

void Statement::bindFloat(const float* value)
{
    if (db_param_add_float(_stmt, value) != 0)
        fail();
}

void Statement::bindDouble(const double* value)
{
    if (db_param_add_double(_stmt, value) != 0)
        fail();
}

void Statement::bindDateTime(const DB_TIME* value)
{
    if (db_param_add_datetime(_stmt, value) != 0)
        fail();
}

void Statement::execute()
{
    if (db_execute(_stmt) != 0)
        fail();
    // Comes after the failure check, so an execute that throws notes nothing.
    noteAnswered();
}

Row* Statement::fetchRow()
{
    DB_ROW* row = nullptr;
    if (db_fetchrow(_stmt, &row) != 0)
        fail();
    // Success with a null row is the end of the result. The Row is deleted here, so a pointer kept
    // from an earlier call is no longer valid.
    if (!row) {
        delete _row;
        _row = nullptr;
        return nullptr;
    }
    // One Row object serves the whole result and is only pointed at the new DB_ROW. A pointer kept
    // from the previous call therefore shows the new row; values needed later must be copied out
    // before the next fetch.
    if (_row)
        _row->_row = row;
    else
        _row = new Row(row);
    return _row;
}

uint64_t Statement::affectedRows()
{
    return db_affected_rows(_stmt);
}

int Statement::colCount()
{
    return db_col_count(_stmt);
}

const char* Statement::colName(int index)
{
    return db_col_name(_stmt, index);
}

int Statement::colIndex(const char* name)
{
    return db_col_idx(_stmt, name);
}

bool Statement::hasColumn(const char* name)
{
    // A negative column index stands for an unknown name.
    return db_col_idx(_stmt, name) >= 0;
}

// --- Row -----------------------------------------------------------------

const char* Row::operator[](unsigned short index) const
{
    return db_col_get_string_idx(_row, index);
}

const char* Row::operator[](const char* name) const
{
    return db_col_get_string_name(_row, name);
}

const char* Row::string(unsigned short index) const
{
    return db_col_get_string_idx(_row, index);
}

const char* Row::string(const char* name) const
{
    return db_col_get_string_name(_row, name);
}

// The return type has no spare value for NULL, so a caller that must tell NULL from a number asks
// isNull. The same holds for the other numeric getters.
int32_t Row::int32(unsigned short index) const
{
    return db_col_get_int32_idx(_row, index);
}

int32_t Row::int32(const char* name) const
{
    return db_col_get_int32_name(_row, name);
}

uint32_t Row::uint32(unsigned short index) const
{
    return db_col_get_uint32_idx(_row, index);
}

uint32_t Row::uint32(const char* name) const
{
    return db_col_get_uint32_name(_row, name);
}

int64_t Row::int64(unsigned short index) const
{
    return db_col_get_int64_idx(_row, index);
}

int64_t Row::int64(const char* name) const
{
    return db_col_get_int64_name(_row, name);
}

uint64_t Row::uint64(unsigned short index) const
{
    return db_col_get_uint64_idx(_row, index);
}

uint64_t Row::uint64(const char* name) const
{
    return db_col_get_uint64_name(_row, name);
}

float Row::getFloat(unsigned short index) const
{
    return db_col_get_float_idx(_row, index);
}

float Row::getFloat(const char* name) const
{
    return db_col_get_float_name(_row, name);
}

double Row::getDouble(unsigned short index) const
{
    return db_col_get_double_idx(_row, index);
}

double Row::getDouble(const char* name) const
{
    return db_col_get_double_name(_row, name);
}

DB_TIME Row::datetime(unsigned short index) const
{
    // Zeroed again on failure, in case the driver had filled a part of it: the caller gets a
    // complete value or all zeros.
    DB_TIME t{};
    if (db_col_get_datetime_idx(_row, index, &t) != 0)
        t = DB_TIME{};
    return t;
}

DB_TIME Row::datetime(const char* name) const
{
    DB_TIME t{};
    if (db_col_get_datetime_name(_row, name, &t) != 0)
        t = DB_TIME{};
    return t;
}

bool Row::isNull(unsigned short index) const
{
    return db_col_is_null_idx(_row, index) != 0;
}

bool Row::isNull(const char* name) const
{
    return db_col_is_null_name(_row, name) != 0;
}

int Row::colType(int index) const
{
    return db_col_type_idx(_row, index);
}

int Row::colType(const char* name) const
{
    return db_col_type_name(_row, name);
}

bool Row::hasColumn(const char* name) const
{
    // Column names belong to the statement, so the lookup goes through the row's stmt; without a
    // row the answer is false.
    return _row && db_col_idx(_row->stmt, name) >= 0;
}

// --- Pool ----------------------------------------------------------------

Pool::~Pool()
{
    // Handles given out keep a pointer to this Pool and go back through it, so they must be gone
    // before it is destroyed.
    db_pool_destroy(_pool);
}

Connection Pool::get()
{
    DB_CONN* conn = db_pool_get_connection(_pool);
    if (!conn)
        raiseConnect(orUnknown(db_drv_error(_drv)));
    // The new share takes the count from 0 to 1.
    return Connection(conn, this);
}

Connection Pool::getReader()
{
    DB_CONN* conn = db_pool_get_read_connection(_pool);
    if (!conn)
        raiseConnect(orUnknown(db_drv_error(_drv)));
    // A connection the thread holds already gains a share; a new one goes
    // from 0 to 1.
    return Connection(conn, this);
}

Connection Pool::getWriter()
{
    // A writer that is already held is shared, so the caller works on that same connection and
    // inside its transaction, if one is open. Only without one does this take a connection through
    // get.
    if (DB_CONN* held = db_pool_held_writer(_pool))
        return Connection(held, this);
    return get();
}

Connection Pool::clone(int leaseNumber)
{
    // A lease number that is not found is no error: the caller gets a connection from get, which
    // need not be the one it asked for.
    DB_CONN* conn = db_pool_find_connection(_pool, leaseNumber);
    if (!conn)
        return get();
    return Connection(conn, this);
}

void Pool::release(Connection* connection)
{
    // Releasing a handle twice ends here the second time, because the first release emptied it.
    if (!connection || connection->empty())
        return;
    // Through the handle, so that the handle is empty afterwards (its
    // destructor must not give the connection back a second time, when
    // another thread may hold it already) and a connection still shared by
    // other handles goes back only with the last of them.
    if (!connection->giveUp())
        raise("Error while releasing connection to pool", nullptr);
}

namespace {

// What whenGivenBack keeps for the thread, with the pool it waits for.
thread_local std::vector<std::pair<const Pool*, std::function<void()>>> tGivenBack;

} // namespace

void Pool::whenGivenBack(std::function<void()> fn)
{
    // Queued even if it can run at once, so that it takes its turn behind functions kept earlier
    // for this pool. If the thread holds no connection, fn runs before this call returns, and what
    // it throws is logged, not passed to the caller.
    tGivenBack.emplace_back(this, std::move(fn));
    runGivenBack();
}

void Pool::runGivenBack()
{
    // Each is taken out before it runs: it may take a connection and give
    // it back, which comes here again, and may keep further functions.
    while (!db_pool_held_by_thread(_pool)) {
        // Searches from the front, so the oldest entry of this pool runs first; entries for other
        // pools stay in place.
        auto it = std::find_if(tGivenBack.begin(), tGivenBack.end(),
                               [this](const auto& entry) { return entry.first == this; });
        if (it == tGivenBack.end())
            return;
        // Moved to a local before the erase, which destroys the entry. The running function may
        // also add entries, and the vector may then move its storage.
        std::function<void()> fn = std::move(it->second);
        tGivenBack.erase(it);
        // The work is the process's own, kept for after what the thread's
        // request committed (a certificate to start, a mail to send): a
        // client that has gone by then leaves it wanted, so the thread's
        // check of its client does not refuse its transactions.
        void* context = nullptr;
        // Passing null switches the check off and hands back the previous one with its context.
        const db_work_check_fn check = db_thread_abandon_when(nullptr, nullptr, &context);
        // A destructor does the restoring, so the thread's own check is back before the next round
        // of the loop, also when fn throws.
        struct Restore {
            db_work_check_fn check;
            void* context;
            ~Restore() { db_thread_abandon_when(check, context, nullptr); }
        } restore{check, context};
        // giveBack can be running inside a Connection's destructor, where an exception that got
        // out would end the program. A failure is therefore logged, and the loop goes on with the
        // next function.
        try {
            fn();
        } catch (const std::exception& e) {
            const std::string line = std::string("ERROR: work after a connection went back failed: ") + e.what();
            db_drv_log(_drv, line.c_str());
        } catch (...) {
            db_drv_log(_drv, "ERROR: work after a connection went back failed");
        }
    }
}

bool Pool::giveBack(DB_CONN* conn)
{
    // The release comes first because runGivenBack waits until the thread holds nothing. With two
    // connections held, the first return runs no kept work and the second runs it. A connection
    // the pool does not know gives false and runs nothing.
    const bool known = db_pool_release_connection(_pool, conn) == 0;
    if (known && !tGivenBack.empty())
        runGivenBack();
    return known;
}

void Pool::threadInit()
{
    if (db_drv_thread_init(_drv) != 0)
        raise(orUnknown(db_drv_error(_drv)), nullptr);
}

void Pool::threadCleanup()
{
    db_drv_thread_cleanup(_drv);
}

} // namespace DB
