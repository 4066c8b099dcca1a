// The temporary-login service of the message bus and the contract
// subscriptions, against a real SQLite panel database and the process's
// real bus and task registry. The jobs for the database server's agent are
// read off a live agent connection of that server.

#include "server/Maintenance/DbSchema.h"
#include "server/MessageBus/MessageBus.h"
#include "server/MessageBus/MsgBusDatabase.h"
#include "server/Objects/Changes/ContractChange.h"
#include "server/Objects/Db/Database.h"
#include "server/Objects/Servers/Server.h"

#include "TestSupport.h"

#include "qvcp_helpers/QvcpTestSupport.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Calls the create and delete handlers for temporary logins, directly or through msgBus, and
// checks the packets that reach a live agent connection. SetUp fills an SQLite panel, opens the
// pool on it and connects the agent as server 2. takeAgentJobs() turns matching packets into Job
// records, whose task id leads to the QvcpMsgBusTask holding the requester. The task list is
// shared by the whole process, so tests remove the tasks they caused and compare its size with a
// count taken beforehand.
const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXZYabcdefghijklmnopqrstuvwxzy1234567890";
const std::string kRequester = "0f8c3d51-8e0a-4c1b-9d6e-3b2a1c0d9e8f";

// A temporary login's job as its agent received it.
struct Job {
    std::string cmd;
    std::string name;
    std::string login;
    std::string password;
    // 0 stands for a job that nobody waits on, as with a deletion that names no requester.
    uint32_t taskId = 0;
};

class MsgBusDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            // The driver and this connection live only in the inner block, so they are closed
            // before the pool opens the same file.
            DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
            std::unique_ptr<DB::Connection> conn(driver.connect("", (tmp / "panel.db").c_str(), "", "", "create"));
            DbSchema::create(driver, *conn);
            // The rows hang together by id: database 7 lies on database server 3, which runs on
            // server 2, and belongs to contract 5, hosted on server 2 as well. The tests ask for
            // database 7; 8 does not exist.
            for (const char* sql : {
                     "INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'db1', 1)",
                     "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (5, 1, 'web5', 2)",
                     "INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_MANAGED, DBS_CODE) VALUES (3, 2, 1, 'mysql')",
                     "INSERT INTO DBS (DB_ID, DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN, DB_STATUS) VALUES "
                     "(7, 3, 5, 'web5_shop', 'web5_shop', 1)",
                 })
                conn->exec(sql);
        }
        DbPool::init("", tmp / "panel.db", "", "", "sqlite", "", QV_DB_DRIVER_BUILD_DIR);
        // Deliveries are drained by the test itself.
        msgBus.init(&loop, [](std::function<void()>) {});
        DB::Connection pooled = DbPool::getConnection();
        // Without a connected agent the handlers refuse with NotAvailableException, so the
        // connection is registered for server 2 before any test body runs.
        Objects::Server::get(pooled, 2, "en")->connected(pooled, agent.conn, nlohmann::json::object());
        // Throws away login jobs that connecting may have caused, so a test counts only its own.
        takeAgentJobs();
    }

    void TearDown() override
    {
        // The bus, the server registry and the pool outlive the fixture object, so they are
        // emptied here, while the loop, the agent connection and the directory with panel.db still
        // exist.
        msgBus.shutdown();
        Objects::Server::disconnect(agent.conn);
        Objects::Server::clearRegistry();
        DbPool::cleanup();
    }

    // The login jobs the agent of server 2 received since the last call:
    // at least `expected` of them, waited for; with 0, what has come.
    std::vector<Job> takeAgentJobs(size_t expected = 0)
    {
        std::vector<Job> out;
        // May run several times per call. It appends to the same vector, so jobs that arrive in
        // separate reads add up until enough are there.
        auto take = [&] {
            agent.peerDrain();
            qvcptest::WirePacket p;
            while (qvcptest::takePacket(agent.received, p)) {
                // rfind with position 0 tests for a prefix; packets of other kinds are taken off
                // the buffer and dropped.
                if (p.cmd.rfind("QV.db.user.", 0) != 0)
                    continue;
                const auto data = nlohmann::json::parse(p.data);
                // The server name must be the DBS_CODE of the seeded row for database server 3.
                EXPECT_EQ(data["server"], "mysql") << p.data;
                EXPECT_EQ(data["connectfrom"], nlohmann::json::array({"localhost"})) << p.data;
                out.push_back({p.cmd, data.value("name", ""), data.value("login", ""), data.value("passwd", ""),
                    p.taskId});
            }
            return out.size() >= expected;
        };
        // With 0 the condition below holds at the first look, so the loop first runs for a moment
        // to give an unwanted job the time to show up.
        if (expected == 0)
            qvtest::runFor(agent.loop, 0.05);
        // The outcome of the wait is not looked at: on a timeout the vector is simply short, which
        // is why callers assert its size first.
        qvtest::runUntil(agent.loop, take, 5.0);
        return out;
    }

    static QvMessageBus::status st() { return QvMessageBus::CONTINUE; }

    static void create(const nlohmann::json& msg)
    {
        // The handler takes the status by reference and so needs a variable; its final value plays
        // no part in these tests.
        auto s = st();
        MsgBus::Database::createUser(msg, s);
    }
    static void remove(const nlohmann::json& msg)
    {
        auto s = st();
        MsgBus::Database::deleteUser(msg, s);
    }

    static bool fromAlphabet(const std::string& text)
    {
        // An empty text would pass as well, so callers check the length separately.
        return text.find_first_not_of(kAlphabet) == std::string::npos;
    }

    static size_t tasks()
    {
        // The list is process-wide and guarded by its own mutex, which has to be held even to read
        // the size.
        std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
        return QvcpTask::_tasksList.size();
    }

    testsupport::TempDir tmp{"qvmsgbusdb"};
    EventLoop loop;
    qvcptest::LiveConnection agent;
};

TEST_F(MsgBusDatabaseTest, CreationWithoutNamesGeneratesLoginAndPasswordAndRemembersTheRequester)
{
    create({{"database", 7}, {"requester", kRequester}});
    auto jobs = takeAgentJobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    const auto& job = jobs[0];
    EXPECT_EQ(job.cmd, "QV.db.user.create");
    EXPECT_EQ(job.name, "web5_shop");
    EXPECT_EQ(job.login.size(), 10u);
    EXPECT_EQ(job.password.size(), 30u);
    EXPECT_TRUE(fromAlphabet(job.login)) << job.login;
    EXPECT_TRUE(fromAlphabet(job.password)) << job.password;

    // The answer handler finds the requester through the packet's task id.
    ASSERT_NE(job.taskId, 0u);
    // The cast gives null both for an id with no task and for a task of another kind, so one check
    // covers the two.
    auto* task = dynamic_cast<QvcpMsgBusTask*>(QvcpTask::getTask(job.taskId));
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(std::string(task->requester), kRequester);
    // The test agent never answers, so the task would otherwise stay in the list and shift the
    // counts of later tests.
    QvcpTask::removeTask(job.taskId);

    // Fresh values every time.
    create({{"database", 7}, {"requester", kRequester}, {"username", ""}, {"password", ""}});
    // Goes into a vector of its own, because job is a reference into jobs and is still compared
    // below.
    auto again = takeAgentJobs(1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].login, job.login);
    EXPECT_NE(again[0].password, job.password);
    QvcpTask::removeTask(again[0].taskId);
}

TEST_F(MsgBusDatabaseTest, GivenLoginAndPasswordAreUsed)
{
    create({{"database", 7}, {"requester", kRequester}, {"username", "dump_7"}, {"password", "s3cret"}});
    auto jobs = takeAgentJobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].login, "dump_7");
    EXPECT_EQ(jobs[0].password, "s3cret");
    QvcpTask::removeTask(jobs[0].taskId);
}

TEST_F(MsgBusDatabaseTest, RefusedRequestsCreateNothingAndLeaveNoTask)
{
    // The error is a fragment looked for inside the exception text, so the shorter "missing
    // database or requester" also fits the longer message of the first case.
    struct Case {
        const char* what;
        nlohmann::json msg;
        std::string error;
    } cases[] = {
        {"no requester", {{"database", 7}}, "missing database or requester in Messagebus create db user request"},
        {"no database", {{"requester", kRequester}}, "missing database or requester"},
        {"not an object", nlohmann::json::array({7, kRequester}), "missing database or requester"},
        {"root", {{"database", 7}, {"requester", kRequester}, {"username", "root"}}, "Invalid database login"},
        {"maintenance login", {{"database", 7}, {"requester", kRequester}, {"username", "debian-sys-maint"}},
            "Invalid database login"},
        {"bad requester", {{"database", 7}, {"requester", "not-a-uuid"}}, "UUID: invalid UUID string"},
        {"unknown database", {{"database", 8}, {"requester", kRequester}}, ""},
        {"database as text", {{"database", "7"}, {"requester", kRequester}}, ""},
    };
    const size_t before = tasks();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            create(c.msg);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        EXPECT_TRUE(takeAgentJobs().empty());
        // An unchanged size covers both ways to refuse: before a task is registered, or after it
        // with the task taken out again.
        EXPECT_EQ(tasks(), before);
    }
}

// With the database server's agent away nobody will ever answer: the
// requester hears the refusal at once and no task waits for ever.
TEST_F(MsgBusDatabaseTest, AnAgentThatIsAwayLeavesNoWaitingTask)
{
    Objects::Server::disconnect(agent.conn);
    const size_t before = tasks();
    // The call throws although its row stays in DBS; the query below finds it with status 0 and
    // marked internal.
    EXPECT_THROW(create({{"database", 7}, {"requester", kRequester}, {"username", "tmp_away"}}),
        basic_Object::NotAvailableException);
    EXPECT_EQ(tasks(), before);
    // The row waits for the agent's next connection, which drops it.
    DB::Connection pooled = DbPool::getConnection();
    auto st = pooled.prepare("SELECT COUNT(*) FROM DBS WHERE DB_LOGIN='tmp_away' AND DB_STATUS=0 AND DB_INTERNAL=1");
    st->execute();
    EXPECT_EQ(st->fetchRow()->uint64(static_cast<unsigned short>(0)), 1u);
}

TEST_F(MsgBusDatabaseTest, DeletionAnswersOnlyWhenARequesterIsNamed)
{
    create({{"database", 7}, {"requester", kRequester}, {"username", "tmp_a"}});
    create({{"database", 7}, {"requester", kRequester}, {"username", "tmp_b"}});
    for (const auto& job : takeAgentJobs(2))
        QvcpTask::removeTask(job.taskId);
    // Counted after the two creation tasks are gone, so that the silent deletion has to leave
    // exactly this number.
    const size_t before = tasks();

    remove({{"database", 7}, {"username", "tmp_a"}});
    auto silent = takeAgentJobs(1);
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_EQ(silent[0].cmd, "QV.db.user.delete");
    EXPECT_EQ(silent[0].login, "tmp_a");
    // Without a requester the job still goes out, but with task id 0 and with no entry in the task
    // list.
    EXPECT_EQ(silent[0].taskId, 0u);
    EXPECT_EQ(tasks(), before);

    remove({{"database", 7}, {"username", "tmp_b"}, {"requester", kRequester}});
    auto answered = takeAgentJobs(1);
    ASSERT_EQ(answered.size(), 1u);
    ASSERT_NE(answered[0].taskId, 0u);
    auto* task = dynamic_cast<QvcpMsgBusTask*>(QvcpTask::getTask(answered[0].taskId));
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(std::string(task->requester), kRequester);
    QvcpTask::removeTask(answered[0].taskId);
    // The agent confirmed the first deletion: its row is gone.
    DbPool::getConnection().exec("DELETE FROM DBS WHERE DB_LOGIN='tmp_a'");

    // The row of tmp_a was deleted by hand just above, so naming it again finds no login. The 42
    // is a requester of the wrong JSON type, a number where a UUID string belongs.
    struct Case {
        const char* what;
        nlohmann::json msg;
        std::string error;
    } refused[] = {
        {"no username", {{"database", 7}}, "missing database or username in Messagebus delete db user request"},
        {"root", {{"database", 7}, {"username", "root"}}, "Invalid database login"},
        {"maintenance login", {{"database", 7}, {"username", "debian-sys-maint"}}, "Invalid database login"},
        {"already deleted", {{"database", 7}, {"username", "tmp_a"}, {"requester", kRequester}}, "Database user not found!"},
        {"bad requester", {{"database", 7}, {"username", "tmp_b"}, {"requester", 42}}, ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        try {
            remove(c.msg);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        EXPECT_TRUE(takeAgentJobs().empty());
        EXPECT_EQ(tasks(), before);
    }
}

TEST_F(MsgBusDatabaseTest, RequestsArriveOverTheBus)
{
    MsgBus::Database::addRoutes();
    EXPECT_EQ(msgBus.callbackCount(MessageBusTypes::DbUserCreateRequest), 1u);
    EXPECT_EQ(msgBus.callbackCount(MessageBusTypes::DbUserDeleteRequest), 1u);

    // SetUp's invoker discards the drain jobs, so this message and the two after it stay queued
    // until eventAvailable() delivers them on the test thread.
    msgBus.send(MessageBusTypes::DbUserCreateRequest, UUID(), {{"database", 7}, {"requester", kRequester}});
    // A refused request is logged by the bus and does not stop the next.
    msgBus.send(MessageBusTypes::DbUserCreateRequest, UUID(), {{"database", 7}, {"username", "root"}});
    msgBus.send(MessageBusTypes::DbUserDeleteRequest, UUID(), {{"database", 7}, {"username", "gone"}});
    msgBus.eventAvailable();
    auto jobs = takeAgentJobs(1);
    // Of the three messages one yields a job: the second names no requester, and the third asks to
    // delete a login that has no row.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].cmd, "QV.db.user.create");
    QvcpTask::removeTask(jobs[0].taskId);
}

TEST_F(MsgBusDatabaseTest, ContractHandlersHoldOneSubscriptionPerTopic)
{
    Objects::ContractChange::subscribe();
    for (MessageBusTypes topic : {MessageBusTypes::FtpAccountCreated, MessageBusTypes::FtpAccountDeleted,
             MessageBusTypes::DatabaseDeleted, MessageBusTypes::MailboxDeleted, MessageBusTypes::TlsCertDeleted,
             MessageBusTypes::BackupDeleted, MessageBusTypes::SiteBuilderSiteDeleted}) {
        SCOPED_TRACE(static_cast<int>(topic));
        EXPECT_EQ(msgBus.callbackCount(topic), 1u);
    }
    // Contract handlers must leave these topics alone. The zero for DbUserCreateRequest also means
    // that no route from another test in this process outlived its shutdown.
    for (MessageBusTypes topic : {MessageBusTypes::DatabaseCreated, MessageBusTypes::DbUserCreateRequest,
             MessageBusTypes::ServerConnectionChanged})
        EXPECT_EQ(msgBus.callbackCount(topic), 0u);
}

} // namespace
