// Connections, their error texts, transactions and the profiling report.

#include "DB/db_internal.h"
#include "DB/db_record.h"
#include "Util/ThreadLocal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int db_profiling = 0;

namespace {
// COMMITs that landed, counted per thread: whoever runs a piece of work
// again after a conflict tells by it whether some of the work stands.
QV_FAST_TLS uint64_t t_commits = 0;
// The kind of the thread's last failed connect or pool request.
thread_local int t_connectKind = DB_FAIL_NONE;
// The thread's work check (db_thread_abandon_when), set and put back around
// every request's handler.
QV_FAST_TLS db_work_check_fn t_abandonCheck = nullptr;
QV_FAST_TLS void* t_abandonContext = nullptr;
// db_thread_wait_until's time; 0 while none is set.
QV_FAST_TLS int64_t t_waitUntilMs = 0;

// The clock of db_stamp_transactions.
std::atomic<uint64_t (*)(void)> gTransactionClock{nullptr};

bool workAbandoned()
{
    return t_abandonCheck && t_abandonCheck(t_abandonContext);
}
} // namespace

namespace {

void freeConnRecord(DB_CONN* conn)
{
    free(conn->error);
    free(conn->host);
    free(conn->database);
    free(conn->user);
    free(conn->password);
    free(conn->options);
    free(conn->cacheBuckets);
    free(conn);
}

// Formats into a scratch buffer first: callers may pass the connection's own
// error text as an argument.
void formatError(DB_CONN* conn, bool append, const char* format, va_list ap)
{
    va_list ap2;
    va_copy(ap2, ap);
    int need = vsnprintf(nullptr, 0, format, ap2);
    va_end(ap2);
    if (need < 0)
        return;
    char* text = static_cast<char*>(malloc(static_cast<size_t>(need) + 1));
    if (!text)
        return;
    vsnprintf(text, static_cast<size_t>(need) + 1, format, ap);

    if (!conn->error) {
        conn->error = static_cast<char*>(calloc(1, DB_ERROR_TEXT_SIZE));
        if (!conn->error) {
            free(text);
            return;
        }
        conn->errorSize = DB_ERROR_TEXT_SIZE;
    }
    if (!append) {
        conn->errorConflict = false;
        conn->failKind = DB_FAIL_NONE;
        snprintf(conn->error, DB_ERROR_TEXT_SIZE, "%s", text);
    } else {
        size_t old = strlen(conn->error);
        size_t want = old + static_cast<size_t>(need) + 1;
        if (want > conn->errorSize) {
            char* grown = static_cast<char*>(realloc(conn->error, want));
            if (!grown) {
                free(text);
                return;
            }
            conn->error = grown;
            conn->errorSize = want;
        }
        memcpy(conn->error + old, text, static_cast<size_t>(need) + 1);
    }
    free(text);
}

int refuseWithOpenStatements(DB_CONN* conn, const char* text)
{
    db_error_printf(conn, "%s", text);
    for (DB_STMT* s = conn->openFirst; s; s = s->openNext)
        db_error_printf_append(conn, "\nSQL: %s", s->sql ? s->sql : "");
    return -1;
}

void runEndHook(DB_CONN* conn)
{
    void (*hooks[DB_CONN_END_HOOKS])(void);
    memcpy(hooks, conn->transactionEndHooks, sizeof(hooks));
    memset(conn->transactionEndHooks, 0, sizeof(conn->transactionEndHooks));
    for (auto* hook : hooks)
        if (hook)
            hook();
}

// COMMIT and ROLLBACK alike: both need a running transaction and no open
// statement; the transaction counts as over even when the driver fails.
int endTransaction(DB_CONN* conn, int (*end)(DB_CONN*), const char* what)
{
    if (!end)
        return 0;
    if (!conn->inTransaction) {
        db_error_printf(conn, "No transaction running (%s)", what);
        return -1;
    }
    if (conn->openCount > 0) {
        std::string text = std::string("No ") + what + " possible, still open statements";
        return refuseWithOpenStatements(conn, text.c_str());
    }
    conn->inTransaction = false;
    conn->owningGuard = nullptr;
    const bool doomed = conn->doomed;
    const int doomKind = conn->doomKind;
    conn->doomed = false;
    conn->doomKind = DB_FAIL_NONE;
    const bool commit = end == conn->drv->funcs.drv_commit;
    if (doomed && commit) {
        // What ran before the conflict may be half rolled back (a lock wait
        // given up takes back only its own statement): nothing of it may
        // be committed.
        if (conn->drv->funcs.drv_rollback)
            conn->drv->funcs.drv_rollback(conn);
        if (doomKind != DB_FAIL_NONE) {
            db_error_printf(conn, "COMMIT refused: the database failed during the transaction, which was rolled back");
            conn->failKind = doomKind;
        } else {
            db_error_printf(conn,
                            "COMMIT refused: the transaction met a conflict with another one and was rolled back");
            db_error_mark_conflict(conn);
        }
        runEndHook(conn);
        return -1;
    }
    if (commit && !conn->readTransaction && workAbandoned()) {
        // Nobody waits for the outcome any more (a request whose client
        // has gone): committing now would store what nobody was told of.
        if (conn->drv->funcs.drv_rollback)
            conn->drv->funcs.drv_rollback(conn);
        db_error_printf(conn, "COMMIT refused: the work is no longer wanted (its client has gone); rolled back");
        conn->failKind = DB_FAIL_ABANDONED;
        runEndHook(conn);
        return -1;
    }
    const uint64_t recorded = qvdb::recordedCount(conn);
    int rc = end(conn);
    if (rc == 0)
        qvdb::recordTransactionWord(conn, recorded, what);
    if (rc == 0 && end == conn->drv->funcs.drv_commit && !conn->readTransaction)
        ++t_commits;
    // After the driver's end: whoever the hook tells must find the data of
    // the transaction committed (or gone), not still pending.
    runEndHook(conn);
    return rc;
}

int beginWith(DB_CONN* conn, int (*begin)(DB_CONN*))
{
    if (conn->inTransaction) {
        db_error_printf(conn, "A transaction is already running (BEGIN)");
        return -1;
    }
    if (conn->openCount > 0)
        return refuseWithOpenStatements(conn, "Transaction requested, but still open statements");
    if (begin == conn->drv->funcs.drv_begin && workAbandoned()) {
        db_error_printf(conn, "BEGIN refused: the work is no longer wanted (its client has gone)");
        conn->failKind = DB_FAIL_ABANDONED;
        return -1;
    }
    conn->inTransaction = true;
    conn->doomed = false;
    conn->doomKind = DB_FAIL_NONE;
    // Before the driver's BEGIN: whatever the transaction comes to read is
    // at least as new as this.
    uint64_t (*clock)(void) = gTransactionClock.load(std::memory_order_acquire);
    conn->transactionStamp = clock ? clock() : 0;
    const uint64_t recorded = qvdb::recordedCount(conn);
    // Set before the driver runs its BEGIN (it prepares through the core),
    // taken back when that fails: a connection refused its transaction (a
    // busy database) is outside one, and its next BEGIN must not be refused
    // as a second.
    if (begin(conn) != 0) {
        conn->inTransaction = false;
        return -1;
    }
    qvdb::recordTransactionWord(conn, recorded, "BEGIN");
    return 0;
}

} // namespace

void qvdb::logProfile(DB_CONN* conn)
{
    DB_DRV* drv = conn->drv;
    if (!drv->logFn)
        return;
    std::vector<DB_STMT*> stmts;
    for (DB_CACHE_ENTRY* e = conn->cacheFirst; e; e = e->next)
        stmts.push_back(e->stmt);
    std::stable_sort(stmts.begin(), stmts.end(),
                     [](const DB_STMT* a, const DB_STMT* b) { return a->totalTime > b->totalTime; });
    drv->logFn("TOP 10 SQLs:");
    char line[512];
    for (size_t i = 0; i < stmts.size() && i < 10; i++) {
        snprintf(line, sizeof(line), "#%i: time=%0.4fmsec, SQL='%s'", static_cast<int>(i + 1),
                 static_cast<double>(stmts[i]->totalTime) / 1000.0, stmts[i]->sql ? stmts[i]->sql : "");
        drv->logFn(line);
    }
}

DB_CONN* qvdb::connect(DB_DRV* drv, const char* host, const char* database, const char* user, const char* password,
                       const char* options, bool patient)
{
    auto* conn = static_cast<DB_CONN*>(calloc(1, sizeof(DB_CONN)));
    if (!conn) {
        qvdb::drvErrorSet(drv, "Out of memory");
        return nullptr;
    }
    conn->drv = drv;
    conn->host = qvdb::dupOrNull(host);
    conn->database = qvdb::dupOrNull(database);
    conn->user = qvdb::dupOrNull(user);
    conn->password = qvdb::dupOrNull(password);
    conn->options = qvdb::dupOrNull(options);
    if ((host && !conn->host) || (database && !conn->database) || (user && !conn->user) ||
        (password && !conn->password) || (options && !conn->options)) {
        qvdb::drvErrorSet(drv, "Out of memory");
        freeConnRecord(conn);
        return nullptr;
    }
    static std::atomic<uint64_t> serials{0};
    conn->serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
    conn->patientConnect = patient;
    const int rc = drv->funcs.drv_connect(conn);
    conn->patientConnect = false;
    if (rc == 0) {
        t_connectKind = DB_FAIL_NONE;
        return conn;
    }
    t_connectKind = conn->failKind;
    if (conn->error && *conn->error)
        db_drv_error_printf(drv, "%s", conn->error);
    freeConnRecord(conn);
    return nullptr;
}

void qvdb::setConnectKind(int kind)
{
    t_connectKind = kind;
}

extern "C" {

DB_CONN* db_connect(DB_DRV* drv, const char* host, const char* database, const char* user, const char* password,
                    const char* options)
{
    return qvdb::connect(drv, host, database, user, password, options, false);
}

void db_disconnect(DB_CONN* conn)
{
    if (!conn)
        return;
    if (db_profiling)
        qvdb::logProfile(conn);
    // Open statements that never entered the cache would otherwise be lost.
    for (DB_STMT* s = conn->openFirst; s;) {
        DB_STMT* next = s->openNext;
        if (!s->cacheEntry)
            db_stmt_delete(s);
        s = next;
    }
    while (conn->cacheFirst)
        db_stmt_delete(conn->cacheFirst->stmt);
    conn->drv->funcs.drv_disconnect(conn);
    // A transaction left open ends with the connection.
    if (conn->inTransaction)
        runEndHook(conn);
    qvdb::dropRecorder(conn);
    freeConnRecord(conn);
}

const char* db_error(DB_CONN* conn)
{
    if (!conn || !conn->error || !*conn->error)
        return nullptr;
    return conn->error;
}

void db_error_printf(DB_CONN* conn, const char* format, ...)
{
    if (!conn)
        return;
    va_list ap;
    va_start(ap, format);
    formatError(conn, false, format, ap);
    va_end(ap);
}

void db_error_mark_conflict(DB_CONN* conn)
{
    if (!conn)
        return;
    conn->errorConflict = true;
    if (conn->inTransaction)
        conn->doomed = true;
}

void db_error_mark_outage(DB_CONN* conn, int kind)
{
    if (!conn)
        return;
    conn->failKind = kind;
    if (conn->inTransaction) {
        conn->doomed = true;
        conn->doomKind = kind;
    }
}

int db_error_kind(DB_CONN* conn)
{
    return conn ? conn->failKind : DB_FAIL_NONE;
}

int db_thread_connect_outage(void)
{
    return t_connectKind;
}

db_work_check_fn db_thread_abandon_when(db_work_check_fn check, void* context, void** previousContext)
{
    db_work_check_fn previous = t_abandonCheck;
    if (previousContext)
        *previousContext = t_abandonContext;
    t_abandonCheck = check;
    t_abandonContext = check ? context : nullptr;
    return previous;
}

uint64_t db_thread_commits(void)
{
    return t_commits;
}

void db_thread_wait_until(int64_t steadyMs)
{
    t_waitUntilMs = steadyMs;
}

int64_t db_thread_wait_left_ms(void)
{
    if (t_waitUntilMs == 0)
        return -1;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return std::max<int64_t>(0, t_waitUntilMs - now);
}

int db_error_is_conflict(DB_CONN* conn)
{
    return conn && conn->errorConflict ? 1 : 0;
}

void db_error_printf_append(DB_CONN* conn, const char* format, ...)
{
    if (!conn)
        return;
    va_list ap;
    va_start(ap, format);
    formatError(conn, true, format, ap);
    va_end(ap);
}

const char* db_get_server_info(DB_CONN* conn)
{
    return conn->drv->funcs.drv_get_server_info(conn);
}

unsigned long db_get_server_info_int(DB_CONN* conn)
{
    return conn->drv->funcs.drv_get_server_info_int(conn);
}

uint64_t db_last_insert_id(DB_CONN* conn)
{
    return conn->drv->funcs.drv_last_insert_id(conn);
}

int db_begin(DB_CONN* conn)
{
    if (!conn->drv->funcs.drv_begin)
        return 0;
    const int rc = beginWith(conn, conn->drv->funcs.drv_begin);
    if (rc == 0)
        conn->readTransaction = false;
    return rc;
}

int db_begin_read(DB_CONN* conn)
{
    if (!conn->drv->funcs.drv_begin)
        return 0;
    const int rc = beginWith(conn, conn->drv->funcs.drv_begin_read ? conn->drv->funcs.drv_begin_read
                                                                     : conn->drv->funcs.drv_begin);
    if (rc == 0)
        conn->readTransaction = true;
    return rc;
}

int db_conn_cancel_when(DB_CONN* conn, int (*check)(void* context), void* context)
{
    if (!conn)
        return -1;
    conn->cancelCheck = check;
    conn->cancelContext = check ? context : nullptr;
    if (!conn->drv->funcs.drv_cancel_when)
        return 0;
    return conn->drv->funcs.drv_cancel_when(conn, check, conn->cancelContext) == 0 ? 1 : -1;
}

int db_conn_is_read_only(DB_CONN* conn)
{
    return conn && conn->readOnly ? 1 : 0;
}

int db_conn_on_transaction_end(DB_CONN* conn, void (*fn)(void))
{
    if (!conn || !fn)
        return 0;
    if (!conn->inTransaction) {
        fn();
        return 0;
    }
    for (auto*& slot : conn->transactionEndHooks) {
        if (slot == fn)
            return 0;
        if (!slot) {
            slot = fn;
            return 0;
        }
    }
    fn();
    return -1;
}

void db_stamp_transactions(uint64_t (*clock)(void))
{
    gTransactionClock.store(clock, std::memory_order_release);
}

uint64_t db_conn_serial(DB_CONN* conn)
{
    return conn ? conn->serial : 0;
}

uint64_t db_conn_transaction_stamp(DB_CONN* conn)
{
    return conn && conn->inTransaction ? conn->transactionStamp : 0;
}

int db_conn_awaits_transaction_end(DB_CONN* conn, void (*fn)(void))
{
    if (!conn || !fn || !conn->inTransaction)
        return 0;
    for (auto* slot : conn->transactionEndHooks)
        if (slot == fn || !slot)
            return slot == fn ? 1 : 0;
    // Every slot taken: a write of fn's tables may have run fn at once
    // instead of waiting, which only a wait could tell.
    return 1;
}

int db_commit(DB_CONN* conn)
{
    return endTransaction(conn, conn->drv->funcs.drv_commit, "COMMIT");
}

int db_rollback(DB_CONN* conn)
{
    return endTransaction(conn, conn->drv->funcs.drv_rollback, "ROLLBACK");
}

void db_set_profiling(int on)
{
    db_profiling = on ? 1 : 0;
}

} // extern "C"
