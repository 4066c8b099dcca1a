#pragma once
// The database classes over the procedural interface of db.h. Every failure
// of the interface is thrown as DB::DBException (message and SQL text) through
// std::throw_with_nested, so that it keeps the exception being handled, if
// any, as its cause.
//
// Threads: a DB::Connection, every copy of it, its statements and rows belong
// to one thread at a time; the share count of a connection is not atomic.
// Driver loading and DB::Pool's get and release are thread-safe.

#include "libtessel/DB/DBException.h"
#include "libtessel/DB/db.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace DB {

class Connection;
class Pool;
class Row;
class Statement;

class Driver {
public:
    // Loads (or shares) the driver of that name from the directory; null
    // means the default driver directory.
    Driver(const char* name, const char* directory);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // A new connection owned by the caller. A connect while serving gives
    // up within seconds (a request is answered 503 rather than kept
    // waiting); one at a program's start (Wait::ForServer) waits for a
    // server that is still starting, as a pool's first connects do.
    enum class Wait { Brief, ForServer };
    Connection* connect(const char* host, const char* database, const char* user, const char* password,
                        const char* options, Wait wait = Wait::Brief);
    // A new pool owned by the caller; its connections go back before it is
    // deleted.
    Pool* pool(const char* host, const char* database, const char* user, const char* password, const char* options,
               unsigned minimum, unsigned maximum);

    const char* getName() const;
    const char* getSoftware() const;
    const char* getVersion() const;
    void setLogFunction(void (*fn)(const char*));
    // Process-wide: times every statement and logs the slowest ones when a
    // connection closes. Set once at start.
    void setProfiling(bool on);
    // Every thread that uses the driver calls threadInit first and
    // threadCleanup before it ends (the MySQL client library needs both).
    void threadInit();
    void threadCleanup();
    void log(const char* text);

    DB_DRV* handle() const { return _drv; }

private:
    DB_DRV* _drv;
};

// A counted share of one open connection. The last share gives the
// connection up: statements still open are finished, a running transaction
// is rolled back, and the connection goes back to its pool or is closed.
class Connection {
public:
    Connection();
    explicit Connection(DB_CONN* conn);
    Connection(DB_CONN* conn, Pool* pool);
    Connection(const Connection& other);
    Connection& operator=(const Connection& other);
    ~Connection();

    // A new statement; the SQL is the portable dialect.
    std::unique_ptr<Statement> prepare(const char* sql);
    // Runs a statement once and discards it. Without placeholders the text
    // is not kept in the statement cache (and runs as a plain query where the
    // driver has one).
    void exec(const char* sql);
    // SQL in the database's own dialect, only on the driver with that key.
    std::unique_ptr<Statement> prepare_passthrough(const char* driverKey, const char* sql, short parameterCount);

    void begin();
    // A transaction that only reads (see db_begin_read); ended by commit or
    // rollback.
    void beginRead();
    void commit();
    void rollback();
    bool inTransaction() const;
    // A pool's reader: every write on it fails.
    bool readOnly() const;
    // fn runs once when the running transaction ends, or at once outside
    // one (see db_conn_on_transaction_end).
    void onTransactionEnd(void (*fn)());
    // fn waits for the running transaction's end (its statements wrote a
    // table fn watches).
    bool awaitsTransactionEnd(void (*fn)()) const;
    // The clock of db_stamp_transactions at the running transaction's BEGIN
    // (see there); 0 outside one.
    uint64_t transactionStamp() const;
    // See db_conn_serial: which open connection this is, never reused.
    uint64_t serial() const;

    // Off by default: fn gets each statement the connection runs from now
    // on in the database's own text, its values written in (see
    // db_conn_record_statements); null stops it. Throws when it cannot.
    void recordStatements(void (*fn)(void* context, const char* sql, size_t length), void* context);
    // See db_conn_cancel_when: false where the driver lets a running
    // statement go on to its end (the next one still does not start). A null
    // check ends it; set it back before the connection is given up.
    bool cancelWhen(int (*check)(void* context), void* context);

    uint64_t lastInsertId();
    const char* getServerInfo();
    unsigned long getServerInfoInt();
    DB_STATS* getStats(DB_STATS* out);
    int getPoolID() const;
    void log(const char* text);

    bool empty() const { return _conn == nullptr; }
    DB_CONN* handle() const { return _conn; }

    // COMMITs that landed on the calling thread so far, on any connection;
    // those of transactions begun for reads are not counted.
    static uint64_t commitsOnThisThread() { return db_thread_commits(); }

private:
    friend class Pool;
    // Empties the handle; the last share gives the connection up. False
    // when its pool did not take it back.
    bool giveUp();

    DB_CONN* _conn;
    Pool* _pool;
};

// One prepared statement; deleting it gives it back to the connection's
// statement cache.
class Statement {
public:
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters in number order (:1 first). The values are read at
    // execute(), not copied here: they must live until then. Null binds NULL.
    void bindString(const char* value);
    void bindInt32(const int32_t* value);
    void bindUInt32(const uint32_t* value);
    void bindInt64(const int64_t* value);
    void bindUInt64(const uint64_t* value);
    void bindFloat(const float* value);
    void bindDouble(const double* value);
    void bindDateTime(const DB_TIME* value);

    void execute();
    // The next row, or null at the end of the result (and on every call
    // after it). The row object is the statement's, valid until the next
    // fetch.
    Row* fetchRow();

    uint64_t affectedRows();
    int colCount();
    const char* colName(int index);
    int colIndex(const char* name);
    bool hasColumn(const char* name);

    const char* sql() const;
    DB_STMT* handle() const { return _stmt; }

private:
    friend class Connection;
    explicit Statement(DB_STMT* stmt);
    [[noreturn]] void fail();

    DB_STMT* _stmt;
    Row* _row;
};

// The current row of a statement. Getters return 0, 0.0 or null for SQL NULL
// and for a column the result does not have.
class Row {
public:
    const char* operator[](unsigned short index) const;
    const char* operator[](const char* name) const;
    const char* string(unsigned short index) const;
    const char* string(const char* name) const;
    int32_t int32(unsigned short index) const;
    int32_t int32(const char* name) const;
    uint32_t uint32(unsigned short index) const;
    uint32_t uint32(const char* name) const;
    int64_t int64(unsigned short index) const;
    int64_t int64(const char* name) const;
    uint64_t uint64(unsigned short index) const;
    uint64_t uint64(const char* name) const;
    float getFloat(unsigned short index) const;
    float getFloat(const char* name) const;
    double getDouble(unsigned short index) const;
    double getDouble(const char* name) const;
    // All zero for NULL, a value that is no date-time, or an unknown column.
    DB_TIME datetime(unsigned short index) const;
    DB_TIME datetime(const char* name) const;
    bool isNull(unsigned short index) const;
    bool isNull(const char* name) const;
    // Column type codes of db.h (DB_COLTYPE_*).
    int colType(int index) const;
    int colType(const char* name) const;
    bool hasColumn(const char* name) const;

private:
    friend class Statement;
    explicit Row(DB_ROW* row) : _row(row) {}

    DB_ROW* _row;
};

class Pool {
public:
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // A connection for the calling thread, waiting while all are busy. A
    // thread holds at most one connection of a pool at a time.
    Connection get();
    // A connection for reads (see db_pool_get_read_connection): a
    // read-only one of an SQLite pool in WAL mode, else as get(), and the
    // connection the thread holds already when it holds one.
    Connection getReader();
    // The writer: a further share of it when the calling thread holds it
    // already (also while it holds a reader), else get().
    Connection getWriter();
    // A further share of the busy connection with that lease number (see
    // Connection::getPoolID), or get() when there is none.
    Connection clone(int leaseNumber);
    // Empties the handle, giving the connection back when it was its last
    // share (finishing open statements and rolling back as the destructor
    // does); an empty handle is ignored.
    void release(Connection* connection);
    // fn runs on the calling thread once that thread holds no connection
    // of the pool: at once when it holds none, else right after its last
    // one went back (in the order given; fn may take connections again).
    // For slow work found while a connection is held, which must not hold
    // it (on SQLite the writer is every other thread's). One that throws is
    // logged through the driver and the rest still run; a thread that ends
    // holding a connection drops them unrun.
    void whenGivenBack(std::function<void()> fn);
    void threadInit();
    void threadCleanup();

    DB_POOL* handle() const { return _pool; }

private:
    friend class Driver;
    friend class Connection;
    Pool(DB_POOL* pool, DB_DRV* drv) : _pool(pool), _drv(drv) {}
    // The pool's part of giving the last share up; false when the pool did
    // not know the connection.
    bool giveBack(DB_CONN* conn);
    void runGivenBack();

    DB_POOL* _pool;
    DB_DRV* _drv;
};

} // namespace DB
