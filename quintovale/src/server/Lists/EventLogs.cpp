#include "server/Lists/EventLogs.h"

#include "server/Objects/Core/EventLog.h"
#include "server/Session/AuthSession.h"

#include <nlohmann/json.hpp>

namespace Lists {

const std::vector<std::string> EventLogs::showOptions;
const std::vector<std::string> EventLogs::sortOptions{"timestamp"};
const std::map<std::string, const char*> EventLogs::filterOptions;

EventLogs::EventLogs(DB::Connection& connection, const AuthSession* s, const TableQuery& q, std::string number)
    : List(connection, s, q), customerNumber(std::move(number))
{
}

std::string EventLogs::scope(Binds& binds) const
{
    binds.add(customerId);
    if (customerNumber.empty())
        return " WHERE LOG_CUSTOMERID=:1";
    binds.add(customerNumber);
    return ", CUSTOMERS C1, CUSTOMERS C2 WHERE C1.CUST_ID=:1 AND C2.CUST_IDLEFT > C1.CUST_IDLEFT AND "
           "C2.CUST_IDRIGHT < C1.CUST_IDRIGHT AND C2.CUST_IDLEVEL = C1.CUST_IDLEVEL+1 AND C2.CUST_CID=:2 AND "
           "C2.CUST_ID=LOG_CUSTOMERID";
}

uint32_t EventLogs::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    Binds binds;
    std::string sql = "SELECT COUNT(LOG_ID) AS ROWCOUNT FROM LOG" + scope(binds);
    sql += searchSql(binds, {"LOG_MESSAGE"});
    return runCount(connection, sql, binds, "Got no database result");
}

nlohmann::json EventLogs::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    if (knownEmpty())
        return out;
    Binds binds;
    std::string sql = "SELECT LOG.*";
    if (!customerNumber.empty())
        sql += ", C2.CUST_CID";
    sql += ", U.U_LOGIN AS USER, RU.U_LOGIN AS REAL_USER FROM LOG LEFT JOIN USERS U ON (LOG_USERID=U.U_ID) "
           "LEFT JOIN USERS RU ON (LOG_USERID <> LOG_REALUSERID AND LOG_REALUSERID=RU.U_ID)";
    if (!customerNumber.empty())
        sql += " ";
    sql += scope(binds);
    sql += searchSql(binds, {"LOG_MESSAGE"});
    // The newest first unless the caller sorts by time.
    sql += (sort.empty() || sortDesc) ? " ORDER BY LOG_TIMESTAMP DESC" : " ORDER BY LOG_TIMESTAMP";
    sql += limitSql(binds);
    auto st = connection.prepare(sql.c_str());
    binds.bind(*st);
    st->execute();
    while (DB::Row* row = st->fetchRow())
        out.push_back(nlohmann::json(Objects::EventLog(row, session->getLanguage())));
    return out;
}

} // namespace Lists
