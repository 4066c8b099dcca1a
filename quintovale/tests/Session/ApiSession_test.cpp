// API-key sessions over real HTTP requests on loopback with the key rows in
// the panel database on SQLite and MariaDB: the identity a key gives, the
// refusals with their exact answers, what is counted and what is not.

#include "SessionServer.h"

#include "common/Crypt.h"
#include "server/Objects/Users/ApiKeyUsage.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Session/ApiSession.h"
#include "server/Session/RightsCache.h"

#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/I18n.h"

#include <gtest/gtest.h>

#include <set>

using namespace sessiontest;
using nlohmann::json;

namespace {

// 32 characters each; the tests only ever present these.
const std::string kC200Key = "c200c200c200c200c200c200c200c200";
const std::string kAdminKey = "adminadminadminadminadminadmin01";
const std::string kStaffKey = "staffstaffstaffstaffstaffstaff01";
const std::string kOAuthKey = "oauthoauthoauthoauthoauthoauth01";
const std::string kNetKey = "networknetworknetworknetwork0001";
const std::string kLocalKey = "locallocallocallocallocallocal01";

std::string bearer(const std::string& key)
{
    return "Authorization: Bearer " + key;
}

} // namespace

class ApiSessions : public SessionDb {
protected:
    void SetUp() override
    {
        SessionDb::SetUp();
        Crypt::init(*conn);
        UserInfo::resetFallbackSalt();
                exec("UPDATE USERS SET U_TIMEZONE=(SELECT TZ_ID FROM TIMEZONES WHERE TZ_NAME='Asia/Tokyo'), U_LANGUAGE='de' WHERE U_ID=4");
        addKey(4, 0, "c200-key", kC200Key, nullptr, 15);
        addKey(1, 0, "admin-key", kAdminKey, nullptr, 3);
        addKey(5, 0, "staff-key", kStaffKey, nullptr, 15);
        addKey(4, 1, "oauth-token", kOAuthKey, nullptr, 15);
        addKey(4, 0, "net-key", kNetKey, "10.0.0.0/8;\n 192.168.1.5 ,", 15);
        addKey(4, 0, "local-key", kLocalKey, "socket:*", 15);
        handler = [](HttpRequest& r) {
            AuthSession* s = AuthSession::check(r);
            EXPECT_NE(dynamic_cast<ApiSession*>(s), nullptr);
            return json{{"customer", s->getCustomerId()},
                        {"user", s->getUserId()},
                        {"name", s->getUserName()},
                        {"real", s->getRealUserName()},
                        {"crud", s->getCRUD()},
                        {"tz", s->getTimeZone()},
                        {"id", s->encryptId(1)}};
        };
    }

    void addKey(uint32_t user, int type, const std::string& name, const std::string& key, const char* ips,
                int crud)
    {
        const std::string stored = Crypt::encrypt(key);
        auto s = conn->prepare("INSERT INTO APIKEYS (AK_USERID, AK_TYPE, AK_NAME, AK_KEY, AK_IPS, AK_CRUD) VALUES (:1, "
                               ":2, :3, :4, :5, :6)");
        uint32_t t = static_cast<uint32_t>(type), c = static_cast<uint32_t>(crud);
        s->bindUInt32(&user);
        s->bindUInt32(&t);
        s->bindString(name.c_str());
        s->bindString(stored.c_str());
        s->bindString(ips);
        s->bindUInt32(&c);
        s->execute();
    }
    uint64_t usage(const std::string& name)
    {
        // The uses are written at most once a second: here at once, as the
        // server's timer or the pool's close would.
        ApiKeyUsage::flush();
        return count("SELECT AK_USAGE FROM APIKEYS WHERE AK_NAME='" + name + "'");
    }
};

TEST_P(ApiSessions, KeyGivesItsUsersIdentityAndCountsTheUse)
{
    Answer a = requestFrom("10.9.8.7", "/", {bearer(kC200Key)});
    ASSERT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(a.body["customer"], 3);
    EXPECT_EQ(a.body["user"], 4);
    // The user name of an API session is the key's name, not the login.
    EXPECT_EQ(a.body["name"], "c200-key");
    EXPECT_EQ(a.body["crud"], 15);
    EXPECT_EQ(a.body["tz"], "Asia/Tokyo");
    EXPECT_EQ(a.body["id"], StringUtil::encrypt32(1, "c200salt"));
    EXPECT_EQ(usage("c200-key"), 1u);
    auto s = conn->prepare("SELECT AK_LAST_IP, AK_LAST_TS FROM APIKEYS WHERE AK_NAME='c200-key'");
    s->execute();
    DB::Row* row = s->fetchRow();
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->string("AK_LAST_IP"), "10.9.8.7");
    EXPECT_FALSE(row->isNull("AK_LAST_TS"));
    s.reset();

    // Customer 1 has no salt of its own, and a user without a time zone
    // works in the default one.
    exec("UPDATE USERS SET U_TIMEZONE=NULL WHERE U_ID=1");
    exec("UPDATE CUSTOMERS SET CUST_CRYPTOSALT=NULL WHERE CUST_ID=1");
    a = request("/", {bearer(kAdminKey)});
    ASSERT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(a.body["tz"], "Europe/Berlin");
    EXPECT_EQ(a.body["crud"], 3);
    DB::Connection db = DbPool::getConnection();
    EXPECT_EQ(a.body["id"], StringUtil::encrypt32(1, UserInfo::fallbackSalt(db)));
    EXPECT_EQ(usage("c200-key"), 1u);
}

TEST_P(ApiSessions, LanguageOfTheRequestWinsOverTheUsers)
{
    I18n::addLanguage("de");
    I18n::addLanguage("fr");
    handler = [](HttpRequest& r) { return json{{"lang", AuthSession::check(r)->getLanguage()}}; };
    EXPECT_EQ(request("/", {bearer(kC200Key)}).body["lang"], "de");
    EXPECT_EQ(request("/", {bearer(kC200Key), "Accept-Language: fr"}).body["lang"], "fr");
}

TEST_P(ApiSessions, RefusalsTable)
{
    struct Case {
        std::string peer;
        std::vector<std::string> headers;
        int status;
        const char* detail;
        bool failureCounted;
    } cases[] = {
        {"10.1.1.1", {"Authorization: bearer " + kC200Key}, 401, "Invalid 'Authorization' header format", false},
        {"10.1.1.1", {"Authorization: Bearer  " + kC200Key}, 401, "Invalid API key", true},
        {"10.1.1.2", {bearer(kC200Key.substr(0, 15))}, 401, "Invalid 'Authorization' header", false},
        {"10.1.1.2", {bearer(std::string(65, 'x'))}, 401, "Invalid 'Authorization' header", false},
        // An OAuth token is no API key.
        {"10.1.1.3", {bearer(kOAuthKey)}, 401, "Invalid API key", true},
        {"10.1.1.4", {bearer(kC200Key + "x")}, 401, "Invalid API key", true},
        // A peer outside the key's whitelist; not a failed authentication.
        {"172.16.0.1", {bearer(kNetKey)}, 401, "IP address not allowed", false},
        {"192.168.1.6", {bearer(kNetKey)}, 401, "IP address not allowed", false},
        {"10.200.3.4", {bearer(kNetKey)}, 200, "", false},
        {"192.168.1.5", {bearer(kNetKey)}, 200, "", false},
        // socket:* admits only local peers.
        {"10.1.1.5", {bearer(kLocalKey)}, 401, "IP address not allowed", false},
        // A user of a customer with the API right but without it himself.
        {"10.1.1.6", {bearer(kStaffKey)}, 401, "No API permission", false},
        // Acting as a user that does not exist, with customer management:
        // a guessed name counts as a failure. (Without the right no name is
        // looked up at all: ActingAsAnotherUserNeedsCustomerManagement.)
        {"10.1.1.7", {bearer(kAdminKey), "X-User-Name: nobody"}, 401, "Invalid X-User-Name", true},
    };
    for (const auto& c : cases) {
        uint64_t before = count("SELECT COUNT(*) FROM IPLOG");
        Answer a = requestFrom(c.peer, "/", c.headers);
        EXPECT_EQ(a.status, c.status) << c.detail << " " << c.peer;
        if (c.status != 200) {
            EXPECT_EQ(a.detail, c.detail) << c.peer;
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM IPLOG"), before + (c.failureCounted ? 1 : 0)) << c.detail;
    }
    EXPECT_EQ(usage("net-key"), 2u);
    EXPECT_EQ(usage("staff-key"), 0u);
    EXPECT_EQ(usage("oauth-token"), 0u);
    // A failure after the use was counted (impersonation) leaves it counted.
    EXPECT_EQ(usage("admin-key"), 1u);
}

// A locked user may not act through its keys either: the locked login's
// answer, nothing recorded against the peer, no use counted; unlocked, the
// same key works again. A removed user's keys are unknown ones.
TEST_P(ApiSessions, TheKeysOfALockedOrRemovedUserAreRefused)
{
    const uint64_t failures = count("SELECT COUNT(*) FROM IPLOG");
    exec("UPDATE USERS SET U_LOCKED=1 WHERE U_ID=1");
    Answer a = request("/", {bearer(kAdminKey)});
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.detail, "Your user account is locked - please contact your administrator.");
    // The lock is the user's: another's keys still work.
    EXPECT_EQ(request("/", {bearer(kC200Key)}).status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPLOG"), failures);
    EXPECT_EQ(usage("admin-key"), 0u);

    exec("UPDATE USERS SET U_LOCKED=0 WHERE U_ID=1");
    a = request("/", {bearer(kAdminKey)});
    EXPECT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(usage("admin-key"), 1u);

    // As a removal leaves the user's row.
    exec("UPDATE USERS SET U_DELETED=1 WHERE U_ID=4");
    a = request("/", {bearer(kC200Key)});
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.detail, "Invalid API key");
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPLOG"), failures + 1);
}

TEST_P(ApiSessions, LocalPeerPassesSocketWhitelist)
{
    UnixClient c(*server);
    Answer a = send(c, "/", {bearer(kLocalKey)});
    EXPECT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(usage("local-key"), 1u);
}

// A billing system's key keeps working while a caller behind the same
// address guesses: the block that five unknown keys earn refuses unknown
// keys only, and leaves the browser logins of that address alone.
TEST_P(ApiSessions, UnknownKeysBlockOnlyUnknownKeysOfThePeer)
{
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(requestFrom("10.5.5.5", "/", {bearer("unknownunknownunknown" + std::to_string(i))}).detail,
                  "Invalid API key");
    // The same wrong key again and new ones alike.
    for (const std::string& key : {std::string("unknownunknownunknown0"), std::string("unknownunknownunknownX")}) {
        Answer a = requestFrom("10.5.5.5", "/", {bearer(key)});
        EXPECT_EQ(a.status, 401);
        EXPECT_EQ(a.detail, "Access blocked");
    }
    // A blocked guesser adds no rows, however many keys it tries.
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPLOG"), 5u);
    Answer good = requestFrom("10.5.5.5", "/", {bearer(kC200Key)});
    EXPECT_EQ(good.status, 200) << good.detail;
    EXPECT_EQ(usage("c200-key"), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPBLOCK WHERE IB_BLOCKED=0"), 0u)
        << "the browser logins of the address are blocked too";
    EXPECT_EQ(requestFrom("10.5.5.6", "/", {bearer("unknownunknownunknown0")}).detail, "Invalid API key");

    // Nor does a block of the address's browser logins refuse its key.
    exec("INSERT INTO IPBLOCK (IB_ADDRTYPE, IB_ADDR1, IB_ADDR2, IB_MASK, IB_TIMEOUT, IB_BLOCKED) VALUES "
         "(4, 168101127, NULL, 32, '2099-01-01 00:00:00', 0)");
    EXPECT_EQ(requestFrom("10.5.5.7", "/", {bearer(kC200Key)}).status, 200);
    EXPECT_EQ(requestFrom("10.5.5.7", "/", {bearer("unknownunknownunknown0")}).detail, "Invalid API key");
}

TEST_P(ApiSessions, MaintenanceModeAdmitsAdministratorsOnly)
{
    exec("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES ('maintenance', '1')");
    Answer a = request("/", {bearer(kC200Key)});
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.detail, "Maintenance mode - login only allowed for administrators");
    EXPECT_EQ(usage("c200-key"), 0u);
    EXPECT_EQ(request("/", {bearer(kAdminKey)}).status, 200);
    exec("UPDATE QUINTOVALE SET QV_VALUE='0' WHERE QV_KEY='maintenance'");
    EXPECT_EQ(request("/", {bearer(kC200Key)}).status, 200);
}

TEST_P(ApiSessions, ActingAsSubCustomersUserKeepsTheKeyAsRealName)
{
    Answer a = request("/", {bearer(kAdminKey), "X-User-Name: c200"});
    ASSERT_EQ(a.status, 200) << a.detail;
    EXPECT_EQ(a.body["name"], "c200");
    EXPECT_EQ(a.body["real"], "admin-key");
    EXPECT_EQ(a.body["user"], 4);
    EXPECT_EQ(a.body["customer"], 3);
}

// The use is counted before the impersonation header is read: a refused
// switch leaves the use and its own failure record behind.
TEST_P(ApiSessions, RefusedSwitchLeavesTheUseCounted)
{
    Answer a = request("/", {bearer(kAdminKey), "X-User-Name: nobody"});
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.detail, "Invalid X-User-Name");
    EXPECT_EQ(usage("admin-key"), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPLOG"), 1u);
}

// Acting as a user below is customer management: a reseller's user who
// holds the API right and user management, but not (1, 7), keeps its own
// identity whichever header it sends, while the reseller's main user, who
// has it through its customer, switches.
TEST_P(ApiSessions, ActingAsAnotherUserNeedsCustomerManagement)
{
    const std::string resellerKey = "resellerresellerresellerreseller";
    const std::string staffKey = "rstaffrstaffrstaffrstaffrstaff01";
    for (int permission : {2, 6, 7})
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (2, 1, " +
             std::to_string(permission) + ", 0)");
    for (int permission : {2, 6})
        exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (3, 1, " +
             std::to_string(permission) + ")");
    addKey(2, 0, "reseller-key", resellerKey, nullptr, 15);
    addKey(3, 0, "rstaff-key", staffKey, nullptr, 15);

    for (const std::string header : {"X-User-Name: c200", "X-User-Name: c200staff", "X-Customer-ID: C200"}) {
        SCOPED_TRACE(header);
        Answer refused = request("/", {bearer(staffKey), header});
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.detail, "Not authorised for this operation");
        EXPECT_FALSE(refused.body.contains("user"));
        Answer switched = request("/", {bearer(resellerKey), header});
        ASSERT_EQ(switched.status, 200) << switched.detail;
        EXPECT_EQ(switched.body["customer"], 3);
        EXPECT_NE(switched.body["user"], 2);
    }
    // Without a header the user keeps its own identity.
    Answer own = request("/", {bearer(staffKey)});
    ASSERT_EQ(own.status, 200) << own.detail;
    EXPECT_EQ(own.body["user"], 3);
    EXPECT_EQ(own.body["customer"], 2);
    // A missing right is no guess at a name: nothing counts toward a block.
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPLOG"), 0u);
}

// The rights of a key's user are kept between requests: a right revoked
// through the product's own writes is refused at the very next request, on
// every backend.
TEST_P(ApiSessions, RevokedRightIsRefusedAtTheNextRequest)
{
    ASSERT_EQ(request("/", {bearer(kC200Key)}).status, 200);
    ASSERT_EQ(request("/", {bearer(kC200Key)}).status, 200);
    Permissions::addCustomerPermission(*conn, Permissions::MOD_PANEL, 2, Permissions::OBJ_NONE, 0, 3, true);
    Answer a = request("/", {bearer(kC200Key)});
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.detail, "No API permission");
    Permissions::addCustomerPermission(*conn, Permissions::MOD_PANEL, 2, Permissions::OBJ_NONE, 0, 3, false);
    EXPECT_EQ(request("/", {bearer(kC200Key)}).status, 200);
}

// A right written inside a transaction: not seen while it may still be
// rolled back, seen by the first load after the commit; a load during the
// transaction must not leave the old rights cached past it.
TEST_P(ApiSessions, RightsWrittenInATransactionAreSeenWhenItCommits)
{
    handler = [](HttpRequest& r) {
        TestSession s(r, 3, 4, "c200");
        DB::Connection db = DbPool::getReadConnection();
        s.loadEffectivePermissions(db);
        return json{{"api", s.hasPermission(Rights::PANEL_API)}};
    };
    ASSERT_EQ(request("/").body["api"], true);
    conn->begin();
    Permissions::addCustomerPermission(*conn, Permissions::MOD_PANEL, 2, Permissions::OBJ_NONE, 0, 3, true);
    EXPECT_EQ(request("/").body["api"], true);
    conn->commit();
    EXPECT_EQ(request("/").body["api"], false);

    conn->begin();
    Permissions::addCustomerPermission(*conn, Permissions::MOD_PANEL, 2, Permissions::OBJ_NONE, 0, 3, false);
    EXPECT_EQ(request("/").body["api"], false);
    conn->rollback();
    EXPECT_EQ(request("/").body["api"], false);
    // Raw SQL through the portable dialect is seen the same way.
    exec("UPDATE CUSTOMERPERMISSIONS SET CP_NEG=0 WHERE CP_CUSTOMERID=3 AND CP_MODULEID=1 AND CP_PERMISSIONID=2");
    EXPECT_EQ(request("/").body["api"], true);
}

// A reader's transaction reads from a snapshot that may be older than a
// right committed since its BEGIN (a session's load reads its row and then
// its rights in one): what it read there is right for it, but must not be
// kept as the current rights, or every request of the next seconds would be
// answered by the rights from before the commit (a contract just made, its
// page refused).
TEST_P(ApiSessions, RightsReadFromASnapshotOlderThanACommitAreNotKept)
{
    using Pairs = std::set<UserInfo::PermissionPair>;
    const UserInfo::PermissionPair api{Rights::PANEL_API.module(), Rights::PANEL_API.permission()};
    const UserInfo::PermissionPair webspace{Rights::HOSTING_WEBSPACE.module(), Rights::HOSTING_WEBSPACE.permission()};
    if (backend->options().find("journal_mode=WAL") == std::string::npos &&
        std::string(backend->driverName()) == "sqlite")
        GTEST_SKIP() << "with a rollback journal no commit passes a running reader (the WAL suite has one)";
    bool revoke = true;
    // The rights of the main user 4 and those of user 5 on contract 100,
    // read by a reader whose snapshot began before the fixture's
    // connection committed a change of both.
    handler = [&](HttpRequest& r) {
        TestSession user(r, 3, 5, "u");
        std::list<UserInfo::PermissionPair> rights;
        UserInfo::ObjectRights onContract;
        {
            DB::Connection reader = DbPool::getReadConnection();
            DB::Transaction view(reader, DB::Transaction::Kind::Reads);
            auto first = reader.prepare("SELECT CP_ID FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=3");
            first->execute();
            while (first->fetchRow()) {
            }
            first.reset();
            Permissions::addCustomerPermission(*conn, Rights::PANEL_API, Permissions::OBJ_NONE, 0, 3, revoke);
            if (revoke)
                exec("DELETE FROM USERPERMISSIONS WHERE UP_USERID=5 AND UP_MODULEID=2 AND UP_OBJECTID=100");
            else
                Permissions::addUserPermission(*conn, Rights::HOSTING_WEBSPACE, Permissions::OBJ_HOSTINGCONTRACT, 100,
                                               5);
            AuthSession::effectivePermissions(reader, 3, 4, rights);
            onContract = user.objectPermissions(reader, Permissions::OBJ_HOSTINGCONTRACT, 100);
            view.commit();
        }
        json out{{"snapshot", {Pairs(rights.begin(), rights.end()).count(api),
                               Pairs(onContract.begin(), onContract.end()).count(webspace)}}};
        DB::Connection fresh = DbPool::getReadConnection();
        AuthSession::effectivePermissions(fresh, 3, 4, rights);
        onContract = user.objectPermissions(fresh, Permissions::OBJ_HOSTINGCONTRACT, 100);
        out["after"] = {Pairs(rights.begin(), rights.end()).count(api),
                        Pairs(onContract.begin(), onContract.end()).count(webspace)};
        return out;
    };
    // Revoked, then granted again: the snapshot shows what was there before
    // each commit, the next read what the commit left.
    for (const bool change : {true, false}) {
        revoke = change;
        SCOPED_TRACE(revoke ? "revoked" : "granted again");
        const json before = revoke ? json::array({1, 1}) : json::array({0, 0});
        const json after = revoke ? json::array({0, 0}) : json::array({1, 1});
        Answer a = request("/");
        EXPECT_EQ(a.body["snapshot"], before);
        EXPECT_EQ(a.body["after"], after);
    }
}

// The key itself is checked at every request: whatever rights of its user
// are kept, a deleted key is refused at once.
TEST_P(ApiSessions, DeletedKeyIsRefusedAtOnceThoughItsRightsAreKept)
{
    ASSERT_EQ(request("/", {bearer(kC200Key)}).status, 200);
    ASSERT_EQ(request("/", {bearer(kC200Key)}).status, 200);
    exec("DELETE FROM APIKEYS WHERE AK_NAME='c200-key'");
    Answer a = request("/", {bearer(kC200Key)});
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.detail, "Invalid API key");
}

// Kept answers to single object rights: each asked twice (the second from
// what is kept) equals the database's own answer for that user and object,
// and a right written through the product, or inside a transaction that
// then commits, is seen by the next question.
TEST_P(ApiSessions, KeptObjectRightsFollowTheirUserObjectAndWrites)
{
    struct Case {
        uint32_t customer, user;
        RightsCache::ObjectRight right;
        bool granted;
    } cases[] = {
        {3, 5, {Rights::HOSTING_WEBSPACE, 1, 100}, true},   // directly to the user
        {3, 5, {Rights::HOSTING_WEBSPACE, 1, 101}, true},   // through group 10
        {3, 5, {Rights::HOSTING_FTP_FILES, 1, 101}, false}, // the customer's is withdrawn
        {3, 5, {Rights::HOSTING_WEBSPACE, 1, 102}, false},  // another contract
        {3, 5, {Rights::HOSTING_FTP, 1, 102}, false},       // the customer's, not the user's
        {3, 4, {Rights::HOSTING_FTP, 1, 102}, true},        // the same for the main user
        {5, 7, {Rights::HOSTING_WEBSPACE, 1, 100}, true},   // the same object, another customer
        {5, 7, {Rights::HOSTING_WEBSPACE, 1, 101}, false},
    };
    const Case* asked = nullptr;
    handler = [&asked](HttpRequest& r) {
        TestSession s(r, asked->customer, asked->user, "u");
        DB::Connection db = DbPool::getConnection();
        return json{{"kept", RightsCache::objectPermission(s, db, asked->right)},
                    {"db",
                     s.hasObjectPermission(db, Permissions::Pair::fromRow(asked->right.module, asked->right.permission),
                                           asked->right.objectType, asked->right.objectId)}};
    };
    for (int round = 0; round < 2; round++)
        for (const Case& c : cases) {
            asked = &c;
            Answer a = request("/");
            EXPECT_EQ(a.body["kept"], c.granted) << c.user << " " << c.right.objectId << " round " << round;
            EXPECT_EQ(a.body["db"], c.granted) << c.user << " " << c.right.objectId;
        }

    const Case& direct = cases[0];
    asked = &direct;
    exec("DELETE FROM USERPERMISSIONS WHERE UP_USERID=5 AND UP_MODULEID=2 AND UP_OBJECTID=100");
    EXPECT_EQ(request("/").body["kept"], false);
    // Written on another connection in a transaction: the answer read
    // while it may still roll back must not outlive its commit.
    conn->begin();
    Permissions::addUserPermission(*conn, 2, 3, Permissions::OBJ_HOSTINGCONTRACT, 100, 5);
    EXPECT_EQ(request("/").body["kept"], false);
    conn->commit();
    EXPECT_EQ(request("/").body["kept"], true);
}

// The rights a read of a contract switches its features by, kept between
// requests: a revoked right is gone from the very next answer, and a
// transaction that wrote rights reads them afresh (its own write, which
// may roll back) without keeping what it saw.
TEST_P(ApiSessions, KeptObjectRightSetsEndWithARevokeAndSkipTheirOwnWrites)
{
    using Set = std::set<std::pair<uint32_t, uint32_t>>;
    auto asSet = [](const UserInfo::ObjectRights& rights) {
        Set out;
        for (const auto& [m, p] : rights)
            out.emplace(m, p);
        return out;
    };
    const Set webspace{{Rights::HOSTING_WEBSPACE.module(), Rights::HOSTING_WEBSPACE.permission()}};
    enum class Write { None, FtpThenRollBack } write = Write::None;
    uint64_t object = 100;
    Set seen, fresh;
    handler = [&](HttpRequest& r) {
        TestSession s(r, 3, 5, "u");
        DB::Connection db = DbPool::getConnection();
        if (write == Write::FtpThenRollBack) {
            DB::Transaction tx(db);
            Permissions::addUserPermission(db, Rights::HOSTING_FTP, Permissions::OBJ_HOSTINGCONTRACT,
                                           static_cast<uint32_t>(object), 5);
            seen = asSet(s.objectPermissions(db, Permissions::OBJ_HOSTINGCONTRACT, object));
            tx.rollback();
        } else {
            seen = asSet(s.objectPermissions(db, Permissions::OBJ_HOSTINGCONTRACT, object));
        }
        fresh = asSet(Permissions::getUserObjectPermissions(db, Permissions::OBJ_HOSTINGCONTRACT, object, 3, 5));
        return json{{"ok", true}};
    };
    for (int round = 0; round < 2; round++) {
        request("/");
        EXPECT_EQ(seen, webspace) << "round " << round;
        EXPECT_EQ(fresh, webspace);
    }
    exec("DELETE FROM USERPERMISSIONS WHERE UP_USERID=5 AND UP_MODULEID=2 AND UP_OBJECTID=100 AND UP_PERMISSIONID<>0");
    request("/");
    EXPECT_EQ(seen, Set{});
    EXPECT_EQ(fresh, Set{});

    // The customer holds FTP on 102, the user does not.
    object = 102;
    request("/");
    EXPECT_EQ(seen, Set{});
    write = Write::FtpThenRollBack;
    request("/");
    EXPECT_EQ(seen, (Set{{Rights::HOSTING_FTP.module(), Rights::HOSTING_FTP.permission()}}));
    write = Write::None;
    request("/");
    EXPECT_EQ(seen, Set{});
    EXPECT_EQ(fresh, Set{});
}

// What a push asks of every browser of a user: the kept rights answered in
// place. Nothing is answered for a user whose rights are not kept, nor once
// a right was written; reading them as a request does keeps them again.
TEST_P(ApiSessions, KeptRightsAnswerInPlaceUntilARightIsWritten)
{
    bool read = false;
    handler = [&read](HttpRequest&) {
        if (read) {
            std::list<UserInfo::PermissionPair> rights;
            DB::Connection db = DbPool::getReadConnection();
            AuthSession::effectivePermissions(db, 3, 4, rights);
        }
        json out = json::array();
        for (auto [user, permission] : {std::pair<uint32_t, uint32_t>{4, 2}, {4, 99}, {5, 2}}) {
            const std::optional<bool> held =
                RightsCache::holds(3, user, Permissions::Pair::fromRow(Permissions::MOD_PANEL, permission));
            out.push_back(held ? json(*held) : json(nullptr));
        }
        return out;
    };
    RightsCache::invalidate();
    EXPECT_EQ(request("/").body, json::parse("[null, null, null]"));
    read = true;
    EXPECT_EQ(request("/").body, json::parse("[true, false, null]"));
    read = false;
    exec("UPDATE CUSTOMERPERMISSIONS SET CP_NEG=1 WHERE CP_CUSTOMERID=3 AND CP_MODULEID=1 AND CP_PERMISSIONID=2");
    EXPECT_EQ(request("/").body, json::parse("[null, null, null]"));
    read = true;
    EXPECT_EQ(request("/").body, json::parse("[false, false, null]"));
}

// Uses are written later, not lost: those of the last second reach the
// table when the pool closes, as at the server's stop.
TEST_P(ApiSessions, UsesNotWrittenYetAreWrittenWhenThePoolCloses)
{
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(requestFrom("10.4.4." + std::to_string(i + 1), "/", {bearer(kC200Key)}).status, 200);
    DbPool::cleanup();
    EXPECT_EQ(count("SELECT AK_USAGE FROM APIKEYS WHERE AK_NAME='c200-key'"), 6u);
    auto s = conn->prepare("SELECT AK_LAST_IP FROM APIKEYS WHERE AK_NAME='c200-key'");
    s->execute();
    DB::Row* row = s->fetchRow();
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->string("AK_LAST_IP"), "10.4.4.6");
}

// A write that fails (the database locked by another writer) keeps the
// uses for the next one. On SQLite, where a lock is the whole file.
TEST_P(ApiSessions, UsesOfAFailedWriteWaitForTheNext)
{
    if (std::string(backend->driverName()) != "sqlite")
        GTEST_SKIP() << "the whole-file lock is SQLite's";
    ASSERT_EQ(request("/", {bearer(kC200Key)}).status, 200);
    ApiKeyUsage::flush();
    ASSERT_EQ(request("/", {bearer(kC200Key)}).status, 200);
    ASSERT_EQ(request("/", {bearer(kC200Key)}).status, 200);
    conn->begin();
    exec("UPDATE APIKEYS SET AK_NAME=AK_NAME WHERE AK_NAME='admin-key'");
    EXPECT_THROW(ApiKeyUsage::flush(), DB::DBException);
    EXPECT_TRUE(ApiKeyUsage::pending());
    conn->rollback();
    EXPECT_EQ(usage("c200-key"), 3u);
    EXPECT_FALSE(ApiKeyUsage::pending());
}

QV_SESSION_BACKENDS(ApiSessions);
QV_SESSION_WAL(ApiSessions);
