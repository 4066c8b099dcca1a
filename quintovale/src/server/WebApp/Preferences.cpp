#include "server/WebApp/AccountSettings.h"
#include "server/WebApp/Endpoints.h"

#include "server/Objects/Core/HashedAhead.h"
#include "server/Objects/Customers/Contact.h"
#include "server/Objects/PanelMail/HtmlMail.h"
#include "server/Objects/Customers/Preferences.h"
#include "server/Objects/Users/User.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/WebSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/RegEx.h"

#include <nlohmann/json.hpp>

#include <cstdio>

using nlohmann::json;

namespace App {

namespace {

const char* const kV3ValuePattern = "(*UTF8)(?s)^(?=.{1,200}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";

const char* const kAlertSubject = "Account options modified";
const char* const kAlertBody =
    "Your account options at **[link](###URL###){raw}** have been modified:\n\n**###SETTING###**\n\nIP address: "
    "###IP###\nTime: ###TS###\n\n**If this was not you**: your access data may have been compromised. In this case, "
    "you should log in immediately and change your password.\n";

// The preferences are those of a panel user: a mailbox login's or a
// first-run session's user id names no row of USERS that is theirs.
WebSession& preferencesOwner(HttpRequest& request)
{
    WebSession& session = webSession(request);
    requirePanelUser(session);
    return session;
}

std::string replaceAll(std::string text, const std::string& what, const std::string& with)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

} // namespace

void Preferences::get(HttpRequest& request)
{
    WebSession& session = preferencesOwner(request);
    const auto show = RestApi1::parseShow(request, {"timezones"});
    DB::Connection db = DbPool::getConnection();
    Objects::Preferences form(db, session);
    json answer = {{"success", true}, {"data", static_cast<json>(form)}};
    Objects::Contact contact(db, session, session.getContactId());
    json c = contact;
    session.encryptId(c, {"id"});
    if (contact.isEditable())
        c["editable"] = true;
    answer["data"]["contact"] = std::move(c);
    if (show.count("timezones"))
        answer["data"]["timezones"] = form.getTimezones(db);
    request.answer(HttpResponseJson(request, answer, Http::OK));
}

void Preferences::edit(HttpRequest& request, json& body)
{
    WebSession& session = preferencesOwner(request);
    // Both slow: the new password's hash (see HashedAhead) and the current
    // one's check in edit run with no connection held.
    const Objects::HashedAhead ahead(&Objects::User::hashSecret, body, {"newPassword"});
    DB::Connection db = DbPool::getConnection();
    if (body.is_object() && body.size() == 1 && body.contains("props")) {
        saveProps(request, db, session, body["props"]);
        return;
    }
    Objects::Preferences form(db, session);
    db = DB::Connection();
    form.edit(body);
    db = DbPool::getConnection();
    const Objects::User& user = form.getUser();
    auto changed = [&](const char* name) { return form.isModified(name) || user.isModified(name); };
    // Both rights are checked before anything is written.
    if (changed("language") && !session.hasPermission(Rights::PANEL_OWN_LANGUAGE))
        throw Http::exception(Http::UNAUTHORIZED, "Not permitted to change language");
    if ((changed("newPassword") || changed("otp_enabled") || changed("otp_secret")) &&
        !session.hasPermission(Rights::PANEL_OWN_PASSWORD))
        throw Http::exception(Http::UNAUTHORIZED, "Not permitted to change password");

    inTransaction(db, [&] {
        if (changed("language"))
            session.changeLanguage(db, user.getLanguage());
        form.save(db, session);
        if (changed("timezone"))
            session.followUserTimeZone(db);
    });

    if (changed("activityAlert") || user.getActivityAlert()) {
        const std::string setting = form.getUser().getModifiedProperties(session.getLanguage());
        if (!setting.empty()) {
            try {
                const std::string& language = session.getLanguage();
                HtmlMail::Composed mail = HtmlMail::compose(db, request, static_cast<uint64_t>(session.getUserId()),
                    I18n::gettext(language, kAlertSubject),
                    replaceAll(I18n::gettext(language, kAlertBody), "###SETTING###", setting));
                // Sent with the connection given back (a slow sendmail child
                // would hold every writer behind it), before the answer.
                db = DB::Connection();
                mail.deliver();
            } catch (const std::exception& e) {
                Log::logf(Log::WARNING, 0, nullptr, 0, "Sending of notification mail failed: %s", e.what());
            }
        }
    }
    RestApi1::answerNoContent(request);
}

void Preferences::saveProps(HttpRequest& request, DB::Connection& db, const WebSession& session, const json& props)
{
    if (!props.is_object())
        throw Http::exception(Http::BAD_REQUEST, "Not an object");
    // Checked before the transaction: an unknown name leaves nothing stored.
    for (const auto& [name, value] : props.items())
        if (name != "gettingStarted")
            throw Http::exception(Http::BAD_REQUEST, "Unknown key: " + name.substr(0, 64));
    inTransaction(db, [&] {
        for (const auto& [name, value] : props.items())
            if (name == "gettingStarted")
                Objects::Preferences::setPref(db, session, Permissions::MOD_PANEL, 3, "1");
    });
    RestApi1::answerNoContent(request);
}

std::string Preferences::v3Text(const json& value)
{
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_boolean()) {
        text = value.get<bool>() ? "true" : "false";
    } else if (value.is_number_unsigned()) {
        text = std::to_string(value.get<uint64_t>());
    } else if (value.is_number_integer()) {
        text = std::to_string(value.get<int64_t>());
    } else if (value.is_number_float()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%f", static_cast<double>(static_cast<float>(value.get<double>())));
        text = buf;
    } else if (!value.is_null()) {
        throw Http::exception(Http::BAD_REQUEST, "Invalid value");
    }
    static const RegEx pattern(kV3ValuePattern, RegEx::DOLLAR_ENDONLY);
    if (!pattern.match(text))
        throw Http::exception(Http::BAD_REQUEST, "value: invalid input");
    return text;
}

void Preferences::editPreferencesV3(HttpRequest& request, json& body)
{
    WebSession& session = preferencesOwner(request);
    if (!body.is_object() || !body.contains("value"))
        throw Http::exception(Http::BAD_REQUEST, "Missing input");
    const std::string text = v3Text(body["value"]);
    DB::Connection db = DbPool::getConnection();
    Objects::Preferences::setV3Preference(db, session, request.getUriVars()["key"], text);
    RestApi1::answerNoContent(request);
}

} // namespace App
