/*
 * Lists databases either within the caller's permission scope or, when below is set, over the
 * caller's own and its sub-customers' contracts. fromWhere builds the tables, joins and search for
 * count and query, so both cover the same rows. query then adds sorting and paging, notes the
 * owning customer of each row by its position, and hands the finished array to markBelow. Rows
 * must keep their positions until then.
 */
#include "server/Lists/Databases.h"

#include "server/Objects/Db/Database.h"
#include "server/Session/AuthSession.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace Lists {

const std::vector<std::string> Databases::showOptions{"customers"};
const std::vector<std::string> Databases::sortOptions{"account", "name", "tables", "size", "login"};
const std::map<std::string, const char*> Databases::filterOptions{{"active", "^[01]$"}};

namespace {

const char* databasesOrderBy(const std::string& key, bool desc)
{
    struct Order {
        const char* key;
        const char* asc;
        const char* desc;
    };
    static const Order orders[] = {
        {"account", "HC_NAME, DB_NAME, DB_LOGIN", "HC_NAME DESC, DB_NAME DESC, DB_LOGIN DESC"},
        {"name", "DB_NAME, DB_LOGIN, HC_NAME", "DB_NAME DESC, DB_LOGIN DESC, HC_NAME DESC"},
        {"tables", "DB_STAT_TABLES, DB_NAME, DB_LOGIN, HC_NAME",
         "DB_STAT_TABLES DESC, DB_NAME DESC, DB_LOGIN DESC, HC_NAME DESC"},
        {"size", "DB_STAT_SIZE, DB_NAME, DB_LOGIN, HC_NAME",
         "DB_STAT_SIZE DESC, DB_NAME DESC, DB_LOGIN DESC, HC_NAME DESC"},
        {"login", "DB_LOGIN, DB_NAME, HC_NAME", "DB_LOGIN DESC, DB_NAME DESC, HC_NAME DESC"},
    };
    for (const Order& o : orders)
        if (key == o.key)
            return desc ? o.desc : o.asc;
    // An empty or unknown key gets the ascending order by name. It is found by position, so "name"
    // must stay the second entry of the table.
    return orders[1].asc;
}

} // namespace

Databases::Databases(DB::Connection& connection, const AuthSession* s, const TableQuery& q) : List(connection, s, q)
{
    // Settled once in the constructor, so that count and query work with the same reach.
    reachBelow(q);
}

std::string Databases::fromWhere(Binds& binds) const
{
    // Counted and listed alike: a database whose service or contract row is
    // missing cannot be shown, so it is not counted either, and "count" is
    // what the pages deliver.
    std::string sql;
    // The scope takes two forms: a condition after WHERE when below is set, otherwise a joined
    // source named PERM, matched on the contract id. Both branches end inside a WHERE clause, so
    // the shared conditions can follow with AND.
    if (below)
        sql = " FROM DBS, DBSERVERS, HOSTINGCONTRACTS WHERE " +
              ownOrBelowScope(binds, Rights::HOSTING_DATABASES, Permissions::OBJ_HOSTINGCONTRACT) +
              " AND HC_DELETED=0";
    else
        sql = " FROM " + permissionScope(binds, Rights::HOSTING_DATABASES, Permissions::OBJ_HOSTINGCONTRACT) +
              " , DBS, DBSERVERS, HOSTINGCONTRACTS WHERE PERM.CP_OBJECTID = DB_CONTRACTID";
    sql += " AND DB_INTERNAL=0 AND DB_CONTRACTID = HC_ID AND DB_SERVERID=DBS_ID";
    std::vector<std::string> searched{"DB_NAME", "DB_LOGIN", "DB_COMMENT", "HC_NAME"};
    // The customer number is searchable only in the wider list. The search values are bound after
    // those of the scope, and query adds the limits last.
    if (below)
        searched.push_back(customerNumberColumn());
    return sql + searchSql(binds, searched);
}

uint32_t Databases::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    Binds binds;
    return runCount(connection, "SELECT COUNT(DB_ID) AS ROWCOUNT" + fromWhere(binds), binds,
                    "Got no database result");
}

nlohmann::json Databases::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    if (knownEmpty())
        return out;
    Binds binds;
    std::string sql = "SELECT DBS.*, DBSERVERS.*, HC_NAME, HC_SERVERID, HC_CUSTOMERID" + fromWhere(binds);
    sql += std::string(" ORDER BY ") + databasesOrderBy(sort, sortDesc);
    sql += limitSql(binds);
    auto st = connection.prepare(sql.c_str());
    binds.bind(*st);
    st->execute();
    const std::string& language = session->getLanguage();
    while (DB::Row* row = st->fetchRow()) {
        Objects::Database database(connection, row, language);
        nlohmann::json j = database;
        j["id"] = session->encryptId(static_cast<uint32_t>(row->uint64("DB_ID")));
        // Must come before push_back: out.size() is then the index this row will get, 0 for the
        // first. After it, each customer would be noted one row too far.
        noteCustomer(out.size(), row->uint64("HC_CUSTOMERID"));
        out.push_back(std::move(j));
    }
    // The statement is released before markBelow receives the connection.
    st.reset();
    markBelow(connection, out);
    return out;
}

} // namespace Lists
