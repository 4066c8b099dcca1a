// The backup-job lists as the backup resource serves them, over real HTTP
// with API keys on SQLite and MariaDB: the job overview of the contracts a
// caller may see, a reseller's customers' jobs with their customer number,
// and the backups of one web space, mailbox or database of one contract.

#include "RestFixture.h"

#include "server/Objects/Core/UserInfo.h"

#include <string>
#include <vector>

namespace backuplists_test {

using namespace resttest;

// Seeds one set of contracts and backup jobs, then asks for it over HTTP with the keys of
// different callers and compares statuses, order and fields. SetUp() fills the tables directly
// through SQL: contract() makes a contract with its permissions and returns its id, job() adds one
// row to BACKUPJOBS. Six jobs belong to alpha (customer 3), one to beta (customer 2) and one to
// gamma (customer 5), and the expected counts and list positions in the tests rest on these rows.
// A job added or redated here therefore shifts several tests at once.
class BackupLists : public RestApi {
protected:
    void SetUp() override
    {
        // The base fixture has to run first, as the grants and inserts below write through it.
        RestApi::SetUp();
        for (int customer : {2, 3, 5})
            grant(customer, Rights::HOSTING_BACKUP);
        // The finished web space job refers to plan 40, so "nightly" is what the overview must
        // show as its schedule.
        exec("INSERT INTO BACKUPPLANS (BP_ID, BP_NAME) VALUES (40, 'nightly')");
        // The returned ids are spliced into the inserts below, so the contracts must exist before
        // mailboxes, databases and jobs. Only alpha gets the pairs (2, 7) and (2, 6) besides the
        // two that all three contracts share.
        c200 = contract("alpha", 3, {{2, 15}, {2, 3}, {2, 7}, {2, 6}});
        r100 = contract("beta", 2, {{2, 15}, {2, 3}});
        c400 = contract("gamma", 5, {{2, 15}, {2, 3}});
        exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED) VALUES (1, 1, 1)");
        exec("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_TYPE) VALUES "
             "(70, 1, " + c200 + ", 'info', 'alpha.example', 0)");
        exec("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_TYPE) VALUES "
             "(71, 1, " + c200 + ", 'sales', 'alpha.example', 0)");
        exec("INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_HOSTNAME) VALUES (30, 1, 'mysql.example.net')");
        exec("INSERT INTO DBS (DB_ID, DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN, DB_INTERNAL) VALUES (80, 30, " +
             c200 + ", 'alphashop', 'alphashop', 0)");
        // Marked internal: its job appears in the caller's overview, but the list of the
        // contract's databases must leave it out.
        exec("INSERT INTO DBS (DB_ID, DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN, DB_INTERNAL) VALUES (81, 30, " +
             c200 + ", 'alphatmp', 'bk_1', 1)");

        // Web space, mailboxes and databases of C200; one job of each
        // other customer.
        job(c200, 1, c200, "alpha", 6, "2026-12-01 02:00:00", "2026-12-01 02:00:05", "2026-12-01 02:03:00", "40");
        // Queued with neither start nor finish. It is the case for absent fields in the overview,
        // sorts first in the web space's own list, and makes a further manual backup of alpha's
        // web space answer 409.
        job(c200, 1, c200, "alpha", 0, "2026-12-03 02:00:00", "", "", "NULL");
        job(c200, 2, "70", "info@alpha.example", 8, "2026-12-02 02:00:00", "2026-12-02 03:00:00", "", "NULL",
            "'disk full'");
        job(c200, 2, "71", "sales@alpha.example", 2, "2026-12-02 01:00:00", "2026-12-02 01:00:00", "", "NULL");
        job(c200, 3, "80", "alphashop", 6, "2026-12-04 02:00:00", "2026-12-04 02:10:00", "2026-12-04 02:11:00",
            "NULL");
        job(c200, 3, "81", "alphatmp", 6, "2026-12-04 03:00:00", "2026-12-04 03:00:00", "", "NULL");
        job(r100, 1, r100, "beta", 10, "2026-11-30 02:00:00", "", "", "NULL");
        job(c400, 1, c400, "gamma", 6, "2026-11-29 02:00:00", "", "", "NULL");
        // The row stays and keeps its state 6. The overview adds a delete flag to it, while the
        // database list shows "deleting" in place of "finished".
        exec("UPDATE BACKUPJOBS SET BJ_DELETE=1 WHERE BJ_OBJECTNAME='alphashop'");
    }

    std::string contract(const std::string& name, int customer, const std::vector<std::pair<int, int>>& rights)
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (" + std::to_string(customer) +
             ", '" + name + "', 1)");
        // The id is read back by name, so each contract needs a name of its own.
        const std::string id = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='" + name + "'");
        for (auto [module, permission] : rights)
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (" + std::to_string(customer) + ", " + std::to_string(module) + ", " +
                 std::to_string(permission) + ", 1, " + id + ", 0)");
        return id;
    }

    // Adds one job. The contract, object, plan and message go into the SQL as they stand, so a
    // message brings its own quotes ("'disk full'") and a missing plan is the word NULL. For a web
    // space the object is the contract's own id, for the other types the id of the mailbox or
    // database.
    void job(const std::string& contract, int type, const std::string& object, const std::string& name, int status,
             const std::string& created, const std::string& started, const std::string& finished,
             const std::string& plan, const std::string& message = "NULL")
    {
        // An empty time becomes NULL, any other is quoted: "" gives NULL, "2026-12-01 02:00:00"
        // gives that text in quotes.
        auto t = [](const std::string& v) { return v.empty() ? std::string("NULL") : "'" + v + "'"; };
        // The sizes depend on the finish time: a job with one gets 1000 and 400, a job without
        // gets NULL for both. No storage is set, so a test that needs one updates the row
        // afterwards.
        exec("INSERT INTO BACKUPJOBS (BJ_CONTRACTID, BJ_TYPE, BJ_OBJECTID, BJ_OBJECTNAME, BJ_PLANID, BJ_STORAGEID, "
             "BJ_STATUS, BJ_CREATED, BJ_STARTED, BJ_FINISHED, BJ_MESSAGE, BJ_DATASIZE, BJ_ARCHIVESIZE) VALUES (" +
             contract + ", " + std::to_string(type) + ", " + object + ", '" + name + "', " + plan + ", NULL, " +
             std::to_string(status) + ", " + t(created) + ", " + t(started) + ", " + t(finished) + ", " + message +
             ", " + (finished.empty() ? "NULL, NULL" : "1000, 400") + ")");
    }

    // Collects one text field from each row in the order served. A row without the key gives an
    // empty string, which keeps the positions aligned and lets a test see that the field is
    // absent.
    static std::vector<std::string> names(const Reply& r, const char* key = "name")
    {
        std::vector<std::string> out;
        for (const auto& row : r.doc["data"])
            out.push_back(row.value(key, ""));
        return out;
    }

    std::string c200, r100, c400;
};

TEST_P(BackupLists, TheOverviewShowsTheCallersJobsNewestFirst)
{
    Reply mine = get(kC200Key, "/backup/jobs");
    ASSERT_EQ(mine.status, 200) << mine.body;
    // All six jobs of alpha count, including the one of the internal database and the one marked
    // for deletion.
    EXPECT_EQ(mine.doc["count"], 6);
    EXPECT_EQ(names(mine), (std::vector<std::string>{"alphatmp", "alphashop", "alpha", "info@alpha.example",
                                                     "sales@alpha.example", "alpha"}));
    // The oldest job, created on 1 December, is last at index 5. It has a plan, a finish time and
    // sizes, so all the optional fields can be checked on it.
    const json& done = mine.doc["data"][5];
    EXPECT_EQ(done["status"], "ok");
    EXPECT_EQ(done["type"], "webspace");
    EXPECT_EQ(done["schedule"], "nightly");
    EXPECT_EQ(done["dataSize"], 1000);
    EXPECT_EQ(done["archiveSize"], 400);
    // Only the first 19 characters, up to the seconds, are compared; whatever follows them is left
    // open.
    EXPECT_EQ(done["created"].get<std::string>().substr(0, 19), "2026-12-01T02:00:00");
    EXPECT_FALSE(done.contains("customerId")) << "no customer part without the right (1, 7)";
    EXPECT_TRUE(done["id"].is_string());
    // The served id must not be the plain row number from the table.
    EXPECT_NE(done["id"], text("SELECT BJ_ID FROM BACKUPJOBS WHERE BJ_STATUS=6 AND BJ_OBJECTNAME='alpha'"));
    // Index 2 is the queued job of 3 December. Its NULL columns must be left out of the reply
    // altogether, not sent as null.
    const json& queued = mine.doc["data"][2];
    EXPECT_EQ(queued["status"], "queued");
    EXPECT_FALSE(queued.contains("started"));
    EXPECT_FALSE(queued.contains("schedule"));
    EXPECT_FALSE(queued.contains("dataSize"));
    EXPECT_EQ(mine.doc["data"][3]["status"], "error");
    EXPECT_EQ(mine.doc["data"][3]["message"], "disk full");
    EXPECT_EQ(mine.doc["data"][3]["type"], "email");
    EXPECT_EQ(mine.doc["data"][4]["status"], "2") << "a state without an overview text shows its number";
    EXPECT_EQ(mine.doc["data"][1]["delete"], true);
    EXPECT_EQ(mine.doc["data"][1]["type"], "database");
    EXPECT_FALSE(mine.doc["data"][0].contains("delete"));

    // Another customer's key never sees them.
    Reply other = get(kC400Key, "/backup/jobs");
    ASSERT_EQ(other.status, 200) << other.body;
    EXPECT_EQ(names(other), (std::vector<std::string>{"gamma"}));

    // Ordered by start, oldest first, ties by creation.
    Reply started = get(kC200Key, "/backup/jobs" + q({{"sort", "started"}}));
    ASSERT_EQ(started.status, 200) << started.body;
    std::vector<std::string> order = names(started);
    // Only the last four are compared. The two before them are both named "alpha", so their names
    // could not show which came first. The four starts are 01:00 and 03:00 on 2 December, then
    // 02:10 and 03:00 on 4 December.
    EXPECT_EQ(std::vector<std::string>(order.end() - 4, order.end()),
              (std::vector<std::string>{"sales@alpha.example", "info@alpha.example", "alphashop", "alphatmp"}));
    EXPECT_EQ(get(kC200Key, "/backup/jobs" + q({{"sort", "size"}})).status, 400);
}

TEST_P(BackupLists, AResellerSeesItsCustomersJobsWithTheirNumber)
{
    Reply r = get(kResellerKey, "/backup/jobs" + q({{"sort", "name"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    // Six jobs of alpha and the reseller's own one of beta; gamma belongs to a customer outside
    // its reach.
    EXPECT_EQ(r.doc["count"], 7);
    EXPECT_EQ(names(r), (std::vector<std::string>{"alpha", "alpha", "alphashop", "alphatmp", "beta",
                                                  "info@alpha.example", "sales@alpha.example"}));
    // The fifth entry is empty because beta is the reseller's own contract, whose row carries no
    // customer number.
    EXPECT_EQ(names(r, "customerId"), (std::vector<std::string>{"C200", "C200", "C200", "C200", "", "C200", "C200"}));
    EXPECT_EQ(r.doc["data"][4]["status"], "aborted");

    // Two levels down the number is wrapped.
    Reply admin = get(kAdminKey, "/backup/jobs" + q({{"search", "C200"}}));
    ASSERT_EQ(admin.status, 200) << admin.body;
    EXPECT_EQ(admin.doc["count"], 6) << "the search finds the customer's number";
    for (const auto& row : admin.doc["data"])
        EXPECT_EQ(row["customerId"], "(C200)") << row.dump();
    Reply direct = get(kAdminKey, "/backup/jobs" + q({{"search", "gamma"}}));
    ASSERT_EQ(direct.status, 200) << direct.body;
    ASSERT_EQ(direct.doc["count"], 1);
    EXPECT_EQ(direct.doc["data"][0]["customerId"], "C400");

    // The customer's own key: its number is searched in the customer part
    // only, which it has none of.
    Reply own = get(kC200Key, "/backup/jobs" + q({{"search", "C200"}}));
    ASSERT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(own.doc["count"], 0);
    // The quote in this text would end an SQL literal, and the OR would then match rows. A count
    // of 0 with status 200 shows that it is compared as plain text.
    Reply hostile = get(kResellerKey, "/backup/jobs" + q({{"search", "x' OR '1'='1"}}));
    EXPECT_EQ(hostile.status, 200) << hostile.body;
    EXPECT_EQ(hostile.doc["count"], 0);
}

TEST_P(BackupLists, TheBackupsOfOneObject)
{
    // The names matter for status 200 only. A database name without backups gives an empty list,
    // whereas an unknown contract or one of another customer gives 404, so a caller cannot tell
    // those two apart.
    struct Case {
        const char* what;
        std::string key;
        std::string path;
        int status;
        std::vector<std::string> names;
    } cases[] = {
        {"the web space", kC200Key, "/backup/web/alpha", 200, {"alpha", "alpha"}},
        {"every mailbox of the contract", kC200Key, "/backup/mail/alpha", 200,
         {"info@alpha.example", "sales@alpha.example"}},
        {"one mailbox", kC200Key, "/backup/mail/alpha/sales@alpha.example", 200, {"sales@alpha.example"}},
        {"the databases, never an internal one", kC200Key, "/backup/db/alpha", 200, {"alphashop"}},
        {"one database", kC200Key, "/backup/db/alpha/alphashop", 200, {"alphashop"}},
        {"a database without backups", kC200Key, "/backup/db/alpha/alphanone", 200, {}},
        {"another customer's contract, as a missing one", kC400Key, "/backup/web/alpha", 404, {}},
        {"another customer's mailbox, as a missing one", kC400Key, "/backup/mail/alpha/info@alpha.example", 404, {}},
        {"an unknown contract", kC200Key, "/backup/web/nosuch", 404, {}},
        {"an address that is none", kC200Key, "/backup/mail/alpha/no-at-sign", 404, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = get(c.key, c.path);
        // A wrong status ends the whole test, as the rows could not be read after it; the trace
        // above names the case.
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status != 200)
            continue;
        // These lists name the object under "objectName", where the overview uses "name".
        EXPECT_EQ(names(r, "objectName"), c.names);
        EXPECT_EQ(r.doc["count"], c.names.size()) << "count is what the pages hold";
    }
    Reply web = get(kC200Key, "/backup/web/alpha");
    ASSERT_EQ(web.status, 200) << web.body;
    // By object, then start: the queued job has none and comes first.
    EXPECT_EQ(web.doc["data"][0]["status"], "none");
    // The wording differs from the overview for the same stored state: 6 is "finished" here and
    // "ok" there, 0 is "none" here and "queued" there.
    EXPECT_EQ(web.doc["data"][1]["status"], "finished");
    EXPECT_EQ(web.doc["data"][1]["type"], "web");
    // The size is the data size of 1000, not the archive size of 400.
    EXPECT_EQ(web.doc["data"][1]["size"], 1000);
    EXPECT_TRUE(web.doc["data"][1]["id"].is_string());
    Reply mail = get(kC200Key, "/backup/mail/alpha");
    EXPECT_EQ(mail.doc["data"][0]["statusMsg"], "disk full");
    // State 2 has a text in this list, while the overview shows the bare number.
    EXPECT_EQ(mail.doc["data"][1]["status"], "preparing dependencies");
    EXPECT_EQ(get(kC200Key, "/backup/db/alpha").doc["data"][0]["status"], "deleting");
    // The list has no sort key.
    EXPECT_EQ(get(kC200Key, "/backup/web/alpha" + q({{"sort", "name"}})).status, 400);
}

// The ids a caller reads and writes, made from its customer's salt.
struct CallerIds : UserInfo {
    // Sets the inherited salt directly, so that encryptId() gives the ids this customer sees
    // without a login.
    explicit CallerIds(const std::string& salt) { _cryptosalt = salt; }
};

// Runs in order on one set of rows: refused requests, a queued backup, then the details, restore
// and deletion of a finished job. Later steps rely on the storage and the limits set at the start.
TEST_P(BackupLists, AManualBackupIsQueuedFollowedAndDeleted)
{
    exec("INSERT INTO BACKUPSTORAGE (BST_ID, BST_SERVERID, BST_TYPE, BST_PROTOCOL, BST_HOST, BST_PATH, BST_AUTH, "
         "BST_STATUS) VALUES (5, 1, 1, 1, 'bk.example.net', '/srv/repo', 0, 2)");
    // Ties server 1 to storage 5, which is where the new job's storage number comes from.
    exec("INSERT INTO BACKUPSVC (BS_SERVERID, BS_MANAGED, BS_STORAGEID) VALUES (1, 1, 5)");
    // Three manual backups per object for alpha, none for gamma.
    exec("UPDATE HOSTINGCONTRACTS SET HC_BACKUP_MANUAL=3 WHERE HC_NAME='alpha'");
    exec("UPDATE HOSTINGCONTRACTS SET HC_BACKUP_MANUAL=0 WHERE HC_NAME='gamma'");
    const std::string jobs = "SELECT COUNT(*) FROM BACKUPJOBS";
    // Every refusal below must leave this count as it is, so a request that stores a job and then
    // fails would be noticed.
    const std::string before = text(jobs);

    // Refused before anything is stored.
    struct Refusal {
        const char* what;
        std::string key;
        std::string path;
        int status;
    } refusals[] = {
        {"another customer's account, as a missing one", kC400Key, "/backup/mail/alpha/info@alpha.example", 404},
        {"a read-only key", kReadOnlyKey, "/backup/db/alpha/alphashop", 401},
        {"an unknown account", kC200Key, "/backup/web/nosuch", 404},
        {"an unknown database", kC200Key, "/backup/db/alpha/nosuchdb", 404},
        {"a web space whose backup is queued", kC200Key, "/backup/web/alpha", 409},
        {"a contract without manual backups", kC400Key, "/backup/web/gamma", 503},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        Reply r = call(c.key, "POST", c.path, json::object());
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(text(jobs), before);
    }

    Reply made = call(kC200Key, "POST", "/backup/db/alpha/alphashop", json::object());
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_TRUE(made.body.empty()) << made.body;
    const std::string location = made.headers["location"];
    // Searching from position 0 makes this a test of the beginning only; the id that follows is
    // not known beforehand.
    EXPECT_EQ(location.rfind("/quintovale/api/v1/backup/jobs/db/", 0), 0u) << location;
    // No daemon is there: the job waits, queued, on the server's storage.
    EXPECT_EQ(text("SELECT BJ_STATUS || ':' || BJ_STORAGEID FROM BACKUPJOBS WHERE BJ_OBJECTNAME='alphashop' AND "
                   "BJ_DELETE=0"),
              "0:5");

    // A finished job of the web space, as its owner and others see it.
    const CallerIds c200(text("SELECT CUST_CRYPTOSALT FROM CUSTOMERS WHERE CUST_ID=3"));
    // From here on c200 and c400 are these objects and hide the fixture's contract ids of the same
    // names.
    const CallerIds c400(text("SELECT CUST_CRYPTOSALT FROM CUSTOMERS WHERE CUST_ID=5"));
    // Alpha has two web space jobs; state 6 picks the finished one.
    const uint32_t done = std::stoul(text("SELECT BJ_ID FROM BACKUPJOBS WHERE BJ_OBJECTNAME='alpha' AND BJ_STATUS=6"));
    exec("UPDATE BACKUPJOBS SET BJ_STORAGEID=5 WHERE BJ_ID=" + std::to_string(done));
    Reply details = get(kC200Key, "/backup/jobs/web/" + c200.encryptId(done));
    ASSERT_EQ(details.status, 200) << details.body;
    EXPECT_EQ(details.doc["data"]["id"], c200.encryptId(done));
    EXPECT_EQ(details.doc["data"]["storage"], c200.encryptId(5));
    EXPECT_EQ(details.doc["data"]["status"], "finished");
    // The type in the path must fit the job: a web space job asked for as mail is not found.
    EXPECT_EQ(get(kC200Key, "/backup/jobs/mail/" + c200.encryptId(done)).status, 404);
    // The number is encoded with this customer's own salt, so the 404 comes from the job belonging
    // to someone else and not from an id that cannot be read.
    EXPECT_EQ(get(kC400Key, "/backup/jobs/web/" + c400.encryptId(done)).status, 404);
    EXPECT_EQ(get(kC400Key, "/backup/jobs/web/" + c400.encryptId(done) + "/restores").status, 404);
    Reply restores = get(kC200Key, "/backup/jobs/web/" + c200.encryptId(done) + "/restores");
    ASSERT_EQ(restores.status, 200) << restores.body;
    EXPECT_EQ(restores.doc, (json{{"success", true}, {"data", json::array()}}));

    // A restore needs the server's backup daemon now.
    Reply restore = call(kC200Key, "POST", "/backup/jobs/web/" + c200.encryptId(done), json::object());
    // Unlike a backup, which waits in the queue without a daemon, a restore is refused at once and
    // leaves no row in RESTOREJOBS.
    EXPECT_EQ(restore.status, 503) << restore.body;
    EXPECT_EQ(restore.detail(), "Server not connected");
    EXPECT_EQ(text("SELECT COUNT(*) FROM RESTOREJOBS"), "0");
    // Ownership is decided before the connection: the other customer gets 404, not the owner's
    // 503.
    EXPECT_EQ(call(kC400Key, "POST", "/backup/jobs/web/" + c400.encryptId(done), json::object()).status, 404);

    // Another customer cannot delete it; its owner can.
    EXPECT_EQ(call(kC400Key, "DELETE", "/backup/jobs/web/" + c400.encryptId(done)).status, 404);
    EXPECT_EQ(call(kReadOnlyKey, "DELETE", "/backup/jobs/web/" + c200.encryptId(done)).status, 401);
    // Neither of the two refused deletions may have set the mark.
    EXPECT_EQ(text("SELECT BJ_DELETE FROM BACKUPJOBS WHERE BJ_ID=" + std::to_string(done)), "0");
    Reply gone = call(kC200Key, "DELETE", "/backup/jobs/web/" + c200.encryptId(done));
    EXPECT_EQ(gone.status, 204) << gone.body;
    // Deleting only marks the job: the row is still there, with BJ_DELETE changed from 0 to 1.
    EXPECT_EQ(text("SELECT BJ_DELETE FROM BACKUPJOBS WHERE BJ_ID=" + std::to_string(done)), "1");
}

// The tests above are parameterised and run only once the suite is instantiated with its backends.
QV_SESSION_BACKENDS(BackupLists);

} // namespace backuplists_test
