#include "common/Process.h"

#include "common/Util.h"

#include "libtessel/Socket/Daemon.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// The C library refuses to touch the signals it keeps for its own threads,
// yet a service manager or container runtime may start us with them
// ignored; the kernel is asked directly so the child does not inherit that.
void resetReservedSignal(int sig)
{
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } action{SIG_DFL, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof action.mask);
}

// Most a handler reads per call, so that a child that writes as fast as we
// read cannot keep the loop thread from everything else.
constexpr size_t kReadPerCall = 1 << 20;

void closeProcessFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// A write to a pipe whose reader is gone must fail with EPIPE, not end the
// whole program with SIGPIPE: the signal is blocked for the calling thread
// during the write and a signal it raised is taken back.
class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigemptyset(&_set);
        sigaddset(&_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        _pendingBefore = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &_set, &_old);
    }
    ~SigpipeGuard()
    {
        if (_raised && !_pendingBefore) {
            struct timespec zero {};
            while (sigtimedwait(&_set, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &_old, nullptr);
    }
    void raised() { _raised = true; }

private:
    sigset_t _set;
    sigset_t _old;
    bool _pendingBefore = false;
    bool _raised = false;
};

void writeAll(int fd, const char* text)
{
    size_t len = strlen(text);
    while (len > 0) {
        ssize_t w = ::write(fd, text, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        text += w;
        len -= static_cast<size_t>(w);
    }
}

[[noreturn]] void childFail(const std::string& message)
{
    writeAll(2, message.c_str());
    _exit(71);
}

// Every descriptor from 3 on except the kept ones: close_range over the
// gaps costs a few system calls, where listing /proc costs many; the
// listing remains for kernels without close_range.
void closeFrom3(std::vector<int> keep)
{
    std::sort(keep.begin(), keep.end());
    unsigned first = 3;
    for (int k : keep) {
        if (k < 3 || static_cast<unsigned>(k) < first)
            continue;
        if (static_cast<unsigned>(k) > first && ::close_range(first, static_cast<unsigned>(k) - 1, 0) != 0) {
            Daemon::closeFds(3, keep);
            return;
        }
        first = static_cast<unsigned>(k) + 1;
    }
    if (::close_range(first, ~0u, 0) != 0)
        Daemon::closeFds(3, keep);
}

void makePipe(int fds[2], const char* what)
{
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to create %s pipe: %s", what, strerror(errno)));
}

} // namespace

Process::Process(EventLoop& loop)
    : _loop(loop)
{
}

Process::Process(EventLoop& loop, bool blocking, std::string key)
    : _loop(loop)
    , _blocking(blocking)
    , _key(std::move(key))
{
}

Process::Process(Process&& other) noexcept
    : _loop(other._loop)
{
    *this = std::move(other);
}

Process& Process::operator=(Process&& other) noexcept
{
    if (this == &other)
        return *this;
    std::swap(_blocking, other._blocking);
    std::swap(_key, other._key);
    std::swap(_timeout, other._timeout);
    _pid.store(other._pid.exchange(-1));
    std::swap(_inBuf, other._inBuf);
    std::swap(_inFd, other._inFd);
    std::swap(_outFd, other._outFd);
    std::swap(_errFd, other._errFd);
    std::swap(_altIn, other._altIn);
    std::swap(_altOut, other._altOut);
    std::swap(_umaskSet, other._umaskSet);
    std::swap(_umask, other._umask);
    std::swap(_parentDeathSignal, other._parentDeathSignal);
    std::swap(_ownGroup, other._ownGroup);
    std::swap(_ignoreStdout, other._ignoreStdout);
    std::swap(_inW, other._inW);
    std::swap(_outW, other._outW);
    std::swap(_errW, other._errW);
    std::swap(_childW, other._childW);
    std::swap(_timer, other._timer);
    return *this;
}

Process::~Process()
{
    int pid = _pid.load();
    if (pid > 0 && !_exited)
        ::kill(_ownGroup ? -pid : pid, SIGKILL);
    destroyWatchers();
    closeFds();
    closeProcessFd(_altIn);
    closeProcessFd(_altOut);
}

void Process::setAlternateStdInFd(int fd)
{
    _altIn = fd;
}

void Process::setAlternateStdOutFd(int fd)
{
    _altOut = fd;
}

void Process::endWithParent(int signo)
{
    _parentDeathSignal = signo;
}

void Process::setUmask(unsigned mask)
{
    _umaskSet = true;
    _umask = mask;
}

void Process::ignoreStdout(bool ignore)
{
    _ignoreStdout = ignore;
}

void Process::destroyWatchers()
{
    // Deleted outside the lock: deleting waits for a callback of the watcher
    // that runs on the loop thread, and the handlers take the lock.
    EventWatcher* gone[5];
    {
        std::lock_guard<std::mutex> lk(_mtx);
        gone[0] = _inW;
        gone[1] = _outW;
        gone[2] = _errW;
        gone[3] = _childW;
        gone[4] = _timer;
        _inW = _outW = _errW = nullptr;
        _childW = nullptr;
        _timer = nullptr;
    }
    for (EventWatcher* w : gone)
        delete w;
}

void Process::closeFds()
{
    {
        std::lock_guard<std::mutex> lk(_mtx);
        closeProcessFd(_inFd);
    }
    closeProcessFd(_outFd);
    closeProcessFd(_errFd);
}

void Process::exec(const std::string& path, const std::vector<std::string>& args, double timeoutSeconds,
                   const std::vector<std::string>& env, const std::string& argv0, const std::vector<int>& keepFds,
                   std::optional<int> nice, std::optional<int> ionice)
{
    // The alternate descriptors are ours now, whatever happens below.
    struct AltGuard {
        int& in;
        int& out;
        ~AltGuard()
        {
            closeProcessFd(in);
            closeProcessFd(out);
        }
    } altGuard{_altIn, _altOut};

    destroyWatchers();
    closeFds();
    _stdout.clear();
    _stderr.clear();
    _outDone = _errDone = _exited = _completed = _timedOut = false;
    _waitStatus = -1;
    _exitCode = -1;
    _termSignal = 0;

    // Everything the child needs is built here: after fork it only copies.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(argv0.empty() ? path.c_str() : argv0.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string execFailPrefix = path + ": ";

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, gate[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* p : {in, out, err, gate}) {
            closeProcessFd(p[0]);
            closeProcessFd(p[1]);
        }
    };
    // Off the loop thread the loop may reap a child that exits before its
    // watcher is armed, and its status would be lost; such a child waits
    // at a gate until the parent is ready for its exit.
    const bool needGate = !_loop.isLoopThread();
    try {
        if (_altIn < 0)
            makePipe(in, "stdin");
        if (_altOut < 0)
            makePipe(out, "stdout");
        makePipe(err, "stderr");
        if (needGate && ::pipe2(gate, O_CLOEXEC) != 0)
            throw std::runtime_error(StringUtil::sprintf("Failed to create gate pipe: %s", strerror(errno)));
    } catch (...) {
        closeAll();
        throw;
    }

    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        closeAll();
        throw std::runtime_error(StringUtil::sprintf("Failed to fork: %s", strerror(e)));
    }

    if (pid == 0) {
        // Before anything can fork: the parent sets it too, so that a
        // signal it sends at once reaches the group.
        if (_ownGroup)
            ::setpgid(0, 0);
        if (needGate)
            ::close(gate[1]);
        // The program starts with a clean signal state: the calling thread
        // may block signals (workers do) or the daemon may ignore some, and
        // both would otherwise pass through exec to the child.
        // The C library's reserved signals are reset only just before exec:
        // its setuid family (the identity change below) sends one of them to
        // every other thread of the process, and with the default action
        // that signal would end the child. A forked child has no other
        // thread of ours, but a runtime's helper thread (ThreadSanitizer
        // starts one in every child) is one.
        // (A plain mask: the C library's set functions refuse these signals.)
        unsigned long long reserved = 0;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP && ::signal(sig, SIG_DFL) == SIG_ERR && sig < 64)
                reserved |= 1ull << sig;
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);

        const uid_t euid = ::geteuid();
        const gid_t egid = ::getegid();
        if (nice || ionice) {
            bool elevated = euid == 0 || Daemon::changeUser(false, 0u, 0u);
            if (!elevated) {
                Log::log(Log::WARNING, 0, nullptr, 0, "Failed to elevate permissions. unable to set nice/ionice levels!");
            } else {
                if (nice) {
                    errno = 0;
                    if (::nice(*nice) == -1 && errno != 0)
                        Log::logf(Log::WARNING, 0, nullptr, 0, "Failed to set nice level: %s", strerror(errno));
                }
                if (ionice)
                    common::Util::ionice(*ionice);
                if (euid != 0)
                    Daemon::changeUser(false, euid, egid);
            }
        }
        if (::getuid() != euid || ::getgid() != egid)
            Daemon::changeUser(true, euid, egid);

        // Standard error first, so that the other messages reach the parent.
        // A failure is reported only after the gate: until then the parent
        // may not see our exit.
        std::string failure;
        if (::dup2(err[1], 2) < 0)
            failure = StringUtil::sprintf("Failed to dup2 stderr: %s\n", strerror(errno));
        if (failure.empty()) {
            if (_altIn >= 0) {
                if (::dup2(_altIn, 0) < 0)
                    failure = StringUtil::sprintf("Failed to dup2 stdin (alternate fd): %s\n", strerror(errno));
            } else if (::dup2(in[0], 0) < 0) {
                failure = StringUtil::sprintf("Failed to dup2 stdin: %s\n", strerror(errno));
            }
        }
        if (failure.empty()) {
            if (_altOut >= 0) {
                if (::dup2(_altOut, 1) < 0)
                    failure = StringUtil::sprintf("Failed to dup2 stdout (alternate fd): %s\n", strerror(errno));
            } else if (::dup2(out[1], 1) < 0) {
                failure = StringUtil::sprintf("Failed to dup2 stdout: %s\n", strerror(errno));
            }
        }
        // Nothing of the parent's is held while we wait at the gate: copies
        // of its descriptors would keep pipes it has closed alive in its
        // event loop.
        std::vector<int> keep = keepFds;
        if (needGate)
            keep.push_back(gate[0]);
        closeFrom3(keep);
        if (needGate) {
            char c;
            ssize_t r;
            while ((r = ::read(gate[0], &c, 1)) < 0 && errno == EINTR) {
            }
            if (r != 1)
                _exit(71); // the parent gave up on us
            ::close(gate[0]);
        }
        if (!failure.empty())
            childFail(failure);
        for (int fd : keepFds) {
            int fl = ::fcntl(fd, F_GETFD);
            if (fl >= 0)
                ::fcntl(fd, F_SETFD, fl & ~FD_CLOEXEC);
        }
        if (_umaskSet)
            ::umask(static_cast<mode_t>(_umask));
        for (int sig = 1; sig < 64; ++sig)
            if (reserved & (1ull << sig))
                resetReservedSignal(sig);
        // Last before the exec: a change of credentials clears the setting.
        // A parent that died before it was set is seen in getppid().
        if (_parentDeathSignal != 0 &&
            (::prctl(PR_SET_PDEATHSIG, _parentDeathSignal) != 0 || ::getppid() != parent))
            _exit(71);
        ::execvpe(path.c_str(), argv.data(), envp.data());
        int e = errno;
        writeAll(2, execFailPrefix.c_str());
        writeAll(2, strerror(e));
        writeAll(2, "\n");
        _exit(71);
    }

    if (_ownGroup)
        ::setpgid(pid, pid);
    closeProcessFd(in[0]);
    closeProcessFd(out[1]);
    closeProcessFd(err[1]);
    closeProcessFd(gate[0]);
    try {
        for (int fd : {in[1], out[0], err[0]}) {
            if (fd < 0)
                continue;
            int fl = ::fcntl(fd, F_GETFL);
            if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
                throw std::runtime_error(StringUtil::sprintf("Failed to fcntl: %s", strerror(errno)));
        }
        {
            std::lock_guard<std::mutex> lk(_mtx);
            _inFd = in[1];
        }
        _outFd = out[0];
        _errFd = err[0];
        in[1] = out[0] = err[0] = -1;
        _pid.store(pid);
        _timeout = timeoutSeconds;

        if (_inFd >= 0) {
            std::lock_guard<std::mutex> lk(_mtx);
            _inW = _loop.watchIO(_inFd, 0, [this](int revents) { stdinHandler(revents); });
        }
        if (_outFd >= 0)
            _outW = _loop.watchIO(_outFd, 0, [this](int revents) { stdoutHandler(revents); });
        else
            _outDone = true;
        _errW = _loop.watchIO(_errFd, 0, [this](int revents) { stderrHandler(revents); });
        // Armed at once: completion still needs both ends of file, which
        // only the output watchers armed by startWatchers() can see.
        _childW = _loop.watchChild(pid, [this](int p, int status) { childExited(p, status); }, true);
        _timer = _loop.watchTimer(timeoutSeconds, [this](int revents) { timeoutHandler(revents); }, false, false);
    } catch (...) {
        ::kill(_ownGroup ? -pid : pid, SIGKILL);
        closeAll();
        destroyWatchers();
        closeFds();
        _pid.store(-1);
        throw;
    }
    if (needGate) {
        while (::write(gate[1], "g", 1) < 0 && errno == EINTR) {
        }
        closeProcessFd(gate[1]);
        _loop.wakeup();
    }
}

void Process::startWatchers()
{
    // The loop outlives this object, which may be gone as soon as the lock
    // is released (its exit handler may run on the loop thread then).
    EventLoop& loop = _loop;
    const bool wake = !loop.isLoopThread();
    EventWatcher* timer = nullptr;
    TakenPipe input;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        _started = true;
        if (_exited) {
            // Ended before we got here: the input has no reader and the time
            // limit nothing to limit.
            timer = _timer;
            _timer = nullptr;
            input = takeInput();
        } else {
            if (_inW)
                _inW->set(EV_WRITE);
            if (_timer)
                _timer->start();
            if (_childW)
                _childW->start();
        }
        if (_outW)
            _outW->set(EV_READ);
        if (_errW)
            _errW->set(EV_READ);
    }
    delete timer;
    input.dispose();
    if (wake)
        loop.wakeup();
}

void Process::writeStdin(const std::string& data)
{
    EventLoop& loop = _loop;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        if (!_inW) {
            Log::log(Log::EMERG, 0, nullptr, 0, "Cannot write via STDIN to child process (already closed)");
            return;
        }
        _inBuf += data;
        _inW->set(EV_WRITE);
    }
    if (!loop.isLoopThread())
        loop.wakeup();
}

Process::TakenPipe Process::takeInput()
{
    TakenPipe t{_inW, _inFd};
    _inW = nullptr;
    _inFd = -1;
    _inBuf.clear();
    return t;
}

void Process::TakenPipe::dispose()
{
    // The watcher goes before its descriptor: a change queued for it must
    // never reach the loop with the descriptor already closed.
    delete watcher;
    watcher = nullptr;
    closeProcessFd(fd);
}

void Process::stdinHandler(int revents)
{
    if (!(revents & EV_WRITE))
        return;
    TakenPipe done;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        if (!_inW)
            return;
        SigpipeGuard guard;
        size_t off = 0;
        while (off < _inBuf.size()) {
            ssize_t w = ::write(_inFd, _inBuf.data() + off, _inBuf.size() - off);
            if (w > 0) {
                off += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0 && errno == EAGAIN) {
                _inBuf.erase(0, off); // the watcher stays armed for the rest
                return;
            }
            if (errno == EPIPE)
                guard.raised();
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to write to process stdin: %s", strerror(errno));
            break;
        }
        // All given (the child sees end of file), or the pipe failed.
        done = takeInput();
    }
    done.dispose(); // our own watcher: deleting it in its callback is allowed
}

bool Process::drain(int fd, std::string& text)
{
    char buf[65536];
    size_t total = 0;
    while (total < kReadPerCall) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
            text.append(buf, static_cast<size_t>(r));
            total += static_cast<size_t>(r);
            continue;
        }
        if (r == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return false;
        // A pipe that fails for another reason will not recover; waiting on
        // it would spin the loop.
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to read from child process: %s", strerror(errno));
        return true;
    }
    return false;
}

void Process::finishPipe(EventWatcherIO*& watcher, int& fd, bool& done)
{
    TakenPipe t;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        t = TakenPipe{watcher, fd};
        watcher = nullptr;
        fd = -1;
        done = true;
    }
    t.dispose();
}

void Process::stdoutHandler(int revents)
{
    if (!(revents & EV_READ) || !_outW)
        return;
    if (drain(_outFd, _stdout))
        finishPipe(_outW, _outFd, _outDone);
    completionCheck();
}

void Process::stderrHandler(int revents)
{
    if (!(revents & EV_READ) || !_errW)
        return;
    if (drain(_errFd, _stderr))
        finishPipe(_errW, _errFd, _errDone);
    completionCheck();
}

void Process::abandonOutput()
{
    if (_outW && !_outDone) {
        drain(_outFd, _stdout);
        finishPipe(_outW, _outFd, _outDone);
    }
    if (_errW && !_errDone) {
        drain(_errFd, _stderr);
        finishPipe(_errW, _errFd, _errDone);
    }
}

void Process::childExited(int pid, int status)
{
    if (WIFSTOPPED(status) || WIFCONTINUED(status))
        return;
    // What the child started and left holding its pipes would hold the
    // job after the child itself has ended. (Pids are handed out in turn,
    // so the group's number is not someone else's a moment after.)
    if (_ownGroup && pid > 0 && (!_outDone || !_errDone))
        ::kill(-pid, SIGKILL);
    EventWatcher* gone[2] = {nullptr, nullptr};
    TakenPipe input;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        _waitStatus = status;
        _exited = true;
        gone[0] = _childW;
        _childW = nullptr;
        // Before startWatchers() the caller may still be giving input and
        // arming watchers on its own thread: it cleans up there instead.
        if (_started) {
            gone[1] = _timer;
            _timer = nullptr;
            input = takeInput();
        }
    }
    for (EventWatcher* w : gone)
        delete w;
    input.dispose();
    // A child killed for its time limit may have left descendants that
    // still hold the pipes open; waiting for their end of file would undo
    // the limit.
    if (_timedOut)
        abandonOutput();
    completionCheck();
}

bool Process::completionCheck()
{
    if (_completed || !_exited || !_outDone || !_errDone)
        return false;
    _completed = true;
    exitHandler(_pid.load(), _waitStatus);
    return true;
}

void Process::exitHandler(int, int status)
{
    if (WIFEXITED(status))
        _exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        _termSignal = WTERMSIG(status);
    _pid.store(-1);
}

void Process::timeoutHandler(int)
{
    _timedOut = true;
    signal(SIGKILL);
}

void Process::signal(int signo)
{
    int pid = _pid.load();
    // Once reaped, the number may already belong to someone else.
    if (pid > 0 && !_exited)
        ::kill(_ownGroup ? -pid : pid, signo);
}

int Process::runCommand(EventLoop& loop, const std::string& path, const std::vector<std::string>& args,
                        double timeoutSeconds, std::string& out, const std::string& input, std::string* err)
{
    Process p(loop, true, path);
    try {
        p.exec(path, args, timeoutSeconds, {}, std::string(), {}, std::nullopt, std::nullopt);
        p.writeStdin(input);
        p.startWatchers();
        while (p.isRunning())
            loop.run();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Err: ") + e.what());
    }
    out = p._stdout;
    if (err)
        *err = p._stderr;
    if (p._timedOut)
        throw std::runtime_error(path + ": timed out after " + StringUtil::sprintf("%f", timeoutSeconds) + " seconds");
    if (p._termSignal != 0)
        throw std::runtime_error(path + ": killed by signal " + std::to_string(p._termSignal));
    return p._exitCode;
}
