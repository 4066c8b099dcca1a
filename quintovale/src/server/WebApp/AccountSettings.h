#pragma once
// Endpoints of the browser application through which a user looks after
// their own account: preferences, reseller settings, API keys, the search
// box, the features a hosting plan may hold, and the database-admin tool's
// sign-on. Each handler runs on a worker of the server job queue with a
// pooled database connection, so it may block on the database.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>

namespace DB {
class Connection;
}
class HttpRequest;
class HttpRouter;
class UserInfo;
class WebSession;

namespace App {

// Registers the routes below under the configured URL prefix, the
// database-admin sign-on's cross-origin permission among them.
void addAccountSettingsRoutes(HttpRouter& router);

// Runs fn in a transaction: committed when fn returns, rolled back when it
// throws (the exception passes on).
void inTransaction(DB::Connection& db, const std::function<void()>& fn);

class Preferences {
public:
    Preferences() = delete;
    static void get(HttpRequest& request);
    static void edit(HttpRequest& request, nlohmann::json& body);
    // A body {"props": {...}}: the one-way flags of the front end.
    static void saveProps(HttpRequest& request, DB::Connection& db, const WebSession& session,
                          const nlohmann::json& props);
    static void editPreferencesV3(HttpRequest& request, nlohmann::json& body);
    // The stored text of a free-form preference value; Http::exception 400
    // for a value that is no scalar or does not fit the stored form.
    static std::string v3Text(const nlohmann::json& value);
};

class Settings {
public:
    Settings() = delete;
    static void get(HttpRequest& request);
    static void edit(HttpRequest& request, nlohmann::json& body);
};

class ApiKeys {
public:
    ApiKeys() = delete;
    static void list(HttpRequest& request);
    static void add(HttpRequest& request, nlohmann::json& body);
    static void get(HttpRequest& request);
    static void edit(HttpRequest& request, nlohmann::json& body);
    static void del(HttpRequest& request);
};

class Search {
public:
    Search() = delete;
    static void get(HttpRequest& request);
};

class TemplateFeatures {
public:
    TemplateFeatures() = delete;
    static void get(HttpRequest& request);
    // Replaces the numeric id of every backup plan of the feature set by
    // the caller's id text.
    static void encryptBackupPlanIds(nlohmann::json& data, const UserInfo& session);
};

// Called by the database-admin tool, not by a panel session: the token
// alone authorises the call.
class DbSso {
public:
    DbSso() = delete;
    static void post(HttpRequest& request);
};

} // namespace App
