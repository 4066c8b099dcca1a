#pragma once
// UTF-8 checks. Stateless; any thread.

#include <cstddef>
#include <string>

class Unicode {
public:
    Unicode() = delete;

    // Whether the text (up to its first NUL byte) carries a non-ASCII
    // character. Malformed UTF-8 throws std::runtime_error "invalid UTF8
    // sequence": bad lead or continuation bytes, truncated sequences,
    // overlong forms, surrogates and code points past U+10FFFF.
    static bool isUtf8(const std::string& text);

    // Length of the well-formed multi-byte sequence at p (of at most left
    // bytes), 0 when there is none: an ASCII byte, bad lead or continuation
    // bytes, a cut sequence, overlong forms, surrogates and code points past
    // U+10FFFF.
    static size_t sequenceLength(const unsigned char* p, size_t left);
};
