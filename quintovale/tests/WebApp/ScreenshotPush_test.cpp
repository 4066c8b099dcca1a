// A fetched screenshot, or the reason its fetch failed, reaches the web
// sessions that may see its contract, and only those: the session query
// against the panel fixture's rights on both backends, and the relay
// through the process's real message bus, drained by the test on its own
// thread.

#include "PanelFixture.h"

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Accounts/Account.h"
#include "server/WebApp/WebsocketHandler.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/EventLoop.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Session UUIDs by user; the fixture's rights on contract 100 ("web100"):
// customer 3 through group 10 (users 4, its main user, and 5, who holds
// (2,3) on it herself), customer 5 through group 10 (user 7, its main user).
const std::map<int, std::string> kSession = {
    {1, "00000000-0000-4000-8000-000000000001"},
    {2, "00000000-0000-4000-8000-000000000002"},
    {4, "00000000-0000-4000-8000-000000000004"},
    {5, "00000000-0000-4000-8000-000000000005"},
    {6, "00000000-0000-4000-8000-000000000006"},
    {7, "00000000-0000-4000-8000-000000000007"},
};

class ScreenshotPush : public RightsTreeDb {
protected:
    void SetUp() override
    {
        RightsTreeDb::SetUp();
        for (int id : {100, 101, 102})
            exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME) VALUES (" + std::to_string(id) +
                 ", 3, 'web" + std::to_string(id) + "')");
        int random = 1;
        for (const auto& [user, uuid] : kSession)
            session(user, uuid, 0, 0, ++random);
    }

    void session(int user, const std::string& uuid, int free, int type, int random)
    {
        exec("INSERT INTO SESSIONS (S_USERID, S_CUSTOMERID, S_USERTYPE, S_FREE, S_RANDOM, S_UUID) VALUES (" +
             std::to_string(user) + ", 0, " + std::to_string(type) + ", " + std::to_string(free) + ", " +
             std::to_string(random) + ", " + (uuid == "NULL" ? uuid : "'" + uuid + "'") + ")");
    }

    std::vector<std::string> sessions(const std::string& contract, uint32_t module, uint32_t permission)
    {
        std::vector<std::string> out;
        for (const UUID& u : Objects::Account::getSessions(*conn, contract, module, permission))
            out.push_back(u.str());
        return out;
    }

    static std::vector<std::string> of(std::initializer_list<int> users)
    {
        std::vector<std::string> out;
        for (int u : users)
            out.push_back(kSession.at(u));
        return out;
    }
};

TEST_P(ScreenshotPush, SessionsOfUsersWhoMaySeeTheContract)
{
    struct Row {
        const char* what;
        const char* contract;
        uint32_t module, permission;
        std::vector<std::string> expected;
    } rows[] = {
        {"both customers' groups; main users and a user's own row", "web100", 2, 3, of({4, 5, 7})},
        {"a user's group on the contract, not another customer's", "web101", 2, 3, of({4, 5})},
        {"a group right the customer's own negative row withdraws", "web101", 2, 4, {}},
        {"a customer's own row: only its main user holds it", "web102", 2, 5, of({4})},
        {"a right nobody holds", "web100", 2, 9, {}},
        {"no such contract", "web999", 2, 3, {}},
        {"a name that only looks like SQL", "web100' OR '1'='1", 2, 3, {}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(sessions(r.contract, r.module, r.permission), r.expected) << r.what;
}

TEST_P(ScreenshotPush, OnlyUsedBrowserSessionsWithAnIdentifierCount)
{
    // Customer 5's user 7 logs in once more, through the API, on the command
    // line and in a session already given up; and user 4 in sessions that
    // never got an identifier.
    exec("DELETE FROM SESSIONS WHERE S_USERID IN (4, 5)");
    session(7, "00000000-0000-4000-8000-0000000000a1", 1, 0, 101);
    session(7, "00000000-0000-4000-8000-0000000000a2", 0, 1, 102);
    session(7, "00000000-0000-4000-8000-0000000000a3", 0, 3, 103);
    session(4, "", 0, 0, 104);
    session(4, "NULL", 0, 0, 105);
    EXPECT_EQ(sessions("web100", 2, 3), of({7}));

    // Another customer's negative row does not take away customer 3's
    // group right; customer 5's own does.
    exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
         "CP_NEG) VALUES (5, 2, 3, 1, 100, 1)");
    session(4, "00000000-0000-4000-8000-0000000000b4", 0, 0, 106);
    EXPECT_EQ(sessions("web100", 2, 3), std::vector<std::string>{"00000000-0000-4000-8000-0000000000b4"});

    // A stored identifier that is no UUID is an error, not a skipped row.
    session(4, "not-a-uuid", 0, 0, 107);
    EXPECT_THROW(sessions("web100", 2, 3), std::runtime_error);
}

// The relay over the real bus: the push goes to each session's own topic
// (so every tab of a session gets it), as one compact frame.
TEST_P(ScreenshotPush, FetchedScreenshotIsRelayedToEachSessionThatMaySeeIt)
{
    DbPool::init("", backend->database(), backend->user() ? backend->user() : "",
        backend->password() ? backend->password() : "", backend->driverName(), backend->options(),
        QV_DB_DRIVER_BUILD_DIR);
    EventLoop loop;
    msgBus.init(&loop, [](std::function<void()>) {});
    struct Cleanup {
        ~Cleanup()
        {
            msgBus.shutdown();
            DbPool::cleanup();
        }
    } cleanup;

    std::map<int, std::vector<std::string>> received;
    for (const auto& [user, uuid] : kSession) {
        const int u = user;
        // Two tabs of user 4's session.
        for (int tab = 0; tab < (u == 4 ? 2 : 1); ++tab)
            msgBus.connect(MessageBusTypes::WebSessionPush, UUID(uuid),
                [&received, u](json message, QvMessageBus::status&) { received[u].push_back(message.dump()); });
    }
    msgBus.connect(MessageBusTypes::ScreenshotFetched, UUIDv4(), [](json message, QvMessageBus::status& status) {
        App::WebsocketHandler::screenshotFetched(message, status);
    });

    // Contract 101's main host has a fetched picture (1) and a request (2).
    // A contract on its way out that bore the same name belonged to
    // customer 5: the push follows the screenshot, not the name.
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID) VALUES (8, 'shot.example', 101)");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (81, 8, 'www')");
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAINDOMAIN=81 WHERE HC_ID=101");
    exec("INSERT INTO SCREENSHOTS (S_ID, S_SUBDOMAINID, S_FILENAME, S_CREATED, S_FETCHED, S_STATUS) VALUES (1, 81, "
         "'a.png', '2024-02-01 00:00:00', '2024-02-01 00:00:05', 1)");
    exec("INSERT INTO SCREENSHOTS (S_ID, S_SUBDOMAINID, S_CREATED, S_STATUS) VALUES (2, 81, '2024-02-01 00:00:00', 0)");
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_DELETED) VALUES (99, 5, 'web101', 1)");
    exec("INSERT INTO GROUPCUSTOMERS (GC_GROUPID, GC_CUSTOMERID, GC_OBJECTTYPE, GC_OBJECTID) VALUES (10, 5, 1, 99)");

    // The message's own name and file count for nothing.
    msgBus.send(MessageBusTypes::ScreenshotFetched, UUID(), {{"id", 1}, {"account", "web101"}, {"filename", "x.png"}});
    // Broken messages end their own handling and nothing else.
    msgBus.send(MessageBusTypes::ScreenshotFetched, UUID(), {{"account", "web101"}});
    msgBus.send(MessageBusTypes::ScreenshotFetched, UUID(), {{"id", "1"}, {"filename", "b.png"}});
    // Not fetched, or no such screenshot: nothing to show.
    msgBus.send(MessageBusTypes::ScreenshotFetched, UUID(), {{"id", 2}, {"account", "web101"}, {"filename", "c.png"}});
    msgBus.send(MessageBusTypes::ScreenshotFetched, UUID(), {{"id", 999}, {"account", "web101"}});
    msgBus.eventAvailable();

    const std::string frame = R"({"cmd":"/app/screenshot/fetched","data":{"account":"web101","filename":"a.png"}})";
    EXPECT_EQ(received[4], (std::vector<std::string>{frame, frame}));
    EXPECT_EQ(received[5], std::vector<std::string>{frame});
    for (int other : {1, 2, 6, 7})
        EXPECT_TRUE(received[other].empty()) << "user " << other << ": " << received[other].front();
}

// A failed fetch reaches the same sessions with the reason its row keeps,
// so that a page waiting for the picture stops waiting; a message about a
// picture that did not fail (fetched, or still waiting) pushes nothing.
TEST_P(ScreenshotPush, FailedFetchIsRelayedWithItsReasonToTheSameSessions)
{
    DbPool::init("", backend->database(), backend->user() ? backend->user() : "",
        backend->password() ? backend->password() : "", backend->driverName(), backend->options(),
        QV_DB_DRIVER_BUILD_DIR);
    EventLoop loop;
    msgBus.init(&loop, [](std::function<void()>) {});
    struct Cleanup {
        ~Cleanup()
        {
            msgBus.shutdown();
            DbPool::cleanup();
        }
    } cleanup;

    std::map<int, std::vector<std::string>> received;
    for (const auto& [user, uuid] : kSession) {
        const int u = user;
        msgBus.connect(MessageBusTypes::WebSessionPush, UUID(uuid),
            [&received, u](json message, QvMessageBus::status&) { received[u].push_back(message.dump()); });
    }
    msgBus.connect(MessageBusTypes::ScreenshotFailed, UUIDv4(), [](json message, QvMessageBus::status& status) {
        App::WebsocketHandler::screenshotFailed(message, status);
    });
    msgBus.connect(MessageBusTypes::ScreenshotFetched, UUIDv4(), [](json message, QvMessageBus::status& status) {
        App::WebsocketHandler::screenshotFetched(message, status);
    });

    // Contract 101's main host: a failed fetch (1), a fetched picture (2), a
    // request still waiting (3); a failed fetch of a host that is no
    // longer the main one (4).
    exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID) VALUES (8, 'shot.example', 101)");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (81, 8, 'www')");
    exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (82, 8, 'old')");
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAINDOMAIN=81 WHERE HC_ID=101");
    exec("INSERT INTO SCREENSHOTS (S_ID, S_SUBDOMAINID, S_CREATED, S_STATUS, S_MESSAGE) VALUES (1, 81, "
         "'2024-02-01 00:00:00', 2, 'the main domain has no web space')");
    exec("INSERT INTO SCREENSHOTS (S_ID, S_SUBDOMAINID, S_FILENAME, S_CREATED, S_FETCHED, S_STATUS) VALUES (2, 81, "
         "'a.png', '2024-02-01 00:00:00', '2024-02-01 00:00:05', 1)");
    exec("INSERT INTO SCREENSHOTS (S_ID, S_SUBDOMAINID, S_CREATED, S_STATUS) VALUES (3, 81, '2024-02-01 00:00:00', 0)");
    exec("INSERT INTO SCREENSHOTS (S_ID, S_SUBDOMAINID, S_CREATED, S_STATUS, S_MESSAGE) VALUES (4, 82, "
         "'2024-02-01 00:00:00', 2, 'Failed to fetch')");

    for (int id : {1, 2, 3, 4, 999})
        msgBus.send(MessageBusTypes::ScreenshotFailed, UUID(), {{"id", id}});
    // The failure is no picture: the relay of pictures leaves it out.
    msgBus.send(MessageBusTypes::ScreenshotFetched, UUID(), {{"id", 1}});
    msgBus.send(MessageBusTypes::ScreenshotFailed, UUID(), {{"account", "web101"}});
    msgBus.eventAvailable();

    const std::string failed =
        R"({"cmd":"/app/screenshot/failed","data":{"account":"web101","reason":"the main domain has no web space"}})";
    const std::string fetched = R"({"cmd":"/app/screenshot/fetched","data":{"account":"web101","filename":"a.png"}})";
    EXPECT_EQ(received[4], std::vector<std::string>{failed});
    EXPECT_EQ(received[5], std::vector<std::string>{failed});
    for (int other : {1, 2, 6, 7})
        EXPECT_TRUE(received[other].empty()) << "user " << other << ": " << received[other].front();
    // Once the picture is fetched its push is the picture's, not a failure.
    received.clear();
    msgBus.send(MessageBusTypes::ScreenshotFetched, UUID(), {{"id", 2}});
    msgBus.send(MessageBusTypes::ScreenshotFailed, UUID(), {{"id", 2}});
    msgBus.eventAvailable();
    EXPECT_EQ(received[4], std::vector<std::string>{fetched});
}

QV_ON_BOTH_BACKENDS(ScreenshotPush);

} // namespace
