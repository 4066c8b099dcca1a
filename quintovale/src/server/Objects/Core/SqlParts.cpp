/*
 * Builds the SQL that decides which contracts and servers a caller may touch, and the pattern text
 * for literal searches. In both domains the customer side and the user side must agree: a user's
 * own right counts only where the customer holds it too, and a main user needs only the customer
 * side. ContractRight supplies the five values for the two contract texts, whose placeholders have
 * the same meaning, while visibleServers binds and runs its query itself.
 */
#include "server/Objects/Core/SqlParts.h"

#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"

#include <memory>

namespace Objects::SqlParts {

namespace {

// This is a derived table, not a whole statement. Say groups give the customer contracts 10 and
// 11, a negative row names 11 and a positive row names 12: the inner union yields 10 and 12. A
// main user gets both, a user with a row for 12 alone gets 12. The IS NOT NULL test matters
// because a single NULL in a NOT IN list would keep every group contract out.
const char* const kContractPermissionSet =
    "(SELECT DISTINCT C.OBJ AS CP_OBJECTID FROM (SELECT GC_OBJECTID AS OBJ FROM GROUPCUSTOMERS, GROUPPERMISSIONS "
    "WHERE GC_CUSTOMERID=:1 AND GP_GROUPID=GC_GROUPID AND GP_MODULEID=:2 AND GP_PERMISSIONID=:4 AND "
    "GC_OBJECTTYPE=:3 AND GC_OBJECTID NOT IN (SELECT CP_OBJECTID FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=:1 AND "
    "CP_MODULEID=:2 AND CP_PERMISSIONID=:4 AND CP_OBJECTTYPE=:3 AND CP_NEG<>0 AND CP_OBJECTID IS NOT NULL) UNION "
    "SELECT CP_OBJECTID AS OBJ FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=:1 AND CP_MODULEID=:2 AND "
    "CP_PERMISSIONID=:4 AND CP_OBJECTTYPE=:3 AND CP_NEG=0) C WHERE :5 IN (SELECT UP_USERID FROM USERPERMISSIONS "
    "WHERE UP_USERID=:5 AND UP_MODULEID=0 AND UP_PERMISSIONID=0) OR :5 IN (SELECT GU_USERID FROM GROUPUSERS, "
    "GROUPPERMISSIONS WHERE GU_USERID=:5 AND GP_GROUPID=GU_GROUPID AND GP_MODULEID=0 AND GP_PERMISSIONID=0) OR "
    "C.OBJ IN (SELECT UP_OBJECTID FROM USERPERMISSIONS WHERE UP_USERID=:5 AND UP_MODULEID=:2 AND UP_PERMISSIONID=:4 "
    "AND UP_OBJECTTYPE=:3) OR C.OBJ IN (SELECT GU_OBJECTID FROM GROUPUSERS, GROUPPERMISSIONS WHERE GU_USERID=:5 AND "
    "GP_GROUPID=GU_GROUPID AND GP_MODULEID=:2 AND GP_PERMISSIONID=:4 AND GU_OBJECTTYPE=:3)) PERM";

// Here the withdrawal is found by a LEFT JOIN: no matching row leaves CP_NEG NULL, which counts as
// not withdrawn. The parentheses around the two group tables let the ON clause name columns of
// both, since a comma binds more loosely than a join. A user may match through several rows, so
// DISTINCT keeps each server single.
const char* const kServerPermissionSql =
    "SELECT SRV_ID FROM ( SELECT DISTINCT CP_OBJECTID FROM   ( SELECT GP_MODULEID AS CP_MODULEID, GP_PERMISSIONID "
    "AS CP_PERMISSIONID, GC_OBJECTTYPE AS CP_OBJECTTYPE, GC_OBJECTID AS CP_OBJECTID     FROM (GROUPCUSTOMERS, "
    "GROUPPERMISSIONS)       LEFT JOIN CUSTOMERPERMISSIONS ON (CP_CUSTOMERID=:1 AND CP_MODULEID=GP_MODULEID AND "
    "CP_PERMISSIONID=GP_PERMISSIONID AND CP_OBJECTTYPE=GC_OBJECTTYPE AND CP_OBJECTID=GC_OBJECTID)       WHERE "
    "GC_CUSTOMERID=:1 AND GC_GROUPID = GP_GROUPID AND GP_MODULEID=:2 AND GC_OBJECTTYPE=:3 AND GP_PERMISSIONID=:4 AND "
    "(CP_NEG IS NULL OR CP_NEG=0)     UNION     SELECT CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID FROM "
    "CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=:1 AND CP_MODULEID=:2 AND CP_PERMISSIONID=:4 AND CP_OBJECTTYPE=:3 AND "
    "CP_NEG=0   ) CP,   ( SELECT GP_MODULEID AS UP_MODULEID, GP_PERMISSIONID AS UP_PERMISSIONID, GU_OBJECTTYPE AS "
    "UP_OBJECTTYPE, GU_OBJECTID AS UP_OBJECTID     FROM GROUPUSERS, GROUPPERMISSIONS WHERE GU_USERID=:5 AND "
    "GU_GROUPID=GP_GROUPID AND ((GP_MODULEID=0 AND GP_PERMISSIONID=0) OR (GP_MODULEID=:2 AND GP_PERMISSIONID=:4 AND "
    "GU_OBJECTTYPE=:3))     UNION     SELECT UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID FROM "
    "USERPERMISSIONS WHERE UP_USERID=:5 AND ((UP_MODULEID=0 AND UP_PERMISSIONID=0) OR (UP_MODULEID=:2 AND "
    "UP_PERMISSIONID=:4 AND UP_OBJECTTYPE=:3))   ) UP   WHERE (CP_MODULEID = UP_MODULEID AND CP_PERMISSIONID = "
    "UP_PERMISSIONID AND CP_OBJECTTYPE = UP_OBJECTTYPE AND CP_OBJECTID=UP_OBJECTID)     OR (UP_MODULEID=0 AND "
    "UP_PERMISSIONID=0) ) PERM , SERVERS WHERE PERM.CP_OBJECTID=SRV_ID";

} // namespace

const char* contractPermissionSet()
{
    return kContractPermissionSet;
}

// The expression is spliced into the text as it stands, so it must be SQL fixed in the code, such
// as a column name, and not a value from a request.
std::string contractPermitted(const std::string& id)
{
    // The rules of kContractPermissionSet for one contract: each source is
    // an index look-up on the contract's id, counted (the dialect has no
    // EXISTS). The set builds every contract of the customer into
    // temporary tables before the join can pick one.
    const auto any = [](const std::string& from) { return "(SELECT COUNT(*) FROM " + from + ")"; };
    // The negative row cancels only the group branch; a positive row of the customer's own is
    // enough by itself, as in the set.
    return "((" + any("CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=:1 AND CP_MODULEID=:2 AND CP_PERMISSIONID=:4 AND "
                      "CP_OBJECTTYPE=:3 AND CP_NEG=0 AND CP_OBJECTID=" + id) +
           " > 0 OR (" +
           any("GROUPCUSTOMERS, GROUPPERMISSIONS WHERE GC_CUSTOMERID=:1 AND GP_GROUPID=GC_GROUPID AND GP_MODULEID=:2 "
               "AND GP_PERMISSIONID=:4 AND GC_OBJECTTYPE=:3 AND GC_OBJECTID=" + id) +
           " > 0 AND " +
           any("CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=:1 AND CP_MODULEID=:2 AND CP_PERMISSIONID=:4 AND "
               "CP_OBJECTTYPE=:3 AND CP_NEG<>0 AND CP_OBJECTID=" + id) +
           " = 0)) AND (" +
           any("USERPERMISSIONS WHERE UP_USERID=:5 AND UP_MODULEID=0 AND UP_PERMISSIONID=0") + " > 0 OR " +
           any("GROUPUSERS, GROUPPERMISSIONS WHERE GU_USERID=:5 AND GP_GROUPID=GU_GROUPID AND GP_MODULEID=0 AND "
               "GP_PERMISSIONID=0") +
           " > 0 OR " +
           any("USERPERMISSIONS WHERE UP_USERID=:5 AND UP_MODULEID=:2 AND UP_PERMISSIONID=:4 AND UP_OBJECTTYPE=:3 "
               "AND UP_OBJECTID=" + id) +
           " > 0 OR " +
           any("GROUPUSERS, GROUPPERMISSIONS WHERE GU_USERID=:5 AND GP_GROUPID=GU_GROUPID AND GP_MODULEID=:2 AND "
               "GP_PERMISSIONID=:4 AND GU_OBJECTTYPE=:3 AND GU_OBJECTID=" + id) +
           " > 0))";
}

// Throws for a mailbox login, because getUserId refuses one.
ContractRight::ContractRight(const UserInfo& caller, uint32_t rightModule, uint32_t rightPermission)
    : customer(caller.getCustomerId()), user(caller.getUserId()), module(rightModule),
      objectType(Permissions::OBJ_HOSTINGCONTRACT), permission(rightPermission)
{
}

void ContractRight::bind(DB::Statement& statement)
{
    // The order of these calls follows the placeholder numbers :1 to :5, with the object type
    // before the permission.
    statement.bindUInt64(&customer);
    statement.bindUInt32(&module);
    statement.bindUInt32(&objectType);
    statement.bindUInt32(&permission);
    statement.bindUInt64(&user);
}

std::vector<uint64_t> visibleServers(DB::Connection& db, uint32_t customerId, uint32_t userId)
{
    auto st = db.prepare((std::string(kServerPermissionSql) + " ORDER BY SRV_HOSTID").c_str());
    // Binding takes addresses, so the constants are copied into locals that live until the
    // statement has run.
    const uint32_t module = Rights::SERVER_USE.module(), type = Permissions::OBJ_SERVER,
                   permission = Rights::SERVER_USE.permission();
    st->bindUInt32(&customerId);
    st->bindUInt32(&module);
    st->bindUInt32(&type);
    st->bindUInt32(&permission);
    st->bindUInt32(&userId);
    st->execute();
    std::vector<uint64_t> ids;
    while (DB::Row* row = st->fetchRow())
        ids.push_back(row->uint64("SRV_ID"));
    return ids;
}

// For example, 50%_a becomes 50\%\_a. Wildcards that a caller wants for itself have to be added
// after this call, or they would be escaped too.
std::string likeLiteral(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (char ch : text) {
        if (ch == '\\' || ch == '_' || ch == '%')
            out.push_back('\\');
        out.push_back(ch);
    }
    return out;
}

} // namespace Objects::SqlParts
