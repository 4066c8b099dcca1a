// The statement builder: the texts it stores, the SQL it writes, and the rows
// it writes and finds on SQLite and on MariaDB.

#include "DbBackends.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Util/Date.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <memory>
#include <string>

namespace {

using dbbackend::OnBothBackends;

// --- values ------------------------------------------------------------------

TEST(SqlFactoryValues, NumbersAreStoredInFull)
{
    // Values are kept as text whatever type they are added with, so the tests compare strings. The
    // expected limits of long are those of a 64-bit type.
    SqlFactory f;
    f.add("I", INT_MIN);
    f.add("U", UINT_MAX);
    f.add("L", LONG_MIN);
    f.add("UL", ULONG_MAX);
    f.add("F", 2.5f);
    // A float near 1e13 can only hold multiples of 1048576, and the nearest one is 9999999827968.
    // Printed with six decimals that is 13 + 1 + 6 = 20 characters, plus the terminating zero.
    f.add("F13", 1e13f);
    f.add("FMAX", 3.4e38f);
    f.add("FNEG", -1e20f);
    EXPECT_STREQ(f.find("I"), "-2147483648");
    EXPECT_STREQ(f.find("U"), "4294967295");
    EXPECT_STREQ(f.find("L"), "-9223372036854775808");
    EXPECT_STREQ(f.find("UL"), "18446744073709551615");
    EXPECT_STREQ(f.find("F"), "2.500000");
    // From 1e13 up "%f" needs more than the 20 characters of a fixed buffer.
    EXPECT_STREQ(f.find("F13"), "9999999827968.000000");
    EXPECT_STREQ(f.find("FMAX"), "339999995214436424907732413799364296704.000000");
    EXPECT_STREQ(f.find("FNEG"), "-100000002004087734272.000000");
}

TEST(SqlFactoryValues, NullEmptyAndReplaced)
{
    SqlFactory f;
    f.add("A", "first");
    // Adding a name again replaces its value, so the size stays 1.
    f.add("A", std::string("second"));
    EXPECT_EQ(f.size(), 1);
    EXPECT_STREQ(f.get("A"), "second");

    // A null value is still an entry: the size grows, yet find() returns null just as for a
    // missing name. Only size() tells the two apart here.
    f.add("N", static_cast<const char*>(nullptr));
    EXPECT_EQ(f.size(), 2);
    EXPECT_EQ(f.find("N"), nullptr);
    EXPECT_EQ(f.find("MISSING"), nullptr);

    f.add("E", "");
    f.add("Z", "0");
    f.add("B", " ");
    // Only a text of length zero turns into NULL; "0" and a single blank stay as they are. A value
    // that is already null and a missing name are accepted too.
    f.setNullIfEmpty("E");
    f.setNullIfEmpty("Z");
    f.setNullIfEmpty("B");
    f.setNullIfEmpty("N");
    f.setNullIfEmpty("MISSING");
    EXPECT_EQ(f.find("E"), nullptr);
    EXPECT_STREQ(f.find("Z"), "0");
    EXPECT_STREQ(f.find("B"), " ");
    // A, N, E, Z and B: calling setNullIfEmpty() on the missing name must not have created a sixth
    // entry.
    EXPECT_EQ(f.size(), 5);

    f.remove("E");
    f.remove("MISSING");
    EXPECT_EQ(f.size(), 4);
}

TEST(SqlFactoryValues, DatesInUtcOrNull)
{
    SqlFactory f;
    f.add("D", Date(2024, 3, 1, 12, 0, 0));
    // The cast picks the constructor that takes a pointer. A date made from null is stored as a
    // NULL column, not left out, which the size of 2 confirms.
    f.add("EMPTY", Date(static_cast<time_t*>(nullptr)));
    EXPECT_STREQ(f.find("D"), "2024-03-01 12:00:00");
    EXPECT_EQ(f.find("EMPTY"), nullptr);
    EXPECT_EQ(f.size(), 2);
}

TEST(SqlFactoryValues, SetFromAMapOfVariants)
{
    SqlFactory f;
    // One entry for each type a value can have here, to show that set() produces the same texts as
    // the matching add(). The std::string and the cast make the intended type explicit.
    f.set({{"S", std::string("text")},
           {"P", static_cast<const char*>(nullptr)},
           {"I", -3},
           {"U", 3u},
           {"UL", 5000000000ul},
           {"D", Date(2000, 1, 2, 3, 4, 5)},
           {"F", 0.25f}});
    EXPECT_STREQ(f.find("S"), "text");
    EXPECT_EQ(f.find("P"), nullptr);
    EXPECT_STREQ(f.find("I"), "-3");
    EXPECT_STREQ(f.find("U"), "3");
    EXPECT_STREQ(f.find("UL"), "5000000000");
    EXPECT_STREQ(f.find("D"), "2000-01-02 03:04:05");
    EXPECT_STREQ(f.find("F"), "0.250000");
    EXPECT_EQ(f.size(), 7);
}

// --- json2sql ------------------------------------------------------------------

TEST(SqlFactoryJson, CopiesByRulesAndStopsAtTheFirstMissingMember)
{
    // Each rule maps a JSON member to a column, and the pair of nulls ends the list. A rule with a
    // null column demands the member but copies nothing.
    SqlFactory::JSONrules rules[] = {
        {"name", "C_NAME"}, {"id", "C_ID"}, {"size", "C_SIZE"}, {"check", nullptr}, {"later", "C_LATER"}, {nullptr, nullptr}};
    nlohmann::json doc = nlohmann::json::parse(R"({"name":"x","id":-5000000000,"size":5000000000,"later":1})");
    SqlFactory f;
    const char* missing = nullptr;
    EXPECT_FALSE(SqlFactory::json2sql(&doc, &f, rules, &missing));
    ASSERT_NE(missing, nullptr);
    EXPECT_STREQ(missing, "check");
    // The document itself is changed: the member that was missing is now there with a null value.
    EXPECT_TRUE(doc.contains("check"));
    EXPECT_TRUE(doc["check"].is_null());
    // Integers beyond 32 bits keep their value.
    EXPECT_STREQ(f.find("C_NAME"), "x");
    EXPECT_STREQ(f.find("C_ID"), "-5000000000");
    EXPECT_STREQ(f.find("C_SIZE"), "5000000000");
    // The member "later" is in the document, but its rule comes after the one that failed, so it
    // was never copied.
    EXPECT_EQ(f.find("C_LATER"), nullptr);

    // A boolean would raise a type error if it were copied, as the next test shows. This rule has
    // no column, so being present is enough.
    doc["check"] = true;
    SqlFactory g;
    EXPECT_TRUE(SqlFactory::json2sql(&doc, &g, rules, nullptr));
    // Five rules give four columns, since "check" is not stored. The null passed above shows that
    // the name of the missing member need not be asked for.
    EXPECT_EQ(g.size(), 4);
    EXPECT_STREQ(g.find("C_LATER"), "1");
}

TEST(SqlFactoryJson, TypeErrorsOfTheJsonLibrary)
{
    SqlFactory::JSONrules rules[] = {{"v", "C_V"}, {nullptr, nullptr}};
    // The errors of the JSON library pass through json2sql() unchanged: 302 for a value of the
    // wrong type, 305 for looking up a name in an array.
    struct Case {
        const char* doc;
        int id;
        const char* what;
    } cases[] = {
        {R"({"v":true})", 302, "type must be string, but is boolean"},
        {R"({"v":1.5})", 302, "type must be string, but is number"},
        {R"({"v":[1]})", 302, "type must be string, but is array"},
        {R"({"v":{}})", 302, "type must be string, but is object"},
        {R"([1,2])", 305, "cannot use operator[] with a string argument with array"},
    };
    for (const Case& c : cases) {
        nlohmann::json doc = nlohmann::json::parse(c.doc);
        SqlFactory f;
        try {
            SqlFactory::json2sql(&doc, &f, rules, nullptr);
            ADD_FAILURE() << c.doc;
        } catch (const nlohmann::json::type_error& e) {
            EXPECT_EQ(e.id, c.id) << c.doc;
            // Searched for as a part, since the library puts its own prefix before the message.
            EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
        }
    }
    // A null document is no type error: looking up a name turns it into an object, and the member
    // is then reported as missing.
    nlohmann::json nothing;
    SqlFactory f;
    const char* missing = nullptr;
    EXPECT_FALSE(SqlFactory::json2sql(&nothing, &f, rules, &missing));
    EXPECT_TRUE(nothing.is_object());
    EXPECT_STREQ(missing, "v");
}

// --- statements ------------------------------------------------------------------

class SqlFactoryStatements : public OnBothBackends {
protected:
    // The base class goes first, as exec() and conn are inherited from it.
    void SetUp() override
    {
        OnBothBackends::SetUp();
        exec("CREATE TABLE T (ID INTEGER, A_NAME VARCHAR(40), B_ID INTEGER, C_X VARCHAR(40))");
    }

    // The portable text of a statement, read from the failure of preparing
    // it on a table that does not exist.
    template <typename Build>
    std::string portableText(Build build)
    {
        try {
            std::unique_ptr<DB::Statement> s(build());
        } catch (const DB::DBException& e) {
            // The exception may carry no SQL, and a std::string must not be built from null.
            return e.sql() ? e.sql() : "(no SQL)";
        }
        // Equals no expected text, so a statement that unexpectedly prepares fails the comparison.
        return "(prepared)";
    }

    // The whole table as one string, such as 1|NULL|5|x; for a row. Sorting by ID makes it the
    // same on both backends.
    std::string all()
    {
        auto s = conn->prepare("SELECT ID, A_NAME, B_ID, C_X FROM T ORDER BY ID");
        s->execute();
        std::string out;
        while (DB::Row* r = s->fetchRow()) {
            for (unsigned short i = 0; i < 4; i++) {
                const char* v = r->string(i);
                out += v ? v : "NULL";
                out += i < 3 ? "|" : ";";
            }
        }
        return out;
    }

    SqlFactory example()
    {
        // Added out of order: written sorted.
        SqlFactory f;
        f.add("C_X", "x");
        f.add("B_ID", 5);
        f.add("A_NAME", static_cast<const char*>(nullptr));
        return f;
    }
};

TEST_P(SqlFactoryStatements, TextsOfTheThreeStatements)
{
    SqlFactory f = example();
    EXPECT_EQ(portableText([&] { return f.getInsertStmt(*conn, "MISSING"); }),
              "INSERT INTO MISSING (A_NAME, B_ID, C_X) VALUES (:1, :2, :3)");
    EXPECT_EQ(portableText([&] { return f.getUpdateStmt(*conn, "MISSING", "ID=7", 1); }),
              "UPDATE MISSING SET A_NAME=:1, B_ID=:2, C_X=:3 WHERE ID=7 LIMIT 1");
    // A limit of 0 leaves the LIMIT clause out.
    EXPECT_EQ(portableText([&] { return f.getUpdateStmt(*conn, "MISSING", "ID=7", 0); }),
              "UPDATE MISSING SET A_NAME=:1, B_ID=:2, C_X=:3 WHERE ID=7");
    // In SQL a comparison with NULL is never true, so the null column is tested with IS NULL. It
    // takes no parameter, and B_ID therefore becomes :1 here, not :2 as in the INSERT.
    EXPECT_EQ(portableText([&] { return f.getSelectStmt(*conn, "MISSING", "*"); }),
              "SELECT * FROM MISSING WHERE A_NAME IS NULL AND B_ID=:1 AND C_X=:2");
}

TEST_P(SqlFactoryStatements, InsertUpdateAndFind)
{
    SqlFactory f = example();
    f.add("ID", 1);
    f.getInsertStmt(*conn, "T")->execute();
    f.add("ID", 2);
    // Quote, comment marks, backslash and wildcards must all come back unchanged, both from the
    // table and through the search below.
    f.add("C_X", "it's -- \\ %_ /*");
    f.getInsertStmt(*conn, "T")->execute();
    EXPECT_EQ(all(), "1|NULL|5|x;2|NULL|5|it's -- \\ %_ /*;");

    // The duplicate check: NULL compares with IS NULL, texts are bound.
    auto sel = f.getSelectStmt(*conn, "T", "ID");
    sel->execute();
    DB::Row* row = sel->fetchRow();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->int32("ID"), 2);
    EXPECT_EQ(sel->fetchRow(), nullptr);
    sel.reset();

    SqlFactory change;
    change.add("A_NAME", "named");
    // In an UPDATE a null value is written: B_ID goes from 5 to NULL, while C_X, which is not in
    // this factory, keeps its x.
    change.add("B_ID", static_cast<const char*>(nullptr));
    auto upd = change.getUpdateStmt(*conn, "T", "ID=1", 1);
    upd->execute();
    EXPECT_EQ(upd->affectedRows(), 1u);
    upd.reset();
    EXPECT_EQ(all(), "1|named|NULL|x;2|NULL|5|it's -- \\ %_ /*;");
}

TEST_P(SqlFactoryStatements, EmptyFactoryHasNoSelect)
{
    SqlFactory empty;
    // Without columns there is nothing to compare, and the call throws instead of selecting every
    // row. T exists, so the exception does not come from a missing table.
    EXPECT_THROW(empty.getSelectStmt(*conn, "T", "*"), DB::DBException);
}

// Tests written with TEST_P run only once they are instantiated, which this line does for both
// backends.
QV_ON_BOTH_BACKENDS(SqlFactoryStatements);

} // namespace
