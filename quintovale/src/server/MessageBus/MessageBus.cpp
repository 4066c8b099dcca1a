#include "server/MessageBus/MessageBus.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace {

template <typename Subscriber>
bool isNil(const Subscriber& s)
{
    return s == Subscriber();
}

} // namespace

template <typename Topic, typename Subscriber, typename Payload>
MessageBus<Topic, Subscriber, Payload>::~MessageBus()
{
    delete _wakeup.exchange(nullptr);
}

template <typename Topic, typename Subscriber, typename Payload>
void MessageBus<Topic, Subscriber, Payload>::init(EventLoop* loop, Invoker invoker)
{
    _invoker = std::move(invoker);
    EventWatcherAsync* wakeup = loop->watchAsync(
        [this] {
            if (_invoker)
                _invoker([this] { eventAvailable(); });
            else
                eventAvailable();
        },
        false);
    delete _wakeup.exchange(wakeup);
}

template <typename Topic, typename Subscriber, typename Payload>
typename MessageBus<Topic, Subscriber, Payload>::Handle MessageBus<Topic, Subscriber, Payload>::connect(
    Topic topic, const Subscriber& subscriber, Callback callback)
{
    if (!_wakeup.load())
        throw std::runtime_error("Please initialize the messagebus first!");
    if (isNil(subscriber))
        throw std::runtime_error("Please specify a valid UUID!");
    const Handle handle = _nextHandle++;
    queueChange({true, topic, subscriber, handle, std::move(callback)});
    return handle;
}

template <typename Topic, typename Subscriber, typename Payload>
void MessageBus<Topic, Subscriber, Payload>::disconnect(Topic topic, const Subscriber& subscriber, Handle handle)
{
    if (!_wakeup.load())
        return;
    if (isNil(subscriber))
        throw std::runtime_error("Please specify a valid UUID!");
    queueChange({false, topic, subscriber, handle, nullptr});
}

template <typename Topic, typename Subscriber, typename Payload>
void MessageBus<Topic, Subscriber, Payload>::queueChange(Change change)
{
    std::lock_guard<std::mutex> lock(_changeMutex);
    _changes.push_back(std::move(change));
    // Read under the mutex: shutdown takes it before the watcher goes.
    if (EventWatcherAsync* wakeup = _wakeup.load())
        wakeup->trigger();
}

template <typename Topic, typename Subscriber, typename Payload>
void MessageBus<Topic, Subscriber, Payload>::send(Topic topic, const Subscriber& target, Payload payload)
{
    // Checked before and again under the mutex: once the bus is down a
    // callback's send returns at once, and a send that raced shutdown finds
    // the watcher gone before it could use it.
    if (!_wakeup.load())
        return;
    std::lock_guard<std::mutex> lock(_messageMutex);
    EventWatcherAsync* wakeup = _wakeup.load();
    if (!wakeup)
        return;
    _messages.push_back({topic, target, std::move(payload)});
    wakeup->trigger();
}

template <typename Topic, typename Subscriber, typename Payload>
void MessageBus<Topic, Subscriber, Payload>::applyChanges()
{
    std::unique_lock<std::shared_mutex> table(_tableLock);
    std::lock_guard<std::mutex> lock(_changeMutex);
    for (auto& change : _changes) {
        if (change.add) {
            _table[change.topic][change.subscriber].emplace_back(change.handle, std::move(change.callback));
            continue;
        }
        auto t = _table.find(change.topic);
        if (t == _table.end())
            continue;
        auto s = t->second.find(change.subscriber);
        if (s == t->second.end())
            continue;
        s->second.remove_if([&](const auto& entry) { return entry.first == change.handle; });
    }
    _changes.clear();
}

template <typename Topic, typename Subscriber, typename Payload>
void MessageBus<Topic, Subscriber, Payload>::eventAvailable()
{
    applyChanges();
    std::unique_lock<std::mutex> lock(_messageMutex);
    while (!_messages.empty()) {
        Message message = std::move(_messages.front());
        _messages.pop_front();
        lock.unlock();
        applyChanges();
        try {
            handleEvent(message.topic, message.target, message.payload);
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Error while handling messagebus event: %s", e.what());
        }
        lock.lock();
    }
}

template <typename Topic, typename Subscriber, typename Payload>
void MessageBus<Topic, Subscriber, Payload>::handleEvent(const Topic& topic, const Subscriber& target, const Payload& payload)
{
    std::shared_lock<std::shared_mutex> table(_tableLock);
    auto t = _table.find(topic);
    if (t == _table.end())
        return;
    auto deliver = [&](const Subscriber& subscriber, CallbackList& callbacks) {
        for (auto& [handle, callback] : callbacks) {
            status result = CONTINUE;
            // One subscriber's failure is its own: a broadcast still reaches
            // every other subscriber of the message.
            try {
                callback(payload, result);
            } catch (const std::exception& e) {
                Log::logf(Log::ERR, 0, nullptr, 0, "Error while handling messagebus event: %s", e.what());
                continue;
            }
            if (result == DONE)
                queueChange({false, topic, subscriber, handle, nullptr});
        }
    };
    if (isNil(target)) {
        for (auto& [subscriber, callbacks] : t->second)
            deliver(subscriber, callbacks);
        return;
    }
    auto s = t->second.find(target);
    if (s != t->second.end())
        deliver(s->first, s->second);
}

template <typename Topic, typename Subscriber, typename Payload>
void MessageBus<Topic, Subscriber, Payload>::shutdown()
{
    // Uninitialised first, so that callbacks still running can no longer
    // send, connect or disconnect.
    EventWatcherAsync* wakeup = _wakeup.exchange(nullptr);
    // The message mutex is never held while waiting for the table lock: a
    // delivery holds that lock, and its callback may be waiting in send for
    // the message mutex.
    {
        std::lock_guard<std::mutex> messages(_messageMutex);
        _messages.clear();
    }
    {
        std::unique_lock<std::shared_mutex> table(_tableLock);
        std::lock_guard<std::mutex> changes(_changeMutex);
        _table.clear();
        _changes.clear();
    }
    // Every sender that saw the watcher did so under one of these mutexes;
    // once both have been free, none is using it any more.
    {
        std::lock_guard<std::mutex> messages(_messageMutex);
        std::lock_guard<std::mutex> changes(_changeMutex);
    }
    // Deleting the watcher waits for a wake-up callback that is running,
    // the only reader of the invoker.
    delete wakeup;
    _invoker = nullptr;
}

template <typename Topic, typename Subscriber, typename Payload>
std::size_t MessageBus<Topic, Subscriber, Payload>::callbackCount(Topic topic)
{
    applyChanges();
    std::shared_lock<std::shared_mutex> table(_tableLock);
    std::size_t count = 0;
    if (auto t = _table.find(topic); t != _table.end())
        for (const auto& entry : t->second)
            count += entry.second.size();
    return count;
}

template class MessageBus<MessageBusTypes, UUID, nlohmann::json>;

QvMessageBus msgBus;
