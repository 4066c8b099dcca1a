/*
 * Drives a client that connects, retries and hands over finished sockets, using real listeners on
 * loopback TCP and Unix sockets. One event loop carries both ends, and the tests turn it with
 * runUntil or runFor until a condition holds. TestClient keeps each socket it is handed and can
 * make a deadline due at once, so waits of up to 32 seconds pass without delay. Retries and pauses
 * are followed through the captured log, which makes the wording of those lines part of what is
 * checked.
 */
#include "libtessel/Socket/SocketClient.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/ListenSocket.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Util/TlsContext.h"

#include "SocketTestSupport.h"
#include "TlsTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace socketclient_test {

using qvtest::runFor;
using qvtest::runUntil;

namespace {

// Set during static initialization, ahead of the tests. Writing to a connection whose peer is gone
// raises SIGPIPE, which ends the process by default; when ignored, the write fails with EPIPE
// instead.
const bool g_sigpipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Whole seconds, the unit of the client's deadline. Checks on a deadline allow one second less,
// because the clock may tick between the client's reading and the test's.
int64_t now()
{
    return static_cast<int64_t>(time(nullptr));
}

class TestClient : public SocketClient {
public:
    using SocketClient::SocketClient;
    void connected(Socket&& s) override
    {
        // Each socket gets a heap address of its own, so a reference to it stays valid when the
        // vector grows. It is stored before onConnected runs, because that callback may start the
        // next cycle.
        sockets.push_back(std::make_unique<Socket>(std::move(s)));
        if (onConnected)
            onConnected(*sockets.back());
    }
    // Lets a test run many cycles quickly without meeting the guard against
    // fast restarts.
    void forgetRecentStarts() { _recentStarts.clear(); }
    // What a protocol client does after a lost connection.
    void restart()
    {
        // Puts the next wait back at the start of the doubling series.
        _currentDelay = 1;
        connectStart();
    }
    // Lets the shared manager see the deadline as due now.
    void expireDeadline()
    {
        // One second in the past, so the deadline is due even if the manager wants it strictly
        // earlier than now. It has to be added as well as set, since the manager is shared and
        // works on the clients registered with it.
        deadline = now() - 1;
        SocketClient::_timeoutManager.add(this);
    }

    // In order of connection, so the size is the number of successful cycles since the list was
    // last cleared.
    std::vector<std::unique_ptr<Socket>> sockets;
    std::function<void(Socket&)> onConnected;
};

// Sockets here are bound to port 0, which lets the kernel pick a free one, so the number has to be
// asked for afterwards. The storage is large enough for IPv4 and IPv6, and ntohs turns the port
// from network into host byte order.
int boundPort(int fd)
{
    sockaddr_storage ss {};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// A loopback port that refuses connections: bound, never listening.
struct RefusingPort {
    int fd;
    int port;
    RefusingPort()
    {
        // Staying bound keeps the port reserved, so no other program can start listening on it
        // during the test. Without listen() the kernel refuses each connection.
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in {};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
        port = boundPort(fd);
    }
    ~RefusingPort() { close(fd); }
    std::string target() const { return "127.0.0.1:" + std::to_string(port); }
};

struct Server {
    // Set by the test before listen(), because TCP ports and Unix names take different constructor
    // arguments.
    std::unique_ptr<ListenSocket> listener;
    // Owns the accepted sockets, which would otherwise end with the accept callback.
    std::vector<std::unique_ptr<Socket>> accepted;
    std::string data;
    void listen(EventLoop& loop, TlsContext* tls = nullptr)
    {
        // The callbacks capture this, so the Server must not move and must exist while the loop
        // delivers events to it.
        listener->listen(loop, [this](Socket&& s) {
            accepted.push_back(std::make_unique<Socket>(std::move(s)));
            accepted.back()->setReadCb([this](const unsigned char* d, size_t n, bool) {
                data.append(reinterpret_cast<const char*>(d), n);
                return n;
            });
            // Reading is switched on after the callback is in place, so that no data arrives
            // without a receiver.
            accepted.back()->wantRead(true);
        }, tls);
    }
};

// Does not wait for the text to arrive; the caller turns the loop until the other side has it.
void sendText(Socket& s, const std::string& text)
{
    ChunkQueue q;
    q.add(text);
    s.send(q);
}

class SocketClientTest : public ::testing::Test {
protected:
    // Both classes are given the loop before a test creates any socket or client. Each test has a
    // fixture object, and so a loop, of its own.
    void SetUp() override
    {
        Socket::init(loop);
        SocketClient::init(loop);
    }
    // A fixture member outlives the local clients and servers of a test body, so these can still
    // use the loop while they are destroyed.
    EventLoop loop;
    qvtest::CaptureLog log;
};

} // namespace

TEST_F(SocketClientTest, ConnectsOverTcpAndHandsTheSocketOver)
{
    Server srv;
    srv.listener = std::make_unique<ListenSocket>("127.0.0.1", "0");
    srv.listen(loop);
    TestClient c("tcp", loop, nullptr);
    ASSERT_TRUE(c.connect("127.0.0.1:" + std::to_string(boundPort(srv.listener->getDescriptors().front()))));
    ASSERT_TRUE(runUntil(loop, [&] { return c.sockets.size() == 1; }));
    EXPECT_FALSE(c.sockets[0]->hasTls());
    sendText(*c.sockets[0], "over tcp");
    ASSERT_TRUE(runUntil(loop, [&] { return srv.data == "over tcp"; }));
    EXPECT_FALSE(log.contains("reconnecting"));
}

TEST_F(SocketClientTest, ConnectsToUnixPathsAndAbstractNames)
{
    qvtest::TempDir dir;
    // A leading NUL puts the name into Linux's abstract namespace, where no file is created. Such
    // names are shared between processes, so the process ID keeps parallel runs apart.
    const std::string abstractName = std::string(1, '\0') + "qvclient-" + std::to_string(getpid());
    for (const std::string& path : {dir.file("c.sock"), abstractName}) {
        SCOPED_TRACE(path[0] == '\0' ? "abstract" : "path");
        Server srv;
        srv.listener = std::make_unique<ListenSocket>(path, 0, "", "");
        srv.listen(loop);
        TestClient c("unix", loop, nullptr);
        ASSERT_TRUE(c.connect("socket:" + path));
        ASSERT_TRUE(runUntil(loop, [&] { return c.sockets.size() == 1; }));
        sendText(*c.sockets[0], "local");
        ASSERT_TRUE(runUntil(loop, [&] { return srv.data == "local"; }));
        srv.listener->remove();
    }
}

TEST_F(SocketClientTest, AnAbstractNameIsLoggedWithAnAt)
{
    // Nobody has this name: the connect is refused and a retry planned.
    const std::string name = "qvclient-nobody-" + std::to_string(getpid());
    TestClient c("abs", loop, nullptr);
    ASSERT_TRUE(c.connect("socket:" + std::string(1, '\0') + name));
    // The loop has not been turned yet: a Unix connect is refused at once, so the line is there
    // when connect() returns. connect() is still true, because a planned retry is not a failure.
    EXPECT_TRUE(log.has("[abs] client reconnecting in 1 seconds to socket:@" + name));
}

TEST_F(SocketClientTest, EmptyTargetAndResolverFailureMakeConnectFalse)
{
    TestClient c("name", loop, nullptr);
    EXPECT_FALSE(c.connect(""));
    EXPECT_TRUE(log.has("Unable to connect client name to an empty address!"));
    // No deadline is set, so an empty target is not tried again later.
    EXPECT_EQ(c.deadline.load(), 0);

    // The top-level name invalid is reserved and does not resolve. The resolver's own wording
    // differs between systems, so the next check stops before it.
    EXPECT_FALSE(c.connect("no.such.host.invalid:80"));
    EXPECT_TRUE(log.contains("Failed to connect client name: [name] getaddrinfo error: "));
}

TEST_F(SocketClientTest, BackOffAndReconnectLimits)
{
    struct Case {
        const char* what;
        // maxDelay caps the doubling: after 16 comes 32, which a maximum of 30 cuts to 30. limit
        // is the number of failed cycles that are still followed by a wait, and -1 means no limit.
        long maxDelay, limit;
        std::vector<long> waits; // in order; then the limit is reached unless the limit is -1
    };
    const Case cases[] = {
        {"defaults", 30, 10, {1, 2, 4, 8, 16, 30, 30, 30, 30, 30}},
        {"maximum 32, no limit", 32, -1, {1, 2, 4, 8, 16, 32, 32, 32}},
        {"limit 0 fails at the first failed cycle", 30, 0, {}},
    };
    RefusingPort refusing;
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.what);
        // A log for each case, so the line counts start from zero.
        qvtest::CaptureLog caseLog;
        int failures = 0;
        TestClient c("bo", loop, nullptr, cs.maxDelay, cs.limit, [&](SocketClient&) { ++failures; });
        ASSERT_TRUE(c.connect(refusing.target()));
        for (size_t i = 0; i < cs.waits.size(); ++i) {
            std::string line = "[bo] client reconnecting in " + std::to_string(cs.waits[i]) + " seconds to "
                               + refusing.target();
            ASSERT_TRUE(runUntil(loop, [&] { return caseLog.count(line) > 0; }, 2.0)) << line;
            EXPECT_GE(c.deadline.load(), now() + cs.waits[i] - 1);
            // The cycles follow each other within moments here. Without this the guard would step
            // in and its pause would replace the wait that the next round looks for.
            c.forgetRecentStarts();
            // The next wait of the same length must be a new line.
            size_t seen = caseLog.count(line);
            c.expireDeadline();
            // At the maximum the same line comes again and again. Without waiting for a new one,
            // the next round would accept the old line and expire a deadline that has not been set
            // yet.
            if (i + 1 < cs.waits.size() && cs.waits[i + 1] == cs.waits[i]) {
                ASSERT_TRUE(runUntil(loop, [&] { return caseLog.count(line) > seen; }, 2.0));
            }
        }
        if (cs.limit == -1) {
            EXPECT_EQ(failures, 0);
            EXPECT_FALSE(caseLog.contains("reconnect limit reached"));
        } else {
            // One failed cycle more than the limit is what ends it: with limit 10, ten waits pass
            // and the eleventh failure calls back; with limit 0 the first one does.
            ASSERT_TRUE(runUntil(loop, [&] { return failures == 1; }, 2.0));
            EXPECT_TRUE(caseLog.has("[bo] reconnect limit reached"));
            // Extra time on the loop shows that the callback comes once and that no further cycle
            // follows.
            runFor(loop, 0.05);
            EXPECT_EQ(failures, 1);
        }
    }
}

TEST_F(SocketClientTest, TooManyStartsInTenSecondsPauseForFive)
{
    Server srv;
    srv.listener = std::make_unique<ListenSocket>("127.0.0.1", "0");
    srv.listen(loop);
    TestClient c("fast", loop, nullptr);
    // A peer that goes away at once, and a client that starts over at once.
    c.onConnected = [&](Socket& s) {
        s.close();
        // Starts the next cycle from inside connected(), while the client is still handing over
        // the previous socket.
        c.restart();
    };
    ASSERT_TRUE(c.connect("127.0.0.1:" + std::to_string(boundPort(srv.listener->getDescriptors().front()))));
    const std::string pause = "Reconnecting too fast - delaying next connect ... (5 seconds)";
    ASSERT_TRUE(runUntil(loop, [&] { return log.has(pause); }));
    // connect() and four restarts give five sockets; the restart after the fifth is the one held
    // back.
    EXPECT_EQ(c.sockets.size(), 5u);
    auto lines = log.lines();
    EXPECT_EQ(lines.back().level, Log::EMERG);
    EXPECT_GE(c.deadline.load(), now() + 4);

    // After the pause the cycles run again, and the count starts anew.
    c.expireDeadline();
    ASSERT_TRUE(runUntil(loop, [&] { return log.count(pause) == 2; }));
    // Five more sockets and then a second pause: had the old starts still counted, the pause would
    // have come sooner.
    EXPECT_EQ(c.sockets.size(), 10u);
}

TEST_F(SocketClientTest, ConnectTimeoutMovesOnToTheNextAddressOrAWait)
{
    // A listener whose accept queue is full drops further handshakes, so the
    // attempt stays under way.
    int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    // On Linux a backlog of 0 still leaves room for one connection, which filler takes. It is not
    // accepted, so the queue stays full.
    ASSERT_EQ(listen(lst, 0), 0);
    // The port is known only after bind(), which was given 0.
    in.sin_port = htons(static_cast<uint16_t>(boundPort(lst)));
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);

    TestClient c("slow", loop, nullptr);
    std::string target = "127.0.0.1:" + std::to_string(boundPort(lst));
    ASSERT_TRUE(c.connect(target));
    // Long enough for a loopback handshake to finish, so an empty list means that the attempt
    // hangs.
    runFor(loop, 0.2);
    ASSERT_TRUE(c.sockets.empty()) << "the handshake should hang";
    EXPECT_GE(c.deadline.load(), now() + SocketClient::connectTimeout - 1);

    // The target has a single address, so ending this attempt exhausts the list and leads to a
    // wait instead of another try.
    c.expireDeadline();
    ASSERT_TRUE(runUntil(loop, [&] { return log.has("[slow] client reconnecting in 1 seconds to " + target); }));
    EXPECT_TRUE(log.has("[slow] out of resolved addresses -> scheduling next retry."));
    close(filler);
    close(lst);
}

TEST_F(SocketClientTest, RefusedConnectionIsLoggedAndWaitedFor)
{
    RefusingPort refusing;
    TestClient c("ref", loop, nullptr);
    ASSERT_TRUE(c.connect(refusing.target()));
    ASSERT_TRUE(runUntil(loop, [&] { return log.contains("[ref] client reconnecting in 1 seconds"); }));
    // A non-blocking connect can learn of the refusal at once or later from the loop, and either
    // wording is accepted.
    EXPECT_TRUE(log.has("[ref] Failed to connect socket: Connection refused")
                || log.has("[ref] Failed to connect to '" + refusing.target() + " (127.0.0.1)': Connection refused"));
}

// A finite limit counts failed cycles since the last success, not since
// connect(): an agent whose panel restarts now and then must not give up.
TEST_F(SocketClientTest, SuccessfulConnectionResetsTheReconnectCount)
{
    const std::string name = std::string(1, '\0') + "qvrestart-" + std::to_string(getpid());
    int failures = 0;
    // With limit 1, a single failed cycle is followed by a wait and a second one in a row would
    // call back.
    TestClient c("limited", loop, nullptr, 30, 1, [&](SocketClient&) { ++failures; });
    Server srv;
    srv.listener = std::make_unique<ListenSocket>(name, 0, "", "");
    srv.listen(loop);
    ASSERT_TRUE(c.connect("socket:" + name));
    ASSERT_TRUE(runUntil(loop, [&] { return c.sockets.size() == 1; }));

    const std::string wait = "[limited] client reconnecting in 1 seconds to socket:@" + name.substr(1);
    // Two rounds are needed: if failures were counted since connect(), the second would exceed the
    // limit of 1.
    for (size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        srv.listener.reset(); // the panel goes down ...
        c.sockets.clear();
        c.restart();
        // The second condition ends the wait as soon as the limit strikes, so the assertion below
        // reports it instead of a timeout.
        ASSERT_TRUE(runUntil(loop, [&] { return log.count(wait) == round || failures > 0; }));
        ASSERT_EQ(failures, 0) << "one failed cycle since the last success is within the limit";
        srv.listener = std::make_unique<ListenSocket>(name, 0, "", ""); // ... and comes back
        srv.listen(loop);
        // Skips the one-second wait; the listener must be back before this, or the retry would
        // fail as well.
        c.expireDeadline();
        ASSERT_TRUE(runUntil(loop, [&] { return c.sockets.size() == 1; }));
    }
    EXPECT_FALSE(log.contains("reconnect limit reached"));
}

TEST_F(SocketClientTest, TlsRoleFollowsTheContext)
{
    tlstest::TempDir tdir;
    tlstest::Pki pki(tdir, "ca");
    std::string leaf = pki.issue("panel.test");
    TlsContext serverCtx(TlsContext::SERVER);
    serverCtx.cert(leaf + ".pem");
    serverCtx.key(leaf + ".key");
    // Client and server take their contexts by pointer. Both are declared first, so they are
    // destroyed after the objects that use them.
    TlsContext clientCtx(TlsContext::CLIENT);

    Server srv;
    srv.listener = std::make_unique<ListenSocket>("127.0.0.1", "0");
    srv.listen(loop, &serverCtx);
    TestClient c("tls", loop, &clientCtx, nullptr);
    ASSERT_TRUE(c.connect("127.0.0.1:" + std::to_string(boundPort(srv.listener->getDescriptors().front()))));
    ASSERT_TRUE(runUntil(loop, [&] { return c.sockets.size() == 1; }));
    ASSERT_TRUE(c.sockets[0]->hasTls());
    sendText(*c.sockets[0], "tls hello");
    ASSERT_TRUE(runUntil(loop, [&] { return srv.data == "tls hello"; }));
    // Read after data has gone through, when the handshake is surely complete.
    EXPECT_EQ(c.sockets[0]->getPeerCertificate().getSubjectName(), "panel.test");
}

TEST_F(SocketClientTest, DestroyedClientLeavesNoDeadlineBehind)
{
    RefusingPort refusing;
    // Held by pointer so that the client can be destroyed while the loop goes on running.
    auto c = std::make_unique<TestClient>("gone", loop, nullptr);
    ASSERT_TRUE(c->connect(refusing.target()));
    ASSERT_TRUE(runUntil(loop, [&] { return log.contains("[gone] client reconnecting"); }));
    // The deadline is due and registered when the client goes, and the loop has not run in
    // between, so it is left to the destructor to withdraw it.
    c->expireDeadline();
    c.reset();
    runFor(loop, 0.05); // a deadline of the destroyed client would run in freed memory
    // There is no value to compare: an entry left behind would show as a crash or as a report from
    // a memory checker.
    SUCCEED();
}

} // namespace socketclient_test
