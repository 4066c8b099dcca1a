#pragma once
// Reads what a test needs of a PNG: its size from the header and the
// colour of a pixel in the top row (8-bit RGB or RGBA, not interlaced),
// enough to tell a rendered page's background from a browser's error page.

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace pngpixels {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

inline uint32_t be32(const std::string& s, size_t at)
{
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

inline bool isPng(const std::string& s)
{
    return s.size() > 33 && s.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) == 0 && s.compare(12, 4, "IHDR") == 0;
}

inline std::pair<uint32_t, uint32_t> size(const std::string& s)
{
    return {be32(s, 16), be32(s, 20)};
}

// The pixel at column x of the first row; none for a form this reader
// does not know.
inline std::optional<Rgb> topRowPixel(const std::string& s, uint32_t x)
{
    if (!isPng(s) || s[24] != 8 || (s[25] != 2 && s[25] != 6) || s[28] != 0)
        return std::nullopt;
    const uint32_t width = be32(s, 16);
    const size_t channels = s[25] == 6 ? 4 : 3;
    std::string idat;
    for (size_t at = 8; at + 12 <= s.size();) {
        const uint32_t len = be32(s, at);
        const std::string type = s.substr(at + 4, 4);
        if (at + 12 + len > s.size())
            return std::nullopt;
        if (type == "IDAT")
            idat += s.substr(at + 8, len);
        at += 12 + len;
    }
    std::vector<unsigned char> row(1 + width * channels);
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(idat.data());
    z.avail_in = static_cast<uInt>(idat.size());
    z.next_out = row.data();
    z.avail_out = static_cast<uInt>(row.size());
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    inflateEnd(&z);
    if ((rc != Z_OK && rc != Z_STREAM_END) || z.avail_out != 0 || x >= width)
        return std::nullopt;
    // The first row has no row above it: Up adds nothing, Average and
    // Paeth reduce to a function of the pixel on the left.
    const int filter = row[0];
    unsigned char* p = row.data() + 1;
    for (size_t i = 0; i < width * channels; ++i) {
        const unsigned left = i >= channels ? p[i - channels] : 0;
        switch (filter) {
        case 0:
        case 2:
            break;
        case 1:
        case 4:
            p[i] = static_cast<unsigned char>(p[i] + left);
            break;
        case 3:
            p[i] = static_cast<unsigned char>(p[i] + left / 2);
            break;
        default:
            return std::nullopt;
        }
    }
    const unsigned char* px = p + x * channels;
    return Rgb{px[0], px[1], px[2]};
}

} // namespace pngpixels
