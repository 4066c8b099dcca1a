#pragma once
// What the steps of the 2.x chain share: a look at the tables the database
// has, and the rebuild of a table under a new definition that resumes where
// a run cut short left it.

#include "server/Maintenance/DbSchema.h"
#include "server/Maintenance/UpgradePatches.h"
#include "server/Maintenance/UpgradeSteps.h"

#include "libtessel/DB/DB.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace upgrade {

inline bool hasTable(StepContext& c, const std::string& table)
{
    const auto tables = DbSchema::tables(c.driver, c.connection);
    return std::find(tables.begin(), tables.end(), table) != tables.end();
}

inline bool hasRow(StepContext& c, const char* countQuery)
{
    const auto n = rowsOf<uint64_t>(c.connection, countQuery, [](DB::Row& r) { return r.uint64("N"); });
    return !n.empty() && n.front() > 0;
}

// Statements run in order, each guarded as runStatement guards it.
inline void statements(StepContext& c, std::initializer_list<const char*> sqls)
{
    for (const char* sql : sqls)
        runStatement(c.driver, c.connection, sql);
}

// A table given a new definition: made anew as T_new, the rows copied,
// the old one dropped, the new one renamed and its indexes made again.
struct Rebuild {
    const char* table;
    // "CREATE TABLE T_new (...)" with the whole new definition.
    const char* create;
    // "INSERT INTO T_new (...) SELECT ... FROM T".
    const char* copy;
    std::vector<const char*> indexes;
};

inline void rebuild(StepContext& c, const Rebuild& r)
{
    const std::string table = r.table, fresh = table + "_new";
    // Where each schema change commits by itself, a rebuild cut short
    // after the old table was dropped has its rows only in T_new: they
    // are renamed into place rather than dropped as a leftover.
    const bool copied = !hasTable(c, table) && hasTable(c, fresh);
    if (!copied) {
        c.connection.exec(("DROP TABLE IF EXISTS " + fresh).c_str());
        c.connection.exec(r.create);
        c.connection.exec(r.copy);
        c.connection.exec(("DROP TABLE " + table).c_str());
    }
    c.connection.exec(("ALTER TABLE " + fresh + " RENAME " + table).c_str());
    for (const char* index : r.indexes)
        runStatement(c.driver, c.connection, index);
}

} // namespace upgrade
