#pragma once
// The panel users of the caller's own customer: list, the data for a new
// user, read, create, change and delete. Users are addressed by login.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class Users {
public:
    static unsigned addRoutes(HttpRouter& router);
    static void getList(HttpRequest& request);
    static void showNew(HttpRequest& request);
    static void getDetails(HttpRequest& request);
    static void create(HttpRequest& request, nlohmann::json& body);
    static void update(HttpRequest& request, nlohmann::json& body);
    static void del(HttpRequest& request);
};

} // namespace RestApi1
