// Per-user preference stores and the time-zone list; on SQLite and on
// MariaDB.

#include "CustomerFixture.h"
#include "server/Objects/Users/Otp.h"
#include "server/Objects/Customers/Preferences.h"
#include "server/Objects/Users/User.h"

#include "libtessel/Util/Date.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/StringUtil.h"

#include <functional>

using nlohmann::json;
using Objects::Preferences;

namespace {

// Two users on one database, so each test can check that a write for one user leaves the other's
// stored values alone.
class PreferenceStores : public PanelDb {
protected:
    void SetUp() override
    {
        // GoogleTest calls just the most derived SetUp, so the base must be called by hand, and
        // before addUser, which writes to the database.
        PanelDb::SetUp();
        other = addUser(1, "other", 1);
    }
    TestCaller session() { return TestCaller(1, 1, "en"); }
    uint64_t other = 0;
};

// A value is found by user, module and number together; the test varies the user and the module
// while the number stays 3.
TEST_P(PreferenceStores, NumberedPerModule)
{
    TestCaller me = session();
    TestCaller them(1, static_cast<uint32_t>(other), "en");
    // A preference that was not stored reads as an empty string, the same result as one that was
    // emptied.
    EXPECT_EQ(Preferences::getPref(*conn, me, Permissions::MOD_PANEL, 3), "");
    Preferences::setPref(*conn, me, Permissions::MOD_PANEL, 3, "1");
    Preferences::setPref(*conn, them, Permissions::MOD_PANEL, 3, "0");
    EXPECT_EQ(Preferences::getPref(*conn, me, Permissions::MOD_PANEL, 3), "1");
    EXPECT_EQ(Preferences::getPref(*conn, me, Permissions::MOD_HOSTING, 3), "");
    Preferences::setPref(*conn, me, Permissions::MOD_PANEL, 3, "0");
    EXPECT_EQ(Preferences::getPref(*conn, me, Permissions::MOD_PANEL, 3), "0");
    // User 1 has written twice by now, first "1" and then "0". A count of 1 shows that the second
    // write replaced the row instead of adding another.
    EXPECT_EQ(number("SELECT COUNT(*) FROM PREFERENCES WHERE PREF_USERID=1"), 1u);
    // Empty is stored as NULL and read back as empty.
    Preferences::setPref(*conn, me, Permissions::MOD_PANEL, 3, "");
    // The query names no module or number; it can do so because the count above proved that user 1
    // has a single row.
    EXPECT_EQ(text("SELECT PREF_VALUE FROM PREFERENCES WHERE PREF_USERID=1"), "<null>");
    EXPECT_EQ(Preferences::getPref(*conn, me, Permissions::MOD_PANEL, 3), "");
    EXPECT_EQ(Preferences::getPref(*conn, them, Permissions::MOD_PANEL, 3), "0");
}

// Here the whole store of a user is read at once as one JSON object, in which a later write to the
// same key wins.
TEST_P(PreferenceStores, FreeFormByKey)
{
    TestCaller me = session();
    TestCaller them(1, static_cast<uint32_t>(other), "en");
    EXPECT_EQ(Preferences::getV3Preference(*conn, me), json::object());
    Preferences::setV3Preference(*conn, me, "theme", "dark");
    Preferences::setV3Preference(*conn, me, "list.size", "50");
    Preferences::setV3Preference(*conn, them, "theme", "light");
    Preferences::setV3Preference(*conn, me, "theme", "auto");
    EXPECT_EQ(Preferences::getV3Preference(*conn, me), (json{{"theme", "auto"}, {"list.size", "50"}}));
    // An empty value takes the key out of the object that is read back. Doing the same to a key
    // that was not set is accepted and adds nothing.
    Preferences::setV3Preference(*conn, me, "theme", "");
    Preferences::setV3Preference(*conn, me, "never-set", "");
    EXPECT_EQ(Preferences::getV3Preference(*conn, me), (json{{"list.size", "50"}}));
    EXPECT_EQ(Preferences::getV3Preference(*conn, them), (json{{"theme", "light"}}));
}

TEST_P(PreferenceStores, TimeZonesWithTheirOffsetsNow)
{
    // Mark one zone as an alias: it is listed only for the user who has it.
    exec("UPDATE TIMEZONES SET TZ_LINK='Europe/Paris' WHERE TZ_NAME='Europe/Berlin'");
    const uint64_t alias = number("SELECT TZ_ID FROM TIMEZONES WHERE TZ_NAME='Europe/Berlin'");
    // Stops the test if the zone has no id, since the last check passes this id on as the user's
    // own zone.
    ASSERT_NE(alias, UINT64_MAX);

    // Gives back a copy of the entry with that name, or a null json when the list has none, so
    // callers can test for absence with is_null().
    auto find = [](const json& list, const std::string& name) {
        for (const auto& z : list)
            if (z["name"] == name)
                return z;
        return json();
    };
    const json list = Preferences::timezones(*conn, 0);
    // The alias made above accounts for the one missing row. The sum holds as long as the table
    // has no other linked zones, because id 0 stands for no user's zone.
    EXPECT_EQ(list.size(), number("SELECT COUNT(*) FROM TIMEZONES") - 1);
    EXPECT_TRUE(find(list, "Europe/Berlin").is_null());
    // Offsets are minutes east of UTC: 5 hours 30 minutes is 5 * 60 + 30 = 330.
    EXPECT_EQ(find(list, "Asia/Kolkata"), (json{{"name", "Asia/Kolkata"}, {"offset", 330}, {"code", "IST"}}));
    // A numeric abbreviation has no code.
    EXPECT_EQ(find(list, "Asia/Riyadh"), (json{{"name", "Asia/Riyadh"}, {"offset", 180}}));
    // Standard offset plus daylight saving, with the rule's letter.
    const json sydney = find(list, "Australia/Sydney");
    ASSERT_FALSE(sydney.is_null());
    // The result depends on the day the test runs: 600 minutes in standard time, 600 + 60 = 660
    // during daylight saving. Both are accepted, each with its own code.
    if (sydney["offset"] == 660)
        EXPECT_EQ(sydney["code"], "AEDT");
    else
        EXPECT_EQ(sydney, (json{{"name", "Australia/Sydney"}, {"offset", 600}, {"code", "AEST"}}));
    // In the database's order of names.
    EXPECT_EQ(list[0]["name"], "Africa/Abidjan");

    EXPECT_FALSE(find(Preferences::timezones(*conn, alias), "Europe/Berlin").is_null());
}

// A TEST_P suite runs through its instantiation, so this line is what makes the tests above run,
// once for each backend.
QV_ON_BOTH_BACKENDS(PreferenceStores);

// "Old-pass1" in the stored PBKDF2 form (1000 rounds, salt "saltsalt").
const char* const kOldHash = "{PBKDF2}3e8$c2FsdHNhbHQ=$+p6zQ0Ebr21fPizwvEhwkQ==";
// The form bodies, the stored U_OTPSECRET and totp() share this secret, so codes worked out here
// match those the form expects.
const char* const kSecret = "JBFHX9CSUMMI2IFV";

// User 1 starts with a known password, so a test can choose whether a change arrives with the
// right one, a wrong one or none.
class PreferenceForm : public PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        // Makes "de" a known language, which BodyOfWrongShapes needs for its successful change;
        // "xx" is not registered here.
        I18n::addLanguage("de");
        exec(std::string("UPDATE USERS SET U_PASSWORD='") + kOldHash + "' WHERE U_ID=1");
    }

    // Builds the form, applies body and saves: the errors, or "<no error>".
    json change(json body)
    {
        // Each call builds a new form, so it starts from what earlier calls have saved. edit() and
        // save() both run inside errorsOf, so errors from either step reach the caller.
        return errorsOf([&] {
            Objects::Preferences form(*conn, me);
            form.edit(body);
            form.save(*conn, me);
        });
    }

    // A step is a count of 30 seconds since the epoch: seconds 90 to 119 all belong to step 3 and
    // give the same six digits.
    static std::string totp(int64_t step)
    {
        std::vector<unsigned char> key;
        EXPECT_TRUE(Otp::decodeSecret(kSecret, Otp::TOTP, key));
        return Otp::calc(key, static_cast<uint32_t>(step), 6);
    }
    std::string currentCode() { return totp(static_cast<int64_t>(Date().toEpoch()) / 30); }
    // A six-digit code that none of the accepted steps gives.
    std::string wrongCode()
    {
        const int64_t now = static_cast<int64_t>(Date().toEpoch()) / 30;
        for (int n = 0;; ++n) {
            const std::string c = StringUtil::sprintf("%06d", n);
            // The step may advance before the form checks the code, hence now + 2. With now = 100,
            // steps 99 to 102 are avoided, which still covers 100 to 102 once the clock reaches
            // 101. At most four values are ruled out, so the loop ends by n = 4.
            if (c != totp(now - 1) && c != totp(now) && c != totp(now + 1) && c != totp(now + 2))
                return c;
        }
    }

    TestCaller me{1, 1, "en"};
};

TEST_P(PreferenceForm, SwitchingOtpOnNeedsPasswordSecretAndCode)
{
    // The three missing inputs are reported together. Errors mirror the body: code and secret sit
    // under "otp", the password at the top level. A missing description is no error.
    EXPECT_EQ(change(json{{"otp", {{"enabled", true}}}}),
              (json{{"otp", {{"code", "Missing input"}, {"secret", "Missing input"}}}, {"password", "Missing input"}}));
    EXPECT_EQ(change(json{{"otp", {{"enabled", true}, {"secret", kSecret}, {"code", wrongCode()}}},
                          {"password", "Old-pass1"}}),
              (json{{"otp", {{"code", "Wrong code"}}}}));
    EXPECT_EQ(change(json{{"otp", {{"enabled", true}, {"secret", kSecret}, {"code", currentCode()}}},
                          {"password", "wrong"}}),
              (json{{"password", "Wrong password"}}));
    // Neither refused attempt may leave the user half switched over.
    EXPECT_EQ(text("SELECT U_OTPTYPE FROM USERS WHERE U_ID=1"), "0");

    EXPECT_EQ(change(json{{"otp", {{"enabled", true}, {"secret", kSecret}, {"code", currentCode()}, {"description", "Phone"}}},
                          {"password", "Old-pass1"}}),
              "<no error>");
    EXPECT_EQ(text("SELECT U_OTPTYPE FROM USERS WHERE U_ID=1"), "1");
    EXPECT_EQ(text("SELECT U_OTPDESC FROM USERS WHERE U_ID=1"), "Phone");
    // Already on: nothing is checked, nothing taken.
    EXPECT_EQ(change(json{{"otp", {{"enabled", true}, {"secret", "OTHERSECRET"}, {"code", "000000"}}}}), "<no error>");
}

TEST_P(PreferenceForm, SwitchingOtpOffDropsOnlyPlainRememberCookies)
{
    exec("UPDATE USERS SET U_OTPTYPE=1, U_OTPSECRET='" + Crypt::encrypt(kSecret) + "' WHERE U_ID=1");
    exec("INSERT INTO FIDO (F_USERID, F_NAME, F_REGISTERED, F_PUBKEY, F_KEYHANDLE) VALUES (1, 'key', "
         "'2026-01-01 00:00:00', 'pk', 'kh')");
    // Has to be read before addUser, whose own insert would change the last id.
    const std::string fido = std::to_string(conn->lastInsertId());
    const uint64_t other = addUser(1, "other", 1);
    // One cookie for each case: 'a' is plain, 'b' has another type, 'c' belongs to a FIDO key and
    // 'd' to another user. The first two are spelled as std::string because the braced list needs
    // a single element type.
    for (const std::string& values : {std::string("1, 0, NULL, 'a'"), std::string("1, 1, NULL, 'b'"),
                                      "1, 0, " + fido + ", 'c'", std::to_string(other) + ", 0, NULL, 'd'"})
        exec("INSERT INTO AUTHCOOKIES (AC_USERID, AC_TYPE, AC_FIDOID, AC_COOKIE, AC_EXPIRE) VALUES (" + values +
             ", '2030-01-01 00:00:00')");

    // Switching off takes the password but no code or secret. The refusal must leave all four
    // cookies in place.
    EXPECT_EQ(change(json{{"otp", {{"enabled", false}}}}), (json{{"password", "Missing input"}}));
    EXPECT_EQ(number("SELECT COUNT(*) FROM AUTHCOOKIES"), 4u);
    EXPECT_EQ(change(json{{"otp", {{"enabled", false}}}, {"password", "Old-pass1"}}), "<no error>");
    EXPECT_EQ(text("SELECT U_OTPTYPE FROM USERS WHERE U_ID=1"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM AUTHCOOKIES WHERE AC_COOKIE='a'"), "0");
    // Of the four cookies just 'a' is gone, so 4 - 1 = 3 remain.
    EXPECT_EQ(number("SELECT COUNT(*) FROM AUTHCOOKIES"), 3u);
}

TEST_P(PreferenceForm, NewPasswordRules)
{
    struct Case {
        const char* password;
        bool ok;
    };
    // The refused ones are, in order: seven characters, no capital, no small letter, no digit, and
    // capitals outside ASCII alone. That literal is split because \x96 would otherwise swallow the
    // hex digits "bcdef1" after it. The accepted one comes last, since it replaces the password
    // the others are sent with.
    for (const Case& c : std::initializer_list<Case>{{"Abcdef1", false},
                                                     {"abcdefg1", false},
                                                     {"ABCDEFG1", false},
                                                     {"Abcdefgh", false},
                                                     {"\xC3\x84" "\xC3\x96" "bcdef1", false},
                                                     {"Abcdefg1", true}}) {
        SCOPED_TRACE(c.password);
        json got = change(json{{"newPassword", c.password}, {"password", "Old-pass1"}});
        if (c.ok)
            EXPECT_EQ(got, "<no error>");
        else
            EXPECT_EQ(got, (json{{"newPassword", "Password requirements are not fulfilled"}}));
    }
    // The new password is stored as a new hash; the old one is gone.
    EXPECT_NE(text("SELECT U_PASSWORD FROM USERS WHERE U_ID=1"), kOldHash);
    // Tested through checkPassword, as the text of the new hash is not known in advance.
    EXPECT_TRUE(Objects::User::checkPassword("Abcdefg1", text("SELECT U_PASSWORD FROM USERS WHERE U_ID=1").c_str()));
    // The new password meets the rules, so the sole error is that the old one no longer counts as
    // current.
    EXPECT_EQ(change(json{{"newPassword", "Xyzuvw12"}, {"password", "Old-pass1"}}),
              (json{{"password", "Wrong password"}}));
    // A current password alone is not looked at.
    EXPECT_EQ(change(json{{"password", "not it"}, {"activityAlert", true}}), "<no error>");
    EXPECT_EQ(text("SELECT U_ACTIVITYALERT FROM USERS WHERE U_ID=1"), "1");
}

TEST_P(PreferenceForm, BodyOfWrongShapes)
{
    struct Case {
        json body;
        json errors;
    };
    // A field that may not be set gives "Unexpected input", a settable one with a bad value
    // "Invalid input". Language codes must match exactly, so "DE" fails although "de" is known,
    // and a five-digit code is refused even without "enabled".
    const std::vector<Case> cases = {
        {{{"language", "xx"}}, {{"language", "Invalid input"}}},
        {{{"language", "DE"}}, {{"language", "Invalid input"}}},
        {{{"language", "deu"}}, {{"language", "Invalid input"}}},
        {{{"login", "admin2"}}, {{"login", "Unexpected input"}}},
        {{{"webauthn", {{"enabled", true}}}}, {{"webauthn", "Unexpected input"}}},
        {{{"otp", {{"code", "12345"}}}}, {{"otp", {{"code", "Invalid input"}}}}},
        {{{"otp", {{"available", true}}}}, {{"otp", {{"available", "Unexpected input"}}}}},
        {{{"activityAlert", "yes"}}, {{"activityAlert", "Invalid input"}}},
        {{{"timezone", ""}}, {{"timezone", "Invalid input"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        EXPECT_EQ(change(c.body), c.errors);
    }
    // Language and time zone are handed to the user and stored.
    EXPECT_EQ(change(json{{"language", "de"}, {"timezone", "Europe/Berlin"}}), "<no error>");
    EXPECT_EQ(text("SELECT U_LANGUAGE FROM USERS WHERE U_ID=1"), "de");
    // The form takes the zone by name while the user row holds its TZ_ID, hence the join.
    EXPECT_EQ(text("SELECT TZ_NAME FROM USERS, TIMEZONES WHERE TZ_ID=U_TIMEZONE AND U_ID=1"), "Europe/Berlin");

    Objects::Preferences form(*conn, me);
    // "webauthn" is part of what the form shows, though the cases above refuse it as input. The
    // alert is still off, so the refused "yes" left no trace.
    EXPECT_EQ(static_cast<json>(form),
              (json{{"activityAlert", false},
                    {"language", "de"},
                    {"otp", {{"enabled", false}}},
                    {"timezone", "Europe/Berlin"},
                    {"webauthn", {{"required", false}, {"devices", 0}}}}));
    // The user's own zone is in the list.
    bool found = false;
    for (const auto& z : form.getTimezones(*conn))
        found |= z["name"] == "Europe/Berlin";
    EXPECT_TRUE(found);
}

QV_ON_BOTH_BACKENDS(PreferenceForm);

} // namespace
