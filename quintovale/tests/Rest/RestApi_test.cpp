// The REST API's shared conventions and its first resources over real HTTP
// on loopback, with API keys and an OAuth token, on SQLite and MariaDB:
// the guard, the list query and its hostile inputs, the answer shapes, the
// event log, countries and contacts.

#include "RestFixture.h"

#include "server/Objects/Users/ApiKeyUsage.h"

#include "libtessel/Util/Date.h"

#include <ctime>

using namespace resttest;

class RestLists : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        // Customer 1's log: three entries at known times; one of C200 and
        // one of R100, which customer 1's log never shows.
        logEntry(1, 1, 1, "2026-01-01 10:00:00", "Account added", "first");
        logEntry(1, 1, 5, "2026-01-03 10:00:00", "Login 100% done_ok", nullptr);
        logEntry(1, 1, 1, "2026-01-02 10:00:00", "Customer changed", "x");
        logEntry(3, 4, 4, "2026-01-04 10:00:00", "C200 event", "");
        logEntry(2, 2, 2, "2026-01-05 10:00:00", "R100 event", "");
    }
    void logEntry(int customer, int user, int realUser, const char* at, const char* message, const char* data)
    {
        exec(std::string("INSERT INTO LOG (LOG_LEVEL, LOG_CUSTOMERID, LOG_USERID, LOG_REALUSERID, LOG_TIMESTAMP, "
                         "LOG_MODULEID, LOG_EVENTID, LOG_MESSAGE, LOG_DATA) VALUES (6, ") +
             std::to_string(customer) + ", " + std::to_string(user) + ", " + std::to_string(realUser) + ", '" + at +
             "', 1, 2, '" + message + "', " + (data ? "'" + std::string(data) + "'" : "NULL") + ")");
    }
    std::vector<std::string> messages(const Reply& r)
    {
        std::vector<std::string> out;
        for (const auto& e : r.doc["data"])
            out.push_back(e.value("message", ""));
        return out;
    }
};

TEST_P(RestLists, EventLogListsTheCallersOwnEntriesNewestFirst)
{
    Reply r = get(kAdminKey, "/log");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.doc["success"], true);
    EXPECT_EQ(r.doc["count"], 3u);
    EXPECT_EQ(messages(r), (std::vector<std::string>{"Login 100% done_ok", "Customer changed", "Account added"}));
    // The entry of an administrator acting as user 1 names both; the others
    // only the user; NULL data reads "".
    const json& first = r.doc["data"][0];
    EXPECT_EQ(first["user"], "admin");
    EXPECT_EQ(first["realUser"], "c200staff");
    EXPECT_EQ(first["data"], "");
    EXPECT_FALSE(r.doc["data"][1].contains("realUser"));
    EXPECT_FALSE(r.doc["data"][1].contains("customer"));
    EXPECT_EQ(r.doc["data"][2]["timestamp"].get<std::string>().substr(0, 10), "2026-01-01");

    Reply asc = get(kAdminKey, "/log/show?sort=timestamp");
    EXPECT_EQ(messages(asc), (std::vector<std::string>{"Account added", "Customer changed", "Login 100% done_ok"}));
    Reply desc = get(kAdminKey, "/log?sort=timestamp,desc");
    EXPECT_EQ(messages(desc), messages(r));
    // Both paths answer the same.
    EXPECT_EQ(get(kAdminKey, "/log/show").body, r.body);

    // The count is of all matching rows; the data one page.
    Reply page = get(kAdminKey, "/log?sort=timestamp&count=2&page=2");
    EXPECT_EQ(page.doc["count"], 3u);
    EXPECT_EQ(messages(page), (std::vector<std::string>{"Login 100% done_ok"}));
    EXPECT_EQ(get(kAdminKey, "/log?count=0").doc["data"].size(), 3u);

    // The search is a bound LIKE text: "%" and "_" are themselves.
    Reply pct = get(kAdminKey, "/log" + q({{"search", "100%"}}));
    EXPECT_EQ(pct.doc["count"], 1u);
    EXPECT_EQ(get(kAdminKey, "/log" + q({{"search", "Log_n"}})).doc["count"], 0u);
    EXPECT_EQ(get(kAdminKey, "/log" + q({{"search", "done_ok"}})).doc["count"], 1u);

    // C200's own log: its entry only.
    Reply c200 = get(kC200Key, "/log");
    ASSERT_EQ(c200.status, 200) << c200.body;
    EXPECT_EQ(messages(c200), (std::vector<std::string>{"C200 event"}));
    // An OAuth token is bound to the resource it was granted for and is no
    // API key.
    Reply token = get(kOAuthToken, "/log");
    EXPECT_EQ(token.status, 401);
    EXPECT_EQ(token.detail(), "Invalid API key");
}

TEST_P(RestLists, GuardRefusesWithoutSessionRightOrReadBit)
{
    struct Case {
        std::string key;
        int status;
        std::string detail;
    } cases[] = {
        {"", 401, ""},
        {"wrongwrongwrongwrongwrongwrong01", 401, ""},
        // C200's sub-user lacks (1,3).
        {kStaffKey, 401, "Not authorised for this operation"},
        {kC400Key, 200, ""},
        {kReadOnlyKey, 200, ""},
    };
    for (const auto& c : cases) {
        Reply r = get(c.key, "/log");
        EXPECT_EQ(r.status, c.status) << c.key << " " << r.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(r.detail(), c.detail) << c.key;
        }
        if (c.status != 200) {
            EXPECT_EQ(r.headers["content-type"], "application/problem+json") << c.key;
        }
    }
    // The read-only key may not create.
    Reply post = call(kReadOnlyKey, "POST", "/contacts", json{{"lastName", "X"}});
    EXPECT_EQ(post.status, 401) << post.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM CONTACTS WHERE CON_LASTNAME='X'"), 0u);
}

TEST_P(RestLists, HostileListInputIsRefusedWithTheListErrorAndRunsNothing)
{
    const uint64_t rows = count("SELECT COUNT(*) FROM LOG");
    struct Case {
        std::vector<std::pair<std::string, std::string>> params;
        std::string detail;
    } cases[] = {
        {{{"sort", "timestamp; DROP TABLE LOG"}}, "Unrecognized sort value: timestamp; DROP TABLE LOG"},
        {{{"sort", "LOG_ID"}}, "Unrecognized sort value: LOG_ID"},
        {{{"sort", "(SELECT 1)"}}, "Unrecognized sort value: (SELECT 1)"},
        {{{"sort", "timestamp,DESC"}}, "Unrecognized sort direction: DESC"},
        {{{"sort", "timestamp,desc;DELETE FROM LOG"}}, "Unrecognized sort direction: desc;DELETE FROM LOG"},
        {{{"show", "x"}}, "Unrecognized show flag: x"},
        {{{"show", ","}}, "Unrecognized show flag: "},
        {{{"page", "-1"}}, "Invalid value for 'page'"},
        {{{"page", "abc"}}, "Invalid value for 'page'"},
        {{{"page", "1 OR 1=1"}}, "Invalid value for 'page'"},
        {{{"page", "99999999999999999999"}}, "Invalid value for 'page'"},
        {{{"count", "-5"}}, "Invalid value for 'count'"},
        {{{"count", "10001"}}, "Invalid value for 'count'"},
        {{{"count", "4294967296"}}, "Invalid value for 'count'"},
        {{{"count", "1e3"}}, "Invalid value for 'count'"},
        {{{"page", "999999999"}, {"count", "10000"}}, "Invalid value for 'count'"},
        {{{"page", ""}}, "Invalid value for 'page'"},
        // The first failing parameter in reading order decides.
        {{{"page", "x"}, {"sort", "nope"}}, "Unrecognized sort value: nope"},
    };
    for (const auto& c : cases) {
        Reply r = get(kAdminKey, "/log" + q(c.params));
        EXPECT_EQ(r.status, 400) << q(c.params) << " " << r.body;
        EXPECT_EQ(r.detail(), c.detail) << q(c.params);
        EXPECT_EQ(r.headers["content-type"], "application/problem+json");
    }
    // SQL in the search text is a text to look for.
    for (const char* s : {"' OR '1'='1", "%' OR 1=1 --", "\\", "x'); DELETE FROM LOG; --"}) {
        Reply r = get(kAdminKey, "/log" + q({{"search", s}}));
        ASSERT_EQ(r.status, 200) << s << " " << r.body;
        EXPECT_EQ(r.doc["count"], 0u) << s;
        EXPECT_TRUE(r.doc["data"].empty()) << s;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM LOG"), rows);
    // The largest accepted page lies beyond the rows: empty data, full count.
    Reply far = get(kAdminKey, "/log?page=429496&count=10000");
    ASSERT_EQ(far.status, 200) << far.body;
    EXPECT_EQ(far.doc["count"], 3u);
    EXPECT_TRUE(far.doc["data"].empty());
    // Show with an empty value is no flag.
    EXPECT_EQ(get(kAdminKey, "/log?show=").status, 200);
}

TEST_P(RestLists, AnswersAreIndentedOnlyForNiceOne)
{
    Reply nice = get(kAdminKey, "/log?nice=1&count=1");
    EXPECT_NE(nice.body.find("\n  \""), std::string::npos) << nice.body;
    Reply compact = get(kAdminKey, "/log?nice=true&count=1");
    EXPECT_EQ(compact.body.find("\n  "), std::string::npos) << compact.body;
    EXPECT_EQ(nice.doc, compact.doc);
    // Keys in sorted order.
    EXPECT_LT(compact.body.find("\"count\""), compact.body.find("\"data\""));
    EXPECT_LT(compact.body.find("\"data\""), compact.body.find("\"success\""));
}

TEST_P(RestLists, CountriesMarkTheCallersOwnCountryAndTranslate)
{
    exec("UPDATE CONTACTS SET CON_COUNTRYID=(SELECT CNT_ID FROM COUNTRIES WHERE CNT_COUNTRYCODE='AT') WHERE CON_ID=104");
    Reply r = get(kC200Key, "/countries");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.doc.contains("count"));
    size_t defaults = 0;
    for (const auto& c : r.doc["data"]) {
        if (c.contains("default")) {
            defaults++;
            EXPECT_EQ(c["id"], "AT");
            EXPECT_EQ(c["default"], true);
        }
    }
    EXPECT_EQ(defaults, 1u);
    EXPECT_EQ(r.doc["data"].size(), count("SELECT COUNT(*) FROM COUNTRIES"));

    // The admin's contact names no country; a German reader gets a
    // translated name, ordered after the untranslated ones.
    exec("INSERT INTO COUNTRYTRANS (CTT_COUNTRYCODE, CTT_LANG, CTT_COUNTRY) VALUES ('DE', 'de', 'Deutschland')");
    exec("UPDATE USERS SET U_LANGUAGE='de' WHERE U_ID=1");
    I18n::addLanguage("de");
    Reply de = get(kAdminKey, "/countries");
    ASSERT_EQ(de.status, 200) << de.body;
    EXPECT_EQ(de.body.find("\"default\""), std::string::npos);
    EXPECT_EQ(de.doc["data"].back(), (json{{"id", "DE"}, {"name", "Deutschland"}}));
}

TEST_P(RestLists, ContactsAreCreatedReadChangedAndDeletedWithinTheCustomer)
{
    // Create: 201, Location and data.id carry the same encrypted id.
    Reply made = call(kC200Key, "POST", "/contacts",
                      json{{"type", "person"}, {"firstName", "Anna"}, {"lastName", "Berg"}, {"email", "anna@example.org"},
                           {"countryCode", "DE"}});
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string id = made.doc["data"]["id"];
    EXPECT_EQ(made.headers["location"], "/quintovale/api/v1/contacts/" + id);
    EXPECT_EQ(id.find_first_not_of("0123456789"), 0u);
    EXPECT_EQ(text("SELECT CON_CUSTOMERID FROM CONTACTS WHERE CON_LASTNAME='Berg'"), "3");

    Reply read = get(kC200Key, "/contacts/" + id);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.doc["data"]["id"], id);
    EXPECT_EQ(read.doc["data"]["lastName"], "Berg");
    EXPECT_EQ(read.doc["data"]["countryCode"], "DE");

    // Another customer does not find it, whatever its id text; a text that
    // is no id at all is 404 too, not 400.
    EXPECT_EQ(get(kC400Key, "/contacts/" + id).status, 404);
    EXPECT_EQ(get(kC200Key, "/contacts/zzzzzz").status, 404);
    // A segment outside the variable's pattern never reaches the handler:
    // it names no object either, and is answered as one that is not there.
    Reply bad = get(kC200Key, "/contacts/a.b");
    EXPECT_EQ(bad.status, 404) << bad.body;
    EXPECT_EQ(bad.detail(), "The requested resource couldn't be found.");

    // Change: 204; an empty body is refused.
    Reply empty = call(kC200Key, "PATCH", "/contacts/" + id, json::object());
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.detail(), "At least one value needs to be modified");
    Reply changed = call(kC200Key, "PATCH", "/contacts/" + id, json{{"city", "Bonn"}, {"email", "anna@example.net"}});
    EXPECT_EQ(changed.status, 204) << changed.body;
    EXPECT_TRUE(changed.body.empty());
    EXPECT_EQ(text("SELECT CON_CITY FROM CONTACTS WHERE CON_LASTNAME='Berg'"), "Bonn");

    // The list: own contacts only, sortable by the list's keys, not by fax.
    Reply list = get(kC200Key, "/contacts?sort=lastName");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.doc["count"], 1u);
    EXPECT_EQ(list.doc["data"][0]["id"], id);
    EXPECT_EQ(list.doc["data"][0]["useCount"], 0u);
    Reply fax = get(kC200Key, "/contacts?sort=fax");
    EXPECT_EQ(fax.status, 400);
    EXPECT_EQ(fax.detail(), "Unrecognized sort value: fax");
    EXPECT_EQ(get(kC200Key, "/contacts" + q({{"search", "Bonn"}})).doc["count"], 1u);
    EXPECT_EQ(get(kC200Key, "/contacts" + q({{"search", "Germany"}})).doc["count"], 1u);
    EXPECT_EQ(get(kC200Key, "/contacts" + q({{"search", "Paris"}})).doc["count"], 0u);

    // Delete: 200 {"success": true}; a contact still in use stays.
    Reply gone = call(kC200Key, "DELETE", "/contacts/" + id);
    EXPECT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.doc, (json{{"success", true}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM CONTACTS WHERE CON_LASTNAME='Berg'"), 0u);
}

// The calling user's own contact is the user's to read and change, though
// it belongs to another customer (the fixture's user contacts are the
// provider's); that customer's other contacts stay out of reach.
TEST_P(RestLists, TheCallersOwnContactIsFoundOutsideItsCustomer)
{
    Reply self = get(kC200Key, "/users/c200");
    ASSERT_EQ(self.status, 200) << self.body;
    const std::string own = self.doc["data"]["contact"].value("id", "");
    ASSERT_FALSE(own.empty()) << self.body;
    ASSERT_EQ(text("SELECT CON_CUSTOMERID FROM CONTACTS, USERS WHERE U_CONTACTID=CON_ID AND U_ID=4"), "1");
    Reply read = get(kC200Key, "/contacts/" + own);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.doc["data"]["id"], own);
    // The staff user's contact, also the provider's, is not C200's.
    Reply staff = get(kC200Key, "/users/c200staff");
    ASSERT_EQ(staff.status, 200) << staff.body;
    const std::string other = staff.doc["data"]["contact"].value("id", "");
    ASSERT_FALSE(other.empty());
    ASSERT_EQ(text("SELECT CON_CUSTOMERID FROM CONTACTS, USERS WHERE U_CONTACTID=CON_ID AND U_ID=5"), "1");
    EXPECT_EQ(get(kC200Key, "/contacts/" + other).status, 404);
    // Nor does the own contact appear in C200's list of its contacts.
    Reply contacts = get(kC200Key, "/contacts");
    for (const auto& c : contacts.doc["data"])
        EXPECT_NE(c["id"], own);
}

TEST_P(RestLists, ContactsInUseCountAndStay)
{
    // The admin's customer owns the fixture's user contacts 102..107 and
    // contact 1; contact 104 is user c200's.
    Reply list = get(kAdminKey, "/contacts?sort=useCount,desc");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.doc["count"], count("SELECT COUNT(*) FROM CONTACTS WHERE CON_CUSTOMERID=1"));
    expectNoCredential(list);
    uint32_t inUse = 0;
    std::string usedId;
    for (const auto& c : list.doc["data"])
        if (c["useCount"].get<uint64_t>() > 0 && usedId.empty())
            usedId = c["id"];
    for (const auto& c : list.doc["data"])
        inUse += c["useCount"].get<uint32_t>() > 0;
    ASSERT_FALSE(usedId.empty());
    Reply one = get(kAdminKey, "/contacts/" + usedId);
    EXPECT_EQ(one.status, 200) << one.body << usedId << list.body;
    Reply refused = call(kAdminKey, "DELETE", "/contacts/" + usedId);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(get(kAdminKey, "/contacts").doc["count"], list.doc["count"]);
    EXPECT_GT(inUse, 0u);
}

TEST_P(RestLists, OAuthTokensServeOnlyWithinTheResourceTheyWereGrantedFor)
{
    // OAuth access tokens of C200's main user, each bound as the approval
    // bound it; the requests reach the server as "http://test:<port>".
    const std::string base = "http://test:" + std::to_string(server->port);
    struct Token {
        std::string name, token, resource;
        uint32_t crud;
        bool expired;
    } tokens[] = {
        {"rest", "restrestrestrestrestrestrestre01", base + "/quintovale/api/v1", 15, false},
        {"rest-read", "restrestrestrestrestrestrestre02", base + "/quintovale/api/v1", 2, false},
        {"mcp", "mcpmcpmcpmcpmcpmcpmcpmcpmcpmcp01", base + "/quintovale/mcp", 15, false},
        {"accounts", "acctacctacctacctacctacctacctac01", base + "/quintovale/api/v1/accounts", 15, false},
        {"other-host", "otherotherotherotherotherother01", "http://elsewhere/quintovale/api/v1", 15, false},
        {"expired", "expiredexpiredexpiredexpiredexp1", base + "/quintovale/api/v1", 15, true},
    };
    for (const auto& t : tokens) {
        addKey(4, 1, t.name, t.token, t.crud);
        const std::string resource = t.resource, name = t.name;
        const Date expire(t.expired ? time(nullptr) - 60 : time(nullptr) + 3600);
        auto st =
            conn->prepare("UPDATE APIKEYS SET AK_OAUTH_RESOURCE=:1, AK_KEY_EXPIRE=:2 WHERE AK_NAME=:3 AND AK_USERID=4");
        st->bindString(resource.c_str());
        st->bindDateTime(expire);
        st->bindString(name.c_str());
        st->execute();
    }
    struct Case {
        std::string token, method, path;
        int status;
        std::string detail;
    } cases[] = {
        {tokens[0].token, "GET", "/log", 200, ""},
        {tokens[0].token, "GET", "/accounts?count=1", 200, ""},
        // The token's rights are its own and its user's.
        {tokens[1].token, "GET", "/log", 200, ""},
        {tokens[1].token, "DELETE", "/accounts/nosuch?confirm=true", 401, "Not authorised for this operation"},
        {tokens[0].token, "GET", "/customers", 401, "Not authorised for this operation"},
        // Granted for another resource: no more than an unknown key here.
        {tokens[2].token, "GET", "/log", 401, "Invalid API key"},
        {tokens[3].token, "GET", "/log", 401, "Invalid API key"},
        {tokens[3].token, "GET", "/accounts", 200, ""},
        {tokens[4].token, "GET", "/log", 401, "Invalid API key"},
        {tokens[5].token, "GET", "/log", 401, "Token expired"},
        // Without a resource it is no key for this API either.
        {kOAuthToken, "GET", "/log", 401, "Invalid API key"},
    };
    for (const auto& c : cases) {
        Reply r = call(c.token, c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.token << " " << c.path << " " << r.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(r.detail(), c.detail) << c.token << " " << c.path;
        }
    }
    // A token's use is counted as a key's: each accepted token, whether the
    // route then granted the request or not (written out at once here).
    ApiKeyUsage::flush();
    EXPECT_EQ(text("SELECT AK_USAGE FROM APIKEYS WHERE AK_NAME='rest'"), "3");
    EXPECT_EQ(text("SELECT AK_USAGE FROM APIKEYS WHERE AK_NAME='mcp'"), "0");
}

// A monitoring system's check: no key, plain text, 200 whatever the
// database says; the body tells.
TEST_P(RestLists, TheMonitoringCheckAnswersWithoutAKeyAndSaysWhatFailed)
{
    auto check = [this] {
        return httptest::exchange(*server, httptest::jsonRequest("GET", "/quintovale/nagios-check", "test"));
    };
    auto r = check();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"].rfind("text/plain", 0), 0u) << r.headers["content-type"];
    EXPECT_EQ(r.body, "Status: OK\n");
    // Not below the interface's prefix.
    EXPECT_EQ(get("", "/nagios-check").status, 404);

    exec("DROP TABLE QUINTOVALE");
    r = check();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.rfind("Status: ERROR - ", 0), 0u) << r.body;
    EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1) << r.body;
}

TEST_P(RestLists, OnlyBuiltResourcesAreRouted)
{
    EXPECT_EQ(RestApi1::routeCount(), 266u);
    // An unbuilt resource has no route at all.
    EXPECT_EQ(get(kAdminKey, "/extensions").status, 404);
    // A known path with another method: 405.
    EXPECT_EQ(call(kAdminKey, "DELETE", "/log").status, 405);
}

// Every list route takes its sort keys only from its own fixed set, its
// paging only within bounds and its search only as text to look for: the
// list's error and nothing run otherwise.
TEST_P(RestLists, EveryListRefusesHostileParametersAlike)
{
    grant(1, Rights::HOSTING_CONTRACT);
    grant(1, Rights::HOSTING_MAIL);
    const uint64_t before = count("SELECT COUNT(*) FROM CUSTOMERS") + count("SELECT COUNT(*) FROM CONTACTS") +
                            count("SELECT COUNT(*) FROM USERS") + count("SELECT COUNT(*) FROM SERVERS");
    struct Route {
        std::string key, path, sortKey;
        bool searched;
    } routes[] = {
        {kAdminKey, "/contacts", "lastName", true},
        {kAdminKey, "/customers", "lastname", true},
        {kAdminKey, "/customers/R100/log", "timestamp", true},
        {kResellerKey, "/customers/C200/accounts", "name", true},
        {kAdminKey, "/servers", "hostname", true},
        {kAdminKey, "/accounts", "name", true},
        {kAdminKey, "/log", "timestamp", true},
        {kAdminKey, "/mailboxes", "address", true},
        {kAdminKey, "/tls/certs", "validTo", true},
        // The user list reads but does not apply paging and search.
        {kAdminKey, "/users", "login", false},
    };
    struct Case {
        std::vector<std::pair<std::string, std::string>> params;
        std::string detail;  // "%s": the route's sort key
    } cases[] = {
        {{{"sort", "CUST_ID"}}, "Unrecognized sort value: CUST_ID"},
        {{{"sort", "1; DELETE FROM CUSTOMERS"}}, "Unrecognized sort value: 1; DELETE FROM CUSTOMERS"},
        {{{"sort", "(SELECT U_PASSWORD FROM USERS)"}}, "Unrecognized sort value: (SELECT U_PASSWORD FROM USERS)"},
        {{{"sort", "%s,desc;DROP TABLE USERS"}}, "Unrecognized sort direction: desc;DROP TABLE USERS"},
        {{{"sort", "%s,DESC"}}, "Unrecognized sort direction: DESC"},
        {{{"show", "x' OR '1'='1"}}, "Unrecognized show flag: x' OR '1'='1"},
    };
    const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>> paging = {
        {{{"page", "-1"}}, "Invalid value for 'page'"},
        {{{"page", "1 OR 1=1"}}, "Invalid value for 'page'"},
        {{{"page", "99999999999999999999"}}, "Invalid value for 'page'"},
        {{{"count", "-1"}}, "Invalid value for 'count'"},
        {{{"count", "4294967297"}}, "Invalid value for 'count'"},
        {{{"page", "999999999"}, {"count", "10000"}}, "Invalid value for 'count'"},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.path);
        ASSERT_EQ(get(route.key, route.path).status, 200);
        for (const auto& c : cases) {
            auto params = c.params;
            std::string detail = c.detail;
            for (auto& [name, value] : params) {
                const size_t at = value.find("%s");
                if (at != std::string::npos)
                    value.replace(at, 2, route.sortKey);
            }
            Reply r = get(route.key, route.path + q(params));
            EXPECT_EQ(r.status, 400) << q(params) << " " << r.body;
            EXPECT_EQ(r.detail(), detail) << q(params);
        }
        if (route.searched) {
            for (const auto& [params, detail] : paging) {
                Reply r = get(route.key, route.path + q(params));
                EXPECT_EQ(r.status, 400) << q(params) << " " << r.body;
                EXPECT_EQ(r.detail(), detail) << q(params);
            }
            for (const char* text : {"' OR '1'='1", "%' OR 1=1 --", "x'); DELETE FROM CUSTOMERS; --"}) {
                Reply r = get(route.key, route.path + q({{"search", text}}));
                ASSERT_EQ(r.status, 200) << text << " " << r.body;
                EXPECT_EQ(r.doc["count"], 0u) << text;
                EXPECT_TRUE(r.doc["data"].empty()) << text;
            }
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM CUSTOMERS") + count("SELECT COUNT(*) FROM CONTACTS") +
                  count("SELECT COUNT(*) FROM USERS") + count("SELECT COUNT(*) FROM SERVERS"),
              before);
}

// No answer of any resource carries a stored credential: password hashes,
// one-time-password secrets, API keys, mailbox and database passwords, nor
// the initial password a customer's main user was created with.
TEST_P(RestLists, NoAnswerCarriesAStoredCredential)
{
    for (auto [customer, right] : std::initializer_list<std::pair<int, Permissions::Pair>>{
             {1, Rights::HOSTING_CONTRACT}, {1, Rights::HOSTING_CUSTOMER_CONTRACTS}, {1, Rights::HOSTING_RESELLING}})
        grant(customer, right);
    exec("UPDATE USERS SET U_OTPSECRET='JBSWY3DPEHPK3PXPJBSWY3DP' WHERE U_ID IN (1, 4, 5)");
    const std::string initial = "Initial-Secret-4711";
    Reply contact = call(kAdminKey, "POST", "/contacts",
                         json{{"type", "person"}, {"firstName", "Ina"}, {"lastName", "Sud"}, {"countryCode", "DE"}});
    ASSERT_EQ(contact.status, 201) << contact.body;
    const std::string contactId = contact.doc["data"].value("id", "");
    Reply customer = call(kAdminKey, "POST", "/customers",
                          json{{"id", "C901"}, {"contact", contactId},
                               {"user", {{"login", "c901"}, {"password", initial}, {"contact", contactId}}}});
    ASSERT_EQ(customer.status, 201) << customer.body;
    ASSERT_EQ(call(kAdminKey, "POST", "/customers/C901/accounts", json{{"name", "c901web"}}).status, 201);
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "ownweb"}}).status, 201);
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (1, 1)");
    exec("INSERT INTO MAILBOXES (MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_PASSWORD) SELECT 1, HC_ID, "
         "'info', 'example.org', 'stored-mailbox-secret-1' FROM HOSTINGCONTRACTS WHERE HC_NAME='ownweb'");
    exec("INSERT INTO DBS (DB_CONTRACTID, DB_NAME, DB_INTERNAL, DB_PASSWORD) SELECT HC_ID, 'owndb', 0, "
         "'stored-database-secret-1' FROM HOSTINGCONTRACTS WHERE HC_NAME='ownweb'");
    ASSERT_FALSE(text("SELECT U_PASSWORD FROM USERS WHERE U_LOGIN='c901'").empty());

    for (const std::string& path :
         {std::string("/accounts"), std::string("/accounts/ownweb"),
          std::string("/accounts/ownweb?show=template,override,backup"), std::string("/customers"),
          std::string("/customers?show=accounts,users"), std::string("/customers/C901"),
          std::string("/customers/C901/accounts"), std::string("/customers/C901/accounts/c901web"),
          std::string("/customers/C901/log"), std::string("/contacts"), "/contacts/" + contactId,
          std::string("/countries"), std::string("/log"), std::string("/users"), std::string("/users/admin"),
          std::string("/users?show=new"), std::string("/servers"), std::string("/servers/localhost")}) {
        SCOPED_TRACE(path);
        Reply r = get(kAdminKey, path);
        ASSERT_EQ(r.status, 200) << r.body;
        expectNoCredential(r);
        EXPECT_EQ(r.body.find(initial), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("JBSWY3DPEHPK3PXP"), std::string::npos) << r.body;
    }
    // The customer's own view of itself and of its users.
    for (const char* path : {"/users", "/users/c200staff", "/contacts"}) {
        SCOPED_TRACE(path);
        Reply r = get(kC200Key, path);
        ASSERT_EQ(r.status, 200) << r.body;
        expectNoCredential(r);
    }
}

QV_SESSION_BACKENDS(RestLists);
