#include "server/WebApp/App.h"
#include "server/WebApp/Endpoints.h"

#include "server/Objects/Panel/Onboarding.h"
#include "server/Objects/Users/Otp.h"
#include "server/Session/WebSession.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace App {

void Onboarding::newSession(HttpRequest& request, json& body)
{
    {
        DB::Connection db = DbPool::getConnection();
        Objects::Onboarding::checkOnboarding(db);
    }
    if (!Objects::Onboarding::getOnboarding())
        throw Http::exception(Http::UNAUTHORIZED, I18n::gettext(request.getLanguage(), "Not in onboarding mode."));
    // A missing or non-text "lang" ends here with the JSON type error.
    const std::string language = body.at("lang").get<std::string>();
    std::string code;
    WebSession session(request, code, language);
    HttpResponseJson response(request,
        json{{"success", true}, {"data", {{"id", session.sessionString()}, {"code", code}, {"authorized", false}}}},
        Http::OK);
    response.addHeader("Set-Cookie", sessionCookie(request, session.cookieString()));
    request.answer(response);
}

void Onboarding::checkOtp(HttpRequest& request, json& body)
{
    webSession(request, body);
    auto secret = body.find("secret");
    auto code = body.find("code");
    if (secret == body.end() || code == body.end() || !secret->is_string() || !code->is_string())
        throw Http::exception(Http::BAD_REQUEST, "Bad input.");
    const bool valid = Otp::check(secret->get<std::string>(), code->get<std::string>(), Otp::TOTP);
    request.answer(HttpResponseJson(request, json{{"success", valid}}, Http::OK));
}

void Onboarding::save(HttpRequest& request, json& body)
{
    WebSession& session = webSession(request, body);
    if (session.getUserType() != UserInfo::USER_ONBOARDING || !Objects::Onboarding::getOnboarding())
        throw Http::exception(Http::UNAUTHORIZED, I18n::gettext(session.getLanguage(), "Not in onboarding mode."));
    // Only a session whose code was confirmed on the server's command line
    // holds the dialog's rights (the session layer grants (1, 8) and (1, 6)
    // to it then, nothing before); without this the first visitor of a
    // fresh panel could set its administrator.
    if (!session.hasPermission(Rights::PANEL_ADMIN))
        throw Http::exception(Http::UNAUTHORIZED, "Not permitted");
    DB::Connection db = DbPool::getConnection();
    // The body's "id" named the session; it is no member of the form, which
    // would refuse the whole dialog for it.
    if (body.is_object())
        body.erase("id");
    Objects::Onboarding form(body, session.getLanguage());
    form.save(db, session);
    WebSession::onboardingUpgrade(db, session);
    request.answer(HttpResponseJson(request, json{{"success", true}}, Http::OK));
}

} // namespace App
