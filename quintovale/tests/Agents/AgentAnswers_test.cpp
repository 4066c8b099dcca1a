// The agents' answers as the panel routes them, when the database gives the
// booking's transaction up (SQLite's write lock held past the busy time-out,
// InnoDB's row lock past the lock wait): an agent sends its answer once, so
// the booking runs again until it lands, and the work it confirms is not
// left marked as under way.

#include "server/Agents/AgentAnswers.h"
#include "server/Agents/Internal.h"
#include "server/Objects/Core/ContractStatus.h"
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
#include <functional>
#include <memory>
#include <optional>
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
    // A lock wait of three seconds rather than the panel's five: the
    // booking gives up soon, while the holder still holds; the read time-out
    // of six still holds for a statement on a loaded machine.
    std::string poolOptions() const override
    {
        return backend->isMariaDb() ? backend->options() + ",read-timeout=6" : backend->options();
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

// An agent's answer beside a change the panel commits on the same row (a
// new password, a removal asked for): the status the answer writes is
// worked out from the stored one, so it must start from the row as the
// change left it.
class AnswerBesideAChange : public serviceobjecttest::TwoAgentsDb {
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
        // Contracts whose mail (8) and web space (9) wait for their agent.
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_MAILSERVERID, HC_LOCKED_V3) "
             "VALUES (8, 1, 'site8', 3, 2, " + std::to_string(word(Service::Mail)) + ")");
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_LOCKED_V3) "
             "VALUES (9, 1, 'site9', 2, " + std::to_string(word(Service::Webspace)) + ")");
        exec("INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_MANAGED, DBS_FOUND, DBS_CODE, DBS_HOST) VALUES "
             "(20, 2, 1, 1, 'mysql', 'localhost')");
        for (const char* row : {"81, 'site7_a', 'site7_a', 0, 0", "82, 'site7_b', 'site7_b', 8, 0",
                                "83, 'site7_c', 'site7_c', 0, 1"})
            exec(std::string("INSERT INTO DBS (DB_ID, DB_NAME, DB_LOGIN, DB_STATUS, DB_INTERNAL, DB_SERVERID, "
                             "DB_CONTRACTID) VALUES (") + row + ", 20, 7)");
    }

    using Service = Objects::ContractStatus::Service;
    // A contract's word with the service pending and, if given, another
    // service locked and pending.
    static uint64_t word(Service pending, std::optional<Service> locked = std::nullopt)
    {
        Objects::ContractStatus status(0);
        status.set(pending, Objects::ContractStatus::State::Active, true);
        if (locked)
            status.set(*locked, Objects::ContractStatus::State::Locked, true);
        return status.word();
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

    void answer(const char* cmd, const std::string& body) { router.route(serviceobjecttest::arrivedOn(link1, cmd, body)); }

    uint32_t storedStatus() { return static_cast<uint32_t>(std::stoul(text("SELECT AC_STATUS FROM ACCOUNTS WHERE AC_ID=71"))); }

    QvcpRouter router{nullptr, nullptr};
};

// Each answer arrives while a second connection holds the row with a change
// that commits only once the answer waits for it: the status the answer
// writes keeps the change (a password change pending beside a refused
// creation; a removal asked for while a database's job was on its way).
TEST_P(AnswerBesideAChange, AnAnswerWorksFromTheRowAsAChangeCommittedMeanwhileLeftIt)
{
    const std::string ftpRead = "SELECT AC_ID, AC_STATUS", ftpWrite = "UPDATE ACCOUNTS SET AC_STATUS";
    const std::string dbRead = "SELECT DB_STATUS FROM DBS", dbWrite = "UPDATE DBS SET DB_STATUS";
    const std::string mailRead = "SELECT HC_ID, HC_LOCKED_V3", mailWrite = "UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3";
    const std::string webRead = "SELECT HC_ID, HC_CUSTOMERID", webWrite = "UPDATE HOSTINGCONTRACTS SET HC_";
    const auto lock = [](int id, uint64_t word) {
        return [=](DB::Connection& c) {
            c.exec(("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=" + std::to_string(word) + " WHERE HC_ID=" +
                    std::to_string(id)).c_str());
        };
    };
    const Objects::ContractStatus mailLeft(word(Service::Ftp, Service::Webspace)),
        webLeft(word(Service::Ftp, Service::Mail));
    const auto removal = [](int id, int status) {
        return [=](DB::Connection& c) {
            c.exec(("UPDATE DBS SET DB_STATUS=" + std::to_string(status) + " WHERE DB_ID=" + std::to_string(id)).c_str());
        };
    };
    const struct Case {
        const char* what;
        std::function<void(DB::Connection&)> change;
        const char* cmd;
        std::string body;
        const std::string &read, &write;
        std::string query, expected;
    } cases[] = {
        {"refused FTP creation beside a password change", &changePassword, "QV.ftp.add.status",
         R"({"name":"site7ftp","status":false,"msg":"disk full"})", ftpRead, ftpWrite,
         "SELECT AC_STATUS FROM ACCOUNTS WHERE AC_ID=71", std::to_string(kCreate | kPassword | kFailed)},
        // Creating (0) becomes removing (4): the done creation leaves the
        // removal asked for.
        {"done database creation beside a removal", removal(81, 4), "QV.db.add.status",
         R"({"server":"mysql","name":"site7_a","status":true})", dbRead, dbWrite,
         "SELECT DB_STATUS FROM DBS WHERE DB_ID=81", "4"},
        // Updating (8) gains removing: the refusal marks the error beside both.
        {"refused database change beside a removal", removal(82, 12), "QV.db.update.status",
         R"({"server":"mysql","name":"site7_b","status":false,"msg":"no"})", dbRead, dbWrite,
         "SELECT DB_STATUS FROM DBS WHERE DB_ID=82", "14"},
        {"refused database login beside a removal", removal(83, 4), "QV.db.user.create.status",
         R"({"server":"mysql","name":"site7_c","login":"site7_c","status":false})", dbRead, dbWrite,
         "SELECT DB_STATUS FROM DBS WHERE DB_ID=83", "6"},
        // The web space is locked meanwhile: the mail's done answer clears
        // only its own mark.
        {"mail's done answer beside a web space lock", lock(8, word(Service::Mail, Service::Webspace) |
                                                                   word(Service::Ftp)),
         "QV.mail.editlock.status", R"({"subscription":"site8","status":true})", mailRead, mailWrite,
         "SELECT HC_LOCKED_V3 FROM HOSTINGCONTRACTS WHERE HC_ID=8", std::to_string(mailLeft.word())},
        {"web space's done answer beside a mail lock", lock(9, word(Service::Webspace, Service::Mail) |
                                                                  word(Service::Ftp)),
         "QV.web.vhostConfig.status", R"({"name":"site9","status":true})", webRead, webWrite,
         "SELECT HC_LOCKED_V3 FROM HOSTINGCONTRACTS WHERE HC_ID=9", std::to_string(webLeft.word())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(commitWhileWaited(c.change, [&] { answer(c.cmd, c.body); }, c.read, c.write))
            << "the answer never waited for the held row";
        EXPECT_EQ(text(c.query), c.expected);
    }
}

// Refusals and password changes in parallel, round after round: whichever
// commits first, the password change stays pending, and its new password is
// kept unless the refusal was worked out from the row that carried it.
TEST_P(AnswerBesideAChange, FtpRefusalsBesidePasswordChangesLoseNoPendingChange)
{
    const int rounds = 300;
    std::barrier sync(2);
    std::string failure;
    std::thread writer([&] {
        driver->threadInit();
        try {
            std::unique_ptr<DB::Connection> c(backend->connect(*driver));
            for (int i = 0; i < rounds; ++i) {
                sync.arrive_and_wait();
                // A deadlock or lock time-out books the change again, a
                // bounded number of times.
                for (int tries = 1;; ++tries) {
                    try {
                        DB::Transaction tx(*c);
                        changePassword(*c);
                        tx.commit();
                        break;
                    } catch (const DB::DBException&) {
                        if (tries == 8)
                            throw;
                    }
                }
                sync.arrive_and_wait();
            }
        } catch (const std::exception& e) {
            failure = e.what();
            // The rounds go on without the writer rather than wait for it.
            sync.arrive_and_drop();
        }
        driver->threadCleanup();
    });
    std::vector<std::string> lost;
    for (int i = 0; i < rounds; ++i) {
        exec("UPDATE ACCOUNTS SET AC_STATUS=" + std::to_string(kCreate) +
             ", AC_TMPPWD=NULL, AC_STATUSMSG=NULL WHERE AC_ID=71");
        sync.arrive_and_wait();
        answer("QV.ftp.add.status", R"({"name":"site7ftp","status":false,"msg":"disk full"})");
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

QV_ON_BOTH_BACKENDS(AnswerBesideAChange);

} // namespace agentanswers_test
