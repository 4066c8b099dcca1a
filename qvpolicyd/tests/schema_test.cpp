// The policy database across releases and the dump command: a new database,
// upgrades of older schemas, the listing and its refusals, and the removal
// of outdated counters.

#include "PolicydTest.h"

using namespace pdtest;

namespace {

// Lacks U_SEND_STATUS and U_REJECTED_COUNT, the two columns the upgrade test expects to find
// afterwards.
const char* const kVersion1Users =
    "CREATE TABLE USERS (U_ID INTEGER AUTO_INCREMENT PRIMARY KEY, U_USER VARCHAR(255) NOT NULL, "
    "U_LIMIT_1_INTERVAL INTEGER NOT NULL, U_LIMIT_1_LIMIT INTEGER NOT NULL, U_LIMIT_2_INTERVAL INTEGER NOT NULL, "
    "U_LIMIT_2_LIMIT INTEGER NOT NULL, U_LASTTS INTEGER)";

// Any name but "MariaDB" gives SQLite. Only the SQLite database lives in the directory of d, so d
// has to outlast it.
std::unique_ptr<Backend> makeBackend(const std::string& name, const DaemonDir& d)
{
    if (name == "MariaDB")
        return std::make_unique<MariaDbBackend>();
    return std::make_unique<SqliteBackend>(d.dbDir() + "/policy.db");
}

// An older daemon's database with two accounts.
void writeOldSchema(Backend& db, int version)
{
    db.exec(kVersion1Users);
    // Version 2 differs from version 1 by this column alone, so a version 1 database has to gain
    // both missing columns and a version 2 database just U_REJECTED_COUNT.
    if (version >= 2)
        db.exec("ALTER TABLE USERS ADD U_SEND_STATUS TINYINT DEFAULT 0 NOT NULL");
    db.exec("CREATE UNIQUE INDEX U_USER_IDX ON USERS (U_USER)");
    db.exec("CREATE TABLE STATS (S_USERID INTEGER NOT NULL, S_TS INTEGER NOT NULL, S_COUNT INTEGER NOT NULL, "
            "S_COUNT_REJECTED INTEGER NOT NULL, PRIMARY KEY (S_USERID, S_TS))");
    db.exec("CREATE TABLE QVPOLICYD (QVP_KEY VARCHAR(64) NOT NULL, QVP_VALUE VARCHAR(255))");
    db.exec("INSERT INTO QVPOLICYD (QVP_KEY, QVP_VALUE) VALUES ('dbschema', '" + std::to_string(version) + "')");
    db.exec("INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL, U_LIMIT_2_LIMIT) "
            "VALUES ('old@example.com', 60, 1, -1, -1), ('older@example.com', 60, 10, 1440, 20)");
}

} // namespace

class QvpolicydSchema : public ::testing::TestWithParam<std::string> {};
QVPOLICYD_ON_BOTH_BACKENDS(QvpolicydSchema);

TEST_P(QvpolicydSchema, NewDatabaseAtTheCurrentVersion)
{
    Service s(GetParam());
    // A new database stores the revision with leading zeros, an upgraded one stores a plain "3".
    // The log pads both to eight digits, so compare revisions as numbers, not as text.
    EXPECT_EQ(s.db->value("SELECT QVP_VALUE FROM QVPOLICYD WHERE QVP_KEY = 'dbschema'"), "0000003");
    EXPECT_NE(s.daemon->log().find("Database " + s.db->name() + " (00000003) opened"), std::string::npos);
}

TEST_P(QvpolicydSchema, OlderSchemasAreUpgradedOnStart)
{
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        // A fresh directory in each round keeps the SQLite file of version 1 away from the round
        // for version 2.
        DaemonDir d;
        auto db = makeBackend(GetParam(), d);
        writeOldSchema(*db, version);
        if (GetParam() == "SQLite") {
            // The test's own handle is closed before the files change owner. The loop takes in
            // whatever SQLite left beside policy.db, not just the main file.
            static_cast<SqliteBackend&>(*db).close();
            for (const auto& entry : std::filesystem::directory_iterator(d.dbDir()))
                chownToNobody(entry.path().string());
        }
        Daemon daemon(*db, d.dir);
        Agent agent(daemon.agentSock);
        daemon.startWith(agent);
        EXPECT_EQ(db->value("SELECT QVP_VALUE FROM QVPOLICYD WHERE QVP_KEY = 'dbschema'"), "3");
        EXPECT_NE(daemon.log().find(" (00000003) opened"), std::string::npos);
        // Both accounts must have received 0 in both columns; a NULL would fail the comparison and
        // lower the number below 2.
        EXPECT_EQ(db->value("SELECT COUNT(*) FROM USERS WHERE U_SEND_STATUS = 0 AND U_REJECTED_COUNT = 0"), "2");
        // The old accounts are decided with the new columns.
        for (const char* expect : {"action=DUNNO\n\n", "action=REJECT"}) {
            Client c(daemon.policySock);
            c.write(policyRequest("old@example.com"));
            // Only the start is compared, since a refusal goes on with its reason. With a limit of
            // 1 the first request passes and the second is rejected.
            EXPECT_EQ(c.answer().substr(0, strlen(expect)), expect);
        }
        // A round trip to the agent comes before the status is read; by then it must have changed
        // from the 0 checked above to 1.
        agent.call("policy.get", {{"mail", "sync@invalid"}});
        EXPECT_EQ(db->value("SELECT U_SEND_STATUS FROM USERS WHERE U_USER = 'old@example.com'"), "1");
        EXPECT_EQ(daemon.signalAndWait(SIGINT), 0);
    }
}

TEST_P(QvpolicydSchema, DumpListsAccountsSortedAndDropsOutdatedCounters)
{
    // Debug lines would go to the same standard output as the listing.
    Service s(GetParam(), "log_level = info\n");
    // Accounts are created out of alphabetical order, so a listing in order of creation would fail
    // the comparison below.
    s.agent->setLimit("carol@example.com", 60, 1);
    s.agent->setLimit("alice@example.com", 60, 10, 1440, 100);
    s.agent->setLimit("bob@example.com", -1, 0);
    EXPECT_EQ(s.policy("carol@example.com"), dunno());
    EXPECT_EQ(s.policy("carol@example.com"), limitReached(1, 60, "carol@example.com"));
    EXPECT_EQ(s.policy("alice@example.com"), dunno());
    EXPECT_EQ(s.policy("alice@example.com"), dunno());
    EXPECT_EQ(s.policy("bob@example.com"), dunno());
    // Has to come before the dump, which reads the blocked state from the database: carol's "yes"
    // depends on it.
    s.agent->syncStatus();

    // Counters beyond the larger window go, those within it stay.
    std::string alice = s.column("alice@example.com", "U_ID");
    std::string bob = s.column("bob@example.com", "U_ID");
    long now = static_cast<long>(::time(nullptr));
    // Alice's larger window is 1440 minutes. The counter of 5 is 1000 minutes old and stays, the
    // one of 7 is 1500 minutes old and goes. With her two mails from above the listing shows 2 + 5
    // = 7; keeping both would give 14.
    s.db->exec("INSERT INTO STATS (S_USERID, S_TS, S_COUNT, S_COUNT_REJECTED) VALUES (" + alice + ", " +
               std::to_string(now - 1000 * 60) + ", 5, 0), (" + alice + ", " + std::to_string(now - 1500 * 60) +
               ", 7, 0)");
    // Both windows off: every counter of the account goes.
    s.db->exec("UPDATE USERS SET U_LIMIT_1_INTERVAL = -1 WHERE U_USER = 'bob@example.com'");

    auto dump = s.daemon->run({"dump"});
    EXPECT_EQ(dump.status, 0) << dump.out;
    // Carol has one mail counted and one rejected, in separate columns. A window that is off is
    // listed as -1.
    EXPECT_EQ(dump.out, "# User\tInterval_1\tLimit_1\tInterval_2\tLimit_2\tMails\tBlocked\tRejected_Mails\n"
                        "alice@example.com\t60\t10\t1440\t100\t7\tno\t0\n"
                        "bob@example.com\t-1\t0\t-1\t-1\t0\tno\t0\n"
                        "carol@example.com\t60\t1\t-1\t-1\t1\tyes\t1\n");
    // Without a window nothing needs bob's counters, so none of his rows may be left once the dump
    // has run.
    EXPECT_EQ(s.db->value("SELECT COUNT(*) FROM STATS WHERE S_USERID = " + bob), "0");
}

TEST(QvpolicydDump, RefusesDatabasesItCannotRead)
{
    struct Case {
        const char* what;
        std::vector<std::string> sql;
        // 64 stands for a database without the QVPOLICYD table and comes without a message; 65
        // means the table is there but its revision is absent or too old.
        int status;
        std::string output;
    } cases[] = {
        {"never initialised", {"CREATE TABLE OTHER (A INTEGER)"}, 64, ""},
        {"no revision",
         {"CREATE TABLE QVPOLICYD (QVP_KEY VARCHAR(64) NOT NULL, QVP_VALUE VARCHAR(255))"},
         65,
         "Error: failed to read database revision -> unable to dump!\n"},
        {"older revision",
         {"CREATE TABLE QVPOLICYD (QVP_KEY VARCHAR(64) NOT NULL, QVP_VALUE VARCHAR(255))",
             "INSERT INTO QVPOLICYD (QVP_KEY, QVP_VALUE) VALUES ('dbschema', '2')"},
         65,
         "Error: invalid database revision (2) -> unable to dump!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DaemonDir d;
        SqliteBackend db(d.dbDir() + "/policy.db");
        for (const auto& sql : c.sql)
            db.exec(sql);
        // The daemon is never started here, only its dump command is run. The log level matters
        // because the output is compared in full.
        Daemon daemon(db, d.dir, "log_level = info\n");
        auto r = daemon.run({"dump"});
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.out, c.output);
    }
}
