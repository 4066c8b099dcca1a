#pragma once
// The managed servers: the list, creating, changing and removing a server
// entry, and one server's details. Servers are addressed by host id.

#include <nlohmann/json_fwd.hpp>

#include <memory>

class AuthSession;
class HttpRequest;
class HttpRouter;
class QvcpRouter;

namespace Objects {
class Server;
}

namespace RestApi1 {

class Servers {
public:
    static unsigned addRoutes(HttpRouter& router, QvcpRouter& qvcpRouter);
    static void get(HttpRequest& request);
    static void add(HttpRequest& request, nlohmann::json& body);
    static void patch(HttpRequest& request, nlohmann::json& body);
    static void getDetails(HttpRequest& request);
    static void del(HttpRequest& request);
    // Answered by the server's agent: the request is parked until its
    // answer comes through qvcp2Http.
    static void getProcesses(HttpRequest& request);
};

} // namespace RestApi1
