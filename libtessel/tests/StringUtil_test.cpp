/*
 * Pins down the exact results of the StringUtil helpers, edge cases included, mostly by tables of
 * inputs and expected outputs run through one loop. Where a helper comes in two forms, one that
 * changes its argument and one that returns a copy, both are held to the same table. The random
 * string tests check length, alphabet and refused arguments, and then judge by counting whether
 * the draw is even. The tests share no state and can run in any order.
 */
#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using Pieces = std::vector<std::string>;

TEST(StringUtil, CaseAndAffixes)
{
    std::string s = "MiXeD 123 ÄB";
    StringUtil::toLower(s);
    // The literal is split in two because "b" is a hex digit and would otherwise be read as part
    // of the \x84 escape.
    EXPECT_EQ(s, "mixed 123 \xc3\x84" "b") << "bytes above 0x7f stay as they are in the C locale";

    EXPECT_TRUE(StringUtil::caseIcompare("Content-Type", "content-TYPE"));
    // Equality needs the same length; a common beginning is not enough.
    EXPECT_FALSE(StringUtil::caseIcompare("abc", "abcd"));
    EXPECT_FALSE(StringUtil::caseIcompare("abc", "abd"));
    EXPECT_TRUE(StringUtil::caseIcompare("", ""));

    EXPECT_TRUE(StringUtil::startsWith("prefix-rest", "prefix"));
    EXPECT_TRUE(StringUtil::startsWith("x", ""));
    EXPECT_FALSE(StringUtil::startsWith("pre", "prefix"));
    EXPECT_TRUE(StringUtil::endsWith("file.tar.gz", ".gz"));
    EXPECT_TRUE(StringUtil::endsWith("", ""));
    EXPECT_FALSE(StringUtil::endsWith("gz", ".gz"));
}

TEST(StringUtil, Trim)
{
    // The last three members are the expected results of trimming the left end, the right end and
    // both. The set is a list of single bytes to remove, not a word to match.
    struct Case {
        const char* what;
        std::string in, set, l, r, both;
    } cases[] = {
        {"blanks", "  a b  ", " ", "a b  ", "  a b", "a b"},
        {"several set bytes", "\t\n x \r\n", " \t\r\n", "x \r\n", "\t\n x", "x"},
        {"only set bytes", "xyxy", "xy", "", "", ""},
        {"empty set removes nothing", "  a  ", "", "  a  ", "  a  ", "  a  "},
        {"empty text", "", " ", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string t = c.in;
        // The functions that change their argument also return a reference to it, so calls can be
        // nested. As they alter t, it is reset from c.in before each one.
        EXPECT_EQ(&StringUtil::triml(t, c.set), &t);
        EXPECT_EQ(t, c.l);
        t = c.in;
        EXPECT_EQ(StringUtil::trimr(t, c.set), c.r);
        t = c.in;
        EXPECT_EQ(StringUtil::trim(t, c.set), c.both);
        // The forms starting with "c" leave their input alone and return the result as a new
        // string.
        EXPECT_EQ(StringUtil::ctriml(c.in, c.set), c.l);
        EXPECT_EQ(StringUtil::ctrimr(c.in, c.set), c.r);
        EXPECT_EQ(StringUtil::ctrim(c.in, c.set), c.both);
    }
}

TEST(StringUtil, ReplaceAll)
{
    // Inserted text is not searched again, so replacing "a" by "aa" in "aaa" gives six letters and
    // comes to an end. Matches are taken from the left and do not overlap: "aa" in "aaa" is found
    // once and leaves the last "a". An empty search would match everywhere and is therefore
    // treated as nothing to do.
    struct Case {
        const char* what;
        std::string search, replacement, text, expected;
    } cases[] = {
        {"replacement contains the search", "a", "aa", "aaa", "aaaaaa"},
        {"several", "{x}", "1", "{x}+{x}={x}{x}", "1+1=11"},
        {"shrinking", "ab", "", "xababy", "xy"},
        {"empty search changes nothing", "", "z", "abc", "abc"},
        {"no occurrence", "q", "z", "abc", "abc"},
        {"overlap is taken left to right", "aa", "b", "aaa", "ba"},
    };
    for (const auto& c : cases) {
        std::string t = c.text;
        StringUtil::replaceAll(c.search, c.replacement, t);
        EXPECT_EQ(t, c.expected) << c.what;
    }
}

TEST(StringUtil, Separate)
{
    // Groups are counted from the left and the last one may be shorter: "abcdefgh" by 3 gives
    // abc-def-gh. A separator stands only between groups, so "abcdef" gets one and "abc" none.
    // Width 0 leaves the text as it is.
    struct Case {
        std::string text;
        std::size_t width;
        std::string sep, expected;
    } cases[] = {
        {"abcdefgh", 3, "-", "abc-def-gh"},
        {"abcdefgh", 3, "::", "abc::def::gh"},
        {"abcdef", 3, " ", "abc def"},
        {"abc", 3, "-", "abc"},
        {"ab", 3, "-", "ab"},
        {"", 2, "-", ""},
        {"abcd", 1, ".", "a.b.c.d"},
        {"abcd", 0, "-", "abcd"},
    };
    for (const auto& c : cases) {
        std::string t = c.text;
        EXPECT_EQ(StringUtil::separate(t, c.width, c.sep), c.expected) << c.text << "/" << c.width;
        EXPECT_EQ(StringUtil::cseparate(c.text, c.width, c.sep), c.expected);
    }
}

TEST(StringUtil, Split)
{
    // Pieces are trimmed before they are tested for being empty, so " " in "a, ,b" is dropped with
    // trim alone and kept as "" with keepEmpty. Each byte of delimiters separates on its own. With
    // keepEmpty an empty text is one empty piece, and a trailing delimiter adds one more.
    struct Case {
        const char* what;
        std::string text, delimiters;
        bool trim, keepEmpty;
        Pieces expected;
    } cases[] = {
        {"drops empty", "a,,b", ",", false, false, {"a", "b"}},
        {"keeps empty", "a,,b", ",", false, true, {"a", "", "b"}},
        {"trims pieces", " a , b ,c ", ",", true, false, {"a", "b", "c"}},
        {"no trim keeps blanks", " a , b", ",", false, false, {" a ", " b"}},
        {"empty text without keepEmpty", "", ",", false, false, {}},
        {"empty text with keepEmpty", "", ",", false, true, {""}},
        {"trailing delimiter with keepEmpty", "a,b,", ",", false, true, {"a", "b", ""}},
        {"trailing delimiter without keepEmpty", "a,b,", ",", false, false, {"a", "b"}},
        {"any of several delimiters", "a;b,c", ",;", false, false, {"a", "b", "c"}},
        {"blank piece trimmed away", "a, ,b", ",", true, false, {"a", "b"}},
        {"blank piece kept empty", "a, ,b", ",", true, true, {"a", "", "b"}},
        // Trimming eats the blank after a blank delimiter: no empty piece.
        {"white-space delimiter with trim", "a  b", " ", true, true, {"a", "b"}},
        {"white-space delimiter without trim", "a  b", " ", false, true, {"a", "", "b"}},
        {"no delimiter", "whole", ",", false, false, {"whole"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(StringUtil::split<Pieces>(c.text, c.delimiters, c.trim, c.keepEmpty), c.expected);
        // The container is the caller's choice; a list must give the same pieces in the same order
        // as the vector.
        auto asList = StringUtil::split<std::list<std::string>>(c.text, c.delimiters, c.trim, c.keepEmpty);
        EXPECT_EQ(Pieces(asList.begin(), asList.end()), c.expected);
    }
}

TEST(StringUtil, SplitQuoted)
{
    // Quotes are taken off, backslashes are not. A backslash keeps a following blank or closing
    // quote within the word but stays in the result, so "a\"b" in quotes yields a\"b with the
    // backslash. A closing quote ends the word even without a blank after it, and an unclosed one
    // reaches to the end of the text.
    struct Case {
        const char* what;
        std::string text;
        Pieces expected;
    } cases[] = {
        {"mixed words", "word \"two words\" 'single quoted' back\\ slash",
            {"word", "two words", "single quoted", "back\\ slash"}},
        {"unclosed quote takes the rest", "a \"b c", {"a", "b c"}},
        {"trailing blanks add nothing", "a b   ", {"a", "b"}},
        {"empty", "", {}},
        {"only blanks", " \t\n ", {}},
        {"empty quotes give an empty word", "a \"\" b", {"a", "", "b"}},
        {"closing quote ends the word", "\"ab\"cd", {"ab", "cd"}},
        {"escaped closing quote stays", "\"a\\\"b\" c", {"a\\\"b", "c"}},
        {"other quote inside quotes", "\"it's\"", {"it's"}},
        {"backslash at the very end", "ab\\", {"ab\\"}},
        {"NUL ends the text", std::string("a b\0c d", 7), {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = StringUtil::splitQuoted(c.text);
        EXPECT_EQ(Pieces(got.begin(), got.end()), c.expected);
    }
}

TEST(StringUtil, SortUnique)
{
    std::list<std::string> l = {"b", "a", "B", "b", "", "a"};
    StringUtil::sortUnique(l);
    // Sorted by byte value, so capitals come before small letters, and "B" and "b" remain two
    // entries.
    EXPECT_EQ(Pieces(l.begin(), l.end()), (Pieces{"", "B", "a", "b"}));
}

TEST(StringUtil, SprintfHasNoLengthLimit)
{
    EXPECT_EQ(StringUtil::sprintf("%s-%04d-%.2f", "x", 7, 1.5), "x-0007-1.50");
    EXPECT_EQ(StringUtil::sprintf("%s", ""), "");
    // Much longer than a typical fixed buffer, so output cut to such a buffer would fail the size
    // check.
    std::string big(100000, 'z');
    std::string out = StringUtil::sprintf("<%s>", big.c_str());
    EXPECT_EQ(out.size(), big.size() + 2);
    EXPECT_EQ(out, "<" + big + ">");
}

TEST(StringUtil, Escaping)
{
    // All five characters with a meaning in HTML text or attributes are replaced; bytes of UTF-8
    // sequences pass through unchanged.
    EXPECT_EQ(StringUtil::escapeHtml("<a href=\"x\">'&'</a>"),
        "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;");
    EXPECT_EQ(StringUtil::escapeHtml("plain \xc3\xa9"), "plain \xc3\xa9");

    // Double quotes and backslashes are JSON's own business.
    EXPECT_EQ(StringUtil::escapeJson(R"({"a":"</script>&'\\"})"),
        R"({"a":"\u003c/script\u003e\u0026\u0027\\"})");

    // Here just the double quote gets a backslash; a backslash already in the text is not doubled,
    // so the result cannot be reversed in every case.
    EXPECT_EQ(StringUtil::quoteEscape("say \"hi\" \\ ok"), "say \\\"hi\\\" \\ ok");
}

TEST(StringUtil, UrlEncode)
{
    // The second member lists characters to leave alone in addition to letters, digits and -._~. A
    // blank becomes a plus and the hex digits are lower case. NUL is encoded like other bytes, as
    // the length of the string counts and not a terminator.
    struct Case {
        std::string text, keep, expected;
    } cases[] = {
        {"a b", "", "a+b"},
        {"a/b", "", "a%2fb"},
        {"a/b", "/", "a/b"},
        {"AZaz09-._~", "", "AZaz09-._~"},
        {"\xc3\xa9", "", "%c3%a9"},
        {std::string("\0\xff", 2), "", "%00%ff"},
        {"?&=", "&", "%3f&%3d"},
        {"", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StringUtil::urlEncode(c.text, c.keep), c.expected) << c.text;
}

TEST(StringUtil, UrlDecode)
{
    // An escape that is cut short or has a wrong digit is copied as it stands: "%4g" stays "%4g".
    // An escaped zero, %00, becomes a NUL within the result, whereas a raw NUL ends the text, so
    // "ab", NUL, "%41" decodes to "ab".
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"%41", "A"},
        {"%4a%4A", "JJ"},
        {"a+b", "a b"},
        {"%zz", "%zz"},
        {"%4", "%4"},
        {"%", "%"},
        {"100%", "100%"},
        {"%4g", "%4g"},
        {"a%00b", std::string("a\0b", 3)},
        {std::string("ab\0%41", 6), "ab"},
        {"%c3%a9", "\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StringUtil::urlDecode(c.text), c.expected) << c.text;

    const std::string all = [] {
        std::string s;
        for (int i = 1; i < 256; ++i)
            s += static_cast<char>(i);
        return s;
    }();
    // Runs through every byte value from 1 to 255, among them plus and percent, which survive only
    // if the encoder escapes them.
    EXPECT_EQ(StringUtil::urlDecode(StringUtil::urlEncode(all)), all);
}

TEST(StringUtil, Hex)
{
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(StringUtil::toHex(bytes, sizeof bytes), "000fa5ff");
    EXPECT_EQ(StringUtil::toHex(bytes, sizeof bytes, true), "000FA5FF");
    EXPECT_EQ(StringUtil::toHex(bytes, 0), "");

    // Without a given width the number is padded to the full size of its type: four digits for two
    // bytes, sixteen for an unsigned long of eight.
    EXPECT_EQ(StringUtil::hexEscape(static_cast<unsigned short>(10), "0x"), "0x000a");
    EXPECT_EQ(StringUtil::hexEscape(0ul, "0x"), "0x0000000000000000");
    // Where char is signed this value is negative; it must come out as e9 and not with its sign
    // extended to ffffffe9.
    EXPECT_EQ(StringUtil::hexEscape(static_cast<char>(0xE9), "0x"), "0xe9");
    EXPECT_EQ(StringUtil::hexEscape(static_cast<unsigned char>(7), "\\x"), "\\x07");
    EXPECT_EQ(StringUtil::hexEscape(0xdeadbeefu, ""), "deadbeef");
    // A width of 0 turns padding off but still leaves one digit for zero.
    EXPECT_EQ(StringUtil::hexEscape(std::uint64_t(0), "", 0u), "0");
    // The width is a minimum, so a longer number is not cut down to it.
    EXPECT_EQ(StringUtil::hexEscape(std::uint64_t(0x1234), "#", 2u), "#1234");
    EXPECT_EQ(StringUtil::hexEscape(UINT64_MAX, "", 0u), "ffffffffffffffff");

    EXPECT_EQ(StringUtil::hexString(255, false, false), "ff");
    // The first flag adds "0x", the second pads to eight digits.
    EXPECT_EQ(StringUtil::hexString(255, true, true), "0x000000ff");
    EXPECT_EQ(StringUtil::hexString(0, true, false), "0x0");

    // The length is given because the text ends in a NUL that has to be escaped too; the blank
    // counts as printable.
    EXPECT_EQ(StringUtil::hexEscapeNonPrintable(std::string("ok \x01\n\x7f\xff\0", 8)), "ok \\x01\\x0a\\x7f\\xff\\x00");
}

TEST(StringUtil, AddrParseIpPort)
{
    // Only the form [address]:port has its brackets removed. Otherwise the text is split at the
    // last colon, so an address with colons but no brackets loses its final group to the port:
    // "2001:db8::1" gives "2001:db8:" and "1". Without any colon the port is empty.
    struct Case {
        std::string text, addr, port;
    } cases[] = {
        {"[2001:db8::1]:443", "2001:db8::1", "443"},
        {"example.org:8080", "example.org", "8080"},
        {"192.0.2.1", "192.0.2.1", ""},
        {"2001:db8::1", "2001:db8:", "1"},
        {"[::1]", "[:", "1]"},
        {":80", "", "80"},
        {"host:", "host", ""},
        {"", "", ""},
        {"[]:1", "", "1"},
    };
    for (const auto& c : cases) {
        auto [addr, port] = StringUtil::addrParseIpPort(c.text);
        EXPECT_EQ(addr, c.addr) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(StringUtil, EmptyStringIsEmpty)
{
    EXPECT_TRUE(StringUtil::emptyString.empty());
}

TEST(StringUtil, RandomStringShape)
{
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string a = StringUtil::createRandomString(32, alphabet);
    std::string b = StringUtil::createRandomString(32, alphabet);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of(alphabet), std::string::npos);
    // With 62 symbols in 32 places, two equal draws are out of the question in practice, so
    // equality means a generator that repeats itself.
    EXPECT_NE(a, b);
    // Length zero is a valid request, in contrast to a negative one.
    EXPECT_EQ(StringUtil::createRandomString(0, alphabet), "");
    EXPECT_EQ(StringUtil::createRandomString(5, "x"), "xxxxx");
}

TEST(StringUtil, RandomStringRefusesWhatWouldGiveAWeakKey)
{
    EXPECT_THROW(StringUtil::createRandomString(-1, "abc"), std::invalid_argument);
    EXPECT_THROW(StringUtil::createRandomString(8, ""), std::invalid_argument);
    // The null pointer has to be caught before the alphabet is measured, since taking its length
    // would read through it.
    EXPECT_THROW(StringUtil::createRandomString(8, nullptr), std::invalid_argument);
}

TEST(StringUtil, RandomStringIsUniform)
{
    // 200 symbols: taking a random byte modulo 200 would make the first 56
    // symbols twice as likely as the rest, which this test sees at once.
    std::string alphabet;
    // Bytes 33 to 232: no NUL, which would end the alphabet early when it is passed as a C string.
    for (int i = 1; i <= 200; ++i)
        alphabet += static_cast<char>(i + 32);
    ASSERT_EQ(alphabet.size(), 200u);

    const int draws = 400000;
    // 400000 draws over 200 symbols make 2000 expected for each, enough for small imbalances to
    // show.
    std::string s = StringUtil::createRandomString(draws, alphabet.c_str());
    std::map<char, int> counts;
    for (char c : s)
        ++counts[c];
    // Every symbol must turn up and no other may; a missing one would point to an end of the
    // alphabet that is not reached.
    ASSERT_EQ(counts.size(), 200u);

    const double expected = double(draws) / 200;
    double chi2 = 0;
    double first56 = 0;
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        double d = counts[alphabet[i]] - expected;
        // Adds the squared deviation in units of the expected count: a symbol seen 2100 times
        // instead of 2000 adds 100 * 100 / 2000 = 5.
        chi2 += d * d / expected;
        // Bytes 200 to 255 modulo 200 fall on 0 to 55 again, so these 56 symbols are the ones such
        // a draw would favour.
        if (i < 56)
            first56 += counts[alphabet[i]];
    }
    // 199 degrees of freedom: mean 199, standard deviation about 20; 340 is
    // seven deviations out, while a modulo-biased draw scores in the tens of
    // thousands.
    EXPECT_LT(chi2, 340.0);
    // An even draw gives them a share of 0.28; modulo 200 would give 112 / 256, about 0.44, far
    // beyond the tolerance.
    EXPECT_NEAR(first56 / draws, 56.0 / 200, 0.01);
}

TEST(StringUtil, RandomStringRepeatedSymbolCountsTwice)
{
    // Positions, not distinct characters, are drawn uniformly.
    std::string s = StringUtil::createRandomString(90000, "aab");
    double a = 0;
    for (char c : s)
        a += c == 'a';
    // Two of the three positions hold "a". An alphabet with its duplicates removed would give one
    // half instead. At 90000 draws the tolerance is more than six standard deviations, so chance
    // alone hardly fails this.
    EXPECT_NEAR(a / s.size(), 2.0 / 3, 0.01);
}
