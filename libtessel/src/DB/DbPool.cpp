#include "libtessel/DB/DbPool.h"

DbPool* DbPool::instance = nullptr;

namespace {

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
    try {
        _pool = _driver->pool(orNull(host), database.c_str(), orNull(user), orNull(password), orNull(options), 1, 3);
    } catch (...) {
        delete _driver;
        throw;
    }
}

DbPool::~DbPool()
{
    delete _pool;
    delete _driver;
}

void DbPool::init(const std::string& host, const std::string& database, const std::string& user,
                  const std::string& password, const std::string& driverName, const std::string& options,
                  const std::string& libraryDirectory)
{
    if (!instance)
        instance = new DbPool(host, database, user, password, driverName, options, libraryDirectory);
}

void DbPool::cleanup()
{
    delete instance;
    instance = nullptr;
}

DB::Connection DbPool::getConnection()
{
    if (!instance)
        throw DB::DBException("No database connection pool available.", nullptr);
    return instance->_pool->get();
}
