#pragma once
// The caller's usage totals: its own contracts, and with the customer right
// (1, 7) those of its direct sub-customers and of the customers further
// down, each as counts of contracts, domains, databases and mail
// addresses and the storage they take.

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class Stats {
public:
    static unsigned addRoutes(HttpRouter& router);
    static void get(HttpRequest& request);
};

} // namespace RestApi1
