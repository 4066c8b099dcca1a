#pragma once
// A hosting plan's permission group: the (module, permission) pairs that the
// plan hands to the customers of its contracts. Changes are collected per
// pair and written by one save; a group object serves one save of its plan
// on one thread.

#include "server/Objects/Core/Permissions.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

class UserInfo;
namespace DB {
class Connection;
}

namespace Objects {

class PermissionGroup {
public:
    // What a save does with a pair.
    enum PermissionAction : uint8_t { STORED = 0, ADD = 1, REMOVE = 2 };
    using Key = std::pair<Permissions::ModulePermission, Permissions::Permission>;

    // A new group, not yet stored.
    PermissionGroup(std::string name, std::string language);
    // The stored group with its pairs; basic_Object::NotFoundException when
    // there is none.
    PermissionGroup(DB::Connection& db, uint64_t id, std::string language);

    uint64_t id() const { return _id; }
    const std::string& name() const { return _name; }
    const std::map<Key, PermissionAction>& permissions() const { return _permissions; }

    void addPermission(Permissions::ModulePermission module, Permissions::Permission permission);
    void removePermission(Permissions::ModulePermission module, Permissions::Permission permission);
    void addPermission(Permissions::Pair right) { addPermission(right.module(), right.permission()); }
    void removePermission(Permissions::Pair right) { removePermission(right.module(), right.permission()); }

    // Inserts a new group under the caller's customer, then writes the
    // pending pairs in (module, permission) order.
    void save(DB::Connection& db, const UserInfo& user);
    // Deletes the group with its pairs and every customer's and user's link
    // to it: a later group must not inherit a link to this id.
    void remove(DB::Connection& db);

private:
    uint64_t _id = 0;
    std::string _language;
    std::string _name;
    std::map<Key, PermissionAction> _permissions;
};

} // namespace Objects
