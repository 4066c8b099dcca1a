/*
 * Two lists over one server: its web runtimes and its IP addresses. Both constructors pass the
 * request's variables through permittedServer, which throws unless the caller may use the named
 * server, so a constructed list holds the id of a permitted one. count and query then bind that id
 * as :1 and need no permission scope in their SQL. After it come the search pattern, if there is
 * one, and the page limits, in the order the text is put together.
 */
#include "server/Lists/ServerWeb.h"

#include "server/Objects/Servers/IpAddress.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Web/WebRuntime.h"
#include "server/Session/AuthSession.h"

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <nlohmann/json.hpp>

namespace Lists {

namespace {

// Builds the ORDER BY from fixed column names: the requested key is only looked up, never copied
// into the SQL, and an unknown or empty key leaves the fallback alone. The fallback also follows a
// known key to order rows that tie on it. For runtimes, "code" ascending gives " ORDER BY WR_CODE,
// WR_PRIO, WR_VERSION".
std::string webListOrder(const std::map<std::string, std::string>& columns, const std::string& key, bool desc,
    const std::string& fallback)
{
    const std::string d = desc ? " DESC" : "";
    auto it = columns.find(key);
    if (it == columns.end())
        return " ORDER BY " + fallback + d;
    return " ORDER BY " + it->second + d + ", " + fallback + d;
}

} // namespace

// Dereferences the session without a test of its own; the list constructors call it after the List
// base, which has already thrown on a null session.
std::shared_ptr<Objects::Server> permittedServer(DB::Connection& connection, const AuthSession* session,
    const std::map<std::string, std::string>& vars)
{
    auto it = vars.find("server");
    const std::string& language = session->getLanguage();
    if (it == vars.end())
        throw Http::exception(Http::NOT_FOUND, I18n::gettext(language, "Object not found or not authorised for it"));
    // Loaded before the permission check because the request names a host id, while the right is
    // held on the server's numeric id.
    auto server = Objects::Server::get(connection, it->second, language);
    // As a missing server answers: which host ids exist is not the
    // caller's to learn.
    if (!session->hasObjectPermission(connection, Rights::SERVER_USE, Permissions::OBJ_SERVER,
                                      static_cast<uint32_t>(server->getId())))
        throw basic_Object::NotFoundException(language, "Server", it->second);
    return server;
}

const std::vector<std::string> WebRuntimes::showOptions;
const std::vector<std::string> WebRuntimes::sortOptions{"code", "prio", "version"};
const std::map<std::string, const char*> WebRuntimes::filterOptions;

WebRuntimes::WebRuntimes(DB::Connection& connection, const AuthSession* s, const TableQuery& query,
    const std::map<std::string, std::string>& vars)
    : List(connection, s, query), _serverId(static_cast<uint32_t>(permittedServer(connection, s, vars)->getId()))
{
}

uint32_t WebRuntimes::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    Binds binds;
    binds.add(_serverId);
    // Runtimes not marked found are left out of the count; the statement in query has to select by
    // the same condition, or the count and the pages disagree.
    std::string sql = "SELECT COUNT(*) AS ROWCOUNT FROM WEBRUNTIMES WHERE WR_SERVERID=:1 AND WR_FOUND=1";
    sql += searchSql(binds, {"WR_CODE", "WR_VERSION"});
    return runCount(connection, sql, binds, "Got no database result");
}

nlohmann::json WebRuntimes::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    if (knownEmpty())
        return out;
    Binds binds;
    binds.add(_serverId);
    // The object's own statement is continued here with " AND (...)", ORDER BY and LIMIT, so it
    // must end within its WHERE clause and take the server id as :1.
    std::string sql = Objects::WebRuntime::kQuery;
    sql += searchSql(binds, {"WR_CODE", "WR_VERSION"});
    sql += webListOrder({{"code", "WR_CODE"}, {"prio", "WR_PRIO"}, {"version", "WR_VERSION"}}, sort, sortDesc,
        "WR_PRIO, WR_VERSION");
    sql += limitSql(binds);
    auto st = connection.prepare(sql.c_str());
    binds.bind(*st);
    st->execute();
    while (DB::Row* row = st->fetchRow())
        out.push_back(static_cast<nlohmann::json>(Objects::WebRuntime(row, session->getLanguage())));
    return out;
}

const std::vector<std::string> IpAddresses::showOptions;
const std::vector<std::string> IpAddresses::sortOptions{"address", "version"};
const std::map<std::string, const char*> IpAddresses::filterOptions;

IpAddresses::IpAddresses(DB::Connection& connection, const AuthSession* s, const TableQuery& query,
    const std::map<std::string, std::string>& vars)
    : List(connection, s, query), _serverId(static_cast<uint32_t>(permittedServer(connection, s, vars)->getId()))
{
}

uint32_t IpAddresses::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    Binds binds;
    binds.add(_serverId);
    std::string sql = "SELECT COUNT(*) AS ROWCOUNT FROM IPS WHERE IP_SERVERID=:1";
    sql += searchSql(binds, {"IP_ADDRESS", "IP_NAT"});
    return runCount(connection, sql, binds, "Got no database result");
}

nlohmann::json IpAddresses::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    // Applies only once count has run on this same object; before that the statement is executed
    // even if it finds nothing.
    if (knownEmpty())
        return out;
    Binds binds;
    binds.add(_serverId);
    // The left join keeps an address that has no matching interface, with IF_NAME null. count does
    // without the join, which gives the same number as long as IF_ID is unique.
    std::string sql = "SELECT IPS.*, IF_NAME FROM IPS LEFT JOIN INTERFACES ON (IP_INTERFACEID=IF_ID) WHERE "
                      "IP_SERVERID=:1";
    sql += searchSql(binds, {"IP_ADDRESS", "IP_NAT"});
    sql += webListOrder({{"address", "IP_ADDRESS"}, {"version", "IP_VERSION"}}, sort, sortDesc, "IP_VERSION, IP_ADDRESS");
    sql += limitSql(binds);
    auto st = connection.prepare(sql.c_str());
    binds.bind(*st);
    st->execute();
    while (DB::Row* row = st->fetchRow())
        out.push_back(static_cast<nlohmann::json>(Objects::IpAddress(row, session->getLanguage())));
    return out;
}

} // namespace Lists
