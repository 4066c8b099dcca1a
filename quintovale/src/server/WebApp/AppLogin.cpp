#include "server/WebApp/App.h"
#include "server/OAuth/OAuthAuthorize.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Session/LoginQueue.h"
#include "server/Session/WebSession.h"

#include "libtessel/DB/DbPool.h"

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <optional>

using nlohmann::json;

namespace App {

namespace {

std::string stringMember(const json& body, const char* key)
{
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The session's own, when an earlier step of this request made one.
WebSession* requestSession(HttpRequest& request)
{
    return dynamic_cast<WebSession*>(request.getSession());
}

} // namespace

void Login::login(HttpRequest& request, json& body)
{
    if (!body.is_object() || !body.contains("login"))
        throw Http::exception(Http::UNAUTHORIZED, "Missing 'login' field");

    // The login runs on the login queue, never on a job-queue worker: there
    // a flood of them would queue ahead of every cheap request. It is first
    // sorted into its lane there (two reads), then judged.
    if (LoginQueue::running() && !LoginQueue::onQueueThread()) {
        const std::string network = AuthSession::networkOf(request.getPeerAddr());
        LoginQueue::submit(request, LoginQueue::Lane::Arrived, network,
                           [body = std::move(body), network](HttpRequest& r) mutable {
                               bool known = false;
                               {
                                   DB::Connection db = DbPool::getConnection();
                                   auto auth = body.find("auth");
                                   known = WebSession::fromKnownPlace(
                                       db, stringMember(body, "login"), auth != body.end() ? &*auth : nullptr,
                                       r.getPeerAddr());
                               }
                               LoginQueue::submit(r, known ? LoginQueue::Lane::Known : LoginQueue::Lane::Other,
                                                  network, [body = std::move(body)](HttpRequest& sorted) mutable {
                                                      judge(sorted, body);
                                                  });
                           });
        return;
    }
    judge(request, body);
}

void Login::judge(HttpRequest& request, json& body)
{
    const std::string login = stringMember(body, "login");
    const std::string password = stringMember(body, "passwd");
    std::string language;
    if (const std::string lang = stringMember(body, "lang"); !lang.empty() && I18n::validLanguage(lang))
        language = lang;

    // An approval of an OAuth client's request: its fields are checked
    // before the user's credentials, and no browser session is opened.
    std::optional<OAuth::Authorize> grant;
    if (auto it = body.find("oauth"); it != body.end() && it->is_object()) {
        grant.emplace(*it);
        body.erase(it);
    }

    const json* extra = nullptr;
    if (auto it = body.find("auth"); it != body.end())
        extra = &*it;

    std::unique_ptr<WebSession> session;
    try {
        session = std::make_unique<WebSession>(request, login, password, extra, language, grant.has_value());
    } catch (const WebSession::AuthRequiredException& step) {
        request.answer(HttpResponseJson(request, json{{"success", true}, {"auth", step.getRequest()}},
                                        Http::UNAUTHORIZED));
        return;
    }

    json answer = {{"success", true}};
    if (!session->getAuthCookie().empty())
        answer["authCookie"] = session->getAuthCookie();
    if (!session->getDeviceCookie().empty())
        answer["deviceCookie"] = session->getDeviceCookie();
    if (grant) {
        DB::Connection db = DbPool::getConnection();
        answer["id"] = grant->approve(db, request, *session);
        request.answer(HttpResponseJson(request, answer, Http::OK));
        return;
    }
    if (session->passwordExpired())
        answer["changePassword"] = true;
    answer["id"] = session->sessionString();
    HttpResponseJson response(request, answer, Http::OK);
    response.addHeader("Set-Cookie", sessionCookie(request, session->cookieString()));
    request.answer(response);
}

void Login::sso(HttpRequest& request)
{
    if (!request.hasParam("token"))
        throw Http::exception(Http::BAD_REQUEST, I18n::gettext(request.getLanguage(), "missing token"));
    const std::string token = request.getParam("token", "^[a-zA-Z0-9]{64}$");
    WebSession session(request, "", token, nullptr, request.getLanguage(), false);
    HttpResponse response(request);
    response.setStatus(Http::FOUND);
    response.addHeader("Location", (*cfg)["http_url_prefix"] + "/?id=" + session.sessionString());
    response.addHeader("Set-Cookie", sessionCookie(request, session.cookieString()));
    request.answer(response);
}

void Login::logout(HttpRequest& request, json& body)
{
    WebSession* session = requestSession(request);
    if (!session) {
        session = new WebSession(request, body);
        request.setSession(session);
    }
    const std::string exitUrl = session->getExitUrl();
    session->logout();
    json answer = {{"success", true}};
    if (!exitUrl.empty())
        answer["data"] = {{"exitUrl", exitUrl}};
    request.answer(HttpResponseJson(request, answer, Http::OK));
}

void Session::check(HttpRequest& request)
{
    WebSession* session = requestSession(request);
    if (!session) {
        session = new WebSession(request);
        request.setSession(session);
    }
    request.answer(HttpResponseJson(request, json{{"success", true}, {"data", {{"timeout", session->getExpireSeconds()}}}},
                                    Http::OK));
}

void UserSession::login(HttpRequest& request, json& body)
{
    WebSession* session = requestSession(request);
    if (!session) {
        session = new WebSession(request, body);
        request.setSession(session);
    }
    if (!session->hasPermission(Rights::PANEL_CUSTOMERS))
        throw Http::exception(Http::UNAUTHORIZED, "Not permitted");
    if (!body.is_object() || !body.contains("user"))
        throw Http::exception(Http::UNAUTHORIZED, "Missing 'user' field");
    // A "user" that is no string ends here with the JSON library's type
    // error, before any lookup.
    const std::string login = body["user"].get<std::string>();
    // Only users of customers strictly below the caller's; the new session
    // remembers who really acts. No cookie: the caller's own session stays.
    WebSession target(request, *session, login);
    request.answer(HttpResponseJson(request, json{{"success", true}, {"id", target.sessionString()}}, Http::OK));
}

} // namespace App
