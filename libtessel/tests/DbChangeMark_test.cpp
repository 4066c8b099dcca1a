// The change mark (DB::changeMark) on real databases: where there is one,
// every commit of any connection or process moves it, through checkpoints
// and restarts of the log; where there is none, the caller is told so. And
// what a cache built on it answers beside parallel writers is never older
// than what was committed before it was asked.

#include "DbBackends.h"
#include "DbTestSupport.h"
#include "TestSupport.h"

#include "libtessel/DB/ChangeMark.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

class DbChangeMark : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        backend = dbbackend::make(GetParam());
        driver = std::make_unique<DB::Driver>(backend->driverName(), QV_DB_DRIVER_BUILD_DIR);
        driver->threadInit();
        pool.reset(backend->pool(*driver, 1, 8));
        DB::Connection w = pool->get();
        w.exec("CREATE TABLE t (id INTEGER, n INTEGER)");
        w.exec("INSERT INTO t (id, n) VALUES (1, 0)");
    }
    void TearDown() override
    {
        pool.reset();
        if (driver)
            driver->threadCleanup();
    }

    bool wal() const { return GetParam() == "SQLiteWAL"; }

    // The program a user has beside the panel, on the same file.
    void otherProcess(const std::string& sql)
    {
        const testsupport::RunResult r =
            testsupport::run({"sqlite3", "-bail", "-cmd", ".timeout 20000", backend->database(), sql});
        ASSERT_EQ(r.status, 0) << sql << ": " << r.out;
    }

    int value(DB::Connection& c)
    {
        auto s = c.prepare("SELECT n FROM t WHERE id = 1");
        s->execute();
        DB::Row* row = s->fetchRow();
        return row ? row->int32("n") : -1;
    }

    std::unique_ptr<dbbackend::Backend> backend;
    std::unique_ptr<DB::Driver> driver;
    std::unique_ptr<DB::Pool> pool;
};

// Only SQLite in WAL mode has a mark; a rollback journal or a server says
// nothing, so that the caller asks the database itself.
TEST_P(DbChangeMark, OnlyAFileInWalModeHasOne)
{
    DB::Connection reader = pool->getReader();
    EXPECT_EQ(DB::changeMark(reader).has_value(), wal());
    DB::Connection writer = pool->getWriter();
    EXPECT_EQ(DB::changeMark(writer).has_value(), wal());
    EXPECT_FALSE(DB::changeMark(DB::Connection()).has_value());
}

// Each change, wherever it comes from, moves the mark a reader reads;
// reading (and a checkpoint, which changes nothing that is read) leaves it.
TEST_P(DbChangeMark, EveryCommitMovesItAndNothingElseDoes)
{
    if (!wal())
        GTEST_SKIP() << "no mark without WAL";
    DB::Connection reader = pool->getReader();
    auto mark = [&] {
        std::optional<DB::ChangeMark> m = DB::changeMark(reader);
        EXPECT_TRUE(m.has_value());
        return m.value_or(DB::ChangeMark{});
    };
    auto onPool = [&](const std::string& sql) {
        DB::Connection w = pool->getWriter();
        w.exec(sql.c_str());
    };
    struct Change {
        const char* what;
        std::function<void()> make;
        bool moves;
    };
    int n = 0;
    auto bump = [&] { return "UPDATE t SET n = " + std::to_string(++n) + " WHERE id = 1"; };
    const Change changes[] = {
        {"a read on the connection", [&] { value(reader); }, false},
        {"a commit of the panel's writer", [&] { onPool(bump()); }, true},
        {"a commit of another process", [&] { otherProcess(bump()); }, true},
        {"a transaction rolled back", [&] {
             DB::Connection w = pool->getWriter();
             DB::Transaction tx(w);
             w.exec("UPDATE t SET n = -1 WHERE id = 1");
         }, false},
        {"a checkpoint of another process", [&] { otherProcess("PRAGMA wal_checkpoint(PASSIVE);"); }, false},
        // The log restarts from its beginning: its frame count comes back
        // to what it was, its salts do not.
        {"a commit after the log was emptied", [&] {
             otherProcess("PRAGMA wal_checkpoint(TRUNCATE);");
             onPool(bump());
         }, true},
        {"a commit after a restart by another process", [&] {
             otherProcess("PRAGMA wal_checkpoint(RESTART); " + bump() + ";");
         }, true},
        {"as many commits again after a restart", [&] {
             otherProcess("PRAGMA wal_checkpoint(TRUNCATE);");
             onPool(bump());
             otherProcess("PRAGMA wal_checkpoint(TRUNCATE);");
             onPool(bump());
         }, true},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        const DB::ChangeMark before = mark();
        c.make();
        const DB::ChangeMark after = mark();
        EXPECT_EQ(before != after, c.moves);
        EXPECT_EQ(value(reader), n) << "what the reader reads after it";
    }
}

// The mark rests on the file staying in WAL mode while the connection is
// open: another process cannot take it out of that mode meanwhile, and the
// connection that asks for a journal mode itself gives its mark up.
TEST_P(DbChangeMark, NoModeChangeGoesUnseen)
{
    if (!wal())
        GTEST_SKIP() << "no mark without WAL";
    DB::Connection reader = pool->getReader();
    ASSERT_TRUE(DB::changeMark(reader));
    const testsupport::RunResult r = testsupport::run(
        {"sqlite3", "-cmd", ".timeout 200", backend->database(), "PRAGMA journal_mode=DELETE;"});
    EXPECT_NE(r.out.find("locked"), std::string::npos) << r.out;
    const testsupport::RunResult mode =
        testsupport::run({"sqlite3", backend->database(), "PRAGMA journal_mode;"});
    EXPECT_EQ(mode.out, "wal\n");
    EXPECT_TRUE(DB::changeMark(reader));

    DB::Connection writer = pool->getWriter();
    ASSERT_TRUE(DB::changeMark(writer));
    auto s = writer.prepare_passthrough("sqlite", "PRAGMA journal_mode", 0);
    s->execute();
    s.reset();
    EXPECT_FALSE(DB::changeMark(writer)) << "a connection that asked for its mode";
    EXPECT_TRUE(DB::changeMark(reader)) << "the others keep theirs";
}

// A cache on the mark as the REST answers use it (the mark read outside a
// transaction; on a miss the value read in a deferred read transaction and
// kept under the mark read before its first read) on four readers, beside
// two writers of the panel's pool and, on a file, another process, all
// raising one counter. What a reader is given is never below what a writer
// had committed before the reader asked; without a mark every read is made
// afresh.
TEST_P(DbChangeMark, ACacheOnItIsNeverBehindParallelWriters)
{
    constexpr int kPerWriter = 120;
    std::atomic<int> committed{0};
    std::atomic<bool> done{false};
    std::mutex failMtx;
    std::string failure;
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(failMtx);
        if (failure.empty())
            failure = what;
    };
    std::vector<std::jthread> writers;
    for (int w = 0; w < 2; w++)
        writers.emplace_back([&] {
            driver->threadInit();
            try {
                for (int i = 0; i < kPerWriter; i++) {
                    DB::Connection c = pool->get();
                    int now = 0;
                    {
                        DB::Transaction tx(c);
                        c.exec("UPDATE t SET n = n + 1 WHERE id = 1");
                        now = value(c);
                        tx.commit();
                    }
                    // Raised only after the commit returned.
                    int seen = committed.load();
                    while (seen < now && !committed.compare_exchange_weak(seen, now)) {
                    }
                }
            } catch (const std::exception& e) {
                fail(std::string("writer: ") + e.what());
            }
            driver->threadCleanup();
        });
    if (GetParam() != "MariaDB")
        writers.emplace_back([&] {
            std::string script;
            for (int i = 0; i < kPerWriter; i++)
                script += "UPDATE t SET n = n + 1 WHERE id = 1;\n";
            const testsupport::RunResult r =
                testsupport::run({"sqlite3", "-bail", "-cmd", ".timeout 20000", backend->database()}, script);
            if (r.status != 0)
                fail("sqlite3: " + r.out);
        });
    // Kept per reader connection, shared by the threads as the REST
    // answers are.
    struct Kept {
        DB::ChangeMark mark{};
        int value = -1;
    };
    std::mutex keptMtx;
    std::map<uint64_t, Kept> kept;
    std::atomic<long> hits{0}, reads{0};
    std::vector<std::jthread> readers;
    for (int r = 0; r < 4; r++)
        readers.emplace_back([&] {
            driver->threadInit();
            try {
                // Some rounds more once the writers are done: then nothing
                // moves the mark and the cache must answer.
                for (int after = 0; !done || after < 20; after += done ? 1 : 0) {
                    const int floor = committed.load();
                    DB::Connection c = pool->getReader();
                    const std::optional<DB::ChangeMark> now = DB::changeMark(c);
                    std::optional<int> given;
                    if (now) {
                        std::lock_guard<std::mutex> lock(keptMtx);
                        auto it = kept.find(c.serial());
                        if (it != kept.end() && it->second.mark == *now) {
                            given = it->second.value;
                            hits++;
                        }
                    }
                    if (!given) {
                        DB::Transaction view(c, DB::Transaction::Kind::Reads);
                        const std::optional<DB::ChangeMark> at = DB::changeMark(c);
                        given = value(c);
                        view.commit();
                        std::lock_guard<std::mutex> lock(keptMtx);
                        if (at)
                            kept[c.serial()] = Kept{*at, *given};
                    }
                    reads++;
                    if (*given < floor) {
                        fail("given " + std::to_string(*given) + " after " + std::to_string(floor) +
                             " was committed");
                        break;
                    }
                }
            } catch (const std::exception& e) {
                fail(std::string("reader: ") + e.what());
            }
            driver->threadCleanup();
        });
    for (auto& w : writers)
        w.join();
    done = true;
    for (auto& r : readers)
        r.join();
    ASSERT_EQ(failure, "");
    const int writes = kPerWriter * static_cast<int>(writers.size());
    DB::Connection c = pool->getReader();
    EXPECT_EQ(value(c), writes) << "every increment landed";
    if (wal()) {
        EXPECT_GT(hits.load(), 0) << "the cache answered at all (" << reads << " reads)";
    } else {
        EXPECT_EQ(hits.load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, DbChangeMark,
                         ::testing::Values(std::string("SQLite"), std::string("SQLiteWAL"), std::string("MariaDB")),
                         dbbackend::backendName);

} // namespace
