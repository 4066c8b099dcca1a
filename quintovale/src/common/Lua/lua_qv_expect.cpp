// QV.expect: drives a program that only talks to a terminal. The program
// runs on a pseudo-terminal; while it runs, every rule whose expression
// occurs in its output calls its action, which typically sends the next
// answer. One object runs one program for one expect call.

#include "common/Lua/lua_qv.h"
#include "common/Lua/lua_qv_proc.h"

#include "libtessel/Util/RegEx.h"

#include <lua.hpp>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kExpectMeta = "QV.expect";
constexpr uint32_t kBufferSize = 4096;
constexpr uint32_t kKeepFree = 512;

// A rule's expression, which also tells how many groups it has: an
// action gets every group, also the last ones that took no part.
class Rule : public RegEx {
public:
    using RegEx::RegEx;
    size_t groups() const
    {
        uint32_t n = 0;
        if (pcre2_pattern_info(_code, PCRE2_INFO_CAPTURECOUNT, &n) != 0)
            return 0;
        return n;
    }
};

struct expect_st {
    bool logEnabled;
    FILE* logFile;
    char* logLine;
    pid_t pid;
    int terminal;
    char* input;
    uint32_t inputSize;
    uint32_t inputFilled;
    bool spawned;
};

expect_st* checkExpect(lua_State* L)
{
    return static_cast<expect_st*>(luaL_checkudata(L, 1, kExpectMeta));
}

void expectLog(expect_st* e, const char* format, ...) __attribute__((format(printf, 2, 3)));
void expectLog(expect_st* e, const char* format, ...)
{
    if (!e->logEnabled)
        return;
    if (!e->logLine) {
        e->logLine = static_cast<char*>(std::malloc(512));
        if (!e->logLine)
            return;
    }
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(e->logLine, 512, format, ap);
    va_end(ap);
    FILE* out = e->logFile ? e->logFile : stdout;
    std::fprintf(out, "[] %s\n", e->logLine);
    std::fflush(out);
}

int QV_expect_new(lua_State* L)
{
    auto* e = static_cast<expect_st*>(lua_newuserdata(L, sizeof(expect_st)));
    *e = expect_st{false, nullptr, nullptr, -1, -1, nullptr, kBufferSize, 0, false};
    luaL_setmetatable(L, kExpectMeta);
    return 1;
}

int setupFailure(lua_State* L, expect_st* e, const char* what, int error)
{
    char text[300];
    std::snprintf(text, sizeof text, "Error at %s(): %.255s", what, ::strerror(error));
    expectLog(e, "%s", text);
    lua_pushnil(L);
    lua_pushstring(L, text);
    lua_pushinteger(L, error);
    return 3;
}

int QV_expect_spawn(lua_State* L)
{
    expect_st* e = checkExpect(L);
    const char* program = luaL_checkstring(L, 2);
    if (e->spawned) {
        expectLog(e, "already spawned!");
        lua_pushnil(L);
        lua_pushstring(L, "already spawned!");
        lua_pushinteger(L, 0);
        return 3;
    }
    e->spawned = true;
    expectLog(e, "Spawning '%s'...", program);
    // The arguments and options are read before any C++ object that owns
    // memory exists: a Lua error must not jump over a destructor.
    int results = 0;
    {
        qvproc::Options options;
        if (lua_gettop(L) == 4)
            results = qvproc::readOptions(L, 4, options);
        std::vector<std::string> args{program};
        if (!results && lua_type(L, 3) == LUA_TTABLE) {
            const int n = static_cast<int>(lua_rawlen(L, 3));
            for (int i = 1; i <= n; ++i) {
                lua_rawgeti(L, 3, i);
                if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
                    size_t len = 0;
                    lua_pushvalue(L, -1);
                    const char* a = lua_tolstring(L, -1, &len);
                    args.emplace_back(a, ::strnlen(a, len));
                    lua_pop(L, 1);
                }
                lua_pop(L, 1);
            }
        }
        if (!results) {
            std::vector<char*> argv = qvproc::pointers(args);
            std::vector<char*> envp;
            if (options.envSet)
                envp = qvproc::pointers(options.env);

            lua_qv_mutex_lock();
            int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master < 0) {
                int err = errno;
                lua_qv_mutex_unlock();
                return setupFailure(L, e, "posix_openpt", err);
            }
            if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
                int err = errno;
                const bool grant = ::grantpt(master) != 0;
                ::close(master);
                lua_qv_mutex_unlock();
                return setupFailure(L, e, grant ? "grantpt" : "unlockpt", err);
            }
            char name[128];
            if (::ptsname_r(master, name, sizeof name) != 0)
                name[0] = '\0';
            expectLog(e, "PTS name: %s", name);
            int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
            pid_t pid = slave < 0 ? -1 : ::fork();
            if (pid == 0) {
                ::close(master);
                termios t{};
                if (::tcgetattr(slave, &t) == 0) {
                    ::cfmakeraw(&t);
                    ::tcsetattr(slave, TCSANOW, &t);
                }
                // A session of its own with the terminal as its controlling
                // one: programs that ask for a password open /dev/tty.
                ::setsid();
                ::ioctl(slave, TIOCSCTTY, 0);
                for (int fd = 0; fd < 3; ++fd)
                    while (::dup2(slave, fd) < 0 && errno == EINTR) {
                    }
                if (slave > 2)
                    ::close(slave);
                qvproc::switchChild(options, 1);
                ::execve(argv[0], argv.data(), options.envSet ? envp.data() : environ);
                // No log from here: its locks may be held by another thread.
                const char* text = ::strerror(errno);
                (void)!::write(1, "Error at execvp(): ", 19);
                (void)!::write(1, text, ::strlen(text));
                (void)!::write(1, "\n", 1);
                ::_exit(255);
            }
            int err = errno;
            lua_qv_mutex_unlock();
            if (slave >= 0)
                ::close(slave);
            if (pid < 0) {
                ::close(master);
                return setupFailure(L, e, slave < 0 ? "open" : "fork", err);
            }
            e->pid = pid;
            e->terminal = master;
        }
    }
    if (results)
        return results;
    lua_pushboolean(L, 1);
    return 1;
}

int QV_expect_send(lua_State* L)
{
    expect_st* e = checkExpect(L);
    const char* text = luaL_checkstring(L, 2);
    expectLog(e, "Sending: '%s'", text);
    timespec wait{0, 10 * 1000 * 1000};
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    if (e->terminal >= 0)
        (void)!::write(e->terminal, text, std::strlen(text));
    return 0;
}

int QV_expect_log(lua_State* L)
{
    expect_st* e = checkExpect(L);
    e->logEnabled = lua_toboolean(L, 2) != 0;
    return 0;
}

int QV_expect_logfile(lua_State* L)
{
    expect_st* e = checkExpect(L);
    const char* path = luaL_checkstring(L, 2);
    if (e->logFile)
        std::fclose(e->logFile);
    e->logFile = nullptr;
    expectLog(e, "Opening log file '%s'", path);
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "a");
    if (!f) {
        int err = errno;
        if (fd >= 0)
            ::close(fd);
        lua_pushnil(L);
        lua_pushstring(L, ::strerror(err));
        lua_pushinteger(L, err);
        return 3;
    }
    e->logFile = f;
    lua_pushboolean(L, 1);
    return 1;
}

void killChild(expect_st* e)
{
    for (int attempt = 1; attempt <= 8 && e->pid > 0; ++attempt) {
        int status = 0;
        pid_t r;
        do
            r = ::waitpid(e->pid, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r < 0) {
            if (errno == ECHILD) {
                expectLog(e, "Child process %i seems to have exited", e->pid);
                e->pid = -1;
            }
            return;
        }
        if (r == e->pid) {
            if (WIFEXITED(status))
                expectLog(e, "Child process %i exited, status=%d", e->pid, WEXITSTATUS(status));
            else
                expectLog(e, "Child process %i killed by signal %d", e->pid, WTERMSIG(status));
            e->pid = -1;
            return;
        }
        if (attempt == 8) {
            expectLog(e, "Program still running, giving up...");
            return;
        }
        if (attempt <= 4) {
            expectLog(e, "Program still running, sending TERM signal...");
            ::kill(e->pid, SIGTERM);
        } else {
            expectLog(e, "Program still running, sending KILL signal...");
            ::kill(e->pid, SIGKILL);
        }
        // Up to a second; a program that ends at once is found at once.
        for (int i = 0; i < 100; ++i) {
            siginfo_t info{};
            int w;
            do
                w = ::waitid(P_PID, static_cast<id_t>(e->pid), &info, WEXITED | WNOHANG | WNOWAIT);
            while (w < 0 && errno == EINTR);
            if (w < 0 || info.si_pid != 0)
                break;
            ::usleep(10000);
        }
    }
}

void closeTerminal(expect_st* e)
{
    if (e->terminal >= 0)
        ::close(e->terminal);
    e->terminal = -1;
}

// The body of expect: 0 at the end of the allowance, an error number, or
// -1 when an action raised a Lua error (its message on the stack).
int expectLoop(lua_State* L, expect_st* e, int budget)
{
    std::vector<Rule> rules;
    const int count = static_cast<int>(lua_rawlen(L, 2));
    for (int i = 1; i <= count; ++i) {
        lua_rawgeti(L, 2, i);
        lua_getfield(L, -1, "match");
        const char* pattern = lua_tostring(L, -1);
        std::string text = pattern ? pattern : "";
        lua_pop(L, 2);
        expectLog(e, "Pattern: '%s'", text.c_str());
        try {
            rules.emplace_back(text);
        } catch (const std::exception& ex) {
            expectLog(e, "Error while compiling regular expression '%s': %s", text.c_str(), ex.what());
            lua_pushfstring(L, "Error in regular expression '%s': %s", text.c_str(), ex.what());
            return -1;
        }
    }
    expectLog(e, "expecting data... timeout=%i", budget);
    if (e->terminal < 0)
        return EBADF;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(budget);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            expectLog(e, "Timeout");
            expectLog(e, "expect() done");
            return 0;
        }
        pollfd p{e->terminal, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0) {
            int err = errno;
            expectLog(e, "Error at select(): %s", ::strerror(err));
            return err;
        }
        if (r == 0)
            continue;
        if (!e->input) {
            e->input = static_cast<char*>(std::malloc(kBufferSize));
            if (!e->input) {
                int err = errno;
                expectLog(e, "Error at malloc(): %s", ::strerror(err));
                return err;
            }
            e->inputSize = kBufferSize;
            e->inputFilled = 0;
        }
        if (e->inputSize - e->inputFilled < kKeepFree) {
            const uint32_t drop = e->inputFilled - (e->inputSize - kKeepFree);
            std::memmove(e->input, e->input + drop, e->inputFilled - drop);
            e->inputFilled -= drop;
        }
        ssize_t n = ::read(e->terminal, e->input + e->inputFilled, e->inputSize - e->inputFilled);
        if (n < 0) {
            int err = errno;
            if (err == EINTR || err == EAGAIN)
                continue;
            expectLog(e, "Error while reading from master PTY: %s", ::strerror(err));
            return err;
        }
        if (n == 0) {
            expectLog(e, "Hangup?");
            continue;
        }
        expectLog(e, "READ[%i]: '%.*s'", static_cast<int>(n), static_cast<int>(n), e->input + e->inputFilled);
        e->inputFilled += static_cast<uint32_t>(n);

        size_t furthest = 0;
        for (int i = 0; i < static_cast<int>(rules.size()); ++i) {
            RegEx::Matches m = rules[static_cast<size_t>(i)].matchGet(e->input, e->inputFilled, 0);
            if (!m)
                continue;
            lua_rawgeti(L, 2, i + 1);
            lua_getfield(L, -1, "action");
            const size_t groups = rules[static_cast<size_t>(i)].groups() + 1;
            lua_createtable(L, static_cast<int>(groups), 0);
            for (size_t g = 0; g < groups; ++g) {
                auto [start, end] = g < m.size() ? m.get(g) : std::pair<size_t, size_t>(SIZE_MAX, SIZE_MAX);
                if (start == SIZE_MAX)
                    lua_pushstring(L, "");
                else {
                    lua_pushlstring(L, e->input + start, end - start);
                    if (end > furthest)
                        furthest = end;
                }
                lua_rawseti(L, -2, static_cast<int>(g + 1));
            }
            if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
                lua_remove(L, -2);
                return -1;
            }
            lua_pop(L, 1);
        }
        if (furthest >= 2) {
            const size_t drop = furthest - 1;
            std::memmove(e->input, e->input + drop, e->inputFilled - drop);
            e->inputFilled -= static_cast<uint32_t>(drop);
        }
    }
}

int QV_expect_expect(lua_State* L)
{
    expect_st* e = checkExpect(L);
    luaL_checktype(L, 2, LUA_TTABLE);
    const int budget = static_cast<int>(luaL_checkinteger(L, 3));
    const int rc = expectLoop(L, e, budget);
    if (rc == -1)
        return lua_error(L); // the action's or the compiler's message; program left running
    std::free(e->input);
    e->input = nullptr;
    e->inputFilled = 0;
    killChild(e);
    closeTerminal(e);
    if (rc == 0)
        return 0;
    lua_pushnil(L);
    lua_pushstring(L, ::strerror(rc));
    lua_pushinteger(L, rc);
    return 3;
}

int QV_expect__gc(lua_State* L)
{
    expect_st* e = checkExpect(L);
    expectLog(e, "Garbage collection");
    if (e->pid > 0)
        killChild(e);
    if (e->logFile)
        std::fclose(e->logFile);
    e->logFile = nullptr;
    std::free(e->logLine);
    e->logLine = nullptr;
    std::free(e->input);
    e->input = nullptr;
    closeTerminal(e);
    return 0;
}

} // namespace

void lua_qv_expect_lib_register(lua_State* L)
{
    static const luaL_Reg methods[] = {{"spawn", QV_expect_spawn}, {"send", QV_expect_send},
        {"expect", QV_expect_expect}, {"log", QV_expect_log}, {"logfile", QV_expect_logfile},
        {"__gc", QV_expect__gc}, {nullptr, nullptr}};
    static const luaL_Reg functions[] = {{"new", QV_expect_new}, {nullptr, nullptr}};
    luaL_newmetatable(L, kExpectMeta);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    luaL_setfuncs(L, methods, 0);
    lua_pop(L, 1);
    lua_qv_openlib(L, "QV.expect", functions);
    lua_pop(L, 1);
}
