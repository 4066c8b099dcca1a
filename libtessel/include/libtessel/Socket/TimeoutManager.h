#pragma once
// Whole-second deadlines for many objects on one libev timer. Every loop
// carries one manager per kind of object that runs on several loops
// (EventLoop::timeouts); the kinds that live on the process's main loop
// only keep one static manager for all their objects.
//
// add and remove may run on any thread; handlers run on the loop thread with
// no lock held, so a handler may add or remove itself or others, or destroy
// itself. remove() of an object whose handler is running on another thread
// waits until that handler has returned: an object that removes itself in its
// destructor is therefore never called after it is gone.
//
// Lock order: the manager's mutex, then the loop mutex.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

class EventLoop;
class EventWatcherTimer;

class TimeoutInterface {
public:
    virtual void timeoutHandler() = 0;
    virtual ~TimeoutInterface() = default;

    // Absolute time in seconds since the epoch; 0 = none. The object sets it
    // (now + seconds) and then calls add; the manager never changes it.
    std::atomic<int64_t> deadline{0};

private:
    friend class TimeoutManager;
    // The object's place in its manager's order (under the manager's mutex):
    // found again without a search when it is renewed or removed. An object
    // takes part in one manager at a time.
    int64_t _dueAt = 0;
    uint64_t _dueSeq = 0;
    bool _queued = false;
};

// The kinds of objects whose deadlines each loop keeps in a manager of its
// own: the sockets, HTTP and WebSocket connections of that loop.
enum class TimeoutSlot : unsigned {
    Socket = 0,
    Http = 1,
    Websocket = 2,
};
constexpr unsigned kTimeoutSlots = 3;

class TimeoutManager {
public:
    TimeoutManager() = default;
    ~TimeoutManager() = default;
    TimeoutManager(const TimeoutManager&) = delete;
    TimeoutManager& operator=(const TimeoutManager&) = delete;

    // Makes the timer once per loop. The loop deletes its watchers at its end
    // and on fork; a later call for a new loop (or after a fork) makes a new
    // timer instead of using the deleted one.
    void init(EventLoop& loop);

    // (Re)inserts the object by its current deadline; a deadline of 0 only
    // takes it out.
    void add(TimeoutInterface* object);
    // As add, for an object that pushes its deadline further with every
    // request it serves: a deadline later than the one it is queued for
    // leaves it where it is, and when that earlier place comes due the
    // object is queued again by the deadline it has then (among equal
    // deadlines it ranks by that moment, not by this call). An object whose
    // deadline is 0 by then is only taken out. The owner may so drop its
    // deadline by setting 0 alone, without a call, while its handler cannot
    // be running (on the loop thread); it still removes itself before it
    // goes. A kept-alive connection so costs no reordering per request.
    void renew(TimeoutInterface* object);
    void remove(TimeoutInterface* object);

    // The timer's callback: runs every due object, in deadline order and,
    // among equal deadlines, in the order they were added.
    void timerHandler(int events);

private:
    struct Due {
        int64_t at;
        uint64_t seq;
        TimeoutInterface* object;
        bool operator<(const Due& other) const { return at != other.at ? at < other.at : seq < other.seq; }
    };

    void eraseLocked(TimeoutInterface* object);
    void rearmLocked();

    std::mutex _mtx;
    // By deadline, then by the order of adding: every step is logarithmic in
    // the number of objects, which is the number of open connections.
    std::set<Due> _due;
    uint64_t _nextSeq = 0;
    EventWatcherTimer* _timer = nullptr;
    // The deadline the timer is set for, 0 while it is stopped. A timer
    // that fires before the front's deadline only re-arms, so it is moved
    // only when the front comes earlier; objects that renew their deadline
    // with every request then cost no timer work.
    int64_t _armedFor = 0;
    uint64_t _loopGeneration = 0;
    const EventLoop* _timerLoop = nullptr;
    // The object whose handler runs now and the thread that runs it.
    TimeoutInterface* _running = nullptr;
    std::thread::id _dispatcher;
    std::condition_variable _handlerDone;
};
