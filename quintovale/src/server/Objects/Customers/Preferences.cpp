/*
 * Lets a logged-in user change their own settings, and keeps the preferences stored apart from the
 * user row. A settings request passes through three steps: the constructor loads the user, edit
 * fills the form and hands the user object its share, and save checks the password and OTP parts
 * before writing through that user. The order matters, because save decides on the modified flags
 * and the password result that edit left behind. The static functions need no form and work
 * directly on their tables; those for preferences touch only rows of the session's user.
 */
#include "server/Objects/Customers/Preferences.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Users/User.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/DateTimeZone.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace Objects {

namespace {

// The lookahead limits the length in characters, not bytes, and combining marks count too: an "e"
// followed by a separate accent mark uses two of the 50. A mark must follow a base character, so a
// text cannot start with one. Unlike the two patterns below, this one accepts an empty text.
const char* const kDescription = "(*UTF8)(?s)^(?=.{0,50}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kSecret = "(*UTF8)(?s)^(?=.{1,64}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kPassword = "(*UTF8)(?s)^(?=.{1,256}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";

// At least 8 bytes with an ASCII lower-case letter, upper-case letter and
// digit each.
bool strongEnough(const std::string& password)
{
    bool lower = false, upper = false, digit = false;
    for (char c : password) {
        // Plain ASCII ranges, so the result does not depend on the locale. An umlaut in UTF-8 adds
        // two bytes to the length but counts as neither lower nor upper case. "Abcdefg1" passes
        // with exactly 8 bytes, "abcdefg1" lacks the upper-case letter.
        lower |= c >= 'a' && c <= 'z';
        upper |= c >= 'A' && c <= 'Z';
        digit |= c >= '0' && c <= '9';
    }
    return password.size() >= 8 && lower && upper && digit;
}

} // namespace

Preferences::Preferences(DB::Connection& conn, const UserInfo& session)
    : Object(_rules, session.getLanguage()), _user(conn, session.getUserId(), session.getLanguage())
{
    // Each rule ties a JSON member to its field, its setter and its format check; the members of
    // "otp" are nested under a group that has no field of its own.
    _rules = {
        {"activityAlert", TYPE_BOOL, nullptr, 0, "Invalid input", &_activityAlert, &Preferences::activityAlert,
         FormCheck::none(), {}},
        {"language", TYPE_STRING, nullptr, 0, "Invalid input", &_language, &Preferences::language,
         FormCheck::regex("^[a-z]{2}$"), {}},
        {"otp", TYPE_GROUP, nullptr, 0, "Invalid input", nullptr, {}, FormCheck::none(),
         {
             {"enabled", TYPE_BOOL, "U_OTPTYPE", 0, "Invalid input", &_otpEnabled, &Preferences::otp_enabled,
              FormCheck::none(), {}},
             {"description", TYPE_STRING, "U_OTPDESC", 0, "Invalid input", &_otpDescription,
              &Preferences::otp_description, FormCheck::regex(kDescription), {}},
             {"secret", TYPE_STRING, nullptr, 0, "Invalid input", &_otpSecret, &Preferences::otp_secret,
              FormCheck::regex(kSecret), {}},
             {"code", TYPE_STRING, nullptr, 0, "Invalid input", &_otpCode, &Preferences::otp_code,
              FormCheck::regex("^[0-9]{6}$"), {}},
         }},
        {"password", TYPE_STRING, nullptr, 0, "Invalid input", &_password, &Preferences::password,
         FormCheck::regex(kPassword), {}},
        {"newPassword", TYPE_STRING, nullptr, 0, "Invalid input", &_newPassword, &Preferences::newPassword,
         FormCheck::regex(kPassword), {}},
        {"timezone", TYPE_STRING, nullptr, 0, "Invalid input", &_timezone, &Preferences::timezone,
         FormCheck::regex("(?s)^(?=.{1,50}$)[[:print:]]*$"), {}},
    };
    // Starts from the stored state, so that a request without "otp" leaves _otpEnabled as the user
    // has it. _language and _timezone are not filled: they stay empty unless the request sends
    // them, and save relies on that for _language.
    _activityAlert = _user.getActivityAlert();
    _otpEnabled = _user.getOtpEnabled();
    _keysRequired = _user.getWebauthn();
}

bool Preferences::language(const std::string& v)
{
    // The pattern in the rules only asks for two lower-case letters; this refuses a well-formed
    // code that I18n does not accept, and leaves _language unchanged.
    if (!I18n::validLanguage(v)) {
        setError("language", std::vector<const char*>{}, tr("Invalid input"));
        return false;
    }
    return set("language", {}, _language, v);
}

void Preferences::edit(nlohmann::json& body)
{
    fromJson(body, JSON_PARTIAL, false);
    // Erasing by key throws on a JSON value that is not an object, hence the type test. "enabled"
    // stays in the group, since the user object takes the switch itself.
    if (body.contains("otp") && body["otp"].is_object()) {
        for (const char* key : {"code", "description", "secret"})
            body["otp"].erase(key);
    }
    body.erase("password");
    body.erase("newPassword");
    _user.edit(body);
    // Must come after _user.edit, which sets the modified flag, and before save gives the user a
    // new password, so that the check runs against the old one. The slow check stands last and is
    // skipped when nothing needs it: a change of language alone leaves _passwordRight false, and
    // save then does not look at it.
    _passwordRight = (_user.isModified("otp_enabled") || !_newPassword.empty()) && !_password.empty() &&
                     _user.checkPassword(_password);
}

void Preferences::save(DB::Connection& conn, UserInfo& session)
{
    // Texts in the language this request chose, if any.
    auto text = [this](const char* msg) -> std::string {
        return _language.empty() ? msg : I18n::gettext(_language, msg);
    };
    // True for a switch in either direction; together with _otpEnabled, which holds the requested
    // state, it tells turning on from turning off.
    const bool otpChanged = _user.isModified("otp_enabled");
    if (otpChanged && _otpEnabled) {
        if (_otpCode.empty())
            setError("otp_code", std::vector<const char*>{"otp", "code"}, text("Missing input"));
        if (_otpSecret.empty()) {
            setError("otp_secret", std::vector<const char*>{"otp", "secret"}, text("Missing input"));
        } else {
            // The secret has to be in the user before checkOtp below, so that the code is tested
            // against the new secret. Secret and description are passed on only here, when OTP is
            // being turned on.
            _user.otp_secret(_otpSecret);
            _user.otp_description(_otpDescription);
        }
        if (!_otpCode.empty() && !_user.checkOtp(_otpCode))
            setError("otp_code", std::vector<const char*>{"otp", "code"}, text("Wrong code"));
    }
    // Turning OTP off needs the current password as well, though neither code nor secret.
    if (otpChanged || !_newPassword.empty()) {
        if (_password.empty())
            setError("password", std::vector<const char*>{}, text("Missing input"));
        else if (!_passwordRight)
            setError("password", std::vector<const char*>{}, text("Wrong password"));
    }
    if (!_newPassword.empty()) {
        if (!strongEnough(_newPassword))
            setError("newPassword", std::vector<const char*>{}, text("Password requirements are not fulfilled"));
        else
            _user.password(_newPassword);
    }
    // The checks above collect their errors, so one answer can name several fields. Nothing has
    // been written to the database up to here; the new secret and password are only set in the
    // user object.
    throwOnError();

    _user.save(conn, &session);
    // Turning OTP off also removes the user's AUTHCOOKIES rows of type 0 that have no AC_FIDOID;
    // rows tied to one stay.
    if (otpChanged && !_otpEnabled) {
        uint32_t user = session.getUserId();
        auto s = conn.prepare("DELETE FROM AUTHCOOKIES WHERE AC_USERID=:1 AND AC_TYPE=0 AND AC_FIDOID IS NULL");
        s->bindUInt32(&user);
        s->execute();
    }
}

Preferences::operator nlohmann::json() const
{
    nlohmann::json otp = {{"enabled", _otpEnabled}};
    if (_otpEnabled)
        otp["description"] = _user.getOtpDescription();
    // Language and time zone are taken from the user, because the form's own fields are empty when
    // the request did not send them.
    return {{"activityAlert", _user.getActivityAlert()},
            {"language", _user.getLanguage()},
            {"otp", otp},
            {"timezone", _user.getTimezone()},
            {"webauthn", {{"required", _keysRequired}, {"devices", _user.getSecurityKeyCount()}}}};
}

nlohmann::json Preferences::getTimezones(DB::Connection& conn) const
{
    // Passing the user's current zone keeps it in the list even if it is an alias.
    return timezones(conn, _user.getTimezoneId());
}

std::string Preferences::getPref(DB::Connection& conn, const UserInfo& session, Permissions::ModulePermission module,
                                 uint32_t keyId)
{
    // The bind calls take addresses, so the module enum is first copied into a uint32_t.
    uint32_t user = session.getUserId(), m = module;
    auto s =
        conn.prepare("SELECT PREF_VALUE FROM PREFERENCES WHERE PREF_USERID=:1 AND PREF_MODULEID=:2 AND PREF_KEYID=:3");
    s->bindUInt32(&user);
    s->bindUInt32(&m);
    s->bindUInt32(&keyId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        return {};
    // A NULL value reads as an empty string, so a caller cannot tell it from a missing row.
    const char* v = row->string("PREF_VALUE");
    return v ? v : "";
}

void Preferences::setPref(DB::Connection& conn, const UserInfo& session, Permissions::ModulePermission module,
                          uint32_t keyId, const std::string& value)
{
    uint32_t user = session.getUserId(), m = module;
    bool exists;
    {
        auto s = conn.prepare(
            "SELECT PREF_VALUE FROM PREFERENCES WHERE PREF_USERID=:1 AND PREF_MODULEID=:2 AND PREF_KEYID=:3");
        s->bindUInt32(&user);
        s->bindUInt32(&m);
        s->bindUInt32(&keyId);
        s->execute();
        exists = s->fetchRow() != nullptr;
    }
    // The row is kept with NULL for an empty value, whereas setV3Preference deletes it.
    const char* v = value.empty() ? nullptr : value.c_str();
    if (exists) {
        auto s = conn.prepare(
            "UPDATE PREFERENCES SET PREF_VALUE=:1 WHERE PREF_USERID=:2 AND PREF_MODULEID=:3 AND PREF_KEYID=:4");
        // Binds follow the placeholder order of each statement: the value is :1 here but :4 in the
        // INSERT below.
        s->bindString(v);
        s->bindUInt32(&user);
        s->bindUInt32(&m);
        s->bindUInt32(&keyId);
        s->execute();
    } else {
        auto s = conn.prepare("INSERT INTO PREFERENCES (PREF_USERID, PREF_MODULEID, PREF_KEYID, PREF_VALUE) VALUES "
                              "(:1, :2, :3, :4)");
        s->bindUInt32(&user);
        s->bindUInt32(&m);
        s->bindUInt32(&keyId);
        s->bindString(v);
        s->execute();
    }
}

void Preferences::setV3Preference(DB::Connection& conn, const UserInfo& session, const std::string& key,
                                  const std::string& value)
{
    uint64_t user = session.getUserId();
    // Returns early, so the code below never stores an empty value; deleting a key that does not
    // exist changes nothing.
    if (value.empty()) {
        auto s = conn.prepare("DELETE FROM PREFERENCES_V3 WHERE PREF3_USERID=:1 AND PREF3_KEY=:2");
        s->bindUInt64(&user);
        s->bindString(key.c_str());
        s->execute();
        return;
    }
    bool exists;
    {
        auto s = conn.prepare("SELECT * FROM PREFERENCES_V3 WHERE PREF3_USERID=:1 AND PREF3_KEY=:2");
        s->bindUInt64(&user);
        s->bindString(key.c_str());
        s->execute();
        exists = s->fetchRow() != nullptr;
    }
    if (exists) {
        auto s = conn.prepare("UPDATE PREFERENCES_V3 SET PREF3_VALUE=:1 WHERE PREF3_USERID=:2 AND PREF3_KEY=:3");
        s->bindString(value.c_str());
        s->bindUInt64(&user);
        s->bindString(key.c_str());
        s->execute();
    } else {
        auto s = conn.prepare("INSERT INTO PREFERENCES_V3 (PREF3_USERID, PREF3_KEY, PREF3_VALUE) VALUES (:1, :2, :3)");
        s->bindUInt64(&user);
        s->bindString(key.c_str());
        s->bindString(value.c_str());
        s->execute();
    }
}

nlohmann::json Preferences::getV3Preference(DB::Connection& conn, const UserInfo& session)
{
    uint64_t user = session.getUserId();
    auto s = conn.prepare("SELECT PREF3_KEY, PREF3_VALUE FROM PREFERENCES_V3 WHERE PREF3_USERID=:1");
    s->bindUInt64(&user);
    s->execute();
    // Starting from an object makes a user without preferences yield {} instead of null.
    nlohmann::json out = nlohmann::json::object();
    while (DB::Row* row = s->fetchRow()) {
        const char* k = row->string("PREF3_KEY");
        const char* v = row->string("PREF3_VALUE");
        out[k ? k : ""] = v ? v : "";
    }
    return out;
}

nlohmann::json Preferences::timezones(DB::Connection& conn, uint64_t ownZoneId)
{
    auto s = conn.prepare("SELECT TZ_NAME FROM TIMEZONES WHERE TZ_LINK IS NULL OR TZ_ID=:1 ORDER BY TZ_NAME");
    s->bindUInt64(&ownZoneId);
    s->execute();
    // Taken once, so that all offsets in the list refer to the same moment.
    const Date now;
    nlohmann::json out = nlohmann::json::array();
    while (DB::Row* row = s->fetchRow()) {
        const std::string name = row->string("TZ_NAME") ? row->string("TZ_NAME") : "";
        DateTimeZone zone(name);
        short offset = 0, save = 0;
        std::string format, letter;
        zone.getConversionVars(now, &offset, format, &save, letter);
        // Standard offset and daylight saving are added: Berlin in summer has 60 and 60, giving
        // 120.
        nlohmann::json item = {{"name", name}, {"offset", static_cast<int>(offset) + static_cast<int>(save)}};
        // Numeric abbreviations ("+03", or "%z" in newer zone data, which
        // stands for the same) give no code.
        const bool numeric = format.empty() || format[0] == '+' || format[0] == '-' ||
                             format.find("%z") != std::string::npos;
        if (!numeric) {
            // The format may leave a place for the season's letter: "CE%sT" with "S" becomes
            // "CEST", and with an empty letter "CET".
            StringUtil::replaceAll("%s", letter, format);
            item["code"] = format;
        }
        out.push_back(std::move(item));
    }
    return out;
}

} // namespace Objects
