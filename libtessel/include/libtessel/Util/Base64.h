#pragma once
// Base64 in the standard and the URL-safe alphabet. Stateless; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Base64 {
public:
    Base64() = delete;

    // URL-safe output is never padded. A line length of 0 gives one line;
    // otherwise a line feed follows the full group that reaches it, so lines
    // hold the length rounded up to a multiple of four.
    template <typename Bytes>
        requires requires(const Bytes& b) {
            b.data();
            b.size();
        }
    static std::string encode(const Bytes& data, bool urlSafe = false, std::uint8_t lineLength = 0)
    {
        static_assert(sizeof(*data.data()) == 1, "Base64 encodes bytes");
        return encode(data.data(), data.size(), urlSafe, lineLength);
    }
    static std::string encode(const void* data, std::size_t length, bool urlSafe = false, std::uint8_t lineLength = 0);

    // White space and '=' are skipped wherever they stand, leftover bits
    // are dropped. Any other byte outside the chosen alphabet stops decoding
    // with false; output then holds what was decoded before it.
    static bool decode(const std::string& text, std::vector<unsigned char>& output, bool urlSafe = false);
    // A length of -1 reads up to the first NUL byte.
    static bool decode(const char* text, std::int64_t length, std::vector<unsigned char>& output, bool urlSafe = false);

    static void toUrlSafe(std::string& text);
    static void fromUrlSafe(std::string& text);
};
