#pragma once
// What the agent's command handlers share: the call of one function of the
// system's Lua scripts with its verdict recorded in the answer, the answer
// to the panel, and the registration of the commands that call one Lua
// function each.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class QvcpRequest;
class QvcpRouter;

namespace QvLua {
class State;
class TableObject;
}

namespace HandlerUtils {

// One argument of a Lua call: a JSON value, a string, or nil.
struct LuaArg {
    enum Kind { Json, String, Nil, Bool } kind;
    nlohmann::json value;
    static LuaArg nil() { return {Nil, nullptr}; }
    static LuaArg json(nlohmann::json v) { return {Json, std::move(v)}; }
    static LuaArg string(std::string v) { return {String, nlohmann::json(std::move(v))}; }
    static LuaArg boolean(bool v) { return {Bool, nlohmann::json(v)}; }
};

// Calls the function and records its verdict: "status" from the first
// result, "msg" from the second when the first is false. A Lua failure is
// logged and recorded as status false with its text; a function that
// returns nothing or no boolean fails with the JSON library's error.
// `results`, when given, receives every result of a call that ran.
void execLua(nlohmann::json& result, const std::string& label, QvLua::State& state, const QvLua::TableObject& function,
    const std::vector<LuaArg>& args, nlohmann::json* results = nullptr);

// A name a peer sent, as it goes into a log label or message: cut to 64
// characters.
std::string shownName(const std::string& name);

// The calling worker's Lua state; throws on a thread that is no worker.
QvLua::State& workerLua();

// Sends "<command>.status" with the request's task id to the panel,
// queued while the agent is not logged in.
void answerPanel(QvcpRequest& request, const nlohmann::json& result);

// A command on the job queue that calls QV.<module>.<function> with the
// request object, copies the request's members `copied` into the answer
// and answers "<command>.status" when `answer` is set.
void addLuaCmd(QvcpRouter& router, const std::string& command, const std::string& module, const std::string& function,
    std::vector<std::string> copied, bool answer);

// Runs after each configure command has answered, on its worker (the
// service states that the configuration may have changed are read again
// there). Set once at the start, before commands run.
void setAfterConfigure(std::function<void()> fn);

// A service's configure command: calls QV.<module>.configure with the
// request object and answers "<command>.status" with the request's
// `server` and, on success, its `revision`, which the panel stores as the
// revision the service now runs, and the script's note (a second result
// that is a text) as its `msg`.
void addConfigureCmd(QvcpRouter& router, const std::string& command, const std::string& module);

} // namespace HandlerUtils
