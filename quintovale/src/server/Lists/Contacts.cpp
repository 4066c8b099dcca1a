/*
 * Lists the contacts of one customer with search, sorting and paging, and adds to each how often
 * it is used. count and query take their search columns from the same list, so a search filters
 * both alike. The values are bound in the order of their placeholder numbers: language, customer,
 * search, then the page limits. Rows become JSON through the contact object, after which the use
 * count and the encrypted id are set.
 */
#include "server/Lists/Contacts.h"

#include "server/Objects/Customers/Contact.h"
#include "server/Session/AuthSession.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace Lists {

const std::vector<std::string> Contacts::showOptions;
const std::vector<std::string> Contacts::sortOptions{"type", "title", "firstName", "lastName", "company",
                                                     "address1", "address2", "zipCode", "city", "country",
                                                     "countryCode", "phone", "mobile", "email", "website",
                                                     "useCount"};
const std::map<std::string, const char*> Contacts::filterOptions;

namespace {

// The columns come from three tables, so a statement that searches them must join COUNTRIES and
// COUNTRYTRANS as well. The country is searched under both its own and its translated name.
const std::vector<std::string>& searched()
{
    static const std::vector<std::string> columns{
        "CON_TITLE", "CON_FIRSTNAME", "CON_LASTNAME", "CON_COMPANY", "CON_ADDRESS1", "CON_ADDRESS2",
        "CON_ZIPCODE", "CON_CITY", "CTT_COUNTRY", "CNT_COUNTRY", "CNT_COUNTRYCODE", "CON_PHONE",
        "CON_FAX", "CON_MOBILE", "CON_EMAIL", "CON_WEBSITE"};
    return columns;
}

// The ORDER BY text of a sort key: its own column, then the tie-breaks.
std::string orderBy(const std::string& key, bool desc)
{
    // "lastName" is missing here on purpose of the lookup below: a key not found adds no column,
    // and the tie-breaks then start with CON_LASTNAME. An unknown key sorts the same way.
    static const std::map<std::string, std::string> first{
        {"type", "CON_TYPE"}, {"title", "CON_TITLE"}, {"firstName", "CON_FIRSTNAME"},
        {"company", "CON_COMPANY"}, {"address1", "CON_ADDRESS1"}, {"address2", "CON_ADDRESS2"},
        {"zipCode", "CON_ZIPCODE"}, {"city", "CON_CITY"}, {"country", "CTT_COUNTRY"},
        {"countryCode", "CNT_COUNTRYCODE"}, {"phone", "CON_PHONE"}, {"mobile", "CON_MOBILE"},
        {"email", "CON_EMAIL"}, {"website", "CON_WEBSITE"}, {"useCount", "USECOUNT"}};
    std::vector<std::string> columns;
    auto it = first.find(key);
    if (it != first.end())
        columns.push_back(it->second);
    // A column already chosen is not repeated: "city" gives CON_CITY, CON_LASTNAME, CON_FIRSTNAME,
    // CON_COMPANY, CTT_COUNTRY.
    for (const char* c : {"CON_LASTNAME", "CON_FIRSTNAME", "CON_COMPANY", "CON_CITY", "CTT_COUNTRY"})
        if (std::find(columns.begin(), columns.end(), c) == columns.end())
            columns.push_back(c);
    std::string sql = " ORDER BY ";
    for (size_t i = 0; i < columns.size(); i++)
        sql += (i ? ", " : "") + columns[i] + (desc ? " DESC" : "");
    return sql;
}

} // namespace

Contacts::Contacts(DB::Connection& connection, const AuthSession* s, const TableQuery& q) : List(connection, s, q)
{
}

uint32_t Contacts::count(DB::Connection& connection)
{
    if (rowCountValid)
        return rowCount;
    Binds binds;
    std::string sql;
    // Without a search the country tables are not needed, and the customer is :1 instead of :2.
    // Their joins are LEFT joins, so leaving them out loses no contact.
    if (searchPattern.empty()) {
        binds.add(customerId);
        sql = "SELECT COUNT(CON_ID) AS ROWCOUNT FROM CONTACTS WHERE CON_CUSTOMERID=:1";
    } else {
        binds.add(session->getLanguage());
        binds.add(customerId);
        sql = "SELECT COUNT(CON_ID) AS ROWCOUNT FROM CONTACTS LEFT JOIN COUNTRIES ON (CON_COUNTRYID=CNT_ID) "
              "LEFT JOIN COUNTRYTRANS ON (CNT_COUNTRYCODE=CTT_COUNTRYCODE AND CTT_LANG=:1) WHERE CON_CUSTOMERID=:2" +
              searchSql(binds, searched());
    }
    return runCount(connection, sql, binds, "Got no contact result");
}

nlohmann::json Contacts::query(DB::Connection& connection)
{
    nlohmann::json out = nlohmann::json::array();
    if (knownEmpty())
        return out;
    Binds binds;
    binds.add(session->getLanguage());
    binds.add(customerId);
    // The uses are counted in subqueries so that a contact stays one row: two customers naming it
    // in CUST_OWNER_C and three users in U_CONTACTID give 5. The alias USECOUNT is also what the
    // "useCount" sort key orders by.
    std::string sql =
        "SELECT CONTACTS.*, CNT_COUNTRYCODE, CNT_COUNTRY, CTT_COUNTRY, (SELECT COUNT(DISTINCT CUST_ID) FROM "
        "CUSTOMERS WHERE CON_ID=CUST_OWNER_C) + (SELECT COUNT(U_ID) FROM USERS WHERE CON_ID=U_CONTACTID) AS "
        "USECOUNT FROM CONTACTS LEFT JOIN COUNTRIES ON (CON_COUNTRYID=CNT_ID) LEFT JOIN COUNTRYTRANS ON "
        "(CTT_COUNTRYCODE=CNT_COUNTRYCODE AND CTT_LANG=:1) WHERE CON_CUSTOMERID=:2";
    sql += searchSql(binds, searched());
    sql += orderBy(sort.empty() ? "lastName" : sort, sortDesc);
    sql += limitSql(binds);
    auto st = connection.prepare(sql.c_str());
    binds.bind(*st);
    st->execute();
    while (DB::Row* row = st->fetchRow()) {
        nlohmann::json j = Objects::Contact(row, session->getLanguage(), "");
        j["useCount"] = row->uint64("USECOUNT");
        j["id"] = session->encryptId(row->uint32("CON_ID"));
        out.push_back(std::move(j));
    }
    return out;
}

} // namespace Lists
