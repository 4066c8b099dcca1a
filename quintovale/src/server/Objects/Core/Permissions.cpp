#include "server/Objects/Core/Permissions.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DBException.h"

#include <memory>
#include <optional>
#include <set>
#include <tuple>

namespace {

// The scope of a right: no object (both columns NULL) or one object.
struct Scope {
    std::optional<uint32_t> type;
    std::optional<uint64_t> id;

    bool operator<(const Scope& o) const { return std::tie(type, id) < std::tie(o.type, o.id); }
    bool operator==(const Scope& o) const { return type == o.type && id == o.id; }
};

struct Right {
    uint32_t module;
    uint32_t permission;
    Scope scope;

    bool operator<(const Right& o) const
    {
        return std::tie(module, permission, scope) < std::tie(o.module, o.permission, o.scope);
    }
};

Scope scopeOf(DB::Row* row, const char* typeColumn, const char* idColumn)
{
    Scope s;
    if (!row->isNull(typeColumn))
        s.type = row->uint32(typeColumn);
    if (!row->isNull(idColumn))
        s.id = row->uint64(idColumn);
    return s;
}

// Scopes are compatible when either has no object type, or both name the
// same object.
bool compatible(const Scope& a, const Scope& b)
{
    return !a.type || !b.type || (a.type == b.type && a.id == b.id);
}

// The customer set: group rights not negated for the same right and scope,
// plus direct grants. A negation of a global right matches a group attached
// without object (NULL against NULL counts as equal here).
std::set<Right> customerRights(DB::Connection& conn, uint64_t customerId, const Scope* only = nullptr)
{
    std::set<Right> groups, negated, out;
    // One statement for both sources: this runs for every rights tree. With
    // an object scope only that object's rows are read (a customer with a
    // right row per contract has as many rows as contracts, and a list asks
    // once per contract).
    const bool object = only && only->type && *only->type != 0 && only->id;
    std::string sql = "SELECT 0 AS R_DIRECT, GP_MODULEID AS R_MODULE, GP_PERMISSIONID AS R_PERMISSION, "
                      "GC_OBJECTTYPE AS R_TYPE, GC_OBJECTID AS R_OBJECT, 0 AS R_NEG FROM GROUPCUSTOMERS INNER "
                      "JOIN GROUPPERMISSIONS ON GP_GROUPID=GC_GROUPID WHERE GC_CUSTOMERID=:1";
    if (object)
        sql += " AND GC_OBJECTTYPE=:2 AND GC_OBJECTID=:3";
    sql += " UNION SELECT 1, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, CP_NEG FROM "
           "CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=:1";
    if (object)
        sql += " AND CP_OBJECTTYPE=:2 AND CP_OBJECTID=:3";
    auto s = conn.prepare(sql.c_str());
    s->bindUInt64(&customerId);
    uint32_t type = object ? *only->type : 0;
    uint64_t id = object ? *only->id : 0;
    if (object) {
        s->bindUInt32(&type);
        s->bindUInt64(&id);
    }
    s->execute();
    while (DB::Row* row = s->fetchRow()) {
        Right r{row->uint32("R_MODULE"), row->uint32("R_PERMISSION"), scopeOf(row, "R_TYPE", "R_OBJECT")};
        if (row->uint32("R_DIRECT") == 0)
            groups.insert(r);
        else if (row->uint32("R_NEG") != 0)
            negated.insert(r);
        else
            out.insert(r);
    }
    for (const auto& r : groups)
        if (!negated.count(r))
            out.insert(r);
    return out;
}

// The user set: group rights and direct rows.
std::set<Right> userRights(DB::Connection& conn, uint64_t userId)
{
    std::set<Right> out;
    auto s =
        conn.prepare("SELECT GP_MODULEID AS R_MODULE, GP_PERMISSIONID AS R_PERMISSION, GU_OBJECTTYPE AS R_TYPE, "
                     "GU_OBJECTID AS R_OBJECT FROM GROUPUSERS INNER JOIN GROUPPERMISSIONS ON GP_GROUPID=GU_GROUPID "
                     "WHERE GU_USERID=:1 UNION SELECT UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, "
                     "UP_OBJECTID FROM USERPERMISSIONS WHERE UP_USERID=:1");
    s->bindUInt64(&userId);
    s->execute();
    while (DB::Row* row = s->fetchRow())
        out.insert({row->uint32("R_MODULE"), row->uint32("R_PERMISSION"), scopeOf(row, "R_TYPE", "R_OBJECT")});
    return out;
}

bool isMainUser(const std::set<Right>& user)
{
    for (const auto& r : user)
        if (r.module == 0 && r.permission == 0)
            return true;
    return false;
}

Scope objectScope(uint32_t type, uint64_t id)
{
    Scope s;
    s.type = type;
    s.id = id;
    return s;
}

void execute(DB::Connection& conn, const char* sql, std::initializer_list<const uint32_t*> params)
{
    auto s = conn.prepare(sql);
    for (const uint32_t* p : params)
        s->bindUInt32(p);
    s->execute();
}

} // namespace

void Permissions::addCustomerPermission(DB::Connection& conn, ModulePermission module, Permission permission,
                                        ObjectType objectType, uint32_t objectId, uint32_t customerId, bool negative)
{
    const bool global = objectType == OBJ_NONE && objectId == 0;
    uint32_t m = module, p = permission, t = objectType;
    uint32_t neg = negative ? 1 : 0;
    uint64_t cpId = 0;
    bool exists = false;
    uint32_t currentNeg = 0;
    {
        auto s = conn.prepare(global ? "SELECT CUST_ID, CP_ID, CP_NEG FROM CUSTOMERS LEFT JOIN CUSTOMERPERMISSIONS ON "
                                       "(CP_CUSTOMERID=CUST_ID AND CP_MODULEID=:2 AND CP_PERMISSIONID=:3 AND "
                                       "CP_OBJECTTYPE IS NULL AND CP_OBJECTID IS NULL) WHERE CUST_ID=:1"
                                     : "SELECT CUST_ID, CP_ID, CP_NEG FROM CUSTOMERS LEFT JOIN CUSTOMERPERMISSIONS ON "
                                       "(CP_CUSTOMERID=CUST_ID AND CP_MODULEID=:2 AND CP_PERMISSIONID=:3 AND "
                                       "CP_OBJECTTYPE=:4 AND CP_OBJECTID=:5) WHERE CUST_ID=:1");
        s->bindUInt32(&customerId);
        s->bindUInt32(&m);
        s->bindUInt32(&p);
        if (!global) {
            s->bindUInt32(&t);
            s->bindUInt32(&objectId);
        }
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            throw DB::DBException("Invalid customer id", nullptr);
        if (!row->isNull("CP_ID")) {
            exists = true;
            cpId = row->uint64("CP_ID");
            currentNeg = row->uint32("CP_NEG") ? 1 : 0;
        }
    }
    if (!exists) {
        auto s = conn.prepare("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, "
                              "CP_OBJECTTYPE, CP_OBJECTID, CP_NEG) VALUES (:1, :2, :3, :4, :5, :6)");
        s->bindUInt32(&customerId);
        s->bindUInt32(&m);
        s->bindUInt32(&p);
        s->bindUInt32(global ? nullptr : &t);
        s->bindUInt32(global ? nullptr : &objectId);
        s->bindUInt32(&neg);
        s->execute();
    } else if (currentNeg != neg) {
        auto s = conn.prepare("UPDATE CUSTOMERPERMISSIONS SET CP_NEG=:1 WHERE CP_ID=:2");
        s->bindUInt32(&neg);
        s->bindUInt64(&cpId);
        s->execute();
    }
}

void Permissions::addUserPermission(DB::Connection& conn, ModulePermission module, Permission permission,
                                    uint32_t userId)
{
    uint32_t m = module, p = permission;
    bool present = false;
    {
        auto s = conn.prepare("SELECT U_ID, UP_ID FROM USERS LEFT JOIN USERPERMISSIONS ON (UP_USERID=U_ID AND "
                              "UP_MODULEID=:2 AND UP_PERMISSIONID=:3 AND UP_OBJECTTYPE IS NULL AND UP_OBJECTID IS "
                              "NULL) WHERE U_ID=:1");
        s->bindUInt32(&userId);
        s->bindUInt32(&m);
        s->bindUInt32(&p);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            throw DB::DBException("Invalid user id", nullptr);
        present = !row->isNull("UP_ID");
    }
    if (!present)
        execute(conn,
                "INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID) "
                "VALUES (:1, :2, :3, NULL, NULL)",
                {&userId, &m, &p});
}

void Permissions::addUserPermission(DB::Connection& conn, ModulePermission module, Permission permission,
                                    ObjectType objectType, uint32_t objectId, uint32_t userId)
{
    uint32_t m = module, p = permission, t = objectType, zero = 0;
    bool hasRight = false, hasMarker = false;
    {
        auto s = conn.prepare("SELECT U_ID, R.UP_ID AS RIGHT_ID, M.UP_ID AS MARKER_ID FROM USERS LEFT JOIN "
                              "USERPERMISSIONS R ON (R.UP_USERID=U_ID AND R.UP_MODULEID=:2 AND R.UP_PERMISSIONID=:3 "
                              "AND R.UP_OBJECTTYPE=:4 AND R.UP_OBJECTID=:5) LEFT JOIN USERPERMISSIONS M ON "
                              "(M.UP_USERID=U_ID AND M.UP_MODULEID=:2 AND M.UP_PERMISSIONID=0 AND M.UP_OBJECTTYPE=:4 "
                              "AND M.UP_OBJECTID=:5) WHERE U_ID=:1");
        s->bindUInt32(&userId);
        s->bindUInt32(&m);
        s->bindUInt32(&p);
        s->bindUInt32(&t);
        s->bindUInt32(&objectId);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            throw DB::DBException("Invalid user id", nullptr);
        hasRight = !row->isNull("RIGHT_ID");
        hasMarker = !row->isNull("MARKER_ID");
    }
    const char* insert = "INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, "
                         "UP_OBJECTID) VALUES (:1, :2, :3, :4, :5)";
    if (!hasMarker)
        execute(conn, insert, {&userId, &m, &zero, &t, &objectId});
    if (!hasRight && p != 0)
        execute(conn, insert, {&userId, &m, &p, &t, &objectId});
}

bool Permissions::delUserPermission(DB::Connection& conn, ModulePermission module, Permission permission,
                                    uint32_t userId)
{
    uint32_t m = module, p = permission;
    auto s = conn.prepare("DELETE FROM USERPERMISSIONS WHERE UP_USERID=:1 AND UP_MODULEID=:2 AND UP_PERMISSIONID=:3 "
                          "AND UP_OBJECTTYPE IS NULL AND UP_OBJECTID IS NULL");
    s->bindUInt32(&userId);
    s->bindUInt32(&m);
    s->bindUInt32(&p);
    s->execute();
    return s->affectedRows() > 0;
}

bool Permissions::delUserPermission(DB::Connection& conn, ModulePermission module, Permission permission,
                                    ObjectType objectType, uint32_t objectId, uint32_t userId)
{
    uint32_t m = module, p = permission, t = objectType;
    bool deleted;
    {
        auto s = conn.prepare("DELETE FROM USERPERMISSIONS WHERE UP_USERID=:1 AND UP_MODULEID=:2 AND "
                              "UP_PERMISSIONID=:3 AND UP_OBJECTTYPE=:4 AND UP_OBJECTID=:5");
        s->bindUInt32(&userId);
        s->bindUInt32(&m);
        s->bindUInt32(&p);
        s->bindUInt32(&t);
        s->bindUInt32(&objectId);
        s->execute();
        deleted = s->affectedRows() > 0;
    }
    uint64_t remaining;
    {
        auto s = conn.prepare("SELECT COUNT(*) AS N FROM USERPERMISSIONS WHERE UP_USERID=:1 AND UP_MODULEID=:2 AND "
                              "UP_OBJECTTYPE=:3 AND UP_OBJECTID=:4 AND UP_PERMISSIONID<>0");
        s->bindUInt32(&userId);
        s->bindUInt32(&m);
        s->bindUInt32(&t);
        s->bindUInt32(&objectId);
        s->execute();
        DB::Row* row = s->fetchRow();
        remaining = row ? row->uint64("N") : 0;
    }
    if (remaining == 0)
        execute(conn,
                "DELETE FROM USERPERMISSIONS WHERE UP_USERID=:1 AND UP_MODULEID=:2 AND UP_PERMISSIONID=0 AND "
                "UP_OBJECTTYPE=:3 AND UP_OBJECTID=:4",
                {&userId, &m, &t, &objectId});
    return deleted;
}

std::vector<std::pair<Permissions::ModulePermission, Permissions::Permission>>
Permissions::getUserObjectPermissions(DB::Connection& conn, ObjectType objectType, uint64_t objectId,
                                      uint64_t customerId, uint64_t userId)
{
    const Scope object = objectScope(objectType, objectId);
    std::set<std::pair<uint32_t, uint32_t>> customerSide, userSide;
    for (const auto& r : customerRights(conn, customerId, &object))
        if (r.scope == object)
            customerSide.emplace(r.module, r.permission);
    const auto user = userRights(conn, userId);
    const bool main = isMainUser(user);
    for (const auto& r : user)
        if (r.scope == object)
            userSide.emplace(r.module, r.permission);
    std::vector<std::pair<ModulePermission, Permission>> out;
    for (const auto& [m, p] : customerSide)
        if (main || userSide.count({m, p}))
            out.emplace_back(static_cast<ModulePermission>(m), static_cast<Permission>(p));
    return out;
}

bool Permissions::hasUserPermission(DB::Connection& conn, uint64_t customerId, uint64_t userId,
                                    ModulePermission module, Permission permission)
{
    const auto user = userRights(conn, userId);
    const bool main = isMainUser(user);
    for (const auto& c : customerRights(conn, customerId)) {
        if (c.module != module || c.permission != permission)
            continue;
        if (main)
            return true;
        for (const auto& u : user)
            if (u.module == module && u.permission == permission && compatible(c.scope, u.scope))
                return true;
    }
    return false;
}

bool Permissions::lookup(DB::Connection& conn, uint64_t customerId, uint64_t userId, const std::string& key,
                         ObjectType objectType, uint64_t objectId, ModulePermission& module, Permission& permission,
                         bool& held)
{
    const bool forObject = objectType != OBJ_NONE || objectId != 0;
    uint32_t type = forObject ? 2 : 1;
    uint32_t m, p;
    {
        auto s = conn.prepare("SELECT P_MODULEID, P_PERMISSIONID FROM PERMISSIONS WHERE P_KEY=:1 AND P_TYPE=:2 AND "
                              "P_MODULEID IS NOT NULL AND P_PERMISSIONID IS NOT NULL");
        s->bindString(key.c_str());
        s->bindUInt32(&type);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return false;
        m = row->uint32("P_MODULEID");
        p = row->uint32("P_PERMISSIONID");
    }
    const Scope object = objectScope(objectType, objectId);
    bool customerHolds = false;
    for (const auto& c : customerRights(conn, customerId))
        if (c.module == m && c.permission == p && (!forObject || c.scope == object)) {
            customerHolds = true;
            break;
        }
    if (!customerHolds)
        return false;
    bool userHolds = false;
    {
        auto s = conn.prepare("SELECT UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID FROM USERPERMISSIONS "
                              "WHERE UP_USERID=:1 AND ((UP_MODULEID=:2 AND UP_PERMISSIONID=:3) OR (UP_MODULEID=0 AND "
                              "UP_PERMISSIONID=0))");
        s->bindUInt64(&userId);
        s->bindUInt32(&m);
        s->bindUInt32(&p);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            if (row->uint32("UP_MODULEID") == 0 && row->uint32("UP_PERMISSIONID") == 0) {
                userHolds = true;
                break;
            }
            if (!forObject || scopeOf(row, "UP_OBJECTTYPE", "UP_OBJECTID") == object) {
                userHolds = true;
                break;
            }
        }
    }
    module = static_cast<ModulePermission>(m);
    permission = static_cast<Permission>(p);
    held = userHolds;
    return true;
}

void Permissions::deleteObjectPermissions(DB::Connection& conn, ModulePermission module, ObjectType objectType,
                                          uint32_t objectId)
{
    uint32_t m = module, t = objectType;
    execute(conn,
            "DELETE FROM GROUPUSERS WHERE GU_OBJECTTYPE=:2 AND GU_OBJECTID=:3 AND GU_GROUPID IN (SELECT GP_GROUPID "
            "FROM GROUPPERMISSIONS WHERE GP_MODULEID=:1)",
            {&m, &t, &objectId});
    execute(conn,
            "DELETE FROM GROUPCUSTOMERS WHERE GC_OBJECTTYPE=:2 AND GC_OBJECTID=:3 AND GC_GROUPID IN (SELECT "
            "GP_GROUPID FROM GROUPPERMISSIONS WHERE GP_MODULEID=:1)",
            {&m, &t, &objectId});
    execute(conn, "DELETE FROM USERPERMISSIONS WHERE UP_MODULEID=:1 AND UP_OBJECTTYPE=:2 AND UP_OBJECTID=:3",
            {&m, &t, &objectId});
    execute(conn, "DELETE FROM CUSTOMERPERMISSIONS WHERE CP_MODULEID=:1 AND CP_OBJECTTYPE=:2 AND CP_OBJECTID=:3",
            {&m, &t, &objectId});
}

void Permissions::addCustomerToGroup(DB::Connection& conn, ObjectType objectType, uint32_t objectId,
                                     uint64_t customerId, uint64_t groupId)
{
    uint32_t t = objectType;
    {
        auto s = conn.prepare("SELECT GC_ID FROM GROUPCUSTOMERS WHERE GC_GROUPID=:1 AND GC_CUSTOMERID=:2 AND "
                              "GC_OBJECTTYPE=:3 AND GC_OBJECTID=:4");
        s->bindUInt64(&groupId);
        s->bindUInt64(&customerId);
        s->bindUInt32(&t);
        s->bindUInt32(&objectId);
        s->execute();
        if (s->fetchRow())
            return;
    }
    auto s = conn.prepare("INSERT INTO GROUPCUSTOMERS (GC_GROUPID, GC_CUSTOMERID, GC_OBJECTTYPE, GC_OBJECTID) VALUES "
                          "(:1, :2, :3, :4)");
    s->bindUInt64(&groupId);
    s->bindUInt64(&customerId);
    s->bindUInt32(&t);
    s->bindUInt32(&objectId);
    s->execute();
}

void Permissions::deleteGroupCustomer(DB::Connection& conn, ObjectType objectType, uint32_t objectId,
                                      uint64_t customerId)
{
    uint32_t t = objectType;
    auto s = conn.prepare("DELETE FROM GROUPCUSTOMERS WHERE GC_CUSTOMERID=:1 AND GC_OBJECTTYPE=:2 AND GC_OBJECTID=:3");
    s->bindUInt64(&customerId);
    s->bindUInt32(&t);
    s->bindUInt32(&objectId);
    s->execute();
}

void Permissions::deleteCustomerPermissions(DB::Connection& conn, ObjectType objectType, uint32_t objectId,
                                            uint64_t customerId)
{
    uint32_t t = objectType;
    auto s =
        conn.prepare("DELETE FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=:1 AND CP_OBJECTTYPE=:2 AND CP_OBJECTID=:3");
    s->bindUInt64(&customerId);
    s->bindUInt32(&t);
    s->bindUInt32(&objectId);
    s->execute();
}

void Permissions::copyCustomerPermissionsToUser(DB::Connection& conn, ObjectType objectType, uint32_t objectId,
                                                uint64_t customerId, uint64_t userId)
{
    uint32_t t = objectType;
    auto s = conn.prepare(
        "INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID) SELECT "
        "DISTINCT U_ID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID FROM CUSTOMERPERMISSIONS INNER JOIN "
        "USERS ON (U_ID=:1) LEFT JOIN USERPERMISSIONS ON (UP_USERID=U_ID AND UP_MODULEID=CP_MODULEID AND "
        "UP_PERMISSIONID=CP_PERMISSIONID AND UP_OBJECTTYPE=CP_OBJECTTYPE AND UP_OBJECTID=CP_OBJECTID) WHERE "
        "CP_CUSTOMERID=:2 AND CP_OBJECTTYPE=:3 AND CP_OBJECTID=:4 AND CP_NEG=0 AND UP_ID IS NULL");
    s->bindUInt64(&userId);
    s->bindUInt64(&customerId);
    s->bindUInt32(&t);
    s->bindUInt32(&objectId);
    s->execute();
}

void Permissions::copyGroupPermissionsToUser(DB::Connection& conn, ObjectType objectType, uint32_t objectId,
                                             uint64_t customerId, uint64_t groupId, uint64_t userId)
{
    uint32_t t = objectType;
    auto s = conn.prepare(
        "INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID) SELECT "
        "DISTINCT U_ID, GP_MODULEID, GP_PERMISSIONID, GC_OBJECTTYPE, GC_OBJECTID FROM GROUPCUSTOMERS INNER JOIN "
        "GROUPPERMISSIONS ON (GP_GROUPID=GC_GROUPID) INNER JOIN USERS ON (U_ID=:1) LEFT JOIN CUSTOMERPERMISSIONS ON "
        "(CP_CUSTOMERID=GC_CUSTOMERID AND CP_MODULEID=GP_MODULEID AND CP_PERMISSIONID=GP_PERMISSIONID AND "
        "CP_OBJECTTYPE=GC_OBJECTTYPE AND CP_OBJECTID=GC_OBJECTID AND CP_NEG=1) LEFT JOIN USERPERMISSIONS ON "
        "(UP_USERID=U_ID AND UP_MODULEID=GP_MODULEID AND UP_PERMISSIONID=GP_PERMISSIONID AND "
        "UP_OBJECTTYPE=GC_OBJECTTYPE AND UP_OBJECTID=GC_OBJECTID) WHERE GC_GROUPID=:2 AND GC_CUSTOMERID=:3 AND "
        "GC_OBJECTTYPE=:4 AND GC_OBJECTID=:5 AND CP_ID IS NULL AND UP_ID IS NULL");
    s->bindUInt64(&userId);
    s->bindUInt64(&groupId);
    s->bindUInt64(&customerId);
    s->bindUInt32(&t);
    s->bindUInt32(&objectId);
    s->execute();
}

namespace {

Permissions::Right publicRight(const Right& r)
{
    return {r.module, r.permission, r.scope.type, r.scope.id};
}

} // namespace

std::vector<Permissions::Right> Permissions::customerSet(DB::Connection& conn, uint64_t customerId)
{
    std::vector<Right> out;
    for (const auto& r : customerRights(conn, customerId))
        out.push_back(publicRight(r));
    return out;
}

std::vector<Permissions::Right> Permissions::userSet(DB::Connection& conn, uint64_t userId)
{
    std::vector<Right> out;
    for (const auto& r : userRights(conn, userId))
        out.push_back(publicRight(r));
    return out;
}

bool Permissions::scopesCompatible(const Right& a, const Right& b)
{
    return !a.objectType || !b.objectType || (a.objectType == b.objectType && a.objectId == b.objectId);
}
