// The CBOR value type, encoder and decoder: RFC 8949's own examples, the
// shortest-form rules, ordering, conversions and malformed input.

#include "common/Cbor.h"

#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace cbor_test {

namespace {

// Reads two digits at a time and does not skip spaces: one space would shift every later pair.
// Tests whose literals contain spaces strip them first. An empty string gives an empty binary,
// which the malformed-input table uses as a case.
cbor::binary fromHex(const std::string& hex)
{
    cbor::binary out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Results are compared as text, so the expected literals in the tables have to be written in lower
// case.
std::string toHex(const cbor::binary& bytes)
{
    return StringUtil::toHex(bytes.data(), bytes.size());
}

// The text is joined before it is converted, so repeat("a101", 2, "01") gives the bytes a1 01 a1
// 01 01. With times at 0 only the tail remains.
cbor::binary repeat(const std::string& hex, int times, const std::string& tail = "")
{
    std::string all;
    for (int i = 0; i < times; ++i)
        all += hex;
    return fromHex(all + tail);
}

} // namespace

// Every example of RFC 8949 Appendix A: it decodes to the value shown (here
// in our diagnostic form), and encoding that value gives the example's bytes
// or, where the example is not in our preferred form (half-precision floats,
// indefinite lengths), the bytes we write instead.
TEST(Cbor, Rfc8949AppendixAExamples)
{
    struct Row {
        const char* hex;
        const char* diag;
        // nullptr means that the example's own bytes are expected back.
        const char* ours; // encoding of the decoded value when it differs
    };
    // Tags 2 and 3 stay tags around a byte string; they are not folded into an integer. The
    // argument of 3bffffffffffffffff is 2^64-1 and the value is -1 minus that, -2^64, which fits
    // no 64-bit type, so the diagnostic text needs care at this end of the range. NaN is written
    // in eight bytes, while the infinities shrink to four.
    const std::vector<Row> rows = {
        {"00", "0", nullptr},
        {"01", "1", nullptr},
        {"0a", "10", nullptr},
        {"17", "23", nullptr},
        {"1818", "24", nullptr},
        {"1819", "25", nullptr},
        {"1864", "100", nullptr},
        {"1903e8", "1000", nullptr},
        {"1a000f4240", "1000000", nullptr},
        {"1b000000e8d4a51000", "1000000000000", nullptr},
        {"1bffffffffffffffff", "18446744073709551615", nullptr},
        {"c249010000000000000000", "2(h'010000000000000000')", nullptr},
        {"3bffffffffffffffff", "-18446744073709551616", nullptr},
        {"c349010000000000000000", "3(h'010000000000000000')", nullptr},
        {"20", "-1", nullptr},
        {"29", "-10", nullptr},
        {"3863", "-100", nullptr},
        {"3903e7", "-1000", nullptr},
        {"f90000", "0.00000", "fa00000000"},
        {"f98000", "-0.00000", "fa80000000"},
        {"f93c00", "1.00000", "fa3f800000"},
        {"fb3ff199999999999a", "1.10000", nullptr},
        {"f93e00", "1.50000", "fa3fc00000"},
        {"f97bff", "65504.0", "fa477fe000"},
        {"fa47c35000", "100000.", nullptr},
        {"fa7f7fffff", "3.40282e+38", nullptr},
        {"fb7e37e43c8800759c", "1.00000e+300", nullptr},
        {"f90001", "5.96046e-08", "fa33800000"},
        {"f90400", "6.10352e-05", "fa38800000"},
        {"f9c400", "-4.00000", "fac0800000"},
        {"fbc010666666666666", "-4.10000", nullptr},
        {"f97c00", "Infinity", "fa7f800000"},
        {"f97e00", "NaN", "fb7ff8000000000000"},
        {"f9fc00", "-Infinity", "faff800000"},
        {"fa7f800000", "Infinity", nullptr},
        {"fa7fc00000", "NaN", "fb7ff8000000000000"},
        {"faff800000", "-Infinity", nullptr},
        {"fb7ff0000000000000", "Infinity", "fa7f800000"},
        {"fb7ff8000000000000", "NaN", nullptr},
        {"fbfff0000000000000", "-Infinity", "faff800000"},
        {"f4", "false", nullptr},
        {"f5", "true", nullptr},
        {"f6", "null", nullptr},
        {"f7", "undefined", nullptr},
        {"f0", "simple(16)", nullptr},
        {"f8ff", "simple(255)", nullptr},
        {"c074323031332d30332d32315432303a30343a30305a", "0(\"2013-03-21T20:04:00Z\")", nullptr},
        {"c11a514b67b0", "1(1363896240)", nullptr},
        {"c1fb41d452d9ec200000", "1(1.36390e+09)", nullptr},
        {"d74401020304", "23(h'01020304')", nullptr},
        {"d818456449455446", "24(h'6449455446')", nullptr},
        {"d82076687474703a2f2f7777772e6578616d706c652e636f6d", "32(\"http://www.example.com\")", nullptr},
        {"40", "h''", nullptr},
        {"4401020304", "h'01020304'", nullptr},
        {"60", "\"\"", nullptr},
        {"6161", "\"a\"", nullptr},
        {"6449455446", "\"IETF\"", nullptr},
        {"62225c", "\"\\\"\\\\\"", nullptr},
        {"62c3bc", "\"\xc3\xbc\"", nullptr},
        {"63e6b0b4", "\"\xe6\xb0\xb4\"", nullptr},
        {"64f0908591", "\"\xf0\x90\x85\x91\"", nullptr},
        {"80", "[]", nullptr},
        {"83010203", "[1, 2, 3]", nullptr},
        {"8301820203820405", "[1, [2, 3], [4, 5]]", nullptr},
        {"98190102030405060708090a0b0c0d0e0f101112131415161718181819",
            "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25]", nullptr},
        {"a0", "{}", nullptr},
        {"a201020304", "{1: 2, 3: 4}", nullptr},
        {"a26161016162820203", "{\"a\": 1, \"b\": [2, 3]}", nullptr},
        {"826161a161626163", "[\"a\", {\"b\": \"c\"}]", nullptr},
        {"a56161614161626142616361436164614461656145",
            "{\"a\": \"A\", \"b\": \"B\", \"c\": \"C\", \"d\": \"D\", \"e\": \"E\"}", nullptr},
        {"5f42010243030405ff", "h'0102030405'", "450102030405"},
        {"7f657374726561646d696e67ff", "\"streaming\"", "6973747265616d696e67"},
        {"9fff", "[]", "80"},
        {"9f018202039f0405ffff", "[1, [2, 3], [4, 5]]", "8301820203820405"},
        {"9f01820203820405ff", "[1, [2, 3], [4, 5]]", "8301820203820405"},
        {"83018202039f0405ff", "[1, [2, 3], [4, 5]]", "8301820203820405"},
        {"83019f0203ff820405", "[1, [2, 3], [4, 5]]", "8301820203820405"},
        {"9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff",
            "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25]",
            "98190102030405060708090a0b0c0d0e0f101112131415161718181819"},
        {"bf61610161629f0203ffff", "{\"a\": 1, \"b\": [2, 3]}", "a26161016162820203"},
        {"826161bf61626163ff", "[\"a\", {\"b\": \"c\"}]", "826161a161626163"},
        // Our value order puts "Amt" before "Fun" (byte order of the keys).
        {"bf6346756ef563416d7421ff", "{\"Amt\": -2, \"Fun\": true}", "a263416d74216346756ef5"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.hex);
        cbor::binary bytes = fromHex(r.hex);
        // A failed decode returns undefined, which is also the proper value of the row f7. Only
        // validate tells the two apart, so it is asserted first.
        ASSERT_TRUE(cbor::validate(bytes));
        cbor value = cbor::decode(bytes);
        EXPECT_EQ(cbor::debug(value), r.diag);
        // This comparison catches what the diagnostic text hides: 1363896240.5 prints as
        // 1.36390e+09, so lost low digits would show only in the bytes.
        EXPECT_EQ(toHex(cbor::encode(value)), r.ours ? r.ours : r.hex);
        // The stream writer gives the same bytes as encode.
        std::ostringstream out;
        value.write(out);
        // The length is passed explicitly because encodings contain zero bytes; the value 0 is the
        // single byte 00, which a C string would read as empty.
        EXPECT_EQ(out.str(), std::string(reinterpret_cast<const char*>(cbor::encode(value).data()),
                                 cbor::encode(value).size()));
    }
}

// The integer rows sit on both sides of each change in head size: 23 fits in the first byte, 24
// needs one more, then 255/256, 65535/65536 and 2^32-1/2^32. A negative n is stored as -1-n, so
// -24 becomes 23 and still fits in one byte (37), while -25 becomes 24 and takes two (3818).
TEST(Cbor, EncodesHeadsInShortestFormAndFloatsInSingleWhereExact)
{
    struct Row {
        cbor value;
        const char* hex;
    };
    // A double is written in four bytes only if single precision holds it exactly: 1.5 does, 0.1
    // does not, and 2^-150 is half the smallest single subnormal, so it needs eight. Map entries
    // come out in value order, whatever order they were listed in: 1, 3, -1, -2 for the integer
    // keys, and "aa" before "b", since text compares by bytes and not by length first.
    const std::vector<Row> rows = {
        {cbor(std::uint64_t(23)), "17"},
        {cbor(std::uint64_t(24)), "1818"},
        {cbor(std::uint64_t(255)), "18ff"},
        {cbor(std::uint64_t(256)), "190100"},
        {cbor(std::uint64_t(65535)), "19ffff"},
        {cbor(std::uint64_t(65536)), "1a00010000"},
        {cbor(std::uint64_t(0xFFFFFFFFu)), "1affffffff"},
        {cbor(std::uint64_t(1) << 32), "1b0000000100000000"},
        {cbor(std::int16_t(-1)), "20"},
        {cbor(std::int32_t(-24)), "37"},
        {cbor(std::int64_t(-25)), "3818"},
        {cbor(std::numeric_limits<std::int64_t>::min()), "3b7fffffffffffffff"},
        {cbor(1.5), "fa3fc00000"},
        {cbor(1.5f), "fa3fc00000"},
        {cbor(0.1), "fb3fb999999999999a"},
        {cbor(std::numeric_limits<double>::quiet_NaN()), "fb7ff8000000000000"},
        {cbor(std::numeric_limits<double>::infinity()), "fa7f800000"},
        {cbor(1e300), "fb7e37e43c8800759c"},
        // Smallest single-precision subnormal: exact, so four bytes.
        {cbor(std::ldexp(1.0, -149)), "fa00000001"},
        {cbor(std::ldexp(1.0, -150)), "fb3690000000000000"},
        {cbor(true), "f5"},
        {cbor(false), "f4"},
        {cbor(nullptr), "f6"},
        {cbor(), "f7"},
        {cbor(cbor::simple(16)), "f0"},
        {cbor(cbor::simple(32)), "f820"},
        {cbor("a"), "6161"},
        {cbor(std::string("\0b", 2)), "620062"},
        {cbor(cbor::binary{0, 0xff}), "4200ff"},
        {cbor::tagged(1, cbor(5)), "c105"},
        {cbor::tagged(std::uint64_t(1) << 40, cbor(nullptr)), "db0000010000000000f6"},
        {cbor(cbor::map{{cbor(3), cbor(0)}, {cbor(-1), cbor(0)}, {cbor(1), cbor(0)}, {cbor(-2), cbor(0)}}),
            "a40100030020002100"},
        {cbor(cbor::map{{cbor("b"), cbor(1)}, {cbor("aa"), cbor(2)}}), "a2626161026162 01"},
    };
    for (const auto& r : rows) {
        std::string want = r.hex;
        // Spaces are allowed in the expected literals for legibility. std::remove only moves the
        // kept characters forward and returns the new end; erase then cuts off the rest.
        want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
        EXPECT_EQ(toHex(cbor::encode(r.value)), want) << cbor::debug(r.value);
        // The NaN row can pass here only because cbor equality treats NaN as equal to itself,
        // unlike ==  on doubles.
        EXPECT_EQ(cbor::decode(cbor::encode(r.value)), r.value) << cbor::debug(r.value);
    }
}

// The major type fills the top three bits of the first byte and the additional information the low
// five: major 2 with 10 gives 4a. The writers with a width in their name keep that width even for
// small numbers, so write_uint8 of 1 gives 18 01, where the shortest form would be 01. write_float
// picks four bytes for 2.0 because that is exact.
TEST(Cbor, HeadWritersAndReader)
{
    std::ostringstream out;
    write_uint(out, 2, 10);
    write_uint8(out, 0, 1);
    write_uint16(out, 1, 2);
    write_uint32(out, 3, 3);
    write_uint64(out, 4, 4);
    write_float(out, 2.0);
    std::string s = out.str();
    EXPECT_EQ(StringUtil::toHex(s.data(), s.size()), "4a18013900027a000000039b0000000000000004fa40000000");

    std::istringstream in(s);
    std::uint8_t major, additional;
    std::uint64_t argument;
    // Below 24 the additional information is the argument itself, so both read as 10 here. The
    // call consumes just the byte 4a, which lets the next call start at 18 01.
    ASSERT_TRUE(read_uint(in, major, additional, argument));
    EXPECT_EQ(major, 2);
    EXPECT_EQ(additional, 10);
    EXPECT_EQ(argument, 10u);
    ASSERT_TRUE(read_uint(in, major, additional, argument));
    EXPECT_EQ(additional, 24);
    EXPECT_EQ(argument, 1u);
    // 1d is major 0 with the reserved value 29. read_uint still succeeds and hands 29 back as the
    // argument, so a caller has to reject reserved values by looking at additional; success alone
    // does not mean a well-formed head.
    std::istringstream reserved(std::string("\x1d", 1));
    ASSERT_TRUE(read_uint(reserved, major, additional, argument));
    EXPECT_EQ(additional, 29);
    EXPECT_EQ(argument, 29u);
    // 1a promises a four-byte argument and only two bytes follow. The explicit length keeps the
    // zero byte in the string.
    std::istringstream cut(std::string("\x1a\x00\x01", 3));
    EXPECT_FALSE(read_uint(cut, major, additional, argument));
    EXPECT_TRUE(cut.fail());
}

TEST(Cbor, DecodesEveryAllowedWireForm)
{
    struct Row {
        const char* what;
        const char* hex;
        cbor want;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Most of these forms are accepted on input but not written by our encoder. f814 is simple
    // value 20 in two bytes and means false. In a201020103 the key 1 comes with 2 and then with 3,
    // and the 2 stays. In the indefinite map the repeated pair 01 03 is still consumed, so that 05
    // 06 is read as the next pair.
    const std::vector<Row> rows = {
        {"non-shortest 4-byte head", "1a80000000", cbor(std::uint64_t(2147483648u))},
        {"non-shortest 8-byte head", "1b0000000080000000", cbor(std::uint64_t(2147483648u))},
        {"half 1.0", "f93c00", cbor(1.0)},
        {"half infinity", "f97c00", cbor(std::numeric_limits<double>::infinity())},
        {"half -infinity", "f9fc00", cbor(-std::numeric_limits<double>::infinity())},
        {"half NaN", "f97e00", cbor(nan)},
        {"negative half NaN is the positive quiet NaN", "f9fe00", cbor(nan)},
        {"half NaN with payload", "f97c01", cbor(nan)},
        {"half subnormal", "f90001", cbor(std::ldexp(1.0, -24))},
        {"simple below 32 in two bytes", "f814", cbor(false)},
        {"indefinite text", "7f61616162ff", cbor("ab")},
        {"indefinite text without chunks", "7fff", cbor("")},
        {"duplicate key: first wins", "a201020103", cbor(cbor::map{{cbor(1), cbor(2)}})},
        {"duplicate key in indefinite map", "bf0102010305 06ff", cbor(cbor::map{{cbor(1), cbor(2)}, {cbor(5), cbor(6)}})},
        {"tag on tag", "c1c2c305", cbor::tagged(1, cbor::tagged(2, cbor::tagged(3, cbor(5))))},
        {"text is not checked for UTF-8", "62ff00", cbor(std::string("\xff\0", 2))},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::string hex = r.hex;
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        auto bytes = fromHex(hex);
        EXPECT_TRUE(cbor::validate(bytes));
        cbor got = cbor::decode(bytes);
        EXPECT_EQ(got, r.want) << cbor::debug(got);
    }
    // The positive quiet NaN precisely, not just some NaN.
    EXPECT_EQ(toHex(cbor::encode(cbor::decode(fromHex("f9fe00")))), "fb7ff8000000000000");
}

// Both entry points must refuse each row, and an exception from either would fail the test, so no
// separate check for throwing is needed.
TEST(Cbor, MalformedInputFailsWithoutThrowing)
{
    struct Row {
        const char* what;
        std::string hex;
    };
    // A break (ff) is legal only where an indefinite item could end: in 81ff it stands where the
    // array's one item is due, and in bf01ffff where the value for key 1 is due. Chunks must have
    // the string's own major type and a definite length, which rules out 7f4161ff and
    // 5f5f4101ffff. 0102 holds two good items, but a buffer must hold exactly one.
    const std::vector<Row> rows = {
        {"empty", ""},
        {"lone break", "ff"},
        {"reserved additional information", "1c"},
        {"argument byte missing", "18"},
        {"argument bytes missing", "1b000000"},
        {"negative with 31", "3f"},
        {"tag with 31", "df01"},
        {"simple 28", "fc"},
        {"simple 30", "fe"},
        {"byte string with 29", "5d"},
        {"array with 30", "9e"},
        {"map with 28", "bc"},
        {"byte chunk inside text", "7f4161ff"},
        {"indefinite chunk inside indefinite", "5f5f4101ffff"},
        {"indefinite string never ends", "5f4101"},
        {"break in a definite array", "81ff"},
        {"break as map value", "bf01ffff"},
        {"map key without value", "a101"},
        {"indefinite map missing value before break", "bf01ff"},
        {"string shorter than its length", "6461"},
        {"trailing byte", "0102"},
        {"tag without content", "c1"},
        {"half float cut", "f93c"},
        {"byte string announcing 2^64-1 bytes", "5bffffffffffffffff00"},
        {"text announcing 2^32 bytes", "7b000000010000000041"},
        {"array announcing 2^64-1 items", "9bffffffffffffffff01"},
        {"map announcing 2^64-1 pairs", "bbffffffffffffffff0102"},
        {"chunk announcing 2^64-1 bytes", "5f5bffffffffffffffff00ff"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto bytes = fromHex(r.hex);
        EXPECT_FALSE(cbor::validate(bytes));
        EXPECT_TRUE(cbor::decode(bytes).is_undefined());
    }
}

TEST(Cbor, TruncationAtEveryByteFails)
{
    // The value mixes the head sizes and types that can be cut: a two-byte integer argument, text,
    // bytes, a four-byte and an eight-byte float, a tag, a nested map and a 300-byte string whose
    // length needs two bytes. The outer map announces three pairs, so no shorter prefix can be a
    // complete item.
    cbor value(cbor::map{
        {cbor(1), cbor(cbor::array{cbor(-300), cbor("text"), cbor(cbor::binary{1, 2, 3}), cbor(2.5), cbor(0.1)})},
        {cbor("k"), cbor::tagged(24, cbor(cbor::map{{cbor(nullptr), cbor(true)}}))},
        {cbor(std::uint64_t(1) << 40), cbor(std::string(300, 'x'))},
    });
    cbor::binary whole = cbor::encode(value);
    // The whole encoding has to decode first; otherwise the failures in the loop would prove
    // nothing about the cuts.
    ASSERT_EQ(cbor::decode(whole), value);
    // Starts with the empty input and stops one byte short of the whole, which is valid.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        cbor::binary cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(cbor::validate(cut)) << n;
        std::istringstream in(std::string(cut.begin(), cut.end()));
        // The 7 is a marker. Longer cuts decode many inner items before they fail, and the marker
        // shows that none of that partial work reaches the target.
        cbor target(7);
        EXPECT_FALSE(target.read(in)) << n;
        EXPECT_TRUE(in.fail());
        EXPECT_EQ(target, cbor(7)) << "a failed read leaves the target unchanged";
    }
}

TEST(Cbor, NestingIsBoundedAt32Levels)
{
    struct Row {
        const char* what;
        // open starts one level and leaves the decoder waiting for the item inside it, so a map
        // row includes its key: a101 is a one-pair map up to the point where the value is due.
        // close is empty for definite lengths, which need no end mark.
        std::string open;
        std::string close;
    };
    const std::vector<Row> rows = {
        {"arrays", "81", ""},
        {"indefinite arrays", "9f", "ff"},
        {"map values", "a101", ""},
        {"tags", "c1", ""},
        {"indefinite maps", "bf01", "ff"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::string closing32, closing33;
        for (int i = 0; i < 32; ++i)
            closing32 += r.close;
        closing33 = closing32 + r.close;
        auto ok = repeat(r.open, 32, "01" + closing32);
        // Apart from its depth this input is well formed, with an innermost 01 and a break for
        // each indefinite level, so the limit is the only reason to refuse it. For indefinite
        // arrays it is 33 times 9f, then 01, then 33 times ff.
        auto deep = repeat(r.open, 33, "01" + closing33);
        EXPECT_TRUE(cbor::validate(ok));
        EXPECT_FALSE(cbor::validate(deep));
        EXPECT_TRUE(cbor::decode(deep).is_undefined());
    }
    // Far past the limit: fails without walking into the input.
    EXPECT_FALSE(cbor::validate(repeat("9f", 100000)));
    // These tags do end in a complete item, so depth alone makes them invalid. Recursion without a
    // limit would go 100000 calls deep here.
    EXPECT_FALSE(cbor::validate(repeat("c1", 100000, "01")));
}

// A stream may carry several items in a row, so read takes one and leaves the rest, while validate
// and decode treat any byte after the first item as an error.
TEST(Cbor, ReadFromStreamStopsAfterOneItem)
{
    std::istringstream in(std::string("\x01\x02", 2));
    cbor item;
    ASSERT_TRUE(item.read(in));
    EXPECT_EQ(item, cbor(1));
    // The next byte is still 02, so read did not consume anything beyond its own item.
    EXPECT_EQ(in.get(), 2);
    EXPECT_FALSE(cbor::validate(fromHex("0102")));
    EXPECT_TRUE(cbor::decode(fromHex("0102")).is_undefined());

    // A stream read of a long byte string goes through in pieces.
    cbor big(cbor::binary(100000, 0xAB));
    std::stringstream s;
    big.write(s);
    cbor back;
    ASSERT_TRUE(back.read(s));
    EXPECT_EQ(back, big);

    // The head announces 2^64-1 bytes and one follows. back still holds the long string from the
    // read above, and the last check needs that earlier value to show that a failed read does not
    // overwrite it.
    std::istringstream hostile(std::string("\x5b\xff\xff\xff\xff\xff\xff\xff\xff\x00", 10));
    EXPECT_FALSE(back.read(hostile));
    EXPECT_TRUE(hostile.fail());
    EXPECT_EQ(back, big);
}

// Kinds are ordered first: unsigned, negative, bytes, text, arrays, maps, tags, simple values,
// floats. Negatives follow their stored argument, so -1 (0) comes before -2 (1). Arrays compare
// item by item, so [1, 0] comes before [2]. The float rows follow their 64-bit patterns read as
// unsigned numbers: the sign bit puts -0.0 after NaN, and -1.0 before -Infinity.
TEST(Cbor, ValueOrder)
{
    // Each row sorts strictly before the next.
    const std::vector<cbor> ascending = {
        cbor(0),
        cbor(std::numeric_limits<std::uint64_t>::max()),
        cbor(-1),
        cbor(-2),
        cbor(std::numeric_limits<std::int64_t>::min()),
        cbor(cbor::binary{}),
        cbor(cbor::binary{0x00}),
        cbor(cbor::binary{0xff}),
        cbor(""),
        cbor("aa"),
        cbor("b"),
        cbor("\xc3\xbc"), // non-ASCII bytes sort after ASCII
        cbor(cbor::array{}),
        cbor(cbor::array{cbor(1)}),
        cbor(cbor::array{cbor(1), cbor(0)}),
        cbor(cbor::array{cbor(2)}),
        cbor(cbor::map{}),
        cbor(cbor::map{{cbor(1), cbor(1)}}),
        cbor(cbor::map{{cbor(1), cbor(2)}}),
        cbor(cbor::map{{cbor(1), cbor(2)}, {cbor(3), cbor(0)}}),
        cbor(cbor::map{{cbor(2), cbor(0)}}),
        cbor::tagged(1, cbor(9)),
        cbor::tagged(2, cbor(0)),
        cbor(false),
        cbor(nullptr),
        cbor(cbor::simple(255)),
        cbor(0.0),
        cbor(1.0),
        cbor(std::numeric_limits<double>::infinity()),
        cbor(std::numeric_limits<double>::quiet_NaN()),
        cbor(-0.0),
        cbor(-1.0),
        cbor(-std::numeric_limits<double>::infinity()),
    };
    // Neighbours are compared in both directions, and each value against itself, because an
    // ordered map needs a strict order: if a value were less than itself, equal keys could not be
    // recognised as duplicates.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_TRUE(ascending[i] < ascending[i + 1]) << cbor::debug(ascending[i]) << " < " << cbor::debug(ascending[i + 1]);
        EXPECT_FALSE(ascending[i + 1] < ascending[i]) << cbor::debug(ascending[i + 1]);
        EXPECT_FALSE(ascending[i] < ascending[i]);
        EXPECT_NE(ascending[i], ascending[i + 1]);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Equality follows the value order and not the rules for doubles: NaN equals itself, and 0.0
    // differs from -0.0. Kind counts too, so 1 and 1.0 are different map keys, but the width of
    // the C++ integer a value was built from does not.
    EXPECT_EQ(cbor(nan), cbor(nan));
    EXPECT_NE(cbor(0.0), cbor(-0.0));
    EXPECT_NE(cbor(1), cbor(1.0));
    EXPECT_EQ(cbor(std::uint16_t(5)), cbor(std::int64_t(5)));
}

TEST(Cbor, ConversionsStepThroughTagsAndGiveNeutralResults)
{
    // The to_ conversions pass through both tags to reach 5, while tag, child and the is_ tests
    // look only at the outermost layer.
    cbor five = cbor::tagged(1, cbor::tagged(2, cbor(5)));
    EXPECT_EQ(five.to_unsigned(), 5u);
    EXPECT_EQ(five.to_signed(), 5);
    EXPECT_EQ(five.tag(), 1u);
    EXPECT_EQ(five.child(), cbor::tagged(2, cbor(5)));
    EXPECT_FALSE(five.is_int()); // type tests do not look through tags
    EXPECT_TRUE(cbor(1).child().is_undefined());
    // 0 is also a real tag number, so a result of 0 does not by itself show that a value has no
    // tag.
    EXPECT_EQ(cbor(1).tag(), 0u);

    // Only the simple value true converts to true; a non-zero integer does not, unlike in C++.
    EXPECT_FALSE(cbor(1).to_bool());
    EXPECT_FALSE(cbor(false).to_bool());
    EXPECT_TRUE(cbor(true).to_bool());
    EXPECT_TRUE(cbor::tagged(9, cbor(true)).to_bool());
    // Bytes and text do not convert into each other. Asking for the wrong kind gives an empty or
    // zero result without any error, so a caller who must tell "absent" from "empty" has to test
    // the type first.
    EXPECT_EQ(cbor(cbor::binary{1}).to_string(), "");
    EXPECT_TRUE(cbor("x").to_binary().empty());
    EXPECT_TRUE(cbor(1).to_array().empty());
    EXPECT_TRUE(cbor(1).to_map().empty());
    EXPECT_EQ(cbor(1).to_simple(), cbor::simple::Undefined);
    EXPECT_EQ(cbor(nullptr).to_simple(), cbor::simple::Null);
    EXPECT_EQ(cbor("x").to_unsigned(), 0u);
    EXPECT_EQ(cbor("x").to_float(), 0.0);

    EXPECT_EQ(cbor(-1).to_float(), -1.0);
    // Integers convert by their two's complement bits: -1 becomes 2^64-1, and 2^64-1 becomes -1
    // when read as signed. is_signed tells whether to_signed keeps the number, which is why it is
    // false for 2^64-1 and true for the lowest int64.
    EXPECT_EQ(cbor(-1).to_unsigned(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(cbor(-1).to_signed(), -1);
    EXPECT_EQ(cbor(std::numeric_limits<std::uint64_t>::max()).to_signed(), -1);
    EXPECT_FALSE(cbor(std::numeric_limits<std::uint64_t>::max()).is_signed());
    EXPECT_TRUE(cbor(std::numeric_limits<std::int64_t>::min()).is_signed());
    EXPECT_EQ(cbor(std::numeric_limits<std::int64_t>::min()).to_signed(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(cbor(-2.7).to_signed(), -2);
    EXPECT_EQ(cbor(2.7).to_unsigned(), 2u);
    // The fraction is dropped toward zero first, giving -2, and that then wraps to 2^64-2 like a
    // negative integer.
    EXPECT_EQ(cbor(-2.7).to_unsigned(), static_cast<std::uint64_t>(-2));

    // Floats the target cannot hold: no undefined conversion, the nearest bound.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN has no nearest bound, so it becomes 0.
    EXPECT_EQ(cbor(nan).to_signed(), 0);
    EXPECT_EQ(cbor(nan).to_unsigned(), 0u);
    EXPECT_EQ(cbor(1e30).to_unsigned(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(cbor(1e30).to_signed(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(cbor(-1e30).to_signed(), std::numeric_limits<std::int64_t>::min());

    // Operators: low bits of the value or of the complement.
    std::uint16_t u16 = cbor(std::uint64_t(0x12345));
    std::int16_t s16 = cbor(-1);
    std::int32_t s32 = cbor(std::int64_t(-70000));
    // The operator passes through the tag and then keeps the low 32 bits: 0x1FFFFFFFF becomes
    // 0xFFFFFFFF.
    std::uint32_t u32 = cbor::tagged(1, cbor(std::uint64_t(0x1FFFFFFFF)));
    double d = cbor(std::uint64_t(3));
    std::string text = cbor("hi");
    cbor::binary bytes = cbor(cbor::binary{9});
    cbor::array items = cbor(cbor::array{cbor(1)});
    cbor::map entries = cbor(cbor::map{{cbor(1), cbor(2)}});
    EXPECT_EQ(u16, 0x2345);
    EXPECT_EQ(s16, -1);
    EXPECT_EQ(s32, -70000);
    EXPECT_EQ(u32, 0xFFFFFFFFu);
    EXPECT_EQ(d, 3.0);
    EXPECT_EQ(text, "hi");
    EXPECT_EQ(bytes, cbor::binary{9});
    EXPECT_EQ(items.size(), 1u);
    EXPECT_EQ(entries[cbor(1)], cbor(2));
    // A key that is absent reads as undefined, the same value that a default-built cbor holds.
    EXPECT_TRUE(entries[cbor("missing")].is_undefined());
    EXPECT_TRUE(static_cast<bool>(cbor(true)));
}

TEST(Cbor, DiagnosticText)
{
    struct Row {
        cbor value;
        const char* want;
    };
    const std::vector<Row> rows = {
        {cbor(cbor::map{{cbor(1), cbor(cbor::array{cbor(1), cbor(-2)})}}), "{1: [1, -2]}"},
        {cbor(cbor::binary{0x00, 0xff}), "h'00ff'"},
        {cbor("a"), "\"a\""},
        {cbor(std::string("q\"b\\n\nr\rt\tz\x01\x7f\xc3\xbc", 15)), "\"q\\\"b\\\\n\\nr\\rt\\u0009z\\u0001\x7f\xc3\xbc\""},
        {cbor::decode(fromHex("3bffffffffffffffff")), "-18446744073709551616"},
        {cbor(cbor::simple(16)), "simple(16)"},
        {cbor::tagged(1, cbor(5)), "1(5)"},
        {cbor(1.5), "1.50000"},
        {cbor(100.0), "100.000"},
        {cbor(1e20), "1.00000e+20"},
        {cbor(0.0), "0.00000"},
        {cbor(0.0001), "0.000100000"},
        {cbor(0.00001), "1.00000e-05"},
        {cbor(-std::numeric_limits<double>::infinity()), "-Infinity"},
        {cbor(std::nan("")), "NaN"},
        {cbor(), "undefined"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(cbor::debug(r.value), r.want);
}

} // namespace cbor_test
