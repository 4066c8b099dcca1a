#pragma once
// The least stand-in for the reseller settings, which customer creation
// and removal call before that object exists: the next suggested customer
// number and the removal of a reseller's row. Replaced by the real class.

#include <cstdint>
#include <string>

namespace DB {
class Connection;
} // namespace DB
class UserInfo;

namespace Objects {

class ResellerSettings {
public:
    ResellerSettings(DB::Connection& conn, uint64_t customerId, const std::string& language);
    ~ResellerSettings() = default;

    // Moves the next suggested customer number past number; a failing
    // update is ignored.
    void updateCid(DB::Connection& conn, uint64_t number);
    // Deletes the customer's reseller row.
    void remove(DB::Connection& conn, const UserInfo& session);

private:
    uint64_t _customerId;
    bool _exists = false;
    uint64_t _increment = 1;
    bool _random = false;
};

} // namespace Objects
