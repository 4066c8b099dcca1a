// The lists of contracts, domains, mailboxes and databases with the objects
// of every customer below the caller ("show=customers") over real HTTP with
// API keys on SQLite and MariaDB: the provider reaches its reseller's
// customer two levels down, the reseller its own customers and not the
// provider's other ones, a customer without the customers right is refused;
// each object of another customer names that customer and its main user,
// as whom the caller then reads and changes it; the contract's read names
// the same user.

#include "RestFixture.h"

#include <set>
#include <string>
#include <vector>

namespace customertreelists_test {

namespace {

using namespace resttest;

class CustomerTreeLists : public RestAgentApi {
protected:
    void SetUp() override
    {
        RestAgentApi::SetUp();
        for (int customer : {1, 2, 3, 5})
            for (Permissions::Pair right : {Rights::HOSTING_CONTRACT, Rights::HOSTING_MAIL, Rights::HOSTING_DATABASES,
                                            Rights::HOSTING_WEBSPACE})
                grant(customer, right);
        grant(1, Rights::PANEL_CUSTOMERS);
        grant(1, Rights::SERVER_USE);
        exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED, MS_FOUND, MS_HOSTNAME) VALUES "
             "(1, 1, 1, 1, 'smtp.example.net')");
        exec("INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_HOSTNAME) VALUES (30, 1, 'mysql.example.net')");
        exec("INSERT INTO CONTACTS (CON_ID, CON_CUSTOMERID, CON_TYPE, CON_COMPANY) VALUES (900, 3, 1, 'C200 Ltd')");
        exec("UPDATE CUSTOMERS SET CUST_OWNER_C=900 WHERE CUST_ID=3");
        // One contract each: the provider's, the reseller's, the reseller's
        // customer's (two levels below the provider) and the provider's
        // other customer's.
        for (const auto& [customer, name] : std::vector<std::pair<int, std::string>>{
                 {1, "admweb"}, {2, "r100web"}, {3, "c200web"}, {5, "c400web"}})
            objects(customer, name);
    }

    // A contract with mail on server 1 and its customer's object rights,
    // with a domain "<name>.test", a mailbox "box@<name>.test" and a
    // database "<name>_db".
    void objects(int customer, const std::string& name)
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_OWNERID, HC_NAME, HC_SERVERID, HC_MAILSERVERID, "
             "HC_MAILQUOTA) VALUES (" + std::to_string(customer) + ", " + (customer == 3 ? "2" : "1") + ", '" + name +
             "', 1, 1, -1)");
        const std::string id = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='" + name + "'");
        for (const char* permission : {"0", "6", "7", "8"})
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (" + std::to_string(customer) + ", 2, " + permission + ", 1, " + id +
                 ", 0)");
        const std::string domain = name + ".test";
        exec("INSERT INTO DOMAINS (D_NAME, D_NAME_IDN, D_CONTRACTID) VALUES ('" + domain + "', '" + domain + "', " +
             id + ")");
        const std::string domainId = text("SELECT D_ID FROM DOMAINS WHERE D_NAME='" + domain + "'");
        exec("INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST, SD_MAILSERVERID) VALUES (" + domainId + ", '', 1)");
        exec("INSERT INTO MAILBOXES (MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_TYPE, MB_QUOTASIZE, "
             "MB_STATUS) VALUES (1, " + id + ", 'box', '" + domain + "', 1, 1024, 1)");
        exec("INSERT INTO DBS (DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN, DB_PASSWORD) VALUES (30, " + id + ", '" +
             name + "_db', '" + name + "_db', '" + Crypt::encrypt("pw") + "')");
    }

    // The contract names of a list's rows, and the customer marks by them.
    struct Rows {
        std::set<std::string> contracts;
        std::map<std::string, json> marks;
    };
    static Rows rows(const Reply& r)
    {
        Rows out;
        for (const json& row : r.doc["data"]) {
            const json& a = row.contains("account") ? row["account"] : row["name"];
            const std::string contract = a.is_object() ? a.value("name", "?") : a.get<std::string>();
            out.contracts.insert(contract);
            if (row.contains("customer"))
                out.marks[contract] = row["customer"];
        }
        return out;
    }
};

const char* const kLists[] = {"/accounts", "/domains", "/mailboxes", "/databases"};

// Who sees which contracts' objects with the customers': the provider the
// whole tree, the reseller its own and its customer's, each through every
// list and the same for all four.
TEST_P(CustomerTreeLists, EachListReachesTheWholeTreeBelowTheCaller)
{
    struct Case {
        const char* who;
        std::string key;
        std::set<std::string> contracts;
        std::set<std::string> marked;
    };
    const Case cases[] = {
        {"the provider", kAdminKey, {"admweb", "r100web", "c200web", "c400web"}, {"r100web", "c200web", "c400web"}},
        {"the reseller", kResellerKey, {"r100web", "c200web"}, {"c200web"}},
    };
    for (const Case& c : cases)
        for (const char* list : kLists) {
            SCOPED_TRACE(std::string(c.who) + " " + list);
            Reply r = get(c.key, std::string(list) + "?show=customers");
            ASSERT_EQ(r.status, 200) << r.body;
            const Rows got = rows(r);
            EXPECT_EQ(got.contracts, c.contracts) << r.body;
            EXPECT_EQ(r.doc["count"], c.contracts.size()) << r.body;
            std::set<std::string> marked;
            for (const auto& [contract, mark] : got.marks)
                marked.insert(contract);
            EXPECT_EQ(marked, c.marked) << r.body;
        }
    // The mark names the customer and the login the views act as.
    Reply deep = get(kAdminKey, "/mailboxes?show=customers&search=c200web");
    ASSERT_EQ(deep.status, 200) << deep.body;
    ASSERT_EQ(deep.doc["data"].size(), 1u) << deep.body;
    EXPECT_EQ(deep.doc["data"][0]["customer"], (json{{"cid", "C200"}, {"contact", "C200 Ltd"}, {"user", "c200"}}));
    // Found by the customer's number too.
    Reply byNumber = get(kAdminKey, "/databases?show=customers&search=C400");
    ASSERT_EQ(byNumber.status, 200) << byNumber.body;
    EXPECT_EQ(rows(byNumber).contracts, (std::set<std::string>{"c400web"})) << byNumber.body;
}

// Without the flag each list stays the caller's own; a customer without the
// customers right is refused the flag and keeps its own objects.
TEST_P(CustomerTreeLists, WithoutTheFlagOrTheRightOnlyTheCallersOwn)
{
    for (const char* list : kLists) {
        SCOPED_TRACE(list);
        Reply own = get(kResellerKey, list);
        ASSERT_EQ(own.status, 200) << own.body;
        EXPECT_EQ(rows(own).contracts, (std::set<std::string>{"r100web"})) << own.body;
        EXPECT_TRUE(rows(own).marks.empty()) << own.body;
        Reply refused = get(kC200Key, std::string(list) + "?show=customers");
        EXPECT_EQ(refused.status, 401) << refused.body;
        EXPECT_EQ(refused.body.find("c400"), std::string::npos) << refused.body;
        Reply customer = get(kC200Key, list);
        ASSERT_EQ(customer.status, 200) << customer.body;
        EXPECT_EQ(rows(customer).contracts, (std::set<std::string>{"c200web"})) << customer.body;
    }
}

// A provider whose own contracts hold no mail or databases (none at all,
// as on a new installation) still finds every customer's objects below it,
// and its own lists stay empty rather than refused.
TEST_P(CustomerTreeLists, TheCustomersRightAloneReachesTheObjectsBelow)
{
    for (Permissions::Pair right :
         {Rights::HOSTING_CONTRACT, Rights::HOSTING_MAIL, Rights::HOSTING_DATABASES, Rights::HOSTING_WEBSPACE})
        exec("DELETE FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=1 AND CP_MODULEID=" +
             std::to_string(right.module()) + " AND CP_PERMISSIONID=" + std::to_string(right.permission()));
    for (const char* list : kLists) {
        SCOPED_TRACE(list);
        Reply below = get(kAdminKey, std::string(list) + "?show=customers");
        ASSERT_EQ(below.status, 200) << below.body;
        EXPECT_TRUE(rows(below).contracts.count("c200web")) << below.body;
        Reply own = get(kAdminKey, list);
        ASSERT_EQ(own.status, 200) << own.body;
        EXPECT_TRUE(rows(own).contracts.empty()) << own.body;
    }
}

// The user a mark names opens and changes the object: the provider reads
// the customer's mailbox two levels down and sets its password as that
// user, which its own rights would not reach.
TEST_P(CustomerTreeLists, TheMarkedUserOpensAndChangesTheObject)
{
    const std::string path = "/mailboxes/" + StringUtil::urlEncode("box@c200web.test");
    Reply plain = get(kAdminKey, path);
    EXPECT_EQ(plain.status, 404) << plain.body;
    Reply read = call(kAdminKey, "GET", path, std::nullopt, {"X-User-Name: c200"});
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.doc["data"]["account"], "c200web");
    const std::string before = text("SELECT MB_PASSWORD FROM MAILBOXES WHERE MB_DOMAIN='c200web.test'");
    Reply changed = call(kAdminKey, "PATCH", path, json{{"password", "Fresh-Secret-42"}}, {"X-User-Name: c200"});
    ASSERT_LT(changed.status, 300) << changed.body;
    EXPECT_NE(text("SELECT MB_PASSWORD FROM MAILBOXES WHERE MB_DOMAIN='c200web.test'"), before);
    // The reseller's view of the provider's other customer stays closed,
    // acting or not.
    Reply other = call(kResellerKey, "GET", "/mailboxes/" + StringUtil::urlEncode("box@c400web.test"), std::nullopt,
                       {"X-User-Name: c400"});
    EXPECT_EQ(other.status, 401) << other.body;
}

// The contract's read names another customer's main user, and the own
// contract names none.
TEST_P(CustomerTreeLists, TheContractNamesItsCustomersUser)
{
    Reply direct = get(kAdminKey, "/customers/C400/accounts/c400web");
    ASSERT_EQ(direct.status, 200) << direct.body;
    EXPECT_EQ(direct.doc["data"]["customer"]["user"], "c400") << direct.body;
    EXPECT_EQ(direct.doc["data"]["customer"]["cid"], "C400") << direct.body;
    Reply own = get(kAdminKey, "/accounts/admweb");
    ASSERT_EQ(own.status, 200) << own.body;
    EXPECT_FALSE(own.doc["data"].contains("customer")) << own.body;
    Reply asCustomer = call(kAdminKey, "GET", "/accounts/c200web", std::nullopt, {"X-User-Name: c200"});
    ASSERT_EQ(asCustomer.status, 200) << asCustomer.body;
    EXPECT_FALSE(asCustomer.doc["data"].contains("customer")) << asCustomer.body;
}

} // namespace

// The account list's search as the person types it: a name, a comment, a
// plan's name or (with the customers') a customer's number, anywhere in
// it and without case; the text's "%" and "_" are themselves.
TEST_P(CustomerTreeLists, TheAccountSearchFindsTheTextAnywhereAsItself)
{
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_PERMISSIONGROUPID) VALUES (70, 'Gold Plan', 1, 0)");
    exec("UPDATE HOSTINGCONTRACTS SET HC_PLANID=70 WHERE HC_NAME='r100web'");
    exec("UPDATE HOSTINGCONTRACTS SET HC_COMMENT='Shop_of Carl 100%' WHERE HC_NAME='c200web'");
    struct Case {
        const char* what;
        const char* query;
        std::set<std::string> contracts;
    };
    const Case cases[] = {
        {"a name from its start, without case", "/accounts?show=customers&search=ADM", {"admweb"}},
        {"the whole name", "/accounts?show=customers&search=c400web", {"c400web"}},
        {"the middle of a name", "/accounts?show=customers&search=400W", {"c400web"}},
        {"the middle of a comment", "/accounts?show=customers&search=of%20carl", {"c200web"}},
        {"an underscore is no wildcard", "/accounts?show=customers&search=shopxof", {}},
        {"a percent sign is no wildcard", "/accounts?show=customers&search=Shop%25Carl", {}},
        {"the comment's own percent sign", "/accounts?show=customers&search=Shop_of%20Carl%20100%25", {"c200web"}},
        {"a plan's name anywhere", "/accounts?show=customers&search=old%20pl", {"r100web"}},
        {"a customer's number anywhere", "/accounts?show=customers&search=400", {"c400web"}},
        {"the number only with the customers'", "/accounts?search=400", {}},
        {"the plan in the caller's own list", "/accounts?search=gold", {}},
        {"nothing", "/accounts?show=customers&search=zz", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = get(kAdminKey, c.query);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(rows(r).contracts, c.contracts) << r.body;
        EXPECT_EQ(r.doc["count"], c.contracts.size()) << r.body;
    }
    // The reseller's search stays within what it reaches.
    Reply r = get(kResellerKey, "/accounts?show=customers&search=c");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(rows(r).contracts, std::set<std::string>{"c200web"}) << r.body;

    // A contract below on which the provider also holds a right of its own
    // is reached both ways and still counted and shown once.
    exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
         "CP_NEG) SELECT 1, 2, 0, 1, HC_ID, 0 FROM HOSTINGCONTRACTS WHERE HC_NAME='c400web'");
    Reply both = get(kAdminKey, "/accounts?show=customers&search=c400");
    ASSERT_EQ(both.status, 200) << both.body;
    EXPECT_EQ(both.doc["data"].size(), 1u) << both.body;
    EXPECT_EQ(both.doc["count"], 1) << both.body;
}

QV_ON_BOTH_BACKENDS(CustomerTreeLists);

} // namespace customertreelists_test
