#include "server/Lists/FtpAccounts.h"

#include "server/Objects/Core/AgentTexts.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Ftp/FtpAccount.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/TableQuery.h"

#include <nlohmann/json.hpp>

namespace Lists {

const std::vector<std::string> FtpAccounts::showOptions;
const std::vector<std::string> FtpAccounts::sortOptions{"login", "baseDir"};
const std::map<std::string, const char*> FtpAccounts::filterOptions;

FtpAccounts::FtpAccounts(DB::Connection& connection, const AuthSession* s, const TableQuery& q,
                         std::map<std::string, std::string> uriVariables)
    : List(connection, s, q)
{
    auto it = uriVariables.find("account");
    if (it != uriVariables.end())
        accountId = Objects::Account(connection, *session, it->second, "").getId();
}

std::string FtpAccounts::conditions(Binds& binds) const
{
    std::string sql = " AND AC_DELETED=0 AND AC_INTERNAL=0";
    if (accountId != 0) {
        sql += " AND AC_CONTRACTID=:" + std::to_string(binds.next());
        binds.add(static_cast<uint32_t>(accountId));
    }
    return sql + searchSql(binds, {"AC_LOGIN", "AC_HOME"});
}

uint32_t FtpAccounts::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    Binds binds;
    std::string sql = "SELECT COUNT(AC_ID) AS ROWCOUNT FROM "
        + permissionScope(binds, Rights::HOSTING_FTP, Permissions::OBJ_HOSTINGCONTRACT)
        + " , ACCOUNTS WHERE PERM.CP_OBJECTID = AC_CONTRACTID";
    sql += conditions(binds);
    return runCount(connection, sql, binds, "Got no FTP accounts result");
}

nlohmann::json FtpAccounts::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    if (knownEmpty())
        return out;
    Binds binds;
    std::string sql = "SELECT ACCOUNTS.*, HC_NAME, HC_PATH FROM "
        + permissionScope(binds, Rights::HOSTING_FTP, Permissions::OBJ_HOSTINGCONTRACT)
        + " , ACCOUNTS, HOSTINGCONTRACTS WHERE PERM.CP_OBJECTID = AC_CONTRACTID AND AC_CONTRACTID = HC_ID";
    sql += conditions(binds);
    // Only the two column names ever become SQL text.
    sql += std::string(" ORDER BY ") + (sort == "baseDir" ? "AC_HOME" : "AC_LOGIN") + (sortDesc ? " DESC" : "");
    sql += limitSql(binds);
    auto st = connection.prepare(sql.c_str());
    binds.bind(*st);
    st->execute();
    while (DB::Row* row = st->fetchRow()) {
        nlohmann::json j = static_cast<nlohmann::json>(Objects::FtpAccount(row, "", session->getLanguage()));
        // Whether the agent still has to carry out a change, or refused the
        // last one (with what it said).
        const uint32_t status = row->uint32("AC_STATUS");
        const bool failed = (status & Objects::FtpAccount::kStatusFailed) != 0;
        if (!failed && (status != 0 || row->uint32("AC_DELETED") != 0))
            j["pending"] = true;
        if (failed)
            j["error"] = row->isNull("AC_STATUSMSG")
                             ? std::string()
                             : AgentTexts::translate(session->getLanguage(), row->string("AC_STATUSMSG"));
        out.push_back(std::move(j));
    }
    return out;
}

} // namespace Lists
