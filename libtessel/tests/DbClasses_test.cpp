// The DB:: classes on SQLite and on MariaDB: shares of a connection, what the
// last share cleans up, statements and rows, exceptions, and pools.

#include "DbBackends.h"
#include "DbTestSupport.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/DB/db_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using dbbackend::OnBothBackends;


// Runs the same test bodies against both database backends to pin down how connections,
// statements, rows, exceptions and pools behave. Tests make and check data through the fixture's
// direct connection, conn; those about leases add a pool of one connection, so a lease that was
// not given back shows at the next get(). Blocks and reset() calls choose the moment at which the
// last share goes, and the checks behind them depend on that order. Driver messages land in one
// shared collector, emptied in SetUp, which lets tests compare the log line by line.
class DbClasses : public OnBothBackends {
protected:
    void SetUp() override
    {
        // The base class supplies driver and exec, both used below, so its set-up has to come
        // first.
        OnBothBackends::SetUp();
        // The collector outlives a single test. Lines left from an earlier one would upset the
        // exact counts, such as the two lines expected in LastShareFinishesOpenStatements.
        dbtest::driverlog::clear();
        driver->setLogFunction(dbtest::driverlog::collect);
        // The id has no key on it, so tests may insert the same id several times; the pieces of
        // deferred work all use 1.
        exec("CREATE TABLE t (id INTEGER, name VARCHAR(40), created DATETIME)");
    }

    std::vector<std::string> log() { return dbtest::driverlog::all(); }

    // Returns -1 when no row came back, which keeps a failed fetch apart from the 0 of an empty
    // table. The statement ends with this scope, so counting leaves none open on the connection.
    int count(DB::Connection& c)
    {
        auto s = c.prepare("SELECT COUNT(*) AS n FROM t");
        s->execute();
        DB::Row* row = s->fetchRow();
        return row ? row->int32("n") : -1;
    }
};

TEST_P(DbClasses, LastShareGivesThePooledConnectionBack)
{
    std::unique_ptr<DB::Pool> pool(backend->pool(*driver, 1, 1));
    // Both shares live on the heap so that the test can end them one at a time: copying takes
    // handleCount to 2, the first reset leaves 1, the second gives the connection back.
    auto first = std::make_unique<DB::Connection>(pool->get());
    auto second = std::make_unique<DB::Connection>(*first);
    EXPECT_EQ(first->handle(), second->handle());
    EXPECT_EQ(first->handle()->handleCount, 2);

    first.reset();
    // The other share still holds it for this thread.
    try {
        // With its lease still running, the thread gets an exception at once instead of a wait for
        // a connection that it holds itself. No statement is involved, hence the null sql().
        pool->get();
        ADD_FAILURE() << "a second connection for the same thread";
    } catch (const DB::DBException& e) {
        EXPECT_STREQ(e.what(), "Database connection already assigned to this thread");
        EXPECT_EQ(e.sql(), nullptr);
    }
    EXPECT_EQ(count(*second), 0);

    second.reset();
    DB::Connection again = pool->get();
    EXPECT_FALSE(again.empty());
}

// Slow work found while a connection is held waits until the thread holds
// none of the pool's: on SQLite the one writer is every other thread's too.
TEST_P(DbClasses, WorkForAfterTheConnectionIsGivenBackRunsWithNoneHeld)
{
    std::unique_ptr<DB::Pool> pool(backend->pool(*driver, 1, 1));
    std::vector<std::string> ran;
    // Each piece takes the pool's one connection itself: it could not while
    // the thread held one.
    auto piece = [&](const std::string& name) {
        // The name is captured by value because the returned function runs long after the
        // argument's temporary string is gone. The pool and the list are captured by reference and
        // must outlive the queued work.
        return [&, name] {
            DB::Connection c = pool->get();
            c.exec(("INSERT INTO t (id, name) VALUES (1, '" + name + "')").c_str());
            // Recorded after the INSERT, so a name in the list means that its piece got the
            // connection and wrote its row.
            ran.push_back(name);
        };
    };
    {
        auto first = std::make_unique<DB::Connection>(pool->get());
        DB::Connection second = *first;
        pool->whenGivenBack(piece("a"));
        pool->whenGivenBack([] { throw std::runtime_error("a failing piece"); });
        pool->whenGivenBack(piece("b"));
        // Takes the shares from 2 to 1, which must not start the queue. The closing brace ends the
        // second share, and a and b run there.
        first.reset();
        EXPECT_TRUE(ran.empty()) << "ran while a share was held";
    }
    // In the order given; the failure is logged and the rest still ran.
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
    const std::vector<std::string> lines = log();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("a failing piece") != std::string::npos; }),
              lines.end());
    // A reader counts as held too; with none held it runs at once.
    {
        DB::Connection reader = pool->getReader();
        pool->whenGivenBack(piece("c"));
        EXPECT_EQ(ran.size(), 2u);
    }
    pool->whenGivenBack(piece("d"));
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "d"}));
    // Work a piece keeps while it holds a connection runs once that one goes
    // back, before the first call returns.
    pool->whenGivenBack([&] {
        DB::Connection c = pool->get();
        pool->whenGivenBack(piece("nested"));
    });
    EXPECT_EQ(ran.back(), "nested");
    DB::Connection c = pool->get();
    // Five rows: a, b, c, d and nested. The piece that threw wrote none.
    EXPECT_EQ(count(c), 5);
}

// A request's thread refuses transactions once its client has gone; the
// work kept for after its connection went back is the process's own (a
// certificate to start after a commit) and still runs its transaction, and
// the thread's check is back in force afterwards.
TEST_P(DbClasses, WorkAfterTheConnectionWentBackRunsWhenTheClientHasGone)
{
    std::unique_ptr<DB::Pool> pool(backend->pool(*driver, 1, 1));
    db_work_check_fn gone = [](void*) { return 1; };
    void* before = nullptr;
    // Both the earlier function and its argument are saved, since the restore below needs the
    // pair.
    const db_work_check_fn previous = db_thread_abandon_when(gone, nullptr, &before);
    // Starts with a text so that work which never ran fails the test as well; it is cleared after
    // the commit has returned.
    std::string failure = "did not run";
    {
        DB::Connection held = pool->get();
        pool->whenGivenBack([&] {
            try {
                DB::Connection c = pool->get();
                DB::Transaction tx(c);
                c.exec("INSERT INTO t (id, name) VALUES (1, 'kept')");
                tx.commit();
                failure.clear();
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
    }
    bool refusedAfter = false;
    try {
        DB::Connection c = pool->get();
        DB::Transaction tx(c);
    } catch (const std::exception&) {
        refusedAfter = true;
    }
    // Put back before the expectations and the final count, because the check belongs to the
    // thread and would go on to refuse later transactions on it.
    db_thread_abandon_when(previous, before, nullptr);
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(refusedAfter) << "the thread's client check was not restored";
    DB::Connection c = pool->get();
    EXPECT_EQ(count(c), 1);
}

TEST_P(DbClasses, AssignmentMovesTheShare)
{
    std::unique_ptr<DB::Pool> pool(backend->pool(*driver, 1, 1));
    DB::Connection a = pool->get();
    DB::Connection b;
    EXPECT_TRUE(b.empty());
    b = a;
    // Assigning a handle to itself must neither drop nor add a share: the count stays 2, for a and
    // b.
    b = b;
    EXPECT_EQ(a.handle()->handleCount, 2);
    // Overwriting a with an empty handle lets its share go, from 2 to 1, while b keeps the
    // connection usable.
    a = DB::Connection();
    EXPECT_EQ(b.handle()->handleCount, 1);
    EXPECT_EQ(count(b), 0);
}

TEST_P(DbClasses, LastShareFinishesOpenStatements)
{
    std::unique_ptr<DB::Pool> pool(backend->pool(*driver, 1, 1));
    std::string sql;
    // Declared outside the block so that the handle outlives the connection. The deleter returns
    // raw memory without running a destructor.
    std::unique_ptr<DB::Statement, void (*)(DB::Statement*)> forgottenHandle(
        nullptr, [](DB::Statement* s) { ::operator delete(static_cast<void*>(s)); });
    {
        DB::Connection c = pool->get();
        // Never finished by the caller: the last share finishes it. Only the
        // handle's memory goes back at the end of the test: its destructor
        // would finish the statement a second time.
        forgottenHandle.reset(c.prepare("SELECT id FROM t WHERE id = :1").release());
        // Copied while the connection is still held, and taken from the statement because the
        // driver's text can differ from the one passed to prepare; the log quotes the driver's.
        sql = forgottenHandle->sql();
    }
    std::vector<std::string> lines = log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ERROR: Releasing db connection, but still have open statements");
    EXPECT_EQ(lines[1], "       aborting SQL: '" + sql + "'");
    DB::Connection c = pool->get();
    DB_STATS stats;
    c.getStats(&stats);
    // The pool has one connection, so these are the figures of the one just given back: the
    // forgotten statement is closed but stays cached for reuse.
    EXPECT_EQ(stats.open, 0);
    EXPECT_EQ(stats.cached, 1);
}

TEST_P(DbClasses, LastShareRollsBackARunningTransaction)
{
    {
        std::unique_ptr<DB::Connection> c(backend->connect(*driver));
        c->begin();
        c->exec("INSERT INTO t (id, name) VALUES (1, 'gone')");
        EXPECT_TRUE(c->inTransaction());
    }
    std::vector<std::string> lines = log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ERROR: Releasing db connection, but still have running transaction (-> forcing ROLLBACK)");
    // Counted through another connection, which would see the row had it been committed.
    EXPECT_EQ(count(*conn), 0);
}

TEST_P(DbClasses, OpenLiteralAtTheEndDoesNotRunTheStatementBeforeIt)
{
    conn->exec("INSERT INTO t (id, name) VALUES (1, 'one')");
    conn->exec("INSERT INTO t (id, name) VALUES (2, 'two')");
    // The quote before WHERE is never closed. What stands before it is a complete DELETE FROM t
    // that would empty the table, so the whole text has to be refused.
    EXPECT_THROW(conn->exec("DELETE FROM t 'WHERE id = 1"), DB::DBException);
    EXPECT_THROW(conn->exec("UPDATE t SET name = 'x' 'WHERE id = 2"), DB::DBException);
    EXPECT_EQ(count(*conn), 2);
    auto s = conn->prepare("SELECT name FROM t WHERE id = 2");
    s->execute();
    DB::Row* row = s->fetchRow();
    ASSERT_NE(row, nullptr);
    // The row count cannot reveal a stray UPDATE, which would have set both names to x; the
    // unchanged name does.
    EXPECT_STREQ(row->string("name"), "two");
}

TEST_P(DbClasses, ExecKeepsOnlyStatementsWithPlaceholders)
{
    DB_STATS before, after;
    conn->getStats(&before);
    conn->exec("INSERT INTO t (id, name) VALUES (7, 'seven')");
    conn->getStats(&after);
    EXPECT_EQ(after.cached, before.cached);
    EXPECT_EQ(after.open, 0);

    // Preparing succeeds and running fails for want of a value. The statement is closed again yet
    // stays in the cache, hence one more cached and none open.
    EXPECT_THROW(conn->exec("DELETE FROM t WHERE id = :1"), DB::DBException);
    conn->getStats(&after);
    EXPECT_EQ(after.cached, before.cached + 1);
    EXPECT_EQ(after.open, 0);
    EXPECT_EQ(count(*conn), 1);
}

TEST_P(DbClasses, RowsAndTheEndOfTheResult)
{
    conn->exec("INSERT INTO t (id, name, created) VALUES (1, 'one', '2024-02-29 10:11:12')");
    conn->exec("INSERT INTO t (id, name) VALUES (2, NULL)");
    auto s = conn->prepare("SELECT id, name, created FROM t ORDER BY id");
    s->execute();
    EXPECT_EQ(s->colCount(), 3);
    EXPECT_STREQ(s->colName(1), "name");
    // Column names match without regard to case, and indexes start at 0, so created is 2.
    EXPECT_EQ(s->colIndex("CREATED"), 2);
    EXPECT_TRUE(s->hasColumn("id"));
    EXPECT_FALSE(s->hasColumn("missing"));

    DB::Row* row = s->fetchRow();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->int32("id"), 1);
    EXPECT_STREQ((*row)[1], "one");
    EXPECT_STREQ((*row)["NAME"], "one");
    DB_TIME t = row->datetime("created");
    EXPECT_EQ(t.year, 2024u);
    EXPECT_EQ(t.month, 2u);
    EXPECT_EQ(t.day, 29u);
    EXPECT_EQ(t.second, 12u);
    EXPECT_TRUE(row->hasColumn("name"));
    // An unknown column reads as null or 0 instead of throwing, just as a NULL would; hasColumn
    // tells the two apart.
    EXPECT_EQ(row->string("missing"), nullptr);
    EXPECT_EQ(row->int32("missing"), 0);

    DB::Row* second = s->fetchRow();
    // Fetching refills the same object, so values of the first row must be used before the next
    // fetch. From here on, row shows id 2.
    ASSERT_EQ(second, row) << "one row object per statement";
    // The cast selects the overload that takes an index; a plain 0 is also a null pointer constant
    // and could match the one that takes a name.
    EXPECT_EQ(row->uint64(static_cast<unsigned short>(0)), 2u);
    EXPECT_TRUE(row->isNull("name"));
    EXPECT_EQ(row->colType("name"), DB_COLTYPE_NULL);
    EXPECT_EQ(row->colType(0), DB_COLTYPE_INT);
    DB_TIME none = row->datetime("created");
    EXPECT_EQ(none.year, 0u);
    EXPECT_EQ(none.second, 0u);

    EXPECT_EQ(s->fetchRow(), nullptr);
    // Fetching again past the end gives null again and does not restart the result.
    EXPECT_EQ(s->fetchRow(), nullptr);
}

TEST_P(DbClasses, BoundValuesAndAffectedRows)
{
    auto ins = conn->prepare("INSERT INTO t (id, name, created) VALUES (:1, :2, :3)");
    int32_t id = 5;
    DB_TIME when{2023, 12, 31, 23, 59, 58};
    ins->bindInt32(&id);
    // Quote, backslash, wildcards, comment marks and semicolon would break or cut the statement if
    // pasted into it; bound, they are one value.
    ins->bindString("it's \\ 100% _done_ -- /* */;");
    ins->bindDateTime(&when);
    ins->execute();
    EXPECT_EQ(ins->affectedRows(), 1u);
    ins.reset();

    // Here :2 stands before :1 in the text, so values must follow the placeholder's number: 5 goes
    // to id and the null to name. Matching by position would hit no row.
    auto upd = conn->prepare("UPDATE t SET name = :2 WHERE id = :1");
    int64_t key = 5;
    upd->bindInt64(&key);
    // A null pointer binds SQL NULL, not an empty string.
    upd->bindString(nullptr);
    upd->execute();
    EXPECT_EQ(upd->affectedRows(), 1u);
    upd.reset();

    auto sel = conn->prepare("SELECT name, created FROM t WHERE id = :1");
    uint32_t uid = 5;
    sel->bindUInt32(&uid);
    sel->execute();
    DB::Row* row = sel->fetchRow();
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->isNull("name"));
    EXPECT_STREQ(row->string("created"), "2023-12-31 23:59:58");
}

TEST_P(DbClasses, ExceptionsCarryTheirSql)
{
    const char* bad = "SELECT nothing FROM nowhere WHERE id = :1";
    try {
        auto s = conn->prepare("SELECT FROM");
        ADD_FAILURE() << "prepared";
    } catch (const DB::DBException& e) {
        EXPECT_STREQ(e.sql(), "SELECT FROM");
        EXPECT_STRNE(e.what(), "");
    }

    std::unique_ptr<DB::Statement> s;
    try {
        s = conn->prepare(bad);
    } catch (const DB::DBException& e) {
        // SQLite refuses the unknown table at prepare time.
        EXPECT_STREQ(e.sql(), bad);
    }
    // Null when prepare threw above, in which case the error has already been checked.
    if (s) {
        // MariaDB also at prepare; a driver that got this far fails here,
        // with the translated text.
        int32_t id = 1;
        s->bindInt32(&id);
        try {
            s->execute();
            ADD_FAILURE() << "executed";
        } catch (const DB::DBException& e) {
            EXPECT_STREQ(e.sql(), s->sql());
        }
    }

    auto ok = conn->prepare("SELECT id FROM t WHERE id = :1 AND name = :2");
    int32_t id = 1;
    ok->bindInt32(&id);
    try {
        ok->execute();
        ADD_FAILURE() << "executed with a parameter missing";
    } catch (const DB::DBException& e) {
        EXPECT_STREQ(e.what(), "Missing SQL parameters (1 of 2 parameters provided)");
        EXPECT_STREQ(e.sql(), ok->sql());
        // The exception carries the statement as the driver sends it, with its own placeholder
        // style, so callers cannot compare it with the text they passed in.
        EXPECT_STRNE(e.sql(), "SELECT id FROM t WHERE id = :1 AND name = :2") << "the translated text";
    }
}

TEST_P(DbClasses, ExceptionKeepsTheCauseNested)
{
    try {
        try {
            throw std::runtime_error("the cause");
        } catch (...) {
            // Called inside a handler so that an exception is current when the second begin
            // throws; the new exception then carries it nested. The first begin succeeds.
            conn->begin();
            conn->begin();
        }
        ADD_FAILURE() << "second BEGIN accepted";
    } catch (const DB::DBException& e) {
        EXPECT_STREQ(e.what(), "A transaction is already running (BEGIN)");
        EXPECT_STREQ(e.sql(), "[BEGIN]");
        try {
            // Returns quietly when nothing is nested, so reaching the next line is the failure.
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "no nested exception";
        } catch (const std::runtime_error& cause) {
            EXPECT_STREQ(cause.what(), "the cause");
        }
    }
    // The refused second BEGIN left the first transaction running. It has to end here for the
    // COMMIT below to find none.
    conn->rollback();
    EXPECT_FALSE(conn->inTransaction());
    try {
        conn->commit();
        ADD_FAILURE() << "COMMIT without transaction";
    } catch (const DB::DBException& e) {
        EXPECT_STREQ(e.what(), "No transaction running (COMMIT)");
        EXPECT_STREQ(e.sql(), "[COMMIT]");
    }
}

TEST_P(DbClasses, ReleaseEmptiesTheHandleAndRollsBack)
{
    std::unique_ptr<DB::Pool> pool(backend->pool(*driver, 1, 1));
    DB::Connection c = pool->get();
    int lease = c.getPoolID();
    EXPECT_GT(lease, 0);
    // The clone is a temporary that ends with this statement, so c is again the sole share when it
    // is released.
    EXPECT_EQ(pool->clone(lease).handle(), c.handle());
    c.begin();
    c.exec("INSERT INTO t (id) VALUES (3)");
    pool->release(&c);
    EXPECT_TRUE(c.empty());
    pool->release(&c); // an empty handle: nothing

    // Another thread gets it, without the transaction.
    auto other = std::async(std::launch::async, [&] {
        driver->threadInit();
        DB::Connection mine = pool->get();
        bool inTransaction = mine.inTransaction();
        int rows = count(mine);
        // Gives the connection back before threadCleanup; left to the end of the scope, the share
        // would go after the thread's driver state was cleaned up.
        mine = DB::Connection();
        driver->threadCleanup();
        return std::make_pair(inTransaction, rows);
    });
    auto [inTransaction, rows] = other.get();
    EXPECT_FALSE(inTransaction);
    EXPECT_EQ(rows, 0);
}

TEST_P(DbClasses, LoadAndConnectFailuresThrow)
{
    try {
        DB::Driver missing("nosuchdriver", QV_DB_DRIVER_BUILD_DIR);
        ADD_FAILURE() << "loaded";
    } catch (const DB::DBException& e) {
        EXPECT_NE(std::string(e.what()).find("db_nosuchdriver.so"), std::string::npos) << e.what();
        EXPECT_EQ(e.sql(), nullptr);
    }
    try {
        // The arguments fail on either backend: a directory that does not exist for SQLite, an
        // unknown login and a port above 65535 for MariaDB.
        std::unique_ptr<DB::Connection> c(
            driver->connect(nullptr, "/nonexistent/dir/x.db", "nobody", "wrong", "port=99999"));
        ADD_FAILURE() << "connected";
    } catch (const DB::DBException& e) {
        EXPECT_STRNE(e.what(), "");
    }
    EXPECT_STREQ(driver->getName(), backend->isMariaDb() ? "MySQL" : "SQLite");
}

QV_ON_BOTH_BACKENDS(DbClasses);

} // namespace
