#pragma once
// Least stand-ins for neighbours that the customer, contact, preference and
// single sign-on objects call before those neighbours exist: the request
// session's identity, the event-log writer, the reseller settings and the
// panel user. Each keeps only what these callers use and is replaced by the
// real class.

#include "libtessel/Util/Object/DbObject.h"

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <utility>

namespace DB {
class Connection;
class Row;
} // namespace DB

// In a namespace of their own: the real session, event-log and user
// classes of these names exist beside them until these objects move over.
namespace StandIns31 {

// The identity of a request session: acting customer and user, language,
// the permission list.
class UserInfo {
public:
    UserInfo(uint32_t customerId, uint32_t userId, std::string language,
             std::set<std::pair<uint32_t, uint32_t>> permissions = {})
        : _customerId(customerId), _userId(userId), _language(std::move(language)),
          _permissions(std::move(permissions))
    {
    }
    virtual ~UserInfo() = default;

    uint32_t getCustomerId() const { return _customerId; }
    uint32_t getUserId() const { return _userId; }
    const std::string& getLanguage() const { return _language; }
    bool hasPermission(uint32_t module, uint32_t permission) const
    {
        return _permissions.count({module, permission}) != 0;
    }

private:
    uint32_t _customerId;
    uint32_t _userId;
    std::string _language;
    std::set<std::pair<uint32_t, uint32_t>> _permissions;
};

// The event log: one LOG row per event, for the session's customer and user.
class DbLog {
public:
    static void log(DB::Connection& conn, const UserInfo& session, int module, int level, int event,
                    const std::string& message, const std::string& data);
};

} // namespace StandIns31

namespace StandIns31 {
class User;
}

namespace Objects {

using StandIns31::DbLog;
using StandIns31::User;
using StandIns31::UserInfo;

// A reseller's settings as far as customer creation and removal use them.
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

namespace StandIns31 {

// A panel user: login, password and contact from JSON, the main-user flag
// and its customer, its own settings (activity alert, language, time zone,
// one-time password, security-key requirement); a new user is inserted
// without a password (it cannot log in until the real user object sets
// one), a changed one gets its changed settings and a new password hash.
// The one-time password secret is held in memory only.
class User : public DbObject<User> {
public:
    User(const nlohmann::json& input, const std::string& language);
    User(DB::Connection& conn, uint64_t id, const std::string& language);
    User(DB::Connection& conn, DB::Row* row, const std::string& language);
    User(const User& other);
    ~User() override = default;

    operator nlohmann::json() const override;

    bool login(const std::string& v) { return set("login", {}, _login, v); }
    bool password(const std::string& v) { return set("password", {}, _password, v); }
    bool contact(uint64_t v) { return set("contact", {}, _contact, v); }
    bool activityAlert(bool v) { return set("activityAlert", {}, _activityAlert, v); }
    bool language(const std::string& v) { return set("language", {}, _language, v); }
    bool timezone(const std::string& v) { return set("timezone", {}, _timezone, v); }
    bool otp_enabled(bool v) { return set("otp_enabled", {"otp", "enabled"}, _otpEnabled, v); }
    bool otp_description(const std::string& v)
    {
        return set("otp_description", {"otp", "description"}, _otpDescription, v);
    }
    bool otp_secret(const std::string& v) { return set("otp_secret", {"otp", "secret"}, _otpSecret, v); }
    bool webauthn_enabled(bool v) { return set("webauthn_enabled", {"webauthn", "enabled"}, _webauthn, v); }

    void edit(const nlohmann::json& changes);
    // Whether clear matches the stored password ("{PBKDF2}" form only).
    bool checkPassword(const std::string& clear) const;
    static bool checkPassword(const std::string& clear, const std::string& stored);
    // A 6-digit time-based code of the base32 secret as it now stands,
    // 30-second steps, one step of tolerance either way.
    bool checkOtp(const std::string& code) const;
    static std::string totp(const std::string& base32Secret, int64_t step);

    bool getActivityAlert() const { return _activityAlert; }
    bool getOtpEnabled() const { return _otpEnabled; }
    bool getWebauthn() const { return _webauthn; }
    const std::string& getLanguage() const { return _language; }
    const std::string& getTimezone() const { return _timezone; }
    const std::string& getOtpDescription() const { return _otpDescription; }
    uint64_t getTimezoneId() const { return _timezoneId; }
    uint64_t getSecurityKeyCount() const { return _fidoCount; }

    uint64_t getId() const { return _id; }
    const std::string& getLogin() const { return _login; }
    uint64_t customerId() const { return _customerId; }
    void customerId(uint64_t id) { _customerId = id; }
    bool mainUser() const { return _mainUser; }
    void mainUser(bool on)
    {
        if (_id == 0)
            _mainUser = on;
    }

    // Inserts a new user (login must be unused among live users: "Name
    // already in use" under "login"), giving a main user the main-user
    // right.
    void save(DB::Connection& conn, UserInfo& session);

    static std::list<User> getUserList(DB::Connection& conn, uint64_t customerId, const std::string& sort,
                                       bool descending, const std::string& language);
    // Deletes the customer's users that are not its main user.
    static void deleteAdditional(DB::Connection& conn, uint64_t customerId);

private:
    void declare();
    void load(DB::Row* row);

    uint64_t _id = 0;
    uint64_t _customerId = 0;
    bool _mainUser = false;
    std::string _login;
    std::string _password;
    uint64_t _contact = 0;
    bool _activityAlert = false;
    std::string _language;
    std::string _timezone = "UTC";
    bool _otpEnabled = false;
    std::string _otpDescription;
    std::string _otpSecret;
    bool _webauthn = false;
    uint64_t _timezoneId = 0;
    uint64_t _fidoCount = 0;
    std::vector<FormRules> _rules;
};

} // namespace StandIns31
