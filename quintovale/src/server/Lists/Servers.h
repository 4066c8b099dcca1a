#pragma once
// The managed servers the caller may see (customer and user both holding
// the server right on them), each as the server registry holds it.

#include "server/Lists/List.h"

#include <map>

namespace Lists {

class Servers : public List {
public:
    using List::List;
    ~Servers() override = default;

    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    static const std::map<std::string, const char*> filterOptions;
};

} // namespace Lists
