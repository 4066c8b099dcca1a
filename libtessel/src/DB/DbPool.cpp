/*
 * Keeps the process's one connection pool together with the driver under it, and hands out
 * connections from it. init creates the pair, cleanup runs the registered hooks and destroys it,
 * and between the two the getters pass on to the pool. Without a pool the getters throw.
 */
#include "libtessel/DB/DbPool.h"

#include <atomic>
#include <vector>

DbPool* DbPool::instance = nullptr;

namespace {

// Goes up when a pool has been built and again when it is destroyed, so an unchanged value means
// the same pool state.
std::atomic<uint64_t> gSerial{1};

// An empty setting reaches the driver as "not given".
const char* orNull(const std::string& s)
{
    return s.empty() ? nullptr : s.c_str();
}

} // namespace

DbPool::DbPool(const std::string& host, const std::string& database, const std::string& user,
               const std::string& password, const std::string& driverName, const std::string& options,
               const std::string& libraryDirectory)
    : _driver(new DB::Driver(driverName.c_str(), orNull(libraryDirectory))), _pool(nullptr)
{
    // A constructor that throws gets no destructor call, so the driver has to be freed here.
    try {
        _pool = _driver->pool(orNull(host), database.c_str(), orNull(user), orNull(password), orNull(options), 1, 3);
    } catch (...) {
        delete _driver;
        throw;
    }
    gSerial.fetch_add(1);
}

DbPool::~DbPool()
{
    gSerial.fetch_add(1);
    // The pool uses the driver and must go first.
    delete _pool;
    delete _driver;
}

void DbPool::init(const std::string& host, const std::string& database, const std::string& user,
                  const std::string& password, const std::string& driverName, const std::string& options,
                  const std::string& libraryDirectory)
{
    // While a pool exists, further calls are ignored, even with other settings.
    if (!instance)
        instance = new DbPool(host, database, user, password, driverName, options, libraryDirectory);
}

namespace {

std::vector<void (*)()>& closeHooks()
{
    // Built on first use: registrations run while the program loads, in
    // any order of the units.
    static std::vector<void (*)()> hooks;
    return hooks;
}

} // namespace

void DbPool::beforeClose(void (*fn)())
{
    closeHooks().push_back(fn);
}

void DbPool::cleanup()
{
    // Hooks run while instance is still set, so they can still take connections.
    if (instance)
        for (auto* fn : closeHooks())
            fn();
    delete instance;
    instance = nullptr;
}

DB::Connection DbPool::getConnection()
{
    if (!instance)
        throw DB::DBException("No database connection pool available.", nullptr);
    return instance->_pool->get();
}

DB::Connection DbPool::getReadConnection()
{
    if (!instance)
        throw DB::DBException("No database connection pool available.", nullptr);
    return instance->_pool->getReader();
}

DB::Connection DbPool::writerFor(DB::Connection& db)
{
    // The returned copy is another share of the caller's connection, so writes stay in its
    // transaction.
    if (!db.readOnly())
        return db;
    return getWriteConnection();
}

DB::Connection DbPool::getWriteConnection()
{
    if (!instance)
        throw DB::DBException("No database connection pool available.", nullptr);
    return instance->_pool->getWriter();
}

void DbPool::whenGivenBack(std::function<void()> fn)
{
    // Without a pool the thread holds none of its connections.
    if (!instance) {
        fn();
        return;
    }
    instance->_pool->whenGivenBack(std::move(fn));
}

uint64_t DbPool::serial()
{
    return gSerial.load();
}
