#include "agent/handlers/FtpAccountHandler.h"

#include "common/Lua/QvLua.h"
#include "agent/handlers/support/HandlerUtils.h"

#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

using nlohmann::json;
using HandlerUtils::LuaArg;

namespace {

// The names the agent must never create, change or remove.
bool refused(const std::string& name)
{
    return name.empty() || name == "root" || name == "wheel";
}

// Steps shared by every command: the name read, a refusal answered. True
// when the command goes on to its Lua function.
bool admitted(QvcpRequest& request, const json& data, json& result, std::string& name, const char* refusal)
{
    result["name"] = data.is_object() && data.contains("name") ? data["name"] : json();
    name = data.at("name").get<std::string>();
    if (!refused(name))
        return true;
    const std::string text = StringUtil::sprintf(refusal, HandlerUtils::shownName(name).c_str());
    Log::log(Log::ERR, 0, nullptr, 0, text);
    result["status"] = false;
    result["msg"] = text;
    HandlerUtils::answerPanel(request, result);
    return false;
}

void callAndAnswer(QvcpRequest& request, const json& data, const char* refusal, const char* module,
    const char* function, const char* label, bool nameFirst)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    json result = json::object();
    std::string name;
    if (!admitted(request, data, result, name, refusal))
        return;
    std::vector<LuaArg> args;
    if (nameFirst)
        args.push_back(LuaArg::string(name));
    args.push_back(LuaArg::json(data));
    HandlerUtils::execLua(result, std::string(label) + "(" + HandlerUtils::shownName(name) + ")", lua, lua["QV"][module][function], args);
    HandlerUtils::answerPanel(request, result);
}

LuaArg member(const json& data, const char* key)
{
    if (!data.contains(key) || data[key].is_null())
        return LuaArg::nil();
    return LuaArg::json(data[key]);
}

// The system user's functions answer, third, how the web space's size
// limit fared: why it is not enforced (a file system without quotas), which
// the panel shows, or false once it is set; nothing when it was not asked.
void quotaNote(json& result, const json& results)
{
    if (!result.value("status", false) || results.size() < 3)
        return;
    if (results[2].is_string())
        result["quota"] = results[2];
    else if (results[2].is_boolean())
        result["quota"] = "";
}

} // namespace

void FtpAccountHandler::addFtpUser(QvcpRequest& request, json& data)
{
    callAndAnswer(request, data, "Not adding account '%s' (forbidden action)", "ftp", "add", "QV.ftp.add", false);
}

void FtpAccountHandler::editFtpUser(QvcpRequest& request, json& data)
{
    callAndAnswer(request, data, "Not updating account '%s' (forbidden action)", "ftp", "update", "QV.ftp.update",
        false);
}

void FtpAccountHandler::deleteFtpUser(QvcpRequest& request, json& data)
{
    callAndAnswer(request, data, "Not deleting account '%s' (forbidden action)", "ftp", "del", "QV.ftp.del", false);
}

// The system user's creation answers the home the Lua function made, so
// that the panel learns where the web space lies.
void FtpAccountHandler::addWebAccount(QvcpRequest& request, json& data)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    json result = json::object();
    std::string name;
    if (!admitted(request, data, result, name, "Not adding account '%s' (forbidden action)"))
        return;
    // The Lua function takes the members as arguments: a document of
    // another command is refused here, before it makes a user.
    if (data.contains("cmd") && data["cmd"] != "create") {
        result["status"] = false;
        result["msg"] = "not a request to create: cmd " + data["cmd"].dump().substr(0, 40);
        HandlerUtils::answerPanel(request, result);
        return;
    }
    json results;
    HandlerUtils::execLua(result, "QV.ftp.addAccount(" + HandlerUtils::shownName(name) + ")", lua, lua["QV"]["web"]["addAccount"],
        {LuaArg::string(name), member(data, "quota"), member(data, "shell"), member(data, "password"),
            member(data, "lac")},
        &results);
    if (result.value("status", false) && results.size() >= 2 && results[1].is_string())
        result["home"] = results[1];
    quotaNote(result, results);
    HandlerUtils::answerPanel(request, result);
}

void FtpAccountHandler::editWebAccount(QvcpRequest& request, json& data)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    json result = json::object();
    std::string name;
    if (!admitted(request, data, result, name, "Not updating account '%s' (forbidden action)"))
        return;
    json results;
    HandlerUtils::execLua(result, "QV.ftp.updateAccount(" + HandlerUtils::shownName(name) + ")", lua,
        lua["QV"]["web"]["updateAccount"], {LuaArg::string(name), LuaArg::json(data)}, &results);
    quotaNote(result, results);
    HandlerUtils::answerPanel(request, result);
}

void FtpAccountHandler::deleteWebAccount(QvcpRequest& request, json& data)
{
    callAndAnswer(request, data, "Not deleting account '%s' (forbidden action)", "web", "deleteAccount",
        "QV.ftp.deleteAccount", true);
}

void FtpAccountHandler::addRoutes(QvcpRouter& router)
{
    router.addCmd("QV.ftp.add", true, &FtpAccountHandler::addFtpUser);
    router.addCmd("QV.ftp.update", true, &FtpAccountHandler::editFtpUser);
    router.addCmd("QV.ftp.del", true, &FtpAccountHandler::deleteFtpUser);
    router.addCmd("QV.web.addAccount", true, &FtpAccountHandler::addWebAccount);
    router.addCmd("QV.web.updateAccount", true, &FtpAccountHandler::editWebAccount);
    router.addCmd("QV.web.deleteAccount", true, &FtpAccountHandler::deleteWebAccount);
}
