// Hosting accounts over the REST API with API keys on SQLite and MariaDB:
// creation by the provider and by a reseller for its customer, the list
// within the caller's rights, reading with the owner's extras, removal only
// after confirmation.

#include "NestedSetFaults.h"
#include "RestFixture.h"

#include "libtessel/Util/RegEx.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Users/ApiKeyUsage.h"
#include "server/Session/RightsCache.h"

#include "qvcp_helpers/QvcpTestSupport.h"

#include <algorithm>
#include <map>

using namespace resttest;

// The refusal of a setting no agent carries out.
const char* const kUnserved = "Feature not supported by webserver";

class RestAccounts : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        for (auto [customer, right] :
             std::initializer_list<std::pair<int, Permissions::Pair>>{{1, Rights::HOSTING_CONTRACT},
                                                                      {1, Rights::HOSTING_CUSTOMER_CONTRACTS},
                                                                      {1, Rights::HOSTING_RESELLING},
                                                                      {2, Rights::HOSTING_RESELLING}})
            grant(customer, right);
        Objects::Server::clearRegistry();
    }
    void TearDown() override
    {
        Objects::Server::clearRegistry();
        RestApi::TearDown();
    }
    std::string id(const std::string& account)
    {
        return text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='" + account + "'");
    }
    // The customer (and its main user) holds (2, permission) on the account.
    void grantOn(int customer, int permission, const std::string& account)
    {
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
             "CP_OBJECTID, CP_NEG) VALUES (" +
             std::to_string(customer) + ", 2, " + std::to_string(permission) + ", 1, " + id(account) + ", 0)");
    }
    std::vector<std::string> names(const Reply& r)
    {
        std::vector<std::string> out;
        for (const auto& a : r.doc["data"])
            out.push_back(a.value("name", ""));
        return out;
    }
};

TEST_P(RestAccounts, AccountsAreCreatedListedReadAndRemovedAfterConfirmation)
{
    for (const char* name : {"shop", "web", "blog"}) {
        // Without web space: no web server is needed.
        Reply made = call(kAdminKey, "POST", "/accounts", json{{"name", name}, {"comment", "c"}});
        ASSERT_EQ(made.status, 201) << made.body;
        EXPECT_EQ(made.headers["location"], std::string("/quintovale/api/v1/accounts/") + name);
        EXPECT_EQ(made.doc, (json{{"success", true}}));
    }
    Reply taken = call(kAdminKey, "POST", "/accounts", json{{"name", "blog"}});
    EXPECT_EQ(taken.status, 409) << taken.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM HOSTINGCONTRACTS"), 3u);

    Reply list = get(kAdminKey, "/accounts");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.doc["count"], 3u);
    EXPECT_EQ(names(list), (std::vector<std::string>{"blog", "shop", "web"}));
    for (const auto& a : list.doc["data"]) {
        EXPECT_TRUE(a["id"].is_string()) << a.dump();
        EXPECT_EQ(a["editable"], true);
    }
    expectNoCredential(list);
    EXPECT_EQ(names(get(kAdminKey, "/accounts?sort=name,desc")), (std::vector<std::string>{"web", "shop", "blog"}));
    Reply page = get(kAdminKey, "/accounts" + q({{"search", "b"}, {"sort", "name"}, {"count", "1"}, {"page", "2"}}));
    EXPECT_EQ(page.doc["count"], 2u);
    EXPECT_EQ(names(page), (std::vector<std::string>{"web"}));
    EXPECT_EQ(get(kAdminKey, "/accounts?show=short").doc["data"][0], (json{{"name", "blog"}}));
    EXPECT_EQ(get(kAdminKey, "/accounts?sort=HC_NAME").detail(), "Unrecognized sort value: HC_NAME");
    EXPECT_EQ(get(kAdminKey, "/accounts" + q({{"search", "%"}})).doc["count"], 0u);

    Reply one = get(kAdminKey, "/accounts/shop");
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.doc["data"]["name"], "shop");
    EXPECT_TRUE(one.doc["data"]["id"].is_string());
    EXPECT_FALSE(one.doc["data"].contains("templateId"));
    EXPECT_EQ(get(kAdminKey, "/accounts/shop?show=").status, 200);
    Reply flag = get(kAdminKey, "/accounts/shop?show=template,foo");
    EXPECT_EQ(flag.status, 400);
    EXPECT_EQ(flag.detail(), "Invalid search flag: foo");
    EXPECT_EQ(get(kAdminKey, "/accounts/nosuch").status, 404);

    // Removal waits for the confirmation, which names what goes with it.
    exec("INSERT INTO DBS (DB_CONTRACTID, DB_NAME, DB_INTERNAL) SELECT HC_ID, 'shopdb', 0 FROM HOSTINGCONTRACTS "
         "WHERE HC_NAME='shop'");
    Reply ask = call(kAdminKey, "DELETE", "/accounts/shop");
    EXPECT_EQ(ask.status, 409) << ask.body;
    EXPECT_EQ(ask.doc["resolve"], "confirm");
    EXPECT_EQ(ask.doc["title"], "Confirmation required");
    EXPECT_EQ(ask.doc["data"], (json{{"databases", {"shopdb"}}}));
    EXPECT_EQ(call(kAdminKey, "DELETE", "/accounts/shop?confirm=false").status, 409);
    EXPECT_EQ(text("SELECT HC_DELETED FROM HOSTINGCONTRACTS WHERE HC_NAME='shop'"), "0");
    Reply bad = call(kAdminKey, "DELETE", "/accounts/shop?confirm=yes");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.detail(), "Invalid value for 'confirm'");
    Reply gone = call(kAdminKey, "DELETE", "/accounts/shop?confirm=true");
    EXPECT_EQ(gone.status, 200) << gone.body;
    // Marked for its agent, or gone at once when no server holds anything
    // of it.
    EXPECT_NE(text("SELECT HC_DELETED FROM HOSTINGCONTRACTS WHERE HC_NAME='shop'"), "0");
    EXPECT_EQ(get(kAdminKey, "/accounts/shop").status, 404);
}

// The total beside a page counts every account the caller may see that the
// search matches, whichever page is asked for: the first, a later one, one
// past the end, a search that finds nothing.
TEST_P(RestAccounts, ThePagesTotalCountsEveryMatchOnEachPage)
{
    for (const char* name : {"alpha1", "alpha2", "alpha3", "beta1", "beta2"}) {
        Reply made = call(kAdminKey, "POST", "/accounts", json{{"name", name}});
        ASSERT_EQ(made.status, 201) << made.body;
    }
    // The caller's right on beta2 withdrawn: it is in no page and no total.
    exec("DELETE FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=1 AND CP_OBJECTTYPE=1 AND CP_OBJECTID=" + id("beta2"));
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> query;
        unsigned total;
        std::vector<std::string> names;
    } cases[] = {
        {"whole list", {}, 4, {"alpha1", "alpha2", "alpha3", "beta1"}},
        {"first page", {{"count", "2"}}, 4, {"alpha1", "alpha2"}},
        {"last page", {{"count", "3"}, {"page", "2"}}, 4, {"beta1"}},
        {"searched, later page", {{"search", "alpha"}, {"count", "2"}, {"page", "2"}}, 3, {"alpha3"}},
        {"searched, past the end", {{"search", "alpha"}, {"count", "2"}, {"page", "5"}}, 3, {}},
        {"searched, backwards", {{"search", "alpha"}, {"sort", "name,desc"}, {"count", "1"}}, 3, {"alpha3"}},
        {"search without the withdrawn one", {{"search", "beta"}}, 1, {"beta1"}},
        {"nothing found", {{"search", "gamma"}, {"count", "2"}}, 0, {}},
    };
    for (const Case& c : cases) {
        Reply r = get(kAdminKey, "/accounts" + q(c.query));
        ASSERT_EQ(r.status, 200) << c.what << " " << r.body;
        EXPECT_EQ(r.doc["count"], c.total) << c.what;
        EXPECT_EQ(names(r), c.names) << c.what;
    }
}

// Every page of the list against the rows worked out here from the rights
// as the tables state them: rights of the customer's own, through its
// groups, withdrawn on one object, given twice; a user limited to some
// objects; sort keys that tie so that the name decides; the search over
// name, comment and plan.
TEST_P(RestAccounts, EachPageHoldsTheVisibleMatchesInTheListsOrder)
{
    struct Contract {
        std::string name, comment;
        std::string sort1;
        int sort2;
        bool plan, customerSees, userSees;
    };
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID) VALUES (50, 'silverplan', 1)");
    exec("INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_PASSWORD) VALUES (9, 1, 'c1staff', '')");
    exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (9, 1, 2)");
    exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (9, 2, 0)");
    const std::string staffKey = "c1-staff-key-0123456789abcdef";
    addKey(9, 0, "c1-staff-key", staffKey, 15);
    exec("INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (20, 2, 0)");
    exec("INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (21, 2, 0)");
    auto right = [&](int contract, int neg) {
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
             "CP_OBJECTID, CP_NEG) VALUES (1, 2, 0, 1, " + std::to_string(contract) + ", " + std::to_string(neg) + ")");
    };
    std::vector<Contract> contracts;
    for (int i = 0; i < 30; i++) {
        char name[8];
        std::snprintf(name, sizeof name, "k%02d", i);
        const int id = 1000 + i;
        Contract c{name, i % 4 == 0 ? "gold note" : "plain", i % 3 == 0 ? "b" : "a", (i * 7) % 5, i % 5 == 0,
                   false, false};
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_OWNERID, HC_NAME, HC_COMMENT, HC_SORT1, HC_SORT2"
             ", HC_PLANID) VALUES (" + std::to_string(id) + ", 1, 1, '" + c.name + "', '" + c.comment + "', '" +
             c.sort1 + "', " + std::to_string(c.sort2) + ", " + (c.plan ? "50" : "NULL") + ")");
        switch (i % 6) {
        case 0:
        case 1:
        case 2:
            right(id, 0);
            if (i == 1)
                right(id, 0);
            c.customerSees = true;
            break;
        case 3:
            exec("INSERT INTO GROUPCUSTOMERS (GC_GROUPID, GC_CUSTOMERID, GC_OBJECTTYPE, GC_OBJECTID) VALUES (20, 1, 1, " +
                 std::to_string(id) + ")");
            // Withdrawn on one object; withdrawn and given back on another.
            if (i == 9 || i == 15)
                right(id, 1);
            if (i == 15)
                right(id, 0);
            c.customerSees = i != 9;
            break;
        case 4:
            right(id, 1);
            break;
        default:
            break;
        }
        // The user's own objects: one of them hidden from its customer.
        if (i == 0 || i == 3 || i == 4 || i == 6)
            exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID) "
                 "VALUES (9, 2, 0, 1, " + std::to_string(id) + ")");
        if (i == 2)
            exec("INSERT INTO GROUPUSERS (GU_USERID, GU_GROUPID, GU_OBJECTTYPE, GU_OBJECTID) VALUES (9, 21, 1, " +
                 std::to_string(id) + ")");
        c.userSees = c.customerSees && (i == 0 || i == 2 || i == 3 || i == 6);
        contracts.push_back(c);
    }
    struct Case {
        bool staff;
        std::string search;
        bool desc;
        unsigned count, page;
    };
    const std::vector<Case> cases{
        {false, "", false, 0, 1},      {false, "", false, 4, 1},      {false, "", false, 4, 3},
        {false, "", true, 4, 2},       {false, "", false, 4, 9},      {false, "gold", false, 3, 2},
        {false, "silver", true, 2, 1}, {false, "k1", false, 5, 2},    {false, "K1", true, 0, 1},
        {false, "_", false, 0, 1},     {true, "", false, 0, 1},       {true, "", true, 2, 2},
        {true, "k0", false, 0, 1},     {true, "silver", false, 0, 1},
    };
    for (const Case& c : cases) {
        std::vector<const Contract*> visible;
        for (const Contract& k : contracts) {
            const bool sees = c.staff ? k.userSees : k.customerSees;
            auto has = [&](const std::string& text) {
                std::string lower = c.search;
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                return text.find(lower) != std::string::npos;
            };
            // "_" is a character to look for, not LIKE's any character.
            if (sees && (c.search.empty() || has(k.name) || has(k.comment) || (k.plan && has("silverplan"))))
                visible.push_back(&k);
        }
        std::sort(visible.begin(), visible.end(), [&](const Contract* a, const Contract* b) {
            auto key = [](const Contract* k) { return std::tie(k->sort1, k->sort2, k->name); };
            return c.desc ? key(b) < key(a) : key(a) < key(b);
        });
        std::vector<std::string> expected;
        const size_t from = c.count ? size_t(c.count) * (c.page - 1) : 0;
        for (size_t i = from; i < visible.size() && (!c.count || i < from + c.count); i++)
            expected.push_back(visible[i]->name);
        std::vector<std::pair<std::string, std::string>> query{{"sort", c.desc ? "name,desc" : "name,asc"}};
        if (!c.search.empty())
            query.push_back({"search", c.search});
        if (c.count)
            query.insert(query.end(), {{"count", std::to_string(c.count)}, {"page", std::to_string(c.page)}});
        const std::string what = std::string(c.staff ? "user" : "customer") + " '" + c.search + "' " +
                                 (c.desc ? "desc " : "asc ") + std::to_string(c.count) + "/" + std::to_string(c.page);
        Reply r = get(c.staff ? staffKey : kAdminKey, "/accounts" + q(query));
        ASSERT_EQ(r.status, 200) << what << " " << r.body;
        EXPECT_EQ(r.doc["count"], visible.size()) << what;
        EXPECT_EQ(names(r), expected) << what;
    }
}

TEST_P(RestAccounts, AResellerManagesTheAccountsOfItsDirectCustomers)
{
    Reply made = call(kResellerKey, "POST", "/customers/C200/accounts", json{{"name", "c200web"}});
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(text("SELECT CUST_CID FROM CUSTOMERS, HOSTINGCONTRACTS WHERE CUST_ID=HC_CUSTOMERID AND "
                   "HC_NAME='c200web'"),
              "C200");
    // Not a direct sub-customer of the provider.
    EXPECT_EQ(call(kAdminKey, "POST", "/customers/C200/accounts", json{{"name", "other1"}}).status, 404);
    EXPECT_EQ(count("SELECT COUNT(*) FROM HOSTINGCONTRACTS"), 1u);

    Reply list = get(kResellerKey, "/customers/C200/accounts");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(names(list), (std::vector<std::string>{"c200web"}));
    EXPECT_EQ(list.doc["data"][0]["editable"], true);
    EXPECT_EQ(get(kAdminKey, "/customers/C200/accounts").doc["count"], 0u);
    EXPECT_EQ(get(kResellerKey, "/customers/C200/accounts/c200web").status, 200);
    EXPECT_EQ(get(kAdminKey, "/customers/C200/accounts/c200web").status, 404);
    EXPECT_EQ(get(kResellerKey, "/customers/C400/accounts/c200web").status, 404);
    // The customer itself without the hosting right, and the provider's
    // own list does not hold it.
    EXPECT_EQ(get(kResellerKey, "/accounts").status, 401);
    EXPECT_EQ(get(kAdminKey, "/accounts").doc["count"], 0u);

    Reply ask = call(kResellerKey, "DELETE", "/customers/C200/accounts/c200web");
    EXPECT_EQ(ask.status, 409);
    EXPECT_EQ(call(kResellerKey, "DELETE", "/customers/C200/accounts/c200web?confirm=true").status, 200);
    // Marked for its agent, or gone at once when no server holds anything
    // of it.
    EXPECT_NE(text("SELECT HC_DELETED FROM HOSTINGCONTRACTS WHERE HC_NAME='c200web'"), "0");
}

// A change answers 204 without a body; one that leaves the accounts below
// a reseller account holding more than it offers is stored and answers
// 200 with that warning, which a 204 could not carry.
TEST_P(RestAccounts, AChangeAnswersWithoutBodyUnlessItCarriesAWarning)
{
    Reply reseller = call(kAdminKey, "POST", "/customers/R100/accounts",
                          json{{"name", "res1"}, {"customers", 5}, {"subdomains", 100}});
    ASSERT_EQ(reseller.status, 201) << reseller.body;
    for (const auto& [name, space] : {std::pair<const char*, int>{"c200a", 60}, {"c200b", 30}}) {
        Reply made = call(kResellerKey, "POST", "/customers/C200/accounts",
                          json{{"name", name}, {"resellerAccount", "res1"}, {"subdomains", space}});
        ASSERT_EQ(made.status, 201) << name << ": " << made.body;
    }
    Reply plain = call(kResellerKey, "PATCH", "/customers/C200/accounts/c200b", json{{"comment", "plain"}});
    EXPECT_EQ(plain.status, 204) << plain.body;
    EXPECT_TRUE(plain.body.empty()) << plain.body;
    // The reseller account offers less than its accounts already hold.
    exec("UPDATE HOSTINGCONTRACTS SET HC_SUBDOMAINS=50 WHERE HC_NAME='res1'");
    Reply warned = call(kResellerKey, "PATCH", "/customers/C200/accounts/c200b", json{{"comment", "warned"}});
    ASSERT_EQ(warned.status, 200) << warned.body;
    EXPECT_EQ(warned.doc["success"], true);
    ASSERT_TRUE(warned.doc["warning"].is_array()) << warned.body;
    ASSERT_EQ(warned.doc["warning"].size(), 1u) << warned.body;
    EXPECT_EQ(warned.doc["warning"][0].get<std::string>().rfind("Over-assigned resources with existing accounts: ", 0),
              0u)
        << warned.body;
    EXPECT_EQ(text("SELECT HC_COMMENT FROM HOSTINGCONTRACTS WHERE HC_NAME='c200b'"), "warned");
}

TEST_P(RestAccounts, ChangesAreCheckedBeforeAnythingIsStored)
{
    for (const char* name : {"web2", "web10"})
        ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", name}, {"subdomains", 100}}).status, 201);
    // The stored sort columns put the numbers in their order.
    EXPECT_EQ(names(get(kAdminKey, "/accounts")), (std::vector<std::string>{"web2", "web10"}));
    EXPECT_EQ(names(get(kAdminKey, "/accounts?sort=name,desc")), (std::vector<std::string>{"web10", "web2"}));

    struct Case {
        std::string key, path;
        json body;
        int status;
        json detail;
    } refused[] = {
        {kAdminKey, "/accounts/web2", json::object(), 400, "At least one value needs to be modified"},
        // The router takes only objects.
        {kAdminKey, "/accounts/web2", json::array(), 400, "JSON object expected"},
        {kAdminKey, "/accounts/web2", json(nullptr), 400, "JSON object expected"},
        {kAdminKey, "/accounts/web2", json{{"subdomains", "lots"}}, 400, json{{"subdomains", "Invalid input"}}},
        {kAdminKey, "/accounts/nosuch", json{{"comment", "x"}}, 404, "The requested resource couldn't be found."},
        // Read bit only, and a customer without the hosting right.
        {kReadOnlyKey, "/accounts/web2", json{{"comment", "x"}}, 401, "Not authorised for this operation"},
        // The reseller may act for its customers, and the refusal says how.
        {kResellerKey, "/accounts/web2", json{{"comment", "x"}}, 401,
         "Not authorised for this operation: the right comes with a hosting contract that has it; to act for a "
         "customer, send X-Customer-ID: <customer number> (its main user) or X-User-Name: <login>"},
        // A user of another customer holding the right on its own accounts:
        // not found rather than forbidden, so that names do not leak.
        {kStaffKey, "/accounts/web2", json{{"comment", "x"}}, 404, "The requested resource couldn't be found."},
        // Not a direct sub-customer of the reseller.
        {kResellerKey, "/customers/C400/accounts/web2", json{{"comment", "x"}}, 404,
         "The requested resource couldn't be found."},
    };
    for (const auto& c : refused) {
        Reply r = call(c.key, "PATCH", c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.key << " " << c.path << " " << c.body.dump() << " " << r.body;
        if (c.detail.is_string())
            EXPECT_EQ(r.detail(), c.detail.get<std::string>()) << c.body.dump();
        else
            EXPECT_EQ(r.doc["detail"], c.detail) << c.body.dump() << " " << r.body;
    }
    EXPECT_EQ(text("SELECT HC_COMMENT FROM HOSTINGCONTRACTS WHERE HC_NAME='web2'"), "");
    EXPECT_EQ(text("SELECT HC_SUBDOMAINS FROM HOSTINGCONTRACTS WHERE HC_NAME='web2'"), "100");

    Reply changed = call(kAdminKey, "PATCH", "/accounts/web2", json{{"comment", "the shop"}, {"subdomains", 25}});
    ASSERT_EQ(changed.status, 204) << changed.body;
    EXPECT_TRUE(changed.body.empty()) << changed.body;
    Reply read = get(kAdminKey, "/accounts/web2");
    EXPECT_EQ(read.doc["data"]["comment"], "the shop");
    EXPECT_EQ(text("SELECT HC_SUBDOMAINS FROM HOSTINGCONTRACTS WHERE HC_NAME='web2'"), "25");
    // What the list shows of it is what a read shows.
    const Reply all = get(kAdminKey, "/accounts");
    for (const auto& a : all.doc["data"]) {
        if (a["name"] == "web2") {
            for (const auto& [k, v] : read.doc["data"].items()) {
                // The usable IP groups and what the caller may do with
                // the contract come with a read only.
                if (k != "ipGroups" && k != "may") {
                    EXPECT_EQ(a[k], v) << k;
                }
            }
        }
    }
    // The change is found by the list's search at once.
    EXPECT_EQ(names(get(kAdminKey, "/accounts" + q({{"search", "the shop"}}))), (std::vector<std::string>{"web2"}));

    // Hostile list input: SQL in the search is text to look for, in the
    // sort a refusal, and nothing runs.
    for (const char* text : {"' OR '1'='1", "web2') OR ('1'='1", "%' --", "x) PAGE) OR (1=1"}) {
        Reply r = get(kAdminKey, "/accounts" + q({{"search", text}, {"count", "1"}}));
        ASSERT_EQ(r.status, 200) << text << " " << r.body;
        EXPECT_EQ(r.doc["count"], 0u) << text;
        EXPECT_TRUE(r.doc["data"].empty()) << text;
    }
    // A control character in the search is refused: a zero byte would cut
    // the bound pattern short, and "2<NUL>zz" would find what ends in "2".
    for (const std::string& text : {std::string("2\0zz", 4), std::string("web\x01"), std::string("web\x7f")}) {
        Reply r = get(kAdminKey, "/accounts" + q({{"search", text}, {"count", "10"}}));
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.detail(), "Invalid value for 'search'");
    }
    for (const char* sort : {"name;DELETE FROM HOSTINGCONTRACTS", "HC_SORT1", "name,desc;--"})
        EXPECT_EQ(get(kAdminKey, "/accounts" + q({{"sort", sort}})).status, 400) << sort;
    Reply far = get(kAdminKey, "/accounts?count=1&page=99999999");
    EXPECT_EQ(far.status, 200) << far.body;
    EXPECT_EQ(far.doc["count"], 2u);
    EXPECT_TRUE(far.doc["data"].empty());
    // The last page that holds anything, and one past it.
    EXPECT_EQ(names(get(kAdminKey, "/accounts?count=1&page=2")), (std::vector<std::string>{"web10"}));
    EXPECT_TRUE(get(kAdminKey, "/accounts?count=1&page=3").doc["data"].empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM HOSTINGCONTRACTS"), 2u);
}

// A new contract stores each server its input names, also for a service it
// does not have yet and below a reseller contract without a server of that
// kind: each must be one the caller may use.
TEST_P(RestAccounts, ANewContractNamesOnlyServersTheCallerMayUse)
{
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID, SRV_HOSTNAME) VALUES (40, 'own.example', 1, "
         "'own.example.org')");
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID, SRV_HOSTNAME) VALUES (41, 'lent.example', 1, "
         "'lent.example.org')");
    // The provider may use both, the reseller the second one only.
    for (const char* grant : {"1, 3, 3, 2, 40", "1, 3, 3, 2, 41", "2, 3, 3, 2, 41"})
        exec(std::string("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, "
                         "CP_OBJECTTYPE, CP_OBJECTID, CP_NEG) VALUES (") + grant + ", 0)");
    // The reseller's contract to resell, without a server of any kind.
    ASSERT_EQ(call(kAdminKey, "POST", "/customers/R100/accounts", json{{"name", "resale"}, {"customers", 5}}).status,
              201);

    const std::string refused = "Object not found or not authorised for it";
    struct Case {
        const char* what;
        json body;
        const char* field;
    } cases[] = {
        {"below the reseller contract, mail", {{"resellerAccount", "resale"}, {"mailserver", "own.example"}},
         "mailserver"},
        {"below the reseller contract, databases", {{"resellerAccount", "resale"}, {"dbserver", "own.example"}},
         "dbserver"},
        {"below the reseller contract, web", {{"resellerAccount", "resale"}, {"webserver", "own.example"}},
         "webserver"},
        {"no web space yet", {{"webspace", 0}, {"webserver", "own.example"}}, "webserver"},
        {"no mail yet", {{"mailaddrs", 0}, {"mailserver", "own.example"}}, "mailserver"},
        {"no databases yet", {{"databases", 0}, {"dbserver", "own.example"}}, "dbserver"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json body = c.body;
        body["name"] = "c200n" + std::to_string(++n);
        Reply r = call(kResellerKey, "POST", "/customers/C200/accounts", body);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.doc["detail"], (json{{c.field, refused}})) << r.body;
        // The same server lent to the reseller is taken.
        body[c.field] = "lent.example";
        body["name"] = "c200y" + std::to_string(n);
        Reply taken = call(kResellerKey, "POST", "/customers/C200/accounts", body);
        ASSERT_EQ(taken.status, 201) << taken.body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME LIKE 'c200n%'"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME LIKE 'c200y%' AND 41 IN "
                    "(COALESCE(HC_SERVERID, 0), COALESCE(HC_MAILSERVERID, 0), COALESCE(HC_DBSERVERID, 0))"),
              6u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE 40 IN "
                    "(COALESCE(HC_SERVERID, 0), COALESCE(HC_MAILSERVERID, 0), COALESCE(HC_DBSERVERID, 0))"),
              0u);
    // The provider names a server it may use.
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "ownmail"}, {"mailserver", "own.example"}}).status,
              201);
    EXPECT_EQ(text("SELECT HC_MAILSERVERID FROM HOSTINGCONTRACTS WHERE HC_NAME='ownmail'"), "40");
}

TEST_P(RestAccounts, AReadNamesTheServersTheContractHoldsAsItsInputDoes)
{
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID, SRV_HOSTNAME, SRV_LAC_FOUND) VALUES (40, "
         "'web.example', 1, 'web.example.org', 1)");
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID, SRV_HOSTNAME) VALUES (41, 'mail.example', 1, "
         "'mail.example.org')");
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID, SRV_HOSTNAME) VALUES (42, 'db.example', 1, "
         "'db.example.org')");
    for (const char* grant : {"1, 3, 3, 2, 40", "1, 3, 3, 2, 41", "1, 3, 3, 2, 42"})
        exec(std::string("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, "
                         "CP_OBJECTTYPE, CP_OBJECTID, CP_NEG) VALUES (") + grant + ", 0)");
    Reply made = call(kAdminKey, "POST", "/customers/R100/accounts",
                      json{{"name", "every"}, {"mailaddrs", 10}, {"mailboxes", 1}, {"mailserver", "mail.example"},
                           {"databases", 2}, {"dbserver", "db.example"}});
    ASSERT_EQ(made.status, 201) << made.body;
    ASSERT_EQ(call(kAdminKey, "POST", "/customers/R100/accounts", json{{"name", "bare"}}).status, 201);
    // Its web space on a server whose managed web server program is found
    // there, as the agent's answer leaves it.
    exec("UPDATE HOSTINGCONTRACTS SET HC_SERVERID=40, HC_WEBSPACE=100, HC_PATH='/var/www/every' WHERE "
         "HC_NAME='every'");
    exec("INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME, WS_FOUND, WS_MANAGED) VALUES (1, 40, 'apache', 1, 1)");

    const json servers{{"webserver", "web.example"}, {"mailserver", "mail.example"}, {"dbserver", "db.example"}};
    auto named = [&](const std::string& path, const std::string& key = kAdminKey) {
        const Reply r = get(key, path);
        json out = json::object();
        for (const char* member : {"webserver", "mailserver", "dbserver"})
            if (r.doc["data"].contains(member))
                out[member] = r.doc["data"][member];
        return r.status == 200 ? out : json(r.body);
    };
    EXPECT_EQ(named("/customers/R100/accounts/every"), servers);
    EXPECT_EQ(named("/accounts/every", kResellerKey), servers) << "its owner's read";
    EXPECT_EQ(named("/customers/R100/accounts/bare"), json::object()) << "a contract without servers names none";

    // Raised limits need no server named again, and keep the servers.
    Reply raised = call(kAdminKey, "PATCH", "/customers/R100/accounts/every", json{{"webspace", 200}, {"mailboxes", 2}});
    EXPECT_EQ(raised.status, 204) << raised.body;
    EXPECT_EQ(named("/customers/R100/accounts/every"), servers);
    EXPECT_EQ(text("SELECT HC_SERVERID || '/' || HC_MAILSERVERID || '/' || HC_DBSERVERID FROM HOSTINGCONTRACTS "
                   "WHERE HC_NAME='every'"),
              "40/41/42");
    // Containers are refused even on a server that claims them: no agent
    // starts one.
    Reply lac = call(kAdminKey, "PATCH", "/customers/R100/accounts/every", json{{"lac", {{"enabled", true}}}});
    EXPECT_EQ(lac.status, 400) << lac.body;
}

TEST_P(RestAccounts, MovesGoOnlyWhereTheCallerMayPlaceThem)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "mover"}}).status, 201);
    ASSERT_EQ(call(kResellerKey, "POST", "/customers/C200/accounts", json{{"name", "c200own"}}).status,
              201);
    struct Case {
        std::string key, path;
        json body;
        json detail;
    } refused[] = {
        {kAdminKey, "/accounts/mover/move", json::object(), "Missing input"},
        {kAdminKey, "/accounts/mover/move", json{{"customer", "C400"}}, json{{"target", "Missing input"}}},
        {kAdminKey, "/accounts/mover/move", json{{"target", "customer"}}, json{{"customer", "Missing input"}}},
        {kAdminKey, "/accounts/mover/move", json{{"target", "customer"}, {"customer", ""}},
         json{{"customer", "Missing input"}}},
        // A target the account could only go nowhere with.
        {kAdminKey, "/accounts/mover/move", json{{"target", "nobody"}}, json{{"target", "Invalid input"}}},
        {kResellerKey, "/customers/C200/accounts/c200own/move", json{{"target", "admin"}}, "not an admin account"},
    };
    for (const auto& c : refused) {
        Reply r = call(c.key, "PATCH", c.path, c.body);
        EXPECT_EQ(r.status, 400) << c.body.dump() << " " << r.body;
        if (c.detail.is_string())
            EXPECT_EQ(r.detail(), c.detail.get<std::string>()) << c.body.dump() << " " << r.body;
        else
            EXPECT_EQ(r.doc["detail"], c.detail) << c.body.dump() << " " << r.body;
    }
    EXPECT_EQ(call(kAdminKey, "PATCH", "/accounts/mover/move", json{{"target", "customer"}, {"customer", "C200"}}).status,
              404);
    EXPECT_EQ(call(kAdminKey, "PATCH", "/accounts/nosuch/move", json{{"target", "own"}}).status, 404);
    EXPECT_EQ(text("SELECT HC_CUSTOMERID FROM HOSTINGCONTRACTS WHERE HC_NAME='mover'"), "1");
    EXPECT_EQ(text("SELECT HC_CUSTOMERID FROM HOSTINGCONTRACTS WHERE HC_NAME='c200own'"), "3");

    // To a direct sub-customer, and back through that customer's address.
    Reply moved = call(kAdminKey, "PATCH", "/accounts/mover/move", json{{"target", "customer"}, {"customer", "C400"}});
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(text("SELECT HC_CUSTOMERID FROM HOSTINGCONTRACTS WHERE HC_NAME='mover'"), "5");
    EXPECT_EQ(names(get(kAdminKey, "/customers/C400/accounts")), (std::vector<std::string>{"mover"}));
    Reply back = call(kAdminKey, "PATCH", "/customers/C400/accounts/mover/move", json{{"target", "own"}});
    ASSERT_EQ(back.status, 200) << back.body;
    EXPECT_EQ(text("SELECT HC_CUSTOMERID FROM HOSTINGCONTRACTS WHERE HC_NAME='mover'"), "1");
    EXPECT_EQ(get(kAdminKey, "/customers/C400/accounts").doc["count"], 0u);
}

// A contract is its owner's to move and to remove: its holder below a
// seller (a reseller's customer, or the provider acting as that customer)
// neither takes it out of the seller's hands by moving it to itself nor
// ends what the seller sold. A read says what the caller, as it acts, may
// do, by the same tests.
TEST_P(RestAccounts, AHolderBelowItsSellerNeitherMovesNorRemovesItsContract)
{
    ASSERT_EQ(call(kResellerKey, "POST", "/customers/C200/accounts", json{{"name", "sold"}}).status, 201);
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "mine"}}).status, 201);
    ASSERT_EQ(call(kAdminKey, "POST", "/customers/R100/accounts", json{{"name", "resale"}, {"customers", 3}}).status,
              201);
    const std::string owner = text("SELECT HC_OWNERID FROM HOSTINGCONTRACTS WHERE HC_NAME='sold'");
    const json none = {{"change", false}, {"move", false}, {"remove", false}};
    const json all = {{"change", true}, {"move", true}, {"remove", true}};
    struct Case {
        const char* who;
        std::string key, path;
        std::vector<std::string> acting;
        json may;
    } reads[] = {
        {"the holder", kC200Key, "/accounts/sold", {}, none},
        {"the provider acting as the holder", kAdminKey, "/accounts/sold", {"X-User-Name: c200"}, none},
        {"the seller, below its customer", kResellerKey, "/customers/C200/accounts/sold", {}, all},
        {"the seller acting as the holder", kResellerKey, "/accounts/sold", {"X-User-Name: c200"}, none},
        {"the provider, its own", kAdminKey, "/accounts/mine", {}, all},
        // A reseller contract stays where it is (the move refuses it).
        {"the provider, a reseller contract it sold", kAdminKey, "/customers/R100/accounts/resale", {},
         {{"change", true}, {"move", false}, {"remove", true}}},
        {"the reseller holding that contract", kResellerKey, "/accounts/resale", {}, none},
    };
    for (const Case& c : reads) {
        Reply r = call(c.key, "GET", c.path, std::nullopt, c.acting);
        ASSERT_EQ(r.status, 200) << c.who << " " << r.body;
        EXPECT_EQ(r.doc["data"]["may"], c.may) << c.who;
        if (c.may["move"] == false && c.may["change"] == false) {
            Reply moved = call(c.key, "PATCH", c.path + "/move", json{{"target", "own"}}, c.acting);
            EXPECT_EQ(moved.status, 401) << c.who << " " << moved.body;
            Reply removed = call(c.key, "DELETE", c.path + "?confirm=true", std::nullopt, c.acting);
            EXPECT_EQ(removed.status, 401) << c.who << " " << removed.body;
        }
    }
    EXPECT_EQ(text("SELECT HC_OWNERID FROM HOSTINGCONTRACTS WHERE HC_NAME='sold'"), owner);
    EXPECT_EQ(text("SELECT HC_CUSTOMERID FROM HOSTINGCONTRACTS WHERE HC_NAME='sold'"), "3");
    EXPECT_EQ(text("SELECT HC_DELETED FROM HOSTINGCONTRACTS WHERE HC_NAME='sold'"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME='resale'"), "1");
    // The seller still moves and removes what it sold.
    Reply moved = call(kResellerKey, "PATCH", "/customers/C200/accounts/sold/move", json{{"target", "own"}});
    EXPECT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(text("SELECT HC_CUSTOMERID FROM HOSTINGCONTRACTS WHERE HC_NAME='sold'"), "2");
    Reply removed = call(kResellerKey, "DELETE", "/accounts/sold?confirm=true");
    EXPECT_EQ(removed.status, 200) << removed.body;
}

// A read names the IP groups the account may use on its web server, and on
// request the plans it could take, its backups and whether a manual one may
// be made now; the owner's extras stay with the owner.
TEST_P(RestAccounts, AReadShowsItsIpGroupsAndOnRequestItsPlansAndBackups)
{
    for (const char* name : {"site", "other"})
        ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", name}}).status, 201);
    const std::string site = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='site'");
    const std::string other = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='other'");
    // Both on the panel's own host, whose web server has two addresses.
    exec("UPDATE HOSTINGCONTRACTS SET HC_SERVERID=1");
    exec("INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME, WS_FOUND, WS_MANAGED) VALUES (1, 1, 'apache', 1, 1)");
    exec("INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS) VALUES (1, 1, 4, '192.0.2.1')");
    exec("INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS) VALUES (2, 1, 6, '2001:db8::2')");
    struct Group {
        int id;
        const char* name;
        int type;
        std::string contract;
        std::vector<int> ips;
    } groups[] = {
        {1, "shared", 0, "NULL", {1}},
        {2, "no addresses", 0, "NULL", {}},
        {3, "mine", 1, site, {2}},
        {4, "theirs", 1, other, {1, 2}},
        {5, "given", 1, other, {1}},
    };
    for (const auto& g : groups) {
        exec("INSERT INTO IPGROUPS (IG_ID, IG_NAME, IG_TYPE, IG_SERVERID, IG_CUSTOMERID, IG_CONTRACTID) VALUES (" +
             std::to_string(g.id) + ", '" + g.name + "', " + std::to_string(g.type) + ", 1, 1, " + g.contract + ")");
        for (int ip : g.ips)
            exec("INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID) VALUES (" + std::to_string(g.id) + ", " +
                 std::to_string(ip) + ")");
    }
    // "given" is exclusive to the other account and assigned to this one.
    exec("INSERT INTO IPGROUPCONFIG (IGC_IGID, IGC_TYPE, IGC_CONTRACTID_TO) VALUES (5, 1, " + site + ")");

    Reply plain = get(kAdminKey, "/accounts/site");
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(plain.doc["data"]["ipGroups"],
              json::parse(R"([{"name": "given", "software": "apache", "ips": [{"address": "192.0.2.1", "version": 4}]},
                              {"name": "mine", "software": "apache", "ips": [{"address": "2001:db8::2", "version": 6}]},
                              {"name": "shared", "software": "apache", "ips": [{"address": "192.0.2.1", "version": 4}]}])"));
    for (const char* member : {"templateList", "phpSettings", "template", "override"})
        EXPECT_FALSE(plain.doc["data"].contains(member)) << member;
    // An account on no server has none.
    exec("UPDATE HOSTINGCONTRACTS SET HC_SERVERID=NULL WHERE HC_NAME='other'");
    EXPECT_EQ(get(kAdminKey, "/accounts/other").doc["data"]["ipGroups"], json::array());

    // The caller's end-customer plans for an account that resells nothing,
    // by name; another customer's plans and reseller plans are not offered.
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_WEBSPACE) VALUES (11, 'Basic', 1, 100)");
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_WEBSPACE) VALUES (12, 'Alpha', 1, 200)");
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_MAXCUSTOMERS) VALUES (13, 'Resell', 1, 5)");
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_WEBSPACE) VALUES (14, 'Theirs', 2, 100)");
    exec("UPDATE HOSTINGCONTRACTS SET HC_PLANID=11 WHERE HC_NAME='site'");
    Reply withPlans = get(kAdminKey, "/accounts/site?show=template");
    ASSERT_EQ(withPlans.status, 200) << withPlans.body;
    const json& list = withPlans.doc["data"]["templateList"];
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0]["name"], "Alpha");
    EXPECT_EQ(list[1]["name"], "Basic");
    for (const auto& plan : list) {
        ASSERT_TRUE(plan["id"].is_string()) << plan.dump();
        EXPECT_NE(plan["id"], "12");
        EXPECT_NE(plan["id"], "11");
    }
    // The plan offered under the account's own plan id is that plan.
    EXPECT_EQ(withPlans.doc["data"]["templateId"], list[1]["id"]);
    EXPECT_EQ(withPlans.doc["data"]["template"]["id"], list[1]["id"]);
    // An account without a plan is offered the same plans, and shows no
    // plan of its own.
    Reply noPlan = get(kAdminKey, "/accounts/other?show=template");
    EXPECT_EQ(noPlan.doc["data"]["templateList"], list);
    EXPECT_FALSE(noPlan.doc["data"].contains("template")) << noPlan.body;

    // Backups of the web space, newest first, with their ids encrypted;
    // another object's and another type's jobs are not listed.
    exec("INSERT INTO BACKUPJOBS (BJ_ID, BJ_CONTRACTID, BJ_TYPE, BJ_OBJECTID, BJ_OBJECTNAME, BJ_STATUS, BJ_CREATED, "
         "BJ_FINISHED, BJ_DATASIZE, BJ_ARCHIVESIZE) VALUES (21, " + site + ", 1, " + site +
         ", 'site', 6, '2026-01-01 10:00:00', '2026-01-01 10:05:00', 2048, 1024)");
    exec("INSERT INTO BACKUPJOBS (BJ_ID, BJ_CONTRACTID, BJ_TYPE, BJ_OBJECTID, BJ_OBJECTNAME, BJ_STATUS, BJ_CREATED, "
         "BJ_MESSAGE) VALUES (22, " + site + ", 1, " + site + ", 'site', 8, '2026-02-01 10:00:00', 'disk full')");
    exec("INSERT INTO BACKUPJOBS (BJ_ID, BJ_CONTRACTID, BJ_TYPE, BJ_OBJECTID, BJ_OBJECTNAME, BJ_STATUS, BJ_CREATED) "
         "VALUES (23, " + site + ", 3, " + site + ", 'sitedb', 6, '2026-03-01 10:00:00')");
    exec("INSERT INTO BACKUPJOBS (BJ_ID, BJ_CONTRACTID, BJ_TYPE, BJ_OBJECTID, BJ_OBJECTNAME, BJ_STATUS, BJ_CREATED) "
         "VALUES (24, " + other + ", 1, " + other + ", 'other', 6, '2026-03-01 10:00:00')");
    Reply backups = get(kAdminKey, "/accounts/site?show=backup");
    ASSERT_EQ(backups.status, 200) << backups.body;
    const json& b = backups.doc["data"]["backup"];
    ASSERT_TRUE(b.is_object()) << backups.body;
    EXPECT_FALSE(b.contains("plans")) << b.dump();
    EXPECT_TRUE(b["manual"].is_boolean()) << b.dump();
    ASSERT_EQ(b["list"].size(), 2u) << b.dump();
    EXPECT_EQ(b["list"][0]["status"], "error");
    EXPECT_EQ(b["list"][0]["statusMsg"], "disk full");
    EXPECT_EQ(b["list"][1]["status"], "finished");
    EXPECT_EQ(b["list"][1]["type"], "web");
    EXPECT_EQ(b["list"][1]["size"], 2048);
    EXPECT_EQ(b["list"][1]["archiveSize"], 1024);
    EXPECT_TRUE(b["list"][1].contains("finished")) << b.dump();
    for (const auto& job : b["list"]) {
        ASSERT_TRUE(job["id"].is_string()) << job.dump();
        EXPECT_NE(job["id"], "21");
    }

    // The owner may override the default template's variables open to it.
    Reply php = get(kAdminKey, "/accounts/site?show=phpSettings");
    ASSERT_EQ(php.status, 200) << php.body;
    bool memory = false;
    for (const auto& v : php.doc["data"]["phpSettings"])
        if (v.value("name", "") == "memory_limit") {
            memory = true;
            EXPECT_EQ(v["default"], (json{{"value", "128"}, {"unit", "mega"}})) << v.dump();
            EXPECT_EQ(v["differing"], false);
        }
    EXPECT_TRUE(memory) << php.body;
    expectNoCredential(withPlans);
    expectNoCredential(backups);
}

// The owner sees which properties an account on a plan sets itself; the
// log-rotation settings are named by their two groups, and the name, plan
// and comment are no overrides to show.
TEST_P(RestAccounts, TheOwnerSeesWhatAnAccountSetsInsteadOfItsPlan)
{
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_WEBSPACE, HP_SUBDOMAINS) VALUES (41, 'Plan', 1, "
         "100, 5)");
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "onplan"}, {"comment", "c"}}).status, 201);
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "noplan"}, {"subdomains", 3}}).status, 201);
    // Its own subdomain limit, rotation by size and keeping by days; the
    // rest from the plan.
    exec("UPDATE HOSTINGCONTRACTS SET HC_PLANID=41, HC_WEBSPACE=NULL, HC_SUBDOMAINS=9, HC_LR_CONDTYPE=1, "
         "HC_LR_CONDVALUE=100, HC_LR_DELTYPE=1, HC_LR_DELVALUE=30 WHERE HC_NAME='onplan'");
    Reply r = get(kAdminKey, "/accounts/onplan?show=override");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(r.doc["data"]["override"].is_array()) << r.body;
    std::vector<std::string> names;
    for (const auto& n : r.doc["data"]["override"])
        names.push_back(n.get<std::string>());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"logKeep", "logRotate", "subdomains"})) << r.body;
    EXPECT_EQ(r.doc["data"]["subdomains"], 9);
    // No plan, nothing to override.
    Reply none = get(kAdminKey, "/accounts/noplan?show=override");
    ASSERT_EQ(none.status, 200) << none.body;
    EXPECT_FALSE(none.doc["data"].contains("override")) << none.body;
}

// The plans, the plan id and the reseller account are the owner's to see:
// a customer reading its own account (placed by its reseller) gets neither.
TEST_P(RestAccounts, OnlyTheOwnerSeesThePlansOfAnAccount)
{
    ASSERT_EQ(call(kResellerKey, "POST", "/customers/C200/accounts", json{{"name", "c200site"}}).status, 201);
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_WEBSPACE) VALUES (31, 'Small', 2, 100)");
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_MAXCUSTOMERS) VALUES (32, 'Resale', 2, 3)");
    exec("UPDATE HOSTINGCONTRACTS SET HC_PLANID=31 WHERE HC_NAME='c200site'");
    Reply owner = get(kResellerKey, "/customers/C200/accounts/c200site?show=template,override");
    ASSERT_EQ(owner.status, 200) << owner.body;
    ASSERT_EQ(owner.doc["data"]["templateList"].size(), 1u) << owner.body;
    EXPECT_EQ(owner.doc["data"]["templateList"][0]["name"], "Small");
    EXPECT_TRUE(owner.doc["data"]["templateId"].is_string()) << owner.body;
    EXPECT_TRUE(owner.doc["data"].contains("template")) << owner.body;

    grant(3, Rights::HOSTING_CONTRACT);
    Reply customer = get(kC200Key, "/accounts/c200site?show=template,override");
    ASSERT_EQ(customer.status, 200) << customer.body;
    for (const char* member : {"templateList", "templateId", "template", "override", "resellerAccount"})
        EXPECT_FALSE(customer.doc["data"].contains(member)) << member << " " << customer.body;
    EXPECT_EQ(customer.doc["data"]["ipGroups"], json::array());
}

// A change of the hourly mail limit marks every mailbox of the account for
// its mail server again, keeping the work each still waits for; other
// changes leave the mailboxes alone. With the mail server's agent there the
// change is still answered as stored.
TEST_P(RestAccounts, AChangedHourlyMailLimitMarksTheMailboxesAgain)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "mailer"}}).status, 201);
    const std::string id = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='mailer'");
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAILSERVERID=1 WHERE HC_ID=" + id);
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED) VALUES (1, 1, 1)");
    struct Box {
        const char* name;
        int before, after;
    } boxes[] = {
        {"synced", 1, 17},
        {"fresh", 0, 16},
        {"changing", 9, 25},
        {"deleting", 4, 20},
    };
    for (const auto& b : boxes)
        exec("INSERT INTO MAILBOXES (MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_STATUS) VALUES (1, " + id +
             ", '" + b.name + "', 'example.org', " + std::to_string(b.before) + ")");
    auto statusOf = [&](const char* name) {
        return count(std::string("SELECT MB_STATUS FROM MAILBOXES WHERE MB_NAME='") + name + "'");
    };

    Reply other = call(kAdminKey, "PATCH", "/accounts/mailer", json{{"comment", "no mail change"}});
    ASSERT_EQ(other.status, 204) << other.body;
    for (const auto& b : boxes)
        EXPECT_EQ(statusOf(b.name), static_cast<uint64_t>(b.before)) << b.name;

    Reply limit = call(kAdminKey, "PATCH", "/accounts/mailer", json{{"limitPerHour", 50}});
    ASSERT_EQ(limit.status, 204) << limit.body;
    EXPECT_EQ(text("SELECT HC_MAILLIMIT_HOUR FROM HOSTINGCONTRACTS WHERE HC_ID=" + id), "50");
    for (const auto& b : boxes)
        EXPECT_EQ(statusOf(b.name), static_cast<uint64_t>(b.after)) << b.name;

    // The mail server's agent logged in: the mailboxes are sent for again,
    // and the stored change is answered as such.
    exec("UPDATE MAILBOXES SET MB_STATUS=1");
    Objects::Server::clearRegistry();
    qvcptest::LiveConnection agent;
    Objects::Server::get(*conn, 1, "en")->connected(*conn, agent.conn, json::object());
    Reply online = call(kAdminKey, "PATCH", "/accounts/mailer", json{{"limitPerHour", 70}});
    Objects::Server::disconnect(agent.conn);
    Objects::Server::clearRegistry();
    ASSERT_EQ(online.status, 204) << online.body;
    EXPECT_EQ(text("SELECT HC_MAILLIMIT_HOUR FROM HOSTINGCONTRACTS WHERE HC_ID=" + id), "70");
    EXPECT_EQ(count("SELECT COUNT(*) FROM MAILBOXES WHERE MB_STATUS=17"), 4u);
}

TEST_P(RestAccounts, TheAccountFormOffersNamePlansServersAndResellerAccounts)
{
    for (const char* name : {"web100", "web101", "shop"})
        ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", name}}).status, 201);
    // The counter lags behind names already taken: the proposal walks on
    // to the first free one and keeps it as the new start.
    exec("UPDATE RESELLERS SET RES_CONTIDPREFIX='web', RES_CONTIDSTART=100, RES_CONTIDINCREMENT=1, "
         "RES_CONTIDRANDOM=0 WHERE RES_CUSTOMERID=1");
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_PERMISSIONGROUPID, HP_MAXCUSTOMERS) VALUES "
         "(50, 'Basic', 1, 0, NULL)");
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_PERMISSIONGROUPID, HP_MAXCUSTOMERS) VALUES "
         "(51, 'Alpha', 1, 0, NULL)");
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_PERMISSIONGROUPID, HP_MAXCUSTOMERS) VALUES "
         "(52, 'Resell', 1, 0, 10)");
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_PERMISSIONGROUPID, HP_MAXCUSTOMERS) VALUES "
         "(53, 'Other', 2, 0, NULL)");
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID, SRV_HOSTNAME, SRV_DESCRIPTION, SRV_LAC_FOUND) "
         "VALUES (20, 'db.example', 1, 'b.example.org', '', 0)");
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID, SRV_HOSTNAME, SRV_DESCRIPTION, SRV_LAC_FOUND) "
         "VALUES (21, 'web.example', 1, 'a.example.org', 'front', 1)");
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID, SRV_HOSTNAME) VALUES (22, 'hidden', 1, "
         "'0.example.org')");
    exec("INSERT INTO WEBSERVERS (WS_SERVERID, WS_NAME, WS_MANAGED) VALUES (21, 'apache', 1)");
    exec("INSERT INTO DBSERVERS (DBS_SERVERID, DBS_MANAGED) VALUES (20, 1)");
    // An unmanaged service is no service of the form.
    exec("INSERT INTO DBSERVERS (DBS_SERVERID, DBS_MANAGED) VALUES (21, 0)");
    for (int server : {20, 21})
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
             "CP_OBJECTID, CP_NEG) VALUES (1, 3, 3, 2, " + std::to_string(server) + ", 0)");
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAXCUSTOMERS=5, HC_COMMENT='for resale' WHERE HC_NAME='shop'");
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAXCUSTOMERS=3, HC_COMMENT=NULL WHERE HC_NAME='web100'");
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAXCUSTOMERS=0 WHERE HC_NAME='web101'");

    Reply form = get(kAdminKey, "/accounts?show=new");
    ASSERT_EQ(form.status, 200) << form.body;
    const json& data = form.doc["data"];
    EXPECT_EQ(data["name"], "web102");
    EXPECT_EQ(text("SELECT RES_CONTIDSTART FROM RESELLERS WHERE RES_CUSTOMERID=1"), "102");
    // The panel's own host first (no host name known yet, no managed
    // service), then by host name.
    EXPECT_EQ(data["servers"],
              (json{{{"connected", false}, {"hostname", ""}, {"id", "localhost"}, {"services", json::array()}},
                    {{"connected", false}, {"description", "front"}, {"flags", {"lac"}}, {"hostname", "a.example.org"},
                     {"id", "web.example"}, {"services", {"web"}}},
                    {{"connected", false}, {"hostname", "b.example.org"}, {"id", "db.example"},
                     {"services", {"db"}}}}));
    EXPECT_EQ(data["resellerAccounts"], (json{{{"name", "shop"}, {"comment", "for resale"}}, {{"name", "web100"}}}));
    // The caller's end-customer plans by name, then its reseller plans,
    // which the provider may offer.
    ASSERT_EQ(data["templates"].size(), 3u) << data.dump();
    EXPECT_EQ(data["templates"][0]["name"], "Alpha");
    EXPECT_EQ(data["templates"][1]["name"], "Basic");
    EXPECT_EQ(data["templates"][2]["name"], "Resell");
    for (const auto& plan : data["templates"]) {
        EXPECT_EQ(plan["resale"], plan["name"] == "Resell");
        EXPECT_TRUE(plan["id"].is_string()) << plan.dump();
    }
    EXPECT_NE(data["templates"][0]["id"], data["templates"][1]["id"]);
    // What the provider may grant: its own features, and those of the web
    // and database servers it may use (the web server with resource limits).
    for (const char* key : {"api", "resale", "tls", "tlsManagement", "webspace", "php", "databases", "lac"})
        EXPECT_EQ(data["features"].value(key, false), true) << key;
    EXPECT_EQ(data["features"]["maxShell"], "webShell");
    EXPECT_FALSE(data["features"].contains("mail")) << data["features"].dump();
    EXPECT_FALSE(data["features"].contains("dns")) << data["features"].dump();
    expectNoCredential(form);

    // The form's plan id is one the account resource takes back.
    Reply planned = call(kAdminKey, "POST", "/accounts",
                         json{{"name", data["name"]}, {"templateId", data["templates"][0]["id"]}});
    ASSERT_EQ(planned.status, 201) << planned.body;
    EXPECT_EQ(text("SELECT HC_PLANID FROM HOSTINGCONTRACTS WHERE HC_NAME='web102'"), "51");
    EXPECT_EQ(get(kAdminKey, "/accounts?show=new").doc["data"]["name"], "web103");

    // A reseller without settings of its own: the first free bare number,
    // and nothing stored for it.
    Reply reseller = get(kResellerKey, "/accounts?show=new");
    ASSERT_EQ(reseller.status, 200) << reseller.body;
    EXPECT_EQ(reseller.doc["data"]["name"], "0");
    EXPECT_EQ(reseller.doc["data"]["servers"], json::array());
    ASSERT_EQ(reseller.doc["data"]["templates"].size(), 1u);
    EXPECT_EQ(reseller.doc["data"]["templates"][0]["name"], "Other");
    // No server, no reseller contract: nothing to grant.
    EXPECT_EQ(reseller.doc["data"]["features"], json::object());
    EXPECT_EQ(count("SELECT COUNT(*) FROM RESELLERS WHERE RES_CUSTOMERID=2"), 0u);

    for (const std::string& key : {kC200Key, kStaffKey, kReadOnlyKey})
        EXPECT_EQ(get(key, "/accounts?show=new").status, 401) << key;
    // Only the whole value names the form.
    EXPECT_EQ(get(kAdminKey, "/accounts?show=New").status, 400);
    EXPECT_EQ(get(kAdminKey, "/accounts?show=new,short").status, 400);
}

TEST_P(RestAccounts, TheDatabaseFormListsTheAccountsThatMayHaveDatabases)
{
    grant(2, Rights::HOSTING_DATABASES);
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID, SRV_HOSTNAME) VALUES (20, 'db.example', 1, "
         "'b.example.org')");
    exec("INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_MANAGED, DBS_CODE, DBS_NAME, DBS_VERSION, DBS_HOST, "
         "DBS_HOSTNAME, DBS_SSO, DBS_EXTACCESS) VALUES (30, 20, 1, 'mysql', 'mariadb', '10.11', 'localhost', NULL, 1, 1)");
    exec("INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_MANAGED, DBS_CODE, DBS_NAME, DBS_VERSION, DBS_HOST, "
         "DBS_HOSTNAME, DBS_SSO, DBS_EXTACCESS) VALUES (31, 20, 1, 'mysql2', 'mysql', '8.0', '127.0.0.1', "
         "'db2.example.org', 0, 1)");
    exec("INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_MANAGED, DBS_CODE) VALUES (32, 20, 0, 'unmanaged')");
    for (const char* name : {"dbb", "dba", "nodb", "gone", "other"})
        ASSERT_EQ(call(kAdminKey, "POST", "/customers/R100/accounts", json{{"name", name}}).status, 201) << name;
    for (const char* name : {"dbb", "dba", "nodb", "gone"})
        grantOn(2, 6, name);
    exec("UPDATE HOSTINGCONTRACTS SET HC_DATABASES=2, HC_DBSERVERID=20, HC_SERVERID=20 WHERE HC_NAME='dba'");
    exec("UPDATE HOSTINGCONTRACTS SET HC_DATABASES=-1, HC_DBSERVERID=20, HC_DBEXTACCESS=1 WHERE HC_NAME='dbb'");
    exec("UPDATE HOSTINGCONTRACTS SET HC_DATABASES=0, HC_DBSERVERID=20 WHERE HC_NAME='nodb'");
    exec("UPDATE HOSTINGCONTRACTS SET HC_DATABASES=3, HC_DBSERVERID=20, HC_DELETED=1 WHERE HC_NAME='gone'");
    // Without the right on it, however many databases it may have.
    exec("UPDATE HOSTINGCONTRACTS SET HC_DATABASES=3, HC_DBSERVERID=20 WHERE HC_NAME='other'");
    for (const char* row : {"'a1', 0", "'a2', 0", "'a_internal', 1"})
        exec("INSERT INTO DBS (DB_CONTRACTID, DB_NAME, DB_INTERNAL) VALUES (" + id("dba") + ", " + row + ")");
    // The prefix is the one of the reseller above the caller.
    exec("UPDATE RESELLERS SET RES_DBPREFIX='%c_' WHERE RES_CUSTOMERID=1");

    Reply form = get(kResellerKey, "/accounts?show=new-db");
    ASSERT_EQ(form.status, 200) << form.body;
    const json mysql2{{"id", "mysql2"},   {"name", "mysql"},      {"version", "8.0"}, {"sso", false},
                      {"extAccess", false}, {"hostname", "db2.example.org"}};
    json mysql2Ext = mysql2;
    mysql2Ext["extAccess"] = true;
    const json expected{
        {{"name", "dba"},
         {"limit", 2},
         {"created", 2},
         {"prefix", "dba_"},
         {"servers",
          {{{"id", "mysql"}, {"name", "mariadb"}, {"version", "10.11"}, {"sso", true}, {"extAccess", false},
            {"hostname", "b.example.org"}, {"local", true}},
           mysql2}}},
        {{"name", "dbb"},
         {"limit", 18446744073709551615ULL},
         {"created", 0},
         {"prefix", "dbb_"},
         {"servers",
          {{{"id", "mysql"}, {"name", "mariadb"}, {"version", "10.11"}, {"sso", true}, {"extAccess", true},
            {"hostname", "b.example.org"}},
           mysql2Ext}}}};
    EXPECT_EQ(form.doc["data"], expected) << form.body;
    EXPECT_NE(form.body.find("18446744073709551615"), std::string::npos) << form.body;

    // Without a reseller prefix the contract's name still leads, in the
    // provider's default form.
    exec("UPDATE RESELLERS SET RES_DBPREFIX=NULL WHERE RES_CUSTOMERID=1");
    Reply unset = get(kResellerKey, "/accounts?show=new-db");
    ASSERT_EQ(unset.doc["data"].size(), 2u) << unset.body;
    EXPECT_EQ(unset.doc["data"][0]["prefix"], "dbadb");
    EXPECT_EQ(unset.doc["data"][1]["prefix"], "dbbdb");

    // The provider holds no database right here, the others no hosting
    // right at all.
    for (const std::string& key : {kAdminKey, kC200Key, kStaffKey})
        EXPECT_EQ(get(key, "/accounts?show=new-db").status, 401) << key;

    // The provider's own contracts take no prefix: nobody stands above.
    exec("UPDATE HOSTINGCONTRACTS SET HC_CUSTOMERID=1 WHERE HC_NAME='dba'");
    grantOn(1, 6, "dba");
    grant(1, Rights::HOSTING_DATABASES);
    Reply own = get(kAdminKey, "/accounts?show=new-db");
    ASSERT_EQ(own.status, 200) << own.body;
    ASSERT_EQ(own.doc["data"].size(), 1u) << own.body;
    EXPECT_FALSE(own.doc["data"][0].contains("prefix")) << own.body;
}

TEST_P(RestAccounts, TheDomainFormListsOwnAccountsAndOthersThatMayTakeExternalDomains)
{
    grant(3, Rights::HOSTING_CONTRACT);
    for (const char* name : {"c200a", "c200b", "c200c", "c200d", "c200r"})
        ASSERT_EQ(call(kResellerKey, "POST", "/customers/C200/accounts", json{{"name", name}}).status, 201) << name;
    for (const char* name : {"c200a", "c200b", "c200c", "c200d", "c200r"})
        grantOn(3, 0, name);
    for (const char* name : {"c200a", "c200b", "c200c", "c200r"})
        grantOn(3, 8, name);
    exec("UPDATE HOSTINGCONTRACTS SET HC_EXTDOMAINS=5, HC_MAILADDRS=10, HC_WEBSPACE=100, HC_COMMENT='main' WHERE "
         "HC_NAME='c200a'");
    exec("UPDATE HOSTINGCONTRACTS SET HC_EXTDOMAINS=-1 WHERE HC_NAME='c200b'");
    exec("UPDATE HOSTINGCONTRACTS SET HC_EXTDOMAINS=0 WHERE HC_NAME='c200c'");
    exec("UPDATE HOSTINGCONTRACTS SET HC_EXTDOMAINS=3 WHERE HC_NAME='c200d'");
    exec("UPDATE HOSTINGCONTRACTS SET HC_EXTDOMAINS=3, HC_MAXCUSTOMERS=2 WHERE HC_NAME='c200r'");
    exec("INSERT INTO DOMAINS (D_NAME, D_CONTRACTID, D_TYPE) VALUES ('a.example', " + id("c200a") + ", 0)");
    exec("INSERT INTO DOMAINS (D_NAME, D_CONTRACTID, D_TYPE) VALUES ('b.example', " + id("c200a") + ", 1)");

    // The customer itself: accounts of its reseller only where external
    // domains are allowed and the customer may add domains.
    Reply own = get(kC200Key, "/accounts?show=new-domain");
    ASSERT_EQ(own.status, 200) << own.body;
    const json expected{{"accounts",
                         {{{"name", "c200a"},
                           {"comment", "main"},
                           {"domainCount", 2},
                           {"domainLimit", 5},
                           {"extDomainCount", 1},
                           {"tls", false},
                           {"web", {{"ipGroups", json::array()}}},
                           {"email", json::object()}},
                          {{"name", "c200b"}, {"domainCount", 0}, {"extDomainCount", 0}, {"tls", false}}}}};
    EXPECT_EQ(own.doc["data"], expected) << own.body;
    expectNoCredential(own);

    // The reseller for its customer: every end-customer account it owns
    // there, without the limits of external domains.
    Reply reseller = get(kResellerKey, "/customers/C200/accounts?show=new-domain");
    ASSERT_EQ(reseller.status, 200) << reseller.body;
    std::vector<std::string> listed;
    for (const auto& a : reseller.doc["data"]["accounts"]) {
        listed.push_back(a.value("name", ""));
        EXPECT_FALSE(a.contains("domainLimit")) << a.dump();
        EXPECT_FALSE(a.contains("extDomainCount")) << a.dump();
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"c200a", "c200b", "c200c", "c200d"}));
    EXPECT_FALSE(reseller.doc["data"].contains("tlsProducts")) << reseller.body;
    for (const auto& a : reseller.doc["data"]["accounts"])
        EXPECT_FALSE(a.contains("dnsTemplates")) << a.dump();

    // The reseller's zone templates: the active ones, with the signing of
    // their primary; the provider's free domain-validated TLS product.
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (30, 'ns.example')");
    exec("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_FOUND, NS_MANAGED, NS_FEATURES) VALUES "
         "(31, 30, 1, 'bind', 1, 1, 1)");
    exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_CUSTOMERID, DT_NAME, DT_STATUS, DT_PRISRV) VALUES (32, 2, 'signed', 1, "
         "31)");
    exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_CUSTOMERID, DT_NAME, DT_STATUS, DT_PRISRV) VALUES (33, 2, 'off', 0, 31)");
    exec("INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME, SP_CONFIG_TS) VALUES (34, 'ca', '2026-01-01 00:00:00')");
    exec("INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_PROVIDERID, SA_STATUS) VALUES (35, 1, 34, 1)");
    exec("INSERT INTO SSLPRODUCTS (SPR_ACCOUNTID, SPR_CODE, SPR_NAME, SPR_FREE, SPR_VALIDATION, SPR_ACTIVE) VALUES "
         "(35, 'dv', 'Free DV', 1, 0, 1)");
    exec("INSERT INTO SSLPRODUCTS (SPR_ACCOUNTID, SPR_CODE, SPR_NAME, SPR_FREE, SPR_VALIDATION, SPR_ACTIVE) VALUES "
         "(35, 'ov', 'Paid OV', 0, 1, 1)");
    Reply offered = get(kResellerKey, "/customers/C200/accounts?show=new-domain");
    ASSERT_EQ(offered.status, 200) << offered.body;
    for (const auto& a : offered.doc["data"]["accounts"])
        EXPECT_EQ(a["dnsTemplates"], (json{{{"name", "signed"}, {"dnssec", true}}})) << a.dump();
    ASSERT_EQ(offered.doc["data"]["tlsProducts"].size(), 1u) << offered.body;
    EXPECT_EQ(offered.doc["data"]["tlsProducts"][0].value("name", ""), "Free DV") << offered.body;
    // Only inactive templates: the member is there, empty.
    exec("UPDATE DNSTEMPLATES SET DT_STATUS=0 WHERE DT_ID=32");
    EXPECT_EQ(get(kResellerKey, "/customers/C200/accounts?show=new-domain").doc["data"]["accounts"][0]["dnsTemplates"],
              json::array());

    struct Case {
        std::string key, path;
        int status;
    } refused[] = {
        // The create right, not the read right.
        {kReadOnlyKey, "/accounts?show=new-domain", 401},
        {kC200Key, "/customers/C200/accounts?show=new-domain", 401},
        // Not a direct customer of the caller.
        {kResellerKey, "/customers/C400/accounts?show=new-domain", 404},
        {kAdminKey, "/customers/C200/accounts?show=new-domain", 404},
        {kResellerKey, "/customers/NOSUCH/accounts?show=new-domain", 404},
    };
    for (const auto& c : refused)
        EXPECT_EQ(get(c.key, c.path).status, c.status) << c.key << " " << c.path;
}

TEST_P(RestAccounts, TheProposedNameFollowsTheResellersPattern)
{
    for (const char* name : {"ab1", "ab2", "k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "web5"})
        ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", name}}).status, 201) << name;
    struct Case {
        const char* what;
        const char* prefix;
        const char* start;
        int status;
        const char* name;    // the proposal; a pattern for random ones
        const char* stored;  // RES_CONTIDSTART afterwards
    } cases[] = {
        {"suffix: the first free number after the text before the +", "ab+cd", "7", 200, "^ab3$", "7"},
        {"random digits, never stored", "z##", "7", 200, "^z[0-9]{2}$", "7"},
        {"every random name taken", "k#", "7", 500, nullptr, "7"},
        {"counter on free names", "web", "5", 200, "^web6$", "6"},
        {"empty prefix: bare numbers", "", "0", 200, "^0$", "0"},
    };
    for (const auto& c : cases) {
        exec(std::string("UPDATE RESELLERS SET RES_CONTIDPREFIX='") + c.prefix + "', RES_CONTIDSTART=" + c.start +
             ", RES_CONTIDINCREMENT=1, RES_CONTIDRANDOM=0 WHERE RES_CUSTOMERID=1");
        Reply r = get(kAdminKey, "/accounts?show=new");
        EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
        if (c.name) {
            EXPECT_TRUE(RegEx(c.name).match(r.doc["data"].value("name", ""), 0)) << c.what << " " << r.body;
        }
        EXPECT_EQ(text("SELECT RES_CONTIDSTART FROM RESELLERS WHERE RES_CUSTOMERID=1"), c.stored) << c.what;
    }
}

// Every input a change accepts reaches its column, and what cannot be
// stored is refused with nothing written.
TEST_P(RestAccounts, EverySavedInputIsStoredInItsColumn)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "saver"}, {"subdomains", 10}, {"dns", true}}).status,
              201);
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "sibling"}}).status, 201);
    ASSERT_EQ(call(kResellerKey, "POST", "/customers/C200/accounts", json{{"name", "c200dom"}}).status, 201);
    // A plain contract given no customers at all is no reseller contract:
    // NULL, not 0, which the pending work would take for one.
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "plain"}, {"customers", 0}}).status, 201);
    const std::string saver = id("saver");
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID) VALUES (41, 'saver.example', " + saver + ")");
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID) VALUES (42, 'sibling.example', " + id("sibling") + ")");
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID) VALUES (43, 'c200.example', " + id("c200dom") + ")");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (410, 41, ''), (411, 41, 'www'), "
         "(420, 42, 'stats'), (430, 43, 'www')");
    const char* extension = "INSERT INTO EXTENSIONS (E_ID, E_NAME, E_TYPE, E_VERSION, E_COMMAND, E_DESCRIPTION, E_LOGO, "
                            "E_LOGODARK, E_VENDORURL, E_FOUND, E_HIDDEN) VALUES ";
    exec(std::string(extension) + "(1, 'builder', 'sitebuilder', '1', 'b', '', '', '', '', 1, 0)");
    exec(std::string(extension) + "(2, 'hidden', 'sitebuilder', '1', 'h', '', '', '', '', 1, 1)");
    exec("INSERT INTO EXTENSIONCONFIGS (EC_ID, EC_EXTENSIONID, EC_NAME, EC_CONFIG) VALUES (7, 1, 'builder1', '{}'), "
         "(8, 2, 'hidden1', '{}')");
    // The mail status still waits for its agent and is "locked".
    exec("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=40 WHERE HC_ID=" + saver);
    auto column = [&](const std::string& name, const std::string& account = "saver") {
        auto s = conn->prepare(("SELECT " + name + " FROM HOSTINGCONTRACTS WHERE HC_NAME='" + account + "'").c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        return !row ? std::string("<no row>")
                    : row->isNull(static_cast<unsigned short>(0)) ? std::string("<null>")
                                                                  : std::string(row->string(static_cast<unsigned short>(0)));
    };
    EXPECT_EQ(column("HC_MAXCUSTOMERS", "plain"), "<null>");

    struct Case {
        const char* what;
        json body;
        std::vector<std::pair<std::string, std::string>> columns;
    } stored[] = {
        {"web space suspended beside the pending, locked mail status: 2 + 4 + 8 * (1 + 4)",
         json{{"status", {{"webspace", "suspended"}}}}, {{"HC_LOCKED_V3", "46"}}},
        {"the FTP status joins; the web status stays pending", json{{"status", {{"ftp", "locked"}}}},
         {{"HC_LOCKED_V3", std::to_string(46 + 64 * 5)}}},
        {"the contract's own subdomain as its primary domain", json{{"primaryDomain", "www.saver.example"}},
         {{"HC_MAINDOMAIN", "411"}}},
        {"its bare domain", json{{"primaryDomain", "SAVER.example"}}, {{"HC_MAINDOMAIN", "410"}}},
        {"unlimited site-builder sites in their stored form", json{{"sitebuilder", {{"sites", -1}}}},
         {{"HC_SITEBUILDER_LIMIT", "100000000"}}},
        {"a site-builder configuration", json{{"sitebuilder", {{"sites", 3}, {"software", "builder1"}}}},
         {{"HC_SITEBUILDER_LIMIT", "3"}, {"HC_SITEBUILDER_CFGID", "7"}}},
        {"TLS with its management", json{{"tls", true}, {"tlsManagement", true}}, {{"HC_SSL", "2"}}},
        {"the management alone", json{{"tlsManagement", false}}, {{"HC_SSL", "1"}}},
        {"without DNS editing no dynamic DNS", json{{"dns", false}, {"dynDns", 5}},
         {{"HC_DNSEDIT", "0"}, {"HC_DYNDNS", "<null>"}}},
        {"without subdomains neither", json{{"subdomains", 0}, {"dns", true}},
         {{"HC_SUBDOMAINS", "0"}, {"HC_DNSEDIT", "<null>"}, {"HC_DYNDNS", "<null>"}}},
        {"no customers stays no reseller contract", json{{"customers", 0}}, {{"HC_MAXCUSTOMERS", "<null>"}}},
        {"nulls follow the plan again",
         json{{"primaryDomain", nullptr}, {"stats", {{"software", nullptr}}}, {"sitebuilder", {{"software", nullptr}}},
              {"logrotate", {{"rotateSize", nullptr}}}},
         {{"HC_MAINDOMAIN", "<null>"},
          {"HC_STATSSOFTWARE", "<null>"},
          {"HC_SITEBUILDER_CFGID", "<null>"},
          {"HC_LR_CONDTYPE", "<null>"},
          {"HC_LR_CONDVALUE", "<null>"}}},
    };
    for (const auto& c : stored) {
        Reply r = call(kAdminKey, "PATCH", "/accounts/saver", c.body);
        ASSERT_EQ(r.status, 204) << c.what << " " << r.body;
        for (const auto& [name, value] : c.columns)
            EXPECT_EQ(column(name), value) << c.what << ": " << name;
    }
    Reply read = get(kAdminKey, "/accounts/saver");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.doc["data"]["status"], (json{{"webspace", "suspended"}, {"ftp", "locked"}, {"email", "locked"}}));

    struct Refusal {
        const char* what;
        json body;
        json detail;
    } refused[] = {
        {"another contract's domain as primary domain", json{{"primaryDomain", "sibling.example"}},
         json{{"primaryDomain", "Invalid input"}}},
        {"another customer's subdomain", json{{"primaryDomain", "www.c200.example"}},
         json{{"primaryDomain", "Invalid input"}}},
        {"a hidden site builder", json{{"sitebuilder", {{"software", "hidden1"}}}},
         json{{"sitebuilder", {{"software", "Invalid or unknown software selected"}}}}},
        // No agent runs statistics, a contract's own log rotation or
        // containers: each member is refused, a null of them passes.
        {"statistics", json{{"stats", {{"software", "AWStats"}, {"subdomain", "stats.sibling.example"},
                                        {"user", "stat"}, {"password", "s3cret"}, {"lang", nullptr}}}},
         json{{"stats", {{"software", kUnserved}, {"subdomain", kUnserved}, {"user", kUnserved},
                         {"password", kUnserved}}}}},
        {"a log rotation of its own", json{{"logrotate", {{"rotateInterval", "week"}, {"keepDays", 7}}}},
         json{{"logrotate", {{"rotateInterval", kUnserved}, {"keepDays", kUnserved}}}}},
        {"containers", json{{"lac", {{"enabled", true}, {"cpuMax", 50}}}},
         json{{"lac", {{"enabled", kUnserved}, {"cpuMax", kUnserved}}}}},
        {"a group that is no object", json{{"logrotate", true}}, json{{"logrotate", kUnserved}}},
    };
    for (const auto& c : refused) {
        const std::string before = column("HC_MODIFIED") + column("HC_MAINDOMAIN") + column("HC_STATSSUBDOMAINID") +
                                   column("HC_SITEBUILDER_CFGID") + column("HC_LR_CONDTYPE") + column("HC_STATSPASSWD");
        Reply r = call(kAdminKey, "PATCH", "/accounts/saver", c.body);
        EXPECT_EQ(r.status, 400) << c.what << " " << r.body;
        EXPECT_EQ(r.doc["detail"], c.detail) << c.what << " " << r.body;
        EXPECT_EQ(column("HC_MODIFIED") + column("HC_MAINDOMAIN") + column("HC_STATSSUBDOMAINID") +
                      column("HC_SITEBUILDER_CFGID") + column("HC_LR_CONDTYPE") + column("HC_STATSPASSWD"),
                  before)
            << c.what;
    }
    // A new contract is refused them as well.
    Reply made = call(kAdminKey, "POST", "/accounts", json{{"name", "rotated"}, {"logrotate", {{"keepCount", 3}}}});
    EXPECT_EQ(made.status, 400) << made.body;
    EXPECT_EQ(made.doc["detail"], (json{{"logrotate", {{"keepCount", kUnserved}}}})) << made.body;
    EXPECT_EQ(column("HC_ID", "rotated"), "<no row>");
}

// Every contract is saved with its web configuration marked as due; only a
// web space on a server ever sends it and has the mark cleared by its
// agent. A contract without web space and a reseller contract wait for no
// agent: listed and read, they are not pending; one whose web space on a
// server waits for its configuration is.
TEST_P(RestAccounts, OnlyAContractWhoseWebSpaceWaitsForItsAgentIsPending)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "plain"}}).status, 201);
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "resell"}, {"customers", 5}}).status, 201);
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "site"}}).status, 201);
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID, SRV_HOSTNAME) VALUES (30, 'web.example', 1, "
         "'web.example.org')");
    // As the system user's answer leaves a web space: its path on its server,
    // the configuration still due.
    exec("UPDATE HOSTINGCONTRACTS SET HC_SERVERID=30, HC_PATH='/var/www/site', HC_UPDATESTATUS=1 WHERE "
         "HC_NAME='site'");
    auto listed = [&] {
        std::map<std::string, json> out;
        const Reply list = get(kAdminKey, "/accounts");
        for (const auto& a : list.doc["data"])
            out[a.value("name", "")] = a["pending"];
        return out;
    };
    EXPECT_EQ(listed(), (std::map<std::string, json>{{"plain", false}, {"resell", false}, {"site", true}}));
    EXPECT_EQ(get(kAdminKey, "/accounts/plain").doc["data"]["pending"], false);
    EXPECT_EQ(get(kAdminKey, "/accounts/resell").doc["data"]["pending"], false);
    EXPECT_EQ(get(kAdminKey, "/accounts/site").doc["data"]["pending"], true);
    // The agent's answer clears the mark.
    exec("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=0 WHERE HC_NAME='site'");
    EXPECT_EQ(get(kAdminKey, "/accounts/site").doc["data"]["pending"], false);
}

// The reseller contracts' tree of root as stored: its numbers 1..2n each
// once, each contract's smallest enclosing interval its reseller
// contract's. Empty when it holds, else what is wrong.
static std::string contractTreeFaults(DB::Connection& c, const std::string& root)
{
    std::vector<resttest::NestedRow> rows;
    auto s = c.prepare(("SELECT HC_ID, HC_RCID, HC_RCIDLEFT, HC_RCIDRIGHT FROM HOSTINGCONTRACTS WHERE HC_RCIDROOT=" +
                        root).c_str());
    s->execute();
    while (DB::Row* r = s->fetchRow())
        rows.push_back({r->uint64("HC_ID"), r->uint64("HC_RCID"), r->uint64("HC_RCIDLEFT"), r->uint64("HC_RCIDRIGHT"),
            std::nullopt});
    return resttest::nestedSetFaults(rows);
}

// Contracts below a reseller contract made at once, then at once half of
// them moved out of its tree and half removed, round after round: each
// request is carried out and the reseller contracts' trees hold after
// every wave.
TEST_P(RestAccounts, ContractsBelowAResellerContractMadeAtOnceKeepItsTree)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/customers/R100/accounts", json{{"name", "res1"}, {"customers", 100}}).status,
              201);
    ASSERT_EQ(call(kAdminKey, "POST", "/customers/R100/accounts", json{{"name", "res2"}, {"customers", 100}}).status,
              201);
    const std::string root1 = id("res1"), root2 = id("res2");
    constexpr int kRounds = 3, kEach = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Call> made, movedOrRemoved, removed;
        for (int i = 0; i < kEach; ++i) {
            const std::string name = "w" + std::to_string(round) + "n" + std::to_string(i);
            const std::string path = "/customers/C200/accounts/" + name;
            made.push_back({kResellerKey, "POST", "/customers/C200/accounts",
                            json{{"name", name}, {"resellerAccount", i % 2 ? "res2" : "res1"}}});
            if (i % 4 < 2) {
                movedOrRemoved.push_back({kResellerKey, "DELETE", path + "?confirm=true", std::nullopt});
            } else {
                movedOrRemoved.push_back(
                    {kResellerKey, "PATCH", path + "/move", json{{"target", "customer"}, {"customer", "C200"}}});
                removed.push_back({kResellerKey, "DELETE", path + "?confirm=true", std::nullopt});
            }
        }
        for (const std::vector<Call>* wave : {&made, &movedOrRemoved, &removed}) {
            for (const Reply& r : callAtOnce(*wave))
                EXPECT_EQ(r.status, wave == &made ? 201 : 200) << r.body;
            EXPECT_EQ(contractTreeFaults(*conn, root1), "");
            EXPECT_EQ(contractTreeFaults(*conn, root2), "");
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_RCIDROOT IN (" + root1 + ", " + root2 + ")"),
                  2u);
    }
}

// An account shows the flag "backup" when a backup plan is in force for it:
// one of its plan's that it did not switch off, or one of its own switched
// on. Read and list alike.
TEST_P(RestAccounts, TheBackupFlagFollowsThePlansInForce)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "bk"}}).status, 201);
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID) VALUES (61, 'Backed', 1)");
    exec("UPDATE HOSTINGCONTRACTS SET HC_PLANID=61 WHERE HC_NAME='bk'");
    exec("INSERT INTO BACKUPPLANS (BP_ID, BP_NAME) VALUES (1, 'Daily')");
    exec("INSERT INTO BACKUPPLANS (BP_ID, BP_NAME) VALUES (2, 'Weekly')");
    const std::string contract = id("bk");
    struct Case {
        const char* what;
        std::vector<int> planPlans;
        std::vector<std::pair<int, int>> ownRows; // backup plan, switched off
        bool flagged;
    };
    const Case cases[] = {
        {"no backup plan anywhere", {}, {}, false},
        {"the plan's", {1}, {}, true},
        {"the plan's, switched off", {1}, {{1, 1}}, false},
        {"the plan's, switched on explicitly", {1}, {{1, 0}}, true},
        {"its own beside the plan's switched off", {1}, {{1, 1}, {2, 0}}, true},
        {"its own, switched off", {}, {{2, 1}}, false},
        {"its own, without any of the plan's", {}, {{2, 0}}, true},
        {"one of the plan's two switched off", {1, 2}, {{2, 1}}, true},
    };
    for (const Case& c : cases) {
        exec("DELETE FROM HOSTINGPLANSBACKUP");
        exec("DELETE FROM HOSTINGCONTRACTSBACKUP");
        for (int plan : c.planPlans)
            exec("INSERT INTO HOSTINGPLANSBACKUP (HPB_HOSTINGPLANID, HPB_BACKUPPLANID) VALUES (61, " +
                 std::to_string(plan) + ")");
        for (auto [plan, off] : c.ownRows)
            exec("INSERT INTO HOSTINGCONTRACTSBACKUP (HCB_CONTRACTID, HCB_BACKUPPLANID, HCB_DISABLED) VALUES (" +
                 contract + ", " + std::to_string(plan) + ", " + std::to_string(off) + ")");
        auto flagged = [](const json& account) {
            const json& flags = account.value("flags", json::array());
            return std::find(flags.begin(), flags.end(), "backup") != flags.end();
        };
        Reply one = get(kAdminKey, "/accounts/bk");
        ASSERT_EQ(one.status, 200) << c.what << ": " << one.body;
        EXPECT_EQ(flagged(one.doc["data"]), c.flagged) << c.what;
        Reply list = get(kAdminKey, "/accounts");
        ASSERT_EQ(list.status, 200) << c.what << ": " << list.body;
        ASSERT_EQ(list.doc["data"].size(), 1u) << list.body;
        EXPECT_EQ(flagged(list.doc["data"][0]), c.flagged) << c.what << " (list)";
    }
}

// A read of one account checks its caller and reads its answer in one view
// where SQLite has read-only connections. On a connection kept open, what
// changed between two requests is what the next one finds, by browser
// session and by key alike, and what the check writes beside the view (the
// touch of the session, the record of an unknown key) still lands.
TEST_P(RestAccounts, AReadOnAKeptConnectionSeesEachChangeOfItsCallerAtTheNextRequest)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "kept"}}).status, 201);
    // The login is the session fixture's own request, not a REST route.
    auto routed = server->configure;
    server->configure = nullptr;
    websessiontest::Browser b;
    const sessiontest::Answer in = login({"admin", "secret", json{{"confirm", true}}}, b);
    server->configure = routed;
    ASSERT_EQ(in.status, 200) << in.detail;
    const std::string sessionId = in.body.value("id", "");
    const std::string sid = text("SELECT S_ID FROM SESSIONS WHERE S_FREE=0");

    httptest::Client kept(*server);
    const std::string path = "/quintovale/api/v1/accounts/kept";
    auto bySession = [&] { return send(kept, path + "?id=" + sessionId, b.headers()); };
    auto byKey = [&](const std::string& key) { return send(kept, path, {"Authorization: Bearer " + key}); };
    auto both = [&] { return std::make_pair(bySession().status, byKey(kAdminKey).status); };
    {
        const sessiontest::Answer a = bySession();
        ASSERT_EQ(a.status, 200) << a.detail;
        EXPECT_EQ(a.body["data"]["name"], "kept");
        ASSERT_EQ(byKey(kAdminKey).status, 200);
    }

    // Rights change through the pool, as the panel changes them (and its
    // kept rights see it).
    auto onPool = [](const std::string& sql) {
        DB::Connection db = DbPool::getConnection();
        db.exec(sql.c_str());
    };
    // The right, globally and on the account that saving it wrote.
    onPool("DELETE FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=1 AND CP_MODULEID=2 AND CP_PERMISSIONID=0");
    EXPECT_EQ(both(), std::make_pair(401, 401)) << "a right taken back between two requests";
    onPool("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (1, 2, 0, 0)");
    onPool("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
           "CP_NEG) VALUES (1, 2, 0, 1, " + RestAccounts::id("kept") + ", 0)");
    EXPECT_EQ(both(), std::make_pair(200, 200)) << "a right granted again";

    backDate("SESSIONS", "S_TIMESTAMP", "S_ID=" + sid, 100);
    const std::string backDated = text("SELECT S_TIMESTAMP FROM SESSIONS WHERE S_ID=" + sid);
    ASSERT_EQ(bySession().status, 200);
    EXPECT_NE(text("SELECT S_TIMESTAMP FROM SESSIONS WHERE S_ID=" + sid), backDated)
        << "the touch of the session's last access";

    const uint64_t logged = count("SELECT COUNT(*) FROM IPLOG");
    EXPECT_EQ(byKey("no-such-key-no-such-key-000001").status, 401);
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPLOG"), logged + 1) << "the unknown key's record";
    EXPECT_EQ(byKey(kAdminKey).status, 200);

    exec("UPDATE USERS SET U_LOCKED=1 WHERE U_ID=1");
    EXPECT_EQ(bySession().status, 401) << "a user locked between two requests";
    {
        const sessiontest::Answer a = byKey(kAdminKey);
        EXPECT_EQ(a.status, 401) << "the key of a user locked between two requests";
        EXPECT_EQ(a.detail, "Your user account is locked - please contact your administrator.");
    }
    exec("UPDATE USERS SET U_LOCKED=0 WHERE U_ID=1");
    EXPECT_EQ(both(), std::make_pair(200, 200)) << "the user unlocked again";

    exec("DELETE FROM APIKEYS WHERE AK_NAME='admin-key'");
    EXPECT_EQ(byKey(kAdminKey).status, 401) << "a key removed between two requests";
    {
        DB::Connection db = DbPool::getConnection();
        WebSession::terminate(db, static_cast<uint32_t>(std::stoul(sid)), SessionEnd::Logout);
    }
    EXPECT_EQ(bySession().status, 401) << "a session logged out between two requests";
}

// A key works only while its user may log in, and one may act only as a
// live, unlocked user: on a connection kept open each change holds from the
// next request on, with the login's own refusal. A customer's lock or
// suspension leaves its keys working (what it may still do is the objects'
// own refusal), also above it and for the key one acts with.
TEST_P(RestAccounts, AKeyAndTheUserItActsAsAreRefusedWhileTheLoginWouldBe)
{
    httptest::Client kept(*server);
    const std::string path = "/quintovale/api/v1/accounts";
    auto ask = [&](const std::string& key, const std::string& actAs) {
        std::vector<std::string> headers{"Authorization: Bearer " + key};
        if (!actAs.empty())
            headers.push_back(actAs);
        return send(kept, path, headers);
    };
    const char* const kUserLocked = "Your user account is locked - please contact your administrator.";
    const char* const kTargetLocked = "The user account to act as is locked.";
    struct Case {
        const char* what;
        std::vector<std::string> change;
        std::string key, actAs;
        int status;
        std::string detail;
    };
    const Case cases[] = {
        {"all unlocked", {}, kC200Key, "", 200, ""},
        {"its customer locked", {"UPDATE CUSTOMERS SET CUST_LOCKED=1 WHERE CUST_ID=3"}, kC200Key, "", 200, ""},
        {"its customer suspended", {"UPDATE CUSTOMERS SET CUST_LOCKED=2 WHERE CUST_ID=3"}, kC200Key, "", 200, ""},
        {"the reseller above suspended", {"UPDATE CUSTOMERS SET CUST_LOCKED=2 WHERE CUST_ID=2"}, kC200Key, "", 200, ""},
        {"the root above locked", {"UPDATE CUSTOMERS SET CUST_LOCKED=1 WHERE CUST_ID=1"}, kC200Key, "", 200, ""},
        {"a sibling's lock is not its own", {"UPDATE CUSTOMERS SET CUST_LOCKED=1 WHERE CUST_ID IN (4, 5)"}, kC200Key,
         "", 200, ""},
        {"the user and its customer locked", {"UPDATE USERS SET U_LOCKED=1 WHERE U_ID=4",
                                              "UPDATE CUSTOMERS SET CUST_LOCKED=1 WHERE CUST_ID=3"},
         kC200Key, "", 401, kUserLocked},
        {"acting as a live user", {}, kResellerKey, "X-User-Name: c200", 200, ""},
        {"acting as a locked user", {"UPDATE USERS SET U_LOCKED=1 WHERE U_ID=4"}, kResellerKey, "X-User-Name: c200",
         401, kTargetLocked},
        {"acting as a removed user", {"UPDATE USERS SET U_DELETED=1 WHERE U_ID=4"}, kResellerKey,
         "X-User-Name: c200", 401, "Invalid X-User-Name"},
        {"acting for a customer", {}, kResellerKey, "X-Customer-ID: C200", 200, ""},
        {"acting for a customer whose main user is locked", {"UPDATE USERS SET U_LOCKED=1 WHERE U_ID=4"},
         kResellerKey, "X-Customer-ID: C200", 401, kTargetLocked},
        {"acting for a customer whose main user is removed", {"UPDATE USERS SET U_DELETED=1 WHERE U_ID=4"},
         kResellerKey, "X-Customer-ID: C200", 401, "Invalid X-Customer-ID"},
        {"the acting key's own customer suspended", {"UPDATE CUSTOMERS SET CUST_LOCKED=2 WHERE CUST_ID=2"},
         kResellerKey, "X-User-Name: c200", 200, ""},
    };
    // Changes through the pool, as the panel makes them, between requests
    // of the one connection; each case starts from everything unlocked.
    auto onPool = [](const std::string& sql) {
        DB::Connection db = DbPool::getConnection();
        db.exec(sql.c_str());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        onPool("UPDATE CUSTOMERS SET CUST_LOCKED=0");
        onPool("UPDATE USERS SET U_LOCKED=0, U_DELETED=0");
        ASSERT_EQ(ask(c.key, c.actAs).status, 200) << "before the change";
        for (const std::string& sql : c.change)
            onPool(sql);
        const sessiontest::Answer a = ask(c.key, c.actAs);
        EXPECT_EQ(a.status, c.status) << a.detail;
        if (c.status != 200) {
            EXPECT_EQ(a.detail, c.detail);
        }
    }
}

// A page that polls its account asks the same again and again on one
// connection kept open. Whatever changes between two requests, by the
// panel, by another connection or by another process writing the database
// file, the next answer follows it: the account's own row and its plan's,
// a right taken back (with no rights kept), the user locked, the key
// removed, the session ended. Each change comes after the same request was
// answered twice, so that the read-only connection had read that state; on
// a file also after the log was checkpointed and begun again.
TEST_P(RestAccounts, APolledAccountFollowsEveryChangeOfWhatItShows)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "polled"}, {"comment", "one"}}).status, 201);
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID) VALUES (70, 'polledplan', 1)");
    exec("UPDATE HOSTINGCONTRACTS SET HC_PLANID=70 WHERE HC_NAME='polled'");
    auto routed = server->configure;
    server->configure = nullptr;
    websessiontest::Browser b;
    const sessiontest::Answer in = login({"admin", "secret", json{{"confirm", true}}}, b);
    server->configure = routed;
    ASSERT_EQ(in.status, 200) << in.detail;
    const std::string sessionId = in.body.value("id", "");

    // Another process where the database is a file, another connection on
    // MariaDB.
    auto elsewhere = [&](const std::string& sql) {
        if (backend->isMariaDb()) {
            exec(sql);
            return;
        }
        const testsupport::RunResult r =
            testsupport::run({"sqlite3", "-bail", "-cmd", ".timeout 20000", backend->database(), sql});
        ASSERT_EQ(r.status, 0) << sql << ": " << r.out;
    };
    auto onPool = [](const std::string& sql) {
        DB::Connection db = DbPool::getConnection();
        db.exec(sql.c_str());
    };
    // The log emptied and begun again from its start before the change: its
    // frames count up as they did before.
    auto afterRestart = [&](const std::string& sql) {
        elsewhere(backend->isMariaDb() ? sql : "PRAGMA wal_checkpoint(TRUNCATE); " + sql);
    };
    httptest::Client kept(*server);
    const std::string path = "/quintovale/api/v1/accounts/polled";
    auto bySession = [&] { return send(kept, path + "?id=" + sessionId, b.headers()); };
    auto byKey = [&] { return send(kept, path, {"Authorization: Bearer " + kAdminKey}); };
    // Twice each (of those still admitted), then the change, then what
    // both find.
    auto after = [&](const std::function<void()>& change, bool session = true, bool key = true) {
        for (int i = 0; i < 2; i++) {
            if (session) {
                EXPECT_EQ(bySession().status, 200);
            }
            if (key) {
                EXPECT_EQ(byKey().status, 200);
            }
        }
        change();
        return std::make_pair(bySession(), byKey());
    };

    struct Row {
        const char* what;
        const char* sql;
        const char* member;
        json shown;
    };
    const Row rows[] = {
        {"the account's comment", "UPDATE HOSTINGCONTRACTS SET HC_COMMENT='two' WHERE HC_NAME='polled'", "comment", "two"},
        {"its plan's name", "UPDATE HOSTINGPLANS SET HP_NAME='renamedplan' WHERE HP_ID=70", "templateName",
         "renamedplan"},
    };
    for (const Row& row : rows)
        for (const std::function<void(const std::string&)>& how :
             std::vector<std::function<void(const std::string&)>>{elsewhere, onPool, afterRestart}) {
            SCOPED_TRACE(row.what);
            auto [s, k] = after([&] { how(row.sql); });
            ASSERT_EQ(s.status, 200) << s.detail;
            ASSERT_EQ(k.status, 200) << k.detail;
            EXPECT_EQ(s.body["data"][row.member], row.shown) << s.body.dump();
            EXPECT_EQ(k.body["data"][row.member], row.shown) << k.body.dump();
            exec("UPDATE HOSTINGCONTRACTS SET HC_COMMENT='one' WHERE HC_NAME='polled'");
            exec("UPDATE HOSTINGPLANS SET HP_NAME='polledplan' WHERE HP_ID=70");
        }

    // Rights read afresh on every check: what another process writes is the
    // next request's.
    struct NoKeptRights {
        NoKeptRights() { RightsCache::setMaxAge(0); }
        ~NoKeptRights() { RightsCache::setMaxAge(RightsCache::kDefaultMaxAgeSeconds); }
    };
    {
        const NoKeptRights none;
        auto [s, k] = after([&] {
            elsewhere("DELETE FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=1 AND CP_MODULEID=2 AND CP_PERMISSIONID=0");
        });
        EXPECT_EQ(s.status, 401) << "a right taken back by another process";
        EXPECT_EQ(k.status, 401) << "a right taken back by another process";
    }
    onPool("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (1, 2, 0, 0)");
    onPool("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
           "CP_NEG) VALUES (1, 2, 0, 1, " + RestAccounts::id("polled") + ", 0)");

    EXPECT_EQ(after([&] { elsewhere("UPDATE USERS SET U_LOCKED=1 WHERE U_ID=1"); }).first.status, 401)
        << "the user locked by another process";
    elsewhere("UPDATE USERS SET U_LOCKED=0 WHERE U_ID=1");
    EXPECT_EQ(after([&] { elsewhere("DELETE FROM APIKEYS WHERE AK_NAME='admin-key'"); }).second.status, 401)
        << "the key removed by another process";
    EXPECT_EQ(after([&] { elsewhere("UPDATE SESSIONS SET S_FREE=1"); }, true, false).first.status, 401)
        << "the session ended by another process";
}

// Requests that follow each other on one connection are each checked and
// answered as their own: another caller in the same moment is checked as
// itself, another form of the read is made for it, and a key's use is
// counted on every answer.
TEST_P(RestAccounts, EachRequestOnOneConnectionIsAnsweredAsItsOwn)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "polled"}, {"comment", "one"}}).status, 201);
    httptest::Client kept(*server);
    const std::string path = "/quintovale/api/v1/accounts/polled";
    auto byKey = [&](const std::string& key, const std::string& query = "",
                     std::vector<std::string> headers = {}) {
        headers.push_back("Authorization: Bearer " + key);
        return send(kept, path + query, headers);
    };
    struct Case {
        const char* what;
        std::string key, query;
        std::vector<std::string> headers;
        int status;
        bool backup;
    };
    const Case cases[] = {
        {"the provider's key", kAdminKey, "", {}, 200, false},
        {"a customer's key (a foreign account is missing)", kC200Key, "", {}, 404, false},
        {"another form of the read", kAdminKey, "?show=backup", {}, 200, true},
        {"an unknown key", "no-such-key-no-such-key-000001", "", {}, 401, false},
        {"acting for an unknown customer", kAdminKey, "", {"X-Customer-ID: 999999"}, 401, false},
    };
    for (int round = 0; round < 2; round++)
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const sessiontest::Answer first = byKey(kAdminKey);
            ASSERT_EQ(first.status, 200) << first.detail;
            EXPECT_FALSE(first.body["data"].contains("backup") && first.body["data"]["backup"].contains("list"));
            const sessiontest::Answer a = byKey(c.key, c.query, c.headers);
            EXPECT_EQ(a.status, c.status) << a.detail;
            if (c.status == 200) {
                EXPECT_EQ(a.body["data"].contains("backup") && a.body["data"]["backup"].contains("list"), c.backup)
                    << a.body.dump();
            }
        }

    ApiKeyUsage::flush();
    const uint64_t before = count("SELECT AK_USAGE FROM APIKEYS WHERE AK_NAME='admin-key'");
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(byKey(kAdminKey).status, 200);
    ApiKeyUsage::flush();
    EXPECT_EQ(count("SELECT AK_USAGE FROM APIKEYS WHERE AK_NAME='admin-key'"), before + 5)
        << "each answer counts the key's use";
}

// Readers on three kept connections beside a writer that changes the
// account again and again (another process on a database file, the pool's
// other connections on MariaDB): no reader is ever given an older state
// after a newer one, and once the writer is done every reader sees its
// last change.
TEST_P(RestAccounts, ReadersBesideAWriterNeverSeeTheAccountGoBack)
{
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "raced"}, {"comment", "0"}}).status, 201);
    constexpr int kWrites = 150;
    std::atomic<bool> written{false};
    std::string failure;
    // Joined also when an assertion ends the test early.
    std::jthread writer([&] {
        try {
            if (backend->isMariaDb()) {
                for (int i = 1; i <= kWrites; i++) {
                    DB::Connection db = DbPool::getConnection();
                    db.exec(("UPDATE HOSTINGCONTRACTS SET HC_COMMENT='" + std::to_string(i) +
                             "' WHERE HC_NAME='raced'").c_str());
                }
            } else {
                std::string script;
                for (int i = 1; i <= kWrites; i++)
                    script += "UPDATE HOSTINGCONTRACTS SET HC_COMMENT='" + std::to_string(i) +
                              "' WHERE HC_NAME='raced';\n";
                const testsupport::RunResult r =
                    testsupport::run({"sqlite3", "-bail", "-cmd", ".timeout 20000", backend->database()}, script);
                if (r.status != 0)
                    failure = r.out;
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
        written = true;
    });
    std::vector<std::unique_ptr<httptest::Client>> readers;
    for (int i = 0; i < 3; i++)
        readers.push_back(std::make_unique<httptest::Client>(*server));
    const std::string path = "/quintovale/api/v1/accounts/raced";
    auto seen = [&](httptest::Client& c) {
        const sessiontest::Answer a = send(c, path, {"Authorization: Bearer " + kAdminKey});
        EXPECT_EQ(a.status, 200) << a.detail;
        return a.status == 200 ? std::stoi(a.body["data"].value("comment", "-1")) : -1;
    };
    int newest = 0, reads = 0;
    while (!written) {
        // A connection serves 100 requests: each reader is connected again
        // before its last.
        if (reads > 0 && reads % 270 == 0)
            for (auto& c : readers)
                c = std::make_unique<httptest::Client>(*server);
        for (auto& c : readers) {
            const int value = seen(*c);
            ASSERT_GE(value, newest) << "an older state given after a newer one, read " << reads;
            newest = value;
            reads++;
        }
    }
    writer.join();
    ASSERT_EQ(failure, "");
    for (auto& c : readers)
        EXPECT_EQ(seen(*c), kWrites) << "the writer's last change";
    std::cout << reads << " reads beside " << kWrites << " writes\n";
}

QV_SESSION_BACKENDS(RestAccounts);
// Once more where the reads go to SQLite's read-only connections, as an
// installation's database (WAL) has them.
QV_SESSION_WAL(RestAccounts);
