// The steps 2.16-35 to 2.17.0-2: rights copied to the rights that split
// from them, backups that name their storage, new login cookies, passkey
// challenges and FIDO keys, and the servers' container limits.

#include "server/Maintenance/UpgradeStepSupport.h"
#include "server/Maintenance/UpgradeSteps.h"

#include "libtessel/DB/DB.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace upgrade {

namespace {

// One holder of a right: a group, a customer or a user, with the object
// the right is limited to (none where NULL) and, for a customer, whether
// it is taken away.
struct Holder {
    uint64_t id;
    std::optional<uint32_t> objectType;
    std::optional<uint64_t> objectId;
    uint32_t negation;
};

// The columns a holder's query gives: its id, then for customers and users
// the object type and id, then for customers the negation flag.
enum class HolderColumns { ID, OBJECT, OBJECT_AND_NEGATION };

std::vector<Holder> holders(StepContext& c, HolderColumns columns, const char* sql)
{
    return rowsOf<Holder>(c.connection, sql, [columns](DB::Row& r) {
        const auto at = [](int i) { return static_cast<unsigned short>(i); };
        Holder h{r.uint64(at(0)), std::nullopt, std::nullopt, 0};
        if (columns != HolderColumns::ID) {
            if (!r.isNull(at(1)))
                h.objectType = r.uint32(at(1));
            if (!r.isNull(at(2)))
                h.objectId = r.uint64(at(2));
        }
        if (columns == HolderColumns::OBJECT_AND_NEGATION)
            h.negation = r.uint32(at(3));
        return h;
    });
}

// The holders' rows of the target right (module 2, `target`), read whole
// before the first is written.
void grant(StepContext& c, uint32_t target, const std::vector<Holder>& groups, const std::vector<Holder>& customers,
           const std::vector<Holder>& users)
{
    for (const Holder& h : groups) {
        auto st = c.connection.prepare(
            "INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (:1, 2, :2)");
        st->bindUInt64(&h.id);
        st->bindUInt32(&target);
        st->execute();
    }
    for (const Holder& h : customers) {
        auto st = c.connection.prepare("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, "
                                       "CP_OBJECTTYPE, CP_OBJECTID, CP_NEG) VALUES (:1, 2, :2, :3, :4, :5)");
        st->bindUInt64(&h.id);
        st->bindUInt32(&target);
        st->bindUInt32(h.objectType ? &*h.objectType : nullptr);
        st->bindUInt64(h.objectId ? &*h.objectId : nullptr);
        st->bindUInt32(&h.negation);
        st->execute();
    }
    for (const Holder& h : users) {
        auto st = c.connection.prepare("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, "
                                       "UP_OBJECTTYPE, UP_OBJECTID) VALUES (:1, 2, :2, :3, :4)");
        st->bindUInt64(&h.id);
        st->bindUInt32(&target);
        st->bindUInt32(h.objectType ? &*h.objectType : nullptr);
        st->bindUInt64(h.objectId ? &*h.objectId : nullptr);
        st->execute();
    }
}

// 2.16-35: whoever holds right 2 of the hosting module holds right 1 as
// well, whether or not a row of it is there already.
void copyRightTwoToOne(StepContext& c)
{
    grant(c, 1,
          holders(c, HolderColumns::ID,
                  "SELECT DISTINCT GP_GROUPID FROM GROUPPERMISSIONS WHERE GP_MODULEID=2 AND GP_PERMISSIONID=2"),
          holders(c, HolderColumns::OBJECT_AND_NEGATION,
                  "SELECT DISTINCT CP_CUSTOMERID, CP_OBJECTTYPE, CP_OBJECTID, CP_NEG FROM CUSTOMERPERMISSIONS "
                  "WHERE CP_MODULEID=2 AND CP_PERMISSIONID=2"),
          holders(c, HolderColumns::OBJECT,
                  "SELECT DISTINCT UP_USERID, UP_OBJECTTYPE, UP_OBJECTID FROM USERPERMISSIONS WHERE UP_MODULEID=2 "
                  "AND UP_PERMISSIONID=2"));
}

// 2.16-38: right 5 of the hosting module brings right 4, for the holders
// that lack it. The object is compared by SQL equality: a row limited to
// no object never finds its twin and is copied every time.
void copyRightFiveToFour(StepContext& c)
{
    grant(
        c, 4,
        holders(c, HolderColumns::ID,
                "SELECT DISTINCT s.GP_GROUPID FROM GROUPPERMISSIONS s LEFT JOIN GROUPPERMISSIONS t ON "
                "(t.GP_GROUPID=s.GP_GROUPID AND t.GP_MODULEID=2 AND t.GP_PERMISSIONID=4) WHERE s.GP_MODULEID=2 AND "
                "s.GP_PERMISSIONID=5 AND t.GP_ID IS NULL"),
        holders(c, HolderColumns::OBJECT_AND_NEGATION,
                "SELECT DISTINCT s.CP_CUSTOMERID, s.CP_OBJECTTYPE, s.CP_OBJECTID, s.CP_NEG FROM CUSTOMERPERMISSIONS s "
                "LEFT JOIN CUSTOMERPERMISSIONS t ON (t.CP_CUSTOMERID=s.CP_CUSTOMERID AND t.CP_MODULEID=2 AND "
                "t.CP_PERMISSIONID=4 AND t.CP_OBJECTTYPE=s.CP_OBJECTTYPE AND t.CP_OBJECTID=s.CP_OBJECTID) WHERE "
                "s.CP_MODULEID=2 AND s.CP_PERMISSIONID=5 AND t.CP_ID IS NULL"),
        holders(c, HolderColumns::OBJECT,
                "SELECT DISTINCT s.UP_USERID, s.UP_OBJECTTYPE, s.UP_OBJECTID FROM USERPERMISSIONS s LEFT JOIN "
                "USERPERMISSIONS t ON (t.UP_USERID=s.UP_USERID AND t.UP_MODULEID=2 AND t.UP_PERMISSIONID=4 AND "
                "t.UP_OBJECTTYPE=s.UP_OBJECTTYPE AND t.UP_OBJECTID=s.UP_OBJECTID) WHERE s.UP_MODULEID=2 AND "
                "s.UP_PERMISSIONID=5 AND t.UP_ID IS NULL"));
}

// 2.16-39: a backup service names the storage it writes to.
void backupServiceStorage(StepContext& c)
{
    rebuild(c,
            {"BACKUPSVC",
             "CREATE TABLE BACKUPSVC_new (BS_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, BS_SERVERID "
             "INTEGER UNSIGNED NOT NULL, BS_MANAGED TINYINT UNSIGNED NOT NULL, BS_STATUS TINYINT UNSIGNED DEFAULT 0 "
             "NOT NULL, BS_STATUSMSG VARCHAR(255), BS_STATUSTS DATETIME, BS_PARALLEL TINYINT UNSIGNED DEFAULT 5 NOT "
             "NULL, BS_NICE TINYINT DEFAULT 0 NOT NULL, BS_IO_NICE TINYINT DEFAULT 4 NOT NULL, BS_BORG_FOUND TINYINT "
             "UNSIGNED DEFAULT 0 NOT NULL, BS_BORG_VERSION VARCHAR(10), BS_BORG_PKGVERSION VARCHAR(50), "
             "BS_RESTIC_FOUND TINYINT UNSIGNED DEFAULT 0 NOT NULL, BS_RESTIC_VERSION VARCHAR(10), "
             "BS_RESTIC_PKGVERSION VARCHAR(50), BS_MYSQLDUMP_FOUND TINYINT UNSIGNED DEFAULT 0 NOT NULL, BS_STORAGEID "
             "INTEGER UNSIGNED, FOREIGN KEY (BS_SERVERID) REFERENCES SERVERS (SRV_ID) ON DELETE CASCADE, FOREIGN KEY "
             "(BS_STORAGEID) REFERENCES BACKUPSTORAGE (BST_ID) ON DELETE SET NULL)",
             "INSERT INTO BACKUPSVC_new (BS_ID, BS_SERVERID, BS_MANAGED, BS_STATUS, BS_STATUSMSG, BS_STATUSTS, "
             "BS_PARALLEL, BS_NICE, BS_IO_NICE, BS_BORG_FOUND, BS_BORG_VERSION, BS_BORG_PKGVERSION, BS_RESTIC_FOUND, "
             "BS_RESTIC_VERSION, BS_RESTIC_PKGVERSION, BS_MYSQLDUMP_FOUND, BS_STORAGEID) SELECT BS_ID, BS_SERVERID, "
             "BS_MANAGED, BS_STATUS, BS_STATUSMSG, BS_STATUSTS, BS_PARALLEL, BS_NICE, BS_IO_NICE, BS_BORG_FOUND, "
             "BS_BORG_VERSION, BS_BORG_PKGVERSION, BS_RESTIC_FOUND, BS_RESTIC_VERSION, BS_RESTIC_PKGVERSION, "
             "BS_MYSQLDUMP_FOUND, NULL FROM BACKUPSVC",
             {}});
}

// 2.16-43: a recovery code goes with its user. Copied without looking for
// codes of users that are gone: with foreign keys on, one of them makes
// the step fail, and the database stays at the step before.
void passwordRecoveryOwner(StepContext& c)
{
    rebuild(c,
            {"PWRECOVER",
             "CREATE TABLE PWRECOVER_new (PW_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, PW_TS DATETIME "
             "NOT NULL, PW_USERID INTEGER UNSIGNED NOT NULL, PW_CODE VARCHAR(64) NOT NULL, FOREIGN KEY (PW_USERID) "
             "REFERENCES USERS (U_ID) ON DELETE CASCADE)",
             "INSERT INTO PWRECOVER_new (PW_ID, PW_TS, PW_USERID, PW_CODE) SELECT PW_ID, PW_TS, PW_USERID, PW_CODE "
             "FROM PWRECOVER",
             {"CREATE INDEX PW_TS_IDX ON PWRECOVER (PW_TS)", "CREATE INDEX PW_CODE_IDX ON PWRECOVER (PW_CODE)"}});
    runStatement(c.driver, c.connection, "ALTER TABLE BACKUPJOBS ADD BJ_CREATED DATETIME");
}

// 2.16-44: the IMAP servers the panel manages keep their folders as they
// are; others create the standard ones.
void imapAutoFolders(StepContext& c)
{
    runStatement(c.driver, c.connection,
                 "ALTER TABLE POP3IMAPSERVERS ADD PI_CFG_AUTOFOLDERS TINYINT DEFAULT 1 NOT NULL");
    c.connection.exec("UPDATE POP3IMAPSERVERS SET PI_CFG_AUTOFOLDERS=0 WHERE PI_MANAGED=1");
}

// A table replaced by a new one whose rows are not kept. Where each schema
// change commits by itself, a run cut short after the drop finds no table:
// it goes on with the new one rather than failing at every start.
void replaceTable(StepContext& c, const char* table, std::vector<const char*> statements)
{
    if (hasTable(c, table))
        c.connection.exec((std::string("DROP TABLE ") + table).c_str());
    for (const char* sql : statements)
        runStatement(c.driver, c.connection, sql);
}

// 2.16.5-0: login cookies of a kind, a passkey's among them; the stored
// ones are not kept (their users log in again).
void newAuthCookies(StepContext& c)
{
    replaceTable(
        c, "AUTHCOOKIES",
        {"CREATE TABLE AUTHCOOKIES (AC_USERID INTEGER UNSIGNED NOT NULL, AC_EXPIRE DATETIME NOT NULL, AC_COOKIE "
         "VARCHAR(64) NOT NULL, AC_TYPE TINYINT UNSIGNED DEFAULT 0 NOT NULL, AC_FIDOID INTEGER UNSIGNED, FOREIGN KEY "
         "(AC_USERID) REFERENCES USERS (U_ID) ON DELETE CASCADE, FOREIGN KEY (AC_FIDOID) REFERENCES FIDO (F_ID) ON "
         "DELETE CASCADE)",
         "CREATE INDEX AC_EXPIRE_IDX ON AUTHCOOKIES (AC_EXPIRE)"});
}

// 2.16.5-1: challenges of passkey logins, longer; those in flight are not
// kept (their logins are asked again).
void newPasskeyChallenges(StepContext& c)
{
    replaceTable(c, "PASSKEY",
                 {"CREATE TABLE PASSKEY (PK_CHALLENGE VARCHAR(128) NOT NULL, PK_TS DATETIME NOT NULL)",
                  "CREATE INDEX PK_TS_IDX ON PASSKEY (PK_TS)"});
}

// 2.16.5-2: zone periods that end at 24:00 end at 00:00 of the next day,
// the form a date-time column holds. A database that stored 24:00 as
// 00:00 of the same day has it a day early; those are found by their
// zone's code. Only where the zone periods are kept in the database.
void timeZonePeriodEnds(StepContext& c)
{
    if (!hasTable(c, "TZ_DATA"))
        return;
    struct End {
        const char* written;
        const char* sameDay;
        const char* code;
        const char* next;
    } ends[] = {
        {"1977-10-20 24:00:00", "1977-10-20 00:00:00", "+0330/+0430", "1977-10-21 00:00:00"},
        {"2011-12-29 24:00:00", "2011-12-29 00:00:00", "-11/-10", "2011-12-30 00:00:00"},
        {"1993-08-20 24:00:00", "1993-08-20 00:00:00", "-12", "1993-08-21 00:00:00"},
    };
    for (const End& e : ends) {
        auto hour24 = c.connection.prepare("UPDATE TZ_DATA SET TZD_UNTIL=:1 WHERE TZD_UNTIL=:2");
        hour24->bindString(e.next);
        hour24->bindString(e.written);
        hour24->execute();
        auto early = c.connection.prepare("UPDATE TZ_DATA SET TZD_UNTIL=:1 WHERE TZD_UNTIL=:2 AND TZD_CODE=:3");
        early->bindString(e.next);
        early->bindString(e.sameDay);
        early->bindString(e.code);
        early->execute();
    }
}

// 2.16.5-3: a user's keys unique by name, and a key's user handle unique.
void fidoKeys(StepContext& c)
{
    rebuild(
        c,
        {"FIDO",
         "CREATE TABLE FIDO_new (F_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, F_USERID INTEGER "
         "UNSIGNED NOT NULL, F_USERHANDLE VARCHAR(64), F_NAME VARCHAR(64) NOT NULL, F_REGISTERED DATETIME NOT NULL, "
         "F_LASTUSED DATETIME, F_COUNTER INTEGER UNSIGNED DEFAULT 0 NOT NULL, F_PUBKEY VARCHAR(255) NOT NULL, "
         "F_KEYHANDLE TEXT NOT NULL, F_CRT TEXT, F_APPID VARCHAR(255), F_TYPE TINYINT UNSIGNED DEFAULT 0 NOT NULL, "
         "FOREIGN KEY (F_USERID) REFERENCES USERS (U_ID) ON DELETE CASCADE)",
         "INSERT INTO FIDO_new (F_ID, F_USERID, F_USERHANDLE, F_NAME, F_REGISTERED, F_LASTUSED, F_COUNTER, "
         "F_PUBKEY, F_KEYHANDLE, F_CRT, F_APPID, F_TYPE) SELECT F_ID, F_USERID, F_USERHANDLE, F_NAME, "
         "F_REGISTERED, F_LASTUSED, F_COUNTER, F_PUBKEY, F_KEYHANDLE, F_CRT, F_APPID, F_TYPE FROM FIDO",
         {"CREATE UNIQUE INDEX F_IDX ON FIDO (F_USERID, F_NAME)",
          "CREATE UNIQUE INDEX F_USERHANDLE_IDX ON FIDO (F_USERHANDLE)"}});
}

// 2.17.0-0: flags that allowed NULL read 0 where they had none.
void nullFlagsToZero(StepContext& c)
{
    static const char* const columns[][2] = {{"BACKUPJOBS", "BJ_DELETE"},         {"DBS", "DB_INTERNAL"},
                                             {"HOSTINGCONTRACTS", "HC_LOCKED"},   {"HOSTINGPLANS", "HP_LOG_FILTERV4"},
                                             {"HOSTINGPLANS", "HP_LOG_FILTERV6"}, {"MAILSERVERS", "MS_INBOUND_IPS"},
                                             {"SUBDOMAINS", "SD_DKIM"},           {"SUBDOMAINS", "SD_SIMPLE"},
                                             {"SSLPROVIDERS", "SP_FREE_DV"},      {"SSLPROVIDERS", "SP_MODULE"}};
    for (const auto& [table, column] : columns)
        c.connection.exec(
            (std::string("UPDATE ") + table + " SET " + column + "=0 WHERE " + column + " IS NULL").c_str());
}

// 2.17.0-2: the servers' container limits, and a contract's.
void containerLimits(StepContext& c)
{
    for (const char* sql :
         {"ALTER TABLE SERVERS ADD SRV_LAC_FOUND TINYINT UNSIGNED DEFAULT 0 NOT NULL",
          "ALTER TABLE SERVERS ADD SRV_LAC_ENABLED TINYINT UNSIGNED DEFAULT 0 NOT NULL",
          "ALTER TABLE SERVERS ADD SRV_LAC_VERSION VARCHAR(20)", "ALTER TABLE SERVERS ADD SRV_LAC_NETWORK VARCHAR(20)",
          "CREATE TABLE LAC (LAC_CONTRACTID INTEGER UNSIGNED NOT NULL, LAC_ENABLED TINYINT UNSIGNED DEFAULT 0 NOT "
          "NULL, LAC_NETWORK VARCHAR(20), LAC_NETWORK_OFFSET INTEGER UNSIGNED, FOREIGN KEY (LAC_CONTRACTID) "
          "REFERENCES HOSTINGCONTRACTS (HC_ID) ON DELETE CASCADE)",
          "CREATE UNIQUE INDEX LAC_CONTRACTID_IDX ON LAC (LAC_CONTRACTID)"})
        runStatement(c.driver, c.connection, sql);
}

void addStepColumns(StepContext& c, std::initializer_list<const char*> statements)
{
    for (const char* sql : statements)
        runStatement(c.driver, c.connection, sql);
}

} // namespace

std::vector<Step> steps2016b()
{
    // The rebuild of FIDO drops a table that the login cookies and the
    // sessions refer to: with foreign keys on, SQLite would empty their
    // references and MariaDB refuses the drop.
    return {
        {216035, "2.16-35", 216034, false, copyRightTwoToOne},
        {216036, "2.16-36", 216035, false,
         [](StepContext& c) {
             c.connection.exec("UPDATE CUSTOMERS SET CUST_OWNER=1 WHERE CUST_ID=1 AND CUST_OWNER=0");
         }},
        {216037, "2.16-37", 216036, false,
         [](StepContext& c) { addStepColumns(c, {"ALTER TABLE BACKUPJOBS ADD BJ_ARCHIVENAME VARCHAR(255)"}); }},
        {216038, "2.16-38", 216037, false, copyRightFiveToFour},
        {216039, "2.16-39", 216038, false, backupServiceStorage},
        {216040, "2.16-40", 216039, false,
         [](StepContext& c) { addStepColumns(c, {"ALTER TABLE BACKUPSTORAGE ADD BST_CONNECTIONS TINYINT UNSIGNED"}); }},
        {216042, "2.16-42", 216041, false,
         [](StepContext& c) {
             addStepColumns(c,
                            {"ALTER TABLE USERS ADD U_ACTIVITYALERT TINYINT UNSIGNED DEFAULT 0 NOT NULL",
                             "ALTER TABLE AUTHCOOKIES ADD AC_TYPE TINYINT UNSIGNED DEFAULT 0 NOT NULL",
                             "ALTER TABLE APIKEYS ADD AK_LAST_TS DATETIME",
                             "ALTER TABLE APIKEYS ADD AK_LAST_IP VARCHAR(39)"});
         }},
        {216043, "2.16-43", 216042, false, passwordRecoveryOwner},
        {216044, "2.16-44", 216043, false, imapAutoFolders},
        {216050, "2.16.5-0", 216044, false, newAuthCookies},
        {216051, "2.16.5-1", 216050, false, newPasskeyChallenges},
        {216052, "2.16.5-2", 216051, false, timeZonePeriodEnds},
        {216053, "2.16.5-3", 216052, true, fidoKeys},
        {216054, "2.16.5-4", 216053, false,
         [](StepContext& c) {
             addStepColumns(c,
                            {"ALTER TABLE BACKUPJOBS ADD BJ_RETRY_COUNT TINYINT UNSIGNED DEFAULT 0 NOT NULL",
                             "ALTER TABLE BACKUPJOBS ADD BJ_RETRY_TS DATETIME"});
         }},
        {217000, "2.17.0-0", 216054, false, nullFlagsToZero},
        {217001, "2.17.0-1", 217000, false,
         [](StepContext& c) { addStepColumns(c, {"ALTER TABLE APPREPOSOURCE ADD AS_UPDATED DATETIME"}); }},
        {217002, "2.17.0-2", 217001, false, containerLimits},
    };
}

} // namespace upgrade
