#pragma once
// The steps of the 2.x chain that this build carries: each takes the panel
// database from the revision of the step before it to its own. A revision
// between two of them enters at the next one (UpgradeDb::upgrade).

#include "server/Maintenance/UpgradeDb.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace DB {
class Connection;
class Driver;
} // namespace DB

namespace upgrade {

struct StepContext {
    DB::Driver& driver;
    DB::Connection& connection;
    const UpgradeDb::Repairs& repairs;
};

struct Step {
    // The seven-digit revision as a number (219031 for 2.19.3-1), and the
    // name its log line gives.
    int64_t number;
    const char* name;
    // The revision of the chain's step before this one: a database at it,
    // or between it and this step, enters the chain here.
    int64_t previous;
    // Whether the step rebuilds tables that others refer to, so that it
    // runs with foreign keys off (switched outside its transaction).
    bool foreignKeySwitch;
    // The step's statements, inside the transaction its runner opens.
    std::function<void(StepContext&)> run;
    // Work that comes with entering the step, in a transaction of its own
    // before it, whether the chain enters here or earlier.
    std::function<void(StepContext&)> before = {};
};

// In chain order.
const std::vector<Step>& steps();

// The ranges of the chain that steps() joins, each in chain order.
std::vector<Step> steps2014();
std::vector<Step> steps2016a();
std::vector<Step> steps2016b();
std::vector<Step> steps2016tz();

} // namespace upgrade
