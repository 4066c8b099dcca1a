// What clients and proxies may rely on from any HTTP/1.1 server: framing,
// dates, interim and upgrade answers only where the version allows them,
// content coding as the client asked, and connection options in any case.

#include "HttpTestSupport.h"
#include "StdRegex.h"

#include <gtest/gtest.h>


using httptest::Client;
using httptest::Server;

namespace {

// Builds and sends the whole answer inside the handler call, so a test can wait for it with the
// client's next().
void answerText(HttpRequest& r, const std::string& text)
{
    HttpResponse res(r);
    res.contentType("text/plain");
    res.add(text);
    r.answer(res);
}

} // namespace

// Table test: each row is one raw request with the status, body and headers it must get. The
// handler echoes the path and the parameter x, so the body also shows how the target was parsed.
TEST(HttpConformance, RequestsAnsweredByTheRules)
{
    struct Row {
        const char* what;
        std::string request;
        int status;
        std::string body; // checked when not empty
        // Because "" stands for absence, a row cannot ask for a header that is present with an
        // empty value.
        std::map<std::string, std::string> headers; // "" : must be absent
    };
    const std::vector<Row> rows = {
        {"blank between name and colon", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length : 3\r\n\r\nabc", 400, "", {}},
        {"blank between another name and colon", "GET / HTTP/1.1\r\nHost: t\r\nAccept\t: */*\r\n\r\n", 400, "", {}},
        // Read as Content-Length by a server that trims the name, and as an
        // unknown field by one in front that does not: a smuggled body.
        {"vertical tab between name and colon", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length\v: 3\r\n\r\nabc", 400, "", {}},
        {"form feed between name and colon", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length\f: 3\r\n\r\nabc", 400, "", {}},
        {"vertical tab before the name", "POST / HTTP/1.1\r\nHost: t\r\n\vContent-Length: 3\r\n\r\nabc", 400, "", {}},
        {"form feed before the name", "POST / HTTP/1.1\r\nHost: t\r\n\fContent-Length: 3\r\n\r\nabc", 400, "", {}},
        {"blank inside the name", "GET / HTTP/1.1\r\nHost: t\r\nX A: 1\r\n\r\n", 400, "", {}},
        {"control character inside the name", "GET / HTTP/1.1\r\nHost: t\r\nX\x01A: 1\r\n\r\n", 400, "", {}},
        {"DEL inside the name", "GET / HTTP/1.1\r\nHost: t\r\nX-A\x7f: 1\r\n\r\n", 400, "", {}},
        {"empty name", "GET / HTTP/1.1\r\nHost: t\r\n: 1\r\n\r\n", 400, "", {}},
        {"white space after the colon is not part of the name",
            "POST /w HTTP/1.1\r\nHost: t\r\nContent-Length:\t3\r\n\r\nabc", 200, "/w x=", {}},
        {"absolute-form target routed by its path", "GET http://example.org/p?x=1 HTTP/1.1\r\nHost: example.org\r\n\r\n",
            200, "/p x=1", {}},
        {"absolute-form target without a path", "GET HTTPS://example.org HTTP/1.1\r\nHost: example.org\r\n\r\n", 200,
            "/ x=", {}},
        {"unknown method", "BREW / HTTP/1.1\r\nHost: t\r\n\r\n", 405, "",
            {{"allow", "GET, POST, HEAD, PATCH, PUT, DELETE, OPTIONS"}}},
        {"gzip refused with q=0", "GET /big HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip;q=0, identity\r\n\r\n", 200,
            std::string(1000, 'z'), {{"content-encoding", ""}, {"vary", "Accept-Encoding"}}},
        {"gzip refused with q=0.000", "GET /big HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip; q=0.000\r\n\r\n", 200,
            std::string(1000, 'z'), {{"content-encoding", ""}, {"vary", "Accept-Encoding"}}},
        {"gzip taken with a low weight", "GET /big HTTP/1.1\r\nHost: t\r\nAccept-Encoding: GZIP;q=0.01\r\n\r\n", 200,
            "", {{"content-encoding", "gzip"}, {"vary", "Accept-Encoding"}}},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 400, "", {}},
        {"Host twice", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "", {}},
        {"Host twice in another case", "GET / HTTP/1.1\r\nHost: a\r\nhOST: a\r\n\r\n", 400, "", {}},
        {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 200, "/ x=", {}},
        {"small answer neither compressed nor varying", "GET / HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n",
            200, "/ x=", {{"content-encoding", ""}, {"vary", ""}}},
    };
    // Each row gets its own server and connection, so a connection left unusable by a refused
    // request cannot disturb the next row.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Server server;
        server.handler = [](HttpRequest& r) {
            // The target "/p?x=1" gives "/p x=1", and a request without x gives "/ x=". The 1000
            // bytes of "/big" are for the rows that expect gzip when the client accepts it; the
            // short echo is expected to stay plain.
            answerText(r, r.getUri() == "/big" ? std::string(1000, 'z') : r.getUri() + " x=" + r["x"]);
        };
        Client client(server);
        client.send(row.request);
        auto r = client.next();
        // A missing answer ends the whole test here, so the rows after it do not run; the trace
        // tells which row it was.
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, row.status);
        // The error rows and the row answered with gzip leave the body empty: the latter's bytes
        // are compressed and would not equal the plain text.
        if (!row.body.empty()) {
            EXPECT_EQ(r->body, row.body);
        }
        for (const auto& [name, value] : row.headers) {
            if (value.empty()) {
                // Counting, not comparing with "", also catches a header that was sent without a
                // value. A misspelt name in a row would pass here unnoticed.
                EXPECT_EQ(r->headers.count(name), 0u) << name;
            } else {
                EXPECT_EQ(r->headers[name], value) << name;
            }
        }
    }
}

TEST(HttpConformance, DateIsAnImfFixdateInGmt)
{
    Server server;
    server.handler = [](HttpRequest& r) { answerText(r, "x"); };
    Client client(server);
    client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    // The pattern must match the entire value, so a day written 6 instead of 06 fails, and so does
    // a missing header, which reads as "". Only the form is checked, not whether the time is
    // right.
    EXPECT_TRUE(std::regex_match(r->headers["date"],
        std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
        << r->headers["date"];
}

// A 204 ends with its head. Any body byte sent after it would be taken for the start of the next
// answer on the connection, which is why a second request follows.
TEST(HttpConformance, NoContentAnswerCarriesNoBody)
{
    Server server;
    server.handler = [](HttpRequest& r) {
        if (r.getUri() == "/none")
            throw Http::exception(Http::NO_CONTENT, "");
        answerText(r, "next");
    };
    Client client(server);
    // Both requests go out in one send, so the second answer has to follow the first on the same
    // connection.
    client.send("GET /none HTTP/1.1\r\nHost: t\r\n\r\nGET /after HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(r->headers.count("content-length"), 0u);
    EXPECT_EQ(r->headers.count("content-type"), 0u);
    // The next answer starts right after the head.
    auto next = client.next();
    ASSERT_TRUE(next.has_value());
    // The full status line is compared because stray bytes would show up in front of it: a
    // leftover final chunk, for instance, would put "0" there.
    EXPECT_EQ(next->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(next->body, "next");
}

TEST(HttpConformance, InterimContinueOnlyForHttp11)
{
    // The loop variable is a std::string, not a const char*, so that it can be joined with the
    // literals of the request below.
    for (const std::string version : {"HTTP/1.0", "HTTP/1.1"}) {
        SCOPED_TRACE(version);
        Server server;
        server.handler = [](HttpRequest& r) { answerText(r, std::string(r.getData().begin(), r.getData().end())); };
        Client client(server);
        // Only the head is sent. The four announced bytes are held back until the interim answer
        // has been checked, since a server that already has the body need not send one.
        client.send("POST / " + version + "\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
        if (version == "HTTP/1.1") {
            auto interim = client.next();
            ASSERT_TRUE(interim.has_value());
            EXPECT_EQ(interim->status, 100);
        } else {
            // Silence cannot be waited for, so the loop runs for a fixed 0.2 seconds before the
            // received bytes are looked at. An interim answer arriving later would still fail the
            // test, as next() would return it in place of the 200.
            qvtest::runFor(server.loop, 0.2);
            client.pump();
            EXPECT_EQ(client.received, "") << "nothing before the body";
        }
        client.send("body");
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "body");
    }
}

// HTTP/1.0 closes after each answer by default, so a second answer on the same connection proves
// that the option was recognised.
TEST(HttpConformance, KeepAliveInAnyLetterCase)
{
    for (const char* option : {"keep-alive", "Keep-Alive", "KEEP-ALIVE"}) {
        SCOPED_TRACE(option);
        Server server;
        server.handler = [](HttpRequest& r) { answerText(r, r.getUri()); };
        Client client(server);
        client.send(std::string("GET /1 HTTP/1.0\r\nConnection: ") + option + "\r\n\r\n");
        auto first = client.next();
        ASSERT_TRUE(first.has_value());
        // The answer's own spelling is fixed, whichever case the client used.
        EXPECT_EQ(first->headers["connection"], "Keep-Alive");
        // Sent only after the first answer has been read, so the connection must really have
        // stayed open in between; requests sent together would not show that as clearly.
        client.send(std::string("GET /2 HTTP/1.0\r\nConnection: ") + option + "\r\n\r\n");
        auto second = client.next();
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->body, "/2");
    }
}
