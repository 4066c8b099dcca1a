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

#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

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

} // namespace agentanswers_test
