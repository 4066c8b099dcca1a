#include "server/Lists/List.h"

#include "server/Session/AuthSession.h"

#include "libtessel/DB/TableQuery.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Util/I18n.h"

#include "server/Objects/Customers/Customer.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>

namespace Lists {

List::List(const AuthSession* s) : session(s)
{
    if (!session)
        throw std::runtime_error("list() called with missing session object");
    customerId = session->getCustomerId();
    userId = session->getUserId();
}

List::List(DB::Connection&, const AuthSession* s, const TableQuery& query) : List(s)
{
    // The query refused a search with a control character already.
    page = query.page();
    pageSize = query.count();
    search = query.search();
    searchPattern = query.searchSql();
    sort = query.sort();
    sortDesc = query.sortDesc();
}

void List::Binds::bind(DB::Statement& statement) const
{
    for (const Item& item : _items) {
        if (item.number)
            statement.bindUInt32(&item.value);
        else
            statement.bindString(item.text.c_str());
    }
}

std::string List::searchSql(Binds& binds, const std::vector<std::string>& columns) const
{
    if (searchPattern.empty() || columns.empty())
        return std::string();
    const std::string n = std::to_string(binds.next());
    binds.add(searchPattern);
    std::string sql = " AND (";
    for (size_t i = 0; i < columns.size(); i++) {
        if (i)
            sql += " OR ";
        sql += columns[i] + " LIKE :" + n;
    }
    return sql + ")";
}

std::string List::limitSql(Binds& binds) const
{
    if (pageSize == 0)
        return std::string();
    // The offset is bound as 32 bits: a page beyond them would wrap round to
    // an early page and show rows the client did not ask for. The REST
    // lists refuse such pages when they read the request; the lists other
    // endpoints build (the dashboard's) are held here.
    const uint64_t offset = static_cast<uint64_t>(pageSize) * (page - 1);
    if (offset > UINT32_MAX)
        throw Http::exception(Http::BAD_REQUEST, "Invalid value for 'page'");
    const unsigned a = binds.next();
    binds.add(pageSize);
    binds.add(static_cast<uint32_t>(offset));
    return " LIMIT :" + std::to_string(a) + " OFFSET :" + std::to_string(a + 1);
}

uint32_t List::runCount(DB::Connection& connection, const std::string& sql, const Binds& binds,
                        const char* noRowText)
{
    if (rowCountValid)
        return rowCount;
    auto st = connection.prepare(sql.c_str());
    binds.bind(*st);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw std::runtime_error(noRowText);
    rowCount = row->uint32("ROWCOUNT");
    rowCountValid = true;
    return rowCount;
}

const char* List::permissionScopeSql()
{
    return "(SELECT DISTINCT CP_OBJECTID FROM ("
           "SELECT GP_MODULEID AS CP_MODULEID, GP_PERMISSIONID AS CP_PERMISSIONID, GC_OBJECTTYPE AS CP_OBJECTTYPE, "
           "GC_OBJECTID AS CP_OBJECTID FROM (GROUPCUSTOMERS, GROUPPERMISSIONS) LEFT JOIN CUSTOMERPERMISSIONS ON "
           "(CP_CUSTOMERID=:1 AND CP_MODULEID=GP_MODULEID AND CP_PERMISSIONID=GP_PERMISSIONID AND "
           "CP_OBJECTTYPE=GC_OBJECTTYPE AND CP_OBJECTID=GC_OBJECTID) WHERE GC_CUSTOMERID=:1 AND "
           "GC_GROUPID=GP_GROUPID AND GP_MODULEID=:2 AND GC_OBJECTTYPE=:3 AND GP_PERMISSIONID=:4 AND "
           "(CP_NEG IS NULL OR CP_NEG=0) "
           "UNION SELECT CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID FROM CUSTOMERPERMISSIONS WHERE "
           "CP_CUSTOMERID=:1 AND CP_MODULEID=:2 AND CP_PERMISSIONID=:4 AND CP_OBJECTTYPE=:3 AND CP_NEG=0) CP, ("
           "SELECT GP_MODULEID AS UP_MODULEID, GP_PERMISSIONID AS UP_PERMISSIONID, GU_OBJECTTYPE AS UP_OBJECTTYPE, "
           "GU_OBJECTID AS UP_OBJECTID FROM GROUPUSERS, GROUPPERMISSIONS WHERE GU_USERID=:5 AND "
           "GU_GROUPID=GP_GROUPID AND ((GP_MODULEID=0 AND GP_PERMISSIONID=0) OR (GP_MODULEID=:2 AND "
           "GP_PERMISSIONID=:4 AND GU_OBJECTTYPE=:3)) "
           "UNION SELECT UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID FROM USERPERMISSIONS WHERE "
           "UP_USERID=:5 AND ((UP_MODULEID=0 AND UP_PERMISSIONID=0) OR (UP_MODULEID=:2 AND UP_PERMISSIONID=:4 "
           "AND UP_OBJECTTYPE=:3))) UP WHERE (CP_MODULEID=UP_MODULEID AND CP_PERMISSIONID=UP_PERMISSIONID AND "
           "CP_OBJECTTYPE=UP_OBJECTTYPE AND CP_OBJECTID=UP_OBJECTID) OR (UP_MODULEID=0 AND UP_PERMISSIONID=0)) PERM";
}

std::string List::permissionScope(Binds& binds, Permissions::Pair right, Permissions::ObjectType objectType) const
{
    const uint32_t module = right.module(), permission = right.permission();
    if (binds.next() != 1)
        throw std::logic_error("the permission scope binds the first parameters");
    binds.add(customerId);
    binds.add(module);
    binds.add(objectType);
    binds.add(permission);
    binds.add(userId);
    return permissionScopeSql();
}

void List::reachBelow(const TableQuery& query)
{
    if (!query.show("customers"))
        return;
    if (!session->hasPermission(Rights::PANEL_CUSTOMERS))
        throw Http::exception(Http::UNAUTHORIZED, I18n::gettext(session->getLanguage(), "Not authorised for this operation"));
    below = true;
}

std::string List::ownOrBelowScope(Binds& binds, Permissions::Pair right, Permissions::ObjectType objectType) const
{
    // A condition, not a joined table: joined, a reseller without contracts
    // of its own would find nothing of its customers', and one with several
    // would find each object once per own contract.
    //
    // One list of contract ids, not "in the scope OR of a customer below":
    // SQLite answers such an OR by the rows of each side and then tests the
    // whole condition again on every row, which builds the caller's rights
    // set (ten thousand contracts: half the page's time) a second time.
    const std::string scope = permissionScope(binds, right, objectType);
    return "HC_ID IN (SELECT CP_OBJECTID FROM " + scope +
           " UNION SELECT BELOW_HC.HC_ID FROM HOSTINGCONTRACTS BELOW_HC, CUSTOMERS SCOPE_C, CUSTOMERS BELOW_C WHERE "
           "SCOPE_C.CUST_ID=:1 AND BELOW_C.CUST_IDLEFT > SCOPE_C.CUST_IDLEFT AND BELOW_C.CUST_IDRIGHT < "
           "SCOPE_C.CUST_IDRIGHT AND BELOW_HC.HC_CUSTOMERID=BELOW_C.CUST_ID)";
}

void List::noteCustomer(size_t entry, uint64_t customer)
{
    if (customer != customerId)
        _customerOfEntry.emplace_back(entry, customer);
}

void List::markBelow(DB::Connection& connection, nlohmann::json& entries) const
{
    std::map<uint64_t, nlohmann::json> marks;
    for (const auto& [entry, customer] : _customerOfEntry) {
        if (entry >= entries.size())
            continue;
        auto found = marks.find(customer);
        if (found == marks.end())
            found = marks.emplace(customer, Objects::Customer::mark(connection, customer)).first;
        entries[entry]["customer"] = found->second;
    }
}

} // namespace Lists
