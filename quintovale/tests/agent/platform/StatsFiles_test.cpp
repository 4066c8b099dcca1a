// The agent's readers of the mail and web statistics files, on real files
// whose modification times are set back: what goes to the panel, when a
// version is taken up, and when the mail check comes back.

#include "agent/platform/Stats.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/time.h>

namespace statsfiles_test {

namespace {

using nlohmann::json;

// Hands small written files to Stats::checkSmtp and Stats::checkWeb and checks both the answer and
// the time left in `last`. The present is an argument, so a file's age is kNow less its
// modification time and the real clock plays no part. `last` carries the time of the version taken
// up from one call to the next, which is how a second call knows that version; 0 stands for none
// taken up yet.
constexpr time_t kNow = 1700000000;

// A statistics file with its modification time `age` seconds before kNow.
std::string statsFile(testsupport::TempDir& dir, const std::string& name, const std::string& text, long age)
{
    const std::string path = dir / name;
    // The temporary stream is closed at the end of this statement, before the time is set; a later
    // flush would put the real time back. An existing file is truncated, so loops can reuse one
    // name.
    std::ofstream(path) << text;
    struct timeval times[2] = {{kNow - age, 0}, {kNow - age, 0}};
    ::utimes(path.c_str(), times);
    return path;
}

const char* const kHeader =
    "# <account name> <inbound count> <inbound size> <outbound count> <outbound size> <error count> "
    "<successfull count>\n";

TEST(SmtpStatsFile, RecordsOfSevenFiguresAreSentWithTheFilesTime)
{
    testsupport::TempDir dir;
    // Accepted lines hold an address and six figures, with spaces around them and a carriage
    // return tolerated. 18446744073709551615 is the largest 64-bit unsigned value and passes; one
    // more drops the whole line.
    const std::string path = statsFile(dir, "smtp.stats",
        std::string(kHeader) + "info@site.test 3 4500 1 200 0 1\n"
            "  padded@site.test   1  2  3  18446744073709551615 0 0 \r\n"
            "six@site.test 1 2 3 4 5\n"
            "eight@site.test 1 2 3 4 5 6 7\n"
            "\n"
            "# a comment 1 2 3 4 5 6\n"
            "nan@site.test 1 x 3 4 5 6\n"
            "over@site.test 1 18446744073709551616 3 4 5 6\n",
        100);
    time_t last = 0;
    Stats::SmtpCheck check = Stats::checkSmtp(path, kNow, last);
    ASSERT_TRUE(check.data);
    // The last two figures of a line, errors and successes, are not sent.
    EXPECT_EQ(*check.data, (json{{"ts", kNow - 100},
                               {"data", {{{"addr", "info@site.test"}, {"m_in", 3}, {"b_in", 4500}, {"m_out", 1}, {"b_out", 200}},
                                            {{"addr", "padded@site.test"}, {"m_in", 1}, {"b_in", 2}, {"m_out", 3},
                                                {"b_out", 18446744073709551615ull}}}}}));
    EXPECT_EQ(last, kNow - 100);
    // The next check comes 915 seconds after the file was written.
    EXPECT_EQ(check.next, 815);

    // The same version again is not sent; the check comes back in 5 minutes.
    check = Stats::checkSmtp(path, kNow + 1, last);
    EXPECT_FALSE(check.data);
    EXPECT_EQ(check.next, 300);
}

TEST(SmtpStatsFile, AgeAndAbsenceDecideWhetherItIsRead)
{
    testsupport::TempDir dir;
    struct Case {
        const char* what;
        long age;
        bool sent;
        long next;
    };
    // The wait is 915 less the age: 915 - 900 = 15. At 1200 seconds that would be -285, and 300 is
    // given instead. One second older and the file is not sent, with 900 as the wait.
    for (const Case& c : {Case{"just written", 0, true, 915}, Case{"1200 seconds old", 1200, true, 300},
             Case{"1201 seconds old", 1201, false, 900}, Case{"written 900 seconds ago", 900, true, 15}}) {
        const std::string path = statsFile(dir, "smtp.stats", kHeader, c.age);
        time_t last = 0;
        Stats::SmtpCheck check = Stats::checkSmtp(path, kNow, last);
        EXPECT_EQ(check.data.has_value(), c.sent) << c.what;
        EXPECT_EQ(check.next, c.next) << c.what;
        if (check.data) {
            // A file with no records still yields data, an empty list, unlike a file that is not
            // sent.
            EXPECT_EQ((*check.data)["data"], json::array()) << c.what;
        }
    }
    time_t last = 0;
    Stats::SmtpCheck missing = Stats::checkSmtp(dir / "none.stats", kNow, last);
    EXPECT_FALSE(missing.data);
    EXPECT_EQ(missing.next, 900);
}

TEST(WebStatsFile, DomainLinesOfAVersionOneFileAreTakenUpOnce)
{
    testsupport::TempDir dir;
    // Only two lines qualify: __SUMMARY__ and default are no domains, and short.test lacks a
    // figure.
    const std::string path = statsFile(dir, "accesslog.stats",
        "v1\nsite.test 100 20 3\n__SUMMARY__ 1 2 3\ndefault 1 2 3\nshort.test 1 2\n\n  other.test  5 6 7 \r\n", 10);
    time_t last = 0;
    auto data = Stats::checkWeb(path, kNow, last);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, (json{{{"domain", "site.test"}, {"out", 100}, {"in", 20}, {"hits", 3}},
                         {{"domain", "other.test"}, {"out", 5}, {"in", 6}, {"hits", 7}}}));
    EXPECT_EQ(last, kNow - 10);
    // The file is only 70 seconds old here, so age is not what refuses it.
    EXPECT_FALSE(Stats::checkWeb(path, kNow + 60, last)) << "a version taken up is not read again";
}

TEST(WebStatsFile, AgeSpacingAndFormatDecideWhetherItIsRead)
{
    testsupport::TempDir dir;
    struct Case {
        const char* what;
        std::string text;
        long age;
        time_t last;
        bool read;
    };
    // Modification time of the files aged 10 seconds. Spacing counts from `last` to this time, not
    // to kNow: with t - 299 the present is 309 seconds past `last`, yet the file is refused.
    const time_t t = kNow - 10;
    // The version line must match exactly: a carriage return that record lines may carry is
    // refused there.
    for (const Case& c : {Case{"390 seconds old", "v1\n", 390, 0, true}, Case{"391 seconds old", "v1\n", 391, 0, false},
             Case{"299 seconds after the last", "v1\n", 10, t - 299, false},
             Case{"300 seconds after the last", "v1\n", 10, t - 300, true},
             Case{"first line with a carriage return", "v1\r\na.test 1 2 3\n", 10, 0, false},
             Case{"another version", "v2\na.test 1 2 3\n", 10, 0, false}, Case{"empty", "", 10, 0, false}}) {
        const std::string path = statsFile(dir, "accesslog.stats", c.text, c.age);
        // A copy, since the reader writes to its argument and the case is const.
        time_t last = c.last;
        auto data = Stats::checkWeb(path, kNow, last);
        EXPECT_EQ(data.has_value(), c.read) << c.what;
        if (data) {
            EXPECT_EQ(*data, json::array()) << c.what;
        }
    }
}

} // namespace

} // namespace statsfiles_test
