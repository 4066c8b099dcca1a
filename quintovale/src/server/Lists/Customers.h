#pragma once
// The direct sub-customers of the caller's customer, each as the customer
// object shows it, with contact ids encrypted for the caller.

#include "server/Lists/List.h"

#include <map>

namespace Lists {

class Customers : public List {
public:
    Customers(DB::Connection& connection, const AuthSession* session, const TableQuery& query);
    ~Customers() override = default;

    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    static const std::map<std::string, const char*> filterOptions;

private:
    std::string searchChain(Binds& binds) const;

    bool showAccounts = false;
    bool showUsers = false;
};

} // namespace Lists
