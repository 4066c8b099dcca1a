// The reseller settings object on SQLite and MariaDB: what a row loads as
// (the defaults where row or column is missing, the logo inherited from the
// nearest reseller above), the numbering's random step, and the removal of
// a reseller with its logo files. The first-run dialog's form and what it
// refuses.

#include "PanelFixture.h"

#include "main/ConfigItems.h"
#include "server/Objects/Panel/Onboarding.h"
#include "server/Objects/Panel/ResellerSettings.h"
#include "server/Objects/Core/UserInfo.h"

#include "TestSupport.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Configuration.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>

namespace resellersettings_rows {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Stands in for a signed-in panel user by setting the inherited fields directly. The customer
// number doubles as the user number, so Caller(1) is user 1 of customer 1.
struct Caller : UserInfo {
    explicit Caller(uint32_t customer)
    {
        _customerId = customer;
        _userId = customer;
        _userType = USER_PANEL;
    }
};

} // namespace

class ResellerSettingsRows : public RightsTreeDb {
protected:
    // The base fixture's own set-up runs first. After it the configuration is pointed at a fresh
    // directory, so that the web documents the settings object deletes logos from are the ones the
    // tests fill through htdocs.
    void SetUp() override
    {
        RightsTreeDb::SetUp();
        htdocs = dir.file("htdocs");
        fs::create_directory(htdocs);
        // The stream is a temporary that is destroyed at the end of this statement, so the file is
        // flushed and closed before the next line reads it.
        std::ofstream(dir.file("panel.conf")) << "base_path = " << dir.path() << "\nhttp_htdocs_path = htdocs\n";
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
        // unloaded configuration.
        ASSERT_TRUE(Configuration::load(dir.file("panel.conf"), ConfigItems::mainProgram(), false));
    }
    // Builds a new settings object on each call, so the JSON shows what the database holds at that
    // moment and nothing kept from an earlier load.
    json load(uint64_t customer) { return static_cast<json>(Objects::ResellerSettings(*conn, customer, "en")); }
    uint64_t count(const std::string& sql)
    {
        auto s = conn->prepare(sql.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        return row ? row->uint64(static_cast<unsigned short>(0)) : 0;
    }

    testsupport::TempDir dir{"qvresrows"};
    std::string htdocs;
};

TEST_P(ResellerSettingsRows, WhatARowLoadsAs)
{
    // Compared as a whole object below, so an additional key such as "admin" or "defaultLogo"
    // fails the test just as a wrong value does.
    const json defaults = {{"account", {{"increment", 1}, {"random", false}, {"start", 0}}},
                           {"colors", json::object()},
                           {"customLogo", false},
                           {"customerId", {{"increment", 1}, {"random", false}, {"start", 0}}},
                           {"loginLogo", false},
                           {"notification", {{"enabled", false}}},
                           {"tlsCertificate", 0}};
    exec("DELETE FROM RESELLERS");
    // The reseller above customer 3 has a logo: without a row of its own the
    // customer still inherits nothing.
    exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_LOGO) VALUES (2, 'logoAAAAAAAAAA.png')");
    EXPECT_EQ(load(3), defaults);
    EXPECT_EQ(load(1), defaults) << "no row: not even the administrator is marked";
    EXPECT_EQ(load(999), defaults);

    // One row to store and the part of the JSON it must lead to. The type of customLogo depends on
    // the customer in these cases: customer 1 with an SVG gets true, while customer 3 gets the
    // file name.
    struct Case {
        const char* what;
        uint64_t customer;
        const char* columns; // of the customer's row, after RES_CUSTOMERID
        const char* values;
        json expected; // members of the JSON form that must hold these values
    } cases[] = {
        {"a step of 0 counts as 1", 3, "RES_CUSTIDINCREMENT, RES_CONTIDINCREMENT", "0, 0",
         {{"customerId", {{"increment", 1}, {"random", false}, {"start", 0}}},
          {"account", {{"increment", 1}, {"random", false}, {"start", 0}}}}},
        {"the administrator's login logo needs a logo", 1, "RES_LOGINLOGO", "1", {{"loginLogo", false}, {"admin", true}}},
        {"an SVG alone makes a login logo", 1, "RES_LOGINLOGO, RES_LOGO_SVG", "1, 'logoBBBBBBBBBB.svg'",
         {{"loginLogo", true}, {"customLogo", true}}},
        {"PNG and SVG show the SVG", 3, "RES_LOGO, RES_LOGO_SVG", "'logoCCCCCCCCCC.png', 'logoCCCCCCCCCC.svg'",
         {{"customLogo", "logoCCCCCCCCCC.svg"}, {"defaultLogo", "logoAAAAAAAAAA.png"}}},
        {"a PNG alone shows the PNG", 3, "RES_LOGO", "'logoDDDDDDDDDD.png'", {{"customLogo", "logoDDDDDDDDDD.png"}}},
        {"colours and prefixes as stored", 3, "RES_COLOR_PRIMARY_DARK, RES_DBPREFIX", "'#0A0B0C', '%cdb'",
         {{"colors", {{"primaryDark", "#0A0B0C"}}}, {"databasePrefix", "%cdb"}}},
    };
    // Each round replaces the row of its own customer and leaves the others. The row of customer 2
    // from above therefore stays, and it supplies logoAAAAAAAAAA.png as customer 3's defaultLogo,
    // even after an earlier case has given customer 1 an SVG.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM RESELLERS WHERE RES_CUSTOMERID=" + std::to_string(c.customer));
        exec("INSERT INTO RESELLERS (RES_CUSTOMERID, " + std::string(c.columns) + ") VALUES (" +
             std::to_string(c.customer) + ", " + c.values + ")");
        const json got = load(c.customer);
        // A key that is absent reads as null here, which differs from each expected value, so it
        // is reported with the full JSON instead of ending the test with an exception.
        for (const auto& [key, value] : c.expected.items())
            EXPECT_EQ(got.value(key, json()), value) << key << " in " << got.dump();
        // For customers other than 1 the key must be absent, not merely false.
        if (c.customer != 1) {
            EXPECT_FALSE(got.contains("admin"));
        }
    }
}

TEST_P(ResellerSettingsRows, TheInheritedLogoIsTheNearestNonEmptyOneAbove)
{
    exec("DELETE FROM RESELLERS");
    // 1 above 2 above 3: the parent's empty name is passed over.
    exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_LOGO, RES_LOGO_SVG) VALUES "
         "(1, 'logoTopTopTopT.png', 'logoTopTopTopT.svg')");
    // This row exists but names no logo, so the search for customer 3 has to go on past it to
    // customer 1. There both forms are set, and the SVG's name is the one returned.
    exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_LOGO) VALUES (2, '')");
    exec("INSERT INTO RESELLERS (RES_CUSTOMERID) VALUES (3)");
    EXPECT_EQ(load(3).value("defaultLogo", ""), "logoTopTopTopT.svg");
    EXPECT_EQ(load(2).value("defaultLogo", ""), "logoTopTopTopT.svg");
    // Nothing lies above customer 1, so the key is left out although its own row names two files.
    EXPECT_FALSE(load(1).contains("defaultLogo")) << "the own logo is never the inherited one";
    // Now customer 2 has a PNG and no SVG. The nearer reseller wins over the better format:
    // customer 3 gets logoMidMidMidM.png, not the SVG of customer 1.
    exec("UPDATE RESELLERS SET RES_LOGO='logoMidMidMidM.png' WHERE RES_CUSTOMERID=2");
    EXPECT_EQ(load(3).value("defaultLogo", ""), "logoMidMidMidM.png");
}

TEST_P(ResellerSettingsRows, RemovalTakesTheLogoFilesFirstAndOnlyItsOwn)
{
    exec("DELETE FROM RESELLERS");
    for (const char* name : {"logoGoneGoneGo.png", "keep.txt"})
        std::ofstream(htdocs + "/" + name) << "x";
    // The SVG's file is missing already; a name the settings never make
    // leaves its file alone.
    exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_LOGO, RES_LOGO_SVG) VALUES "
         "(2, 'logoGoneGoneGo.png', 'logoGoneGoneGo.svg')");
    exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_LOGO) VALUES (5, '../keep.txt')");
    Caller admin(1);
    // The object is loaded from the row before remove runs, which is how it knows the file names
    // to delete. The SVG named in the row does not exist, and that must not stop the row from
    // going.
    Objects::ResellerSettings(*conn, 2, "en").remove(*conn, admin);
    EXPECT_FALSE(fs::exists(htdocs + "/logoGoneGoneGo.png"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM RESELLERS WHERE RES_CUSTOMERID=2"), 0u);
    Objects::ResellerSettings(*conn, 5, "en").remove(*conn, admin);
    EXPECT_TRUE(fs::exists(htdocs + "/keep.txt"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM RESELLERS WHERE RES_CUSTOMERID=5"), 0u);

    // A file that cannot be removed keeps the row.
    exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_LOGO) VALUES (2, 'logoBusyBusyBu.png')");
    // A directory with a file in it takes the logo's name. Deleting it as a single file fails even
    // for root, which a mere lack of write permission would not guarantee.
    fs::create_directory(htdocs + "/logoBusyBusyBu.png");
    std::ofstream(htdocs + "/logoBusyBusyBu.png/inside") << "x";
    EXPECT_THROW(Objects::ResellerSettings(*conn, 2, "en").remove(*conn, admin), std::runtime_error);
    // The surviving row shows the order inside remove: files go before the row. With the order
    // reversed a failure would leave a file behind that no row names any more.
    EXPECT_EQ(count("SELECT COUNT(*) FROM RESELLERS WHERE RES_CUSTOMERID=2"), 1u);

    // Customer 3 has no row at this point. The first call creates one, and the second must find it
    // and neither add another nor throw.
    Objects::ResellerSettings::createSettingsEntry(*conn, 3);
    Objects::ResellerSettings::createSettingsEntry(*conn, 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM RESELLERS WHERE RES_CUSTOMERID=3"), 1u);
}

// Increments of 1 and 4 are both marked random. The first leaves a single possible step, the
// second must reach both ends of its range, 1 and 4, and nothing beyond.
TEST_P(ResellerSettingsRows, TheRandomStepSpreadsOverOneToTheIncrement)
{
    exec("DELETE FROM RESELLERS");
    exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_CUSTIDINCREMENT, RES_CUSTIDRANDOM, RES_CONTIDINCREMENT, "
         "RES_CONTIDRANDOM) VALUES (2, 1, 1, 4, 1)");
    const Objects::ResellerSettings settings(*conn, 2, "en");
    std::set<unsigned long> steps;
    // With an even draw the chance that 400 rounds miss one of the four steps is about 4 in 10 to
    // the 50th, so the exact comparison after the loop does not fail by bad luck.
    for (int i = 0; i < 400; i++) {
        EXPECT_EQ(settings.calcNextCustId(100), 101u) << "a random step of at most 1 is 1";
        // Subtracting the start leaves the bare step, for example 1003 gives 3. The set keeps one
        // copy of each, so repeats do not matter.
        steps.insert(settings.getNextAccountStart(1000) - 1000);
    }
    EXPECT_EQ(steps, (std::set<unsigned long>{1, 2, 3, 4}));
}

TEST_P(ResellerSettingsRows, AChangeRepeatingTheStoredValuesChangesNothing)
{
    exec("DELETE FROM RESELLERS");
    exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_CONTIDPREFIX, RES_COLOR_PRIMARY_LIGHT) VALUES (2, 'web', "
         "'#101010')");
    Objects::ResellerSettings settings(*conn, 2, "en");
    // Both values equal what the constructor loaded from the row, so edit accepts them but records
    // no change in modified.
    settings.edit({{"account", {{"prefix", "web"}}}, {"colors", {{"primaryLight", "#101010"}}}});
    EXPECT_TRUE(settings.modified.empty());
    // The reseller may not touch the administrator's login-page switch, not
    // even with the value it has.
    try {
        // The value already is false for this row, so the refusal depends on the key being present
        // and not on a difference. A try block is used because the contents of the exception are
        // checked too.
        settings.edit({{"loginLogo", false}});
        ADD_FAILURE() << "no refusal";
    } catch (const basic_Object::InputException& e) {
        EXPECT_EQ(e.errors, (json{{"loginLogo", "Not permitted to change this setting"}}));
    }
}

// The TEST_P bodies above run only for the parameters that an instantiation supplies, so this line
// has to stay for them to run at all.
QV_ON_BOTH_BACKENDS(ResellerSettingsRows);

namespace {

// The smallest input the form takes: leaving out any of these four keys is an error, while otp,
// email and firstName may be missing.
json dialog()
{
    return {{"login", "chief"}, {"password", "a long password"}, {"allowCrashReports", false},
            {"allowServerInfo", true}};
}

// The refusals of the form, or null when it takes the input.
json refusals(const json& input)
{
    // Constructing the form is what checks the input, so the object itself is not used. Other
    // exception types pass through and fail the calling test.
    try {
        Objects::Onboarding form(input, "en");
        return nullptr;
    } catch (const basic_Object::InputException& e) {
        return e.errors;
    }
}

// Replaces or adds whole top-level members on a fresh copy. A nested value such as otp is set as
// given, not merged.
json with(const json& changes)
{
    json out = dialog();
    for (const auto& [key, value] : changes.items())
        out[key] = value;
    return out;
}

} // namespace

TEST(OnboardingForm, WhatTheDialogsFormTakes)
{
    // The four missing keys are reported together, not just the first one found.
    EXPECT_EQ(refusals(json::object()), (json{{"allowCrashReports", "Missing input"},
                                             {"allowServerInfo", "Missing input"},
                                             {"login", "Missing input"},
                                             {"password", "Missing input"}}));
    // 64 bytes before the at sign, 1 for it, 59 and the 4 of ".org" make 128. With 60 the total is
    // 129, so the two cases differ in the total length alone.
    const std::string local64(64, 'a');
    // Limits are tested from both sides where it matters: a login of 50 characters passes and one
    // of 51 does not. Errors inside otp are nested under that key, and an empty otp object is
    // accepted where null is refused.
    struct Case {
        const char* what;
        json input;
        json errors; // null: taken
    } cases[] = {
        {"the least dialog", dialog(), nullptr},
        {"a login of one character", with({{"login", "a"}}), {{"login", "Invalid input"}}},
        {"a login of 50 characters", with({{"login", std::string(50, 'a')}}), nullptr},
        {"a login of 51 characters", with({{"login", std::string(51, 'a')}}), {{"login", "Invalid input"}}},
        {"a login ending in a dot", with({{"login", "chief."}}), {{"login", "Invalid input"}}},
        {"an empty password", with({{"password", ""}}), {{"password", "Invalid input"}}},
        {"a password of 257 characters", with({{"password", std::string(257, 'p')}}), {{"password", "Invalid input"}}},
        {"a password with a tab", with({{"password", "long\tpassword"}}), {{"password", "Invalid input"}}},
        {"an empty one-time password set-up", with({{"otp", json::object()}}), nullptr},
        {"one-time passwords as null", with({{"otp", nullptr}}), {{"otp", "Invalid input"}}},
        {"an unknown key in them", with({{"otp", {{"digits", 6}}}}), {{"otp", {{"digits", "Unexpected input"}}}}},
        {"an empty secret given", with({{"otp", {{"secret", ""}}}}), {{"otp", {{"secret", "Invalid input"}}}}},
        {"a secret of 65 characters", with({{"otp", {{"secret", std::string(65, 'A')}}}}),
         {{"otp", {{"secret", "Invalid input"}}}}},
        {"a consent as a number", with({{"allowCrashReports", 1}}), {{"allowCrashReports", "Invalid input"}}},
        {"a key beside the form", with({{"id", "abc"}}), {{"id", "Unexpected input"}}},
        {"an address of 128 characters", with({{"email", local64 + "@" + std::string(59, 'b') + ".org"}}), nullptr},
        {"an address of 129 characters", with({{"email", local64 + "@" + std::string(60, 'b') + ".org"}}),
         {{"email", "Invalid input"}}},
        {"an address starting with a dot", with({{"email", ".chief@example.org"}}), {{"email", "Invalid input"}}},
        {"an empty address", with({{"email", ""}}), nullptr},
        {"a first name of 129 characters", with({{"firstName", std::string(129, 'n')}}),
         {{"firstName", "Invalid input"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Compares the full set of errors, so a complaint about a second field fails the case as
        // well.
        EXPECT_EQ(refusals(c.input), c.errors);
    }
}

} // namespace resellersettings_rows
