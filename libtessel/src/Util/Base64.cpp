/*
 * Turns bytes into Base64 text and back, in the standard alphabet or the URL one that ends in -
 * and _. Encoding takes three bytes at a time and treats a remainder separately, while decoding
 * looks each character up in a table built from the same alphabet and collects six bits per
 * character. The last two functions swap just the two differing characters in place, leaving
 * padding and line breaks alone.
 */
#include "libtessel/Util/Base64.h"

#include <array>
#include <cstring>

namespace {

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Both marks are negative, so they can't collide with the values 0 to 63.
constexpr signed char kInvalid = -1;
constexpr signed char kSkip = -2;

using DecodeTable = std::array<signed char, 256>;

DecodeTable makeTable(const char* alphabet)
{
    DecodeTable t;
    t.fill(kInvalid);
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    // Padding is skipped like white space, so decode() takes text with or without it.
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r', '='})
        t[c] = kSkip;
    return t;
}

const DecodeTable kStdTable = makeTable(kStd);
const DecodeTable kUrlTable = makeTable(kUrl);

} // namespace

std::string Base64::encode(const void* data, std::size_t length, bool urlSafe, std::uint8_t lineLength)
{
    const char* abc = urlSafe ? kUrl : kStd;
    const auto* in = static_cast<const unsigned char*>(data);
    const std::size_t groups = length / 3;
    const std::size_t rest = length % 3;

    // Four bytes make one group and a rest of 1: 8 characters with padding, 6 in the URL form,
    // which has none.
    std::size_t size = groups * 4 + (rest ? (urlSafe ? rest + 1 : 4) : 0);
    if (lineLength)
        size += groups * 4 / lineLength + 1;
    std::string out;
    out.reserve(size);

    unsigned onLine = 0;
    for (std::size_t g = 0; g < groups; ++g, in += 3) {
        std::uint32_t v = std::uint32_t(in[0]) << 16 | std::uint32_t(in[1]) << 8 | in[2];
        out += abc[v >> 18];
        out += abc[(v >> 12) & 0x3f];
        out += abc[(v >> 6) & 0x3f];
        out += abc[v & 0x3f];
        if (lineLength) {
            onLine += 4;
            // Breaks fall between groups only: a lineLength of 10 gives lines of 12 characters.
            if (onLine >= lineLength) {
                out += '\n';
                onLine = 0;
            }
        }
    }
    if (rest) {
        // The missing bytes count as zero: a lone 0x41 gives the values 16 and 16, so "QQ==", or
        // "QQ" in the URL form.
        std::uint32_t v = std::uint32_t(in[0]) << 16 | (rest == 2 ? std::uint32_t(in[1]) << 8 : 0);
        out += abc[v >> 18];
        out += abc[(v >> 12) & 0x3f];
        if (rest == 2)
            out += abc[(v >> 6) & 0x3f];
        if (!urlSafe)
            out.append(3 - rest, '=');
    }
    return out;
}

bool Base64::decode(const std::string& text, std::vector<unsigned char>& output, bool urlSafe)
{
    return decode(text.data(), static_cast<std::int64_t>(text.size()), output, urlSafe);
}

bool Base64::decode(const char* text, std::int64_t length, std::vector<unsigned char>& output, bool urlSafe)
{
    // On an invalid character the bytes decoded so far stay in output.
    output.clear();
    if (!text)
        return length <= 0;
    // A negative length means the text is zero-terminated.
    const std::size_t len = length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
    const DecodeTable& table = urlSafe ? kUrlTable : kStdTable;
    output.reserve(len / 4 * 3 + 3);

    std::uint32_t bits = 0;
    int nbits = 0;
    for (std::size_t i = 0; i < len; ++i) {
        signed char v = table[static_cast<unsigned char>(text[i])];
        if (v == kSkip)
            continue;
        if (v == kInvalid)
            return false;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        nbits += 6;
        // "QQ" brings 12 bits: 8 leave as 0x41, and the 4 left over are dropped at the end without
        // a check.
        if (nbits >= 8) {
            nbits -= 8;
            output.push_back(static_cast<unsigned char>(bits >> nbits));
            bits &= (1u << nbits) - 1;
        }
    }
    return true;
}

void Base64::toUrlSafe(std::string& text)
{
    for (char& c : text) {
        if (c == '/')
            c = '_';
        else if (c == '+')
            c = '-';
    }
}

void Base64::fromUrlSafe(std::string& text)
{
    for (char& c : text) {
        if (c == '_')
            c = '/';
        else if (c == '-')
            c = '+';
    }
}
