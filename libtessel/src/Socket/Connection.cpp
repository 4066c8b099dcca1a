#include "libtessel/Socket/Connection.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/TlsCert.h"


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
    std::lock_guard<std::mutex> lk(_callbackMtx);
    _callbackSpool.push_back(std::move(fn));
    _callbackWatcher->trigger();
}

void ConnectionManager::callbackHandler()
{
    // The spool is taken out and run without the lock: a callback that
    // finishes a request may spool the next step itself.
    std::list<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lk(_callbackMtx);
        batch.swap(_callbackSpool);
    }
    while (!batch.empty()) {
        std::function<void()> fn = std::move(batch.front());
        batch.pop_front();
        try {
            fn();
        } catch (...) {
            // The ones not yet run stay first in line for the next wake-up.
            std::lock_guard<std::mutex> lk(_callbackMtx);
            _callbackSpool.splice(_callbackSpool.begin(), batch);
            if (!_callbackSpool.empty())
                _callbackWatcher->trigger();
            throw;
        }
    }
}

size_t ConnectionManager::openConnections() const
{
    std::lock_guard<std::mutex> lk(connectionMtx);
    return openConnectionList.size();
}
