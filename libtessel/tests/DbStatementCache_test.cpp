// The per-connection statement cache under load, on SQLite and on MariaDB:
// its bound with the least recently used statement going first, statements
// in use surviving whatever the cache drops, and the look-up by text.

#include "DbBackends.h"
#include "DbTestSupport.h"

#include "libtessel/DB/db.h"
#include "libtessel/DB/db_driver.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <string>
#include <vector>

namespace dbstatementcache_test {

namespace {

using dbbackend::OnBothBackends;
using Rows = std::vector<std::string>;

constexpr int kLimit = DB_STMT_CACHE_LIMIT;

class DbStatementCache : public OnBothBackends {
protected:
    void SetUp() override
    {
        OnBothBackends::SetUp();
        if (HasFatalFailure())
            return;
        exec("CREATE TABLE c (a INTEGER, b VARCHAR(20))");
        exec("INSERT INTO c (a, b) VALUES (1, 'x'), (2, 'y')");
        held = serverStatements();
    }

    DB_CONN* c() { return conn->handle(); }

    int cached()
    {
        DB_STATS s = {-1, -1};
        db_get_stats(c(), &s);
        return s.cached;
    }

    // Statements the database itself keeps prepared for this connection.
    long serverStatements()
    {
        if (!backend->isMariaDb()) {
            long n = 0;
            // The driver's record of a connection begins with SQLite's.
            sqlite3* handle = *static_cast<sqlite3**>(c()->handle);
            for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s; s = sqlite3_next_stmt(handle, s))
                n++;
            return n;
        }
        // A plain query: it prepares nothing on the server itself.
        dbtest::Stmt s(db_prepare_passthrough(c(), "mysql", "SHOW SESSION STATUS LIKE 'Com_stmt_%'", -1));
        EXPECT_TRUE(s && db_execute(s.get()) == 0) << dbtest::errorOf(c());
        long prepared = 0, closed = 0;
        DB_ROW* row = nullptr;
        while (s && db_fetchrow(s.get(), &row) == 0 && row) {
            std::string name = db_col_get_string_idx(row, 0);
            if (name == "Com_stmt_prepare")
                prepared = db_col_get_int64_idx(row, 1);
            else if (name == "Com_stmt_close")
                closed = db_col_get_int64_idx(row, 1);
        }
        return prepared - closed;
    }

    static std::string text(int i) { return "SELECT a FROM c WHERE b <> 'text " + std::to_string(i) + "'"; }

    // Prepares, runs and finishes a text; true when the statement came out
    // of the cache rather than from the parser and the database.
    bool use(const std::string& sql)
    {
        DB_STMT* s = db_prepare(c(), sql.c_str());
        EXPECT_NE(s, nullptr) << sql << ": " << dbtest::errorOf(c());
        if (!s)
            return false;
        bool hit = s->cacheEntry->useCount > 0;
        EXPECT_EQ(db_execute(s), 0) << sql << ": " << dbtest::errorOf(c());
        EXPECT_EQ(dbtest::rowsOf(s), (Rows{"1", "2"})) << sql;
        db_finish(s);
        return hit;
    }

    long held = 0; // prepared by the database before the test
};

TEST_P(DbStatementCache, LeastRecentlyUsedGoesFirst)
{
    ASSERT_EQ(cached(), 0);
    for (int i = 0; i < kLimit; i++)
        ASSERT_FALSE(use(text(i))) << i;
    EXPECT_EQ(cached(), kLimit);

    EXPECT_TRUE(use(text(0)));       // now the most recently used
    EXPECT_FALSE(use(text(kLimit))); // pushes text 1 out, not text 0
    EXPECT_EQ(cached(), kLimit);
    EXPECT_EQ(serverStatements() - held, kLimit);

    EXPECT_TRUE(use(text(0)));
    EXPECT_TRUE(use(text(2)));
    EXPECT_TRUE(use(text(kLimit)));
    EXPECT_FALSE(use(text(1))); // prepared anew, pushing text 3 out
    EXPECT_FALSE(use(text(3)));
    EXPECT_TRUE(use(text(1)));

    // A list view's stream of distinct texts keeps the bound.
    for (int i = kLimit + 1; i < kLimit + 300; i++)
        ASSERT_FALSE(use(text(i))) << i;
    EXPECT_EQ(cached(), kLimit);
    EXPECT_EQ(serverStatements() - held, kLimit);
}

TEST_P(DbStatementCache, StatementsInUseAreNeverDropped)
{
    const char* sql = "SELECT a, b FROM c ORDER BY a";
    DB_STMT* busy = db_prepare(c(), sql);
    ASSERT_NE(busy, nullptr) << dbtest::errorOf(c());
    ASSERT_EQ(db_execute(busy), 0) << dbtest::errorOf(c());
    DB_ROW* row = nullptr;
    ASSERT_EQ(db_fetchrow(busy, &row), 0);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(db_col_get_string_idx(row, 1), "x");

    // It is the least recently used statement all along.
    for (int i = 0; i < kLimit + 10; i++)
        ASSERT_FALSE(use(text(i))) << i;
    EXPECT_EQ(cached(), kLimit);
    EXPECT_EQ(serverStatements() - held, kLimit);

    // Its result reads on where it stopped.
    ASSERT_EQ(db_fetchrow(busy, &row), 0) << dbtest::errorOf(c());
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(db_col_get_string_idx(row, 1), "y");
    ASSERT_EQ(db_fetchrow(busy, &row), 0);
    EXPECT_EQ(row, nullptr);
    char** names = busy->colNames;
    db_finish(busy);
    // Kept, as the most recently used, and handed out again without parsing.
    DB_STMT* again = db_prepare(c(), sql);
    EXPECT_EQ(again, busy);
    EXPECT_EQ(again->colNames, names);
    db_finish(again);

    // More statements open at once than the cache holds: every idle one
    // goes, none of the open ones, and finishing them brings the bound back.
    std::vector<DB_STMT*> open;
    for (int i = 0; i < kLimit + 5; i++) {
        std::string t = text(100000 + i);
        DB_STMT* s = db_prepare(c(), t.c_str());
        ASSERT_NE(s, nullptr) << t << ": " << dbtest::errorOf(c());
        open.push_back(s);
    }
    EXPECT_EQ(cached(), kLimit + 5);
    EXPECT_EQ(serverStatements() - held, kLimit + 5);
    for (DB_STMT* s : {open.front(), open.back()}) {
        ASSERT_EQ(db_execute(s), 0) << dbtest::errorOf(c());
        EXPECT_EQ(dbtest::rowsOf(s), (Rows{"1", "2"}));
    }
    for (DB_STMT* s : open)
        db_finish(s);
    EXPECT_EQ(cached(), kLimit);
    EXPECT_EQ(serverStatements() - held, kLimit);
    // The last ones finished are the ones kept.
    EXPECT_TRUE(use(text(100000 + kLimit + 4)));
    EXPECT_FALSE(use(text(100000)));
}

// Of several statements of one text, the oldest free one comes back, also
// after the cache's index has grown past them.
TEST_P(DbStatementCache, OldestFreeStatementOfATextAfterGrowth)
{
    const char* sql = "SELECT a FROM c ORDER BY a DESC";
    DB_STMT* first = db_prepare(c(), sql);
    DB_STMT* second = db_prepare(c(), sql);
    ASSERT_TRUE(first && second);
    ASSERT_NE(first, second);
    for (int i = 0; i < 300; i++)
        ASSERT_FALSE(use(text(i)));
    db_finish(second);
    db_finish(first);
    DB_STMT* third = db_prepare(c(), sql);
    EXPECT_EQ(third, first);
    DB_STMT* fourth = db_prepare(c(), sql);
    EXPECT_EQ(fourth, second);
    ASSERT_EQ(db_execute(fourth), 0);
    EXPECT_EQ(dbtest::rowsOf(fourth), (Rows{"2", "1"}));
    db_finish(fourth);
    db_finish(third);
}

// Texts that are alike in length, prefix or all but one character each get
// their own statement, first prepared and then out of the cache.
TEST_P(DbStatementCache, AlikeTextsStayApart)
{
    struct Case {
        const char* sql;
        Rows rows;
    } cases[] = {
        {"SELECT b FROM c WHERE a = 1", {"x"}},
        {"SELECT b FROM c WHERE a = 2", {"y"}},
        {"SELECT b FROM c WHERE a = 1 ", {"x"}},
        {"SELECT b FROM c WHERE a = 1 OR a = 2 ORDER BY b", {"x", "y"}},
        {"SELECT b FROM c WHERE a = 1 OR a = 2 ORDER BY b DESC", {"y", "x"}},
        {"SELECT b FROM c WHERE a = 3", {}},
    };
    for (int round = 0; round < 2; round++) {
        for (const Case& k : cases) {
            SCOPED_TRACE(k.sql);
            dbtest::Stmt s(db_prepare(c(), k.sql));
            ASSERT_TRUE(s) << dbtest::errorOf(c());
            EXPECT_EQ(s->cacheEntry->useCount, static_cast<uint64_t>(round));
            ASSERT_EQ(db_execute(s.get()), 0);
            EXPECT_EQ(dbtest::rowsOf(s.get()), k.rows);
        }
    }
    EXPECT_EQ(cached(), 6);
}

QV_ON_BOTH_BACKENDS(DbStatementCache);

} // namespace

} // namespace dbstatementcache_test
