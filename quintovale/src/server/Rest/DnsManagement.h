#pragma once
// The DNS templates and external secondary name servers of the caller's
// customer, named in paths by template name and host name, and the list of
// every name server a template may name. Every route needs the right
// (3, 8) with the method's CRUD bit. No answer carries a TSIG key.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class DnsManagement {
public:
    static unsigned addRoutes(HttpRouter& router);

    // "show=servers" exactly: the name servers a template may name;
    // otherwise the template list.
    static void templatesList(HttpRequest& request);
    static void templatesListServers(HttpRequest& request);
    static void templateGet(HttpRequest& request);
    static void templateCreate(HttpRequest& request, nlohmann::json& body);
    // After the 204 the journal goes to every name server when the change
    // moved the template's zones.
    static void templatePatch(HttpRequest& request, nlohmann::json& body);
    static void templateDelete(HttpRequest& request);

    static void extServersList(HttpRequest& request);
    static void extServerGet(HttpRequest& request);
    static void extServerCreate(HttpRequest& request, nlohmann::json& body);
    static void extServerPatch(HttpRequest& request, nlohmann::json& body);
    // 200 with an empty body.
    static void extServerDelete(HttpRequest& request);
};

} // namespace RestApi1
