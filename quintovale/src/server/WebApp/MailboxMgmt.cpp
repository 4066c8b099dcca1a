#include "server/WebApp/AccountSettings.h"

#include "server/Objects/Core/HashedAhead.h"
#include "server/WebApp/Endpoints.h"
#include "server/WebApp/MailEndpoints.h"

#include "server/Objects/Mail/Mailbox.h"
#include "server/Session/WebSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <nlohmann/json.hpp>

namespace App {

namespace {

using nlohmann::json;

// Only the owner of one mailbox, logged in with its address, and only with
// the self-service right.
WebSession& mailboxOwner(HttpRequest& request)
{
    WebSession& session = webSession(request);
    if (session.getUserType() != UserInfo::USER_MAILBOX || !session.hasPermission(Rights::HOSTING_MAILBOX_LOGIN))
        throw Http::exception(Http::UNAUTHORIZED, "Not permitted for e-mail management.");
    return session;
}

// Anything left after the self-service keys refuses the whole change;
// null and empty containers are nothing.
bool leftOver(const json& body)
{
    if (body.is_null())
        return false;
    if (body.is_object() || body.is_array())
        return !body.empty();
    return true;
}

} // namespace

void MailboxMgmt::get(HttpRequest& request)
{
    WebSession& session = mailboxOwner(request);
    DB::Connection db = DbPool::getConnection();
    json data;
    {
        const Objects::Mailbox mailbox(db, static_cast<uint64_t>(session.getMailboxId()), session.getLanguage());
        data = mailbox.toJson();
    }
    for (const char* key : {"account", "bccInbound", "bccOutbound", "description", "id", "quotaMax", "selfService"})
        data.erase(key);
    if (auto limit = data.find("limit"); limit != data.end() && limit->is_object())
        limit->erase("editable");
    request.answer(HttpResponseJson(request, json{{"success", true}, {"data", data}}, Http::OK));
}

void MailboxMgmt::edit(HttpRequest& request, json& body)
{
    WebSession& session = mailboxOwner(request);
    // Before the connection is taken: see HashedAhead.
    const Objects::HashedAhead ahead(&Objects::Mailbox::hashPassword, body, {"password"});
    DB::Connection db = DbPool::getConnection();
    const uint64_t id = session.getMailboxId();
    inTransaction(db, [&] {
        Objects::Mailbox mailbox(db, id, session.getLanguage());
        const json changes = Objects::Mailbox::extractSelfServicePayload(body, 0);
        if (leftOver(body))
            throw basic_Object::InputException(I18n::gettext(session.getLanguage(), "Unexpected input"));
        mailbox.edit(changes);
        mailbox.save(db, session);
    });
    HttpResponse response(request);
    response.setStatus(Http::NO_CONTENT);
    request.answer(response);
}

} // namespace App
