#pragma once
// The procedural database interface: drivers, connections, statements.
//
// Nothing here throws: a failure is a null pointer or -1, and the reason is
// kept as text in the connection (db_error) or, for driver loads, connects
// and pools, in the driver (db_drv_error). A connection, its statements and
// rows belong to one thread at a time; only the pool functions are
// thread-safe.
//
// SQL given to db_prepare is written in the portable dialect with numbered
// placeholders :1, :2, ... and translated for the connection's driver once
// per connection; the translation and the driver's prepared statement are
// cached under the text, up to DB_STMT_CACHE_LIMIT statements per
// connection (least recently used out, never one in use).

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Date and time without a zone; all zero stands for "no value" (SQL NULL).
typedef struct DB_TIME {
    uint32_t year;
    uint32_t month;
    uint32_t day;
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
} DB_TIME;

// An exact decimal: value / 10^scale.
typedef struct DB_DECIMAL {
    int64_t value;
    int8_t scale;
} DB_DECIMAL;

typedef struct DB_STATS {
    int32_t open;   // statements handed out and not finished
    int32_t cached; // statements in the connection's cache
} DB_STATS;

// Column type codes of a result value.
enum {
    DB_COLTYPE_NULL = 0,
    DB_COLTYPE_INT = 1,
    DB_COLTYPE_FLOAT = 2,
    DB_COLTYPE_TEXT = 3,
    DB_COLTYPE_DATETIME = 4,
    DB_COLTYPE_DECIMAL = 5,
    DB_COLTYPE_OTHER = 6,
};

typedef struct DB_DRV DB_DRV;
typedef struct DB_CONN DB_CONN;
typedef struct DB_STMT DB_STMT;
typedef struct DB_ROW DB_ROW;
typedef struct DB_POOL DB_POOL;

// Version of this interface, reported among the library versions.
const char* db_lib_version(void);

// --- drivers -------------------------------------------------------------
//
// A driver is the module "db_<name>.so" (name lower-cased) in a driver
// directory: the directory argument when it is given, otherwise the default
// set by db_drv_set_default_dir, otherwise the directory chosen when the
// library was built. Only absolute directories are used, so a driver is
// never picked up from the current directory; a name with "/" is refused.
// Loading a name again (in any letter case) shares the loaded record.

DB_DRV* db_drv_load(const char* name, const char* dir, const char** error);
void db_drv_unload(DB_DRV* drv);
// Null restores the built-in default. Call before drivers are loaded; the
// text db_drv_get_default_dir returns is valid until the next change.
void db_drv_set_default_dir(const char* dir);
const char* db_drv_get_default_dir(void);
void db_drv_set_log_fn(DB_DRV* drv, void (*fn)(const char*));
void db_drv_log(DB_DRV* drv, const char* text);
const char* db_drv_get_name(DB_DRV* drv);
const char* db_drv_get_software(DB_DRV* drv);
const char* db_drv_get_version(DB_DRV* drv);
int db_drv_thread_init(DB_DRV* drv);
int db_drv_thread_cleanup(DB_DRV* drv);
const char* db_drv_error(DB_DRV* drv);

// --- connections ---------------------------------------------------------

DB_CONN* db_connect(DB_DRV* drv, const char* host, const char* database, const char* user, const char* password,
                    const char* options);
void db_disconnect(DB_CONN* conn);
const char* db_error(DB_CONN* conn);
void db_error_printf(DB_CONN* conn, const char* format, ...) __attribute__((format(printf, 2, 3)));
void db_error_printf_append(DB_CONN* conn, const char* format, ...) __attribute__((format(printf, 2, 3)));
// 1 when the connection's last error was a conflict with another
// transaction: running the whole transaction again may succeed.
int db_error_is_conflict(DB_CONN* conn);
// Outages: the storage cannot take a write (full disk, quota, a failed
// sync), or the database cannot be reached (server down, connection lost,
// file gone). Neither is a fault of the work that met it.
// A third kind: the work was abandoned (see db_thread_abandon_when). A
// fourth: a server's pool had no connection free in time while the server
// still answers (every connection busy with other work, as under another
// client's lock).
enum { DB_FAIL_NONE = 0, DB_FAIL_FULL = 1, DB_FAIL_AWAY = 2, DB_FAIL_ABANDONED = 3, DB_FAIL_BUSY = 4 };
// The kind of the connection's last error, or DB_FAIL_NONE.
int db_error_kind(DB_CONN* conn);
// The kind of the calling thread's last failed db_connect or pool
// request (db_pool_get_connection, db_pool_get_read_connection).
int db_thread_connect_outage(void);
// A check of the calling thread's work (a request whose client has gone):
// while it answers 1, no outermost transaction begins and none commits; a
// COMMIT becomes a ROLLBACK. Null ends it. Returns the check it replaced,
// whose context is given back through previousContext when not null.
typedef int (*db_work_check_fn)(void* context);
db_work_check_fn db_thread_abandon_when(db_work_check_fn check, void* context, void** previousContext);
// COMMITs that landed on any connection of the calling thread so far,
// those of transactions begun for reads left out.
uint64_t db_thread_commits(void);
// The time by which the calling thread's waits for another client's lock
// must end, in milliseconds of the steady clock (CLOCK_MONOTONIC); 0 ends
// the bound. DB::runAgainOnConflict sets it for the whole of its runs: a
// driver shortens each statement's lock wait to what is left of it, so that
// the statements of one run cannot each wait a full lock time-out.
void db_thread_wait_until(int64_t steadyMs);
// What is left of that time in milliseconds (0 once it has passed), or -1
// while no bound is set.
int64_t db_thread_wait_left_ms(void);
const char* db_get_server_info(DB_CONN* conn);
unsigned long db_get_server_info_int(DB_CONN* conn);
uint64_t db_last_insert_id(DB_CONN* conn);

// --- statements ----------------------------------------------------------

DB_STMT* db_prepare(DB_CONN* conn, const char* sql);
// SQL in the database's own dialect, only on a driver with this key
// ("sqlite", "mysql"). A negative count makes a statement that is not cached
// and takes no parameters.
DB_STMT* db_prepare_passthrough(DB_CONN* conn, const char* driverKey, const char* sql, int16_t paramCount);

// Parameters are bound in number order (:1 first) and by reference: the
// value must stay unchanged until db_execute. A null pointer binds NULL.
int db_param_add_string(DB_STMT* stmt, const char* value);
int db_param_add_int32(DB_STMT* stmt, const int32_t* value);
int db_param_add_uint32(DB_STMT* stmt, const uint32_t* value);
int db_param_add_int64(DB_STMT* stmt, const int64_t* value);
int db_param_add_uint64(DB_STMT* stmt, const uint64_t* value);
int db_param_add_float(DB_STMT* stmt, const float* value);
int db_param_add_double(DB_STMT* stmt, const double* value);
int db_param_add_datetime(DB_STMT* stmt, const DB_TIME* value);
int db_param_add_decimal(DB_STMT* stmt, const DB_DECIMAL* value);

int db_execute(DB_STMT* stmt);
uint64_t db_affected_rows(DB_STMT* stmt);
// 0 with *row set (null at the end of the result), or -1.
int db_fetchrow(DB_STMT* stmt, DB_ROW** row);

int db_col_count(DB_STMT* stmt);
const char* db_col_name(DB_STMT* stmt, int index);
int db_col_idx(DB_STMT* stmt, const char* name);

const char* db_col_get_string_idx(DB_ROW* row, int index);
int32_t db_col_get_int32_idx(DB_ROW* row, int index);
uint32_t db_col_get_uint32_idx(DB_ROW* row, int index);
int64_t db_col_get_int64_idx(DB_ROW* row, int index);
uint64_t db_col_get_uint64_idx(DB_ROW* row, int index);
float db_col_get_float_idx(DB_ROW* row, int index);
double db_col_get_double_idx(DB_ROW* row, int index);
int db_col_get_datetime_idx(DB_ROW* row, int index, DB_TIME* out);
int db_col_is_null_idx(DB_ROW* row, int index);
int db_col_type_idx(DB_ROW* row, int index);

const char* db_col_get_string_name(DB_ROW* row, const char* name);
int32_t db_col_get_int32_name(DB_ROW* row, const char* name);
uint32_t db_col_get_uint32_name(DB_ROW* row, const char* name);
int64_t db_col_get_int64_name(DB_ROW* row, const char* name);
uint64_t db_col_get_uint64_name(DB_ROW* row, const char* name);
float db_col_get_float_name(DB_ROW* row, const char* name);
double db_col_get_double_name(DB_ROW* row, const char* name);
int db_col_get_datetime_name(DB_ROW* row, const char* name, DB_TIME* out);
int db_col_is_null_name(DB_ROW* row, const char* name);
int db_col_type_name(DB_ROW* row, const char* name);

const char* db_get_sql(DB_STMT* stmt);
void db_finish(DB_STMT* stmt);
void db_stmt_delete(DB_STMT* stmt);
int db_cache_invalidate(DB_CONN* conn);
DB_STATS* db_get_stats(DB_CONN* conn, DB_STATS* out);

// Parses and translates portable SQL for a driver without a connection;
// *out is allocated with malloc. Failures are written to standard error.
int db_translate(DB_DRV* drv, const char* sql, char** out);

// --- pools, transactions, profiling --------------------------------------

#define DB_POOL_SQLITE_READERS 4
// A server's pool keeps as many readers beside its connections for writes:
// a read does not wait behind writers that wait on another client's lock.
#define DB_POOL_SERVER_READERS 4
// A server's pool (not SQLite's) that gave no connection back for this long
// ends a wait for one: as DB_FAIL_AWAY (db_thread_connect_outage) when a new
// connection to the server fails too (its holders are stuck on a server
// that went away), else as DB_FAIL_BUSY (they are busy, the server is
// there). A queue that moves is waited for.
#define DB_POOL_WAIT_SECONDS 5

DB_POOL* db_pool_init(DB_DRV* drv, const char* host, const char* database, const char* user, const char* password,
                      const char* options, uint32_t minimum, uint32_t maximum);
DB_CONN* db_pool_get_connection(DB_POOL* pool);
// A connection for reads. A pool of an SQLite file in WAL mode (option
// "journal_mode=WAL") keeps up to DB_POOL_SQLITE_READERS reader connections
// beside its one writer, a server's pool up to DB_POOL_SERVER_READERS beside
// its connections for writes, opened read-only so that a write on them
// fails; readers do not wait for the writers, nor the writers for them. Any
// other pool (SQLite without WAL, in memory) hands out its ordinary
// connections. A thread that holds a connection
// of the pool already (the writer or its reader) gets that one again without
// a new lease: it is given back once, with its last share (DB::Connection
// counts the shares). So a thread never waits for a reader while it holds
// the writer, and readers and writer cannot wait for each other in a circle.
DB_CONN* db_pool_get_read_connection(DB_POOL* pool);
// The writer the calling thread holds, or null (no new lease).
DB_CONN* db_pool_held_writer(DB_POOL* pool);
// Whether the calling thread holds a connection of the pool (the writer or
// a reader).
int db_pool_held_by_thread(DB_POOL* pool);
int db_pool_release_connection(DB_POOL* pool, DB_CONN* conn);
DB_CONN* db_pool_find_connection(DB_POOL* pool, int leaseNumber);
void db_pool_destroy(DB_POOL* pool);
int db_conn_get_pool_id(DB_CONN* conn);

int db_begin(DB_CONN* conn);
// A transaction for reads: one consistent view, and on SQLite no write lock
// (BEGIN DEFERRED), so it never waits for a writer in WAL mode. A write in it
// may fail as busy. Ended by db_commit or db_rollback.
int db_begin_read(DB_CONN* conn);
int db_commit(DB_CONN* conn);
int db_rollback(DB_CONN* conn);
// While check is set, each statement on the connection asks check(context)
// before it starts and fails with an error once the answer is not 0: for
// work nobody waits for any more. Where the driver can (SQLite), a running
// statement also asks every few milliseconds of its work and stops. A null
// check ends that. 1 when running statements stop too, 0 when they run to
// their end (MariaDB), -1 on failure.
int db_conn_cancel_when(DB_CONN* conn, int (*check)(void* context), void* context);
// Whether every write on the connection fails (a pool's reader).
int db_conn_is_read_only(DB_CONN* conn);
// fn runs once when the connection's running transaction ends (commit or
// rollback, also the rollback of a connection given up or closed), or at
// once when no transaction runs. A function asked for twice runs once; -1
// when DB_CONN_END_HOOKS different ones wait already (fn then runs at once
// and cannot wait for the end).
int db_conn_on_transaction_end(DB_CONN* conn, void (*fn)(void));
// 1 when fn waits for the end of the connection's running transaction: a
// statement of it wrote a watched table, which a cache of that table must
// not answer for until the transaction ends. Also 1 when every slot is
// taken (such a write ran fn at once and cannot be told apart).
int db_conn_awaits_transaction_end(DB_CONN* conn, void (*fn)(void));
// Process-wide, set at start before connections are shared: fn runs after
// each change to one of the tables (names in any letter case, up to 16) by
// a statement of the portable dialect (INSERT, UPDATE, DELETE naming the
// table) once it is committed or rolled back. For a cache of those tables
// that must drop what it holds as soon as a change can be read, never
// before. Statements in the database's own dialect, foreign-key actions and
// other processes are not seen. Later calls add watchers (up to 8); -1 when
// there is no room.
int db_watch_tables(const char* const* tables, int count, void (*fn)(void));
// Process-wide, set at start before connections are shared: clock is read
// at each BEGIN and its value kept with the transaction. For a cache filled
// inside a transaction, whose reads may be as old as its BEGIN (a snapshot
// taken then, or at its first read): a fill counts from the clock as it was
// at BEGIN, not as it is at the fill, or a change committed in between is
// kept as if it had been read. One clock; a later call replaces it.
void db_stamp_transactions(uint64_t (*clock)(void));
// The clock's value at the running transaction's BEGIN; 0 outside one and
// without a clock.
uint64_t db_conn_transaction_stamp(DB_CONN* conn);
// The connection's number, unique among all the process opened; 0 for null.
uint64_t db_conn_serial(DB_CONN* conn);

// Off unless asked for: from now on fn gets each statement the connection
// runs without error, once it has run, as the text the database was sent in
// its own dialect, with the values bound to it written in as literals, so
// that the database's own client can run the same work again; the start and
// end of each transaction too, where the driver sends no statement for them
// ("BEGIN", "COMMIT", "ROLLBACK"). A null fn stops it. The text is valid
// during the call only. Statements a driver sends on its own (at connect)
// are not seen.
int db_conn_record_statements(DB_CONN* conn, void (*fn)(void* context, const char* sql, size_t length),
                              void* context);

// Set once at start, before connections are used by several threads.
extern int db_profiling;
void db_set_profiling(int on);

#ifdef __cplusplus
}
#endif
