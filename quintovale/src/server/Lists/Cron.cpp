/*
 * Lists cron jobs within the caller's permission scope, optionally narrowed to one contract, to
 * one active state and by a search. The constructor turns the route and the filter into two
 * fields, which conditions translates into SQL for count and query alike, so the total matches the
 * rows. The scope binds its values first, then conditions, then the limits. Each job also shows
 * whether its last change is pending or has failed.
 */
#include "server/Lists/Cron.h"

#include "server/Objects/Core/AgentTexts.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Web/Cron.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/TableQuery.h"

#include <nlohmann/json.hpp>

namespace Lists {

const std::vector<std::string> Cron::showOptions;
const std::vector<std::string> Cron::sortOptions{"account", "active", "description", "command", "id"};
const std::map<std::string, const char*> Cron::filterOptions{{"active", "^[01]$"}};

namespace {

// An empty or unknown key falls back to "id". The direction applies to the tie-breaks too, so
// descending reverses the whole order.
std::string cronOrderBy(const std::string& key, bool desc)
{
    static const std::map<std::string, std::vector<const char*>> orders{
        {"account", {"HC_NAME", "CJ_DESCRIPTION", "CJ_COMMAND", "CJ_ACTIVE"}},
        {"active", {"CJ_ACTIVE", "CJ_DESCRIPTION", "CJ_COMMAND", "HC_NAME"}},
        {"description", {"CJ_DESCRIPTION", "CJ_COMMAND", "CJ_ACTIVE", "HC_NAME"}},
        {"command", {"CJ_COMMAND", "CJ_DESCRIPTION", "CJ_ACTIVE", "HC_NAME"}},
        {"id", {"CJ_ID", "CJ_COMMAND", "CJ_DESCRIPTION", "CJ_ACTIVE", "HC_NAME"}}};
    auto it = orders.find(key);
    if (it == orders.end())
        it = orders.find("id");
    std::string sql = " ORDER BY ";
    for (size_t i = 0; i < it->second.size(); i++)
        sql += std::string(i ? ", " : "") + it->second[i] + (desc ? " DESC" : "");
    return sql;
}

} // namespace

Cron::Cron(DB::Connection& connection, const AuthSession* s, const TableQuery& q,
           const std::map<std::string, std::string>& uriVariables)
    : List(connection, s, q)
{
    // The name is resolved through the session once, here; afterwards only the id is used. Without
    // "account" accountId stays 0, which conditions reads as no restriction.
    auto it = uriVariables.find("account");
    if (it != uriVariables.end())
        accountId = Objects::Account(connection, *session, it->second, "").getId();
    const std::string& active = q.filter("active");
    // The filter has three states: "1" gives 1, "0" gives 0, and an absent filter leaves -1. Zero
    // therefore means inactive jobs only, not unfiltered.
    if (!active.empty())
        activeFilter = active == "1" ? 1 : 0;
}

// The text starts with AND, so it must follow a WHERE clause. Call it after permissionScope has
// added its values to the same binds, because the numbers continue from there: if the scope took
// two, the account becomes :3 and the active state :4.
std::string Cron::conditions(Binds& binds) const
{
    std::string sql;
    if (accountId != 0) {
        sql += " AND CJ_CONTRACTID=:" + std::to_string(binds.next());
        binds.add(static_cast<uint32_t>(accountId));
    }
    if (activeFilter >= 0) {
        sql += " AND CJ_ACTIVE=:" + std::to_string(binds.next());
        binds.add(static_cast<uint32_t>(activeFilter));
    }
    return sql + searchSql(binds, {"HC_NAME", "CJ_COMMAND", "CJ_DESCRIPTION", "CJ_MAILTO"});
}

uint32_t Cron::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    Binds binds;
    std::string sql = "SELECT COUNT(CJ_ID) AS ROWCOUNT FROM "
        + permissionScope(binds, Rights::HOSTING_CRON, Permissions::OBJ_HOSTINGCONTRACT)
        + ", CRONJOBS, HOSTINGCONTRACTS WHERE PERM.CP_OBJECTID=CJ_CONTRACTID AND CJ_CONTRACTID=HC_ID";
    sql += conditions(binds);
    return runCount(connection, sql, binds, "Got no cronjob result");
}

nlohmann::json Cron::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    if (knownEmpty())
        return out;
    Binds binds;
    std::string sql = "SELECT CRONJOBS.*, HC_NAME FROM "
        + permissionScope(binds, Rights::HOSTING_CRON, Permissions::OBJ_HOSTINGCONTRACT)
        + ", CRONJOBS, HOSTINGCONTRACTS WHERE PERM.CP_OBJECTID=CJ_CONTRACTID AND CJ_CONTRACTID=HC_ID";
    sql += conditions(binds);
    sql += cronOrderBy(sort, sortDesc);
    sql += limitSql(binds);
    auto st = connection.prepare(sql.c_str());
    binds.bind(*st);
    st->execute();
    while (DB::Row* row = st->fetchRow()) {
        nlohmann::json j = Objects::Cron(row, "en");
        j["id"] = session->encryptId(row->uint32("CJ_ID"));
        // Whether the crontab with this job still waits for the agent, or
        // the agent refused it (with what it said).
        const uint32_t status = row->uint32("CJ_STATUS");
        // "pending" and "error" appear only in their own state. A failure without a message still
        // gets an empty "error", so test for the key, not for its text.
        if (status == Objects::Cron::kChanged)
            j["pending"] = true;
        if (status == Objects::Cron::kFailed)
            j["error"] = row->isNull("CJ_STATUSMSG")
                             ? std::string()
                             : AgentTexts::translate(session->getLanguage(), row->string("CJ_STATUSMSG"));
        out.push_back(std::move(j));
    }
    return out;
}

} // namespace Lists
