#include "server/WebApp/AccountSettings.h"
#include "server/WebApp/Endpoints.h"

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Panel/ResellerSettings.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace App {

void Settings::get(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::PANEL_SETTINGS);
    DB::Connection db = DbPool::getConnection();
    Objects::ResellerSettings settings(db, session->getCustomerId(), session->getLanguage());
    json answer = {{"data", static_cast<json>(settings)}, {"success", true}};
    session->encryptId(answer["data"], {"tlsCertificate", "id"});
    // A changed panel certificate is presented on the browser's next
    // connection, so this one ends with the answer.
    request.closeAfterAnswer();
    request.answer(HttpResponseJson(request, answer, Http::OK));
}

void Settings::edit(HttpRequest& request, json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::PANEL_SETTINGS);
    DB::Connection db = DbPool::getConnection();
    Objects::ResellerSettings settings(db, session->getCustomerId(), session->getLanguage());
    session->decryptId(body, {"tlsCertificate"});
    settings.edit(body);
    settings.save(db, *session);
    const bool certificateChanged = settings.isModified("tlsCertificate");
    if (certificateChanged)
        msgBus.send(MessageBusTypes::PanelCertificateChanged, UUID(), nullptr);
    request.closeAfterAnswer();
    RestApi1::answerNoContent(request);
}

} // namespace App
