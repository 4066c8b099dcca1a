#include "common/client/ProclistHandler.h"

#include "common/client/HandlerUtils.h"
#include "common/client/ProcList.h"

#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"

using nlohmann::json;

void ProclistHandler::addRoutes(QvcpRouter& router)
{
    router.addCmd("proclist.get", true, [](QvcpRequest& request, json&) {
        HandlerUtils::answerPanel(request, json{{"success", true}, {"data", ProcList::get(true)}});
    });
    router.addCmd("proclist.user.get", true, [](QvcpRequest& request, json& data) {
        if (!data.is_object() || !data.contains("username") || !data["username"].is_string()) {
            HandlerUtils::answerPanel(request, json{{"success", false}, {"detail", "username missing or not a string"}});
            return;
        }
        json answer;
        try {
            answer = {{"success", true}, {"data", ProcList::getByUsername(data["username"].get<std::string>())}};
        } catch (const std::exception& e) {
            answer = {{"success", false}, {"detail", e.what()}};
        }
        HandlerUtils::answerPanel(request, answer);
    });
}
