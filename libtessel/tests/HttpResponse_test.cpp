// Answers as they go over the wire: byte-exact heads, framing, compression,
// HEAD and HTTP/0.9, chunked streams and JSON bodies.

#include "HttpTestSupport.h"
#include "StdRegex.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <string>

using httptest::Client;
using httptest::Server;
using httptest::stableHead;

namespace {

std::string gunzip(const std::string& data)
{
    z_stream zs{};
    // 16 + MAX_WBITS: gzip wrapper only, so a raw or zlib stream fails.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
        return "<init failed>";
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[4096];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof(buf);
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof(buf) - zs.avail_out);
    } while (rc == Z_OK);
    bool complete = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return complete ? out : "<corrupt>";
}

} // namespace

TEST(HttpResponse, PlainAnswerHeadIsByteExact)
{
    Server server;
    HttpResponse::setServerSoftware("quintovale-test");
    server.handler = [](HttpRequest& r) {
        HttpResponse res(r);
        res.contentType("text/plain");
        res.addHeader("X-B", "2");
        res.addHeader("ETag", "\"v1\"");
        res.addHeader("X-A", "first");
        res.addHeader("X-A", "second");
        res.add(std::string("hello"));
        r.answer(res);
    };
    Client client(server);
    client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(stableHead(r->head), "HTTP/1.1 200 OK\r\n"
                                   "Server: quintovale-test\r\n"
                                   "Connection: Keep-Alive\r\n"
                                   "Keep-Alive: timeout=15, max=100\r\n"
                                   "Content-Type: text/plain\r\n"
                                   "X-Content-Type-Options: nosniff\r\n"
                                   "Date: *\r\n"
                                   "ETag: \"v1\"\r\n"
                                   "X-A: second\r\n"
                                   "X-B: 2\r\n"
                                   "Content-Length: 5\r\n"
                                   "\r\n");
    EXPECT_EQ(r->body, "hello");
    EXPECT_TRUE(std::regex_match(r->headers["date"],
                                 std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                            "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                            "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
        << r->headers["date"];
}

// The head is gathered in a buffer of a few hundred bytes before it goes to
// its string: a field that ends just before, at or after the buffer's end,
// or one longer than the whole buffer, must still arrive whole and in order.
TEST(HttpResponse, HeadsLongerThanTheirGatheringBufferArriveWhole)
{
    for (size_t length : {size_t{1}, size_t{380}, size_t{395}, size_t{396}, size_t{397}, size_t{420}, size_t{511},
                          size_t{512}, size_t{513}, size_t{1100}, size_t{6000}}) {
        std::string value;
        for (size_t i = 0; i < length; ++i)
            value += static_cast<char>('a' + i % 26);
        Server server;
        server.handler = [&value](HttpRequest& r) {
            HttpResponse res(r);
            res.addHeader("X-Long", value);
            res.addHeader("X-Z", "after");
            r.answer(res);
        };
        Client client(server);
        client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
        auto r = client.next();
        ASSERT_TRUE(r.has_value()) << length;
        EXPECT_EQ(stableHead(r->head), "HTTP/1.1 200 OK\r\n"
                                       "Connection: Keep-Alive\r\n"
                                       "Keep-Alive: timeout=15, max=100\r\n"
                                       "Date: *\r\n"
                                       "X-Long: " + value + "\r\n"
                                       "X-Z: after\r\n"
                                       "Content-Length: 0\r\n"
                                       "\r\n")
            << length;
    }
}

TEST(HttpResponse, HstsAndCorsOriginComeLastInTheirOrder)
{
    Server server;
    server.configure = [&](HttpConnection& c) {
        c.setHsts(31536000);
        c.setRequestCompleteCb([](HttpRequest& r) {
            HttpConnection::runHandler(
                r,
                [](HttpRequest& req) {
                    req.setCorsChecked(req.getHeader("x-cors") == "1");
                    HttpResponse res(req);
                    if (req.getHeader("x-own-acao") == "1")
                        res.addHeader("Access-Control-Allow-Origin", "*");
                    req.answer(res);
                },
                {}, {});
            return Http::HANDLED;
        });
    };
    Client client(server);
    client.send("GET / HTTP/1.1\r\nHost: t\r\nOrigin: https://app.example\r\nX-Cors: 1\r\n\r\n");
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(stableHead(r->head), "HTTP/1.1 200 OK\r\n"
                                   "Connection: Keep-Alive\r\n"
                                   "Keep-Alive: timeout=15, max=100\r\n"
                                   "Date: *\r\n"
                                   "Content-Length: 0\r\n"
                                   "Strict-Transport-Security: max-age=31536000\r\n"
                                   "Access-Control-Allow-Origin: https://app.example\r\n"
                                   "Vary: Origin\r\n"
                                   "\r\n");

    // Not checked by the router, or answered with the handler's own header:
    // no echo of the origin.
    for (const char* extra : {"X-Cors: 0\r\n", "X-Cors: 1\r\nX-Own-Acao: 1\r\n"}) {
        client.send(std::string("GET / HTTP/1.1\r\nHost: t\r\nOrigin: https://app.example\r\n") + extra + "\r\n");
        auto again = client.next();
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->head.find("Vary: Origin"), std::string::npos) << extra;
        EXPECT_EQ(again->head.find("Access-Control-Allow-Origin: https://app.example"), std::string::npos) << extra;
    }
}

TEST(HttpResponse, HandlersConnectionHeaderGoesOutUnchangedAndClosesTheConnection)
{
    Server server;
    server.handler = [](HttpRequest& r) {
        HttpResponse res(r);
        res.addHeader("Connection", "Upgrade");
        r.answer(res);
    };
    Client client(server);
    client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(stableHead(r->head), "HTTP/1.1 200 OK\r\nDate: *\r\nConnection: Upgrade\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(client.waitClosed());
    EXPECT_EQ(client.received, "");
}

TEST(HttpResponse, FramingOfEmptyBodiesByStatus)
{
    struct Case {
        Http::Status status;
        bool hasLength;
    };
    for (Case c : {Case{Http::NOT_MODIFIED, false}, Case{Http::NO_CONTENT, false}, Case{Http::OK, true},
             Case{Http::SWITCHING_PROTOCOLS, false}}) {
        SCOPED_TRACE(c.status);
        Server server;
        server.handler = [&](HttpRequest& r) {
            HttpResponse res(r);
            res.setStatus(c.status);
            r.answer(res);
        };
        Client client(server);
        client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->headers.count("transfer-encoding"), 0u);
        if (c.hasLength) {
            EXPECT_EQ(r->headers["content-length"], "0");
        } else {
            EXPECT_EQ(r->headers.count("content-length"), 0u);
        }
        if (c.status == Http::SWITCHING_PROTOCOLS)
            continue; // the connection now speaks another protocol
        // Whatever the framing, the next answer on the connection is intact.
        client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
        auto again = client.next();
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->status, c.status);
    }
}

TEST(HttpResponse, GzipFrom128BytesWhenTheClientListsIt)
{
    struct Case {
        size_t size;
        const char* acceptEncoding; // nullptr: no header
        const char* type;
        bool compressed;
    };
    const Case cases[] = {
        {127, "gzip", "text/plain", false},
        {128, "gzip", "text/plain", true},
        {5000, "deflate, gzip;q=0.8, br", "text/html", true},
        {5000, "deflate, br", "text/html", false},
        {5000, "x-gzip", "text/html", false},
        {5000, nullptr, "text/html", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + (c.acceptEncoding ? c.acceptEncoding : "(none)"));
        Server server;
        std::string content;
        for (size_t i = 0; content.size() < c.size; ++i)
            content += static_cast<char>('a' + i % 7);
        server.handler = [&](HttpRequest& r) {
            HttpResponse res(r);
            res.contentType(c.type);
            res.add(content);
            r.answer(res);
        };
        Client client(server);
        client.send(std::string("GET / HTTP/1.1\r\nHost: t\r\n")
                    + (c.acceptEncoding ? std::string("Accept-Encoding: ") + c.acceptEncoding + "\r\n" : "")
                    + "\r\n");
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(std::stoul(r->headers["content-length"]), r->body.size());
        if (c.compressed) {
            EXPECT_EQ(r->headers["content-encoding"], "gzip");
            EXPECT_EQ(r->body.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
            EXPECT_EQ(gunzip(r->body), content);
        } else {
            EXPECT_EQ(r->headers.count("content-encoding"), 0u);
            EXPECT_EQ(r->body, content);
        }
    }
}

TEST(HttpResponse, StreamsAndBodiesOfAnAnnouncedLengthStayUncompressed)
{
    Server server;
    const std::string part(300, 's');
    server.handler = [&](HttpRequest& r) {
        HttpResponse res(r);
        if (r.getUri() == "/stream") {
            res.setChunked();
            res.add(part);
            r.answer(res);
            res.add(part);
            r.answer(res);
            r.answer(res);
        } else {
            res.addHeader("Content-Length", std::to_string(part.size()));
            res.add(part);
            r.answer(res);
        }
    };
    Client client(server);
    client.send("GET /stream HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n"
                "GET /sized HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n");
    auto stream = client.next();
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(stream->headers.count("content-encoding"), 0u);
    EXPECT_EQ(stream->body, part + part);
    auto sized = client.next();
    ASSERT_TRUE(sized.has_value());
    EXPECT_EQ(sized->headers.count("content-encoding"), 0u);
    EXPECT_EQ(sized->body, part);
}

TEST(HttpResponse, PrecompressedBodyAndFileChunksAreNotCompressedAgain)
{
    Server server;
    qvtest::TempDir dir;
    std::string fileContent(4000, 'f');
    {
        FILE* f = fopen(dir.file("data").c_str(), "w");
        fwrite(fileContent.data(), 1, fileContent.size(), f);
        fclose(f);
    }
    server.handler = [&](HttpRequest& r) {
        HttpResponse res(r);
        if (r.getUri() == "/pre") {
            res.setCompressed(true);
            res.addHeader("Content-Encoding", "gzip");
            res.add(std::string(300, 'z'));
        } else {
            res.add(::open(dir.file("data").c_str(), O_RDONLY | O_CLOEXEC), fileContent.size());
        }
        r.answer(res);
    };
    Client client(server);
    client.send("GET /pre HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\nGET /file HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n");
    auto pre = client.next();
    ASSERT_TRUE(pre.has_value());
    EXPECT_EQ(pre->body, std::string(300, 'z'));
    EXPECT_EQ(pre->head.find("Content-Encoding: gzip\r\n"), pre->head.rfind("Content-Encoding: gzip\r\n"));
    auto file = client.next();
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->headers.count("content-encoding"), 0u);
    EXPECT_EQ(file->body, fileContent);
}

TEST(HttpResponse, HeadAnswerCarriesTheGetHeadWithoutAnyBodyBytes)
{
    Server server;
    const std::string content(1000, 'h');
    server.handler = [&](HttpRequest& r) {
        HttpResponse res(r);
        res.contentType("text/plain");
        if (r.getUri() == "/chunked") {
            res.setChunked();
            res.add(content);
            r.answer(res);
            r.answer(res);
            return;
        }
        res.add(content);
        r.answer(res);
    };
    Client client(server);
    client.send("HEAD / HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n");
    auto head = client.next(true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->headers["content-length"], "1000");
    EXPECT_EQ(head->headers.count("content-encoding"), 0u);

    // A streamed answer to HEAD sends no chunk framing either: the next
    // answer must start right after the head.
    client.send("HEAD /chunked HTTP/1.1\r\nHost: t\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n");
    auto chunkedHead = client.next(true);
    ASSERT_TRUE(chunkedHead.has_value());
    EXPECT_EQ(chunkedHead->headers["transfer-encoding"], "chunked");
    EXPECT_TRUE(client.waitFor([&] { return client.received.size() >= 17; }));
    EXPECT_EQ(client.received.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    auto get = client.next();
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->body, content);
}

TEST(HttpResponse, ChunkedStreamFramesEachAnswerAndEndsWithAnEmptyOne)
{
    Server server;
    std::vector<bool> doneAfter;
    server.handler = [&](HttpRequest& r) {
        HttpResponse res(r);
        res.setChunked();
        res.add(std::string("hello"));
        r.answer(res);
        doneAfter.push_back(r.isDone());
        res.add(std::string("abcdefghijklmnopqrstuvwxyz"));
        r.answer(res);
        doneAfter.push_back(r.isDone());
        r.answer(res);
        doneAfter.push_back(r.isDone());
    };
    Client client(server);
    client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(client.waitFor([&] { return client.received.find("0\r\n\r\n") != std::string::npos; }));
    std::string raw = client.received;
    size_t bodyStart = raw.find("\r\n\r\n") + 4;
    EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(raw.find("Content-Length"), std::string::npos);
    EXPECT_EQ(raw.substr(bodyStart), "5\r\nhello\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n");
    EXPECT_EQ(doneAfter, (std::vector<bool>{false, false, true}));
    client.received.clear();
    client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    auto again = client.next();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->body, "helloabcdefghijklmnopqrstuvwxyz");
}

TEST(HttpResponse, Http09AnswerIsTheBareBody)
{
    Server server;
    server.handler = [](HttpRequest& r) {
        HttpResponse res(r);
        res.contentType("text/plain");
        res.add(std::string(200, 'x'));
        r.answer(res);
    };
    Client client(server);
    client.send("GET /\r\nAccept-Encoding: gzip\r\n\r\n");
    EXPECT_TRUE(client.waitClosed());
    // No head, and no compression a client of that age could not undo.
    EXPECT_EQ(client.received.substr(0, 200), std::string(200, 'x'));
}

TEST(HttpResponse, NoContentTypeMeansNoNosniff)
{
    Server server;
    server.handler = [](HttpRequest& r) {
        HttpResponse res(r);
        res.add(std::string("x"));
        r.answer(res);
    };
    Client client(server);
    client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->headers.count("content-type"), 0u);
    EXPECT_EQ(r->headers.count("x-content-type-options"), 0u);
}

TEST(HttpResponse, JsonAnswersAreCompactUnlessNiceIsOne)
{
    struct Case {
        const char* query;
        std::string body;
    };
    const Case cases[] = {
        {"", "{\"a\":[1,2],\"name\":\"Zoë\"}\n"},
        {"?nice=true", "{\"a\":[1,2],\"name\":\"Zoë\"}\n"},
        {"?nice=1", "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"name\": \"Zoë\"\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Server server;
        server.handler = [](HttpRequest& r) {
            r.answer(HttpResponseJson(r, {{"name", "Zoë"}, {"a", {1, 2}}}, Http::CREATED));
        };
        Client client(server);
        client.send(std::string("GET /") + c.query + " HTTP/1.1\r\nHost: t\r\n\r\n");
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 201);
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->headers["content-type"], "application/json");
        EXPECT_EQ(r->headers["content-security-policy"], "frame-ancestors 'none';");
        EXPECT_EQ(r->headers["cache-control"], "no-store");
    }
}

TEST(HttpResponse, InvalidUtf8InJsonThrowsAndAppendsNothing)
{
    Server server;
    bool threw = false;
    bool emptyAfter = false;
    server.handler = [&](HttpRequest& r) {
        HttpResponseJson res(r);
        try {
            res.setJson({{"bad", std::string("\xff\xfe")}});
        } catch (const nlohmann::json::type_error&) {
            threw = true;
        }
        emptyAfter = res.empty();
        res.setJson({{"ok", true}});
        r.answer(res);
    };
    Client client(server);
    client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(threw);
    EXPECT_TRUE(emptyAfter);
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
}

TEST(HttpResponse, StatusWithoutReasonPhraseWritesNothing)
{
    Server server;
    bool threw = false;
    server.handler = [&](HttpRequest& r) {
        HttpResponse res(r);
        res.setStatus(static_cast<Http::Status>(429));
        res.add(std::string("x"));
        ChunkQueue out;
        try {
            res.serialize(out);
        } catch (const std::out_of_range&) {
            threw = true;
        }
        EXPECT_TRUE(out.empty());
        res.setStatus(Http::OK);
        r.answer(res);
    };
    Client client(server);
    client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(threw);
    EXPECT_EQ(r->body, "x");
}

// Answers the peer cannot take at once: what the kernel does not take of an
// answer written from where its pieces lie (kept inside the response, owned
// by it, lent by the handler) must be copied before the handler returns and
// frees them, or the next answer's bytes would go out in their place.
TEST(HttpResponse, AnswersWrittenInPartsArriveWholeAfterTheirPiecesAreGone)
{
    Server server;
    static const std::string bulk = [] {
        std::string s(8192, ' ');
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<char>('a' + i % 26);
        return s;
    }();
    unsigned served = 0;
    server.handler = [&served](HttpRequest& r) {
        const std::string n = std::to_string(served++);
        HttpResponse res(r);
        res.contentType("text/plain");
        res.add(n + ":");
        res.add(bulk.data(), bulk.size());
        res.add(new std::string("end" + n + "\n"));
        r.answer(res);
    };
    server.configure = [&server](HttpConnection& c) {
        c.setKeepaliveCount(1000);
        c.setRequestCompleteCb([&server](HttpRequest& r) {
            HttpConnection::runHandler(r, server.handler, {}, {});
            return Http::HANDLED;
        });
    };
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop.load())
            server.loop.run();
    });
    // A small window from the handshake on: most answers leave in several
    // writes, the rest of each from the connection's output.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 2048;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server.port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // More than the server's side of the connection holds (its send buffer
    // grows to a few MiB while nothing is read).
    constexpr unsigned kAnswers = 800;
    std::string requests;
    for (unsigned i = 0; i < kAnswers; ++i)
        requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
    // Some 30 KB: the kernel takes them whole while nothing is read.
    ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
    std::string in;
    unsigned checked = 0;
    char buf[1024];
    while (checked < kAnswers) {
        const size_t head = in.find("\r\n\r\n");
        const size_t at = in.find("Content-Length: ");
        if (head != std::string::npos && at != std::string::npos && at < head) {
            const size_t length = std::stoul(in.substr(at + 16));
            if (in.size() >= head + 4 + length) {
                const std::string n = std::to_string(checked);
                const std::string want = n + ":" + bulk + "end" + n + "\n";
                const std::string got = in.substr(head + 4, length);
                // Where they part, not two pages of letters.
                const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
                ASSERT_TRUE(got == want) << "answer " << checked << " differs from byte "
                                         << (at.first - got.begin()) << ": \""
                                         << got.substr(static_cast<size_t>(at.first - got.begin()), 24) << "\"";
                in.erase(0, head + 4 + length);
                ++checked;
                continue;
            }
        }
        // Slowly, so that the server meets a full window again and again.
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0)
            break;
        in.append(buf, static_cast<size_t>(got));
    }
    EXPECT_EQ(checked, kAnswers);
    ::close(fd);
    stop = true;
    server.loop.wakeup();
    loop.join();
}
