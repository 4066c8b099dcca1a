#pragma once
// The diagnostics command (--diag) and the version document of crash
// reports. The database's own commands (--db-check, --db-repair) are in
// DbCheck.h and DbRepair.h.
//
// The report is made as root before the configuration is read: it reads
// the host directly (/proc, the mount table, the kernel's quota interface)
// and runs the system's Lua scripts in its own process, to print what the
// agent would detect without a running agent. A failing section prints its
// error and the report goes on; only a Lua run cut short fails the command.
//
// Threads: the main thread alone, before any other exists.

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace QvLua {
class State;
} // namespace QvLua

class Diag {
public:
    Diag() = delete;

    // Prints the report; false when the Lua diagnostics were cut short.
    static bool run(const std::map<std::string, std::string>& extraVersions);
    // The document sent along with crash reports of the process of this role.
    static nlohmann::json libVersions(const std::string& role);

    static void libos();
    static void quota();
    // The distribution and the detect results of the service modules; false
    // when the scripts could not be loaded or the web check failed in Lua.
    static bool lua();

    static void luaWeb(QvLua::State& state);
    static void luaFtp(QvLua::State& state);
    static void luaSmtp(QvLua::State& state);
    static void luaSpamassassin(QvLua::State& state);
    static void luaDkim(QvLua::State& state);
    static void luaPopImap(QvLua::State& state);
    static void luaDb(QvLua::State& state);
    static void luaDns(QvLua::State& state);
};

namespace DB {
class Connection;
class Driver;
class Row;
} // namespace DB

namespace Maintenance {
// What the command line asks of a database command: the words that follow
// it, as in `--db-check delete TABLE COLUMN VALUE` or `--db-repair accounts`.
struct CommandArgs {
    std::vector<std::string> words;
};

// The panel database the configuration names (db_driver, library_path,
// db_host, db_name, db_user, db_password, db_options); driver keeps the
// module loaded while the connection lives.
std::unique_ptr<DB::Connection> connectConfigured(std::unique_ptr<DB::Driver>& driver);
// A column's text; null for SQL NULL.
std::string columnText(const DB::Row& row, const char* column, const char* null = "");
} // namespace Maintenance
