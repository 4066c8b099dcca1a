#include "libtessel/Socket/TimeoutManager.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/Log.h"

#include <algorithm>
#include <ctime>

void TimeoutManager::init(EventLoop& loop)
{
    std::lock_guard<std::mutex> lk(_mtx);
    if (_timer && _timerLoop == &loop && _loopGeneration == loop.generation())
        return;
    _timer = loop.watchTimer(0., [this](int events) { timerHandler(events); }, false, false);
    _armedFor = 0;
    _timerLoop = &loop;
    _loopGeneration = loop.generation();
    rearmLocked();
}

void TimeoutManager::eraseLocked(TimeoutInterface* object)
{
    std::erase(_due, object);
}

void TimeoutManager::rearmLocked()
{
    if (!_timer)
        return;
    if (_due.empty()) {
        if (_armedFor != 0)
            _timer->stop();
        _armedFor = 0;
        return;
    }
    int64_t front = _due.front()->deadline.load();
    if (_armedFor != 0 && _armedFor <= front)
        return;
    int64_t delay = front - static_cast<int64_t>(time(nullptr));
    _timer->set(static_cast<double>(delay));
    _armedFor = front;
}

void TimeoutManager::add(TimeoutInterface* object)
{
    std::lock_guard<std::mutex> lk(_mtx);
    eraseLocked(object);
    int64_t when = object->deadline.load();
    if (when == 0)
        return; // an armed timer fires for nothing and re-arms for the real front
    auto pos = std::upper_bound(_due.begin(), _due.end(), when,
                                [](int64_t d, const TimeoutInterface* o) { return d < o->deadline.load(); });
    _due.insert(pos, object);
    rearmLocked();
}

void TimeoutManager::remove(TimeoutInterface* object)
{
    std::unique_lock<std::mutex> lk(_mtx);
    eraseLocked(object);
    while (_running == object && _dispatcher != std::this_thread::get_id())
        _handlerDone.wait(lk);
    rearmLocked();
}

void TimeoutManager::timerHandler(int)
{
    std::unique_lock<std::mutex> lk(_mtx);
    // The timer is a one-shot: it is stopped now, whatever the handlers
    // below add.
    _armedFor = 0;
    while (!_due.empty() && _due.front()->deadline.load() <= static_cast<int64_t>(time(nullptr))) {
        TimeoutInterface* object = _due.front();
        _due.erase(_due.begin());
        _running = object;
        _dispatcher = std::this_thread::get_id();
        lk.unlock();
        try {
            object->timeoutHandler();
        } catch (...) {
            Log::log(Log::ERR, 1, nullptr, 0, "Exception during timeout callback");
        }
        lk.lock();
        _running = nullptr;
        _handlerDone.notify_all();
    }
    rearmLocked();
}
