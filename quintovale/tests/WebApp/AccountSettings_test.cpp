// The endpoints through which users look after their own account
// (preferences, reseller settings, API keys, search, plan features) and
// the database-admin tool's sign-on, over real HTTP on loopback with the
// application's route table, the server job queue and the panel database
// on SQLite and MariaDB. Users log in through /app/login as a browser does.
//
// The panel fixture's customer tree: 1 provider (admin), 2 reseller R100
// (reseller), 3 C200 below R100 (c200, its sub-user c200staff), 4 C300
// below R100, 5 C400 below the provider (c400).

#include "HttpExchange.h"
#include "MailOutbox.h"
#include "SocketTestSupport.h"
#include "WebSessionFixture.h"
#include "WriteLatency.h"

#include "TestSupport.h"

#include "server/Objects/Db/Database.h"
#include "server/Objects/Customers/Sso.h"
#include "server/Process/QvServerJobQueue.h"
#include "server/WebApp/AccountSettings.h"
#include "server/WebApp/App.h"
#include "server/WebApp/Deferral.h"

#include "common/Crypt.h"

#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace {

using nlohmann::json;

// A caller with a customer's id salt, as a session of that customer has it.
struct SaltedCaller : UserInfo {
    // Sets the real and the acting customer and user to the same numbers, so the caller acts for
    // nobody else. The salt decides the id texts that encryptId() makes and decryptId() reads.
    SaltedCaller(uint32_t customer, uint32_t user, const std::string& salt)
    {
        _customerId = _realCustomerId = customer;
        _userId = _realUserId = user;
        _userLanguage = "en";
        _cryptosalt = salt;
    }
};

using Reply = httptest::JsonReply;

// A browser's login: the session id it sends as "id" and its cookie.
struct Login {
    // login() fills id and cookie from one answer, and as() sends both. The address goes out as
    // X-Forwarded-For at the login and again with the later requests, so that a session is used
    // from the address it was opened from.
    std::string id;
    std::string cookie;
    std::string ip = "192.0.2.10";
};

// A request travels from the test's client to the server's loop, through the router's callback
// into the job queue, and is answered by one of the queue's workers from the panel database. SetUp
// builds that chain from the server upwards. Tests log in with login() and speak through as();
// send() is for requests without a session.
class AppEndpoints : public websessiontest::WebDb {
protected:
    void SetUp() override
    {
        // The base class comes first, since the server and exec() used below are its own.
        WebDb::SetUp();
        const std::string file = dir.file("qv.conf");
        // The stream is a temporary that ends with the statement, so the file is written out and
        // closed before load() reads it.
        std::ofstream(file) << "http_url_prefix = /quintovale\n"
                            << "http_proxy_url = \n"
                            << "http_cors_origin = https://dbadmin.example:8443\n";
        // The list gives "/panel" for http_url_prefix, the file "/quintovale". The tests' requests
        // go to "/quintovale", so they depend on the file's value winning over the list's.
        ASSERT_TRUE(Configuration::load(file,
                                        {{"http_url_prefix", "/panel", 1, false},
                                         {"http_proxy_url", "", 1, false},
                                         {"http_cors_origin", "", 1, true}},
                                        false));
        // The queue answers from its workers and the deferred answers wait
        // on the server's loop, as in the panel server process.
        queue = std::make_unique<QvServerJobQueue>(&server->loop, 3, 3, 3);
        queue->run([] { return std::make_unique<QvServerJobQueueWorker>(); });
        // Takes the loop and the queue by reference, so it has to follow the queue's creation, and
        // it has to be done before a request can come in.
        App::Deferral::init(server->loop, *queue);
        // A plain pointer without ownership: the queue must exist for as long as the router hands
        // requests on.
        QvServerJobQueue* jq = queue.get();
        // The cast is not checked at run time. It holds because the server's requests are created
        // as Request objects, and a server that made plain HttpRequest objects could not be used
        // with this callback.
        router = std::make_unique<HttpRouter>([jq](HttpRequest& r) { jq->push(static_cast<Request*>(&r)); });
        App::addRoutes(*router);
        // The router is asked twice for a request: with its headers ready, before the body is
        // there, and again once it is complete. Both callbacks reach the router through the
        // fixture.
        server->configure = [this](HttpConnection& c) {
            c.setHeaderReadyCb([this](HttpRequest& r) { return router->preflightRoute(r); });
            c.setRequestCompleteCb([this](HttpRequest& r) { return router->completeRoute(r); });
        };
        // The reseller may log in and manage the customers below.
        grant(2, Rights::PANEL_LOGIN);
        grant(2, Rights::PANEL_CUSTOMERS);
        // Each user's contact belongs to the user's customer.
        exec("UPDATE CONTACTS SET CON_CUSTOMERID=2 WHERE CON_ID=102");
        // User 4, c200, has contact 104, the number whose id text PreferencesReadAndFlags expects.
        exec("UPDATE CONTACTS SET CON_CUSTOMERID=3 WHERE CON_ID IN (104, 105)");
        exec("UPDATE CONTACTS SET CON_CUSTOMERID=5 WHERE CON_ID=107");
    }
    void TearDown() override
    {
        // The queue's wake-up lives on the server's loop, which goes with
        // the server.
        queue->stop();
        queue.reset();
        router.reset();
        WebDb::TearDown();
    }

    // Grants the right for the customer as a whole: object type and number are left to the
    // columns' defaults, where SearchData::contract() names one contract. Tests call it before the
    // login, or before the use of an API key, that is to have the right. A second call for the
    // same right would add a second row.
    void grant(int customer, Permissions::Pair right)
    {
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (" +
             std::to_string(customer) + ", " + std::to_string(right.module()) + ", " +
             std::to_string(right.permission()) + ", 0)");
    }

    // Builds the request text without sending it, which lets the racing test write to several
    // connections before it reads an answer. POST and PATCH get body headers even with an empty
    // body; a GET, DELETE or OPTIONS without a body gets none.
    static std::string raw(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
                           const std::string& body, const std::string& type)
    {
        const bool framed = !body.empty() || method == "POST" || method == "PATCH";
        return httptest::jsonRequest(method, target, "test", headers, framed ? httptest::bodyHeaders(body, type) : "",
                                     body);
    }

    // Adds no session of its own, so it serves the requests that have none: logins, API keys in a
    // header, preflights and the sign-on calls, which also replace the JSON type by that of a
    // form.
    Reply send(const std::string& method, const std::string& target, const std::vector<std::string>& headers = {},
               const std::string& body = "", const std::string& type = "application/json")
    {
        return httptest::exchange(*server, raw(method, target, headers, body, type), 60.0);
    }

    // Works for users who still have the password written here. Once a test has changed a password
    // it must send the login itself, as PreferenceChangesNeedTheirRights does at its end.
    Login login(const std::string& user)
    {
        Login in;
        Reply r = send("POST", "/quintovale/app/login", {"X-Forwarded-For: " + in.ip, "User-Agent: TestBrowser/1.0"},
                       json{{"login", user}, {"passwd", "secret"}, {"auth", {{"confirm", true}}}}.dump());
        EXPECT_EQ(r.status, 200) << user << ": " << r.body;
        in.id = r.doc.value("id", "");
        const std::string cookie = r.headers["set-cookie"];
        // Cuts the value out of "id=VALUE; ...": it begins at index 3 and ends before the first
        // semicolon. Without a cookie in the answer substr() throws, which ends the test here
        // instead of in a later request.
        in.cookie = cookie.substr(3, cookie.find(';') - 3);
        return in;
    }

    // A request of a logged-in browser; path below "/quintovale", the
    // session id goes into the query.
    Reply as(const Login& who, const std::string& method, const std::string& path,
             const std::optional<json>& body = std::nullopt)
    {
        // The id joins an existing query with "&" and opens one with "?" otherwise:
        // "/app/search?q=shop" becomes "/quintovale/app/search?q=shop&id=...", while
        // "/app/apikeys" becomes "/quintovale/app/apikeys?id=...".
        const std::string target =
            "/quintovale" + path + (path.find('?') == std::string::npos ? "?" : "&") + "id=" + who.id;
        return send(method, target,
                    {"X-Forwarded-For: " + who.ip, "User-Agent: TestBrowser/1.0", "Cookie: id=" + who.cookie},
                    body ? body->dump() : "");
    }

    // The session's id text of a number, as the session's customer salt
    // makes it.
    static std::string idText(const std::string& salt, uint32_t number)
    {
        // The customer and user are zero because the tests count on the text depending on the salt
        // and the number alone. The result is compared with id texts that the server made for real
        // sessions.
        return SaltedCaller(0, 0, salt).encryptId(number);
    }

    testsupport::TempDir dir;
    std::unique_ptr<QvServerJobQueue> queue;
    std::unique_ptr<HttpRouter> router;
};

// ---- preferences ----

TEST_P(AppEndpoints, PreferencesReadAndFlags)
{
    const Login c200 = login("c200");

    Reply r = as(c200, "GET", "/app/preferences");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.doc["success"], true);
    const json& data = r.doc["data"];
    for (const char* member : {"language", "timezone", "activityAlert", "otp", "webauthn", "contact"})
        EXPECT_TRUE(data.contains(member)) << member << " in " << r.body;
    // The list of time zones comes on demand, through the show flag of the next request.
    EXPECT_FALSE(data.contains("timezones"));
    // The contact's number reaches the browser only as the session's id text.
    EXPECT_EQ(data["contact"]["id"], idText("c200salt", 104));
    EXPECT_EQ(data["contact"]["firstName"], "First4") << r.body;
    EXPECT_FALSE(data["contact"].contains("editable"));

    Reply zones = as(c200, "GET", "/app/preferences?show=timezones");
    ASSERT_EQ(zones.status, 200) << zones.body;
    ASSERT_TRUE(zones.doc["data"]["timezones"].is_array());
    EXPECT_FALSE(zones.doc["data"]["timezones"].empty());

    // The show parameter is a comma-separated list in which one unknown name refuses the request,
    // although "timezones" before it is known. The refusal names the part that was not recognised.
    struct Case {
        const char* what;
        std::string method, path;
        std::optional<json> body;
        int status;
        std::string detail;
    } cases[] = {
        {"unknown show flag", "GET", "/app/preferences?show=timezones,users", std::nullopt, 400,
         "Unrecognized show flag: users"},
        {"props not an object", "PATCH", "/app/preferences", json{{"props", 5}}, 400, "Not an object"},
        {"unknown prop undoes the known one", "PATCH", "/app/preferences",
         json{{"props", {{"gettingStarted", true}, {"foo", 1}}}}, 400, "Unknown key: foo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply a = as(c200, c.method, c.path, c.body);
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(a.detail(), c.detail);
    }
    // No refused request left a row. This also gives the count of 1 further down its meaning,
    // since the table is known to be empty here.
    EXPECT_EQ(count("SELECT COUNT(*) FROM PREFERENCES"), 0u);

    // Whatever the value, the flag is stored as "1", once.
    for (const json& v : {json(false), json(true)}) {
        Reply a = as(c200, "PATCH", "/app/preferences", json{{"props", {{"gettingStarted", v}}}});
        EXPECT_EQ(a.status, 204) << a.body;
        EXPECT_TRUE(a.body.empty());
    }
    EXPECT_EQ(text("SELECT PREF_VALUE FROM PREFERENCES WHERE PREF_USERID=4 AND PREF_MODULEID=1 AND PREF_KEYID=3"),
              "1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM PREFERENCES"), 1u);

    // No session: nothing is answered but the session's refusal.
    Reply none = send("GET", "/quintovale/app/preferences");
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.detail(), "Missing session id");
}

TEST_P(AppEndpoints, PreferenceChangesNeedTheirRights)
{
    // Taken from the table before the first request, so the checks for an unchanged row need not
    // know the fixture's values.
    const std::string zoneBefore = text("SELECT U_TIMEZONE FROM USERS WHERE U_ID=4");
    const std::string hashBefore = text("SELECT U_PASSWORD FROM USERS WHERE U_ID=4");
    {
        // C200 holds (1,1) and (1,2): neither the language nor the password.
        const Login c200 = login("c200");
        // The first case pairs the refused language with a time zone, so a zone stored ahead of
        // the refusal would show in the check after the loop. The one-time password is refused
        // with the text for the password because it stands behind the same right.
        struct Case {
            const char* what;
            json body;
            std::string detail;
        } cases[] = {
            {"language with a time zone", {{"language", "en"}, {"timezone", "Europe/Vienna"}},
             "Not permitted to change language"},
            {"new password", {{"password", "secret"}, {"newPassword", "An0therSecret"}},
             "Not permitted to change password"},
            {"one-time password", {{"otp", {{"enabled", true}, {"secret", "JBFHX9CSUMMI2IFV"}, {"code", "123456"}}}},
             "Not permitted to change password"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            Reply a = as(c200, "PATCH", "/app/preferences", c.body);
            EXPECT_EQ(a.status, 401) << a.body;
            EXPECT_EQ(a.detail(), c.detail);
        }
        // Nothing of the refused requests was stored, not even the zone.
        EXPECT_EQ(text("SELECT U_TIMEZONE FROM USERS WHERE U_ID=4"), zoneBefore);
        // User 5 is the reference: no request here touches that row. The comparison relies on the
        // fixture giving both users the same language at the start.
        EXPECT_EQ(text("SELECT U_LANGUAGE FROM USERS WHERE U_ID=4"), text("SELECT U_LANGUAGE FROM USERS WHERE U_ID=5"));
        EXPECT_EQ(text("SELECT U_PASSWORD FROM USERS WHERE U_ID=4"), hashBefore);
    }

    grant(3, Rights::PANEL_OWN_PASSWORD);
    grant(3, Rights::PANEL_OWN_LANGUAGE);
    // Makes "de" known to the process before the PATCH below chooses it.
    I18n::addLanguage("de");
    const Login c200 = login("c200");
    Reply lang = as(c200, "PATCH", "/app/preferences", json{{"language", "de"}});
    EXPECT_EQ(lang.status, 204) << lang.body;
    EXPECT_EQ(text("SELECT U_LANGUAGE FROM USERS WHERE U_ID=4"), "de");
    // The session speaks the new language from now on.
    EXPECT_EQ(text("SELECT S_LANGUAGE FROM SESSIONS WHERE S_USERID=4 AND S_FREE=0"), "de");

    // A wrong current password is an input error, 400, and no longer the missing right's 401. The
    // stored hash has to stay as it was.
    Reply wrong = as(c200, "PATCH", "/app/preferences", json{{"password", "not it"}, {"newPassword", "An0therSecret"}});
    EXPECT_EQ(wrong.status, 400) << wrong.body;
    EXPECT_NE(wrong.body.find("password"), std::string::npos) << wrong.body;
    EXPECT_EQ(text("SELECT U_PASSWORD FROM USERS WHERE U_ID=4"), hashBefore);

    // The current password is right this time, so the 400 comes from the new one.
    Reply weak = as(c200, "PATCH", "/app/preferences", json{{"password", "secret"}, {"newPassword", "short"}});
    EXPECT_EQ(weak.status, 400) << weak.body;
    EXPECT_EQ(text("SELECT U_PASSWORD FROM USERS WHERE U_ID=4"), hashBefore);

    Reply changed = as(c200, "PATCH", "/app/preferences", json{{"password", "secret"}, {"newPassword", "An0therSecret"}});
    EXPECT_EQ(changed.status, 204) << changed.body;
    const std::string hashAfter = text("SELECT U_PASSWORD FROM USERS WHERE U_ID=4");
    EXPECT_NE(hashAfter, hashBefore);
    // Guards against the new password standing readable in the column, which a mere change of the
    // value would not reveal.
    EXPECT_EQ(hashAfter.find("An0therSecret"), std::string::npos);
    // Written out because login() would still send the old password. It comes from another address
    // and browser than the session that made the change.
    Reply newLogin = send("POST", "/quintovale/app/login", {"X-Forwarded-For: 192.0.2.11", "User-Agent: T/1"},
                          json{{"login", "c200"}, {"passwd", "An0therSecret"}, {"auth", {{"confirm", true}}}}.dump());
    EXPECT_EQ(newLogin.status, 200) << newLogin.body;
}

// The alert mail goes out when the alert itself is switched (also off) or
// while it is on and a security setting changed, before the answer: to the
// user's contact, by the mail settings of the customer's reseller.
TEST_P(AppEndpoints, ActivityAlertMails)
{
    RealService svc;
    MailOutbox outbox(svc);
    // Replaces the row of customer 2, the reseller above C200, so that the mail settings in use
    // are known to the test.
    exec("DELETE FROM RESELLERS WHERE RES_CUSTOMERID=2");
    exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_MAILSENDER) VALUES (2, 'panel@reseller.example')");
    exec("INSERT INTO CONTACTS (CON_ID, CON_CUSTOMERID, CON_TYPE, CON_FIRSTNAME, CON_LASTNAME, CON_EMAIL) VALUES "
         "(904, 3, 0, 'Carla', 'Zorn', 'carla@c200.example')");
    // Gives user 4 a contact with an address of its own, which mails() can tell from other
    // recipients in the queue.
    exec("UPDATE USERS SET U_CONTACTID=904 WHERE U_ID=4");
    // Counts the queued mails that have both the alert's subject and the contact's address; each
    // comparison adds 0 or 1. The queue is not emptied between the steps, so the result is a
    // running total.
    auto mails = [&] {
        size_t n = 0;
        for (const std::string& file : outbox.queued()) {
            const std::string shown = outbox.show(file);
            n += shown.find("Subject: Account options modified") != std::string::npos &&
                 shown.find("recipient: carla@c200.example") != std::string::npos;
        }
        return n;
    };
    grant(3, Rights::PANEL_OWN_PASSWORD);
    const Login c200 = login("c200");
    // The steps build on one another and mailsAfter is the total so far. Switching on sends the
    // first mail, the time zone is no security setting and sends none, the password sends the
    // second, switching off the third. The last time zone leaves the total at 3.
    struct Step {
        const char* what;
        json body;
        size_t mailsAfter;
    } steps[] = {
        {"time zone with the alert off", {{"timezone", "Europe/Vienna"}}, 0},
        {"alert on", {{"activityAlert", true}}, 1},
        {"time zone with the alert on", {{"timezone", "Europe/Berlin"}}, 1},
        {"password with the alert on", {{"password", "secret"}, {"newPassword", "An0therSecret"}}, 2},
        {"alert off", {{"activityAlert", false}}, 3},
        {"time zone with the alert off again", {{"timezone", "Europe/Vienna"}}, 3},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        Reply a = as(c200, "PATCH", "/app/preferences", s.body);
        EXPECT_EQ(a.status, 204) << a.body;
        // Counted without waiting, which works because the mail is in the queue before the answer
        // goes out.
        EXPECT_EQ(mails(), s.mailsAfter);
    }
    EXPECT_EQ(text("SELECT U_ACTIVITYALERT FROM USERS WHERE U_ID=4"), "0");
}

// The alert leaves once the change has given its connection back: Postfix's
// sendmail hands it to the postdrop of its command directory, here one that
// waits a second first, and a change that held its connection across it
// held every other write (on SQLite, every request) for as long.
TEST_P(AppEndpoints, AnActivityAlertIsSentWithoutHoldingTheDatabase)
{
    RealService svc;
    MailOutbox outbox(svc);
    const std::string slow = svc.path("/slowbin");
    std::filesystem::create_directories(slow);
    // Sleeps one second and then becomes the real postdrop with the same arguments, so the mail is
    // delayed but still queued.
    std::ofstream(slow + "/postdrop") << "#!/bin/sh\nsleep 1\nexec /usr/sbin/postdrop \"$@\"\n";
    // Without the execute permission the script could not be started in postdrop's place.
    std::filesystem::permissions(slow + "/postdrop", std::filesystem::perms::owner_all);
    // Appended to the end because Postfix takes the last value that main.cf gives for a parameter.
    std::ofstream(svc.path("/etc/postfix/main.cf"), std::ios::app) << "command_directory = " << slow << "\n";
    exec("DELETE FROM RESELLERS WHERE RES_CUSTOMERID=2");
    exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_MAILSENDER) VALUES (2, 'panel@reseller.example')");
    exec("INSERT INTO CONTACTS (CON_ID, CON_CUSTOMERID, CON_TYPE, CON_FIRSTNAME, CON_LASTNAME, CON_EMAIL) VALUES "
         "(904, 3, 0, 'Carla', 'Zorn', 'carla@c200.example')");
    exec("UPDATE USERS SET U_CONTACTID=904 WHERE U_ID=4");
    const Login c200 = login("c200");
    Reply a;
    // Runs the PATCH and measures other writes to the database meanwhile: took is the length of
    // the whole run, waited the part of it in which those writes were kept waiting.
    const writelatency::Measure m =
        writelatency::whileRunning([&] { a = as(c200, "PATCH", "/app/preferences", json{{"activityAlert", true}}); });
    EXPECT_EQ(a.status, 204) << a.body;
    // Sent before the answer.
    EXPECT_EQ(outbox.queued().size(), 1u);
    // A run shorter than the script's sleep did not go through the script. The next check would
    // then say nothing, so the test stops here.
    ASSERT_GE(m.took.count(), 1000) << "the postdrop did not wait";
    // Of the second spent asleep, at least 700 ms must have been open to other writers. A run of
    // 1100 ms with 150 ms of waiting leaves 950 and passes; a connection held across the sleep
    // would make the waiting about 1000 ms and leave about 100.
    EXPECT_GE((m.took - m.waited).count(), 700)
        << m.writes << " writes waited " << m.waited.count() << " ms of " << m.took.count() << " ms (the longest "
        << m.longest.count() << " ms)";
}

TEST_P(AppEndpoints, FreeFormPreferencesAsTheirStoredText)
{
    const Login c200 = login("c200");
    const std::string longest(200, 'x');
    // Numbers with a fraction are stored with six decimals, so 1.5 becomes "1.500000", while -7
    // stays "-7". The length limit includes 200. An array or object is refused by its type, with
    // another text than a value whose content is not accepted. The control character's literal is
    // split in two because "\x01b" would be read as a single escape.
    struct Case {
        const char* what;
        json body;
        int status;
        std::string detail;
        std::string stored;
    } cases[] = {
        {"fraction", {{"value", 1.5}}, 204, "", "1.500000"},
        {"single precision", {{"value", 0.1}}, 204, "", "0.100000"},
        {"negative", {{"value", -7}}, 204, "", "-7"},
        {"boolean", {{"value", true}}, 204, "", "true"},
        {"text", {{"value", "dark mode"}}, 204, "", "dark mode"},
        {"200 characters", {{"value", longest}}, 204, "", longest},
        {"201 characters", {{"value", longest + "y"}}, 400, "value: invalid input", ""},
        {"null", {{"value", nullptr}}, 400, "value: invalid input", ""},
        {"empty text", {{"value", ""}}, 400, "value: invalid input", ""},
        {"line break at the end", {{"value", "dark\n"}}, 400, "value: invalid input", ""},
        {"control character", {{"value", "a\x01" "b"}}, 400, "value: invalid input", ""},
        {"array", {{"value", json::array({1})}}, 400, "Invalid value", ""},
        {"object", {{"value", json::object()}}, 400, "Invalid value", ""},
        {"no value", json::object(), 400, "Missing input", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, so that an empty stored text means this request wrote nothing and
        // cannot be hidden by a row of the case before.
        exec("DELETE FROM PREFERENCES_V3");
        Reply a = as(c200, "PATCH", "/app/preferences-v3/theme", c.body);
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(a.detail(), c.detail);
        EXPECT_EQ(text("SELECT PREF3_VALUE FROM PREFERENCES_V3 WHERE PREF3_USERID=4 AND PREF3_KEY='theme'"), c.stored);
    }

    // The key is the URI's: 50 printable characters are one, 51 are not.
    const std::string key50(50, 'k');
    Reply fits = as(c200, "PATCH", "/app/preferences-v3/" + key50, json{{"value", "v"}});
    EXPECT_EQ(fits.status, 204) << fits.body;
    EXPECT_EQ(text("SELECT PREF3_KEY FROM PREFERENCES_V3 WHERE PREF3_USERID=4 AND PREF3_VALUE='v'"), key50);
    // The exact status is left open. What counts is that the request is refused and that the value
    // "w" is stored under no key, not even a shortened one.
    Reply tooLong = as(c200, "PATCH", "/app/preferences-v3/" + key50 + "k", json{{"value", "w"}});
    EXPECT_NE(tooLong.status, 204) << tooLong.body;
    EXPECT_GE(tooLong.status, 400);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PREFERENCES_V3 WHERE PREF3_VALUE='w'"), 0u);
}

// A mailbox's web login acts with the mailbox's number as its user id; the
// preferences, which are a panel user's, are not theirs to read or write,
// whichever user has that number.
TEST_P(AppEndpoints, AMailboxLoginHasNoPanelPreferences)
{
    exec("INSERT INTO MAILSERVERS (MS_ID) VALUES (1)");
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID, HC_OWNERID) VALUES (1, 'c200mail', 3, 2)");
    exec("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_WEBLOGIN) VALUES "
         "(1, 1, 1, 'info', 'c200.example', 1)");
    const Login mailbox = login("c200");
    // Turns the panel user's session into a mailbox's: the type becomes 1 and the user id the
    // mailbox's number, 1. The id and cookie in mailbox stay valid, so the requests below reach
    // the endpoints as that mailbox.
    exec("UPDATE SESSIONS SET S_USERTYPE=1, S_USERID=1 WHERE S_USERID=4 AND S_FREE=0");

    // Two refusal texts, both with 401: preferences and API keys say "Not permitted", while
    // search, settings and plan features say that the operation is not authorised.
    struct Case {
        std::string method, path;
        std::optional<json> body;
        std::string detail;
    } cases[] = {
        {"GET", "/app/preferences", std::nullopt, "Not permitted"},
        {"PATCH", "/app/preferences", json{{"timezone", "Europe/Vienna"}}, "Not permitted"},
        {"PATCH", "/app/preferences", json{{"props", {{"gettingStarted", true}}}}, "Not permitted"},
        {"PATCH", "/app/preferences-v3/theme", json{{"value", "dark"}}, "Not permitted"},
        {"GET", "/app/apikeys", std::nullopt, "Not permitted"},
        {"POST", "/app/apikeys", json{{"name", "k"}, {"key", std::string(40, 'm')}, {"perms", 2}}, "Not permitted"},
        {"GET", "/app/search?q=shop", std::nullopt, "Not authorised for this operation"},
        {"GET", "/app/settings", std::nullopt, "Not authorised for this operation"},
        {"GET", "/app/template-features", std::nullopt, "Not authorised for this operation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        Reply a = as(mailbox, c.method, c.path, c.body);
        EXPECT_EQ(a.status, 401) << a.body;
        EXPECT_EQ(a.detail(), c.detail);
        // The mailbox's number 1 may also be a panel user's number. Nothing of such a user may
        // appear in the refusal.
        EXPECT_EQ(a.body.find("Administrator"), std::string::npos) << a.body;
    }
    // The refused writes must have left no row under the mailbox's number or any other.
    EXPECT_EQ(count("SELECT COUNT(*) FROM PREFERENCES_V3"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PREFERENCES"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM APIKEYS"), 0u);
}

// ---- API keys ----

TEST_P(AppEndpoints, ApiKeysOfTheCallerOnly)
{
    const Login c200 = login("c200");
    const std::string key1(40, 'a'), key2(40, 'b');

    // The clock starts before the request, so the measured time contains the pause of at least one
    // second.
    const auto start = std::chrono::steady_clock::now();
    Reply created = as(c200, "POST", "/app/apikeys", json{{"name", "zeta"}, {"key", key1}, {"perms", 2}});
    ASSERT_EQ(created.status, 201) << created.body;
    // The comparison with the stored keys came after the pause.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(created.doc, json({{"success", true}}));
    const std::string location = created.headers["location"];
    ASSERT_EQ(location.rfind("/quintovale/app/apikeys/", 0), 0u) << location;
    // The last segment of the Location is the key's id text in this session, and the requests
    // below address the key with it. The number read from the table next shows that it stands for
    // the right row.
    const std::string zetaText = location.substr(location.rfind('/') + 1);
    const uint64_t zeta = std::stoull(text("SELECT AK_ID FROM APIKEYS WHERE AK_NAME='zeta'"));
    EXPECT_EQ(zetaText, idText("c200salt", static_cast<uint32_t>(zeta)));
    // Only the encrypted form is stored.
    EXPECT_EQ(text("SELECT AK_KEY FROM APIKEYS WHERE AK_ID=" + std::to_string(zeta)), Crypt::encrypt(key1));

    ASSERT_EQ(as(c200, "POST", "/app/apikeys", json{{"name", "alpha"}, {"key", key2}, {"perms", 15},
                                                     {"ips", {"192.0.2.0/24"}}})
                  .status,
              201);
    // Written into the table because no request of this test signs in with the key. "alpha" is
    // left without a last use, and the list is checked for both states.
    exec("UPDATE APIKEYS SET AK_LAST_IP='198.51.100.7', AK_LAST_TS='2030-01-02 03:04:05' WHERE AK_NAME='zeta'");

    // The URI's last segment reads the key; inside, its plain number.
    Reply one = as(c200, "GET", "/app/apikeys/" + zetaText);
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.doc["data"]["id"], zeta);
    EXPECT_EQ(one.doc["data"]["name"], "zeta");
    EXPECT_EQ(one.doc["data"]["lastIp"], "198.51.100.7");

    // The list: by name, ids as id texts, the last use only where there was one.
    Reply list = as(c200, "GET", "/app/apikeys");
    ASSERT_EQ(list.status, 200) << list.body;
    const json& keys = list.doc["data"];
    ASSERT_EQ(keys.size(), 2u) << list.body;
    // "zeta" was created first, so "alpha" in front shows the order by name and not by creation.
    EXPECT_EQ(keys[0]["name"], "alpha");
    EXPECT_EQ(keys[0]["ips"], json::array({"192.0.2.0/24"}));
    EXPECT_FALSE(keys[0].contains("lastTs")) << keys[0];
    EXPECT_FALSE(keys[0].contains("lastIp")) << keys[0];
    EXPECT_EQ(keys[1]["name"], "zeta");
    EXPECT_EQ(keys[1]["id"], zetaText);
    EXPECT_TRUE(keys[1].contains("lastTs"));
    EXPECT_EQ(keys[1]["lastIp"], "198.51.100.7");
    // The list may describe the keys but must not contain their text.
    EXPECT_EQ(list.body.find(key1), std::string::npos);

    // A key has exactly 40 characters, so 39 and 41 fail alike. Names must differ among the
    // caller's own keys, while a key may keep its name. The refused cases leave both keys as they
    // were; the last one raises the perms of "zeta" from 2 to 6, which is checked after the loop.
    struct Case {
        const char* what;
        std::string method, path;
        std::optional<json> body;
        int status;
        json errors; // the field errors of a 400, under "detail"
    } cases[] = {
        {"39-character key", "POST", "/app/apikeys", json{{"name", "n1"}, {"key", std::string(39, 'c')}, {"perms", 2}},
         400, {{"key", "Invalid key"}}},
        {"41-character key", "POST", "/app/apikeys", json{{"name", "n2"}, {"key", std::string(41, 'c')}, {"perms", 2}},
         400, {{"key", "Invalid key"}}},
        {"key with a dash", "POST", "/app/apikeys",
         json{{"name", "n3"}, {"key", std::string(39, 'c') + "-"}, {"perms", 2}}, 400, {{"key", "Invalid key"}}},
        {"name of another own key", "POST", "/app/apikeys",
         json{{"name", "zeta"}, {"key", std::string(40, 'c')}, {"perms", 2}}, 400, {{"name", "Name already in use"}}},
        {"key already stored", "POST", "/app/apikeys", json{{"name", "n4"}, {"key", key2}, {"perms", 2}}, 400,
         {{"key", "Key already in use"}}},
        {"rename onto another own key", "PATCH", "/app/apikeys/" + zetaText, json{{"name", "alpha"}}, 400,
         {{"name", "Name already in use"}}},
        {"keeping its own name", "PATCH", "/app/apikeys/" + zetaText, json{{"name", "zeta"}, {"perms", 6}}, 204,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply a = as(c200, c.method, c.path, c.body);
        EXPECT_EQ(a.status, c.status) << a.body;
        // The whole object of field errors is compared, so an error reported for a further field
        // fails too. A 204 has no errors, and its nullptr is not looked at.
        if (c.status == 400) {
            EXPECT_EQ(a.doc.value("detail", json()), c.errors) << a.body;
        }
    }
    // Still "zeta" and "alpha": none of the refused creations left a row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM APIKEYS"), 2u);
    EXPECT_EQ(text("SELECT AK_CRUD FROM APIKEYS WHERE AK_NAME='zeta'"), "6");

    // A new key text is compared again; the stored one changes.
    const std::string key3(40, 'd');
    Reply rekey = as(c200, "PATCH", "/app/apikeys/" + zetaText, json{{"key", key3}});
    EXPECT_EQ(rekey.status, 204) << rekey.body;
    EXPECT_EQ(text("SELECT AK_KEY FROM APIKEYS WHERE AK_NAME='zeta'"), Crypt::encrypt(key3));

    Reply gone = as(c200, "DELETE", "/app/apikeys/" + zetaText);
    EXPECT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.doc, json({{"success", true}}));
    EXPECT_EQ(as(c200, "GET", "/app/apikeys/" + zetaText).status, 404);
    EXPECT_EQ(as(c200, "DELETE", "/app/apikeys/" + zetaText).status, 404);
    EXPECT_EQ(count("SELECT COUNT(*) FROM APIKEYS"), 1u);
}

TEST_P(AppEndpoints, AnotherUsersKeyIsNotFoundAndUnchanged)
{
    // Both callers may hold keys, so their 404 below is about this key and not about a missing
    // right, which would give 401.
    grant(5, Rights::PANEL_API);
    grant(2, Rights::PANEL_API);
    const Login c200 = login("c200");
    ASSERT_EQ(as(c200, "POST", "/app/apikeys", json{{"name", "mine"}, {"key", std::string(40, 'a')}, {"perms", 2}})
                  .status,
              201);
    const uint32_t id = static_cast<uint32_t>(std::stoul(text("SELECT AK_ID FROM APIKEYS WHERE AK_NAME='mine'")));
    // The table has one row, so this single text covers its name, rights and key. It is compared
    // again after each of the two groups of requests.
    const std::string before = text("SELECT AK_NAME || AK_CRUD || AK_KEY FROM APIKEYS");

    // Another customer and the reseller above C200 name the key by its
    // number in their own id texts; an id that is no id text names nothing.
    struct Who {
        const char* user;
        std::string idText;
    } others[] = {{"c400", idText("c400salt", id)}, {"reseller", idText("resalt01", id)}, {"c400", "AAAAAA"}};
    // The first two texts decode to the number of an existing key, so their 404 comes from the key
    // belonging to somebody else and not from an unreadable id.
    for (const auto& o : others) {
        SCOPED_TRACE(std::string(o.user) + " " + o.idText);
        const Login other = login(o.user);
        EXPECT_EQ(as(other, "GET", "/app/apikeys/" + o.idText).status, 404);
        EXPECT_EQ(as(other, "PATCH", "/app/apikeys/" + o.idText, json{{"perms", 15}}).status, 404);
        EXPECT_EQ(as(other, "DELETE", "/app/apikeys/" + o.idText).status, 404);
        Reply list = as(other, "GET", "/app/apikeys");
        EXPECT_EQ(list.doc["data"], json::array()) << list.body;
    }
    EXPECT_EQ(text("SELECT AK_NAME || AK_CRUD || AK_KEY FROM APIKEYS"), before);

    // A user without the right to hold keys is refused before anything is
    // looked up, for keys that exist and keys that do not.
    const Login staff = login("c200staff");
    // The staff user belongs to C200 too and shares its salt, so this text names the existing key
    // in the staff session as well.
    const std::string own = idText("c200salt", id);
    struct Case {
        std::string method, path;
        std::optional<json> body;
    } refused[] = {
        {"GET", "/app/apikeys", std::nullopt},
        {"POST", "/app/apikeys", json{{"name", "s"}, {"key", std::string(40, 's')}, {"perms", 2}}},
        {"GET", "/app/apikeys/" + own, std::nullopt},
        {"PATCH", "/app/apikeys/" + own, json{{"perms", 1}}},
        {"DELETE", "/app/apikeys/" + own, std::nullopt},
        {"GET", "/app/apikeys/nosuchkey", std::nullopt},
        {"DELETE", "/app/apikeys/nosuchkey", std::nullopt},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.method + " " + c.path);
        Reply a = as(staff, c.method, c.path, c.body);
        EXPECT_EQ(a.status, 401) << a.body;
        EXPECT_EQ(a.detail(), "Not permitted");
    }
    EXPECT_EQ(text("SELECT AK_NAME || AK_CRUD || AK_KEY FROM APIKEYS"), before);
}

// ---- search ----

class SearchData : public AppEndpoints {
protected:
    void SetUp() override
    {
        AppEndpoints::SetUp();
        // The last two numbers are the customer who holds the contract and the customer who owns
        // it: C200 and C300 hold theirs from the reseller, C400 and the reseller from the
        // provider.
        shopC200 = contract("shop-c200", 3, 2);
        shopC300 = contract("shop-c300", 4, 2);
        shopC400 = contract("shop-c400", 5, 1);
        shopR100 = contract("shop-r100", 2, 1);
        domain("c200-shop.example", shopC200);
        domain("c300-shop.example", shopC300);
        domain("c400-shop.example", shopC400);
        domain("r100-shop.example", shopR100);
        // Seven hits for "page-": the first form of the search lists five of them, which leaves
        // two for the page at offset 5.
        for (int i = 1; i <= 7; ++i)
            domain("page-" + std::to_string(i) + ".example", shopC400);
        // Three pairs in which the second name would be found too if the term were taken as a
        // pattern: "_" would match the "x" of "axb", "%" the "0" of "500off", and a backslash read
        // as an escape would find "backslash".
        domain("a_b.example", shopC400);
        domain("axb.example", shopC400);
        domain("50%off.example", shopC400);
        domain("500off.example", shopC400);
        domain("back\\slash.example", shopC400);
        domain("backslash.example", shopC400);
    }

    // Makes a contract together with the permission its customer needs to find it, and returns the
    // number under which domain() hangs zones on it.
    uint64_t contract(const std::string& name, int customer, int owner)
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_NAME, HC_COMMENT, HC_CUSTOMERID, HC_OWNERID, HC_SERVERID) VALUES ('" +
             name + "', '', " + std::to_string(customer) + ", " + std::to_string(owner) + ", 1)");
        // Has to be read before the permission is written, because that is an insert of its own.
        const uint64_t id = conn->lastInsertId();
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
             "CP_OBJECTID, CP_NEG) VALUES (" +
             std::to_string(customer) + ", 2, 0, 1, " + std::to_string(id) + ", 0)");
        return id;
    }

    void domain(const std::string& name, uint64_t contractId)
    {
        // The names are bound and not put into the statement's text, since one contains a
        // backslash, which MariaDB reads as an escape inside a literal. The calls fill :1, :2 and
        // :3 in their order, and both name columns get the same text.
        auto s = conn->prepare("INSERT INTO DOMAINS (D_NAME, D_NAME_IDN, D_CONTRACTID) VALUES (:1, :2, :3)");
        s->bindString(name.c_str());
        s->bindString(name.c_str());
        s->bindUInt64(&contractId);
        s->execute();
    }

    // The texts of a result group's entries.
    static std::vector<std::string> texts(const json& group)
    {
        // Keeps the order of the answer, so comparisons with the result check the sorting too. A
        // group without "data" or an entry without "text" makes at() throw.
        std::vector<std::string> out;
        for (const auto& e : group.at("data"))
            out.push_back(e.at("text"));
        return out;
    }

    uint64_t shopC200 = 0, shopC300 = 0, shopC400 = 0, shopR100 = 0;
};

TEST_P(SearchData, ResultsAreWhatTheCallerMaySee)
{
    using Names = std::vector<std::string>;
    struct Case {
        const char* user;
        Names accounts;
        Names domains;
    } cases[] = {
        // The provider and the reseller see below them; customers only what
        // they hold rights on; a sub-user without contract rights nothing.
        // A zone below is found through a main user of its customer: C300
        // has none.
        {"admin", {"shop-c200", "shop-c300", "shop-c400", "shop-r100"},
         {"c200-shop.example", "c400-shop.example", "r100-shop.example"}},
        {"reseller", {"shop-c200", "shop-c300", "shop-r100"}, {"c200-shop.example", "r100-shop.example"}},
        {"c200", {"shop-c200"}, {"c200-shop.example"}},
        {"c400", {"shop-c400"}, {"c400-shop.example"}},
        {"c200staff", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        const Login who = login(c.user);
        Reply r = as(who, "GET", "/app/search?q=shop");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.doc["success"], true);
        json expected = json::array();
        // Both stay empty when the answer has no group of that kind, which is what the cases with
        // empty lists expect.
        Names accounts, domains;
        for (const auto& group : r.doc["data"]) {
            if (group["type"] == "accounts")
                accounts = texts(group);
            else if (group["type"] == "domains")
                domains = texts(group);
            else
                ADD_FAILURE() << group;
        }
        EXPECT_EQ(accounts, c.accounts);
        EXPECT_EQ(domains, c.domains);
        // A kind without hits has no group at all. The provider therefore gets 1 + 1 = 2 groups
        // and the staff user 0 + 0 = 0.
        EXPECT_EQ(r.doc["data"].size(), (c.accounts.empty() ? 0u : 1u) + (c.domains.empty() ? 0u : 1u)) << r.body;
    }

    // The links: the reseller's customers' zones under the customer with
    // the main user and the contract, its own contract's zone as its own.
    // The count takes the zones without a main user too.
    const Login reseller = login("reseller");
    // The leading dash keeps the accounts out: their names begin with "shop-", and so the domains
    // are the one group in the answer.
    Reply r = as(reseller, "GET", "/app/search?q=-shop.example");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.doc["data"].size(), 1u) << r.body;
    // Three zones are counted, those of C200, C300 and the reseller, but two are listed, because
    // C300 has no main user to link to.
    EXPECT_EQ(r.doc["data"][0],
              json({{"type", "domains"},
                    {"title", "Domains"},
                    {"results", 3},
                    {"data",
                     {{{"text", "c200-shop.example"},
                       {"link", "/customers/edit/C200/domains/edit/c200-shop.example"},
                       {"extra", "[C200] / shop-c200"},
                       {"user", "c200"}},
                      {{"text", "r100-shop.example"},
                       {"link", "/domains/edit/r100-shop.example"},
                       {"editable", true}}}}}));
}

TEST_P(SearchData, ParametersPagingAndLiteralTerms)
{
    const Login admin = login("admin");
    auto get = [&](const std::string& query) { return as(admin, "GET", "/app/search" + query); };
    // Needed for terms with "%", a backslash or control characters, which could not stand in the
    // request line as they are.
    auto q = [](const std::string& v) { return StringUtil::urlEncode(v); };

    // The text may have 1 to 64 characters without control characters; the longest accepted one is
    // tried after the loop. An offset is made of digits, and seven of them are too many. The
    // detail names the parameter that was refused.
    struct Refused {
        const char* what;
        std::string query;
        std::string detail;
    } refused[] = {
        {"no text", "", "Invalid value for 'q'"},
        {"empty text", "?q=", "Invalid value for 'q'"},
        {"65 characters", "?q=" + std::string(65, 'a'), "Invalid value for 'q'"},
        {"control character", "?q=" + q("shop\x01"), "Invalid value for 'q'"},
        {"line break", "?q=" + q("shop\n"), "Invalid value for 'q'"},
        {"unknown kind", "?q=shop&t=users", "Invalid value for 't'"},
        {"seven digits", "?q=shop&t=domains&o=1234567", "Invalid value for 'o'"},
        {"negative offset", "?q=shop&t=domains&o=-5", "Invalid value for 'o'"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        Reply r = get(c.query);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.detail(), c.detail);
    }
    EXPECT_EQ(get("?q=" + std::string(64, 'a')).doc, json({{"success", true}, {"data", json::array()}}));

    // First form: five of each kind and how many there are.
    Reply first = get("?q=page-");
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(first.doc["data"].size(), 1u) << first.body;
    // The count is of all hits, 7, while the list below stops at five.
    EXPECT_EQ(first.doc["data"][0]["results"], 7);
    EXPECT_EQ(texts(first.doc["data"][0]),
              (std::vector<std::string>{"page-1.example", "page-2.example", "page-3.example", "page-4.example",
                                        "page-5.example"}));
    // A kind with offset 0 is the first form.
    EXPECT_EQ(get("?q=page-&t=domains&o=0").doc, first.doc);
    // Paging: the kind's group alone, as an object, from the sixth hit on.
    Reply second = get("?q=page-&t=domains&o=5");
    ASSERT_EQ(second.status, 200) << second.body;
    // With an offset above 0 the data is the group itself. In the first form it is an array of
    // groups, even when it has one.
    ASSERT_TRUE(second.doc["data"].is_object()) << second.body;
    EXPECT_EQ(texts(second.doc["data"]), (std::vector<std::string>{"page-6.example", "page-7.example"}));
    // Beyond the end the group is there, empty.
    Reply beyond = get("?q=page-&t=accounts&o=5");
    ASSERT_EQ(beyond.status, 200) << beyond.body;
    EXPECT_EQ(beyond.doc["data"]["data"], json::array()) << beyond.body;
    EXPECT_EQ(beyond.doc["data"]["type"], "accounts");

    // Every term is bound and matches literally on both drivers.
    struct Literal {
        // "%" and "_" alone show the difference best: as wildcards they would find every domain
        // here, taken literally they find the one name that contains them. "k\s" spans the
        // backslash. The two terms with quotes look like SQL and have to be treated as plain text
        // without a hit.
        std::string term;
        std::vector<std::string> domains;
    } literals[] = {
        {"a_b", {"a_b.example"}},
        {"_", {"a_b.example"}},
        {"50%", {"50%off.example"}},
        {"%", {"50%off.example"}},
        {"\\", {"back\\slash.example"}},
        {"k\\s", {"back\\slash.example"}},
        {"' OR '1'='1", {}},
        {"'; DROP TABLE DOMAINS; --", {}},
    };
    for (const auto& c : literals) {
        SCOPED_TRACE(c.term);
        Reply r = get("?q=" + q(c.term));
        ASSERT_EQ(r.status, 200) << r.body;
        // Stays empty if the answer has no domain group, as for the terms that match nothing.
        std::vector<std::string> found;
        for (const auto& group : r.doc["data"])
            if (group["type"] == "domains")
                found = texts(group);
        EXPECT_EQ(found, c.domains) << r.body;
    }
    // 4 shop domains, 7 pages and the 6 names of the three pairs: the terms above changed nothing
    // in the table.
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOMAINS"), 17u);
}

// ---- reseller settings and plan features ----

TEST_P(AppEndpoints, SettingsAndPlanFeaturesAskTheirRightsFirst)
{
    const Login c200 = login("c200");
    struct Case {
        std::string method, path;
        std::optional<json> body;
    } guarded[] = {
        {"GET", "/app/settings", std::nullopt},
        {"PATCH", "/app/settings", json{{"colors", {{"primaryLight", "#112233"}}}}},
        {"GET", "/app/template-features", std::nullopt},
    };
    for (const auto& c : guarded) {
        SCOPED_TRACE(c.method + " " + c.path);
        Reply a = as(c200, c.method, c.path, c.body);
        EXPECT_EQ(a.status, 401) << a.body;
        EXPECT_EQ(a.detail(), "Not authorised for this operation");
    }

    // With the rights: the customer's settings are read and changed, and a
    // customer without servers, reseller contracts or the provider's own
    // grants may put nothing into a plan.
    grant(3, Rights::PANEL_SETTINGS);
    grant(3, Rights::HOSTING_PLANS);
    // A new login after the two grants, so that the session has them.
    const Login entitled = login("c200");
    // Runs parallel to guarded by index: reading the settings, changing them, which answers 204
    // without a body, and reading the plan features. An entry added to one array needs its
    // counterpart in the other.
    const int answers[] = {200, 204, 200};
    for (size_t i = 0; i < std::size(guarded); ++i) {
        SCOPED_TRACE(guarded[i].method + " " + guarded[i].path);
        Reply a = as(entitled, guarded[i].method, guarded[i].path, guarded[i].body);
        EXPECT_EQ(a.status, answers[i]) << a.body;
    }
    Reply features = as(entitled, "GET", "/app/template-features", std::nullopt);
    EXPECT_EQ(features.status, 200) << features.body;
    // An empty set of features is an empty object, neither null nor an array.
    EXPECT_EQ(features.doc, (json{{"success", true}, {"data", json::object()}}));
    // The provider may offer its backup schedules, each under the id text
    // of the caller, never the number.
    exec("INSERT INTO BACKUPPLANS (BP_ID, BP_NAME) VALUES (4, 'nightly')");
    Reply provider = as(login("admin"), "GET", "/app/template-features", std::nullopt);
    ASSERT_EQ(provider.status, 200) << provider.body;
    const json& plans = provider.doc["data"]["backupPlans"];
    ASSERT_EQ(plans.size(), 1u) << provider.body;
    ASSERT_TRUE(plans[0]["id"].is_string()) << provider.body;
    // Being a string is not enough, as "4" would be the bare number in quotes.
    EXPECT_NE(plans[0]["id"], "4");
    EXPECT_EQ(provider.doc["data"]["resale"], true);

    // An API key with the read bit only may read the settings, not change them.
    const std::string readKey(40, 'r');
    // Stored in the encrypted form, as a key created through the panel is, while the requests
    // present the plain text. The 2 in AK_CRUD is the read bit, so the GET passes and the PATCH is
    // refused.
    exec("INSERT INTO APIKEYS (AK_USERID, AK_TYPE, AK_NAME, AK_KEY, AK_CRUD) VALUES (4, 0, 'read', '" +
         Crypt::encrypt(readKey) + "', 2)");
    grant(3, Rights::PANEL_API);
    // Neither session id nor cookie is sent; the key in the Authorization header alone says who is
    // asking.
    Reply read = send("GET", "/quintovale/app/settings", {"Authorization: Bearer " + readKey});
    EXPECT_EQ(read.status, 200) << read.body;
    Reply change = send("PATCH", "/quintovale/app/settings", {"Authorization: Bearer " + readKey},
                        json{{"colors", {{"primaryLight", "#112233"}}}}.dump());
    EXPECT_EQ(change.status, 401) << change.body;
    EXPECT_EQ(change.detail(), "Not authorised for this operation");
}

TEST(PlanFeatureIds, EachCallerSeesItsOwnIdTextsOfTheBackupPlans)
{
    // Two customers with different salts get a copy each of the same features, since the function
    // changes its argument in place.
    SaltedCaller c200(3, 4, "c200salt"), c400(5, 7, "c400salt");
    const json features = {{"webspace", true}, {"backupPlans", {{{"id", 12}, {"name", "daily"}}, {{"id", 13}}}}};
    json a = features, b = features;
    App::TemplateFeatures::encryptBackupPlanIds(a, c200);
    App::TemplateFeatures::encryptBackupPlanIds(b, c400);
    EXPECT_EQ(a["backupPlans"][0]["id"], c200.encryptId(12));
    // Decrypting leads back to the plan's number, 13, so the text can be used in later requests of
    // the same caller.
    EXPECT_EQ(c200.decryptId(a["backupPlans"][1]["id"]), 13u);
    EXPECT_NE(a["backupPlans"][0]["id"], b["backupPlans"][0]["id"]);
    EXPECT_EQ(a["backupPlans"][0]["name"], "daily");
    EXPECT_EQ(a["webspace"], true);
    // As an object of plans, and none at all, as the feature set may give them.
    json byName = {{"backupPlans", {{"daily", {{"id", 12}}}}}};
    App::TemplateFeatures::encryptBackupPlanIds(byName, c200);
    EXPECT_EQ(byName["backupPlans"]["daily"]["id"], c200.encryptId(12));
    json empty = {{"backupPlans", json::array()}};
    App::TemplateFeatures::encryptBackupPlanIds(empty, c200);
    EXPECT_EQ(empty, json({{"backupPlans", json::array()}}));
    // A plan without an id is an error: the function throws and does not let the entry through
    // unchanged.
    json broken = {{"backupPlans", {{{"name", "no id"}}}}};
    EXPECT_ANY_THROW(App::TemplateFeatures::encryptBackupPlanIds(broken, c200));
}

// ---- database-admin sign-on ----

class DbSignOn : public AppEndpoints {
protected:
    void SetUp() override
    {
        AppEndpoints::SetUp();
        // The rows form a chain: database 40 belongs to contract 1 and database server 30, which
        // runs on server 20. Database server and server have host names of their own, so a test
        // can tell which one was handed out. The origin of the admin link is the one the tool's
        // answers are opened to.
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_HOSTNAME) VALUES (20, 'db-host', 'db1.example.net')");
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID, HC_SERVERID) VALUES (1, 'c200', 3, 20)");
        exec("INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_ADMINLINK, DBS_HOSTNAME) VALUES (30, 20, "
             "'https://dbadmin.example:8443/tool/index.php', 'mysql.example.net')");
        database(40, "c200_db", "c200_user", kDbPassword);
    }

    void database(uint64_t id, const std::string& name, const std::string& login, const std::string& password)
    {
        // The password goes in encrypted, as the sign-on expects it, and has to come back in plain
        // text from the second call. The name and the login are put into the statement as they
        // stand, so they must not contain a quote.
        exec("INSERT INTO DBS (DB_ID, DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN, DB_PASSWORD, DB_SSO) VALUES (" +
             std::to_string(id) + ", 30, 1, '" + name + "', '" + login + "', '" + Crypt::encrypt(password) + "', 1)");
    }

    // Issues a token directly on the database object, without an endpoint. The defaults stand for
    // user 4 of C200 and database 40. A further token for the same user replaces the earlier one,
    // and a refusal comes out as an exception.
    std::string issue(uint64_t database = 40, uint32_t customer = 3, uint32_t user = 4)
    {
        SaltedCaller caller(customer, user, "c200salt");
        Objects::Database db(*conn, database, "en");
        return db.createSsoToken(*conn, caller);
    }

    // Back-dates the stored row of a token.
    void age(const std::string& token, long seconds)
    {
        // The table knows a token by its digest, so the row cannot be found with the token itself.
        const std::string digest = Objects::Database::ssoDigest(token);
        Date at(time(nullptr) - seconds);
        auto s = conn->prepare("UPDATE SSO SET SSO_TS=:1 WHERE SSO_TOKEN=:2");
        s->bindDateTime(at);
        s->bindString(digest.c_str());
        s->execute();
    }

    // Plays the admin tool. The first call, with request false, binds the token to the tool's
    // local token; the second, with request true and the same local token, is answered with the
    // login. A token goes through this pair once.
    Reply call(const std::string& token, const std::string& local, bool request)
    {
        // Both values are encoded, as tests send line breaks and bytes that are no UTF-8.
        std::string body = "token=" + StringUtil::urlEncode(token) + "&local_token=" + StringUtil::urlEncode(local);
        if (request)
            body += "&request=1";
        return send("POST", "/quintovale/app/db-sso", {"Origin: https://dbadmin.example:8443"}, body,
                    "application/x-www-form-urlencoded");
    }

    static constexpr const char* kDbPassword = "db pass w0rd";
};

TEST_P(DbSignOn, TwoCallsHandOutTheLoginOnce)
{
    const std::string token = issue();
    ASSERT_EQ(token.size(), 64u) << token;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    // The table holds the token's digest only.
    EXPECT_EQ(count("SELECT COUNT(*) FROM SSO"), 1u);
    EXPECT_EQ(text("SELECT SSO_TOKEN FROM SSO"), Objects::Database::ssoDigest(token));
    EXPECT_EQ(count("SELECT COUNT(*) FROM SSO WHERE SSO_TOKEN='" + token + "'"), 0u);
    // A new token replaces the user's earlier one.
    const std::string newer = issue();
    EXPECT_EQ(count("SELECT COUNT(*) FROM SSO"), 1u);
    EXPECT_EQ(call(token, "tool-1", false).detail(), "Invalid token");

    Reply bound = call(newer, "tool-1", false);
    ASSERT_EQ(bound.status, 200) << bound.body;
    // The first call confirms the binding and hands out nothing of the login yet.
    EXPECT_EQ(bound.doc, json({{"success", true}, {"status", true}}));
    EXPECT_EQ(bound.headers["access-control-allow-origin"], "https://dbadmin.example:8443");
    // The row goes from status 1, issued, to 2, bound.
    EXPECT_EQ(text("SELECT SSO_STATUS FROM SSO"), "2");
    // The tool's local token is not found in the table as it was sent.
    EXPECT_EQ(count("SELECT COUNT(*) FROM SSO WHERE SSO_USERTOKEN='tool-1'"), 0u);

    // Both calls come after the binding and are refused. Neither may undo it, since the matching
    // second call after the loop still has to succeed.
    struct Case {
        const char* what;
        std::string local;
        bool request;
        std::string detail;
    } refused[] = {
        {"first call again", "tool-1", false, "Invalid token"},
        {"second call with another local token", "tool-2", true, "Invalid token"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        Reply r = call(newer, c.local, c.request);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.detail(), c.detail);
    }

    Reply login = call(newer, "tool-1", true);
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(login.doc, json({{"success", true},
                               {"status", true},
                               {"username", "c200_user"},
                               {"password", kDbPassword},
                               {"hostname", "mysql.example.net"}}));
    EXPECT_EQ(login.headers["access-control-allow-origin"], "https://dbadmin.example:8443");
    // Handing out the login removes the row, so the repeated call finds nothing and gets the
    // answer of an unknown token.
    EXPECT_EQ(count("SELECT COUNT(*) FROM SSO"), 0u);
    Reply again = call(newer, "tool-1", true);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.detail(), "Invalid token");
}

TEST_P(DbSignOn, MalformedForgedAndExpiredTokens)
{
    const std::string good = issue();
    std::string garbled = good;
    // Exchanges one digit for another valid one. The token keeps its form, passes the check of the
    // input and fails in the lookup.
    garbled[17] = garbled[17] == '0' ? '1' : '0';
    // A panel login token of the same user: another kind of sign-on.
    {
        const std::string digest = Objects::Database::ssoDigest(std::string(64, 'a'));
        const Date now;
        // Apart from its type, 0 instead of the database sign-on's 1, the row is what a valid
        // token would have: user 4, database 40, status 1 and the present time. The refusal
        // therefore shows that the type is looked at.
        auto s = conn->prepare("INSERT INTO SSO (SSO_TYPE, SSO_TS, SSO_USERID, SSO_OBJECTID, "
                               "SSO_TOKEN, SSO_STATUS) VALUES (0, :1, 4, 40, :2, 1)");
        s->bindDateTime(now);
        s->bindString(digest.c_str());
        s->execute();
    }
    std::string upper = good;
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // The refusals are of two kinds. Input of the wrong form, anything but 64 lower-case
    // hexadecimal digits or a local token of 129 characters, names the field. A well-formed token
    // that is not known gets "Invalid token". The 63 digits with a line break make 64 characters,
    // so that case tests the characters and not the length.
    struct Case {
        const char* what;
        std::string token, local;
        std::string detail;
    } cases[] = {
        {"no token", "", "x", "Invalid value for 'token'"},
        {"63 digits", good.substr(0, 63), "x", "Invalid value for 'token'"},
        {"65 digits", good + "0", "x", "Invalid value for 'token'"},
        {"upper case", upper, "x", "Invalid value for 'token'"},
        {"not hexadecimal", std::string(64, 'g'), "x", "Invalid value for 'token'"},
        {"line break after it", good.substr(0, 63) + "\n", "x", "Invalid value for 'token'"},
        {"the stored digest itself", Objects::Database::ssoDigest(good), "x", "Invalid value for 'token'"},
        {"129-character local token", good, std::string(129, 'l'), "Invalid value for 'local_token'"},
        {"one digit changed", garbled, "x", "Invalid token"},
        {"well formed, never issued", std::string(64, 'b'), "x", "Invalid token"},
        {"a panel login token", std::string(64, 'a'), "x", "Invalid token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = call(c.token, c.local, false);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.detail(), c.detail);
    }
    // None of them touched the issued token, which still works.
    EXPECT_EQ(call(good, "", false).status, 200);

    // Life is counted from the row's issue time: 25 seconds pass; 31 do
    // not, and the refusal leaves the row as it was.
    const std::string young = issue();
    // Leaves a few seconds before the limit, enough for both calls, whose time counts as well.
    age(young, 25);
    Reply first = call(young, "", false);
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(call(young, "", true).doc.value("password", ""), kDbPassword);

    const std::string old = issue();
    age(old, 31);
    Reply expired = call(old, "x", false);
    EXPECT_EQ(expired.status, 400);
    EXPECT_EQ(expired.detail(), "Invalid token (expired)");
    // Status 1 is that of an issued, unbound token: the refused call did not bind it.
    EXPECT_EQ(text("SELECT SSO_STATUS FROM SSO WHERE SSO_TOKEN='" + Objects::Database::ssoDigest(old) + "'"), "1");

    // Bound in time, then left until it expired: the second call fails.
    const std::string late = issue();
    ASSERT_EQ(call(late, "t", false).status, 200);
    // Aged after the binding, so the second call has to check the age itself and cannot rely on
    // the first call having done so.
    age(late, 31);
    EXPECT_EQ(call(late, "t", true).detail(), "Invalid token (expired)");
}

// Anybody may present a token: however many unknown ones come, the log
// gets at most a line a second for them.
TEST_P(DbSignOn, UnknownTokensAreLoggedAtMostOnceASecond)
{
    qvtest::CaptureLog log;
    // Taken before the first request, so that the measured span covers the time in which lines can
    // be logged.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(call(std::string(64, 'c'), "x", false).status, 400);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    size_t lines = 0;
    for (const auto& line : log.lines())
        lines += line.text.find("SSO token not found in database") != std::string::npos;
    // The division drops the fraction, and the run may begin and end within a second, hence the 2.
    // A run of 2.9 seconds counts as 2 and touches at most four clock seconds, which is the limit
    // of 2 + 2 lines.
    EXPECT_LE(lines, static_cast<size_t>(seconds) + 2);
}

// A token stands for its own user and database: the login it hands out is
// that database's, another user's token leaves it alone, and the user's
// next token, for any database, ends it.
TEST_P(DbSignOn, TokensAreBoundToTheirUserAndDatabase)
{
    database(41, "c200_other", "c200_other_user", "other pass");
    const std::string mine = issue(40, 3, 4);
    const std::string theirs = issue(41, 5, 7);
    // Two users, two rows: issuing the second token did not replace the first user's. Type 1 is
    // the database sign-on.
    EXPECT_EQ(count("SELECT COUNT(*) FROM SSO WHERE SSO_TYPE=1"), 2u);

    // The other user's token is used up first. That mine still works afterwards shows that its row
    // was not removed along with the other.
    for (const auto& [token, login, password] :
         {std::tuple{theirs, "c200_other_user", "other pass"}, std::tuple{mine, "c200_user", kDbPassword}}) {
        SCOPED_TRACE(login);
        ASSERT_EQ(call(token, "t", false).status, 200);
        Reply r = call(token, "t", true);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.doc.value("username", ""), login);
        EXPECT_EQ(r.doc.value("password", ""), password);
    }

    const std::string forFirst = issue(40, 3, 4);
    // Same user, other database: this issue ends forFirst, although that token was for database
    // 40.
    const std::string forSecond = issue(41, 3, 4);
    EXPECT_EQ(call(forFirst, "t", false).detail(), "Invalid token");
    ASSERT_EQ(call(forSecond, "t", false).status, 200);
    EXPECT_EQ(call(forSecond, "t", true).doc.value("username", ""), "c200_other_user");
}

// The issuer's refusals write nothing.
TEST_P(DbSignOn, NoTokenWithoutSsoOrPassword)
{
    // A successful issue would replace this token's row. Finding its digest unchanged after each
    // case shows that a refusal comes before anything is removed or written.
    const std::string before = issue();
    struct Case {
        const char* what;
        const char* change;
        uint64_t database;
        std::string error;
    } cases[] = {
        {"sso off", "UPDATE DBS SET DB_SSO=0 WHERE DB_ID=40", 40, "Single Sign-On not enabled for this database"},
        {"no password", "UPDATE DBS SET DB_PASSWORD=NULL WHERE DB_ID=40", 40, "No password available for single sign-on"},
        {"empty password", "UPDATE DBS SET DB_PASSWORD='' WHERE DB_ID=40", 40,
         "No password available for single sign-on"},
        {"an internal login", "UPDATE DBS SET DB_INTERNAL=1 WHERE DB_ID=40", 40, "Object not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from a fresh database row, as the changes would otherwise add up and an
        // earlier one could cause the refusal.
        exec("DELETE FROM DBS");
        database(40, "c200_db", "c200_user", kDbPassword);
        exec(c.change);
        try {
            issue(c.database);
            // Reached when issue() returned a token. It records a failure without throwing, so the
            // handler below is not entered.
            ADD_FAILURE() << "issued";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            // Checks both directions: the internal login is reported as not found by type, and the
            // other refusals must not be of that type.
            EXPECT_EQ(c.error == "Object not found", dynamic_cast<const basic_Object::NotFoundException*>(&e) != nullptr);
        }
        EXPECT_EQ(text("SELECT SSO_TOKEN FROM SSO"), Objects::Database::ssoDigest(before));
    }
}

TEST_P(DbSignOn, AdminUrlHostNameAndLocalTokensOfAnyBytes)
{
    // A local token of any bytes (a line break, no UTF-8) is bound as given.
    const std::string oddLocal = std::string("line\nbreak\xff\xfe", 12);
    std::string token = issue();
    ASSERT_EQ(call(token, oddLocal, false).status, 200);
    // The local token has 12 bytes, and these are its first 10. A comparison that dropped the two
    // bytes that are no UTF-8 would accept them. The refusal keeps the binding, so the full text
    // succeeds next.
    EXPECT_EQ(call(token, "line\nbreak", true).detail(), "Invalid token");
    EXPECT_EQ(call(token, oddLocal, true).status, 200);

    struct Case {
        // The origin is the admin link's scheme, host and port without its path. Where the
        // database server has no host name, the name of the server it runs on is handed out, here
        // db1.example.net. Without a link the first call already fails.
        const char* what;
        const char* adminLink; // nullptr: NULL
        const char* dbHost; // nullptr: NULL
        int status;
        std::string origin, detail, hostname;
    } cases[] = {
        {"link without a path", "https://dbadmin.example", "mysql.example.net", 200, "https://dbadmin.example", "",
         "mysql.example.net"},
        {"link with a path", "http://10.0.0.5:8080/pma/index.php", nullptr, 200, "http://10.0.0.5:8080", "",
         "db1.example.net"},
        {"no link", nullptr, "mysql.example.net", 400, "", "Internal error (no admin URL)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = conn->prepare("UPDATE DBSERVERS SET DBS_ADMINLINK=:1, DBS_HOSTNAME=:2 WHERE DBS_ID=30");
        s->bindString(c.adminLink);
        s->bindString(c.dbHost);
        s->execute();
        // Issued anew for each case, since a case that succeeds uses its token up.
        token = issue();
        Reply first = call(token, "t", false);
        EXPECT_EQ(first.status, c.status) << first.body;
        EXPECT_EQ(first.detail(), c.detail);
        if (c.status != 200) {
            // The refusal left the row as it was.
            EXPECT_EQ(text("SELECT SSO_STATUS FROM SSO"), "1");
            continue;
        }
        // call() sends the same Origin header in every case, so the differing values expected here
        // come from the link and not from the request.
        EXPECT_EQ(first.headers["access-control-allow-origin"], c.origin);
        Reply second = call(token, "t", true);
        EXPECT_EQ(second.status, 200) << second.body;
        EXPECT_EQ(second.doc.value("hostname", ""), c.hostname);
        EXPECT_EQ(second.headers["access-control-allow-origin"], c.origin);
    }
}

// Of calls racing with one bound token, one gets the login, also on a
// database that does not serialise writers at the start of a transaction.
TEST_P(DbSignOn, RacingSecondCallsGetTheLoginOnce)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::string token = issue();
        // The binding is done before the race, so the three calls compete for the login alone.
        ASSERT_EQ(call(token, "t", false).status, 200);
        std::string body = "token=" + StringUtil::urlEncode(token) + "&local_token=t&request=1";
        std::vector<std::unique_ptr<httptest::Client>> clients;
        for (int i = 0; i < 3; ++i) {
            // Each call has a connection of its own, and no answer is read until all three are
            // sent. On a shared connection they would follow one another.
            clients.push_back(std::make_unique<httptest::Client>(*server));
            EXPECT_TRUE(clients.back()->send(
                raw("POST", "/quintovale/app/db-sso", {}, body, "application/x-www-form-urlencoded")));
        }
        // An answer that is neither the login nor the plain refusal, for instance a server error
        // from a conflict between the transactions, counts for neither and fails the test.
        int granted = 0, refused = 0;
        for (auto& c : clients) {
            Reply r = httptest::jsonReplyOf(c->next(false, 60.0));
            if (r.status == 200 && r.doc.value("password", "") == kDbPassword)
                ++granted;
            else if (r.status == 400 && r.detail() == "Invalid token")
                ++refused;
            else
                ADD_FAILURE() << r.status << " " << r.body;
        }
        EXPECT_EQ(granted, 1);
        EXPECT_EQ(refused, 2);
    }
}

TEST_P(DbSignOn, OnlyTheSignOnIsOpenToTheToolsOrigin)
{
    // The question a browser asks before a request to another origin. It carries no token; the
    // origin allowed below is the one SetUp writes as http_cors_origin.
    auto preflight = [&](const std::string& path, const std::string& origin) {
        return send("OPTIONS", "/quintovale" + path,
                    {"Origin: " + origin, "Access-Control-Request-Method: POST",
                     "Access-Control-Request-Headers: content-type"});
    };
    Reply allowed = preflight("/app/db-sso", "https://dbadmin.example:8443");
    EXPECT_LT(allowed.status, 300) << allowed.status;
    EXPECT_EQ(allowed.headers["access-control-allow-origin"], "https://dbadmin.example:8443");
    // The tool's origin is allowed for the sign-on and not for other endpoints, and the sign-on is
    // not open to another origin. The missing header is what makes a browser refuse, so the status
    // is not checked.
    for (const auto& [path, origin] : std::vector<std::pair<std::string, std::string>>{
             {"/app/login", "https://dbadmin.example:8443"},
             {"/app/apikeys", "https://dbadmin.example:8443"},
             {"/app/db-sso", "https://elsewhere.example"}}) {
        SCOPED_TRACE(path + " from " + origin);
        Reply r = preflight(path, origin);
        EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u) << r.status;
    }
}

// Parameterised tests need an instantiation for each fixture class. The one for AppEndpoints does
// not cover the classes derived from it, so a new one needs a line here.
QV_SESSION_BACKENDS(AppEndpoints);
QV_SESSION_BACKENDS(SearchData);
QV_SESSION_BACKENDS(DbSignOn);

} // namespace
