#include "libtessel/Socket/SocketClient.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Util/IpAddress.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/TlsContext.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

TimeoutManager SocketClient::_timeoutManager;

namespace {

constexpr unsigned char kSocketClientLog = 1;
constexpr char kUnixPrefix[] = "socket:";
constexpr size_t kUnixPrefixLen = sizeof kUnixPrefix - 1;
constexpr int kFastStarts = 5;
constexpr time_t kFastWindow = 9;
constexpr time_t kFastPause = 5;

} // namespace

SocketClient::SocketClient(std::string name, EventLoop& loop, TlsContext* tls, long maxDelay, long limit,
                           std::function<void(SocketClient&)> failure)
    : _name(std::move(name))
    , _loop(loop)
    , _tls(tls)
    , _tlsMode(TlsClientRole)
    , _maxDelay(maxDelay)
    , _reconnectLimit(limit)
    , _failureCb(std::move(failure))
{
    if (tls)
        _tlsMode = tls->getMode() == 1 ? TlsClientRole : TlsServerRole;
}

SocketClient::SocketClient(std::string name, EventLoop& loop, std::function<void(SocketClient&)> failure)
    : SocketClient(std::move(name), loop, nullptr, defaultMaxDelay, defaultReconnectLimit, std::move(failure))
{
}

SocketClient::SocketClient(std::string name, EventLoop& loop, long maxDelay, long limit,
                           std::function<void(SocketClient&)> failure)
    : SocketClient(std::move(name), loop, nullptr, maxDelay, limit, std::move(failure))
{
}

SocketClient::SocketClient(std::string name, EventLoop& loop, TlsContext* tls,
                           std::function<void(SocketClient&)> failure)
    : SocketClient(std::move(name), loop, tls, defaultMaxDelay, defaultReconnectLimit, std::move(failure))
{
}

SocketClient::~SocketClient()
{
    // No deadline may fire for a destroyed client.
    _timeoutManager.remove(this);
    std::lock_guard<std::mutex> lk(_attemptMtx);
    closeAttemptLocked();
    deleteGetaddrResults();
}

void SocketClient::init(EventLoop& loop)
{
    _timeoutManager.init(loop);
}

void SocketClient::setTlsMode(tls_mode_t mode)
{
    _tlsMode = mode;
}

bool SocketClient::connect(const std::string& target)
{
    if (target.empty()) {
        Log::log(Log::ERR, kSocketClientLog, nullptr, 0, "Unable to connect client " + _name + " to an empty address!");
        return false;
    }
    _target = target;
    _currentDelay = 1;
    _reconnectCount = 0;
    try {
        connectStart();
    } catch (const std::exception& e) {
        Log::log(Log::ERR, kSocketClientLog, nullptr, 0, "Failed to connect client " + _name + ": " + e.what());
        return false;
    }
    return true;
}

void SocketClient::deleteGetaddrResults()
{
    if (_resolved)
        freeaddrinfo(_resolved);
    _resolved = nullptr;
    _current = nullptr;
}

void SocketClient::closeAttemptLocked()
{
    delete _attemptWatcher;
    _attemptWatcher = nullptr;
    if (_attemptFd != -1)
        ::close(_attemptFd);
    _attemptFd = -1;
}

void SocketClient::connectStart()
{
    deleteGetaddrResults();
    _timeoutManager.remove(this);

    time_t now = time(nullptr);
    _recentStarts.remove_if([now](time_t t) { return now - t > kFastWindow; });
    if (_recentStarts.size() >= static_cast<size_t>(kFastStarts)) {
        _recentStarts.clear();
        Log::logf(Log::EMERG, kSocketClientLog, nullptr, 0, "Reconnecting too fast - delaying next connect ... (%ld seconds)",
                  static_cast<long>(kFastPause));
        deadline = static_cast<int64_t>(now + kFastPause);
        _timeoutManager.add(this);
        return;
    }
    _recentStarts.push_back(now);

    if (_target.compare(0, kUnixPrefixLen, kUnixPrefix) == 0) {
        std::string path = _target.substr(kUnixPrefixLen);
        sockaddr_un un {};
        un.sun_family = AF_UNIX;
        size_t n = std::min(path.size(), sizeof un.sun_path - 1);
        std::memcpy(un.sun_path, path.data(), n);
        socklen_t len = sizeof un;
        if (n > 0 && un.sun_path[0] == '\0')
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1
                                         + strnlen(un.sun_path + 1, sizeof un.sun_path - 2));
        if (!tryConnect(AF_UNIX, reinterpret_cast<sockaddr*>(&un), len))
            scheduleReconnect();
        return;
    }

    auto [host, port] = StringUtil::addrParseIpPort(_target);
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &_resolved);
    if (rc != 0) {
        _resolved = nullptr;
        char buf[512];
        snprintf(buf, sizeof buf, "[%s] getaddrinfo error: %s", _name.c_str(), gai_strerror(rc));
        throw std::runtime_error(buf);
    }
    for (_current = _resolved; _current; _current = _current->ai_next)
        if (tryConnect(_current->ai_family, _current->ai_addr, _current->ai_addrlen))
            return;
    scheduleReconnect();
}

bool SocketClient::connectNext()
{
    if (!_current || !_current->ai_next) {
        Log::logf(Log::WARNING, kSocketClientLog, nullptr, 0, "[%s] out of resolved addresses -> scheduling next retry.",
                  _name.c_str());
        return false;
    }
    for (_current = _current->ai_next; _current; _current = _current->ai_next)
        if (tryConnect(_current->ai_family, _current->ai_addr, _current->ai_addrlen))
            return true;
    return false;
}

bool SocketClient::tryConnect(int family, const sockaddr* address, unsigned int length)
{
    std::lock_guard<std::mutex> lk(_attemptMtx);
    closeAttemptLocked();
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        char buf[512];
        snprintf(buf, sizeof buf, "[%s] Failed to create socket fd: %s", _name.c_str(), strerror(errno));
        throw std::runtime_error(buf);
    }
    try {
        Socket::makeNonblocking(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    int rc;
    do {
        rc = ::connect(fd, address, static_cast<socklen_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 || errno == EINPROGRESS) {
        _attemptFd = fd;
        deadline = static_cast<int64_t>(time(nullptr) + connectTimeout);
        _timeoutManager.add(this);
        _attemptWatcher = _loop.watchIO(fd, EV_WRITE, [this](int events) { attemptDone(events); });
        return true;
    }
    int err = errno;
    ::close(fd);
    Log::logf(Log::ERR, kSocketClientLog, nullptr, 0, "[%s] Failed to connect socket: %s", _name.c_str(), strerror(err));
    return false;
}

namespace {

// An abstract socket's name begins with a NUL byte, which would end the
// text in a log line: it is shown as "@", as the system's tools write it.
std::string printable(std::string target)
{
    const size_t nul = target.compare(0, kUnixPrefixLen, kUnixPrefix) == 0 ? kUnixPrefixLen : 0;
    if (target.size() > nul && target[nul] == '\0')
        target[nul] = '@';
    return target;
}

} // namespace

std::string SocketClient::currentAddressText() const
{
    if (!_current)
        return printable(_target).substr(_target.compare(0, kUnixPrefixLen, kUnixPrefix) == 0 ? kUnixPrefixLen : 0);
    try {
        return IpAddress(_current->ai_addr);
    } catch (const std::exception&) {
        return std::string();
    }
}

void SocketClient::attemptDone(int)
{
    int fd;
    {
        std::lock_guard<std::mutex> lk(_attemptMtx);
        _timeoutManager.remove(this);
        if (_attemptWatcher)
            _attemptWatcher->stop();
        fd = _attemptFd;
    }
    if (fd == -1)
        return;
    int soError = 0;
    socklen_t len = sizeof soError;
    bool failed = false;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
        Log::logf(Log::ERR, kSocketClientLog, nullptr, 0, "[%s] Failed to check if connected with getsockopt: %s",
                  _name.c_str(), strerror(errno));
        failed = true;
    } else if (soError != 0) {
        Log::logf(Log::ERR, kSocketClientLog, nullptr, 0, "[%s] Failed to connect to '%s (%s)': %s", _name.c_str(),
                  printable(_target).c_str(), currentAddressText().c_str(), strerror(soError));
        failed = true;
    }
    if (failed) {
        if (!connectNext())
            scheduleReconnect();
        return;
    }

    {
        std::lock_guard<std::mutex> lk(_attemptMtx);
        // Deleting our own watcher inside its callback is allowed.
        delete _attemptWatcher;
        _attemptWatcher = nullptr;
        _attemptFd = -1;
    }
    Socket::TlsSocketMode mode =
        _tlsMode == TlsServerRole ? Socket::TlsSocketMode::Server : Socket::TlsSocketMode::Client;
    std::unique_ptr<Socket> sock;
    try {
        sock = std::make_unique<Socket>(_loop, fd, _tls, mode);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // A client that came through is no longer counting towards its limit:
    // otherwise a few panel restarts would use up a finite limit for good.
    _reconnectCount = 0;
    connected(std::move(*sock));
}

void SocketClient::scheduleReconnect()
{
    {
        std::lock_guard<std::mutex> lk(_attemptMtx);
        closeAttemptLocked();
    }
    if (_reconnectLimit != -1) {
        ++_reconnectCount;
        if (_reconnectCount > _reconnectLimit) {
            Log::logf(Log::INFO, kSocketClientLog, nullptr, 0, "[%s] reconnect limit reached", _name.c_str());
            // Without our lock: the owner may start over (connect) or
            // destroy the client from here.
            if (_failureCb)
                _failureCb(*this);
            return;
        }
    }
    Log::logf(Log::INFO, kSocketClientLog, nullptr, 0, "[%s] client reconnecting in %ld seconds to %s", _name.c_str(),
              _currentDelay, printable(_target).c_str());
    deadline = static_cast<int64_t>(time(nullptr) + _currentDelay);
    _timeoutManager.add(this);
    _currentDelay = _currentDelay == 0 ? 2 : _currentDelay * 2;
    if (_currentDelay > _maxDelay)
        _currentDelay = _maxDelay;
}

void SocketClient::timeoutHandler()
{
    _timeoutManager.remove(this);
    bool attemptOpen;
    {
        std::lock_guard<std::mutex> lk(_attemptMtx);
        attemptOpen = _attemptFd != -1;
    }
    if (!attemptOpen) {
        connectStart();
        return;
    }
    // The connect time-out of the open attempt.
    if (!connectNext())
        scheduleReconnect();
}
