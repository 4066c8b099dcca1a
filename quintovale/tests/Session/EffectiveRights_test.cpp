// The effective rights read by seeks against the one join that defines
// them, on random rights of customers, users and groups, on SQLite and
// MariaDB.

#include "PanelFixture.h"

#include "server/Session/EffectiveRights.h"

#include "libtessel/DB/DB.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

namespace {

// What a user holds, as one statement: the pairs of the customer's rows
// and groups (less what a row withdraws for an object) that meet a pair of
// the user's rows and groups on a common object or where either is global;
// all of the customer's for the holder of the main-user pair.
const char kDefinition[] =
    "SELECT DISTINCT CP_MODULEID, CP_PERMISSIONID FROM ( SELECT GP_MODULEID AS CP_MODULEID, GP_PERMISSIONID AS "
    "CP_PERMISSIONID, GC_OBJECTTYPE AS CP_OBJECTTYPE, GC_OBJECTID AS CP_OBJECTID FROM (GROUPCUSTOMERS, "
    "GROUPPERMISSIONS) LEFT JOIN CUSTOMERPERMISSIONS ON (CP_CUSTOMERID=:1 AND CP_MODULEID=GP_MODULEID AND "
    "CP_PERMISSIONID=GP_PERMISSIONID AND CP_OBJECTTYPE=GC_OBJECTTYPE AND CP_OBJECTID=GC_OBJECTID) WHERE "
    "GC_CUSTOMERID=:1 AND GC_GROUPID=GP_GROUPID AND (CP_NEG IS NULL OR CP_NEG=0) UNION SELECT CP_MODULEID, "
    "CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=:1 AND CP_NEG=0 ) A1, "
    "( SELECT GP_MODULEID AS UP_MODULEID, GP_PERMISSIONID AS UP_PERMISSIONID, GU_OBJECTTYPE AS UP_OBJECTTYPE, "
    "GU_OBJECTID AS UP_OBJECTID FROM GROUPUSERS, GROUPPERMISSIONS WHERE GU_USERID=:2 AND GU_GROUPID=GP_GROUPID "
    "UNION SELECT UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID FROM USERPERMISSIONS WHERE "
    "UP_USERID=:2 ) A2 WHERE (CP_MODULEID = UP_MODULEID AND CP_PERMISSIONID = UP_PERMISSIONID AND (CP_OBJECTTYPE IS "
    "NULL OR UP_OBJECTTYPE IS NULL OR (CP_OBJECTTYPE = UP_OBJECTTYPE AND CP_OBJECTID=UP_OBJECTID))) OR "
    "(UP_MODULEID=0 AND UP_PERMISSIONID=0)";

class EffectiveRightsDb : public RightsTreeDb {
protected:
    std::set<EffectiveRights::Pair> defined(uint32_t customer, uint32_t user)
    {
        auto s = conn->prepare(kDefinition);
        s->bindUInt32(&customer);
        s->bindUInt32(&user);
        s->execute();
        std::set<EffectiveRights::Pair> out;
        while (DB::Row* row = s->fetchRow())
            out.emplace(row->uint32("CP_MODULEID"), row->uint32("CP_PERMISSIONID"));
        return out;
    }

    // Random rows over a small space of pairs and objects, so that pairs
    // meet, repeat and are withdrawn often.
    void randomRights(std::mt19937& rng)
    {
        for (const char* table : {"CUSTOMERPERMISSIONS", "USERPERMISSIONS", "GROUPPERMISSIONS", "GROUPCUSTOMERS",
                                  "GROUPUSERS"})
            conn->exec((std::string("DELETE FROM ") + table).c_str());
        auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        auto object = [&](int type) -> std::string {
            return type == 0 ? "NULL, NULL" : std::to_string(type) + ", " + std::to_string(100 + pick(3));
        };
        auto pair = [&] { return std::to_string(pick(3)) + ", " + std::to_string(pick(4)); };
        for (int i = 0; i < 12; ++i)
            conn->exec(("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, "
                        "CP_OBJECTTYPE, CP_OBJECTID, CP_NEG) VALUES (" +
                        std::to_string(3 + 2 * pick(2)) + ", " + pair() + ", " + object(pick(3)) + ", " +
                        std::to_string(pick(3) == 0 ? 1 : 0) + ")")
                           .c_str());
        for (int i = 0; i < 6; ++i)
            conn->exec(("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, "
                        "UP_OBJECTID) VALUES (" +
                        std::to_string(4 + pick(2)) + ", " + (pick(8) == 0 ? std::string("0, 0") : pair()) + ", " +
                        object(pick(3)) + ")")
                           .c_str());
        for (int i = 0; i < 6; ++i)
            conn->exec(("INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (" +
                        std::to_string(10 + pick(2)) + ", " + pair() + ")")
                           .c_str());
        for (int i = 0; i < 4; ++i)
            conn->exec(("INSERT INTO GROUPCUSTOMERS (GC_GROUPID, GC_CUSTOMERID, GC_OBJECTTYPE, GC_OBJECTID) VALUES (" +
                        std::to_string(10 + pick(2)) + ", " + std::to_string(3 + 2 * pick(2)) + ", " +
                        object(pick(3)) + ")")
                           .c_str());
        for (int i = 0; i < 3; ++i)
            conn->exec(("INSERT INTO GROUPUSERS (GU_USERID, GU_GROUPID, GU_OBJECTTYPE, GU_OBJECTID) VALUES (" +
                        std::to_string(4 + pick(2)) + ", " + std::to_string(10 + pick(2)) + ", " +
                        object(pick(3)) + ")")
                           .c_str());
    }
};

TEST_P(EffectiveRightsDb, TheSeeksFindWhatTheJoinDefinesOnRandomRights)
{
    std::mt19937 rng(20261230);
    const int rounds = GetParam() == "SQLite" ? 120 : 40;
    for (int round = 0; round < rounds; ++round) {
        randomRights(rng);
        for (uint32_t customer : {3u, 5u})
            for (uint32_t user : {4u, 5u})
                ASSERT_EQ(EffectiveRights::read(*conn, customer, user), defined(customer, user))
                    << "round " << round << ", customer " << customer << ", user " << user;
    }
}

TEST_P(EffectiveRightsDb, TheFixturesUsersHoldWhatTheJoinDefines)
{
    for (uint32_t customer = 1; customer <= 5; ++customer)
        for (uint32_t user = 1; user <= 7; ++user)
            EXPECT_EQ(EffectiveRights::read(*conn, customer, user), defined(customer, user))
                << "customer " << customer << ", user " << user;
}

INSTANTIATE_TEST_SUITE_P(Drivers, EffectiveRightsDb, ::testing::Values(std::string("SQLite"), std::string("MariaDB")),
                         dbbackend::backendName);

} // namespace
