// Domain-name conversion checked against Debian's idn2 command, which runs
// on the same library with the same processing options.

#include "common/Idn.h"
#include "common/Unicode.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What idn2 answers: ok and the converted name, or the error text without
// the command's "idn2: <step>: " prefix.
struct Answer {
    bool ok;
    std::string text;
};

// The fixed UTF-8 locale makes the command read and print names the same way whatever locale the
// tests run in.
Answer runIdn2(const std::vector<std::string>& options, const std::string& name)
{
    std::vector<std::string> args{"env", "LC_ALL=C.UTF-8", "idn2", "--quiet"};
    args.insert(args.end(), options.begin(), options.end());
    // Ends the options, since "-abc.de" from the list would otherwise be parsed as one.
    args.push_back("--");
    args.push_back(name);
    auto r = testsupport::run(args);
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    if (r.status == 0)
        return {true, out};
    // Searching from the end drops the command name and the step in one go. Output without a ": "
    // is kept whole.
    auto pos = out.rfind(": ");
    return {false, pos == std::string::npos ? out : out.substr(pos + 2)};
}

// Turns a conversion's result or its std::runtime_error into an Answer that can be compared with
// the command's. The prefix is checked and then cut off, so that what remains is the library's
// error text. Other exception types pass through and fail the test.
template <typename F>
Answer ours(F&& f, const char* prefix)
{
    try {
        return {true, f()};
    } catch (const std::runtime_error& e) {
        std::string what = e.what();
        // Searching backwards from position 0 can only match at the very start, so 0 means that
        // the message begins with the prefix. EXPECT is used because ASSERT needs a function
        // returning void.
        EXPECT_EQ(what.rfind(prefix, 0), 0u) << what;
        return {false, what.substr(std::string(prefix).size())};
    }
}

// Both comparison tests run through the whole list, so a name added here is checked in both
// directions. The labels of 64 and 63 characters sit on either side of the DNS limit of 63.
const std::vector<std::string> kNames = {
    "example.com",
    "müller.de",
    "MÜLLER.de",
    "www.bücher.example",
    "faß.de",             // non-transitional: the sharp s stays
    "straße.de",
    "пример.рф",
    "аpple.com",          // Cyrillic a among Latin letters
    "日本.jp",
    "😀.com",             // symbols are disallowed
    "x😀y.example",
    std::string(64, 'a') + ".de", // label of 64 characters
    std::string(63, 'a') + ".de",
    "xn--mller-kva.de",
    "XN--MLLER-KVA.DE",
    "xn--zz.de",          // broken punycode
    "ab--c.de",
    "-abc.de",
    "a_b.de",
    "",
};

} // namespace

TEST(Idn, ToPunycodeAgreesWithIdn2Command)
{
    for (const auto& name : kNames) {
        SCOPED_TRACE(name);
        Answer want = runIdn2({"--tr46nt"}, name);
        Answer got = ours([&] { return Idn::utf8DomainToPunycode(name, IDN2_ALLOW_UNASSIGNED); },
            "IDN: conversion utf8 to punycode failed: ");
        EXPECT_EQ(got.ok, want.ok);
        // For a refused name this compares the error texts, so both sides must refuse for the same
        // reason.
        EXPECT_EQ(got.text, want.text);
    }
}

TEST(Idn, ToUtf8AgreesWithIdn2CommandOnLowerCasedNames)
{
    for (std::string name : kNames) {
        SCOPED_TRACE(name);
        // Only the command gets the lower-cased copy; our function gets the name as listed and has
        // to cope with "XN--MLLER-KVA.DE" itself. The loop changes ASCII letters only, as the
        // bytes of multi-byte UTF-8 characters lie outside A to Z.
        std::string lower = name;
        for (auto& c : lower)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        Answer want = runIdn2({"--tr46nt", "--decode"}, lower);
        Answer got = ours([&] { return Idn::punycodeDomainToUtf8(name, IDN2_ALLOW_UNASSIGNED); },
            "IDN: conversion punycode to utf8 failed: ");
        EXPECT_EQ(got.ok, want.ok);
        EXPECT_EQ(got.text, want.text);
    }
}

TEST(Idn, RoundTripOfUmlautLabelKeepsAsciiLabels)
{
    EXPECT_EQ(Idn::utf8DomainToPunycode("shop.müller.de", IDN2_ALLOW_UNASSIGNED), "shop.xn--mller-kva.de");
    // Decoding also lower-cases: the plain label SHOP comes back as "shop".
    EXPECT_EQ(Idn::punycodeDomainToUtf8("SHOP.XN--MLLER-KVA.DE", IDN2_ALLOW_UNASSIGNED), "shop.müller.de");
}

TEST(Idn, NameWithNulByteIsRefusedNotCut)
{
    // The length counts 12 bytes, the NUL and 12 more. Without it the literal would end at the NUL
    // and the test would convert an ordinary name.
    std::string name("evil.example\0.customer.de", 25);
    EXPECT_EQ(testsupport::errorOf([&] { Idn::utf8DomainToPunycode(name, IDN2_ALLOW_UNASSIGNED); }),
        "IDN: conversion utf8 to punycode failed: string contains a NUL byte");
    EXPECT_EQ(testsupport::errorOf([&] { Idn::punycodeDomainToUtf8(name, IDN2_ALLOW_UNASSIGNED); }),
        "IDN: conversion punycode to utf8 failed: string contains a NUL byte");
}

// An A-label is not taken on trust: its Unicode form must be allowed and
// encode back to the same label (the idn2 command passes this one through).
TEST(Idn, ALabelMustRoundTrip)
{
    const std::string disallowed = testsupport::readFile(QV_TEST_SOURCE_DIR "/data/fuzz/idn-alabel-disallowed.txt");
    // Pins the file's exact content, including the absence of a trailing newline, because the text
    // is built into longer names below.
    ASSERT_EQ(disallowed, "xn--1vczv222v");
    // The label is tried alone, between ordinary labels and in upper case, so neither its position
    // nor its case may get it past the check.
    for (const std::string& name : {disallowed, "www." + disallowed + ".de", std::string("XN--1VCZV222V.de")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(testsupport::errorOf([&] { Idn::utf8DomainToPunycode(name, IDN2_ALLOW_UNASSIGNED); }),
            "IDN: conversion utf8 to punycode failed: A-label roundtrip failed");
    }
    // Valid A-labels, alone or beside Unicode labels, pass.
    EXPECT_EQ(Idn::utf8DomainToPunycode("XN--MLLER-KVA.bücher.de", IDN2_ALLOW_UNASSIGNED),
        "xn--mller-kva.xn--bcher-kva.de");
    // The final dot marks the DNS root. It is kept, and the empty label after it isn't an error.
    EXPECT_EQ(Idn::utf8DomainToPunycode("example.com.", IDN2_ALLOW_UNASSIGNED), "example.com.");
}

TEST(Unicode, IsUtf8)
{
    struct Row {
        const char* what;
        std::string text;
        // 0 stands for valid text that is pure ASCII, so false does not mean malformed; malformed
        // input throws.
        int want; // 0 false, 1 true, -1 throws
    };
    // Several rows sit on a boundary: F4 8F BF BF is U+10FFFF, the last code point, and F4 90 80
    // 80 the first value past it. In the NUL row a valid two-byte character follows the zero and
    // is not seen, hence 0. The split literal "\xE2\x82" "a" stops the 'a' from being read as a
    // hex digit.
    const std::vector<Row> rows = {
        {"ascii domain", "example.com", 0},
        {"empty", "", 0},
        {"umlaut", "müller.de", 1},
        {"three-byte", "\xE2\x82\xAC", 1},
        {"four-byte emoji", "\xF0\x9F\x98\x80", 1},
        {"highest code point", "\xF4\x8F\xBF\xBF", 1},
        {"scan stops at NUL", std::string("ab\0\xC3\xBC", 5), 0},
        {"lone two-byte lead at end", "abc\xC3", -1},
        {"byte 0xFF", "a\xFF", -1},
        {"lone continuation byte", "\x80", -1},
        {"overlong two-byte (C0)", "\xC0\xAF", -1},
        {"overlong three-byte slash", "\xE0\x80\xAF", -1},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", -1},
        {"surrogate D800", "\xED\xA0\x80", -1},
        {"surrogate DFFF", "\xED\xBF\xBF", -1},
        {"past U+10FFFF", "\xF4\x90\x80\x80", -1},
        {"lead F5", "\xF5\x80\x80\x80", -1},
        {"ascii byte in place of continuation", "\xE2\x82" "a", -1},
        {"truncated four-byte", "\xF0\x9F\x98", -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.want < 0)
            EXPECT_EQ(testsupport::errorOf([&] { Unicode::isUtf8(r.text); }), "invalid UTF8 sequence");
        else
            EXPECT_EQ(Unicode::isUtf8(r.text), r.want == 1);
    }
}
