#include "agent/handlers/WebHandler.h"

#include "agent/handlers/support/HandlerUtils.h"

#include "common/Lua/QvLua.h"

#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

using nlohmann::json;
using HandlerUtils::LuaArg;

namespace {

// Data that is neither an object nor empty is refused before any call.
void requireObject(const json& data)
{
    if (!data.is_object() && !data.is_null())
        throw json::type_error::create(302, std::string("type must be object, but is ") + data.type_name(), &data);
}

// A required member as text; the JSON library's error names the key.
std::string text(const json& data, const char* key)
{
    requireObject(data);
    return data.at(key).get<std::string>();
}

// A label cut to a length: a peer's long name stays out of the log.
std::string label(const std::string& fn, const std::string& argument)
{
    return fn + "(" + (argument.size() > 128 ? argument.substr(0, 128) + "..." : argument) + ")";
}

void call(json& result, const std::string& lbl, const char* function, const std::vector<LuaArg>& args)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    HandlerUtils::execLua(result, lbl, lua, lua["QV"]["web"][function], args);
}

json whole(const json& data)
{
    return data.is_null() ? json::object() : data;
}

json copyOf(const json& data, const char* key)
{
    return data.is_object() && data.contains(key) ? data[key] : json();
}

} // namespace

void WebHandler::addRoutes(QvcpRouter& router)
{
    router.addCmd("QV.web.configure", true, &WebHandler::configure);
    router.addCmd("QV.web.vhostConfig", true, &WebHandler::vhostConfig);
    router.addCmd("QV.web.disableVhostConfig", true, &WebHandler::disableVhostConfig);
    router.addCmd("QV.web.deleteTls", true, &WebHandler::deleteTls);
    router.addCmd("QV.web.updatePasswd", true, &WebHandler::updatePasswdFile);
    router.addCmd("QV.web.addValidation", true, &WebHandler::addValidation);
    router.addCmd("QV.web.delValidation", true, &WebHandler::delValidation);
    router.addCmd("QV.web.updateSysconfig", true, &WebHandler::updateSysconfig);
}

void WebHandler::configure(QvcpRequest& request, json& data)
{
    requireObject(data);
    json result = json::object();
    result["server"] = data.is_object() && data.contains("server") ? data["server"] : json();
    call(result, "QV.web.configure()", "configure", {LuaArg::json(whole(data))});
    // The revision stands for a configuration in place: only after success.
    if (result.value("status", false) && data.is_object() && data.contains("revision"))
        result["revision"] = data["revision"];
    HandlerUtils::answerPanel(request, result);
}

void WebHandler::vhostConfig(QvcpRequest& request, json& data)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    Log::log(Log::DEBUG, 0, nullptr, 0, "Got vHost config request...");
    json result = json::object();
    for (const char* key : {"name", "server", "updatestatus"})
        result[key] = copyOf(data, key);
    const std::string name = data.at("name").get<std::string>();
    HandlerUtils::execLua(result, "QV.web.configureVHost(" + HandlerUtils::shownName(name) + ")", lua,
                          lua["QV"]["web"]["configureVHost"], {LuaArg::json(data)});
    HandlerUtils::answerPanel(request, result);
}

void WebHandler::disableVhostConfig(QvcpRequest&, json& data)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    Log::log(Log::DEBUG, 0, nullptr, 0, "Got vHost disable request...");
    json result = json::object();
    result["name"] = copyOf(data, "name");
    const std::string name = data.at("name").get<std::string>();
    // The panel expects no answer: the outcome is in the log only.
    HandlerUtils::execLua(result, "QV.web.disableVhostConfig(" + HandlerUtils::shownName(name) + ")", lua,
                          lua["QV"]["web"]["disableVhostConfig"], {LuaArg::json(data)});
}

void WebHandler::deleteTls(QvcpRequest& request, json& data)
{
    requireObject(data);
    json result = json::object();
    result["id"] = data.is_object() && data.contains("id") ? data["id"] : json();
    if (data.is_object() && data.contains("account"))
        result["account"] = data["account"];
    const std::string filename = text(data, "filename");
    call(result, label("QV.web.deleteTls", filename), "deleteTls", {LuaArg::string(filename)});
    HandlerUtils::answerPanel(request, result);
}

void WebHandler::updatePasswdFile(QvcpRequest&, json& data)
{
    json result = json::object();
    call(result, "QV.web.updatePasswd()", "updatePasswd", {LuaArg::json(whole(data))});
}

void WebHandler::addValidation(QvcpRequest& request, json& data)
{
    const std::string domain = text(data, "domain");
    const std::string path = text(data, "path");
    const std::string filename = text(data, "filename");
    const std::string content = text(data, "content");
    json result = {{"domain", domain}, {"path", path}, {"filename", filename}};
    call(result, label("QV.web.addValidation", domain), "addValidation",
        {LuaArg::string(domain), LuaArg::string(path), LuaArg::string(filename), LuaArg::string(content)});
    HandlerUtils::answerPanel(request, result);
}

void WebHandler::delValidation(QvcpRequest& request, json& data)
{
    const std::string domain = text(data, "domain");
    const std::string path = text(data, "path");
    const std::string filename = text(data, "filename");
    json result = {{"domain", domain}, {"path", path}, {"filename", filename}};
    call(result, label("QV.web.delValidation", domain), "delValidation",
        {LuaArg::string(domain), LuaArg::string(path), LuaArg::string(filename)});
    HandlerUtils::answerPanel(request, result);
}

void WebHandler::updateSysconfig(QvcpRequest& request, json& data)
{
    requireObject(data);
    json result = json::object();
    result["cfgversion"] = data.is_object() && data.contains("cfgversion") ? data["cfgversion"] : json();
    call(result, "QV.web.updateSysconfig()", "updateSysconfig", {LuaArg::json(whole(data))});
    HandlerUtils::answerPanel(request, result);
}
