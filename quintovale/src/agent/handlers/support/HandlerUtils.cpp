#include "agent/handlers/support/HandlerUtils.h"

#include "common/Lua/QvLua.h"
#include "agent/AgentContext.h"

#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Log.h"

#include <lua.hpp>

#include <functional>
#include <mutex>

using nlohmann::json;

namespace HandlerUtils {

void execLua(json& result, const std::string& label, QvLua::State& state, const QvLua::TableObject& function,
    const std::vector<LuaArg>& args, json* allResults)
{
    json results = json::array();
    try {
        lua_State* L = state.getLuaState();
        QvLua::StackSaver guard(state);
        function.luaLoadThis();
        const int base = lua_gettop(L);
        int nargs = 0;
        for (const auto& arg : args) {
            switch (arg.kind) {
            case LuaArg::Nil:
                lua_pushnil(L);
                ++nargs;
                break;
            case LuaArg::String: {
                const auto& s = arg.value.get_ref<const std::string&>();
                lua_pushlstring(L, s.data(), s.size());
                ++nargs;
                break;
            }
            case LuaArg::Bool:
                lua_pushboolean(L, arg.value.get<bool>() ? 1 : 0);
                ++nargs;
                break;
            case LuaArg::Json:
                nargs += QvLuaTypes::push(L, arg.value);
                break;
            }
        }
        state.pcall(nargs, LUA_MULTRET);
        for (int i = base; i <= lua_gettop(L); ++i)
            results.push_back(QvLuaTypes::convert(L, i));
        if (allResults)
            *allResults = results;
        const bool ok = results.at(0).get<bool>();
        result["status"] = ok;
        if (ok) {
            // Every successful command passes here: its line is made only
            // for a log that takes it.
            if (Log::wants(Log::INFO, 0))
                Log::log(Log::INFO, 0, nullptr, 0, label + " OK");
        } else if (results.size() >= 2 && results[1].is_string()) {
            Log::log(Log::ERR, 0, nullptr, 0, label + " ERROR: " + results[1].get<std::string>());
            result["msg"] = results[1];
        } else {
            Log::log(Log::ERR, 0, nullptr, 0, label + " ERROR");
        }
    } catch (const QvLua::exception& e) {
        Log::log(Log::ERR, 0, nullptr, 0, label + " Lua ERROR: " + e.what());
        if (!e.traceback.empty())
            Log::log(Log::INFO, 0, nullptr, 0, label + " LUA Stacktrace: " + e.traceback);
        result["status"] = false;
        result["msg"] = e.what();
    }
}

std::string shownName(const std::string& name)
{
    std::string out(name, 0, 64);
    if (name.size() > 64)
        out.append("...");
    return out;
}

QvLua::State& workerLua()
{
    AgentContext* agent = AgentContext::current();
    if (!agent)
        throw std::runtime_error("Lua handler outside the agent's job queue");
    return agent->workerLua();
}

void answerPanel(QvcpRequest& request, const json& result)
{
    QvcpPacket packet(request, result, ".status");
    AgentContext::toPanel(packet, AgentContext::WhileAway::Queue);
}

void addLuaCmd(QvcpRouter& router, const std::string& command, const std::string& module, const std::string& function,
    std::vector<std::string> copied, bool answer)
{
    router.addCmd(command, true, [command, module, function, copied, answer](QvcpRequest& request, json& data) {
        QvLua::State& lua = workerLua();
        Log::log(Log::DEBUG, 0, nullptr, 0, "Got " + command + " request...");
        json result = json::object();
        for (const auto& key : copied)
            result[key] = data.is_object() && data.contains(key) ? data[key] : json();
        std::string name;
        if (data.is_object() && data.contains("name") && data["name"].is_string())
            name = data["name"].get<std::string>();
        execLua(result, "QV." + module + "." + function + "(" + shownName(name) + ")", lua, lua["QV"][module][function],
            {LuaArg::json(data)});
        if (answer)
            answerPanel(request, result);
    });
}

namespace {

std::mutex afterConfigureMtx;
std::function<void()> afterConfigureFn;

} // namespace

void setAfterConfigure(std::function<void()> fn)
{
    std::lock_guard<std::mutex> lock(afterConfigureMtx);
    afterConfigureFn = std::move(fn);
}

void addConfigureCmd(QvcpRouter& router, const std::string& command, const std::string& module)
{
    router.addCmd(command, true, [command, module](QvcpRequest& request, json& data) {
        QvLua::State& lua = workerLua();
        json result = json::object();
        result["server"] = data.is_object() && data.contains("server") ? data["server"] : json();
        json results;
        execLua(result, "QV." + module + ".configure()", lua, lua["QV"][module]["configure"], {LuaArg::json(data)},
            &results);
        if (result.value("status", false)) {
            // A configuration in place may still leave out what the
            // server cannot offer yet; the script's note says what.
            if (results.is_array() && results.size() >= 2 && results[1].is_string())
                result["msg"] = results[1];
            if (data.is_object() && data.contains("revision"))
                result["revision"] = data["revision"];
        }
        answerPanel(request, result);
        // The configuration may have started, stopped or reloaded daemons.
        std::function<void()> after;
        {
            std::lock_guard<std::mutex> lock(afterConfigureMtx);
            after = afterConfigureFn;
        }
        if (after)
            after();
    });
}

} // namespace HandlerUtils
