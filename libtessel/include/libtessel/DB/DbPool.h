#pragma once
// The one database pool of a process: a driver and a pool of one to three
// connections, created at start from the configuration.
//
// Threads: init and cleanup run on the main thread while no other thread
// uses the pool (the instance pointer is not locked); getConnection may be
// called from any thread.

#include "libtessel/DB/DB.h"

#include <cstdint>
#include <functional>
#include <string>

class DbPool {
public:
    // Creates the instance when there is none; later calls keep the first.
    static void init(const std::string& host, const std::string& database, const std::string& user,
                     const std::string& password, const std::string& driverName, const std::string& options,
                     const std::string& libraryDirectory);
    // Closes the pool, after running the functions given to beforeClose
    // in the order given (each must catch its own failures).
    static void cleanup();
    // fn runs in every cleanup while the pool still serves: the last write
    // of what a process keeps in memory. Register while the program loads or
    // starts, before other threads run.
    static void beforeClose(void (*fn)());

    // A share of one of the pool's connections for the calling thread; it
    // goes back when its last copy is destroyed. Waits while all are busy;
    // a thread that holds one already is refused.
    static DB::Connection getConnection();
    // A share of a connection for reads: one of the read-only connections
    // of an SQLite file in WAL mode, which do not wait for the writer; the
    // connection the thread holds already, when it holds one; otherwise as
    // getConnection.
    static DB::Connection getReadConnection();
    // db itself, unless it is a reader: then the writer, for a write that a
    // read path must make (a failure record, a first-use setting).
    static DB::Connection writerFor(DB::Connection& db);
    // The writer: a further share of it when the calling thread holds it
    // already, else as getConnection.
    static DB::Connection getWriteConnection();
    // See DB::Pool::whenGivenBack: fn once the calling thread holds no
    // connection of the pool (at once without a pool).
    static void whenGivenBack(std::function<void()> fn);

    DbPool(const std::string& host, const std::string& database, const std::string& user,
           const std::string& password, const std::string& driverName, const std::string& options,
           const std::string& libraryDirectory);
    ~DbPool();
    DbPool(const DbPool&) = delete;
    DbPool& operator=(const DbPool&) = delete;

    static DbPool* instance;
    // Changes whenever a pool is made or closed: what a process cached of
    // one database is not taken for another's.
    static uint64_t serial();

private:
    DB::Driver* _driver;
    DB::Pool* _pool;
};
