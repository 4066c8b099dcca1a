#include "libtessel/Socket/Connection.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/TlsCert.h"

#include <iterator>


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

ConnectionManager::ConnectionManager(EventLoop* loop)
{
    _cleanupWatcher = loop->watchAsync([this] { cleanupHandler(); }, false);
    try {
        _callbackWatcher = loop->watchAsync([this] { callbackHandler(); }, false);
    } catch (...) {
        delete _cleanupWatcher;
        throw;
    }
}

ConnectionManager::~ConnectionManager()
{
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
    bool first;
    {
        std::lock_guard<std::mutex> lk(_callbackMtx);
        first = _callbackSpool.empty();
        _callbackSpool.push_back(std::move(fn));
    }
    // One trigger per batch: the loop takes the whole spool at once, and
    // every later callback joins the batch that is still waiting.
    if (first)
        _callbackWatcher->trigger();
}

void ConnectionManager::callbackHandler()
{
    // The spool is taken out and run without the lock: a callback that
    // finishes a request may spool the next step itself. The two vectors
    // trade places, so neither allocates once both have grown.
    {
        std::lock_guard<std::mutex> lk(_callbackMtx);
        _callbackBatch.swap(_callbackSpool);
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
        if (!_callbackSpool.empty())
            _callbackWatcher->trigger();
        throw;
    }
    _callbackBatch.clear();
}

size_t ConnectionManager::openConnections() const
{
    std::lock_guard<std::mutex> lk(connectionMtx);
    return openConnectionList.size();
}
