#include "agent/handlers/FtpServerHandler.h"

#include "common/Lua/QvLua.h"
#include "agent/handlers/support/HandlerUtils.h"

#include "libtessel/Socket/Qvcp/QvcpRouter.h"

#include <nlohmann/json.hpp>

using nlohmann::json;
using HandlerUtils::LuaArg;

namespace {

// A configuration is a JSON object, or nothing at all; anything else ends
// with the router's error answer before a script runs.
void checkShape(const json& data)
{
    if (!data.is_null())
        (void)data.get_ref<const json::object_t&>();
}

} // namespace

void FtpServerHandler::reconfigure(QvcpRequest& request, json& data)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    checkShape(data);
    json result = json::object();
    result["server"] = data.is_object() && data.contains("server") ? data["server"] : json();
    HandlerUtils::execLua(result, "QV.ftp.configure()", lua, lua["QV"]["ftp"]["configure"], {LuaArg::json(data)});
    HandlerUtils::answerPanel(request, result);
}

void FtpServerHandler::updateTls(QvcpRequest&, json& data)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    // The panel waits for no answer: the verdict goes to the log alone.
    json result = json::object();
    HandlerUtils::execLua(result, "QV.ftp.updateSSL()", lua, lua["QV"]["ftp"]["updateSSL"], {LuaArg::json(data)});
}

void FtpServerHandler::addRoutes(QvcpRouter& router)
{
    router.addCmd("QV.ftp.configure", true, &FtpServerHandler::reconfigure);
    router.addCmd("QV.ftp.updateSSL", true, &FtpServerHandler::updateTls);
}
