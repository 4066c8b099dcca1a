// Requests as clients (friendly and hostile) send them, over real loopback
// sockets to a server in the test.

#include "HttpTestSupport.h"

#include "libtessel/Socket/Http/HttpError.h"
#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using httptest::Client;
using httptest::Response;
using httptest::Server;

namespace {

// Builds count header lines with distinct names, each ended by CRLF, without the empty line that
// ends a head, so the caller has to add that. headerNames(2) gives "X-H0: v\r\nX-H1: v\r\n"; a
// count of 0 gives an empty string.
std::string headerNames(int count, const std::string& prefix = "X-H")
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += prefix + std::to_string(i) + ": v\r\n";
    return out;
}

// Handler for tests that care about whether and how a request gets through, not about the content
// of the answer. The body has to stay exactly "ok", because the HTTP/0.9 cases compare it with
// everything the client received.
void answerOk(HttpRequest& r)
{
    HttpResponse res(r);
    res.contentType("text/plain");
    res.add(std::string("ok"));
    r.answer(res);
}

// One raw request and the answer expected for it. The request is a std::string rather than a C
// string because some rows carry a NUL byte, which would end a C string early.
struct Row {
    const char* what;
    std::string request;
    int status;
    // Shown in the error page's pre element; empty for no check.
    std::string text;
    // The server closes the connection after the answer.
    bool closes;
};

} // namespace

// Each row gets a connection of its own on one shared server, so a row that ends in a close can't
// disturb the next. Rows with status 200 must reach the handler; rows with 400 or 405 must be
// answered with an error page and then closed.
TEST(HttpParser, RawRequestTable)
{
    // A std::string, because two string literals can't be joined with +. It gives the rows that
    // use it a string operand to start from.
    const std::string host = "Host: t\r\n";
    // Several rows sit right at a limit, so their numbers must change together with it. Host
    // counts as a header name, so headerNames(99) makes exactly 100. "GET /" has 5 bytes, and 4091
    // more make 4096. 1048577 is 1024 * 1024 + 1. The rows with a NUL byte pass their length by
    // hand (37 and 30), because the constructor without a length would stop at the NUL; editing
    // their text means counting again.
    const std::vector<Row> rows = {
        {"simple GET", "GET / HTTP/1.1\r\n" + host + "\r\n", 200, "", false},
        {"method and version in lower case", "get / http/1.1\r\n" + host + "\r\n", 200, "", false},
        {"bare LF line ends", "GET / HTTP/1.1\nHost: t\n\n", 200, "", false},
        {"HTTP/1.0 without keep-alive", "GET / HTTP/1.0\r\n\r\n", 200, "", true},
        {"HTTP/1.0 asking for keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, "", false},
        {"Connection: close", "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200, "", true},
        {"Connection header of another value", "GET / HTTP/1.1\r\nHost: t\r\nConnection: TE\r\n\r\n", 200, "", true},
        {"keep-alive in another letter case", "GET / HTTP/1.1\r\nHost: t\r\nConnection: Keep-Alive\r\n\r\n", 200, "", false},
        {"close in another letter case", "GET / HTTP/1.1\r\nHost: t\r\nConnection: Close\r\n\r\n", 200, "", true},
        {"HTTP/2 in a request line", "GET / HTTP/2\r\n\r\n", 200, "", true},
        {"content length 0 completes at the empty line", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 200, "",
         false},
        {"body by content length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", 200, "", false},
        {"transfer-encoding identity", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\nContent-Length: 1\r\n\r\nx",
         200, "", false},
        {"exactly 100 header names", "GET / HTTP/1.1\r\nHost: t\r\n" + headerNames(99) + "\r\n", 200, "", false},
        {"a repeated name does not count again",
         "GET / HTTP/1.1\r\nHost: t\r\n" + headerNames(99) + "X-H0: again\r\n\r\n", 200, "", false},
        {"line without colon is ignored", "GET / HTTP/1.1\r\nHost: t\r\nnot a header\r\n\r\n", 200, "", false},

        {"unknown method", "BREW / HTTP/1.1\r\nHost: t\r\n\r\n", 405, "Invalid method", true},
        {"stray line end before the request line", "\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n", 405, "Invalid method", true},
        {"HTTP/3", "GET / HTTP/3\r\n\r\n", 400, "Invalid version", true},
        {"two spaces after the method", "GET  / HTTP/1.1\r\nHost: t\r\n\r\n", 400, "Invalid version", true},
        {"content length with trailing blank", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3 \r\n\r\nabc", 400,
         "invalid Content-Length header", true},
        {"two content-length lines", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400,
         "invalid Content-Length header", true},
        {"two lengths in one line", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3, 3\r\n\r\nabc", 400,
         "invalid Content-Length header", true},
        {"negative content length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", 400,
         "invalid Content-Length header", true},
        {"signed content length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: +3\r\n\r\nabc", 400,
         "invalid Content-Length header", true},
        {"content length beyond 64 bits", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400,
         "invalid Content-Length header", true},
        {"content length one above the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\n\r\n", 400,
         "Content-Length too large", true},
        {"huge content length in range", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 900000000000000000\r\n\r\n", 400,
         "Content-Length too large", true},
        {"chunked body", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400,
         "Invalid Transfer-Encoding", true},
        {"smuggling: content length and chunked",
         "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nX", 400,
         "Invalid Transfer-Encoding", true},
        {"smuggling: chunked spelled with a blank", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:  chunked\r\n\r\n0\r\n\r\n",
         400, "Invalid Transfer-Encoding", true},
        {"smuggling: length folded into more digits", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n 0\r\n\r\n0123456789",
         400, "invalid Content-Length header", true},
        {"101 header names", "GET / HTTP/1.1\r\nHost: t\r\n" + headerNames(101) + "\r\n", 400, "Too many request headers", true},
        {"NUL byte in a header value", std::string("GET / HTTP/1.1\r\nHost: t\r\nX-A: a\0b\r\n\r\n", 37), 400,
         "Invalid character in request", true},
        {"NUL byte in the target", std::string("GET /a\0b HTTP/1.1\r\nHost: t\r\n\r\n", 30), 400, "Invalid character in request",
         true},
        {"bare CR inside a header line", "GET / HTTP/1.1\r\nHost: t\r\nX-A: a\rX-B: b\r\n\r\n", 400,
         "Invalid character in request", true},
        {"request line of 4096 bytes without a line end", "GET /" + std::string(4091, 'a'), 400, "Request too large",
         true},
        {"head grown by one repeated header", "GET / HTTP/1.1\r\nHost: t\r\n" + [] {
             // Each line has 8 + 2000 + 2 = 2010 bytes, so 40 of them make 80400. They all use one
             // name, which counts once towards the limit of 100 names, so it is the size of the
             // head that gets the request refused. Each line by itself stays below the length at
             // which the connection closes without an answer.
             std::string s;
             for (int i = 0; i < 40; ++i)
                 s += "Cookie: " + std::string(2000, 'c') + "\r\n";
             return s;
         }() + "\r\n",
         400, "Request header too large", true},
        {"head grown by continuation lines", "GET / HTTP/1.1\r\nHost: t\r\nX-A: a\r\n" + [] {
             // The same growth without any new header line: 40 continuations of 2003 bytes add
             // 80120 bytes to X-A. A size check made only where a new name starts would miss them.
             std::string s;
             for (int i = 0; i < 40; ++i)
                 s += " " + std::string(2000, 'c') + "\r\n";
             return s;
         }() + "\r\n",
         400, "Request header too large", true},
    };

    Server server;
    server.handler = answerOk;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Client client(server);
        client.send(row.request);
        auto r = client.next();
        // Stops the whole table and not just this row, since the lines below read the answer. The
        // trace set above tells which row it was.
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, row.status) << r->statusLine;
        if (!row.text.empty()) {
            EXPECT_NE(r->body.find("<pre>" + row.text + "</pre>"), std::string::npos) << r->body;
        }
        if (row.closes) {
            EXPECT_TRUE(client.waitClosed());
            // An answer with an HTTP/2 status line is exempt from the check of the Connection
            // header; that it closes has been checked above. Searching backwards from position 0
            // can match only at the very start, so this is a prefix test.
            if (r->statusLine.rfind("HTTP/2 ", 0) != 0) {
                EXPECT_EQ(r->headers["connection"], "close");
            }
        } else {
            // The second request also shows that the first was consumed to its last byte. If the
            // body "abc" of the content length row were left in the buffer, the next request line
            // would start with "abcGET" and be refused as an unknown method.
            EXPECT_EQ(r->headers["connection"], "Keep-Alive");
            // Still open and in step: a second request gets its own answer.
            client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
            auto again = client.next();
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(again->status, 200);
        }
    }
}

// The long header line takes 8 + 5000 + 2 = 5010 bytes. Unlike the 4096 byte request line in the
// table above, which is answered with 400, this ends in a close with no error page.
TEST(HttpParser, HeaderLineLongerThanTheSocketBufferClosesWithoutAnswer)
{
    Server server;
    server.handler = answerOk;
    Client client(server);
    client.send("GET / HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(5000, 'x') + "\r\n\r\n");
    // Waiting for the close comes first: only then is it certain that no answer can still arrive,
    // and the empty buffer below means something.
    EXPECT_TRUE(client.waitClosed());
    EXPECT_EQ(client.received, "");
}

TEST(HttpParser, RequestLineSplitOverReadsIsParsedWhenItsLineEndArrives)
{
    Server server;
    std::string seenUri;
    int calls = 0;
    server.handler = [&](HttpRequest& r) {
        ++calls;
        seenUri = r.getUri();
        answerOk(r);
    };
    Client client(server);
    client.send("GET /sp");
    // The condition is never true, so this waits out the full 0.2 seconds and gives the server
    // time to read the first piece alone. Without the pauses the pieces could arrive in a single
    // read, and the split would go untested.
    client.waitFor([] { return false; }, 0.2);
    client.send("lit?x=1 HT");
    client.waitFor([] { return false; }, 0.2);
    // The server has the method, the target and half of the version by now, but no line end, so
    // the handler must not have run yet.
    EXPECT_EQ(calls, 0);
    client.send("TP/1.1\r\nHost: t\r\n\r\n");
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(seenUri, "/split");
    EXPECT_EQ(calls, 1);
}

// The path loses its query but keeps its percent escapes, so "/a%2Fb" isn't turned into "/a/b",
// while the raw form holds the target as sent. A line without a version counts as HTTP/0.9, and a
// bare "GET" asks for "/".
TEST(HttpParser, RequestLineParts)
{
    struct Case {
        const char* line;
        const char* uri;
        const char* raw;
        Http::Version version;
    };
    const Case cases[] = {
        {"GET /a/b?x=1 HTTP/1.1", "/a/b", "/a/b?x=1", Http::HTTP_11},
        {"GET /a%2Fb HTTP/1.0", "/a%2Fb", "/a%2Fb", Http::HTTP_10},
        {"GET /only-target", "/only-target", "/only-target", Http::HTTP_09},
        {"GET", "/", "/", Http::HTTP_09},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Server server;
        std::string uri, raw;
        // HTTP_2 and 1 are start values that the HTTP/0.9 checks below don't accept, and no case
        // expects HTTP_2. A handler that never ran therefore can't pass unnoticed.
        Http::Version version = Http::HTTP_2;
        uint16_t keepalive = 1;
        server.handler = [&](HttpRequest& r) {
            uri = r.getUri();
            raw = r.getRawUri();
            version = r.getVersion();
            keepalive = r.getConnection<HttpConnection>().getKeepaliveCount();
            answerOk(r);
        };
        Client client(server);
        client.send(std::string(c.line) + "\r\nHost: t\r\n\r\n");
        // An HTTP/0.9 answer has no status line or headers to read a length from, so the end of
        // the connection marks the end of the body.
        if (c.version == Http::HTTP_09) {
            EXPECT_TRUE(client.waitClosed());
        } else {
            EXPECT_TRUE(client.next().has_value());
        }
        EXPECT_EQ(uri, c.uri);
        EXPECT_EQ(raw, c.raw);
        EXPECT_EQ(version, c.version);
        if (c.version == Http::HTTP_09) {
            // No head at all in the answer, and no keep-alive.
            EXPECT_EQ(client.received, "ok");
            EXPECT_EQ(keepalive, 0);
        }
    }
}

TEST(HttpParser, QueryVariablesAreDecodedAndLaterNamesWin)
{
    Server server;
    std::map<std::string, std::string> seen;
    // Both flags start as the opposite of what is expected, so the checks below fail unless the
    // handler has set them.
    bool hasD = false, hasE = true;
    server.handler = [&](HttpRequest& r) {
        for (const char* n : {"a", "b", "c", "d"})
            seen[n] = r[n];
        // The variable "d" was sent without a value and reads as an empty string, so it takes
        // hasParam to show that the name was there.
        hasD = r.hasParam("d");
        hasE = r.hasParam("e");
        answerOk(r);
    };
    Client client(server);
    client.send("GET /q?a=1&b=x+y&c=%41&a=2&d HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(client.next().has_value());
    EXPECT_EQ(seen["a"], "2");
    EXPECT_EQ(seen["b"], "x y");
    EXPECT_EQ(seen["c"], "A");
    EXPECT_EQ(seen["d"], "");
    EXPECT_TRUE(hasD);
    EXPECT_FALSE(hasE);
}

// Calls the parser directly, without a server. A pair is split at its first "=", so "k=a=b" keeps
// "a=b" as its value, and decoding comes after the split, so "%26=%3D" is one pair of "&" and "=".
// An escape that isn't hexadecimal stays as it is, and empty input still gives one entry with an
// empty name and value.
TEST(HttpParser, ParseUrlVarsTable)
{
    struct Case {
        std::string input;
        std::map<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&a=2", {{"a", "2"}}},
        {"flag", {{"flag", ""}}},
        {"=v", {{"", "v"}}},
        {"k=a=b", {{"k", "a=b"}}},
        {"%26=%3D&sp=a+b%20c", {{"&", "="}, {"sp", "a b c"}}},
        {"", {{"", ""}}},
        {"x=%zz", {{"x", "%zz"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::map<std::string, std::string> vars;
        HttpConnection::parseUrlVars(c.input.begin(), c.input.end(), vars);
        EXPECT_EQ(vars, c.expected);
    }
}

// The separator depends on the header: cookies are joined with "; " and Accept with ",", whatever
// letter case the repeated name was sent in. A continuation loses its line break and leading
// blanks and gets nothing in their place, so "one" and "more" become "onemore".
TEST(HttpParser, RepeatedHeadersAreJoinedAndContinuationsAppended)
{
    Server server;
    std::string cookie, accept, folded;
    server.handler = [&](HttpRequest& r) {
        cookie = r.getHeader("cookie");
        accept = r.getHeader("accept");
        folded = r.getHeader("x-fold");
        answerOk(r);
    };
    Client client(server);
    client.send("GET / HTTP/1.1\r\nHost: t\r\nCookie: a=1\r\ncookie: b=2\r\nAccept: text/html\r\nACCEPT: */*\r\n"
                "X-Fold: one\r\n \t more\r\n\r\n");
    ASSERT_TRUE(client.next().has_value());
    EXPECT_EQ(cookie, "a=1; b=2");
    EXPECT_EQ(accept, "text/html,*/*");
    EXPECT_EQ(folded, "onemore");
}

// Blanks after the colon are dropped, but those at the end belong to the value: ":  value " gives
// "value ". Code that compares header values has to expect this; the table above has a
// Content-Length with a trailing blank that is refused.
TEST(HttpParser, HeaderNamesAreLowerCasedValuesKeepTrailingBlanks)
{
    Server server;
    std::string value;
    server.handler = [&](HttpRequest& r) {
        value = r.getHeader("x-mixed-case");
        answerOk(r);
    };
    Client client(server);
    client.send("GET / HTTP/1.1\r\nHost: t\r\nX-Mixed-Case:  value \r\n\r\n");
    ASSERT_TRUE(client.next().has_value());
    EXPECT_EQ(value, "value ");
    // A blank between name and colon is refused: parsers in front of this
    // one may read such a field differently.
    Client other(server);
    other.send("GET / HTTP/1.1\r\nHost: t\r\nX-Mixed-Case :  value \r\n\r\n");
    auto r = other.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
}

TEST(HttpParser, BodyLimitIsCheckedBeforeTheInterimAnswer)
{
    Server server;
    size_t bodySize = 0;
    server.handler = [&](HttpRequest& r) {
        bodySize = r.getData().size();
        answerOk(r);
    };
    {
        Client client(server);
        // One byte above the limit. The client holds back the body and waits for leave to send it.
        // The first thing it reads must be the 400; a "100 Continue" before that would invite a
        // body the server is going to refuse.
        client.send("POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 1048577\r\n\r\n");
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 400);
        EXPECT_TRUE(client.waitClosed());
        EXPECT_EQ(client.received, "");
    }
    {
        Client client(server);
        // Exactly at the limit of 1024 * 1024 bytes, which is still allowed.
        client.send("POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n\r\n");
        auto interim = client.next();
        ASSERT_TRUE(interim.has_value());
        EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
        // Sent only once the interim answer is in, as a client using Expect does. The next wait is
        // given 30 seconds, since a full megabyte has to pass through the loop first.
        client.send(std::string(1048576, 'b'));
        auto r = client.next(false, 30);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(bodySize, 1048576u);
    }
}

// All three requests go out in one write. The body "abc" runs straight into the next "GET", so the
// server finds the third request only if it takes exactly 3 bytes as the body. The handler returns
// path and body together, which makes an answer in the wrong order or with another request's data
// visible.
TEST(HttpParser, PipelinedRequestsAreAnsweredInOrderOnOneConnection)
{
    Server server;
    server.handler = [](HttpRequest& r) {
        HttpResponse res(r);
        res.add(r.getUri() + ":" + std::string(r.getData().begin(), r.getData().end()));
        r.answer(res);
    };
    Client client(server);
    client.send("GET /one HTTP/1.1\r\nHost: t\r\n\r\nPOST /two HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabcGET /three HTTP/1.1\r\nHost: t\r\n\r\n");
    std::vector<std::string> bodies;
    std::vector<std::string> maxes;
    for (int i = 0; i < 3; ++i) {
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        bodies.push_back(r->body);
        maxes.push_back(r->headers["keep-alive"]);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"/one:", "/two:abc", "/three:"}));
    // The announced maximum starts at 100 and drops by one with each answer on the same
    // connection.
    EXPECT_EQ(maxes, (std::vector<std::string>{"timeout=15, max=100", "timeout=15, max=99", "timeout=15, max=98"}));
    EXPECT_EQ(server.openConnections(), 1u);
}

TEST(HttpParser, RequestFollowedAtOnceByTheEndOfTheClientsStreamIsStillAnswered)
{
    Server server;
    server.handler = [](HttpRequest& r) {
        HttpResponse res(r);
        res.add("for " + r.getUri());
        r.answer(res);
    };
    Client client(server);
    // As a client that half-closes after its request: both reach the server
    // together.
    client.send("GET /last HTTP/1.1\r\nHost: t\r\n\r\n");
    // Ends just the sending direction, so the client can still read the answer. The server sees
    // the end of the stream while the request may still be unanswered, and must not drop the
    // request for it.
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "for /last");
    EXPECT_TRUE(client.waitClosed());
    // The client can see the close before the server has let go of its connection, so the loop
    // runs on until the count reaches zero.
    EXPECT_TRUE(qvtest::runUntil(server.loop, [&] { return server.openConnections() == 0; }));
}

TEST(HttpParser, KeepAliveCountRunsOutAndClosesTheConnection)
{
    Server server;
    server.handler = answerOk;
    uint16_t allowed = 0;
    // A test that sets its own configure must also register the request-complete callback. With
    // none registered a connection is dropped as having no handler, which the last test in this
    // file checks.
    server.configure = [&](HttpConnection& c) {
        c.setKeepaliveCount(allowed);
        c.setRequestCompleteCb([&](HttpRequest& r) {
            HttpConnection::runHandler(r, server.handler, {}, {});
            return Http::HANDLED;
        });
    };
    // The last answer a connection may give says "close": one that still
    // announced keep-alive had its client send into a closing socket.
    for (uint16_t count : {1, 2, 3}) {
        SCOPED_TRACE(count);
        allowed = count;
        Client client(server);
        std::string requests;
        // Sends one request more than the connection may answer; the last check in the loop makes
        // sure that this one gets nothing. With a count of 3 the answers say max=3, max=2 and then
        // "close" without a Keep-Alive header. With a count of 1 the very first answer already
        // says "close".
        for (int i = 0; i <= count; ++i)
            requests += "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
        client.send(requests);
        for (uint16_t i = 0; i < count; ++i) {
            auto answer = client.next();
            ASSERT_TRUE(answer.has_value()) << i;
            if (i + 1 < count) {
                EXPECT_EQ(answer->headers["connection"], "Keep-Alive");
                EXPECT_EQ(answer->headers["keep-alive"], "timeout=15, max=" + std::to_string(count - i));
            } else {
                EXPECT_EQ(answer->headers["connection"], "close");
                EXPECT_EQ(answer->headers.count("keep-alive"), 0u);
            }
        }
        EXPECT_TRUE(client.waitClosed());
        EXPECT_FALSE(client.next().has_value());
    }
}

// The one second timeout has to show within three, well before the 15 seconds announced by default
// or the ten seconds a silent new client gets. An idle connection has no request open, so it
// closes without a 408.
TEST(HttpParser, IdleKeptAliveConnectionClosesAfterItsTimeoutWithoutAnswer)
{
    Server server;
    server.handler = answerOk;
    server.configure = [&](HttpConnection& c) {
        c.setKeepaliveTimeout(1);
        c.setRequestCompleteCb([&](HttpRequest& r) {
            HttpConnection::runHandler(r, server.handler, {}, {});
            return Http::HANDLED;
        });
    };
    Client client(server);
    client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(client.next().has_value());
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.waitClosed(5));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(client.received, "");
    client.close();
    EXPECT_TRUE(qvtest::runUntil(server.loop, [&] { return server.openConnections() == 0; }));
}

TEST(HttpParser, ClientThatSendsNothingIsClosedAfterTenSeconds)
{
    Server server;
    server.handler = answerOk;
    Client client(server);
    auto start = std::chrono::steady_clock::now();
    // The two waits bracket the ten second mark: still open after 8 seconds, closed before about
    // 13. The lower bound below is 9 rather than 10 to leave room for timer inaccuracy.
    EXPECT_FALSE(client.waitClosed(8));
    EXPECT_TRUE(client.waitClosed(5));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    // A client that never began a request gets no error page, whereas one that stops halfway
    // through a head is answered with 408, as the next test shows.
    EXPECT_EQ(client.received, "");
}

TEST(HttpParser, SlowlorisHeadIsCutOffAtTheTenSecondMarkWith408)
{
    Server server;
    server.handler = answerOk;
    // Created before the client connects, so that it catches what the server logs about this
    // connection from the start.
    qvtest::CaptureLog log(Log::INFO);
    Client client(server);
    client.send("GET / HTTP/1.1\r\nHost: t\r\n");
    // One short header line a second: never idle for 10 seconds, far below
    // 500 bytes a second.
    int sent = 0;
    // The timer runs on the server's own loop, so it keeps sending while the client waits for its
    // answer below. A line such as "X-0: 1" takes 8 bytes with its line end, which makes about 80
    // bytes in ten seconds. MSG_NOSIGNAL is needed because the server may close first, and SIGPIPE
    // would then end the whole test program.
    EventWatcherTimer* drip = server.loop.watchTimer(
        1.0,
        [&](int) {
            std::string line = "X-" + std::to_string(sent++) + ": 1\r\n";
            ::send(client.fd(), line.data(), line.size(), MSG_NOSIGNAL);
        },
        true, true);
    auto start = std::chrono::steady_clock::now();
    auto r = client.next(false, 20);
    auto took = std::chrono::steady_clock::now() - start;
    // Has to come before the first assertion that can leave the test: the timer's callback refers
    // to the local client and counter and must not fire once they are gone.
    delete drip;
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 408);
    EXPECT_NE(r->body.find("<pre>Request timed out</pre>"), std::string::npos);
    EXPECT_GE(took, std::chrono::seconds(9));
    EXPECT_LT(took, std::chrono::seconds(14));
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(log.contains("aborting connection, data rate too low"));
    EXPECT_TRUE(log.contains("read timeout triggered, closing connection"));
}

TEST(HttpParser, HeadThatNeverEndsIsCutOffFifteenSecondsAfterItsFirstByte)
{
    Server server;
    server.handler = answerOk;
    Client client(server);
    client.send("GET / HTTP/1.1\r\nHost: t\r\n");
    // Fast enough for the rate check, but the head never ends.
    int sent = 0;
    // Each line has about 407 bytes, so two a second make some 814 bytes a second, above the 500
    // of the rate check. After 15 seconds that is about 30 names and 12 KB, fewer than the 100
    // names allowed, so the answer is a 408 for time and not a 400 for size.
    EventWatcherTimer* drip = server.loop.watchTimer(
        0.5,
        [&](int) {
            std::string line = "X-" + std::to_string(sent++) + ": " + std::string(400, 'v') + "\r\n";
            ::send(client.fd(), line.data(), line.size(), MSG_NOSIGNAL);
        },
        true, true);
    auto start = std::chrono::steady_clock::now();
    auto r = client.next(false, 25);
    auto took = std::chrono::steady_clock::now() - start;
    delete drip;
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 408);
    // The lower bound of 14 seconds tells this limit apart from the ten second rate check of the
    // test before.
    EXPECT_GE(took, std::chrono::seconds(14));
    EXPECT_LT(took, std::chrono::seconds(18));
}

TEST(HttpParser, ConnectionsBeyondThePerAddressLimitAreShutWithoutAnswer)
{
    Server server;
    server.handler = answerOk;
    // A static setting, not tied to this server object. It is made before any client connects, so
    // that it covers the first connection too.
    HttpConnection::setMaxConnectionsPerIp(2);
    qvtest::CaptureLog log(Log::INFO);
    // Held by pointer so that single clients can be closed in the middle of the test.
    auto a = std::make_unique<Client>(server);
    auto b = std::make_unique<Client>(server);
    // Both must have been accepted before the third one connects, or it wouldn't be certain which
    // of them goes over the limit.
    ASSERT_TRUE(qvtest::runUntil(server.loop, [&] { return server.accepted.size() == 2; }));
    auto c = std::make_unique<Client>(server);
    EXPECT_TRUE(c->waitClosed());
    EXPECT_EQ(c->received, "");
    c.reset();
    // The count in the message includes the connection being rejected, hence 3 with a limit of 2.
    EXPECT_TRUE(log.contains("rejecting connection due to connection limit (3 connections active, max=2)"));

    // The others still work; once one of them has gone there is room again.
    a->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(a->next().has_value());
    b.reset();
    // The server notices that the client has gone only when its loop runs. Connecting before the
    // count has dropped could get the new client rejected as well.
    ASSERT_TRUE(qvtest::runUntil(server.loop, [&] { return server.openConnections() == 1; }));
    Client d(server);
    d.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = d.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
}

TEST(HttpParser, RealClientAddressBehindATrustedProxy)
{
    struct Case {
        const char* what;
        const char* from;
        const char* header;
        const char* expected;
    };
    const Case cases[] = {
        {"single forwarded address", "127.0.0.1", "192.0.2.7", "192.0.2.7"},
        {"the proxy's own entry is the last one", " 10.1.1.1 ,, 127.0.0.1", "198.51.100.1, 203.0.113.9, 192.0.2.7",
         "192.0.2.7"},
        {"IPv6 entry", "127.0.0.1", "10.0.0.1,2001:db8::1", "2001:db8::1"},
        // Refused (400, the handler never runs): counting it against the
        // proxy's own address would block every client behind it.
        {"an entry that is no address is refused", "127.0.0.1", "192.0.2.7, unknown", ""},
        {"a forged address with an injected blank is refused", "127.0.0.1", "1.2.3.4 5.6.7.8", ""},
        {"peer not listed as proxy", "10.9.9.9", "192.0.2.7", "127.0.0.1"},
        {"proxy written differently from the socket's text", "::ffff:127.0.0.1", "192.0.2.7", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Server server;
        // Set in another letter case than the client sends, so the lookup must not depend on case.
        HttpConnection::setProxyIpHeader("X-Real-IP");
        HttpConnection::setProxyIpFrom(c.from);
        std::string seen;
        server.handler = [&](HttpRequest& r) {
            seen = r.getPeerAddr();
            answerOk(r);
        };
        Client client(server);
        client.send(std::string("GET / HTTP/1.1\r\nHost: t\r\nx-real-ip: ") + c.header + "\r\n\r\n");
        auto answer = client.next();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, *c.expected ? 200 : 400);
        // For refused requests this also shows that the handler never ran, since the string is
        // then still empty.
        EXPECT_EQ(seen, c.expected);
    }
}

// Blanks around entries and empty entries are dropped, and an empty string clears the list instead
// of leaving one empty entry.
TEST(HttpParser, ProxySettingsAreNormalised)
{
    HttpConnection::setProxyIpFrom(" 10.0.0.1 ,, 10.0.0.2 ");
    EXPECT_EQ(HttpConnection::getProxyIpFrom(), (std::list<std::string>{"10.0.0.1", "10.0.0.2"}));
    HttpConnection::setProxyIpFrom("");
    EXPECT_TRUE(HttpConnection::getProxyIpFrom().empty());
}

// A port that is 0, above 65535 or not purely digits is ignored and the socket's port is used,
// while the name before the colon still counts. Leading zeros are removed, so "08080" gives
// "8080".
TEST(HttpParser, ServerNameAndPortFromTheHostHeader)
{
    struct Case {
        const char* host; // nullptr: no Host header
        const char* name; // nullptr: the socket's server address
        const char* port; // nullptr: the socket's server port
    };
    const Case cases[] = {
        {"example.org", "example.org", nullptr},
        {"Example.ORG:8080", "Example.ORG", "8080"},
        {"[::1]", "[::1]", nullptr},
        {"[::1]:8443", "[::1]", "8443"},
        // Only a bracket behind the last colon makes that colon part of
        // the name.
        {"[::1]:", "[::1]", nullptr},
        {"a:b]", "a:b]", nullptr},
        {"a]:80", "a]", "80"},
        {"h:0", "h", nullptr},
        {"h:70000", "h", nullptr},
        {"h:08080", "h", "8080"},
        {"h:00080", "h", "80"},
        {"h:000", "h", nullptr},
        {"h:80x", "h", nullptr},
        {nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(none)");
        Server server;
        std::string name, port;
        server.handler = [&](HttpRequest& r) {
            name = r.getServerName();
            port = r.getAddressedPort();
            answerOk(r);
        };
        Client client(server);
        // Without Host only HTTP/1.0 is served.
        client.send(std::string(c.host ? "GET / HTTP/1.1\r\n" : "GET / HTTP/1.0\r\n")
            + (c.host ? std::string("Host: ") + c.host + "\r\n" : "") + "\r\n");
        ASSERT_TRUE(client.next().has_value());
        EXPECT_EQ(name, c.name ? c.name : "127.0.0.1");
        EXPECT_EQ(port, c.port ? c.port : std::to_string(server.port));
    }
}

// The name is compared in exact letter case, so "PANEL.example" is redirected, but the port plays
// no part: "panel.example:8443" is served. Without a Host header the request is served under the
// canonical name instead of the socket's address.
TEST(HttpParser, CanonicalHostRedirectsOtherNamesAndKeepsTheConnection)
{
    Server server;
    HttpConnection::setCanonicalHost("panel.example");
    HttpConnection::setCanonicalRedirect("https://panel.example/");
    std::string name;
    server.handler = [&](HttpRequest& r) {
        name = r.getServerName();
        answerOk(r);
    };
    // One client makes all the requests, so a redirect that closed the connection would make the
    // next one fail.
    Client client(server);
    for (const char* host : {"other.example", "other.example:8080", "PANEL.example"}) {
        SCOPED_TRACE(host);
        client.send(std::string("GET /x HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 301);
        EXPECT_EQ(r->headers["location"], "https://panel.example/");
        EXPECT_EQ(r->headers["connection"], "Keep-Alive");
    }
    for (const char* version : {"HTTP/1.1\r\nHost: panel.example:8443\r\n", "HTTP/1.0\r\n"}) {
        client.send(std::string("GET / ") + version + "\r\n");
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(name, "panel.example");
    }
}

TEST(HttpParser, NotFoundFromTheHeaderCallbackKeepsTheConnectionOnlyWithoutBody)
{
    Server server;
    server.configure = [&](HttpConnection& c) {
        // Runs once the head is complete, before any body is read, so throwing here rejects a
        // request whose body may still be on its way.
        c.setHeaderReadyCb([](HttpRequest& r) -> Http::RouterStatus {
            if (r.getUri() != "/known")
                throw Http::exception(Http::NOT_FOUND, "");
            return Http::HANDLED;
        });
        c.setRequestCompleteCb([](HttpRequest& r) {
            HttpConnection::runHandler(r, answerOk, {}, {});
            return Http::HANDLED;
        });
    };
    {
        Client client(server);
        // Without a body nothing of the refused request is left over, so the request sent right
        // behind it can be answered on the same connection.
        client.send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\nGET /known HTTP/1.1\r\nHost: t\r\n\r\n");
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 404);
        EXPECT_EQ(r->headers["connection"], "Keep-Alive");
        auto second = client.next();
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->status, 200);
    }
    {
        Client client(server);
        // The 20 bytes announced as the body start with "GET /known HTTP/1.1", just like a request
        // line. As the body isn't read after the 404, keeping the connection would let those bytes
        // pass for the next request.
        client.send("POST /nope HTTP/1.1\r\nHost: t\r\nContent-Length: 20\r\n\r\nGET /known HTTP/1.1\r\nHost: t\r\n");
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 404);
        EXPECT_EQ(r->headers["connection"], "close");
        EXPECT_TRUE(client.waitClosed());
        EXPECT_EQ(client.received, "");
    }
}

TEST(HttpParser, MissingRequestCompleteCallbackClosesAndReleasesTheConnection)
{
    Server server;
    // Registers nothing at all, which leaves the connection without a request-complete callback.
    // The request is then dropped without an answer, and the connection must still be released.
    server.configure = [](HttpConnection&) {};
    qvtest::CaptureLog log(Log::EMERG);
    Client client(server);
    client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(client.waitClosed());
    EXPECT_EQ(client.received, "");
    EXPECT_TRUE(log.has("no handler found, aborting connection"));
    client.close();
    EXPECT_TRUE(qvtest::runUntil(server.loop, [&] { return server.openConnections() == 0; }));
}
