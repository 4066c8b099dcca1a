#include "common/Lua/lua_qv_proc.h"

#include <lua.hpp>

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace qvproc {

namespace {

template <typename Lookup>
int grow(long suggestion, Lookup lookup)
{
    size_t size = suggestion > 0 ? static_cast<size_t>(suggestion) : 1024;
    for (;;) {
        std::vector<char> buf(size);
        int rc;
        do
            rc = lookup(buf);
        while (rc == EINTR);
        if (rc == ERANGE && size <= 65535) {
            size *= 2;
            continue;
        }
        return rc;
    }
}

} // namespace

int userInfo(const std::string& name, uid_t& uid, std::string* home, std::string* shell)
{
    bool found = false;
    int rc = grow(::sysconf(_SC_GETPW_R_SIZE_MAX), [&](std::vector<char>& buf) {
        passwd pw{}, *res = nullptr;
        int r = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
        if (r == 0 && res) {
            found = true;
            uid = pw.pw_uid;
            if (home)
                *home = pw.pw_dir ? pw.pw_dir : "";
            if (shell)
                *shell = pw.pw_shell ? pw.pw_shell : "";
        }
        return r;
    });
    errno = rc;
    return found ? 0 : -1;
}

int userIds(const std::string& name, uid_t& uid, gid_t& gid)
{
    bool found = false;
    int rc = grow(::sysconf(_SC_GETPW_R_SIZE_MAX), [&](std::vector<char>& buf) {
        passwd pw{}, *res = nullptr;
        int r = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
        if (r == 0 && res) {
            found = true;
            uid = pw.pw_uid;
            gid = pw.pw_gid;
        }
        return r;
    });
    errno = rc;
    return found ? 0 : -1;
}

int groupId(const std::string& name, gid_t& gid)
{
    bool found = false;
    int rc = grow(::sysconf(_SC_GETGR_R_SIZE_MAX), [&](std::vector<char>& buf) {
        group gr{}, *res = nullptr;
        int r = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res);
        if (r == 0 && res) {
            found = true;
            gid = gr.gr_gid;
        }
        return r;
    });
    errno = rc;
    return found ? 0 : -1;
}

int readOptions(lua_State* L, int index, Options& options)
{
    index = lua_absindex(L, index);
    if (!lua_istable(L, index)) {
        lua_pushnil(L);
        lua_pushstring(L, "Second parameter is not a table");
        return 2;
    }
    bool group = false;
    gid_t groupGid = 0;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        // lua_tostring on a number key would change the key under lua_next.
        if (lua_type(L, -2) != LUA_TSTRING) {
            lua_pop(L, 1);
            continue;
        }
        const std::string key = lua_tostring(L, -2);
        if (key == "group") {
            const char* name = lua_tostring(L, -1);
            if (!name || groupId(name, groupGid) != 0) {
                int e = errno;
                lua_pop(L, 2);
                lua_pushnil(L);
                lua_pushstring(L, "Cannot get group id");
                lua_pushinteger(L, e);
                return 3;
            }
            group = true;
        } else if (key == "user") {
            const char* name = lua_tostring(L, -1);
            if (!name || userIds(name, options.uid, options.gid) != 0) {
                int e = errno;
                lua_pop(L, 2);
                lua_pushnil(L);
                lua_pushstring(L, "Cannot get user and group id");
                lua_pushinteger(L, e);
                return 3;
            }
            options.user = true;
        } else if (key == "env") {
            if (lua_istable(L, -1)) {
                std::vector<std::string> env;
                for (char** e = environ; e && *e; ++e)
                    env.emplace_back(*e);
                bool ok = true;
                int t = lua_absindex(L, -1);
                lua_pushnil(L);
                while (lua_next(L, t) != 0) {
                    if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
                        size_t len = 0;
                        lua_pushvalue(L, -1);
                        const char* v = lua_tolstring(L, -1, &len);
                        env.emplace_back(v, ::strnlen(v, len));
                        lua_pop(L, 1);
                    } else {
                        ok = false;
                    }
                    lua_pop(L, 1);
                }
                if (ok) {
                    options.env = std::move(env);
                    options.envSet = true;
                } else {
                    options.env.clear();
                    options.envSet = false;
                }
            }
        } else {
            lua_pop(L, 2);
            lua_pushnil(L);
            lua_pushstring(L, "Unknown parameter");
            return 2;
        }
        lua_pop(L, 1);
    }
    if (group)
        options.gid = groupGid;
    return 0;
}

int readCommand(lua_State* L, int index, Command& command)
{
    if (lua_type(L, index) != LUA_TTABLE) {
        size_t len = 0;
        const char* text = luaL_checklstring(L, index, &len);
        command.shell = true;
        command.text.assign(text, ::strnlen(text, len));
        command.args = {"/bin/sh", "-c", command.text};
        return 0;
    }
    const int n = static_cast<int>(lua_rawlen(L, index));
    for (int i = 1; i <= n; ++i) {
        lua_rawgeti(L, index, i);
        if (lua_type(L, -1) != LUA_TSTRING && lua_type(L, -1) != LUA_TNUMBER) {
            lua_pop(L, 1);
            lua_pushnil(L);
            lua_pushfstring(L, "Argument %d is not a string", i);
            return 2;
        }
        size_t len = 0;
        const char* a = lua_tolstring(L, -1, &len);
        command.args.emplace_back(a, ::strnlen(a, len));
        lua_pop(L, 1);
    }
    if (command.args.empty() || command.args[0].empty()) {
        lua_pushnil(L);
        lua_pushstring(L, "Empty argument list");
        return 2;
    }
    for (const auto& a : command.args) {
        if (!command.text.empty())
            command.text += ' ';
        command.text += a;
    }
    return 0;
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::vector<char*> Command::argv()
{
    return pointers(args);
}

void switchChild(const Options& options, int fd)
{
    if (!options.user)
        return;
    static const char groupFailed[] = "Change to group failed\n";
    static const char userFailed[] = "Change to user failed\n";
    gid_t only = options.gid;
    // The system calls themselves: the C library's wrappers are not safe
    // between fork and exec of a threaded process.
    if (::syscall(SYS_setgroups, 1, &only) != 0 ||
        ::syscall(SYS_setresgid, options.gid, options.gid, options.gid) != 0) {
        (void)!::write(fd, groupFailed, sizeof groupFailed - 1);
        ::_exit(71);
    }
    if (::syscall(SYS_setresuid, options.uid, options.uid, options.uid) != 0) {
        (void)!::write(fd, userFailed, sizeof userFailed - 1);
        ::_exit(71);
    }
}

void execChild(const Command& command, char* const* argv, char* const* envp)
{
    char* const* env = envp ? envp : environ;
    if (command.shell)
        ::execve("/bin/sh", argv, env);
    else
        ::execvpe(argv[0], argv, env);
}

} // namespace qvproc
