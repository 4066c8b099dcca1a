#pragma once
// The caller's customer's PHP templates by name, optionally each with its
// variables (show flag "settings").

#include "server/Lists/List.h"

#include <map>

namespace Lists {

class PhpTemplates : public List {
public:
    PhpTemplates(DB::Connection& connection, const AuthSession* session, const TableQuery& query);
    ~PhpTemplates() override = default;

    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    static const std::map<std::string, const char*> filterOptions;

private:
    bool showSettings = false;
};

} // namespace Lists
