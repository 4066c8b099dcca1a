// One table of portable SQL with the rows it must give, run unchanged on
// SQLite and on MariaDB: whatever a driver's translation or its column
// getters do differently shows up as a row that differs.

#include "DbBackends.h"

#include "libtessel/DB/DB.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace dbsharedtables_test {

namespace {

using dbbackend::OnBothBackends;

// One row of the items table. The columns ubig and price are not part of it and stay NULL until a
// test sets them.
struct Item {
    int32_t id;
    const char* name; // null: NULL
    int32_t qty;
    // The values include both ends of the 64-bit range and -9007199254740993, which is -(2^53 + 1)
    // and has no exact double, so a getter that went through floating point would give a different
    // number.
    int64_t big;
    const char* created;
};

// Names that hold the characters a careless translation or binding breaks.
const Item kItems[] = {
    {1, "plain", 3, 1, "2024-02-29 10:11:12"},
    {2, "it's", 8, -9007199254740993LL, nullptr},
    {3, "back\\slash", 5, std::numeric_limits<int64_t>::max(), "1999-12-31 23:59:59"},
    {4, "100%", 0, std::numeric_limits<int64_t>::min(), nullptr},
    {5, "under_score", 12, 0, nullptr},
    {6, nullptr, 5, 42, nullptr},
    {7, "-- not a comment /* nor this */;", 1, 7, nullptr},
    {8, "\xc3\xbc" "ber", 2, 8, nullptr},
};

class DbSharedTables : public OnBothBackends {
protected:
    void SetUp() override
    {
        // The base class has to set up first, since the statements below need its connection.
        OnBothBackends::SetUp();
        exec("CREATE TABLE items (id INTEGER, name VARCHAR(64), qty INTEGER, big BIGINT, ubig BIGINT UNSIGNED, "
             "price DOUBLE, created DATETIME, PRIMARY KEY (id))");
        exec("CREATE TABLE tags (item INTEGER, tag VARCHAR(16))");
        for (const Item& it : kItems) {
            // Values are bound in the order of the placeholder numbers, from :1 to :5. The binders
            // get addresses into kItems, which stays valid well beyond execute().
            auto ins = conn->prepare("INSERT INTO items (id, name, qty, big, created) VALUES (:1, :2, :3, :4, :5)");
            ins->bindInt32(&it.id);
            ins->bindString(it.name);
            ins->bindInt32(&it.qty);
            ins->bindInt64(&it.big);
            ins->bindString(it.created);
            ins->execute();
        }
        // Item 1 has two tags, and tag 'orphan' points to item 9, which does not exist; the join,
        // subquery and UNION cases rely on both.
        exec("INSERT INTO tags (item, tag) VALUES (1, 'red'), (1, 'blue'), (3, 'red'), (9, 'orphan')");
    }

    // Every row as "a|b|c" of the string getter, "NULL" for NULL.
    std::vector<std::string> rows(const char* sql, const std::vector<std::string>& params = {})
    {
        auto s = conn->prepare(sql);
        // Each parameter is bound as text, even where the SQL compares it with a number or a date,
        // so the database has to convert it. The first element becomes :1, the second :2.
        for (const std::string& p : params)
            s->bindString(p.c_str());
        s->execute();
        std::vector<std::string> out;
        while (DB::Row* row = s->fetchRow()) {
            std::string line;
            for (int i = 0; i < s->colCount(); i++) {
                if (i)
                    line += "|";
                // The getter returns null for NULL, and appending a null pointer to a std::string
                // is undefined. A stored text "NULL" would look the same in the result.
                const char* v = row->string(static_cast<unsigned short>(i));
                line += v ? v : "NULL";
            }
            out.push_back(line);
        }
        return out;
    }
};

// One query with its text parameters in placeholder order and the lines that rows() must return,
// in the same order; queries that can give several rows therefore sort them.
struct QueryCase {
    const char* description;
    const char* sql;
    std::vector<std::string> params;
    std::vector<std::string> expected;
};

TEST_P(DbSharedTables, QueriesGiveTheSameRows)
{
    // C++ halves the backslashes before the database sees them: "%\\_%" arrives as %\_% and
    // matches a real underscore (row 5), and "%\\\\%" arrives as %\\% and matches one backslash
    // (row 3). The expected values follow from kItems: qty is 3, 8, 5, 0, 12, 5, 1, 2, which sums
    // to 36 with 7 distinct values, since 5 occurs twice. Sorted by qty downwards the ids begin 5,
    // 2, 3, 6, so LIMIT 2 OFFSET 1 gives 2 and 3; the second sort key settles the tie between 3
    // and 6.
    const QueryCase cases[] = {
        {"literal with an escaped quote", "SELECT id FROM items WHERE name = 'it\\'s'", {}, {"2"}},
        {"literal with a backslash stores the same bytes as a bound value",
         "SELECT id FROM items WHERE name = 'back\\slash'", {}, {"3"}},
        {"bound value with comment markers", "SELECT id FROM items WHERE name = :1",
         {"-- not a comment /* nor this */;"}, {"7"}},
        {"LIKE with an escaped underscore", "SELECT id FROM items WHERE name LIKE :1 ORDER BY id", {"%\\_%"}, {"5"}},
        {"LIKE with an escaped percent sign", "SELECT id FROM items WHERE name LIKE :1 ORDER BY id", {"%\\%"}, {"4"}},
        {"LIKE with an escaped backslash", "SELECT id FROM items WHERE name LIKE :1 ORDER BY id", {"%\\\\%"}, {"3"}},
        {"NOT LIKE leaves NULL out", "SELECT id FROM items WHERE name NOT LIKE :1 ORDER BY id", {"%s%"},
         {"1", "4", "8"}},
        {"IF()", "SELECT id, IF(qty > 5, 'many', 'few') AS amount FROM items WHERE id < 4 ORDER BY id", {},
         {"1|few", "2|many", "3|few"}},
        {"COALESCE", "SELECT COALESCE(name, 'none') AS n FROM items WHERE id = 6", {}, {"none"}},
        {"CHAR_LENGTH counts characters", "SELECT CHAR_LENGTH(name) AS l FROM items WHERE id = 8", {}, {"4"}},
        {"concatenation of text and number", "SELECT name || '#' || qty AS label FROM items WHERE id = 1", {},
         {"plain#3"}},
        {"ORDER BY with LIMIT and OFFSET", "SELECT id FROM items ORDER BY qty DESC, id ASC LIMIT 2 OFFSET 1", {},
         {"2", "3"}},
        {"LIMIT with bound numbers in comma form", "SELECT id FROM items ORDER BY id LIMIT 1, 2", {}, {"2", "3"}},
        {"GROUP BY with HAVING", "SELECT qty, COUNT(*) AS n FROM items GROUP BY qty HAVING COUNT(*) > 1", {},
         {"5|2"}},
        {"IN and NOT IN a subquery",
         "SELECT id FROM items WHERE id IN (1, 2, 3) AND id NOT IN (SELECT item FROM tags WHERE tag = 'blue') "
         "ORDER BY id",
         {}, {"2", "3"}},
        {"LEFT JOIN keeps rows without a match",
         "SELECT i.id, t.tag FROM items i LEFT JOIN tags t ON t.item = i.id AND t.tag = 'red' WHERE i.id < 3 "
         "ORDER BY i.id",
         {}, {"1|red", "2|NULL"}},
        {"IS NULL and IS NOT NULL", "SELECT COUNT(*) AS n FROM items WHERE name IS NULL OR created IS NOT NULL", {},
         {"3"}},
        {"arithmetic", "SELECT qty * 2 + 1 AS x FROM items WHERE id = 3", {}, {"11"}},
        {"UNION", "SELECT id FROM items WHERE id = 1 UNION SELECT item FROM tags WHERE tag = 'orphan' ORDER BY id", {},
         {"1", "9"}},
        {"COUNT DISTINCT", "SELECT COUNT(DISTINCT qty) AS n FROM items", {}, {"7"}},
        {"SUM MIN MAX of integers", "SELECT SUM(qty) AS s, MIN(qty) AS mi, MAX(qty) AS ma FROM items", {},
         {"36|0|12"}},
        {"64-bit values", "SELECT big FROM items WHERE id IN (2, 3, 4) ORDER BY id", {},
         {"-9007199254740993", "9223372036854775807", "-9223372036854775808"}},
        {"date-time as text", "SELECT created FROM items WHERE id = 3", {}, {"1999-12-31 23:59:59"}},
        {"date-time compared with a bound text", "SELECT id FROM items WHERE created > :1 ORDER BY id",
         {"2000-01-01 00:00:00"}, {"1"}},
    };
    // A mismatch is recorded and the loop goes on, so one run shows every case that differs; the
    // description and SQL tell which it was.
    for (const QueryCase& c : cases)
        EXPECT_EQ(rows(c.sql, c.params), c.expected) << c.description << "\n" << c.sql;
}

TEST_P(DbSharedTables, TypedGettersAgree)
{
    // The largest unsigned value does not fit a signed 64-bit integer, so a binding or getter that
    // treats it as signed shows up.
    uint64_t huge = std::numeric_limits<uint64_t>::max();
    // 2.5 is exact in binary, so the double and float results can be compared for equality.
    double price = 2.5;
    DB_TIME when{2024, 2, 29, 0, 0, 0};
    // Row 5 has NULL in the three columns set here, so the values read back below must come from
    // this update.
    auto upd = conn->prepare("UPDATE items SET ubig = :1, price = :2, created = :3 WHERE id = 5");
    upd->bindUInt64(&huge);
    upd->bindDouble(&price);
    upd->bindDateTime(&when);
    upd->execute();
    // The update statement is finished before the next one is prepared on the same connection.
    upd.reset();

    auto s = conn->prepare("SELECT id, name, qty, big, ubig, price, created FROM items WHERE id = :1");
    int32_t id = 5;
    s->bindInt32(&id);
    s->execute();
    DB::Row* row = s->fetchRow();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->uint64("ubig"), huge);
    EXPECT_EQ(row->getDouble("price"), 2.5);
    EXPECT_EQ(row->getFloat("price"), 2.5f);
    // The same column is read as three number types, and each getter must convert the stored 12
    // without a change in value.
    EXPECT_EQ(row->int64("qty"), 12);
    EXPECT_EQ(row->uint32("qty"), 12u);
    EXPECT_EQ(row->getDouble("qty"), 12.0);
    EXPECT_EQ(row->colType("qty"), DB_COLTYPE_INT);
    EXPECT_EQ(row->colType("name"), DB_COLTYPE_TEXT);
    EXPECT_EQ(row->colType("price"), DB_COLTYPE_FLOAT);
    DB_TIME t = row->datetime("created");
    EXPECT_EQ(t.year, 2024u);
    EXPECT_EQ(t.month, 2u);
    EXPECT_EQ(t.day, 29u);
    EXPECT_EQ(t.hour, 0u);
    // The id is the primary key, so one row matches, and the fetch after it must report the end
    // with null.
    EXPECT_EQ(s->fetchRow(), nullptr);
}

TEST_P(DbSharedTables, ReusedAndReorderedParameters)
{
    // :2 comes first in the text and occurs twice, yet the values belong to the numbers: :1 is 1,
    // :2 is 5 and :3 is plain. Rows 3 and 6 pass both conditions with qty 5, and row 1 passes by
    // its id and then its name. A driver that handed out values in order of appearance would look
    // for qty 1 or id 5 first and give other rows.
    std::vector<std::string> got =
        rows("SELECT id FROM items WHERE (qty = :2 OR id = :1) AND (qty = :2 OR name = :3) ORDER BY id",
             {"1", "5", "plain"});
    EXPECT_EQ(got, (std::vector<std::string>{"1", "3", "6"}));
}

TEST_P(DbSharedTables, TransactionsRollBackAndCommit)
{
    conn->begin();
    conn->exec("DELETE FROM tags");
    conn->rollback();
    // All 4 tags from SetUp are back, so the delete was undone. The second transaction then
    // removes the one row with item 9, and 3 remain after the commit.
    EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM tags"), (std::vector<std::string>{"4"}));
    conn->begin();
    conn->exec("DELETE FROM tags WHERE item = 9");
    conn->commit();
    EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM tags"), (std::vector<std::string>{"3"}));
}

QV_ON_BOTH_BACKENDS(DbSharedTables);

} // namespace

} // namespace dbsharedtables_test
