#pragma once
// The test server of HttpTestSupport.h with its connections routed as the
// programs route theirs, and the job queue of the tests: what a request of
// a flagged route meets on its way to a worker, without a program around.

#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"

#include "HttpTestSupport.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace httptest {

// A server whose connections route through the router.
class RoutedServer {
public:
    explicit RoutedServer(std::function<void(HttpRequest&)> invoker = {})
        : router(std::move(invoker))
    {
        server.configure = [this](HttpConnection& c) {
            c.setHeaderReadyCb([this](HttpRequest& r) { return router.preflightRoute(r); });
            c.setRequestCompleteCb([this](HttpRequest& r) { return router.completeRoute(r); });
        };
    }
    Server server;
    HttpRouter router;
};

// The job queue of the tests: one worker thread that runs execJobqueue for
// every queued request, in order; of the kind the test needs (one whose
// system calls are counted, say).
template <class Thread>
class BasicWorker {
public:
    BasicWorker()
        : _thread([this] { run(); })
    {
    }
    ~BasicWorker()
    {
        {
            std::lock_guard<std::mutex> lk(_mtx);
            _stop = true;
        }
        _cv.notify_all();
        _thread.join();
    }
    void push(HttpRequest& r)
    {
        std::lock_guard<std::mutex> lk(_mtx);
        phases.push_back(r.isPreflightPhase());
        _queue.push_back(&r);
        _cv.notify_all();
    }
    // Returns once every queued request has run to its end, clean-up
    // spooled: a test that ends with its server gone first would have the
    // worker's last spool meet a manager being destroyed.
    void drain()
    {
        std::unique_lock<std::mutex> lk(_mtx);
        _idle.wait(lk, [this] { return _queue.empty() && !_running; });
    }
    std::thread::id id() const { return _thread.get_id(); }
    Thread& thread() { return _thread; }
    std::vector<bool> phases; // the request's preflight flag at each hand-over

private:
    void run()
    {
        for (;;) {
            HttpRequest* r = nullptr;
            {
                std::unique_lock<std::mutex> lk(_mtx);
                _cv.wait(lk, [this] { return _stop || !_queue.empty(); });
                if (_queue.empty())
                    return;
                r = _queue.front();
                _queue.pop_front();
                _running = true;
            }
            HttpRouter::execJobqueue(*r);
            {
                std::lock_guard<std::mutex> lk(_mtx);
                _running = false;
            }
            _idle.notify_all();
        }
    }
    std::mutex _mtx;
    std::condition_variable _cv;
    std::condition_variable _idle;
    bool _running = false;
    std::deque<HttpRequest*> _queue;
    bool _stop = false;
    Thread _thread;
};

using Worker = BasicWorker<std::thread>;

} // namespace httptest
