/*
 * Serves a user's own API keys: list, add, read, change and delete, with the key ids encrypted by
 * the session on their way out and decrypted on their way in. Each public handler first passes the
 * rights check, then takes a pooled connection or puts the work off. An add, and an edit that
 * needs the key check, run in two steps: the handler tries the input on a temporary key object,
 * then a continuation finds the session on the request again, builds the key anew from a copy of
 * the body and saves it in a transaction.
 */
#include "server/WebApp/AccountSettings.h"
#include "server/WebApp/Deferral.h"
#include "server/WebApp/Endpoints.h"

#include "server/Objects/Users/ApiKey.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/WebSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/Configuration.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

using nlohmann::json;

namespace App {

namespace {

// Every endpoint works on the caller's own keys and needs the right to
// hold API keys, checked before the database is touched.
WebSession& keyHolder(HttpRequest& request)
{
    WebSession& session = webSession(request);
    if (!session.hasPermission(Rights::PANEL_API))
        throw Http::exception(Http::UNAUTHORIZED, "Not permitted");
    return session;
}

// The session a deferred continuation finds on its request.
WebSession& heldSession(HttpRequest& request)
{
    // The cast gives null for a missing session as well as for one of another type, so the test
    // below covers both.
    auto* session = dynamic_cast<WebSession*>(request.getSession());
    if (!session)
        throw std::runtime_error("API key request without its session");
    return *session;
}

// Takes the encrypted form that list and add hand out, so it must be read with the caller's
// session.
uint32_t keyId(HttpRequest& request, const WebSession& session)
{
    return session.decryptId(request.getUriVars()["id"]);
}

void saveNew(HttpRequest& request, const json& body)
{
    WebSession& session = heldSession(request);
    Objects::ApiKey key(body, session.getLanguage());
    DB::Connection db = DbPool::getConnection();
    // The save comes before the response is built because the Location header needs the new key's
    // id.
    inTransaction(db, [&] { key.save(db, session); });
    HttpResponseJson response(request, json{{"success", true}}, Http::CREATED);
    response.addHeader("Location", (*cfg)["http_url_prefix"] + "/app/apikeys/" +
                                       session.encryptId(static_cast<uint32_t>(key.getId())));
    request.answer(response);
}

void saveChange(HttpRequest& request, uint32_t id, const json& body)
{
    WebSession& session = heldSession(request);
    DB::Connection db = DbPool::getConnection();
    inTransaction(db, [&] {
        // Loaded afresh inside the transaction, so the edit applies to the row as it is now, not
        // as it was before a delay.
        Objects::ApiKey key(db, id, session.getUserId(), session.getLanguage());
        key.edit(body);
        key.save(db, session);
    });
    RestApi1::answerNoContent(request);
}

} // namespace

void ApiKeys::list(HttpRequest& request)
{
    WebSession& session = keyHolder(request);
    DB::Connection db = DbPool::getConnection();
    // A named local because the bind takes its address; it must stay alive and unchanged until the
    // statement has run.
    uint32_t user = session.getUserId();
    // Made an array explicitly so that a user without keys gets an empty list, not null.
    json keys = json::array();
    auto st = db.prepare("SELECT * FROM APIKEYS WHERE AK_USERID=:1 ORDER BY AK_NAME");
    st->bindUInt32(&user);
    st->execute();
    while (DB::Row* row = st->fetchRow()) {
        Objects::ApiKey key(row, session.getLanguage());
        json entry = key;
        entry["id"] = session.encryptId(static_cast<uint32_t>(key.getId()));
        keys.push_back(std::move(entry));
    }
    request.answer(HttpResponseJson(request, json{{"data", keys}, {"success", true}}, Http::OK));
}

void ApiKeys::add(HttpRequest& request, json& body)
{
    WebSession& session = keyHolder(request);
    // Bad input is answered at once; the comparison with the stored keys
    // waits, without holding this worker, so that probing for keys that
    // exist is slow.
    Objects::ApiKey checked(body, session.getLanguage());
    // The body is captured by copy, since the continuation runs after this call and its reference
    // parameter are gone.
    Deferral::after(request, Objects::ApiKey::kKeyCheckDelaySeconds,
                    [body](HttpRequest& r) { saveNew(r, body); });
}

void ApiKeys::get(HttpRequest& request)
{
    WebSession& session = keyHolder(request);
    DB::Connection db = DbPool::getConnection();
    Objects::ApiKey key(db, keyId(request, session), session.getUserId(), session.getLanguage());
    request.answer(HttpResponseJson(request, json{{"data", static_cast<json>(key)}, {"success", true}}, Http::OK));
}

void ApiKeys::edit(HttpRequest& request, json& body)
{
    WebSession& session = keyHolder(request);
    const uint32_t id = keyId(request, session);
    bool delay = false;
    {
        // A trial run: this edited key is never saved and only tells whether the change needs the
        // delay. The inner block ends the connection's scope before saveChange takes its own or
        // the wait begins.
        DB::Connection db = DbPool::getConnection();
        Objects::ApiKey key(db, id, session.getUserId(), session.getLanguage());
        key.edit(body);
        delay = key.needsKeyCheck();
    }
    if (!delay) {
        saveChange(request, id, body);
        return;
    }
    Deferral::after(request, Objects::ApiKey::kKeyCheckDelaySeconds,
                    [id, body](HttpRequest& r) { saveChange(r, id, body); });
}

void ApiKeys::del(HttpRequest& request)
{
    WebSession& session = keyHolder(request);
    DB::Connection db = DbPool::getConnection();
    inTransaction(db, [&] {
        Objects::ApiKey key(db, keyId(request, session), session.getUserId(), session.getLanguage());
        key.del(db, session);
    });
    request.answer(HttpResponseJson(request, json{{"success", true}}, Http::OK));
}

} // namespace App
