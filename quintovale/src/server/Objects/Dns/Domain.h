#pragma once
// DNS zones of hosting contracts, as far as the panel's search box finds
// them and a contract's deletion reaches them. Least form until the zone
// objects land here: only the search over the zones' names is built;
// removing a domain's subdomains and its zone is not part of this build, so
// a contract that still has domains is not removed from under them.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace DB {
class Connection;
}
class UserInfo;

namespace Objects {

class Domain {
public:
    Domain() = delete;

    // A page of the zones the user may see (through the rights on their
    // contracts, and for holders of (1, 7) the zones of every customer
    // below) whose name contains text literally, ordered by name. The group
    // {type "domains", title, data [entries], results (only on the first
    // page)}; null when the first page finds nothing.
    static nlohmann::json search(DB::Connection& db, const UserInfo& user, const std::string& text, uint32_t offset,
                                 uint32_t limit);

    // Removes the contract's domains with their subdomains and records the
    // zones' deletion for the DNS servers. NotInBuildError while the
    // contract has domains.
    static void deleteByAccount(DB::Connection& conn, uint64_t contractId);
};

} // namespace Objects
