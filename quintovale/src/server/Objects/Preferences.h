#pragma once
// Per-user settings kept apart from the user row: numbered preferences per
// module, free-form preferences by key, and the list of time zones a user
// may choose with their offsets now.

#include "server/Objects/Permissions.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace DB {
class Connection;
}
class UserInfo;

namespace Objects {

class Preferences {
public:
    // The stored value, or the empty string when there is none.
    static std::string getPref(DB::Connection& conn, const UserInfo& session, Permissions::ModulePermission module,
                               uint32_t keyId);
    // An empty value is stored as NULL.
    static void setPref(DB::Connection& conn, const UserInfo& session, Permissions::ModulePermission module,
                        uint32_t keyId, const std::string& value);

    // An empty value deletes the key. Key and value are checked by the
    // caller (at most 50 and 200 characters).
    static void setV3Preference(DB::Connection& conn, const UserInfo& session, const std::string& key,
                                const std::string& value);
    // All free-form preferences of the session's user as one object.
    static nlohmann::json getV3Preference(DB::Connection& conn, const UserInfo& session);

    // The selectable zones (every zone that is no alias, plus the user's
    // own zone ownZoneId) with "name", "offset" (minutes east of UTC now)
    // and, unless numeric, the abbreviation "code".
    static nlohmann::json timezones(DB::Connection& conn, uint64_t ownZoneId);
};

} // namespace Objects
