#pragma once
// A real HTTP server on a loopback port of its own and plain blocking-free
// clients that talk to it over TCP, for the HTTP connection, request,
// response and error tests. Each test makes its own server (its own loop,
// port 0) and resets the process-wide connection settings.

#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Socket.h"

#include "SocketTestSupport.h"
#include "StdRegex.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace httptest {

inline const bool sigpipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// The settings every test starts from: those of the library.
inline void resetConnectionSettings()
{
    HttpConnection::setMaxConnectionsPerIp(40);
    HttpConnection::setCanonicalHost("");
    HttpConnection::setCanonicalRedirect("");
    HttpConnection::setProxyUrl("");
    HttpConnection::setProxyIpHeader("");
    HttpConnection::setProxyIpFrom("");
    HttpResponse::setServerSoftware("");
}

class Server {
public:
    // Runs for each accepted connection, right after construction: the place
    // for per-connection settings and callbacks. Without one the connection
    // gets a request-complete callback that runs `handler` in place.
    std::function<void(HttpConnection&)> configure;
    HttpConnection::Handler handler;
    HttpConnection::JsonHandler jsonHandler;
    LogFd* accessLog = nullptr;
    // Accepted sockets speak TLS with this context (not owned).
    TlsContext* tls = nullptr;
    std::vector<HttpConnection*> accepted;

    // Each connection routes its requests through `router` and stays for a
    // thousand of them, as a load tool's connection does.
    void route(HttpRouter& router)
    {
        configure = [&router](HttpConnection& c) {
            c.setKeepaliveCount(1000);
            c.setHeaderReadyCb([&router](HttpRequest& r) { return router.preflightRoute(r); });
            c.setRequestCompleteCb([&router](HttpRequest& r) { return router.completeRoute(r); });
        };
    }

    // A server on a loop of its own (Kind::Own) may run on a thread of its
    // own beside other such servers; the shared loop runs on one at a time.
    explicit Server(EventLoop::Kind kind = EventLoop::Kind::Shared) : loop(kind)
    {
        resetConnectionSettings();
        Socket::init(loop);
        HttpConnection::init(loop);
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (_fd < 0)
            throw std::runtime_error("socket failed");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(_fd, 128) != 0)
            throw std::runtime_error("bind/listen failed");
        socklen_t len = sizeof(a);
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        _watcher = loop.watchIO(_fd, 1, [this](int) { acceptOne(); });
    }
    ~Server()
    {
        delete _watcher;
        ::close(_fd);
        resetConnectionSettings();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    size_t openConnections() const { return manager.openConnections(); }

    EventLoop loop;
    ConnectionManager manager{&loop};
    uint16_t port = 0;

private:
    void acceptOne()
    {
        // As the library's listener does: the peer's address comes with the
        // connection, so that a peer that resets at once keeps it.
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof(peer);
        int fd = ::accept4(_fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        Socket socket(loop, fd, reinterpret_cast<const sockaddr*>(&peer), peerLen, tls);
        auto* c = new HttpConnection(&manager, std::move(socket), accessLog);
        manager.registerConnection(c);
        accepted.push_back(c);
        c->setKeepaliveTimeout(15);
        if (configure) {
            configure(*c);
        } else {
            c->setRequestCompleteCb([this](HttpRequest& r) {
                HttpConnection::runHandler(r, handler, jsonHandler, {});
                return Http::HANDLED;
            });
        }
    }

    int _fd = -1;
    EventWatcherIO* _watcher = nullptr;
};

struct Response {
    std::string raw; // head and body as received
    std::string head; // up to and including the empty line
    int status = 0;
    std::string statusLine;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body; // de-chunked
};

inline std::string lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The head with the Date value replaced, for byte-exact comparisons.
inline std::string stableHead(const std::string& head)
{
    return std::regex_replace(head, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: *\r\n");
}

class Client {
public:
    explicit Client(Server& server)
        : _server(server)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(server.port);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            throw std::runtime_error(std::string("connect: ") + strerror(errno));
        ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK);
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void close()
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }

    // Writes everything, letting the server's loop run while the socket
    // buffers are full. False when the server closed the connection first.
    bool send(const std::string& data)
    {
        size_t off = 0;
        bool ok = qvtest::runUntil(
            _server.loop,
            [&] {
                while (off < data.size()) {
                    ssize_t n = ::send(_fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
                    if (n > 0) {
                        off += static_cast<size_t>(n);
                        continue;
                    }
                    if (n < 0 && (errno == EAGAIN || errno == EINTR))
                        return false;
                    _sendFailed = true;
                    return true;
                }
                return true;
            },
            30.0);
        return ok && !_sendFailed;
    }

    // Reads what is there; notes the end of the stream.
    void pump()
    {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(_fd, buf, sizeof(buf), 0);
            if (n > 0) {
                received.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == ECONNRESET)
                reset = true;
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                eof = true;
            return;
        }
    }

    bool waitFor(const std::function<bool()>& pred, double seconds = testsupport::kWaitSeconds)
    {
        return qvtest::runUntil(
            _server.loop,
            [&] {
                pump();
                return pred();
            },
            seconds);
    }

    // The next complete response, or nothing when none arrived in time.
    // headOnly: the answer to a HEAD request (no body whatever it announces).
    std::optional<Response> next(bool headOnly = false, double seconds = testsupport::kWaitSeconds)
    {
        std::optional<Response> r;
        waitFor(
            [&] {
                if (!r)
                    r = parse(headOnly);
                return r.has_value() || eof;
            },
            seconds);
        if (!r)
            r = parse(headOnly);
        return r;
    }

    // Waits until the server has closed the connection (or the time is up).
    bool waitClosed(double seconds = testsupport::kWaitSeconds)
    {
        return waitFor([&] { return eof; }, seconds);
    }

    std::string received; // bytes not yet taken by next()
    bool eof = false;
    // The stream ended with a reset rather than in order.
    bool reset = false;
    int fd() const { return _fd; }

private:
    std::optional<Response> parse(bool headOnly)
    {
        size_t end = received.find("\r\n\r\n");
        if (end == std::string::npos)
            return std::nullopt;
        Response r;
        r.head = received.substr(0, end + 4);
        size_t lineEnd = r.head.find("\r\n");
        r.statusLine = r.head.substr(0, lineEnd);
        size_t sp = r.statusLine.find(' ');
        if (sp != std::string::npos)
            r.status = std::atoi(r.statusLine.c_str() + sp + 1);
        size_t pos = lineEnd + 2;
        while (pos < end) {
            size_t e = r.head.find("\r\n", pos);
            std::string line = r.head.substr(pos, e - pos);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                r.headers[lower(line.substr(0, colon))] = value;
            }
            pos = e + 2;
        }
        size_t bodyStart = end + 4;
        size_t used = bodyStart;
        // 1xx answers never carry a body; after a 101 the bytes belong to the
        // new protocol.
        bool interim = r.status >= 100 && r.status < 200;
        if (headOnly || interim || r.status == 304 || r.status == 204) {
            if (r.headers.count("content-length") && !headOnly && !interim && r.status != 304) {
                size_t n = std::stoul(r.headers["content-length"]);
                if (received.size() < bodyStart + n)
                    return std::nullopt;
                r.body = received.substr(bodyStart, n);
                used = bodyStart + n;
            }
        } else if (r.headers.count("transfer-encoding")) {
            size_t p = bodyStart;
            for (;;) {
                size_t e = received.find("\r\n", p);
                if (e == std::string::npos)
                    return std::nullopt;
                size_t n = std::stoul(received.substr(p, e - p), nullptr, 16);
                if (received.size() < e + 2 + n + 2)
                    return std::nullopt;
                r.body += received.substr(e + 2, n);
                p = e + 2 + n + 2;
                if (n == 0)
                    break;
            }
            used = p;
        } else if (r.headers.count("content-length")) {
            size_t n = std::stoul(r.headers["content-length"]);
            if (received.size() < bodyStart + n)
                return std::nullopt;
            r.body = received.substr(bodyStart, n);
            used = bodyStart + n;
        } else {
            if (!eof)
                return std::nullopt;
            r.body = received.substr(bodyStart);
            used = received.size();
        }
        r.raw = received.substr(0, used);
        received.erase(0, used);
        return r;
    }

    Server& _server;
    int _fd = -1;
    bool _sendFailed = false;
};

// A keep-alive client that waits for each answer, as a load tool does.
class BlockingClient {
public:
    explicit BlockingClient(uint16_t port)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect failed");
        timeval tv{10, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~BlockingClient() { ::close(_fd); }

    // The body of the answer, "" when none came whole. extraHeaders are
    // whole lines, each ending in CRLF.
    std::string get(const std::string& path, const std::string& extraHeaders = "")
    {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extraHeaders + "\r\n";
        if (::send(_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return "";
        for (;;) {
            const size_t head = _in.find("\r\n\r\n");
            if (head != std::string::npos) {
                const size_t at = _in.find("Content-Length: ");
                if (at != std::string::npos && at < head) {
                    const size_t length = std::stoul(_in.substr(at + 16));
                    if (_in.size() >= head + 4 + length) {
                        std::string body = _in.substr(head + 4, length);
                        _in.erase(0, head + 4 + length);
                        return body;
                    }
                }
            }
            char buf[4096];
            const ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
            if (n <= 0)
                return "";
            _in.append(buf, static_cast<size_t>(n));
        }
    }

private:
    int _fd = -1;
    std::string _in;
};

} // namespace httptest
