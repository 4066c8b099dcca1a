#pragma once
// The customer databases of the caller's contracts: one database with its
// optional backups, creation, change, deletion, a gzip dump streamed from
// the database server's agent, and the single sign-on into the database
// server's web administration tool. The database object
// validates, stores and logs; after every committed change the database's
// pending job goes to its server's agent when that agent is connected,
// otherwise it waits for the agent's next connection. The answer never
// depends on that push, and no transaction is open while it happens.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class HttpRouter;
class QvcpRequest;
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
    // Parks the request, asks the message bus for a temporary login of the
    // database and, once it is there, has the agent stream the dump
    // (DatabasesDump.cpp).
    static void dump(HttpRequest& request);
    // The agent's failure answer of a dump; acts only on a dump that waits
    // for the agent that sent it.
    static void qvcpDumpStatus(QvcpRequest& request, nlohmann::json& data);
};

} // namespace RestApi1
