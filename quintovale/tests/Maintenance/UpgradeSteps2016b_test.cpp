// The steps 2.16-35 to 2.17.0-2 on SQLite and on the private MariaDB
// server: a database of revision 2.16-34, made from a new one by putting
// back what these and the later steps change, is brought to the current
// schema with the rights copied, the rows carried and the stored cookies
// and challenges gone.

#include "SchemaTestSupport.h"
#include "TestSupport.h"
#include "server/Process/SchemaRepairs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

class UpgradeSteps2016b : public UpgradeStepsDb {
protected:
    // A new database put back to revision 0216034 (2.16-34) as a 2.x panel
    // keeps it, with the rows the steps carry, copy or drop.
    void makeAtRevision216034()
    {
        newDatabaseAt(216034);
        addRows();
        foreignKeys(true);
    }

    void addRows()
    {
        // The provider's customer not yet an owner; another that stays none.
        exec("UPDATE CUSTOMERS SET CUST_OWNER=0, CUST_IDRIGHT=4 WHERE CUST_ID=1");
        exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES "
             "(2, 'c2', 0, 2, 3, 2)");
        // Rights 2 and 5 of the hosting module (2) held by groups,
        // customers and users, some with the rights 1 and 4 already.
        for (const char* row :
             {"7, 2, 2", "7, 2, 2", "8, 2, 2", "8, 2, 1", "7, 2, 5", "8, 2, 5", "8, 2, 4", "9, 3, 2", "9, 3, 5"})
            exec(std::string("INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (") + row
                 + ")");
        for (const char* row : {"2, NULL, NULL, 0", "2, 2, 60, 1", "5, 2, 61, 0", "4, 2, 61, 0", "5, NULL, NULL, 0",
                                "4, NULL, NULL, 0", "5, 2, 62, 0", "5, 2, NULL, 0", "4, 2, NULL, 0"})
            exec(std::string("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, "
                             "CP_OBJECTTYPE, CP_OBJECTID, CP_NEG) VALUES (2, 2, ")
                 + row + ")");
        for (const char* row : {"2, NULL, NULL", "5, 3, 63", "5, NULL, NULL", "4, NULL, NULL", "5, 3, 64", "4, 3, 64"})
            exec(std::string("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, "
                             "UP_OBJECTID) VALUES (1, 2, ")
                 + row + ")");
        exec("INSERT INTO BACKUPSVC (BS_ID, BS_SERVERID, BS_MANAGED, BS_PARALLEL, BS_BORG_VERSION) VALUES (3, 1, 1, "
             "2, '1.2.4')");
        exec("INSERT INTO PWRECOVER (PW_ID, PW_TS, PW_USERID, PW_CODE) VALUES (4, '2025-03-04 05:06:07', 1, 'c0de')");
        exec("INSERT INTO POP3IMAPSERVERS (PI_ID, PI_SERVERID, PI_MANAGED, PI_CFG_AUTOFOLDERS) VALUES (5, 1, 1, 1)");
        exec("INSERT INTO POP3IMAPSERVERS (PI_ID, PI_SERVERID, PI_MANAGED, PI_CFG_AUTOFOLDERS) VALUES (6, 1, 0, 1)");
        exec("INSERT INTO AUTHCOOKIES (AC_USERID, AC_EXPIRE, AC_COOKIE) VALUES (1, '2030-01-01 00:00:00', 'cookie')");
        exec("INSERT INTO PASSKEY (PK_RANDOM, PK_CHALLENGE, PK_TS) VALUES ('r', 'challenge', '2025-01-01 00:00:00')");
        // A key and a session that logged in with it.
        exec("INSERT INTO FIDO (F_ID, F_USERID, F_USERHANDLE, F_NAME, F_REGISTERED, F_COUNTER, F_PUBKEY, F_KEYHANDLE) "
             "VALUES (8, 1, 'h8', 'yubi', '2024-05-06 07:08:09', 12, 'pub', 'handle')");
        exec("INSERT INTO SESSIONS (S_ID, S_USERID, S_FREE, S_RANDOM, S_FIDO) VALUES (9, 1, 0, 42, 8)");
        // Flags without a value.
        exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_LOG_FILTERV4, HP_LOG_FILTERV6) VALUES (70, 'p', NULL, 2)");
        exec("INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME, SP_MODULE) VALUES (71, 'none', NULL)");
        exec("INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME, SP_MODULE) VALUES (72, 'acme', 'ssl-acme')");
    }

    // Zone periods as the database keeps them where it holds the zones'
    // data: hour 24 where the database could store it, otherwise 00:00 of
    // the same day.
    void addZonePeriods()
    {
        exec("CREATE TABLE TZ_DATA (TZD_DATAID INTEGER UNSIGNED NOT NULL, TZD_CODE VARCHAR(20), TZD_OFFSET INTEGER, "
             "TZD_RULEID INTEGER, TZD_UNTIL DATETIME, TZD_TIMETYPE VARCHAR(1))");
        const char* rows[] = {"1, '+0330/+0430', '1977-10-20 00:00:00'", "2, '-11/-10', '2011-12-29 00:00:00'",
                              "3, '-12', '1993-08-20 00:00:00'", "4, 'CET', '1977-10-20 00:00:00'",
                              "5, '-12', '2011-12-29 00:00:00'"};
        for (const char* row : rows)
            exec(std::string("INSERT INTO TZ_DATA (TZD_DATAID, TZD_CODE, TZD_UNTIL) VALUES (") + row + ")");
        if (sqlite())
            exec("INSERT INTO TZ_DATA (TZD_DATAID, TZD_CODE, TZD_UNTIL) VALUES (6, 'X', '1993-08-20 24:00:00')");
    }

    // The first column of each row, as text.
    std::vector<std::string> rowsOf(const char* sql)
    {
        auto s = conn->prepare(sql);
        s->execute();
        std::vector<std::string> out;
        while (DB::Row* row = s->fetchRow()) {
            const char* v = row->string(static_cast<unsigned short>(0));
            out.emplace_back(v ? v : "<null>");
        }
        return out;
    }
    // The same, sorted here: the portable dialect orders by no expression.
    std::vector<std::string> sortedRowsOf(const char* sql)
    {
        std::vector<std::string> out = rowsOf(sql);
        std::sort(out.begin(), out.end());
        return out;
    }

    bool loggedError(const testsupport::CaptureChannel& log, const std::string& start)
    {
        return std::any_of(log.got.begin(), log.got.end(),
                           [&](const auto& l) { return l.first == Log::ERR && l.second.rfind(start, 0) == 0; });
    }
};

TEST_P(UpgradeSteps2016b, ARevisionOfStep216_34IsBroughtToTheCurrentSchema)
{
    makeAtRevision216034();
    testsupport::CaptureChannel log(Log::INFO);
    UpgradeDb::upgrade(*driver, *conn, schemaRepairs());

    // Each step names the revision the database had when it began.
    std::vector<std::string> lines = stepLines(log);
    ASSERT_GE(lines.size(), 19u);
    lines.resize(19);
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{
            "Upgrading database schema (r216034 -> 2.16-35)", "Upgrading database schema (r216035 -> 2.16-36)",
            "Upgrading database schema (r216036 -> 2.16-37)", "Upgrading database schema (r216037 -> 2.16-38)",
            "Upgrading database schema (r216038 -> 2.16-39)", "Upgrading database schema (r216039 -> 2.16-40)",
            "Upgrading database schema (r216040 -> 2.16-41)", "Upgrading database schema (r216041 -> 2.16-42)",
            "Upgrading database schema (r216042 -> 2.16-43)",
            "Upgrading database schema (r216043 -> 2.16-44)", "Upgrading database schema (r216044 -> 2.16.5-0)",
            "Upgrading database schema (r216050 -> 2.16.5-1)", "Upgrading database schema (r216051 -> 2.16.5-2)",
            "Upgrading database schema (r216052 -> 2.16.5-3)", "Upgrading database schema (r216053 -> 2.16.5-4)",
            "Upgrading database schema (r216054 -> 2.17.0-0)", "Upgrading database schema (r217000 -> 2.17.0-1)",
            "Upgrading database schema (r217001 -> 2.17.0-2)", "Upgrading database schema (r217002 -> 2.17.0-3)"}));

    // 2.16-35: every holder of right 2 holds right 1 once more, with the
    // same object and negation, whether it held it before or not; another
    // module's rights stay as they were.
    EXPECT_EQ(rowsOf("SELECT GP_GROUPID || ':' || GP_PERMISSIONID FROM GROUPPERMISSIONS WHERE GP_MODULEID=2 AND "
                     "GP_PERMISSIONID IN (1, 4) ORDER BY GP_GROUPID, GP_PERMISSIONID"),
              (std::vector<std::string>{"7:1", "7:4", "8:1", "8:1", "8:4"}));
    EXPECT_EQ(number("SELECT COUNT(*) FROM GROUPPERMISSIONS WHERE GP_MODULEID=3"), 2u);
    // 2.16-38: right 5 brings right 4 where the holder lacks it for the
    // same object; a row without an object never finds its twin.
    EXPECT_EQ(sortedRowsOf("SELECT CP_PERMISSIONID || ':' || COALESCE(CP_OBJECTTYPE, 'n') || ':' || "
                           "COALESCE(CP_OBJECTID, 'n') || ':' || CP_NEG FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=2 "
                           "AND CP_MODULEID=2 AND CP_PERMISSIONID IN (1, 4)"),
              (std::vector<std::string>{"1:2:60:1", "1:n:n:0", "4:2:61:0", "4:2:62:0", "4:2:n:0", "4:2:n:0", "4:n:n:0",
                                        "4:n:n:0"}));
    EXPECT_EQ(
        sortedRowsOf("SELECT UP_PERMISSIONID || ':' || COALESCE(UP_OBJECTTYPE, 'n') || ':' || COALESCE(UP_OBJECTID, "
                     "'n') FROM USERPERMISSIONS WHERE UP_MODULEID=2 AND UP_PERMISSIONID IN (1, 4)"),
        (std::vector<std::string>{"1:n:n", "4:3:63", "4:3:64", "4:n:n", "4:n:n"}));

    // 2.16-36: the provider's customer is an owner, no other.
    EXPECT_EQ(rowsOf("SELECT CUST_OWNER FROM CUSTOMERS ORDER BY CUST_ID"), (std::vector<std::string>{"1", "0"}));
    // 2.16-39, 2.16-43, 2.16.5-3: rebuilt with their rows; the session
    // still names the key it logged in with.
    EXPECT_EQ(
        text("SELECT BS_SERVERID || ':' || BS_PARALLEL || ':' || BS_BORG_VERSION || ':' || COALESCE(BS_STORAGEID, "
             "'n') FROM BACKUPSVC WHERE BS_ID=3"),
        "1:2:1.2.4:n");
    EXPECT_EQ(text("SELECT PW_USERID || ':' || PW_CODE || ':' || PW_TS FROM PWRECOVER WHERE PW_ID=4"),
              "1:c0de:2025-03-04 05:06:07");
    EXPECT_EQ(text("SELECT F_USERHANDLE || ':' || F_NAME || ':' || F_COUNTER || ':' || F_KEYHANDLE FROM FIDO WHERE "
                   "F_ID=8"),
              "h8:yubi:12:handle");
    EXPECT_EQ(text("SELECT S_FIDO FROM SESSIONS WHERE S_ID=9"), "8");
    // 2.16-44: managed IMAP servers leave the folders alone.
    EXPECT_EQ(rowsOf("SELECT PI_CFG_AUTOFOLDERS FROM POP3IMAPSERVERS ORDER BY PI_ID"),
              (std::vector<std::string>{"0", "1"}));
    // 2.16.5-0 and 2.16.5-1: stored cookies and challenges are not kept.
    EXPECT_EQ(number("SELECT COUNT(*) FROM AUTHCOOKIES"), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM PASSKEY"), 0u);
    // 2.17.0-0: flags without a value read 0; set ones keep theirs.
    EXPECT_EQ(text("SELECT HP_LOG_FILTERV4 || ':' || HP_LOG_FILTERV6 FROM HOSTINGPLANS WHERE HP_ID=70"), "0:2");
    EXPECT_EQ(rowsOf("SELECT SP_MODULE FROM SSLPROVIDERS WHERE SP_ID IN (71, 72) ORDER BY SP_ID"),
              (std::vector<std::string>{"0", "ssl-acme"}));
    checkCurrentRevisionWithEveryTable();
    // A challenge is answered once; a server's container networks are its own.
    exec("INSERT INTO PASSKEY (PK_CHALLENGE, PK_TS) VALUES ('c', '2025-01-01 00:00:00')");
    EXPECT_THROW(exec("INSERT INTO PASSKEY (PK_CHALLENGE, PK_TS) VALUES ('c', '2025-01-01 00:00:01')"),
                 DB::DBException);
    EXPECT_THROW(exec("INSERT INTO FIDO (F_USERID, F_NAME, F_REGISTERED, F_PUBKEY, F_KEYHANDLE) VALUES (1, 'yubi', "
                      "'2025-01-01 00:00:00', 'p', 'k')"),
                 DB::DBException);
    EXPECT_EQ(text("SELECT SRV_LAC_ENABLED FROM SERVERS WHERE SRV_ID=1"), "0");
    // The new references hold: a recovery code or cookie goes with its user.
    exec("INSERT INTO AUTHCOOKIES (AC_USERID, AC_EXPIRE, AC_COOKIE, AC_FIDOID) VALUES (1, '2030-01-01 00:00:00', 'k', "
         "8)");
    exec("DELETE FROM FIDO WHERE F_ID=8");
    EXPECT_EQ(number("SELECT COUNT(*) FROM AUTHCOOKIES"), 0u);
    EXPECT_EQ(text("SELECT COALESCE(S_FIDO, 'n') FROM SESSIONS WHERE S_ID=9"), "n");
}

// 2.16.5-2 on a zone copy of the older release: entered after the
// time-zone step (which brings a copy to the program's release) and
// stopped by the next step's refusal, before the last patch drops the
// copy. Period ends at hour 24, or a day early where the database stored
// them so, end at 00:00 of the next day; others stay.
TEST_P(UpgradeSteps2016b, ZonePeriodsEndingAtHour24EndAtTheNextMidnight)
{
    makeAtRevision216034();
    exec("UPDATE QUINTOVALE SET QV_VALUE='0216051' WHERE QV_KEY='dbschema'");
    addZonePeriods();
    foreignKeys(false);
    exec("INSERT INTO FIDO (F_ID, F_USERID, F_NAME, F_REGISTERED, F_PUBKEY, F_KEYHANDLE) VALUES (10, 1, 'yubi', "
         "'2025-01-01 00:00:00', 'p', 'k')");
    foreignKeys(true);
    EXPECT_THROW(UpgradeDb::upgrade(*driver, *conn, schemaRepairs()), DB::DBException);
    EXPECT_EQ(revision(), "0216052");
    std::vector<std::string> ends = {"1:1977-10-21 00:00:00", "2:2011-12-30 00:00:00", "3:1993-08-21 00:00:00",
                                     "4:1977-10-20 00:00:00", "5:2011-12-29 00:00:00"};
    if (sqlite())
        ends.push_back("6:1993-08-21 00:00:00");
    EXPECT_EQ(rowsOf("SELECT TZD_DATAID || ':' || TZD_UNTIL FROM TZ_DATA ORDER BY TZD_DATAID"), ends);
}

// A step whose rows the new definition refuses fails: rolled back and
// logged, the revision stays at the step before it and foreign keys are
// enforced again; once the rows are mended, the next start runs it.
TEST_P(UpgradeSteps2016b, AFailedStepLeavesTheRevisionBeforeIt)
{
    struct Case {
        const char* what;
        const char* rows;
        const char* step;
        const char* stays;
        const char* mend;
    } cases[] = {
        {"a recovery code of a user who is gone",
         "INSERT INTO PWRECOVER (PW_ID, PW_TS, PW_USERID, PW_CODE) VALUES (5, '2025-01-01 00:00:00', 77, 'x')",
         "2.16-43", "0216042", "DELETE FROM PWRECOVER WHERE PW_USERID=77"},
        {"two keys of a user under one name",
         "INSERT INTO FIDO (F_ID, F_USERID, F_NAME, F_REGISTERED, F_PUBKEY, F_KEYHANDLE) VALUES (10, 1, 'yubi', "
         "'2025-01-01 00:00:00', 'p', 'k')",
         "2.16.5-3", "0216052", "DELETE FROM FIDO WHERE F_ID=10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case on a database of its own.
        TearDown();
        SetUp();
        makeAtRevision216034();
        foreignKeys(false);
        exec(c.rows);
        foreignKeys(true);
        testsupport::CaptureChannel log(Log::INFO);
        EXPECT_THROW(UpgradeDb::upgrade(*driver, *conn, schemaRepairs()), DB::DBException);
        EXPECT_EQ(revision(), c.stays);
        EXPECT_TRUE(loggedError(log,
                                std::string("Database upgrade step ") + c.step
                                    + " failed, the database stays at revision " + c.stays + ": "));
        if (sqlite()) {
            // Rolled back whole: the failed step's table keeps its form.
            EXPECT_TRUE(DbSchema::indexes(*driver, *conn, "FIDO").empty());
            EXPECT_EQ(DbSchema::indexes(*driver, *conn, "PWRECOVER").empty(), c.step == std::string("2.16-43"));
        }
        // Foreign keys enforced again on the connection.
        EXPECT_THROW(exec("INSERT INTO SESSIONS (S_FREE, S_RANDOM, S_FIDO) VALUES (0, 1, 999)"), DB::DBException);
        EXPECT_EQ(text("SELECT S_FIDO FROM SESSIONS WHERE S_ID=9"), "8");

        exec(c.mend);
        UpgradeDb::upgrade(*driver, *conn, schemaRepairs());
        checkCurrentRevisionWithEveryTable();
        EXPECT_EQ(text("SELECT PW_CODE FROM PWRECOVER WHERE PW_ID=4"), "c0de");
        EXPECT_EQ(text("SELECT F_NAME FROM FIDO WHERE F_ID=8"), "yubi");
        EXPECT_EQ(text("SELECT S_FIDO FROM SESSIONS WHERE S_ID=9"), "8");
    }
}

// Where each schema change commits by itself, a step can be cut short
// between them; the next start resumes from the state it left: the
// rebuilt table renamed aside after the old one was dropped, a replaced
// table dropped before its successor was made, a half-made T_new, a
// column and a table already made.
TEST_P(UpgradeSteps2016b, AStepCutShortResumesAtTheNextStart)
{
    struct Case {
        const char* what;
        const char* revision;
        std::vector<const char*> crash;
    } cases[] = {
        {"BACKUPSVC dropped after the copy", "0216038", {"ALTER TABLE BACKUPSVC RENAME BACKUPSVC_new"}},
        {"AUTHCOOKIES dropped", "0216044", {"DROP TABLE AUTHCOOKIES"}},
        {"PASSKEY made anew, no index yet",
         "0216050",
         {"DROP TABLE PASSKEY", "CREATE TABLE PASSKEY (PK_CHALLENGE VARCHAR(128) NOT NULL, PK_TS DATETIME NOT NULL)"}},
        {"half-made FIDO_new", "0216052", {"CREATE TABLE FIDO_new (F_ID INTEGER UNSIGNED NOT NULL)"}},
        {"container columns and table made", "0217001", {}},
        {"LAC rebuilt aside by the patch", "0219031", {"ALTER TABLE LAC RENAME LAC_new"}},
    };
    makeAtRevision216034();
    UpgradeDb::upgrade(*driver, *conn, schemaRepairs());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exec(std::string("UPDATE QUINTOVALE SET QV_VALUE='") + c.revision + "' WHERE QV_KEY='dbschema'");
        exec("DELETE FROM QUINTOVALE WHERE QV_KEY='dbschema_v3'");
        for (const char* sql : c.crash)
            exec(sql);
        UpgradeDb::upgrade(*driver, *conn, schemaRepairs());
        checkCurrentRevisionWithEveryTable();
        EXPECT_EQ(text("SELECT BS_BORG_VERSION FROM BACKUPSVC WHERE BS_ID=3"), "1.2.4");
        EXPECT_EQ(text("SELECT F_NAME FROM FIDO WHERE F_ID=8"), "yubi");
        EXPECT_EQ(text("SELECT S_FIDO FROM SESSIONS WHERE S_ID=9"), "8");
        // The copies of rights are not made twice.
        EXPECT_EQ(number("SELECT COUNT(*) FROM GROUPPERMISSIONS WHERE GP_GROUPID=8 AND GP_PERMISSIONID=1"), 2u);
    }
}

// A database whose container and challenge tables came by another way than
// these steps takes the patch that gives them the server column and the
// unique indexes; the networks it had are kept.
TEST_P(UpgradeSteps2016b, TheContainerNetworksGetTheirServerAtPatch30317)
{
    makeAtRevision216034();
    UpgradeDb::upgrade(*driver, *conn, schemaRepairs());
    foreignKeys(false);
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID) VALUES (60, 'lac', 1)");
    foreignKeys(true);
    recreateWithout("LAC", {"LAC_SERVERID"});
    exec("INSERT INTO LAC (LAC_CONTRACTID, LAC_ENABLED, LAC_NETWORK, LAC_NETWORK_OFFSET, LAC_MEM_MAX) VALUES (60, 1, "
         "'10.0.0.0/30', 4, 5000000000)");
    exec("INSERT INTO PASSKEY (PK_CHALLENGE, PK_TS) VALUES ('twice', '2025-01-01 00:00:00')");
    exec("DROP INDEX PK_CHALLENGE_IDX ON PASSKEY");
    exec("INSERT INTO PASSKEY (PK_CHALLENGE, PK_TS) VALUES ('twice', '2025-01-01 00:00:00')");
    dropColumn("SERVERS", "SRV_LAC_ENABLED");
    exec("UPDATE QUINTOVALE SET QV_VALUE='30315' WHERE QV_KEY='dbschema_v3'");
    testsupport::CaptureChannel log(Log::INFO);
    UpgradeDb::upgrade(*driver, *conn, schemaRepairs());
    EXPECT_TRUE(std::any_of(log.got.begin(), log.got.end(),
                            [](const auto& l) { return l.second == "Applying database patch 3.03.17"; }));
    checkCurrentRevisionWithEveryTable();
    EXPECT_EQ(text("SELECT LAC_ENABLED || ':' || LAC_NETWORK || ':' || LAC_NETWORK_OFFSET || ':' || LAC_MEM_MAX || ':' "
                   "|| COALESCE(LAC_SERVERID, 'n') FROM LAC WHERE LAC_CONTRACTID=60"),
              "1:10.0.0.0/30:4:5000000000:n");
    EXPECT_EQ(number("SELECT COUNT(*) FROM PASSKEY"), 0u);
}

// A database from before the index without case on contract names gets it
// with the patch, and ends as a new database is.
TEST_P(UpgradeSteps2016b, ContractNamesGetTheirIndexWithoutCaseAtPatch30318)
{
    makeAtRevision216034();
    UpgradeDb::upgrade(*driver, *conn, schemaRepairs());
    exec("DROP INDEX HOSTINGCONTRACTS_NAME_NOCASE_IDX ON HOSTINGCONTRACTS");
    exec("UPDATE QUINTOVALE SET QV_VALUE='30317' WHERE QV_KEY='dbschema_v3'");
    testsupport::CaptureChannel log(Log::INFO);
    UpgradeDb::upgrade(*driver, *conn, schemaRepairs());
    EXPECT_TRUE(std::any_of(log.got.begin(), log.got.end(),
                            [](const auto& l) { return l.second == "Applying database patch 3.03.18"; }));
    checkCurrentRevisionWithEveryTable();
}

QV_ON_BOTH_BACKENDS(UpgradeSteps2016b);

} // namespace
