// Remember-me and device cookie proofs against AUTHCOOKIES on SQLite and
// MariaDB.

#include "PanelFixture.h"

#include "common/Crypt.h"
#include "server/Session/AuthCookie.h"

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>

#include <algorithm>

using websession::checkAuthCookie;

class AuthCookies : public RightsTreeDb {
protected:
    void SetUp() override
    {
        RightsTreeDb::SetUp();
        Crypt::init(*conn);
    }
    void add(uint32_t user, const std::string& cookie, unsigned type, long secondsValid)
    {
        Date expire(time(nullptr) + secondsValid);
        const std::string stored = Crypt::encrypt(cookie);
        auto s =
            conn->prepare("INSERT INTO AUTHCOOKIES (AC_USERID, AC_EXPIRE, AC_COOKIE, AC_TYPE) VALUES (:1, :2, :3, :4)");
        uint32_t t = type;
        s->bindUInt32(&user);
        s->bindDateTime(expire);
        s->bindString(stored.c_str());
        s->bindUInt32(&t);
        s->execute();
    }
    uint64_t count(const char* sql)
    {
        auto s = conn->prepare(sql);
        s->execute();
        DB::Row* row = s->fetchRow();
        return row ? row->uint64(static_cast<unsigned short>(0)) : 0;
    }
    time_t expiry(const std::string& cookie)
    {
        const std::string stored = Crypt::encrypt(cookie);
        auto s = conn->prepare("SELECT AC_EXPIRE FROM AUTHCOOKIES WHERE AC_COOKIE=:1");
        s->bindString(stored.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        return row ? Date(row->datetime("AC_EXPIRE")).toEpoch() : 0;
    }
    static std::string proof(const std::string& challenge, const std::string& cookie)
    {
        auto d = Hash::hash(challenge + "." + cookie, Hash::SHA256);
        return StringUtil::toHex(d.data(), d.size());
    }
};

TEST_P(AuthCookies, ProofsMatchOnlyTheirUserTypeAndChallenge)
{
    const std::string remember(40, 'R'), device(40, 'D');
    add(4, remember, 0, 30 * 86400);
    add(4, device, 1, 10 * 86400);
    const std::string good = proof("challenge", remember);
    std::string upper = good;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    struct Case {
        const char* what;
        uint32_t user;
        std::string proof;
        unsigned type;
        bool accepted;
    } cases[] = {
        {"right proof", 4, good, 0, true},
        {"other user", 5, good, 0, false},
        {"other type", 4, good, 1, false},
        {"other challenge", 4, proof("other", remember), 0, false},
        {"upper-case hex", 4, upper, 0, false},
        {"proof with the cookie appended", 4, good + "." + remember, 0, false},
        {"the cookie itself", 4, remember, 0, false},
        {"empty", 4, "", 0, false},
        {"user without cookies", 6, good, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkAuthCookie(*conn, c.user, "challenge", c.proof, c.type), c.accepted) << c.what;
}

TEST_P(AuthCookies, DeviceCookiesAreExtendedRememberMeCookiesAreNot)
{
    const std::string remember(40, 'r'), device(40, 'd');
    add(4, remember, 0, 30 * 86400);
    add(4, device, 1, 10 * 86400);
    const time_t rememberBefore = expiry(remember);
    ASSERT_TRUE(checkAuthCookie(*conn, 4, "key", proof("key", remember), 0));
    EXPECT_EQ(expiry(remember), rememberBefore);
    ASSERT_TRUE(checkAuthCookie(*conn, 4, "key", proof("key", device), 1));
    const time_t year = time(nullptr) + 365 * 86400;
    EXPECT_NEAR(static_cast<double>(expiry(device)), static_cast<double>(year), 2 * 86400.0);
}

TEST_P(AuthCookies, ExpiredCookiesGoAtTheNextCheckOfAnyUser)
{
    const std::string old(40, 'o');
    add(5, old, 0, -10);
    EXPECT_EQ(count("SELECT COUNT(*) FROM AUTHCOOKIES"), 1u);
    EXPECT_FALSE(checkAuthCookie(*conn, 4, "x", "y", 0));
    EXPECT_EQ(count("SELECT COUNT(*) FROM AUTHCOOKIES"), 0u);
    add(5, old, 0, -10);
    EXPECT_FALSE(checkAuthCookie(*conn, 5, "x", proof("x", old), 0));
}

INSTANTIATE_TEST_SUITE_P(Drivers, AuthCookies, ::testing::Values(std::string("SQLite"), std::string("MariaDB")),
                         dbbackend::backendName);
