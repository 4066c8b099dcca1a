#include "server/Objects/Panel/Onboarding.h"

#include "server/Objects/Customers/Contact.h"
#include "server/Objects/Panel/Panel.h"
#include "server/Objects/Users/User.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace Objects {

namespace {

const char* const kInvalidInput = "Invalid input";
const char* const kLogin = "^[a-zA-Z0-9][a-zA-Z0-9._-]{0,48}[a-zA-Z0-9]$";
const char* const kText1to256 = "(*UTF8)(?s)^(?=.{1,256}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kText1to64 = "(*UTF8)(?s)^(?=.{1,64}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kText0to50 = "(*UTF8)(?s)^(?=.{0,50}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kText0to128 = "(*UTF8)(?s)^(?=.{0,128}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kEmail = "(?is)(?=^.{0,128}$)^([a-z0-9+_&%=~-]([a-z0-9+_&%.=~-]{0,62}[a-z0-9+_&%=~-])?@(?:[a-z0-9]"
                           "(?:[a-z0-9-]*[a-z0-9])?\\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)?$";

// Whether user 1 of customer 1 exists and has no password; no row at all
// tells nothing.
enum class Admin { Missing, WithoutPassword, WithPassword };

Admin adminState(DB::Connection& db)
{
    auto st = db.prepare("SELECT U_PASSWORD FROM USERS WHERE U_CUSTOMERID=1 AND U_ID=1");
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        return Admin::Missing;
    return (row->isNull("U_PASSWORD") || row->string("U_PASSWORD")[0] == '\0') ? Admin::WithoutPassword
                                                                               : Admin::WithPassword;
}

} // namespace

std::atomic<bool> Onboarding::_onboarding{false};

Onboarding::Onboarding(const nlohmann::json& input, std::string lang) : Object(_rules, lang)
{
    _rules = {
        {"login", TYPE_STRING, nullptr, FLAG_REQUIRED, kInvalidInput, &_login, &Onboarding::login,
         FormCheck::regex(kLogin), {}},
        {"password", TYPE_STRING, nullptr, FLAG_REQUIRED, kInvalidInput, &_password, &Onboarding::password,
         FormCheck::regex(kText1to256), {}},
        {"otp", TYPE_GROUP, nullptr, 0, kInvalidInput, nullptr, {}, FormCheck::none(),
         {
             {"enabled", TYPE_BOOL, "U_OTPTYPE", 0, kInvalidInput, &_otpEnabled, &Onboarding::otp_enabled,
              FormCheck::none(), {}},
             {"description", TYPE_STRING, "U_OTPDESC", 0, kInvalidInput, &_otpDescription, &Onboarding::otp_description,
              FormCheck::regex(kText0to50), {}},
             {"secret", TYPE_STRING, nullptr, 0, kInvalidInput, &_otpSecret, &Onboarding::otp_secret,
              FormCheck::regex(kText1to64), {}},
         }},
        {"firstName", TYPE_STRING, nullptr, 0, kInvalidInput, &_firstName, &Onboarding::firstName,
         FormCheck::regex(kText0to128), {}},
        {"lastName", TYPE_STRING, nullptr, 0, kInvalidInput, &_lastName, &Onboarding::lastName,
         FormCheck::regex(kText0to128), {}},
        {"email", TYPE_STRING, nullptr, 0, kInvalidInput, &_email, &Onboarding::email, FormCheck::regex(kEmail), {}},
        {"allowCrashReports", TYPE_BOOL, nullptr, FLAG_REQUIRED, kInvalidInput, &_allowCrashReports,
         &Onboarding::allowCrashReports, FormCheck::none(), {}},
        {"allowServerInfo", TYPE_BOOL, nullptr, FLAG_REQUIRED, kInvalidInput, &_allowServerInfo,
         &Onboarding::allowServerInfo, FormCheck::none(), {}},
    };
    fromJson(input);
}

Onboarding::~Onboarding() = default;

bool Onboarding::flag(const char* name, bool& member, bool value)
{
    if (member != value || markAllModified)
        setModified(name);
    member = value;
    return true;
}

void Onboarding::save(DB::Connection& db, UserInfo& user)
{
    // The flag of this process may be stale: another path (the password
    // reset on the command line, another process) can have given the
    // administrator a password since it was set, and that password must not
    // be overwritten by a dialog anybody could have opened before.
    const Admin state = adminState(db);
    if (state == Admin::WithPassword)
        _onboarding.store(false);
    else if (state == Admin::WithoutPassword)
        _onboarding.store(true);
    if (state != Admin::WithoutPassword || !_onboarding.load())
        throw InputException(std::string(tr("Not in onboarding mode.")));

    User admin(db, 1UL, language);
    admin.login(_login);
    admin.password(_password);
    if (_otpEnabled) {
        admin.otp_enabled(true);
        admin.otp_description(_otpDescription);
        admin.otp_secret(_otpSecret);
    }
    admin.save(db, &user);

    if (!_firstName.empty() || !_lastName.empty() || !_email.empty()) {
        Contact contact(db, user, 1UL);
        if (!_firstName.empty())
            contact.firstName(_firstName);
        if (!_lastName.empty())
            contact.lastName(_lastName);
        if (!_email.empty())
            contact.email(_email);
        contact.save(db, user);
    }

    Panel panel(db, user.getLanguage());
    panel.sendCrashInfo(_allowCrashReports);
    panel.sendServerInfo(_allowServerInfo);
    panel.save(db);

    _onboarding.store(false);
}

void Onboarding::checkOnboarding(DB::Connection& db)
{
    switch (adminState(db)) {
    case Admin::WithoutPassword:
        _onboarding.store(true);
        break;
    case Admin::WithPassword:
        // A password given by another path ends onboarding mode here too,
        // so that no page offers the dialog any longer.
        _onboarding.store(false);
        break;
    case Admin::Missing:
        break;
    }
}

} // namespace Objects
