#include "libtessel/Socket/ChildManager.h"

#include "libtessel/Socket/Daemon.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Http/cURLpp.h"
#include "libtessel/Socket/ManagedChild.h"
#include "libtessel/Util/CrashReport.h"
#include "libtessel/Util/ExceptionTracer.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

std::vector<unsigned char> ChildManager::_lastBacktraceHash;
ChildManager::backtrace_st* volatile ChildManager::_handlerRecord = nullptr;
ChildManager::crashReportHandler_t ChildManager::_crashReportHandler;

namespace {

constexpr int kCrashSignals[4] = {SIGILL, SIGFPE, SIGSEGV, SIGABRT};
struct sigaction g_previousActions[4];

// How long a child waits before it is forked again, and how long children
// get between SIGTERM and SIGKILL.
constexpr double kRespawnDelay = 0.1;
constexpr double kKillDelay = 10.0;

} // namespace

void ChildManager::setCrashReportHandler(crashReportHandler_t handler)
{
    _crashReportHandler = std::move(handler);
}

void ChildManager::submitCrashReport(nlohmann::json&& report, ReportDelivery delivery)
{
    if (_crashReportHandler)
        _crashReportHandler(std::move(report));
    else if (delivery == ReportDelivery::BeforeExit)
        CrashReport::submitSync(std::move(report));
    else
        CrashReport::submit(std::move(report));
}

ChildManager::ChildManager(EventLoop& loop, backtrace_st* crashRecord)
    : _loop(loop)
    , _crashRecord(crashRecord)
{
    _childWatcher = _loop.watchChild(0, [this](int pid, int status) { childHandler(pid, status); }, true);
}

ChildManager::~ChildManager()
{
    cancelRespawns();
    delete _killTimer;
    delete _childWatcher;
}

void ChildManager::add(ManagedChild* child)
{
    _pending.push_back(child);
}

bool ChildManager::empty() const
{
    return _running.empty() && (_shuttingDown || (_pending.empty() && _respawning.empty()));
}

bool ChildManager::run()
{
    if (_shuttingDown)
        return true;

    const size_t pendingAtEntry = _pending.size();
    while (!_pending.empty()) {
        ManagedChild* child = _pending.front();
        time_t now = ::time(nullptr);
        _recentForks.remove_if([now](time_t t) { return now - t > 14; });
        if (_recentForks.size() >= pendingAtEntry + 15) {
            Log::log(Log::EMERG, 0, nullptr, 0, "Respawning child processes too fast - aborting...");
            _exitCode = 70;
            shutdown(true);
            return true;
        }
        _recentForks.push_back(now);

        try {
            child->beforeFork();
        } catch (const std::exception& e) {
            // Counted as a fork above: a child whose sockets can never be
            // made again ends in the fork-storm stop, not in a busy loop.
            Log::logf(Log::ERR, 0, nullptr, 0, "Can't prepare child process %s: %s", child->name().c_str(),
                e.what());
            _pending.pop_front();
            scheduleRespawn(child);
            continue;
        }

        // No libcurl state may be shared between supervisor and child.
        cURLpp::cleanup();
        pid_t pid = ::fork();
        if (pid < 0) {
            int err = errno;
            cURLpp::init(&_loop, 3);
            throw std::runtime_error("fork(" + child->name() + ") failed: " + std::strerror(err));
        }
        cURLpp::init(&_loop, 3);

        if (pid == 0)
            return runChild(child);

        _running[pid] = child;
        _pending.pop_front();
        child->afterFork();
    }
    return true;
}

bool ChildManager::runChild(ManagedChild* child)
{
    Log::log(Log::DEBUG, 0, nullptr, 0, "forked into child process: " + child->name());
    child->forked = true;
    // Deletes every watcher of the supervisor in this process: the child
    // watcher, the kill timer and the respawn timers are gone with it.
    _loop.hasForked();
    _childWatcher = nullptr;
    _killTimer = nullptr;

    // The other definitions hold the supervisor's ends of their pairs; this
    // process must not keep them open.
    for (auto& entry : _running) {
        entry.second->forked = true;
        delete entry.second;
    }
    _running.clear();
    for (ManagedChild* other : _pending) {
        if (other == child)
            continue;
        other->forked = true;
        delete other;
    }
    _pending.clear();
    for (auto& entry : _respawning) {
        entry.first->forked = true;
        delete entry.first;
    }
    _respawning.clear();

    if (child->_sockets[0] >= 0)
        ::close(child->_sockets[0]);
    child->_sockets[0] = -1;

    Proctitle::set("%s [%s]", Proctitle::programName().c_str(), child->name().c_str());

    if (_crashRecord != nullptr) {
        // backtrace() loads its unwinder on first use, which allocates; do
        // that now rather than inside the signal handler.
        void* warmUp[2];
        ::backtrace(warmUp, 2);
        _handlerRecord = _crashRecord;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.sa_handler = &ChildManager::backtraceHandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        for (int i = 0; i < 4; ++i)
            ::sigaction(kCrashSignals[i], &sa, &g_previousActions[i]);
    }

    Daemon::resetMainThreadId();

    bool threw = true;
    try {
        child->run();
        threw = false;
    } catch (const std::exception& e) {
        Log::log(Log::EMERG, 0, nullptr, 0, std::string("Uncaught exception in ChildManager: ") + e.what());
    } catch (...) {
        Log::log(Log::EMERG, 0, nullptr, 0, "Unknown exception in child process");
    }
    if (threw) {
        const std::string& msg = ExceptionTracer::getLastExceptionMsg();
        if (!msg.empty()) {
            Log::log(Log::EMERG, 0, nullptr, 0, msg);
            nlohmann::json trace = ExceptionTracer::getLastExceptionTrace();
            trace["process"] = child->name();
            submitCrashReport(std::move(trace), ReportDelivery::BeforeExit);
        }
        _exitCode = child->startupDone() ? 70 : 69;
    }

    delete child;
    if (_crashRecord != nullptr) {
        for (int i = 0; i < 4; ++i)
            ::sigaction(kCrashSignals[i], &g_previousActions[i], nullptr);
        _handlerRecord = nullptr;
    }
    return false;
}

void ChildManager::childHandler(int pid, int status)
{
    Log::logf(Log::DEBUG, 0, nullptr, 0, "got SIGCHLD (pid=%i)", pid);
    auto it = _running.find(pid);
    if (it == _running.end())
        return;
    ManagedChild* child = it->second;

    if (_crashRecord != nullptr && _crashRecord->valid && _crashRecord->pid == pid)
        handleCrash(child);

    if (WIFSIGNALED(status)) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Child process %i terminated after signal %i...", pid, WTERMSIG(status));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) >= 128) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Child process %i terminated with exit code %i - aborting...", pid,
            WEXITSTATUS(status) - 128);
        _shuttingDown = true;
        cancelRespawns();
        _exitCode = WEXITSTATUS(status) & 0x7f;
        _running.erase(it);
        if (!_running.empty()) {
            Log::log(Log::INFO, 0, nullptr, 0, "Sending TERM to all childs processes...");
            signalRunning(SIGTERM);
            startKillTimer();
        }
        return;
    }

    _running.erase(it);
    if (_shuttingDown)
        return;
    scheduleRespawn(child);
}

void ChildManager::handleCrash(ManagedChild* child)
{
    backtrace_st* record = _crashRecord;
    Log::log(Log::EMERG, 0, nullptr, 0, "Got backtrace:");
    Log::logf(Log::EMERG, 0, nullptr, 0, "  process: %s", child->name().c_str());
    Log::logf(Log::EMERG, 0, nullptr, 0, "  signal: %i", record->signal);

    nlohmann::json report = {
        {"type", "signal"},
        {"signal", record->signal},
        {"stacktrace", nlohmann::json::array()},
        {"process", child->name()},
    };
    Hash digest(Hash::MD5);
    unsigned frames = record->frameCount <= 32 ? record->frameCount : 32;
    for (unsigned i = 0; i < frames; ++i) {
        ExceptionTracer::stackInfo_st info;
        info.address = record->frames[i];
        void* addr;
        nlohmann::json frame;
        if (ExceptionTracer::getStackAddress(&info)) {
            addr = info.relativeAddress;
            const char* module = info.module != nullptr ? info.module : "";
            Log::logf(Log::EMERG, 0, nullptr, 0, "  [%2i] %-10p %s", static_cast<int>(i), addr, module);
            frame = {{"addr", StringUtil::sprintf("%-10p", addr)}, {"module", module}};
        } else {
            addr = info.address;
            Log::logf(Log::EMERG, 0, nullptr, 0, "  [%2i] %-10p", static_cast<int>(i), addr);
            frame = {{"addr", StringUtil::sprintf("%-10p", addr)}};
        }
        report["stacktrace"].push_back(std::move(frame));
        uint64_t bytes = reinterpret_cast<uintptr_t>(addr);
        digest.update(&bytes, sizeof(bytes));
    }

    std::vector<unsigned char> hash = digest.final();
    if (hash != _lastBacktraceHash) {
        submitCrashReport(std::move(report), ReportDelivery::Queued);
        _lastBacktraceHash = std::move(hash);
    } else {
        Log::log(Log::EMERG, 0, nullptr, 0, "(backtrace already submitted recently)");
    }
    record->valid = 0;
}

void ChildManager::scheduleRespawn(ManagedChild* child)
{
    // The pause runs on the loop instead of blocking it: the supervisor keeps
    // reaping, forwarding log descriptors and taking stop requests meanwhile.
    EventWatcherOneShotTimer* timer =
        _loop.watchTimerOneShot(kRespawnDelay, [this, child](int) { respawnDue(child); });
    auto it = _respawning.find(child);
    if (it != _respawning.end()) {
        delete it->second;
        it->second = timer;
    } else {
        _respawning.emplace(child, timer);
    }
}

void ChildManager::respawnDue(ManagedChild* child)
{
    // Runs inside the timer's own callback, which the delete below destroys;
    // only this call's own arguments are used afterwards.
    auto it = _respawning.find(child);
    if (it == _respawning.end())
        return;
    EventWatcherOneShotTimer* timer = it->second;
    _respawning.erase(it);
    delete timer;
    if (!_shuttingDown)
        _pending.push_back(child);
}

void ChildManager::cancelRespawns()
{
    for (auto& entry : _respawning)
        delete entry.second;
    _respawning.clear();
}

void ChildManager::signalRunning(int sig)
{
    for (auto& entry : _running)
        if (entry.first > 0)
            ::kill(entry.first, sig);
}

void ChildManager::shutdown(bool immediate)
{
    _shuttingDown = true;
    cancelRespawns();
    signalRunning(immediate ? SIGTERM : SIGINT);
    if (immediate)
        startKillTimer();
}

void ChildManager::startKillTimer()
{
    delete _killTimer;
    _killTimer = _loop.watchTimer(
        kKillDelay,
        [this](int) {
            Log::logf(Log::WARNING, 0, nullptr, 0, "Waited %.2f seconds. still childs active sending SIGKILL now.",
                kKillDelay);
            signalRunning(SIGKILL);
        },
        false, true);
}

void ChildManager::restartChildren()
{
    for (auto& entry : _running) {
        if (entry.first <= 0)
            continue;
        Log::logf(Log::INFO, 0, nullptr, 0, "Sending SIGINT to child %d", entry.first);
        ::kill(entry.first, SIGINT);
    }
}

void ChildManager::reOpenLogCallback(int fd)
{
    for (auto& entry : _running) {
        int target = fd;
        struct iovec iov;
        iov.iov_base = &target;
        iov.iov_len = sizeof(target);
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        std::memset(control, 0, sizeof(control));
        struct msghdr msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = CMSG_LEN(sizeof(int));
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));

        // Never block the supervisor's loop on a child that stopped reading
        // (one that does not watch its end lets messages pile up there).
        ssize_t rc;
        do {
            rc = ::sendmsg(entry.second->_sockets[0], &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0)
            Log::logf(Log::ERR, 0, nullptr, 0, "Error while sending log fd to child process %i: %s", entry.first,
                std::strerror(errno));
    }
}

void ChildManager::backtraceHandler(int sig)
{
    // Async-signal context: record and re-raise only. The supervisor logs the
    // crash once it has reaped this process.
    sigset_t others;
    sigemptyset(&others);
    for (int s : kCrashSignals)
        if (s != sig)
            sigaddset(&others, s);
    ::pthread_sigmask(SIG_BLOCK, &others, nullptr);

    backtrace_st* record = _handlerRecord;
    if (record != nullptr) {
        record->signal = sig;
        record->pid = ::getpid();
        int n = ::backtrace(record->frames, 32);
        record->frameCount = static_cast<unsigned char>(n < 0 ? 0 : n);
        record->valid = 1;
    }

    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    dfl.sa_flags = 0;
    for (int s : kCrashSignals)
        ::sigaction(s, &dfl, nullptr);
    ::raise(sig);
}
