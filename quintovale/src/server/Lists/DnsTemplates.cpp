#include "server/Lists/DnsTemplates.h"

#include "server/Objects/Dns/DnsTemplate.h"
#include "server/Objects/Dns/ExtDnsServer.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/TableQuery.h"

#include <nlohmann/json.hpp>

namespace Lists {

namespace {

// A template is found by its own name or by the name of any of its name
// servers.
const std::vector<std::string> kTemplateSearch = {"DT_NAME",     "DT_PRINAME",  "DT_SEC1NAME",
                                                  "DT_SEC2NAME", "DT_SEC3NAME", "DT_SEC4NAME"};

const char* const kExtServerCounts =
    "(SELECT COUNT(DT_ID) FROM DNSTEMPLATES WHERE (DT_SEC1TYPE=1 AND DT_SEC1SRV=ENS_ID) OR (DT_SEC2TYPE=1 AND "
    "DT_SEC2SRV=ENS_ID) OR (DT_SEC3TYPE=1 AND DT_SEC3SRV=ENS_ID) OR (DT_SEC4TYPE=1 AND DT_SEC4SRV=ENS_ID)) AS "
    "TMPLCOUNT, (SELECT COUNT(D_ID) FROM DNSTEMPLATES, DOMAINS WHERE DT_ID=D_DNSSETID AND ((DT_SEC1TYPE=1 AND "
    "DT_SEC1SRV=ENS_ID) OR (DT_SEC2TYPE=1 AND DT_SEC2SRV=ENS_ID) OR (DT_SEC3TYPE=1 AND DT_SEC3SRV=ENS_ID) OR "
    "(DT_SEC4TYPE=1 AND DT_SEC4SRV=ENS_ID))) AS ZONECOUNT";

} // namespace

const std::vector<std::string> DnsTemplates::showOptions;
const std::vector<std::string> DnsTemplates::sortOptions = {"name", "domainCount"};
const std::map<std::string, const char*> DnsTemplates::filterOptions;

const std::vector<std::string> ExtDnsServers::showOptions;
const std::vector<std::string> ExtDnsServers::sortOptions = {"name"};
const std::map<std::string, const char*> ExtDnsServers::filterOptions;

DnsTemplates::DnsTemplates(DB::Connection& connection, const AuthSession* s, const TableQuery& q)
    : List(connection, s, q)
{
}

uint32_t DnsTemplates::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    Binds binds;
    binds.add(customerId);
    std::string sql = "SELECT COUNT(DT_ID) AS ROWCOUNT FROM DNSTEMPLATES WHERE DT_CUSTOMERID=:1";
    sql += searchSql(binds, kTemplateSearch);
    return runCount(connection, sql, binds, "Got no DNS template count");
}

nlohmann::json DnsTemplates::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    if (knownEmpty())
        return out;
    Binds binds;
    binds.add(customerId);
    std::string sql = "SELECT DNSTEMPLATES.*, COUNT(D_ID) AS DOMAINCOUNT FROM DNSTEMPLATES LEFT JOIN DOMAINS ON "
                      "D_DNSSETID=DT_ID WHERE DT_CUSTOMERID=:1";
    sql += searchSql(binds, kTemplateSearch);
    sql += " GROUP BY DT_ID ORDER BY ";
    if (sort == "domainCount")
        sql += sortDesc ? "DOMAINCOUNT DESC, DT_NAME DESC" : "DOMAINCOUNT, DT_NAME";
    else
        sql += sortDesc ? "DT_NAME DESC" : "DT_NAME";
    sql += limitSql(binds);
    auto st = connection.prepare(sql.c_str());
    binds.bind(*st);
    st->execute();
    while (DB::Row* row = st->fetchRow())
        out.push_back(static_cast<nlohmann::json>(Objects::DnsTemplate(connection, row, session->getLanguage(),
                                                                        Objects::DnsTemplate::GoneServer::ShowByName)));
    return out;
}

uint32_t ExtDnsServers::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    Binds binds;
    binds.add(customerId);
    std::string sql = "SELECT COUNT(ENS_ID) AS ROWCOUNT FROM EXTNAMESERVERS WHERE ENS_CUSTOMERID=:1";
    sql += searchSql(binds, {"ENS_NAME"});
    return runCount(connection, sql, binds, "Got no external DNS servers count");
}

nlohmann::json ExtDnsServers::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    if (knownEmpty())
        return out;
    Binds binds;
    binds.add(customerId);
    std::string sql = std::string("SELECT EXTNAMESERVERS.*, ") + kExtServerCounts +
                      " FROM EXTNAMESERVERS WHERE ENS_CUSTOMERID=:1";
    sql += searchSql(binds, {"ENS_NAME"});
    sql += sortDesc ? " ORDER BY ENS_NAME DESC" : " ORDER BY ENS_NAME";
    sql += limitSql(binds);
    auto st = connection.prepare(sql.c_str());
    binds.bind(*st);
    st->execute();
    while (DB::Row* row = st->fetchRow())
        out.push_back(static_cast<nlohmann::json>(Objects::ExtDnsServer(row, session->getLanguage())));
    return out;
}

} // namespace Lists
