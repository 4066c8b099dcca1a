// The agents' answers as the panel routes them, when the database gives the
// booking's transaction up (SQLite's write lock held past the busy time-out,
// InnoDB's row lock past the lock wait): an agent sends its answer once, so
// the booking runs again until it lands, and the work it confirms is not
// left marked as under way.

#include "server/Agents/AgentAnswers.h"
#include "server/Agents/Internal.h"
#include "server/Objects/Ftp/FtpAccount.h"

#include "ServiceObjectFixture.h"
#include "TestSupport.h"

#include "libtessel/DB/DBException.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace agentanswers_test {

class AgentAnswersConflict : public serviceobjecttest::TwoAgentsDb {
protected:
    void SetUp() override
    {
        TwoAgentsDb::SetUp();
        AgentAnswers::addRoutes(router);
        Internal::addRoutes(router);
    }
    // A lock wait of a second rather than the panel's five: the booking
    // gives up soon, while the holder still holds.
    std::string poolOptions() const override
    {
        return backend->isMariaDb() ? backend->options() + ",read-timeout=2" : backend->options();
    }

    void seed() override
    {
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'web1', 1)");
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (3, 'web2', 1)");
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (7, 1, 'site7', 2)");
        exec("INSERT INTO ACCOUNTS (AC_ID, AC_CONTRACTID, AC_SERVERID, AC_LOGIN, AC_TYPE, AC_STATUS) VALUES "
             "(71, 7, 2, 'site7ftp', 1, " + std::to_string(Objects::FtpAccount::kStatusCreate) + ")");
    }

    // The router of the agents' answers, running each at once.
    QvcpRouter router{nullptr, nullptr};
};

// A second connection holds what the booking must write until the booking
// was given up once (its run again is logged), then lets go: the answer is
// booked, once.
TEST_P(AgentAnswersConflict, AnAnswerWhoseBookingWasGivenUpIsBookedByItsRunAgain)
{
    testsupport::CaptureChannel log;
    EXPECT_TRUE(holdUntilRunAgain(
        log, "QV.ftp.add.status", [](DB::Connection& c) { c.exec("UPDATE ACCOUNTS SET AC_STATUSMSG='held' WHERE AC_ID=71"); },
        [&] {
            router.route(
                serviceobjecttest::arrivedOn(link1, "QV.ftp.add.status", R"({"name":"site7ftp","status":true})"));
        }))
        << "the booking never met the held lock";
    EXPECT_EQ(text("SELECT AC_STATUS, COALESCE(AC_STATUSMSG, '') FROM ACCOUNTS WHERE AC_ID=71"), "0:");
}

QV_ON_BOTH_BACKENDS(AgentAnswersConflict);

// An FTP account's answer beside a change the panel commits on the same row
// (a new password): the status the answer writes is worked out from the
// stored one, so it must start from the row as the change left it.
class FtpAnswerBesideAChange : public serviceobjecttest::TwoAgentsDb {
protected:
    static constexpr uint32_t kCreate = Objects::FtpAccount::kStatusCreate;
    static constexpr uint32_t kPassword = Objects::FtpAccount::kStatusPassword;
    static constexpr uint32_t kFailed = Objects::FtpAccount::kStatusFailed;

    void SetUp() override
    {
        TwoAgentsDb::SetUp();
        AgentAnswers::addRoutes(router);
    }
    void seed() override
    {
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (2, 'web1', 1)");
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (3, 'web2', 1)");
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (7, 1, 'site7', 2)");
        exec("INSERT INTO ACCOUNTS (AC_ID, AC_CONTRACTID, AC_SERVERID, AC_LOGIN, AC_TYPE, AC_STATUS) VALUES "
             "(71, 7, 2, 'site7ftp', 1, " + std::to_string(kCreate) + ")");
    }

    // The password change as the panel books it: the pending work it keeps
    // is read under the row's lock, and the new password waits for the agent.
    static void changePassword(DB::Connection& c)
    {
        uint64_t id = 71;
        uint32_t stored = 0;
        {
            auto s = c.prepare("SELECT AC_STATUS FROM ACCOUNTS WHERE AC_ID=:1 FOR UPDATE");
            s->bindUInt64(&id);
            s->execute();
            if (DB::Row* row = s->fetchRow())
                stored = row->uint32("AC_STATUS");
        }
        uint32_t status = kPassword | (stored & ~(kFailed | kPassword));
        auto s = c.prepare("UPDATE ACCOUNTS SET AC_STATUS=:1, AC_TMPPWD='new' WHERE AC_ID=:2");
        s->bindUInt32(&status);
        s->bindUInt64(&id);
        s->execute();
    }

    // True when the answer's statement on this test's database is under
    // way (it cannot end while the row is held): its lock read or, were it
    // to read without the lock, its write. The server is the suite's, so
    // other tests' databases are left out.
    bool answerWaits(DB::Connection& c)
    {
        const std::string database = backend->database();
        auto s = c.prepare("SELECT COUNT(*) AS N FROM information_schema.PROCESSLIST WHERE DB=:1 AND "
                           "(INFO LIKE 'SELECT AC_ID, AC_STATUS%' OR INFO LIKE 'UPDATE ACCOUNTS SET AC_STATUS%')");
        s->bindString(database.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        return row && row->uint64("N") > 0;
    }

    void answer(bool ok)
    {
        router.route(serviceobjecttest::arrivedOn(link1, "QV.ftp.add.status",
                                                  ok ? R"({"name":"site7ftp","status":true})"
                                                     : R"({"name":"site7ftp","status":false,"msg":"disk full"})"));
    }

    uint32_t storedStatus() { return static_cast<uint32_t>(std::stoul(text("SELECT AC_STATUS FROM ACCOUNTS WHERE AC_ID=71"))); }

    QvcpRouter router{nullptr, nullptr};
};

// A second connection books the password change and holds it until the
// answer waits for the row (on SQLite the answer cannot begin before), then
// commits: the refused creation keeps the password change pending.
TEST_P(FtpAnswerBesideAChange, ARefusalAnsweredWhileAPasswordChangeCommitsKeepsTheChangePending)
{
    std::atomic<bool> ready{false}, started{false}, waited{false};
    std::string failure;
    std::thread holder([&] {
        driver->threadInit();
        try {
            std::unique_ptr<DB::Connection> c(backend->connect(*driver));
            DB::Transaction held(*c);
            changePassword(*c);
            ready = true;
            if (backend->isMariaDb())
                waited = testsupport::waitUntil([&] { return answerWaits(*c); }, 60.0);
            else
                testsupport::waitUntil([&] { return started.load(); }, 60.0);
            held.commit();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        ready = true;
        driver->threadCleanup();
    });
    testsupport::waitUntil([&] { return ready.load(); }, 60.0);
    started = true;
    answer(false);
    holder.join();
    ASSERT_EQ(failure, "");
    if (backend->isMariaDb()) {
        EXPECT_TRUE(waited) << "the answer never waited for the held row";
    }
    EXPECT_EQ(storedStatus(), kCreate | kPassword | kFailed);
}

// Refusals and password changes in parallel, round after round: whichever
// commits first, the password change stays pending, and its new password is
// kept unless the refusal was worked out from the row that carried it.
TEST_P(FtpAnswerBesideAChange, RefusalsBesidePasswordChangesLoseNoPendingChange)
{
    const int rounds = 300;
    std::barrier sync(2);
    std::atomic<int> conflicts{0};
    std::string failure;
    std::thread writer([&] {
        driver->threadInit();
        try {
            std::unique_ptr<DB::Connection> c(backend->connect(*driver));
            for (int i = 0; i < rounds; ++i) {
                sync.arrive_and_wait();
                for (bool booked = false; !booked;) {
                    try {
                        DB::Transaction tx(*c);
                        changePassword(*c);
                        tx.commit();
                        booked = true;
                    } catch (const DB::DBException&) {
                        ++conflicts; // a deadlock or lock time-out: booked again
                    }
                }
                sync.arrive_and_wait();
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
        driver->threadCleanup();
    });
    std::vector<std::string> lost;
    for (int i = 0; i < rounds; ++i) {
        exec("UPDATE ACCOUNTS SET AC_STATUS=" + std::to_string(kCreate) +
             ", AC_TMPPWD=NULL, AC_STATUSMSG=NULL WHERE AC_ID=71");
        sync.arrive_and_wait();
        answer(false);
        sync.arrive_and_wait();
        const std::string row = text("SELECT AC_STATUS, COALESCE(AC_TMPPWD, '-') FROM ACCOUNTS WHERE AC_ID=71");
        const uint32_t status = storedStatus();
        const bool kept = row.substr(row.find(':') + 1) != "-";
        if (!(status & kPassword) || (!kept && !(status & kFailed)))
            lost.push_back(std::to_string(i) + ": " + row);
    }
    writer.join();
    ASSERT_EQ(failure, "");
    EXPECT_TRUE(lost.empty()) << lost.size() << " rounds lost the change, first " << (lost.empty() ? "" : lost.front());
}

QV_ON_BOTH_BACKENDS(FtpAnswerBesideAChange);

} // namespace agentanswers_test
