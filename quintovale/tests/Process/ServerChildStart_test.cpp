// The start's check of removed contracts on both backends while another
// writer holds the contract's row for longer than every run again waits
// (InnoDB's lock wait, SQLite's busy time-out): the start goes on, nothing
// of the removal is half done, and the next check removes the contract.

#include "server/Process/ServerChild.h"

#include "CustomerFixture.h"
#include "TestSupport.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/Log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace serverchildstart_test {

class StartRemovals : public customertest::PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_DELETED) VALUES (40, 1, 'gone', 1)");
        // A lock wait of three seconds rather than the panel's five; the read
        // time-out of six still holds for a statement on a loaded machine.
        const std::string options =
            backend->isMariaDb() ? backend->options() + ",read-timeout=6" : backend->options();
        DbPool::init("", backend->database(), backend->user() ? backend->user() : "",
            backend->password() ? backend->password() : "", backend->driverName(), options, QV_DB_DRIVER_BUILD_DIR);
    }
    void TearDown() override
    {
        DbPool::cleanup();
        PanelDb::TearDown();
    }
};

TEST_P(StartRemovals, ABusyDatabaseLeavesTheRemovalForTheNextStartRatherThanEndingThisOne)
{
    testsupport::CaptureChannel log(Log::ERR);
    {
        std::unique_ptr<DB::Connection> holder(backend->connect(*driver));
        DB::Transaction held(*holder);
        holder->exec("UPDATE HOSTINGCONTRACTS SET HC_NAME='held' WHERE HC_ID=40");
        DB::Connection c = DbPool::getConnection();
        EXPECT_NO_THROW(ServerChild::takeUpRemovalsAtStart(c));
        held.rollback();
    }
    bool logged = false;
    for (const auto& [level, text] : log.lines())
        logged = logged || text.find("Removed contracts not taken up, the database was busy") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(text("SELECT HC_DELETED FROM HOSTINGCONTRACTS WHERE HC_ID=40"), "1");

    DB::Connection c = DbPool::getConnection();
    ServerChild::takeUpRemovalsAtStart(c);
    EXPECT_EQ(text("SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_ID=40"), "0");
}

QV_ON_BOTH_BACKENDS(StartRemovals);

} // namespace serverchildstart_test
