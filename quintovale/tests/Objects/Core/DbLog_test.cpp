// Event-log rows on SQLite and MariaDB: who is stored for which session
// kind, numbers as text, and rows that follow the caller's transaction.

#include "PanelFixture.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Util/Date.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <type_traits>

namespace {

// A session's identity made of bare ids, without a login. The defaults describe a panel user
// acting as itself: real user 0 is expected to be stored as NULL.
struct Caller : UserInfo {
    Caller(uint32_t customer, uint32_t user, uint32_t type = USER_PANEL, uint32_t realUser = 0)
    {
        _customerId = customer;
        _userId = user;
        _userType = type;
        _realUserId = realUser;
    }
};

// One row of LOG as read back. The two user ids are optional so that a stored NULL stays distinct
// from a stored 0.
struct LogRow {
    int32_t level;
    uint64_t customer;
    std::optional<uint64_t> user, realUser;
    uint32_t module, event;
    std::string message, data;
    Date ts;
};

} // namespace

class DbLogRows : public RightsTreeDb {
protected:
    // Reads the whole table in LOG_ID order, so that index i is the i-th call to log and can be
    // compared with an expected list by position.
    std::vector<LogRow> rows()
    {
        std::vector<LogRow> out;
        auto s = conn->prepare("SELECT * FROM LOG ORDER BY LOG_ID");
        s->execute();
        while (DB::Row* r = s->fetchRow()) {
            LogRow l;
            l.level = r->int32("LOG_LEVEL");
            l.customer = r->uint64("LOG_CUSTOMERID");
            // The NULL test comes first because only a skipped assignment leaves the optional
            // empty; the same goes for the real user.
            if (!r->isNull("LOG_USERID"))
                l.user = r->uint64("LOG_USERID");
            if (!r->isNull("LOG_REALUSERID"))
                l.realUser = r->uint64("LOG_REALUSERID");
            l.module = r->uint32("LOG_MODULEID");
            l.event = r->uint32("LOG_EVENTID");
            // The column may come back as a null pointer, from which a std::string must not be
            // built; it is read as an empty text instead.
            l.message = r->string("LOG_MESSAGE") ? r->string("LOG_MESSAGE") : "";
            l.data = r->string("LOG_DATA") ? r->string("LOG_DATA") : "";
            l.ts = Date(r->datetime("LOG_TIMESTAMP"));
            out.push_back(l);
        }
        return out;
    }
};

// A row's module and event travel as one named pair: no call can put a
// bare number, or one module's event under another module.
static_assert(!std::is_constructible_v<DbLog::Event, DbLog::ModuleId, uint32_t>);
// Nor does a number turn into an event implicitly when it is passed as an argument.
static_assert(!std::is_convertible_v<uint32_t, DbLog::Event>);
// Two names for one stored pair: a row written under either cannot be told from the other by its
// numbers.
static_assert(LogEvents::WEB_RUNTIME_EDITED == LogEvents::PHP_TEMPLATE_EDITED);
// The counterpart to the line above: a comparison that held for every pair would pass there and
// fail here.
static_assert(!(LogEvents::LOGIN == LogEvents::ZONE_ADDED));

TEST_P(DbLogRows, WhoIsStored)
{
    const auto L = DbLog::LEVEL_INFO;
    // The window reaches two seconds beyond the calls on both sides, which leaves room for
    // timestamps cut to whole seconds.
    Date before;
    before.subtractHMS(0, 0, 2);
    DbLog::log(*conn, Caller(3, 4), LogEvents::USER_EDITED, L, "User edited", std::string("c200staff"));
    // A mailbox session passes 42 as user and as real user, yet both columns are expected to be
    // NULL; only customer 3 is kept.
    DbLog::log(*conn, Caller(3, 42, UserInfo::USER_MAILBOX, 42), LogEvents::MAILBOX_EDITED, L, "Mailbox edited",
               std::string("info@example.org"));
    // The number zero must arrive as the text "0", not as an empty text. Here the real user, 1,
    // differs from the user and is stored.
    DbLog::log(*conn, Caller(3, 4, UserInfo::USER_PANEL, 1), LogEvents::PASSWORD, L, "Password changed", 0ul);
    // The ids are customer, user and real user. A user id of 0 becomes NULL, while customer 0
    // stays 0. The number needs more than 32 bits, so a narrower conversion would show.
    DbLog::log(*conn, 0, 0, 0, LogEvents::LOGIN, L, "Successfully logged in", 1234567890123ul);
    DbLog::log(*conn, 5, 7, 7, LogEvents::IP_GROUP_DELETED, L, "IP group deleted", "{\"a\":1}");
    Date after;
    after.addHMS(0, 0, 2);

    auto got = rows();
    // Has to be an ASSERT: the loop runs to got.size() and indexes the five expected entries, so a
    // sixth row would read past their end.
    ASSERT_EQ(got.size(), 5u);
    // Module and event are written as plain numbers on purpose of comparison with the table:
    // USER_EDITED has to be stored as module 1, event 19, whatever its name.
    struct Expect {
        uint64_t customer;
        std::optional<uint64_t> user, realUser;
        uint32_t module, event;
        const char* message;
        const char* data;
    } expected[] = {
        {3, 4, std::nullopt, 1, 19, "User edited", "c200staff"},
        {3, std::nullopt, std::nullopt, 2, 5, "Mailbox edited", "info@example.org"},
        {3, 4, 1, 1, 3, "Password changed", "0"},
        {0, std::nullopt, std::nullopt, 1, 2, "Successfully logged in", "1234567890123"},
        {5, 7, 7, 3, 23, "IP group deleted", "{\"a\":1}"},
    };
    for (size_t i = 0; i < got.size(); i++) {
        const auto& g = got[i];
        const auto& e = expected[i];
        EXPECT_EQ(g.level, 2) << i;
        EXPECT_EQ(g.customer, e.customer) << i;
        EXPECT_EQ(g.user, e.user) << i;
        EXPECT_EQ(g.realUser, e.realUser) << i;
        EXPECT_EQ(g.module, e.module) << i;
        EXPECT_EQ(g.event, e.event) << i;
        EXPECT_EQ(g.message, e.message) << i;
        EXPECT_EQ(g.data, e.data) << i;
        EXPECT_TRUE(before <= g.ts && g.ts <= after) << i << " " << g.ts;
    }
}

// log writes through the connection it is given, so its row shares the fate of the caller's other
// changes: gone after the rollback, kept after the commit.
TEST_P(DbLogRows, RowsFollowTheCallersTransaction)
{
    conn->begin();
    DbLog::log(*conn, Caller(3, 4), LogEvents::USER_ADDED, DbLog::LEVEL_INFO, "User added", 5ul);
    conn->rollback();
    EXPECT_TRUE(rows().empty());
    conn->begin();
    DbLog::log(*conn, Caller(3, 4), LogEvents::USER_ADDED, DbLog::LEVEL_INFO, "User added", 5ul);
    conn->commit();
    EXPECT_EQ(rows().size(), 1u);
}

TEST_P(DbLogRows, PooledForms)
{
    // The pool opens the same database as the fixture's connection, which is why rows() can see
    // what the forms without a connection write. Null credentials are passed on as empty strings.
    DbPool::init("", backend->database(), backend->user() ? backend->user() : "",
                 backend->password() ? backend->password() : "", backend->driverName(), backend->options(),
                 QV_DB_DRIVER_BUILD_DIR);
    DbLog::log(Caller(3, 4), LogEvents::USER_DELETED, DbLog::LEVEL_INFO, "User deleted", "c200staff");
    DbLog::log(Caller(3, 4), LogEvents::USER_DELETED, DbLog::LEVEL_INFO, "User deleted", 17ul);
    // The cast selects the text form with a null pointer. It must throw and leave no row, which
    // the count of two below confirms.
    EXPECT_THROW(DbLog::log(Caller(3, 4), LogEvents::USER_DELETED, DbLog::LEVEL_INFO, "User deleted",
                            static_cast<const char*>(nullptr)),
                 std::logic_error);
    // Comes before the ASSERT, which would leave the test at once on failure and skip the cleanup.
    DbPool::cleanup();
    auto got = rows();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, "c200staff");
    EXPECT_EQ(got[1].data, "17");
    EXPECT_EQ(got[1].user, 4u);
}

QV_ON_BOTH_BACKENDS(DbLogRows);
