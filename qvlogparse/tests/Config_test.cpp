/*
 * Writes short configuration texts into a temporary directory, loads them with LPConfiguration and
 * compares the result, or the text of the exception. The load helper turns a throw into a string,
 * so a test checks the error first and reads the configuration only when there was none. Texts
 * that must be accepted, ignored with a warning or rejected are covered in turn, and then paths
 * that can't be read as a file.
 */
#include "LPConfiguration.h"
#include "LpTestSupport.h"

#include "libtessel/Util/RegEx.h"

#include <gtest/gtest.h>

namespace {

using testsupport::TempDir;

// When the constructor throws, config stays null and error holds the message; a test has to check
// error before it follows the pointer.
struct Loaded {
    std::string error; // empty on success
    std::unique_ptr<LPConfiguration> config;
};

Loaded load(const TempDir& dir, const std::string& content)
{
    std::string path = dir / "qvlogparse.conf";
    lptest::writeFile(path, content);
    Loaded l;
    try {
        l.config = std::make_unique<LPConfiguration>(path);
    } catch (const std::exception& e) {
        l.error = e.what();
    }
    return l;
}

// The text repeats STATUS-FILE and OUTPUT-FILE on purpose, and the later value has to win. Blanks
// before a key, several blanks or a tab after it and blanks at the end of a path must not reach
// the values.
TEST(LogparseConfig, ReadsPathsBlocksAndRules)
{
    TempDir dir;
    auto l = load(dir,
        "# mail log\n"
        "   !PID-FILE:   /run/qvlogparse.pid  \n"
        "!STATUS-FILE: /var/lib/quintovale/first.status\n"
        "!STATUS-FILE: /var/lib/quintovale/qvlogparse.status\n"
        "\n"
        "/var/log/mail.log\n"
        "OUTPUT-FILE: /tmp/first.stats\n"
        "OUTPUT-FILE: /var/lib/quintovale/smtp.stats\n"
        "NEW: I-fS   qmgr\\[\\d+\\]: (\\w+): (from)=<([^>]*)>, size=(\\d+)\n"
        "UPDATE:\tItE\t(\\w+): to=<([^>]*)>.*(status=sent)\n"
        "DONE: IX (\\w+): removed( )\n"
        "journald: postfix@-.service\n"
        "NEW: fFtTSEOXRU (a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\n"
        "journald:\n");
    ASSERT_EQ(l.error, "");
    const auto& c = *l.config;
    EXPECT_EQ(c.getPidFile(), "/run/qvlogparse.pid");
    EXPECT_EQ(c.getStatusFile(), "/var/lib/quintovale/qvlogparse.status");
    ASSERT_EQ(c.getLogfiles().size(), 3u);
    auto it = c.getLogfiles().begin();
    EXPECT_EQ(it->type, LPConfiguration::Logfile::FILE);
    EXPECT_EQ(it->name, "/var/log/mail.log");
    EXPECT_EQ(it->outputFile, "/var/lib/quintovale/smtp.stats");
    ASSERT_EQ(it->actions.size(), 3u);
    const auto& rule = it->actions.front();
    EXPECT_EQ(rule.type, LPConfiguration::Logfile::Action::NEW);
    // The blanks between the letters and the expression belong to neither.
    EXPECT_EQ(rule.pattern, "qmgr\\[\\d+\\]: (\\w+): (from)=<([^>]*)>, size=(\\d+)");
    // Element k holds the field that capture group k + 1 fills, taken from the k-th letter. I-fS
    // gives I = 2, - = 1, f = 3 and S = 5; the six places without a letter stay 0.
    const int want[10] = {2, 1, 3, 5, 0, 0, 0, 0, 0, 0};
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(rule.captures[k], want[k]) << "group " << k + 1;
    EXPECT_TRUE(rule.regex->match(std::string("qmgr[12]: 4AB: from=<a@b>, size=10")));
    EXPECT_EQ(std::next(it->actions.begin())->type, LPConfiguration::Logfile::Action::UPDATE);
    EXPECT_EQ(it->actions.back().type, LPConfiguration::Logfile::Action::DONE);
    ++it;
    EXPECT_EQ(it->type, LPConfiguration::Logfile::JOURNAL);
    EXPECT_EQ(it->name, "postfix@-.service");
    // The output file of the block before does not carry over: a source without its own line has
    // none.
    EXPECT_EQ(it->outputFile, "");
    // Ten letters fill the array to its end. Small and capital f both give 3, and both forms of t
    // give 4.
    const int ten[10] = {3, 3, 4, 4, 5, 6, 7, 8, 9, 10};
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(it->actions.front().captures[k], ten[k]);
    ++it;
    EXPECT_EQ(it->type, LPConfiguration::Logfile::JOURNAL);
    // A journald line without a name still opens a block of its own.
    EXPECT_EQ(it->name, "");
}

TEST(LogparseConfig, CommentsOnlyGiveAnEmptyConfiguration)
{
    TempDir dir;
    auto l = load(dir, "# nothing\n\n   \n\t# indented comment\n");
    ASSERT_EQ(l.error, "");
    EXPECT_TRUE(l.config->getLogfiles().empty());
    EXPECT_EQ(l.config->getStatusFile(), "");
    EXPECT_EQ(l.config->getPidFile(), "");
}

TEST(LogparseConfig, UnknownLinesAreIgnoredWithAWarning)
{
    TempDir dir;
    // Has to exist before the load, as the warnings are logged while the file is read.
    testsupport::CaptureChannel log(Log::WARNING);
    auto l = load(dir, "/var/log/mail.log\nnew: I (x)\nNEW I (x)\nSTATUS-FILE: /x\n");
    ASSERT_EQ(l.error, "");
    EXPECT_TRUE(l.config->getLogfiles().front().actions.empty());
    EXPECT_EQ(l.config->getStatusFile(), "");
    // One warning for each of the three lines after the path: a key in small letters, a key
    // without its colon, and STATUS-FILE without the leading exclamation mark.
    ASSERT_EQ(log.got.size(), 3u);
    EXPECT_NE(log.got[0].second.find("line 2"), std::string::npos) << log.got[0].second;
}

struct ErrorCase {
    const char* what;
    const char* content;
    const char* error; // a part of the message
};

TEST(LogparseConfig, RejectsBrokenFiles)
{
    const ErrorCase cases[] = {
        {"rule before any source, counting comment lines",
            "# c\n\n!PID-FILE: /p\nNEW: I (x)\n", "Found Watcher Action without open Watcher in line 4"},
        {"output file before any source", "OUTPUT-FILE: /x\n", "Found Watcher Action without open Watcher in line 1"},
        {"eleven capture letters", "/l\n#\nNEW: IIIIIIIIIII (x)\n",
            "Error in line 3: to many matches (only upt to 10 allowed)"},
        {"unknown capture letter", "/l\nDONE: IZ (x)\n", "line 2 of configuration file"},
        {"non-printable capture letter", "/l\nDONE: I\x01 (x)\n", "\\x01"},
        {"rule without capture map", "/l\nNEW:\n", "line 2"},
        {"rule without expression", "/l\nUPDATE: I   \n", "rule without expression"},
        {"expression that does not compile", "/l\nNEW: I (unclosed\n", "(unclosed"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto l = load(dir, c.content);
        EXPECT_NE(l.error.find(c.error), std::string::npos) << c.what << ": got '" << l.error << "'";
        // A rejected file must leave no half-built configuration behind.
        EXPECT_EQ(l.config, nullptr) << c.what;
    }
}

TEST(LogparseConfig, MissingFileOrDirectoryIsAnError)
{
    TempDir dir;
    EXPECT_EQ(testsupport::thrown([&] { LPConfiguration c(dir / "absent.conf"); }),
        "Failed to open configuration file (" + (dir / "absent.conf") + "): No such file or directory");
    // Linux lets a directory be opened for reading and fails only the read itself, so an open that
    // succeeds is not enough to accept the path.
    EXPECT_EQ(testsupport::thrown([&] { LPConfiguration c(dir.path()); }),
        "Failed to open configuration file (" + dir.path() + "): Is a directory");
}

} // namespace
