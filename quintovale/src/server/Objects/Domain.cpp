#include "server/Objects/Domain.h"

#include "server/Objects/NotInBuild.h"
#include "server/Objects/Account.h"
#include "server/Session/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace Objects {

nlohmann::json Domain::search(DB::Connection& db, const UserInfo& user, const std::string& text, uint32_t offset,
                              uint32_t limit)
{
    using Stmt = std::unique_ptr<DB::Statement>;
    nlohmann::json result = {{"type", "domains"}, {"data", nlohmann::json::array()}};
    const std::string pattern = "%" + Account::likeLiteral(text) + "%";
    // Holders of (1, 7) manage the customers below their own and so see
    // their zones; everybody else sees the zones of the contracts they hold
    // the contract right (2, 0) on.
    const bool sub = user.hasPermission(1, 7);
    uint32_t customer = user.getCustomerId(), module = 2, type = 1, permission = 0, userId = user.getUserId();
    const std::string own = std::string(" FROM ") + Account::permissionSetSql() +
                            ", HOSTINGCONTRACTS, DOMAINS WHERE PERM.CP_OBJECTID=HC_ID AND HC_DELETED=0 AND "
                            "D_CONTRACTID=HC_ID AND (D_NAME LIKE :6 OR D_NAME_IDN LIKE :6)";
    const char* below = " FROM CUSTOMERS S, CUSTOMERS C, HOSTINGCONTRACTS, DOMAINS WHERE S.CUST_ID=:1 AND "
                        "C.CUST_IDLEFT > S.CUST_IDLEFT AND C.CUST_IDRIGHT < S.CUST_IDRIGHT AND HC_CUSTOMERID=C.CUST_ID "
                        "AND HC_DELETED=0 AND D_CONTRACTID=HC_ID AND (D_NAME LIKE :6 OR D_NAME_IDN LIKE :6)";
    auto bind = [&](DB::Statement& s) {
        s.bindUInt32(&customer);
        s.bindUInt32(&module);
        s.bindUInt32(&type);
        s.bindUInt32(&permission);
        s.bindUInt32(&userId);
        s.bindString(pattern.c_str());
    };
    if (offset == 0) {
        result["title"] = I18n::gettext(user.getLanguage(), "Domains");
        std::string sql = "SELECT COUNT(*) AS MATCHES FROM (SELECT DISTINCT D_ID" + own;
        if (sub)
            sql += std::string(" UNION SELECT DISTINCT D_ID") + below;
        sql += ") T1 ";
        Stmt s(db.prepare(sql.c_str()));
        bind(*s);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row || row->uint64("MATCHES") == 0)
            return nullptr;
        result["results"] = row->uint64("MATCHES");
    }
    // A zone found both through a right and as a zone below appears once,
    // as the one below (its link names the customer).
    std::string sql = "SELECT D_ID, MAX(D_NAME) AS D_NAME, MAX(HC_OWNERID) AS HC_OWNERID, MAX(CUST_ID) AS CUST_ID, "
                      "MAX(CUST_CID) AS CUST_CID FROM (SELECT D_ID, D_NAME, HC_OWNERID, NULL AS CUST_ID, NULL AS "
                      "CUST_CID" +
                      own;
    if (sub)
        sql += std::string(" UNION SELECT D_ID, D_NAME, HC_OWNERID, C.CUST_ID AS CUST_ID, C.CUST_CID AS CUST_CID") +
               below;
    sql += ") T1 GROUP BY D_ID ORDER BY D_NAME, D_ID LIMIT :7 OFFSET :8";
    Stmt s(db.prepare(sql.c_str()));
    bind(*s);
    s->bindUInt32(&limit);
    s->bindUInt32(&offset);
    s->execute();
    while (DB::Row* row = s->fetchRow()) {
        const std::string name = row->string("D_NAME") ? row->string("D_NAME") : "";
        nlohmann::json item = {{"text", name}};
        const bool mine = !row->isNull("HC_OWNERID") && row->uint64("HC_OWNERID") == customer;
        if (mine)
            item["editable"] = true;
        if (row->isNull("CUST_ID")) {
            item["link"] = mine ? "/domains/edit/" + name : std::string("/domains");
        } else {
            const char* cid = row->string("CUST_CID");
            item["link"] = std::string("/customers/edit/") + (cid ? cid : "") + "/domains/edit/" + name;
            item["extra"] = std::string("[") + (cid ? cid : "?") + "]";
        }
        result["data"].push_back(std::move(item));
    }
    return result;
}

void Domain::deleteByAccount(DB::Connection& conn, uint64_t contractId)
{
    std::unique_ptr<DB::Statement> s(conn.prepare("SELECT COUNT(*) AS DCOUNT FROM DOMAINS WHERE D_CONTRACTID=:1"));
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (row && row->uint64("DCOUNT") != 0)
        notInBuild("Removing the domains of account " + std::to_string(contractId));
}

} // namespace Objects
