#pragma once
// The DNS templates and the external name servers of the caller's
// customer. Least form until the lists land here: building one fails with
// "not part of this build".

#include "server/Lists/List.h"
#include "server/Objects/NotInBuild.h"

#include <map>
#include <string>
#include <vector>

namespace Lists {

class DnsTemplates : public List {
public:
    DnsTemplates(DB::Connection& connection, const AuthSession* session, const TableQuery& query)
        : List(connection, session, query)
    {
        Objects::notInBuild("The DNS template list");
    }
    uint32_t count(DB::Connection&) { Objects::notInBuild("The DNS template list"); }
    nlohmann::json query(DB::Connection&) override { Objects::notInBuild("The DNS template list"); }

    inline static const std::vector<std::string> showOptions;
    inline static const std::vector<std::string> sortOptions{"name", "domainCount"};
    inline static const std::map<std::string, const char*> filterOptions;
};

class ExtDnsServers : public List {
public:
    ExtDnsServers(DB::Connection& connection, const AuthSession* session, const TableQuery& query)
        : List(connection, session, query)
    {
        Objects::notInBuild("The external DNS server list");
    }
    uint32_t count(DB::Connection&) { Objects::notInBuild("The external DNS server list"); }
    nlohmann::json query(DB::Connection&) override { Objects::notInBuild("The external DNS server list"); }

    inline static const std::vector<std::string> showOptions;
    inline static const std::vector<std::string> sortOptions{"name"};
    inline static const std::map<std::string, const char*> filterOptions;
};

} // namespace Lists
