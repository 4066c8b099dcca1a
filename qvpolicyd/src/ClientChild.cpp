/*
 * Runs the worker from socket set-up to shutdown. The constructor opens both listeners, and run()
 * then changes the user, builds the event loop, connects to the agent and loops until a signal
 * ends it. An accepted socket becomes a Conn in _active; finishConn() moves it to _finished, and a
 * wake-up on the loop deletes it later. Agent requests travel from the client connection through
 * the router to PolicyDHandler. The router has to outlive the client, and the loop has to outlive
 * whatever watches it.
 */
#include "ClientChild.h"

#include "Conn.h"
#include "PolicyDHandler.h"
#include "QVPolicyD.h"

#include "libtessel/Socket/Daemon.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/ListenSocket.h"
#include "libtessel/Socket/ProtocolClient.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Socket/SocketClient.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/FileUtil.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Util.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <stdexcept>

// -1 means that the group is unknown; LookupConn::countsLookup then counts every lookup.
int ClientChild::_postdropGid = -1;
ProtocolClient* ClientChild::_client = nullptr;

ClientChild::ClientChild(QVPolicyD* policyd) : ManagedChild("client"), _policyd(policyd)
{
    // Only the lookup socket's answer is kept, since it decides whether a peer's group is
    // examined; this variable merely fills the parameter.
    bool policyLocal = false;
    _policySocket = openSocket("sock_addr", "sock_port", "sock_mode", "sock_owner", "sock_group", &policyLocal);
    _lookupSocket = openSocket("lookup_sock_addr", "lookup_sock_port", "lookup_sock_mode", "lookup_sock_owner",
        "lookup_sock_group", &_lookupIsLocal);
}

std::unique_ptr<ListenSocket> ClientChild::openSocket(const char* addrKey, const char* portKey, const char* modeKey,
    const char* ownerKey, const char* groupKey, bool* isLocal)
{
    const std::string& addr = (*cfg)[addrKey];
    // An address shorter than the prefix simply compares unequal. Without the prefix the address
    // and port are used, and the mode, owner and group keys are not read.
    if (addr.compare(0, 7, "socket:") != 0) {
        *isLocal = false;
        return std::make_unique<ListenSocket>(addr, (*cfg)[portKey]);
    }
    // The mode is read as octal: "660" gives 432, which is 0660. std::stol throws on an empty or
    // non-numeric value, which ends the construction.
    unsigned mode = static_cast<unsigned>(std::stol((*cfg)[modeKey], nullptr, 8));
    std::string path = FileUtil::absName(addr.substr(7), (*cfg)["base_path"]);
    *isLocal = true;
    return std::make_unique<ListenSocket>(path, mode, (*cfg)[ownerKey], (*cfg)[groupKey]);
}

ClientChild::~ClientChild()
{
    // Only the supervisor removes the socket files: a worker that ends is
    // restarted on the same listeners.
    if (!forked) {
        if (_policySocket)
            _policySocket->remove();
        if (_lookupSocket)
            _lookupSocket->remove();
    }
    _policySocket.reset();
    _lookupSocket.reset();
    // After a normal run() this is already null and the delete does nothing; it matters when run()
    // was left by an exception.
    delete _client;
    _client = nullptr;
    delete _cleanupWakeup;
    _cleanupWakeup = nullptr;
    for (Conn* c : _active)
        delete c;
    for (Conn* c : _finished)
        delete c;
    _active.clear();
    _finished.clear();
    if (_policyd)
        _policyd->cleanup();
    // The loop goes last, because the listeners, the client and the wake-up were all set up on it.
    delete _loop;
    _loop = nullptr;
}

void ClientChild::accept(Socket&& socket, bool policy)
{
    // finishConn() takes the same non-recursive lock, so a connection must not report its end from
    // within its constructor.
    std::lock_guard<std::mutex> lock(_connMtx);
    auto finish = [this](Conn* c) { finishConn(c); };
    Conn* conn;
    if (policy)
        conn = new PolicyConn(std::move(socket), finish, _policyd, _lookupIsLocal);
    else
        conn = new LookupConn(std::move(socket), finish, _policyd, _lookupIsLocal);
    _active.push_back(conn);
}

// The connection is only moved here, not deleted, because the call comes from one of its own
// methods, such as Conn::send(), which still has to return.
void ClientChild::finishConn(Conn* connection)
{
    std::lock_guard<std::mutex> lock(_connMtx);
    auto it = std::find(_active.begin(), _active.end(), connection);
    // A connection may report its end twice, for instance after a failed send and again on close;
    // the second call finds nothing and cannot queue it for a second delete.
    if (it == _active.end())
        return;
    _active.erase(it);
    _finished.push_back(connection);
    // Created at the first finished connection and reused for later ones.
    if (!_cleanupWakeup) {
        _cleanupWakeup = _loop->watchAsync(
            [this] {
                std::list<Conn*> done;
                {
                    // The list is taken over under the lock and emptied outside it, so no
                    // destructor runs with the lock held. One pass handles all connections that
                    // finished up to then.
                    std::lock_guard<std::mutex> lk(_connMtx);
                    done.swap(_finished);
                }
                for (Conn* c : done)
                    delete c;
                // Descriptors were given back: a listener that ran out of
                // them accepts again at once.
                if (_policySocket)
                    _policySocket->resume();
                if (_lookupSocket)
                    _lookupSocket->resume();
            },
            false);
    }
    _cleanupWakeup->trigger();
}

bool ClientChild::sendQvcpMessage(const std::string& command, const nlohmann::json& data)
{
    if (!_client)
        return false;
    QvcpPacket packet(command, data);
    packet.setFormat(QvcpPacket::Json);
    // A result of 1 is the failure case; true therefore says only that the send reported no
    // failure, not that the agent has the message.
    if (_client->send(packet, true) == 1) {
        Log::log(Log::DEBUG, 0, nullptr, 0, "Failed to send data to qvcp connection.");
        return false;
    }
    return true;
}

void ClientChild::run()
{
    // Comes first, so that the rest of the worker runs as the configured user; the listeners are
    // open already. A failed switch throws rather than going on with the old rights.
    if (!Daemon::changeUser(true, (*cfg)["user"], (*cfg)["group"]))
        throw std::runtime_error("Failed to switch to user '" + (*cfg)["user"] + "'");

    QVPolicyD::initPool();

    _loop = new EventLoop();
    Socket::init(*_loop);
    SocketClient::init(*_loop);
    QvcpConnection::init(*_loop);
    // Takes over the log file that the supervisor re-opens after a rotation,
    // and ends the worker when the supervisor is gone.
    watchFdUpdate(*_loop);

    // With SIGPIPE ignored, writing to a peer that has gone returns an error instead of killing
    // the worker.
    Daemon::ignoreSignals({SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2});
    // 0 is normal running, 1 a graceful end, 2 an immediate one. The handlers hold a reference to
    // this local, so the loop must not run again once run() has returned.
    int shutdownFlag = 0;
    _loop->watchSignal(SIGINT, [this, &shutdownFlag](int) {
        Log::log(Log::INFO, 0, nullptr, 0, "Got INT signal, shutting down gracefully");
        // Keeps a late INT from lowering TERM's 2 to 1.
        if (shutdownFlag > 0)
            return;
        shutdownFlag = 1;
        _loop->Break();
    });
    _loop->watchSignal(SIGTERM, [this, &shutdownFlag](int) {
        Log::log(Log::INFO, 0, nullptr, 0, "Got TERM signal, shutting down immediately");
        shutdownFlag = 2;
        _loop->Break();
    });

    // The flag selects the connection type in accept(): true makes a PolicyConn, false a
    // LookupConn.
    _policySocket->listen(*_loop, [this](Socket&& s) { accept(std::move(s), true); }, nullptr);
    _lookupSocket->listen(*_loop, [this](Socket&& s) { accept(std::move(s), false); }, nullptr);

    PolicyDHandler::setPolicy(_policyd);
    auto router = std::make_unique<QvcpRouter>(nullptr, nullptr);
    EventLoop& loop = *_loop;
    router->addCmd("auth_ok", false, [](QvcpRequest&, nlohmann::json&) {});
    // The handlers read _client when a request arrives, not now, which is why they can be
    // registered before the client exists.
    router->addCmd("policy.set", false,
        [&loop](QvcpRequest& r, nlohmann::json& d) { PolicyDHandler::set(loop, *_client, r, d); });
    router->addCmd("policy.get", false,
        [&loop](QvcpRequest& r, nlohmann::json& d) { PolicyDHandler::get(loop, *_client, r, d); });
    router->addCmd("policy.remove", false,
        [&loop](QvcpRequest& r, nlohmann::json& d) { PolicyDHandler::remove(loop, *_client, r, d); });

    try {
        // A missing group is logged and does not stop the worker.
        _postdropGid = static_cast<int>(Util::getgrnam("postdrop"));
    } catch (const std::exception& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Failed to get postdrop group id: %s", e.what());
        _postdropGid = -1;
    }

    // A plain pointer, since the callbacks must be copyable while run() keeps the ownership.
    QvcpRouter* routerPtr = router.get();
    _client = new ProtocolClient(
        "QVCP", *_loop,
        [routerPtr](ConnectionManager* manager, Socket&& socket) -> Connection* {
            auto* conn = new QvcpConnection(manager, std::move(socket));
            manager->registerConnection(conn);
            conn->setRequestCompleteCb([routerPtr](QvcpRequest& r) { routerPtr->route(r); });
            return conn;
        },
        32, -1, [](SocketClient&) {});
    _client->setConnectCb([](ProtocolClient& client) {
        QvcpPacket auth("auth", nlohmann::json{{"service", "policy"}});
        auth.setFormat(QvcpPacket::Json);
        client.send(auth, true);
    });
    _client->setDisconnectCb([](ProtocolClient&) { return true; });
    // The first of possibly several addresses.
    _client->connect((*cfg)["qvcp_local"]);

    _policyd->start(_loop);
    // Reached only when everything above succeeded; an exception on the way leaves the flag as it
    // was.
    _startupDone = true;

    // Holds the last signal state acted on, so the listeners are closed once. After INT the flag
    // is 1 against 0: they close, and the loop goes on until _active is empty. A TERM during that
    // wait makes it 2 against 1 and ends at once.
    int lastSeen = 0;
    for (;;) {
        _loop->run();
        if (shutdownFlag != lastSeen) {
            if (shutdownFlag == 2)
                break;
            _policySocket->close();
            _lookupSocket->close();
            lastSeen = shutdownFlag;
        }
        if (lastSeen == 1) {
            std::lock_guard<std::mutex> lock(_connMtx);
            // Connections in _finished no longer count here; the destructor deletes those that the
            // wake-up has not reached.
            if (_active.empty())
                break;
        }
    }
    Log::log(Log::DEBUG, 0, nullptr, 0, "Shutting down...");
    // The counters of the last decisions go to the database before the
    // worker ends.
    _policyd->cleanup();
    // Connections and the agent link go before the router they call into.
    delete _client;
    // From here on sendQvcpMessage() returns false instead of using a deleted client.
    _client = nullptr;
    router.reset();
}
