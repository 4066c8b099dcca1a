#pragma once
// The local service socket: daemons of the same host (qvbackup as the
// service "backup", qvpolicyd as "policy") and command-line clients ("cli")
// talk Qvcp to the agent here. A connection names its service in its first
// packet; the agent accepts it by the user id of the connecting process
// (the peer credentials of the Unix socket, never what the packet says),
// gives it a session and lets it send only the commands of its own family.
//
// Threads: accept, routing and the relays run on the loop thread, the
// authentication on a worker. ClientChild::_serviceSendMtx guards the list
// of service connections, their sessions and every send to them;
// QvcpSession::_servicesMtx guards the table of privileged services.

#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"

#include <map>
#include <mutex>
#include <string>

class ConnectionManager;
class Socket;

class QvcpSession : public QvcpConnection::Session {
public:
    QvcpSession(QvcpConnection* connection, std::string service, bool privileged);
    ~QvcpSession() override;

    const std::string& getService() const { return _service; }
    bool isPrivileged() const { return _privileged; }

    // Throws "not authorized exception ###baustelle###" unless the request
    // came on a connection with a session of exactly that service.
    static void checkService(QvcpRequest& request, const std::string& service);

    // Whether the privileged service (qvbackup's "backup", qvpolicyd's
    // "policy") is logged in on the local socket now. Any thread.
    static bool isConnected(const std::string& service);

    static std::map<std::string, QvcpConnection*> _services;
    static std::mutex _servicesMtx;

private:
    QvcpConnection* _connection;
    std::string _service;
    bool _privileged;
};

class QvcpServiceRouter : public QvcpRouter {
public:
    using QvcpRouter::QvcpRouter;
    ~QvcpServiceRouter() override;

    void route(QvcpRequest& request) override;
};

class QvcpServiceAuth {
public:
    // Worker thread. True when the connection was accepted.
    static bool authHandler(QvcpRequest& request, nlohmann::json& data);
};

// Loop thread: takes an accepted connection of a local listener.
void acceptServiceConnection(ConnectionManager& manager, QvcpServiceRouter& router, Socket&& socket);
