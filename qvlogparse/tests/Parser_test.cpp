#include "LPConfiguration.h"
#include "LpTestSupport.h"
#include "Parser.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using testsupport::TempDir;

// One block of rules over lines fed by hand; the statistics file lands in
// the test's directory.
struct Fixture {
    TempDir dir;
    std::unique_ptr<LPConfiguration> config;
    std::unique_ptr<Parser> parser;

    explicit Fixture(const std::string& rules)
    {
        lptest::writeFile(dir / "c.conf", "/var/log/mail.log\nOUTPUT-FILE: " + (dir / "out.stats") + "\n" + rules);
        config = std::make_unique<LPConfiguration>(dir / "c.conf");
        parser = std::make_unique<Parser>(config->getLogfiles().front());
    }
    void feed(const std::string& line, time_t now = 1000) { parser->parse(line.data(), line.size(), now); }
    std::string rendered() const { return parser->getStats().render(); }
    std::string body() const { return rendered().substr(std::strlen(Stats::kHeader)); }
};

const char* const kPostfix =
    "NEW: IfS qmgr\\[\\d+\\]: (\\w+): from=<([^>]*)>, size=(\\d*)\n"
    "UPDATE: ItE smtp\\[\\d+\\]: (\\w+): to=<([^>]*)>.*(status=sent)\n"
    "DONE: I qmgr\\[\\d+\\]: (\\w+): removed\n";

TEST(LogparseRules, SessionIsCountedForEveryRecipientAtItsEnd)
{
    Fixture f(kPostfix);
    f.feed("postfix/qmgr[7]: A1: from=<alice@example.com>, size=1500, nrcpt=2");
    f.feed("postfix/smtp[8]: A1: to=<bob@example.net>, relay=x, status=sent (250)");
    f.feed("postfix/smtp[8]: A1: to=<carol@example.org>, relay=x, status=sent (250)");
    // The same recipient once more: listed once, but its line still counts.
    f.feed("postfix/smtp[8]: A1: to=<bob@example.net>, relay=x, status=sent (250)");
    f.feed("unrelated line");
    EXPECT_EQ(f.body(), "") << "nothing is counted before the session's end";
    f.feed("postfix/qmgr[7]: A1: removed");
    // Every recipient is credited with all inbound lines of the session.
    EXPECT_EQ(f.body(),
        "alice@example.com 0 0 0 0 0 0\n"
        "bob@example.net 3 4500 0 0 0 0\n"
        "carol@example.org 3 4500 0 0 0 0\n");
    EXPECT_EQ(f.parser->getSession().size(), 0u);
}

TEST(LogparseRules, OutboundSessionsOfOneSenderAddUp)
{
    Fixture f("NEW: IfS (\\w+): from=<([^>]*)>, size=(\\d+)\n"
              "UPDATE: IO (\\w+): relayed()\n"
              "DONE: I (\\w+): removed\n");
    f.feed("S1: from=<Sender@x.com>, size=100");
    f.feed("S1: relayed");
    f.feed("S1: relayed");
    f.feed("S1: removed");
    f.feed("S2: from=<sender@X.com>, size=50");
    f.feed("S2: relayed");
    f.feed("S2: removed");
    // Accounts that differ in case share the line of the form seen first.
    EXPECT_EQ(f.body(), "Sender@x.com 0 0 3 250 0 0\n");
}

TEST(LogparseRules, OneLineThroughNewUpdateAndDone)
{
    Fixture f("NEW: IfS (\\w+) (\\S+) (\\d+) (\\S+)\n"
              "UPDATE: I--tE (\\w+) (\\S+) (\\d+) (\\S+)()\n"
              "DONE: I (\\w+) \n");
    f.feed("K a@x 10 b@y");
    EXPECT_EQ(f.body(), "a@x 0 0 0 0 0 0\nb@y 1 10 0 0 0 0\n");
    EXPECT_EQ(f.parser->getSession().size(), 0u);
}

TEST(LogparseRules, UpdateOrDoneWithoutEarlierNewStartsTheSession)
{
    Fixture f("UPDATE: ItE (\\w+): to=<([^>]*)>()\nDONE: If (\\w+): done from=<([^>]*)>\n");
    f.feed("Q9: to=<r@x>");
    f.feed("Q9: done from=<s@x>");
    EXPECT_EQ(f.body(), "r@x 1 0 0 0 0 0\ns@x 0 0 0 0 0 0\n");
}

TEST(LogparseRules, ExcludedSessionsAreNotCounted)
{
    Fixture f("NEW: IfS (\\w+): from=<([^>]*)>, size=(\\d+)\n"
              "UPDATE: ItE (\\w+): to=<([^>]*)>()\n"
              "UPDATE: IX (\\w+): (bounced)\n"
              "DONE: I (\\w+): removed\n"
              "DONE: IX (\\w+): (discarded)\n");
    f.feed("A: from=<a@x>, size=5");
    f.feed("A: to=<b@x>");
    f.feed("A: bounced");
    f.feed("A: removed");
    f.feed("B: from=<c@x>, size=5");
    f.feed("B: to=<d@x>");
    f.feed("B: discarded");
    EXPECT_EQ(f.body(), "");
    EXPECT_EQ(f.parser->getSession().size(), 0u);
}

TEST(LogparseRules, SizeTexts)
{
    struct Case {
        const char* size;
        const char* counted; // inbound size of the one recipient, count 1
        bool warns;
    } cases[] = {
        {"2048", "2048", false},
        {"  77kB", "77", false},
        {"+12", "12", false},
        {"abc", "300", true},                    // keeps the size seen before
        {"", "300", false},                      // an empty group changes nothing
        {"99999999999999999999999", "300", true}, // out of range
    };
    for (const auto& c : cases) {
        Fixture f("NEW: IS (\\w+) first=(\\d+)\nUPDATE: IS (\\w+) size=(.*)$\n"
                  "DONE: ItE (\\w+) done (\\S+)()\n");
        testsupport::CaptureChannel log(Log::WARNING);
        f.feed("K first=300");
        f.feed(std::string("K size=") + c.size);
        f.feed("K done r@x");
        EXPECT_EQ(f.body(), std::string("r@x 1 ") + c.counted + " 0 0 0 0\n") << "size '" << c.size << "'";
        bool warned = false;
        for (const auto& [lvl, text] : log.got)
            if (text.find("Failed to convert size (sessId: K)") != std::string::npos)
                warned = true;
        EXPECT_EQ(warned, c.warns) << "size '" << c.size << "'";
    }
}

TEST(LogparseRules, DirectCountsWithoutSession)
{
    Fixture f("NEW: fSE in:(\\S+) (\\w*)()\n"
              "NEW: fSO out:(\\S+) (\\w*)()\n"
              "NEW: fS only:(\\S+) (\\w*)\n"
              "UPDATE: t upd:(\\S+)\n"
              "DONE: t done:(\\S+)\n");
    testsupport::CaptureChannel log(Log::WARNING);
    f.feed("in:a@x 100");
    f.feed("in:A@X 20");
    f.feed("out:a@x 7");
    f.feed("out:b@x bad");  // warns, counts as size 0
    f.feed("out:c@x ");     // empty size: entry exists, nothing counted
    f.feed("only:d@x 40");  // neither E nor O
    f.feed("upd:e@x");
    f.feed("done:e@x");
    EXPECT_EQ(f.body(),
        "a@x 2 120 1 7 0 0\n"
        "b@x 0 0 1 0 0 0\n"
        "c@x 0 0 0 0 0 0\n"
        "d@x 0 0 0 0 0 0\n");
    std::vector<std::string> texts;
    for (const auto& [lvl, text] : log.got)
        texts.push_back(text);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Got UPDATE action but did not recognize a session"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Got DONE action but did not recognize a session"), 1);
}

TEST(LogparseRules, GroupThatTookNoPartReadsEmpty)
{
    // Group 3 lies beyond the last group of the alternative that matched.
    Fixture f("DONE: Ift (\\w+) (?:from (\\S+)|to (\\S+))\n");
    f.feed("K from s@x");
    f.feed("L to r@x");
    EXPECT_EQ(f.body(), " 0 0 0 0 0 0\nr@x 0 0 0 0 0 0\ns@x 0 0 0 0 0 0\n");
}

// A pattern may hold more groups than a capture map can name; the named
// ones still read right.
TEST(LogparseRules, PatternWithMoreGroupsThanTheMapNames)
{
    Fixture f("NEW: fSO (\\S+) (\\d+)() (a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)\n");
    f.feed("s@x 42 abcdefghijk");
    EXPECT_EQ(f.body(), "s@x 0 0 1 42 0 0\n");
}

TEST(LogparseRules, EmptyKeyIsOneSession)
{
    Fixture f("UPDATE: ItE id=(\\w*) to=(\\S+)()\nDONE: I id=(\\w*) end\n");
    f.feed("id= to=a@x");
    f.feed("id= to=b@x");
    f.feed("id= end");
    EXPECT_EQ(f.body(), "a@x 2 0 0 0 0 0\nb@x 2 0 0 0 0 0\n");
}

TEST(LogparseRules, SessionsWithoutALineFor24HoursAreDropped)
{
    Fixture f(kPostfix);
    const time_t t0 = 5000;
    f.feed("qmgr[1]: OLD: from=<a@x>, size=1", t0);
    f.feed("qmgr[1]: NEW1: from=<b@x>, size=1", t0);
    f.feed("smtp[1]: NEW1: to=<c@x>, status=sent", t0 + 23 * 3600);
    EXPECT_EQ(f.parser->expireSessions(t0 + 24 * 3600), 0u) << "exactly 24 hours idle is kept";
    EXPECT_EQ(f.parser->expireSessions(t0 + 24 * 3600 + 1), 1u);
    EXPECT_EQ(f.parser->getSession().size(), 1u);
    // The surviving session still completes and counts.
    f.feed("qmgr[1]: NEW1: removed", t0 + 24 * 3600 + 2);
    EXPECT_EQ(f.body(), "b@x 0 0 0 0 0 0\nc@x 1 1 0 0 0 0\n");
    // A DONE line for the dropped one counts nothing from it.
    f.feed("qmgr[1]: OLD: removed", t0 + 24 * 3600 + 3);
    EXPECT_EQ(f.parser->getSession().size(), 0u);
}

// Lines are passed over when they lack bytes a rule demands; these rules
// demand none that the lines' case, alternative or missing part would lack.
TEST(LogparseRules, LinesWithoutARulesPlainTextStillMatchIt)
{
    Fixture f("NEW: fSO (?i)OUT:(\\S+) (\\d+)()\n"
              "NEW: fSE (?:in|inbound):(\\S+) (\\d+)()\n"
              "NEW: fSO (\\S+) sent (\\d+)()(?: via relay)?\n"
              "NEW: fSE (\\S+) got (\\d+)(?:\\.\\d+)?() bytes$\n");
    f.feed("out:a@x 5");
    f.feed("inbound:b@x 7");
    f.feed("c@x sent 9");
    f.feed("d@x got 3 bytes");
    f.feed("d@x got 4 byte"); // the text is there, the match is not
    EXPECT_EQ(f.body(),
        "a@x 0 0 1 5 0 0\n"
        "b@x 1 7 0 0 0 0\n"
        "c@x 0 0 1 9 0 0\n"
        "d@x 1 3 0 0 0 0\n");
}

// The size group is read where it ends, though the line goes on in digits.
TEST(LogparseRules, SizeIsReadWithinItsGroup)
{
    Fixture f("NEW: fSO direct (\\S+) (\\d{2})\\d*()\n"
              "NEW: IfS (\\w+): from=(\\S+) size=(\\d{3})\n"
              "UPDATE: ItE (\\w+): to=(\\S+)()\n"
              "DONE: I (\\w+): removed\n");
    f.feed("direct a@x 12345");
    f.feed("Q: from=s@x size=1234567");
    f.feed("Q: to=r@x");
    f.feed("Q: removed");
    EXPECT_EQ(f.body(),
        "a@x 0 0 1 12 0 0\n"
        "r@x 1 123 0 0 0 0\n"
        "s@x 0 0 0 0 0 0\n");
}

TEST(LogparseStats, FileHasTheExactHeaderAndIsReplacedWhole)
{
    Fixture f(kPostfix);
    f.parser->dumpStats();
    const std::string header =
        "# <account name> <inbound count> <inbound size> <outbound count> <outbound size> <error count> "
        "<successfull count>\n";
    EXPECT_EQ(testsupport::readFile(f.dir / "out.stats"), header);
    struct stat before;
    ASSERT_EQ(stat((f.dir / "out.stats").c_str(), &before), 0);

    f.feed("qmgr[1]: Q: from=<a@x>, size=18446744073709551615");
    f.feed("smtp[1]: Q: to=<b@x>, status=sent");
    f.feed("qmgr[1]: Q: removed");
    f.parser->dumpStats();
    EXPECT_EQ(testsupport::readFile(f.dir / "out.stats"),
        header + "a@x 0 0 0 0 0 0\n" + "b@x 1 0 0 0 0 0\n")
        << "an out-of-range size is not stored";
    struct stat after;
    ASSERT_EQ(stat((f.dir / "out.stats").c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "a new file is renamed over the old one";
    for (const auto& e : std::filesystem::directory_iterator(f.dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(LogparseStats, WriteFailureKeepsTheOldFileAndIsLogged)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "target.stats");
    Stats s(dir / "target.stats");
    s.get("a@x").inboundCount = 1;
    testsupport::CaptureChannel log(Log::ERR);
    s.dump();
    ASSERT_EQ(log.got.size(), 1u);
    EXPECT_NE(log.got[0].second.find("Can't rename"), std::string::npos) << log.got[0].second;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "target.stats"));
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

    Stats missingDir(dir / "no/such/dir.stats");
    missingDir.dump();
    ASSERT_EQ(log.got.size(), 2u);
    EXPECT_NE(log.got[1].second.find("Failed to write statsfile"), std::string::npos) << log.got[1].second;
}

TEST(LogparseStats, WithoutOutputFileNothingIsWritten)
{
    TempDir dir;
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    Stats s("");
    s.get("a@x");
    s.dump();
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Names are folded eight bytes at a time; only ASCII capitals fold, at any
// place of a word or of the bytes after the last whole word.
TEST(LogparseStats, OnlyAsciiCapitalsShareAnEntry)
{
    struct Case {
        const char* what;
        std::string a, b;
        bool shared;
    } cases[] = {
        {"capitals everywhere", "abcdefghijklmnopqrstuvwxyz@x.example", "ABCDEFGHIJKLMNOPQRSTUVWXYZ@X.EXAMPLE", true},
        {"capital in the tail", "user1234@d.examplE", "user1234@d.example", true},
        {"'@' is not 'a'", "@bc", "abc", false},
        {"'[' is not '{'", "x[y", "x{y", false},
        {"'`' is not '@'", "12345678`", "12345678@", false},
        {"a byte above 0x80 does not fold", "ab\xc1", "ab\xe1", false},
        {"nor does one whose low bits are 'Z'", "abcdefgh\xda", "abcdefgh\xfa", false},
        {"same bytes and a NUL", "abcdefgh", std::string("abcdefgh\0", 9), false},
    };
    for (const Case& c : cases) {
        Stats s("");
        s.get(c.a).inboundCount = 1;
        s.get(c.b).inboundCount += 10;
        EXPECT_EQ(s.size(), c.shared ? 1u : 2u) << c.what;
        EXPECT_EQ(s.get(c.a).inboundCount, c.shared ? 11u : 1u) << c.what;
    }
}

// Where a name lands in the index must not be known outside, or mail to
// chosen addresses could pile them into one run of slots: two tables place
// the same names differently, and a table finds a name under any case.
TEST(LogparseStats, EachTableHashesNamesWithAKeyOfItsOwn)
{
    Stats one(""), other("");
    const std::pair<std::string_view, std::string_view> names[] = {
        {"a@b.example", "A@B.Example"}, {"postmaster@example.org", "POSTMASTER@EXAMPLE.ORG"}, {"x", "X"}};
    for (auto [name, upper] : names) {
        EXPECT_NE(one.hashOf(name), other.hashOf(name)) << name;
        EXPECT_EQ(one.hashOf(name), one.hashOf(upper)) << name;
    }
}

TEST(LogparseStats, ManyAccountsKeepTheirOwnCountersWhileTheTableGrows)
{
    // Enough accounts for the index to grow several times; every third is
    // seen again in upper case later, when the table has grown since.
    Stats s("");
    const int n = 20000;
    auto name = [](int i) { return "user" + std::to_string(i) + "@d" + std::to_string(i % 7) + ".example"; };
    for (int i = 0; i < n; ++i)
        s.get(name(i)).outboundCount += static_cast<uint64_t>(i);
    for (int i = 0; i < n; i += 3) {
        std::string upper = name(i);
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        s.get(upper).inboundCount += 1;
    }
    EXPECT_EQ(s.size(), static_cast<size_t>(n));
    std::map<std::string, std::string> expected;
    for (int i = 0; i < n; ++i)
        expected[name(i)] = name(i) + " " + (i % 3 == 0 ? "1" : "0") + " 0 " + std::to_string(i) + " 0 0 0";
    std::string want = Stats::kHeader;
    for (const auto& [key, line] : expected)
        want += line + "\n";
    EXPECT_EQ(s.render(), want);
}

} // namespace
