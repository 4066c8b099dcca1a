// Reads beside the writer on real SQLite files: the read-only connections
// of a pool in WAL mode, transactions for reads, and the watch that tells a
// cache when a change to its tables has ended.

#include "DbTestSupport.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace dbreaders_test {

namespace {

using Rows = std::vector<std::string>;

struct PoolCloser {
    void operator()(DB_POOL* p) const { db_pool_destroy(p); }
};
using PoolPtr = std::unique_ptr<DB_POOL, PoolCloser>;

class DbReaders : public ::testing::Test {
protected:
    void SetUp() override
    {
        drv = dbtest::loadDriver();
        ASSERT_TRUE(drv);
        path = tmp.file("readers.db");
        dbtest::Conn init = dbtest::openDb(drv.get(), path, "journal_mode=WAL,create");
        ASSERT_TRUE(init);
        dbtest::exec(init.get(), "CREATE TABLE t (v INTEGER)");
        dbtest::exec(init.get(), "INSERT INTO t (v) VALUES (1)");
    }

    PoolPtr pool(const char* options)
    {
        DB_POOL* p = db_pool_init(drv.get(), nullptr, path.c_str(), nullptr, nullptr, options, 1, 3);
        EXPECT_NE(p, nullptr) << (db_drv_error(drv.get()) ? db_drv_error(drv.get()) : "");
        return PoolPtr(p);
    }

    dbtest::TempDir tmp;
    dbtest::Drv drv;
    std::string path;
};

// What another thread finds when it asks for a reader, and the count of t it
// reads there; the reader goes back before the answer.
struct ReaderView {
    DB_CONN* conn = nullptr;
    bool readOnly = false;
    Rows count;
    int writeRc = 0;
    std::string writeError;
};

std::future<ReaderView> readElsewhere(DB_POOL* p)
{
    return std::async(std::launch::async, [p] {
        ReaderView v;
        v.conn = db_pool_get_read_connection(p);
        if (!v.conn)
            return v;
        v.readOnly = db_conn_is_read_only(v.conn) != 0;
        v.count = dbtest::query(v.conn, "SELECT COUNT(*) FROM t");
        DB_STMT* s = db_prepare(v.conn, "INSERT INTO t (v) VALUES (9)");
        v.writeRc = s ? db_execute(s) : -1;
        v.writeError = dbtest::errorOf(v.conn);
        db_finish(s);
        db_pool_release_connection(p, v.conn);
        return v;
    });
}

TEST_F(DbReaders, WalReadersNeitherWaitForTheWriterNorWrite)
{
    PoolPtr p = pool("journal_mode=WAL");
    ASSERT_TRUE(p);
    DB_CONN* writer = db_pool_get_connection(p.get());
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(db_begin(writer), 0) << dbtest::errorOf(writer);
    dbtest::exec(writer, "INSERT INTO t (v) VALUES (2)");

    // The writer holds its transaction open: a reader of the single pool
    // would wait for the connection itself, this one reads the last commit.
    std::future<ReaderView> f = readElsewhere(p.get());
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ReaderView v = f.get();
    ASSERT_NE(v.conn, nullptr) << db_drv_error(drv.get());
    EXPECT_NE(v.conn, writer);
    EXPECT_TRUE(v.readOnly);
    EXPECT_EQ(v.count, Rows{"1"});
    EXPECT_EQ(v.writeRc, -1);
    EXPECT_NE(v.writeError.find("readonly"), std::string::npos) << v.writeError;

    ASSERT_EQ(db_commit(writer), 0) << dbtest::errorOf(writer);
    v = readElsewhere(p.get()).get();
    EXPECT_EQ(v.count, Rows{"2"});
    EXPECT_EQ(db_pool_release_connection(p.get(), writer), 0);
    EXPECT_EQ(dbtest::query(dbtest::openDb(drv.get(), path, "").get(), "SELECT COUNT(*) FROM t"), Rows{"2"});
}

// A thread that holds the writer must never wait for a reader (the readers'
// holders may wait for the writer): it reads on its writer, and sees its own
// uncommitted rows there.
TEST_F(DbReaders, HolderOfAConnectionReadsOnIt)
{
    PoolPtr p = pool("journal_mode=WAL");
    ASSERT_TRUE(p);
    DB_CONN* writer = db_pool_get_connection(p.get());
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(db_pool_get_read_connection(p.get()), writer);
    EXPECT_EQ(db_pool_held_writer(p.get()), writer);
    EXPECT_EQ(db_pool_release_connection(p.get(), writer), 0);
    EXPECT_EQ(db_pool_held_writer(p.get()), nullptr);

    DB_CONN* reader = db_pool_get_read_connection(p.get());
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(db_conn_is_read_only(reader));
    EXPECT_EQ(db_pool_get_read_connection(p.get()), reader);
    // The writer beside the reader: a read path's one write.
    writer = db_pool_get_connection(p.get());
    ASSERT_NE(writer, nullptr);
    EXPECT_NE(writer, reader);
    EXPECT_FALSE(db_conn_is_read_only(writer));
    dbtest::exec(writer, "INSERT INTO t (v) VALUES (3)");
    EXPECT_EQ(dbtest::query(reader, "SELECT COUNT(*) FROM t"), Rows{"2"});
    EXPECT_EQ(db_pool_release_connection(p.get(), writer), 0);
    EXPECT_EQ(db_pool_release_connection(p.get(), reader), 0);
    EXPECT_EQ(db_pool_release_connection(p.get(), reader), -1);
}

TEST_F(DbReaders, OtherPoolsReadOnTheirWriter)
{
    // Without WAL a reader would wait for the writer's locks anyway.
    for (const char* options : {"journal_mode=TRUNCATE", ""}) {
        PoolPtr p = pool(options);
        ASSERT_TRUE(p);
        DB_CONN* c = db_pool_get_read_connection(p.get());
        ASSERT_NE(c, nullptr);
        EXPECT_FALSE(db_conn_is_read_only(c)) << options;
        EXPECT_EQ(db_pool_held_writer(p.get()), c) << options;
        EXPECT_EQ(db_pool_release_connection(p.get(), c), 0);
    }
}

TEST_F(DbReaders, ReaderOptionRefusesCreate)
{
    EXPECT_EQ(db_connect(drv.get(), nullptr, tmp.file("new.db").c_str(), nullptr, nullptr, "readonly,create"),
              nullptr);
    EXPECT_NE(std::string(db_drv_error(drv.get())).find("exclude"), std::string::npos);
    // Nothing to read is no database made.
    EXPECT_EQ(db_connect(drv.get(), nullptr, tmp.file("new.db").c_str(), nullptr, nullptr, "readonly"), nullptr);
}

// In the rollback-journal modes too: a transaction for reads lets a writer
// take the write lock, where one for writes (BEGIN IMMEDIATE) holds it.
TEST_F(DbReaders, TransactionForReadsTakesNoWriteLock)
{
    const std::string file = tmp.file("journal.db");
    dbtest::Conn a = dbtest::openDb(drv.get(), file, "journal_mode=TRUNCATE,create");
    dbtest::Conn b = dbtest::openDb(drv.get(), file, "journal_mode=TRUNCATE");
    ASSERT_TRUE(a && b);
    dbtest::exec(a.get(), "CREATE TABLE t (v INTEGER)");
    dbtest::native(b.get(), "PRAGMA busy_timeout = 50");

    ASSERT_EQ(db_begin_read(a.get()), 0) << dbtest::errorOf(a.get());
    EXPECT_TRUE(a->inTransaction);
    EXPECT_EQ(dbtest::query(a.get(), "SELECT COUNT(*) FROM t"), Rows{"0"});
    ASSERT_EQ(db_begin(b.get()), 0) << dbtest::errorOf(b.get());
    ASSERT_EQ(db_rollback(b.get()), 0);
    EXPECT_EQ(db_begin_read(a.get()), -1);
    EXPECT_EQ(dbtest::errorOf(a.get()), "A transaction is already running (BEGIN)");
    ASSERT_EQ(db_commit(a.get()), 0);

    ASSERT_EQ(db_begin(a.get()), 0);
    EXPECT_EQ(db_begin(b.get()), -1);
    // Refused as busy, b is outside a transaction and may try again.
    EXPECT_FALSE(b->inTransaction);
    ASSERT_EQ(db_rollback(a.get()), 0);
    EXPECT_EQ(db_begin(b.get()), 0) << dbtest::errorOf(b.get());
    EXPECT_EQ(db_commit(b.get()), 0);
}

std::atomic<int> gWatched{0};

void countChange()
{
    gWatched++;
}

// Process-wide and for good: registered once however often the test runs.
void watchOnce()
{
    static const int rc = [] {
        const char* tables[] = {"W_WATCHED"};
        return db_watch_tables(tables, 1, countChange);
    }();
    ASSERT_EQ(rc, 0);
}

TEST_F(DbReaders, WatchedTableChangesAreToldWhenTheyEnd)
{
    watchOnce();
    dbtest::Conn c = dbtest::openDb(drv.get(), path, "");
    ASSERT_TRUE(c);
    dbtest::exec(c.get(), "CREATE TABLE w_watched (v INTEGER)");
    dbtest::exec(c.get(), "CREATE TABLE w_other (v INTEGER)");
    const int start = gWatched;

    struct Step {
        const char* what;
        std::function<void()> run;
        int told; // since start, after the step
    } steps[] = {
        {"insert outside a transaction is told at once",
         [&] { dbtest::exec(c.get(), "INSERT INTO w_watched (v) VALUES (1)"); }, 1},
        {"reads and other tables are not",
         [&] {
             dbtest::query(c.get(), "SELECT v FROM w_watched");
             dbtest::exec(c.get(), "INSERT INTO w_other (v) VALUES (1)");
         },
         1},
        {"inside a transaction: not before its end",
         [&] {
             ASSERT_EQ(db_begin(c.get()), 0);
             dbtest::exec(c.get(), "UPDATE w_watched SET v = 2");
             dbtest::exec(c.get(), "DELETE FROM w_watched WHERE v = 7");
         },
         1},
        {"commit tells once for all its changes", [&] { ASSERT_EQ(db_commit(c.get()), 0); }, 2},
        {"rollback tells too",
         [&] {
             ASSERT_EQ(db_begin(c.get()), 0);
             dbtest::exec(c.get(), "DELETE FROM w_watched");
             ASSERT_EQ(db_rollback(c.get()), 0);
         },
         3},
        {"an abandoned transaction tells as the connection closes",
         [&] {
             ASSERT_EQ(db_begin(c.get()), 0);
             dbtest::exec(c.get(), "INSERT INTO w_watched (v) VALUES (5)");
             c.reset();
         },
         4},
    };
    for (const auto& step : steps) {
        step.run();
        EXPECT_EQ(gWatched - start, step.told) << step.what;
    }
    c = dbtest::openDb(drv.get(), path, "");
    EXPECT_EQ(dbtest::query(c.get(), "SELECT v FROM w_watched"), Rows{"2"});
}

TEST_F(DbReaders, EndHooksRunOnceEach)
{
    dbtest::Conn c = dbtest::openDb(drv.get(), path, "");
    ASSERT_TRUE(c);
    static std::atomic<int> first{0}, second{0};
    first = second = 0;
    auto one = [] { first++; };
    auto two = [] { second++; };
    EXPECT_EQ(db_conn_on_transaction_end(c.get(), one), 0);
    EXPECT_EQ(first.load(), 1);
    ASSERT_EQ(db_begin(c.get()), 0);
    EXPECT_EQ(db_conn_on_transaction_end(c.get(), one), 0);
    EXPECT_EQ(db_conn_on_transaction_end(c.get(), one), 0);
    EXPECT_EQ(db_conn_on_transaction_end(c.get(), two), 0);
    EXPECT_EQ(first.load(), 1);
    ASSERT_EQ(db_commit(c.get()), 0);
    EXPECT_EQ(first.load(), 2);
    EXPECT_EQ(second.load(), 1);
    // Spent: the next transaction's end tells nobody.
    ASSERT_EQ(db_begin(c.get()), 0);
    ASSERT_EQ(db_commit(c.get()), 0);
    EXPECT_EQ(first.load(), 2);
}

} // namespace

} // namespace dbreaders_test
