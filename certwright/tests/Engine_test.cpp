// The VEVI client in this process against our own test server: nonces, the
// bad-nonce retry loop, signatures with "jwk" or "kid", problem documents,
// Retry-After, the directory fetch, and a server that stops answering.

#include "CertwrightTest.h"

#include "Vevi/Account.h"
#include "Vevi/Client.h"
#include "Vevi/Directory.h"
#include "Vevi/Exception.h"

#include "libtessel/Util/TlsKey.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using cwtest::json;
using testsupport::errorOf;

namespace {

// Runs the client against scenarios of the test server. A test sets up a scenario, builds a Client
// on the Directory fetched from it, calls account operations or raw requests, and then reads the
// scenario's request log to see what was really sent. The directory cache and the request time-out
// are static, shared by the whole process, so the fixture clears the one and restores the other
// around each test.
class CertwrightEngine : public cwtest::PeerTest {
protected:
    void SetUp() override
    {
        PeerTest::SetUp();
        Vevi::Directory::clearCache();
    }
    void TearDown() override
    {
        Vevi::Directory::clearCache();
        // Done here and not at the end of a test body, because a failed ASSERT returns early and
        // would leave a shortened time-out to the tests that follow.
        Vevi::Transfer::requestTimeoutSeconds = savedTimeout;
    }

    // The tests use the returned pointer without deleting it, and only between the two
    // clearCache() calls of the fixture. A null override leaves the fetched document as the server
    // sent it.
    Vevi::Directory* directoryOf(const cwtest::Scenario& s, json override = json())
    {
        return Vevi::Directory::get(s.directory, std::move(override));
    }

    // Initialised when the fixture object is built, which is before SetUp and the test body, so it
    // holds the value from before any change.
    long savedTimeout = Vevi::Transfer::requestTimeoutSeconds;
};

// Reads the log at the moment of the call, so it belongs after the client calls under test. The
// tests index the result in the order of sending: p[0] is the first POST.
std::vector<json> posts(const cwtest::Scenario& s)
{
    return s.requests("POST");
}

// Each signed POST uses up one nonce. The first comes from a HEAD request and each later one from
// the answer before it, so three POSTs cost one HEAD.
TEST_F(CertwrightEngine, OneNonceRequestThenNoncesFromTheAnswers)
{
    auto s = cwtest::scenario();
    Vevi::Client client(directoryOf(s));
    Vevi::Account account(std::list<std::string>{"a@example.org"});
    client.newAccount(account);
    client.editAccount(account);
    client.deactivateAccount(account);
    EXPECT_EQ(s.requests("HEAD").size(), 1u);
    auto p = posts(s);
    // ASSERT, because the lines below index p[0] to p[2] and would run past the end of a shorter
    // list.
    ASSERT_EQ(p.size(), 3u);
    for (const auto& r : p) {
        EXPECT_EQ(r["verified"], true) << r.dump();
        EXPECT_FALSE(r.contains("rejected")) << r.dump();
        EXPECT_EQ(r["contentType"], "application/jose+json");
        EXPECT_EQ(r["userAgent"], "Quintovale certwright.vevi (3.3.0)");
    }
    EXPECT_EQ(s.requests("HEAD")[0]["userAgent"], "Quintovale certwright.vevi (3.3.0)");
    // newAccount embeds the key, the others name the account.
    EXPECT_TRUE(p[0]["protected"].contains("jwk"));
    EXPECT_FALSE(p[0]["protected"].contains("kid"));
    // Editing and deactivating both post to the account's own URL, so the same string serves as
    // "kid" and as "url".
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(p[i]["protected"]["kid"], account.getUrl());
        EXPECT_FALSE(p[i]["protected"].contains("jwk"));
        EXPECT_EQ(p[i]["protected"]["url"], account.getUrl());
    }
    EXPECT_EQ(p[0]["protected"]["alg"], "ES256");
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ(p[2]["payload"], (json{{"status", "deactivated"}}));
}

TEST_F(CertwrightEngine, AnswerWithoutNonceMakesTheNextRequestFetchOne)
{
    auto s = cwtest::scenario({{"noNonce", true}});
    Vevi::Client client(directoryOf(s));
    Vevi::Account account(std::list<std::string>{});
    client.newAccount(account);
    client.editAccount(account);
    // The first answer brings no nonce to keep, so the second POST has to be preceded by a HEAD of
    // its own: two POSTs, two HEADs.
    EXPECT_EQ(s.requests("HEAD").size(), 2u);
    for (const auto& r : posts(s))
        EXPECT_FALSE(r.contains("rejected")) << r.dump();
}

// The upper edge of the retry loop: nine rejections use up tries one to nine, and the tenth, the
// last one allowed, succeeds. TenBadNoncesAbort covers one rejection more.
TEST_F(CertwrightEngine, BadNonceNineTimesThenAccepted)
{
    auto s = cwtest::scenario({{"badNonce", 9}});
    Vevi::Client client(directoryOf(s));
    Vevi::Account account(std::list<std::string>{});
    client.newAccount(account);
    EXPECT_FALSE(account.getUrl().empty());
    auto p = posts(s);
    ASSERT_EQ(p.size(), 10u);
    std::set<std::string> nonces;
    for (size_t i = 0; i < p.size(); ++i) {
        // True for the rejected tries as well. The nonce is part of the signed header, so a retry
        // must be signed anew and not just sent again with another nonce.
        EXPECT_EQ(p[i]["verified"], true);
        // Indexes 0 to 8 are the nine rejections; index 9 is the accepted try and carries no
        // "rejected" entry.
        EXPECT_EQ(p[i].contains("rejected"), i < 9) << i;
        nonces.insert(p[i]["protected"]["nonce"].get<std::string>());
        if (i > 0) {
            // Compares the times in the server's log. 50 ms is a lower bound only, so a slow
            // machine cannot make this fail.
            EXPECT_GE(p[i]["ms"].get<int64_t>() - p[i - 1]["ms"].get<int64_t>(), 50) << "no pause before try " << i;
        }
    }
    EXPECT_EQ(nonces.size(), 10u) << "a nonce was sent twice";
    // Every retry used the nonce of the rejection.
    EXPECT_EQ(s.requests("HEAD").size(), 1u);
}

TEST_F(CertwrightEngine, TenBadNoncesAbort)
{
    auto s = cwtest::scenario({{"badNonce", 10}});
    Vevi::Client client(directoryOf(s));
    Vevi::Account account(std::list<std::string>{});
    const std::string url = s.base + "/new-account";
    try {
        client.newAccount(account);
        // FAIL() returns from the test and throws nothing, so the catch below cannot swallow it.
        FAIL() << "no exception";
    } catch (const Vevi::Exception& e) {
        // The text joins the number of tries, the request URL and the "detail" of the last problem
        // document.
        EXPECT_EQ(std::string(e.what()), "Invalid nonce, tried 10 times, abort '" + url + "': nonce rejected on purpose");
        EXPECT_TRUE(e.getFinal());
        ASSERT_TRUE(e.hasErr());
        EXPECT_EQ(e.getErr()->getTypeWoUrn(), "badNonce");
    }
    // The client gives up after the tenth rejection without sending an eleventh request.
    EXPECT_EQ(posts(s).size(), 10u);
}

TEST_F(CertwrightEngine, ProblemDocumentBecomesException)
{
    auto s = cwtest::scenario(
        {{"retryAfter", "Wed, 21 Oct 2026 07:28:00 GMT"},
         {"answers",
          {{"new-account",
            {{"status", 403},
             {"body",
              {{"type", "urn:ietf:params:acme:error:unauthorized"},
               {"detail", "not today"},
               {"subproblems", {{{"type", "urn:ietf:params:acme:error:caa"}, {"detail", "CAA"}}}}}}}}}}});
    Vevi::Client client(directoryOf(s));
    Vevi::Account account(std::list<std::string>{});
    // Has to exist before the call, since the error line checked below is logged while newAccount
    // runs.
    testsupport::CaptureChannel log;
    try {
        client.newAccount(account);
        FAIL();
    } catch (const Vevi::Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Error on VEVI request '" + s.base + "/new-account': not today");
        EXPECT_TRUE(e.getFinal());
        // The header came as an HTTP date, not as a number of seconds; the exception carries the
        // same instant.
        EXPECT_EQ(e.getRetryAfter().toIso8601(), "2026-10-21T07:28:00Z");
        ASSERT_TRUE(e.hasErr());
        EXPECT_TRUE(e.getErr()->hasSubproblems());
    }
    // A refused registration must not leave a URL behind, or later calls would take the account
    // for a registered one.
    EXPECT_TRUE(account.getUrl().empty());
    bool errLine = false;
    for (const auto& [level, text] : log.got)
        if (level == Log::ERR && text == "Error on VEVI request '" + s.base + "/new-account': not today")
            errLine = true;
    EXPECT_TRUE(errLine);
}

TEST_F(CertwrightEngine, ProblemDocumentWithParametersIsStillOne)
{
    // Real servers add a charset; the nonce rejections must still be retried
    // and other problems reported with their document.
    auto s = cwtest::scenario({{"badNonce", 3}, {"problemContentType", "application/problem+json; charset=utf-8"}});
    Vevi::Client client(directoryOf(s));
    Vevi::Account account(std::list<std::string>{});
    client.newAccount(account);
    // Three rejections and the accepted try. If the content type were compared with its parameter
    // included, the first rejection would end the call instead.
    EXPECT_EQ(posts(s).size(), 4u);
    Vevi::Account unknown(std::list<std::string>{});
    try {
        // The new account's key has not been registered, so asking for an existing account only
        // must fail. This request gets past the nonce check, as the three rejections are used up.
        client.doRequest(unknown.getPrivateKey(), s.base + "/new-account", {}, json{{"onlyReturnExisting", true}});
        FAIL();
    } catch (const Vevi::Exception& e) {
        ASSERT_TRUE(e.hasErr());
        EXPECT_EQ(e.getErr()->getTypeWoUrn(), "accountDoesNotExist");
    }
}

TEST_F(CertwrightEngine, StatusesThatAreNoProblemDocument)
{
    // "times" is 2 because two requests below need this answer: the raw doRequest and then
    // newAccount. The content type is plain JSON, although the body has the shape of a problem
    // document.
    auto s = cwtest::scenario({{"answers",
                                {{"new-account", {{"times", 2}, {"status", 400}, {"contentType", "application/json"},
                                                  {"body", {{"type", "urn:ietf:params:acme:error:malformed"}, {"detail", "x"}}}}}}}});
    Vevi::Directory* dir = directoryOf(s);
    Vevi::Client client(dir);
    Vevi::Account account(std::list<std::string>{});
    // The engine hands the answer back; it is not read as a problem.
    HttpResult r = client.doRequest(account.getPrivateKey(), dir->getNewAccount(), {}, json());
    EXPECT_EQ(r.getStatus(), 400);
    // The account operation does not take an error answer for an account;
    // a body that reads as a problem document is reported as one.
    try {
        client.newAccount(account);
        FAIL();
    } catch (const Vevi::Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Error on VEVI request '" + s.base + "/new-account': x");
        EXPECT_TRUE(e.getFinal());
        ASSERT_TRUE(e.hasErr());
        EXPECT_EQ(e.getErr()->getTypeWoUrn(), "malformed");
    }
    // 202 and 204 are successes.
    for (int status : {202, 204}) {
        // A scenario for each status, as the canned answer is fixed when the scenario is made. The
        // account from above lends only its private key.
        auto ok = cwtest::scenario({{"answers", {{"new-account", {{"status", status}, {"contentType", "application/json"}}}}}});
        Vevi::Directory* okDir = directoryOf(ok);
        Vevi::Client okClient(okDir);
        EXPECT_EQ(okClient.doRequest(account.getPrivateKey(), okDir->getNewAccount(), {}, json()).getStatus(), status);
    }
}

TEST_F(CertwrightEngine, RetryAfterIsKeptFromTheLatestAnswerThatHasIt)
{
    // With "times" at 1 only the first request gets the canned answer; the newAccount further down
    // reaches the server's normal handling.
    auto s = cwtest::scenario({{"answers",
                                {{"new-account",
                                  {{"times", 1}, {"status", 200}, {"contentType", "application/json"}, {"body", "{}"},
                                   {"headers", {{"Retry-After", "120"}}}}}}}});
    Vevi::Directory* dir = directoryOf(s);
    Vevi::Client client(dir);
    Vevi::Account account(std::list<std::string>{});
    EXPECT_TRUE(client.getRetryAfter().empty());
    // The bounds are read from the clock the client reads (time() may be the
    // kernel's coarse clock, up to a tick behind it, hence a second behind
    // across a second's boundary).
    const time_t before = Date().toEpoch();
    client.doRequest(account.getPrivateKey(), dir->getNewAccount(), {}, json::object());
    const time_t after = Date().toEpoch();
    const Date first = client.getRetryAfter();
    // The client adds the seconds to its own clock somewhere between the two readings. With
    // readings of 1000 and 1001 the result must lie from 1120 to 1121.
    EXPECT_GE(first.toEpoch(), before + 120);
    EXPECT_LE(first.toEpoch(), after + 120);
    client.newAccount(account); // a real answer without the header
    // An answer without the header leaves the stored time as it was and does not clear it.
    EXPECT_EQ(client.getRetryAfter(), first);

    // "soon" is neither a number nor a date, so the attempt to read it as a date fails, and that
    // error ends the call.
    auto bad = cwtest::scenario({{"retryAfter", "soon"}});
    Vevi::Client badClient(directoryOf(bad));
    EXPECT_EQ(errorOf([&] { badClient.newAccount(account); }), "Failed to parse RFC2822 timestring: 'soon'");
}

TEST_F(CertwrightEngine, KidRulesAndPayloadForms)
{
    auto s = cwtest::scenario();
    Vevi::Directory* dir = directoryOf(s);
    Vevi::Client client(dir);
    Vevi::Account account(std::list<std::string>{});
    // The host in this URL is never contacted: the options are checked before anything is sent.
    EXPECT_EQ(errorOf([&] { client.doRequest(account.getPrivateKey(), "https://x/1", {{"kid", "k"}, {"jws", "j"}}, json()); }),
              "Error on VEVI request 'https://x/1': both 'kid' and 'jws' submitted!");
    EXPECT_EQ(errorOf([&] { client.doRequest(account.getPrivateKey(), "https://x/1", {{"kid", ""}}, json()); }),
              "Error on VEVI request 'https://x/1': missing/empty 'kid' URL");
    // editAccount of an account without URL: refused before any traffic.
    EXPECT_EQ(errorOf([&] { client.editAccount(account); }), "Error on VEVI request '': missing/empty 'kid' URL");
    EXPECT_TRUE(s.log().empty() || s.requests("POST").empty());

    client.newAccount(account);
    client.doRequest(account.getPrivateKey(), account.getUrl(), {{"kid", account.getUrl()}}, json());
    client.doRequest(account.getPrivateKey(), account.getUrl(), {{"kid", account.getUrl()}}, json::object());
    auto p = posts(s);
    ASSERT_EQ(p.size(), 3u);
    // A null json() is sent as an empty payload, the form ACME uses to read a resource, while
    // json::object() is sent as "{}". The server treats the two differently, so they must not be
    // merged.
    EXPECT_EQ(p[1]["payloadEmpty"], true);
    EXPECT_EQ(p[2]["payloadEmpty"], false);
    EXPECT_EQ(p[2]["payload"], json::object());
}

// The signature algorithm follows from the type of the account key: the default key gave ES256 in
// the first test, an RSA key gives RS256.
TEST_F(CertwrightEngine, RsaAccountKeySignsWithRs256)
{
    auto rsa = TlsKey::generate("rsa-2048");
    Vevi::Account account(json{{"privateKey", rsa->pem()}});
    auto s = cwtest::scenario();
    Vevi::Client client(directoryOf(s));
    client.newAccount(account);
    auto p = posts(s);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]["protected"]["alg"], "RS256");
    EXPECT_EQ(p[0]["verified"], true);
}

TEST_F(CertwrightEngine, LoadAccountOnlyLooksUp)
{
    auto s = cwtest::scenario();
    Vevi::Client client(directoryOf(s));
    Vevi::Account unknown(std::list<std::string>{"x@example.org"});
    try {
        client.loadAccount(unknown);
        FAIL();
    } catch (const Vevi::Exception& e) {
        EXPECT_EQ(e.getErr()->getTypeWoUrn(), "accountDoesNotExist");
    }
    auto p = posts(s);
    ASSERT_EQ(p.size(), 1u);
    // The lookup is a new-account request with this flag, signed with the key itself, since no
    // account URL is known yet. Without the flag the server would create the account.
    EXPECT_EQ(p[0]["payload"]["onlyReturnExisting"], true);
    EXPECT_FALSE(p[0]["protected"].contains("kid"));

    Vevi::Account account(std::list<std::string>{});
    client.newAccount(account);
    // The condition erases "url" from a temporary copy and gets the number of keys removed, here
    // 1, so the lambda runs and builds a document with the key but no URL. The account has to be
    // found again by its key alone.
    Vevi::Account again(static_cast<json>(account).erase("url") ? [&] {
        json doc = account;
        doc.erase("url");
        return doc;
    }()
                                                                  : json());
    client.loadAccount(again);
    EXPECT_EQ(again.getUrl(), account.getUrl());
}

TEST_F(CertwrightEngine, NewAccountTakesHeadersOnlyWhenEmpty)
{
    auto s = cwtest::scenario();
    Vevi::Client client(directoryOf(s));
    Vevi::Account account(std::list<std::string>{});
    client.newAccount(account);
    json doc = account;
    EXPECT_EQ(doc["url"], s.base + "/acct/1");
    EXPECT_EQ(doc["agreement"], s.base + "/terms");
    EXPECT_EQ(doc["id"], "4201");
    EXPECT_EQ(doc["createdAt"], "2026-03-01T09:30:00Z");
    EXPECT_EQ(doc["initialIp"], "127.0.0.1");

    // Known URL stays; an answer without Link or Boulder-Requester leaves
    // the fields empty.
    auto bare = cwtest::scenario({{"bareAccount", true}});
    Vevi::Client bareClient(directoryOf(bare));
    // The same key with a URL already set that differs from anything this server would hand out,
    // so overwriting it would show.
    json withUrl = json{{"privateKey", doc["privateKey"]}, {"url", "https://kept.test/acct"}};
    Vevi::Account keeps(withUrl);
    bareClient.newAccount(keeps);
    json after = keeps;
    EXPECT_EQ(after["url"], "https://kept.test/acct");
    // Empty fields are left out of the JSON form instead of being written as empty strings.
    EXPECT_FALSE(after.contains("agreement"));
    EXPECT_FALSE(after.contains("id"));
}

TEST_F(CertwrightEngine, DirectoryFetchOverrideAndFailures)
{
    auto s = cwtest::scenario();
    json override{{"meta", {{"termsOfService", "https://override.test/tos"}}}, {"newOrder", "https://override.test/order"}};
    // The override works on top-level keys: those it names replace the fetched ones, and the
    // others, such as the renewal-info URL, stay as the server gave them.
    Vevi::Directory* d = directoryOf(s, override);
    EXPECT_EQ(d->getTermsOfService(), "https://override.test/tos");
    EXPECT_EQ(d->getNewOrder(), "https://override.test/order");
    EXPECT_EQ(d->getRenewalInfo(), s.base + "/renewal-info");
    // The whole "meta" was replaced.
    EXPECT_EQ(d->getWebsite(), "");
    EXPECT_FALSE(d->hasProfile("classic"));
    // The second get is served from the cache: one GET.
    Vevi::Directory::get(s.directory, json());
    EXPECT_EQ(s.requests("GET").size(), 1u);
    // With a trailing slash it is another entry.
    Vevi::Directory::get(s.directory + "/", json());
    // The cache is keyed by the URL exactly as passed in, so the two spellings make two entries.
    json cache = json::object();
    Vevi::Directory::dumpCache(cache);
    EXPECT_EQ(cache["directory"].size(), 2u);
    // The entry must stay valid for more than 86000 s, a little under a full day of 86400 s.
    EXPECT_GT(cache["directory"][s.directory]["tsExpire"].get<int64_t>(), time(nullptr) + 86000);
    // A restored cache gives the same directory.
    Vevi::Directory restored(cache["directory"][s.directory]["dir"]);
    // As d was made with the override, equality also shows that the dumped document contains the
    // overridden values.
    EXPECT_EQ(static_cast<json>(restored), static_cast<json>(*d));

    struct Case {
        const char* mode;
        std::string error;
        // If true, the message is exactly "error" followed by the directory URL. If false, "error"
        // is only its beginning, because the rest varies, for example with the port.
        bool endsWithUrl;
    };
    const Case cases[] = {
        {"html", "Failed to query VEVI directory at URL ", true},
        {"notfound", "Failed to query VEVI directory at URL ", true},
        {"empty", "Empty directory result from URL ", true},
        {"notjson", "[json.exception.parse_error.101] parse error", false},
        {"huge", "The answer from 'https://", false},
        // Another host name, though the same machine.
        {"redirect", "Refusing the redirect from 'https://127.0.0.1:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto bad = cwtest::scenario({{"directoryMode", c.mode}});
        std::string e = errorOf([&] { Vevi::Directory::get(bad.directory, json()); });
        // substr() cuts at the end of a shorter string, so an empty or short message fails the
        // comparison and does not throw.
        EXPECT_EQ(e.substr(0, c.error.size()), c.error) << e;
        if (c.endsWithUrl) {
            EXPECT_EQ(e, c.error + bad.directory);
        }
    }
}

// A listener that completes TCP handshakes and never says a word.
class SilentServer {
public:
    // No port is set, so the kernel picks a free one and getsockname() reads it back for the URL.
    // Nothing calls accept(): the kernel completes the handshakes for the backlog by itself, and
    // the client's TLS greeting stays unanswered.
    SilentServer()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    ~SilentServer() { ::close(fd); }
    int fd;
    std::string url;
};

TEST_F(CertwrightEngine, ServerThatStopsAnsweringTimesOut)
{
    // The program keeps the library's time-out (60 s); the test shortens it.
    Vevi::Transfer::requestTimeoutSeconds = 2;
    // Must outlive the requests below. Once its socket is closed, connections would be refused at
    // once and no time-out would be tested.
    SilentServer silent;
    EXPECT_NE(errorOf([&] { Vevi::Directory::get(silent.url + "/dir", json()); }).find("Curl easy perform failed: "),
              std::string::npos);

    auto s = cwtest::scenario();
    // Only the nonce URL points at the silent server. The directory itself comes from the real
    // one, so the HEAD request is what hangs.
    Vevi::Directory* dir = directoryOf(s, json{{"newNonce", silent.url + "/nonce"}});
    Vevi::Client nonceClient(dir);
    Vevi::Account account(std::list<std::string>{});
    EXPECT_NE(errorOf([&] { nonceClient.newAccount(account); }).find("Curl easy perform failed: "), std::string::npos);

    auto s2 = cwtest::scenario();
    // Here the nonce still comes from the real server, so the client gets as far as the signed
    // POST before it hangs.
    Vevi::Directory* dir2 = directoryOf(s2, json{{"newAccount", silent.url + "/new-account"}});
    Vevi::Client postClient(dir2);
    testsupport::CaptureChannel log;
    EXPECT_NE(errorOf([&] { postClient.newAccount(account); }).find("Curl easy perform failed: "), std::string::npos);
    // A failed POST is also logged with its URL at INFO level. Other lines may be captured too, so
    // the loop looks for this one.
    bool infoLine = false;
    for (const auto& [level, text] : log.got)
        if (level == Log::INFO && text == "POST request failed; URL='" + silent.url + "/new-account'")
            infoLine = true;
    EXPECT_TRUE(infoLine);
}

} // namespace
