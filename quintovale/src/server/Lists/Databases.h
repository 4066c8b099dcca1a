#pragma once
// The customer databases of the contracts the caller may use for databases
// (right 2, 6 on the contract), with their database service. The logins
// the system makes for itself (internal rows) are never shown. Each entry
// is the database object's JSON form with its id encrypted.

#include "server/Lists/List.h"

#include <map>

namespace Lists {

class Databases : public List {
public:
    // "customers" (right 1, 7): the databases of every customer below the
    // caller's too, each marked with its customer.
    Databases(DB::Connection& connection, const AuthSession* session, const TableQuery& query);
    ~Databases() override = default;

    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    // "active" is taken and checked, and restricts nothing: a database row
    // has no such state.
    static const std::map<std::string, const char*> filterOptions;

private:
    // FROM and WHERE behind the scope, with the search when there is one;
    // binds the scope first.
    std::string fromWhere(Binds& binds) const;
};

} // namespace Lists
