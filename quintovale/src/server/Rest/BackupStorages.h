#pragma once
// The backup storages of one managed server: create, read, change, delete.
// The caller must manage the server (a server it may not manage answers 404
// like one that does not exist). No answer carries a stored credential: the
// repository password, the login's password and its key are input only.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class BackupStorage {
public:
    static unsigned addRoutes(HttpRouter& router);
    static void get(HttpRequest& request);
    static void post(HttpRequest& request, nlohmann::json& body);
    static void patch(HttpRequest& request, nlohmann::json& body);
    static void del(HttpRequest& request);
};

} // namespace RestApi1
