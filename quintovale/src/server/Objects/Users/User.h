#pragma once
// A panel user (table USERS) with what belongs to it elsewhere: its contact,
// time zone, main-user flag, login prefix, last login and security-key
// count. Built from the database or from request JSON, validated by its
// field rules; save() writes it, remove() marks it deleted, and the rights
// that may be granted to it are offered as a tree.

#include "server/Objects/Core/DbLog.h"

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace DB {
class Connection;
class Row;
} // namespace DB
class UserInfo;

namespace Objects {

class Contact;

class User : public DbObject<User> {
public:
    // Only the field rules, for the API document.
    explicit User(DescribeRules);
    // One parsed permission identifier; module and permission are filled by
    // the lookup in save().
    struct PermissionItem {
        std::string key;
        uint8_t objectType = 0;
        uint64_t objectId = 0;
        uint32_t module = 0;
        uint32_t permission = 0;
    };

    // By login within the session's customer; marks users the session may
    // not change through the user operations as read-only.
    User(DB::Connection& conn, const UserInfo& session, const std::string& login);
    // From a row of the lookup statement fetched elsewhere; columns other
    // than those of USERS may be missing.
    User(DB::Connection& conn, DB::Row* row, const std::string& language);
    // A new user; InputException with the field errors.
    User(const nlohmann::json& json, const std::string& language);
    // By id or by login in any customer.
    User(DB::Connection& conn, unsigned long id, const std::string& language);
    User(DB::Connection& conn, const std::string& login, const std::string& language);
    User(const User&) = delete;
    User& operator=(const User&) = delete;
    ~User() override;

    operator nlohmann::json() const override;

    // A partial change; fields given their current value are not changed.
    void edit(const nlohmann::json& json);
    void load(DB::Connection& conn, DB::Row* row);

    bool activityAlert(bool v) { return set("activityAlert", {}, _activityAlert, v); }
    bool login(const std::string& v) { return set("login", {}, _login, v); }
    bool password(const std::string& v) { return set("password", {}, _password, v); }
    bool contact(unsigned long v) { return set("contact", {}, _contact, static_cast<uint64_t>(v)); }
    bool status(const std::string& v) { return set("status", {}, _status, v); }
    bool forcePasswordChange(bool v) { return set("forcePasswordChange", {}, _forcePasswordChange, v); }
    bool language(const std::string& v) { return set("language", {}, _language, v); }
    bool timezone(const std::string& v) { return set("timezone", {}, _timezone, v); }
    bool otp_enabled(bool v) { return set("otp_enabled", {"otp", "enabled"}, _otpEnabled, v); }
    bool otp_description(const std::string& v)
    {
        return set("otp_description", {"otp", "description"}, _otpDescription, v);
    }
    bool otp_secret(const std::string& v) { return set("otp_secret", {"otp", "secret"}, _otpSecret, v); }
    bool webauthn_enabled(bool v) { return set("webauthn_enabled", {"webauthn", "enabled"}, _webauthn, v); }
    bool permissions_add(const std::vector<std::string>& v)
    {
        return set("permissions_add", {"permissions", "add"}, _permissionsAdd, v);
    }
    bool permissions_del(const std::vector<std::string>& v)
    {
        return set("permissions_del", {"permissions", "del"}, _permissionsDel, v);
    }

    // The user's own language (not the object's).
    const std::string& language() const { return _language; }
    uint64_t customerId() const { return _customerId; }
    void customerId(unsigned long id) { _customerId = id; }
    bool mainUser() const { return _mainUser; }
    // Only a user that is not stored yet can be made a main user.
    void mainUser(bool on)
    {
        if (_id == 0)
            _mainUser = on;
    }

    uint64_t getId() const { return _id; }
    uint64_t getCustomerId() const { return _customerId; }
    const std::string& getLogin() const { return _login; }
    const std::string& getLanguage() const { return _language; }
    const std::string& getTimezone() const { return _timezone; }
    uint64_t getTimezoneId() const { return _timezoneId; }
    const std::string& getOtpDescription() const { return _otpDescription; }
    const std::string& getInitialPassword() const { return _initPw; }
    const std::string& getPrefix() const { return _prefix; }
    uint64_t getContactId() const { return _contact; }
    const Contact* getContact() const { return _contactObject.get(); }
    bool getActivityAlert() const { return _activityAlert; }
    bool getOtpEnabled() const { return _otpEnabled; }
    bool getWebauthn() const { return _webauthn; }
    bool isReadOnly() const { return _readOnly; }
    uint64_t getSecurityKeyCount() const { return _fidoCount; }

    // True when password matches the stored text in the "{PBKDF2}" form or
    // one of the older forms still read ("$1$", "MY4:", "ct:"). An empty
    // password, a null, empty, damaged or unknown stored text: false.
    static bool checkPassword(const std::string& password, const char* stored);
    // The "{PBKDF2}" text of a new secret: 8 random salt bytes and
    // PasswordHash::newIterations. A save takes a password's from
    // HashedAhead: a handler hashes its body's password before its
    // transaction.
    static std::string hashSecret(const std::string& secret);
    bool checkPassword(const std::string& password) const;
    // Whether password is the stored password of the user with this id: an
    // empty password matches only an empty stored one; no row or a null
    // stored text matches nothing.
    // Its caller holds conn, so the check runs on the calling thread.
    static bool passwordMatches(DB::Connection& conn, uint32_t userId, const std::string& password);
    // A code of the user's time-based one-time password; false without a
    // secret or for an empty code.
    bool checkOtp(const std::string& code) const;

    // Inserts or updates the user. caller is null on the command line,
    // which may change but not create users.
    void save(DB::Connection& conn, const UserInfo* caller);
    // Marks an additional user deleted; a main user goes only with its
    // customer.
    void remove(DB::Connection& conn, const UserInfo* caller);
    // Whether this object's save locked the user or its remove removed it:
    // the caller then ends the user's browser sessions as a logout ends one
    // (WebSession::endUserSessions) once its transaction has committed, so
    // that a rolled-back lock ends nothing and no session row is held
    // locked across the caller's further work.
    bool endsSessions() const { return _sessionsToEnd; }

    // The live users of a customer; sort is "", "login", "firstname",
    // "lastname" or "lastLoginTime".
    static std::list<User> getUserList(DB::Connection& conn, unsigned long customerId, const std::string& sort,
                                       bool descending, const std::string& language);
    // The login prefix of the customer's additional users ("" for customer 1).
    static std::string getPrefix(DB::Connection& conn, unsigned long customerId);
    static bool loginUsed(DB::Connection& conn, const std::string& login);
    // InputException "Invalid/unknown timezone" for a name TIMEZONES lacks.
    static uint64_t getTimeZoneId(DB::Connection& conn, const std::string& zoneName, const std::string& language);
    // Deletes the rows of the customer's users other than its main user.
    static void deleteAdditional(DB::Connection& conn, unsigned long customerId);
    // Forgets kept initial passwords older than the kept period.
    static void cleanExpiredInitPws(DB::Connection& conn);
    // A new password-reset code and its stored form (only the hash is
    // stored). Made with no connection held: the hash is slow on purpose,
    // and made with the writer held it stopped every other write as long.
    struct ResetToken {
        std::string code;
        std::string stored;
    };
    static ResetToken newResetToken();
    // Stores token for this user; its code.
    std::string createResetToken(DB::Connection& conn, const ResetToken& token);
    // The same, and the creation time stored with it (PW_TS, whole
    // seconds), which the reset link carries in front of the code.
    std::string createResetToken(DB::Connection& conn, const ResetToken& token, time_t& createdAt);
    // The lines of the activity-alert mail for the security settings this
    // object changed.
    std::string getModifiedProperties(const std::string& language) const;

    // The rights of the caller's customer that may be granted to this user,
    // as a tree, and the identifiers of those this user holds.
    std::pair<nlohmann::json, nlohmann::json> getPermissions(DB::Connection& conn, const UserInfo& caller) const;
    // False at the first identifier that does not parse (copied into bad);
    // the items before it stay in items.
    static bool parsePermissions(const UserInfo& caller, const std::vector<std::string>& ids,
                                 std::vector<PermissionItem>& items, std::string& bad);

private:
    // checkPassword, on a hash thread or on the calling thread.
    static bool checkStored(const std::string& password, const char* stored, bool onHashThreads);
    void declare();
    void lookup(DB::Connection& conn, const char* condition, const std::function<void(DB::Statement&)>& bind,
                const std::string& what, const std::string& key);
    void checkQuota(DB::Connection& conn, const UserInfo& caller) const;
    void writeLog(DB::Connection& conn, const UserInfo* caller, DbLog::Event event, const char* message) const;

    uint64_t _id = 0;
    uint64_t _customerId = 0;
    bool _mainUser = false;
    bool _readOnly = false;
    bool _lastLoginKnown = false;
    Date _lastLoginTime{static_cast<time_t*>(nullptr)};
    std::string _lastLoginIp;
    std::unique_ptr<Contact> _contactObject;
    std::string _initPw;
    std::string _prefix;
    uint64_t _fidoCount = 0;
    uint64_t _timezoneId = 0;

    bool _activityAlert = false;
    std::string _login;
    std::string _password;
    uint64_t _contact = 0;
    std::string _status;
    // Set by a save that locked or a remove.
    bool _sessionsToEnd = false;
    bool _forcePasswordChange = false;
    std::string _language;
    std::string _timezone = "UTC";
    bool _otpEnabled = false;
    std::string _otpDescription;
    std::string _otpSecret;
    bool _webauthn = false;
    std::vector<std::string> _permissionsAdd;
    std::vector<std::string> _permissionsDel;
    std::vector<FormRules> _rules;
};

// Drops the nodes whose "children" are null or empty, after pruning those.
void _removeEmptyBranches(nlohmann::json& tree);

} // namespace Objects
