#pragma once
// First-start deployment: at the first service start a deployment file can
// set built-in defaults, the administrator's password and e-mail address,
// and name the web servers of the panel's own host to manage. It is applied
// once per database (settings row "init") and deleted afterwards.
//
// Runs in the supervisor before any child exists, one thread.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace DB {
class Connection;
}

class AutoDeploy {
public:
    static constexpr const char* kFile = "/etc/quintovale/autodeploy.json";

    static void load(DB::Connection& connection);
    // The same with another deployment file (tests).
    static void load(DB::Connection& connection, const std::string& file);
    static void run(DB::Connection& connection, nlohmann::json& document);
    // Fetches the URL and merges its document into this one; false after a
    // refused URL or an HTTP failure.
    static bool include(nlohmann::json& document, const std::string& url);
    static void setQvDefaults(DB::Connection& connection, const nlohmann::json& qvdefaults);
    static void configureAdmin(DB::Connection& connection, const nlohmann::json& admin);

    // The web-server settings of the last deployment of this process tree.
    static const nlohmann::json& webSettings();

    // Applies the remembered web-server settings to the web servers of the
    // panel's own host; run when its agent reports them. A web server that
    // cannot be configured is logged and the others go on.
    static void manageWeb(DB::Connection& connection);
};
