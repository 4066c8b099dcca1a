// JSON <-> Lua conversions and the path handle TableObject.

#include "common/Lua/QvLua.h"
#include "common/Lua/lua_qv.h"
#include "common/Unicode.h"

#include <lua.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <stdexcept>

using nlohmann::json;

namespace {

[[noreturn]] void tooDeep()
{
    throw std::runtime_error("Lua value nested too deeply (a table that contains itself?)");
}

void reserveStack(lua_State* L, int depth)
{
    if (depth > QV_LUA_MAX_DEPTH)
        tooDeep();
    if (!lua_checkstack(L, 4))
        throw std::runtime_error("Lua stack overflow");
}

int pushValue(lua_State* L, const json& value, int depth);

void pushObject(lua_State* L, const json& value, int depth)
{
    reserveStack(L, depth);
    lua_newtable(L);
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it->is_null())
            continue;
        lua_pushstring(L, it.key().c_str());
        pushValue(L, *it, depth + 1);
        lua_rawset(L, -3);
    }
}

void pushArray(lua_State* L, const json& value, int depth)
{
    reserveStack(L, depth);
    lua_newtable(L);
    int i = 0;
    for (const auto& element : value) {
        ++i;
        if (element.is_null())
            continue;
        pushValue(L, element, depth + 1);
        lua_rawseti(L, -2, i);
    }
}

int pushValue(lua_State* L, const json& value, int depth)
{
    switch (value.type()) {
    case json::value_t::null:
        lua_pushnil(L);
        return 1;
    case json::value_t::boolean:
        lua_pushboolean(L, value.get<bool>());
        return 1;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
        QvLuaTypes::push_number(L, value);
        return 1;
    case json::value_t::string:
        lua_pushstring(L, value.get_ref<const std::string&>().c_str());
        return 1;
    case json::value_t::object:
        pushObject(L, value, depth);
        return 1;
    case json::value_t::array:
        pushArray(L, value, depth);
        return 1;
    case json::value_t::binary:
        QvLuaTypes::push_binary(L, value);
        return 1;
    case json::value_t::discarded:
        break;
    }
    return 0;
}

// A string that is not UTF-8 would get into the JSON value unnoticed and
// only fail when the value is printed, far from the script that made it
// (the JSON library refuses to print it). Replacing the bytes would hand the
// panel a different text than the script produced, so the conversion
// refuses it here and says where in the value it sits.
struct BadUtf8 {
    bool inKey;
    // Path below the converted value, each step with its separator:
    // ".files[2].name"; empty for the value itself.
    std::string where;
};

std::string checkedString(const char* text, bool inKey)
{
    std::string s(text);
    try {
        Unicode::isUtf8(s);
    } catch (const std::runtime_error&) {
        throw BadUtf8{inKey, {}};
    }
    return s;
}

[[noreturn]] void throwBadUtf8(const BadUtf8& bad, const std::string& outer)
{
    std::string where = outer + bad.where;
    if (!where.empty() && where[0] == '.')
        where.erase(0, 1);
    std::string text = bad.inKey ? "invalid UTF-8 in a key of " : "invalid UTF-8 in ";
    if (where.empty())
        text += bad.inKey ? "a Lua table" : "a Lua string";
    else
        text += (bad.inKey ? "the Lua table at '" : "the Lua string at '") + where + "'";
    throw QvLua::exception(text, "");
}

std::string arrayStep(double key)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "[%.17g]", key);
    return buf;
}

bool hasJsonForm(int type)
{
    switch (type) {
    case LUA_TNIL:
    case LUA_TBOOLEAN:
    case LUA_TNUMBER:
    case LUA_TSTRING:
    case LUA_TTABLE:
        return true;
    default:
        return false;
    }
}

json convertValue(lua_State* L, int index, int depth);

// The JSON library's own type error 305 for a numeric index on a value that
// is not an array, raised without touching the value.
[[noreturn]] void refuseNumericIndex(const json& value)
{
    (void)value[json::size_type(0)];
    throw std::logic_error("numeric index accepted on a value that is not an array");
}

json traverse(lua_State* L, int index, int depth)
{
    if (depth > QV_LUA_MAX_DEPTH)
        tooDeep();
    index = lua_absindex(L, index);
    QvLua::StackSaver outer(L);
    if (!lua_checkstack(L, 4))
        throw std::runtime_error("Lua stack overflow");

    bool isObject = false;
    long long count = 0;
    double largest = 0;
    {
        QvLua::StackSaver inner(L);
        lua_pushnil(L);
        while (lua_qvs_next(L, index)) {
            if (lua_type(L, -2) != LUA_TNUMBER) {
                isObject = true;
                break;
            }
            const double key = lua_tonumber(L, -2);
            if (key < 1 || std::floor(key) != key) {
                isObject = true;
                break;
            }
            ++count;
            if (key > largest)
                largest = key;
            lua_pop(L, 1);
        }
    }
    if (!isObject && static_cast<double>(count) < largest)
        isObject = true;

    json result = isObject ? json::object() : json::array();
    lua_pushnil(L);
    while (lua_qvs_next(L, index)) {
        const int valueType = lua_type(L, -1);
        if (!isObject) {
            if (hasJsonForm(valueType)) {
                try {
                    result.push_back(convertValue(L, -1, depth + 1));
                } catch (BadUtf8& bad) {
                    bad.where = arrayStep(lua_tonumber(L, -2)) + bad.where;
                    throw;
                }
            }
        } else if (hasJsonForm(valueType)) {
            if (lua_type(L, -2) == LUA_TSTRING) {
                std::string key = checkedString(lua_tostring(L, -2), true);
                try {
                    result[key] = convertValue(L, -1, depth + 1);
                } catch (BadUtf8& bad) {
                    bad.where = "." + key + bad.where;
                    throw;
                }
            } else {
                // A number or boolean cannot name a member. The failure comes
                // before the value is converted: a value that is this table
                // again would otherwise be walked once more for nothing.
                refuseNumericIndex(result);
            }
        }
        lua_pop(L, 1);
    }
    return result;
}

json convertValue(lua_State* L, int index, int depth)
{
    switch (lua_type(L, index)) {
    case LUA_TBOOLEAN:
        return static_cast<bool>(lua_toboolean(L, index));
    case LUA_TNUMBER: {
        const double d = lua_tonumber(L, index);
        // Integral values within the 64-bit range become integers; the
        // bound is 2^63, the first double beyond int64_t.
        if (std::isfinite(d) && std::floor(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<int64_t>(d);
        return d;
    }
    case LUA_TSTRING:
        return checkedString(lua_tostring(L, index), false);
    case LUA_TTABLE:
        return traverse(L, index, depth);
    default:
        return nullptr;
    }
}

// Entry point of every Lua-to-JSON conversion; `outer` places the value
// inside a larger result in the error text.
json convertTop(lua_State* L, int index, const std::string& outer, bool tableOnly)
{
    try {
        return tableOnly ? traverse(L, index, 0) : convertValue(L, index, 0);
    } catch (const BadUtf8& bad) {
        throwBadUtf8(bad, outer);
    }
}

} // namespace

int QvLuaTypes::push(lua_State* L, const json& value)
{
    return pushValue(L, value, 0);
}

void QvLuaTypes::push_object(lua_State* L, const json& value)
{
    pushObject(L, value, 0);
}

void QvLuaTypes::push_array(lua_State* L, const json& value)
{
    pushArray(L, value, 0);
}

void QvLuaTypes::push_number(lua_State* L, const json& value)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        lua_pushnumber(L, static_cast<lua_Number>(value.get<int64_t>()));
    else if (value.is_number_unsigned())
        lua_pushnumber(L, static_cast<lua_Number>(value.get<uint64_t>()));
    else
        lua_pushnumber(L, value.get<double>()); // anything else: the library's type error 302
}

void QvLuaTypes::push_binary(lua_State*, const json&)
{
    throw std::runtime_error("not yet implemented!");
}

json QvLuaTypes::convert(lua_State* L, int index)
{
    return convertTop(L, index, "", false);
}

json QvLuaTypes::traverseTable(lua_State* L, int index)
{
    return convertTop(L, index, "", true);
}

void QvLuaTypes::objectSetValue(json& object, const std::string& key, lua_State* L, int index)
{
    object[key] = convertTop(L, index, "." + key, false);
}

void QvLuaTypes::objectSetValue(json& object, double key, lua_State* L, int index)
{
    // A numeric index on an object: the JSON library's own type error 305.
    if (!object.is_array())
        refuseNumericIndex(object);
    // On an array the key replaces an element or appends one: a key from a
    // script may be negative, fractional or huge, and none of those may
    // become an index by a cast or grow the array by billions of nulls.
    const double size = static_cast<double>(object.size());
    if (!(key >= 0 && key <= size) || std::floor(key) != key)
        throw std::out_of_range("array index " + arrayStep(key) + " out of range");
    json value = convert(L, index);
    if (key == size)
        object.push_back(std::move(value));
    else
        object[static_cast<json::size_type>(key)] = std::move(value);
}

namespace QvLua {

TableObject::TableObject(State& state, std::string name) : _state(state), _name(std::move(name)) {}

TableObject::TableObject(const TableObject& parent, Key key) : _state(parent._state), _name(parent._name), _path(parent._path)
{
    _path.push_back(std::move(key));
}

bool TableObject::lua_isIndexable(lua_State* L, int index)
{
    return lua_type(L, index) == LUA_TTABLE;
}

void TableObject::luaLoadThis(size_t skip) const
{
    lua_State* L = _state.getLuaState();
    lua_getglobal(L, _name.c_str());
    std::string walked = _name;
    const size_t steps = skip >= _path.size() ? 0 : _path.size() - skip;
    for (size_t i = 0; i < steps; ++i) {
        if (!lua_isIndexable(L, -1))
            throw exception("'" + walked + "' is not indexable", "");
        if (!lua_checkstack(L, 2))
            throw std::runtime_error("Lua stack overflow");
        const Key& key = _path[i];
        walked += ".";
        if (const auto* s = std::get_if<std::string>(&key)) {
            lua_pushstring(L, s->c_str());
            walked += *s;
        } else if (const auto* d = std::get_if<double>(&key)) {
            lua_pushnumber(L, *d);
            char buf[64];
            snprintf(buf, sizeof(buf), "%f", *d);
            walked += buf;
        } else {
            const int n = std::get<int>(key);
            lua_pushinteger(L, n);
            walked += std::to_string(n);
        }
        lua_gettable(L, -2);
    }
}

template <> std::string TableObject::to<std::string>() const
{
    lua_State* L = _state.getLuaState();
    StackSaver guard(L);
    luaLoadThis(0);
    const int type = lua_type(L, -1);
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        throw std::runtime_error(std::string("Value ") + lua_typename(L, type) + " not convertible to " + "string");
    const char* text = lua_tostring(L, -1);
    if (!text)
        throw exception("Conversion to string failed!", "");
    return text;
}

template <> json TableObject::to<json>() const
{
    lua_State* L = _state.getLuaState();
    StackSaver guard(L);
    luaLoadThis(0);
    const int type = lua_type(L, -1);
    if (!hasJsonForm(type))
        throw std::runtime_error(std::string("Value ") + lua_typename(L, type) + " not convertible to " + "json");
    return QvLuaTypes::convert(L, -1);
}

template <> json TableObject::call<json>() const
{
    lua_State* L = _state.getLuaState();
    StackSaver guard(L);
    luaLoadThis(0);
    const int function = lua_gettop(L);
    _state.pcall(0, LUA_MULTRET);
    if (lua_gettop(L) < function)
        return nullptr;
    return QvLuaTypes::convert(L, function);
}

json TableObject::callWith(const json* arg) const
{
    lua_State* L = _state.getLuaState();
    StackSaver guard(L);
    luaLoadThis(0);
    const int function = lua_gettop(L);
    const int nargs = arg ? QvLuaTypes::push(L, *arg) : 0;
    _state.pcall(nargs, LUA_MULTRET);
    json results = json::array();
    for (int i = function; i <= lua_gettop(L); ++i)
        results.push_back(convertTop(L, i, "[" + std::to_string(i - function + 1) + "]", false));
    return results;
}

json TableObject::callResArr() const
{
    return callWith(nullptr);
}

json TableObject::callResArr(const json& arg) const
{
    return callWith(&arg);
}

} // namespace QvLua
