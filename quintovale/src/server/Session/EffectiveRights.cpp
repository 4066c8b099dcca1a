#include "server/Session/EffectiveRights.h"

#include "libtessel/DB/DB.h"

#include <memory>
#include <optional>
#include <vector>

namespace EffectiveRights {

namespace {

// A right row of the user's: a pair, and the object it is bound to (none:
// global).
struct UserRight {
    Pair pair;
    std::optional<std::pair<uint32_t, uint32_t>> object;
};

std::vector<UserRight> userRights(DB::Connection& db, uint32_t userId)
{
    std::vector<UserRight> out;
    for (const char* sql : {"SELECT UP_MODULEID AS M, UP_PERMISSIONID AS P, UP_OBJECTTYPE AS T, UP_OBJECTID AS O "
                            "FROM USERPERMISSIONS WHERE UP_USERID=:1",
                            "SELECT GP_MODULEID AS M, GP_PERMISSIONID AS P, GU_OBJECTTYPE AS T, GU_OBJECTID AS O "
                            "FROM GROUPUSERS, GROUPPERMISSIONS WHERE GU_USERID=:1 AND GU_GROUPID=GP_GROUPID"}) {
        auto s = db.prepare(sql);
        s->bindUInt32(&userId);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            UserRight r{{row->uint32("M"), row->uint32("P")}, std::nullopt};
            if (!row->isNull("T"))
                r.object = std::make_pair(row->uint32("T"), row->uint32("O"));
            out.push_back(r);
        }
    }
    return out;
}

bool any(DB::Statement& s)
{
    s.execute();
    bool found = s.fetchRow() != nullptr;
    while (found && s.fetchRow()) {
    }
    return found;
}

// The customer's own pairs, not withdrawn, walked in the index's order one
// seek at a time: first the next permission within the module, then the
// first pair of the next module.
void ownPairs(DB::Connection& db, uint32_t customerId, std::set<Pair>& out)
{
    uint32_t module = 0, permission = 0;
    bool first = true;
    for (;;) {
        std::optional<Pair> next;
        if (!first) {
            auto s = db.prepare("SELECT CP_PERMISSIONID FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=:1 AND "
                                "CP_MODULEID=:2 AND CP_PERMISSIONID>:3 AND CP_NEG=0 ORDER BY CP_PERMISSIONID LIMIT 1");
            s->bindUInt32(&customerId);
            s->bindUInt32(&module);
            s->bindUInt32(&permission);
            s->execute();
            if (DB::Row* row = s->fetchRow())
                next = Pair(module, row->uint32("CP_PERMISSIONID"));
        }
        if (!next) {
            auto s = db.prepare(first ? "SELECT CP_MODULEID, CP_PERMISSIONID FROM CUSTOMERPERMISSIONS WHERE "
                                        "CP_CUSTOMERID=:1 AND CP_MODULEID>=:2 AND CP_NEG=0 ORDER BY CP_MODULEID, "
                                        "CP_PERMISSIONID LIMIT 1"
                                      : "SELECT CP_MODULEID, CP_PERMISSIONID FROM CUSTOMERPERMISSIONS WHERE "
                                        "CP_CUSTOMERID=:1 AND CP_MODULEID>:2 AND CP_NEG=0 ORDER BY CP_MODULEID, "
                                        "CP_PERMISSIONID LIMIT 1");
            s->bindUInt32(&customerId);
            s->bindUInt32(&module);
            s->execute();
            if (DB::Row* row = s->fetchRow())
                next = Pair(row->uint32("CP_MODULEID"), row->uint32("CP_PERMISSIONID"));
        }
        if (!next)
            return;
        out.insert(*next);
        module = next->first;
        permission = next->second;
        first = false;
    }
}

// Whether one group of the customer's gives the pair on an object the
// customer has not withdrawn it from; with an object, only where the group
// is attached globally or to that object.
bool groupGives(DB::Connection& db, uint32_t customerId, Pair pair,
                const std::optional<std::pair<uint32_t, uint32_t>>& object)
{
    uint32_t module = pair.first, permission = pair.second;
    // A group's row counts unless the customer's own row for the same
    // object withdraws it (the left join finds that row, if any).
    auto s =
        db.prepare(object ? "SELECT GC_ID FROM (GROUPCUSTOMERS, GROUPPERMISSIONS) LEFT JOIN CUSTOMERPERMISSIONS ON "
                            "(CP_CUSTOMERID=:1 AND CP_MODULEID=GP_MODULEID AND CP_PERMISSIONID=GP_PERMISSIONID AND "
                            "CP_OBJECTTYPE=GC_OBJECTTYPE AND CP_OBJECTID=GC_OBJECTID) WHERE GC_CUSTOMERID=:1 AND "
                            "GP_GROUPID=GC_GROUPID AND GP_MODULEID=:2 AND GP_PERMISSIONID=:3 AND (CP_NEG IS NULL "
                            "OR CP_NEG=0) AND (GC_OBJECTTYPE IS NULL OR (GC_OBJECTTYPE=:4 AND GC_OBJECTID=:5)) "
                            "LIMIT 1"
                          : "SELECT GC_ID FROM (GROUPCUSTOMERS, GROUPPERMISSIONS) LEFT JOIN CUSTOMERPERMISSIONS ON "
                            "(CP_CUSTOMERID=:1 AND CP_MODULEID=GP_MODULEID AND CP_PERMISSIONID=GP_PERMISSIONID AND "
                            "CP_OBJECTTYPE=GC_OBJECTTYPE AND CP_OBJECTID=GC_OBJECTID) WHERE GC_CUSTOMERID=:1 AND "
                            "GP_GROUPID=GC_GROUPID AND GP_MODULEID=:2 AND GP_PERMISSIONID=:3 AND (CP_NEG IS NULL "
                            "OR CP_NEG=0) LIMIT 1");
    s->bindUInt32(&customerId);
    s->bindUInt32(&module);
    s->bindUInt32(&permission);
    uint32_t type = object ? object->first : 0, id = object ? object->second : 0;
    if (object) {
        s->bindUInt32(&type);
        s->bindUInt32(&id);
    }
    return any(*s);
}

// The pairs the customer's plan groups hold, each once.
std::set<Pair> groupPairs(DB::Connection& db, uint32_t customerId)
{
    std::set<Pair> out;
    auto s = db.prepare("SELECT DISTINCT GP_MODULEID, GP_PERMISSIONID FROM GROUPPERMISSIONS WHERE GP_GROUPID IN "
                        "(SELECT GC_GROUPID FROM GROUPCUSTOMERS WHERE GC_CUSTOMERID=:1)");
    s->bindUInt32(&customerId);
    s->execute();
    while (DB::Row* row = s->fetchRow())
        out.emplace(row->uint32("GP_MODULEID"), row->uint32("GP_PERMISSIONID"));
    return out;
}

// Whether the customer holds the pair: globally or on the object; without
// an object, on anything.
bool customerHolds(DB::Connection& db, uint32_t customerId, Pair pair,
                   const std::optional<std::pair<uint32_t, uint32_t>>& object)
{
    uint32_t module = pair.first, permission = pair.second;
    if (!object) {
        auto s = db.prepare("SELECT CP_ID FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=:1 AND CP_MODULEID=:2 AND "
                            "CP_PERMISSIONID=:3 AND CP_NEG=0 LIMIT 1");
        s->bindUInt32(&customerId);
        s->bindUInt32(&module);
        s->bindUInt32(&permission);
        if (any(*s))
            return true;
    } else {
        uint32_t type = object->first, id = object->second;
        // Each through the object index: a customer's rows of one pair are
        // one per contract.
        auto global = db.prepare("SELECT CP_ID FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=:1 AND CP_OBJECTTYPE IS "
                                 "NULL AND CP_MODULEID=:2 AND CP_PERMISSIONID=:3 AND CP_NEG=0 LIMIT 1");
        global->bindUInt32(&customerId);
        global->bindUInt32(&module);
        global->bindUInt32(&permission);
        if (any(*global))
            return true;
        global.reset();
        auto bound = db.prepare("SELECT CP_ID FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=:1 AND CP_OBJECTTYPE=:4 AND "
                                "CP_OBJECTID=:5 AND CP_MODULEID=:2 AND CP_PERMISSIONID=:3 AND CP_NEG=0 LIMIT 1");
        bound->bindUInt32(&customerId);
        bound->bindUInt32(&module);
        bound->bindUInt32(&permission);
        bound->bindUInt32(&type);
        bound->bindUInt32(&id);
        if (any(*bound))
            return true;
    }
    return groupGives(db, customerId, pair, object);
}

} // namespace

std::set<Pair> read(DB::Connection& db, uint32_t customerId, uint32_t userId)
{
    const std::vector<UserRight> mine = userRights(db, userId);
    std::set<Pair> out;
    bool mainUser = false;
    for (const UserRight& r : mine)
        mainUser = mainUser || (r.pair.first == 0 && r.pair.second == 0);
    if (mainUser) {
        ownPairs(db, customerId, out);
        for (const Pair& pair : groupPairs(db, customerId))
            if (!out.count(pair) && groupGives(db, customerId, pair, std::nullopt))
                out.insert(pair);
        return out;
    }
    for (const UserRight& r : mine)
        if (!out.count(r.pair) && customerHolds(db, customerId, r.pair, r.object))
            out.insert(r.pair);
    return out;
}

} // namespace EffectiveRights
