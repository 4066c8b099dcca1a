/*
 * Repairs rows and adds the tables and columns that patch levels 3.00.00 to 3.03.03 bring, one
 * function or lambda per level, gathered in the list that earlyPatches() returns. Each gets a
 * PatchContext with the driver, the connection and the caller's repairs. None opens a transaction:
 * they rely on the one their runner opened, so that an exception undoes the row changes of the
 * patch. The row repairs first read what they need in full, through rowsOf or a statement they
 * reset, and then change the rows one by one.
 */
#include "server/Maintenance/UpgradePatches.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include <strings.h>

namespace upgrade {

namespace {

bool isSqlite(DB::Driver& driver)
{
    return strcasecmp(driver.getName(), "SQLite") == 0;
}

// Hands back the caller's own function after checking that it is set. Repairs defaults to empty
// functions, so a caller that passes none gets this std::logic_error once a patch needs one;
// "what" ends the message. mailboxHosts relies on the exception's type to tell a missing repair
// from a failed one.
template <typename F>
const F& need(const F& repair, const char* what)
{
    if (!repair)
        throw std::logic_error(std::string("the schema upgrade was started without ") + what);
    return repair;
}

// 3.00.00: a mailbox whose host does not fit its mail domain is linked to
// the host its domain names among its customer's zones.
void mailboxHosts(PatchContext& c)
{
    // textOf turns NULL into an empty string, so noDomain keeps a mailbox whose domain is NULL
    // apart from one whose domain is empty.
    struct Box {
        uint64_t id;
        uint32_t customer;
        std::string name, domain;
        bool noDomain;
    };
    // The LEFT JOINs keep a mailbox whose host row is gone; an inner join would drop it. A NULL
    // domain makes both name comparisons unknown, so such a mailbox comes back through SD_ID IS
    // NULL alone.
    const auto boxes = rowsOf<Box>(c.connection,
        "SELECT MB_ID, MB_NAME, MB_DOMAIN, HC_CUSTOMERID FROM MAILBOXES JOIN HOSTINGCONTRACTS ON "
        "HC_ID=MB_CONTRACTID LEFT JOIN SUBDOMAINS ON SD_ID=MB_SUBDOMAINID LEFT JOIN DOMAINS ON D_ID=SD_DOMAINID "
        "WHERE MB_SUBDOMAINID IS NOT NULL AND (SD_ID IS NULL OR (SD_HOST='' AND MB_DOMAIN<>D_NAME) OR (SD_HOST<>'' "
        "AND MB_DOMAIN<>SD_HOST || '.' || D_NAME)) ORDER BY MB_DOMAIN, MB_NAME",
        [](DB::Row& r) {
            return Box{r.uint64("MB_ID"), r.uint32("HC_CUSTOMERID"), textOf(r, "MB_NAME"), textOf(r, "MB_DOMAIN"),
                r.isNull("MB_DOMAIN")};
        });
    for (const Box& box : boxes) {
        // Without a domain there is no name to look up, and the mailbox keeps the link it has.
        if (box.noDomain)
            continue;
        Log::logf(Log::INFO, 0, nullptr, 0, "- fixing MB_SUBDOMAINID of mailbox '%s@%s'", box.name.c_str(),
            box.domain.c_str());
        uint64_t host = 0;
        // std::logic_error is a std::exception too, so its handler has to stand first. A missing
        // repair, or another logic_error out of the look-up, ends the whole patch instead of being
        // logged once per mailbox.
        try {
            host = need(c.repairs.mailDomainHost, "the look-up of a mail domain's host")(c.connection, box.customer,
                box.domain);
        } catch (const std::logic_error&) {
            throw;
        } catch (const std::exception&) {
            // Another failure, such as a domain that matches no host of the customer, costs this
            // one mailbox its repair: the old link stays and the loop goes on.
            Log::log(Log::INFO, 0, nullptr, 0, "  -> error!");
            continue;
        }
        auto st = c.connection.prepare("UPDATE MAILBOXES SET MB_SUBDOMAINID=:1 WHERE MB_ID=:2");
        st->bindUInt64(&host);
        uint64_t id = box.id;
        st->bindUInt64(&id);
        st->execute();
    }
}

// 3.00.01: the IPv6 log filters were stored four times too large; shifted
// here, since a division in SQL rounds on one database and not the other.
void ipv6LogFilters(PatchContext& c)
{
    for (const auto& [table, key, column] : {std::tuple{"HOSTINGPLANS", "HP_ID", "HP_LOG_FILTERV6"},
             std::tuple{"HOSTINGCONTRACTS", "HC_ID", "HC_LOG_FILTERV6"}}) {
        // NULL and values up to 4 are not selected and stay as they are.
        const std::string select =
            std::string("SELECT ") + key + ", " + column + " FROM " + table + " WHERE " + column + " > 4";
        const auto rows = rowsOf<std::pair<uint64_t, uint32_t>>(c.connection, select.c_str(),
            [&](DB::Row& r) { return std::pair{r.uint64(key), r.uint32(column)}; });
        const std::string update = std::string("UPDATE ") + table + " SET " + column + "=:1 WHERE " + key + "=:2";
        for (auto [id, value] : rows) {
            // Dropping two bits divides by four and rounds down: 128 becomes 32, 7 becomes 1. A
            // result may still be above 4, and a second pass would shift it again, so these
            // updates have to commit together with the patch level.
            uint32_t shifted = value >> 2;
            auto st = c.connection.prepare(update.c_str());
            st->bindUInt32(&shifted);
            st->bindUInt64(&id);
            st->execute();
        }
    }
}

// 3.01.01: the DKIM records of the hosts that managed mail servers sign
// for since the key change of August 2025, published again.
void dkimRecords(PatchContext& c)
{
    // Both ids are kept: hosts name their mail server by MS_ID, while the repair asks for the id
    // of the server it runs on.
    const auto servers = rowsOf<std::pair<uint64_t, uint64_t>>(c.connection,
        "SELECT MS_ID, MS_SERVERID FROM MAILSERVERS WHERE MS_MANAGED=1",
        [](DB::Row& r) { return std::pair{r.uint64("MS_ID"), r.uint64("MS_SERVERID")}; });
    for (auto [mailServer, server] : servers) {
        auto st = c.connection.prepare("SELECT SD_ID, SD_DOMAINID FROM SUBDOMAINS JOIN DOMAINS ON D_ID=SD_DOMAINID "
                                       "WHERE SD_MAILSERVERID=:1 AND SD_DKIM=1 AND SD_DKIM_TS>=:2 AND D_DNSSETID>0");
        st->bindUInt64(&mailServer);
        // The bound is inclusive: a key stamped at midnight on 1 August 2025 counts. A host with a
        // NULL time stamp fails the comparison and is left out.
        const Date since(2025, 8, 1, 0, 0, 0);
        st->bindDateTime(since);
        st->execute();
        std::vector<std::pair<uint64_t, uint64_t>> hosts;
        while (DB::Row* row = st->fetchRow())
            hosts.emplace_back(row->uint64("SD_DOMAINID"), row->uint64("SD_ID"));
        // Releases the query before the repair works on the same connection.
        st.reset();
        // The repair is called for each managed server, also with an empty list of hosts. The ids
        // it returns are logged and the patch goes on; an exception from it ends the patch.
        for (uint64_t failed :
            need(c.repairs.dkimRecords, "the publication of DKIM records")(c.connection, server, hosts))
            Log::logf(Log::INFO, 0, nullptr, 0, " - error while loading SD_ID=%u", static_cast<unsigned>(failed));
    }
}

// 3.01.02: hosts that name a certificate that is gone.
void danglingCertificates(PatchContext& c)
{
    // An SQLite column can hold text whatever its declared type, so an empty string may stand
    // where a certificate id belongs. It is turned into NULL before the numeric comparison further
    // down.
    if (isSqlite(c.driver)) {
        auto st = c.connection.prepare_passthrough("sqlite",
            "UPDATE SUBDOMAINS SET SD_SSL_CERTID=NULL WHERE SD_SSL_CERTID=''", -1);
        st->execute();
    }
    // A host without a web configuration loses its certificate id whether or not the certificate
    // exists. The query below then has to deal with the remaining hosts only.
    c.connection.exec("UPDATE SUBDOMAINS SET SD_SSL_CERTID=NULL WHERE SD_SSL_WEBCONFIG IS NULL");
    struct Host {
        uint64_t id, cert;
        std::string name;
    };
    const auto hosts = rowsOf<Host>(c.connection,
        "SELECT SD_ID, SD_HOST, D_NAME, SD_SSL_CERTID FROM SUBDOMAINS JOIN DOMAINS ON D_ID=SD_DOMAINID LEFT JOIN "
        "SSLCERTS ON SSL_ID=SD_SSL_CERTID WHERE SD_SSL_CERTID>0 AND SSL_ID IS NULL",
        [](DB::Row& r) {
            const std::string host = textOf(r, "SD_HOST"), zone = textOf(r, "D_NAME");
            return Host{r.uint64("SD_ID"), r.uint64("SD_SSL_CERTID"), host.empty() ? zone : host + "." + zone};
        });
    for (const Host& h : hosts) {
        Log::logf(Log::INFO, 0, nullptr, 0, "- removing reference to deleted TLS certificate from subdomain '%s' (%u)",
            h.name.c_str(), static_cast<unsigned>(h.cert));
        // Both columns are cleared together, so that no web configuration for TLS stays behind
        // without its certificate.
        auto st = c.connection.prepare("UPDATE SUBDOMAINS SET SD_SSL_CERTID=NULL, SD_SSL_WEBCONFIG=NULL WHERE SD_ID=:1");
        uint64_t id = h.id;
        st->bindUInt64(&id);
        st->execute();
    }
}

// 3.01.03: the number in a customer number such as "AB-0042", where an
// earlier pass left none. A number past 32 bits is left out as none.
void customerNumbers(PatchContext& c)
{
    const auto customers = rowsOf<std::pair<uint64_t, std::string>>(c.connection,
        "SELECT CUST_ID, CUST_CID FROM CUSTOMERS WHERE CUST_CID IS NOT NULL AND CUST_CID<>'' AND CUST_CID_INT IS NULL",
        [](DB::Row& r) { return std::pair{r.uint64("CUST_ID"), textOf(r, "CUST_CID")}; });
    for (const auto& [id, cid] : customers) {
        // Reading starts at the first digit and stops at the next character that is none:
        // "AB-0042" gives 42, "K12-34" gives 12. Starting there also keeps the hyphen from being
        // read as a minus sign.
        const size_t digit = cid.find_first_of("0123456789");
        if (digit == std::string::npos)
            continue;
        int32_t number = 0;
        const auto [end, ec] = std::from_chars(cid.data() + digit, cid.data() + cid.size(), number);
        (void)end;
        // As the text starts with a digit, overflow is the one error possible here: 2147483647 is
        // stored, 2147483648 leaves the column NULL.
        if (ec != std::errc())
            continue;
        auto st = c.connection.prepare("UPDATE CUSTOMERS SET CUST_CID_INT=:1 WHERE CUST_ID=:2");
        st->bindInt32(&number);
        uint64_t customer = id;
        st->bindUInt64(&customer);
        st->execute();
    }
}

// 3.02.00 and 3.02.03: a plan's permission group that lacks the right its
// plan gives. A plan without a group (0) gets no row for a group 0.
void planRight(PatchContext& c, bool resellerPlans, uint32_t module, uint32_t permission, const char* logText)
{
    // The module and permission are compared in the ON clause, so a group without that right still
    // yields a row, with GP_ID NULL. In the WHERE clause they would remove just the groups looked
    // for. Reseller plans are those with a customer limit other than NULL and 0; the other query
    // takes plans where it is NULL and FTP accounts are not 0.
    auto st = c.connection.prepare(
        resellerPlans
            ? "SELECT HP_NAME, HP_PERMISSIONGROUPID FROM HOSTINGPLANS LEFT JOIN GROUPPERMISSIONS ON "
              "GP_GROUPID=HP_PERMISSIONGROUPID AND GP_MODULEID=:1 AND GP_PERMISSIONID=:2 WHERE HP_MAXCUSTOMERS IS NOT "
              "NULL AND HP_MAXCUSTOMERS<>0 AND HP_PERMISSIONGROUPID>0 AND GP_ID IS NULL"
            : "SELECT HP_NAME, HP_PERMISSIONGROUPID FROM HOSTINGPLANS LEFT JOIN GROUPPERMISSIONS ON "
              "GP_GROUPID=HP_PERMISSIONGROUPID AND GP_MODULEID=:1 AND GP_PERMISSIONID=:2 WHERE HP_MAXCUSTOMERS IS "
              "NULL AND HP_FTPACCOUNTS<>0 AND HP_PERMISSIONGROUPID>0 AND GP_ID IS NULL");
    st->bindUInt32(&module);
    st->bindUInt32(&permission);
    st->execute();
    std::vector<std::pair<std::string, uint64_t>> plans;
    while (DB::Row* row = st->fetchRow())
        plans.emplace_back(textOf(*row, "HP_NAME"), row->uint64("HP_PERMISSIONGROUPID"));
    st.reset();
    for (auto& [name, group] : plans) {
        auto add = c.connection.prepare(
            "INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (:1, :2, :3)");
        add->bindUInt64(&group);
        add->bindUInt32(&module);
        add->bindUInt32(&permission);
        add->execute();
        // logText is used as a printf format and must hold exactly one %s, for the plan's name.
        Log::logf(Log::INFO, 0, nullptr, 0, logText, name.c_str());
    }
}

// 3.02.02: deleted certificates whose file is gone and that no host uses.
void deletedCertificates(PatchContext& c)
{
    // SD_ID IS NULL after the LEFT JOIN leaves the certificates that no host names; one still in
    // use stays, whatever its status.
    const auto certs = rowsOf<std::pair<uint64_t, std::string>>(c.connection,
        "SELECT DISTINCT SSL_ID, SSL_NAME FROM SSLCERTS LEFT JOIN SUBDOMAINS ON SD_SSL_CERTID=SSL_ID WHERE "
        "SSL_STATUS=4 AND SSL_FILENAME IS NOT NULL AND SD_ID IS NULL",
        [](DB::Row& r) {
            return std::pair{r.uint64("SSL_ID"), r.isNull("SSL_NAME") ? std::string("?") : textOf(r, "SSL_NAME")};
        });
    for (const auto& [id, name] : certs) {
        Log::logf(Log::INFO, 0, nullptr, 0, "- removing deleted TLS certificate from database: '%s' (ID %u)",
            name.c_str(), static_cast<unsigned>(id));
        auto st = c.connection.prepare("DELETE FROM SSLCERTS WHERE SSL_ID=:1");
        uint64_t cert = id;
        st->bindUInt64(&cert);
        st->execute();
    }
}

// 3.03.01 (and the same pass of an earlier step): a contract below a
// reseller's contract takes the servers of the contract above it where it
// names none of its own.
void inheritServersOn(DB::Connection& connection)
{
    // root, left and right place a contract in a nested set: the contracts below it share its root
    // and have an interval inside its own. Below a reseller at 1 to 6 lie, for example, the
    // contracts at 2 to 3 and 4 to 5.
    struct Contract {
        uint64_t root, left, right;
        uint64_t servers[3];
    };
    const char* const columns[] = {"HC_SERVERID", "HC_MAILSERVERID", "HC_DBSERVERID"};
    const auto contracts = rowsOf<Contract>(connection,
        "SELECT HC_RCIDROOT, HC_RCIDLEFT, HC_RCIDRIGHT, HC_SERVERID, HC_MAILSERVERID, HC_DBSERVERID FROM "
        "HOSTINGCONTRACTS WHERE HC_RCIDROOT IS NOT NULL",
        [&](DB::Row& r) {
            Contract k{r.uint64("HC_RCIDROOT"), r.uint64("HC_RCIDLEFT"), r.uint64("HC_RCIDRIGHT"), {}};
            // NULL and 0 both become 0, which the loop below takes as nothing to hand down.
            for (int i = 0; i < 3; ++i)
                k.servers[i] = r.isNull(columns[i]) ? 0 : r.uint64(columns[i]);
            return k;
        });
    for (Contract k : contracts) {
        for (int i = 0; i < 3; ++i) {
            if (k.servers[i] == 0)
                continue;
            // The strict comparisons leave out the contract itself, and IS NULL keeps a server
            // that is already named. The interval covers every depth, so a contract two levels
            // down is reached directly, although the list was read before the first update. A
            // column name cannot be bound, so it comes from the fixed list above.
            const std::string sql = std::string("UPDATE HOSTINGCONTRACTS SET ") + columns[i] +
                                    "=:1 WHERE HC_RCIDROOT=:2 AND HC_RCIDLEFT>:3 AND HC_RCIDRIGHT<:4 AND " +
                                    columns[i] + " IS NULL";
            auto st = connection.prepare(sql.c_str());
            st->bindUInt64(&k.servers[i]);
            st->bindUInt64(&k.root);
            st->bindUInt64(&k.left);
            st->bindUInt64(&k.right);
            st->execute();
        }
    }
}

// The date calls are given unsigned counts, so a negative number of days is turned round and moves
// the date forward: -3 gives three days after the end.
Date daysBefore(const Date& end, long days)
{
    Date d = end;
    if (days >= 0)
        d.subtractYMD(0, 0, static_cast<unsigned long>(days));
    else
        d.addYMD(0, 0, static_cast<unsigned long>(-days));
    return d;
}

// 3.03.02, after its columns: the certificates' log, and the renewal and
// warning dates of the valid ones. A certificate whose end
// lies before its start is left without dates: its renewal would fall
// after its end.
void certificateDates(PatchContext& c)
{
    // On MariaDB the CREATE commits by itself; dropping a table that a run cut short left behind
    // lets the patch run again.
    c.connection.exec("DROP TABLE IF EXISTS TLSLOG");
    c.connection.exec("CREATE TABLE TLSLOG (TL_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, "
                      "TL_CERTID INTEGER UNSIGNED NOT NULL, TL_TIMESTAMP DATETIME NOT NULL, TL_MSG TEXT NOT NULL, "
                      "FOREIGN KEY (TL_CERTID) REFERENCES SSLCERTS (SSL_ID) ON DELETE CASCADE)");
    struct Cert {
        uint64_t id;
        Date from, to;
    };
    const auto certs = rowsOf<Cert>(c.connection,
        "SELECT SSL_ID, SSL_VALIDFROM, SSL_VALIDTO FROM SSLCERTS WHERE SSL_STATUS=2 AND SSL_VALIDFROM IS NOT NULL AND "
        "SSL_VALIDTO IS NOT NULL",
        [](DB::Row& r) {
            return Cert{r.uint64("SSL_ID"), Date(r.datetime("SSL_VALIDFROM")), Date(r.datetime("SSL_VALIDTO"))};
        });
    for (const Cert& cert : certs) {
        const long days = (cert.to - cert.from).toDays();
        if (days < 0)
            continue;
        // A certificate of 90 days gets its renewal 30 days before the end and its warnings 14 and
        // 7 days before it. At 10 days or fewer, renewal falls at half the term and both warnings
        // on the end itself: 6 days give a renewal 3 days before the end.
        const bool longer = days > 10;
        const Date renewal = daysBefore(cert.to, longer ? days / 3 : days / 2);
        const Date warn1 = longer ? daysBefore(cert.to, 14) : cert.to;
        const Date warn2 = longer ? daysBefore(cert.to, 7) : cert.to;
        auto st = c.connection.prepare(
            "UPDATE SSLCERTS SET SSL_RENEWALDATE=:1, SSL_WARNDATE1=:2, SSL_WARNDATE2=:3 WHERE SSL_ID=:4");
        st->bindDateTime(renewal);
        st->bindDateTime(warn1);
        st->bindDateTime(warn2);
        uint64_t id = cert.id;
        st->bindUInt64(&id);
        st->execute();
    }
}

} // namespace

// Built at the first call and handed out by reference. A level is the patch number in five digits:
// 30302 is 3.03.02. A database runs just the patches above its own level, so a new one belongs at
// the end with a higher number. In 3.03.02 the statements add the columns that certificateDates
// fills.
const std::vector<Patch>& earlyPatches()
{
    static const std::vector<Patch> patches = {
        {30000, {}, mailboxHosts},
        {30001, {}, ipv6LogFilters},
        {30101, {}, dkimRecords},
        {30102, {}, danglingCertificates},
        {30103, {}, customerNumbers},
        {30104, {},
            [](PatchContext& c) {
                c.connection.exec("DROP TABLE IF EXISTS PREFERENCES_V3");
                c.connection.exec("CREATE TABLE PREFERENCES_V3 (PREF3_USERID INTEGER UNSIGNED NOT NULL, PREF3_KEY "
                                  "VARCHAR(50) NOT NULL, PREF3_VALUE VARCHAR(200) NOT NULL, PRIMARY KEY "
                                  "(PREF3_USERID, PREF3_KEY), FOREIGN KEY (PREF3_USERID) REFERENCES USERS (U_ID) ON "
                                  "DELETE CASCADE)");
            }},
        {30200, {}, [](PatchContext& c) { planRight(c, false, 2, 5, "- fixed FTP permission for template '%s'"); }},
        {30201, {},
            [](PatchContext& c) {
                c.connection.exec("UPDATE DBS SET DB_STATUS=1 WHERE DB_STATUS=2 AND (DB_STAT_TABLES>0 OR "
                                  "DB_STAT_SIZE>0)");
            }},
        {30202, {}, deletedCertificates},
        {30203, {}, [](PatchContext& c) { planRight(c, true, 2, 1, "- fixing missing permission for template '%s'"); }},
        {30300, {"ALTER TABLE APPS ADD APP_DOCROOT VARCHAR(100)"}},
        {30301, {}, [](PatchContext& c) { inheritServersOn(c.connection); }},
        {30302,
            {"ALTER TABLE SSLCERTS ADD SSL_LASTARI DATETIME", "ALTER TABLE SSLCERTS ADD SSL_RENEWALDATE DATETIME",
                "ALTER TABLE SSLCERTS ADD SSL_WARNDATE1 DATETIME", "ALTER TABLE SSLCERTS ADD SSL_WARNDATE2 DATETIME",
                "ALTER TABLE SSLPROVIDERS ADD SP_ARI TINYINT UNSIGNED DEFAULT 0 NOT NULL",
                "ALTER TABLE TLSJOBS ADD TJ_ARI TINYINT UNSIGNED DEFAULT 0 NOT NULL"},
            certificateDates},
        {30303, {},
            [](PatchContext& c) {
                // The repair comes first: if it is missing or throws, no cron job's status has
                // been touched.
                need(c.repairs.cronMail, "the cron jobs' mail migration")(c.connection);
                c.connection.exec("UPDATE CRONJOBS SET CJ_STATUS=4");
            }},
    };
    return patches;
}

// Makes the pass callable from outside this unnamed namespace: step 2.18.0-1 runs it here, while
// patch 3.03.01 calls inheritServersOn directly.
void inheritServers(DB::Connection& connection)
{
    inheritServersOn(connection);
}

} // namespace upgrade
