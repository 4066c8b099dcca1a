#pragma once
// The panel's backup schedules, each with its run times, what it covers and
// how many contracts use it through their hosting plan. Schedules belong to
// the whole panel: no permission scope applies, the right to the list is
// checked by its route.

#include "server/Lists/List.h"

#include <map>

namespace Lists {

class BackupSchedules : public List {
public:
    using List::List;
    ~BackupSchedules() override = default;

    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    static const std::map<std::string, const char*> filterOptions;
};

} // namespace Lists
