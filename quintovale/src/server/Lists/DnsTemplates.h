#pragma once
// The DNS settings of a customer as two lists: its DNS templates with the
// number of zones made from each, and its external secondary name servers
// with the number of templates and zones that use each. Both hold only the
// rows of the session's own customer (no sub-customers).

#include "server/Lists/List.h"

#include <map>

namespace Lists {

class DnsTemplates : private List {
public:
    DnsTemplates(DB::Connection& connection, const AuthSession* session, const TableQuery& query);
    ~DnsTemplates() override = default;

    using List::useDefaultOrder;
    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    static const std::map<std::string, const char*> filterOptions;
};

class ExtDnsServers : public List {
public:
    using List::List;
    ~ExtDnsServers() override = default;

    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    static const std::map<std::string, const char*> filterOptions;
};

} // namespace Lists
