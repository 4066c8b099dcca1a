/*
 * Checks packets from construction to the bytes on the wire: header layout, length limits, JSON
 * text, answers, task IDs and the debug dump. Wire checks drain a queue into plain bytes, so
 * different ways of serialising can be compared directly. The global allocation functions are
 * replaced for the whole program, because one test counts large allocations. That counter moves
 * only while countLarge is on, so the other tests just pass through to malloc and free.
 */
#include "libtessel/Socket/Qvcp/QvcpPacket.h"

#include "SocketTestSupport.h"
#include "qvcp_helpers/QvcpTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>

namespace {

// Counts large allocations while switched on: serialising must size its
// buffer once instead of letting it grow while it is filled.
std::atomic<bool> countLarge{false};
// Atomic because the replaced operator new serves every thread of the program.
std::atomic<int> largeAllocations{0};
// 1048576 bytes: well below the 10000000 bytes of data in the measured packet, so its buffer
// counts while small bookkeeping blocks do not.
constexpr std::size_t largeSize = 1 << 20;

} // namespace

void* operator new(std::size_t size)
{
    // The switch alone decides in the normal case, and nothing here may allocate, or operator new
    // would call itself.
    if (countLarge.load(std::memory_order_relaxed) && size >= largeSize)
        ++largeAllocations;
    // malloc(0) may return null, which would be taken for exhausted memory below, so a request for
    // 0 bytes asks for 1.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// The library also allocates through the nothrow form, which the plain
// delete below must be able to release: it goes through the same malloc.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        // Calling the throwing form keeps these allocations in the count. Its bad_alloc must be
        // caught here, since an exception leaving a noexcept function ends the program.
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

// The replaced operator new above allocates with malloc, so free is the
// matching release; the compiler cannot see the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept
{
    std::free(p);
}

// The compiler may choose this sized form when it knows the size, so it must release to the same
// heap as the plain one.
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop

using nlohmann::json;
using qvcptest::Bytes;

namespace {

// Uses a fresh queue on each call, so the result holds the bytes of this one packet and nothing
// queued earlier.
Bytes serialized(const QvcpPacket& p)
{
    ChunkQueue q;
    p.serialize(q);
    return qvcptest::toBytes(qvcptest::drain(q));
}

// Works on its own copy and returns it, which lets a table row build a fully flagged packet in one
// expression.
QvcpPacket withFlags(QvcpPacket p, bool final, bool stream, bool response, bool compressed,
                     QvcpPacket::Format fmt, unsigned taskId)
{
    p.setFinal(final);
    p.setStream(stream);
    p.setResponse(response);
    p.setCompressed(compressed);
    p.setFormat(fmt);
    p.setTaskId(taskId);
    return p;
}

struct WireCase {
    const char* what;
    QvcpPacket packet;
    Bytes expected;
};

} // namespace

TEST(QvcpPacket, SerialisesByteExact)
{
    using qvcptest::concat;
    using qvcptest::toBytes;
    // The rows show the 16 header bytes: byte 0 has version bits 0x08, 0x04 for final and the low
    // two bits for stream and response. Bytes 2 and 3 are the command length, 4 to 7 the data
    // length, 8 to 11 the task ID, low byte first. Byte 12 has the compressed flag in bit 0 and
    // the format above it: 0x15 is cut to 5, which shifted by one gives 0x0A. Data length 70000 is
    // 0x11170, hence 0x70, 0x11, 0x01, 0. Command and data follow without a separator.
    const WireCase cases[] = {
        {"hello with empty object and task 7",
         [] {
             QvcpPacket p("cli.helo", json::object());
             p.setTaskId(7);
             return p;
         }(),
         concat({{0x0C, 0, 0x08, 0, 0x02, 0, 0, 0, 0x07, 0, 0, 0, 0x02, 0, 0, 0}, toBytes("cli.helo"), toBytes("{}")})},
        {"empty command, no data: header only", QvcpPacket(""), {0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0}},
        {"all flags, binary, compressed, big task id",
         withFlags(QvcpPacket("x", Bytes{1, 2, 3}), true, true, true, true, QvcpPacket::Binary, 0xA1B2C3D4),
         {0x0F, 0, 1, 0, 3, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1, 0x01, 0, 0, 0, 'x', 1, 2, 3}},
        {"no flags: version bits alone",
         withFlags(QvcpPacket("ab"), false, false, false, false, QvcpPacket::Json, 0),
         {0x08, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 'a', 'b'}},
        {"format beyond four bits is cut to them",
         withFlags(QvcpPacket("a"), true, false, false, false, static_cast<QvcpPacket::Format>(0x15), 0),
         {0x0C, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0, 'a'}},
        {"version member never reaches the wire", QvcpPacket("v", 5),
         {0x0C, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 'v'}},
        {"command length 300 little-endian", QvcpPacket(std::string(300, 'c')),
         concat({{0x0C, 0, 0x2C, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0}, Bytes(300, 'c')})},
        {"data length 70000 little-endian", QvcpPacket("d", Bytes(70000, 0x55)),
         concat({{0x0C, 0, 1, 0, 0x70, 0x11, 0x01, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 'd'}, Bytes(70000, 0x55)})},
    };
    for (const WireCase& c : cases)
        EXPECT_EQ(serialized(c.packet), c.expected) << c.what;
}

TEST(QvcpPacket, SerialisesAsOneChunkInOneWrite)
{
    QvcpPacket p("bulk", Bytes(100000, 7));
    ChunkQueue q;
    p.serialize(q);
    // 16 header bytes, 4 for "bulk" and the data.
    EXPECT_EQ(q.size(), 16u + 4 + 100000);
    qvcptest::MemoryWriter w;
    qvcptest::drain(q, &w);
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(w.lastIovCount, 1);
    // const and self-contained: the same packet goes out twice identically.
    EXPECT_EQ(serialized(p), serialized(p));
}

TEST(QvcpPacket, LargePacketIsBuiltInOneAllocation)
{
    QvcpPacket p("mail.list.status", Bytes(10 * 1000 * 1000, '7'));
    ChunkQueue q;
    // The packet's own 10 MB already exist, so only what serialize allocates is counted. A buffer
    // growing by steps would pass the 1 MiB mark several times and give more than 1.
    largeAllocations = 0;
    countLarge = true;
    p.serialize(q);
    countLarge = false;
    EXPECT_EQ(largeAllocations.load(), 1);
    EXPECT_EQ(q.size(), 16u + 16 + 10 * 1000 * 1000);
}

TEST(QvcpPacket, RefusesLengthsTheHeaderCannotCarry)
{
    ChunkQueue q;
    // The command length has two bytes, so 65535 is the largest that fits and 65536 would wrap to
    // 0. The refusal must come before anything is queued, or the peer would receive half a packet.
    EXPECT_THROW(QvcpPacket(std::string(65536, 'c')).serialize(q), std::length_error);
    EXPECT_TRUE(q.empty());
    QvcpPacket fits(std::string(65535, 'c'));
    fits.serialize(q);
    EXPECT_EQ(q.size(), 16u + 65535);
}

TEST(QvcpPacket, JsonIsCompactSortedAndUnescapedUtf8)
{
    // The keys are given out of order on purpose: objects come out sorted at both levels, while
    // the array keeps its order and the space inside "x y" survives.
    json value = {{"zeta", {{"b", 1}, {"a", json::array({1, "x y"})}}}, {"alpha", "gr\xC3\xBC\xC3\x9F"}, {"mid", nullptr}};
    QvcpPacket p("cmd", value);
    const std::string text(p.getData().begin(), p.getData().end());
    EXPECT_EQ(text, "{\"alpha\":\"gr\xC3\xBC\xC3\x9F\",\"mid\":null,\"zeta\":{\"a\":[1,\"x y\"],\"b\":1}}");
}

TEST(QvcpPacket, InvalidUtf8InJsonIsAnError)
{
    json bad = {{"name", std::string("\xFF\xFE")}};
    EXPECT_THROW(QvcpPacket("cmd", bad), json::type_error);
    QvcpPacket p("cmd", json{{"kept", true}});
    // The conversion fails before the old data is replaced, so the packet stays usable with its
    // previous content.
    EXPECT_THROW(p.setData(bad), json::type_error);
    EXPECT_EQ(std::string(p.getData().begin(), p.getData().end()), "{\"kept\":true}");
}

TEST(QvcpPacket, LentAndTakenDataGiveTheBytesOfSerialize)
{
    // Around the size from which the data becomes a chunk of its own.
    for (size_t size : {size_t(0), size_t(1), size_t(2047), size_t(2048), size_t(70000)}) {
        Bytes data(size);
        // The value wraps at 256, so index 37 gives 259 and is stored as 3. Neighbouring bytes
        // differ, which makes shifted or swapped data visible.
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<unsigned char>(i * 7);
        QvcpPacket p("bench.x.status", Bytes(data));
        p.setTaskId(99);
        p.setFormat(QvcpPacket::Binary);
        const Bytes expected = serialized(p);

        ChunkQueue lent;
        // The packet stays alive and unchanged until the queue is drained, and its data must still
        // be complete afterwards.
        p.serializeTransient(lent);
        EXPECT_EQ(qvcptest::toBytes(qvcptest::drain(lent)), expected) << size;
        EXPECT_EQ(p.getData(), data) << size;

        ChunkQueue taken;
        // Comes last, because the packet's data is given up here and is not read again in this
        // round.
        p.serializeTaking(taken);
        EXPECT_EQ(qvcptest::toBytes(qvcptest::drain(taken)), expected) << size;
    }
}

TEST(QvcpPacket, SetDataKeepsTheFormat)
{
    QvcpPacket p("cmd");
    EXPECT_EQ(p.getFormat(), QvcpPacket::Json);
    p.setData(json{{"a", 1}});
    EXPECT_EQ(p.getFormat(), QvcpPacket::Json);
    p.setFormat(QvcpPacket::Binary);
    // Setting JSON data does not switch the format back to Json; a caller that changes the kind of
    // data has to set the format itself.
    p.setData(json{{"a", 2}});
    EXPECT_EQ(p.getFormat(), QvcpPacket::Binary);
    p.setData(std::string("raw"));
    EXPECT_EQ(p.getFormat(), QvcpPacket::Binary);
    EXPECT_EQ(p.getData(), (Bytes{'r', 'a', 'w'}));
}

TEST(QvcpPacket, ConstructorDefaults)
{
    QvcpPacket p("cmd", Bytes{1, 2});
    EXPECT_TRUE(p.getFinal());
    EXPECT_FALSE(p.getStream());
    EXPECT_FALSE(p.getResponse());
    EXPECT_FALSE(p.getCompressed());
    EXPECT_EQ(p.getTaskId(), 0u);
    // Json is the default even for raw bytes, so binary data needs an explicit setFormat.
    EXPECT_EQ(p.getFormat(), QvcpPacket::Json);
    EXPECT_FALSE(p.isAborted());
}

TEST(QvcpPacket, AnswerCarriesTaskIdAndStatusName)
{
    QvcpPacket request("cli.execute", json::object(), 1);
    request.setTaskId(77);
    // Each flag and the format are set to the opposite of their defaults, so anything but the task
    // ID leaking into the answer would show.
    request.setStream(true);
    request.setResponse(true);
    request.setCompressed(true);
    request.setFinal(false);
    request.setFormat(QvcpPacket::Binary);
    QvcpPacket answer(request, json{{"success", true}}, ".status");
    EXPECT_EQ(answer.getTaskId(), 77u);
    EXPECT_EQ(answer.getCmd(), "cli.execute.status");
    EXPECT_TRUE(answer.getFinal());
    EXPECT_FALSE(answer.getStream());
    EXPECT_FALSE(answer.getResponse());
    EXPECT_FALSE(answer.getCompressed());
    EXPECT_EQ(answer.getFormat(), QvcpPacket::Json);
    EXPECT_EQ(std::string(answer.getData().begin(), answer.getData().end()), "{\"success\":true}");
}

TEST(QvcpPacket, ComparesByIdentity)
{
    QvcpPacket a("same", json{{"k", 1}});
    QvcpPacket b("same", json{{"k", 1}});
    EXPECT_TRUE(a == a);
    EXPECT_FALSE(a == b);
    QvcpPacket copy(a);
    // Even an exact copy is a different packet to operator==; equal content has to be compared
    // through the bytes.
    EXPECT_FALSE(copy == a);
    EXPECT_EQ(serialized(copy), serialized(a));
}

TEST(QvcpPacket, RandomTaskIdsAreNonZeroAndSpread)
{
    std::set<unsigned> seen;
    bool high = false;
    for (int i = 0; i < 200; ++i) {
        QvcpPacket p("cmd");
        p.setRandomTaskId();
        EXPECT_NE(p.getTaskId(), 0u);
        seen.insert(p.getTaskId());
        high |= p.getTaskId() >= 0x80000000u;
    }
    // One repeated value is tolerated: 200 even draws from 32 bits form 19900 pairs, so a single
    // repeat is already rare, at about 5 in a million.
    EXPECT_GE(seen.size(), 199u);
    // At least one ID must use the top bit, which shows that the range is not cut to 31 bits.
    EXPECT_TRUE(high);
}

TEST(QvcpPacket, DumpOfALocalPacket)
{
    qvtest::CaptureLog log;
    QvcpPacket p("policy.get", json{{"password", "hunter2"}});
    p.setTaskId(12);
    p.setFormat(QvcpPacket::Binary);
    p.logDump();
    std::vector<std::string> texts;
    for (const auto& l : log.lines()) {
        EXPECT_EQ(l.level, Log::DEBUG);
        texts.push_back(l.text);
    }
    const std::vector<std::string> expected = {
        "-=-=-=-=-= Headers =-=-=-=-=-", "final: true", "stream: false", "response: false", "taskID: 12",
        "format: binary", "compressed: false", "-=-=-=-=-= Payload =-=-=-=-=-", "Cmd: policy.get",
        // Built locally: no announced length, so the data is not shown.
        "Data: ~none~", "-=-=-=-=-= Packet End =-=-=-=-=-"};
    // Compares the whole list, so order matters and an additional line, such as one with the
    // payload, would fail too.
    EXPECT_EQ(texts, expected);
}

TEST(QvcpPacket, DumpOfAnUnknownFormatStopsAfterTheTaskId)
{
    qvtest::CaptureLog log;
    QvcpPacket p("cmd");
    p.setFormat(static_cast<QvcpPacket::Format>(9));
    EXPECT_THROW(p.logDump(), std::out_of_range);
    // The title, final, stream, response and taskID lines are out before the format name is looked
    // up and throws.
    EXPECT_EQ(log.lines().size(), 5u);
}
