#pragma once
// The panel's side of the certificate modules: where a module program
// lives, and the provider files "tls-*.json" that tell the panel which
// certificate authorities it may order from.
//
// The files come from root's configuration directory, but the module name
// in them ends up in an exec: only names of [a-z0-9.-] (no path, no "..")
// name a program.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace DB {
class Connection;
}
class EventLoop;

class Certwright {
public:
    // Every provider file of the directory, each in its own transaction: a
    // file that fails (unreadable, not JSON, missing members, a bad entry,
    // a refused registration, a module answer that is no JSON) is logged
    // and rolled back, the others are still loaded. 0 after all files were
    // gone through.
    static int loadProviders(DB::Connection& db, EventLoop& loop, std::string directory);
    // One file; failures are thrown.
    static void loadProvider(DB::Connection& db, EventLoop& loop, const char* path);

    // The program of a module: the module directory, "/certwright." and
    // the name, the former name "ssl-letsencrypt" standing for "vevi".
    // std::runtime_error "Invalid TLS module name" for anything but
    // [a-z0-9.-] without "..".
    // Every run of a module (orders, accounts, renewal information) takes
    // its program from here.
    static std::string modulePath(const std::string& module);
    // The configuration's tls_module_path (relative to base_path), else
    // <libexec_path>/tls ("/usr/lib/quintovale/tls" by default); a
    // development run names the build's certwright directory. Tests point
    // it at their own modules with setModuleDirectory ("" gives it back to
    // the configuration).
    static void setModuleDirectory(std::string directory);
    static std::string moduleDirectory();

    // A copy of a module's request or answer for the log: the members that
    // carry an account's key or the provider's secrets ("account", "key",
    // "privateKey", "eab-hmac"), at any depth, read "(redacted)". Other text
    // is cut to 2000 bytes without its PEM blocks.
    static std::string redactForLog(const std::string& text);
    static nlohmann::json redact(const nlohmann::json& value);

    // The JSON text a module gets or a provider row stores: compact, bad
    // UTF-8 replaced.
    static std::string compactJson(const nlohmann::json& value);
    // Null, {} and [] count as nothing to send.
    static bool emptyJson(const nlohmann::json& value);

    // The seconds a module may talk to its authority in a run the panel
    // ends after limitSeconds: two thirds of them, so that a module that
    // spends its budget still writes its answer before it is killed, and
    // the panel reads why the run failed instead of losing it.
    static int timeBudget(double limitSeconds);
    // The provider's configuration as a module gets it for such a run: with
    // "timeBudget" set to timeBudget(limitSeconds), or kept where the
    // configuration asks for less. A configuration that is no object (none
    // at all: null) is handed on as it is, the budget added to null.
    static nlohmann::json budgeted(const nlohmann::json& configuration, double limitSeconds);
};
