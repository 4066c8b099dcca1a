// The SQLite driver, built as the module db_sqlite.so.
//
// A connection is opened without SQLite's own mutexes: the core hands a
// connection to one thread at a time, and a pool of an SQLite database holds
// a single writing connection (in WAL mode beside read-only ones, option
// "readonly"). Writers of other processes are waited for through the busy
// timeout; transactions take the write lock at BEGIN (BEGIN IMMEDIATE), so
// that two transactions never deadlock upgrading from read to write. A
// transaction for reads (db_begin_read) is deferred: it takes only a read
// lock, or in WAL mode no lock at all, and never waits for the writer.

#include "libtessel/DB/db_driver.h"
#include "../common/DriverCommon.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <limits>
#include <new>
#include <sqlite3.h>
#include <string>

#ifndef QV_SQLITE_DRIVER_NAME
#define QV_SQLITE_DRIVER_NAME "SQLite"
#endif
#ifndef QV_SQLITE_DRIVER_KEY
#define QV_SQLITE_DRIVER_KEY "sqlite"
#endif

namespace {

using qvdrv::freeColumnNames;

const DB_CORE_FUNCS* core = nullptr;

constexpr int kBusyTimeoutMs = 5000;

struct StmtData {
    sqlite3_stmt* stmt;
    int16_t bound;
    // 0 nothing pending, SQLITE_ROW a row produced by the execution waits,
    // SQLITE_DONE exhausted, or the error code of a failed step.
    int32_t state;
    unsigned char* types; // storage class per column of the current row
    bool executed;        // since preparation or the last recycle
};

// What the driver keeps of an open connection (DB_CONN::handle); SQLite's
// own connection first, where a test looks for it.
struct Handle {
    sqlite3* db;
    // In WAL mode since the connect. It stays so while the connection is
    // open: leaving WAL takes the file's exclusive lock, which SQLite
    // refuses while another connection keeps it open, and this connection
    // leaves it only by a statement naming the journal mode, which clears
    // this. Until then its wal-index stays mapped (see drvChangeMark).
    bool wal;
};

Handle* handleOf(DB_CONN* conn)
{
    return static_cast<Handle*>(conn->handle);
}

sqlite3* db(DB_CONN* conn)
{
    return handleOf(conn)->db;
}

StmtData* data(DB_STMT* stmt)
{
    return static_cast<StmtData*>(stmt->drvData);
}

StmtData* data(DB_ROW* row)
{
    return static_cast<StmtData*>(row->stmt->drvData);
}

int storageClass(DB_ROW* row, unsigned index)
{
    StmtData* d = data(row);
    return d->types ? d->types[index] : SQLITE_NULL;
}

// --- outages ------------------------------------------------------------

// A full file system or quota (SQLite reports ENOSPC as SQLITE_FULL, EDQUOT
// as a failed write), or a sync or size change the storage refused: the
// write cannot be stored. Any other I/O failure, or a file that cannot be
// opened, means the database cannot be reached.
int outageOf(int extended)
{
    const int primary = extended & 0xff;
    if (primary == SQLITE_FULL || extended == SQLITE_IOERR_WRITE || extended == SQLITE_IOERR_FSYNC ||
        extended == SQLITE_IOERR_DIR_FSYNC || extended == SQLITE_IOERR_TRUNCATE || extended == SQLITE_IOERR_SHMSIZE)
        return DB_FAIL_FULL;
    if (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN)
        return DB_FAIL_AWAY;
    return DB_FAIL_NONE;
}

// After the error text of a failed call on the handle was set.
void markOutage(DB_CONN* conn, sqlite3* handle)
{
    if (const int kind = outageOf(sqlite3_extended_errcode(handle)))
        db_error_mark_outage(conn, kind);
}

// --- connect -------------------------------------------------------------

int execPragma(DB_CONN* conn, sqlite3* handle, const std::string& sql)
{
    char* msg = nullptr;
    if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK)
        return 0;
    db_error_printf(conn, "error while executing '%s': %s", sql.c_str(), msg ? msg : sqlite3_errmsg(handle));
    sqlite3_free(msg);
    return -1;
}

// Whether the connection's database is in WAL mode (asked for, or kept so
// by the file).
bool walMode(sqlite3* handle)
{
    sqlite3_stmt* st = nullptr;
    bool wal = false;
    if (sqlite3_prepare_v2(handle, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* mode = sqlite3_column_text(st, 0);
        wal = mode && strcmp(reinterpret_cast<const char*>(mode), "wal") == 0;
    }
    sqlite3_finalize(st);
    return wal;
}

bool isOneOf(const std::string& v, std::initializer_list<const char*> allowed)
{
    for (const char* a : allowed)
        if (v == a)
            return true;
    return false;
}

std::string::size_type itemEnd(const std::string& s, std::string::size_type from)
{
    std::string::size_type e = s.find(',', from);
    return e == std::string::npos ? s.size() : e;
}

int drvConnect(DB_CONN* conn)
{
    const std::string options = conn->options ? conn->options : "";

    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    bool readOnly = false;
    for (std::string::size_type pos = 0; pos <= options.size();) {
        std::string::size_type end = itemEnd(options, pos);
        if (options.compare(pos, end - pos, "create") == 0)
            flags |= SQLITE_OPEN_CREATE;
        else if (options.compare(pos, end - pos, "readonly") == 0)
            readOnly = true;
        pos = end + 1;
    }
    if (readOnly) {
        if (flags & SQLITE_OPEN_CREATE) {
            db_error_printf(conn, "options 'readonly' and 'create' exclude each other");
            return -1;
        }
        flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    }

    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(conn->database ? conn->database : "", &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        db_error_printf(conn, "%s", handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
        if (const int kind = outageOf(handle ? sqlite3_extended_errcode(handle) : rc))
            db_error_mark_outage(conn, kind);
        sqlite3_close(handle);
        return -1;
    }
    auto fail = [&]() {
        sqlite3_close(handle);
        return -1;
    };
    // Before any pragma: changing the journal mode needs the file's lock,
    // and a connection opened while another writes must wait for it like
    // any statement, not fail at once.
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);

    bool haveSynchronous = false;
    bool haveJournalMode = false;
    for (std::string::size_type pos = 0; pos <= options.size();) {
        std::string::size_type end = itemEnd(options, pos);
        std::string item = options.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty() || item == "create" || item == "readonly")
            continue;
        if (item.compare(0, 12, "synchronous=") == 0) {
            std::string v = item.substr(12);
            if (!isOneOf(v, {"0", "1", "2"})) {
                db_error_printf(conn, "unsupported value '%s' for option 'synchronous' (allowed: 0/1/2)", v.c_str());
                return fail();
            }
            if (execPragma(conn, handle, "PRAGMA synchronous=" + v) != 0)
                return fail();
            haveSynchronous = true;
        } else if (item.compare(0, 13, "journal_mode=") == 0) {
            std::string v = item.substr(13);
            if (!isOneOf(v, {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"})) {
                db_error_printf(conn,
                                "unsupported value '%s' for option 'journal_mode' "
                                "(allowed: DELETE/TRUNCATE/PERSIST/MEMORY/WAL/OFF)",
                                v.c_str());
                return fail();
            }
            if (execPragma(conn, handle, "PRAGMA journal_mode=" + v) != 0)
                return fail();
            haveJournalMode = true;
        } else {
            db_error_printf(conn, "unknown/unsupported option: '%s'", item.c_str());
            return fail();
        }
    }
    // The defaults are wishes: a database that another connection keeps in
    // WAL mode cannot leave it, and that must not stop this connection.
    // A reader keeps the mode the file has: it cannot change it anyway.
    if (!haveJournalMode && !readOnly)
        execPragma(conn, handle, "PRAGMA journal_mode=TRUNCATE");
    // A commit answered must survive a power loss. With a rollback journal
    // NORMAL already syncs the journal and the file at every commit; in WAL
    // mode NORMAL syncs only at checkpoints, so a commit could be lost, and
    // FULL costs one sync of the log per commit (still fewer than the
    // rollback journal's three: journal, its directory, the file).
    if (!haveSynchronous)
        execPragma(conn, handle, walMode(handle) ? "PRAGMA synchronous=2" : "PRAGMA synchronous=1");
    if (execPragma(conn, handle, "PRAGMA foreign_keys=on") != 0)
        return fail();
    // Temporary tables and indexes (sorts, DISTINCT, IN lists of a query)
    // in memory rather than in a file each time: the panel's queries are
    // small, and a file costs several system calls per query. Only a speed
    // matter, so a failure is not the connect's.
    sqlite3_exec(handle, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
    // Asked last: the question reads the file, so that a connection in WAL
    // mode has its wal-index mapped from here on.
    const bool wal = walMode(handle);
    auto* h = new (std::nothrow) Handle{handle, wal};
    if (!h) {
        db_error_printf(conn, "Out of memory");
        return fail();
    }
    conn->handle = h;
    return 0;
}

int drvDisconnect(DB_CONN* conn)
{
    Handle* h = handleOf(conn);
    sqlite3_close(h->db);
    delete h;
    conn->handle = nullptr;
    return 0;
}

// --- the change mark ------------------------------------------------------

// SQLite's wal-index (the "-shm" file, mapped by every connection in WAL
// mode) begins with two copies of a 48-byte header that every commit of any
// connection or process rewrites: a counter of changes, the last valid
// frame of the log, the log's salts (new with each restart of the log) and
// checksums. The writer stores the second copy, then the first; a reader
// takes the first, then the second, and trusts them only when both agree
// and their checksum holds. That costs no lock and no system call, where
// asking the database (PRAGMA data_version) begins and ends a read
// transaction: several lock calls each time.
constexpr int kWalIndexRegion = 32768;
constexpr unsigned kHeaderWords = DB_CHANGE_MARK_WORDS;
constexpr uint32_t kWalIndexVersion = 3007000;
static_assert(kHeaderWords == 12, "the wal-index header is 48 bytes");

// The header's own checksum over its first 40 bytes, in the machine's order.
bool headerChecksumHolds(const uint32_t* w)
{
    uint32_t s1 = 0, s2 = 0;
    for (unsigned i = 0; i < 10; i += 2) {
        s1 += w[i] + s2;
        s2 += w[i + 1] + s1;
    }
    return s1 == w[10] && s2 == w[11];
}

int drvChangeMark(DB_CONN* conn, DB_CHANGE_MARK* out)
{
    Handle* h = handleOf(conn);
    if (!h || !h->wal)
        return 0;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(h->db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
        return 0;
    // Region 0 is mapped since the connection's first read and stays so
    // while the connection is open; not asked to extend, the call maps
    // nothing new.
    volatile void* region = nullptr;
    if (file->pMethods->xShmMap(file, 0, kWalIndexRegion, 0, &region) != SQLITE_OK || !region)
        return 0;
    auto* words = const_cast<uint32_t*>(static_cast<volatile uint32_t*>(region));
    // A copy that does not agree is a commit being published this moment:
    // taken again a few times, then left to the database's own answer.
    for (int attempt = 0; attempt < 4; attempt++) {
        uint32_t first[kHeaderWords], second[kHeaderWords];
        for (unsigned i = 0; i < kHeaderWords; i++)
            first[i] = __atomic_load_n(&words[i], __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        for (unsigned i = 0; i < kHeaderWords; i++)
            second[i] = __atomic_load_n(&words[kHeaderWords + i], __ATOMIC_RELAXED);
        if (memcmp(first, second, sizeof first) != 0)
            continue;
        // isInit is the header's thirteenth byte; a header not yet made, or
        // of a layout this code does not know, tells nothing.
        if (first[0] != kWalIndexVersion || reinterpret_cast<const unsigned char*>(first)[12] == 0)
            return 0;
        if (!headerChecksumHolds(first))
            continue;
        memcpy(out->word, first, sizeof first);
        return 1;
    }
    return 0;
}

// --- statements ----------------------------------------------------------

int drvPrepare(DB_STMT* stmt)
{
    // A statement that may change the journal mode ends what the change
    // mark relies on, for this connection's whole life.
    if (strcasestr(stmt->sql, "journal_mode"))
        handleOf(stmt->conn)->wal = false;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db(stmt->conn), stmt->sql, static_cast<int>(strlen(stmt->sql)) + 1, &s, nullptr) !=
        SQLITE_OK) {
        db_error_printf(stmt->conn, "%s", sqlite3_errmsg(db(stmt->conn)));
        markOutage(stmt->conn, db(stmt->conn));
        sqlite3_finalize(s);
        return -1;
    }
    auto* d = static_cast<StmtData*>(calloc(1, sizeof(StmtData)));
    if (!d) {
        db_error_printf(stmt->conn, "malloc(%i) failed: %s", static_cast<int>(sizeof(StmtData)), strerror(errno));
        sqlite3_finalize(s);
        return -1;
    }
    d->stmt = s;
    stmt->drvData = d;
    return 0;
}

int drvExecute(DB_STMT* stmt)
{
    StmtData* d = data(stmt);
    if (d->bound < stmt->paramCount) {
        db_error_printf(stmt->conn, "Missing SQL parameters (%i of %i parameters provided)", d->bound,
                        stmt->paramCount);
        return -1;
    }
    // Running the statement again must start it over, not hand out the rest
    // of the previous result.
    if (d->executed)
        sqlite3_reset(d->stmt);
    d->executed = true;
    int rc = sqlite3_step(d->stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        db_error_printf(stmt->conn, "%s", sqlite3_errmsg(db(stmt->conn)));
        // Another process held the write lock past the busy time-out: the
        // lock wait given up, which running the transaction again may pass.
        if ((rc & 0xff) == SQLITE_BUSY)
            db_error_mark_conflict(stmt->conn);
        markOutage(stmt->conn, db(stmt->conn));
        d->state = rc;
        return -1;
    }
    d->state = rc;
    if (stmt->colCount < 0) {
        int count = sqlite3_column_count(d->stmt);
        if (count > 0) {
            size_t namesSize = sizeof(char*) * static_cast<size_t>(count);
            stmt->colNames = static_cast<char**>(calloc(1, namesSize));
            if (!stmt->colNames) {
                db_error_printf(stmt->conn, "malloc(%lu) failed: %s", static_cast<unsigned long>(namesSize),
                                strerror(errno));
                return -1;
            }
            for (int i = 0; i < count; i++) {
                const char* name = sqlite3_column_name(d->stmt, i);
                stmt->colNames[i] = strdup(name ? name : "");
                if (!stmt->colNames[i]) {
                    stmt->colCount = static_cast<int16_t>(i);
                    freeColumnNames(stmt);
                    stmt->colCount = -1;
                    db_error_printf(stmt->conn, "malloc(%lu) failed: %s",
                                    static_cast<unsigned long>(strlen(name ? name : "") + 1), strerror(errno));
                    return -1;
                }
            }
            d->types = static_cast<unsigned char*>(calloc(1, static_cast<size_t>(count)));
            if (!d->types) {
                stmt->colCount = static_cast<int16_t>(count);
                freeColumnNames(stmt);
                stmt->colCount = -1;
                db_error_printf(stmt->conn, "malloc(%lu) failed: %s", static_cast<unsigned long>(count),
                                strerror(errno));
                return -1;
            }
        }
        stmt->colCount = static_cast<int16_t>(count);
    }
    return 0;
}

uint64_t drvAffectedRows(DB_STMT* stmt)
{
    return static_cast<uint64_t>(sqlite3_changes64(db(stmt->conn)));
}

int drvFetchrow(DB_STMT* stmt, DB_ROW** out)
{
    StmtData* d = data(stmt);
    *out = nullptr;
    if (d->state == SQLITE_DONE)
        return 0;
    if (d->state != SQLITE_ROW) {
        int rc = sqlite3_step(d->stmt);
        if (rc == SQLITE_DONE) {
            d->state = SQLITE_DONE;
            return 0;
        }
        if (rc != SQLITE_ROW) {
            db_error_printf(stmt->conn, "%s", sqlite3_errmsg(db(stmt->conn)));
            markOutage(stmt->conn, db(stmt->conn));
            d->state = rc;
            return -1;
        }
    }
    d->state = 0;
    if (!stmt->row) {
        stmt->row = static_cast<DB_ROW*>(calloc(1, sizeof(DB_ROW)));
        if (!stmt->row) {
            db_error_printf(stmt->conn, "malloc(%i) failed: %s", static_cast<int>(sizeof(DB_ROW)), strerror(errno));
            return -1;
        }
        stmt->row->stmt = stmt;
    }
    for (int i = 0; i < stmt->colCount && d->types; i++)
        d->types[i] = static_cast<unsigned char>(sqlite3_column_type(d->stmt, i));
    *out = stmt->row;
    return 0;
}

int drvRecycle(DB_STMT* stmt)
{
    StmtData* d = data(stmt);
    // The row record stays for the next use of the statement; it holds no
    // values of its own, only the way back to the statement.
    sqlite3_reset(d->stmt);
    sqlite3_clear_bindings(d->stmt);
    d->bound = 0;
    d->state = 0;
    d->executed = false;
    return 0;
}

int drvFinish(DB_STMT* stmt)
{
    if (StmtData* d = data(stmt)) {
        sqlite3_finalize(d->stmt);
        free(d->types);
        free(d);
        stmt->drvData = nullptr;
    }
    free(stmt->row);
    stmt->row = nullptr;
    freeColumnNames(stmt);
    return 0;
}

// --- columns -------------------------------------------------------------

// Rounds halves away from zero and keeps out-of-range values defined.
int64_t roundToInt64(double v)
{
    double r = std::round(v);
    if (std::isnan(r))
        return 0;
    if (r >= 9223372036854775807.0)
        return std::numeric_limits<int64_t>::max();
    if (r <= -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

uint64_t roundToUInt64(double v)
{
    double r = std::round(v);
    if (std::isnan(r))
        return 0;
    if (r < 0)
        return static_cast<uint64_t>(roundToInt64(r));
    if (r >= 18446744073709551615.0)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(r);
}

const char* colString(DB_ROW* row, unsigned index)
{
    switch (storageClass(row, index)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
    case SQLITE_TEXT:
        return reinterpret_cast<const char*>(sqlite3_column_text(data(row)->stmt, static_cast<int>(index)));
    default:
        return nullptr;
    }
}

// An integer column cut to T (the low bits, as a C conversion keeps them); a
// real or text value is rounded by fromDouble first.
template <typename T, typename FromDouble>
T colInteger(DB_ROW* row, unsigned index, FromDouble fromDouble)
{
    sqlite3_stmt* s = data(row)->stmt;
    switch (storageClass(row, index)) {
    case SQLITE_INTEGER:
        return static_cast<T>(sqlite3_column_int64(s, static_cast<int>(index)));
    case SQLITE_FLOAT:
    case SQLITE_TEXT:
        return static_cast<T>(fromDouble(sqlite3_column_double(s, static_cast<int>(index))));
    default:
        return 0;
    }
}

int32_t colInt32(DB_ROW* row, unsigned index)
{
    return colInteger<int32_t>(row, index, roundToInt64);
}

uint32_t colUInt32(DB_ROW* row, unsigned index)
{
    return colInteger<uint32_t>(row, index, roundToInt64);
}

int64_t colInt64(DB_ROW* row, unsigned index)
{
    return colInteger<int64_t>(row, index, roundToInt64);
}

uint64_t colUInt64(DB_ROW* row, unsigned index)
{
    return colInteger<uint64_t>(row, index, roundToUInt64);
}

double colDouble(DB_ROW* row, unsigned index)
{
    switch (storageClass(row, index)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
    case SQLITE_TEXT:
        return sqlite3_column_double(data(row)->stmt, static_cast<int>(index));
    default:
        return 0.0;
    }
}

float colFloat(DB_ROW* row, unsigned index)
{
    return static_cast<float>(colDouble(row, index));
}

// Reads up to maxDigits digits; false when there is none.
bool readNumber(const char*& p, int maxDigits, uint32_t& out)
{
    int n = 0;
    out = 0;
    while (n < maxDigits && *p >= '0' && *p <= '9') {
        out = out * 10 + static_cast<uint32_t>(*p - '0');
        p++;
        n++;
    }
    return n > 0;
}

int colDatetime(DB_ROW* row, unsigned index, DB_TIME* out)
{
    if (storageClass(row, index) != SQLITE_TEXT)
        return -1;
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(data(row)->stmt, static_cast<int>(index)));
    if (!p)
        return -1;
    DB_TIME t = {0, 0, 0, 0, 0, 0};
    if (!readNumber(p, 4, t.year) || *p++ != '-' || !readNumber(p, 2, t.month) || *p++ != '-' ||
        !readNumber(p, 2, t.day))
        return -1;
    if (*p == ' ') {
        p++;
        if (!readNumber(p, 2, t.hour))
            return -1;
        if (*p++ != ':' || !readNumber(p, 2, t.minute) || *p++ != ':' || !readNumber(p, 2, t.second))
            return -1;
    }
    *out = t;
    return 0;
}

int64_t pow10i(int8_t scale)
{
    int64_t f = 1;
    for (int i = 0; i < scale && i < 18; i++)
        f *= 10;
    return f;
}

DB_DECIMAL colDecimal(DB_ROW* row, unsigned index, int8_t scale)
{
    if (scale < 0)
        scale = 0;
    DB_DECIMAL r = {0, scale};
    sqlite3_stmt* s = data(row)->stmt;
    switch (storageClass(row, index)) {
    case SQLITE_INTEGER:
        r.value = static_cast<int64_t>(static_cast<uint64_t>(sqlite3_column_int64(s, static_cast<int>(index))) *
                                       static_cast<uint64_t>(pow10i(scale)));
        break;
    case SQLITE_FLOAT:
    case SQLITE_TEXT: {
        double v = std::trunc(static_cast<double>(pow10i(scale)) * sqlite3_column_double(s, static_cast<int>(index)));
        r.value = std::isnan(v) ? 0 : roundToInt64(v);
        break;
    }
    default:
        break;
    }
    return r;
}

bool colIsNull(DB_ROW* row, unsigned index)
{
    return storageClass(row, index) == SQLITE_NULL;
}

int colType(DB_ROW* row, unsigned index)
{
    switch (storageClass(row, index)) {
    case SQLITE_INTEGER:
        return DB_COLTYPE_INT;
    case SQLITE_FLOAT:
        return DB_COLTYPE_FLOAT;
    case SQLITE_TEXT:
        return DB_COLTYPE_TEXT;
    case SQLITE_NULL:
        return DB_COLTYPE_NULL;
    default:
        return DB_COLTYPE_OTHER;
    }
}

// --- parameters ----------------------------------------------------------

// The next parameter number, or 0 after reporting that there is none left.
int nextParam(DB_STMT* stmt)
{
    StmtData* d = data(stmt);
    if (qvdrv::allParamsBound(stmt, d->bound))
        return 0;
    return d->bound + 1;
}

int bound(DB_STMT* stmt, int rc)
{
    if (rc != SQLITE_OK) {
        db_error_printf(stmt->conn, "Error while binding parameter: %s", sqlite3_errmsg(db(stmt->conn)));
        return -1;
    }
    data(stmt)->bound++;
    return 0;
}

template <typename T, typename Bind> int bindValue(DB_STMT* stmt, const T* value, Bind bind)
{
    int n = nextParam(stmt);
    if (n == 0)
        return -1;
    sqlite3_stmt* s = data(stmt)->stmt;
    return bound(stmt, value ? bind(s, n, *value) : sqlite3_bind_null(s, n));
}

int paramString(DB_STMT* stmt, const char* value)
{
    int n = nextParam(stmt);
    if (n == 0)
        return -1;
    sqlite3_stmt* s = data(stmt)->stmt;
    return bound(stmt, value ? sqlite3_bind_text64(s, n, value, strlen(value), SQLITE_STATIC, SQLITE_UTF8)
                             : sqlite3_bind_null(s, n));
}

int paramInt32(DB_STMT* stmt, const int32_t* value)
{
    return bindValue(stmt, value, [](sqlite3_stmt* s, int n, int32_t v) { return sqlite3_bind_int(s, n, v); });
}

int paramUInt32(DB_STMT* stmt, const uint32_t* value)
{
    return bindValue(stmt, value, [](sqlite3_stmt* s, int n, uint32_t v) { return sqlite3_bind_int64(s, n, v); });
}

int paramInt64(DB_STMT* stmt, const int64_t* value)
{
    return bindValue(stmt, value, [](sqlite3_stmt* s, int n, int64_t v) { return sqlite3_bind_int64(s, n, v); });
}

int paramUInt64(DB_STMT* stmt, const uint64_t* value)
{
    return bindValue(stmt, value, [](sqlite3_stmt* s, int n, uint64_t v) {
        return sqlite3_bind_int64(s, n, static_cast<sqlite3_int64>(v));
    });
}

int paramFloat(DB_STMT* stmt, const float* value)
{
    return bindValue(stmt, value, [](sqlite3_stmt* s, int n, float v) { return sqlite3_bind_double(s, n, v); });
}

int paramDouble(DB_STMT* stmt, const double* value)
{
    return bindValue(stmt, value, [](sqlite3_stmt* s, int n, double v) { return sqlite3_bind_double(s, n, v); });
}

int paramDatetime(DB_STMT* stmt, const DB_TIME* value)
{
    return bindValue(stmt, value, [](sqlite3_stmt* s, int n, const DB_TIME& t) {
        char text[64];
        snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                 t.second);
        return sqlite3_bind_text(s, n, text, -1, SQLITE_TRANSIENT);
    });
}

int paramDecimal(DB_STMT* stmt, const DB_DECIMAL* value)
{
    return bindValue(stmt, value, [](sqlite3_stmt* s, int n, const DB_DECIMAL& d) {
        if (d.scale == 0)
            return sqlite3_bind_int64(s, n, d.value);
        double v = static_cast<double>(d.value);
        for (int i = 0; i < (d.scale < 0 ? -d.scale : d.scale); i++)
            v = d.scale > 0 ? v / 10.0 : v * 10.0;
        return sqlite3_bind_double(s, n, v);
    });
}

// --- transactions --------------------------------------------------------

int runPortable(DB_CONN* conn, const char* sql)
{
    DB_STMT* stmt = db_prepare(conn, sql);
    if (!stmt)
        return -1;
    int rc = db_execute(stmt);
    db_finish(stmt);
    return rc;
}

int drvCancelWhen(DB_CONN* conn, int (*check)(void* context), void* context)
{
    // Asked every so many steps of the statement's program: about a tenth of
    // a millisecond of work between two checks, each a system call or so.
    constexpr int kStepsPerCheck = 50000;
    sqlite3_progress_handler(db(conn), check ? kStepsPerCheck : 0, check, context);
    return 0;
}

int drvBegin(DB_CONN* conn)
{
    return runPortable(conn, "BEGIN");
}

int drvBeginRead(DB_CONN* conn)
{
    DB_STMT* stmt = db_prepare_passthrough(conn, QV_SQLITE_DRIVER_KEY, "BEGIN DEFERRED", 0);
    if (!stmt)
        return -1;
    int rc = db_execute(stmt);
    db_finish(stmt);
    return rc;
}

int drvCommit(DB_CONN* conn)
{
    if (runPortable(conn, "COMMIT") == 0)
        return 0;
    // A COMMIT that fails (busy readers, full disk) leaves SQLite's
    // transaction open while the core already counts the connection as out
    // of one; the next user of the connection would then write into it.
    if (!sqlite3_get_autocommit(db(conn))) {
        std::string why = db_error(conn) ? db_error(conn) : "";
        const int kind = db_error_kind(conn);
        runPortable(conn, "ROLLBACK");
        db_error_printf(conn, "%s (transaction rolled back)", why.c_str());
        // A COMMIT the storage could not take stays what it was.
        if (kind != DB_FAIL_NONE)
            db_error_mark_outage(conn, kind);
    }
    return -1;
}

int drvRollback(DB_CONN* conn)
{
    return runPortable(conn, "ROLLBACK");
}

uint64_t drvLastInsertId(DB_CONN* conn)
{
    return static_cast<uint64_t>(sqlite3_last_insert_rowid(db(conn)));
}

const char* drvServerInfo(DB_CONN*)
{
    return "SQLite " SQLITE_VERSION;
}

unsigned long drvServerInfoInt(DB_CONN*)
{
    return SQLITE_VERSION_NUMBER;
}

// --- translation ---------------------------------------------------------

int put(DB_BUFFER* buf, const char* text)
{
    return core->buffer_strappend(buf, text);
}

int drvTranslate(DB_DRV* drv, DB_CONN* conn, DB_BUFFER* buf, const DB_NODE* n, int* handled, unsigned* map)
{
    auto sub = [&](const DB_NODE* child) { return core->translate(drv, conn, buf, child, map); };
    const DB_FIELD* f = n->f;
    *handled = 1;
    switch (n->kind) {
    case DB_N_DROP:
        if (put(buf, "DROP ") || put(buf, f[0].i == DB_DROP_INDEX ? "INDEX" : "TABLE") ||
            (f[2].i && put(buf, " IF EXISTS")))
            return -1;
        return sub(f[1].node);
    case DB_N_BEGIN:
        return put(buf, "BEGIN IMMEDIATE");
    case DB_N_FOR_UPDATE:
        // A write transaction holds the whole database's write lock from its
        // BEGIN: the rows are as locked as they can be.
        return sub(f[0].node);
    case DB_N_PARAMETER: {
        char text[24];
        snprintf(text, sizeof(text), " ?%u", static_cast<unsigned>(f[0].i));
        return put(buf, text);
    }
    case DB_N_STRING: {
        // Single quotes: SQLite reads a double-quoted text as a column name
        // when a column of that name exists.
        std::string out = " '";
        for (const char* c = f[0].text; *c; c++) {
            if (*c == '\'')
                out += '\'';
            out += *c;
        }
        out += '\'';
        return put(buf, out.c_str());
    }
    case DB_N_IS:
    case DB_N_IS_NOT:
        // SQLite has no UNKNOWN; an unknown truth value is NULL there.
        if (f[1].node || f[2].i != DB_TRUTH_UNKNOWN)
            break;
        if (sub(f[0].node) || put(buf, n->kind == DB_N_IS ? " IS NULL" : " IS NOT NULL"))
            return -1;
        return 0;
    case DB_N_IF:
        if (put(buf, " CASE WHEN ") || sub(f[0].node) || put(buf, " THEN ") || sub(f[1].node) ||
            put(buf, " ELSE ") || sub(f[2].node) || put(buf, " END "))
            return -1;
        return 0;
    case DB_N_CHAR_LENGTH:
        if (put(buf, " LENGTH(") || sub(f[0].node) || put(buf, ")"))
            return -1;
        return 0;
    case DB_N_LIKE:
    case DB_N_NOT_LIKE:
        if (sub(f[0].node) || put(buf, n->kind == DB_N_LIKE ? " LIKE" : " NOT LIKE") || sub(f[1].node) ||
            put(buf, " ESCAPE '\\'"))
            return -1;
        return 0;
    case DB_N_COLUMN_DEF: {
        int64_t flags = f[3].i;
        const DB_NODE* type = f[1].node;
        bool pk = flags & DB_COLDEF_PRIMARY_KEY;
        bool ai = flags & DB_COLDEF_AUTO_INCREMENT;
        // Only "INTEGER PRIMARY KEY" is SQLite's row id, and AUTOINCREMENT
        // is allowed on nothing else.
        bool rowid = pk && type && (type->f[0].i == DB_TYPE_BIGINT || ai);
        if (sub(f[0].node) || (rowid ? put(buf, " INTEGER") : sub(type)))
            return -1;
        if (f[2].node && (put(buf, " DEFAULT") || sub(f[2].node)))
            return -1;
        if ((pk && put(buf, " PRIMARY KEY")) || (ai && put(buf, " AUTOINCREMENT")) ||
            ((flags & DB_COLDEF_NOT_NULL) && put(buf, " NOT NULL")))
            return -1;
        return 0;
    }
    default:
        break;
    }
    *handled = 0;
    return 0;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int drv_init(DB_DRV*, const char*, const DB_CORE_FUNCS* funcs)
{
    core = funcs;
    return 0;
}

__attribute__((visibility("default"))) int drv_cleanup(DB_DRV*)
{
    return 0;
}

__attribute__((visibility("default"))) const char* drv_get_name(DB_DRV*)
{
    return QV_SQLITE_DRIVER_NAME;
}

__attribute__((visibility("default"))) const char* drv_get_software(DB_DRV*)
{
    return QV_SQLITE_DRIVER_NAME;
}

__attribute__((visibility("default"))) const char* drv_get_version(DB_DRV*)
{
    return sqlite3_libversion();
}

__attribute__((visibility("default"))) extern const DB_DRV_MODULE drv_module;
const DB_DRV_MODULE drv_module = {
    DB_DRV_ABI_VERSION,
    QV_SQLITE_DRIVER_KEY,
    {
        drv_init,
        drv_cleanup,
        nullptr,
        nullptr,
        drv_get_name,
        drv_get_software,
        drv_get_version,
        drvTranslate,
        drvConnect,
        drvDisconnect,
        drvServerInfo,
        drvServerInfoInt,
        drvPrepare,
        drvExecute,
        drvAffectedRows,
        drvFetchrow,
        drvRecycle,
        drvFinish,
        nullptr,
        colString,
        colInt32,
        colUInt32,
        colInt64,
        colUInt64,
        colFloat,
        colDouble,
        colDatetime,
        colDecimal,
        colIsNull,
        colType,
        paramString,
        paramInt32,
        paramUInt32,
        paramInt64,
        paramUInt64,
        paramFloat,
        paramDouble,
        paramDatetime,
        paramDecimal,
        drvBegin,
        drvCommit,
        drvRollback,
        drvLastInsertId,
        drvBeginRead,
        drvCancelWhen,
        drvChangeMark,
    },
};

} // extern "C"
