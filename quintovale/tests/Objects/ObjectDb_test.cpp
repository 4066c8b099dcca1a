// Rows of data objects on SQLite and on the private MariaDB server: loading,
// INSERT and UPDATE built from the field rules.

#include "DbBackends.h"
#include "ObjectTestObjects.h"

#include <gtest/gtest.h>

namespace objectdb_test {

using nlohmann::json;
using objtest::ApiKey;
using objtest::Form;

namespace {

const char* const kKey = "abcdefghijABCDEFGHIJ0123456789abcdefghij";

// A data object whose only field is not stored.
class Unstored : public DbObject<Unstored> {
public:
    Unstored() : DbObject(_rules, "en")
    {
        _rules = {{"hint", TYPE_STRING, nullptr, 0, "Invalid hint", &_hint, &Unstored::hint, FormCheck::none(), {}}};
    }
    bool hint(const std::string& v) { return set("hint", {}, _hint, v); }
    std::string _hint;

private:
    std::vector<FormRules> _rules;
};

class ObjectDb : public dbbackend::OnBothBackends {
protected:
    void SetUp() override
    {
        OnBothBackends::SetUp();
        exec(objtest::kApiKeyTable);
        exec(objtest::kApiKeyIndex);
        exec(objtest::kFormTable);
    }

    // Runs a one-row query with one unsigned parameter; the callback reads
    // the row (null when there is none).
    template <class F>
    void row(const char* sql, uint64_t id, F&& read)
    {
        auto s = conn->prepare(sql);
        s->bindUInt64(&id);
        s->execute();
        read(s->fetchRow());
    }

    uint64_t count(const char* table)
    {
        auto s = conn->prepare((std::string("SELECT COUNT(*) AS N FROM ") + table).c_str());
        s->execute();
        return s->fetchRow()->uint64("N");
    }
};

TEST_P(ObjectDb, ApiKeySavedAndLoaded)
{
    // Punctuation that would end an SQL literal is stored as it is.
    ApiKey key(json{{"name", "');DROP TABLE x"}, {"key", kKey}, {"perms", 15}, {"ips", {"192.0.2.1", "2001:db8::/64"}}},
               "en");
    uint64_t id = key.addRecord(*conn, "APIKEYS", key.extra(1), true, false);
    EXPECT_EQ(id, 1u);

    ApiKey loaded("en");
    row("SELECT * FROM APIKEYS WHERE AK_ID=:1", id, [&](DB::Row* r) {
        ASSERT_NE(r, nullptr);
        loaded.setValues(r, "");
    });
    EXPECT_EQ(loaded._name, "');DROP TABLE x");
    EXPECT_EQ(loaded._key, kKey);
    EXPECT_EQ(loaded._perms, 15u);
    EXPECT_EQ(loaded._ips, (std::vector<std::string>{"192.0.2.1", "2001:db8::/64"}));
    EXPECT_TRUE(loaded.modified.empty());
    EXPECT_EQ(static_cast<json>(loaded), static_cast<json>(key));

    // The same row again: refused by the check, and by the unique index
    // without it.
    try {
        key.addRecord(*conn, "APIKEYS", key.extra(1), true, true);
        FAIL();
    } catch (const basic_Object::ObjectExistsException& e) {
        EXPECT_STREQ(e.what(), "Object already exists in table APIKEYS");
    }
    EXPECT_THROW(key.addRecord(*conn, "APIKEYS", key.extra(1), true, false), DB::DBException);
    EXPECT_EQ(count("APIKEYS"), 1u);
    // Another user may use the name (MariaDB spends an id on the refused
    // insert, so only the new id's being new is certain).
    uint64_t second = key.addRecord(*conn, "APIKEYS", key.extra(2), true, true);
    EXPECT_GT(second, id);
    EXPECT_EQ(count("APIKEYS"), 2u);
}

TEST_P(ObjectDb, LoadingWithPrefixAndNulls)
{
    {
        auto s = conn->prepare(
            "INSERT INTO APIKEYS (AK_USERID, AK_NAME, AK_KEY, AK_IPS, AK_CRUD) VALUES (1, 'n', NULL, :1, 3)");
        s->bindString("a, b,\n\nc");
        s->execute();
    }
    ApiKey key("en");
    key._key = "kept";
    row("SELECT AK_NAME AS X_AK_NAME, AK_KEY AS X_AK_KEY, AK_IPS AS X_AK_IPS, AK_CRUD AS X_AK_CRUD FROM APIKEYS "
        "WHERE AK_ID=:1",
        1, [&](DB::Row* r) {
            ASSERT_NE(r, nullptr);
            key.setValues(r, "X_");
        });
    EXPECT_EQ(key._name, "n");
    EXPECT_EQ(key._key, "kept"); // NULL leaves the member alone
    EXPECT_EQ(key._ips, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(key._perms, 3u);
}

TEST_P(ObjectDb, UpdateWritesOnlyChangedFields)
{
    ApiKey key(json{{"name", "deploy"}, {"key", kKey}, {"perms", 7}}, "en");
    uint64_t id = key.addRecord(*conn, "APIKEYS", key.extra(1), true, false);

    ApiKey edit("en");
    row("SELECT * FROM APIKEYS WHERE AK_ID=:1", id, [&](DB::Row* r) { edit.setValues(r, ""); });
    // Unchanged values: nothing to write, and no statement at all (the
    // table name would fail if one ran).
    edit.fromJson(json{{"name", "deploy"}, {"perms", 7}}, JSON_PARTIAL | JSON_UPDATE);
    EXPECT_EQ(edit.updateRecord(*conn, "NO_SUCH_TABLE", "AK_ID", id, {}, true), 0u);

    // Two changed fields and one extra column: the id is parameter 4.
    edit.fromJson(json{{"name", "build"}, {"perms", 3}}, JSON_PARTIAL | JSON_UPDATE);
    EXPECT_EQ(edit.updateRecord(*conn, "APIKEYS", "AK_ID", id, {{"AK_TYPE", 1}}, true), 1u);
    EXPECT_EQ(edit.updateRecord(*conn, "APIKEYS", "AK_ID", id + 100, {{"AK_TYPE", 1}}, false), 0u);
    row("SELECT * FROM APIKEYS WHERE AK_ID=:1", id, [&](DB::Row* r) {
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->string("AK_NAME"), "build");
        EXPECT_EQ(r->uint32("AK_CRUD"), 3u);
        EXPECT_EQ(r->uint32("AK_TYPE"), 1u);
        EXPECT_STREQ(r->string("AK_KEY"), kKey);
    });
}

TEST_P(ObjectDb, EveryTypeRoundTrips)
{
    Form form(json{{"title", "first"},
                   {"note", nullptr},
                   {"enabled", true},
                   {"offset", -42},
                   {"count", 18446744073709551615u},
                   {"ratio", 0.1},
                   {"start", "2024-03-01T12:30:05+02:00"},
                   {"stats", {{"user", "web"}, {"lang", "de"}}},
                   {"password", "pw"}},
              "en");
    uint64_t id = form.addRecord(*conn, "OBJTEST", {{"OT_EXTRA", "more"}}, true, false);
    row("SELECT * FROM OBJTEST WHERE OT_ID=:1", id, [&](DB::Row* r) {
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->isNull("OT_NOTE")); // NULL, not an empty text
        EXPECT_STREQ(r->string("OT_EXTRA"), "more");
        // Doubles go through the statement builder's single precision.
        EXPECT_NEAR(r->getDouble("OT_RATIO"), 0.1, 1e-7);
        Form loaded("en");
        loaded._note = "constructor value";
        loaded.setValues(r, "");
        EXPECT_EQ(loaded._note, "constructor value");
        EXPECT_EQ(loaded._title, "first");
        EXPECT_TRUE(loaded._enabled);
        EXPECT_EQ(loaded._offset, -42);
        EXPECT_EQ(loaded._count, 18446744073709551615u);
        EXPECT_EQ(loaded._start, Date(2024, 3, 1, 10, 30, 5));
        EXPECT_EQ(loaded._statsUser, "web");
        EXPECT_EQ(loaded._statsLang, "de");
        EXPECT_EQ(loaded._password, "pw");
    });

    // A group field is written under its own column, only when changed.
    Form edit("en");
    edit._title = "first";
    edit.fromJson(json{{"stats", {{"user", "ftp"}}}}, JSON_PARTIAL | JSON_UPDATE);
    EXPECT_EQ(edit.modified, std::vector<std::string>{"stats_user"});
    SqlFactory factory;
    edit.updateEntry(factory, ENTRY_UPDATE);
    EXPECT_EQ(factory.size(), 1u);
    EXPECT_STREQ(factory.get("OT_STATSUSER"), "ftp");
    EXPECT_EQ(edit.updateRecord(*conn, "OBJTEST", "OT_ID", id, {}, false), 1u);

    // A changed create-only field cannot be written as an update.
    Form renamed("en");
    renamed.title("second");
    try {
        renamed.updateRecord(*conn, "OBJTEST", "OT_ID", id, {}, true);
        FAIL();
    } catch (const basic_Object::InputException& e) {
        EXPECT_EQ(e.errors, (json{{"title", "Modification not allowed"}}));
    }
    row("SELECT * FROM OBJTEST WHERE OT_ID=:1", id, [&](DB::Row* r) {
        EXPECT_STREQ(r->string("OT_TITLE"), "first");
        EXPECT_STREQ(r->string("OT_STATSUSER"), "ftp");
    });
}

TEST_P(ObjectDb, NothingToInsert)
{
    Unstored object;
    object.hint("x");
    try {
        object.addRecord(*conn, "OBJTEST", {}, true, false);
        FAIL();
    } catch (const basic_Object::InputException& e) {
        EXPECT_STREQ(e.what(), "Trying to add empty record");
        EXPECT_TRUE(e.errors.is_null());
    }
}

QV_ON_BOTH_BACKENDS(ObjectDb);

} // namespace

} // namespace objectdb_test
