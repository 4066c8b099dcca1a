// The sending-limit decision as Postfix meets it on the policy socket, with
// the notices the agent receives and what the policy database holds
// afterwards; on SQLite and on MariaDB.

#include "PolicydTest.h"

#include <algorithm>
#include <atomic>
#include <sys/mount.h>
#include <thread>

using namespace pdtest;

class QvpolicydDecision : public ::testing::TestWithParam<std::string> {
protected:
    Service s{GetParam()};
};
QVPOLICYD_ON_BOTH_BACKENDS(QvpolicydDecision);

TEST_P(QvpolicydDecision, LimitBlocksNotifiesOnceAndUnblocks)
{
    const std::string user = "alice@example.com";
    s.agent->setLimit(user, 60, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s.policy(user), dunno()) << i;
    EXPECT_EQ(s.policy(user), limitReached(3, 60, user));
    EXPECT_EQ(s.policy(user), limitReached(3, 60, user));

    auto status = s.agent->syncStatus();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0], json({{"mail", user},
                             {"matchedLimit", user},
                             {"blockedStatus", true},
                             {"message", "Limit reached -> reject mail"}}));
    EXPECT_EQ(s.column(user, "U_SEND_STATUS"), "1");
    EXPECT_EQ(s.column(user, "U_REJECTED_COUNT"), "2");
    // Rejected mails are not counted.
    EXPECT_EQ(s.count(user), "3");
    // With limit 2 off the counters have one-minute buckets.
    EXPECT_EQ(std::stol(s.db->value("SELECT MIN(S_TS) FROM STATS")) % 60, 0);
    EXPECT_EQ(std::stol(s.db->value("SELECT MAX(S_TS) FROM STATS")) % 60, 0);

    // New limits leave the blocked state alone.
    s.agent->setLimit(user, 60, 3);
    EXPECT_EQ(s.column(user, "U_SEND_STATUS"), "1");
    EXPECT_EQ(s.column(user, "U_REJECTED_COUNT"), "2");

    // The window empties: the next mail goes and unblocks the account.
    s.db->exec("UPDATE STATS SET S_TS = S_TS - 3660");
    s.sync();
    EXPECT_EQ(s.policy(user), dunno());
    status = s.agent->syncStatus();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0], json({{"mail", user},
                             {"matchedLimit", user},
                             {"blockedStatus", false},
                             {"message", "User can send mails again"},
                             {"rejectedCount", 2}}));
    EXPECT_EQ(s.column(user, "U_SEND_STATUS"), "0");
    EXPECT_EQ(s.column(user, "U_REJECTED_COUNT"), "0");
    EXPECT_EQ(s.policy(user), dunno());
    EXPECT_TRUE(s.agent->syncStatus().empty());
}

// The writer takes a batch every few dozen milliseconds, without any limit
// command: mails of the same accounts before and after each hand-over all
// count, in the database and against the limit, and none counts twice.
TEST_P(QvpolicydDecision, MailsAcrossBatchesAllCount)
{
    s.agent->setLimit("a@example.com", 60, 5);
    s.agent->setLimit("b@example.com", 60, 100);
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(s.policy("a@example.com"), dunno()) << round;
        EXPECT_EQ(s.policy("b@example.com"), dunno()) << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
    EXPECT_EQ(s.policy("a@example.com"), limitReached(5, 60, "a@example.com"));
    EXPECT_EQ(s.count("a@example.com"), "5");
    EXPECT_EQ(s.count("b@example.com"), "5");
}

// Counters read from the database: each window sums only the buckets that
// start within it, and a bucket older than both counts for neither.
TEST_P(QvpolicydDecision, WindowsSumTheirOwnBuckets)
{
    const std::string user = "w@example.com";
    s.agent->setLimit(user, 60, 3, 1440, 5);
    const std::string id = s.db->value("SELECT U_ID FROM USERS WHERE U_USER = '" + user + "'");
    const long now = static_cast<long>(::time(nullptr));
    // Newest first: the rows need not come back in time order.
    for (const auto& [age, mails] : {std::pair{2 * 3600, 3}, std::pair{25 * 3600, 100}})
        s.db->exec("INSERT INTO STATS (S_USERID, S_TS, S_COUNT, S_COUNT_REJECTED) VALUES (" + id + ", " +
                   std::to_string(now - age) + ", " + std::to_string(mails) + ", 0)");
    s.sync();
    // The day holds 3 mails, the hour none.
    EXPECT_EQ(s.policy(user), dunno());
    EXPECT_EQ(s.policy(user), dunno());
    EXPECT_EQ(s.policy(user), limitReached(5, 1440, user));
    // The hour's own limit still holds apart from the day's.
    s.agent->setLimit(user, 60, 2, 1440, 50);
    EXPECT_EQ(s.policy(user), limitReached(2, 60, user));
}

TEST_P(QvpolicydDecision, RulesAndFallbacks)
{
    s.agent->setLimit("*@example.org", 60, 2);
    s.agent->setLimit("*", 60, 1);
    s.agent->setLimit("off@example.net", -1, 5);
    s.agent->setLimit("two@example.net", 60, 10, 1440, 2);

    struct Step {
        const char* user;
        std::string answer;
    } steps[] = {
        // Two accounts of one domain share the domain's row.
        {"a@example.org", dunno()},
        {"b@example.org", dunno()},
        {"a@example.org", limitReached(2, 60, "a@example.org")},
        // A plain name falls back to "*", an address never does.
        {"plain", dunno()},
        {"other", limitReached(1, 60, "other")},
        {"x@nowhere.test", dunno()},
        // A disabled account: every mail is refused, the window shows as -1.
        {"off@example.net", limitReached(5, -1, "off@example.net")},
        // Limit 2 refuses the third mail of the day.
        {"two@example.net", dunno()},
        {"two@example.net", dunno()},
        {"two@example.net", limitReached(2, 1440, "two@example.net")},
    };
    for (const auto& st : steps)
        EXPECT_EQ(s.policy(st.user), st.answer) << st.user;

    auto status = s.agent->syncStatus();
    ASSERT_EQ(status.size(), 4u);
    EXPECT_EQ(status[0]["mail"], "a@example.org");
    EXPECT_EQ(status[0]["matchedLimit"], "*@example.org");
    EXPECT_EQ(status[1]["mail"], "other");
    EXPECT_EQ(status[1]["matchedLimit"], "*");
    EXPECT_EQ(s.count("*@example.org"), "2");
    EXPECT_EQ(s.count("*"), "1");
    // No rule, nothing counted.
    EXPECT_EQ(s.db->value("SELECT COUNT(*) FROM USERS WHERE U_USER = 'x@nowhere.test'"), "0");
    // Windows of 60 and 1440 minutes: hour buckets.
    EXPECT_EQ(std::stol(s.db->value("SELECT MAX(S_TS) FROM STATS, USERS WHERE S_USERID = U_ID AND U_USER = "
                                    "'two@example.net'")) %
                  3600,
        0);
}

TEST_P(QvpolicydDecision, FiftyClientsAtOnceNeverPassTheLimit)
{
    const std::string user = "busy@example.com";
    s.agent->setLimit(user, 60, 20);
    constexpr int clients = 50;
    std::vector<std::string> answers(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            Client c(s.daemon->policySock);
            c.write(policyRequest(user));
            answers[i] = c.answer(60.0);
        });
    }
    for (auto& t : threads)
        t.join();
    int accepted = 0;
    int rejected = 0;
    for (const auto& a : answers) {
        if (a == dunno())
            ++accepted;
        else if (a == limitReached(20, 60, user))
            ++rejected;
        else
            ADD_FAILURE() << "unexpected answer: " << a;
    }
    EXPECT_EQ(accepted, 20);
    EXPECT_EQ(rejected, 30);
    EXPECT_EQ(s.count(user), "20");
    EXPECT_EQ(s.column(user, "U_REJECTED_COUNT"), "30");
    EXPECT_EQ(s.agent->syncStatus().size(), 1u);
}

namespace {

// Accounts that send nothing, each with two counters before its larger
// window (1440 minutes) and one within it. Returns the moment of the one
// within: every counter before it is outdated.
std::string addIdleAccounts(Backend& db, int accounts)
{
    const long now = static_cast<long>(::time(nullptr));
    const std::string old = std::to_string(now - 3 * 24 * 3600), older = std::to_string(now - 2000 * 60),
                      recent = std::to_string(now - 1000 * 60);
    for (int from = 0; from < accounts; from += 250) {
        std::string users, stats;
        for (int i = from; i < std::min(accounts, from + 250); ++i) {
            std::string id = std::to_string(100000 + i);
            users += std::string(users.empty() ? "" : ", ") + "(" + id + ", 'idle" + std::to_string(i) +
                     "@example.net', 60, 100, 1440, 1000)";
            stats += std::string(stats.empty() ? "" : ", ") + "(" + id + ", " + old + ", 1, 0), (" + id + ", " +
                     older + ", 1, 0), (" + id + ", " + recent + ", 1, 0)";
        }
        db.exec("INSERT INTO USERS (U_ID, U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL, "
                "U_LIMIT_2_LIMIT) VALUES " +
                users);
        db.exec("INSERT INTO STATS (S_USERID, S_TS, S_COUNT, S_COUNT_REJECTED) VALUES " + stats);
    }
    return recent;
}

} // namespace

// The clean-up every few seconds instead of every minute, so that its tests
// meet one soon; whether it ran before or after the test's rows went in, a
// later one takes them.
class QvpolicydCleanUp : public ::testing::TestWithParam<std::string> {
protected:
    Service s{GetParam(), "cleanup_interval = 2\n"};
};
QVPOLICYD_ON_BOTH_BACKENDS(QvpolicydCleanUp);

// The minutely removal of outdated counters costs one statement per account.
// While it works through many accounts, mails are answered and a limit
// command's wait for the counters ends; afterwards exactly the counters
// before each account's larger window are gone.
TEST_P(QvpolicydCleanUp, MailsAreServedWhileOutdatedCountersAreRemoved)
{
    const std::string user = "busy@example.com";
    s.agent->setLimit(user, 60, 1000000);
    const int accounts = 2000;
    const std::string recent = addIdleAccounts(*s.db, accounts);
    auto outdated = [&] { return std::stol(s.db->value("SELECT COUNT(*) FROM STATS WHERE S_TS < " + recent)); };
    const long before = outdated();
    ASSERT_EQ(before, 2L * accounts);

    ASSERT_TRUE(waitForText(s.daemon->logFile, "DBCleanup triggered", 1, 2 * kWait)) << s.daemon->log();
    int answered = 0, answeredDuring = 0, syncedDuring = 0;
    for (long left = outdated(); left > 0; left = outdated()) {
        ASSERT_EQ(s.policy(user), dunno()) << "left " << left;
        ++answered;
        if (left < before && outdated() > 0)
            ++answeredDuring;
        // A limit command waits for the counters, which are written
        // between the accounts of the clean-up.
        if (left < before && syncedDuring == 0) {
            s.sync();
            if (outdated() > 0)
                ++syncedDuring;
        }
    }
    EXPECT_GT(answeredDuring, 0) << "no mail was answered while the clean-up ran (" << answered << " in all)";
    EXPECT_EQ(syncedDuring, 1) << "the counters were not written while the clean-up ran";
    EXPECT_EQ(s.db->value("SELECT COUNT(*) FROM STATS WHERE S_TS = " + recent), std::to_string(accounts));
    EXPECT_EQ(s.count(user), std::to_string(answered));
}

// A stop in the middle of a clean-up writes the mails counted so far and
// does not wait for the rest of it, which the next clean-up takes up.
TEST_P(QvpolicydCleanUp, StopDuringTheCleanUpWritesTheMailsAndLeavesTheRest)
{
    const std::string user = "busy@example.com";
    s.agent->setLimit(user, 60, 1000000);
    // Enough accounts that the clean-up outlasts the stop by far.
    const int accounts = 20000;
    const std::string recent = addIdleAccounts(*s.db, accounts);
    auto outdated = [&] { return std::stol(s.db->value("SELECT COUNT(*) FROM STATS WHERE S_TS < " + recent)); };
    const long before = outdated();

    ASSERT_TRUE(waitForText(s.daemon->logFile, "DBCleanup triggered", 1, 2 * kWait)) << s.daemon->log();
    int answered = 0;
    while (outdated() == before) {
        ASSERT_EQ(s.policy(user), dunno());
        ++answered;
    }
    for (int i = 0; i < 3; ++i, ++answered)
        ASSERT_EQ(s.policy(user), dunno());
    EXPECT_EQ(s.daemon->signalAndWait(SIGINT), 0) << s.daemon->console();
    EXPECT_GT(outdated(), 0) << "the stop waited for the whole clean-up";
    EXPECT_EQ(s.db->value("SELECT SUM(S_COUNT) FROM STATS, USERS WHERE S_USERID = U_ID AND U_USER = '" + user + "'"),
        std::to_string(answered));
    EXPECT_EQ(s.db->value("SELECT COUNT(*) FROM STATS WHERE S_TS = " + recent), std::to_string(accounts));
}

// A clean-up the database refuses is logged and leaves the writer writing.
TEST_P(QvpolicydCleanUp, FailedCleanUpIsLoggedAndCountingGoesOn)
{
    const std::string user = "busy@example.com";
    s.agent->setLimit(user, 60, 1000000);
    addIdleAccounts(*s.db, 10);
    // Counters are added and updated, never deleted, by the decisions.
    if (GetParam() == "SQLite") {
        // With SQLite's own shell: the product's dialect has no triggers.
        auto r = testsupport::run({"/usr/bin/sqlite3", static_cast<SqliteBackend&>(*s.db).file(),
            "CREATE TRIGGER KEEP_STATS BEFORE DELETE ON STATS BEGIN SELECT RAISE(ABORT, 'deletes refused'); END;"});
        ASSERT_EQ(r.status, 0) << r.out;
    } else
        s.db->exec("CREATE TRIGGER KEEP_STATS BEFORE DELETE ON STATS FOR EACH ROW SIGNAL SQLSTATE '45000' SET "
                   "MESSAGE_TEXT = 'deletes refused'");
    EXPECT_EQ(s.policy(user), dunno());
    ASSERT_TRUE(waitForText(s.daemon->logFile, "deletes refused", 1, 2 * kWait)) << s.daemon->log();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(s.policy(user), dunno());
    EXPECT_EQ(s.count(user), "6");
}

// A loaded writer always has the next batch queued when it has written one:
// a clean-up that falls due then still begins, and ends, while mails go on
// being answered. The server's counter writes are made slow so that the
// queue never empties, as on a machine under load.
TEST_P(QvpolicydCleanUp, ACleanUpDueWhileBatchesQueueWithoutPauseStillRuns)
{
    if (GetParam() == "SQLite")
        GTEST_SKIP() << "a write can be slowed only on the server";
    const std::string recent = addIdleAccounts(*s.db, 200);
    auto outdated = [&] { return std::stol(s.db->value("SELECT COUNT(*) FROM STATS WHERE S_TS < " + recent)); };
    for (const char* when : {"INSERT", "UPDATE"})
        s.db->exec(std::string("CREATE TRIGGER SLOW_") + when + " BEFORE " + when +
                   " ON STATS FOR EACH ROW SET @slept = SLEEP(0.02)");
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0}, wrong{0};
    auto sender = [](int c) { return "load" + std::to_string(c) + "@example.com"; };
    for (int c = 0; c < 8; ++c)
        s.agent->setLimit(sender(c), 60, 1000000);
    std::vector<std::thread> senders;
    for (int c = 0; c < 8; ++c)
        senders.emplace_back([&, c] {
            const std::string user = sender(c);
            while (!stop.load()) {
                if (s.policy(user) == dunno())
                    ++answered;
                else
                    ++wrong;
            }
        });
    const bool began = waitForText(s.daemon->logFile, "DBCleanup triggered", 1, 2 * kWait);
    const auto end = deadline(4 * kWait);
    long left = outdated();
    while (began && left > 0 && msLeft(end) > 0)
        left = outdated();
    stop = true;
    for (auto& t : senders)
        t.join();
    EXPECT_TRUE(began) << "no clean-up began under a steady load";
    EXPECT_EQ(left, 0) << "outdated counters left after the clean-up's time";
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

TEST_P(QvpolicydDecision, BrokenDatabaseIsReportedNotGuessed)
{
    s.agent->setLimit("a@example.com", 60, 5);
    s.db->exec("DROP TABLE STATS");
    // Temporary answers: Postfix tries the mail again later.
    EXPECT_EQ(s.policy("a@example.com"), dbDeferral());
    EXPECT_EQ(s.lookup(netstring("user a@example.com")), netstring("TEMP Lookup error. please try again later!"));

    s.db->exec("DROP TABLE USERS");
    auto set = s.agent->call("policy.set", {{"mail", "b@example.com"}, {"interval1", 60}, {"limit1", 1}});
    ASSERT_TRUE(set);
    EXPECT_EQ((*set)["mail"], "b@example.com");
    EXPECT_EQ((*set)["success"], false);
    EXPECT_FALSE((*set)["detail"].get<std::string>().empty());
    auto get = s.agent->call("policy.get", {{"mail", "a@example.com"}});
    ASSERT_TRUE(get);
    EXPECT_EQ((*get)["success"], false) << get->dump();
    EXPECT_FALSE(get->contains("data"));
}

// --- The policy delegation protocol --------------------------------------------

class QvpolicydProtocol : public ::testing::Test {
protected:
    void SetUp() override { s.agent->setLimit("p@example.com", 60, 100); }
    Service s{"SQLite"};
};

TEST_F(QvpolicydProtocol, RequestsAsPostfixWritesThem)
{
    std::string one = policyRequest("p@example.com");
    {
        Client c(s.daemon->policySock);
        // Two requests in one write: both answered, in order.
        c.write(one + one);
        EXPECT_EQ(c.answer(), dunno());
        EXPECT_EQ(c.answer(), dunno());
        // A request split inside a line is answered once, when complete.
        c.write(one.substr(0, 37));
        c.write(one.substr(37, 100));
        c.readUntil([](const std::string& in) { return !in.empty(); }, 0.3);
        EXPECT_EQ(c.pending(), "");
        c.write(one.substr(137));
        EXPECT_EQ(c.answer(), dunno());
        // Carriage returns before the line feeds are accepted.
        c.write("request=smtpd_access_policy\r\nsasl_username=p@example.com\r\n\r\n");
        EXPECT_EQ(c.answer(), dunno());
        // Without sasl_username there is no answer; the connection goes on.
        c.write("request=smtpd_access_policy\nno equals sign\n=empty name\n\n");
        c.write("sasl_username=p@example.com\nsasl_username=other@example.com\n\n");
        EXPECT_EQ(c.answer(), dunno());
        c.readUntil([](const std::string& in) { return !in.empty(); }, 0.3);
        EXPECT_EQ(c.pending(), "");
        // An unauthenticated client: empty name, nothing counted.
        c.write("request=smtpd_access_policy\nsasl_username=\n\n");
        EXPECT_EQ(c.answer(), dunno());
        // The name in one read and the end of its request in a later one:
        // the name outlives the bytes it came in, and a second one after
        // the cut does not replace it.
        c.write("request=smtpd_access_policy\nsasl_username=p@example.com\n");
        c.readUntil([](const std::string& in) { return !in.empty(); }, 0.3);
        EXPECT_EQ(c.pending(), "");
        c.write("sasl_username=other@example.com\nsize=0\n\n");
        EXPECT_EQ(c.answer(), dunno());
    }
    // The first of two sasl_username lines decided.
    EXPECT_EQ(s.count("p@example.com"), "6");
    EXPECT_EQ(s.count("other@example.com"), "0");
    EXPECT_NE(s.daemon->log().find("Failed to parse line -> ignoring: no equals sign"), std::string::npos);
    EXPECT_NE(s.daemon->log().find("sasl_username: p@example.com\n"), std::string::npos);
    // A client that closes before its answer costs nothing.
    {
        Client gone(s.daemon->policySock);
        gone.write(one);
    }
    EXPECT_EQ(s.policy("p@example.com"), dunno());
}

// Over-long requests are no requests of Postfix's: the connection is dropped
// without an answer, which Postfix treats as a temporary failure.
TEST_F(QvpolicydProtocol, OverLongRequestsAreDroppedWithBoundedMemory)
{
    {
        // One line of a megabyte: dropped once the read buffer is full.
        Client c(s.daemon->policySock);
        std::thread writer([&] { c.write("request=smtpd_access_policy\nccert_subject=" + std::string(1 << 20, 'x')); });
        EXPECT_EQ(c.rest(), "");
        EXPECT_TRUE(c.eof());
        writer.join();
    }
    {
        // Ten thousand attributes, each of them short.
        std::string many = "request=smtpd_access_policy\nsasl_username=p@example.com\n";
        for (int i = 0; i < 10000; ++i)
            many += "x" + std::to_string(i) + "=y\n";
        many += "\n";
        Client c(s.daemon->policySock);
        std::thread writer([&] { c.write(many); });
        EXPECT_EQ(c.rest(), "");
        EXPECT_TRUE(c.eof());
        writer.join();
    }
    {
        // Few lines, each of them long: the request as a whole is too big.
        std::string big = "request=smtpd_access_policy\nsasl_username=p@example.com\n";
        for (int i = 0; i < 40; ++i)
            big += "x" + std::to_string(i) + "=" + std::string(4000, 'y') + "\n";
        Client c(s.daemon->policySock);
        std::thread writer([&] { c.write(big + "\n"); });
        EXPECT_EQ(c.rest(), "");
        EXPECT_TRUE(c.eof());
        writer.join();
    }
    // Nothing was counted and the daemon serves on.
    EXPECT_EQ(s.count("p@example.com"), "0");
    EXPECT_EQ(s.policy("p@example.com"), dunno());
}

// The database compares names up to a NUL byte: "p@example.com\0x" would be
// counted against p@example.com.
TEST_F(QvpolicydProtocol, NameWithANulByteIsRefusedAsMalformed)
{
    {
        Client c(s.daemon->policySock);
        c.write("request=smtpd_access_policy\nsasl_username=p@example.com" + std::string(1, '\0') + "x\n\n");
        EXPECT_EQ(c.rest(), "");
        EXPECT_TRUE(c.eof());
    }
    // An answered request before it on the same connection stands.
    {
        Client c(s.daemon->policySock);
        c.write(policyRequest("p@example.com") + "sasl_username=p@example.com" + std::string(1, '\0') + "\n\n");
        EXPECT_EQ(c.answer(), dunno());
        EXPECT_EQ(c.rest(), "");
        EXPECT_TRUE(c.eof());
    }
    EXPECT_EQ(s.count("p@example.com"), "1");
    EXPECT_NE(s.daemon->log().find("Malformed sasl_username (NUL byte) -> closing connection"), std::string::npos);
    EXPECT_EQ(s.policy("p@example.com"), dunno());
}

// The policy database's disk fills up: every mail is deferred (never
// rejected) while it stays full, the error is logged now and then rather than
// per mail, and once there is room again counting goes on with no mail lost
// or counted twice.
TEST(QvpolicydFullDisk, MailsAreDeferredAndCountingResumes)
{
    DaemonDir d;
    const std::string db = d.dbDir() + "/policy.db";
    auto report = testsupport::inPrivateMounts([&](auto&& done) {
        if (::mount("qvtmpfs", d.dbDir().c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0)
            done(std::string("SKIP mount: ") + std::strerror(errno));
        try {
        chownToNobody(d.dbDir());
        SqliteBackend backend(db);
        Daemon daemon(backend, d.dir);
        Agent agent(daemon.agentSock);
        daemon.startWith(agent);
        agent.setLimit("u@example.com", 60, 1000);
        auto mail = [&] {
            Client c(daemon.policySock);
            c.write(policyRequest("u@example.com"));
            return c.answer();
        };
        std::string problems;
        int accepted = 0;
        for (int i = 0; i < 3; ++i)
            accepted += mail() == dunno();

        // Fill the disk up to the last block.
        const std::string filler = d.dbDir() + "/filler";
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);

        // Mails already counted in memory may still be answered; from the
        // first failed write on, every mail is deferred.
        int deferred = 0;
        for (int i = 0; i < 200 && deferred < 30; ++i) {
            std::string a = mail();
            if (a == dbDeferral())
                ++deferred;
            else if (a == dunno() && deferred == 0)
                ++accepted;
            else
                problems += "answer " + std::to_string(i) + " while full: " + a + "\n";
            agent.syncStatus();
        }
        if (deferred < 30)
            problems += "only " + std::to_string(deferred) + " mails deferred\n";

        ::unlink(filler.c_str());
        bool again = false;
        for (int i = 0; i < 100 && !again; ++i) {
            std::string a = mail();
            again = a == dunno();
            if (again)
                ++accepted;
            else if (a != dbDeferral())
                problems += "answer after freeing: " + a + "\n";
            agent.syncStatus();
        }
        if (!again)
            problems += "no mail accepted after the disk had room again\n" + daemon.log().substr(0, 6000);
        ::kill(daemon.pid(), SIGINT);
        if (daemon.wait() != 0)
            problems += "stop failed\n";
        std::string counted = backend.value(
            "SELECT COALESCE(SUM(S_COUNT), 0) FROM STATS, USERS WHERE S_USERID = U_ID AND U_USER = 'u@example.com'");
        if (counted != std::to_string(accepted))
            problems += "counted " + counted + " of " + std::to_string(accepted) + " accepted mails\n";
        std::string log = daemon.log();
        size_t lines = 0;
        for (size_t pos = log.find("disk is full"); pos != std::string::npos; pos = log.find("disk is full", pos + 1))
            ++lines;
        if (lines == 0 || lines > 3)
            problems += std::to_string(lines) + " log lines about the full disk\n";
        done(problems.empty() ? "ok" : problems);
        } catch (const std::exception& e) {
            done(std::string("exception: ") + e.what());
        }
    });
    if (report.text.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << report.text;
    EXPECT_EQ(report.text, "ok");
}
