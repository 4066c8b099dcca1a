// The daemon's small pieces on their own: version numbers, the request
// check, borg's error text, restore path checks and the exception guard.

#include "BoundedOutput.h"
#include "Channels/Borg.h"
#include "QvcpExceptionGuard.h"
#include "Resources/Files.h"
#include "Util.h"
#include "Version.h"

#include "TestSupport.h"

#include "libtessel/Socket/Qvcp/QvcpException.h"
#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;

TEST(QvbackupUnits, VersionNumbers)
{
    // Parts compare as numbers: as plain text "0.10.0" would sort before "0.9.5".
    EXPECT_LT(Version("0.9.5"), Version("0.10.0"));
    EXPECT_LT(Version("0.9.4"), Version("0.9.5"));
    EXPECT_GT(Version("0.16.4"), Version("0.9.5"));
    // A trailing space does not make a different version.
    EXPECT_EQ(Version("0.9.5"), Version("0.9.5 "));
    // An empty part in the middle is accepted, and an empty string counts as version 0 instead of
    // throwing.
    EXPECT_EQ(Version("1..2").value(), 102);
    EXPECT_EQ(Version("").value(), 0);
    // Leading digits are enough and the rest of the part is ignored, so "5-beta" reads as 5.
    // "beta" has no digit to start from and throws, so a caller must be ready for
    // std::invalid_argument.
    EXPECT_EQ(Version("5-beta").value(), 5);
    EXPECT_THROW(Version("beta"), std::invalid_argument);
}

TEST(QvbackupUnits, MissingMembersAreNamedAllAtOnce)
{
    using ptr = json::json_pointer;
    // databases is present but empty, which makes its element 0 a missing member below. The key
    // "a/b" contains a slash to test the escaping of pointers.
    json data = {{"target", {{"databases", json::array()}}}, {"a/b", 1}};
    // In a JSON pointer "~1" stands for a slash inside a key, so "/a~1b" names the one member
    // "a/b" and not a member b below a.
    EXPECT_NO_THROW(qvbackup::Util::validateJson(data, {ptr("/target"), ptr("/a~1b")}));
    EXPECT_EQ(testsupport::thrown([&] {
                  // The check does not stop at the first gap: "/storage/type" is listed although
                  // its parent is missing already. Names appear in the order asked for and in
                  // escaped form, "/x~1y".
                  qvbackup::Util::validateJson(data, {ptr("/storage"), ptr("/storage/type"), ptr("/target/databases/0"),
                                                      ptr("/x~1y")});
              }),
              "Invalid JSON missing: '/storage', '/storage/type', '/target/databases/0', '/x~1y'");
}

TEST(QvbackupUnits, BorgUsageIsDropped)
{
    // The usage line goes together with the indented lines that continue it, whether they start
    // with spaces or a tab: of four lines the error alone is left.
    auto lines = Channels::Borg::removeUsage("usage: borg create [-h]\n   [--more]\n\tand more\nborg: error: bad\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front(), "borg: error: bad");
    EXPECT_TRUE(Channels::Borg::removeUsage("").empty());
    // The blank line between the two is not returned as an entry, and neither is the end after the
    // last newline.
    EXPECT_EQ(Channels::Borg::removeUsage("a\n\nb\n").size(), 2u);
}

// Progress reports are dropped from what is kept of borg's errors; what the
// host or borg said stays, a remote line that merely looks like a report
// included.
// What a failed borg said becomes the job's detail, which the panel keeps
// to 200 characters: a traceback (the lines are borg 1.2's, as --log-json
// writes them) is reduced to its exception, so that what went wrong is not
// cut off behind the file names of its frames.
TEST(QvbackupUnits, BorgErrorsKeepWhatWentWrong)
{
    // Within the raw strings \n stays a JSON escape, so each record is one physical line, ended by
    // the ordinary "\n" after it. This record merely announces an exception; the cause follows in
    // a record of its own.
    const std::string localException =
        R"({"type": "log_message", "time": 1798808208.85, "message": "Local Exception", "levelname": "ERROR", )"
        R"("name": "borg.archiver", "msgid": "Exception"})" "\n";
    // The exception's line stands between the frames and a block about the platform, so taking the
    // first or the last line of the message would miss it.
    const std::string brokenPipe =
        R"({"type": "log_message", "time": 1798808208.86, "message": "Traceback (most recent call last):\n  File )"
        R"(\"/usr/lib/python3/dist-packages/borg/archiver.py\", line 5213, in main\n    exit_code = archiver.run(args))"
        R"(\n                ^^^^^^^^^^^^^^^^^^\n  File \"/usr/lib/python3/dist-packages/borg/remote.py\", line 417, )"
        R"(in write\n    written = os.write(fd, to_send)\n              ^^^^^^^^^^^^^^^^^^^^^\nBrokenPipeError: )"
        R"([Errno 32] Broken pipe\n\nPlatform: Linux h 6.1.0 #1 SMP x86_64\nLinux: Unknown Linux  \nBorg: 1.2.4  )"
        R"(Python: CPython 3.11.2 msgpack: 1.0.3 fuse: None [pyfuse3,llfuse]\nPID: 7  CWD: /\nsys.argv: ['borg']\n)"
        R"(SSH_ORIGINAL_COMMAND: None\n", "levelname": "ERROR", "name": "borg.archiver"})" "\n";
    // Two tracebacks in one message: the KeyError of the first must give way to the ValueError of
    // the second, which is the one that ended the run.
    const std::string chained =
        R"({"type": "log_message", "time": 1.0, "message": "Traceback (most recent call last):\n  File \"a.py\", )"
        R"(line 1, in f\nKeyError: 'x'\n\nDuring handling of the above exception, another exception occurred:\n\n)"
        R"(Traceback (most recent call last):\n  File \"b.py\", line 2, in g\nValueError: bad chunk\n", )"
        R"("levelname": "ERROR", "name": "borg.archiver"})" "\n";
    const std::string closed =
        R"({"type": "log_message", "time": 1.0, "message": "Connection closed by remote host", "levelname": )"
        R"("ERROR", "name": "borg.archiver", "msgid": "ConnectionClosed"})" "\n";
    const std::string locked =
        R"({"type": "log_message", "time": 1.0, "message": "Failed to create/acquire the lock /r/lock.exclusive )"
        R"((timeout).", "levelname": "ERROR", "name": "borg.archiver", "msgid": "LockTimeout"})" "\n";
    // A warning, not an error, and still kept: it tells why the connection was closed.
    const std::string remote =
        R"({"type": "log_message", "time": 1.0, "message": "Remote: Host key verification failed.", "levelname": )"
        R"("WARNING", "name": "borg.repository"})" "\n";
    // Put before the lock error in one case to show that an INFO record adds nothing to the
    // detail.
    const std::string info =
        R"({"type": "log_message", "time": 1.0, "message": "Creating archive", "levelname": "INFO"})" "\n";
    // overSsh is the second argument of reportedErrors. The first two cases differ in nothing
    // else, and with it set the broken pipe is reported as a closed connection.
    struct Case {
        const char* what;
        std::string err;
        bool overSsh;
        std::string detail;
    } cases[] = {
        {"a write to ssh that has ended", localException + brokenPipe, true,
         "Connection closed by remote host (Local Exception: BrokenPipeError: [Errno 32] Broken pipe)"},
        {"the same on the local disk", localException + brokenPipe, false,
         "Local Exception: BrokenPipeError: [Errno 32] Broken pipe"},
        {"chained exceptions: the last one", localException + chained, true, "Local Exception: ValueError: bad chunk"},
        {"borg read the end first", closed, true, "Connection closed by remote host"},
        {"a held repository", info + locked, false, "Failed to create/acquire the lock /r/lock.exclusive (timeout)."},
        {"what the remote side said, then the error", remote + closed, true,
         "Remote: Host key verification failed.\nConnection closed by remote host"},
        {"a traceback without its announcement", brokenPipe, true, "BrokenPipeError: [Errno 32] Broken pipe"},
        {"an announcement without its traceback", localException, true, "Local Exception"},
        {"plain text", "borg: error: unrecognized arguments\n", false, "borg: error: unrecognized arguments"},
        {"a line that is no JSON among JSON", closed + "{broken\n", true, "Connection closed by remote host\n{broken"},
        {"members of the wrong type", R"({"levelname": "ERROR", "message": ["x"]})" "\n", true, ""},
        {"nothing", "", true, ""},
    };
    for (const auto& c : cases) {
        // With overSsh set, localException + brokenPipe gives the announcement, a colon and the
        // exception, all in brackets behind "Connection closed by remote host". The flag alone
        // does not add that text: a ValueError over ssh goes without it, and so does a broken pipe
        // that was not announced.
        const std::string detail = Channels::Borg::reportedErrors(c.err, c.overSsh);
        EXPECT_EQ(detail, c.detail) << c.what;
        // Keeps a margin below the panel's 200 characters. The longest detail here, the broken
        // pipe over ssh, has 91.
        EXPECT_LE(detail.size(), 150u) << c.what;
    }
}

TEST(QvbackupUnits, BorgProgressLinesAreTheOnlyOnesDropped)
{
    // What counts is the string value of the outer object's type. A report quoted inside a
    // message, a type given as an array and a line cut short are not progress, since dropping them
    // could lose an error. The line end may be "\n", "\r\n" or absent.
    struct Case {
        const char* line;
        bool progress;
    } cases[] = {
        {R"({"original_size": 10, "nfiles": 1, "time": 1.5, "type": "archive_progress", "path": "tree/a"})" "\n", true},
        {R"({"message": "Calculating statistics", "type": "progress_percent", "current": 1, "total": 9})", true},
        {R"({"type": "progress_message", "finished": true, "msgid": "cache.commit"})" "\r\n", true},
        {R"({"type": "log_message", "levelname": "ERROR", "message": "Repository does not exist."})", false},
        {R"({"type": "log_message", "levelname": "WARNING", "message": "Remote: {\"type\": \"archive_progress\"}"})",
         false},
        {R"({"type": ["archive_progress"]})", false},
        {R"({"type": "archive_progress")", false},
        {"Remote: archive_progress", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Channels::Borg::isProgressLine(c.line), c.progress) << c.line;
}

TEST(QvbackupUnits, RestorePathsStayBelowTheBase)
{
    // "www" is a real directory and "www/up" a link out of the base, so "www/up/passwd" looks
    // harmless as text and is refused for what is on the disk.
    testsupport::TempDir base{"qvbunits"};
    ::mkdir(base.file("www").c_str(), 0755);
    (void)!::symlink("/etc", base.file("www/up").c_str());
    // A null error means the path is accepted. "www/new/dir" shows that a path need not exist yet,
    // and "www/.." is refused although it would resolve to the base itself.
    struct Case {
        const char* path;
        bool restore;
        const char* error;
    } cases[] = {
        {"www/new/dir", true, nullptr},
        {"", true, nullptr},
        {"./www", true, nullptr},
        {"www/..", true, "it leaves the base directory"},
        {"/etc", false, "absolute paths are not allowed"},
        {"www/up/passwd", true, "a symbolic link stands in the target"},
        // A backup reads through a link the way the tool does: only a
        // restore writes through it.
        {"www/up", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // errorOf turns the outcome into text, "(no exception)" when nothing was thrown, so both
        // kinds of case can be compared as strings.
        std::string e = testsupport::errorOf([&] { Resources::Files::checkPath(base.path(), c.path, c.restore); });
        if (!c.error)
            EXPECT_EQ(e, "(no exception)");
        else
            EXPECT_NE(e.find(c.error), std::string::npos) << e;
    }
}

// "contents" restores one directory's contents into the base path: it
// names exactly one path of one component, so that a staged restore opens
// that directory without following a link on the way.
TEST(QvbackupUnits, ContentsNameOneDirectoryOfTheBase)
{
    // No folder "12" is created in it, so the accepted cases show that the constructor looks at
    // the names and does not ask for the directory.
    testsupport::TempDir base{"qvbunits"};
    // strip is compared just for the cases without an error; in the others its 0 is a filler.
    struct Case {
        const char* what;
        nlohmann::json contents;
        nlohmann::json paths;
        unsigned strip;
        const char* error;
    } cases[] = {
        {"one folder", true, {"12"}, 1, nullptr},
        {"switched off", false, {"12", "13"}, 0, nullptr},
        {"two paths", true, {"12", "13"}, 0, "exactly one path of one component"},
        {"no path", true, nlohmann::json::array(), 0, "exactly one path of one component"},
        {"a deeper path", true, {"12/cur"}, 0, "exactly one path of one component"},
        {"the base itself", true, {"."}, 0, "exactly one path of one component"},
        {"not a boolean", "yes", {"12"}, 0, "'contents' must be a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const nlohmann::json target{{"type", "files"}, {"basepath", base.path()}, {"paths", c.paths},
                                    {"contents", c.contents}};
        // No case expects 99, so an expected 0 can come from restoreStrip alone and not from the
        // starting value.
        unsigned strip = 99;
        std::string e = testsupport::errorOf([&] {
            // The refusals may come from the constructor or from restoreStrip, as both run inside
            // the guarded call.
            Resources::Files files(target, 1, "backup.restore", Resources::Resource::RESTORE);
            strip = files.restoreStrip();
        });
        if (!c.error) {
            EXPECT_EQ(e, "(no exception)");
            // 1 matches the single component that "contents" allows in its path. Switched off, the
            // result is 0 and two paths are fine.
            EXPECT_EQ(strip, c.strip);
        } else {
            EXPECT_NE(e.find(c.error), std::string::npos) << e;
        }
    }
}

TEST(QvbackupUnits, GuardKeepsExceptionsFromTheLoop)
{
    // Created ahead of the guards, so that it catches what each of them logs.
    testsupport::CaptureChannel log;
    // Task id 0 is left out of the log text; the guards with ids 9 and 5 have theirs named.
    QvcpExceptionGuard exitGuard(0, "backup.backup",
                                 std::function<void(int, int)>([](int, int) { throw std::runtime_error("boom"); }),
                                 ".status");
    EXPECT_NO_THROW(exitGuard(0, 0));
    // An int is no std::exception and has no text, so it is logged as "Unknown exception".
    QvcpExceptionGuard plain(9, "backup.restore", std::function<void()>([] { throw 42; }), ".status");
    EXPECT_NO_THROW(plain());
    // A QVCP exception is logged as a warning, whereas the other exceptions here are logged as
    // emergencies.
    QvcpExceptionGuard qvcp(5, "backup.init",
                            std::function<void()>([] { throw Qvcp::exception(Qvcp::Status(400), "bad"); }), ".status");
    qvcp();
    // Called through a shape it was not built for.
    exitGuard();
    // A size that is returned passes through unchanged and logs nothing; a throw becomes size 0
    // and one log entry.
    EXPECT_EQ(invokeSize(3, "backup.backup", ".status", [] { return size_t(17); }), 17u);
    EXPECT_EQ(invokeSize(3, "backup.backup", ".status", []() -> size_t { throw std::runtime_error("x"); }), 0u);
    // One entry for each call that threw, in the order of the calls. The call without arguments
    // shows up as bad_function_call, since that guard was built with a function of two ints.
    std::vector<std::pair<Log::level_t, std::string>> expected = {
        {Log::EMERG, "Uncaught exception: boom (command: backup.backup)"},
        {Log::EMERG, "Unknown exception (command: backup.restore, taskId: 9)"},
        {Log::WARNING, "QVCP exception: bad (command: backup.init, taskId: 5)"},
        {Log::EMERG, "Uncaught exception: bad_function_call (command: backup.backup)"},
        {Log::EMERG, "Uncaught exception: x (command: backup.backup, taskId: 3)"},
    };
    EXPECT_EQ(log.got, expected);
}

TEST(QvbackupUnits, OutputAndDetailsAreBounded)
{
    using qvbackup::BoundedOutput;
    // Small output is kept whole.
    BoundedOutput small(16, 16);
    small.append("line one\n", 9);
    EXPECT_EQ(small.text(), "line one\n");

    // A flood keeps whole lines of its head and tail and says what is gone.
    BoundedOutput flood(32, 32);
    // These 22 bytes fit the head of 32 and leave 10, too few for the next line, which must
    // therefore be left out whole.
    std::string first = "{\"levelname\":\"ERROR\"}\n";
    flood.append(first.data(), first.size());
    std::string line = "Remote: xxxxxxxxxxxxxxxxxxxx\n";
    for (int i = 0; i < 100000; ++i)
        flood.append(line.data(), line.size());
    // The tail of 32 bytes holds these 12 and 20 more, less than one whole flood line, so the
    // piece before it has to go.
    std::string last = "final error\n";
    flood.append(last.data(), last.size());
    std::string text = flood.text();
    // Room for head, tail and the note between them, however much was appended.
    EXPECT_LT(text.size(), 200u) << text;
    EXPECT_EQ(text.rfind(first, 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
    EXPECT_NE(text.find(" bytes left out ...]\n"), std::string::npos) << text;
    // A line cut at either edge would equal none of the whole lines and would not start like the
    // note, so it is caught here.
    for (const auto& l : StringUtil::split<std::vector<std::string>>(text, "\n", false, false))
        EXPECT_TRUE(l == first.substr(0, first.size() - 1) || l == line.substr(0, line.size() - 1) ||
                    l == "final error" || l.rfind("[... ", 0) == 0)
            << "a cut line: " << l;
    // The total counts all bytes appended, including those that were not kept.
    EXPECT_EQ(flood.total(), first.size() + 100000 * line.size() + last.size());

    struct Case {
        const char* what;
        std::string text;
        size_t max;
    } cases[] = {
        {"short", "abc", 10},
        {"exactly the bound", std::string(10, 'a'), 10},
        {"long", std::string(100000, 'a'), 1000},
        {"multi-byte characters at the cuts", [] {
             // Each round adds a character of two bytes and one of three, 5000 bytes in all. A
             // plain cut at 101 would fall after 20 rounds and one byte, in the middle of a
             // character.
             std::string t;
             for (int i = 0; i < 1000; ++i)
                 t += "\xc3\xa9\xe2\x82\xac";
             return t;
         }(), 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string b = qvbackup::boundText(c.text, c.max);
        // The bound itself still counts as short: 10 bytes with a maximum of 10 come back
        // unchanged.
        if (c.text.size() <= c.max) {
            EXPECT_EQ(b, c.text);
            continue;
        }
        // The maximum applies to the text that is kept; the note about what was left out may add
        // up to 64 bytes, so a bound of 1000 allows 1064.
        EXPECT_LE(b.size(), c.max + 64);
        EXPECT_NE(b.find("bytes left out"), std::string::npos);
        // Still valid JSON text: no UTF-8 sequence was cut.
        EXPECT_NO_THROW(json(b).dump()) << b;
    }
}
