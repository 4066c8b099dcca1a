#pragma once
// A PHP template: a named set of php.ini variable definitions of one
// customer (PHPTEMPLATES). "default" always means template 1, the
// administrator's, from which every contract's php.ini is built.

#include <cstdint>
#include <string>

class UserInfo;
namespace DB {
class Connection;
}

namespace Objects {

class PhpTemplate {
public:
    // The caller's template of that name; NotFoundException for a name the
    // caller's customer has no template of ("default" only for its owner).
    static uint64_t getId(DB::Connection& db, const UserInfo& caller, const std::string& name);
};

} // namespace Objects
