#include "libtessel/Socket/Daemon.h"

#include "libtessel/Socket/Pid.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

std::string Daemon::_error;
int Daemon::_mainPid = ::getpid();
pthread_t Daemon::_mainThreadId = ::pthread_self();
char** Daemon::_origEnv = nullptr;
char** Daemon::_newEnv = nullptr;
int Daemon::_pfds[2] = {-1, -1};

std::string Proctitle::_programName;
char* Proctitle::_argv_start = nullptr;
size_t Proctitle::_argv_size = 0;

namespace {

std::string errnoText(int err)
{
    return std::strerror(err);
}

void closeQuietly(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool isKept(int fd, const std::vector<int>& keep)
{
    for (int k : keep)
        if (k == fd)
            return true;
    return false;
}

// A /proc fd entry counts only when its whole name is a plain decimal number
// in the descriptor range; "." and ".." and anything odd are skipped.
bool parseFdName(const char* name, int& fd)
{
    if (*name == '\0')
        return false;
    long long v = 0;
    for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
        if (v > 2147483646LL)
            return false;
    }
    fd = static_cast<int>(v);
    return true;
}

} // namespace

bool Daemon::safeInit()
{
    uid_t uid = ::getuid();
    uid_t euid = ::geteuid();
    if (uid != euid) {
        _error = "running as setuid program (uid " + std::to_string(uid) + " != euid " + std::to_string(euid) + ")";
        return false;
    }

    errno = 0;
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    int rc;
    while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 22))
        buf.resize(buf.size() * 2);
    if (found == nullptr) {
        int err = rc != 0 ? rc : errno;
        _error = "can't get password file record for current user id " + std::to_string(uid);
        if (err != 0)
            _error += ": " + errnoText(err);
        return false;
    }

    ::umask(077);
    closeFds(3, {});

    FILE* const streams[3] = {stdin, stdout, stderr};
    for (int n = 0; n < 3; ++n) {
        struct stat st;
        if (::fstat(n, &st) == 0)
            continue;
        int err = errno;
        if (err != EBADF) {
            _error = "standard file descriptor " + std::to_string(n) + " is not ok: " + errnoText(err);
            return false;
        }
        FILE* f = std::freopen("/dev/null", n == 0 ? "rb" : "wb", streams[n]);
        if (f == nullptr) {
            _error = "can't re-open file descriptor " + std::to_string(n) + " at /dev/null: " + errnoText(errno);
            return false;
        }
        int m = ::fileno(f);
        if (m != n) {
            _error = "new file descriptor for " + std::to_string(n) + " is " + std::to_string(m) + " - !?";
            return false;
        }
    }
    return true;
}

const std::string& Daemon::getError()
{
    return _error;
}

void Daemon::closeFds(int first, const std::vector<int>& keep)
{
    std::string dirName = "/proc/" + std::to_string(::getpid()) + "/fd";
    DIR* dir = ::opendir(dirName.c_str());
    if (dir != nullptr) {
        int own = ::dirfd(dir);
        // Collected first so that closing does not disturb the listing.
        std::vector<int> victims;
        while (struct dirent* e = ::readdir(dir)) {
            int fd;
            if (!parseFdName(e->d_name, fd))
                continue;
            if (fd < first || fd == own || isKept(fd, keep))
                continue;
            victims.push_back(fd);
        }
        ::closedir(dir);
        for (int fd : victims)
            ::close(fd);
        return;
    }

    int size = ::getdtablesize();
    if (size < 0)
        size = 16;
    for (int fd = first < 0 ? 0 : first; fd < size; ++fd)
        if (!isKept(fd, keep))
            ::close(fd);
}

void Daemon::cleanEnv(const std::vector<std::string>& keep)
{
    char** old = environ;
    // Emptied by hand rather than with clearenv(), which may free the old
    // array that the values are still read from.
    static char* empty[1] = {nullptr};
    environ = empty;

    auto wanted = [&keep](const char* name) {
        for (const auto& k : keep)
            if (k == name)
                return true;
        return false;
    };
    auto lookup = [old](const std::string& name) -> const char* {
        if (old == nullptr)
            return nullptr;
        for (char** e = old; *e; ++e)
            if (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=')
                return *e;
        return nullptr;
    };

    std::vector<std::string> entries;
    if (!wanted("IFS"))
        entries.emplace_back("IFS= \t\n");
    if (!wanted("PATH"))
        entries.emplace_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
    for (const auto& name : keep)
        if (const char* e = lookup(name))
            entries.emplace_back(e);

    // Pointer array and strings in one block, so that one free() releases it.
    size_t ptrBytes = (entries.size() + 1) * sizeof(char*);
    size_t total = ptrBytes;
    for (const auto& e : entries)
        total += e.size() + 1;
    char* block = static_cast<char*>(std::malloc(total));
    if (block == nullptr) {
        environ = old;
        throw std::bad_alloc();
    }
    char** ptrs = reinterpret_cast<char**>(block);
    char* strings = block + ptrBytes;
    for (size_t i = 0; i < entries.size(); ++i) {
        std::memcpy(strings, entries[i].c_str(), entries[i].size() + 1);
        ptrs[i] = strings;
        strings += entries[i].size() + 1;
    }
    ptrs[entries.size()] = nullptr;

    environ = ptrs;
    std::free(_newEnv);
    _newEnv = ptrs;
    if (_origEnv == nullptr)
        _origEnv = old;
}

void Daemon::cleanup()
{
    if (_origEnv != nullptr) {
        environ = _origEnv;
        _origEnv = nullptr;
    }
    std::free(_newEnv);
    _newEnv = nullptr;
    ::close(0);
    ::close(1);
    ::close(2);
}

void Daemon::ignoreSignals(std::initializer_list<int> signals)
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals)
        sigaddset(&set, s);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool Daemon::detach(Pid& pidFile)
{
    _mainPid = ::getpid();
    // Close-on-exec: a program started during start-up must not hold the
    // pipe open and keep the launching process waiting after the daemon died.
    if (::pipe2(_pfds, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe() failed: " + errnoText(errno));

    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        closeQuietly(_pfds[0]);
        closeQuietly(_pfds[1]);
        throw std::runtime_error("fork() failed: " + errnoText(err));
    }

    if (pid > 0) {
        // Launching process: let the daemon take the lock, then wait until it
        // reports a finished start-up.
        pidFile.close();
        closeQuietly(_pfds[1]);
        int daemonPid = 0;
        size_t got = 0;
        while (got < sizeof(daemonPid)) {
            ssize_t r = ::read(_pfds[0], reinterpret_cast<char*>(&daemonPid) + got, sizeof(daemonPid) - got);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                int err = errno;
                closeQuietly(_pfds[0]);
                throw std::runtime_error("read(pid) failed: " + errnoText(err));
            }
            if (r == 0)
                break;
            got += static_cast<size_t>(r);
        }
        closeQuietly(_pfds[0]);
        // When the daemon died before reporting, no pid is known; 0 keeps
        // isParent() false here so that nothing of the daemon is removed.
        _mainPid = got == sizeof(daemonPid) ? daemonPid : 0;
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return false;
    }

    // Intermediate process: new session, no hold on any mount point.
    closeQuietly(_pfds[0]);
    ::setsid();
    if (::chdir("/") != 0) {
        // The root directory always exists; nothing sensible to do otherwise.
    }
    pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork() #2 failed: " + errnoText(errno));
    if (pid > 0) {
        closeQuietly(_pfds[1]);
        return false;
    }

    // Daemon.
    if (!pidFile.update()) {
        if (_mainPid > 0)
            ::kill(_mainPid, SIGTERM);
        throw std::runtime_error("can't update PID file: " + pidFile.getError());
    }
    _mainPid = ::getpid();
    return true;
}

void Daemon::detachDone(Pid&)
{
    int pid = ::getpid();
    ssize_t r;
    do {
        r = ::write(_pfds[1], &pid, sizeof(pid));
    } while (r < 0 && errno == EINTR);
    if (r != static_cast<ssize_t>(sizeof(pid))) {
        int err = r < 0 ? errno : EIO;
        if (_mainPid > 0)
            ::kill(_mainPid, SIGTERM);
        throw std::runtime_error("write(pipe) failed: " + errnoText(err));
    }
    closeQuietly(_pfds[1]);
    _mainPid = ::getpid();

    int fd = ::open("/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // A descriptor that landed on 0-2 (one of them was closed) is one of the
    // three now and stays.
    if (fd > 2)
        ::close(fd);
}

bool Daemon::shutdown(int pid, bool graceful)
{
    // 0 and negative numbers address whole process groups (-1: every
    // process); a pid read from a PID file or the shared segment must never
    // turn into that.
    if (pid <= 0)
        throw std::runtime_error("kill() failed: " + errnoText(ESRCH));
    if (::kill(pid, graceful ? SIGINT : SIGTERM) < 0)
        throw std::runtime_error("kill() failed: " + errnoText(errno));
    for (int i = 0; i < 15; ++i) {
        ::sleep(1);
        if (::kill(pid, 0) < 0 && errno == ESRCH)
            return true;
    }
    return false;
}

bool Daemon::isParent()
{
    return ::getpid() == _mainPid;
}

int Daemon::parentPid()
{
    return _mainPid;
}

void Daemon::resetMainThreadId()
{
    _mainThreadId = ::pthread_self();
}

void Proctitle::init(int argc, char* const* argv)
{
    if (argc == 0 || argv == nullptr || argv[0] == nullptr)
        return;
    const char* slash = std::strrchr(argv[0], '/');
    _programName = slash ? slash + 1 : argv[0];

    // Only strings that lie back to back with argv[0] can be overwritten as
    // one area; the environment strings behind them are left alone.
    char* start = argv[0];
    char* end = argv[0] + std::strlen(argv[0]) + 1;
    for (int i = 1; i < argc; ++i) {
        char* a = argv[i];
        if (a == nullptr)
            break;
        size_t len = std::strlen(a) + 1;
        if (a + len == start)
            start = a;
        else if (a == end)
            end = a + len;
    }
    _argv_start = start;
    _argv_size = static_cast<size_t>(end - start);
}

void Proctitle::set(const char* fmt, ...)
{
    if (_argv_start == nullptr || _argv_size < 8)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(_argv_start, _argv_size, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < _argv_size)
        std::memset(_argv_start + n, 0, _argv_size - static_cast<size_t>(n));
    else
        std::memcpy(_argv_start + _argv_size - 4, "...", 4);
}

const std::string& Proctitle::programName()
{
    return _programName;
}

void Proctitle::threadName(const char* name)
{
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
}
