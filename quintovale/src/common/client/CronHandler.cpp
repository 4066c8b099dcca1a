#include "common/client/CronHandler.h"

#include "common/Lua/QvLua.h"
#include "common/client/HandlerUtils.h"

#include "libtessel/Socket/Qvcp/QvcpRouter.h"

#include <nlohmann/json.hpp>

using nlohmann::json;
using HandlerUtils::LuaArg;

void CronHandler::cronUpdate(QvcpRequest& request, json& data)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    // A malformed request fails here, before any Lua call, and the router
    // answers it; the crontab stays as it was.
    const std::string& account = data.at("account").get_ref<const std::string&>();
    // The handler's own copy of the request: the crontab is moved out of it,
    // copied once into the answer.
    json crontab = data.contains("crontab") ? std::move(data["crontab"]) : json();
    const bool suspended = data.contains("suspended") ? data["suspended"].get<bool>() : json().get<bool>();
    std::string mail;
    if (data.is_object() && data.contains("mailto"))
        mail = data["mailto"].get<std::string>();

    json result{{"cronjobs", crontab}, {"account", account}};
    // The account is the peer's text: bounded in the log.
    std::string label = "QV.cron.update(";
    label.append(account, 0, 64);
    label.append(account.size() > 64 ? "...)" : ")");
    HandlerUtils::execLua(result, label, lua, lua["QV"]["cron"]["update"],
        {LuaArg::string(account), mail.empty() ? LuaArg::nil() : LuaArg::string(mail),
            crontab.is_null() ? LuaArg::nil() : LuaArg::json(std::move(crontab)), LuaArg::boolean(suspended)});
    HandlerUtils::answerPanel(request, result);
}

void CronHandler::addRoutes(QvcpRouter& router)
{
    router.addCmd("QV.cron.update", true, &CronHandler::cronUpdate);
}
