// What a request costs the server in heap allocations, counted on the loop
// thread that serves it. The program replaces the global allocation
// functions (counting only on threads that ask for it), which is why it runs
// on its own.

#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"

#include "CountedAllocations.h"
#include "HttpTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

namespace {

// The server's loop on a thread whose allocations are counted; the count is
// read by that thread itself, between two requests (see between()).
class CountedLoop {
public:
    explicit CountedLoop(httptest::Server& s)
        : _server(s)
        , _thread([this] {
            countedallocations::counting = true;
            while (!_stop.load()) {
                _server.loop.run();
                _seen.store(countedallocations::count);
            }
        })
    {
    }
    ~CountedLoop()
    {
        _stop = true;
        _server.loop.wakeup();
        _thread.join();
    }

    // The loop's count as of the end of its last turn. A turn answers one
    // request of a client that waits for each answer, so once the answer to
    // the next request has come, the turn of the one before has ended.
    unsigned long seen() const { return _seen.load(); }

private:
    httptest::Server& _server;
    std::atomic<bool> _stop{false};
    std::atomic<unsigned long> _seen{0};
    std::thread _thread;
};

void hello(HttpRequest& r)
{
    HttpResponse res(r);
    res.contentType("text/plain");
    res.add(std::string("hello\n"));
    r.answer(res);
}

constexpr unsigned kRequests = 200;
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer freed request blocks are not kept, so that it sees
// every free: the request's own block each time.
constexpr unsigned long kPerRequest = 1;
#else
constexpr unsigned long kPerRequest = 0;
#endif

struct Shape {
    const char* what;
    const char* headers;
};

// A load tool's request and a browser's: the header fields a client sends
// again with every request must not cost their memory again either.
const Shape kShapes[] = {
    {"host only", ""},
    {"a browser's fields",
     "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
     "Accept: text/plain,*/*;q=0.8\r\n"
     "Accept-Language: de,en-US;q=0.7,en;q=0.3\r\n"
     "Accept-Encoding: gzip, deflate, br\r\n"
     "Connection: keep-alive\r\n"
     "Sec-Fetch-Mode: navigate\r\n"},
};

TEST(HttpAllocations, AGetServedOnTheLoopAllocatesNothingOnceItsConnectionIsWarm)
{
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.what);
        httptest::Server server;
        HttpRouter router(nullptr);
        router.get("/tiny", false, hello);
        server.route(router);
        {
            CountedLoop loop(server);
            httptest::BlockingClient client(server.port);
            // The connection's first requests bring its accept, its buffers
            // and what it keeps for the next ones.
            for (int i = 0; i < 3; ++i)
                ASSERT_EQ(client.get("/tiny", shape.headers), "hello\n");

            const unsigned long before = loop.seen();
            for (unsigned i = 0; i < kRequests; ++i)
                ASSERT_EQ(client.get("/tiny", shape.headers), "hello\n") << i;
            // Its answer comes after the turn of the last counted request.
            ASSERT_EQ(client.get("/tiny", shape.headers), "hello\n");
            const unsigned long after = loop.seen();
            // A few at most where the clock's second turns (the connection's
            // deadline moves in the loop's list of deadlines) beyond what
            // every request must cost; one more per request would be 200.
            EXPECT_LE(after - before, kPerRequest * kRequests + 8u);
        }
    }
}

} // namespace
