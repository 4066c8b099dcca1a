// The whole upgrade chain (UpgradeDb::upgrade) on a panel database of
// 10,000 contracts, from the oldest revision this build accepts, on SQLite
// and on a private MariaDB, against the same statements run by the
// database's own client (sqlite3, mariadb) from one script on an identical
// copy: the statements the driver sent, recorded on a third copy, with
// their bound values written in and inside the same transactions. The fill
// is not timed; the client's time includes its start and connect.
// Reported per database: the median of three runs of each, on fresh copies,
// and their ratio (goal at most 1.5).
#include "BenchFigures.h"
#include "BenchMariaDb.h"
#include "BenchSmoke.h"
#include "DbBackends.h"
#include "Maintenance/UpgradePutBack.h"
#include "StdRegex.h"
#include "server/Maintenance/DbSchema.h"
#include "server/Maintenance/UpgradeDb.h"
#include "server/Maintenance/UpgradeSteps.h"
#include "server/Process/SchemaRepairs.h"

#include "libtessel/DB/DB.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using upgradetest::PutBack;

const int kContracts = benchsmoke::size(10000, 100);
// Contracts per reseller tree, whose top names the servers the others
// inherit.
constexpr int kTree = 100;
constexpr int kPlans = 20;
constexpr int kBase = 1000;

std::string n(long long v)
{
    return std::to_string(v);
}

// The revision the chain starts from: the one before the first step this
// build carries, so that steps added before it are covered by themselves.
int oldestRevision()
{
    return static_cast<int>(upgrade::steps().front().previous);
}

// Writes the fill's rows in the forms of the revision the database is at:
// a column its table does not have yet is left out, a row of a table that
// is not there yet is not written. The rows read as the current schema's
// names them, so that one fill serves whatever revision the chain starts
// from; a later step makes what is left out.
class RowsAtRevision {
public:
    RowsAtRevision(DB::Driver& driver, DB::Connection& connection) : c(connection)
    {
        for (const std::string& table : DbSchema::tables(driver, c)) {
            const auto columns = DbSchema::columns(driver, c, table);
            tables[table] = std::set<std::string>(columns.begin(), columns.end());
        }
    }
    void operator()(const std::string& sql)
    {
        static const std::regex insert("^INSERT INTO ([A-Z0-9_]+) \\(([^)]*)\\) VALUES \\((.*)\\)$");
        std::smatch m;
        if (!std::regex_match(sql, m, insert)) {
            c.exec(sql.c_str());
            return;
        }
        const auto table = tables.find(m[1]);
        if (table == tables.end())
            return;
        const std::vector<std::string> columns = split(m[2], false), values = split(m[3], true);
        if (columns.size() != values.size())
            throw std::logic_error("a row of " + table->first + " with " + n(columns.size()) + " columns and " +
                                   n(values.size()) + " values");
        std::string names, written;
        for (size_t i = 0; i < columns.size(); ++i) {
            if (!table->second.count(columns[i]))
                continue;
            names += (names.empty() ? "" : ", ") + columns[i];
            written += (written.empty() ? "" : ", ") + values[i];
        }
        if (!names.empty())
            c.exec(("INSERT INTO " + table->first + " (" + names + ") VALUES (" + written + ")").c_str());
    }

private:
    // Splits at the commas outside quoted text.
    static std::vector<std::string> split(const std::string& list, bool quoted)
    {
        std::vector<std::string> out(1);
        bool inText = false;
        for (char ch : list) {
            if (quoted && ch == '\'')
                inText = !inText;
            if (ch == ',' && !inText) {
                out.emplace_back();
                continue;
            }
            if (ch != ' ' || inText || !out.back().empty())
                out.back() += ch;
        }
        for (std::string& item : out)
            while (!item.empty() && item.back() == ' ')
                item.pop_back();
        return out;
    }

    DB::Connection& c;
    std::map<std::string, std::set<std::string>> tables;
};

// Every tenth contract's backups, protected path, PHP settings and
// application, and its customer's rights; every hundredth one's ones of a
// backup, contract, path, template or catalogue entry that is gone.
void contractRows(RowsAtRevision& x, int k, long long id)
{
    const bool gone = k % 100 == 0;
    x("INSERT INTO BACKUPS (B_ID, B_CONTRACTID) VALUES (" + n(id) + ", " + n(id) + ")");
    x("INSERT INTO BACKUPJOBS (BJ_ID, BJ_BACKUPID, BJ_CONTRACTID, BJ_TYPE, BJ_STATUS, BJ_DELETE) VALUES (" + n(id) +
      ", " + n(id) + ", " + n(id) + ", 1, 2, NULL)");
    x("INSERT INTO BACKUPJOBS (BJ_ID, BJ_BACKUPID, BJ_CONTRACTID, BJ_TYPE, BJ_STATUS) VALUES (" + n(100000 + id) +
      ", " + n(id) + ", " + n(id) + ", 1, 0)");
    if (gone)
        x("INSERT INTO BACKUPJOBS (BJ_ID, BJ_BACKUPID, BJ_CONTRACTID, BJ_TYPE, BJ_STATUS) VALUES (" +
          n(200000 + id) + ", 9999999, " + n(id) + ", 1, 2)");
    const std::string contract = gone ? "9999999" : n(id);
    x("INSERT INTO PWUSERS (PU_ID, PU_CONTRACTID, PU_LOGIN, PU_PASSWORD) VALUES (" + n(id) + ", " + contract +
      ", 'u" + n(k) + "', 'pw')");
    x("INSERT INTO PWPATHS (PP_ID, PP_CONTRACTID, PP_PATH, PP_TITLE) VALUES (" + n(id) + ", " + n(id) +
      ", '/private', 'Private')");
    x("INSERT INTO PWPATHUSERS (PPU_PATHID, PPU_USERID) VALUES (" + n(gone ? 9999999 : id) + ", " + n(id) + ")");
    x("INSERT INTO PHPTEMPLATES (PT_ID, PT_CUSTOMERID, PT_NAME) VALUES (" + n(id) + ", " + (gone ? "9999999" : n(id)) +
      ", 't" + n(k) + "')");
    x("INSERT INTO PHPVARS (PV_ID, PV_TEMPLATEID, PV_VARIABLE, PV_TYPE) VALUES (" + n(id) + ", " + n(id) +
      ", 'memory_limit', 1)");
    x("INSERT INTO PHPSETTINGS (PS_PVID, PS_CONTRACTID, PS_INT) VALUES (" + n(id) + ", " + n(id) + ", 128)");
    x("INSERT INTO APPS (APP_ID, APP_CONTRACTID, APP_NAME, APP_APPID, APP_DBID) VALUES (" + n(id) + ", " + n(id) +
      ", 'blog', " + (gone ? "999" : "900") + ", " + (k % 20 == 0 ? "9999999" : "NULL") + ")");
    x("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
      "CP_NEG) VALUES (" + n(id) + ", 2, " + (k % 20 == 0 ? "5" : "2") + ", 1, " + n(id) + ", 0)");
}

// Rows for every data migration of the chain, in the table forms of the
// revision the database is at: plans whose group lacks their right,
// groups and customers holding rights that bring others with them,
// database servers without a code, mail statistics archives and slots
// (some of a mailbox or archive that is gone), backup jobs (never started,
// of a backup that is gone), protected paths, PHP settings and installed
// applications (some of a contract, template or catalogue entry that is
// gone), contracts and plans on PHP-FPM, contracts in
// reseller trees, with customers without a
// salt or customer number's digits, plans and contracts with the former
// IPv6 log filter, former lock flags, domains with hosts, signed zones with
// large and small keys, mailboxes without a host and with one that does not
// fit their domain, forwards held twice, certificates (valid, deleted,
// of a customer that is gone, named by a host that lost it), sites, TSIG
// keys of name servers that are gone, API keys.
void fill(DB::Driver& driver, DB::Connection& c)
{
    RowsAtRevision x(driver, c);
    c.begin();
    x("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (66, 1)");
    x("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_TSIG, NS_FLAGS) VALUES (11, 1, 1, 'bind', "
      "'secret11', 3)");
    x("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME) VALUES (12, 1, 1, 'bind2')");
    x("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME) VALUES (14, 55, 1, 'orphan')");
    x("INSERT INTO TSIGKEYS (TK_MASTER_SRV, TK_SLAVE_SRV, TK_KEY, TK_NAME) VALUES (11, 12, 'a2V5', 'm-s')");
    x("INSERT INTO TSIGKEYS (TK_MASTER_SRV, TK_SLAVE_SRV, TK_KEY, TK_NAME) VALUES (99, 12, 'x', 'gone-m')");
    x("INSERT INTO EXTNAMESERVERS (ENS_ID, ENS_CUSTOMERID, ENS_NAME, ENS_AUTH_TSIG_NAME) VALUES (13, 1, 'ext', 'x')");
    x("INSERT INTO DNSTEMPLATES (DT_ID, DT_PRISRV) VALUES (50, 11)");
    x("INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID) VALUES (40, 1)");
    x("INSERT INTO ACMEACCOUNTS (AA_ID, AA_CUSTOMERID) VALUES (45, 1)");
    x("INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_AUTHID, SA_ACCOUNTOBJ) VALUES (46, 1, 45, 'copied')");
    // The product's name holds a quote: bound, as the panel writes it.
    x("INSERT INTO SSLPRODUCTS (SPR_ID, SPR_NAME, SPR_FREE, SPR_ACCOUNTID) VALUES (41, 'unnamed', 0, 40)");
    {
        auto st = c.prepare("UPDATE SSLPRODUCTS SET SPR_NAME=:1 WHERE SPR_ID=41");
        st->bindString("Let's Encrypt");
        st->execute();
    }
    // The agent's database server and others of the same host.
    for (int k = 0; k < 20; ++k)
        x("INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_NAME, DBS_FOUND) VALUES (" + n(500 + k) + ", 1, '" +
          (k == 0 ? std::string("mysql") : "db" + n(k)) + "', " + (k == 0 ? "1" : "0") + ")");
    x("INSERT INTO APPREPOSOURCE (AS_ID, AS_URL, AS_DISABLED) VALUES (900, 'https://apps.example.test/', 0)");
    x("INSERT INTO APPREPO (AR_ID, AR_REPOSOURCE, AR_SOURCEID, AR_REV, AR_NAME, AR_ICON, AR_DISABLED) VALUES (900, 900, "
      "'blog', 1, 'Blog', 'blog.png', 0)");
    // Customer plans and reseller plans, each with a permission group that
    // lacks the right its kind of plan gives.
    for (int p = 0; p < kPlans; ++p) {
        x("INSERT INTO PERMISSIONGROUPS (PG_ID, PG_CUSTOMERID, PG_NAME) VALUES (" + n(100 + p) + ", 1, 'group" + n(p) +
          "')");
        x("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_LOG_FILTERV6, HP_PERMISSIONGROUPID, HP_FTPACCOUNTS, "
          "HP_MAXCUSTOMERS, HP_PHP) VALUES (" + n(70 + p) + ", 'plan" + n(p) + "', 16, " + n(100 + p) + ", 1, " +
          (p % 2 ? "10" : "NULL") + ", " + (p % 4 == 0 ? "4" : "1") + ")");
        // Rights that bring others with them: 2 brings 1, 5 brings 4.
        for (const char* right : {"2", "5"})
            x("INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (" + n(100 + p) + ", 2, " +
              right + ")");
    }
    x("UPDATE CUSTOMERS SET CUST_IDLEFT=1, CUST_IDRIGHT=" + n(2 * kContracts + 2) + " WHERE CUST_ID=1");
    for (int k = 0; k < kContracts; ++k) {
        const long long id = kBase + k, domain = id, root = 3 * id, www = root + 1, mail = root + 2;
        const std::string zone = "d" + n(k) + ".test";
        x("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL, "
          "CUST_CRYPTOSALT) VALUES (" + n(id) + ", '" + (k % 2 ? "" : "C-") + n(k) + "', 1, " + n(2 * k + 2) + ", " + n(2 * k + 3) +
          ", 2, NULL)");
        if (k % kTree == 0)
            x("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_CONTIDPREFIX, RES_SMTP_PASSWORD) VALUES (" + n(id) + ", 'r" +
              n(k) + "', 'sealed')");
        // The tree: its top contract spans the others.
        const int top = k - k % kTree, pos = k % kTree;
        const long long left = pos == 0 ? 1 : 2 * pos, right = pos == 0 ? 2 * kTree : 2 * pos + 1;
        const int locked = k % 7 == 0 ? 5 : k % 11 == 0 ? 81 : 0;
        x("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID, HC_PLANID, HC_LOCKED, HC_MODIFIED, "
          "HC_LOG_FILTERV6, HC_RCIDROOT, HC_RCIDLEFT, HC_RCIDRIGHT, HC_SERVERID, HC_MAILSERVERID, HC_PHP) VALUES (" +
          n(id) + ", 'web" + n(k) + "', " + n(id) + ", " + n(70 + k % kPlans) + ", " + n(locked) +
          ", '2025-07-01 00:00:00', 16, " + n(kBase + top) + ", " + n(left) + ", " + n(right) + ", " +
          (pos == 0 ? "1, 1" : "NULL, NULL") + ", " + (k % 3 == 0 ? "4" : "NULL") + ")");
        x("INSERT INTO LAC (LAC_CONTRACTID, LAC_ENABLED, LAC_NETWORK) VALUES (" + n(id) + ", 1, '10.0.0.0/24')");
        const bool signed_ = k % 4 == 0;
        x("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID, D_ENABLED, D_DNSSEC, D_DNSSETID) VALUES (" + n(domain) +
          ", '" + zone + "', " + n(id) + ", 1, " + (signed_ ? "1" : "0") + ", 50)");
        // Every tenth contract's main host names a certificate of its own,
        // every tenth one after it one that is gone.
        const std::string cert = k % 10 == 1 ? n(id) : k % 10 == 2 ? "999999" : "NULL";
        x("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_MAILSERVERID, SD_SSL_CERTID, SD_SSL_WEBCONFIG) "
          "VALUES (" + n(root) + ", " + n(domain) + ", '', 66, " + cert + ", " + (cert == "NULL" ? "NULL" : "1") +
          ")");
        x("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (" + n(www) + ", " + n(domain) + ", 'www')");
        x("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (" + n(mail) + ", " + n(domain) + ", 'mail')");
        if (signed_) {
            x("INSERT INTO DNSSEC (DS_DOMAINID, DS_SIZE, DS_TAG, DS_FLAGS, DS_PROTO, DS_ALGO, DS_KEY, DS_CREATED, "
              "DS_PUBLISH) VALUES (" + n(domain) + ", " + (k % 8 == 0 ? "4096" : "2048") +
              ", 1, 257, 3, 8, 'k', '2025-01-01 00:00:00', '2025-01-02 00:00:00')");
            x("INSERT INTO DNSSEC (DS_DOMAINID, DS_SIZE, DS_TAG, DS_FLAGS, DS_PROTO, DS_ALGO, DS_KEY, DS_CREATED, "
              "DS_PUBLISH) VALUES (" + n(domain) + ", 1024, 2, 256, 3, 8, 'z', '2025-01-01 00:00:00', '2025-01-02 "
              "00:00:00')");
        }
        // A mailbox on the zone's own host (every fiftieth one's address
        // is on another host of the zone), and one without a host (0).
        const long long box = 2 * id;
        x("INSERT INTO MAILBOXES (MB_ID, MB_NAME, MB_DOMAIN, MB_MAILSERVERID, MB_CONTRACTID, MB_SUBDOMAINID, "
          "MB_PASSWORD) VALUES (" + n(box) + ", 'info', '" + (k % 50 == 0 ? "mail." : "") + zone + "', 66, " + n(id) +
          ", " + n(root) + ", 'pw')");
        x("INSERT INTO MAILBOXES (MB_ID, MB_NAME, MB_DOMAIN, MB_MAILSERVERID, MB_CONTRACTID, MB_SUBDOMAINID) VALUES (" +
          n(box + 1) + ", 'old', '" + zone + "', 66, " + n(id) + ", 0)");
        // A day of the mailbox's statistics; every twentieth contract has
        // an archive of a mailbox that is gone and slots of an archive
        // that is gone.
        x("INSERT INTO RRA_MAIL (RRA_ID, RRA_MBID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC, RRA_SLOTPOS, RRA_LASTTS) "
          "VALUES (" + n(id) + ", " + n(box) + ", 21600, 4, 0, 0, 3, 1751328000)");
        for (int slot = 0; slot < 4; ++slot)
            x("INSERT INTO RRD_MAIL (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1, RRD_VALUE2) VALUES (" + n(id) +
              ", " + n(slot) + ", " + n(1751306400 + 21600 * slot) + ", " + n(k + slot) + ", 0)");
        if (k % 20 == 0) {
            x("INSERT INTO RRA_MAIL (RRA_ID, RRA_MBID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC) VALUES (" +
              n(100000 + id) + ", 9999999, 21600, 4, 0, 0)");
            x("INSERT INTO RRD_MAIL (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP) VALUES (" + n(100000 + id) +
              ", 0, 1751306400)");
            x("INSERT INTO RRD_MAIL (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP) VALUES (" + n(200000 + id) +
              ", 0, 1751306400)");
        }
        x("INSERT INTO MAILFORWARDS (MF_MAILBOXID, MF_ADDRESS) VALUES (" + n(box) + ", 'a@elsewhere.test')");
        x("INSERT INTO MAILFORWARDS (MF_MAILBOXID, MF_ADDRESS) VALUES (" + n(box) + ", 'b@elsewhere.test')");
        if (k % 5 == 0)
            x("INSERT INTO MAILFORWARDS (MF_MAILBOXID, MF_ADDRESS) VALUES (" + n(box) + ", 'a@elsewhere.test')");
        // Valid certificates with their dates; deleted ones whose file is
        // gone and that no host uses; ones of a customer that is gone.
        if (k % 10 != 2) {
            const bool deleted = k % 10 != 1 && k % 17 == 0, orphan = k % 10 != 1 && k % 13 == 0;
            x("INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CUSTOMERID, SSL_STATUS, SSL_FILENAME, SSL_VALIDFROM, "
              "SSL_VALIDTO) VALUES (" + n(id) + ", '" + zone + "', " + (orphan ? "999999" : n(id)) + ", " +
              (deleted ? "4, 'gone.pem'" : k % 3 == 0 ? "2, NULL" : "1, NULL") +
              ", '2025-06-01 00:00:00', '2025-08-30 00:00:00')");
        }
        if (k % 10 == 0)
            x("INSERT INTO SBSITES (SBS_ID, SBS_DOMAIN, SBS_BUILDERID, SBS_CONTRACTID) VALUES (" + n(id) + ", 'www." +
              zone + "', 3, " + n(id) + ")");
        if (k % 10 == 0)
            contractRows(x, k, id);
        if (k % 10 == 0)
            x("INSERT INTO APIKEYS (AK_ID, AK_USERID, AK_NAME, AK_KEY, AK_IPS, AK_CRUD) VALUES (" + n(id) +
              ", 1, 'k" + n(k) + "', 'key" + n(k) + "', '192.0.2.0/24', 15)");
    }
    x("INSERT INTO SBSITES (SBS_ID, SBS_DOMAIN, SBS_CONTRACTID) VALUES (10, 'gone.test', 999999)");
    c.commit();
}

// The recorded statements, one script for the database's own client.
struct Script {
    std::ofstream out;
    static void add(void* self, const char* sql, size_t length)
    {
        auto& o = static_cast<Script*>(self)->out;
        o.write(sql, static_cast<std::streamsize>(length));
        o << ";\n";
    }
};

// Each run's times; reported are their medians.
struct Figures {
    std::vector<double> driver, client;
};

// Runs on fresh copies each: an upgrade cannot run twice on one database.
const int kRuns = benchsmoke::size(3, 1);

double secondsOf(const std::vector<std::string>& args)
{
    const auto start = Clock::now();
    auto r = testsupport::run(args);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (r.status != 0)
        throw std::runtime_error(args.front() + " failed (" + std::to_string(r.status) + "): " + r.out.substr(0, 2000));
    return s;
}

std::string revisionOf(DB::Connection& c, const char* key)
{
    auto st = c.prepare("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1");
    st->bindString(key);
    st->execute();
    DB::Row* row = st->fetchRow();
    return row && !row->isNull("QV_VALUE") ? row->string("QV_VALUE") : "<none>";
}

uint64_t countOf(DB::Connection& c, const char* sql)
{
    auto st = c.prepare(sql);
    st->execute();
    DB::Row* row = st->fetchRow();
    return row ? row->uint64((unsigned short)0) : 0;
}

// The upgraded copies must agree: the client ran the whole chain too, with
// the rows each data migration wrote.
void sameEnd(DB::Connection& driverCopy, DB::Connection& clientCopy)
{
    for (const char* key : {"dbschema", "dbschema_v3"})
        if (revisionOf(driverCopy, key) != revisionOf(clientCopy, key))
            throw std::runtime_error(std::string("the client's copy ends at ") + key + " " +
                                     revisionOf(clientCopy, key) + ", the driver's at " +
                                     revisionOf(driverCopy, key));
    for (const char* sql : {"SELECT COUNT(*) FROM MAILFORWARDS", "SELECT COUNT(*) FROM SSLCERTS",
                            "SELECT COUNT(*) FROM OBJECTLOG", "SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_SSL_CERTID IS NULL",
                            "SELECT COUNT(*) FROM MAILBOXES WHERE MB_SUBDOMAINID IS NULL",
                            "SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_LOCKED_V3 > 0 AND HC_LOG_FILTERV6=4",
                            "SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_SERVERID=1",
                            "SELECT COUNT(*) FROM CUSTOMERS WHERE CUST_CRYPTOSALT IS NOT NULL AND CUST_CID_INT IS NOT NULL",
                            "SELECT COUNT(*) FROM SSLCERTS WHERE SSL_RENEWALDATE IS NOT NULL",
                            "SELECT COUNT(*) FROM DNSSEC WHERE DS_DSPUBLISH IS NOT NULL", "SELECT COUNT(*) FROM APIKEYS",
                            "SELECT COUNT(*) FROM GROUPPERMISSIONS", "SELECT COUNT(*) FROM CUSTOMERPERMISSIONS",
                            "SELECT COUNT(*) FROM CUSTOMERS WHERE CUST_CID_INT IS NOT NULL",
                            "SELECT COUNT(*) FROM DBSERVERS WHERE DBS_CODE LIKE 'mysql-%' AND DBS_IS_DEFAULT=0",
                            "SELECT COUNT(*) FROM RRA_MAIL", "SELECT COUNT(*) FROM RRD_MAIL",
                            "SELECT COUNT(*) FROM BACKUPJOBS", "SELECT COUNT(*) FROM PWUSERS",
                            "SELECT COUNT(*) FROM PWPATHUSERS", "SELECT COUNT(*) FROM PHPSETTINGS",
                            "SELECT COUNT(*) FROM APPS WHERE APP_DBID IS NULL"}) {
        const uint64_t d = countOf(driverCopy, sql), k = countOf(clientCopy, sql);
        if (d != k)
            throw std::runtime_error(std::string(sql) + ": " + std::to_string(k) + " on the client's copy, " +
                                     std::to_string(d) + " on the driver's");
    }
}

// The fill reached the early data migrations, in the forms of the revision
// the chain starts from: what each of them leaves is there on the driver's
// copy, the rows of what is gone removed.
void migrationsHadTheirRows(DB::Connection& upgraded)
{
    const uint64_t tenth = kContracts / 10, kept = tenth - kContracts / 100;
    const struct {
        const char* sql;
        uint64_t expected;
    } left[] = {
        {"SELECT COUNT(*) FROM RRA_MAIL", uint64_t(kContracts)},
        {"SELECT COUNT(*) FROM RRD_MAIL", 4 * uint64_t(kContracts)},
        {"SELECT COUNT(*) FROM DBSERVERS WHERE DBS_CODE LIKE 'mysql-%' AND DBS_IS_DEFAULT=0", 19},
        {"SELECT COUNT(*) FROM DBSERVERS WHERE DBS_CODE='mysql' AND DBS_IS_DEFAULT=1", 1},
        {"SELECT COUNT(*) FROM BACKUPJOBS", tenth},
        {"SELECT COUNT(*) FROM PWUSERS", kept},
        {"SELECT COUNT(*) FROM PWPATHUSERS", kept},
        {"SELECT COUNT(*) FROM PHPSETTINGS", kept},
        {"SELECT COUNT(*) FROM APPS WHERE APP_DBID IS NULL", kept},
    };
    for (const auto& [sql, expected] : left)
        if (countOf(upgraded, sql) != expected)
            throw std::runtime_error(std::string(sql) + ": " + std::to_string(countOf(upgraded, sql)) +
                                     " after the upgrade, not " + std::to_string(expected));
    if (countOf(upgraded, "SELECT COUNT(*) FROM CUSTOMERS WHERE CUST_CID_INT IS NOT NULL") == 0)
        throw std::runtime_error("no customer number read as an integer");
}

// Records the chain on `record`, times it on `timed`.
double upgradeRecordedThenTimed(DB::Driver& driver, DB::Connection& record, DB::Connection& timed,
                                const std::string& script, const std::string& preamble)
{
    {
        Script s{std::ofstream(script)};
        s.out << preamble;
        record.recordStatements(&Script::add, &s);
        UpgradeDb::upgrade(driver, record, schemaRepairs());
        record.recordStatements(nullptr, nullptr);
        if (!s.out.flush())
            throw std::runtime_error("cannot write " + script);
    }
    const auto start = Clock::now();
    UpgradeDb::upgrade(driver, timed, schemaRepairs());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(benchmark::State& state, const Figures& f, const char* clientName)
{
    const double driver = benchfigures::percentile(f.driver, 0.5), client = benchfigures::percentile(f.client, 0.5);
    state.counters["upgrade_s"] = driver;
    state.counters[std::string(clientName) + "_s"] = client;
    state.counters["ratio"] = driver / client;
    state.counters["contracts"] = kContracts;
    benchfigures::labelWithLoad(state);
}

void BM_UpgradeChainSqliteAgainstTheSqliteShell(benchmark::State& state)
{
    testsupport::TempDir tmp{"qvchainbench"};
    const std::string filled = tmp / "filled.db", record = tmp / "record.db", timed = tmp / "timed.db",
                      client = tmp / "client.db", script = tmp / "chain.sql";
    DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
    {
        std::unique_ptr<DB::Connection> c(driver.connect("", filled.c_str(), "", "", "create"));
        PutBack back(driver, *c, PutBack::Backend::SQLite);
        back.toRevision(oldestRevision());
        fill(driver, *c);
        back.foreignKeys(true);
    }
    Figures f;
    for (auto _ : state) {
        for (int run = 0; run < kRuns; ++run) {
            for (const std::string& copy : {record, timed, client})
                std::filesystem::copy_file(filled, copy, std::filesystem::copy_options::overwrite_existing);
            std::unique_ptr<DB::Connection> r(driver.connect("", record.c_str(), "", "", "")),
                t(driver.connect("", timed.c_str(), "", "", ""));
            // The driver's own settings of each connection, for the shell.
            f.driver.push_back(upgradeRecordedThenTimed(driver, *r, *t, script,
                                                        "PRAGMA journal_mode=TRUNCATE;\nPRAGMA synchronous=1;\n"
                                                        "PRAGMA foreign_keys=on;\nPRAGMA temp_store=MEMORY;\n"));
            f.client.push_back(
                secondsOf({"/bin/sh", "-c", "sqlite3 -bail \"$0\" < \"$1\" > /dev/null", client, script}));
            std::unique_ptr<DB::Connection> c(driver.connect("", client.c_str(), "", "", ""));
            sameEnd(*t, *c);
            migrationsHadTheirRows(*t);
        }
    }
    report(state, f, "sqlite3");
}
BENCHMARK(BM_UpgradeChainSqliteAgainstTheSqliteShell)->Iterations(1)->Unit(benchmark::kSecond);

void BM_UpgradeChainMariaDbAgainstTheMariaDbClient(benchmark::State& state)
{
    benchdb::MariaDb server;
    const auto& s = mariadbtest::server();
    DB::Driver driver("mysql", QV_DB_DRIVER_BUILD_DIR);
    driver.threadInit();
    auto connect = [&](const mariadbtest::TestDatabase& db) {
        return std::unique_ptr<DB::Connection>(driver.connect(nullptr, db.name.c_str(), s.user.c_str(),
                                                              s.password.c_str(),
                                                              mariadbtest::TestDatabase::socketOptions().c_str()));
    };
    testsupport::TempDir tmp{"qvchainbench"};
    const std::string script = tmp / "chain.sql", options = tmp / "client.cnf";
    // The login in a file of the run's own, not on a command line.
    {
        std::ofstream o(options);
        o << "[client]\nsocket=" << s.socket << "\nuser=" << s.user << "\npassword=" << s.password << "\n";
    }
    std::filesystem::permissions(options, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    Figures f;
    for (auto _ : state) {
        for (int run = 0; run < kRuns; ++run) {
            mariadbtest::TestDatabase record, timed, client;
            // Filled alike, one after the other: the fill is not timed.
            for (const auto* db : {&record, &timed, &client}) {
                auto c = connect(*db);
                PutBack back(driver, *c, PutBack::Backend::MariaDB);
                back.toRevision(oldestRevision());
                fill(driver, *c);
                back.foreignKeys(true);
            }
            auto r = connect(record), t = connect(timed);
            // The session the driver sets up at connect, for the client.
            f.driver.push_back(upgradeRecordedThenTimed(
                driver, *r, *t, script,
                "SET SESSION sql_mode=(SELECT REPLACE(@@sql_mode,'STRICT_ALL_TABLES',''));\n"
                "SET SESSION sql_mode=(SELECT REPLACE(@@sql_mode,'STRICT_TRANS_TABLES',''));\n"
                "SET SESSION sql_mode=(SELECT REPLACE(@@sql_mode,'ONLY_FULL_GROUP_BY',''));\n"));
            f.client.push_back(secondsOf({"/bin/sh", "-c",
                                          "mariadb --defaults-extra-file=\"$0\" --batch --silent "
                                          "--default-character-set=utf8mb4 \"$1\" < \"$2\" > /dev/null",
                                          options, client.name, script}));
            auto c = connect(client);
            sameEnd(*t, *c);
            migrationsHadTheirRows(*t);
        }
    }
    report(state, f, "mariadb");
    driver.threadCleanup();
}
BENCHMARK(BM_UpgradeChainMariaDbAgainstTheMariaDbClient)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
