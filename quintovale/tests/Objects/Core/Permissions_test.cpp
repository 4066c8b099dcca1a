// Object rights and effective rights from the permission tables, on SQLite
// and on the private MariaDB server, against tables of expected answers.

#include "PanelFixture.h"

#include "server/Objects/Users/User.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/Util/Object/basic_Object.h"

#include "libtessel/DB/DB.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace permissions_test {

namespace {

// An identity as a session fills it from its rows.
struct Caller : UserInfo {
    // Writes the inherited ids directly and looks nothing up here, so the case tables must pair
    // each user with its own customer themselves.
    Caller(uint32_t customer, uint32_t user)
    {
        _customerId = customer;
        _userId = user;
    }
};

} // namespace

using Permissions_ = RightsTreeDb;

// The ids refer to rows the fixture lays down. A main user (3, 4) is granted what its customer
// holds, directly or by a group, less what is withdrawn on the object. A sub-user (3, 5) needs a
// right of its own, and a withdrawal from the customer cuts that off too. Object 101 shows that a
// withdrawal hits a single right: the main user loses HOSTING_FTP_FILES there but keeps
// HOSTING_WEBSPACE from the same group.
TEST_P(Permissions_, ObjectRightsTable)
{
    struct Case {
        uint32_t customer, user;
        Permissions::Pair right;
        uint32_t type, object;
        bool granted;
        const char* why;
    } cases[] = {
        {3, 4, Rights::HOSTING_WEBSPACE, 1, 100, true, "main user, right from the customer's group"},
        {3, 4, Rights::HOSTING_FTP_FILES, 1, 100, true, "main user, second right of the group"},
        {3, 4, Rights::HOSTING_FTP_FILES, 1, 101, false, "main user, group right withdrawn on this object"},
        {3, 4, Rights::HOSTING_WEBSPACE, 1, 101, true, "main user, other right of the group on that object"},
        {3, 4, Rights::HOSTING_FTP, 1, 102, true, "main user, direct customer right"},
        {3, 4, Rights::HOSTING_WEBSPACE, 1, 102, false, "main user, customer holds nothing of that kind there"},
        {3, 4, Rights::HOSTING_WEBSPACE, 1, 999, false, "main user, unknown object"},
        {3, 4, Rights::HOSTING_WEBSPACE, 2, 100, false, "main user, same id but another object type"},
        {3, 5, Rights::HOSTING_WEBSPACE, 1, 100, true, "sub-user, own user right"},
        {3, 5, Rights::HOSTING_FTP_FILES, 1, 100, false, "sub-user lacks a right its customer holds"},
        {3, 5, Rights::HOSTING_WEBSPACE, 1, 101, true, "sub-user, right from its group"},
        {3, 5, Rights::HOSTING_FTP_FILES, 1, 101, false, "sub-user's group right withdrawn from the customer"},
        {3, 5, Rights::HOSTING_FTP, 1, 102, false, "sub-user without the customer's direct right"},
        {3, 5, Rights::HOSTING_WEBSPACE, 2, 100, false, "sub-user, object-bound right on another object type"},
        {5, 7, Rights::HOSTING_WEBSPACE, 1, 100, true, "other customer's own group on the same contract id"},
        {5, 7, Rights::HOSTING_WEBSPACE, 1, 101, false, "other customer, contract not its own"},
        {4, 6, Rights::HOSTING_WEBSPACE, 1, 100, false, "customer without any rights"},
    };
    // A new identity for each case, so that no answer kept inside an earlier object can decide a
    // later one.
    for (const auto& c : cases) {
        Caller caller(c.customer, c.user);
        EXPECT_EQ(caller.hasObjectPermission(*conn, c.right, c.type, c.object), c.granted) << c.why;
    }
}

// The answer is fetched on the first question and then kept in the object, so both objects have to
// be asked once before the rows change.
TEST_P(Permissions_, MainUserAskedOncePerObject)
{
    Caller mainUser(3, 4), staff(3, 5);
    EXPECT_TRUE(mainUser.isMainUser(*conn));
    EXPECT_FALSE(staff.isMainUser(*conn));
    // Moves the right (0, 0) from user 4 to user 5 by plain SQL, which the two existing objects
    // cannot notice.
    exec("DELETE FROM USERPERMISSIONS WHERE UP_USERID=4 AND UP_MODULEID=0");
    exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (5, 0, 0)");
    EXPECT_TRUE(mainUser.isMainUser(*conn));
    EXPECT_FALSE(staff.isMainUser(*conn));
    // New objects for the same ids read the changed rows: the answer is kept for an object, not
    // for the whole process.
    EXPECT_FALSE(Caller(3, 4).isMainUser(*conn));
    EXPECT_TRUE(Caller(3, 5).isMainUser(*conn));
}

// Googletest combines suites and parameters when the tests are started, so the tests defined below
// this line run on both drivers too.
INSTANTIATE_TEST_SUITE_P(Drivers, Permissions_, ::testing::Values(std::string("SQLite"), std::string("MariaDB")),
                         dbbackend::backendName);

TEST_P(Permissions_, FallbackSaltIsMadeOnceAndKept)
{
    // The salt is kept for the whole process. One left from a test on another database would be
    // returned without being stored in this one, and the row read below would be missing or
    // different.
    UserInfo::resetFallbackSalt();
    const std::string salt = UserInfo::fallbackSalt(*conn);
    EXPECT_EQ(salt.size(), 14u);
    // The search gives npos when no character lies outside letters and digits.
    EXPECT_EQ(salt.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    // Another process (here: a forgotten copy) reads the stored one.
    UserInfo::resetFallbackSalt();
    // An equal value after the reset shows that the first call stored its salt and that the second
    // one did not make a new one.
    EXPECT_EQ(UserInfo::fallbackSalt(*conn), salt);
    auto s = conn->prepare("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY='idsalt'");
    s->execute();
    DB::Row* row = s->fetchRow();
    // Has to stop the test on a missing row, because the next line dereferences the pointer.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(std::string(row->string("QV_VALUE")), salt);
    s.reset();
    // Leaves no salt of this database behind for later tests in the same process.
    UserInfo::resetFallbackSalt();
}

TEST_P(Permissions_, UserChecksItsStoredPassword)
{
    // The stored text starts with a prefix that is not part of the password: the row holds
    // 'ct:open sesame' and the check below succeeds with "open sesame".
    exec("UPDATE USERS SET U_PASSWORD='ct:open sesame' WHERE U_ID=4");
    exec("UPDATE USERS SET U_PASSWORD=NULL WHERE U_ID=5");
    exec("UPDATE USERS SET U_DELETED=1 WHERE U_ID=6");
    Objects::User u(*conn, 4, "en");
    EXPECT_EQ(u.getLogin(), "c200");
    EXPECT_EQ(u.getCustomerId(), 3u);
    EXPECT_TRUE(u.checkPassword("open sesame"));
    // One character short, so a comparison that stops at the end of the shorter text would be
    // noticed.
    EXPECT_FALSE(u.checkPassword("open sesam"));
    // No stored password (NULL or empty) matches nothing.
    EXPECT_FALSE(Objects::User(*conn, 5, "en").checkPassword("x"));
    EXPECT_FALSE(Objects::User(*conn, 3, "en").checkPassword("x"));
    // Row 6 is still in the table and merely marked as deleted, yet loading it fails in the same
    // way as the unknown id 999.
    EXPECT_THROW(Objects::User(*conn, 6, "en"), basic_Object::NotFoundException);
    EXPECT_THROW(Objects::User(*conn, 999, "en"), basic_Object::NotFoundException);
}

} // namespace permissions_test
