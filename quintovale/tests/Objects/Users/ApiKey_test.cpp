// API keys of panel users on SQLite and on the private MariaDB server: the
// stored encrypted form the API session looks up, whitelists, rights,
// uniqueness, and the pause before the key check that holds no worker.

#include "LoopThread.h"
#include "WebSessionFixture.h"
#include "server/Objects/Users/ApiKey.h"
#include "server/Process/QvServerJobQueue.h"

#include "common/Crypt.h"

#include "libtessel/Socket/EventLoop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using nlohmann::json;
using Objects::ApiKey;

namespace {

const std::string kKey1(40, 'a');
const std::string kKey2 = "B0123456789abcdefghijklmnopqrstuvwxyzABC";

json inputErrors(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const basic_Object::InputException& e) {
        return e.errors.is_null() ? json(e.message) : e.errors;
    }
    return "<accepted>";
}

// The keys of the logged-in users admin (user 1) and c200 (user 4).
class ApiKeys : public websessiontest::WebDb {
protected:
    static constexpr uint32_t kAdmin = 1, kOther = 4;

    static std::string loginOf(uint32_t user) { return user == kAdmin ? "admin" : "c200"; }

    std::string text(const std::string& sql)
    {
        auto s = conn->prepare(sql.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        return !row ? "<no row>" : row->string((unsigned short)0) ? row->string((unsigned short)0) : "<null>";
    }

    uint64_t create(uint32_t user, const json& input)
    {
        ApiKey key(input, "en");
        inSession(loginOf(user), [&](WebSession& s) { key.save(*conn, s); });
        return key.getId();
    }
    void save(ApiKey& key, uint32_t user)
    {
        inSession(loginOf(user), [&](WebSession& s) { key.save(*conn, s); });
    }
    void del(ApiKey& key, uint32_t user)
    {
        inSession(loginOf(user), [&](WebSession& s) { key.del(*conn, s); });
    }
};

TEST_P(ApiKeys, StoredEncryptedWhereTheApiSessionLooksItUp)
{
    const uint64_t id = create(
        kAdmin, {{"name", "deploy"}, {"key", kKey1}, {"perms", 6}, {"ips", {"192.0.2.77/24", "2001:DB8:0:0::1"}}});
    ASSERT_NE(id, 0u);
    const std::string where = " FROM APIKEYS WHERE AK_ID=" + std::to_string(id);
    EXPECT_EQ(text("SELECT AK_IPS" + where), "192.0.2.0/24,2001:db8::1");
    EXPECT_EQ(text("SELECT AK_USERID" + where), "1");
    EXPECT_EQ(text("SELECT AK_TYPE" + where), "0");
    EXPECT_NE(text("SELECT AK_CREATED" + where), "<null>");
    const std::string stored = text("SELECT AK_KEY" + where);
    EXPECT_EQ(stored.size(), 56u);
    EXPECT_EQ(stored.find(kKey1), std::string::npos);

    // The API session's lookup by the encrypted form of the presented token.
    auto s = conn->prepare("SELECT AK_ID, AK_CRUD FROM APIKEYS WHERE AK_KEY=:1 AND AK_TYPE=0");
    const std::string presented = Crypt::encrypt(kKey1);
    s->bindString(presented.c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->uint64("AK_ID"), id);
    EXPECT_EQ(row->uint32("AK_CRUD"), 6u);
    s.reset();

    ApiKey loaded(*conn, id, 1, "en");
    EXPECT_EQ(loaded.getKey(), kKey1);
    json view = loaded;
    // An unused key has no last use, neither time nor address.
    EXPECT_EQ(view, json({{"name", "deploy"}, {"perms", 6}, {"ips", {"192.0.2.0/24", "2001:db8::1"}}, {"id", id}}));

    // A key without addresses has no whitelist (NULL); a used key shows its
    // last use.
    const uint64_t open = create(kAdmin, {{"name", "open"}, {"key", kKey2}, {"perms", 2}});
    EXPECT_EQ(text("SELECT AK_IPS FROM APIKEYS WHERE AK_ID=" + std::to_string(open)), "<null>");
    exec("UPDATE APIKEYS SET AK_LAST_TS='2026-03-04 05:06:07', AK_LAST_IP='198.51.100.9' WHERE AK_ID=" +
         std::to_string(open));
    json used = ApiKey(*conn, open, 1, "en");
    EXPECT_EQ(used["lastTs"], "2026-03-04T05:06:07Z");
    EXPECT_EQ(used["lastIp"], "198.51.100.9");
    EXPECT_FALSE(used.contains("key"));
}

// A key made without "ips" authenticates from any address; one with a
// whitelist only from inside it; so does a key whose stored whitelist is an
// empty text, as keys were stored before.
TEST_P(ApiKeys, AKeyWithoutAddressesWorksFromEveryAddress)
{
    create(kAdmin, {{"name", "open"}, {"key", kKey1}, {"perms", 2}});
    create(kAdmin, {{"name", "net"}, {"key", kKey2}, {"perms", 2}, {"ips", {"192.0.2.0/24"}}});
    const std::string legacyKey(40, 'L');
    ASSERT_NE(create(kAdmin, {{"name", "legacy"}, {"key", legacyKey}, {"perms", 2}}), 0u);
    exec("UPDATE APIKEYS SET AK_IPS='' WHERE AK_NAME='legacy'");
    handler = [](HttpRequest& r) { return json{{"user", AuthSession::check(r)->getUserId()}}; };
    struct Case {
        const std::string& key;
        const char* peer;
        int status;
    } cases[] = {
        {kKey1, "198.51.100.7", 200}, {kKey1, "10.1.2.3", 200},      {kKey1, "2001:db8::5", 200},
        {legacyKey, "198.51.100.7", 200}, {kKey2, "192.0.2.9", 200}, {kKey2, "198.51.100.7", 401},
    };
    for (const auto& c : cases) {
        sessiontest::Answer a = requestFrom(c.peer, "/", {"Authorization: Bearer " + c.key});
        EXPECT_EQ(a.status, c.status) << c.key.substr(0, 1) << " from " << c.peer << ": " << a.detail;
        if (c.status == 200) {
            EXPECT_EQ(a.body["user"], 1) << c.peer;
        } else {
            EXPECT_EQ(a.detail, "IP address not allowed");
        }
    }
}

TEST_P(ApiKeys, FieldsAreCheckedOneByOne)
{
    const json good{{"name", "deploy"}, {"key", kKey1}, {"perms", 15}};
    struct Case {
        const char* what;
        json change;
        json expected;
    } cases[] = {
        {"perms 16", {{"perms", 16}}, {{"perms", "Invalid permissions"}}},
        {"negative perms", {{"perms", -1}}, {{"perms", "Invalid permissions"}}},
        {"perms as text", {{"perms", "15"}}, {{"perms", "Invalid permissions"}}},
        {"name of 17", {{"name", std::string(17, 'n')}}, {{"name", "Invalid name"}}},
        {"name with tab", {{"name", "a\tb"}}, {{"name", "Invalid name"}}},
        {"key of 39", {{"key", kKey1.substr(1)}}, {{"key", "Invalid key"}}},
        {"key with hyphen", {{"key", kKey1.substr(1) + "-"}}, {{"key", "Invalid key"}}},
        {"ips not a list", {{"ips", "10.0.0.1"}}, {{"ips", "Array expected"}}},
        {"trailing blank", {{"ips", {"10.0.0.1 "}}}, {{"ips", "Invalid IP address (10.0.0.1 )"}}},
        {"prefix too long", {{"ips", {"10.0.0.1/33"}}}, {{"ips", "Invalid IP address: 10.0.0.1/33"}}},
        {"no address", {{"ips", {"gateway"}}}, {{"ips", "Invalid IP address: gateway"}}},
        {"unknown member", {{"owner", 1}}, {{"owner", "Unexpected input"}}},
    };
    for (const auto& c : cases) {
        json input = good;
        input.update(c.change);
        EXPECT_EQ(inputErrors([&] { ApiKey k(input, "en"); }), c.expected) << c.what;
    }
    EXPECT_EQ(inputErrors([&] { ApiKey k(json{{"perms", 0}}, "en"); }),
              json({{"name", "Missing input"}, {"key", "Missing input"}}));
    EXPECT_EQ(inputErrors([&] { ApiKey k(json{{"name", std::string(16, 'n')}, {"key", kKey1}, {"perms", 0}}, "en"); }),
              "<accepted>");
}

TEST_P(ApiKeys, NamesPerUserAndKeysEverywhereAreUnique)
{
    const uint64_t id = create(kAdmin, {{"name", "deploy"}, {"key", kKey1}, {"perms", 2}});
    EXPECT_EQ(inputErrors([&] { create(kAdmin, {{"name", "deploy"}, {"key", kKey2}, {"perms", 2}}); }),
              json({{"name", "Name already in use"}}));
    // A key that another user's row holds: an input error, not a database
    // error.
    EXPECT_EQ(inputErrors([&] { create(kOther, {{"name", "other"}, {"key", kKey1}, {"perms", 2}}); }),
              json({{"key", "Key already in use"}}));
    // The same name is another user's own.
    EXPECT_NE(create(kOther, {{"name", "deploy"}, {"key", kKey2}, {"perms", 2}}), 0u);

    // A change under the unchanged name passes the name check; a changed key
    // is checked and stored encrypted.
    ApiKey key(*conn, id, 1, "en");
    key.edit({{"perms", 10}});
    EXPECT_FALSE(key.needsKeyCheck());
    save(key, kAdmin);
    EXPECT_EQ(text("SELECT AK_CRUD FROM APIKEYS WHERE AK_ID=" + std::to_string(id)), "10");
    key.edit({{"key", kKey2}});
    EXPECT_TRUE(key.needsKeyCheck());
    EXPECT_EQ(inputErrors([&] { save(key, kAdmin); }), json({{"key", "Key already in use"}}));
    const std::string fresh(40, 'Z');
    ApiKey again(*conn, id, 1, "en");
    again.edit({{"key", fresh}, {"ips", {"::1"}}});
    save(again, kAdmin);
    EXPECT_EQ(text("SELECT AK_KEY FROM APIKEYS WHERE AK_ID=" + std::to_string(id)), Crypt::encrypt(fresh));
    EXPECT_EQ(text("SELECT AK_IPS FROM APIKEYS WHERE AK_ID=" + std::to_string(id)), "::1");
    EXPECT_EQ(text("SELECT AK_CRUD FROM APIKEYS WHERE AK_ID=" + std::to_string(id)), "10");
}

TEST_P(ApiKeys, OnlyTheOwnerSeesAndDeletesAKey)
{
    const uint64_t id = create(kAdmin, {{"name", "deploy"}, {"key", kKey1}, {"perms", 2}});
    EXPECT_THROW(ApiKey(*conn, id, kOther, "en"), basic_Object::NotFoundException);
    EXPECT_THROW(ApiKey(*conn, id + 100, 1, "en"), basic_Object::NotFoundException);

    ApiKey unsaved(json{{"name", "x"}, {"key", kKey2}, {"perms", 0}}, "en");
    EXPECT_THROW(del(unsaved, kAdmin), basic_Object::NotFoundException);

    // Loaded by its owner but deleted in another user's session: nothing goes.
    ApiKey key(*conn, id, 1, "en");
    del(key, kOther);
    EXPECT_EQ(text("SELECT COUNT(*) FROM APIKEYS"), "1");
    ApiKey mine(*conn, id, 1, "en");
    del(mine, kAdmin);
    EXPECT_EQ(mine.getId(), 0u);
    EXPECT_EQ(text("SELECT COUNT(*) FROM APIKEYS"), "0");
}

QV_SESSION_BACKENDS(ApiKeys);


TEST(ApiKeyDelay, ThePauseHoldsNoWorker)
{
    LoopThread lt;
    // One worker only: if the pause held it, nothing else could run.
    QvServerJobQueue queue(&lt.loop, 1, 1, 1);
    queue.run([] { return std::make_unique<QvServerJobQueueWorker>(); });

    using Clock = std::chrono::steady_clock;
    std::promise<Clock::time_point> resumed, other;
    const Clock::time_point start = Clock::now();
    queue.push(Payload(PlainJob([&] {
        ApiKey::delayKeyCheck(lt.loop, [&] {
            queue.push(Payload(PlainJob([&] { resumed.set_value(Clock::now()); })));
        });
    })));
    queue.push(Payload(PlainJob([&] { other.set_value(Clock::now()); })));

    auto otherAt = other.get_future();
    auto resumedAt = resumed.get_future();
    ASSERT_EQ(otherAt.wait_for(std::chrono::duration<double>(testsupport::kWaitSeconds)), std::future_status::ready);
    ASSERT_EQ(resumedAt.wait_for(std::chrono::duration<double>(testsupport::kWaitSeconds)), std::future_status::ready);
    const auto otherTime = otherAt.get(), resumedTime = resumedAt.get();
    // The other job ran while the pause was pending, and the pause lasted
    // about its second: the loop's timer counts from the loop's cached time,
    // which may be a few milliseconds behind this thread's clock.
    EXPECT_LT(otherTime, resumedTime);
    EXPECT_GE(resumedTime - start, std::chrono::milliseconds(900));
    queue.stop();
}

} // namespace
