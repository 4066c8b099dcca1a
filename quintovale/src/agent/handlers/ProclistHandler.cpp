#include "agent/handlers/ProclistHandler.h"

#include "agent/handlers/support/HandlerUtils.h"
#include "agent/platform/ProcList.h"
#include "agent/QvcpAnswer.h"

#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"

using nlohmann::json;

namespace {

// Answers of panel tasks carry the request's "random" back.
void answer(QvcpRequest& request, json result)
{
    if (uint32_t random = client::Qvcp::requestRandom(request))
        result["random"] = random;
    HandlerUtils::answerPanel(request, result);
}

} // namespace

void ProclistHandler::addRoutes(QvcpRouter& router)
{
    router.addCmd("proclist.get", true, [](QvcpRequest& request, json&) {
        answer(request, json{{"success", true}, {"data", ProcList::get(true)}});
    });
    router.addCmd("proclist.user.get", true, [](QvcpRequest& request, json& data) {
        if (!data.is_object() || !data.contains("username") || !data["username"].is_string()) {
            answer(request, json{{"success", false}, {"detail", "username missing or not a string"}});
            return;
        }
        json result;
        try {
            result = {{"success", true}, {"data", ProcList::getByUsername(data["username"].get<std::string>())}};
        } catch (const std::exception& e) {
            result = {{"success", false}, {"detail", e.what()}};
        }
        answer(request, std::move(result));
    });
}
