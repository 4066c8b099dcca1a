#pragma once
// The event-log list view: entries of the session's customer (or of the
// sub-customer the filter names), newest first, one page of the list
// query, each as event-log JSON.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace DB {
class Connection;
}
class TableQuery;
class UserInfo;

namespace Lists {

class EventLogs {
public:
    // An empty customer filter means the session's own customer; a named
    // sub-customer is not offered by this build and is refused.
    EventLogs(DB::Connection& db, const UserInfo& session, const TableQuery& query, const std::string& customer);
    nlohmann::json query(DB::Connection& db) const;

private:
    const UserInfo& _session;
    const TableQuery& _query;
};

} // namespace Lists
