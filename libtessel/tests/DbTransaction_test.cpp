// Transactions on SQLite files: commit and rollback as another connection
// sees them, refusals while statements are open, the write lock taken at
// BEGIN, and a COMMIT that SQLite refuses.

#include "DbTestSupport.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace dbtransaction_test {

namespace {

using Rows = std::vector<std::string>;

class DbTransaction : public ::testing::Test {
protected:
    void SetUp() override
    {
        drv = dbtest::loadDriver();
        ASSERT_TRUE(drv);
        a = dbtest::openDb(drv.get(), tmp.file("test.db"));
        b = dbtest::openDb(drv.get(), tmp.file("test.db"));
        ASSERT_TRUE(a && b);
        dbtest::exec(a.get(), "CREATE TABLE t (v INTEGER)");
    }

    Rows count(DB_CONN* conn) { return dbtest::query(conn, "SELECT COUNT(*) FROM t"); }

    dbtest::TempDir tmp;
    dbtest::Drv drv;
    dbtest::Conn a;
    dbtest::Conn b;
};

TEST_F(DbTransaction, CommitAndRollback)
{
    ASSERT_EQ(db_begin(a.get()), 0) << dbtest::errorOf(a.get());
    EXPECT_TRUE(a->inTransaction);
    dbtest::exec(a.get(), "INSERT INTO t (v) VALUES (1)");
    EXPECT_EQ(count(b.get()), Rows{"0"});
    ASSERT_EQ(db_commit(a.get()), 0) << dbtest::errorOf(a.get());
    EXPECT_FALSE(a->inTransaction);
    EXPECT_EQ(count(b.get()), Rows{"1"});

    ASSERT_EQ(db_begin(a.get()), 0);
    dbtest::exec(a.get(), "INSERT INTO t (v) VALUES (2)");
    EXPECT_EQ(count(a.get()), Rows{"2"});
    ASSERT_EQ(db_rollback(a.get()), 0);
    EXPECT_EQ(count(a.get()), Rows{"1"});
    EXPECT_EQ(count(b.get()), Rows{"1"});
}

TEST_F(DbTransaction, StateRefusals)
{
    EXPECT_EQ(db_commit(a.get()), -1);
    EXPECT_EQ(dbtest::errorOf(a.get()), "No transaction running (COMMIT)");
    EXPECT_EQ(db_rollback(a.get()), -1);
    EXPECT_EQ(dbtest::errorOf(a.get()), "No transaction running (ROLLBACK)");
    ASSERT_EQ(db_begin(a.get()), 0);
    EXPECT_EQ(db_begin(a.get()), -1);
    EXPECT_EQ(dbtest::errorOf(a.get()), "A transaction is already running (BEGIN)");
    EXPECT_TRUE(a->inTransaction);
    EXPECT_EQ(db_rollback(a.get()), 0);
}

TEST_F(DbTransaction, RefusedWhileStatementsAreOpen)
{
    DB_STMT* first = db_prepare(a.get(), "SELECT v FROM t");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(db_begin(a.get()), -1);
    EXPECT_EQ(dbtest::errorOf(a.get()), "Transaction requested, but still open statements\nSQL: SELECT v FROM t");
    EXPECT_FALSE(a->inTransaction);
    db_finish(first);

    ASSERT_EQ(db_begin(a.get()), 0);
    dbtest::exec(a.get(), "INSERT INTO t (v) VALUES (1)");
    first = db_prepare(a.get(), "SELECT v FROM t");
    DB_STMT* second = db_prepare(a.get(), "SELECT v FROM t WHERE v = :1");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(db_commit(a.get()), -1);
    EXPECT_EQ(dbtest::errorOf(a.get()), "No COMMIT possible, still open statements\n"
                                        "SQL: SELECT v FROM t\n"
                                        "SQL: SELECT v FROM t WHERE v = ?1");
    EXPECT_EQ(db_rollback(a.get()), -1);
    EXPECT_EQ(dbtest::errorOf(a.get()), "No ROLLBACK possible, still open statements\n"
                                        "SQL: SELECT v FROM t\n"
                                        "SQL: SELECT v FROM t WHERE v = ?1");
    EXPECT_TRUE(a->inTransaction);
    db_finish(second);
    db_finish(first);
    ASSERT_EQ(db_commit(a.get()), 0) << dbtest::errorOf(a.get());
    EXPECT_EQ(count(b.get()), Rows{"1"});
}

TEST_F(DbTransaction, BeginTakesTheWriteLock)
{
    ASSERT_EQ(db_begin(a.get()), 0);
    std::atomic<bool> began{false};
    std::atomic<int> rc{1};
    std::thread other([&] {
        rc = db_begin(b.get());
        began = true;
    });
    // A deferred BEGIN would return at once; this one waits in SQLite's
    // busy handler for the lock held by the first transaction.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(began.load());
    dbtest::exec(a.get(), "INSERT INTO t (v) VALUES (1)");
    ASSERT_EQ(db_commit(a.get()), 0);
    other.join();
    EXPECT_EQ(rc.load(), 0) << dbtest::errorOf(b.get());
    dbtest::exec(b.get(), "INSERT INTO t (v) VALUES (2)");
    ASSERT_EQ(db_commit(b.get()), 0);
    EXPECT_EQ(count(a.get()), Rows{"2"});
}

// A COMMIT that cannot get the exclusive lock fails; the transaction must
// not linger on the connection that the core now counts as outside one.
TEST_F(DbTransaction, FailedCommitRollsBack)
{
    dbtest::native(a.get(), "PRAGMA busy_timeout = 50");
    dbtest::exec(a.get(), "INSERT INTO t (v) VALUES (1)");
    ASSERT_EQ(db_begin(a.get()), 0);
    dbtest::exec(a.get(), "INSERT INTO t (v) VALUES (2)");

    // A reader in the middle of its result holds a shared lock.
    DB_STMT* reader = db_prepare(b.get(), "SELECT v FROM t");
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(db_execute(reader), 0);

    EXPECT_EQ(db_commit(a.get()), -1);
    EXPECT_EQ(dbtest::errorOf(a.get()), "database is locked (transaction rolled back)");
    EXPECT_FALSE(a->inTransaction);
    db_finish(reader);

    // Later writes of the connection are its own, committed at once.
    dbtest::exec(a.get(), "INSERT INTO t (v) VALUES (3)");
    EXPECT_EQ(dbtest::query(b.get(), "SELECT v FROM t ORDER BY v"), (Rows{"1", "3"}));
    ASSERT_EQ(db_begin(a.get()), 0) << dbtest::errorOf(a.get());
    ASSERT_EQ(db_rollback(a.get()), 0);
}

} // namespace

} // namespace dbtransaction_test
