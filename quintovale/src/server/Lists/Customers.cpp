/*
 * Lists the customers directly below the caller's customer. query works in two steps: one
 * statement finds the ids of the page in sorted order, then a full customer object is loaded for
 * each id and its contact ids are encrypted. count and query share searchChain, which expects the
 * language and the customer to be bound before it. The two show options are read in the
 * constructor: one adds the contract list to the output, the other lets the search reach user
 * logins.
 */
#include "server/Lists/Customers.h"

#include "server/Objects/Customers/Customer.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/TableQuery.h"

#include <nlohmann/json.hpp>

namespace Lists {

const std::vector<std::string> Customers::showOptions{"accounts", "users"};
const std::vector<std::string> Customers::sortOptions{"accounts", "city", "company", "firstname", "id", "lastname"};
const std::map<std::string, const char*> Customers::filterOptions;

namespace {

// Each order ends in CUST_CID_INT and CUST_CID, so customers alike in name and city still come by
// number. Empty and unknown keys sort by "id".
std::string customersOrderBy(const std::string& key, bool desc)
{
    static const std::map<std::string, std::vector<std::string>> texts{
        {"accounts", {"ACCOUNTS_COUNT", "CON_LASTNAME", "CON_FIRSTNAME", "CON_COMPANY", "CON_CITY", "CUST_CID_INT",
                      "CUST_CID"}},
        {"city", {"CON_CITY", "CON_LASTNAME", "CON_FIRSTNAME", "CON_COMPANY", "CUST_CID_INT", "CUST_CID"}},
        {"company", {"CON_COMPANY", "CON_LASTNAME", "CON_FIRSTNAME", "CON_CITY", "CUST_CID_INT", "CUST_CID"}},
        {"firstname", {"CON_FIRSTNAME", "CON_LASTNAME", "CON_COMPANY", "CON_CITY", "CUST_CID_INT", "CUST_CID"}},
        {"lastname", {"CON_LASTNAME", "CON_FIRSTNAME", "CON_COMPANY", "CON_CITY", "CUST_CID_INT", "CUST_CID"}},
        {"id", {"CUST_CID_INT", "CUST_CID"}}};
    auto it = texts.find(key);
    if (it == texts.end())
        it = texts.find("id");
    std::string sql = " ORDER BY ";
    for (size_t i = 0; i < it->second.size(); i++)
        sql += (i ? ", " : "") + it->second[i] + (desc ? " DESC" : "");
    return sql;
}

// Each level is tested before it is entered, because operator[] on a mutable JSON value inserts a
// missing key and throws on a value that is not an object. A holder without a contact is left as
// it is.
void encryptContact(const AuthSession& session, nlohmann::json& holder)
{
    if (holder.is_object() && holder.contains("contact") && holder["contact"].is_object() &&
        holder["contact"].contains("id"))
        session.encryptId(holder["contact"], {"id"});
}

} // namespace

Customers::Customers(DB::Connection& connection, const AuthSession* s, const TableQuery& q) : List(connection, s, q)
{
    showAccounts = q.show("accounts");
    showUsers = q.show("users");
}

std::string Customers::searchChain(Binds& binds) const
{
    if (searchPattern.empty())
        return std::string();
    // One number serves all comparisons: after language and customer it is :3, repeated for each
    // column but bound once.
    const std::string n = ":" + std::to_string(binds.next());
    binds.add(searchPattern);
    // The brackets are essential: AND binds tighter than OR, so without them a match in a later
    // column would bring in customers of other owners.
    std::string sql = " AND (";
    bool first = true;
    for (const char* c : {"CUST_CID", "CON_FIRSTNAME", "CON_LASTNAME", "CON_COMPANY", "CON_ADDRESS1", "CON_ADDRESS2",
                          "CON_ZIPCODE", "CON_CITY", "CON_PHONE", "CON_MOBILE", "CON_EMAIL", "CON_WEBSITE",
                          "CTT_COUNTRY"}) {
        sql += (first ? "" : " OR ") + std::string(c) + " LIKE " + n;
        first = false;
    }
    // The untranslated country name counts only where the caller's language has no translation;
    // otherwise the translated name alone decides.
    sql += " OR (CTT_COUNTRY IS NULL AND CNT_COUNTRY LIKE " + n + ")";
    // The users' logins through a subquery, so that a customer with many
    // users stays one row.
    if (showUsers)
        sql += " OR CUST_ID IN (SELECT U_CUSTOMERID FROM USERS WHERE U_LOGIN LIKE " + n + ")";
    return sql + ")";
}

uint32_t Customers::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    Binds binds;
    std::string sql;
    if (searchPattern.empty()) {
        binds.add(customerId);
        // A customer may be entered as its own owner; the second condition keeps the caller out of
        // its own list.
        sql = "SELECT COUNT(DISTINCT CUST_ID) AS ROWCOUNT FROM CUSTOMERS WHERE CUST_OWNER=:1 AND CUST_ID <> :1";
    } else {
        binds.add(session->getLanguage());
        binds.add(customerId);
        sql = "SELECT COUNT(DISTINCT CUST_ID) AS ROWCOUNT FROM CUSTOMERS, CONTACTS LEFT JOIN COUNTRIES ON "
              "(CON_COUNTRYID=CNT_ID) LEFT JOIN COUNTRYTRANS ON (CNT_COUNTRYCODE=CTT_COUNTRYCODE AND CTT_LANG=:1) "
              "WHERE CUST_OWNER=:2 AND CUST_ID <> :2 AND CUST_OWNER_C = CON_ID" +
              searchChain(binds);
    }
    return runCount(connection, sql, binds, "Got no database result");
}

nlohmann::json Customers::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    if (knownEmpty())
        return out;
    Binds binds;
    binds.add(session->getLanguage());
    binds.add(customerId);
    // ACCOUNTS_COUNT serves only the "accounts" sort, and contracts marked deleted don't count
    // towards it. The loop below reads just CUSTID.
    std::string sql =
        "SELECT CUST_ID AS CUSTID, (SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE CUSTOMERS.CUST_ID=HC_CUSTOMERID AND "
        "HC_DELETED=0) AS ACCOUNTS_COUNT FROM CUSTOMERS, CONTACTS LEFT JOIN COUNTRIES ON (CON_COUNTRYID=CNT_ID) LEFT "
        "JOIN COUNTRYTRANS ON (CNT_COUNTRYCODE=CTT_COUNTRYCODE AND CTT_LANG=:1) WHERE CUST_OWNER=:2 AND CUST_ID<>:2 "
        "AND CUST_OWNER_C=CON_ID";
    sql += searchChain(binds);
    sql += customersOrderBy(sort, sortDesc);
    sql += limitSql(binds);
    auto st = connection.prepare(sql.c_str());
    binds.bind(*st);
    st->execute();
    std::vector<uint64_t> ids;
    while (DB::Row* row = st->fetchRow())
        ids.push_back(row->uint64("CUSTID"));
    // The result is read to its end and the statement released before the customers are loaded
    // over the same connection. The vector keeps the sorted order.
    st.reset();
    for (uint64_t id : ids) {
        Objects::Customer customer(connection, *session, static_cast<unsigned long>(id));
        nlohmann::json j = customer;
        if (j.is_object()) {
            if (j.contains("adminContact") && j["adminContact"].is_object() && j["adminContact"].contains("id"))
                session->encryptId(j["adminContact"], {"id"});
            encryptContact(*session, j);
            // The users are taken by reference, so their ids are encrypted in the output itself
            // and not in a copy.
            if (j.contains("users"))
                for (auto& u : j["users"])
                    encryptContact(*session, u);
            // Adds "list" beside whatever "accounts" already holds, and creates "accounts" if the
            // customer's JSON has none.
            if (showAccounts)
                j["accounts"]["list"] = customer.getAccountsInfo(connection);
        }
        out.push_back(std::move(j));
    }
    return out;
}

} // namespace Lists
