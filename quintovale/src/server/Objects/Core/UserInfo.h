#pragma once
// The identity of the caller of one request: which customer and user act
// (and who really logged in when an administrator acts as another user),
// with which rights, language and time zone, and the per-customer key that
// turns object ids into opaque texts. The sessions fill it.

#include "server/Objects/Core/Permissions.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

namespace DB {
class Connection;
}

class UserInfo {
public:
    enum CRUD_t : uint8_t {
        CRUD_NONE = 0,
        CRUD_CREATE = 1,
        CRUD_READ = 2,
        CRUD_UPDATE = 4,
        CRUD_DELETE = 8,
        CRUD_ALL = 15,
    };
    enum UserType : uint32_t {
        USER_PANEL = 0,
        USER_MAILBOX = 1,
        USER_ONBOARDING = 2,
    };
    using PermissionPair = std::pair<Permissions::ModulePermission, Permissions::Permission>;

    UserInfo() = default;
    UserInfo(const UserInfo&) = default;
    UserInfo& operator=(const UserInfo&) = default;
    virtual ~UserInfo() = default;

    uint32_t getContactId() const { return _contactId; }
    uint32_t getCustomerId() const { return _customerId; }
    // Who acts is either a panel user (a row of USERS; the first-run
    // session acts as user 1) or a mailbox's web login (a row of
    // MAILBOXES). The two id spaces overlap, so each is handed out only
    // through its own getter: asking a mailbox login for a user id refuses
    // the request (Http::exception 401) instead of naming whichever panel
    // user has the mailbox's number, and the same holds the other way.
    uint32_t getUserId() const;
    uint32_t getMailboxId() const;
    uint32_t getUserType() const { return _userType; }
    bool isMailbox() const { return _userType == USER_MAILBOX; }
    const std::string& getUserName() const { return _userName; }
    const std::string& getFullUserName() const { return _fullUserName; }
    // The customer that really logged in: without a switch into another
    // customer, the acting one (a session kind that never switches leaves
    // the real one unset).
    uint32_t getRealCustomerId() const { return _realCustomerId != 0 ? _realCustomerId : _customerId; }
    // The user who really logged in; typed as getUserId.
    uint32_t getRealUserId() const;
    // Someone else logged in and acts as this user (never for a mailbox).
    bool actsForAnotherUser() const { return !isMailbox() && _realUserId != 0 && _realUserId != _userId; }
    const std::string& getRealUserName() const { return _realUserName; }
    const std::string& getRealFullUserName() const { return _realFullUserName; }
    const std::string& getLanguage() const { return _userLanguage; }
    const std::string& getTimeZone() const { return _timeZone; }
    const std::list<PermissionPair>& getPermissions() const { return _permissions; }
    uint8_t getCRUD() const { return _crud; }

    // The exact pair is in the permission list (no database access).
    bool hasPermission(Permissions::Pair right) const;
    // The database grants the right on that object to this customer and
    // user (or the user is its customer's main user and the customer holds
    // it).
    bool hasObjectPermission(DB::Connection& db, Permissions::Pair right, Permissions::ObjectType objectType,
                             uint32_t objectId) const;
    // The (module, permission) pairs the acting user may use on one object
    // (Permissions::getUserObjectPermissions); a session answers from the
    // rights it keeps between requests.
    using ObjectRights = std::vector<PermissionPair>;
    virtual ObjectRights objectPermissions(DB::Connection& db, Permissions::ObjectType objectType,
                                           uint64_t objectId) const;
    // The acting user holds (0, 0); asked of the database once per object.
    bool isMainUser(DB::Connection& db) const;
    // Every requested bit is in the CRUD mask; 0 bits always pass.
    bool hasCRUD(uint8_t bits) const { return (_crud & bits) == bits; }

    // The 6-character id text of this salt.
    std::string encryptId(uint32_t id) const;
    // The id, or 0 for a text that is no id of this salt.
    uint32_t decryptId(const std::string& text) const;
    // Replace the number (or text) at the key path in place; false and the
    // document unchanged when the path or the value's type does not fit.
    bool encryptId(nlohmann::json& document, const std::vector<std::string>& path) const;
    bool decryptId(nlohmann::json& document, const std::vector<std::string>& path) const;

    // The installation's fallback salt: the id key of customers without a
    // salt of their own. 14 random characters made once and kept in the
    // settings table; read once per process.
    static const std::string& fallbackSalt(DB::Connection& db);
    // Forgets the process's copy (tests that make a new database).
    static void resetFallbackSalt();

protected:
    std::string _cryptosalt;
    uint32_t _contactId = 0;
    uint32_t _customerId = 0;
    // U_ID, or MB_ID when _userType is USER_MAILBOX (see getUserId).
    uint32_t _userId = 0;
    uint32_t _userType = 0;
    std::string _userName;
    std::string _fullUserName;
    std::string _realFullUserName;
    uint32_t _realCustomerId = 0;
    uint32_t _realUserId = 0;
    std::string _realUserName;
    std::list<PermissionPair> _permissions;
    uint8_t _crud = 0;
    // 0 not asked yet, 1 no, 2 yes; read and written atomically
    // (isMainUser), as concurrent requests share one identity.
    alignas(std::atomic_ref<uint8_t>::required_alignment) mutable uint8_t _mainUser = 0;
    // The session's language as last copied from it.
    mutable std::string _userLanguage;
    std::string _timeZone;
};
