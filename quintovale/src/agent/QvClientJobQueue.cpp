#include "agent/QvClientJobQueue.h"

#include "common/Lua/QvLua.h"
#include "agent/ClientChild.h"
#include "agent/QvcpService.h"
#include "common/Lua/lua_qv.h"

#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <lua.hpp>
#include <nlohmann/json.hpp>

#include <typeinfo>

using nlohmann::json;

namespace {

QvLua::TableObject luaPath(const QvLua::TableObject& base, const std::vector<std::string>& parts, size_t i)
{
    return i == parts.size() ? base : luaPath(base[parts[i]], parts, i + 1);
}

// QV.agent.connected(service): whether a daemon of the host is logged in
// to this agent as that local service, so that a script can tell a
// service that is set up from one that only has its files.
int luaConnected(lua_State* L)
{
    const char* service = luaL_checkstring(L, 1);
    lua_pushboolean(L, QvcpSession::isConnected(service) ? 1 : 0);
    return 1;
}

const luaL_Reg kAgentFunctions[] = {{"connected", luaConnected}, {nullptr, nullptr}};

} // namespace

QvClientJobQueueWorker::QvClientJobQueueWorker()
{
    // Made on the worker's own thread, where an exception would end the
    // process: a script that no longer loads fails this worker's Lua jobs.
    try {
        _lua = std::make_unique<QvLua::State>(ClientChild::luaMainScript());
        lua_State* L = _lua->getLuaState();
        lua_qv_openlib(L, "QV.agent", kAgentFunctions);
        lua_pop(L, 1);
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Worker without Lua state: %s", e.what());
    }
}

QvLua::State& QvClientJobQueueWorker::getLua()
{
    if (!_lua)
        throw std::runtime_error("the worker has no Lua state (main script failed to load)");
    return *_lua;
}

QvClientJobQueueWorker::~QvClientJobQueueWorker() = default;

QvClientJobQueue::~QvClientJobQueue() = default;

void QvClientJobQueueWorker::operator()(QvcpRequest* request)
{
    QvcpRouter::execJobqueue(*request);
}

void QvClientJobQueueWorker::operator()(PlainJob& job)
{
    job();
}

void QvClientJobQueueWorker::operator()(json& job)
{
    if (!job.is_object() || !job.contains("command") || !job["command"].is_string()) {
        Log::log(Log::ERR, 0, nullptr, 0, "handler json malformed no 'command' found!");
        return;
    }
    const std::string command = job["command"].get<std::string>();
    if (command != "execLua") {
        Log::log(Log::ERR, 0, nullptr, 0, "Unknown handler command: " + command);
        return;
    }
    if (!job.contains("function") || !job["function"].is_string())
        throw std::runtime_error("function name missing for execLua");
    const std::string path = job["function"].get<std::string>();
    try {
        auto parts = StringUtil::split<std::vector<std::string>>(path, ".", true, false);
        if (parts.empty())
            throw QvLua::exception("empty function path", "");
        Log::log(Log::DEBUG, 0, nullptr, 0, "Executing lua function: " + path);
        luaPath(getLua()[parts[0]], parts, 1).callResArr();
    } catch (const QvLua::exception& e) {
        Log::log(Log::ERR, 0, nullptr, 0, "Failed to execute lua function: " + path);
        if (!e.traceback.empty())
            Log::log(Log::INFO, 0, nullptr, 0, "LUA Stacktrace: " + e.traceback);
    }
}

QvClientJobQueueWorker* QvClientJobQueueWorker::getWorkerObject()
{
    WorkerBase* worker = jobQueueWorkerObject.get();
    return worker && typeid(*worker) == typeid(QvClientJobQueueWorker) ? static_cast<QvClientJobQueueWorker*>(worker)
                                                                         : nullptr;
}
