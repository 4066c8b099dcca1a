#pragma once
// Pieces of SQL that the queries of several domains share, so that each
// has one text: the contracts a caller holds a right on, and a LIKE
// pattern that matches a user's text literally.

#include <cstdint>
#include <string>
#include <vector>

namespace DB {
class Connection;
class Statement;
}
class UserInfo;

namespace Objects::SqlParts {

// The derived table PERM (column CP_OBJECTID) of the contract ids on which
// customer :1 holds module :2, permission :4 for object type :3 (through a
// group unless its own row for it is negative, or through its own positive
// row) and user :5 holds it too, or is a main user. A query that uses it
// binds those five first.
const char* contractPermissionSet();

// The same rights as a condition on one contract, the id expression (a
// column such as "HC_ID"), with the same five placeholders: for a query
// that finds its contract by something else (a name) and would otherwise
// build the customer's whole set first.
std::string contractPermitted(const std::string& id);

// The five values of those placeholders for a caller and a right on
// contracts, held while the statement runs (it binds them by address).
struct ContractRight {
    ContractRight(const UserInfo& caller, uint32_t module, uint32_t permission);
    void bind(DB::Statement& statement);
    uint64_t customer, user;
    uint32_t module, objectType, permission;
};

// The managed servers (SRV_ID) on which the customer holds the use of a
// server (3, 3, object type 2) and the user holds it too or is a main
// user, each once, ordered by host id.
std::vector<uint64_t> visibleServers(DB::Connection& db, uint32_t customerId, uint32_t userId);

// A LIKE pattern that matches text literally: backslash, "_" and "%" are
// escaped by a backslash, which the dialect makes the escape character on
// every driver.
std::string likeLiteral(const std::string& text);

} // namespace Objects::SqlParts
