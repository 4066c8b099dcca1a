// php.ini variable definitions of PHP templates on SQLite and MariaDB: the
// version and boolean texts, what a definition stores and shows by type,
// overlapping version ranges refused, values that would leave their line
// refused, and templates of other customers out of reach.

#include "CustomerFixture.h"

#include "server/Objects/Web/PhpSetting.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace phpsetting_test {

namespace {

using json = nlohmann::json;
using customertest::PanelDb;
using Objects::PhpSetting;

// Checks PhpSetting at two levels: its static text conversions run without a database, and the
// fixture tests run whole definitions against a panel schema. A definition is built from a
// template id and a JSON body, written by save() under a caller, then looked up again by template
// name, variable name and version bounds. The tests compare the raw PHPVARS columns with the JSON
// a loaded object converts to, because the two forms differ. Refusals are expected in two places:
// the constructor rejects malformed bodies, while save() rejects colliding ranges and integers
// that do not parse.
TEST(PhpSettingTexts, VersionsAndBooleansReadAsPanelAndAgentsExpect)
{
    // The packed form is major * 10000 + minor * 100 + patch, so 8.10 gives 80000 + 1000 = 81000
    // and sorts above 8.1 (80100). Empty parts are skipped, spaces and trailing letters ignored,
    // and a fourth part dropped.
    struct Case {
        const char* text;
        int64_t packed;
    } versions[] = {{"", 0},         {"8", 80000},        {"8.1.2", 80102},  {"7.4.33", 70433},
                    {"8.10", 81000}, {"8..1", 80100},     {" 8 . 1 ", 80100}, {"8.1.2.9", 80102},
                    {"8.1a", 80100}, {"10.0", 100000}};
    for (const Case& c : versions)
        EXPECT_EQ(PhpSetting::str2version(c.text), c.packed) << c.text;
    // Text with no leading number throws, unlike empty text, which gives 0.
    EXPECT_THROW(PhpSetting::str2version("x.1"), std::invalid_argument);
    EXPECT_EQ(PhpSetting::version2str(0), "0.0.0");
    EXPECT_EQ(PhpSetting::version2str(81000), "8.10.0");
    EXPECT_EQ(PhpSetting::version2str(70433), "7.4.33");
    for (const char* yes : {"Yes", "ON", "1", "TrUe"})
        EXPECT_TRUE(PhpSetting::str2bool(yes)) << yes;
    // The match ignores case but is otherwise exact: surrounding blanks are not trimmed, and a
    // number other than 1 counts as false.
    for (const char* no : {"", "no", "off", "0", "2", "y", " yes"})
        EXPECT_FALSE(PhpSetting::str2bool(no)) << no;
}

class PhpSettings : public PanelDb {
protected:
    // The base set-up has to run first, as the inserts need its database. Templates 5 and 6 share
    // the name 'shop' under different customers, so a lookup by name is only unambiguous within
    // one customer.
    void SetUp() override
    {
        PanelDb::SetUp();
        exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES "
             "(2, 'c2', 1, 2, 3, 2)");
        exec("INSERT INTO PHPTEMPLATES (PT_ID, PT_CUSTOMERID, PT_NAME) VALUES (5, 2, 'shop')");
        exec("INSERT INTO PHPTEMPLATES (PT_ID, PT_CUSTOMERID, PT_NAME) VALUES (6, 1, 'shop')");
    }

    // A new definition of the template, saved by the caller.
    PhpSetting add(uint64_t templateId, const json& body, const UserInfo& caller)
    {
        PhpSetting s(templateId, body, "en");
        s.save(*conn, caller);
        return s;
    }
    // Reads the row directly, so that storage is checked apart from how PhpSetting shows it. A
    // NULL column comes back as the text "<null>".
    std::string column(const std::string& col, uint64_t id)
    {
        return text("SELECT " + col + " FROM PHPVARS WHERE PV_ID=" + std::to_string(id));
    }

    TestCaller customer{2, 2, "en"};
};

TEST_P(PhpSettings, ADefinitionIsStoredAndShownByItsType)
{
    // 6000000000 does not fit in 32 bits, so the value must stay 64 bits wide all the way to
    // PV_DEF_INT.
    PhpSetting memory = add(5,
                            {{"name", "memory_limit"}, {"type", "integer"}, {"value", "6000000000"}, {"unit", "mega"},
                             {"modifiableBy", "user"}, {"min", 8}, {"max", nullptr}, {"maxVersion", "8.0"}},
                            customer);
    EXPECT_EQ(column("PV_DEF_INT", memory.getId()), "6000000000");
    EXPECT_EQ(column("PV_UNIT", memory.getId()), "2");
    EXPECT_EQ(column("PV_MAX", memory.getId()), "<null>");
    EXPECT_EQ(column("PV_VERSION_MIN", memory.getId()), "<null>");
    EXPECT_EQ(column("PV_VERSION_MAX", memory.getId()), "80000");
    EXPECT_EQ(column("PV_PENDING", memory.getId()), "1");
    // Saving a definition also marks its template as changed; the column is NULL after SetUp.
    EXPECT_NE(text("SELECT PT_CHANGED FROM PHPTEMPLATES WHERE PT_ID=5"), "<null>");

    // Found again by its bounds, "-" and empty both meaning none.
    json shown = PhpSetting(*conn, customer, "shop", "memory_limit", "-", "8.0");
    // The null maximum is shown as 0, the bound 8.0 comes back in full as 8.0.0, and the unset
    // minVersion gets no key at all.
    EXPECT_EQ(shown, (json{{"name", "memory_limit"}, {"type", "integer"}, {"value", "6000000000"}, {"unit", "mega"},
                           {"modifiableBy", "user"}, {"min", 8}, {"max", 0}, {"maxVersion", "8.0.0"}}));
    // The bounds are part of what identifies a definition: the row has a maximum of 80000, so
    // asking for one without bounds finds nothing.
    EXPECT_THROW(PhpSetting(*conn, customer, "shop", "memory_limit", "", ""), basic_Object::NotFoundException);

    PhpSetting flag = add(5, {{"name", "display_errors"}, {"type", "boolean"}, {"value", "On"}, {"modifiableBy", "none"}},
                          customer);
    EXPECT_EQ(column("PV_DEF_INT", flag.getId()), "1");
    // Comparing the whole object also proves that a boolean shows no unit, min or max. "On" is
    // stored as 1 and shown as "true".
    EXPECT_EQ(json(PhpSetting(*conn, customer, "shop", "display_errors", "", "")),
              (json{{"name", "display_errors"}, {"type", "boolean"}, {"value", "true"}, {"modifiableBy", "none"}}));

    PhpSetting ext = add(5, {{"name", "opcache"}, {"type", "zend_extension"}, {"value", "opcache.so"},
                             {"modifiableBy", "account"}, {"enabled", false}, {"order", 3}},
                         customer);
    json extShown = PhpSetting(*conn, customer, "shop", "opcache", "", "");
    EXPECT_EQ(extShown["enabled"], false);
    EXPECT_EQ(extShown["order"], 3);
    EXPECT_FALSE(extShown.contains("unit"));

    // A change leaves a stored bound alone when its text is empty.
    PhpSetting changed(*conn, customer, "shop", "memory_limit", "", "8.0");
    // edit() gets no connection; the row changes at the save() that follows.
    changed.edit({{"value", "256"}, {"maxVersion", ""}});
    changed.save(*conn, customer);
    // Reading by the first object's id shows that the save updated the existing row instead of
    // adding another.
    EXPECT_EQ(column("PV_DEF_INT", memory.getId()), "256");
    EXPECT_EQ(column("PV_VERSION_MAX", memory.getId()), "80000");

    changed.remove(*conn, customer);
    EXPECT_EQ(text("SELECT COUNT(*) FROM PHPVARS WHERE PV_TEMPLATEID=5 AND PV_VARIABLE='memory_limit'"), "0");
}

TEST_P(PhpSettings, OverlappingVersionRangesOfANameAreRefused)
{
    add(5, {{"name", "upload_max_filesize"}, {"type", "string"}, {"value", "8M"}, {"modifiableBy", "user"},
            {"minVersion", "7.4"}, {"maxVersion", "8.0"}},
        customer);
    struct Case {
        const char* what;
        uint64_t templateId;
        const char* minVersion;
        const char* maxVersion;
        bool refused;
    } cases[] = {
        {"the same range", 5, "7.4.0", "8.0.0", false},
        {"a range inside", 5, "7.4.5", "7.4.9", true},
        {"a wider range", 5, "7.0", "8.1", false},
        {"no bounds at all", 5, "", "", true},
        {"the same name in another template", 6, "", "", false},
    };
    for (const Case& c : cases) {
        // Built outside the expectation, so only save() can satisfy it.
        PhpSetting s(c.templateId,
                     {{"name", "upload_max_filesize"}, {"type", "string"}, {"value", "16M"}, {"modifiableBy", "user"},
                      {"minVersion", c.minVersion}, {"maxVersion", c.maxVersion}},
                     "en");
        if (c.refused)
            EXPECT_THROW(s.save(*conn, customer), basic_Object::ObjectExistsException) << c.what;
        else
            EXPECT_NO_THROW(s.save(*conn, customer)) << c.what;
        // Removes what an accepted case stored, so that each case meets only the 8M definition
        // (70400 to 80000) and the order of the cases does not matter.
        conn->exec("DELETE FROM PHPVARS WHERE PV_DEF_TXT='16M'");
    }
    // Saved again, a definition does not collide with itself.
    PhpSetting again(*conn, customer, "shop", "upload_max_filesize", "7.4", "8.0");
    EXPECT_NO_THROW(again.save(*conn, customer));
}

TEST_P(PhpSettings, HostileInputAndOtherCustomersTemplatesAreRefused)
{
    // Lacks only a value; each case supplies one and breaks a single rule, so the refusal can be
    // traced to that rule. A line break matters because the text after it would be read as a
    // directive of its own.
    const json base{{"name", "date.timezone"}, {"type", "string"}, {"modifiableBy", "user"}};
    struct Case {
        const char* what;
        json change;
    } refused[] = {
        {"a directive after a line break", {{"value", "UTC\nphp_admin_value[open_basedir] = /"}}},
        {"a final line feed", {{"value", "UTC\n"}}},
        {"a carriage return", {{"value", "UTC\r"}}},
        {"an empty value", {{"value", ""}}},
        {"a name with a space", {{"name", "date timezone"}, {"value", "UTC"}}},
        {"an unknown type", {{"type", "php"}, {"value", "UTC"}}},
        {"a negative order", {{"order", -1}, {"value", "UTC"}}},
        {"a key without a rule", {{"value", "UTC"}, {"id", 1}}},
    };
    for (const Case& c : refused) {
        json body = base;
        body.update(c.change);
        EXPECT_THROW(PhpSetting(5, body, "en"), basic_Object::InputException) << c.what;
    }
    // An integer needs the max key even when there is no limit: null is accepted, as for
    // memory_limit in the first test, but leaving the key out is not.
    EXPECT_THROW(PhpSetting(5, {{"name", "memory_limit"}, {"type", "integer"}, {"value", "1"}, {"modifiableBy", "user"},
                                {"min", 1}},
                            "en"),
                 basic_Object::InputException);
    // An integer that is no number writes nothing.
    PhpSetting noNumber(5, {{"name", "memory_limit"}, {"type", "integer"}, {"value", "abc"}, {"modifiableBy", "user"},
                            {"min", 1}, {"max", 2}},
                        "en");
    // The constructor accepts "abc"; the number is parsed at save(), which must fail before it
    // touches either the variable or the template's change mark.
    EXPECT_THROW(noNumber.save(*conn, customer), basic_Object::InputException);
    EXPECT_EQ(text("SELECT COUNT(*) FROM PHPVARS WHERE PV_TEMPLATEID=5"), "0");
    EXPECT_EQ(text("SELECT PT_CHANGED FROM PHPTEMPLATES WHERE PT_ID=5"), "<null>");

    // The administrator's "shop" is not the customer's; "default" is template
    // 1 for its owner only.
    add(6, {{"name", "date.timezone"}, {"type", "string"}, {"value", "UTC"}, {"modifiableBy", "user"}}, admin);
    // For this caller "shop" resolves to template 5, which has no such variable, although template
    // 6 now does.
    EXPECT_THROW(PhpSetting(*conn, customer, "shop", "date.timezone", "", ""), basic_Object::NotFoundException);
    EXPECT_THROW(PhpSetting(*conn, customer, "default", "memory_limit", "", ""), basic_Object::NotFoundException);
    // Shows that the row exists, so the refusal just before comes from ownership. No insert in
    // this class creates it; the value 128 relies on what PanelDb sets up.
    EXPECT_EQ(json(PhpSetting(*conn, admin, "default", "memory_limit", "", ""))["value"], "128");
}

} // namespace

// TEST_P bodies need an instantiation to run at all; the plain TEST at the top does not depend on
// this.
QV_ON_BOTH_BACKENDS(PhpSettings);

} // namespace phpsetting_test
