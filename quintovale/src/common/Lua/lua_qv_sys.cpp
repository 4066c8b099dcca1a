// QV.sys, QV.util and QV.bits: host facts and account lookups, text
// helpers and 32-bit bit operations for the system's scripts.

#include "common/Lua/lua_qv.h"
#include "common/Lua/lua_qv_proc.h"
#include "common/Lua/os_facts.h"

#include <lua.hpp>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// Builds the three-value failure that account lookups return: nil, the error text and its number.
// The errno arrives by value, so whatever the log call does to errno can't change what the script
// receives.
int lookupFailure(lua_State* L, const char* what, int error)
{
    lua_qv_log_print(7, "QV.sys.%s: %s", what, ::strerror(error));
    lua_pushnil(L);
    lua_pushstring(L, ::strerror(error));
    lua_pushinteger(L, error);
    return 3;
}

// Field is a lambda that picks one array of the utsname. It takes a reference because the returned
// pointer leads into u itself, which stays alive until lua_pushstring has copied the text.
template <typename Field>
int unameField(lua_State* L, Field field)
{
    utsname u{};
    if (::uname(&u) != 0) {
        // Kept before logging, since the log call may set errno itself.
        int e = errno;
        lua_qv_log_print(7, "QV.sys.name: %s", ::strerror(e));
        lua_pushnil(L);
        lua_pushstring(L, ::strerror(e));
        lua_pushinteger(L, e);
        return 3;
    }
    lua_pushstring(L, field(u));
    return 1;
}

int QV_sys_name(lua_State* L)
{
    return unameField(L, [](const utsname& u) { return u.sysname; });
}
int QV_sys_node(lua_State* L)
{
    return unameField(L, [](const utsname& u) { return u.nodename; });
}
int QV_sys_release(lua_State* L)
{
    return unameField(L, [](const utsname& u) { return u.release; });
}
int QV_sys_version(lua_State* L)
{
    return unameField(L, [](const utsname& u) { return u.version; });
}
int QV_sys_machine(lua_State* L)
{
    return unameField(L, [](const utsname& u) { return u.machine; });
}

// Leaves no result at all, rather than nil and a reason, when the handle or the name can't be had;
// the error text kept in the handle is dropped with it.
int QV_sys_fqdn(lua_State* L)
{
    os_handle* h = os_init();
    if (!h)
        return 0;
    char* name = os_hostname_fqdn_get(h);
    int n = 0;
    if (name) {
        // Lua copies the string, so the name can be released right after the push.
        lua_pushstring(L, name);
        os_hostname_free(name);
        n = 1;
    }
    os_free(h);
    return n;
}

enum class UserField { Id, Home, Shell };

// Shared body of the user_* lookups. The result is the chosen field, false for an unknown user, or
// the three values of lookupFailure when the database itself failed, so scripts can tell "no such
// user" from "could not ask".
int userLookup(lua_State* L, const char* what, UserField field)
{
    const char* name = luaL_checkstring(L, 1);
    uid_t uid = 0;
    std::string home, shell;
    // Cleared because a failure that leaves errno at 0 is read below as "not found"; a stale value
    // from an earlier call would turn a missing user into a lookup error.
    errno = 0;
    if (qvproc::userInfo(name, uid, &home, &shell) != 0) {
        if (errno == 0 || errno == ENOENT || errno == ESRCH) {
            lua_pushboolean(L, 0);
            return 1;
        }
        return lookupFailure(L, what, errno);
    }
    switch (field) {
    case UserField::Id:
        // The id also serves as the "exists" answer: in Lua the number 0 is true, so root passes a
        // plain truth test.
        lua_pushinteger(L, static_cast<lua_Integer>(uid));
        break;
    case UserField::Home:
        lua_pushstring(L, home.c_str());
        break;
    case UserField::Shell:
        lua_pushstring(L, shell.c_str());
        break;
    }
    return 1;
}

int QV_sys_user_exists(lua_State* L)
{
    return userLookup(L, "user_exists", UserField::Id);
}
int QV_sys_user_getId(lua_State* L)
{
    return userLookup(L, "user_getId", UserField::Id);
}
int QV_sys_user_getHome(lua_State* L)
{
    return userLookup(L, "user_getHome", UserField::Home);
}
int QV_sys_user_getShell(lua_State* L)
{
    return userLookup(L, "user_getShell", UserField::Shell);
}

// The user's primary group id, false for a user that does not exist. Asked
// of the system's user database directly: a mailbox's maildir is made per
// change, and a child process ("id -g") per lookup cost more than the map
// update it served.
int QV_sys_user_getGroupId(lua_State* L)
{
    const char* name = luaL_checkstring(L, 1);
    uid_t uid = 0;
    gid_t gid = 0;
    // Reset for the same reason as in userLookup: 0 after a failure means that the user is
    // unknown.
    errno = 0;
    if (qvproc::userIds(name, uid, gid) != 0) {
        if (errno == 0 || errno == ENOENT || errno == ESRCH) {
            lua_pushboolean(L, 0);
            return 1;
        }
        return lookupFailure(L, "user_getGroupId", errno);
    }
    lua_pushinteger(L, static_cast<lua_Integer>(gid));
    return 1;
}

// Answers with the group id instead of true. Group 0 still counts as true in Lua, and an unknown
// group gives false.
int QV_sys_group_exists(lua_State* L)
{
    const char* name = luaL_checkstring(L, 1);
    gid_t gid = 0;
    errno = 0;
    if (qvproc::groupId(name, gid) != 0) {
        if (errno == 0 || errno == ENOENT || errno == ESRCH) {
            lua_pushboolean(L, 0);
            return 1;
        }
        return lookupFailure(L, "group_exists", errno);
    }
    lua_pushinteger(L, static_cast<lua_Integer>(gid));
    return 1;
}

// The script gets false and a fixed phrase; the path and the system's error text go to the log
// only.
int killFailure(lua_State* L, const char* message)
{
    lua_pushboolean(L, 0);
    lua_pushstring(L, message);
    return 2;
}

// Sends a signal to the process named in a PID file. The content is checked in full before kill()
// is reached, because kill() gives 0 and negative numbers a wider meaning than one process. The
// signal number is passed on as given, so 0 merely tests whether the process can be signalled.
int QV_sys_kill_pid(lua_State* L)
{
    const char* path = luaL_checkstring(L, 1);
    const int sig = static_cast<int>(luaL_checkinteger(L, 2));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        lua_qv_log_print(3, "QV.sys.kill_pid: can't open '%s': %s", path, ::strerror(errno));
        return killFailure(L, "Can't open PID file");
    }
    // One byte more than the read below asks for, which leaves room for the terminator.
    char buf[16] = {};
    ssize_t n;
    do
        n = ::read(fd, buf, 15);
    while (n < 0 && errno == EINTR);
    // close() may overwrite errno, so the read error is saved first.
    int e = errno;
    ::close(fd);
    if (n < 0) {
        lua_qv_log_print(3, "QV.sys.kill_pid: error while reading from '%s': %s", path, ::strerror(e));
        return killFailure(L, "Can't read from PID file");
    }
    // The read asks for up to 15 bytes although 10 are accepted, so an oversized file shows itself
    // here instead of being cut to a shorter, different PID. Whitespace counts too: "12345" with a
    // newline is 6 bytes.
    if (n > 10) {
        lua_qv_log_print(3, "QV.sys.kill_pid: error while reading from '%s': data too large", path);
        return killFailure(L, "Data too large");
    }
    buf[n] = '\0';
    const char* p = buf;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        ++p;
    char* end = nullptr;
    // strtoll would take a sign; asking for a digit first refuses "-5", "+5" and an empty file.
    bool digits = *p >= '0' && *p <= '9';
    errno = 0;
    long long pid = digits ? std::strtoll(p, &end, 10) : 0;
    // The digit test must stay first: without a digit strtoll isn't called and end is still null.
    // "123" followed by a newline passes, "123abc" doesn't. The range check keeps the cast to
    // pid_t below from changing the value.
    if (!digits || errno != 0 || (*end && !std::strchr(" \t\n\r\v\f", *end)) || pid < 1 || pid > INT_MAX) {
        lua_qv_log_print(3, "QV.sys.kill_pid: invalid PID '%s'", buf);
        return killFailure(L, "Invalid PID");
    }
    if (::kill(static_cast<pid_t>(pid), sig) != 0) {
        lua_qv_log_print(3, "QV.sys.kill_pid: kill(%lu) failed: '%s'", static_cast<unsigned long>(pid),
            ::strerror(errno));
        return killFailure(L, "kill() failed");
    }
    lua_pushboolean(L, 1);
    return 1;
}

// Gives upper-case hex padded to whole bytes, at most four digits before padding: 10 becomes "0A",
// and 300 goes from "12C" to "012C".
int QV_util_int2hex(lua_State* L)
{
    const uint32_t v = static_cast<uint32_t>(static_cast<int64_t>(luaL_checknumber(L, 1)));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", v);
    std::string hex(buf);
    hex = hex.substr(0, 4);
    if (hex.size() % 2)
        hex = "0" + hex;
    lua_pushstring(L, hex.c_str());
    return 1;
}

// Two upper-case digits per byte, so "AZ" becomes "415A". The text is walked as a C string and
// ends at its first zero byte.
int QV_util_str2hex(lua_State* L)
{
    const char* s = luaL_checkstring(L, 1);
    std::string out;
    char buf[3];
    // Read as unsigned, because a plain char of 0x80 or more could be negative and print as more
    // than two digits.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        std::snprintf(buf, sizeof buf, "%02X", *p);
        out += buf;
    }
    lua_pushstring(L, out.c_str());
    return 1;
}

// Removes each whole occurrence of an entry from a separated list. With "/bin" taken out,
// "/bin:/usr/bin:/usr" becomes "/usr/bin:/usr": the match inside "/usr/bin" doesn't start after a
// separator and stays.
int QV_util_remove_path(lua_State* L)
{
    const char* listArg = luaL_checkstring(L, 1);
    const char* sepArg = luaL_checkstring(L, 2);
    const std::string entry = luaL_checkstring(L, 3);
    // Just the first character of the separator argument counts; an empty one means a colon.
    const char sep = *sepArg ? *sepArg : ':';
    // Runs of slashes shrink to one while the list is copied. The entry isn't treated this way, so
    // one that holds a double slash finds no match.
    std::string list;
    for (const char* p = listArg; *p; ++p)
        if (!(*p == '/' && !list.empty() && list.back() == '/'))
            list.push_back(*p);
    if (!entry.empty()) {
        size_t pos = 0;
        // After an erase pos stays put, because the next entry has moved into that place; this is
        // how "/a:/a" loses both copies.
        while ((pos = list.find(entry, pos)) != std::string::npos) {
            const bool atStart = pos == 0 || list[pos - 1] == sep;
            size_t end = pos + entry.size();
            bool whole = false;
            if (atStart) {
                if (end == list.size() || list[end] == sep)
                    whole = true;
                else if (list[end] == '/' && (end + 1 == list.size() || list[end + 1] == sep)) {
                    whole = true;
                    // Takes a trailing slash along, so that "/opt" also removes "/opt/".
                    ++end;
                }
            }
            if (!whole) {
                ++pos;
                continue;
            }
            if (end < list.size() && list[end] == sep)
                ++end;
            list.erase(pos, end - pos);
        }
    }
    // Taking out the last entry leaves the separator before it: "/bin:/usr" without "/usr" is
    // "/bin:" at this point.
    if (!list.empty() && list.back() == sep)
        list.pop_back();
    lua_pushstring(L, list.c_str());
    return 1;
}

// Wraps a Lua number to 32 bits and reads it as signed: 4294967295 becomes -1. The step through
// int64_t is needed because converting a double straight to a 32-bit type is undefined for values
// outside its range.
int32_t bitArg(lua_State* L, int index)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(luaL_checknumber(L, index))));
}

// Common frame of the two-operand operations. A nil operand gives nil instead of an error, but a
// missing second argument still raises one. Results are signed, so one with the top bit set comes
// back negative.
template <typename Op>
int binary(lua_State* L, Op op)
{
    if (lua_isnil(L, 1) || (lua_gettop(L) >= 2 && lua_isnil(L, 2))) {
        luaL_checkany(L, 2);
        lua_pushnil(L);
        return 1;
    }
    const int32_t a = bitArg(L, 1), b = bitArg(L, 2);
    lua_pushinteger(L, static_cast<lua_Integer>(op(a, b)));
    return 1;
}

int QV_bits_band(lua_State* L)
{
    return binary(L, [](int32_t a, int32_t b) { return a & b; });
}
int QV_bits_bor(lua_State* L)
{
    return binary(L, [](int32_t a, int32_t b) { return a | b; });
}
int QV_bits_bxor(lua_State* L)
{
    return binary(L, [](int32_t a, int32_t b) { return a ^ b; });
}
// Follows the nil rule of binary(); bnot(0) is -1, not 4294967295.
int QV_bits_bnot(lua_State* L)
{
    if (lua_isnil(L, 1)) {
        luaL_checkany(L, 1);
        lua_pushnil(L);
        return 1;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(~bitArg(L, 1)));
    return 1;
}

// QV.sys.connects("unix:/path" | "inet:host:port"): true when a daemon
// takes a connection there within two seconds, else nil and the reason.
// A socket file left by a stopped daemon refuses, so this tells a running
// service from an installed one; the connection is closed unused.
int QV_sys_connects(lua_State* L)
{
    const std::string address = luaL_checkstring(L, 1);
    auto fail = [L](const std::string& why) {
        lua_pushnil(L);
        lua_pushstring(L, why.c_str());
        return 2;
    };
    // Large enough for either address family, so both branches can feed the same connect() call.
    sockaddr_storage to{};
    socklen_t length = 0;
    int family = AF_UNIX;
    if (address.rfind("unix:", 0) == 0) {
        sockaddr_un un{};
        const std::string path = address.substr(5);
        // A path as long as the array is refused too, because the zeroed byte after the path
        // serves as its terminator.
        if (path.empty() || path.size() >= sizeof(un.sun_path))
            return fail("no usable socket path");
        un.sun_family = AF_UNIX;
        std::memcpy(un.sun_path, path.data(), path.size());
        std::memcpy(&to, &un, sizeof(un));
        length = sizeof(un);
    } else if (address.rfind("inet:", 0) == 0) {
        // The last colon splits off the port, so IPv6 hosts may hold colons themselves:
        // "inet:[::1]:25" gives "[::1]" and "25", and the brackets are dropped below.
        const size_t colon = address.rfind(':');
        std::string host = address.substr(5, colon - 5);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        addrinfo hints{};
        // Numeric forms only, so no name server is asked and the time limit of the connection is
        // the only wait.
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (colon <= 5 || ::getaddrinfo(host.c_str(), address.substr(colon + 1).c_str(), &hints, &found) != 0 || !found)
            return fail("not a numeric address and port");
        std::memcpy(&to, found->ai_addr, found->ai_addrlen);
        length = found->ai_addrlen;
        family = found->ai_family;
        ::freeaddrinfo(found);
    } else {
        return fail("neither unix: nor inet:");
    }
    // Non-blocking, so that connect() returns at once and poll() sets the limit.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(::strerror(errno));
    int error = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // Anything but one ready socket, an interrupted poll included, is reported as a
            // timeout.
            error = ::poll(&p, 1, 2000) == 1 ? 0 : ETIMEDOUT;
            // A refused connection also makes the socket writable. SO_ERROR then puts the real
            // outcome into error, with 0 for success.
            socklen_t size = sizeof(error);
            if (error == 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        }
    }
    ::close(fd);
    if (error != 0)
        return fail(::strerror(error));
    lua_pushboolean(L, 1);
    return 1;
}

} // namespace

// The first string of each pair is the name scripts call, and it can differ from the C++ name, as
// get_name does. The null pair ends each table and must stay last.
void lua_qv_sys_lib_register(lua_State* L)
{
    static const luaL_Reg sys[] = {{"get_name", QV_sys_name}, {"get_node", QV_sys_node},
        {"get_release", QV_sys_release}, {"get_version", QV_sys_version}, {"get_machine", QV_sys_machine},
        {"get_fqdn", QV_sys_fqdn}, {"user_exists", QV_sys_user_exists}, {"user_getId", QV_sys_user_getId},
        {"user_getHome", QV_sys_user_getHome}, {"user_getShell", QV_sys_user_getShell},
        {"user_getGroupId", QV_sys_user_getGroupId},
        {"group_exists", QV_sys_group_exists}, {"kill_pid", QV_sys_kill_pid},
        {"connects", QV_sys_connects}, {nullptr, nullptr}};
    static const luaL_Reg util[] = {{"int2hex", QV_util_int2hex}, {"str2hex", QV_util_str2hex},
        {"remove_path", QV_util_remove_path}, {nullptr, nullptr}};
    static const luaL_Reg bits[] = {{"band", QV_bits_band}, {"bor", QV_bits_bor}, {"bxor", QV_bits_bxor},
        {"bnot", QV_bits_bnot}, {nullptr, nullptr}};
    lua_qv_openlib(L, "QV.sys", sys);
    lua_pop(L, 1);
    lua_qv_openlib(L, "QV.util", util);
    lua_pop(L, 1);
    lua_qv_openlib(L, "QV.bits", bits);
    lua_pop(L, 1);
}
