#pragma once
// The worker process of the policy daemon: it accepts Postfix's connections
// on the policy and lookup sockets, keeps the service connection to the
// agent and serves the limit commands of the panel.
//
// The listening sockets are opened by the constructor, in the supervisor and
// still as root; every worker that the child manager forks inherits them.
//
// Threading: one thread, the worker's event loop. The connection lock guards
// the two connection lists because finishConn may be reached from a socket
// callback while the clean-up wake-up is being prepared.

#include "libtessel/Socket/ManagedChild.h"

#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

class Conn;
class EventLoop;
class EventWatcherAsync;
class ListenSocket;
class ProtocolClient;
class QVPolicyD;
class Socket;

class ClientChild : public ManagedChild {
public:
    explicit ClientChild(QVPolicyD* policyd);
    ~ClientChild() override;

    void run() override;

    static bool sendQvcpMessage(const std::string& command, const nlohmann::json& data);
    static int getPostdropGid() { return _postdropGid; }

    void finishConn(Conn* connection);

private:
    std::unique_ptr<ListenSocket> openSocket(const char* addrKey, const char* portKey, const char* modeKey,
        const char* ownerKey, const char* groupKey, bool* isLocal);
    void accept(Socket&& socket, bool policy);

    QVPolicyD* _policyd;
    EventLoop* _loop = nullptr;
    std::unique_ptr<ListenSocket> _policySocket;
    std::unique_ptr<ListenSocket> _lookupSocket;
    bool _lookupIsLocal = false;
    std::mutex _connMtx;
    std::list<Conn*> _active;
    std::list<Conn*> _finished;
    EventWatcherAsync* _cleanupWakeup = nullptr;

    static int _postdropGid;
    static ProtocolClient* _client;
};
