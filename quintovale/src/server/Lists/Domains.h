#pragma once
// The DNS zones of the contracts the caller may manage (right 2, 0 on the
// contract), or of one direct sub-customer's contracts. Depending on the
// show flags one entry per zone, one per zone with its hosts nested in it,
// or one per host; for resellers ("customers") the zones of the contracts
// of every customer below them too, each marked with that customer.
//
// With a host flag the page counts hosts, not zones: a zone whose hosts
// spread over two pages starts the next page again with its entry.

#include "server/Lists/List.h"

#include <map>

namespace Lists {

class Domains : public List {
public:
    // customerNumber: the CUST_CID of a direct sub-customer, empty for the
    // caller's own zones. 400 for "customers" with a customer number, 401
    // for "customers" without the right (1, 7).
    Domains(DB::Connection& connection, const AuthSession* session, const TableQuery& query,
            std::string customerNumber);
    ~Domains() override = default;

    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    static const std::map<std::string, const char*> filterOptions;

private:
    bool withHosts() const { return showSubdomains || showSubdomainList; }
    // " FROM " and the scope's tables before the contracts and zones;
    // binds the scope's parameters, which come first.
    std::string scopeFrom(Binds& binds) const;
    // The scope's WHERE and the list's conditions.
    std::string whereSql(Binds& binds, const char* zoneJoin) const;
    std::string orderBy() const;

    std::string accountFilter;
    std::string customerNumber;
    std::string flagFilter;
    bool shortForm = false;
    bool showSubdomains = false;
    bool showSubdomainList = false;
    // The scope's condition of a list with the customers' zones, bound
    // in scopeFrom.
    mutable std::string belowScope;
};

} // namespace Lists
