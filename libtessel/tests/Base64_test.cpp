/*
 * Checks the Base64 encoder and decoder against known texts and against each other, in the
 * standard and the URL-safe alphabet. Most tests walk a table of cases, and the encoder's output
 * is fed back to the decoder where line breaks or arbitrary bytes are involved. Together they fix
 * the rules callers can rely on: where line feeds go, what the decoder skips, and what its output
 * holds after a failure.
 */
#include "libtessel/Util/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

namespace {

Bytes bytesOf(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

} // namespace

TEST(Base64, Rfc4648Vectors)
{
    struct Case {
        std::string plain, standard, urlSafe;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(Base64::encode(c.plain), c.standard);
        // The URL-safe form carries no padding: one byte gives "Zg", not "Zg==".
        EXPECT_EQ(Base64::encode(c.plain, true), c.urlSafe);
        // The three input forms are one encoder.
        EXPECT_EQ(Base64::encode(bytesOf(c.plain)), c.standard);
        EXPECT_EQ(Base64::encode(c.plain.data(), c.plain.size()), c.standard);

        Bytes out;
        EXPECT_TRUE(Base64::decode(c.standard, out));
        EXPECT_EQ(out, bytesOf(c.plain));
        // out still holds the bytes of the decode before, so a decoder that appended would fail
        // here.
        EXPECT_TRUE(Base64::decode(c.urlSafe, out, true));
        EXPECT_EQ(out, bytesOf(c.plain));
    }
}

TEST(Base64, AlphabetsDifferOnlyInTwoCharacters)
{
    // The 24 bits split into the six-bit values 62, 63, 62, 63, which are just the two places
    // where the alphabets differ.
    const Bytes b = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(Base64::encode(b), "+/+/");
    EXPECT_EQ(Base64::encode(b, true), "-_-_");

    // The in-place conversions swap characters and leave padding alone, unlike encode() in
    // URL-safe mode, which drops it.
    std::string s = "ab+/cd==";
    Base64::toUrlSafe(s);
    EXPECT_EQ(s, "ab-_cd==");
    Base64::fromUrlSafe(s);
    EXPECT_EQ(s, "ab+/cd==");
}

TEST(Base64, LineBreaks)
{
    // A line feed follows a full line of complete three-byte groups, even at the end of the text;
    // a padded final group gets none. 57 bytes make 19 groups, 76 characters and a line feed. 56
    // bytes make 18 groups, 72 characters, and the padded group brings the line to 76 without one.
    struct Case {
        std::size_t inputLength;
        unsigned lineLength;
        std::vector<std::size_t> lines; // lengths of the lines, in order
        bool endsWithNewline;
    } cases[] = {
        {57, 76, {76}, true},
        {58, 76, {76, 4}, false},
        {54, 70, {72}, true},          // lines round up to a multiple of four
        {55, 70, {72, 4}, false},
        {114, 76, {76, 76}, true},
        {56, 76, {76}, false},         // the final partial group lengthens the last line
        {3, 4, {4}, true},
        {2, 4, {4}, false},
        {0, 76, {}, false},
        {60, 0, {80}, false},          // 0: one line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.inputLength) + "/" + std::to_string(c.lineLength));
        Bytes in(c.inputLength);
        // 7 is odd, so the values do not repeat within 256 bytes, and a lost or swapped group
        // shows up in the round trip.
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<unsigned char>(i * 7);
        std::string text = Base64::encode(in, false, static_cast<std::uint8_t>(c.lineLength));

        std::vector<std::size_t> lines;
        std::size_t start = 0;
        // A line feed at the very end moves start to text.size(), so it adds no empty line to the
        // list; endsWithNewline checks it separately.
        while (start < text.size()) {
            std::size_t nl = text.find('\n', start);
            lines.push_back((nl == std::string::npos ? text.size() : nl) - start);
            start = nl == std::string::npos ? text.size() : nl + 1;
        }
        EXPECT_EQ(lines, c.lines) << text;
        EXPECT_EQ(!text.empty() && text.back() == '\n', c.endsWithNewline);

        Bytes back;
        // No line length is passed back: the decoder skips the line feeds as white space.
        EXPECT_TRUE(Base64::decode(text, back));
        EXPECT_EQ(back, in);
    }
    // 56 bytes end in "=" on the last, longer line.
    std::string text = Base64::encode(Bytes(56, 1), false, 76);
    EXPECT_EQ(text.substr(text.size() - 1), "=");
}

TEST(Base64, DecodeSkipsWhiteSpaceAndPaddingAnywhere)
{
    struct Case {
        const char* what;
        std::string text;
        bool urlSafe;
    } cases[] = {
        {"padded", "Zm9vYmE=", false},
        {"unpadded", "Zm9vYmE", false},
        {"line feeds and blanks", "Zm9v\nYm E\r\n", false},
        {"padding in the middle", "Zm=9v=YmE", false},
        {"tabs", "\tZm9vYmE\t", false},
        {"URL-safe padded", "Zm9vYmE=", true},
    };
    for (const auto& c : cases) {
        Bytes out;
        EXPECT_TRUE(Base64::decode(c.text, out, c.urlSafe)) << c.what;
        EXPECT_EQ(out, bytesOf("fooba")) << c.what;
    }
}

// Decoding stops at the first foreign byte, returns false and leaves the bytes completed so far in
// the output. In "Zm.9v" the two characters before the dot hold 12 bits: eight make "f", the other
// four are dropped.
TEST(Base64, DecodeRejectsForeignBytes)
{
    struct Case {
        const char* what;
        std::string text;
        bool urlSafe;
        std::string before; // what was decoded before the bad byte
    } cases[] = {
        {"dash in standard mode", "Zm9v-", false, "foo"},
        {"underscore in standard mode", "_", false, ""},
        {"plus in URL-safe mode", "Zm9v+", true, "foo"},
        {"slash in URL-safe mode", "/", true, ""},
        {"0xC3 in standard mode", "Zm9v\xc3", false, "foo"},
        {"0xC3 in URL-safe mode", "\xc3", true, ""},
        {"dot", "Zm.9v", false, "f"},
        {"NUL byte inside the length", std::string("Zm9v\0Zm9v", 9), false, "foo"},
    };
    for (const auto& c : cases) {
        // The stale byte shows that the output is cleared on the failing path too, even when the
        // first character is already bad.
        Bytes out = {0x55};
        EXPECT_FALSE(Base64::decode(c.text, out, c.urlSafe)) << c.what;
        EXPECT_EQ(out, bytesOf(c.before)) << c.what;
    }
}

TEST(Base64, DecodeEdgeCases)
{
    Bytes out = {1, 2, 3};
    EXPECT_TRUE(Base64::decode("", out));
    EXPECT_TRUE(out.empty()) << "output is cleared first";

    // A lone trailing character carries fewer than eight bits.
    EXPECT_TRUE(Base64::decode("Zm9vY", out));
    EXPECT_EQ(out, bytesOf("foo"));

    // C-string form: -1 reads to the first NUL, a length reads exactly.
    const char text[] = "Zm9vYmFy\0Zg==";
    // The literal has a NUL after eight characters: -1 decodes those eight to "foobar", while
    // length 4 takes just "Zm9v".
    EXPECT_TRUE(Base64::decode(text, -1, out));
    EXPECT_EQ(out, bytesOf("foobar"));
    EXPECT_TRUE(Base64::decode(text, 4, out));
    EXPECT_EQ(out, bytesOf("foo"));
}

TEST(Base64, AllByteValuesRoundTrip)
{
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<unsigned char>(i);
    // 37 leaves remainder 1 when divided by 3, so successive lengths end in a full group, one
    // spare byte, two spare bytes, and so on, with line breaks at 64.
    for (std::size_t len = 0; len <= all.size(); len += 37) {
        Bytes in(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(len));
        for (bool urlSafe : {false, true}) {
            Bytes out;
            ASSERT_TRUE(Base64::decode(Base64::encode(in, urlSafe, 64), out, urlSafe));
            EXPECT_EQ(out, in) << len << " " << urlSafe;
        }
    }
}
