// The program's own HTTP client against hostile HTTPS peers over real TLS
// sockets: how an answer may end, what a status line must be, what a kept
// connection that goes away may cost, how much a chunked answer may make it
// hold, and where a Location leads.

#include "CertwrightTest.h"
#include "TestSupport.h"

#include "Vevi/Account.h"
#include "Vevi/Client.h"
#include "Vevi/Directory.h"
#include "Vevi/Exception.h"
#include "Vevi/Order.h"
#include "Vevi/Transfer.h"

#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>

namespace transfer_test {

using cwtest::CannedAnswer;
using cwtest::CannedTls;
using cwtest::json;
using testsupport::errorOf;

namespace {

class CertwrightTransfer : public cwtest::PeerTest {
protected:
    void SetUp() override
    {
        PeerTest::SetUp();
        Vevi::Directory::clearCache();
    }
    void TearDown() override { Vevi::Directory::clearCache(); }

    static HttpResult exchange(const std::string& url, Http::Method method = Http::GET, const std::string& body = "")
    {
        Vevi::Transfer::Request request;
        request.url = url;
        request.method = method;
        if (method == Http::POST) {
            request.contentType = "application/jose+json";
            request.body = body;
        }
        return Vevi::Transfer::ofRun().exchange(request);
    }
};

std::string pattern(size_t n)
{
    std::string s(n, 'a');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// An answer without a length ends only with the peer's close_notify: a TCP
// end or a reset without it may have cut the answer anywhere, and such an
// answer is a failure, not a shorter success.
TEST_F(CertwrightTransfer, AnAnswerReadToItsEndNeedsCloseNotify)
{
    const std::string body = pattern(100000);
    const std::string unframed = "HTTP/1.1 200 OK\r\nContent-Type: application/pem-certificate-chain\r\n\r\n" + body;
    const std::string framed =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    struct Case {
        const char* what;
        CannedAnswer answer;
        std::string error; // empty: the whole body is read
    };
    const Case cases[] = {
        {"read to the end, then close_notify", {unframed, CannedAnswer::CLOSE_NOTIFY}, ""},
        {"read to the end, then the TCP end alone", {unframed, CannedAnswer::FIN},
         "Curl easy perform failed: TLS read: the connection ended without TLS close_notify"},
        {"read to the end, then a reset", {unframed, CannedAnswer::RESET}, "Curl easy perform failed: TLS read: "},
        {"framed by its length, then the TCP end alone", {framed, CannedAnswer::FIN}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CannedTls ca(std::vector<CannedAnswer>{c.answer});
        if (c.error.empty()) {
            HttpResult r = exchange(ca.url("/cert"));
            EXPECT_EQ(r.getStatus(), 200);
            EXPECT_TRUE(r.getBody() == body) << r.getBody().size() << " bytes";
            continue;
        }
        const std::string error = errorOf([&] { exchange(ca.url("/cert")); });
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    }
}

// The status line is "HTTP/1.x", a space, exactly three digits and a space:
// the body is framed by the status, so any other form is refused rather
// than read by one status and reported as another.
TEST_F(CertwrightTransfer, AStatusIsExactlyThreeDigitsAndASpace)
{
    struct Case {
        const char* what;
        std::string line;
        int status; // 0: refused
    };
    const Case cases[] = {
        {"ordinary", "HTTP/1.1 201 Created", 201},
        {"empty reason", "HTTP/1.1 204 ", 204},
        {"HTTP/1.0", "HTTP/1.0 200 OK", 200},
        {"four digits", "HTTP/1.1 2011 Created", 0},
        {"four digits, no body by the first three", "HTTP/1.1 2049 Whatever", 0},
        {"two digits", "HTTP/1.1 20 OK", 0},
        {"no space after the digits", "HTTP/1.1 200", 0},
        {"a letter among the digits", "HTTP/1.1 2x0 OK", 0},
        {"two spaces before", "HTTP/1.1  200 OK", 0},
        {"a tab after", "HTTP/1.1 200\tOK", 0},
        {"out of range", "HTTP/1.1 999 Nine", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CannedTls ca(c.line + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
        if (c.status != 0) {
            HttpResult r = exchange(ca.url("/x"));
            EXPECT_EQ(r.getStatus(), c.status);
            EXPECT_EQ(r.getBody(), c.status == 204 ? "" : "hi");
            continue;
        }
        EXPECT_EQ(errorOf([&] { exchange(ca.url("/x")); }), "Curl easy perform failed: Invalid status line");
    }
}

// A kept connection that closes after a signed request went out ends that
// request with a failure: the authority may have acted on it, so it is not
// sent again (with the same nonce) on a new connection. A GET may be, and a
// connection that ended while idle is replaced before anything is sent.
TEST_F(CertwrightTransfer, ASignedRequestIsSentOnceWhateverTheConnectionDoes)
{
    {
        CannedTls ca(std::vector<CannedAnswer>{{ok, CannedAnswer::KEEP}, {"", CannedAnswer::FIN}, {ok}});
        EXPECT_EQ(exchange(ca.url("/new-order"), Http::POST, "first").getBody(), "ok");
        const std::string error = errorOf([&] { exchange(ca.url("/new-order"), Http::POST, "second"); });
        EXPECT_NE(error.find("Curl easy perform failed: "), std::string::npos) << error;
        EXPECT_EQ(ca.requests(), 2) << "the signed request was sent again";
        const auto got = ca.got();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_NE(got[1].find("\r\n\r\nsecond"), std::string::npos);
    }
    {
        CannedTls ca(std::vector<CannedAnswer>{{ok, CannedAnswer::KEEP}, {"", CannedAnswer::FIN}, {ok}});
        EXPECT_EQ(exchange(ca.url("/dir")).getBody(), "ok");
        EXPECT_EQ(exchange(ca.url("/dir")).getBody(), "ok");
        EXPECT_EQ(ca.requests(), 3);
        EXPECT_EQ(ca.connections(), 2);
    }
    // The peer ends a kept connection between requests, with or without
    // close_notify: the next signed request goes out once, on a new one. (A
    // reset is left out: it may overtake the answer, which the first case
    // of the read-to-the-end test covers.)
    for (auto end : {CannedAnswer::CLOSE_NOTIFY, CannedAnswer::FIN}) {
        SCOPED_TRACE(static_cast<int>(end));
        CannedTls ca(std::vector<CannedAnswer>{{ok, end}});
        EXPECT_EQ(exchange(ca.url("/new-order"), Http::POST, "first").getBody(), "ok");
        ASSERT_TRUE(testsupport::waitUntil([&] { return ca.ended() == 1; }, 30));
        EXPECT_EQ(exchange(ca.url("/new-order"), Http::POST, "second").getBody(), "ok");
        EXPECT_EQ(ca.requests(), 2);
        EXPECT_EQ(ca.connections(), 2);
    }
}

// Small chunks behind long chunk extensions: the bytes of the stream are
// many times the body, and reads of the peer's records never end where a
// line or a chunk of ours does. What has been taken is dropped before more
// is read, so the run holds a few records, not the stream.
TEST_F(CertwrightTransfer, ChunkExtensionsDoNotPileUpInTheReadBuffer)
{
    const size_t chunks = 48000, data = 5, chunkBytes = 1024;
    std::string dir = R"({"newNonce":"https://ca.test/n","meta":{"termsOfService":"https://ca.test/tos"},"junk":")";
    dir += std::string(chunks * data - dir.size() - 2, 'j') + "\"}";
    ASSERT_EQ(dir.size(), chunks * data);
    // Each chunk is 1024 bytes on the wire: size line, data, line end.
    const std::string extension = ";x=" + std::string(chunkBytes - data - 2 - 2 - 4, 'e');
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nX-Pad: ";
    // The chunks start in the middle of a 1024-byte stretch of the stream, so
    // that no read of 16 KiB ends where a chunk's parts end.
    size_t pad = (512 + 2048 - (head.size() + 4) % 1024) % 1024;
    head += std::string(pad == 0 ? 1024 : pad, 'p') + "\r\n\r\n";
    ASSERT_EQ(head.size() % 1024, 512u);
    // Made while it is sent: the program is forked from this process, and
    // its peak memory counts what this process holds at the fork. Sent in
    // pieces of whole 16 KiB records counted from the start of the stream.
    CannedAnswer answer{""};
    answer.more = [&, next = size_t(0), pending = head]() mutable {
        const size_t piece = 64 * 16384;
        for (; next < chunks && pending.size() < piece; ++next) {
            pending += "5" + extension + "\r\n";
            pending.append(dir, next * data, data);
            pending += "\r\n";
            if (next + 1 == chunks)
                pending += "0\r\n\r\n";
        }
        std::string out = pending.substr(0, piece);
        pending.erase(0, out.size());
        return out;
    };
    CannedTls ca(std::vector<CannedAnswer>{answer});
    auto r = cwtest::runCommand("register", json{{"configuration", {{"directory", ca.url("/dir")}}}});
    EXPECT_EQ(r.doc["success"], true) << r.out.substr(0, 300);
    EXPECT_EQ(r.doc["inputs"]["newAccount"]["tos"], "https://ca.test/tos");
    // The stream is 49 MB; the run needs a fraction of that.
    EXPECT_LT(r.maxRssKb, 32 * 1024 * cwtest::kRssFactor) << "peak memory in KiB";
}

// References in Location are resolved against the URL of the request they
// answer (RFC 3986, 5.2.2): a query alone keeps the request's path.
TEST_F(CertwrightTransfer, LocationIsResolvedAgainstTheRequest)
{
    struct Case {
        const char* reference;
        const char* resolved;
    };
    const std::string base = "https://ca.test/a/b/c?q=1";
    const Case cases[] = {
        {"?x", "https://ca.test:443/a/b/c?x"},
        {"", "https://ca.test:443/a/b/c?q=1"},
        {"#part", "https://ca.test:443/a/b/c?q=1"},
        {"d", "https://ca.test:443/a/b/d"},
        {"d?y#z", "https://ca.test:443/a/b/d?y"},
        {"./", "https://ca.test:443/a/b/"},
        {"../d", "https://ca.test:443/a/d"},
        {"../../../../d", "https://ca.test:443/d"},
        {"/d/./e/../f", "https://ca.test:443/d/f"},
        {"//other.test/x", "https://other.test/x"},
        {"http://other.test/x", "http://other.test/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Vevi::Transfer::resolve(base, c.reference), c.resolved) << c.reference;

    // As a redirect: the next request goes to the same path with the new
    // query.
    CannedTls ca(std::vector<CannedAnswer>{{"HTTP/1.1 302 Found\r\nLocation: ?v=2\r\nContent-Length: 0\r\n\r\n", CannedAnswer::KEEP}, {ok}});
    EXPECT_EQ(exchange(ca.url("/dir/path?v=1")).getBody(), "ok");
    const auto got = ca.got();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].substr(0, got[1].find("\r\n")), "GET /dir/path?v=2 HTTP/1.1");
}

// An order's URL is where every later step of it is signed for and sent: one
// the client would not use is refused when the authority hands it out, and
// a relative one is stored resolved against the newOrder URL.
TEST_F(CertwrightTransfer, AnOrderUrlIsCheckedWhenItArrives)
{
    struct Case {
        const char* what;
        std::string location;
        std::string stored; // {dir}: the newOrder URL's directory, {new}: the URL; empty: refused
    };
    const Case cases[] = {
        {"absolute https", "https://ca.test/order/9", "https://ca.test/order/9"},
        {"relative path", "order/9", "{dir}order/9"},
        {"query alone", "?o=9", "{new}?o=9"},
        {"plain http", "http://127.0.0.1:9/order/9", ""},
        {"another scheme", "ftp://ca.test/order/9", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const json order{{"status", "pending"},
                         {"identifiers", {{{"type", "dns"}, {"value", "a.test"}}}},
                         {"authorizations", json::array()},
                         {"finalize", "https://ca.test/finalize/9"}};
        auto s = cwtest::scenario({{"answers",
                                    {{"new-order",
                                      {{"status", 201},
                                       {"contentType", "application/json"},
                                       {"body", order.dump()},
                                       {"headers", {{"Location", c.location}}}}}}}});
        Vevi::Directory* dir = Vevi::Directory::get(s.directory, json());
        Vevi::Client client(dir);
        Vevi::Account account(std::list<std::string>{});
        client.newAccount(account);
        Vevi::Order o(dir, {"a.test"}, json());
        const std::string newOrder = dir->getNewOrder();
        if (c.stored.empty()) {
            EXPECT_EQ(errorOf([&] { client.newOrder(account, o); }),
                      "Refusing the order URL '" + c.location + "' from '" + newOrder
                          + "': only https is used with a certificate authority");
            EXPECT_EQ(o.getUrl(), "");
            continue;
        }
        client.newOrder(account, o);
        std::string expected = c.stored;
        if (auto at = expected.find("{dir}"); at != std::string::npos)
            expected.replace(at, 5, newOrder.substr(0, newOrder.rfind('/') + 1));
        if (auto at = expected.find("{new}"); at != std::string::npos)
            expected.replace(at, 5, newOrder);
        EXPECT_EQ(o.getUrl(), expected);
    }
}

} // namespace

} // namespace transfer_test
