#include "agent/ClientChild.h"
#include "agent/transfer/TransferClient.h"

#include "common/Util.h"

#include "common/Lua/LuaConfig.h"
#include "common/Lua/QvLua.h"
#include "common/Lua/lua_qv.h"
#include "common/ProcessManager.h"
#include "agent/handlers/AccountHandler.h"
#include "agent/handlers/AppInstaller.h"
#include "agent/handlers/BackupHandler.h"
#include "agent/handlers/BasicHandler.h"
#include "agent/CliCmdRouter.h"
#include "agent/handlers/CliHandler.h"
#include "agent/handlers/CronHandler.h"
#include "agent/handlers/DatabaseHandler.h"
#include "agent/handlers/DkimHandler.h"
#include "agent/handlers/DnsHandler.h"
#include "agent/handlers/DnsServerHandler.h"
#include "agent/handlers/FileApiHandler.h"
#include "agent/handlers/FtpAccountHandler.h"
#include "agent/handlers/FtpServerHandler.h"
#include "agent/handlers/ImapServerHandler.h"
#include "agent/handlers/Live.h"
#include "agent/handlers/MailboxHandler.h"
#include "agent/handlers/PolicyHandler.h"
#include "agent/handlers/ProclistHandler.h"
#include "agent/JobLane.h"
#include "agent/QvClientJobQueue.h"
#include "agent/QvcpAnswer.h"
#include "agent/QvcpService.h"
#include "agent/platform/Journald.h"
#include "agent/handlers/ServiceHandler.h"
#include "agent/platform/Systemd.h"
#include "agent/handlers/SettingsHandler.h"
#include "agent/handlers/SmtpServerHandler.h"
#include "agent/handlers/SshKeyHandler.h"
#include "agent/platform/Stats.h"
#include "agent/handlers/WebHandler.h"
#include "agent/handlers/WebTermHandler.h"
#include "common/Version.h"

#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/Daemon.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/Http/cURLpp.h"
#include "libtessel/Socket/ListenSocket.h"
#include "libtessel/Socket/ProtocolClient.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpException.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Socket/SocketClient.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/FileUtil.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/TlsContext.h"

#include <lua.hpp>
#include <nlohmann/json.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

using nlohmann::json;

ProtocolClient* ClientChild::_serverClient = nullptr;
std::list<QvcpConnection*> ClientChild::_serviceConnections;
std::mutex ClientChild::_serviceSendMtx;
EventLoop* ClientChild::_eventLoop = nullptr;

std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<ClientTask>> ClientTask::_tasks;
std::mutex ClientTask::_tasksMtx;

namespace {

// 3.3.0 as the panel compares versions: major * 10^10 + minor * 10^8 +
// patch * 10^6.
int64_t revisionInt(const std::string& version)
{
    int64_t parts[3] = {0, 0, 0};
    size_t i = 0;
    for (const auto& part : StringUtil::split<std::vector<std::string>>(version, ".", true, false)) {
        if (i == 3)
            break;
        parts[i++] = std::strtoll(part.c_str(), nullptr, 10);
    }
    return parts[0] * 10000000000LL + parts[1] * 100000000LL + parts[2] * 1000000LL;
}

bool isUnixAddress(const std::string& address)
{
    return address.rfind("socket:", 0) == 0;
}

// The configuration's "offer_loopback"; "yes" (or "true", "on", "1") only,
// so that a mistyped value keeps a server's loopback to itself.
bool offersLoopback()
{
    std::string value = (*cfg)["offer_loopback"];
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value == "yes" || value == "true" || value == "on" || value == "1";
}

} // namespace

std::string addDefaultPort(const std::string& address, uint16_t port)
{
    if (isUnixAddress(address))
        return address;
    auto [host, portPart] = StringUtil::addrParseIpPort(address);
    if (!portPart.empty())
        return address;
    std::string out = address;
    if (out.find(':') != std::string::npos && out[0] != '[')
        out = "[" + out + "]";
    return out + ":" + std::to_string(port);
}

std::string ClientChild::panelAddress(const std::string& setting, int supervisorPid)
{
    std::string out = addDefaultPort(setting, 788);
    StringUtil::replaceAll("#pid#", std::to_string(supervisorPid), out);
    return out;
}

void ClientChild::takePhpBinary(QvLua::State& state)
{
    lua_State* L = state.getLuaState();
    const int top = lua_gettop(L);
    bool found = false;
    std::string path;
    try {
        state["QV"]["web"]["PHPCLI"].luaLoadThis();
        if (lua_type(L, -1) == LUA_TSTRING) {
            size_t length = 0;
            const char* text = lua_tolstring(L, -1, &length);
            path.assign(text, length);
            found = true;
        }
    } catch (const QvLua::exception&) {
        // QV or QV.web is no table: there is no such value.
    }
    lua_settop(L, top);
    if (found)
        AppInstaller::setPhpBinary(path);
}

std::string ClientChild::luaMainScript()
{
    const char* env = getenv("QV_LUA_PATH");
    std::string dir = env && *env ? env : (*cfg)["library_path"] + "/lua";
    return dir + "/quintovale.lua";
}

ClientTask* ClientTask::getTask(uint32_t a, uint32_t b)
{
    std::lock_guard<std::mutex> lock(_tasksMtx);
    return _tasks.at({a, b}).get();
}

void ClientTask::removeTask(uint32_t a, uint32_t b)
{
    std::lock_guard<std::mutex> lock(_tasksMtx);
    _tasks.erase({a, b});
}

void ClientTask::addTask(uint32_t a, uint32_t b, std::shared_ptr<ClientTask> task)
{
    std::lock_guard<std::mutex> lock(_tasksMtx);
    _tasks[{a, b}] = std::move(task);
}

void ClientChild::sendToService(const std::string& service, const QvcpPacket& packet)
{
    std::lock_guard<std::mutex> lock(_serviceSendMtx);
    for (QvcpConnection* connection : _serviceConnections) {
        auto* session = dynamic_cast<QvcpSession*>(connection->getSession());
        if (!session || session->getService() != service)
            continue;
        // A replaced connection of a privileged service lingers in the list
        // until it has closed: only the current one gets the packet.
        if (session->isPrivileged()) {
            std::lock_guard<std::mutex> services(QvcpSession::_servicesMtx);
            auto current = QvcpSession::_services.find(service);
            if (current == QvcpSession::_services.end() || current->second != connection)
                continue;
        }
        connection->send(packet);
        return;
    }
    throw ::Qvcp::exception(::Qvcp::ServiceUnavailable, "Cannot send message to service " + service + " (not connected)");
}

ClientChild::ClientChild() : ManagedChild("client")
{
    const std::list<std::string> locals = cfg->getStringList("qvcp_local");
    const unsigned mode = static_cast<unsigned>(std::stol((*cfg)["qvcp_local_mode"], nullptr, 8));
    for (const std::string& entry : locals) {
        Log::log(Log::DEBUG, 0, nullptr, 0, "QVCP local listener at: " + entry);
        if (!isUnixAddress(entry))
            throw std::runtime_error("qvcp_local must be a Unix domain socket");
        const std::string path = FileUtil::absName(entry.substr(7), (*cfg)["base_path"]);
        _listeners.push_back(std::make_unique<ListenSocket>(path, mode, "", ""));
    }
}

ClientChild::~ClientChild()
{
    if (!forked)
        for (auto& listener : _listeners)
            listener->remove();
    if (current() == this)
        install(nullptr);
    delete _serverClient;
    _serverClient = nullptr;
    Live::cleanup();
    if (_loop)
        cURLpp::cleanup();
    // The listeners' watchers belong to the loop: they go while it exists.
    _listeners.clear();
    _eventLoop = nullptr;
    _loop.reset();
    _tls.reset();
}

void ClientChild::makeTlsContext()
{
    const std::string& base = (*cfg)["base_path"];
    std::string certPath;
    std::string caPath;
    try {
        certPath = FileUtil::absName((*cfg)["qvcp_ssl_certificate"], base);
        caPath = FileUtil::absName((*cfg)["qvcp_ssl_ca"], base);
    } catch (const std::exception&) {
        return; // no identity configured
    }
    if (access(certPath.c_str(), R_OK) != 0 || access(caPath.c_str(), R_OK) != 0)
        return;
    // Both roles: in the legacy mode the agent accepts the handshake on the
    // connection it opened.
    _tls = std::make_unique<TlsContext>(TlsContext::BOTH);
    _tls->alpn({"qvcp/1"});
    _tls->cert(certPath);
    _tls->key(certPath);
    std::string der = common::Util::pemCertificatesToDer(caPath);
    _tls->ca(reinterpret_cast<const unsigned char*>(der.data()), der.size());
}

void ClientChild::initServerConnection(TlsContext* tls, QvcpRouter& router, QvClientJobQueue*)
{
    TlsContext* used = isUnixAddress((*cfg)["server"]) ? nullptr : tls;
    QvcpRouter* r = &router;
    _serverClient = new ProtocolClient(
        "QVCP", *_loop, used,
        [r](ConnectionManager* manager, Socket&& socket) -> Connection* {
            auto* connection = new QvcpConnection(manager, std::move(socket));
            connection->setRequestCompleteCb([r](QvcpRequest& request) { r->route(request); });
            manager->registerConnection(connection);
            return connection;
        },
        32, -1, nullptr);
    // The context serves both roles, which the client would take for the
    // legacy server role: the agent starts as the TLS client.
    if (used)
        _serverClient->setTlsMode(SocketClient::TlsClientRole);
    _serverClient->setConnectCb([hostId = hostId()](ProtocolClient& client) {
        Log::log(Log::INFO, 0, nullptr, 0, "Connected to Quintovale server");
        QvcpPacket hello("AUTH",
            json{{"host_id", hostId}, {"version", Version::kRelease}, {"versionextra", Version::kBuild},
                {"revision_int", revisionInt(Version::kRelease)}},
            1);
        client.sendAuth(hello);
    });
    _serverClient->setDisconnectCb([this](ProtocolClient& client) {
        Log::log(Log::INFO, 0, nullptr, 0, "Disconnected from Quintovale server");
        if (client.getAuthenticated())
            return true;
        const unsigned long err = client.getLastTlsErrno();
        if (!_legacyTls && ERR_GET_LIB(err) == ERR_LIB_SSL && ERR_GET_REASON(err) == SSL_R_UNEXPECTED_MESSAGE) {
            Log::log(Log::DEBUG, 0, nullptr, 0, "Trying to connect in legacy mode...");
            client.setTlsMode(SocketClient::TlsServerRole);
            _legacyTls = true;
        } else if (_legacyTls) {
            Log::log(Log::DEBUG, 0, nullptr, 0, "Switching back to default mode...");
            client.setTlsMode(SocketClient::TlsClientRole);
            _legacyTls = false;
        }
        return true;
    });
    _serverClient->setAuthRequired(true);
    // A panel that took the connection and stalls must not hold the agent:
    // a login unanswered for half a minute is tried again after the
    // back-off. QV_LOGIN_TIMEOUT (1 to 300 seconds, a test option) sets
    // the bound.
    double loginTimeout = 30;
    if (const char* env = getenv("QV_LOGIN_TIMEOUT")) {
        const long v = std::strtol(env, nullptr, 10);
        if (v >= 1 && v <= 300)
            loginTimeout = static_cast<double>(v);
    }
    _serverClient->setAuthTimeout(loginTimeout);
}

bool ClientChild::sendToPanel(SerializableInterface& packet, WhileAway away)
{
    if (!_serverClient)
        return false;
    _serverClient->send(packet, away == WhileAway::Queue);
    return true;
}

ProtocolClient* ClientChild::panelConnection()
{
    return _serverClient;
}

QvLua::State& ClientChild::workerLua()
{
    auto* worker = QvClientJobQueueWorker::getWorkerObject();
    if (!worker)
        throw std::runtime_error("Lua handler outside the agent's job queue");
    return worker->getLua();
}

std::string ClientChild::hostId() const
{
    return (*cfg)["host_id"];
}

void ClientChild::run()
{
    setenv("LC_ALL", "C", 1);
    // Before any watcher or worker that may send; removed once the last
    // of them has stopped.
    install(this);

    // Declared before the queue, so that it outlives the queue's workers.
    std::unique_ptr<JobLane> dnsLane;
    std::unique_ptr<QvClientJobQueue> queue;
    // The routers exist before the queue (the order of the start-up), so
    // the invoker reaches the queue through its owner.
    auto invoker = [&queue, &dnsLane](QvcpRequest& request) {
        if (request.getCmd() == "QV.cron.update")
            CronHandler::arrived(request);
        if (request.getCmd() == "QV.dns.update") {
            // Carried out in the order the packets came: on three workers a
            // later change of a host could reach named first and be undone
            // by the older one, while the panel holds the newer confirmed.
            // One lane for all of them, not one per zone: the keys command
            // names no zone and host updates depend on its keys, and the
            // zone commands take one lock in bind.lua anyway. What is given
            // up is only the overlap of host updates of different zones,
            // one round trip to the local named each. The request stays
            // open (and its connection with it) until its handler finished
            // it, however long it waits in the lane.
            QvcpRequest* waiting = &request;
            dnsLane->admit([waiting] { QvcpRouter::execJobqueue(*waiting); });
            return;
        }
        queue->push(&request);
    };
    auto serverRouter = std::make_unique<QvcpRouter>(invoker, client::Qvcp::enrichError);
    auto serviceRouter = std::make_unique<QvcpServiceRouter>(invoker, nullptr);

    int stopState = 0;
    json sysconfig;
    std::unique_ptr<ConnectionManager> localConnections;
    std::unique_ptr<EventWatcherTimer> luaTimer, osTimer, smtpTimer, diskTimer;
    // The link to the systemd manager; made on the loop, ended with it.
    std::unique_ptr<systemd> unitClient;
    try {
        _loop = std::make_unique<EventLoop>();
        _eventLoop = _loop.get();
        QvcpTask::init(*_loop);
        cURLpp::init(_loop.get(), 3);
        queue = std::make_unique<QvClientJobQueue>(_loop.get(), 3, 3, 10);
        dnsLane = std::make_unique<JobLane>([q = queue.get()](PlainJob job) { q->push(std::move(job)); });
        watchFdUpdate(*_loop);
        ProcessManager::init(*_loop);
        SocketClient::init(*_loop);
        Socket::init(*_loop);

        EventLoop* loop = _loop.get();
        _loop->watchSignal(SIGINT, [loop, &stopState](int) {
            Log::log(Log::INFO, 0, nullptr, 0, "Got INT signal, shutting down gracefully");
            if (stopState == 0) {
                stopState = 1;
                loop->Break();
            }
        });
        _loop->watchSignal(SIGTERM, [loop, &stopState](int) {
            Log::log(Log::INFO, 0, nullptr, 0, "Got TERM signal, shutting down immediately");
            stopState = 2;
            loop->Break();
        });
        Daemon::ignoreSignals({SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2});
    } catch (const std::exception& e) {
        Log::logf(Log::EMERG, 0, nullptr, 0, "Failed to init child process: %s", e.what());
        _exit(196);
    }

    try {
        QvLua::State state(luaMainScript());
        sysconfig = LuaConfig::detect(state, offersLoopback());
        takePhpBinary(state);
        auto updated = state["QV"]["quintovale"]["updateSysconfig"].callResArr();
        if (updated.empty() || updated[0].is_null() || (updated[0].is_boolean() && !updated[0].get<bool>()))
            Log::log(Log::ERR, 0, nullptr, 0, "QV.quintovale.updateSysconfig() failed");
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "%s", e.what());
        _exit(193);
    }

    try {
        if (!isUnixAddress((*cfg)["server"])) {
            makeTlsContext();
            // A panel on another host is reached only over verified TLS: the
            // commands it sends configure this host as root.
            if (!_tls)
                throw std::runtime_error("No TLS identity for the panel connection (qvcp_ssl_certificate, "
                                         "qvcp_ssl_ca)");
        }

        AppInstaller::setDirectories((*cfg)["app_installer_cache"], (*cfg)["app_data_cache"]);
        try {
            AppInstaller::setRepository((*cfg)["app_repository"], (*cfg)["app_repository_ca"]);
        } catch (const std::exception& e) {
            // Installers are then fetched only from repositories the
            // system's CAs vouch for; the rest of the agent serves on.
            Log::logf(Log::ERR, 0, nullptr, 0, "app_repository_ca: %s", e.what());
        }

        QvcpRouter& srv = *serverRouter;
        AccountHandler::addRoutes(srv);
        AppInstaller::addRoutes(srv);
        BackupHandler::addRoutes(srv);
        BasicHandler::addRoutes(srv, *_loop, _tls.get(), sysconfig);
        CronHandler::addRoutes(srv);
        DatabaseHandler::addRoutes(srv, *_loop);
        DkimHandler::addRoutes(srv);
        DnsHandler::addRoutes(srv);
        DnsServerHandler::addRoutes(srv);
        FileApiHandler::addRoutes(srv);
        FtpAccountHandler::addRoutes(srv);
        FtpServerHandler::addRoutes(srv);
        ImapServerHandler::addRoutes(srv);
        Live::addRoutes(srv, *_loop);
        MailboxHandler::addRoutes(srv);
        ProclistHandler::addRoutes(srv);
        Journald::init();
        unitClient = std::make_unique<systemd>(_loop.get());
        ServiceHandler::addRoutes(srv, unitClient.get(), queue.get());
        SettingsHandler::addRoutes(srv);
        SmtpServerHandler::addRoutes(srv);
        SshKeyHandler::addRoutes(srv);
        WebHandler::addRoutes(srv);
        WebTermHandler::addRoutes(srv, *_loop);
        CliHandler::addRoutes(*serviceRouter, srv);
        BackupHandler::addRoutes(*serviceRouter, srv);
        PolicyHandler::addRoutes(*serviceRouter, srv);

        initServerConnection(_tls.get(), srv, queue.get());

        const std::string address = panelAddress((*cfg)["server"], Daemon::parentPid());
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Connecting to %s...", address.c_str());
        if (!_serverClient->connect(address)) {
            Log::log(Log::EMERG, 0, nullptr, 0, "Connection to Quintovale server failed");
            _exit(196);
        }

        QvcpConnection::init(*_loop);
        serviceRouter->addAuthType("service", true,
            [](QvcpRequest& request, json& data) { QvcpServiceAuth::authHandler(request, data); });
        localConnections = std::make_unique<ConnectionManager>(_loop.get());
        ConnectionManager* manager = localConnections.get();
        QvcpServiceRouter* service = serviceRouter.get();
        for (auto& listener : _listeners)
            listener->listen(
                *_loop, [manager, service](Socket&& s) { acceptServiceConnection(*manager, *service, std::move(s)); },
                nullptr);

        QvClientJobQueue* q = queue.get();
        luaTimer.reset(_loop->watchTimer(
            1,
            [q](int) {
                if (char* name = qv_timeoutlib_check(static_cast<long>(time(nullptr)))) {
                    json job{{"command", "execLua"}, {"function", name}};
                    free(name);
                    q->push(std::move(job));
                }
            },
            true, true));
        // The system statistics every minute and the disks' every quarter
        // hour; QV_STATS_INTERVAL (1 to 60 seconds) shortens the minute,
        // and the quarter hour with it, for a test that watches reports
        // arrive.
        double statsInterval = 60;
        if (const char* env = getenv("QV_STATS_INTERVAL")) {
            const long v = std::strtol(env, nullptr, 10);
            if (v >= 1 && v <= 60)
                statsInterval = static_cast<double>(v);
        }
        osTimer.reset(_loop->watchTimer(
            statsInterval,
            [](int) {
                Stats::os();
                Stats::web();
                // Without systemd nobody else tells the panel that a
                // watched service stopped or came up.
                ServiceHandler::checkInitScriptStates();
            },
            true, true));
        // The mail statistics set the timer's next interval themselves.
        smtpTimer.reset(_loop->watchTimer(
            45 + (rand() % 300), [&smtpTimer](int) { Stats::smtp(*smtpTimer); }, true, true));
        diskTimer.reset(_loop->watchTimer(statsInterval * 15, [](int) { Stats::disk(); }, true, true));

        queue->run([] { return std::make_unique<QvClientJobQueueWorker>(); });
        _startupDone = true;
    } catch (const std::exception& e) {
        Log::logf(Log::EMERG, 0, nullptr, 0, "Failed to init child process: %s", e.what());
        _exit(196);
    }

    while (stopState == 0)
        _loop->run();
    if (stopState == 1)
        for (auto& listener : _listeners)
            listener->close();

    unitClient.reset();
    Journald::cleanup();
    osTimer.reset();
    smtpTimer.reset();
    diskTimer.reset();
    luaTimer.reset();
    localConnections.reset();
    {
        // Destroyed without their disconnect callbacks.
        std::lock_guard<std::mutex> lock(_serviceSendMtx);
        _serviceConnections.clear();
    }
    Log::log(Log::DEBUG, 0, nullptr, 0, "Shutting down...");
    queue->stop();
    // No worker creates a transfer client any more.
    TransferClient::cleanup();
    DatabaseHandler::cleanup();
    CliCmdRouter::clear();
    lua_qv_qvs_lib_cleanup();
    serviceRouter.reset();
    serverRouter.reset();
    queue.reset();
    install(nullptr);
}
