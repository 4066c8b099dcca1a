#pragma once
// The schema patches between revision 2.19.3-1 and this program's own
// (patch levels 3.00.00 to 3.03.03): most repair rows that older versions
// left inconsistent; three reach the objects that own the rows, through
// the repairs the caller hands in (UpgradeDb::Repairs).

#include "server/Maintenance/UpgradeDb.h"

#include <cstdint>
#include <functional>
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

} // namespace upgrade
