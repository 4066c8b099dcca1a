#pragma once
// The connection framework on top of Socket. A Connection owns its socket and
// turns the socket's callbacks into virtual operations; a ConnectionManager
// owns the connections of one server or client and destroys closed ones on
// the loop thread, one iteration after they were marked, never inside their
// own handlers. It also runs callbacks that worker threads hand back to the
// loop thread.

#include "libtessel/Socket/Socket.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

class ChunkQueue;
class ConnectionManager;
class EventLoop;
class EventWatcherAsync;
class EventWatcherCheck;
class EventWatcherTimer;

// Everything that can be sent over a connection (packets, responses, frames).
class SerializableInterface {
public:
    virtual ~SerializableInterface() = default;
    // Appends the object's wire form.
    virtual void serialize(ChunkQueue& queue) const = 0;
};

// Contract for derived classes: ioRead returns the bytes it consumed and
// pauses input with wantRead(false) when it cannot take more; send serializes
// into a local queue and hands it to Socket::send, sendRaw hands over the
// caller's queue (both with Socket::send's results); socketClosedHandler
// aborts the pending work and marks the connection for clean-up.
class Connection {
public:
    // Moves the socket in, installs its callbacks and starts reading.
    Connection(ConnectionManager* manager, Socket&& socket);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    virtual size_t ioRead(const unsigned char* data, size_t length, bool bufferFull) = 0;
    virtual void socketClosedHandler() = 0;
    virtual ~Connection() = 0;
    virtual void abort() = 0;
    virtual int send(const SerializableInterface& object) = 0;
    virtual int sendRaw(ChunkQueue& queue) = 0;

    bool operator==(const Connection& other) const { return this == &other; }

    bool hasTls() const { return _socket.hasTls(); }
    // The loop the connection's socket runs on.
    EventLoop& loop() const { return _socket.loop(); }
    unsigned long getLastTlsErrno() const { return _socket.getLastTlsErrno(); }
    // Loop thread: Socket::growReadBuffer of the connection's socket.
    void growReadBuffer(size_t bytes) { _socket.growReadBuffer(bytes); }
    TlsCert getPeerCertificate() const;

protected:
    ConnectionManager* _manager;
    Socket _socket;

private:
    friend class ConnectionManager;
    // Both under the manager's connection mutex. A connection can be marked
    // before its creator has registered it (its socket closed inside the
    // constructor, a refused peer that has already reset): the mark is kept
    // and the registration hands it straight to the clean-up.
    bool _registered = false;
    bool _markedEarly = false;
    // Which of the manager's lists holds the connection, and where: closing
    // one of many thousand open connections takes it out without a search.
    enum class Listed : unsigned char { None, Open, Cleanup };
    Listed _listed = Listed::None;
    std::list<Connection*>::iterator _listPos;
};

// markConnectionCleanup and spoolAsyncCallback are safe from any thread;
// registration, cleanupHandler, callbackHandler and destruction run on the
// loop thread. The connection mutex is held while marked connections are
// destroyed, so a connection's destructor must not call into its manager.
class ConnectionManager {
public:
    explicit ConnectionManager(EventLoop* loop);
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Destroys the marked connections. Derived managers add work and call
    // this version.
    virtual void cleanupHandler();
    // Destroys what is still registered (sockets close without callbacks)
    // and drops spooled callbacks unrun. No other thread may use the manager
    // by then.
    virtual ~ConnectionManager();

    // Takes ownership: the creator's registration, on the loop thread.
    void registerConnection(Connection* connection);

    // Moves the connection to the clean-up list and wakes the loop; a
    // connection not yet registered is reaped by its registration, one no
    // longer open is ignored.
    void markConnectionCleanup(Connection& connection);

    // Runs fn on the loop thread; functions spooled by one thread run in
    // their order. fn may spool further functions (they run at the next
    // wake-up).
    void spoolAsyncCallback(std::function<void()> fn);
    // Any thread: as spoolAsyncCallback, for work that nobody waits for and
    // that may run a little late: a sleeping loop is not woken for it. It
    // runs when the loop wakes for anything else (a kept-alive client's next
    // request wakes it), and within a few milliseconds at the latest while
    // the loop thread allows such callbacks (allowQuietCallbacks); without
    // that it is spooled as by spoolAsyncCallback, and so it is when `input`
    // has taken input while its owner paused reading (the loop has been
    // woken for that input and may have looked for callbacks already).
    void spoolQuietCallback(std::function<void()> fn, const Socket& input);
    // Loop thread: runs what is spooled now, quiet callbacks among it.
    void runQuietCallbacks() { callbackHandler(); }
    // Loop thread: quiet callbacks may come (a request went to a worker).
    // Holds until a stretch of a few milliseconds passes without one.
    void allowQuietCallbacks()
    {
        if (!_quietAllowed.load(std::memory_order_relaxed))
            startQuietCallbacks();
    }

    // Registered connections not yet marked.
    size_t openConnections() const;

    // With connectionMtx held: the connection is marked and waits for the
    // clean-up.
    static bool isMarkedLocked(const Connection& connection) { return connection._listed == Connection::Listed::Cleanup; }

    // The lists, for creators that register under their own locking. Each
    // connection knows its place in them; change them only through the
    // calls above.
    mutable std::mutex connectionMtx;
    std::list<Connection*> openConnectionList;
    std::list<Connection*> cleanupConnectionList;

private:
    void callbackHandler();
    void startQuietCallbacks();
    void quietTick();

    EventLoop* _managerLoop;
    EventWatcherAsync* _cleanupWatcher;
    EventWatcherAsync* _callbackWatcher;
    // Runs quiet callbacks after the loop's next wait; the timer bounds how
    // long they wait for one.
    EventWatcherCheck* _quietCheck = nullptr;
    EventWatcherTimer* _quietTimer = nullptr;
    std::mutex _callbackMtx;
    // Under _callbackMtx: the callback watcher was triggered for the spool
    // and has not taken it yet (quiet callbacks sit there without that).
    bool _spoolTriggered = false;
    // Under _callbackMtx: a quiet callback came since the timer's last tick.
    bool _quietSince = false;
    // Changed on the loop thread under _callbackMtx, read there without it.
    std::atomic<bool> _quietAllowed{false};
    std::vector<std::function<void()>> _callbackSpool;
    // Loop thread: the batch being run.
    std::vector<std::function<void()>> _callbackBatch;
};
