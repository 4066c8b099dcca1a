#include "common/Unicode.h"

#include <cstdint>
#include <stdexcept>

bool Unicode::isUtf8(const std::string& text)
{
    // Up to the first NUL, as callers that hand C strings on expect.
    const size_t length = text.find('\0') == std::string::npos ? text.size() : text.find('\0');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    bool nonAscii = false;
    for (size_t i = 0; i < length;) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const size_t n = sequenceLength(p + i, length - i);
        if (n == 0)
            throw std::runtime_error("invalid UTF8 sequence");
        i += n;
        nonAscii = true;
    }
    return nonAscii;
}

size_t Unicode::sequenceLength(const unsigned char* p, size_t left)
{
    if (left == 0)
        return 0;
    const unsigned char lead = p[0];
    size_t more;
    std::uint32_t cp;
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    if (more >= left)
        return 0;
    for (size_t i = 1; i <= more; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms would let a checked character ('/', '.') pass in
    // disguise; surrogates and values past U+10FFFF are no characters.
    static const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[more] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return 0;
    return more + 1;
}
