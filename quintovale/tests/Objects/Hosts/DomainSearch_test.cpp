// The zones group of the search box on SQLite and MariaDB: zone and host
// hits, the links and the customer and reseller chain of hits below the
// caller, literal matching and paging.

#include "CustomerFixture.h"

#include "server/Objects/Hosts/Domain.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace domain_search_test {

namespace {

using json = nlohmann::json;
using Objects::Domain;

// A three-level customer tree with one contract and one zone per level, so a hit's name alone
// tells whose it is: site.test is the administrator's, res-zone.test the reseller's,
// deep-zone.test that of the reseller's customer.
class ZoneSearch : public customertest::CustomerTreeDb {
protected:
    void SetUp() override
    {
        // The rows below update customer 1 and use the administrator as caller, so the base set-up
        // has to come first.
        CustomerTreeDb::SetUp();
        // admin (1) > reseller R1 > its customer C3, each with a main user.
        reseller = newCustomer(admin, "R1", "res");
        const uint64_t contact = newContact(admin, "Deep");
        // The tree is a nested set: a customer's descendants have left and right values inside its
        // own. Here 1..6 encloses 2..5, which encloses 3..4. The numbers are written by hand, so
        // another customer needs the enclosing ranges widened.
        exec("UPDATE CUSTOMERS SET CUST_IDLEFT=1, CUST_IDRIGHT=6, CUST_IDLEVEL=1 WHERE CUST_ID=1");
        exec("UPDATE CUSTOMERS SET CUST_IDLEFT=2, CUST_IDRIGHT=5, CUST_IDLEVEL=2 WHERE CUST_ID=" +
             std::to_string(reseller));
        // The fixed id 30 lets the later rows name this customer. Its number C3 reappears in the
        // expected links, and the contact "Deep" in the expected "extra" text.
        exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_CID_INT, CUST_OWNER, CUST_OWNER_C, CUST_ADMIN_C, "
             "CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL, CUST_LOCKED) VALUES (30, 'C3', 3, " +
             std::to_string(reseller) + ", " + std::to_string(contact) + ", " + std::to_string(contact) +
             ", 3, 4, 3, 0)");
        addUser(30, "deepuser", contact, true);
        contract(7, "site", 1, "site.test");
        contract(8, "resacct", reseller, "res-zone.test");
        contract(9, "deepacct", 30, "deep-zone.test");
        exec("INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_INTERNAL) VALUES (7, 'shop', 'shop', 0)");
        exec("INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_INTERNAL) VALUES (7, 'a_b', 'a_b', 0)");
        // The partner of a_b: if the underscore worked as a wildcard, a search for a_b would
        // return this host too.
        exec("INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_INTERNAL) VALUES (7, 'axb', 'axb', 0)");
        exec("INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_INTERNAL) VALUES (7, '', '', 0)");
        // This name contains "shop.site" once the zone is appended, so the search for that text
        // also depends on internal hosts being left out.
        exec("INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_INTERNAL) VALUES (7, 'autoconfig.shop', "
             "'autoconfig.shop', 1)");
    }

    // A contract of the customer with the customer's right on it and one
    // zone whose id is the contract's.
    void contract(uint64_t id, const std::string& name, uint64_t customer, const std::string& zone)
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID, HC_OWNERID) VALUES (" + std::to_string(id) +
             ", '" + name + "', " + std::to_string(customer) + ", 1)");
        // The grant that decides what a caller without rights on the customers below can find.
        // Contracts and zones share ids, so the tests can expect zone ids 8 and 9 directly.
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
             "CP_OBJECTID, CP_NEG) VALUES (" +
             std::to_string(customer) + ", 2, 0, 1, " + std::to_string(id) + ", 0)");
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID) VALUES (" + std::to_string(id) + ", '" +
             zone + "', '" + zone + "', " + std::to_string(id) + ")");
    }

    // A null group gives an empty list. The order of the hits is kept, so comparing with a list
    // also checks the sorting.
    static std::vector<std::string> texts(const json& group)
    {
        std::vector<std::string> out;
        if (group.is_object())
            for (const auto& hit : group["data"])
                out.push_back(hit["text"]);
        return out;
    }

    uint64_t reseller = 0;
};

TEST_P(ZoneSearch, HitsBelowTheCallerNameTheCustomerAndTheResellersBetween)
{
    // The last two arguments are the offset of the first hit and the page size.
    const json deep = Domain::search(*conn, admin, "deep-zone", 0, 5);
    ASSERT_TRUE(deep.is_object());
    EXPECT_EQ(deep["title"], "Domains");
    EXPECT_EQ(deep["results"], 1);
    // The link carries the owner's customer number, while "resellers" lists just those strictly
    // between caller and owner: R1 here, and no such key for R1's own zone.
    EXPECT_EQ(deep["data"], json::array({{{"text", "deep-zone.test"},
                                          {"link", "/customers/edit/C3/domains/edit/deep-zone.test"},
                                          {"user", "deepuser"},
                                          {"extra", "[C3] Deep, Jo / deepacct"},
                                          {"resellers", {{{"user", "res"}, {"name", "[R1] res, Jo"}}}}}}));

    // A direct customer's zone has no reseller in between.
    const json direct = Domain::search(*conn, admin, "res-zone", 0, 5);
    EXPECT_EQ(direct["data"], json::array({{{"text", "res-zone.test"},
                                            {"link", "/customers/edit/R1/domains/edit/res-zone.test"},
                                            {"user", "res"},
                                            {"extra", "[R1] res, Jo / resacct"}}}));

    // Without the right on the customers below, only the contracts granted
    // to the caller itself: the reseller's own zone, as its own.
    TestCaller plain(static_cast<uint32_t>(reseller),
                     static_cast<uint32_t>(number("SELECT U_ID FROM USERS WHERE U_LOGIN='res'")), "en");
    // "zone" occurs in both res-zone.test and deep-zone.test, so the single hit shows the limit to
    // granted contracts. As the caller's own zone, its link has no customer part.
    EXPECT_EQ(texts(Domain::search(*conn, plain, "zone", 0, 5)), std::vector<std::string>{"res-zone.test"});
    EXPECT_EQ(Domain::search(*conn, plain, "zone", 0, 5)["data"][0]["link"], "/domains/edit/res-zone.test");
    EXPECT_TRUE(Domain::search(*conn, plain, "deep", 0, 5).is_null());
}

TEST_P(ZoneSearch, AZoneThatMatchesIsOneHitOtherwiseEachMatchingHostIs)
{
    // The full names of the hosts contain "site.test" as well; the match on the zone replaces them
    // all.
    EXPECT_EQ(texts(Domain::search(*conn, admin, "site.test", 0, 5)), std::vector<std::string>{"site.test"});
    // The text spans the dot between host and zone, so it is found only in the joined name, not in
    // either column alone.
    const json host = Domain::search(*conn, admin, "shop.site", 0, 5);
    EXPECT_EQ(host["data"], json::array({{{"text", "shop.site.test"},
                                          {"editable", true},
                                          {"link", "/domains/edit/site.test/subdomain/shop"}}}));
    // Internal hosts are not the customer's names.
    EXPECT_TRUE(Domain::search(*conn, admin, "autoconfig", 0, 5).is_null());
    // Wildcards match only themselves.
    EXPECT_EQ(texts(Domain::search(*conn, admin, "a_b", 0, 5)), std::vector<std::string>{"a_b.site.test"});
    EXPECT_TRUE(Domain::search(*conn, admin, "%", 0, 5).is_null());
    // Spliced into the statement, this text would make a condition true for every row; null shows
    // it was searched for literally.
    EXPECT_TRUE(Domain::search(*conn, admin, "' OR '1'='1", 0, 5).is_null());
}

TEST_P(ZoneSearch, OnlyTheFirstPageCountsAndAnEmptyFirstPageIsNull)
{
    const json first = Domain::search(*conn, admin, ".test", 0, 2);
    // Counts all three matching zones, although the page holds two.
    EXPECT_EQ(first["results"], 3);
    EXPECT_EQ(texts(first), (std::vector<std::string>{"deep-zone.test", "res-zone.test"}));
    const json second = Domain::search(*conn, admin, ".test", 2, 2);
    EXPECT_FALSE(second.contains("title"));
    EXPECT_FALSE(second.contains("results"));
    EXPECT_EQ(texts(second), std::vector<std::string>{"site.test"});
    // Past the end a later page is still an object with an empty list; only an empty first page
    // becomes null.
    const json beyond = Domain::search(*conn, admin, ".test", 4, 2);
    EXPECT_EQ(beyond["data"], json::array());
    EXPECT_TRUE(Domain::search(*conn, admin, "nowhere", 0, 5).is_null());
}

TEST_P(ZoneSearch, ACustomerNumberReachesOnlyADirectCustomersZones)
{
    // Hostile: a customer two levels down is not the caller's to name.
    EXPECT_THROW(Domain(*conn, "deep-zone.test", admin, "C3"), basic_Object::NotFoundException);
    EXPECT_THROW(Domain(*conn, "res-zone.test", admin, "C3"), basic_Object::NotFoundException);
    TestCaller res(static_cast<uint32_t>(reseller),
                   static_cast<uint32_t>(number("SELECT U_ID FROM USERS WHERE U_LOGIN='res'")), "en");
    // The same zone and number succeed for the reseller, because C3 is its direct customer.
    EXPECT_EQ(Domain(*conn, "deep-zone.test", res, "C3").getId(), 9u);
    EXPECT_EQ(Domain(*conn, "res-zone.test", admin, "R1").getId(), 8u);
}

} // namespace

QV_ON_BOTH_BACKENDS(ZoneSearch);

} // namespace domain_search_test
