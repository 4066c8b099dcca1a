#include "server/WebApp/AccountSettings.h"
#include "server/WebApp/Endpoints.h"

#include "server/Objects/WebAuthn/Registration.h"
#include "server/Objects/WebAuthn/WebAuthn.h"
#include "server/Session/WebSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace App {

namespace {

// The right to manage one's own login factors.
WebSession& keyOwner(HttpRequest& request)
{
    WebSession& session = webSession(request);
    if (!session.hasPermission(Rights::PANEL_OWN_PASSWORD))
        throw Http::exception(Http::UNAUTHORIZED, "Not permitted");
    return session;
}

} // namespace

void Auth::WebAuthnList(HttpRequest& request)
{
    WebSession& session = keyOwner(request);
    DB::Connection db = DbPool::getConnection();
    json keys = json::array();
    for (const auto& key : Objects::WebAuthn::WebAuthn::getList(db, session.getUserId(), session.getLanguage())) {
        json entry = key;
        entry["id"] = session.encryptId(static_cast<uint32_t>(key.getId()));
        keys.push_back(std::move(entry));
    }
    request.answer(HttpResponseJson(request, json{{"success", true}, {"data", keys}}, Http::OK));
}

void Auth::WebAuthnAdd(HttpRequest& request, json& body)
{
    WebSession& session = keyOwner(request);
    DB::Connection db = DbPool::getConnection();
    Objects::WebAuthn::Registration registration(body, session.getLanguage());
    if (!body.contains("credentials")) {
        json challenge = registration.createChallenge(db, session);
        request.answer(HttpResponseJson(request, json{{"success", true}, {"data", challenge}}, Http::OK));
        return;
    }
    inTransaction(db, [&] { registration.save(db, session.getUserId(), request.getServerUrl("http")); });
    request.answer(HttpResponseJson(request, json{{"success", true}}, Http::OK));
}

void Auth::WebAuthnEdit(HttpRequest& request, json& body)
{
    WebSession& session = keyOwner(request);
    // The browser knows the keys only by their public ids; one that is no id
    // of this session's salt becomes 0, which matches no key.
    if (body.is_object())
        if (auto it = body.find("del"); it != body.end() && it->is_array())
            for (auto& id : *it)
                id = id.is_string() ? session.decryptId(id.get<std::string>()) : 0u;
    Objects::WebAuthn::Preferences preferences(body, session.getLanguage());
    DB::Connection db = DbPool::getConnection();
    inTransaction(db, [&] { preferences.save(db, session); });
    request.answer(HttpResponseJson(request, json{{"success", true}}, Http::OK));
}

} // namespace App
