#pragma once
// The nine watcher kinds of the event loop. Each wraps one libev watcher and
// the user's callback. start, stop, the re-arming calls, trigger and deletion
// are safe from any thread: they take the mutex of the watcher's loop (trigger
// needs none), which the loop thread frees while it waits and around every
// user callback. Callbacks always run on the loop thread without the loop
// mutex held, so a callback may stop, re-arm or delete its own watcher (async
// watchers excepted: they use the delete-after-call flag instead).
//
// Watchers are made by EventLoop's factories; the caller owns the pointer.

#include <ev.h>

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <sys/stat.h>

class EventLoop;
class Date;

class EventWatcher {
public:
    explicit EventWatcher(EventLoop* loop);
    EventWatcher(const EventWatcher&) = delete;
    EventWatcher& operator=(const EventWatcher&) = delete;

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual ~EventWatcher();

    EventLoop* getLoop() const { return _loop; }

protected:
    std::unique_lock<std::mutex> lockLoop() const;
    // The watcher's loop records whose callback runs (under the loop
    // mutex), so that a deletion from another thread can wait for it.
    static void markRunning(const EventWatcher* self);
    static void waitForOwnCallback(const EventWatcher* self, std::unique_lock<std::mutex>& lk);

    // Runs a user callback with the loop mutex released. An exception is kept
    // by the loop and rethrown from EventLoop::run(), so that none crosses
    // libev's C frames.
    template <class F>
    static void invokeUnlocked(struct ev_loop* evLoop, F&& fn) noexcept;
    // Loop mutex held. Timers, periodics and file watches tell their loop
    // after every change whether they are started, so that it knows when
    // its wait needs no deadline at all; libev stops an expired one-shot
    // by itself, so their callbacks tell it too.
    void syncTimed(bool started);

    EventLoop* _loop;
    struct ev_loop* _evLoop;

private:
    friend class EventLoop;
    // The loop's registration, under the loop's change mutex.
    std::list<EventWatcher*>::iterator _registration;
    bool _registered = false;
    bool _timed = false; // counted in the loop's timed watchers
};

class EventWatcherIO : public EventWatcher {
public:
    using callback_t = std::function<void(int)>;

    EventWatcherIO(EventLoop* loop, int fd, int events, callback_t cb);
    ~EventWatcherIO() override;

    void start() override;
    void stop() override;

    // Queued; the loop thread applies the change at the start of its next
    // run(), which leaves the watcher started. Callers on other threads wake
    // the loop afterwards.
    void set(int events);
    void set(int fd, int events);

    // Makes the callback run in the next iteration with these events even
    // when the descriptor is not ready; leaves the watcher started.
    void feed(int events);

    static void callback(struct ev_loop* evLoop, ev_io* w, int revents) noexcept;

private:
    friend class EventLoop;
    ev_io _w;
    callback_t _cb;
};

class EventWatcherTimer : public EventWatcher {
public:
    using callback_t = std::function<void(int)>;

    EventWatcherTimer(EventLoop* loop, double seconds, callback_t cb, bool repeat);
    ~EventWatcherTimer() override;

    void start() override;
    void stop() override;

    // Fires once after the given seconds; a repeating timer becomes a
    // one-shot until it is made again.
    void set(double seconds);

    static void callback(struct ev_loop* evLoop, ev_timer* w, int revents) noexcept;

private:
    ev_timer _w;
    callback_t _cb;
};

class EventWatcherOneShotTimer : public EventWatcher {
public:
    using callback_t = std::function<void(int)>;

    EventWatcherOneShotTimer(EventLoop* loop, double seconds, callback_t cb);
    ~EventWatcherOneShotTimer() override;

    void start() override;
    void stop() override;

    static void callback(struct ev_loop* evLoop, ev_timer* w, int revents) noexcept;

private:
    ev_timer _w;
    callback_t _cb;
};

class EventWatcherPeriodic : public EventWatcher {
public:
    using callback_t = std::function<void(int)>;

    // With an interval above 0 it fires at offset + k * interval of wall-clock
    // time; with interval 0 once, at the absolute time offset.
    EventWatcherPeriodic(EventLoop* loop, double offset, double interval, callback_t cb);
    ~EventWatcherPeriodic() override;

    void start() override;
    void stop() override;

    void set(double offset, double interval);
    void set(const Date& when);

    static void callback(struct ev_loop* evLoop, ev_periodic* w, int revents) noexcept;

private:
    ev_periodic _w;
    callback_t _cb;
};

// Signal watchers are made and deleted on the loop thread only: the loop's
// per-signal use counts are not locked.
class EventWatcherSignal : public EventWatcher {
public:
    using callback_t = std::function<void(int)>;

    EventWatcherSignal(EventLoop* loop, int signo, callback_t cb);
    ~EventWatcherSignal() override;

    void start() override;
    void stop() override;

    static void callback(struct ev_loop* evLoop, ev_signal* w, int revents) noexcept;

private:
    ev_signal _w;
    callback_t _cb;
};

class EventWatcherChild : public EventWatcher {
public:
    // (pid that changed state, its wait status)
    using callback_t = std::function<void(int, int)>;

    // pid 0 watches every child; only terminations are reported.
    EventWatcherChild(EventLoop* loop, int pid, callback_t cb);
    ~EventWatcherChild() override;

    void start() override;
    void stop() override;

    static void callback(struct ev_loop* evLoop, ev_child* w, int revents) noexcept;

private:
    ev_child _w;
    callback_t _cb;
};

class EventWatcherStat : public EventWatcher {
public:
    // (received events, current status, previous status)
    using callback_t = std::function<void(int, const struct stat&, const struct stat&)>;

    // interval 0 lets libev choose (inotify where it can).
    EventWatcherStat(EventLoop* loop, const std::string& path, callback_t cb, double interval);
    ~EventWatcherStat() override;

    void start() override;
    void stop() override;

    void set(const std::string& path, double interval);

    static void callback(struct ev_loop* evLoop, ev_stat* w, int revents) noexcept;

private:
    ev_stat _w;
    callback_t _cb;
    std::string _path; // libev keeps only a pointer to it
};

// Work that waits for the loop's next wake-up without causing one: once
// wanted (from any thread), the callback runs on the loop thread after the
// loop's next wait has ended, whatever ended it, in the same round as the
// events that wait brought. A want while the loop sleeps does not wake it.
// Costs the loop one look at a flag per wait while nothing is wanted.
class EventWatcherCheck : public EventWatcher {
public:
    using callback_t = std::function<void()>;

    EventWatcherCheck(EventLoop* loop, callback_t cb);
    ~EventWatcherCheck() override;

    void start() override;
    void stop() override;

    // Any thread. Several wants before the callback runs yield one call.
    void want() { _wanted.store(true, std::memory_order_release); }

    static void callback(struct ev_loop* evLoop, ev_check* w, int revents) noexcept;

private:
    std::atomic<bool> _wanted{false};
    ev_check _w;
    callback_t _cb;
};

class EventWatcherAsync : public EventWatcher {
public:
    using callback_t = std::function<void()>;

    // With deleteAfterCall the watcher deletes itself after its first
    // callback; it must not be triggered again after that.
    EventWatcherAsync(EventLoop* loop, callback_t cb, bool deleteAfterCall);
    ~EventWatcherAsync() override;

    void start() override;
    void stop() override;

    // Any thread. Several triggers before the callback runs yield one call.
    void trigger();

    static void callback(struct ev_loop* evLoop, ev_async* w, int revents) noexcept;

private:
    bool _deleteAfterCall;
    ev_async _w;
    callback_t _cb;
};
