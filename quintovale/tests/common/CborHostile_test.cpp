// Hostile CBOR input: the decoder's memory follows the bytes it was given,
// never the lengths and counts that the input announces. Every allocation
// made while decoding is counted by replacing the global allocator in this
// test program.

#include "common/Cbor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <vector>

// The replacement pair below is new/malloc and delete/free by design; the
// compiler cannot see that both halves are ours.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocated{0};
} // namespace

void* operator new(std::size_t size)
{
    if (counting.load(std::memory_order_relaxed))
        allocated.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// The library also allocates through the nothrow form, which the plain
// delete below must be able to release: it goes through the same malloc.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

// Bytes allocated (in total, freed or not) while f runs.
template <typename F>
std::size_t allocationsOf(F&& f)
{
    allocated = 0;
    counting = true;
    f();
    counting = false;
    return allocated;
}

cbor::binary bytes(std::initializer_list<int> list)
{
    cbor::binary out;
    for (int b : list)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

cbor::binary repeated(cbor::binary unit, std::size_t times, cbor::binary tail = {})
{
    cbor::binary out;
    for (std::size_t i = 0; i < times; ++i)
        out.insert(out.end(), unit.begin(), unit.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

} // namespace

TEST(CborHostile, AnnouncedSizesDoNotDriveMemory)
{
    struct Row {
        const char* what;
        cbor::binary input;
    };
    const auto ff8 = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    auto head = [&](int first) {
        cbor::binary b{static_cast<std::uint8_t>(first)};
        b.insert(b.end(), ff8.begin(), ff8.end());
        return b;
    };
    auto with = [](cbor::binary b, cbor::binary tail) {
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const std::vector<Row> rows = {
        {"byte string of 2^64-1 bytes", with(head(0x5b), {1, 2, 3})},
        {"text of 2^31 bytes", bytes({0x7a, 0x80, 0, 0, 0, 'a'})},
        {"array of 2^64-1 items", with(head(0x9b), {1, 1, 1})},
        {"map of 2^64-1 pairs", with(head(0xbb), {1, 1})},
        {"indefinite bytes with a chunk of 2^64-1", with(with(bytes({0x5f}), head(0x5b)), {0})},
        {"arrays of 2^64-1 items nested 32 deep", repeated(head(0x9b), 32, {1})},
        {"maps of 2^32 pairs nested 32 deep", repeated(bytes({0xba, 0xff, 0xff, 0xff, 0xff, 0x01}), 32, {1})},
        {"indefinite arrays nested past the limit", repeated({0x9f}, 10000)},
        {"tags on tags past the limit", repeated({0xc6}, 10000, {1})},
        {"tags of 2^64-1 on tags", repeated(head(0xdb), 40, {1})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        bool valid = true;
        cbor result;
        std::size_t used = allocationsOf([&] {
            valid = cbor::validate(r.input);
            result = cbor::decode(r.input);
        });
        EXPECT_FALSE(valid);
        EXPECT_TRUE(result.is_undefined());
        // Each level holds at most a handful of values, each a few hundred
        // bytes: nothing near the gigabytes announced.
        EXPECT_LT(used, 64 * 1024 + 512 * r.input.size()) << used;

        std::string text(r.input.begin(), r.input.end());
        std::size_t streamUsed = allocationsOf([&] {
            std::istringstream in(text);
            cbor item;
            valid = item.read(in);
        });
        EXPECT_FALSE(valid);
        EXPECT_LT(streamUsed, 64 * 1024 + 512 * r.input.size()) << streamUsed;
    }
}

TEST(CborHostile, MemoryGrowsWithTheDataActuallyPresent)
{
    // A megabyte string really present costs about a megabyte, not more.
    cbor::binary input{0x5a, 0x00, 0x10, 0x00, 0x00};
    input.resize(input.size() + (1u << 20), 'x');
    cbor value;
    std::size_t used = allocationsOf([&] { value = cbor::decode(input); });
    EXPECT_EQ(value.to_binary().size(), 1u << 20);
    EXPECT_LT(used, 3u << 20);
}

TEST(CborHostile, EqualNestedKeysCostTimeLinearInTheirSize)
{
    // A map whose two keys are the same value wrapped in tags 31 deep: a
    // comparison that asks "<" both ways per level took 2^31 steps.
    const std::vector<std::pair<const char*, cbor::binary>> rows = {
        {"tags 31 deep as duplicate keys",
         repeated({0xc8}, 31)},
        {"arrays 31 deep as duplicate keys", repeated({0x81}, 31, {})},
        {"maps 15 deep as duplicate keys", repeated({0xa1, 0x00}, 15, {})},
    };
    for (const auto& [what, wrapper] : rows) {
        SCOPED_TRACE(what);
        cbor::binary key = wrapper;
        key.push_back(0x00);
        cbor::binary input{0xa2};
        input.insert(input.end(), key.begin(), key.end());
        input.push_back(0x00);
        input.insert(input.end(), key.begin(), key.end());
        input.push_back(0x01);
        const auto start = std::chrono::steady_clock::now();
        cbor value = cbor::decode(input);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(value.is_map());
        // The first of the two equal keys stays.
        ASSERT_EQ(value.to_map().size(), 1u);
        EXPECT_EQ(value.to_map().begin()->second.to_unsigned(), 0u);
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 2000);
        // Values built from the same bytes compare equal, and an extra item
        // at the innermost level orders after.
        EXPECT_EQ(cbor::decode(key), cbor::decode(key));
        cbor::binary longer = key;
        longer.back() = 0x01;
        EXPECT_TRUE(cbor::decode(key) < cbor::decode(longer));
        EXPECT_FALSE(cbor::decode(longer) < cbor::decode(key));
    }
}

TEST(CborHostile, ItemCountIsBoundedAcrossAllLevels)
{
    // Within the limit: decoded whole.
    cbor::binary fits{0x99, 0x0f, 0xff}; // array of 4095 items
    fits.resize(fits.size() + 4095, 0x00);
    EXPECT_EQ(cbor::decode(fits).to_array().size(), 4095u);
    // One item more, or the same count spread over nested arrays: refused.
    cbor::binary over{0x99, 0x10, 0x00};
    over.resize(over.size() + 4096, 0x00);
    EXPECT_TRUE(cbor::decode(over).is_undefined());
    cbor::binary nested{0x82, 0x99, 0x08, 0x00};
    nested.resize(nested.size() + 2048, 0x00);
    nested.insert(nested.end(), {0x99, 0x08, 0x00});
    nested.resize(nested.size() + 2048, 0x00);
    EXPECT_TRUE(cbor::decode(nested).is_undefined());
    EXPECT_FALSE(cbor::validate(nested));
}
