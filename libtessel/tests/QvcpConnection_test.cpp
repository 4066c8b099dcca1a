/*
 * Drives one end of a socket pair as a QvcpConnection and plays the peer on the other.
 * LiveConnection holds the loop, the manager, the connection and the peer's descriptor: feed()
 * hands bytes straight to the decoder, while peerWrite() sends them through the socket and needs
 * the loop to run. Decoded requests go to a callback and stay open until finish() is called,
 * possibly on another thread; unfinished requests hold a closing connection alive. The tests cover
 * decoding, size limits, the debug dump, closing, sending and the authentication time-out.
 */
#include "libtessel/Socket/Qvcp/QvcpConnection.h"

#include "SocketTestSupport.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "qvcp_helpers/QvcpTestSupport.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace qvcpconnection_test {

using namespace qvcptest;
using nlohmann::json;

namespace {

// A copy of what a request held when it was handled. The request itself may not be used after
// finish(), so tests compare these copies instead of keeping references.
struct Seen {
    std::string cmd;
    std::string data;
    unsigned taskId;
    QvcpPacket::Format format;
    bool final, stream, response, compressed;
    bool operator==(const Seen&) const = default;
};

// Lets a failed comparison print the packets' fields instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    return os << "{" << s.cmd << " '" << s.data << "' task " << s.taskId << " fmt " << s.format << " f/s/r/c "
              << s.final << s.stream << s.response << s.compressed << "}";
}

Seen seen(const QvcpRequest& r)
{
    return {r.getCmd(), std::string(r.getData().begin(), r.getData().end()), r.getTaskId(), r.getFormat(),
            r.getFinal(), r.getStream(), r.getResponse(), r.getCompressed()};
}

// Records and finishes every request, as a handler would.
void recordAndFinish(LiveConnection& lc, std::vector<Seen>& out)
{
    // The fields are copied before finish(), which gives the request up.
    lc.conn->setRequestCompleteCb([&out, &lc](QvcpRequest& r) {
        out.push_back(seen(r));
        lc.conn->finish(r);
    });
}

// Four packets back to back; each one exercises a decoding rule.
struct Stream {
    Bytes bytes;
    // With a 16-byte header, the four packets end at 31, 54, 70 and 87: 16+8+7, then 16+3+4, then
    // 16, then 16+1.
    std::vector<size_t> ends; // offset just past each packet
    std::vector<Seen> expected;
};

Stream sampleStream()
{
    Stream s;
    // Keeps the three members in step: ends[i] and expected[i] describe the same packet, so a test
    // can tell how many requests are due after any number of bytes.
    auto add = [&](const Bytes& p, Seen e) {
        s.bytes.insert(s.bytes.end(), p.begin(), p.end());
        s.ends.push_back(s.bytes.size());
        s.expected.push_back(e);
    };
    add(packet("cli.helo", "{\"a\":1}", 5), {"cli.helo", "{\"a\":1}", 5, QvcpPacket::Json, true, false, false, false});
    // Reserved bits everywhere set; byte 12 says compressed binary; the data
    // contains NUL bytes and is handed on unchanged.
    Bytes b = header(0xC0 | 0x08 | 0x03, 3, 4, 0xDEADBEEF, 0xE1);
    // The first byte is 0xCB: 0xC0 are reserved bits, 0x08 is version 1, 0x02 is stream and 0x01
    // is response, with the final bit 0x04 left clear. In 0xE1, the lowest bit says compressed and
    // the format bits above it are 0, which is binary.
    b[1] = 0xFF;
    b[13] = b[14] = b[15] = 0xAA;
    b.insert(b.end(), {'b', 'i', 'n', 0, 1, 0, 2});
    // The length is given explicitly because the data begins with a NUL, at which a plain literal
    // would end. The task id has its top bit set, so it has to be handled as unsigned.
    add(b, {"bin", std::string("\0\1\0\2", 4), 0xDEADBEEF, QvcpPacket::Binary, false, true, true, true});
    // Empty command and data: complete with its header.
    add(header(0x0C, 0, 0, 9, 0x02), {"", "", 9, QvcpPacket::Json, true, false, false, false});
    // Format 5 is unknown: the packet stays JSON.
    add(packet("x", "", 0, 0x0A), {"x", "", 0, QvcpPacket::Json, true, false, false, false});
    // The third packet has no body, so a decoder that waits for more bytes after a header would
    // deliver it late or not at all.
    return s;
}

} // namespace

// One connection serves all rounds, so state left behind by one cut would spoil the next. The cuts
// include 0 and the full length, where one of the two parts is empty.
TEST(QvcpConnection, SplitAtEveryByteBoundary)
{
    LiveConnection lc;
    std::vector<Seen> got;
    recordAndFinish(lc, got);
    const Stream s = sampleStream();
    for (size_t cut = 0; cut <= s.bytes.size(); ++cut) {
        got.clear();
        lc.feed(Bytes(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
        // Counts the packets that lie wholly before the cut. For a cut at 40 that is one, since
        // the first ends at 31 and the second at 54; the second must not have been dispatched yet.
        size_t doneAtCut = 0;
        while (doneAtCut < s.ends.size() && s.ends[doneAtCut] <= cut)
            ++doneAtCut;
        EXPECT_EQ(got.size(), doneAtCut) << "cut at " << cut;
        lc.feed(Bytes(s.bytes.begin() + static_cast<std::ptrdiff_t>(cut), s.bytes.end()));
        EXPECT_EQ(got, s.expected) << "cut at " << cut;
        EXPECT_TRUE(lc.pending.empty());
    }
}

TEST(QvcpConnection, ByteByByteDispatchesWithTheLastByteOfEachPacket)
{
    LiveConnection lc;
    std::vector<Seen> got;
    recordAndFinish(lc, got);
    const Stream s = sampleStream();
    size_t next = 0;
    for (size_t i = 0; i < s.bytes.size(); ++i) {
        lc.feed(Bytes{s.bytes[i]});
        // i + 1 is the number of bytes fed so far, so a packet is due in the very step that
        // delivers its last byte, neither earlier nor with the byte after it.
        while (next < s.ends.size() && s.ends[next] == i + 1)
            ++next;
        ASSERT_EQ(got.size(), next) << "after byte " << i;
    }
    EXPECT_EQ(got, s.expected);
}

TEST(QvcpConnection, SeveralPacketsInOneReadAreDispatchedInOrderInOneCall)
{
    LiveConnection lc;
    std::vector<Seen> got;
    recordAndFinish(lc, got);
    const Stream s = sampleStream();
    // The return value is the number of bytes consumed; all four packets have to be taken in this
    // single call.
    EXPECT_EQ(lc.feed(s.bytes), s.bytes.size());
    EXPECT_EQ(got, s.expected);
}

TEST(QvcpConnection, ThroughTheSocket)
{
    LiveConnection lc;
    std::vector<Seen> got;
    recordAndFinish(lc, got);
    const Stream s = sampleStream();
    lc.peerWrite(s.bytes);
    // How the bytes are split into reads is up to the socket here, so the test waits for the count
    // and then compares content and order.
    ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return got.size() == s.expected.size(); }));
    EXPECT_EQ(got, s.expected);
}

namespace {

// Put into a request's storage, it is destroyed along with the request and so reveals when that
// happens. The flag lives outside, as the probe is gone by the time it is read.
struct StorageProbe : RSStorage {
    explicit StorageProbe(std::atomic<bool>* gone) : _gone(gone) {}
    ~StorageProbe() override { *_gone = true; }
    std::atomic<bool>* _gone;
};

} // namespace

TEST(QvcpConnection, FinishedRequestIsDestroyedAtTheNextRead)
{
    LiveConnection lc;
    std::atomic<bool> gone{false};
    int handled = 0;
    lc.conn->setRequestCompleteCb([&](QvcpRequest& r) {
        // Only the first request carries the probe; the second one is there to cause another read.
        if (handled++ == 0) {
            std::lock_guard<std::mutex> lk(r.storageMtx);
            r.storage["probe"] = std::make_shared<StorageProbe>(&gone);
        }
        // finish() is called on another thread while the callback is still running on the loop
        // thread. The request must outlive that call, because the code that invoked the callback
        // may still be using it.
        std::thread worker([&] { lc.conn->finish(r); });
        worker.join();
    });
    lc.peerWrite(packet("first", "{}"));
    ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return handled == 1; }));
    // Running the loop without new input shows that passing time alone does not destroy the
    // request.
    qvtest::runFor(lc.loop, 0.05);
    EXPECT_FALSE(gone.load()) << "destroyed before the next read";
    lc.peerWrite(packet("second", "{}"));
    ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return handled == 2; }));
    EXPECT_TRUE(gone.load());
}

TEST(QvcpConnection, WrongVersionIsRefusedOnTheFirstByte)
{
    struct Row {
        // The version is in bits 3 to 5: 0x10 >> 3 is 2 and 0x3C >> 3 is 7. In 0x04 only the final
        // bit is set, which leaves version 0.
        unsigned char byte0;
        const char* line;
    } rows[] = {
        {0x10, "Error while processing Qvcp Packet: Unsupported Qvcp version: 2"},
        {0x04, "Error while processing Qvcp Packet: Unsupported Qvcp version: 0"},
        {0x3C, "Error while processing Qvcp Packet: Unsupported Qvcp version: 7"},
    };
    for (const Row& row : rows) {
        qvtest::CaptureLog log;
        LiveConnection lc;
        // Only the first byte: the other fifteen never come.
        lc.peerWrite(Bytes{row.byte0});
        // The connection must be closed on this one byte; waiting for a whole header would let
        // such a peer hold it open.
        ASSERT_TRUE(lc.waitPeerEof()) << row.line;
        EXPECT_TRUE(log.has(row.line));
        EXPECT_TRUE(lc.requests.empty());
    }
}

TEST(QvcpConnection, AuthenticationPhaseRoutesToTheAuthCallback)
{
    LiveConnection lc;
    std::vector<std::string> viaAuth, viaComplete;
    lc.conn->setRequestCompleteCb([&](QvcpRequest& r) {
        viaComplete.push_back(r.getCmd());
        lc.conn->finish(r);
    });
    // Installing a callback also makes authentication pending, so the first packet goes there
    // although setAuthenticated() has not been called yet.
    lc.conn->setAuthCb("service", [&](const std::string& type, QvcpRequest& r) {
        viaAuth.push_back(type + ":" + r.getCmd());
        lc.conn->finish(r);
    });
    lc.feed(packet("a.login", "{}"));
    lc.conn->setAuthenticated(true);
    lc.feed(packet("b.work", "{}"));
    // Withdrawing authentication sends packets back to the callback installed earlier; it need not
    // be set again.
    lc.conn->setAuthenticated(false);
    lc.feed(packet("c.again", "{}"));
    EXPECT_EQ(viaAuth, (std::vector<std::string>{"service:a.login", "service:c.again"}));
    EXPECT_EQ(viaComplete, (std::vector<std::string>{"b.work"}));
}

TEST(QvcpConnection, EmptyAuthCallbackLeavesAuthenticationNotPending)
{
    LiveConnection lc;
    // An empty callback must not switch the connection to pending, as its packets would then have
    // no handler to go to. The request reaches the normal handler, which records it in
    // lc.requests.
    lc.conn->setAuthCb("external", nullptr);
    lc.feed(packet("a.cmd", "{}"));
    ASSERT_EQ(lc.requests.size(), 1u);
    EXPECT_EQ(lc.requests[0]->getCmd(), "a.cmd");
}

// There are two ways to have no handler: none is set, or authentication is pending with no
// callback for it. In both, the connection itself has to finish the request, since nobody else
// will.
TEST(QvcpConnection, UndispatchableRequestsAreFinishedAndTheConnectionStillCleansUp)
{
    struct Row {
        const char* what;
        bool clearComplete;
        bool pendingWithoutAuthCb;
    } rows[] = {
        {"no request-complete callback", true, false},
        {"authentication pending without callback", false, true},
    };
    for (const Row& row : rows) {
        qvtest::CaptureLog log;
        LiveConnection lc;
        int disconnects = 0;
        lc.conn->setDisconnectCb([&](QvcpConnection&) { ++disconnects; });
        if (row.clearComplete)
            lc.conn->setRequestCompleteCb(nullptr);
        if (row.pendingWithoutAuthCb)
            lc.conn->setAuthenticated(false);
        lc.peerWrite(packet("lost.cmd", "{}"));
        ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return log.has("No callback found for 'lost.cmd'"); })) << row.what;
        // Reading goes on.
        lc.peerWrite(packet("lost.cmd2", "{}"));
        ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return log.has("No callback found for 'lost.cmd2'"); }));
        lc.peerClose();
        // Closing only completes when no request is open, so an undelivered request that had been
        // left unfinished would keep the connection from being destroyed.
        EXPECT_TRUE(qvtest::runUntil(lc.loop, [&] { return lc.destroyed.load(); })) << row.what;
        EXPECT_EQ(disconnects, 1);
        for (const auto& l : log.lines()) {
            if (l.text.rfind("No callback found", 0) == 0) {
                EXPECT_EQ(l.level, Log::EMERG);
            }
        }
    }
}

// ---------------------------------------------------------------- limits

TEST(QvcpConnection, AnnouncedSizesAreCappedByAuthenticationState)
{
    // The limit applies to command and data together: 8 + 65528 is exactly 65536 and passes, one
    // byte more is refused. Added in 32 bits, 8 + 0xFFFFFFFF would wrap to 7 and slip through,
    // which the 4 GiB rows would show.
    struct Row {
        const char* what;
        bool authPending;
        uint32_t cmdLen;
        uint32_t dataLen;
        bool refused;
    } rows[] = {
        {"login-sized packet before authentication", true, 8, 65536 - 8, false},
        {"one byte over the limit before authentication", true, 8, 65536 - 7, true},
        {"4 GiB announced before authentication", true, 8, 0xFFFFFFFF, true},
        {"large command alone before authentication", true, 65535, 2, true},
        {"256 MiB after authentication", false, 4, 256 * 1024 * 1024 - 4, false},
        {"4 GiB announced after authentication", false, 4, 0xFFFFFFFF, true},
    };
    for (const Row& row : rows) {
        qvtest::CaptureLog log;
        LiveConnection lc;
        // This callback does nothing because no packet is ever completed here; setting it is what
        // makes authentication pending.
        if (row.authPending)
            lc.conn->setAuthCb("external", [](const std::string&, QvcpRequest&) {});
        // Only the header is sent, so a refusal has to follow from the announced sizes, before any
        // of the data arrives.
        lc.peerWrite(header(0x0C, row.cmdLen, row.dataLen, 0, 0x02));
        if (row.refused) {
            EXPECT_TRUE(lc.waitPeerEof()) << row.what;
            EXPECT_TRUE(log.contains("Error while processing Qvcp Packet: Qvcp packet too large")) << row.what;
        } else {
            // An accepted header produces no visible event, so the test gives the loop a moment
            // and then checks that nothing was closed or logged.
            qvtest::runFor(lc.loop, 0.1);
            lc.peerDrain();
            EXPECT_FALSE(lc.peerEof) << row.what;
            EXPECT_FALSE(log.contains("Error while processing")) << row.what;
        }
    }
}

namespace {

// Large blocks are mapped separately by the allocator and counted in hblkhd, not in uordblks.
// Without that part, a reservation of many megabytes would go unnoticed.
size_t heapInUse()
{
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

} // namespace

TEST(QvcpConnection, AnnouncedLengthReservesNothingThatHasNotArrived)
{
    LiveConnection lc;
    lc.conn->setAuthenticated(true);
    // Measured once the connection exists, so that its own buffers don't count.
    const size_t before = heapInUse();
    // A peer announces 200 MiB and sends a few kilobytes.
    lc.feed(header(0x0C, 4, 200u * 1024 * 1024, 0, 0x02));
    lc.feed(toBytes("big."));
    for (int i = 0; i < 3; ++i)
        lc.feed(Bytes(4096, '7'));
    // Just 4 + 3 * 4096 = 12292 bytes have arrived. The bound leaves room for a buffer that grows
    // in steps, yet is far below the 200 MiB announced.
    EXPECT_LT(heapInUse() - before, 256u * 1024) << "reserved for data that never came";
    EXPECT_TRUE(lc.requests.empty());
}

TEST(QvcpConnection, LargePacketArrivesWhole)
{
    LiveConnection lc;
    // The odd 17 bytes keep the size from being a round multiple of a buffer, so the last read is
    // a partial one.
    Bytes data(3 * 1024 * 1024 + 17);
    // The pattern changes from byte to byte, so data lost, doubled or shifted by a few bytes fails
    // the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 31);
    Bytes p = header(0x0C, 3, static_cast<uint32_t>(data.size()), 1, 0x00);
    p.insert(p.end(), {'b', 'i', 'g'});
    p.insert(p.end(), data.begin(), data.end());
    std::thread writer([&] {
        // Blocking writes on the other thread while the loop reads.
        int fd = dup(lc.peer);
        // The duplicate shares its file status flags with lc.peer, so this makes both descriptors
        // blocking.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        size_t off = 0;
        while (off < p.size()) {
            ssize_t n = ::write(fd, p.data() + off, p.size() - off);
            if (n <= 0)
                break;
            // A write may take only part of what is offered; the next one goes on from there.
            off += static_cast<size_t>(n);
        }
        ::close(fd);
    });
    bool ok = qvtest::runUntil(lc.loop, [&] { return !lc.requests.empty(); }, 20.0);
    // The thread is joined before the assertion, because a test that returned with it still
    // running would end the whole program.
    writer.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(lc.requests[0]->getData(), data);
    EXPECT_EQ(lc.requests[0]->getFormat(), QvcpPacket::Binary);
}

TEST(QvcpConnection, LargePacketsBackToBackThroughTheSocketAreReadWholeAndInOrder)
{
    LiveConnection lc;
    std::vector<Seen> got;
    recordAndFinish(lc, got);
    // Data past the socket's buffer is read straight into the packet: it
    // must stop at the packet's end, whatever follows.
    struct Row {
        // The command "fills.buffer" has 12 letters, so with the header its packet is exactly as
        // long as the read buffer. The next row's data alone is one byte longer than that buffer,
        // and the empty last packet shows that nothing of it was swallowed by the one before.
        const char* cmd;
        size_t dataLength;
    } rows[] = {
        {"big.first", 70000},
        {"small.behind", 5},
        {"fills.buffer", Socket::readBufferSize - QvcpPacket::headerSize - 12},
        {"one.past", Socket::readBufferSize + 1},
        {"bigger", 300000},
        {"last", 0},
    };
    Bytes wire;
    std::vector<Seen> expected;
    for (const Row& row : rows) {
        std::string data(row.dataLength, '\0');
        // The length is mixed into the pattern, so bytes taken from a neighbouring packet
        // generally don't match either.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>(i * 13 + row.dataLength);
        Bytes p = packet(row.cmd, data, 7, 0x00);
        wire.insert(wire.end(), p.begin(), p.end());
        expected.push_back({row.cmd, data, 7, QvcpPacket::Binary, true, false, false, false});
    }
    lc.peerWrite(wire);
    ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return got.size() == expected.size(); }));
    // Compared inside EXPECT_TRUE so that a failure names the command instead of printing hundreds
    // of thousands of bytes.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(got[i] == expected[i]) << rows[i].cmd;
}

TEST(QvcpConnection, DataReadPastTheSocketBufferHoldsNoMoreThanHasArrived)
{
    LiveConnection lc;
    lc.conn->setAuthenticated(true);
    // 64 MiB announced through a real socket, 300 KB sent.
    Bytes p = header(0x0C, 4, 64u * 1024 * 1024, 0, 0x00);
    p.insert(p.end(), {'b', 'u', 'l', 'k'});
    p.insert(p.end(), 300000, 'x');
    const size_t before = heapInUse();
    lc.peerWrite(p);
    ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] {
        // TIOCOUTQ tells how much the peer has written that is still waiting. Zero means the
        // connection has read everything, so the heap is measured with all of the data taken in.
        int unread = 0;
        return ioctl(lc.peer, TIOCOUTQ, &unread) == 0 && unread == 0;
    }));
    // Some 300 KB are held at this point. One MiB allows for spare room in a growing buffer, but
    // not for the 64 MiB announced.
    EXPECT_LT(heapInUse() - before, 1024u * 1024) << "room made for data that has not come";
    EXPECT_TRUE(lc.requests.empty());
    lc.peerDrain();
    EXPECT_FALSE(lc.peerEof);
}

// ---------------------------------------------------------------- debug switch

namespace {

// The switch is static and so affects all connections. The destructor turns it off even when an
// assertion leaves the test early, so later tests don't run with dumps on.
struct DebugSwitch {
    DebugSwitch() { QvcpConnection::qvcp_debug = true; }
    ~DebugSwitch() { QvcpConnection::qvcp_debug = false; }
};

} // namespace

TEST(QvcpConnection, DebugDumpOfAReceivedPacketMasksSecretsAtAnyDepth)
{
    DebugSwitch on;
    qvtest::CaptureLog log;
    LiveConnection lc;
    lc.feed(packet("agent.login",
                   R"({"user":"ann","password":"hunter2","nested":{"apiKey":"k-123","list":[{"token":"t-9","id":4}]},)"
                   R"("Secret":{"deep":1}})",
                   3));
    ASSERT_EQ(lc.requests.size(), 1u);
    // The entries are joined so that the checks don't depend on how the dump is divided among log
    // calls.
    std::string dump;
    for (const auto& l : log.lines())
        dump += l.text + "\n";
    EXPECT_NE(dump.find("taskID: 3\n"), std::string::npos);
    EXPECT_NE(dump.find("Cmd: agent.login\n"), std::string::npos);
    // The packet was sent without a space after the colon, so the text found here was written anew
    // from parsed JSON.
    EXPECT_NE(dump.find("\"user\": \"ann\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"id\": 4"), std::string::npos);
    // "deep" is a key, not a value: under a secret name the whole nested object has to be hidden,
    // including its structure. "Secret" with a capital also shows that case doesn't matter there.
    for (const char* secret : {"hunter2", "k-123", "t-9", "deep"})
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret << " leaked:\n" << dump;
    // The request itself keeps the real values.
    EXPECT_NE(std::string(lc.requests[0]->getData().begin(), lc.requests[0]->getData().end()).find("hunter2"),
              std::string::npos);
}

TEST(QvcpConnection, UnparsableJsonFailsInTheDumpWithTheSwitchOnAndReachesTheHandlerWithItOff)
{
    // The header is correct and only the JSON is broken, so the decoder knows where the packet
    // ends even though its content can't be parsed.
    const Bytes bad = packet("cmd.bad", "{nope", 0);
    {
        DebugSwitch on;
        qvtest::CaptureLog log;
        LiveConnection lc;
        lc.peerWrite(bad);
        ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return log.contains("Error while processing Qvcp Packet: "); }));
        EXPECT_TRUE(log.contains("parse error"));
        EXPECT_TRUE(lc.requests.empty());
        // The packet was read whole: the connection stays usable.
        lc.peerWrite(packet("cmd.good", "{}"));
        EXPECT_TRUE(qvtest::runUntil(lc.loop, [&] { return lc.requests.size() == 1; }));
        lc.peerDrain();
        EXPECT_FALSE(lc.peerEof);
    }
    {
        LiveConnection lc;
        // Without the dump nothing in the connection parses the data, so the broken text is passed
        // on and judging it is left to the handler.
        lc.feed(bad);
        ASSERT_EQ(lc.requests.size(), 1u);
        EXPECT_EQ(lc.requests[0]->getCmd(), "cmd.bad");
    }
}

// ---------------------------------------------------------------- closing

TEST(QvcpConnection, CloseWhileTwoRequestsRunOnWorkers)
{
    LiveConnection lc;
    // Records where the disconnect callback runs, not just how often. The mutex is needed because
    // that is a worker thread in this test.
    std::vector<std::thread::id> disconnectThreads;
    std::mutex mtx;
    lc.conn->setDisconnectCb([&](QvcpConnection&) {
        std::lock_guard<std::mutex> lk(mtx);
        disconnectThreads.push_back(std::this_thread::get_id());
    });
    lc.peerWrite(concat({packet("job.one", "{}"), packet("job.two", "{}")}));
    // The default handler only records requests, so both stay open as if jobs were still working
    // on them.
    ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return lc.requests.size() == 2; }));
    lc.peerClose();
    // Closing marks open requests as aborted, which lets a running job notice that nobody waits
    // for its answer. The connection itself still counts as open.
    ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return lc.requests[0]->isAborted() && lc.requests[1]->isAborted(); }));
    EXPECT_TRUE(disconnectThreads.empty());
    EXPECT_EQ(lc.manager->openConnections(), 1u);

    std::thread first([&] { lc.conn->finish(*lc.requests[0]); });
    // One request is still open after this, so the callback must not have run yet.
    first.join();
    EXPECT_TRUE(disconnectThreads.empty());
    EXPECT_EQ(lc.manager->openConnections(), 1u);

    std::thread::id secondId;
    std::thread second([&] {
        // Stored before finish() so that it can be compared with the thread recorded by the
        // callback; the join makes both values visible here.
        secondId = std::this_thread::get_id();
        lc.conn->finish(*lc.requests[1]);
    });
    second.join();
    ASSERT_EQ(disconnectThreads.size(), 1u);
    EXPECT_EQ(disconnectThreads[0], secondId);
    // The count falls with the last finish(), but the object goes later, on the loop thread. That
    // is why the loop has to run before destroyed is set.
    EXPECT_EQ(lc.manager->openConnections(), 0u);
    EXPECT_TRUE(qvtest::runUntil(lc.loop, [&] { return lc.destroyed.load(); }));
    // Destroying the connection must not call the disconnect callback a second time.
    EXPECT_EQ(disconnectThreads.size(), 1u);
}

TEST(QvcpConnection, CloseInTheMiddleOfAPacketDisconnectsAtOnce)
{
    LiveConnection lc;
    int disconnects = 0;
    lc.conn->setDisconnectCb([&](QvcpConnection&) { ++disconnects; });
    Bytes p = packet("half.sent", "{\"k\":1}");
    // 20 bytes are the header and the first four letters of the command. No request has been
    // dispatched, so there is nothing the close would have to wait for.
    lc.peerWrite(Bytes(p.begin(), p.begin() + 20));
    qvtest::runFor(lc.loop, 0.05);
    lc.peerClose();
    ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return lc.destroyed.load(); }));
    EXPECT_EQ(disconnects, 1);
    EXPECT_TRUE(lc.requests.empty());
}

TEST(QvcpConnection, PacketAndEndOfStreamInOneReadDisconnectOnce)
{
    LiveConnection lc;
    int disconnects = 0;
    int handled = 0;
    lc.conn->setDisconnectCb([&](QvcpConnection&) { ++disconnects; });
    lc.conn->setRequestCompleteCb([&](QvcpRequest& r) {
        ++handled;
        lc.conn->finish(r);
    });
    lc.peerWrite(packet("last.words", "{}"));
    ::shutdown(lc.peer, SHUT_WR);
    // The close and the finish() of the last request both look like the moment to disconnect; only
    // one of them may do it.
    ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return lc.destroyed.load(); }));
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(disconnects, 1);
}

// Regression: with an inline packet and a job-queue packet arriving together
// with the end of the stream, finishing the first one disconnected the
// connection while the second was still to be read, and the worker then used
// a destroyed connection.
TEST(QvcpConnection, InlineAndQueuedPacketsWithEndOfStreamKeepTheConnectionForTheWorker)
{
    LiveConnection lc;
    int disconnects = 0;
    // The address is kept beyond the callback, as a job queue would. It stays valid because the
    // request has not been finished.
    QvcpRequest* queued = nullptr;
    lc.conn->setDisconnectCb([&](QvcpConnection&) { ++disconnects; });
    lc.conn->setRequestCompleteCb([&](QvcpRequest& r) {
        if (r.getCmd() == "inline")
            lc.conn->finish(r);
        else
            queued = &r;
    });
    lc.peerWrite(concat({packet("inline", "{}"), packet("queued", "{}")}));
    ::shutdown(lc.peer, SHUT_WR);
    ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return queued && queued->isAborted(); }));
    // Gives the loop the chance to destroy the connection too early, which the next checks would
    // then show.
    qvtest::runFor(lc.loop, 0.05);
    EXPECT_EQ(disconnects, 0);
    EXPECT_FALSE(lc.destroyed.load());
    EXPECT_EQ(lc.manager->openConnections(), 1u);
    std::thread worker([&] {
        QvcpRequest& r = *queued;
        EXPECT_EQ(r.getCmd(), "queued");
        lc.conn->finish(r);
    });
    worker.join();
    EXPECT_TRUE(qvtest::runUntil(lc.loop, [&] { return lc.destroyed.load(); }));
    EXPECT_EQ(disconnects, 1);
}

// Regression: the socket closes on the end of the stream before it hands
// over the bytes it read with it. A worker finishing the last request in
// that gap disconnected the connection, and the late bytes then became a
// request of a connection already marked for destruction.
TEST(QvcpConnection, BytesHandedOverAfterTheDisconnectMakeNoRequest)
{
    LiveConnection lc;
    int disconnects = 0;
    lc.conn->setDisconnectCb([&](QvcpConnection&) { ++disconnects; });
    lc.peerWrite(packet("job.one", "{}"));
    ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return lc.requests.size() == 1; }));
    lc.peerClose();
    ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return lc.requests[0]->isAborted(); }));
    std::thread worker([&] { lc.conn->finish(*lc.requests[0]); });
    worker.join();
    // From here on the connection is marked for destruction, but the loop hasn't run since, so the
    // object still exists and can be fed.
    ASSERT_EQ(disconnects, 1);

    const Bytes late = packet("late.cmd", "{}");
    // The late bytes are reported as consumed although they are thrown away, so the caller isn't
    // left holding unread input.
    EXPECT_EQ(lc.feed(late), late.size());
    EXPECT_EQ(lc.requests.size(), 1u) << "a request was made for a connection on its way out";
    EXPECT_TRUE(qvtest::runUntil(lc.loop, [&] { return lc.destroyed.load(); }));
    EXPECT_EQ(disconnects, 1);
}

TEST(QvcpConnection, SendReportsAClosedSocket)
{
    LiveConnection lc;
    EXPECT_EQ(lc.conn->send(QvcpPacket("ping", json::object())), 0);
    auto got = lc.answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cmd, "ping");
    // Starts at a value that send() isn't expected to return, so a callback that didn't run can't
    // pass for one that did.
    int afterClose = -1;
    // The callback still gets a usable connection object whose socket is closed: send() answers 1
    // there instead of failing in some other way.
    lc.conn->setDisconnectCb([&](QvcpConnection& c) { afterClose = c.send(QvcpPacket("late", json::object())); });
    lc.peerClose();
    ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return lc.destroyed.load(); }));
    EXPECT_EQ(afterClose, 1);
}

TEST(QvcpConnection, LargePacketsArriveAsTheyWereWhenSentThoughTheSenderChangesThemAtOnce)
{
    // More than the socket pair holds, so that the rest of each packet waits
    // in the output after send() has returned.
    const size_t size = 600000;
    const Bytes a(size, 'A'), b(size, 'B');
    // A lent packet stays with the caller, so what the socket can't take at once has to be copied
    // before send() returns. A packet handed over gives its storage away, and no copy is needed.
    enum How { LentOnTheLoop, LentFromAnotherThread, HandedOverOnTheLoop };
    for (How how : {LentOnTheLoop, LentFromAnotherThread, HandedOverOnTheLoop}) {
        SCOPED_TRACE(how);
        LiveConnection lc;
        auto sendBoth = [&] {
            QvcpPacket bulk("bulk", Bytes(a));
            if (how == HandedOverOnTheLoop) {
                EXPECT_EQ(lc.conn->send(std::move(bulk)), 0);
                // The data was moved out rather than copied, so the sender's packet is left empty.
                EXPECT_TRUE(bulk.getData().empty());
                EXPECT_EQ(lc.conn->send(QvcpPacket("bulk", Bytes(b))), 0);
                return;
            }
            // What waits unsent must not point into this packet: its bytes are replaced right
            // below, and the packet is destroyed when the lambda returns.
            lc.conn->send(bulk);
            // Overwrites the same storage, then frees it.
            bulk.setData(b);
            lc.conn->send(bulk);
        };
        if (how == LentFromAnotherThread) {
            // Joined before the loop runs again, so the packet is long gone when the remaining
            // bytes are written.
            std::thread(sendBoth).join();
        } else {
            // Sending from a request handler puts both sends on the loop thread, in the middle of
            // a read.
            lc.conn->setRequestCompleteCb([&](QvcpRequest& r) {
                sendBoth();
                lc.conn->finish(r);
            });
            lc.peerWrite(packet("go", "{}"));
        }
        auto got = lc.answers(2);
        ASSERT_EQ(got.size(), 2u);
        // With one packet all 'A' and the other all 'B', a single byte of the wrong packet makes
        // the comparison fail.
        EXPECT_TRUE(got[0].data == std::string(a.begin(), a.end()));
        EXPECT_TRUE(got[1].data == std::string(b.begin(), b.end()));
    }
}

// Programs hold their peer's connection as a plain connection (the agent's
// panel client) and send packets through the generic interface; the bytes
// must be those of a packet sent as a packet, whatever its size and thread.
TEST(QvcpConnection, PacketSentThroughTheGenericInterfaceHasThePacketsBytes)
{
    struct Case {
        const char* what;
        size_t dataSize;
        bool fromAnotherThread;
    };
    const Case cases[] = {
        {"empty data, loop thread", 0, false},
        {"small, loop thread", 40, false},
        {"small, another thread", 40, true},
        {"at the small packets' limit and beyond it", 16384, false},
        {"large, another thread (rest queued)", 600000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LiveConnection lc;
        QvcpPacket sent("QV.cron.update.status", Bytes(c.dataSize, 'x'));
        // Four different bytes, so a wrong byte order would show. The flags set below differ from
        // those of a plain final packet, so losing them on one path would show too.
        sent.setTaskId(0xA1B2C3D4);
        sent.setFinal(false);
        sent.setStream(true);
        auto sendBoth = [&] {
            // 2 once a megabyte waits for the peer: queued all the same.
            EXPECT_NE(lc.conn->send(static_cast<const SerializableInterface&>(sent)), 1);
            // Here the packet overload is chosen, while the cast above picks the generic one. The
            // same packet goes out both ways and the results are compared.
            EXPECT_NE(lc.conn->send(sent), 1);
        };
        if (c.fromAnotherThread)
            std::thread(sendBoth).join();
        else
            sendBoth();
        auto got = lc.answers(2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].flags, 0x0A); // version 1, stream, not final
        EXPECT_EQ(got[1].flags, 0x0A);
        EXPECT_EQ(got[0].fmtByte, got[1].fmtByte);
        EXPECT_EQ(got[0].taskId, 0xA1B2C3D4u);
        EXPECT_EQ(got[1].taskId, 0xA1B2C3D4u);
        EXPECT_EQ(got[0].cmd, "QV.cron.update.status");
        EXPECT_EQ(got[1].cmd, "QV.cron.update.status");
        EXPECT_TRUE(got[0].data == std::string(c.dataSize, 'x'));
        EXPECT_TRUE(got[1].data == got[0].data);
        // Both packets have been taken out by now, so anything left would be bytes that one of the
        // two paths sent in excess.
        EXPECT_TRUE(lc.received.empty()) << lc.received.size() << " bytes beyond the two packets";
    }
}

// Both ends of the pair were made by this process, so the peer's credentials are its own. They are
// checked on the connection and again on a request, which a handler can ask without knowing the
// connection.
TEST(QvcpConnection, PeerCredentialsOfAUnixPeer)
{
    LiveConnection lc;
    EXPECT_EQ(lc.conn->getPeerPid(), static_cast<int32_t>(getpid()));
    EXPECT_EQ(lc.conn->getPeerUid(), static_cast<int32_t>(getuid()));
    EXPECT_EQ(lc.conn->getPeerGid(), static_cast<int32_t>(getgid()));
    lc.feed(packet("who", "{}"));
    ASSERT_EQ(lc.requests.size(), 1u);
    EXPECT_EQ(lc.requests[0]->getPeerPid(), static_cast<int32_t>(getpid()));
    EXPECT_EQ(lc.requests[0]->getPeerUid(), static_cast<int32_t>(getuid()));
}

// Regression: a callback failure ended the read pass, so a packet that had
// arrived in the same read behind the refused one waited until the peer sent
// something more, which a peer waiting for its answer never does.
TEST(QvcpConnection, FailingCallbackDoesNotStallThePacketsBehindIt)
{
    struct Row {
        const char* what;
        // Throwing an int checks the path for things not derived from std::exception, which have
        // no message to log.
        std::function<void()> thrower;
        const char* line;
    } rows[] = {
        {"standard exception", [] { throw std::runtime_error("refused"); },
         "Error while processing Qvcp Packet: refused"},
        {"anything else", [] { throw 7; }, "Error while processing Qvcp Packet: unknown exception"},
    };
    for (const Row& row : rows) {
        qvtest::CaptureLog log;
        LiveConnection lc;
        int disconnects = 0;
        std::vector<std::string> handled;
        lc.conn->setDisconnectCb([&](QvcpConnection&) { ++disconnects; });
        lc.conn->setRequestCompleteCb([&](QvcpRequest& r) {
            // The throw comes before finish(), so the connection has to finish the failed request
            // itself.
            if (r.getCmd() == "bad")
                row.thrower();
            handled.push_back(r.getCmd());
            lc.conn->finish(r);
        });
        // The packet after the failing one waits in the same read.
        lc.peerWrite(concat({packet("bad", "{}"), packet("good", "{}")}));
        ASSERT_TRUE(qvtest::runUntil(lc.loop, [&] { return handled.size() == 1; })) << row.what;
        EXPECT_EQ(handled[0], "good");
        EXPECT_TRUE(log.has(row.line)) << row.what;
        lc.peerDrain();
        // A failing handler costs only its own request: the packet behind it has been handled and
        // the link stays up.
        EXPECT_FALSE(lc.peerEof) << row.what;
        // The failed request was finished: closing cleans up.
        lc.peerClose();
        EXPECT_TRUE(qvtest::runUntil(lc.loop, [&] { return lc.destroyed.load(); })) << row.what;
        EXPECT_EQ(disconnects, 1) << row.what;
    }
}

TEST(QvcpConnection, PeerThatDoesNotAuthenticateInTimeIsClosed)
{
    // The time-out is static and shared by all connections, so it is put back even when the test
    // ends early.
    struct Restore {
        ~Restore() { QvcpConnection::setAuthTimeout(QvcpConnection::defaultAuthTimeout); }
    } restore;
    // Set before the connection is created, so that the shorter limit applies to it.
    QvcpConnection::setAuthTimeout(1);
    qvtest::CaptureLog log(Log::INFO);
    LiveConnection lc;
    lc.conn->setAuthCb("service", [&](const std::string&, QvcpRequest& r) { lc.conn->finish(r); });
    // Stops in the middle of its login packet.
    Bytes login = packet("a.login", "{\"user\":\"x\"}");
    // The packet has 16 + 7 + 12 = 35 bytes, so 17 are sent: the header and one letter of the
    // command. The login is never complete, its callback doesn't run, and only the timer can end
    // the connection.
    login.resize(login.size() / 2);
    lc.peerWrite(login);
    EXPECT_TRUE(lc.waitPeerEof(5.0));
    EXPECT_TRUE(log.contains("no authentication within 1 seconds"));
    EXPECT_TRUE(qvtest::runUntil(lc.loop, [&] { return lc.destroyed.load(); }));
}

TEST(QvcpConnection, AuthenticatedPeerOutlivesTheAuthenticationTimeOut)
{
    struct Restore {
        ~Restore() { QvcpConnection::setAuthTimeout(QvcpConnection::defaultAuthTimeout); }
    } restore;
    QvcpConnection::setAuthTimeout(1);
    LiveConnection lc;
    lc.conn->setAuthCb("service", [&](const std::string&, QvcpRequest& r) {
        // Authentication is granted before the request is finished, as a real login handler would
        // do; from then on the time-out must not close the link.
        lc.conn->setAuthenticated(true);
        lc.conn->finish(r);
    });
    lc.conn->setRequestCompleteCb([&](QvcpRequest& r) {
        lc.conn->send(QvcpPacket("pong"));
        lc.conn->finish(r);
    });
    lc.peerWrite(packet("a.login", "{}"));
    // More than twice the limit of one second, so a timer left armed would have fired by now.
    qvtest::runFor(lc.loop, 2.2);
    lc.peerWrite(packet("ping", "{}"));
    auto got = lc.answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cmd, "pong");
    EXPECT_FALSE(lc.peerEof);
}

// Checks that a peer can't make the connection pile up answers without end: once enough output is
// waiting, reading has to stop, and in turn the peer's own writes get stuck.
TEST(QvcpConnection, PeerThatDoesNotReadIsNotReadEither)
{
    LiveConnection lc;
    lc.conn->setAuthCb("service", [&](const std::string&, QvcpRequest& r) {
        lc.conn->setAuthenticated(true);
        lc.conn->finish(r);
    });
    const std::string big(1024, 'a');
    lc.conn->setRequestCompleteCb([&](QvcpRequest& r) {
        QvcpPacket answer("answer");
        answer.setData(big);
        lc.conn->send(answer);
        lc.conn->finish(r);
    });
    lc.peerWrite(packet("a.login", "{}"));
    // Requests whose answers the peer never reads.
    Bytes requests;
    for (int i = 0; i < 2048; ++i) {
        // Each request is 16 + 1 + 83 = 100 bytes and brings an answer of over 1000, so reading
        // all 8 MiB would leave more than 80 MB of answers waiting.
        Bytes p = packet("x", std::string(83, 'd'));
        requests.insert(requests.end(), p.begin(), p.end());
    }
    const size_t total = 8u * 1024 * 1024;
    size_t written = 0;
    size_t off = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    qvtest::runUntil(
        lc.loop,
        [&] {
            for (;;) {
                ssize_t n = ::send(lc.peer, requests.data() + off, requests.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n <= 0)
                    break;
                written += static_cast<size_t>(n);
                // The block of requests is sent round and round. Going on from the exact byte
                // after a partial send keeps the packets whole in the stream.
                off = (off + static_cast<size_t>(n)) % requests.size();
                lastProgress = std::chrono::steady_clock::now();
                if (written >= total)
                    return true;
            }
            // A full second without a byte accepted is taken as the sign that reading has stopped.
            // Reaching the total instead means it never did, and the last check then fails.
            return std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(1);
        },
        20.0);
    // The answers to what the buffers hold wait; the rest is not read.
    EXPECT_LT(written, total / 2);
}

TEST(QvcpConnection, PeerTextCannotForgeLogLines)
{
    qvtest::CaptureLog log(Log::DEBUG);
    LiveConnection lc;
    // With no callback set, the command name, which the peer chose, ends up in a log message.
    lc.conn->setRequestCompleteCb({});
    lc.feed(packet("a\r\n<0> EMERG forged", "{}"));
    bool mentioned = false;
    for (const auto& line : log.lines()) {
        // Each captured entry must be free of raw line breaks, as one of them would let the rest
        // of the name appear as a log line of its own.
        EXPECT_EQ(line.text.find_first_of("\r\n"), std::string::npos) << line.text;
        // The CR and LF arrive in the log as the visible text \x0d\x0a; the rest of the name is
        // kept, so the entry still shows what was sent.
        mentioned = mentioned || line.text == "No callback found for 'a\\x0d\\x0a<0> EMERG forged'";
    }
    EXPECT_TRUE(mentioned);
}

} // namespace qvcpconnection_test
