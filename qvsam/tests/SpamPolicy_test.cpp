// The spam filter's reading of the mailboxes' settings and its verdicts,
// one row per case, hostile lines beside ordinary ones.

#include "SpamPolicy.h"
#include "Spamd.h"

#include <gtest/gtest.h>

namespace spampolicy_test {

namespace {

using namespace qvsam;

// "***SPAM***" as the settings file holds it.
const std::string kPrefix = "2a2a2a5350414d2a2a2a";

// Sets each case between a comment line and a good line, so that a skipped line is seen to leave
// its neighbours alone and the comment is seen to raise no error.
TEST(SpamSettings, EachLineIsTakenWholeOrSkipped)
{
    struct Case {
        const char* what;
        std::string line;
        bool taken;
    };
    // A full line has six fields and so five tabs, even when the last three are empty; the
    // "missing field" row has four. The line feed and carriage return rows matter because the
    // milter puts the prefix into the Subject header, where a line break could start another
    // header.
    const std::vector<Case> cases = {
        {"ordinary line", "info@site.test\t5\t10\t" + kPrefix + "\tfriend@a.test,*@b.test\t*.spam.test", true},
        {"no lists, no prefix", "info@site.test\t5.5\t12.25\t\t\t", true},
        {"percent and ampersand in a pattern", "info@site.test\t5\t10\t\ta%b&c@x.test\t", true},
        {"missing field", "info@site.test\t5\t10\t" + kPrefix + "\t", false},
        {"zero warn level", "info@site.test\t0\t10\t\t\t", false},
        {"negative level", "info@site.test\t-1\t10\t\t\t", false},
        {"infinite level", "info@site.test\tinf\t10\t\t\t", false},
        {"hexadecimal level", "info@site.test\t0x10\t10\t\t\t", false},
        {"prefix with a line feed (a header of the sender's)", "info@site.test\t5\t10\t0a582d426164\t\t", false},
        {"prefix with a carriage return", "info@site.test\t5\t10\t0d\t\t", false},
        {"prefix not hex", "info@site.test\t5\t10\tzz\t\t", false},
        {"space in a pattern", "info@site.test\t5\t10\t\ta b@x.test\t", false},
        {"comment sign in a pattern", "info@site.test\t5\t10\t\ta#b@x.test\t", false},
        {"pattern as address", "*@site.test\t5\t10\t\t\t", false},
        {"address without domain", "info\t5\t10\t\t\t", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> errors;
        const Settings s = parseSettings("# a comment\n" + c.line + "\nother@site.test\t3\t6\t\t\t\n", &errors);
        EXPECT_EQ(s.count("info@site.test") == 1, c.taken) << c.what;
        // A bad line never takes the good ones with it.
        EXPECT_EQ(s.count("other@site.test"), 1u) << c.what;
        // Checked both ways: a skipped line must be reported, and a taken one must leave `errors`
        // empty.
        EXPECT_EQ(errors.empty(), c.taken) << c.what;
    }
    // The address is looked up in lower case although the file has it in mixed case, and the
    // prefix comes back decoded from hex. Leaving out `errors` must work as well.
    const Settings s = parseSettings("Info@Site.Test\t5\t10\t" + kPrefix + "\t\t\n");
    ASSERT_EQ(s.count("info@site.test"), 1u);
    EXPECT_EQ(s.at("info@site.test").subjectPrefix, "***SPAM***");
}

// A pattern has to cover the whole sender, not a part of it. The closing check sets 200 stars
// against 240 letters, where a matcher that tried each way of sharing the letters among the stars
// would practically never finish.
TEST(SpamSettings, SenderPatternsMatchAsTheListsMeanThem)
{
    struct Case {
        const char* pattern;
        const char* sender;
        bool matches;
    };
    // "*@b.test" leaves out sub.b.test since "@" must stand right before the domain, and
    // "*.spam.test" leaves out spam.test itself since its dot is required. "%" is an ordinary
    // character. The empty sender, which the milter gets from "<>", is not matched even by a lone
    // "*".
    const std::vector<Case> cases = {
        {"friend@a.test", "friend@a.test", true},
        {"friend@a.test", "FRIEND@A.TEST", true},
        {"friend@a.test", "xfriend@a.test", false},
        {"*@b.test", "anyone@b.test", true},
        {"*@b.test", "anyone@sub.b.test", false},
        {"*.spam.test", "x@mail.spam.test", true},
        {"*.spam.test", "x@spam.test", false},
        {"a%b@x.test", "a%b@x.test", true},
        {"a%b@x.test", "ab@x.test", false},
        {"*", "", false},
        {"*@*", "x@y", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(senderMatches(c.pattern, c.sender), c.matches) << c.pattern << " " << c.sender;
    // Many stars against a long sender end at once.
    EXPECT_FALSE(senderMatches(std::string(200, '*') + "@z.test", std::string(240, 'a') + "@y.test"));
}

TEST(SpamVerdict, TheMailboxesLevelsAndListsDecide)
{
    // low has warn 3, reject 6 and both lists; high has warn 8, reject 20, no prefix and no lists.
    const Settings s = parseSettings("low@site.test\t3\t6\t" + kPrefix + "\tfriend@a.test\tfoe@b.test\n"
                                     "high@site.test\t8\t20\t\t\t\n");
    struct Case {
        const char* what;
        std::vector<std::string> to;
        double score;
        Action action;
    };
    // Reaching a level exactly counts, as 3 and 6 show. For both mailboxes, 10 passes low's 6 but
    // not high's 20, so the mail is marked for low's warn level of 3. An unfiltered recipient
    // rules out a refusal even at 50, yet the mark stays.
    const std::vector<Case> scored = {
        {"below warn", {"low@site.test"}, 2.9, Action::Accept},
        {"at warn", {"low@site.test"}, 3, Action::Mark},
        {"at reject", {"low@site.test"}, 6, Action::Reject},
        {"two mailboxes, over one reject level only", {"low@site.test", "high@site.test"}, 10, Action::Mark},
        {"two mailboxes, over both", {"low@site.test", "high@site.test"}, 20, Action::Reject},
        {"an unfiltered recipient beside", {"low@site.test", "none@site.test"}, 50, Action::Mark},
        {"no filtered recipient", {"none@site.test"}, 50, Action::Accept},
    };
    // The casts let a failed comparison print plain numbers for the enum class.
    for (const auto& c : scored)
        EXPECT_EQ(static_cast<int>(scoreVerdict(s, c.to, c.score).action), static_cast<int>(c.action)) << c.what;
    // A score of 4 lies between the warn levels 3 and 8. low comes second here, so its prefix
    // shows that the lowest warn level picks the mailbox, not the order of recipients.
    EXPECT_EQ(scoreVerdict(s, {"high@site.test", "low@site.test"}, 4).subjectPrefix, "***SPAM***");

    EXPECT_EQ(listVerdict(s, "foe@b.test", {"low@site.test"})->action, Action::Reject);
    EXPECT_EQ(listVerdict(s, "friend@a.test", {"low@site.test"})->action, Action::Accept);
    // Allowed by one mailbox only: the other's mail is still scanned.
    EXPECT_FALSE(listVerdict(s, "friend@a.test", {"low@site.test", "high@site.test"}).has_value());
    // An unlisted sender gives nullopt, which means scan; the same sender to an unfiltered
    // mailbox, next, gives Accept, which means no scan.
    EXPECT_FALSE(listVerdict(s, "x@c.test", {"low@site.test"}).has_value());
    EXPECT_EQ(listVerdict(s, "x@c.test", {"none@site.test"})->action, Action::Accept);
}

// Feeds the parser whole answers as strings, so no spamd has to run.
TEST(SpamdAnswer, TheScoreIsReadFromTheSpamLineAndAnythingElseIsAFailure)
{
    std::string error;
    auto a = parseSpamdAnswer("SPAMD/1.1 0 EX_OK\r\nSpam: True ; 1000.5 / 5.0\r\n\r\n", error);
    ASSERT_TRUE(a) << error;
    EXPECT_DOUBLE_EQ(a->score, 1000.5);
    EXPECT_DOUBLE_EQ(a->required, 5.0);
    // In order: a status other than 0 EX_OK, no Spam line, a score that strtod reads but that is
    // not finite, a Spam line without its semicolon, another protocol, and the empty answer left
    // when spamd closes without a word. For the milter each of these means deferring the mail, not
    // taking it with a score of 0.
    for (const char* bad : {"SPAMD/1.1 76 Bad header line\r\n\r\n", "SPAMD/1.1 0 EX_OK\r\n\r\n",
             "SPAMD/1.1 0 EX_OK\r\nSpam: True ; nan / 5\r\n\r\n", "SPAMD/1.1 0 EX_OK\r\nSpam: True 5 / 5\r\n\r\n",
             "HTTP/1.1 200 OK\r\n\r\n", ""})
        EXPECT_FALSE(parseSpamdAnswer(bad, error)) << bad;
}

} // namespace

} // namespace spampolicy_test
