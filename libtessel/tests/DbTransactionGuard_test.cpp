// The transaction guard on SQLite and MariaDB: what another connection sees
// after a commit, an exception and a joined guard, the calls a spent guard
// refuses, and when the work kept for after the commit runs.

#include "DbBackends.h"
#include "DbTestSupport.h"
#include "TestSupport.h"

#include "libtessel/DB/CommittedLog.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using dbbackend::OnBothBackends;

class DbTransactionGuard : public OnBothBackends {
protected:
    void SetUp() override
    {
        OnBothBackends::SetUp();
        exec("CREATE TABLE t (id INTEGER)");
        other.reset(backend->connect(*driver));
    }
    void TearDown() override
    {
        other.reset();
        OnBothBackends::TearDown();
    }

    // As a second connection sees the table: only what was committed.
    int committed()
    {
        auto s = other->prepare("SELECT COUNT(*) AS n FROM t");
        s->execute();
        DB::Row* row = s->fetchRow();
        return row ? row->int32("n") : -1;
    }

    void insert(DB::Connection& c, int id) { c.exec(("INSERT INTO t (id) VALUES (" + std::to_string(id) + ")").c_str()); }

    std::unique_ptr<DB::Connection> other;
};

TEST_P(DbTransactionGuard, CommitKeepsAndEveryOtherWayOutRollsBack)
{
    {
        DB::Transaction tx(*conn);
        insert(*conn, 1);
        EXPECT_EQ(committed(), 0);
        tx.commit();
    }
    EXPECT_EQ(committed(), 1);

    {
        DB::Transaction tx(*conn);
        insert(*conn, 2);
    }
    EXPECT_FALSE(conn->inTransaction());
    EXPECT_EQ(committed(), 1);

    {
        DB::Transaction tx(*conn);
        insert(*conn, 3);
        tx.rollback();
        EXPECT_FALSE(conn->inTransaction());
        EXPECT_FALSE(tx.open());
    }
    EXPECT_EQ(committed(), 1);
}

// The fault the guard is for: a share of the connection outlives the
// failing code, so no forced rollback of a last share ever comes.
TEST_P(DbTransactionGuard, AnExceptionRollsBackWhileAnotherShareHoldsTheConnection)
{
    DB::Connection share(*conn);
    try {
        DB::Transaction tx(share);
        insert(share, 1);
        throw std::runtime_error("the handler failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(conn->inTransaction());
    // The connection's next write is its own, not part of a forgotten one.
    insert(*conn, 2);
    EXPECT_EQ(committed(), 1);
}

TEST_P(DbTransactionGuard, AJoinedGuardLeavesTheCallersTransactionToTheCaller)
{
    DB::Transaction outer(*conn);
    {
        DB::Transaction inner(*conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
        EXPECT_FALSE(inner.owns());
        insert(*conn, 1);
        inner.commit();
        EXPECT_TRUE(conn->inTransaction());
    }
    {
        // Left without commit: still nothing of the caller's is ended.
        DB::Transaction inner(*conn, DB::Transaction::Kind::Reads, DB::Transaction::Outer::Join);
        insert(*conn, 2);
    }
    EXPECT_TRUE(conn->inTransaction());
    EXPECT_EQ(committed(), 0);
    outer.rollback();
    EXPECT_EQ(committed(), 0);

    // Joining with nothing running begins and owns a transaction.
    DB::Transaction alone(*conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    EXPECT_TRUE(alone.owns());
    insert(*conn, 3);
    alone.commit();
    EXPECT_EQ(committed(), 1);
}

TEST_P(DbTransactionGuard, ASecondBeginIsRefusedUnlessItJoins)
{
    DB::Transaction outer(*conn);
    EXPECT_THROW({ DB::Transaction second(*conn); }, DB::DBException);
    EXPECT_TRUE(conn->inTransaction());
    insert(*conn, 1);
    outer.commit();
    EXPECT_EQ(committed(), 1);
}

TEST_P(DbTransactionGuard, ASpentGuardEndsNoLaterTransaction)
{
    DB::Transaction first(*conn);
    insert(*conn, 1);
    first.commit();

    DB::Transaction second(*conn);
    insert(*conn, 2);
    EXPECT_THROW(first.commit(), std::logic_error);
    EXPECT_THROW(first.rollback(), std::logic_error);
    EXPECT_TRUE(conn->inTransaction());
    EXPECT_EQ(committed(), 1);
    second.rollback();
}

TEST_P(DbTransactionGuard, AReadingGuardSeesWhatWasCommittedBeforeIt)
{
    insert(*other, 1);
    DB::Transaction reads(*conn, DB::Transaction::Kind::Reads);
    auto s = conn->prepare("SELECT COUNT(*) AS n FROM t");
    s->execute();
    DB::Row* row = s->fetchRow();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->int32("n"), 1);
    s.reset();
    reads.commit();
    EXPECT_FALSE(conn->inTransaction());
}

TEST_P(DbTransactionGuard, ACommitTheDatabaseRefusesIsThrownAndNotEndedTwice)
{
    if (backend->isMariaDb())
        GTEST_SKIP() << "a refused COMMIT is made here with SQLite's file lock";
    dbtest::native(conn->handle(), "PRAGMA busy_timeout = 50");
    insert(*other, 1);
    dbtest::driverlog::clear();
    driver->setLogFunction(dbtest::driverlog::collect);
    {
        DB::Transaction tx(*conn);
        insert(*conn, 2);
        // A reader in the middle of its result holds a shared lock.
        auto reader = other->prepare("SELECT id FROM t");
        reader->execute();
        ASSERT_NE(reader->fetchRow(), nullptr);
        bool ran = false;
        {
            // Registered by a save that joined the caller's transaction.
            DB::Transaction save(*conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
            save.afterCommit([&] { ran = true; });
            save.commit();
        }
        EXPECT_THROW(tx.commit(), DB::DBException);
        EXPECT_FALSE(tx.open());
        EXPECT_FALSE(conn->inTransaction());
        EXPECT_FALSE(ran) << "work for after a COMMIT the database refused";
    }
    EXPECT_TRUE(dbtest::driverlog::all().empty()) << dbtest::driverlog::all().front();
    EXPECT_EQ(committed(), 1);

    // The dropped work does not surface at the connection's next commit.
    bool later = false;
    DB::Transaction next(*conn);
    next.afterCommit([&] { later = true; });
    insert(*conn, 3);
    next.commit();
    EXPECT_TRUE(later);
    EXPECT_EQ(committed(), 2);
}

TEST_P(DbTransactionGuard, WorkAfterCommitRunsInOrderOnceTheRowsAreCommitted)
{
    std::vector<std::string> seen;
    // What each function finds: the rows visible to another connection,
    // and a connection free to begin again.
    auto look = [&](const std::string& name) {
        return [&, name] {
            seen.push_back(name + ":" + std::to_string(committed()) + (conn->inTransaction() ? ":open" : ":free"));
        };
    };
    DB::Transaction outer(*conn);
    outer.afterCommit(look("outer"));
    {
        DB::Transaction save(*conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
        insert(*conn, 1);
        save.afterCommit(look("save"));
        save.commit();
        EXPECT_TRUE(seen.empty()) << "a joined guard's commit ran the work";
        {
            DB::Transaction deeper(*conn, DB::Transaction::Kind::Reads, DB::Transaction::Outer::Join);
            deeper.afterCommit(look("deeper"));
            // Left without commit: a joined guard ends nothing, drops nothing.
        }
    }
    insert(*conn, 2);
    EXPECT_TRUE(seen.empty());
    outer.commit();
    EXPECT_EQ(seen, (std::vector<std::string>{"outer:2:free", "save:2:free", "deeper:2:free"}));
}

TEST_P(DbTransactionGuard, WorkAfterCommitIsDroppedOnEveryOtherWayOut)
{
    struct Case {
        const char* name;
        std::function<void(DB::Transaction&)> leave;
    };
    const std::vector<Case> cases = {
        {"rollback", [](DB::Transaction& tx) { tx.rollback(); }},
        {"left without commit", [](DB::Transaction&) {}},
        {"an exception", [](DB::Transaction&) { throw std::runtime_error("the handler failed"); }},
    };
    for (const Case& c : cases) {
        bool ran = false;
        try {
            DB::Transaction tx(*conn);
            {
                DB::Transaction save(*conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
                insert(*conn, 1);
                save.afterCommit([&] { ran = true; });
                save.commit();
            }
            c.leave(tx);
        } catch (const std::runtime_error&) {
        }
        EXPECT_FALSE(ran) << c.name;
        EXPECT_FALSE(conn->inTransaction()) << c.name;
        EXPECT_EQ(committed(), 0) << c.name;
    }
    // Nothing kept from those reaches the next transaction's commit.
    int runs = 0;
    DB::Transaction tx(*conn);
    tx.afterCommit([&] { ++runs; });
    tx.commit();
    EXPECT_EQ(runs, 1);
}

TEST_P(DbTransactionGuard, AFailingPieceOfWorkAfterCommitSkipsNoneAndUndoesNothing)
{
    dbtest::driverlog::clear();
    driver->setLogFunction(dbtest::driverlog::collect);
    std::vector<int> ran;
    {
        DB::Transaction tx(*conn);
        insert(*conn, 1);
        tx.afterCommit([&] { ran.push_back(1); });
        tx.afterCommit([&] {
            ran.push_back(2);
            throw std::runtime_error(std::string(2000, 'x'));
        });
        tx.afterCommit([&] {
            // Work that writes again: a transaction of its own, whose own
            // after-commit work runs at its own commit.
            DB::Transaction again(*conn);
            insert(*conn, 2);
            again.afterCommit([&] { ran.push_back(4); });
            again.commit();
            ran.push_back(3);
        });
        EXPECT_NO_THROW(tx.commit());
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 4, 3}));
    EXPECT_EQ(committed(), 2);
    const std::vector<std::string> log = dbtest::driverlog::all();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log.front().find("work after COMMIT failed"), std::string::npos) << log.front();
    EXPECT_LT(log.front().size(), 400u) << "the exception's text goes into the log unbounded";
}

TEST_P(DbTransactionGuard, WorkAfterCommitIsRefusedWhereNoCommitWillRunIt)
{
    DB::Transaction first(*conn);
    first.commit();
    EXPECT_THROW(first.afterCommit([] {}), std::logic_error);

    // A transaction begun without a guard has no guard to hand the work to.
    conn->begin();
    {
        DB::Transaction joined(*conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
        EXPECT_THROW(joined.afterCommit([] {}), std::logic_error);
    }
    conn->rollback();
    // Nor does a guard's pointer outlive a transaction it began and a bare
    // rollback ended.
    bool ran = false;
    {
        DB::Transaction tx(*conn);
        conn->rollback();
        conn->begin();
        DB::Transaction joined(*conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
        EXPECT_THROW(joined.afterCommit([&] { ran = true; }), std::logic_error);
        conn->rollback();
    }
    EXPECT_FALSE(ran);
}

// Saves that join one transaction reach one object under a key, made once;
// a transaction that ended takes its object with it, so the next one on the
// connection starts empty, and a spent guard or one that no guard began
// refuses as afterCommit does.
TEST_P(DbTransactionGuard, JoinedGuardsShareOneObjectPerKeyUntilTheTransactionEnds)
{
    static const char gathered = 0, other = 0;
    int made = 0;
    auto make = [&] { return std::make_shared<int>(++made); };
    std::shared_ptr<void> first, second;
    {
        DB::Transaction tx(*conn);
        first = tx.shared(&gathered, make);
        {
            DB::Transaction save(*conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
            EXPECT_EQ(save.shared(&gathered, make), first) << "a joined guard got an object of its own";
            second = save.shared(&other, make);
            EXPECT_NE(second, first);
            save.commit();
        }
        EXPECT_EQ(tx.shared(&other, make), second);
        tx.rollback();
    }
    EXPECT_EQ(made, 2);
    bool ran = false;
    {
        DB::Transaction next(*conn);
        // What make registers on the way runs after this COMMIT.
        std::shared_ptr<void> fresh = next.shared(&gathered, [&] {
            next.afterCommit([&] { ran = true; });
            return make();
        });
        EXPECT_NE(fresh, first) << "the rolled-back transaction's object reached the next one";
        EXPECT_EQ(*static_cast<int*>(fresh.get()), 3);
        next.commit();
        EXPECT_TRUE(ran);
        EXPECT_THROW(next.shared(&gathered, make), std::logic_error);
    }
    conn->begin();
    {
        DB::Transaction joined(*conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
        EXPECT_THROW(joined.shared(&gathered, make), std::logic_error);
    }
    conn->rollback();
    EXPECT_EQ(made, 3);
}

// A log line that tells of a change: written when no transaction runs,
// after the outermost COMMIT when one does (a joined save's line too), and
// never for a change that did not land. Each line is looked for while the
// transaction is still open and again after it ended.
TEST_P(DbTransactionGuard, AChangesLogLineIsWrittenOnlyOnceItsCommitLanded)
{
    struct Case {
        const char* name;
        bool transaction;
        std::function<void(DB::Transaction&)> leave;
        bool written;
    };
    const std::vector<Case> cases = {
        {"no transaction", false, nullptr, true},
        {"committed", true, [](DB::Transaction& tx) { tx.commit(); }, true},
        {"rolled back", true, [](DB::Transaction& tx) { tx.rollback(); }, false},
        {"left without commit", true, [](DB::Transaction&) {}, false},
        {"an exception", true, [](DB::Transaction&) { throw std::runtime_error("the save failed later"); }, false},
    };
    int id = 0;
    for (const Case& c : cases) {
        testsupport::CaptureChannel log(Log::INFO);
        const std::string line = "Row '" + std::to_string(++id) + "' successfully added.";
        auto logged = [&] {
            int n = 0;
            for (const auto& [level, text] : log.got)
                n += text == line && level == Log::INFO;
            return n;
        };
        auto save = [&] {
            DB::Transaction joined(*conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
            insert(*conn, id);
            DB::logfCommitted(*conn, Log::INFO, "Row '%d' successfully added.", id);
            joined.commit();
        };
        if (!c.transaction) {
            save();
        } else {
            try {
                DB::Transaction tx(*conn);
                save();
                EXPECT_EQ(logged(), 0) << c.name << ": logged before the COMMIT";
                c.leave(tx);
            } catch (const std::runtime_error&) {
            }
        }
        EXPECT_FALSE(conn->inTransaction()) << c.name;
        EXPECT_EQ(logged(), c.written ? 1 : 0) << c.name;
    }
    EXPECT_EQ(committed(), 2);
}

// A COMMIT the database refuses (SQLite's lock held by a reader in the
// middle of its result) drops the line with the rows.
TEST_P(DbTransactionGuard, AChangesLogLineIsDroppedWithARefusedCommit)
{
    if (backend->isMariaDb())
        GTEST_SKIP() << "a refused COMMIT is made here with SQLite's file lock";
    dbtest::native(conn->handle(), "PRAGMA busy_timeout = 50");
    insert(*other, 1);
    testsupport::CaptureChannel log(Log::INFO);
    {
        DB::Transaction tx(*conn);
        insert(*conn, 2);
        DB::logCommitted(*conn, Log::INFO, "Contact '2' successfully added.");
        auto reader = other->prepare("SELECT id FROM t");
        reader->execute();
        ASSERT_NE(reader->fetchRow(), nullptr);
        EXPECT_THROW(tx.commit(), DB::DBException);
    }
    EXPECT_EQ(committed(), 1);
    for (const auto& [level, text] : log.got)
        EXPECT_EQ(text.find("successfully added"), std::string::npos) << text;
}

QV_ON_BOTH_BACKENDS(DbTransactionGuard);

} // namespace
