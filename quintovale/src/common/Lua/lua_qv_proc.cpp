#include "common/Lua/lua_qv_proc.h"

#include <lua.hpp>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/sched.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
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

// Code that runs in a child sharing the caller's memory, on a stack of its
// own: AddressSanitizer would take that stack for a corrupt one at the
// child's first call that does not return, and print so into its output.
#if defined(__SANITIZE_ADDRESS__)
#define QV_CHILD_CODE __attribute__((no_sanitize_address))
#else
#define QV_CHILD_CODE
#endif

QV_CHILD_CODE void switchChild(const Options& options, int fd)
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

QV_CHILD_CODE void execChild(const Command& command, char* const* argv, char* const* envp)
{
    char* const* env = envp ? envp : environ;
    if (command.shell)
        ::execve("/bin/sh", argv, env);
    else
        ::execvpe(argv[0], argv, env);
}

namespace {

// The kernel's signal set: 64 bits, whatever size the C library's sigset_t
// has.
using KernelSigset = uint64_t;

QV_CHILD_CODE void writeText(int fd, const char* text)
{
    ::syscall(SYS_write, fd, text, ::strnlen(text, 256));
}

// "<what> failed: <reason>\n" from the child.
[[noreturn]] QV_CHILD_CODE void childFailed(int fd, const char* what, int error, int code)
{
    const char* reason = ::strerror(error);
    writeText(fd, what);
    writeText(fd, " failed: ");
    writeText(fd, reason);
    writeText(fd, "\n");
    ::_exit(code);
}

struct SpawnArgs {
    const Command* command;
    char* const* argv;
    const ChildSetup* setup;
};

// The child of spawnChild. It runs in the caller's memory while the caller
// waits, so it only makes system calls and touches nothing but what the
// caller prepared: no allocation, no lock, no log. errno is the calling
// thread's, which does not run until the program does. The calls are the
// kernel's own, not the C library's wrappers: those are cancellation points
// that would act on the calling thread's state, and a sanitizer's
// interceptors would book them to the caller.
QV_CHILD_CODE int childMain(void* raw)
{
    const auto& a = *static_cast<const SpawnArgs*>(raw);
    const ChildSetup& s = *a.setup;

    // First of all: a handler of the caller's would run here on the
    // caller's data. Every signal is blocked since the clone; the reserved
    // ones of the C library (its thread cancellation and identity
    // broadcast) are reset too, which its sigaction refuses, hence the
    // system call. An ignored signal would stay ignored through exec.
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        KernelSigset mask;
    } dfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig <= 64; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(KernelSigset));

    // Standard error first, so that every later failure reaches the caller.
    // A source among 0 to 2 is first moved above them, so that placing one
    // stream cannot close another's source.
    // Without /dev/null (a bare chroot) the caller's standard input stays.
    int from[3] = {s.in, s.out, s.err};
    if (from[0] < 0)
        from[0] = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC));
    for (int& fd : from)
        if (fd >= 0 && fd < 3) {
            int moved = static_cast<int>(::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3));
            if (moved < 0)
                childFailed(s.err, "fcntl(F_DUPFD)", errno, 71);
            fd = moved;
        }
    static const char* const names[3] = {"dup2(stdin)", "dup2(stdout)", "dup2(stderr)"};
    for (int target : {2, 0, 1})
        while (from[target] >= 0 && ::syscall(SYS_dup3, from[target], target, 0) < 0)
            if (errno != EINTR)
                childFailed(target == 2 ? from[2] : 2, names[target], errno, 71);
    // The caller's descriptors without close-on-exec (a listener, a database
    // file, another command's pipe) are not the program's.
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
        rlimit lim{};
        const rlim_t top = ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
            ? lim.rlim_cur
            : 65536;
        for (rlim_t fd = 3; fd < top; ++fd)
            ::syscall(SYS_close, static_cast<int>(fd));
    }

    if (s.options)
        switchChild(*s.options, 2);

    const KernelSigset none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    execChild(*a.command, a.argv, s.envp);
    childFailed(2, s.failure, errno, s.failureCode);
}

} // namespace

pid_t spawnChild(const Command& command, char* const* argv, const ChildSetup& setup, int* pidfd)
{
    *pidfd = -1;
    // The environment is taken now: the child must not read the list while
    // another thread's setenv replaces it.
    std::vector<char*> env;
    ChildSetup s = setup;
    if (!s.envp) {
        for (char** e = environ; e && *e; ++e)
            env.push_back(*e);
        env.push_back(nullptr);
        s.envp = env.data();
    }
    // The child's own stack, with a guard page below it: in shared memory an
    // overflow would write into the caller's. The path search of execvpe
    // and its fallback for scripts without "#!" keep a copy of the
    // arguments on it.
    size_t argc = 0;
    while (argv[argc])
        ++argc;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t stack = (size_t{64} << 10) + 2 * PATH_MAX + (argc + 3) * sizeof(char*);
    const size_t size = (stack + page - 1) / page * page + page;
    void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE,
        -1, 0);
    if (mem == MAP_FAILED)
        return -1;
    if (::mprotect(mem, page, PROT_NONE) != 0) {
        int e = errno;
        ::munmap(mem, size);
        errno = e;
        return -1;
    }

    // All signals stay blocked in this thread until the child has run the
    // program: the child starts with this mask and must not run a handler.
    const KernelSigset all = ~KernelSigset{0};
    KernelSigset old = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, sizeof all);
    SpawnArgs args{&command, argv, &s};
    void* top = static_cast<char*>(mem) + size;
    pid_t pid = ::clone(childMain, top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &args, pidfd);
    if (pid < 0 && errno == EINVAL) {
        *pidfd = -1;
        pid = ::clone(childMain, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    }
    int e = errno;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof old);
    ::munmap(mem, size);
    errno = e;
    return pid;
}

bool reapedStatus(int pidfd, int& status)
{
    if (pidfd < 0)
        return false;
    // The kernel's struct pidfd_info up to exit_code, its first version; the
    // size is part of the request number.
    struct PidfdInfo {
        uint64_t mask;
        uint64_t cgroupid;
        uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
        int32_t exitCode;
    };
    static_assert(sizeof(PidfdInfo) == 64);
    constexpr unsigned long kGetInfo = _IOWR(0xFF, 11, PidfdInfo);
    constexpr uint64_t kInfoExit = 1u << 3;
    // The reaper marks the child dead a moment before the kernel records its
    // exit for the pidfd, and a waitpid in between already answers ECHILD:
    // an answer without the exit is asked again a while. An error is a
    // kernel without the request.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        PidfdInfo info{};
        info.mask = kInfoExit;
        if (::ioctl(pidfd, kGetInfo, &info) != 0)
            return false;
        if (info.mask & kInfoExit) {
            status = info.exitCode;
            return true;
        }
        ::sched_yield();
    }
    return false;
}

} // namespace qvproc
