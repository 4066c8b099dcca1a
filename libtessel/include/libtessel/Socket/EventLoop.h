#pragma once
// The reactor of a process: libev's default loop plus what libev lacks for a
// threaded program.
//
// Threads: the thread that calls run() is the loop thread; every callback runs
// there. Any thread may create, start, stop, re-arm and delete watchers, since
// those take the loop mutex, which the loop thread holds only while libev does
// its own bookkeeping. A change made from another thread takes effect when the
// loop next enters its wait, so such callers wake the loop afterwards
// (wakeup(), or an async watcher's trigger()).
//
// Lock order: change mutex, then loop mutex. Timeout managers take their own
// mutex before the loop mutex.
//
// Two kinds. Shared objects (the default) all drive libev's one default loop
// and share its loop mutex; running two of them at the same time is not
// supported, and the most recently constructed one is the one libev's hooks
// report to. Only they carry signal and child watchers. An object of its own
// kind drives a libev loop of its own under a mutex of its own, so that
// several loop threads can run side by side, each with its own watchers.

#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/TimeoutManager.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <signal.h>
#include <string>
#include <utility>
#include <vector>

class Date;

class EventLoop {
public:
    enum class Kind { Shared, Own };

    explicit EventLoop(Kind kind = Kind::Shared);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // One iteration: applies the queued descriptor changes, then waits for
    // events (loop mutex released), runs the callbacks and returns. An
    // exception thrown by a callback leaves here, after the callbacks already
    // pending in this iteration have run.
    void run();

    // Ends the running iteration once its pending callbacks have run. Does not
    // wake a waiting loop: callers on other threads set their own stop flag
    // and call wakeup().
    void Break();

    // Any thread, takes no lock: a waiting loop returns from its wait.
    void wakeup();

    // True on the thread that is inside run() of this loop, and so inside
    // its callbacks: there a change needs no wake-up, and work that belongs
    // to the loop thread may be done at once.
    bool isLoopThread() const;

    // Any thread, counted: while one holder or more asks for it, the loop
    // thread looks for events awake for a moment before it sleeps. Meant
    // for a stretch in which the next event mostly comes within
    // microseconds (answers from workers, each followed by the client's
    // next request): a thread put to sleep and woken costs both it and the
    // peer that wakes it more than the look. The moment shrinks while looks
    // end empty and grows back while they catch an event.
    void spinBeforeWaiting(bool on);

    // In a forked child: deletes every registered watcher (their owners'
    // pointers become invalid) and lets libev rebuild its kernel state.
    void hasForked();

    // Signal and child watchers can only be made on a shared loop: the
    // process has one set of signal dispositions and one child reaper.
    bool carriesSignals() const { return _kind == Kind::Shared; }

    // Called by the watcher destructor.
    void remove(EventWatcher* watcher);

    // Factories: the caller owns the returned watcher.
    EventWatcherIO* watchIO(int fd, int events, std::function<void(int)> cb);
    EventWatcherTimer* watchTimer(double seconds, std::function<void(int)> cb, bool repeat, bool start);
    EventWatcherOneShotTimer* watchTimerOneShot(double seconds, std::function<void(int)> cb);
    EventWatcherPeriodic* watchPeriodic(double offset, double interval, std::function<void(int)> cb);
    EventWatcherPeriodic* watchPeriodic(const Date& when, std::function<void(int)> cb);
    EventWatcherSignal* watchSignal(int signo, std::function<void(int)> cb);
    EventWatcherChild* watchChild(int pid, std::function<void(int, int)> cb, bool start);
    EventWatcherStat* watchStat(const std::string& path,
                                std::function<void(int, const struct stat&, const struct stat&)> cb,
                                double interval);
    EventWatcherAsync* watchAsync(std::function<void()> cb, bool deleteAfterCall);
    EventWatcherCheck* watchCheck(std::function<void()> cb);

    // Signal watchers count themselves here: the first saves the signal's
    // disposition, the last restores it after libev has let go of it.
    void allocateSignalWatcher(int signo);
    void freeSignalWatcher(int signo);

    // libev hooks around its blocking wait; the watcher trampolines use them
    // around user callbacks too.
    // The mutex is the one of the loop given.
    static void releaseMtxCb(struct ev_loop* evLoop);
    static void acquireMtxCb(struct ev_loop* evLoop);
    static void wakeupHdlr(struct ev_loop* evLoop, ev_async* w, int revents);

    // Children that a thread waits for itself. The library's SIGCHLD handler
    // reaps registered pids by pid before libev's catch-all child reaping can
    // take their status. Expected use: fork, registerIgnorePid, waitpid; on
    // ECHILD the handler got it first and getIgnoredStatus tells the status;
    // releaseIgnorePid in either case.
    static void registerIgnorePid(int pid);
    static void releaseIgnorePid(int pid);
    // {exited, wait status}; throws std::out_of_range for an unknown pid.
    static std::pair<bool, int> getIgnoredStatus(int pid);
    static void signalHandler(int signo);

    // Work that the loop thread gathers while an iteration's callbacks run
    // and hands on in one go after them: a job queue wakes its workers once
    // for all the requests parsed in one iteration instead of once per
    // request.
    class IterationEndHook {
    public:
        // Loop thread, after the iteration's callbacks, also when one of
        // them threw. Must not queue or cancel hooks itself.
        virtual void iterationEnd() noexcept = 0;

    protected:
        ~IterationEndHook() = default;
    };
    // Loop thread only (isLoopThread()): runs the hook once at the end of the
    // running iteration. A hook queued twice runs twice.
    void atIterationEnd(IterationEndHook* hook);
    // Any thread: drops the hook's queued runs; once it returns, no run of
    // the hook is under way either, so its owner may go.
    void cancelIterationEnd(IterationEndHook* hook);

    // Any thread: the deadlines of this loop's objects of one kind, run by
    // a timer of this loop (so on its thread). Made with the loop, and bound
    // to it again after a fork.
    TimeoutManager& timeouts(TimeoutSlot slot) { return *_timeouts[static_cast<unsigned>(slot)]; }

    // Changes whenever the watchers of this loop are wiped (fork) and differs
    // between loop objects: lets a long-lived holder of a watcher (the timeout
    // managers) tell that the watcher it made is gone.
    uint64_t generation() const { return _generation; }

    struct Core;

private:
    friend class EventWatcher;
    friend class EventWatcherIO;

    struct PendingIO {
        int fd; // -1 keeps the current descriptor
        int events;
        EventWatcherIO* watcher;
    };

    template <class W, class... Args>
    W* make(bool start, Args&&... args);
    void registerWatcher(EventWatcher* watcher);
    void queueIOChange(EventWatcherIO* watcher, int fd, int events);
    void deleteAllWatchers();
    void initTimeouts();
    void keepException(std::exception_ptr e);
    void runIterationEndHooks() noexcept;

    const Kind _kind;
    struct ev_loop* _loop;
    // The loop mutex and callback record of _loop: the process-wide one of
    // the default loop, or _ownCore.
    Core* _core;
    std::unique_ptr<Core> _ownCore;
    // Each watcher knows its place: deleting one (every closed connection
    // deletes its own) costs the same however many others there are.
    std::list<EventWatcher*> _watchers;
    std::vector<PendingIO> _pendingIO;
    // Set with the first queued change, under _changeMtx.
    std::atomic<bool> _ioChangesQueued{false};
    std::mutex _changeMtx;
    ev_async _wakeup;
    std::map<int, uint64_t> _signalUsers;
    std::map<int, struct sigaction> _savedSignalActions;
    std::exception_ptr _callbackException; // loop thread only
    // Held while the hooks run, so that a cancel waits for a run under way.
    std::mutex _iterationEndMtx;
    std::vector<IterationEndHook*> _iterationEnd;
    // Set by atIterationEnd (loop thread), cleared when the hooks run: most
    // iterations queue none and need not take the mutex to see so.
    std::atomic<bool> _iterationEndQueued{false};
    std::vector<IterationEndHook*> _iterationEndRunning; // loop thread only
    uint64_t _generation;
    std::array<std::unique_ptr<TimeoutManager>, kTimeoutSlots> _timeouts;

    static int _refCount;
};
