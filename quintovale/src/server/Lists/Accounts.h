#pragma once
// The hosting-account list view as the navigation reads it: every hosting
// account the session's user may see. Least form until the list views land
// here: the view that walks the customer hierarchy and the object
// permissions is not part of this build, so the list it hands out is empty
// rather than a guess at what the user may see.

#include <nlohmann/json.hpp>

namespace DB {
class Connection;
}
class UserInfo;

namespace Lists {

class Accounts {
public:
    explicit Accounts(const UserInfo&) {}
    nlohmann::json query(DB::Connection&) const { return nlohmann::json::array(); }
};

} // namespace Lists
