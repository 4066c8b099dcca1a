#pragma once
// A reconnecting client for a long-lived protocol link: a SocketClient makes
// the connection, the ConnectionManager part owns the protocol connection a
// factory makes on it, and an authentication gate holds ordinary packets back
// (in order) until the link is authenticated.
//
// Threads: connecting, the callbacks, connected() and cleanupHandler() run on
// the loop thread; send() and sendAuth() may be called from any thread. One
// mutex covers the current connection, the two flags and the pending output,
// and cleanupHandler holds it while the lost connection is destroyed, so a
// send from a worker never reaches a connection that is going away.

#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/SocketClient.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class EventWatcherTimer;

class ProtocolClient : public SocketClient, public ConnectionManager {
public:
    // Makes the protocol connection for a new socket and registers it with
    // the given manager, which then owns it.
    using ConnectionFactory = std::function<Connection*(ConnectionManager*, Socket&&)>;

    // Packets held back while offline beyond this many bytes are dropped:
    // a link that stays down must not eat the process's memory.
    static constexpr size_t maxPendingOutput = 16u << 20;

    ProtocolClient(std::string name, EventLoop& loop, TlsContext* tls, ConnectionFactory factory, long maxDelay,
                   long limit, std::function<void(SocketClient&)> failure);
    ProtocolClient(std::string name, EventLoop& loop, TlsContext* tls, ConnectionFactory factory,
                   std::function<void(SocketClient&)> failure);
    ProtocolClient(std::string name, EventLoop& loop, ConnectionFactory factory, long maxDelay, long limit,
                   std::function<void(SocketClient&)> failure);
    ProtocolClient(std::string name, EventLoop& loop, ConnectionFactory factory,
                   std::function<void(SocketClient&)> failure);
    // Runs no callback.
    ~ProtocolClient() override;

    void connected(Socket&& socket) override;
    void cleanupHandler() override;

    // Runs after each successful connect, typically sending the
    // authentication packet with sendAuth.
    void setConnectCb(std::function<void(ProtocolClient&)> cb);
    // Runs after a connection is gone; true (or no callback) reconnects at
    // once, false leaves the client idle until connect() is called again.
    void setDisconnectCb(std::function<bool(ProtocolClient&)> cb);
    void setAuthRequired(bool required);
    // Bounds the wait for the peer's acceptance (setAuthenticated(true)) of
    // each connection while authentication is required: a peer that took
    // the connection and stalls would otherwise hold the client for good.
    // A connection still waiting after that many seconds is closed, and the
    // next one waits the doubling back-off instead of starting at once.
    // 0 (the default): no bound. Loop thread, before connect().
    void setAuthTimeout(double seconds);
    // true also sends what waited for the gate.
    void setAuthenticated(bool authenticated);
    bool getAuthenticated() const;
    // OpenSSL's code of the last TLS failure of the previous connection; 0
    // after a successful connect.
    unsigned long getLastTlsErrno() const;

    // 0 accepted, 1 no connection (socket closed), 2 not sent now: queued
    // (queueIfOffline), dropped, or the connection's output is full.
    int send(SerializableInterface& packet, bool queueIfOffline);
    // Past the gate; 1 without a connection, nothing queued.
    int sendAuth(SerializableInterface& packet);

private:
    bool gateOpenLocked() const;
    // Loop thread: the auth timer's expiry.
    void authTimedOut();
    void flushPendingLocked();

    ConnectionFactory _factory;
    std::function<void(ProtocolClient&)> _connectCb;
    std::function<bool(ProtocolClient&)> _disconnectCb;
    ChunkQueue _pending;
    bool _authRequired = false;
    bool _authenticated = false;
    Connection* _connection = nullptr;
    unsigned long _lastTlsErr = 0;
    mutable std::mutex _mtx;
    // Set while connected() runs the connect callback: packets of other
    // threads wait behind what that callback sends.
    bool _inConnect = false;
    std::thread::id _connectThread;
    bool _overflowLogged = false;
    double _authTimeout = 0;
    // Loop thread only; set again for each connection.
    std::unique_ptr<EventWatcherTimer> _authTimer;
    // The current connection was closed for want of an answer to its login.
    bool _authTimedOut = false;
};
