/*
 * Holds a group's rights in a map from pair to pending action, so that adding and removing touch
 * no database until save. Loading marks the pairs STORED, addPermission and removePermission
 * cancel each other out, and save turns what is left as ADD or REMOVE into one statement per pair.
 * An id of 0 marks a group that has no row yet.
 */
#include "server/Objects/Plans/PermissionGroup.h"

#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/Object.h"

#include <memory>

namespace Objects {

PermissionGroup::PermissionGroup(std::string name, std::string language)
    : _language(std::move(language)), _name(std::move(name))
{
}

PermissionGroup::PermissionGroup(DB::Connection& db, uint64_t id, std::string language)
    : _language(std::move(language))
{
    auto s =
        db.prepare("SELECT * FROM PERMISSIONGROUPS LEFT JOIN GROUPPERMISSIONS ON (PG_ID=GP_GROUPID) WHERE PG_ID=:1");
    s->bindUInt64(&id);
    s->execute();
    bool found = false;
    // The join gives one row per pair, each repeating the group's own columns, which are therefore
    // read from the first row only.
    while (DB::Row* row = s->fetchRow()) {
        if (!found) {
            _id = row->uint64("PG_ID");
            const char* name = row->isNull("PG_NAME") ? nullptr : row->string("PG_NAME");
            _name = name ? name : "";
            found = true;
        }
        // A group without pairs still yields one row, with NULL here. The test is for NULL and not
        // for 0, because (0, 0) is a real right.
        if (!row->isNull("GP_MODULEID"))
            _permissions[{row->uint32("GP_MODULEID"), row->uint32("GP_PERMISSIONID")}] = STORED;
    }
    if (!found)
        throw basic_Object::NotFoundException(I18n::gettext(_language, "Object not found or not authorised for it"));
}

void PermissionGroup::addPermission(Permissions::ModulePermission module, Permissions::Permission permission)
{
    // A stored pair that was removed and is added again returns to STORED, so save writes nothing
    // for it; an insert would repeat a pair that is still in the table.
    auto it = _permissions.find({module, permission});
    if (it == _permissions.end())
        _permissions[{module, permission}] = ADD;
    else if (it->second == REMOVE)
        it->second = STORED;
}

void PermissionGroup::removePermission(Permissions::ModulePermission module, Permissions::Permission permission)
{
    auto it = _permissions.find({module, permission});
    if (it == _permissions.end())
        return;
    // A pending ADD has no row yet, so forgetting it is enough; a stored pair must stay in the map
    // as REMOVE for save to delete its row.
    if (it->second == ADD)
        _permissions.erase(it);
    else
        it->second = REMOVE;
}

void PermissionGroup::save(DB::Connection& db, const UserInfo& user)
{
    if (_id == 0) {
        auto s = db.prepare("INSERT INTO PERMISSIONGROUPS (PG_ID, PG_CUSTOMERID, PG_NAME, PG_OBJECTTYPE) VALUES (NULL, "
                            ":1, :2, NULL)");
        uint32_t customer = user.getCustomerId();
        s->bindUInt32(&customer);
        s->bindString(_name.c_str());
        s->execute();
        // The pairs below are bound to this id, so the group row has to be inserted first.
        _id = db.lastInsertId();
    }
    for (const auto& [key, action] : _permissions) {
        if (action == STORED)
            continue;
        auto s = db.prepare(action == ADD ? "INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) "
                                            "VALUES (:1, :2, :3)"
                                          : "DELETE FROM GROUPPERMISSIONS WHERE GP_GROUPID=:1 AND GP_MODULEID=:2 AND "
                                            "GP_PERMISSIONID=:3");
        uint32_t module = key.first, permission = key.second;
        s->bindUInt64(&_id);
        s->bindUInt32(&module);
        s->bindUInt32(&permission);
        s->execute();
    }
}

void PermissionGroup::remove(DB::Connection& db)
{
    // The group row goes last, so a statement that throws earlier does so before the group itself
    // is deleted.
    for (const char* sql : {"DELETE FROM GROUPPERMISSIONS WHERE GP_GROUPID=:1",
                            "DELETE FROM GROUPCUSTOMERS WHERE GC_GROUPID=:1", "DELETE FROM GROUPUSERS WHERE GU_GROUPID=:1",
                            "DELETE FROM PERMISSIONGROUPS WHERE PG_ID=:1"}) {
        auto s = db.prepare(sql);
        s->bindUInt64(&_id);
        s->execute();
    }
    DB::logfCommitted(db, Log::INFO, "Permissiongroup '%lu' successfully removed.", static_cast<unsigned long>(_id));
}

} // namespace Objects
