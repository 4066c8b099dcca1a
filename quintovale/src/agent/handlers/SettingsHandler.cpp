#include "agent/handlers/SettingsHandler.h"

#include "agent/handlers/support/HandlerUtils.h"
#include "common/Lua/QvLua.h"

#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

void SettingsHandler::addRoutes(QvcpRouter& router)
{
    router.addCmd("QV.panel.settings", true, [](QvcpRequest& r, json& d) { settingsChange(r, d); });
}

void SettingsHandler::settingsChange(QvcpRequest&, json& data)
{
    if (!data.is_object() || !data.contains("crashReportEnabled"))
        return;
    // get<bool> refuses any other type with the library's type error.
    const bool enabled = data["crashReportEnabled"].get<bool>();
    QvLua::State& lua = HandlerUtils::workerLua();
    json result = json::object();
    HandlerUtils::execLua(result, "QV.panel.settings()", lua, lua["QV"]["panel"]["settings"],
        {HandlerUtils::LuaArg::json(json{{"crashReportEnabled", enabled}})});
    if (!result.value("status", false))
        Log::log(Log::ERR, 0, nullptr, 0,
            "Panel settings not applied: " + result.value("msg", std::string("unknown reason")).substr(0, 256));
    else
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Crash reports %s", enabled ? "enabled" : "disabled");
}
