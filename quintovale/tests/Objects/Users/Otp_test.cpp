// One-time passwords against the published test values of RFC 4226
// (Appendix D) and RFC 6238 (Appendix B, SHA-1).

#include "server/Objects/Users/Otp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kAsciiKey = "12345678901234567890";
std::vector<unsigned char> rfcKey() { return {kAsciiKey.begin(), kAsciiKey.end()}; }

} // namespace

TEST(Otp, Rfc4226AppendixD)
{
    const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                              "254676", "287922", "162583", "399871", "520489"};
    for (uint32_t i = 0; i < 10; i++)
        EXPECT_EQ(Otp::calc(rfcKey(), i, 6), expected[i]) << i;
}

TEST(Otp, Rfc6238AppendixBSha1)
{
    struct Case {
        long long time;
        const char* code;
    } cases[] = {
        {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
        {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000LL, "65353130"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Otp::calc(rfcKey(), static_cast<uint32_t>(c.time / 30), 8), c.code) << c.time;
}

TEST(Otp, DigitsLimit)
{
    EXPECT_EQ(Otp::calc(rfcKey(), 0, 9), "");
    EXPECT_EQ(Otp::calc(rfcKey(), 0, 8), "84755224"); // full 31-bit value 1284755224 mod 10^8
    EXPECT_EQ(Otp::calc(rfcKey(), 0, 1), "4");
}

// The base32 text of the RFC key "12345678901234567890" is
// GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ; its first 16 characters hold the first
// 10 bytes "1234567890".
TEST(Otp, TimeStepsAndSecretForms)
{
    const std::string secret = "GEZDGNBVGY3TQOJQ";
    const std::vector<unsigned char> key{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0'};
    const time_t now = 1700000000;
    const uint32_t t = static_cast<uint32_t>(now / 30);

    struct Case {
        int offset;
        bool accepted;
    } cases[] = {{-2, false}, {-1, true}, {0, true}, {1, true}, {2, false}};
    for (const auto& c : cases) {
        std::string code = Otp::calc(key, t + static_cast<uint32_t>(c.offset), 6);
        EXPECT_EQ(Otp::check(secret, code, Otp::TOTP, now), c.accepted) << c.offset;
    }
    const std::string code = Otp::calc(key, t, 6);
    EXPECT_TRUE(Otp::check("gezdgnbvgy3tqojq", code, Otp::TOTP, now));
    EXPECT_TRUE(Otp::check("GezdGNBVgy3tqojQ", code, Otp::TOTP, now));
    EXPECT_FALSE(Otp::check(secret.substr(1), code, Otp::TOTP, now));
    EXPECT_FALSE(Otp::check(secret + "A", code, Otp::TOTP, now));
    EXPECT_FALSE(Otp::check("GEZDGNBVGY3TQOJ1", code, Otp::TOTP, now)); // "1" is no base32 digit
    EXPECT_FALSE(Otp::check(secret, "", Otp::TOTP, now));
    EXPECT_FALSE(Otp::check(secret, code + "0", Otp::TOTP, now));
}

TEST(Otp, LeadingZerosAreRequired)
{
    // Find a time step whose code starts with "0" and present it without.
    const std::string secret = "GEZDGNBVGY3TQOJQ";
    const std::vector<unsigned char> key{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0'};
    for (uint32_t t = 1000; t < 2000; t++) {
        std::string code = Otp::calc(key, t, 6);
        if (code[0] != '0')
            continue;
        time_t now = static_cast<time_t>(t) * 30;
        EXPECT_TRUE(Otp::check(secret, code, Otp::TOTP, now));
        EXPECT_FALSE(Otp::check(secret, code.substr(1), Otp::TOTP, now)) << code;
        return;
    }
    FAIL() << "no code with a leading zero";
}

TEST(Otp, HexSecretsUseMinuteStepsAndEightDigits)
{
    // The RFC key in hex; RFC 6238 time 59 lies in minute step 0.
    const std::string hex = "3132333435363738393031323334353637383930";
    EXPECT_TRUE(Otp::check(hex, Otp::calc(rfcKey(), 0, 8), Otp::HEX, 59));
    EXPECT_TRUE(Otp::check(hex, Otp::calc(rfcKey(), 2, 8), Otp::HEX, 60));
    EXPECT_FALSE(Otp::check(hex, Otp::calc(rfcKey(), 3, 8), Otp::HEX, 60));
    EXPECT_FALSE(Otp::check(hex, Otp::calc(rfcKey(), 1, 6), Otp::HEX, 60));

    // An odd-length secret: its last digit is a byte of its own.
    std::vector<unsigned char> key;
    ASSERT_TRUE(Otp::decodeSecret("a1b", Otp::HEX, key));
    EXPECT_EQ(key, (std::vector<unsigned char>{0xa1, 0x0b}));
    EXPECT_FALSE(Otp::decodeSecret("a1zz", Otp::HEX, key));
    EXPECT_FALSE(Otp::decodeSecret("", Otp::HEX, key));
    EXPECT_FALSE(Otp::check("zz", "12345678", Otp::HEX, 60));
}
