// The journal watcher against the stand-in library, which the daemon finds
// through the library search path as "libsystemd.so.0".
#include "LpDaemonSetup.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using lptest::LpHome;
using testsupport::readFile;

// Runs the real daemon on a journal that is a plain text file and checks which entries end up in
// the statistics. A test fills the journal, starts the daemon and adds more entries, so whether an
// entry comes before or after start() is what decides the expected counts. Counts are read once
// dumpUntil() has seen the awaited entry, and the status file after waitExit(), when the final
// position has been written.
struct JournalHome : LpHome {
    std::string libDir = dir / "lib";
    std::string journal = libDir + "/journal.txt";

    explicit JournalHome(const char* library = QV_FAKE_JOURNAL)
    {
        std::filesystem::create_directory(libDir);
        std::filesystem::copy_file(library, libDir + "/libsystemd.so.0");
        // The journal has to exist, even if empty, or the daemon exits at start. The directory
        // made above must come first, since writeFile() creates no directories.
        lptest::writeFile(journal, "");
        env["LD_LIBRARY_PATH"] = libDir;
        // Replaces the mail.log configuration that the base constructor wrote.
        configure("journald: postfix.service\nOUTPUT-FILE: " + stats + "\n" + lptest::kCountRule);
    }

    // An entry of the unit's own processes (or other fields when given).
    void add(uint64_t ts, const std::string& account, const std::string& field = "_SYSTEMD_UNIT=postfix.service")
    {
        lptest::appendFile(journal,
            std::to_string(ts) + "\t" + field + "\tMESSAGE=postfix/smtp[1]: from=" + account + " size=10\n");
    }
};

TEST(LogparseJournal, StartsAtTheTailAndFollowsTheUnit)
{
    JournalHome j;
    j.add(100, "before@x");
    j.add(200, "before@x");
    // start() returns only after the daemon printed "Watching ", so the entries added below lie
    // behind the tail it began at.
    auto d = j.start();
    j.add(300, "a@x");
    j.add(400, "other@x", "_SYSTEMD_UNIT=dovecot.service");
    j.add(500, "about@x", "UNIT=postfix.service");
    // An entry without a MESSAGE field: it is logged as skipped and must not stop the 700 entry
    // from being read.
    lptest::appendFile(j.journal, "600\t_SYSTEMD_UNIT=postfix.service\tPRIORITY=6\n");
    j.add(700, "a@x");
    // Waits for the newest entry (300 and 700 make 2), so the checks for absent accounts below
    // cannot pass merely because the daemon was still behind.
    ASSERT_TRUE(d->dumpUntil([&] { return j.count("a@x") == 2; })) << readFile(j.stats) << d->output();
    EXPECT_EQ(j.count("about@x"), 1) << "entries about the unit count too";
    EXPECT_EQ(j.count("other@x"), -1);
    EXPECT_EQ(j.count("before@x"), -1) << "entries from before the start are not read";
    EXPECT_NE(d->output().find("Failed to get message of journal entry -> skipping"), std::string::npos);
    d->signal(SIGTERM);
    ASSERT_EQ(d->waitExit(), 0);
    EXPECT_EQ(readFile(j.status), R"({"postfix.service":{"timestamp":700}})");
}

TEST(LogparseJournal, RestartResumesAfterTheLastEntryHandedOn)
{
    JournalHome j;
    j.add(100, "old@x");
    j.add(200, "last@x");
    j.add(300, "new@x");
    j.add(400, "new@x");
    // With 200 saved, the entries at 100 and 200 are passed over and those at 300 and 400 give the
    // count of 2.
    lptest::writeFile(j.status, R"({"postfix.service":{"timestamp":200}})");
    auto d = j.start();
    ASSERT_TRUE(d->dumpUntil([&] { return j.count("new@x") == 2; })) << readFile(j.stats) << d->output();
    EXPECT_EQ(j.count("last@x"), -1) << "the entry counted before the restart is not counted again";
    EXPECT_EQ(j.count("old@x"), -1);
    d->signal(SIGTERM);
    ASSERT_EQ(d->waitExit(), 0);
    EXPECT_EQ(readFile(j.status), R"({"postfix.service":{"timestamp":400}})");

    // A run that sees no new entry keeps the position it started from, so
    // that entries written during the next stop are not skipped.
    d = j.start();
    d->signal(SIGTERM);
    ASSERT_EQ(d->waitExit(), 0);
    EXPECT_EQ(readFile(j.status), R"({"postfix.service":{"timestamp":400}})");
    j.add(500, "down@x");
    // The new daemon starts before the assignment destroys the old object, so the old process must
    // have been awaited first.
    d = j.start();
    ASSERT_TRUE(d->dumpUntil([&] { return j.count("down@x") == 1; })) << readFile(j.stats) << d->output();
}

TEST(LogparseJournal, SavedPositionThatIsNoneStartsAtTheTail)
{
    // Zero, null, missing and of the wrong type, each with a fresh home.
    for (const char* saved : {R"({"timestamp":0})", R"({"timestamp":null})", R"({})", R"({"timestamp":"x"})"}) {
        JournalHome j;
        j.add(100, "old@x");
        j.add(200, "old@x");
        lptest::writeFile(j.status, std::string(R"({"postfix.service":)") + saved + "}");
        auto d = j.start();
        j.add(300, "new@x");
        ASSERT_TRUE(d->dumpUntil([&] { return j.count("new@x") == 1; })) << saved << "\n" << d->output();
        EXPECT_EQ(j.count("old@x"), -1) << saved << ": the journal is not replayed";
    }
}

TEST(LogparseJournal, TwoUnitsShareTheLibrary)
{
    JournalHome j;
    std::string second = j.dir / "second.stats";
    j.configure("journald: postfix.service\nOUTPUT-FILE: " + j.stats + "\n" + lptest::kCountRule
        + "journald: exim.service\nOUTPUT-FILE: " + second + "\n" + lptest::kCountRule);
    auto d = j.start();
    j.add(100, "p@x");
    j.add(200, "e@x", "_SYSTEMD_UNIT=exim.service");
    // Each unit has its own statistics file, so both must be polled.
    ASSERT_TRUE(d->dumpUntil([&] { return j.count("p@x") == 1 && LpHome::count(second, "e@x") == 1; }))
        << d->output();
    EXPECT_EQ(j.count("e@x"), -1);
    d->signal(SIGINT);
    EXPECT_EQ(d->waitExit(), 0);
}

TEST(LogparseJournal, LibraryWithoutAFunctionStopsTheStart)
{
    JournalHome j(QV_FAKE_JOURNAL_INCOMPLETE);
    // Built directly because start() would record a failure when "Watching " never appears.
    lptest::Daemon d({QVLOGPARSE_BIN, "-d", "-c", j.conf}, j.env);
    // waitExit() also reads the output to its end, which the search below relies on.
    EXPECT_EQ(d.waitExit(), 71);
    EXPECT_NE(d.output().find("Failed to load symbol reliable_fd: "), std::string::npos) << d.output();
    EXPECT_FALSE(std::filesystem::exists(j.pidFile));
}

TEST(LogparseJournal, JournalThatCannotBeOpenedStopsTheStart)
{
    JournalHome j;
    // The library stays intact, so loading succeeds and only opening fails.
    std::filesystem::remove(j.journal);
    lptest::Daemon d({QVLOGPARSE_BIN, "-d", "-c", j.conf}, j.env);
    EXPECT_EQ(d.waitExit(), 71);
    EXPECT_NE(d.output().find("Failed to open journald connectionpostfix.service: No such file or directory"),
        std::string::npos)
        << d.output();
}

} // namespace
