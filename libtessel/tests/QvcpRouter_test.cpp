#include "libtessel/Socket/Qvcp/QvcpRouter.h"

#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "qvcp_helpers/QvcpTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace qvcprouter_test {

using namespace qvcptest;
using nlohmann::json;

namespace {

struct StorageProbe : RSStorage {
    explicit StorageProbe(std::atomic<bool>* gone) : _gone(gone) {}
    ~StorageProbe() override { *_gone = true; }
    std::atomic<bool>* _gone;
};

void routeThrough(LiveConnection& lc, QvcpRouter& router)
{
    lc.conn->setRequestCompleteCb([&router](QvcpRequest& r) { router.route(r); });
}

} // namespace

TEST(QvcpRouter, FirstRegistrationWins)
{
    LiveConnection lc;
    QvcpRouter router(nullptr, nullptr);
    std::vector<std::string> ran;
    router.addCmd("cli.helo", false, [&](QvcpRequest&, json&) { ran.push_back("first"); });
    router.addCmd("cli.helo", false, [&](QvcpRequest&, json&) { ran.push_back("second"); });
    router.addCmd("cli.helo", false, std::function<void(QvcpRequest&)>([&](QvcpRequest&) { ran.push_back("bin"); }));
    routeThrough(lc, router);
    lc.feed(packet("cli.helo", "{}"));
    EXPECT_EQ(ran, std::vector<std::string>{"first"});
}

TEST(QvcpRouter, HandlerGetsAChangeableCopyOfTheData)
{
    LiveConnection lc;
    QvcpRouter router(nullptr, nullptr);
    json kept;
    router.addCmd("cmd", false, [&](QvcpRequest& r, json& data) {
        EXPECT_EQ(data["n"], 1);
        data["n"] = 2;
        kept = r.getDataJson();
    });
    routeThrough(lc, router);
    lc.feed(packet("cmd", R"({"n":1})"));
    EXPECT_EQ(kept["n"], 1);
}

TEST(QvcpRouter, JobQueueFlagWithoutInvokerRunsAtOnce)
{
    LiveConnection lc;
    QvcpRouter router(nullptr, nullptr);
    std::thread::id ranOn;
    router.addCmd("slow.work", true, [&](QvcpRequest&, json&) { ranOn = std::this_thread::get_id(); });
    routeThrough(lc, router);
    lc.feed(packet("slow.work", "{}"));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(QvcpRouter, JobQueueCommandsRunOnTheWorkerAndFinishThere)
{
    LiveConnection lc;
    JobQueue queue;
    QvcpRouter router([&](QvcpRequest& r) { queue.push(r); }, nullptr);
    std::atomic<bool> ran{false};
    std::atomic<bool> requestGone{false};
    std::thread::id ranOn;
    router.addCmd("db.query", true, [&](QvcpRequest& r, json&) {
        ranOn = std::this_thread::get_id();
        ran = true;
        r.answer(QvcpPacket(r, json{{"rows", 3}}, ".status"));
    });
    router.addCmd("inline.cmd", false, [&](QvcpRequest&, json&) {});
    routeThrough(lc, router);
    lc.conn->setRequestCompleteCb([&](QvcpRequest& r) {
        if (r.getCmd() == "db.query") {
            std::lock_guard<std::mutex> lk(r.storageMtx);
            r.storage["probe"] = std::make_shared<StorageProbe>(&requestGone);
        }
        router.route(r);
    });
    lc.peerWrite(packet("db.query", "{}", 44));
    ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return queue.queued.load() == 1; }));
    EXPECT_FALSE(ran.load()) << "route ran the handler itself";
    // Not finished: a further read does not free it.
    lc.peerWrite(packet("inline.cmd", "{}"));
    qvtest::runFor(lc.loop, 0.05);
    EXPECT_FALSE(requestGone.load());

    queue.release();
    auto got = lc.answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cmd, "db.query.status");
    EXPECT_EQ(got[0].taskId, 44u);
    EXPECT_EQ(ranOn, queue.workerThread.load());
    EXPECT_NE(ranOn, std::this_thread::get_id());
    ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return queue.done.load() == 1; }));
    lc.peerWrite(packet("inline.cmd", "{}"));
    EXPECT_TRUE(qvtest::runUntil(lc.loop, [&] { return requestGone.load(); }));
}

TEST(QvcpRouter, JsonPacketForABinaryOnlyCommand)
{
    qvtest::CaptureLog log;
    LiveConnection lc;
    QvcpRouter router(nullptr, nullptr);
    router.addCmd("blob.put", false, std::function<void(QvcpRequest&)>([](QvcpRequest&) {}));
    routeThrough(lc, router);
    lc.feed(packet("blob.put", "{}"));
    EXPECT_TRUE(log.has("Uncaught exception: Json formated packet received but no json handler set! (command: blob.put)"));
}

TEST(QvcpRouter, BinaryHandlerRunsForBinaryPackets)
{
    LiveConnection lc;
    QvcpRouter router(nullptr, nullptr);
    std::string got;
    router.addCmd("blob.put", false, std::function<void(QvcpRequest&)>([&](QvcpRequest& r) {
                      got.assign(r.getData().begin(), r.getData().end());
                  }));
    routeThrough(lc, router);
    lc.feed(packet("blob.put", std::string("\0\xff", 2), 0, 0x00));
    EXPECT_EQ(got, std::string("\0\xff", 2));
}

TEST(QvcpRouter, AuthRoutingUsesTheConnectionsTypeWhateverTheCommand)
{
    LiveConnection lc;
    QvcpRouter router(nullptr, nullptr);
    std::vector<std::string> ran;
    router.addAuthType("external", false, [&](QvcpRequest& r, json&) { ran.push_back("external:" + r.getCmd()); });
    router.addAuthType("service", false, [&](QvcpRequest& r, json& data) {
        ran.push_back("service:" + r.getCmd());
        if (data.value("key", "") == "right")
            r.getConnection<QvcpConnection>().setAuthenticated(true);
    });
    router.addCmd("policy.get", false, [&](QvcpRequest& r, json&) { ran.push_back("cmd:" + r.getCmd()); });
    lc.conn->setRequestCompleteCb([&](QvcpRequest& r) { router.route(r); });
    lc.conn->setAuthCb("service", [&](const std::string& type, QvcpRequest& r) { router.routeAuth(type, r); });
    lc.feed(packet("policy.get", R"({"key":"wrong"})"));
    lc.feed(packet("anything.at.all", R"({"key":"right"})"));
    lc.feed(packet("policy.get", "{}"));
    EXPECT_EQ(ran, (std::vector<std::string>{"service:policy.get", "service:anything.at.all", "cmd:policy.get"}));
}

TEST(QvcpRouter, UnknownCommandsAndTypesAreLoggedAndLeftUnanswered)
{
    struct Row {
        const char* what;
        bool auth;
        const char* line;
    } rows[] = {
        {"unknown command", false, "Error while processing Qvcp Packet: Command not found: no.such"},
        {"unknown auth type", true, "Error while processing Qvcp Packet: Handler for AuthType 'internal' not found"},
    };
    for (const Row& row : rows) {
        qvtest::CaptureLog log;
        LiveConnection lc;
        QvcpRouter router(nullptr, nullptr);
        router.addCmd("known", false, [&](QvcpRequest& r, json&) { r.answer(QvcpPacket(r, json::object(), ".status")); });
        router.addAuthType("known", false,
                           [&](QvcpRequest& r, json&) { r.answer(QvcpPacket(r, json::object(), ".status")); });
        lc.conn->setRequestCompleteCb([&](QvcpRequest& r) { router.route(r); });
        if (row.auth)
            lc.conn->setAuthCb("internal", [&](const std::string& type, QvcpRequest& r) { router.routeAuth(type, r); });
        lc.peerWrite(packet("no.such", "{}", 5));
        ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return log.has(row.line); })) << row.what;
        for (const auto& l : log.lines()) {
            if (l.text == row.line) {
                EXPECT_EQ(l.level, Log::ERR);
            }
        }
        // Nothing answered, and the connection still serves.
        if (row.auth)
            lc.conn->setAuthenticated(true);
        lc.peerWrite(packet("known", "{}", 6));
        auto got = lc.answers(1);
        ASSERT_EQ(got.size(), 1u) << row.what;
        EXPECT_EQ(got[0].cmd, "known.status");
        EXPECT_EQ(got[0].taskId, 6u);
    }
}

TEST(QvcpRouter, ExecJobqueueOfANeverRoutedRequest)
{
    qvtest::CaptureLog log;
    LiveConnection lc;
    int disconnects = 0;
    lc.conn->setDisconnectCb([&](QvcpConnection&) { ++disconnects; });
    lc.peerWrite(packet("stray", "{}"));
    ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return lc.requests.size() == 1; }));
    lc.peerClose();
    ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return lc.requests[0]->isAborted(); }));
    QvcpRouter::execJobqueue(*lc.requests[0]);
    EXPECT_TRUE(log.has("did not find a handler -> ignoring request."));
    for (const auto& l : log.lines()) {
        if (l.text == "did not find a handler -> ignoring request.") {
            EXPECT_EQ(l.level, Log::EMERG);
        }
    }
    // Finished: the closed connection now goes.
    EXPECT_EQ(disconnects, 1);
    EXPECT_TRUE(qvtest::runUntil(lc.loop, [&] { return lc.destroyed.load(); }));
}

TEST(QvcpRouter, ExceptionHandlerIsTheOneGivenAtConstruction)
{
    LiveConnection lc;
    std::vector<std::string> seen;
    QvcpRouter router(nullptr, [&](QvcpRequest& r, const std::exception& e, json& extra, bool& sendError) {
        seen.push_back(r.getCmd() + ": " + e.what());
        extra["object"] = "mailbox";
        sendError = true;
    });
    router.addCmd("mail.fail", false, [](QvcpRequest&, json&) { throw std::runtime_error("quota"); });
    router.addAuthType("service", false, [](QvcpRequest&, json&) { throw std::runtime_error("who?"); });
    routeThrough(lc, router);
    lc.feed(packet("mail.fail", "{}"));
    EXPECT_EQ(seen, std::vector<std::string>{"mail.fail: quota"});
    auto got = lc.answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(json::parse(got[0].data)["object"], "mailbox");
    lc.conn->setAuthCb("service", [&](const std::string& type, QvcpRequest& r) { router.routeAuth(type, r); });
    lc.feed(packet("login", "{}"));
    EXPECT_EQ(seen.back(), "login: who?");
}

} // namespace qvcprouter_test
