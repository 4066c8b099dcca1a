// The php.ini variables of PHP templates over the REST API on SQLite and
// MariaDB: created, read, changed and deleted by template, name and version
// bounds; templates of other customers, read-only keys and values that would
// leave their line refused.

#include "RestFixture.h"

namespace phpvariables_test {

using namespace resttest;

// Drives the PHP template and hosting plan endpoints through HTTP-style calls and checks both the
// answers and the rows left in the database. Each test starts from the seeded default template,
// addressed in SQL as template 1, and an empty template 20 named shop that belongs to customer 3.
// Requests with kAdminKey work on the first, requests with kC200Key on the second. Because refused
// requests must leave the data alone, status checks are paired with row counts. Steps within a
// test build on each other, so their order matters.
class RestPhpVariables : public RestApi {
protected:
    void SetUp() override
    {
        // The base setup has to come first, since the grants and the insert need the database it
        // prepares. Customers 1 and 3 both get the PHP right, so a 404 between them is about whose
        // template it is and not about a missing right.
        RestApi::SetUp();
        grant(1, Rights::HOSTING_PHP);
        grant(3, Rights::HOSTING_PHP);
        exec("INSERT INTO PHPTEMPLATES (PT_ID, PT_CUSTOMERID, PT_NAME) VALUES (20, 3, 'shop')");
    }
    // Returns the count as text, so callers compare with "1" and not with 1. The condition is
    // pasted into the SQL as it stands, and "1=1" counts the whole table.
    std::string count(const std::string& where)
    {
        return text("SELECT COUNT(*) FROM PHPVARS WHERE " + where);
    }
};

TEST_P(RestPhpVariables, AVariableIsCreatedReadChangedAndDeletedByItsBounds)
{
    // Only an upper bound is given. In the address the absent lower bound becomes "-", which makes
    // "-/8.0", while the column holds 80000 and a read answers "8.0.0".
    const json limit{{"name", "opcache.memory_consumption"}, {"type", "integer"}, {"value", "96"}, {"unit", "mega"},
                     {"modifiableBy", "user"}, {"min", 8}, {"max", 1024}, {"maxVersion", "8.0"}};
    Reply created = call(kAdminKey, "POST", "/php-settings/default", limit);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string location = created.headers["location"];
    // The part before "/php-settings/" is cut off, so the check does not depend on the API's
    // prefix. Without a match, find returns npos and substr throws, which fails the test as well.
    EXPECT_EQ(location.substr(location.find("/php-settings/")), "/php-settings/default/opcache.memory_consumption/-/8.0");

    const std::string one = "/php-settings/default/opcache.memory_consumption/-/8.0";
    Reply read = get(kAdminKey, one);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(json::parse(read.body)["data"]["value"], "96");
    EXPECT_EQ(json::parse(read.body)["data"]["maxVersion"], "8.0.0");
    // The bounds are matched exactly.
    EXPECT_EQ(get(kAdminKey, "/php-settings/default/opcache.memory_consumption/-/-").status, 404);
    // Naming a lower bound of 7.4 misses the row although its upper bound fits: the address
    // identifies one definition and is not a search for a version that is covered.
    EXPECT_EQ(get(kAdminKey, "/php-settings/default/opcache.memory_consumption/7.4/8.0").status, 404);
    // The seeded definition without bounds covers every version of its name.
    EXPECT_EQ(call(kAdminKey, "POST", "/php-settings/default",
                   json{{"name", "memory_limit"}, {"type", "integer"}, {"value", "64"}, {"unit", "mega"},
                        {"modifiableBy", "user"}, {"min", 8}, {"max", 1024}, {"minVersion", "8.1"}})
                  .status,
              409);

    // The body carries the value alone. The row must keep its upper bound of 80000, so the same
    // address still finds it, and must be marked pending until the template is applied.
    Reply changed = call(kAdminKey, "PATCH", one, json{{"value", "256"}});
    EXPECT_EQ(changed.status, 204) << changed.body;
    EXPECT_EQ(json::parse(get(kAdminKey, one).body)["data"]["value"], "256");
    EXPECT_EQ(count("PV_TEMPLATEID=1 AND PV_DEF_INT=256 AND PV_PENDING=1 AND PV_VERSION_MAX=80000"), "1");
    EXPECT_NE(text("SELECT PT_CHANGED FROM PHPTEMPLATES WHERE PT_ID=1"), "");
    // A change that names no field is refused with 400 and is not taken as a successful change of
    // nothing.
    EXPECT_EQ(call(kAdminKey, "PATCH", one, json::object()).status, 400);

    Reply removed = call(kAdminKey, "DELETE", one);
    EXPECT_EQ(removed.status, 204);
    EXPECT_EQ(removed.body, "");
    EXPECT_EQ(get(kAdminKey, one).status, 404);

    // A customer's own template; without bounds its address ends in "-/-".
    Reply own = call(kC200Key, "POST", "/php-settings/shop",
                     json{{"name", "date.timezone"}, {"type", "string"}, {"value", "Europe/Lisbon"},
                          {"modifiableBy", "account"}});
    ASSERT_EQ(own.status, 201) << own.body;
    EXPECT_NE(own.headers["location"].find("/php-settings/shop/date.timezone/-/-"), std::string::npos);
    EXPECT_EQ(get(kC200Key, "/php-settings/shop/date.timezone/-/-").status, 200);
    // A second definition over the same versions collides.
    EXPECT_EQ(call(kC200Key, "POST", "/php-settings/shop",
                   json{{"name", "date.timezone"}, {"type", "string"}, {"value", "UTC"}, {"modifiableBy", "account"}})
                  .status,
              409);
}

TEST_P(RestPhpVariables, OtherCustomersTemplatesReadOnlyKeysAndInjectedLinesAreRefused)
{
    const json zone{{"name", "date.timezone"}, {"type", "string"}, {"value", "UTC"}, {"modifiableBy", "user"}};
    // The refused changes and deletions below need this row to exist. Without it their 404 would
    // come from a missing variable and prove nothing about access.
    ASSERT_EQ(call(kC200Key, "POST", "/php-settings/shop", zone).status, 201);
    // Taken after the variable above is stored, so the comparison at the end covers just the
    // requests in the table.
    const std::string before = count("1=1");
    struct Case {
        const char* what;
        const std::string& key;
        const char* method;
        std::string path;
        // Empty for the rows that read or delete; the rows that create or change carry a JSON
        // body.
        std::optional<json> body;
        // A template that is not the caller's own answers 404, even to the administrator, so its
        // existence is not revealed. The read-only key's writes and the reseller's request end in
        // 401, and values that break the rules in 400.
        int status;
    } cases[] = {
        {"a customer writing the default template", kC200Key, "POST", "/php-settings/default",
         json{{"name", "open_basedir"}, {"type", "string"}, {"value", "/"}, {"modifiableBy", "none"}}, 404},
        {"a customer reading the default template", kC200Key, "GET", "/php-settings/default/memory_limit/-/-",
         std::nullopt, 404},
        {"a customer changing the default template", kC200Key, "PATCH", "/php-settings/default/memory_limit/-/-",
         json{{"value", "4096"}}, 404},
        {"the administrator at a customer's template", kAdminKey, "DELETE", "/php-settings/shop/date.timezone/-/-",
         std::nullopt, 404},
        {"the reseller at its customer's template", kResellerKey, "GET", "/php-settings/shop/date.timezone/-/-",
         std::nullopt, 401},
        {"a read-only key creating", kReadOnlyKey, "POST", "/php-settings/shop",
         json{{"name", "display_errors"}, {"type", "boolean"}, {"value", "on"}, {"modifiableBy", "user"}}, 401},
        {"a read-only key deleting", kReadOnlyKey, "DELETE", "/php-settings/shop/date.timezone/-/-", std::nullopt,
         401},
        {"a directive after a line break", kC200Key, "PATCH", "/php-settings/shop/date.timezone/-/-",
         json{{"value", "UTC\nphp_admin_value[open_basedir] = /"}}, 400},
        {"a final line feed", kC200Key, "PATCH", "/php-settings/shop/date.timezone/-/-", json{{"value", "UTC\n"}},
         400},
        {"a new variable carrying a line break", kC200Key, "POST", "/php-settings/shop",
         json{{"name", "session.name"}, {"type", "string"}, {"value", "a\r\nb"}, {"modifiableBy", "user"}}, 400},
        {"an integer that is no number", kC200Key, "POST", "/php-settings/shop",
         json{{"name", "max_input_vars"}, {"type", "integer"}, {"value", "many"}, {"modifiableBy", "user"},
              {"min", 1}, {"max", 2}},
         400},
    };
    for (const Case& c : cases) {
        Reply r = call(c.key, c.method, c.path, c.body);
        // An expectation and not an assertion, so one wrong status does not hide the remaining
        // cases. The description tells which row failed.
        EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
    }
    EXPECT_EQ(count("1=1"), before);
    // An equal row count would not notice a changed value, so the two variables that the refused
    // PATCH requests aimed at are checked by content: still UTC, and still 128 instead of 4096.
    EXPECT_EQ(count("PV_TEMPLATEID=20 AND PV_DEF_TXT='UTC'"), "1");
    EXPECT_EQ(count("PV_TEMPLATEID=1 AND PV_VARIABLE='memory_limit' AND PV_DEF_INT=128"), "1");
}

TEST_P(RestPhpVariables, ATemplateListsTheDefaultsWithItsOwnInPlaceOfThoseOfTheSameBounds)
{
    Reply defaults = get(kAdminKey, "/php-settings/default");
    ASSERT_EQ(defaults.status, 200) << defaults.body;
    json d = json::parse(defaults.body)["data"];
    EXPECT_EQ(d["name"], "default");
    ASSERT_EQ(d["settings"].size(), 7u);
    for (const json& v : d["settings"])
        EXPECT_TRUE(v["isDefault"].get<bool>()) << v.dump();

    // Three ways to meet the defaults: memory_limit has the same open bounds and replaces its
    // default, date.timezone starts at 8.1 and stands beside its default, and short_open_tag has
    // no default at all. The list therefore grows from 7 to 7 - 1 + 3 = 9.
    const json own[] = {
        {{"name", "memory_limit"}, {"type", "integer"}, {"value", "512"}, {"unit", "mega"}, {"modifiableBy", "user"},
         {"min", 16}, {"max", 2048}},
        {{"name", "date.timezone"}, {"type", "string"}, {"value", "Europe/Lisbon"}, {"modifiableBy", "user"},
         {"minVersion", "8.1"}},
        {{"name", "short_open_tag"}, {"type", "boolean"}, {"value", "off"}, {"modifiableBy", "user"}},
    };
    for (const json& v : own)
        ASSERT_EQ(call(kC200Key, "POST", "/php-settings/shop", v).status, 201) << v.dump();
    Reply shop = get(kC200Key, "/php-settings/shop");
    ASSERT_EQ(shop.status, 200) << shop.body;
    json t = json::parse(shop.body)["data"];
    EXPECT_FALSE(t["isApplied"].get<bool>());
    // Each entry is flattened to name, a star if it is the template's own, and value, as in
    // "memory_limit*=512". One comparison then covers order, origin and value together.
    std::vector<std::string> listed;
    for (const json& v : t["settings"])
        listed.push_back(v["name"].get<std::string>() + (v["isDefault"].get<bool>() ? "" : "*") + "=" +
                         v["value"].get<std::string>());
    // Entries come by name, and for date.timezone the unbounded default stands before the one from
    // 8.1. The boolean sent as "off" is read back as "false".
    EXPECT_EQ(listed, (std::vector<std::string>{"allow_url_fopen=false", "date.timezone=UTC",
                                                "date.timezone*=Europe/Lisbon", "display_errors=false",
                                                "max_execution_time=30", "memory_limit*=512", "post_max_size=32",
                                                "short_open_tag*=false", "upload_max_filesize=32"}));

    // Searched by name or value, ordered by a key the view knows.
    const auto names = [&](const std::string& query) {
        std::vector<std::string> out;
        // The answer is const, and operator[] on a const json must not be given a missing key. Use
        // this helper just for queries that succeed; the refused ones below check the status
        // directly.
        const json answer = json::parse(get(kC200Key, "/php-settings/shop?" + query).body);
        for (const json& v : answer["data"]["settings"])
            out.push_back(v["name"].get<std::string>());
        return out;
    };
    // The search ignores case and looks at values too: LISBON finds the template's own time zone
    // but not the default, whose value is UTC.
    EXPECT_EQ(names("search=LISBON"), std::vector<std::string>{"date.timezone"});
    EXPECT_EQ(names("search=zone&sort=maxVersion,desc"), (std::vector<std::string>{"date.timezone", "date.timezone"}));
    EXPECT_EQ(names("sort=modifiableBy,desc").back(), "allow_url_fopen");
    // A search without a hit answers 404 and not an empty list.
    EXPECT_EQ(get(kC200Key, "/php-settings/shop?search=nowhere").status, 404);
    EXPECT_EQ(get(kC200Key, "/php-settings/shop?sort=minVersion").status, 400);

    Reply created = call(kC200Key, "POST", "/php-settings", json{{"name", "blog"}});
    EXPECT_EQ(created.status, 201) << created.body;
    EXPECT_NE(created.headers["location"].find("/php-settings/blog"), std::string::npos);
    // Names are unique within a customer, on creation as well as on renaming: blog exists by now,
    // and shop has been there since the setup.
    EXPECT_EQ(call(kC200Key, "POST", "/php-settings", json{{"name", "blog"}}).status, 409);
    EXPECT_EQ(call(kC200Key, "PATCH", "/php-settings/blog", json{{"name", "shop"}}).status, 409);
    EXPECT_EQ(call(kC200Key, "POST", "/php-settings", json{{"name", "a b"}}).status, 400);
    // The same name at another customer is its own.
    EXPECT_EQ(call(kAdminKey, "POST", "/php-settings", json{{"name", "blog"}}).status, 201);

    // The list holds the caller's own templates by name, with their
    // variables only when asked.
    Reply list = get(kC200Key, "/php-settings?sort=name,desc");
    ASSERT_EQ(list.status, 200) << list.body;
    json rows = json::parse(list.body)["data"];
    ASSERT_EQ(rows.size(), 2u) << list.body;
    EXPECT_EQ(rows[0]["name"], "shop");
    EXPECT_EQ(rows[1]["name"], "blog");
    EXPECT_FALSE(rows[0].contains("settings"));
    json shown = json::parse(get(kC200Key, "/php-settings?show=settings").body)["data"];
    ASSERT_EQ(shown.size(), 2u);
    // Without a sort key the templates come by name, so index 1 is shop. Its 9 settings are the
    // same merged list as above, defaults included.
    EXPECT_EQ(shown[1]["settings"].size(), 9u);
    EXPECT_EQ(get(kC200Key, "/php-settings?sort=value").status, 400);
    EXPECT_EQ(get(kReadOnlyKey, "/php-settings").status, 200);
    json admins = json::parse(get(kAdminKey, "/php-settings").body)["data"];
    ASSERT_EQ(admins.size(), 2u);
    EXPECT_EQ(admins[0]["name"], "blog");
    EXPECT_EQ(admins[1]["name"], "default");
}

TEST_P(RestPhpVariables, ApplyingReachesOnlyWhatTheTemplateFeeds)
{
    // Two contracts with PHP and a web space, of two customers.
    for (const char* c : {"1, 'apply1'", "3, 'apply3'"})
        exec(std::string("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_WEBSPACE, HC_PHP, "
                         "HC_PATH) VALUES (") + c + ", 1, 100, 3, '/var/www/x')");
    // This is the query and not its result. It is run again after each step to see how many
    // contracts have been marked for a rebuild.
    const std::string rebuilt = "SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_UPDATESTATUS > 0";
    // Gives the template a variable of its own, so the later check for no pending rows has
    // something to be about.
    ASSERT_EQ(call(kC200Key, "POST", "/php-settings/shop",
                   json{{"name", "short_open_tag"}, {"type", "boolean"}, {"value", "off"}, {"modifiableBy", "user"}})
                  .status,
              201);

    // A non-boolean apply is dropped and applies nothing.
    EXPECT_EQ(call(kC200Key, "PATCH", "/php-settings/shop", json{{"apply", "yes"}}).status, 204);
    EXPECT_EQ(text("SELECT PT_APPLIED FROM PHPTEMPLATES WHERE PT_ID=20"), "");
    // A customer's template is applied for itself: nobody's contract is
    // rebuilt for it.
    EXPECT_EQ(call(kC200Key, "PATCH", "/php-settings/shop", json{{"apply", true}}).status, 204);
    EXPECT_TRUE(json::parse(get(kC200Key, "/php-settings/shop").body)["data"]["isApplied"].get<bool>());
    EXPECT_EQ(count("PV_TEMPLATEID=20 AND PV_PENDING=1"), "0");
    EXPECT_EQ(text(rebuilt), "0");
    // Nor can it apply the default template.
    EXPECT_EQ(call(kC200Key, "PATCH", "/php-settings/default", json{{"apply", true}}).status, 404);
    EXPECT_EQ(text(rebuilt), "0");

    EXPECT_EQ(call(kAdminKey, "PATCH", "/php-settings/default", json{{"apply", true}}).status, 204);
    // Both contracts are marked, the one of customer 3 included: the default template feeds
    // contracts across customers, even where the customer has a template of its own.
    EXPECT_EQ(text(rebuilt), "2");
    EXPECT_EQ(count("PV_TEMPLATEID=1 AND PV_PENDING=1"), "0");
    // Applied is the panel's send: no web server has answered here, so the
    // template says how many contracts still wait for theirs.
    const json applied = json::parse(get(kAdminKey, "/php-settings/default").body)["data"];
    EXPECT_TRUE(applied["isApplied"].get<bool>()) << applied.dump();
    EXPECT_EQ(applied["waiting"], 2u) << applied.dump();
    EXPECT_EQ(json::parse(get(kC200Key, "/php-settings/shop").body)["data"]["waiting"], 0u);

    // The default template cannot be deleted, and its 7 variables must survive the attempt.
    Reply keep = call(kAdminKey, "DELETE", "/php-settings/default");
    EXPECT_EQ(keep.status, 503) << keep.body;
    EXPECT_EQ(count("PV_TEMPLATEID=1"), "7");
    EXPECT_EQ(call(kAdminKey, "DELETE", "/php-settings/shop").status, 404);
    EXPECT_EQ(call(kReadOnlyKey, "DELETE", "/php-settings/shop").status, 401);
    // The successful deletion comes last, because after it the refused attempts would no longer
    // meet an existing template. The template's variables go with it.
    EXPECT_EQ(call(kC200Key, "DELETE", "/php-settings/shop").status, 204);
    EXPECT_EQ(count("PV_TEMPLATEID=20"), "0");
}

// The hosting-plan list: the caller's own plans by name, with how many
// contracts were made from each.
TEST_P(RestPhpVariables, TheHostingPlanListHoldsTheCallersOwnPlans)
{
    // Basic is inserted before Alpha and has the lower id, so finding Alpha first shows that the
    // list is ordered by name.
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_WEBSPACE) VALUES (11, 'Basic', 1, 100)");
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_WEBSPACE) VALUES (12, 'Alpha', 1, 200)");
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_WEBSPACE) VALUES (13, 'Other', 3, 300)");
    exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_PLANID) VALUES (1, 'planned', 11)");
    Reply list = get(kAdminKey, "/templates");
    ASSERT_EQ(list.status, 200) << list.body;
    json rows = json::parse(list.body)["data"];
    ASSERT_EQ(rows.size(), 2u) << list.body;
    EXPECT_EQ(rows[0]["name"], "Alpha");
    EXPECT_EQ(rows[1]["name"], "Basic");
    EXPECT_TRUE(rows[0]["id"].is_string());
    EXPECT_EQ(get(kC200Key, "/templates").status, 401);
    // The same key was refused with 401 just before; the grant alone opens the list to it, and
    // then only for the plan of customer 3.
    grant(3, Rights::HOSTING_PLANS);
    json others = json::parse(get(kC200Key, "/templates").body)["data"];
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0]["name"], "Other");
}

// Parameterized tests run only once they are instantiated, and here that happens for each backend.
// SQL written in these tests must therefore be understood by both SQLite and MariaDB.
QV_ON_BOTH_BACKENDS(RestPhpVariables);

} // namespace phpvariables_test
