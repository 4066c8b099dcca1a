#pragma once
// First-run state of the panel: while the main administrator (user 1 of
// customer 1) has no password, the panel is in onboarding mode and the
// pages offer the first-run dialog instead of a login. The flag is kept per
// process and refreshed from the database by checkOnboarding.
//
// The dialog's form gives the administrator a login, a password, optional
// one-time passwords, a name and address on its contact, and the panel's
// two report consents; save() stores them and ends onboarding mode.

#include "libtessel/Util/Object/Object.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <string>
#include <vector>

namespace DB {
class Connection;
}
class UserInfo;

namespace Objects {

class Onboarding : public Object<Onboarding> {
public:
    // Reads and checks the form; InputException with the field errors.
    Onboarding(const nlohmann::json& input, std::string language);
    ~Onboarding() override;

    // Stores the form. The state is read from the database again first:
    // once the administrator has a password, from whatever path, the form
    // is refused with "Not in onboarding mode." and the flag goes off, so a
    // stale flag of this process never overwrites that password.
    void save(DB::Connection& db, UserInfo& user);

    // Sets the flag from the database: on while user 1 of customer 1 has an
    // empty password, off once it has one; no such user leaves it as it is.
    static void checkOnboarding(DB::Connection& db);
    static bool getOnboarding() { return _onboarding.load(); }

    bool login(const std::string& v) { return set("login", {}, _login, v); }
    bool password(const std::string& v) { return set("password", {}, _password, v); }
    bool otp_enabled(bool v) { return flag("otp_enabled", _otpEnabled, v); }
    bool otp_description(const std::string& v)
    {
        return set("otp_description", {"otp", "description"}, _otpDescription, v);
    }
    bool otp_secret(const std::string& v) { return set("otp_secret", {"otp", "secret"}, _otpSecret, v); }
    bool firstName(const std::string& v) { return set("firstName", {}, _firstName, v); }
    bool lastName(const std::string& v) { return set("lastName", {}, _lastName, v); }
    bool email(const std::string& v) { return set("email", {}, _email, v); }
    bool allowCrashReports(bool v) { return flag("allowCrashReports", _allowCrashReports, v); }
    bool allowServerInfo(bool v) { return flag("allowServerInfo", _allowServerInfo, v); }

private:
    bool flag(const char* name, bool& member, bool value);

    std::vector<FormRules> _rules;
    std::string _login, _password;
    bool _otpEnabled = false;
    std::string _otpDescription, _otpSecret;
    std::string _firstName, _lastName, _email;
    bool _allowCrashReports = false;
    bool _allowServerInfo = false;

    static std::atomic<bool> _onboarding;
};

} // namespace Objects
