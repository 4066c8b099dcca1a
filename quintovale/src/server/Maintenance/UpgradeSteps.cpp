#include "server/Maintenance/UpgradeSteps.h"

#include "server/Maintenance/DbSchema.h"
#include "server/Maintenance/UpgradePatches.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <string>

namespace upgrade {

namespace {

bool hasTable(StepContext& c, const std::string& table)
{
    const auto tables = DbSchema::tables(c.driver, c.connection);
    return std::find(tables.begin(), tables.end(), table) != tables.end();
}

// A table given a new definition: made anew as T_new, the rows copied,
// the old one dropped, the new one renamed and its indexes made again.
struct Rebuild {
    const char* table;
    // "CREATE TABLE T_new (...)" with the whole new definition.
    const char* create;
    // "INSERT INTO T_new (...) SELECT ... FROM T".
    const char* copy;
    std::vector<const char*> indexes;
};

void rebuild(StepContext& c, const Rebuild& r)
{
    const std::string table = r.table, fresh = table + "_new";
    // Where each schema change commits by itself, a rebuild cut short
    // after the old table was dropped has its rows only in T_new: they
    // are renamed into place rather than dropped as a leftover.
    const bool copied = !hasTable(c, table) && hasTable(c, fresh);
    if (!copied) {
        c.connection.exec(("DROP TABLE IF EXISTS " + fresh).c_str());
        c.connection.exec(r.create);
        c.connection.exec(r.copy);
        c.connection.exec(("DROP TABLE " + table).c_str());
    }
    c.connection.exec(("ALTER TABLE " + fresh + " RENAME " + table).c_str());
    for (const char* index : r.indexes)
        runStatement(c.driver, c.connection, index);
}

// 2.18.5-0: the lock flags of the former layout (1 locked, 2 by the
// system rather than an administrator, 4 web, 16 mail, 64 FTP) as those of
// the current one, where the one who locked sits in each service's bit.
uint32_t lockFlagsV3(uint32_t old)
{
    if (!(old & 1))
        return 0;
    const bool system = old & 2;
    uint32_t v = 0;
    if (old & 4)
        v |= system ? 2 : 1;
    if (old & 16)
        v |= system ? 16 : 8;
    if (old & 64)
        v |= system ? 128 : 64;
    return v;
}

void lockFlags(StepContext& c)
{
    runStatement(c.driver, c.connection, "ALTER TABLE HOSTINGCONTRACTS ADD HC_LOCKED_V3 INTEGER UNSIGNED DEFAULT 0 NOT NULL");
    struct Contract {
        uint64_t id;
        std::string name;
        uint32_t locked;
        bool stale;
    };
    // A contract changed before the new flags came has its configuration
    // written again, so that the agents apply the new meaning.
    const auto contracts = rowsOf<Contract>(c.connection,
        "SELECT HC_ID, HC_NAME, HC_LOCKED, HC_MODIFIED FROM HOSTINGCONTRACTS WHERE HC_LOCKED > 0 ORDER BY HC_NAME",
        [](DB::Row& r) {
            return Contract{r.uint64("HC_ID"), textOf(r, "HC_NAME"), r.uint32("HC_LOCKED"),
                r.isNull("HC_MODIFIED") || textOf(r, "HC_MODIFIED") < "2025-08-01 00:00:00"};
        });
    for (const Contract& contract : contracts) {
        uint32_t v = lockFlagsV3(contract.locked);
        uint64_t id = contract.id;
        auto st = c.connection.prepare("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=:1 WHERE HC_ID=:2");
        st->bindUInt32(&v);
        st->bindUInt64(&id);
        st->execute();
        if (!contract.stale)
            continue;
        Log::logf(Log::INFO, 0, nullptr, 0, "Updating lock status for account %.64s", contract.name.c_str());
        auto refresh = c.connection.prepare("UPDATE HOSTINGCONTRACTS SET HC_REFRESHCFG=21501 WHERE HC_ID=:1");
        refresh->bindUInt64(&id);
        refresh->execute();
    }
}

// The customers' salt alphabet (the customer object draws from the same).
const char* const kSaltAlphabet =
    "abcdefghijklmnopqrstuvwxyz.,;:-_01234567890#+*/()[]%$!&{}=?ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// 2.18.5-1
void saltsAndOrphanedCertificates(StepContext& c)
{
    const auto customers = rowsOf<uint64_t>(c.connection,
        "SELECT CUST_ID FROM CUSTOMERS WHERE CUST_CRYPTOSALT IS NULL OR CUST_CRYPTOSALT=''",
        [](DB::Row& r) { return r.uint64("CUST_ID"); });
    for (uint64_t customer : customers) {
        const std::string salt = StringUtil::createRandomString(8, kSaltAlphabet);
        auto st = c.connection.prepare("UPDATE CUSTOMERS SET CUST_CRYPTOSALT=:1 WHERE CUST_ID=:2");
        st->bindString(salt.c_str());
        st->bindUInt64(&customer);
        st->execute();
    }
    struct Cert {
        uint64_t id, customer;
        std::string name;
    };
    const auto certs = rowsOf<Cert>(c.connection,
        "SELECT SSL_ID, SSL_NAME, SSL_CUSTOMERID FROM SSLCERTS LEFT JOIN CUSTOMERS ON CUST_ID=SSL_CUSTOMERID WHERE "
        "SSL_CUSTOMERID > 0 AND CUST_ID IS NULL",
        [](DB::Row& r) { return Cert{r.uint64("SSL_ID"), r.uint64("SSL_CUSTOMERID"), textOf(r, "SSL_NAME")}; });
    for (const Cert& cert : certs) {
        Log::logf(Log::INFO, 0, nullptr, 0, "- removing orphaned TLS certificate '%.128s' (%llu) - customer ID %llu doesn't exist",
            cert.name.c_str(), static_cast<unsigned long long>(cert.id), static_cast<unsigned long long>(cert.customer));
        uint64_t id = cert.id;
        auto st = c.connection.prepare("DELETE FROM SSLCERTS WHERE SSL_ID=:1");
        st->bindUInt64(&id);
        st->execute();
    }
}

// 2.19.0-0: algorithms of the TSIG keys, wider keys and names.
void tsigAlgorithms(StepContext& c)
{
    runStatement(c.driver, c.connection,
        "ALTER TABLE EXTNAMESERVERS ADD ENS_AUTH_TSIG_ALGO TINYINT UNSIGNED DEFAULT 0 NOT NULL");
    rebuild(c, {"TSIGKEYS",
                   "CREATE TABLE TSIGKEYS_new (TK_MASTER_SRV INTEGER UNSIGNED NOT NULL, TK_SLAVE_SRV INTEGER UNSIGNED "
                   "NOT NULL, TK_KEY VARCHAR(255) NOT NULL, TK_NAME VARCHAR(255) NOT NULL, TK_ALGO TINYINT UNSIGNED "
                   "DEFAULT 0 NOT NULL, FOREIGN KEY (TK_MASTER_SRV) REFERENCES NAMESERVERS (NS_ID) ON DELETE CASCADE, "
                   "FOREIGN KEY (TK_SLAVE_SRV) REFERENCES NAMESERVERS (NS_ID) ON DELETE CASCADE)",
                   "INSERT INTO TSIGKEYS_new (TK_MASTER_SRV, TK_SLAVE_SRV, TK_KEY, TK_NAME, TK_ALGO) SELECT "
                   "TK_MASTER_SRV, TK_SLAVE_SRV, TK_KEY, TK_NAME, 0 FROM TSIGKEYS",
                   {"CREATE UNIQUE INDEX TSIGKEYS_IDX ON TSIGKEYS (TK_MASTER_SRV, TK_SLAVE_SRV)",
                       "CREATE UNIQUE INDEX TSIGKEYS_NAME_IDX ON TSIGKEYS (TK_NAME)"}});
    rebuild(c, {"NAMESERVERS",
                   "CREATE TABLE NAMESERVERS_new (NS_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, "
                   "NS_SERVERID INTEGER UNSIGNED NOT NULL, NS_TYPE TINYINT UNSIGNED NOT NULL, NS_NAME VARCHAR(20) NOT "
                   "NULL, NS_CONFIGPATH VARCHAR(255), NS_VERSION VARCHAR(10), NS_PKGVERSION VARCHAR(50), NS_FOUND "
                   "TINYINT UNSIGNED DEFAULT 0 NOT NULL, NS_FEATURES INTEGER UNSIGNED DEFAULT 0 NOT NULL, NS_MANAGED "
                   "TINYINT UNSIGNED DEFAULT 0 NOT NULL, NS_CONFIGVERSION INTEGER UNSIGNED DEFAULT 0 NOT NULL, "
                   "NS_CLIENTVERSION INTEGER UNSIGNED DEFAULT 0 NOT NULL, NS_STATUS TINYINT UNSIGNED DEFAULT 0 NOT "
                   "NULL, NS_STATUSMSG VARCHAR(255), NS_STATUSTS DATETIME, NS_LOGPOS BIGINT DEFAULT 0 NOT NULL, "
                   "NS_SPOOLPOS BIGINT DEFAULT 0 NOT NULL, NS_TSIG VARCHAR(255), NS_TSIG_ALGO TINYINT UNSIGNED "
                   "DEFAULT 0 NOT NULL, NS_UPDATEKEYS TINYINT UNSIGNED DEFAULT 0 NOT NULL, NS_FLAGS INTEGER UNSIGNED "
                   "DEFAULT 0 NOT NULL, FOREIGN KEY (NS_SERVERID) REFERENCES SERVERS (SRV_ID) ON DELETE CASCADE)",
                   "INSERT INTO NAMESERVERS_new (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_CONFIGPATH, NS_VERSION, "
                   "NS_PKGVERSION, NS_FOUND, NS_FEATURES, NS_MANAGED, NS_CONFIGVERSION, NS_CLIENTVERSION, NS_STATUS, "
                   "NS_STATUSMSG, NS_STATUSTS, NS_LOGPOS, NS_SPOOLPOS, NS_TSIG, NS_TSIG_ALGO, NS_UPDATEKEYS, NS_FLAGS) "
                   "SELECT NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_CONFIGPATH, NS_VERSION, NS_PKGVERSION, NS_FOUND, "
                   "NS_FEATURES, NS_MANAGED, NS_CONFIGVERSION, NS_CLIENTVERSION, NS_STATUS, NS_STATUSMSG, "
                   "NS_STATUSTS, NS_LOGPOS, NS_SPOOLPOS, NS_TSIG, 0, NS_UPDATEKEYS, NS_FLAGS FROM NAMESERVERS",
                   {}});
}

// 2.19.3-0: the clients that register themselves for OAuth.
void oauthClients(StepContext& c)
{
    for (const char* sql :
        {"CREATE TABLE OAUTH_CLIENTS (OC_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, OC_FREE TINYINT "
         "UNSIGNED DEFAULT 0 NOT NULL, OC_CREATE_TS DATETIME NOT NULL, OC_CREATE_IP VARCHAR(39) NOT NULL, OC_SEEN_TS "
         "DATETIME, OC_CLIENT_ID VARCHAR(20) NOT NULL, OC_CLIENT_NAME VARCHAR(100), OC_CLIENT_URI VARCHAR(200), "
         "OC_SCOPE VARCHAR(100), OC_GRANT_TYPES VARCHAR(100) DEFAULT 'authorization_code' NOT NULL, "
         "OC_RESPONSE_TYPES VARCHAR(50) DEFAULT 'code' NOT NULL, OC_AUTH VARCHAR(20) DEFAULT 'client_secret_basic' "
         "NOT NULL)",
            "CREATE UNIQUE INDEX OC_CLIENTID_IDX ON OAUTH_CLIENTS (OC_CLIENT_ID)",
            "CREATE TABLE OAUTH_CLIENT_URIS (OCU_OC_ID INTEGER UNSIGNED NOT NULL, OCU_URL VARCHAR(255) NOT NULL, "
            "FOREIGN KEY (OCU_OC_ID) REFERENCES OAUTH_CLIENTS (OC_ID) ON DELETE CASCADE)"})
        runStatement(c.driver, c.connection, sql);
}

// 2.19.3-1: API keys that are OAuth grants too; only the key columns of
// before are kept, the new ones take their defaults.
void oauthApiKeys(StepContext& c)
{
    rebuild(c, {"APIKEYS",
                   "CREATE TABLE APIKEYS_new (AK_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, AK_USERID "
                   "INTEGER UNSIGNED NOT NULL, AK_TYPE TINYINT UNSIGNED DEFAULT 0 NOT NULL, AK_NAME VARCHAR(16) NOT "
                   "NULL, AK_KEY VARCHAR(64), AK_KEY_EXPIRE DATETIME, AK_IPS TEXT, AK_CRUD TINYINT UNSIGNED DEFAULT 0 "
                   "NOT NULL, AK_OAUTH_PKCE VARCHAR(200), AK_OAUTH_PKCE_METHOD TINYINT UNSIGNED, AK_OAUTH_CODE "
                   "VARCHAR(64), AK_OAUTH_SCOPE VARCHAR(128), AK_OAUTH_CLIENTID INTEGER UNSIGNED, AK_OAUTH_REDIRECT "
                   "VARCHAR(200), AK_OAUTH_RESOURCE VARCHAR(200), AK_CREATED DATETIME, AK_LAST_TS DATETIME, "
                   "AK_LAST_IP VARCHAR(39), AK_USAGE INTEGER UNSIGNED DEFAULT 0 NOT NULL, FOREIGN KEY (AK_USERID) "
                   "REFERENCES USERS (U_ID) ON DELETE CASCADE, FOREIGN KEY (AK_OAUTH_CLIENTID) REFERENCES "
                   "OAUTH_CLIENTS (OC_ID) ON DELETE CASCADE)",
                   "INSERT INTO APIKEYS_new (AK_ID, AK_USERID, AK_NAME, AK_KEY, AK_IPS, AK_CRUD, AK_LAST_TS, "
                   "AK_LAST_IP) SELECT AK_ID, AK_USERID, AK_NAME, AK_KEY, AK_IPS, AK_CRUD, AK_LAST_TS, AK_LAST_IP "
                   "FROM APIKEYS",
                   {"CREATE UNIQUE INDEX AK_USERID_NAME_IDX ON APIKEYS (AK_USERID, AK_NAME)",
                       "CREATE UNIQUE INDEX AK_KEY_IDX ON APIKEYS (AK_KEY)",
                       "CREATE UNIQUE INDEX AK_OAUTH_CODE_IDX ON APIKEYS (AK_OAUTH_CODE)"}});
}

} // namespace

const std::vector<Step>& steps()
{
    // 2.19.3-1 rebuilds APIKEYS, which the used OAuth values refer to:
    // dropping it with foreign keys on would take their rows along on
    // SQLite and is refused by MariaDB.
    static const std::vector<Step> chain = {
        {218050, "2.18.5-0", 218042, false, lockFlags},
        {218051, "2.18.5-1", 218050, false, saltsAndOrphanedCertificates},
        {219000, "2.19.0-0", 218051, true, tsigAlgorithms},
        {219020, "2.19.2-0", 219000, false,
            [](StepContext& c) {
                runStatement(c.driver, c.connection, "ALTER TABLE SSLACCOUNTS ADD SA_COMMENT VARCHAR(200)");
            }},
        {219030, "2.19.3-0", 219020, false, oauthClients},
        {219031, "2.19.3-1", 219030, true, oauthApiKeys},
    };
    return chain;
}

} // namespace upgrade
