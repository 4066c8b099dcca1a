// An agent's answer that booked work on a contract's objects is told, once
// it is stored, on the bus the pages' relay listens to; an answer that
// stored nothing (another server's object, a name not there, a malformed
// answer, a booking rolled back) tells nothing. The answers arrive on the
// agents' real connections and run through the panel's own routes.

#include "server/Agents/AgentAnswers.h"
#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Core/AnsweredWork.h"
#include "server/Objects/Ftp/FtpAccount.h"
#include "server/Objects/Web/Cron.h"

#include "ServiceObjectFixture.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace answerstellpages_test {

class AnswersTellPages : public serviceobjecttest::TwoAgentsDb {
protected:
    void SetUp() override
    {
        TwoAgentsDb::SetUp();
        msgBus.init(&loop, [](std::function<void()>) {});
        msgBus.connect(MessageBusTypes::AgentWorkBooked, UUIDv4(), [this](const nlohmann::json& m, QvMessageBus::status&) {
            told.push_back(m.dump());
        });
        AgentAnswers::addRoutes(router);
    }
    void TearDown() override
    {
        msgBus.shutdown();
        TwoAgentsDb::TearDown();
    }

    // Contract 7 on server 2 (web1, mail1, its database server) with an
    // FTP login, a crontab, a mailbox and a database, each waiting for
    // its agent; contract 8 of another customer on server 3, with an FTP
    // login of its own.
    void seed() override
    {
        const std::string create = std::to_string(Objects::FtpAccount::kStatusCreate);
        for (const std::string& sql : std::vector<std::string>{
                 std::string("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'web1', 1)"),
                 std::string("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (3, 'web2', 1)"),
                 std::string("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_MAILSERVERID) "
                             "VALUES (7, 1, 'site7', 2, 2)"),
                 std::string("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES "
                             "(8, 1, 'site8', 3)"),
                 "INSERT INTO ACCOUNTS (AC_ID, AC_CONTRACTID, AC_SERVERID, AC_LOGIN, AC_TYPE, AC_STATUS) VALUES "
                 "(70, 7, 2, 'site7', 0, 0)",
                 "INSERT INTO ACCOUNTS (AC_ID, AC_CONTRACTID, AC_SERVERID, AC_LOGIN, AC_TYPE, AC_STATUS) VALUES "
                 "(71, 7, 2, 'site7ftp', 1, " + create + ")",
                 "INSERT INTO ACCOUNTS (AC_ID, AC_CONTRACTID, AC_SERVERID, AC_LOGIN, AC_TYPE, AC_STATUS) VALUES "
                 "(81, 8, 3, 'site8ftp', 1, " + create + ")",
                 "INSERT INTO CRONJOBS (CJ_ID, CJ_CONTRACTID, CJ_MINUTE, CJ_HOUR, CJ_MONTHDAY, CJ_MONTH, CJ_WEEKDAY, "
                 "CJ_COMMAND, CJ_STATUS, CJ_DELIVERY) VALUES (1, 7, '0', '*', '*', '*', '*', 'true', " +
                     std::to_string(Objects::Cron::kChanged) + ", 5)",
                 std::string("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED, MS_FOUND, MS_TYPE, "
                             "MS_OUTBOUND_LIMIT) VALUES (20, 2, 1, 1, 0, 0)"),
                 std::string("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, "
                             "MB_FOLDER, MB_STATUS, MB_TYPE) VALUES (31, 20, 7, 'info', 'example.org', '31', 0, 1)"),
                 std::string("INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_MANAGED, DBS_FOUND, DBS_CODE, DBS_HOST) "
                             "VALUES (20, 2, 1, 1, 'mysql', 'localhost')"),
                 std::string("INSERT INTO DBS (DB_ID, DB_NAME, DB_LOGIN, DB_STATUS, DB_INTERNAL, DB_SERVERID, "
                             "DB_CONTRACTID) VALUES (41, 'site7_a', 'site7_a', 0, 0, 20, 7)"),
             })
            exec(sql);
    }

    // The contracts told while the answer was routed.
    std::vector<std::string> answer(qvcptest::LiveConnection& link, const char* cmd, const std::string& body,
        uint32_t taskId = 0)
    {
        told.clear();
        link.requests.clear();
        link.feed(qvcptest::packet(cmd, body, taskId));
        for (QvcpRequest* request : link.requests) {
            try {
                router.route(*request);
            } catch (const std::exception&) {
                // A malformed answer ends its own handling.
            }
        }
        msgBus.eventAvailable();
        return told;
    }

    EventLoop loop;
    QvcpRouter router{nullptr, nullptr};
    std::vector<std::string> told;
};

TEST_P(AnswersTellPages, AnAnswerTellsTheContractWhoseObjectsItBookedAndNoOther)
{
    const std::vector<std::string> seven{R"({"contract":7})"}, none;
    const struct Case {
        const char* what;
        bool onServer3;
        const char* cmd;
        std::string body;
        uint32_t taskId;
        std::vector<std::string> expected;
    } cases[] = {
        {"an FTP login made", false, "QV.ftp.add.status", R"({"name":"site7ftp","status":true})", 0, seven},
        // The refusal is work done as much as a success: the page shows it.
        {"an FTP login refused", false, "QV.ftp.update.status",
         R"({"name":"site7ftp","status":false,"msg":"disk full"})", 0, seven},
        {"another server's FTP login named by this one", false, "QV.ftp.add.status",
         R"({"name":"site8ftp","status":true})", 0, none},
        {"an FTP login nobody has", false, "QV.ftp.add.status", R"({"name":"nobody","status":true})", 0, none},
        {"the other customer's login on its own server", true, "QV.ftp.add.status",
         R"({"name":"site8ftp","status":true})", 0, {R"({"contract":8})"}},
        {"a crontab written", false, "QV.cron.update.status", R"({"account":"site7","status":true})", 5, seven},
        {"a crontab answer for a delivery never sent", false, "QV.cron.update.status",
         R"({"account":"site7","status":true})", 6, none},
        {"a crontab of a contract on another server", true, "QV.cron.update.status",
         R"({"account":"site7","status":false})", 5, none},
        {"a mailbox made", false, "QV.mail.add.status", R"({"name":"info","domain":"example.org","status":true})", 0,
         seven},
        {"a mailbox of another server", true, "QV.mail.add.status",
         R"({"name":"info","domain":"example.org","status":true})", 0, none},
        {"a database made", false, "QV.db.add.status", R"({"server":"mysql","name":"site7_a","status":true})", 0,
         seven},
        {"a database the answering server does not hold", true, "QV.db.add.status",
         R"({"server":"mysql","name":"site7_a","status":true})", 0, none},
        {"a web space's configuration refused", false, "QV.web.vhostConfig.status",
         R"({"name":"site7","status":false,"msg":"Syntax error"})", 0, seven},
        {"a web space's configuration done", false, "QV.web.vhostConfig.status", R"({"name":"site7","status":true})",
         0, seven},
        {"a web space's configuration from a server that does not host it", true, "QV.web.vhostConfig.status",
         R"({"name":"site7","status":true})", 0, none},
        {"a malformed answer", false, "QV.ftp.add.status", R"({"name":"site7ftp","status":"yes"})", 0, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a login and a job that wait.
        exec("UPDATE ACCOUNTS SET AC_STATUS=" + std::to_string(Objects::FtpAccount::kStatusCreate) +
             " WHERE AC_ID IN (71, 81)");
        exec("UPDATE CRONJOBS SET CJ_STATUS=" + std::to_string(Objects::Cron::kChanged));
        EXPECT_EQ(answer(c.onServer3 ? link2 : link1, c.cmd, c.body, c.taskId), c.expected);
    }
}

// The route tells what its booking committed, each contract once, also
// when the booking failed after its commit; a booking rolled back tells
// nothing, and neither does one outside an answer's route.
TEST_P(AnswersTellPages, OnlyCommittedBookingsAreToldOnceAfterTheRoute)
{
    const auto book = [](uint64_t contract, bool commit) {
        DB::Connection conn = DbPool::getConnection();
        DB::Transaction tx(conn);
        conn.exec("UPDATE HOSTINGCONTRACTS SET HC_STATUSMSG='x' WHERE HC_ID=7");
        Objects::AnsweredWork::booked(conn, contract);
        if (commit)
            tx.commit();
    };
    const auto route = [&](AgentAnswers::Handler handler) {
        told.clear();
        QvcpRequest& request = serviceobjecttest::arrivedOn(link1, "QV.test.status", "{}");
        nlohmann::json data = nlohmann::json::object();
        try {
            AgentAnswers::booked("QV.test.status", std::move(handler))(request, data);
        } catch (const std::runtime_error&) {
        }
        msgBus.eventAvailable();
        return told;
    };
    EXPECT_EQ(route([&](QvcpRequest&, nlohmann::json&) {
        book(7, true);
        book(7, true);
        book(8, true);
        // Told after the route, not at the commit: nothing yet.
        msgBus.eventAvailable();
        EXPECT_TRUE(told.empty());
    }), (std::vector<std::string>{R"({"contract":7})", R"({"contract":8})"}));
    EXPECT_EQ(route([&](QvcpRequest&, nlohmann::json&) { book(7, false); }), std::vector<std::string>{});
    EXPECT_EQ(route([&](QvcpRequest&, nlohmann::json&) {
        book(8, true);
        throw std::runtime_error("after the commit");
    }), std::vector<std::string>{R"({"contract":8})"});
    told.clear();
    book(7, true);
    msgBus.eventAvailable();
    EXPECT_TRUE(told.empty());
}

QV_ON_BOTH_BACKENDS(AnswersTellPages);

} // namespace answerstellpages_test
