/*
 * Lists the PHP templates of the caller's customer, either as plain entries or each with its
 * variables. count and query filter on the same customer id, so the count is the total over the
 * pages. Without the flag one statement supplies the whole page; with it, that statement only
 * picks ids and each template is then loaded separately.
 */
#include "server/Lists/PhpTemplates.h"

#include "server/Objects/Web/PhpTemplate.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/TableQuery.h"

#include <nlohmann/json.hpp>

namespace Lists {

const std::vector<std::string> PhpTemplates::showOptions{"settings"};
const std::vector<std::string> PhpTemplates::sortOptions{"name"};
const std::map<std::string, const char*> PhpTemplates::filterOptions;

PhpTemplates::PhpTemplates(DB::Connection& connection, const AuthSession* s, const TableQuery& q)
    : List(connection, s, q), showSettings(q.show("settings"))
{
}

uint32_t PhpTemplates::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    Binds binds;
    binds.add(customerId);
    return runCount(connection, "SELECT COUNT(PT_ID) AS ROWCOUNT FROM PHPTEMPLATES WHERE PT_CUSTOMERID=:1", binds,
                    "Got no database result");
}

nlohmann::json PhpTemplates::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    if (knownEmpty())
        return out;
    Binds binds;
    binds.add(customerId);
    // The customer id holds :1, so limitSql continues with :2 and :3: page 3 at 20 rows binds
    // LIMIT 20 OFFSET 40.
    std::string sql = std::string("SELECT * FROM PHPTEMPLATES WHERE PT_CUSTOMERID=:1 ORDER BY ") +
                      (sortDesc ? "PT_NAME DESC" : "PT_NAME");
    sql += limitSql(binds);
    std::vector<uint64_t> ids;
    auto st = connection.prepare(sql.c_str());
    binds.bind(*st);
    st->execute();
    while (DB::Row* row = st->fetchRow()) {
        // With settings only the ids are kept, in the order of the page, so the entries loaded
        // afterwards come out sorted alike.
        if (showSettings)
            ids.push_back(row->uint64("PT_ID"));
        else
            out.push_back(nlohmann::json(Objects::PhpTemplate(row, session->getLanguage())));
    }
    st.reset();
    // The variables are read once the page's statement is done with.
    for (uint64_t id : ids)
        out.push_back(nlohmann::json(Objects::PhpTemplate(connection, *session, id)));
    return out;
}

} // namespace Lists
