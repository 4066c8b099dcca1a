// Running handlers: what their exceptions become, JSON and form bodies,
// handlers on worker threads, preflight handlers, and finishing requests.

#include "HttpTestSupport.h"

#include "libtessel/DB/DBException.h"
#include "libtessel/Socket/Http/HttpError.h"
#include "libtessel/Socket/Http/HttpRouterUriHandler.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace httphandler_test {

using httptest::Client;
using httptest::Response;
using httptest::Server;

namespace {

// Leaves the request answered but not finished: finishing is up to runHandler, or to an explicit
// finish() where a worker answers after runHandler has returned.
void answerText(HttpRequest& r, const std::string& text)
{
    HttpResponse res(r);
    res.add(text);
    r.answer(res);
}

// Worker threads of a test; all joined before the server goes.
class Workers {
public:
    // Tests declare Workers after the Server; locals go in reverse order, so this join runs while
    // the server still exists and no thread is left using its requests.
    ~Workers() { join(); }
    void run(std::function<void()> fn) { _threads.emplace_back(std::move(fn)); }
    void join()
    {
        // A std::thread destroyed while joinable ends the process, so each is joined before the
        // list is cleared. The cleared list also makes a second call, such as the destructor's
        // after an explicit join, do nothing.
        for (auto& t : _threads)
            if (t.joinable())
                t.join();
        _threads.clear();
    }

private:
    std::list<std::thread> _threads;
};

} // namespace

TEST(HttpHandler, ExceptionsBecomeAnswers)
{
    struct Case {
        const char* what;
        std::function<void()> raise;
        int status;
        nlohmann::json detail;
        bool keepsConnection;
        std::vector<std::string> logLines;
    };
    const std::string internal = "An internal server error has occured. Please check the log file for more details.";
    // Rejected input, a plain runtime_error and a thrown int close the connection; the other cases
    // keep it. The client gets the thrown text for HTTP and object-exists errors, while a database
    // or unforeseen error gives it the general 500 text and leaves the cause to the log. 429 has
    // no entry in the status tables, so it goes out as 500 with its own text kept.
    const std::vector<Case> cases = {
        {"HTTP exception with headers", [] { throw Http::exception(Http::FORBIDDEN, "nope", {{"X-Reason", "r"}}); },
         403, "nope", true, {"HttpException: nope", "METHOD: GET; URL: /x"}},
        {"HTTP exception with a status outside the tables",
         [] { throw Http::exception(static_cast<Http::Status>(429), "slow down"); }, 500, "slow down", true,
         {"HttpException: slow down"}},
        {"rejected input", [] { throw basic_Object::InputException(nlohmann::json{{"name", "required"}}); }, 400,
         {{"name", "required"}}, false, {"METHOD: GET; URL: /x"}},
        {"not available", [] { throw basic_Object::NotAvailableException("agent away"); }, 503,
         "The server or the requested resource is currently unavailable. Please try again later.", true,
         {"NotAvailableException: agent away"}},
        {"not found", [] { throw basic_Object::NotFoundException("en", "Mailbox", "m1"); }, 404,
         "The requested resource couldn't be found.", true, {}},
        {"object exists", [] { throw basic_Object::ObjectExistsException("exists already"); }, 409,
         "exists already", true, {"ObjectExistsException: exists already"}},
        {"database exception",
         [] {
             // throw_with_nested stores the exception being handled at that moment, so the cause
             // has to be thrown and caught first; outside a catch block nothing would be nested.
             try {
                 throw std::runtime_error("disk I/O error");
             } catch (...) {
                 std::throw_with_nested(DB::DBException("query failed", "SELECT 1"));
             }
         },
         500, internal, true, {"Database exception: query failed", "SQL: SELECT 1"}},
        {"other exception", [] { throw std::runtime_error("boom"); }, 500, internal, false,
         {"Uncaught exception: boom", "METHOD: GET; URL: /x"}},
        {"not an exception at all", [] { throw 42; }, 500, internal, false,
         {"Unknown exception, METHOD: GET URL: /x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Server server;
        qvtest::CaptureLog log(Log::DEBUG);
        server.handler = [&](HttpRequest& r) {
            if (r.getUri() == "/x")
                c.raise();
            answerText(r, "second");
        };
        Client client(server);
        // Both requests leave in one write. /y is there to show what became of the connection: it
        // is answered with "second" if the connection survived, and not at all if the error closed
        // it.
        client.send("GET /x HTTP/1.1\r\nHost: t\r\nAccept: application/json\r\n\r\nGET /y HTTP/1.1\r\nHost: t\r\n\r\n");
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(nlohmann::json::parse(r->body)["detail"], c.detail);
        if (c.status == 403) {
            EXPECT_EQ(r->headers["x-reason"], "r");
        }
        for (const auto& line : c.logLines)
            EXPECT_TRUE(log.has(line)) << line;
        auto second = client.next();
        if (c.keepsConnection) {
            EXPECT_EQ(r->headers["connection"], "Keep-Alive");
            ASSERT_TRUE(second.has_value());
            EXPECT_EQ(second->body, "second");
        } else {
            EXPECT_EQ(r->headers["connection"], "close");
            EXPECT_FALSE(second.has_value());
            EXPECT_TRUE(client.eof);
        }
    }
}

TEST(HttpHandler, NestedCausesOfADatabaseExceptionAreLoggedOnce)
{
    Server server;
    qvtest::CaptureLog log(Log::DEBUG);
    server.handler = [](HttpRequest&) {
        try {
            throw std::runtime_error("disk I/O error");
        } catch (...) {
            std::throw_with_nested(DB::DBException("query failed", "SELECT 1"));
        }
    };
    Client client(server);
    client.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(client.next().has_value());
    size_t mentions = 0;
    // Each line adds 1 or 0, depending on whether the text is found in it, so lines are counted: a
    // cause written by two log calls would give 2.
    for (const auto& l : log.lines())
        mentions += l.text.find("disk I/O error") != std::string::npos;
    EXPECT_EQ(mentions, 1u);
}

TEST(HttpHandler, AHandlerThatAnsweredAndThenThrewGetsNoSecondAnswer)
{
    Server server;
    server.handler = [](HttpRequest& r) {
        // The answer has already been given when /first throws, so the 409 has no place any more.
        // Were it sent all the same, the client would read it in place of the answer to /second,
        // which the status check below catches.
        answerText(r, r.getUri());
        if (r.getUri() == "/first")
            throw Http::exception(Http::CONFLICT, "late");
    };
    Client client(server);
    client.send("GET /first HTTP/1.1\r\nHost: t\r\n\r\nGET /second HTTP/1.1\r\nHost: t\r\n\r\n");
    auto first = client.next();
    auto second = client.next();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->body, "/first");
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, "/second");
}

TEST(HttpHandler, JsonAndFormBodies)
{
    struct Case {
        const char* what;
        bool withJsonHandler;
        bool withPlainHandler;
        const char* contentType;
        std::string body;
        int status;
        std::string answer; // body of a 200, or the error text
    };
    // The nesting limit counts the object too: 1 brace and 64 brackets make 65 levels and are
    // refused. In the string case the 100 brackets and the escaped quote must be read as text, or
    // the body would seem nested too deeply. 1e999 is proper JSON syntax but overflows a double,
    // which nlohmann reports as out_of_range and not as parse_error.
    const Case cases[] = {
        {"JSON object to a JSON route", true, true, "application/json; charset=utf-8", "{\"n\":1}", 200, "json:1"},
        {"unterminated JSON", true, true, "application/json", "{\"n\":", 400, "JSON parser error"},
        {"number beyond a double", true, true, "application/json", "{\"n\":1e999}", 400, "JSON parser error"},
        {"nested 65 levels", true, true, "application/json", "{\"n\":" + std::string(64, '[') + std::string(64, ']') + "}",
         400, "JSON parser error"},
        {"nested 10^4 levels", true, true, "application/json", std::string(10000, '[') + std::string(10000, ']'), 400,
         "JSON parser error"},
        {"brackets inside strings do not nest", true, true, "application/json",
         "{\"n\":1,\"s\":\"" + std::string(100, '[') + "\\\"\"}", 200, "json:1"},
        {"JSON array", true, true, "application/json", "[1]", 400, "JSON object expected"},
        {"form body to a JSON-only route", true, false, "application/x-www-form-urlencoded", "n=1", 415, ""},
        {"form body to a plain route", true, true, "application/x-www-form-urlencoded", "n=a+b&m=%41", 200,
         "form:a b,A"},
        {"JSON body to a plain-only route stays raw", false, true, "application/json", "{\"n\":1}", 200,
         "raw:{\"n\":1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Server server;
        // A handler left unset stands for a route that doesn't take that kind of body. With both
        // set the content type decides; with just the JSON one a form gets 415, and with just the
        // plain one JSON arrives unparsed in getData().
        if (c.withPlainHandler) {
            server.handler = [](HttpRequest& r) {
                if (r.contentTypeIs("application/json"))
                    answerText(r, "raw:" + std::string(r.getData().begin(), r.getData().end()));
                else
                    answerText(r, "form:" + r["n"] + "," + r["m"]);
            };
        }
        if (c.withJsonHandler)
            server.jsonHandler = [](HttpRequest& r, nlohmann::json& j) { answerText(r, "json:" + j["n"].dump()); };
        Client client(server);
        client.send(std::string("POST / HTTP/1.1\r\nHost: t\r\nContent-Type: ") + c.contentType
                    + "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(r->body, c.answer);
        } else if (!c.answer.empty()) {
            EXPECT_NE(r->body.find("<pre>" + c.answer + "</pre>"), std::string::npos) << r->body;
        }
    }
}

TEST(HttpHandler, HandlersOnWorkerThreadsAnswerAndTheConnectionCarriesOn)
{
    Server server;
    Workers workers;
    std::atomic<int> handled{0};
    // The server's loop runs on the test's own thread while the client waits, so a handler that
    // sees this id would have run in the loop and not on a worker.
    std::thread::id loopThread = std::this_thread::get_id();
    std::atomic<bool> ranElsewhere{true};
    server.configure = [&](HttpConnection& c) {
        c.setRequestCompleteCb([&](HttpRequest& r) {
            // The worker outlasts this callback, so it gets a pointer by value. The request stays
            // in place until it is finished, which runHandler does on the worker after the
            // handler.
            HttpRequest* req = &r;
            workers.run([&, req] {
                HttpConnection::runHandler(
                    *req,
                    [&](HttpRequest& q) {
                        if (std::this_thread::get_id() == loopThread)
                            ranElsewhere = false;
                        answerText(q, q.getUri());
                        ++handled;
                    },
                    {}, {});
            });
            // QUEUED tells the connection that the request is still to be handled elsewhere;
            // callbacks that run the handler in place return HANDLED instead.
            return Http::QUEUED;
        });
    };
    Client client(server);
    // All three arrive at once, and each is run by a thread of its own. The answers must still
    // come in request order, and Connection: close on the last one makes the server close, which
    // waitClosed checks.
    client.send("GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\n\r\nGET /c HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; ++i) {
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        bodies.push_back(r->body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"/a", "/b", "/c"}));
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(ranElsewhere);
    EXPECT_EQ(handled, 3);
}

TEST(HttpHandler, ClientGoneWhileAWorkerHandlesTheRequestReleasesTheConnection)
{
    Server server;
    Workers workers;
    std::promise<void> clientGone;
    auto gone = clientGone.get_future();
    std::atomic<bool> started{false};
    server.configure = [&](HttpConnection& c) {
        c.setRequestCompleteCb([&](HttpRequest& r) {
            HttpRequest* req = &r;
            workers.run([&, req] {
                HttpConnection::runHandler(
                    *req,
                    [&](HttpRequest& q) {
                        started = true;
                        // The handler is held here until the client has gone, so its answer is
                        // certain to come too late for anyone to read.
                        gone.wait();
                        HttpResponse res(q);
                        res.add(std::string(200000, 'x'));
                        q.answer(res);
                    },
                    {}, {});
            });
            return Http::QUEUED;
        });
    };
    auto client = std::make_unique<Client>(server);
    client->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(qvtest::runUntil(server.loop, [&] { return started.load(); }));
    // Destroying the client closes its socket. That must come before set_value, which lets the
    // handler answer.
    client.reset();
    clientGone.set_value();
    EXPECT_TRUE(qvtest::runUntil(server.loop, [&] { return server.openConnections() == 0; }));
    workers.join();
}

TEST(HttpHandler, RequestAbortedBeforeItsWorkerRunsIsFinishedWithoutRunningTheHandler)
{
    Server server;
    Workers workers;
    std::promise<void> aborted;
    auto wasAborted = aborted.get_future();
    std::atomic<bool> handlerRan{false};
    std::atomic<HttpRequest*> queued{nullptr};
    server.configure = [&](HttpConnection& c) {
        c.setRequestCompleteCb([&](HttpRequest& r) {
            queued = &r;
            HttpRequest* req = &r;
            workers.run([&, req] {
                // The worker waits for the abort before it calls runHandler, which must then skip
                // the handler yet still finish the request; without the finish the connection
                // would stay counted as open.
                wasAborted.wait();
                HttpConnection::runHandler(*req, [&](HttpRequest&) { handlerRan = true; }, {}, {});
            });
            return Http::QUEUED;
        });
    };
    Client client(server);
    // Request and reset arrive together, so the server reads both before
    // the worker gets the request.
    client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    // Linger on with a timeout of 0 makes close() send a reset instead of an orderly end, so the
    // server sees an abort.
    linger reset{1, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    client.close();
    // queued is null until the request-complete callback has run, hence the test of it before
    // isAborted().
    ASSERT_TRUE(qvtest::runUntil(server.loop, [&] { return queued && queued.load()->isAborted(); }));
    aborted.set_value();
    EXPECT_TRUE(qvtest::runUntil(server.loop, [&] { return server.openConnections() == 0; }));
    workers.join();
    EXPECT_FALSE(handlerRan);
}

TEST(HttpHandler, PipelinedRequestsKeepTheirOrderWhenOneGoesToAWorker)
{
    Server server;
    Workers workers;
    std::promise<void> release;
    // Workers::run takes a std::function, whose target must be copyable. A std::future can't be
    // copied into the lambda, a shared_future can.
    auto released = release.get_future().share();
    std::vector<std::string> handled;
    server.configure = [&](HttpConnection& c) {
        c.setRequestCompleteCb([&](HttpRequest& r) {
            handled.push_back(r.getUri());
            if (r.getUri() != "/slow") {
                HttpConnection::runHandler(r, [](HttpRequest& q) { answerText(q, "at once " + q.getUri()); }, {}, {});
                return Http::HANDLED;
            }
            HttpRequest* req = &r;
            workers.run([req, released] {
                released.wait();
                HttpConnection::runHandler(*req, [](HttpRequest& q) { answerText(q, "later " + q.getUri()); }, {}, {});
            });
            return Http::QUEUED;
        });
    };
    Client client(server);
    client.send("GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /slow HTTP/1.1\r\nHost: t\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\n\r\n");
    auto first = client.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->body, "at once /a");
    // Gives the loop 50 ms in which a wrongly early /b would show up in handled. The vector needs
    // no lock: the callback that fills it runs in the loop, on the test's thread.
    qvtest::runFor(server.loop, 0.05);
    EXPECT_EQ(handled, (std::vector<std::string>{"/a", "/slow"})) << "the third waits for the second";
    release.set_value();
    std::vector<std::string> bodies;
    for (int i = 0; i < 2; ++i) {
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        bodies.push_back(r->body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"later /slow", "at once /b"}));
    workers.join();
}

namespace {

// A route whose preflight handler runs on a worker: the head goes to the
// worker first, the body is read afterwards.
struct QueuedPreflight {
    Server& server;
    Workers& workers;
    // Requests are given a pointer to this route and the callbacks capture this, so the object has
    // to stay where it is and outlast the requests.
    HttpRouterUriHandler route;
    std::atomic<int> preflights{0};
    std::atomic<int> completes{0};

    QueuedPreflight(Server& s, Workers& w)
        : server(s)
        , workers(w)
    {
        route.preflightHandler = [this](HttpRequest&) { ++preflights; };
        route.handler = [](HttpRequest& r) {
            answerText(r, "body:" + std::to_string(r.getData().size()));
        };
        server.configure = [this](HttpConnection& c) {
            c.setHeaderReadyCb([this](HttpRequest& r) {
                // The route is set before the worker starts; from then on the worker uses the
                // request, and setting the route later could collide with runHandler.
                r.setRoute(&route);
                HttpRequest* req = &r;
                // runHandler takes the preflight handler as its last argument. With that alone
                // given, a request it doesn't refuse isn't answered here but goes on to its body
                // and then to the request-complete callback.
                workers.run([this, req] { HttpConnection::runHandler(*req, {}, {}, route.preflightHandler); });
                return Http::QUEUED;
            });
            c.setRequestCompleteCb([this](HttpRequest& r) {
                ++completes;
                HttpConnection::runHandler(r, route.handler, {}, {});
                return Http::HANDLED;
            });
        };
    }
};

} // namespace

TEST(HttpHandler, PreflightOnAWorkerThenTheBodyIsReadAndCompletedOnce)
{
    Server server;
    Workers workers;
    QueuedPreflight pf(server, workers);
    Client client(server);
    // With Expect: 100-continue the client holds the body back until an interim 100 arrives. The
    // queued preflight must therefore run to its end and let the server send the 100, or the body
    // would never come.
    client.send("POST /up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n");
    auto interim = client.next();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status, 100);
    client.send(std::string(5000, 'u'));
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "body:5000");

    // Without a body the complete request is dispatched again from the loop,
    // exactly once.
    client.send("GET /up HTTP/1.1\r\nHost: t\r\n\r\n");
    auto get = client.next();
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->body, "body:0");
    workers.join();
    // Two requests, with one preflight and one completion for each. A GET dispatched twice would
    // make completes 3.
    EXPECT_EQ(pf.preflights, 2);
    EXPECT_EQ(pf.completes, 2);
}

TEST(HttpHandler, BodyAboveTheLimitIsRefusedAlsoAfterAQueuedPreflight)
{
    Server server;
    Workers workers;
    QueuedPreflight pf(server, workers);
    Client client(server);
    // The refusal goes by the announced 2000000 bytes: just 100000 of them are sent, so waiting
    // for the whole body would give no answer at all.
    client.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n");
    client.send(std::string(100000, 'u'));
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_NE(r->body.find("<pre>Content-Length too large</pre>"), std::string::npos);
    EXPECT_TRUE(client.waitClosed());
    EXPECT_EQ(pf.completes, 0);
}

TEST(HttpHandler, InPlacePreflightWithoutBodyCompletesOnce)
{
    Server server;
    HttpRouterUriHandler route;
    // Plain counters are enough here, as both callbacks and their handlers run in the loop on the
    // test's thread.
    int preflights = 0, completes = 0;
    route.preflightHandler = [&](HttpRequest&) { ++preflights; };
    server.configure = [&](HttpConnection& c) {
        c.setHeaderReadyCb([&](HttpRequest& r) {
            r.setRoute(&route);
            HttpConnection::runHandler(r, {}, {}, route.preflightHandler);
            return Http::HANDLED;
        });
        c.setRequestCompleteCb([&](HttpRequest& r) {
            ++completes;
            HttpConnection::runHandler(r, [](HttpRequest& q) { answerText(q, "done"); }, {}, {});
            return Http::HANDLED;
        });
    };
    Client client(server);
    client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "done");
    // Give a stray re-dispatch the chance to show up.
    qvtest::runFor(server.loop, 0.2);
    client.pump();
    // received holds what next() hasn't consumed, so an empty buffer means that no second answer
    // followed.
    EXPECT_EQ(client.received, "");
    EXPECT_EQ(preflights, 1);
    EXPECT_EQ(completes, 1);
}

TEST(HttpHandler, PreflightThatRefusesLeavesTheBodyUnreadAndClosesTheConnection)
{
    Server server;
    HttpRouterUriHandler route;
    int completes = 0;
    route.preflightHandler = [](HttpRequest&) { throw Http::exception(Http::FORBIDDEN, "no uploads"); };
    server.configure = [&](HttpConnection& c) {
        c.setHeaderReadyCb([&](HttpRequest& r) {
            r.setRoute(&route);
            HttpConnection::runHandler(r, {}, {}, route.preflightHandler);
            return Http::HANDLED;
        });
        c.setRequestCompleteCb([&](HttpRequest& r) {
            ++completes;
            HttpConnection::runHandler(r, [](HttpRequest& q) { answerText(q, "smuggled"); }, {}, {});
            return Http::HANDLED;
        });
    };
    Client client(server);
    // The "body" is a request of its own: it must never be served.
    const std::string inner = "GET /inner HTTP/1.1\r\nHost: t\r\n\r\n";
    // Content-Length is the size of inner, 32 bytes, so inner is exactly the body of the PUT. If
    // the connection went on after the 403 without reading it, those 32 bytes would be parsed as
    // the next request and answered with "smuggled".
    client.send("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner);
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 403);
    EXPECT_TRUE(client.waitClosed());
    EXPECT_EQ(client.received, "");
    EXPECT_EQ(completes, 0);
}

// A refusal that closes the connection while the client is still sending
// a large body: the server reads the body away before it closes, so the
// client sends all of it and then reads the whole refusal (a close with
// the body still arriving would reset the connection, and the client would
// lose the answer it had not read yet).
TEST(HttpHandler, ARefusalBeforeALargeBodyReachesAClientThatSendsAllOfItFirst)
{
    // Three sizes, 1.5, 4 and 12 MiB, all above the body limit. No handler is set, since the
    // refusal comes from the announced length before one is needed.
    for (size_t bytes : {size_t{1536 * 1024}, size_t{4 * 1024 * 1024}, size_t{12 * 1024 * 1024}}) {
        Server server;
        Client client(server);
        const std::string what = std::to_string(bytes) + " bytes";
        ASSERT_TRUE(client.send("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(bytes)
            + "\r\n\r\n" + std::string(bytes, 'u')))
            << what << ": the server stopped taking the body";
        auto r = client.next();
        ASSERT_TRUE(r.has_value()) << what;
        EXPECT_EQ(r->status, 400) << what;
        EXPECT_NE(r->body.find("<pre>Content-Length too large</pre>"), std::string::npos) << what;
        EXPECT_TRUE(client.waitClosed()) << what;
        EXPECT_FALSE(client.reset) << what;
    }
}

TEST(HttpHandler, FinishCalledTwiceCleansUpOnce)
{
    qvtest::TempDir dir;
    // Declared before the server, which is given its address, so that the log outlasts it.
    LogFd accessLog(dir.file("access.log"));
    Server server;
    server.accessLog = &accessLog;
    server.handler = [](HttpRequest& r) {
        answerText(r, r.getUri());
        // runHandler finishes it again; that must not release a successor.
        r.getConnection<HttpConnection>().finish(r);
    };
    Client client(server);
    client.send("GET /1 HTTP/1.1\r\nHost: t\r\n\r\nGET /2 HTTP/1.1\r\nHost: t\r\n\r\nGET /3 HTTP/1.1\r\nHost: t\r\n\r\n");
    for (const char* uri : {"/1", "/2", "/3"}) {
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->body, uri);
    }
    client.close();
    // The log is read after the connection has gone, so each request's clean-up, and the line it
    // writes, is done by then. A clean-up run for both finish() calls would give 6 lines instead
    // of 3.
    EXPECT_TRUE(qvtest::runUntil(server.loop, [&] { return server.openConnections() == 0; }));
    // One access-log line per request.
    std::ifstream f(dir.file("access.log"));
    int lines = 0;
    for (std::string line; std::getline(f, line);)
        ++lines;
    EXPECT_EQ(lines, 3);
}

TEST(HttpHandler, RequestLeftOpenByItsHandlerIsAnsweredLaterFromAnotherThread)
{
    Server server;
    Workers workers;
    server.handler = [&](HttpRequest& r) {
        HttpRequest* req = &r;
        // The handler returns with no answer given, and runHandler leaves such a request open. The
        // worker therefore has to call finish() itself, after answering; without it the second
        // request would keep waiting behind the first.
        workers.run([req] {
            answerText(*req, "later");
            req->getConnection<HttpConnection>().finish(*req);
        });
    };
    Client client(server);
    client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n");
    for (int i = 0; i < 2; ++i) {
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->body, "later");
    }
}

namespace {

class ParkedTask : public QvcpTask {
};

} // namespace

TEST(HttpHandler, RequestParkedOnAProcessingTaskSurvivesItsCleanUp)
{
    Server server;
    QvcpTask::init(server.loop);
    HttpRequest* parked = nullptr;
    ParkedTask* task = nullptr;
    server.handler = [&](HttpRequest& r) {
        if (r.getUri() != "/park") {
            answerText(r, "next");
            return;
        }
        task = &QvcpTask::newTask<ParkedTask>();
        // A task that is processing is what makes the clean-up keep the request below; the id set
        // on the request links the two.
        task->startProcessing();
        r.setQvcpTaskId(task->getId());
        QvcpTask::noteHadTask(&r);
        parked = &r;
        answerText(r, "parked");
    };
    Client client(server);
    client.send("GET /park HTTP/1.1\r\nHost: t\r\n\r\nGET /after HTTP/1.1\r\nHost: t\r\n\r\n");
    auto first = client.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->body, "parked");
    ASSERT_NE(parked, nullptr);
    // Copied now, because the task is gone by the last check and the task pointer may not be
    // followed then.
    const uint32_t id = task->getId();
    // runHandler left the parked request alone: nothing further is read.
    EXPECT_FALSE(client.next(false, 0.3).has_value());
    EXPECT_FALSE(QvcpTask::existedFor(parked, false));

    // Finished while its task still processes: the clean-up keeps it.
    parked->getConnection<HttpConnection>().finish(*parked);
    EXPECT_FALSE(client.next(false, 0.3).has_value());
    EXPECT_TRUE(QvcpTask::hasTask(id));

    // The task's end finishes it again; now it goes, with the task.
    task->stopProcessing();
    parked->getConnection<HttpConnection>().finish(*parked);
    auto after = client.next();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->body, "next");
    EXPECT_FALSE(QvcpTask::hasTask(id));
}

namespace {

// Parks the request as an agent-backed handler does: a task that the
// request waits for, and the request marked as having had one.
uint32_t parkOn(HttpRequest& r)
{
    // Unlike in the test before, the task isn't set processing, so it doesn't hold the request
    // back from a clean-up. The id is returned rather than the task, as a test can ask hasTask(id)
    // after the task has gone.
    ParkedTask& task = QvcpTask::newTask<ParkedTask>();
    r.setQvcpTaskId(task.getId());
    QvcpTask::noteHadTask(&r);
    return task.getId();
}

} // namespace

// A kept-alive connection keeps its place among the deadlines while a
// request is handled; the place of the first answer's keep-alive comes due
// while a slow worker still has the second request, and must neither close
// the connection nor answer 408 for it. After the late answer the
// keep-alive counts again and closes the idle connection.
TEST(HttpHandler, SlowWorkerOutlastsTheKeepAliveOfTheAnswerBefore)
{
    Server server;
    Workers workers;
    server.configure = [&](HttpConnection& c) {
        // One second, so the deadline left by the quick answer falls due well inside the 2.5
        // seconds that the worker takes.
        c.setKeepaliveTimeout(1);
        c.setRequestCompleteCb([&](HttpRequest& r) {
            HttpConnection::runHandler(r, server.handler, {}, {});
            return Http::HANDLED;
        });
    };
    server.handler = [&](HttpRequest& r) {
        if (r.getUri() != "/slow") {
            answerText(r, "quick");
            return;
        }
        r.handOver();
        HttpRequest* req = &r;
        // Beyond the first answer's keep-alive second on the clock the
        // manager runs by.
        const auto until = std::chrono::system_clock::now() + std::chrono::milliseconds(2500);
        workers.run([req, until] {
            std::this_thread::sleep_until(until);
            answerText(*req, "slow");
            req->getConnection<HttpConnection>().finish(*req);
        });
    };
    Client client(server);
    client.send("GET /quick HTTP/1.1\r\nHost: t\r\n\r\n");
    auto quick = client.next();
    ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(quick->body, "quick");
    client.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    auto slow = client.next(false, 10);
    ASSERT_TRUE(slow.has_value());
    EXPECT_EQ(slow->status, 200);
    EXPECT_EQ(slow->body, "slow");
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.waitClosed(5));
    // The keep-alive of 1 second starts again with the late answer, so the close should follow
    // about a second later; 3 seconds leave room for timer slack. The client's 5 second wait is
    // longer, so a late close shows up here.
    EXPECT_LT(std::chrono::steady_clock::now() - answered, std::chrono::seconds(3));
    workers.join();
}

// The agent may answer before the handler that sent it the command has
// returned: the answer's end of the task finishes the request while the
// handler still holds it, and the connection must go on with the next
// request rather than wait for a finish that nobody will ask for again.
TEST(HttpHandler, ParkedRequestWhoseTaskEndsBeforeItsHandlerReturnsIsFinished)
{
    Server server;
    QvcpTask::init(server.loop);
    uint32_t id = 0;
    server.handler = [&](HttpRequest& r) {
        if (r.getUri() != "/park") {
            answerText(r, "next");
            return;
        }
        id = parkOn(r);
        HttpRequest* req = &r;
        // The agent is played by a thread that answers, removes the task and finishes, in that
        // order. With the task removed first, finish() finds nothing that the request still waits
        // for.
        std::thread answering([req, id] {
            answerText(*req, "from the agent");
            QvcpTask::removeTask(id);
            req->getConnection<HttpConnection>().finish(*req);
        });
        // Joining inside the handler forces the order under test: answer, task end and finish are
        // all over before the handler returns and runHandler takes its turn.
        answering.join();
    };
    Client client(server);
    client.send("GET /park HTTP/1.1\r\nHost: t\r\n\r\nGET /after HTTP/1.1\r\nHost: t\r\n\r\n");
    auto first = client.next(false, 60);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->body, "from the agent");
    auto after = client.next(false, 60);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->body, "next");
    EXPECT_FALSE(QvcpTask::hasTask(id));
}

// A handler that fails after parking (the agent went away before the
// command left) has its error answered by the connection: that answer ends
// the request, and its task goes with it instead of answering a second time
// when it times out.
TEST(HttpHandler, HandlerFailingAfterParkingEndsTheRequestAndItsTask)
{
    Server server;
    QvcpTask::init(server.loop);
    uint32_t id = 0;
    server.handler = [&](HttpRequest& r) {
        if (r.getUri() != "/park") {
            answerText(r, "next");
            return;
        }
        id = parkOn(r);
        // Nothing has been answered when this throws, so the 503 made from it is the one answer to
        // /park. An HTTP exception keeps the connection, so /after can follow.
        throw Http::exception(Http::SERVICE_UNAVAILABLE, "gone");
    };
    Client client(server);
    client.send("GET /park HTTP/1.1\r\nHost: t\r\n\r\nGET /after HTTP/1.1\r\nHost: t\r\n\r\n");
    auto first = client.next(false, 60);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, 503);
    auto after = client.next(false, 60);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->body, "next");
    EXPECT_FALSE(QvcpTask::hasTask(id));
}

TEST(HttpHandler, RunHandlerWithoutConnectionThrows)
{
    // A request with no connection has nowhere to send an error, so runHandler reports this one by
    // throwing to its caller instead of turning it into an answer.
    HttpRequest bare(nullptr);
    EXPECT_THROW(HttpConnection::runHandler(bare, [](HttpRequest&) {}, {}, {}), std::runtime_error);
}

} // namespace httphandler_test
