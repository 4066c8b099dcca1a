// The domain list over the REST API with API keys on SQLite and MariaDB:
// the zones of the caller's contracts, with their hosts nested or one entry
// per host, the zones a reseller keeps for its customers, and one
// sub-customer's zones through the customer route; refusals of options,
// filters and callers that do not fit.

#include "RestFixture.h"

#include "server/Objects/Servers/Server.h"

namespace restdomainlist_test {

namespace {

using namespace resttest;

class RestDomainList : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        for (Permissions::Pair right : {Rights::HOSTING_CONTRACT, Rights::HOSTING_CUSTOMER_CONTRACTS,
                                        Rights::HOSTING_WEBSPACE, Rights::HOSTING_MAIL, Rights::HOSTING_RESELLING})
            grant(1, right);
        Objects::Server::clearRegistry();
        // Two contracts of the provider with zones; "site" holds three
        // hosts of one zone.
        for (const char* name : {"site", "other"}) {
            ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", name}}).status, 201);
            const std::string id = text(std::string("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='") + name + "'");
            exec("UPDATE HOSTINGCONTRACTS SET HC_SERVERID=1 WHERE HC_ID=" + id);
        }
        ASSERT_EQ(call(kAdminKey, "POST", "/domains", json{{"account", "site"}, {"domain", "beta.test"}}).status, 201);
        ASSERT_EQ(call(kAdminKey, "POST", "/domains", json{{"account", "site"}, {"domain", "bücher.test"}}).status, 201);
        ASSERT_EQ(call(kAdminKey, "POST", "/domains", json{{"account", "other"}, {"domain", "alpha.test"}}).status, 201);
        // A contract's first zone saves the contract, which writes its
        // object rights anew: the host rights are given after that.
        for (const char* name : {"site", "other"}) {
            const std::string id = text(std::string("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='") + name + "'");
            for (int permission : {3, 7})
                exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                     "CP_OBJECTID, CP_NEG) VALUES (1, 2, " + std::to_string(permission) + ", 1, " + id + ", 0)");
        }
        for (const char* host : {"shop", "blog"}) {
            Reply r = call(kAdminKey, "POST", "/domains/beta.test", json{{"host", host}});
            ASSERT_EQ(r.status, 201) << r.body;
        }
    }
    void TearDown() override
    {
        Objects::Server::clearRegistry();
        RestApi::TearDown();
    }

    std::vector<std::string> names(const Reply& r, const char* key)
    {
        std::vector<std::string> out;
        for (const json& e : r.doc["data"])
            out.push_back(e.value(key, std::string("?")));
        return out;
    }
};

// Every option, order and filter forms one statement that both databases
// run: no combination fails as a fault of the panel, and what answers
// counts no fewer rows than it lists.
TEST_P(RestDomainList, EveryOptionFormsAStatementBothDatabasesRun)
{
    const std::vector<std::string> shows = {"", "short", "subdomains", "subdomainList", "subdomains,subdomainList",
                                            "short,subdomainList", "customers", "customers,subdomainList"};
    const std::vector<std::string> sorts = {"", "domain", "punycode,desc", "account,desc", "dnsTemplate"};
    const std::vector<std::string> extras = {"", "&account=site", "&flag=mail", "&flag=web", "&search=shop.beta",
                                             "&search=%25'%22_", "&count=2&page=2"};
    for (const auto& show : shows)
        for (const auto& sort : sorts)
            for (const auto& extra : extras) {
                std::string path = "/domains?x=1";
                if (!show.empty())
                    path += "&show=" + show;
                if (!sort.empty())
                    path += "&sort=" + sort;
                path += extra;
                Reply r = get(kAdminKey, path);
                // 503: the zone entries themselves are not part of every build.
                EXPECT_TRUE(r.status == 200 || r.status == 503) << path << ": " << r.status << " " << r.body;
                if (r.status == 200) {
                    EXPECT_TRUE(r.doc["count"].is_number_unsigned()) << path;
                    EXPECT_GE(r.doc["count"].get<uint64_t>(), r.doc["data"].size()) << path;
                }
            }
}

TEST_P(RestDomainList, RefusesWhatDoesNotFit)
{
    grant(2, Rights::HOSTING_MAIL);
    // C400 keeps no right of the hosting module at all.
    exec("DELETE FROM GROUPCUSTOMERS WHERE GC_CUSTOMERID=5");
    struct Case {
        const char* what;
        std::string key, path;
        int status;
        std::string detail; // empty: not looked at
    } cases[] = {
        {"no key", "", "/domains", 401, ""},
        {"a caller with none of the three rights", kC400Key, "/domains", 401, ""},
        {"customers on a customer's route", kResellerKey, "/customers/C200/domains?show=customers", 400,
         "Option 'customers' not supported here"},
        {"a customer's route without (1, 7)", kC400Key, "/customers/C200/domains", 401, ""},
        {"an unknown show flag", kAdminKey, "/domains?show=records", 400, "Unrecognized show flag: records"},
        {"a sort key that is a column", kAdminKey, "/domains?sort=D_ID", 400, ""},
        {"a sort direction that is SQL", kAdminKey, "/domains?sort=domain,desc;DROP", 400, ""},
        {"an account filter that is SQL", kAdminKey, "/domains?account=x'%20OR%20'1'='1", 400, ""},
        {"an account filter with a path", kAdminKey, "/domains?account=../site", 400, ""},
        {"an account filter too long", kAdminKey, "/domains?account=" + std::string(33, 'a'), 400, ""},
        {"a flag filter that is none", kAdminKey, "/domains?flag=dns", 400, ""},
        {"a control character in the search", kAdminKey, "/domains?search=a%0ab", 400, ""},
    };
    for (const auto& c : cases) {
        Reply r = get(c.key, c.path);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(r.detail(), c.detail) << c.what;
        }
    }
    // With the list right, but not (1, 7): its own zones, not its
    // customers'.
    grant(5, Rights::HOSTING_MAIL);
    EXPECT_EQ(get(kC400Key, "/domains").status, 200);
    Reply customers = get(kC400Key, "/domains?show=customers");
    EXPECT_EQ(customers.status, 401) << customers.body;
    EXPECT_EQ(customers.detail(), "Not authorised for this operation");
}

// A customer number that is no direct sub-customer of the caller, or whose
// contracts hold no zone, lists nothing; so does a contract the caller has
// no right on.
TEST_P(RestDomainList, OtherCustomersZonesAreNotListed)
{
    // C400 holds the list right, but on none of these contracts.
    grant(5, Rights::HOSTING_MAIL);
    struct Case {
        const char* what;
        std::string key, path;
    } cases[] = {
        {"a customer below a sub-customer", kAdminKey, "/customers/C200/domains"},
        {"a customer that does not exist", kAdminKey, "/customers/NOSUCH/domains"},
        {"the caller's own customer number", kResellerKey, "/customers/R100/domains"},
        {"a direct sub-customer without zones", kResellerKey, "/customers/C300/domains"},
        {"another customer's contracts", kC400Key, "/domains"},
        {"another customer's contract by name", kC400Key, "/domains?account=site"},
        {"another customer's zone by search", kC400Key, "/domains?search=beta&show=subdomainList"},
    };
    for (const auto& c : cases) {
        Reply r = get(c.key, c.path);
        ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
        EXPECT_EQ(r.doc, (json{{"count", 0}, {"data", json::array()}, {"success", true}})) << c.what;
    }
}

TEST_P(RestDomainList, ZonesAreListedWithTheirFlagsInNameOrder)
{
    Reply all = get(kAdminKey, "/domains");
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(all.doc["count"], 3);
    EXPECT_EQ(names(all, "domain"), (std::vector<std::string>{"alpha.test", "beta.test", "bücher.test"}));
    EXPECT_EQ(all.doc["data"][2]["punycode"], "xn--bcher-kva.test");
    EXPECT_FALSE(all.doc["data"][0].contains("punycode"));
    EXPECT_EQ(all.doc["data"][1]["account"], "site");
    EXPECT_FALSE(all.doc["data"][0].contains("subdomains"));
    EXPECT_FALSE(all.doc["data"][0].contains("customer"));
    // A host with web space and a record: "web" and "dns" after the zone's
    // own flags.
    exec("INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME, WS_FOUND, WS_MANAGED) VALUES (1, 1, 'apache', 1, 1)");
    exec("INSERT INTO IPGROUPS (IG_ID, IG_NAME, IG_TYPE, IG_SERVERID, IG_CUSTOMERID) VALUES (1, 'shared', 0, 1, 1)");
    exec("UPDATE SUBDOMAINS SET SD_IPGROUPID=1 WHERE SD_HOST='shop'");
    exec("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1) SELECT D_ID, 'shop', 1, '192.0.2.7' FROM "
         "DOMAINS WHERE D_NAME='beta.test'");
    Reply flagged = get(kAdminKey, "/domains?search=beta");
    ASSERT_EQ(flagged.doc["count"], 1) << flagged.body;
    const json flags = flagged.doc["data"][0]["flags"];
    ASSERT_GE(flags.size(), 2u) << flagged.body;
    EXPECT_EQ(flags[flags.size() - 2], "dns");
    EXPECT_EQ(flags[flags.size() - 1], "web");

    Reply byAccount = get(kAdminKey, "/domains?sort=account,desc");
    EXPECT_EQ(names(byAccount, "domain"), (std::vector<std::string>{"bücher.test", "beta.test", "alpha.test"}));
    Reply onlyOther = get(kAdminKey, "/domains?account=other");
    EXPECT_EQ(names(onlyOther, "domain"), (std::vector<std::string>{"alpha.test"}));
    // "short" and the flag filter without a host flag change nothing.
    EXPECT_EQ(get(kAdminKey, "/domains?show=short&flag=mail").doc, get(kAdminKey, "/domains").doc);
    // A full host name finds its zone only where hosts are listed.
    EXPECT_EQ(get(kAdminKey, "/domains?search=shop.beta").doc["count"], 0);
    Reply throughHost = get(kAdminKey, "/domains?search=shop.beta&show=subdomains");
    EXPECT_EQ(throughHost.doc["count"], 1) << throughHost.body;
    EXPECT_EQ(throughHost.doc["data"][0]["domain"], "beta.test");
}

TEST_P(RestDomainList, HostsAreNestedOrListedOneByOne)
{
    Reply nested = get(kAdminKey, "/domains?show=subdomains,short&search=beta");
    ASSERT_EQ(nested.status, 200) << nested.body;
    ASSERT_EQ(nested.doc["data"].size(), 1u) << nested.body;
    EXPECT_EQ(nested.doc["data"][0]["subdomains"],
              (json::array({{{"host", ""}}, {{"host", "blog"}}, {{"host", "shop"}}})));

    // One entry per host; a zone without visible hosts is counted, not
    // listed.
    exec("DELETE FROM SUBDOMAINS WHERE SD_DOMAINID=(SELECT D_ID FROM DOMAINS WHERE D_NAME='alpha.test')");
    Reply flat = get(kAdminKey, "/domains?show=subdomains,subdomainList,short");
    ASSERT_EQ(flat.status, 200) << flat.body;
    EXPECT_EQ(flat.doc["count"], 5);
    ASSERT_EQ(flat.doc["data"].size(), 4u) << flat.body;
    const json& first = flat.doc["data"][0];
    EXPECT_EQ(first["domain"], "beta.test");
    EXPECT_EQ(first["account"], "site");
    EXPECT_EQ(first["host"], "");
    EXPECT_TRUE(first["flags"].is_array());
    const json& idn = flat.doc["data"][3];
    EXPECT_EQ(idn["domain"], "bücher.test");
    EXPECT_EQ(idn["punycode"], "xn--bcher-kva.test");

    // Paging counts hosts: a zone whose hosts spread over two pages starts
    // the next page again.
    Reply page1 = get(kAdminKey, "/domains?show=subdomains,short&search=beta&count=2&page=1");
    Reply page2 = get(kAdminKey, "/domains?show=subdomains,short&search=beta&count=2&page=2");
    ASSERT_EQ(page1.doc["data"].size(), 1u) << page1.body;
    ASSERT_EQ(page2.doc["data"].size(), 1u) << page2.body;
    EXPECT_EQ(page1.doc["data"][0]["subdomains"].size(), 2u);
    EXPECT_EQ(page2.doc["data"][0]["domain"], "beta.test");
    EXPECT_EQ(page2.doc["data"][0]["subdomains"], (json::array({{{"host", "shop"}}})));
}

TEST_P(RestDomainList, AResellerSeesItsCustomersZonesMarked)
{
    grant(2, Rights::HOSTING_RESELLING);
    grant(2, Rights::HOSTING_MAIL);
    ASSERT_EQ(call(kResellerKey, "POST", "/customers/C200/accounts", json{{"name", "c200web"}}).status, 201);
    ASSERT_EQ(call(kResellerKey, "POST", "/customers/C200/domains", json{{"account", "c200web"}, {"domain", "c200.test"}})
                  .status,
              201);
    exec("UPDATE CONTACTS SET CON_TYPE=1, CON_COMPANY='C200 Ltd' WHERE CON_ID=(SELECT CUST_OWNER_C FROM CUSTOMERS "
         "WHERE CUST_ID=3)");
    Reply plain = get(kResellerKey, "/domains");
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(plain.doc["count"], 0);
    Reply marked = get(kResellerKey, "/domains?show=customers");
    ASSERT_EQ(marked.status, 200) << marked.body;
    ASSERT_EQ(marked.doc["count"], 1);
    EXPECT_EQ(marked.doc["data"][0]["domain"], "c200.test");
    EXPECT_EQ(marked.doc["data"][0]["customer"]["cid"], "C200");
    EXPECT_TRUE(marked.doc["data"][0]["customer"]["contact"].is_string());
    // The same zone through the customer's route, unmarked.
    Reply route = get(kResellerKey, "/customers/C200/domains");
    ASSERT_EQ(route.doc["count"], 1) << route.body;
    EXPECT_FALSE(route.doc["data"][0].contains("customer"));
    // Contracts of the reseller's own, one with a zone: each zone once,
    // the own one unmarked.
    for (const char* name : {"r100a", "r100b"})
        ASSERT_EQ(call(kAdminKey, "POST", "/customers/R100/accounts", json{{"name", name}, {"extDomains", -1}}).status,
                  201)
            << name;
    ASSERT_EQ(call(kResellerKey, "POST", "/domains", json{{"account", "r100a"}, {"domain", "r100.test"}}).status, 201);
    Reply both = get(kResellerKey, "/domains?show=customers");
    ASSERT_EQ(both.status, 200) << both.body;
    EXPECT_EQ(both.doc["count"], 2);
    ASSERT_EQ(both.doc["data"].size(), 2u) << both.body;
    EXPECT_EQ(both.doc["data"][0]["domain"], "c200.test");
    EXPECT_EQ(both.doc["data"][1]["domain"], "r100.test");
    EXPECT_FALSE(both.doc["data"][1].contains("customer")) << both.body;
}

} // namespace

QV_ON_BOTH_BACKENDS(RestDomainList);

} // namespace restdomainlist_test
