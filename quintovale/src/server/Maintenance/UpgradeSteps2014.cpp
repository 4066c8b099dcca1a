// The steps 2.14.3-0 to 2.15.1-3, the oldest of the chain: a database at
// revision 0214010 or later enters here.

#include "server/Maintenance/UpgradePatches.h"
#include "server/Maintenance/UpgradeStepSupport.h"
#include "server/Maintenance/UpgradeSteps.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Log.h"

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <strings.h>

namespace upgrade {

namespace {

// The number a customer number starts with ("0042-b" is 42); none when
// it starts with something else or passes 64 bits, where a number cut
// to its low bits would name another customer.
std::optional<uint64_t> leadingNumber(const std::string& cid)
{
    if (cid.empty() || cid[0] < '0' || cid[0] > '9')
        return std::nullopt;
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(cid.data(), cid.data() + cid.size(), n);
    (void)end;
    if (ec != std::errc())
        return std::nullopt;
    return n;
}

// 2.14.3-0: customer numbers as integers, for sorting and the next free
// number. The column is as wide as the number it holds (64 bits).
void customerNumbersAsIntegers(StepContext& c)
{
    runStatement(c.driver, c.connection, "ALTER TABLE CUSTOMERS ADD CUST_CID_INT BIGINT UNSIGNED");
    const auto customers = rowsOf<std::pair<uint64_t, std::string>>(
        c.connection, "SELECT CUST_ID, CUST_CID FROM CUSTOMERS WHERE CUST_CID IS NOT NULL", [](DB::Row& r) {
            return std::pair{r.uint64("CUST_ID"), textOf(r, "CUST_CID")};
        });
    for (const auto& [id, cid] : customers) {
        std::optional<uint64_t> number = leadingNumber(cid);
        if (!number)
            continue;
        uint64_t customer = id;
        auto st = c.connection.prepare("UPDATE CUSTOMERS SET CUST_CID_INT=:1 WHERE CUST_ID=:2");
        st->bindUInt64(&*number);
        st->bindUInt64(&customer);
        st->execute();
    }
}

// 2.14.4-2: each database server of a managed server gets a code, unique
// on it: "mysql" for the one the agent found, "mysql-N" for the others,
// numbered on from the codes the server has. A server numbered before a
// start cut the step short keeps its numbers. A managed server on which the
// agent found two servers gives "mysql" to the first of them and numbers
// the second on: two "mysql" rows of one server would break the unique
// index below, and the step could then never complete.
void databaseServerCodes(StepContext& c)
{
    runStatement(c.driver, c.connection, "ALTER TABLE DBSERVERS ADD DBS_CODE VARCHAR(20)");
    struct Server {
        uint64_t id, managed;
        bool found;
    };
    const auto uncoded = rowsOf<Server>(
        c.connection,
        "SELECT DBS_ID, DBS_SERVERID, DBS_FOUND FROM DBSERVERS WHERE DBS_CODE IS NULL ORDER BY DBS_FOUND DESC, "
        "DBS_ID",
        [](DB::Row& r) {
            return Server{r.uint64("DBS_ID"), r.uint64("DBS_SERVERID"), r.uint64("DBS_FOUND") == 1};
        });
    for (const Server& s : uncoded) {
        uint64_t managed = s.managed, id = s.id;
        uint64_t taken = 0;
        {
            auto count = c.connection.prepare(
                "SELECT COUNT(*) AS N FROM DBSERVERS WHERE DBS_SERVERID=:1 AND DBS_CODE LIKE 'mysql%'");
            count->bindUInt64(&managed);
            count->execute();
            if (DB::Row* row = count->fetchRow())
                taken = row->uint64("N");
        }
        const std::string code = s.found && taken == 0 ? "mysql" : "mysql-" + std::to_string(taken);
        auto st = c.connection.prepare("UPDATE DBSERVERS SET DBS_CODE=:1 WHERE DBS_ID=:2");
        st->bindString(code.c_str());
        st->bindUInt64(&id);
        st->execute();
    }
    runStatement(c.driver, c.connection,
                 "ALTER TABLE DBSERVERS ADD DBS_IS_DEFAULT TINYINT UNSIGNED DEFAULT 0 NOT NULL");
    c.connection.exec("UPDATE DBSERVERS SET DBS_IS_DEFAULT=1 WHERE DBS_FOUND=1 AND DBS_NAME='mysql' AND DBS_CODE='mysql'");
    runStatement(c.driver, c.connection, "CREATE UNIQUE INDEX DBS_CODE_IDX ON DBSERVERS (DBS_SERVERID, DBS_CODE)");
}

// 2.15.1-1: a session remembers the security key it was opened with; the
// challenges of key logins. The sessions' identifier of 2.16.0-5 comes
// with the new definition, so that the table has its final form whether
// or not that step follows (its column is then there already).
void sessionSecurityKeys(StepContext& c)
{
    rebuild(c,
            {"SESSIONS",
             "CREATE TABLE SESSIONS_new (S_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, S_CUSTOMERID "
             "INTEGER UNSIGNED, S_USERTYPE TINYINT UNSIGNED DEFAULT 0 NOT NULL, S_USERID INTEGER UNSIGNED, "
             "S_REALUID INTEGER UNSIGNED, S_LOGINTIME DATETIME, S_TIMESTAMP DATETIME, S_FREE TINYINT UNSIGNED NOT "
             "NULL, S_RANDOM INTEGER UNSIGNED NOT NULL, S_IP VARCHAR(39), S_LANGUAGE VARCHAR(2), S_TEMPLATE "
             "VARCHAR(20), S_TIMEZONE INTEGER UNSIGNED, S_CLICKS INTEGER UNSIGNED DEFAULT 0 NOT NULL, S_FLAGS "
             "INTEGER UNSIGNED DEFAULT 0 NOT NULL, S_EXITURL VARCHAR(255), S_COOKIE INTEGER UNSIGNED, S_LOGINTOKEN "
             "VARCHAR(16), S_FIDO INTEGER UNSIGNED, S_UUID VARCHAR(40), FOREIGN KEY (S_FIDO) REFERENCES FIDO (F_ID) "
             "ON DELETE SET NULL)",
             "INSERT INTO SESSIONS_new (S_ID, S_CUSTOMERID, S_USERTYPE, S_USERID, S_REALUID, S_LOGINTIME, "
             "S_TIMESTAMP, S_FREE, S_RANDOM, S_IP, S_LANGUAGE, S_TEMPLATE, S_TIMEZONE, S_CLICKS, S_FLAGS, S_EXITURL, "
             "S_COOKIE, S_LOGINTOKEN) SELECT S_ID, S_CUSTOMERID, S_USERTYPE, S_USERID, S_REALUID, S_LOGINTIME, "
             "S_TIMESTAMP, S_FREE, S_RANDOM, S_IP, S_LANGUAGE, S_TEMPLATE, S_TIMEZONE, S_CLICKS, S_FLAGS, S_EXITURL, "
             "S_COOKIE, S_LOGINTOKEN FROM SESSIONS",
             {"CREATE INDEX S_FREE_IDX ON SESSIONS (S_FREE)"}});
    runStatement(c.driver, c.connection,
                 "CREATE TABLE PASSKEY (PK_RANDOM VARCHAR(64) NOT NULL, PK_CHALLENGE VARCHAR(64) NOT NULL, PK_TS "
                 "DATETIME NOT NULL)");
}

// Deletes, one statement per row, the rows `orphans` finds (each a key).
void deleteEach(StepContext& c, const char* orphans, const std::vector<const char*>& deletes)
{
    const auto keys = rowsOf<uint64_t>(c.connection, orphans, [](DB::Row& r) { return r.uint64("K"); });
    for (uint64_t key : keys)
        for (const char* sql : deletes) {
            uint64_t k = key;
            auto st = c.connection.prepare(sql);
            st->bindUInt64(&k);
            st->execute();
        }
}

// Whether the table has a foreign key to `referenced` (SQLite and
// MySQL/MariaDB; false for another driver).
bool refersTo(StepContext& c, const char* table, const char* referenced)
{
    const char* name = c.driver.getName();
    const bool sqlite = strcasecmp(name, "SQLite") == 0;
    if (!sqlite && strcasecmp(name, "MySQL") != 0)
        return false;
    auto st = c.connection.prepare_passthrough(
        sqlite ? "sqlite" : "mysql",
        sqlite ? "SELECT COUNT(*) AS N FROM pragma_foreign_key_list(?) WHERE \"table\" = ?"
               : "SELECT COUNT(*) AS N FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() AND "
                 "TABLE_NAME = ? AND REFERENCED_TABLE_NAME = ?",
        2);
    st->bindString(table);
    st->bindString(referenced);
    st->execute();
    DB::Row* row = st->fetchRow();
    return row && row->uint64("N") > 0;
}

// 2.15.1-2: the mail statistics archives refer to their mailboxes, their
// slots to the archives. Slots of an archive that is gone are removed as
// well: the copy into the referring definition would fail on them.
void mailStatisticsReferences(StepContext& c)
{
    // Where each schema change commits by itself, a start can cut the
    // step short after the slots refer to the rebuilt archives (in place,
    // or copied into RRD_MAIL_new): the archives are done then, and
    // dropping them again would be refused for that reference.
    const bool slotsInPlace =
        hasTable(c, "RRD_MAIL") && refersTo(c, "RRD_MAIL", "RRA_MAIL") && refersTo(c, "RRA_MAIL", "MAILBOXES");
    const bool slotsCopied = !hasTable(c, "RRD_MAIL") && hasTable(c, "RRD_MAIL_new");
    Log::log(Log::INFO, 0, nullptr, 0, " - migrating RRA_MAIL");
    const char* const archiveIndex = "CREATE INDEX RRA_MAIL_MBID_IDX ON RRA_MAIL (RRA_MBID)";
    if (slotsInPlace || slotsCopied) {
        runStatement(c.driver, c.connection, archiveIndex);
    } else {
        c.connection.exec("DROP TABLE IF EXISTS RRD_MAIL_new");
        deleteEach(c,
                   "SELECT RRA_ID AS K FROM RRA_MAIL LEFT JOIN MAILBOXES ON MB_ID=RRA_MBID WHERE MB_ID IS NULL "
                   "ORDER BY RRA_ID",
                   {"DELETE FROM RRD_MAIL WHERE RRD_ARCHIVEID=:1", "DELETE FROM RRA_MAIL WHERE RRA_ID=:1"});
        rebuild(c,
                {"RRA_MAIL",
                 "CREATE TABLE RRA_MAIL_new (RRA_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, RRA_MBID "
                 "INTEGER UNSIGNED NOT NULL, RRA_STEP INTEGER UNSIGNED NOT NULL, RRA_SIZE INTEGER NOT NULL, "
                 "RRA_LEVEL TINYINT NOT NULL, RRA_AFUNC TINYINT NOT NULL, RRA_SLOTPOS INTEGER UNSIGNED, RRA_LASTTS "
                 "INTEGER UNSIGNED, RRA_VALUE1 BIGINT, RRA_VALUE2 BIGINT, RRA_VALUE3 BIGINT, RRA_VALUE4 BIGINT, "
                 "FOREIGN KEY (RRA_MBID) REFERENCES MAILBOXES (MB_ID) ON DELETE CASCADE)",
                 "INSERT INTO RRA_MAIL_new (RRA_ID, RRA_MBID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC, RRA_SLOTPOS, "
                 "RRA_LASTTS, RRA_VALUE1, RRA_VALUE2, RRA_VALUE3, RRA_VALUE4) SELECT RRA_ID, RRA_MBID, RRA_STEP, "
                 "RRA_SIZE, RRA_LEVEL, RRA_AFUNC, RRA_SLOTPOS, RRA_LASTTS, RRA_VALUE1, RRA_VALUE2, RRA_VALUE3, "
                 "RRA_VALUE4 FROM RRA_MAIL",
                 {archiveIndex}});
    }
    Log::log(Log::INFO, 0, nullptr, 0, " - migrating RRD_MAIL");
    const std::vector<const char*> slotIndexes = {
        "CREATE INDEX RRD_MAIL_ARCHIVEID_IDX ON RRD_MAIL (RRD_ARCHIVEID)",
        "CREATE UNIQUE INDEX RRD_MAIL_SLOTID_IDX ON RRD_MAIL (RRD_ARCHIVEID, RRD_SLOTID)",
        "CREATE UNIQUE INDEX RRD_MAIL_SELECT_IDX ON RRD_MAIL (RRD_ARCHIVEID, RRD_TIMESTAMP)"};
    if (slotsInPlace) {
        for (const char* index : slotIndexes)
            runStatement(c.driver, c.connection, index);
        return;
    }
    if (!slotsCopied)
        deleteEach(c,
                   "SELECT DISTINCT RRD_ARCHIVEID AS K FROM RRD_MAIL LEFT JOIN RRA_MAIL ON RRA_ID=RRD_ARCHIVEID WHERE "
                   "RRA_ID IS NULL ORDER BY RRD_ARCHIVEID",
                   {"DELETE FROM RRD_MAIL WHERE RRD_ARCHIVEID=:1"});
    rebuild(c,
            {"RRD_MAIL",
             "CREATE TABLE RRD_MAIL_new (RRD_ARCHIVEID INTEGER UNSIGNED NOT NULL, RRD_SLOTID SMALLINT NOT NULL, "
             "RRD_TIMESTAMP INTEGER UNSIGNED, RRD_VALUE1 BIGINT, RRD_VALUE2 BIGINT, RRD_VALUE3 BIGINT, RRD_VALUE4 "
             "BIGINT, PRIMARY KEY (RRD_ARCHIVEID, RRD_SLOTID), FOREIGN KEY (RRD_ARCHIVEID) REFERENCES RRA_MAIL "
             "(RRA_ID) ON DELETE CASCADE)",
             "INSERT INTO RRD_MAIL_new (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1, RRD_VALUE2, RRD_VALUE3, "
             "RRD_VALUE4) SELECT RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1, RRD_VALUE2, RRD_VALUE3, "
             "RRD_VALUE4 FROM RRD_MAIL",
             slotIndexes});
}

// 2.15.1-3: the right to the web shell, in the permission tree below the
// hosting contract's rights; the contracts on PHP-FPM (mode 4, their own
// or their plan's) have their pools written again.
void webShellRightAndFpmPools(StepContext& c)
{
    c.connection.exec("UPDATE PERMISSIONS SET P_IDLEFT=P_IDLEFT + 2 WHERE P_IDLEFT > 60");
    c.connection.exec("UPDATE PERMISSIONS SET P_IDRIGHT=P_IDRIGHT + 2 WHERE P_IDRIGHT > 60");
    c.connection.exec(
        "INSERT INTO PERMISSIONS (P_IDLEFT, P_IDRIGHT, P_IDLEVEL, P_TYPE, P_GROUPING, P_MODULEID, "
        "P_PERMISSIONID, P_KEY, P_NAME) VALUES (61, 62, 2, 2, 20, 2, 17, 'HST_OBJ_WEBSHELL', 'WebShell')");
    const auto contracts = rowsOf<uint64_t>(
        c.connection,
        "SELECT HC_ID AS K FROM HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON HP_ID=HC_PLANID WHERE HC_PHP=4 OR "
        "(HC_PHP IS NULL AND HP_PHP=4)",
        [](DB::Row& r) { return r.uint64("K"); });
    for (uint64_t contract : contracts) {
        uint64_t id = contract;
        auto st = c.connection.prepare("UPDATE HOSTINGCONTRACTS SET HC_REFRESHCFG=21501 WHERE HC_ID=:1");
        st->bindUInt64(&id);
        st->execute();
    }
    Log::logf(Log::INFO, 0, nullptr, 0, "- updating %i PHP-FPM pool configurations...",
              static_cast<int>(contracts.size()));
}

} // namespace

std::vector<Step> steps2014()
{
    return {
        {214030, "2.14.3-0", 214010, false, customerNumbersAsIntegers},
        {214040, "2.14.4-0", 214030, false,
         [](StepContext& c) {
             statements(c,
                        {"ALTER TABLE HOSTINGPLANS ADD HP_API TINYINT UNSIGNED",
                         "ALTER TABLE HOSTINGCONTRACTS ADD HC_API TINYINT UNSIGNED"});
         }},
        {214041, "2.14.4-1", 214040, false,
         [](StepContext& c) {
             // Login cookies; 2.16.5-0 replaces the table.
             statements(c,
                        {"CREATE TABLE AUTHCOOKIES (AC_USERID INTEGER UNSIGNED NOT NULL, AC_EXPIRE DATETIME NOT "
                         "NULL, AC_COOKIE VARCHAR(64) NOT NULL, FOREIGN KEY (AC_USERID) REFERENCES USERS (U_ID) "
                         "ON DELETE CASCADE)",
                         "CREATE INDEX AC_EXPIRE_IDX ON AUTHCOOKIES (AC_EXPIRE)"});
         }},
        {214042, "2.14.4-2", 214041, false, databaseServerCodes},
        {214043, "2.14.4-3", 214042, false,
         [](StepContext& c) {
             statements(c,
                        {"CREATE TABLE BACKUPSTORAGE (BST_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, "
                         "BST_SERVERID INTEGER UNSIGNED, BST_DESCRIPTION VARCHAR(255), BST_TYPE TINYINT UNSIGNED "
                         "NOT NULL, BST_PROTOCOL TINYINT UNSIGNED NOT NULL, BST_HOST VARCHAR(255), BST_PORT "
                         "INTEGER UNSIGNED, BST_PATH VARCHAR(255) NOT NULL, BST_PASSWORD VARCHAR(255), BST_AUTH "
                         "TINYINT UNSIGNED NOT NULL, BST_AUTH_USER VARCHAR(64), BST_AUTH_DATA TEXT, "
                         "BST_AUTH_LASTMOD DATETIME, FOREIGN KEY (BST_SERVERID) REFERENCES SERVERS (SRV_ID) ON "
                         "DELETE CASCADE)"});
         }},
        {214044, "2.14.4-4", 214043, false,
         [](StepContext& c) {
             statements(c, {"ALTER TABLE BACKUPSTORAGE ADD BST_INSECURE TINYINT UNSIGNED DEFAULT 0 NOT NULL"});
         }},
        {214045, "2.14.4-5", 214044, false,
         [](StepContext& c) { statements(c, {"ALTER TABLE RESELLERS ADD RES_LOGO_SVG VARCHAR(128)"}); }},
        {215000, "2.15.0-0", 214045, false,
         [](StepContext& c) {
             // A reseller's mail sent by SMTP of its own.
             statements(c,
                        {"ALTER TABLE RESELLERS ADD RES_MAIL_METHOD TINYINT UNSIGNED DEFAULT 0 NOT NULL",
                         "ALTER TABLE RESELLERS ADD RES_SMTP_HOST VARCHAR(128)",
                         "ALTER TABLE RESELLERS ADD RES_SMTP_USER VARCHAR(128)",
                         "ALTER TABLE RESELLERS ADD RES_SMTP_PASSWORD VARCHAR(128)",
                         "ALTER TABLE RESELLERS ADD RES_SMTP_PORT INTEGER UNSIGNED",
                         "ALTER TABLE RESELLERS ADD RES_SMTP_ENCRYPT TINYINT UNSIGNED DEFAULT 0 NOT NULL"});
         }},
        {215010, "2.15.1-0", 215000, false,
         [](StepContext& c) { statements(c, {"ALTER TABLE SUBDOMAINS ADD SD_DKIM_SELECTOR VARCHAR(64)"}); }},
        // Foreign keys off while the sessions are made again with their
        // new reference to the security keys.
        {215011, "2.15.1-1", 215010, true, sessionSecurityKeys},
        {215012, "2.15.1-2", 215011, false, mailStatisticsReferences},
        {215013, "2.15.1-3", 215012, false, webShellRightAndFpmPools},
    };
}

} // namespace upgrade
