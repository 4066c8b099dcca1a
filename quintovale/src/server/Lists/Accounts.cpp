#include "server/Lists/Accounts.h"
#include "server/Objects/Core/ContractStatus.h"

#include "server/Objects/Core/AgentTexts.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Ftp/FtpAccount.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/TableQuery.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace Lists {

const std::vector<std::string> Accounts::showOptions{"customers", "short"};
const std::vector<std::string> Accounts::sortOptions{"name"};
const std::map<std::string, const char*> Accounts::filterOptions;

Accounts::Accounts(DB::Connection& connection, const AuthSession* s, const TableQuery& q, std::string number)
    : List(connection, s, q), customerNumber(std::move(number))
{
    shortForm = q.show("short");
    // A customer's route lists that customer's contracts alone.
    if (q.show("customers") && !customerNumber.empty())
        throw Http::exception(Http::BAD_REQUEST,
                              I18n::gettext(session->getLanguage(), "Option 'customers' not supported here"));
    reachBelow(q);
}

std::string Accounts::fromWhere(Binds& binds, std::string* namedScope) const
{
    std::string sql;
    if (!customerNumber.empty()) {
        binds.add(customerId);
        binds.add(customerNumber);
        sql = " FROM CUSTOMERS C1, CUSTOMERS C2, HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) WHERE "
              "C1.CUST_ID=:1 AND C2.CUST_IDLEFT > C1.CUST_IDLEFT AND C2.CUST_IDRIGHT < C1.CUST_IDRIGHT AND "
              "C2.CUST_IDLEVEL = C1.CUST_IDLEVEL+1 AND C2.CUST_CID=:2 AND C2.CUST_ID=HC_CUSTOMERID";
    } else if (below) {
        sql = " FROM HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) WHERE " +
              ownOrBelowScope(binds, Rights::HOSTING_CONTRACT, Permissions::OBJ_HOSTINGCONTRACT);
    } else {
        std::string scope = permissionScope(binds, Rights::HOSTING_CONTRACT, Permissions::OBJ_HOSTINGCONTRACT);
        const std::string alias = " PERM";
        if (namedScope && scope.ends_with(alias)) {
            *namedScope = scope.substr(0, scope.size() - alias.size());
            scope = "PERM";
        }
        sql = " FROM " + scope + ", HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) WHERE "
              "PERM.CP_OBJECTID=HC_ID";
    }
    std::vector<std::string> searched{"HC_NAME", "HC_COMMENT", "HP_NAME"};
    if (below)
        searched.push_back(customerNumberColumn());
    return sql + searchSql(binds, searched);
}

uint32_t Accounts::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    Binds binds;
    return runCount(connection, "SELECT COUNT(HC_ID) AS ROWCOUNT" + fromWhere(binds), binds, "Got no account result");
}

void Accounts::toCallersView(const AuthSession& session, nlohmann::json& j, bool editable)
{
    if (!j.is_object())
        return;
    if (j.contains("id") && j["id"].is_number())
        session.encryptId(j, {"id"});
    if (j.contains("backup") && j["backup"].is_object() && j["backup"].contains("plans"))
        for (auto& plan : j["backup"]["plans"])
            if (plan.is_object() && plan.contains("id") && plan["id"].is_number())
                session.encryptId(plan, {"id"});
    if (editable) {
        if (j.contains("templateId") && j["templateId"].is_number())
            session.encryptId(j, {"templateId"});
    } else {
        j.erase("resellerAccount");
        j.erase("templateId");
    }
}

std::unique_ptr<DB::Statement> Accounts::pageStatement(DB::Connection& connection, PageTotal total) const
{
    // The contract's own query for the page's contracts, so that each row
    // builds the account as a read of it would, in one statement. The page
    // is chosen first over the light join: the contract query's sub-selects
    // and its DISTINCT then run for the page's rows only, not for every
    // contract before the offset.
    //
    // The total comes with the page. Most of what a count reads is the
    // caller's rights set (PERM): named once by WITH, it is worked out once
    // for the page and its count. The other scopes count the page's own
    // pass (a window over the light join), which buffers its rows but
    // still reads them once.
    const char* order = sort == "name" && sortDesc ? " ORDER BY HC_SORT1 DESC, HC_SORT2 DESC, HC_NAME DESC"
                                                   : " ORDER BY HC_SORT1, HC_SORT2, HC_NAME";
    const bool counted = total == PageTotal::Included;
    Binds binds;
    std::string named;
    const std::string rows = fromWhere(binds, counted ? &named : nullptr);
    const bool window = counted && named.empty();
    std::string page =
        std::string("SELECT HC_ID AS PAGE_HC_ID") + (window ? ", COUNT(*) OVER () AS PAGE_TOTAL" : "") + rows + order;
    page += limitSql(binds);
    std::string totalColumn;
    if (counted)
        totalColumn = window ? ", PAGE.PAGE_TOTAL" : ", (SELECT COUNT(*)" + rows + ") AS PAGE_TOTAL";
    const std::string sql = (named.empty() ? std::string() : "WITH PERM AS " + named + " ") +
                            Objects::Account::contractQuery(totalColumn, ", (" + page + ") PAGE") +
                            " WHERE HOSTINGCONTRACTS.HC_ID=PAGE.PAGE_HC_ID" + order;
    auto st = connection.prepare(sql.c_str());
    binds.bind(*st);
    // The bound values live in binds: run it while they do.
    st->execute();
    return st;
}

bool Accounts::pending(DB::Connection& conn, uint64_t contractId)
{
    {
        // Every contract is saved with its web configuration marked as due,
        // but only one with a web space on a server ever sends it (and so
        // has the mark cleared by the agent's answer): a reseller contract,
        // or one without web space, has nothing waiting for an agent there.
        auto s = conn.prepare(
            "SELECT HC_UPDATESTATUS, HC_LOCKED_V3, HC_SERVERID, HC_PATH, HC_MAXCUSTOMERS, HP_MAXCUSTOMERS FROM "
            "HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) WHERE HC_ID=:1");
        s->bindUInt64(&contractId);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return false;
        const bool configSent = !row->isNull("HC_SERVERID") && !row->isNull("HC_PATH") &&
                                row->isNull("HC_MAXCUSTOMERS") && row->isNull("HP_MAXCUSTOMERS");
        if ((configSent && !row->isNull("HC_UPDATESTATUS") && row->int64("HC_UPDATESTATUS") > 0) ||
            Objects::ContractStatus(row->uint64("HC_LOCKED_V3")).anyPending())
            return true;
    }
    auto s =
        conn.prepare("SELECT COUNT(*) AS N FROM ACCOUNTS WHERE AC_CONTRACTID=:1 AND (AC_STATUS > 0 OR AC_DELETED = 1)");
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row && row->uint64("N") > 0;
}

std::string Accounts::failure(DB::Connection& conn, uint64_t contractId)
{
    {
        auto s = conn.prepare(
            "SELECT HC_STATUSMSG FROM HOSTINGCONTRACTS WHERE HC_ID=:1 AND HC_UPDATESTATUS > 0 AND HC_STATUSMSG IS NOT "
            "NULL");
        s->bindUInt64(&contractId);
        s->execute();
        if (DB::Row* row = s->fetchRow())
            return row->string("HC_STATUSMSG");
    }
    // A failed job keeps its status bits with the failure bit added.
    auto s = conn.prepare(
        "SELECT AC_STATUS, AC_STATUSMSG FROM ACCOUNTS WHERE AC_CONTRACTID=:1 AND AC_STATUS > 0 AND AC_STATUSMSG IS NOT "
        "NULL ORDER BY AC_TYPE, AC_ID");
    s->bindUInt64(&contractId);
    s->execute();
    while (DB::Row* row = s->fetchRow())
        if (row->uint32("AC_STATUS") & Objects::FtpAccount::kStatusFailed)
            return row->string("AC_STATUSMSG");
    return std::string();
}

void Accounts::addState(DB::Connection& conn, uint64_t contractId, nlohmann::json& account,
                        const std::string& language)
{
    account["pending"] = pending(conn, contractId);
    if (!account["pending"].get<bool>())
        return;
    const std::string error = failure(conn, contractId);
    if (!error.empty())
        account["error"] = AgentTexts::translate(language, error);
}

nlohmann::json Accounts::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    if (knownEmpty())
        return out;
    std::unique_ptr<DB::Statement> st = pageStatement(connection);
    uint64_t last = 0;
    std::vector<uint64_t> ids;
    bool any = false;
    while (DB::Row* row = st->fetchRow()) {
        if (!any && !rowCountValid) {
            rowCount = row->uint32("PAGE_TOTAL");
            rowCountValid = true;
        }
        any = true;
        // A contract joined to several rows of one table comes out on
        // consecutive rows.
        const uint64_t id = row->uint64("HC_ID");
        if (id == last)
            continue;
        last = id;
        const uint64_t owner = row->uint64("HC_CUSTOMERID");
        if (below)
            noteCustomer(out.size(), owner);
        if (shortForm) {
            out.push_back({{"name", row->string("HC_NAME")}});
            continue;
        }
        Objects::Account account(connection, row, session->getLanguage());
        // A customer's contract below is shown as it is: the caller's own
        // user rights say nothing about it.
        if (account.getCustomers() == 0 && customerNumber.empty() && owner == customerId)
            account.filterUserPermissions(connection, *session);
        const bool editable = account.getOwnerId() == customerId &&
                              (!customerNumber.empty() || session->hasPermission(Rights::HOSTING_CUSTOMER_CONTRACTS));
        nlohmann::json j = account;
        toCallersView(*session, j, editable);
        j["editable"] = editable;
        out.push_back(std::move(j));
        ids.push_back(id);
    }
    // Once the page's statement is done: one connection runs one
    // statement at a time.
    st.reset();
    // An empty first page is the whole list; past the end, count asks.
    if (!any && page == 1) {
        rowCount = 0;
        rowCountValid = true;
    }
    for (size_t i = 0; i < ids.size(); ++i)
        addState(connection, ids[i], out[i], session->getLanguage());
    markBelow(connection, out);
    return out;
}

} // namespace Lists
