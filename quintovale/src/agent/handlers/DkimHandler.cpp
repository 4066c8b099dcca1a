#include "agent/handlers/DkimHandler.h"

#include "common/Lua/QvLua.h"
#include "agent/handlers/support/HandlerUtils.h"

#include "libtessel/Socket/Qvcp/QvcpRouter.h"

using nlohmann::json;

void DkimHandler::addRoutes(QvcpRouter& router)
{
    router.addCmd("QV.dkim.update", true, [](QvcpRequest& request, json& data) { dkimUpdate(request, data); });
}

// The members it takes are declared with the script's (opendkim.lua's
// M.members), which a test holds to what the panel writes.
void DkimHandler::dkimUpdate(QvcpRequest&, json& data)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    bool dkim = false;
    std::string domain;
    if (data.is_object()) {
        if (data.contains("dkim"))
            dkim = data["dkim"].get<bool>();
        if (data.contains("domain") && data["domain"].is_string())
            domain = data["domain"].get<std::string>();
    }
    json answer = json::object();
    // The display text holds the domain, never the key.
    if (dkim) {
        const std::string key = data.at("key").get<std::string>();
        const std::string selector = data.at("selector").get<std::string>();
        HandlerUtils::execLua(answer, "QV.dkim.addDomain(" + HandlerUtils::shownName(domain) + ")", lua,
            lua["QV"]["dkim"]["addDomain"],
            {HandlerUtils::LuaArg::string(domain), HandlerUtils::LuaArg::string(key),
                HandlerUtils::LuaArg::string(selector)});
    } else {
        HandlerUtils::execLua(answer, "QV.dkim.deleteDomain(" + HandlerUtils::shownName(domain) + ")", lua,
            lua["QV"]["dkim"]["deleteDomain"], {HandlerUtils::LuaArg::string(domain)});
    }
}
