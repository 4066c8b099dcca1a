/*
 * Checks the conversion of 32-bit numbers into short text tokens and back under a key. encrypt32
 * turns the number into four cipher bytes and writes them as six URL-safe Base64 characters;
 * decrypt32 reverses both steps. Two helpers translate between tokens and raw bytes, so that one
 * test can compare against a published vector while the others work on tokens. A malformed token
 * gives 0, which is also a number that can be encrypted, whereas an empty key throws.
 */
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> tokenBytes(const std::string& token)
{
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(Base64::decode(token, bytes, true)) << token;
    return bytes;
}

// Builds a token without encrypt32, so that decrypt32 can be tested on known cipher bytes.
std::string bytesToken(const std::vector<unsigned char>& bytes)
{
    return Base64::encode(bytes, true, 0);
}

// The explicit length is needed because the first byte is NUL: from the literal alone the string
// would end before it.
const std::string kPublishedKey("\x00\x99\x88\x77\x66\x55\x44\x33\x22\x11", 10);

} // namespace

TEST(Skip32, PublishedTestVector)
{
    // Key 00 99 88 77 66 55 44 33 22 11, block 33 22 11 00 -> 81 9d 5f 1f.
    std::string token = StringUtil::encrypt32(0x33221100u, kPublishedKey);
    // Comparing the bytes pins their order as well; a round trip would still succeed if both
    // directions swapped it.
    EXPECT_EQ(tokenBytes(token), (std::vector<unsigned char>{0x81, 0x9d, 0x5f, 0x1f}));
    EXPECT_EQ(StringUtil::decrypt32(bytesToken({0x81, 0x9d, 0x5f, 0x1f}), kPublishedKey), 0x33221100u);
}

TEST(Skip32, RoundTripsAndTokenShape)
{
    // Lengths below, at and above ten bytes, and one key with a leading NUL that C string handling
    // would cut off.
    const std::vector<std::string> keys = {"k", "salt", "0123456789", "a much longer secret salt text",
        std::string("\x00\xff\x10", 3)};
    const std::uint32_t ids[] = {0u, 1u, 2u, 0x80000000u, 0xffffffffu, 4711u};
    for (const auto& key : keys) {
        for (std::uint32_t id : ids) {
            std::string token = StringUtil::encrypt32(id, key);
            SCOPED_TRACE(key + " / " + std::to_string(id) + " -> " + token);
            // Four bytes are 32 bits and a character carries 6, so six characters are needed and
            // no padding is written.
            EXPECT_EQ(token.size(), 6u);
            EXPECT_EQ(token.find_first_not_of(
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
            EXPECT_EQ(StringUtil::decrypt32(token, key), id);
        }
    }
}

TEST(Skip32, DistinctIdsGiveDistinctTokens)
{
    // A permutation of the 32-bit space: a run of ids never collides.
    std::set<std::string> seen;
    for (std::uint32_t id = 0; id < 2000; ++id)
        EXPECT_TRUE(seen.insert(StringUtil::encrypt32(id, "salt")).second) << id;
}

TEST(Skip32, InvalidTokensGiveZero)
{
    const std::string valid = StringUtil::encrypt32(123456u, "salt");
    // Lengths on both sides of six are covered: five characters carry 30 bits, too few for four
    // bytes, and eight carry 48.
    struct Case {
        const char* what;
        std::string token;
    } cases[] = {
        {"empty", ""},
        {"five characters", valid.substr(0, 5)},
        {"eight characters", valid + "AA"},
        {"standard alphabet plus", "ab+def"},
        {"standard alphabet slash", "ab/def"},
        {"non-ASCII byte", "abcd\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StringUtil::decrypt32(c.token, "salt"), 0u) << c.what;
}

TEST(Skip32, PaddingAndLineBreaksAreIgnored)
{
    const std::string token = StringUtil::encrypt32(987654u, "salt");
    EXPECT_EQ(StringUtil::decrypt32(token + "==", "salt"), 987654u);
    // A break in the middle has to be skipped while decoding; trimming the ends would not be
    // enough.
    EXPECT_EQ(StringUtil::decrypt32(token.substr(0, 3) + "\n" + token.substr(3), "salt"), 987654u);
}

TEST(Skip32, LowBitsOfLastCharacterAreDropped)
{
    const std::string token = StringUtil::encrypt32(42u, "salt");
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // The index in the alphabet is the character's 6-bit value. Five characters carry 30 bits, so
    // the sixth adds its upper two to the fourth byte and its lower four are spare.
    const std::size_t sixth = alphabet.find(token[5]);
    ASSERT_NE(sixth, std::string::npos);
    EXPECT_EQ(sixth & 0x0f, 0u) << "the encoder sets no bits beyond the fourth byte";
    // 1 to 15 are the non-zero settings of the spare bits. Different texts can thus stand for one
    // number, so comparing tokens as strings does not tell whether the numbers are equal.
    for (std::size_t low = 1; low < 16; ++low) {
        std::string other = token;
        other[5] = alphabet[sixth | low];
        EXPECT_EQ(StringUtil::decrypt32(other, "salt"), 42u) << other;
    }
}

TEST(Skip32, KeyExpansion)
{
    // Only the first ten bytes count; short keys repeat cyclically.
    EXPECT_EQ(StringUtil::encrypt32(77u, "0123456789"), StringUtil::encrypt32(77u, "0123456789-ignored"));
    // Five bytes repeated twice fill the ten; xyz below takes three repeats and one more x.
    EXPECT_EQ(StringUtil::encrypt32(77u, "abcde"), StringUtil::encrypt32(77u, "abcdeabcde"));
    EXPECT_EQ(StringUtil::encrypt32(77u, "xyz"), StringUtil::encrypt32(77u, "xyzxyzxyzx"));
    EXPECT_NE(StringUtil::encrypt32(77u, "abcde"), StringUtil::encrypt32(77u, "abcdf"));
    EXPECT_NE(StringUtil::encrypt32(77u, "salt-one"), StringUtil::encrypt32(77u, "salt-two"));
}

TEST(Skip32, EmptyKeyIsRefused)
{
    EXPECT_THROW(StringUtil::encrypt32(1u, ""), std::invalid_argument);
    // The token is well formed, so decoding gets past the format check and reaches the key.
    EXPECT_THROW(StringUtil::decrypt32(StringUtil::encrypt32(1u, "k"), ""), std::invalid_argument);
    // A text that is no token gives 0 before the key is looked at.
    EXPECT_EQ(StringUtil::decrypt32("bad", ""), 0u);
}
