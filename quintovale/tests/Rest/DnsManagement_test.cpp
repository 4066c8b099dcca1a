// DNS templates and external secondaries over the REST API with API keys on
// SQLite and MariaDB: rights of every route, refusals before anything is
// loaded, templates and external servers made, read, changed and removed
// within the caller's customer, and TSIG keys that never leave the panel.

#include "RestFixture.h"

namespace restdnsmanagement_test {

namespace {

using namespace resttest;

// Fixture for the suite: customers 1 and 2 hold the DNS right, and the two counters read the
// tables by SQL, so a test can check what was stored independently of what the REST answer claims.
class RestDnsManagement : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        // The provider and the reseller manage DNS; C400 does not.
        grant(1, Rights::SERVER_DNS);
        grant(2, Rights::SERVER_DNS);
    }

    // The template rows and external servers of one customer.
    uint64_t templatesOf(int customer)
    {
        // The id is an int turned into digits, so it can be joined into the SQL without quoting.
        return count("SELECT COUNT(*) FROM DNSTEMPLATES WHERE DT_CUSTOMERID=" + std::to_string(customer));
    }
    // Counts rows of all customers, unlike templatesOf, so 0 means that nobody has an external
    // server.
    uint64_t extServers() { return count("SELECT COUNT(*) FROM EXTNAMESERVERS"); }

    // Posted unchanged by three tests. The key text is read back from here when answers are
    // searched for it, but the name "ns2.example.net" is repeated as a literal in paths, SQL and
    // expected answers, so a new name has to be changed there too. json::array keeps the single
    // address a list.
    const json extServer = {{"name", "ns2.example.net"},
                            {"ips", json::array({"192.0.2.53"})},
                            {"tsig", {{"enabled", true},
                                      {"keyName", "xfer-key"},
                                      {"algorithm", "hmac-sha256"},
                                      {"key", "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0MTI="}}}};
};

// Refused before any object is asked: no key, a key without the method's
// bit, a customer without the right, empty changes, show values that are
// not exactly "servers", names that no route variable takes.
TEST_P(RestDnsManagement, EveryRouteChecksRightsAndInputFirst)
{
    // One request and its expected refusal. An empty key stands for a request without a key, and a
    // null body for a request without a body. Several rows aim at objects that do not exist, which
    // shows the order of the checks: PATCH on /dns/templates/x gives 401 with a read-only key and
    // 400 with an empty change, where a lookup made first would have found nothing and given 404.
    struct Case {
        const char* what;
        std::string key, method, path;
        json body;
        int status;
        std::string detail; // empty: not looked at
    } cases[] = {
        {"no key", "", "GET", "/dns/templates", nullptr, 401, ""},
        {"no key for the servers", "", "GET", "/dns/templates?show=servers", nullptr, 401, ""},
        {"no key for an external server", "", "GET", "/dns/ext-servers/ns2.example.net", nullptr, 401, ""},
        {"a customer without the right", kC400Key, "GET", "/dns/templates", nullptr, 401, ""},
        {"a customer without the right, servers", kC400Key, "GET", "/dns/templates?show=servers", nullptr, 401, ""},
        {"a customer without the right, one template", kC400Key, "GET", "/dns/templates/default", nullptr, 401, ""},
        {"a customer without the right makes one", kC400Key, "POST", "/dns/templates", json{{"name", "x"}}, 401, ""},
        {"a customer without the right, external", kC400Key, "GET", "/dns/ext-servers", nullptr, 401, ""},
        {"a customer without the right removes", kC400Key, "DELETE", "/dns/ext-servers/ns2.example.net", nullptr, 401,
         ""},
        {"a read-only key makes a template", kReadOnlyKey, "POST", "/dns/templates", json{{"name", "x"}}, 401, ""},
        {"a read-only key changes a template", kReadOnlyKey, "PATCH", "/dns/templates/x", json{{"soa", {{"ttl", 60}}}},
         401, ""},
        {"a read-only key removes a template", kReadOnlyKey, "DELETE", "/dns/templates/x", nullptr, 401, ""},
        {"a read-only key makes an external server", kReadOnlyKey, "POST", "/dns/ext-servers", extServer, 401, ""},
        {"a read-only key changes an external server", kReadOnlyKey, "PATCH", "/dns/ext-servers/ns2.example.net",
         json{{"ips", json::array({"192.0.2.54"})}}, 401, ""},
        {"an empty template change", kAdminKey, "PATCH", "/dns/templates/x", json::object(), 400,
         "At least one value needs to be modified"},
        {"an empty external-server change", kAdminKey, "PATCH", "/dns/ext-servers/ns2.example.net", json::object(),
         400, "At least one value needs to be modified"},
        {"show compared exactly", kAdminKey, "GET", "/dns/templates?show=Servers", nullptr, 400,
         "Unrecognized show flag: Servers"},
        {"show with more than servers", kAdminKey, "GET", "/dns/templates?show=servers,x", nullptr, 400,
         "Unrecognized show flag: servers"},
        {"a sort key the template list lacks", kAdminKey, "GET", "/dns/templates?sort=DT_ID", nullptr, 400, ""},
        {"a sort key the external list lacks", kAdminKey, "GET", "/dns/ext-servers?sort=ENS_AUTH_TSIG_KEY", nullptr,
         400, ""},
        {"a path in an external server's name", kAdminKey, "GET", "/dns/ext-servers/..%2fetc", nullptr, 404, ""},
        {"a space in an external server's name", kAdminKey, "DELETE", "/dns/ext-servers/ns2%20x", nullptr, 404, ""},
        {"a line feed in a template's name", kAdminKey, "GET", "/dns/templates/a%0ab", nullptr, 404, ""},
        {"a template name too long", kAdminKey, "GET", "/dns/templates/" + std::string(51, 'a'), nullptr, 404, ""},
    };
    for (const auto& c : cases) {
        // json::object() is not null, so the two empty changes really send {} and reach the check
        // for at least one value; nullptr rows take the overload without a body.
        Reply r = c.body.is_null() ? call(c.key, c.method, c.path) : call(c.key, c.method, c.path, c.body);
        // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the label
        // tells which row it was.
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(r.detail(), c.detail) << c.what;
        }
    }
    // The counts are unsigned, so the sum is 0 only when all three customers have no template.
    // This catches a POST that was answered with a refusal but stored its row anyway.
    EXPECT_EQ(templatesOf(1) + templatesOf(2) + templatesOf(5), 0u);
    EXPECT_EQ(extServers(), 0u);
}

// The name servers a template may name: the customer's external servers
// first, then the managed name servers it may use; only these carry "id".
TEST_P(RestDnsManagement, TheServerChoiceListsExternalServersFirst)
{
    // Nothing exists yet, and that is a success with an empty list, not an error. The whole
    // document is compared, so an additional member such as "count" would fail here as well.
    Reply none = get(kResellerKey, "/dns/templates?show=servers");
    ASSERT_EQ(none.status, 200) << none.body;
    EXPECT_EQ(none.doc, (json{{"success", true}, {"data", json::array()}}));

    ASSERT_EQ(call(kAdminKey, "POST", "/dns/ext-servers", extServer).status, 201);
    // The managed name server is put in by SQL instead of through a route. NS_SERVERID 1 ties it
    // to the server with SRV_ID 1.
    exec("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_FOUND, NS_MANAGED) VALUES (1, 1, 1, 'bind', 1, 1)");
    Reply both = get(kAdminKey, "/dns/templates?show=servers");
    ASSERT_EQ(both.status, 200) << both.body;
    // ASSERT, because the next check reads element 0. The size is a lower bound, so further
    // managed entries do not break the test.
    ASSERT_GE(both.doc["data"].size(), 2u) << both.body;
    // Comparing the whole object also proves that neither the addresses nor the TSIG settings
    // appear in this list.
    EXPECT_EQ(both.doc["data"][0], (json{{"name", "ns2.example.net"}, {"external", true}}));
    // Checks the order in one pass: the flag goes up at the first managed entry and must still be
    // down at an external one. External, managed, external would fail at the third entry.
    bool managedSeen = false;
    for (const json& e : both.doc["data"]) {
        if (e["external"] == true) {
            EXPECT_FALSE(managedSeen) << "an external entry after a managed one: " << both.body;
            EXPECT_FALSE(e.contains("id")) << e.dump();
        } else {
            managedSeen = true;
            EXPECT_TRUE(e.contains("id")) << e.dump();
        }
    }
    // Without this, a list of external servers alone would pass the loop.
    EXPECT_TRUE(managedSeen) << both.body;
    EXPECT_FALSE(both.doc.contains("count"));
    // Another customer's external server is not among the reseller's.
    Reply theirs = get(kResellerKey, "/dns/templates?show=servers");
    for (const json& e : theirs.doc["data"])
        EXPECT_NE(e["name"], "ns2.example.net");
}

// The steps build on each other: a refused template, then its external server, then the template
// made, read, changed and removed. Moving a step changes the state that later ones expect.
TEST_P(RestDnsManagement, ATemplateIsMadeReadChangedAndRemovedWithinItsCustomer)
{
    exec("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_FOUND, NS_MANAGED) VALUES (1, 1, 1, 'bind', 1, 1)");
    // The template names its primary by the host id of the server, not by NS_ID, so the id is read
    // from the database.
    const std::string hostId = text("SELECT SRV_HOSTID FROM SERVERS WHERE SRV_ID=1");
    // The name holds spaces and a slash on purpose, so that the Location header and the route
    // variable have to carry them percent-encoded.
    json tmpl = {{"name", "Shared / main"},
                 {"primary", {{"id", hostId}, {"name", "ns1.example.net"}, {"ttl", 3600}, {"hidden", false}}},
                 {"secondaries", json::array()},
                 {"soa", {{"email", "hostmaster@example.net"}, {"refresh", 7200}, {"retry", 900},
                          {"expire", 1209600}, {"negativeTtl", 300}, {"ttl", 3600}}}};
    // The primary alone is a template no zone could be bound to: refused
    // with what it lacks, and nothing is stored.
    Reply alone = call(kAdminKey, "POST", "/dns/templates", tmpl);
    ASSERT_EQ(alone.status, 400) << alone.body;
    // Here "detail" is an object keyed by the field at fault, not a plain string as in the table
    // of refusals above.
    EXPECT_NE(alone.doc["detail"]["secondaries"].get<std::string>().find("at least one secondary"), std::string::npos)
        << alone.body;
    EXPECT_EQ(templatesOf(1), 0u);
    ASSERT_EQ(call(kAdminKey, "POST", "/dns/ext-servers", extServer).status, 201);
    // An external secondary is referred to by its name as "id", which is why the server is created
    // first.
    tmpl["secondaries"] = json::array(
        {{{"id", "ns2.example.net"}, {"name", "ns2.example.net"}, {"ttl", 3600}, {"external", true}}});
    Reply made = call(kAdminKey, "POST", "/dns/templates", tmpl);
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.doc, (json{{"success", true}}));
    // The header writes the slash as %2f while the requests below use %2F; the case of the hex
    // digits makes no difference in percent-encoding.
    EXPECT_EQ(made.headers["location"], "/quintovale/api/v1/dns/templates/Shared%20%2f%20main");
    EXPECT_EQ(templatesOf(1), 1u);
    // The same name a second time is a conflict. The list count of 1 further down confirms that no
    // second row was added.
    EXPECT_EQ(call(kAdminKey, "POST", "/dns/templates", tmpl).status, 409);

    Reply read = get(kAdminKey, "/dns/templates/Shared%20%2F%20main");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.doc["data"]["name"], "Shared / main");
    EXPECT_EQ(read.doc["data"]["soa"]["refresh"], 7200);
    EXPECT_EQ(read.doc["data"]["domainCount"], 0);
    // Another customer's template is not there for the reseller.
    EXPECT_EQ(get(kResellerKey, "/dns/templates/Shared%20%2F%20main").status, 404);
    // The reseller holds the right and sends a valid change, so neither 401 nor 400 can hide the
    // result: the lookup within its own customer finds nothing.
    EXPECT_EQ(call(kResellerKey, "PATCH", "/dns/templates/Shared%20%2F%20main", json{{"soa", {{"ttl", 60}}}}).status,
              404);
    EXPECT_EQ(call(kResellerKey, "DELETE", "/dns/templates/Shared%20%2F%20main").status, 404);

    Reply list = get(kAdminKey, "/dns/templates");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.doc["count"], 1);
    EXPECT_EQ(get(kResellerKey, "/dns/templates").doc["count"], 0);

    // A change that moves no zone answers 204 and stores the value.
    Reply changed = call(kAdminKey, "PATCH", "/dns/templates/Shared%20%2F%20main", json{{"soa", {{"retry", 1800}}}});
    ASSERT_EQ(changed.status, 204) << changed.body;
    EXPECT_TRUE(changed.body.empty());
    EXPECT_EQ(get(kAdminKey, "/dns/templates/Shared%20%2F%20main").doc["data"]["soa"]["retry"], 1800);
    // Wrong input stores nothing.
    EXPECT_EQ(call(kAdminKey, "PATCH", "/dns/templates/Shared%20%2F%20main", json{{"soa", {{"retry", "soon"}}}}).status,
              400);
    // Still the value of the accepted change, not the 900 the template was made with.
    EXPECT_EQ(get(kAdminKey, "/dns/templates/Shared%20%2F%20main").doc["data"]["soa"]["retry"], 1800);

    Reply removed = call(kAdminKey, "DELETE", "/dns/templates/Shared%20%2F%20main");
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(removed.doc, (json{{"success", true}}));
    EXPECT_EQ(templatesOf(1), 0u);
    EXPECT_EQ(get(kAdminKey, "/dns/templates/Shared%20%2F%20main").status, 404);
}

TEST_P(RestDnsManagement, AnExternalServerNeverShowsItsKey)
{
    Reply made = call(kAdminKey, "POST", "/dns/ext-servers", extServer);
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.headers["location"], "/quintovale/api/v1/dns/ext-servers/ns2.example.net");
    const std::string key = extServer["tsig"]["key"];
    // Stored, but not in the clear.
    EXPECT_EQ(count("SELECT COUNT(*) FROM EXTNAMESERVERS WHERE ENS_NAME='ns2.example.net'"), 1u);
    // The SELECT needs no WHERE because this test stores a single external server.
    EXPECT_EQ(text("SELECT ENS_AUTH_TSIG_KEY FROM EXTNAMESERVERS").find(key), std::string::npos);

    Reply read = get(kAdminKey, "/dns/ext-servers/ns2.example.net");
    ASSERT_EQ(read.status, 200) << read.body;
    // An exact comparison: the answer holds these three members and no "key", not even an empty or
    // masked one.
    EXPECT_EQ(read.doc["data"]["tsig"],
              (json{{"enabled", true}, {"keyName", "xfer-key"}, {"algorithm", "hmac-sha256"}}));
    // Searching the raw body finds the key wherever it might appear, also outside "tsig".
    EXPECT_EQ(read.body.find(key), std::string::npos);
    Reply list = get(kAdminKey, "/dns/ext-servers");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.doc["count"], 1);
    EXPECT_EQ(list.body.find(key), std::string::npos);
    EXPECT_FALSE(list.doc["data"][0]["tsig"].contains("key"));
    // Another customer does not see it.
    EXPECT_EQ(get(kResellerKey, "/dns/ext-servers/ns2.example.net").status, 404);
    EXPECT_EQ(get(kResellerKey, "/dns/ext-servers").doc["count"], 0);

    // Changing the addresses alone keeps the stored key.
    const std::string stored = text("SELECT ENS_AUTH_TSIG_KEY FROM EXTNAMESERVERS");
    ASSERT_EQ(call(kAdminKey, "PATCH", "/dns/ext-servers/ns2.example.net", json{{"ips", json::array({"192.0.2.54"})}})
                  .status,
              204);
    // Compares the stored form itself, so a change without "tsig" must leave the column exactly as
    // it was.
    EXPECT_EQ(text("SELECT ENS_AUTH_TSIG_KEY FROM EXTNAMESERVERS"), stored);
    EXPECT_EQ(get(kAdminKey, "/dns/ext-servers/ns2.example.net").doc["data"]["ips"], json::array({"192.0.2.54"}));
    // No address: refused, nothing changed.
    EXPECT_EQ(call(kAdminKey, "PATCH", "/dns/ext-servers/ns2.example.net", json{{"ips", json::array()}}).status, 400);

    // TSIG off: only "enabled" is shown.
    ASSERT_EQ(call(kAdminKey, "PATCH", "/dns/ext-servers/ns2.example.net", json{{"tsig", {{"enabled", false}}}}).status,
              204);
    EXPECT_EQ(get(kAdminKey, "/dns/ext-servers/ns2.example.net").doc["data"]["tsig"], (json{{"enabled", false}}));

    Reply removed = call(kAdminKey, "DELETE", "/dns/ext-servers/ns2.example.net");
    ASSERT_EQ(removed.status, 200) << removed.body;
    // Unlike the removal of a template, which answers with a success document, this 200 has no
    // body.
    EXPECT_TRUE(removed.body.empty()) << removed.body;
    EXPECT_EQ(extServers(), 0u);
}

} // namespace

// The tests are TEST_P, so they run only through an instantiation, which this supplies for both
// databases.
QV_ON_BOTH_BACKENDS(RestDnsManagement);

} // namespace restdnsmanagement_test
