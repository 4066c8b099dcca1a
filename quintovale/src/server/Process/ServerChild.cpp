#include "server/Objects/Web/Screenshot.h"
#include "server/Process/ServerChild.h"
#include "server/Session/RightsCache.h"

#include "common/Util.h"
#include "common/Crypt.h"
#include "common/OS.h"

#include "common/Lua/lua_qv.h"
#include "common/ProcessManager.h"

#include "server/Session/AuthSession.h"
#include "server/Dns/DnsLog.h"
#include "server/Dns/DnsLookup.h"
#include "server/Agents/Cli.h"
#include "server/Agents/Internal.h"
#include "server/Agents/InternalStats.h"
#include "server/Agents/QvWebsocket.h"
#include "server/Agents/AgentLogin.h"
#include "server/Agents/AgentAnswers.h"
#include "server/MessageBus/MessageBus.h"
#include "server/MessageBus/MsgBusDatabase.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Backup/BackupSchedule.h"
#include "server/Objects/PanelMail/MailSpooler.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/News/CustomLink.h"
#include "server/Objects/News/Newsfeed.h"
#include "server/Objects/Web/SiteBuilderSite.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Tls/TlsJob.h"
#include "server/Objects/Users/ApiKeyUsage.h"
#include "server/Objects/Users/User.h"
#include "server/Objects/Extensions/Extension.h"
#include "server/Objects/Extensions/ExtensionRun.h"
#include "server/Objects/Web/WebApp.h"
#include "server/Objects/Web/WebAppInstallation.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Process/QvServerJobQueue.h"
#include "server/Session/LoginQueue.h"
#include "server/Session/WebSession.h"
#include "server/Rest/RestApi1.h"
#include "server/Agents/QvcpHttpStorage.h"
#include "server/Rest/WebspaceFiles.h"
#include "server/WebApp/Routes.h"
#include "server/Stats/ServerStats.h"
#include "server/Agents/TransferConnection.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Changes/ContractChange.h"
#include "server/Objects/Changes/InstallChanges.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/RunAgain.h"
#include "libtessel/Socket/Daemon.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/FileUtil.h"
#include "libtessel/Socket/Http/WebsocketConnection.h"
#include "libtessel/Socket/Http/WebsocketRouter.h"
#include "libtessel/Socket/Http/cURLpp.h"
#include "libtessel/Socket/ListenSocket.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Socket/SocketClient.h"
#include "libtessel/Util/Cdb.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/FileUtil.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/TlsCert.h"
#include "libtessel/Util/TlsCertReq.h"
#include "libtessel/Util/TlsContext.h"
#include "libtessel/Util/TlsKey.h"
#include "libtessel/Util/UUID.h"
#include "libtessel/Util/Util.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <libintl.h>
#include <netdb.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

int ServerChild::processExitStatus = 0;
std::mutex ServerChild::_tlsJobMutex;
std::atomic<bool> ServerChild::_tlsJobAgain{false};
std::atomic<bool> ServerChild::_tlsJobQueued{false};
EventWatcherAsync* ServerChild::_tlsJobTrigger = nullptr;
EventWatcherAsync* ServerChild::_siteBuilderTrigger = nullptr;

namespace {

// An outage fails every agent's login at once: the request runner tells it
// once, with its count (DB/OutageLog.h), so it is not told here again.
void agentLoginFailed(QvcpRequest&, const std::exception& e, nlohmann::json&, bool&)
{
    if (!dynamic_cast<const DB::Outage*>(&e))
        Log::logf(Log::ERR, 0, nullptr, 0, "Error in AgentLogin: %s", e.what());
}

// A root server's name: a lookup the panel's own resolver must be able to
// answer.
constexpr const char* kResolverTestHost = "a.root-servers.net";

std::string sysError(const std::string& start, const std::string& path)
{
    return start + path + "': " + strerror(errno);
}

// An agent connection has closed: every bus subscriber learns it (topic 20)
// and the registry forgets the server's connection. A connection that never
// logged in was never announced.
void agentDisconnected(QvcpConnection& connection)
{
    std::string hostId;
    try {
        hostId = Objects::Server::get(&connection)->getHostId();
    } catch (const basic_Object::NotFoundException&) {
        return;
    }
    msgBus.send(MessageBusTypes::ServerConnectionChanged, UUID(),
        nlohmann::json{{"event", "disconnected"}, {"hostId", hostId}});
    Objects::Server::disconnect(&connection);
}

// The workers and what they start: no login check, job or extension program
// outlives the process's loop.
void stopPanelWork(QvServerJobQueue* queue)
{
    LoginQueue::stop();
    if (queue)
        queue->stop();
    Objects::ExtensionProcess::endAll();
}

} // namespace

std::string ServerChild::internalQvcpName(int supervisorPid)
{
    // Appended in steps: GCC 12 takes the one-expression form for an
    // overread of the literal (-Warray-bounds).
    std::string name(1, '\0');
    name += "qvclient-internal-";
    name += std::to_string(supervisorPid);
    return name;
}

std::string ServerChild::internalTransferName(int supervisorPid)
{
    // Appended in steps: GCC 12 takes the one-expression form for an
    // overread of the literal (-Warray-bounds).
    std::string name(1, '\0');
    name += "qvclient-internal-transfer-";
    name += std::to_string(supervisorPid);
    return name;
}

bool ServerChild::internalPeerAllowed(int32_t peerUid, bool allowServiceUser)
{
    if (peerUid == 0)
        return true;
    if (peerUid < 0 || !allowServiceUser)
        return false;
    try {
        return static_cast<uid_t>(peerUid) == std::get<0>(Util::getpwnam((*cfg)["user"]));
    } catch (const std::exception&) {
        return false;
    }
}

ServerChild::ServerChild(LogFd* accessLog_) : ManagedChild("server"), accessLog(accessLog_)
{
    try {
        openListeners();
    } catch (...) {
        // No destructor runs for a half-built object: the socket files of
        // the listeners made so far would outlive the failed start.
        removeSocketFiles();
        throw;
    }
}

void ServerChild::removeSocketFiles()
{
    for (auto* list : allListeners())
        for (auto& l : *list)
            l->remove();
}

void ServerChild::openListeners()
{
    const std::string& base = (*cfg)["base_path"];
    // Read and checked once: a process started again after a crash gets
    // the very listeners the service started with, whatever the file says
    // by then.
    const auto tcp = [](std::string addr, std::string port) {
        return [addr, port] { return std::make_unique<ListenSocket>(addr, port); };
    };
    for (const std::string& value : cfg->getStringList("http_socket")) {
        if (value.empty())
            continue;
        Log::log(Log::DEBUG, 0, nullptr, 0, "HTTP listener at: " + value);
        if (value.rfind("socket:", 0) == 0) {
            const std::string path = FileUtil::absName(value.substr(7), base);
            listenerRecipes.push_back({&httpListeners, [path] {
                return std::make_unique<ListenSocket>(path, 0, "", "");
            }, true});
        } else {
            auto [addr, port] = StringUtil::addrParseIpPort(value);
            listenerRecipes.push_back({&httpListeners, tcp(addr, port.empty() ? "8080" : port), true});
        }
    }
    bool https = false;
    for (const std::string& value : cfg->getStringList("http_ssl_socket")) {
        if (value.empty())
            continue;
        Log::log(Log::DEBUG, 0, nullptr, 0, "HTTPS listener at: " + value);
        if (value.rfind("socket:", 0) == 0)
            throw std::runtime_error("HTTP Unix domain sockets with TLS are not supported");
        auto [addr, port] = StringUtil::addrParseIpPort(value);
        listenerRecipes.push_back({&httpsListeners, tcp(addr, port.empty() ? "8443" : port), true});
        https = true;
    }

    int offset = std::stoi((*cfg)["qvcp_data_port_offset"]);
    {
        // How long a request waits for its agent's answer; set here, before
        // any fork, so that every server process has it.
        const std::string& text = (*cfg)["qvcp_task_timeout"];
        if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stol(text) < 1)
            throw std::runtime_error("Invalid value for qvcp_task_timeout: " + text);
        QvcpHttpStorage::setTimeout(std::stol(text));
    }
    {
        const std::string& text = (*cfg)["rights_cache_seconds"];
        if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
            throw std::runtime_error("Invalid value for rights_cache_seconds: " + text);
        RightsCache::setMaxAge(std::stol(text));
    }
    {
        const std::string& text = (*cfg)["http_upload_max_size"];
        if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
            throw std::runtime_error("Invalid value for http_upload_max_size: " + text);
        RestApi1::Files::setUploadMaxSize(std::stoull(text));
    }
    // Not the control-protocol TCP ports either, below: without their
    // certificate files the serving process never starts them, and a
    // connect must then be refused rather than wait forever.
    for (const std::string& value : cfg->getStringList("qvcp_socket")) {
        if (value.empty())
            continue;
        Log::log(Log::DEBUG, 0, nullptr, 0, "QVCP listener at: " + value);
        if (value.rfind("socket:", 0) == 0)
            throw std::runtime_error("QVCP Unix domain sockets are not supported (doesn't make sense)");
        auto [addr, port] = StringUtil::addrParseIpPort(value);
        if (port.empty())
            port = "788";
        long dataPort = static_cast<long>(std::stoi(port)) + offset;
        if (dataPort < 1 || dataPort > 65535)
            throw std::runtime_error("Invalid port " + std::to_string(dataPort) + " for QVCP data socket");
        listenerRecipes.push_back({&qvcpListeners, tcp(addr, port), false});
        listenerRecipes.push_back({&transferListeners, tcp(addr, std::to_string(dataPort)), false});
    }

    const std::string internalQvcp = internalQvcpName(Daemon::parentPid());
    const std::string internalTransfer = internalTransferName(Daemon::parentPid());
    listenerRecipes.push_back({&internalQvcpListeners, [internalQvcp] {
        return std::make_unique<ListenSocket>(internalQvcp, 0, "", "");
    }, true});
    listenerRecipes.push_back({&internalTransferListeners, [internalTransfer] {
        return std::make_unique<ListenSocket>(internalTransfer, 0, "", "");
    }, true});

    if (https)
        ensureHttpsCertificate();
    bindListeners();
}

void ServerChild::bindListeners()
{
    try {
        for (const ListenerRecipe& r : listenerRecipes) {
            r.list->push_back(r.make());
            // Listening from here, before the fork: the local agent
            // connects as soon as it runs, and its connect (or a client's
            // while a crashed panel server process is started again) then
            // waits in the backlog until the new process accepts, instead
            // of being refused. listen() in the serving process on an
            // already listening socket only sets the backlog again.
            if (r.listenEarly)
                for (int fd : r.list->back()->getDescriptors())
                    if (::listen(fd, SOMAXCONN) != 0)
                        throw std::runtime_error(sysError("listen() failed for '", r.list->back()->getNames().front()));
        }
    } catch (...) {
        removeSocketFiles();
        for (auto* list : allListeners())
            list->clear();
        throw;
    }
    listenersOpen = true;
}

std::array<std::list<std::unique_ptr<ListenSocket>>*, 6> ServerChild::allListeners()
{
    return {&httpListeners, &httpsListeners, &internalQvcpListeners, &internalTransferListeners, &qvcpListeners,
        &transferListeners};
}

void ServerChild::closeListeners()
{
    for (auto* list : allListeners())
        for (auto& l : *list)
            l->close();
    listenersOpen = false;
}

void ServerChild::beforeFork()
{
    if (listenersOpen)
        return;
    removeSocketFiles();
    for (auto* list : allListeners())
        list->clear();
    bindListeners();
}

void ServerChild::afterFork()
{
    // Only the process that serves a listener may hold it: a copy kept
    // here would take connections into its queue while the server process
    // stops, and reset them when the supervisor ends.
    closeListeners();
}

ServerChild::~ServerChild()
{
    if (!forked)
        removeSocketFiles();
    httpListeners.clear();
    httpsListeners.clear();
    internalQvcpListeners.clear();
    internalTransferListeners.clear();
    qvcpListeners.clear();
    transferListeners.clear();
    delete tlsReloadWatcher;
    delete httpTlsContext;
    delete qvcpTlsContext;
    delete _tlsJobTrigger;
    _tlsJobTrigger = nullptr;
    delete _siteBuilderTrigger;
    _siteBuilderTrigger = nullptr;
    delete loop;
}

std::string ServerChild::certificatePath() const
{
    return FileUtil::absName((*cfg)["http_ssl_certificate"], (*cfg)["base_path"]);
}

void ServerChild::ensureHttpsCertificate()
{
    {
        DB::Driver driver((*cfg)["db_driver"].c_str(), (*cfg)["library_path"].c_str());
        Log::logf(Log::INFO, 0, nullptr, 0, "Database driver loaded: %s (%s)", driver.getSoftware(),
            driver.getVersion());
        std::unique_ptr<DB::Connection> conn(driver.connect((*cfg)["db_host"].c_str(), (*cfg)["db_name"].c_str(),
            (*cfg)["db_user"].c_str(), (*cfg)["db_password"].c_str(), (*cfg)["db_options"].c_str(),
            DB::Driver::Wait::ForServer));
        auto st = conn->prepare("SELECT RES_TLSID FROM RESELLERS WHERE RES_CUSTOMERID=1");
        st->execute();
        DB::Row* row = st->fetchRow();
        if (row && (*row)["RES_TLSID"] && row->uint64("RES_TLSID") != 0)
            return; // the panel's certificate comes from the database
    }

    const std::string path = certificatePath();
    bool existed = false;
    if (access(path.c_str(), F_OK) == 0) {
        auto key = TlsKey::loadFile(path.c_str(), nullptr);
        auto* rsa = dynamic_cast<TlsKeyRsa*>(key.get());
        if (!rsa || rsa->size() >= 2048)
            return;
        Log::logf(Log::WARNING, 0, nullptr, 0,
            "The existing key of the panel's TLS certificate has only %u bits, generating a new one",
            static_cast<unsigned>(rsa->size()));
        std::string old = path + ".old";
        if (rename(path.c_str(), old.c_str()) != 0)
            throw std::runtime_error(sysError("Can't rename old certificate file to '", old));
        existed = true;
    }

    std::string name = OS::getHostnameFqdn();
    if (name.empty()) {
        Log::log(Log::ERR, 0, nullptr, 0, gettext("Cannot detect hostname, using 'localhost'"));
        name = "localhost";
    }
    if (!existed)
        Log::logf(Log::WARNING, 0, nullptr, 0,
            gettext("TLS certificate file '%s' doesn't exist, creating self-signed certificate for '%s'"),
            path.c_str(), name.c_str());
    auto key = TlsKey::generate("ec-secp384r1");
    TlsCertReq req(*key, "");
    req.setCommonName(name);
    req.setComment("Temporary self-signed certificate");
    TlsCert cert = req.selfSign(365);
    std::string pem = key->pem() + cert.pem();

    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error(sysError("Can't create file '", path));
    size_t off = 0;
    while (off < pem.size()) {
        ssize_t w = ::write(fd, pem.data() + off, pem.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            errno = err;
            throw std::runtime_error(sysError("Can't write file '", path));
        }
        off += static_cast<size_t>(w);
    }
    if (geteuid() == 0 && fchown(fd, 0, Util::getgrnam((*cfg)["group"])) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        throw std::runtime_error(sysError("Can't chown file '", path));
    }
    if (fchmod(fd, 0640) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        throw std::runtime_error(sysError("Can't chmod file '", path));
    }
    ::close(fd);
}

void ServerChild::initHttpTlsContext(DB::Connection& conn)
{
    if (httpsListeners.empty())
        return;
    httpTlsContext = new TlsContext(TlsContext::SERVER);
    httpTlsContext->alpn({"http/1.1"});
    loadHttpTlsCert(conn);
    const std::string& keylog = (*cfg)["http_ssl_keylog"];
    if (!keylog.empty()) {
        std::string path = FileUtil::absName(keylog, (*cfg)["base_path"]);
        Log::log(Log::INFO, 0, nullptr, 0, "enabling logging of SSL/TLS key material at " + path);
        httpTlsContext->setKeyLog(path);
    }
}

struct ServerChild::HttpTlsMaterial {
    // Set when the certificate comes from the file: key and certificate
    // are read from it.
    std::string path;
    std::unique_ptr<TlsCert> cert;
    std::unique_ptr<TlsKey> key;
    std::list<TlsCert> chain;
};

std::unique_ptr<ServerChild::HttpTlsMaterial> ServerChild::readHttpTlsMaterial(DB::Connection& conn) const
{
    auto m = std::make_unique<HttpTlsMaterial>();
    auto st = conn.prepare("SELECT SSL_KEY, SSL_CRT, SSL_CACHAIN FROM SSLCERTS, RESELLERS "
                           "WHERE RES_TLSID=SSL_ID AND RES_CUSTOMERID=1");
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row || !(*row)["SSL_KEY"] || !(*row)["SSL_CRT"]) {
        m->path = certificatePath();
        return m;
    }
    // Stored keys are kept in the stored-secret form.
    std::string keyPem = Crypt::decrypt((*row)["SSL_KEY"]);
    m->cert = std::make_unique<TlsCert>((*row)["SSL_CRT"], nullptr);
    m->key = TlsKey::loadString(keyPem.data(), keyPem.size(), nullptr);
    if ((*row)["SSL_CACHAIN"])
        m->chain = TlsCert::loadChain((*row)["SSL_CACHAIN"]);
    return m;
}

void ServerChild::applyHttpTlsMaterial(TlsContext& context, const HttpTlsMaterial& m)
{
    if (!m.path.empty()) {
        context.cert(m.path);
        context.key(m.path);
        return;
    }
    context.cert(*m.cert);
    context.key(*m.key);
    if (!m.chain.empty())
        context.chain(m.chain);
}

void ServerChild::loadHttpTlsCert(DB::Connection& conn)
{
    if (!httpTlsContext)
        return;
    applyHttpTlsMaterial(*httpTlsContext, *readHttpTlsMaterial(conn));
}

void ServerChild::reloadHttpTlsCert(DB::Connection& conn)
{
    if (!httpTlsContext || !tlsReloadWatcher)
        return;
    auto m = readHttpTlsMaterial(conn);
    // Tried on a context of its own first: what the loop thread puts into
    // the live one then cannot fail half-way.
    TlsContext check(TlsContext::SERVER);
    applyHttpTlsMaterial(check, *m);
    {
        std::lock_guard<std::mutex> lock(pendingTlsMutex);
        pendingTls = std::move(m);
    }
    tlsReloadWatcher->trigger();
}

void ServerChild::applyPendingHttpTls()
{
    std::unique_ptr<HttpTlsMaterial> m;
    {
        std::lock_guard<std::mutex> lock(pendingTlsMutex);
        m = std::move(pendingTls);
    }
    if (!m || !httpTlsContext)
        return;
    try {
        applyHttpTlsMaterial(*httpTlsContext, *m);
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Can't load the changed TLS certificate: %s", e.what());
    }
}

void ServerChild::initQvcpTlsContext()
{
    // Agents on other hosts must present a certificate of our CA; without
    // the files no agent could ever be verified, so the TCP listeners of the
    // control protocol stay closed (they are not started).
    if (qvcpListeners.empty())
        return;
    const std::string& base = (*cfg)["base_path"];
    std::string certPath, caPath;
    try {
        certPath = FileUtil::absName((*cfg)["qvcp_ssl_certificate"], base);
        caPath = FileUtil::absName((*cfg)["qvcp_ssl_ca"], base);
    } catch (const std::exception&) {
        // a path that does not resolve: as unreadable below
    }
    if (certPath.empty() || caPath.empty() || access(certPath.c_str(), R_OK) != 0 ||
        access(caPath.c_str(), R_OK) != 0) {
        Log::logf(Log::WARNING, 0, nullptr, 0,
            "QVCP certificate '%s' or CA file '%s' not readable - remote agents can't connect",
            (*cfg)["qvcp_ssl_certificate"].c_str(), (*cfg)["qvcp_ssl_ca"].c_str());
        return;
    }
    qvcpTlsContext = new TlsContext(TlsContext::BOTH);
    qvcpTlsContext->alpn({"qvcp/1"});
    qvcpTlsContext->cert(certPath);
    qvcpTlsContext->key(certPath);
    std::string der = common::Util::pemCertificatesToDer(caPath);
    qvcpTlsContext->ca(reinterpret_cast<const unsigned char*>(der.data()), der.size());
}

bool ServerChild::isPanelCertificate(DB::Connection& conn, uint64_t certificateId)
{
    auto st = conn.prepare("SELECT RES_TLSID FROM RESELLERS WHERE RES_CUSTOMERID=1");
    st->execute();
    DB::Row* row = st->fetchRow();
    return row && (*row)["RES_TLSID"] && row->uint64("RES_TLSID") == certificateId;
}

void ServerChild::subscribeCertificateChanges()
{
    msgBus.connect(MessageBusTypes::PanelCertificateChanged, UUIDv4(),
        [this](const nlohmann::json&, QvMessageBus::status&) {
            Log::log(Log::INFO, 0, nullptr, 0, "TLS certificate changed");
            DB::Connection conn = DbPool::getConnection();
            reloadHttpTlsCert(conn);
        });
    msgBus.connect(MessageBusTypes::TlsCertChanged, UUIDv4(),
        [this](const nlohmann::json& payload, QvMessageBus::status&) {
            const auto id = payload.find("certificate");
            if (id == payload.end() || !id->is_number_unsigned())
                return;
            DB::Connection conn = DbPool::getConnection();
            if (!isPanelCertificate(conn, id->get<uint64_t>()))
                return;
            Log::log(Log::INFO, 0, nullptr, 0, "TLS certificate changed");
            reloadHttpTlsCert(conn);
        });
}

bool ServerChild::acceptInternal(Socket& socket, bool allowServiceUser, const char* what)
{
    int32_t uid = socket.getPeerUid();
    if (internalPeerAllowed(uid, allowServiceUser))
        return true;
    Log::logf(Log::WARNING, 0, nullptr, 0, "Refused %s connection from local user id %d", what,
        static_cast<int>(uid));
    socket.close();
    return false;
}

void ServerChild::run()
{
    // Still root here: serve() gives it up first.
    Objects::Screenshot::prepareCacheDirectory((*cfg)["user"], (*cfg)["group"]);
    Objects::WebApp::prepareIconDirectory((*cfg)["http_htdocs_path"], (*cfg)["base_path"], (*cfg)["user"],
                                          (*cfg)["group"]);
    processExitStatus = serve();
}

int ServerChild::serve()
{
    int shutdownState = 0;
    std::unique_ptr<ConnectionManager> manager;
    std::unique_ptr<QvServerJobQueue> jobQueue;
    std::unique_ptr<HttpRouter> httpRouter;
    std::unique_ptr<QvcpRouter> qvcpRouter;
    std::unique_ptr<WebsocketRouter> websocketRouter;
    // Timers 9 and 11 go in a fixed place of the shutdown; the others live
    // until the process ends.
    std::vector<std::unique_ptr<EventWatcher>> timers;
    std::unique_ptr<EventWatcher> backupTimer;
    std::unique_ptr<EventWatcherPeriodic> autoresponderTimer;
    try {
        if (!Daemon::changeUser(true, (*cfg)["user"], (*cfg)["group"]))
            throw std::runtime_error("can't switch to user '" + (*cfg)["user"] + "' and group '" +
                                     (*cfg)["group"] + "'");
        DnsLookup::initInBackground(QvDefaults::get("dns.resolverTestHost", kResolverTestHost),
            QvDefaults::getUInt32("dns.externalResolver", "0") == 1);
        loop = new EventLoop();
        QvcpTask::init(*loop);
        cURLpp::init(loop, 3);
        ProcessManager::init(*loop);
        SocketClient::init(*loop);
        manager = std::make_unique<ConnectionManager>(loop);
        jobQueue = std::make_unique<QvServerJobQueue>(loop, 3, 3, 10);
        QvServerJobQueue* jq = jobQueue.get();
        msgBus.init(loop, [jq](std::function<void()> job) { jq->push(Payload(PlainJob(std::move(job)))); });
        watchFdUpdate(*loop);

        loop->watchSignal(SIGINT, [&shutdownState](int) {
            Log::log(Log::INFO, 0, nullptr, 0, "Got INT signal, shutting down gracefully");
            if (shutdownState == 0)
                shutdownState = 1;
        });
        loop->watchSignal(SIGTERM, [this, &shutdownState](int) {
            Log::log(Log::INFO, 0, nullptr, 0, "Got TERM signal, shutting down immediately");
            shutdownState = 2;
            loop->Break();
        });
        Daemon::ignoreSignals({SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2});

        DbPool::init((*cfg)["db_host"], (*cfg)["db_name"], (*cfg)["db_user"], (*cfg)["db_password"],
            (*cfg)["db_driver"], (*cfg)["db_options"], (*cfg)["library_path"]);
        HttpResponse::setServerSoftware("Quintovale");
        tlsReloadWatcher = loop->watchAsync([this] { applyPendingHttpTls(); }, false);
        subscribeCertificateChanges();
        std::list<std::string> customLinkOrigins;
        {
            DB::Connection conn = DbPool::getConnection();
            Crypt::init(conn);
            initQvcpTlsContext();
            initHttpTlsContext(conn);
            QvDefaults::init(conn);
            MailSpooler::resetWorkingStatus(conn);
            Objects::TlsJob::resetJobs(conn);
            customLinkOrigins = Objects::CustomLink::getCorsList(conn);
            customLinkOrigins.sort();
            Objects::Extension::discover(*jq, *loop, conn);
            Objects::User::cleanExpiredInitPws(conn);
        }

        httpRouter = std::make_unique<HttpRouter>([jq](HttpRequest& r) { jq->push(static_cast<Request*>(&r)); });
        qvcpRouter = std::make_unique<QvcpRouter>([jq](QvcpRequest& r) { jq->push(&r); }, &agentLoginFailed);
        websocketRouter = std::make_unique<WebsocketRouter>([jq](WebsocketRequest& r) { jq->push(&r); });
        httpRouter->corsAllowCredentials(true);
        httpRouter->corsAllowHeaders("Authorization, Content-Type");
        {
            std::list<std::string> origins;
            for (const std::string& o : cfg->getStringList("http_cors_origin"))
                if (!o.empty())
                    origins.push_back(o);
            origins.sort();
            std::list<std::string> resOrigins;
            std::merge(origins.begin(), origins.end(), customLinkOrigins.begin(), customLinkOrigins.end(),
                std::back_inserter(resOrigins));
            if (!origins.empty())
                httpRouter->corsAllowed((*cfg)["http_url_prefix"] + "/api/**", origins);
            if (!resOrigins.empty())
                httpRouter->corsAllowed((*cfg)["http_url_prefix"] + "/res/**", resOrigins);
        }
        Objects::installChanges();
        AgentLogin::addRoutes(*qvcpRouter);
        AgentAnswers::addRoutes(*qvcpRouter);
        Internal::addRoutes(*qvcpRouter);
        Cli::addRoutes(*qvcpRouter);
        QvWebsocket::addRoutes(*websocketRouter, *qvcpRouter);
        RestApi1::addRoutes(*httpRouter, *qvcpRouter, jq, loop);
        Routes::addRoutes(*httpRouter, *websocketRouter, *qvcpRouter, *jobQueue, *loop);
        I18n::bindTextDomain("quintovale", FileUtil::absName((*cfg)["locale_path"], (*cfg)["base_path"]));
        for (const char* language : {"de", "es", "fr", "nl"})
            I18n::addLanguage(language);
        std::string nonSsl = (*cfg)["http_nonssl_redirect"];
        httpRouter->get("/error:no-SSL-request", false,
            [nonSsl](HttpRequest& r) { HttpRouter::handleNonSslRedirect(r, nonSsl); });
        MsgBus::Database::addRoutes();
        Objects::ContractChange::subscribe();
        msgBus.connect(MessageBusTypes::DatabaseCreated, UUIDv4(), &Objects::WebAppInstallation::handleDbCreatedMsgBus);

        Socket::init(*loop);
        HttpConnection::init(*loop);
        WebsocketConnection::init(*loop);
        if (!(*cfg)["http_canonical_host"].empty())
            HttpConnection::setCanonicalHost((*cfg)["http_canonical_host"]);
        if (!(*cfg)["http_canonical_redirect"].empty())
            HttpConnection::setCanonicalRedirect((*cfg)["http_canonical_redirect"]);
        if (!(*cfg)["http_proxy_ip_from"].empty())
            HttpConnection::setProxyIpFrom((*cfg)["http_proxy_ip_from"]);
        if (!(*cfg)["http_proxy_ip_header"].empty())
            HttpConnection::setProxyIpHeader((*cfg)["http_proxy_ip_header"]);
        if (!(*cfg)["http_proxy_url"].empty())
            HttpConnection::setProxyUrl((*cfg)["http_proxy_url"]);
        auto readNum = [](const char* key) -> unsigned long long {
            const std::string& v = (*cfg)[key];
            return v.empty() ? 0 : std::stoull(v);
        };
        unsigned long kaRequests = (*cfg)["http_keepalive_requests"].empty()
                                       ? 0
                                       : std::stoul((*cfg)["http_keepalive_requests"]);
        unsigned long kaTimeout = (*cfg)["http_keepalive_timeout"].empty()
                                      ? 0
                                      : std::stoul((*cfg)["http_keepalive_timeout"]);
        unsigned long long hsts = readNum("http_hsts_time");
        if (!(*cfg)["http_max_connections"].empty()) {
            unsigned long long max = std::stoull((*cfg)["http_max_connections"]);
            HttpConnection::setMaxConnectionsPerIp(static_cast<uint16_t>(max > 65535 ? 65535 : max));
        }

        HttpRouter* router = httpRouter.get();
        ConnectionManager* mgr = manager.get();
        auto httpAccept = [router, mgr, this, kaRequests, kaTimeout, hsts](Socket&& s, bool tls) {
            Log::logf(Log::DEBUG, 0, nullptr, 0,
                tls ? "Incoming HTTPS connection from %s" : "Incoming HTTP connection from %s",
                s.getPeerAddr().c_str());
            auto* c = new HttpConnection(mgr, std::move(s), accessLog);
            mgr->registerConnection(c);
            c->setKeepaliveCount(static_cast<uint16_t>(kaRequests));
            c->setKeepaliveTimeout(static_cast<uint16_t>(kaTimeout));
            c->setRequestCompleteCb([router](HttpRequest& r) { return router->completeRoute(r); });
            c->setHeaderReadyCb([router](HttpRequest& r) { return router->preflightRoute(r); });
            if (hsts != 0)
                c->setHsts(hsts);
        };
        for (auto& l : httpListeners)
            l->listen(*loop, [httpAccept](Socket&& s) { httpAccept(std::move(s), false); }, nullptr);
        for (auto& l : httpsListeners)
            l->listen(*loop, [httpAccept](Socket&& s) { httpAccept(std::move(s), true); }, httpTlsContext);
        QvcpConnection::init(*loop);
        TransferConnection::init(*loop);
        QvcpRouter* qrouter = qvcpRouter.get();
        if (qvcpTlsContext) {
            for (auto& l : qvcpListeners)
                l->listen(*loop,
                    [mgr, qrouter](Socket&& s) {
                        Log::log(Log::INFO, 0, nullptr, 0, "Incoming QVCP connection from IP " + s.getPeerAddr());
                        auto* c = new QvcpConnection(mgr, std::move(s));
                        mgr->registerConnection(c);
                        c->enableLegacyCompat();
                        c->setAuthCb("external", [qrouter](const std::string& type, QvcpRequest& r) {
                            AgentLogin::notePeerCertificate(r.getConnection<QvcpConnection>());
                            qrouter->routeAuth(type, r);
                        });
                        c->setRequestCompleteCb([qrouter](QvcpRequest& r) { qrouter->route(r); });
                        c->setDisconnectCb([](QvcpConnection& conn) { agentDisconnected(conn); });
                    },
                    qvcpTlsContext);
            for (auto& l : transferListeners)
                l->listen(*loop, [mgr](Socket&& s) { TransferConnection::accept(mgr, std::move(s)); }, qvcpTlsContext);
        }
        for (auto& l : internalQvcpListeners)
            l->listen(*loop,
                [this, mgr, qrouter](Socket&& s) {
                    if (!acceptInternal(s, false, "internal QVCP"))
                        return;
                    Log::log(Log::DEBUG, 0, nullptr, 0, "Incoming (internal) QVCP connection");
                    auto* c = new QvcpConnection(mgr, std::move(s));
                    mgr->registerConnection(c);
                    c->setAuthCb("internal",
                        [qrouter](const std::string& type, QvcpRequest& r) { qrouter->routeAuth(type, r); });
                    c->setRequestCompleteCb([qrouter](QvcpRequest& r) { qrouter->route(r); });
                    c->setDisconnectCb([](QvcpConnection& conn) { agentDisconnected(conn); });
                },
                nullptr);
        for (auto& l : internalTransferListeners)
            l->listen(*loop,
                [this, mgr](Socket&& s) {
                    if (acceptInternal(s, true, "internal transfer"))
                        TransferConnection::accept(mgr, std::move(s));
                },
                nullptr);

        jobQueue->run([]() { return std::make_unique<QvServerJobQueueWorker>(); });
        LoginQueue::start(WebSession::hashSlotCount());
        armTimers(*jq, timers, backupTimer, autoresponderTimer);
        {
            DB::Connection conn = DbPool::getConnection();
            takeUpRemovalsAtStart(conn);
        }
        _startupDone = true;
    } catch (const std::exception& e) {
        Log::logf(Log::EMERG, 0, nullptr, 0, "Failed to init server process: %s", e.what());
        stopPanelWork(jobQueue.get());
        msgBus.shutdown();
        DbPool::cleanup();
        return kSetupFailed;
    }

    {
        // The listeners close before any link is dropped, whichever signal
        // ends the process, and also when a callback's exception ends the
        // loop (the unwinding drops the links): an agent whose link goes
        // tries again at once, and must find the port closed (and retry
        // later) rather than a queue that the stopping process never takes
        // from, whose connections are reset when it ends.
        struct CloseFirst {
            ServerChild* self;
            ~CloseFirst() { self->closeListeners(); }
        } closeFirst{this};
        while (shutdownState == 0)
            loop->run();
    }

    // Order matters: nothing may send once the workers are gone, and the
    // workers must be gone before the state they use is cleared.
    Log::log(Log::DEBUG, 0, nullptr, 0, "Shutting down...");
    msgBus.shutdown();
    stopPanelWork(jobQueue.get());
    AuthSession::clearStorage();
    CdbCache::clearCache();
    I18nCache::clearCache();
    DnsCheck::cleanup();
    DnsLookup::cleanup();
    lua_qv_qvs_lib_cleanup();
    websocketRouter.reset();
    qvcpRouter.reset();
    httpRouter.reset();
    // Before the connections go: what a closing WebSocket still sends to an
    // agent (the end of a live view) must not reach a connection the
    // manager has already freed.
    Objects::Server::clearRegistry();
    manager.reset();
    DbPool::cleanup();
    jobQueue.reset();
    autoresponderTimer.reset();
    backupTimer.reset();
    return 0;
}

void ServerChild::takeUpRemovalsAtStart(DB::Connection& conn)
{
    try {
        DB::runAgainOnConflict("start's check of removed contracts",
            [&] { Objects::ContractChange::checkPendingOperations(conn, 0, 0, 0, 0); });
    } catch (const DB::TransactionConflict& e) {
        Log::logf(Log::ERR, 0, nullptr, 0,
            "Removed contracts not taken up, the database was busy; the next start does: %.256s", e.what());
    }
}

uint32_t ServerChild::tlsExpireCheckSeconds()
{
    uint32_t seconds = QvDefaults::getUInt32("tls.expireCheck", "3600");
    if (seconds != 0)
        return seconds;
    // A period of 0 would run the check on every loop iteration.
    Log::log(Log::WARNING, 0, nullptr, 0, "tls.expireCheck is 0 or not a number - checking every 3600 seconds");
    return 3600;
}

time_t ServerChild::nextAutoresponderCheck(time_t now)
{
    tm day{};
    gmtime_r(&now, &day);
    // The seconds of the moment carry over; timegm normalises the day after
    // the last of a month.
    day.tm_mday += 1;
    day.tm_hour = 0;
    day.tm_min = 10;
    return timegm(&day);
}

void ServerChild::armTimers(QvServerJobQueue& jq, std::vector<std::unique_ptr<EventWatcher>>& timers,
    std::unique_ptr<EventWatcher>& backupTimer, std::unique_ptr<EventWatcherPeriodic>& autoresponderTimer)
{
    QvServerJobQueue* q = &jq;
    auto job = [q](DbJob work) { q->push(Payload(std::move(work))); };
    EventLoop* lp = loop;

    // 1: mail spool and anonymous statistics.
    timers.emplace_back(loop->watchTimer(
        300,
        [q](int) {
            MailSpooler::flushAsync(q);
            // A failed run changes nothing and is repeated on the next tick.
            try {
                ServerStats::send();
            } catch (const std::exception& e) {
                Log::logf(Log::ERR, 0, nullptr, 0, "Uncaught exception: %s", e.what());
            }
        },
        true, true));
    // The spool's pacer: a pass when a paced customer's minute ends. The
    // workers that set it are gone before the timers.
    timers.emplace_back(loop->watchTimer(60, [q](int) { MailSpooler::flushAsync(q); }, false, false));
    MailSpooler::setPacer(static_cast<EventWatcherTimer*>(timers.back().get()));
    // 2: quota statistics of the agents (every 30 minutes unless the
    // default setting says otherwise; 0 or no number counts as unset).
    uint32_t quotaSeconds = QvDefaults::getUInt32("stats.quotaInterval", "1800");
    if (quotaSeconds == 0)
        quotaSeconds = 1800;
    timers.emplace_back(loop->watchTimer(
        quotaSeconds, [job](int) { job([](DB::Connection& c) { Internal::Stats::requestQuotaStats(c); }); }, true, true));
    // 3: application repositories soon after start. Their icons go where
    // the panel serves its documents from (/static/), which is configured.
    Objects::WebApp::iconDirectory = FileUtil::absName((*cfg)["http_htdocs_path"], (*cfg)["base_path"]) + "/";
    // The updates take a connection only between their fetches.
    auto repos = [q](int) { q->push(Payload(PlainJob([] { Objects::WebApp::updateRepos(); }))); };
    timers.emplace_back(loop->watchTimerOneShot(10, repos));
    // 4: application repositories daily.
    timers.emplace_back(loop->watchTimer(86400, repos, true, true));
    // 5: news feeds soon after start and every quarter of an hour.
    Objects::Newsfeed::armTimers(*loop, jq, timers);
    // 6: expiring certificates.
    timers.emplace_back(loop->watchTimer(
        tlsExpireCheckSeconds(), [job](int) { job([](DB::Connection& c) { Objects::TlsCert::checkExpiring(c); }); },
        true, true));
    // 7: the TLS jobs, one pass at a time. A trigger during a pass is not
    // lost (the pass may already have gone past the job it is about: a host
    // whose web server reported its configuration just now): it has the
    // pass run once more. However many triggers come, at most one pass is
    // in the queue.
    _tlsJobTrigger = loop->watchAsync(
        [job] {
            _tlsJobAgain = true;
            if (_tlsJobQueued.exchange(true))
                return;
            job([](DB::Connection& c) {
                for (;;) {
                    try {
                        std::lock_guard<std::mutex> pass(_tlsJobMutex);
                        while (_tlsJobAgain.exchange(false))
                            Objects::TlsJob::checkPendingOperations(c);
                    } catch (...) {
                        _tlsJobQueued = false;
                        throw;
                    }
                    _tlsJobQueued = false;
                    // A trigger after the last pass and before the line
                    // above found this one still queued and left it to us.
                    if (!_tlsJobAgain || _tlsJobQueued.exchange(true))
                        return;
                }
            });
        },
        false);
    msgBus.connect(MessageBusTypes::TlsJobsPending, UUIDv4(),
        [](const nlohmann::json&, QvMessageBus::status&) { _tlsJobTrigger->trigger(); });
    // 8: the TLS jobs every minute.
    timers.emplace_back(loop->watchTimer(60, [](int) { _tlsJobTrigger->trigger(); }, true, true));
    // 9: backup schedules, every minute unless the setting asks for a
    // shorter tick (each minute is still handled once).
    const uint32_t backupTick = std::clamp<uint32_t>(QvDefaults::getUInt32("backup.schedule.tick", "60"), 1, 60);
    backupTimer.reset(loop->watchTimer(backupTick, [q](int) { Objects::BackupSchedule::runCron(*q); }, true, true));
    // 10: site-builder operations per trigger.
    _siteBuilderTrigger = loop->watchAsync(
        [job, q, lp] {
            job([q, lp](DB::Connection& c) {
                Objects::SiteBuilderSite::checkPendingOperations(*q, *lp, c, 0, 0, 0, false);
            });
        },
        false);
    msgBus.connect(MessageBusTypes::SiteBuilderPending, UUIDv4(),
        [](const nlohmann::json&, QvMessageBus::status&) { _siteBuilderTrigger->trigger(); });
    // 11: autoresponders daily at 00:10 UTC, re-armed by the job itself,
    // also when the check failed: otherwise one bad day would end them all.
    auto self = std::make_shared<EventWatcherPeriodic*>(nullptr);
    autoresponderTimer.reset(loop->watchPeriodic(Date(nextAutoresponderCheck(time(nullptr))), [job, self](int) {
        job([self](DB::Connection& c) {
            auto rearm = [&self] {
                (*self)->set(Date(nextAutoresponderCheck(time(nullptr))));
                (*self)->start();
            };
            Log::log(Log::DEBUG, 0, nullptr, 0, "Checking Autoresponders to be disabled");
            try {
                Objects::Mailbox::checkAutoresponder(c);
            } catch (...) {
                rearm();
                throw;
            }
            rearm();
        });
    }));
    *self = autoresponderTimer.get();
    // 12: the API keys' use counts and the name servers' spool positions,
    // once a second while there are any: a request that wrote them itself
    // waited for one more commit's sync. The DNS changes a name server
    // refused go again at their time from here: nothing else may change
    // for hours to run a push for them.
    timers.emplace_back(loop->watchTimer(
        1,
        [job](int) {
            if (ApiKeyUsage::pending())
                job([](DB::Connection& c) { ApiKeyUsage::flush(c); });
            if (DnsLog::spoolPositionsPending())
                job([](DB::Connection& c) { DnsLog::writeSpoolPositions(c); });
            if (DnsLog::retryDue(time(nullptr)))
                job([](DB::Connection& c) { DnsLog::retryRefused(c); });
        },
        true, true));
}
