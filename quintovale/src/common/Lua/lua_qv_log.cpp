// QV.log and QV.timeout: log lines from scripts and from the C side of the
// QV library, and named delayed calls that the agent runs on its job queue.

#include "common/Lua/lua_qv.h"

#include "libtessel/Util/Log.h"

#include <lua.hpp>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

namespace {

std::atomic<void (*)(int, const char*)> logCallback{nullptr};

struct TimeoutEntry {
    char* name;
    long created;
    long lastSet;
    int32_t delay;
    int32_t maxDelay;
    bool armed;
    TimeoutEntry* next;
};

long systemClock()
{
    return static_cast<long>(time(nullptr));
}

std::atomic<long (*)()> timeoutClock{systemClock};
std::mutex timeoutMutex;
TimeoutEntry* timeoutHead = nullptr;

void freeEntry(TimeoutEntry* e)
{
    free(e->name);
    delete e;
}

int QV_log_print(lua_State* L)
{
    const int level = static_cast<int>(luaL_checkinteger(L, 1));
    auto* cb = logCallback.load();
    if (!cb && level > 6)
        return 0;

    size_t size = 256, length = 0;
    char* buffer = static_cast<char*>(malloc(size));
    if (!buffer)
        return 0;
    buffer[0] = '\0';
    if (cb) {
        bufprint(&buffer, &length, &size, "[LUA] ");
    } else {
        bufprint(&buffer, &length, &size, "[");
        bufprint(&buffer, &length, &size, lua_qv_log_level(level));
        bufprint(&buffer, &length, &size, "] ");
    }
    const int n = lua_gettop(L);
    for (int i = 2; i <= n; ++i) {
        switch (lua_type(L, i)) {
        case LUA_TNIL:
            bufprint(&buffer, &length, &size, "nil");
            break;
        case LUA_TBOOLEAN:
            bufprint(&buffer, &length, &size, lua_toboolean(L, i) ? "true" : "false");
            break;
        case LUA_TNUMBER: {
            char num[32];
            snprintf(num, sizeof(num), "%g", static_cast<double>(lua_tonumber(L, i)));
            bufprint(&buffer, &length, &size, num);
            break;
        }
        case LUA_TSTRING:
            bufprint(&buffer, &length, &size, lua_tostring(L, i));
            break;
        default:
            bufprint(&buffer, &length, &size, "{?}");
            break;
        }
    }
    if (cb) {
        cb(level, buffer);
    } else {
        fputs(buffer, stdout);
        fputc('\n', stdout);
    }
    free(buffer);
    return 0;
}

int QV_timeout_set(lua_State* L)
{
    const char* name = luaL_checkstring(L, 1);
    const auto delay = static_cast<int32_t>(luaL_checkinteger(L, 2));
    const auto maxDelay = static_cast<int32_t>(luaL_checkinteger(L, 3));
    const long now = timeoutClock.load()();

    // The error is raised after the lock is released: Lua's error jump
    // would leave the lock held for ever.
    bool stored = false;
    {
        std::lock_guard<std::mutex> lock(timeoutMutex);
        TimeoutEntry* e = timeoutHead;
        while (e && strcmp(e->name, name) != 0)
            e = e->next;
        if (!e) {
            char* copy = strdup(name);
            auto* fresh = copy ? new (std::nothrow) TimeoutEntry{copy, now, now, delay, maxDelay, false, timeoutHead} : nullptr;
            if (fresh) {
                e = timeoutHead = fresh;
            } else {
                free(copy);
            }
        }
        if (e) {
            e->armed = true;
            e->lastSet = now;
            stored = true;
        }
    }
    if (!stored)
        return luaL_error(L, "out of memory");
    return 0;
}

const luaL_Reg timeoutFunctions[] = {
    {"set", QV_timeout_set},
    {nullptr, nullptr},
};

} // namespace

void bufprint(char** buffer, size_t* length, size_t* size, const char* text)
{
    const size_t add = strlen(text);
    if (*length + add + 1 > *size) {
        const size_t need = *length + add + 1;
        const size_t grown = (need + 255) / 256 * 256;
        char* bigger = static_cast<char*>(realloc(*buffer, grown));
        if (!bigger)
            return; // the piece is left out, the line stays usable
        *buffer = bigger;
        *size = grown;
    }
    memcpy(*buffer + *length, text, add + 1);
    *length += add;
}

const char* lua_qv_log_level(int level)
{
    switch (level) {
    case 0:
        return "EMERG";
    case 3:
        return "ERR";
    case 4:
        return "WARNING";
    case 6:
        return "INFO";
    case 7:
        return "DEBUG";
    default:
        return "*UNKNOWN*";
    }
}

void lua_qv_log_callback(void (*callback)(int level, const char* text))
{
    logCallback.store(callback);
}

void lua_qv_log_default_callback(int level, const char* text)
{
    Log::level_t l = Log::DEBUG;
    switch (level) {
    case 0:
        l = Log::EMERG;
        break;
    case 3:
        l = Log::ERR;
        break;
    case 4:
        l = Log::WARNING;
        break;
    case 6:
        l = Log::INFO;
        break;
    default:
        break;
    }
    Log::log(l, 0, nullptr, 0, text);
}

void lua_qv_log_print(int level, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    char* text = nullptr;
    const int n = vasprintf(&text, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (auto* cb = logCallback.load()) {
        std::string line = "[LUA]";
        line += text;
        cb(level, line.c_str());
    } else {
        printf("[%s] %s\n", lua_qv_log_level(level), text);
    }
    free(text);
}

void lua_qv_log(lua_State* L)
{
    lua_getglobal(L, "QV");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setglobal(L, "QV");
    }
    lua_newtable(L);
    lua_pushcfunction(L, QV_log_print);
    lua_setfield(L, -2, "print");
    const std::pair<const char*, int> levels[] = {{"EMERG", 0}, {"ERR", 3}, {"WARNING", 4}, {"INFO", 6}, {"DEBUG", 7}};
    for (const auto& [name, value] : levels) {
        lua_pushinteger(L, value);
        lua_setfield(L, -2, name);
    }
    lua_setfield(L, -2, "log");
    lua_pop(L, 1);
}

int luaopen_qv_timeout(lua_State* L)
{
    lua_qv_openlib(L, "QV.timeout", timeoutFunctions);
    return 1;
}

char* qv_timeoutlib_check(long now)
{
    std::lock_guard<std::mutex> lock(timeoutMutex);
    TimeoutEntry** link = &timeoutHead;
    while (TimeoutEntry* e = *link) {
        const bool expired = e->created + e->maxDelay < now;
        const bool due = now <= 0 || now >= e->lastSet + e->delay || now >= e->created + e->maxDelay;
        if (due && e->armed) {
            char* name = strdup(e->name);
            e->armed = false;
            e->created = now;
            e->lastSet = now;
            e->delay = e->maxDelay;
            return name;
        }
        if (due && !e->armed && expired) {
            *link = e->next;
            freeEntry(e);
            continue;
        }
        link = &e->next;
    }
    return nullptr;
}

void lua_qv_timeout_clock(long (*clock)())
{
    timeoutClock.store(clock ? clock : systemClock);
}

void lua_qv_timeoutlib_cleanup()
{
    std::lock_guard<std::mutex> lock(timeoutMutex);
    while (TimeoutEntry* e = timeoutHead) {
        timeoutHead = e->next;
        freeEntry(e);
    }
}

void lua_qv_openlib(lua_State* L, const char* dottedName, const luaL_Reg* functions)
{
    luaL_getsubtable(L, LUA_REGISTRYINDEX, "_LOADED");
    lua_getfield(L, -1, dottedName);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_pushglobaltable(L);
        const char* part = dottedName;
        while (true) {
            const char* dot = strchr(part, '.');
            const size_t len = dot ? static_cast<size_t>(dot - part) : strlen(part);
            lua_pushlstring(L, part, len);
            lua_rawget(L, -2);
            if (!lua_istable(L, -1)) {
                lua_pop(L, 1);
                lua_newtable(L);
                lua_pushlstring(L, part, len);
                lua_pushvalue(L, -2);
                lua_rawset(L, -4);
            }
            lua_remove(L, -2);
            if (!dot)
                break;
            part = dot + 1;
        }
        lua_pushvalue(L, -1);
        lua_setfield(L, -3, dottedName);
    }
    lua_remove(L, -2);
    luaL_setfuncs(L, functions, 0);
}
