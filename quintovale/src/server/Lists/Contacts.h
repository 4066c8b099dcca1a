#pragma once
// The postal contacts of the caller's own customer, with the country name
// in the caller's language and how many customers and users use each.

#include "server/Lists/List.h"

#include <map>

namespace Lists {

class Contacts : public List {
public:
    Contacts(DB::Connection& connection, const AuthSession* session, const TableQuery& query);
    ~Contacts() override = default;

    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    static const std::map<std::string, const char*> filterOptions;
};

} // namespace Lists
