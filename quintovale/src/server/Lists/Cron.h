#pragma once
// The cron jobs of the contracts the caller may see (right 2, 11 on the
// contract): all of them, or those of the contract a route names,
// optionally only the active or the inactive ones.

#include "server/Lists/List.h"

#include <map>

namespace Lists {

class Cron : public List {
public:
    // uriVariables: "account" names the contract (within the caller's
    // rights; NotFoundException otherwise).
    Cron(DB::Connection& connection, const AuthSession* session, const TableQuery& query,
         const std::map<std::string, std::string>& uriVariables);
    ~Cron() override = default;

    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    static const std::map<std::string, const char*> filterOptions;

private:
    // The conditions behind the scope, in placeholder order: account,
    // active, search.
    std::string conditions(Binds& binds) const;

    uint64_t accountId = 0;
    int32_t activeFilter = -1;
};

} // namespace Lists
