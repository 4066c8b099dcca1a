#pragma once
// The one database pool of a process: a driver and a pool of one to three
// connections, created at start from the configuration.
//
// Threads: init and cleanup run on the main thread while no other thread
// uses the pool (the instance pointer is not locked); getConnection may be
// called from any thread.

#include "libtessel/DB/DB.h"

#include <string>

class DbPool {
public:
    // Creates the instance when there is none; later calls keep the first.
    static void init(const std::string& host, const std::string& database, const std::string& user,
                     const std::string& password, const std::string& driverName, const std::string& options,
                     const std::string& libraryDirectory);
    static void cleanup();

    // A share of one of the pool's connections for the calling thread; it
    // goes back when its last copy is destroyed. Waits while all are busy;
    // a thread that holds one already is refused.
    static DB::Connection getConnection();

    DbPool(const std::string& host, const std::string& database, const std::string& user,
           const std::string& password, const std::string& driverName, const std::string& options,
           const std::string& libraryDirectory);
    ~DbPool();
    DbPool(const DbPool&) = delete;
    DbPool& operator=(const DbPool&) = delete;

    static DbPool* instance;

private:
    DB::Driver* _driver;
    DB::Pool* _pool;
};
