/*
 * Brings the panel database to the schema version of this program, or throws if it cannot.
 * upgrade() first looks at the tables: an empty database is handed to DbSchema::create(), any
 * other must name its version in the 'dbschema' setting. From there it walks through kSteps, and
 * runStep() carries out each step that starts at the version reached so far and records the new
 * one. The target is not a constant here: currentVersion() reads it from the built-in schema text,
 * so that text and the last step have to agree.
 */
#include "server/Maintenance/UpgradeDb.h"

#include "server/Maintenance/DbSchema.h"

#include "common/StandIn.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Log.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// The steps from an earlier schema version of this program to the next,
// in order; each ends by writing its new version.
struct Step {
    // Compared as text with the stored setting, so the leading zero counts: "219031" would not
    // match "0219031".
    const char* from;
    const char* to;
    // Run one by one in this order, and later ones build on earlier ones: SD_HOST_IDN is added
    // before the UPDATE fills it, and PHP template 1 is inserted before the PHPVARS rows that
    // select its id.
    std::vector<const char*> statements;
};

// Must stay in ascending order without gaps, each "to" being the next "from", because upgrade()
// passes over the list once. A change to the schema text that raises its version needs a step here
// as well, or existing databases are refused. Columns added as NOT NULL carry a default, since the
// tables may already hold rows. The inserts join the target table and keep only what has no match
// there, so a value someone has set for memory_limit, for example, is left alone and only the
// missing variables are added.
const Step kSteps[] = {
    {"0219031", "0219032",
     {"CREATE INDEX CP_OBJECT_IDX ON CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_OBJECTTYPE, CP_OBJECTID)",
      "CREATE INDEX GC_OBJECT_IDX ON GROUPCUSTOMERS (GC_CUSTOMERID, GC_OBJECTTYPE, GC_OBJECTID)",
      "ALTER TABLE ACCOUNTFAILS ADD AF_NETWORK VARCHAR(50) DEFAULT '' NOT NULL",
      "CREATE INDEX AF_NETWORK_IDX ON ACCOUNTFAILS (AF_USERID, AF_NETWORK, AF_TS)",
      "CREATE TABLE LOGINNETWORKS (LN_USERID INTEGER UNSIGNED NOT NULL, LN_NETWORK VARCHAR(50) NOT NULL, "
      "LN_TS DATETIME NOT NULL, FOREIGN KEY (LN_USERID) REFERENCES USERS (U_ID) ON DELETE CASCADE)",
      "CREATE INDEX LN_USER_NETWORK_IDX ON LOGINNETWORKS (LN_USERID, LN_NETWORK, LN_TS)",
      "ALTER TABLE OAUTH_CLIENTS ADD OC_CREATE_NET VARCHAR(50) DEFAULT '' NOT NULL",
      "CREATE INDEX OC_CREATE_NET_IDX ON OAUTH_CLIENTS (OC_CREATE_NET, OC_FREE)",
      "CREATE TABLE SSLACCOUNTS (SA_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, "
      "SA_CUSTOMERID INTEGER UNSIGNED NOT NULL, SA_PROVIDERID INTEGER UNSIGNED, SA_ACCOUNTID VARCHAR(255), "
      "SA_ACCOUNTOBJ TEXT, SA_CREATED DATETIME, SA_AUTHTYPE TINYINT UNSIGNED DEFAULT 0 NOT NULL, "
      "SA_STATUS TINYINT UNSIGNED DEFAULT 1 NOT NULL, SA_COMMENT VARCHAR(200), SA_AUTHID INTEGER UNSIGNED, "
      "FOREIGN KEY (SA_CUSTOMERID) REFERENCES CUSTOMERS (CUST_ID) ON DELETE CASCADE)",
      "CREATE INDEX SA_CUSTOMERID_IDX ON SSLACCOUNTS (SA_CUSTOMERID)"}},
    {"0219032", "0219033",
     {"ALTER TABLE ACCOUNTS ADD AC_HOME VARCHAR(255)", "ALTER TABLE ACCOUNTS ADD AC_TMPPWD TEXT",
      "ALTER TABLE ACCOUNTS ADD AC_CHPASSWDTS DATETIME",
      "ALTER TABLE SUBDOMAINS ADD SD_HOST_IDN VARCHAR(255)",
      "ALTER TABLE SUBDOMAINS ADD SD_INTERNAL TINYINT UNSIGNED DEFAULT 0 NOT NULL",
      "ALTER TABLE SUBDOMAINS ADD SD_WEBSERVERID INTEGER UNSIGNED", "ALTER TABLE SUBDOMAINS ADD SD_SSL_HSTS INTEGER UNSIGNED",
      "ALTER TABLE SUBDOMAINS ADD SD_RESTRICTEDPHPID VARCHAR(64)",
      "ALTER TABLE SUBDOMAINS ADD SD_MAILSERVERID INTEGER UNSIGNED",
      "ALTER TABLE SUBDOMAINS ADD SD_FLAGS INTEGER UNSIGNED DEFAULT 0 NOT NULL",
      "ALTER TABLE SUBDOMAINS ADD SD_DKIM INTEGER UNSIGNED DEFAULT 0 NOT NULL", "ALTER TABLE SUBDOMAINS ADD SD_DKIM_KEY TEXT",
      "ALTER TABLE SUBDOMAINS ADD SD_DKIM_SELECTOR VARCHAR(64)", "ALTER TABLE SUBDOMAINS ADD SD_DKIM_TS DATETIME",
      "ALTER TABLE SUBDOMAINS ADD SD_SIMPLE TINYINT UNSIGNED DEFAULT 0 NOT NULL",
      "UPDATE SUBDOMAINS SET SD_HOST_IDN=SD_HOST WHERE SD_HOST_IDN IS NULL",
      "CREATE INDEX SD_DOMAIN_HOST_IDX ON SUBDOMAINS (SD_DOMAINID, SD_HOST)",
      "ALTER TABLE DOMAINS ADD D_AUTOWWW TINYINT UNSIGNED", "CREATE INDEX D_NAME_IDX ON DOMAINS (D_NAME)",
      "CREATE TABLE CRONJOBS (CJ_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, "
      "CJ_CONTRACTID INTEGER UNSIGNED NOT NULL, CJ_ACTIVE TINYINT UNSIGNED DEFAULT 0 NOT NULL, "
      "CJ_MINUTE VARCHAR(50) NOT NULL, CJ_HOUR VARCHAR(50) NOT NULL, CJ_MONTHDAY VARCHAR(50) NOT NULL, "
      "CJ_MONTH VARCHAR(50) NOT NULL, CJ_WEEKDAY VARCHAR(50) NOT NULL, CJ_COMMAND VARCHAR(250) DEFAULT '' NOT NULL, "
      "CJ_MAILTO VARCHAR(200), CJ_DESCRIPTION VARCHAR(250), CJ_STATUS INTEGER UNSIGNED DEFAULT 4 NOT NULL, "
      "CJ_DELIVERY INTEGER UNSIGNED DEFAULT 0 NOT NULL, "
      "FOREIGN KEY (CJ_CONTRACTID) REFERENCES HOSTINGCONTRACTS (HC_ID) ON DELETE CASCADE)",
      "CREATE INDEX CJ_CONTRACTID_IDX ON CRONJOBS (CJ_CONTRACTID, CJ_STATUS)",
      "CREATE TABLE CRONCONFIG (CC_CONTRACTID INTEGER UNSIGNED PRIMARY KEY NOT NULL, CC_MAILTO VARCHAR(200))",
      "CREATE UNIQUE INDEX PS_PVID_CONTRACT_IDX ON PHPSETTINGS (PS_PVID, PS_CONTRACTID)",
      "ALTER TABLE WEBSERVERS ADD WS_CONFIGPATH VARCHAR(255)", "ALTER TABLE WEBSERVERS ADD WS_VERSION VARCHAR(64)",
      "ALTER TABLE WEBSERVERS ADD WS_PKGVERSION VARCHAR(64)", "ALTER TABLE WEBSERVERS ADD WS_MODULES TEXT",
      "ALTER TABLE WEBSERVERS ADD WS_LOCALHOST TINYINT UNSIGNED DEFAULT 0 NOT NULL",
      "ALTER TABLE WEBRUNTIMES ADD WR_EOL_DATE DATETIME", "ALTER TABLE WEBRUNTIMES ADD WR_COMMENT VARCHAR(128)",
      "ALTER TABLE SSLCERTS ADD SSL_ISSUER VARCHAR(255)", "ALTER TABLE SSLCERTS ADD SSL_VALIDFROM DATETIME",
      "ALTER TABLE SSLCERTS ADD SSL_VALIDTO DATETIME", "ALTER TABLE SSLCERTS ADD SSL_COMMENT VARCHAR(255)",
      "ALTER TABLE SSLCERTS ADD SSL_SYSTEM TINYINT UNSIGNED",
      // Every contract's php.ini comes from the default template: a panel
      // made before it was seeded gets it here, without touching a template
      // or variable that is already there.
      "INSERT INTO PHPTEMPLATES (PT_ID, PT_CUSTOMERID, PT_NAME) SELECT 1, CUST_ID, 'default' FROM CUSTOMERS "
      "LEFT JOIN PHPTEMPLATES ON PT_ID=1 WHERE CUST_ID=1 AND PT_ID IS NULL",
      "INSERT INTO PHPVARS (PV_TEMPLATEID, PV_VARIABLE, PV_TYPE, PV_UNIT, PV_DEF_INT, PV_MODIFY, PV_MIN, PV_MAX) SELECT PT_ID, 'memory_limit', 2, 2, 128, 2, 16, 2048 "
      "FROM PHPTEMPLATES LEFT JOIN PHPVARS ON PV_TEMPLATEID=PT_ID AND PV_VARIABLE='memory_limit' "
      "WHERE PT_ID=1 AND PV_ID IS NULL",
      "INSERT INTO PHPVARS (PV_TEMPLATEID, PV_VARIABLE, PV_TYPE, PV_UNIT, PV_DEF_INT, PV_MODIFY, PV_MIN, PV_MAX) SELECT PT_ID, 'upload_max_filesize', 2, 2, 32, 2, 1, 2048 "
      "FROM PHPTEMPLATES LEFT JOIN PHPVARS ON PV_TEMPLATEID=PT_ID AND PV_VARIABLE='upload_max_filesize' "
      "WHERE PT_ID=1 AND PV_ID IS NULL",
      "INSERT INTO PHPVARS (PV_TEMPLATEID, PV_VARIABLE, PV_TYPE, PV_UNIT, PV_DEF_INT, PV_MODIFY, PV_MIN, PV_MAX) SELECT PT_ID, 'post_max_size', 2, 2, 32, 2, 1, 2048 "
      "FROM PHPTEMPLATES LEFT JOIN PHPVARS ON PV_TEMPLATEID=PT_ID AND PV_VARIABLE='post_max_size' "
      "WHERE PT_ID=1 AND PV_ID IS NULL",
      "INSERT INTO PHPVARS (PV_TEMPLATEID, PV_VARIABLE, PV_TYPE, PV_UNIT, PV_DEF_INT, PV_MODIFY, PV_MIN, PV_MAX) SELECT PT_ID, 'max_execution_time', 2, 0, 30, 2, 1, 3600 "
      "FROM PHPTEMPLATES LEFT JOIN PHPVARS ON PV_TEMPLATEID=PT_ID AND PV_VARIABLE='max_execution_time' "
      "WHERE PT_ID=1 AND PV_ID IS NULL",
      "INSERT INTO PHPVARS (PV_TEMPLATEID, PV_VARIABLE, PV_TYPE, PV_DEF_INT, PV_MODIFY) SELECT PT_ID, 'display_errors', 1, 0, 2 "
      "FROM PHPTEMPLATES LEFT JOIN PHPVARS ON PV_TEMPLATEID=PT_ID AND PV_VARIABLE='display_errors' "
      "WHERE PT_ID=1 AND PV_ID IS NULL",
      "INSERT INTO PHPVARS (PV_TEMPLATEID, PV_VARIABLE, PV_TYPE, PV_DEF_TXT, PV_MODIFY) SELECT PT_ID, 'date.timezone', 0, 'UTC', 2 "
      "FROM PHPTEMPLATES LEFT JOIN PHPVARS ON PV_TEMPLATEID=PT_ID AND PV_VARIABLE='date.timezone' "
      "WHERE PT_ID=1 AND PV_ID IS NULL",
      "INSERT INTO PHPVARS (PV_TEMPLATEID, PV_VARIABLE, PV_TYPE, PV_DEF_INT, PV_MODIFY) SELECT PT_ID, 'allow_url_fopen', 1, 0, 1 "
      "FROM PHPTEMPLATES LEFT JOIN PHPVARS ON PV_TEMPLATEID=PT_ID AND PV_VARIABLE='allow_url_fopen' "
      "WHERE PT_ID=1 AND PV_ID IS NULL",
      "CREATE TABLE DOMAINDATA (DD_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, "
      "DD_DOMAINID INTEGER UNSIGNED NOT NULL, DD_HOST VARCHAR(255), DD_TYPE INTEGER UNSIGNED NOT NULL, "
      "DD_DATA1 TEXT, DD_TTL INTEGER UNSIGNED, DD_STATUS TINYINT UNSIGNED DEFAULT 0 NOT NULL, "
      "FOREIGN KEY (DD_DOMAINID) REFERENCES DOMAINS (D_ID) ON DELETE CASCADE)",
      "CREATE INDEX DD_DOMAIN_HOST_IDX ON DOMAINDATA (DD_DOMAINID, DD_HOST)"}},
};

// Carries out one step and records its new version in the same transaction. Any failure goes on to
// the caller with the old version still recorded.
void runStep(DB::Connection& connection, const Step& step)
{
    Log::logf(Log::NOTICE, 0, nullptr, 0, "Upgrading the database schema from version %s to %s", step.from, step.to);
    // SQLite changes its schema inside the transaction; MariaDB commits each
    // index as it is made, and the version is written last, so a step cut
    // short is not taken as done.
    connection.begin();
    // Everything up to the commit is inside the try, so that a failing commit is handled like a
    // failing statement.
    try {
        for (const char* sql : step.statements)
            connection.exec(sql);
        // The old version is part of the condition, so the row is changed only while it still
        // holds the version this step starts from.
        std::unique_ptr<DB::Statement> st(
            connection.prepare("UPDATE QUINTOVALE SET QV_VALUE=:1 WHERE QV_KEY='dbschema' AND QV_VALUE=:2"));
        st->bindString(step.to);
        st->bindString(step.from);
        st->execute();
        // Releases the statement before the commit, so none is open on the connection when the
        // transaction ends.
        st.reset();
        connection.commit();
    } catch (...) {
        // The transaction may already be over, for instance after a schema statement that MariaDB
        // committed by itself. A rollback without one could raise an error of its own and hide the
        // one that is passed on.
        if (connection.inTransaction())
            connection.rollback();
        throw;
    }
}

} // namespace

// Worked out on the first call and kept for the life of the program. If the text has no version
// the exception leaves the variable unset, and the next call tries again.
std::string UpgradeDb::currentVersion()
{
    static const std::string version = [] {
        const std::string text = DbSchema::schemaText;
        // Has to match the schema text to the letter, the space after the comma included; a
        // reformatted INSERT there would no longer be found.
        const std::string marker = "('dbschema', '";
        size_t at = text.find(marker);
        if (at == std::string::npos)
            throw std::runtime_error("The built-in schema names no schema version");
        // Moves from the start of the marker to the first character of the value; the text up to
        // the next quote is the version. From ('dbschema', '0219033') this takes 0219033.
        at += marker.size();
        return text.substr(at, text.find('\'', at) - at);
    }();
    return version;
}

// Returns normally only if the database is at this program's version afterwards; all other
// outcomes are exceptions. Calling it again on a database that is up to date changes nothing.
void UpgradeDb::upgrade(DB::Driver& driver, DB::Connection& connection)
{
    const std::vector<std::string> tables = DbSchema::tables(driver, connection);
    // No steps are needed after this, since create() already builds the tables at the current
    // version.
    if (tables.empty()) {
        Log::log(Log::INFO, 0, nullptr, 0, "Empty database - creating the panel's tables");
        DbSchema::create(driver, connection);
        return;
    }
    const std::string current = currentVersion();
    std::string found;
    bool hasRow = false;
    // The table is looked up in the list before it is queried, so that a foreign database gets the
    // clear message below and not an SQL error about a missing table.
    if (std::find(tables.begin(), tables.end(), "QUINTOVALE") != tables.end()) {
        std::unique_ptr<DB::Statement> st(connection.prepare("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY='dbschema'"));
        st->execute();
        // A NULL value is treated like a missing row. The separate flag keeps an empty text apart
        // from that: it counts as a version, though one that no step and no comparison accepts.
        if (DB::Row* row = st->fetchRow(); row && (*row)["QV_VALUE"]) {
            hasRow = true;
            found = (*row)["QV_VALUE"];
        }
    }
    if (!hasRow)
        throw std::runtime_error("The database has tables but no schema version (setting 'dbschema') - "
                                 "not a panel database?");
    // One pass is enough because the steps are in order: a database at 0219031 takes the first
    // step, becomes 0219032 and so matches the second; one at 0219032 skips the first.
    for (const Step& step : kSteps) {
        if (found != step.from)
            continue;
        // An exception here leaves the loop. Steps finished before it stay committed, and the next
        // start continues from the version they recorded.
        runStep(connection, step);
        found = step.to;
    }
    if (found == current)
        return;
    // Both are decimal digits of one width in every schema so far; anything
    // else is simply "not this version".
    const bool comparable = found.size() == current.size() && !found.empty() &&
                            std::all_of(found.begin(), found.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Text order equals number order only for digits of the same width, which is what was tested
    // above: "0219034" is greater than "0219033", while "99" would also be greater and is kept out
    // by its length.
    if (comparable && found > current)
        throw std::runtime_error("Database schema version " + found + " is newer than this program's " + current +
                                 " - refusing to start");
    // Reached by versions too old for the first step, by those between steps and by values that
    // are no version at all; nothing was changed for them, unless a step ran and ended short of
    // the current version.
    throw std::runtime_error("Database schema version " + found + " is not this program's " + current +
                             ": upgrading the database is not part of this build");
}

void UpgradeDb::migrateSiteProConfig(DB::Connection&)
{
    notInBuildOnce("Migration of the site-builder configuration (UpgradeDb)");
}
