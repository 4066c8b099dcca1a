/*
 * Counts and lists one customer's hosting plans. Both count() and query() bind the customer id as
 * :1 and then let searchSql() append the name search, so the total and the rows follow the same
 * conditions. query() adds the order and the limit, runs the statement and turns each row into
 * JSON.
 */
#include "server/Lists/Templates.h"

#include "server/Objects/Plans/Template.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/TableQuery.h"

#include <nlohmann/json.hpp>

namespace Lists {

// All three are empty: the list declares no options of these kinds, and its order is fixed in
// query().
const std::vector<std::string> Templates::showOptions;
const std::vector<std::string> Templates::sortOptions;
const std::map<std::string, const char*> Templates::filterOptions;

uint32_t Templates::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    Binds binds;
    binds.add(customerId);
    std::string sql = "SELECT COUNT(HP_ID) AS ROWCOUNT FROM HOSTINGPLANS WHERE HP_CUSTOMERID=:1";
    sql += searchSql(binds, {"HP_NAME"});
    return runCount(connection, sql, binds, "Got no template result");
}

nlohmann::json Templates::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    if (knownEmpty())
        return out;
    Binds binds;
    binds.add(customerId);
    std::string sql = "SELECT HOSTINGPLANS.*, (SELECT COUNT(*) FROM HOSTINGPLANSBACKUP WHERE HPB_HOSTINGPLANID=HP_ID) "
                      "AS BPCOUNT, (SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_PLANID=HP_ID) AS STAT_ACCOUNTS FROM "
                      "HOSTINGPLANS WHERE HP_CUSTOMERID=:1";
    sql += searchSql(binds, {"HP_NAME"});
    sql += " ORDER BY HP_NAME";
    sql += limitSql(binds);
    auto st = connection.prepare(sql.c_str());
    binds.bind(*st);
    st->execute();
    while (DB::Row* row = st->fetchRow()) {
        nlohmann::json j = Objects::Template(connection, row, session->getLanguage());
        // A plan without backup plans gets no plansCount here, not a 0.
        const uint64_t backupPlans = row->isNull("BPCOUNT") ? 0 : row->uint64("BPCOUNT");
        if (backupPlans != 0)
            j["backup"]["plansCount"] = backupPlans;
        // Callers get the id encrypted by the session, not the number in HP_ID.
        j["id"] = session->encryptId(row->uint32("HP_ID"));
        out.push_back(std::move(j));
    }
    return out;
}

} // namespace Lists
