#pragma once
// The postal contacts of the caller's own customer: list, read, create,
// change and delete.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class Contacts {
public:
    static unsigned addRoutes(HttpRouter& router);
    static void getList(HttpRequest& request);
    static void get(HttpRequest& request);
    static void post(HttpRequest& request, nlohmann::json& body);
    static void patch(HttpRequest& request, nlohmann::json& body);
    static void del(HttpRequest& request);
};

} // namespace RestApi1
