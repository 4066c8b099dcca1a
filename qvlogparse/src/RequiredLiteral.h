#pragma once
// The text that every match of a rule's pattern must contain, so that a line
// without it can be passed over without running the matcher: most lines of a
// mail log match none of a block's rules, and a byte search costs a fraction
// of a match attempt (the matcher's call alone costs more).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The runs of bytes that every match of pattern holds, read the way PCRE2
// reads it in byte mode with the RegEx flags given: longest first (among
// equals, first in the pattern first), each once. None when no run is
// certain: an alternative at the top, caseless matching, option settings,
// verbs, quoting, look-arounds and POSIX classes all give up rather than
// risk a line being skipped that would have matched. Only text outside
// quantified and alternated parts counts; a group that is neither is read
// through, so a run goes on across its parentheses.
std::vector<std::string> requiredLiterals(std::string_view pattern, unsigned int regexFlags);

// Finds one literal in lines. glibc's memmem took a third of the parser's
// time on short lines and needles: here the literal's first and last bytes
// are compared at 32 positions at once (16 without AVX2, and one by one in
// texts shorter than that), and the bytes between only where both agree.
class LiteralSearch {
public:
    explicit LiteralSearch(std::string literal);
    bool empty() const { return literal.empty(); }
    const std::string& text() const { return literal; }
    // Whether text holds the literal; an empty literal is in every text.
    bool foundIn(const char* text, size_t length) const;

private:
    std::string literal;
    bool wide = false;
};
