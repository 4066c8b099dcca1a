#pragma once
// DNS zones of hosting contracts, as far as the panel's search box finds
// them. Least form until the zone objects land here: only the search over
// the zones' names is built.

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
};

} // namespace Objects
