/*
 * Answers one GET with up to three blocks of totals: the caller's own contracts, its direct
 * sub-customers and the customers below those. One function builds the SQL for all blocks and
 * another turns the single result row into JSON. The two share the column aliases and the flag for
 * the customer count, so a column is added in both and a block passes the same flag to both.
 */
#include "server/Rest/UsageTotals.h"

#include "server/Lists/List.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

namespace RestApi1 {

namespace {

// The sums of the contracts of a FROM clause, each contract once: its
// level-0 web-space row, and per contract its domains, databases and mail
// addresses by correlated sub-queries.
std::string totalsSql(const std::string& from, const std::string& where, bool customers)
{
    // Without GROUP BY the query yields exactly one row, even when no contract matches. The LEFT
    // JOIN keeps contracts that have no web-space row. The sums add once per joined row, so they
    // hold only while a contract has at most one level-0 row: a second would double its domains,
    // while COUNT(DISTINCT) would still show one account.
    return std::string("SELECT COUNT(DISTINCT HC_ID) AS ACCOUNTS, ") +
           (customers ? "COUNT(DISTINCT CUST_ID) AS CUSTOMERS, " : "") +
           "SUM(RRA_VALUE1) AS WEBSPACE, SUM(RRA_VALUE2) AS FILES, "
           "SUM((SELECT COUNT(*) FROM DOMAINS WHERE D_CONTRACTID=HC_ID)) AS DOMAINS, "
           "SUM((SELECT COUNT(*) FROM DBS WHERE DB_CONTRACTID=HC_ID)) AS DBCOUNT, "
           "SUM((SELECT SUM(DB_STAT_SIZE) FROM DBS WHERE DB_CONTRACTID=HC_ID)) AS DBSIZE, "
           "SUM((SELECT COUNT(*) FROM MAILBOXES WHERE MB_CONTRACTID=HC_ID)) AS MAILADDRS, "
           "SUM((SELECT COUNT(*) FROM MAILBOXES WHERE MB_CONTRACTID=HC_ID AND MB_TYPE=1)) AS MAILBOXES, "
           "SUM((SELECT SUM(MB_STATCOUNT) FROM MAILBOXES WHERE MB_CONTRACTID=HC_ID AND MB_TYPE=1)) AS EMAILS, "
           "SUM((SELECT SUM(MB_STATSIZE) FROM MAILBOXES WHERE MB_CONTRACTID=HC_ID AND MB_TYPE=1)) AS EMAILSIZE "
           "FROM " +
           from + " LEFT JOIN RRA_WEBSPACE ON (RRA_CONTRACTID=HC_ID AND RRA_LEVEL=0) WHERE " + where;
}

// SUM gives NULL when it meets no row or only NULLs, and such a key is left out. A single contract
// without databases thus yields databases 0, from COUNT, but no databaseStorage.
nlohmann::json totalsOf(DB::Row& row, bool customers)
{
    nlohmann::json t = nlohmann::json::object();
    t["accounts"] = row.uint64("ACCOUNTS");
    if (customers)
        t["customers"] = row.uint64("CUSTOMERS");
    const std::pair<const char*, const char*> counts[] = {{"databases", "DBCOUNT"}, {"domains", "DOMAINS"},
        {"files", "FILES"}, {"mailaddrs", "MAILADDRS"}, {"mailboxes", "MAILBOXES"}, {"emails", "EMAILS"}};
    for (const auto& [key, column] : counts)
        if (!row.isNull(column))
            t[key] = row.uint64(column);
    // Divided as double to keep fractions: a DBSIZE of 1536 becomes 1.5, an EMAILSIZE of 524288
    // becomes 0.5.
    const std::tuple<const char*, const char*, double> sizes[] = {
        {"databaseStorage", "DBSIZE", 1024.0}, {"emailStorage", "EMAILSIZE", 1048576.0}, {"webspace", "WEBSPACE", 1024.0}};
    for (const auto& [key, column, unit] : sizes)
        if (!row.isNull(column))
            t[key] = static_cast<double>(row.uint64(column)) / unit;
    return t;
}

} // namespace

unsigned Stats::addRoutes(HttpRouter& router)
{
    router.get(apiPrefix() + "/stats", true, HttpRouter::Handler(&Stats::get));
    return 1;
}

void Stats::get(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkCrud(request, UserInfo::CRUD_READ);
    DB::Connection conn = DbPool::getConnection();
    nlohmann::json out = nlohmann::json::object();
    {
        const std::string sql = totalsSql("HOSTINGCONTRACTS",
            std::string("HC_DELETED=0 AND HC_ID IN (SELECT CP_OBJECTID FROM ") + Lists::List::permissionScopeSql() + ")",
            false);
        auto s = conn.prepare(sql.c_str());
        // Bound in this order to the placeholders that come with permissionScopeSql(); the SQL
        // built here adds none of its own. The binds take addresses, hence the named variables,
        // which must live until execute().
        uint32_t customer = session->getCustomerId(), module = 2, type = Permissions::OBJ_HOSTINGCONTRACT,
                 permission = 3, user = session->getUserId();
        s->bindUInt32(&customer);
        s->bindUInt32(&module);
        s->bindUInt32(&type);
        s->bindUInt32(&permission);
        s->bindUInt32(&user);
        s->execute();
        if (DB::Row* row = s->fetchRow())
            out["accounts"] = totalsOf(*row, false);
    }
    if (session->hasPermission(Rights::PANEL_CUSTOMERS)) {
        // The inner block ends the life of this statement before the next one is prepared on the
        // same connection; only the three numbers leave it.
        uint64_t left = 0, right = 0, level = 0;
        {
            // Customers form a nested set: those below a customer have a greater left and a
            // smaller right number. With a caller at 4 to 11 on level 1, a child at 5 to 8 is on
            // level 2 and a grandchild at 6 to 7 on level 3. The strict comparisons below leave
            // out the caller itself.
            auto s = conn.prepare("SELECT CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL FROM CUSTOMERS WHERE CUST_ID=:1");
            uint64_t id = session->getCustomerId();
            s->bindUInt64(&id);
            s->execute();
            DB::Row* row = s->fetchRow();
            if (!row)
                throw std::runtime_error("Got no database result");
            left = row->uint64("CUST_IDLEFT");
            right = row->uint64("CUST_IDRIGHT");
            level = row->uint64("CUST_IDLEVEL") + 1;
        }
        // HC_DELETED is tested in the ON clause, not in WHERE, so a customer without a live
        // contract still counts as a customer.
        const char* from = "CUSTOMERS LEFT JOIN HOSTINGCONTRACTS ON (HC_CUSTOMERID=CUST_ID AND HC_DELETED=0)";
        for (const auto& [key, depth] : {std::pair<const char*, const char*>{"customers", "CUST_IDLEVEL = :3"},
                 {"resellers", "CUST_IDLEVEL > :3"}}) {
            const std::string sql =
                totalsSql(from, std::string("CUST_IDLEFT > :1 AND CUST_IDRIGHT < :2 AND ") + depth, true);
            auto s = conn.prepare(sql.c_str());
            s->bindUInt64(&left);
            s->bindUInt64(&right);
            s->bindUInt64(&level);
            s->execute();
            DB::Row* row = s->fetchRow();
            // The aggregate row comes back even for an empty group, so the customer count decides
            // whether the key appears.
            if (row && row->uint64("CUSTOMERS") != 0)
                out[key] = totalsOf(*row, true);
        }
    }
    request.answer(HttpResponseJson(request, out, Http::OK));
}

} // namespace RestApi1
