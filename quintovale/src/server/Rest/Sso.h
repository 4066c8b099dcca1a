#pragma once
// One-time login tokens for the users of the caller's direct
// sub-customers, handed to their browsers by an API client.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class Sso {
public:
    static unsigned addRoutes(HttpRouter& router);
    static void create(HttpRequest& request, nlohmann::json& body);
};

} // namespace RestApi1
