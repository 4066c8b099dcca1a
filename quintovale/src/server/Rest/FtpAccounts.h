#pragma once
// The virtual FTP accounts of one web space: list, read, create, change and
// delete. A stored change goes to the web server's agent at once when that
// agent is connected, otherwise with its next report; the answer never
// waits for the agent.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class HttpRouter;
class QvcpRouter;

namespace RestApi1 {

class FtpAccounts {
public:
    static unsigned addRoutes(HttpRouter& router, QvcpRouter& qvcpRouter);
    static void getList(HttpRequest& request);
    static void get(HttpRequest& request);
    static void post(HttpRequest& request, nlohmann::json& body);
    static void patch(HttpRequest& request, nlohmann::json& body);
    static void del(HttpRequest& request);
};

} // namespace RestApi1
