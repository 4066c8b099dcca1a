#pragma once
// A Lua 5.2 interpreter prepared with the system's QV library, and the
// handles through which callers read Lua values and call Lua functions.
//
// Threading: one state is used by one thread at a time; states of one process
// run in parallel and share the process-wide registry, the shared table QVS,
// the named mutexes of QV.mutex and the timeout list of QV.timeout, each
// guarded by a mutex of its own.

#include <nlohmann/json_fwd.hpp>

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct lua_State;

namespace QvLua {

class exception : public std::runtime_error {
public:
    exception(const std::string& text, std::string trace)
        : std::runtime_error(text), traceback(std::move(trace))
    {
    }
    ~exception() override;

    // Empty for load errors, path errors and a failed interpreter creation.
    std::string traceback;
};

class State;

// Sets the stack back to the height it had at construction. A stack found
// lower than that means somebody popped what was not theirs: that throws,
// unless another exception is already on its way.
class StackSaver {
public:
    explicit StackSaver(State& state);
    explicit StackSaver(lua_State* L);
    ~StackSaver() noexcept(false);
    StackSaver(const StackSaver&) = delete;
    StackSaver& operator=(const StackSaver&) = delete;

private:
    lua_State* _L;
    int _top;
    int _uncaught;
};

// A Lua value reached by a path of keys from a global (QV.web.configure).
// It holds no Lua reference: every read or call walks the path again.
class TableObject {
public:
    using Key = std::variant<std::string, double, int>;

    TableObject(State& state, std::string name);
    TableObject(const TableObject& parent, Key key);

    TableObject operator[](const std::string& key) const { return TableObject(*this, Key(key)); }
    TableObject operator[](const char* key) const { return TableObject(*this, Key(std::string(key))); }
    TableObject operator[](double key) const { return TableObject(*this, Key(key)); }
    TableObject operator[](int key) const { return TableObject(*this, Key(key)); }

    // Pushes the addressed value, walking all path keys but the last `skip`;
    // the walked tables stay below it (callers hold a StackSaver).
    void luaLoadThis(size_t skip = 0) const;
    void luaLoadParent() const { luaLoadThis(1); }

    static bool lua_isIndexable(lua_State* L, int index);

    template <typename T> T to() const;
    template <typename T> T call() const;

    // All results of the addressed function as a JSON array.
    nlohmann::json callResArr() const;
    nlohmann::json callResArr(const nlohmann::json& arg) const;

private:
    nlohmann::json callWith(const nlohmann::json* arg) const;

    State& _state;
    std::string _name;
    std::vector<Key> _path;
};

template <> std::string TableObject::to<std::string>() const;
template <> nlohmann::json TableObject::to<nlohmann::json>() const;
template <> nlohmann::json TableObject::call<nlohmann::json>() const;

class State {
public:
    State();
    explicit State(const std::string& path);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    lua_State* getLuaState() const { return _L; }

    void loadFile(const std::string& path);
    void loadString(const std::string& code);
    void doFile(const std::string& path);
    void pcall(int nargs, int nresults);

    void operator()() { pcall(0, 0); }
    void operator()(const std::string& code);
    void operator()(int nargs, int nresults) { pcall(nargs, nresults); }

    TableObject operator[](const std::string& name) { return TableObject(*this, name); }

    void pushTable(const nlohmann::json& value);
    nlohmann::json tableToJSON(int index);

    static State& getSelf(lua_State* L);
    static int lua_main_traceback(lua_State* L);

    // Line and base name of the Lua function that called the running C function.
    std::pair<int, std::string> filePos();
    void recoverMutex();

    const std::string& lastError() const { return _lastError; }
    const std::string& lastTraceback() const { return _lastTraceback; }

    void pushString(const char* text);
    void pushString(const std::string& text) { pushString(text.c_str()); }
    void pushInteger(int value);
    void pushDouble(double value);
    void pushBool(bool value);
    void pushNil();
    std::string toString(int index);
    long long toInteger(int index);
    double toDouble(int index);
    bool toBool(int index);
    bool isString(int index);
    bool isNumber(int index);
    bool isBool(int index);
    bool isNil(int index);
    bool isFunction(int index);
    bool isCFunction(int index);
    bool isUserdata(int index);
    bool isUserdata(const char* name, int index);
    std::string checkString(int index);
    long long checkInteger(int index);
    double checkDouble(int index);
    void getGlobal(const char* name);
    void setGlobal(const char* name);
    void newTable();
    void setTable(int index);
    void setTable(const std::string& key, const std::string& value, int index);
    int type(int index);
    std::string typeName(int index);
    void pop(int n);
    int getTop();
    int next(int index);

private:
    void close() noexcept;
    [[noreturn]] void throwLoadError(int status);

    lua_State* _L = nullptr;
    std::string _lastError;
    std::string _lastTraceback;
};

} // namespace QvLua

// JSON and Lua values both ways. A Lua table is a JSON array exactly when its
// keys are 1 to n (the empty table included).
class QvLuaTypes {
public:
    static int push(lua_State* L, const nlohmann::json& value);
    static void push_object(lua_State* L, const nlohmann::json& value);
    static void push_array(lua_State* L, const nlohmann::json& value);
    static void push_number(lua_State* L, const nlohmann::json& value);
    static void push_binary(lua_State* L, const nlohmann::json& value);
    static nlohmann::json convert(lua_State* L, int index);
    static nlohmann::json traverseTable(lua_State* L, int index);
    static void objectSetValue(nlohmann::json& object, const std::string& key, lua_State* L, int index);
    static void objectSetValue(nlohmann::json& object, double key, lua_State* L, int index);
};
