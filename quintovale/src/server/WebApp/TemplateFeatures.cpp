#include "server/WebApp/AccountSettings.h"
#include "server/WebApp/Endpoints.h"

#include "server/Objects/Plans/Template.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

using nlohmann::json;

namespace App {

void TemplateFeatures::encryptBackupPlanIds(json& data, const UserInfo& session)
{
    if (!data.is_object() || !data.contains("backupPlans"))
        return;
    for (auto& plan : data["backupPlans"]) {
        if (!plan.is_object() || !plan.contains("id"))
            throw std::invalid_argument("backup plan without id");
        session.encryptId(plan, {"id"});
    }
}

void TemplateFeatures::get(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_PLANS);
    DB::Connection db = DbPool::getConnection();
    const Objects::TemplateFeatures features(db, *session);
    json answer = {{"success", true}, {"data", static_cast<json>(features)}};
    encryptBackupPlanIds(answer["data"], *session);
    request.answer(HttpResponseJson(request, answer, Http::OK));
}

} // namespace App
