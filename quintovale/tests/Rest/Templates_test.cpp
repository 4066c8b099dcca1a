// Hosting plans over the REST API with API keys on SQLite and MariaDB: made,
// read, changed and removed with their permission groups; a change reaching
// the contracts on the plan; a reseller's plans within its own contract and
// for its own customers only.

#include "RestFixture.h"

#include <set>

using namespace resttest;

namespace {

// Encrypts ids as a customer's sessions do.
struct CallerIds : UserInfo {
    explicit CallerIds(const std::string& salt) { _cryptosalt = salt; }
};

} // namespace

class RestTemplates : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        for (auto [customer, right] :
             std::initializer_list<std::pair<int, Permissions::Pair>>{{1, Rights::HOSTING_CONTRACT},
                                                                      {1, Rights::HOSTING_CUSTOMER_CONTRACTS},
                                                                      {1, Rights::HOSTING_RESELLING},
                                                                      {1, Rights::HOSTING_PLANS},
                                                                      {2, Rights::HOSTING_RESELLING},
                                                                      {2, Rights::HOSTING_CUSTOMER_CONTRACTS},
                                                                      {2, Rights::HOSTING_PLANS},
                                                                      {5, Rights::HOSTING_PLANS}})
            grant(customer, right);
        Objects::Server::clearRegistry();
    }
    void TearDown() override
    {
        Objects::Server::clearRegistry();
        RestApi::TearDown();
    }
    CallerIds ids(int customer)
    {
        return CallerIds(text("SELECT CUST_CRYPTOSALT FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(customer)));
    }
    // The plan id at the end of a Location header.
    static std::string idOf(const Reply& made)
    {
        const std::string location = made.headers.count("location") ? made.headers.at("location") : "";
        return location.substr(location.rfind('/') + 1);
    }
    std::string planId(const std::string& name)
    {
        return text("SELECT HP_ID FROM HOSTINGPLANS WHERE HP_NAME='" + name + "'");
    }
    // The (module, permission) pairs of the plan's group, "m,p" each, in
    // order.
    std::vector<std::string> groupPairs(const std::string& plan)
    {
        std::vector<std::string> out;
        auto s =
            conn->prepare(("SELECT GP_MODULEID, GP_PERMISSIONID FROM GROUPPERMISSIONS, HOSTINGPLANS WHERE GP_GROUPID="
                           "HP_PERMISSIONGROUPID AND HP_NAME='"
                           + plan + "' ORDER BY GP_MODULEID, GP_PERMISSIONID")
                              .c_str());
        s->execute();
        while (DB::Row* row = s->fetchRow())
            out.push_back(std::to_string(row->uint32("GP_MODULEID")) + "," +
                          std::to_string(row->uint32("GP_PERMISSIONID")));
        return out;
    }
    static bool holds(const std::vector<std::string>& pairs, const std::string& pair)
    {
        return std::find(pairs.begin(), pairs.end(), pair) != pairs.end();
    }
};

TEST_P(RestTemplates, PlansAreMadeChangedAndRemovedWithTheirGroups)
{
    Reply made = call(kAdminKey, "POST", "/templates",
                      json{{"name", "Basic"}, {"extDomains", 5}, {"subdomains", 10}, {"users", 1}, {"api", true},
                           {"backup", {{"count", 2}}}});
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.doc, (json{{"success", true}}));
    const std::string basic = idOf(made);
    EXPECT_EQ(made.headers["location"], "/quintovale/api/v1/templates/" + basic);
    // The caller's id text, never the row's number.
    EXPECT_EQ(basic, ids(1).encryptId(static_cast<uint32_t>(std::stoul(planId("Basic")))));
    EXPECT_NE(basic, planId("Basic"));

    Reply one = get(kAdminKey, "/templates/" + basic);
    ASSERT_EQ(one.status, 200) << one.body;
    const json& data = one.doc["data"];
    EXPECT_EQ(data["id"], basic);
    EXPECT_EQ(data["name"], "Basic");
    EXPECT_EQ(data["extDomains"], 5);
    EXPECT_EQ(data["backup"]["count"], 2);
    EXPECT_EQ(data["stats"], (json{{"accounts", 0}}));
    // Not a reseller plan: no customers, nothing to resell.
    EXPECT_FALSE(data.contains("customers")) << data.dump();
    EXPECT_EQ(text("SELECT HP_TRAFFIC FROM HOSTINGPLANS WHERE HP_NAME='Basic'"), "-1");
    EXPECT_EQ(text("SELECT HP_MAXCUSTOMERS FROM HOSTINGPLANS WHERE HP_NAME='Basic'"), "");

    // Its group bears its name and hands on what it offers: API access,
    // domains, backups and the rights of every contract; one user only
    // means no user management.
    EXPECT_EQ(text("SELECT PG_NAME FROM PERMISSIONGROUPS, HOSTINGPLANS WHERE PG_ID=HP_PERMISSIONGROUPID AND "
                   "HP_NAME='Basic'"),
              "Basic");
    EXPECT_EQ(groupPairs("Basic"), (std::vector<std::string>{"1,1", "1,2", "1,3", "1,4", "1,5", "2,8", "2,15"}));

    // Refused input stores nothing.
    const struct {
        json body;
        json detail;
    } refused[] = {
        {json{{"name", "Basic"}}, json{{"name", "Name already in use"}}},
        {json{{"name", "L"}, {"lac", {{"enabled", true}}}}, json{{"lac", {{"enabled", "LAC not yet available with templates"}}}}},
        // The provider has no web server here to offer cron jobs or PHP on.
        {json{{"name", "C"}, {"cronjobs", 2}, {"php", "FPM"}},
         json{{"cronjobs", "Feature not available"}, {"php", "Feature not available"}}},
        {json{{"name", "P"}, {"php", "fpm"}}, json{{"php", "Invalid input"}}},
        // No agent rotates a contract's logs by its plan.
        {json{{"name", "R"}, {"logrotate", {{"keepCount", 3}, {"compress", nullptr}}}},
         json{{"logrotate", {{"keepCount", "Feature not supported by webserver"}}}}},
        {json{{"extDomains", 1}}, json{{"name", "Missing input"}}},
        {json{{"name", std::string(51, 'x')}}, json{{"name", "Invalid input"}}},
    };
    for (const auto& r : refused) {
        Reply bad = call(kAdminKey, "POST", "/templates", r.body);
        EXPECT_EQ(bad.status, 400) << r.body.dump() << ": " << bad.body;
        EXPECT_EQ(bad.doc["detail"], r.detail) << r.body.dump();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM HOSTINGPLANS"), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PERMISSIONGROUPS"), 1u);

    // Two contracts on the plan, one with an external-domain limit of its
    // own; a user of each holds the domain right on it.
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "follows"}, {"templateId", basic}}).status, 201);
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "own"}, {"templateId", basic}, {"extDomains", 3}})
                  .status,
              201);
    for (const char* account : {"follows", "own"})
        exec(std::string("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, "
                         "UP_OBJECTID) SELECT 7, 2, 8, 1, HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='") +
             account + "'");
    EXPECT_EQ(get(kAdminKey, "/accounts/follows").doc["data"]["extDomains"], 5);

    // A reseller plan is made as such and stays one.
    Reply resale = call(kAdminKey, "POST", "/templates", json{{"name", "Resell"}, {"customers", 5}, {"resaleable", true}});
    ASSERT_EQ(resale.status, 201) << resale.body;
    EXPECT_EQ(groupPairs("Resell"),
              (std::vector<std::string>{"1,1", "1,3", "1,4", "1,5", "1,6", "1,7", "1,9", "1,10", "2,1", "2,2", "2,10"}));
    const struct {
        std::string plan;
        json body;
        json detail;
    } refusedChanges[] = {
        {basic, json{{"customers", 3}}, json{{"customers", "Invalid value"}}},
        {idOf(resale), json{{"name", "Basic"}}, json{{"name", "Name already in use"}}},
        {basic, json{{"stats", {{"accounts", 0}}}}, json{{"stats", "Unexpected input"}}},
        {basic, json{{"logrotate", {{"rotateSize", 10}}}},
         json{{"logrotate", {{"rotateSize", "Feature not supported by webserver"}}}}},
    };
    for (const auto& r : refusedChanges) {
        Reply bad = call(kAdminKey, "PATCH", "/templates/" + r.plan, r.body);
        EXPECT_EQ(bad.status, 400) << r.body.dump() << ": " << bad.body;
        EXPECT_EQ(bad.doc["detail"], r.detail) << r.body.dump();
    }
    EXPECT_EQ(text("SELECT HP_NAME FROM HOSTINGPLANS WHERE HP_MAXCUSTOMERS=5"), "Resell");

    // Taking the domains away withdraws the right from the group and from
    // the users of the contract that takes it from the plan; more users
    // grant user management.
    Reply changed = call(kAdminKey, "PATCH", "/templates/" + basic, json{{"extDomains", 0}, {"users", 5}});
    ASSERT_EQ(changed.status, 204) << changed.body;
    EXPECT_TRUE(changed.body.empty());
    EXPECT_EQ(groupPairs("Basic"), (std::vector<std::string>{"1,1", "1,2", "1,3", "1,4", "1,5", "1,6", "2,15"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM USERPERMISSIONS, HOSTINGCONTRACTS WHERE UP_OBJECTID=HC_ID AND "
                    "UP_MODULEID=2 AND UP_PERMISSIONID=8 AND HC_NAME='follows'"),
              0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM USERPERMISSIONS, HOSTINGCONTRACTS WHERE UP_OBJECTID=HC_ID AND "
                    "UP_MODULEID=2 AND UP_PERMISSIONID=8 AND HC_NAME='own'"),
              1u);
    EXPECT_EQ(get(kAdminKey, "/accounts/follows").doc["data"].value("users", 0), 5);
    EXPECT_EQ(get(kAdminKey, "/accounts/own").doc["data"]["extDomains"], 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM LOG WHERE LOG_MESSAGE='Hosting template edited'"), 1u);

    Reply list = get(kAdminKey, "/templates");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.doc["count"], 2u);
    EXPECT_EQ(list.doc["data"][0]["name"], "Basic");
    EXPECT_EQ(list.doc["data"][0]["stats"]["accounts"], 2u);
    EXPECT_EQ(list.doc["data"][0]["id"], basic);
    EXPECT_EQ(get(kAdminKey, "/templates?sort=name").status, 400);

    // A plan in use goes only after a confirmation that names its contracts.
    Reply ask = call(kAdminKey, "DELETE", "/templates/" + basic);
    EXPECT_EQ(ask.status, 409) << ask.body;
    EXPECT_EQ(ask.doc["resolve"], "confirm");
    EXPECT_EQ(ask.doc["data"], (json{{"accounts", {"follows", "own"}}}));
    EXPECT_EQ(call(kAdminKey, "DELETE", "/templates/" + basic + "?confirm=false").status, 409);
    EXPECT_EQ(call(kAdminKey, "DELETE", "/templates/" + basic + "?confirm=yes").status, 400);
    // Nor can a reseller plan take them over; a plan to move to is the
    // confirmation itself.
    Reply incompatible = call(kAdminKey, "DELETE", "/templates/" + basic + "?moveTo=" + idOf(resale));
    EXPECT_EQ(incompatible.status, 400) << incompatible.body;
    EXPECT_EQ(incompatible.detail(), "Target template incompatible (reseller/non-reseller template)");
    EXPECT_EQ(call(kAdminKey, "DELETE", "/templates/" + basic + "?confirm=true&moveTo=" + idOf(resale)).status, 400);
    EXPECT_EQ(call(kAdminKey, "DELETE", "/templates/" + basic + "?moveTo=a%25b").status, 400);
    EXPECT_EQ(count("SELECT COUNT(*) FROM HOSTINGPLANS"), 2u);
    EXPECT_EQ(text("SELECT HC_PLANID FROM HOSTINGCONTRACTS WHERE HC_NAME='follows'"), planId("Basic"));

    // An empty plan to move to: the contracts keep what they had, as
    // their own values, and the group goes with the plan.
    const std::string group = text("SELECT HP_PERMISSIONGROUPID FROM HOSTINGPLANS WHERE HP_NAME='Basic'");
    Reply gone = call(kAdminKey, "DELETE", "/templates/" + basic + "?moveTo=");
    ASSERT_EQ(gone.status, 204) << gone.body;
    EXPECT_EQ(planId("Basic"), "");
    for (const char* account : {"follows", "own"}) {
        SCOPED_TRACE(account);
        const json a = get(kAdminKey, std::string("/accounts/") + account).doc["data"];
        EXPECT_FALSE(a.contains("templateName")) << a.dump();
        EXPECT_EQ(a["subdomains"], 10);
        EXPECT_EQ(a["users"], 5);
        EXPECT_EQ(a["api"], true);
        EXPECT_EQ(a["backup"]["count"], 2);
    }
    EXPECT_EQ(text("SELECT HC_SUBDOMAINS FROM HOSTINGCONTRACTS WHERE HC_NAME='follows'"), "10");
    EXPECT_EQ(get(kAdminKey, "/accounts/own").doc["data"]["extDomains"], 3);
    for (const char* table : {"PERMISSIONGROUPS WHERE PG_ID=", "GROUPPERMISSIONS WHERE GP_GROUPID=",
                              "GROUPCUSTOMERS WHERE GC_GROUPID="})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + group), 0u) << table;
    EXPECT_EQ(count("SELECT COUNT(*) FROM LOG WHERE LOG_MESSAGE='Hosting template deleted'"), 1u);
    EXPECT_EQ(get(kAdminKey, "/templates/" + basic).status, 404);

    // A plan nobody uses goes at once.
    EXPECT_EQ(call(kAdminKey, "DELETE", "/templates/" + idOf(resale)).status, 204);
    EXPECT_EQ(count("SELECT COUNT(*) FROM HOSTINGPLANS"), 0u);
}

TEST_P(RestTemplates, ContractsMoveToTheTargetPlanAndKeepTheirOwnValues)
{
    Reply from = call(kAdminKey, "POST", "/templates", json{{"name", "From"}, {"subdomains", 4}, {"extDomains", 4}});
    Reply to = call(kAdminKey, "POST", "/templates", json{{"name", "To"}, {"subdomains", 8}, {"extDomains", 8}});
    ASSERT_EQ(from.status, 201) << from.body;
    ASSERT_EQ(to.status, 201) << to.body;
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "mover"}, {"templateId", idOf(from)}, {"extDomains", 1}})
                  .status,
              201);
    Reply moved = call(kAdminKey, "DELETE", "/templates/" + idOf(from) + "?moveTo=" + idOf(to));
    ASSERT_EQ(moved.status, 204) << moved.body;
    const json a = get(kAdminKey, "/accounts/mover").doc["data"];
    EXPECT_EQ(a["templateName"], "To");
    EXPECT_EQ(a["subdomains"], 8);
    EXPECT_EQ(a["extDomains"], 1);
    EXPECT_EQ(text("SELECT HC_PLANID FROM HOSTINGCONTRACTS WHERE HC_NAME='mover'"), planId("To"));
    // The contract's customer is in the new plan's group, no longer in the
    // old one's (which is gone).
    EXPECT_EQ(count("SELECT COUNT(*) FROM GROUPCUSTOMERS, HOSTINGPLANS, HOSTINGCONTRACTS WHERE "
                    "GC_GROUPID=HP_PERMISSIONGROUPID AND HP_NAME='To' AND GC_OBJECTID=HC_ID AND HC_NAME='mover'"),
              1u);
}

// Backup schedules of a plan go in and out under the caller's id texts;
// they are the provider's to give.
TEST_P(RestTemplates, BackupSchedulesAreChosenByTheirIdTextsAndOnlyByTheProvider)
{
    exec("INSERT INTO BACKUPPLANS (BP_ID, BP_NAME) VALUES (4, 'nightly')");
    exec("INSERT INTO BACKUPPLANS (BP_ID, BP_NAME) VALUES (6, 'weekly')");
    exec("UPDATE CUSTOMERS SET CUST_CRYPTOSALT='provsalt' WHERE CUST_ID=1");
    const CallerIds provider = ids(1);
    Reply made = call(kAdminKey, "POST", "/templates",
                      json{{"name", "Safe"},
                           {"subdomains", 1},
                           {"backup",
                            {{"plans", {{{"id", provider.encryptId(4)}, {"keep", 3}},
                                        {{"id", provider.encryptId(4)}, {"keep", 9}},
                                        {{"id", provider.encryptId(6)}, {"keep", 1}}}}}}});
    ASSERT_EQ(made.status, 201) << made.body;
    // One row per schedule; the first keep count of one named twice wins.
    EXPECT_EQ(count("SELECT COUNT(*) FROM HOSTINGPLANSBACKUP"), 2u);
    EXPECT_EQ(text("SELECT HPB_KEEP FROM HOSTINGPLANSBACKUP WHERE HPB_BACKUPPLANID=4"), "3");
    EXPECT_TRUE(holds(groupPairs("Safe"), "2,15"));
    Reply one = get(kAdminKey, "/templates/" + idOf(made));
    ASSERT_EQ(one.status, 200) << one.body;
    std::set<std::string> shown;
    for (const auto& p : one.doc["data"]["backup"]["plans"])
        shown.insert(p.value("id", ""));
    EXPECT_EQ(shown, (std::set<std::string>{provider.encryptId(4), provider.encryptId(6)}));
    EXPECT_EQ(get(kAdminKey, "/templates").doc["data"][0]["backup"]["plansCount"], 2u);

    // A schedule that does not exist is refused as input, not by the
    // database.
    Reply unknown = call(kAdminKey, "POST", "/templates",
                         json{{"name", "Ghost"}, {"backup", {{"plans", {{{"id", provider.encryptId(99)}, {"keep", 1}}}}}}});
    EXPECT_EQ(unknown.status, 400) << unknown.body;
    EXPECT_EQ(unknown.doc["detail"], (json{{"backup", {{"plans", "Invalid value"}}}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM PERMISSIONGROUPS WHERE PG_NAME='Ghost'"), 0u);

    // A change rewrites them.
    Reply fewer = call(kAdminKey, "PATCH", "/templates/" + idOf(made),
                       json{{"backup", {{"plans", {{{"id", provider.encryptId(6)}, {"keep", 2}}}}}}});
    ASSERT_EQ(fewer.status, 204) << fewer.body;
    EXPECT_EQ(text("SELECT HPB_BACKUPPLANID || ':' || HPB_KEEP FROM HOSTINGPLANSBACKUP"), "6:2");

    // A reseller may not choose any.
    ASSERT_EQ(call(kAdminKey, "POST", "/customers/R100/accounts", json{{"name", "res"}, {"customers", 5}, {"subdomains", 5}})
                  .status,
              201);
    const CallerIds reseller = ids(2);
    Reply refused = call(kResellerKey, "POST", "/templates",
                         json{{"name", "Mine"}, {"backup", {{"plans", {{{"id", reseller.encryptId(4)}, {"keep", 1}}}}}}});
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.doc["detail"], (json{{"backup", {{"plans", "Not permitted"}}}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM HOSTINGPLANS WHERE HP_NAME='Mine'"), 0u);
}

// Lowering a limit below what a contract that takes it from the plan
// already uses is refused with the contract named; nothing is stored.
TEST_P(RestTemplates, ALimitBelowAContractsUseIsRefusedNamingTheContract)
{
    Reply made = call(kAdminKey, "POST", "/templates", json{{"name", "Team"}, {"users", 5}, {"subdomains", 3}});
    ASSERT_EQ(made.status, 201) << made.body;
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "team"}, {"templateId", idOf(made)}}).status, 201);
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "solo"}, {"templateId", idOf(made)}, {"users", 9}})
                  .status,
              201);
    // Three users of the fixture work on each contract.
    for (int user : {2, 4, 7})
        for (const char* account : {"team", "solo"})
            exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID) "
                 "SELECT " + std::to_string(user) + ", 2, 3, 1, HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='" +
                 account + "'");
    Reply low = call(kAdminKey, "PATCH", "/templates/" + idOf(made), json{{"users", 2}});
    EXPECT_EQ(low.status, 400) << low.body;
    EXPECT_EQ(low.doc["detail"], (json{{"exceeded", {{{"account", "team"}, {"properties", {"users"}}}}}}));
    EXPECT_EQ(text("SELECT HP_MAXUSERS FROM HOSTINGPLANS WHERE HP_NAME='Team'"), "5");
    EXPECT_EQ(get(kAdminKey, "/accounts/team").doc["data"]["users"], 5);

    Reply fits = call(kAdminKey, "PATCH", "/templates/" + idOf(made), json{{"users", 3}});
    EXPECT_EQ(fits.status, 204) << fits.body;
    EXPECT_EQ(get(kAdminKey, "/accounts/team").doc["data"]["users"], 3);
    EXPECT_EQ(get(kAdminKey, "/accounts/solo").doc["data"]["users"], 9);

    // A contract already above a limit that a change leaves alone does not
    // stop the change.
    exec("UPDATE HOSTINGPLANS SET HP_MAXUSERS=1 WHERE HP_NAME='Team'");
    Reply other = call(kAdminKey, "PATCH", "/templates/" + idOf(made), json{{"subdomains", 4}});
    EXPECT_EQ(other.status, 204) << other.body;
    EXPECT_EQ(text("SELECT HP_SUBDOMAINS FROM HOSTINGPLANS WHERE HP_NAME='Team'"), "4");
}

// The mail quota given to mailboxes, the dynamic DNS hosts, the subdomains
// and the outside domains are uses too (a contract's creation checks hold it
// to the last two): a plan lowered below them is refused with the contract
// named.
TEST_P(RestTemplates, AMailQuotaDynamicDnsOrDomainsBelowAContractsUseAreRefused)
{
    Reply made = call(kAdminKey, "POST", "/templates", json{{"name", "Mail"}, {"users", 1}});
    ASSERT_EQ(made.status, 201) << made.body;
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts", json{{"name", "quota"}, {"templateId", idOf(made)}}).status, 201);
    // As a plan made where the servers offer mail and DNS holds them.
    exec("UPDATE HOSTINGPLANS SET HP_MAILBOXES=5, HP_MAILQUOTA=1000, HP_DYNDNS=3, HP_SUBDOMAINS=5, HP_EXTDOMAINS=3 "
         "WHERE HP_NAME='Mail'");
    const std::string hc = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='quota'");
    // Two mailboxes of 300 MiB each (the column is in KiB), one domain with
    // two hosts with dynamic DNS, and its apex and a host the panel keeps for
    // itself, which count as no subdomain.
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED) VALUES (1, 1, 1)");
    for (const char* box : {"a", "b"})
        exec("INSERT INTO MAILBOXES (MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_TYPE, MB_QUOTASIZE) "
             "VALUES (1, " + hc + ", '" + box + "', 'quota.example', 1, 307200)");
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID) VALUES (900, 'quota.example', "
         "'quota.example', " + hc + ")");
    for (const char* host : {"901", "902"}) {
        exec(std::string("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (") + host + ", 900, 'h" + host +
             "')");
        exec(std::string("INSERT INTO DYNAMICDNS (DD_SUBDOMAINID, DD_LOGIN, DD_PASSWORD, DD_TTL) VALUES (") + host +
             ", 'dd" + host + "', 'x', 60)");
    }
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (903, 900, '')");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_INTERNAL) VALUES (904, 900, 'panel', 1)");
    const std::string limits = "SELECT HP_MAILQUOTA || ':' || HP_DYNDNS || ':' || HP_SUBDOMAINS || ':' || "
                               "HP_EXTDOMAINS FROM HOSTINGPLANS WHERE HP_NAME='Mail'";
    const struct {
        const char* what;
        json change;
        int status;
        json detail;
    } cases[] = {
        {"a mail quota below what the mailboxes were given", {{"mailquota", 599}}, 400,
         {{"exceeded", {{{"account", "quota"}, {"properties", {"mailquota"}}}}}}},
        {"fewer dynamic DNS hosts than there are", {{"dynDns", 1}}, 400,
         {{"exceeded", {{{"account", "quota"}, {"properties", {"dynDns"}}}}}}},
        {"both, each named", {{"mailquota", 100}, {"dynDns", 0}}, 400,
         {{"exceeded", {{{"account", "quota"}, {"properties", {"dynDns", "mailquota"}}}}}}},
        {"fewer subdomains than there are", {{"subdomains", 1}}, 400,
         {{"exceeded", {{{"account", "quota"}, {"properties", {"subdomains"}}}}}}},
        {"no outside domain", {{"extDomains", 0}}, 400,
         {{"exceeded", {{{"account", "quota"}, {"properties", {"extDomains"}}}}}}},
        {"all four", {{"mailquota", 1}, {"dynDns", 1}, {"subdomains", 0}, {"extDomains", 0}}, 400,
         {{"exceeded",
           {{{"account", "quota"}, {"properties", {"dynDns", "mailquota", "extDomains", "subdomains"}}}}}}},
        {"exactly what is used", {{"mailquota", 600}, {"dynDns", 2}, {"subdomains", 2}, {"extDomains", 1}}, 204,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = call(kAdminKey, "PATCH", "/templates/" + idOf(made), c.change);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 400) {
            EXPECT_EQ(r.doc["detail"], c.detail) << r.body;
            EXPECT_EQ(text(limits), "1000:3:5:3");
        }
    }
    EXPECT_EQ(text(limits), "600:2:2:1");
}

// A reseller makes plans only within what its own reseller contract holds,
// only for its own customers; another customer's plan is neither readable
// nor usable.
TEST_P(RestTemplates, AResellerPlansWithinItsContractAndSeesOnlyItsOwnPlans)
{
    // Without a reseller contract there is nothing to give, and no plan to
    // make.
    Reply none = call(kResellerKey, "POST", "/templates", json{{"name", "Early"}, {"subdomains", 1}});
    EXPECT_EQ(none.status, 400) << none.body;
    EXPECT_EQ(none.doc["detail"], (json{{"subdomains", "Feature not available"}}));
    Reply empty = call(kResellerKey, "POST", "/templates", json{{"name", "Empty"}});
    EXPECT_EQ(empty.status, 400) << empty.body;
    EXPECT_EQ(empty.detail(), "No reseller account available which would support this template.");

    ASSERT_EQ(call(kAdminKey, "POST", "/customers/R100/accounts",
                   json{{"name", "res"}, {"customers", 5}, {"subdomains", 10}, {"extDomains", 10}, {"users", 10},
                        {"api", true}})
                  .status,
              201);
    const struct {
        const char* what;
        json body;
        int status;
        json detail;
    } cases[] = {
        {"within", json{{"name", "Small"}, {"subdomains", 5}, {"extDomains", 10}, {"api", true}}, 201, nullptr},
        {"above the contract", json{{"name", "Big"}, {"extDomains", 11}}, 400,
         "No reseller account available which would support this template."},
        {"unlimited", json{{"name", "Endless"}, {"subdomains", -1}}, 400,
         "No reseller account available which would support this template."},
        {"a feature it lacks", json{{"name", "Cgi"}, {"cgi", true}, {"tls", true}}, 400,
         json{{"cgi", "Feature not available"}, {"tls", "Feature not available"}}},
        {"reselling it may not", json{{"name", "Sub"}, {"customers", 1}}, 400,
         json{{"customers", "Feature not available"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = call(kResellerKey, "POST", "/templates", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.detail.is_null())
            continue;
        EXPECT_EQ(r.doc["detail"], c.detail);
    }
    const std::string small = planId("Small");
    ASSERT_NE(small, "");
    EXPECT_EQ(text("SELECT HP_CUSTOMERID FROM HOSTINGPLANS WHERE HP_NAME='Small'"), "2");
    EXPECT_EQ(text("SELECT PG_CUSTOMERID FROM PERMISSIONGROUPS WHERE PG_NAME='Small'"), "2");

    Reply mine = call(kAdminKey, "POST", "/templates", json{{"name", "Mine"}, {"subdomains", 2}});
    ASSERT_EQ(mine.status, 201) << mine.body;
    const std::string adminPlan = planId("Mine");

    // The reseller lists its own plan only and reads it by its own id text.
    Reply list = get(kResellerKey, "/templates");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.doc["count"], 1u);
    EXPECT_EQ(list.doc["data"][0]["name"], "Small");
    const CallerIds reseller = ids(2), c400 = ids(5);
    const std::string smallForReseller = reseller.encryptId(static_cast<uint32_t>(std::stoul(small)));
    EXPECT_EQ(list.doc["data"][0]["id"], smallForReseller);
    EXPECT_EQ(get(kResellerKey, "/templates/" + smallForReseller).status, 200);

    // The provider's plan under the reseller's id text, the reseller's under
    // another customer's: not found, and unchanged.
    const std::string adminForReseller = reseller.encryptId(static_cast<uint32_t>(std::stoul(adminPlan)));
    const std::string smallForC400 = c400.encryptId(static_cast<uint32_t>(std::stoul(small)));
    for (const auto& [key, path] : std::vector<std::pair<std::string, std::string>>{
             {kResellerKey, "/templates/" + adminForReseller}, {kC400Key, "/templates/" + smallForC400}}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(key, path).status, 404);
        EXPECT_EQ(call(key, "PATCH", path, json{{"subdomains", 1}}).status, 404);
        EXPECT_EQ(call(key, "DELETE", path + "?confirm=true").status, 404);
    }
    EXPECT_EQ(text("SELECT HP_SUBDOMAINS FROM HOSTINGPLANS WHERE HP_NAME='Mine'"), "2");
    EXPECT_EQ(text("SELECT HP_SUBDOMAINS FROM HOSTINGPLANS WHERE HP_NAME='Small'"), "5");

    // Its own customer's contract may use its plan; the provider's plan is
    // not one the reseller may give.
    Reply usesOwn = call(kResellerKey, "POST", "/customers/C200/accounts",
                         json{{"name", "c200own"}, {"resellerAccount", "res"}, {"templateId", smallForReseller}});
    EXPECT_EQ(usesOwn.status, 201) << usesOwn.body;
    Reply usesOther = call(kResellerKey, "POST", "/customers/C200/accounts",
                           json{{"name", "c200other"}, {"resellerAccount", "res"}, {"templateId", adminForReseller}});
    EXPECT_EQ(usesOther.status, 400) << usesOther.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME='c200other'"), 0u);
}

// A reseller plan that loses a feature takes it from the reseller's own
// plans and contracts below its contracts; one lowered below what the
// contracts below hold together is refused.
TEST_P(RestTemplates, ADerivedResellerPlanFollowsItsParentWithinItsBounds)
{
    Reply parent = call(kAdminKey, "POST", "/templates",
                        json{{"name", "Resell"}, {"customers", 5}, {"subdomains", 10}, {"users", 10}, {"api", true}});
    ASSERT_EQ(parent.status, 201) << parent.body;
    ASSERT_EQ(call(kAdminKey, "POST", "/customers/R100/accounts", json{{"name", "res"}, {"templateId", idOf(parent)}})
                  .status,
              201);
    Reply derived = call(kResellerKey, "POST", "/templates",
                         json{{"name", "Derived"}, {"subdomains", 2}, {"users", 4}, {"api", true}});
    ASSERT_EQ(derived.status, 201) << derived.body;
    ASSERT_EQ(call(kResellerKey, "POST", "/customers/C200/accounts",
                   json{{"name", "cust"}, {"resellerAccount", "res"}, {"templateId", idOf(derived)}})
                  .status,
              201);
    EXPECT_EQ(get(kResellerKey, "/customers/C200/accounts/cust").doc["data"]["api"], true);

    // Below the 4 users the contract below takes from its plan.
    Reply low = call(kAdminKey, "PATCH", "/templates/" + idOf(parent), json{{"users", 3}});
    EXPECT_EQ(low.status, 400) << low.body;
    EXPECT_EQ(low.doc["detail"], (json{{"exceeded", {{{"account", "res"}, {"properties", {"users"}}}}}}));
    EXPECT_EQ(text("SELECT HP_MAXUSERS FROM HOSTINGPLANS WHERE HP_NAME='Resell'"), "10");

    Reply lost = call(kAdminKey, "PATCH", "/templates/" + idOf(parent), json{{"api", false}});
    ASSERT_EQ(lost.status, 204) << lost.body;
    EXPECT_EQ(text("SELECT HP_API FROM HOSTINGPLANS WHERE HP_NAME='Derived'"), "0");
    EXPECT_EQ(text("SELECT HP_SUBDOMAINS FROM HOSTINGPLANS WHERE HP_NAME='Derived'"), "2");
    EXPECT_FALSE(get(kResellerKey, "/customers/C200/accounts/cust").doc["data"].value("api", false));
    // The derived plan's group lost the API right with it.
    EXPECT_FALSE(holds(groupPairs("Derived"), "1,2"));
}

// Who may use which route: the provider, a reseller, the reseller's
// customer (no plan right) and another customer with the plan right but no
// reseller contract.
TEST_P(RestTemplates, EachCallerReachesThePlanRoutesAsItMay)
{
    Reply made = call(kAdminKey, "POST", "/templates", json{{"name", "Shared"}, {"subdomains", 1}});
    ASSERT_EQ(made.status, 201) << made.body;
    const uint32_t plan = static_cast<uint32_t>(std::stoul(planId("Shared")));
    struct Caller {
        std::string key;
        std::string id;
    };
    const Caller callers[] = {{kAdminKey, idOf(made)},
                              {kResellerKey, ids(2).encryptId(plan)},
                              {kC200Key, ids(3).encryptId(plan)},
                              {kC400Key, ids(5).encryptId(plan)}};
    const struct {
        std::string method, path;
        std::optional<json> body;
        std::array<int, 4> status; // admin, reseller, c200, c400
    } rows[] = {
        {"GET", "/templates", std::nullopt, {200, 200, 401, 200}},
        {"GET", "/templates/{id}", std::nullopt, {200, 404, 401, 404}},
        {"POST", "/templates", json{{"name", "New"}, {"subdomains", 1}}, {201, 400, 401, 400}},
        {"PATCH", "/templates/{id}", json{{"subdomains", 2}}, {204, 404, 401, 404}},
        {"DELETE", "/templates/{id}", std::nullopt, {204, 404, 401, 404}},
    };
    for (const auto& row : rows)
        for (int i = 3; i >= 0; --i) {
            std::string path = row.path;
            if (path.find("{id}") != std::string::npos)
                path.replace(path.find("{id}"), 4, callers[i].id);
            SCOPED_TRACE(row.method + " " + path + " as caller " + std::to_string(i));
            EXPECT_EQ(call(callers[i].key, row.method, path, row.body).status, row.status[i]);
        }
    // A key with the read bit only may read, not change.
    EXPECT_EQ(call(kReadOnlyKey, "POST", "/templates", json{{"name", "Ro"}}).status, 401);
    EXPECT_EQ(count("SELECT COUNT(*) FROM HOSTINGPLANS"), 1u);
    EXPECT_EQ(text("SELECT HP_NAME FROM HOSTINGPLANS"), "New");
}

QV_SESSION_BACKENDS(RestTemplates);
