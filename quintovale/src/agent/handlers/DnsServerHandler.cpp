#include "agent/handlers/DnsServerHandler.h"

#include "common/Lua/QvLua.h"
#include "agent/handlers/support/HandlerUtils.h"

#include "libtessel/Socket/Qvcp/QvcpRouter.h"

using nlohmann::json;

void DnsServerHandler::addRoutes(QvcpRouter& router)
{
    router.addCmd("QV.dns.configure", true, [](QvcpRequest& request, json& data) { configure(request, data); });
}

void DnsServerHandler::configure(QvcpRequest& request, json& data)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    json answer = json::object();
    answer["server"] = data.is_object() && data.contains("server") ? data["server"] : json();
    const bool ok = [&] {
        HandlerUtils::execLua(answer, "QV.dns.configure()", lua, lua["QV"]["dns"]["configure"],
            {HandlerUtils::LuaArg::json(data)});
        return answer.value("status", false);
    }();
    if (ok && data.is_object()) {
        if (data.contains("revision"))
            answer["revision"] = data["revision"];
        if (data.contains("enableDnssecPolicy"))
            answer["enableDnssecPolicy"] = true;
    }
    HandlerUtils::answerPanel(request, answer);
}
