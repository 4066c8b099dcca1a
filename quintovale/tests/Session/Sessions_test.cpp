// The session factory, guards, acting as a sub-customer's user, effective
// rights and request storage, over real HTTP requests on loopback and the
// panel database on SQLite and MariaDB.

#include "SessionServer.h"

#include "server/Session/AnonSession.h"

#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>

#include <set>

using namespace sessiontest;
using nlohmann::json;
using Pairs = std::set<std::pair<uint32_t, uint32_t>>;

// The tests here follow one pattern: a lambda goes into handler, request() sends a real HTTP
// request, and the lambda runs with the server's HttpRequest. The JSON it returns arrives in
// Answer.body, while an Http::exception that leaves it arrives as Answer.status and Answer.detail.
// The lambdas return json, so they check with EXPECT_: a gtest ASSERT_ needs a function that
// returns void.
class Sessions : public SessionDb {
};

TEST_P(Sessions, FactoryPicksTheKindByHeader)
{
    std::string seen;
    handler = [&](HttpRequest& r) {
        // The result is dropped because the exception is what counts. If a row's header were
        // accepted, the handler would return normally and the status check below would fail.
        AuthSession::check(r);
        return json::object();
    };
    // The key of 16 characters passes the format check and fails as unknown, while 15 and 65
    // characters fail with the header message. The scheme word is matched with its case, so
    // "bearer" is refused. An empty Authorization header counts as none and leads to the browser
    // session checks, where a well-formed cookie turns "Missing session cookie" into "Invalid
    // session id".
    struct Case {
        std::vector<std::string> headers;
        std::string target;
        const char* detail;
        // True where the refusal must add a row to IPLOG. That is the well-formed but unknown key;
        // malformed headers and refused browser ids add none.
        bool counted;
    } cases[] = {
        {{"Authorization: Bearer 0123456789abcdef"}, "/", "Invalid API key", true},
        {{"Authorization: bearer 0123456789abcdef"}, "/", "Invalid 'Authorization' header format", false},
        {{"Authorization: Basic dXNlcjpwYXNz"}, "/", "Invalid 'Authorization' header format", false},
        {{"Authorization: Bearer 0123456789abcde"}, "/", "Invalid 'Authorization' header", false},
        {{"Authorization: Bearer " + std::string(65, 'k')}, "/", "Invalid 'Authorization' header", false},
        {{}, "/", "Missing session id", false},
        {{"Authorization: "}, "/", "Missing session id", false},
        {{"Cookie: id=0000abcd"}, "/?id=AAAAAAAAAAAAAAAAAAAAAAAA", "Invalid session id", false},
        {{}, "/?id=AAAAAAAAAAAAAAAAAAAAAAAA", "Missing session cookie", false},
    };
    for (const auto& c : cases) {
        // Rows pile up over the loop, so each case compares with the count taken just before its
        // own request.
        uint64_t before = count("SELECT COUNT(*) FROM IPLOG");
        Answer a = request(c.target, c.headers);
        EXPECT_EQ(a.status, 401) << c.detail;
        EXPECT_EQ(a.detail, c.detail);
        EXPECT_EQ(count("SELECT COUNT(*) FROM IPLOG"), before + (c.counted ? 1 : 0)) << c.detail;
    }
}

TEST_P(Sessions, FailedConstructionStoresNothingAndHeldSessionsOfAnotherKindAreRefused)
{
    handler = [&](HttpRequest& r) {
        // A failed construction leaves the request without a session, so
        // the second call tries again (and counts again).
        for (int i = 0; i < 2; i++) {
            // The exception is swallowed here so that one request can make two attempts. If it
            // left the handler, the request would end after the first.
            try {
                AuthSession::check(r);
            } catch (const Http::exception&) {
            }
            EXPECT_EQ(r.getSession(), nullptr);
        }
        // A handler's own anonymous session is no API session.
        r.setSession(new AnonSession(r));
        // With a session of another kind already in the request, check() returns null and does not
        // throw. A caller therefore has to test the result before using it.
        EXPECT_EQ(AuthSession::check(r), nullptr);
        // The mask asked for is 0, and the call still throws, because the held session is no API
        // session. That exception is what gives the request its 401 and its detail.
        AuthSession::checkCrud(r, 0);
        return json::object();
    };
    Answer a = request("/", {"Authorization: Bearer 0123456789abcdef"});
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.detail, "Not authorised to read objects");
    // One row for each pass of the loop. The two calls made with the anonymous session in place
    // add nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPLOG"), 2u);
}

TEST_P(Sessions, Guards)
{
    handler = [&](HttpRequest& r) {
        TestSession s(r, 3, 4, "c200");
        // The session holds exactly the pairs behind PANEL_LOGIN and HOSTING_MAILBOX_LOGIN.
        // PANEL_API and the made-up pair (9, 9) are the ones it lacks.
        s.setRights({{1, 1}, {2, 14}});
        json out = json::array();
        // requirePerm needs both halves: all the asked bits in the mask and at least one of the
        // listed pairs. Mask 4 asked for 1 | 4 lacks bit 1 and is refused, while {(9, 9),
        // HOSTING_MAILBOX_LOGIN} passes on its second pair. An empty list is refused even with
        // mask 15, since no pair in it can match. Asking for no bits passes with mask 0.
        struct Case {
            uint8_t mask, bits;
            std::vector<Permissions::Pair> pairs;
            const char* error; // empty: allowed
        } cases[] = {
            {15, 1 | 4, {Rights::PANEL_LOGIN}, ""},
            {5, 1 | 4, {Rights::HOSTING_MAILBOX_LOGIN}, ""},
            {4, 1 | 4, {Rights::PANEL_LOGIN}, "Not authorised for this operation"},
            {15, 2, {Permissions::Pair::fromRow(9, 9), Rights::HOSTING_MAILBOX_LOGIN}, ""},
            {15, 2, {}, "Not authorised for this operation"},
            {15, 2, {Rights::PANEL_API}, "Not authorised for this operation"},
            {0, 0, {Rights::PANEL_LOGIN}, ""},
        };
        for (const auto& c : cases) {
            s.setCrud(c.mask);
            // Stays empty when nothing is thrown, so a permitted case compares equal to its empty
            // error text.
            std::string got;
            try {
                s.requirePerm(c.bits, c.pairs);
            } catch (const Http::exception& e) {
                EXPECT_EQ(e.status(), Http::UNAUTHORIZED);
                got = e.what();
            }
            EXPECT_EQ(got, c.error) << int(c.mask) << "/" << int(c.bits);
        }
        // requireCrud looks at the mask alone. Mask 1 holds one of the two asked bits and that is
        // not enough; mask 5 holds both.
        s.setCrud(1);
        EXPECT_THROW(s.requireCrud(1 | 4), Http::exception);
        s.setCrud(5);
        EXPECT_NO_THROW(s.requireCrud(1 | 4));
        return out;
    };
    // The status shows that the handler ran to its end without an exception; the real checks are
    // the expectations inside it.
    EXPECT_EQ(request("/").status, 200);
}

TEST_P(Sessions, EffectiveRightsTable)
{
    // Customer 3 shows the rule side by side. Its main user 4 gets all six pairs of the customer,
    // and its sub-user 5 gets the three that both the customer and the user hold. User 3 has no
    // rights of its own, so nothing is left for it whatever customer 2 holds.
    struct Case {
        uint32_t customer, user;
        Pairs expected;
        const char* why;
    } cases[] = {
        {1,
         1,
         {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10}, {1, 12}, {2, 1}, {2, 2},
          {2, 10}, {2, 12}, {2, 13}, {3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}, {3, 5}, {3, 7}, {3, 8}, {6, 1}},
         "provider's main user: every right of customer 1, those on its own host included"},
        {3, 4, {{1, 1}, {1, 2}, {2, 0}, {2, 3}, {2, 4}, {2, 5}}, "main user: all of the customer's"},
        {3, 5, {{1, 1}, {2, 0}, {2, 3}}, "sub-user: what both hold, on the same objects"},
        {4, 6, {}, "customer without rights"},
        {2, 3, {}, "sub-user without rights of its own"},
    };
    handler = [&](HttpRequest& r) {
        DB::Connection db = DbPool::getConnection();
        for (const auto& c : cases) {
            TestSession s(r, c.customer, c.user, "x");
            // A pair that no row expects. It has to be gone after the load, also where the result
            // is empty, which shows that loading replaces the list and does not add to it.
            s.setRights({{99, 99}});
            s.loadEffectivePermissions(db);
            // A set makes the comparison independent of the order in which the database returns
            // the rows.
            Pairs got(s.getPermissions().begin(), s.getPermissions().end());
            EXPECT_EQ(got, c.expected) << c.why;
            // The set has swallowed any duplicates, so equal sizes mean that the session's own
            // list held each pair once.
            EXPECT_EQ(got.size(), s.getPermissions().size()) << "duplicates: " << c.why;
        }
        return json::object();
    };
    EXPECT_EQ(request("/").status, 200);
}

TEST_P(Sessions, SwitchIntoUserTable)
{
    // Acting as a user below is customer management (1, 7); the API right
    // and user management alone do not reach the sub-customers' users.
    const Pairs manager{{1, 2}, {1, 7}};
    const Pairs apiAndUsers{{1, 2}, {1, 6}};
    // The two headers reach differently far. X-Customer-ID names a customer directly below and
    // lands on its main user: customer 1 reaches R100 but not C200, which lies one level deeper.
    // X-User-Name also reaches deeper users, so the same admin can become c200staff. Users of the
    // caller's own customer are refused, and so is a name with quotes in it, which is just another
    // unknown name.
    struct Case {
        uint32_t customer, user;
        std::string login;
        Pairs rights;
        std::vector<std::string> headers;
        int status;
        std::string detail;
        // The identity expected after the switch. Rows that end in a refusal carry 0 and an empty
        // text here, which the loop never reads because it moves on before these checks.
        uint32_t newCustomer, newUser;
        std::string newLogin;
    } cases[] = {
        {2, 2, "reseller", manager, {"X-Customer-ID: C200"}, 200, "", 3, 4, "c200"},
        {1, 1, "admin", manager, {"X-Customer-ID: R100"}, 200, "", 2, 2, "reseller"},
        {1, 1, "admin", manager, {"X-Customer-ID: C200"}, 401, "Invalid X-Customer-ID", 0, 0, ""},
        {2, 2, "reseller", manager, {"X-Customer-ID: C300"}, 401, "Invalid X-Customer-ID", 0, 0, ""},
        {2, 2, "reseller", manager, {"X-Customer-ID: R100"}, 401, "Invalid X-Customer-ID", 0, 0, ""},
        {2, 2, "reseller", manager, {"X-User-Name: c200staff"}, 200, "", 3, 5, "c200staff"},
        {1, 1, "admin", manager, {"X-User-Name: c200staff"}, 200, "", 3, 5, "c200staff"},
        {2, 2, "reseller", manager, {"X-User-Name: resellerstaff"}, 401, "Invalid X-User-Name", 0, 0, ""},
        {2, 2, "reseller", manager, {"X-User-Name: c400"}, 401, "Invalid X-User-Name", 0, 0, ""},
        {2, 2, "reseller", manager, {"X-User-Name: c200staff' OR '1'='1"}, 401, "Invalid X-User-Name", 0, 0, ""},
        {2, 2, "reseller", manager, {"X-User-Name: c200", "X-Customer-ID: C200"}, 400,
         "Can't use both X-Customer-ID and X-User-Name header", 0, 0, ""},
        {2, 2, "reseller", manager, {"X-User-Name: "}, 200, "", 2, 2, "reseller"},
        {2, 3, "resellerstaff", apiAndUsers, {"X-User-Name: c200"}, 401, "Not authorised for this operation", 0, 0,
         ""},
        {2, 3, "resellerstaff", apiAndUsers, {"X-Customer-ID: C200"}, 401, "Not authorised for this operation", 0, 0,
         ""},
        {2, 3, "resellerstaff", {}, {"X-User-Name: c200staff"}, 401, "Not authorised for this operation", 0, 0, ""},
        // No header: nothing to refuse.
        {2, 3, "resellerstaff", apiAndUsers, {"X-User-Name: "}, 200, "", 2, 3, "resellerstaff"},
    };
    for (const auto& c : cases) {
        // The handler refers to c and is replaced for each row. That holds because request() has
        // its answer before the loop moves on to the next one.
        handler = [&](HttpRequest& r) {
            DB::Connection db = DbPool::getConnection();
            TestSession s(r, c.customer, c.user, c.login, "Full Name");
            // The full name and the mask 7 are set before the switch and must come back unchanged
            // after it: the acting session keeps the caller's own.
            s.setCrud(7);
            s.setRights({c.rights.begin(), c.rights.end()});
            s.switchIntoUser(db);
            Pairs rights(s.getPermissions().begin(), s.getPermissions().end());
            return json{{"customer", s.getCustomerId()},
                        {"user", s.getUserId()},
                        {"login", s.getUserName()},
                        {"realCustomer", s.getRealCustomerId()},
                        {"realUser", s.getRealUserId()},
                        {"realLogin", s.getRealUserName()},
                        {"full", s.getFullUserName()},
                        {"realFull", s.getRealFullUserName()},
                        {"crud", s.getCRUD()},
                        {"rights", rights.size()}};
        };
        uint64_t failures = count("SELECT COUNT(*) FROM IPLOG");
        Answer a = request("/", c.headers);
        // front() needs at least one header, so each row has to supply one, even if its value is
        // empty.
        const std::string label = c.login + " " + c.headers.front();
        ASSERT_EQ(a.status, c.status) << label << " " << a.detail;
        EXPECT_EQ(a.detail, c.detail) << label;
        // An unknown target counts as a failed login; a missing right is
        // no guess at a name and counts nothing.
        const bool guessed = c.status == 401 && c.detail.rfind("Invalid ", 0) == 0;
        // Only a refusal that starts with "Invalid " adds a row. The 400 for using both headers
        // adds none either, as it is refused for its form and not for an unknown name.
        EXPECT_EQ(count("SELECT COUNT(*) FROM IPLOG"), failures + (guessed ? 1 : 0)) << label;
        if (c.status != 200)
            continue;
        EXPECT_EQ(a.body["customer"], c.newCustomer) << label;
        EXPECT_EQ(a.body["user"], c.newUser) << label;
        EXPECT_EQ(a.body["login"], c.newLogin) << label;
        EXPECT_EQ(a.body["full"], "Full Name") << label;
        EXPECT_EQ(a.body["crud"], 7) << label;
        // In the rows with an empty X-User-Name the user stays the same. No one is being acted for
        // then, and the real user id is reported as 0 instead of repeating the caller's.
        if (c.newUser != c.user) {
            EXPECT_EQ(a.body["realCustomer"], c.customer) << label;
            EXPECT_EQ(a.body["realUser"], c.user) << label;
            EXPECT_EQ(a.body["realLogin"], c.login) << label;
            EXPECT_EQ(a.body["realFull"], "Full Name") << label;
        } else {
            EXPECT_EQ(a.body["realUser"], 0) << label;
        }
    }
}

TEST_P(Sessions, SwitchedRightsAreTheTargetsAndDeniedValuesAreLoggedEscaped)
{
    // The capture has to exist before the requests, as it collects lines logged while it is in
    // place.
    testsupport::CaptureChannel capture(Log::INFO);
    handler = [&](HttpRequest& r) {
        DB::Connection db = DbPool::getConnection();
        TestSession s(r, 2, 2, "reseller");
        // Neither of these pairs is in the set expected after the switch. The caller's rights are
        // thus dropped and replaced by those of c200staff, not merged with them.
        s.setRights({{1, 8}, {1, 7}});
        // Asked once before the switch on purpose: an answer remembered for user 2 would make the
        // later check for user 5 fail.
        EXPECT_TRUE(s.isMainUser(db));
        s.switchIntoUser(db);
        Pairs rights(s.getPermissions().begin(), s.getPermissions().end());
        EXPECT_EQ(rights, (Pairs{{1, 1}, {2, 0}, {2, 3}}));
        // The main-user answer is the acting user's, also after a switch.
        EXPECT_FALSE(s.isMainUser(db));
        return json::object();
    };
    EXPECT_EQ(request("/", {"X-User-Name: c200staff"}).status, 200);
    // The raw byte 0x7f goes out in the header and must appear in the log as the four characters
    // \x7f. The C++ escape ends at 'u' because that is no hex digit; a name going on with a to f
    // would be read as part of the number.
    EXPECT_EQ(request("/", {"X-User-Name: no\x7fuser"}).status, 401);
    bool found = false;
    // Other lines may be captured as well, so the whole list is searched for the exact text.
    for (const auto& [level, text] : capture.got)
        if (text == "API access denied (unknown X-User-Name key 'no\\x7fuser')")
            found = true;
    EXPECT_TRUE(found);
}

TEST_P(Sessions, RequestStorage)
{
    // getStorage returns a pointer to the base type, and the tests cast it back with
    // static_pointer_cast. That cast checks nothing, so the code that reads an entry must name the
    // type it was added with.
    struct Entry : RSStorage {
        explicit Entry(int v) : value(v) {}
        int value;
    };
    handler = [&](HttpRequest& r) {
        // The storage is cleared through a static call and is not tied to one session object, so
        // entries left by earlier code could otherwise collide with these.
        AuthSession::clearStorage();
        // Both sessions have the same customer, user and login. What keeps their entries apart
        // must therefore be something of the session itself, and not the identity.
        TestSession a(r, 3, 4, "c200"), b(r, 3, 4, "c200");
        // The default-constructed UUID serves as a key like the other two, here for an entry that
        // belongs to no connection.
        UUID conn1 = UUIDv4(), conn2 = UUIDv4(), nil;
        a.addStorage<Entry>(conn1, "sub", 1);
        EXPECT_THROW(
            {
                try {
                    // The inner handler checks the text and rethrows so that EXPECT_THROW still
                    // sees the exception. The failed add must leave the first entry alone: the
                    // value read below is 1, not 2.
                    a.addStorage<Entry>(conn1, "sub", 2);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "element already exists");
                    throw;
                }
            },
            std::runtime_error);
        a.addStorage<Entry>(conn2, "sub", 3);
        a.addStorage<Entry>(nil, "uploads", 4);
        EXPECT_EQ(std::static_pointer_cast<Entry>(a.getStorage(conn1, "sub"))->value, 1);
        EXPECT_EQ(std::static_pointer_cast<Entry>(a.getStorage(conn2, "sub"))->value, 3);
        EXPECT_FALSE(b.hasStorage(conn1, "sub")); // another session number
        EXPECT_THROW(b.getStorage(conn1, "sub"), std::out_of_range);
        // The lookup without an exception finds the same, and nothing where
        // the session, the connection or the name differs.
        EXPECT_EQ(a.findStorage(conn2, "sub"), a.getStorage(conn2, "sub"));
        EXPECT_EQ(b.findStorage(conn1, "sub"), nullptr);
        EXPECT_EQ(a.findStorage(UUIDv4(), "sub"), nullptr);
        EXPECT_EQ(a.findStorage(conn1, "other"), nullptr);

        // This removes what is filed under one connection. The entry under conn2 has the same name
        // and stays.
        a.cleanupStorage(conn1);
        EXPECT_FALSE(a.hasStorage(conn1, "sub"));
        EXPECT_THROW(a.getStorage(conn1, "sub"), std::out_of_range);
        EXPECT_TRUE(a.hasStorage(conn2, "sub"));
        a.cleanupStorage(UUIDv4()); // nothing there: nothing changes
        EXPECT_TRUE(a.hasStorage(nil, "uploads"));
        a.removeStorage(nil, "uploads");
        EXPECT_FALSE(a.hasStorage(nil, "uploads"));
        // Removing an entry that is already gone is no error, so clean-up code may run twice.
        a.removeStorage(nil, "uploads");

        // A held entry outlives its removal while a caller still holds it.
        auto held = a.getStorage(conn2, "sub");
        AuthSession::clearStorage();
        EXPECT_FALSE(a.hasStorage(conn2, "sub"));
        EXPECT_EQ(std::static_pointer_cast<Entry>(held)->value, 3);

        // A per-request session takes its entries with it.
        {
            AnonSession anon(r);
            anon.addStorage<Entry>(conn1, "x", 5);
            EXPECT_TRUE(anon.hasStorage(conn1, "x"));
            // Filed under the same connection as the anonymous session's entry. When that session
            // goes at the end of the block, its clean-up must go by session and not by connection
            // alone, or this entry would vanish too.
            a.addStorage<Entry>(conn1, "kept", 6);
        }
        EXPECT_TRUE(a.hasStorage(conn1, "kept"));
        return json::object();
    };
    EXPECT_EQ(request("/").status, 200);
}

// gtest runs a TEST_P body once for each parameter of an instantiation, so the suite has to be
// named here for its tests to run.
QV_SESSION_BACKENDS(Sessions);
