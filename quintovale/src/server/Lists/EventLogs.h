#pragma once
// The event log of one customer: the caller's own, or that of a direct
// sub-customer named by its customer number. Newest first unless sorted.

#include "server/Lists/List.h"

#include <map>

namespace Lists {

class EventLogs : public List {
public:
    EventLogs(DB::Connection& connection, const AuthSession* session, const TableQuery& query,
              std::string customerNumber = std::string());
    ~EventLogs() override = default;

    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    static const std::map<std::string, const char*> filterOptions;

private:
    std::string scope(Binds& binds) const;

    std::string customerNumber;
};

} // namespace Lists
