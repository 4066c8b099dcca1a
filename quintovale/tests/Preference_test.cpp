// Per-user preference stores and the time-zone list; on SQLite and on
// MariaDB.

#include "CustomerFixture.h"
#include "server/Objects/Preferences.h"

using nlohmann::json;
using Objects::Preferences;

namespace {

// Checks the per-user settings and the time-zone list through Preferences, once for each backend.
// The fixture adds a second user beside user 1; tests write through the setters and read back
// through the getters or straight from the tables. The second user shows that a write for one user
// leaves the other's values alone.
class PreferenceStores : public PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        other = addUser(1, "other", 1);
    }
    UserInfo session() { return UserInfo(1, 1, "en"); }
    uint64_t other = 0;
};

TEST_P(PreferenceStores, NumberedPerModule)
{
    UserInfo me = session();
    UserInfo them(1, static_cast<uint32_t>(other), "en");
    EXPECT_EQ(Preferences::getPref(*conn, me, Permissions::MOD_PANEL, 3), "");
    Preferences::setPref(*conn, me, Permissions::MOD_PANEL, 3, "1");
    Preferences::setPref(*conn, them, Permissions::MOD_PANEL, 3, "0");
    EXPECT_EQ(Preferences::getPref(*conn, me, Permissions::MOD_PANEL, 3), "1");
    EXPECT_EQ(Preferences::getPref(*conn, me, Permissions::MOD_HOSTING, 3), "");
    Preferences::setPref(*conn, me, Permissions::MOD_PANEL, 3, "0");
    EXPECT_EQ(Preferences::getPref(*conn, me, Permissions::MOD_PANEL, 3), "0");
    // One row after two writes by user 1: the second replaced the first, and asking for the
    // MOD_HOSTING value stored nothing.
    EXPECT_EQ(number("SELECT COUNT(*) FROM PREFERENCES WHERE PREF_USERID=1"), 1u);
    // Empty is stored as NULL and read back as empty.
    Preferences::setPref(*conn, me, Permissions::MOD_PANEL, 3, "");
    EXPECT_EQ(text("SELECT PREF_VALUE FROM PREFERENCES WHERE PREF_USERID=1"), "<null>");
    EXPECT_EQ(Preferences::getPref(*conn, me, Permissions::MOD_PANEL, 3), "");
    EXPECT_EQ(Preferences::getPref(*conn, them, Permissions::MOD_PANEL, 3), "0");
}

TEST_P(PreferenceStores, FreeFormByKey)
{
    UserInfo me = session();
    UserInfo them(1, static_cast<uint32_t>(other), "en");
    EXPECT_EQ(Preferences::getV3Preference(*conn, me), json::object());
    Preferences::setV3Preference(*conn, me, "theme", "dark");
    Preferences::setV3Preference(*conn, me, "list.size", "50");
    Preferences::setV3Preference(*conn, them, "theme", "light");
    Preferences::setV3Preference(*conn, me, "theme", "auto");
    EXPECT_EQ(Preferences::getV3Preference(*conn, me), (json{{"theme", "auto"}, {"list.size", "50"}}));
    Preferences::setV3Preference(*conn, me, "theme", "");
    // Emptying a key removes it; for a key that was never set this must neither fail nor leave an
    // entry.
    Preferences::setV3Preference(*conn, me, "never-set", "");
    EXPECT_EQ(Preferences::getV3Preference(*conn, me), (json{{"list.size", "50"}}));
    EXPECT_EQ(Preferences::getV3Preference(*conn, them), (json{{"theme", "light"}}));
}

TEST_P(PreferenceStores, TimeZonesWithTheirOffsetsNow)
{
    // Mark one zone as an alias: it is listed only for the user who has it.
    exec("UPDATE TIMEZONES SET TZ_LINK='Europe/Paris' WHERE TZ_NAME='Europe/Berlin'");
    const uint64_t alias = number("SELECT TZ_ID FROM TIMEZONES WHERE TZ_NAME='Europe/Berlin'");
    ASSERT_NE(alias, UINT64_MAX);

    // Returns a copy of the entry, or a null json when the name is not listed, so absence is
    // tested with is_null().
    auto find = [](const json& list, const std::string& name) {
        for (const auto& z : list)
            if (z["name"] == name)
                return z;
        return json();
    };
    const json list = Preferences::timezones(*conn, 0);
    // The 1 taken off is the Berlin row marked above, so this holds only while no other zone is
    // left out.
    EXPECT_EQ(list.size(), number("SELECT COUNT(*) FROM TIMEZONES") - 1);
    EXPECT_TRUE(find(list, "Europe/Berlin").is_null());
    // Offsets are minutes ahead of UTC: 5 h 30 min is 5 * 60 + 30 = 330.
    EXPECT_EQ(find(list, "Asia/Kolkata"), (json{{"name", "Asia/Kolkata"}, {"offset", 330}, {"code", "IST"}}));
    // A numeric abbreviation has no code.
    EXPECT_EQ(find(list, "Asia/Riyadh"), (json{{"name", "Asia/Riyadh"}, {"offset", 180}}));
    // Standard offset plus daylight saving, with the rule's letter.
    const json sydney = find(list, "Australia/Sydney");
    // Has to stop on a missing entry: sydney is const, and operator[] with a key is not defined on
    // a const null json.
    ASSERT_FALSE(sydney.is_null());
    // The date decides the branch: 600 standard minutes plus 60 of daylight saving make 660, so
    // the test passes in either season.
    if (sydney["offset"] == 660)
        EXPECT_EQ(sydney["code"], "AEDT");
    else
        EXPECT_EQ(sydney, (json{{"name", "Australia/Sydney"}, {"offset", 600}, {"code", "AEST"}}));
    // In the database's order of names.
    EXPECT_EQ(list[0]["name"], "Africa/Abidjan");

    // Given the alias's own id, the list includes it again.
    EXPECT_FALSE(find(Preferences::timezones(*conn, alias), "Europe/Berlin").is_null());
}

QV_ON_BOTH_BACKENDS(PreferenceStores);

} // namespace
