/*
 * Rewrites, splits, formats, escapes and decodes strings byte by byte, and generates random ones.
 * Trimming, separating, lower-casing and replacing change the caller's string in place, while the
 * escape, encode and hex functions return a new one. No state is kept between calls; the hex
 * output shares two digit tables, and URL decoding reads digits back through hexValue().
 * splitQuoted() and urlDecode() walk a C string, so they stop at the first NUL byte.
 * createRandomString() gets its randomness from SecureRandom and refuses arguments it cannot
 * honour.
 */
#include "libtessel/Util/StringUtil.h"

#include "Util/SecureRandom.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

const std::string StringUtil::emptyString;

namespace {

const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

// isspace() is undefined for negative values other than EOF, and a plain char above 0x7f may be
// negative, hence the cast here and in the other character tests.
bool isSpace(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

} // namespace

void StringUtil::toLower(std::string& text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Returns true for equality, not an ordering like strcmp(). Case is folded one byte at a time, so
// multibyte characters match only if their bytes do.
bool StringUtil::caseIcompare(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool StringUtil::startsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool StringUtil::endsWith(const std::string& text, const std::string& suffix)
{
    // The size test must come first: without it the subtraction would wrap around for a suffix
    // longer than the text.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string& StringUtil::triml(std::string& text, const std::string& set)
{
    std::size_t pos = text.find_first_not_of(set);
    // With nothing but characters from the set, find_first_not_of() gives npos and the whole
    // string goes.
    text.erase(0, pos == std::string::npos ? text.size() : pos);
    return text;
}

std::string& StringUtil::trimr(std::string& text, const std::string& set)
{
    std::size_t pos = text.find_last_not_of(set);
    // The +1 keeps the last character that is not in the set; npos means there is none, so erasing
    // starts at 0.
    text.erase(pos == std::string::npos ? 0 : pos + 1);
    return text;
}

std::string& StringUtil::trim(std::string& text, const std::string& set)
{
    return trimr(triml(text, set), set);
}

void StringUtil::replaceAll(const std::string& search, const std::string& replacement, std::string& text)
{
    // An empty search string matches at every position, so the loop below would not advance
    // properly.
    if (search.empty())
        return;
    std::size_t pos = 0;
    while ((pos = text.find(search, pos)) != std::string::npos) {
        text.replace(pos, search.size(), replacement);
        // Continuing behind the inserted text keeps it from being searched again; replacing "a"
        // with "aa" would otherwise never end.
        pos += replacement.size();
    }
}

// Puts the separator between groups counted from the left, never at the end: "abcdefgh" with width
// 3 and "-" becomes "abc-def-gh". A width of 0 leaves the text alone, which also protects the
// division and the loop step below.
std::string& StringUtil::separate(std::string& text, std::size_t width, const std::string& separator)
{
    if (width == 0 || text.size() <= width)
        return text;
    const std::size_t len = text.size();
    std::string out;
    // (len - 1) / width is the number of gaps: 7 / 3 = 2 for 8 characters, but 5 / 3 = 1 for 6,
    // where the last group is full.
    out.reserve(len + (len - 1) / width * separator.size());
    for (std::size_t pos = 0; pos < len; pos += width) {
        if (pos > 0)
            out += separator;
        out.append(text, pos, width);
    }
    text.swap(out);
    return text;
}

// Splits at white space, except inside a word that begins with a single or double quote. The
// enclosing quotes are dropped, backslashes stay in the word, and "" yields an empty word. An
// unclosed quote runs to the end of the text.
std::list<std::string> StringUtil::splitQuoted(const std::string& text)
{
    std::list<std::string> words;
    const char* p = text.c_str();
    for (;;) {
        while (*p && isSpace(*p))
            ++p;
        if (!*p)
            break;
        char quote = 0;
        if (*p == '"' || *p == '\'')
            quote = *p++;
        const char* start = p;
        while (*p) {
            // A backslash shields the next character from ending the word; the p[1] test keeps a
            // trailing backslash from carrying p past the terminator.
            if (*p == '\\' && p[1]) {
                p += 2;
                continue;
            }
            if (quote ? *p == quote : isSpace(*p))
                break;
            ++p;
        }
        words.emplace_back(start, p);
        // Steps over the closing quote or the space that ended the word, but not over the
        // terminator.
        if (*p)
            ++p;
    }
    return words;
}

void StringUtil::sortUnique(std::list<std::string>& list)
{
    // unique() drops only neighbouring duplicates, so sorting has to come first; the original
    // order is lost.
    list.sort();
    list.unique();
}

std::string StringUtil::sprintf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    // The measuring pass uses up ap, so the writing pass needs its own copy, taken beforehand.
    // Each list needs its va_end(), on the throwing path too.
    va_copy(ap2, ap);
    int needed = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (needed < 0) {
        va_end(ap2);
        throw std::runtime_error("StringUtil::sprintf: invalid format");
    }
    std::string out(static_cast<std::size_t>(needed), '\0');
    // needed excludes the terminator; the extra byte lets vsnprintf() write its NUL over the one
    // the string already keeps behind its last character.
    std::vsnprintf(out.data(), out.size() + 1, format, ap2);
    va_end(ap2);
    return out;
}

std::string StringUtil::escapeHtml(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 10);
    // Each input character is looked at once, so the ampersand of an inserted entity is not
    // escaped again.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string StringUtil::escapeJson(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "\\u0026"; break;
        case '\'': out += "\\u0027"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        default: out += c;
        }
    }
    return out;
}

std::string StringUtil::quoteEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

std::string StringUtil::urlEncode(const std::string& text, const std::string& keep)
{
    // Three bytes per character is the worst case (%xx), so the indexed writes stay in bounds; the
    // surplus is cut off at the end.
    std::string out(text.size() * 3, '\0');
    std::size_t o = 0;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        // Characters in keep are tested before the space rule, so a space listed there stays a
        // space instead of becoming '+'.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~' || keep.find(ch) != std::string::npos) {
            out[o++] = ch;
        } else if (c == ' ') {
            out[o++] = '+';
        } else {
            out[o++] = '%';
            out[o++] = kHexLower[c >> 4];
            out[o++] = kHexLower[c & 0x0f];
        }
    }
    out.resize(o);
    out.shrink_to_fit();
    return out;
}

std::string StringUtil::urlDecode(const std::string& text)
{
    std::string out;
    const char* p = text.c_str();
    out.reserve(std::strlen(p));
    for (; *p; ++p) {
        if (*p == '+') {
            out += ' ';
            continue;
        }
        if (*p == '%') {
            int hi = StringUtil::hexValue(static_cast<unsigned char>(p[1]));
            // The second digit is read only if the first was valid. For a text ending in '%', p[1]
            // is the terminator, hexValue() gives -1 and p[2] is not touched. Malformed escapes
            // are copied literally.
            int lo = hi < 0 ? -1 : StringUtil::hexValue(static_cast<unsigned char>(p[2]));
            if (lo >= 0) {
                out += static_cast<char>(hi << 4 | lo);
                p += 2;
                continue;
            }
        }
        out += *p;
    }
    return out;
}

int StringUtil::hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Zero is a valid digit, so callers must test for a negative result.
    return -1;
}

std::string StringUtil::toHex(const void* data, std::size_t length, bool upperCase)
{
    const char* digits = upperCase ? kHexUpper : kHexLower;
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

// Collects the digits from the lowest nibble up, then emits them backwards: 0x1af with width 6
// gives "0001af" after the prefix. The width is a minimum that does not count the prefix, and
// longer values are not cut.
std::string StringUtil::hexEscape(std::uint64_t value, const std::string& prefix, unsigned width)
{
    char digits[16];
    unsigned n = 0;
    // Running the body at least once makes zero come out as "0"; a 64-bit value fills at most the
    // 16 digits.
    do {
        digits[n++] = kHexLower[value & 0x0f];
        value >>= 4;
    } while (value);
    std::string out = prefix;
    if (width > n)
        out.append(width - n, '0');
    while (n)
        out += digits[--n];
    return out;
}

std::string StringUtil::hexString(std::uint32_t value, bool withPrefix, bool padded)
{
    return hexEscape(static_cast<std::uint64_t>(value), withPrefix ? "0x" : "", padded ? 8 : 0);
}

std::string StringUtil::hexEscapeNonPrintable(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 10);
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (std::isprint(c)) {
            out += ch;
        } else {
            out += "\\x";
            out += kHexLower[c >> 4];
            out += kHexLower[c & 0x0f];
        }
    }
    return out;
}

std::pair<std::string, std::string> StringUtil::addrParseIpPort(const std::string& text)
{
    std::pair<std::string, std::string> r;
    // The last colon splits off the port, so "[::1]:8080" gives "::1" and "8080" once the brackets
    // are removed. Without a colon the port stays empty.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        r.first = text;
    } else {
        r.first = text.substr(0, colon);
        r.second = text.substr(colon + 1);
    }
    if (r.first.size() >= 2 && r.first.front() == '[' && r.first.back() == ']')
        r.first = r.first.substr(1, r.first.size() - 2);
    return r;
}

std::string StringUtil::createRandomString(int length, const char* alphabet)
{
    // An empty result here would become an empty key or token downstream,
    // so bad arguments are refused instead of quietly shrinking the output.
    if (length < 0)
        throw std::invalid_argument("createRandomString: negative length");
    const std::size_t n = alphabet ? std::strlen(alphabet) : 0;
    if (n == 0)
        throw std::invalid_argument("createRandomString: empty alphabet");
    if (n > UINT32_MAX)
        throw std::invalid_argument("createRandomString: alphabet too long");

    const auto bound = static_cast<std::uint32_t>(n);
    // Draws at or above limit would favour the first characters. For 62 characters limit is
    // 4294967292, so the top four values are redrawn. A power of two gives 2^32 itself, which
    // needs the 64-bit type.
    const std::uint64_t limit = (std::uint64_t(1) << 32) / bound * bound;
    // One system call for the whole string; the rare rejected draw is
    // replaced by a fresh one.
    std::vector<std::uint32_t> draws(static_cast<std::size_t>(length));
    if (!draws.empty())
        SecureRandom::fill(draws.data(), draws.size() * sizeof(std::uint32_t));
    std::string out(static_cast<std::size_t>(length), '\0');
    for (std::size_t i = 0; i < draws.size(); ++i) {
        std::uint32_t idx = draws[i] < limit ? draws[i] % bound : SecureRandom::uniform(bound);
        out[i] = alphabet[idx];
    }
    return out;
}
