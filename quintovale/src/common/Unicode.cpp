#include "common/Unicode.h"

#include <cstdint>
#include <stdexcept>

bool Unicode::isUtf8(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.c_str());
    bool nonAscii = false;
    while (*p) {
        unsigned char lead = *p++;
        if (lead < 0x80)
            continue;
        int more;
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
            throw std::runtime_error("invalid UTF8 sequence");
        }
        for (int i = 0; i < more; ++i) {
            // The terminating NUL is no continuation byte, so a truncated
            // sequence at the end fails here too.
            unsigned char c = *p;
            if (c < 0x80 || c > 0xBF)
                throw std::runtime_error("invalid UTF8 sequence");
            cp = (cp << 6) | (c & 0x3F);
            ++p;
        }
        // Overlong forms would let a checked character ('/', '.') pass in
        // disguise; surrogates and values past U+10FFFF are no characters.
        static const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[more] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            throw std::runtime_error("invalid UTF8 sequence");
        nonAscii = true;
    }
    return nonAscii;
}
