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
    // The numbers as the rows hold them: a pair read from a row or a
    // client is checked against the rows, never written in code (Rights
    // below names every pair the code checks or grants).
    using ModulePermission = uint32_t;
    using Permission = uint32_t;
    using ObjectType = uint32_t;

    static constexpr ModulePermission MOD_MAINUSER = 0;
    static constexpr ModulePermission MOD_PANEL = 1;
    static constexpr ModulePermission MOD_HOSTING = 2;
    static constexpr ModulePermission MOD_SERVER = 3;
    static constexpr ModulePermission MOD_LINKS = 6;
    static constexpr ModulePermission MOD_ONBOARDING = 8;
    // Permission 0 of a module on an object: the object belongs to the
    // holder's scope. Module 0 permission 0: the customer's main user.
    static constexpr Permission PERM_MARKER = 0;
    static constexpr ObjectType OBJ_NONE = 0;
    static constexpr ObjectType OBJ_HOSTINGCONTRACT = 1;
    static constexpr ObjectType OBJ_SERVER = 2;

    // One (module, permission) pair as the code names it. Only Rights makes
    // one from numbers, so a check or grant with a mistyped digit does not
    // compile; fromRow takes a pair that rows or a client named (a right
    // found by its key, a row of the permission tree).
    class Pair {
    public:
        constexpr ModulePermission module() const { return _module; }
        constexpr Permission permission() const { return _permission; }
        friend constexpr bool operator==(const Pair&, const Pair&) = default;
        static Pair fromRow(ModulePermission module, Permission permission) { return Pair(module, permission); }

    private:
        friend struct Rights;
        constexpr Pair(ModulePermission module, Permission permission) : _module(module), _permission(permission) {}
        ModulePermission _module;
        Permission _permission;
    };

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
    // The same for a right the code names.
    static void addCustomerPermission(DB::Connection& conn, Pair right, ObjectType objectType, uint32_t objectId,
                                      uint32_t customerId, bool negative)
    {
        addCustomerPermission(conn, right.module(), right.permission(), objectType, objectId, customerId, negative);
    }
    static void addUserPermission(DB::Connection& conn, Pair right, uint32_t userId)
    {
        addUserPermission(conn, right.module(), right.permission(), userId);
    }
    static void addUserPermission(DB::Connection& conn, Pair right, ObjectType objectType, uint32_t objectId,
                                  uint32_t userId)
    {
        addUserPermission(conn, right.module(), right.permission(), objectType, objectId, userId);
    }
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
    static bool hasUserPermission(DB::Connection& conn, uint64_t customerId, uint64_t userId, Pair right)
    {
        return hasUserPermission(conn, customerId, userId, right.module(), right.permission());
    }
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

// Every right the product checks or grants, with what it allows. Rights on
// an object (type 1 a hosting contract, 2 a managed server) are granted per
// object; the others are global. The numbers are those of table
// PERMISSIONS and of the rows made before it named them.
struct Rights {
    // Everything the user's customer holds: the customer's main user.
    static constexpr Permissions::Pair MAIN_USER{0, 0};

    // Logging in to the web panel (PNL_LOGIN).
    static constexpr Permissions::Pair PANEL_LOGIN{1, 1};
    // Using the REST API with a key, and its documentation (PNL_API).
    static constexpr Permissions::Pair PANEL_API{1, 2};
    // Reading the customer's event log.
    static constexpr Permissions::Pair PANEL_EVENT_LOG{1, 3};
    // Changing one's own password and one-time-password settings.
    static constexpr Permissions::Pair PANEL_OWN_PASSWORD{1, 4};
    // Changing one's own language.
    static constexpr Permissions::Pair PANEL_OWN_LANGUAGE{1, 5};
    // Managing the users and contacts of one's own customer.
    static constexpr Permissions::Pair PANEL_USERS{1, 6};
    // Managing sub-customers and acting for them (X-Customer-ID,
    // X-User-Name; their contracts, zones, contacts and event logs).
    static constexpr Permissions::Pair PANEL_CUSTOMERS{1, 7};
    // Administering the panel: maintenance mode, extensions, the panel
    // host's own figures (PNL_ADMIN).
    static constexpr Permissions::Pair PANEL_ADMIN{1, 8};
    // The panel's settings and news feeds.
    static constexpr Permissions::Pair PANEL_SETTINGS{1, 9};
    // Reports.
    static constexpr Permissions::Pair PANEL_REPORTS{1, 10};
    // Receiving notices of certificates about to expire (PNL_TLS_EXPIRY).
    static constexpr Permissions::Pair PANEL_TLS_EXPIRY{1, 12};

    // On a contract: the contract belongs to the holder's scope (HST_OBJ).
    static constexpr Permissions::Pair HOSTING_CONTRACT{2, 0};
    // Making and changing the hosting contracts of sub-customers.
    static constexpr Permissions::Pair HOSTING_CUSTOMER_CONTRACTS{2, 1};
    // Hosting plans (contract templates).
    static constexpr Permissions::Pair HOSTING_PLANS{2, 2};
    // On a contract: its web space, subdomains, protected directories,
    // SSH keys, web backups and the file manager.
    static constexpr Permissions::Pair HOSTING_WEBSPACE{2, 3};
    // On a contract: granted with FTP accounts (a copy of HOSTING_FTP);
    // no route checks it on its own.
    static constexpr Permissions::Pair HOSTING_FTP_FILES{2, 4};
    // On a contract: FTP accounts, and commands or a terminal in the web
    // space.
    static constexpr Permissions::Pair HOSTING_FTP{2, 5};
    // On a contract: databases, their dumps and database backups.
    static constexpr Permissions::Pair HOSTING_DATABASES{2, 6};
    // On a contract: mailboxes and mail backups.
    static constexpr Permissions::Pair HOSTING_MAIL{2, 7};
    // On a contract: external domains and DNS zones.
    static constexpr Permissions::Pair HOSTING_DOMAINS{2, 8};
    // On a contract: applications.
    static constexpr Permissions::Pair HOSTING_APPS{2, 9};
    // Reselling: contracts with a reseller role, and their settings.
    static constexpr Permissions::Pair HOSTING_RESELLING{2, 10};
    // On a contract: cron jobs.
    static constexpr Permissions::Pair HOSTING_CRON{2, 11};
    // TLS certificates.
    static constexpr Permissions::Pair HOSTING_TLS{2, 12};
    // PHP templates and settings.
    static constexpr Permissions::Pair HOSTING_PHP{2, 13};
    // A mailbox's own web login (HST_MAIL_LOGIN).
    static constexpr Permissions::Pair HOSTING_MAILBOX_LOGIN{2, 14};
    // On a contract: backups and restores.
    static constexpr Permissions::Pair HOSTING_BACKUP{2, 15};
    // On a contract: site builder sites.
    static constexpr Permissions::Pair HOSTING_SITEBUILDER{2, 16};
    // On a contract: the web shell (HST_OBJ_WEBSHELL).
    static constexpr Permissions::Pair HOSTING_WEBSHELL{2, 17};

    // On a server: the server belongs to the holder's scope (SRV_OBJ).
    static constexpr Permissions::Pair SERVER_OBJECT{3, 0};
    // Managed servers, their services, DNS templates, backup storages and
    // schedules.
    static constexpr Permissions::Pair SERVER_SERVERS{3, 1};
    // Adding servers, and terminals on servers.
    static constexpr Permissions::Pair SERVER_TERMINAL{3, 2};
    // On a server: using it (its web server, statistics, terminal, backup
    // storages), and placing contracts on it.
    static constexpr Permissions::Pair SERVER_USE{3, 3};
    // On a server: granted with every server; no route checks them yet.
    static constexpr Permissions::Pair SERVER_USE_4{3, 4};
    static constexpr Permissions::Pair SERVER_USE_5{3, 5};
    // Resellers' settings.
    static constexpr Permissions::Pair SERVER_RESELLERS{3, 7};
    // DNS management; on a server: its name server (SRV_OBJ_DNS).
    static constexpr Permissions::Pair SERVER_DNS{3, 8};

    // Custom links.
    static constexpr Permissions::Pair LINKS_CUSTOM{6, 1};
    // The first-run (onboarding) dialog.
    static constexpr Permissions::Pair ONBOARDING{8, 1};

    // A right a customer holds by a contract that has the feature (the
    // contract's marker, or one of its features' rights): a caller without
    // such a contract of its own gets it by acting for the contract's
    // customer.
    static constexpr bool perContract(Permissions::Pair right)
    {
        for (Permissions::Pair p : {HOSTING_CONTRACT, HOSTING_WEBSPACE, HOSTING_FTP_FILES, HOSTING_FTP,
                                    HOSTING_DATABASES, HOSTING_MAIL, HOSTING_DOMAINS, HOSTING_APPS, HOSTING_CRON,
                                    HOSTING_BACKUP, HOSTING_SITEBUILDER, HOSTING_WEBSHELL})
            if (p == right)
                return true;
        return false;
    }
};
