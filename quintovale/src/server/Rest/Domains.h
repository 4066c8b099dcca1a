#pragma once
// Domains (zones) and their hosts: the list of zones, creating zones with
// their bare hosts, adding, reading, changing and removing hosts. The web
// server configuration of the zone's contract, the DNS journal and the
// DKIM settings go to the agents after the answer. The customers resource
// reaches the same handlers with a customer number.

#include <nlohmann/json_fwd.hpp>

#include <string>

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class Domains {
public:
    static unsigned addRoutes(HttpRouter& router);
    // /customers/{cid}/domains[/{domain}], installed with the customers.
    static unsigned addCustomerRoutes(HttpRouter& router);
    // The zones the caller manages: the domain list with its show flags,
    // sort keys and filters.
    static void get(HttpRequest& request);
    static void addDomain(HttpRequest& request, nlohmann::json& body, const std::string& customerNumber);
    static void addSubdomain(HttpRequest& request, nlohmann::json& body);
    static void getSubdomain(HttpRequest& request, const std::string& customerNumber);
    static void patch(HttpRequest& request, nlohmann::json& body, const std::string& customerNumber);
    static void remove(HttpRequest& request, const std::string& customerNumber);
    // Dynamic DNS clients: GET with basic credentials, "hostname", "myip",
    // "myip6"; a one-line answer (DomainsDynDns.cpp).
    static void dyndnsUpdate(HttpRequest& request);
};

} // namespace RestApi1
