// Hosting accounts over the REST API with API keys on SQLite and MariaDB:
// creation by the provider and by a reseller for its customer, the list
// within the caller's rights, reading with the owner's extras, removal only
// after confirmation.

#include "RestFixture.h"

using namespace resttest;

class RestAccounts : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        for (auto [customer, module, permission] :
             std::initializer_list<std::tuple<int, int, int>>{{1, 2, 0}, {1, 2, 1}, {1, 2, 10}, {2, 2, 10}})
            grant(customer, module, permission);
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

    // Removal waits for the confirmation.
    Reply ask = call(kAdminKey, "DELETE", "/accounts/shop");
    EXPECT_EQ(ask.status, 409) << ask.body;
    EXPECT_EQ(ask.doc["resolve"], "confirm");
    EXPECT_EQ(ask.doc["title"], "Confirmation required");
    EXPECT_TRUE(ask.doc["data"].contains("email"));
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

QV_SESSION_BACKENDS(RestAccounts);
