#include "server/Lists/DbServers.h"

#include "server/Lists/ServerWeb.h"
#include "server/Objects/Db/DbServer.h"
#include "server/Objects/Servers/Server.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DB.h"

#include <nlohmann/json.hpp>

namespace Lists {

const std::vector<std::string> DbServers::showOptions;
const std::vector<std::string> DbServers::sortOptions;
const std::map<std::string, const char*> DbServers::filterOptions;

DbServers::DbServers(DB::Connection& connection, const AuthSession* s, const TableQuery& query,
    const std::map<std::string, std::string>& vars)
    : List(connection, s, query), _server(permittedServer(connection, s, vars))
{
}

uint32_t DbServers::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    Binds binds;
    binds.add(static_cast<uint32_t>(_server->getId()));
    return runCount(connection, "SELECT COUNT(DBS_ID) AS ROWCOUNT FROM DBSERVERS WHERE DBS_SERVERID=:1", binds,
        "Got no database server result");
}

nlohmann::json DbServers::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    if (knownEmpty())
        return out;
    Binds binds;
    binds.add(static_cast<uint32_t>(_server->getId()));
    std::string sql = "SELECT DBS_CODE FROM DBSERVERS WHERE DBS_SERVERID=:1 ORDER BY DBS_MANAGED DESC, DBS_CODE";
    sql += limitSql(binds);
    std::vector<std::string> codes;
    {
        auto st = connection.prepare(sql.c_str());
        binds.bind(*st);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            if (!row->isNull("DBS_CODE"))
                codes.emplace_back(row->string("DBS_CODE"));
    }
    for (const std::string& code : codes)
        out.push_back(static_cast<nlohmann::json>(Objects::DbServer(*_server, connection, code, session->getLanguage())));
    return out;
}

} // namespace Lists
