// The zones group of the panel's search box: zones and hosts whose names
// contain the text, within what the caller may see, one page at a time.

#include "server/Objects/Hosts/Domain.h"

#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Customers/Contact.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace Objects {

namespace {

// A zone matches by its own name; its hosts are joined only while it does
// not, so a matching zone is one hit and otherwise each matching host is.
// Internal hosts are the panel's own records, not the customer's names.
const char* const kZoneMatch =
    "DOMAINS JOIN HOSTINGCONTRACTS ON (HC_ID=D_CONTRACTID) LEFT JOIN SUBDOMAINS ON (SD_DOMAINID=D_ID AND "
    "SD_INTERNAL=0 AND D_NAME NOT LIKE :6 AND D_NAME_IDN NOT LIKE :6 AND (SD_HOST LIKE :6 OR SD_HOST_IDN LIKE :6 OR "
    "(SD_HOST <> '' AND (SD_HOST || '.' || D_NAME LIKE :6 OR SD_HOST_IDN || '.' || D_NAME_IDN LIKE :6))))";
// SD_ID is set only where the join above found a matching host, so this keeps zones that match
// themselves and zones with a matching host, and drops the rows the left join fills with NULL for
// nothing.
const char* const kZoneFound = "(D_NAME LIKE :6 OR D_NAME_IDN LIKE :6 OR SD_ID IS NOT NULL)";
const char* const kNames = "D_NAME, D_NAME_IDN, SD_HOST, SD_HOST_IDN";

// Zones of the contracts that the caller's permission set covers. With full, the extra columns are
// all NULL and stand in the same order as those of zoneSearchBelow, because UNION matches columns
// by position. A change to one list needs the same change in the other. The NULL CUST_ID is also
// how search tells these hits from those of customers below.
std::string zoneSearchOwn(bool full)
{
    std::string sql = std::string("SELECT ") + kNames;
    if (full)
        sql += ", NULL AS HC_NAME, NULL AS CUST_ID, NULL AS CUST_CID, NULL AS CUST_OWNER, NULL AS CON_TYPE, NULL AS "
               "CON_FIRSTNAME, NULL AS CON_LASTNAME, NULL AS CON_COMPANY, NULL AS U_LOGIN";
    return sql + " FROM " + SqlParts::contractPermissionSet() + ", " + kZoneMatch +
           " WHERE PERM.CP_OBJECTID=HC_ID AND HC_DELETED=0 AND " + kZoneFound;
}

// Every customer below the caller's, at any depth; with full the owner's
// contact and one row per non-deleted main user of that customer.
std::string zoneSearchBelow(bool full)
{
    std::string sql = std::string("SELECT ") + kNames;
    if (full)
        sql += ", HC_NAME, C2.CUST_ID AS CUST_ID, C2.CUST_CID AS CUST_CID, C2.CUST_OWNER AS CUST_OWNER, CON_TYPE, "
               "CON_FIRSTNAME, CON_LASTNAME, CON_COMPANY, U_LOGIN";
    sql += " FROM CUSTOMERS C1, CUSTOMERS C2";
    // The left join keeps a customer without a contact. These joins bring in columns that only the
    // page shows, so the count goes without them.
    if (full)
        sql += " LEFT JOIN CONTACTS ON (CON_ID=C2.CUST_OWNER_C) JOIN USERS ON (U_CUSTOMERID=C2.CUST_ID AND "
               "U_DELETED=0) JOIN USERPERMISSIONS ON (UP_USERID=U_ID AND UP_MODULEID=0 AND UP_PERMISSIONID=0)";
    // The customer tree is stored as nested ranges. With the caller at 1 to 10, a customer at 4 to
    // 5 lies inside and is below it at whatever depth. Both comparisons are strict, so the
    // caller's own customer is not part of this half.
    return sql + ", " + kZoneMatch +
           " WHERE C1.CUST_ID=:1 AND C2.CUST_IDLEFT > C1.CUST_IDLEFT AND C2.CUST_IDRIGHT < C1.CUST_IDRIGHT AND "
           "HC_CUSTOMERID=C2.CUST_ID AND HC_DELETED=0 AND " +
           kZoneFound;
}

// NULL is read as empty text here, so callers that must tell the two apart ask isNull themselves.
std::string zoneText(DB::Row* row, const char* column)
{
    return row->isNull(column) ? std::string() : row->string(column);
}

// The resellers between the hit's customer and the caller, nearest first.
nlohmann::json zoneResellers(DB::Connection& db, uint64_t customerId, uint64_t callerCustomer)
{
    nlohmann::json resellers = nlohmann::json::array();
    // The range test of zoneSearchBelow turned round: the rows are the customers whose range
    // encloses the hit's. For a customer at 3 to 4 under 2 to 15 and 1 to 20, the descending left
    // bound gives 2 before 1, which is the nearest first.
    auto s =
        db.prepare("SELECT C2.CUST_ID, C2.CUST_CID, CON_TYPE, CON_FIRSTNAME, CON_LASTNAME, CON_COMPANY, U_LOGIN FROM "
                   "CUSTOMERS C1, CUSTOMERS C2, CONTACTS, USERS, USERPERMISSIONS WHERE C1.CUST_ID=:1 AND "
                   "C2.CUST_IDLEFT < C1.CUST_IDLEFT AND C2.CUST_IDRIGHT > C1.CUST_IDRIGHT AND C2.CUST_OWNER_C = "
                   "CON_ID AND U_CUSTOMERID=C2.CUST_ID AND U_ID=UP_USERID AND UP_MODULEID=0 AND UP_PERMISSIONID=0 "
                   "ORDER BY C2.CUST_IDLEFT DESC");
    s->bindUInt64(&customerId);
    s->execute();
    while (DB::Row* row = s->fetchRow()) {
        // The rows go on up to the top of the tree. Stopping here keeps the caller itself and
        // those above it out of the answer, and it works only because of the nearest-first order.
        if (row->uint64("CUST_ID") == callerCustomer)
            break;
        nlohmann::json entry = nlohmann::json::object();
        if (!row->isNull("U_LOGIN"))
            entry["user"] = row->string("U_LOGIN");
        std::string name = "[" + (row->isNull("CUST_CID") ? std::string("?") : zoneText(row, "CUST_CID")) + "]";
        const std::string compact = Contact::getCompactName(row);
        if (!compact.empty())
            name += " " + compact;
        entry["name"] = std::move(name);
        resellers.push_back(std::move(entry));
    }
    return resellers;
}

} // namespace

// Counts the matches for the first page, reads one page of hits, then adds the resellers to the
// hits that need them. Later pages carry no title and no total, so a client has to keep those from
// the page at offset 0.
nlohmann::json Domain::search(DB::Connection& db, const UserInfo& user, const std::string& text, uint32_t offset,
                              uint32_t limit)
{
    nlohmann::json result = {{"type", "domains"}, {"data", nlohmann::json::array()}};
    uint32_t customer = user.getCustomerId(), module = Rights::HOSTING_CONTRACT.module(),
             type = Permissions::OBJ_HOSTINGCONTRACT, permission = Rights::HOSTING_CONTRACT.permission(),
             userId = user.getUserId();
    const bool below = user.hasPermission(Rights::PANEL_CUSTOMERS);
    const std::string pattern = "%" + SqlParts::likeLiteral(text) + "%";
    // The order of the binds is the numbering in the SQL: the customer is :1 and the pattern :6.
    // Both statements share it, and the page query adds :7 and :8 after it. A new parameter in
    // between would shift the numbers used in the query parts above.
    auto bind = [&](DB::Statement& s) {
        s.bindUInt32(&customer);
        s.bindUInt32(&module);
        s.bindUInt32(&type);
        s.bindUInt32(&permission);
        s.bindUInt32(&userId);
        s.bindString(pattern.c_str());
    };
    if (offset == 0) {
        std::string sql = "SELECT COUNT(*) AS MATCHES FROM (" + zoneSearchOwn(false);
        if (below)
            sql += " UNION " + zoneSearchBelow(false);
        sql += ") T1 ";
        auto s = db.prepare(sql.c_str());
        bind(*s);
        s->execute();
        DB::Row* row = s->fetchRow();
        // A first page without matches answers JSON null instead of an empty group. A later page
        // past the end gives an empty data array.
        if (!row || row->isNull("MATCHES") || row->uint64("MATCHES") == 0)
            return nullptr;
        result["title"] = I18n::gettext(user.getLanguage(), "Domains");
        result["results"] = row->int64("MATCHES");
    }
    std::string sql = "SELECT T1.*, IF(SD_HOST IS NULL, D_NAME, SD_HOST || '.' || D_NAME) AS FQDN FROM (" +
                      zoneSearchOwn(true);
    if (below)
        sql += " UNION " + zoneSearchBelow(true);
    sql += ") T1 ORDER BY FQDN  LIMIT :7 OFFSET :8";
    // A hit waits here with what the reseller lookup needs, since that lookup runs after the page
    // has been read.
    struct Hit {
        nlohmann::json item;
        uint64_t customerId;
        bool reseller;
    };
    std::vector<Hit> hits;
    {
        auto s = db.prepare(sql.c_str());
        bind(*s);
        s->bindUInt32(&limit);
        s->bindUInt32(&offset);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            const std::string zone = zoneText(row, "D_NAME");
            const std::string host = zoneText(row, "SD_HOST");
            const std::string hostIdn = zoneText(row, "SD_HOST_IDN");
            // A zone that matched by its own name has no host joined, so SD_HOST is NULL. A host
            // row with an empty name stands for the zone itself and is shown and linked as the
            // zone.
            const bool isHost = !row->isNull("SD_HOST") && !host.empty();
            nlohmann::json item = {
                {"text", (isHost && !hostIdn.empty() ? hostIdn + "." : std::string()) +
                          (row->isNull("D_NAME_IDN") ? zone : zoneText(row, "D_NAME_IDN"))}};
            Hit hit{nlohmann::json(), 0, false};
            if (row->isNull("CUST_ID")) {
                item["editable"] = true;
                item["link"] = "/domains/edit/" + zone + (isHost ? "/subdomain/" + host : std::string());
            } else {
                const std::string cid = zoneText(row, "CUST_CID");
                // Below the caller the link goes through the customer and ends at the zone, even
                // when a host matched. These hits do not get the editable mark.
                item["link"] = "/customers/edit/" + cid + "/domains/edit/" + zone;
                if (!row->isNull("U_LOGIN"))
                    item["user"] = row->string("U_LOGIN");
                std::string extra = "[" + cid + "]";
                const std::string compact = Contact::getCompactName(row);
                if (!compact.empty())
                    extra += " " + compact;
                item["extra"] = extra + " / " + zoneText(row, "HC_NAME");
                hit.customerId = row->uint64("CUST_ID");
                // A customer owned directly by the caller has nobody in between and needs no
                // lookup. Another owner, or none recorded, means the chain has to be read.
                hit.reseller = row->isNull("CUST_OWNER") || row->uint64("CUST_OWNER") != customer;
            }
            hit.item = std::move(item);
            hits.push_back(std::move(hit));
        }
    }
    // The chain is read after the page, with the page's statement closed.
    for (Hit& hit : hits) {
        if (hit.reseller) {
            nlohmann::json resellers = zoneResellers(db, hit.customerId, customer);
            // The key is left out when the chain is empty.
            if (!resellers.empty())
                hit.item["resellers"] = std::move(resellers);
        }
        result["data"].push_back(std::move(hit.item));
    }
    return result;
}

} // namespace Objects
