#pragma once
// The reports of the REST API's report routes that read the statistics
// archives: the dashboard overview and the top accounts. Each reads only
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

    // The contact display name: "last, first", or whichever is not empty.
    static std::string getname(const char* first, const char* last);
};
