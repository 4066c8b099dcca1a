/*
 * Checks how a packet is written to and read from the wire, and how its payload converts to and
 * from JSON. Outgoing packets are serialized into a queue that drains into an in-memory writer, so
 * tests compare exact bytes. Incoming frames go the other way: parseHeader first, then
 * reservePayload and parsePayload until the declared length has arrived. The tests need no socket
 * and share no state.
 */
#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Socket/Http/WebsocketPacket.h"
#include "libtessel/Socket/WriterInterface.h"
#include "libtessel/Util/JsonInput.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <string>
#include <vector>

namespace websocketpacket_test {

namespace {

using Bytes = std::vector<unsigned char>;

// Takes everything offered in one call, so a short write never occurs and the collected bytes are
// exactly what the queue sent.
class CollectWriter : public WriterInterface {
public:
    ssize_t write(const void* data, size_t length) override
    {
        const auto* p = static_cast<const unsigned char*>(data);
        out.insert(out.end(), p, p + length);
        return static_cast<ssize_t>(length);
    }
    ssize_t writev(const struct iovec* iov, int count) override
    {
        ssize_t total = 0;
        for (int i = 0; i < count; ++i)
            total += write(iov[i].iov_base, iov[i].iov_len);
        return total;
    }
    ssize_t sendfile(int, off_t, size_t) override
    {
        // Refusing here means that a queue resorting to sendfile ends the loop in wire() early,
        // and the missing bytes show up in the comparison.
        errno = EINVAL;
        return -1;
    }
    Bytes out;
};

Bytes wire(const WebsocketPacket& packet)
{
    ChunkQueue queue;
    packet.serialize(queue);
    CollectWriter writer;
    // One send need not empty the queue, hence the loop. An error ends it, as a queue that cannot
    // progress would otherwise spin forever; the caller then gets the bytes written so far.
    while (!queue.empty())
        if (queue.send(writer) < 0)
            break;
    return writer.out;
}

// A packet as the connection creates it for input.
class InPacket : public WebsocketPacket {
public:
    InPacket()
        : WebsocketPacket(TEXT)
    {
        // Starts out false so that a later true from isFin() can only come from the parsed header.
        fin = false;
    }
};

TEST(WebsocketPacket, LengthFormsOnTheWire)
{
    struct Row {
        size_t size;
        Bytes header; // after the first byte
    };
    // Sizes sit on both sides of each switch: 125 still fits the length byte, 126 needs the 16-bit
    // form and 65536 the 64-bit one. Lengths are big-endian: 70000 is 0x011170, hence the final
    // 0x01, 0x11, 0x70.
    const std::vector<Row> rows = {
        {0, {0x00}},
        {125, {125}},
        {126, {126, 0x00, 126}},
        {65535, {126, 0xff, 0xff}},
        {65536, {127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
        {70000, {127, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        WebsocketPacket p(WebsocketPacket::BINARY);
        Bytes payload(r.size);
        for (size_t i = 0; i < r.size; ++i)
            payload[i] = static_cast<unsigned char>(i * 7);
        p.setData(payload);
        Bytes w = wire(p);
        // Must be fatal, since the iterator ranges below would run past the end of a shorter
        // result.
        ASSERT_EQ(w.size(), 1 + r.header.size() + r.size);
        // FIN (0x80) plus the binary opcode 2.
        EXPECT_EQ(w[0], 0x82);
        EXPECT_EQ(Bytes(w.begin() + 1, w.begin() + 1 + static_cast<long>(r.header.size())), r.header);
        EXPECT_EQ(Bytes(w.begin() + 1 + static_cast<long>(r.header.size()), w.end()), payload);
    }
}

TEST(WebsocketPacket, WrittenFramesAreNeverMasked)
{
    WebsocketPacket p(WebsocketPacket::TEXT);
    const unsigned char key[4] = {1, 2, 3, 4};
    p.setMask(key);
    p.isFin(false);
    p.setData(std::string("abc"));
    EXPECT_TRUE(p.isMasked());
    // 0x01 is the text opcode without FIN. 0x03 is the bare length: with masking it would be 0x83,
    // followed by the key and altered payload bytes.
    EXPECT_EQ(wire(p), (Bytes{0x01, 0x03, 'a', 'b', 'c'}));
}

TEST(WebsocketPacket, HeaderIsConsumedOnlyWhenWhole)
{
    struct Row {
        const char* what;
        Bytes header;
        uint64_t len;
        bool masked;
    };
    // The second byte holds the mask bit and the length form: 0xfe is 0x80 | 126, so two length
    // bytes follow (0x0100 = 256) and then the four key bytes, eight in total.
    const std::vector<Row> rows = {
        {"short, unmasked", {0x81, 0x05}, 5, false},
        {"short, masked", {0x81, 0x85, 1, 2, 3, 4}, 5, true},
        {"16-bit", {0x82, 0xfe, 0x01, 0x00, 9, 9, 9, 9}, 256, true},
        {"64-bit", {0x82, 0xff, 0, 0, 0, 1, 0, 0, 0, 0, 9, 9, 9, 9}, 1ull << 32, true},
        {"64-bit with the top bit", {0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 1}, (1ull << 63) | 1, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        InPacket p;
        // The same packet sees every shorter prefix first. Each must return 0 and leave the length
        // untouched, so a caller can simply retry once more bytes are there.
        for (size_t have = 0; have < r.header.size(); ++have)
            ASSERT_EQ(p.parseHeader(r.header.data(), have), 0u) << have;
        EXPECT_EQ(p.getLen(), 0u);
        // Trailing payload bytes are not part of the header.
        Bytes more = r.header;
        more.push_back(0xaa);
        EXPECT_EQ(p.parseHeader(more.data(), more.size()), r.header.size());
        EXPECT_EQ(p.getLen(), r.len);
        EXPECT_EQ(p.isMasked(), r.masked);
    }
}

TEST(WebsocketPacket, MaskedPayloadUnmaskedPerFrameIndexAcrossReads)
{
    const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
    const Bytes plain = {'h', 'e', 'l', 'l', 'o'};
    Bytes frame = {0x81, 0x85, key[0], key[1], key[2], key[3]};
    for (size_t i = 0; i < plain.size(); ++i)
        frame.push_back(plain[i] ^ key[i % 4]);

    InPacket p;
    ASSERT_EQ(p.parseHeader(frame.data(), frame.size()), 6u);
    p.reservePayload();
    // Split mid-key-cycle: the second read starts at index 3.
    EXPECT_EQ(p.parsePayload(frame.data() + 6, 3), 3u);
    EXPECT_FALSE(p.payloadComplete());
    // The count exceeds what is left; the packet has to stop at its declared length, 5 - 3 = 2.
    // Restarting the key at index 0 here would garble the final "lo".
    EXPECT_EQ(p.parsePayload(frame.data() + 9, 10), 2u);
    EXPECT_TRUE(p.payloadComplete());
    EXPECT_EQ(p.getData(), plain);
    EXPECT_TRUE(p.isFin());
    EXPECT_EQ(p.getOpcode(), WebsocketPacket::TEXT);
}

TEST(WebsocketPacket, EmptyPayloadCompleteAfterHeader)
{
    // 0x80 is the mask bit with length 0. The key is still present, making the header 6 bytes, and
    // the packet is complete without any parsePayload call.
    const Bytes masked = {0x89, 0x80, 1, 2, 3, 4};
    InPacket p;
    EXPECT_EQ(p.parseHeader(masked.data(), masked.size()), 6u);
    EXPECT_TRUE(p.payloadComplete());
    EXPECT_EQ(p.getOpcode(), WebsocketPacket::PING);
}

TEST(WebsocketPacket, ContinuationKeepsTheOpcodeAndRsvIsKept)
{
    const Bytes cont = {0xb0, 0x00}; // FIN, RSV2, opcode 0
    InPacket p;
    // Stands for the opcode of the message's first frame, which a header with opcode 0 must not
    // overwrite.
    p.setOpcode(WebsocketPacket::BINARY);
    EXPECT_EQ(p.parseHeader(cont.data(), cont.size()), 2u);
    EXPECT_TRUE(p.isContinuation());
    EXPECT_EQ(p.getOpcode(), WebsocketPacket::BINARY);
    // 0xb0 sets 0x20 and 0x10 beside FIN, so the three reserved bits read 011, which is 3.
    EXPECT_EQ(p.getRsv(), 0x03);
    EXPECT_TRUE(p.isFin());
}

TEST(WebsocketPacket, JsonPayload)
{
    WebsocketPacket p(WebsocketPacket::TEXT);
    nlohmann::json v = {{"cmd", "/live/stats"}};
    p.setDataJson(v);
    EXPECT_EQ(std::string(p.getData().begin(), p.getData().end()), "{\"cmd\":\"/live/stats\"}");

    nlohmann::json nested = {{"b", {1, 2}}, {"a", "\xc3\xa4"}};
    p.setDataJson(nested);
    EXPECT_EQ(std::string(p.getData().begin(), p.getData().end()), "{\"a\":\"\xc3\xa4\",\"b\":[1,2]}");
    EXPECT_EQ(p.getDataJson(), nested);

    // These bytes are not valid UTF-8, so serializing throws; the previous payload must survive
    // the failed call.
    nlohmann::json bad = {{"cmd", "\xff\xfe"}};
    EXPECT_THROW(p.setDataJson(bad), nlohmann::json::type_error);
    EXPECT_EQ(p.getDataJson(), nested);
}

TEST(WebsocketPacket, JsonParsingIsStrict)
{
    // The last entry nests 100000 arrays: it has to end in an ordinary error, not in an exhausted
    // stack. 1e999 is valid JSON syntax but overflows a double.
    const std::vector<std::string> rejected = {"{\"a\":1} x", "{\"a\":1}{}", "/* c */ {}", "", "{\"a\":\"\xff\"}",
                                               "{\"a\":1e999}", std::string(100000, '[')};
    for (const auto& text : rejected) {
        SCOPED_TRACE(text.substr(0, 20));
        WebsocketPacket p(WebsocketPacket::TEXT);
        p.setData(text);
        EXPECT_THROW(p.getDataJson(), JsonInput::Error);
    }
}

TEST(WebsocketPacket, EqualityIsIdentity)
{
    WebsocketPacket a(WebsocketPacket::TEXT);
    WebsocketPacket b(WebsocketPacket::TEXT);
    // Both packets have equal content, so only comparing the objects themselves can tell them
    // apart.
    EXPECT_TRUE(a == a);
    EXPECT_FALSE(a == b);
}

} // namespace

} // namespace websocketpacket_test
