/*
 * Runs one kind of search over hosting contracts and returns a page of matches as JSON. Two query
 * halves are built from the group's SQL fragments: contracts the user has permission for and, with
 * PANEL_CUSTOMERS, those of customers below the user's own. The count and the page reuse the same
 * halves and the same binder, so their conditions can't drift apart. Rows then become items with
 * links, and matches from customers below get their user added in a second pass.
 */
#include "server/Objects/Accounts/SearchGroup.h"

#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Core/UserInfo.h"
#include "server/Objects/Customers/Customer.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>
#include <vector>

namespace Objects {

// The group's fragments go into the SQL as plain text; only the pattern, ids and limits are bound.
// A null result comes only from a first page without matches; a later page past the end returns an
// empty data array.
nlohmann::json searchGroup(DB::Connection& db, const UserInfo& user, const std::string& text, uint32_t offset,
                           uint32_t limit, const SearchGroup& group)
{
    nlohmann::json result = {{"type", group.type}, {"data", nlohmann::json::array()}};
    const std::string pattern = "%" + SqlParts::likeLiteral(text) + "%";
    const bool sub = user.hasPermission(Rights::PANEL_CUSTOMERS);
    // Named variables because the bind calls take addresses; they outlive both statements.
    uint32_t customer = user.getCustomerId(), module = Rights::HOSTING_CONTRACT.module(),
             type = Permissions::OBJ_HOSTINGCONTRACT, permission = Rights::HOSTING_CONTRACT.permission(),
             userId = user.getUserId();
    const std::string own = std::string(" FROM ") + SqlParts::contractPermissionSet() + ", HOSTINGCONTRACTS" +
                            group.tables + " WHERE PERM.CP_OBJECTID=HC_ID AND HC_DELETED=0 AND " + group.match;
    // Nested-set test with strict bounds: for a customer spanning 10 to 19, one at 11 to 12 is
    // below it, while the customer itself fails 10 > 10.
    const std::string below = std::string(" FROM CUSTOMERS S, CUSTOMERS C, HOSTINGCONTRACTS") + group.tables +
                              " WHERE S.CUST_ID=:1 AND C.CUST_IDLEFT > S.CUST_IDLEFT AND C.CUST_IDRIGHT < "
                              "S.CUST_IDRIGHT AND HC_CUSTOMERID=C.CUST_ID AND HC_DELETED=0 AND " +
                              group.match;
    // Fills :1 to :6 in this order, and the page adds :7 and :8. A fragment of the group that uses
    // the pattern must therefore call it :6.
    auto bind = [&](DB::Statement& s) {
        s.bindUInt32(&customer);
        s.bindUInt32(&module);
        s.bindUInt32(&type);
        s.bindUInt32(&permission);
        s.bindUInt32(&userId);
        s.bindString(pattern.c_str());
    };
    if (offset == 0) {
        result["title"] = I18n::gettext(user.getLanguage(), group.title);
        // UNION drops duplicates between the halves, so a key found by both counts once.
        std::string sql = std::string("SELECT COUNT(*) AS MATCHES FROM (SELECT DISTINCT ") + group.key + own;
        if (sub)
            sql += std::string(" UNION SELECT DISTINCT ") + group.key + below;
        sql += ") T1 ";
        auto s = db.prepare(sql.c_str());
        bind(*s);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row || row->uint64("MATCHES") == 0)
            return nullptr;
        result["results"] = row->uint64("MATCHES");
    }
    // This half has no customer columns of its own; the NULLs keep the UNION's columns aligned and
    // later tell its rows from the other half's.
    std::string sql = std::string(group.select) + " FROM (SELECT " + group.columns +
                      ", HC_OWNERID, NULL AS CUST_ID, NULL AS CUST_CID" + own;
    if (sub)
        sql += std::string(" UNION SELECT ") + group.columns + ", HC_OWNERID, C.CUST_ID AS CUST_ID, C.CUST_CID AS "
               "CUST_CID" + below;
    sql += std::string(") T1 ") + group.order + " LIMIT :7 OFFSET :8";
    auto s = db.prepare(sql.c_str());
    bind(*s);
    s->bindUInt32(&limit);
    s->bindUInt32(&offset);
    s->execute();
    const std::string section = std::string("/") + group.section;
    std::vector<std::pair<size_t, uint64_t>> fromBelow;
    while (DB::Row* row = s->fetchRow()) {
        const char* named = row->string(group.name);
        const std::string name = named ? named : "";
        nlohmann::json item = {{"text", name}};
        const bool mine = !row->isNull("HC_OWNERID") && row->uint64("HC_OWNERID") == customer;
        if (mine)
            item["editable"] = true;
        // With section "domains" and name "a.example", an owner gets "/domains/edit/a.example" and
        // anyone else just "/domains".
        if (row->isNull("CUST_ID")) {
            item["link"] = mine ? section + "/edit/" + name : section;
        } else {
            const char* cid = row->string("CUST_CID");
            item["link"] = std::string("/customers/edit/") + (cid ? cid : "") + section + "/edit/" + name;
            item["extra"] = std::string("[") + (cid ? cid : "?") + "]";
            // Taken before the push below, the size is the index this item is about to get.
            fromBelow.emplace_back(result["data"].size(), row->uint64("CUST_ID"));
        }
        result["data"].push_back(std::move(item));
    }
    s.reset();
    // The user a view acts as to open the match, read once the page's
    // statement is done.
    for (const auto& [index, customerId] : fromBelow) {
        const nlohmann::json mark = Customer::mark(db, customerId);
        if (mark.contains("user"))
            result["data"][index]["user"] = mark["user"];
    }
    return result;
}

} // namespace Objects
