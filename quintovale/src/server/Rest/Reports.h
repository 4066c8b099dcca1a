#pragma once
// The report resource: read-only summaries over the caller's part of the
// hosting data. Every route needs the read right with the report right
// (1, 10); the customer reports also the customer right (1, 7), the
// contract reports the contract right (2, 0). Each reads only the caller's
// scope (see server/Stats/Reports.h).

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class Reports {
public:
    static unsigned addRoutes(HttpRouter& router);
    static void overview(HttpRequest& request);
    static void topAccounts(HttpRequest& request);
    static void allCustomers(HttpRequest& request);
    static void customerDomains(HttpRequest& request);
    static void ownDomains(HttpRequest& request);
    static void lockedOwnAccounts(HttpRequest& request);
    static void lockedCustomerAccounts(HttpRequest& request);
    static void servers(HttpRequest& request);
    static void customerAccounts(HttpRequest& request);
};

} // namespace RestApi1
