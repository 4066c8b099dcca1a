#include "RequiredLiteral.h"

#include "libtessel/Util/RegEx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace requiredliteral_test {

// Each row: a pattern, the longest bytes the reader should demand of a
// line, and a line that PCRE2 matches. The line is what shows a wrong
// answer, for every run demanded: it holds the right bytes but not those a
// careless reader would take (a POSIX class's ']', a braced argument, a
// count's digits, an optional byte).
struct Case {
    const char* what;
    const char* pattern;
    const char* literal;
    const char* matching;
    unsigned int flags = RegEx::JIT;
};

const Case kCases[] = {
    {"the benchmark's qmgr rule", "postfix/qmgr\\[[0-9]+\\]: ([0-9A-F]+): removed", "postfix/qmgr[",
        "x postfix/qmgr[812]: 3F1: removed"},
    {"group without alternative or count is read through",
        "postfix/(smtp|lmtp)\\[[0-9]+\\]: ([0-9A-F]+): to=<([^>]*)>.*, (status=sent)", ", status=sent",
        "postfix/lmtp[9]: AB: to=<a@x>, relay=y, status=sent (ok)"},
    {"run goes on through nested plain groups", "ab(?:cd(ef))gh", "abcdefgh", "abcdefgh"},
    {"empty group in the middle", "status=(sent)()!", "status=sent!", "status=sent!"},
    {"top-level alternative gives up", "removed|expired", "", "expired"},
    {"alternative inside a group makes only the group opaque", "(?:to|cc)=<x>", "=<x>", "cc=<x>"},
    {"optional byte is dropped", "abc?de", "ab", "abde"},
    {"starred byte is dropped", "xyz*w", "xy", "xyw"},
    {"plus keeps its byte once", "ab+cd", "ab", "abbbcd"},
    {"lazy plus", "ab+?c", "ab", "abbc"},
    {"possessive question mark", "ab?+c", "a", "ac"},
    {"braced count drops its byte", "abc{0,2}de", "ab", "abde"},
    {"exact braced count is not taken as text", "ab{2}c", "a", "abbc"},
    {"brace that is no count is a byte", "x{yz}", "x{yz}", "x{yz}"},
    {"optional group is dropped whole", "a(bcdef)?gh", "gh", "agh"},
    {"repeated group keeps its text apart", "x(abc)+y", "abc", "xabcabcy"},
    {"group with braced count is dropped", "q(abcd){0}r", "q", "qr"},
    {"escaped punctuation is text", "a\\.b\\[c\\]\\\\d\\_e", "a.b[c]\\d_e", "a.b[c]\\d_e"},
    {"class escape ends the run", "\\d+ms\\b", "ms", "15ms"},
    {"hex escape takes its digits along", "\\x41BC-de", "-de", "ABC-de"},
    {"braced property takes its argument", "\\p{L&}-xy", "-xy", "A-xy"},
    {"braced hex", "\\x{41}zz", "", "Azz"},
    {"relative back reference", "(a)\\g{-1}-zz", "-zz", "aa-zz"},
    {"\\c takes the next byte whatever it is", "\\c(ab", "ab", "hab"},
    {"class with ']' first and a '|'", "[]a|b]xyz", "xyz", "|xyz"},
    {"negated class with ']' first", "[^]a]bc", "bc", "zbc"},
    {"escaped ']' in a class", "[\\]x]yz", "yz", "]yz"},
    {"POSIX class gives up", "[[:digit:]]x", "", "5x"},
    {"inline option gives up", "(?i)abc", "", "ABC"},
    {"look-ahead gives up", "(?=abc)abc", "", "abc"},
    {"quoting gives up", "\\Qa.b\\E", "", "a.b"},
    {"verb gives up", "(*UTF8)abc", "", "abc"},
    {"caseless flag gives up", "abc", "", "ABC", RegEx::JIT | RegEx::CASELESS},
    {"anchors and dot end runs", "^ab.cd$", "ab", "abxcd"},
    {"longest run wins, first among equals", "ab.cde.fgh", "cde", "ab-cde-fgh"},
    {"bytes above ASCII are text", "caf\xc3\xa9!", "caf\xc3\xa9!", "un caf\xc3\xa9!"},
    {"empty pattern", "", "", "anything"},
};

TEST(RequiredLiteral, EveryMatchHoldsTheLiterals)
{
    for (const Case& c : kCases) {
        const std::vector<std::string> literals = requiredLiterals(c.pattern, c.flags);
        EXPECT_EQ(literals.empty() ? std::string() : literals.front(), c.literal) << c.what << ": " << c.pattern;
        // The row's own line must match, or it shows nothing.
        RegEx re(c.pattern, c.flags);
        const std::string line = c.matching;
        ASSERT_TRUE(re.match(line)) << c.what << ": the row's line does not match " << c.pattern;
        for (const std::string& literal : literals)
            EXPECT_NE(line.find(literal), std::string::npos)
                << c.what << ": a matching line lacks '" << literal << "'";
    }
}

TEST(RequiredLiteral, RunsComeLongestFirstAndOnce)
{
    EXPECT_EQ(requiredLiterals("postfix/qmgr\\[[0-9]+\\]: ([0-9A-F]+): from=<([^>]*)>, size=([0-9]+)", RegEx::JIT),
        (std::vector<std::string>{"postfix/qmgr[", ": from=<", ">, size=", "]: "}));
    EXPECT_EQ(requiredLiterals("ab.cd.ab.x", 0), (std::vector<std::string>{"ab", "cd", "x"}));
}

// The search reads 32 or 16 positions at a time, or one by one: the
// literal at every place of texts around those block lengths, and near
// misses that share its end bytes, are answered as a plain find answers.
TEST(LiteralSearch, AgreesWithFindAtEveryPlace)
{
    const std::string literals[] = {"q", "qz", "qmz", "postfix/qmgr[", ", status=sent", "aaaaaaaaaaaaaaaaaaab"};
    for (const std::string& lit : literals) {
        LiteralSearch search(lit);
        for (size_t length = 0; length <= 100; ++length) {
            for (size_t at = 0; at + lit.size() <= length || at == 0; ++at) {
                // Filler of 'a' holds the literal's middle bytes for the
                // last row, so that only the ends tell it apart.
                std::string text(length, 'a');
                std::string miss = text;
                if (at + lit.size() <= length) {
                    text.replace(at, lit.size(), lit);
                    miss.replace(at, lit.size(), lit);
                    if (lit.size() >= 3)
                        miss[at + lit.size() / 2] = '#';
                    else
                        miss[at] = '#';
                }
                for (const std::string& t : {text, miss}) {
                    // The text alone in its buffer: a read past its end is
                    // the sanitizers' to see.
                    std::unique_ptr<char[]> exact(new char[t.size() + 1]);
                    std::memcpy(exact.get(), t.data(), t.size());
                    const bool want = std::string_view(t).find(lit) != std::string_view::npos;
                    EXPECT_EQ(search.foundIn(exact.get(), t.size()), want) << "'" << lit << "' in '" << t << "'";
                }
                if (at + lit.size() > length)
                    break;
            }
        }
    }
    EXPECT_TRUE(LiteralSearch("").foundIn("", 0));
    EXPECT_FALSE(LiteralSearch("abc").foundIn(nullptr, 0));
}

} // namespace requiredliteral_test
