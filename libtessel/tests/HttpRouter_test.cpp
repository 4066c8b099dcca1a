/*
 * Checks HttpRouter mainly from the outside: raw HTTP bytes go through a socket to a test server,
 * and the parsed answer, its X-Handler mark and the state of the connection are compared with what
 * is expected. The server's event loop runs on the test's own thread while the client waits, so
 * unflagged handlers run there too. Routes registered with the flag set pass through the function
 * given to RoutedServer, which pushes them to a Worker thread; without such a function they stay
 * on the loop. Workers and logs that the server refers to are declared before it, so that they are
 * destroyed after it.
 */
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"

#include "HttpTestSupport.h"
#include "RouterTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using httptest::Client;
using httptest::RoutedServer;
using httptest::Server;
using httptest::Worker;

// Every test handler names itself in a header, so HEAD answers show which
// one ran too.
void reply(HttpRequest& r, const std::string& name, const std::string& body)
{
    HttpResponse res(r);
    res.contentType("text/plain");
    // RouteCase and the tests look this up as "x-handler", since the client stores header names in
    // lower case.
    res.addHeader("X-Handler", name);
    // The body is added for HEAD as well, so a HEAD case also shows that the response code holds
    // it back.
    res.add(body);
    r.answer(res);
}

// The name is captured by value because the handler is kept by the router long after the argument,
// often a temporary, is gone.
HttpRouter::Handler named(const std::string& name)
{
    return [name](HttpRequest& r) { reply(r, name, name); };
}

// One request and the answer it must get. Request lines end in CRLF; RouteTable adds the closing
// empty line if the text has none.
struct RouteCase {
    const char* what;
    std::string request; // without the final empty line when it has no body
    int status;
    std::string handler; // X-Handler, "" for none
    std::string body; // checked when not empty
    // Names must be written in lower case here, or the lookup in the client's map would miss them
    // and an "absent" check would pass for the wrong reason.
    std::map<std::string, std::string> headers; // "" value: must be absent
    // The server must close the connection after its answer, with no further bytes sent.
    bool closes = false;
    // Tells the client that no body follows the headers, whatever length they announce.
    bool head = false;
};

// The order of the rewrite and redirect calls is part of the test: for a repeated source the first
// rule has to win, so moving these lines changes the expected answers.
void fillTableRouter(HttpRouter& router)
{
    router.get("/a", false, named("a"));
    router.get("/m", false, named("m-get"));
    router.post("/m", false, named("m-post"));
    router.del("/m", false, named("m-del"));
    router.get("/h", false, named("h-get"));
    router.addPath(Http::HEAD, "/h", false, named("h-head"));
    router.get("/u/{id:^\\d+$}", false, [](HttpRequest& r) { reply(r, "u", "id=" + r.uriVar("id")); });
    // A variable without a regex is accepted at registration and fails only when requested: GET
    // /bad/1 gives 500 with the variable named in the detail.
    router.get("/bad/{id}", false, named("bad"));
    router.get("/api/u/{id:^\\d+$}", false, named("api-u"));
    // Below this prefix a value that fails its regex counts as no route. The same pattern
    // therefore gives 400 for /u/x but 404 for /api/u/x.
    router.unmatchedVariableIsNoRoute("/api/");
    // The rest of the path arrives decoded in the variable "*", and ".." is not resolved:
    // ..%2F..%2Fetc%2Fpasswd reaches the handler as ../../etc/passwd. A handler that builds a file
    // name from it has to check it itself.
    router.get("/static/**", false, [](HttpRequest& r) { reply(r, "static", r.uriVar("*")); });
    router.get("/b", false, named("b"));
    router.get("/c", false, named("c"));
    router.post("/p", false, [](HttpRequest& r) {
        reply(r, "p", std::string(r.getData().begin(), r.getData().end()));
    });
    // A plain and a JSON handler can share one method and path. The content type picks between
    // them: application/json goes to j-json, text/plain to j-plain.
    router.post("/j", false, named("j-plain"));
    router.post("/j", false, [](HttpRequest& r, nlohmann::json& v) { reply(r, "j-json", v.dump()); });
    router.addPath(Http::PUT, "/put", false, named("put"));

    // rewrite() and redirect() take their strings by reference and leave them empty, so both
    // variables need new values before each call.
    std::string from = "/old", to = "/b";
    router.rewrite(from, to);
    EXPECT_TRUE(from.empty());
    EXPECT_TRUE(to.empty());
    // Would carry /old on from /b to /c if rewrites were chained. The table expects handler b for
    // /old, so a rewritten path is not rewritten again.
    from = "/b", to = "/c";
    router.rewrite(from, to);
    // A second rule for /old; if it replaced the first, GET /old would be answered by a instead of
    // b.
    from = "/old", to = "/a";
    router.rewrite(from, to);
    from = "/gone", to = "https://x.example/new";
    router.redirect(from, to, false);
    EXPECT_TRUE(to.empty());
    // Rewrites are applied before redirects are looked up: /alias becomes /gone, and that gives
    // the 301 to the external address.
    from = "/alias", to = "/gone";
    router.rewrite(from, to);
    // The last argument makes the redirect temporary. The later rule for /tmp is permanent and
    // points elsewhere, so a 302 to /a proves that the first was kept whole, status and target.
    from = "/tmp", to = "/a";
    router.redirect(from, to, true);
    from = "/tmp", to = "/other";
    router.redirect(from, to, false);

    // Origins are compared exactly. An upper-case host or a trailing slash still gets the page
    // from GET, but without the allow-origin header, and a preflight from an unlisted origin falls
    // back to the ordinary 405.
    router.corsAllowed("/a", {"https://app.example"});
    router.corsAllowCredentials(true);
    router.corsAllowHeaders("Content-Type, X-Token");
}

// Ends after a complete header line but without the empty line, so a case can append more headers.
// The Accept header asks for JSON because error details are read from a JSON body.
const std::string H = " HTTP/1.1\r\nHost: panel.example\r\nAccept: application/json\r\n";

// Has to stay below H: both are built at run time before main, in the order they stand in. Fields
// are positional, so the two trailing booleans are closes and then head.
const std::vector<RouteCase> routeCases = {
    {"literal GET", "GET /a" + H, 200, "a", "a", {}},
    {"HEAD through GET", "HEAD /a" + H, 200, "a", "", {}, false, true},
    {"PUT on a GET route", "PUT /a" + H + "Content-Length: 0\r\n", 405, "", "", {{"allow", "GET"}}, true},
    {"OPTIONS without origin", "OPTIONS /a" + H, 405, "", "", {{"allow", "GET"}}, true},
    {"preflight from a listed origin", "OPTIONS /a" + H + "Origin: https://app.example\r\n", 204, "", "",
        {{"access-control-allow-methods", "GET"}, {"access-control-max-age", "86400"},
            {"access-control-allow-credentials", "true"},
            {"access-control-allow-headers", "Content-Type, X-Token"}, {"allow", ""}}},
    {"listed origin is echoed", "GET /a" + H + "Origin: https://app.example\r\n", 200, "a", "a",
        {{"access-control-allow-origin", "https://app.example"}}},
    {"origin differing in case", "GET /a" + H + "Origin: https://APP.example\r\n", 200, "a", "a",
        {{"access-control-allow-origin", ""}}},
    {"origin with trailing slash", "GET /a" + H + "Origin: https://app.example/\r\n", 200, "a", "a",
        {{"access-control-allow-origin", ""}}},
    {"preflight from an unlisted origin", "OPTIONS /a" + H + "Origin: https://evil.example\r\n", 405, "", "",
        {{"allow", "GET"}, {"access-control-allow-methods", ""}}, true},
    {"Allow in method order", "PATCH /m" + H + "Content-Length: 0\r\n", 405, "", "",
        {{"allow", "GET, POST, DELETE"}}, true},
    {"DELETE route", "DELETE /m" + H, 200, "m-del", "m-del", {}},
    {"HEAD listed only when registered", "PUT /h" + H + "Content-Length: 0\r\n", 405, "", "",
        {{"allow", "GET, HEAD"}}, true},
    {"own HEAD handler wins", "HEAD /h" + H, 200, "h-head", "", {}, false, true},
    {"variable", "GET /u/42" + H, 200, "u", "id=42", {}},
    {"variable failing its regex", "GET /u/x" + H, 400, "", "Invalid input: URI variable id", {}},
    {"variable failing its regex below a no-route prefix", "GET /api/u/x" + H, 404, "", "", {}},
    {"NUL below a no-route prefix", "GET /api/u/%00" + H, 404, "", "", {}},
    {"variable below a no-route prefix", "GET /api/u/7" + H, 200, "api-u", "api-u", {}},
    {"variable without regex", "GET /bad/1" + H, 500, "", "URI variable defined without regex ({id})!", {}},
    {"no route", "GET /nothing" + H, 404, "", "", {}},
    {"rest wildcard decoded", "GET /static/css/a%20b.css" + H, 200, "static", "css/a b.css", {}},
    {"traversal stays in the variable", "GET /static/..%2F..%2Fetc%2Fpasswd" + H, 200, "static",
        "../../etc/passwd", {}},
    {"one rewrite at most, first rule kept", "GET /old" + H, 200, "b", "b", {}},
    {"permanent redirect", "GET /gone" + H, 301, "", "",
        {{"location", "https://x.example/new"}, {"refresh", "0; url=https://x.example/new"}}},
    {"rewrite then redirect", "GET /alias" + H, 301, "", "", {{"location", "https://x.example/new"}}},
    {"temporary redirect, first rule kept", "GET /tmp" + H, 302, "", "", {{"location", "/a"}}},
    {"POST without length", "POST /p" + H + "\r\nbody", 411, "", "", {}, true},
    {"PUT without length", "PUT /put" + H + "\r\nbody", 411, "", "", {}, true},
    {"POST without length to no route", "POST /nothing" + H, 404, "", "", {}},
    {"POST with body", "POST /p" + H + "Content-Length: 3\r\n\r\nxyz", 200, "p", "xyz", {}},
    {"JSON handler beside a plain one",
        "POST /j" + H + "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"k\":1}", 200, "j-json",
        "{\"k\":1}", {}},
    {"plain handler beside a JSON one", "POST /j" + H + "Content-Type: text/plain\r\nContent-Length: 1\r\n\r\nx", 200,
        "j-plain", "j-plain", {}},
};

// One router serves the whole table, but each case opens its own connection, so a case that ends
// with the server closing cannot disturb the next one.
TEST(HttpRouter, RouteTable)
{
    RoutedServer rs;
    fillTableRouter(rs.router);
    for (const auto& c : routeCases) {
        SCOPED_TRACE(c.what);
        Client client(rs.server);
        std::string req = c.request;
        // "GET /a" + H ends in a single CRLF and gets the second one here. A case with a body
        // already contains the empty line and must be left alone, or two extra bytes would follow
        // its body.
        if (req.find("\r\n\r\n") == std::string::npos)
            req += "\r\n";
        ASSERT_TRUE(client.send(req));
        auto r = client.next(c.head);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.status);
        // A missing header compares as an empty string, so a case with handler "" also proves that
        // none of the named handlers ran.
        auto handler = r->headers.find("x-handler");
        EXPECT_EQ(handler == r->headers.end() ? "" : handler->second, c.handler);
        if (!c.body.empty()) {
            // Error texts are wrapped in a JSON object under "detail"; other answers carry the
            // handler's bytes unchanged.
            if (c.status >= 400) {
                EXPECT_EQ(nlohmann::json::parse(r->body).value("detail", ""), c.body);
            } else {
                EXPECT_EQ(r->body, c.body);
            }
        }
        // Bytes left over after the headers would be a body sent in answer to HEAD.
        if (c.head) {
            EXPECT_TRUE(client.received.empty());
        }
        for (const auto& [name, value] : c.headers) {
            auto it = r->headers.find(name);
            // An empty expected value demands that the header is missing altogether; a header
            // present with an empty value fails too.
            if (value.empty())
                EXPECT_EQ(it, r->headers.end()) << name;
            else
                EXPECT_EQ(it == r->headers.end() ? "(absent)" : it->second, value) << name;
        }
        if (c.closes) {
            EXPECT_TRUE(client.waitClosed());
            EXPECT_TRUE(client.received.empty()) << "nothing after the answer";
        }
    }
}

// A path no route takes is answered without an exception and cleaned up
// inline: requests pipelined behind it must still be read, in order, on
// the kept connection, and each refusal leaves its access-log line.
TEST(HttpRouter, PipelinedPathsNoRouteTakesAreAnsweredInOrderAndLogged)
{
    qvtest::TempDir dir;
    const std::string logFile = dir.path() + "/access.log";
    // The server is given just a pointer to this log, so the log must outlive rs.
    LogFd log(logFile);
    RoutedServer rs;
    rs.server.accessLog = &log;
    rs.router.get("/a", false, named("a"));
    Client client(rs.server);
    // Five requests in one write, so the later ones are already waiting when a refusal is cleaned
    // up. The query value in the third must not show up in the log.
    ASSERT_TRUE(client.send("GET /nothing" + H + "\r\nGET /a" + H + "\r\nGET /none?token=s3" + H +
                            "\r\nHEAD /nothing" + H + "\r\nGET /a" + H + "\r\n"));
    struct Expected {
        int status;
        std::string handler;
        bool head;
    };
    for (const Expected& e : {Expected{404, "", false}, Expected{200, "a", false}, Expected{404, "", false},
                              Expected{404, "", true}, Expected{200, "a", false}}) {
        auto r = client.next(e.head);
        ASSERT_TRUE(r.has_value()) << e.status;
        EXPECT_EQ(r->status, e.status);
        auto handler = r->headers.find("x-handler");
        EXPECT_EQ(handler == r->headers.end() ? "" : handler->second, e.handler);
        // rfind with position 0 is a prefix test: parameters may follow Keep-Alive, but a refusal
        // must not announce a close.
        if (e.status == 404) {
            EXPECT_EQ(r->headers["connection"].rfind("Keep-Alive", 0), 0u) << r->headers["connection"];
        }
        // The 404 to HEAD has no body, so there is nothing to parse for it.
        if (e.status == 404 && !e.head) {
            EXPECT_EQ(nlohmann::json::parse(r->body).value("status", 0), 404);
        }
    }
    EXPECT_TRUE(client.received.empty()) << "nothing answered twice";
    // Still open afterwards.
    ASSERT_TRUE(client.send("GET /nothing" + H + "\r\n"));
    auto last = client.next();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->status, 404);

    std::ifstream in(logFile);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Five pipelined requests and the one sent afterwards.
    ASSERT_EQ(lines.size(), 6u);
    // Each fragment runs from the quoted request line to the status; whatever else stands on a log
    // line is not compared. The token's value is expected as ***.
    const char* const logged[] = {"\"GET /nothing HTTP/1.1\" 404 ", "\"GET /a HTTP/1.1\" 200 ",
                                  "\"GET /none?token=*** HTTP/1.1\" 404 ", "\"HEAD /nothing HTTP/1.1\" 404 ",
                                  "\"GET /a HTTP/1.1\" 200 ", "\"GET /nothing HTTP/1.1\" 404 "};
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_NE(lines[i].find(logged[i]), std::string::npos) << lines[i];
}

TEST(HttpRouter, JobQueueRunsFlaggedRoutesOnTheWorkerWithTwoHandOvers)
{
    Worker worker;
    RoutedServer rs([&worker](HttpRequest& r) { worker.push(r); });
    std::thread::id loopThread = std::this_thread::get_id();
    // Plain variables are enough although the worker writes them: each handler stores its thread
    // before it replies, and they are read after that reply has arrived.
    std::thread::id preflightOn, handlerOn, localOn;
    rs.router.post(
        "/q", true,
        [&](HttpRequest& r) {
            handlerOn = std::this_thread::get_id();
            reply(r, "q", std::string(r.getData().begin(), r.getData().end()));
        },
        [&](HttpRequest&) { preflightOn = std::this_thread::get_id(); });
    rs.router.get("/local", false, [&](HttpRequest& r) {
        localOn = std::this_thread::get_id();
        reply(r, "local", "");
    });

    Client client(rs.server);
    ASSERT_TRUE(client.send("POST /q HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(preflightOn, worker.id());
    EXPECT_EQ(handlerOn, worker.id());
    // A single request appears twice in the queue, so the invoker must expect the same HttpRequest
    // again after its first run.
    EXPECT_EQ(worker.phases, (std::vector<bool>{true, false}));

    // The same connection goes on, and an unflagged route stays on the loop.
    ASSERT_TRUE(client.send("GET /local HTTP/1.1\r\nHost: x\r\n\r\n"));
    r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(localOn, loopThread);
    // Still the two entries of the first request: /local never went through the queue.
    EXPECT_EQ(worker.phases.size(), 2u);
    worker.drain();
}

// One worker, held by a first request, while clients queue behind it and
// some of them leave: a read whose client closed before its turn is not
// run, and its connection is let go; a change still is (its client sent it
// whole); a client that half-closed together with its request, and one that
// pipelines on an open connection, are answered as ever.
TEST(HttpRouter, ReadsOfClientsGoneBeforeTheirTurnAreNotRun)
{
    Worker worker;
    RoutedServer rs([&worker](HttpRequest& r) { worker.push(r); });
    std::promise<void> release;
    // The handler waits on a shared future, which blocks the worker alone; the loop on the test's
    // thread goes on accepting and reading.
    std::shared_future<void> released = release.get_future().share();
    // A failed assertion must not leave the worker held: its join would
    // wait for ever.
    struct Release {
        std::promise<void>& p;
        bool done = false;
        void now()
        {
            // A second set_value() would throw, and out of the destructor that would end the
            // process. The flag lets the test release early and the destructor run later without
            // harm.
            if (!std::exchange(done, true))
                p.set_value();
        }
        ~Release() { now(); }
    } releaseOnExit{release};
    // The worker changes these while the test's thread polls or reads them, hence atomics.
    std::atomic<bool> holding{false};
    std::atomic<int> reads{0}, changes{0};
    rs.router.get("/hold", true, [&](HttpRequest& r) {
        holding = true;
        released.wait();
        reply(r, "hold", "");
    });
    rs.router.get("/read/{n:^[a-z0-9]+$}", true, [&](HttpRequest& r) {
        ++reads;
        reply(r, "read", r.getUri());
    });
    rs.router.post("/change", true, [&](HttpRequest& r) {
        ++changes;
        reply(r, "change", "");
    });

    Client holder(rs.server);
    ASSERT_TRUE(holder.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    // From here on the worker is known to be inside /hold, so what is queued next cannot start
    // before the release.
    ASSERT_TRUE(qvtest::runUntil(rs.server.loop, [&] { return holding.load(); }));

    // Queued, then gone: the server sees the end of each stream before the
    // worker is free.
    auto queueThenLeave = [&](const std::string& request) {
        // Taken before the client connects; one entry more means that this very request has
        // reached the queue, and just then may the client leave. Closing earlier would test a
        // request that was never queued.
        const size_t queued = worker.phases.size();
        Client client(rs.server);
        EXPECT_TRUE(client.send(request));
        EXPECT_TRUE(qvtest::runUntil(rs.server.loop, [&] { return worker.phases.size() == queued + 1; }, 5.0))
            << request << worker.phases.size() << " queued";
        // The newest accepted connection is the server's side of this client, which is needed to
        // see when the close has been noticed.
        HttpConnection* server = rs.server.accepted.back();
        client.close();
        EXPECT_TRUE(qvtest::runUntil(rs.server.loop, [&] { return server->peerEnded(); }, 5.0)) << request;
    };
    queueThenLeave("GET /read/gone HTTP/1.1\r\nHost: x\r\n\r\n");
    // HEAD is served by the GET handler, so if it were run it would count in reads as well.
    queueThenLeave("HEAD /read/gone HTTP/1.1\r\nHost: x\r\n\r\n");
    queueThenLeave("POST /change HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");

    // Sent whole, then its sending side shut, before the server read any of
    // it: the request and the end of the stream arrive together.
    Client halfClosed(rs.server);
    const std::string halfRequest = "GET /read/half HTTP/1.1\r\nHost: x\r\n\r\n";
    // Plain socket calls keep the loop from running between the request and the shutdown.
    // MSG_NOSIGNAL turns a broken connection into a failed assertion instead of a signal that
    // kills the test.
    ASSERT_EQ(::send(halfClosed.fd(), halfRequest.data(), halfRequest.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(halfRequest.size()));
    ASSERT_EQ(::shutdown(halfClosed.fd(), SHUT_WR), 0);
    Client pipelining(rs.server);
    ASSERT_TRUE(pipelining.send("GET /read/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /read/2 HTTP/1.1\r\nHost: x\r\n\r\n"));

    releaseOnExit.now();
    auto held = holder.next();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->status, 200);
    for (const char* uri : {"/read/1", "/read/2"}) {
        auto r = pipelining.next();
        ASSERT_TRUE(r.has_value()) << uri;
        EXPECT_EQ(r->body, uri);
    }
    auto half = halfClosed.next();
    ASSERT_TRUE(half.has_value());
    EXPECT_EQ(half->body, "/read/half");
    // The worker runs in order: everything queued before the pipelined
    // client's second request has run or been left out by now.
    EXPECT_EQ(reads.load(), 3);
    // The three reads are /read/1, /read/2 and /read/half; had the GET and HEAD of the departed
    // clients run, there would be five. The one change is the POST whose client had already left.
    EXPECT_EQ(changes.load(), 1);
    // The gone clients' connections and the half-closed one are let go;
    // the two that stay open are kept for their next request.
    EXPECT_TRUE(qvtest::runUntil(rs.server.loop, [&] { return rs.server.openConnections() == 2; }))
        << rs.server.openConnections() << " open";
    worker.drain();
}

// The flag is no more than a request for the queue: with no invoker the preflight and the handler
// still run, once each, on the loop's thread.
TEST(HttpRouter, WithoutInvokerFlaggedRoutesRunOnTheLoop)
{
    RoutedServer rs;
    std::thread::id ranOn;
    int preflights = 0;
    rs.router.get(
        "/q", true,
        [&](HttpRequest& r) {
            ranOn = std::this_thread::get_id();
            reply(r, "q", "");
        },
        [&](HttpRequest&) { ++preflights; });
    Client client(rs.server);
    ASSERT_TRUE(client.send("GET /q HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(preflights, 1);
}

// Registering the same method and path again swaps the handler and ignores the new flag and
// preflight. The answer therefore comes from "second", while the first preflight runs and the
// worker gets nothing.
TEST(HttpRouter, SecondRegistrationReplacesOnlyTheHandler)
{
    Worker worker;
    RoutedServer rs([&worker](HttpRequest& r) { worker.push(r); });
    int firstPreflight = 0;
    int secondPreflight = 0;
    rs.router.get("/twice", false, named("first"), [&](HttpRequest&) { ++firstPreflight; });
    rs.router.get("/twice", true, named("second"), [&](HttpRequest&) { ++secondPreflight; });
    Client client(rs.server);
    ASSERT_TRUE(client.send("GET /twice HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->headers["x-handler"], "second");
    EXPECT_EQ(firstPreflight, 1);
    EXPECT_EQ(secondPreflight, 0);
    EXPECT_TRUE(worker.phases.empty()) << "the first flag (no job queue) stays";
}

TEST(HttpRouter, NonSslRedirect)
{
    struct Row {
        const char* what;
        std::string host; // Host header, "" for none
        std::string target;
        std::string location;
    };
    const std::vector<Row> rows = {
        {"IPv6 host on its own port", "[::1]:8443", "", "https://[::1]:8443/"},
        {"default TLS port left out", "panel.example:443", "", "https://panel.example/"},
        {"named host and port", "panel.example:8443", "", "https://panel.example:8443/"},
        {"configured target", "panel.example:8443", "https://login.example/", "https://login.example/"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RoutedServer rs;
        const std::string target = row.target;
        rs.router.get(
            "/error:no-SSL-request", false, [target](HttpRequest& r) { HttpRouter::handleNonSslRedirect(r, target); });
        Client client(rs.server);
        ASSERT_TRUE(client.send(
            "GET /error:no-SSL-request HTTP/1.0\r\nAccept: application/json\r\nHost: " + row.host + "\r\n\r\n"));
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        // Clients do not follow Location on a 400, so the Refresh header repeats the address for
        // browsers.
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->headers["location"], row.location);
        EXPECT_EQ(r->headers["refresh"], "0; url=" + row.location);
        EXPECT_EQ(nlohmann::json::parse(r->body).value("detail", ""),
            "You're speaking plain HTTP to a TLS/SSL-enabled server port. Please use HTTPS.");
    }
}

// Calls execJobqueue() on a request that no router has matched. It must log and drop the request,
// yet free the connection for the next one.
TEST(HttpRouter, JobWithoutRouteIsLoggedAndReleasesTheConnection)
{
    qvtest::CaptureLog log(Log::EMERG);
    Server server;
    server.configure = [](HttpConnection& c) {
        c.setRequestCompleteCb([](HttpRequest& r) {
            if (r.getUri() == "/unrouted") {
                HttpRouter::execJobqueue(r);
                return Http::HANDLED;
            }
            // Runs a handler without a router, which is enough to show that the connection reads
            // on.
            HttpConnection::runHandler(r, named("next"), {}, {});
            return Http::HANDLED;
        });
    };
    Client client(server);
    ASSERT_TRUE(client.send("GET /unrouted HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    // The first answer to arrive belongs to /after, since the dropped request gets none.
    EXPECT_EQ(r->headers["x-handler"], "next");
    EXPECT_TRUE(log.has("did not find a handler -> ignoring request."));
}

// Bad patterns must fail while routes are being set up, not at the first request: a path without a
// leading slash, text directly behind a variable, and a brace left open in a CORS path.
TEST(HttpRouter, RegistrationErrorsPropagate)
{
    HttpRouter router({});
    EXPECT_THROW(router.get("nope", false, named("x")), std::runtime_error);
    EXPECT_THROW(router.get("/{x:\\d+}tail", false, named("x")), Router::internalException);
    EXPECT_THROW(router.corsAllowed("/{open", {"https://a"}), Router::internalException);
}

} // namespace
