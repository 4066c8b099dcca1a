#pragma once
// Endpoints of the browser application beside the login: navigation,
// dashboard, API documentation, security keys and the first-run dialog.
// Each handler runs on a worker of the server job queue with a pooled
// database connection unless noted.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>

namespace DB {
class Connection;
}
namespace Html {
class Page;
}
class HttpRequest;
class UserInfo;
class WebSession;

namespace App {

// The navigation data of the session's acting user: permission tokens,
// visible hosting accounts and the menu groups.
class Perm {
public:
    Perm() = delete;
    // With a page (the application page, on the loop thread) the origins
    // of the custom links in the menu become allowed frame sources.
    static nlohmann::json getJson(DB::Connection& db, WebSession& session, Html::Page* page);
    static void get(HttpRequest& request);
};

class Dashboard {
public:
    Dashboard() = delete;
    static void get(HttpRequest& request);
};

class ApiDoc {
public:
    ApiDoc() = delete;
    static void get(HttpRequest& request);
};

// Removes from the object every member named prefix or beginning with
// prefix + "/".
void filterPaths(nlohmann::json& paths, const std::string& prefix);

class Auth {
public:
    Auth() = delete;
    static void WebAuthnList(HttpRequest& request);
    static void WebAuthnAdd(HttpRequest& request, nlohmann::json& body);
    static void WebAuthnEdit(HttpRequest& request, nlohmann::json& body);
};

class Onboarding {
public:
    Onboarding() = delete;
    static void newSession(HttpRequest& request, nlohmann::json& body);
    static void checkOtp(HttpRequest& request, nlohmann::json& body);
    static void save(HttpRequest& request, nlohmann::json& body);
};

// The web session the router stored in the request, else one made from the
// request (and from the body's "id" when a body is given) and stored there.
WebSession& webSession(HttpRequest& request);
WebSession& webSession(HttpRequest& request, const nlohmann::json& body);
// Http::exception 401 "Not permitted" unless a panel user acts: the
// navigation, the dashboard and the preferences are a panel user's, and a
// mailbox login or a first-run session has none of them.
void requirePanelUser(const UserInfo& session);

} // namespace App
