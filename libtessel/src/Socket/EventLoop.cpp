#include "libtessel/Socket/EventLoop.h"

#include "EventLoopCore.h"
#include "Util/ThreadLocal.h"

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <time.h>
#include <unistd.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <sys/wait.h>

int EventLoop::_refCount = 0;

namespace {

// The core of libev's one default loop: every shared EventLoop object drives
// that loop, so they share the lock that guards it.
EventLoop::Core g_sharedCore;

// Guards construction and destruction of loop objects and the choice of the
// one libev reports to.
std::mutex g_lifeMtx;
std::vector<EventLoop*> g_liveLoops;

std::atomic<uint64_t> g_generation{0};

// The loop whose run() the current thread is in. Both marks are read
// several times per event.
#define QV_LOOP_TLS QV_FAST_TLS
QV_LOOP_TLS const EventLoop* t_runningLoop = nullptr;

// Set by libev's release hook, which it calls right before its kernel wait,
// and cleared by the acquire hook right after: the core of the loop whose
// wait the current thread is in.
QV_LOOP_TLS EventLoop::Core* t_waitingCore = nullptr;

uint64_t nextGeneration()
{
    return ++g_generation;
}

// The ignore-pid registry. The SIGCHLD handler must neither lock nor
// allocate, so the registry is a fixed table of atomics that the handler only
// reads and stamps; threads serialise among themselves with a mutex that the
// handler never takes.
constexpr size_t kMaxIgnoredPids = 256;

struct IgnoredPid {
    std::atomic<int> pid{0};
    std::atomic<bool> exited{false};
    std::atomic<int> status{0};
};

IgnoredPid g_ignorePids[kMaxIgnoredPids];
std::mutex g_ignorePidsMtx;
sigset_t g_ignorePidSigSet;
std::once_flag g_sigSetOnce;
// Handlers running right now; a thread that read ECHILD waits for the handler
// that reaped its child to finish storing the status.
std::atomic<int> g_handlerDepth{0};
// Last waitpid failure seen by the handler (errno in the high half, pid in the
// low half), logged later from the loop thread.
std::atomic<uint64_t> g_handlerError{0};

static_assert(std::atomic<int>::is_always_lock_free, "the SIGCHLD handler needs lock-free atomics");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the SIGCHLD handler needs lock-free atomics");

class SigchldBlock {
public:
    SigchldBlock()
    {
        std::call_once(g_sigSetOnce, [] {
            sigemptyset(&g_ignorePidSigSet);
            sigaddset(&g_ignorePidSigSet, SIGCHLD);
        });
        pthread_sigmask(SIG_BLOCK, &g_ignorePidSigSet, &_old);
    }
    ~SigchldBlock() { pthread_sigmask(SIG_SETMASK, &_old, nullptr); }
    SigchldBlock(const SigchldBlock&) = delete;
    SigchldBlock& operator=(const SigchldBlock&) = delete;

private:
    sigset_t _old;
};

IgnoredPid* findIgnored(int pid)
{
    for (auto& slot : g_ignorePids)
        if (slot.pid.load() == pid)
            return &slot;
    return nullptr;
}

void installSigchldHandler()
{
    // libev installs its own handler again whenever a default loop is made, so
    // check every time rather than once per process.
    struct sigaction cur {};
    sigaction(SIGCHLD, nullptr, &cur);
    if (!(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == &EventLoop::signalHandler)
        return;
    struct sigaction sa {};
    sa.sa_handler = &EventLoop::signalHandler;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &sa, nullptr);
}

void reportHandlerErrors()
{
    uint64_t e = g_handlerError.exchange(0);
    if (e == 0)
        return;
    int err = static_cast<int>(e >> 32);
    int pid = static_cast<int>(static_cast<uint32_t>(e));
    Log::logf(Log::ERR, 0, nullptr, 0, "waitpid failed: %s (pid: %d)", strerror(err), pid);
}

void deadlinePassed(struct ev_loop*, ev_io* w, int) noexcept
{
    auto* core = static_cast<EventLoop::Core*>(w->data);
    uint64_t expirations;
    while (::read(core->deadlineFd, &expirations, sizeof expirations) > 0) {
    }
    core->deadlineArmedNs = 0;
}

// Loop mutex held.
void openDeadlineClock(EventLoop::Core& core, struct ev_loop* loop)
{
    core.deadlineArmedNs = 0;
    core.deadlineFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (core.deadlineFd < 0)
        return;
    ev_io_init(&core.deadlineWatcher, &deadlinePassed, core.deadlineFd, EV_READ);
    core.deadlineWatcher.data = &core;
    ev_io_start(loop, &core.deadlineWatcher);
}

// Loop mutex held.
void closeDeadlineClock(EventLoop::Core& core, struct ev_loop* loop)
{
    if (core.deadlineFd < 0)
        return;
    ev_io_stop(loop, &core.deadlineWatcher);
    ::close(core.deadlineFd);
    core.deadlineFd = -1;
    core.deadlineArmedNs = 0;
}

} // namespace

EventLoop::EventLoop(Kind kind)
    : _kind(kind)
    , _loop(nullptr)
    , _core(&g_sharedCore)
    , _generation(nextGeneration())
{
    bool firstOfItsLoop = true;
    if (kind == Kind::Shared) {
        std::lock_guard<std::mutex> life(g_lifeMtx);
        _loop = ev_default_loop(0);
        if (!_loop)
            throw std::runtime_error("libev could not initialise its default loop");
        firstOfItsLoop = ++_refCount == 1;
        g_liveLoops.push_back(this);
        ev_set_userdata(_loop, this);
    } else {
        _ownCore = std::make_unique<Core>();
        _core = _ownCore.get();
        _loop = ev_loop_new(EVFLAG_AUTO);
        if (!_loop)
            throw std::runtime_error("libev could not make a loop");
        ev_set_userdata(_loop, this);
    }
    ev_set_loop_release_cb(
        _loop,
        [](struct ev_loop* l) noexcept {
            t_waitingCore = static_cast<EventLoop*>(ev_userdata(l))->_core;
            releaseMtxCb(l);
        },
        [](struct ev_loop* l) noexcept {
            t_waitingCore = nullptr;
            acquireMtxCb(l);
        });
    ev_async_init(&_wakeup, &EventLoop::wakeupHdlr);
    {
        std::lock_guard<std::mutex> lk(_core->mtx);
        ev_async_start(_loop, &_wakeup);
        if (firstOfItsLoop)
            openDeadlineClock(*_core, _loop);
    }
    initTimeouts();
}

void EventLoop::initTimeouts()
{
    for (auto& manager : _timeouts) {
        if (!manager)
            manager = std::make_unique<TimeoutManager>();
        manager->init(*this);
    }
}

EventLoop::~EventLoop()
{
    deleteAllWatchers();
    if (_kind == Kind::Own) {
        {
            std::lock_guard<std::mutex> lk(_core->mtx);
            ev_async_stop(_loop, &_wakeup);
            closeDeadlineClock(*_core, _loop);
        }
        ev_loop_destroy(_loop);
        return;
    }
    std::lock_guard<std::mutex> life(g_lifeMtx);
    {
        std::lock_guard<std::mutex> lk(_core->mtx);
        ev_async_stop(_loop, &_wakeup);
    }
    g_liveLoops.erase(std::remove(g_liveLoops.begin(), g_liveLoops.end(), this), g_liveLoops.end());
    if (--_refCount == 0) {
        {
            std::lock_guard<std::mutex> lk(_core->mtx);
            closeDeadlineClock(*_core, _loop);
        }
        ev_loop_destroy(_loop);
    } else if (!g_liveLoops.empty()) {
        ev_set_userdata(_loop, g_liveLoops.back());
    }
}

void EventLoop::deleteAllWatchers()
{
    for (;;) {
        EventWatcher* w;
        {
            std::lock_guard<std::mutex> lk(_changeMtx);
            if (_watchers.empty())
                return;
            w = _watchers.back();
        }
        delete w; // unregisters itself
    }
}

void EventLoop::run()
{
    // Restored on the way out, also when a callback's exception leaves.
    struct RunningMark {
        const EventLoop* previous;
        explicit RunningMark(const EventLoop* loop)
            : previous(t_runningLoop)
        {
            t_runningLoop = loop;
        }
        ~RunningMark() { t_runningLoop = previous; }
    } mark(this);
    // Most iterations have no change to apply: the flag spares them the
    // change mutex. A change queued after the look is applied next time,
    // as it would be after the mutex was let go; its maker wakes the loop.
    if (_ioChangesQueued.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> ch(_changeMtx);
        _ioChangesQueued.store(false, std::memory_order_relaxed);
        if (!_pendingIO.empty()) {
            std::lock_guard<std::mutex> lk(_core->mtx);
            for (const PendingIO& c : _pendingIO) {
                ev_io* w = &c.watcher->_w;
                // Interest switched off and on again within one iteration
                // (a request answered while it was read) ends where it
                // began; libev need not hear of it. A new descriptor is
                // always passed on, even under the old number.
                if (c.fd == -1 && ev_is_active(w) && (w->events & ~EV__IOFDSET) == c.events)
                    continue;
                // Stopping drops an event fed but not yet delivered (a socket
                // re-delivering buffered input); it is fed again afterwards.
                int fed = ev_clear_pending(_loop, w);
                ev_io_stop(_loop, w);
                if (c.fd != -1) {
                    ev_io_set(w, c.fd, c.events);
                } else {
                    ev_io_modify(w, c.events);
                }
                ev_io_start(_loop, w);
                if (fed)
                    ev_feed_event(_loop, w, fed);
            }
            _pendingIO.clear();
        }
    }
    {
        std::lock_guard<std::mutex> lk(_core->mtx);
        ev_run(_loop, EVRUN_ONCE);
    }
    runIterationEndHooks();
    reportHandlerErrors();
    if (_callbackException) {
        std::exception_ptr e = std::move(_callbackException);
        _callbackException = nullptr;
        std::rethrow_exception(e);
    }
}

void EventLoop::atIterationEnd(IterationEndHook* hook)
{
    std::lock_guard<std::mutex> lk(_iterationEndMtx);
    _iterationEnd.push_back(hook);
    _iterationEndQueued.store(true, std::memory_order_relaxed);
}

void EventLoop::cancelIterationEnd(IterationEndHook* hook)
{
    std::lock_guard<std::mutex> lk(_iterationEndMtx);
    std::erase(_iterationEnd, hook);
}

void EventLoop::runIterationEndHooks() noexcept
{
    // Queued on this thread only, so nothing queued is missed; a hook
    // cancelled meanwhile leaves the flag set, which costs one look.
    if (!_iterationEndQueued.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> lk(_iterationEndMtx);
    _iterationEndQueued.store(false, std::memory_order_relaxed);
    if (_iterationEnd.empty())
        return;
    // Swapped, not walked in place: the two vectors keep their capacity, so
    // a busy loop allocates nothing here.
    _iterationEndRunning.swap(_iterationEnd);
    for (IterationEndHook* hook : _iterationEndRunning)
        hook->iterationEnd();
    _iterationEndRunning.clear();
}

void EventLoop::Break()
{
    std::lock_guard<std::mutex> lk(_core->mtx);
    ev_break(_loop, EVBREAK_ALL);
}

void EventLoop::wakeup()
{
    ev_async_send(_loop, &_wakeup);
}

bool EventLoop::isLoopThread() const
{
    return t_runningLoop == this;
}

namespace {

// libev never sleeps longer than its largest block time, even with nothing
// to time: 59.743 s, or 1,500,001.07 s once a periodic has made it watch the
// wall clock's jumps, passed to the kernel in whole milliseconds.
constexpr int kLibevLongestWaitMs = 59743;
constexpr int kLibevLongestWaitWithClockWatchMs = 1500001070;
// Shorter waits keep their limit: a deadline that close is met by the
// kernel's timer either way, and would cost a setting of the clock.
constexpr int kShortestDeferredWaitMs = 2;
// libev rounds a wait up to the next millisecond, so the end computed from
// it moves by up to that much from one wait to the next for the same
// deadline; an armed time that late still counts as the same.
constexpr int64_t kDeadlineSlackNs = 1000000;

int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The time-out our loop's kernel wait is given instead of libev's. A sleep
// with a time limit makes the kernel arm a timer and cancel it at every
// wake-up, which costs a loop that answers a peer message by message a
// tenth of its time; the deadline clock is set once per deadline instead.
// With nothing timed started there is no deadline at all.
int unlimitedWait(EventLoop::Core& core, int timeout)
{
    if ((timeout == kLibevLongestWaitMs || timeout == kLibevLongestWaitWithClockWatchMs)
        && core.timedWatchers.load(std::memory_order_relaxed) == 0)
        return -1;
    if (timeout < kShortestDeferredWaitMs || core.deadlineFd < 0)
        return timeout;
    const int64_t end = monotonicNs() + static_cast<int64_t>(timeout) * 1000000;
    // An earlier armed time only wakes the loop early once, after which it
    // is set again for what is due then.
    if (core.deadlineArmedNs == 0 || core.deadlineArmedNs > end + kDeadlineSlackNs) {
        itimerspec at{};
        at.it_value.tv_sec = static_cast<time_t>(end / 1000000000);
        at.it_value.tv_nsec = static_cast<long>(end % 1000000000);
        if (timerfd_settime(core.deadlineFd, TFD_TIMER_ABSTIME, &at, nullptr) != 0)
            return timeout;
        core.deadlineArmedNs = end;
    }
    return -1;
}

// How long the loop thread looks for events awake before it sleeps, while
// asked to (EventLoop::spinBeforeWaiting): at most about what a sleep and
// the wake-up after it cost the loop and its waker together, at least a
// look or two, so that a stretch of empty looks ends cheaply.
constexpr int64_t kLookLongestNs = 5000;
constexpr int64_t kLookShortestNs = 1000;

// The events found, 0 when none came in time, -1 on an error of the wait.
int lookAwake(EventLoop::Core& core, int epfd, struct epoll_event* events, int maxevents)
{
    if (core.spinNs == 0)
        core.spinNs = kLookLongestNs;
    const int64_t until = monotonicNs() + core.spinNs;
    int n;
    do {
        n = epoll_pwait(epfd, events, maxevents, 0, nullptr);
        if (n != 0)
            break;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } while (monotonicNs() < until);
    core.spinNs = n > 0 ? std::min(kLookLongestNs, core.spinNs * 2) : std::max(kLookShortestNs, core.spinNs / 2);
    return n;
}

} // namespace

// Found before the C library's by every libev in the process, which calls
// it through its own symbol table. Only the wait of our own loops is
// changed (libev's release hook marks it); any other caller of epoll_wait,
// a callback's own wait included, gets the time-out it asked for. A change
// from another thread wakes the loop as before, so nothing depended on the
// old limit.
extern "C" __attribute__((visibility("default"))) int epoll_wait(int epfd, struct epoll_event* events, int maxevents,
                                                               int timeout)
{
    if (timeout != 0) {
        if (EventLoop::Core* core = t_waitingCore) {
            if (core->spinUsers.load(std::memory_order_relaxed) > 0) {
                const int n = lookAwake(*core, epfd, events, maxevents);
                if (n != 0)
                    return n;
            }
            if (timeout > 0)
                timeout = unlimitedWait(*core, timeout);
        }
    }
    return epoll_pwait(epfd, events, maxevents, timeout, nullptr);
}

void EventLoop::hasForked()
{
    deleteAllWatchers();
    _generation = nextGeneration();
    {
        std::lock_guard<std::mutex> lk(_core->mtx);
        ev_loop_fork(_loop);
        // The inherited descriptor is the parent's timer too: arming it here
        // would move the parent's deadlines.
        closeDeadlineClock(*_core, _loop);
        openDeadlineClock(*_core, _loop);
    }
    // The managers' timers went with the other watchers.
    initTimeouts();
}

void EventLoop::remove(EventWatcher* watcher)
{
    std::lock_guard<std::mutex> lk(_changeMtx);
    if (watcher->_registered) {
        _watchers.erase(watcher->_registration);
        watcher->_registered = false;
    }
    // A later watcher at the same address must not inherit the changes.
    std::erase_if(_pendingIO, [watcher](const PendingIO& c) { return c.watcher == watcher; });
}

void EventLoop::registerWatcher(EventWatcher* watcher)
{
    std::lock_guard<std::mutex> lk(_changeMtx);
    watcher->_registration = _watchers.insert(_watchers.end(), watcher);
    watcher->_registered = true;
}

void EventLoop::queueIOChange(EventWatcherIO* watcher, int fd, int events)
{
    std::lock_guard<std::mutex> lk(_changeMtx);
    // Only the last state of a watcher counts; a descriptor named by an
    // earlier change stays named.
    for (PendingIO& c : _pendingIO) {
        if (c.watcher == watcher) {
            if (fd != -1)
                c.fd = fd;
            c.events = events;
            return;
        }
    }
    _pendingIO.push_back(PendingIO{fd, events, watcher});
    _ioChangesQueued.store(true, std::memory_order_release);
}

void EventLoop::keepException(std::exception_ptr e)
{
    // libev goes on with the callbacks already pending in this iteration; the
    // first failure is the one run() reports.
    if (!_callbackException) {
        _callbackException = std::move(e);
    } else {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Exception in event callback dropped: %s", ex.what());
        } catch (...) {
            Log::log(Log::ERR, 0, nullptr, 0, "Exception in event callback dropped");
        }
    }
    ev_break(_loop, EVBREAK_ALL);
}

template <class W, class... Args>
W* EventLoop::make(bool start, Args&&... args)
{
    W* w = new W(this, std::forward<Args>(args)...);
    try {
        if (start)
            w->start();
        registerWatcher(w);
    } catch (...) {
        delete w;
        throw;
    }
    return w;
}

EventWatcherIO* EventLoop::watchIO(int fd, int events, std::function<void(int)> cb)
{
    return make<EventWatcherIO>(events != 0, fd, events, std::move(cb));
}

EventWatcherTimer* EventLoop::watchTimer(double seconds, std::function<void(int)> cb, bool repeat, bool start)
{
    return make<EventWatcherTimer>(start, seconds, std::move(cb), repeat);
}

EventWatcherOneShotTimer* EventLoop::watchTimerOneShot(double seconds, std::function<void(int)> cb)
{
    return make<EventWatcherOneShotTimer>(true, seconds, std::move(cb));
}

EventWatcherPeriodic* EventLoop::watchPeriodic(double offset, double interval, std::function<void(int)> cb)
{
    return make<EventWatcherPeriodic>(true, offset, interval, std::move(cb));
}

EventWatcherPeriodic* EventLoop::watchPeriodic(const Date& when, std::function<void(int)> cb)
{
    return make<EventWatcherPeriodic>(true, static_cast<double>(when.toEpoch()), 0., std::move(cb));
}

EventWatcherSignal* EventLoop::watchSignal(int signo, std::function<void(int)> cb)
{
    return make<EventWatcherSignal>(true, signo, std::move(cb));
}

EventWatcherChild* EventLoop::watchChild(int pid, std::function<void(int, int)> cb, bool start)
{
    return make<EventWatcherChild>(start, pid, std::move(cb));
}

EventWatcherStat* EventLoop::watchStat(const std::string& path,
                                       std::function<void(int, const struct stat&, const struct stat&)> cb,
                                       double interval)
{
    return make<EventWatcherStat>(true, path, std::move(cb), interval);
}

EventWatcherAsync* EventLoop::watchAsync(std::function<void()> cb, bool deleteAfterCall)
{
    return make<EventWatcherAsync>(true, std::move(cb), deleteAfterCall);
}

EventWatcherCheck* EventLoop::watchCheck(std::function<void()> cb)
{
    return make<EventWatcherCheck>(true, std::move(cb));
}

void EventLoop::allocateSignalWatcher(int signo)
{
    uint64_t& count = _signalUsers[signo];
    if (count++ == 0) {
        struct sigaction old {};
        sigaction(signo, nullptr, &old);
        _savedSignalActions[signo] = old;
    }
}

void EventLoop::freeSignalWatcher(int signo)
{
    uint64_t& count = _signalUsers.at(signo);
    if (--count == 0)
        sigaction(signo, &_savedSignalActions.at(signo), nullptr);
}

void EventLoop::spinBeforeWaiting(bool on)
{
    _core->spinUsers.fetch_add(on ? 1 : -1, std::memory_order_relaxed);
}

void EventLoop::releaseMtxCb(struct ev_loop* evLoop)
{
    static_cast<EventLoop*>(ev_userdata(evLoop))->_core->mtx.unlock();
}

void EventLoop::acquireMtxCb(struct ev_loop* evLoop)
{
    static_cast<EventLoop*>(ev_userdata(evLoop))->_core->mtx.lock();
}

void EventLoop::wakeupHdlr(struct ev_loop*, ev_async*, int)
{
}

void EventLoop::registerIgnorePid(int pid)
{
    installSigchldHandler();
    SigchldBlock block;
    std::lock_guard<std::mutex> lk(g_ignorePidsMtx);
    IgnoredPid* slot = findIgnored(pid);
    if (!slot)
        slot = findIgnored(0);
    if (!slot)
        throw std::runtime_error("too many child processes waited for at once");
    slot->exited.store(false);
    slot->status.store(0);
    slot->pid.store(pid);
}

void EventLoop::releaseIgnorePid(int pid)
{
    if (pid == 0)
        return;
    SigchldBlock block;
    std::lock_guard<std::mutex> lk(g_ignorePidsMtx);
    if (IgnoredPid* slot = findIgnored(pid))
        slot->pid.store(0);
}

std::pair<bool, int> EventLoop::getIgnoredStatus(int pid)
{
    SigchldBlock block;
    std::lock_guard<std::mutex> lk(g_ignorePidsMtx);
    while (g_handlerDepth.load() != 0)
        sched_yield();
    IgnoredPid* slot = pid == 0 ? nullptr : findIgnored(pid);
    if (!slot)
        throw std::out_of_range("map::at");
    return {slot->exited.load(), slot->status.load()};
}

void EventLoop::signalHandler(int)
{
    int savedErrno = errno;
    g_handlerDepth.fetch_add(1);
    for (auto& slot : g_ignorePids) {
        int pid = slot.pid.load();
        // An exited entry is not asked again: its number may already belong
        // to another process's child.
        if (pid <= 0 || slot.exited.load())
            continue;
        int status = 0;
        pid_t r;
        do {
            errno = 0;
            r = waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid) {
            if (slot.pid.load() == pid) {
                slot.status.store(status);
                slot.exited.store(true);
            }
        } else if (r < 0 && errno != ECHILD) {
            g_handlerError.store((static_cast<uint64_t>(errno) << 32) | static_cast<uint32_t>(pid));
        }
    }
    g_handlerDepth.fetch_sub(1);
    ev_feed_signal(SIGCHLD);
    errno = savedErrno;
}
