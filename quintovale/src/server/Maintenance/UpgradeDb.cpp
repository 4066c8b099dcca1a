#include "server/Maintenance/UpgradeDb.h"

#include "server/Maintenance/DbSchema.h"

#include "libtessel/Util/Log.h"

void UpgradeDb::upgrade(DB::Driver& driver, DB::Connection& connection)
{
    if (!DbSchema::tables(driver, connection).empty())
        return;
    Log::log(Log::INFO, 0, nullptr, 0, "Empty database - creating the panel's tables");
    DbSchema::create(driver, connection);
}
