#pragma once
// The browser interface's entry points: the login page, the application
// page, and the routes of the resource archives and static files they load.
// The pages are short HTML shells that hand the browser application (in the
// archive "qv.res") its start-up data as the frozen global window.$QV.
//
// Threads: the routes run on the loop thread; the login page also runs on
// job-queue workers for the OAuth authorization page, and reloadSettings on
// the worker that delivers the bus's PanelSettingsChanged. The process-wide
// state below is therefore kept under one lock and read as copies.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <string>

namespace DB {
class Connection;
}
class HttpRequest;
class HttpRouter;

class Frontend {
public:
    Frontend() = delete;

    // subscribe(), then the rewrites and redirects of the configuration and
    // the page, resource, template and static routes under the URL prefix.
    // Main thread, once per bus life.
    static void addRoutes(HttpRouter& router);
    // Reloads the settings on the bus's PanelSettingsChanged; the bus must
    // be initialised.
    static void subscribe();

    // Answers the login page; extra (an object or null) is merged into the
    // start-up data member by member, last.
    static void login(HttpRequest& request, const nlohmann::json& extra);
    // Answers the application page of the request's web session, or sends
    // the browser to the login page.
    static void quintovale(HttpRequest& request);

    // Ten characters that change with the application archive, the build
    // and the server name; computed once per process.
    static std::string getResourceHash(HttpRequest& request);
    // "custom.css" when the document directory holds that regular file.
    static std::string checkCustomCss();
    // Adds "beta" to data when beta flags are configured.
    static void loadBetaFlags(nlohmann::json& data);
    // Reloads the cached branding, notification and maintenance state and
    // the onboarding flag.
    static void reloadSettings(DB::Connection& db);
    // "#" and six hexadecimal digits, the one form of a stored colour.
    static bool isColour(const char* text);

    // Forgets the process-wide state (tests that change the archive or the
    // settings between cases).
    static void resetState();

    static std::atomic<bool> _initialized;
};
