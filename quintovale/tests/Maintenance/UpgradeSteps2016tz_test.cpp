// Step 2.16-41 on SQLite and on the private MariaDB server: a database at
// revision 2.16-40 with an older release's zone names (and, as a 2.x panel
// kept them, its own copy of the zone rules and periods) is brought to the
// program's release and then to the current schema.

#include "SchemaTestSupport.h"
#include "TestSupport.h"
#include "server/Maintenance/UpgradeTzRows.h"
#include "server/Process/SchemaRepairs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

class UpgradeSteps2016tz : public UpgradeStepsDb {
protected:
    uint64_t count(const std::string& sql) { return number(sql.c_str()); }
    std::string one(const std::string& sql) { return text(sql.c_str()); }

    // A new database put back to revision 0216040. The older release lacks
    // the five newer zones and has three names that are links now as zones
    // of their own, with data ids of its numbering; the provider's user
    // lives in one of them.
    void makeAtRevisionBeforeTheStep(bool withZoneCopy)
    {
        newDatabaseAt(216040);
        foreignKeys(true);
        exec("DELETE FROM TIMEZONES WHERE TZ_NAME IN ('Asia/Qostanay', 'Pacific/Kanton', 'America/Nuuk', "
             "'Europe/Kyiv', 'America/Ciudad_Juarez')");
        exec("INSERT INTO TIMEZONES (TZ_DATAID, TZ_NAME) VALUES (901, 'Europe/Kiev')");
        exec("INSERT INTO TIMEZONES (TZ_DATAID, TZ_NAME) VALUES (902, 'America/Godthab')");
        exec("INSERT INTO TIMEZONES (TZ_DATAID, TZ_NAME) VALUES (903, 'Pacific/Enderbury')");
        kievId = count("SELECT TZ_ID FROM TIMEZONES WHERE TZ_NAME='Europe/Kiev'");
        exec("UPDATE USERS SET U_TIMEZONE=" + std::to_string(kievId) + " WHERE U_ID=1");
        if (!withZoneCopy)
            return;
        exec("CREATE TABLE TZ_RULES (TZR_RULEID INTEGER, TZR_FROM INTEGER, TZR_TO INTEGER, TZR_TYPE VARCHAR(10), "
             "TZR_MONTH TINYINT, TZR_DAY VARCHAR(10), TZR_TIME VARCHAR(10), TZR_TIMETYPE VARCHAR(1), TZR_SAVE "
             "SMALLINT, TZR_LETTERS VARCHAR(10))");
        exec("CREATE TABLE TZ_DATA (TZD_DATAID INTEGER, TZD_CODE VARCHAR(20), TZD_OFFSET INTEGER, TZD_RULEID "
             "INTEGER, TZD_UNTIL DATETIME, TZD_TIMETYPE VARCHAR(1))");
        // The European summer time rule as the release has it; an outdated
        // rule whose last year, type and letters are NULL; a period the
        // release has and an outdated one without a rule set.
        exec("INSERT INTO TZ_RULES VALUES (" + euId() + ", 1981, 9999, NULL, 3, 'lastSun', '1:00', 'u', 60, 'S')");
        exec("INSERT INTO TZ_RULES VALUES (" + euId() + ", 1977, NULL, NULL, 4, 'Sun>=1', '2:00', 's', 60, NULL)");
        exec("INSERT INTO TZ_DATA VALUES (360, 'EE%sT', 120, " + euId() + ", '9999-12-31 23:59:59', 'w')");
        exec("INSERT INTO TZ_DATA VALUES (901, 'EE%sT', 120, NULL, '1977-10-21 00:00:00', 'w')");
    }

    std::string euId()
    {
        for (size_t i = 0; i < upgrade::tzrows::ruleNameCount; ++i)
            if (std::string(upgrade::tzrows::ruleNames[i].name) == "EU")
                return std::to_string(upgrade::tzrows::ruleNames[i].id);
        ADD_FAILURE() << "no rule set EU";
        return "0";
    }

    // What the step leaves in the names, whichever way it got there.
    void checkZoneNames()
    {
        // The user's row is the same, now a link to the zone it stands for,
        // and the program still reads the zone by the name the user chose.
        EXPECT_EQ(count("SELECT U_TIMEZONE FROM USERS WHERE U_ID=1"), kievId);
        EXPECT_EQ(one("SELECT TZ_LINK FROM TIMEZONES WHERE TZ_ID=" + std::to_string(kievId)), "Europe/Kyiv");
        EXPECT_NO_THROW(DateTimeZone(one("SELECT TZ_NAME FROM USERS, TIMEZONES WHERE U_TIMEZONE=TZ_ID")));
        for (const char* link : {"America/Godthab:America/Nuuk", "Pacific/Enderbury:Pacific/Kanton"}) {
            const std::string pair = link, name = pair.substr(0, pair.find(':'));
            EXPECT_EQ(name + ":" + one("SELECT TZ_LINK FROM TIMEZONES WHERE TZ_NAME='" + name + "'"), pair);
        }
        for (const char* zone :
             {"Asia/Qostanay", "Pacific/Kanton", "America/Nuuk", "Europe/Kyiv", "America/Ciudad_Juarez"})
            EXPECT_EQ(one(std::string("SELECT COUNT(*) || ':' || MIN(COALESCE(TZ_LINK, 'none')) FROM TIMEZONES "
                                      "WHERE TZ_NAME='") + zone + "'"),
                      "1:none")
                << zone;
        // Every name of the release once, and every link names a zone.
        EXPECT_EQ(count("SELECT COUNT(*) FROM TIMEZONES"), upgrade::tzrows::nameCount);
        EXPECT_EQ(count("SELECT COUNT(*) FROM TIMEZONES l LEFT JOIN TIMEZONES z ON (z.TZ_NAME=l.TZ_LINK AND "
                        "z.TZ_LINK IS NULL) WHERE l.TZ_LINK IS NOT NULL AND z.TZ_ID IS NULL"),
                  0u);
        EXPECT_GT(count("SELECT COUNT(*) FROM TIMEZONES WHERE TZ_LINK IS NOT NULL"), 100u);
        // The rule-set names, the three numbered last after all others.
        EXPECT_EQ(one("SELECT TZRN_NAME FROM TZ_RULENAMES WHERE TZRN_ID=1"), "Algeria");
        EXPECT_EQ(count("SELECT COUNT(*) FROM TZ_RULENAMES"), upgrade::tzrows::ruleNameCount);
        const uint64_t last = count("SELECT MAX(TZRN_ID) FROM TZ_RULENAMES");
        EXPECT_EQ(last, upgrade::tzrows::ruleNameCount);
        for (const auto& [offset, name] : std::vector<std::pair<int, std::string>>{{2, "Armenia"}, {1, "Guam"},
                                                                                  {0, "Eire"}})
            EXPECT_EQ(one("SELECT TZRN_NAME FROM TZ_RULENAMES WHERE TZRN_ID=" + std::to_string(last - offset)), name);
        EXPECT_EQ(count("SELECT COUNT(*) FROM TZ_RULENAMES WHERE TZRN_NAME='Uruguay'"), 1u);
    }

    std::vector<std::string> linesOf(const testsupport::CaptureChannel& log, Log::level_t atMost)
    {
        std::vector<std::string> lines;
        for (const auto& [level, line] : log.got)
            if (level <= atMost)
                lines.push_back(line);
        return lines;
    }

    uint64_t kievId = 0;
};

TEST_P(UpgradeSteps2016tz, BringsRevision2_16_40ToTheCurrentSchema)
{
    makeAtRevisionBeforeTheStep(true);
    testsupport::CaptureChannel log(Log::INFO);
    UpgradeDb::upgrade(*driver, *conn, schemaRepairs());
    std::vector<std::string> steps;
    for (const std::string& line : linesOf(log, Log::INFO))
        if (line.rfind("Upgrading database schema", 0) == 0)
            steps.push_back(line);
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[0], "Upgrading database schema (r216040 -> 2.16-41)");
    EXPECT_EQ(steps[1].rfind("Upgrading database schema (r216041 -> ", 0), 0u) << steps[1];
    // The database's own zone copy is gone with the last patch.
    checkCurrentRevisionWithEveryTable();
    checkZoneNames();
}

// The rules and periods as the step leaves them, seen where the next step
// fails (its table is missing) and the chain stops at 2.16-41.
TEST_P(UpgradeSteps2016tz, AZoneCopyIsReplacedByTheRelease)
{
    makeAtRevisionBeforeTheStep(true);
    exec("DROP TABLE AUTHCOOKIES");
    EXPECT_THROW(UpgradeDb::upgrade(*driver, *conn, schemaRepairs()), DB::DBException);
    EXPECT_EQ(revision(), "0216041");

    const std::string eu = euId();
    EXPECT_EQ(count("SELECT COUNT(*) FROM TZ_RULES WHERE TZR_RULEID=" + eu + " AND TZR_FROM=1981 AND TZR_TO=9999 "
                    "AND TZR_TYPE IS NULL AND TZR_MONTH=3 AND TZR_DAY='lastSun' AND TZR_TIME='1:00' AND "
                    "TZR_TIMETYPE='u' AND TZR_SAVE=60 AND TZR_LETTERS='S'"),
              1u);
    // Deleted although NULL matches nothing by "=".
    EXPECT_EQ(count("SELECT COUNT(*) FROM TZ_RULES WHERE TZR_LETTERS IS NULL"), 0u);
    // A rule of one year keeps its last year NULL; no rule or period names a
    // rule set the names table lacks.
    EXPECT_GT(count("SELECT COUNT(*) FROM TZ_RULES WHERE TZR_TO IS NULL"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM TZ_RULES WHERE TZR_RULEID NOT IN (SELECT TZRN_ID FROM TZ_RULENAMES)"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM TZ_DATA WHERE TZD_RULEID IS NOT NULL AND TZD_RULEID NOT IN (SELECT "
                    "TZRN_ID FROM TZ_RULENAMES)"),
              0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM TZ_RULES"), upgrade::tzrows::ruleCount);
    EXPECT_EQ(count("SELECT COUNT(*) FROM TZ_DATA"), upgrade::tzrows::periodCount);
    EXPECT_EQ(count("SELECT COUNT(*) FROM TZ_DATA WHERE TZD_DATAID=901"), 0u);

    // Kyiv's current period, once; the old name and its links lead to it.
    const std::string kyiv = one("SELECT TZ_DATAID FROM TIMEZONES WHERE TZ_NAME='Europe/Kyiv'");
    EXPECT_EQ(one("SELECT TZ_DATAID FROM TIMEZONES WHERE TZ_NAME='Europe/Kiev'"), kyiv);
    EXPECT_EQ(one("SELECT TZ_DATAID FROM TIMEZONES WHERE TZ_NAME='Europe/Zaporozhye'"), kyiv);
    EXPECT_EQ(count("SELECT COUNT(*) FROM TZ_DATA WHERE TZD_DATAID=" + kyiv + " AND TZD_CODE='EE%sT' AND "
                    "TZD_OFFSET=120 AND TZD_RULEID=" + eu + " AND TZD_UNTIL='9999-12-31 23:59:59' AND "
                    "TZD_TIMETYPE='w'"),
              1u);
    checkZoneNames();

    // Mended, the next start goes on from the step after it.
    for (const std::string& sql : DbSchema::statements(DbSchema::schemaText))
        if (sql.rfind("CREATE TABLE AUTHCOOKIES (", 0) == 0)
            exec(sql);
    testsupport::CaptureChannel log(Log::INFO);
    UpgradeDb::upgrade(*driver, *conn, schemaRepairs());
    bool first = false;
    for (const std::string& line : linesOf(log, Log::INFO))
        first |= line == "Upgrading database schema (r216041 -> 2.16-42)";
    EXPECT_TRUE(first);
    checkCurrentRevisionWithEveryTable();
}

// A zone copy of a layout the step does not know (here without the rules'
// day column) makes it fail: logged, rolled back, the revision stays; once
// the table is mended the next start runs it again.
TEST_P(UpgradeSteps2016tz, AFailedStepLeavesTheRevisionBeforeIt)
{
    makeAtRevisionBeforeTheStep(true);
    exec("DROP TABLE TZ_RULES");
    exec("CREATE TABLE TZ_RULES (TZR_RULEID INTEGER, TZR_FROM INTEGER, TZR_TO INTEGER)");
    testsupport::CaptureChannel log(Log::INFO);
    EXPECT_THROW(UpgradeDb::upgrade(*driver, *conn, schemaRepairs()), DB::DBException);
    EXPECT_EQ(revision(), "0216040");
    bool logged = false;
    for (const auto& [level, line] : log.got)
        logged |= level == Log::ERR
            && line.rfind("Database upgrade step 2.16-41 failed, the database stays at revision 0216040: ", 0) == 0;
    EXPECT_TRUE(logged);
    if (sqlite()) {
        // Rolled back whole, but for the column added before the step's
        // transaction.
        EXPECT_EQ(count("SELECT COUNT(*) FROM TIMEZONES WHERE TZ_NAME='Europe/Kyiv'"), 0u);
        const auto tables = DbSchema::tables(*driver, *conn);
        EXPECT_EQ(std::count(tables.begin(), tables.end(), "TZ_RULENAMES"), 0);
    }

    exec("DROP TABLE TZ_RULES");
    UpgradeDb::upgrade(*driver, *conn, schemaRepairs());
    checkCurrentRevisionWithEveryTable();
    checkZoneNames();
}

// Where each schema change commits by itself, a run of the step can stop
// after its column or its names table was made, or after some of its rows.
// The next start runs the step again: the column there already is passed
// over without a word, and nothing is inserted twice.
TEST_P(UpgradeSteps2016tz, AStepCutShortResumesAtTheNextStart)
{
    struct Case {
        const char* what;
        std::vector<std::string> crash;
    } cases[] = {
        {"link column added", {"ALTER TABLE TIMEZONES ADD TZ_LINK VARCHAR(100)"}},
        {"names table made and partly filled",
         {"ALTER TABLE TIMEZONES ADD TZ_LINK VARCHAR(100)",
          "CREATE TABLE TZ_RULENAMES (TZRN_ID INTEGER AUTO_INCREMENT PRIMARY KEY NOT NULL, TZRN_NAME VARCHAR(50) "
          "NOT NULL)",
          "INSERT INTO TZ_RULENAMES (TZRN_ID, TZRN_NAME) VALUES (1, 'Algeria')",
          "INSERT INTO TZ_RULENAMES (TZRN_ID, TZRN_NAME) VALUES (2, 'Egypt')"}},
        {"some zones inserted and linked",
         {"ALTER TABLE TIMEZONES ADD TZ_LINK VARCHAR(100)",
          "INSERT INTO TIMEZONES (TZ_NAME) VALUES ('Europe/Kyiv')",
          "UPDATE TIMEZONES SET TZ_LINK='Europe/Kyiv' WHERE TZ_NAME='Europe/Kiev'"}},
    };
    bool fresh = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case on a database of its own.
        if (!fresh) {
            TearDown();
            SetUp();
        }
        fresh = false;
        makeAtRevisionBeforeTheStep(false);
        for (const std::string& sql : c.crash)
            exec(sql);
        testsupport::CaptureChannel log(Log::INFO);
        UpgradeDb::upgrade(*driver, *conn, schemaRepairs());
        EXPECT_EQ(linesOf(log, Log::WARNING), std::vector<std::string>{});
        checkCurrentRevisionWithEveryTable();
        checkZoneNames();
        EXPECT_EQ(count("SELECT COUNT(*) FROM TZ_RULENAMES WHERE TZRN_NAME='Egypt'"), 1u);
    }
}

QV_ON_BOTH_BACKENDS(UpgradeSteps2016tz);

} // namespace
