#include "server/Maintenance/UpgradeDb.h"

#include "server/Maintenance/DbSchema.h"

#include "common/StandIn.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Log.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

std::string UpgradeDb::currentVersion()
{
    static const std::string version = [] {
        const std::string text = DbSchema::schemaText;
        const std::string marker = "('dbschema', '";
        size_t at = text.find(marker);
        if (at == std::string::npos)
            throw std::runtime_error("The built-in schema names no schema version");
        at += marker.size();
        return text.substr(at, text.find('\'', at) - at);
    }();
    return version;
}

void UpgradeDb::upgrade(DB::Driver& driver, DB::Connection& connection)
{
    const std::vector<std::string> tables = DbSchema::tables(driver, connection);
    if (tables.empty()) {
        Log::log(Log::INFO, 0, nullptr, 0, "Empty database - creating the panel's tables");
        DbSchema::create(driver, connection);
        return;
    }
    const std::string current = currentVersion();
    std::string found;
    bool hasRow = false;
    if (std::find(tables.begin(), tables.end(), "QUINTOVALE") != tables.end()) {
        std::unique_ptr<DB::Statement> st(connection.prepare("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY='dbschema'"));
        st->execute();
        if (DB::Row* row = st->fetchRow(); row && (*row)["QV_VALUE"]) {
            hasRow = true;
            found = (*row)["QV_VALUE"];
        }
    }
    if (!hasRow)
        throw std::runtime_error("The database has tables but no schema version (setting 'dbschema') - "
                                 "not a panel database?");
    if (found == current)
        return;
    // Both are decimal digits of one width in every schema so far; anything
    // else is simply "not this version".
    const bool comparable = found.size() == current.size() && !found.empty() &&
                            std::all_of(found.begin(), found.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (comparable && found > current)
        throw std::runtime_error("Database schema version " + found + " is newer than this program's " + current +
                                 " - refusing to start");
    throw std::runtime_error("Database schema version " + found + " is not this program's " + current +
                             ": upgrading the database is not part of this build");
}

void UpgradeDb::migrateSiteProConfig(DB::Connection&)
{
    notInBuildOnce("Migration of the site-builder configuration (UpgradeDb)");
}
