// Entries of authorized_keys files as text: read from their lines and
// written back, and the gate before a line is written, which the panel's
// check of a request shares.

#include "common/AuthorizedKeysLine.h"

#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

namespace authorizedkeysline_test {

using nlohmann::json;

const std::string kEd = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

std::string thrown(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<none>";
}

TEST(AuthorizedKeysLine, ReadAndWrittenBack)
{
    struct Case {
        const char* what;
        std::string line;
        std::string comment;
        json options; // null: none
        std::string key;
        std::string written; // the line form; empty: the line itself
    } cases[] = {
        {"plain key with its own comment", kEd + " me@laptop", "", nullptr, kEd + " me@laptop", ""},
        {"flags and a quoted command", "no-pty,command=\"/usr/bin/true\" ssh-rsa AAAA x", "",
         {{"command", "/usr/bin/true"}, {"no-pty", true}}, "ssh-rsa AAAA x", "command=\"/usr/bin/true\",no-pty ssh-rsa AAAA x"},
        {"two environments in order", "environment=\"A=1\",environment=\"B=2\" " + kEd, "",
         {{"environment", {"A=1", "B=2"}}}, kEd, ""},
        {"from patterns", "from=\"10.0.0.0/8,192.168.1.1\" " + kEd, "", {{"from", {"10.0.0.0/8", "192.168.1.1"}}}, kEd, ""},
        {"unquoted value", "command=true " + kEd, "", {{"command", "true"}}, kEd, "command=\"true\" " + kEd},
        {"comma and blank inside quotes", "command=\"a, b\",no-pty " + kEd, "", {{"command", "a, b"}, {"no-pty", true}}, kEd,
         ""},
        {"blank in single quotes ends the options", "command='a b' " + kEd, "", {{"command", "'a"}}, "b' " + kEd,
         "command=\"'a\" b' " + kEd},
        {"unknown word before a key", "foo AAAA", "", {{"foo", true}}, "AAAA", ""},
        {"marker text", kEd, "1234", nullptr, kEd, "#!QV 1234\n" + kEd},
        {"surrounding blanks", "  " + kEd + " \n", " c ", nullptr, kEd, "#!QV c\n" + kEd},
        {"empty option names write nothing", "no-pty,,restrict, " + kEd, "", {{"", true}, {"no-pty", true}, {"restrict", true}},
         kEd, "no-pty,restrict " + kEd},
        {"a quote inside a value comes back", R"(command="echo \"hi\"" )" + kEd, "", {{"command", "echo \"hi\""}}, kEd, ""},
        // sshd escapes nothing but a quote: other backslashes are themselves,
        // also before an escaped quote.
        {"backslashes before an escaped quote", R"(command="a\\\"b\c\\d" )" + kEd, "", {{"command", R"(a\\"b\c\\d)"}}, kEd,
         ""},
        {"a value ending in an escaped quote", R"(environment="A=x\\\"" )" + kEd, "", {{"environment", {R"(A=x\\")"}}}, kEd,
         ""},
        {"a tab ends the options", "no-pty\t" + kEd, "", {{"no-pty", true}}, kEd, "no-pty " + kEd},
        {"from patterns split at every comma", R"(from="a\",b" )" + kEd, "", {{"from", {"a\"", "b"}}}, kEd, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AuthorizedKeysLine e(c.line, c.comment);
        EXPECT_EQ(e.key(), c.key);
        EXPECT_EQ(e.options(), c.options.is_null() ? json() : c.options);
        const std::string line = c.written.empty() ? StringUtil::ctrim(c.line, " \n") : c.written;
        EXPECT_EQ(static_cast<std::string>(e), line);
        // What is written reads back as the same entry.
        auto lines = StringUtil::split<std::vector<std::string>>(line, "\n", false, false);
        AuthorizedKeysLine again(lines.back(), lines.size() > 1 ? lines[0].substr(5) : "");
        EXPECT_EQ(again.getHash(), e.getHash());
    }
}

// A line sshd reads other than it looks: a value whose last backslash
// takes the closing quote, patterns that go on as an option, and a quote in
// the first key's comment. sshd admits the second key, with the command the
// first key's comment began; the entry is read as just that.
TEST(AuthorizedKeysLine, ReadWhereSshdFindsTheKeyAndItsOptions)
{
    const std::string other = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEgiavNoxL4PHAQtY09c+u32UJZF4zv48xxD8091JC4k";
    const std::string line =
        R"(environment="A=x\\",from=",command=" )" + kEd + " laptop;id\" " + other + " smuggled";
    AuthorizedKeysLine e(line, "");
    EXPECT_EQ(e.key(), other + " smuggled");
    EXPECT_EQ(e.options(), (json{{"environment", {"A=x\\\",from="}}, {"command", " " + kEd + " laptop;id"}}));
    // Written again, it says the same to sshd and to the reader.
    EXPECT_NO_THROW(e.checkWritable());
    AuthorizedKeysLine again(static_cast<std::string>(e), "");
    EXPECT_EQ(again.key(), e.key());
    EXPECT_EQ(again.options(), e.options());
}

TEST(AuthorizedKeysLine, IdentifiersAndJson)
{
    AuthorizedKeysLine bare(kEd, "");
    EXPECT_EQ(bare.toJson(), json({{"key", kEd}, {"identifier", bare.getHash()}}));
    AuthorizedKeysLine marked(kEd, "office");
    EXPECT_NE(marked.getHash(), bare.getHash());
    EXPECT_EQ(marked.toJson()["comment"], "office");
    for (const auto& e : {bare, marked}) {
        const std::string id = e.getHash();
        ASSERT_EQ(id.size(), 6u);
        EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
    }
    // Option order and quoting do not change the identifier.
    EXPECT_EQ(AuthorizedKeysLine("no-pty,command=x " + kEd, "").getHash(),
        AuthorizedKeysLine("command=\"x\",no-pty " + kEd, "").getHash());
    // The panel's form: false flags write nothing, and no blank before the key.
    AuthorizedKeysLine fromPanel(json{{"key", kEd}, {"options", {{"no-pty", false}, {"restrict", false}}}});
    EXPECT_EQ(static_cast<std::string>(fromPanel), kEd);
}

TEST(AuthorizedKeysLine, RefusedLines)
{
    EXPECT_EQ(thrown([] { AuthorizedKeysLine("foo", ""); }), "options separator not found: foo");
    EXPECT_EQ(thrown([] { AuthorizedKeysLine("environment=A=1 " + kEd, ""); }), "options entry formated invalid");
    EXPECT_EQ(thrown([] { AuthorizedKeysLine(json{{"comment", "x"}}); }), "'key' not found in authorized_keys json");
    EXPECT_EQ(thrown([] { AuthorizedKeysLine(json::array()); }), "'key' not found in authorized_keys json");
    // A list option as a bare flag, before or after its values: sshd knows
    // no such flag, and the JSON form has no place for it.
    for (const char* options : {"environment,environment=\"A=1\"", "environment=\"A=1\",environment", "from,no-pty"})
        EXPECT_EQ(thrown([&] { AuthorizedKeysLine(options + (" " + kEd), ""); }), "options entry formated invalid")
            << options;
}

// The gate before a line is written: only a real key, and nothing that
// leaves its line or its quotes.
TEST(AuthorizedKeysLine, OnlySafeEntriesAreWritable)
{
    struct Case {
        const char* what;
        json entry;
        bool writable;
    } cases[] = {
        {"a key", {{"key", kEd}}, true},
        {"a key with a comment of blanks", {{"key", kEd + " Jo's old laptop"}, {"comment", "ci"}}, true},
        {"options of every kind", {{"key", kEd}, {"options", {{"command", "uptime"}, {"from", {"10.0.0.0/8"}},
              {"environment", {"A=1"}}, {"no-pty", true}, {"pty", false}}}}, true},
        {"text before the key", {{"key", "command=\"sh\" " + kEd}}, false},
        {"second line in the key", {{"key", kEd + "\nssh-ed25519 AAAA"}}, false},
        {"CR in the key", {{"key", kEd + "\r"}}, false},
        {"NUL in the key", {{"key", kEd + std::string(1, '\0') + "x"}}, false},
        {"base64 that does not decode", {{"key", "ssh-ed25519 AAAA$$$$"}}, false},
        {"key data of another type", {{"key", "ssh-rsa" + kEd.substr(11)}}, false},
        {"a type only", {{"key", "ssh-ed25519"}}, false},
        {"newline in the marker", {{"key", kEd}, {"comment", "a\ncommand=\"x\" ssh-rsa"}}, false},
        {"newline in an environment", {{"key", kEd}, {"options", {{"environment", {"A=1\nB"}}}}}, false},
        {"final backslash eats the quote", {{"key", kEd}, {"options", {{"command", "x\\"}, {"environment", {"A=\",restrict"}}}}},
         false},
        // Whatever stands before it, a final backslash and the closing quote
        // read as a quote.
        {"two final backslashes eat the quote as well", {{"key", kEd}, {"options", {{"command", "x\\\\"}}}}, false},
        {"a final backslash in a from pattern", {{"key", kEd}, {"options", {{"from", {"10.0.0.1\\", "x"}}}}}, false},
        // A marker line is a comment sshd skips whole: a backslash at its
        // end is only a backslash.
        {"a marker comment ending in a backslash", {{"key", kEd}, {"comment", "C:\\keys\\"}}, true},
        {"a tab in the marker", {{"key", kEd}, {"comment", "a\tb"}}, false},
        // sshd refuses the key over one "from" pattern it cannot read.
        {"networks and names in from", {{"key", kEd}, {"options", {{"from", {"10.0.0.0/8", "!192.0.2.0/24", "*.example.org",
              "2001:db8::/32"}}}}}, true},
        {"an empty from pattern", {{"key", kEd}, {"options", {{"from", {"10.0.0.0/8", ""}}}}}, false},
        {"a lone negation in from", {{"key", kEd}, {"options", {{"from", {"!", "10.0.0.0/8"}}}}}, false},
        {"a network with host bits set", {{"key", kEd}, {"options", {{"from", {"10.0.0.1/8"}}}}}, false},
        {"a negated network with host bits set", {{"key", kEd}, {"options", {{"from", {"!2001:db8::1/32"}}}}}, false},
        {"a mask past the address's bits", {{"key", kEd}, {"options", {{"from", {"10.0.0.0/33"}}}}}, false},
        {"from as one text with a bad pattern", {{"key", kEd}, {"options", {{"from", "10.0.0.1/8"}}}}, false},
        {"backslashes and quotes inside a value", {{"key", kEd}, {"options", {{"command", "a\\\"b\\c\\\\d\""}}}}, true},
        {"a quote in the key's own comment", {{"key", kEd + " Jo\"s laptop"}}, false},
        {"option name with a comma", {{"key", kEd}, {"options", {{"no-pty,command=\"sh\"", true}}}}, false},
        {"comma in a from pattern", {{"key", kEd}, {"options", {{"from", {"a,b"}}}}}, false},
        {"number as a value", {{"key", kEd}, {"options", {{"command", 1}}}}, false},
        {"options not an object", {{"key", kEd}, {"options", "no-pty"}}, false},
    };
    for (const auto& c : cases) {
        AuthorizedKeysLine e(c.entry);
        if (c.writable)
            EXPECT_NO_THROW(e.checkWritable()) << c.what;
        else
            EXPECT_THROW(e.checkWritable(), std::invalid_argument) << c.what;
    }
}

} // namespace authorizedkeysline_test
