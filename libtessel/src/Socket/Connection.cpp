#include "libtessel/Socket/Connection.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/TlsCert.h"

#include <iterator>
#include <utility>


Connection::Connection(ConnectionManager* manager, Socket&& socket)
    : _manager(manager)
    , _socket(std::move(socket))
{
    _socket.setReadCb([this](const unsigned char* d, size_t n, bool full) { return ioRead(d, n, full); });
    _socket.setCloseCb([this] { socketClosedHandler(); });
    _socket.wantRead(true);
}

Connection::~Connection() = default;

TlsCert Connection::getPeerCertificate() const
{
    return _socket.getPeerCertificate();
}

namespace {

// How long a quiet callback may wait for the loop's next wake-up: an idle
// kept-alive connection finishes its last request this much later.
constexpr double kQuietBound = 0.005;

} // namespace

ConnectionManager::ConnectionManager(EventLoop* loop)
    : _managerLoop(loop)
{
    _cleanupWatcher = loop->watchAsync([this] { cleanupHandler(); }, false);
    try {
        _callbackWatcher = loop->watchAsync([this] { callbackHandler(); }, false);
        _quietCheck = loop->watchCheck([this] { callbackHandler(); });
        _quietTimer = loop->watchTimer(kQuietBound, [this](int) { quietTick(); }, true, false);
    } catch (...) {
        delete _quietCheck;
        delete _callbackWatcher;
        delete _cleanupWatcher;
        throw;
    }
}

ConnectionManager::~ConnectionManager()
{
    delete _quietTimer;
    delete _quietCheck;
    if (_quietAllowed.load())
        _managerLoop->spinBeforeWaiting(false);
    _callbackSpool.clear();
    _callbackBatch.clear();
    delete _callbackWatcher;
    for (Connection* c : cleanupConnectionList)
        delete c;
    cleanupConnectionList.clear();
    for (Connection* c : openConnectionList)
        delete c;
    openConnectionList.clear();
    delete _cleanupWatcher;
}

void ConnectionManager::registerConnection(Connection* connection)
{
    std::lock_guard<std::mutex> lk(connectionMtx);
    connection->_registered = true;
    if (connection->_markedEarly) {
        connection->_listPos = cleanupConnectionList.insert(cleanupConnectionList.end(), connection);
        connection->_listed = Connection::Listed::Cleanup;
        _cleanupWatcher->trigger();
        return;
    }
    connection->_listPos = openConnectionList.insert(openConnectionList.end(), connection);
    connection->_listed = Connection::Listed::Open;
}

void ConnectionManager::markConnectionCleanup(Connection& connection)
{
    std::lock_guard<std::mutex> lk(connectionMtx);
    if (!connection._registered) {
        connection._markedEarly = true;
        return;
    }
    if (connection._listed != Connection::Listed::Open)
        return;
    // splice keeps the iterator valid, now in the clean-up list.
    cleanupConnectionList.splice(cleanupConnectionList.end(), openConnectionList, connection._listPos);
    connection._listed = Connection::Listed::Cleanup;
    _cleanupWatcher->trigger();
}

void ConnectionManager::cleanupHandler()
{
    std::lock_guard<std::mutex> lk(connectionMtx);
    for (Connection* c : cleanupConnectionList)
        delete c;
    cleanupConnectionList.clear();
}

void ConnectionManager::spoolAsyncCallback(std::function<void()> fn)
{
    bool trigger;
    {
        std::lock_guard<std::mutex> lk(_callbackMtx);
        _callbackSpool.push_back(std::move(fn));
        trigger = !std::exchange(_spoolTriggered, true);
    }
    // One trigger per batch: the loop takes the whole spool at once, and
    // every later callback joins the batch that is still waiting.
    if (trigger)
        _callbackWatcher->trigger();
}

void ConnectionManager::spoolQuietCallback(std::function<void()> fn, const Socket& input)
{
    bool trigger = false;
    {
        std::lock_guard<std::mutex> lk(_callbackMtx);
        _callbackSpool.push_back(std::move(fn));
        // Both looked at under the lock that the tick ending the quiet
        // stretch, and the loop taking the spool after input came, take
        // after they change what is looked at here: a callback spooled
        // here is either found by them or spooled as a loud one. Once the
        // lock is let go, the callback may have run and the socket be gone.
        if (_quietAllowed.load(std::memory_order_relaxed) && !input.inputWhilePaused()) {
            _quietSince = true;
            _quietCheck->want();
        } else {
            trigger = !std::exchange(_spoolTriggered, true);
        }
    }
    if (trigger)
        _callbackWatcher->trigger();
}

void ConnectionManager::startQuietCallbacks()
{
    {
        std::lock_guard<std::mutex> lk(_callbackMtx);
        _quietAllowed.store(true, std::memory_order_relaxed);
        // The first tick comes before any callback may have: it must not
        // end the stretch.
        _quietSince = true;
    }
    _quietTimer->start();
    // The client's next request mostly comes right after a worker's
    // answer; without a worker's wake-up the loop would otherwise be asleep
    // then, and the client's send would pay for waking it.
    _managerLoop->spinBeforeWaiting(true);
}

void ConnectionManager::quietTick()
{
    bool idle;
    {
        std::lock_guard<std::mutex> lk(_callbackMtx);
        idle = !std::exchange(_quietSince, false);
        if (idle)
            _quietAllowed.store(false, std::memory_order_relaxed);
    }
    if (idle) {
        _quietTimer->stop();
        _managerLoop->spinBeforeWaiting(false);
    }
    // What waits quietly has waited long enough.
    callbackHandler();
}

void ConnectionManager::callbackHandler()
{
    // The spool is taken out and run without the lock: a callback that
    // finishes a request may spool the next step itself. The two vectors
    // trade places, so neither allocates once both have grown.
    {
        std::lock_guard<std::mutex> lk(_callbackMtx);
        _callbackBatch.swap(_callbackSpool);
        _spoolTriggered = false;
    }
    size_t i = 0;
    try {
        for (; i < _callbackBatch.size(); ++i) {
            std::function<void()> fn = std::move(_callbackBatch[i]);
            fn();
        }
    } catch (...) {
        // The ones not yet run stay first in line for the next wake-up.
        std::lock_guard<std::mutex> lk(_callbackMtx);
        _callbackSpool.insert(_callbackSpool.begin(), std::make_move_iterator(_callbackBatch.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                              std::make_move_iterator(_callbackBatch.end()));
        _callbackBatch.clear();
        if (!_callbackSpool.empty()) {
            _spoolTriggered = true;
            _callbackWatcher->trigger();
        }
        throw;
    }
    _callbackBatch.clear();
}

size_t ConnectionManager::openConnections() const
{
    std::lock_guard<std::mutex> lk(connectionMtx);
    return openConnectionList.size();
}
