#pragma once
// Rights of customers and users as rows: granting, withdrawing, copying and
// the effective rights that result. A right is a (module, permission) pair,
// global or bound to one object (a hosting contract, a managed server).
// Every operation runs on the caller's connection and inside the caller's
// transaction; none begins one of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace DB {
class Connection;
}

class Permissions {
public:
    // Plain numbers: modules and permissions of other subsystems are
    // numbered in their own code.
    using ModulePermission = uint32_t;
    using Permission = uint32_t;
    using ObjectType = uint32_t;

    static constexpr ModulePermission MOD_MAINUSER = 0;
    static constexpr ModulePermission MOD_PANEL = 1;
    static constexpr ModulePermission MOD_HOSTING = 2;
    static constexpr ModulePermission MOD_SERVER = 3;
    // Permission 0 of a module on an object: the object belongs to the
    // holder's scope. Module 0 permission 0: the customer's main user.
    static constexpr Permission PERM_MARKER = 0;
    static constexpr ObjectType OBJ_NONE = 0;
    static constexpr ObjectType OBJ_HOSTINGCONTRACT = 1;
    static constexpr ObjectType OBJ_SERVER = 2;

    Permissions() = delete;

    // One right of a customer or user set; no type and id for a global one.
    struct Right {
        ModulePermission module;
        Permission permission;
        std::optional<ObjectType> objectType;
        std::optional<uint64_t> objectId;
    };
    // The customer set: group rights not negated for the same scope, plus
    // direct grants.
    static std::vector<Right> customerSet(DB::Connection& conn, uint64_t customerId);
    // The user set: group rights and direct rows.
    static std::vector<Right> userSet(DB::Connection& conn, uint64_t userId);
    // Either side without object type, or the same object on both.
    static bool scopesCompatible(const Right& a, const Right& b);

    // Grants (negative false) or withdraws a group's right (negative true)
    // for a customer; an existing row for the same right flips its flag.
    // Object type 0 with object id 0 is a global right. DB::DBException
    // "Invalid customer id" when the customer does not exist.
    static void addCustomerPermission(DB::Connection& conn, ModulePermission module, Permission permission,
                                      ObjectType objectType, uint32_t objectId, uint32_t customerId, bool negative);
    // A global right of a user; DB::DBException "Invalid user id".
    static void addUserPermission(DB::Connection& conn, ModulePermission module, Permission permission,
                                  uint32_t userId);
    // An object right of a user, with the module's marker on the object.
    static void addUserPermission(DB::Connection& conn, ModulePermission module, Permission permission,
                                  ObjectType objectType, uint32_t objectId, uint32_t userId);
    // True when a row went.
    static bool delUserPermission(DB::Connection& conn, ModulePermission module, Permission permission,
                                  uint32_t userId);
    // True when the right's row went; the marker goes with the module's
    // last right on the object.
    static bool delUserPermission(DB::Connection& conn, ModulePermission module, Permission permission,
                                  ObjectType objectType, uint32_t objectId, uint32_t userId);

    // The (module, permission) pairs the user may use on one object.
    static std::vector<std::pair<ModulePermission, Permission>>
    getUserObjectPermissions(DB::Connection& conn, ObjectType objectType, uint64_t objectId, uint64_t customerId,
                             uint64_t userId);
    // Whether the user holds the pair in any compatible scope.
    static bool hasUserPermission(DB::Connection& conn, uint64_t customerId, uint64_t userId, ModulePermission module,
                                  Permission permission);
    // The right named key that the customer holds (for the object when
    // objectType or objectId is not 0, else globally); fills module and
    // permission and whether the user holds it too. False: outputs untouched.
    static bool lookup(DB::Connection& conn, uint64_t customerId, uint64_t userId, const std::string& key,
                       ObjectType objectType, uint64_t objectId, ModulePermission& module, Permission& permission,
                       bool& held);

    // Everything of the module on an object that goes away.
    static void deleteObjectPermissions(DB::Connection& conn, ModulePermission module, ObjectType objectType,
                                        uint32_t objectId);
    static void addCustomerToGroup(DB::Connection& conn, ObjectType objectType, uint32_t objectId,
                                   uint64_t customerId, uint64_t groupId);
    static void deleteGroupCustomer(DB::Connection& conn, ObjectType objectType, uint32_t objectId,
                                    uint64_t customerId);
    static void deleteCustomerPermissions(DB::Connection& conn, ObjectType objectType, uint32_t objectId,
                                          uint64_t customerId);
    static void copyCustomerPermissionsToUser(DB::Connection& conn, ObjectType objectType, uint32_t objectId,
                                              uint64_t customerId, uint64_t userId);
    static void copyGroupPermissionsToUser(DB::Connection& conn, ObjectType objectType, uint32_t objectId,
                                           uint64_t customerId, uint64_t groupId, uint64_t userId);
};
