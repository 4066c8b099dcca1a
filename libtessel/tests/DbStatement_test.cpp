// The statement cache, passthrough statements, counters and profiling.

#include "DbTestSupport.h"
#include "StdRegex.h"

#include <string>

namespace dbstatement_test {


namespace {

using Rows = std::vector<std::string>;

// Exercises the C statement layer on a new SQLite file whose table t holds (1, 'x') and (2, 'y').
// Statements go through prepare, execute, fetch and finish, and the tests compare handles,
// counters and error texts around those steps to see what the connection's cache keeps. A finished
// statement stays with the cache, so several tests prepare the same text again and expect the same
// pointer. The profiling tests also collect the driver's log in one shared list, and close the
// connection themselves because the summary is written at that point.
class DbStatement : public dbtest::SqliteFileTest {
protected:
    void SetUp() override
    {
        SqliteFileTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function; without this check
        // the statements below would run on a null connection.
        if (HasFatalFailure())
            return;
        dbtest::exec(c(), "CREATE TABLE t (a INTEGER, b TEXT)");
        dbtest::exec(c(), "INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y')");
    }

    DB_STATS stats()
    {
        // Starts at -1, which no real count can be, so a field the call leaves unfilled shows up
        // in the comparisons.
        DB_STATS s = {-1, -1};
        EXPECT_EQ(db_get_stats(c(), &s), &s);
        return s;
    }
};

TEST_F(DbStatement, CacheHandsOutFinishedStatementsAgain)
{
    const char* sql = "SELECT a, b FROM t ORDER BY a";
    // SetUp's own statements went through db_prepare too, so the tests measure growth from a
    // baseline and not from zero.
    int cachedBefore = stats().cached;

    DB_STMT* first = db_prepare(c(), sql);
    DB_STMT* second = db_prepare(c(), sql);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second); // the first is still in use
    EXPECT_EQ(stats().open, 2);
    // The cached count includes statements still in use: both are open here and both are already
    // counted.
    EXPECT_EQ(stats().cached, cachedBefore + 2);

    ASSERT_EQ(db_execute(first), 0);
    // Kept to compare the address later: the same array after reuse means the column names were
    // not built again.
    char** names = first->colNames;
    EXPECT_EQ(dbtest::rowsOf(first), (Rows{"1|x", "2|y"}));
    db_finish(first);
    db_finish(second);
    EXPECT_EQ(stats().open, 0);

    // The oldest free one comes back, prepared, with its column names.
    DB_STMT* third = db_prepare(c(), sql);
    EXPECT_EQ(third, first);
    // The count is 1 and not 2, because finishing gave back the earlier use.
    EXPECT_EQ(third->cacheEntry->useCount, 1u);
    EXPECT_EQ(third->colNames, names);
    EXPECT_EQ(db_col_count(third), 2);
    ASSERT_EQ(db_execute(third), 0);
    EXPECT_EQ(dbtest::rowsOf(third), (Rows{"1|x", "2|y"}));
    db_finish(third);
    // Taking a statement from the cache adds no entry, so two prepares at once and a third later
    // still make two.
    EXPECT_EQ(stats().cached, cachedBefore + 2);
}

TEST_F(DbStatement, FinishingTwiceIsHarmless)
{
    DB_STMT* s = db_prepare(c(), "SELECT a FROM t");
    ASSERT_NE(s, nullptr);
    db_finish(s);
    // A second finish must not offer the statement twice. If it did, the two prepares below could
    // both receive it, and two callers would share one cursor.
    db_finish(s);
    EXPECT_EQ(stats().open, 0);
    DB_STMT* x = db_prepare(c(), "SELECT a FROM t");
    DB_STMT* y = db_prepare(c(), "SELECT a FROM t");
    EXPECT_NE(x, y);
    db_finish(x);
    db_finish(y);
    db_finish(nullptr);
}

TEST_F(DbStatement, FailedPrepareChangesNothing)
{
    DB_STATS before = stats();
    EXPECT_EQ(db_prepare(c(), "SELECT a FROM"), nullptr);
    EXPECT_EQ(db_prepare(c(), "SELECT nope FROM t"), nullptr);
    EXPECT_EQ(dbtest::errorOf(c()), "no such column: nope");
    // Tried with a parameter count and with -1, the value that keeps a passthrough statement out
    // of the cache, so that a failure on either path leaves both counters alone.
    EXPECT_EQ(db_prepare_passthrough(c(), "sqlite", "SELEKT", 0), nullptr);
    EXPECT_EQ(db_prepare_passthrough(c(), "sqlite", "SELEKT", -1), nullptr);
    DB_STATS after = stats();
    EXPECT_EQ(after.open, before.open);
    EXPECT_EQ(after.cached, before.cached);
}

TEST_F(DbStatement, PassthroughNeedsTheExactDriverKey)
{
    // The key is compared with its letter case: "SQLite" does not match "sqlite". In the message,
    // driver= is the connection's key and statement= the one passed in.
    EXPECT_EQ(db_prepare_passthrough(c(), "SQLite", "SELECT 1", 0), nullptr);
    EXPECT_EQ(dbtest::errorOf(c()), "Invalid connection for passthrough statement: driver=sqlite, statement=SQLite");
    EXPECT_EQ(db_prepare_passthrough(c(), "mysql", "SELECT 1", 0), nullptr);
    EXPECT_EQ(dbtest::errorOf(c()), "Invalid connection for passthrough statement: driver=sqlite, statement=mysql");
}

TEST_F(DbStatement, PassthroughNotCached)
{
    DB_STATS before = stats();
    DB_STMT* s = db_prepare_passthrough(c(), "sqlite", "SELECT group_concat(b, '+') FROM t", -1);
    ASSERT_NE(s, nullptr);
    // An uncached statement still counts as open until it is finished; only the cached counter
    // ignores it.
    EXPECT_EQ(stats().open, before.open + 1);
    EXPECT_EQ(stats().cached, before.cached);
    ASSERT_EQ(db_execute(s), 0);
    EXPECT_EQ(dbtest::rowsOf(s), Rows{"x+y"});
    db_finish(s);
    DB_STATS after = stats();
    EXPECT_EQ(after.open, before.open);
    EXPECT_EQ(after.cached, before.cached);
}

TEST_F(DbStatement, PassthroughCachedWithParameters)
{
    const char* sql = "SELECT b FROM t WHERE a = ? OR a = ? ORDER BY a";
    DB_STMT* s = db_prepare_passthrough(c(), "sqlite", sql, 2);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(db_get_sql(s), sql);
    ASSERT_NE(s->map, nullptr);
    // For two placeholders the map has three numbers: the count 2, then the parameter number for
    // each question mark, 1 and 2.
    EXPECT_EQ(std::vector<unsigned>(s->map, s->map + 3), (std::vector<unsigned>{2, 1, 2}));
    int32_t one = 1, two = 2;
    // Bound as 2 and then 1, so the condition reads a = 2 OR a = 1; ORDER BY still puts x first.
    ASSERT_EQ(db_param_add_int32(s, &two), 0);
    ASSERT_EQ(db_param_add_int32(s, &one), 0);
    // Both placeholders are taken, so a third value is refused, and the statement must still
    // execute with the first two.
    EXPECT_EQ(db_param_add_int32(s, &one), -1);
    ASSERT_EQ(db_execute(s), 0);
    EXPECT_EQ(dbtest::rowsOf(s), (Rows{"x", "y"}));
    db_finish(s);
    // Portable and passthrough prepares share the cache.
    EXPECT_EQ(db_prepare_passthrough(c(), "sqlite", sql, 2), s);
    db_finish(s);
}

TEST_F(DbStatement, Stats)
{
    EXPECT_EQ(db_get_stats(nullptr, nullptr), nullptr);
    DB_STATS s;
    EXPECT_EQ(db_get_stats(nullptr, &s), nullptr);
    EXPECT_EQ(db_get_stats(c(), nullptr), nullptr);
    DB_STMT* st = db_prepare(c(), "SELECT b FROM t");
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(stats().open, 1);
    db_finish(st);
    EXPECT_EQ(stats().open, 0);
    // Runs after the statement was finished, so the cache is emptied with nothing open.
    EXPECT_EQ(db_cache_invalidate(c()), 0);
}

// Names are found through a table made on the first look-up: in a wide
// result every name still finds its own column, in any letter case, the
// first of two equal names wins as it did with a scan, and the statement
// handed out again by the cache answers the same.
TEST_F(DbStatement, ColumnNamesInAWideResult)
{
    constexpr int kColumns = 40;
    std::string sql = "SELECT ";
    // Column i selects the constant i, so index and value check each other: C17 must give index 17
    // and the value 17.
    for (int i = 0; i < kColumns; i++)
        sql += std::to_string(i) + " AS c" + std::to_string(i) + ", ";
    // These two land at indexes 40 and 41 with the values 99 and 98, so a look-up of c5 that took
    // a later duplicate would not return 5.
    sql += "99 AS C5, 98 AS c5 FROM t WHERE a=1";
    // The owner s finishes its statement at the end of each round, which lets the second round get
    // it back from the cache.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "first preparation" : "from the cache");
        dbtest::Stmt s(db_prepare(c(), sql.c_str()));
        ASSERT_NE(s, nullptr) << dbtest::errorOf(c());
        ASSERT_EQ(db_execute(s.get()), 0) << dbtest::errorOf(c());
        DB_ROW* row = nullptr;
        ASSERT_EQ(db_fetchrow(s.get(), &row), 0);
        ASSERT_NE(row, nullptr);
        for (int i = 0; i < kColumns; i++) {
            const std::string lower = "c" + std::to_string(i), upper = "C" + std::to_string(i);
            EXPECT_EQ(db_col_idx(s.get(), lower.c_str()), i);
            EXPECT_EQ(db_col_idx(s.get(), upper.c_str()), i);
            EXPECT_EQ(db_col_get_int32_name(row, upper.c_str()), i);
        }
        EXPECT_EQ(db_col_get_int32_name(row, "c5"), 5);
        // The names run from c0 to c39, so c40 is one past the end; "c5 " and "c05" show that the
        // whole name must match, not a prefix or a number.
        for (const char* absent : {"c40", "c", "", "c5 ", "c05"})
            EXPECT_EQ(db_col_idx(s.get(), absent), -1) << absent;
    }
}

// Every getter guards its index and its row before the driver sees them: a
// driver indexes its per-column arrays without a check.
TEST_F(DbStatement, ColumnAccessOutsideTheResult)
{
    dbtest::exec(c(), "CREATE TABLE w (ID INTEGER, At TEXT)");
    dbtest::exec(c(), "INSERT INTO w (ID, At) VALUES (7, '2024-02-29 10:11:12')");
    dbtest::Stmt s(db_prepare(c(), "SELECT ID, At FROM w"));
    ASSERT_NE(s, nullptr) << dbtest::errorOf(c());
    // Before its first execution a new statement has no column data. One reused from the cache
    // does, which CacheHandsOutFinishedStatementsAgain relies on.
    EXPECT_EQ(db_col_count(s.get()), -1);
    EXPECT_EQ(db_col_name(s.get(), 0), nullptr);
    ASSERT_EQ(db_execute(s.get()), 0);
    DB_ROW* row = nullptr;
    ASSERT_EQ(db_fetchrow(s.get(), &row), 0);
    ASSERT_NE(row, nullptr);

    EXPECT_STREQ(db_col_name(s.get(), 1), "At");
    EXPECT_EQ(db_col_name(s.get(), 2), nullptr);
    EXPECT_EQ(db_col_name(s.get(), -1), nullptr);
    EXPECT_EQ(db_col_name(nullptr, 0), nullptr);
    EXPECT_EQ(db_col_count(nullptr), -1);
    EXPECT_EQ(db_col_idx(s.get(), "id"), 0);
    EXPECT_EQ(db_col_idx(s.get(), "AT"), 1);
    EXPECT_EQ(db_col_idx(s.get(), "nope"), -1);
    EXPECT_EQ(db_col_idx(s.get(), nullptr), -1);
    EXPECT_EQ(db_col_idx(nullptr, "ID"), -1);

    EXPECT_EQ(db_col_get_int32_name(row, "id"), 7);
    EXPECT_EQ(db_col_get_int32_idx(row, 0), 7);
    DB_TIME t = {1, 1, 1, 1, 1, 1};
    EXPECT_EQ(db_col_get_datetime_name(row, "at", &t), 0);
    EXPECT_EQ(t.year, 2024u);
    EXPECT_EQ(t.second, 12u);

    struct Case {
        const char* what;
        DB_ROW* row;
        int index;
    };
    // The result has two columns, so index 2 is the first one past the end.
    for (const Case& k : {Case{"index = count", row, 2}, Case{"index -1", row, -1}, Case{"null row", nullptr, 0}}) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(db_col_get_string_idx(k.row, k.index), nullptr);
        EXPECT_EQ(db_col_get_int32_idx(k.row, k.index), 0);
        EXPECT_EQ(db_col_get_uint32_idx(k.row, k.index), 0u);
        EXPECT_EQ(db_col_get_int64_idx(k.row, k.index), 0);
        EXPECT_EQ(db_col_get_uint64_idx(k.row, k.index), 0u);
        EXPECT_EQ(db_col_get_float_idx(k.row, k.index), 0.0f);
        EXPECT_EQ(db_col_get_double_idx(k.row, k.index), 0.0);
        // A column that can't be reached reads as NULL, so a caller that tests for NULL first
        // never takes the default 0 for data.
        EXPECT_EQ(db_col_is_null_idx(k.row, k.index), 1);
        EXPECT_EQ(db_col_type_idx(k.row, k.index), 1);
        // Filled with ones so that a refused call has to clear all six fields; left untouched they
        // would add up to 6.
        DB_TIME out = {1, 1, 1, 1, 1, 1};
        EXPECT_EQ(db_col_get_datetime_idx(k.row, k.index, &out), -1);
        EXPECT_EQ(out.year + out.month + out.day + out.hour + out.minute + out.second, 0u);
    }
    // An unknown name and a null row give the same defaults by name.
    for (DB_ROW* r : {row, static_cast<DB_ROW*>(nullptr)}) {
        // Only one thing is wrong at a time: the real row gets an unknown name, the null row a
        // name that exists.
        const char* name = r ? "nope" : "ID";
        EXPECT_EQ(db_col_get_string_name(r, name), nullptr);
        EXPECT_EQ(db_col_get_int64_name(r, name), 0);
        EXPECT_EQ(db_col_is_null_name(r, name), 1);
        EXPECT_EQ(db_col_type_name(r, name), 1);
        DB_TIME out = {1, 1, 1, 1, 1, 1};
        EXPECT_EQ(db_col_get_datetime_name(r, name, &out), -1);
        EXPECT_EQ(out.year, 0u);
    }
    // A datetime getter the driver refuses (an integer column) zeroes too.
    DB_TIME out = {1, 1, 1, 1, 1, 1};
    EXPECT_EQ(db_col_get_datetime_idx(row, 0, &out), -1);
    EXPECT_EQ(out.year + out.month + out.day + out.hour + out.minute + out.second, 0u);
}

TEST_F(DbStatement, DisconnectWithOpenStatements)
{
    // A second connection to the same file, so a lock it left behind would block the fixture's own
    // connection.
    dbtest::Conn other = dbtest::openDb(drv.get(), tmp.file("test.db"));
    ASSERT_TRUE(other);
    DB_STMT* cached = db_prepare(other.get(), "SELECT a FROM t");
    DB_STMT* loose = db_prepare_passthrough(other.get(), "sqlite", "SELECT 1", -1);
    ASSERT_TRUE(cached && loose);
    ASSERT_EQ(db_execute(cached), 0);
    // Neither statement is finished before the disconnect, and neither pointer is used after it.
    other.reset();
    // The reader's lock went with it: a writer gets through at once.
    dbtest::exec(c(), "INSERT INTO t (a, b) VALUES (3, 'z')");
}

// Shared by the whole program because the callback receives no context pointer; Profiling::SetUp
// empties it before each test.
std::vector<std::string> logged;
void captureLog(const char* text)
{
    // Builds a std::string, so the text is copied and the caller's buffer need not outlive the
    // call.
    logged.push_back(text);
}

class Profiling : public DbStatement {
protected:
    void SetUp() override
    {
        DbStatement::SetUp();
        logged.clear();
        // The switch takes no connection or driver, so it applies beyond this test until TearDown
        // turns it off.
        db_set_profiling(1);
        db_drv_set_log_fn(drv.get(), captureLog);
    }
    // Runs before the fixture's members are destroyed, so a connection still open here closes with
    // profiling off and no callback.
    void TearDown() override
    {
        db_set_profiling(0);
        db_drv_set_log_fn(drv.get(), nullptr);
    }
};

TEST_F(Profiling, TimesStatementsAndLogsTheSlowestAtClose)
{
    // Twelve statements of growing cost; the costliest, far above the others
    // so that no pause of a loaded machine reorders them, has a text too
    // long for a log line.
    for (int i = 1; i <= 12; i++) {
        // The limits are 2000, 4000 and so on to 22000 for the eleventh, then 1000000. Each text
        // differs, so each statement is timed on its own.
        std::string sql = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                          std::to_string(i == 12 ? 1000000 : i * 2000) + ") SELECT SUM(x) FROM c";
        if (i == 12)
            sql += " WHERE '" + std::string(600, 'p') + "' <> ''";
        // The count is 0 because -1 would keep the statement out of the cache.
        DB_STMT* s = db_prepare_passthrough(c(), "sqlite", sql.c_str(), 0);
        ASSERT_NE(s, nullptr) << dbtest::errorOf(c());
        ASSERT_EQ(db_execute(s), 0);
        dbtest::rowsOf(s);
        db_finish(s);
    }
    for (int i = 0; i < 3; i++) {
        DB_STMT* s = db_prepare(c(), "SELECT a FROM t WHERE b = 'q'");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(db_execute(s), 0);
        db_finish(s);
        // Reading s after the finish works because the cache still owns it. Each round gets the
        // same statement back, so the count goes 1, 2, 3.
        EXPECT_EQ(s->execCount, i + 1);
        EXPECT_GE(s->totalTime, s->maxTime);
        EXPECT_GE(s->maxTime, s->lastTime);
    }

    // Closing the connection writes the summary, so it has to happen here, while the callback is
    // still set.
    conn.reset();
    // Thirteen different texts ran with profiling on, twelve from the first loop and one from the
    // second; the log holds a heading and the ten slowest.
    ASSERT_EQ(logged.size(), 11u);
    EXPECT_EQ(logged[0], "TOP 10 SQLs:");
    // The last group also takes the closing quote, because a line cut at its length limit ends
    // without one.
    std::regex line(R"(#(\d+): time=(\d+\.\d{4})msec, SQL='(.*))");
    // Larger than any real time, so the first line passes and each later one is held to the line
    // before it.
    double previous = 1e300;
    for (size_t i = 1; i < logged.size(); i++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(logged[i], m, line)) << logged[i];
        EXPECT_EQ(std::stoi(m[1]), static_cast<int>(i));
        double ms = std::stod(m[2]);
        EXPECT_LE(ms, previous) << logged[i];
        previous = ms;
        EXPECT_LE(logged[i].size(), 511u);
    }
    // The 600 letters alone exceed the limit, so the slowest line is cut to exactly 511
    // characters; its row limit stands near the start and survives the cut.
    EXPECT_EQ(logged[1].size(), 511u);
    EXPECT_NE(logged[1].find("x < 1000000)"), std::string::npos) << logged[1];
}

TEST_F(Profiling, NothingLoggedWhenOff)
{
    // SetUp turned profiling on, so it goes off before the prepare; the execution then leaves the
    // count at 0 and the close writes not even the heading.
    db_set_profiling(0);
    DB_STMT* s = db_prepare(c(), "SELECT a FROM t");
    ASSERT_EQ(db_execute(s), 0);
    db_finish(s);
    EXPECT_EQ(s->execCount, 0);
    conn.reset();
    EXPECT_TRUE(logged.empty());
}

} // namespace

} // namespace dbstatement_test
