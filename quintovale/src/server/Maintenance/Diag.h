#pragma once
// Database maintenance and diagnostics commands (--diag, --db-check,
// --db-repair) and the version document of crash reports.
//
// Least form until the maintenance subsystem lands here: the version facts
// are complete; the operating-system, quota and Lua sections of the report,
// the consistency checks and the nested-set repairs are not part of this
// build. The commands that would run them connect to the configured
// database, say so on standard error and end with 64, so that no script
// takes an unchecked database for a checked one.

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>

class Diag {
public:
    Diag() = delete;

    // Prints the report; true when its checks passed.
    static bool run(const std::map<std::string, std::string>& extraVersions);
    // The document sent along with crash reports of the process of this role.
    static nlohmann::json libVersions(const std::string& role);
};

class DbCheck {
public:
    DbCheck() = delete;
    // The exit status of --db-check.
    static int check();
};

class DbRepair {
public:
    DbRepair() = delete;
    // The exit status of --db-repair.
    static int repair();
};
