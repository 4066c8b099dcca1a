#pragma once
// The back end of the browser application: its route table and the
// handlers that open, check and end a browser session. Every handler here
// runs on a worker of the server job queue with a pooled database
// connection, so it may block on the database.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace DB {
class Connection;
}
namespace Objects {
class User;
}
class HttpRequest;
class HttpRouter;
class WebsocketRouter;
class UserInfo;

namespace App {

// Registers the application's routes under the configured URL prefix.
// Called once on the main thread before the event loop runs.
void addRoutes(HttpRouter& router);
// The same, then the WebSocket upgrade at /app/ws (sub-protocol "qvws1")
// whose messages go to the WebSocket router, and the pushes.
void addRoutes(HttpRouter& router, WebsocketRouter& websocketRouter);

// The value of the session cookie "id" for a session cookie text: bound to
// the prefix, hidden from scripts, never sent cross-site, and Secure when
// the panel is reached over TLS or behind an https proxy.
std::string sessionCookie(const HttpRequest& request, const std::string& cookieText);

class Login {
public:
    Login() = delete;
    static void login(HttpRequest& request, nlohmann::json& body);
    static void sso(HttpRequest& request);
    static void logout(HttpRequest& request, nlohmann::json& body);
    // A reset request by login, a reset confirmation with the mailed code,
    // or (parameter "id") the change of an expired password. Answers after
    // a random delay without holding the worker.
    static void reset(HttpRequest& request, nlohmann::json& body);
    // Checks the user's second factor against the body and sets the user's
    // password field from "password"; the caller saves the user.
    static void changePassword(DB::Connection& db, const nlohmann::json& body, Objects::User& user,
        const UserInfo& caller, const HttpRequest& request);

private:
    // The login proper, on a thread of the login queue (or wherever the
    // queue does not run).
    static void judge(HttpRequest& request, nlohmann::json& body);
};

class Session {
public:
    Session() = delete;
    static void check(HttpRequest& request);
};

// A second session as a user of a customer below the caller's own, for an
// administrator or reseller acting as that user; the caller's session stays.
class UserSession {
public:
    UserSession() = delete;
    static void login(HttpRequest& request, nlohmann::json& body);
};

// GET /app/ws, on the loop thread: the browser's WebSocket of a web session.
void websocketUpgrade(HttpRequest& request, WebsocketRouter& router);

} // namespace App
