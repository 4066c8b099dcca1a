#pragma once
// The cron jobs of one web space: list, read, create, change and delete.
// After every stored change the contract's whole crontab goes to its web
// server's agent when that agent is connected; the answer never waits.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class Cron {
public:
    static unsigned addRoutes(HttpRouter& router);
    static void getList(HttpRequest& request);
    static void get(HttpRequest& request);
    static void post(HttpRequest& request, nlohmann::json& body);
    static void patch(HttpRequest& request, nlohmann::json& body);
    static void del(HttpRequest& request);
};

} // namespace RestApi1
