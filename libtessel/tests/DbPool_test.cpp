// Connection pools leased from several threads, on real SQLite files. The
// SQLite driver holds one connection per pool; the same driver loaded under
// another name ("sqlitemulti") lets a pool hold several.

#include "DbTestSupport.h"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace dbpool_test {

namespace {

// A thread that takes a connection and stays alive until destroyed: the pool
// knows holders by thread id, and the id of an ended thread is reused.
class Holder {
public:
    // Starts the thread and returns once its request for a connection is answered, so conn is
    // settled for the test; it is null if the pool refused. With every connection leased this
    // constructor blocks until one is released.
    explicit Holder(DB_POOL* pool)
        : _thread([this, pool] {
              _got.set_value(db_pool_get_connection(pool));
              _done.get_future().wait();
          })
    {
        conn = _got.get_future().get();
    }
    // Ends the thread but does not release the connection. The test does that itself, from its own
    // thread, which the pool accepts.
    ~Holder()
    {
        _done.set_value();
        _thread.join();
    }

    DB_CONN* conn = nullptr;

private:
    // Both promises must stay declared before the thread: members are initialised in this order,
    // and the thread uses them as soon as it starts.
    std::promise<DB_CONN*> _got;
    std::promise<void> _done;
    std::thread _thread;
};

using Rows = std::vector<std::string>;

// Lets a pool be destroyed on every way out of a test, a failed ASSERT included. A test whose pool
// is destroyed elsewhere keeps a raw pointer instead.
struct PoolDeleter {
    void operator()(DB_POOL* p) const { db_pool_destroy(p); }
};
using Pool = std::unique_ptr<DB_POOL, PoolDeleter>;

class DbPool : public ::testing::Test {
protected:
    // Creates the file and its table once, so the pools can open it without "create". The WAL mode
    // is stored in the file and lets readers work beside a writer. When an ASSERT fails here, the
    // test body is not run.
    void SetUp() override
    {
        sqlite = dbtest::loadDriver();
        multi = dbtest::loadDriver("sqlitemulti", QV_DB_TEST_DRIVER_DIR);
        ASSERT_TRUE(sqlite && multi);
        path = tmp.file("pool.db");
        dbtest::Conn init = dbtest::openDb(sqlite.get(), path, "journal_mode=WAL,create");
        ASSERT_TRUE(init);
        dbtest::exec(init.get(), "CREATE TABLE t (who INTEGER, n INTEGER)");
    }

    // A failed init is recorded but does not stop the test, and the returned Pool is then empty.
    // Callers therefore assert it before use.
    Pool pool(DB_DRV* drv, uint32_t minimum, uint32_t maximum, const char* options = "journal_mode=WAL")
    {
        DB_POOL* p = db_pool_init(drv, nullptr, path.c_str(), nullptr, nullptr, options, minimum, maximum);
        EXPECT_NE(p, nullptr) << (db_drv_error(drv) ? db_drv_error(drv) : "");
        return Pool(p);
    }


    // Declared first and so destroyed last: the directory outlives both drivers. Pools are locals
    // of the test bodies and are gone before any of these members.
    dbtest::TempDir tmp;
    dbtest::Drv sqlite;
    dbtest::Drv multi;
    std::string path;
};

TEST_F(DbPool, SqlitePoolHoldsOneConnectionAndMakesOthersWait)
{
    // Asks for two to five connections, yet the second thread has to wait, since the driver's
    // limit of one overrides both numbers.
    Pool p = pool(sqlite.get(), 2, 5);
    ASSERT_TRUE(p);
    DB_CONN* mine = db_pool_get_connection(p.get());
    ASSERT_NE(mine, nullptr);

    std::atomic<DB_CONN*> theirs{nullptr};
    std::thread waiter([&] {
        DB_CONN* c = db_pool_get_connection(p.get());
        theirs = c;
        db_pool_release_connection(p.get(), c);
    });
    // Gives the waiter time to reach the pool. A slow machine can't make the check below fail,
    // because the connection stays leased until this thread releases it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(theirs.load(), nullptr);
    EXPECT_EQ(db_pool_release_connection(p.get(), mine), 0);
    waiter.join();
    EXPECT_EQ(theirs.load(), mine);
}

// A service's stop: the thread that waited for the connection does its work
// and destroys the pool at once, while the releasing thread may still be in
// its release. Run under ThreadSanitizer, a release that touches the pool
// after leaving its lock is reported here.
TEST_F(DbPool, WaiterMayDestroyThePoolAsSoonAsItHasTheConnection)
{
    // The outcome depends on how the threads interleave, so one round would prove little.
    for (int round = 0; round < 20; ++round) {
        // A raw pointer, because the stopper thread destroys the pool; a Pool would destroy it a
        // second time.
        DB_POOL* p = db_pool_init(sqlite.get(), nullptr, path.c_str(), nullptr, nullptr, "journal_mode=WAL", 1, 1);
        ASSERT_NE(p, nullptr);
        DB_CONN* mine = db_pool_get_connection(p);
        ASSERT_NE(mine, nullptr);
        std::promise<void> waiting;
        std::thread stopper([&] {
            waiting.set_value();
            DB_CONN* c = db_pool_get_connection(p);
            db_pool_release_connection(p, c);
            db_pool_destroy(p);
        });
        // Only makes sure that the stopper is running. It may ask before or after the release
        // below, and both orders must work. From that release on, this thread must not use p
        // again.
        waiting.get_future().wait();
        EXPECT_EQ(db_pool_release_connection(p, mine), 0);
        stopper.join();
    }
}

TEST_F(DbPool, OneConnectionPerThread)
{
    Pool p = pool(sqlite.get(), 1, 1);
    ASSERT_TRUE(p);
    DB_CONN* c = db_pool_get_connection(p.get());
    ASSERT_NE(c, nullptr);
    // A second request from the holding thread is refused at once. With a maximum of one, waiting
    // would never end, as the thread would wait for itself.
    EXPECT_EQ(db_pool_get_connection(p.get()), nullptr);
    EXPECT_STREQ(db_drv_error(sqlite.get()), "Database connection already assigned to this thread");
    EXPECT_EQ(db_pool_release_connection(p.get(), c), 0);
}

TEST_F(DbPool, ConnectionsAreUsedInTurn)
{
    Pool p = pool(multi.get(), 2, 2);
    ASSERT_TRUE(p);
    Holder first(p.get());
    Holder second(p.get());
    ASSERT_TRUE(first.conn && second.conn);
    EXPECT_NE(first.conn, second.conn);
    EXPECT_EQ(db_pool_release_connection(p.get(), first.conn), 0);
    EXPECT_EQ(db_pool_release_connection(p.get(), second.conn), 0);
    // The first two holders are still alive here, so these threads have ids of their own. The
    // connections come back in the order of their release: the one released first is leased first.
    Holder third(p.get());
    Holder fourth(p.get());
    EXPECT_EQ(third.conn, first.conn);
    EXPECT_EQ(fourth.conn, second.conn);
    db_pool_release_connection(p.get(), third.conn);
    db_pool_release_connection(p.get(), fourth.conn);
}

TEST_F(DbPool, LeaseNumbers)
{
    Pool p = pool(multi.get(), 1, 3);
    ASSERT_TRUE(p);
    for (int lease = 1; lease <= 3; lease++) {
        DB_CONN* c = db_pool_get_connection(p.get());
        ASSERT_NE(c, nullptr);
        // The number counts leases, not connections: one thread leasing three times in a row sees
        // 1, 2 and 3. After the release the number finds nothing, so an old one can't lead to a
        // later lease.
        EXPECT_EQ(db_conn_get_pool_id(c), lease);
        EXPECT_EQ(db_pool_find_connection(p.get(), lease), c);
        EXPECT_EQ(db_pool_release_connection(p.get(), c), 0);
        EXPECT_EQ(db_pool_find_connection(p.get(), lease), nullptr);
    }
    dbtest::Conn direct = dbtest::openDb(multi.get(), path, nullptr);
    // Zero marks a connection that no pool has leased.
    EXPECT_EQ(db_conn_get_pool_id(direct.get()), 0);
}

TEST_F(DbPool, MinimumZeroOpensOnFirstUse)
{
    Pool p = pool(multi.get(), 0, 1);
    ASSERT_TRUE(p);
    DB_CONN* c = db_pool_get_connection(p.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(dbtest::query(c, "SELECT COUNT(*) FROM t"), Rows{"0"});
    EXPECT_EQ(db_pool_release_connection(p.get(), c), 0);

    // Nothing open and nothing can be opened: no one could ever give a
    // connection back, so the caller is told at once.
    DB_POOL* dead = db_pool_init(multi.get(), nullptr, tmp.file("missing.db").c_str(), nullptr, nullptr, nullptr, 0, 2);
    // With a minimum of zero the init opens nothing, so it succeeds even for a missing file and
    // the error shows at the first lease.
    ASSERT_NE(dead, nullptr);
    EXPECT_EQ(db_pool_get_connection(dead), nullptr);
    EXPECT_STREQ(db_drv_error(multi.get()), "unable to open database file");
    db_pool_destroy(dead);
}

TEST_F(DbPool, FailingFirstConnectionFailsTheInit)
{
    // The directory "no" does not exist, and "create" makes only the file. With a minimum of one
    // the connection is tried during the init, which therefore fails.
    EXPECT_EQ(db_pool_init(sqlite.get(), nullptr, tmp.file("no/such.db").c_str(), nullptr, nullptr, "create", 1, 1),
              nullptr);
    EXPECT_STREQ(db_drv_error(sqlite.get()), "unable to open database file");
    db_pool_destroy(nullptr);
}

TEST_F(DbPool, ReleaseOfForeignConnections)
{
    Pool p = pool(multi.get(), 1, 2);
    ASSERT_TRUE(p);
    // Held as a raw pointer because the pool closes it on release; a dbtest::Conn would close it
    // again.
    DB_CONN* direct = db_connect(multi.get(), nullptr, path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(db_pool_release_connection(p.get(), direct), -1); // closed by the pool
    EXPECT_STREQ(db_drv_error(multi.get()), "Released unknown database connection into pool");

    // A second release of the same connection leaves it to the pool.
    DB_CONN* c = db_pool_get_connection(p.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(db_pool_release_connection(p.get(), c), 0);
    EXPECT_EQ(db_pool_release_connection(p.get(), c), -1);
    DB_CONN* again = db_pool_get_connection(p.get());
    // The refused second release must not have closed the connection as it did the foreign one, so
    // the query below runs on it.
    EXPECT_EQ(again, c);
    EXPECT_EQ(dbtest::query(again, "SELECT COUNT(*) FROM t"), Rows{"0"});
    EXPECT_EQ(db_pool_release_connection(p.get(), again), 0);
}

TEST_F(DbPool, MaximumMakesTheNextThreadWait)
{
    Pool p = pool(multi.get(), 0, 2);
    ASSERT_TRUE(p);
    Holder one(p.get());
    Holder two(p.get());
    ASSERT_TRUE(one.conn && two.conn);
    std::atomic<DB_CONN*> third{nullptr};
    std::thread waiter([&] {
        third = db_pool_get_connection(p.get());
        db_pool_release_connection(p.get(), third);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(third.load(), nullptr);
    // Any of the two would do; the waiter must receive exactly the one that became free, while the
    // other stays leased.
    EXPECT_EQ(db_pool_release_connection(p.get(), two.conn), 0);
    waiter.join();
    EXPECT_EQ(third.load(), two.conn);
    db_pool_release_connection(p.get(), one.conn);
}

TEST_F(DbPool, ManyThreadsLeasing)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    Pool p = pool(multi.get(), 1, 3);
    ASSERT_TRUE(p);
    std::mutex seenMtx;
    std::set<DB_CONN*> seen;
    // Counts the current holders of each connection. A new entry starts at zero, and the mutex
    // guards the map itself, which grows while other threads look things up.
    std::map<DB_CONN*, std::atomic<int>> holders;
    std::atomic<int> overlaps{0};
    std::atomic<int> failures{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++) {
                DB_CONN* c = db_pool_get_connection(p.get());
                if (!c) {
                    // Counted instead of asserted, since an ASSERT in a thread's lambda would only
                    // leave that lambda.
                    failures++;
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(seenMtx);
                    seen.insert(c);
                    // The old value is tested: anything but zero means that another thread holds
                    // the same connection.
                    if (holders[c]++ != 0)
                        overlaps++;
                }
                DB_STMT* s = db_prepare(c, "INSERT INTO t (who, n) VALUES (:1, :2)");
                int32_t who = t, n = r;
                // The first failing step ends the chain, so a null statement is never given
                // parameters.
                if (!s || db_param_add_int32(s, &who) || db_param_add_int32(s, &n) || db_execute(s))
                    failures++;
                db_finish(s);
                {
                    std::lock_guard<std::mutex> lock(seenMtx);
                    // Must come before the release. Otherwise the next thread could get the
                    // connection while this one is still counted, and a correct pool would show an
                    // overlap.
                    holders[c]--;
                }
                if (db_pool_release_connection(p.get(), c) != 0)
                    failures++;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_LE(seen.size(), 3u);
    DB_CONN* c = db_pool_get_connection(p.get());
    ASSERT_NE(c, nullptr);
    // The columns are joined by "|": 8 threads of 50 rounds give 400 rows from 8 writers, so
    // "400|8". A lost insert changes the first number.
    EXPECT_EQ(dbtest::query(c, "SELECT COUNT(*), COUNT(DISTINCT who) FROM t"),
              Rows{std::to_string(kThreads * kRounds) + "|" + std::to_string(kThreads)});
    db_pool_release_connection(p.get(), c);
}

TEST_F(DbPool, ChildProcessIsAnotherHolder)
{
    // The maximum of two leaves room for the child, whose copy of the pool still shows the
    // parent's connection as leased.
    Pool p = pool(multi.get(), 1, 2);
    ASSERT_TRUE(p);
    DB_CONN* mine = db_pool_get_connection(p.get());
    ASSERT_NE(mine, nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Same thread id as the parent's holder, but another process.
        DB_CONN* c = db_pool_get_connection(p.get());
        // The result travels as the exit status, 0 only for a connection other than the parent's.
        // _exit runs no destructors, so the child does not tear down its copy of the pool or go on
        // with the test run.
        _exit(c && c != mine ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's lease is untouched by what the child did and can be given back as usual.
    EXPECT_EQ(db_pool_release_connection(p.get(), mine), 0);
}

} // namespace

} // namespace dbpool_test
