// Every route the panel installs, called over real HTTP on SQLite and
// MariaDB with a body made from the served API document alone (its
// required members, each with a value of the documented type, format and
// pattern), by an administrator that holds every right: the answer's
// status must be one the document gives for that operation, a success's
// body must have the documented shape, and a 201 must name the new object.
// A reader who trusts the document gets what it says.

#include "RestFixture.h"
#include "WebApp/ApiDocumentOperations.h"

#include "libtessel/Socket/Http/Http.h"
#include "server/Objects/Core/UserInfo.h"
#include "server/Session/AuthSession.h"
#include "server/WebApp/ApiDocument.h"

#include "libtessel/Util/Cdb.h"

#include <cmath>
#include <ctime>
#include <fstream>
#include <list>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace apidocumentwalk_test {

using namespace resttest;

struct AdminIds : UserInfo {
    explicit AdminIds(const std::string& salt) { _cryptosalt = salt; }
};

class ApiDocumentWalk : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
#ifdef PANEL_TEST_DRIVERS
        // The panel's own facts read the installation's driver modules.
        ASSERT_TRUE(loadInstallationConfig(dir, GetParam()));
#endif
        // Every right, the contract ones too, so that no route refuses
        // before it reads its input; a contract of the administrator's own
        // for the routes that name one.
        for (int p : {1, 2, 3, 4, 5, 6, 7, 9, 10, 12})
            right(1, 1, p);
        for (int p = 0; p <= 17; ++p)
            right(1, 2, p);
        for (int p : {1, 2, 7, 8})
            right(1, 3, p);
        right(1, 6, 1);
        // The administrator's user as its customer's main user, which a
        // contract's own rights ask of the user too.
        if (text("SELECT COUNT(*) FROM USERPERMISSIONS WHERE UP_USERID=1 AND UP_MODULEID=0 AND UP_PERMISSIONID=0") ==
            "0")
            exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (1, 0, 0)");
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (50, 1, 'alpha', 1)");
        // Its web space as the agent reported it: a system user and a home.
        exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE, AC_SERVERID, AC_HOME) VALUES (50, 'alpha', 0, 1, "
             "'/var/www/alpha')");
        restoreContract();
        fixtureOfContractsAndCustomers();
        fixtureNames();
        fixtureServers();
    }

    // What the reads of contracts, customers, backups, databases and
    // applications answer about: each a row as the panel keeps it, so that
    // the read answers 200 and its answer is held to the document.
    void fixtureOfContractsAndCustomers()
    {
        // The provider's direct customers with their contacts (a customer
        // without one is not listed), and a contract of C400's.
        exec("UPDATE CUSTOMERS SET CUST_OWNER_C=102 WHERE CUST_ID=2");
        exec("UPDATE CUSTOMERS SET CUST_OWNER_C=107 WHERE CUST_ID=5");
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (51, 5, 'beta', 1)");
        // A finished web space backup of the contract and a restore of it.
        exec("INSERT INTO BACKUPJOBS (BJ_ID, BJ_CONTRACTID, BJ_TYPE, BJ_OBJECTID, BJ_OBJECTNAME, BJ_STATUS, BJ_STARTED, "
             "BJ_FINISHED, BJ_DATASIZE, BJ_ARCHIVESIZE, BJ_CREATED) VALUES (1, 50, 1, 50, 'alpha', 6, "
             "'2027-01-02 03:00:00', '2027-01-02 03:05:00', 4096, 1024, '2027-01-02 03:00:00')");
        exec("INSERT INTO RESTOREJOBS (RJ_ID, RJ_BACKUPJOBID, RJ_USERID, RJ_TYPE, RJ_CREATED, RJ_STATUS) VALUES (1, 1, 1, "
             "1, '2027-01-02 04:00:00', 0)");
        // A mailbox's and a database's backup, each with a restore.
        exec("INSERT INTO BACKUPJOBS (BJ_ID, BJ_CONTRACTID, BJ_TYPE, BJ_OBJECTID, BJ_OBJECTNAME, BJ_STATUS, BJ_CREATED) "
             "VALUES (2, 50, 2, 1, 'info@alpha.example', 0, '2027-01-02 03:00:00')");
        exec("INSERT INTO BACKUPJOBS (BJ_ID, BJ_CONTRACTID, BJ_TYPE, BJ_OBJECTID, BJ_OBJECTNAME, BJ_STATUS, BJ_CREATED) "
             "VALUES (3, 50, 3, 1, 'alpha_walk', 8, '2027-01-02 03:00:00')");
        exec("INSERT INTO RESTOREJOBS (RJ_ID, RJ_BACKUPJOBID, RJ_USERID, RJ_TYPE, RJ_CREATED, RJ_STATUS) VALUES (2, 2, 1, "
             "2, '2027-01-02 04:00:00', 0)");
        exec("INSERT INTO RESTOREJOBS (RJ_ID, RJ_BACKUPJOBID, RJ_USERID, RJ_TYPE, RJ_CREATED, RJ_STATUS) VALUES (3, 3, 1, "
             "3, '2027-01-02 04:00:00', 0)");
        // A database of the contract on the server's MariaDB.
        exec("INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_MANAGED, DBS_HOSTNAME, DBS_CODE, DBS_NAME, DBS_FOUND) "
             "VALUES (1, 1, 1, 'db.alpha.example', 'mysql', 'MariaDB', 1)");
        exec("INSERT INTO DBS (DB_ID, DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_STATUS, DB_LOGIN, DB_STATUSTS) VALUES (1, "
             "1, 50, 'alpha_walk', 1, 'alpha_walk', '2027-01-02 03:00:00')");
        // An application of the catalogue (from the panel's own source),
        // installed on the contract.
        exec("INSERT INTO APPREPO (AR_ID, AR_REPOSOURCE, AR_SOURCEID, AR_REV, AR_NAME, AR_ICON) VALUES (1, 1, 1, 1, "
             "'walkapp', 'walkapp.png')");
        exec("INSERT INTO APPVERSIONS (AV_ID, AV_REV, AV_APPID, AV_VERSION_STR, AV_VERSION_MAJOR, AV_VERSION_MINOR, "
             "AV_VERSION_PATCH, AV_INST_NAME, AV_INST_SHA1, AV_INST_VERSION, AV_RELEASEDATE) VALUES (1, 1, 1, '1.2.3', 1, "
             "2, 3, 'walkapp-1.2.3', '0123456789abcdef0123456789abcdef01234567', 4, '2027-01-01 00:00:00')");
        exec("INSERT INTO APPTEXTS (AT_ID, AT_REV, AT_APPID, AT_LANG, AT_TITLE, AT_DESC_SHORT, AT_DESC_LONG, "
             "AT_VENDOR_URL) VALUES (1, 1, 1, 'en', 'Walk App', 'A short one', 'A longer one', "
             "'https://apps.alpha.example/')");
        exec("INSERT INTO APPS (APP_ID, APP_CONTRACTID, APP_NAME, APP_APPID, APP_PATH, APP_STATUS, APP_LANGUAGE) VALUES "
             "(1, 50, 'walk1', 1, '/walk', 0, 'en')");
        // A site-builder site on the contract's main host.
        exec("INSERT INTO EXTENSIONS (E_ID, E_NAME, E_TYPE, E_VERSION, E_COMMAND, E_DESCRIPTION, E_LOGO, E_LOGODARK, "
             "E_VENDORURL, E_FOUND) VALUES (1, 'walkbuilder', 'sitebuilder', '1', 'walkbuilder', 'A builder', "
             "'logo.png', 'logo-dark.png', 'https://builder.alpha.example/', 1)");
        exec("INSERT INTO EXTENSIONCONFIGS (EC_ID, EC_EXTENSIONID, EC_NAME, EC_CONFIG) VALUES (1, 1, 'default', '{}')");
        exec("INSERT INTO SBSITES (SBS_ID, SBS_DOMAIN, SBS_STATUS, SBS_CONTRACTID) VALUES (1, 'alpha.example', 0, 50)");
        // A menu section of the provider's own with one link.
        exec("INSERT INTO CUSTOMLINKS (CL_ID, CL_TYPE, CL_CUSTOMERID, CL_TITLE, CL_URI, CL_SORT) VALUES (100, 0, 1, 'Help', "
             "'help', 1)");
        exec("INSERT INTO CUSTOMLINKS (CL_ID, CL_TYPE, CL_CUSTOMERID, CL_PARENT, CL_TITLE, CL_URI, CL_SORT, CL_URL) VALUES "
             "(101, 1, 1, 100, 'Manual', 'manual', 1, 'https://docs.alpha.example/')");
    }

    // The zone, its hosts and its mailbox on server 1's mail service as the
    // fixture made them: a route before may have deleted them (the zone's
    // own removal goes before the reads of its hosts).
    void restoreNames()
    {
        if (text("SELECT COUNT(*) FROM MAILSERVERS WHERE MS_ID=1") == "0")
            exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED, MS_FOUND, MS_HOSTNAME) VALUES (1, 1, 1, 1, "
                 "'smtp.example.net')");
        if (text("SELECT COUNT(*) FROM POP3IMAPSERVERS WHERE PI_ID=1") == "0")
            exec("INSERT INTO POP3IMAPSERVERS (PI_ID, PI_SERVERID, PI_MANAGED, PI_FOUND, PI_HOSTNAME) VALUES (1, 1, 1, "
                 "1, 'imap.example.net')");
        exec("UPDATE HOSTINGCONTRACTS SET HC_MAILSERVERID=1, HC_MAILQUOTA=-1 WHERE HC_ID=50");
        if (text("SELECT COUNT(*) FROM DOMAINS WHERE D_NAME='alpha.example'") == "0")
            exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID) VALUES (50, 'alpha.example', "
                 "'alpha.example', 50)");
        const std::string zone = text("SELECT D_ID FROM DOMAINS WHERE D_NAME='alpha.example'");
        if (text("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_DOMAINID=" + zone + " AND SD_HOST=''") == "0")
            exec("INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST, SD_MAILSERVERID) VALUES (" + zone + ", '', 1)");
        if (text("SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_DOMAINID=" + zone + " AND SD_HOST='www'") == "0")
            exec("INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST) VALUES (" + zone + ", 'www')");
        if (text("SELECT COUNT(*) FROM MAILBOXES WHERE MB_NAME='info' AND MB_DOMAIN='alpha.example'") == "0")
            exec("INSERT INTO MAILBOXES (MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_TYPE, MB_QUOTASIZE, "
                 "MB_STATUS) VALUES (1, 50, 'info', 'alpha.example', 1, 1024, 1)");
    }

    // What the reads of zones, hosts, mailboxes, name servers, news,
    // extensions, PHP settings and the reports answer about, so that their
    // answers are real ones: the contract's zone alpha.example with its www
    // host and the mailbox info@alpha.example on server 1's mail service, a
    // zone template on its name server with an external secondary, a
    // setting of the default PHP template, a news item of the panel's own
    // feed, an extension with a configuration that holds a password, a
    // locked contract of the administrator's, and a direct sub-customer
    // (C400) with a contact, a locked contract and a zone.
    void fixtureNames()
    {
        exec("INSERT INTO NAMESERVERS (NS_ID, NS_SERVERID, NS_TYPE, NS_NAME, NS_FOUND, NS_MANAGED) VALUES (1, 1, 1, "
             "'bind', 1, 1)");
        ASSERT_EQ(call(kAdminKey, "POST", "/dns/ext-servers",
                      json{{"name", "ns9.example.net"}, {"ips", json::array({"192.0.2.59"})}})
                      .status,
            201);
        const Reply made = call(kAdminKey, "POST", "/dns/templates",
            json{{"name", "walk1"},
                {"primary", {{"id", text("SELECT SRV_HOSTID FROM SERVERS WHERE SRV_ID=1")}, {"name", "ns1.example.net"},
                                {"ttl", 3600}, {"hidden", false}}},
                {"secondaries",
                    json::array({{{"id", "ns9.example.net"}, {"name", "ns9.example.net"}, {"ttl", 3600},
                        {"external", true}}})},
                {"soa", {{"email", "hostmaster@example.net"}, {"refresh", 7200}, {"retry", 900}, {"expire", 1209600},
                            {"negativeTtl", 300}, {"ttl", 3600}}}});
        ASSERT_EQ(made.status, 201) << made.body;
        // A setting of the default PHP template for every version.
        const Reply setting = call(kAdminKey, "POST", "/php-settings/default",
            json{{"name", "walk1"}, {"type", "string"}, {"value", "on"}, {"modifiableBy", "account"}});
        ASSERT_EQ(setting.status, 201) << setting.body;

        // An extension with a configuration of its own; its program is
        // never asked for what the reads answer.
        exec("INSERT INTO EXTENSIONS (E_ID, E_NAME, E_TYPE, E_VERSION, E_COMMAND, E_DESCRIPTION, E_LOGO, E_LOGODARK, "
             "E_VENDORURL, E_FOUND, E_HIDDEN, E_MULTICFG, E_GLOBALCFGRULES) VALUES (50, 'walk1', 'sitebuilder', '1.0', "
             "'/bin/false', 'A site builder', '', '', 'https://builder.example/', 1, 0, 1, '[{\"name\": \"apiUrl\", "
             "\"type\": \"text\"}, {\"name\": \"secret\", \"type\": \"text\", \"password\": true}]')");
        exec("INSERT INTO EXTENSIONCONFIGS (EC_EXTENSIONID, EC_NAME, EC_CONFIG) VALUES (50, 'walk1', '" +
             Crypt::encrypt(R"({"global": {"apiUrl": "https://builder.example/api", "secret": "hidden"}})") + "')");

        exec("INSERT INTO NEWS (N_ID, N_FEEDID, N_KEY, N_START, N_TYPE, N_SEVERITY, N_CONFIRMABLE, N_INHERIT, "
             "N_USERFILTER) VALUES (50, 1, 'walk-news', '2024-03-05 10:00:00', 0, 0, 1, 1, 15)");
        exec("INSERT INTO NEWSCONTENT (NC_NEWSID, NC_LANGUAGE, NC_TITLE, NC_TEXT) VALUES (50, 'en', 'Maintenance', "
             "'The panel is maintained on Sunday.')");

        exec("INSERT INTO CONTACTS (CON_ID, CON_CUSTOMERID, CON_FIRSTNAME, CON_LASTNAME, CON_COMPANY, CON_CITY) VALUES "
             "(950, 1, 'Gina', 'Gamma', 'Gamma Ltd', 'Lisbon')");
        exec("UPDATE CUSTOMERS SET CUST_OWNER_C=950 WHERE CUST_ID=5");
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_LOCKED_V3) VALUES (53, 1, "
             "'delta', 1, 1)");
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
             "CP_OBJECTID, CP_NEG) VALUES (1, 2, 3, 1, 53, 0)");
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_LOCKED_V3) VALUES (60, 5, "
             "'zeta', 1, 1)");
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID) VALUES (60, 'zeta.example', "
             "'zeta.example', 60)");
    }

    // What the reads below a server and of its services, certificates and
    // web space answer about: the server's services as its agent reported
    // them, an interface with addresses, an IP group, a certificate, an
    // hour of statistics, each under the name the walk's path values give.
    void fixtureServers()
    {
        // Rows by their names, not by numbers of their own: the walk's paths
        // name them so, and another part of the fixture may hold rows of
        // these tables too.
        exec("INSERT INTO INTERFACES (IF_SERVERID, IF_NAME, IF_MAC) VALUES (1, 'walk1', '52:54:00:12:34:56')");
        const std::string interface = "(SELECT IF_ID FROM INTERFACES WHERE IF_SERVERID=1 AND IF_NAME='walk1')";
        exec("INSERT INTO IPS (IP_SERVERID, IP_INTERFACEID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) VALUES (1, " +
             interface + ", 4, '192.0.2.10', 24, 1)");
        exec("INSERT INTO IPS (IP_SERVERID, IP_INTERFACEID, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND) VALUES (1, " +
             interface + ", 6, '2001:db8::10', 64, 1)");
        exec("INSERT INTO WEBSERVERS (WS_SERVERID, WS_NAME, WS_TYPE, WS_FOUND, WS_MANAGED, WS_VERSION) "
             "VALUES (1, 'apache', 0, 1, 0, '2.4.62')");
        const std::string apache = "(SELECT WS_ID FROM WEBSERVERS WHERE WS_SERVERID=1 AND WS_NAME='apache')";
        exec("INSERT INTO WEBSERVERIPS (WI_WEBSERVERID, WI_IPID) VALUES (" + apache +
             ", (SELECT IP_ID FROM IPS WHERE IP_SERVERID=1 AND IP_ADDRESS='192.0.2.10'))");
        exec("INSERT INTO IPGROUPS (IG_NAME, IG_TYPE, IG_SERVERID, IG_CUSTOMERID) VALUES ('walk1', 0, " + apache +
             ", 1)");
        exec("INSERT INTO WEBRUNTIMES (WR_SERVERID, WR_LANGUAGE, WR_CODE, WR_VERSION, WR_FOUND) "
             "VALUES (1, 1, 'walk1', '8.2', 1)");
        exec("INSERT INTO DBSERVERS (DBS_SERVERID, DBS_MANAGED, DBS_CODE, DBS_NAME, DBS_VERSION, DBS_FOUND) "
             "VALUES (1, 0, 'walk1', 'MariaDB', '10.11', 1)");
        if (text("SELECT COUNT(*) FROM NAMESERVERS WHERE NS_SERVERID=1 AND NS_NAME='bind'") == "0")
            exec("INSERT INTO NAMESERVERS (NS_SERVERID, NS_TYPE, NS_NAME, NS_FOUND, NS_MANAGED) VALUES (1, 1, 'bind', 1, "
                 "0)");
        exec("INSERT INTO FTPSERVERS (FTP_SERVERID, FTP_TYPE, FTP_NAME, FTP_FOUND, FTP_MANAGED) "
             "VALUES (1, 1, 'proftpd', 1, 0)");
        // The mail services the contract's mailboxes use, named as found.
        exec("UPDATE MAILSERVERS SET MS_TYPE=1, MS_NAME='postfix', MS_FOUND=1 WHERE MS_SERVERID=1");
        if (text("SELECT COUNT(*) FROM MAILSERVERS WHERE MS_SERVERID=1") == "0")
            exec("INSERT INTO MAILSERVERS (MS_SERVERID, MS_MANAGED, MS_TYPE, MS_NAME, MS_FOUND) "
                 "VALUES (1, 0, 1, 'postfix', 1)");
        exec("UPDATE POP3IMAPSERVERS SET PI_TYPE=1, PI_NAME='dovecot', PI_FOUND=1 WHERE PI_SERVERID=1");
        if (text("SELECT COUNT(*) FROM POP3IMAPSERVERS WHERE PI_SERVERID=1") == "0")
            exec("INSERT INTO POP3IMAPSERVERS (PI_SERVERID, PI_MANAGED, PI_TYPE, PI_NAME, PI_FOUND) "
                 "VALUES (1, 0, 1, 'dovecot', 1)");
        // A provider as its module registered it. No account of it: the
        // walk's removal of one would run the module against the provider.
        exec("INSERT INTO SSLPROVIDERS (SP_NAME, SP_MODULE, SP_DESCRIPTION, SP_LOGO, SP_WEBSITE, SP_ENABLED, "
             "SP_STATUS, SP_CONFIG, SP_CFG_NEWACCOUNT, SP_CONFIG_TS) VALUES ('walk', 'acme', 'A walk provider', "
             "'walk.svg', 'https://ca.example/', 1, 1, '{\"authorization\": {\"type\": \"eab\"}}', "
             "'{\"email\": {\"type\": \"string\"}}', '2027-01-02 03:04:05')");
        // A plan, so that the list of plans holds one.
        ASSERT_EQ(call(kAdminKey, "POST", "/templates", json{{"name", "walkplan"}}).status, 201);
        // An hour of five-minute slots, up to now.
        const long long now = static_cast<long long>(std::time(nullptr));
        exec("INSERT INTO RRA_CPU (RRA_SERVERID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC) VALUES (1, 300, -1, 0, 0)");
        exec("INSERT INTO RRA_NET (RRA_INTERFACEID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC) VALUES (" + interface +
             ", 300, -1, 0, 0)");
        exec("INSERT INTO RRA_TRAFFIC (RRA_CONTRACTID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC) "
             "VALUES (50, 300, -1, 0, 0)");
        const std::string cpu = "(SELECT RRA_ID FROM RRA_CPU WHERE RRA_SERVERID=1)";
        const std::string net = "(SELECT RRA_ID FROM RRA_NET WHERE RRA_INTERFACEID=" + interface + ")";
        const std::string traffic = "(SELECT RRA_ID FROM RRA_TRAFFIC WHERE RRA_CONTRACTID=50)";
        for (int slot = 0; slot < 12; ++slot) {
            const std::string n = std::to_string(slot), ts = std::to_string(now - 3300 + 300 * slot);
            exec("INSERT INTO RRD_CPU (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1, RRD_VALUE2, RRD_VALUE3, "
                 "RRD_VALUE4, RRD_VALUE5, RRD_VALUE6, RRD_VALUE7, RRD_VALUE8, RRD_VALUE9) VALUES (" + cpu + ", " + n +
                 ", " + ts + ", 30, 10, 0, 55, 5, 0, 0, 0, 0)");
            exec("INSERT INTO RRD_NET (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1, RRD_VALUE2) VALUES (" + net +
                 ", " + n + ", " + ts + ", 1000, 2000)");
            exec("INSERT INTO RRD_TRAFFIC (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1, RRD_VALUE2, "
                 "RRD_VALUE3) VALUES (" + traffic + ", " + n + ", " + ts + ", 5000, 300, 12)");
        }
    }

    // The contract as the walk began: an earlier route may have moved it
    // or saved it with the rights of its (empty) features.
    void restoreContract()
    {
        exec("UPDATE HOSTINGCONTRACTS SET HC_CUSTOMERID=1, HC_DELETED=0, HC_SERVERID=1, HC_WEBSPACE=100, "
             "HC_PATH='/var/www/alpha', HC_GROUPNAME='alpha', HC_SHELLACCESS=2 WHERE HC_ID=50");
        exec("DELETE FROM CUSTOMERPERMISSIONS WHERE CP_OBJECTTYPE=1 AND CP_OBJECTID=50");
        for (int p = 0; p <= 17; ++p)
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (1, 2, " + std::to_string(p) + ", 1, 50, 0)");
        restoreNames();
        restoreServers();
    }

    // The contract's objects an earlier route of the walk may have taken
    // away: a cron job, an FTP account, a protected directory and its user
    // under the names the walk's path values give, and the
    // certificate a removal marks deleted. The job and the certificate are
    // the first of their tables: the walk names an object by the first id.
    void restoreServers()
    {
        if (text("SELECT COUNT(*) FROM SSLCERTS WHERE SSL_ID=1") == "0") {
            exec("INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_STATUS, SSL_CUSTOMERID, SSL_OWNERID, SSL_COMMENT) "
                 "VALUES (1, 'alpha.example', 0, 1, 1, 'walk')");
            exec("INSERT INTO TLSLOG (TL_CERTID, TL_TIMESTAMP, TL_MSG) VALUES (1, '2027-01-02 03:04:05', 'Ordered')");
        }
        exec("UPDATE SSLCERTS SET SSL_STATUS=0 WHERE SSL_ID=1");
        if (text("SELECT COUNT(*) FROM CRONJOBS WHERE CJ_ID=1") == "0")
            exec("INSERT INTO CRONJOBS (CJ_ID, CJ_CONTRACTID, CJ_ACTIVE, CJ_MINUTE, CJ_HOUR, CJ_MONTHDAY, CJ_MONTH, "
                 "CJ_WEEKDAY, CJ_COMMAND, CJ_DESCRIPTION, CJ_STATUS) VALUES (1, 50, 1, '5', '*', '*', '*', '*', "
                 "'/usr/bin/true', 'walk', 0)");
        if (text("SELECT COUNT(*) FROM ACCOUNTS WHERE AC_LOGIN='c200staff'") == "0")
            exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE, AC_SERVERID, AC_HOME) VALUES (50, "
                 "'c200staff', 1, 1, '/var/www/alpha/htdocs')");
        if (text("SELECT COUNT(*) FROM PWUSERS WHERE PU_LOGIN='c200staff'") == "0")
            exec("INSERT INTO PWUSERS (PU_CONTRACTID, PU_LOGIN, PU_PASSWORD, PU_CHPASSWDTS) VALUES (50, 'c200staff', "
                 "'$2y$10$abcdefghijklmnopqrstuu5ZbGy1E7x3oQ8pWnm7d0pTJZ1Kk9r2e', '2027-01-02 03:04:05')");
        if (text("SELECT COUNT(*) FROM PWPATHS WHERE PP_CONTRACTID=50 AND PP_PATH='/htdocs/private'") == "0") {
            exec("INSERT INTO PWPATHS (PP_CONTRACTID, PP_PATH, PP_TITLE) VALUES (50, '/htdocs/private', 'Private')");
            exec("INSERT INTO PWPATHUSERS (PPU_PATHID, PPU_USERID) VALUES ((SELECT PP_ID FROM PWPATHS WHERE "
                 "PP_CONTRACTID=50 AND PP_PATH='/htdocs/private'), (SELECT PU_ID FROM PWUSERS WHERE "
                 "PU_LOGIN='c200staff'))");
        }
    }

    void right(int customer, int module, int permission)
    {
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (" +
             std::to_string(customer) + ", " + std::to_string(module) + ", " + std::to_string(permission) + ", 0)");
    }
};

// The document as the panel serves it: the one the build packed.
json servedDocument()
{
    Cdb archive(std::string(QV_WALK_RES_DIR) + "/qv.res");
    auto [length, data] = archive.find("res/_ApiDocumentation.json");
    return data ? json::parse(std::string(data, length)) : json();
}

const json& resolved(const json& schema, const json& document)
{
    if (schema.is_object() && schema.contains("$ref")) {
        const std::string ref = schema["$ref"];
        return document.at(json::json_pointer(ref.substr(1)));
    }
    return schema;
}

std::string firstType(const json& schema)
{
    if (!schema.contains("type"))
        return schema.contains("properties") ? "object" : "";
    if (schema["type"].is_string())
        return schema["type"];
    for (const json& t : schema["type"])
        if (t != "null")
            return t;
    return "null";
}

// A string of the schema's pattern and bounds: the first of a few shapes
// the panel's names take that the schema allows.
std::string stringFor(const json& schema)
{
    const std::string format = schema.value("format", "");
    if (format == "email")
        return "walk@alpha.example";
    if (format == "date")
        return "2027-01-02";
    if (format == "date-time")
        return "2027-01-02T03:04:05Z";
    if (format == "uri")
        return "https://alpha.example/";
    if (format == "ipv4")
        return "192.0.2.10";
    static const char* shapes[] = {"walk1", "alpha.example", "Walk-Pass-1x9", "/", "walk@alpha.example", "1",
                                   "192.0.2.10", "https://alpha.example/", "2027-01-02", "a", "0", "x1"};
    const size_t minLength = schema.value("minLength", 0u), maxLength = schema.value("maxLength", 100000u);
    for (const char* s : shapes) {
        const std::string v = s;
        if (v.size() < minLength || v.size() > maxLength)
            continue;
        if (schema.contains("pattern")) {
            try {
                if (!std::regex_search(v, std::regex(schema["pattern"].get<std::string>())))
                    continue;
            } catch (const std::regex_error&) {
                return v;
            }
        }
        return v;
    }
    return std::string(std::max<size_t>(minLength, 1), 'a');
}

// A value the schema takes, with only what it requires, or (full) with
// every member it names.
json example(const json& raw, const json& document, int depth = 0, bool full = false)
{
    const json& schema = resolved(raw, document);
    if (!schema.is_object() || depth > 8)
        return nullptr;
    if (schema.contains("const"))
        return schema["const"];
    if (schema.contains("enum") && !schema["enum"].empty())
        return schema["enum"][0];
    // An object's choice of what it requires besides its own list (one of
    // some members): the first choice's members join the list.
    json required = schema.value("required", json::array());
    for (const char* choice : {"oneOf", "anyOf"})
        if (schema.contains(choice) && !schema[choice].empty()) {
            const json& first = schema[choice][0];
            if (!schema.contains("properties") || first.contains("type") || first.contains("properties"))
                return example(first, document, depth + 1, full);
            for (const json& name : first.value("required", json::array()))
                required.push_back(name);
        }
    const std::string type = firstType(schema);
    if (type == "object") {
        json out = json::object();
        if (full && schema.contains("properties"))
            for (const auto& [name, member] : schema["properties"].items())
                required.push_back(name);
        for (const json& name : required)
            out[name.get<std::string>()] = example(schema["properties"].value(name.get<std::string>(), json::object()),
                                                   document, depth + 1, full);
        return out;
    }
    if (type == "array") {
        json out = json::array();
        for (unsigned i = 0; i < std::max(schema.value("minItems", 0u), full ? 1u : 0u); i++)
            out.push_back(example(schema.value("items", json::object()), document, depth + 1, full));
        return out;
    }
    if (type == "integer" || type == "number") {
        const double low = std::min(std::max(schema.value("minimum", 1.0), 1.0), schema.value("maximum", 1e9));
        return static_cast<long long>(std::ceil(low));
    }
    if (type == "boolean")
        return false;
    if (type == "string")
        return stringFor(schema);
    return nullptr;
}

// Where value leaves the schema, "" when it fits: types, required and
// listed members, items, constants and choices (what the document states
// of answers).
std::string misfit(const json& value, const json& raw, const json& document, const std::string& at = "")
{
    const json& schema = resolved(raw, document);
    if (!schema.is_object())
        return "";
    if (schema.contains("const") && value != schema["const"])
        return at + ": not " + schema["const"].dump();
    if (schema.contains("enum") && std::find(schema["enum"].begin(), schema["enum"].end(), value) == schema["enum"].end())
        return at + ": " + value.dump().substr(0, 80) + " is none of " + schema["enum"].dump();
    for (const char* choice : {"oneOf", "anyOf"})
        if (schema.contains(choice)) {
            std::string why;
            for (const json& s : schema[choice]) {
                why = misfit(value, s, document, at);
                if (why.empty())
                    break;
            }
            if (!why.empty())
                return why;
        }
    // A condition on the value's own members: what "then" asks holds when
    // the value meets "if".
    if (schema.contains("if") && schema.contains("then") && misfit(value, schema["if"], document, at).empty()) {
        const std::string why = misfit(value, schema["then"], document, at);
        if (!why.empty())
            return why;
    }
    if (value.is_string() && schema.contains("pattern") &&
        !std::regex_search(value.get<std::string>(), std::regex(schema["pattern"].get<std::string>())))
        return at + ": " + value.dump().substr(0, 80) + " does not match " + schema["pattern"].dump();
    if (value.is_array() && value.size() < schema.value("minItems", 0u))
        return at + ": fewer than " + std::to_string(schema.value("minItems", 0u)) + " items";
    if (schema.contains("type")) {
        const json types = schema["type"].is_array() ? schema["type"] : json::array({schema["type"]});
        bool fits = false;
        for (const json& t : types)
            fits = fits || (t == "object" && value.is_object()) || (t == "array" && value.is_array()) ||
                   (t == "string" && value.is_string()) || (t == "boolean" && value.is_boolean()) ||
                   (t == "null" && value.is_null()) || (t == "number" && value.is_number()) ||
                   (t == "integer" && (value.is_number_integer() ||
                                          (value.is_number_float() && value.get<double>() == std::floor(value.get<double>()))));
        if (!fits)
            return at + ": " + value.dump().substr(0, 80) + " is not " + schema["type"].dump();
    }
    if (value.is_object()) {
        for (const json& name : schema.value("required", json::array()))
            if (!value.contains(name.get<std::string>()))
                return at + ": no member " + name.get<std::string>();
        if (schema.contains("properties"))
            for (const auto& [name, member] : schema["properties"].items())
                if (value.contains(name)) {
                    const std::string why = misfit(value[name], member, document, at + "." + name);
                    if (!why.empty())
                        return why;
                }
    }
    if (value.is_array() && schema.contains("items"))
        for (size_t i = 0; i < value.size(); i++) {
            const std::string why = misfit(value[i], schema["items"], document, at + "[" + std::to_string(i) + "]");
            if (!why.empty())
                return why;
        }
    return "";
}

const char* methodName(Http::Method m)
{
    return Http::methodNames.at(m).c_str();
}

// The names of the fixture's PHP settings, mail templates and reports
// where a route's variable takes other values than the name's usual
// object: a setting for every version, the login mail, the traffic
// ranking; "" elsewhere.
std::string fixtureNameOf(const std::string& var, const std::string& path)
{
    if (path == "/php-settings/{template}/{name}/{vmin}/{vmax}")
        return var == "template" ? "default" : var == "name" ? "walk1" : "-";
    if (path.rfind("/panel/mail/templates/", 0) == 0 && var == "id")
        return "LOGININFORMATION";
    if (path.rfind("/reports/top-accounts/", 0) == 0 && var == "type")
        return "traffic";
    return "";
}

// A path variable's value: an object of the fixture where the name says
// which, else one its documented pattern takes.
std::string valueOf(const std::string& var, const json& schema, const AdminIds& ids, const std::string& path)
{
    if (const std::string name = fixtureNameOf(var, path); !name.empty())
        return name;
    static const std::map<std::string, std::string> fixture = {
        {"account", "alpha"}, {"cid", "C200"}, {"login", "c200staff"}, {"user", "c200staff"},
        {"domain", "alpha.example"}, {"address", "info@alpha.example"}, {"object", "info@alpha.example"},
        {"sw", "apache"}, {"service", "postfix"}, {"type", "web"}, {"lang", "en"}, {"host", "www"}};
    if (var == "id")
        return path.rfind("/servers/", 0) == 0 ? "localhost" : ids.encryptId(1);
    if (auto it = fixture.find(var); it != fixture.end())
        return it->second;
    return stringFor(schema);
}

// The objects a read names that the fixture holds under other names than
// the writes use: where the administrator reaches them only as his own
// direct customer's (C400 with its main user and contract), and the
// fixture's own rows the writes would otherwise change first.
std::optional<std::string> readFixture(const std::string& path, const std::string& var, const AdminIds& ids)
{
    // One id names one kind of backup: the web space's is 1.
    if (var == "id" && path.rfind("/backup/jobs/mail/", 0) == 0)
        return ids.encryptId(2);
    if (var == "id" && path.rfind("/backup/jobs/db/", 0) == 0)
        return ids.encryptId(3);
    static const std::map<std::pair<std::string, std::string>, std::string> reads = {
        {{"/customers/{cid}", "cid"}, "C400"},
        {{"/customers/{cid}/accounts", "cid"}, "C400"},
        {{"/customers/{cid}/accounts/{account}", "cid"}, "C400"},
        {{"/customers/{cid}/accounts/{account}", "account"}, "beta"},
        {{"/customers/{cid}/users/{login}/logininfo", "cid"}, "C400"},
        {{"/customers/{cid}/users/{login}/logininfo", "login"}, "c400"},
        {{"/users/{login}", "login"}, "admin"},
        {{"/customlinks/{section}/{link}", "section"}, "help"},
        {{"/customlinks/{section}/{link}", "link"}, "manual"},
        {{"/accounts/{account}/buildersites/{site}", "site"}, "alpha.example"},
        {{"/accounts/{account}/buildersites/{site}/open", "site"}, "alpha.example"},
        {{"/backup/db/{account}/{object}", "object"}, "alpha_walk"},
    };
    if (auto it = reads.find({path, var}); it != reads.end())
        return it->second;
    return std::nullopt;
}

// A request of an operation made from the document alone: its path with
// the fixture's objects, its required query parameters and its minimal
// body.
struct Request {
    std::string target;
    std::string query;
    std::optional<json> body;
    std::vector<std::string> extra;
};

Request requestFor(Http::Method method, const std::string& path, const json& op, const json& document,
    const AdminIds& ids, bool full = false, const std::map<std::string, std::string>& given = {})
{
    std::string target;
    std::map<std::string, json> variables;
    for (const json& p : op.value("parameters", json::array()))
        if (p["in"] == "path")
            variables[p["name"]] = p["schema"];
    std::istringstream segments(path);
    for (std::string segment; std::getline(segments, segment, '/');) {
        if (segment.empty())
            continue;
        if (segment.front() == '{') {
            const std::string var = segment.substr(1, segment.size() - 2);
            std::optional<std::string> read = method == Http::GET ? readFixture(path, var, ids) : std::nullopt;
            if (auto it = given.find(var); it != given.end())
                read = it->second;
            segment = StringUtil::urlEncode(read ? *read : valueOf(var, variables[var], ids, path));
        }
        target += "/" + segment;
    }
    std::string query;
    for (const json& p : op.value("parameters", json::array()))
        if (p["in"] == "query" && p.value("required", false)) {
            const json value = example(p["schema"], document);
            query += (query.empty() ? "?" : "&") + p["name"].get<std::string>() + "=" +
                     StringUtil::urlEncode(value.is_string() ? value.get<std::string>() : value.dump());
        }
    std::optional<json> body;
    std::vector<std::string> extra;
    if (op.contains("requestBody")) {
        const json& schema = resolved(op["requestBody"]["content"]["application/json"]["schema"], document);
        body = example(schema, document, 0, full);
        // A change of nothing is refused as such: a change sets its
        // first plain member, a flag where it has one.
        if (method == Http::PATCH && body->is_object() && body->empty() && schema.contains("properties")) {
            std::string pick;
            for (const auto& [member, s] : schema["properties"].items()) {
                const std::string type = firstType(resolved(s, document));
                if (type == "boolean") {
                    pick = member;
                    break;
                }
                if (pick.empty() && (type == "string" || type == "integer"))
                    pick = member;
            }
            if (!pick.empty())
                (*body)[pick] = example(schema["properties"][pick], document);
        }
    } else if (method == Http::POST || method == Http::PATCH || method == Http::PUT) {
        extra.push_back("Content-Length: 0");
    }
    return {target, query, body, extra};
}

// The members of an object answer that its schema does not name, at any
// depth where the schema names members.
std::string unnamed(const json& value, const json& raw, const json& document, const std::string& at = "")
{
    const json& schema = resolved(raw, document);
    if (!schema.is_object())
        return "";
    for (const char* choice : {"oneOf", "anyOf"})
        if (schema.contains(choice))
            for (const json& s : schema[choice])
                if (misfit(value, s, document).empty())
                    return unnamed(value, s, document, at);
    std::string out;
    if (value.is_object() && schema.contains("properties"))
        for (const auto& [name, member] : value.items())
            out += schema["properties"].contains(name) ? unnamed(member, schema["properties"][name], document, at + "." + name)
                                                       : " " + at + "." + name;
    if (value.is_array() && schema.contains("items"))
        for (size_t i = 0; i < value.size(); i++)
            out += unnamed(value[i], schema["items"], document, at + "[" + std::to_string(i) + "]");
    return out;
}

TEST_P(ApiDocumentWalk, EveryRouteAnswersAsTheDocumentSays)
{
    const json document = servedDocument();
    ASSERT_TRUE(document.is_object() && document.contains("paths"));
    const AdminIds ids(text("SELECT CUST_CRYPTOSALT FROM CUSTOMERS WHERE CUST_ID=1"));
    const std::string prefix = "/quintovale/api/v1";
    std::string wrong;
    for (const auto& [method, routed] : router->routeList()) {
        if (routed.rfind(prefix + "/", 0) != 0)
            continue;
        const std::string path = App::ApiDocument::documentPath(routed, prefix);
        std::string lower = methodName(method);
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string name = std::string(methodName(method)) + " " + path;
        ASSERT_TRUE(document["paths"].contains(path) && document["paths"][path].contains(lower)) << name;
        const json& op = document["paths"][path][lower];

        const Request q = requestFor(method, path, op, document, ids);
        const std::string& target = q.target;
        const std::string& query = q.query;
        const std::optional<json>& body = q.body;
        restoreContract();
        const Reply r = call(kAdminKey, methodName(method), target + query, body, q.extra);

        const std::string status = std::to_string(r.status);
        const std::string line = "  " + name + " (" + target + (body ? " " + body->dump() : "") + "): " + status +
                                 " " + r.body.substr(0, 160) + "\n";
        // The contract holds none of the features a route may ask of it,
        // and a route that takes credentials of its own gets none: those
        // refuse. Every other route has all the rights it needs.
        const bool refusable = op.contains("x-contract-features") || op.at("x-rights").empty();
        if (!op["responses"].contains(status) || (r.status == 401 && !refusable)) {
            wrong += line;
            continue;
        }
        // A member the document offers and the route does not take.
        if (r.status == 400 && r.detail() == "Unexpected input") {
            wrong += line;
            continue;
        }
        const json& answer = op["responses"][status];
        if (answer.contains("headers") && answer["headers"].contains("Location") && !r.headers.count("location"))
            wrong += "  " + name + ": 201 without Location\n";
        // An answer of bytes (a download, a followed log) comes as the type
        // the document names.
        if (answer.contains("content") && !answer["content"].contains("application/json")) {
            const auto type = r.headers.find("content-type");
            if (r.status / 100 == 2 &&
                (type == r.headers.end() || !answer["content"].contains(type->second.substr(0, type->second.find(';')))))
                wrong += "  " + name + ": " + status + " answer is not of the type the document names\n";
        } else if (answer.contains("content")) {
            const json& schema = answer["content"]["application/json"]["schema"];
            const std::string why = r.doc.is_null() ? "no JSON body" : misfit(r.doc, schema, document);
            if (!why.empty())
                wrong += "  " + name + ": " + status + " answer " + why + "\n";
            // Strictly: a member the answer holds is one its schema names.
            else if (const std::string extra = unnamed(r.doc, schema, document); !extra.empty())
                wrong += "  " + name + ": " + status + " answer names what the document does not:" + extra + "\n";
        } else if (r.status / 100 == 2 && !r.body.empty()) {
            wrong += "  " + name + ": " + status + " has a body the document does not describe\n";
        }
    }
    EXPECT_EQ(wrong, "") << "answers the document does not give";
}

// Every write operation sent a body with every member its schema names,
// made from the document alone: it answers a status the document gives,
// and a refusal of the body names members the document names.
TEST_P(ApiDocumentWalk, EveryWriteOperationTakesTheWholeBodyItsDocumentNames)
{
    const json document = servedDocument();
    ASSERT_TRUE(document.is_object() && document.contains("paths"));
    const AdminIds ids(text("SELECT CUST_CRYPTOSALT FROM CUSTOMERS WHERE CUST_ID=1"));
    std::string wrong;
    size_t sent = 0;
    for (const auto& [path, item] : document["paths"].items())
        for (const auto& [lower, op] : item.items()) {
            if (!op.contains("requestBody"))
                continue;
            const std::string upper = apidoctest::upperMethod(lower);
            const Http::Method method = apidoctest::methodNamed(upper);
            const Request q = requestFor(method, path, op, document, ids, true);
            restoreContract();
            const Reply r = call(kAdminKey, upper, q.target + q.query, q.body, q.extra);
            ++sent;
            const std::string line = "  " + upper + " " + path + " (" + q.target + " " + q.body->dump().substr(0, 200) +
                                     "): " + std::to_string(r.status) + " " + r.body.substr(0, 200) + "\n";
            const bool refusable = op.contains("x-contract-features") || op.at("x-rights").empty();
            if (!op["responses"].contains(std::to_string(r.status)) || (r.status == 401 && !refusable)) {
                wrong += line;
                continue;
            }
            if (r.status != 400 || !r.doc.is_object())
                continue;
            // The members a refusal names are the body's.
            const json& schema = resolved(op["requestBody"]["content"]["application/json"]["schema"], document);
            const json detail = r.doc.value("detail", json());
            if (detail.is_string() && detail.get<std::string>() == "Unexpected input")
                wrong += line;
            else if (detail.is_object())
                for (const auto& [member, why] : detail.items())
                    if (!schema.contains("properties") || !schema["properties"].contains(member) ||
                        (why.is_string() && why.get<std::string>() == "Unexpected input")) {
                        wrong += line;
                        break;
                    }
        }
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(wrong, "") << "whole bodies the routes do not answer as the document says";
}

// Whether a schema says what a value holds: an object's members (or what
// every member of a map holds), an array's items, or a plain type.
bool describes(const json& raw, const json& document, int depth = 0)
{
    const json& schema = resolved(raw, document);
    if (!schema.is_object() || depth > 8)
        return false;
    for (const char* choice : {"oneOf", "anyOf"})
        if (schema.contains(choice)) {
            for (const json& s : schema[choice])
                if (firstType(resolved(s, document)) != "null" && !describes(s, document, depth + 1))
                    return false;
            return true;
        }
    if (schema.contains("const") || schema.contains("enum"))
        return true;
    const std::string type = firstType(schema);
    if (type == "object")
        return (schema.contains("properties") && !schema["properties"].empty()) ||
               (schema.contains("additionalProperties") && schema["additionalProperties"].is_object() &&
                   describes(schema["additionalProperties"], document, depth + 1));
    if (type == "array")
        return schema.contains("items") && describes(schema["items"], document, depth + 1);
    return !type.empty() && type != "null";
}

// A reader learns what a read answers from the document, not by calling:
// every read that answers data describes it.
TEST_P(ApiDocumentWalk, EveryReadDescribesTheDataItAnswers)
{
    const json document = servedDocument();
    ASSERT_TRUE(document.is_object() && document.contains("paths"));
    std::string bare;
    for (const auto& [path, item] : document["paths"].items()) {
        if (!item.contains("get"))
            continue;
        for (const auto& [status, answer] : item["get"]["responses"].items()) {
            if (status[0] != '2' || !answer.contains("content") || !answer["content"].contains("application/json"))
                continue;
            const json& body = resolved(answer["content"]["application/json"]["schema"], document);
            // An answer of its own shape rather than the usual envelope.
            if (!body.contains("properties") || !body["properties"].contains("success")) {
                if (!describes(body, document))
                    bare += "  GET " + path + " (" + status + ")\n";
                continue;
            }
            if (!body["properties"].contains("data") || !describes(body["properties"]["data"], document))
                bare += "  GET " + path + " (" + status + ")\n";
        }
    }
    EXPECT_EQ(bare, "") << "reads whose answer's data the document does not describe";
}

// An answer whose data the document describes from the object's field
// rules names every member the route answers.
TEST_P(ApiDocumentWalk, DescribedAnswersNameEveryMemberTheyHold)
{
    const json document = servedDocument();
    ASSERT_TRUE(document.is_object() && document.contains("paths"));
    const AdminIds ids(text("SELECT CUST_CRYPTOSALT FROM CUSTOMERS WHERE CUST_ID=1"));
    struct Case {
        const char* path;
        std::string target;
    } cases[] = {
        {"/accounts/{account}", "/accounts/alpha"},
        {"/newsfeed", "/newsfeed"},
        {"/newsfeed/{name}", "/newsfeed/Quintovale"},
        // What a show flag adds, which the walk's plain reads never see.
        {"/accounts/{account}", "/accounts/alpha?show=backup,phpSettings"},
        {"/customers", "/customers?show=accounts"},
        {"/customlinks", "/customlinks?show=all"},
        {"/databases/{id}", "/databases/" + ids.encryptId(1) + "?show=backup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply r = get(kAdminKey, c.target);
        ASSERT_EQ(r.status, 200) << r.body;
        const json& schema = document["paths"][c.path]["get"]["responses"]["200"]["content"]["application/json"]["schema"];
        EXPECT_EQ(misfit(r.doc, schema, document), "");
        EXPECT_EQ(unnamed(r.doc, schema, document), "") << r.body.substr(0, 2000);
    }
}

// A body the document takes is one the route takes, and one the route
// refuses for what it holds is one the document refuses: an address the
// fetch would not ask, a template without the secondaries it needs, a
// certificate with nothing to import, request or order.
TEST_P(ApiDocumentWalk, TheDocumentTakesTheBodiesTheRoutesTake)
{
    const json document = servedDocument();
    ASSERT_TRUE(document.is_object() && document.contains("paths"));
    // The fixture's name server, managed.
    exec("UPDATE NAMESERVERS SET NS_MANAGED=1 WHERE NS_SERVERID=1 AND NS_NAME='bind'");
    const json extServer = {{"name", "ns2.example.net"}, {"ips", json::array({"192.0.2.53"})}};
    ASSERT_EQ(call(kAdminKey, "POST", "/dns/ext-servers", extServer).status, 201);
    const json secondary = {{"id", "ns2.example.net"}, {"name", "ns2.example.net"}, {"ttl", 3600}, {"external", true}};
    const json third = {{"id", "ns3.example.net"}, {"name", "ns3.example.net"}, {"ttl", 3600}, {"external", true}};
    ASSERT_EQ(call(kAdminKey, "POST", "/dns/ext-servers", json{{"name", "ns3.example.net"}, {"ips", {"192.0.2.54"}}})
                  .status,
              201);
    auto dnsTemplate = [&](const std::string& name, bool hidden, json secondaries) {
        return json{{"name", name},
            {"primary", {{"id", text("SELECT SRV_HOSTID FROM SERVERS WHERE SRV_ID=1")}, {"name", "ns1.example.net"},
                            {"ttl", 3600}, {"hidden", hidden}}},
            {"secondaries", secondaries},
            {"soa", {{"email", "hostmaster@example.net"}, {"refresh", 7200}, {"retry", 900}, {"expire", 1209600},
                        {"negativeTtl", 300}, {"ttl", 3600}}}};
    };
    struct Case {
        const char* what;
        const char* method;
        const char* path; // as the document names it
        std::string target;
        json body;
        bool taken;
    } cases[] = {
        {"a feed at an https address", "post", "/newsfeed", "/newsfeed",
         {{"name", "Secure"}, {"url", "https://news.example.org/feed.json"}}, true},
        {"a feed at a plain http address", "post", "/newsfeed", "/newsfeed",
         {{"name", "Plain"}, {"url", "http://news.example.org/feed.json"}}, false},
        {"a feed changed to a plain http address", "patch", "/newsfeed/{name}", "/newsfeed/Secure",
         {{"url", "http://news.example.org/feed.json"}}, false},
        {"a template without secondaries", "post", "/dns/templates", "/dns/templates",
         dnsTemplate("none", false, json::array()), false},
        {"a hidden primary with one secondary", "post", "/dns/templates", "/dns/templates",
         dnsTemplate("hidden", true, {secondary}), false},
        {"a template with one secondary", "post", "/dns/templates", "/dns/templates",
         dnsTemplate("one", false, {secondary}), true},
        {"a hidden primary with two secondaries", "post", "/dns/templates", "/dns/templates",
         dnsTemplate("two", true, {secondary, third}), true},
        {"a template's secondaries taken away", "patch", "/dns/templates/{name}", "/dns/templates/one",
         {{"secondaries", json::array()}}, false},
        {"a certificate of nothing", "post", "/tls/certs", "/tls/certs", json::object(), false},
        {"a certificate of a comment alone", "post", "/tls/certs", "/tls/certs", {{"comment", "mine"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(document["paths"].contains(c.path) && document["paths"][c.path].contains(c.method));
        const json& op = document["paths"][c.path][c.method];
        const std::string why = misfit(c.body, op["requestBody"]["content"]["application/json"]["schema"], document);
        const std::string method = apidoctest::upperMethod(c.method);
        const Reply r = call(kAdminKey, method, c.target, c.body);
        EXPECT_EQ(why.empty(), c.taken) << "the document: " << why;
        EXPECT_EQ(r.status / 100 == 2, c.taken) << r.status << " " << r.body;
        EXPECT_TRUE(op["responses"].contains(std::to_string(r.status))) << r.status;
    }
}

// Each role's document lists only what that role may call: an operation
// the document served to a role lists (by the rights it names, with the
// rule the panel filters the served document by) answers that role
// anything but a refusal for want of a right. An operation listed only
// because a reseller gets a contract's right by acting for his customer
// refuses him, himself, with that hint, and not when he acts for one.
TEST_P(ApiDocumentWalk, EveryOperationEachRolesDocumentListsIsOneItMayCall)
{
    const json document = servedDocument();
    ASSERT_TRUE(document.is_object() && document.contains("paths"));
    // The reseller resells: contracts for his customers are his to make,
    // and his customer C200 holds one with every feature.
    grant(2, Rights::HOSTING_RESELLING);
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (52, 3, 'gamma', 1)");
    for (int p = 0; p <= 17; ++p)
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
             "CP_NEG) VALUES (3, 2, " + std::to_string(p) + ", 1, 52, 0)");
    struct Role {
        const char* what;
        unsigned customer, user;
        std::string key;
        // The customer he acts for where he may, and the customer the
        // walk's writes name instead of the one he acts for.
        std::string actsFor;
        std::map<std::string, std::string> given;
    } roles[] = {
        // In this order: a customer's walk removes his own sub-user.
        {"a customer's sub-user (c200staff)", 3, 5, kStaffKey, "", {}},
        {"a reseller with his customers (R100's main user)", 2, 2, kResellerKey, "C200", {{"cid", "C300"}}},
        {"a customer (C200's main user)", 3, 4, kC200Key, "", {}},
    };
    for (const Role& role : roles) {
        SCOPED_TRACE(role.what);
        std::set<std::pair<unsigned, unsigned>> rights;
        std::list<UserInfo::PermissionPair> held;
        AuthSession::effectivePermissions(*conn, role.customer, role.user, held);
        for (const auto& p : held)
            rights.insert({p.first, p.second});
        ASSERT_TRUE(rights.count({Rights::PANEL_API.module(), Rights::PANEL_API.permission()}));
        const auto holds = [&](Permissions::Pair r) { return rights.count({r.module(), r.permission()}) != 0; };
        const bool mayAct = holds(Rights::PANEL_CUSTOMERS);
        ASSERT_EQ(mayAct, !role.actsFor.empty());
        const AdminIds ids(text("SELECT CUST_CRYPTOSALT FROM CUSTOMERS WHERE CUST_ID=" + std::to_string(role.customer)));
        std::string wrong;
        size_t listed = 0, byActing = 0;
        for (const auto& [path, item] : document["paths"].items())
            for (const auto& [lower, op] : item.items()) {
                // What needs no right of his (its own credentials) refuses
                // without them by design.
                if (!App::ApiDocument::mayCall(op, holds, mayAct) || op.at("x-rights").empty())
                    continue;
                ++listed;
                const std::string upper = apidoctest::upperMethod(lower);
                const Http::Method method = apidoctest::methodNamed(upper);
                const Request q = requestFor(method, path, op, document, ids, false, role.given);
                Reply r = call(role.key, upper, q.target + q.query, q.body, q.extra);
                if (r.status == 401 && !App::ApiDocument::mayCall(op, holds, false)) {
                    ++byActing;
                    if (r.detail().find("X-Customer-ID") == std::string::npos) {
                        wrong += "  " + upper + " " + path + " (" + q.target + "), without the hint to act: " +
                                 r.body.substr(0, 160) + "\n";
                        continue;
                    }
                    std::vector<std::string> acting = q.extra;
                    acting.push_back("X-Customer-ID: " + role.actsFor);
                    r = call(role.key, upper, q.target + q.query, q.body, acting);
                }
                if (r.status == 401)
                    wrong += "  " + upper + " " + path + " (" + q.target + "): " + r.body.substr(0, 160) + "\n";
            }
        EXPECT_GT(listed, 0u);
        // The reseller's document lists what acting gives him.
        EXPECT_EQ(byActing > 0, mayAct);
        EXPECT_EQ(wrong, "") << "listed in the role's document, refused for a right";
    }
}

QV_SESSION_BACKENDS(ApiDocumentWalk);

} // namespace apidocumentwalk_test
