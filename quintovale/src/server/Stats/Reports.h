#pragma once
// The reports of the REST API's report routes: the dashboard overview and
// the top accounts from the statistics archives, and the lists of the
// caller's direct sub-customers, their contracts and domains, and of the
// caller's own contracts (scoped by its object rights exactly as the list
// views are, server/Lists/List.h). Each reads only
// what the caller's scope holds (its customer subtree, or its own customer
// without the right to its customers) on the caller's connection, and
// returns a fresh JSON value; nothing is kept or written.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace DB {
class Connection;
}
class UserInfo;

class Reports {
public:
    // Counts and sums of the caller's customer subtree (with the customer
    // right (1, 7)) or of its own customer: customers, resellers and end
    // customers (subtree only), domains, web space in use, databases and
    // this month's traffic in the caller's time zone.
    static nlohmann::json overview(DB::Connection& conn, const UserInfo& user);

    // The ten contracts of the caller's subtree with the most "traffic",
    // "hits" or "mails" of the last day, each with its share of the whole,
    // and the rest as "others". std::invalid_argument for another
    // criterion.
    static nlohmann::json topAccounts(DB::Connection& conn, const UserInfo& user, const std::string& criterion);

    // The direct sub-customers with their owner contacts and numbers of
    // contracts; their contracts' domains; their locked contracts.
    static nlohmann::json allCustomers(DB::Connection& conn, const UserInfo& user);
    static nlohmann::json customerDomains(DB::Connection& conn, const UserInfo& user);
    static nlohmann::json lockedCustomerAccounts(DB::Connection& conn, const UserInfo& user);
    // The domains of the caller's own contracts, and its contracts with a
    // locked, suspended or pending area.
    static nlohmann::json ownDomains(DB::Connection& conn, const UserInfo& user);
    static nlohmann::json lockedOwnAccounts(DB::Connection& conn, const UserInfo& user);

    // The contracts of the caller's direct sub-customers with their quotas,
    // usage and traffic, each with its sub-contracts' figures added.
    static nlohmann::json customerAccounts(DB::Connection& conn, const UserInfo& user);

    // The managed servers the caller may use (the server right (3, 3), as
    // the servers list scopes them) with their systems, panel versions,
    // disks and numbers of customers.
    static nlohmann::json servers(DB::Connection& conn, const UserInfo& user);

    // The contact display name: "last, first", or whichever is not empty.
    static std::string getname(const char* first, const char* last);
};
