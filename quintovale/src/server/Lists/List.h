#pragma once
// The base of every list view: one kind of object as a paged, sorted,
// searchable list holding only what the caller may see. A list view is
// built from the caller's session and, for a request, its checked list
// query; count gives the number of matching rows, query one page of them.
//
// Only the list's own column names and sort texts ever become SQL text; the
// search pattern, filter values and the caller's ids are bound.

#include "server/Objects/Core/Permissions.h"

#include "libtessel/DB/DB.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <string>
#include <vector>

class AuthSession;
class TableQuery;

namespace Lists {

class List {
public:
    // All rows, page 1, no search, the list's default order.
    explicit List(const AuthSession* session);
    // The page, search and order of a checked list query.
    List(DB::Connection& connection, const AuthSession* session, const TableQuery& query);
    virtual ~List() = default;
    List(const List&) = delete;
    List& operator=(const List&) = delete;

    virtual nlohmann::json query(DB::Connection& connection) = 0;

    // The request named no sort key: the list's own default order applies.
    void useDefaultOrder() { sort.clear(); sortDesc = false; }

    // The text of the permission scope "(SELECT ...) PERM" with its
    // parameters :1 customer id, :2 module permission, :3 object type,
    // :4 permission and :5 user id, for statements outside a list view.
    static const char* permissionScopeSql();

protected:
    // Parameters bound in placeholder order. The strings are owned here, so
    // that they live until the statement has run.
    class Binds {
    public:
        unsigned next() const { return static_cast<unsigned>(_items.size()) + 1; }
        void add(uint32_t v) { _items.push_back({true, v, {}}); }
        void add(std::string v) { _items.push_back({false, 0, std::move(v)}); }
        void bind(DB::Statement& statement) const;

    private:
        struct Item {
            bool number;
            uint32_t value;
            std::string text;
        };
        std::vector<Item> _items;
    };

    // " AND (A LIKE :n OR B LIKE :n)" with the search pattern bound once;
    // empty without a search.
    std::string searchSql(Binds& binds, const std::vector<std::string>& columns) const;
    // " LIMIT :a OFFSET :b" with the page bound; empty without paging.
    std::string limitSql(Binds& binds) const;
    // The first column of the one row of a counting statement.
    uint32_t runCount(DB::Connection& connection, const std::string& sql, const Binds& binds,
                      const char* noRowText);
    // "(SELECT ...) PERM": the ids of the objects of one type on which both
    // the acting customer and the acting user hold the right (module,
    // permission); binds its five parameters, which must come first.
    std::string permissionScope(Binds& binds, Permissions::Pair right, Permissions::ObjectType objectType) const;
    // "show=customers": the list reaches every contract of every customer
    // below the caller's, at any depth, beside the caller's own scope.
    // Checked where the list takes the flag: 401 without the right (1, 7).
    void reachBelow(const TableQuery& query);
    // "HC_ID IN (<the scope> UNION <the contracts of the customers
    // below>)": the contracts a list with reachBelow shows. Binds the
    // scope's parameters, which must come first; the customers below are
    // those of :1.
    std::string ownOrBelowScope(Binds& binds, Permissions::Pair right, Permissions::ObjectType objectType) const;
    // The customer of the entry at an index; once the page's statement is
    // done, markBelow gives each entry of another customer "customer" as
    // Customer::mark gives it. The caller's own entries stay unmarked.
    void noteCustomer(size_t entry, uint64_t customer);
    // What the search of a list with the customers' objects also matches:
    // the number of the contract's customer.
    static const char* customerNumberColumn()
    {
        return "(SELECT NUMBERED.CUST_CID FROM CUSTOMERS NUMBERED WHERE NUMBERED.CUST_ID=HC_CUSTOMERID)";
    }
    void markBelow(DB::Connection& connection, nlohmann::json& entries) const;
    // The cached count says there is nothing to fetch.
    bool knownEmpty() const { return rowCountValid && rowCount == 0; }

    const AuthSession* session;
    std::string search;
    std::string searchPattern;
    std::string sort;
    bool sortDesc = false;
    uint32_t rowCount = 0;
    bool rowCountValid = false;
    uint32_t pageSize = 0;
    uint32_t page = 1;
    uint32_t customerId = 0;
    uint32_t userId = 0;
    bool below = false;

private:
    std::vector<std::pair<size_t, uint64_t>> _customerOfEntry;
};

} // namespace Lists
