// QV.exec and QV.popen: commands of the system's scripts, run on the
// calling worker thread. A command given as one string runs through
// "/bin/sh -c" (the script asked for a shell); a command given as a list of
// arguments runs by itself with no shell, so data in an argument stays one
// argument whatever characters it holds.

#include "common/Lua/lua_qv.h"
#include "common/Lua/lua_qv_proc.h"

#include "libtessel/Socket/EventLoop.h"

#include <lua.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* kPopenMeta = "QV.popen";
constexpr size_t kChunk = 4096;

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

int pushFailure(lua_State* L, const char* message, int error)
{
    lua_pushnil(L);
    lua_pushstring(L, message);
    lua_pushinteger(L, error);
    return 3;
}

void pushOutput(lua_State* L, const std::string& data)
{
    if (data.empty())
        lua_pushnil(L);
    else
        lua_pushlstring(L, data.data(), ::strnlen(data.data(), data.size()));
}

int QV_exec(lua_State* L)
{
    qvproc::Command command;
    if (int n = qvproc::readCommand(L, 1, command))
        return n;
    qvproc::Options options;
    if (lua_gettop(L) == 2)
        if (int n = qvproc::readOptions(L, 2, options))
            return n;
    const char* text = command.text.c_str();

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return pushFailure(L, "Can't create read pipe", errno);
    if (::pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        return pushFailure(L, "Can't create error pipe", e);
    }
    // Everything the child needs is made before it starts: it only makes
    // system calls until it runs the program.
    std::vector<char*> argv = command.argv();
    std::vector<char*> envp;
    if (options.envSet)
        envp = qvproc::pointers(options.env);

    qvproc::ChildSetup setup;
    setup.out = out[1];
    setup.err = err[1];
    setup.options = &options;
    setup.envp = options.envSet ? envp.data() : nullptr;
    setup.failure = command.shell ? "exec(/bin/sh)" : "exec";
    setup.failureCode = command.shell ? 1 : 127;
    int pidfd = -1;
    pid_t pid = qvproc::spawnChild(command, argv.data(), setup, &pidfd);
    int spawnErrno = errno;
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return pushFailure(L, "fork() failed", spawnErrno);
    }
    struct FdGuard {
        int fd;
        ~FdGuard() { closeFd(fd); }
    } pidfdGuard{pidfd};
    // Registered at once, so that the loop's reaping can never take the
    // status while the output is still being read.
    bool registered = true;
    try {
        EventLoop::registerIgnorePid(pid);
    } catch (const std::exception&) {
        registered = false;
    }

    std::string data[2];
    int fds[2] = {out[0], err[0]};
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd p[2];
        nfds_t n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) {
                p[n] = {fds[i], POLLIN, 0};
                which[n++] = i;
            }
        int r = ::poll(p, n, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            lua_qv_log_print(0, "QV.exec(%s): select() failed: %s", text, ::strerror(errno));
            break;
        }
        for (nfds_t k = 0; k < n; ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const int i = which[k];
            char buf[kChunk];
            ssize_t got = ::read(fds[i], buf, sizeof buf);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                lua_qv_log_print(0, i == 0 ? "QV.exec(%s): read(STDOUT) failed: %s"
                                           : "QV.exec(%s): read(STDERR) failed: %s",
                    text, ::strerror(errno));
                closeFd(fds[i]);
            } else if (got == 0) {
                closeFd(fds[i]);
            } else {
                data[i].append(buf, static_cast<size_t>(got));
            }
        }
    }
    closeFd(fds[0]);
    closeFd(fds[1]);
    if (!data[0].empty())
        lua_qv_log_print(7, "QV.exec(%s): program output: %.*s", text, static_cast<int>(data[0].size()),
            data[0].data());
    if (!data[1].empty())
        lua_qv_log_print(6, "QV.exec(%s): error output: %.*s", text, static_cast<int>(data[1].size()),
            data[1].data());

    int status = 0;
    bool have = false;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, 0);
        if (w == pid) {
            have = true;
            break;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == ECHILD) {
            // Another waiter of the process took the child: the loop's
            // handler keeps the status of a registered pid, and the kernel
            // keeps it with the pidfd when the loop's catch-all reaping won
            // the race against the registry.
            std::string lost;
            if (registered) {
                try {
                    auto [exited, st] = EventLoop::getIgnoredStatus(pid);
                    if (exited) {
                        status = st;
                        have = true;
                    }
                } catch (const std::exception& e) {
                    lost = e.what();
                }
            }
            if (!have)
                have = qvproc::reapedStatus(pidfd, status);
            if (!have)
                lua_qv_log_print(3, "Failed to get status for QV.exec(%s) via ignored PID handler: %s", text,
                    lost.empty() ? "not exited" : lost.c_str());
            break;
        }
        int e = errno;
        if (registered)
            EventLoop::releaseIgnorePid(pid);
        lua_qv_log_print(3, "QV.exec(%s): wait() failed: %s", text, ::strerror(e));
        lua_pushnil(L);
        lua_pushstring(L, "wait() failed");
        lua_pushinteger(L, -1);
        return 3;
    }
    if (registered)
        EventLoop::releaseIgnorePid(pid);

    int code = 0;
    if (have && WIFSIGNALED(status)) {
        code = -1;
        lua_qv_log_print(6, "QV.exec(%s): terminated by signal %i", text, WTERMSIG(status));
    } else if (have && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        code = WEXITSTATUS(status);
        lua_qv_log_print(6, "QV.exec(%s): exited with return code %i", text, code);
    }
    lua_pushinteger(L, code);
    pushOutput(L, data[0]);
    pushOutput(L, data[1]);
    return 3;
}

struct popen_st {
    int out[2];
    int in[2];
    int err[2];
    pid_t pid;
    int pidfd; // the child's, where the kernel gives one; -1 else
    int exitCode;
    bool exited; // collected after a normal exit: wait answers exitCode
    bool registered; // the pid is in the loop's ignore registry
    char outBuf[kChunk];
    uint32_t outConsumed, outFilled;
    char errBuf[kChunk];
    uint32_t errConsumed, errFilled;
};

popen_st* checkPopen(lua_State* L)
{
    return static_cast<popen_st*>(luaL_checkudata(L, 1, kPopenMeta));
}

int QV_popen_new(lua_State* L)
{
    qvproc::Command command;
    if (int n = qvproc::readCommand(L, 1, command))
        return n;
    auto* p = static_cast<popen_st*>(lua_newuserdata(L, sizeof(popen_st)));
    std::memset(p, 0, sizeof *p);
    for (int* fd : {&p->out[0], &p->out[1], &p->in[0], &p->in[1], &p->err[0], &p->err[1], &p->pidfd})
        *fd = -1;
    auto closeAll = [p] {
        for (int* fd : {&p->out[0], &p->out[1], &p->in[0], &p->in[1], &p->err[0], &p->err[1]})
            closeFd(*fd);
    };
    // The metatable goes on at once, so that the garbage collector closes
    // whatever a failure below leaves open.
    luaL_setmetatable(L, kPopenMeta);
    const struct {
        int* pair;
        const char* message;
    } pipes[] = {{p->out, "Can't create read pipe"}, {p->in, "Can't create write pipe"},
        {p->err, "Can't create error pipe"}};
    for (const auto& pp : pipes)
        if (::pipe2(pp.pair, O_CLOEXEC) != 0) {
            int e = errno;
            closeAll();
            return pushFailure(L, pp.message, e);
        }
    std::vector<char*> argv = command.argv();
    qvproc::ChildSetup setup;
    setup.in = p->in[0];
    setup.out = p->out[1];
    setup.err = p->err[1];
    setup.failure = command.shell ? "QV.popen: exec(/bin/sh)" : "QV.popen: exec";
    setup.failureCode = command.shell ? 1 : 127;
    pid_t pid = qvproc::spawnChild(command, argv.data(), setup, &p->pidfd);
    if (pid < 0) {
        int e = errno;
        closeAll();
        return pushFailure(L, "fork() failed", e);
    }
    closeFd(p->out[1]);
    closeFd(p->in[0]);
    closeFd(p->err[1]);
    p->pid = pid;
    // As for QV.exec: the agent's loop reaps the children it is told of
    // into the registry, and any other child it would take with its
    // status.
    try {
        EventLoop::registerIgnorePid(pid);
        p->registered = true;
    } catch (const std::exception&) {
        p->registered = false;
    }
    return 1;
}

int QV_popen_write(lua_State* L)
{
    popen_st* p = checkPopen(L);
    const int top = lua_gettop(L);
    for (int i = 2; i <= top; ++i) {
        std::string text;
        switch (lua_type(L, i)) {
        case LUA_TNUMBER: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%g", static_cast<double>(lua_tonumber(L, i)));
            text = buf;
            break;
        }
        case LUA_TSTRING: {
            size_t len = 0;
            const char* s = lua_tolstring(L, i, &len);
            text.assign(s, ::strnlen(s, len));
            break;
        }
        case LUA_TBOOLEAN:
            text = lua_toboolean(L, i) ? "true" : "false";
            break;
        default:
            continue;
        }
        // The results are not reported: a child that stopped reading only
        // loses what it would not have read.
        size_t done = 0;
        while (p->in[1] >= 0 && done < text.size()) {
            ssize_t n = ::write(p->in[1], text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    }
    return 0;
}

int QV_popen_close(lua_State* L)
{
    closeFd(checkPopen(L)->in[1]);
    return 0;
}

int readLine(lua_State* L, int fd, char* buf, uint32_t& consumed, uint32_t& filled)
{
    bool skipping = false;
    for (;;) {
        if (!skipping) {
            void* lf = std::memchr(buf + consumed, '\n', filled - consumed);
            if (lf) {
                const uint32_t end = static_cast<uint32_t>(static_cast<char*>(lf) - buf);
                lua_pushlstring(L, buf + consumed, end - consumed);
                consumed = end + 1;
                return 1;
            }
            std::memmove(buf, buf + consumed, filled - consumed);
            filled -= consumed;
            consumed = 0;
            if (filled == kChunk) {
                // An over-long line is dropped up to its end.
                filled = 0;
                skipping = true;
            }
        }
        if (fd < 0) {
            lua_pushnil(L);
            return 1;
        }
        ssize_t n;
        do
            n = ::read(fd, buf + filled, kChunk - filled);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            lua_pushnil(L);
            return 1;
        }
        filled += static_cast<uint32_t>(n);
        if (skipping) {
            void* lf = std::memchr(buf, '\n', filled);
            if (!lf) {
                filled = 0;
                continue;
            }
            consumed = static_cast<uint32_t>(static_cast<char*>(lf) - buf) + 1;
            skipping = false;
        }
    }
}

int QV_popen_read(lua_State* L)
{
    popen_st* p = checkPopen(L);
    return readLine(L, p->out[0], p->outBuf, p->outConsumed, p->outFilled);
}

int QV_popen_readErr(lua_State* L)
{
    popen_st* p = checkPopen(L);
    return readLine(L, p->err[0], p->errBuf, p->errConsumed, p->errFilled);
}

// The child is collected: its pid leaves the loop's registry.
void forgetChild(popen_st* p)
{
    if (p->registered)
        EventLoop::releaseIgnorePid(p->pid);
    p->registered = false;
    p->pid = 0;
    closeFd(p->pidfd);
}

// Stops and collects the child; true with the code when it exited.
bool killChild(popen_st* p, int& code)
{
    for (int attempt = 1; attempt <= 8 && p->pid > 0; ++attempt) {
        int status = 0;
        pid_t r;
        do
            r = ::waitpid(p->pid, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r < 0 && errno == ECHILD) {
            // Reaped by the loop's handler, which kept the status, or by
            // its catch-all reaping, which the kernel tells of by the pidfd.
            bool reaped = false;
            if (p->registered) {
                try {
                    auto [exited, st] = EventLoop::getIgnoredStatus(p->pid);
                    if (exited) {
                        status = st;
                        reaped = true;
                    }
                } catch (const std::exception&) {
                }
            }
            if (!reaped)
                reaped = qvproc::reapedStatus(p->pidfd, status);
            if (!reaped) {
                forgetChild(p);
                return false;
            }
            r = p->pid;
        }
        if (r == p->pid && WIFEXITED(status)) {
            lua_qv_log_print(7, "QV.popen: child process %i exited with code %i", p->pid, WEXITSTATUS(status));
            p->exitCode = code = WEXITSTATUS(status);
            p->exited = true;
            forgetChild(p);
            return true;
        }
        if (r == p->pid && WIFSIGNALED(status)) {
            lua_qv_log_print(4, "QV.popen: child process %i killed by signal %i", p->pid, WTERMSIG(status));
            forgetChild(p);
            return false;
        }
        if (attempt == 8) {
            lua_qv_log_print(3, "QV.popen: child process %i still running, giving up...", p->pid);
            return false;
        }
        if (attempt <= 4) {
            lua_qv_log_print(4, "QV.popen: child process %i still running, sending TERM signal", p->pid);
            ::kill(p->pid, SIGTERM);
        } else {
            lua_qv_log_print(4, "QV.popen: child process %i still running, sending KILL signal", p->pid);
            ::kill(p->pid, SIGKILL);
        }
        // A child that reacts at once is collected without the full second.
        for (int i = 0; i < 100; ++i) {
            siginfo_t info{};
            int w;
            do
                w = ::waitid(P_PID, static_cast<id_t>(p->pid), &info, WEXITED | WNOHANG | WNOWAIT);
            while (w < 0 && errno == EINTR);
            if (w < 0 || info.si_pid != 0)
                break;
            ::usleep(10000);
        }
    }
    return false;
}

int QV_popen_wait(lua_State* L)
{
    popen_st* p = checkPopen(L);
    int code = 0;
    if (p->pid > 0) {
        if (killChild(p, code)) {
            lua_pushinteger(L, code);
            return 1;
        }
        return 0;
    }
    if (p->exited) {
        lua_pushinteger(L, p->exitCode);
        return 1;
    }
    return 0;
}

int QV_popen__gc(lua_State* L)
{
    popen_st* p = checkPopen(L);
    int code = 0;
    if (p->pid > 0)
        killChild(p, code);
    closeFd(p->out[0]);
    closeFd(p->in[1]);
    closeFd(p->err[0]);
    closeFd(p->out[1]);
    closeFd(p->in[0]);
    closeFd(p->err[1]);
    closeFd(p->pidfd);
    return 0;
}

} // namespace

void lua_qv_exec_lib_register(lua_State* L)
{
    lua_getglobal(L, "QV");
    lua_pushcfunction(L, QV_exec);
    lua_setfield(L, -2, "exec");
    lua_pop(L, 1);
}

void lua_qv_popen_lib_register(lua_State* L)
{
    static const luaL_Reg methods[] = {{"write", QV_popen_write}, {"read", QV_popen_read},
        {"readErr", QV_popen_readErr}, {"close", QV_popen_close}, {"wait", QV_popen_wait}, {"__gc", QV_popen__gc},
        {nullptr, nullptr}};
    luaL_newmetatable(L, kPopenMeta);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    luaL_setfuncs(L, methods, 0);
    lua_pop(L, 1);
    lua_getglobal(L, "QV");
    lua_pushcfunction(L, QV_popen_new);
    lua_setfield(L, -2, "popen");
    lua_pop(L, 1);
}
