#pragma once
// The process-wide C libraries of the QV table: the shared table QVS, named
// mutexes, log lines and named delayed calls. QvLua::State opens them in
// every state; the programs call the clean-up functions at their end.

#include <cstddef>

struct lua_State;
struct luaL_Reg;

// Opens a table of C functions under a dotted global name ("QV.timeout"),
// creating the tables on the way, records it among the loaded modules under
// that name and leaves it on the stack.
void lua_qv_openlib(lua_State* L, const char* dottedName, const luaL_Reg* functions);

// Shared table QVS: contents in C memory of the process, the same from
// every state.
void lua_qv_qvs_lib_register(lua_State* L);
void lua_qv_qvs_lib_cleanup();
// One traversal step of the table at `index`; for a QVS proxy it steps
// through the shared store. Same contract as lua_next, except that a stack
// with no room left for a proxy's step throws std::runtime_error.
int lua_qvs_next(lua_State* L, int index);

// QV.mutex
int luaopen_qv_mutex(lua_State* L);
void lua_qv_mutex_recover(lua_State* L);
void lua_qv_mutexlib_cleanup();
// The list mutex itself: held across the fork of QV.expect, so that no child
// starts with the list in the middle of a change (QV.exec and QV.popen start
// their children without a copy of the process).
void lua_qv_mutex_lock();
void lua_qv_mutex_unlock();

// QV.log
void lua_qv_log(lua_State* L);
void lua_qv_log_callback(void (*callback)(int level, const char* text));
void lua_qv_log_print(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
const char* lua_qv_log_level(int level);
void bufprint(char** buffer, size_t* length, size_t* size, const char* text);
// The callback every QvLua::State installs: lines go to the core log.
void lua_qv_log_default_callback(int level, const char* text);

// QV.timeout
int luaopen_qv_timeout(lua_State* L);
// The name of the timeout that fires at `now` (malloc'ed, the caller frees
// it), or null.
char* qv_timeoutlib_check(long now);
void lua_qv_timeoutlib_cleanup();
// The clock QV.timeout.set reads (seconds since the epoch); null restores
// the system clock. Lets the delay rules be driven without waiting.
void lua_qv_timeout_clock(long (*clock)());

// QV.exec and QV.popen
void lua_qv_exec_lib_register(lua_State* L);
void lua_qv_popen_lib_register(lua_State* L);

// QV.fs
void lua_qv_fs_lib_register(lua_State* L);
// QV.fs.write_atomic, link, sync_dir, chmod, chown and mkdir (lua_qv_fs_atomic.cpp)
void lua_qv_fs_atomic_register(lua_State* L);

// QV.sys, QV.util and QV.bits
void lua_qv_sys_lib_register(lua_State* L);

// QV.crypt
void lua_qv_crypt_lib_register(lua_State* L);

// QV.expect
void lua_qv_expect_lib_register(lua_State* L);

// Largest nesting of tables that the conversions and the shared-table copy
// follow: a table that contains itself would otherwise recurse until the
// process's stack runs out.
constexpr int QV_LUA_MAX_DEPTH = 200;
