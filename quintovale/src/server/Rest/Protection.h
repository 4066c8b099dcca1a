#pragma once
// The password protection of one web space: its logins and its protected
// directories. A change is stored and answered first; then the contract's
// password file (for login changes) and its web server configuration (for
// directory changes) go to its web server's agent. A push that cannot go
// out changes nothing of the answer: the next push carries the whole state.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class Protection {
public:
    static unsigned addRoutes(HttpRouter& router);
    static void listProtectUsers(HttpRequest& request);
    static void addProtectUser(HttpRequest& request, nlohmann::json& body);
    static void getProtectUser(HttpRequest& request);
    static void editProtectUser(HttpRequest& request, nlohmann::json& body);
    static void deleteProtectUser(HttpRequest& request);
    static void listProtectedDirectories(HttpRequest& request);
    static void addProtectedDirectory(HttpRequest& request, nlohmann::json& body);
    static void editProtectedDirectory(HttpRequest& request, nlohmann::json& body);
    static void deleteProtectedDirectory(HttpRequest& request);
};

} // namespace RestApi1
