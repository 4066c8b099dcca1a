// Hosting contracts on SQLite and on the private MariaDB server: inheritance
// from the plan, the reseller tree and its limits, LAC networks taken by
// concurrent saves, literal search, counters and views, rights, moves and
// numbering.

#include "Objects/AccountsFixture.h"

#include "server/Objects/Changes/ContractChange.h"

using account_test::Accounts;
using json = nlohmann::json;
using Objects::Account;
using Objects::ContractChange;

namespace {

// Looks a property up in the contract's list of overridden ones by its exact key; a nested setting
// is joined with an underscore, as in "logrotate_keepCount". An entry means that the contract
// holds a value of its own, even when that value is 0 or "no", so the tests use it to tell a set
// value from an inherited one.
bool overwritten(const Account& a, const std::string& name)
{
    const auto& list = a.getOverwritten();
    return std::find(list.begin(), list.end(), name) != list.end();
}

} // namespace

// One row serves all the cases, and nothing resets it between them: a column keeps what an earlier
// case wrote. HC_PHP, for instance, is still 5 while the rotation cases run. A new case must
// therefore set each column that its check depends on instead of counting on NULL.
TEST_P(Accounts, NullColumnsInheritThePlanAndSetColumnsOverride)
{
    // The row is written with SQL and then put on plan 1, so columns can hold values such as
    // HC_PHP=5 that are checked on reading here, not on input.
    uint64_t id = rawContract("inh", "");
    exec("UPDATE HOSTINGCONTRACTS SET HC_PLANID=1 WHERE HC_ID=" + std::to_string(id));
    // The text in "set" goes unquoted into the UPDATE, which lets a case write NULL, a number or
    // several columns at once. The check gets a contract that was loaded after that update.
    struct Case {
        const char* what;
        const char* set;
        std::function<void(const Account&)> check;
    } cases[] = {
        {"PHP NULL takes the plan's FPM", "HC_PHP=NULL",
         [](const Account& a) {
             // NULL and 0 must stay distinct: NULL yields the plan's "FPM" and no entry in the
             // overwritten list, while 0 in the next case yields "no" together with an entry. Code
             // that read NULL as 0 would turn PHP off for contracts that rely on their plan.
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
             // One column carries two settings. 3 gives TLS without management, 2 gives both, and
             // 0 switches both off but is still the contract's own choice, so "tls" counts as
             // overwritten.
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
             // With condition type 0 the value selects a named interval, so 7 comes out as "month"
             // and not as seven of some unit. With type 5 in the next case the value is a plain
             // number and 300 is returned as the size.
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
             // The pair of columns decides both the kind and the amount: type 0 makes the 7 a
             // count of kept files. The mode has to switch along with the number, otherwise the 7
             // would be read in the plan's mode.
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec(std::string("UPDATE HOSTINGCONTRACTS SET ") + c.set + " WHERE HC_ID=" + std::to_string(id));
        // A new object for each case, because the values come from the row as it was at loading.
        // The last argument is false for a live contract; the tests further down pass true to load
        // one that is marked HC_DELETED.
        Account a(*conn, id, "en", false);
        c.check(a);
    }
}

// The wait between manual backups runs from the last backup that was made:
// a failed or cancelled one leaves the user free to try again at once.
TEST_P(Accounts, OnlyAMadeBackupStartsTheWaitForTheNext)
{
    // Five backups and a wait of 60 are the two limits the cases play against each other. The wait
    // counts in minutes: a backup made 10 minutes ago blocks the next, one made 120 minutes ago
    // does not.
    Account a = create(admin, {{"name", "waits"}, {"backup", {{"count", 5}, {"wait", 60}}}}, 1);
    const std::string id = std::to_string(a.getId());
    // Gives a moment in the past as the text the date columns hold. It is built in UTC with
    // gmtime_r, so the stored times do not shift with the time zone of the machine that runs the
    // test.
    const auto minutesAgo = [](int minutes) {
        time_t at = ::time(nullptr) - minutes * 60;
        struct tm t{};
        gmtime_r(&at, &t);
        char buf[32];
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
        return std::string(buf);
    };
    // The cases use status 6 for a backup that was made, 8 for one that failed and 10 for one that
    // was cancelled. The minutes count back from now to the end of the job; its creation is set
    // one minute before that.
    struct Job {
        int status;
        int minutesAgo;
    };
    struct Case {
        const char* what;
        std::vector<Job> jobs;
        bool allowed;
    };
    // In "made two hours ago, then failed" the failure ten minutes ago is passed over and the 120
    // minutes since the made one exceed the wait of 60. In the last case the newest backup is 100
    // minutes old, so the wait is over and the refusal can come from the count of five alone.
    const std::vector<Case> cases = {
        {"no backup yet", {}, true},
        {"a backup made ten minutes ago", {{6, 10}}, false},
        {"a backup that failed ten minutes ago", {{8, 10}}, true},
        {"a backup cancelled ten minutes ago", {{10, 10}}, true},
        {"made two hours ago, then failed", {{6, 120}, {8, 10}}, true},
        {"failed, then made", {{8, 30}, {6, 10}}, false},
        {"the limit of five reached by old backups", {{6, 500}, {6, 400}, {6, 300}, {6, 200}, {6, 100}}, false},
    };
    for (const Case& c : cases) {
        // Jobs of the previous case would count towards the limit and the wait of this one. The
        // contract itself is loaded once and kept, so the answer has to come from the table at the
        // time of the call and not from something read with the contract.
        exec("DELETE FROM BACKUPJOBS");
        for (const Job& j : c.jobs)
            exec("INSERT INTO BACKUPJOBS (BJ_CONTRACTID, BJ_TYPE, BJ_OBJECTID, BJ_OBJECTNAME, BJ_STATUS, BJ_CREATED, "
                 "BJ_FINISHED) VALUES (" + id + ", 1, " + id + ", 'waits', " + std::to_string(j.status) + ", '" +
                 minutesAgo(j.minutesAgo + 1) + "', '" + minutesAgo(j.minutesAgo) + "')");
        // The rows above carry type 1 and the contract's own id as the object, and the question is
        // asked with that same id as the object of a web backup.
        EXPECT_EQ(a.allowBackupCreation(*conn, Objects::Backup::TYPE_WEB, a.getId()), c.allowed) << c.what;
    }
}

TEST_P(Accounts, JsonLeavesOutWhatTheLimitsMakeMeaningless)
{
    // A limit of 0 or a feature that is off also hides what depends on it. dynDns is 3 here but
    // still left out, because dns is false; mailboxes goes with mailaddrs 0, and ftpAccounts, tls,
    // shell and lac go with webspace 0. The subdomains do not hang on the web space and stay.
    Account a = create(admin, {{"name", "shown"}, {"webspace", 0}, {"customers", 0}, {"subdomains", 5},
                               {"dns", false}, {"dynDns", 3}, {"mailaddrs", 0}},
                       1);
    // The plain conversion to JSON works without a connection. It is not the full view that
    // toJson(*conn) builds, which adds servers, traffic and pending deletions.
    json j = a;
    for (const char* k : {"webspace", "lac", "ftpAccounts", "cgi", "ssi", "tls", "shell", "sitebuilder", "customers",
                          "resaleable", "dns", "dynDns", "mailaddrs", "mailboxes"})
        EXPECT_FALSE(j.contains(k)) << k;
    EXPECT_EQ(j.at("subdomains"), 5);
    EXPECT_EQ(j.at("name"), "shown");
    // The contract was created without a plan, and asking for the plan then throws instead of
    // returning an empty one. Callers have to check getTemplateId() for 0 first.
    EXPECT_THROW(a.getTemplate(), std::runtime_error);
    EXPECT_FALSE(j.contains("overprovisioning"));
}

TEST_P(Accounts, InputRangesAndPatterns)
{
    // Errors come back in the shape of the input: a nested key yields a nested error, and a bad
    // list entry yields a list with an object for that entry. "<no error>" stands for input that
    // was accepted.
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
        {"a status that only begins right", {{"status", {{"webspace", "activeX"}}}},
         {{"status", {{"webspace", "Invalid input"}}}}},
        {"a status that only contains one", {{"status", {{"ftp", "unlocked"}}}}, {{"status", {{"ftp", "Invalid input"}}}}},
        {"statistics program out of the list", {{"stats", {{"software", "awstats"}}}},
         {{"stats", {{"software", "Invalid input"}}}}},
        {"a backup plan needs its keep count", {{"backup", {{"plans", {{{"id", 1}}}}}}},
         {{"backup", {{"plans", json::array({{{"keep", "Missing input"}}})}}}}},
        {"a PHP setting with a key of its read form", {{"phpSettings", {{{"name", "memory_limit"}, {"type", "integer"}}}}},
         {{"phpSettings", json::array({{{"type", "Unexpected input"}}})}}},
        {"a PHP value with a second line", {{"phpSettings", {{{"name", "date.timezone"}, {"value", "UTC\n"}}}}},
         {{"phpSettings", json::array({{{"value", "Invalid input"}}})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json input = c.input;
        // The name is filled in so that its absence does not add an error of its own; the case
        // about names brings its own and keeps it.
        if (!input.contains("name"))
            input["name"] = "valid";
        // The contract is built but not saved, so these errors come from reading the input alone.
        // Nothing is stored either, which is why the name "valid" can be used again in case after
        // case.
        EXPECT_EQ(errorsOf([&] { Account(*conn, admin, input, 1); }), c.expected);
    }
}

TEST_P(Accounts, NamesAreUniqueWithoutRegardToCaseAndCompareLiterally)
{
    // The second create with the same name ends in an exception of its own type, unlike the
    // capital letter and the forbidden name below, which come back as input errors.
    create(admin, {{"name", "web_1"}}, 1);
    EXPECT_THROW(create(admin, {{"name", "web_1"}}, 1), basic_Object::ObjectExistsException);
    // "_" matches only itself.
    EXPECT_NO_THROW(create(admin, {{"name", "webx1"}}, 1));
    EXPECT_THROW(create(admin, {{"name", "webx1"}}, 1), basic_Object::ObjectExistsException);
    // A name an older version stored with capitals is taken in any case.
    exec("INSERT INTO HOSTINGCONTRACTS (HC_NAME, HC_CUSTOMERID) VALUES ('OldShop', 1)");
    EXPECT_THROW(create(admin, {{"name", "oldshop"}}, 1), basic_Object::ObjectExistsException);
    // The comparison covers the whole name: "oldshop" collides with the stored "OldShop", but
    // "oldshop2", which merely begins with it, is free.
    EXPECT_NO_THROW(create(admin, {{"name", "oldshop2"}}, 1));
    // Capitals are refused in new names, so a stored name with capitals can come only from a
    // direct insert like the one above. The case-blind comparison is still needed for such rows.
    EXPECT_EQ(errorsOf([&] { create(admin, {{"name", "Upper"}}, 1); }),
              json({{"name", "Only lower-case letters allowed"}}));
    exec("INSERT INTO ACCOUNTBLACKLIST (BL_NAME) VALUES ('root')");
    // A forbidden name gives one plain string as the error and not an object keyed by "name", so
    // code that shows errors has to handle both forms.
    EXPECT_EQ(errorsOf([&] { create(admin, {{"name", "root"}}, 1); }), json("Invalid account name (forbidden)"));
}

// Administrator -> reseller R (reseller contract "res1") -> customer C.
TEST_P(Accounts, ResellerTreeLimitsWhatEachLevelMayCreateChangeAndSee)
{
    // Each level is created by the caller above it: the administrator makes R-1, and R-1's own
    // main user makes C-1. That chain is what later decides who may see and change a contract. The
    // customer's caller is built without the extra permission pair that the reseller's gets.
    const uint64_t r = newCustomer(admin, "R-1", "reseller");
    TestCaller rUser(static_cast<uint32_t>(r), static_cast<uint32_t>(mainUserOf(r)), "en", {{1, 7}});
    const uint64_t c = newCustomer(rUser, "C-1", "customer");
    TestCaller cUser(static_cast<uint32_t>(c), static_cast<uint32_t>(mainUserOf(c)), "en");

    // These limits are the budget for the cases below: 1000 MiB of web space, 10 applications, no
    // API and "scponly" as the highest shell. The customer limit of 5 is what makes this a
    // reseller contract.
    Account res = create(admin, {{"name", "res1"}, {"customers", 5}, {"webspace", 1000}, {"apps", 10},
                                 {"mailaddrs", 10}, {"mailboxes", 5}, {"api", false}, {"shell", "scponly"}},
                         r);
    // The first case has to stay first. It takes 600 of 1000 MiB and 4 of 10 applications, and the
    // next two quote what remains: 400 MiB and 6. Being unlimited is refused too, since -1 cannot
    // fit under a finite limit.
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
        // A web space of 10 fits into the 400 MiB that are left, so cases about something else
        // report their own error and no shortage of space.
        if (!input.contains("webspace"))
            input["webspace"] = 10;
        EXPECT_EQ(errorsOf([&] { create(rUser, input, c); }), k.expected);
    }
    // The same contract is loaded by different callers in different ways: its customer passes an
    // empty customer number, while the reseller has to name "C-1" to reach a contract of that
    // customer.
    Account cust1(*conn, cUser, "cust1", "");
    EXPECT_EQ(cust1.getResellerId(), res.getId());
    // The tree column of a contract below a reseller holds the id of the topmost contract, which
    // here is res1 itself.
    EXPECT_EQ(number("SELECT HC_RCIDROOT FROM HOSTINGCONTRACTS WHERE HC_NAME='cust1'"), res.getId());

    // What each level may see.
    EXPECT_THROW(Account(*conn, cUser, "res1", ""), basic_Object::NotFoundException);
    EXPECT_NO_THROW(Account(*conn, rUser, "res1", ""));
    EXPECT_NO_THROW(Account(*conn, rUser, "cust1", "C-1"));
    // The search follows the same visibility rules as loading. The reseller finds one contract,
    // with a link that leads through the customer it belongs to; the customer searching for "res"
    // gets null, which is also the form of an empty result.
    json seen = Account::search(*conn, rUser, "cust", 0, 5);
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen.at("results"), 1);
    EXPECT_EQ(seen.at("data").at(0).at("link"), "/customers/edit/C-1/accounts/edit/cust1");
    EXPECT_TRUE(Account::search(*conn, cUser, "res", 0, 5).is_null());

    // What each level may change: the customer only the whitelisted keys.
    cust1.fromJson({{"webspace", 100}, {"comment", "mine"}}, JSON_PARTIAL | JSON_UPDATE);
    // One forbidden key refuses the save, although the comment next to it would have been allowed.
    // The object still holds the refused web space afterwards, so the permitted change is tried on
    // a freshly loaded one.
    EXPECT_EQ(saveErrors(cust1, cUser), json({{"webspace", "Value can't be modified"}}));
    Account again(*conn, cUser, "cust1", "");
    again.fromJson({{"comment", "mine"}}, JSON_PARTIAL | JSON_UPDATE);
    EXPECT_EQ(saveErrors(again, cUser), "<no error>");
    Account byReseller(*conn, rUser, "cust1", "C-1");
    // The contract's own share is not counted against it when it is changed. At creation 600 MiB
    // left 400 for others, but for cust1 itself the full 1000 is available because no other
    // contract uses any; 1001 is therefore the first value to fail.
    byReseller.fromJson({{"webspace", 1001}}, JSON_PARTIAL | JSON_UPDATE);
    byReseller.resellerAccount("res1");
    EXPECT_EQ(saveErrors(byReseller, rUser), json({{"webspace", "Limit exceeded (available: 1000 MiB)"}}));
}

// A contract at the top that gains web space, mail or databases needs a
// server for each, named by the input, permitted to the acting customer,
// and for web space one whose agent is there to take it.
TEST_P(Accounts, AContractGainingAServiceNeedsAPermittedServer)
{
    // This server exists but is not permitted to the acting customer. The case below gets an error
    // at "dbserver" for it, whereas the name of a server that does not exist at all ends saving
    // with an exception further down.
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (3, 'foreign')");
    // The position of a case gives its contract name, and the checks after the loop rely on that:
    // gain1 to gain5 must be the refused ones, gain6 the one with mail and gain7 the one with web
    // space and databases. Insert new cases with that in mind.
    struct Case {
        const char* what;
        json input;
        json expected;
    } cases[] = {
        {"web space without a server", {{"webspace", 10}}, {{"webserver", "Missing input"}}},
        {"web space on a server without its agent",
         {{"webspace", 10}, {"webserver", "web2"}},
         {{"webserver", "Webserver offline"}}},
        {"mail without a server",
         {{"mailaddrs", 5}},
         {{"mailserver", "Missing input"}, {"mailaddrs", "No server selected"}}},
        {"databases without a server",
         {{"databases", 2}},
         {{"dbserver", "Missing input"}, {"databases", "No server selected"}}},
        {"a server of another customer",
         {{"databases", 2}, {"dbserver", "foreign"}},
         {{"dbserver", "Object not found or not authorised for it"}}},
        {"mail needs no agent", {{"mailaddrs", 5}, {"mailserver", "web2"}}, "<no error>"},
        {"everything at once",
         {{"webspace", 10}, {"webserver", "web1"}, {"databases", 1}, {"dbserver", "web2"}},
         "<no error>"},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string name = "gain" + std::to_string(++n);
        // Null for all three servers leaves the new contract with none, so the service and its
        // server are both gained by the edit that follows and not by the creation.
        create(admin, {{"name", name}, {"webserver", nullptr}, {"mailserver", nullptr}, {"dbserver", nullptr}}, 1);
        Account a(*conn, name, "en");
        a.edit(k.input);
        // The commit follows a refused save as well. Anything such a save had written before it
        // found the error would stay in the database and show up in the check of gain1 to gain5.
        DB::Transaction guard(*conn);
        EXPECT_EQ(saveErrors(a, admin), k.expected);
        guard.commit();
    }
    // web2 has no agent connected and still takes the mail, because web space alone asks for one.
    // The web server column stays NULL, which text() returns as "<null>": a contract gets servers
    // just for the services it gains.
    EXPECT_EQ(text("SELECT HC_MAILSERVERID FROM HOSTINGCONTRACTS WHERE HC_NAME='gain6'"), "2");
    EXPECT_EQ(text("SELECT HC_SERVERID FROM HOSTINGCONTRACTS WHERE HC_NAME='gain6'"), "<null>");
    EXPECT_EQ(text("SELECT HC_SERVERID FROM HOSTINGCONTRACTS WHERE HC_NAME='gain7'"), "1");
    EXPECT_EQ(text("SELECT HC_DBSERVERID FROM HOSTINGCONTRACTS WHERE HC_NAME='gain7'"), "2");
    // The web space brought the system user, and the configuration is due.
    EXPECT_EQ(text("SELECT AC_SERVERID FROM ACCOUNTS WHERE AC_LOGIN='gain7' AND AC_TYPE=0"), "1");
    // A status other than 0 marks the contract's configuration as still to be written out.
    EXPECT_GT(number("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='gain7'"), 0u);
    // NULL counts as 0 and server ids are positive, so a sum of 0 proves in one query that none of
    // the three columns was filled.
    for (const char* name : {"gain1", "gain2", "gain3", "gain4", "gain5"})
        EXPECT_EQ(text(std::string("SELECT COALESCE(HC_SERVERID, 0) + COALESCE(HC_MAILSERVERID, 0) + "
                                   "COALESCE(HC_DBSERVERID, 0) FROM HOSTINGCONTRACTS WHERE HC_NAME='") +
                       name + "'"),
                  "0")
            << name;

    // A server that does not exist ends saving.
    Account missing(*conn, "gain1", "en");
    missing.edit({{"webspace", 10}, {"webserver", "nosuch"}});
    EXPECT_THROW(missing.save(*conn, admin), basic_Object::NotFoundException);
    // Once it has web space on a server, naming another one moves nothing.
    Account settled(*conn, "gain7", "en");
    // The new server name is ignored without an error, while the web space in the same input is
    // saved. web2 has no agent and would be refused if the name were still looked at.
    settled.edit({{"webserver", "web2"}, {"webspace", 20}});
    DB::Transaction guard(*conn);
    EXPECT_EQ(saveErrors(settled, admin), "<no error>");
    guard.commit();
    EXPECT_EQ(text("SELECT HC_SERVERID FROM HOSTINGCONTRACTS WHERE HC_NAME='gain7'"), "1");
}

// A reseller contract that gains a service hands its server down to the
// contracts inside its interval that have none; a new contract below it
// needs the agent of the reseller's web server.
TEST_P(Accounts, AResellerHandsANewServerDownToItsContracts)
{
    const uint64_t r = newCustomer(admin, "R-1", "reseller");
    TestCaller rUser(static_cast<uint32_t>(r), static_cast<uint32_t>(mainUserOf(r)), "en", {{1, 7}});
    const uint64_t c = newCustomer(rUser, "C-1", "customer");
    // Both reseller contracts belong to the same customer. That makes "other", below res2, the
    // control: handing a server down by customer instead of by tree interval would reach it too.
    create(admin, {{"name", "res1"}, {"customers", 5}, {"webspace", 1000}, {"mailserver", nullptr}}, r);
    create(admin, {{"name", "res2"}, {"customers", 5}, {"webspace", 1000}, {"mailserver", nullptr}}, r);
    create(rUser, {{"name", "plain"}, {"resellerAccount", "res1"}, {"webspace", 10}}, c);
    create(rUser, {{"name", "own"}, {"resellerAccount", "res1"}, {"webspace", 10}}, c);
    create(rUser, {{"name", "other"}, {"resellerAccount", "res2"}, {"webspace", 10}}, c);
    // "own" already has mail server 1 before the reseller gains one, so it shows that a server
    // which is already set is left alone.
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAILSERVERID=1 WHERE HC_NAME='own'");
    // The input for "plain" named no web server. It has one because a contract below a reseller
    // takes the reseller's when it is created with web space.
    EXPECT_EQ(text("SELECT HC_SERVERID FROM HOSTINGCONTRACTS WHERE HC_NAME='plain'"), "1") << "the reseller's";

    Account res(*conn, "res1", "en");
    // Going from no mail addresses to 100 is what makes this a gained service, and the mail server
    // is needed with it in the same edit.
    res.edit({{"mailaddrs", 100}, {"mailserver", "web2"}});
    DB::Transaction guard(*conn);
    EXPECT_EQ(saveErrors(res, admin), "<no error>");
    guard.commit();
    EXPECT_EQ(text("SELECT HC_MAILSERVERID FROM HOSTINGCONTRACTS WHERE HC_NAME='res1'"), "2");
    // Of the three contracts just "plain" changes: it lies inside res1's interval and had no mail
    // server. "own" keeps 1 and "other" keeps NULL.
    EXPECT_EQ(text("SELECT HC_MAILSERVERID FROM HOSTINGCONTRACTS WHERE HC_NAME='plain'"), "2");
    EXPECT_EQ(text("SELECT HC_MAILSERVERID FROM HOSTINGCONTRACTS WHERE HC_NAME='own'"), "1");
    EXPECT_EQ(text("SELECT HC_MAILSERVERID FROM HOSTINGCONTRACTS WHERE HC_NAME='other'"), "<null>");

    // The reseller's web server without its agent: nothing new below it.
    exec("UPDATE HOSTINGCONTRACTS SET HC_SERVERID=2 WHERE HC_NAME='res2'");
    // The input does not mention a web server, so the refusal is attached to "resellerAccount",
    // the key through which the unreachable server was chosen.
    EXPECT_EQ(errorsOf([&] {
                  create(rUser, {{"name", "late"}, {"resellerAccount", "res2"}, {"webspace", 10}}, c);
              }),
              json({{"resellerAccount", "Webserver offline"}}));
}

// What a reseller contract loses reaches the plans and contracts below it:
// a limit dropped to 0 or a feature switched off is taken from the derived
// plans, and a derived contract that set it itself follows its plan again;
// a lowered shell comes down only where it was higher; anything else, a
// raise included, leaves them as they were.
TEST_P(Accounts, AResellerLossReachesDerivedPlansAndContracts)
{
    const uint64_t r = newCustomer(admin, "R-1", "reseller");
    TestCaller rUser(static_cast<uint32_t>(r), static_cast<uint32_t>(mainUserOf(r)), "en", {{1, 7}});
    const uint64_t c = newCustomer(rUser, "C-1", "customer");
    // The state before a loss, from which each case lists its differences. Strings are raw column
    // values and the others are what the objects report. Shell codes rank upwards: 0 is "no", 1
    // "scponly", 2 "shell" and 3 "webShell".
    const json before = {{"plan", {{"apps", "5"}, {"api", "1"}, {"shell", "3"}, {"ssl", "2"}, {"webspace", "100"}}},
                         {"low", {{"shell", "0"}}},
                         {"follows", {{"apps", 5}, {"api", true}, {"shell", "webShell"}}},
                         {"own",
                          {{"HC_APPS", "4"},
                           {"HC_API", "1"},
                           {"HC_SHELLACCESS", "2"},
                           {"HC_SSL", "2"},
                           {"HC_WEBSPACE", "50"},
                           {"apps", 4},
                           {"shell", "shell"}}},
                         {"bare", {{"HC_APPS", "2"}, {"HC_API", "1"}, {"HC_SHELLACCESS", "2"}, {"apps", 2}, {"shell", "shell"}}}};
    // The expected part is laid over "before" as a JSON merge patch, where a null deletes the key.
    // A column that becomes NULL is therefore written as the string "<null>", the same text that
    // the query helper returns for it.
    struct Case {
        const char* what;
        json change;
        json expected; // merged over before
    } cases[] = {
        {"a limit dropped to 0",
         {{"apps", 0}},
         {{"plan", {{"apps", "0"}}},
          {"follows", {{"apps", 0}}},
          {"own", {{"HC_APPS", "<null>"}, {"apps", 0}}},
          {"bare", {{"HC_APPS", "<null>"}, {"apps", 0}}}}},
        {"features switched off",
         {{"api", false}, {"tlsManagement", false}},
         {{"plan", {{"api", "0"}, {"ssl", "1"}}},
          {"follows", {{"api", false}}},
          {"own", {{"HC_API", "<null>"}, {"HC_SSL", "1"}}},
          {"bare", {{"HC_API", "<null>"}}}}},
        {"a lowered shell",
         {{"shell", "scponly"}},
         {{"plan", {{"shell", "1"}}},
          {"follows", {{"shell", "scponly"}}},
          {"own", {{"HC_SHELLACCESS", "<null>"}, {"shell", "scponly"}}},
          {"bare", {{"HC_SHELLACCESS", "<null>"}, {"shell", "no"}}}}},
        {"a limit lowered but not to 0", {{"apps", 11}}, json::object()},
        {"limits raised", {{"apps", 20}, {"databases", 10}, {"webspace", 2000}}, json::object()},
    };
    // Nothing is cleared between cases, so the number keeps them apart: case 2 uses res2, own2 and
    // so on with plans 20 and 21. Starting at 10 also avoids the plans 1 and 2 that other tests
    // here use.
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string i = std::to_string(++n);
        const std::string planId = std::to_string(10 * n), lowId = std::to_string(10 * n + 1);
        // Twelve applications leave room for the contracts below: 5 through the plan, 4 in "own"
        // and 2 in "bare" make 11. The later case that lowers the limit to 11 thus stays just at
        // that sum.
        create(admin, {{"name", "res" + i}, {"customers", 5}, {"webspace", 1000},
                       {"apps", 12}, {"databases", 5}, {"api", true}, {"tls", true}, {"tlsManagement", true},
                       {"shell", "webShell"}},
               r);
        // This plan holds a value for each thing that a case takes away: 5 applications, API,
        // shell 3 and SSL 2. The second plan starts with shell 0, so lowering the shell to 1 must
        // not raise it.
        exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_WEBSPACE, HP_APPS, HP_API, HP_SHELLACCESS, "
             "HP_SSL, HP_DATABASES) VALUES (" + planId + ", 'Derived " + i + "', " + std::to_string(r) +
             ", 100, 5, 1, 3, 2, 2)");
        exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_WEBSPACE, HP_SHELLACCESS) VALUES (" + lowId +
             ", 'Low " + i + "', " + std::to_string(r) + ", 100, 0)");
        // "follows" sets nothing itself and shows what the plan passes on, while "own" sets values
        // over the same plan. Together they separate a changed plan from a changed contract.
        create(rUser, {{"name", "follows" + i}, {"resellerAccount", "res" + i}, {"templateId", 10 * n}}, c);
        create(rUser, {{"name", "own" + i}, {"resellerAccount", "res" + i}, {"templateId", 10 * n}, {"apps", 4},
                       {"api", true}, {"shell", "shell"}, {"webspace", 50}, {"tls", true}, {"tlsManagement", true}},
               c);
        create(rUser, {{"name", "low" + i}, {"resellerAccount", "res" + i}, {"templateId", 10 * n + 1}}, c);
        // Without a plan a contract that follows nothing holds the initial
        // values.
        create(rUser, {{"name", "bare" + i}, {"resellerAccount", "res" + i}, {"apps", 2}, {"api", true},
                       {"shell", "shell"}, {"webspace", 10}},
               c);
        // A contract on its way out is given nothing and taken nothing.
        create(rUser, {{"name", "gone" + i}, {"resellerAccount", "res" + i}, {"templateId", 10 * n + 1}}, c);
        // The mark is set after the contract was created, with SQL, so it is a regular member of
        // the tree apart from being deleted.
        exec("UPDATE HOSTINGCONTRACTS SET HC_DELETED=1 WHERE HC_NAME='gone" + i + "'");

        Account res(*conn, "res" + i, "en");
        res.fromJson(k.change, JSON_PARTIAL | JSON_UPDATE);
        // The request allows overprovisioning: a derived contract may lose
        // what it holds itself (without, see the next test).
        res.overprovisioning(true);
        DB::Transaction guard(*conn);
        // A refused save ends the whole test here, because the comparison below would then
        // describe a state in which nothing was passed down.
        ASSERT_EQ(saveErrors(res, admin), "<no error>");
        guard.commit();

        auto plan = [&](const char* column, const std::string& id) {
            return text(std::string("SELECT ") + column + " FROM HOSTINGPLANS WHERE HP_ID=" + id);
        };
        auto column = [&](const char* name, const char* contract) {
            return text(std::string("SELECT ") + name + " FROM HOSTINGCONTRACTS WHERE HC_NAME='" + contract + i + "'");
        };
        auto own = [&](const char* name) { return column(name, "own"); };
        auto bare = [&](const char* name) { return column(name, "bare"); };
        // Loaded after the commit, so that the effective values can be held against the raw
        // columns. "<null>" in HC_APPS next to 0 from getApps() shows that the contract really
        // follows its plan and was not given a 0 of its own.
        const Account follows(*conn, "follows" + i, "en"), mine(*conn, "own" + i, "en"), planless(*conn, "bare" + i, "en");
        const json state = {
            {"plan",
             {{"apps", plan("HP_APPS", planId)},
              {"api", plan("HP_API", planId)},
              {"shell", plan("HP_SHELLACCESS", planId)},
              {"ssl", plan("HP_SSL", planId)},
              {"webspace", plan("HP_WEBSPACE", planId)}}},
            {"low", {{"shell", plan("HP_SHELLACCESS", lowId)}}},
            {"follows", {{"apps", follows.getApps()}, {"api", follows.getApi()}, {"shell", follows.getShell()}}},
            {"own",
             {{"HC_APPS", own("HC_APPS")},
              {"HC_API", own("HC_API")},
              {"HC_SHELLACCESS", own("HC_SHELLACCESS")},
              {"HC_SSL", own("HC_SSL")},
              {"HC_WEBSPACE", own("HC_WEBSPACE")},
              {"apps", mine.getApps()},
              {"shell", mine.getShell()}}},
            {"bare",
             {{"HC_APPS", bare("HC_APPS")},
              {"HC_API", bare("HC_API")},
              {"HC_SHELLACCESS", bare("HC_SHELLACCESS")},
              {"apps", planless.getApps()},
              {"shell", planless.getShell()}}}};
        // The base is copied for each case, since the patch changes its target and would otherwise
        // carry one case's losses into the next.
        json expected = before;
        expected.merge_patch(k.expected);
        EXPECT_EQ(state, expected);
        EXPECT_EQ(mine.getTlsManagement(), state["own"]["HC_SSL"] == "2");
        // Databases are not lost in any case. The value stays the plan's 2 even where the
        // reseller's own limit goes up from 5 to 10, which shows that a raise is not passed down.
        EXPECT_EQ(mine.getDatabases(), 2);
    }
}

// Without overprovisioning a reseller cannot take away what a derived
// contract holds itself, and nothing of the attempt stays; a plan that a
// contract below another reseller also uses cannot be changed for one of
// them.
TEST_P(Accounts, AResellerLossThatWouldBreakDerivedContractsIsRefused)
{
    const uint64_t r = newCustomer(admin, "R-1", "reseller");
    TestCaller rUser(static_cast<uint32_t>(r), static_cast<uint32_t>(mainUserOf(r)), "en", {{1, 7}});
    const uint64_t c = newCustomer(rUser, "C-1", "customer");
    create(admin, {{"name", "res1"}, {"customers", 5}, {"webspace", 1000}, {"apps", 10}}, r);
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_WEBSPACE, HP_APPS) VALUES (10, 'Derived', " +
         std::to_string(r) + ", 100, 5)");
    // The 4 is set by the contract itself, above a plan that already gives 5. This own value is
    // what the reseller may not take away unless the request allows overprovisioning.
    create(rUser, {{"name", "own1"}, {"resellerAccount", "res1"}, {"templateId", 10}, {"apps", 4}}, c);

    // Loads the reseller contract again for each attempt, so a refused change does not linger in
    // the object, and leaves overprovisioning unset. The rollback comes after the errors were
    // collected and drops whatever the attempt had written to the plan or the contracts.
    auto dropApps = [&] {
        Account res(*conn, "res1", "en");
        res.apps(0);
        DB::Transaction guard(*conn);
        json errors = saveErrors(res, admin);
        guard.rollback();
        return errors;
    };
    // The refusal is structured: it lists contracts under "exceeded", each with the names of the
    // properties concerned, so a caller can show what stands in the way.
    EXPECT_EQ(dropApps(), json({{"exceeded", {{{"account", "res1"}, {"properties", {"apps"}}}}}}));
    EXPECT_EQ(number("SELECT HC_APPS FROM HOSTINGCONTRACTS WHERE HC_NAME='res1'"), 10u);
    EXPECT_EQ(number("SELECT HP_APPS FROM HOSTINGPLANS WHERE HP_ID=10"), 5u);
    EXPECT_EQ(number("SELECT HC_APPS FROM HOSTINGCONTRACTS WHERE HC_NAME='own1'"), 4u);

    // The same plan under a second reseller contract of that customer.
    create(admin, {{"name", "res2"}, {"customers", 5}, {"webspace", 1000}, {"apps", 10}}, r);
    // "other1" uses plan 10 below res2, whose own limit stays at 10. Setting the plan to 0 for
    // res1 would take the applications from a contract that res1 has no say over, so the answer
    // changes to this general refusal.
    create(rUser, {{"name", "other1"}, {"resellerAccount", "res2"}, {"templateId", 10}}, c);
    EXPECT_EQ(dropApps(), "Unresolvable permission problem.");
    EXPECT_EQ(number("SELECT HP_APPS FROM HOSTINGPLANS WHERE HP_ID=10"), 5u);
}

// A plan of reseller contracts that loses a feature takes it from the plans
// and contracts below each of its contracts, as a reseller contract does.
TEST_P(Accounts, AResellerPlanLossReachesTheContractsBelowItsContracts)
{
    const uint64_t r = newCustomer(admin, "R-1", "reseller");
    TestCaller rUser(static_cast<uint32_t>(r), static_cast<uint32_t>(mainUserOf(r)), "en", {{1, 7}});
    const uint64_t c = newCustomer(rUser, "C-1", "customer");
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_MAXCUSTOMERS, HP_WEBSPACE, HP_API, HP_APPS) "
         "VALUES (5, 'Reseller', 1, 5, 1000, 1, 10)");
    // res1 sets nothing itself and is a reseller contract purely through the plan's customer limit
    // of 5. A change to plan 5 is therefore a change to res1, although no column of res1 is
    // touched.
    create(admin, {{"name", "res1"}, {"templateId", 5}}, r);
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_WEBSPACE, HP_API, HP_APPS) VALUES (10, "
         "'Derived', " + std::to_string(r) + ", 100, 1, 5)");
    create(rUser, {{"name", "cust1"}, {"resellerAccount", "res1"}, {"templateId", 10}, {"api", true}}, c);
    // Makes sure that the contract holds the 1 itself before the plan loses the feature. Without
    // this the NULL found later would prove nothing.
    EXPECT_EQ(text("SELECT HC_API FROM HOSTINGCONTRACTS WHERE HC_NAME='cust1'"), "1");

    // One save mixes a loss and a raise: the API goes and the web space rises from 1000 to 2000.
    // The loss has to travel down to plan 10 and cust1, while the raise stays with plan 5.
    Objects::Template plan(*conn, admin, 5, false);
    plan.api(false);
    plan.webspace(2000);
    DB::Transaction guard(*conn);
    ASSERT_EQ(errorsOf([&] { plan.save(*conn, admin); }), "<no error>");
    guard.commit();
    EXPECT_EQ(text("SELECT HP_API FROM HOSTINGPLANS WHERE HP_ID=5"), "0");
    EXPECT_EQ(text("SELECT HP_WEBSPACE FROM HOSTINGPLANS WHERE HP_ID=5"), "2000");
    EXPECT_EQ(text("SELECT HP_API FROM HOSTINGPLANS WHERE HP_ID=10"), "0");
    EXPECT_EQ(text("SELECT HP_APPS FROM HOSTINGPLANS WHERE HP_ID=10"), "5");
    EXPECT_EQ(text("SELECT HC_API FROM HOSTINGCONTRACTS WHERE HC_NAME='cust1'"), "<null>");
    EXPECT_FALSE(Account(*conn, "cust1", "en").getApi());
    // Two entries for one save: plan 5, which was edited, and plan 10, which was changed along
    // with it.
    EXPECT_EQ(number("SELECT COUNT(*) FROM LOG WHERE LOG_MESSAGE='Hosting template edited'"), 2u);

    // Giving a plan a feature is checked against what the caller may give:
    // the provider may give API access, not a web space without a web
    // server of its own.
    Objects::Template grant(*conn, admin, 10, false);
    grant.api(true);
    EXPECT_EQ(errorsOf([&] { grant.save(*conn, admin); }), "<no error>");
    EXPECT_EQ(text("SELECT HP_API FROM HOSTINGPLANS WHERE HP_ID=10"), "1");
    // A plan with no web space of its own, so that setting 100 counts as giving it a feature it
    // did not have. Plan 10 could not show this, as it already has web space.
    exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID) VALUES (11, 'Bare', " + std::to_string(r) + ")");
    Objects::Template web(*conn, admin, 11, false);
    web.webspace(100);
    EXPECT_EQ(errorsOf([&] { web.save(*conn, admin); }), json({{"webspace", "Feature not available"}}));
    Objects::Template lac(*conn, admin, 10, false);
    lac.lac_enabled(true);
    EXPECT_EQ(errorsOf([&] { lac.save(*conn, admin); }),
              json({{"lac", {{"enabled", "LAC not yet available with templates"}}}}));
}

TEST_P(Accounts, APlanChangeKeepsTheContractsOwnLogRotation)
{
    // Keeping seven files is the contract's own setting, whereas the web space of 1000 comes from
    // plan 1. The plan change below has to leave the first alone and replace the second.
    Account a = create(admin, {{"name", "rot"}, {"templateId", 1}, {"logrotate", {{"keepCount", 7}}}}, 1);
    EXPECT_EQ(a.getKeepMode(), "count");
    EXPECT_EQ(a.getWebspace(), 1000);
    a.templateId(2);
    DB::Transaction guard(*conn);
    a.save(*conn, admin);
    guard.commit();
    // Reloaded by id so that the checks see what was stored and joined with the new plan, not what
    // the edited object still remembers.
    Account b(*conn, a.getId(), "en", false);
    EXPECT_EQ(b.getTemplate().getName(), "Large");
    // The own setting survives as an override with its mode and its count of 7. The web space is
    // not overridden and moves from 1000 to the new plan's 5000, and PHP becomes "FastCGI" in the
    // same way.
    EXPECT_TRUE(b.isOverwritten("logrotate_keepCount"));
    EXPECT_FALSE(b.isOverwritten("webspace"));
    EXPECT_EQ(b.getWebspace(), 5000);
    EXPECT_EQ(b.getPhp(), "FastCGI");
    EXPECT_EQ(b.getKeepMode(), "count");
    EXPECT_EQ(b.getKeepCount(), 7u);
}

// An edited plan's hourly mail limit goes to the mailboxes of its live
// contracts through their mail servers' agents; without the agent the
// change fails and the mailbox keeps what it had.
TEST_P(Accounts, APlansChangedMailLimitGoesToTheMailboxesOfItsContracts)
{
    // Three contracts on plan 1: a live one with mail, one without a mail server and one marked
    // deleted. The order in which the packets appear further down depends on these contracts too.
    const uint64_t mail = create(admin, {{"name", "mail1"}, {"templateId", 1}}, 1).getId();
    create(admin, {{"name", "nomail"}, {"templateId", 1}, {"mailaddrs", 0}, {"mailserver", nullptr}}, 1);
    const uint64_t gone = create(admin, {{"name", "gone"}, {"templateId", 1}}, 1).getId();
    exec("UPDATE HOSTINGCONTRACTS SET HC_DELETED=1 WHERE HC_ID=" + std::to_string(gone));
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED, MS_FOUND, MS_OUTBOUND_LIMIT) VALUES (1, 1, 1, 1, 1)");
    // In sync but for the policy entry, which the mail server must get.
    auto mailbox = [&](uint64_t contract, const char* name) {
        exec("INSERT INTO MAILBOXES (MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_STATUS, MB_TYPE) VALUES "
             "(1, " + std::to_string(contract) + ", '" + name + "', 'example.org', 17, 1)");
    };
    // At first the deleted contract has the sole mailbox, so the change of the mail limit below
    // must succeed without finding a mailbox to update.
    mailbox(gone, "old");

    // The two templates differ in what they change: "other" touches CGI, "plan" the hourly mail
    // limit. Neither is saved; the change is read from the object that is handed over.
    Objects::Template other(*conn, admin, 1, false);
    other.cgi(true);
    EXPECT_NO_THROW(ContractChange::templateChanged(*conn, other));
    Objects::Template plan(*conn, admin, 1, false);
    plan.limitPerHour(50);
    // A deleted contract's mailboxes wait for their removal, and a contract
    // without a mail server has none.
    EXPECT_NO_THROW(ContractChange::templateChanged(*conn, plan));
    mailbox(mail, "info");
    EXPECT_NO_THROW(ContractChange::templateChanged(*conn, other));
    // Everything the earlier calls sent is read and thrown away, so the packets collected below
    // belong to the one call that changes the mail limit.
    agentLink.peerDrain();
    agentLink.received.clear();
    EXPECT_NO_THROW(ContractChange::templateChanged(*conn, plan));
    // The mail server's agent gets the mailbox's new policy entry; the row
    // waits for its answer.
    agentLink.peerDrain();
    std::vector<std::string> sent;
    qvcptest::WirePacket p;
    // Takes packets until the buffer holds no complete one. Each entry is the command, a blank and
    // the mail address; a packet without an address leaves the trailing blank that the expected
    // list shows.
    while (qvcptest::takePacket(agentLink.received, p))
        sent.push_back(p.cmd + " " + json::parse(p.data).value("mail", ""));
    // Each live contract's work still due goes out with it (here the
    // system users that were never confirmed), the deleted one's not.
    EXPECT_EQ(sent, (std::vector<std::string>{"QV.web.addAccount ", "policy.set info@example.org",
                                              "QV.web.addAccount "}));
    EXPECT_EQ(text("SELECT MB_STATUS FROM MAILBOXES WHERE MB_NAME='info'"), "17");
    // Without its agent the check fails and nothing is lost.
    Objects::Server::disconnect(agentLink.conn);
    // The mailbox still needs the new entry delivered, and without a connection that cannot
    // happen. The failure is an exception, so the caller's transaction can be undone instead of
    // storing a limit that the mail server does not apply.
    EXPECT_THROW(ContractChange::templateChanged(*conn, plan), basic_Object::NotAvailableException);
}

TEST_P(Accounts, ConcurrentSavesNeverShareALacNetwork)
{
    // 15 free /30 blocks: twelve contracts from three connections at once
    // make the searches meet.
    std::atomic<int> failures{0};
    // Each thread registers with the database driver, opens a connection of its own and signs off
    // at the end. The inner block makes sure the connection is closed before threadCleanup() runs,
    // since closing it still needs the driver's state for this thread.
    auto worker = [&](int t) {
        driver->threadInit();
        {
            std::unique_ptr<DB::Connection> own(backend->connect(*driver));
            for (int i = 0; i < 4; ++i) {
                std::string name = "lac" + std::to_string(t) + "x" + std::to_string(i);
                // An exception that left the thread function would end the whole process. Here it
                // becomes a test failure that names the contract, and the loop goes on with the
                // next one.
                try {
                    // The search for a free network and the claim on it happen inside this
                    // transaction. A separate one per contract lets the three connections overlap
                    // between search and commit, which is the situation under test.
                    DB::Transaction guard(*own);
                    Account a(*own, admin, json{{"name", name}, {"webserver", "web1"}, {"webspace", 10},
                                               {"lac", {{"enabled", true}}}},
                              1);
                    a.save(*own, admin);
                    guard.commit();
                } catch (const std::exception& e) {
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
    auto s = conn->prepare("SELECT LAC_NETWORK, LAC_NETWORK_OFFSET FROM LAC");
    s->execute();
    std::set<std::string> networks;
    std::set<uint64_t> offsets;
    // A /30 block has four addresses, so offsets must be multiples of 4. The allowed range from 4
    // up to 60 gives (60 - 4) / 4 + 1 = 15 blocks; offset 0 is not handed out.
    while (DB::Row* row = s->fetchRow()) {
        networks.insert(row->string("LAC_NETWORK"));
        uint64_t o = row->uint64("LAC_NETWORK_OFFSET");
        offsets.insert(o);
        EXPECT_EQ(o % 4, 0u);
        EXPECT_GE(o, 4u);
        EXPECT_LT(o, 64u);
    }
    // Sets drop duplicates, so a network used twice would leave fewer than the twelve entries that
    // three threads with four contracts each must produce.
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
        exec("UPDATE HOSTINGCONTRACTS SET HC_SERVERID=2 WHERE HC_ID=" + std::to_string(id));
        exec("INSERT INTO LAC (LAC_CONTRACTID, LAC_ENABLED, LAC_NETWORK, LAC_NETWORK_OFFSET, LAC_SERVERID) VALUES (" +
             std::to_string(id) + ", 1, '10.0.0." + std::to_string(offset) + "/30', " + std::to_string(offset) + ", 1)");
    }
    Account a = create(admin, {{"name", "last"}, {"webserver", "web1"}, {"webspace", 10}, {"lac", {{"enabled", true}}}},
                       1);
    // The claim has to fail and move on 14 times before it succeeds. Giving up after the first
    // taken block, or reusing it, would not end at 60.
    EXPECT_EQ(a.getLacNetworkOffset(), 60u);
    EXPECT_EQ(a.getLacNetwork(), "10.0.0.60/30");
}

TEST_P(Accounts, LacNeedsAServerThatHasIt)
{
    // web2 also has no agent, but the answer is about containers and is attached to "enabled"
    // inside "lac", the setting that the server cannot provide.
    EXPECT_EQ(errorsOf([&] {
                  create(admin, {{"name", "nolac"}, {"webserver", "web2"}, {"webspace", 10}, {"lac", {{"enabled", true}}}},
                         1);
              }),
              json({{"lac", {{"enabled", "Feature not supported by webserver"}}}}));
}

TEST_P(Accounts, SearchMatchesPercentUnderscoreAndBackslashLiterally)
{
    // The rows come in pairs in which one would be a false hit if a character were special: "axb"
    // for "a_b", the comment "500" for "50%", and "c:dir" for a backslash swallowed as an escape.
    rawContract("a_b", "x");
    rawContract("axb", "x");
    rawContract("p1", "50%");
    rawContract("p2", "500");
    // A literal of the portable dialect means the same on both drivers.
    rawContract("q1", "c:\\dir");
    rawContract("q2", "c:dir");
    ASSERT_EQ(text("SELECT HC_COMMENT FROM HOSTINGCONTRACTS WHERE HC_NAME='q1'"), "c:\\dir");
    // The search looks at names and comments: "x" finds a_b through its comment and axb through
    // both. A lone "_" or "%" must find just the one row that contains it, where a wildcard would
    // match any text.
    struct Case {
        const char* term;
        std::vector<std::string> names;
    } cases[] = {
        {"a_b", {"a_b"}}, {"_", {"a_b"}}, {"50%", {"p1"}}, {"%", {"p1"}}, {"c:\\d", {"q1"}}, {"\\", {"q1"}},
        {"x", {"a_b", "axb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        json r = Account::search(*conn, admin, c.term, 0, 10);
        ASSERT_TRUE(r.is_object());
        std::vector<std::string> names;
        for (const auto& item : r.at("data"))
            names.push_back(item.at("text"));
        // The names have to come in this order as well, and "results" has to agree with the number
        // of entries returned.
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(r.at("results"), c.names.size());
    }
    EXPECT_TRUE(Account::search(*conn, admin, "zzz", 0, 10).is_null());
}

// Reseller contract res1 (customer R) with its counters, status word,
// reseller prefixes, primary and statistics subdomains and a backup plan;
// cust1 below it (customer C).
TEST_P(Accounts, TheContractQueryBringsCountersStatusAndLinks)
{
    const uint64_t r = newCustomer(admin, "R-1", "reseller");
    TestCaller rUser(static_cast<uint32_t>(r), static_cast<uint32_t>(mainUserOf(r)), "en", {{1, 7}});
    const uint64_t c = newCustomer(rUser, "C-1", "customer");
    // The prefixes are templates in which %c stands for the contract name, also when it occurs
    // twice. For res1 they become "db_res1_res1" and "fres1_", as checked below. They are taken
    // from the row of customer 1 and not of R-1, the customer of res1.
    exec("DELETE FROM RESELLERS WHERE RES_CUSTOMERID=1");
    exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_DBPREFIX, RES_FTPPREFIX) VALUES (1, 'db_%c_%c', 'f%c_')");
    Account res = create(admin, {{"name", "res1"}, {"customers", 5}, {"webspace", 1000}, {"mailaddrs", 20},
                                 {"mailboxes", 10}, {"databases", 3}, {"ftpAccounts", 2}, {"subdomains", 5},
                                 {"dns", true}, {"dynDns", 2}, {"shell", "webShell"}},
                         r);
    Account cust = create(rUser, {{"name", "cust1"}, {"resellerAccount", "res1"}, {"webspace", 10}, {"mailaddrs", 5},
                                  {"mailboxes", 2}},
                          c);
    const std::string id = std::to_string(res.getId()), child = std::to_string(cust.getId());
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (1, 1)");
    // Type 1 makes a mailbox and type 0 an address without one, such as an alias. STATSIZE is what
    // the box uses and QUOTASIZE what it is allowed.
    auto mailbox = [&](const std::string& contract, const char* name, int type, int size, int quota) {
        exec("INSERT INTO MAILBOXES (MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_TYPE, MB_STATSIZE, "
             "MB_QUOTASIZE) VALUES (1, " + contract + ", '" + name + "', 'example.org', " + std::to_string(type) +
             ", " + std::to_string(size) + ", " + std::to_string(quota) + ")");
    };
    // Worked through for res1: three addresses and two mailboxes, with office below it included.
    // The used 100 and the assigned 500 are info's alone, so office's 70 and 300 are not added to
    // them. The assigned 5 addresses and 2 mailboxes are the limits given to cust1.
    mailbox(id, "info", 1, 100, 500);
    mailbox(id, "alias", 0, 0, 0);
    mailbox(child, "office", 1, 70, 300);
    // Two ordinary databases and an internal one: the usage counts 2, but the list of what a
    // deletion removes names all three.
    exec("INSERT INTO DBS (DB_CONTRACTID, DB_NAME, DB_INTERNAL) VALUES (" + id + ", 'db_res1_res1a', 0)");
    exec("INSERT INTO DBS (DB_CONTRACTID, DB_NAME, DB_INTERNAL) VALUES (" + id + ", 'db_res1_res1b', 0)");
    exec("INSERT INTO DBS (DB_CONTRACTID, DB_NAME, DB_INTERNAL) VALUES (" + id + ", 'internal', 1)");
    // 3071 KiB is one short of 3 MiB and is reported as 2, since the division by 1024 drops the
    // remainder.
    exec("INSERT INTO RRA_WEBSPACE (RRA_CONTRACTID, RRA_LEVEL, RRA_LASTTS, RRA_VALUE1, RRA_VALUE2) VALUES (" + id +
         ", 0, 1700000000, 3071, 42)");
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID) VALUES (7, 'example.org', " + id + ")");
    // The links follow the kind of configuration: subdomain 70 has one for TLS and is linked as
    // "https", while 71 has the plain one and gets "http". A NULL host means the domain itself, so
    // 71 appears as "example.org".
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_WEBCONFIG, SD_SSL_WEBCONFIG) VALUES (70, 7, 'www', 0, "
         "1)");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_WEBCONFIG, SD_SSL_WEBCONFIG) VALUES (71, 7, NULL, 1, "
         "0)");
    exec("INSERT INTO DYNAMICDNS (DD_SUBDOMAINID, DD_LOGIN, DD_PASSWORD, DD_TTL) VALUES (70, 'dd', 'x', 60)");
    exec("INSERT INTO BACKUPPLANS (BP_ID) VALUES (1)");
    exec("INSERT INTO HOSTINGCONTRACTSBACKUP (HCB_CONTRACTID, HCB_BACKUPPLANID, HCB_KEEP) VALUES (" + id + ", 1, 3)");
    // The statistics password is stored encrypted, as the panel would write it. The contract that
    // is read below can decrypt it, which gives the later search through the JSON something real
    // to look for.
    exec("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=82, HC_PATH='/srv/res1', HC_MAINDOMAIN=70, HC_STATSSUBDOMAINID=71, "
         "HC_STATSSOFTWARE=2, HC_STATSUSER='stat', HC_STATSPASSWD='" + Crypt::encrypt(std::string("statpw")) +
         "' WHERE HC_ID=" + id);

    Account a(*conn, "res1", "en");
    json j = a;
    EXPECT_EQ(j.at("status"), json({{"email", "suspended"}, {"ftp", "locked"}, {"webspace", "suspended"}}));
    EXPECT_FALSE(a.isWebStatusPending());
    json usage = j.at("usage");
    // The usage covers what lies below the reseller contract: cust1 is the one customer contract
    // counted.
    EXPECT_EQ(usage.at("customers"), 1);
    EXPECT_EQ(usage.at("databases"), 2);
    EXPECT_EQ(usage.at("webspaceUsed"), 2); // 3071 KiB
    EXPECT_EQ(usage.at("webspaceFiles"), 42);
    EXPECT_EQ(usage.at("webspaceTs"), "2023-11-14T22:13:20Z");
    EXPECT_EQ(usage.at("mailaddrs"), 3); // the contract's and those below it
    EXPECT_EQ(usage.at("mailboxes"), 2);
    EXPECT_EQ(usage.at("mailquota"), 100);
    EXPECT_EQ(usage.at("mailaddrsAssigned"), 5);
    EXPECT_EQ(usage.at("mailboxesAssigned"), 2);
    EXPECT_EQ(usage.at("mailquotaAssigned"), 500);
    EXPECT_EQ(j.at("primaryDomain"), json({{"name", "www.example.org"}, {"link", "https"}}));
    EXPECT_EQ(j.at("stats"),
              json({{"user", "stat"}, {"software", "AWStats"}, {"subdomain", "example.org"}, {"link", "http"}}));
    EXPECT_EQ(j.at("flags"), json({"ftp", "logs", "term", "backup"}));
    EXPECT_EQ(j.at("path"), "/srv/res1");
    EXPECT_EQ(j.at("ftpPrefix"), "fres1_");
    EXPECT_EQ(a.dbPrefix(), "db_res1_res1");
    EXPECT_EQ(j.at("backup").at("plans"), json({{{"id", 1}, {"keep", 3}}}));
    EXPECT_EQ(j.dump().find("statpw"), std::string::npos) << "the statistics password never leaves the panel";
    // The limit is two dynamic names and one exists, so one more is allowed.
    EXPECT_TRUE(a.allowAddDynDns());
    EXPECT_TRUE(a.hasShellAccess() == false) << "no system user yet";
    EXPECT_EQ(a.htdocsPath(), "/srv/res1/htdocs");
    EXPECT_EQ(a.backupDirs(), (std::vector<std::string>{"htdocs", "priv", "apps"}));

    // The child: its reseller is the root of the tree, so the name comes
    // from the plain reseller column; no contract below it, no assigned sums.
    Account b(*conn, "cust1", "en");
    json k = b;
    EXPECT_EQ(k.at("resellerAccount"), "res1");
    EXPECT_FALSE(k.at("usage").contains("mailaddrsAssigned"));
    EXPECT_EQ(k.at("usage").at("mailaddrs"), 1);
    EXPECT_FALSE(k.contains("primaryDomain"));
    EXPECT_FALSE(k.contains("stats"));
    EXPECT_EQ(k.at("status"), json({{"email", "active"}, {"ftp", "active"}, {"webspace", "active"}}));

    // A list query builds contracts from its own rows with the same columns.
    auto s = conn->prepare((Account::contractQuery() + " ORDER BY HC_NAME").c_str());
    s->execute();
    std::vector<std::string> names;
    while (DB::Row* row = s->fetchRow())
        names.push_back(Account(*conn, row, "en").getName());
    EXPECT_EQ(names, (std::vector<std::string>{"cust1", "res1"}));

    // Deleted: marked in the JSON, and the full view lists what goes with it.
    exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE) VALUES (" + id + ", 'res1', 0)");
    exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE, AC_INTERNAL) VALUES (" + id + ", 'hidden', 1, 1)");
    exec("UPDATE HOSTINGCONTRACTS SET HC_DELETED=1 WHERE HC_ID=" + id);
    // Server objects live in a registry shared by the process. It is emptied before the full view
    // and again at the end, so that neither this view nor a later test works with servers
    // registered earlier.
    Objects::Server::clearRegistry();
    Account gone(*conn, res.getId(), "en", true);
    json full = gone.toJson(*conn);
    EXPECT_EQ(full.at("deleted"), true);
    EXPECT_EQ(full.at("pendingDelete"), json({{"databases", {"db_res1_res1a", "db_res1_res1b", "internal"}},
                                              {"domains", {"example.org"}},
                                              {"email", {"alias@example.org", "info@example.org"}},
                                              {"ftp", {"res1"}}}));
    Objects::Server::clearRegistry();
}

TEST_P(Accounts, TheFullViewShowsWhatItsServersOffer)
{
    // Starts without any registered server, so web1 first appears as offline. The agent is
    // connected afterwards, and the contract with web space and containers that follows needs it.
    Objects::Server::clearRegistry();
    exec("UPDATE SERVERS SET SRV_DESCRIPTION='first' WHERE SRV_ID=1");
    EXPECT_EQ(Objects::getServerInfo(*conn, 1),
              json({{"id", "web1"}, {"description", "first"}, {"flags", {"offline", "lac"}}, {"terminal", true}}));
    connectAgent(1);
    Account a = create(admin, {{"name", "viewed"}, {"webspace", 10}, {"shell", "webShell"}, {"lac", {{"enabled", true}}},
                               {"webserver", "web1"}, {"dbserver", nullptr}},
                       1);
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAILSERVERID=2 WHERE HC_NAME='viewed'");
    // The screenshots belong to a subdomain, and the contract reaches them through its main
    // domain. Subdomain 80 has nothing but its id, which is enough for that link.
    exec("INSERT INTO SUBDOMAINS (SD_ID) VALUES (80)");
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAINDOMAIN=80 WHERE HC_NAME='viewed'");
    exec("INSERT INTO SCREENSHOTS (S_SUBDOMAINID, S_FILENAME, S_CREATED, S_FETCHED, S_STATUS) VALUES (80, 'old.png', "
         "'2024-01-01 00:00:00', '2024-01-01 00:00:00', 1)");
    exec("INSERT INTO SCREENSHOTS (S_SUBDOMAINID, S_FILENAME, S_CREATED, S_FETCHED, S_STATUS) VALUES (80, 'new.png', "
         "'2024-02-01 00:00:00', '2024-02-01 00:00:00', 1)");
    // The newest row by date is a failed one with status 2. The view has to pass over it and show
    // the February picture, the latest with status 1.
    exec("INSERT INTO SCREENSHOTS (S_SUBDOMAINID, S_FILENAME, S_CREATED, S_FETCHED, S_STATUS) VALUES (80, 'failed.png', "
         "'2024-03-01 00:00:00', '2024-03-01 00:00:00', 2)");
    // The contract is loaded again because its servers and main domain were changed with SQL after
    // it had been created.
    Account b(*conn, "viewed", "en");
    json j = b.toJson(*conn);
    EXPECT_EQ(j.at("webserver").at("id"), "web1");
    // web2 has no description, and the key is left out instead of being empty. The database server
    // is missing as a whole, because the contract has none.
    EXPECT_EQ(j.at("mailserver"), json({{"id", "web2"}, {"flags", {"offline"}}, {"terminal", true}}));
    EXPECT_FALSE(j.contains("dbserver"));
    EXPECT_TRUE(j.contains("lac")) << "its web server has containers";
    EXPECT_EQ(j.at("flags"), json({"term"}));
    EXPECT_EQ(j.at("screenshot"), json({{"fetched", "2024-02-01T00:00:00Z"}, {"name", "new.png"}}));
    // A terminal only for root, and a server without containers.
    Objects::Server::get(*conn, 1ul, "en")->terminal = Objects::Server::TERMINAL_ROOT;
    // The same contract object gives a different answer now: toJson() asks the registered server
    // each time, so a terminal reserved for root removes the "term" flag without loading the
    // contract again.
    json k = b.toJson(*conn);
    EXPECT_EQ(k.at("flags"), json::array());
    // The contract has containers switched on, but its web server decides whether the view
    // mentions them. After the move to web2, which has none, the "lac" key is gone.
    exec("UPDATE HOSTINGCONTRACTS SET HC_SERVERID=2 WHERE HC_NAME='viewed'");
    Account c(*conn, "viewed", "en");
    EXPECT_FALSE(c.toJson(*conn).contains("lac"));
    EXPECT_THROW(c.getDbServer(*conn), basic_Object::NotFoundException);
    EXPECT_EQ(c.getMailServer(*conn)->getId(), 2u);
    Objects::Server::clearRegistry();
}

// Archives of the traffic of a contract: level 0 five minutes, 1 hourly,
// 2 daily.
void addTrafficArchives(const std::function<void(const std::string&)>& exec, uint64_t contract)
{
    // The archive ids are the contract's id times ten plus the level, so contract 12 gets 120, 121
    // and 122. The callers work out the same ids when they add slots. The SQL goes through a
    // passed function because exec() belongs to the test class and cannot be called from here.
    const std::string id = std::to_string(contract);
    exec("INSERT INTO RRA_TRAFFIC (RRA_ID, RRA_CONTRACTID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC) VALUES (" +
         std::to_string(contract * 10) + ", " + id + ", 300, 96, 0, 0)");
    exec("INSERT INTO RRA_TRAFFIC (RRA_ID, RRA_CONTRACTID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC) VALUES (" +
         std::to_string(contract * 10 + 1) + ", " + id + ", 3600, 168, 1, 0)");
    exec("INSERT INTO RRA_TRAFFIC (RRA_ID, RRA_CONTRACTID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC) VALUES (" +
         std::to_string(contract * 10 + 2) + ", " + id + ", 86400, -1, 2, 0)");
}

// The slot values "out, in, hits" ("NULL" allowed) at that time.
void addTrafficSlot(const std::function<void(const std::string&)>& exec, uint64_t archive, int slot, time_t ts,
                    const std::string& values)
{
    // The values go into the statement as written, which is how a slot can hold NULL in one place
    // and numbers in the others. Their order is outgoing bytes, incoming bytes and hits.
    exec("INSERT INTO RRD_TRAFFIC (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1, RRD_VALUE2, RRD_VALUE3) "
         "VALUES (" +
         std::to_string(archive) + ", " + std::to_string(slot) + ", " + std::to_string(ts) + ", " + values + ")");
}

time_t utc(int year, int month, int day)
{
    // The fields of tm count years from 1900 and months from 0, hence the two subtractions.
    // timegm() reads them as UTC, where mktime() would use the local zone.
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    return timegm(&t);
}

// The daily slots count, then the hourly ones after the last daily slot,
// then the five-minute ones after the last hourly slot: no slot twice.
TEST_P(Accounts, TrafficSumsCountEachSlotOnceFromTheCoarsestArchiveDown)
{
    auto run = [this](const std::string& sql) { exec(sql); };
    const uint64_t id = rawContract("traffic", "");
    addTrafficArchives(run, id);
    // The range is March 2024 up to its last second, and day2 is the start of 2 March. The daily
    // slot there is the last one, so finer archives add something only after that moment.
    const time_t from = utc(2024, 3, 1), to = utc(2024, 4, 1) - 1, day2 = from + 86400;
    addTrafficSlot(run, id * 10 + 2, 0, from - 86400, "9000, 900, 90");  // before the range
    addTrafficSlot(run, id * 10 + 2, 1, from, "1000, 100, 10");
    addTrafficSlot(run, id * 10 + 2, 2, day2, "2000, 200, 20");
    addTrafficSlot(run, id * 10 + 1, 0, day2, "7, 7, 7");                // in the daily slot
    // Counted are 1000 + 2000 + 30 + 1 = 3031 out, 100 + 200 + 3 + 2 = 305 in and 10 + 20 + 3 = 33
    // hits, the NULL adding nothing. The hourly slot at 7200 is empty and must not count as the
    // last one: if it did, the five-minute slot at 3900 would be lost.
    addTrafficSlot(run, id * 10 + 1, 1, day2 + 3600, "30, 3, NULL");
    addTrafficSlot(run, id * 10 + 1, 2, day2 + 7200, "NULL, NULL, NULL"); // holds nothing
    addTrafficSlot(run, id * 10, 0, day2 + 3600, "5, 5, 5");             // in the hourly slot
    addTrafficSlot(run, id * 10, 1, day2 + 3900, "1, 2, 3");
    addTrafficSlot(run, id * 10, 2, to + 300, "8, 8, 8");                // after the range

    const Rrd::Traffic traffic;
    Date start(from), end(to);
    // The time in the result is that of the newest slot that was counted, the five-minute one at
    // day2 + 3900, and not the end of the range.
    EXPECT_EQ(traffic.getSums(*conn, start, end, id),
              json({{"out", 3031}, {"in", 305}, {"hits", 33}, {"ts", Date(day2 + 3900).toIso8601()}}));
    EXPECT_EQ(start.toEpoch(), from) << "the caller's dates stay";
    // No slots in the range and no archives at all give the same empty object, so a caller need
    // not tell the two apart.
    EXPECT_EQ(traffic.getSums(*conn, Date(utc(2025, 1, 1)), Date(utc(2025, 2, 1)), id), json::object());
    EXPECT_EQ(traffic.getSums(*conn, start, end, id + 1), json::object()) << "no archive";
}

// The full view adds the traffic of this and the last month and, for a
// contract with a statistics host, the statistics path of its web server
// when that offers a statistics program.
TEST_P(Accounts, TheFullViewAddsTrafficAndTheStatisticsPath)
{
    auto run = [this](const std::string& sql) { exec(sql); };
    Account a = create(admin, {{"name", "counted"}, {"webspace", 10}}, 1);
    EXPECT_FALSE(a.toJson(*conn).contains("traffic")) << "no archives yet";
    addTrafficArchives(run, a.getId());
    // The start of the present month in UTC. It is a function because it is asked again later, to
    // notice a month that turned while the test was running.
    const auto monthStart = [] {
        time_t now = time(nullptr);
        tm t{};
        gmtime_r(&now, &t);
        t.tm_mday = 1;
        t.tm_hour = t.tm_min = t.tm_sec = 0;
        return timegm(&t);
    };
    const time_t start = monthStart();
    tm lastMonth{};
    // One second before the month starts lies in the previous month whatever its length, and in
    // December when it is January. Subtracting 1 from the month number would fail there. The
    // second day is then safely inside that month.
    const time_t beforeStart = start - 1;
    gmtime_r(&beforeStart, &lastMonth);
    const time_t inLastMonth = utc(lastMonth.tm_year + 1900, lastMonth.tm_mon + 1, 2);
    addTrafficSlot(run, a.getId() * 10 + 2, 0, inLastMonth, "60, 6, 2");
    // With slots in the last month alone the view has just "lastMonth": a month without traffic is
    // left out and not shown with zeros.
    json j = a.toJson(*conn);
    EXPECT_EQ(j.at("traffic"),
              json({{"lastMonth", {{"out", 60}, {"in", 6}, {"hits", 2}, {"ts", Date(inLastMonth).toIso8601()}}}}));
    // A slot exactly at the start of the month belongs to the new month and not to the one before,
    // as the unchanged 60 for the last month confirms.
    addTrafficSlot(run, a.getId() * 10 + 2, 1, start, "50, 5, 1");
    j = a.toJson(*conn);
    // At a turn of the month the slots would belong to other months than the ones just computed,
    // so the remaining checks are skipped instead of failing at random.
    if (monthStart() != start)
        GTEST_SKIP() << "the month changed while the view was made";
    EXPECT_EQ(j.at("traffic").at("currentMonth"),
              json({{"out", 50}, {"in", 5}, {"hits", 1}, {"ts", Date(start).toIso8601()}}));
    EXPECT_EQ(j.at("traffic").at("lastMonth").at("out"), 60);
    EXPECT_FALSE(j.contains("stats"));

    // A statistics host: the path only while the server enables a program.
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID) VALUES (5, 'example.org', " + std::to_string(a.getId()) +
         ")");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (50, 5, 'stats')");
    exec("UPDATE HOSTINGCONTRACTS SET HC_STATSSUBDOMAINID=50 WHERE HC_NAME='counted'");
    exec("INSERT INTO WEBANALYTICS (WA_SERVERID, WA_PATH, WA_SOFTWARE) VALUES (1, 'webstats', 0)");
    // Loaded afresh because the statistics host was set with SQL. Software 0 in the server's row
    // means that it offers no program, and then the contract shows no statistics at all.
    EXPECT_FALSE(Account(*conn, "counted", "en").toJson(*conn).contains("stats"));
    exec("UPDATE WEBANALYTICS SET WA_SOFTWARE=2 WHERE WA_SERVERID=1");
    EXPECT_EQ(Account(*conn, "counted", "en").toJson(*conn).at("stats"), json({{"path", "webstats"}}));
    // With a statistics program of its own the path joins its settings.
    exec("UPDATE HOSTINGCONTRACTS SET HC_STATSSOFTWARE=1, HC_STATSUSER='st' WHERE HC_NAME='counted'");
    // The path from the server's row and the settings from the contract's row meet in one object;
    // the program named is the contract's own, "Webalizer" for 1, and not the server's.
    const json stats = Account(*conn, "counted", "en").toJson(*conn).at("stats");
    EXPECT_EQ(stats.at("path"), "webstats");
    EXPECT_EQ(stats.at("software"), "Webalizer");
    // A statistics host but no web server: the view fails as a whole.
    exec("UPDATE HOSTINGCONTRACTS SET HC_SERVERID=NULL WHERE HC_NAME='counted'");
    EXPECT_THROW(Account(*conn, "counted", "en").toJson(*conn), basic_Object::NotFoundException);
}

TEST_P(Accounts, NamesSplitAndFollowTheLeadingDigitsSetting)
{
    // The text is what stands before the first digit and the number is the first run of digits;
    // what follows is ignored, so "web12x3" gives 12. A run too long for the type is held at
    // ULONG_MAX, and no digits give 0.
    struct Split {
        const char* name;
        const char* text;
        unsigned long number;
    } splits[] = {
        {"web12x3", "web", 12},
        {"12web", "", 12},
        {"web", "web", 0},
        {"w123456789012345678901234", "w", ULONG_MAX},
    };
    for (const auto& c : splits) {
        SCOPED_TRACE(c.name);
        rawContract(c.name, "");
        Account a(*conn, c.name, "en");
        // Both outputs start with values that no case expects, so a part that is left unwritten,
        // such as the empty text of "12web", would be noticed.
        std::string text = "stale";
        unsigned long number = 7;
        a.splitAccountName(text, number);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(number, c.number);
    }
    // With the setting at 1 a name may begin with a digit, but "123" is still refused because it
    // has nothing but digits. The long names have 33 characters and fail with either setting.
    struct Name {
        const char* setting;
        const char* name;
        bool accepted;
    } names[] = {
        {"0", "1web", false},    {"0", "_web", true},  {"1", "1web", true},
        {"1", "123", false},     {"1", "-web", true},  {"0", "abcdefghijklmnopqrstuvwxyz0123456", false},
        {"1", "abcdefghijklmnopqrstuvwxyz0123456", false},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(std::string(c.setting) + " " + c.name);
        // The setting is held in a table shared by the process and is read when a name is
        // assigned. It is therefore changed for each case and erased after the loop, so later
        // tests run without it.
        QvDefaults::_defaults["user.login.leadingNumbers"] = c.setting;
        Account a(*conn, "web", "en");
        EXPECT_EQ(a.name(c.name), c.accepted);
        // A refused name leaves the old one in place and puts the object into its error state; the
        // return value, the name and hasErrors() have to agree.
        EXPECT_EQ(a.getName(), c.accepted ? c.name : "web");
        EXPECT_EQ(a.hasErrors(), !c.accepted);
    }
    QvDefaults::_defaults.erase("user.login.leadingNumbers");
}

TEST_P(Accounts, ACustomersUserSeesOnlyWhatItsObjectPermissionsAllow)
{
    const uint64_t c = newCustomer(admin, "C-1", "customer");
    TestCaller cUser(static_cast<uint32_t>(c), static_cast<uint32_t>(mainUserOf(c)), "en");
    // The contract has a value above 0 for each feature tested, so a 0 or a missing key in the
    // customer's view can come only from missing rights.
    Account made = create(admin, {{"name", "perm1"}, {"webspace", 100}, {"databases", 5}, {"ftpAccounts", 3},
                                  {"apps", 4}, {"shell", "webShell"}, {"sitebuilder", {{"sites", 2}}}, {"mailaddrs", 3},
                                  {"cronjobs", 2}},
                          c);
    const std::string id = std::to_string(made.getId());
    exec("UPDATE HOSTINGCONTRACTS SET HC_PATH='/srv/perm1' WHERE HC_ID=" + id);
    // Writes a positive row for the customer on this very contract: object type 1 with the
    // contract's id. CP_NEG=0 makes it a grant; a 1 would deny the right.
    auto grant = [&](Permissions::Pair right) {
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
             "CP_NEG) VALUES (" + std::to_string(c) + ", " + std::to_string(right.module()) + ", " +
             std::to_string(right.permission()) + ", 1, " + id + ", 0)");
    };
    // Saving granted the customer what the contract's features need.
    EXPECT_EQ(text("SELECT COUNT(*) FROM CUSTOMERPERMISSIONS WHERE CP_OBJECTTYPE=1 AND CP_OBJECTID=" + id +
                   " AND CP_MODULEID=2 AND CP_PERMISSIONID IN (0, 3, 4, 5, 6, 7, 9, 11, 16, 17) AND CP_NEG=0"),
              "10");
    EXPECT_EQ(json(Account(*conn, cUser, "perm1", "")).at("flags"), json({"ftp", "cron", "logs", "sitebuilder", "term"}));
    // Permission 0 is the right to the contract itself and stays, because without it the contract
    // could not be loaded by name at all. The rights to its features go, and two are given back.
    exec("DELETE FROM CUSTOMERPERMISSIONS WHERE CP_OBJECTTYPE=1 AND CP_OBJECTID=" + id + " AND CP_PERMISSIONID<>0");
    grant(Rights::HOSTING_WEBSPACE);
    grant(Rights::HOSTING_DATABASES);
    Account a(*conn, cUser, "perm1", "");
    json j = a;
    EXPECT_EQ(a.getWebspace(), 100);
    EXPECT_EQ(a.getDatabases(), 5);
    // Without the right a limit is reported as 0, although the contract has 3 FTP accounts and 4
    // applications stored. The 0 then has the usual effect of a limit of 0: mail addresses drop
    // out of the JSON.
    EXPECT_EQ(j.at("ftpAccounts"), 0);
    EXPECT_EQ(j.at("apps"), 0);
    EXPECT_FALSE(j.contains("mailaddrs"));
    EXPECT_EQ(j.at("sitebuilder").at("sites"), 0);
    // Web shell access falls back by one step to "shell" when the right for it is missing, instead
    // of to no shell.
    EXPECT_EQ(a.getShell(), "shell");
    EXPECT_EQ(j.at("flags"), json::array()) << "no logs, no FTP, no cron, no terminal";
    // The administrator's view is unfiltered.
    Account full(*conn, "perm1", "en");
    EXPECT_EQ(json(full).at("flags"), json({"ftp", "cron", "logs", "sitebuilder", "term"}));
    // Giving back the remaining rights brings back all the flags, which shows that the filter
    // works on each load and has not changed the stored contract.
    for (Permissions::Pair p :
         {Rights::HOSTING_FTP_FILES, Rights::HOSTING_FTP, Rights::HOSTING_MAIL, Rights::HOSTING_APPS,
          Rights::HOSTING_CRON, Rights::HOSTING_SITEBUILDER, Rights::HOSTING_WEBSHELL})
        grant(p);
    Account all(*conn, cUser, "perm1", "");
    EXPECT_EQ(json(all).at("flags"), json({"ftp", "cron", "logs", "sitebuilder", "term"}));

    // May another database be made?
    exec("INSERT INTO DBS (DB_CONTRACTID, DB_NAME) VALUES (" + id + ", 'a'), (" + id + ", 'b')");
    // Two databases exist. A limit of 2 is therefore used up and 3 leaves room for one; -1 allows
    // more without end, unless the contract is being deleted, which is decided before the limit.
    struct Case {
        const char* limit;
        bool deleted;
        bool allowed;
        const char* reason;
    } cases[] = {
        {"5", false, true, ""},
        {"2", false, false, "No more databases available for this account"},
        {"3", false, true, ""},
        {"-1", false, true, ""},
        {"-1", true, false, "Account is being deleted"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.limit) + (k.deleted ? " deleted" : ""));
        exec(std::string("UPDATE HOSTINGCONTRACTS SET HC_DATABASES=") + k.limit +
             ", HC_DELETED=" + (k.deleted ? "1" : "0") + " WHERE HC_ID=" + id);
        Account d(*conn, made.getId(), "en", true);
        // A new string for each case, since the reason must stay empty when creation is allowed.
        // The second call passes no string at all: the reason is optional and the answer must be
        // the same.
        std::string reason;
        EXPECT_EQ(d.allowDatabaseCreation(&reason), k.allowed);
        EXPECT_EQ(reason, k.reason);
        EXPECT_EQ(d.allowDatabaseCreation(nullptr), k.allowed);
    }
}

// A contract loaded by name for a user is checked on its own id; the
// rights must come out as the customer's whole set (what the lists join)
// decides, row kind by row kind: the customer's own rows, a group's grant
// and its negation, the user's object rows and the main user's, directly
// or through a group.
TEST_P(Accounts, AContractByNameIsFoundExactlyWhereTheRightsSetHasIt)
{
    const uint64_t c = newCustomer(admin, "C-1", "customer");
    // An ordinary user of the customer, without rights of its own at first. What it may see
    // follows from two sides that both have to agree: what the customer holds and what the user
    // holds.
    const uint64_t u = addUser(c, "plain", newContact(admin, "plain"));
    TestCaller plain(static_cast<uint32_t>(c), static_cast<uint32_t>(u), "en");
    const uint64_t id = rawContract("byname", "x", c);
    const uint64_t other = rawContract("othername", "x", c);
    // Group 51 holds the contract right, group 52 makes a main user.
    exec("INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (51, 2, 0), (52, 0, 0)");
    // The rows are a small notation. "CP" is a customer row with its negation flag and contract,
    // "CP3" the same for permission 3, "GC" puts the customer in group 51 on a contract, "GU" the
    // user in a group, and "UP" is a user row with module, permission and object. NULL as the
    // object means no particular one.
    struct Case {
        const char* what;
        std::vector<std::string> rows;
        bool found;
    } cases[] = {
        {"own row, user's object row", {"CP 0 {id}", "UP 2 0 {id}"}, true},
        {"own row, user without the right", {"CP 0 {id}"}, false},
        {"own row, main user", {"CP 0 {id}", "UP 0 0 NULL"}, true},
        {"group grant, main user", {"GC {id}", "UP 0 0 NULL"}, true},
        {"group grant negated by the own row", {"GC {id}", "CP 1 {id}", "UP 0 0 NULL"}, false},
        {"another contract's negation leaves the grant", {"GC {id}", "CP 1 {other}", "UP 0 0 NULL"}, true},
        {"own negative row alone", {"CP 1 {id}", "UP 0 0 NULL"}, false},
        {"user's right through a group on the contract", {"CP 0 {id}", "GU 51 {id}"}, true},
        {"user's group right on another contract", {"CP 0 {id}", "GU 51 {other}"}, false},
        {"main user through a group", {"CP 0 {id}", "GU 52 NULL"}, true},
        {"user's object row on another contract", {"CP 0 {id}", "UP 2 0 {other}"}, false},
        {"another right of the module", {"CP3 0 {id}", "UP 0 0 NULL"}, false},
        {"nothing for the customer, main user", {"UP 0 0 NULL"}, false},
    };
    // Fills in the ids, splits the row at the blanks and writes it to the table that its first
    // word names. An object of NULL gets a NULL object type too; the two columns have to be set or
    // empty together.
    auto put = [&](std::string row) {
        StringUtil::replaceAll("{id}", std::to_string(id), row);
        StringUtil::replaceAll("{other}", std::to_string(other), row);
        const std::vector<std::string> f = StringUtil::split<std::vector<std::string>>(row, " ", true, false);
        const std::string cs = std::to_string(c), us = std::to_string(u);
        if (f[0] == "CP" || f[0] == "CP3")
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (" + cs + ", 2, " + (f[0] == "CP" ? "0" : "3") + ", 1, " + f[2] + ", " +
                 f[1] + ")");
        else if (f[0] == "GC")
            exec("INSERT INTO GROUPCUSTOMERS (GC_GROUPID, GC_CUSTOMERID, GC_OBJECTTYPE, GC_OBJECTID) VALUES (51, " + cs +
                 ", 1, " + f[1] + ")");
        else if (f[0] == "GU")
            exec("INSERT INTO GROUPUSERS (GU_USERID, GU_GROUPID, GU_OBJECTTYPE, GU_OBJECTID) VALUES (" + us + ", " +
                 f[1] + ", " + (f[2] == "NULL" ? "NULL" : "1") + ", " + f[2] + ")");
        else
            exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID) "
                 "VALUES (" + us + ", " + f[1] + ", " + f[2] + ", " + (f[3] == "NULL" ? "NULL" : "1") + ", " + f[3] +
                 ")");
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Clears the four tables for this customer and this user before each case, including rows
        // that creating them may have written. A leftover grant would make a case that expects
        // nothing succeed.
        for (const char* table : {"CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=", "GROUPCUSTOMERS WHERE GC_CUSTOMERID="})
            exec(std::string("DELETE FROM ") + table + std::to_string(c));
        for (const char* table : {"USERPERMISSIONS WHERE UP_USERID=", "GROUPUSERS WHERE GU_USERID="})
            exec(std::string("DELETE FROM ") + table + std::to_string(u));
        for (const auto& row : k.rows)
            put(row);
        // Holds the caller and the right that is asked for and fills the placeholders of the
        // permission set. The statement must contain the set exactly as it was given for the two
        // to match.
        Objects::SqlParts::ContractRight right(plain, Rights::HOSTING_CONTRACT.module(),
                                               Rights::HOSTING_CONTRACT.permission());
        auto set = conn->prepare((std::string("SELECT COUNT(*) FROM ") + Objects::SqlParts::contractPermissionSet() +
                                  " WHERE PERM.CP_OBJECTID=" + std::to_string(id))
                                     .c_str());
        right.bind(*set);
        set->execute();
        // The cast selects reading by column number. A plain 0 is also a null pointer constant and
        // could be taken for a column name.
        EXPECT_EQ(set->fetchRow()->uint64((unsigned short)0) > 0, k.found) << "the set";
        // The statement is closed before the same connection loads the contract, so that no open
        // result is in the way.
        set.reset();
        bool loaded = true;
        // Just the "not found" exception counts as the answer no. Any other one leaves the loop
        // and fails the test, so a database error is not mistaken for a missing right.
        try {
            EXPECT_EQ(Account(*conn, plain, "byname", "").getId(), id);
        } catch (const basic_Object::NotFoundException&) {
            loaded = false;
        }
        EXPECT_EQ(loaded, k.found) << "the load by name";
    }
}

// The application flag follows the contract's limit like the others.
TEST_P(Accounts, TheApplicationFlagFollowsTheContractsLimit)
{
    const uint64_t id = rawContract("permits", "");
    // -1 is unlimited and has to count as having applications; a test for a limit greater than 0
    // would get that case wrong.
    for (const auto& [apps, has] : std::vector<std::pair<const char*, bool>>{{"0", false}, {"3", true}, {"-1", true}}) {
        exec(std::string("UPDATE HOSTINGCONTRACTS SET HC_APPS=") + apps + " WHERE HC_ID=" + std::to_string(id));
        EXPECT_EQ(Account(*conn, static_cast<unsigned long>(id), "en", false).hasApps(), has) << apps;
    }
}

// The application limit counts every installation the contract holds,
// one being removed too; -1 is no limit, 0 none at all.
TEST_P(Accounts, AppInstallationFollowsTheContractsLimit)
{
    const uint64_t id = rawContract("apps", "");
    exec("INSERT INTO APPREPO (AR_ID, AR_REV, AR_NAME, AR_ICON) VALUES (1, 1, 'Wiki', 'w')");
    const std::string hc = std::to_string(id);
    // Two installations in different states, the second with a negative one. Because both count, a
    // limit of 2 is already used up; if the second were left out, that case would allow another.
    exec("INSERT INTO APPS (APP_CONTRACTID, APP_NAME, APP_APPID, APP_STATUS) VALUES (" + hc + ", 'one', 1, 10), (" +
         hc + ", 'two', 1, -2)");
    const struct {
        const char* limit;
        bool allowed;
    } cases[] = {{"-1", true}, {"0", false}, {"2", false}, {"3", true}};
    for (const auto& c : cases) {
        exec(std::string("UPDATE HOSTINGCONTRACTS SET HC_APPS=") + c.limit + " WHERE HC_ID=" + hc);
        Account a(*conn, static_cast<unsigned long>(id), "en", false);
        std::string reason;
        EXPECT_EQ(a.allowAppInstallation(*conn, &reason), c.allowed) << c.limit;
        EXPECT_EQ(reason, c.allowed ? "" : "No more applications available for this account") << c.limit;
    }
    // The limit is set to unlimited together with the mark, so the refusal can come from the
    // deletion alone.
    exec("UPDATE HOSTINGCONTRACTS SET HC_APPS=-1, HC_DELETED=1 WHERE HC_ID=" + hc);
    std::string reason;
    EXPECT_FALSE(Account(*conn, static_cast<unsigned long>(id), "en", true).allowAppInstallation(*conn, &reason));
    EXPECT_EQ(reason, "Account is being deleted");
}

// A counter is read only where its limit is not 0, and the limit is the
// contract's own value or, where the contract has none, its plan's: a
// contract that takes its limits from the plan must still be counted, and
// one whose own 0 overrides the plan shows and allows nothing.
TEST_P(Accounts, CountersAreReadWhereTheContractOrItsPlanSetsALimit)
{
    const uint64_t made = create(admin, {{"name", "viaplan"}, {"templateId", 1}}, 1).getId();
    const std::string id = std::to_string(made);
    // Plan 1 gets limits and the contract gets NULL in the same three columns, so that at first
    // nothing but the plan justifies reading the counters. Then one mailbox, one database and one
    // dynamic name are added, which makes each count exactly 1.
    exec("UPDATE HOSTINGPLANS SET HP_MAILADDRS=10, HP_DATABASES=4, HP_DYNDNS=2 WHERE HP_ID=1");
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAILADDRS=NULL, HC_DATABASES=NULL, HC_DYNDNS=NULL WHERE HC_ID=" + id);
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (1, 1)");
    exec("INSERT INTO MAILBOXES (MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_TYPE, MB_STATSIZE, "
         "MB_QUOTASIZE) VALUES (1, " + id + ", 'info', 'example.org', 1, 40, 200)");
    exec("INSERT INTO DBS (DB_CONTRACTID, DB_NAME, DB_INTERNAL) VALUES (" + id + ", 'one', 0)");
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID) VALUES (7, 'example.org', " + id + ")");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (70, 7, 'dyn')");
    exec("INSERT INTO DYNAMICDNS (DD_SUBDOMAINID, DD_LOGIN, DD_PASSWORD, DD_TTL) VALUES (70, 'dd', 'x', 60)");

    // The one value goes into all three limits. An empty refusal text stands for "another database
    // is allowed", and the check below derives the expected answer from it.
    struct Case {
        const char* what;
        const char* own; // the contract's three limits; NULL takes the plan's
        bool shown;
        bool dynDnsAllowed;
        const char* databaseRefusal;
    } cases[] = {
        {"the plan's limits", "NULL", true, true, ""},
        {"the contract's own 0 over the plan", "0", false, false, "No more databases available for this account"},
        // The count is really read: with it taken as 0, one more would pass.
        {"limits the counts reach", "1", true, false, "No more databases available for this account"},
        {"unlimited", "-1", true, true, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string own = k.own;
        exec("UPDATE HOSTINGCONTRACTS SET HC_MAILADDRS=" + own + ", HC_DATABASES=" + own + ", HC_DYNDNS=" + own +
             " WHERE HC_ID=" + id);
        // A contract can be loaded by name or built from the row of a list query, and both ways
        // have to fill the counters alike. A condition changed in one of them alone would show up
        // here.
        for (const bool listed : {false, true}) {
            SCOPED_TRACE(listed ? "from a list row" : "loaded by name");
            // The statement is declared before the contract and outside the branch, so the row it
            // owns lives as long as the contract built from it and is released after it.
            std::unique_ptr<DB::Statement> s;
            std::unique_ptr<Account> a;
            if (listed) {
                s = conn->prepare((Account::contractQuery() + " WHERE HC_ID=" + id).c_str());
                s->execute();
                DB::Row* row = s->fetchRow();
                ASSERT_NE(row, nullptr);
                a = std::make_unique<Account>(*conn, row, "en");
            } else {
                a = std::make_unique<Account>(*conn, "viaplan", "en");
            }
            const json j = *a;
            const json usage = j.value("usage", json::object());
            if (k.shown) {
                // A missing counter gives a JSON null through the default, so the comparison fails
                // with a readable message where at() would throw and end the test.
                EXPECT_EQ(usage.value("mailaddrs", json()), 1);
                EXPECT_EQ(usage.value("mailboxes", json()), 1);
                EXPECT_EQ(usage.value("mailquota", json()), 40);
                EXPECT_EQ(usage.value("databases", json()), 1);
            } else {
                EXPECT_FALSE(usage.contains("mailaddrs")) << usage;
                EXPECT_FALSE(usage.contains("databases")) << usage;
            }
            EXPECT_EQ(a->allowAddDynDns(), k.dynDnsAllowed);
            std::string refusal;
            // The expected answer is true exactly when the refusal text is empty. In the case with
            // limit 1 the count of 1 has to be subtracted for the refusal to come out.
            EXPECT_EQ(a->allowDatabaseCreation(&refusal), !*k.databaseRefusal);
            EXPECT_EQ(refusal, k.databaseRefusal);
        }
    }
}

TEST_P(Accounts, UsageUnderAResellerSumsTheOthersAndMinusOneWins)
{
    const uint64_t r = newCustomer(admin, "R-1", "reseller");
    TestCaller rUser(static_cast<uint32_t>(r), static_cast<uint32_t>(mainUserOf(r)), "en", {{1, 7}});
    const uint64_t c = newCustomer(rUser, "C-1", "customer");
    // The reseller contract is unlimited in web space and applications; otherwise the contract
    // "two" with -1 applications would be refused below it.
    create(admin, {{"name", "res1"}, {"customers", 5}, {"webspace", -1}, {"apps", -1}, {"shell", "shell"}}, r);
    Account one = create(rUser, {{"name", "one"}, {"resellerAccount", "res1"}, {"webspace", 100}, {"apps", 2}}, c);
    create(rUser, {{"name", "two"}, {"resellerAccount", "res1"}, {"webspace", 50}, {"apps", -1}, {"shell", "scponly"}},
           c);
    // The second argument names a contract to leave out, and 0 leaves out none. The web space adds
    // up to 100 + 50 = 150. For applications 2 and -1 give -1, as one unlimited contract makes the
    // sum unlimited. The shell is not added: the highest one counts, here 1 for "scponly".
    Objects::AccountUsage all = one.loadUsage(*conn, 0);
    EXPECT_EQ(all.webspace, 150);
    EXPECT_EQ(all.apps, -1);
    EXPECT_EQ(all.shell, 1);
    // Leaving itself out, "one" sees just the 50 of "two". This is the figure needed when it is
    // changed, because its old share must not count against its new one.
    Objects::AccountUsage others = one.loadUsage(*conn, one.getId());
    EXPECT_EQ(others.webspace, 50);
    // The usage is that of the contracts under the same reseller as the one asked. res1 stands at
    // the top and has no reseller, so it gets zeros and not the sum of those below it.
    Account root(*conn, "res1", "en");
    Objects::AccountUsage none = root.loadUsage(*conn, 0);
    EXPECT_EQ(none.webspace, 0);
    EXPECT_EQ(none.apps, 0);
}

TEST_P(Accounts, EditAndResetDecideWhatFollowsThePlan)
{
    Account made = create(admin, {{"name", "ed"}, {"templateId", 1}, {"webspace", 20}}, 1);
    // Saves in a transaction and returns the contract as it is read back, so the checks after it
    // look at the stored state and not at the object that was edited.
    auto saved = [&](Account& a) {
        DB::Transaction guard(*conn);
        a.save(*conn, admin);
        guard.commit();
        return Account(*conn, a.getId(), "en", false);
    };
    Account a(*conn, "ed", "en");
    // Setting the same value twice must leave one entry in the list of overrides, which the count
    // below confirms.
    a.edit({{"shell", "shell"}});
    a.edit({{"shell", "shell"}});
    EXPECT_EQ(std::count(a.getOverwritten().begin(), a.getOverwritten().end(), "shell"), 1);
    Account refused(*conn, "ed", "en");
    EXPECT_EQ(errorsOf([&] { refused.edit({{"name", "other"}}); }), json({{"name", "Modification not allowed"}}));
    Account b = saved(a);
    EXPECT_EQ(b.getShell(), "shell");
    EXPECT_TRUE(b.isOverwritten("shell"));

    // Null in an edit means "follow the plan again" and does the same as reset(): the override
    // disappears from the list at once, before anything is saved.
    b.edit({{"shell", nullptr}});
    EXPECT_FALSE(b.isOverwritten("shell"));
    b.reset("webspace");
    b.reset("webspace");
    // nullFields remembers which columns saving has to set to NULL. A second reset must not add
    // the name again.
    EXPECT_EQ(std::count(b.nullFields.begin(), b.nullFields.end(), "webspace"), 1);
    EXPECT_FALSE(b.isOverwritten("webspace"));
    Account c = saved(b);
    // -7 stands in for NULL because a web space limit cannot take that value: -1 is unlimited and
    // anything lower is refused on input.
    EXPECT_EQ(text("SELECT COALESCE(HC_WEBSPACE, -7) FROM HOSTINGCONTRACTS WHERE HC_NAME='ed'"), "-7");
    EXPECT_EQ(c.getWebspace(), 1000) << "the plan's again";
    EXPECT_EQ(c.getShell(), "no");

    // Null for the plan's name detaches the plan; the contract keeps
    // nothing of it once saved.
    c.edit({{"templateName", nullptr}});
    EXPECT_EQ(c.getTemplateId(), 0u);
    // The missing plan has to survive saving and reloading, and its column must be NULL or 0 and
    // not keep the old plan's id.
    Account d = saved(c);
    EXPECT_EQ(d.getTemplateId(), 0u);
    EXPECT_EQ(text("SELECT COALESCE(HC_PLANID, 0) FROM HOSTINGCONTRACTS WHERE HC_NAME='ed'"), "0");
}

// Administrator (customer 1) -> sub-customer R-1 with reseller contract
// res1, and sub-customer S-1.
TEST_P(Accounts, MovingHandsAContractOnAndRenumbersTheTrees)
{
    const uint64_t r = newCustomer(admin, "R-1", "reseller");
    const uint64_t other = newCustomer(admin, "S-1", "someone");
    TestCaller notAdmin(static_cast<uint32_t>(r), static_cast<uint32_t>(mainUserOf(r)), "en", {{1, 7}});
    Account res = create(admin, {{"name", "res1"}, {"customers", 5}, {"webspace", -1}, {"apps", -1}, {"mailaddrs", -1},
                                 {"mailboxes", -1}},
                         r);
    Account sibling = create(admin, {{"name", "sib"}, {"customers", 2}, {"webspace", 10}}, r);
    // This contract takes its web space from plan 1 and sets three applications itself. The move
    // later treats the two differently: the first has to be copied from the plan, the second is
    // already its own.
    create(admin, {{"name", "plain"}, {"templateId", 1}, {"apps", 3}}, 1);
    // Gives the place in the tree as reseller, root, left and right, with 0 for NULL. A contract
    // encloses those below it by its left and right numbers: res1 alone has 1/2, and with one
    // child it has 1/4 around the child's 2/3.
    auto tree = [&](const char* name) {
        return text(std::string("SELECT COALESCE(HC_RCID, 0) || '/' || COALESCE(HC_RCIDROOT, 0) || '/' || "
                                "COALESCE(HC_RCIDLEFT, 0) || '/' || COALESCE(HC_RCIDRIGHT, 0) FROM HOSTINGCONTRACTS "
                                "WHERE HC_NAME='") +
                    name + "'");
    };
    const std::string resId = std::to_string(res.getId());
    EXPECT_EQ(tree("res1"), "0/" + resId + "/1/2");

    // These refusals are decided in move() itself, before any save, and arrive as plain strings.
    // The user is a pointer so that the same table can hold both callers.
    struct Refusal {
        const char* what;
        const char* contract;
        const UserInfo* user;
        const char* target;
        const char* expected;
    } refusals[] = {
        {"a reseller contract", "res1", &admin, "own", "moving reseller account is not possible"},
        {"to the administrator by a reseller", "plain", &notAdmin, "admin", "not an admin account"},
        {"an unknown target", "plain", &admin, "elsewhere", "unknown move target"},
    };
    for (const auto& k : refusals) {
        SCOPED_TRACE(k.what);
        Account a(*conn, k.contract, "en");
        EXPECT_EQ(errorsOf([&] { a.move(*conn, *k.user, k.target, "", ""); }), json(k.expected));
    }
    // An unlimited number of customers makes a reseller contract as much as a positive one does. A
    // check for more than 0 would let this contract be moved and leave its tree behind.
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAXCUSTOMERS=-1 WHERE HC_NAME='sib'");
    Account unlimited(*conn, "sib", "en");
    EXPECT_EQ(errorsOf([&] { unlimited.move(*conn, admin, "own", "", ""); }),
              json("moving reseller account is not possible"));
    EXPECT_EQ(tree("res1"), "0/" + resId + "/1/2") << "a refused move changes no tree";

    // Below the reseller contract of sub-customer R-1: the contract becomes
    // its last child and leaves its plan, keeping the plan's values.
    auto move = [&](const char* target, const char* customer, const char* reseller) {
        // move() renumbers the tree and save() writes the contract, so both stand in one
        // transaction: ending between them would leave a gap or a missing place in the tree.
        Account a(*conn, "plain", "en");
        DB::Transaction guard(*conn);
        a.move(*conn, admin, target, customer, reseller);
        a.save(*conn, admin);
        guard.commit();
        return Account(*conn, a.getId(), "en", false);
    };
    Account moved = move("customer", "R-1", "res1");
    // The new child gets its reseller's right number and the one after it, 2 and 3, and res1's
    // right number grows by two to 4. Both the reseller and the root are res1, as the tree has a
    // single level below it.
    EXPECT_EQ(tree("plain"), resId + "/" + resId + "/2/3");
    EXPECT_EQ(tree("res1"), "0/" + resId + "/1/4");
    EXPECT_EQ(moved.getCustomerId(), r);
    // The contract now belongs to R-1, but its owner stays customer 1. The two ids are separate
    // and the move changes just the first.
    EXPECT_EQ(moved.getOwnerId(), 1u);
    EXPECT_EQ(moved.getTemplateId(), 0u);
    // Leaving the plan would otherwise change what the customer has. The plan's 1000 is therefore
    // written into the contract's own column before the plan is dropped, and the own value of 3
    // applications is not overwritten.
    EXPECT_EQ(moved.getWebspace(), 1000) << "the plan's web space became the contract's own";
    EXPECT_EQ(text("SELECT HC_WEBSPACE FROM HOSTINGCONTRACTS WHERE HC_NAME='plain'"), "1000");
    EXPECT_EQ(json(moved).at("apps"), 3) << "its own value stays";
    EXPECT_EQ(moved.getResellerId(), res.getId());
    EXPECT_EQ(json(moved).at("resellerAccount"), "res1");
    // The rights move with the contract: the new customer gets the right to it, and customer 1
    // must be left without a row for it. A row that stayed behind would let the former customer
    // still open the contract.
    EXPECT_EQ(number("SELECT COUNT(*) FROM CUSTOMERPERMISSIONS WHERE CP_OBJECTTYPE=1 AND CP_MODULEID=2 AND "
                     "CP_PERMISSIONID=0 AND CP_OBJECTID=" +
                     std::to_string(moved.getId()) + " AND CP_CUSTOMERID=" + std::to_string(r)),
              1u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM CUSTOMERPERMISSIONS WHERE CP_OBJECTTYPE=1 AND CP_OBJECTID=" +
                     std::to_string(moved.getId()) + " AND CP_CUSTOMERID=1"),
              0u);

    // To a sub-customer without a reseller contract: out of the tree.
    Account away = move("customer", "S-1", "");
    // Out of the tree means that all four numbers are cleared, and the interval of res1 closes
    // again from 1/4 to 1/2. Numbers that stayed would count the contract as res1's although it
    // has left.
    EXPECT_EQ(tree("plain"), "0/0/0/0");
    EXPECT_EQ(tree("res1"), "0/" + resId + "/1/2");
    EXPECT_EQ(away.getCustomerId(), other);
    // An unknown customer number or reseller contract ends the move.
    Account again(*conn, "plain", "en");
    EXPECT_THROW(again.move(*conn, admin, "customer", "X-9", ""), basic_Object::NotFoundException);
    // Back to the administrator.
    Account home = move("admin", "", "");
    EXPECT_EQ(home.getCustomerId(), 1u);
    EXPECT_EQ(home.getOwnerId(), 1u);
    (void)sibling;
}

TEST_P(Accounts, SavingWritesTheSystemUserBackupPlansPermissionsAndResellerRow)
{
    const uint64_t r = newCustomer(admin, "R-1", "reseller");
    // The row is removed first, so the single one found after creating the contract must have been
    // written by saving a contract that allows customers.
    exec("DELETE FROM RESELLERS WHERE RES_CUSTOMERID=" + std::to_string(r));
    create(admin, {{"name", "res1"}, {"customers", 5}, {"webspace", -1}}, r);
    EXPECT_EQ(number("SELECT COUNT(*) FROM RESELLERS WHERE RES_CUSTOMERID=" + std::to_string(r)), 1u);

    exec("INSERT INTO BACKUPPLANS (BP_ID) VALUES (1)");
    exec("INSERT INTO BACKUPPLANS (BP_ID) VALUES (2)");
    // The input holds what saving writes to other tables: web space brings the system user, the
    // shell goes into its row, and the backup plans get rows of their own. Plan 1 is named twice
    // on purpose, with 3 and then 5.
    Account a = create(admin, {{"name", "sys1"}, {"webspace", 10}, {"shell", "webShell"}, {"webserver", "web1"},
                               {"lac", {{"enabled", true}}}, {"limitPerHour", 50},
                               {"backup", {{"plans", {{{"id", 1}, {"keep", 3}}, {{"id", 1}, {"keep", 5}},
                                                      {{"id", 2}, {"keep", 1}}}}}}},
                       1);
    const std::string id = std::to_string(a.getId());
    // The system user: the contract's name, the shell type of "shell".
    EXPECT_EQ(text("SELECT AC_LOGIN || '/' || AC_SHELL || '/' || AC_SERVERID FROM ACCOUNTS WHERE AC_TYPE=0 AND "
                   "AC_CONTRACTID=" + id),
              "sys1/2/1");
    EXPECT_EQ(a.getSystemUserLogin(), "sys1");
    // One row per plan; the first keep count of a plan named twice wins.
    EXPECT_EQ(text("SELECT COUNT(*) || '/' || SUM(HCB_KEEP) FROM HOSTINGCONTRACTSBACKUP WHERE HCB_CONTRACTID=" + id),
              "2/4");
    EXPECT_EQ(json(a).at("backup").at("plans"), json({{{"id", 1}, {"keep", 3}}, {{"id", 2}, {"keep", 1}}}));

    // Sets a status bit that has nothing to do with the coming change, so the check below can tell
    // adding a bit from replacing the status.
    exec("UPDATE ACCOUNTS SET AC_STATUS=2 WHERE AC_CONTRACTID=" + id);
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (1, 1)");
    exec("INSERT INTO MAILBOXES (MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN) VALUES (1, " + id +
         ", 'a', 'example.org')");
    Account b(*conn, "sys1", "en");
    // Three changes with three targets: the shell goes to the system user's row, the web space to
    // its status bits, and the hourly limit marks the mailbox for its mail server.
    b.edit({{"shell", "scponly"}, {"webspace", 20}, {"limitPerHour", 60}});
    DB::Transaction guard(*conn);
    b.save(*conn, admin);
    guard.commit();
    EXPECT_EQ(text("SELECT AC_SHELL FROM ACCOUNTS WHERE AC_CONTRACTID=" + id), "1");
    // 66 is 64 + 2. The 2 was there before and the 64 is new, so both have to be present after
    // saving.
    EXPECT_EQ(number("SELECT AC_STATUS FROM ACCOUNTS WHERE AC_CONTRACTID=" + id) & 66u, 66u)
        << "the web space change is marked for the web server, other bits kept";
    EXPECT_EQ(number("SELECT MB_STATUS FROM MAILBOXES WHERE MB_CONTRACTID=" + id), 16u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM ACCOUNTS WHERE AC_CONTRACTID=" + id), 1u) << "still one system user";

    // Permissions on a plan: what the plan gives comes through its group;
    // what the contract sets itself is granted or denied explicitly.
    exec("UPDATE HOSTINGPLANS SET HP_PERMISSIONGROUPID=900, HP_API=1 WHERE HP_ID=1");
    // Two settings stand against the plan: the API is refused although the plan gives it, and FTP
    // has a limit of its own. The web space is left to the plan as the third kind.
    Account p = create(admin, {{"name", "planned"}, {"templateId", 1}, {"api", false}, {"ftpAccounts", 2}}, 1);
    const std::string pid = std::to_string(p.getId());
    // Tells three states apart in one value: 1 for a denial, 0 for a grant and -1 where no row
    // exists. MAX lets a denial show if both kinds of row were there.
    auto row = [&](int module, int permission) {
        return text("SELECT COALESCE(MAX(CP_NEG), -1) FROM CUSTOMERPERMISSIONS WHERE CP_OBJECTTYPE=1 AND CP_OBJECTID=" +
                    pid + " AND CP_MODULEID=" + std::to_string(module) + " AND CP_PERMISSIONID=" +
                    std::to_string(permission));
    };
    EXPECT_EQ(row(1, 2), "1") << "API denied: the contract overrides the plan";
    EXPECT_EQ(row(2, 5), "0") << "FTP granted: its own limit";
    EXPECT_EQ(row(2, 3), "-1") << "web space follows the plan's group";
    // Rights that follow the plan are not written as rows of their own. The customer joins the
    // plan's group for this contract instead, so a later change to the group reaches it without
    // touching the contract.
    EXPECT_EQ(number("SELECT COUNT(*) FROM GROUPCUSTOMERS WHERE GC_GROUPID=900 AND GC_OBJECTTYPE=1 AND GC_OBJECTID=" +
                     pid),
              1u);
}

TEST_P(Accounts, TheProposedContractNumberMovesOnOnlyWhenUsed)
{
    const uint64_t r = newCustomer(admin, "R-1", "reseller");
    exec("DELETE FROM RESELLERS WHERE RES_CUSTOMERID=" + std::to_string(r));
    exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_CONTIDPREFIX, RES_CONTIDSTART, RES_CONTIDINCREMENT) VALUES (" +
         std::to_string(r) + ", 'web', 100, 5)");
    // Reads the number that will be proposed next, straight from the table.
    auto next = [&] { return number("SELECT RES_CONTIDSTART FROM RESELLERS WHERE RES_CUSTOMERID=" + std::to_string(r)); };
    // "web99" has the right prefix but not the proposed number, so 100 stays on offer. "web100"
    // uses it up, and the next proposal is 100 + 5 = 105.
    create(admin, {{"name", "web99"}}, r);
    EXPECT_EQ(next(), 100u);
    create(admin, {{"name", "web100"}}, r);
    EXPECT_EQ(next(), 105u);
    exec("UPDATE RESELLERS SET RES_CONTIDPREFIX='w#' WHERE RES_CUSTOMERID=" + std::to_string(r));
    Objects::ResellerSettings(*conn, r, "en").updateAccount(*conn, "w#105");
    EXPECT_EQ(next(), 105u) << "a prefix with a placeholder is not recognised";
    exec("UPDATE RESELLERS SET RES_CONTIDPREFIX='web', RES_CONTIDRANDOM=1 WHERE RES_CUSTOMERID=" + std::to_string(r));
    // With random steps the increment of 5 is the upper end: the next number is at least 105 + 1
    // and at most 105 + 5. The check takes the whole span because the step differs from run to
    // run.
    Objects::ResellerSettings(*conn, r, "en").updateAccount(*conn, "web105");
    EXPECT_GE(next(), 106u);
    EXPECT_LE(next(), 110u);
}

// Parameterised tests run only once they are instantiated; this line does so for the two database
// backends, so a new test in this suite is run on both without further registration.
QV_ON_BOTH_BACKENDS(Accounts);
