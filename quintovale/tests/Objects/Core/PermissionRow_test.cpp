// Permission rows of customers and users, and the effective rights that
// come of them; on SQLite and on MariaDB.

#include "CustomerFixture.h"
#include "server/Objects/Core/Permissions.h"

#include "libtessel/DB/DBException.h"

using P = Permissions;

namespace {

// Customer 2 with a main user and a helper, and two groups not yet attached to anybody. Tests
// attach groups and add rows themselves; the helper's rights need rows of its own, the main user's
// follow from the customer.
class PermissionRows : public PanelDb {
protected:
    void SetUp() override
    {
        // Must run first: it provides the connection and the base rows, among them customer 1,
        // which is named as owner below.
        PanelDb::SetUp();
        // Customer 2 below the administrator's, its main user and an
        // additional user; contract 7 and server 7.
        exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES "
             "(2, 'c2', 1, 2, 3, 2)");
        mainUser = addUser(2, "main", 1, true);
        user = addUser(2, "helper", 1);
        // Group 10: hosting rights 3, 4 and the web shell; group 11: server.
        for (int p : {0, 3, 4, 17})
            exec("INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (10, 2, " +
                 std::to_string(p) + ")");
        // Permission 0 is the marker. It belongs to the group's rows as well, so a customer
        // attached to the group gets it along with the real right.
        exec("INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (11, 3, 0)");
        exec("INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (11, 3, 8)");
    }

    // Both arguments go into the SQL as they are; "1=1" counts the whole table.
    uint64_t count(const std::string& table, const std::string& where)
    {
        return number("SELECT COUNT(*) FROM " + table + " WHERE " + where);
    }

    using Pairs = std::vector<std::pair<P::ModulePermission, P::Permission>>;
    // Lets expected rights be written as module and permission numbers. The results are compared
    // as vectors, so the order counts too: {2, 0} has to come before {2, 3}.
    static Pairs pairs(std::initializer_list<std::pair<uint32_t, uint32_t>> list)
    {
        Pairs out;
        for (auto [m, p] : list)
            out.emplace_back(static_cast<P::ModulePermission>(m), static_cast<P::Permission>(p));
        return out;
    }

    // Ids given out by addUser in SetUp, different from the fixed customer, contract and server
    // numbers.
    uint64_t mainUser = 0, user = 0;
};

// A right on an object is accompanied by a marker row, permission 0, for the same user and object.
// The row counts follow it: right 3 makes two rows, right 4 a third, and taking both rights away
// again leaves none.
TEST_P(PermissionRows, ObjectRightBringsAndTakesItsMarker)
{
    const uint32_t u = static_cast<uint32_t>(user);
    const std::string mine = "UP_USERID=" + std::to_string(user);
    P::addUserPermission(*conn, P::MOD_HOSTING, static_cast<P::Permission>(3), P::OBJ_HOSTINGCONTRACT, 7, u);
    // Right 3 and the marker it brought.
    EXPECT_EQ(count("USERPERMISSIONS", mine), 2u);
    EXPECT_EQ(count("USERPERMISSIONS", mine + " AND UP_PERMISSIONID=0 AND UP_OBJECTTYPE=1 AND UP_OBJECTID=7"), 1u);
    // Twice: still one row each.
    P::addUserPermission(*conn, P::MOD_HOSTING, static_cast<P::Permission>(3), P::OBJ_HOSTINGCONTRACT, 7, u);
    P::addUserPermission(*conn, P::MOD_HOSTING, static_cast<P::Permission>(4), P::OBJ_HOSTINGCONTRACT, 7, u);
    // Rows 0, 3 and 4: the second right shares the marker that is already there.
    EXPECT_EQ(count("USERPERMISSIONS", mine), 3u);
    // The marker alone is inserted once.
    P::addUserPermission(*conn, P::MOD_HOSTING, P::PERM_MARKER, P::OBJ_HOSTINGCONTRACT, 8, u);
    // Here the requested right is the marker itself, so inserting "the right and its marker"
    // blindly would give two rows.
    EXPECT_EQ(count("USERPERMISSIONS", mine + " AND UP_OBJECTID=8"), 1u);

    // Withdrawing one of two leaves the marker, the last takes it along.
    EXPECT_TRUE(P::delUserPermission(*conn, P::MOD_HOSTING, static_cast<P::Permission>(3), P::OBJ_HOSTINGCONTRACT, 7, u));
    // Right 4 and the marker remain, because the marker stays as long as another right on the
    // contract needs it.
    EXPECT_EQ(count("USERPERMISSIONS", mine + " AND UP_OBJECTID=7"), 2u);
    EXPECT_TRUE(P::delUserPermission(*conn, P::MOD_HOSTING, static_cast<P::Permission>(4), P::OBJ_HOSTINGCONTRACT, 7, u));
    EXPECT_EQ(count("USERPERMISSIONS", mine + " AND UP_OBJECTID=7"), 0u);
    // False reports that there was nothing to withdraw; the marker went with right 4 before.
    EXPECT_FALSE(P::delUserPermission(*conn, P::MOD_HOSTING, static_cast<P::Permission>(4), P::OBJ_HOSTINGCONTRACT, 7, u));

    // Global rights.
    P::addUserPermission(*conn, P::MOD_PANEL, static_cast<P::Permission>(2), u);
    P::addUserPermission(*conn, P::MOD_PANEL, static_cast<P::Permission>(2), u);
    // A global right has no object, is stored with a NULL type and gets no marker. Since SQL
    // unique keys treat NULLs as distinct, such a key alone would not keep the second call from
    // adding a row.
    EXPECT_EQ(count("USERPERMISSIONS", mine + " AND UP_MODULEID=1 AND UP_OBJECTTYPE IS NULL"), 1u);
    EXPECT_TRUE(P::delUserPermission(*conn, P::MOD_PANEL, static_cast<P::Permission>(2), u));
    EXPECT_FALSE(P::delUserPermission(*conn, P::MOD_PANEL, static_cast<P::Permission>(2), u));

    // Unknown holders write nothing.
    const uint64_t before = count("USERPERMISSIONS", "1=1");
    EXPECT_THROW(P::addUserPermission(*conn, P::MOD_PANEL, static_cast<P::Permission>(2), 999), DB::DBException);
    // This call would write two rows, the right and its marker. The unchanged count below shows
    // that neither is left behind for user 999.
    EXPECT_THROW(P::addUserPermission(*conn, P::MOD_HOSTING, static_cast<P::Permission>(3), P::OBJ_HOSTINGCONTRACT, 7, 999),
                 DB::DBException);
    EXPECT_THROW(P::addCustomerPermission(*conn, P::MOD_PANEL, static_cast<P::Permission>(2), P::OBJ_NONE, 0, 999, false),
                 DB::DBException);
    EXPECT_EQ(count("USERPERMISSIONS", "1=1"), before);
}

// Starts from group 10 on contract 7, which offers 0, 3, 4 and 17, and takes 17 away with a
// negated customer row. The same data then serves the effective rights, the copies to a new user
// and lookup, so the later steps depend on the rows of the earlier ones.
TEST_P(PermissionRows, CustomerNegationFlipsAndHidesGroupRights)
{
    P::addCustomerToGroup(*conn, P::OBJ_HOSTINGCONTRACT, 7, 2, 10);
    P::addCustomerToGroup(*conn, P::OBJ_HOSTINGCONTRACT, 7, 2, 10);
    EXPECT_EQ(count("GROUPCUSTOMERS", "GC_CUSTOMERID=2"), 1u);
    P::addCustomerPermission(*conn, P::MOD_HOSTING, static_cast<P::Permission>(17), P::OBJ_HOSTINGCONTRACT, 7, 2, false);
    // The same right with the other sign changes CP_NEG in the existing row instead of adding a
    // contradicting one. The count of one also shows that customer rows bring no marker, unlike
    // user rows.
    P::addCustomerPermission(*conn, P::MOD_HOSTING, static_cast<P::Permission>(17), P::OBJ_HOSTINGCONTRACT, 7, 2, true);
    EXPECT_EQ(count("CUSTOMERPERMISSIONS", "CP_CUSTOMERID=2"), 1u);
    EXPECT_EQ(count("CUSTOMERPERMISSIONS", "CP_CUSTOMERID=2 AND CP_NEG=1"), 1u);

    // The main user gets what the customer holds on the contract, without
    // rows of its own; the negated web shell is not among it.
    EXPECT_EQ(P::getUserObjectPermissions(*conn, P::OBJ_HOSTINGCONTRACT, 7, 2, mainUser), pairs({{2, 0}, {2, 3}, {2, 4}}));
    // The group is attached for contract 7 only, so being the main user gives nothing on contract
    // 8.
    EXPECT_EQ(P::getUserObjectPermissions(*conn, P::OBJ_HOSTINGCONTRACT, 8, 2, mainUser), pairs({}));
    // The additional user has what both sides hold.
    P::addUserPermission(*conn, P::MOD_HOSTING, static_cast<P::Permission>(4), P::OBJ_HOSTINGCONTRACT, 7,
                         static_cast<uint32_t>(user));
    P::addUserPermission(*conn, P::MOD_HOSTING, static_cast<P::Permission>(17), P::OBJ_HOSTINGCONTRACT, 7,
                         static_cast<uint32_t>(user));
    // The helper has 0, 4 and 17, the customer 0, 3 and 4. What both hold is 0 and 4: 17 falls to
    // the negation, 3 is missing on the user's side.
    EXPECT_EQ(P::getUserObjectPermissions(*conn, P::OBJ_HOSTINGCONTRACT, 7, 2, user), pairs({{2, 0}, {2, 4}}));

    // Copies: the group without the negated right, the customer rows with
    // CP_NEG 0 only; rights held already are skipped.
    const uint64_t fresh = addUser(2, "fresh", 1);
    P::copyGroupPermissionsToUser(*conn, P::OBJ_HOSTINGCONTRACT, 7, 2, 10, fresh);
    P::copyGroupPermissionsToUser(*conn, P::OBJ_HOSTINGCONTRACT, 7, 2, 10, fresh);
    // Rows 0, 3 and 4 of the group's four; the second call found them all present.
    EXPECT_EQ(count("USERPERMISSIONS", "UP_USERID=" + std::to_string(fresh)), 3u);
    EXPECT_EQ(count("USERPERMISSIONS", "UP_USERID=" + std::to_string(fresh) + " AND UP_PERMISSIONID=17"), 0u);
    // Not attached to contract 8: nothing copied.
    P::copyGroupPermissionsToUser(*conn, P::OBJ_HOSTINGCONTRACT, 8, 2, 10, fresh);
    EXPECT_EQ(count("USERPERMISSIONS", "UP_USERID=" + std::to_string(fresh)), 3u);
    // Now the customer has two rows of its own on the contract, 5 granted and 17 negated.
    P::addCustomerPermission(*conn, P::MOD_HOSTING, static_cast<P::Permission>(5), P::OBJ_HOSTINGCONTRACT, 7, 2, false);
    P::copyCustomerPermissionsToUser(*conn, P::OBJ_HOSTINGCONTRACT, 7, 2, fresh);
    P::copyCustomerPermissionsToUser(*conn, P::OBJ_HOSTINGCONTRACT, 7, 2, fresh);
    // The three rows from the group plus right 5, once in spite of two calls.
    EXPECT_EQ(count("USERPERMISSIONS", "UP_USERID=" + std::to_string(fresh)), 4u);
    EXPECT_EQ(count("USERPERMISSIONS", "UP_USERID=" + std::to_string(fresh) + " AND UP_PERMISSIONID=17"), 0u);

    // lookup: held object right, negated right, global key for an object
    // right, unknown key.
    P::ModulePermission m = P::MOD_MAINUSER;
    P::Permission p = P::PERM_MARKER;
    bool held = false;
    // The return value tells whether the customer side has the right, held whether the user has it
    // too. HST_OBJ resolves to the hosting marker, which came to the helper with right 4.
    EXPECT_TRUE(P::lookup(*conn, 2, user, "HST_OBJ", P::OBJ_HOSTINGCONTRACT, 7, m, p, held));
    EXPECT_EQ(m, P::MOD_HOSTING);
    EXPECT_EQ(p, P::PERM_MARKER);
    EXPECT_TRUE(held);
    held = false;
    // The helper does have a row for right 17, but the customer's negation comes first, so the
    // lookup fails.
    EXPECT_FALSE(P::lookup(*conn, 2, user, "HST_OBJ_WEBSHELL", P::OBJ_HOSTINGCONTRACT, 7, m, p, held));
    EXPECT_FALSE(P::lookup(*conn, 2, user, "HST_OBJ", P::OBJ_HOSTINGCONTRACT, 8, m, p, held));
    // The key stands for a right on an object and is refused when no object is named.
    EXPECT_FALSE(P::lookup(*conn, 2, user, "HST_OBJ", P::OBJ_NONE, 0, m, p, held));
    EXPECT_FALSE(P::lookup(*conn, 2, user, "NO_SUCH_KEY", P::OBJ_NONE, 0, m, p, held));
    EXPECT_FALSE(held);
    // The main user holds everything its customer holds.
    EXPECT_TRUE(P::lookup(*conn, 2, mainUser, "HST_OBJ", P::OBJ_HOSTINGCONTRACT, 7, m, p, held));
    // No user row is needed here, as the main user has none at all.
    EXPECT_TRUE(held);
    // Global right the customer holds, user without the row.
    P::addCustomerPermission(*conn, P::MOD_PANEL, static_cast<P::Permission>(2), P::OBJ_NONE, 0, 2, false);
    // Set to the opposite of the expected answer, so that the false below must have been written
    // by lookup.
    held = true;
    // True with held false is the case in between: the customer may use the API, this user has not
    // been given it.
    EXPECT_TRUE(P::lookup(*conn, 2, user, "PNL_API", P::OBJ_NONE, 0, m, p, held));
    EXPECT_EQ(m, P::MOD_PANEL);
    EXPECT_FALSE(held);
}

// Asks for one right, module 1 permission 12, without naming an object. It counts as held when
// customer and user have it in scopes that meet; for the main user the customer's side is enough.
TEST_P(PermissionRows, HasUserPermissionAcrossScopes)
{
    // rows are SQL statements run as they stand on top of cleared tables; who is the user asked
    // about, always within customer 2.
    struct Case {
        const char* what;
        std::vector<std::string> rows;
        uint64_t who;
        bool expected;
    };
    const std::string u = std::to_string(user);
    // A global row meets any object: contract 7 on one side and global on the other gives true,
    // either way round. Contract 7 against contract 8 gives false, since no single object has
    // both. A right may also come through a group on either side, unless the customer negates it.
    const std::vector<Case> cases = {
        {"nothing", {}, user, false},
        {"customer on object, user global",
         {"INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, CP_NEG) VALUES (2, 1, 12, 1, 7, 0)",
          "INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (" + u + ", 1, 12)"},
         user, true},
        {"customer global, user on object",
         {"INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (2, 1, 12, 0)",
          "INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID) VALUES (" + u + ", 1, 12, 1, 7)"},
         user, true},
        {"different objects",
         {"INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, CP_NEG) VALUES (2, 1, 12, 1, 7, 0)",
          "INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID) VALUES (" + u + ", 1, 12, 1, 8)"},
         user, false},
        {"user only", {"INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (" + u + ", 1, 12)"}, user, false},
        {"main user, customer through a group",
         {"INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (12, 1, 12)",
          "INSERT INTO GROUPCUSTOMERS (GC_GROUPID, GC_CUSTOMERID) VALUES (12, 2)"},
         mainUser, true},
        {"main user, group right negated globally",
         {"INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (12, 1, 12)",
          "INSERT INTO GROUPCUSTOMERS (GC_GROUPID, GC_CUSTOMERID) VALUES (12, 2)",
          "INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (2, 1, 12, 1)"},
         mainUser, false},
        {"user through a user group",
         {"INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (2, 1, 12, 0)",
          "INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (12, 1, 12)",
          "INSERT INTO GROUPUSERS (GU_USERID, GU_GROUPID) VALUES (" + u + ", 12)"},
         user, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts without leftovers from the one before. Group 12 exists only for these
        // cases; the rows of groups 10 and 11 can stay, because no customer or user is attached to
        // them here.
        for (const char* t : {"CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=2", "GROUPCUSTOMERS WHERE GC_CUSTOMERID=2",
                              "GROUPUSERS WHERE GU_USERID>0", "GROUPPERMISSIONS WHERE GP_GROUPID=12"})
            exec(std::string("DELETE FROM ") + t);
        // Only the helper's rows need clearing: no case writes any for the main user.
        exec("DELETE FROM USERPERMISSIONS WHERE UP_USERID=" + u);
        for (const auto& sql : c.rows)
            exec(sql);
        EXPECT_EQ(P::hasUserPermission(*conn, 2, c.who, P::MOD_PANEL, static_cast<P::Permission>(12)), c.expected);
    }
}

// The server and the contract both have the number 7, so the object type alone tells their rows
// apart. Each gets rows in the same tables, and deleting the server's must leave the contract's.
TEST_P(PermissionRows, DeletingAnObjectsRightsKeepsOtherObjectTypes)
{
    P::addCustomerToGroup(*conn, P::OBJ_SERVER, 7, 2, 11);
    P::addCustomerToGroup(*conn, P::OBJ_HOSTINGCONTRACT, 7, 2, 10);
    P::addCustomerPermission(*conn, P::MOD_SERVER, static_cast<P::Permission>(8), P::OBJ_SERVER, 7, 2, false);
    P::addCustomerPermission(*conn, P::MOD_HOSTING, static_cast<P::Permission>(3), P::OBJ_HOSTINGCONTRACT, 7, 2, false);
    // Writes two rows, right 8 and the marker; both must be gone afterwards.
    P::addUserPermission(*conn, P::MOD_SERVER, static_cast<P::Permission>(8), P::OBJ_SERVER, 7, static_cast<uint32_t>(user));
    P::addUserPermission(*conn, P::MOD_HOSTING, static_cast<P::Permission>(3), P::OBJ_HOSTINGCONTRACT, 7, static_cast<uint32_t>(user));
    // Puts the helper into group 11 for server 7 directly by SQL; object type 2 is the server.
    exec("INSERT INTO GROUPUSERS (GU_USERID, GU_GROUPID, GU_OBJECTTYPE, GU_OBJECTID) VALUES (" + std::to_string(user) + ", 11, 2, 7)");

    // One call has to clear four tables: group membership of customers and of users, and the
    // single rights of both.
    P::deleteObjectPermissions(*conn, P::MOD_SERVER, P::OBJ_SERVER, 7);
    EXPECT_EQ(count("GROUPCUSTOMERS", "GC_OBJECTTYPE=2"), 0u);
    EXPECT_EQ(count("GROUPUSERS", "GU_OBJECTTYPE=2"), 0u);
    EXPECT_EQ(count("CUSTOMERPERMISSIONS", "CP_OBJECTTYPE=2 AND CP_OBJECTID=7"), 0u);
    // These rows were there before the test, which adds none for server 1. They show that the id
    // is matched as well as the type.
    EXPECT_EQ(count("CUSTOMERPERMISSIONS", "CP_OBJECTTYPE=2 AND CP_OBJECTID=1"), 4u) << "the panel's own host keeps its";
    EXPECT_EQ(count("USERPERMISSIONS", "UP_OBJECTTYPE=2"), 0u);
    EXPECT_EQ(count("GROUPCUSTOMERS", "GC_OBJECTTYPE=1 AND GC_OBJECTID=7"), 1u);
    EXPECT_EQ(count("CUSTOMERPERMISSIONS", "CP_OBJECTTYPE=1 AND CP_OBJECTID=7"), 1u);
    // Right 3 and its marker on the contract, untouched.
    EXPECT_EQ(count("USERPERMISSIONS", "UP_OBJECTTYPE=1 AND UP_OBJECTID=7"), 2u);

    // Two calls, because group membership and single rights are kept in separate tables. The
    // checks can cover all of customer 2 since its server rows are already gone.
    P::deleteGroupCustomer(*conn, P::OBJ_HOSTINGCONTRACT, 7, 2);
    P::deleteCustomerPermissions(*conn, P::OBJ_HOSTINGCONTRACT, 7, 2);
    EXPECT_EQ(count("GROUPCUSTOMERS", "GC_CUSTOMERID=2"), 0u);
    EXPECT_EQ(count("CUSTOMERPERMISSIONS", "CP_CUSTOMERID=2"), 0u);
}

QV_ON_BOTH_BACKENDS(PermissionRows);

} // namespace
