#include "libtessel/Util/UUID.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

namespace uuid_test {

TEST(UUID, NilByDefault)
{
    UUID u;
    EXPECT_TRUE(u.isNull());
    EXPECT_EQ(u.str(), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(std::string(u), u.str());
}

TEST(UUID, ParseAndPrint)
{
    UUID u("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    EXPECT_FALSE(u.isNull());
    EXPECT_EQ(u.str(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    const unsigned char expected[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                        0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
    EXPECT_EQ(memcmp(u.data(), expected, 16), 0);
    EXPECT_EQ(UUID(u.str()), u);

    UUID v;
    v = std::string("00000000-0000-0000-0000-000000000001");
    EXPECT_FALSE(v.isNull());
    UUID w(v);
    EXPECT_EQ(w, v);
}

TEST(UUID, InvalidTexts)
{
    const char* cases[] = {
        "",
        "0f1e2d3c4b5a-6978-8796-a5b4c3d2e1f0-",  // hyphen moved
        "0f1e2d3c-4b5a-6978-8796a5b4c3d2e1f00",  // hyphen missing
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg",  // not hexadecimal
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f",   // too short
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00", // too long
        "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f}",
    };
    for (const char* text : cases) {
        try {
            UUID u(text);
            FAIL() << "accepted '" << text << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "UUID: invalid UUID string") << text;
        }
    }
    // A NUL byte inside cuts the text for libuuid; it must not pass as the prefix.
    std::string withNul = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    withNul += '\0';
    EXPECT_THROW(UUID{withNul}, std::runtime_error);

    UUID keep("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    EXPECT_THROW(keep = std::string("nonsense"), std::runtime_error);
    EXPECT_EQ(keep.str(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0") << "a failed assignment keeps the value";
}

TEST(UUID, OrderIsByteOrder)
{
    // Differences in the first byte outweigh all later ones, and bytes are unsigned.
    std::vector<std::string> sorted = {
        "00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-0000000000ff",
        "00000000-0000-0001-0000-000000000000", "7fffffff-ffff-ffff-ffff-ffffffffffff",
        "80000000-0000-0000-0000-000000000000", "ff000000-0000-0000-0000-000000000000",
    };
    std::map<UUID, int> byId;
    for (size_t i = sorted.size(); i-- > 0;)
        byId[UUID(sorted[i])] = static_cast<int>(i);
    int expected = 0;
    for (const auto& [id, index] : byId) {
        EXPECT_EQ(index, expected);
        EXPECT_EQ(id.str(), sorted[static_cast<size_t>(index)]);
        ++expected;
    }
    EXPECT_LT(UUID(sorted[3]), UUID(sorted[4]));
    EXPECT_GT(UUID(sorted[5]), UUID(sorted[4]));
    EXPECT_NE(UUID(sorted[0]), UUID(sorted[1]));
}

TEST(UUIDv4, RandomVersionFour)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        UUIDv4 u;
        std::string s = u.str();
        EXPECT_EQ(s[14], '4') << s;
        EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 100u);

    UUIDv4 u;
    UUID before = u;
    u.regenerate();
    EXPECT_NE(u, before);

    // regenerate() is virtual: a UUIDv4 reached through UUID stays version 4.
    UUID& base = u;
    base.regenerate();
    EXPECT_EQ(u.str()[14], '4');

    UUID plain;
    plain.regenerate();
    EXPECT_FALSE(plain.isNull());
}

namespace {
struct Request : UniqueId<UUIDv4> {};
} // namespace

TEST(UniqueId, CreatedOnceOnFirstUse)
{
    Request r;
    UUIDv4* id = r.getId();
    ASSERT_NE(id, nullptr);
    EXPECT_FALSE(id->isNull());
    EXPECT_EQ(r.getId(), id);

    Request other;
    EXPECT_NE(*other.getId(), *id);
}

TEST(UniqueId, ConcurrentFirstCallsShareOneId)
{
    for (int round = 0; round < 20; ++round) {
        Request r;
        std::vector<UUIDv4*> got(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < got.size(); ++i)
            threads.emplace_back([&r, &got, i] { got[i] = r.getId(); });
        for (auto& t : threads)
            t.join();
        for (auto* p : got)
            EXPECT_EQ(p, got[0]);
    }
}

} // namespace uuid_test
