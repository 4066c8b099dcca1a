#pragma once
// The application catalogue over REST (list, one entry), the installer's
// variables of an entry for a contract (asked of the contract's web server
// agent, the request parked until its answer "wai.getvars.response"), and
// an installation's start; and the installations of one contract (list,
// one, removal). A start and a removal answer once their rows are
// committed; the agent's work follows after the answer.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class HttpRouter;
class QvcpRequest;
class QvcpRouter;

namespace RestApi1 {

class WebApps {
public:
    // The four catalogue routes and the agent's answer. (The installations
    // hear of their databases through the process's bus subscriptions.)
    static unsigned addRoutes(HttpRouter& router, QvcpRouter& qvcpRouter);
    static void listCatalog(HttpRequest& request);
    static void getDetails(HttpRequest& request);
    static void getVars(HttpRequest& request);
    static void install(HttpRequest& request, nlohmann::json& body);
    static void handleGetVarsResponse(QvcpRequest& request, nlohmann::json& data);
};

class AccountApps {
public:
    static unsigned addRoutes(HttpRouter& router);
    static void webAppInstallationList(HttpRequest& request);
    static void webAppInstallationDetails(HttpRequest& request);
    static void webAppInstallationDelete(HttpRequest& request);
};

} // namespace RestApi1
