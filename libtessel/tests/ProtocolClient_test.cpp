/*
 * Runs ProtocolClient against a listening peer in the same process, with both ends on one event
 * loop, so nothing moves until runUntil() or runFor() turns that loop. LineConnection gives both
 * ends a simple protocol of one line per packet, lineFactory() makes the client's connections, and
 * Panel accepts them and records what arrives on which one. The tests queue packets before there
 * is a link, drop the link from the peer's side, and check order, return codes and the
 * authentication state. In these tests send() gives 0 for a packet that went to the connection and
 * 2 when the link was not open for it, whether the packet was kept or dropped.
 */
#include "libtessel/Socket/ProtocolClient.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/ListenSocket.h"
#include "libtessel/Util/TlsContext.h"

#include "SocketTestSupport.h"
#include "TlsTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace protocolclient_test {

using qvtest::runFor;
using qvtest::runUntil;

namespace {

// Initialised before main() runs. Peers here close links that are still being written to, and the
// default action of SIGPIPE would end the whole test program instead of letting the write fail.
const bool g_sigpipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// The newline added by serialize() is the packet's frame, so the text itself must not contain one.
struct Line : SerializableInterface {
    std::string text;
    explicit Line(std::string t)
        : text(std::move(t))
    {
    }
    void serialize(ChunkQueue& q) const override { q.add(text + "\n"); }
};

// A newline-framed protocol connection, used on both ends.
class LineConnection : public Connection {
public:
    using LineCb = std::function<void(LineConnection&, const std::string&)>;
    LineConnection(ConnectionManager* m, Socket&& s, LineCb cb)
        : Connection(m, std::move(s))
        , _cb(std::move(cb))
    {
    }
    // Bytes are collected in _buf and complete lines are cut from its front; an unfinished tail
    // waits for the next read. After "on" and then "e\ntw", the callback gets "one" and "tw"
    // stays. The return value is n because all input has been taken over, even when no line is
    // complete.
    size_t ioRead(const unsigned char* d, size_t n, bool) override
    {
        _buf.append(reinterpret_cast<const char*>(d), n);
        size_t pos;
        while ((pos = _buf.find('\n')) != std::string::npos) {
            std::string line = _buf.substr(0, pos);
            // The line leaves the buffer before the callback runs, so whatever the callback does,
            // the buffer already starts with the next line.
            _buf.erase(0, pos + 1);
            if (_cb)
                _cb(*this, line);
        }
        return n;
    }
    // Once the socket has closed, the connection is handed to its manager for cleanup instead of
    // deleting itself inside its own handler.
    void socketClosedHandler() override { _manager->markConnectionCleanup(*this); }
    void abort() override {}
    int send(const SerializableInterface& obj) override
    {
        ChunkQueue q;
        obj.serialize(q);
        return _socket.send(q);
    }
    int sendRaw(ChunkQueue& q) override { return _socket.send(q); }
    // Lets a test end the link from this side, which the other end sees as a lost connection.
    void drop() { _socket.shutdown(); }

private:
    LineCb _cb;
    std::string _buf;
};

// The client calls the factory anew for each connection it makes, so the callback is captured by
// value and copied into every LineConnection. The new object is registered with the manager, and
// the raw pointer that is returned carries no ownership. Without a callback, incoming lines are
// read and discarded.
ProtocolClient::ConnectionFactory lineFactory(LineConnection::LineCb cb = nullptr)
{
    return [cb](ConnectionManager* m, Socket&& s) -> Connection* {
        auto* c = new LineConnection(m, std::move(s), cb);
        m->registerConnection(c);
        return c;
    };
}

// The peer: records every line with the number of the connection it came on.
struct Panel {
    std::unique_ptr<ListenSocket> listener;
    std::unique_ptr<ConnectionManager> manager;
    std::vector<std::pair<int, std::string>> lines;
    // Entries stay after a connection has gone, so the size counts the connections accepted so far
    // and the index matches the number stored in lines. The pointers don't own anything and may
    // only be used while the connection is known to be open.
    std::vector<LineConnection*> conns;
    // Runs after the line has been recorded, so a handler that answers or drops the link finds its
    // line in the list already.
    std::function<void(LineConnection&, const std::string&)> onLine;

    void start(EventLoop& loop, std::unique_ptr<ListenSocket> l, TlsContext* tls = nullptr)
    {
        // The manager is made on the first start and kept if start() is called again, while the
        // listener is replaced.
        if (!manager)
            manager = std::make_unique<ConnectionManager>(&loop);
        listener = std::move(l);
        listener->listen(loop, [this](Socket&& s) {
            // Taken before the connection is appended, so the first connection gets number 0.
            int n = static_cast<int>(conns.size());
            auto* c = new LineConnection(manager.get(), std::move(s), [this, n](LineConnection& c, const std::string& t) {
                lines.emplace_back(n, t);
                if (onLine)
                    onLine(c, t);
            });
            manager->registerConnection(c);
            conns.push_back(c);
        }, tls);
    }
    std::vector<std::string> textsOn(int n) const
    {
        std::vector<std::string> out;
        for (auto& [c, t] : lines)
            if (c == n)
                out.push_back(t);
        return out;
    }
};

// A leading NUL byte selects Linux's abstract socket namespace, which leaves no file to remove. It
// is built with a count because a literal would end at the NUL. The pid keeps test programs
// running at the same time apart.
std::string abstractName(const char* tag)
{
    return std::string(1, '\0') + "qvpc-" + tag + "-" + std::to_string(getpid());
}

class ProtocolClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Socket::init(loop);
        SocketClient::init(loop);
    }
    // Clients and panels are locals of the test bodies, so they are destroyed before this loop,
    // which they hold on to.
    EventLoop loop;
    qvtest::CaptureLog log;
};

} // namespace

TEST_F(ProtocolClientTest, PacketsQueuedBeforeConnectFollowTheAuthenticationInOrder)
{
    std::string name = abstractName("auth");
    Panel panel;
    panel.start(loop, std::make_unique<ListenSocket>(name, 0, "", ""));
    // The callback refers to pc inside pc's own initialiser. That works because it only runs when
    // a line arrives, long after construction.
    ProtocolClient pc("agent", loop, lineFactory([&](LineConnection&, const std::string& t) {
        if (t == "AUTH-OK")
            pc.setAuthenticated(true);
    }), nullptr);
    panel.onLine = [](LineConnection& c, const std::string& t) {
        if (t == "AUTH")
            c.send(Line("AUTH-OK"));
    };
    pc.setConnectCb([](ProtocolClient& self) {
        Line auth("AUTH");
        EXPECT_EQ(self.sendAuth(auth), 0);
    });
    pc.setAuthRequired(true);
    for (const char* t : {"one", "two", "three"}) {
        Line l(t);
        EXPECT_EQ(pc.send(l, true), 2);
    }
    Line dropped("dropped");
    // The result is 2 here as well, so the return value doesn't tell kept from dropped. The list
    // of received lines does, as "dropped" is missing from it.
    EXPECT_EQ(pc.send(dropped, false), 2);
    ASSERT_TRUE(pc.connect("socket:" + name));
    ASSERT_TRUE(runUntil(loop, [&] { return panel.lines.size() == 4; }));
    EXPECT_EQ(panel.textsOn(0), (std::vector<std::string>{"AUTH", "one", "two", "three"}));
    EXPECT_TRUE(pc.getAuthenticated());
    Line later("later");
    // With the link up and authenticated, the packet goes out at once instead of being held.
    EXPECT_EQ(pc.send(later, true), 0);
    ASSERT_TRUE(runUntil(loop, [&] { return panel.lines.size() == 5; }));
}

TEST_F(ProtocolClientTest, WithoutAuthenticationQueuedPacketsFollowTheConnectCallback)
{
    std::string name = abstractName("noauth");
    Panel panel;
    panel.start(loop, std::make_unique<ListenSocket>(name, 0, "", ""));
    ProtocolClient pc("policy", loop, lineFactory(), nullptr);
    pc.setConnectCb([](ProtocolClient& self) {
        // The service's first packet, which is not to be queued.
        Line hello("HELLO");
        // Sent from within the callback, the packet finds the link open and returns 0. The held
        // "early" may only follow after the callback has returned.
        EXPECT_EQ(self.send(hello, false), 0);
    });
    Line early("early");
    pc.send(early, true);
    ASSERT_TRUE(pc.connect("socket:" + name));
    ASSERT_TRUE(runUntil(loop, [&] { return panel.lines.size() == 2; }));
    EXPECT_EQ(panel.textsOn(0), (std::vector<std::string>{"HELLO", "early"}));
}

TEST_F(ProtocolClientTest, SendAuthWithoutConnectionQueuesNothing)
{
    std::string name = abstractName("sendauth");
    ProtocolClient pc("x", loop, lineFactory(), nullptr);
    Line auth("AUTH");
    EXPECT_EQ(pc.sendAuth(auth), 1);
    Panel panel;
    panel.start(loop, std::make_unique<ListenSocket>(name, 0, "", ""));
    ASSERT_TRUE(pc.connect("socket:" + name));
    ASSERT_TRUE(runUntil(loop, [&] { return panel.conns.size() == 1; }));
    // A login wrongly kept from the failed sendAuth() would arrive just after the connection, so
    // the loop runs a little longer before the empty list is trusted to mean anything.
    runFor(loop, 0.05);
    EXPECT_TRUE(panel.lines.empty());
}

TEST_F(ProtocolClientTest, LossClearsAuthenticationAfterTheDisconnectCallbackAndReconnects)
{
    std::string name = abstractName("loss");
    Panel panel;
    panel.start(loop, std::make_unique<ListenSocket>(name, 0, "", ""));
    ProtocolClient pc("agent", loop, lineFactory(), nullptr);
    pc.setAuthRequired(true);
    int connects = 0;
    std::vector<bool> authInCallback;
    pc.setConnectCb([&](ProtocolClient& self) {
        ++connects;
        // Sets the state directly, without a login exchange, so that the loss below has something
        // to clear.
        self.setAuthenticated(true);
    });
    pc.setDisconnectCb([&](ProtocolClient& self) {
        authInCallback.push_back(self.getAuthenticated());
        // Returning true asks for a new connection; the test further down returns false and stays
        // idle.
        return true;
    });
    ASSERT_TRUE(pc.connect("socket:" + name));
    // The peer may accept before or after the client's callback runs, so both sides are awaited
    // before conns[0] is used.
    ASSERT_TRUE(runUntil(loop, [&] { return connects == 1 && panel.conns.size() == 1; }));
    panel.conns[0]->drop();
    ASSERT_TRUE(runUntil(loop, [&] { return authInCallback.size() == 1; }));
    EXPECT_TRUE(authInCallback[0]) << "the callback sees the state the link had";
    EXPECT_FALSE(pc.getAuthenticated());
    ASSERT_TRUE(runUntil(loop, [&] { return connects == 2; })) << "reconnected at once";
}

// A peer that takes the connection and never accepts the login: each
// connection is closed after the bound, and the next one waits the
// doubling back-off. The login that is answered opens the gate, and the
// bound then ends nothing.
TEST_F(ProtocolClientTest, AnUnansweredLoginIsClosedAfterItsBoundAndTriedAgainWithTheBackOff)
{
    std::string name = abstractName("stall");
    Panel panel;
    panel.start(loop, std::make_unique<ListenSocket>(name, 0, "", ""));
    std::vector<std::chrono::steady_clock::time_point> logins;
    panel.onLine = [&](LineConnection& c, const std::string& t) {
        if (t != "AUTH")
            return;
        logins.push_back(std::chrono::steady_clock::now());
        // The first two logins go unanswered and run into the time limit; the third is accepted.
        if (logins.size() == 3)
            c.send(Line("AUTH-OK"));
    };
    ProtocolClient pc("agent", loop, lineFactory([&](LineConnection&, const std::string& t) {
        if (t == "AUTH-OK")
            pc.setAuthenticated(true);
    }), nullptr);
    pc.setConnectCb([](ProtocolClient& self) {
        Line auth("AUTH");
        self.sendAuth(auth);
    });
    pc.setAuthRequired(true);
    pc.setAuthTimeout(0.2);
    Line held("held");
    pc.send(held, true);
    ASSERT_TRUE(pc.connect("socket:" + name));
    // Connection 2 is the third one. Seeing "held" there also shows that the packet survived two
    // failed logins without being sent on them.
    ASSERT_TRUE(runUntil(loop, [&] { return panel.textsOn(2) == std::vector<std::string>{"AUTH", "held"}; }));
    EXPECT_TRUE(pc.getAuthenticated());
    ASSERT_EQ(logins.size(), 3u);
    // The waits double: the third try came at least a second after the
    // second (waits are counted in whole seconds).
    EXPECT_GE(logins[2] - logins[1], std::chrono::milliseconds(900));
    EXPECT_TRUE(panel.textsOn(0) == std::vector<std::string>{"AUTH"});
    EXPECT_TRUE(panel.textsOn(1) == std::vector<std::string>{"AUTH"});
    // Authenticated, the connection outlives the bound.
    runFor(loop, 0.5);
    // The loop ran for 0.5 seconds against a limit of 0.2, so a timer still armed after the login
    // would have closed the link and led to a fourth connection.
    EXPECT_EQ(panel.conns.size(), 3u);
    EXPECT_TRUE(pc.getAuthenticated());
}

TEST_F(ProtocolClientTest, DisconnectCallbackReturningFalseLeavesTheClientIdle)
{
    std::string name = abstractName("idle");
    Panel panel;
    panel.start(loop, std::make_unique<ListenSocket>(name, 0, "", ""));
    ProtocolClient pc("svc", loop, lineFactory(), nullptr);
    int connects = 0;
    pc.setConnectCb([&](ProtocolClient&) { ++connects; });
    pc.setDisconnectCb([](ProtocolClient&) { return false; });
    ASSERT_TRUE(pc.connect("socket:" + name));
    ASSERT_TRUE(runUntil(loop, [&] { return panel.conns.size() == 1; }));
    panel.conns[0]->drop();
    // Time enough for an immediate reconnect to show up in the counts below, if one were
    // attempted.
    runFor(loop, 0.2);
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(panel.conns.size(), 1u);
    Line held("held");
    EXPECT_EQ(pc.send(held, true), 2);
    // connect() brings it back, and what was held goes out.
    ASSERT_TRUE(pc.connect("socket:" + name));
    ASSERT_TRUE(runUntil(loop, [&] { return panel.textsOn(1) == std::vector<std::string>{"held"}; }));
}

TEST_F(ProtocolClientTest, TlsErrorOfTheLostConnectionIsKeptUntilTheNextConnect)
{
    tlstest::TempDir tdir;
    tlstest::Pki trusted(tdir, "trusted");
    tlstest::Pki untrusted(tdir, "untrusted");
    std::string goodLeaf = trusted.issue("good.test");
    std::string badLeaf = untrusted.issue("bad.test");
    // The client gets only the first authority as its CA, so the certificate issued by the second
    // one fails verification. Both servers are otherwise set up alike.
    TlsContext goodCtx(TlsContext::SERVER), badCtx(TlsContext::SERVER);
    goodCtx.cert(goodLeaf + ".pem");
    goodCtx.key(goodLeaf + ".key");
    badCtx.cert(badLeaf + ".pem");
    badCtx.key(badLeaf + ".key");
    TlsContext clientCtx(TlsContext::CLIENT);
    std::string der = trusted.der();
    clientCtx.ca(reinterpret_cast<const unsigned char*>(der.data()), der.size());

    Panel bad, good;
    bad.start(loop, std::make_unique<ListenSocket>("127.0.0.1", "0"), &badCtx);
    good.start(loop, std::make_unique<ListenSocket>("127.0.0.1", "0"), &goodCtx);
    // Listening on port "0" lets the kernel pick a free port. getsockname() reads it back in
    // network byte order, hence the ntohs().
    auto portOf = [](Panel& p) {
        sockaddr_in in {};
        socklen_t len = sizeof in;
        getsockname(p.listener->getDescriptors().front(), reinterpret_cast<sockaddr*>(&in), &len);
        return std::to_string(ntohs(in.sin_port));
    };

    ProtocolClient pc("agent", loop, &clientCtx, lineFactory(), nullptr);
    unsigned long seenInCallback = 0;
    bool lost = false;
    pc.setConnectCb([](ProtocolClient& self) {
        Line hello("hello");
        self.sendAuth(hello);
    });
    pc.setDisconnectCb([&](ProtocolClient& self) {
        // Read inside the callback and compared again after it, so the error must be there when
        // the callback needs it and must outlast the lost connection.
        seenInCallback = self.getLastTlsErrno();
        lost = true;
        return false;
    });
    ASSERT_TRUE(pc.connect("127.0.0.1:" + portOf(bad)));
    ASSERT_TRUE(runUntil(loop, [&] { return lost; }));
    EXPECT_NE(seenInCallback, 0u);
    EXPECT_EQ(pc.getLastTlsErrno(), seenInCallback);

    ASSERT_TRUE(pc.connect("127.0.0.1:" + portOf(good)));
    ASSERT_TRUE(runUntil(loop, [&] { return good.lines.size() == 1; }));
    // The successful connection has cleared the earlier error, so a caller can't mistake it for
    // one of the present link.
    EXPECT_EQ(pc.getLastTlsErrno(), 0u);
}

TEST_F(ProtocolClientTest, PendingOutputIsBounded)
{
    std::string name = abstractName("bound");
    ProtocolClient pc("offline", loop, lineFactory(), nullptr);
    const std::string big(64 * 1024 - 1, 'b'); // 64 KiB with its newline
    // 400 packets of 65536 bytes make 25 MiB, well past the limit of 16777216 bytes. Each send()
    // still returns 2, so the overflow shows only in the log.
    for (int i = 0; i < 400; ++i) {
        Line l(big);
        EXPECT_EQ(pc.send(l, true), 2);
    }
    EXPECT_EQ(log.count("[offline] pending output full (16777216 bytes), dropping packets until the link is back"), 1u)
        << "logged once per overflow";

    // What was kept goes out once the link is there.
    Panel panel;
    panel.start(loop, std::make_unique<ListenSocket>(name, 0, "", ""));
    ASSERT_TRUE(pc.connect("socket:" + name));
    // 16777216 / 65536 = 256 packets fit exactly; the remaining 144 are dropped.
    const size_t kept = ProtocolClient::maxPendingOutput / (64 * 1024);
    ASSERT_TRUE(runUntil(loop, [&] { return panel.lines.size() == kept; }, 10.0));
    // Waiting for the count alone would miss a packet beyond it, so the loop runs on before the
    // exact number is checked.
    runFor(loop, 0.05);
    EXPECT_EQ(panel.lines.size(), kept);
}

// Workers answer through the client while the peer keeps dropping the link
// and the loop thread destroys the lost connections: no send may reach a
// connection that is going away (run this one under ThreadSanitizer).
TEST_F(ProtocolClientTest, WorkersSendWhileConnectionsComeAndGo)
{
    std::string name = abstractName("churn");
    Panel panel;
    panel.start(loop, std::make_unique<ListenSocket>(name, 0, "", ""));
    ProtocolClient pc("agent", loop, lineFactory(), 30, -1, nullptr);
    // Written on the loop thread and read by the test; atomic like stop, which the workers read
    // while the test sets it.
    std::atomic<int> connects{0};
    pc.setConnectCb([&](ProtocolClient&) { ++connects; });
    panel.onLine = [](LineConnection& c, const std::string& t) {
        // Lines look like "w1:99", so each worker asks for a drop once in a hundred packets. Such
        // a packet has an odd i and is sent with false, so it isn't held while the link is down
        // and can't pile up to kill the next connection at once.
        if (t.size() > 2 && t.substr(t.size() - 2) == "99")
            c.drop();
    };
    ASSERT_TRUE(pc.connect("socket:" + name));
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; !stop; ++i) {
                Line l("w" + std::to_string(w) + ":" + std::to_string(i % 100));
                pc.send(l, i % 2 == 0);
                if (i % 64 == 0)
                    std::this_thread::yield();
            }
        });
    // Four connections: the fast-reconnect guard allows five starts.
    bool ok = runUntil(loop, [&] { return connects >= 4; }, 20.0);
    // The result is kept in ok rather than asserted on the spot: leaving the test with running
    // threads would end the program, and the workers use pc by reference. They are stopped and
    // joined first.
    stop = true;
    for (auto& t : workers)
        t.join();
    EXPECT_TRUE(ok) << connects << " connects";
    runFor(loop, 0.05);
}

} // namespace protocolclient_test
