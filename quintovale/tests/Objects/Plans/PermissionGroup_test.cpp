// A plan's permission group on SQLite and MariaDB: the pending change of
// each pair and what one save writes.

#include "CustomerFixture.h"

#include "server/Objects/Plans/PermissionGroup.h"

#include <gtest/gtest.h>

namespace {

class PlanGroups : public customertest::PanelDb {
protected:
    std::string pairs(uint64_t group)
    {
        std::string out;
        auto s = conn->prepare(("SELECT GP_MODULEID, GP_PERMISSIONID FROM GROUPPERMISSIONS WHERE GP_GROUPID="
                                + std::to_string(group) + " ORDER BY GP_ID")
                                   .c_str());
        s->execute();
        while (DB::Row* row = s->fetchRow())
            out += std::to_string(row->uint32("GP_MODULEID")) + "," + std::to_string(row->uint32("GP_PERMISSIONID")) + " ";
        return out;
    }
};

} // namespace

TEST_P(PlanGroups, EachPairsPendingChangeDecidesWhatASaveWrites)
{
    using Objects::PermissionGroup;
    PermissionGroup fresh("Plan", "en");
    // Added in any order, written in (module, permission) order; a pair
    // added and withdrawn again before the save is never written.
    fresh.addPermission(2, 11);
    fresh.addPermission(1, 6);
    fresh.addPermission(2, 3);
    fresh.addPermission(2, 9);
    fresh.removePermission(2, 9);
    fresh.removePermission(2, 8);
    fresh.save(*conn, admin);
    ASSERT_NE(fresh.id(), 0u);
    EXPECT_EQ(pairs(fresh.id()), "1,6 2,3 2,11 ");
    EXPECT_EQ(text("SELECT PG_CUSTOMERID || ':' || PG_NAME FROM PERMISSIONGROUPS WHERE PG_ID=" +
                   std::to_string(fresh.id())),
              "1:Plan");

    PermissionGroup stored(*conn, fresh.id(), "en");
    EXPECT_EQ(stored.name(), "Plan");
    ASSERT_EQ(stored.permissions().size(), 3u);
    // A stored pair withdrawn and granted again stays as it is; one
    // withdrawn goes; one granted twice is written once.
    stored.removePermission(2, 3);
    stored.addPermission(2, 3);
    stored.removePermission(2, 11);
    stored.addPermission(2, 5);
    stored.addPermission(2, 5);
    EXPECT_EQ(stored.permissions().at({2, 11}), PermissionGroup::REMOVE);
    EXPECT_EQ(stored.permissions().at({2, 3}), PermissionGroup::STORED);
    stored.save(*conn, admin);
    EXPECT_EQ(pairs(fresh.id()), "1,6 2,3 2,5 ");

    // Removal takes the pairs and every link to the group along.
    exec("INSERT INTO GROUPCUSTOMERS (GC_GROUPID, GC_CUSTOMERID, GC_OBJECTTYPE, GC_OBJECTID) VALUES (" +
         std::to_string(fresh.id()) + ", 1, 1, 5)");
    PermissionGroup(*conn, fresh.id(), "en").remove(*conn);
    EXPECT_EQ(number("SELECT COUNT(*) FROM PERMISSIONGROUPS"), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM GROUPPERMISSIONS"), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM GROUPCUSTOMERS"), 0u);
    EXPECT_THROW(PermissionGroup(*conn, fresh.id(), "en"), basic_Object::NotFoundException);
}

QV_ON_BOTH_BACKENDS(PlanGroups);
