#pragma once
// The customer databases of the caller's contracts: one database with its
// optional backups, creation, change, deletion and the single sign-on into
// the database server's web administration tool. The database object
// validates, stores and logs; after every committed change the database's
// pending job goes to its server's agent when that agent is connected,
// otherwise it waits for the agent's next connection. The answer never
// depends on that push, and no transaction is open while it happens.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class HttpRouter;
class QvcpRouter;

namespace RestApi1 {

class Databases {
public:
    static unsigned addRoutes(HttpRouter& router, QvcpRouter& qvcpRouter);
    static void getList(HttpRequest& request);
    static void get(HttpRequest& request);
    static void post(HttpRequest& request, nlohmann::json& body);
    static void patch(HttpRequest& request, nlohmann::json& body);
    static void del(HttpRequest& request);
    static void sso(HttpRequest& request);
};

} // namespace RestApi1
