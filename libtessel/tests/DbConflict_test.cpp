// Conflicts between transactions: the database gives one up (InnoDB's
// deadlock, a lock wait past its time, SQLite's busy write lock), the
// classes throw DB::TransactionConflict, nothing of the given-up transaction
// is committed even when a caller swallows the error and commits, and a
// request's handler that meets one runs again from its start as long as its
// run left nothing behind, else answers 503.

#include "DbBackends.h"
#include "HttpTestSupport.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/RunAgain.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/DB/db.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace dbconflict_test {
namespace {

using dbbackend::OnBothBackends;

class DbConflict : public OnBothBackends {
protected:
    void SetUp() override
    {
        OnBothBackends::SetUp();
        exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
        exec("CREATE TABLE marks (name VARCHAR(32))");
        exec("INSERT INTO t (id, v) VALUES (1, 0)");
        exec("INSERT INTO t (id, v) VALUES (2, 0)");
    }

    std::vector<std::string> marks()
    {
        std::vector<std::string> out;
        auto s = conn->prepare("SELECT name FROM marks ORDER BY name");
        s->execute();
        while (DB::Row* r = s->fetchRow())
            out.emplace_back(r->string("name"));
        return out;
    }

    static void run(DB::Connection& c, const std::string& sql) { c.exec(sql.c_str()); }

    // After the conflict: the caller swallows it and goes on as a careless
    // save would. Its next statement and its COMMIT are refused as
    // conflicts as well.
    static void goOnRegardless(DB::Connection& c, DB::Transaction& tx, const std::string& name)
    {
        EXPECT_THROW(run(c, "INSERT INTO marks (name) VALUES ('" + name + "-after')"), DB::TransactionConflict);
        EXPECT_THROW(tx.commit(), DB::TransactionConflict);
        EXPECT_FALSE(c.inTransaction());
        // The connection serves the next transaction as ever.
        DB::Transaction next(c);
        next.commit();
    }
};

// Two writers lock one row each, then each wants the other's: InnoDB gives
// one of them up. Whichever it is, none of its rows is stored.
TEST_P(DbConflict, ADeadlockGivesOneUpAndNothingOfItStays)
{
    if (!backend->isMariaDb())
        GTEST_SKIP() << "SQLite's write transactions take the lock at BEGIN and cannot deadlock";
    std::atomic<int> holding{0};
    std::atomic<int> conflicts{0};
    std::vector<std::string> failures(2);
    auto side = [&](int me) {
        driver->threadInit();
        try {
            std::unique_ptr<DB::Connection> c(backend->connect(*driver));
            const std::string name = me == 0 ? "a" : "b";
            DB::Transaction tx(*c);
            run(*c, "INSERT INTO marks (name) VALUES ('" + name + "')");
            run(*c, "UPDATE t SET v = v + 1 WHERE id = " + std::to_string(me + 1));
            holding.fetch_add(1);
            while (holding.load() < 2)
                std::this_thread::yield();
            try {
                run(*c, "UPDATE t SET v = v + 1 WHERE id = " + std::to_string(2 - me));
            } catch (const DB::TransactionConflict& e) {
                conflicts.fetch_add(1);
                EXPECT_NE(std::string(e.what()).find("Deadlock"), std::string::npos) << e.what();
                goOnRegardless(*c, tx, name);
                driver->threadCleanup();
                return;
            }
            tx.commit();
        } catch (const std::exception& e) {
            failures[me] = e.what();
        }
        driver->threadCleanup();
    };
    std::thread a(side, 0), b(side, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures[0], "");
    EXPECT_EQ(failures[1], "");
    EXPECT_EQ(conflicts.load(), 1);
    // The winner's mark alone.
    const std::vector<std::string> stored = marks();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0] == "a" || stored[0] == "b") << stored[0];
}

// A lock wait past its time takes back only the waiting statement on
// InnoDB: a COMMIT after it would store the statements before. On SQLite a
// writer waits for another's write lock until the busy time-out, at BEGIN.
TEST_P(DbConflict, AGivenUpLockWaitStoresNothingOfTheTransaction)
{
    std::unique_ptr<DB::Connection> holder(backend->connect(*driver));
    DB::Transaction held(*holder);
    run(*holder, "UPDATE t SET v = 5 WHERE id = 1");
    if (!backend->isMariaDb()) {
        EXPECT_THROW(DB::Transaction waiting(*conn), DB::TransactionConflict);
        EXPECT_FALSE(conn->inTransaction());
        held.rollback();
        DB::Transaction next(*conn);
        run(*conn, "INSERT INTO marks (name) VALUES ('next')");
        next.commit();
        EXPECT_EQ(marks(), std::vector<std::string>{"next"});
        return;
    }
    conn->prepare_passthrough("mysql", "SET SESSION innodb_lock_wait_timeout = 1", 0)->execute();
    DB::Transaction waiting(*conn);
    run(*conn, "INSERT INTO marks (name) VALUES ('before')");
    try {
        run(*conn, "UPDATE t SET v = 6 WHERE id = 1");
        ADD_FAILURE() << "the locked row was written";
    } catch (const DB::TransactionConflict& e) {
        EXPECT_NE(std::string(e.what()).find("Lock wait timeout"), std::string::npos) << e.what();
    }
    goOnRegardless(*conn, waiting, "waiting");
    held.commit();
    EXPECT_EQ(marks(), std::vector<std::string>{});
}

// Within work that has a bound in time (DB::runAgainOnConflict's), a
// statement's lock wait ends with what is left of it, however long the
// session's own time-out is: the statements of one run cannot each wait it
// in full. Once the bound is over a statement that would wait fails at
// once; without a bound the session has its own time-out again.
TEST_P(DbConflict, ALockWaitEndsWithTheTimeLeftToTheWork)
{
    if (!backend->isMariaDb())
        GTEST_SKIP() << "SQLite's write lock is waited for once, at BEGIN";
    using Clock = std::chrono::steady_clock;
    const auto lockWait = [&] {
        auto s = conn->prepare_passthrough("mysql", "SELECT @@innodb_lock_wait_timeout AS n", 0);
        s->execute();
        return s->fetchRow()->int32("n");
    };
    const auto nowMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    };
    const int own = lockWait();
    ASSERT_GE(own, 3);
    std::unique_ptr<DB::Connection> holder(backend->connect(*driver));
    DB::Transaction held(*holder);
    run(*holder, "UPDATE t SET v = 5 WHERE id = 1");
    struct Unbound {
        ~Unbound() { db_thread_wait_until(0); }
    } unbound;
    // Whole seconds left: 2.
    db_thread_wait_until(nowMs() + 2700);
    EXPECT_EQ(lockWait(), 2);
    const Clock::time_point start = Clock::now();
    {
        DB::Transaction waiting(*conn);
        EXPECT_THROW(run(*conn, "UPDATE t SET v = 6 WHERE id = 1"), DB::TransactionConflict);
    }
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(waited, 1.5);
    EXPECT_LT(waited, 2.7);

    db_thread_wait_until(nowMs() - 1);
    const Clock::time_point late = Clock::now();
    {
        DB::Transaction waiting(*conn);
        EXPECT_THROW(run(*conn, "UPDATE t SET v = 6 WHERE id = 1"), DB::TransactionConflict);
    }
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - late).count(), 0.9);

    db_thread_wait_until(0);
    EXPECT_EQ(lockWait(), own);
    held.rollback();
    DB::Transaction free(*conn);
    run(*conn, "UPDATE t SET v = 7 WHERE id = 1");
    free.commit();
}

// A locking read that scans waits for its row only after the result's
// header went out: its time-out ends the answer midway. The same prepared
// statement then serves the next transaction on the connection, and
// answers, rather than waiting for the rest of the answer it lost.
TEST_P(DbConflict, ALockingReadGivenUpMidwayAnswersOnItsNextRun)
{
    if (!backend->isMariaDb())
        GTEST_SKIP() << "SQLite's readers take no row locks";
    // No captures: the thread below runs it, and must not reach into this
    // frame once the test has moved on.
    auto readLocked = [](DB::Connection& c) {
        uint64_t from = 0;
        auto s = c.prepare("SELECT id FROM t WHERE v >= :1 ORDER BY id LIMIT 1 FOR UPDATE");
        s->bindUInt64(&from);
        s->execute();
        uint64_t first = 0;
        while (DB::Row* r = s->fetchRow())
            first = r->uint64("id");
        return first;
    };
    conn->prepare_passthrough("mysql", "SET SESSION innodb_lock_wait_timeout = 1", 0)->execute();
    std::string connId;
    {
        auto s = conn->prepare_passthrough("mysql", "SELECT CONNECTION_ID() AS I", -1);
        s->execute();
        connId = s->fetchRow()->string("I");
    }
    {
        std::unique_ptr<DB::Connection> holder(backend->connect(*driver));
        DB::Transaction held(*holder);
        run(*holder, "UPDATE t SET v = 5 WHERE id = 1");
        DB::Transaction waiting(*conn);
        EXPECT_THROW(readLocked(*conn), DB::TransactionConflict);
        EXPECT_THROW(waiting.commit(), DB::TransactionConflict);
        held.commit();
    }
    // Run on a thread of its own: the fault was a wait without end. The
    // thread is joined before TearDown frees the connection and the driver:
    // its transaction's guard still looks at the connection as it goes out
    // of scope. One that never answers is unblocked by killing its
    // connection, so the join cannot hang.
    std::promise<uint64_t> done;
    std::future<uint64_t> answer = done.get_future();
    DB::Connection& c = *conn;
    DB::Driver& d = *driver;
    std::thread next([&c, &d, &done, readLocked] {
        d.threadInit();
        uint64_t first = 0;
        std::exception_ptr failed;
        try {
            DB::Transaction tx(c);
            first = readLocked(c);
            tx.commit();
        } catch (...) {
            failed = std::current_exception();
        }
        d.threadCleanup();
        if (failed)
            done.set_exception(failed);
        else
            done.set_value(first);
    });
    const bool answered = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!answered) {
        std::unique_ptr<DB::Connection> killer(backend->connect(*driver));
        killer->prepare_passthrough("mysql", ("KILL " + connId).c_str(), 0)->execute();
    }
    next.join();
    ASSERT_TRUE(answered) << "the statement's next run waits for the rest of its lost answer";
    EXPECT_EQ(answer.get(), 1u);
}

// Work outside a request goes through the same rerun: the deadlock's victim
// runs again once the winner has committed, and both writers' rows stay.
TEST_P(DbConflict, TheVictimOfADeadlockRunsAgainAndBothWritesStay)
{
    if (!backend->isMariaDb())
        GTEST_SKIP() << "SQLite's write transactions take the lock at BEGIN and cannot deadlock";
    std::atomic<int> holding{0};
    std::atomic<int> runs{0};
    std::vector<std::string> failures(2);
    auto side = [&](int me) {
        driver->threadInit();
        try {
            std::unique_ptr<DB::Connection> c(backend->connect(*driver));
            const std::string name = me == 0 ? "a" : "b";
            DB::runAgainOnConflict("test writer", [&] {
                runs.fetch_add(1);
                DB::Transaction tx(*c);
                run(*c, "INSERT INTO marks (name) VALUES ('" + name + "')");
                run(*c, "UPDATE t SET v = v + 1 WHERE id = " + std::to_string(me + 1));
                holding.fetch_add(1);
                while (holding.load() < 2)
                    std::this_thread::yield();
                run(*c, "UPDATE t SET v = v + 1 WHERE id = " + std::to_string(2 - me));
                tx.commit();
            });
        } catch (const std::exception& e) {
            failures[me] = e.what();
        }
        driver->threadCleanup();
    };
    std::thread a(side, 0), b(side, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures[0], "");
    EXPECT_EQ(failures[1], "");
    EXPECT_EQ(runs.load(), 3);
    EXPECT_EQ(marks(), (std::vector<std::string>{"a", "b"}));
    auto s = conn->prepare("SELECT v FROM t ORDER BY id");
    s->execute();
    for (int id = 1; id <= 2; ++id) {
        DB::Row* r = s->fetchRow();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->int32("v"), 2) << "row " << id;
    }
}

// Writers that take the two rows in opposite orders, many times at once:
// whatever the database gives up and the reruns redo, each transaction that
// came back is stored exactly once and each that gave up left nothing, so
// both counters and the marks agree.
TEST_P(DbConflict, ParallelWritersThatRunAgainStoreEachTransactionOnce)
{
    constexpr int kWriters = 4;
    constexpr int kEach = 25;
    std::atomic<int> stored{0}, givenUp{0};
    std::vector<std::string> failures(kWriters);
    auto writer = [&](int me) {
        driver->threadInit();
        try {
            std::unique_ptr<DB::Connection> c(backend->connect(*driver));
            for (int i = 0; i < kEach; ++i) {
                const std::string name = std::to_string(me) + "-" + std::to_string(i);
                const int first = me % 2 == 0 ? 1 : 2;
                try {
                    DB::runAgainOnConflict("test writer", [&] {
                        DB::Transaction tx(*c);
                        run(*c, "INSERT INTO marks (name) VALUES ('" + name + "')");
                        run(*c, "UPDATE t SET v = v + 1 WHERE id = " + std::to_string(first));
                        run(*c, "UPDATE t SET v = v + 1 WHERE id = " + std::to_string(3 - first));
                        tx.commit();
                    });
                    stored.fetch_add(1);
                } catch (const DB::TransactionConflict&) {
                    givenUp.fetch_add(1);
                }
            }
        } catch (const std::exception& e) {
            failures[me] = e.what();
        }
        driver->threadCleanup();
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back(writer, w);
    for (auto& t : threads)
        t.join();
    for (const std::string& f : failures)
        EXPECT_EQ(f, "");
    EXPECT_EQ(stored.load() + givenUp.load(), kWriters * kEach);
    EXPECT_EQ(marks().size(), static_cast<size_t>(stored.load()));
    auto s = conn->prepare("SELECT v FROM t ORDER BY id");
    s->execute();
    for (int id = 1; id <= 2; ++id) {
        DB::Row* r = s->fetchRow();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->int32("v"), stored.load()) << "row " << id;
    }
}

// A writer that holds the lock past the waiter's time (SQLite's write lock
// past the busy time-out, InnoDB's row past the lock wait): the waiter's
// work runs again once the holder has committed, and stores what it wrote
// once.
TEST_P(DbConflict, WorkThatWaitedPastItsTimeRunsAgainAfterTheHolder)
{
    if (backend->isMariaDb())
        conn->prepare_passthrough("mysql", "SET SESSION innodb_lock_wait_timeout = 1", 0)->execute();
    std::unique_ptr<DB::Connection> holder(backend->connect(*driver));
    auto held = std::make_unique<DB::Transaction>(*holder);
    run(*holder, "UPDATE t SET v = 5 WHERE id = 1");
    int runs = 0;
    DB::runAgainOnConflict(
        "test writer",
        [&] {
            ++runs;
            DB::Transaction tx(*conn);
            run(*conn, "INSERT INTO marks (name) VALUES ('waiter')");
            run(*conn, "UPDATE t SET v = v + 1 WHERE id = 1");
            tx.commit();
        },
        // Asked only once the first run was given up: the holder ends now.
        [&] {
            if (held) {
                held->commit();
                held.reset();
            }
            return true;
        });
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(marks(), std::vector<std::string>{"waiter"});
    auto s = conn->prepare("SELECT v FROM t WHERE id = 1");
    s->execute();
    EXPECT_EQ(s->fetchRow()->int32("v"), 6);
}

QV_ON_BOTH_BACKENDS(DbConflict);

// --- a request's handler ----------------------------------------------------

[[noreturn]] void conflict()
{
    try {
        throw std::runtime_error("Deadlock found when trying to get lock; try restarting transaction");
    } catch (...) {
        std::throw_with_nested(DB::TransactionConflict("Deadlock found when trying to get lock", "INSERT INTO x"));
    }
}

void answerText(HttpRequest& r, const std::string& text)
{
    HttpResponse res(r);
    res.add(text);
    r.answer(res);
}

// Each row: what the handler does on each run (conflicts first, then what
// else), how often it runs, and what the client gets.
TEST(DbConflictRequest, TheHandlerRunsAgainOnlyWhileItsRunLeftNothingBehind)
{
    testsupport::TempDir dir("qvconflict");
    DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
    std::unique_ptr<DB::Connection> db(driver.connect(nullptr, dir.file("t.db").c_str(), nullptr, nullptr, "create"));
    db->exec("CREATE TABLE t (id INTEGER)");

    enum class Before { Nothing, Answer, Commit, Read };
    struct Case {
        const char* what;
        int conflicts; // runs that meet a conflict before one succeeds; -1: every run
        Before before; // what a run does before its conflict
        int runs;
        int status;
        int rows; // committed by the runs
    } cases[] = {
        {"a conflict, then success", 1, Before::Nothing, 2, 200, 1},
        {"three conflicts, then success", 3, Before::Nothing, 4, 200, 1},
        {"every run meets one", -1, Before::Nothing, 4, 503, 0},
        {"an answer given first stays the answer", -1, Before::Answer, 1, 200, 0},
        {"a transaction committed first is not made twice", -1, Before::Commit, 1, 503, 1},
        // A session's look-ups, say.
        {"a transaction for reads before stores nothing", 1, Before::Read, 2, 200, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db->exec("DELETE FROM t");
        httptest::Server server;
        int runs = 0;
        server.handler = [&](HttpRequest& r) {
            ++runs;
            if (c.before == Before::Answer)
                answerText(r, "early");
            if (c.before == Before::Read) {
                DB::Transaction reads(*db, DB::Transaction::Kind::Reads);
                db->exec("SELECT COUNT(*) FROM t");
                reads.commit();
            }
            if (c.before == Before::Commit) {
                DB::Transaction tx(*db);
                db->exec("INSERT INTO t (id) VALUES (1)");
                tx.commit();
            }
            DB::Transaction tx(*db);
            db->exec("INSERT INTO t (id) VALUES (2)");
            if (c.conflicts < 0 || runs <= c.conflicts)
                conflict();
            tx.commit();
            if (c.before != Before::Answer)
                answerText(r, "done");
        };
        httptest::Client client(server);
        client.send("GET /x HTTP/1.1\r\nHost: t\r\nAccept: application/json\r\n\r\n");
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(r->status, c.status);
        if (c.status == 503) {
            // The cause, not the page every unavailable answer has.
            EXPECT_EQ(r->headers["retry-after"], "1");
            EXPECT_EQ(r->headers["content-type"], "application/problem+json");
            EXPECT_EQ(nlohmann::json::parse(r->body)["detail"],
                      "The panel is busy with other changes of the same data: the request could not be carried "
                      "out. Please try again in a few moments.");
        }
        auto count = db->prepare("SELECT COUNT(*) AS n FROM t");
        count->execute();
        EXPECT_EQ(count->fetchRow()->int32("n"), c.rows);
    }
}

// A conflict that outlived its runs tells its cause in the caller's
// language, from the panel's own catalogue, as an outage's answer does.
TEST(DbConflictRequest, TheGivenUpConflictIsAnsweredInTheCallersLanguage)
{
    testsupport::TempDir dir("qvconflictde");
    const std::string locale = dir.path() + "/locale";
    ASSERT_EQ(testsupport::run({"/bin/mkdir", "-p", locale + "/de/LC_MESSAGES"}).status, 0);
    ASSERT_EQ(testsupport::run({"/usr/bin/msgfmt", "-o", locale + "/de/LC_MESSAGES/quintovale.mo",
                                QV_TEST_SOURCE_DIR "/../../quintovale/po/de.po"})
                  .status,
              0);
    I18n::bindTextDomain("quintovale", locale);
    I18n::addLanguage("de");
    httptest::Server server;
    server.handler = [](HttpRequest&) { conflict(); };
    struct Case {
        std::string accept;
        std::string language;
        std::string detail;
    } cases[] = {
        {"Accept: application/json\r\nAccept-Language: de\r\n", "de",
         "Das Panel ist mit anderen Änderungen derselben Daten beschäftigt: Die Anfrage konnte nicht ausgeführt "
         "werden. Bitte versuchen Sie es in wenigen Augenblicken erneut."},
        {"Accept: application/json\r\n", "en",
         "The panel is busy with other changes of the same data: the request could not be carried out. Please try "
         "again in a few moments."},
        // A browser's page shows the cause below the status's own text.
        {"Accept-Language: de\r\n", "de", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accept);
        httptest::Client client(server);
        client.send("GET /x HTTP/1.1\r\nHost: t\r\n" + c.accept + "\r\n");
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 503);
        EXPECT_EQ(r->headers["retry-after"], "1");
        if (!c.detail.empty()) {
            EXPECT_EQ(nlohmann::json::parse(r->body)["detail"], c.detail);
            EXPECT_EQ(r->headers["content-language"], c.language);
        } else {
            EXPECT_NE(r->body.find("Das Panel ist mit anderen"), std::string::npos) << r->body;
        }
    }
}

// A handler may change the body it is given: each run gets the client's.
TEST(DbConflictRequest, EachRunGetsTheBodyAsTheClientSentIt)
{
    httptest::Server server;
    std::vector<std::string> seen;
    server.jsonHandler = [&](HttpRequest& r, nlohmann::json& body) {
        seen.push_back(body.dump());
        body["password"] = "decrypted";
        if (seen.size() == 1)
            conflict();
        answerText(r, "ok");
    };
    httptest::Client client(server);
    const std::string body = R"({"password":"sealed"})";
    client.send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(seen, (std::vector<std::string>{body, body}));
}

// The rule of the rerun outside a request: each row says what a run does
// before its conflict and how often the work runs; what a run committed
// before is never made twice, and a conflict an inner rerun gave up on is
// not run again by the outer one.
TEST(DbConflictRunAgain, WorkRunsAgainOnlyWhileItsRunLeftNothingBehind)
{
    testsupport::TempDir dir("qvrunagain");
    DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
    std::unique_ptr<DB::Connection> db(driver.connect(nullptr, dir.file("t.db").c_str(), nullptr, nullptr, "create"));
    db->exec("CREATE TABLE t (id INTEGER)");

    enum class Shape { Plain, CommitFirst, Refused, Nested, Long };
    struct Case {
        const char* what;
        int conflicts; // runs that meet a conflict before one succeeds; -1: every run
        Shape shape;
        int runs;
        bool thrown;
        int rows;
    } cases[] = {
        {"a conflict, then success", 1, Shape::Plain, 2, false, 1},
        {"three conflicts, then success", 3, Shape::Plain, 4, false, 1},
        {"every run meets one", -1, Shape::Plain, DB::kConflictRuns, true, 0},
        {"a transaction committed first is not made twice", -1, Shape::CommitFirst, 1, true, 1},
        {"the caller says something is left", -1, Shape::Refused, 1, true, 0},
        {"an inner rerun that gave up is not run again outside", -1, Shape::Nested, DB::kConflictRuns, true, 0},
        // A run as long as a lock wait's time-out: another would end past
        // the time a client waits.
        {"a long run is not run again past the bound", -1, Shape::Long, 1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db->exec("DELETE FROM t");
        int runs = 0;
        auto work = [&] {
            ++runs;
            if (c.shape == Shape::CommitFirst) {
                DB::Transaction tx(*db);
                db->exec("INSERT INTO t (id) VALUES (1)");
                tx.commit();
            }
            DB::Transaction tx(*db);
            db->exec("INSERT INTO t (id) VALUES (2)");
            if (c.shape == Shape::Long)
                std::this_thread::sleep_for(std::chrono::duration<double>(DB::kConflictSeconds / 2 + 0.2));
            if (c.conflicts < 0 || runs <= c.conflicts)
                conflict();
            tx.commit();
        };
        bool thrown = false;
        try {
            if (c.shape == Shape::Nested)
                DB::runAgainOnConflict("outer", [&] { DB::runAgainOnConflict("inner", work); });
            else if (c.shape == Shape::Refused)
                DB::runAgainOnConflict("work", work, [] { return false; });
            else
                DB::runAgainOnConflict("work", work);
        } catch (const DB::TransactionConflict&) {
            thrown = true;
        }
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(thrown, c.thrown);
        auto count = db->prepare("SELECT COUNT(*) AS n FROM t");
        count->execute();
        EXPECT_EQ(count->fetchRow()->int32("n"), c.rows);
    }
    // The same budget holds for the next work on the thread.
    int runs = 0;
    DB::runAgainOnConflict("after", [&] {
        if (++runs == 1)
            conflict();
    });
    EXPECT_EQ(runs, 2);
}

} // namespace
} // namespace dbconflict_test
