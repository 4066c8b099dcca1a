#pragma once
// The diagnostics command (--diag) and the version document of crash
// reports. The database's own commands (--db-check, --db-repair) are in
// DbCheck.h and DbRepair.h.
//
// Least form: the version facts are complete; the operating-system, quota
// and Lua sections of the report are not part of this build.

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <string>

class Diag {
public:
    Diag() = delete;

    // Prints the report; true when its checks passed.
    static bool run(const std::map<std::string, std::string>& extraVersions);
    // The document sent along with crash reports of the process of this role.
    static nlohmann::json libVersions(const std::string& role);
};

namespace DB {
class Connection;
class Driver;
class Row;
} // namespace DB

namespace Maintenance {
// The panel database the configuration names (db_driver, library_path,
// db_host, db_name, db_user, db_password, db_options); driver keeps the
// module loaded while the connection lives.
std::unique_ptr<DB::Connection> connectConfigured(std::unique_ptr<DB::Driver>& driver);
// A column's text; null for SQL NULL.
std::string columnText(const DB::Row& row, const char* column, const char* null = "");
} // namespace Maintenance
