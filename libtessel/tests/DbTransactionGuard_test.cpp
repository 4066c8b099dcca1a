// The transaction guard on SQLite and MariaDB: what another connection sees
// after a commit, an exception and a joined guard, and the calls a spent
// guard refuses.

#include "DbBackends.h"
#include "DbTestSupport.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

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
        std::unique_ptr<DB::Statement> s(other->prepare("SELECT COUNT(*) AS n FROM t"));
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
    std::unique_ptr<DB::Statement> s(conn->prepare("SELECT COUNT(*) AS n FROM t"));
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
        std::unique_ptr<DB::Statement> reader(other->prepare("SELECT id FROM t"));
        reader->execute();
        ASSERT_NE(reader->fetchRow(), nullptr);
        EXPECT_THROW(tx.commit(), DB::DBException);
        EXPECT_FALSE(tx.open());
        EXPECT_FALSE(conn->inTransaction());
    }
    EXPECT_TRUE(dbtest::driverlog::all().empty()) << dbtest::driverlog::all().front();
    EXPECT_EQ(committed(), 1);
}

QV_ON_BOTH_BACKENDS(DbTransactionGuard);

} // namespace
