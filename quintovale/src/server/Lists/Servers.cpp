/*
 * Lists the servers on which both the acting customer and the acting user hold the server right,
 * with figures on addresses, accounts and managed services. count and query each start from the
 * permission scope, which takes :1 to :5, so it must be added to empty binds before the search and
 * the limits. Both keep a server with several addresses from being counted or listed more than
 * once, count by DISTINCT and query by a subselect.
 */
#include "server/Lists/Servers.h"

#include "server/Objects/Servers/Server.h"
#include "server/Session/AuthSession.h"

#include <nlohmann/json.hpp>

namespace Lists {

const std::vector<std::string> Servers::showOptions;
const std::vector<std::string> Servers::sortOptions{"accounts", "connected", "description",
                                                    "distribution", "hostname", "id"};
const std::map<std::string, const char*> Servers::filterOptions;

namespace {

// IP_ADDRESS belongs to IPS, not SERVERS, so a statement that searches these columns has to join
// IPS.
const std::vector<std::string> kSearched{"SRV_HOSTID", "SRV_OSNAME", "SRV_OSRELEASE", "SRV_DISTNAME",
                                         "SRV_DISTVERSION", "SRV_DISTDESCRIPTION", "SRV_HOSTNAME",
                                         "SRV_DESCRIPTION", "IP_ADDRESS"};

// "id" has no entry in the map and gets the host id order through the fallback. For other keys the
// host id breaks ties in the same direction: "connected" descending gives " ORDER BY SRV_CONNECTTS
// DESC, SRV_HOSTID DESC".
std::string serversOrderBy(const std::string& key, bool desc)
{
    static const std::map<std::string, std::string> first{
        {"accounts", "ACCOUNTS"}, {"connected", "SRV_CONNECTTS"}, {"description", "SRV_DESCRIPTION"},
        {"distribution", "SRV_DISTDESCRIPTION"}, {"hostname", "SRV_HOSTNAME"}};
    const std::string d = desc ? " DESC" : "";
    auto it = first.find(key);
    if (it == first.end())
        return " ORDER BY SRV_HOSTID" + d;
    return " ORDER BY " + it->second + d + ", SRV_HOSTID" + d;
}

} // namespace

uint32_t Servers::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    Binds binds;
    // The join yields one row per present address, so a server with three would count three times
    // without DISTINCT. Being a left join, it still counts a server that has none.
    std::string sql = "SELECT COUNT(DISTINCT SRV_ID) AS ROWCOUNT FROM "
        + permissionScope(binds, Rights::SERVER_USE, Permissions::OBJ_SERVER)
        + " , SERVERS LEFT JOIN IPS ON (SRV_ID=IP_SERVERID AND IP_FOUND=1) WHERE PERM.CP_OBJECTID = SRV_ID";
    sql += searchSql(binds, kSearched);
    return runCount(connection, sql, binds, "Got no database result");
}

nlohmann::json Servers::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    if (knownEmpty())
        return out;
    Binds binds;
    // The figures are subselects rather than joins, so they don't multiply the server rows. A
    // contract that uses the server for both mail and databases counts once in ACCOUNTS.
    std::string sql =
        "SELECT SERVERS.*, "
        "(SELECT COUNT(*) FROM IPS WHERE SRV_ID=IPS.IP_SERVERID AND IP_VERSION=4 AND IP_FOUND=1) AS V4COUNT, "
        "(SELECT COUNT(*) FROM IPS WHERE SRV_ID=IPS.IP_SERVERID AND IP_VERSION=6 AND IP_FOUND=1) AS V6COUNT, "
        "(SELECT COUNT(DISTINCT HC_ID) FROM HOSTINGCONTRACTS WHERE SRV_ID=HC_SERVERID OR SRV_ID=HC_MAILSERVERID OR "
        "SRV_ID=HC_DBSERVERID) AS ACCOUNTS, "
        "(SELECT COUNT(WS_ID) FROM WEBSERVERS WHERE SRV_ID=WS_SERVERID AND WS_MANAGED=1) AS WEBSVC, "
        "(SELECT COUNT(MS_ID) FROM MAILSERVERS WHERE SRV_ID=MS_SERVERID AND MS_MANAGED=1) AS MAILSVC, "
        "(SELECT COUNT(DBS_ID) FROM DBSERVERS WHERE SRV_ID=DBS_SERVERID AND DBS_MANAGED=1) AS DBSVC, "
        "(SELECT COUNT(NS_ID) FROM NAMESERVERS WHERE SRV_ID=NS_SERVERID AND NS_MANAGED=1) AS NSSVC FROM "
        + permissionScope(binds, Rights::SERVER_USE, Permissions::OBJ_SERVER)
        + " , SERVERS WHERE PERM.CP_OBJECTID=SRV_ID";
    // A search may match any present address: the servers it finds by one
    // are selected by id, so that each comes once whatever its addresses.
    if (!searchPattern.empty()) {
        // The pattern becomes :6, after the scope's five, and the limits then take :7 and :8;
        // without a search they take :6 and :7. The condition starts with " AND", hence the 1=1 in
        // front of it.
        std::string cond = searchSql(binds, kSearched);
        sql += " AND SRV_ID IN (SELECT SRV_ID FROM SERVERS LEFT JOIN IPS ON (SRV_ID=IP_SERVERID AND IP_FOUND=1) "
               "WHERE 1=1" + cond + ")";
    }
    sql += serversOrderBy(sort.empty() ? "id" : sort, sortDesc);
    sql += limitSql(binds);
    auto st = connection.prepare(sql.c_str());
    binds.bind(*st);
    st->execute();
    while (DB::Row* row = st->fetchRow())
        out.push_back(nlohmann::json(*Objects::Server::get(row, "en")));
    return out;
}

} // namespace Lists
