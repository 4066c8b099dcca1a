/*
 * Checks the secrets TsigKey makes or is given, read through its conversion to std::string.
 * Generated secrets are decoded again to count their random bytes, the algorithm table is compared
 * with real digest lengths, and numbers the table lacks must throw.
 */
#include "common/TsigKey.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Hash.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {
std::vector<unsigned char> decoded(const std::string& text)
{
    std::vector<unsigned char> out;
    EXPECT_TRUE(Base64::decode(text, out));
    return out;
}
} // namespace

TEST(TsigKey, DefaultSecretIs36RandomBytes)
{
    std::string a = TsigKey();
    std::string b = TsigKey();
    // Base64 turns 3 bytes into 4 characters: 36 bytes make 12 groups, so 48 characters without
    // padding.
    EXPECT_EQ(a.size(), 48u);
    EXPECT_EQ(decoded(a).size(), 36u);
    EXPECT_NE(a, b);
}

TEST(TsigKey, SecretLengthFollowsTheAlgorithmTable)
{
    struct Row {
        TsigKey::Algo algo;
        std::size_t bytes;
        std::size_t chars;
    };
    // Padding rounds up to whole groups: 16 bytes need 6 groups, hence 24 characters. Number 2 is
    // left out because the constructor refuses it.
    for (const Row& r : std::vector<Row>{{0, 16, 24}, {1, 20, 28}, {3, 32, 44}, {4, 48, 64}, {5, 64, 88}}) {
        std::string s = TsigKey(r.algo);
        EXPECT_EQ(s.size(), r.chars) << int(r.algo);
        EXPECT_EQ(decoded(s).size(), r.bytes) << int(r.algo);
        // Padded standard alphabet, no line breaks.
        EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
    }
}

TEST(TsigKey, KeyLengthOfEachAlgorithmIsItsDigestLength)
{
    const std::pair<const char*, Hash::Algorithm> digests[] = {
        {"hmac-md5", Hash::MD5}, {"hmac-sha1", Hash::SHA1}, {"hmac-sha256", Hash::SHA256},
        {"hmac-sha384", Hash::SHA384}, {"hmac-sha512", Hash::SHA512}};
    // With five distinct names each found below, this size leaves no room for an extra or
    // duplicate entry.
    ASSERT_EQ(TsigKey::_algorithms.size(), 5u);
    for (const auto& [name, algorithm] : digests) {
        bool found = false;
        for (const auto& a : TsigKey::_algorithms)
            if (a.name == name) {
                found = true;
                // A digest's length doesn't depend on its input, so "x" will do.
                EXPECT_EQ(a.keyBytes, Hash::hash("x", algorithm).size()) << name;
            }
        EXPECT_TRUE(found) << name;
    }
}

TEST(TsigKey, UnknownAlgorithmIsRefused)
{
    for (int algo : {2, 6, 255})
        EXPECT_EQ(testsupport::errorOf([&] { TsigKey k(static_cast<TsigKey::Algo>(algo)); }),
            "Invalid/unsupported TSIG algorithm")
            << algo;
}

TEST(TsigKey, GivenSecretIsKeptUnchanged)
{
    EXPECT_EQ(std::string(TsigKey(std::string("not even base64!"))), "not even base64!");
    EXPECT_EQ(std::string(TsigKey(std::string(""))), "");
}
