#include "common/client/AccountHandler.h"

#include "common/Lua/QvLua.h"
#include "common/client/HandlerUtils.h"

#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Log.h"

using nlohmann::json;
using HandlerUtils::LuaArg;

namespace {

json copyOf(const json& data, const char* key)
{
    return data.is_object() && data.contains(key) ? data[key] : json();
}

void updateVhostConfig(QvcpRequest& request, json& data)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    Log::log(Log::DEBUG, 0, nullptr, 0, "Got vHost config request...");
    json result = json::object();
    for (const char* key : {"name", "server", "updatestatus"})
        result[key] = copyOf(data, key);
    const std::string name = data.at("name").get<std::string>();
    HandlerUtils::execLua(result, "QV.web.configureVHost(" + name + ")", lua, lua["QV"]["web"]["configureVHost"],
        {LuaArg::json(data)});
    HandlerUtils::answerPanel(request, result);
}

void disableVhostConfig(QvcpRequest&, json& data)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    Log::log(Log::DEBUG, 0, nullptr, 0, "Got vHost disable request...");
    json result = json::object();
    result["name"] = copyOf(data, "name");
    const std::string name = data.at("name").get<std::string>();
    // The panel expects no answer: the outcome is in the log only.
    HandlerUtils::execLua(result, "QV.web.disableVhostConfig(" + name + ")", lua,
        lua["QV"]["web"]["disableVhostConfig"], {LuaArg::json(data)});
}

} // namespace

void AccountHandler::addRoutes(QvcpRouter& router)
{
    router.addCmd("QV.web.vhostConfig", true, updateVhostConfig);
    HandlerUtils::addNotBuilt(router, "quota.request", true);
    router.addCmd("QV.web.disableVhostConfig", true, disableVhostConfig);
    HandlerUtils::addNotBuilt(router, "QV.webspace.exec", true);
}
