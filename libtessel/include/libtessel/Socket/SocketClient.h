#pragma once
// The active side of an outgoing connection that must survive failures: it
// resolves the target, tries each address without blocking the loop, bounds
// each attempt by a time-out, waits with a doubling back-off between cycles,
// pauses when it is restarted too often, and hands the connected Socket to its
// subclass.
//
// Runs on its loop's thread. Targets: "host:port" ("[v6]:port" for IPv6
// addresses) or "socket:" followed by a UNIX path, whose first byte NUL
// selects the abstract namespace.

#include "libtessel/Socket/TimeoutManager.h"

#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <string>

struct addrinfo;
struct sockaddr;
class EventLoop;
class EventWatcherIO;
class Socket;
class TlsContext;

class SocketClient : public TimeoutInterface {
public:
    enum tls_mode_t : int {
        TlsServerRole = 0,
        TlsClientRole = 1,
    };

    static constexpr long defaultMaxDelay = 30;
    static constexpr long defaultReconnectLimit = 10;
    static constexpr time_t connectTimeout = 10;

    // limit: reconnect waits allowed, -1 for no limit. failure runs once the
    // limit is exceeded.
    SocketClient(std::string name, EventLoop& loop, TlsContext* tls, long maxDelay, long limit,
                 std::function<void(SocketClient&)> failure);
    SocketClient(std::string name, EventLoop& loop, std::function<void(SocketClient&)> failure);
    SocketClient(std::string name, EventLoop& loop, long maxDelay, long limit,
                 std::function<void(SocketClient&)> failure);
    SocketClient(std::string name, EventLoop& loop, TlsContext* tls, std::function<void(SocketClient&)> failure);
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    void timeoutHandler() override;
    ~SocketClient() override;
    // Receives each established connection; the descriptor is the socket's.
    virtual void connected(Socket&& socket) = 0;

    static void init(EventLoop& loop);

    // False (after logging) for an empty target or when the first cycle
    // fails; later failures the client handles itself.
    bool connect(const std::string& target);
    void setTlsMode(tls_mode_t mode);

    static TimeoutManager _timeoutManager;

protected:
    void connectStart();
    bool connectNext();
    bool tryConnect(int family, const sockaddr* address, unsigned int length);
    void scheduleReconnect();
    void deleteGetaddrResults();

    std::string _name;
    EventLoop& _loop;
    TlsContext* _tls;
    tls_mode_t _tlsMode;
    long _maxDelay;
    long _reconnectLimit;
    std::function<void(SocketClient&)> _failureCb;
    std::list<time_t> _recentStarts;
    std::string _target;
    std::mutex _attemptMtx;
    int _attemptFd = -1;
    EventWatcherIO* _attemptWatcher = nullptr;
    long _currentDelay = 1;
    long _reconnectCount = 0;
    addrinfo* _resolved = nullptr;
    addrinfo* _current = nullptr;

private:
    void closeAttemptLocked();
    void attemptDone(int events);
    std::string currentAddressText() const;
};
