// Connection pools: each thread holds at most one connection of a pool;
// threads wait for a free one when the maximum is reached. Connections are
// taken from the front of the free list and given back to its end, so they
// are used in turn.
//
// A pool of an SQLite file in WAL mode has one writer and beside it a second
// set of read-only connections (see db_pool_get_read_connection): in WAL
// mode readers and the writer do not block each other, so the threads that
// only read need not queue for the one writer. A server's pool has such a
// set too: its connections for writes may all wait on another client's lock
// (a backup's global read lock, a row held FOR UPDATE), which a plain read
// does not wait for, so the reads must not queue behind them. A thread may
// hold the writer and a reader at once; one that holds the writer is handed
// the writer for its reads, so no thread ever waits for a reader while it
// holds the writer.

#include "DB/db_internal.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <pthread.h>
#include <unistd.h>

// In a named namespace: DB_POOL, whose members they are, has external
// linkage.
namespace qvdb {

struct PoolEntry {
    DB_CONN* conn;
    // The holder; pid and thread together, so that a child process that
    // inherited the pool is told apart from its parent.
    pid_t pid;
    pthread_t thread;
};

// Connections of one kind (an SQLite pool's readers).
struct ConnSet {
    uint32_t maximum = 0;
    uint32_t open = 0;
    // Connects in progress outside the lock; they count against maximum.
    uint32_t opening = 0;
    std::list<PoolEntry> busy;
    std::list<PoolEntry> free;
    std::condition_variable freed;
    // Connections given back so far: whether the queue moves.
    uint64_t releases = 0;
};

} // namespace qvdb

using qvdb::ConnSet;
using qvdb::PoolEntry;

struct DB_POOL {
    DB_DRV* drv = nullptr;
    char* host = nullptr;
    char* database = nullptr;
    char* user = nullptr;
    char* password = nullptr;
    char* options = nullptr;
    uint32_t minimum = 0;
    uint32_t maximum = 0;
    uint32_t open = 0;
    // Connects in progress outside the lock; they count against maximum.
    uint32_t opening = 0;
    std::list<PoolEntry> busy;
    std::list<PoolEntry> free;
    std::mutex lock;
    std::condition_variable freed;
    int32_t leaseCounter = 0;
    // A server's pool whose holders are stuck on a server that went away
    // must not hold every other request as long: a wait in which no
    // connection came back for DB_POOL_WAIT_SECONDS ends. A queue that moves
    // is load, not an outage, and is waited for. An SQLite pool waits
    // without a bound: its holders wait for no network.
    bool boundedWait = false;
    // Connections given back so far: whether the queue moves.
    uint64_t releases = 0;
    // The readers of an SQLite pool in WAL mode or of a server's pool;
    // empty (maximum 0) for every other pool.
    ConnSet readers;
    char* readerOptions = nullptr;
};

namespace {

// Opens one more connection into the free list; false when it cannot.
// Called while the pool is not shared yet.
bool openOne(DB_POOL* pool)
{
    // At start: the server may still be starting.
    DB_CONN* conn =
        qvdb::connect(pool->drv, pool->host, pool->database, pool->user, pool->password, pool->options, true);
    if (!conn)
        return false;
    try {
        pool->free.push_back(PoolEntry{conn, -1, pthread_t()});
    } catch (const std::bad_alloc&) {
        db_disconnect(conn);
        qvdb::drvErrorSet(pool->drv, "Out of memory");
        return false;
    }
    pool->open++;
    return true;
}

bool heldBy(const std::list<PoolEntry>& busy, pid_t pid, pthread_t self, DB_CONN** conn)
{
    for (const PoolEntry& e : busy) {
        if (e.pid == pid && pthread_equal(e.thread, self)) {
            if (conn)
                *conn = e.conn;
            return true;
        }
    }
    return false;
}

// Whether the options ask for WAL mode, the one mode in which readers do not
// wait for a writer.
bool asksForWal(const char* options)
{
    if (!options)
        return false;
    const char* p = options;
    while (*p) {
        const char* end = strchr(p, ',');
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if (n == 16 && strncmp(p, "journal_mode=WAL", 16) == 0)
            return true;
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

// A wait of a server's pool in which no connection came back: the server
// still answers a connection of its own (its holders are busy, say waiting
// on another client's lock) or it does not (they are stuck on a server that
// went away). Sets the error and the thread's kind; called without the lock.
void failStuckWait(DB_POOL* pool)
{
    DB_CONN* probe = db_connect(pool->drv, pool->host, pool->database, pool->user, pool->password, pool->options);
    if (probe) {
        db_disconnect(probe);
        qvdb::drvErrorSet(pool->drv, "No database connection became free in time: every connection is busy with "
                                     "other work");
        qvdb::setConnectKind(DB_FAIL_BUSY);
        return;
    }
    qvdb::drvErrorSet(pool->drv, "No database connection became free in time: the database server does not answer "
                                 "the connections in use");
    qvdb::setConnectKind(DB_FAIL_AWAY);
}

// The end of a bounded wait for a connection: DB_POOL_WAIT_SECONDS without
// one given back, or sooner the end of the thread's time for its work
// (db_thread_wait_left_ms), after which its client is answered rather than
// kept waiting for a queue that moves too slowly to serve it in time.
std::chrono::steady_clock::time_point waitEnd(std::chrono::steady_clock::time_point deadline)
{
    const int64_t left = db_thread_wait_left_ms();
    if (left < 0)
        return deadline;
    return std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(left));
}

bool workTimeOver()
{
    return db_thread_wait_left_ms() == 0;
}

void freePool(DB_POOL* pool)
{
    free(pool->readerOptions);
    free(pool->host);
    free(pool->database);
    free(pool->user);
    free(pool->password);
    free(pool->options);
    delete pool;
}

} // namespace

extern "C" {

DB_POOL* db_pool_init(DB_DRV* drv, const char* host, const char* database, const char* user, const char* password,
                      const char* options, uint32_t minimum, uint32_t maximum)
{
    auto* pool = new (std::nothrow) DB_POOL();
    if (!pool) {
        qvdb::drvErrorSet(drv, "Out of memory");
        return nullptr;
    }
    // An SQLite database is only ever used through one connection per pool.
    const char* name = drv->funcs.drv_get_name(drv);
    const bool sqlite = name && strcmp(name, "SQLite") == 0;
    if (sqlite)
        minimum = maximum = 1;
    pool->boundedWait = !sqlite;
    // An in-memory database is private to its one connection: no readers.
    if (sqlite && maximum > 0 && asksForWal(options) && database && *database && strcmp(database, ":memory:") != 0) {
        pool->readers.maximum = DB_POOL_SQLITE_READERS;
        pool->readerOptions = strdup("readonly");
    } else if (!sqlite && maximum > 0) {
        pool->readers.maximum = DB_POOL_SERVER_READERS;
        const std::string readerOptions = options && *options ? std::string(options) + ",read-only" : "read-only";
        pool->readerOptions = strdup(readerOptions.c_str());
    }
    if (pool->readers.maximum > 0 && !pool->readerOptions) {
        qvdb::drvErrorSet(drv, "Out of memory");
        delete pool;
        return nullptr;
    }
    pool->drv = drv;
    pool->host = qvdb::dupOrNull(host);
    pool->database = qvdb::dupOrNull(database);
    pool->user = qvdb::dupOrNull(user);
    pool->password = qvdb::dupOrNull(password);
    pool->options = qvdb::dupOrNull(options);
    pool->minimum = minimum;
    pool->maximum = maximum;
    if ((host && !pool->host) || (database && !pool->database) || (user && !pool->user) ||
        (password && !pool->password) || (options && !pool->options)) {
        qvdb::drvErrorSet(drv, "Out of memory");
        freePool(pool);
        return nullptr;
    }
    for (uint32_t i = 0; i < minimum; i++) {
        if (!openOne(pool)) {
            db_pool_destroy(pool);
            return nullptr;
        }
    }
    return pool;
}

DB_CONN* db_pool_get_connection(DB_POOL* pool)
{
    if (!pool)
        return nullptr;
    pid_t pid = getpid();
    pthread_t self = pthread_self();
    std::unique_lock<std::mutex> lock(pool->lock);
    qvdb::setConnectKind(DB_FAIL_NONE);
    for (const PoolEntry& e : pool->busy) {
        if (e.pid == pid && pthread_equal(e.thread, self)) {
            qvdb::drvErrorSet(pool->drv, "Database connection already assigned to this thread");
            return nullptr;
        }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(DB_POOL_WAIT_SECONDS);
    uint64_t releasesSeen = pool->releases;
    while (pool->free.empty()) {
        if (pool->open + pool->opening < pool->maximum) {
            // A connect may retry for about a minute (MySQL): the other
            // threads of the pool must not wait for it to hand out or take
            // back connections.
            pool->opening++;
            lock.unlock();
            DB_CONN* conn =
                db_connect(pool->drv, pool->host, pool->database, pool->user, pool->password, pool->options);
            lock.lock();
            pool->opening--;
            if (conn) {
                try {
                    pool->busy.push_back(PoolEntry{conn, pid, self});
                } catch (const std::bad_alloc&) {
                    pool->freed.notify_all();
                    lock.unlock();
                    db_disconnect(conn);
                    qvdb::drvErrorSet(pool->drv, "Out of memory");
                    return nullptr;
                }
                pool->open++;
                conn->poolLease = ++pool->leaseCounter;
                return conn;
            }
            // Threads waiting behind this connect may try their own.
            pool->freed.notify_all();
        }
        // With nothing open and nothing being opened there is nobody who
        // could give a connection back: report instead of waiting for ever.
        if (pool->open == 0 && pool->opening == 0) {
            if (pool->maximum == 0)
                qvdb::drvErrorSet(pool->drv, "Database connection pool allows no connection");
            return nullptr;
        }
        if (pool->free.empty()) {
            if (!pool->boundedWait) {
                pool->freed.wait(lock);
            } else if (pool->freed.wait_until(lock, waitEnd(deadline)) == std::cv_status::timeout &&
                       pool->free.empty()) {
                if (pool->releases == releasesSeen || workTimeOver()) {
                    lock.unlock();
                    failStuckWait(pool);
                    return nullptr;
                }
                releasesSeen = pool->releases;
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(DB_POOL_WAIT_SECONDS);
            }
        }
    }
    auto it = pool->free.begin();
    it->pid = pid;
    it->thread = self;
    pool->busy.splice(pool->busy.end(), pool->free, it);
    it->conn->poolLease = ++pool->leaseCounter;
    return it->conn;
}

DB_CONN* db_pool_get_read_connection(DB_POOL* pool)
{
    if (!pool)
        return nullptr;
    pid_t pid = getpid();
    pthread_t self = pthread_self();
    std::unique_lock<std::mutex> lock(pool->lock);
    DB_CONN* held = nullptr;
    if (heldBy(pool->busy, pid, self, &held) || heldBy(pool->readers.busy, pid, self, &held))
        return held;
    if (pool->readers.maximum == 0) {
        lock.unlock();
        return db_pool_get_connection(pool);
    }
    ConnSet& set = pool->readers;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(DB_POOL_WAIT_SECONDS);
    uint64_t releasesSeen = set.releases;
    while (set.free.empty()) {
        if (set.open + set.opening < set.maximum) {
            set.opening++;
            lock.unlock();
            DB_CONN* conn = db_connect(pool->drv, pool->host, pool->database, pool->user, pool->password,
                                       pool->readerOptions);
            lock.lock();
            set.opening--;
            if (conn) {
                conn->readOnly = true;
                try {
                    set.busy.push_back(PoolEntry{conn, pid, self});
                } catch (const std::bad_alloc&) {
                    set.freed.notify_all();
                    lock.unlock();
                    db_disconnect(conn);
                    qvdb::drvErrorSet(pool->drv, "Out of memory");
                    return nullptr;
                }
                set.open++;
                conn->poolLease = ++pool->leaseCounter;
                return conn;
            }
            set.freed.notify_all();
            // No reader could be opened (the file's shared memory not
            // writable for this process, say): reads go to the writer as in
            // a pool without readers, rather than failing.
            if (set.open == 0 && set.opening == 0) {
                lock.unlock();
                return db_pool_get_connection(pool);
            }
        }
        if (set.open == 0 && set.opening == 0)
            return nullptr;
        if (set.free.empty()) {
            if (!pool->boundedWait) {
                set.freed.wait(lock);
            } else if (set.freed.wait_until(lock, waitEnd(deadline)) == std::cv_status::timeout &&
                       set.free.empty()) {
                // As for the writers: readers stuck on a server that went
                // away, or merely all busy.
                if (set.releases == releasesSeen || workTimeOver()) {
                    lock.unlock();
                    failStuckWait(pool);
                    return nullptr;
                }
                releasesSeen = set.releases;
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(DB_POOL_WAIT_SECONDS);
            }
        }
    }
    auto it = set.free.begin();
    it->pid = pid;
    it->thread = self;
    set.busy.splice(set.busy.end(), set.free, it);
    it->conn->poolLease = ++pool->leaseCounter;
    return it->conn;
}

DB_CONN* db_pool_held_writer(DB_POOL* pool)
{
    if (!pool)
        return nullptr;
    std::lock_guard<std::mutex> lock(pool->lock);
    DB_CONN* held = nullptr;
    heldBy(pool->busy, getpid(), pthread_self(), &held);
    return held;
}

int db_pool_held_by_thread(DB_POOL* pool)
{
    if (!pool)
        return 0;
    std::lock_guard<std::mutex> lock(pool->lock);
    DB_CONN* held = nullptr;
    return heldBy(pool->busy, getpid(), pthread_self(), &held) ||
           heldBy(pool->readers.busy, getpid(), pthread_self(), &held);
}

int db_pool_release_connection(DB_POOL* pool, DB_CONN* conn)
{
    if (!pool || !conn)
        return -1;
    // A cancel check left behind would ask about the last holder's work, or
    // touch its freed state, in the next holder's statements.
    if (conn->cancelCheck)
        db_conn_cancel_when(conn, nullptr, nullptr);
    std::unique_lock<std::mutex> lock(pool->lock);
    for (auto it = pool->busy.begin(); it != pool->busy.end(); ++it) {
        if (it->conn != conn)
            continue;
        it->pid = -1;
        it->thread = pthread_t();
        pool->free.splice(pool->free.end(), pool->busy, it);
        pool->releases++;
        // Under the lock: the thread woken may end its work and destroy the
        // pool as soon as it can take the lock, and a notify after the
        // unlock would then touch a freed condition variable.
        pool->freed.notify_one();
        return 0;
    }
    for (auto it = pool->readers.busy.begin(); it != pool->readers.busy.end(); ++it) {
        if (it->conn != conn)
            continue;
        it->pid = -1;
        it->thread = pthread_t();
        pool->readers.free.splice(pool->readers.free.end(), pool->readers.busy, it);
        pool->readers.releases++;
        pool->readers.freed.notify_one();
        return 0;
    }
    qvdb::drvErrorSet(pool->drv, "Released unknown database connection into pool");
    // A connection released twice is still the pool's: closing it would
    // leave the free list pointing at a freed record.
    for (const std::list<PoolEntry>* l : {&pool->free, &pool->readers.free})
        for (const PoolEntry& e : *l)
            if (e.conn == conn)
                return -1;
    db_disconnect(conn);
    return -1;
}

DB_CONN* db_pool_find_connection(DB_POOL* pool, int leaseNumber)
{
    if (!pool)
        return nullptr;
    std::lock_guard<std::mutex> lock(pool->lock);
    for (const std::list<PoolEntry>* l : {&pool->busy, &pool->readers.busy})
        for (const PoolEntry& e : *l)
            if (e.conn->poolLease == leaseNumber)
                return e.conn;
    return nullptr;
}

void db_pool_destroy(DB_POOL* pool)
{
    if (!pool)
        return;
    // Taken once so that the destruction comes after the last release's
    // critical section, which another thread may have just left.
    {
        std::lock_guard<std::mutex> settled(pool->lock);
    }
    for (std::list<PoolEntry>* l : {&pool->free, &pool->busy}) {
        for (const PoolEntry& e : *l) {
            db_disconnect(e.conn);
            pool->open--;
        }
        l->clear();
    }
    for (std::list<PoolEntry>* l : {&pool->readers.free, &pool->readers.busy}) {
        for (const PoolEntry& e : *l)
            db_disconnect(e.conn);
        l->clear();
    }
    freePool(pool);
}

int db_conn_get_pool_id(DB_CONN* conn)
{
    return conn ? conn->poolLease : 0;
}

} // extern "C"
