// The oldest steps of the 2.x chain, 2.14.3-0 to 2.15.1-3, on SQLite and
// on the private MariaDB server: a database of revision 0214010 (the
// oldest the chain takes), made from a new one by putting back what every
// step changes, with the rows each data migration must carry, repair,
// number or delete, runs the whole chain.

#include "SchemaTestSupport.h"
#include "TestSupport.h"
#include "server/Maintenance/UpgradeSteps.h"
#include "server/Process/SchemaRepairs.h"

#include "libtessel/DB/Transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <numeric>
#include <set>
#include <string>
#include <vector>

namespace {

// Every step of the 2.x chain with the revision it starts from.
const char* const kChain[] = {
    "r214010 -> 2.14.3-0", "r214030 -> 2.14.4-0", "r214040 -> 2.14.4-1",
    "r214041 -> 2.14.4-2", "r214042 -> 2.14.4-3", "r214043 -> 2.14.4-4",
    "r214044 -> 2.14.4-5", "r214045 -> 2.15.0-0", "r215000 -> 2.15.1-0",
    "r215010 -> 2.15.1-1", "r215011 -> 2.15.1-2", "r215012 -> 2.15.1-3",
    "r215013 -> 2.16.0-0", "r216000 -> 2.16.0-1", "r216001 -> 2.16.0-2",
    "r216002 -> 2.16.0-3", "r216003 -> 2.16.0-4", "r216004 -> 2.16.0-5",
    "r216005 -> 2.16.0-6", "r216006 -> 2.16.2-0", "r216020 -> 2.16.2-1",
    "r216021 -> 2.16.2-2", "r216022 -> 2.16.2-3", "r216023 -> 2.16.2-4",
    "r216024 -> 2.16.2-5", "r216025 -> 2.16.2-6", "r216026 -> 2.16.2-7",
    "r216027 -> 2.16.2-8", "r216028 -> 2.16.2-9", "r216029 -> 2.16-30",
    "r216030 -> 2.16-31", "r216031 -> 2.16-32", "r216032 -> 2.16-33",
    "r216033 -> 2.16-34", "r216034 -> 2.16-35", "r216035 -> 2.16-36",
    "r216036 -> 2.16-37", "r216037 -> 2.16-38", "r216038 -> 2.16-39",
    "r216039 -> 2.16-40", "r216040 -> 2.16-41", "r216041 -> 2.16-42",
    "r216042 -> 2.16-43", "r216043 -> 2.16-44", "r216044 -> 2.16.5-0",
    "r216050 -> 2.16.5-1", "r216051 -> 2.16.5-2", "r216052 -> 2.16.5-3",
    "r216053 -> 2.16.5-4", "r216054 -> 2.17.0-0", "r217000 -> 2.17.0-1",
    "r217001 -> 2.17.0-2", "r217002 -> 2.17.0-3", "r217003 -> 2.17.0-4",
    "r217004 -> 2.17.0-5", "r217005 -> 2.17.0-6", "r217006 -> 2.17.0-7",
    "r217007 -> 2.17.0-8", "r217008 -> 2.17.0-9", "r217009 -> 2.17.1-0",
    "r217010 -> 2.18.0-0", "r218000 -> 2.18.0-1", "r218001 -> 2.18.0-2",
    "r218002 -> 2.18.0-3", "r218003 -> 2.18.0-4", "r218004 -> 2.18.0-5",
    "r218005 -> 2.18.1-0", "r218010 -> 2.18.4-0", "r218040 -> 2.18.4-1",
    "r218041 -> 2.18.4-2", "r218042 -> 2.18.5-0", "r218050 -> 2.18.5-1",
    "r218051 -> 2.19.0-0", "r219000 -> 2.19.2-0", "r219020 -> 2.19.3-0",
    "r219030 -> 2.19.3-1",
};

class UpgradeSteps2014 : public UpgradeStepsDb {
protected:
    // A new database put back to `revision` (0214010 to 0215012), without
    // the patch level, with (or without) the rows of the steps after it.
    void makeAt(int revision, bool rows = true)
    {
        newDatabaseAt(revision);
        if (rows)
            addRows(revision);
        foreignKeys(true);
    }

    // The tables whose columns a step adds at the end where a new database
    // has them between others.
    static std::set<std::string> anyColumnOrder(int revision)
    {
        std::set<std::string> tables;
        if (revision < 214030)
            tables.insert("CUSTOMERS");
        if (revision < 214040)
            tables.insert("HOSTINGPLANS");
        if (revision < 214042)
            tables.insert("DBSERVERS");
        if (revision < 215010)
            tables.insert("SUBDOMAINS");
        return tables;
    }

    void addRows(int revision)
    {
        // Customer numbers: leading digits, none, past 32 bits, past 64.
        const char* customers[] = {"2, '0042-b', 2, 3", "3, 'abc', 4, 5", "4, '99999999999x', 6, 7",
                                   "5, '99999999999999999999', 8, 9", "6, '', 10, 11"};
        for (const char* c : customers)
            exec(std::string("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL, "
                             "CUST_OWNER) VALUES (")
                 + c + ", 2, 1)");
        exec("UPDATE CUSTOMERS SET CUST_IDRIGHT=12 WHERE CUST_ID=1");
        // PHP-FPM (mode 4) by the contract, by its plan, and three not.
        exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_PHP) VALUES (70, 'fpm', 4)");
        exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_PHP) VALUES (71, 'cgi', 2)");
        for (const char* contract : {"80, 'own-fpm', 4, 71", "81, 'plan-fpm', NULL, 70", "82, 'own-cgi', 2, 70",
                                     "83, 'plan-cgi', NULL, 71", "84, 'no-plan', NULL, NULL"})
            exec(std::string("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_PHP, HC_PLANID, HC_CUSTOMERID) VALUES (")
                 + contract + ", 1)");
        // Database servers: behind a found one, on a server without one,
        // a found one of another name, and two found on one server.
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (2, 'db2')");
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (3, 'db3')");
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (4, 'db4')");
        if (revision < 214042)
            for (const char* server : {"21, 1, 1, 'mysql'", "22, 1, 0, 'mysql'", "23, 1, 0, 'mariadb'",
                                       "24, 2, 0, 'mysql'", "25, 2, 0, NULL", "26, 3, 1, 'mariadb'",
                                       "27, 4, 1, 'mysql'", "28, 4, 1, 'mysql'"})
                exec(std::string("INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_FOUND, DBS_NAME) VALUES (") + server
                     + ")");
        exec("INSERT INTO SESSIONS (S_ID, S_CUSTOMERID, S_USERID, S_FREE, S_RANDOM, S_IP, S_CLICKS, S_LOGINTOKEN) "
             "VALUES (5, 1, 1, 0, 123, '192.0.2.7', 9, 'tok')");
        // Archives of a mailbox and of one that is gone, the slots of both
        // and of an archive that is gone.
        exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (66, 1)");
        exec("INSERT INTO MAILBOXES (MB_ID, MB_NAME, MB_DOMAIN, MB_MAILSERVERID, MB_CONTRACTID, MB_SUBDOMAINID) "
             "VALUES (67, 'a', 'mx.test', 66, 80, 0)");
        exec("INSERT INTO RRA_MAIL (RRA_ID, RRA_MBID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC, RRA_VALUE1) VALUES (1, "
             "67, 300, 10, 0, 1, 7)");
        exec("INSERT INTO RRD_MAIL (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1) VALUES (1, 0, 100, 5)");
        exec("INSERT INTO RRD_MAIL (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1) VALUES (1, 1, 400, 6)");
        if (revision < 215012) {
            exec("INSERT INTO RRA_MAIL (RRA_ID, RRA_MBID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC) VALUES (2, 999, "
                 "300, 10, 0, 1)");
            exec("INSERT INTO RRD_MAIL (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP) VALUES (2, 0, 100)");
            exec("INSERT INTO RRD_MAIL (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP) VALUES (3, 0, 100)");
        }
    }

    void upgrade() { UpgradeDb::upgrade(*driver, *conn, schemaRepairs()); }

    // Each revision of the chain from `lowest` to below `below` on a
    // database of its own, without rows.
    void enterEachRevision(int lowest, int below)
    {
        bool entered = false;
        for (size_t first = 0; first < std::size(kChain); ++first) {
            const int at = std::atoi(kChain[first] + 1);
            if (at < lowest || at >= below)
                continue;
            SCOPED_TRACE(at);
            entered = true;
            freshDatabase();
            newDatabaseAt(at);
            foreignKeys(true);
            testsupport::CaptureChannel log(Log::INFO);
            upgrade();
            std::vector<std::string> expected;
            for (size_t k = first; k < std::size(kChain); ++k)
                expected.push_back(std::string("Upgrading database schema (") + kChain[k] + ")");
            EXPECT_EQ(stepLines(log), expected);
            checkCurrentRevisionWithEveryTable(anyColumnOrder(at));
        }
        EXPECT_TRUE(entered);
    }

    // An empty database of the backend in place of the one in use.
    void freshDatabase()
    {
        conn.reset();
        backend = dbbackend::make(GetParam());
        conn.reset(backend->connect(*driver));
    }

    bool logged(const testsupport::CaptureChannel& log, const std::string& line)
    {
        return std::any_of(log.got.begin(), log.got.end(), [&](const auto& l) { return l.second == line; });
    }

    std::string rows(const char* sql)
    {
        auto st = conn->prepare(sql);
        st->execute();
        std::string out;
        while (DB::Row* row = st->fetchRow()) {
            const char* v = row->string((unsigned short)0);
            out += std::string(out.empty() ? "" : " ") + (v ? v : "<null>");
        }
        return out;
    }

    // The table's definition of the schema file as T_new.
    void makeNew(const std::string& table)
    {
        const std::string head = "CREATE TABLE " + table + " (";
        for (const std::string& sql : DbSchema::statements(DbSchema::schemaText))
            if (sql.rfind(head, 0) == 0)
                exec("CREATE TABLE " + table + "_new (" + sql.substr(head.size()));
    }

    // What a start cut short left of a rebuild: the table's definition of
    // the schema file as T_new, the rows copied and the old table dropped.
    void cutAfterCopy(const std::string& table)
    {
        makeNew(table);
        const auto fresh = DbSchema::columns(*driver, *conn, table + "_new");
        std::string columns;
        for (const std::string& column : DbSchema::columns(*driver, *conn, table))
            if (std::find(fresh.begin(), fresh.end(), column) != fresh.end())
                columns += (columns.empty() ? "" : ", ") + column;
        exec("INSERT INTO " + table + "_new (" + columns + ") SELECT " + columns + " FROM " + table);
        exec("DROP TABLE " + table);
    }
};

// The whole chain: a database of the oldest revision it takes runs every
// step and then every patch, and ends with the tables, columns and indexes
// of a new database.
TEST_P(UpgradeSteps2014, TheOldestRevisionIsBroughtToTheCurrentSchema)
{
    makeAt(214010);
    testsupport::CaptureChannel log(Log::INFO);
    upgrade();
    checkCurrentRevisionWithEveryTable(anyColumnOrder(214010));

    // Each step names the revision the database had when it began, in the
    // order of their numbers, each once.
    std::vector<std::string> expected;
    for (const char* step : kChain)
        expected.push_back(std::string("Upgrading database schema (") + step + ")");
    EXPECT_EQ(stepLines(log), expected);
    // Then the patches, in their order, up to the current level; none
    // before the last step.
    std::vector<std::string> patches;
    bool afterLastStep = false;
    for (const auto& [level, line] : log.got) {
        afterLastStep |= line == expected.back();
        if (line.rfind("Applying database patch ", 0) == 0) {
            EXPECT_TRUE(afterLastStep) << line;
            patches.push_back(line.substr(std::strlen("Applying database patch ")));
        }
    }
    ASSERT_FALSE(patches.empty());
    EXPECT_EQ(patches.front(), "3.00.00");
    char current[16];
    const uint32_t level = UpgradeDb::currentPatchLevel();
    std::snprintf(current, sizeof current, "%u.%02u.%02u", level / 10000, level / 100 % 100, level % 100);
    EXPECT_EQ(patches.back(), current);
    EXPECT_TRUE(std::is_sorted(patches.begin(), patches.end()));
    EXPECT_EQ(std::set<std::string>(patches.begin(), patches.end()).size(), patches.size());
    EXPECT_TRUE(logged(log, " - migrating RRA_MAIL"));
    EXPECT_TRUE(logged(log, " - migrating RRD_MAIL"));
    EXPECT_TRUE(logged(log, "- updating 2 PHP-FPM pool configurations..."));

    // 2.14.3-0: the number a customer number starts with, 64 bits wide;
    // none for one without, or past 64 bits.
    EXPECT_EQ(rows("SELECT COALESCE(CUST_CID_INT, 'none') FROM CUSTOMERS ORDER BY CUST_ID"),
              "1 42 none 99999999999 none none");

    // 2.14.4-2: "mysql" for a found server, the others numbered on from
    // the codes of their managed server; the default is the found "mysql".
    // Of two found on one server the second is numbered on, so that the
    // unique index can be made.
    EXPECT_EQ(rows("SELECT DBS_CODE || ':' || DBS_IS_DEFAULT FROM DBSERVERS ORDER BY DBS_ID"),
              "mysql:1 mysql-1:0 mysql-2:0 mysql-0:0 mysql-1:0 mysql:0 mysql:1 mysql-1:0");
    EXPECT_THROW(exec("INSERT INTO DBSERVERS (DBS_SERVERID, DBS_CODE) VALUES (1, 'mysql-2')"), DB::DBException);

    // 2.15.1-1: the session carried, without a security key; the key's
    // removal lets go of the session, a missing key is refused.
    EXPECT_EQ(text("SELECT S_USERID || ':' || S_RANDOM || ':' || S_IP || ':' || S_CLICKS || ':' || S_LOGINTOKEN || ':' "
                   "|| COALESCE(S_FIDO, 'none') FROM SESSIONS WHERE S_ID=5"),
              "1:123:192.0.2.7:9:tok:none");
    exec("INSERT INTO FIDO (F_ID, F_USERID, F_NAME, F_REGISTERED, F_PUBKEY, F_KEYHANDLE) VALUES (4, 1, 'key', "
         "'2025-01-01 00:00:00', 'pk', 'kh')");
    exec("UPDATE SESSIONS SET S_FIDO=4 WHERE S_ID=5");
    exec("DELETE FROM FIDO WHERE F_ID=4");
    EXPECT_EQ(text("SELECT COALESCE(S_FIDO, 'none') FROM SESSIONS WHERE S_ID=5"), "none");
    EXPECT_THROW(exec("UPDATE SESSIONS SET S_FIDO=999 WHERE S_ID=5"), DB::DBException);

    // 2.15.1-2: the archive of a mailbox that is gone and the slots of
    // archives that are gone removed; the rest carried, keyed and
    // removed with their mailbox.
    EXPECT_EQ(rows("SELECT RRA_ID || ':' || RRA_MBID || ':' || RRA_VALUE1 FROM RRA_MAIL"), "1:67:7");
    EXPECT_EQ(rows("SELECT RRD_ARCHIVEID || ':' || RRD_SLOTID || ':' || RRD_TIMESTAMP || ':' || RRD_VALUE1 FROM "
                   "RRD_MAIL ORDER BY RRD_SLOTID"),
              "1:0:100:5 1:1:400:6");
    EXPECT_THROW(exec("INSERT INTO RRD_MAIL (RRD_ARCHIVEID, RRD_SLOTID) VALUES (1, 0)"), DB::DBException);
    EXPECT_THROW(exec("INSERT INTO RRD_MAIL (RRD_ARCHIVEID, RRD_SLOTID) VALUES (9, 0)"), DB::DBException);
    exec("DELETE FROM MAILBOXES WHERE MB_ID=67");
    EXPECT_EQ(number("SELECT COUNT(*) FROM RRA_MAIL") + number("SELECT COUNT(*) FROM RRD_MAIL"), 0u);

    // 2.15.1-3: the web shell's right after the last hosting right, the
    // bounds after it moved on by two, every bound once.
    EXPECT_EQ(rows("SELECT P_KEY || ':' || P_IDLEFT || '-' || P_IDRIGHT FROM PERMISSIONS WHERE P_IDRIGHT > 58 ORDER "
                   "BY P_IDLEFT"),
              "ROOT:1-66 HST:2-63 HST_OLD_28:59-60 HST_OBJ_WEBSHELL:61-62 SRV:64-65");
    EXPECT_EQ(text("SELECT P_IDLEVEL || ':' || P_TYPE || ':' || P_GROUPING || ':' || P_MODULEID || ':' || "
                   "P_PERMISSIONID || ':' || P_NAME FROM PERMISSIONS WHERE P_KEY='HST_OBJ_WEBSHELL'"),
              "2:2:20:2:17:WebShell");
    {
        std::vector<uint64_t> bounds;
        auto st = conn->prepare("SELECT P_IDLEFT, P_IDRIGHT FROM PERMISSIONS");
        st->execute();
        while (DB::Row* row = st->fetchRow())
            for (const char* column : {"P_IDLEFT", "P_IDRIGHT"})
                bounds.push_back(row->uint64(column));
        std::sort(bounds.begin(), bounds.end());
        std::vector<uint64_t> each(66);
        std::iota(each.begin(), each.end(), 1);
        EXPECT_EQ(bounds, each);
    }
    // The pools of the contracts on PHP-FPM, by their own mode or their
    // plan's, written again.
    EXPECT_EQ(rows("SELECT HC_NAME || ':' || COALESCE(HC_REFRESHCFG, 'none') FROM HOSTINGCONTRACTS WHERE HC_ID "
                   ">= 80 AND HC_ID <= 84 ORDER BY HC_ID"),
              "own-fpm:21501 plan-fpm:21501 own-cgi:none plan-cgi:none no-plan:none");
}

// A database of each revision the chain passes through, entered there:
// the steps from there on run, each on tables of its own revision, and
// the database ends as a new one. One case per part of the chain, each
// within the time a case has.
TEST_P(UpgradeSteps2014, EachRevisionOf2_14And2_15IsBroughtToTheCurrentSchema)
{
    enterEachRevision(214010, 215013);
}

TEST_P(UpgradeSteps2014, EachRevisionOf2_16UpTo2_16_34IsBroughtToTheCurrentSchema)
{
    enterEachRevision(215013, 216034);
}

TEST_P(UpgradeSteps2014, EachRevisionOf2_16From2_16_34IsBroughtToTheCurrentSchema)
{
    enterEachRevision(216034, 217002);
}

TEST_P(UpgradeSteps2014, EachRevisionOf2_17To2_19IsBroughtToTheCurrentSchema)
{
    enterEachRevision(217002, 219031);
}

// The entry step is the first whose number is above the stored revision,
// and its line names the stored revision.
TEST_P(UpgradeSteps2014, TheChainIsEnteredAtTheFirstStepAboveTheRevision)
{
    struct Case {
        int at;
        const char* stored;
        const char* first;
    } cases[] = {
        {214010, "0214010", "Upgrading database schema (r214010 -> 2.14.3-0)"},
        {214010, "0214029", "Upgrading database schema (r214029 -> 2.14.3-0)"},
        {214045, "0214050", "Upgrading database schema (r214050 -> 2.15.0-0)"},
        {215012, "0215012", "Upgrading database schema (r215012 -> 2.15.1-3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        freshDatabase();
        makeAt(c.at);
        exec(std::string("UPDATE QUINTOVALE SET QV_VALUE='") + c.stored + "' WHERE QV_KEY='dbschema'");
        testsupport::CaptureChannel log(Log::INFO);
        upgrade();
        const std::vector<std::string> lines = stepLines(log);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), c.first);
        checkCurrentRevisionWithEveryTable(anyColumnOrder(c.at));
        EXPECT_EQ(text("SELECT P_IDLEFT || '-' || P_IDRIGHT FROM PERMISSIONS WHERE P_KEY='HST_OBJ_WEBSHELL'"), "61-62");
    }
}

// A step that fails is rolled back and logged, the revision stays at the
// step before it and foreign keys are enforced again after the switched
// step before it; once the rows are mended the next start goes on there.
TEST_P(UpgradeSteps2014, AFailedStepLeavesTheRevisionBeforeIt)
{
    // A slot held twice, which the slots' new key refuses.
    makeAt(215010);
    exec("INSERT INTO RRD_MAIL (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1) VALUES (1, 0, 100, 5)");
    testsupport::CaptureChannel log(Log::INFO);
    EXPECT_THROW(upgrade(), DB::DBException);
    EXPECT_EQ(revision(), "0215011");
    bool reason = false;
    for (const auto& [level, line] : log.got)
        reason |= level == Log::ERR
            && line.rfind("Database upgrade step 2.15.1-2 failed, the database stays at revision 0215011: ", 0) == 0;
    EXPECT_TRUE(reason);
    EXPECT_FALSE(logged(log, "Upgrading database schema (r215012 -> 2.15.1-3)"));
    if (sqlite()) {
        // Rolled back whole: the orphaned archive is still there.
        EXPECT_EQ(number("SELECT COUNT(*) FROM RRA_MAIL"), 2u);
        EXPECT_FALSE(holds(DbSchema::tables(*driver, *conn), "RRD_MAIL_new"));
    }
    EXPECT_THROW(exec("INSERT INTO AUTHCOOKIES (AC_USERID, AC_EXPIRE, AC_COOKIE) VALUES (77, '2030-01-01 00:00:00', "
                      "'c')"),
                 DB::DBException);

    exec("DELETE FROM RRD_MAIL WHERE RRD_ARCHIVEID=1 AND RRD_SLOTID=0");
    exec("INSERT INTO RRD_MAIL (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1) VALUES (1, 0, 100, 5)");
    upgrade();
    checkCurrentRevisionWithEveryTable(anyColumnOrder(215010));
    EXPECT_EQ(rows("SELECT RRD_SLOTID || ':' || RRD_VALUE1 FROM RRD_MAIL ORDER BY RRD_SLOTID"), "0:5 1:6");
    EXPECT_EQ(rows("SELECT RRA_ID FROM RRA_MAIL"), "1");
}

// Where each schema change commits by itself, a step can be cut short
// between them. The states that leaves, each resumed at the next start.
TEST_P(UpgradeSteps2014, AStepCutShortResumesAtTheNextStart)
{
    const auto removeOrphans = [this] {
        exec("DELETE FROM RRD_MAIL WHERE RRD_ARCHIVEID IN (2, 3)");
        exec("DELETE FROM RRA_MAIL WHERE RRA_ID=2");
    };
    struct Case {
        const char* what;
        int at;
        std::function<void()> crash;
    } cases[] = {
        {"database server codes added, the first ones numbered", 214041,
         [this] {
             exec("ALTER TABLE DBSERVERS ADD DBS_CODE VARCHAR(20)");
             exec("UPDATE DBSERVERS SET DBS_CODE='mysql' WHERE DBS_ID IN (21, 26, 27)");
             exec("UPDATE DBSERVERS SET DBS_CODE='mysql-1' WHERE DBS_ID=22");
         }},
        {"SESSIONS_new half-made", 215010,
         [this] { exec("CREATE TABLE SESSIONS_new (S_ID INTEGER UNSIGNED NOT NULL)"); }},
        {"SESSIONS dropped after the copy", 215010, [this] { cutAfterCopy("SESSIONS"); }},
        {"RRD_MAIL_new made beside the old slots", 215011,
         [&, this] {
             removeOrphans();
             cutAfterCopy("RRA_MAIL");
             exec("ALTER TABLE RRA_MAIL_new RENAME RRA_MAIL");
             makeNew("RRD_MAIL");
         }},
        {"RRD_MAIL dropped after the copy", 215011,
         [&, this] {
             removeOrphans();
             cutAfterCopy("RRA_MAIL");
             exec("ALTER TABLE RRA_MAIL_new RENAME RRA_MAIL");
             cutAfterCopy("RRD_MAIL");
         }},
        {"RRD_MAIL in place, its indexes not all made", 215011,
         [&, this] {
             removeOrphans();
             cutAfterCopy("RRA_MAIL");
             exec("ALTER TABLE RRA_MAIL_new RENAME RRA_MAIL");
             cutAfterCopy("RRD_MAIL");
             exec("ALTER TABLE RRD_MAIL_new RENAME RRD_MAIL");
             exec("CREATE INDEX RRD_MAIL_ARCHIVEID_IDX ON RRD_MAIL (RRD_ARCHIVEID)");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshDatabase();
        makeAt(c.at);
        c.crash();
        upgrade();
        checkCurrentRevisionWithEveryTable(anyColumnOrder(c.at));
        EXPECT_EQ(text("SELECT S_LOGINTOKEN || ':' || COALESCE(S_FIDO, 'none') FROM SESSIONS WHERE S_ID=5"),
                  "tok:none");
        EXPECT_EQ(rows("SELECT RRD_ARCHIVEID || ':' || RRD_SLOTID FROM RRD_MAIL ORDER BY RRD_SLOTID"), "1:0 1:1");
        EXPECT_EQ(rows("SELECT RRA_ID FROM RRA_MAIL"), "1");
        if (c.at < 214042) {
            EXPECT_EQ(rows("SELECT DBS_CODE FROM DBSERVERS ORDER BY DBS_ID"),
                      "mysql mysql-1 mysql-2 mysql-0 mysql-1 mysql mysql mysql-1");
        }
    }
}

// The tables the steps make, where the database has none: run by
// themselves (the steps after them replace two of these tables), in the
// form their revision gives them.
TEST_P(UpgradeSteps2014, TheStepsMakeTheTablesOfTheirRevision)
{
    makeAt(214010);
    for (const char* table : {"AUTHCOOKIES", "BACKUPSTORAGE", "PASSKEY"})
        EXPECT_FALSE(holds(DbSchema::tables(*driver, *conn), table)) << table;
    const UpgradeDb::Repairs repairs = schemaRepairs();
    for (const upgrade::Step& step : upgrade::steps2014()) {
        SCOPED_TRACE(step.name);
        if (step.foreignKeySwitch)
            disableForeignKeys(*driver, *conn);
        DB::Transaction tx(*conn);
        upgrade::StepContext context{*driver, *conn, repairs};
        step.run(context);
        tx.commit();
        if (step.foreignKeySwitch)
            enableForeignKeys(*driver, *conn);
    }
    using Names = std::vector<std::string>;
    EXPECT_EQ(DbSchema::columns(*driver, *conn, "AUTHCOOKIES"), (Names{"AC_USERID", "AC_EXPIRE", "AC_COOKIE"}));
    EXPECT_EQ(DbSchema::indexes(*driver, *conn, "AUTHCOOKIES"), (Names{"AC_EXPIRE_IDX"}));
    EXPECT_EQ(DbSchema::columns(*driver, *conn, "PASSKEY"), (Names{"PK_RANDOM", "PK_CHALLENGE", "PK_TS"}));
    EXPECT_EQ(DbSchema::columns(*driver, *conn, "BACKUPSTORAGE"),
              (Names{"BST_ID", "BST_SERVERID", "BST_DESCRIPTION", "BST_TYPE", "BST_PROTOCOL", "BST_HOST", "BST_PORT",
                     "BST_PATH", "BST_PASSWORD", "BST_AUTH", "BST_AUTH_USER", "BST_AUTH_DATA", "BST_AUTH_LASTMOD",
                     "BST_INSECURE"}));
    const auto schema = schemaColumns();
    for (const char* table : {"SESSIONS", "RRA_MAIL", "RRD_MAIL"}) {
        EXPECT_EQ(DbSchema::columns(*driver, *conn, table), schema.at(table)) << table;
        EXPECT_EQ(DbSchema::indexes(*driver, *conn, table), schemaIndexes().at(table)) << table;
    }

    // A user's cookies go with the user, a storage with its server; a new
    // storage is checked unless it says otherwise.
    exec("INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN) VALUES (2, 1, 'u2')");
    exec("INSERT INTO AUTHCOOKIES (AC_USERID, AC_EXPIRE, AC_COOKIE) VALUES (2, '2030-01-01 00:00:00', 'c2')");
    EXPECT_THROW(exec("INSERT INTO AUTHCOOKIES (AC_USERID, AC_EXPIRE, AC_COOKIE) VALUES (77, '2030-01-01 00:00:00', "
                      "'c')"),
                 DB::DBException);
    exec("DELETE FROM USERS WHERE U_ID=2");
    EXPECT_EQ(number("SELECT COUNT(*) FROM AUTHCOOKIES"), 0u);
    exec("INSERT INTO BACKUPSTORAGE (BST_ID, BST_SERVERID, BST_TYPE, BST_PROTOCOL, BST_PATH, BST_AUTH) VALUES (1, 2, "
         "1, 1, '/backup', 0)");
    EXPECT_EQ(text("SELECT BST_INSECURE FROM BACKUPSTORAGE WHERE BST_ID=1"), "0");
    exec("DELETE FROM SERVERS WHERE SRV_ID=2");
    EXPECT_EQ(number("SELECT COUNT(*) FROM BACKUPSTORAGE"), 0u);
    EXPECT_EQ(revision(), "0214010") << "the runner alone writes revisions";
}

QV_ON_BOTH_BACKENDS(UpgradeSteps2014);

} // namespace
