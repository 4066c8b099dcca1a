// Browser sessions over real HTTP requests on loopback against the panel
// database on SQLite and MariaDB: what binds an id text to its browser,
// expiry by back-dated rows, slots, onboarding, acting as another user.

#include "WebSessionFixture.h"

#include "server/MessageBus/MessageBus.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/EventLoop.h"

#include <gtest/gtest.h>

#include <set>

using namespace websessiontest;
using Pairs = std::set<std::pair<uint32_t, uint32_t>>;

// The tests log in through the fixture, keep cookie, agent and address in a Browser, and load the
// id text they got back. Rows are changed directly in the database between two requests to bring
// about a state, such as an idle session, that would take too long or needs another actor. The two
// helpers cover the user most tests work with and the comparison of rights without regard to
// order.
class WebSessionDb : public WebDb {
protected:
    // A fresh login of c200staff; the browser keeps its cookie.
    std::string loginStaff(Browser& b)
    {
        // With "confirm" the login goes through although the user already has a session, which it
        // then ends. Tests that log in a second time rely on this.
        Answer a = login({"c200staff", "secret", json{{"confirm", true}}}, b);
        // A function that returns a string cannot use ASSERT_, so a failed login is noted here and
        // yields an empty id if the answer has none. Callers that need the id check it themselves.
        EXPECT_EQ(a.status, 200) << a.detail;
        return a.body.value("id", "");
    }
    Pairs rights(const Answer& a)
    {
        Pairs out;
        for (const auto& p : a.body["perms"])
            out.emplace(p[0].get<uint32_t>(), p[1].get<uint32_t>());
        return out;
    }
};

TEST(WebSessionId, RecordRoundTripAndEveryOtherSaltOrBitIsRefused)
{
    WebSession::IdRecord r;
    // The four values differ from each other, so a field read back from the wrong place would
    // show.
    r.sessionId = 0x123456;
    r.agentDigest = 0xdeadbeef;
    r.loginTime = 1800000000;
    r.random = 65534;
    const std::string salt = "0123456789abcdefghijklmnopqrstuv";
    const std::string text = WebSession::encodeId(r, salt);
    // 24 Base64 characters are 18 bytes, a length that needs no padding.
    ASSERT_EQ(text.size(), 24u);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    WebSession::IdRecord back;
    ASSERT_TRUE(WebSession::decodeId(text, salt, back));
    EXPECT_EQ(back.sessionId, r.sessionId);
    EXPECT_EQ(back.agentDigest, r.agentDigest);
    EXPECT_EQ(back.loginTime, r.loginTime);
    EXPECT_EQ(back.random, r.random);
    // decodeId itself refuses a text made with another salt, and so does it one character too few,
    // one too many, or one outside the alphabet. Callers can rely on the result and need not
    // compare fields to find such texts.
    EXPECT_FALSE(WebSession::decodeId(text, "another salt", back));
    EXPECT_FALSE(WebSession::decodeId(text.substr(1), salt, back));
    EXPECT_FALSE(WebSession::decodeId(text + "A", salt, back));
    EXPECT_FALSE(WebSession::decodeId(std::string(23, 'A') + "*", salt, back));
}

TEST_P(WebSessionDb, BoundToCookieAndBrowser)
{
    Browser b;
    const std::string id = loginStaff(b);
    ASSERT_EQ(id.size(), 24u);
    Answer a = load(id, b);
    ASSERT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(a.body["user"], 5);
    EXPECT_EQ(a.body["customer"], 3);
    EXPECT_EQ(a.body["name"], "c200staff");
    EXPECT_EQ(a.body["fullName"], "First5 Last");
    EXPECT_EQ(a.body["crud"], 15);
    EXPECT_GE(a.body["expire"].get<unsigned>(), 1799u) << "a second may tick between touch and answer";
    EXPECT_EQ(rights(a), (Pairs{{1, 1}, {2, 0}, {2, 3}}));

    // A cookie that is not exactly eight hex digits counts as missing. The well-formed cookie of
    // another browser goes on to the comparison and fails with the session's message. The row with
    // "0x" still has eight characters, so a parser that accepts a hex prefix would let it through.
    struct Case {
        const char* what;
        std::string agent;
        std::string cookie;
        const char* detail;
    } cases[] = {
        {"another User-Agent", "OtherBrowser/2.0", b.cookie, "Invalid session id"},
        {"no User-Agent", "", b.cookie, "Invalid session id"},
        {"no cookie", b.agent, "", "Missing session cookie"},
        {"cookie of another browser", b.agent, "0badc0de", "Invalid session id"},
        {"cookie with a hex prefix", b.agent, "0x" + b.cookie.substr(2), "Missing session cookie"},
        {"cookie of 7 digits", b.agent, b.cookie.substr(1), "Missing session cookie"},
        {"cookie of 9 digits", b.agent, b.cookie + "0", "Missing session cookie"},
    };
    for (const auto& c : cases) {
        // A copy, so the address stays the same and each refusal can come from the agent or the
        // cookie alone.
        Browser other = b;
        other.agent = c.agent;
        other.cookie = c.cookie;
        a = load(id, other);
        EXPECT_EQ(a.status, 401) << c.what;
        EXPECT_EQ(a.detail, c.detail) << c.what;
    }
    handler = [](HttpRequest& r) {
        WebSession s(r);
        return json::object();
    };
    EXPECT_EQ(request("/x", b.headers()).detail, "Missing session id");
    // An empty id in the query counts as no id at all.
    EXPECT_EQ(request("/x?id=", b.headers()).detail, "Missing session id");
    // The refused attempts above must not have ended the session or changed what it is bound to.
    EXPECT_EQ(load(id, b).status, 200);
}

TEST_P(WebSessionDb, IdFromTheJsonBodyAndRowsThatNoLongerHold)
{
    Browser b;
    const std::string id = loginStaff(b);
    // The handler refers to this variable, so assigning it before a request decides what the next
    // WebSession is given as its body.
    json body;
    handler = [&](HttpRequest& r) {
        WebSession s(r, body);
        return json{{"user", s.getUserId()}};
    };
    body = json{{"id", id}};
    EXPECT_EQ(request("/x", b.headers()).body["user"], 5);
    // A body without an id falls back to the id in the query. With neither there is no session id
    // at all.
    body = json{{"other", 1}};
    EXPECT_EQ(request("/x?id=" + id, b.headers()).body["user"], 5);
    EXPECT_EQ(request("/x", b.headers()).detail, "Missing session id");
    body = json{{"id", 5}};
    // Not a string: the client's mistake, answered as one.
    Answer notText = request("/x?id=" + id, b.headers());
    EXPECT_EQ(notText.status, 400);
    EXPECT_EQ(notText.detail, "Invalid session id");

    // The client gets the same text for different causes. The cause is written to the debug log,
    // so the capture has to take that level in.
    testsupport::CaptureChannel capture(Log::DEBUG);
    Browser other = b;
    other.agent = "Other/1.0";
    EXPECT_EQ(load(id, other).detail, "Invalid session id");
    bool logged = false;
    for (const auto& [level, line] : capture.got)
        logged = logged || (level == Log::DEBUG && line == "Invalid session id: User-Agent mismatch");
    EXPECT_TRUE(logged);

    // Each change is undone before the next, so a row is tested against an otherwise valid
    // session. The last one makes the session a mailbox's while no mailbox 5 exists, which is
    // refused with a message of its own.
    struct Case {
        const char* change;
        const char* undo;
        const char* detail;
    } cases[] = {
        {"UPDATE SESSIONS SET S_USERTYPE=3", "UPDATE SESSIONS SET S_USERTYPE=0", "Invalid user type"},
        {"UPDATE USERS SET U_DELETED=1 WHERE U_ID=5", "UPDATE USERS SET U_DELETED=0 WHERE U_ID=5", "Invalid session"},
        {"UPDATE USERS SET U_LOCKED=1 WHERE U_ID=5", "UPDATE USERS SET U_LOCKED=0 WHERE U_ID=5", "Invalid session"},
        {"UPDATE SESSIONS SET S_USERTYPE=1", "UPDATE SESSIONS SET S_USERTYPE=0", "Invalid session (e-mail)"},
    };
    for (const auto& c : cases) {
        exec(c.change);
        EXPECT_EQ(load(id, b).detail, c.detail) << c.change;
        exec(c.undo);
    }
    // Being refused for the state of a row does not end the session: once the row is valid again,
    // the same id loads.
    EXPECT_EQ(load(id, b).status, 200);
}

// A mailbox's session is the mailbox's, named by its address, while the
// mailbox keeps its web login; a panel user of the same id is no part of it.
TEST_P(WebSessionDb, MailboxSessionIsItsMailboxWhileItsWebLoginHolds)
{
    Browser b;
    const std::string id = loginStaff(b);
    exec("INSERT INTO MAILSERVERS (MS_ID) VALUES (1)");
    exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID, HC_OWNERID) VALUES (100, 'web100', 3, 2)");
    // The mailbox gets the number 5, the same as the panel user who logged in. Changing S_USERTYPE
    // alone then turns the open session into the mailbox's, and any mix-up of the two kinds would
    // show as the wrong name or rights. It refers to mail server 1 and contract 100, which are
    // stored before it.
    exec("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_WEBLOGIN) "
         "VALUES (5, 1, 100, 'box', 'example.org', 1)");
    exec("UPDATE SESSIONS SET S_USERTYPE=1");
    // A mailbox has no user id to ask for.
    handler = [](HttpRequest& r) {
        WebSession s(r);
        json perms = json::array();
        for (const auto& p : s.getPermissions())
            perms.push_back({p.first, p.second});
        return json{{"type", s.getUserType()}, {"name", s.getUserName()}, {"fullName", s.getFullUserName()},
                    {"realName", s.getRealUserName()}, {"perms", perms}};
    };
    // Hides the fixture's function of the same name for the rest of this test, so that the
    // requests run the handler above.
    auto load = [&] { return request("/x?id=" + id, b.headers()); };
    Answer a = load();
    ASSERT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(a.body["type"], 1);
    EXPECT_EQ(a.body["name"], "box@example.org");
    EXPECT_EQ(a.body["fullName"], "box@example.org");
    EXPECT_EQ(a.body["realName"], "box@example.org");
    // The user's own three pairs are gone and a single right is left, although the user numbered 5
    // still holds them.
    EXPECT_EQ(rights(a), (Pairs{{2, 14}}));
    exec("UPDATE MAILBOXES SET MB_WEBLOGIN=0");
    EXPECT_EQ(load().detail, "Invalid session (e-mail)");
    exec("UPDATE MAILBOXES SET MB_WEBLOGIN=1");
    exec("UPDATE USERS SET U_LOCKED=1 WHERE U_ID=5");
    a = load();
    EXPECT_EQ(a.status, 200) << "the panel user of the same number is not the mailbox: " << a.detail;
}

// Every request of a browser loads its session: with its rights kept, that
// is one read of the session's row with its user's, whatever else the touch
// of its last access writes.
TEST_P(WebSessionDb, AKeptSessionIsOneRead)
{
    Browser b;
    const std::string id = loginStaff(b);
    std::vector<std::string> reads;
    handler = [&](HttpRequest& r) {
        DB::Connection db = DbPool::getReadConnection();
        // The list is emptied at the start of each request, so at the end it holds the statements
        // of the last one.
        reads.clear();
        // The callback is a plain function pointer with a void pointer beside it, so it cannot
        // capture and gets the address of reads instead. Statements that do not begin with SELECT,
        // such as the write of the touch, are left out. The length is checked before six
        // characters are taken from the text.
        db.recordStatements(
            [](void* to, const char* sql, size_t length) {
                if (length >= 6 && std::string(sql, 6) == "SELECT")
                    static_cast<std::vector<std::string>*>(to)->emplace_back(sql, length);
            },
            &reads);
        json out;
        try {
            WebSession s(db, r, id);
            out = json{{"user", s.getUserId()}, {"name", s.getFullUserName()}};
        } catch (...) {
            // Recording has to stop on this path too. The connection outlives the handler call,
            // and it would keep the address of a list that is gone once the test ends.
            db.recordStatements(nullptr, nullptr);
            throw;
        }
        db.recordStatements(nullptr, nullptr);
        return out;
    };
    // This first request may still have to read the rights. The one after it finds them kept, and
    // that is the one counted.
    ASSERT_EQ(request("/x", b.headers()).status, 200);
    Answer a = request("/x", b.headers());
    ASSERT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(a.body["name"], "First5 Last");
    // A second SELECT here means that something has to be looked up again for each request of a
    // browser; the message prints the statements so that it can be found.
    EXPECT_EQ(reads.size(), 1u) << testing::PrintToString(reads);
}

// A browser keeps its connection open between requests: what changed in
// the rows between two of them is what the second finds, through the paths
// the panel changes them by.
TEST_P(WebSessionDb, KeptAliveConnectionSeesEachChangeAtTheNextRequest)
{
    Browser b;
    std::string id = loginStaff(b);
    const auto loads = [](HttpRequest& r) {
        WebSession s(r);
        json perms = json::array();
        for (const auto& p : s.getPermissions())
            perms.push_back({p.first, p.second});
        return json{{"user", s.getUserId()}, {"perms", perms}};
    };
    handler = loads;
    // One client object sends all the requests of next(), in contrast to request(), so anything
    // remembered along with its connection would carry over from one request to the next.
    httptest::Client kept(*server);
    // The id is taken by reference, so after the second login below the same lambda sends the new
    // one.
    auto next = [&] { return send(kept, "/x?id=" + id, b.headers()); };
    auto onPool = [](const std::string& sql) {
        DB::Connection db = DbPool::getConnection();
        db.exec(sql.c_str());
    };
    Answer a = next();
    ASSERT_EQ(a.status, 200) << a.detail;
    const Pairs before = rights(a);
    // The test grants the pair (2, 6), which proves something only if the user does not have it
    // yet.
    ASSERT_EQ(before.count({2, 6}), 0u);

    // A sub-user gets what both the user and the customer hold, so the pair needs both rows.
    // Taking away the customer's row alone is then enough to lose it again.
    onPool("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (5, 2, 6)");
    onPool("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (3, 2, 6, 0)");
    a = next();
    ASSERT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(rights(a).count({2, 6}), 1u) << "a right granted between two requests";
    onPool("DELETE FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=3 AND CP_MODULEID=2 AND CP_PERMISSIONID=6");
    a = next();
    ASSERT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(rights(a), before) << "a right taken back between two requests";

    onPool("UPDATE USERS SET U_LOCKED=1 WHERE U_ID=5");
    a = next();
    EXPECT_EQ(a.status, 401) << "a user locked between two requests";
    EXPECT_EQ(a.detail, "Invalid session");
    // Unlocking brings the session back without a new login: the lock was found at the request and
    // had not ended the session.
    onPool("UPDATE USERS SET U_LOCKED=0 WHERE U_ID=5");
    ASSERT_EQ(next().status, 200);

    {
        // There is one open session at this point, so the query yields its number. Ending it gives
        // "Invalid session id", unlike the locked user above, whose session was still there.
        DB::Connection db = DbPool::getConnection();
        WebSession::terminate(db, static_cast<uint32_t>(count("SELECT S_ID FROM SESSIONS WHERE S_FREE=0")),
                              SessionEnd::Administrator);
    }
    a = next();
    EXPECT_EQ(a.status, 401) << "a session ended between two requests";
    EXPECT_EQ(a.detail, "Invalid session id");

    // The logout of a fresh session, on the same connection.
    id = loginStaff(b);
    handler = loads;
    ASSERT_EQ(next().status, 200);
    // The handler is swapped while the client keeps its connection, so that the load after the
    // logout comes over the same connection as the logout itself.
    handler = [](HttpRequest& r) {
        WebSession(r).logout();
        return json::object();
    };
    ASSERT_EQ(next().status, 200);
    handler = loads;
    a = next();
    EXPECT_EQ(a.status, 401) << "a session logged out before this request";
    EXPECT_EQ(a.detail, "Invalid session id");
}

TEST_P(WebSessionDb, OneCharacterChangedNeverMatchesAnotherSession)
{
    // Several live sessions of several users, all from one browser cookie,
    // so that only the id text tells them apart.
    QvDefaults::_defaults["login.concurrent"] = "c200 c200staff admin";
    Browser b;
    std::set<std::string> ids;
    for (const char* user : {"c200", "c200staff", "admin", "c200", "c200staff"}) {
        Answer a = login({user, "secret"}, b);
        ASSERT_EQ(a.status, 200) << a.detail;
        ids.insert(a.body["id"].get<std::string>());
    }
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    int tried = 0;
    for (const std::string& id : ids) {
        for (size_t i = 0; i < id.size(); i++) {
            // Two replacements for each place, 1 and 33 steps further in the alphabet and wrapping
            // at 64. 'A' becomes 'B' and 'h', '_' becomes 'A' and 'g'. Neither step is a multiple
            // of 64 and they differ from each other, so both give a new text. Five ids of 24
            // characters make 240 attempts.
            for (char c : {alphabet[(alphabet.find(id[i]) + 1) % 64], alphabet[(alphabet.find(id[i]) + 33) % 64]}) {
                std::string changed = id;
                changed[i] = c;
                Answer a = load(changed, b);
                EXPECT_EQ(a.status, 401) << changed;
                // The message matters as much as the status: a changed id has to fail as an
                // unknown session and must not reach the user or row checks of another one.
                EXPECT_EQ(a.detail, "Invalid session id") << changed;
                tried++;
            }
        }
    }
    // Guards against a loop that ran over nothing and so found nothing wrong.
    EXPECT_GT(tried, 0);
    // The refused attempts must not have cost any of the real sessions their life.
    for (const std::string& id : ids)
        EXPECT_EQ(load(id, b).status, 200);
}

// Touches come in bursts within one second; each must still reach the
// row whenever it does not already hold the current second, which only a
// later notouch load (reading the stored time) can show.
TEST_P(WebSessionDb, TouchReachesTheRowWithinOneSecond)
{
    Browser b;
    const std::string id = loginStaff(b);
    const std::string sid = std::to_string(count("SELECT S_ID FROM SESSIONS WHERE S_FREE=0"));
    for (long back : {100L, 1L, 1000L, 100L}) {
        // The burst makes it likely that the current second has already been written. If the code
        // then went by its own memory of that write and not by the row, the touch after the
        // back-dating would be skipped.
        for (int k = 0; k < 3; k++)
            ASSERT_EQ(load(id, b).status, 200);
        backDate("SESSIONS", "S_TIMESTAMP", "S_ID=" + sid, back);
        // Taken before the touching load, so the time measured from here is at least as long as
        // the real gap and the allowance below errs on the large side.
        const time_t touched = time(nullptr);
        Answer a = load(id, b);
        ASSERT_EQ(a.status, 200) << a.detail;
        EXPECT_GE(a.body["expire"].get<unsigned>(), 1799u) << "a second may tick between touch and answer";
        // With notouch the request reports the time stored in the row and does not write a new
        // one, so it shows whether the load before it really reached the row.
        a = load(id, b, {"X-Session-Options: notouch"});
        // A busy machine may let whole seconds pass between the two
        // requests; the back-dated time must not show through.
        const unsigned slack = static_cast<unsigned>(time(nullptr) - touched) + 1;
        ASSERT_EQ(a.status, 200) << a.detail;
        // If no second passes, the slack is 1 and at least 1799 must be left. A touch that was
        // skipped after back-dating by 100 would leave about 1700.
        EXPECT_GE(a.body["expire"].get<unsigned>(), 1800u - slack) << "after back-dating by " << back;
    }
}

// The lookups of a session check share one read transaction; they leave it
// behind neither after success nor after a refusal found by the lookup, and
// a transaction the caller runs is neither committed nor ended by them.
TEST_P(WebSessionDb, LookupsLeaveNoTransactionAndTheCallersOneAlone)
{
    Browser b;
    const std::string id = loginStaff(b);
    const std::string sid = std::to_string(count("SELECT S_ID FROM SESSIONS WHERE S_FREE=0"));
    handler = [&](HttpRequest& r) {
        json out;
        DB::Connection db = DbPool::getConnection();
        {
            // The session works on the connection it is given, so a transaction it left open would
            // be visible on that same connection afterwards.
            WebSession s(db, r, id);
            out["afterLoad"] = db.inTransaction();
        }
        db.begin();
        // The change of user 7 has nothing to do with the session. It is a marker: if the load
        // committed the caller's transaction, the rollback could not take it back and the count
        // below would be 1.
        db.exec("UPDATE USERS SET U_LOGIN='renamed' WHERE U_ID=7");
        {
            WebSession s(db, r, id);
            // Still being in the transaction shows that the load did not end it. Whether something
            // was committed on the way shows in the count after the request.
            out["callersKept"] = db.inTransaction();
        }
        db.rollback();
        return out;
    };
    Answer a = request("/x", b.headers());
    ASSERT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(a.body["afterLoad"], false);
    EXPECT_EQ(a.body["callersKept"], true);
    EXPECT_EQ(count("SELECT COUNT(*) FROM USERS WHERE U_LOGIN='renamed'"), 0u);

    // Idle too long: refused by the lookup itself, inside its transaction.
    backDate("SESSIONS", "S_TIMESTAMP", "S_ID=" + sid, 100000);
    handler = [&](HttpRequest& r) {
        DB::Connection db = DbPool::getConnection();
        json out;
        try {
            WebSession s(db, r, id);
            out["refused"] = false;
        } catch (const std::exception&) {
            // The refusal is caught here, while the connection is still in hand, to ask it about
            // its transaction. Leaving the handler would turn the exception into a 401 and lose
            // the answer.
            out["refused"] = true;
        }
        out["afterRefusal"] = db.inTransaction();
        return out;
    };
    a = request("/x", b.headers());
    ASSERT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(a.body["refused"], true);
    EXPECT_EQ(a.body["afterRefusal"], false);
}

TEST_P(WebSessionDb, IdleAndAbsoluteExpiry)
{
    Browser b;
    const std::string id = loginStaff(b);
    const std::string sid = std::to_string(count("SELECT S_ID FROM SESSIONS WHERE S_FREE=0"));

    // notouch (after another option) leaves the last access where it was.
    backDate("SESSIONS", "S_TIMESTAMP", "S_ID=" + sid, 100);
    Answer a = load(id, b, {"X-Session-Options: foo, notouch"});
    ASSERT_EQ(a.status, 200);
    EXPECT_GE(a.body["expire"].get<unsigned>(), 1697u);
    EXPECT_LE(a.body["expire"].get<unsigned>(), 1700u);
    // If the request before had written a new access time, this one would report more than 1700.
    // The plain load that follows does write one and gets the full time back.
    a = load(id, b, {"X-Session-Options: notouch"});
    EXPECT_LE(a.body["expire"].get<unsigned>(), 1700u);
    a = load(id, b);
    EXPECT_GE(a.body["expire"].get<unsigned>(), 1799u) << "a second may tick between touch and answer";

    // Idle for the timeout: refused, and purged to a free slot.
    backDate("SESSIONS", "S_TIMESTAMP", "S_ID=" + sid, 1800);
    EXPECT_EQ(load(id, b).detail, "Invalid session id");
    {
        DB::Connection db = DbPool::getConnection();
        // The purge keeps the row and marks it as free, so the row count does not shrink and a
        // later login can take the slot.
        WebSession::purgeExpired(db);
    }
    EXPECT_EQ(count("SELECT S_FREE FROM SESSIONS WHERE S_ID=" + sid), 1u);

    // Refreshed all the time, but the login lies more than a day plus the
    // timeout back: refused. The row is found by the same id record with a
    // younger login time.
    const std::string id2 = loginStaff(b);
    WebSession::IdRecord r;
    std::string salt;
    {
        DB::Connection db = DbPool::getConnection();
        salt = WebSession::loadSessionSalt(db);
    }
    ASSERT_TRUE(WebSession::decodeId(id2, salt, r));
    // The limit is 1800 + 86400 = 88200 seconds. A login 88140 seconds old still loads and one
    // 88260 seconds old is refused. The row is not changed in between, so the login time inside
    // the id text decides.
    r.loginTime = static_cast<uint32_t>(time(nullptr) - 1800 - 86400 + 60);
    EXPECT_EQ(load(WebSession::encodeId(r, salt), b).status, 200);
    r.loginTime = static_cast<uint32_t>(time(nullptr) - 1800 - 86400 - 60);
    EXPECT_EQ(load(WebSession::encodeId(r, salt), b).detail, "Invalid session id");
}

TEST_P(WebSessionDb, TerminatedSlotsAreReusedWithANewId)
{
    Browser b;
    const std::string id = loginStaff(b);
    const uint64_t sid = count("SELECT S_ID FROM SESSIONS WHERE S_FREE=0");
    {
        DB::Connection db = DbPool::getConnection();
        WebSession::terminate(db, static_cast<uint32_t>(sid), SessionEnd::Administrator);
        // Ending a session that does not exist has to be harmless, and must not touch the free
        // slot left by the call before.
        WebSession::terminate(db, 999, SessionEnd::Administrator); // unknown: nothing happens
    }
    EXPECT_EQ(load(id, b).detail, "Invalid session id");
    const std::string id2 = loginStaff(b);
    EXPECT_NE(id2, id);
    // The new login takes the same row again, and the total stays at one. Since the slot number
    // comes back, the id text must differ by its other fields, or the old page would find itself
    // in the new session.
    EXPECT_EQ(count("SELECT S_ID FROM SESSIONS WHERE S_FREE=0"), sid);
    EXPECT_EQ(count("SELECT COUNT(*) FROM SESSIONS"), 1u);
    EXPECT_EQ(load(id2, b).status, 200);
}

// The page of an ended session is told why at its next request, however
// the session ended, though the login that ended it took the same slot; and
// only the browser that holds the session's cookie is told.
TEST_P(WebSessionDb, AnEndedSessionSaysWhyToItsOwnBrowserOnly)
{
    // The reasons are kept in the process and not in the session table, so emptying the table
    // would not remove those left by an earlier test.
    SessionEnds::clear();
    // Gives a visible word when the header is missing, so that a comparison can tell it from a
    // header with an empty value.
    auto ended = [](const Answer& a) {
        auto h = a.headers.find("x-session-ended");
        return h == a.headers.end() ? std::string("(none)") : h->second;
    };
    // The slot is read from the id text itself, so it is still known after the session has ended
    // and its row has been given to another.
    auto sessionSlot = [&](const std::string& id) {
        DB::Connection db = DbPool::getConnection();
        WebSession::IdRecord r;
        EXPECT_TRUE(WebSession::decodeId(id, WebSession::loadSessionSalt(db), r));
        return r.sessionId;
    };
    // The connection is held for the one call and is back in the pool before the next request asks
    // for one.
    auto endAs = [](const std::function<void(DB::Connection&, uint32_t)>& fn, uint32_t slot) {
        DB::Connection db = DbPool::getConnection();
        fn(db, slot);
    };
    struct Case {
        const char* what;
        // Ends the session that was just opened. Each step gets the slot, the id text and the
        // browser, and leaves unnamed what it does not use.
        std::function<void(uint32_t slot, const std::string& id, Browser& b)> end;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"another login of the same user",
         [&](uint32_t, const std::string&, Browser&) {
             Browser other;
             // The address of the newer login is what the older page is told, so it has to differ
             // from that of the first browser.
             other.ip = "192.0.2.7";
             ASSERT_EQ(login({"c200staff", "secret", json{{"confirm", true}}}, other).status, 200);
         },
         "login 192.0.2.7"},
        {"a logout in another window",
         [&](uint32_t, const std::string& id, Browser& b) {
             handler = [&](HttpRequest& r) {
                 WebSession s(r);
                 s.logout();
                 return json::object();
             };
             ASSERT_EQ(request("/x?id=" + id, b.headers()).status, 200);
         },
         "logout"},
        {"the user locked by an administrator",
         [&](uint32_t, const std::string&, Browser&) {
             DB::Connection db = DbPool::getConnection();
             WebSession::endUserSessions(db, 5);
         },
         "administrator"},
        {"idle past the timeout, not yet purged",
         [&](uint32_t slot, const std::string&, Browser&) {
             // One second past the limit with the row still open: the reason has to come from the
             // lookup that refuses the session. The next case has the purge do it first, and the
             // page must be told the same.
             backDate("SESSIONS", "S_TIMESTAMP", "S_ID=" + std::to_string(slot), 1801);
         },
         "timeout"},
        {"idle past the timeout and purged",
         [&](uint32_t slot, const std::string&, Browser&) {
             backDate("SESSIONS", "S_TIMESTAMP", "S_ID=" + std::to_string(slot), 1801);
             endAs([](DB::Connection& db, uint32_t) { WebSession::purgeExpired(db); }, slot);
         },
         "timeout"},
        // A takeover names the address only to the same user's own session.
        {"taken over by another user's login",
         [&](uint32_t slot, const std::string&, Browser&) {
             endAs([](DB::Connection& db, uint32_t s) {
                 // The newcomer is described by user number, kind of user and address. Number 4 is
                 // not the owner of this session, so the page learns of a login but not from
                 // where.
                 WebSession::takeOver(db, s, {4, UserInfo::USER_PANEL, "198.51.100.9"});
             }, slot);
         },
         "login"},
        {"taken over by a mailbox of the user's number",
         [&](uint32_t slot, const std::string&, Browser&) {
             endAs([](DB::Connection& db, uint32_t s) {
                 // The number matches the session's user but the kind does not. Comparing the
                 // number alone would give the address to someone else's page.
                 WebSession::takeOver(db, s, {5, UserInfo::USER_MAILBOX, "198.51.100.9"});
             }, slot);
         },
         "login"},
        {"an administrator's session acting as the user, taken over by the user",
         [&](uint32_t slot, const std::string&, Browser&) {
             // The session now belongs to user 1 acting as user 5. When the real user 5 logs in,
             // the page in front of user 1 must not be shown that user's address.
             exec("UPDATE SESSIONS SET S_REALUID=1 WHERE S_ID=" + std::to_string(slot));
             endAs([](DB::Connection& db, uint32_t s) {
                 WebSession::takeOver(db, s, {5, UserInfo::USER_PANEL, "198.51.100.9"});
             }, slot);
         },
         "login"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case without rows, so that the login finds no session of the case before
        // that it would have to end.
        exec("DELETE FROM SESSIONS");
        Browser b;
        b.ip = "192.0.2.30";
        const std::string id = loginStaff(b);
        const uint32_t slot = sessionSlot(id);
        c.end(slot, id, b);
        const Answer a = load(id, b);
        EXPECT_EQ(a.status, 401);
        EXPECT_EQ(a.detail, "Invalid session id");
        // The status and the text are the same as for any unknown id; the reason travels in the
        // header alone.
        EXPECT_EQ(ended(a), c.expected);
        // The same id text in a browser without the session's cookie, or
        // with another, learns nothing.
        Browser stranger = b;
        stranger.cookie = "0badc0de";
        EXPECT_EQ(ended(load(id, stranger)), "(none)");
        stranger.cookie.clear();
        EXPECT_EQ(ended(load(id, stranger)), "(none)");
    }

    // The takeover's login took the freed slot itself: the new page loads,
    // the old one is still told why.
    exec("DELETE FROM SESSIONS");
    Browser first, second;
    second.ip = "192.0.2.7";
    const std::string firstId = loginStaff(first);
    const std::string secondId = loginStaff(second);
    // Both ids point at the same slot, so the kept reason cannot be looked up by slot alone: the
    // second page has to load while the first is told of its end.
    EXPECT_EQ(sessionSlot(secondId), sessionSlot(firstId));
    EXPECT_EQ(load(secondId, second).status, 200);
    EXPECT_EQ(ended(load(firstId, first)), "login 192.0.2.7");
    // A session that simply never was says nothing.
    WebSession::IdRecord r;
    {
        DB::Connection db = DbPool::getConnection();
        ASSERT_TRUE(WebSession::decodeId(secondId, WebSession::loadSessionSalt(db), r));
        // Builds a correctly encoded id that was not given out, for a slot that is in use. The
        // remainder keeps the value below 65535, so 65534 goes to 0.
        r.random = (r.random + 1) % 65535;
        EXPECT_EQ(ended(load(WebSession::encodeId(r, WebSession::loadSessionSalt(db)), second)), "(none)");
    }
}

TEST(SessionEnds, KeepsABoundedNumberUntilTheirIdsRunOut)
{
    SessionEnds::clear();
    const time_t now = time(nullptr);
    // The fifth argument is the time until which the entry counts. It is already past here, so
    // find() gives nothing although all the keys match.
    SessionEnds::record(1, 2, 3, 7, now - 1, {SessionEnd::Logout, {}});
    EXPECT_FALSE(SessionEnds::find(1, 2, 3, 7)) << "past its id's life";
    SessionEnds::record(1, 2, 4, 7, now + 60, {SessionEnd::Login, "192.0.2.7"});
    // find() returns something that may be empty, so it is asserted before the next line looks
    // into it.
    ASSERT_TRUE(SessionEnds::find(1, 2, 4, 7));
    EXPECT_EQ(SessionEnds::find(1, 2, 4, 7)->address, "192.0.2.7");
    EXPECT_FALSE(SessionEnds::find(1, 2, 4, 8)) << "another cookie";
    EXPECT_FALSE(SessionEnds::find(1, 3, 4, 7)) << "another random";
    // Adds exactly as many entries as the store can keep. The older entry has to make room, but
    // the first of the new ones must still be there: dropping more than needed would show at slot
    // 100.
    for (uint32_t slot = 100; slot < 100 + SessionEnds::kCapacity; ++slot)
        SessionEnds::record(slot, 0, 0, 0, now + 60, {SessionEnd::Timeout, {}});
    EXPECT_FALSE(SessionEnds::find(1, 2, 4, 7)) << "the oldest goes when full";
    EXPECT_TRUE(SessionEnds::find(100, 0, 0, 0));
    EXPECT_TRUE(SessionEnds::find(99 + SessionEnds::kCapacity, 0, 0, 0));
    // Leaves no full store behind for tests that run after this one in the same process.
    SessionEnds::clear();
}

TEST_P(WebSessionDb, OnboardingSessionGetsRightsOnlyWhenConfirmed)
{
    Browser b;
    // There is no login here that could hand out a cookie, so the browser starts with one of eight
    // hex digits.
    b.cookie = "00c0ffee";
    std::string token;
    std::string id;
    handler = [&](HttpRequest& r) {
        // The constructor writes the new token into the variable passed to it; the checks below
        // read it from there and compare it with the row.
        WebSession s(r, token, "en");
        id = s.sessionString();
        return json::object();
    };
    ASSERT_EQ(request("/onboard", b.headers()).status, 200);
    ASSERT_EQ(token.size(), 9u);
    EXPECT_EQ(token.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(text("SELECT S_LOGINTOKEN FROM SESSIONS WHERE S_USERTYPE=2"), token);
    Answer a = load(id, b);
    ASSERT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(a.body["type"], 2);
    // Until the confirmation the session exists but can do nothing: mask 0 and no rights.
    EXPECT_EQ(a.body["crud"], 0);
    EXPECT_TRUE(a.body["perms"].empty());

    // The stored token with "-OK" behind it is the mark of confirmation. The next load reads it
    // from the row and gives mask 6 with two rights; the id text stays the same.
    exec("UPDATE SESSIONS SET S_LOGINTOKEN='" + token + "-OK' WHERE S_USERTYPE=2");
    a = load(id, b);
    EXPECT_EQ(a.body["crud"], 6);
    EXPECT_EQ(rights(a), (Pairs{{1, 8}, {1, 6}}));

    handler = [&](HttpRequest& r) {
        WebSession s(r);
        DB::Connection db = DbPool::getConnection();
        // The upgrade turns the open session into an ordinary panel session, type 0 with mask 15.
        // The browser goes on with the same id and does not log in again.
        EXPECT_TRUE(WebSession::onboardingUpgrade(db, s));
        return json::object();
    };
    ASSERT_EQ(request("/x?id=" + id, b.headers()).status, 200);
    a = load(id, b);
    EXPECT_EQ(a.body["type"], 0);
    EXPECT_EQ(a.body["crud"], 15);
}

TEST_P(WebSessionDb, ActingAsAUserBelow)
{
    Browser b;
    Answer a = login({"reseller", "secret"}, b);
    EXPECT_EQ(a.detail, "Not permitted for web login");
    // The first attempt fails for want of the right (1, 1). The customer's row is enough to grant
    // it, because this user is the customer's main user.
    exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (2, 1, 1, 0)");
    a = login({"reseller", "secret"}, b);
    ASSERT_EQ(a.status, 200) << a.detail;
    const std::string parent = a.body["id"];

    std::string target;
    auto act = [&](const std::string& login) {
        // The login is copied into the lambda, as handler lives on after act() has returned and
        // its parameter is gone.
        handler = [&, login](HttpRequest& r) {
            WebSession p(r);
            // The parent session is loaded from the request first and passed on, and the new one
            // is built from it for the named user. It gets an id text of its own.
            WebSession s(r, p, login);
            target = s.sessionString();
            return json::object();
        };
        return request("/x?id=" + parent, b.headers());
    };
    EXPECT_EQ(act("resellerstaff").detail, "User not found"); // own customer: not below
    EXPECT_EQ(act("nosuch").status, 404);
    ASSERT_EQ(act("c200staff").status, 200);
    a = load(target, b);
    ASSERT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(a.body["user"], 5);
    EXPECT_EQ(a.body["customer"], 3);
    // The session acts with the user and customer of the target, and still says who is behind it.
    EXPECT_EQ(a.body["realUser"], 2);
    EXPECT_EQ(a.body["realName"], "reseller");
    // The parent's own session is left open beside the new one and still belongs to the reseller.
    EXPECT_EQ(load(parent, b).body["user"], 2);
}

TEST_P(WebSessionDb, PasswordsAndExpiryMarks)
{
    // An account without a stored password, null or empty, matches the empty password and no
    // other. The empty password in turn does not match where a stored value exists.
    EXPECT_TRUE(WebSession::checkPassword("", nullptr));
    EXPECT_TRUE(WebSession::checkPassword("", ""));
    EXPECT_FALSE(WebSession::checkPassword("a", ""));
    EXPECT_FALSE(WebSession::checkPassword("a", nullptr));
    EXPECT_FALSE(WebSession::checkPassword("", "{PBKDF2}x"));

    // A date in the past does not refuse the login. The session opens and carries the mark, which
    // is the 8 found in S_FLAGS.
    exec("UPDATE USERS SET U_PWEXPIRE='2000-01-01 00:00:00' WHERE U_ID=5");
    Browser b;
    const std::string id = loginStaff(b);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(count("SELECT S_FLAGS FROM SESSIONS WHERE S_FREE=0"), 8u);
    handler = [&](HttpRequest& r) {
        WebSession s(r);
        DB::Connection db = DbPool::getConnection();
        // Has to be asked before resetPasswordExpiry() further down, which clears the mark.
        EXPECT_TRUE(s.passwordExpired());
        EXPECT_TRUE(s.validatePassword(db, "secret"));
        EXPECT_FALSE(s.validatePassword(db, "Secret"));
        // The mark lives in two places and both are checked after the request: the flag of the
        // open session and the date of the user. If the date stayed, the next login would set the
        // flag again.
        s.resetPasswordExpiry(db);
        s.changeLanguage(db, "de");
        return json::object();
    };
    ASSERT_EQ(request("/x?id=" + id, b.headers()).status, 200);
    EXPECT_EQ(count("SELECT S_FLAGS FROM SESSIONS WHERE S_FREE=0"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM USERS WHERE U_ID=5 AND U_PWEXPIRE IS NULL"), 1u);
    EXPECT_EQ(text("SELECT S_LANGUAGE FROM SESSIONS WHERE S_FREE=0"), "de");
}

TEST_P(WebSessionDb, RightsPushReachesOpenSessionsOnly)
{
    EventLoop loop;
    std::vector<std::function<void()>> queued;
    // The bus hands its jobs to this function, which only collects them. The test runs them
    // itself, so delivery happens at a known point and on this thread.
    msgBus.init(&loop, [&](std::function<void()> job) { queued.push_back(std::move(job)); });
    std::vector<std::pair<UUID, json>> got;
    Browser b;
    ASSERT_FALSE(loginStaff(b).empty());
    const UUID uuid(text("SELECT S_UUID FROM SESSIONS WHERE S_FREE=0"));
    // Listens under the UUID stored for the open session, the name under which a page is reached
    // on the bus.
    auto handle = msgBus.connect(MessageBusTypes::WebSessionPush, uuid,
                                 [&](json payload, QvMessageBus::status&) { got.emplace_back(uuid, payload); });
    {
        DB::Connection db = DbPool::getConnection();
        // User 4 has no open session, so this call must send nothing. The one for customer 3
        // reaches the session of user 5, and a single message is expected in all.
        WebSession::reloadUserPermissions(db, 4); // no open session
        WebSession::reloadCustomerPermissions(db, 3);
    }
    // Turns what was published into jobs. Nothing has been delivered before the loop below has run
    // them.
    msgBus.eventAvailable();
    for (auto& job : queued)
        job();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, json({{"cmd", "/app/perm"}, {"data", json::object()}}));
    // The callback writes to local variables of this test, so it is disconnected before they go
    // out of scope.
    msgBus.disconnect(MessageBusTypes::WebSessionPush, uuid, handle);
    msgBus.shutdown();
}

// A change reloads the pages whose rights it changed and no other: an object
// right for a pair the customer held already (what a new contract brings)
// pushes nothing, a new pair pushes.
TEST_P(WebSessionDb, RightsPushOnlyWhereTheRightsChanged)
{
    EventLoop loop;
    std::vector<std::function<void()>> queued;
    msgBus.init(&loop, [&](std::function<void()> job) { queued.push_back(std::move(job)); });
    size_t pushes = 0;
    Browser b;
    ASSERT_FALSE(loginStaff(b).empty());
    const UUID uuid(text("SELECT S_UUID FROM SESSIONS WHERE S_FREE=0"));
    auto handle = msgBus.connect(MessageBusTypes::WebSessionPush, uuid,
                                 [&](json, QvMessageBus::status&) { ++pushes; });
    // The order matters: the rights are noted before the statement runs, and the reload compares
    // with them afterwards. Noted later, they would already hold the change and no push would
    // follow.
    auto change = [&](const char* sql) {
        DB::Connection db = DbPool::getConnection();
        const WebSession::SessionRights before = WebSession::customerSessionRights(db, 3);
        db.exec(sql);
        WebSession::reloadCustomerPermissions(db, 3, before);
        msgBus.eventAvailable();
        for (auto& job : queued)
            job();
        // Jobs already run have to go, or the next change would deliver them a second time and
        // spoil the count.
        queued.clear();
    };
    // The user's half of (2, 6). Alone it changes nothing for a sub-user, but it is needed so that
    // the customer's row further down takes effect.
    exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (5, 2, 6)");
    // The customer holds (1, 1) already. A further row for object 103 leaves the set of pairs as
    // it was, so the page is not told to reload.
    change("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
           "CP_NEG) VALUES (3, 1, 1, 1, 103, 0)");
    EXPECT_EQ(pushes, 0u);
    // The same kind of row for a pair that is new to the customer. With the user's own row in
    // place it reaches the session's rights, so there is one push.
    change("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
           "CP_NEG) VALUES (3, 2, 6, 1, 103, 0)");
    EXPECT_EQ(pushes, 1u);
    msgBus.disconnect(MessageBusTypes::WebSessionPush, uuid, handle);
    msgBus.shutdown();
}

// A loaded session is known on the message bus by its stored UUID; a row
// stored without one gets one of its own when first asked, the same for the
// rest of the request.
TEST_P(WebSessionDb, LoadedSessionKeepsItsStoredUuid)
{
    Browser b;
    const std::string id = loginStaff(b);
    ASSERT_FALSE(id.empty());
    const std::string stored = text("SELECT S_UUID FROM SESSIONS WHERE S_FREE=0");
    // 36 characters are the usual text form of a UUID, 32 hex digits and four hyphens.
    ASSERT_EQ(stored.size(), 36u);
    handler = [&](HttpRequest& r) {
        WebSession s(r);
        // Asked twice within one request: a UUID made on each call would differ between the two,
        // and an answer addressed to the first would find nobody.
        const std::string first = s.getUuid().str(), again = s.getUuid().str();
        return json{{"uuid", first}, {"again", again}, {"nil", s.getUuid().isNull()}};
    };
    Answer loaded = request("/x?id=" + id, b.headers());
    ASSERT_EQ(loaded.status, 200) << loaded.detail;
    EXPECT_EQ(loaded.body["uuid"], stored);

    // Stands for a row without a UUID. The session then has to make one, neither nil nor the value
    // that was stored before.
    exec("UPDATE SESSIONS SET S_UUID=NULL WHERE S_FREE=0");
    Answer without = request("/x?id=" + id, b.headers());
    ASSERT_EQ(without.status, 200) << without.detail;
    EXPECT_EQ(without.body["nil"], false);
    EXPECT_EQ(without.body["uuid"], without.body["again"]);
    EXPECT_NE(without.body["uuid"], stored);
}

QV_SESSION_BACKENDS(WebSessionDb);
QV_SESSION_WAL(WebSessionDb);
