// The server side of bench/http_bench.sh: one loop thread serving a tiny
// routed GET ("/tiny") and static files below a directory ("/static/**"),
// the way the panel serves them. Not built by CMake: the script compiles it
// against the Release library.
//
// Usage: http_bench_server PORT DOCROOT

#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpHandlers.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Socket.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stopRequested = 0;

void onSignal(int)
{
    stopRequested = 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT DOCROOT\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string docroot = argv[2];
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);

    EventLoop loop;
    Socket::init(loop);
    HttpConnection::init(loop);
    // Every wrk connection comes from 127.0.0.1; the per-address limit would
    // turn connections above it away, which nginx does not do.
    HttpConnection::setMaxConnectionsPerIp(0);
    ConnectionManager manager(&loop);

    HttpRouter router({});
    router.get("/tiny", false, [](HttpRequest& r) {
        HttpResponse res(r);
        res.contentType("text/plain");
        res.add(std::string("hello\n"));
        r.answer(res);
    });
    // The rest of the path is taken below DOCROOT/static, where nginx's
    // root finds the same file.
    const std::string staticDir = docroot + "/static";
    router.get("/static/**", false, [&staticDir](HttpRequest& r) { HttpHandlers::fileHandler(r, staticDir, false); });

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 1024) != 0) {
        std::perror("bind/listen");
        return 1;
    }
    EventWatcherIO* acceptor = loop.watchIO(fd, 1, [&](int) {
        for (;;) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            auto* conn = new HttpConnection(&manager, Socket(loop, c), nullptr);
            manager.registerConnection(conn);
            conn->setKeepaliveCount(1000);
            conn->setHeaderReadyCb([&router](HttpRequest& r) { return router.preflightRoute(r); });
            conn->setRequestCompleteCb([&router](HttpRequest& r) { return router.completeRoute(r); });
        }
    });
    // Stops within a second of a signal: the timer wakes the loop.
    EventWatcherTimer* tick = loop.watchTimer(1.0, [](int) {}, true, true);
    while (!stopRequested)
        loop.run();
    delete tick;
    delete acceptor;
    ::close(fd);
    return 0;
}
