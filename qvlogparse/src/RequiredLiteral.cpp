#include "RequiredLiteral.h"

#include "libtessel/Util/RegEx.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The reader follows PCRE2's syntax only as far as it must to know which
// bytes are plain text at the level it reads; everything it does not follow
// makes it give up. Giving up costs a rule its prefilter; a wrong answer
// would cost lines their counts, so every doubt goes the first way.

namespace {

enum class Kind {
    Text,      // one byte that stands for itself
    Atom,      // matches something, but not a byte known here
    MaybeNone, // ?, * or a braced count: the atom before may be absent
    OneOrMore, // +: the atom before is there at least once
    Open,
    Close,
    Bar,
    Unsure,
    End,
};

struct Token {
    Kind kind;
    char byte = 0;
    size_t next = 0;
};

bool isAsciiAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Past the class that opens at i.
bool skipClass(std::string_view p, size_t i, size_t& next)
{
    ++i;
    if (i < p.size() && p[i] == '^')
        ++i;
    // A ']' first is a member, not the end.
    if (i < p.size() && p[i] == ']')
        ++i;
    while (i < p.size()) {
        const char c = p[i];
        if (c == ']') {
            next = i + 1;
            return true;
        }
        // "[:digit:]" holds a ']' that does not end the class, and a '['
        // that starts no such name is rare enough to give up on.
        if (c == '[')
            return false;
        if (c == '\\') {
            if (i + 1 >= p.size() || p[i + 1] == 'Q' || p[i + 1] == 'E')
                return false;
            // "\c" takes the byte after it, whatever it is.
            i += p[i + 1] == 'c' ? 3 : 2;
            continue;
        }
        ++i;
    }
    return false;
}

// Past an escape by letter or digit, with what it takes along: a braced or
// bracketed argument, and any letters or digits after it, which may belong
// to it (\x41, \123, \pL) and are not taken as text either way.
bool skipEscape(std::string_view p, size_t i, size_t& next)
{
    const char e = p[i + 1];
    size_t j = i + 2;
    if (e == 'Q')
        return false;
    if (e == 'c') {
        if (j >= p.size())
            return false;
        next = j + 1;
        return true;
    }
    if (j < p.size()) {
        char close = 0;
        if (p[j] == '{')
            close = '}';
        else if ((e == 'k' || e == 'g') && p[j] == '<')
            close = '>';
        else if ((e == 'k' || e == 'g') && p[j] == '\'')
            close = '\'';
        if (close) {
            const size_t end = p.find(close, j + 1);
            if (end == std::string_view::npos)
                return false;
            j = end + 1;
        } else if (e == 'g' && (p[j] == '+' || p[j] == '-')) {
            ++j;
        }
    }
    while (j < p.size() && isAsciiAlnum(p[j]))
        ++j;
    next = j;
    return true;
}

Token token(std::string_view p, size_t i)
{
    if (i >= p.size())
        return {Kind::End};
    const char c = p[i];
    switch (c) {
    case '\\': {
        if (i + 1 >= p.size())
            return {Kind::Unsure};
        const char e = p[i + 1];
        if (static_cast<unsigned char>(e) >= 0x80)
            return {Kind::Atom, 0, i + 2};
        if (!isAsciiAlnum(e))
            return {Kind::Text, e, i + 2};
        size_t next = 0;
        if (!skipEscape(p, i, next))
            return {Kind::Unsure};
        return {Kind::Atom, 0, next};
    }
    case '[': {
        size_t next = 0;
        if (!skipClass(p, i, next))
            return {Kind::Unsure};
        return {Kind::Atom, 0, next};
    }
    case '(':
        // Verbs, options, look-arounds, comments, conditions, resets:
        // each changes what the text around it means.
        if (i + 1 < p.size() && p[i + 1] == '*')
            return {Kind::Unsure};
        if (i + 1 < p.size() && p[i + 1] == '?') {
            if (i + 2 < p.size() && p[i + 2] == ':')
                return {Kind::Open, 0, i + 3};
            return {Kind::Unsure};
        }
        return {Kind::Open, 0, i + 1};
    case ')': return {Kind::Close, 0, i + 1};
    case '|': return {Kind::Bar, 0, i + 1};
    case '.':
    case '^':
    case '$': return {Kind::Atom, 0, i + 1};
    case '?':
    case '*': return {Kind::MaybeNone, 0, i + 1};
    case '+': return {Kind::OneOrMore, 0, i + 1};
    case '{': {
        // Any count is taken as one that may be zero. A brace followed by
        // anything but digits, commas and spaces up to a '}' is no count
        // in any PCRE2, and is a byte of its own.
        size_t j = i + 1;
        while (j < p.size() && ((p[j] >= '0' && p[j] <= '9') || p[j] == ',' || p[j] == ' '))
            ++j;
        if (j < p.size() && p[j] == '}')
            return {Kind::MaybeNone, 0, j + 1};
        return {Kind::Text, '{', i + 1};
    }
    default: return {Kind::Text, c, i + 1};
    }
}

// The ')' closing the group whose content starts at i, and whether that
// content has an alternative of its own.
bool groupEnd(std::string_view p, size_t i, size_t& close, bool& bar)
{
    int depth = 1;
    bar = false;
    for (;;) {
        const Token t = token(p, i);
        switch (t.kind) {
        case Kind::Open: ++depth; break;
        case Kind::Close:
            if (--depth == 0) {
                close = i;
                return true;
            }
            break;
        case Kind::Bar:
            if (depth == 1)
                bar = true;
            break;
        case Kind::Unsure:
        case Kind::End: return false;
        default: break;
        }
        i = t.next;
    }
}

class Scan {
public:
    explicit Scan(std::string_view p) : p(p) {}

    // Reads the tokens of [i, end), one level: a group's content or the
    // whole pattern. False when it gives up.
    bool sequence(size_t i, size_t end)
    {
        while (i < end) {
            const Token t = token(p, i);
            switch (t.kind) {
            case Kind::Text:
                run += t.byte;
                lastText = true;
                break;
            case Kind::Atom:
            case Kind::OneOrMore: endRun(); break;
            case Kind::MaybeNone:
                if (lastText)
                    run.pop_back();
                endRun();
                break;
            case Kind::Open: {
                size_t close = 0;
                bool bar = false;
                if (!groupEnd(p, t.next, close, bar))
                    return false;
                const Token after = token(p, close + 1);
                if (after.kind == Kind::Unsure)
                    return false;
                lastText = false;
                if (bar || after.kind == Kind::MaybeNone) {
                    endRun();
                } else if (after.kind == Kind::OneOrMore) {
                    // Its text is there, but not next to what surrounds it.
                    endRun();
                    if (!sequence(t.next, close))
                        return false;
                    endRun();
                } else if (!sequence(t.next, close)) {
                    return false;
                }
                lastText = false;
                // The quantifier, if any, is read next and finds no text
                // of its own to drop.
                i = close + 1;
                continue;
            }
            default: return false;
            }
            i = t.next;
        }
        return true;
    }

    std::vector<std::string> finish()
    {
        endRun();
        std::stable_sort(runs.begin(), runs.end(), [](const std::string& a, const std::string& b) {
            return a.size() > b.size();
        });
        std::vector<std::string> once;
        for (std::string& r : runs)
            if (std::find(once.begin(), once.end(), r) == once.end())
                once.push_back(std::move(r));
        return once;
    }

private:
    void endRun()
    {
        if (!run.empty())
            runs.push_back(std::move(run));
        run.clear();
        lastText = false;
    }

    std::string_view p;
    std::string run;
    std::vector<std::string> runs;
    // The token before was a byte of the run, which a quantifier after it
    // takes out.
    bool lastText = false;
};

} // namespace

std::vector<std::string> requiredLiterals(std::string_view pattern, unsigned int regexFlags)
{
    // Only flags known to leave plain bytes alone; caseless matching would
    // need the search to fold too.
    if (regexFlags & ~static_cast<unsigned int>(RegEx::MULTILINE | RegEx::DOTALL | RegEx::DOLLAR_ENDONLY | RegEx::JIT))
        return {};
    // An alternative at the top level: no byte is common to all matches
    // that this reader could tell. A stray ')' is PCRE2's to refuse.
    int depth = 0;
    for (size_t i = 0;;) {
        const Token t = token(pattern, i);
        if (t.kind == Kind::End)
            break;
        if (t.kind == Kind::Unsure || (t.kind == Kind::Bar && depth == 0))
            return {};
        if (t.kind == Kind::Open)
            ++depth;
        if (t.kind == Kind::Close && --depth < 0)
            return {};
        i = t.next;
    }
    if (depth != 0)
        return {};
    Scan scan(pattern);
    if (!scan.sequence(0, pattern.size()))
        return {};
    return scan.finish();
}

namespace {

// Whether one of the candidates of a block (bit i of mask: the first and the
// last byte of the needle match at at + i) holds the whole needle.
inline bool anyCandidate(const char* text, size_t at, unsigned mask, const char* needle, size_t k)
{
    while (mask != 0) {
        const size_t pos = at + static_cast<size_t>(__builtin_ctz(mask));
        if (std::memcmp(text + pos + 1, needle + 1, k - 2) == 0)
            return true;
        mask &= mask - 1;
    }
    return false;
}

} // namespace

#if defined(__x86_64__)
namespace {

// 32 candidates a step; the caller sees to length >= 31 + k and k >= 2.
__attribute__((target("avx2"))) bool foundAvx2(const char* text, size_t length, const char* needle, size_t k)
{
    const __m256i first = _mm256_set1_epi8(needle[0]);
    const __m256i last = _mm256_set1_epi8(needle[k - 1]);
    auto block = [&](size_t at) __attribute__((target("avx2"))) {
        const __m256i atFirst = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
        const __m256i atLast = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at + k - 1));
        unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(atFirst, first), _mm256_cmpeq_epi8(atLast, last))));
        return anyCandidate(text, at, mask, needle, k);
    };
    const size_t lastBlock = length - 31 - k;
    for (size_t at = 0; at < lastBlock; at += 32)
        if (block(at))
            return true;
    return block(lastBlock);
}

} // namespace
#endif

LiteralSearch::LiteralSearch(std::string literal) : literal(std::move(literal))
{
#if defined(__x86_64__)
    wide = __builtin_cpu_supports("avx2");
#endif
}

bool LiteralSearch::foundIn(const char* text, size_t length) const
{
    const size_t k = literal.size();
    if (k == 0)
        return true;
    if (length < k)
        return false;
    const char* const needle = literal.data();
    if (k == 1)
        return std::memchr(text, needle[0], length) != nullptr;
#if defined(__x86_64__)
    if (wide && length >= 31 + k)
        return foundAvx2(text, length, needle, k);
#endif
#if defined(__SSE2__)
    // Positions at..at+15 start a candidate each; the last byte of the last
    // one is text[at + 15 + k - 1], inside the text.
    if (length >= 15 + k) {
        const __m128i first = _mm_set1_epi8(needle[0]);
        const __m128i last = _mm_set1_epi8(needle[k - 1]);
        auto block = [&](size_t at) {
            const __m128i atFirst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
            const __m128i atLast = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at + k - 1));
            unsigned mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(atFirst, first), _mm_cmpeq_epi8(atLast, last))));
            return anyCandidate(text, at, mask, needle, k);
        };
        const size_t lastBlock = length - 15 - k;
        for (size_t at = 0; at < lastBlock; at += 16)
            if (block(at))
                return true;
        // The rest in one block that overlaps the one before.
        return block(lastBlock);
    }
#endif
    for (size_t i = 0; i + k <= length; ++i)
        if (text[i] == needle[0] && text[i + k - 1] == needle[k - 1] && std::memcmp(text + i + 1, needle + 1, k - 2) == 0)
            return true;
    return false;
}
