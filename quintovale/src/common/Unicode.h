#pragma once
// UTF-8 checks. Stateless; any thread.

#include <string>

class Unicode {
public:
    Unicode() = delete;

    // Whether the text (up to its first NUL byte) carries a non-ASCII
    // character. Malformed UTF-8 throws std::runtime_error "invalid UTF8
    // sequence": bad lead or continuation bytes, truncated sequences,
    // overlong forms, surrogates and code points past U+10FFFF.
    static bool isUtf8(const std::string& text);
};
