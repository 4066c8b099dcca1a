/*
 * Puts Socket through its paces over real kernel descriptors: one end of a socket pair or loopback
 * TCP connection goes to a Socket, the other stays raw in the test as the peer. The fixture sets
 * up Socket for its loop first, and after that callbacks run while the test turns the loop with
 * runUntil, runFor or loop.run. A typical test therefore installs callbacks that record into
 * locals, writes or closes at the peer, turns the loop, and then compares the record. Large
 * outputs need a second thread that drains the peer, because the test thread is busy turning the
 * loop. The TLS tests at the end put a Socket on both ends of one connection, so a single loop
 * carries both sides of the handshake.
 */
#include "libtessel/Socket/Socket.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/TlsCert.h"
#include "libtessel/Util/TlsContext.h"

#include "SocketTestSupport.h"
#include "TlsTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace socket_test {

using qvtest::runFor;
using qvtest::runUntil;

namespace {

// The flag exists for its initializer, which runs before main. With SIGPIPE ignored, a write to a
// peer that has gone fails with an error the code can handle; the default action would kill the
// whole test process.
const bool g_sigpipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Wall-clock time in whole seconds, the scale on which the tests read and set Socket deadlines. A
// deadline of now() - 1 has therefore already passed when it is stored.
int64_t now()
{
    return static_cast<int64_t>(time(nullptr));
}

// A connected TCP pair on the loopback address: `local` is the accepted end,
// `remote` the connecting one.
struct TcpPair {
    // -1 marks an end that the pair no longer owns. A test that closes remote itself, or gives it
    // to a Socket, must set it to -1, or the destructor would close that number a second time,
    // perhaps after the kernel has reused it.
    int local = -1, remote = -1;
    // Builds the connection in one thread: a listener on a free port, a connect to it, then the
    // accept. The checks are EXPECT because the ASSERT macros return from the function, which a
    // constructor does not allow.
    explicit TcpPair(int family = AF_INET)
    {
        int lst = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed storage leaves the port at 0, which makes bind pick a free one, so tests
        // running in parallel do not fight over a fixed port.
        sockaddr_storage ss {};
        socklen_t len;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            len = sizeof *in6;
        }
        EXPECT_EQ(bind(lst, reinterpret_cast<sockaddr*>(&ss), len), 0);
        EXPECT_EQ(listen(lst, 4), 0);
        // Reads the chosen port back into ss; without this the connect below would aim at port 0.
        EXPECT_EQ(getsockname(lst, reinterpret_cast<sockaddr*>(&ss), &len), 0);
        remote = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A blocking connect returns once the kernel has queued the connection in the listener's
        // backlog, so it does not wait for the accept that follows in the same thread.
        EXPECT_EQ(connect(remote, reinterpret_cast<sockaddr*>(&ss), len), 0);
        local = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
        // The accepted connection lives on without its listener.
        close(lst);
    }
    ~TcpPair()
    {
        if (remote >= 0)
            close(remote);
    }
    // Gives the accepted descriptor away: the caller, in these tests a Socket, owns it from here
    // on, and a second call returns -1.
    int takeLocal()
    {
        int fd = local;
        local = -1;
        return fd;
    }
};

// A connected pair of Unix stream sockets. fd[0] is meant for the Socket under test and fd[1]
// stays with the test as the peer. Both start out blocking, and bytes written at one end can be
// read at the other as soon as write returns.
struct UnixPair {
    int fd[2];
    UnixPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~UnixPair()
    {
        // Tests that close the peer early set fd[1] to -1, which keeps this from closing the
        // number again.
        if (fd[1] >= 0)
            close(fd[1]);
    }
    int takeLocal()
    {
        int f = fd[0];
        fd[0] = -1;
        return f;
    }
    int remote() const { return fd[1]; }
};

// Does one read and returns what it brought, up to 65536 bytes. End of stream and a failed read
// both come back as an empty string, so the reader loops take an empty result as their signal to
// stop.
std::string readSome(int fd)
{
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Reads everything until end of stream on a blocking descriptor.
std::string readAll(int fd)
{
    // With O_NONBLOCK left on, the read loop would stop at the first moment without data and
    // return a partial stream. The flag stays off afterwards. A read error also ends the loop, and
    // what came before it is returned.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// Gives each test a loop of its own. As a member of the fixture the loop outlives the Sockets that
// are locals of the test body.
class SocketTest : public ::testing::Test {
protected:
    // Runs before the test body, so Socket is set up for this loop before the first one is
    // constructed.
    void SetUp() override { Socket::init(loop); }
    EventLoop loop;
};

} // namespace

// The reader's return value is the number of bytes consumed. The first call returns 0, so "abc"
// stays buffered, and the second delivery holds the 3 old bytes followed by the 3 new ones.
TEST_F(SocketTest, ReadCallbackGetsInputAndUnconsumedBytesComeBackWithNewOnes)
{
    UnixPair p;
    Socket s(loop, p.takeLocal());
    std::vector<std::string> seen;
    s.setReadCb([&](const unsigned char* d, size_t n, bool full) {
        EXPECT_FALSE(full);
        seen.emplace_back(reinterpret_cast<const char*>(d), n);
        return seen.size() == 1 ? 0 : n; // take nothing the first time
    });
    ASSERT_EQ(write(p.remote(), "abc", 3), 3);
    // Waiting for the first delivery before writing "def" keeps the two writes apart; otherwise
    // one callback could see all six bytes at once.
    ASSERT_TRUE(runUntil(loop, [&] { return seen.size() == 1; }));
    ASSERT_EQ(write(p.remote(), "def", 3), 3);
    ASSERT_TRUE(runUntil(loop, [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[1], "abcdef");
}

// A reader that leaves a full buffer untouched can never make progress, since there is no room for
// more input. The socket treats that as fatal: it logs the reason, closes and runs the close
// callback.
TEST_F(SocketTest, ConsumerThatTakesNothingFromAFullBufferLosesTheConnection)
{
    qvtest::CaptureLog log;
    UnixPair p;
    Socket s(loop, p.takeLocal());
    bool closed = false;
    std::vector<bool> fullFlags;
    s.setReadCb([&](const unsigned char*, size_t n, bool full) {
        fullFlags.push_back(full);
        EXPECT_LE(n, Socket::readBufferSize);
        return size_t{0};
    });
    s.setCloseCb([&] { closed = true; });
    // 100 bytes more than the buffer holds, so that it fills completely and input is still waiting
    // behind it.
    std::string big(Socket::readBufferSize + 100, 'z');
    ASSERT_EQ(write(p.remote(), big.data(), big.size()), static_cast<ssize_t>(big.size()));
    ASSERT_TRUE(runUntil(loop, [&] { return closed; }));
    EXPECT_TRUE(s.isClosed());
    ASSERT_FALSE(fullFlags.empty());
    // The last call before the abort must have carried the full flag; calls with a partly filled
    // buffer may come before it and are no reason to close.
    EXPECT_TRUE(fullFlags.back());
    EXPECT_TRUE(log.has("aborting connection (buffer full, no data consumed)"));
}

TEST_F(SocketTest, DataBeforeEndOfStreamReachesTheReaderBeforeTheCloseCallback)
{
    UnixPair p;
    Socket s(loop, p.takeLocal());
    std::vector<std::string> events;
    s.setReadCb([&](const unsigned char* d, size_t n, bool) {
        events.push_back("read:" + std::string(reinterpret_cast<const char*>(d), n));
        return n;
    });
    s.setCloseCb([&] { events.push_back("close"); });
    ASSERT_EQ(write(p.remote(), "last words", 10), 10);
    // Closing before the loop has run leaves the data and the end of the stream waiting together,
    // which is the case where a hasty close could swallow the data.
    close(p.fd[1]);
    p.fd[1] = -1;
    ASSERT_TRUE(runUntil(loop, [&] { return events.size() == 2; }));
    EXPECT_EQ(events, (std::vector<std::string>{"read:last words", "close"}));
    // A few more turns give a second close callback the chance to show up.
    runFor(loop, 0.02);
    EXPECT_EQ(events.size(), 2u) << "the close callback runs once";
}

namespace {

// A consumer that takes the whole buffer and then, when it was full, what has
// arrived beyond it, as a reader of large length-prefixed messages does.
struct ReadPastTheBuffer {
    std::string data;
    int callbacks = 0;
    std::vector<std::string> events;
    void attach(Socket& s)
    {
        // The callback keeps references to both this object and the socket, so both must stay
        // where they are while the loop runs.
        s.setReadCb([this, &s](const unsigned char* d, size_t n, bool full) {
            ++callbacks;
            data.append(reinterpret_cast<const char*>(d), n);
            // Goes past the buffer only after a full one, and stops when readArrived reports that
            // nothing more is there.
            while (full) {
                // Asked for more than is there: the count says what came.
                std::string more(s.arrivedBytes() + 100, '\0');
                size_t got = s.readArrived(reinterpret_cast<unsigned char*>(more.data()), more.size());
                if (got == 0)
                    break;
                data.append(more.data(), got);
            }
            // Counts only the bytes handed in by the socket. What readArrived copied out never was
            // in the buffer, so adding it here would claim more than was offered.
            return n;
        });
        // The size at the moment of the close is part of the event, so a comparison shows both how
        // many closes came and that the data was complete before them.
        s.setCloseCb([this] { events.push_back("close after " + std::to_string(data.size())); });
    }
};

// Makes text in which a shift or swap shows up: 7 and 26 have no common factor, so the letters run
// a, h, o, v, c and so on, and repeat only after 26 bytes.
std::string pattern(size_t length)
{
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<char>('a' + i * 7 % 26);
    return out;
}

} // namespace

TEST_F(SocketTest, ConsumerReadsWhatHasArrivedPastTheBufferInOrder)
{
    UnixPair p;
    Socket s(loop, p.takeLocal());
    ReadPastTheBuffer reader;
    reader.attach(s);
    const std::string first = pattern(3 * Socket::readBufferSize + 123);
    // The write blocks and nobody reads until the loop runs, so the whole text has to fit into the
    // socket pair's kernel buffer. It then waits there in full when the reader is called, which
    // makes the single callback below possible.
    ASSERT_EQ(write(p.remote(), first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ASSERT_TRUE(runUntil(loop, [&] { return reader.data.size() == first.size(); }));
    EXPECT_EQ(reader.data, first);
    EXPECT_EQ(reader.callbacks, 1) << "the rest was read in the same turn";
    // The socket's own reading goes on behind the bytes read past it.
    ASSERT_EQ(write(p.remote(), "tail", 4), 4);
    ASSERT_TRUE(runUntil(loop, [&] { return reader.data.size() == first.size() + 4; }));
    EXPECT_EQ(reader.data.substr(first.size()), "tail");
    EXPECT_FALSE(s.isClosed());
}

// Growing the buffer in mid-stream must keep unconsumed bytes in front of new ones. "head" is
// refused once and held, the buffer grows, and the body then has to arrive behind it in a piece
// larger than the usual buffer.
TEST_F(SocketTest, AGrownReadBufferHandsLargePiecesAndKeepsWhatWasBuffered)
{
    UnixPair p;
    Socket s(loop, p.takeLocal());
    std::string data;
    std::vector<size_t> pieces;
    bool hold = true;
    s.setReadCb([&](const unsigned char* d, size_t n, bool) {
        pieces.push_back(n);
        if (hold)
            return size_t{0}; // the first bytes wait in the buffer
        data.append(reinterpret_cast<const char*>(d), n);
        return n;
    });
    ASSERT_EQ(write(p.remote(), "head", 4), 4);
    ASSERT_TRUE(runUntil(loop, [&] { return !pieces.empty(); }));
    // Called while 4 unconsumed bytes sit in the buffer, so growing has to carry them over.
    s.growReadBuffer(64 * 1024);
    hold = false;
    // More than the usual buffer holds, at once: one piece takes it all.
    const std::string body = pattern(8 * Socket::readBufferSize);
    ASSERT_EQ(write(p.remote(), body.data(), body.size()), static_cast<ssize_t>(body.size()));
    ASSERT_TRUE(runUntil(loop, [&] { return data.size() == 4 + body.size(); }));
    EXPECT_EQ(data, "head" + body);
    // Proves that the larger capacity was really used: with the usual size no single piece could
    // exceed readBufferSize. The first piece, of 4 bytes, stays in the list and does not disturb
    // the maximum.
    EXPECT_GT(*std::max_element(pieces.begin(), pieces.end()), Socket::readBufferSize);
    // Asking for less never shrinks it.
    s.growReadBuffer(16);
    // Both records start afresh, so the second maximum speaks for the time after the smaller
    // request alone.
    data.clear();
    pieces.clear();
    ASSERT_EQ(write(p.remote(), body.data(), body.size()), static_cast<ssize_t>(body.size()));
    ASSERT_TRUE(runUntil(loop, [&] { return data.size() == body.size(); }));
    EXPECT_EQ(data, body);
    EXPECT_GT(*std::max_element(pieces.begin(), pieces.end()), Socket::readBufferSize);
    EXPECT_FALSE(s.isClosed());
}

TEST_F(SocketTest, ReadingPastTheBufferMeetsTheEndOfTheStreamLikeTheSocketsOwnReads)
{
    UnixPair p;
    Socket s(loop, p.takeLocal());
    ReadPastTheBuffer reader;
    reader.attach(s);
    const std::string last = pattern(2 * Socket::readBufferSize + 5);
    ASSERT_EQ(write(p.remote(), last.data(), last.size()), static_cast<ssize_t>(last.size()));
    // The end of the stream waits directly behind the data, so the reader's own loop of
    // readArrived calls runs into it. That must neither lose bytes nor use up the end without a
    // close callback.
    close(p.fd[1]);
    p.fd[1] = -1;
    ASSERT_TRUE(runUntil(loop, [&] { return !reader.events.empty(); }));
    EXPECT_EQ(reader.data, last);
    EXPECT_TRUE(s.isClosed());
    runFor(loop, 0.02);
    EXPECT_EQ(reader.events, (std::vector<std::string>{"close after " + std::to_string(last.size())}))
        << "everything is read before the one close";
}

// send() answers 0 while the pending output is below the high-water mark, 2 once it has reached
// the mark, and 1 when the socket is closed. The 2 asks the producer to pause; the bytes have been
// accepted all the same.
TEST_F(SocketTest, SendResultsAndLimits)
{
    struct Case {
        const char* what;
        size_t queuedBefore;
        size_t adding;
        bool closed;
        int expected;
    };
    // The mark is 1048576 bytes and counts output from earlier sends: 1048000 + 576 reaches it
    // exactly and gives 2, while 1048000 + 575 is one byte short and gives 0.
    const Case cases[] = {
        {"below the high-water mark", 0, 1048575, false, 0},
        {"exactly the high-water mark", 0, 1048576, false, 2},
        {"crossing it with earlier output", 1048000, 576, false, 2},
        {"just below it with earlier output", 1048000, 575, false, 0},
        {"empty queue", 0, 0, false, 0},
        {"closed socket", 0, 10, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UnixPair p; // the peer never reads, and the loop never runs: all stays queued
        Socket s(loop, p.takeLocal());
        if (c.queuedBefore) {
            ChunkQueue before;
            before.add(std::string(c.queuedBefore, 'a'));
            // The earlier output alone stays below the mark, so a 2 from the send under test comes
            // from crossing it there.
            ASSERT_EQ(s.send(before), 0);
        }
        if (c.closed)
            s.close();
        ChunkQueue q;
        if (c.adding)
            q.add(std::string(c.adding, 'b'));
        // On success the queue is taken over and left empty. A closed socket takes nothing, so the
        // caller still has its data.
        EXPECT_EQ(s.send(q), c.expected);
        if (c.closed) {
            EXPECT_EQ(q.size(), c.adding) << "a closed socket leaves the caller's queue alone";
        } else {
            EXPECT_TRUE(q.empty());
        }
    }
}

TEST_F(SocketTest, SendArmsTheWriteDeadlineAndTheTimeoutClosesWithItsMessage)
{
    qvtest::CaptureLog log;
    TcpPair p;
    Socket s(loop, p.takeLocal());
    int closes = 0;
    s.setCloseCb([&] { ++closes; });
    ChunkQueue q;
    q.add(std::string(32 << 20, 'x')); // more than the kernel buffers take
    // Taken before the send, so that the armed deadline lies between this second plus writeTimeout
    // and the later now() plus writeTimeout, even if the clock ticks in between.
    int64_t before = now();
    s.send(q);
    // Gives the loop time to fill the kernel buffers. As the peer never reads, the remainder stays
    // queued and the write deadline has to stay armed.
    runFor(loop, 0.05);
    ASSERT_FALSE(s.buffEmpty());
    EXPECT_GE(s.deadline.load(), before + Socket::writeTimeout);
    EXPECT_LE(s.deadline.load(), now() + Socket::writeTimeout);

    // Let the 60 seconds pass for the manager.
    s.deadline = now() - 1;
    // The test moved the deadline by hand, so it also puts the socket before the timeout manager
    // itself. The manager then finds the deadline in the past and closes the socket.
    s.timeouts().add(&s);
    ASSERT_TRUE(runUntil(loop, [&] { return closes == 1; }));
    EXPECT_TRUE(s.isClosed());
    EXPECT_TRUE(log.has("Socket timeout (127.0.0.1)"));
}

TEST_F(SocketTest, OutputDrainsThenTheBufferEmptyCallbackRunsAndTheDeadlineGoes)
{
    TcpPair p;
    Socket s(loop, p.takeLocal());
    int drained = 0;
    s.setBuffEmptyCb([&] { ++drained; });
    std::string payload(3 << 20, 'p');
    std::string got;
    // The reader owns got until it is joined; the test thread looks at the string only after that,
    // so no lock is needed.
    std::thread reader([&] {
        while (got.size() < payload.size()) {
            std::string part = readSome(p.remote);
            if (part.empty())
                break;
            got += part;
        }
    });
    ChunkQueue q;
    q.add(new std::string(payload));
    // 3 MiB is above the high-water mark, hence 2, though the whole payload has been accepted.
    EXPECT_EQ(s.send(q), 2);
    ASSERT_TRUE(runUntil(loop, [&] { return drained == 1; }, 10.0));
    reader.join();
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(s.buffEmpty());
    // No deadline is left behind: a due-now deadline would close it.
    s.deadline = now() - 1;
    // A socket still registered with the past deadline set above would be closed during these
    // turns.
    runFor(loop, 0.05);
    EXPECT_FALSE(s.isClosed());
}

// A producer paused at the high-water mark is asked for more while the
// output still holds bytes, and tops it up; output that never reached the
// mark gets no such call, only the drain.
TEST_F(SocketTest, OutputPausedAtTheHighWaterMarkAsksForMoreAtTheLowWaterMark)
{
    TcpPair p;
    // Small kernel buffers: the output goes down in steps well below the
    // low-water mark.
    int small = 32768;
    // The sizes are set on the raw descriptors before the Socket exists, so they already hold for
    // its first write.
    ASSERT_EQ(setsockopt(p.local, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(setsockopt(p.remote, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    Socket s(loop, p.takeLocal());
    constexpr int kRounds = 4;
    // A round is one and a half times the mark, 1572864 bytes for a mark of 1048576, so each round
    // reaches the mark by itself and pauses the producer again, whatever is still left of the
    // round before.
    constexpr size_t kRound = Socket::outputHighWater + Socket::outputHighWater / 2;
    const std::string payload = pattern(kRounds * kRound);
    int rounds = 0;
    int lowCalls = 0;
    int lowWhileEmpty = 0;
    int drained = 0;
    auto nextRound = [&] {
        ChunkQueue q;
        q.add(new std::string(payload.substr(rounds * kRound, kRound)));
        ++rounds;
        EXPECT_EQ(s.send(q), 2);
    };
    // Tops up from inside the callback, so send() must cope with being called there. lowWhileEmpty
    // counts calls that came too late, when the output had already run dry and the connection
    // would have stood idle.
    s.setOutputLowCb([&] {
        ++lowCalls;
        if (s.buffEmpty())
            ++lowWhileEmpty;
        // The first round is sent below and the first three calls send one more each. The fourth
        // finds rounds at 4 and sends nothing, so the output finally drains: 4 calls for 4 pauses.
        if (rounds < kRounds)
            nextRound();
    });
    s.setBuffEmptyCb([&] { ++drained; });
    std::string got;
    std::thread reader([&] {
        while (got.size() < payload.size()) {
            std::string part = readSome(p.remote);
            if (part.empty())
                break;
            got += part;
        }
    });
    nextRound();
    ASSERT_TRUE(runUntil(loop, [&] { return drained == 1; }, 20.0));
    reader.join();
    // Compares with == inside EXPECT_TRUE, so a failure prints two sizes instead of megabytes of
    // text.
    EXPECT_TRUE(got == payload) << "got " << got.size() << " of " << payload.size();
    EXPECT_EQ(rounds, kRounds);
    EXPECT_EQ(lowCalls, kRounds) << "once per pause, the last one finding nothing more to send";
    EXPECT_EQ(lowWhileEmpty, 0);
    EXPECT_EQ(drained, 1);

    // Output below the mark drains without asking.
    TcpPair q2;
    Socket t(loop, q2.takeLocal());
    int tLow = 0, tDrained = 0;
    t.setOutputLowCb([&] { ++tLow; });
    t.setBuffEmptyCb([&] { ++tDrained; });
    ChunkQueue q;
    // One byte below the mark: send() answers 0, the producer never paused, and so the low-water
    // callback has no reason to run.
    q.add(new std::string(pattern(Socket::outputHighWater - 1)));
    EXPECT_EQ(t.send(q), 0);
    std::string got2;
    std::thread reader2([&] {
        while (got2.size() < Socket::outputHighWater - 1) {
            std::string part = readSome(q2.remote);
            if (part.empty())
                break;
            got2 += part;
        }
    });
    ASSERT_TRUE(runUntil(loop, [&] { return tDrained == 1; }, 20.0));
    reader2.join();
    EXPECT_EQ(tLow, 0);
}

// A queue can mix strings with a range of an open file. The markers on both sides show that the
// file's bytes keep their place and that exactly body.size() of them are sent.
TEST_F(SocketTest, FileRangesGoThroughSendfile)
{
    qvtest::TempDir dir;
    std::string body;
    for (int i = 0; i < 100000; ++i)
        body += static_cast<char>('A' + i % 23);
    std::string path = dir.file("f");
    std::ofstream(path, std::ios::binary) << body;
    TcpPair p;
    auto s = std::make_unique<Socket>(loop, p.takeLocal());
    ChunkQueue q;
    q.add(std::string("<"));
    q.add(open(path.c_str(), O_RDONLY | O_CLOEXEC), body.size());
    q.add(std::string(">"));
    s->send(q);
    bool drained = false;
    // May be set after the send, because the callback is run from the loop and not from inside
    // send().
    s->setBuffEmptyCb([&] {
        drained = true;
        // The half-close that follows gives the peer its end of stream; without it readAll in the
        // reader thread would not return and the join would hang.
        s->shutdown();
    });
    std::string got;
    std::thread reader([&] { got = readAll(p.remote); });
    ASSERT_TRUE(runUntil(loop, [&] { return drained; }, 10.0));
    reader.join();
    EXPECT_EQ(got, "<" + body + ">");
}

// Follows an orderly close through its stages: pending output first, then the half-close, then
// lingering with the read side still open, and the real close once the peer has closed too.
TEST_F(SocketTest, ShutdownWaitsForTheOutputThenLingersUntilThePeerCloses)
{
    TcpPair p;
    Socket s(loop, p.takeLocal());
    int closes = 0;
    s.setCloseCb([&] { ++closes; });
    std::vector<std::string> reads;
    s.setReadCb([&](const unsigned char* d, size_t n, bool) {
        reads.emplace_back(reinterpret_cast<const char*>(d), n);
        return n;
    });
    std::string payload(32 << 20, 'q'); // more than the kernel buffers take
    ChunkQueue q;
    q.add(new std::string(payload));
    s.send(q);
    s.shutdown();
    // Some turns with nobody reading: the output cannot finish, so the socket must not have begun
    // to linger although shutdown() was called.
    runFor(loop, 0.02);
    EXPECT_FALSE(s.isLingeringClose()) << "output still pending";

    std::string got;
    std::thread reader([&] { got = readAll(p.remote); }); // ends at our half-close
    ASSERT_TRUE(runUntil(loop, [&] { return s.isLingeringClose(); }, 10.0));
    reader.join();
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_FALSE(s.isClosed());
    int64_t started = now();
    // Lingering began at some moment before started was read, possibly in the previous second. If
    // it began at second 99 and started is 100, the deadline is 99 + lingerIdle, hence the 1
    // second of slack.
    EXPECT_GE(s.deadline.load(), started + Socket::lingerIdle - 1);
    EXPECT_LE(s.deadline.load(), started + Socket::lingerIdle);

    // Input while lingering is thrown away and never pushes the deadline
    // past the end of the lingering.
    ASSERT_EQ(write(p.remote, "ignored", 7), 7);
    runFor(loop, 0.05);
    EXPECT_TRUE(reads.empty());
    // Each input may extend the idle deadline, but the total is capped at lingerMax from the
    // start, so a peer that keeps talking cannot hold the socket open forever.
    EXPECT_LE(s.deadline.load(), started + Socket::lingerMax);

    close(p.remote);
    p.remote = -1;
    ASSERT_TRUE(runUntil(loop, [&] { return closes == 1; }));
    EXPECT_TRUE(s.isClosed());
}

TEST_F(SocketTest, LingeringSocketIsDroppedAtItsDeadlineWithoutATimeoutMessage)
{
    qvtest::CaptureLog log;
    TcpPair p;
    Socket s(loop, p.takeLocal());
    int closes = 0;
    s.setCloseCb([&] { ++closes; });
    // With no output pending, shutdown() does its half-close within the call, so the lingering
    // state can be checked without turning the loop.
    s.shutdown();
    ASSERT_TRUE(s.isLingeringClose());
    EXPECT_EQ(readAll(p.remote), "") << "the peer sees our half-close at once";
    // Puts the end of the lingering into the past. Running out of time is the normal end here, so
    // the close callback runs but no timeout line may be logged.
    s.deadline = now() - 1;
    s.timeouts().add(&s);
    ASSERT_TRUE(runUntil(loop, [&] { return closes == 1; }));
    EXPECT_FALSE(log.contains("Socket timeout"));
}

// A peer that has said it sends nothing more is closed without lingering,
// unless input still waits: a close would answer that with a reset, which
// can destroy the answer before the peer has read it.
TEST_F(SocketTest, PeerDoneClosesAtOnceOnlyWhenNoInputWaits)
{
    struct Case {
        const char* name;
        std::string input; // what the peer sends; the callback takes "last"
        bool closesAtOnce;
    };
    // The callback takes at most 4 bytes. "last" is used up completely and the socket closes at
    // once; of "lastmore" 4 bytes remain, so it has to linger.
    const Case cases[] = {
        {"all input taken", "last", true},
        {"more behind what was taken", "lastmore", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair p;
        Socket s(loop, p.takeLocal());
        s.setPeerDone();
        int closes = 0;
        s.setCloseCb([&] { ++closes; });
        // shutdown() is called before the callback has returned its count, so whether input is
        // left over can be settled only after the return.
        s.setReadCb([&](const unsigned char*, size_t n, bool) {
            ChunkQueue q;
            q.add(std::string("answer"));
            s.send(q);
            s.shutdown();
            return std::min<size_t>(n, 4);
        });
        ASSERT_EQ(write(p.remote, c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        // Either outcome ends the wait, so a wrong one fails in the comparison below and not by
        // running out of time.
        ASSERT_TRUE(runUntil(loop, [&] { return s.isClosed() || s.isLingeringClose(); }));
        EXPECT_EQ(s.isClosed(), c.closesAtOnce);
        EXPECT_EQ(closes, c.closesAtOnce ? 1 : 0);
        // Either way the peer reads the whole answer and an orderly end.
        EXPECT_EQ(readAll(p.remote), "answer");
    }

    // Input still in the kernel, outside the read callback.
    TcpPair p;
    Socket s(loop, p.takeLocal());
    s.setPeerDone();
    ASSERT_EQ(write(p.remote, "unread", 6), 6);
    // Loopback queues the bytes within the sender's write.
    ASSERT_EQ(s.arrivedBytes(), 6u);
    // Here the waiting input is known only to the kernel, as no read callback has run. shutdown()
    // must look there too before it decides against lingering.
    s.shutdown();
    EXPECT_TRUE(s.isLingeringClose());
    EXPECT_FALSE(s.isClosed());
}

// close() is silent because its caller knows what it did. shutdown() promises an end through the
// close callback, and keeps that promise even when the socket is already closed.
TEST_F(SocketTest, ShutdownOfAClosedSocketRunsTheCloseCallback)
{
    UnixPair p;
    Socket s(loop, p.takeLocal());
    int closes = 0;
    s.setCloseCb([&] { ++closes; });
    s.close();
    EXPECT_EQ(closes, 0) << "an explicit close runs no callback";
    s.shutdown();
    EXPECT_EQ(closes, 1);
}

TEST_F(SocketTest, UnixPeerIsThePathWithKernelCredentials)
{
    qvtest::TempDir dir;
    std::string path = dir.file("s.sock");
    int lst = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un {};
    un.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zero initialization above supplies
    // the terminator.
    strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
    ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
    ASSERT_EQ(listen(lst, 1), 0);
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
    // As with TCP, the connect above completes against the backlog, so one thread can play both
    // sides.
    Socket s(loop, accept4(lst, nullptr, nullptr, SOCK_CLOEXEC));
    // The connecting end was never bound and has no name of its own, so the path shown for the
    // peer is the one the listener was bound to.
    EXPECT_EQ(s.getPeerAddr(), path);
    EXPECT_EQ(s.getPeerPort(), "");
    EXPECT_EQ(s.getPeerPid(), getpid());
    EXPECT_EQ(s.getPeerUid(), static_cast<int32_t>(getuid()));
    EXPECT_EQ(s.getPeerGid(), static_cast<int32_t>(getgid()));
    EXPECT_EQ(s.getServerAddr(), path);
    // The prefix lengths mean nothing for a Unix peer; the user id takes the place of the masked
    // address, as in "uid:1000" for user 1000.
    EXPECT_EQ(s.getPeerAddrMasked(24, 64), "uid:" + std::to_string(getuid()));
    close(c);
    close(lst);
}

TEST_F(SocketTest, AbstractUnixPeerHasAnEmptyAddress)
{
    int lst = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un {};
    un.sun_family = AF_UNIX;
    // The process id keeps parallel runs apart, since abstract names are shared by all processes
    // of a network namespace.
    std::string name = "qvsocktest-" + std::to_string(getpid());
    // An abstract name starts with a zero byte, so the text goes in from index 1.
    memcpy(un.sun_path + 1, name.data(), name.size());
    // The length is part of an abstract address: it covers the leading zero byte and the name,
    // without a terminator. For a 14-character name that is the offset of sun_path plus 15.
    // Passing the full structure size would make the padding part of the name.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr*>(&un), len), 0);
    ASSERT_EQ(listen(lst, 1), 0);
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&un), len), 0);
    Socket s(loop, accept4(lst, nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_EQ(s.getPeerAddr(), "");
    EXPECT_EQ(s.getPeerUid(), static_cast<int32_t>(getuid()));
    close(c);
    close(lst);
}

TEST_F(SocketTest, TcpAddressesPortsAndMasking)
{
    struct Case {
        int family;
        const char* addr;
        const char* masked;
    };
    for (const Case& c : {Case{AF_INET, "127.0.0.1", "127.0.0.0"}, Case{AF_INET6, "::1", "::"}}) {
        SCOPED_TRACE(c.addr);
        TcpPair p(c.family);
        Socket s(loop, p.takeLocal());
        sockaddr_storage ss {};
        socklen_t len = sizeof ss;
        // The port of the connecting end is what the accepted Socket has to report as its peer's
        // port.
        getsockname(p.remote, reinterpret_cast<sockaddr*>(&ss), &len);
        unsigned port = c.family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                            : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
        EXPECT_EQ(s.getPeerAddr(), c.addr);
        EXPECT_EQ(s.getPeerPort(), std::to_string(port));
        // TCP carries no process credentials, so -1 stands for unknown.
        EXPECT_EQ(s.getPeerPid(), -1);
        EXPECT_EQ(s.getServerAddr(), c.addr);
        EXPECT_NE(s.getServerPort(), "");
        EXPECT_EQ(s.getPeerAddrMasked(24, 64), c.masked);
        EXPECT_EQ(s.getPeerAddrMasked(32, 128), c.addr);
    }
}

// An accepted socket takes the address accept() reported instead of asking
// the kernel again; it is shown as the kernel's own formatter shows it.
TEST_F(SocketTest, AcceptedSocketTakesTheAddressItIsGiven)
{
    // Covers the shortest and longest IPv4 octets, a compressed IPv6 address and an IPv4-mapped
    // one, which must keep its dotted tail.
    for (const char* text : {"0.0.0.0", "10.20.3.4", "255.255.255.255", "192.168.100.9", "2001:db8::17", "::ffff:1.2.3.4"}) {
        SCOPED_TRACE(text);
        sockaddr_storage ss {};
        socklen_t len;
        // A colon occurs in the IPv6 texts and in none of the IPv4 ones, so it picks the address
        // family.
        if (std::strchr(text, ':')) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(443);
            ASSERT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1);
            len = sizeof *in6;
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            in->sin_port = htons(443);
            ASSERT_EQ(inet_pton(AF_INET, text, &in->sin_addr), 1);
            len = sizeof *in;
        }
        TcpPair p;
        const int fd = p.takeLocal();
        // The caller makes the descriptor nonblocking before it uses this constructor.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        Socket s(loop, fd, reinterpret_cast<const sockaddr*>(&ss), len);
        EXPECT_EQ(s.getPeerAddr(), text);
        EXPECT_EQ(s.getPeerPort(), "443");
        EXPECT_EQ(s.getPeerAddrMasked(32, 128), text);
    }
}

TEST_F(SocketTest, AClosedSocketKeepsOnlyItsPeerAddress)
{
    TcpPair p;
    Socket s(loop, p.takeLocal());
    s.close();
    EXPECT_TRUE(s.isClosed());
    // Handlers and the access log still name the client of a request whose
    // connection has gone.
    EXPECT_EQ(s.getPeerAddr(), "127.0.0.1");
    EXPECT_NE(s.getPeerPort(), "");
    EXPECT_EQ(s.getPeerAddrMasked(24, 64), "127.0.0.0");
    // What is not kept after the close reads as empty text or -1 and raises no error, so callers
    // may ask at any time.
    EXPECT_EQ(s.getServerAddr(), "");
    EXPECT_EQ(s.getServerPort(), "");
    EXPECT_EQ(s.getPeerPid(), -1);
    EXPECT_EQ(s.getPeerUid(), -1);
    EXPECT_EQ(s.getPeerGid(), -1);
}

TEST_F(SocketTest, MovedToSocketWaitsForReadInterestAndTheSourceIsClosedAndSilent)
{
    UnixPair p;
    Socket src(loop, p.takeLocal());
    int srcCalls = 0;
    std::string got;
    src.setReadCb([&](const unsigned char* d, size_t n, bool) {
        ++srcCalls;
        got.append(reinterpret_cast<const char*>(d), n);
        return n;
    });
    src.setCloseCb([&] { ++srcCalls; });
    // The move takes the descriptor along with the callbacks, but the new socket does not start
    // reading by itself. Its owner can thus finish its own setup before input arrives.
    Socket dst(std::move(src));
    EXPECT_TRUE(src.isClosed());
    EXPECT_FALSE(dst.isClosed());
    ASSERT_EQ(write(p.remote(), "moved", 5), 5);
    runFor(loop, 0.03);
    EXPECT_EQ(got, "") << "no read interest yet";
    dst.wantRead(true);
    ASSERT_TRUE(runUntil(loop, [&] { return got == "moved"; }));
    EXPECT_EQ(srcCalls, 1) << "the callbacks moved with the descriptor";
    // On a merely closed socket shutdown() would run the close callback. The moved-from one no
    // longer has any, so the count stays at 1.
    src.shutdown();
    EXPECT_EQ(srcCalls, 1);
}

// The bytes are already in the socket's buffer and the kernel has nothing new to report, so
// turning read interest on must itself cause the delivery. Otherwise a request held back during a
// pause would wait forever.
TEST_F(SocketTest, TurningReadInterestOnRedeliversBufferedInput)
{
    UnixPair p;
    Socket s(loop, p.takeLocal());
    std::vector<std::string> seen;
    bool take = false;
    s.setReadCb([&](const unsigned char* d, size_t n, bool) {
        seen.emplace_back(reinterpret_cast<const char*>(d), n);
        if (!take) {
            s.wantRead(false); // pause, keeping the bytes
            return size_t{0};
        }
        return n;
    });
    ASSERT_EQ(write(p.remote(), "pipelined", 9), 9);
    ASSERT_TRUE(runUntil(loop, [&] { return seen.size() == 1; }));
    // The refused bytes must not be offered again while read interest is off.
    runFor(loop, 0.03);
    EXPECT_EQ(seen.size(), 1u);
    take = true;
    s.wantRead(true); // no new data arrives
    ASSERT_TRUE(runUntil(loop, [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[1], "pipelined");
}

TEST_F(SocketTest, FeedCustomFromAWorkerRunsTheReaderOnTheLoopThread)
{
    UnixPair p;
    Socket s(loop, p.takeLocal());
    std::atomic<int> custom{0};
    std::thread::id loopThread = std::this_thread::get_id();
    s.setReadCb([&](const unsigned char* d, size_t n, bool full) {
        EXPECT_EQ(std::this_thread::get_id(), loopThread);
        // A null pointer with zero length and no full flag is how the reader recognizes a
        // feedCustom() call; real input comes with at least one byte.
        if (d == nullptr && n == 0 && !full)
            ++custom;
        return n;
    });
    std::thread worker([&] { s.feedCustom(); });
    // The worker has ended before the loop turns, so the reader call must have been passed on to
    // the loop and cannot have run on the worker.
    worker.join();
    ASSERT_TRUE(runUntil(loop, [&] { return custom == 1; }));
}

// Workers send numbered records while the loop writes and a reader drains the
// peer; every record arrives whole and each worker's in order.
TEST_F(SocketTest, WorkersSendWhileTheLoopWrites)
{
    TcpPair p;
    Socket s(loop, p.takeLocal());
    constexpr int kWorkers = 4, kRecords = 500;
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < kRecords; ++i) {
                ChunkQueue q;
                char rec[32];
                // A record is 9 bytes long, such as "2:000417;". That holds for one-digit worker
                // numbers and up to six digits of count, and both the expected total of 4 * 500 *
                // 9 = 18000 and the parsing below rely on it.
                snprintf(rec, sizeof rec, "%d:%06d;", w, i);
                q.add(std::string(rec));
                // 1 would mean a closed socket. 0 and 2 are both fine, since how much is queued at
                // that moment depends on timing.
                EXPECT_NE(s.send(q), 1);
            }
            ++done;
        });
    std::string got;
    const size_t expected = static_cast<size_t>(kWorkers) * kRecords * 9;
    std::thread reader([&] {
        while (got.size() < expected) {
            std::string part = readSome(p.remote);
            if (part.empty())
                break;
            got += part;
        }
    });
    // Both conditions are needed: the output can be empty for a moment between two records, and
    // the workers can be done while records are still queued.
    ASSERT_TRUE(runUntil(loop, [&] { return done == kWorkers && s.buffEmpty(); }, 20.0));
    for (auto& t : workers)
        t.join();
    reader.join();
    ASSERT_EQ(got.size(), expected);
    std::vector<int> next(kWorkers, 0);
    // Records of different workers may mix in any order, but each worker's own numbers have to
    // count up without a gap. A torn record would shift the fixed steps of 9 and fail the
    // comparison.
    for (size_t off = 0; off < got.size(); off += 9) {
        int w = got[off] - '0';
        int i = std::stoi(got.substr(off + 2, 6));
        ASSERT_EQ(i, next[w]) << "worker " << w;
        ++next[w];
    }
}

// Runs fn once inside a callback of the loop, where sockets may write at
// once instead of waiting for the writable event.
void onLoopThread(EventLoop& loop, const std::function<void()>& fn)
{
    bool ran = false;
    // With a zero delay the timer fires on an early turn. The lambda refers to fn and ran in this
    // frame, which is fine because the frame waits until it has run.
    EventWatcherOneShotTimer* t = loop.watchTimerOneShot(0., [&](int) {
        fn();
        ran = true;
    });
    EXPECT_TRUE(runUntil(loop, [&] { return ran; }));
    delete t;
}

TEST_F(SocketTest, OutputSentOnTheLoopThreadLeavesAtOnceAndWhatDoesNotFitFollowsInOrder)
{
    TcpPair p;
    Socket s(loop, p.takeLocal());
    bool sentAtOnce = false;
    onLoopThread(loop, [&] {
        ChunkQueue q;
        q.add(std::string("first"));
        EXPECT_EQ(s.send(q), 0);
        // Sampled inside the callback, before the loop can handle a writable event, so true means
        // that send() itself did the writing.
        sentAtOnce = s.buffEmpty();
    });
    ASSERT_TRUE(sentAtOnce) << "written before send returned";
    EXPECT_EQ(readSome(p.remote), "first");

    // More than the kernel takes: the rest waits for the write handler, and
    // what is sent next goes behind it, not past it.
    std::string big(32 << 20, 'b');
    // Places a landmark every 4093 bytes in the uniform filler (a, l, w, h, ...), so a lost or
    // repeated stretch does not go unnoticed among equal bytes.
    for (size_t i = 0; i < big.size(); i += 4093)
        big[i] = static_cast<char>('a' + i % 26);
    onLoopThread(loop, [&] {
        ChunkQueue q;
        q.add(new std::string(big));
        EXPECT_EQ(s.send(q), 2);
        EXPECT_FALSE(s.buffEmpty());
        ChunkQueue tail;
        tail.add(std::string("tail"));
        // Sent while the large text is still pending. Writing these 4 bytes directly would put
        // them into the middle of it.
        s.send(tail);
    });
    EXPECT_GE(s.deadline.load(), now()) << "pending output keeps the write deadline";
    std::string got;
    std::thread reader([&] {
        while (got.size() < big.size() + 4) {
            std::string part = readSome(p.remote);
            if (part.empty())
                break;
            got += part;
        }
    });
    ASSERT_TRUE(runUntil(loop, [&] { return s.buffEmpty(); }, 20.0));
    reader.join();
    ASSERT_EQ(got.size(), big.size() + 4);
    EXPECT_TRUE(got == big + "tail");
}

// send() must not report a failed write by closing the socket under its caller. It returns 0,
// leaves the socket open, and the close callback follows from a later turn of the loop.
TEST_F(SocketTest, WriteFailureOnTheLoopThreadIsReportedByTheHandlerNotInsideSend)
{
    TcpPair p;
    Socket s(loop, p.takeLocal());
    int closes = 0;
    s.setCloseCb([&] { ++closes; });
    s.wantRead(false); // the reset must reach the write, not a read
    runFor(loop, 0.02);
    // Lingering switched on with a time of 0 makes close() send a reset instead of an orderly end,
    // so the next write on the other side fails.
    linger reset{1, 0};
    ASSERT_EQ(setsockopt(p.remote, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    close(p.remote);
    p.remote = -1;
    onLoopThread(loop, [&] {
        ChunkQueue q;
        q.add(std::string("into the void"));
        EXPECT_EQ(s.send(q), 0);
        EXPECT_FALSE(s.isClosed());
        EXPECT_EQ(closes, 0) << "the sender's own call must not run the close callback";
    });
    ASSERT_TRUE(runUntil(loop, [&] { return closes == 1; }));
    EXPECT_TRUE(s.isClosed());
    // A later turn must not report the same failure again.
    runFor(loop, 0.02);
    EXPECT_EQ(closes, 1);
}

TEST_F(SocketTest, OutputSentOnTheLoopThreadStillEndsInTheBufferEmptyCallback)
{
    TcpPair p;
    Socket s(loop, p.takeLocal());
    int drained = 0;
    s.setBuffEmptyCb([&] { ++drained; });
    onLoopThread(loop, [&] {
        ChunkQueue q;
        q.add(std::string("chunk"));
        s.send(q);
        // Even though the text may be written completely inside send(), the callback waits for a
        // later turn, so a sender is not called back in the middle of its own work.
        EXPECT_EQ(drained, 0) << "not from inside the sender's call";
    });
    ASSERT_TRUE(runUntil(loop, [&] { return drained == 1; }));
    EXPECT_EQ(readSome(p.remote), "chunk");
}

TEST_F(SocketTest, ReadInterestSwitchedOffAndOnInTheReadCallbackRedeliversOnlyWhatIsLeft)
{
    UnixPair p;
    Socket s(loop, p.takeLocal());
    std::vector<std::string> seen;
    s.setReadCb([&](const unsigned char* d, size_t n, bool) {
        seen.emplace_back(reinterpret_cast<const char*>(d), n);
        // A request answered while it is read: input paused, then resumed.
        s.wantRead(false);
        // Switching interest off and on asks for redelivery while the callback has not yet said
        // how much it takes. The socket must go by the returned count: 1 of "abc" leaves "bc",
        // which comes again, and after that nothing is left and nothing may come.
        s.wantRead(true);
        return seen.size() == 1 ? size_t{1} : n;
    });
    ASSERT_EQ(write(p.remote(), "abc", 3), 3);
    ASSERT_TRUE(runUntil(loop, [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"abc", "bc"})) << "the rest comes again without new data";
    runFor(loop, 0.03);
    EXPECT_EQ(seen.size(), 2u) << "nothing left, nothing delivered";
    ASSERT_EQ(write(p.remote(), "d", 1), 1);
    ASSERT_TRUE(runUntil(loop, [&] { return seen.size() == 3; }));
    EXPECT_EQ(seen[2], "d");
}

TEST_F(SocketTest, PausedInputStillLearnsThatThePeerHasGone)
{
    TcpPair p;
    Socket s(loop, p.takeLocal());
    std::vector<std::string> events;
    s.setReadCb([&](const unsigned char* d, size_t n, bool) {
        events.push_back("read:" + std::string(reinterpret_cast<const char*>(d), n));
        s.wantRead(false); // busy with this input for a while
        return n;
    });
    s.setCloseCb([&] { events.push_back("close"); });
    ASSERT_EQ(write(p.remote, "request", 7), 7);
    // Unlike a half-close, a reset leaves nobody to answer. poll and epoll report such an error
    // even for a descriptor that is not watched for input, which is how a paused socket can learn
    // of it.
    linger reset{1, 0};
    ASSERT_EQ(setsockopt(p.remote, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    close(p.remote);
    p.remote = -1;
    ASSERT_TRUE(runUntil(loop, [&] { return events.size() == 2; }));
    EXPECT_EQ(events, (std::vector<std::string>{"read:request", "close"}));
}

TEST_F(SocketTest, HalfClosedPeerGetsItsAnswersBeforeTheSocketCloses)
{
    TcpPair p;
    Socket s(loop, p.takeLocal());
    std::vector<std::string> events;
    std::string pending;
    s.setReadCb([&](const unsigned char* d, size_t n, bool) {
        // One line at a time, each answered later, as a worker would.
        std::string in(reinterpret_cast<const char*>(d), n);
        size_t nl = in.find('\n');
        if (nl == std::string::npos)
            return size_t(0);
        pending = in.substr(0, nl);
        events.push_back("read:" + pending);
        s.wantRead(false);
        // Takes one line with its newline: for "one\ntwo\n" nl is 3 and 4 bytes are consumed, so
        // "two\n" stays buffered behind the pause.
        return nl + 1;
    });
    s.setCloseCb([&] { events.push_back("close"); });
    ASSERT_EQ(write(p.remote, "one\ntwo\n", 8), 8);
    // The peer's end of stream now waits behind both requests. It may close the socket only after
    // both have been read and answered.
    ASSERT_EQ(shutdown(p.remote, SHUT_WR), 0);
    for (const char* line : {"one", "two"}) {
        ASSERT_TRUE(runUntil(loop, [&] { return !pending.empty(); })) << line;
        ChunkQueue q;
        q.add("answer:" + pending + "\n");
        // Cleared before read interest returns, since the next line may be delivered from then on
        // and the next round waits for it.
        pending.clear();
        EXPECT_EQ(s.send(q), 0);
        // After the first answer this brings the buffered second line. After the second nothing is
        // left but the end of the stream, and the socket closes.
        s.wantRead(true);
    }
    ASSERT_TRUE(runUntil(loop, [&] { return events.size() == 3; }));
    EXPECT_EQ(events, (std::vector<std::string>{"read:one", "read:two", "close"}));
    std::string got;
    char buf[64];
    ssize_t r;
    while ((r = read(p.remote, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(r));
    EXPECT_EQ(got, "answer:one\nanswer:two\n");
    // 0 is an orderly end; a connection that was reset would give -1 here.
    EXPECT_EQ(r, 0) << "the socket closed after its output";
}

// An owner pauses its input while a worker answers; the kernel is told only
// once input actually comes meanwhile. That input must wait for the owner,
// an end of the stream behind it must not close the socket before the
// worker's answer, and input larger than the buffer must neither spin nor
// lose a byte.
TEST_F(SocketTest, InputThatComesWhileTheOwnerPausesWaitsForItInOrder)
{
    struct Case {
        const char* what;
        size_t pipelined;
        bool halfClose;
    };
    const Case cases[] = {
        {"a small request behind", 40, false},
        {"a small request, then the peer's end", 40, true},
        {"more than the read buffer", 3 * Socket::readBufferSize + 123, false},
        {"more than the read buffer, then the end", 3 * Socket::readBufferSize + 123, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TcpPair p;
        Socket s(loop, p.takeLocal());
        std::string taken;
        int calls = 0;
        bool closed = false;
        bool paused = false;
        s.setReadCb([&](const unsigned char* d, size_t n, bool) {
            ++calls;
            // Catches input that slips through between the pause and the resume, whichever turn of
            // the loop it arrives in.
            EXPECT_FALSE(paused) << "input handed on while the owner pauses";
            taken.append(reinterpret_cast<const char*>(d), n);
            if (taken == "first") {
                // The request goes to a worker.
                paused = true;
                s.wantRead(false);
            }
            return n;
        });
        s.setCloseCb([&] { closed = true; });
        ASSERT_EQ(write(p.remote, "first", 5), 5);
        // The pause has to be in place before more is written, or the later bytes could come in
        // the same delivery as "first" and the comparison above would miss.
        ASSERT_TRUE(runUntil(loop, [&] { return paused; }));

        std::string behind;
        for (size_t i = 0; i < c.pipelined; ++i)
            behind += static_cast<char>('a' + i % 26);
        std::thread writer([&] {
            size_t off = 0;
            while (off < behind.size()) {
                ssize_t w = write(p.remote, behind.data() + off, behind.size() - off);
                if (w <= 0)
                    break;
                off += static_cast<size_t>(w);
            }
            if (c.halfClose)
                shutdown(p.remote, SHUT_WR);
        });
        // Joined before the loop turns again, so all the later input, and the end of the stream if
        // there is one, is in place when the paused socket first sees any of it.
        writer.join();
        const int callsWhilePaused = calls;
        runFor(loop, 0.1);
        EXPECT_EQ(calls, callsWhilePaused);
        EXPECT_FALSE(closed) << "the paused request still gets its answer";

        std::thread worker([&] {
            ChunkQueue q;
            q.add(std::string("answer\n"));
            EXPECT_EQ(s.send(q), 0);
        });
        worker.join();
        ASSERT_TRUE(runUntil(loop, [&] {
            // Polls without waiting, so the loop keeps turning until the answer has reached the
            // peer; a blocking read here would stop the loop that may still have to send it.
            pollfd pfd{p.remote, POLLIN, 0};
            return poll(&pfd, 1, 0) == 1;
        }));
        EXPECT_EQ(readSome(p.remote), "answer\n");

        // Must come before wantRead(true): once interest is back the reader may be called, and it
        // checks this flag.
        paused = false;
        s.wantRead(true);
        ASSERT_TRUE(runUntil(loop, [&] { return taken.size() == 5 + behind.size(); }));
        EXPECT_EQ(taken, "first" + behind);
        if (c.halfClose) {
            // The end of the stream that was held back during the pause shows up after the last
            // byte has been taken.
            ASSERT_TRUE(runUntil(loop, [&] { return closed; }));
        } else {
            runFor(loop, 0.03);
            EXPECT_FALSE(closed);
        }
    }
}

// A worker's answer goes straight to the descriptor only when nothing waits
// before it; behind queued output it waits its turn.
TEST_F(SocketTest, AWorkersAnswerBehindQueuedOutputKeepsItsPlace)
{
    UnixPair p;
    Socket s(loop, p.takeLocal());
    const std::string big(2 << 20, 'q'); // more than the kernel takes while nobody reads
    onLoopThread(loop, [&] {
        ChunkQueue q;
        q.add(std::string(big));
        s.send(q);
    });
    // Makes sure the precondition holds: part of the 2 MiB is still queued when the worker sends.
    ASSERT_FALSE(s.buffEmpty());
    std::thread worker([&] {
        ChunkQueue q;
        q.add(std::string("tail"));
        EXPECT_NE(s.send(q), 1);
    });
    worker.join();
    std::string got;
    std::thread reader([&] {
        while (got.size() < big.size() + 4) {
            std::string part = readSome(p.remote());
            if (part.empty())
                break;
            got += part;
        }
    });
    ASSERT_TRUE(runUntil(loop, [&] { return s.buffEmpty(); }, 10.0));
    reader.join();
    ASSERT_EQ(got.size(), big.size() + 4);
    EXPECT_EQ(got.substr(big.size()), "tail");
    // The first byte that is not a q must be the t of "tail", at 2097152. An answer that had
    // overtaken the queue would appear earlier.
    EXPECT_EQ(got.find_first_not_of('q'), big.size());
}

// Bytes lent to send() are the caller's again once it returns: what the
// kernel does not take at once must be a copy, and what is sent next must
// follow it. The kernel's buffer is filled and then given a little room, so
// that the lent message is taken in part.
enum class Sender { LoopThread, Worker };

// Case names in CTest carry the parameter: a word, not its bytes.
void PrintTo(Sender sender, std::ostream* os)
{
    *os << (sender == Sender::LoopThread ? "LoopThread" : "Worker");
}

// Runs the same body once with the sender in a loop callback and once on another thread, since
// send() may take different paths for the two.
class SocketLentSend : public SocketTest, public ::testing::WithParamInterface<Sender> {};

TEST_P(SocketLentSend, WhatTheKernelDoesNotTakeIsCopiedAndKeepsItsPlace)
{
    UnixPair p;
    const int fd = p.takeLocal();
    Socket s(loop, fd);
    std::string expected;
    char block[4096];
    memset(block, 'f', sizeof block);
    for (;;) {
        // Fills the kernel buffer behind the Socket's back through the raw descriptor. The loop
        // ends because the descriptor is nonblocking by now, which the Socket's constructor has
        // seen to; the pair itself was created blocking.
        ssize_t n = ::write(fd, block, sizeof block);
        if (n <= 0)
            break;
        expected.append(block, static_cast<size_t>(n));
    }
    ASSERT_FALSE(expected.empty());
    char room[6000];
    // Frees at most 6000 bytes, while the message that follows has 12004, so the kernel cannot
    // take all of it. What is read here no longer reaches the reader and is dropped from the front
    // of expected.
    ssize_t freed = ::read(p.remote(), room, sizeof room);
    ASSERT_GT(freed, 0);
    expected.erase(0, static_cast<size_t>(freed));

    std::string head = "HEAD", body = pattern(12000), next = "next";
    expected += head + body + next;
    // Overwrites each lent buffer with X right after its send returns. If the socket still pointed
    // into that memory, the X bytes would reach the peer in place of the text.
    auto sendBoth = [&] {
        struct iovec pieces[2] = {{head.data(), head.size()}, {body.data(), body.size()}};
        EXPECT_NE(s.send(pieces, 2), 1);
        // The caller reuses its buffers at once.
        head.assign(head.size(), 'X');
        body.assign(body.size(), 'X');
        struct iovec tail = {next.data(), next.size()};
        EXPECT_NE(s.send(&tail, 1), 1);
        next.assign(next.size(), 'X');
    };
    if (GetParam() == Sender::LoopThread) {
        onLoopThread(loop, sendBoth);
    } else {
        std::thread worker(sendBoth);
        // The worker has finished before the test goes on, so expected, head, body and next are
        // not touched by two threads at once.
        worker.join();
    }
    std::string got;
    std::thread reader([&] {
        while (got.size() < expected.size()) {
            std::string part = readSome(p.remote());
            if (part.empty())
                break;
            got += part;
        }
    });
    ASSERT_TRUE(runUntil(loop, [&] { return s.buffEmpty(); }, 10.0));
    reader.join();
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "first difference at " << std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
}

// The lambda gives the names of the two runs. GoogleTest accepts letters, digits and underscores
// there and requires the names to differ.
INSTANTIATE_TEST_SUITE_P(Senders, SocketLentSend, ::testing::Values(Sender::LoopThread, Sender::Worker),
                         [](const ::testing::TestParamInfo<Sender>& info) {
                             return info.param == Sender::LoopThread ? "LoopThread" : "Worker";
                         });

// Small messages in pieces, lent or queued, are joined and sent as one
// buffer. Socket buffers made as small as the kernel allows stop taking
// them again and again, now and then inside a message (a socket pair
// splits one that large in two), while a reader drains the other end:
// each must still arrive whole, once and in order, also behind the rest of
// one taken in part.
struct JoinedSendCase {
    // Doubles as the suffix of the test name, so it must be unique among the cases and free of
    // spaces and punctuation.
    const char* name;
    bool tcp;
    Sender sender;
};

// Lives in the namespace of its type, because GoogleTest finds it by the type of its argument.
void PrintTo(const JoinedSendCase& c, std::ostream* os)
{
    *os << c.name;
}

class SocketJoinedSend : public SocketTest, public ::testing::WithParamInterface<JoinedSendCase> {};

TEST_P(SocketJoinedSend, SmallMessagesInPiecesArriveWholeAndInOrderWhereTheKernelStopsTakingThem)
{
    const JoinedSendCase& c = GetParam();
    // One of the two is filled, according to the case. They are declared before the Socket, so the
    // peer's descriptor stays open until the Socket has been destroyed.
    std::unique_ptr<TcpPair> tcp;
    std::unique_ptr<UnixPair> unixPair;
    int local, remote;
    if (c.tcp) {
        tcp = std::make_unique<TcpPair>();
        local = tcp->takeLocal();
        remote = tcp->remote;
    } else {
        unixPair = std::make_unique<UnixPair>();
        local = unixPair->takeLocal();
        remote = unixPair->remote();
    }
    const int small = 1; // raised to the kernel's least
    ASSERT_EQ(setsockopt(local, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    // Small segments leave at once instead of waiting for the peer's
    // acknowledgement, which it may delay.
    const int one = 1;
    if (c.tcp) {
        ASSERT_EQ(setsockopt(local, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
    }
    Socket s(loop, local);

    // Each socket pair run meets a handful of messages taken in part.
    const int kMessages = c.tcp ? 1000 : 4000;
    std::string expected;
    auto sendOne = [&](int i) {
        char head[32];
        // The header is exactly 16 characters: 4 for "msg ", 8 digits and 4 for " hd:". Later code
        // sends 16 bytes without the terminator.
        snprintf(head, sizeof head, "msg %08d hd:", i);
        // Has 0 to 28 bytes and is empty for messages 0, 29, 58 and so on, which brings in the
        // empty middle piece.
        std::string middle(static_cast<size_t>(i % 29), static_cast<char>('A' + i % 26));
        // Up to the size joined and a little past it.
        std::string body = pattern(static_cast<size_t>(1 + i * 397 % 4200));
        expected += std::string(head, 16) + middle + body;
        // Every third message goes through a ChunkQueue and the others are lent as pieces, so both
        // forms of send() alternate in one stream and must keep their common order.
        if (i % 3 == 2) {
            ChunkQueue q;
            q.add(std::string(head, 16));
            if (!middle.empty())
                q.add(std::string(middle));
            q.add(std::string(body));
            EXPECT_NE(s.send(q), 1);
        } else {
            // The empty middle is passed as a null base with length 0, which send() must accept as
            // a piece that adds nothing.
            struct iovec pieces[3] = {{head, 16}, {middle.empty() ? nullptr : middle.data(), middle.size()},
                                      {body.data(), body.size()}};
            EXPECT_NE(s.send(pieces, 3), 1);
        }
        // The caller's buffers are its own again at once.
        memset(head, 'X', sizeof head);
        middle.assign(middle.size(), 'X');
        body.assign(body.size(), 'X');
    };

    std::string got;
    std::thread reader([&] {
        // Reads in small steps up to the end of the stream, so that the
        // sender meets a full buffer again and again.
        char buf[1500];
        ssize_t n;
        while ((n = ::read(remote, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
    });
    if (c.sender == Sender::LoopThread) {
        // A round per full buffer: a message sent while output waits joins
        // the queue instead of being written.
        for (int i = 0; i < kMessages;) {
            onLoopThread(loop, [&] {
                // Goes on while each message leaves completely. The first one taken in part leaves
                // output behind and ends the round, and the loop then drains that rest before the
                // next round starts.
                while (i < kMessages && s.buffEmpty())
                    sendOne(i++);
            });
            ASSERT_TRUE(runUntil(loop, [&] { return s.buffEmpty(); }, 30.0));
        }
    } else {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            for (int i = 0; i < kMessages; ++i)
                sendOne(i);
            done = true;
        });
        // The worker must be done and its output gone. expected is written by the worker, so it is
        // read only after the join below.
        ASSERT_TRUE(runUntil(loop, [&] { return done.load() && s.buffEmpty(); }, 30.0));
        worker.join();
    }
    ::shutdown(local, SHUT_WR);
    // The reader stops at the end of the stream, which the half-close on the raw descriptor has
    // just given it. The output was seen empty before that, so nothing is cut off.
    reader.join();
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "first difference at "
                                 << std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
}

INSTANTIATE_TEST_SUITE_P(
    Transports, SocketJoinedSend,
    ::testing::Values(JoinedSendCase{"SocketPairLoopThread", false, Sender::LoopThread},
                      JoinedSendCase{"SocketPairWorker", false, Sender::Worker},
                      JoinedSendCase{"TcpLoopThread", true, Sender::LoopThread},
                      JoinedSendCase{"TcpWorker", true, Sender::Worker}),
    [](const ::testing::TestParamInfo<JoinedSendCase>& info) { return std::string(info.param.name); });

TEST_F(SocketTest, NoDelayIsSwitchedOnForTcpAndHarmlessElsewhere)
{
    TcpPair tcp;
    // Noted before takeLocal() sets the field to -1, so the test can ask the kernel about the
    // option while the Socket owns the descriptor.
    int fd = tcp.local;
    Socket s(loop, tcp.takeLocal());
    // Starts at a value that neither state has, so a 0 afterwards really came from the kernel.
    int on = -1;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_EQ(on, 0) << "plain sockets start without it";
    s.setNoDelay();
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_EQ(on, 1);

    UnixPair local;
    Socket u(loop, local.takeLocal());
    // A Unix socket has no such option. The call must pass without an error and without closing
    // the socket, so callers need not know the transport.
    u.setNoDelay();
    EXPECT_FALSE(u.isClosed());
    u.close();
    u.setNoDelay(); // closed: nothing to do
}

TEST_F(SocketTest, MakeNonblockingOnABadDescriptorThrows)
{
    int bad = -1;
    try {
        Socket::makeNonblocking(bad);
        FAIL();
    } catch (const std::runtime_error& e) {
        // rfind with position 0 tests for a prefix. The text after it is not compared, as it may
        // differ between systems.
        EXPECT_EQ(std::string(e.what()).rfind("get socket flags error: ", 0), 0u) << e.what();
    }
}

TEST_F(SocketTest, TlsOperationsOnAPlainSocketThrow)
{
    UnixPair p;
    Socket s(loop, p.takeLocal());
    EXPECT_FALSE(s.hasTls());
    EXPECT_EQ(s.getLastTlsErrno(), 0u);
    try {
        s.forceTlsConnect();
        // FAIL() records the failure and returns from the test. It does not throw, so the handler
        // below sees only what the socket threw.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Not a tls socket. can't force connect state!");
    }
    try {
        s.getPeerCertificate();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TLS certificate requested from non-TLS connection");
    }
}

// ---------------------------------------------------------------- TLS

namespace {

// Adds a certificate authority and a server certificate to the socket fixture. They are made once
// for the whole suite and only read by the tests, while loop, contexts and sockets are new for
// each test.
class TlsSocketTest : public SocketTest {
protected:
    static void SetUpTestSuite()
    {
        dir = new tlstest::TempDir;
        pki = new tlstest::Pki(*dir, "ca");
        // The result is a path without an extension; serverContext() appends ".pem" for the
        // certificate and ".key" for the private key.
        leaf = new std::string(pki->issue("server.test"));
    }
    static void TearDownTestSuite()
    {
        // Deleted in the reverse order of creation, so the directory goes last, after what was
        // built on it.
        delete leaf;
        delete pki;
        delete dir;
    }
    // Returns a new context for each call. The tests keep it in a local declared before the
    // sockets that get a pointer to it, so it is destroyed after them.
    static std::unique_ptr<TlsContext> serverContext()
    {
        auto ctx = std::make_unique<TlsContext>(TlsContext::SERVER);
        ctx->cert(*leaf + ".pem");
        ctx->key(*leaf + ".key");
        return ctx;
    }
    static inline tlstest::TempDir* dir = nullptr;
    static inline tlstest::Pki* pki = nullptr;
    static inline std::string* leaf = nullptr;
};

// Collects what a socket reads.
struct Sink {
    std::string data;
    int closes = 0;
    void attach(Socket& s)
    {
        // The callbacks hold this object's address, so a Sink must not be moved or copied away
        // while the loop runs.
        s.setReadCb([this](const unsigned char* d, size_t n, bool) {
            data.append(reinterpret_cast<const char*>(d), n);
            return n;
        });
        s.setCloseCb([this] { ++closes; });
    }
};

} // namespace

TEST_F(TlsSocketTest, ExchangeBetweenServerAndClientRoles)
{
    auto serverCtx = serverContext();
    TlsContext clientCtx(TlsContext::CLIENT);
    TcpPair p;
    Socket server(loop, p.takeLocal(), serverCtx.get());
    Socket client(loop, p.remote, &clientCtx, Socket::TlsSocketMode::Client);
    // The client Socket owns this descriptor now; with the old value left in place, the pair would
    // close it as well.
    p.remote = -1;
    EXPECT_TRUE(server.hasTls());
    Sink atServer, atClient;
    atServer.attach(server);
    atClient.attach(client);

    ChunkQueue q;
    q.add(std::string("hello over tls"));
    // The first output of the client also starts the handshake. The text waits until that is done,
    // and both ends make progress on the same loop.
    client.send(q);
    ASSERT_TRUE(runUntil(loop, [&] { return atServer.data == "hello over tls"; }));
    // A lent message may have empty parts without a base (an empty
    // vector's data()): they add nothing and are never read.
    onLoopThread(loop, [&] {
        char lent[] = "lent", more[] = " parts";
        // The lengths leave out the terminating zero bytes, so the server sees "lent parts"
        // directly behind the earlier text.
        struct iovec parts[3] = {{lent, 4}, {nullptr, 0}, {more, 6}};
        EXPECT_NE(client.send(parts, 3), 1);
    });
    ASSERT_TRUE(runUntil(loop, [&] { return atServer.data == "hello over tlslent parts"; }));
    std::string big(300000, 'r');
    ChunkQueue answer;
    answer.add(new std::string(big));
    server.send(answer);
    ASSERT_TRUE(runUntil(loop, [&] { return atClient.data.size() == big.size(); }, 10.0));
    EXPECT_EQ(atClient.data, big);

    TlsCert cert = client.getPeerCertificate();
    EXPECT_EQ(cert.getSubjectName(), "server.test");
    try {
        // The server's context does not ask the client for a certificate, so there is none to
        // return, which is a different error from asking on a plain socket.
        server.getPeerCertificate();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TLS connection returned no certificate");
    }

    // Both close_notify alerts are exchanged and both ends close.
    server.shutdown();
    ASSERT_TRUE(runUntil(loop, [&] { return atClient.closes == 1; }));
    // The client has already closed on the server's alert. Its own shutdown() then lets the
    // lingering server finish as well.
    client.shutdown();
    ASSERT_TRUE(runUntil(loop, [&] { return atServer.closes == 1; }));
}

TEST_F(TlsSocketTest, ATlsConsumerReadsPastTheBufferInOrderUpToTheClose)
{
    auto serverCtx = serverContext();
    TlsContext clientCtx(TlsContext::CLIENT);
    TcpPair p;
    Socket server(loop, p.takeLocal(), serverCtx.get());
    Socket client(loop, p.remote, &clientCtx, Socket::TlsSocketMode::Client);
    p.remote = -1;
    ReadPastTheBuffer atServer;
    atServer.attach(server);
    // Several records, more than the kernel holds at once on some runs: the
    // decrypted bytes come straight into the consumer's memory, in order,
    // and far fewer callbacks than buffer-fulls are needed.
    const std::string big = pattern(256 * Socket::readBufferSize + 17);
    ChunkQueue q;
    q.add(new std::string(big));
    client.send(q);
    ASSERT_TRUE(runUntil(loop, [&] { return atServer.data.size() >= big.size(); }, 10.0));
    EXPECT_TRUE(atServer.data == big);
    // The data amounts to more than 256 buffer-fulls, so fewer than 64 callbacks means that over 4
    // of them were read per call on average.
    EXPECT_LT(atServer.callbacks, 64);
    // The peer's close_notify behind the data ends the stream once.
    client.shutdown();
    // The bytes read past the buffer went through the same TLS stream, so the alert behind them
    // must still be found and lead to exactly one close.
    ASSERT_TRUE(runUntil(loop, [&] { return !atServer.events.empty(); }));
    runFor(loop, 0.02);
    EXPECT_EQ(atServer.events, (std::vector<std::string>{"close after " + std::to_string(big.size())}));
}

TEST_F(TlsSocketTest, FileRangeThroughTls)
{
    qvtest::TempDir tmp;
    std::string body;
    for (int i = 0; i < 50000; ++i)
        body += static_cast<char>('a' + i % 26);
    std::string path = tmp.file("f");
    std::ofstream(path, std::ios::binary) << body;
    auto serverCtx = serverContext();
    TlsContext clientCtx(TlsContext::CLIENT);
    TcpPair p;
    Socket server(loop, p.takeLocal(), serverCtx.get());
    Socket client(loop, p.remote, &clientCtx, Socket::TlsSocketMode::Client);
    p.remote = -1;
    Sink atClient, atServer;
    atClient.attach(client);
    atServer.attach(server);
    ChunkQueue request; // the client speaks first and so starts the handshake
    request.add(std::string("GET"));
    client.send(request);
    ASSERT_TRUE(runUntil(loop, [&] { return atServer.data == "GET"; }));
    ChunkQueue q;
    q.add(std::string("["));
    q.add(open(path.c_str(), O_RDONLY | O_CLOEXEC), body.size());
    q.add(std::string("]"));
    server.send(q);
    // Counts the two brackets around the 50000 bytes of the file. A wrong range would change the
    // size or put the closing bracket in the wrong place.
    ASSERT_TRUE(runUntil(loop, [&] { return atClient.data.size() == body.size() + 2; }, 10.0));
    EXPECT_EQ(atClient.data, "[" + body + "]");
}

TEST_F(TlsSocketTest, PlainHttpOnATlsPortBecomesAnErrorRequest)
{
    auto serverCtx = serverContext();
    TcpPair p;
    Socket server(loop, p.takeLocal(), serverCtx.get());
    Sink atServer;
    atServer.attach(server);
    const char req[] = "GET /index.html HTTP/1.1\r\nHost: example\r\n\r\n";
    // Leaves out the string's terminating zero byte, which is no part of the request.
    ASSERT_EQ(write(p.remote, req, sizeof req - 1), static_cast<ssize_t>(sizeof req - 1));
    ASSERT_TRUE(runUntil(loop, [&] { return !atServer.data.empty(); }));
    // More turns after the first delivery, so that the client's original request would show up if
    // it were passed on behind the replacement.
    runFor(loop, 0.05);
    EXPECT_EQ(atServer.data, "GET /error:no-SSL-request HTTP/1.0\r\n\r\n");
    // The socket has given up TLS for this connection. That is what allows the answer below to go
    // out unencrypted and be read by a raw reader.
    EXPECT_FALSE(server.hasTls());
    EXPECT_EQ(atServer.closes, 0);

    // The same connection answers in plain text.
    ChunkQueue q;
    q.add(std::string("HTTP/1.0 400 Bad Request\r\n\r\n"));
    server.send(q);
    server.shutdown();
    std::string answer;
    std::thread reader([&] { answer = readAll(p.remote); });
    ASSERT_TRUE(runUntil(loop, [&] { return server.isLingeringClose(); }));
    reader.join();
    EXPECT_EQ(answer, "HTTP/1.0 400 Bad Request\r\n\r\n");
}

// A client that writes before the server has answered its hello: the TLS
// write wants to read, while the descriptor stays writable. The loop must
// sleep until the server speaks instead of spinning on write events.
TEST_F(TlsSocketTest, WriteThatWaitsForTheHandshakeDoesNotSpin)
{
    auto serverCtx = serverContext();
    TlsContext clientCtx(TlsContext::CLIENT);
    TcpPair p;
    // Kept as a bare descriptor at first, so that nobody answers the client's hello during the
    // measurement.
    int serverFd = p.takeLocal();
    Socket client(loop, p.remote, &clientCtx, Socket::TlsSocketMode::Client);
    p.remote = -1;
    ChunkQueue q;
    q.add(std::string("early data"));
    client.send(q);

    // Wakes the loop every 0.02 seconds, about 15 times in the 300 milliseconds measured. The
    // limit of 100 below leaves room for a slow machine, while a spinning loop would go far beyond
    // it.
    EventWatcherTimer* tick = loop.watchTimer(0.02, [](int) {}, true, true);
    int iterations = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end) {
        loop.run();
        ++iterations;
    }
    delete tick;
    EXPECT_LT(iterations, 100) << "the loop spun on a writable descriptor";
    EXPECT_FALSE(client.buffEmpty());

    // The hello has been waiting in the kernel, so the server can begin at once. Its reply makes
    // the client readable, and the interrupted write goes on.
    Socket server(loop, serverFd, serverCtx.get());
    Sink atServer;
    atServer.attach(server);
    ASSERT_TRUE(runUntil(loop, [&] { return atServer.data == "early data"; }));
    EXPECT_TRUE(client.buffEmpty());
}

TEST_F(TlsSocketTest, ForcedConnectTurnsAnAcceptedSocketIntoTheClient)
{
    // The accepting side starts the handshake for a peer that waits as TLS
    // server.
    auto acceptingCtx = serverContext();
    auto waitingCtx = serverContext();
    TcpPair p;
    Socket accepted(loop, p.takeLocal(), acceptingCtx.get());
    Socket waiting(loop, p.remote, waitingCtx.get());
    p.remote = -1;
    Sink atAccepted, atWaiting;
    atAccepted.attach(accepted);
    atWaiting.attach(waiting);
    // Both contexts are server ones, so without this both ends would wait for the other's hello.
    // It is called before any traffic, while the role can still change.
    accepted.forceTlsConnect();
    ChunkQueue q;
    q.add(std::string("ping"));
    // Output given to the waiting side stays queued until the accepted side has driven the
    // handshake to its end.
    waiting.send(q);
    ASSERT_TRUE(runUntil(loop, [&] { return atAccepted.data == "ping"; }));
    // As the connecting side of the handshake, the accepted socket is the one that receives a
    // certificate.
    EXPECT_EQ(accepted.getPeerCertificate().getSubjectName(), "server.test");
}

TEST_F(TlsSocketTest, ForcedModesSwapTheContextsRole)
{
    // A client context in the server role and a server context in the client
    // role still talk to each other.
    TlsContext clientCtx(TlsContext::CLIENT);
    // The context will act as the server, which has to present a certificate, so the client
    // context gets one too.
    clientCtx.cert(*leaf + ".pem");
    clientCtx.key(*leaf + ".key");
    auto serverCtx = serverContext();
    TcpPair p;
    Socket a(loop, p.takeLocal(), &clientCtx, Socket::TlsSocketMode::Server);
    Socket b(loop, p.remote, serverCtx.get(), Socket::TlsSocketMode::Client);
    p.remote = -1;
    Sink atA;
    atA.attach(a);
    Sink atB;
    atB.attach(b);
    ChunkQueue q;
    q.add(std::string("swapped"));
    // The side in the client role sends first, which starts the handshake.
    b.send(q);
    ASSERT_TRUE(runUntil(loop, [&] { return atA.data == "swapped"; }));
}

TEST_F(TlsSocketTest, HandshakeFailureClosesAndKeepsTheTlsError)
{
    qvtest::CaptureLog log;
    auto serverCtx = serverContext();
    TlsContext verifyingClient(TlsContext::CLIENT);
    // Trust anchors that did not issue the server's certificate.
    tlstest::Pki other(*dir, "other-ca");
    std::string der = other.der();
    // With an authority of its own to check against, the client rejects the server's certificate
    // and the handshake fails on purpose.
    verifyingClient.ca(reinterpret_cast<const unsigned char*>(der.data()), der.size());
    TcpPair p;
    Socket server(loop, p.takeLocal(), serverCtx.get());
    Socket client(loop, p.remote, &verifyingClient, Socket::TlsSocketMode::Client);
    p.remote = -1;
    Sink atServer, atClient;
    atServer.attach(server);
    atClient.attach(client);
    ChunkQueue q;
    q.add(std::string("never"));
    client.send(q);
    // Both ends have to notice: the client through its own check, the server through the failed
    // handshake.
    ASSERT_TRUE(runUntil(loop, [&] { return atClient.closes == 1 && atServer.closes == 1; }));
    // Read after the close, so the code must outlive the connection that caused it.
    EXPECT_NE(client.getLastTlsErrno(), 0u) << "the failed handshake's code is kept for the owner";
    EXPECT_NE(server.getLastTlsErrno(), 0u);
    EXPECT_TRUE(log.contains("certificate verify failed"));
    // Output queued before the handshake must not reach the server when the handshake fails.
    EXPECT_EQ(atServer.data, "");
}

} // namespace socket_test
