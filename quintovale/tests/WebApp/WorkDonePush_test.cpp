// An agent's booked answer about a contract's objects reaches the web
// sessions that may see the contract, and only those: another tenant's
// page learns nothing of it, not even that something was done. The relay
// runs over the process's real message bus, drained by the test on its own
// thread, against the panel fixture's rights on both backends.

#include "PanelFixture.h"

#include "server/MessageBus/MessageBus.h"
#include "server/WebApp/WebsocketHandler.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/EventLoop.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace workdonepush_test {

using nlohmann::json;

// Session UUIDs by user. The fixture's rights: contract 100 is seen by
// customer 3 through group 10 (users 4, its main user, and 5) and by
// customer 5 through group 10 (user 7, its main user); contract 101 by
// customer 3's users 4 and 5 alone. Contract 103, added here, is customer
// 5's alone. Providers: the administrator (user 1, customer 1) above all;
// reseller 2 above customers 3 and 4, which may act for them here (its main
// user 2, not its staff user 3); customer 5 holds the same right, over
// nobody.
const std::map<int, std::string> kSession = {
    {1, "00000000-0000-4000-8000-000000000001"},
    {2, "00000000-0000-4000-8000-000000000002"},
    {4, "00000000-0000-4000-8000-000000000004"},
    {5, "00000000-0000-4000-8000-000000000005"},
    {6, "00000000-0000-4000-8000-000000000006"},
    {7, "00000000-0000-4000-8000-000000000007"},
};

class WorkDonePush : public RightsTreeDb {
protected:
    void SetUp() override
    {
        RightsTreeDb::SetUp();
        for (int id : {100, 101, 102})
            exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME) VALUES (" + std::to_string(id) +
                 ", 3, 'web" + std::to_string(id) + "')");
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME) VALUES (103, 5, 'other103')");
        exec("INSERT INTO GROUPCUSTOMERS (GC_GROUPID, GC_CUSTOMERID, GC_OBJECTTYPE, GC_OBJECTID) VALUES (10, 5, 1, 103)");
        for (int customer : {2, 5})
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (" +
                 std::to_string(customer) + ", 1, 7, 0)");
        int random = 1;
        for (const auto& [user, uuid] : kSession)
            exec("INSERT INTO SESSIONS (S_USERID, S_CUSTOMERID, S_USERTYPE, S_FREE, S_RANDOM, S_UUID) VALUES (" +
                 std::to_string(user) + ", 0, 0, 0, " + std::to_string(++random) + ", '" + uuid + "')");
        DbPool::init("", backend->database(), backend->user() ? backend->user() : "",
            backend->password() ? backend->password() : "", backend->driverName(), backend->options(),
            QV_DB_DRIVER_BUILD_DIR);
        msgBus.init(&loop, [](std::function<void()>) {});
        for (const auto& [user, uuid] : kSession) {
            const int u = user;
            msgBus.connect(MessageBusTypes::WebSessionPush, UUID(uuid),
                [this, u](const json& message, QvMessageBus::status&) { received[u].push_back(message.dump()); });
        }
        // As the process subscribes the relay (WebsocketHandler::addRoutes).
        msgBus.connect(MessageBusTypes::AgentWorkBooked, UUIDv4(), [](const json& message, QvMessageBus::status& s) {
            App::WebsocketHandler::workBooked(message, s);
        });
    }
    void TearDown() override
    {
        msgBus.shutdown();
        DbPool::cleanup();
        RightsTreeDb::TearDown();
    }

    // Who got what for one message.
    std::map<int, std::vector<std::string>> pushed(const json& message)
    {
        received.clear();
        msgBus.send(MessageBusTypes::AgentWorkBooked, UUID(), message);
        msgBus.eventAvailable();
        return received;
    }

    static std::string frame(const std::string& account)
    {
        return R"({"cmd":"/app/work/done","data":{"account":")" + account + R"("}})";
    }

    EventLoop loop;
    std::map<int, std::vector<std::string>> received;
};

TEST_P(WorkDonePush, BookedWorkReachesOnlyTheSessionsThatMaySeeItsContract)
{
    using Got = std::map<int, std::vector<std::string>>;
    const struct Row {
        const char* what;
        json message;
        Got expected;
    } rows[] = {
        {"both customers' sessions and their providers' see contract 100", {{"contract", 100}},
         Got{{1, {frame("web100")}}, {2, {frame("web100")}}, {4, {frame("web100")}}, {5, {frame("web100")}},
             {7, {frame("web100")}}}},
        {"customer 3's contract reaches none of customer 5's sessions", {{"contract", 101}},
         Got{{1, {frame("web101")}}, {2, {frame("web101")}}, {4, {frame("web101")}}, {5, {frame("web101")}}}},
        {"customer 5's contract reaches none of customer 3's sessions nor its reseller's", {{"contract", 103}},
         Got{{1, {frame("other103")}}, {7, {frame("other103")}}}},
        // Customer 3 holds another right on it, not the one to see it.
        {"a contract its customer may not see reaches its providers only", {{"contract", 102}},
         Got{{1, {frame("web102")}}, {2, {frame("web102")}}}},
        {"no such contract", {{"contract", 999}}, Got{}},
        {"a contract named by text", {{"contract", "101"}}, Got{}},
        {"a negative id", {{"contract", -101}}, Got{}},
        {"no contract at all", json::object(), Got{}},
        {"not an object", json::array({101}), Got{}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(pushed(r.message), r.expected) << r.what;
}

// A session that ended (given up) or never belonged to a browser gets
// nothing, and a right withdrawn from the customer withdraws the push: the
// right to see the contract from its own users, the right to act for its
// users from its reseller's.
TEST_P(WorkDonePush, EndedSessionsAndWithdrawnRightsGetNothing)
{
    using Got = std::map<int, std::vector<std::string>>;
    exec("UPDATE SESSIONS SET S_FREE=1 WHERE S_USERID IN (1, 4)");
    exec("UPDATE SESSIONS SET S_USERTYPE=1 WHERE S_USERID=5");
    EXPECT_EQ(pushed({{"contract", 100}}), (Got{{2, {frame("web100")}}, {7, {frame("web100")}}}));
    exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
         "CP_NEG) VALUES (5, 2, 3, 1, 100, 1)");
    exec("DELETE FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=2 AND CP_MODULEID=1 AND CP_PERMISSIONID=7");
    EXPECT_TRUE(pushed({{"contract", 100}}).empty());
}

QV_ON_BOTH_BACKENDS(WorkDonePush);

} // namespace workdonepush_test
