// Work that nobody waits for any more stops at its connection's cancel
// check: no statement starts on either database, and on SQLite a running
// one stops, after which the connection and its transaction go on as
// usual; MariaDB says it cannot stop a running statement and lets it end.

#include "DbBackends.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DBException.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using dbbackend::OnBothBackends;

class DbCancel : public OnBothBackends {
protected:
    bool sqlite() const { return GetParam() == "SQLite"; }

    // On SQLite about two million steps of work: several of the check's
    // turns; MariaDB runs a thousand.
    uint64_t countLong()
    {
        const std::string last = sqlite() ? "2000000" : "1000";
        const std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + last +
                                ") SELECT COUNT(*) AS N FROM n";
        auto s = conn->prepare_passthrough(sqlite() ? "sqlite" : "mysql", sql.c_str(), 0);
        s->execute();
        DB::Row* row = s->fetchRow();
        return row ? row->uint64("N") : 0;
    }

    struct Check {
        int calls = 0;
        int stopAt = 0; // 0: never
        static int ask(void* self)
        {
            auto* c = static_cast<Check*>(self);
            ++c->calls;
            return c->stopAt != 0 && c->calls >= c->stopAt ? 1 : 0;
        }
    };
};

TEST_P(DbCancel, NoStatementStartsOnceItsCheckSaysSo)
{
    Check stop;
    stop.stopAt = 1;
    conn->cancelWhen(&Check::ask, &stop);
    EXPECT_THROW(countLong(), DB::DBException);
    EXPECT_EQ(stop.calls, 1);
    conn->cancelWhen(nullptr, nullptr);
    EXPECT_EQ(countLong(), sqlite() ? 2000000u : 1000u);
    EXPECT_EQ(stop.calls, 1);
}

TEST_P(DbCancel, ARunningStatementStopsOnlyWhenItsCheckSaysSo)
{
    Check keepGoing;
    const bool can = conn->cancelWhen(&Check::ask, &keepGoing);
    EXPECT_EQ(can, sqlite());
    if (!can) {
        // Asked before it starts, then left to run to its end.
        EXPECT_EQ(countLong(), 1000u);
        EXPECT_EQ(keepGoing.calls, 1);
        conn->cancelWhen(nullptr, nullptr);
        return;
    }
    // Asked along the way, and never told to stop: the whole answer.
    EXPECT_EQ(countLong(), 2000000u);
    EXPECT_GT(keepGoing.calls, 2);

    // Inside a transaction, told to stop at its third question (the first
    // is asked before it starts).
    conn->begin();
    Check stop;
    stop.stopAt = 3;
    conn->cancelWhen(&Check::ask, &stop);
    EXPECT_THROW(countLong(), DB::DBException);
    EXPECT_EQ(stop.calls, 3);
    // Off again: the transaction ends as the guard ends it, and the
    // connection serves the next work in full.
    conn->cancelWhen(nullptr, nullptr);
    EXPECT_NO_THROW(conn->rollback());
    EXPECT_FALSE(conn->inTransaction());
    EXPECT_EQ(countLong(), 2000000u);
    EXPECT_EQ(stop.calls, 3);
}

QV_ON_BOTH_BACKENDS(DbCancel);

} // namespace
