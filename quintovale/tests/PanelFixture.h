#pragma once
// A panel database on both backends with a small customer tree, users,
// permission groups and negated rights whose effective rights the tests
// state as tables.
//
// Customers (nested set):   1 [1,10]  the provider
//                            2 [2,7]  reseller "R100"
//                              3 [3,4]  customer "C200"
//                              4 [5,6]  customer "C300" (no main user)
//                            5 [8,9]  customer "C400"
// Users: 1 admin (1, main), 2 reseller (2, main), 3 resellerstaff (2),
//        4 c200 (3, main), 5 c200staff (3), 6 c300user (4), 7 c400 (5, main).
// Group 10 holds (2,0), (2,3), (2,4). Customer 3 has it on contracts 100
// and 101, has (2,4) on 101 withdrawn, holds (2,5) on 102 directly and
// (1,1), (1,2) globally. User 5 holds (2,3) on 100 directly, group 10 on
// 101 and (1,1) globally. Customer 5 has group 10 on contract 100 of its own.

#include "DbBackends.h"
#include "PanelSchema.h"

#include <string>

class RightsTreeDb : public dbbackend::OnBothBackends {
protected:
    void SetUp() override
    {
        OnBothBackends::SetUp();
        panelschema::create(*driver, *conn);
        const char* rows[] = {
            "UPDATE CUSTOMERS SET CUST_IDRIGHT=10 WHERE CUST_ID=1",
            "INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL, "
            "CUST_CRYPTOSALT) VALUES (2, 'R100', 1, 2, 7, 2, 'resalt01')",
            "INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL, "
            "CUST_CRYPTOSALT) VALUES (3, 'C200', 2, 3, 4, 3, 'c200salt')",
            "INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL, "
            "CUST_CRYPTOSALT) VALUES (4, 'C300', 2, 5, 6, 3, NULL)",
            "INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL, "
            "CUST_CRYPTOSALT) VALUES (5, 'C400', 1, 8, 9, 2, 'c400salt')",
            "INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_PASSWORD) VALUES (2, 2, 'reseller', '')",
            "INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_PASSWORD) VALUES (3, 2, 'resellerstaff', '')",
            "INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_PASSWORD) VALUES (4, 3, 'c200', '')",
            "INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_PASSWORD) VALUES (5, 3, 'c200staff', '')",
            "INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_PASSWORD) VALUES (6, 4, 'c300user', '')",
            "INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_PASSWORD) VALUES (7, 5, 'c400', '')",
            "INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (2, 0, 0)",
            "INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (4, 0, 0)",
            "INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (7, 0, 0)",
            "INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (10, 2, 0)",
            "INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (10, 2, 3)",
            "INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (10, 2, 4)",
            "INSERT INTO GROUPCUSTOMERS (GC_GROUPID, GC_CUSTOMERID, GC_OBJECTTYPE, GC_OBJECTID) VALUES (10, 3, 1, 100)",
            "INSERT INTO GROUPCUSTOMERS (GC_GROUPID, GC_CUSTOMERID, GC_OBJECTTYPE, GC_OBJECTID) VALUES (10, 3, 1, 101)",
            "INSERT INTO GROUPCUSTOMERS (GC_GROUPID, GC_CUSTOMERID, GC_OBJECTTYPE, GC_OBJECTID) VALUES (10, 5, 1, 100)",
            "INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
            "CP_OBJECTID, CP_NEG) VALUES (3, 2, 4, 1, 101, 1)",
            "INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
            "CP_OBJECTID, CP_NEG) VALUES (3, 2, 5, 1, 102, 0)",
            "INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (3, 1, 1, 0)",
            "INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (3, 1, 2, 0)",
            "INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID) "
            "VALUES (5, 2, 3, 1, 100)",
            "INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (5, 1, 1)",
            "INSERT INTO GROUPUSERS (GU_USERID, GU_GROUPID, GU_OBJECTTYPE, GU_OBJECTID) VALUES (5, 10, 1, 101)",
        };
        for (const char* sql : rows)
            exec(sql);
    }
};
