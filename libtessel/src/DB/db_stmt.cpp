// Statements: prepare with the per-connection cache, parameters, execution,
// rows and columns.

#include "DB/db_internal.h"
#include "DB/db_record.h"
#include "DB/sql/sql_parser.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <strings.h>
#include <time.h>

namespace {

// The watchers of db_watch_tables: set at start, read by every prepare
// without a lock (see there).
constexpr int kMaxWatchers = 8;
// db_watch_tables refuses a longer list, so count in a TableWatcher stays between 0 and this
// bound.
constexpr int kMaxWatchedTables = 16;
// One registration: the names are copied in, so the caller's strings may go away afterwards. A
// slot holds at most 63 characters and the terminator.
struct TableWatcher {
    char tables[kMaxWatchedTables][64];
    int count;
    void (*fn)(void);
};
// Slots from gWatcherCount upwards are not yet registered and may hold leftovers of a refused
// registration. Readers stop at the count.
TableWatcher gWatchers[kMaxWatchers];
int gWatcherCount = 0;

// The watcher of the table an INSERT, UPDATE or DELETE writes.
void (*watcherOf(const DB_NODE* root))(void)
{
    if (!root || gWatcherCount == 0)
        return nullptr;
    if (root->kind != DB_N_INSERT && root->kind != DB_N_UPDATE && root->kind != DB_N_DELETE)
        return nullptr;
    // For these three kinds the first field is the table written. A qualified name nests, so the
    // walk goes down the right-hand side to the last part: for main.users the name compared is
    // "users", and the qualifier plays no role.
    const DB_NODE* table = root->f[0].node;
    while (table && table->kind == DB_N_QUALIFIED)
        table = table->f[1].node;
    if (!table || table->kind != DB_N_IDENTIFIER || !table->f[0].text)
        return nullptr;
    // A statement carries one hook, so with two watchers on the same table the one registered
    // first is returned. strcasecmp makes Users and users the same table.
    for (int w = 0; w < gWatcherCount; w++)
        for (int t = 0; t < gWatchers[w].count; t++)
            if (strcasecmp(gWatchers[w].tables[t], table->f[0].text) == 0)
                return gWatchers[w].fn;
    return nullptr;
}

// Fills a timeval because DB_STMT keeps its start time as one; nanoseconds are cut to whole
// microseconds, so 1999 ns becomes 1. The clock has no relation to the time of day, so the values
// serve for differences alone.
void nowTimeval(struct timeval* tv)
{
    // Monotonic, so that a clock step does not show up as a slow statement.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

// Marks the statement as handed out and appends it to the connection's list of open statements.
// inUse is what keeps cacheLookup from giving it to a second caller and evictIdle from deleting
// it. openCount rises here and falls in db_finish, not in unlinkOpen.
void openStatement(DB_CONN* conn, DB_STMT* stmt)
{
    stmt->inUse = true;
    stmt->openPrev = conn->openLast;
    stmt->openNext = nullptr;
    if (conn->openLast)
        conn->openLast->openNext = stmt;
    else
        conn->openFirst = stmt;
    conn->openLast = stmt;
    conn->openCount++;
}

// The ends of the list are moved only when they point at this statement, so a statement that was
// never linked leaves the list as it is. openCount is left to the caller.
void unlinkOpen(DB_CONN* conn, DB_STMT* stmt)
{
    if (stmt->openPrev)
        stmt->openPrev->openNext = stmt->openNext;
    else if (conn->openFirst == stmt)
        conn->openFirst = stmt->openNext;
    if (stmt->openNext)
        stmt->openNext->openPrev = stmt->openPrev;
    else if (conn->openLast == stmt)
        conn->openLast = stmt->openPrev;
    stmt->openPrev = stmt->openNext = nullptr;
}

// --- the statement cache -------------------------------------------------
//
// Entries sit in two lists: the order of use (cacheFirst is the one handed
// out least recently, the first to go when the cache is full) and a chain
// per hash bucket, older entries first, so that of several statements of one
// text the oldest free one is handed out.

uint64_t textHash(const char* sql, size_t len)
{
    // The hash covers the text without its terminator. It is compared within the running process
    // alone, so it need not be the same from one run or library to the next.
    return std::hash<std::string_view>{}(std::string_view(sql, len));
}

// The mask works as a remainder because the bucket count is a power of two: with 64 buckets, hash
// 200 gives 200 & 63 = 8. The index must exist already; with a count of 0 the mask would have all
// bits set.
DB_CACHE_ENTRY** bucketOf(DB_CONN* conn, uint64_t hash)
{
    return &conn->cacheBuckets[hash & (conn->cacheBucketCount - 1)];
}

// The entry must be in the list: one without a neighbour is taken for an end, and the list's head
// or tail is overwritten accordingly.
void unlinkUse(DB_CONN* conn, DB_CACHE_ENTRY* e)
{
    if (e->prev)
        e->prev->next = e->next;
    else
        conn->cacheFirst = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        conn->cacheLast = e->prev;
    e->prev = e->next = nullptr;
}

// Puts the entry at the recently used end. An entry that is already in the list has to go through
// unlinkUse first, as cacheLookup does.
void appendUse(DB_CONN* conn, DB_CACHE_ENTRY* e)
{
    e->prev = conn->cacheLast;
    e->next = nullptr;
    if (conn->cacheLast)
        conn->cacheLast->next = e;
    else
        conn->cacheFirst = e;
    conn->cacheLast = e;
}

// Walks to the null link at the end of the chain rather than inserting at the head, which keeps
// the older entries first.
void appendChain(DB_CACHE_ENTRY** head, DB_CACHE_ENTRY* e)
{
    e->chain = nullptr;
    while (*head)
        head = &(*head)->chain;
    *head = e;
}

// p points at the link that leads to the entry, be it the bucket itself or the chain field of the
// entry before, so the first entry needs no case of its own.
void unlinkChain(DB_CONN* conn, DB_CACHE_ENTRY* e)
{
    if (!conn->cacheBucketCount)
        return;
    for (DB_CACHE_ENTRY** p = bucketOf(conn, e->hash); *p; p = &(*p)->chain) {
        if (*p == e) {
            *p = e->chain;
            e->chain = nullptr;
            return;
        }
    }
}

// Doubles the index once it holds as many entries as buckets, so that a
// chain stays about one entry long.
bool growIndex(DB_CONN* conn)
{
    uint32_t old = conn->cacheBucketCount;
    // Called before the new entry is counted: with 64 buckets, 64 entries present make the next
    // one grow the index to 128. On the very first call both numbers are 0, which falls through to
    // the initial allocation.
    if (static_cast<uint32_t>(conn->cachedCount) < old)
        return true;
    uint32_t size = old ? old * 2 : 64;
    // Zeroed memory matters: an empty bucket is a null pointer, and the split below writes only
    // the links it needs. If this fails, the old index is still complete and in place.
    auto** buckets = static_cast<DB_CACHE_ENTRY**>(calloc(size, sizeof(DB_CACHE_ENTRY*)));
    if (!buckets)
        return false;
    // A chain splits into the buckets i and i + old; each keeps its order.
    for (uint32_t i = 0; i < old; i++) {
        DB_CACHE_ENTRY** tail[2] = {&buckets[i], &buckets[i + old]};
        for (DB_CACHE_ENTRY* e = conn->cacheBuckets[i]; e;) {
            DB_CACHE_ENTRY* next = e->chain;
            e->chain = nullptr;
            // The bit worth `old` is the one the wider mask adds. Going from 64 to 128, hash 69
            // sat in bucket 69 & 63 = 5; its bit 64 is set, so it moves to 5 + 64 = 69, while hash
            // 5 stays in 5.
            int half = (e->hash & old) ? 1 : 0;
            *tail[half] = e;
            tail[half] = &e->chain;
            e = next;
        }
    }
    free(conn->cacheBuckets);
    conn->cacheBuckets = buckets;
    conn->cacheBucketCount = size;
    return true;
}

DB_STMT* cacheLookup(DB_CONN* conn, const char* sql, size_t len, uint64_t hash)
{
    if (!conn->cacheBucketCount)
        return nullptr;
    for (DB_CACHE_ENTRY* e = *bucketOf(conn, hash); e; e = e->chain) {
        DB_STMT* s = e->stmt;
        // The cheap comparisons come first, and memcmp decides, since two texts can share a hash.
        // Equal lengths are checked before it, so it reads no further than the key. An entry in
        // use is passed over: the same text prepared twice without a finish between gets two
        // statements, each with its own entry.
        if (e->hash == hash && e->keyLength == len && !s->inUse && memcmp(e->key, sql, len) == 0) {
            e->useCount++;
            // Taking the entry out and appending it again makes it the most recently used, so it
            // is the last candidate for eviction.
            unlinkUse(conn, e);
            appendUse(conn, e);
            openStatement(conn, s);
            return s;
        }
    }
    return nullptr;
}

// Drops the least recently used statements that are not in use until the
// cache is back within its limit.
void evictIdle(DB_CONN* conn)
{
    for (DB_CACHE_ENTRY* e = conn->cacheFirst; e && conn->cachedCount > DB_STMT_CACHE_LIMIT;) {
        // Read before the delete, which frees the entry along with its statement. db_stmt_delete
        // also lowers cachedCount, and that is what ends the loop; if every entry is in use, the
        // cache stays over its limit until db_finish trims it.
        DB_CACHE_ENTRY* next = e->next;
        if (!e->stmt->inUse)
            db_stmt_delete(e->stmt);
        e = next;
    }
}

DB_STMT* newStatement(DB_CONN* conn)
{
    // Zeroed memory gives the null pointers and zero counters that db_stmt_delete and the
    // profiling code rely on.
    auto* stmt = static_cast<DB_STMT*>(calloc(1, sizeof(DB_STMT)));
    if (!stmt) {
        db_error_printf(conn, "Can't create SQL statement object: %s", strerror(errno));
        return nullptr;
    }
    stmt->conn = conn;
    // Minus one means that the columns are not known yet, as opposed to 0 for none. validIndex
    // then rejects every index, and db_execute takes it as the sign to drop an old name table.
    stmt->colCount = -1;
    return stmt;
}

// Prepares at the driver, enters the cache under the caller's text and hands
// the statement out.
DB_STMT* prepareCacheAndOpen(DB_CONN* conn, DB_STMT* stmt, const char* sql, size_t len, uint64_t hash)
{
    // Owns the statement from here on: on failure it is deleted together with its text and map, so
    // the callers just return the result. db_stmt_delete calls drv_finish even when drv_prepare
    // failed.
    if (conn->drv->funcs.drv_prepare(stmt) != 0) {
        db_stmt_delete(stmt);
        return nullptr;
    }
    // Entry and key share one allocation, the text with its terminator right behind the struct, so
    // that freeing the entry frees the key too.
    size_t entrySize = sizeof(DB_CACHE_ENTRY) + len + 1;
    auto* entry = static_cast<DB_CACHE_ENTRY*>(calloc(1, entrySize));
    // The index must grow before bucketOf is asked for the new entry's bucket, as growing replaces
    // the bucket array. On failure the entry is not yet attached to the statement and is freed on
    // its own.
    if (!entry || !growIndex(conn)) {
        db_error_printf(conn, "malloc(%i) failed: %s", static_cast<int>(entrySize), strerror(errno));
        free(entry);
        db_stmt_delete(stmt);
        return nullptr;
    }
    entry->stmt = stmt;
    entry->hash = hash;
    entry->keyLength = len;
    entry->key = reinterpret_cast<char*>(entry + 1);
    memcpy(entry->key, sql, len);
    appendUse(conn, entry);
    appendChain(bucketOf(conn, hash), entry);
    conn->cachedCount++;
    stmt->cacheEntry = entry;
    // Opened before the eviction: a statement not yet in use could be deleted by evictIdle, and
    // the caller would get a dangling pointer.
    openStatement(conn, stmt);
    evictIdle(conn);
    return stmt;
}

// ASCII case folded: column names compare without regard to case.
uint32_t nameHash(const char* name)
{
    uint32_t h = 2166136261u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++) {
        unsigned char c = *p;
        // Folding has to agree with the strcasecmp that confirms a match; names equal there but
        // hashed differently would start at different slots and be missed.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        h = (h ^ c) * 16777619u;
    }
    return h;
}

void dropColumnLookup(DB_STMT* stmt)
{
    free(stmt->colLookup);
    stmt->colLookup = nullptr;
    stmt->colLookupNames = nullptr;
    stmt->colLookupCount = 0;
    stmt->colLookupMask = 0;
}

// Rows are read by column name, often a hundred columns of one result: a
// scan with strcasecmp per getter cost more than the statement itself. The
// table is made once per names array (a cached statement keeps its names
// from one execution to the next). Entries go in in column order, so that
// of two columns with the same name the probe meets the first, as the scan
// did. False when it cannot be made (the caller scans).
bool buildColumnLookup(DB_STMT* stmt)
{
    dropColumnLookup(stmt);
    if (!stmt->colNames || stmt->colCount <= 0)
        return false;
    // A power of two of at least twice the columns: 5 columns need 10 and get 16, 100 need 200 and
    // get 256. At least half the slots stay empty, which is what ends the probing here and in
    // db_col_idx.
    size_t slots = 8;
    while (slots < static_cast<size_t>(stmt->colCount) * 2)
        slots *= 2;
    auto* table = static_cast<int16_t*>(malloc(slots * sizeof(int16_t)));
    if (!table)
        return false;
    for (size_t i = 0; i < slots; i++)
        table[i] = -1;
    const size_t mask = slots - 1;
    for (int i = 0; i < stmt->colCount; i++) {
        if (!stmt->colNames[i])
            continue;
        size_t at = nameHash(stmt->colNames[i]) & mask;
        while (table[at] >= 0)
            at = (at + 1) & mask;
        table[at] = static_cast<int16_t>(i);
    }
    stmt->colLookup = table;
    // The array's address and the count are kept as the mark of what the table was built from;
    // db_col_idx builds a new one when either differs.
    stmt->colLookupNames = stmt->colNames;
    stmt->colLookupCount = stmt->colCount;
    stmt->colLookupMask = static_cast<uint16_t>(mask);
    return true;
}

// Common guard of the getters by index. It also turns the -1 of an unknown column name into the
// getter's default value.
bool validIndex(DB_ROW* row, int index)
{
    return row && index >= 0 && index < row->stmt->colCount;
}

int nameIndex(DB_ROW* row, const char* name)
{
    return row ? db_col_idx(row->stmt, name) : -1;
}

// The driver binds the value; a recorder, while the connection has one,
// keeps it too, to write it into the statement's text once it has run.
template <typename T>
int addParam(DB_STMT* stmt, qvdb::ParamType type, const T* value, int (*DB_DRV_FUNCS::*add)(DB_STMT*, const T*))
{
    if (!stmt)
        return -1;
    // The recorder gets the pointer, not a copy, and a null pointer as well, so that its list
    // keeps the same numbering as the driver's parameters.
    if (stmt->conn->recorder)
        qvdb::recordParam(stmt, type, value);
    return (stmt->conn->drv->funcs.*add)(stmt, value);
}

} // namespace

extern "C" {

DB_STMT* db_prepare(DB_CONN* conn, const char* sql)
{
    if (!conn)
        return nullptr;
    if (!sql) {
        db_error_printf(conn, "No SQL statement given");
        return nullptr;
    }
    size_t len = strlen(sql);
    // The cache is keyed by the caller's text, not by the translated one, so a repeated statement
    // skips both parsing and translation.
    uint64_t hash = textHash(sql, len);
    if (DB_STMT* hit = cacheLookup(conn, sql, len, hash))
        return hit;

    qvdb::SqlParser* parser = qvdb::sqlParserCreate();
    if (!parser) {
        db_error_printf(conn, "Can't create SQL parser: %s", strerror(errno));
        return nullptr;
    }
    if (qvdb::sqlParse(parser, sql, len) != 0) {
        // The message is formatted before the parser is freed, as its text comes from the parser.
        db_error_printf(conn, "%s", qvdb::sqlParserError(parser));
        qvdb::sqlParserFree(parser);
        return nullptr;
    }
    int placeholders = qvdb::sqlParserPlaceholderCount(parser);
    // One element more than there are placeholders: element 0 holds the count, and element N the
    // parameter number that placeholder N stands for. The recorder reads the map in this form.
    size_t mapBytes = (static_cast<size_t>(placeholders) + 1) * sizeof(unsigned);
    auto* map = static_cast<unsigned*>(calloc(1, mapBytes));
    if (!map) {
        db_error_printf(conn, "Can't allocate %i bytes: %s", static_cast<int>(mapBytes), strerror(errno));
        qvdb::sqlParserFree(parser);
        return nullptr;
    }
    DB_BUFFER buf = {nullptr, 0, 0};
    if (qvdb::translateNode(conn->drv, conn, &buf, qvdb::sqlParserRoot(parser), map) != 0 || !buf.data) {
        db_error_printf(conn, "Error while translating SQL command");
        free(buf.data);
        free(map);
        qvdb::sqlParserFree(parser);
        return nullptr;
    }
    DB_STMT* stmt = newStatement(conn);
    if (!stmt) {
        free(buf.data);
        free(map);
        qvdb::sqlParserFree(parser);
        return nullptr;
    }
    stmt->paramCount = static_cast<int16_t>(qvdb::sqlParserParamCount(parser));
    stmt->placeholderCount = static_cast<int16_t>(placeholders);
    // Settled once per prepared statement, while the syntax tree still exists. A watcher
    // registered later is not seen by statements already in the cache.
    stmt->changeHook = watcherOf(qvdb::sqlParserRoot(parser));
    qvdb::md5(sql, len, stmt->digest);
    // The statement takes over the translated text and the map; db_stmt_delete frees both.
    stmt->sql = buf.data;
    stmt->map = map;
    qvdb::sqlParserFree(parser);
    return prepareCacheAndOpen(conn, stmt, sql, len, hash);
}

// Takes text in the database's own dialect, without parsing or translation, and so insists that
// the connection's driver is the one the text was written for. As there is no syntax tree,
// changeHook stays null and running such a statement tells no table watcher.
DB_STMT* db_prepare_passthrough(DB_CONN* conn, const char* driverKey, const char* sql, int16_t paramCount)
{
    if (!conn)
        return nullptr;
    const char* key = conn->drv->key;
    if (!driverKey || !key || strcmp(driverKey, key) != 0) {
        db_error_printf(conn, "Invalid connection for passthrough statement: driver=%s, statement=%s",
                        key ? key : "(none)", driverKey ? driverKey : "(none)");
        return nullptr;
    }
    if (!sql) {
        db_error_printf(conn, "No SQL statement given");
        return nullptr;
    }
    // A negative count asks for a statement outside the cache. The same negative value in
    // placeholderCount later makes db_finish delete it instead of recycling it.
    if (paramCount < 0) {
        DB_STMT* stmt = newStatement(conn);
        if (!stmt)
            return nullptr;
        stmt->paramCount = stmt->placeholderCount = paramCount;
        stmt->sql = strdup(sql);
        if (!stmt->sql) {
            db_error_printf(conn, "Can't create SQL statement object: %s", strerror(errno));
            // A plain free, because drv_prepare has not run and the driver has nothing to finish.
            free(stmt);
            return nullptr;
        }
        if (conn->drv->funcs.drv_prepare(stmt) != 0) {
            db_stmt_delete(stmt);
            return nullptr;
        }
        openStatement(conn, stmt);
        return stmt;
    }

    size_t len = strlen(sql);
    uint64_t hash = textHash(sql, len);
    if (DB_STMT* hit = cacheLookup(conn, sql, len, hash))
        return hit;
    size_t mapBytes = (static_cast<size_t>(paramCount) + 1) * sizeof(unsigned);
    auto* map = static_cast<unsigned*>(malloc(mapBytes));
    if (!map) {
        db_error_printf(conn, "Can't allocate %i bytes: %s", static_cast<int>(mapBytes), strerror(errno));
        return nullptr;
    }
    // Placeholders map to themselves: a count of 2 gives {2, 1, 2}.
    map[0] = static_cast<unsigned>(paramCount);
    for (int i = 1; i <= paramCount; i++)
        map[i] = static_cast<unsigned>(i);
    DB_STMT* stmt = newStatement(conn);
    if (!stmt) {
        free(map);
        return nullptr;
    }
    stmt->paramCount = stmt->placeholderCount = paramCount;
    qvdb::md5(sql, len, stmt->digest);
    stmt->map = map;
    stmt->sql = strdup(sql);
    if (!stmt->sql) {
        db_error_printf(conn, "Can't create SQL statement object: %s", strerror(errno));
        free(map);
        free(stmt);
        return nullptr;
    }
    return prepareCacheAndOpen(conn, stmt, sql, len, hash);
}

int db_param_add_string(DB_STMT* stmt, const char* value)
{
    return addParam(stmt, qvdb::ParamType::String, value, &DB_DRV_FUNCS::drv_param_add_string);
}

int db_param_add_int32(DB_STMT* stmt, const int32_t* value)
{
    return addParam(stmt, qvdb::ParamType::Int32, value, &DB_DRV_FUNCS::drv_param_add_int32);
}

int db_param_add_uint32(DB_STMT* stmt, const uint32_t* value)
{
    return addParam(stmt, qvdb::ParamType::UInt32, value, &DB_DRV_FUNCS::drv_param_add_uint32);
}

int db_param_add_int64(DB_STMT* stmt, const int64_t* value)
{
    return addParam(stmt, qvdb::ParamType::Int64, value, &DB_DRV_FUNCS::drv_param_add_int64);
}

int db_param_add_uint64(DB_STMT* stmt, const uint64_t* value)
{
    return addParam(stmt, qvdb::ParamType::UInt64, value, &DB_DRV_FUNCS::drv_param_add_uint64);
}

int db_param_add_float(DB_STMT* stmt, const float* value)
{
    return addParam(stmt, qvdb::ParamType::Float, value, &DB_DRV_FUNCS::drv_param_add_float);
}

int db_param_add_double(DB_STMT* stmt, const double* value)
{
    return addParam(stmt, qvdb::ParamType::Double, value, &DB_DRV_FUNCS::drv_param_add_double);
}

int db_param_add_datetime(DB_STMT* stmt, const DB_TIME* value)
{
    return addParam(stmt, qvdb::ParamType::DateTime, value, &DB_DRV_FUNCS::drv_param_add_datetime);
}

int db_param_add_decimal(DB_STMT* stmt, const DB_DECIMAL* value)
{
    return addParam(stmt, qvdb::ParamType::Decimal, value, &DB_DRV_FUNCS::drv_param_add_decimal);
}

// The refusals below come before the driver is called, so a refused statement changes nothing in
// the database, is not recorded and does not schedule its watcher. With profiling on it is still
// counted as an execution.
int db_execute(DB_STMT* stmt)
{
    if (!stmt)
        return -1;
    if (db_profiling) {
        stmt->execCount++;
        // The clock runs until db_finish, so the time includes fetching the rows. Running the
        // statement again before that restarts it, and the earlier run is not added to the total.
        nowTimeval(&stmt->startTime);
    }
    // A driver learns the names again only from here on; a names array made
    // then may sit where the old one was.
    if (stmt->colCount < 0 && stmt->colLookup)
        dropColumnLookup(stmt);
    if (stmt->conn->inTransaction && stmt->conn->doomed) {
        // A caller that caught the conflict and went on would otherwise
        // write into a transaction that is no longer the one it began.
        if (stmt->conn->doomKind != DB_FAIL_NONE) {
            // Read before the message is set and stored after it, so that the refusal carries the
            // kind of the original failure whatever db_error_printf does to the error state.
            const int kind = stmt->conn->doomKind;
            db_error_printf(stmt->conn, "%s", "not started: the database failed earlier in the transaction");
            stmt->conn->failKind = kind;
            return -1;
        }
        db_error_printf(stmt->conn, "%s", "not started: the transaction met a conflict with another one and must run again");
        db_error_mark_conflict(stmt->conn);
        return -1;
    }
    if (stmt->conn->cancelCheck && stmt->conn->cancelCheck(stmt->conn->cancelContext)) {
        db_error_printf(stmt->conn, "%s", "not started: its work is no longer wanted");
        return -1;
    }
    int rc = stmt->conn->drv->funcs.drv_execute(stmt);
    // Recorded after success alone, and before the caller gets control back, while the bound
    // values that the recorder merely points to are still alive.
    if (rc == 0 && stmt->conn->recorder)
        qvdb::recordExecuted(stmt);
    // Also after a failure: a statement may have changed rows before it
    // failed, and a watcher told once too often only reloads.
    if (stmt->changeHook)
        db_conn_on_transaction_end(stmt->conn, stmt->changeHook);
    return rc;
}

int db_watch_tables(const char* const* tables, int count, void (*fn)(void))
{
    // An empty list is accepted and takes up one of the slots.
    if (!tables || !fn || count < 0 || count > kMaxWatchedTables || gWatcherCount >= kMaxWatchers)
        return -1;
    TableWatcher& w = gWatchers[gWatcherCount];
    for (int i = 0; i < count; i++) {
        if (!tables[i] || strlen(tables[i]) >= sizeof(w.tables[i]))
            return -1;
        snprintf(w.tables[i], sizeof(w.tables[i]), "%s", tables[i]);
    }
    w.count = count;
    w.fn = fn;
    // Raised last: a refused name in the middle of the list leaves a half-filled slot that no
    // reader looks at and the next registration overwrites.
    gWatcherCount++;
    return 0;
}

uint64_t db_affected_rows(DB_STMT* stmt)
{
    return stmt ? stmt->conn->drv->funcs.drv_affected_rows(stmt) : 0;
}

int db_fetchrow(DB_STMT* stmt, DB_ROW** row)
{
    if (!stmt || !row)
        return -1;
    return stmt->conn->drv->funcs.drv_fetchrow(stmt, row);
}

int db_col_count(DB_STMT* stmt)
{
    return stmt ? stmt->colCount : -1;
}

const char* db_col_name(DB_STMT* stmt, int index)
{
    if (!stmt || !stmt->colNames || index < 0 || index >= stmt->colCount)
        return nullptr;
    return stmt->colNames[index];
}

int db_col_idx(DB_STMT* stmt, const char* name)
{
    if (!stmt || !name || !stmt->colNames)
        return -1;
    // The table is reused while it belongs to the current names array and count, and otherwise
    // rebuilt. Only when that fails does the plain scan below run, which gives the same answer.
    if ((stmt->colLookup && stmt->colLookupNames == stmt->colNames && stmt->colLookupCount == stmt->colCount) ||
        buildColumnLookup(stmt)) {
        const size_t mask = stmt->colLookupMask;
        for (size_t at = nameHash(name) & mask;; at = (at + 1) & mask) {
            const int i = stmt->colLookup[at];
            // An empty slot ends the probe: entries are placed in the first free slot after their
            // own, so the name would have been met before it.
            if (i < 0)
                return -1;
            if (i < stmt->colCount && stmt->colNames[i] && strcasecmp(stmt->colNames[i], name) == 0)
                return i;
        }
    }
    for (int i = 0; i < stmt->colCount; i++) {
        if (stmt->colNames[i] && strcasecmp(stmt->colNames[i], name) == 0)
            return i;
    }
    return -1;
}

// The getters by index share one pattern: a null row or an index out of range gives null or zero
// without asking the driver.
const char* db_col_get_string_idx(DB_ROW* row, int index)
{
    return validIndex(row, index) ? row->stmt->conn->drv->funcs.drv_col_get_string(row, static_cast<unsigned>(index))
                                  : nullptr;
}

int32_t db_col_get_int32_idx(DB_ROW* row, int index)
{
    return validIndex(row, index) ? row->stmt->conn->drv->funcs.drv_col_get_int32(row, static_cast<unsigned>(index))
                                  : 0;
}

uint32_t db_col_get_uint32_idx(DB_ROW* row, int index)
{
    return validIndex(row, index) ? row->stmt->conn->drv->funcs.drv_col_get_uint32(row, static_cast<unsigned>(index))
                                  : 0;
}

int64_t db_col_get_int64_idx(DB_ROW* row, int index)
{
    return validIndex(row, index) ? row->stmt->conn->drv->funcs.drv_col_get_int64(row, static_cast<unsigned>(index))
                                  : 0;
}

uint64_t db_col_get_uint64_idx(DB_ROW* row, int index)
{
    return validIndex(row, index) ? row->stmt->conn->drv->funcs.drv_col_get_uint64(row, static_cast<unsigned>(index))
                                  : 0;
}

float db_col_get_float_idx(DB_ROW* row, int index)
{
    return validIndex(row, index) ? row->stmt->conn->drv->funcs.drv_col_get_float(row, static_cast<unsigned>(index))
                                  : 0.0f;
}

double db_col_get_double_idx(DB_ROW* row, int index)
{
    return validIndex(row, index) ? row->stmt->conn->drv->funcs.drv_col_get_double(row, static_cast<unsigned>(index))
                                  : 0.0;
}

int db_col_get_datetime_idx(DB_ROW* row, int index, DB_TIME* out)
{
    if (!out)
        return -1;
    if (validIndex(row, index) &&
        row->stmt->conn->drv->funcs.drv_col_get_datetime(row, static_cast<unsigned>(index), out) == 0)
        return 0;
    // A failed read leaves a zeroed time instead of whatever the caller's variable or a
    // half-finished driver call held.
    memset(out, 0, sizeof(*out));
    return -1;
}

int db_col_is_null_idx(DB_ROW* row, int index)
{
    // A column that does not exist counts as NULL, in line with the default value its getter
    // returns.
    if (!validIndex(row, index))
        return 1;
    return row->stmt->conn->drv->funcs.drv_col_is_null(row, static_cast<unsigned>(index)) ? 1 : 0;
}

int db_col_type_idx(DB_ROW* row, int index)
{
    if (!validIndex(row, index))
        return 1;
    return row->stmt->conn->drv->funcs.drv_col_type(row, static_cast<unsigned>(index));
}

// The getters by name look the index up and go through the getter by index. A misspelt name
// therefore yields the default value and no error; db_col_idx tells the two cases apart.
const char* db_col_get_string_name(DB_ROW* row, const char* name)
{
    return db_col_get_string_idx(row, nameIndex(row, name));
}

int32_t db_col_get_int32_name(DB_ROW* row, const char* name)
{
    return db_col_get_int32_idx(row, nameIndex(row, name));
}

uint32_t db_col_get_uint32_name(DB_ROW* row, const char* name)
{
    return db_col_get_uint32_idx(row, nameIndex(row, name));
}

int64_t db_col_get_int64_name(DB_ROW* row, const char* name)
{
    return db_col_get_int64_idx(row, nameIndex(row, name));
}

uint64_t db_col_get_uint64_name(DB_ROW* row, const char* name)
{
    return db_col_get_uint64_idx(row, nameIndex(row, name));
}

float db_col_get_float_name(DB_ROW* row, const char* name)
{
    return db_col_get_float_idx(row, nameIndex(row, name));
}

double db_col_get_double_name(DB_ROW* row, const char* name)
{
    return db_col_get_double_idx(row, nameIndex(row, name));
}

int db_col_get_datetime_name(DB_ROW* row, const char* name, DB_TIME* out)
{
    return db_col_get_datetime_idx(row, nameIndex(row, name), out);
}

int db_col_is_null_name(DB_ROW* row, const char* name)
{
    return db_col_is_null_idx(row, nameIndex(row, name));
}

int db_col_type_name(DB_ROW* row, const char* name)
{
    return db_col_type_idx(row, nameIndex(row, name));
}

// The text as the driver gets it, after translation, not the one given to db_prepare. It belongs
// to the statement.
const char* db_get_sql(DB_STMT* stmt)
{
    return stmt ? stmt->sql : nullptr;
}

void db_finish(DB_STMT* stmt)
{
    // A second finish of the same statement would hand it to the cache twice.
    if (!stmt || !stmt->inUse)
        return;
    DB_CONN* conn = stmt->conn;
    conn->openCount--;
    // A zero start time means that nothing was executed since the last finish, or that profiling
    // was off then.
    if (db_profiling && (stmt->startTime.tv_sec != 0 || stmt->startTime.tv_usec != 0)) {
        struct timeval now;
        nowTimeval(&now);
        // The microsecond difference may be negative and is made up by the seconds: from 5 s
        // 900000 to 7 s 100000 gives 2000000 - 800000 = 1200000.
        int64_t us = (static_cast<int64_t>(now.tv_sec) - stmt->startTime.tv_sec) * 1000000 +
                     (static_cast<int64_t>(now.tv_usec) - stmt->startTime.tv_usec);
        if (us < 0)
            us = 0;
        stmt->lastTime = static_cast<uint64_t>(us);
        stmt->totalTime += stmt->lastTime;
        if (stmt->lastTime > stmt->maxTime)
            stmt->maxTime = stmt->lastTime;
        stmt->startTime.tv_sec = 0;
        stmt->startTime.tv_usec = 0;
    }
    // Has to happen before a possible delete below, since db_stmt_delete does not touch the open
    // list.
    unlinkOpen(conn, stmt);
    // The next user binds again from its first parameter.
    if (stmt->recordedParams)
        qvdb::forgetParams(stmt);
    if (stmt->placeholderCount < 0) {
        db_stmt_delete(stmt);
        return;
    }
    // The driver resets the statement while it is still marked in use; from the next line on
    // cacheLookup may hand it out again.
    conn->drv->funcs.drv_recycle(stmt);
    stmt->inUse = false;
    // Over the limit only while more statements than it allows were open.
    if (conn->cachedCount > DB_STMT_CACHE_LIMIT)
        evictIdle(conn);
}

// Ends a statement for good, cached or not. One that is still linked as open must be taken out of
// that list first, as db_finish does; evictIdle deletes idle ones, and a failed prepare has not
// linked its statement yet.
void db_stmt_delete(DB_STMT* stmt)
{
    if (!stmt)
        return;
    DB_CONN* conn = stmt->conn;
    // The driver goes first, while the text, map and connection it may look at still exist.
    conn->drv->funcs.drv_finish(stmt);
    if (DB_CACHE_ENTRY* e = stmt->cacheEntry) {
        unlinkUse(conn, e);
        unlinkChain(conn, e);
        conn->cachedCount--;
        free(e);
    }
    if (stmt->recordedParams)
        qvdb::forgetParams(stmt);
    free(stmt->sql);
    free(stmt->map);
    free(stmt->colLookup);
    free(stmt);
}

int db_cache_invalidate(DB_CONN* conn)
{
    if (!conn || !conn->drv->funcs.drv_invalidate)
        return 0;
    // Goes over statements in use as well as idle ones. The next pointer is read after the call,
    // so drv_invalidate must leave the entry in the list.
    for (DB_CACHE_ENTRY* e = conn->cacheFirst; e; e = e->next)
        conn->drv->funcs.drv_invalidate(e->stmt);
    return 0;
}

DB_STATS* db_get_stats(DB_CONN* conn, DB_STATS* out)
{
    if (!conn || !out)
        return nullptr;
    // The two counts overlap: a cached statement in use is in both, while an uncached passthrough
    // statement appears under open alone.
    out->open = conn->openCount;
    out->cached = conn->cachedCount;
    return out;
}

// Translates without a connection, hence the messages on stderr. On success the caller owns the
// text and releases it with free; on failure *out is left as it was.
int db_translate(DB_DRV* drv, const char* sql, char** out)
{
    if (!sql || !out)
        return -1;
    qvdb::SqlParser* parser = qvdb::sqlParserCreate();
    if (!parser) {
        fprintf(stderr, "Can't create SQL parser: %s\n", strerror(errno));
        return -1;
    }
    if (qvdb::sqlParse(parser, sql, strlen(sql)) != 0) {
        fprintf(stderr, "%s\n", qvdb::sqlParserError(parser));
        qvdb::sqlParserFree(parser);
        return -1;
    }
    DB_BUFFER buf = {nullptr, 0, 0};
    int rc = qvdb::translateNode(drv, nullptr, &buf, qvdb::sqlParserRoot(parser), nullptr);
    qvdb::sqlParserFree(parser);
    if (rc != 0) {
        fprintf(stderr, "Error while translating SQL command\n");
        free(buf.data);
        return -1;
    }
    if (!buf.data) {
        // A translation that wrote nothing is a valid empty text here, whereas db_prepare treats
        // it as an error. The copy on the heap lets the caller free the result in either case.
        buf.data = strdup("");
        if (!buf.data) {
            fprintf(stderr, "Can't get buffer memory: %s\n", strerror(errno));
            return -1;
        }
    }
    *out = buf.data;
    return 0;
}

} // extern "C"
