// The server side of bench/http_bench.sh: one loop thread serving a tiny
// routed GET ("/tiny"), the same answer from job-queue workers ("/worker",
// the way the panel runs its routes) and static files below a directory
// ("/static/**"), over plain HTTP and, with a certificate, over HTTPS on a
// second port. The script builds it (bench/http_bench.cmake, with the
// panel's job queue and its worker classes) in a Release tree.
//
// Usage: http_bench_server PORT DOCROOT [WORKERS [TLSPORT CERT KEY]]
// with LOOPS=N in the environment for N loop threads (default 1).

#include "server/Process/QvServerJobQueue.h"

#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/ListenSocket.h"
#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpHandlers.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Util/TlsContext.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile sig_atomic_t stopRequested = 0;

void onSignal(int)
{
    stopRequested = 1;
}

void tiny(HttpRequest& r)
{
    HttpResponse res(r);
    res.contentType("text/plain");
    res.add(std::string("hello\n"));
    r.answer(res);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4 && argc != 7) {
        std::fprintf(stderr, "usage: %s PORT DOCROOT [WORKERS [TLSPORT CERT KEY]]\n", argv[0]);
        return 2;
    }
    const std::string docroot = argv[2];
    const unsigned workers = argc >= 4 ? static_cast<unsigned>(std::atoi(argv[3])) : 0;
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);

    // Made before the connections and gone after them: they reach it.
    std::unique_ptr<TlsContext> tls;
    if (argc == 7) {
        tls = std::make_unique<TlsContext>(TlsContext::SERVER);
        tls->alpn({"http/1.1"});
        tls->cert(std::string(argv[5]));
        tls->key(std::string(argv[6]));
    }

    // LOOPS (environment, default 1): loop threads, each with its own
    // connections and its own listener on the same ports (SO_REUSEPORT),
    // the way a server with more than one loop spreads its clients.
    const char* loopsSetting = std::getenv("LOOPS");
    const unsigned loopCount = loopsSetting ? std::max(1, std::atoi(loopsSetting)) : 1;
    // Every wrk connection comes from 127.0.0.1; the per-address limit would
    // turn connections above it away, which nginx does not do.
    HttpConnection::setMaxConnectionsPerIp(0);

    struct Loop {
        explicit Loop(EventLoop::Kind kind) : loop(kind), manager(&loop) {}
        EventLoop loop;
        ConnectionManager manager;
        std::unique_ptr<ListenSocket> plain;
        std::unique_ptr<ListenSocket> secure;
        EventWatcherTimer* tick = nullptr;
    };
    std::vector<std::unique_ptr<Loop>> loops;
    loops.push_back(std::make_unique<Loop>(EventLoop::Kind::Shared));
    for (unsigned i = 1; i < loopCount; ++i)
        loops.push_back(std::make_unique<Loop>(EventLoop::Kind::Own));

    std::unique_ptr<QvServerJobQueue> jobQueue;
    if (workers) {
        jobQueue = std::make_unique<QvServerJobQueue>(&loops.front()->loop, workers, workers, workers);
        jobQueue->run([] { return std::make_unique<QvServerJobQueueWorker>(); });
    }
    QvServerJobQueue* jq = jobQueue.get();
    HttpRouter router([jq](HttpRequest& r) { jq->push(static_cast<Request*>(&r)); });
    router.get("/tiny", false, tiny);
    if (jq)
        router.get("/worker", true, tiny);
    // The rest of the path is taken below DOCROOT/static, where nginx's
    // root finds the same file.
    const std::string staticDir = docroot + "/static";
    router.get("/static/**", false, [&staticDir](HttpRequest& r) { HttpHandlers::fileHandler(r, staticDir, false); });

    for (auto& l : loops) {
        ConnectionManager* manager = &l->manager;
        // Accepted as the panel accepts them, through its listener.
        auto serve = [manager, &router](Socket&& socket) {
            auto* conn = new HttpConnection(manager, std::move(socket), nullptr);
            manager->registerConnection(conn);
            conn->setKeepaliveCount(1000);
            // Long enough for the idle connections of the scaling row.
            conn->setKeepaliveTimeout(600);
            conn->setHeaderReadyCb([&router](HttpRequest& r) { return router.preflightRoute(r); });
            conn->setRequestCompleteCb([&router](HttpRequest& r) { return router.completeRoute(r); });
        };
        l->plain = std::make_unique<ListenSocket>("127.0.0.1", argv[1]);
        l->plain->listen(l->loop, serve, nullptr);
        if (tls) {
            l->secure = std::make_unique<ListenSocket>("127.0.0.1", argv[4]);
            l->secure->listen(l->loop, serve, tls.get());
        }
        // Stops within a second of a signal: the timer wakes the loop.
        l->tick = l->loop.watchTimer(1.0, [](int) {}, true, true);
    }
    std::vector<std::thread> threads;
    for (size_t i = 1; i < loops.size(); ++i)
        threads.emplace_back([&l = *loops[i]] {
            while (!stopRequested)
                l.loop.run();
        });
    while (!stopRequested)
        loops.front()->loop.run();
    for (auto& t : threads)
        t.join();
    for (auto& l : loops) {
        delete l->tick;
        if (l->secure)
            l->secure->close();
        l->plain->close();
    }
    if (jobQueue)
        jobQueue->stop();
    return 0;
}
