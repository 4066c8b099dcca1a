// The portable SQL dialect: what the parser accepts and how it fails, the
// parameter accounting, and the text each driver is given.

#include "DB/db_internal.h"
#include "DB/sql/sql_parser.h"
#include "DbTestSupport.h"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

// What one call of parse() yields. On failure only rc and error are filled, so params and
// placeholders keep -1, which cannot be mistaken for a statement with no parameters. In map,
// element 0 is the number of placeholders written and the elements after it are the parameter
// numbers in the order of the output.
struct Parsed {
    int rc = -1;
    std::string error;
    std::string generic;
    std::vector<unsigned> map;
    int params = -1;
    int placeholders = -1;
};

// Parses and writes with the generic writer, collecting the placeholder map.
Parsed parse(const std::string& sql)
{
    Parsed out;
    // Each call has a parser of its own. Everything the tests look at is copied into out before
    // sqlParserFree() releases it, the error text included.
    qvdb::SqlParser* p = qvdb::sqlParserCreate();
    out.rc = qvdb::sqlParse(p, sql.c_str(), sql.size());
    if (out.rc != 0) {
        out.error = qvdb::sqlParserError(p);
    } else {
        out.params = qvdb::sqlParserParamCount(p);
        out.placeholders = qvdb::sqlParserPlaceholderCount(p);
        // One element more than there are placeholders, because element 0 holds the count. The
        // zeros make a statement without parameters come out as {0}.
        std::vector<unsigned> map(static_cast<size_t>(out.placeholders) + 1, 0);
        DB_BUFFER buf = {nullptr, 0, 0};
        // Null as the first two arguments selects the generic writer. EXPECT is used since ASSERT
        // returns without a value and cannot stand in a function that returns Parsed; it also lets
        // the two free calls below run.
        EXPECT_EQ(qvdb::translateNode(nullptr, nullptr, &buf, qvdb::sqlParserRoot(p), map.data()), 0);
        // The buffer stays null until something is appended, and a std::string must not be built
        // from a null pointer.
        out.generic = buf.data ? buf.data : "";
        free(buf.data);
        // Keeps the count and as many entries as the writer says it wrote, not the size worked out
        // from the parser. If the two disagree, the comparison of whole vectors in
        // ParameterAccounting shows it.
        out.map.assign(map.begin(), map.begin() + 1 + map[0]);
    }
    qvdb::sqlParserFree(p);
    return out;
}

// Runs a statement through db_translate(), the full path from text to text. A null drv gives the
// generic text, a loaded driver gives its own. The failure marker equals no expected text in the
// table, so a failed translation shows up as an ordinary mismatch.
std::string translated(DB_DRV* drv, const std::string& sql)
{
    char* out = nullptr;
    if (db_translate(drv, sql.c_str(), &out) != 0)
        return "<failed>";
    std::string s = out;
    // The text is allocated for the caller, who releases it with free(); s holds a copy by then.
    free(out);
    return s;
}

// One statement with the text expected from each writer. The texts are compared byte for byte,
// spacing included: the writers put a blank after many opening parentheses, so COUNT(*) is
// expected as COUNT( *).
struct TranslationCase {
    const char* what;
    const char* sql;
    const char* generic;
    const char* sqlite;
};

// Rows are name, input, generic text, SQLite text. The backslashes are doubled for C++ as well:
// the escaped quote row feeds 'it\'s' to the parser, which stores it's; the generic writer then
// puts it in double quotes, and SQLite gets 'it''s'. The generic writer doubles a double quote
// inside a literal, SQLite a single one. ParsesInParallel also walks this table, so each row added
// here has to translate on the SQLite driver.
const TranslationCase kTranslations[] = {
    {"lower-case keywords, parameter", "select a from t where b = :1", "SELECT a FROM t WHERE b = ?",
     "SELECT a FROM t WHERE b = ?1"},
    {"comma LIMIT writes the row count first", "SELECT a FROM t LIMIT :1, :2", "SELECT a FROM t LIMIT ? OFFSET ?",
     "SELECT a FROM t LIMIT ?2 OFFSET ?1"},
    {"LIMIT OFFSET", "SELECT a FROM t LIMIT 5 OFFSET 10", "SELECT a FROM t LIMIT 5 OFFSET 10",
     "SELECT a FROM t LIMIT 5 OFFSET 10"},
    // SQLite's write transaction holds the database's lock from its BEGIN.
    {"FOR UPDATE locks the rows read, on SQLite nothing to add",
     "SELECT a FROM t WHERE b = :1 ORDER BY a LIMIT 1 for\n update", "SELECT a FROM t WHERE b = ? ORDER BY a ASC LIMIT 1 FOR UPDATE",
     "SELECT a FROM t WHERE b = ?1 ORDER BY a ASC LIMIT 1"},
    {"COUNT(*)", "SELECT COUNT(*) FROM t", "SELECT COUNT( *) FROM t", "SELECT COUNT( *) FROM t"},
    {"COUNT(DISTINCT)", "SELECT COUNT(DISTINCT a) FROM t", "SELECT COUNT(DISTINCT  a) FROM t",
     "SELECT COUNT(DISTINCT  a) FROM t"},
    {"COUNT(*) over the whole result", "SELECT a, COUNT(*) OVER () AS n FROM t ORDER BY a LIMIT 5",
     "SELECT a, COUNT( *) OVER () AS n FROM t ORDER BY a ASC LIMIT 5",
     "SELECT a, COUNT( *) OVER () AS n FROM t ORDER BY a ASC LIMIT 5"},
    {"one named query read twice", "WITH r AS (SELECT a FROM t WHERE b = :1) SELECT a, (SELECT COUNT(*) FROM r) AS n FROM r",
     "WITH r AS (SELECT a FROM t WHERE b = ?) SELECT a, (SELECT COUNT( *) FROM r) AS n FROM r",
     "WITH r AS (SELECT a FROM t WHERE b = ?1) SELECT a, (SELECT COUNT( *) FROM r) AS n FROM r"},
    {"other aggregates", "SELECT MAX(a), MIN(a), SUM(ALL a), AVG(a) FROM t",
     "SELECT MAX( a), MIN( a), SUM(ALL  a), AVG( a) FROM t", "SELECT MAX( a), MIN( a), SUM(ALL  a), AVG( a) FROM t"},
    {"sort key without direction is ASC", "SELECT a FROM t ORDER BY a DESC, b", "SELECT a FROM t ORDER BY a DESC, b ASC",
     "SELECT a FROM t ORDER BY a DESC, b ASC"},
    {"double quotes inside a literal", "SELECT 'say \"hi\"' FROM t", "SELECT \"say \"\"hi\"\"\" FROM t",
     "SELECT 'say \"hi\"' FROM t"},
    {"escaped single quote", "SELECT 'it\\'s' FROM t", "SELECT \"it's\" FROM t", "SELECT 'it''s' FROM t"},
    {"backslash kept, line feed and tab escapes", "SELECT 'a\\\\b\\n\\t' FROM t", "SELECT \"a\\\\b\n\t\" FROM t",
     "SELECT 'a\\\\b\n\t' FROM t"},
    {"RENAME gains TO", "ALTER TABLE t RENAME u", "ALTER TABLE t RENAME TO u", "ALTER TABLE t RENAME TO u"},
    {"ADD without COLUMN", "ALTER TABLE t ADD c TINYINT UNSIGNED DEFAULT 0 NOT NULL",
     "ALTER TABLE t ADD COLUMN c TINYINT UNSIGNED DEFAULT 0 NOT NULL",
     "ALTER TABLE t ADD COLUMN c TINYINT UNSIGNED DEFAULT 0 NOT NULL"},
    {"LEFT OUTER JOIN keeps both words", "SELECT a FROM t LEFT OUTER JOIN u ON t.id = u.id",
     "SELECT a FROM t LEFT OUTER JOIN u ON t.id = u.id", "SELECT a FROM t LEFT OUTER JOIN u ON t.id = u.id"},
    {"chained joins", "SELECT a FROM t INNER JOIN u ON t.id = u.id RIGHT JOIN v ON v.id = t.id",
     "SELECT a FROM t INNER JOIN u ON t.id = u.id RIGHT JOIN v ON v.id = t.id",
     "SELECT a FROM t INNER JOIN u ON t.id = u.id RIGHT JOIN v ON v.id = t.id"},
    {"parentheses around a join are dropped", "SELECT a FROM (t JOIN u ON t.id = u.id)",
     "SELECT a FROM t JOIN u ON t.id = u.id", "SELECT a FROM t JOIN u ON t.id = u.id"},
    {"parentheses around a table list stay", "SELECT a FROM (t, u)", "SELECT a FROM ( t, u)",
     "SELECT a FROM ( t, u)"},
    {"NOT before a comparison", "SELECT a FROM t WHERE NOT a = 1", "SELECT a FROM t WHERE NOT a = 1",
     "SELECT a FROM t WHERE NOT a = 1"},
    {"IS NOT TRUE", "SELECT a FROM t WHERE (a = 1) IS NOT TRUE", "SELECT a FROM t WHERE ( a = 1) IS NOT TRUE",
     "SELECT a FROM t WHERE ( a = 1) IS NOT TRUE"},
    {"IS UNKNOWN is IS NULL on SQLite", "SELECT a FROM t WHERE (a = 1) IS UNKNOWN",
     "SELECT a FROM t WHERE ( a = 1) IS UNKNOWN", "SELECT a FROM t WHERE ( a = 1) IS NULL"},
    {"IS NOT UNKNOWN is IS NOT NULL on SQLite", "SELECT a FROM t WHERE (a = 1) IS NOT UNKNOWN",
     "SELECT a FROM t WHERE ( a = 1) IS NOT UNKNOWN", "SELECT a FROM t WHERE ( a = 1) IS NOT NULL"},
    {"IS NULL, IS NOT NULL", "SELECT a FROM t WHERE b IS NULL OR c IS NOT NULL",
     "SELECT a FROM t WHERE b IS NULL OR c IS NOT NULL", "SELECT a FROM t WHERE b IS NULL OR c IS NOT NULL"},
    {"LIKE gets an escape character on SQLite", "SELECT a FROM t WHERE a LIKE 'x%'",
     "SELECT a FROM t WHERE a LIKE \"x%\"", "SELECT a FROM t WHERE a LIKE 'x%' ESCAPE '\\'"},
    {"NOT LIKE as well", "SELECT a FROM t WHERE a NOT LIKE 'x%'", "SELECT a FROM t WHERE a NOT LIKE \"x%\"",
     "SELECT a FROM t WHERE a NOT LIKE 'x%' ESCAPE '\\'"},
    {"NOT IN across a line feed", "SELECT a FROM t WHERE a NOT\n IN (1, 2) AND b IN (SELECT b FROM u)",
     "SELECT a FROM t WHERE a NOT IN ( 1, 2) AND b IN (SELECT b FROM u)",
     "SELECT a FROM t WHERE a NOT IN ( 1, 2) AND b IN (SELECT b FROM u)"},
    {"concatenation", "SELECT a || b || 'c' FROM t", "SELECT a ||  b ||  \"c\" FROM t",
     "SELECT a ||  b ||  'c' FROM t"},
    {"IF becomes CASE on SQLite", "SELECT IF(a > 1, 'x', 'y') FROM t", "SELECT IF( a > 1,  \"x\",  \"y\") FROM t",
     "SELECT CASE WHEN  a > 1 THEN  'x' ELSE  'y' END  FROM t"},
    {"CHAR_LENGTH becomes LENGTH on SQLite", "SELECT CHARACTER_LENGTH(a || b) FROM t",
     "SELECT CHAR_LENGTH( a ||  b) FROM t", "SELECT LENGTH( a ||  b) FROM t"},
    {"COALESCE and alias", "SELECT COALESCE(a, b, 0) AS x FROM t", "SELECT COALESCE( a, b, 0) AS x FROM t",
     "SELECT COALESCE( a, b, 0) AS x FROM t"},
    {"qualified names, implicit aliases", "SELECT t.*, u.a ua FROM s.t, u WHERE t.id = u.id",
     "SELECT t.*, u.a AS ua FROM s.t, u WHERE t.id = u.id", "SELECT t.*, u.a AS ua FROM s.t, u WHERE t.id = u.id"},
    {"GROUP BY, HAVING", "SELECT a, COUNT(*) FROM t GROUP BY a, b HAVING COUNT(*) > 1",
     "SELECT a, COUNT( *) FROM t GROUP BY a, b HAVING COUNT( *) > 1",
     "SELECT a, COUNT( *) FROM t GROUP BY a, b HAVING COUNT( *) > 1"},
    {"UNION with ORDER BY and LIMIT", "SELECT a FROM t UNION SELECT b FROM u ORDER BY a LIMIT 5",
     "SELECT a FROM t UNION SELECT b FROM u ORDER BY a ASC LIMIT 5",
     "SELECT a FROM t UNION SELECT b FROM u ORDER BY a ASC LIMIT 5"},
    {"subquery in FROM", "SELECT a FROM (SELECT a FROM t ORDER BY a LIMIT 1) AS s",
     "SELECT a FROM (SELECT a FROM t ORDER BY a ASC LIMIT 1) AS s",
     "SELECT a FROM (SELECT a FROM t ORDER BY a ASC LIMIT 1) AS s"},
    {"arithmetic and negative numbers", "SELECT DISTINCT a - 1 * (b + -2) FROM t WHERE c <> 3 AND d >= :1",
     "SELECT DISTINCT a - 1 * ( b + -2) FROM t WHERE c <> 3 AND d >= ?",
     "SELECT DISTINCT a - 1 * ( b + -2) FROM t WHERE c <> 3 AND d >= ?1"},
    {"white space of every kind", "SELECT\ta\n  FROM t", "SELECT a FROM t", "SELECT a FROM t"},
    {"INSERT with columns and rows", "INSERT INTO t (a, b) VALUES (:1, 'x'), (2, NULL)",
     "INSERT INTO t  ( a, b) VALUES ( ?, \"x\"), ( 2, NULL)", "INSERT INTO t  ( a, b) VALUES ( ?1, 'x'), ( 2, NULL)"},
    {"INSERT from a query", "INSERT INTO t SELECT a FROM u", "INSERT INTO t SELECT a FROM u",
     "INSERT INTO t SELECT a FROM u"},
    {"UPDATE", "UPDATE t SET a = :1, b = NULL WHERE id = :2 LIMIT 1", "UPDATE t SET a= ?, b= NULL WHERE id = ? LIMIT 1",
     "UPDATE t SET a= ?1, b= NULL WHERE id = ?2 LIMIT 1"},
    {"DELETE with ORDER BY and LIMIT", "DELETE FROM t WHERE a = 1 ORDER BY b DESC LIMIT 10",
     "DELETE FROM t WHERE a = 1 ORDER BY b DESC LIMIT 10", "DELETE FROM t WHERE a = 1 ORDER BY b DESC LIMIT 10"},
    {"BEGIN takes the write lock on SQLite", "BEGIN", "BEGIN", "BEGIN IMMEDIATE"},
    {"COMMIT", "commit", "COMMIT", "COMMIT"},
    {"ROLLBACK", "ROLLBACK", "ROLLBACK", "ROLLBACK"},
    {"auto-increment key", "CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY)",
     "CREATE TABLE t ( id BIGINT AUTO_INCREMENT PRIMARY KEY)",
     "CREATE TABLE t ( id INTEGER PRIMARY KEY AUTOINCREMENT)"},
    {"BIGINT key becomes the row id", "CREATE TABLE t (id BIGINT PRIMARY KEY NOT NULL)",
     "CREATE TABLE t ( id BIGINT PRIMARY KEY NOT NULL)", "CREATE TABLE t ( id INTEGER PRIMARY KEY NOT NULL)"},
    {"columns, defaults, key constraint",
     "CREATE TABLE IF NOT EXISTS t (id INTEGER UNSIGNED NOT NULL, name VARCHAR(20) DEFAULT 'x', PRIMARY KEY (id))",
     "CREATE TABLE IF NOT EXISTS t ( id INTEGER UNSIGNED NOT NULL, name VARCHAR( 20) DEFAULT \"x\", PRIMARY KEY ( id))",
     "CREATE TABLE IF NOT EXISTS t ( id INTEGER UNSIGNED NOT NULL, name VARCHAR( 20) DEFAULT 'x', PRIMARY KEY ( id))"},
    {"foreign key",
     "CREATE TABLE c (id INTEGER, p INTEGER, d DATETIME DEFAULT NULL, FOREIGN KEY (p) REFERENCES t (id) ON DELETE SET NULL)",
     "CREATE TABLE c ( id INTEGER, p INTEGER, d DATETIME DEFAULT NULL, FOREIGN KEY ( p) REFERENCES  t ( id ) ON DELETE "
     "SET NULL)",
     "CREATE TABLE c ( id INTEGER, p INTEGER, d DATETIME DEFAULT NULL, FOREIGN KEY ( p) REFERENCES  t ( id ) ON DELETE "
     "SET NULL)"},
    {"DROP TABLE", "DROP TABLE IF EXISTS t", "DROP TABLE IF EXISTS t", "DROP TABLE IF EXISTS t"},
    {"DROP INDEX loses its table on SQLite", "DROP INDEX IF EXISTS i ON t", "DROP INDEX IF EXISTS i ON t",
     "DROP INDEX IF EXISTS i"},
    {"CREATE UNIQUE INDEX IF NOT EXISTS", "CREATE UNIQUE INDEX IF NOT EXISTS i ON t (a, b)",
     "CREATE UNIQUE INDEX IF NOT EXISTS i ON t ( a, b)", "CREATE UNIQUE INDEX IF NOT EXISTS i ON t ( a, b)"},
    {"CREATE INDEX", "CREATE INDEX i ON t (a)", "CREATE INDEX i ON t ( a)", "CREATE INDEX i ON t ( a)"},
    {"an index column without case", "CREATE INDEX i ON t (a, b COLLATE nocase)",
     "CREATE INDEX i ON t ( a, b COLLATE NOCASE)", "CREATE INDEX i ON t ( a, b COLLATE NOCASE)"},
};

TEST(SqlDialect, TranslatesForEachDriver)
{
    dbtest::Drv sqlite = dbtest::loadDriver();
    // Going on without a driver would mislead: a null pointer selects the generic writer, and the
    // SQLite column would be compared with generic text.
    ASSERT_TRUE(sqlite);
    for (const auto& c : kTranslations) {
        // Names the row in each failure reported from the loop body. The checks are EXPECTs, so
        // one bad row does not hide the others.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(translated(nullptr, c.sql), c.generic) << c.sql;
        EXPECT_EQ(translated(sqlite.get(), c.sql), c.sqlite) << c.sql;
    }
}

// A statement that must be refused, with the complete message. The token names and the "expecting"
// lists are part of the text, so a change to the grammar can alter a message here even where the
// statement is still refused.
struct ErrorCase {
    const char* what;
    const char* sql;
    const char* error;
};

// Two kinds of message meet here: the "syntax error" texts, which name the unexpected token, and
// short texts about a character, a literal or a parameter number. Blanks can decide the outcome:
// a-1 is read as the name a followed by the number -1 and fails, while a - 1 in the table above is
// a subtraction. Likewise 'it''s' is the literal 'it' followed by a second literal 's', hence the
// unexpected TKSTRING.
const ErrorCase kErrors[] = {
    {"doubled quote ends the literal", "SELECT 'it''s' FROM t", "syntax error, unexpected TKSTRING, expecting TKFROM"},
    {"missing table", "SELECT a FROM", "syntax error, unexpected end of file, expecting TKIDENTIFIER or '('"},
    {"DELETE ORDER BY without LIMIT", "DELETE FROM t ORDER BY a",
     "syntax error, unexpected end of file, expecting TKLIMIT"},
    {"minus glued to a digit is a number", "SELECT a FROM t WHERE a-1 = 0", "syntax error, unexpected TKNUMBER"},
    {"no IF NOT EXISTS without UNIQUE", "CREATE INDEX IF NOT EXISTS i ON t (a)",
     "syntax error, unexpected TKIF, expecting TKIDENTIFIER"},
    {"no other collation", "CREATE INDEX i ON t (a COLLATE BINARY)",
     "syntax error, unexpected TKIDENTIFIER, expecting TKNOCASE"},
    {"COLLATE only in an index", "SELECT a FROM t ORDER BY a COLLATE NOCASE",
     "syntax error, unexpected TKCOLLATE, expecting end of file"},
    {"TO is an identifier", "ALTER TABLE t RENAME TO u", "syntax error, unexpected TKIDENTIFIER, expecting end of file"},
    {"no decimal fractions", "SELECT 1.5 FROM t", "syntax error, unexpected '.', expecting TKFROM"},
    {"a window names the whole result only", "SELECT COUNT(*) OVER (ORDER BY a) FROM t",
     "syntax error, unexpected TKORDER, expecting ')'"},
    {"empty text", "", "syntax error, unexpected end of file"},
    {"end of input inside a literal", "SELECT 'abc", "Unterminated quote"},
    // What comes before the quote is a whole statement: it must not run.
    {"DELETE with an open literal", "DELETE FROM t 'WHERE id = 1", "Unterminated quote"},
    {"UPDATE with an open literal", "UPDATE t SET a = 1 'WHERE id = 2", "Unterminated quote"},
    {"literal ending in an escaped quote", "SELECT a FROM t WHERE b = 'x\\'", "Unterminated quote"},
    {"lone quote at the end", "SELECT a FROM t '", "Unterminated quote"},
    {"column options out of order", "CREATE TABLE t (a INTEGER NOT NULL PRIMARY KEY)",
     "syntax error, unexpected TKPRIMARY, expecting ')' or ','"},
    {"NOT and IN apart by a tab", "SELECT a FROM t WHERE a NOT\tIN (1)", "syntax error, unexpected TKNOT"},
    {"trailing semicolon", "SELECT a FROM t;", "Unknown/unexpected character"},
    {"carriage return", "SELECT a\r\nFROM t", "Unknown/unexpected character"},
    {"anonymous placeholder", "SELECT a FROM t WHERE b = ?", "Unknown/unexpected character"},
    {"double-quoted name", "SELECT \"a\" FROM t", "Unknown/unexpected character"},
    {"no comments", "SELECT a FROM t -- all", "syntax error, unexpected '-', expecting end of file"},
    {"no hash comments", "SELECT a FROM t # all", "Unknown/unexpected character"},
    {"parameter zero", "SELECT a FROM t WHERE b = :0", "Unknown/unexpected character"},
    {"scanner error is recorded before the parser's", "SELECT ; FROM t", "Unknown/unexpected character"},
    {"line feed inside a literal", "SELECT 'a\nb' FROM t", "Unterminated quote"},
    {"parameter beyond 16 bits", "SELECT a FROM t WHERE b = :40000", "SQL parameter number out of range"},
    {"parameter with many digits", "SELECT a FROM t WHERE b = :100000000000000000000",
     "SQL parameter number out of range"},
};

TEST(SqlDialect, RejectsWithExactTexts)
{
    for (const auto& c : kErrors) {
        SCOPED_TRACE(c.what);
        // No driver is involved, as these statements already fail in the parser. Nothing is
        // written for them, and the parsed text stays empty.
        Parsed p = parse(c.sql);
        EXPECT_EQ(p.rc, -1) << c.sql;
        EXPECT_EQ(p.error, c.error) << c.sql;
    }
}

// Pins both sides of the limit: a literal of 1023 characters is accepted and one of 1024 is
// refused as a whole, not cut short.
TEST(SqlDialect, LiteralLength)
{
    std::string fits(1023, 'x');
    Parsed ok = parse("SELECT '" + fits + "' FROM t");
    ASSERT_EQ(ok.rc, 0) << ok.error;
    // The whole literal must come back, now in the double quotes of the generic writer.
    EXPECT_EQ(ok.generic, "SELECT \"" + fits + "\" FROM t");

    // The added y makes 1024 characters. Checking the message is enough, since parse() sets error
    // only when the return code is not 0.
    Parsed tooLong = parse("SELECT '" + fits + "y' FROM t");
    EXPECT_EQ(tooLong.error, "String too long");
}

// Deep nesting has to end in a result or in an error message. The test fixes 1000 levels as
// accepted and 10000 as refused; where between them the limit lies is left open.
TEST(SqlDialect, NestingDepth)
{
    // Wraps the column in the given number of parentheses: a depth of 2 gives SELECT ((a)) FROM t.
    auto nested = [](int depth) {
        return "SELECT " + std::string(static_cast<size_t>(depth), '(') + "a" +
               std::string(static_cast<size_t>(depth), ')') + " FROM t";
    };
    Parsed deep = parse(nested(1000));
    ASSERT_EQ(deep.rc, 0) << deep.error;
    std::string open, close;
    // Builds the writer's spacing, a blank before each opening parenthesis and none before a
    // closing one. For a depth of 2 the result would be SELECT ( ( a)) FROM t.
    for (int i = 0; i < 1000; i++) {
        open += " (";
        close += ")";
    }
    EXPECT_EQ(deep.generic, "SELECT" + open + " a" + close + " FROM t");

    EXPECT_EQ(parse(nested(10000)).error, "memory exhausted");
}

// Two numbers must not be confused: params is the highest parameter number used, placeholders is
// how often a parameter occurs. With :10 and :9 there are 10 parameters but 2 placeholders. The
// generic text has only bare question marks, so the map alone tells which parameter each one
// stands for.
TEST(SqlDialect, ParameterAccounting)
{
    struct Case {
        const char* sql;
        int params;
        int placeholders;
        // The count first, then one parameter number for each placeholder. For a = :2 AND b = :1
        // AND c = :2 that is {3, 2, 1, 2}: three placeholders, the first and the last both taking
        // parameter 2.
        std::vector<unsigned> map;
    } cases[] = {
        {"SELECT a FROM t", 0, 0, {0}},
        {"SELECT a FROM t WHERE b = :1", 1, 1, {1, 1}},
        {"SELECT a FROM t WHERE b = :2 OR c = :2", 2, 2, {2, 2, 2}},
        {"SELECT a FROM t WHERE b = :2", 2, 1, {1, 2}},
        {"SELECT a FROM t WHERE a = :2 AND b = :1 AND c = :2", 2, 3, {3, 2, 1, 2}},
        // The map follows the output, which writes the row count first.
        {"SELECT a FROM t LIMIT :1, :2", 2, 2, {2, 2, 1}},
        {"SELECT a FROM t LIMIT :3 OFFSET :1", 3, 2, {2, 3, 1}},
        {"UPDATE t SET a = :10 WHERE b = :9", 10, 2, {2, 10, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        Parsed p = parse(c.sql);
        // Ends the test at the first statement that does not parse, because the counts would still
        // be -1 and the map empty.
        ASSERT_EQ(p.rc, 0) << p.error;
        EXPECT_EQ(p.params, c.params);
        EXPECT_EQ(p.placeholders, c.placeholders);
        // Compares the length too, so a missing or an extra entry fails as well as a wrong number.
        EXPECT_EQ(p.map, c.map);
    }
}

// A null node is valid input that succeeds without output. As nothing is written, a null map is
// accepted as well, and the buffer is not even allocated, so there is nothing to free.
TEST(SqlDialect, NullTreeWritesNothing)
{
    DB_BUFFER buf = {nullptr, 0, 0};
    EXPECT_EQ(qvdb::translateNode(nullptr, nullptr, &buf, nullptr, nullptr), 0);
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.used, 0);
}

// Covers how the buffer counts and grows. The used size includes the terminating zero, and the
// capacity seen here goes from 256 to 512.
TEST(SqlDialect, BufferGrowsInSteps)
{
    DB_BUFFER buf = {nullptr, 0, 0};
    ASSERT_EQ(qvdb::bufferAppend(&buf, "abc"), 0);
    // Three characters and the terminating zero.
    EXPECT_EQ(buf.used, 4);
    EXPECT_EQ(buf.capacity, 256);
    // Appending a null text succeeds and changes nothing, as the total below confirms.
    ASSERT_EQ(qvdb::bufferAppend(&buf, nullptr), 0);
    std::string big(300, 'y');
    ASSERT_EQ(qvdb::bufferAppend(&buf, big.c_str()), 0);
    // The new text starts on the old terminator, so only one is counted: 3 + 300 + 1 = 304. That
    // no longer fits in 256, and the capacity becomes 512.
    EXPECT_EQ(buf.used, 304);
    EXPECT_EQ(buf.capacity, 512);
    // Reading as a C string stops at the first zero, so a terminator left behind after abc would
    // cut the text and fail here.
    EXPECT_EQ(std::string(buf.data), "abc" + big);
    free(buf.data);
}

// Eight threads translate with one shared driver. Any state that parsers or writers share without
// protection would show up as a wrong text in one of them.
TEST(SqlDialect, ParsesInParallel)
{
    dbtest::Drv sqlite = dbtest::loadDriver();
    ASSERT_TRUE(sqlite);
    // Shared by all the threads, hence atomic. The workers only count; the single check is made on
    // the main thread after they have ended.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // other variables are captured by reference, which holds since they outlive the threads
        // joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; i++) {
                // Each thread starts one row further on, so neighbours tend to work on different
                // statements at the same time. The remainder wraps the index, and 300 rounds take
                // each thread through the whole table several times.
                const auto& c = kTranslations[static_cast<size_t>(t + i) % std::size(kTranslations)];
                if (translated(sqlite.get(), c.sql) != c.sqlite)
                    mismatches++;
            }
        });
    }
    // The join must come before the count is read and before the driver goes out of scope.
    // Destroying a std::thread that was not joined would also terminate the program.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
