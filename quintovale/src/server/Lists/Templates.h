#pragma once
// The hosting plans the caller's customer has defined, by name, each with
// the number of its backup plans and of the contracts made from it.

#include "server/Lists/List.h"

#include <map>

namespace Lists {

class Templates : public List {
public:
    using List::List;
    ~Templates() override = default;

    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    static const std::map<std::string, const char*> filterOptions;
};

} // namespace Lists
