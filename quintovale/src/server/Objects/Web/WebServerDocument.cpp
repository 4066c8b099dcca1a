// The web server's configuration of one contract: the document of
// "QV.web.vhostConfig" (its hosts, certificates, PHP settings, features and
// suspension), sending it or the disabling of the contract to the web
// server's agent, and the agent's answer.
//
// The document holds what the agent's web server module reads and acts on
// (the members it declares beside its reader, apache_panel.lua, which a
// test holds to this builder), and nothing else. Left out, since no reader
// of this build acts on them: the statistics and their language (no
// statistics program is configured on the hosts), the access log's address
// filters and the contract's log rotation (every web space's error and
// access logs are rotated by the host's one rule),
// the error log switch (every site always logs its errors to its own
// file), the shell (the system account's own document sets it), the IP
// groups' names and addresses (hosts are served by name on every address
// the web server listens on), the reverse proxy mark and the OCSP responder
// mark. A member goes back in with the reader that acts on it.

#include "server/Objects/Web/WebServerDocument.h"
#include "server/Objects/Core/AnsweredWork.h"
#include "server/Objects/Core/ContractStatus.h"

#include "common/Crypt.h"
#include "server/Objects/ServiceRoles.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/ContractSends.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Tls/TlsJob.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/TlsCert.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace Objects {

namespace {

std::string columnText(DB::Row* row, const char* column)
{
    const char* v = row->string(column);
    return v ? v : "";
}

std::string hostName(DB::Row* row)
{
    const std::string host = columnText(row, "SD_HOST"), domain = columnText(row, "D_NAME");
    return host.empty() ? domain : host + "." + domain;
}

enum class VhostSide { Plain, Tls, Backend };

// One virtual host of the document: its mode as sent and its destination.
// The source columns are the caller's: plain or HTTPS side, or for the
// back-end program whichever side serves the host itself.
nlohmann::json virtualHost(VhostSide side, int64_t mode, DB::Row* row, const char* destColumn, const char* appName,
                           const char* appDocroot, const char* sitePath)
{
    nlohmann::json vhost;
    const std::string host = hostName(row);
    if (mode == 6 && side == VhostSide::Plain) {
        vhost["type"] = 2;
        vhost["dest"] = "https://" + host + "/*";
    } else {
        vhost["type"] = mode;
        if (mode == 5) {
            if (!row->isNull(appName)) {
                std::string dest = columnText(row, appName);
                if (!row->isNull(appDocroot))
                    dest += "/" + columnText(row, appDocroot);
                vhost["dest"] = dest;
            }
        } else if (mode == 7) {
            if (!row->isNull(sitePath))
                vhost["dest"] = columnText(row, sitePath);
        } else if (!row->isNull(destColumn)) {
            vhost["dest"] = columnText(row, destColumn);
        }
    }
    if (!row->isNull("WR_CODE") && (side == VhostSide::Backend || mode == 1 || mode == 5))
        vhost["php"] = columnText(row, "WR_CODE");
    return vhost;
}

// The value of one php.ini setting by its type; false: the row is left out.
bool phpSetting(DB::Row* row, nlohmann::json& out)
{
    const bool own = !row->isNull("PS_PVID");
    const char* txtColumn = own ? "PS_TXT" : "PV_DEF_TXT";
    const int64_t number = row->int64(own ? "PS_INT" : "PV_DEF_INT");
    const int64_t unit = row->int64(own ? "PS_UNIT" : "PV_UNIT");
    switch (row->int64("PV_TYPE")) {
    case 0: {
        const std::string text = columnText(row, txtColumn);
        if (text.empty()) {
            out["value"] = "None";
        } else {
            // Quoted, and no longer than php.ini lines are read.
            std::string quoted = "\"" + text + "\"";
            if (quoted.size() > 513)
                quoted.resize(513);
            out["value"] = quoted;
        }
        out["t"] = "s";
        break;
    }
    case 1:
        out["value"] = number == 1 ? "On" : "Off";
        out["t"] = "b";
        break;
    case 2: {
        static const char* const units[] = {"", "K", "M", "G"};
        out["value"] = std::to_string(number) + (unit >= 1 && unit <= 3 ? units[unit] : "");
        out["t"] = "i";
        break;
    }
    case 3:
        out["value"] = columnText(row, txtColumn);
        out["t"] = "e";
        break;
    case 4:
        if (number != 1)
            return false;
        out["value"] = columnText(row, "PV_DEF_TXT");
        out["t"] = "s";
        break;
    default:
        out["t"] = "?";
        break;
    }
    if (!row->isNull("PV_VERSION_MIN"))
        out["min"] = row->int64("PV_VERSION_MIN");
    if (!row->isNull("PV_VERSION_MAX"))
        out["max"] = row->int64("PV_VERSION_MAX");
    if (row->int64("PV_MODIFY") == 2)
        out["o"] = true;
    return true;
}

// The contract's own members: its names, web space, statistics and logs.
// False: no live contract with a web path.
bool contractMembers(DB::Connection& db, uint64_t id, nlohmann::json& doc, uint64_t& customer)
{
    auto s = db.prepare(
        "SELECT HOSTINGCONTRACTS.*, HOSTINGPLANS.*, ACCOUNTS.AC_LOGIN, WEBANALYTICS.*, D_NAME AS STATDOMAIN, SD_HOST "
        "AS STATHOST, CUST2.CUST_LOCKED FROM HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON "
        "(HOSTINGCONTRACTS.HC_PLANID=HOSTINGPLANS.HP_ID) LEFT JOIN ACCOUNTS ON "
        "(HOSTINGCONTRACTS.HC_ID=ACCOUNTS.AC_CONTRACTID AND AC_TYPE=0) LEFT JOIN WEBANALYTICS ON "
        "(HOSTINGCONTRACTS.HC_SERVERID=WA_SERVERID) LEFT JOIN SUBDOMAINS ON "
        "(HOSTINGCONTRACTS.HC_STATSSUBDOMAINID=SD_ID) LEFT JOIN DOMAINS ON (SD_DOMAINID=D_ID AND D_ENABLED=1) LEFT "
        "JOIN CUSTOMERS CUST1 ON (HOSTINGCONTRACTS.HC_CUSTOMERID=CUST1.CUST_ID) LEFT JOIN CUSTOMERS CUST2 ON "
        "(CUST2.CUST_IDLEFT <= CUST1.CUST_IDLEFT AND CUST2.CUST_IDRIGHT >= CUST1.CUST_IDRIGHT AND CUST2.CUST_LOCKED = "
        "2) WHERE HOSTINGCONTRACTS.HC_ID=:1 AND HOSTINGCONTRACTS.HC_PATH IS NOT NULL AND "
        "HOSTINGCONTRACTS.HC_DELETED=0");
    s->bindUInt64(&id);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        return false;
    Log::logf(Log::DEBUG, 0, nullptr, 0, "Triggering vHost update for subscription '%.64s'",
              columnText(row, "HC_NAME").c_str());
    customer = row->uint64("HC_CUSTOMERID");
    doc["cmd"] = "update";
    doc["updatestatus"] = row->int64("HC_UPDATESTATUS");
    doc["name"] = columnText(row, "HC_NAME");
    doc["user"] = columnText(row, "AC_LOGIN");
    doc["path"] = columnText(row, "HC_PATH");
    if (!row->isNull("HC_GROUPNAME"))
        doc["group"] = columnText(row, "HC_GROUPNAME");
    doc["suspended"] = row->int64("CUST_LOCKED") == 2 ||
                       ContractStatus(row->uint64("HC_LOCKED_V3")).suspended(ContractStatus::Service::Webspace);
    return true;
}

// PHP, CGI and SSI, as the contract may use them: what a
// reseller above does not have, the contract cannot use. Returns the PHP
// mode; none: the contract is gone.
std::optional<int64_t> allowances(DB::Connection& db, uint64_t id, nlohmann::json& doc)
{
    int64_t php = 0, cgi = 0, ssi = 0;
    auto s = db.prepare(
        "SELECT HOSTINGCONTRACTS.*, HOSTINGPLANS.*, ACCOUNTS.AC_LOGIN, ACCOUNTS.AC_SHELL, RC.HC_ID AS RC_ID, RC.HC_PHP "
        "AS RC_PHP, RP.HP_PHP AS RP_PHP, RC.HC_CGI AS RC_CGI, RP.HP_CGI AS RP_CGI, RC.HC_SSI AS RC_SSI, RP.HP_SSI AS "
        "RP_SSI, RC.HC_SHELLACCESS AS RC_SHELLACCESS, RP.HP_SHELLACCESS AS RP_SHELLACCESS FROM HOSTINGCONTRACTS LEFT "
        "JOIN HOSTINGPLANS ON (HOSTINGCONTRACTS.HC_PLANID=HOSTINGPLANS.HP_ID) LEFT JOIN HOSTINGCONTRACTS RC ON "
        "(HOSTINGCONTRACTS.HC_RCIDROOT = RC.HC_RCIDROOT AND RC.HC_RCIDLEFT < HOSTINGCONTRACTS.HC_RCIDLEFT AND "
        "RC.HC_RCIDRIGHT > HOSTINGCONTRACTS.HC_RCIDRIGHT) LEFT JOIN HOSTINGPLANS RP ON (RC.HC_PLANID=RP.HP_ID) LEFT "
        "JOIN ACCOUNTS ON (HOSTINGCONTRACTS.HC_ID=AC_CONTRACTID AND AC_TYPE=0 AND AC_DELETED=0) WHERE "
        "HOSTINGCONTRACTS.HC_ID=:1 AND HOSTINGCONTRACTS.HC_PATH IS NOT NULL AND HOSTINGCONTRACTS.HC_DELETED=0");
    s->bindUInt64(&id);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        return std::nullopt;
    auto value = [row](const char* own, const char* plan) {
        return row->isNull(own) ? row->int64(plan) : row->int64(own);
    };
    php = value("HC_PHP", "HP_PHP");
    cgi = value("HC_CGI", "HP_CGI");
    ssi = value("HC_SSI", "HP_SSI");
    if (!row->isNull("AC_LOGIN"))
        doc["user"] = columnText(row, "AC_LOGIN");
    for (; row && !row->isNull("RC_ID"); row = s->fetchRow()) {
        if (value("RC_PHP", "RP_PHP") == 0)
            php = 0;
        if (value("RC_CGI", "RP_CGI") == 0)
            cgi = 0;
        if (value("RC_SSI", "RP_SSI") == 0)
            ssi = 0;
    }
    doc["hasPHP"] = php;
    doc["hasCGI"] = cgi == 1;
    doc["hasSSI"] = ssi == 1;
    return php;
}

// An IP group of the contract's hosts with its web server program.
struct Group {
    uint64_t id;
    std::string name, server;
    int64_t ssl = 0, http2 = 0, wsHttp2 = 0, revProxy = 0;
};

std::vector<Group> groups(DB::Connection& db, uint64_t id, const char* sql, bool tls, bool withRevProxy)
{
    std::vector<Group> out;
    auto s = db.prepare(sql);
    s->bindUInt64(&id);
    s->execute();
    while (DB::Row* row = s->fetchRow()) {
        Group g{row->uint64("SD_IPGROUPID"), columnText(row, "IG_NAME"), columnText(row, "WS_NAME")};
        if (tls) {
            g.ssl = row->int64("IG_SSL");
            g.http2 = row->int64("IG_HTTP2");
            g.wsHttp2 = row->int64("WS_HTTP2");
        }
        if (withRevProxy)
            g.revProxy = row->int64("IG_REVPROXY");
        out.push_back(std::move(g));
    }
    return out;
}

// Plain HTTP, one entry per IP group.
void plainHosts(DB::Connection& db, uint64_t id, nlohmann::json& vhosts)
{
    static const char* const kGroups =
        "SELECT DISTINCT SD_IPGROUPID, IG_NAME, IG_REVPROXY, WS_NAME FROM DOMAINS, SUBDOMAINS, IPGROUPS, WEBSERVERS "
        "WHERE D_CONTRACTID=:1 AND D_ENABLED=1 AND D_ID=SD_DOMAINID AND SD_WEBCONFIG > 0 AND SD_IPGROUPID=IG_ID AND "
        "IG_SERVICE=1 AND IG_SERVERID=WS_ID ORDER BY WS_NAME, IG_NAME";
    for (const auto& g : groups(db, id, kGroups, false, true)) {
        nlohmann::json entry = {{"server", g.server}, {"ssl", false}};
        nlohmann::json domains = nlohmann::json::object();
        auto s =
            db.prepare("SELECT SD_ID, SD_HOST, D_NAME, SD_WEBCONFIG, SD_WEBDESTINATION, APP_NAME, APP_DOCROOT, "
                       "SBS_PATH, WR_CODE FROM DOMAINS, SUBDOMAINS LEFT JOIN APPS ON (SD_WEBCONFIG=5 AND "
                       "SD_WEBAPPID=APP_ID) LEFT JOIN SBSITES ON (SD_WEBCONFIG=7 AND SD_WEBAPPID=SBS_ID) LEFT JOIN "
                       "WEBRUNTIMES ON (SD_PHPVERSIONID=WR_ID) WHERE D_CONTRACTID=:1 AND D_ID=SD_DOMAINID AND "
                       "SD_IPGROUPID=:2 AND SD_WEBCONFIG > 0 AND D_ENABLED=1 ORDER BY D_NAME, SD_HOST");
        uint64_t group = g.id;
        s->bindUInt64(&id);
        s->bindUInt64(&group);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            domains[hostName(row)] = virtualHost(VhostSide::Plain, row->int64("SD_WEBCONFIG"), row, "SD_WEBDESTINATION",
                                                 "APP_NAME", "APP_DOCROOT", "SBS_PATH");
        entry["domains"] = std::move(domains);
        vhosts.push_back(std::move(entry));
    }
}

// The head of an HTTPS entry: the group's protocol settings and the
// certificate of the row, its key decrypted; the hosts follow.
nlohmann::json certificateEntry(const Group& g, DB::Row* row)
{
    const std::string crt = columnText(row, "SSL_CRT");
    nlohmann::json entry = {{"server", g.server}, {"ssl", true}};
    if (g.http2 == 1 && g.wsHttp2 == 1)
        entry["http2"] = true;
    entry["ssl_strong"] = (g.ssl & 2) != 0;
    if (g.ssl & 4)
        entry["ssl_notls1"] = true;
    entry["ssl_filename"] = columnText(row, "SSL_FILENAME");
    entry["ssl_key"] = Crypt::decrypt(columnText(row, "SSL_KEY"));
    entry["ssl_crt"] = crt;
    if (!columnText(row, "SSL_CACHAIN").empty())
        entry["ssl_ca"] = columnText(row, "SSL_CACHAIN");
    // A certificate that cannot be read ends the build: the web server
    // would not load it either.
    ::TlsCert(crt.c_str(), "");
    entry["domains"] = nlohmann::json::object();
    return entry;
}

// HTTPS, one entry per IP group and certificate.
void tlsHosts(DB::Connection& db, uint64_t id, nlohmann::json& vhosts)
{
    static const char* const kGroups =
        "SELECT DISTINCT SD_IPGROUPID, IG_NAME, IG_SSL, IG_HTTP2, IG_REVPROXY, WS_NAME, WS_HTTP2 FROM DOMAINS, "
        "SUBDOMAINS, IPGROUPS, WEBSERVERS WHERE D_CONTRACTID=:1 AND D_ENABLED=1 AND D_ID=SD_DOMAINID AND "
        "SD_SSL_WEBCONFIG > 0 AND SD_IPGROUPID=IG_ID AND IG_SERVICE=1 AND IG_SSL>0 AND IG_SERVERID=WS_ID ORDER BY "
        "WS_NAME, IG_NAME";
    for (const auto& g : groups(db, id, kGroups, true, true)) {
        auto s = db.prepare(
            "SELECT SD_ID, SD_HOST, D_NAME, SD_SSL_CERTID, SD_SSL_WEBCONFIG, SD_SSL_WEBDESTINATION, SD_SSL_HSTS, "
            "APP_NAME, APP_DOCROOT, SBS_PATH, WR_CODE, SSL_ID, SSL_KEY, SSL_CRT, SSL_CACHAIN, SSL_NAME, SSL_FILENAME "
            "FROM DOMAINS, "
            "SUBDOMAINS LEFT JOIN APPS ON (SD_SSL_WEBCONFIG=5 AND SD_SSL_WEBAPPID=APP_ID) LEFT JOIN SBSITES ON "
            "(SD_SSL_WEBCONFIG=7 AND SD_SSL_WEBAPPID=SBS_ID) LEFT JOIN WEBRUNTIMES ON (SD_PHPVERSIONID=WR_ID), "
            "SSLCERTS "
            "WHERE D_CONTRACTID=:1 AND D_ID=SD_DOMAINID AND SD_IPGROUPID=:2 AND SD_SSL_WEBCONFIG > 0 AND D_ENABLED=1 "
            "AND "
            "SD_SSL_CERTID=SSL_ID AND SSL_STATUS=2 AND SSL_KEY IS NOT NULL AND SSL_CRT IS NOT NULL ORDER BY SSL_NAME, "
            "SSL_ID, D_NAME, SD_HOST");
        uint64_t group = g.id;
        s->bindUInt64(&id);
        s->bindUInt64(&group);
        s->execute();
        nlohmann::json entry;
        uint64_t certificate = 0;
        while (DB::Row* row = s->fetchRow()) {
            const uint64_t cert = row->uint64("SSL_ID");
            if (entry.is_null() || cert != certificate) {
                if (!entry.is_null())
                    vhosts.push_back(std::move(entry));
                certificate = cert;
                entry = certificateEntry(g, row);
            }
            nlohmann::json& host = entry["domains"][hostName(row)];
            host = virtualHost(VhostSide::Tls, row->int64("SD_SSL_WEBCONFIG"), row, "SD_SSL_WEBDESTINATION",
                               "APP_NAME", "APP_DOCROOT", "SBS_PATH");
            // The web server sends it as the header's max-age, in seconds.
            if (!row->isNull("SD_SSL_HSTS") && row->uint64("SD_SSL_HSTS") > 0)
                host["hsts"] = row->uint64("SD_SSL_HSTS");
        }
        if (!entry.is_null())
            vhosts.push_back(std::move(entry));
    }
}

// The back-end program behind a reverse proxy serves the proxied hosts
// once more, on the loopback address and without TLS.
void backendHosts(DB::Connection& db, uint64_t id, nlohmann::json& vhosts)
{
    static const char* const kGroups =
        "SELECT DISTINCT SD_IPGROUPID, IG_NAME, WS_NAME FROM DOMAINS, SUBDOMAINS, IPGROUPS, WEBSERVERS WHERE "
        "D_CONTRACTID=:1 AND D_ENABLED=1 AND D_ID=SD_DOMAINID AND (SD_WEBCONFIG=1 OR SD_WEBCONFIG=5 OR SD_WEBCONFIG=7 "
        "OR SD_SSL_WEBCONFIG=1 OR SD_SSL_WEBCONFIG=5 OR SD_SSL_WEBCONFIG=7) AND SD_IPGROUPID=IG_ID AND IG_SERVICE=1 "
        "AND IG_SERVERID=WS_ID AND IG_REVPROXY > 0 ORDER BY WS_NAME, IG_NAME";
    for (const auto& g : groups(db, id, kGroups, false, false)) {
        nlohmann::json domains = nlohmann::json::object();
        auto s = db.prepare(
            "SELECT SD_HOST, D_NAME, SD_WEBCONFIG, SD_WEBDESTINATION, SD_SSL_WEBCONFIG, SD_SSL_WEBDESTINATION, "
            "APPS.APP_NAME, SSLAPPS.APP_NAME AS SSL_APP_NAME, APPS.APP_DOCROOT, SSLAPPS.APP_DOCROOT AS "
            "SSL_APP_DOCROOT, "
            "SBSITES.SBS_PATH, SSLSBS.SBS_PATH AS SSLSBS_PATH, WR_CODE FROM DOMAINS, SUBDOMAINS LEFT JOIN APPS ON "
            "(SD_WEBCONFIG=5 AND SD_WEBAPPID=APPS.APP_ID) LEFT JOIN APPS SSLAPPS ON (SD_SSL_WEBCONFIG=5 AND "
            "SD_SSL_WEBAPPID=SSLAPPS.APP_ID) LEFT JOIN SBSITES ON (SD_WEBCONFIG=7 AND SD_WEBAPPID=SBSITES.SBS_ID) LEFT "
            "JOIN SBSITES SSLSBS ON (SD_SSL_WEBCONFIG=7 AND SD_SSL_WEBAPPID=SSLSBS.SBS_ID) LEFT JOIN WEBRUNTIMES ON "
            "(SD_PHPVERSIONID=WR_ID) WHERE D_CONTRACTID=:1 AND D_ID=SD_DOMAINID AND SD_IPGROUPID=:2 AND (SD_WEBCONFIG "
            "> "
            "0 OR SD_SSL_WEBCONFIG > 0) AND D_ENABLED=1 ORDER BY D_NAME, SD_HOST");
        uint64_t group = g.id;
        s->bindUInt64(&id);
        s->bindUInt64(&group);
        s->execute();
        auto served = [](int64_t mode) { return mode == 1 || mode == 5 || mode == 7; };
        while (DB::Row* row = s->fetchRow()) {
            const int64_t tlsMode = row->int64("SD_SSL_WEBCONFIG"), plainMode = row->int64("SD_WEBCONFIG");
            if (served(tlsMode))
                domains[hostName(row)] = virtualHost(VhostSide::Backend, tlsMode, row, "SD_SSL_WEBDESTINATION",
                                                     "SSL_APP_NAME", "SSL_APP_DOCROOT", "SSLSBS_PATH");
            else if (served(plainMode))
                domains[hostName(row)] = virtualHost(VhostSide::Backend, plainMode, row, "SD_WEBDESTINATION",
                                                     "APP_NAME", "APP_DOCROOT", "SBS_PATH");
        }
        if (domains.empty())
            continue;
        vhosts.push_back({{"server", "apache"}, {"ssl", false}, {"domains", std::move(domains)}});
    }
}

// A directory whose logins are all gone is sent too, with no login: left
// out, it would be served open while the panel shows it protected.
void protectedPaths(DB::Connection& db, uint64_t id, nlohmann::json& doc)
{
    auto s = db.prepare("SELECT PP_ID, PP_PATH, PP_TITLE, PU_LOGIN FROM PWPATHS LEFT JOIN PWPATHUSERS ON "
                        "(PPU_PATHID=PP_ID) LEFT JOIN PWUSERS ON (PU_ID=PPU_USERID) WHERE PP_CONTRACTID=:1 AND "
                        "PP_UPDATE<>2 ORDER BY PP_ID");
    s->bindUInt64(&id);
    s->execute();
    nlohmann::json protect = nlohmann::json::object();
    uint64_t current = 0;
    std::string path;
    while (DB::Row* row = s->fetchRow()) {
        if (row->uint64("PP_ID") != current) {
            current = row->uint64("PP_ID");
            path = columnText(row, "PP_PATH");
            protect[path] = {{"title", columnText(row, "PP_TITLE")}, {"users", nlohmann::json::array()}};
        }
        if (!row->isNull("PU_LOGIN"))
            protect[path]["users"].push_back(columnText(row, "PU_LOGIN"));
    }
    if (!protect.empty())
        doc["pwprotect"] = std::move(protect);
}

// The default template's php.ini with the contract's own values in place;
// a variable listed for several PHP versions becomes an array.
void phpIni(DB::Connection& db, uint64_t id, nlohmann::json& doc)
{
    auto s = db.prepare("SELECT * FROM PHPVARS LEFT JOIN PHPSETTINGS ON (PV_ID=PS_PVID AND PS_CONTRACTID=:1) WHERE "
                        "PV_TEMPLATEID=1 ORDER BY PV_VARIABLE, PV_ORDER");
    s->bindUInt64(&id);
    s->execute();
    nlohmann::json ini = nlohmann::json::object();
    while (DB::Row* row = s->fetchRow()) {
        nlohmann::json setting = nlohmann::json::object();
        if (!phpSetting(row, setting))
            continue;
        auto& slot = ini[columnText(row, "PV_VARIABLE")];
        if (slot.is_array())
            slot.push_back(std::move(setting));
        else if (slot.is_object())
            slot = nlohmann::json::array({slot, std::move(setting)});
        else
            slot = std::move(setting);
    }
    if (!ini.empty())
        doc["phpini"] = std::move(ini);
}

// The customer's certificate files no host uses any more, for the web
// server to remove.
void unusedCertificates(DB::Connection& db, uint64_t customer, nlohmann::json& doc)
{
    auto s = db.prepare("SELECT SSL_ID, SSL_NAME, SSL_FILENAME, SD_ID FROM SSLCERTS LEFT JOIN SUBDOMAINS ON "
                        "(SSL_ID=SD_SSL_CERTID) WHERE (SSL_CUSTOMERID=:1 OR (SSL_OWNERID=:1 AND SSL_CUSTOMERID IS "
                        "NULL)) AND SD_ID IS NULL AND SSL_FILENAME IS NOT NULL");
    s->bindUInt64(&customer);
    s->execute();
    nlohmann::json gone = nlohmann::json::array();
    while (DB::Row* row = s->fetchRow())
        gone.push_back(columnText(row, "SSL_FILENAME"));
    if (!gone.empty())
        doc["ssl_del"] = std::move(gone);
}

} // namespace

nlohmann::json WebServerDocument::build(DB::Connection& db, uint64_t contractId)
{
    nlohmann::json doc;
    uint64_t customer = 0;
    if (!contractMembers(db, contractId, doc, customer))
        return nullptr;
    const std::optional<int64_t> php = allowances(db, contractId, doc);
    if (!php)
        return nullptr;
    nlohmann::json vhosts = nlohmann::json::array();
    plainHosts(db, contractId, vhosts);
    tlsHosts(db, contractId, vhosts);
    backendHosts(db, contractId, vhosts);
    doc["vhosts"] = vhosts.empty() ? nlohmann::json(nullptr) : std::move(vhosts);
    protectedPaths(db, contractId, doc);
    if (*php > 0)
        phpIni(db, contractId, doc);
    unusedCertificates(db, customer, doc);
    return doc;
}

void WebServerDocument::send(uint64_t serverId, DB::Connection& db, uint64_t id, uint32_t taskId)
{
    {
        // A refusal of an earlier document no longer tells how this one
        // fares: the contract waits again.
        auto s = db.prepare("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=COALESCE(HC_UPDATESTATUS, 0)+1, "
                            "HC_STATUSMSG=NULL WHERE HC_ID=:1");
        s->bindUInt64(&id);
        s->execute();
    }
    nlohmann::json doc = build(db, id);
    if (doc.is_null())
        return;
    QvcpPacket packet("QV.web.vhostConfig", doc, 1);
    if (taskId)
        packet.setTaskId(taskId);
    if (!AgentOutbox::offer(serverId, packet))
        return;
    auto s = db.prepare("UPDATE HOSTINGCONTRACTS SET HC_REFRESHCFG=NULL WHERE HC_ID=:1");
    s->bindUInt64(&id);
    s->execute();
}

void WebServerDocument::disable(uint64_t serverId, DB::Connection& db, uint64_t id, uint32_t taskId)
{
    std::string name;
    {
        auto s = db.prepare("SELECT HC_NAME FROM HOSTINGCONTRACTS WHERE HC_ID=:1");
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row || row->isNull("HC_NAME"))
            return;
        name = row->string("HC_NAME");
    }
    QvcpPacket packet("QV.web.disableVhostConfig", nlohmann::json{{"name", name}}, 1);
    if (taskId)
        packet.setTaskId(taskId);
    AgentOutbox::offer(serverId, packet);
}

namespace {

// The contract keeps the agent's refusal of its configuration, so that its
// pages show why it still waits; it stays pending and goes out again at
// the agent's next login. A refusal of a document older than the last one
// sent is left alone: the newer one's answer is still to come.
void refused(DB::Connection& db, uint64_t serverId, const std::string& name, const nlohmann::json& data)
{
    const std::string text = ServiceRoles::refusalText(data, "Configuration failed.");
    auto it = data.find("updatestatus");
    const bool counted = it != data.end() && it->is_number_integer();
    std::string sql = "UPDATE HOSTINGCONTRACTS SET HC_STATUSMSG=:1 WHERE HC_SERVERID=:2 AND HC_NAME=:3";
    if (counted)
        sql += " AND HC_UPDATESTATUS<=:4";
    auto s = db.prepare(sql.c_str());
    s->bindString(text.c_str());
    s->bindUInt64(&serverId);
    s->bindString(name.c_str());
    int64_t seen = counted ? it->get<int64_t>() : 0;
    if (counted)
        s->bindInt64(&seen);
    s->execute();
    // A refusal is told as a success is: the contract's page shows it.
    auto c = db.prepare("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_SERVERID=:1 AND HC_NAME=:2");
    c->bindUInt64(&serverId);
    c->bindString(name.c_str());
    c->execute();
    if (DB::Row* row = c->fetchRow())
        AnsweredWork::booked(db, row->uint64("HC_ID"));
}

} // namespace

void WebServerDocument::booked(DB::Connection& db, uint64_t serverId, const nlohmann::json& data)
{
    if (data.is_null() || data.empty()) {
        Log::log(Log::ERR, 0, nullptr, 0, "QV.web.vhostConfig.status without JSON data");
        return;
    }
    auto text = [&data](const char* key) {
        auto it = data.find(key);
        return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string server = text("server"), name = text("name");
    std::string msg = text("msg");
    const bool ok = data.at("status").get<bool>();
    if (ok && msg.empty())
        msg = "Configuration ok.";
    // One transaction: the contract's word written back is worked out from
    // the one read, under the row's lock, so that a lock or pending mark of
    // another service committed meanwhile stays.
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    if (ok) {
        uint64_t id = 0, customer = 0, locked = 0;
        {
            auto s =
                db.prepare("SELECT HC_ID, HC_CUSTOMERID, HC_LOCKED_V3 FROM HOSTINGCONTRACTS WHERE HC_SERVERID=:1 AND "
                           "HC_NAME=:2 FOR UPDATE");
            s->bindUInt64(&serverId);
            s->bindString(name.c_str());
            s->execute();
            if (DB::Row* row = s->fetchRow()) {
                id = row->uint64("HC_ID");
                customer = row->uint64("HC_CUSTOMERID");
                locked = row->uint64("HC_LOCKED_V3");
            }
        }
        if (!id) {
            Log::logf(Log::DEBUG, 0, nullptr, 0, "SUBSCRIPTION '%.64s' NOT FOUND!?", name.c_str());
        } else {
            auto it = data.find("updatestatus");
            if (it != data.end() && !it->is_null()) {
                int64_t seen = JsonInput::integer<int64_t>(*it);
                auto s = db.prepare("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=0, HC_STATUSMSG=NULL WHERE HC_ID=:1 "
                                    "AND HC_UPDATESTATUS<=:2");
                s->bindUInt64(&id);
                s->bindInt64(&seen);
                s->execute();
            } else {
                auto s = db.prepare("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=0, HC_STATUSMSG=NULL WHERE HC_ID=:1");
                s->bindUInt64(&id);
                s->execute();
            }
            if (ContractStatus status(locked); status.pending(ContractStatus::Service::Webspace)) {
                status.clearPending(ContractStatus::Service::Webspace);
                uint64_t rest = status.word();
                auto s = db.prepare("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=:1 WHERE HC_ID=:2");
                s->bindUInt64(&rest);
                s->bindUInt64(&id);
                s->execute();
            }
            std::vector<uint64_t> gone;
            {
                auto s =
                    db.prepare("SELECT SSL_ID, SSL_NAME FROM SSLCERTS LEFT JOIN SUBDOMAINS ON (SSL_ID=SD_SSL_CERTID) "
                               "WHERE (SSL_CUSTOMERID=:1 OR (SSL_OWNERID=:1 AND SSL_CUSTOMERID IS NULL)) AND SD_ID "
                               "IS NULL AND SSL_FILENAME IS NOT NULL AND SSL_STATUS=4");
                s->bindUInt64(&customer);
                s->execute();
                while (DB::Row* row = s->fetchRow())
                    gone.push_back(row->uint64("SSL_ID"));
            }
            for (uint64_t cert : gone) {
                auto s = db.prepare("DELETE FROM SSLCERTS WHERE SSL_ID=:1");
                s->bindUInt64(&cert);
                s->execute();
            }
            AnsweredWork::booked(db, id);
        }
    }
    if (!ok)
        refused(db, serverId, name, data);
    if (!server.empty()) {
        uint32_t wsStatus = ok ? 3 : 4;
        auto s = db.prepare("UPDATE WEBSERVERS SET WS_STATUS=:1, WS_STATUSMSG=:2 WHERE WS_SERVERID=:3 AND WS_NAME=:4");
        s->bindUInt32(&wsStatus);
        s->bindString(msg.c_str());
        s->bindUInt64(&serverId);
        s->bindString(server.c_str());
        s->execute();
    }
    tx.commit();
}

void WebServerDocument::booked(QvcpRequest& request, nlohmann::json& data)
{
    if (data.is_null() || data.empty()) {
        Log::log(Log::ERR, 0, nullptr, 0, "QV.web.vhostConfig.status without JSON data");
        return;
    }
    uint64_t serverId = Server::get(request)->getId();
    DB::Connection db = DbPool::getConnection();
    booked(db, serverId, data);
    // A certificate order of a host waits until its web server serves it,
    // which this answer may just have reported.
    if (data.value("status", false))
        TlsJob::wakeDriver();
}

void WebServerDocument::sendAfterCommit(ContractSends& sends, DB::Connection& db, uint64_t serverId,
                                        uint64_t contractId)
{
    if (serverId == 0 || contractId == 0)
        return;
    // The contract's key: its pending check stands for this document too.
    const std::string key = "contract " + std::to_string(contractId);
    if (sends.has(ContractSends::Step::WebConfig, key))
        return;
    {
        auto s =
            db.prepare("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=COALESCE(HC_UPDATESTATUS, 0)+1 WHERE HC_ID=:1");
        s->bindUInt64(&contractId);
        s->execute();
    }
    sends.offer(ContractSends::Step::WebConfig, key, serverId, [serverId, contractId](Server&, DB::Connection& conn) {
        send(serverId, conn, contractId, 0);
    });
}

} // namespace Objects
