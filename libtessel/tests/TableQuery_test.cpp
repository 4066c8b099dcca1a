// List parameters: what is accepted and refused, and that hostile filter and
// search values reach the database only as bound values, on SQLite and on
// MariaDB.

#include "DbBackends.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/TableQuery.h"
#include "libtessel/Socket/Http/Http.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tablequery_test {

namespace {

using Params = std::map<std::string, std::string>;

// The parameters of a request, as the request's own lookup gives them.
struct ParamRequest {
    Params params;
    // The operator below uses at(), which throws std::out_of_range for an absent name, so a
    // parameter has to be looked up with hasParam first.
    bool hasParam(const std::string& name) const { return params.count(name) > 0; }
    const std::string& operator[](const std::string& name) const { return params.at(name); }
};

const std::vector<std::string> kShow = {"a", "b", "c"};
// The first entry is the default: without a sort parameter the list is sorted by name, ascending.
const std::vector<std::string> kSort = {"name", "created"};
// The state pattern is anchored at both ends, so only the two whole words pass; digit is not, so
// one digit anywhere in the value is enough.
const std::map<std::string, const char*> kFilters = {{"state", "^(active|locked)$"}, {"digit", "[0-9]"}};

TableQuery make(const Params& p, const std::vector<std::string>& sort = kSort)
{
    return TableQuery(ParamRequest{p}, kShow, sort, kFilters);
}

TEST(TableQuery, NoParameters)
{
    TableQuery q = make({});
    EXPECT_FALSE(q.show("a"));
    EXPECT_EQ(q.sort(), "name");
    EXPECT_FALSE(q.sortDesc());
    EXPECT_EQ(q.filter("state"), "");
    EXPECT_EQ(q.filter("digit"), "");
    // A filter that is configured but not sent reads as an empty string, while a name missing from
    // kFilters throws.
    EXPECT_THROW(q.filter("other"), std::out_of_range);
    EXPECT_EQ(q.page(), 1u);
    // A count of 0 stands for no limit, which is why limit() is empty further down.
    EXPECT_EQ(q.count(), 0u);
    EXPECT_EQ(q.search(), "");
    EXPECT_STREQ(q.searchSql(), "");
    EXPECT_EQ(q.orderBy(), " ORDER BY name ASC");
    EXPECT_EQ(q.limit(), "");
    EXPECT_TRUE(q.searchCondition({"A"}, 1).empty());
    EXPECT_TRUE(q.filterCondition("state", "S", 1).empty());
    // With no sortable columns there is no default to fall back on, so the ORDER BY clause goes
    // away altogether.
    EXPECT_EQ(TableQuery(ParamRequest{}, kShow, {}, kFilters).sort(), "");
    EXPECT_EQ(TableQuery(ParamRequest{}, kShow, {}, kFilters).orderBy(), "");
}

struct RefusalCase {
    const char* description;
    Params params;
    const char* message;
};

TEST(TableQuery, RefusedWithBadRequest)
{
    // The values with a NUL are built with an explicit length, since a plain literal would end at
    // the NUL: "1\0x" would arrive as "1", which the digit pattern accepts.
    const RefusalCase cases[] = {
        {"unknown show flag", {{"show", "a,x"}}, "Unrecognized show flag: x"},
        {"trailing comma gives an empty flag", {{"show", "a,"}}, "Unrecognized show flag: "},
        {"flags are case-sensitive", {{"show", "A"}}, "Unrecognized show flag: A"},
        {"unknown sort column is checked first", {{"sort", "bogus,desc"}}, "Unrecognized sort value: bogus"},
        {"sort direction in capitals", {{"sort", "name,DESC"}}, "Unrecognized sort direction: DESC"},
        {"empty sort direction", {{"sort", "name,"}}, "Unrecognized sort direction: "},
        {"second comma in the direction", {{"sort", "name,desc,x"}}, "Unrecognized sort direction: desc,x"},
        {"sort column with SQL after it", {{"sort", "name; DROP TABLE t"}},
         "Unrecognized sort value: name; DROP TABLE t"},
        {"filter that does not match", {{"state", "deleted"}}, "Invalid filter value for state"},
        {"anchored filter with a quote", {{"state", "active' OR '1'='1"}}, "Invalid filter value for state"},
        {"a NUL in a filter its pattern matches", {{"digit", std::string("1\0x", 3)}}, "Invalid filter value for digit"},
        {"a NUL in the search", {{"search", std::string("ab\0cd", 5)}}, "Invalid value for 'search'"},
        {"a lone NUL as the search", {{"search", std::string(1, '\0')}}, "Invalid value for 'search'"},
        {"a line feed in the search", {{"search", "a\nb"}}, "Invalid value for 'search'"},
        {"DEL in the search", {{"search", "a\x7f"}}, "Invalid value for 'search'"},
    };
    for (const RefusalCase& c : cases) {
        // ADD_FAILURE is reached only when nothing was thrown, and it lets the loop go on to the
        // remaining rows. An exception of another type is not caught here and ends the test.
        try {
            make(c.params);
            ADD_FAILURE() << c.description;
        } catch (const Http::exception& e) {
            EXPECT_EQ(e.status(), Http::BAD_REQUEST) << c.description;
            EXPECT_STREQ(e.what(), c.message) << c.description;
        }
    }
}

TEST(TableQuery, AcceptedValues)
{
    TableQuery q = make({{"show", "a,b"},
                         {"sort", "created,desc"},
                         {"state", "locked"},
                         {"digit", "x1y"},
                         {"page", "3"},
                         {"count", "25"},
                         {"search", "x"}});
    EXPECT_TRUE(q.show("a"));
    EXPECT_TRUE(q.show("b"));
    EXPECT_FALSE(q.show("c"));
    EXPECT_EQ(q.sort(), "created");
    EXPECT_TRUE(q.sortDesc());
    EXPECT_EQ(q.filter("state"), "locked");
    EXPECT_EQ(q.filter("digit"), "x1y") << "an expression without anchors matches anywhere";
    EXPECT_EQ(q.orderBy(), " ORDER BY created DESC");
    // Pages count from 1, so page 3 with 25 rows a page skips (3 - 1) * 25 = 50 rows.
    EXPECT_EQ(q.limit(), " LIMIT 25 OFFSET 50");
    q.count(10);
    EXPECT_EQ(q.count(), 10u);
    EXPECT_EQ(make({{"sort", "name,asc"}}).sortDesc(), false);
}

// Numbers that cannot be used fall back to a default instead of being refused. The last check
// takes both values to the 32-bit maximum: 4294967294 * 4294967295 still fits in 64 bits, while a
// 32-bit product would wrap.
TEST(TableQuery, PageAndCountNumbers)
{
    // 4294967296 is one more than 32 bits hold and gives page 1, not a wrapped 0. Leading spaces
    // are skipped, and digits count up to the first other character.
    const std::pair<const char*, unsigned> pages[] = {
        {"0", 1}, {"abc", 1}, {"4294967296", 1}, {"  7", 7}, {"12abc", 12}, {"4294967295", 4294967295u}};
    for (const auto& [text, page] : pages)
        EXPECT_EQ(make({{"page", text}}).page(), page) << text;
    EXPECT_EQ(make({{"count", "abc"}}).count(), 0u);
    EXPECT_EQ(make({{"count", "0"}}).count(), 0u);
    // The offset is computed in 64 bits.
    EXPECT_EQ(make({{"page", "4294967295"}, {"count", "4294967295"}}).limit(),
              " LIMIT 4294967295 OFFSET 18446744060824649730");
}

TEST(TableQuery, SearchPattern)
{
    // Each of %, _ and the backslash gets a backslash before it, then the whole is put between two
    // bare % signs, so the text is found anywhere in a column.
    EXPECT_STREQ(make({{"search", "%_a\\"}}).searchSql(), "%\\%\\_a\\\\%");
    // An empty search gives no pattern at all, not "%%", which would match every non-null value.
    EXPECT_STREQ(make({{"search", ""}}).searchSql(), "");
    EXPECT_EQ(make({{"search", " it's "}}).search(), " it's ");
}

// The SQL of the conditions is the same whatever the client sent.
TEST(TableQuery, HostileValuesNeverChangeTheSql)
{
    const char* hostile[] = {"x", "' OR '1'='1", "\\' OR 1=1 -- ", "%", "_", "\\", "*/ DROP TABLE t; /*", ":2", "\xff"};
    // The pattern asks for just one character, so the hostile values get past the filter check and
    // reach the condition.
    const std::map<std::string, const char*> anyValue = {{"owner", "."}};
    // Both are unset in the first round, where value_or compares the SQL with itself; each later
    // round compares with the SQL of the round before.
    std::optional<std::string> search, filter;
    for (const char* h : hostile) {
        TableQuery q(ParamRequest{{{"search", h}, {"owner", h}}}, kShow, kSort, anyValue);
        TableQuery::Condition s = q.searchCondition({"NAME", "NOTE"}, 3);
        TableQuery::Condition f = q.filterCondition("owner", "OWNER", 5);
        EXPECT_EQ(s.sql, search.value_or(s.sql)) << h;
        EXPECT_EQ(f.sql, filter.value_or(f.sql)) << h;
        search = s.sql;
        filter = f.sql;
        // One value serves both columns because they share the placeholder :3. ASSERT stops the
        // test here, as the next line would index an empty vector.
        ASSERT_EQ(s.values.size(), 1u);
        EXPECT_EQ(s.values[0], q.searchSql());
        ASSERT_EQ(f.values.size(), 1u);
        EXPECT_EQ(f.values[0], h);
    }
    EXPECT_EQ(*search, "(NAME LIKE :3 OR NOTE LIKE :3)");
    EXPECT_EQ(*filter, "OWNER = :5");
}

// --- on the databases --------------------------------------------------------

class TableQueryOnDb : public dbbackend::OnBothBackends {
protected:
    void SetUp() override
    {
        OnBothBackends::SetUp();
        exec("CREATE TABLE t (id INTEGER, name VARCHAR(64), owner VARCHAR(64))");
        const char* names[] = {"plain", "100% sure", "snake_case", "back\\slash", "it's", "-- dash", "/* star */",
                               "PLAIN upper"};
        // The ids run from 1 to 8 in the order of the names. Odd rows belong to the owner whose
        // name is an injection string, even rows to alice.
        int32_t id = 0;
        for (const char* n : names) {
            id++;
            auto s = conn->prepare("INSERT INTO t (id, name, owner) VALUES (:1, :2, :3)");
            s->bindInt32(&id);
            s->bindString(n);
            s->bindString(id % 2 ? "' OR '1'='1" : "alice");
            s->execute();
        }
    }

    // The ids of the list the query asks for, built as a list class builds
    // its statement: conditions with placeholders, then their values bound.
    std::string list(const TableQuery& q)
    {
        std::string where;
        std::vector<std::string> values;
        // The number of the next free placeholder. It grows by the values a condition brings, not
        // by how often its SQL names them: with a search and a filter they get :1 and :2, with the
        // filter alone it gets :1.
        unsigned next = 1;
        auto add = [&](const TableQuery::Condition& c) {
            if (c.empty())
                return;
            where += (where.empty() ? " WHERE " : " AND ") + c.sql;
            values.insert(values.end(), c.values.begin(), c.values.end());
            next += static_cast<unsigned>(c.values.size());
        };
        // The argument next is read before add raises it, so each condition is numbered after the
        // ones already added. The values are appended in the same order, which the binding loop
        // below relies on.
        add(q.searchCondition({"name"}, next));
        add(q.filterCondition("owner", "owner", next));
        auto s = conn->prepare(("SELECT id FROM t" + where + q.orderBy() + q.limit()).c_str());
        for (const std::string& v : values)
            s->bindString(v.c_str());
        s->execute();
        std::string ids;
        while (DB::Row* r = s->fetchRow())
            ids += (ids.empty() ? "" : ",") + std::to_string(r->int32("id"));
        return ids;
    }

    TableQuery query(const Params& p)
    {
        // Static, so the map outlives the query that is returned. The sort list starts with id,
        // which gives the tests ascending ids unless they ask otherwise.
        static const std::map<std::string, const char*> filters = {{"owner", "."}};
        return TableQuery(ParamRequest{p}, {}, {"id", "name"}, filters);
    }
};

TEST_P(TableQueryOnDb, SearchMatchesTheTextLiterally)
{
    // An unescaped "%" or "_" would list all eight rows instead of one. The injection string finds
    // nothing because it stands only in owner, while the search looks in name; "plain" also finds
    // row 8, as LIKE ignores case here.
    const std::pair<const char*, const char*> cases[] = {
        {"%", "2"},          {"_", "3"},          {"\\", "4"},        {"'", "5"},
        {"--", "6"},         {"/*", "7"},         {"' OR '1'='1", ""}, {"plain", "1,8"},
        {"e_c", "3"},        {"0% s", "2"},
    };
    for (const auto& [search, ids] : cases)
        EXPECT_EQ(list(query({{"search", search}})), ids) << search;
}

TEST_P(TableQueryOnDb, FilterValueIsBoundNotSpliced)
{
    EXPECT_EQ(list(query({{"owner", "' OR '1'='1"}})), "1,3,5,7");
    // Only row 3 has an underscore in its name and its owner is not alice, so the two conditions
    // joined by AND leave nothing.
    EXPECT_EQ(list(query({{"owner", "alice"}, {"search", "_"}})), "");
    EXPECT_EQ(list(query({{"owner", "' OR '1'='1"}, {"search", "s"}, {"sort", "id,desc"}})), "7,5,3");
}

TEST_P(TableQueryOnDb, PagesOfTheList)
{
    EXPECT_EQ(list(query({{"count", "3"}, {"page", "2"}})), "4,5,6");
    // In descending order page 3 skips 8 to 3, and the last page is short with the two rows left.
    EXPECT_EQ(list(query({{"count", "3"}, {"page", "3"}, {"sort", "id,desc"}})), "2,1");
}

QV_ON_BOTH_BACKENDS(TableQueryOnDb);

} // namespace

} // namespace tablequery_test
