#pragma once
// The schema patches between revision 2.19.3-1 and this program's own
// (patch levels 3.00.00 to 3.03.03): most repair rows that older versions
// left inconsistent; three reach the objects that own the rows, through
// the repairs the caller hands in (UpgradeDb::Repairs).

#include "server/Maintenance/UpgradeDb.h"

#include "libtessel/DB/DB.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace DB {
class Connection;
class Driver;
} // namespace DB

namespace upgrade {

struct PatchContext {
    DB::Driver& driver;
    DB::Connection& connection;
    const UpgradeDb::Repairs& repairs;
};

// A patch: its level, its statements (a column, table or index they make
// that is there already is not made again), then its own work.
struct Patch {
    uint32_t level;
    std::vector<const char*> statements;
    std::function<void(PatchContext&)> run = {};
};

// In chain order, each run inside the transaction its runner opens.
const std::vector<Patch>& earlyPatches();

// A contract below a reseller's contract takes the web, mail and database
// servers of each contract above it where it names none of its own (a
// step and a patch both run it).
void inheritServers(DB::Connection& connection);

// One statement of a step or patch. One that makes a column, table or index
// the database has already is skipped, so that a step or patch cut short
// where each schema change commits by itself (MariaDB) resumes; "MySQL:"
// and a statement in MariaDB's own SQL runs there only.
void runStatement(DB::Driver& driver, DB::Connection& connection, const char* sql);

// Rows of a query read whole before the caller changes them: a statement
// is released before the next one runs.
template <typename Row, typename Read>
std::vector<Row> rowsOf(DB::Connection& connection, const char* sql, Read read)
{
    auto st = connection.prepare(sql);
    st->execute();
    std::vector<Row> rows;
    while (DB::Row* row = st->fetchRow())
        rows.push_back(read(*row));
    return rows;
}

inline std::string textOf(DB::Row& row, const char* column)
{
    const char* v = row.string(column);
    return v ? v : "";
}

} // namespace upgrade
