// The HTTP client against a Python HTTP(S) server on loopback: defaults,
// redirects, methods and bodies, cookies, TLS verification with a test CA,
// time-outs, large and compressed bodies, the header-callback route and
// reuse through reset().

#include "httpclient/Peers.h"

#include "libtessel/Socket/Http/HttpClient.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <thread>

namespace httpclient_test {

using httptest::CurlLoopTest;
using httptest::PlainPeer;
using httptest::TlsPeer;

namespace {

// What one asynchronous request left behind. After success, result holds the answer and code stays
// CURLE_OK; after failure, result stays empty and code and error tell why. An HTTP error status
// such as 404 counts as success here.
struct Outcome {
    bool done = false;
    std::optional<HttpResult> result;
    CURLcode code = CURLE_OK;
    std::string error;
};

// Starts an asynchronous request whose end fills the outcome.
void start(HttpClient& client, Outcome& out)
{
    // Both callbacks write through a reference, so the Outcome must stay in place until one of
    // them has run.
    client.execute(
        [&out](const HttpResult& r) {
            // The copy lets a test read the answer after the callback has returned and the client
            // has been reset or used again.
            out.result = r;
            out.done = true;
        },
        [&out](CURLcode code, const char* text) {
            // done is set last in both callbacks; it is the flag the waiting loop polls, whichever
            // way the request ended.
            out.code = code;
            out.error = text;
            out.done = true;
        });
}

// Reads the server's JSON account of the request it received: header names in lower case under
// "headers", plus "body_len" and "body_sha256". The result is dereferenced unchecked, so callers
// assert out.result first.
nlohmann::json echo(const Outcome& out)
{
    return nlohmann::json::parse(out.result->getBody());
}

// Hex digest in the form the server reports as "body_sha256", so that bodies can be compared
// without sending them back.
std::string sha256(const std::string& data)
{
    auto digest = Hash::hash(data, Hash::SHA256);
    return StringUtil::toHex(digest.data(), digest.size());
}

} // namespace

class HttpClientTest : public CurlLoopTest {
protected:
    // Starts the request and drives the event loop on the calling thread until a callback has
    // fired. Request options must be set beforehand. The check is an EXPECT because gtest's ASSERT
    // macros return without a value and cannot be used in a function that returns one.
    Outcome fetch(HttpClient& client)
    {
        Outcome out;
        start(client, out);
        EXPECT_TRUE(runUntil([&] { return out.done; }));
        return out;
    }
};

// /redirect/3 counts down to /redirect/0, so one fetch makes four requests: 3, 2, 1 and 0. Three
// of the answers carry a Location header, and the map joins equal names with commas in order of
// arrival.
TEST_F(HttpClientTest, DefaultsUserAgentRedirectsAndReferer)
{
    PlainPeer peer(dir);
    HttpClient client;
    client.setUrl(peer.url("/redirect/3"), Http::GET);
    Outcome out = fetch(client);
    ASSERT_TRUE(out.result) << out.error;
    EXPECT_EQ(out.result->getStatus(), 200);
    EXPECT_EQ(out.result->getBody(), "done");
    // The header map keeps the redirect responses' headers.
    EXPECT_EQ(out.result->getHeader("location"), "/redirect/2,/redirect/1,/redirect/0");

    auto requests = httptest::readJsonLines(dir.file("requests.jsonl"));
    // An ASSERT, because the checks below index into the list.
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& r : requests)
        EXPECT_EQ(httptest::requestHeader(r, "User-Agent"), "libtessel-curl-client/0.9.1");
    EXPECT_EQ(httptest::requestHeader(requests[0], "Referer"), "<absent>");
    // The automatic Referer names the address that sent the redirect; the first request has none
    // to name.
    EXPECT_EQ(httptest::requestHeader(requests[1], "Referer"), peer.url("/redirect/3"));
    // Bodies arrive as sent: nothing asks for compression.
    EXPECT_EQ(httptest::requestHeader(requests[0], "Accept-Encoding"), "<absent>");
}

// Pins the default limit from both sides: ten redirects still succeed, the eleventh fails. With a
// limit of 1, /redirect/2 fails at its second hop.
TEST_F(HttpClientTest, RedirectLimits)
{
    PlainPeer peer(dir);
    HttpClient client;
    client.setUrl(peer.url("/redirect/10"), Http::GET);
    Outcome ten = fetch(client);
    ASSERT_TRUE(ten.result) << ten.error;
    EXPECT_EQ(ten.result->getStatus(), 200);

    client.reset();
    client.setUrl(peer.url("/redirect/11"), Http::GET);
    Outcome eleven = fetch(client);
    EXPECT_FALSE(eleven.result);
    EXPECT_EQ(eleven.code, CURLE_TOO_MANY_REDIRECTS);

    client.reset();
    client.setMaxRedirects(1);
    client.setUrl(peer.url("/redirect/2"), Http::GET);
    EXPECT_EQ(fetch(client).code, CURLE_TOO_MANY_REDIRECTS);

    client.reset();
    // With following switched off the redirect is itself the answer, so the 302 arrives as a
    // result and not as an error.
    client.setFollowRedirect(false);
    client.setUrl(peer.url("/redirect/2"), Http::GET);
    Outcome notFollowed = fetch(client);
    ASSERT_TRUE(notFollowed.result);
    EXPECT_EQ(notFollowed.result->getStatus(), 302);
}

TEST_F(HttpClientTest, CredentialsStayWithTheFirstHostUnlessAllowed)
{
    PlainPeer peer(dir);
    // Same server under another host name: a redirect to another host.
    const std::string target = peer.url("/echo", "localhost");
    for (bool unrestricted : {false, true}) {
        HttpClient client;
        client.setUnrestrictedAuth(unrestricted);
        client.setAuth("user", "secret");
        // The target is encoded because it travels inside a query parameter and has its own colon
        // and slashes.
        client.setUrl(peer.url("/goto?url=" + StringUtil::urlEncode(target)), Http::GET);
        Outcome out = fetch(client);
        ASSERT_TRUE(out.result) << out.error;
        auto seen = echo(out)["headers"];
        // The echo comes from the second host, so this header shows whether the credentials
        // crossed the redirect. It must be present exactly when unrestricted authentication was
        // allowed.
        EXPECT_EQ(seen.contains("authorization"), unrestricted) << seen.dump();
    }
    auto requests = httptest::readJsonLines(dir.file("requests.jsonl"));
    // Two runs of two requests each, /goto and then /echo. Entry 0 is therefore the /goto of the
    // restricted run, and it shows that the first host does get the credentials even then.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(httptest::requestHeader(requests[0], "Authorization"), "Basic dXNlcjpzZWNyZXQ=");
}

// Sends each method once with a client of its own, then compares the server's log with the table.
TEST_F(HttpClientTest, MethodsAndBodies)
{
    PlainPeer peer(dir);
    const std::string json = R"({"a":1})";
    // sendsBody says whether the request is given data, readsBody whether the answer is expected
    // to have a body. DELETE, for example, sends nothing but reads an answer, while HEAD and
    // OPTIONS do neither.
    struct Row {
        Http::Method method;
        const char* verb;
        bool sendsBody;
        bool readsBody;
    };
    const Row rows[] = {
        {Http::GET, "GET", false, true},       {Http::POST, "POST", true, true},
        {Http::HEAD, "HEAD", false, false},    {Http::PATCH, "PATCH", true, true},
        {Http::PUT, "PUT", true, true},        {Http::DELETE, "DELETE", false, true},
        {Http::OPTIONS, "OPTIONS", false, false},
    };
    for (const Row& row : rows) {
        HttpClient client;
        client.setUrl(peer.url("/echo"), row.method);
        if (row.sendsBody) {
            client.setContentType("application/json");
            client.setData(json, true);
        }
        Outcome out = fetch(client);
        ASSERT_TRUE(out.result) << row.verb << ": " << out.error;
        EXPECT_EQ(out.result->getStatus(), 200) << row.verb;
        EXPECT_EQ(out.result->getBody().empty(), !row.readsBody) << row.verb;
    }
    auto requests = httptest::readJsonLines(dir.file("requests.jsonl"));
    // The requests run one after another, so log entry i belongs to row i. The equal count makes
    // that pairing valid.
    ASSERT_EQ(requests.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(requests[i]["method"], rows[i].verb);
        // Seven bytes for the rows that send the JSON text, and zero for the others.
        EXPECT_EQ(requests[i]["body_len"], rows[i].sendsBody ? json.size() : 0u) << rows[i].verb;
        if (rows[i].sendsBody) {
            EXPECT_EQ(httptest::requestHeader(requests[i], "Content-Type"), "application/json");
        }
    }
}

TEST_F(HttpClientTest, DataWithZeroBytesIsSentWhole)
{
    PlainPeer peer(dir);
    // The explicit length is needed: built from the literal alone, the string would end at the
    // first zero byte and hold just "a".
    std::string data("a\0b\0\0c", 6);
    for (bool copy : {true, false}) {
        HttpClient client;
        client.setUrl(peer.url("/echo"), Http::POST);
        std::string body = data;
        // With copy set, the client must hold its own bytes, which the overwrite below proves.
        // Without it the caller's buffer is used, so body has to stay alive and unchanged until
        // the fetch is over.
        client.setData(body, copy);
        if (copy)
            body.assign("overwritten after setData");
        Outcome out = fetch(client);
        ASSERT_TRUE(out.result) << out.error;
        EXPECT_EQ(echo(out)["body_len"], 6);
        EXPECT_EQ(echo(out)["body_sha256"], sha256(data)) << "copy=" << copy;
    }
}

// Three independent clients share one server log: a chunked upload, an upload with a shortened
// length, and a redirect without the automatic Referer.
TEST_F(HttpClientTest, BodyFramingAndReferer)
{
    PlainPeer peer(dir);
    const std::string data = "abcdefghij";
    {
        HttpClient client;
        client.setUrl(peer.url("/echo"), Http::POST);
        client.chunked();
        client.setData(data, false);
        Outcome out = fetch(client);
        ASSERT_TRUE(out.result) << out.error;
        EXPECT_EQ(echo(out)["headers"]["transfer-encoding"], "chunked");
        EXPECT_EQ(echo(out)["body_sha256"], sha256(data));
    }
    {
        HttpClient client;
        client.setUrl(peer.url("/echo"), Http::POST);
        client.setData(data, false);
        // The data has ten bytes, but the length set afterwards wins: the server receives only
        // "abcd".
        client.setContentLength(4);
        Outcome out = fetch(client);
        ASSERT_TRUE(out.result) << out.error;
        EXPECT_EQ(echo(out)["body_sha256"], sha256("abcd"));
    }
    {
        HttpClient client;
        client.setAutoReferer(false);
        client.setUrl(peer.url("/redirect/1"), Http::GET);
        Outcome out = fetch(client);
        ASSERT_TRUE(out.result) << out.error;
    }
    auto requests = httptest::readJsonLines(dir.file("requests.jsonl"));
    // One request each from the two uploads and two from the redirect. Entry 3 is thus
    // /redirect/0, the request that would carry a Referer if the option were still on.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(httptest::requestHeader(requests[3], "Referer"), "<absent>");
}

TEST_F(HttpClientTest, LargeBodiesBothWays)
{
    PlainPeer peer(dir);
    // The extra 17 bytes keep the size from being a multiple of any power-of-two buffer, so the
    // last piece is a partial one.
    const size_t size = 8 * 1024 * 1024 + 17;
    HttpClient down;
    down.setUrl(peer.url("/big/" + std::to_string(size)), Http::GET);
    Outcome got = fetch(down);
    ASSERT_TRUE(got.result) << got.error;
    ASSERT_EQ(got.result->getBody().size(), size);
    // The server's body repeats the bytes 0 to 250. The period 251 divides no power of two, so a
    // lost or doubled buffer before the sampled offset shifts the pattern: 16384 bytes, for
    // instance, would move it by 69 places.
    std::string pattern;
    for (int i = 0; i < 251; ++i)
        pattern += static_cast<char>(i);
    EXPECT_EQ(got.result->getBody().substr(251 * 1000, 251), pattern);

    std::string upload(5 * 1024 * 1024, '\0');
    // i * 7 alone would repeat every 256 bytes. Adding i / 4096 makes neighbouring 4 KiB blocks
    // differ, so swapped blocks change the digest: byte 0 is 0 and byte 4096 is 1.
    for (size_t i = 0; i < upload.size(); ++i)
        upload[i] = static_cast<char>(i * 7 + i / 4096);
    HttpClient up;
    up.setUrl(peer.url("/echo"), Http::PUT);
    // Not copied, so upload must outlive the fetch.
    up.setData(upload, false);
    Outcome sent = fetch(up);
    ASSERT_TRUE(sent.result) << sent.error;
    EXPECT_EQ(echo(sent)["body_sha256"], sha256(upload));
}

// The client neither asks for compression nor undoes it: a server that compresses regardless has
// its bytes handed over unchanged, with the Content-Encoding header left for the caller to act on.
TEST_F(HttpClientTest, CompressedBodyArrivesAsSent)
{
    PlainPeer peer(dir);
    HttpClient client;
    client.setUrl(peer.url("/gzip"), Http::GET);
    Outcome out = fetch(client);
    ASSERT_TRUE(out.result) << out.error;
    EXPECT_EQ(out.result->getHeader("content-encoding"), "gzip");
    const std::string& body = out.result->getBody();
    ASSERT_GE(body.size(), 2u);
    // The two bytes that open a gzip stream. The cast matters where char is signed, since 0x8b
    // would otherwise compare as a negative number.
    EXPECT_EQ(static_cast<unsigned char>(body[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(body[1]), 0x8b);
}

// Separates the two ways a request can end. Any answer from the server goes to the result
// callback, whatever its status; the error callback is for transfers that got no usable answer.
TEST_F(HttpClientTest, ErrorStatusIsAResultAndUnreachableIsAnError)
{
    PlainPeer peer(dir);
    HttpClient client;
    client.setUrl(peer.url("/status/404"), Http::GET);
    Outcome notFound = fetch(client);
    ASSERT_TRUE(notFound.result);
    EXPECT_EQ(notFound.result->getStatus(), 404);
    EXPECT_EQ(notFound.result->getStatusTxt(), "Not Found");
    EXPECT_EQ(notFound.result->getHeader("x-test"), "yes");

    int closedPort = peer.server.port();
    // Stopping the server leaves a port on which nobody listens, so the next connection is refused
    // at once and no time-out is needed.
    peer.server.stop();
    client.reset();
    client.setUrl("http://127.0.0.1:" + std::to_string(closedPort) + "/", Http::GET);
    Outcome refused = fetch(client);
    EXPECT_FALSE(refused.result);
    EXPECT_EQ(refused.code, CURLE_COULDNT_CONNECT);
    EXPECT_FALSE(refused.error.empty());
}

// A client limited to https reaches no plain-text address; without the
// limit the same request is answered.
TEST_F(HttpClientTest, SchemeLimitRefusesPlainAddresses)
{
    PlainPeer peer(dir);
    HttpClient client;
    client.setUrl(peer.url("/status/404"), Http::GET);
    Outcome open = fetch(client);
    ASSERT_TRUE(open.result);
    EXPECT_EQ(open.result->getStatus(), 404);

    client.reset();
    client.setProtocols("https");
    client.setUrl(peer.url("/status/404"), Http::GET);
    Outcome limited = fetch(client);
    EXPECT_FALSE(limited.result);
    EXPECT_EQ(limited.code, CURLE_UNSUPPORTED_PROTOCOL);
}

// The server does not finish this answer, so the client's own limit is what ends the wait, through
// the error callback.
TEST_F(HttpClientTest, TimeoutEndsAStalledTransfer)
{
    PlainPeer peer(dir);
    HttpClient client;
    client.setTimeout(1);
    client.setUrl(peer.url("/never"), Http::GET);
    Outcome out = fetch(client);
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.code, CURLE_OPERATION_TIMEDOUT);
}

// Checks the two halves of verification apart from each other: whether the certificate chains to a
// known CA, and whether it names the host in the address.
TEST_F(HttpClientTest, TlsVerificationWithATestCa)
{
    TlsPeer peer(dir);
    {
        HttpClient trusted;
        trusted.setCaStore(peer.pki.certPath());
        trusted.setUrl(peer.url("/echo"), Http::GET);
        Outcome out = fetch(trusted);
        ASSERT_TRUE(out.result) << out.error;
        EXPECT_EQ(out.result->getStatus(), 200);
    }
    {
        // Verification is on by default: the test CA is nobody's root.
        HttpClient untrusted;
        untrusted.setUrl(peer.url("/echo"), Http::GET);
        Outcome out = fetch(untrusted);
        EXPECT_FALSE(out.result);
        EXPECT_EQ(out.code, CURLE_PEER_FAILED_VERIFICATION) << out.error;
    }
    {
        // Trusted CA, but the certificate names another host.
        HttpClient wrongHost;
        wrongHost.setCaStore(peer.pki.certPath());
        wrongHost.setUrl("https://127.0.0.1:" + std::to_string(peer.server.port()) + "/echo", Http::GET);
        Outcome out = fetch(wrongHost);
        EXPECT_FALSE(out.result);
        EXPECT_EQ(out.code, CURLE_PEER_FAILED_VERIFICATION) << out.error;

        wrongHost.reset();
        wrongHost.setCaStore(peer.pki.certPath());
        // Only the name check is dropped. The chain is still verified, which is why the CA has to
        // be given again after reset().
        wrongHost.sslVerifyHost(false);
        wrongHost.setUrl("https://127.0.0.1:" + std::to_string(peer.server.port()) + "/echo", Http::GET);
        Outcome accepted = fetch(wrongHost);
        EXPECT_TRUE(accepted.result) << accepted.error;
    }
    {
        HttpClient unchecked;
        // No CA is given here, so the request can succeed only because the chain is not checked.
        unchecked.sslVerifyPeer(false);
        unchecked.setUrl(peer.url("/echo"), Http::GET);
        Outcome out = fetch(unchecked);
        EXPECT_TRUE(out.result) << out.error;
    }
}

// The first request sets a header, a user agent and an in-memory CA, and collects a cookie. After
// reset() the first three must be gone, while the cookie must still be sent.
TEST_F(HttpClientTest, ResetDropsTheRequestButKeepsCallbacksAndCookies)
{
    TlsPeer tls(dir);
    PlainPeer plain(dir);
    const std::string ca = tlstest::readFile(tls.pki.certPath());
    HttpClient client;
    client.setCaStore(reinterpret_cast<const unsigned char*>(ca.data()), ca.size(), cURLpp::CA_STORE_PEM);
    client.addHeader("X-Custom", "one");
    client.setUserAgent("other-agent");
    client.setUrl(tls.url("/setcookie?kept=yes"), Http::GET);
    Outcome first = fetch(client);
    ASSERT_TRUE(first.result) << first.error;

    // The in-memory CA is forgotten: verification against the system store
    // fails for the test CA.
    client.reset();
    client.setUrl(tls.url("/echo"), Http::GET);
    Outcome afterReset = fetch(client);
    EXPECT_EQ(afterReset.code, CURLE_PEER_FAILED_VERIFICATION);

    client.reset();
    // The CA is needed again to get an answer at all; the echo then shows what the earlier resets
    // left in place.
    client.setCaStore(reinterpret_cast<const unsigned char*>(ca.data()), ca.size(), cURLpp::CA_STORE_PEM);
    client.setUrl(tls.url("/echo"), Http::GET);
    Outcome again = fetch(client);
    ASSERT_TRUE(again.result) << again.error;
    auto headers = echo(again)["headers"];
    EXPECT_FALSE(headers.contains("x-custom"));
    EXPECT_EQ(headers["user-agent"], "libtessel-curl-client/0.9.1");
    // The cookie from the first request has survived two resets and a failed handshake in between.
    EXPECT_EQ(headers["cookie"], "kept=yes");
}

TEST_F(HttpClientTest, CookiesFollowRedirectsAndLaterRequests)
{
    PlainPeer peer(dir);
    HttpClient client;
    client.setUrl(peer.url("/cookie-redirect"), Http::GET);
    Outcome out = fetch(client);
    ASSERT_TRUE(out.result) << out.error;
    // The cookie was set by the redirecting answer and is already sent with the request that
    // follows it.
    EXPECT_EQ(echo(out)["headers"]["cookie"], "jar=full");

    // A cookie for one host only, and one for every host.
    client.reset();
    client.setCookie("127.0.0.1", "N", "V", 0, false, "/", false);
    client.setCookie("any", "where");
    client.setUrl(peer.url("/echo"), Http::GET);
    Outcome ip = fetch(client);
    ASSERT_TRUE(ip.result) << ip.error;
    std::string cookies = echo(ip)["headers"]["cookie"];
    EXPECT_NE(cookies.find("N=V"), std::string::npos) << cookies;
    EXPECT_NE(cookies.find("any=where"), std::string::npos) << cookies;
    EXPECT_NE(cookies.find("jar=full"), std::string::npos) << cookies;

    client.reset();
    client.setUrl(peer.url("/echo", "localhost"), Http::GET);
    Outcome named = fetch(client);
    ASSERT_TRUE(named.result) << named.error;
    // The default covers an echo without a cookie header, so that the checks below report a
    // failure instead of the JSON library throwing.
    std::string other = echo(named)["headers"].value("cookie", "");
    EXPECT_EQ(other.find("N=V"), std::string::npos) << other;
    EXPECT_NE(other.find("any=where"), std::string::npos) << other;

    // A reset before the first request leaves the cookie engine on.
    HttpClient fresh;
    fresh.reset();
    fresh.setUrl(peer.url("/cookie-redirect"), Http::GET);
    Outcome jar = fetch(fresh);
    ASSERT_TRUE(jar.result) << jar.error;
    EXPECT_EQ(echo(jar)["headers"]["cookie"], "jar=full");
}

// Here the caller takes the parts of the answer through callbacks as they arrive, instead of
// getting a finished HttpResult. The second half shows which parts a blocking run still stores.
TEST_F(HttpClientTest, HeaderCallbackRoute)
{
    PlainPeer peer(dir);
    HttpClient client;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::tuple<Http::Version, int, std::string>> statuses;
    std::string body;
    bool complete = false;
    CURLcode failed = CURLE_OK;
    client.setHeaderCallback([&](const std::string& n, const std::string& v) { headers.emplace_back(n, v); });
    client.setVersionStatusCallback([&](Http::Version v, int s, const std::string& r) { statuses.emplace_back(v, s, r); });
    client.setCompleteCallback([&] { complete = true; });
    client.setErrorCallback([&](CURLcode c, const char*) { failed = c; });
    client.setDataCallback([&](char* d, size_t s, size_t c) {
        body.append(d, s * c);
        // The return value tells libcurl how many bytes were taken; any other count would abort
        // the transfer as a write error.
        return s * c;
    });
    client.setUrl(peer.url("/raw/continuation"), Http::GET);
    client.execute();
    // Failure has to end the wait too, since the complete callback does not fire then.
    ASSERT_TRUE(runUntil([&] { return complete || failed != CURLE_OK; }));
    EXPECT_EQ(failed, CURLE_OK);
    EXPECT_EQ(body, "ok");
    ASSERT_GE(headers.size(), 3u);
    EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"X-Long", "part1"}));
    // A continuation line is not joined to the header before it. It arrives as an entry of its own
    // with an empty name.
    EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"", "part2 more"}));
    EXPECT_EQ(headers[2], (std::pair<std::string, std::string>{"Content-Length", "2"}));
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0], std::make_tuple(Http::HTTP_11, 200, std::string("OK")));

    // The same route in a blocking run: the result gets the body only.
    headers.clear();
    statuses.clear();
    // reset() keeps callbacks, so the data callback must be removed by hand for the body to reach
    // the result.
    client.setDataCallback(nullptr);
    client.reset();
    client.setUrl(peer.url("/status/404"), Http::GET);
    HttpResult result;
    EXPECT_EQ(client.execute(&result), &result);
    // Status and headers went to the callbacks, which are still set, so the result keeps its
    // initial 0 and an empty map.
    EXPECT_EQ(result.getStatus(), 0);
    EXPECT_TRUE(result.getHttpHeaders().empty());
    EXPECT_EQ(result.getBody(), "status 404");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0], std::make_tuple(Http::HTTP_11, 404, std::string("Not Found")));
    EXPECT_NE(std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>{"X-Test", "yes"}),
              headers.end());
}

// A status line such as "HTTP/1.1 403 Denied: see docs" contains a colon and could pass for a
// header. It must be recognised as a status line first, both when the result is filled and when
// callbacks are used.
TEST_F(HttpClientTest, ReasonPhraseWithAColonIsTheStatusLine)
{
    PlainPeer peer(dir);
    HttpClient client;
    client.setUrl(peer.url("/raw/colonreason"), Http::GET);
    HttpResult result;
    client.execute(&result);
    EXPECT_EQ(result.getStatus(), 403);
    EXPECT_EQ(result.getStatusTxt(), "Denied: see docs");
    // Content-Length alone; a status line taken for a header would add a second entry.
    EXPECT_EQ(result.getHttpHeaders().size(), 1u);

    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::tuple<Http::Version, int, std::string>> statuses;
    client.reset();
    client.setHeaderCallback([&](const std::string& n, const std::string& v) { headers.emplace_back(n, v); });
    client.setVersionStatusCallback([&](Http::Version v, int s, const std::string& r) { statuses.emplace_back(v, s, r); });
    client.setUrl(peer.url("/raw/colonreason"), Http::GET);
    HttpResult viaCallbacks;
    client.execute(&viaCallbacks);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0], std::make_tuple(Http::HTTP_11, 403, std::string("Denied: see docs")));
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Length", "2"}}));
}

// execute() without arguments has to refuse before anything is sent, because a failure could not
// be reported without an error callback.
TEST_F(HttpClientTest, AsynchronousRunNeedsAllThreeCallbacks)
{
    PlainPeer peer(dir);
    HttpClient client;
    client.setHeaderCallback([](const std::string&, const std::string&) {});
    client.setCompleteCallback([] {});
    client.setUrl(peer.url("/echo"), Http::GET);
    try {
        client.execute();
        FAIL() << "started without an error callback";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Not all required callbacks set. Required: headerCallback, completeCallback, errorCallback!");
    }
    // Nothing was started: the fence request is the only one the server sees.
    client.setHeaderCallback(nullptr);
    client.reset();
    client.setUrl(peer.url("/status/200"), Http::GET);
    Outcome fence = fetch(client);
    ASSERT_TRUE(fence.result);
    // A request started by the refused call would have been logged as well and made this two.
    EXPECT_EQ(httptest::readJsonLines(dir.file("requests.jsonl")).size(), 1u);
}

TEST_F(HttpClientTest, UnparsableResponseLinesFailTheTransfer)
{
    PlainPeer peer(dir);
    // One malformed answer and how it must surface: code and text in the asynchronous run, the
    // start of the exception text in the blocking run.
    struct Row {
        const char* path;
        CURLcode code;
        const char* asyncText; // nullptr: libcurl's own text
        const char* syncText;  // prefix of the exception text
    };
    const Row rows[] = {
        // libcurl lets it through; the client's own parser refuses it.
        {"/raw/nospace", CURLE_WRITE_ERROR, "Failed to parse http header line!", "Failed to parse http header line!"},
        // libcurl refuses these before the client sees them.
        {"/raw/http3", CURLE_UNSUPPORTED_PROTOCOL, nullptr, "Curl easy perform failed: "},
        {"/raw/nocolon", CURLE_WEIRD_SERVER_REPLY, nullptr, "Curl easy perform failed: "},
    };
    for (const Row& row : rows) {
        HttpClient async;
        async.setUrl(peer.url(row.path), Http::GET);
        Outcome out = fetch(async);
        EXPECT_FALSE(out.result) << row.path;
        EXPECT_EQ(out.code, row.code) << row.path << ": " << out.error;
        if (row.asyncText) {
            EXPECT_EQ(out.error, row.asyncText) << row.path;
        }

        HttpClient sync;
        sync.setUrl(peer.url(row.path), Http::GET);
        HttpResult result;
        try {
            sync.execute(&result);
            // ADD_FAILURE and not FAIL, so that the remaining rows still run.
            ADD_FAILURE() << row.path << " accepted";
        } catch (const std::exception& e) {
            EXPECT_TRUE(StringUtil::startsWith(e.what(), row.syncText)) << row.path << ": " << e.what();
        }
    }
    // The client is still usable for the next request.
    HttpClient client;
    client.setUrl(peer.url("/raw/links"), Http::GET);
    Outcome links = fetch(client);
    ASSERT_TRUE(links.result) << links.error;
    EXPECT_EQ(links.result->findLinkByParam("rel", "index"), "b");
    // Repeated headers are joined with a comma in the order received, here two Set-Cookie lines.
    EXPECT_EQ(links.result->getHeader("set-cookie"), "x=1,y=2");
}

// An exception must not unwind through libcurl's C code, so the client has to hold it until
// libcurl has returned. The asynchronous run then reports its text with CURLE_WRITE_ERROR, and the
// blocking run throws it to the caller.
TEST_F(HttpClientTest, ExceptionFromAHeaderCallbackEndsTheTransferAsFailed)
{
    PlainPeer peer(dir);
    auto throwing = [](const std::string& name, const std::string&) {
        if (name == "X-Test")
            throw std::invalid_argument("header refused by the caller");
    };
    HttpClient async;
    bool complete = false;
    CURLcode code = CURLE_OK;
    std::string text;
    async.setHeaderCallback(throwing);
    async.setCompleteCallback([&] { complete = true; });
    async.setErrorCallback([&](CURLcode c, const char* t) {
        code = c;
        text = t;
    });
    async.setUrl(peer.url("/status/200"), Http::GET);
    async.execute();
    ASSERT_TRUE(runUntil([&] { return complete || code != CURLE_OK; }));
    EXPECT_FALSE(complete);
    EXPECT_EQ(code, CURLE_WRITE_ERROR);
    EXPECT_EQ(text, "header refused by the caller");
    EXPECT_STREQ(async.getError(), "header refused by the caller");

    HttpClient sync;
    sync.setHeaderCallback(throwing);
    sync.setUrl(peer.url("/status/200"), Http::GET);
    HttpResult result;
    // The original exception type is kept, not turned into the general error of a failed transfer.
    EXPECT_THROW(sync.execute(&result), std::invalid_argument);
}

// The blocking run follows redirects like the asynchronous one, but reports a transport failure by
// throwing, as there is no error callback.
TEST_F(HttpClientTest, SynchronousRun)
{
    PlainPeer peer(dir);
    HttpClient client;
    client.setUrl(peer.url("/redirect/1"), Http::GET);
    HttpResult result;
    client.execute(&result);
    EXPECT_EQ(result.getStatus(), 200);
    EXPECT_EQ(result.getBody(), "done");

    peer.server.stop();
    HttpClient refused;
    refused.setUrl(peer.url("/"), Http::GET);
    HttpResult none;
    try {
        refused.execute(&none);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(StringUtil::startsWith(e.what(), "Curl easy perform failed: ")) << e.what();
    }
}

// The first result callback resets the client and starts the next request from within itself. The
// result it was given must stay valid until it returns.
TEST_F(HttpClientTest, ResultCallbackMayReuseTheClient)
{
    PlainPeer peer(dir);
    HttpClient client;
    std::vector<int> statuses;
    std::string firstBody;
    std::function<void(const HttpResult&)> second = [&](const HttpResult& r) { statuses.push_back(r.getStatus()); };
    auto onError = [&](CURLcode, const char* text) { ADD_FAILURE() << text; };
    client.setUrl(peer.url("/status/201"), Http::GET);
    client.execute(
        [&](const HttpResult& r) {
            client.reset();
            client.setUrl(peer.url("/status/202"), Http::GET);
            client.execute(second, onError);
            // Still the first answer, although the client has moved on.
            statuses.push_back(r.getStatus());
            firstBody = r.getBody();
        },
        onError);
    // 202 can be recorded only after control is back in the loop, so the order 201, 202 is fixed.
    ASSERT_TRUE(runUntil([&] { return statuses.size() == 2; }));
    EXPECT_EQ(statuses, (std::vector<int>{201, 202}));
    EXPECT_EQ(firstBody, "status 201");
}

TEST_F(HttpClientTest, SecondRunGetsAFreshResult)
{
    PlainPeer peer(dir);
    HttpClient client;
    client.setUrl(peer.url("/status/404"), Http::GET);
    Outcome first = fetch(client);
    ASSERT_TRUE(first.result);
    // No reset() in between on purpose: the run itself must start with an empty result, or the
    // X-Test header of the 404 would show up again.
    client.setUrl(peer.url("/redirect/0"), Http::GET);
    Outcome second = fetch(client);
    ASSERT_TRUE(second.result);
    EXPECT_EQ(second.result->getStatus(), 200);
    EXPECT_EQ(second.result->getHeader("x-test"), "");
    EXPECT_EQ(second.result->getBody(), "done");
}

// execute() may be called from a thread other than the one that runs the loop. The callbacks then
// run on the loop's thread, here the test's own, not on the worker.
TEST_F(HttpClientTest, StartedFromAnotherThread)
{
    PlainPeer peer(dir);
    HttpClient client;
    client.setUrl(peer.url("/echo"), Http::GET);
    Outcome out;
    std::thread::id completedOn;
    std::thread worker([&] {
        client.execute(
            [&](const HttpResult& r) {
                completedOn = std::this_thread::get_id();
                out.result = r;
                out.done = true;
            },
            [&](CURLcode, const char* text) {
                out.error = text;
                out.done = true;
            });
    });
    ASSERT_TRUE(runUntil([&] { return out.done; }));
    worker.join();
    ASSERT_TRUE(out.result) << out.error;
    EXPECT_EQ(completedOn, std::this_thread::get_id());
}

// A plain TEST without the fixture, because the library must be initialised with no event loop.
// The refusal comes from execute() itself, so the address is never contacted.
TEST(HttpClientNoLoop, AsynchronousRunNeedsALoop)
{
    cURLpp::cleanup();
    cURLpp::init(nullptr, 3);
    HttpClient client;
    client.setUrl("http://127.0.0.1:1/", Http::GET);
    try {
        client.execute([](const HttpResult&) {}, [](CURLcode, const char*) {});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cURLpp::execute() called without event loop initialization");
    }
    cURLpp::cleanup();
}

// A daemon's standard input is no request body: libcurl's own upload source
// reads it when a request with a body has none.
TEST_F(HttpClientTest, RequestWithoutDataLeavesStandardInputAlone)
{
    PlainPeer peer(dir);
    const std::string secret = "from standard input";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The 19 bytes fit into the pipe's buffer, so the write does not wait for a reader.
    ASSERT_EQ(write(fds[1], secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
    // With the write end closed, a stray read of standard input would meet end of file instead of
    // blocking the test.
    close(fds[1]);
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(dup2(fds[0], 0), 0);
    // Descriptor 0 now refers to the read end, so this second one is no longer needed.
    close(fds[0]);

    const Http::Method methods[] = {Http::POST, Http::PUT, Http::PATCH};
    for (Http::Method method : methods) {
        HttpClient client;
        client.setUrl(peer.url("/echo"), method);
        Outcome out = fetch(client);
        ASSERT_TRUE(out.result) << out.error;
        EXPECT_EQ(echo(out)["body_len"], 0);

        // A reset() client too, and a blocking run.
        client.reset();
        client.setUrl(peer.url("/echo"), method);
        HttpResult result;
        client.execute(&result);
        EXPECT_EQ(nlohmann::json::parse(result.getBody())["body_len"], 0);
    }

    std::string left(64, '\0');
    // Whatever the requests did not consume is still in the pipe. All 19 bytes must be there; had
    // a body been read from standard input, fewer would be left.
    const ssize_t n = read(0, left.data(), left.size());
    // Standard input is restored before the checks, so that a failing ASSERT cannot leave the pipe
    // in place for later tests.
    dup2(savedStdin, 0);
    close(savedStdin);
    ASSERT_GE(n, 0);
    left.resize(static_cast<size_t>(n));
    EXPECT_EQ(left, secret);
}

} // namespace httpclient_test
