#pragma once
// The form through which a logged-in user changes their own settings
// (language, time zone, activity alert, password with the current one,
// one-time password as second factor), and the per-user settings kept
// apart from the user row: numbered preferences per module, free-form
// preferences by key, and the time zones a user may choose with their
// offsets now.

#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Users/User.h"

#include "libtessel/Util/Object/Object.h"

#include <cstdint>
#include <string>
#include <vector>

namespace DB {
class Connection;
}
class UserInfo;

namespace Objects {
class User;
}

namespace Objects {

class Preferences : public Object<Preferences> {
public:
    // The form of the session's user; the user's not-found exception when
    // the user is gone.
    Preferences(DB::Connection& conn, const UserInfo& session);
    ~Preferences() override = default;

    // Reads the request; what the user object itself stores (activity
    // alert, language, time zone, the OTP switch) goes on to it, the rest
    // stays for save. Removes the form's own members from body. Checks the
    // current password where the change needs it: a password check is slow,
    // and edit, unlike save, runs before the caller's transaction.
    void edit(nlohmann::json& body);
    // Refuses a current password that edit found wrong, checks the new
    // password and a new OTP secret with its code; stores everything
    // through the user, or nothing.
    void save(DB::Connection& conn, UserInfo& session);
    operator nlohmann::json() const override;
    nlohmann::json getTimezones(DB::Connection& conn) const;

    const User& getUser() const { return _user; }

    bool activityAlert(bool v) { return set("activityAlert", {}, _activityAlert, v); }
    bool language(const std::string& v);
    bool timezone(const std::string& v) { return set("timezone", {}, _timezone, v); }
    bool password(const std::string& v) { return set("password", {}, _password, v); }
    bool newPassword(const std::string& v) { return set("newPassword", {}, _newPassword, v); }
    bool otp_enabled(bool v) { return set("otp_enabled", {"otp", "enabled"}, _otpEnabled, v); }
    bool otp_description(const std::string& v)
    {
        return set("otp_description", {"otp", "description"}, _otpDescription, v);
    }
    bool otp_secret(const std::string& v) { return set("otp_secret", {"otp", "secret"}, _otpSecret, v); }
    bool otp_code(const std::string& v) { return set("otp_code", {"otp", "code"}, _otpCode, v); }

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

private:
    bool _activityAlert = false;
    std::string _language;
    std::string _newPassword;
    bool _otpEnabled = false;
    std::string _otpDescription, _otpSecret, _otpCode;
    std::string _password;
    bool _passwordRight = false;
    std::string _timezone;
    User _user;
    bool _keysRequired = false;
    std::vector<FormRules> _rules;
};

} // namespace Objects
