/*
 * Keeps a client's link to its peer: connected() builds a connection from each new socket, send()
 * passes packets on or queues them in _pending, and cleanupHandler() drops a lost connection and
 * starts the next attempt. Queued packets go out once the connect callback has returned and any
 * required login has succeeded. _mtx guards the link state shared by the loop thread and workers;
 * the connect and disconnect callbacks run without it, so they can call back into this object.
 */
#include "libtessel/Socket/ProtocolClient.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Util/Log.h"

#include <algorithm>
#include <thread>

ProtocolClient::ProtocolClient(std::string name, EventLoop& loop, TlsContext* tls, ConnectionFactory factory,
                               long maxDelay, long limit, std::function<void(SocketClient&)> failure)
    : SocketClient(std::move(name), loop, tls, maxDelay, limit, std::move(failure))
    , ConnectionManager(&loop)
    , _factory(std::move(factory))
{
}

ProtocolClient::ProtocolClient(std::string name, EventLoop& loop, TlsContext* tls, ConnectionFactory factory,
                               std::function<void(SocketClient&)> failure)
    : ProtocolClient(std::move(name), loop, tls, std::move(factory), defaultMaxDelay, defaultReconnectLimit,
                     std::move(failure))
{
}

ProtocolClient::ProtocolClient(std::string name, EventLoop& loop, ConnectionFactory factory, long maxDelay,
                               long limit, std::function<void(SocketClient&)> failure)
    : ProtocolClient(std::move(name), loop, nullptr, std::move(factory), maxDelay, limit, std::move(failure))
{
}

ProtocolClient::ProtocolClient(std::string name, EventLoop& loop, ConnectionFactory factory,
                               std::function<void(SocketClient&)> failure)
    : ProtocolClient(std::move(name), loop, nullptr, std::move(factory), defaultMaxDelay, defaultReconnectLimit,
                     std::move(failure))
{
}

ProtocolClient::~ProtocolClient() = default;

void ProtocolClient::setConnectCb(std::function<void(ProtocolClient&)> cb)
{
    _connectCb = std::move(cb);
}

void ProtocolClient::setDisconnectCb(std::function<bool(ProtocolClient&)> cb)
{
    _disconnectCb = std::move(cb);
}

void ProtocolClient::setAuthTimeout(double seconds)
{
    // Zero and negative values both mean no limit. A new value takes effect with the next
    // connection, when connected() sets the timer.
    _authTimeout = seconds > 0 ? seconds : 0;
}

void ProtocolClient::authTimedOut()
{
    Connection* c = nullptr;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        // A successful login does not stop the timer, so it may fire on a link that is logged in
        // or already gone; both cases end here.
        if (!_connection || !_authRequired || _authenticated)
            return;
        c = _connection;
        // Tells cleanupHandler() to back off instead of reconnecting at once.
        _authTimedOut = true;
    }
    Log::logf(Log::WARNING, 1, nullptr, 0, "[%s] no answer to the login within %.0f seconds, closing the connection",
              _name.c_str(), _authTimeout);
    // Destroyed only by the clean-up on this thread, after this returns.
    markConnectionCleanup(*c);
}

void ProtocolClient::setAuthRequired(bool required)
{
    std::lock_guard<std::mutex> lk(_mtx);
    _authRequired = required;
}

// The caller holds _mtx, as for the other functions whose names end in Locked.
bool ProtocolClient::gateOpenLocked() const
{
    return _connection && !_inConnect && (!_authRequired || _authenticated);
}

void ProtocolClient::flushPendingLocked()
{
    if (!_connection || _pending.empty())
        return;
    // On a closed socket the queue keeps its chunks for the next connection.
    _connection->sendRaw(_pending);
    // Once the queue has drained, a later overflow is logged again.
    if (_pending.empty())
        _overflowLogged = false;
}

void ProtocolClient::setAuthenticated(bool authenticated)
{
    std::lock_guard<std::mutex> lk(_mtx);
    _authenticated = authenticated;
    // A login that completes inside the connect callback does not flush: the end of connected()
    // does, so that the callback's own packets stay in front.
    if (authenticated && !_inConnect)
        flushPendingLocked();
}

bool ProtocolClient::getAuthenticated() const
{
    std::lock_guard<std::mutex> lk(_mtx);
    return _authenticated;
}

unsigned long ProtocolClient::getLastTlsErrno() const
{
    std::lock_guard<std::mutex> lk(_mtx);
    return _lastTlsErr;
}

// Returns the connection's result if that took the packet, and 2 if the packet was queued or
// dropped.
int ProtocolClient::send(SerializableInterface& packet, bool queueIfOffline)
{
    std::lock_guard<std::mutex> lk(_mtx);
    if (gateOpenLocked()) {
        // What waited goes first.
        flushPendingLocked();
        // A connection whose socket has closed stays until its last request
        // is done: what a worker answers meanwhile waits for the next
        // connection instead of going into the closed socket, behind what
        // the flush could not send.
        if (!queueIfOffline || _pending.empty()) {
            int r = _connection->send(packet);
            // With queueing allowed, a result of 1 means that the packet did not go out, so it
            // falls through to the queue below.
            if (r != 1 || !queueIfOffline)
                return r;
        }
    } else if (_inConnect && _connection && (!_authRequired || _authenticated)) {
        // The connect callback's own packets lead; a worker's wait behind
        // them with what was queued while offline.
        if (std::this_thread::get_id() == _connectThread)
            return _connection->send(packet);
        // This comes before the queueIfOffline test, so a worker's packet waits here even if the
        // caller did not ask for queueing.
        packet.serialize(_pending);
        return 2;
    }
    if (!queueIfOffline)
        return 2;
    // The size is tested before the packet is added, so whole packets are kept or dropped and the
    // last may exceed the limit: one byte below it, a 500-byte packet still goes in and the next
    // is dropped.
    if (_pending.size() >= maxPendingOutput) {
        if (!_overflowLogged) {
            Log::logf(Log::WARNING, 1, nullptr, 0, "[%s] pending output full (%zu bytes), dropping packets until the link is back",
                      _name.c_str(), _pending.size());
            _overflowLogged = true;
        }
        return 2;
    }
    packet.serialize(_pending);
    return 2;
}

// Goes past the gate that holds back send(), since the login itself must leave before
// _authenticated is set. Nothing is queued: without a connection the result is 1.
int ProtocolClient::sendAuth(SerializableInterface& packet)
{
    std::lock_guard<std::mutex> lk(_mtx);
    if (!_connection)
        return 1;
    return _connection->send(packet);
}

void ProtocolClient::connected(Socket&& socket)
{
    if (!_factory)
        throw std::bad_function_call();
    Connection* c = _factory(this, std::move(socket));
    bool bounded = false;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        _connection = c;
        _lastTlsErr = 0;
        // Set under the same lock as _connection, so no worker can see the new link as open and
        // send ahead of the connect callback.
        _inConnect = true;
        _connectThread = std::this_thread::get_id();
        _authTimedOut = false;
        bounded = _authRequired && _authTimeout > 0;
    }
    if (bounded) {
        // The timer is made once and kept; set() starts it afresh for each connection with a login
        // limit.
        if (!_authTimer)
            _authTimer.reset(_loop.watchTimer(_authTimeout, [this](int) { authTimedOut(); }, false, false));
        _authTimer->set(_authTimeout);
    }
    // A destructor does this so that it also happens when the callback throws; otherwise
    // _inConnect would stay true and the gate would never open on this link.
    struct EndOfConnect {
        ProtocolClient* self;
        ~EndOfConnect()
        {
            std::lock_guard<std::mutex> lk(self->_mtx);
            self->_inConnect = false;
            if (!self->_authRequired || self->_authenticated)
                self->flushPendingLocked();
        }
    } end{this};
    if (_connectCb)
        _connectCb(*this);
}

void ProtocolClient::cleanupHandler()
{
    bool lost = false;
    bool unanswered = false;
    {
        // Held across the base class's clean-up too, so that send() cannot be using the connection
        // meanwhile. The order is _mtx first, then connectionMtx; taking them the other way round
        // elsewhere could deadlock.
        std::lock_guard<std::mutex> lk(_mtx);
        {
            std::lock_guard<std::mutex> cl(connectionMtx);
            lost = _connection && isMarkedLocked(*_connection);
        }
        if (lost) {
            // Read while the connection still exists, so that getLastTlsErrno() can answer after
            // it is gone.
            _lastTlsErr = _connection->getLastTlsErrno();
            _connection = nullptr;
            unanswered = _authTimedOut;
            _authTimedOut = false;
        }
        ConnectionManager::cleanupHandler();
    }
    if (!lost)
        return;
    // Without a callback the client reconnects; a callback returning false ends the attempts. _mtx
    // is free here because the callback may call getAuthenticated(), which locks it.
    bool reconnect = !_disconnectCb || _disconnectCb(*this);
    {
        // Only now: the disconnect callback still reads the state the link
        // had.
        std::lock_guard<std::mutex> lk(_mtx);
        _authenticated = false;
    }
    if (!reconnect)
        return;
    if (unanswered) {
        // The peer is there but does not answer: each further try waits
        // twice as long, up to the client's longest wait.
        scheduleReconnect();
        return;
    }
    // An ordinary loss starts over with the shortest delay and connects at once, whatever delay
    // earlier failures had built up.
    _currentDelay = 1;
    connectStart();
}
