// The browser login over real HTTP requests on loopback against the panel
// database on SQLite and MariaDB: every answer a browser can get, what is
// counted against its address, and what stays in the database.

#include "WebSessionFixture.h"
#include "TestSupport.h"
#include "MailOutbox.h"
#include "WriteLatency.h"

#include "libtessel/Util/Base64.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

using namespace websessiontest;

class Login : public WebDb {
protected:
    uint64_t failures() { return count("SELECT COUNT(*) FROM IPLOG"); }
    void setOtp(uint32_t user, const std::string& secret)
    {
        exec("UPDATE USERS SET U_OTPTYPE=1, U_OTPSECRET='" + Crypt::encrypt(secret) + "', U_RANDOM='" +
             std::string(32, 'r') + "' WHERE U_ID=" + std::to_string(user));
    }
};

TEST_P(Login, AnswersOfFirstAttempts)
{
    exec("INSERT INTO SSO (SSO_TYPE, SSO_TOKEN, SSO_TS, SSO_USERID) VALUES (0, 'x', '2020-01-01 00:00:00', 4)");
    struct Case {
        const char* what;
        Attempt attempt;
        int status;
        const char* detail; // empty: a session is made
        bool counted;
    } cases[] = {
        {"nothing given", {"", "", std::nullopt}, 401, "Invalid login", false},
        {"auth that is no object", {"", "", json(5)}, 401, "Invalid login", false},
        {"auth without passkey", {"", "", json{{"otp", "123456"}}}, 401, "Invalid login", false},
        {"unknown user", {"nosuch", "secret"}, 401, "Unknown user or invalid password", true},
        {"wrong password", {"c200", "wrong"}, 401, "Unknown user or invalid password", true},
        {"empty password", {"c200", ""}, 401, "Unknown user or invalid password", true},
        {"empty password, empty stored hash", {"resellerstaff", ""}, 401, "Unknown user or invalid password", true},
        {"unknown mailbox", {"box@example.com", "secret"}, 401, "Unknown user or invalid password", true},
        {"unknown single sign-on token", {"", "token"}, 401, "Invalid or expired SSO token", true},
        {"no web login right", {"reseller", "secret"}, 401, "Not permitted for web login", false},
        {"passkey that fails", {"", "", json{{"passkey", {{"rawId", "a"}, {"authenticatorData", "AA=="},
                                                          {"clientDataJSON", "AA=="}, {"signature", "AA=="},
                                                          {"userHandle", "AA=="}}}}},
         401, "WebAuthn authentication failed", true},
        {"passkey with bad Base64", {"", "", json{{"passkey", {{"rawId", "a"}, {"authenticatorData", "A*=="},
                                                                {"clientDataJSON", "AA=="}, {"signature", "AA=="},
                                                                {"userHandle", "AA=="}}}}},
         400, "Invalid/incomplete WebAuthn data", false},
        {"right password", {"c200", "secret"}, 200, "", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        Browser b;
        b.ip = "203.0.113." + std::to_string(++n); // one address each: no case blocks another
        const uint64_t before = failures();
        Answer a = login(c.attempt, b);
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.detail, c.detail) << c.what;
        EXPECT_EQ(failures(), before + (c.counted ? 1 : 0)) << c.what;
        if (c.status == 200) {
            EXPECT_EQ(a.body["user"], 4) << c.what;
            EXPECT_EQ(a.body["id"].get<std::string>().size(), 24u);
            EXPECT_EQ(a.body["cookie"].get<std::string>().size(), 8u);
            EXPECT_EQ(count("SELECT COUNT(*) FROM LOG WHERE LOG_USERID=4 AND LOG_MODULEID=1 AND LOG_EVENTID=2 AND "
                            "LOG_MESSAGE='Successfully logged in' AND LOG_DATA='" + b.ip + "'"),
                      1u);
        }
    }
    // Nothing of a refused attempt remains.
    EXPECT_EQ(count("SELECT COUNT(*) FROM SESSIONS WHERE S_FREE=0"), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM LOG"), 1u);
}

TEST_P(Login, PasskeyChallengesAreFreshAndNeedNoState)
{
    Browser b;
    std::set<std::string> seen;
    for (int i = 0; i < 2; i++) {
        Answer a = login({"", "", json{{"passkey", json::object()}}}, b);
        ASSERT_EQ(a.status, 200);
        const std::string challenge = a.body["auth"]["challenge"];
        EXPECT_EQ(challenge.size(), 76u);
        std::vector<unsigned char> bytes;
        EXPECT_TRUE(Base64::decode(challenge, bytes, false));
        EXPECT_EQ(bytes.size(), 56u);
        seen.insert(challenge);
    }
    EXPECT_EQ(seen.size(), 2u);
    // A blocked address still gets challenges; nothing is written.
    exec("INSERT INTO IPBLOCK (IB_ADDRTYPE, IB_ADDR1, IB_ADDR2, IB_MASK, IB_BLOCKED, IB_TIMEOUT) VALUES (4, 3221226058, "
         "0, 32, 0, '2999-01-01 00:00:00')");
    EXPECT_EQ(login({"", "", json{{"passkey", json::object()}}}, b).status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PASSKEY"), 0u);
}

TEST_P(Login, FiveFailuresBlockEvenTheRightPassword)
{
    Browser b;
    b.ip = "198.51.100.7";
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(login({"c200", "wrong"}, b).detail, "Unknown user or invalid password");
    Answer a = login({"c200", "secret"}, b);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.detail, "Access blocked");
    Browser other;
    other.ip = "198.51.100.8";
    EXPECT_EQ(login({"c200", "secret"}, other).status, 200);
}

TEST_P(Login, UnknownLoginNamesAreLoggedEscaped)
{
    testsupport::CaptureChannel capture(Log::INFO);
    Browser b;
    // Bytes beyond ASCII reach the log escaped (control characters are
    // refused before anything is looked up).
    EXPECT_EQ(login({"evil\xc3\xa9root' - user ok", "x"}, b).status, 401);
    std::string lines;
    for (const auto& [level, line] : capture.got)
        lines += line + "|";
    EXPECT_EQ(lines.find("evil\xc3\xa9root"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Unknown user 'evil\\xc3\\xa9root"), std::string::npos) << lines;
}

TEST_P(Login, SingleSignOnTokenWorksOnceAndForSixtySeconds)
{
    auto digest = [](const std::string& token) {
        auto d = Hash::hash(token, Hash::SHA384);
        return Base64::encode(d.data(), d.size());
    };
    Date now;
    auto s = conn->prepare(
        "INSERT INTO SSO (SSO_TYPE, SSO_TOKEN, SSO_TS, SSO_USERID, SSO_EXITURL) VALUES (0, :1, :2, 5, :3)");
    const std::string fresh = digest("fresh-token"), old = digest("old-token");
    s->bindString(fresh.c_str());
    s->bindDateTime(now);
    s->bindString("https://shop.example/");
    s->execute();
    s.reset();
    exec("INSERT INTO SSO (SSO_TYPE, SSO_TOKEN, SSO_TS, SSO_USERID) VALUES (0, '" + old + "', '2000-01-01 00:00:00', 5)");
    backDate("SSO", "SSO_TS", "SSO_TOKEN='" + old + "'", 61);

    Browser b;
    Answer a = login({"", "fresh-token"}, b);
    ASSERT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(a.body["user"], 5);
    EXPECT_EQ(text("SELECT S_EXITURL FROM SESSIONS WHERE S_FREE=0"), "https://shop.example/");
    EXPECT_EQ(login({"", "fresh-token"}, b).detail, "Invalid or expired SSO token");
    EXPECT_EQ(login({"", "old-token"}, b).detail, "Invalid or expired SSO token");
}

// A token opens one attempt: one refused after the token was found (a
// missing right, maintenance) spends it as a successful one does.
TEST_P(Login, ARefusedSingleSignOnSpendsItsToken)
{
    struct Case {
        const char* setup;
        uint32_t user;
        int status;
        const char* detail;
    } cases[] = {
        {nullptr, 2, 401, "Not permitted for web login"},
        {"INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES ('maintenance', '1')", 5, 503,
         "Maintenance mode - login only allowed for administrators"},
    };
    for (const auto& c : cases) {
        if (c.setup)
            exec(c.setup);
        const std::string token = "token-of-" + std::to_string(c.user);
        const auto d = Hash::hash(token, Hash::SHA384);
        auto s = conn->prepare("INSERT INTO SSO (SSO_TYPE, SSO_TOKEN, SSO_TS, SSO_USERID) VALUES (0, :1, :2, :3)");
        const std::string digest = Base64::encode(d.data(), d.size());
        Date now;
        uint32_t user = c.user;
        s->bindString(digest.c_str());
        s->bindDateTime(now);
        s->bindUInt32(&user);
        s->execute();
        s.reset();

        Browser b;
        Answer a = login({"", token}, b);
        EXPECT_EQ(a.status, c.status) << c.detail;
        EXPECT_EQ(a.detail, c.detail);
        exec("DELETE FROM QUINTOVALE WHERE QV_KEY='maintenance'");
        a = login({"", token}, b);
        EXPECT_EQ(a.status, 401) << c.detail;
        EXPECT_EQ(a.detail, "Invalid or expired SSO token") << c.detail;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM SESSIONS WHERE S_FREE=0"), 0u);
}

TEST_P(Login, OneTimePasswords)
{
    const std::string secret = "JBSWY3DPEHPK3PXP";
    setOtp(5, secret);
    Browser b;
    b.ip = "192.0.2.50";

    // Password alone: the second step is asked for, with the challenge.
    Answer a = login({"c200staff", "secret"}, b);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["auth"], json({{"otp", true}, {"challenge", std::string(32, 'r')}}));

    // A wrong code is refused and counted like a wrong password.
    uint64_t before = failures();
    std::string wrong = otpCode(secret, 5);
    a = login({"c200staff", "secret", json{{"otp", wrong}}}, b);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.detail, "Invalid OTP code");
    EXPECT_EQ(failures(), before + 1);

    struct Case {
        json extra;
        int status;
        const char* detail;
    } refused[] = {
        {{{"otp", 123456}}, 400, "OTP token is not a string"},
        {{{"otp", otpCode(secret)}, {"cookieRequested", 45}}, 400, "Invalid AuthCookie validity"},
        {{{"otp", otpCode(secret)}, {"cookieRequested", "30"}}, 400, "AuthCookie request is not a number"},
        {{{"webauthn", json::object()}}, 401, "Authentication failed"},
    };
    for (const auto& c : refused) {
        a = login({"c200staff", "secret", c.extra}, b);
        EXPECT_EQ(a.status, c.status) << c.extra.dump();
        EXPECT_EQ(a.detail, c.detail) << c.extra.dump();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM SESSIONS WHERE S_FREE=0"), 0u);

    // The right code with a remember-me cookie of 60 days (a float).
    const std::string code = otpCode(secret);
    a = login({"c200staff", "secret", json{{"otp", code}, {"cookieRequested", 60.0}}}, b);
    ASSERT_EQ(a.status, 200) << a.detail;
    const std::string rememberMe = a.body["authCookie"];
    EXPECT_EQ(rememberMe.size(), 40u);
    EXPECT_EQ(text("SELECT S_LOGINTOKEN FROM SESSIONS WHERE S_FREE=0"), code);
    EXPECT_EQ(count("SELECT COUNT(*) FROM AUTHCOOKIES WHERE AC_USERID=5 AND AC_TYPE=0"), 1u);
    const std::string random = text("SELECT U_RANDOM FROM USERS WHERE U_ID=5");
    EXPECT_NE(random, std::string(32, 'r'));
    EXPECT_EQ(random.size(), 32u);

    // The same code from another browser is a replay.
    Browser other;
    other.ip = "192.0.2.51";
    a = login({"c200staff", "secret", json{{"otp", code}, {"confirm", true}}}, other);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.detail, "This OTP code was already used to log in. Please use the next valid code.");

    // The remember-me proof keyed with the current random text passes once;
    // the login rotates the random text, so the same proof fails next time.
    const std::string p = proof(random, rememberMe);
    a = login({"c200staff", "secret", json{{"authCookie", p}, {"confirm", true}}}, other);
    ASSERT_EQ(a.status, 200) << a.detail;
    a = login({"c200staff", "secret", json{{"authCookie", p}, {"confirm", true}}}, other);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["auth"], json({{"otp", true}}));
    a = login({"c200staff", "secret"}, other);
    EXPECT_EQ(a.body["auth"]["challenge"], text("SELECT U_RANDOM FROM USERS WHERE U_ID=5"));
    EXPECT_NE(a.body["auth"]["challenge"], random);
}

// A remember-me cookie asked for with the code is kept only by a login
// that opens its session: a refused or unconfirmed one hands the browser
// none, so none may stay valid in the database.
TEST_P(Login, ARememberMeCookieIsStoredOnlyWithItsSession)
{
    const std::string secret = "JBSWY3DPEHPK3PXP";
    setOtp(5, secret);
    Browser first, second;
    first.ip = "192.0.2.90";
    second.ip = "192.0.2.91";

    exec("UPDATE USERS SET U_LOCKED=1 WHERE U_ID=5");
    Answer a = login({"c200staff", "secret", json{{"otp", otpCode(secret)}, {"cookieRequested", 30}}}, first);
    EXPECT_EQ(a.detail, "Your user account is locked - please contact your administrator.");
    exec("UPDATE USERS SET U_LOCKED=0 WHERE U_ID=5");
    EXPECT_EQ(count("SELECT COUNT(*) FROM AUTHCOOKIES WHERE AC_USERID=5"), 0u);

    a = login({"c200staff", "secret", json{{"otp", otpCode(secret)}}}, first);
    ASSERT_EQ(a.status, 200) << a.detail;
    ASSERT_EQ(a.body.count("id"), 1u);
    a = login({"c200staff", "secret", json{{"otp", otpCode(secret, 1)}, {"cookieRequested", 30}}}, second);
    ASSERT_EQ(a.status, 200) << a.detail;
    ASSERT_EQ(a.body["auth"].count("confirm"), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM AUTHCOOKIES WHERE AC_USERID=5"), 0u);

    a = login({"c200staff", "secret",
               json{{"otp", otpCode(secret, 1)}, {"cookieRequested", 30}, {"confirm", true}}},
              second);
    ASSERT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(a.body["authCookie"].get<std::string>().size(), 40u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM AUTHCOOKIES WHERE AC_USERID=5"), 1u);
}

TEST_P(Login, AnOtpStepOpensOneLoginOnly)
{
    const std::string secret = "JBSWY3DPEHPK3PXP";
    setOtp(5, secret);
    Browser b;
    b.ip = "192.0.2.70";
    const std::string code = otpCode(secret);
    Answer a = login({"c200staff", "secret", json{{"otp", code}}}, b);
    ASSERT_EQ(a.status, 200) << a.detail;
    // The session that used it ends (a logout frees its row): the code is
    // still spent.
    exec("UPDATE SESSIONS SET S_FREE=1, S_USERID=NULL, S_LOGINTOKEN=NULL");
    a = login({"c200staff", "secret", json{{"otp", code}}}, b);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.detail, "This OTP code was already used to log in. Please use the next valid code.");
    // So is the code of the step before, which the window would accept.
    a = login({"c200staff", "secret", json{{"otp", otpCode(secret, -1)}}}, b);
    EXPECT_EQ(a.detail, "This OTP code was already used to log in. Please use the next valid code.");
    // The next step's code is the user's to use.
    a = login({"c200staff", "secret", json{{"otp", otpCode(secret, 1)}, {"confirm", true}}}, b);
    EXPECT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(count("SELECT COUNT(*) FROM SESSIONS WHERE S_FREE=0"), 1u);
}

// Failures count per account and network: an attacker who fails on
// purpose from many networks stops the account's password logins only from
// devices and networks it never used, and one network's failures stop only
// that network; its owner keeps logging in.
TEST_P(Login, AccountFailuresCountPerNetworkAndSpareKnownPlaces)
{
    Browser home;
    home.ip = "192.0.2.80";
    ASSERT_EQ(login({"c200staff", "secret"}, home).status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM LOGINNETWORKS WHERE LN_USERID=5 AND LN_NETWORK='192.0.2.0/24'"), 1u);
    // A device the account used: its cookie, proved with the user's random
    // text.
    const std::string random(32, 'r'), device(40, 'd');
    exec("UPDATE USERS SET U_RANDOM='" + random + "' WHERE U_ID=5");
    exec("INSERT INTO AUTHCOOKIES (AC_USERID, AC_EXPIRE, AC_COOKIE, AC_TYPE) VALUES (5, '2999-01-01 00:00:00', '" +
         Crypt::encrypt(device) + "', 1)");
    const json confirm{{"confirm", true}};
    const json fromDevice{{"confirm", true}, {"deviceCookie", proof(random, device)}};
    const json wrongDevice{{"confirm", true}, {"deviceCookie", proof(random, std::string(40, 'x'))}};

    // 99 failures within the hour from 20 networks, and older ones that no
    // longer count.
    const std::string recent = Date(Date().toEpoch() - 600).format("%Y-%m-%d %H:%M:%S");
    const std::string old = Date(Date().toEpoch() - 3700).format("%Y-%m-%d %H:%M:%S");
    for (int i = 0; i < 99; ++i)
        exec("INSERT INTO ACCOUNTFAILS (AF_USERID, AF_TS, AF_NETWORK) VALUES (5, '" + recent + "', '198.18." +
             std::to_string(i % 20) + ".0/24')");
    for (int i = 0; i < 20; ++i)
        exec("INSERT INTO ACCOUNTFAILS (AF_USERID, AF_TS, AF_NETWORK) VALUES (5, '" + old + "', '')");
    // The hundredth: the event log tells of it, the old rows go.
    Browser c;
    c.ip = "198.51.100.7";
    EXPECT_EQ(login({"c200staff", "wrong"}, c).detail, "Unknown user or invalid password");
    EXPECT_EQ(count("SELECT COUNT(*) FROM LOG WHERE LOG_MESSAGE LIKE 'Password logins from unknown devices%' AND "
                    "LOG_USERID=5"),
              1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ACCOUNTFAILS WHERE AF_USERID=5"), 100u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ACCOUNTFAILS WHERE AF_NETWORK='198.51.100.0/24'"), 1u);

    struct Case {
        const char* what;
        const char* ip;
        const char* user;
        json auth;
        int status; // of a login that passes, 200 with a session
        const char* detail;
    };
    const char* stopped = "Too many failed logins - please try again later.";
    auto check = [&](const std::vector<Case>& cases) {
        for (const Case& k : cases) {
            Browser b;
            b.ip = k.ip;
            Answer a = login({k.user, "secret", k.auth}, b);
            EXPECT_EQ(a.status, k.status) << k.what;
            EXPECT_EQ(a.detail, k.detail) << k.what;
            if (k.status == 200) {
                EXPECT_TRUE(a.body.contains("id")) << k.what << " " << a.body.dump();
            }
        }
    };
    check({
        {"a network the account never used", "203.0.113.5", "c200staff", confirm, 401, stopped},
        {"a device cookie that is not the account's", "203.0.113.6", "c200staff", wrongDevice, 401, stopped},
        {"a network the account used", "192.0.2.81", "c200staff", confirm, 200, ""},
        {"a device the account used, from a new network", "203.0.113.7", "c200staff", fromDevice, 200, ""},
        {"another account", "203.0.113.8", "c200", confirm, 200, ""},
    });

    // Twenty failures of the known network itself stop it too; the device
    // still passes.
    for (int i = 0; i < 20; ++i)
        exec("INSERT INTO ACCOUNTFAILS (AF_USERID, AF_TS, AF_NETWORK) VALUES (5, '" + recent +
             "', '192.0.2.0/24')");
    check({
        {"the known network after its own failures", "192.0.2.82", "c200staff", confirm, 401, stopped},
        {"the known device in that network", "192.0.2.83", "c200staff", fromDevice, 200, ""},
    });
    // Below the limits nothing of this applies: another account's network
    // failures are its own.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ACCOUNTFAILS WHERE AF_USERID<>5"), 0u);
}

TEST_P(Login, ControlCharactersInTheNameAreRefused)
{
    Browser b;
    b.ip = "192.0.2.90";
    for (const std::string& name : {std::string("c200\0x", 6), std::string("c200\n"), std::string("c\x7f" "200")}) {
        Answer a = login({name, "secret"}, b);
        EXPECT_EQ(a.status, 401);
        EXPECT_EQ(a.detail, "Invalid login");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM SESSIONS WHERE S_FREE=0"), 0u);
}

TEST_P(Login, WrongCodesAfterTheRightPasswordBlockTheAddress)
{
    const std::string secret = "JBSWY3DPEHPK3PXP";
    setOtp(5, secret);
    Browser b;
    b.ip = "192.0.2.60";
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(login({"c200staff", "secret", json{{"otp", otpCode(secret, 10)}}}, b).detail, "Invalid OTP code");
    Answer a = login({"c200staff", "secret", json{{"otp", otpCode(secret)}}}, b);
    EXPECT_EQ(a.detail, "Access blocked");
}

TEST_P(Login, ConcurrentSessionsAskForConfirmation)
{
    Browser first, second;
    first.ip = "192.0.2.21";
    second.ip = "192.0.2.22";
    Answer a = login({"c200staff", "secret"}, first);
    ASSERT_EQ(a.status, 200);
    const std::string firstId = a.body["id"];

    a = login({"c200staff", "secret"}, second);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["auth"],
              json({{"confirm",
                     {{"title", "Already logged in"},
                      {"message", "You're already logged in from IP 192.0.2.21. Do you want to proceed? The existing "
                                  "session will be terminated."}}}}));
    EXPECT_EQ(load(firstId, first).status, 200);

    a = login({"c200staff", "secret", json{{"confirm", true}}}, second);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(load(firstId, first).detail, "Invalid session id");
    EXPECT_EQ(load(a.body["id"], second).status, 200);

    // Named in login.concurrent: never asked.
    QvDefaults::_defaults["login.concurrent"] = " other\tc200staff ";
    Browser third;
    EXPECT_EQ(login({"c200staff", "secret"}, third).body.count("id"), 1u);
    QvDefaults::_defaults.clear();

    // A session in which an administrator acts as the user does not count.
    exec("UPDATE SESSIONS SET S_REALUID=1 WHERE S_USERID=5");
    Browser fourth;
    EXPECT_EQ(login({"c200staff", "secret"}, fourth).body.count("id"), 1u);
}

TEST_P(Login, MaintenanceModeLetsOnlyAdministratorsIn)
{
    exec("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES ('maintenance', '1')");
    Browser b;
    Answer a = login({"c200", "secret"}, b);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.detail, "Maintenance mode - login only allowed for administrators");
    a = login({"admin", "secret"}, b);
    EXPECT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(a.body["user"], 1);
    exec("UPDATE QUINTOVALE SET QV_VALUE='0' WHERE QV_KEY='maintenance'");
    EXPECT_EQ(login({"c200", "secret"}, b).status, 200);
}

TEST_P(Login, LocksAreLoggedAndRefused)
{
    struct Case {
        const char* setup;
        const char* undo;
        const char* detail;
    } cases[] = {
        {"UPDATE USERS SET U_LOCKED=1 WHERE U_ID=4", "UPDATE USERS SET U_LOCKED=0 WHERE U_ID=4",
         "Your user account is locked - please contact your administrator."},
        {"UPDATE CUSTOMERS SET CUST_LOCKED=1 WHERE CUST_ID=3", "UPDATE CUSTOMERS SET CUST_LOCKED=0 WHERE CUST_ID=3",
         "Your customer account is locked - please contact your administrator."},
        {"UPDATE CUSTOMERS SET CUST_LOCKED=2 WHERE CUST_ID=3", "UPDATE CUSTOMERS SET CUST_LOCKED=0 WHERE CUST_ID=3",
         "Your customer account is suspended - please contact your administrator."},
        {"UPDATE CUSTOMERS SET CUST_LOCKED=1 WHERE CUST_ID=2", "UPDATE CUSTOMERS SET CUST_LOCKED=0 WHERE CUST_ID=2",
         "Your customer account is indirectly locked or suspended - please contact your administrator."},
    };
    for (const auto& c : cases) {
        exec(c.setup);
        Browser b;
        const uint64_t before = failures();
        Answer a = login({"c200", "secret"}, b);
        EXPECT_EQ(a.status, 401);
        EXPECT_EQ(a.detail, c.detail);
        EXPECT_EQ(failures(), before);
        exec(c.undo);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM SESSIONS WHERE S_FREE=0"), 0u);
}

TEST_P(Login, NewDevicesAreChallengedRememberedAndReported)
{
    exec("UPDATE USERS SET U_ACTIVITYALERT=1, U_RANDOM='devicekey' WHERE U_ID=7");
    QvDefaults::_defaults["login.concurrent"] = "c400";
    Browser b;
    Answer a = login({"c400", "secret"}, b);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["auth"], json({{"deviceChallenge", "devicekey"}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM SESSIONS WHERE S_FREE=0"), 0u);

    // The notice goes by the provider's mail settings (the sendmail
    // program, into a private Postfix queue) to the user's contact; its
    // template comes from a resource archive of the test's own.
    RealService svc;
    MailOutbox outbox(svc);
    exec("UPDATE RESELLERS SET RES_MAILSENDER='panel@provider.example', RES_MAIL_METHOD=0 WHERE RES_CUSTOMERID=1");
    exec("INSERT INTO CONTACTS (CON_ID, CON_CUSTOMERID, CON_TYPE, CON_FIRSTNAME, CON_LASTNAME, CON_EMAIL) VALUES "
         "(907, 5, 0, 'Cora', 'Vier', 'cora@c400.example')");
    exec("UPDATE USERS SET U_CONTACTID=907 WHERE U_ID=7");
    // An unknown proof: logged in, a new device cookie, one notice.
    std::string device;
    {
        a = login({"c400", "secret", json{{"deviceCookie", "0000"}}}, b);
        ASSERT_EQ(a.status, 200) << a.detail;
        device = a.body["deviceCookie"];
        const std::vector<std::string> mails = outbox.queued();
        ASSERT_EQ(mails.size(), 1u);
        const std::string shown = outbox.show(mails[0]);
        EXPECT_NE(shown.find("recipient: cora@c400.example"), std::string::npos) << shown;
        EXPECT_NE(shown.find("Subject: Login with new device"), std::string::npos) << shown;
    }
    EXPECT_EQ(device.size(), 40u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM AUTHCOOKIES WHERE AC_USERID=7 AND AC_TYPE=1"), 1u);

    // The known device logs in quietly.
    {
        a = login({"c400", "secret", json{{"deviceCookie", proof("devicekey", device)}}}, b);
        ASSERT_EQ(a.status, 200) << a.detail;
        EXPECT_EQ(a.body["deviceCookie"], "");
        EXPECT_EQ(outbox.queued().size(), 1u);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM AUTHCOOKIES WHERE AC_USERID=7 AND AC_TYPE=1"), 1u);
}

// The new device's notice leaves once the login has given its connection
// back: Postfix's sendmail hands it to the postdrop of its command
// directory, here one that waits a second first, and a login that held its
// connection across it held every other write (on SQLite, every request)
// for as long.
TEST_P(Login, ANewDevicesNoticeIsSentWithoutHoldingTheDatabase)
{
    exec("UPDATE USERS SET U_ACTIVITYALERT=1, U_RANDOM='devicekey' WHERE U_ID=7");
    RealService svc;
    MailOutbox outbox(svc);
    const std::string slow = svc.path("/slowbin");
    std::filesystem::create_directories(slow);
    std::ofstream(slow + "/postdrop") << "#!/bin/sh\nsleep 1\nexec /usr/sbin/postdrop \"$@\"\n";
    std::filesystem::permissions(slow + "/postdrop", std::filesystem::perms::owner_all);
    std::ofstream(svc.path("/etc/postfix/main.cf"), std::ios::app) << "command_directory = " << slow << "\n";
    exec("UPDATE RESELLERS SET RES_MAILSENDER='panel@provider.example', RES_MAIL_METHOD=0 WHERE RES_CUSTOMERID=1");
    exec("INSERT INTO CONTACTS (CON_ID, CON_CUSTOMERID, CON_TYPE, CON_FIRSTNAME, CON_LASTNAME, CON_EMAIL) VALUES "
         "(907, 5, 0, 'Cora', 'Vier', 'cora@c400.example')");
    exec("UPDATE USERS SET U_CONTACTID=907 WHERE U_ID=7");

    Answer a;
    const writelatency::Measure m = writelatency::whileRunning([&] {
        Browser b;
        a = login({"c400", "secret", json{{"deviceCookie", "0000"}}}, b);
    });
    ASSERT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(outbox.queued().size(), 1u);
    ASSERT_GE(m.took.count(), 1000) << "the postdrop did not wait";
    // Held across the mail, the writes beside it would have waited for most
    // of the second the postdrop takes.
    EXPECT_GE((m.took - m.waited).count(), 700)
        << m.writes << " writes waited " << m.waited.count() << " ms of " << m.took.count() << " ms (the longest "
        << m.longest.count() << " ms)";
}

TEST_P(Login, AuthOnlyOpensNoSession)
{
    Browser b;
    Answer first = login({"c200", "secret"}, b);
    ASSERT_EQ(first.status, 200);
    const uint64_t logs = count("SELECT COUNT(*) FROM LOG");
    Attempt only{"c200", "secret"};
    only.authOnly = true;
    Browser other;
    Answer a = login(only, other);
    ASSERT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(a.body["user"], 4);
    EXPECT_EQ(a.body["id"], "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM SESSIONS WHERE S_FREE=0"), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM LOG"), logs);
    EXPECT_EQ(load(first.body["id"], b).status, 200);
}

// A mailbox's password is checked while the panel's database is free for
// other requests: a login that held its connection and its transaction
// through the hash would stall every write (on SQLite, every request) for as
// long as the hash takes, and anyone may send mailbox logins.
TEST_P(Login, AMailboxPasswordIsCheckedWithTheDatabaseFreeForOthers)
{
    exec("INSERT INTO MAILSERVERS (MS_ID) VALUES (1)");
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID, HC_OWNERID) VALUES (100, 'web100', 3, 2)");
    exec("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_WEBLOGIN, MB_PASSWORD) "
         "VALUES (1, 1, 100, 'box', 'example.org', 1, '" + Crypt::encrypt(writelatency::slowMailHash()) + "')");

    const std::chrono::milliseconds hash = writelatency::slowHashCheck();
    Answer refused;
    const writelatency::Measure m = writelatency::whileRunning([&] {
        Browser b;
        refused = login({"box@example.org", "wrong"}, b);
    });
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.detail, "Unknown user or invalid password");
    EXPECT_EQ(failures(), 1u);
    ASSERT_GT(m.took.count(), 300) << "the stored hash was not slow";
    // Held through the check, the database would be free for hardly any of
    // it; the writes' own waits may still be long when the failure's record
    // waits for a busy disk.
    EXPECT_GE(m.took - m.waited, hash / 2)
        << m.writes << " writes waited " << m.waited.count() << " ms of " << m.took.count() << " ms (the longest "
        << m.longest.count() << " ms); one check keeps a processor busy for " << hash.count() << " ms";
}

QV_SESSION_BACKENDS(Login);
