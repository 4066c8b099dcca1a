/*
 * Runs the built daemon as a process of its own and judges it from outside, by exit status,
 * output, and the statistics, status and PID files. The tests of the watcher write to a log and
 * wait with dumpUntil for the expected counts, because the daemon reads at its own pace. Counters
 * add up from the start of each process, so a line lost or read twice shows in the total; a count
 * of -1 stands for an account that is not in the statistics.
 */
#include "LpDaemonSetup.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

using lptest::LpHome;
using testsupport::readFile;

TEST(LogparseCommandLine, OptionsExitCodesAndTexts)
{
    const std::string bin = QVLOGPARSE_BIN;
    // The order of arguments counts: -v before -x prints the version and ends with 0, though -x
    // alone ends with 64. In the same way -h wins over a surplus word, which is an error after -d.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output; // a part of standard output and error
    } cases[] = {
        {{"-x"}, 64, "[ERROR] " + bin + ": unknown option '-x'\n"},
        {{"-c"}, 64, "[ERROR] " + bin + ": option '-c' requires an argument.\n"},
        {{"--bogus=1"}, 64, "[ERROR] " + bin + ": unknown option '--bogus=1'\n"},
        {{"-d", "word"}, 64, "[ERROR] " + bin + ": too many arguments\n"},
        {{"-v", "-x"}, 0, "qvlogparse version 2.0.0 (build 17991)\n"},
        {{"--version"}, 0, "qvlogparse version 2.0.0 (build 17991)\n"},
        {{"-h", "extra"}, 0,
            "Usage: " + bin + " [options]\n\n"
            "  -c, --config=FILE    use configuration file FILE\n"
            "                       default: /etc/quintovale/qvlogparse.conf\n"
            "  -d                   run in foreground for debugging\n"
            "  -h, --help           show this help\n"
            "  -v, --version        show program version\n"},
        {{"-d", "-c", "/nonexistent/qvlogparse.conf"}, 64,
            "Failed to open configuration file (/nonexistent/qvlogparse.conf): No such file or directory"},
    };
    for (const auto& c : cases) {
        // The messages begin with the program name as it was called, which is why the expected
        // texts are put together from bin.
        std::vector<std::string> args{bin};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = testsupport::run(args);
        std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.out;
        EXPECT_NE(r.out.find(c.output), std::string::npos) << what << "\n" << r.out;
    }
}

TEST(LogparseCommandLine, BrokenConfigurationEndsTheStartWithItsReason)
{
    LpHome s;
    s.configure(s.log + "\nNEW: I (unclosed\n");
    auto r = testsupport::run({QVLOGPARSE_BIN, "-d", "-c", s.conf});
    EXPECT_EQ(r.status, 64) << r.out;
    EXPECT_NE(r.out.find("(unclosed"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(s.pidFile));
}

TEST(LogparseFileWatcher, CountsAppendedLinesAndWritesEverythingAtTheEnd)
{
    // Both ways to stop must leave the same files behind; only the logged message differs.
    for (int sig : {SIGTERM, SIGINT}) {
        LpHome s;
        // No status file exists yet, so there is no saved position and reading begins at the end
        // of these three lines.
        lptest::writeFile(s.log, LpHome::lines("old@x", 3));
        auto d = s.start();
        EXPECT_EQ(std::stoi(readFile(s.pidFile)), d->pid());
        lptest::appendFile(s.log, LpHome::lines("a@x", 2));
        ASSERT_TRUE(d->dumpUntil([&] { return s.count("a@x") == 2; })) << readFile(s.stats);
        EXPECT_EQ(s.count("old@x"), -1) << "lines in the file before the start are skipped";
        // Blocked: none of these may end or disturb the daemon.
        for (int blocked : {SIGQUIT, SIGPIPE, SIGUSR2})
            d->signal(blocked);
        // The total is already 2, so this wait asks for nothing new in the log: it shows that the
        // daemon still runs and answers after the three signals.
        ASSERT_TRUE(d->dumpUntil([&] { return s.count("a@x") == 2; }));
        // The last write comes from the stop itself.
        std::filesystem::remove(s.stats);
        std::filesystem::remove(s.status);
        d->signal(sig);
        EXPECT_EQ(d->waitExit(), 0) << d->output();
        EXPECT_EQ(s.count("a@x"), 2);
        auto status = nlohmann::json::parse(readFile(s.status));
        struct stat st;
        ASSERT_EQ(stat(s.log.c_str(), &st), 0);
        nlohmann::json want = nlohmann::json::object();
        // Reading has reached the end of the file, so the saved position equals its size; the
        // inode lets the next start tell whether the path still names the same file.
        want[s.log] = {{"inode", static_cast<uint64_t>(st.st_ino)}, {"readpos", static_cast<int64_t>(st.st_size)}};
        EXPECT_EQ(status, want);
        EXPECT_FALSE(std::filesystem::exists(s.pidFile)) << "PID file removed at the end";
        EXPECT_NE(d->output().find(sig == SIGTERM ? "Got TERM signal, shutting down immediately"
                                                  : "Got INT signal, shutting down gracefully"),
            std::string::npos);
    }
}

TEST(LogparseFileWatcher, FollowsRotationByRenameWithoutLosingOrRepeatingLines)
{
    LpHome s;
    lptest::writeFile(s.log, "");
    auto d = s.start();
    // Five lines in the old file and three plus two in the new one make ten, a total reached only
    // if the old file is read to its end before the daemon turns to the new one.
    lptest::appendFile(s.log, LpHome::lines("a@x", 5));
    // The new file appears at once, before the daemon saw the old one go.
    std::filesystem::rename(s.log, s.log + ".1");
    lptest::writeFile(s.log, LpHome::lines("a@x", 3));
    lptest::appendFile(s.log, LpHome::lines("a@x", 2));
    // At least ten rather than exactly ten, so that a line read twice doesn't keep the wait from
    // ending; the surplus is caught by the exact total of 15 at the end.
    ASSERT_TRUE(d->dumpUntil([&] { return s.count("a@x") >= 10; })) << readFile(s.stats);

    // Again, this time with the daemon having handled the move first.
    lptest::appendFile(s.log, LpHome::lines("a@x", 4));
    std::filesystem::rename(s.log, s.log + ".2");
    ASSERT_TRUE(d->dumpUntil([&] { return s.count("a@x") >= 14; })) << readFile(s.stats) << d->output();
    lptest::writeFile(s.log, LpHome::lines("a@x", 1));
    // A marker written last: once it is counted, every line before it in this file has been read,
    // and the count of a@x is final at 10 + 4 + 1.
    lptest::appendFile(s.log, LpHome::lines("end@x", 1));
    ASSERT_TRUE(d->dumpUntil([&] { return s.count("end@x") == 1; })) << readFile(s.stats);
    EXPECT_EQ(s.count("a@x"), 15);
}

// A writer goes on appending to the moved file until it reopens the path:
// those lines count, whether the new file comes later or at once (empty).
TEST(LogparseFileWatcher, LinesAppendedToTheMovedFileStillCount)
{
    LpHome s;
    lptest::writeFile(s.log, "");
    auto d = s.start();
    lptest::appendFile(s.log, LpHome::lines("a@x", 2));
    ASSERT_TRUE(d->dumpUntil([&] { return s.count("a@x") == 2; }));

    // Moved away; the new file comes only after the writer's late lines.
    std::filesystem::rename(s.log, s.log + ".1");
    // The daemon must have handled the move before the late lines are written. Otherwise they
    // would be ordinary unread lines of the old file, and the test would not reach the case it is
    // for.
    ASSERT_TRUE(d->waitFor("Logfile '" + s.log + "' moved away")) << d->output();
    lptest::appendFile(s.log + ".1", LpHome::lines("late@x", 3));
    ASSERT_TRUE(d->dumpUntil([&] { return s.count("late@x") == 3; })) << readFile(s.stats);
    lptest::writeFile(s.log, LpHome::lines("new@x", 1));
    ASSERT_TRUE(d->dumpUntil([&] { return s.count("new@x") == 1; })) << readFile(s.stats);

    // Moved, and an empty file made in its place at once: the writer
    // still writes to the old one for a while, then to the new one.
    std::filesystem::rename(s.log, s.log + ".2");
    lptest::writeFile(s.log, "");
    // The first move has already put this message into the output, so a wait that took the earlier
    // one would end too soon.
    ASSERT_TRUE(d->waitFor("Logfile '" + s.log + "' moved away", 2)) << d->output();
    // The old file ends in a piece without a newline. It must not hold up the switch to the new
    // file, nor be joined to that file's first line, which could cost one of the new@x lines. The
    // totals are 3 + 2 for late@x and 1 + 2 for new@x.
    lptest::appendFile(s.log + ".2", LpHome::lines("late@x", 2) + "postfix/smtp[1]: from=unended@x size=10");
    lptest::appendFile(s.log, LpHome::lines("new@x", 2));
    ASSERT_TRUE(d->dumpUntil([&] { return s.count("late@x") == 5 && s.count("new@x") == 3; })) << readFile(s.stats);
    EXPECT_EQ(s.count("a@x"), 2);
    d->signal(SIGTERM);
    EXPECT_EQ(d->waitExit(), 0);
}

// A daemon killed in the middle of a write leaves its temporary statistics
// file; the next start removes such files and nothing else.
TEST(LogparseStatsFile, TemporaryFilesOfKilledRunsAreRemovedAtStart)
{
    LpHome s;
    lptest::writeFile(s.log, "");
    pid_t d0pid = 0;
    {
        auto d = s.start();
        ASSERT_TRUE(d->dumpUntil([&] { return std::filesystem::exists(s.stats); }));
        d0pid = d->pid();
        ::kill(d->pid(), SIGKILL);
        // SIGKILL can't be handled, so the daemon cleans up nothing. The directory is listed only
        // after the process has ended, when it can no longer add or rename a file.
        d->waitExit();
    }
    // The kill may itself have left one, in the middle of a write.
    size_t leftByKill = 0;
    // Each such file raises the number in the message expected below. Comparing with 0 accepts the
    // prefix only at the very start of the name.
    for (const auto& e : std::filesystem::directory_iterator(s.dir.path()))
        leftByKill += e.path().filename().string().rfind("smtp.stats." + std::to_string(d0pid) + ".tmp", 0) == 0;
    // A leftover is named after the statistics file, with a number and .tmp behind it.
    const std::vector<std::string> stale = {s.stats + ".4242.tmp", s.stats + ".1.tmp"};
    // Each of these misses the form by one part: x1 is no number, the second name lacks .tmp, and
    // the third belongs to another file.
    const std::vector<std::string> kept = {s.stats + ".x1.tmp", s.stats + ".12", s.dir / "other.12.tmp"};
    for (const auto& f : stale)
        lptest::writeFile(f, "half");
    for (const auto& f : kept)
        lptest::writeFile(f, "keep");
    auto d = s.start();
    // Checked without waiting, so the sweep has to be over by the time start returns.
    for (const auto& f : stale)
        EXPECT_FALSE(std::filesystem::exists(f)) << f;
    for (const auto& f : kept)
        EXPECT_TRUE(std::filesystem::exists(f)) << f;
    EXPECT_NE(d->output().find("Removed " + std::to_string(2 + leftByKill) +
                               " temporary files left by an earlier run beside '" + s.stats + "'"),
        std::string::npos) << d->output();
    d->signal(SIGTERM);
    EXPECT_EQ(d->waitExit(), 0);
}

// Every file the daemon replaces is swept, not only the first block's: the
// second block of a shared log, another log's block and the status file.
TEST(LogparseStatsFile, TemporaryFilesOfEveryBlockAndOfTheStatusFileAreRemoved)
{
    LpHome s;
    const std::string second = s.dir / "second.stats";
    const std::string other = s.dir / "other.stats";
    const std::string otherLog = s.dir / "other.log";
    lptest::writeFile(s.log, "");
    lptest::writeFile(otherLog, "");
    // Three blocks on two logs: the first two name the same log with different output files, the
    // third has a log of its own.
    s.configure(s.log + "\nOUTPUT-FILE: " + s.stats + "\n" + lptest::kCountRule + s.log + "\nOUTPUT-FILE: " + second +
        "\n" + lptest::kCountRule + otherLog + "\nOUTPUT-FILE: " + other + "\n" + lptest::kCountRule);
    // Four replaced files with two leftovers each make eight. The daemon reports them per file,
    // which is why the message below says 2.
    std::vector<std::string> stale;
    for (const auto& f : {s.stats, second, other, s.status})
        for (const char* pid : {".4242.tmp", ".7.tmp"})
            stale.push_back(f + pid);
    for (const auto& f : stale)
        lptest::writeFile(f, "half");
    auto d = s.start();
    for (const auto& f : stale)
        EXPECT_FALSE(std::filesystem::exists(f)) << f;
    for (const auto& f : {second, s.status})
        EXPECT_NE(d->output().find("Removed 2 temporary files left by an earlier run beside '" + f + "'"),
            std::string::npos) << d->output();
    d->signal(SIGTERM);
    EXPECT_EQ(d->waitExit(), 0);
}

TEST(LogparseFileWatcher, FollowsTruncationInPlace)
{
    LpHome s;
    lptest::writeFile(s.log, "");
    auto d = s.start();
    lptest::appendFile(s.log, LpHome::lines("a@x", 10));
    // All ten lines have to be counted before the file is cut, since whatever is unread at that
    // moment is gone.
    ASSERT_TRUE(d->dumpUntil([&] { return s.count("a@x") == 10; }));
    struct stat before;
    ASSERT_EQ(stat(s.log.c_str(), &before), 0);
    // Copy-and-truncate rotation: same inode, shorter content.
    lptest::writeFile(s.log, LpHome::lines("a@x", 2));
    lptest::appendFile(s.log, LpHome::lines("end@x", 1));
    // The three new lines take fewer bytes than the ten already read, so the file now ends before
    // the read position. Started over from the beginning, they bring a@x to 10 + 2.
    ASSERT_TRUE(d->dumpUntil([&] { return s.count("end@x") == 1; })) << readFile(s.stats) << d->output();
    EXPECT_EQ(s.count("a@x"), 12);
    struct stat after;
    ASSERT_EQ(stat(s.log.c_str(), &after), 0);
    // Confirms that the file was cut in place; with a new inode the test would have exercised a
    // replacement instead.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(LogparseFileWatcher, FileCreatedAfterStartIsReadFromItsStart)
{
    LpHome s;
    auto d = s.start();
    ASSERT_TRUE(d->dumpUntil([&] { return std::filesystem::exists(s.status); }));
    // The JSON library takes a list of pairs that begin with strings as an object, so this is one
    // member, the log's path, with the value null.
    EXPECT_EQ(readFile(s.status), nlohmann::json({{s.log, nullptr}}).dump()) << "no open file, no position";
    lptest::writeFile(s.log, LpHome::lines("a@x", 3));
    ASSERT_TRUE(d->dumpUntil([&] { return s.count("a@x") == 3; })) << readFile(s.stats);
    d->signal(SIGTERM);
    EXPECT_EQ(d->waitExit(), 0);
}

TEST(LogparseFileWatcher, RestartResumesWhereReadingStopped)
{
    LpHome s;
    lptest::writeFile(s.log, "");
    {
        auto d = s.start();
        lptest::appendFile(s.log, LpHome::lines("a@x", 4));
        ASSERT_TRUE(d->dumpUntil([&] { return s.count("a@x") == 4; }));
        // A line cut in the middle when the daemon stops.
        lptest::appendFile(s.log, "postfix/smtp[1]: from=half@x si");
        // Waits until the piece has been read. Only then does the stop meet a line that is half
        // taken in, rather than bytes the daemon has not seen.
        ASSERT_TRUE(d->waitReadPosition(s.log, static_cast<long>(std::filesystem::file_size(s.log))));
        d->signal(SIGTERM);
        ASSERT_EQ(d->waitExit(), 0);
    }
    // Completes the cut line to size=10. If the position had been saved behind the piece, the
    // restart would see only "ze=10" and half@x would not be counted.
    lptest::appendFile(s.log, "ze=10\n" + LpHome::lines("b@x", 2));
    {
        auto d = s.start();
        ASSERT_TRUE(d->dumpUntil([&] { return s.count("b@x") == 2; })) << readFile(s.stats);
        EXPECT_EQ(s.count("half@x"), 1) << "the cut line is read whole after the restart";
        EXPECT_EQ(s.count("a@x"), -1) << "counters start again; nothing read twice";
        d->signal(SIGTERM);
        ASSERT_EQ(d->waitExit(), 0);
    }
    // Cut short in place while the daemon was down: the saved offset lies
    // beyond the end, so what is there now is new.
    lptest::writeFile(s.log, LpHome::lines("d@x", 1));
    {
        auto d = s.start();
        EXPECT_NE(d->output().find("shorter than its saved position"), std::string::npos) << d->output();
        ASSERT_TRUE(d->dumpUntil([&] { return s.count("d@x") == 1; })) << readFile(s.stats);
        d->signal(SIGTERM);
        ASSERT_EQ(d->waitExit(), 0);
    }
    // Replaced while the daemon was down: the new file is read from its start.
    lptest::writeFile(s.log + ".new", LpHome::lines("c@x", 2));
    // The new file is longer than the old one, so the saved offset lies inside it and its length
    // gives nothing away; the inode does. Both files exist side by side before the rename, so
    // their inodes surely differ.
    std::filesystem::rename(s.log + ".new", s.log);
    {
        auto d = s.start();
        ASSERT_TRUE(d->dumpUntil([&] { return s.count("c@x") == 2; })) << readFile(s.stats);
        d->signal(SIGTERM);
        ASSERT_EQ(d->waitExit(), 0);
    }
}

TEST(LogparseFileWatcher, OverlongLineIsSkippedWithOneWarning)
{
    LpHome s;
    lptest::writeFile(s.log, "");
    auto d = s.start();
    std::string wide = "postfix/smtp[1]: from=wide@x size=10 " + std::string(10000, 'w') + "\n";
    std::string huge = "postfix/smtp[1]: from=huge@x size=10 " + std::string(200000, 'h') + "\n";
    // The line after the huge one shows that reading picks up again at the next newline.
    lptest::appendFile(s.log, LpHome::lines("a@x", 1) + wide + huge + LpHome::lines("a@x", 1));
    ASSERT_TRUE(d->dumpUntil([&] { return s.count("a@x") == 2; })) << readFile(s.stats);
    EXPECT_EQ(s.count("wide@x"), 1) << "a line beyond the read size is still whole";
    EXPECT_EQ(s.count("huge@x"), -1);
    // A line of 200000 bytes is more than three times the limit, and still it must be reported
    // once and not once per piece.
    EXPECT_EQ(d->occurrences("Skipping a line longer than 65536 bytes"), 1u) << d->output().substr(0, 2000);
}

TEST(LogparseFileWatcher, DirectoryOrFifoInPlaceOfTheLogIsRefusedAndRetried)
{
    for (const char* kind : {"directory", "fifo"}) {
        LpHome s;
        if (std::string(kind) == "directory")
            std::filesystem::create_directory(s.log);
        else
            ASSERT_EQ(mkfifo(s.log.c_str(), 0600), 0);
        // A plain open of a FIFO for reading waits for a writer, and here there is none; getting
        // past this line shows that the daemon doesn't hang on it.
        auto d = s.start();
        EXPECT_NE(d->output().find("Failed to open logfile '" + s.log + "': not a regular file"), std::string::npos)
            << kind << "\n" << d->output();
        std::filesystem::remove(s.log);
        lptest::writeFile(s.log, LpHome::lines("a@x", 2));
        // Both lines were written before the daemon could open the file, so counting them shows
        // that a log that turns up later is read from its start.
        EXPECT_TRUE(d->dumpUntil([&] { return s.count("a@x") == 2; })) << kind << "\n" << d->output();
        d->signal(SIGTERM);
        EXPECT_EQ(d->waitExit(), 0) << kind;
    }
}

TEST(LogparseStatusFile, BadContentIsReportedAndIgnored)
{
    struct Case {
        const char* what;
        std::string content;
        const char* message;
    } cases[] = {
        {"not JSON", "{\"/var/log/x\": {\"inode\": 1,", "Ignoring status file"},
        {"not an object", "[1, 2]", "not a JSON object"},
        {"wrong kinds", "", "Ignoring saved position of logfile"},
    };
    for (auto& c : cases) {
        LpHome s;
        lptest::writeFile(s.log, LpHome::lines("old@x", 2));
        if (c.content.empty()) {
            // The entry is keyed by the log's path, which is known only once LpHome exists, so
            // this content is put together here.
            nlohmann::json bad = nlohmann::json::object();
            // The inode is a string where a number belongs, which spoils this one entry. The entry
            // of /gone/old.log is well formed but belongs to no watcher.
            bad[s.log] = {{"inode", "1"}, {"readpos", 0}};
            bad["/gone/old.log"] = {{"inode", 5}, {"readpos", 9}};
            c.content = bad.dump();
        }
        lptest::writeFile(s.status, c.content);
        auto d = s.start();
        EXPECT_NE(d->output().find(c.message), std::string::npos) << c.what << "\n" << d->output();
        lptest::appendFile(s.log, LpHome::lines("a@x", 1));
        ASSERT_TRUE(d->dumpUntil([&] { return s.count("a@x") == 1; })) << c.what;
        // A position that can't be used counts as none, so the two old lines are skipped just as
        // at a first start.
        EXPECT_EQ(s.count("old@x"), -1) << c.what << ": starts at the end";
        d->signal(SIGTERM);
        EXPECT_EQ(d->waitExit(), 0);
        auto saved = nlohmann::json::parse(readFile(s.status));
        // The bad entry has been replaced by a proper position in the final write.
        EXPECT_TRUE(saved[s.log].is_object()) << c.what;
        if (std::string(c.what) == "wrong kinds") {
            EXPECT_EQ(saved["/gone/old.log"], nlohmann::json({{"inode", 5}, {"readpos", 9}}))
                << "entries of files no longer watched are kept";
        }
    }
}

TEST(LogparseStatusFile, WithoutWatchersNullIsWritten)
{
    LpHome s;
    s.configure("");
    auto d = s.start();
    d->signal(SIGINT);
    EXPECT_EQ(d->waitExit(), 0);
    // No watcher means no entry is ever set, so the data stays null and is written as such.
    EXPECT_EQ(readFile(s.status), "null");
}

TEST(LogparseFileWatcher, TwoBlocksOfOneFileShareOneWatcher)
{
    LpHome s;
    std::string other = s.dir / "other.stats";
    // Both blocks name the same log, but each has its own rule and its own statistics file.
    s.configure(s.log + "\nOUTPUT-FILE: " + s.stats + "\n" + lptest::kCountRule + s.log + "\nOUTPUT-FILE: " + other
        + "\nNEW: fSE from=(\\S+) size=(\\d+)()\n");
    lptest::writeFile(s.log, "");
    auto d = s.start();
    lptest::appendFile(s.log, LpHome::lines("a@x", 2));
    ASSERT_TRUE(d->dumpUntil([&] { return s.count("a@x") == 2; }));
    // Two lines of size 10 give the count 2 and the size 20; the second block's rule fills no
    // other column.
    EXPECT_NE(readFile(other).find("a@x 2 20 0 0 0 0\n"), std::string::npos) << readFile(other);
    EXPECT_EQ(d->occurrences("Opening Logfile!"), 1u) << "the file is read once for both blocks";
}

// Without -d the daemon has no console: it is watched through its files.
TEST(LogparseBackground, DetachesAndStopsThroughItsPidFile)
{
    LpHome s;
    lptest::writeFile(s.log, "");
    auto r = testsupport::run({QVLOGPARSE_BIN, "-c", s.conf});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Quintovale log parser daemon starting..."), std::string::npos) << r.out;
    // The daemon is not a child of the test, so its PID file is the one place to learn the number
    // from.
    const pid_t pid = std::stoi(readFile(s.pidFile));
    ASSERT_EQ(kill(pid, 0), 0);
    // The starting process returns before the daemon watches its signals
    // and its log: an open log shows that it does.
    ASSERT_TRUE(lptest::waitReadPosition(pid, s.log, 0));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    lptest::appendFile(s.log, LpHome::lines("a@x", 2));
    while (s.count("a@x") != 2 && std::chrono::steady_clock::now() < deadline) {
        // Sent again in each round of 10 ms, because a dump holds only what had been read by then,
        // and the lines may not have been reached yet.
        kill(pid, SIGUSR1);
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    EXPECT_EQ(s.count("a@x"), 2);
    kill(pid, SIGTERM);
    // Not our child: once ended it may stay a zombie until init reaps it.
    auto running = [pid] {
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        // The program name stands in parentheses and may contain one itself, so the last one is
        // sought. In "12 (qvlogparse) S 1" the state letter S comes two characters after it. Text
        // without a parenthesis counts as not running.
        auto close = stat.rfind(')');
        return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
    };
    // Shares the 15 seconds with the counting above, so the whole test has one limit.
    while (running() && std::chrono::steady_clock::now() < deadline) {
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    EXPECT_FALSE(running()) << "daemon still running";
    EXPECT_FALSE(std::filesystem::exists(s.pidFile));
}

// The daemon on a host without libsystemd: the library is hidden behind an
// empty file in a private mount namespace.
TEST(LogparseFileWatcher, RunsWithoutLibsystemd)
{
    LpHome s;
    lptest::writeFile(s.log, "");
    auto r = testsupport::inPrivateMounts([&](auto report) {
        for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib", "/lib"}) {
            for (const char* name : {"libsystemd.so.0", "libsystemd.so"}) {
                std::error_code ec;
                // Resolves the links, so that the mount covers the library file itself. A name
                // that doesn't exist sets ec and is passed over.
                auto real = std::filesystem::canonical(std::string(dir) + "/" + name, ec);
                if (!ec && mount("/dev/null", real.c_str(), nullptr, MS_BIND, nullptr) != 0)
                    report("SKIP bind mount: " + std::string(strerror(errno)));
            }
        }
        // Failures are gathered as text and handed out through report, and the expectation on
        // r.text after the call judges them; no text means success.
        std::string failures;
        {
            LpHome j;
            j.configure("journald: postfix.service\nOUTPUT-FILE: " + j.stats + "\n" + lptest::kCountRule);
            lptest::Daemon d({QVLOGPARSE_BIN, "-d", "-c", j.conf});
            int st = d.waitExit();
            // A journal source can't do without the library, so the start has to fail with 71 and
            // give the reason.
            if (st != 71 || d.output().find("Failed to load libsystemd.so.0 (") == std::string::npos)
                failures += "journal start: status " + std::to_string(st) + "\n" + d.output();
        }
        // The same host with a file source: nothing here needs the library, so the daemon has to
        // start, count and stop as usual.
        auto d = s.start();
        lptest::appendFile(s.log, LpHome::lines("a@x", 2));
        if (!d->dumpUntil([&] { return s.count("a@x") == 2; }))
            failures += "file watcher did not count\n" + d->output();
        d->signal(SIGTERM);
        if (d->waitExit() != 0)
            failures += "no clean stop\n";
        report(failures);
    });
    // Where the mount is not permitted, the case can't be set up, and the test is skipped rather
    // than failed.
    if (r.text.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << r.text;
    EXPECT_EQ(r.text, "");
}

} // namespace
