// The message bus with a real event loop: delivery order, targets, one-shot
// callbacks, failing callbacks, changes from inside callbacks and shutdown.

#include "server/MessageBus/MessageBus.h"

#include "TestSupport.h"

#include "libtessel/Socket/EventLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

// Runs the bus against an EventLoop that turns on a second thread, so callbacks run while the test
// thread goes on. Each test calls init() itself, because the invoker differs and the state before
// init is tested too, then connects lambdas under a topic and a UUID and sends JSON payloads to
// them. Results collect in atomics or under a mutex and are read after flush(), or after polling
// up to a deadline where sends come from other threads. TearDown shuts the bus down before it
// stops the loop.
UUID uuidWithFirstByte(unsigned char b)
{
    // "%02x" turns one byte into two hex digits, so 0xf0 gives
    // f0000000-0000-4000-8000-000000000001, 36 characters plus the terminator. Results differ in
    // the first byte alone, which makes their sort order that of b.
    char text[64];
    snprintf(text, sizeof(text), "%02x000000-0000-4000-8000-000000000001", b);
    return UUID(text);
}

// A bus on a loop that runs on its own thread; with no invoker the drain
// runs on the loop thread, with one it runs where the invoker puts it.
class BusFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        loopThread = std::thread([this] {
            while (!stop)
                loop.run();
        });
    }
    void TearDown() override
    {
        bus.shutdown();
        // The flag is set before the wakeup, so when run() returns the loop thread finds it set.
        // The other way round the thread could enter run() again and join() would wait for it.
        stop = true;
        loop.wakeup();
        loopThread.join();
    }
    // Sends a marker to a subscriber of its own and waits until it has been
    // delivered: everything sent before it on this thread has been too.
    void flush()
    {
        std::promise<void> reached;
        // A second set_value on a promise throws, so the flag lets the first delivery alone
        // through. The closure shares its ownership, unlike the promise, which is captured by
        // reference and ends with flush().
        auto done = std::make_shared<std::atomic<bool>>(false);
        const UUIDv4 marker;
        bus.connect(MessageBusTypes::LiveProcs, marker, [&reached, done](nlohmann::json, QvMessageBus::status& s) {
            if (!done->exchange(true))
                reached.set_value();
            s = QvMessageBus::DONE;
        });
        bus.send(MessageBusTypes::LiveProcs, marker, nullptr);
        ASSERT_EQ(reached.get_future().wait_for(std::chrono::duration<double>(testsupport::kWaitSeconds)), std::future_status::ready);
    }

    EventLoop loop;
    QvMessageBus bus;
    std::atomic<bool> stop{false};
    std::thread loopThread;
};

} // namespace

TEST_F(BusFixture, ErrorsBeforeInitAndForNilSubscribers)
{
    // The UUID is a valid one here, so the refusal can come only from the missing init.
    EXPECT_EQ(testsupport::thrown([&] { bus.connect(MessageBusTypes::LiveStats, UUIDv4(), {}); }),
        "Please initialize the messagebus first!");
    bus.send(MessageBusTypes::LiveStats, UUID(), {{"dropped", true}}); // nothing, no report
    bus.disconnect(MessageBusTypes::LiveStats, UUID(), 1);             // nothing either
    bus.init(&loop, {});
    EXPECT_EQ(testsupport::thrown([&] { bus.connect(MessageBusTypes::LiveStats, UUID(), {}); }), "Please specify a valid UUID!");
    EXPECT_EQ(testsupport::thrown([&] { bus.disconnect(MessageBusTypes::LiveStats, UUID(), 1); }), "Please specify a valid UUID!");
}

TEST_F(BusFixture, BroadcastsReachSubscribersInUuidOrderAndTargetsOnlyOne)
{
    bus.init(&loop, {});
    // Callbacks append on the loop thread while the test thread reads at the end, so both take
    // this lock.
    std::mutex m;
    std::vector<std::string> seen;
    auto record = [&](const std::string& name) {
        return [&, name](nlohmann::json payload, QvMessageBus::status&) {
            std::lock_guard<std::mutex> lock(m);
            // If the change below reached the next callback, the list would show "low2:changed" in
            // place of "low2:all".
            seen.push_back(name + ":" + payload.value("n", std::string()));
            payload["n"] = "changed"; // every callback has its own copy
        };
    };
    // Connected as high, low, low, mid, so an order by connection time would put "high" first and
    // fail the comparison.
    const UUID high = uuidWithFirstByte(0xf0), low = uuidWithFirstByte(0x01), mid = uuidWithFirstByte(0x80);
    bus.connect(MessageBusTypes::ServiceStatusChanged, high, record("high"));
    bus.connect(MessageBusTypes::ServiceStatusChanged, low, record("low1"));
    bus.connect(MessageBusTypes::ServiceStatusChanged, low, record("low2"));
    bus.connect(MessageBusTypes::ServiceStatusChanged, mid, record("mid"));
    bus.connect(MessageBusTypes::DatabaseCreated, high, record("other-topic"));
    bus.send(MessageBusTypes::ServiceStatusChanged, UUID(), {{"n", "all"}});
    bus.send(MessageBusTypes::ServiceStatusChanged, mid, {{"n", "one"}});
    bus.send(MessageBusTypes::DatabaseCreated, low, {{"n", "nobody"}});
    flush();
    std::lock_guard<std::mutex> lock(m);
    // The broadcast gives the first four entries by UUID, with the two callbacks of low in the
    // order they were connected. The send to mid adds one entry. The DatabaseCreated send adds
    // none, since low has no subscription to that topic.
    EXPECT_EQ(seen, (std::vector<std::string>{"low1:all", "low2:all", "mid:all", "high:all", "mid:one"}));
}

TEST_F(BusFixture, OneShotCallbacksAndDisconnect)
{
    bus.init(&loop, {});
    std::atomic<int> once{0}, kept{0}, removed{0};
    const UUIDv4 a, b;
    bus.connect(MessageBusTypes::DbUserCreated, a, [&](nlohmann::json, QvMessageBus::status& s) {
        ++once;
        s = QvMessageBus::DONE;
    });
    bus.connect(MessageBusTypes::DbUserCreated, a, [&](nlohmann::json, QvMessageBus::status&) { ++kept; });
    // The handle names this one callback; disconnect() needs it together with the same topic and
    // UUID.
    const auto handle = bus.connect(MessageBusTypes::DbUserCreated, b, [&](nlohmann::json, QvMessageBus::status&) { ++removed; });
    bus.send(MessageBusTypes::DbUserCreated, UUID(), nullptr);
    flush();
    // A remove naming another topic or another subscriber changes nothing.
    bus.disconnect(MessageBusTypes::DbUserDeleted, b, handle);
    bus.disconnect(MessageBusTypes::DbUserCreated, a, handle);
    bus.send(MessageBusTypes::DbUserCreated, UUID(), nullptr);
    flush();
    bus.disconnect(MessageBusTypes::DbUserCreated, b, handle);
    bus.send(MessageBusTypes::DbUserCreated, UUID(), nullptr);
    flush();
    // Three broadcasts went out. The first callback ended itself on the first, the second heard
    // them all, and the third heard two, because the two mismatched disconnects before the second
    // broadcast left it in place.
    EXPECT_EQ(once.load(), 1);
    EXPECT_EQ(kept.load(), 3);
    EXPECT_EQ(removed.load(), 2);
}

TEST_F(BusFixture, AThrowingCallbackDoesNotKeepTheMessageFromTheOtherSubscribers)
{
    testsupport::CaptureChannel log(Log::ERR);
    bus.init(&loop, {});
    std::atomic<int> after{0};
    // UUID 1 sorts before UUID 2, so the throwing callback runs ahead of the counting one, which
    // must still be reached.
    bus.connect(MessageBusTypes::MailboxDeleted, uuidWithFirstByte(1), [&](nlohmann::json p, QvMessageBus::status&) {
        if (p["fail"].get<bool>())
            throw std::runtime_error("callback broke");
    });
    bus.connect(MessageBusTypes::MailboxDeleted, uuidWithFirstByte(2), [&](nlohmann::json, QvMessageBus::status&) { ++after; });
    bus.send(MessageBusTypes::MailboxDeleted, UUID(), {{"fail", true}});
    bus.send(MessageBusTypes::MailboxDeleted, UUID(), {{"fail", false}});
    flush();
    EXPECT_EQ(after.load(), 2);
    // Only the message with fail=true throws, hence one log entry for two messages.
    ASSERT_EQ(log.got.size(), 1u);
    EXPECT_EQ(log.got[0].second, "Error while handling messagebus event: callback broke");
}

// Callbacks connect, send and disconnect from inside their own delivery,
// with drains running concurrently on several invoker threads.
TEST_F(BusFixture, CallbacksChangeTheBusWhileDrainsRunConcurrently)
{
    std::vector<std::thread> workers;
    std::mutex workersMutex;
    bus.init(&loop, [&](std::function<void()> job) {
        std::lock_guard<std::mutex> lock(workersMutex);
        workers.emplace_back(std::move(job));
    });
    std::atomic<int> chained{0};
    const UUIDv4 relay;
    bus.connect(MessageBusTypes::LiveStats, relay, [&](nlohmann::json p, QvMessageBus::status&) {
        const int n = p["n"].get<int>();
        // Each n from 0 to 199 adds one one-shot subscriber and sends n + 1, so 200 of them fire;
        // n = 200 ends the chain.
        if (n < 200) {
            const UUIDv4 fresh;
            bus.connect(MessageBusTypes::LiveProcs, fresh, [&](nlohmann::json, QvMessageBus::status& s) {
                ++chained;
                s = QvMessageBus::DONE;
            });
            bus.send(MessageBusTypes::LiveProcs, fresh, nullptr);
            bus.send(MessageBusTypes::LiveStats, relay, {{"n", n + 1}});
        }
    });
    bus.send(MessageBusTypes::LiveStats, relay, {{"n", 0}});
    // flush() would not do here: it vouches only for sends made on the calling thread, and the
    // chain sends from the workers.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(testsupport::kWaitSeconds);
    while (chained < 200 && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    EXPECT_EQ(chained.load(), 200);
    bus.shutdown();
    std::lock_guard<std::mutex> lock(workersMutex);
    // Destroying a std::thread that is still joinable ends the process, so each worker is joined
    // before the vector goes out of scope.
    for (auto& t : workers)
        t.join();
}

TEST_F(BusFixture, AfterShutdownNothingIsDeliveredOrAccepted)
{
    bus.init(&loop, {});
    std::promise<void> inside;
    std::promise<void> release;
    std::atomic<int> late{0};
    const UUIDv4 s1, s2;
    bus.connect(MessageBusTypes::BackupDeleted, s2, [&](nlohmann::json, QvMessageBus::status&) { ++late; });
    bus.connect(MessageBusTypes::BackupDeleted, s1, [&](nlohmann::json p, QvMessageBus::status&) {
        // If the send below were accepted, its broadcast would come back here too; returning early
        // keeps the promise from being set twice.
        if (!p["first"].get<bool>())
            return;
        inside.set_value();
        release.get_future().wait();
        // The bus is down by now: this send is ignored.
        bus.send(MessageBusTypes::BackupDeleted, UUID(), {{"first", false}});
    });
    bus.send(MessageBusTypes::BackupDeleted, s1, {{"first", true}});
    inside.get_future().wait();
    // Shutdown gets its own thread because it blocks until the callback returns, and the callback
    // waits for a release that this thread gives later.
    std::thread stopper([&] { bus.shutdown(); });
    // shutdown waits for the running delivery's table lock; let the
    // callback go on once shutdown has made the bus uninitialised.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(testsupport::kWaitSeconds);
    // Connecting serves as the probe: it throws once the bus counts as uninitialised. The deadline
    // lets the test reach the release and fail instead of hanging.
    while (std::chrono::steady_clock::now() < end) {
        try {
            bus.connect(MessageBusTypes::BackupDeleted, UUIDv4(), [](nlohmann::json, QvMessageBus::status&) {});
        } catch (const std::runtime_error&) {
            break;
        }
        std::this_thread::yield();
    }
    release.set_value();
    stopper.join();
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(testsupport::thrown([&] { bus.connect(MessageBusTypes::BackupDeleted, UUIDv4(), {}); }),
        "Please initialize the messagebus first!");
}
