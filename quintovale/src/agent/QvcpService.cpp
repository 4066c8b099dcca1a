#include "agent/QvcpService.h"

#include "agent/handlers/BasicHandler.h"
#include "agent/AgentContext.h"
#include "agent/ClientChild.h"
#include "agent/CliCmdRouter.h"

#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Util.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <tuple>

using nlohmann::json;

std::map<std::string, QvcpConnection*> QvcpSession::_services;
std::mutex QvcpSession::_servicesMtx;

namespace {

bool isRelayedService(const std::string& service)
{
    return service == "backup" || service == "policy";
}

void tellPanel(const std::string& cmd)
{
    QvcpPacket packet(cmd, json::object());
    AgentContext::toPanel(packet, AgentContext::WhileAway::Queue);
}

// Loop thread: a replaced privileged connection is shut down here, where
// its socket belongs; it may have gone meanwhile.
void shutdownIfOpen(QvcpConnection* connection)
{
    std::lock_guard<std::mutex> lock(ClientChild::_serviceSendMtx);
    auto& list = ClientChild::_serviceConnections;
    if (std::find(list.begin(), list.end(), connection) != list.end())
        connection->shutdown();
}

} // namespace

QvcpSession::QvcpSession(QvcpConnection* connection, std::string service, bool privileged)
    : _connection(connection), _service(std::move(service)), _privileged(privileged)
{
    if (!_privileged)
        return;
    std::lock_guard<std::mutex> lock(_servicesMtx);
    auto it = _services.find(_service);
    if (it != _services.end() && it->second != _connection) {
        Log::logf(Log::INFO, 0, nullptr, 0, "Removing existing QvcpService connection '%s'", _service.c_str());
        QvcpConnection* old = it->second;
        if (EventLoop* loop = ClientChild::getLoop())
            loop->watchAsync([old] { shutdownIfOpen(old); }, true)->trigger();
    }
    _services[_service] = _connection;
}

QvcpSession::~QvcpSession()
{
    if (!_privileged)
        return;
    std::lock_guard<std::mutex> lock(_servicesMtx);
    auto it = _services.find(_service);
    if (it != _services.end() && it->second == _connection)
        _services.erase(it);
}

bool QvcpSession::isConnected(const std::string& service)
{
    std::lock_guard<std::mutex> lock(_servicesMtx);
    return _services.count(service) != 0;
}

void QvcpSession::checkService(QvcpRequest& request, const std::string& service)
{
    auto& connection = request.getConnection<QvcpConnection>();
    auto* session = dynamic_cast<QvcpSession*>(connection.getSession());
    if (!session || session->getService() != service)
        throw std::runtime_error("not authorized exception ###baustelle###");
}

QvcpServiceRouter::~QvcpServiceRouter() = default;

void QvcpServiceRouter::route(QvcpRequest& request)
{
    auto& connection = request.getConnection<QvcpConnection>();
    auto* session = dynamic_cast<QvcpSession*>(connection.getSession());
    if (!session)
        throw std::runtime_error("QVCP session not authenticated: " + request.getCmd());
    const std::string& service = session->getService();
    const std::string& cmd = request.getCmd();
    if (!service.empty() && cmd.size() > service.size() && cmd.compare(0, service.size(), service) == 0 &&
        cmd[service.size()] == '.') {
        QvcpRouter::route(request);
        return;
    }
    throw std::runtime_error("QVCP command '" + cmd + "' not allowed for service '" + service + "'");
}

bool QvcpServiceAuth::authHandler(QvcpRequest& request, json& data)
{
    auto& connection = request.getConnection<QvcpConnection>();
    const auto uid = static_cast<unsigned>(request.getPeerUid());
    const auto pid = static_cast<unsigned>(request.getPeerPid());
    Log::logf(Log::DEBUG, 0, nullptr, 0, "QvcpServiceAuth::authHandler! pid=%u, uid=%u", pid, uid);
    if (!data.is_object() || !data.contains("service")) {
        Log::logf(Log::INFO, 0, nullptr, 0, "QvcpServiceAuth failed: no service name (uid=%u, pid=%u)", uid, pid);
        return false;
    }
    const std::string service = data["service"].get<std::string>();
    bool privileged = false;
    if (service == "cli") {
        privileged = false;
    } else if (service == "backup") {
        if (request.getPeerUid() != 0) {
            Log::logf(Log::INFO, 0, nullptr, 0,
                "QvcpServiceAuth failed: service '%s' needs to run as root user (uid=%u, pid=%u)", service.c_str(),
                uid, pid);
            return false;
        }
        privileged = true;
    } else if (service == "policy") {
        bool asPolicyUser = false;
        try {
            asPolicyUser = request.getPeerUid() >= 0 &&
                           static_cast<uid_t>(request.getPeerUid()) == std::get<0>(Util::getpwnam("quintovale"));
        } catch (const std::runtime_error&) {
            // A host without the daemon's user has no peer that may be it:
            // the login is refused like any other wrong peer's.
        }
        if (!asPolicyUser) {
            Log::logf(Log::INFO, 0, nullptr, 0,
                "QvcpServiceAuth failed: service '%s' needs to run as user 'quintovale' (uid=%u, pid=%u)",
                service.c_str(), uid, pid);
            return false;
        }
        privileged = true;
    } else {
        Log::logf(Log::INFO, 0, nullptr, 0,
            "QvcpServiceAuth failed: unknown/unsupported service '%.64s' (uid=%u, pid=%u)", service.c_str(), uid,
            pid);
        return false;
    }

    {
        // The session is in place before the connection leaves its
        // authentication phase: the loop routes the next packet by it.
        std::lock_guard<std::mutex> lock(ClientChild::_serviceSendMtx);
        if (auto* existing = dynamic_cast<QvcpSession*>(connection.getSession())) {
            if (existing->getService() != service)
                return false;
        } else {
            connection.setSession(std::make_unique<QvcpSession>(&connection, service, privileged));
        }
    }
    connection.setAuthenticated(true);
    request.answer(QvcpPacket("auth_ok"));
    if (isRelayedService(service)) {
        // As visible as a refused login: which daemon serves this host.
        Log::logf(Log::INFO, 0, nullptr, 0, "QvcpServiceAuth: service '%s' logged in (uid=%u, pid=%u)",
            service.c_str(), uid, pid);
        BasicHandler::qvServiceConnected(service, true);
        tellPanel("QV." + service + ".connected");
    }
    return true;
}

void acceptServiceConnection(ConnectionManager& manager, QvcpServiceRouter& router, Socket&& socket)
{
    Log::log(Log::DEBUG, 0, nullptr, 0, "Incoming QVCP Service Connection");
    auto* connection = new QvcpConnection(&manager, std::move(socket));
    QvcpServiceRouter* r = &router;
    connection->setAuthCb("service", [r](const std::string& type, QvcpRequest& request) { r->routeAuth(type, request); });
    connection->setRequestCompleteCb([r](QvcpRequest& request) { r->route(request); });
    connection->setDisconnectCb([](QvcpConnection& conn) {
        std::string service;
        {
            std::lock_guard<std::mutex> lock(ClientChild::_serviceSendMtx);
            if (auto* session = dynamic_cast<QvcpSession*>(conn.getSession()))
                service = session->getService();
            ClientChild::_serviceConnections.remove(&conn);
        }
        CliCmdRouter::connectionClosed(&conn);
        if (isRelayedService(service)) {
            BasicHandler::qvServiceConnected(service, false);
            tellPanel("QV." + service + ".disconnected");
        }
    });
    {
        std::lock_guard<std::mutex> lock(ClientChild::_serviceSendMtx);
        ClientChild::_serviceConnections.push_back(connection);
    }
    manager.registerConnection(connection);
}
