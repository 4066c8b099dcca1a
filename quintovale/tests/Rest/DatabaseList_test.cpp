// The list of customer databases behind the generic list endpoint, as the
// database resource serves it, over real HTTP with API keys on SQLite and
// MariaDB: only the databases of contracts the caller may use, a
// reseller's customers' ones under their contract's name, never the
// system's internal logins, with search, order, paging and the filter's
// check.

#include "RestFixture.h"

#include "server/Lists/Databases.h"
#include "server/Rest/GenericList.h"

#include <string>
#include <vector>

namespace databaselist_test {

using namespace resttest;

// Serves the database list under a test path and fills the tables with four visible databases in
// three contracts, plus two rows no caller may see. SetUp calls contract() for each contract
// before database(), because a database row needs the contract id that contract() returns. The
// tests then ask through list() with different keys and compare names(), the order of the rows
// included. The expected totals, orders and the row indexes used in the tests all rest on this one
// set of rows, so a row added here changes several expectations at once.
class DatabaseList : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        // The database resource's list, as it installs it.
        router->get(RestApi1::apiPrefix() + "/test-databases", true, HttpRouter::Handler([](HttpRequest& r) {
                        // The right named here decides whether the caller may use the list at all;
                        // the rows are then limited by contract. The last check of the first test
                        // relies on this, expecting 401 and not an empty list once the right is
                        // gone.
                        RestApi1::GenericList::get<Lists::Databases>(r, Rights::HOSTING_DATABASES);
                    }));
        // Customer 2 is the reseller, 3 the owner of c200web and 5 the owner of c400web.
        for (int customer : {2, 3, 5})
            grant(customer, Rights::HOSTING_DATABASES);
        // Id 30 is the service that database() writes into its rows; the lost row below names 99,
        // which has no entry here.
        exec("INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_HOSTNAME) VALUES (30, 1, 'mysql.example.net')");

        // Customer 3 comes first and so owns the contract; the reseller, 2, only gets a right on
        // it.
        const std::string c200 = contract("c200web", {3, 2});
        database(c200, "c200_shop", "c200_shop", "Shop data", 3, 500);
        database(c200, "c200_blog", "c200_blog", "", 10, 100);
        // The size 0 is not stored: a negative table count makes both statistics NULL.
        database(c200, "c200_wiki", "c200_wiki", "", -1, 0);
        // The system's own temporary login of the shop database.
        exec("INSERT INTO DBS (DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN, DB_COMMENT, DB_INTERNAL) VALUES (30, " +
             c200 + ", 'c200_shop', 'bk_1', 'QV Internal user', 1)");
        // A row whose service is gone can be neither shown nor counted.
        exec("INSERT INTO DBS (DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN) VALUES (99, " + c200 +
             ", 'c200_lost', 'c200_lost')");
        const std::string r100 = contract("r100web", {2});
        database(r100, "r100_db", "r100_user", "", 1, 50);
        // The reseller has no right on this contract, so its search for "Shop" must not find this
        // comment.
        const std::string c400 = contract("c400web", {5});
        database(c400, "c400_app", "c400_app", "Shop", 2, 70);
    }

    // A contract on server 1 and the right (2, 6) on it for each customer.
    std::string contract(const std::string& name, const std::vector<int>& customers)
    {
        // The first customer becomes the owner, so the list may not be empty.
        exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (" +
             std::to_string(customers.front()) + ", '" + name + "', 1)");
        // The id is read back by name, which therefore has to be unique among the contracts.
        const std::string id = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='" + name + "'");
        for (int customer : customers)
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (" + std::to_string(customer) + ", 2, 6, 1, " + id + ", 0)");
        return id;
    }

    // tables < 0: no statistics yet.
    void database(const std::string& contract, const std::string& name, const std::string& login,
                  const std::string& comment, int tables, int size)
    {
        // One text fills two columns: 3 and 500 give "3, 500", while -1 gives "NULL, NULL".
        const std::string stats = tables < 0 ? "NULL, NULL" : std::to_string(tables) + ", " + std::to_string(size);
        // An empty comment is stored as NULL. The password's plain text begins with "pw of", which
        // the first test searches for in the answers.
        exec("INSERT INTO DBS (DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN, DB_COMMENT, DB_PASSWORD, DB_SSO, "
             "DB_STAT_TABLES, DB_STAT_SIZE) VALUES (30, " + contract + ", '" + name + "', '" + login + "', " +
             (comment.empty() ? "NULL" : "'" + comment + "'") + ", '" + Crypt::encrypt("pw of " + name) + "', 1, " +
             stats + ")");
    }

    Reply list(const std::string& key, const std::string& params = "") { return get(key, "/test-databases" + params); }

    // A row without a name yields an empty string, so it shows up as a difference in the
    // comparison.
    static std::vector<std::string> names(const Reply& r)
    {
        std::vector<std::string> out;
        for (const auto& row : r.doc["data"])
            out.push_back(row.value("name", ""));
        return out;
    }
};

TEST_P(DatabaseList, EachCallerSeesTheDatabasesOfItsOwnContracts)
{
    Reply mine = list(kC200Key);
    ASSERT_EQ(mine.status, 200) << mine.body;
    // The contract has five rows in DBS; the internal login and the row of service 99 must be
    // missing from the total too, not just from the page.
    EXPECT_EQ(mine.doc["count"], 3);
    EXPECT_EQ(names(mine), (std::vector<std::string>{"c200_blog", "c200_shop", "c200_wiki"}));
    const json& shop = mine.doc["data"][1];
    EXPECT_EQ(shop["account"], "c200web");
    EXPECT_EQ(shop["login"], "c200_shop");
    EXPECT_EQ(shop["comment"], "Shop data");
    EXPECT_EQ(shop["tables"], 3);
    EXPECT_EQ(shop["size"], 500);
    // Row 2 is c200_wiki, whose statistics and comment are NULL: such fields are left out of the
    // answer altogether.
    EXPECT_FALSE(mine.doc["data"][2].contains("tables"));
    EXPECT_FALSE(mine.doc["data"][2].contains("comment"));
    expectNoCredential(mine);
    for (const auto& row : mine.doc["data"]) {
        EXPECT_FALSE(row.contains("password")) << row.dump();
        EXPECT_EQ(row.dump().find("pw of"), std::string::npos) << row.dump();
    }

    // The reseller sees its own database and its customer's, each under
    // the name of its contract; the ids are its own texts for the rows.
    Reply reseller = list(kResellerKey, q({{"sort", "account"}}));
    ASSERT_EQ(reseller.status, 200) << reseller.body;
    EXPECT_EQ(reseller.doc["count"], 4);
    // Three rows share the account c200web; among equal accounts the name decides.
    EXPECT_EQ(names(reseller), (std::vector<std::string>{"c200_blog", "c200_shop", "c200_wiki", "r100_db"}));
    std::vector<std::string> accounts;
    for (const auto& row : reseller.doc["data"])
        accounts.push_back(row["account"]);
    EXPECT_EQ(accounts, (std::vector<std::string>{"c200web", "c200web", "c200web", "r100web"}));
    // Both answers begin with the same three databases in the same order, so index i means the
    // same row in each. Its id must differ between the two keys.
    for (size_t i = 0; i < 3; i++) {
        ASSERT_TRUE(reseller.doc["data"][i]["id"].is_string());
        ASSERT_TRUE(mine.doc["data"][i]["id"].is_string());
        EXPECT_NE(reseller.doc["data"][i]["id"], mine.doc["data"][i]["id"]);
        // c200_shop stands in DBS twice, once with the internal login; DB_INTERNAL=0 picks the
        // customer's row.
        const std::string plain = text("SELECT DB_ID FROM DBS WHERE DB_NAME='" +
                                       mine.doc["data"][i]["name"].get<std::string>() + "' AND DB_INTERNAL=0");
        EXPECT_NE(mine.doc["data"][i]["id"], plain);
    }

    Reply other = list(kC400Key);
    ASSERT_EQ(other.status, 200) << other.body;
    EXPECT_EQ(names(other), (std::vector<std::string>{"c400_app"}));
    EXPECT_EQ(other.doc["count"], 1);

    // Without the database right: refused.
    exec("DELETE FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=5 AND CP_MODULEID=2 AND CP_PERMISSIONID=6");
    EXPECT_EQ(list(kC400Key).status, 401);
}

// Every request uses the reseller's key, so four databases are the most a case can find.
TEST_P(DatabaseList, SearchOrderAndPages)
{
    struct Case {
        const char* what;
        std::string params;
        // Where accounts are equal, the descending order also turns the names round: r100_db, then
        // wiki, shop, blog.
        std::vector<std::string> expected;
        // Counts all matches, not the rows of the page: page 2 of size 3 shows one row of 4, and
        // page 2 of size 1 for "c200" shows the second of 3.
        int total;
    } cases[] = {
        {"by name by default", "", {"c200_blog", "c200_shop", "c200_wiki", "r100_db"}, 4},
        {"the contract's name only", q({{"search", "c200web"}}), {"c200_blog", "c200_shop", "c200_wiki"}, 3},
        {"the comment", q({{"search", "Shop"}}), {"c200_shop"}, 1},
        {"the login", q({{"search", "r100_user"}}), {"r100_db"}, 1},
        {"an internal login is not found", q({{"search", "bk_1"}}), {}, 0},
        {"by size, descending", q({{"sort", "size,desc"}}), {"c200_shop", "c200_blog", "r100_db", "c200_wiki"}, 4},
        {"by tables", q({{"sort", "tables"}, {"search", "c200web"}}), {"c200_wiki", "c200_shop", "c200_blog"}, 3},
        {"by login, descending", q({{"sort", "login,desc"}}), {"r100_db", "c200_wiki", "c200_shop", "c200_blog"}, 4},
        {"by account, descending", q({{"sort", "account,desc"}}), {"r100_db", "c200_wiki", "c200_shop", "c200_blog"},
         4},
        {"page 2 of size 3", q({{"count", "3"}, {"page", "2"}}), {"r100_db"}, 4},
        {"paged search", q({{"search", "c200"}, {"count", "1"}, {"page", "2"}}), {"c200_shop"}, 3},
        {"the filter restricts nothing", q({{"active", "1"}}), {"c200_blog", "c200_shop", "c200_wiki", "r100_db"}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = list(kResellerKey, c.params);
        // Stops the test at a failed request, since the checks after it read the list from the
        // answer.
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(names(r), c.expected);
        EXPECT_EQ(r.doc["count"], c.total);
    }
    // Both databases sort a database without statistics (NULL) below every
    // number, as the cases above take it.
    for (const auto& [what, params, status, detail] :
         {std::tuple{"filter value 2", q({{"active", "2"}}), 400, "Invalid filter value for active"},
          std::tuple{"unknown sort key", q({{"sort", "password"}}), 400, ""},
          std::tuple{"SQL in the search", q({{"search", "x' OR '1'='1"}}), 200, ""}}) {
        SCOPED_TRACE(what);
        Reply r = list(kResellerKey, params);
        EXPECT_EQ(r.status, status) << r.body;
        // An empty detail means that only the status is checked.
        if (*detail) {
            EXPECT_EQ(r.detail(), detail);
        }
        // The quote has to be taken as plain search text, which matches no row; if it reached the
        // SQL as a condition, rows would be counted.
        if (status == 200) {
            EXPECT_EQ(r.doc["count"], 0);
        }
    }
}

QV_SESSION_BACKENDS(DatabaseList);

} // namespace databaselist_test
