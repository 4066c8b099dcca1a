#pragma once
// System account lookups and a JSON shape check. Stateless and safe on any
// thread: the lookups use the C library's reentrant functions with buffers of
// their own.

#include <list>
#include <string>
#include <sys/types.h>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

class Util {
public:
    Util() = delete;

    // Each throws std::runtime_error: "user not found" / "group not found",
    // or "<lookup> failed: <strerror>" when the account database fails.
    static std::tuple<uid_t, gid_t> getpwnam(const std::string& name); // (uid, primary gid)
    static gid_t getgrnam(const std::string& name);
    static std::string getgrgid(gid_t gid);
    static std::string getpwuid(uid_t uid);

    // True when value is an object with a member of each name (null values
    // count). An empty key list is true for any value. Never throws.
    static bool jsonContainsAll(const nlohmann::json& value, const std::list<const char*>& keys);
};
