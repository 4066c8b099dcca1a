#include "libtessel/Socket/ListenSocket.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr unsigned char kListenSocketLog = 1;
// A panel restart brings every agent back within the same second: with a
// queue of 128, a thousand logins overflowed it, and the kernel's dropped
// handshakes came back only with its SYN retries (1, 3, 7 seconds). The
// kernel caps the value at net.core.somaxconn (4096 by default).
constexpr int kBacklog = 4096;

// Where the serving process keeps its listening descriptors: near the top
// of its descriptor table, above every connection it accepts (each takes the
// lowest free number). The kernel closes a killed process's descriptors from
// the highest down; a listener below its connections stayed in the listening
// state while they closed (a thousand agents' links took a tenth of a
// second), and an agent that reconnects at once when its link goes was let
// into the queue of a listener that nobody would serve, then reset in its
// handshake. Above them it is closed first, and such an agent is refused at
// the port and tries again later. Capped, since the table is as large as
// its highest descriptor and is copied by every fork.
constexpr rlim_t kTopDescriptor = 65536;
// Room for every listener of a process below the top.
constexpr rlim_t kListenerRoom = 64;

std::string sysErr()
{
    return strerror(errno);
}

struct AddrinfoFree {
    void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

} // namespace

void ListenSocket::initSocket(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        throw std::runtime_error("get socket flags error: " + sysErr());
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        throw std::runtime_error("set nonblocking error: " + sysErr());
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    // Report a TCP connection only once the peer has sent something; fails
    // harmlessly on UNIX sockets.
    (void)setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);
}

int ListenSocket::moveToTop(int fd)
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return fd;
    const rlim_t top = limit.rlim_cur == RLIM_INFINITY ? kTopDescriptor : std::min(limit.rlim_cur, kTopDescriptor);
    if (top < 2 * kListenerRoom || static_cast<rlim_t>(fd) >= top - kListenerRoom)
        return fd;
    // Where that fails (the room taken), the descriptor stays where it is:
    // it still serves, only without the order at a kill.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(top - kListenerRoom));
    if (moved < 0)
        return fd;
    ::close(fd);
    return moved;
}

void ListenSocket::closeDescriptors()
{
    for (int fd : _fds)
        ::close(fd);
    _fds.clear();
}

ListenSocket::ListenSocket(const std::string& host, const std::string& port)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host == "*" ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0)
        throw std::runtime_error("getaddrinfo(" + host + ") failed: " + gai_strerror(rc));
    std::unique_ptr<addrinfo, AddrinfoFree> results(found);
    try {
        for (addrinfo* ai = found; ai; ai = ai->ai_next) {
            // Close-on-exec: programs run by the system (the certificate
            // module, shell commands) must not inherit the listeners.
            int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
            if (fd < 0)
                throw std::runtime_error("Can't create listen socket: " + sysErr());
            _fds.push_back(fd);
            if (ai->ai_family == AF_INET6) {
                // Leaves the IPv4 port to the IPv4 wildcard bound next to it.
                int one = 1;
                if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
                    throw std::runtime_error("setsockopt(IPV6_V6ONLY) failed: " + sysErr());
            }
            initSocket(fd);
            char text[INET6_ADDRSTRLEN];
            const void* src = ai->ai_family == AF_INET6
                                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
            if (!inet_ntop(ai->ai_family, src, text, sizeof text))
                throw std::runtime_error("inet_ntop() failed: '" + host + ":" + port + "': " + sysErr());
            std::string entry;
            if (ai->ai_family == AF_INET6) {
                entry.append("[").append(text).append("]");
            } else {
                entry.append(text);
            }
            entry.append(":").append(port);
            if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0)
                throw std::runtime_error("bind() failed: '" + entry + "': " + sysErr());
            _names.push_back(entry);
        }
    } catch (...) {
        closeDescriptors();
        throw;
    }
}

ListenSocket::ListenSocket(const std::string& path, unsigned int mode, const std::string& user,
                           const std::string& group)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("Can't create listen socket: " + sysErr());
    _fds.push_back(fd);
    try {
        initSocket(fd);

        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (!user.empty()) {
            std::tie(uid, gid) = Util::getpwnam(user);
            if (!group.empty())
                gid = Util::getgrnam(group);
        }

        bool abstract = !path.empty() && path[0] == '\0';
        if (!abstract) {
            // lstat: a link at the path is not a socket of ours either.
            struct stat st {};
            if (lstat(path.c_str(), &st) != 0) {
                if (errno != ENOENT)
                    throw std::runtime_error("Error while checking for socket file: " + sysErr());
            } else if (!S_ISSOCK(st.st_mode)) {
                throw std::runtime_error("A non-socket file already exists at " + path);
            } else if (st.st_uid != geteuid() && st.st_uid != uid) {
                throw std::runtime_error("Existing socket file belongs to another user: " + path);
            } else if (st.st_gid != getegid() && st.st_gid != gid) {
                throw std::runtime_error("Existing socket file belongs to another group: " + path);
            } else {
                Log::log(Log::INFO, kListenSocketLog, nullptr, 0, "removing existing socket file at " + path);
                if (unlink(path.c_str()) != 0)
                    throw std::runtime_error("Error while removing existing socket file: " + sysErr());
            }
        }

        sockaddr_un un {};
        un.sun_family = AF_UNIX;
        if (path.size() >= sizeof un.sun_path)
            throw std::runtime_error("Path for AF_UNIX socket too long");
        std::memcpy(un.sun_path, path.data(), path.size());
        socklen_t len = sizeof un;
        if (abstract) {
            size_t nameLen = strnlen(un.sun_path + 1, sizeof un.sun_path - 1);
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + nameLen);
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&un), len) != 0)
            throw std::runtime_error("bind() failed: (" + path + "): " + sysErr());
        _names.push_back(path);

        // Neither call follows a link that someone might have put in place of
        // the new socket file since the bind.
        if (mode != 0 && fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0)
            throw std::runtime_error("Failed to change mode of socket (" + path + "): " + sysErr());
        if (!user.empty() && lchown(path.c_str(), uid, gid) != 0)
            throw std::runtime_error("Failed to change uid & gid of socket (" + path + "): " + sysErr());
        _removeSocketFile = true;
    } catch (...) {
        closeDescriptors();
        throw;
    }
}

ListenSocket::~ListenSocket()
{
    close();
}

void ListenSocket::listen(EventLoop& loop, std::function<void(Socket&&)> callback, TlsContext* tls)
{
    _acceptCb = std::move(callback);
    _tls = tls;
    for (int& fd : _fds) {
        fd = moveToTop(fd);
        if (::listen(fd, kBacklog) != 0)
            throw std::runtime_error("listen() failed: " + sysErr());
        _watchers.push_back(loop.watchIO(fd, EV_READ, [this, fd](int events) { acceptCallback(fd, events); }));
    }
}

void ListenSocket::close()
{
    delete _resumeTimer;
    _resumeTimer = nullptr;
    _paused = false;
    for (EventWatcherIO* w : _watchers)
        delete w;
    _watchers.clear();
    closeDescriptors();
}

void ListenSocket::remove()
{
    if (!_removeSocketFile || _names.empty() || _names.front().empty() || _names.front()[0] == '\0')
        return;
    if (unlink(_names.front().c_str()) != 0)
        Log::logf(Log::ERR, kListenSocketLog, nullptr, 0, "Error while deleting socket file %s: %s", _names.front().c_str(),
                  strerror(errno));
    _removeSocketFile = false;
}

void ListenSocket::acceptCallback(int fd, int events)
{
    if (!(events & EV_READ) || _watchers.empty())
        return;
    EventLoop* loop = _watchers.front()->getLoop();
    // One connection per event; the level-triggered watcher reports the next.
    sockaddr_storage peer {};
    socklen_t peerLen = sizeof peer;
    int nfd = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (nfd < 0) {
        int err = errno;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            // The connection stays pending and would wake the watcher
            // again at once.
            pause(err);
            return;
        }
        // A connection reset before it was taken, or a signal: the next
        // one is not affected.
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)
            Log::logf(Log::INFO, kListenSocketLog, nullptr, 0, "accept() failed (%d): %s", err, strerror(err));
        return;
    }
    std::unique_ptr<Socket> sock;
    try {
        sock = std::make_unique<Socket>(*loop, nfd, reinterpret_cast<const sockaddr*>(&peer), peerLen, _tls,
                                        Socket::TlsSocketMode::Default);
    } catch (...) {
        ::close(nfd);
        throw;
    }
    _acceptCb(std::move(*sock));
}

void ListenSocket::pause(int err)
{
    if (_watchers.empty())
        return;
    // One line per episode. Under lasting pressure every closed connection
    // lets one more in before the next failure, so an episode ends only
    // after a quiet spell, not with the next accepted connection.
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const double now = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    if (!_refused || now - _lastRefusal >= refusalQuietSeconds)
        Log::logf(Log::INFO, kListenSocketLog, nullptr, 0, "accept() failed (%d): %s", err, strerror(err));
    _refused = true;
    _lastRefusal = now;
    _paused = true;
    for (EventWatcherIO* w : _watchers)
        w->stop();
    if (!_resumeTimer) {
        _resumeTimer = _watchers.front()->getLoop()->watchTimer(
            pauseSeconds, [this](int) { resume(); }, false, false);
    }
    _resumeTimer->set(pauseSeconds);
}

void ListenSocket::resume()
{
    if (!_paused)
        return;
    _paused = false;
    if (_resumeTimer)
        _resumeTimer->stop();
    for (EventWatcherIO* w : _watchers)
        w->start();
}
