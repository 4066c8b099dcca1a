// Hosting contracts on SQLite and on the private MariaDB server: inheritance
// from the plan, the reseller tree and its limits, LAC networks taken by
// concurrent saves, literal search, and the agents' answers.

#include "CustomerFixture.h"

#include "server/Objects/Account.h"
#include "server/Objects/Template.h"

#include "libtessel/Socket/Qvcp/QvcpPacket.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

using json = nlohmann::json;
using Objects::Account;

namespace {

// Fixture for contract tests that run against a real database. It adds two servers and two plans
// to the customer tree of its base class, and offers two ways to get a contract: create() goes
// through Account with all its checks, while rawContract() writes rows directly to reach states
// that the checks wouldn't produce.
class Accounts : public CustomerTreeDb {
protected:
    void SetUp() override
    {
        // The base class has to run first, because the statements below need its connection and
        // tables.
        CustomerTreeDb::SetUp();
        // The tree's servers replace the installation's own.
        exec("DELETE FROM SERVERS");
        // A /26 holds 64 addresses, which makes 16 blocks of four. The tests expect offsets 4 to
        // 60 to be handed out, so 15 blocks are usable.
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_LAC_FOUND, SRV_LAC_NETWORK) VALUES (1, 'web1', 1, "
             "'10.0.0.0/26')");
        // This server has neither the LAC flag nor a network; LacNeedsAServerThatHasIt relies on
        // that.
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_LAC_FOUND) VALUES (2, 'web2', 0)");
        // The tests read these codes back: PHP 4 appears as "FPM", and deletion type 1 with value
        // 30 as a maximum age of 30 in the agent's document.
        exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_WEBSPACE, HP_PHP, HP_MAILADDRS, "
             "HP_MAILBOXES, HP_LR_DELTYPE, HP_LR_DELVALUE, HP_SSL) VALUES (1, 'Basic', 1, 1000, 4, 10, 5, 1, 30, 0)");
        // Differs from plan 1 in each value that the plan change test compares: web space 5000,
        // PHP 2 ("FastCGI") and log deletion after 90.
        exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_WEBSPACE, HP_PHP, HP_MAILADDRS, "
             "HP_MAILBOXES, HP_LR_DELTYPE, HP_LR_DELVALUE) VALUES (2, 'Large', 1, 5000, 2, 50, 50, 1, 90)");
    }

    // A contract as the REST create request makes it, in one transaction.
    Account create(const UserInfo& user, const json& input, uint64_t customer)
    {
        // The transaction spans the constructor as well as save(), so what the constructor reads
        // for its checks and what save() writes belong together.
        conn->begin();
        try {
            Account a(*conn, user, input, customer);
            a.save(*conn, user);
            conn->commit();
            // Loads the contract afresh after the commit, so tests look at stored and inherited
            // values and not at what the input left in memory.
            return Account(*conn, a.getId(), "en", false);
        } catch (...) {
            // Without the rollback the shared connection would stay inside the failed transaction
            // and the next begin() would start from there. The exception goes on to the caller,
            // which checks its type or content.
            conn->rollback();
            throw;
        }
    }

    // Returns the validation errors as JSON, or the text "<no error>" when save() succeeds. It
    // opens no transaction of its own.
    json saveErrors(Account& a, const UserInfo& user)
    {
        return errorsOf([&] { a.save(*conn, user); });
    }

    // Writes only the columns given, always on server 1, and leaves the rest to the table's
    // defaults. Name and comment are placed between quotes unchanged, so they must already be
    // valid inside a literal of the portable dialect.
    uint64_t rawContract(const std::string& name, const std::string& comment, uint64_t customer = 1)
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_NAME, HC_COMMENT, HC_CUSTOMERID, HC_OWNERID, HC_SERVERID) VALUES ('" +
             name + "', '" + comment + "', " + std::to_string(customer) + ", 1, 1)");
        // The id has to be read before the next insert, which would replace it with that of the
        // permission row.
        uint64_t id = conn->lastInsertId();
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
             "CP_OBJECTID, CP_NEG) VALUES (" +
             std::to_string(customer) + ", 2, 0, 1, " + std::to_string(id) + ", 0)");
        return id;
    }

    // Meant for customers with a single user, such as those that newCustomer() has just made; the
    // query sets no order.
    uint64_t mainUserOf(uint64_t customer)
    {
        return number("SELECT U_ID FROM USERS WHERE U_CUSTOMERID=" + std::to_string(customer));
    }
};

// Tells whether a contract sets a value itself instead of taking it from the plan. Fields in a
// group are listed with the group's name in front, as in "logrotate_keepCount".
bool overwritten(const Account& a, const std::string& name)
{
    const auto& list = a.getOverwritten();
    return std::find(list.begin(), list.end(), name) != list.end();
}

} // namespace

TEST_P(Accounts, NullColumnsInheritThePlanAndSetColumnsOverride)
{
    uint64_t id = rawContract("inh", "");
    // Only the plan is attached, so a column that a case doesn't set has no value of the
    // contract's own from this test.
    exec("UPDATE HOSTINGCONTRACTS SET HC_PLANID=1 WHERE HC_ID=" + std::to_string(id));
    struct Case {
        const char* what;
        const char* set;
        std::function<void(const Account&)> check;
    } cases[] = {
        {"PHP NULL takes the plan's FPM", "HC_PHP=NULL",
         [](const Account& a) {
             // NULL and 0 are different answers here: NULL asks the plan, which says FPM, while 0
             // in the next case is a decision of the contract and hides the plan's value.
             EXPECT_EQ(a.getPhp(), "FPM");
             EXPECT_FALSE(overwritten(a, "php"));
         }},
        {"PHP 0 is the contract's own no", "HC_PHP=0",
         [](const Account& a) {
             EXPECT_EQ(a.getPhp(), "no");
             EXPECT_TRUE(overwritten(a, "php"));
         }},
        {"PHP 5 is out of the table: no", "HC_PHP=5", [](const Account& a) { EXPECT_EQ(a.getPhp(), "no"); }},
        {"SSL 3: TLS without management", "HC_SSL=3",
         [](const Account& a) {
             // The column folds two switches into one number: 3 gives TLS alone, 2 gives TLS and
             // its management, and 0 gives neither but still counts as the contract's own choice.
             EXPECT_TRUE(a.getTls());
             EXPECT_FALSE(a.getTlsManagement());
         }},
        {"SSL 2: both", "HC_SSL=2",
         [](const Account& a) {
             EXPECT_TRUE(a.getTls());
             EXPECT_TRUE(a.getTlsManagement());
         }},
        {"SSL 0 still counts as set", "HC_SSL=0", [](const Account& a) { EXPECT_TRUE(overwritten(a, "tls")); }},
        {"rotation type 0 value 7: month", "HC_LR_CONDTYPE=0, HC_LR_CONDVALUE=7",
         [](const Account& a) {
             EXPECT_EQ(a.getRotateMode(), "time");
             EXPECT_EQ(a.getRotateInterval(), "month");
         }},
        {"rotation type 5 value 300: by size", "HC_LR_CONDTYPE=5, HC_LR_CONDVALUE=300",
         [](const Account& a) {
             EXPECT_EQ(a.getRotateMode(), "size");
             EXPECT_EQ(a.getRotateSize(), 300u);
         }},
        {"own keep count overrides the plan's days", "HC_LR_DELTYPE=0, HC_LR_DELVALUE=7",
         [](const Account& a) {
             // The plan deletes by age (30), the contract by number of files (7). The contract's
             // pair replaces both the mode and the value.
             EXPECT_EQ(a.getKeepMode(), "count");
             EXPECT_EQ(a.getKeepCount(), 7u);
             EXPECT_TRUE(overwritten(a, "logrotate_keepCount"));
         }},
        {"webspace NULL is the plan's", "HC_WEBSPACE=NULL", [](const Account& a) { EXPECT_EQ(a.getWebspace(), 1000); }},
        {"webspace set is the contract's", "HC_WEBSPACE=20",
         [](const Account& a) {
             EXPECT_EQ(a.getWebspace(), 20);
             EXPECT_TRUE(overwritten(a, "webspace"));
         }},
    };
    // All cases update the same row and nothing is reset between them: HC_PHP, for example, stays
    // 5 after the third case. Each check must therefore look only at values that its own case
    // sets.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec(std::string("UPDATE HOSTINGCONTRACTS SET ") + c.set + " WHERE HC_ID=" + std::to_string(id));
        Account a(*conn, id, "en", false);
        c.check(a);
    }
}

TEST_P(Accounts, JsonLeavesOutWhatTheLimitsMakeMeaningless)
{
    // Each zero or false switches off a family of keys. No web space removes the web features, no
    // customers removes "resaleable", dns false removes dynDns although it is set to 3, and no
    // mail addresses removes the mailboxes.
    Account a = create(admin, {{"name", "shown"}, {"webspace", 0}, {"customers", 0}, {"subdomains", 5},
                               {"dns", false}, {"dynDns", 3}, {"mailaddrs", 0}},
                       1);
    json j = a;
    for (const char* k : {"webspace", "lac", "ftpAccounts", "cgi", "ssi", "tls", "shell", "sitebuilder", "customers",
                          "resaleable", "dns", "dynDns", "mailaddrs", "mailboxes"})
        EXPECT_FALSE(j.contains(k)) << k;
    EXPECT_EQ(j.at("subdomains"), 5);
    EXPECT_EQ(j.at("name"), "shown");
    // The contract was made without a plan, and asking for one throws instead of returning an
    // empty template.
    EXPECT_THROW(a.getTemplate(), std::runtime_error);
    EXPECT_FALSE(j.contains("overprovisioning"));
}

TEST_P(Accounts, InputRangesAndPatterns)
{
    struct Case {
        const char* what;
        json input;
        json expected;
    } cases[] = {
        {"cronjobs eight nines", {{"cronjobs", 99999999}}, "<no error>"},
        {"cronjobs one more", {{"cronjobs", 100000000}}, {{"cronjobs", "Invalid input"}}},
        {"apps nine nines", {{"apps", 999999999}}, "<no error>"},
        {"-2 for a limit", {{"webspace", -2}}, {{"webspace", "Invalid input"}}},
        {"cpuWeight too high", {{"lac", {{"cpuWeight", 10001}}}}, {{"lac", {{"cpuWeight", "Invalid input"}}}}},
        {"memMax largest", {{"lac", {{"memMax", INT64_MAX}}}}, "<no error>"},
        {"interval is case-sensitive", {{"logrotate", {{"rotateInterval", "Week"}}}},
         {{"logrotate", {{"rotateInterval", "Invalid input"}}}}},
        {"keepCount 0", {{"logrotate", {{"keepCount", 0}}}}, {{"logrotate", {{"keepCount", "Invalid input"}}}}},
        {"name with a dot", {{"name", "a.b"}}, {{"name", "Invalid input"}}},
        {"unknown plan", {{"templateId", 99}}, {{"templateId", "Invalid template or not permitted"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json input = c.input;
        // A valid name is filled in so that the error under test is the only one reported. The
        // case about the name itself brings its own.
        if (!input.contains("name"))
            input["name"] = "valid";
        // Construction alone runs these checks. Nothing is saved, so the cases can share the name
        // "valid" without clashing. Errors mirror the nesting of the input: a bad cpuWeight is
        // reported under "lac".
        EXPECT_EQ(errorsOf([&] { Account(*conn, admin, input, 1); }), c.expected);
    }
}

TEST_P(Accounts, NamesAreUniqueWithoutRegardToCaseAndCompareLiterally)
{
    create(admin, {{"name", "web_1"}}, 1);
    // A taken name raises its own exception type, unlike the field errors below, which errorsOf()
    // returns as JSON.
    EXPECT_THROW(create(admin, {{"name", "web_1"}}, 1), basic_Object::ObjectExistsException);
    // "_" matches only itself.
    EXPECT_NO_THROW(create(admin, {{"name", "webx1"}}, 1));
    EXPECT_EQ(errorsOf([&] { create(admin, {{"name", "Upper"}}, 1); }),
              json({{"name", "Only lower-case letters allowed"}}));
    exec("INSERT INTO ACCOUNTBLACKLIST (BL_NAME) VALUES ('root')");
    // The error for a forbidden name is a plain string and not an object keyed by field.
    EXPECT_EQ(errorsOf([&] { create(admin, {{"name", "root"}}, 1); }), json("Invalid account name (forbidden)"));
}

// Administrator -> reseller R (reseller contract "res1") -> customer C.
TEST_P(Accounts, ResellerTreeLimitsWhatEachLevelMayCreateChangeAndSee)
{
    const uint64_t r = newCustomer(admin, "R-1", "reseller");
    TestCaller rUser(static_cast<uint32_t>(r), static_cast<uint32_t>(mainUserOf(r)), "en", {{1, 7}});
    // The customer is created by the reseller's user, which places C-1 below R-1 in the tree.
    const uint64_t c = newCustomer(rUser, "C-1", "customer");
    TestCaller cUser(static_cast<uint32_t>(c), static_cast<uint32_t>(mainUserOf(c)), "en");

    // These are the amounts that the cases below draw on: 1000 MiB of web space and 10 apps, with
    // no API and no shell above "scponly".
    Account res = create(admin, {{"name", "res1"}, {"customers", 5}, {"webspace", 1000}, {"apps", 10},
                                 {"mailaddrs", 10}, {"mailboxes", 5}, {"api", false}, {"shell", "scponly"}},
                         r);
    // The order matters. The first case succeeds and uses 600 MiB and 4 apps, so the next ones
    // find 1000 - 600 = 400 MiB and 10 - 4 = 6 apps left. The refused cases are rolled back and
    // use up nothing.
    struct Case {
        const char* what;
        json input;
        json expected;
    } creates[] = {
        {"within every limit", {{"name", "cust1"}, {"webspace", 600}, {"apps", 4}}, "<no error>"},
        {"more web space than is left",
         {{"name", "cust2"}, {"webspace", 500}},
         {{"webspace", "Limit exceeded (available: 400 MiB)"}}},
        {"unlimited under a limit", {{"name", "cust3"}, {"apps", -1}}, {{"apps", "Limit exceeded (available: 6)"}}},
        {"a feature the reseller lacks", {{"name", "cust4"}, {"api", true}}, {{"api", "Feature not available"}}},
        {"a higher shell", {{"name", "cust5"}, {"shell", "shell"}}, {{"shell", "Feature not available"}}},
        {"more mailboxes than addresses",
         {{"name", "cust6"}, {"mailaddrs", 2}, {"mailboxes", 3}},
         {{"mailboxes", "The number of mailboxes must not be greater than the number of mail addresses."}}},
    };
    for (const auto& k : creates) {
        SCOPED_TRACE(k.what);
        json input = k.input;
        input["resellerAccount"] = "res1";
        // Ten MiB fits into what is left, so a case about another field doesn't fail on web space
        // as well.
        if (!input.contains("webspace"))
            input["webspace"] = 10;
        EXPECT_EQ(errorsOf([&] { create(rUser, input, c); }), k.expected);
    }
    Account cust1(*conn, cUser, "cust1", "");
    // The link to the reseller's contract is kept twice: as the reseller id of the object and as
    // the root of the contract tree in the table.
    EXPECT_EQ(cust1.getResellerId(), res.getId());
    EXPECT_EQ(number("SELECT HC_RCIDROOT FROM HOSTINGCONTRACTS WHERE HC_NAME='cust1'"), res.getId());

    // What each level may see.
    EXPECT_THROW(Account(*conn, cUser, "res1", ""), basic_Object::NotFoundException);
    // The reseller may open both its own contract and that of its customer, for which it also
    // gives the customer number. To the customer, the contract above looks as if it didn't exist.
    EXPECT_NO_THROW(Account(*conn, rUser, "res1", ""));
    EXPECT_NO_THROW(Account(*conn, rUser, "cust1", "C-1"));
    json seen = Account::search(*conn, rUser, "cust", 0, 5);
    ASSERT_TRUE(seen.is_object());
    // Only cust1 is found, because none of the refused contracts was stored.
    EXPECT_EQ(seen.at("results"), 1);
    EXPECT_EQ(seen.at("data").at(0).at("link"), "/customers/edit/C-1/accounts/edit/cust1");
    // A search without a match returns null and not an object with zero results.
    EXPECT_TRUE(Account::search(*conn, cUser, "res", 0, 5).is_null());

    // What each level may change: the customer only the whitelisted keys.
    cust1.fromJson({{"webspace", 100}, {"comment", "mine"}}, JSON_PARTIAL | JSON_UPDATE);
    // Lowering the web space from 600 to 100 is refused too: the customer may not touch that key
    // at all. The comment in the same update raises no error.
    EXPECT_EQ(saveErrors(cust1, cUser), json({{"webspace", "Value can't be modified"}}));
    // A fresh object is needed, since the refused one still carries the web space change and would
    // fail again.
    Account again(*conn, cUser, "cust1", "");
    again.fromJson({{"comment", "mine"}}, JSON_PARTIAL | JSON_UPDATE);
    EXPECT_EQ(saveErrors(again, cUser), "<no error>");
    Account byReseller(*conn, rUser, "cust1", "C-1");
    byReseller.fromJson({{"webspace", 1001}}, JSON_PARTIAL | JSON_UPDATE);
    byReseller.resellerAccount("res1");
    // The contract's own 600 MiB count as available when it is changed: 400 left plus 600 already
    // held makes 1000, so 1001 is one too many.
    EXPECT_EQ(saveErrors(byReseller, rUser), json({{"webspace", "Limit exceeded (available: 1000 MiB)"}}));
}

TEST_P(Accounts, AResellerLimitChangeReachesDerivedContracts)
{
    const uint64_t r = newCustomer(admin, "R-1", "reseller");
    TestCaller rUser(static_cast<uint32_t>(r), static_cast<uint32_t>(mainUserOf(r)), "en", {{1, 7}});
    const uint64_t c = newCustomer(rUser, "C-1", "customer");
    create(admin, {{"name", "res1"}, {"customers", 5}, {"webspace", 1000}, {"cgi", true}, {"apps", -1}}, r);
    create(rUser, {{"name", "cust1"}, {"resellerAccount", "res1"}, {"webspace", 700}, {"cgi", true}, {"apps", 3}}, c);

    Account res(*conn, "res1", "en");
    // Every new limit is below what cust1 holds: 700 MiB against 500, CGI on against off, and 3
    // apps against 2, where the reseller had no limit before.
    res.fromJson({{"webspace", 500}, {"cgi", false}, {"apps", 2}}, JSON_PARTIAL | JSON_UPDATE);
    conn->begin();
    res.save(*conn, admin);
    conn->commit();

    // Reads the columns directly to show that the values of the derived contract were themselves
    // rewritten, not merely capped when loaded.
    EXPECT_EQ(number("SELECT HC_WEBSPACE FROM HOSTINGCONTRACTS WHERE HC_NAME='cust1'"), 500u);
    EXPECT_EQ(number("SELECT HC_CGI FROM HOSTINGCONTRACTS WHERE HC_NAME='cust1'"), 0u);
    EXPECT_EQ(number("SELECT HC_APPS FROM HOSTINGCONTRACTS WHERE HC_NAME='cust1'"), 2u);
}

TEST_P(Accounts, APlanChangeKeepsTheContractsOwnLogRotation)
{
    // Only the keep count is the contract's own. Web space and PHP come from plan 1, which makes
    // them the values expected to move with the plan.
    Account a = create(admin, {{"name", "rot"}, {"templateId", 1}, {"logrotate", {{"keepCount", 7}}}}, 1);
    EXPECT_EQ(a.getKeepMode(), "count");
    EXPECT_EQ(a.getWebspace(), 1000);
    a.templateId(2);
    conn->begin();
    a.save(*conn, admin);
    conn->commit();
    Account b(*conn, a.getId(), "en", false);
    EXPECT_EQ(b.getTemplate().getName(), "Large");
    EXPECT_TRUE(b.isOverwritten("logrotate_keepCount"));
    // The save must not have copied the old plan's 1000 into the contract; if it had, web space
    // would count as overwritten and stay at 1000 instead of becoming 5000.
    EXPECT_FALSE(b.isOverwritten("webspace"));
    EXPECT_EQ(b.getWebspace(), 5000);
    EXPECT_EQ(b.getPhp(), "FastCGI");
    EXPECT_EQ(b.getKeepMode(), "count");
    EXPECT_EQ(b.getKeepCount(), 7u);
}

TEST_P(Accounts, ConcurrentSavesNeverShareALacNetwork)
{
    // 15 free /30 blocks: twelve contracts from three connections at once
    // make the searches meet.
    std::atomic<int> failures{0};
    // Each thread makes four contracts, each in its own transaction. Thread and loop number are
    // part of the name, so the threads compete for networks but never for names.
    auto worker = [&](int t) {
        // Per-thread driver state is set up before the connection is opened and released after it
        // is closed. The inner block exists for that order: it destroys the connection before
        // threadCleanup() runs.
        driver->threadInit();
        {
            // A connection per thread gives real concurrent transactions; the fixture's connection
            // stays unused until the threads have been joined.
            std::unique_ptr<DB::Connection> own(backend->connect(*driver));
            for (int i = 0; i < 4; ++i) {
                std::string name = "lac" + std::to_string(t) + "x" + std::to_string(i);
                try {
                    own->begin();
                    Account a(*own, admin, json{{"name", name}, {"webserver", "web1"}, {"webspace", 10},
                                               {"lac", {{"enabled", true}}}},
                              1);
                    a.save(*own, admin);
                    own->commit();
                } catch (const std::exception& e) {
                    // Ends the failed transaction so that the thread can go on with its next
                    // contract, and records the reason together with the name.
                    own->rollback();
                    ADD_FAILURE() << name << ": " << e.what();
                    failures.fetch_add(1);
                }
            }
        }
        driver->threadCleanup();
    };
    std::thread a(worker, 0), b(worker, 1), c(worker, 2);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(failures.load(), 0);
    std::unique_ptr<DB::Statement> s(conn->prepare("SELECT LAC_NETWORK, LAC_NETWORK_OFFSET FROM LAC"));
    s->execute();
    std::set<std::string> networks;
    std::set<uint64_t> offsets;
    while (DB::Row* row = s->fetchRow()) {
        networks.insert(row->string("LAC_NETWORK"));
        uint64_t o = row->uint64("LAC_NETWORK_OFFSET");
        offsets.insert(o);
        // A /30 covers four addresses, so a block starts at a multiple of 4. The first block is
        // left out, and 64 would already lie outside the /26.
        EXPECT_EQ(o % 4, 0u);
        EXPECT_GE(o, 4u);
        EXPECT_LT(o, 64u);
    }
    // The sets drop duplicates, so twelve entries mean twelve different blocks. Text and offset
    // are counted separately because they are separate columns.
    EXPECT_EQ(networks.size(), 12u);
    EXPECT_EQ(offsets.size(), 12u);
    Account one(*conn, "lac0x0", "en");
    EXPECT_EQ(one.getPhp(), "FastCGI");
    EXPECT_EQ(one.getLacNetwork(), "10.0.0." + std::to_string(one.getLacNetworkOffset()) + "/30");
}

TEST_P(Accounts, ABlockTakenAfterTheSearchIsSkippedOnClaim)
{
    // Blocks that the search cannot see (their contracts moved to another
    // server) but the server still has in use: every one but offset 60.
    for (int offset = 4; offset <= 56; offset += 4) {
        uint64_t id = rawContract("moved" + std::to_string(offset), "");
        // The contract moves to server 2 while its LAC row below keeps server 1. This difference
        // hides the block from the search but keeps it in use.
        exec("UPDATE HOSTINGCONTRACTS SET HC_SERVERID=2 WHERE HC_ID=" + std::to_string(id));
        exec("INSERT INTO LAC (LAC_CONTRACTID, LAC_ENABLED, LAC_NETWORK, LAC_NETWORK_OFFSET, LAC_SERVERID) VALUES (" +
             std::to_string(id) + ", 1, '10.0.0." + std::to_string(offset) + "/30', " + std::to_string(offset) + ", 1)");
    }
    Account a = create(admin, {{"name", "last"}, {"webserver", "web1"}, {"webspace", 10}, {"lac", {{"enabled", true}}}},
                       1);
    // Getting 60 means that the claim passed over the taken blocks, even though the search offered
    // them as free.
    EXPECT_EQ(a.getLacNetworkOffset(), 60u);
    EXPECT_EQ(a.getLacNetwork(), "10.0.0.60/30");
}

TEST_P(Accounts, LacNeedsAServerThatHasIt)
{
    // The server web2 was set up without LAC. The error names the nested "enabled" key, since that
    // is the input that can't be met.
    EXPECT_EQ(errorsOf([&] {
                  create(admin, {{"name", "nolac"}, {"webserver", "web2"}, {"webspace", 10}, {"lac", {{"enabled", true}}}},
                         1);
              }),
              json({{"lac", {{"enabled", "Feature not supported by webserver"}}}}));
}

TEST_P(Accounts, SearchMatchesPercentUnderscoreAndBackslashLiterally)
{
    // The rows come in pairs: one holds the special character, the other would match only if that
    // character acted as a wildcard or escape. Searching "a_b" must miss "axb", "50%" must miss
    // "500", and "c:\d" must miss "c:dir".
    rawContract("a_b", "x");
    rawContract("axb", "x");
    rawContract("p1", "50%");
    rawContract("p2", "500");
    // A literal of the portable dialect means the same on both drivers.
    rawContract("q1", "c:\\dir");
    rawContract("q2", "c:dir");
    // Confirms that a single backslash was stored, so a wrong search result below can't come from
    // the insert.
    ASSERT_EQ(text("SELECT HC_COMMENT FROM HOSTINGCONTRACTS WHERE HC_NAME='q1'"), "c:\\dir");
    struct Case {
        const char* term;
        std::vector<std::string> names;
    } cases[] = {
        {"a_b", {"a_b"}}, {"_", {"a_b"}}, {"50%", {"p1"}}, {"%", {"p1"}}, {"c:\\d", {"q1"}}, {"\\", {"q1"}},
        {"x", {"a_b", "axb"}},
    };
    // The term "x" finds both rows through their comments, so the search covers more than names.
    // The vectors are compared in order, which makes the order of the results part of the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        json r = Account::search(*conn, admin, c.term, 0, 10);
        // Stops here if nothing was found, because at() on a null value would throw.
        ASSERT_TRUE(r.is_object());
        std::vector<std::string> names;
        for (const auto& item : r.at("data"))
            names.push_back(item.at("text"));
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(r.at("results"), c.names.size());
    }
    EXPECT_TRUE(Account::search(*conn, admin, "zzz", 0, 10).is_null());
}

TEST_P(Accounts, OnlyTheContractsOwnServerFinishesItsDeletion)
{
    uint64_t id = rawContract("gone", "");
    // Marks the contract as deleted and makes it a tree of its own. Left 1 and right 2 leave no
    // room for a contract below it.
    exec("UPDATE HOSTINGCONTRACTS SET HC_DELETED=1, HC_RCIDROOT=" + std::to_string(id) +
         ", HC_RCIDLEFT=1, HC_RCIDRIGHT=2 WHERE HC_ID=" + std::to_string(id));
    // The contract is on server 1, so success reported by server 2 has no effect. Server 1
    // reporting failure keeps the row as well; only its report of success removes it.
    Account::deletionStatus(*conn, 2, {{"name", "gone"}, {"status", true}});
    EXPECT_EQ(number("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME='gone'"), 1u);
    Account::deletionStatus(*conn, 1, {{"name", "gone"}, {"status", false}});
    EXPECT_EQ(number("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME='gone'"), 1u);
    Account::deletionStatus(*conn, 1, {{"name", "gone"}, {"status", true}});
    EXPECT_EQ(number("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_NAME='gone'"), 0u);
    // The permission row that rawContract() wrote has to go with the contract, or it would point
    // at an id that no longer exists.
    EXPECT_EQ(number("SELECT COUNT(*) FROM CUSTOMERPERMISSIONS WHERE CP_OBJECTTYPE=1 AND CP_OBJECTID=" +
                     std::to_string(id)),
              0u);
    // Hostile or malformed answers change nothing and do not crash.
    EXPECT_NO_THROW(Account::deletionStatus(*conn, 1, json::array()));
    EXPECT_NO_THROW(Account::deletionStatus(*conn, 1, {{"other", 1}}));
    // An answer without a name is ignored, but a name of the wrong type raises a JSON exception
    // that the caller has to handle.
    EXPECT_THROW(Account::deletionStatus(*conn, 1, {{"name", 5}, {"status", true}}), json::exception);
}

TEST_P(Accounts, PendingConfigurationWaitsForTheAgentAndItsAnswerClearsIt)
{
    Account a = create(admin, {{"name", "site"}, {"webserver", "web1"}, {"webspace", 10}, {"templateId", 1}}, 1);
    exec("UPDATE HOSTINGCONTRACTS SET HC_SERVERID=1, HC_LOCKED_V3=5, HC_PATH='/srv/site' WHERE HC_NAME='site'");
    // The login of this row is expected as "user" in the document sent to the agent.
    exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE) VALUES (" + std::to_string(a.getId()) +
         ", 'site', 0)");
    std::mutex m;
    std::set<uint64_t> connected;
    std::vector<std::tuple<uint64_t, std::string, json, unsigned>> sent;
    // Stands in for the connection to the agents: it refuses packets for servers that aren't
    // connected and records the others. The return value tells the caller whether the packet was
    // taken. The function refers to local variables, so it has to be removed before the test ends.
    Account::setAgentLink([&](uint64_t server, const QvcpPacket& packet) {
        std::lock_guard<std::mutex> lock(m);
        if (!connected.count(server))
            return false;
        const auto& data = packet.getData();
        sent.emplace_back(server, packet.getCmd(), json::parse(data.begin(), data.end()), packet.getTaskId());
        return true;
    });
    // Agent stopped: the change stays pending.
    Account::checkPendingOperations(*conn, 0, 0, 0, 0);
    EXPECT_TRUE(sent.empty());
    // A value above zero marks the change as pending, and a failed delivery must leave it there.
    EXPECT_GT(number("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='site'"), 0u);
    // The agent logs in again: its report runs the check.
    connected.insert(1);
    // The last argument comes back as the task id of the packet, which links the answer to the
    // report that caused it.
    Account::checkPendingOperations(*conn, 1, 0, 0, 7);
    ASSERT_EQ(sent.size(), 1u);
    // These names refer into the first entry of the list, so they can't be used after
    // sent.clear(). The status is copied into a variable of its own for that reason.
    const auto& [server, cmd, doc, task] = sent[0];
    EXPECT_EQ(server, 1u);
    EXPECT_EQ(cmd, "QV.web.vhostConfig");
    EXPECT_EQ(task, 7u);
    EXPECT_EQ(doc.at("name"), "site");
    EXPECT_EQ(doc.at("user"), "site");
    EXPECT_EQ(doc.at("path"), "/srv/site");
    EXPECT_EQ(doc.at("hasPHP"), 4); // the plan's FPM
    // The maximum age comes from plan 1, since the contract sets no log rotation of its own.
    EXPECT_EQ(doc.at("logrotate"), json({{"interval", 3}, {"compress", true}, {"maxage", 30}}));
    EXPECT_EQ(doc.at("suspended"), false); // HC_LOCKED_V3 5: locked web space, change pending
    const int64_t status = doc.at("updatestatus");
    // The document carries the number stored for the pending change. The agent returns it, which
    // lets an answer be matched to the change it belongs to.
    EXPECT_EQ(number("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='site'"), uint64_t(status));

    // An answer from another server, or for an older document, clears nothing.
    Account::vhostConfigStatus(*conn, 2, {{"name", "site"}, {"status", true}});
    EXPECT_EQ(number("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='site'"), uint64_t(status));
    Account::vhostConfigStatus(*conn, 1, {{"name", "site"}, {"status", true}, {"updatestatus", status - 1}});
    EXPECT_EQ(number("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='site'"), uint64_t(status));
    // The server and number are right, but the agent reports failure, so the change stays pending.
    Account::vhostConfigStatus(*conn, 1, {{"name", "site"}, {"status", false}, {"updatestatus", status}});
    EXPECT_EQ(number("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='site'"), uint64_t(status));
    Account::vhostConfigStatus(*conn, 1, {{"name", "site"}, {"status", true}, {"updatestatus", status}});
    EXPECT_EQ(number("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='site'"), 0u);
    // HC_LOCKED_V3 goes from 5 to 1: the pending part (4) is cleared and the lock (1) stays.
    EXPECT_EQ(number("SELECT HC_LOCKED_V3 FROM HOSTINGCONTRACTS WHERE HC_NAME='site'"), 1u);
    // Nothing is due any more.
    sent.clear();
    Account::checkPendingOperations(*conn, 0, 0, 0, 0);
    EXPECT_TRUE(sent.empty());
    // Malformed answers are refused without writing.
    EXPECT_NO_THROW(Account::vhostConfigStatus(*conn, 1, json::object()));
    // An empty object is ignored, whereas a named answer without a status raises an exception.
    EXPECT_THROW(Account::vhostConfigStatus(*conn, 1, {{"name", "site"}}), json::exception);
    // Removes the function before the variables it refers to go out of scope.
    Account::setAgentLink(nullptr);
}

TEST_P(Accounts, ASuspendedCustomerAboveSuspendsTheWebConfiguration)
{
    const uint64_t r = newCustomer(admin, "R-1", "reseller");
    Account a = create(admin, {{"name", "susp"}, {"webspace", 10}}, r);
    // The document depends on the path: without one it is null, as the last check of this test
    // shows.
    exec("UPDATE HOSTINGCONTRACTS SET HC_PATH='/srv/susp' WHERE HC_NAME='susp'");
    EXPECT_EQ(Account::vhostConfigDocument(*conn, a.getId()).at("suspended"), false);
    // Only the customer's row changes. The contract stays as it was, so the document must look up
    // the customer's lock each time it is built.
    exec("UPDATE CUSTOMERS SET CUST_LOCKED=2 WHERE CUST_ID=" + std::to_string(r));
    EXPECT_EQ(Account::vhostConfigDocument(*conn, a.getId()).at("suspended"), true);
    exec("UPDATE HOSTINGCONTRACTS SET HC_PATH=NULL WHERE HC_NAME='susp'");
    EXPECT_TRUE(Account::vhostConfigDocument(*conn, a.getId()).is_null());
}

// The TEST_P bodies above are only patterns; they run once the suite is instantiated with its
// parameters, which happens here.
QV_ON_BOTH_BACKENDS(Accounts);
