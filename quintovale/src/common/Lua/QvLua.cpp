#include "common/Lua/QvLua.h"
#include "common/Lua/lua_qv.h"

#include <lua.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

namespace QvLua {

namespace {

constexpr const char* kDefaultScriptDir = "/usr/lib/quintovale/lua";

// Every live state by its interpreter handle: the message handler only gets
// the handle and must find the object that records the error.
std::mutex registryMutex;
std::map<lua_State*, State*> registry;
size_t liveStates = 0;

struct InstallationFact {
    const char* key;
    const char* value;
};
const InstallationFact kFacts[] = {
    {"datadir", "/usr/share/quintovale"},
    {"libdir", "/usr/lib/quintovale"},
    {"libexecdir", "/usr/lib/quintovale"},
    {"localstatedir", "/var"},
    {"project_name", "quintovale"},
    {"runstatedir", "/var/run"},
    {"sysconfdir", "/etc/quintovale"},
    {"version", "3.3.0"},
};

// Runs inside lua_pcall, so that a memory error while the state is being
// prepared ends in a status instead of the panic handler.
int prepareState(lua_State* L)
{
    luaL_openlibs(L);

    // No C++ object that owns memory here: a memory error jumps out of
    // this function without running destructors.
    const char* env = getenv("QV_LUA_PATH");
    const char* scriptDir = env ? env : kDefaultScriptDir;
    lua_getglobal(L, "package");
    lua_pushfstring(L, "%s%c?.lua", scriptDir, '/');
    lua_setfield(L, -2, "path");
    lua_pop(L, 1);

    lua_newtable(L);
    lua_newtable(L);
    lua_setfield(L, -2, "quintovale");
    lua_setglobal(L, "QV");

    lua_qv_qvs_lib_register(L);
    luaopen_qv_mutex(L);
    lua_pop(L, 1);
    luaopen_qv_timeout(L);
    lua_pop(L, 1);

    lua_getglobal(L, "QV");
    lua_getfield(L, -1, "quintovale");
    for (const auto& fact : kFacts) {
        lua_pushstring(L, fact.value);
        lua_setfield(L, -2, fact.key);
    }
    lua_pushstring(L, scriptDir);
    lua_setfield(L, -2, "lua_path");
    lua_pop(L, 2);

    lua_qv_log(L);
    lua_qv_exec_lib_register(L);
    lua_qv_popen_lib_register(L);
    lua_qv_fs_lib_register(L);
    lua_qv_fs_atomic_register(L);
    lua_qv_sys_lib_register(L);
    lua_qv_crypt_lib_register(L);
    lua_qv_expect_lib_register(L);
    return 0;
}

} // namespace

exception::~exception() = default;

StackSaver::StackSaver(State& state) : StackSaver(state.getLuaState()) {}

StackSaver::StackSaver(lua_State* L) : _L(L), _top(lua_gettop(L)), _uncaught(std::uncaught_exceptions()) {}

StackSaver::~StackSaver() noexcept(false)
{
    const int top = lua_gettop(_L);
    if (top > _top) {
        lua_settop(_L, _top);
    } else if (top < _top && std::uncaught_exceptions() <= _uncaught) {
        throw std::runtime_error("Lua stack top lower then expected. stack possibly compromised!");
    }
}

State::State()
{
    _L = luaL_newstate();
    if (!_L)
        throw exception("Failed to initialize lua state!", "");
    lua_pushcfunction(_L, prepareState);
    if (lua_pcall(_L, 0, 0, 0) != LUA_OK) {
        std::string text = lua_isstring(_L, -1) ? lua_tostring(_L, -1) : "memory allocation error";
        lua_close(_L);
        _L = nullptr;
        throw exception(text, "");
    }
    lua_qv_log_callback(lua_qv_log_default_callback);
    lua_settop(_L, 0);

    std::lock_guard<std::mutex> lock(registryMutex);
    registry[_L] = this;
    ++liveStates;
}

State::State(const std::string& path) : State()
{
    try {
        doFile(path);
    } catch (...) {
        close();
        throw;
    }
}

State::~State()
{
    close();
}

void State::close() noexcept
{
    if (!_L)
        return;
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = registry.find(_L);
    if (it != registry.end() && it->second == this)
        registry.erase(it);
    lua_close(_L);
    _L = nullptr;
    if (--liveStates == 0) {
        lua_qv_mutexlib_cleanup();
        lua_qv_timeoutlib_cleanup();
    }
}

State& State::getSelf(lua_State* L)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = registry.find(L);
    if (it == registry.end())
        throw std::out_of_range("Lua state not registered");
    return *it->second;
}

int State::lua_main_traceback(lua_State* L)
{
    State* self = nullptr;
    try {
        self = &getSelf(L);
    } catch (const std::exception&) {
        return 1; // not one of ours: nothing to record
    }
    const int type = lua_type(L, 1);
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        return 1;
    self->_lastError = lua_tostring(L, 1);

    const int top = lua_gettop(L);
    lua_getglobal(L, "debug");
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "traceback");
        if (lua_isfunction(L, -1)) {
            lua_pushnil(L);
            lua_pushinteger(L, 2);
            lua_call(L, 2, 1);
            if (lua_type(L, -1) == LUA_TSTRING)
                self->_lastTraceback = lua_tostring(L, -1);
            return 1;
        }
    }
    lua_settop(L, top);
    return 1;
}

void State::loadFile(const std::string& path)
{
    const int status = luaL_loadfile(_L, path.c_str());
    if (status != LUA_OK)
        throwLoadError(status);
}

void State::loadString(const std::string& code)
{
    const int status = luaL_loadstring(_L, code.c_str());
    if (status != LUA_OK)
        throwLoadError(status);
}

void State::throwLoadError(int status)
{
    const char* given = lua_type(_L, -1) == LUA_TSTRING ? lua_tostring(_L, -1) : nullptr;
    std::string text;
    switch (status) {
    case LUA_ERRSYNTAX:
        text = given ? given : "syntax error during precompilation";
        break;
    case LUA_ERRMEM:
        text = given ? given : "memory allocation error";
        break;
    case LUA_ERRGCMM:
        text = given ? given : "error while running a __gc metamethod";
        break;
    case LUA_ERRFILE:
        text = given ? given : "File not found or not readable!";
        break;
    default:
        text = "Unknown error occured!";
        break;
    }
    _lastError = text;
    throw exception(text, "");
}

void State::doFile(const std::string& path)
{
    loadFile(path);
    pcall(0, LUA_MULTRET);
}

void State::operator()(const std::string& code)
{
    loadString(code);
    pcall(0, LUA_MULTRET);
}

void State::pcall(int nargs, int nresults)
{
    const int base = lua_gettop(_L) - nargs;
    lua_pushcfunction(_L, lua_main_traceback);
    lua_insert(_L, base);
    // An error value that is no text leaves nothing recorded: say so rather
    // than repeat an earlier call's error.
    _lastError = "(error object is not a string)";
    _lastTraceback.clear();
    const int status = lua_pcall(_L, nargs, nresults, base);
    lua_remove(_L, base);
    lua_qv_mutex_recover(_L);
    if (status != LUA_OK)
        throw exception(_lastError, _lastTraceback);
}

void State::pushTable(const nlohmann::json& value)
{
    QvLuaTypes::push(_L, value);
}

nlohmann::json State::tableToJSON(int index)
{
    return QvLuaTypes::convert(_L, index);
}

std::pair<int, std::string> State::filePos()
{
    lua_Debug ar;
    if (!lua_getstack(_L, 1, &ar) || !lua_getinfo(_L, "Sl", &ar))
        return {0, ""};
    const char* src = ar.short_src;
    const char* slash = strrchr(src, '/');
    return {ar.currentline, slash ? slash + 1 : src};
}

void State::recoverMutex()
{
    lua_qv_mutex_recover(_L);
}

void State::pushString(const char* text)
{
    lua_pushstring(_L, text);
}
void State::pushInteger(int value)
{
    lua_pushinteger(_L, value);
}
void State::pushDouble(double value)
{
    lua_pushnumber(_L, value);
}
void State::pushBool(bool value)
{
    lua_pushboolean(_L, value);
}
void State::pushNil()
{
    lua_pushnil(_L);
}
std::string State::toString(int index)
{
    const char* s = lua_tostring(_L, index);
    return s ? s : "";
}
long long State::toInteger(int index)
{
    return lua_tointeger(_L, index);
}
double State::toDouble(int index)
{
    return lua_tonumber(_L, index);
}
bool State::toBool(int index)
{
    return lua_toboolean(_L, index);
}
bool State::isString(int index)
{
    return lua_isstring(_L, index);
}
bool State::isNumber(int index)
{
    return lua_isnumber(_L, index);
}
bool State::isBool(int index)
{
    return lua_type(_L, index) == LUA_TBOOLEAN;
}
bool State::isNil(int index)
{
    return lua_type(_L, index) == LUA_TNIL;
}
bool State::isFunction(int index)
{
    return lua_type(_L, index) == LUA_TFUNCTION;
}
bool State::isCFunction(int index)
{
    return lua_iscfunction(_L, index);
}
bool State::isUserdata(int index)
{
    return lua_isuserdata(_L, index);
}
bool State::isUserdata(const char* name, int index)
{
    return luaL_testudata(_L, index, name) != nullptr;
}
std::string State::checkString(int index)
{
    return luaL_checkstring(_L, index);
}
long long State::checkInteger(int index)
{
    return luaL_checkinteger(_L, index);
}
double State::checkDouble(int index)
{
    return luaL_checknumber(_L, index);
}
void State::getGlobal(const char* name)
{
    lua_getglobal(_L, name);
}
void State::setGlobal(const char* name)
{
    lua_setglobal(_L, name);
}
void State::newTable()
{
    lua_newtable(_L);
}
void State::setTable(int index)
{
    lua_settable(_L, index);
}
void State::setTable(const std::string& key, const std::string& value, int index)
{
    const int at = index == 0 ? -3 : index < 0 ? index - 2 : index;
    lua_pushstring(_L, key.c_str());
    lua_pushstring(_L, value.c_str());
    lua_settable(_L, at);
}
int State::type(int index)
{
    return lua_type(_L, index);
}
std::string State::typeName(int index)
{
    return lua_typename(_L, lua_type(_L, index));
}
void State::pop(int n)
{
    lua_pop(_L, n);
}
int State::getTop()
{
    return lua_gettop(_L);
}
int State::next(int index)
{
    return lua_next(_L, index);
}

} // namespace QvLua
