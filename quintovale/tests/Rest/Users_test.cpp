// The users resource and single sign-on over real HTTP with API keys on
// SQLite and MariaDB: the customer's own users, the protection of the main
// user and of one's own user, and one-time login tokens for the users of
// direct sub-customers only, never for deleted users.

#include "RestFixture.h"

#include "server/Objects/Core/QvDefaults.h"

using namespace resttest;

// Checks over HTTP what a customer's key may do to its users, and then looks into the database to
// see what each call left behind. The calls build on each other within a test: a user changed
// early is later deleted, and a token issued early is the row later steps count. The fixture's
// keys form a chain, admin above reseller above c200, and the sign-on cases depend on how many
// levels lie between caller and user. The sign-on mode lives in a static map outside the fixture,
// so tests that set it erase it again.
class RestUsers : public RestApi {
protected:
    // Keeps the reply's order, so comparing the result checks sorting as well as membership. An
    // entry without a login shows up as an empty string instead of dropping out.
    std::vector<std::string> logins(const Reply& r)
    {
        std::vector<std::string> out;
        for (const auto& u : r.doc["data"])
            out.push_back(u.value("login", ""));
        return out;
    }
};

TEST_P(RestUsers, TheCustomersUsersAreListedReadChangedAndDeleted)
{
    Reply list = get(kC200Key, "/users");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(logins(list), (std::vector<std::string>{"c200", "c200staff"}));
    EXPECT_EQ(list.doc["count"], 2u);
    expectNoCredential(list);
    // An empty field name before the comma still takes the direction, and the order falls back to
    // the login.
    EXPECT_EQ(logins(get(kC200Key, "/users?sort=,desc")), (std::vector<std::string>{"c200staff", "c200"}));
    // Paging and search have no effect here: page 5 of size 1 with a search matching neither login
    // still returns both users.
    EXPECT_EQ(logins(get(kC200Key, "/users?sort=login,desc&count=1&page=5&search=zz")),
              (std::vector<std::string>{"c200staff", "c200"}));
    EXPECT_EQ(get(kC200Key, "/users?sort=password").detail(), "Unrecognized sort value: password");
    // The flag "new" counts only as the whole value. In a list it is itself the unrecognized one,
    // while alone, as below, it answers with an object holding the permission tree instead of the
    // list of users.
    EXPECT_EQ(get(kC200Key, "/users?show=new,x").detail(), "Unrecognized show flag: new");
    Reply fresh = get(kC200Key, "/users?show=new");
    ASSERT_EQ(fresh.status, 200) << fresh.body;
    EXPECT_TRUE(fresh.doc["data"].contains("permissionTree"));

    Reply one = get(kC200Key, "/users/c200staff");
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.doc["data"]["login"], "c200staff");
    EXPECT_TRUE(one.doc["data"].contains("permissions"));
    EXPECT_TRUE(one.doc["data"]["contact"]["id"].is_string());
    expectNoCredential(one);
    // Users of other customers are not found.
    EXPECT_EQ(get(kC200Key, "/users/c400").status, 404);
    EXPECT_EQ(get(kC200Key, "/users/admin").status, 404);

    // The type of detail selects the check: a string is compared with the reply's message, an
    // object with its field-to-message map, and null checks the status alone. The one accepted
    // change stands last, so the column checks after the loop see the refused ones too.
    struct Change {
        std::string key, login;
        json body;
        int status;
        json detail;
    } changes[] = {
        {kC200Key, "c200staff", json::object(), 400, "At least one value needs to be modified"},
        {kC200Key, "c200staff", json{{"timezone", "Asia/Tokyo"}}, 400, json{{"timezone", "Value can't be modified"}}},
        {kC200Key, "c200staff", json{{"activityAlert", true}}, 400, json{{"activityAlert", "Value can't be modified"}}},
        {kC200Key, "c200", json{{"language", "de"}}, 400, "Cannot edit own user"},
        {kAdminKey, "admin", json{{"password", "An0ther!pass"}}, 400, json{{"password", "Value can't be modified"}}},
        {kC200Key, "c200staff", json{{"language", "de"}}, 204, nullptr},
    };
    for (const auto& c : changes) {
        Reply r = call(c.key, "PATCH", "/users/" + c.login, c.body);
        EXPECT_EQ(r.status, c.status) << c.login << " " << c.body.dump() << " " << r.body;
        if (c.detail.is_string()) {
            EXPECT_EQ(r.detail(), c.detail.get<std::string>());
        } else if (!c.detail.is_null()) {
            EXPECT_EQ(r.doc["detail"], c.detail) << r.body;
        }
    }
    EXPECT_EQ(text("SELECT U_LANGUAGE FROM USERS WHERE U_ID=5"), "de");
    // The refused timezone change left no trace in the row that the accepted language change
    // wrote.
    EXPECT_EQ(text("SELECT U_TIMEZONE FROM USERS WHERE U_ID=5"), "");

    // c200 is both the main user and the caller's own user; on deletion the main-user message is
    // the one given.
    Reply main = call(kC200Key, "DELETE", "/users/c200");
    EXPECT_EQ(main.status, 400);
    EXPECT_EQ(main.detail(), "This is a main user account and cannot be deleted separately.");
    Reply gone = call(kC200Key, "DELETE", "/users/c200staff");
    EXPECT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(get(kC200Key, "/users/c200staff").status, 404);
    EXPECT_EQ(logins(get(kC200Key, "/users")), (std::vector<std::string>{"c200"}));
    // Without the user right (module 1, permission 6).
    EXPECT_EQ(get(kResellerKey, "/users").status, 200);
    // Customer 2 is the reseller. The same key answered 200 just before, so the 401 comes from the
    // missing row alone and shows that rights are read anew, not fixed when the key was made.
    exec("DELETE FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=2 AND CP_MODULEID=1 AND CP_PERMISSIONID=6");
    EXPECT_EQ(get(kResellerKey, "/users").status, 401);
}

TEST_P(RestUsers, SingleSignOnReachesOnlyLiveUsersOfDirectSubCustomers)
{
    Reply first = call(kResellerKey, "POST", "/sso/c200", json::object());
    ASSERT_EQ(first.status, 200) << first.body;
    // The token is the reply's only member.
    ASSERT_EQ(first.doc.size(), 1u);
    const std::string token = first.doc["token"];
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    // User 4 is c200. Without an exitUrl the column stays NULL, not an empty string.
    EXPECT_EQ(count("SELECT COUNT(*) FROM SSO WHERE SSO_USERID=4 AND SSO_EXITURL IS NULL"), 1u);
    // The stored value must not contain the token as handed out, so a lookup cannot simply compare
    // the column with it.
    EXPECT_EQ(text("SELECT SSO_TOKEN FROM SSO WHERE SSO_USERID=4").find(token), std::string::npos);
    // A second token replaces the first.
    Reply second = call(kResellerKey, "POST", "/sso/c200", json{{"exitUrl", "https://shop.example.com/back"}});
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_NE(second.doc["token"], token);
    EXPECT_EQ(count("SELECT COUNT(*) FROM SSO WHERE SSO_USERID=4"), 1u);
    EXPECT_EQ(text("SELECT SSO_EXITURL FROM SSO WHERE SSO_USERID=4"), "https://shop.example.com/back");

    // A deleted user never gets one, also where a live user shares its
    // login: the token is the live user's.
    exec("UPDATE USERS SET U_DELETED=1 WHERE U_ID=5");
    exec("INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_PASSWORD, U_DELETED) VALUES (3000, 3, 'c200', '', 1)");
    // An empty detail leaves the message unchecked, as for the two bad exit addresses. The login
    // of 51 letters gets another 404 text than a user that is not found.
    struct Case {
        std::string key, login;
        json body;
        int status;
        std::string detail;
    } cases[] = {
        {kResellerKey, "c200staff", json::object(), 404, "Object not found or not authorised for it"},
        // Two levels down, and the caller's own customer (mode 1).
        {kAdminKey, "c200", json::object(), 404, "Object not found or not authorised for it"},
        {kResellerKey, "reseller", json::object(), 404, "Object not found or not authorised for it"},
        {kC200Key, "c200", json::object(), 401, "Not authorised for this operation"},
        {kResellerKey, "c200", json{{"exitUrl", "javascript:alert(1)"}}, 400, ""},
        {kResellerKey, "c200", json{{"exitUrl", 5}}, 400, ""},
        {kResellerKey, std::string(51, 'a'), json::object(), 404, "The requested resource couldn't be found."},
    };
    for (const auto& c : cases) {
        Reply r = call(c.key, "POST", "/sso/" + c.login, c.body);
        EXPECT_EQ(r.status, c.status) << c.login << " " << r.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(r.detail(), c.detail) << c.login;
        }
        EXPECT_FALSE(r.doc.contains("token"));
    }
    // Repeated because two rows now carry the login c200: a lookup that ignored U_DELETED could
    // pick user 3000 on any one call.
    for (int i = 0; i < 3; i++) {
        Reply live = call(kResellerKey, "POST", "/sso/c200", json::object());
        ASSERT_EQ(live.status, 200) << live.body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM SSO WHERE SSO_USERID=3000"), 0u);
    // Five tokens were issued for user 4 in all, and each replaced the one before.
    EXPECT_EQ(count("SELECT COUNT(*) FROM SSO WHERE SSO_USERID=4"), 1u);

    // Switched off: 403, but the rights are checked first.
    QvDefaults::_defaults["login.sso.mode"] = "0";
    EXPECT_EQ(call(kResellerKey, "POST", "/sso/c200", json::object()).status, 403);
    EXPECT_EQ(call(kC200Key, "POST", "/sso/c200", json::object()).status, 401);
    // The map outlives the test, so a value left here would switch sign-on off for later ones.
    // Between setting and erasing stand only EXPECTs, since a failed ASSERT would return before
    // this line.
    QvDefaults::_defaults.erase("login.sso.mode");
}

// Mode 2 adds the users of a customer recorded as its own owner, for a
// session that may manage users; any other mode than 0 and 2 is mode 1.
TEST_P(RestUsers, SingleSignOnOfTheCallersOwnUsersOnlyInModeTwo)
{
    // Makes the reseller its own owner, the condition under which mode 2 can reach its users.
    exec("UPDATE CUSTOMERS SET CUST_OWNER=2 WHERE CUST_ID=2");
    struct Case {
        const char* mode;
        bool userRight;
        int status;
    } cases[] = {
        {"1", true, 404},
        {"7", true, 404},
        {"2", true, 200},
        {"2", false, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("mode ") + c.mode + (c.userRight ? " with" : " without") + " the user right");
        // Each case must count only its own row: the third case stores one for user 3, which the
        // fourth, expecting 0, would otherwise find.
        exec("DELETE FROM SSO");
        // Removed first and granted only where the case asks for it, so no right carries over from
        // the case before.
        exec("DELETE FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=2 AND CP_MODULEID=1 AND CP_PERMISSIONID=6");
        if (c.userRight)
            grant(2, Rights::PANEL_USERS);
        QvDefaults::_defaults["login.sso.mode"] = c.mode;
        Reply r = call(kResellerKey, "POST", "/sso/resellerstaff", json::object());
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM SSO WHERE SSO_USERID=3"), c.status == 200 ? 1u : 0u);
        // The sub-customer's users are reached in every mode.
        EXPECT_EQ(call(kResellerKey, "POST", "/sso/c200", json::object()).status, 200);
    }
    QvDefaults::_defaults.erase("login.sso.mode");

    // A control character in the login never reaches the handler.
    exec("INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_PASSWORD) VALUES (3001, 3, 'c200\x01x', '')");
    // The loop's last sign-on for c200 left a row, and the final check counts the whole table.
    exec("DELETE FROM SSO");
    // %01 decodes to the control byte in the login just inserted, so the path names an existing
    // user of a direct sub-customer; the refusal cannot come from the user being absent.
    Reply odd = call(kResellerKey, "POST", "/sso/c200%01x", json::object());
    EXPECT_NE(odd.status, 200) << odd.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM SSO"), 0u);
}

// TEST_P bodies run only for the parameters their suite is instantiated with.
QV_SESSION_BACKENDS(RestUsers);
