#include "libtessel/Socket/TimeoutManager.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/Log.h"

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
    if (!object->_queued)
        return;
    _due.erase(Due{object->_dueAt, object->_dueSeq, object});
    object->_queued = false;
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
    int64_t front = _due.begin()->object->deadline.load();
    if (_armedFor != 0 && _armedFor <= front)
        return;
    int64_t delay = front - static_cast<int64_t>(time(nullptr));
    _timer->set(static_cast<double>(delay));
    _armedFor = front;
}

void TimeoutManager::add(TimeoutInterface* object)
{
    std::lock_guard<std::mutex> lk(_mtx);
    int64_t when = object->deadline.load();
    if (when == 0) {
        eraseLocked(object);
        return; // an armed timer fires for nothing and re-arms for the real front
    }
    const Due key{when, _nextSeq++, object};
    if (object->_queued) {
        // Renewals are the common case (every request of a kept-alive
        // connection): the node is moved, not freed and allocated again.
        auto node = _due.extract(Due{object->_dueAt, object->_dueSeq, object});
        if (node) {
            node.value() = key;
            _due.insert(std::move(node));
        } else {
            _due.insert(key);
        }
    } else {
        _due.insert(key);
    }
    object->_dueAt = key.at;
    object->_dueSeq = key.seq;
    object->_queued = true;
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
    while (!_due.empty() && _due.begin()->object->deadline.load() <= static_cast<int64_t>(time(nullptr))) {
        TimeoutInterface* object = _due.begin()->object;
        _due.erase(_due.begin());
        object->_queued = false;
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
