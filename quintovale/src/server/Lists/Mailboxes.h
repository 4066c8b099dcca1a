#pragma once
// The mailboxes and forward addresses of the contracts the caller may use
// for mail (right 2, 7 on the contract). The list's own statement picks the
// ids of one page; each entry is then the mailbox object as a read of it
// shows it, with its aliases, forwards, quota and traffic, and its id
// encrypted. Aliases and forward targets are searched, never listed as
// rows of their own.

#include "server/Lists/List.h"

#include <map>

namespace Lists {

class Mailboxes : public List {
public:
    // "customers" (right 1, 7): the mailboxes of every customer below the
    // caller's too, each marked with its customer.
    Mailboxes(DB::Connection& connection, const AuthSession* session, const TableQuery& query);
    ~Mailboxes() override = default;

    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    static const std::map<std::string, const char*> filterOptions;

private:
    // FROM and WHERE behind the scope, with the search when there is one;
    // binds the scope first.
    std::string fromWhere(Binds& binds) const;
};

} // namespace Lists
