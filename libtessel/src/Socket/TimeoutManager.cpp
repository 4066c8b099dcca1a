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
    // The front's place, which a renewed object's deadline may lie beyond:
    // the timer then fires for the place and queues the object anew.
    int64_t front = _due.begin()->at;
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

void TimeoutManager::renew(TimeoutInterface* object)
{
    {
        std::lock_guard<std::mutex> lk(_mtx);
        const int64_t when = object->deadline.load();
        if (when != 0 && object->_queued && when >= object->_dueAt)
            return;
    }
    add(object);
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
    const int64_t now = static_cast<int64_t>(time(nullptr));
    while (!_due.empty() && _due.begin()->at <= now) {
        TimeoutInterface* object = _due.begin()->object;
        auto node = _due.extract(_due.begin());
        object->_queued = false;
        const int64_t when = object->deadline.load();
        // Renewed past its place (renew) or dropped meanwhile.
        if (when == 0)
            continue;
        if (when > now) {
            const uint64_t seq = _nextSeq++;
            node.value() = Due{when, seq, object};
            _due.insert(std::move(node));
            object->_dueAt = when;
            object->_dueSeq = seq;
            object->_queued = true;
            continue;
        }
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
