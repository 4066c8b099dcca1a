// The SQLite driver against real database files: connect options and
// pragmas, values of every kind there and back, and portable statements run
// by SQLite itself.

#include "DbTestSupport.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sqlite3.h>
#include <thread>

namespace {

using dbtest::native;
using dbtest::query;
using Rows = std::vector<std::string>;

using DbSqlite = dbtest::SqliteFileTest;

TEST_F(DbSqlite, DefaultPragmas)
{
    EXPECT_EQ(native(c(), "PRAGMA synchronous"), Rows{"1"});
    EXPECT_EQ(native(c(), "PRAGMA journal_mode"), Rows{"truncate"});
    EXPECT_EQ(native(c(), "PRAGMA foreign_keys"), Rows{"1"});
    EXPECT_EQ(native(c(), "PRAGMA busy_timeout"), Rows{"5000"});
    EXPECT_EQ(native(c(), "PRAGMA temp_store"), Rows{"2"}); // memory
}

TEST_F(DbSqlite, ConnectOptions)
{
    struct Case {
        const char* options;
        const char* file; // created by the connect, or null when it fails
        const char* error;
        Rows synchronous;
        Rows journal;
    } cases[] = {
        {"create", "a.db", nullptr, {"1"}, {"truncate"}},
        // In WAL mode only FULL syncs the log at each commit.
        {"journal_mode=WAL,create", "b.db", nullptr, {"2"}, {"wal"}},
        {"journal_mode=WAL,synchronous=1,create", "b1.db", nullptr, {"1"}, {"wal"}},
        {",synchronous=0,,create,journal_mode=MEMORY", "c.db", nullptr, {"0"}, {"memory"}},
        {"synchronous=2,journal_mode=DELETE,create", "d.db", nullptr, {"2"}, {"delete"}},
        {"createdb", nullptr, "unable to open database file", {}, {}},
        {"create,synchronous=3", nullptr, "unsupported value '3' for option 'synchronous' (allowed: 0/1/2)", {}, {}},
        {"create,journal_mode=wal", nullptr,
         "unsupported value 'wal' for option 'journal_mode' (allowed: DELETE/TRUNCATE/PERSIST/MEMORY/WAL/OFF)",
         {},
         {}},
        {"create,cache=1", nullptr, "unknown/unsupported option: 'cache=1'", {}, {}},
        {"create,synchronous=1;DROP TABLE x", nullptr,
         "unsupported value '1;DROP TABLE x' for option 'synchronous' (allowed: 0/1/2)", {}, {}},
    };
    // Numbers the failing cases, failed0.db to failed4.db, so that no attempt finds a file left by
    // an earlier one. That matters for "createdb", whose error depends on the file being absent.
    int n = 0;
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.options);
        std::string path = tmp.file(cs.file ? cs.file : ("failed" + std::to_string(n++) + ".db"));
        DB_CONN* made = db_connect(drv.get(), nullptr, path.c_str(), nullptr, nullptr, cs.options);
        if (!cs.file) {
            EXPECT_EQ(made, nullptr);
            // With no connection to ask, the message is read from the driver handle.
            EXPECT_STREQ(db_drv_error(drv.get()), cs.error);
            continue;
        }
        ASSERT_NE(made, nullptr) << db_drv_error(drv.get());
        // Takes the connection over once it is known not to be null, so that it is closed at the
        // end of this pass, even when a check fails.
        dbtest::Conn owner(made);
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_EQ(native(made, "PRAGMA synchronous"), cs.synchronous);
        EXPECT_EQ(native(made, "PRAGMA journal_mode"), cs.journal);
        // The connection keeps its options whole for later use.
        EXPECT_STREQ(made->options, cs.options);
    }
}

// Row 1 carries limits and awkward values, row 2 a NULL in each column but id. Both go in through
// bound parameters and are read back through the typed getters.
TEST_F(DbSqlite, ValuesRoundTrip)
{
    dbtest::exec(c(), "CREATE TABLE v (id INTEGER AUTO_INCREMENT PRIMARY KEY, i INTEGER, u INTEGER UNSIGNED, "
                      "b BIGINT, ub BIGINT UNSIGNED, f FLOAT, d DOUBLE, s TEXT, dt DATETIME, dec DOUBLE)");
    // The id is left out so that the database assigns it: 1 for the first row, 2 for the second.
    const char* insert = "INSERT INTO v (i, u, b, ub, f, d, s, dt, dec) VALUES (:1, :2, :3, :4, :5, :6, :7, :8, :9)";

    int32_t i = INT32_MIN;
    uint32_t u = UINT32_MAX;
    int64_t b = INT64_MIN;
    // SQLite integers are signed 64-bit, so this value lies beyond INT64_MAX and cannot be stored
    // as a plain integer. It still has to come back exactly.
    uint64_t ub = UINT64_MAX;
    // 1.5 has an exact binary form, so passing through a double and back loses nothing and the
    // test can compare with EXPECT_EQ.
    float f = 1.5f;
    double d = -1e300;
    const char* s = "zwölf \"quoted\" 'single' \\ back";
    DB_TIME dt = {2024, 2, 29, 23, 59, 58};
    // The value 12345 with scale 2 stands for 123.45.
    DB_DECIMAL dec = {12345, 2};
    {
        dbtest::Stmt st(db_prepare(c(), insert));
        ASSERT_TRUE(st) << dbtest::errorOf(c());
        // The order of the adds decides the numbers: the first call fills :1, the ninth :9. They
        // have to follow the column list of the INSERT.
        ASSERT_EQ(db_param_add_int32(st.get(), &i), 0);
        ASSERT_EQ(db_param_add_uint32(st.get(), &u), 0);
        ASSERT_EQ(db_param_add_int64(st.get(), &b), 0);
        ASSERT_EQ(db_param_add_uint64(st.get(), &ub), 0);
        ASSERT_EQ(db_param_add_float(st.get(), &f), 0);
        ASSERT_EQ(db_param_add_double(st.get(), &d), 0);
        ASSERT_EQ(db_param_add_string(st.get(), s), 0);
        ASSERT_EQ(db_param_add_datetime(st.get(), &dt), 0);
        ASSERT_EQ(db_param_add_decimal(st.get(), &dec), 0);
        ASSERT_EQ(db_execute(st.get()), 0) << dbtest::errorOf(c());
        EXPECT_EQ(db_affected_rows(st.get()), 1u);
    }
    // Asked of the connection after the block has let the statement go, so the id must outlive the
    // statement that produced it.
    EXPECT_EQ(db_last_insert_id(c()), 1u);
    {
        // The same statement again, every parameter NULL.
        dbtest::Stmt st(db_prepare(c(), insert));
        ASSERT_TRUE(st);
        // A null pointer binds NULL but still counts as a parameter. Leaving the call out would
        // make the execute fail for a missing parameter.
        ASSERT_EQ(db_param_add_int32(st.get(), nullptr), 0);
        ASSERT_EQ(db_param_add_uint32(st.get(), nullptr), 0);
        ASSERT_EQ(db_param_add_int64(st.get(), nullptr), 0);
        ASSERT_EQ(db_param_add_uint64(st.get(), nullptr), 0);
        ASSERT_EQ(db_param_add_float(st.get(), nullptr), 0);
        ASSERT_EQ(db_param_add_double(st.get(), nullptr), 0);
        ASSERT_EQ(db_param_add_string(st.get(), nullptr), 0);
        ASSERT_EQ(db_param_add_datetime(st.get(), nullptr), 0);
        ASSERT_EQ(db_param_add_decimal(st.get(), nullptr), 0);
        ASSERT_EQ(db_execute(st.get()), 0) << dbtest::errorOf(c());
    }
    EXPECT_EQ(db_last_insert_id(c()), 2u);

    dbtest::Stmt st(db_prepare(c(), "SELECT id, i, u, b, ub, f, d, s, dt, dec FROM v ORDER BY id"));
    ASSERT_TRUE(st);
    ASSERT_EQ(db_execute(st.get()), 0);
    DB_ROW* row = nullptr;
    // The return value tells only success or failure. The end of the result is also a success,
    // with row set to null, so both have to be checked.
    ASSERT_EQ(db_fetchrow(st.get(), &row), 0);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(db_col_get_int32_name(row, "i"), INT32_MIN);
    EXPECT_EQ(db_col_get_uint32_name(row, "u"), UINT32_MAX);
    EXPECT_EQ(db_col_get_int64_name(row, "b"), INT64_MIN);
    EXPECT_EQ(db_col_get_uint64_name(row, "ub"), UINT64_MAX);
    EXPECT_EQ(db_col_get_float_name(row, "f"), 1.5f);
    EXPECT_EQ(db_col_get_double_name(row, "d"), -1e300);
    EXPECT_STREQ(db_col_get_string_name(row, "s"), s);
    DB_TIME got;
    EXPECT_EQ(db_col_get_datetime_name(row, "dt", &got), 0);
    // Comparing the bytes makes a difference in any field count, not just in the ones a test would
    // think to name.
    EXPECT_EQ(memcmp(&got, &dt, sizeof(got)), 0);
    EXPECT_STREQ(db_col_get_string_name(row, "dt"), "2024-02-29 23:59:58");
    // The decimal went into a DOUBLE column, so it comes back as a binary approximation and is
    // compared with a tolerance.
    EXPECT_DOUBLE_EQ(db_col_get_double_name(row, "dec"), 123.45);
    // Called through the driver's function table, with the scale wanted. The stored 123.45 has to
    // become exactly 12345 at scale 2 again; cutting off instead of rounding could give 12344.
    DB_DECIMAL back = drv->funcs.drv_col_get_decimal(row, static_cast<unsigned>(db_col_idx(st.get(), "dec")), 2);
    EXPECT_EQ(back.value, 12345);
    EXPECT_EQ(back.scale, 2);
    EXPECT_EQ(db_col_type_name(row, "i"), DB_COLTYPE_INT);
    EXPECT_EQ(db_col_type_name(row, "d"), DB_COLTYPE_FLOAT);
    EXPECT_EQ(db_col_type_name(row, "s"), DB_COLTYPE_TEXT);
    EXPECT_EQ(db_col_is_null_name(row, "s"), 0);

    ASSERT_EQ(db_fetchrow(st.get(), &row), 0);
    ASSERT_NE(row, nullptr);
    // Starts at 1 because column 0 is the id, which is not NULL in this row.
    for (int col = 1; col < db_col_count(st.get()); col++) {
        SCOPED_TRACE(db_col_name(st.get(), col));
        EXPECT_EQ(db_col_is_null_idx(row, col), 1);
        EXPECT_EQ(db_col_type_idx(row, col), DB_COLTYPE_NULL);
        EXPECT_EQ(db_col_get_string_idx(row, col), nullptr);
        EXPECT_EQ(db_col_get_int64_idx(row, col), 0);
        EXPECT_EQ(db_col_get_double_idx(row, col), 0.0);
        // Puts a real date back into got before the call, so that a year of 0 afterwards shows
        // that the getter cleared it and did not merely leave it alone.
        got = dt;
        EXPECT_EQ(db_col_get_datetime_idx(row, col, &got), -1);
        EXPECT_EQ(got.year, 0u);
    }
    ASSERT_EQ(db_fetchrow(st.get(), &row), 0);
    EXPECT_EQ(row, nullptr);
    // Past the end it stays at the end.
    ASSERT_EQ(db_fetchrow(st.get(), &row), 0);
    EXPECT_EQ(row, nullptr);
}

TEST_F(DbSqlite, ConversionsBetweenStorageClasses)
{
    // The TEXT affinity of v turns numbers into text as they are stored, so 2.5 becomes '2.5',
    // while a blob stays a blob. The integer reads below therefore start from text, except on row
    // 5.
    dbtest::exec(c(), "CREATE TABLE x (k INTEGER, v TEXT)");
    // Storage classes chosen by SQLite's own literals.
    ASSERT_TRUE(native(c(), "INSERT INTO x VALUES (1, 2.5), (2, -2.5), (3, '2024-02-29'), (4, '2024-02-29 10:00'), "
                             "(5, X'00FF41'), (6, '42'), (7, 7), (8, 'abc'), (9, 3.999), (10, 1e30)")
                    .empty());
    dbtest::Stmt st(db_prepare(c(), "SELECT v FROM x ORDER BY k"));
    ASSERT_TRUE(st);
    ASSERT_EQ(db_execute(st.get()), 0);
    // Moves to the next row in order of k, so the checks below must keep the order of the INSERT.
    // It uses EXPECT because the ASSERT macros need a function returning void.
    auto next = [&]() {
        DB_ROW* row = nullptr;
        EXPECT_EQ(db_fetchrow(st.get(), &row), 0);
        EXPECT_NE(row, nullptr);
        return row;
    };
    DB_TIME t;

    DB_ROW* r = next(); // 2.5 as text affinity keeps '2.5' text
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. Truncation, or rounding to even,
    // would give 2 and -2.
    EXPECT_EQ(db_col_get_int32_idx(r, 0), 3);
    EXPECT_EQ(db_col_get_int64_idx(r, 0), 3);
    r = next();
    EXPECT_EQ(db_col_get_int32_idx(r, 0), -3);
    // A negative number read as unsigned wraps modulo 2^32, so -3 reads as 4294967293.
    EXPECT_EQ(db_col_get_uint32_idx(r, 0), static_cast<uint32_t>(-3));
    r = next();
    // A date without a time is accepted and means midnight.
    EXPECT_EQ(db_col_get_datetime_idx(r, 0, &t), 0);
    EXPECT_EQ(t.year, 2024u);
    EXPECT_EQ(t.month, 2u);
    EXPECT_EQ(t.day, 29u);
    EXPECT_EQ(t.hour + t.minute + t.second, 0u);
    r = next();
    // A time without seconds is refused as a whole. The date part is not kept either: the fields
    // are cleared, as the next check shows.
    EXPECT_EQ(db_col_get_datetime_idx(r, 0, &t), -1);
    EXPECT_EQ(t.year + t.month + t.day, 0u);
    r = next(); // blob
    EXPECT_EQ(db_col_type_idx(r, 0), DB_COLTYPE_OTHER);
    EXPECT_EQ(db_col_is_null_idx(r, 0), 0);
    // A null string does not prove that the column is NULL: a blob gives one too, though is_null
    // answers 0. Callers that must tell them apart have to ask for the type or for is_null.
    EXPECT_EQ(db_col_get_string_idx(r, 0), nullptr);
    EXPECT_EQ(db_col_get_int32_idx(r, 0), 0);
    EXPECT_EQ(db_col_get_datetime_idx(r, 0, &t), -1);
    r = next();
    EXPECT_EQ(db_col_get_uint64_idx(r, 0), 42u);
    // Reading the text as a number does not change its reported type.
    EXPECT_EQ(db_col_type_idx(r, 0), DB_COLTYPE_TEXT);
    r = next(); // 7 in a TEXT column is stored as text
    EXPECT_STREQ(db_col_get_string_idx(r, 0), "7");
    r = next();
    // Text that holds no number reads as 0, which the getter alone cannot tell from a stored zero.
    EXPECT_EQ(db_col_get_int32_idx(r, 0), 0);
    EXPECT_EQ(db_col_get_double_idx(r, 0), 0.0);
    r = next();
    EXPECT_EQ(db_col_get_int32_idx(r, 0), 4);
    r = next(); // far beyond 64 bits: no undefined conversion
    // 1e30 does not fit, so the result stops at the largest value of the type asked for, signed or
    // unsigned.
    EXPECT_EQ(db_col_get_int64_idx(r, 0), INT64_MAX);
    EXPECT_EQ(db_col_get_uint64_idx(r, 0), UINT64_MAX);
}

TEST_F(DbSqlite, ColumnsOfUntypedResults)
{
    dbtest::exec(c(), "CREATE TABLE n (a INTEGER, b DOUBLE)");
    ASSERT_TRUE(native(c(), "INSERT INTO n VALUES (7, 2.25)").empty());
    dbtest::Stmt st(db_prepare(c(), "SELECT a AS ID, b FROM n"));
    ASSERT_TRUE(st);
    // The number of columns is not reported until the statement has run; until then the answer is
    // -1, not 0.
    EXPECT_EQ(db_col_count(st.get()), -1);
    ASSERT_EQ(db_execute(st.get()), 0);
    EXPECT_EQ(db_col_count(st.get()), 2);
    EXPECT_STREQ(db_col_name(st.get(), 0), "ID");
    EXPECT_EQ(db_col_name(st.get(), 2), nullptr);
    EXPECT_EQ(db_col_name(st.get(), -1), nullptr);
    // The look-up by name ignores case: the alias ID is found as "id".
    EXPECT_EQ(db_col_idx(st.get(), "id"), 0);
    EXPECT_EQ(db_col_idx(st.get(), "nope"), -1);
    EXPECT_EQ(db_col_idx(st.get(), nullptr), -1);
    DB_ROW* row = nullptr;
    ASSERT_EQ(db_fetchrow(st.get(), &row), 0);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(db_col_get_int32_name(row, "id"), 7);
    EXPECT_EQ(db_col_get_string_name(row, "missing"), nullptr);
    // The row has columns 0 and 1, so 2 and -1 are just outside at either end. Such an index reads
    // as a NULL column would, without an error.
    EXPECT_EQ(db_col_get_int32_idx(row, 2), 0);
    EXPECT_EQ(db_col_get_int32_idx(row, -1), 0);
    EXPECT_EQ(db_col_is_null_idx(row, 2), 1);
    EXPECT_EQ(db_col_type_idx(row, 2), 1);
    EXPECT_STREQ(db_col_get_string_idx(row, 1), "2.25");
    // A null row answers with the defaults.
    EXPECT_EQ(db_col_is_null_idx(nullptr, 0), 1);
    EXPECT_EQ(db_col_type_idx(nullptr, 0), 1);
    EXPECT_EQ(db_col_get_string_name(nullptr, "a"), nullptr);
    EXPECT_EQ(db_col_count(nullptr), -1);
}

// Portable statements as SQLite runs them, on a small fixture.
TEST_F(DbSqlite, PortableStatementsRunOnSqlite)
{
    // The rows are picked for the cases below. Row 2 has a NULL v for the three-valued logic,
    // 'c%d' and 'cxd' differ only where LIKE has its wildcard, and q has one match for id 1, two
    // for 3 and none for 2 and 4.
    for (const char* sql : {
             "CREATE TABLE p (id INTEGER PRIMARY KEY, name VARCHAR(20) NOT NULL, grp INTEGER, v INTEGER)",
             "CREATE TABLE q (pid INTEGER, tag TEXT)",
             "INSERT INTO p (id, name, grp, v) VALUES (1, 'a', 1, 10), (2, 'b', 1, NULL), (3, 'c%d', 2, 30), "
             "(4, 'cxd', 2, 40)",
             "INSERT INTO q (pid, tag) VALUES (1, 'x'), (3, 'y'), (3, 'z')",
         })
        dbtest::exec(c(), sql);

    // Columns of one expected row are joined with '|'. In HAVING, group 1 sums to 10, as SUM skips
    // the NULL, and drops out, while group 2 gives 30 + 40 = 70. LIMIT 1, 2 skips one row and
    // takes two: 4, 3, 2, 1 leaves 3 and 2. The LIKE cases need the translation to supply an
    // escape character, since SQLite's LIKE has none by default.
    struct Case {
        const char* what;
        const char* sql;
        Rows rows;
    } cases[] = {
        {"IF", "SELECT IF(v > 15, 'big', 'small') FROM p ORDER BY id", {"small", "small", "big", "big"}},
        {"CHAR_LENGTH and concatenation", "SELECT CHAR_LENGTH(name || 'xy') FROM p WHERE id = 3", {"5"}},
        {"COALESCE", "SELECT COALESCE(v, -1) FROM p ORDER BY id", {"10", "-1", "30", "40"}},
        {"LIKE escapes with a backslash", "SELECT id FROM p WHERE name LIKE 'c\\%d'", {"3"}},
        {"NOT LIKE escapes alike", "SELECT id FROM p WHERE name NOT LIKE 'c\\%d' ORDER BY id", {"1", "2", "4"}},
        {"IS UNKNOWN", "SELECT id FROM p WHERE (v > 15) IS UNKNOWN", {"2"}},
        {"IS NOT UNKNOWN", "SELECT id FROM p WHERE (v > 15) IS NOT UNKNOWN ORDER BY id", {"1", "3", "4"}},
        {"IS TRUE", "SELECT id FROM p WHERE (v > 15) IS TRUE ORDER BY id", {"3", "4"}},
        {"IN subquery", "SELECT name FROM p WHERE id IN (SELECT pid FROM q) ORDER BY name", {"a", "c%d"}},
        {"NOT IN list", "SELECT id FROM p WHERE id NOT IN (1, 2)", {"3", "4"}},
        {"LEFT JOIN and GROUP BY", "SELECT p.id, COUNT(q.tag) FROM p LEFT JOIN q ON q.pid = p.id GROUP BY p.id",
         {"1|1", "2|0", "3|2", "4|0"}},
        {"HAVING", "SELECT grp, SUM(v) FROM p GROUP BY grp HAVING SUM(v) > 20", {"2|70"}},
        {"UNION, ORDER BY, comma LIMIT", "SELECT id FROM p UNION SELECT pid FROM q ORDER BY id DESC LIMIT 1, 2",
         {"3", "2"}},
        {"subquery in FROM", "SELECT s.n FROM (SELECT COUNT(*) AS n FROM q) AS s", {"3"}},
        {"DISTINCT and arithmetic", "SELECT DISTINCT grp * 10 + 1 FROM p ORDER BY grp", {"11", "21"}},
        {"literal next to a same-named column", "SELECT id FROM p WHERE name = 'a'", {"1"}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        EXPECT_EQ(query(c(), cs.sql), cs.rows) << cs.sql;
    }
}

// SQLite reads "a" as the column a when there is one: a double-quoted
// literal would compare b with column a and match nothing.
TEST_F(DbSqlite, LiteralIsNeverAColumnName)
{
    dbtest::exec(c(), "CREATE TABLE t (a TEXT, b TEXT)");
    dbtest::exec(c(), "INSERT INTO t (a, b) VALUES ('x', 'a')");
    EXPECT_EQ(query(c(), "SELECT b FROM t WHERE b = 'a'"), Rows{"a"});
    // In the SQL text a backslash before a quote escapes it and disappears, while one before a
    // space stays in the value. SQLite itself knows only the doubled quote, so the literal has to
    // be rewritten for it.
    dbtest::exec(c(), "INSERT INTO t (a, b) VALUES ('it\\'s', 'say \"hi\" \\ ok')");
    EXPECT_EQ(query(c(), "SELECT a, b FROM t WHERE a = 'it\\'s'"), Rows{"it's|say \"hi\" \\ ok"});
}

TEST_F(DbSqlite, ChangingStatements)
{
    dbtest::exec(c(), "CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, v INTEGER DEFAULT 5)");
    dbtest::exec(c(), "INSERT INTO t (v) VALUES (1), (2), (3), (4)");
    // After an INSERT of several rows the id is that of the last row, 4, not of the first.
    EXPECT_EQ(db_last_insert_id(c()), 4u);

    dbtest::Stmt up(db_prepare(c(), "UPDATE t SET v = v + :1 WHERE v >= :2"));
    ASSERT_TRUE(up);
    int32_t add = 10, from = 3;
    ASSERT_EQ(db_param_add_int32(up.get(), &add), 0);
    ASSERT_EQ(db_param_add_int32(up.get(), &from), 0);
    ASSERT_EQ(db_execute(up.get()), 0);
    // The rows with 3 and 4 match and become 13 and 14, leaving 1, 2, 13, 14 for the DELETE below.
    EXPECT_EQ(db_affected_rows(up.get()), 2u);
    up.reset();

    // Of 14, 13 and 2, the two largest go, which leaves 1 and 2. Dropping the ORDER BY could
    // remove the 2 instead. SQLite accepts ORDER BY and LIMIT here only when built with an extra
    // option.
    dbtest::exec(c(), "DELETE FROM t WHERE v > 1 ORDER BY v DESC LIMIT 2");
    EXPECT_EQ(query(c(), "SELECT v FROM t ORDER BY id"), (Rows{"1", "2"}));
    dbtest::exec(c(), "UPDATE t SET v = 0 LIMIT 1");
    EXPECT_EQ(query(c(), "SELECT COUNT(*) FROM t WHERE v = 0"), Rows{"1"});
    dbtest::exec(c(), "INSERT INTO t (id) VALUES (9)");
    EXPECT_EQ(query(c(), "SELECT v FROM t WHERE id = 9"), Rows{"5"});
}

TEST_F(DbSqlite, SchemaStatements)
{
    dbtest::exec(c(), "CREATE TABLE IF NOT EXISTS parent (id BIGINT PRIMARY KEY, name VARCHAR(10))");
    // The table exists, so this shorter definition must change nothing. The INSERT into parent
    // below still uses the name column.
    dbtest::exec(c(), "CREATE TABLE IF NOT EXISTS parent (id BIGINT PRIMARY KEY)");
    dbtest::exec(c(), "CREATE TABLE child (id INTEGER, pid BIGINT, FOREIGN KEY (pid) REFERENCES parent (id) ON "
                      "DELETE CASCADE)");
    dbtest::exec(c(), "CREATE UNIQUE INDEX IF NOT EXISTS ci ON child (id)");
    dbtest::exec(c(), "CREATE UNIQUE INDEX IF NOT EXISTS ci ON child (id)");
    dbtest::exec(c(), "CREATE INDEX cp ON child (pid)");
    dbtest::exec(c(), "INSERT INTO parent (id, name) VALUES (1, 'p')");
    // The parent row has to be there first: with foreign keys enforced, these rows would be
    // refused otherwise.
    dbtest::exec(c(), "INSERT INTO child (id, pid) VALUES (10, 1), (11, 1)");

    // foreign_keys is on: the cascade runs, and a dangling key is refused.
    dbtest::exec(c(), "DELETE FROM parent WHERE id = 1");
    EXPECT_EQ(query(c(), "SELECT COUNT(*) FROM child"), Rows{"0"});
    {
        dbtest::Stmt st(db_prepare(c(), "INSERT INTO child (id, pid) VALUES (12, 99)"));
        ASSERT_TRUE(st);
        // Preparing succeeds, because the key is checked only when the row is written.
        EXPECT_EQ(db_execute(st.get()), -1);
        EXPECT_EQ(dbtest::errorOf(c()), "FOREIGN KEY constraint failed");
    }

    dbtest::exec(c(), "ALTER TABLE child ADD COLUMN note TEXT DEFAULT 'n'");
    dbtest::exec(c(), "ALTER TABLE child RENAME kid");
    // The index followed its table through the rename. SQLite's own DROP INDEX takes no ON clause,
    // so that part must not reach it. The repeat finds no index and still succeeds.
    dbtest::exec(c(), "DROP INDEX IF EXISTS cp ON kid");
    dbtest::exec(c(), "DROP INDEX IF EXISTS cp ON kid");
    // The list also shows how parent was created: a primary key declared BIGINT would make SQLite
    // add an automatic index here, while INTEGER PRIMARY KEY needs none.
    EXPECT_EQ(native(c(), "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"), Rows{"ci"});
    dbtest::exec(c(), "DROP TABLE kid");
    dbtest::exec(c(), "DROP TABLE IF EXISTS kid");
    EXPECT_EQ(native(c(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), Rows{"parent"});
}

TEST_F(DbSqlite, ParametersAreBoundByNumber)
{
    dbtest::exec(c(), "CREATE TABLE t (a INTEGER, b INTEGER)");
    dbtest::Stmt ins(db_prepare(c(), "INSERT INTO t (b, a) VALUES (:2, :1)"));
    ASSERT_TRUE(ins);
    // SQLite's numbered form ?N keeps the link between number and value. With plain question
    // marks, the first value would land in b.
    EXPECT_STREQ(db_get_sql(ins.get()), "INSERT INTO t  ( b, a) VALUES ( ?2, ?1)");
    int32_t one = 1, two = 2;
    ASSERT_EQ(db_param_add_int32(ins.get(), &one), 0);
    ASSERT_EQ(db_param_add_int32(ins.get(), &two), 0);
    ASSERT_EQ(db_execute(ins.get()), 0);
    ins.reset();
    EXPECT_EQ(query(c(), "SELECT a, b FROM t"), Rows{"1|2"});

    // A parameter used twice, and a skipped number.
    dbtest::Stmt sel(db_prepare(c(), "SELECT :2 + a + :2 FROM t"));
    ASSERT_TRUE(sel);
    // The statement has no :1, yet a value must be added for it, because :2 is the second one
    // added. The result is 5 + 1 + 5 = 11.
    int64_t ignored = 100, used = 5;
    ASSERT_EQ(db_param_add_int64(sel.get(), &ignored), 0);
    ASSERT_EQ(db_param_add_int64(sel.get(), &used), 0);
    ASSERT_EQ(db_execute(sel.get()), 0);
    EXPECT_EQ(dbtest::rowsOf(sel.get()), Rows{"11"});
}

TEST_F(DbSqlite, ParameterCountErrors)
{
    dbtest::exec(c(), "CREATE TABLE t (a INTEGER, b INTEGER)");
    int32_t v = 1;
    {
        dbtest::Stmt st(db_prepare(c(), "SELECT a FROM t WHERE a = :1 AND b = :2"));
        ASSERT_TRUE(st);
        ASSERT_EQ(db_param_add_int32(st.get(), &v), 0);
        // A refused execute leaves the statement usable, with the parameter already added still in
        // place. One more completes it, and a third is refused without spoiling the two.
        EXPECT_EQ(db_execute(st.get()), -1);
        EXPECT_EQ(dbtest::errorOf(c()), "Missing SQL parameters (1 of 2 parameters provided)");
        ASSERT_EQ(db_param_add_int32(st.get(), &v), 0);
        EXPECT_EQ(db_param_add_int32(st.get(), &v), -1);
        EXPECT_EQ(dbtest::errorOf(c()), "Unexpected SQL parameter (2 parameters expected)");
        EXPECT_EQ(db_execute(st.get()), 0);
    }
    {
        // Back from the cache, the statement expects its parameters anew.
        dbtest::Stmt st(db_prepare(c(), "SELECT a FROM t WHERE a = :1 AND b = :2"));
        ASSERT_TRUE(st);
        // The block above had to end first to give its statement back. The count of 0 shows that
        // its two values did not come along.
        EXPECT_EQ(db_execute(st.get()), -1);
        EXPECT_EQ(dbtest::errorOf(c()), "Missing SQL parameters (0 of 2 parameters provided)");
    }
}

TEST_F(DbSqlite, ExecutingAgainStartsOver)
{
    dbtest::exec(c(), "CREATE TABLE t (a INTEGER)");
    dbtest::exec(c(), "INSERT INTO t (a) VALUES (1), (2), (3)");
    dbtest::Stmt st(db_prepare(c(), "SELECT a FROM t ORDER BY a"));
    ASSERT_TRUE(st);
    ASSERT_EQ(db_execute(st.get()), 0);
    DB_ROW* row = nullptr;
    ASSERT_EQ(db_fetchrow(st.get(), &row), 0);
    // Runs again with one row read and two still waiting. The rows must start from 1 again, not go
    // on from 2.
    ASSERT_EQ(db_execute(st.get()), 0);
    EXPECT_EQ(dbtest::rowsOf(st.get()), (Rows{"1", "2", "3"}));
}

TEST_F(DbSqlite, DriverErrorsReachTheConnection)
{
    // SQLite looks tables up while preparing, so this fails before there is a statement, and the
    // connection holds the message. The NOT NULL violation below appears only on execution.
    EXPECT_EQ(db_prepare(c(), "SELECT a FROM nowhere"), nullptr);
    EXPECT_EQ(dbtest::errorOf(c()), "no such table: nowhere");
    dbtest::exec(c(), "CREATE TABLE u (a INTEGER NOT NULL)");
    dbtest::Stmt st(db_prepare(c(), "INSERT INTO u (a) VALUES (NULL)"));
    ASSERT_TRUE(st);
    EXPECT_EQ(db_execute(st.get()), -1);
    EXPECT_EQ(dbtest::errorOf(c()), "NOT NULL constraint failed: u.a");
}

TEST_F(DbSqlite, WalAllowsReadersBesideAWriter)
{
    dbtest::Conn w = dbtest::openDb(drv.get(), tmp.file("wal.db"), "journal_mode=WAL,create");
    ASSERT_TRUE(w);
    dbtest::exec(w.get(), "CREATE TABLE t (a INTEGER)");
    dbtest::exec(w.get(), "INSERT INTO t (a) VALUES (1)");
    // Opened without "create", which works because the first connection has already made the file.
    dbtest::Conn r = dbtest::openDb(drv.get(), tmp.file("wal.db"), "journal_mode=WAL");
    ASSERT_TRUE(r);
    ASSERT_EQ(db_begin(w.get()), 0) << dbtest::errorOf(w.get());
    dbtest::exec(w.get(), "INSERT INTO t (a) VALUES (2)");
    // The reader sees the last commit at once, without waiting for the lock.
    EXPECT_EQ(query(r.get(), "SELECT COUNT(*) FROM t"), Rows{"1"});
    ASSERT_EQ(db_commit(w.get()), 0);
    EXPECT_EQ(query(r.get(), "SELECT COUNT(*) FROM t"), Rows{"2"});
    // The log file stays beside the database while connections are open; SQLite normally removes
    // it when the last one closes.
    EXPECT_TRUE(std::filesystem::exists(tmp.file("wal.db-wal")));
    // A connection that asks for no journal mode keeps the WAL mode another
    // connection holds, and with it the sync of every commit.
    dbtest::Conn other = dbtest::openDb(drv.get(), tmp.file("wal.db"), "create");
    ASSERT_TRUE(other);
    // On a new file "create" alone gives truncate and synchronous 1, as in ConnectOptions. Here
    // the file is already in WAL mode, so the defaults follow the mode found: wal and 2.
    EXPECT_EQ(native(other.get(), "PRAGMA journal_mode"), Rows{"wal"});
    EXPECT_EQ(native(other.get(), "PRAGMA synchronous"), Rows{"2"});
}

// A connection opened while another holds the file's lock waits for it in
// its connect, where the journal mode is set, as every statement waits.
TEST_F(DbSqlite, ConnectWaitsForALockHeldByAnotherConnection)
{
    dbtest::Conn w = dbtest::openDb(drv.get(), tmp.file("busy.db"), "create");
    ASSERT_TRUE(w);
    dbtest::exec(w.get(), "CREATE TABLE t (a INTEGER)");
    // Exclusive: the other connection cannot even read, and so waits (an
    // upgrade past a reserved lock would be refused at once instead).
    native(w.get(), "BEGIN EXCLUSIVE");
    dbtest::exec(w.get(), "INSERT INTO t (a) VALUES (1)");
    // Commits after 300 ms, well within the 5000 ms busy timeout, while the main thread is held up
    // in the connect below. The main thread leaves w alone until the join.
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        native(w.get(), "COMMIT");
    });
    dbtest::Conn r = dbtest::openDb(drv.get(), tmp.file("busy.db"), "journal_mode=WAL");
    // Joins before the ASSERT: a failed ASSERT returns from the test, and destroying a thread that
    // is still joinable would end the whole program.
    holder.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(native(r.get(), "PRAGMA journal_mode"), Rows{"wal"});
    EXPECT_EQ(query(r.get(), "SELECT COUNT(*) FROM t"), Rows{"1"});
}

} // namespace
