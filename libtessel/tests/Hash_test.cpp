#include "libtessel/Util/Hash.h"
#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

std::string hex(const std::vector<unsigned char>& d)
{
    return StringUtil::toHex(d.data(), d.size());
}

} // namespace

TEST(Hash, KnownDigests)
{
    struct Case {
        Hash::Algorithm algorithm;
        std::string text, digest;
    } cases[] = {
        {Hash::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {Hash::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {Hash::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {Hash::SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {Hash::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Hash::SHA384, "abc",
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {Hash::SHA512, "abc",
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
            "454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.algorithm));
        EXPECT_EQ(hex(Hash::hash(c.text, c.algorithm)), c.digest);
    }
}

TEST(Hash, DigestLengths)
{
    const std::pair<Hash::Algorithm, std::size_t> lengths[] = {
        {Hash::MD5, 16}, {Hash::SHA1, 20}, {Hash::SHA256, 32}, {Hash::SHA384, 48}, {Hash::SHA512, 64}};
    for (auto [algorithm, length] : lengths)
        EXPECT_EQ(Hash::hash("", algorithm).size(), length) << algorithm;
}

TEST(Hash, PiecesGiveTheSameDigestAsOneCall)
{
    std::string text;
    for (int i = 0; i < 1000; ++i)
        text += static_cast<char>(i * 31);
    for (auto algorithm : {Hash::MD5, Hash::SHA1, Hash::SHA256, Hash::SHA384, Hash::SHA512}) {
        Hash h(algorithm);
        // Uneven pieces that straddle the block boundaries, and an empty one.
        std::size_t cuts[] = {0, 0, 1, 64, 65, 200, 999, 1000};
        for (std::size_t i = 1; i < std::size(cuts); ++i)
            h.update(text.data() + cuts[i - 1], cuts[i] - cuts[i - 1]);
        EXPECT_EQ(h.final(), Hash::hash(text, algorithm)) << algorithm;
    }
}

TEST(Hash, FinalizedObjectRefusesUse)
{
    Hash h(Hash::SHA256);
    h.update("x", 1);
    h.final();
    try {
        h.final();
        FAIL() << "second final() succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Hash::final() called on finalized context");
    }
    try {
        h.update("y", 1);
        FAIL() << "update() after final() succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Hash::update() called on finalized context");
    }
}

TEST(Hash, UnknownAlgorithmIsRefused)
{
    for (int value : {-1, 5, 99}) {
        try {
            Hash h(static_cast<Hash::Algorithm>(value));
            FAIL() << value;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "EVP_DigestInit_ex() failed");
        }
    }
}
