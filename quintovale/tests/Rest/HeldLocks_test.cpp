// Another client of the database holds a lock that every customer's save
// needs (a row of the root customer FOR UPDATE, as a tool's transaction; the
// customers' table locked for reading, as a dump without a snapshot takes
// it), while three customers are made and the panel's facts are read. The
// read is answered at once on a connection of its own; each save is answered
// within the time a client waits, 201 once the lock is gone or 503 with its
// reason while it stays, and stores its customer once or not at all.

#include "RestFixture.h"

#include "MariaDbTestServer.h"

#include "libtessel/DB/RunAgain.h"

#include <atomic>
#include <chrono>
#include <future>

namespace heldlocks_test {

using namespace resttest;

namespace {

using Clock = std::chrono::steady_clock;

// A save's runs, and every lock wait within them, end within
// DB::kConflictSeconds of its start; the second is the request's own work
// around them on a loaded machine. One of three at once used to wait a lock
// time-out more: its second run waited first for a row that another save
// had locked while it waited itself, then for the held row.
constexpr double kBound = DB::kConflictSeconds + 1.0;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class HeldLocks : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        // The panel's facts name the driver module of the installation.
        ASSERT_TRUE(loadInstallationConfig(dir, GetParam()));
        contact = call(kAdminKey, "POST", "/contacts",
            json{{"type", "person"}, {"firstName", "Nina"}, {"lastName", "Lock"}, {"countryCode", "DE"}})
                      .doc["data"]
                      .value("id", "");
        ASSERT_FALSE(contact.empty());
    }
    void TearDown() override
    {
        servers.clear();
        RestApi::TearDown();
    }

    struct Timed {
        Reply reply;
        double seconds = 0;
    };

    // A request on a server of its own, as one of the panel's workers runs
    // it, with its time.
    std::future<Timed> send(const std::string& method, const std::string& path, const std::optional<json>& body,
                            const std::vector<std::string>& extra = {})
    {
        servers.push_back(std::make_unique<httptest::Server>(EventLoop::Kind::Own));
        servers.back()->configure = server->configure;
        // A server's making resets what the session server set.
        HttpConnection::setProxyIpHeader("x-forwarded-for");
        HttpConnection::setProxyIpFrom("127.0.0.1");
        httptest::Server* on = servers.back().get();
        const std::string text = requestText(kAdminKey, method, path, body, extra);
        return std::async(std::launch::async, [on, text] {
            const Clock::time_point start = Clock::now();
            Timed t;
            t.reply = httptest::exchange(*on, text, 60.0);
            t.seconds = secondsSince(start);
            return t;
        });
    }

    // On MariaDB three, to hold every connection of the pool for writes; on
    // SQLite one, since a second waits its turn for the one writer.
    size_t savesAtOnce() const { return GetParam() == "MariaDB" ? 3 : 1; }

    std::vector<std::future<Timed>> sendSaves(const std::string& round)
    {
        std::vector<std::future<Timed>> saves;
        for (size_t i = 0; i < savesAtOnce(); ++i) {
            const std::string number = "L" + round + std::to_string(i);
            std::string login = number;
            StringUtil::toLower(login);
            saves.push_back(send("POST", "/customers",
                json{{"id", number},
                     {"contact", contact},
                     {"user", {{"login", login}, {"password", "Secret123x"}, {"contact", contact}}}},
                // The reason in the caller's language.
                {"Accept-Language: de"}));
        }
        return saves;
    }

    // Statements of this test's database under way: with the lock holder
    // and every other connection of the test idle, the saves that wait on
    // the lock. SQLite's writers wait in the driver, unseen: there the
    // saves are taken as waiting once sent.
    size_t waitingOnALock(mariadbtest::RawConnection& root)
    {
        return std::stoul(root.value("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE COMMAND IN ('Query', "
                                     "'Execute') AND INFO IS NOT NULL AND DB='" + backend->database() + "'"));
    }

    // What the statements of this test's database are doing, for a failure.
    std::string shown(mariadbtest::RawConnection& root)
    {
        std::string out;
        for (const auto& row : root.rows("SELECT p.ID, p.STATE, t.trx_state, LEFT(p.INFO, 80) FROM "
                                         "information_schema.PROCESSLIST p LEFT JOIN information_schema.INNODB_TRX t "
                                         "ON t.trx_mysql_thread_id=p.ID WHERE p.DB='" + backend->database() + "'")) {
            for (const auto& col : row)
                out += col + " | ";
            out += "\n";
        }
        return out;
    }

    void expectRefusedWithItsReason(const Timed& t)
    {
        EXPECT_EQ(t.reply.status, 503) << t.reply.body;
        EXPECT_EQ(t.reply.headers.at("content-type"), "application/problem+json") << t.reply.body;
        EXPECT_FALSE(t.reply.headers.count("retry-after") == 0) << t.reply.body;
        const std::string detail = t.reply.doc.contains("detail") ? t.reply.doc["detail"].dump() : "";
        // Busy, never "cannot be reached": the database answered all along.
        const bool busy = detail.rfind("\"The panel is busy", 0) == 0 || detail.rfind("\"Das Panel ist", 0) == 0;
        EXPECT_TRUE(busy) << detail;
    }

    std::string contact;
    std::vector<std::unique_ptr<httptest::Server>> servers;
};

// The lock stays past the saves' bound: they are refused with their reason
// within it, and nothing of them is stored; the read meanwhile is answered
// at once.
TEST_P(HeldLocks, ALockHeldPastTheBoundRefusesTheSavesAndNotTheRead)
{
    std::unique_ptr<mariadbtest::RawConnection> root;
    if (GetParam() == "MariaDB")
        root = std::make_unique<mariadbtest::RawConnection>("", true);
    std::vector<Timed> saved;
    std::atomic<bool> allAnswered{false};
    Timed read;
    holdWhile(
        [](DB::Connection& c) {
            // On SQLite the holder's write transaction holds the database
            // from its BEGIN.
            c.prepare("SELECT CUST_ID FROM CUSTOMERS WHERE CUST_ID=1 FOR UPDATE")->execute();
        },
        [&](DB::Connection&) { return allAnswered.load(); },
        [&] {
            auto saves = sendSaves("A");
            if (root) {
                EXPECT_TRUE(testsupport::waitUntil([&] { return waitingOnALock(*root) >= 3; }, 20)) << shown(*root);
            }
            read = send("GET", "/panel", std::nullopt).get();
            for (auto& f : saves)
                saved.push_back(f.get());
            allAnswered = true;
        },
        HeldEnd::Rollback);
    EXPECT_EQ(read.reply.status, 200) << read.reply.body;
    EXPECT_LT(read.seconds, 2.5);
    ASSERT_EQ(saved.size(), savesAtOnce());
    for (const Timed& t : saved) {
        expectRefusedWithItsReason(t);
        EXPECT_LE(t.seconds, kBound) << t.reply.body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM CUSTOMERS WHERE CUST_CID LIKE 'LA%'"), 0u);
}

// The customers' table locked for reading, let go once the read has been
// answered: the saves that waited for it go through, each stored once.
TEST_P(HeldLocks, ATableLockedForReadingHoldsTheSavesUntilItIsGone)
{
    if (GetParam() != "MariaDB")
        GTEST_SKIP() << "a table lock is MariaDB's";
    mariadbtest::RawConnection root("", true);
    mariadbtest::RawConnection dump(backend->database());
    dump.exec("LOCK TABLES CUSTOMERS READ");
    auto saves = sendSaves("B");
    EXPECT_TRUE(testsupport::waitUntil([&] { return waitingOnALock(root) >= 3; }, 20)) << shown(root);
    const Timed read = send("GET", "/panel", std::nullopt).get();
    dump.exec("UNLOCK TABLES");
    EXPECT_EQ(read.reply.status, 200) << read.reply.body;
    EXPECT_LT(read.seconds, 2.5);
    size_t made = 0;
    for (auto& f : saves) {
        const Timed t = f.get();
        EXPECT_LE(t.seconds, kBound) << t.reply.body;
        if (t.reply.status == 201)
            ++made;
        else
            expectRefusedWithItsReason(t);
    }
    // Let go within a lock wait: on a loaded machine one may still have
    // met its end, none may be stored twice.
    EXPECT_GE(made, 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM CUSTOMERS WHERE CUST_CID LIKE 'LB%'"), made);
}

INSTANTIATE_TEST_SUITE_P(Drivers, HeldLocks, ::testing::Values(std::string("SQLiteWAL"), std::string("MariaDB")),
    dbbackend::backendName);

} // namespace

} // namespace heldlocks_test
