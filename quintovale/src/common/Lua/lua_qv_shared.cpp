// QVS, the table every state of the process sees alike, and QV.mutex, locks
// by name with which scripts in different states serialise their work.
//
// Lua reports errors by longjmp, which skips every C++ destructor on the way:
// a lock would stay held and a half-copied tree would be lost. So no Lua call
// that can raise an error runs while a C++ object that owns something is
// alive. Values are copied out under the lock and pushed after it is
// released, a Lua table is copied into a detached tree before it is linked
// in, and a copy that has to be refused throws a C++ exception that the C
// function turns into a Lua error once its own objects are gone.

#include "common/Lua/lua_qv.h"

#include <lua.hpp>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

constexpr const char* kErrorText = "###ERROR###";

// Stack slots that pushing one key and one value needs at most (a value that
// is a table takes four while its proxy is built). The C functions make room
// before they own anything, so that the pushes cannot fail.
constexpr int kPushSlots = 8;

// Why a value cannot go into the store; the text is the Lua error's.
struct CopyRefused {
    const char* text;
};

struct Table;

// A key or a value of the store: a boolean, a number, a string, a table, or
// (for types the store cannot hold) only the Lua type.
struct Slot {
    int type = LUA_TNIL;
    bool b = false;
    double n = 0;
    std::string s;
    std::unique_ptr<Table> t;

};

struct Entry {
    Slot key;
    Slot value;
};

struct Table {
    int64_t id = 0;
    std::list<Entry> entries;
};

std::mutex storeMutex;
std::unique_ptr<Table> root;
// Every live table by id, nested ones included; a dead id finds nothing.
std::map<int64_t, Table*> tables;
int64_t nextId = 1;

void unlinkTree(Table* t)
{
    tables.erase(t->id);
    for (auto& e : t->entries)
        if (e.value.t)
            unlinkTree(e.value.t.get());
}

void linkTree(Table* t)
{
    t->id = nextId++;
    tables[t->id] = t;
    for (auto& e : t->entries)
        if (e.value.t)
            linkTree(e.value.t.get());
}

bool keyMatches(const Slot& key, int type, bool b, double n, const char* s)
{
    if (key.type != type)
        return false;
    switch (type) {
    case LUA_TBOOLEAN:
        return key.b == b;
    case LUA_TNUMBER:
        return key.n == n;
    case LUA_TSTRING:
        return key.s == s;
    default:
        return false;
    }
}

// A key read from the Lua stack without changing it (lua_tostring on a
// number would turn a traversal key into a string).
struct LuaKey {
    int type = LUA_TNIL;
    bool b = false;
    double n = 0;
    std::string s;
};

LuaKey readKey(lua_State* L, int index)
{
    LuaKey k;
    k.type = lua_type(L, index);
    if (k.type == LUA_TBOOLEAN)
        k.b = lua_toboolean(L, index);
    else if (k.type == LUA_TNUMBER)
        k.n = lua_tonumber(L, index);
    else if (k.type == LUA_TSTRING)
        k.s = lua_tostring(L, index);
    return k;
}

std::list<Entry>::iterator findEntry(Table* t, const LuaKey& k)
{
    for (auto it = t->entries.begin(); it != t->entries.end(); ++it)
        if (keyMatches(it->key, k.type, k.b, k.n, k.s.c_str()))
            return it;
    return t->entries.end();
}

std::unique_ptr<Table> copyTable(lua_State* L, int index, int depth);

// Fills `slot` from the Lua value at `index`; a table is copied detached.
void readSlot(lua_State* L, int index, Slot& slot, int depth, const char* unknownLine)
{
    slot.type = lua_type(L, index);
    switch (slot.type) {
    case LUA_TBOOLEAN:
        slot.b = lua_toboolean(L, index);
        break;
    case LUA_TNUMBER:
        slot.n = lua_tonumber(L, index);
        break;
    case LUA_TSTRING:
        slot.s = lua_tostring(L, index);
        break;
    case LUA_TTABLE:
        slot.t = copyTable(L, index, depth + 1);
        break;
    default:
        if (unknownLine)
            puts(unknownLine);
        break;
    }
}

std::unique_ptr<Table> copyTable(lua_State* L, int index, int depth)
{
    if (depth > QV_LUA_MAX_DEPTH)
        throw CopyRefused{"table nested too deeply for QVS (does it contain itself?)"};
    index = lua_absindex(L, index);
    if (!lua_checkstack(L, 3))
        throw CopyRefused{"stack overflow (QVS copy)"};
    auto t = std::make_unique<Table>();
    lua_pushnil(L);
    while (lua_next(L, index)) {
        Entry e;
        e.key.type = lua_type(L, -2);
        switch (e.key.type) {
        case LUA_TBOOLEAN:
            e.key.b = lua_toboolean(L, -2);
            break;
        case LUA_TNUMBER:
            e.key.n = lua_tonumber(L, -2);
            break;
        case LUA_TSTRING:
            e.key.s = lua_tostring(L, -2);
            break;
        default:
            puts("UNKNOWN KEY...");
            break;
        }
        readSlot(L, -1, e.value, depth, "UNKNOWN VALUE...");
        t->entries.push_back(std::move(e));
        lua_pop(L, 1);
    }
    return t;
}

int64_t proxyId(lua_State* L, int index)
{
    if (!lua_getmetatable(L, index))
        return -1;
    lua_pushstring(L, "__tid");
    lua_rawget(L, -2);
    const int64_t id = lua_type(L, -1) == LUA_TNUMBER ? static_cast<int64_t>(lua_tonumber(L, -1)) : -1;
    lua_pop(L, 2);
    return id;
}

bool isProxy(lua_State* L, int index)
{
    if (!lua_getmetatable(L, index))
        return false;
    lua_pushstring(L, "__tid");
    lua_rawget(L, -2);
    const bool proxy = lua_type(L, -1) == LUA_TNUMBER;
    lua_pop(L, 2);
    return proxy;
}

void pushProxy(lua_State* L, int64_t id);

// What a read hands back to Lua, copied out of the store under its lock.
struct Copied {
    int type = LUA_TNIL;
    bool b = false;
    double n = 0;
    std::string s;
    int64_t tableId = -1;
    bool error = false; // an entry that holds only its type
};

Copied copyOut(const Slot& slot)
{
    Copied c;
    c.type = slot.type;
    switch (slot.type) {
    case LUA_TBOOLEAN:
        c.b = slot.b;
        break;
    case LUA_TNUMBER:
        c.n = slot.n;
        break;
    case LUA_TSTRING:
        c.s = slot.s;
        break;
    case LUA_TTABLE:
        // A table used as a key is kept by its type only.
        if (slot.t)
            c.tableId = slot.t->id;
        else
            c.error = true;
        break;
    default:
        c.error = true;
        break;
    }
    return c;
}

void pushCopied(lua_State* L, const Copied& c, bool errorAsText)
{
    if (c.error) {
        if (errorAsText)
            lua_pushstring(L, kErrorText);
        else
            lua_pushnil(L);
        return;
    }
    switch (c.type) {
    case LUA_TBOOLEAN:
        lua_pushboolean(L, c.b);
        break;
    case LUA_TNUMBER:
        lua_pushnumber(L, c.n);
        break;
    case LUA_TSTRING:
        lua_pushstring(L, c.s.c_str());
        break;
    case LUA_TTABLE:
        pushProxy(L, c.tableId);
        break;
    default:
        lua_pushnil(L);
        break;
    }
}

int qvs_index(lua_State* L)
{
    luaL_checkstack(L, kPushSlots, "QVS");
    const int64_t id = proxyId(L, 1);
    const LuaKey key = readKey(L, 2);
    Copied found;
    {
        std::lock_guard<std::mutex> lock(storeMutex);
        auto t = tables.find(id);
        if (t != tables.end()) {
            auto e = findEntry(t->second, key);
            if (e != t->second->entries.end())
                found = copyOut(e->value);
        }
    }
    pushCopied(L, found, false);
    return 1;
}

void storeValue(lua_State* L)
{
    const int64_t id = proxyId(L, 1);
    const LuaKey key = readKey(L, 2);
    Slot value;
    readSlot(L, 3, value, 0, nullptr);

    std::lock_guard<std::mutex> lock(storeMutex);
    auto t = tables.find(id);
    if (t == tables.end())
        return;
    Table* table = t->second;
    auto e = findEntry(table, key);
    if (e != table->entries.end()) {
        if (e->value.t)
            unlinkTree(e->value.t.get());
        if (value.type == LUA_TNIL) {
            table->entries.erase(e);
            return;
        }
        e->value = std::move(value);
        if (e->value.t)
            linkTree(e->value.t.get());
        return;
    }
    if (value.type == LUA_TNIL)
        return;
    Entry fresh;
    fresh.key.type = key.type;
    fresh.key.b = key.b;
    fresh.key.n = key.n;
    fresh.key.s = key.s;
    fresh.value = std::move(value);
    if (fresh.value.t)
        linkTree(fresh.value.t.get());
    table->entries.push_back(std::move(fresh));
}

int qvs_newindex(lua_State* L)
{
    const char* error = nullptr;
    try {
        storeValue(L);
    } catch (const CopyRefused& refused) {
        error = refused.text;
    } catch (const std::bad_alloc&) {
        error = "not enough memory";
    }
    if (error)
        return luaL_error(L, "%s", error);
    return 0;
}

int qvs_len(lua_State* L)
{
    const int64_t id = proxyId(L, 1);
    std::optional<size_t> count;
    {
        std::lock_guard<std::mutex> lock(storeMutex);
        auto t = tables.find(id);
        if (t != tables.end())
            count = t->second->entries.size();
    }
    if (count)
        lua_pushinteger(L, static_cast<lua_Integer>(*count));
    else
        lua_pushnil(L);
    return 1;
}

// Replaces the key on top by the next key and value of the proxy at
// `index`; false (key removed) at the end.
bool stepProxy(lua_State* L, int index)
{
    const int64_t id = proxyId(L, index);
    const LuaKey key = readKey(L, -1);
    lua_pop(L, 1);
    Copied k, v;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(storeMutex);
        auto t = tables.find(id);
        if (t != tables.end()) {
            auto& entries = t->second->entries;
            auto it = entries.end();
            if (key.type == LUA_TNIL) {
                it = entries.begin();
            } else {
                it = findEntry(t->second, key);
                if (it != entries.end())
                    ++it;
            }
            if (it != entries.end()) {
                found = true;
                k = copyOut(it->key);
                v = copyOut(it->value);
            }
        }
    }
    if (!found)
        return false;
    pushCopied(L, k, true);
    pushCopied(L, v, true);
    return true;
}

int qvs_next(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 2);
    luaL_checkstack(L, kPushSlots, "QVS");
    if (stepProxy(L, 1))
        return 2;
    lua_pushnil(L);
    return 1;
}

int qvs_pairs(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    lua_pushnil(L);
    return 3;
}

void pushProxy(lua_State* L, int64_t id)
{
    luaL_checkstack(L, 4, "QVS proxy");
    lua_newtable(L);
    lua_newtable(L);
    lua_pushcfunction(L, qvs_index);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, qvs_newindex);
    lua_setfield(L, -2, "__newindex");
    lua_pushcfunction(L, qvs_len);
    lua_setfield(L, -2, "__len");
    lua_pushcfunction(L, qvs_next);
    lua_pushvalue(L, -1);
    lua_setfield(L, -3, "__next");
    lua_pushcclosure(L, qvs_pairs, 1);
    lua_setfield(L, -2, "__pairs");
    lua_pushnumber(L, static_cast<lua_Number>(id));
    lua_setfield(L, -2, "__tid");
    lua_setmetatable(L, -2);
}

// Named mutexes. Entries are never moved (std::list), so a state may wait
// on one after the list mutex is released.
struct NamedMutex {
    std::string name;
    std::mutex mutex;
    // Written only by the state that holds the mutex; atomic so that taking
    // the mutex never has to take the list mutex afterwards (the clean-up
    // takes them in the other order).
    std::atomic<lua_State*> owner{nullptr};
};

std::mutex listMutex;
std::list<NamedMutex> namedMutexes;
bool mutexDebug = false;

NamedMutex* findNamed(const char* name)
{
    for (auto& m : namedMutexes)
        if (m.name == name)
            return &m;
    return nullptr;
}

int QV_mutex_lock(lua_State* L)
{
    const std::string name = luaL_checkstring(L, 1);
    NamedMutex* m = nullptr;
    {
        std::lock_guard<std::mutex> lock(listMutex);
        m = findNamed(name.c_str());
        if (!m) {
            m = &namedMutexes.emplace_back();
            m->name = name;
            if (mutexDebug)
                lua_qv_log_print(7, "QV.mutex.lock('%s') (creating new mutex)", name.c_str());
        } else if (mutexDebug) {
            lua_qv_log_print(7, "QV.mutex.lock('%s')", name.c_str());
        }
        // These mutexes are not recursive: a second lock by the holder would
        // wait for ever, so it is a no-op.
        if (m->owner == L)
            return 0;
    }
    m->mutex.lock();
    m->owner = L;
    return 0;
}

int QV_mutex_unlock(lua_State* L)
{
    const std::string name = luaL_checkstring(L, 1);
    std::lock_guard<std::mutex> lock(listMutex);
    NamedMutex* m = findNamed(name.c_str());
    if (!m) {
        if (mutexDebug)
            lua_qv_log_print(7, "QV.mutex.unlock('%s') FAILED: no mutex known with that name", name.c_str());
        return 0;
    }
    if (mutexDebug)
        lua_qv_log_print(7, "QV.mutex.unlock('%s')", name.c_str());
    // Only the holder releases: a mutex belongs to the thread that took it.
    if (m->owner != L)
        return 0;
    m->owner = nullptr;
    m->mutex.unlock();
    return 0;
}

int QV_mutex_debug(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TBOOLEAN);
    std::lock_guard<std::mutex> lock(listMutex);
    mutexDebug = lua_toboolean(L, 1);
    return 0;
}

const luaL_Reg mutexFunctions[] = {
    {"lock", QV_mutex_lock},
    {"unlock", QV_mutex_unlock},
    {"debug", QV_mutex_debug},
    {nullptr, nullptr},
};

} // namespace

void lua_qv_qvs_lib_register(lua_State* L)
{
    {
        std::lock_guard<std::mutex> lock(storeMutex);
        if (!root) {
            root = std::make_unique<Table>();
            root->id = 0;
            tables[0] = root.get();
        }
    }
    pushProxy(L, 0);
    lua_setglobal(L, "QVS");
}

void lua_qv_qvs_lib_cleanup()
{
    std::lock_guard<std::mutex> lock(storeMutex);
    tables.clear();
    root.reset();
}

int lua_qvs_next(lua_State* L, int index)
{
    index = lua_absindex(L, index);
    if (!isProxy(L, index))
        return lua_next(L, index);
    if (!lua_checkstack(L, kPushSlots))
        throw std::runtime_error("Lua stack overflow");
    return stepProxy(L, index) ? 1 : 0;
}

int luaopen_qv_mutex(lua_State* L)
{
    lua_qv_openlib(L, "QV.mutex", mutexFunctions);
    return 1;
}

void lua_qv_mutex_recover(lua_State* L)
{
    std::lock_guard<std::mutex> lock(listMutex);
    for (auto& m : namedMutexes) {
        if (m.owner != L)
            continue;
        lua_qv_log_print(3, "QV.mutex: forcing unlock of mutex '%s'", m.name.c_str());
        m.owner = nullptr;
        m.mutex.unlock();
    }
}

void lua_qv_mutexlib_cleanup()
{
    // Taken out of the list first and waited for outside it: a holder takes
    // the list mutex to unlock, so waiting under it could never end.
    std::list<NamedMutex> gone;
    {
        std::lock_guard<std::mutex> lock(listMutex);
        gone.splice(gone.end(), namedMutexes);
    }
    for (auto& m : gone) {
        m.mutex.lock();
        m.mutex.unlock();
    }
}

void lua_qv_mutex_lock()
{
    listMutex.lock();
}

void lua_qv_mutex_unlock()
{
    listMutex.unlock();
}
