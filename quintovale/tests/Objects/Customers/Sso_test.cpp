// Single sign-on tokens: only digests stored, one token per user, one use,
// a minute of life; on SQLite and on MariaDB.

#include "CustomerFixture.h"
#include "server/Objects/Customers/Sso.h"
#include "server/Objects/Users/User.h"

#include <atomic>
#include <functional>
#include <thread>

using nlohmann::json;
using Objects::Sso;

namespace {

// The constructor alone checks the body, so these cases build an Sso and never save it; no
// database connection is involved.
TEST(SsoInput, ExitUrls)
{
    Objects::User user(json{{"login", "u"}, {"password", "Secret123"}, {"contact", 1}}, "en");
    struct Case {
        json body;
        bool ok;
    };
    // The port cases sit on both edges: 65535 passes, 0 and 65536 do not. The long URL is 18
    // characters plus 240, 258 in all, and is refused for its length. The scheme may be in
    // capitals.
    const std::vector<Case> cases = {
        {json::object(), true},
        {{{"exitUrl", ""}}, true},
        {{{"exitUrl", "HTTPS://panel.example.com/bye?x=1"}}, true},
        {{{"exitUrl", "http://a:65535"}}, true},
        {{{"exitUrl", "http://a:0"}}, false},
        {{{"exitUrl", "http://a:65536"}}, false},
        {{{"exitUrl", "http://-a.example"}}, false},
        {{{"exitUrl", "ftp://a.example"}}, false},
        {{{"exitUrl", "https://a.example/" + std::string(240, 'x')}}, false},
        {{{"exitUrl", 5}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        try {
            Sso s(user, c.body, "en");
            EXPECT_TRUE(c.ok);
        } catch (const basic_Object::InputException& e) {
            EXPECT_FALSE(c.ok);
            EXPECT_EQ(e.errors, (json{{"exitUrl", "Invalid input"}}));
        }
    }
    try {
        Sso s(user, json{{"user", 1}}, "en");
        ADD_FAILURE();
    } catch (const basic_Object::InputException& e) {
        EXPECT_EQ(e.errors, (json{{"user", "Unexpected input"}}));
    }
    // The token is held to 62 letters and digits, without the + and / that the stored digest may
    // contain. Fifty tokens are drawn because a stray character would show up in only some of
    // them.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 50; ++i) {
        Sso s(user, json::object(), "en");
        ASSERT_EQ(s.getToken().size(), 64u);
        EXPECT_EQ(s.getToken().find_first_not_of(alphabet), std::string::npos);
    }
}

class SsoTokens : public PanelDb {
protected:
    std::unique_ptr<Objects::User> userOf(uint64_t id) { return std::make_unique<Objects::User>(*conn, id, "en"); }
};

TEST_P(SsoTokens, StoredAsDigestUsedOnceNewerReplacesOlder)
{
    auto user = userOf(1);
    Sso first(*user, json::object(), "en");
    first.save(*conn);
    const std::string stored = text("SELECT SSO_TOKEN FROM SSO WHERE SSO_USERID=1");
    EXPECT_EQ(stored.size(), 64u);
    EXPECT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
    EXPECT_NE(stored, first.getToken());
    EXPECT_EQ(stored, Sso::digest(first.getToken()));
    EXPECT_EQ(text("SELECT SSO_EXITURL FROM SSO WHERE SSO_USERID=1"), "<null>");

    // Saving again for the same user leaves one row, so the first token stops working although it
    // was neither used nor expired.
    Sso second(*user, json{{"exitUrl", "https://shop.example/back"}}, "en");
    second.save(*conn);
    EXPECT_EQ(number("SELECT COUNT(*) FROM SSO"), 1u);
    EXPECT_FALSE(Sso::redeem(*conn, first.getToken()));
    auto used = Sso::redeem(*conn, second.getToken());
    ASSERT_TRUE(used);
    EXPECT_EQ(used->userId, 1u);
    EXPECT_EQ(used->exitUrl, "https://shop.example/back");
    // Redeeming deletes the row, which is why a second attempt with the same token finds nothing.
    EXPECT_FALSE(Sso::redeem(*conn, second.getToken()));
    EXPECT_EQ(number("SELECT COUNT(*) FROM SSO"), 0u);
}

TEST_P(SsoTokens, ExpiredOrDeletedUserIsRefused)
{
    auto user = userOf(1);
    struct Case {
        int age;
        bool deleted;
        bool ok;
    };
    // The ages are seconds on either side of the one-minute limit: 50 passes, 61 does not. The
    // deleted user gets age 0, so that only the deletion can cause the refusal.
    for (const Case& c : std::initializer_list<Case>{{0, false, true}, {50, false, true}, {61, false, false},
                                                     {3600, false, false}, {0, true, false}}) {
        SCOPED_TRACE(std::to_string(c.age) + (c.deleted ? " deleted" : ""));
        exec("UPDATE USERS SET U_DELETED=0");
        Sso s(*user, json::object(), "en");
        s.save(*conn);
        // The stored time is moved back instead of waiting. Redemption comes slightly later, so
        // the real age is at least the one given, and 50 leaves about ten seconds of slack for a
        // slow run.
        Date back(Date().toEpoch() - c.age);
        auto st = conn->prepare("UPDATE SSO SET SSO_TS=:1");
        st->bindDateTime(back);
        st->execute();
        st.reset();
        if (c.deleted)
            exec("UPDATE USERS SET U_DELETED=1");
        EXPECT_EQ(Sso::redeem(*conn, s.getToken()).has_value(), c.ok);
    }
}

TEST_P(SsoTokens, TwoRacingRedemptionsOneWins)
{
    auto user = userOf(1);
    for (int round = 0; round < 20; ++round) {
        Sso s(*user, json::object(), "en");
        s.save(*conn);
        std::atomic<int> ready{0}, wins{0};
        // Each thread works on its own connection. The inner block destroys that connection before
        // threadCleanup runs, so the driver's thread state outlives it.
        auto redeemer = [&] {
            driver->threadInit();
            {
                std::unique_ptr<DB::Connection> own(backend->connect(*driver));
                ready.fetch_add(1);
                // Both threads wait here until each has connected; otherwise the first could
                // finish redeeming before the second had started, and nothing would race.
                while (ready.load() < 2) {
                }
                if (Sso::redeem(*own, s.getToken()))
                    wins.fetch_add(1);
            }
            driver->threadCleanup();
        };
        // The lambda captures the round's locals by reference, so both threads must be joined
        // before the round ends.
        std::thread a(redeemer), b(redeemer);
        a.join();
        b.join();
        EXPECT_EQ(wins.load(), 1) << "round " << round;
    }
}

QV_ON_BOTH_BACKENDS(SsoTokens);

} // namespace
