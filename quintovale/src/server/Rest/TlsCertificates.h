#pragma once
// The TLS certificates of the caller's customer: list, read with their
// certificate jobs, upload or order, change, delete, and each one's log.
// Ordering itself happens later, in the certificate jobs; a handler only
// stores the client's input through the certificate object and lets it
// start what is pending.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class TlsCerts {
public:
    static unsigned addRoutes(HttpRouter& router);
    static void getList(HttpRequest& request);
    static void get(HttpRequest& request);
    static void post(HttpRequest& request, nlohmann::json& body);
    static void patch(HttpRequest& request, nlohmann::json& body);
    static void del(HttpRequest& request);
    static void getLog(HttpRequest& request);
};

} // namespace RestApi1
