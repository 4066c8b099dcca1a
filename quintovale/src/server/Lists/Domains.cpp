#include "server/Lists/Domains.h"

#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Hosts/Subdomain.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/TableQuery.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include <memory>

namespace Lists {

const std::vector<std::string> Domains::showOptions{"customers", "short", "subdomains", "subdomainList"};
const std::vector<std::string> Domains::sortOptions{"domain", "punycode", "account", "dnsTemplate"};
const std::map<std::string, const char*> Domains::filterOptions{
    {"account", "(?is)(?=^.{1,32}$)^[0-9]*[a-z_-][a-z0-9_-]*$"},
    {"flag", "^web|mail$"},
};

Domains::Domains(DB::Connection& connection, const AuthSession* s, const TableQuery& q, std::string cn)
    : List(connection, s, q), customerNumber(std::move(cn))
{
    // Refused as the client's mistake, not as a fault of the panel.
    if (q.show("customers") && !customerNumber.empty())
        throw Http::exception(Http::BAD_REQUEST,
                              I18n::gettext(session->getLanguage(), "Option 'customers' not supported here"));
    reachBelow(q);
    shortForm = q.show("short");
    showSubdomains = q.show("subdomains");
    showSubdomainList = q.show("subdomainList");
    if (!q.filter("account").empty())
        accountFilter = q.filter("account");
    if (!q.filter("flag").empty())
        flagFilter = q.filter("flag");
}

std::string Domains::scopeFrom(Binds& binds) const
{
    if (!customerNumber.empty()) {
        binds.add(customerId);
        binds.add(customerNumber);
        return " FROM CUSTOMERS C1, CUSTOMERS C2, ";
    }
    if (below) {
        belowScope = ownOrBelowScope(binds, Rights::HOSTING_CONTRACT, Permissions::OBJ_HOSTINGCONTRACT);
        return " FROM ";
    }
    return std::string(" FROM ") + permissionScope(binds, Rights::HOSTING_CONTRACT, Permissions::OBJ_HOSTINGCONTRACT)
        + " , ";
}

std::string Domains::whereSql(Binds& binds, const char* zoneJoin) const
{
    std::string sql;
    if (!customerNumber.empty())
        sql = " WHERE C1.CUST_ID=:1 AND C2.CUST_IDLEFT > C1.CUST_IDLEFT AND C2.CUST_IDRIGHT < C1.CUST_IDRIGHT AND "
              "C2.CUST_IDLEVEL = C1.CUST_IDLEVEL+1 AND C2.CUST_CID=:2 AND C2.CUST_ID=HC_CUSTOMERID AND "
              "HC_ID=DOMAINS.D_CONTRACTID";
    else if (below)
        sql = " WHERE (" + belowScope + zoneJoin;
    else
        sql = std::string(" WHERE ((PERM.CP_OBJECTID = HC_ID)") + zoneJoin;
    sql += " AND HC_DELETED=0";
    if (!accountFilter.empty()) {
        sql += " AND HC_NAME=:" + std::to_string(binds.next());
        binds.add(accountFilter);
    }
    if (withHosts()) {
        if (flagFilter == "mail")
            sql += " AND SD_MAILSERVERID IS NOT NULL";
        else if (flagFilter == "web")
            sql += " AND (SD_WEBCONFIG > 0 OR SD_SSL_WEBCONFIG > 0)";
    }
    if (!searchPattern.empty()) {
        const std::string n = std::to_string(binds.next());
        binds.add(searchPattern);
        sql += " AND (D_NAME LIKE :" + n + " OR D_NAME_IDN LIKE :" + n + " OR HC_NAME LIKE :" + n;
        if (below)
            sql += std::string(" OR ") + customerNumberColumn() + " LIKE :" + n;
        // With hosts a zone is also found by a full host name.
        if (withHosts())
            sql += " OR SD_HOST LIKE :" + n + " OR SD_HOST_IDN LIKE :" + n +
                   " OR (SD_HOST <> '' AND (SD_HOST || '.' || D_NAME LIKE :" + n + " OR SD_HOST_IDN || '.' || D_NAME LIKE :" +
                   n + "))";
        sql += ")";
    }
    return sql;
}

uint32_t Domains::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    Binds binds;
    std::string sql = showSubdomainList ? "SELECT COUNT(*) AS ROWCOUNT" : "SELECT COUNT(DISTINCT D_ID) AS ROWCOUNT";
    sql += scopeFrom(binds) + "HOSTINGCONTRACTS, DOMAINS";
    if (withHosts())
        sql += " LEFT JOIN SUBDOMAINS ON (D_ID=SD_DOMAINID AND SD_INTERNAL=0)";
    sql += whereSql(binds, ") AND HC_ID=DOMAINS.D_CONTRACTID");
    return runCount(connection, sql, binds, "Got no domain count");
}

std::string Domains::orderBy() const
{
    std::string sql;
    if (sort == "punycode")
        sql = sortDesc ? "D_NAME DESC, D_ID" : "D_NAME, D_ID";
    else if (sort == "account")
        sql = sortDesc ? "HC_NAME DESC, D_NAME_IDN DESC, D_ID" : "HC_NAME, D_NAME_IDN, D_ID";
    else if (sort == "dnsTemplate")
        sql = sortDesc ? "DT_NAME DESC, D_NAME_IDN DESC, D_ID" : "DT_NAME, D_NAME_IDN, D_ID";
    else
        sql = sortDesc ? "D_NAME_IDN DESC, D_ID" : "D_NAME_IDN, D_ID";
    // A zone's rows stay together: every order ends with D_ID before the
    // host, which the walk below relies on.
    if (withHosts())
        sql += sort == "punycode" ? ", SD_HOST" : ", SD_HOST_IDN";
    return sql;
}

nlohmann::json Domains::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    if (knownEmpty())
        return out;
    Binds binds;
    std::string sql = "SELECT HC_NAME, DOMAINS.*, DT_ID, DT_NAME, DT_RRTTL";
    if (withHosts())
        sql += ", SUBDOMAINS.*, WEBRUNTIMES.*, COUNT(DD_ID) AS DDCOUNT, (SELECT DD_DATA1 FROM DOMAINDATA WHERE "
               "SD_DOMAINID=DD_DOMAINID AND SD_HOST=DD_HOST AND DD_TYPE=16 AND DD_DATA1 LIKE 'v=spf1%' LIMIT 0,1) AS SPF, "
               "APPS.APP_NAME, APPREPO.AR_NAME, SSL_APPS.APP_NAME AS SSL_APP_NAME, SSL_APPREPO.AR_NAME AS SSL_AR_NAME, "
               "SBSITES.SBS_DOMAIN AS SBS_DOMAIN, SSL_SBSITES.SBS_DOMAIN AS SSL_SBS_DOMAIN, HC_SERVERID";
    else
        sql += ", (SELECT COUNT(*) FROM SUBDOMAINS, DOMAINDATA WHERE SD_DOMAINID=D_ID AND DD_DOMAINID=D_ID AND "
               "SD_INTERNAL=0 AND SD_HOST=DD_HOST AND (SD_MAILSERVERID IS NULL OR DD_DATA1 NOT LIKE 'v=spf1 %')) AS "
               "DDCOUNT, (SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_DOMAINID=D_ID AND SD_MAILSERVERID > 0) AS MAILCOUNT, "
               "(SELECT COUNT(*) FROM SUBDOMAINS WHERE SD_DOMAINID=D_ID AND SD_IPGROUPID > 0) AS WEBCOUNT";
    if (below)
        sql += ", HC_CUSTOMERID";
    // The contracts and zones in parentheses: the left joins bind to them.
    sql += scopeFrom(binds) + "(HOSTINGCONTRACTS, DOMAINS)";
    if (withHosts())
        sql += " LEFT JOIN SUBDOMAINS ON (D_ID=SD_DOMAINID AND SD_INTERNAL=0)"
               " LEFT JOIN WEBRUNTIMES ON (SD_PHPVERSIONID=WR_ID OR (SD_PHPVERSIONID IS NULL AND WR_SERVERID=HC_SERVERID "
               "AND WR_LANGUAGE=1 AND WR_FOUND=1 AND WR_PRIO=0))"
               " LEFT JOIN APPS ON (SD_WEBCONFIG=5 AND SD_WEBAPPID=APPS.APP_ID)"
               " LEFT JOIN APPREPO ON (APPS.APP_APPID=APPREPO.AR_ID)"
               " LEFT JOIN APPS AS SSL_APPS ON (SD_SSL_WEBCONFIG=5 AND SD_SSL_WEBAPPID=SSL_APPS.APP_ID)"
               " LEFT JOIN APPREPO AS SSL_APPREPO ON (SSL_APPS.APP_APPID=SSL_APPREPO.AR_ID)"
               // The site-builder sites, which the host reads its target from.
               " LEFT JOIN SBSITES ON (SD_WEBCONFIG=7 AND SD_WEBAPPID=SBSITES.SBS_ID)"
               " LEFT JOIN SBSITES AS SSL_SBSITES ON (SD_SSL_WEBCONFIG=7 AND SD_SSL_WEBAPPID=SSL_SBSITES.SBS_ID)"
               " LEFT JOIN DOMAINDATA ON (D_ID=DD_DOMAINID AND SD_HOST=DD_HOST)";
    sql += " LEFT JOIN DNSTEMPLATES ON (D_DNSSETID=DT_ID)";
    sql += whereSql(binds, ") AND HC_ID = DOMAINS.D_CONTRACTID");
    if (withHosts())
        sql += " GROUP BY D_ID, SD_ID";
    sql += " ORDER BY " + orderBy();
    sql += limitSql(binds);

    auto st = connection.prepare(sql.c_str());
    binds.bind(*st);
    st->execute();
    const std::string& lang = session->getLanguage();
    std::unique_ptr<Objects::Domain> domain;
    uint64_t lastId = 0;
    bool first = true;
    while (DB::Row* row = st->fetchRow()) {
        const uint64_t owner = below ? row->uint64("HC_CUSTOMERID") : customerId;
        const uint64_t id = row->uint64("D_ID");
        if (first || id != lastId) {
            first = false;
            lastId = id;
            domain = std::make_unique<Objects::Domain>(connection, row, lang);
            if (!showSubdomainList) {
                nlohmann::json entry = *domain;
                nlohmann::json& flags = entry["flags"];
                if (!flags.is_array())
                    flags = nlohmann::json::array();
                const auto counted = [row](const char* column) {
                    return !row->isNull(column) && row->uint64(column) > 0;
                };
                if (counted("DDCOUNT"))
                    flags.push_back("dns");
                if (!withHosts()) {
                    if (counted("WEBCOUNT"))
                        flags.push_back("web");
                    if (counted("MAILCOUNT"))
                        flags.push_back("mail");
                }
                if (showSubdomains)
                    entry["subdomains"] = nlohmann::json::array();
                noteCustomer(out.size(), owner);
                out.push_back(std::move(entry));
            }
        }
        if (!withHosts() || row->isNull("SD_ID"))
            continue;
        Objects::Subdomain host(connection, *domain, row, lang);
        nlohmann::json entry;
        if (shortForm) {
            entry = {{"host", host.getHost()}};
            if (host.getHostPunycode() != host.getHost())
                entry["hostPunycode"] = host.getHostPunycode();
        } else {
            entry = host;
        }
        if (!showSubdomainList) {
            out.back()["subdomains"].push_back(std::move(entry));
            continue;
        }
        noteCustomer(out.size(), owner);
        if (entry.contains("punycode")) {
            entry["hostPunycode"] = entry["punycode"];
            entry.erase("punycode");
        }
        entry["account"] = row->string("HC_NAME");
        entry["domain"] = domain->getNameIdn();
        if (domain->getName() != domain->getNameIdn())
            entry["punycode"] = domain->getName();
        nlohmann::json& flags = entry["flags"];
        if (!flags.is_array())
            flags = nlohmann::json::array();
        for (const std::string& f : domain->getFlags())
            flags.push_back(f);
        out.push_back(std::move(entry));
    }
    st.reset();
    markBelow(connection, out);
    return out;
}

} // namespace Lists
