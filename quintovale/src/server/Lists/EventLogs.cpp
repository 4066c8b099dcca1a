#include "server/Lists/EventLogs.h"

#include "server/Objects/EventLog.h"
#include "server/Session/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/TableQuery.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

namespace Lists {

EventLogs::EventLogs(DB::Connection&, const UserInfo& session, const TableQuery& query, const std::string& customer)
    : _session(session)
    , _query(query)
{
    if (!customer.empty())
        throw std::runtime_error("Event logs of a sub-customer: not part of this build");
}

nlohmann::json EventLogs::query(DB::Connection& db) const
{
    std::string sql = "SELECT LOG.*, CUST_CID, U1.U_LOGIN AS USER, U2.U_LOGIN AS REAL_USER FROM LOG "
                      "LEFT JOIN CUSTOMERS ON CUST_ID=LOG_CUSTOMERID "
                      "LEFT JOIN USERS U1 ON U1.U_ID=LOG_USERID "
                      "LEFT JOIN USERS U2 ON U2.U_ID=LOG_REALUSERID "
                      "WHERE LOG_CUSTOMERID=:1";
    const TableQuery::Condition search = _query.searchCondition({"LOG_MESSAGE", "LOG_DATA"}, 2);
    if (!search.empty())
        sql += " AND " + search.sql;
    sql += " ORDER BY LOG_TIMESTAMP DESC, LOG_ID DESC" + _query.limit();
    std::unique_ptr<DB::Statement> st(db.prepare(sql.c_str()));
    const uint32_t customer = _session.getCustomerId();
    st->bindUInt32(&customer);
    for (const std::string& v : search.values)
        st->bindString(v.c_str());
    st->execute();
    nlohmann::json out = nlohmann::json::array();
    while (DB::Row* row = st->fetchRow())
        out.push_back(nlohmann::json(Objects::EventLog(row, _session.getLanguage())));
    return out;
}

} // namespace Lists
