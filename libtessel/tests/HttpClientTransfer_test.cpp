// libcurl transfers on the event loop: binding to the loop, CA stores,
// callbacks and their failures, the object's lifetime around its transfer,
// and transfers that live through the supervisor's fork.

#include "httpclient/Peers.h"

#include "libtessel/Socket/Http/cURLpp.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sys/wait.h>
#include <thread>

using httptest::CurlLoopTest;
using httptest::PlainPeer;
using httptest::TlsPeer;

namespace {

// A raw transfer that keeps its body and reports its end.
struct Transfer {
    explicit Transfer(const std::string& url)
    {
        curl = std::make_unique<cURLpp>();
        curl->setOpt(CURLOPT_URL, url.c_str());
        curl->setHeaderCallback([](char*, size_t size, size_t count) { return size * count; });
        curl->setDataCallback([this](char* data, size_t size, size_t count) {
            body.append(data, size * count);
            return size * count;
        });
        curl->setCompleteCallback([this] {
            done = true;
            ok = true;
        });
        curl->setErrorCallback([this](CURLcode c, const char* text) {
            done = true;
            code = c;
            error = text;
        });
    }

    std::unique_ptr<cURLpp> curl;
    bool done = false;
    bool ok = false;
    CURLcode code = CURLE_OK;
    std::string error;
    std::string body;
};

} // namespace

class TransferTest : public CurlLoopTest {};

TEST(TransferNoLoop, ExecuteNeedsALoopBinding)
{
    cURLpp::cleanup();
    cURLpp::init(nullptr, 3);
    cURLpp curl;
    curl.setOpt(CURLOPT_URL, "http://127.0.0.1:1/");
    try {
        curl.execute();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cURLpp::execute() called without event loop initialization");
    }
    cURLpp::cleanup();
}

TEST_F(TransferTest, InternalOptionsAreRefused)
{
    cURLpp curl;
    ASSERT_EQ(cURLpp::_internalOpts.size(), 21u);
    for (CURLoption opt : cURLpp::_internalOpts) {
        try {
            curl.setOpt(opt, 0L);
            ADD_FAILURE() << "accepted option " << opt;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "This curl opt is used internally!");
        }
    }
    try {
        curl.setOpt(CURLOPT_SSLVERSION, 9999L);
        FAIL() << "libcurl took a bad value";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(StringUtil::startsWith(e.what(), "Curl Easy setopt failed: ")) << e.what();
    }
}

TEST_F(TransferTest, BodyWithoutReceiverIsDroppedAndHeadersNeedOne)
{
    PlainPeer peer(dir);
    Transfer t(peer.url("/big/100000"));
    t.curl->setDataCallback(nullptr);
    t.curl->execute();
    ASSERT_TRUE(runUntil([&] { return t.done; }));
    EXPECT_TRUE(t.ok) << t.error;

    // Neither header callback nor result: the transfer fails with the reason.
    Transfer noHeaders(peer.url("/echo"));
    noHeaders.curl->setHeaderCallback(nullptr);
    noHeaders.curl->execute();
    ASSERT_TRUE(runUntil([&] { return noHeaders.done; }));
    EXPECT_FALSE(noHeaders.ok);
    EXPECT_EQ(noHeaders.error, "Please specify a result pointer on execution or a header callback!");

    cURLpp sync;
    sync.setOpt(CURLOPT_URL, peer.url("/echo").c_str());
    try {
        sync.execute(static_cast<cURLresult*>(nullptr));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Please specify a result pointer on execution or a header callback!");
    }

    cURLresult result;
    cURLpp withResult;
    withResult.setOpt(CURLOPT_URL, peer.url("/status/201").c_str());
    EXPECT_EQ(withResult.execute(&result), &result);
    EXPECT_EQ(result.getHeaders().front(), "HTTP/1.1 201 Created");
    EXPECT_EQ(result.getBody(), "status 201");
}

TEST_F(TransferTest, CaPathFileDirectoryAndMissing)
{
    TlsPeer peer(dir);
    // A hashed directory of trusted certificates.
    const std::string caDir = peer.tdir / "cadir";
    std::filesystem::create_directory(caDir);
    std::filesystem::copy_file(peer.pki.certPath(), caDir + "/ca.pem");
    tlstest::openssl({"rehash", caDir});

    for (const std::string& path : {peer.pki.certPath(), caDir}) {
        Transfer t(peer.url("/echo"));
        t.curl->setCaStore(path);
        t.curl->execute();
        ASSERT_TRUE(runUntil([&] { return t.done; }));
        EXPECT_TRUE(t.ok) << path << ": " << t.error;
    }

    Transfer missing(peer.url("/echo"));
    missing.curl->setCaStore(dir.file("no-such-ca.pem"));
    try {
        missing.curl->execute();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to stat file '" + dir.file("no-such-ca.pem") + "': No such file or directory'");
    }
}

TEST_F(TransferTest, InMemoryCaStores)
{
    TlsPeer peer(dir);
    tlstest::Pki other(peer.tdir, "otherca");
    const std::string pem = tlstest::readFile(peer.pki.certPath());
    const std::string der = peer.pki.der();
    const std::string otherPem = tlstest::readFile(other.certPath());
    const std::string otherDer = other.der();
    // The test CA after an unrelated one: both are read and added.
    const std::string twoPem = otherPem + pem;
    const std::string twoDer = otherDer + der;

    struct Row {
        const char* what;
        const std::string* data;
        size_t length;
        cURLpp::caStoreType type;
        bool trusted;
    };
    // The order matters: the untrusting rows come after trusting ones to the
    // same server, so that a reused connection, TLS session or certificate
    // store of an earlier row would show.
    const Row rows[] = {
        {"PEM of the CA", &pem, pem.size(), cURLpp::CA_STORE_PEM, true},
        {"DER of the CA", &der, der.size(), cURLpp::CA_STORE_DER, true},
        {"two PEM entries", &twoPem, twoPem.size(), cURLpp::CA_STORE_PEM, true},
        {"two DER certificates", &twoDer, twoDer.size(), cURLpp::CA_STORE_DER, true},
        {"only another CA", &otherPem, otherPem.size(), cURLpp::CA_STORE_PEM, false},
        {"empty DER store trusts nothing", &der, 0, cURLpp::CA_STORE_DER, false},
    };
    for (const Row& row : rows) {
        Transfer t(peer.url("/echo"));
        t.curl->setCaStore(reinterpret_cast<const unsigned char*>(row.data->data()), row.length, row.type);
        t.curl->execute();
        ASSERT_TRUE(runUntil([&] { return t.done; })) << row.what;
        EXPECT_EQ(t.ok, row.trusted) << row.what << ": " << t.error;
        if (!row.trusted) {
            EXPECT_EQ(t.code, CURLE_PEER_FAILED_VERIFICATION) << row.what;
        }
    }

    Transfer noData(peer.url("/echo"));
    noData.curl->setCaStore(nullptr, 10, cURLpp::CA_STORE_PEM);
    try {
        noData.curl->execute();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid state found caSore type known but no ca data available!");
    }
}

TEST_F(TransferTest, DamagedDerCertificateAbortsTheHandshake)
{
    TlsPeer peer(dir);
    qvtest::CaptureLog log;
    const std::string der = peer.pki.der();
    std::string damaged = der + der.substr(0, der.size() / 2);
    damaged[der.size() + 1] = '\x7f';
    Transfer t(peer.url("/echo"));
    t.curl->setCaStore(reinterpret_cast<const unsigned char*>(damaged.data()), damaged.size(),
                       cURLpp::CA_STORE_DER);
    t.curl->execute();
    ASSERT_TRUE(runUntil([&] { return t.done; }));
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.code, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_TRUE(log.contains("Error at d2i_X509: ")) << "no log line";
}

TEST_F(TransferTest, ResetRestoresTheClassDefaults)
{
    TlsPeer peer(dir);
    Transfer t(peer.url("/echo"));
    t.curl->sslVerifyPeer(false);
    t.curl->execute();
    ASSERT_TRUE(runUntil([&] { return t.done; }));
    EXPECT_TRUE(t.ok) << t.error;

    // Options set through setOpt are gone too: the URL must come again.
    t.curl->reset();
    t.done = false;
    t.curl->setOpt(CURLOPT_URL, peer.url("/echo").c_str());
    t.curl->execute();
    ASSERT_TRUE(runUntil([&] { return t.done; }));
    EXPECT_EQ(t.code, CURLE_PEER_FAILED_VERIFICATION) << t.error;
}

TEST_F(TransferTest, FailingAndAbortingCallbacks)
{
    PlainPeer peer(dir);
    {
        Transfer t(peer.url("/big/200000"));
        t.curl->setDataCallback([](char*, size_t, size_t) -> size_t { throw std::logic_error("disk full"); });
        t.curl->execute();
        ASSERT_TRUE(runUntil([&] { return t.done; }));
        EXPECT_EQ(t.code, CURLE_WRITE_ERROR);
        EXPECT_EQ(t.error, "disk full");
    }
    {
        Transfer t(peer.url("/big/200000"));
        t.curl->setProgressCallback([](long, long now, long, long) { return now > 0 ? 1 : 0; });
        t.curl->execute();
        ASSERT_TRUE(runUntil([&] { return t.done; }));
        EXPECT_EQ(t.code, CURLE_ABORTED_BY_CALLBACK);
    }
    {
        cURLpp sync;
        sync.setOpt(CURLOPT_URL, peer.url("/big/10").c_str());
        sync.setHeaderCallback([](char*, size_t s, size_t c) { return s * c; });
        sync.setDataCallback([](char*, size_t, size_t) -> size_t { throw std::logic_error("refused"); });
        EXPECT_THROW(sync.execute(static_cast<cURLresult*>(nullptr)), std::logic_error);
    }
}

TEST_F(TransferTest, ConnectionResetMidBodyIsReported)
{
    PlainPeer peer(dir);
    Transfer t(peer.url("/reset"));
    t.curl->execute();
    ASSERT_TRUE(runUntil([&] { return t.done; }));
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.code, CURLE_RECV_ERROR) << t.error;
    EXPECT_FALSE(t.error.empty());
}

TEST_F(TransferTest, UploadThroughTheWriteCallbackAndDebugTrace)
{
    PlainPeer peer(dir);
    std::string upload(300000, 'u');
    for (size_t i = 0; i < upload.size(); ++i)
        upload[i] = static_cast<char>('a' + i % 26);
    size_t offset = 0;
    std::string trace;
    Transfer t(peer.url("/echo"));
    t.curl->setOpt(CURLOPT_POST, 1L);
    t.curl->setOpt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.size()));
    t.curl->setWriteCallback([&](char* buffer, size_t size, size_t count) {
        size_t n = std::min(size * count, upload.size() - offset);
        memcpy(buffer, upload.data() + offset, n);
        offset += n;
        return n;
    });
    t.curl->setDebugCallback([&](curl_infotype type, char* data, size_t size) {
        if (type == CURLINFO_HEADER_OUT)
            trace.append(data, size);
    });
    t.curl->execute();
    ASSERT_TRUE(runUntil([&] { return t.done; }));
    ASSERT_TRUE(t.ok) << t.error;
    auto doc = nlohmann::json::parse(t.body);
    auto digest = Hash::hash(upload, Hash::SHA256);
    EXPECT_EQ(doc["body_sha256"], StringUtil::toHex(digest.data(), digest.size()));
    EXPECT_TRUE(StringUtil::startsWith(trace, "POST /echo HTTP/1.1\r\n")) << trace;
}

TEST_F(TransferTest, DestroyingARunningTransferDropsItWithoutCallback)
{
    PlainPeer peer(dir);
    auto held = std::make_unique<Transfer>(peer.url("/hold/a"));
    held->curl->execute();
    ASSERT_TRUE(runUntil([&] { return httptest::readJsonLines(dir.file("requests.jsonl")).size() == 1; }));
    held->curl.reset();
    peer.server.command("release a");

    Transfer next(peer.url("/echo"));
    next.curl->execute();
    ASSERT_TRUE(runUntil([&] { return next.done; }));
    EXPECT_TRUE(next.ok) << next.error;
    EXPECT_FALSE(held->done);
}

TEST_F(TransferTest, CompletionMayDestroyItsObjectAndStartAnother)
{
    PlainPeer peer(dir);
    std::vector<std::string> order;
    auto first = std::make_unique<cURLpp>();
    auto second = std::make_unique<cURLpp>();
    for (auto* c : {first.get(), second.get()}) {
        c->setHeaderCallback([](char*, size_t s, size_t n) { return s * n; });
        c->setErrorCallback([&](CURLcode, const char* text) { order.push_back(std::string("error ") + text); });
    }
    first->setOpt(CURLOPT_URL, peer.url("/status/200").c_str());
    second->setOpt(CURLOPT_URL, peer.url("/status/201").c_str());
    second->setCompleteCallback([&] {
        order.push_back("second");
        second.reset();
    });
    first->setCompleteCallback([&] {
        order.push_back("first");
        first.reset();
        second->execute();
    });
    first->execute();
    ASSERT_TRUE(runUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
}

TEST_F(TransferTest, RebindingToAnotherLoopReportsAbandonedTransfers)
{
    PlainPeer peer(dir);
    Transfer held(peer.url("/hold/b"));
    held.curl->execute();
    ASSERT_TRUE(runUntil([&] { return httptest::readJsonLines(dir.file("requests.jsonl")).size() == 1; }));

    EventLoop other;
    cURLpp::init(&other, 3);
    // Reported at once: the transfer cannot go on without its watchers.
    EXPECT_TRUE(held.done);
    EXPECT_EQ(held.code, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(held.error, "Transfer abandoned: libcurl was bound to another event loop");
    peer.server.command("release b");

    Transfer next(peer.url("/echo"));
    next.curl->execute();
    ASSERT_TRUE(qvtest::runUntil(other, [&] { return next.done; }, 20.0));
    EXPECT_TRUE(next.ok) << next.error;
    cURLpp::cleanup();
}

// A loop that ended with a transfer still in flight took the transfer's
// socket watchers with it; binding to the next loop gives the transfer up
// without touching them (a test whose loop ended before the next test's
// began crashed here).
TEST_F(TransferTest, RebindingAfterTheLoopEndedForgetsItsWatchers)
{
    PlainPeer peer(dir);
    auto gone = std::make_unique<EventLoop>();
    cURLpp::init(gone.get(), 3);
    Transfer held(peer.url("/hold/d"));
    held.curl->execute();
    ASSERT_TRUE(qvtest::runUntil(
        *gone, [&] { return httptest::readJsonLines(dir.file("requests.jsonl")).size() == 1; }, 20.0));
    gone.reset();

    EventLoop next;
    cURLpp::init(&next, 3);
    EXPECT_TRUE(held.done);
    EXPECT_EQ(held.code, CURLE_ABORTED_BY_CALLBACK);
    peer.server.command("release d");
    Transfer after(peer.url("/echo"));
    after.curl->execute();
    ASSERT_TRUE(qvtest::runUntil(next, [&] { return after.done; }, 20.0));
    EXPECT_TRUE(after.ok) << after.error;
    cURLpp::cleanup();
}

TEST_F(TransferTest, CleanupKeepsATransferInFlight)
{
    PlainPeer peer(dir);
    Transfer held(peer.url("/hold/c"));
    held.curl->execute();
    ASSERT_TRUE(runUntil([&] { return httptest::readJsonLines(dir.file("requests.jsonl")).size() == 1; }));
    cURLpp::cleanup();
    cURLpp::init(&loop, 3);
    peer.server.command("release c");
    ASSERT_TRUE(runUntil([&] { return held.done; }));
    EXPECT_TRUE(held.ok) << held.error;
    EXPECT_EQ(held.body, "released");
}

// A transfer that finished is still libcurl's while its completion runs on
// the loop thread (which reads and frees its handle there): a cleanup on
// another thread meanwhile leaves libcurl as it is, as for one in flight.
TEST_F(TransferTest, CleanupLeavesLibcurlToACompletionThatRuns)
{
    PlainPeer peer(dir);
    Transfer done(peer.url("/echo"));
    std::mutex m;
    std::condition_variable cv;
    bool inCompletion = false, cleaned = false;
    done.curl->setCompleteCallback([&] {
        std::unique_lock<std::mutex> lk(m);
        inCompletion = true;
        cv.notify_all();
        cv.wait_for(lk, std::chrono::seconds(20), [&] { return cleaned; });
        // The owner goes on with its handle, as a mail's completion does.
        done.curl->setOpt(CURLOPT_URL, "http://127.0.0.1/");
        done.done = done.ok = true;
    });
    done.curl->execute();
    std::thread loopThread([&] { qvtest::runUntil(loop, [&] { return done.done; }, 20.0); });
    {
        std::unique_lock<std::mutex> lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return inCompletion; }));
    }
    cURLpp::cleanup();
    {
        std::lock_guard<std::mutex> lk(m);
        cleaned = true;
    }
    cv.notify_all();
    loopThread.join();
    EXPECT_TRUE(done.ok);
    // Still bound: a transfer after it needs no new binding.
    Transfer after(peer.url("/echo"));
    after.curl->execute();
    ASSERT_TRUE(runUntil([&] { return after.done; }));
    EXPECT_TRUE(after.ok) << after.error;
}

TEST_F(TransferTest, TransferInFlightSurvivesAForkAndTheChildStartsAfresh)
{
    PlainPeer peer(dir);
    Transfer held(peer.url("/hold/d"));
    held.curl->execute();
    ASSERT_TRUE(runUntil([&] { return httptest::readJsonLines(dir.file("requests.jsonl")).size() == 1; }));

    // The supervisor's order around a fork.
    cURLpp::cleanup();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    cURLpp::init(&loop, 3);
    if (pid == 0) {
        loop.hasForked();
        // The inherited transfer must neither finish nor be torn down here;
        // a transfer of the child's own runs on a fresh multi handle.
        Transfer mine(peer.url("/status/203"));
        mine.curl->execute();
        bool finished = qvtest::runUntil(loop, [&] { return mine.done; }, 20.0);
        _exit(finished && mine.ok && !held.done ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    peer.server.command("release d");
    ASSERT_TRUE(runUntil([&] { return held.done; }));
    EXPECT_TRUE(held.ok) << held.error;
    EXPECT_EQ(held.body, "released");
    auto requests = httptest::readJsonLines(dir.file("requests.jsonl"));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["path"], "/status/203");
}

TEST_F(TransferTest, StartedFromAWorkerThreadWhileTheLoopWaits)
{
    PlainPeer peer(dir);
    Transfer t(peer.url("/echo"));
    std::thread worker([&] { t.curl->execute(); });
    ASSERT_TRUE(runUntil([&] { return t.done; }));
    worker.join();
    EXPECT_TRUE(t.ok) << t.error;
}
