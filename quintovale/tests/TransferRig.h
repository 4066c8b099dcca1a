#pragma once
// Both ends of transfer connections in one process, over real sockets: the
// panel's HTTP server with parked requests, its transfer socket (an abstract
// Unix socket, as the panel's own agent uses) and the agent's transfer
// clients, all on one event loop that runs on a thread of its own. Browsers
// and hostile peers are blocking sockets (or curl) of the test's thread.

#include "HttpTestSupport.h"
#include "SocketTestSupport.h"

#include "agent/transfer/TransferClient.h"
#include "server/Agents/QvcpHttpStorage.h"
#include "server/Agents/TransferConnection.h"

#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/ListenSocket.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Socket/SocketClient.h"

#include <atomic>
#include <chrono>
#include <future>
#include <poll.h>
#include <sys/un.h>
#include <thread>

namespace transfertest {

template <class F>
bool waitFor(F cond, double seconds = testsupport::kWaitSeconds)
{
    return testsupport::waitUntil(cond, seconds);
}

// Task id and random number of a parked request.
struct Parked {
    uint32_t id = 0;
    uint32_t random = 0;
};

class Rig {
public:
    Rig()
    {
        QvcpTask::init(http.loop);
        TransferConnection::init(http.loop);
        SocketClient::init(http.loop);
        static std::atomic<int> serial{0};
        name = std::string(1, '\0') + "qvtest-transfer-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        listener = std::make_unique<ListenSocket>(name, 0, "", "");
        listener->listen(
            http.loop, [this](Socket&& s) { TransferConnection::accept(&http.manager, std::move(s)); }, nullptr);
        TransferClient::init(&http.loop, nullptr, "socket:" + name);
        http.handler = [this](HttpRequest& r) {
            if (handler)
                handler(r);
        };
        // An upload is parked as soon as its head is read, and its body
        // waits unread (QUEUED pauses the input) until the transfer's
        // consumer takes it over.
        http.configure = [this](HttpConnection& c) {
            c.setHeaderReadyCb([this](HttpRequest& r) {
                if (r.getMethod() != Http::PUT)
                    return Http::HANDLED;
                park(r, QvcpHttpStorage::Upload, 30);
                return Http::QUEUED;
            });
            c.setRequestCompleteCb([this](HttpRequest& r) {
                HttpConnection::runHandler(r, http.handler, http.jsonHandler, {});
                return Http::HANDLED;
            });
        };
        _thread = std::thread([this] {
            while (!_stop)
                http.loop.run();
        });
    }
    ~Rig()
    {
        _stop = true;
        http.loop.wakeup();
        _thread.join();
        TransferClient::cleanup();
        TransferClient::init(nullptr, nullptr, "");
        {
            // Tasks left by a failed test go while their requests live.
            std::map<uint32_t, std::unique_ptr<QvcpTask>> left;
            {
                std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
                left.swap(QvcpTask::_tasksList);
                QvcpTask::_hadTaskList.clear();
            }
        }
        listener->close();
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Runs fn on the loop thread and returns its result.
    template <class F>
    auto onLoop(F fn) -> decltype(fn())
    {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        http.loop.watchAsync([&task] { task(); }, true)->trigger();
        http.loop.wakeup();
        return result.get();
    }

    // The handler parks each request as a download (or upload) and records
    // its task.
    void parkRequests(QvcpHttpStorage::Mode mode, double timeout = 30)
    {
        handler = [this, mode, timeout](HttpRequest& r) { park(r, mode, timeout); };
    }
    void park(HttpRequest& r, QvcpHttpStorage::Mode mode, double timeout)
    {
        auto& task = QvcpTask::newTask<QvcpHttpStorage>(r, timeout);
        task.mode = mode;
        task.response.addHeader("Content-Disposition", "attachment; filename=\"x.bin\"");
        std::lock_guard<std::mutex> lock(_mtx);
        parked.push_back({task.getId(), task.getRandom()});
    }
    size_t parkedCount()
    {
        std::lock_guard<std::mutex> lock(_mtx);
        return parked.size();
    }
    bool waitParked(size_t n, Parked* last = nullptr)
    {
        bool ok = waitFor([&] {
            std::lock_guard<std::mutex> lock(_mtx);
            return parked.size() >= n;
        });
        if (ok && last) {
            std::lock_guard<std::mutex> lock(_mtx);
            *last = parked[n - 1];
        }
        return ok;
    }

    // A raw peer of the transfer socket.
    int connectTransfer() const
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, name.data(), name.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size()))
            != 0)
            throw std::runtime_error(std::string("connect: ") + strerror(errno));
        return fd;
    }

    httptest::Server http;
    std::string name;
    std::unique_ptr<ListenSocket> listener;
    std::function<void(HttpRequest&)> handler;
    std::vector<Parked> parked;

private:
    std::mutex _mtx;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// A blocking TCP client of the rig's HTTP server.
class Browser {
public:
    explicit Browser(uint16_t port)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            throw std::runtime_error(std::string("connect: ") + strerror(errno));
    }
    ~Browser() { close(); }
    void close()
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }
    bool send(const std::string& data) { return sendAll(_fd, data); }
    int fd() const { return _fd; }

    // Everything until the server closes or the answer is complete
    // (Content-Length or the last chunk).
    httptest::Response answer(double seconds = 30)
    {
        std::string raw;
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!complete(raw) && std::chrono::steady_clock::now() < end) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[65536];
            ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            raw.append(buf, static_cast<size_t>(n));
        }
        return parse(raw);
    }

    static bool sendAll(int fd, const std::string& data)
    {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    static httptest::Response parse(const std::string& raw)
    {
        httptest::Response r;
        r.raw = raw;
        size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos)
            return r;
        r.head = raw.substr(0, end + 4);
        r.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
        size_t line = r.head.find("\r\n") + 2;
        while (line < end) {
            size_t next = r.head.find("\r\n", line);
            std::string h = r.head.substr(line, next - line);
            size_t colon = h.find(':');
            if (colon != std::string::npos)
                r.headers[httptest::lower(h.substr(0, colon))] = h.substr(h.find_first_not_of(' ', colon + 1));
            line = next + 2;
        }
        std::string body = raw.substr(end + 4);
        if (r.headers["transfer-encoding"] == "chunked") {
            size_t pos = 0;
            while (pos < body.size()) {
                size_t eol = body.find("\r\n", pos);
                if (eol == std::string::npos)
                    break;
                size_t len = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
                r.body += body.substr(eol + 2, len);
                pos = eol + 2 + len + 2;
                if (len == 0)
                    break;
            }
        } else {
            r.body = body;
        }
        return r;
    }

private:
    static bool complete(const std::string& raw)
    {
        size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos)
            return false;
        std::string head = httptest::lower(raw.substr(0, end));
        if (head.rfind("http/1.1 204", 0) == 0)
            return true;
        size_t cl = head.find("content-length:");
        if (cl != std::string::npos)
            return raw.size() >= end + 4 + std::stoul(head.substr(cl + 15));
        if (head.find("transfer-encoding: chunked") != std::string::npos)
            return raw.find("\r\n0\r\n\r\n", end) != std::string::npos;
        return false;
    }

    int _fd = -1;
};

// Reads until the peer closes (true) or the deadline passes (false).
inline bool closedByPeer(int fd, double seconds = 30)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
    }
    return false;
}

} // namespace transfertest
