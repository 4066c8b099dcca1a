/*
 * Accepts loopback connections on a thread of its own and gives them the one kind of answer chosen
 * at construction. serve() takes them one after another: it reads the request head, records it,
 * then answers and closes, or in Hang mode keeps the socket. Its loops go through wait(), which
 * also watches the _stop eventfd, so one write by the destructor ends them. Meanwhile the test
 * thread may read the atomic connection counter and, under _mtx, the request list.
 */
#pragma once
// A web server of one kind of answer on 127.0.0.1 for tests of what a
// client does with a site: a page, a redirect, no answer at all, or a page
// without end. It records the request line and Host header of each
// request and counts connections; it ends with the test, whatever the
// client still holds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tinysite {

class TinySite {
public:
    // The mode decides what the content string means: the body for Page, the Location value for
    // Redirect. Hang and Endless don't use it.
    enum class Mode { Page, Redirect, Hang, Endless };

    explicit TinySite(Mode mode, std::string content = "") : _mode(mode), _content(std::move(content))
    {
        _listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // sin_port stays 0, so the kernel picks a free port and tests beside one another don't
        // collide; getsockname then tells which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (_listen < 0 || ::bind(_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::listen(_listen, 64) != 0 || ::getsockname(_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen");
        _port = ntohs(a.sin_port);
        _stop = ::eventfd(0, EFD_CLOEXEC);
        // Started last: serve() uses both descriptors at once, without a lock.
        _thread = std::thread([this] { serve(); });
    }
    ~TinySite()
    {
        uint64_t one = 1;
        (void)!::write(_stop, &one, sizeof(one));
        // _held belongs to the thread until this join; closing any descriptor earlier would pull
        // it from under serve().
        _thread.join();
        for (int fd : _held)
            ::close(fd);
        ::close(_listen);
        ::close(_stop);
    }
    TinySite(const TinySite&) = delete;
    TinySite& operator=(const TinySite&) = delete;

    uint16_t port() const { return _port; }
    int connections() const { return _connections.load(); }
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(_mtx);
        return _requests;
    }

private:
    // Readable, or false when the test ends first.
    bool wait(int fd, short events, int ms)
    {
        // False on a timeout too; ms of -1 waits without limit. Nothing reads _stop, so once
        // written it stays readable and fails later waits as well. A hangup or error counts as
        // ready, so that the caller's read or send reports it.
        pollfd p[2] = {{fd, events, 0}, {_stop, POLLIN, 0}};
        return ::poll(p, 2, ms) > 0 && !(p[1].revents & POLLIN) && (p[0].revents & (events | POLLHUP | POLLERR));
    }

    void serve()
    {
        while (wait(_listen, POLLIN, -1)) {
            const int fd = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // Counted before the head is read, so connections() can run ahead of requests(). A
            // client that sends nothing still gets an entry, an empty one.
            ++_connections;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && wait(fd, POLLIN, 5000)) {
                const ssize_t n = ::read(fd, buf, sizeof(buf));
                if (n <= 0)
                    break;
                head.append(buf, static_cast<size_t>(n));
            }
            record(head);
            if (_mode == Mode::Hang) {
                _held.push_back(fd);
                continue;
            }
            answer(fd);
            ::close(fd);
        }
    }

    void record(const std::string& head)
    {
        std::string line = head.substr(0, head.find("\r\n"));
        // "GET /a HTTP/1.1" with "Host: x:80" becomes "GET /a HTTP/1.1 @x:80": the match is at 15,
        // the value starts 8 further at 23 and ends at 27. The match is case-sensitive.
        const size_t host = head.find("\r\nHost: ");
        if (host != std::string::npos)
            line += " @" + head.substr(host + 8, head.find("\r\n", host + 8) - host - 8);
        std::lock_guard<std::mutex> lock(_mtx);
        _requests.push_back(line);
    }

    void send(int fd, const std::string& data)
    {
        size_t done = 0;
        while (done < data.size() && wait(fd, POLLOUT, 5000)) {
            // A client that has gone must give an error here, not a SIGPIPE that kills the test
            // program.
            const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    void answer(int fd)
    {
        if (_mode == Mode::Redirect) {
            send(fd, "HTTP/1.1 302 Found\r\nLocation: " + _content + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        if (_mode == Mode::Page) {
            send(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(_content.size()) +
                         "\r\nConnection: close\r\n\r\n" + _content);
            return;
        }
        // A page that says it is a gigabyte long and keeps coming until the
        // browser goes.
        send(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1073741824\r\n\r\n<html><body>");
        const std::string chunk(65536, 'x');
        size_t sent = 0;
        // 1u << 30 is the announced length, reached after 16384 full chunks.
        while (sent < (1u << 30) && wait(fd, POLLOUT, 10000)) {
            const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
    }

    Mode _mode;
    std::string _content;
    int _listen = -1;
    int _stop = -1;
    uint16_t _port = 0;
    std::thread _thread;
    std::vector<int> _held;
    std::atomic<int> _connections{0};
    mutable std::mutex _mtx;
    std::vector<std::string> _requests;
};

} // namespace tinysite
