#include "libtessel/Socket/EventWatcher.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/Date.h"

#include "EventLoopCore.h"

#include <stdexcept>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define QV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_THREAD_SANITIZER 1
#endif
#endif
#ifdef QV_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

EventWatcher::EventWatcher(EventLoop* loop)
    : _loop(loop)
    , _evLoop(loop->_loop)
{
}

EventWatcher::~EventWatcher()
{
    _loop->remove(this);
}

std::unique_lock<std::mutex> EventWatcher::lockLoop() const
{
    return std::unique_lock<std::mutex>(_loop->_core->mtx);
}

void EventWatcher::markRunning(const EventWatcher* self)
{
    EventLoop::Core& core = *self->_loop->_core;
    core.running = self;
    core.runningThread = std::this_thread::get_id();
}

// libev's stop is called even on an inactive watcher: an expired one-shot
// timer, for instance, is inactive but may still sit in libev's pending list,
// and only the stop takes it out again.

// Called by every destructor with the loop mutex held: a watcher deleted
// from another thread waits for its own callback to return before it goes.
void EventWatcher::waitForOwnCallback(const EventWatcher* self, std::unique_lock<std::mutex>& lk)
{
    EventLoop::Core& core = *self->_loop->_core;
    while (core.running == self && core.runningThread != std::this_thread::get_id()) {
        ++core.callbackWaiters;
        core.callbackDone.wait(lk);
        --core.callbackWaiters;
    }
}

void EventWatcher::syncTimed(bool started)
{
    if (started == _timed)
        return;
    _timed = started;
    _loop->_core->timedWatchers.fetch_add(started ? 1 : -1, std::memory_order_relaxed);
}

template <class F>
void EventWatcher::invokeUnlocked(struct ev_loop* evLoop, F&& fn) noexcept
{
    // libev calls us with the loop mutex held. It is let go for the
    // callback, at the cost of a lock pair per callback: callbacks take
    // mutexes that other threads hold while they take the loop mutex (a
    // socket's I/O mutex around a feed, the change mutex, a timeout
    // manager's), so keeping it would invert that order.
    std::exception_ptr err;
    EventLoop::releaseMtxCb(evLoop);
    try {
        fn();
    } catch (...) {
        err = std::current_exception();
    }
    EventLoop::acquireMtxCb(evLoop);
    auto* loop = static_cast<EventLoop*>(ev_userdata(evLoop));
    loop->_core->running = nullptr;
    if (loop->_core->callbackWaiters != 0)
        loop->_core->callbackDone.notify_all();
    if (err)
        loop->keepException(std::move(err));
}

// ---------------------------------------------------------------- IO

EventWatcherIO::EventWatcherIO(EventLoop* loop, int fd, int events, callback_t cb)
    : EventWatcher(loop)
    , _cb(std::move(cb))
{
    ev_io_init(&_w, &EventWatcherIO::callback, fd, events);
    _w.data = this;
}

EventWatcherIO::~EventWatcherIO()
{
    // Unregister first, so that the loop thread cannot apply a queued change
    // to a watcher that is half destroyed.
    _loop->remove(this);
    auto lk = lockLoop();
    waitForOwnCallback(this, lk);
    ev_io_stop(_evLoop, &_w);
}

void EventWatcherIO::start()
{
    auto lk = lockLoop();
    if (!ev_is_active(&_w))
        ev_io_start(_evLoop, &_w);
}

void EventWatcherIO::stop()
{
    auto lk = lockLoop();
    ev_io_stop(_evLoop, &_w);
}

void EventWatcherIO::set(int events)
{
    _loop->queueIOChange(this, -1, events);
}

void EventWatcherIO::set(int fd, int events)
{
    _loop->queueIOChange(this, fd, events);
}

void EventWatcherIO::feed(int events)
{
    // Merges with an event already pending from the same poll: stopping the
    // watcher first would throw that one away (a write event lost behind a
    // re-delivered read keeps answers back until the buffer is worked off).
    auto lk = lockLoop();
    if (!ev_is_active(&_w))
        ev_io_start(_evLoop, &_w);
    ev_feed_event(_evLoop, &_w, events);
}

void EventWatcherIO::callback(struct ev_loop* evLoop, ev_io* w, int revents) noexcept
{
    auto* self = static_cast<EventWatcherIO*>(w->data);
    if (!self)
        return;
    markRunning(self);
    invokeUnlocked(evLoop, [self, revents] { self->_cb(revents); });
}

// ---------------------------------------------------------------- timer

namespace {

// libev counts a timer from the time it read at its last wake-up. A timer
// started after a long stretch without one (start-up work before the first
// run, another thread while the loop sleeps) would count from that old time
// and fire at once, cut short by however long the stretch was; so the
// clock is read again first.
void startFromNow(struct ev_loop* evLoop, ev_timer* w)
{
    ev_now_update(evLoop);
    ev_timer_start(evLoop, w);
}

} // namespace

EventWatcherTimer::EventWatcherTimer(EventLoop* loop, double seconds, callback_t cb, bool repeat)
    : EventWatcher(loop)
    , _cb(std::move(cb))
{
    ev_timer_init(&_w, &EventWatcherTimer::callback, seconds, repeat ? seconds : 0.);
    _w.data = this;
}

EventWatcherTimer::~EventWatcherTimer()
{
    auto lk = lockLoop();
    waitForOwnCallback(this, lk);
    ev_timer_stop(_evLoop, &_w);
    syncTimed(false);
}

void EventWatcherTimer::start()
{
    auto lk = lockLoop();
    if (!ev_is_active(&_w))
        startFromNow(_evLoop, &_w);
    syncTimed(ev_is_active(&_w));
}

void EventWatcherTimer::stop()
{
    auto lk = lockLoop();
    ev_timer_stop(_evLoop, &_w);
    syncTimed(false);
}

void EventWatcherTimer::set(double seconds)
{
    auto lk = lockLoop();
    ev_timer_stop(_evLoop, &_w);
    ev_timer_set(&_w, seconds, 0.);
    startFromNow(_evLoop, &_w);
    syncTimed(ev_is_active(&_w));
}

void EventWatcherTimer::callback(struct ev_loop* evLoop, ev_timer* w, int revents) noexcept
{
    auto* self = static_cast<EventWatcherTimer*>(w->data);
    self->syncTimed(ev_is_active(w));
    markRunning(self);
    invokeUnlocked(evLoop, [self, revents] { self->_cb(revents); });
}

// ---------------------------------------------------------------- one-shot timer

EventWatcherOneShotTimer::EventWatcherOneShotTimer(EventLoop* loop, double seconds, callback_t cb)
    : EventWatcher(loop)
    , _cb(std::move(cb))
{
    ev_timer_init(&_w, &EventWatcherOneShotTimer::callback, seconds, 0.);
    _w.data = this;
}

EventWatcherOneShotTimer::~EventWatcherOneShotTimer()
{
    auto lk = lockLoop();
    waitForOwnCallback(this, lk);
    ev_timer_stop(_evLoop, &_w);
    syncTimed(false);
}

void EventWatcherOneShotTimer::start()
{
    auto lk = lockLoop();
    if (!ev_is_active(&_w))
        startFromNow(_evLoop, &_w);
    syncTimed(ev_is_active(&_w));
}

void EventWatcherOneShotTimer::stop()
{
    auto lk = lockLoop();
    ev_timer_stop(_evLoop, &_w);
    syncTimed(false);
}

void EventWatcherOneShotTimer::callback(struct ev_loop* evLoop, ev_timer* w, int revents) noexcept
{
    auto* self = static_cast<EventWatcherOneShotTimer*>(w->data);
    self->syncTimed(ev_is_active(w));
    markRunning(self);
    invokeUnlocked(evLoop, [self, revents] { self->_cb(revents); });
}

// ---------------------------------------------------------------- periodic

EventWatcherPeriodic::EventWatcherPeriodic(EventLoop* loop, double offset, double interval, callback_t cb)
    : EventWatcher(loop)
    , _cb(std::move(cb))
{
    ev_periodic_init(&_w, &EventWatcherPeriodic::callback, offset, interval, nullptr);
    _w.data = this;
}

EventWatcherPeriodic::~EventWatcherPeriodic()
{
    auto lk = lockLoop();
    waitForOwnCallback(this, lk);
    ev_periodic_stop(_evLoop, &_w);
    syncTimed(false);
}

void EventWatcherPeriodic::start()
{
    auto lk = lockLoop();
    if (!ev_is_active(&_w))
        ev_periodic_start(_evLoop, &_w);
    syncTimed(ev_is_active(&_w));
}

void EventWatcherPeriodic::stop()
{
    auto lk = lockLoop();
    ev_periodic_stop(_evLoop, &_w);
    syncTimed(false);
}

void EventWatcherPeriodic::set(double offset, double interval)
{
    auto lk = lockLoop();
    ev_periodic_stop(_evLoop, &_w);
    ev_periodic_set(&_w, offset, interval, nullptr);
    ev_periodic_start(_evLoop, &_w);
    syncTimed(ev_is_active(&_w));
}

void EventWatcherPeriodic::set(const Date& when)
{
    set(static_cast<double>(when.toEpoch()), 0.);
}

void EventWatcherPeriodic::callback(struct ev_loop* evLoop, ev_periodic* w, int revents) noexcept
{
    auto* self = static_cast<EventWatcherPeriodic*>(w->data);
    self->syncTimed(ev_is_active(w));
    markRunning(self);
    invokeUnlocked(evLoop, [self, revents] { self->_cb(revents); });
}

// ---------------------------------------------------------------- signal

EventWatcherSignal::EventWatcherSignal(EventLoop* loop, int signo, callback_t cb)
    : EventWatcher(loop)
    , _cb(std::move(cb))
{
    if (!loop->carriesSignals())
        throw std::logic_error("signal watchers belong to a shared loop");
    loop->allocateSignalWatcher(signo);
    ev_signal_init(&_w, &EventWatcherSignal::callback, signo);
    _w.data = this;
}

EventWatcherSignal::~EventWatcherSignal()
{
    auto lk = lockLoop();
    waitForOwnCallback(this, lk);
    ev_signal_stop(_evLoop, &_w);
    // After libev has let go of the signal, so that an ignored signal stays
    // ignored rather than falling back to its default.
    _loop->freeSignalWatcher(_w.signum);
}

void EventWatcherSignal::start()
{
    auto lk = lockLoop();
    if (!ev_is_active(&_w))
        ev_signal_start(_evLoop, &_w);
}

void EventWatcherSignal::stop()
{
    auto lk = lockLoop();
    ev_signal_stop(_evLoop, &_w);
}

void EventWatcherSignal::callback(struct ev_loop* evLoop, ev_signal* w, int revents) noexcept
{
    auto* self = static_cast<EventWatcherSignal*>(w->data);
    markRunning(self);
    invokeUnlocked(evLoop, [self, revents] { self->_cb(revents); });
}

// ---------------------------------------------------------------- child

EventWatcherChild::EventWatcherChild(EventLoop* loop, int pid, callback_t cb)
    : EventWatcher(loop)
    , _cb(std::move(cb))
{
    if (!loop->carriesSignals())
        throw std::logic_error("child watchers belong to a shared loop");
    ev_child_init(&_w, &EventWatcherChild::callback, pid, 0);
    _w.data = this;
}

EventWatcherChild::~EventWatcherChild()
{
    auto lk = lockLoop();
    waitForOwnCallback(this, lk);
    ev_child_stop(_evLoop, &_w);
}

void EventWatcherChild::start()
{
    auto lk = lockLoop();
    if (!ev_is_active(&_w))
        ev_child_start(_evLoop, &_w);
}

void EventWatcherChild::stop()
{
    auto lk = lockLoop();
    ev_child_stop(_evLoop, &_w);
}

void EventWatcherChild::callback(struct ev_loop* evLoop, ev_child* w, int) noexcept
{
    auto* self = static_cast<EventWatcherChild*>(w->data);
    int pid = w->rpid;
    int status = w->rstatus;
    markRunning(self);
    invokeUnlocked(evLoop, [self, pid, status] { self->_cb(pid, status); });
}

// ---------------------------------------------------------------- stat

EventWatcherStat::EventWatcherStat(EventLoop* loop, const std::string& path, callback_t cb, double interval)
    : EventWatcher(loop)
    , _cb(std::move(cb))
    , _path(path)
{
    ev_stat_init(&_w, &EventWatcherStat::callback, _path.c_str(), interval);
    _w.data = this;
}

EventWatcherStat::~EventWatcherStat()
{
    auto lk = lockLoop();
    waitForOwnCallback(this, lk);
    ev_stat_stop(_evLoop, &_w);
    syncTimed(false);
}

void EventWatcherStat::start()
{
    auto lk = lockLoop();
    if (!ev_is_active(&_w))
        ev_stat_start(_evLoop, &_w);
    syncTimed(ev_is_active(&_w));
}

void EventWatcherStat::stop()
{
    auto lk = lockLoop();
    ev_stat_stop(_evLoop, &_w);
    syncTimed(false);
}

void EventWatcherStat::set(const std::string& path, double interval)
{
    auto lk = lockLoop();
    ev_stat_stop(_evLoop, &_w);
    _path = path;
    ev_stat_set(&_w, _path.c_str(), interval);
    ev_stat_start(_evLoop, &_w);
    syncTimed(ev_is_active(&_w));
}

void EventWatcherStat::callback(struct ev_loop* evLoop, ev_stat* w, int revents) noexcept
{
    auto* self = static_cast<EventWatcherStat*>(w->data);
    struct stat current = w->attr;
    struct stat previous = w->prev;
    self->syncTimed(ev_is_active(w));
    markRunning(self);
    invokeUnlocked(evLoop, [self, revents, &current, &previous] { self->_cb(revents, current, previous); });
}

// ---------------------------------------------------------------- check

EventWatcherCheck::EventWatcherCheck(EventLoop* loop, callback_t cb)
    : EventWatcher(loop)
    , _cb(std::move(cb))
{
    ev_check_init(&_w, &EventWatcherCheck::callback);
    _w.data = this;
}

EventWatcherCheck::~EventWatcherCheck()
{
    auto lk = lockLoop();
    waitForOwnCallback(this, lk);
    ev_check_stop(_evLoop, &_w);
}

void EventWatcherCheck::start()
{
    auto lk = lockLoop();
    if (!ev_is_active(&_w))
        ev_check_start(_evLoop, &_w);
}

void EventWatcherCheck::stop()
{
    auto lk = lockLoop();
    ev_check_stop(_evLoop, &_w);
}

void EventWatcherCheck::callback(struct ev_loop* evLoop, ev_check* w, int) noexcept
{
    auto* self = static_cast<EventWatcherCheck*>(w->data);
    // Every wait ends here: nearly always nothing is wanted, and the loop
    // mutex stays held. Cleared before the callback, so that a want made
    // while it runs brings another call.
    if (!self->_wanted.load(std::memory_order_acquire) || !self->_wanted.exchange(false, std::memory_order_acq_rel))
        return;
    markRunning(self);
    invokeUnlocked(evLoop, [self] { self->_cb(); });
}

// ---------------------------------------------------------------- async

EventWatcherAsync::EventWatcherAsync(EventLoop* loop, callback_t cb, bool deleteAfterCall)
    : EventWatcher(loop)
    , _deleteAfterCall(deleteAfterCall)
    , _cb(std::move(cb))
{
    ev_async_init(&_w, &EventWatcherAsync::callback);
    _w.data = this;
}

EventWatcherAsync::~EventWatcherAsync()
{
    auto lk = lockLoop();
    waitForOwnCallback(this, lk);
    ev_async_stop(_evLoop, &_w);
}

void EventWatcherAsync::start()
{
    auto lk = lockLoop();
    if (!ev_is_active(&_w))
        ev_async_start(_evLoop, &_w);
}

void EventWatcherAsync::stop()
{
    auto lk = lockLoop();
    ev_async_stop(_evLoop, &_w);
}

namespace {

// libev orders the flag a trigger sets before the callback it causes with
// memory fences that ThreadSanitizer does not see; without this edge it takes
// the deletion of a one-shot watcher after its callback for a race with the
// trigger that caused it. Nothing in other builds.
#ifdef QV_THREAD_SANITIZER
void tsanRelease(void* addr) { __tsan_release(addr); }
void tsanAcquire(void* addr) { __tsan_acquire(addr); }
#else
void tsanRelease(void*) {}
void tsanAcquire(void*) {}
#endif

} // namespace

void EventWatcherAsync::trigger()
{
    // libev makes this one call for other threads: it only sets flags and,
    // when the loop sleeps, writes its wake-up descriptor. Taking the loop
    // mutex here would make every worker's answer wait for the loop
    // thread's bookkeeping and the loop wait for the workers.
    // Once the flag is set, a one-shot watcher may be gone: nothing of it
    // is read after ev_async_send.
    struct ev_loop* evLoop = _evLoop;
    tsanRelease(&_w);
    ev_async_send(evLoop, &_w);
}

void EventWatcherAsync::callback(struct ev_loop* evLoop, ev_async* w, int) noexcept
{
    auto* self = static_cast<EventWatcherAsync*>(w->data);
    tsanAcquire(w);
    markRunning(self);
    invokeUnlocked(evLoop, [self] {
        // Read after the callback: it may have changed the flag.
        struct DeleteAfter {
            EventWatcherAsync* w;
            ~DeleteAfter()
            {
                if (w->_deleteAfterCall)
                    delete w;
            }
        } guard{self};
        self->_cb();
    });
}
