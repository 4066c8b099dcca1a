// What a mailbox owner reaches: the password form without a login, which
// answers every outcome in its own JSON shape and counts every failure of a
// peer toward blocking it, and the settings of the logged-in mailbox.

#include "AppFixture.h"
#include "WriteLatency.h"

#include "common/Lua/lua_qv_crypt.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Session/WebSession.h"
#include "server/WebApp/MailEndpoints.h"

#include <cstdlib>
#include <unistd.h>

namespace mailboxselfservice_test {

namespace {

using apptest::Reply;
using nlohmann::json;

class MailboxSelfService : public apptest::AppRoutes {
protected:
    Reply change(const std::string& peer, const std::map<std::string, std::string>& params)
    {
        std::string form;
        for (const auto& [k, v] : params)
            form += (form.empty() ? "" : "&") + k + "=" + StringUtil::urlEncode(v);
        return call("POST", "/hosting/mailpwd", form,
                    {"X-Forwarded-For: " + peer, "Content-Type: application/x-www-form-urlencoded"});
    }
    std::string storedPassword(uint32_t id = 1)
    {
        return Crypt::decrypt(text("SELECT MB_PASSWORD FROM MAILBOXES WHERE MB_ID=" + std::to_string(id)));
    }
    void setStored(const std::string& value)
    {
        const std::string stored = Crypt::encrypt(value);
        auto s = conn->prepare("UPDATE MAILBOXES SET MB_PASSWORD=:1 WHERE MB_ID=1");
        s->bindString(stored.c_str());
        s->execute();
    }
};

TEST_P(MailboxSelfService, PasswordFormAnswersEveryOutcome)
{
    const json wrong = {{"status", false}, {"error", "Invalid e-mail address and/or password"}};
    struct Case {
        const char* what;
        std::map<std::string, std::string> params;
        int status;
        json body;
        const char* setting = nullptr; // mail.api.password.enabled
    } cases[] = {
        {"switched off: refused before any parameter is read", {}, 503,
         {{"status", false}, {"error", "E-Mail password API not enabled"}}, "0"},
        {"switch set to another number", {{"old", "mailpass1"}, {"new", "fresh-pass"}, {"addr", "info@example.org"}},
         503, {{"status", false}, {"error", "E-Mail password API not enabled"}}, "2"},
        {"no current password", {{"new", "fresh-pass"}, {"addr", "info@example.org"}}, 400,
         {{"status", false}, {"error", "Invalid value for 'old'"}}},
        {"control character in the current password", {{"old", "mail\tpass1"}, {"new", "fresh-pass"},
         {"addr", "info@example.org"}}, 400, {{"status", false}, {"error", "Invalid value for 'old'"}}},
        {"new password of 223 characters", {{"old", "mailpass1"}, {"new", std::string(223, 'n')},
         {"addr", "info@example.org"}}, 400, {{"status", false}, {"error", "Invalid value for 'new'"}}},
        {"new password of 4 characters", {{"old", "mailpass1"}, {"new", "abcd"}, {"addr", "info@example.org"}}, 400,
         {{"status", false}, {"error", "Password too short (must be at least 5 characters)"}}},
        {"address the pattern refuses", {{"old", "mailpass1"}, {"new", "fresh-pass"}, {"addr", "info'--@example.org"}},
         400, {{"status", false}, {"error", "Invalid value for 'addr'"}}},
        {"no such mailbox", {{"old", "mailpass1"}, {"new", "fresh-pass"}, {"addr", "nobody@example.org"}}, 404, wrong},
        {"wrong current password", {{"old", "mailpass2"}, {"new", "fresh-pass"}, {"addr", "info@example.org"}}, 404,
         wrong},
        {"a stored password's own text as the current one", {{"old", "ct:mailpass1"}, {"new", "fresh-pass"},
         {"addr", "info@example.org"}}, 404, wrong},
    };
    int n = 0;
    std::string unknownBody, wrongBody;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QvDefaults::_defaults.clear();
        if (c.setting)
            QvDefaults::_defaults["mail.api.password.enabled"] = c.setting;
        // A peer of its own per row: no row counts toward another's block.
        Reply r = change("198.51.100." + std::to_string(++n), c.params);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.doc, c.body) << r.body;
        EXPECT_EQ(storedPassword(), "ct:mailpass1");
        if (std::string(c.what) == "no such mailbox")
            unknownBody = r.body;
        if (std::string(c.what) == "wrong current password")
            wrongBody = r.body;
    }
    // Byte for byte the same: the answer never tells which one was wrong.
    EXPECT_EQ(unknownBody, wrongBody);
    EXPECT_EQ(count("SELECT COUNT(*) FROM MAILBOXES WHERE MB_STATUS<>0"), 0u);
}

TEST_P(MailboxSelfService, ChangesThePasswordAndMarksItPending)
{
    // Five characters are enough; the agent of the mail server is not
    // connected, which does not change the answer.
    Reply r = change("198.51.100.20", {{"old", "mailpass1"}, {"new", "ab&c="}, {"addr", "info@example.org"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.doc, json({{"status", true}}));
    // Stored as the strongest form the mail server reads, never in clear.
    EXPECT_EQ(storedPassword().rfind("{SHA512-CRYPT}$6$", 0), 0u) << storedPassword();
    EXPECT_TRUE(Objects::Mailbox::checkPassword("ab&c=", storedPassword(), false));
    EXPECT_EQ(text("SELECT MB_PASSWORD FROM MAILBOXES WHERE MB_ID=1").find("ab&c="), std::string::npos);
    EXPECT_EQ(count("SELECT MB_STATUS FROM MAILBOXES WHERE MB_ID=1") & 8u, 8u);
    EXPECT_EQ(change("198.51.100.20", {{"old", "mailpass1"}, {"new", "again-1"}, {"addr", "info@example.org"}}).status,
              404);
    // A new password that looks like a stored scheme stays a password.
    ASSERT_EQ(change("198.51.100.20", {{"old", "ab&c="}, {"new", "ct:x$1$y"}, {"addr", "info@example.org"}}).status,
              200);
    EXPECT_TRUE(Objects::Mailbox::checkPassword("ct:x$1$y", text("SELECT MB_PASSWORD FROM MAILBOXES WHERE MB_ID=1"),
                                                true));
    EXPECT_FALSE(Objects::Mailbox::checkPassword("x$1$y", text("SELECT MB_PASSWORD FROM MAILBOXES WHERE MB_ID=1"),
                                                 true));
    // Another mailbox is left alone.
    addMailbox(2, "other", "ct:otherpass", 1);
    EXPECT_EQ(storedPassword(2), "ct:otherpass");
}

// The stored forms a mailbox may carry: the clear text marked "ct:",
// MD5-crypt as OpenSSL writes it, the CRAM-MD5 context the agent writes
// for the mail server, and a bare clear text.
TEST_P(MailboxSelfService, StoredFormsAcceptTheirPassword)
{
    auto md5 = testsupport::run({"openssl", "passwd", "-1", "-salt", "q1w2e3r4", "Secret-42"});
    ASSERT_EQ(md5.status, 0) << md5.out;
    std::string md5crypt = md5.out.substr(0, md5.out.find('\n'));
    ASSERT_EQ(md5crypt.rfind("$1$q1w2e3r4$", 0), 0u) << md5crypt;
    std::unique_ptr<char, decltype(&std::free)> cram(crammd5_encode("Secret-42"), &std::free);
    const std::string forms[] = {"ct:Secret-42", md5crypt, std::string("{CRAM-MD5}") + cram.get(), "Secret-42"};
    int n = 30;
    for (const std::string& stored : forms) {
        SCOPED_TRACE(stored);
        setStored(stored);
        const std::string peer = "198.51.100." + std::to_string(++n);
        EXPECT_EQ(change(peer, {{"old", "Secret-43"}, {"new", "whatever"}, {"addr", "info@example.org"}}).status, 404);
        EXPECT_EQ(change(peer, {{"old", "secret-42"}, {"new", "whatever"}, {"addr", "info@example.org"}}).status, 404);
        EXPECT_EQ(storedPassword(), stored);
        Reply ok = change(peer, {{"old", "Secret-42"}, {"new", "changed-1"}, {"addr", "info@example.org"}});
        EXPECT_EQ(ok.status, 200) << ok.body;
        // Whatever form it had, the new one is a SHA512-CRYPT hash.
        EXPECT_EQ(storedPassword().rfind("{SHA512-CRYPT}$6$", 0), 0u) << storedPassword();
        EXPECT_TRUE(Objects::Mailbox::checkPassword("changed-1", storedPassword(), false));
    }
}

TEST_P(MailboxSelfService, FailuresBlockThePeer)
{
    const std::string peer = "203.0.113.9";
    // Unknown addresses and wrong passwords count alike, although each
    // failure's transaction is rolled back.
    for (int i = 0; i < 5; ++i) {
        Reply r = change(peer, {{"old", i % 2 ? "nope-nope" : "mailpass1"},
                                {"new", "fresh-pass"},
                                {"addr", i % 2 ? "info@example.org" : "ghost@example.org"}});
        ASSERT_EQ(r.status, 404) << i << r.body;
    }
    const json blocked = {{"status", false}, {"error", "Access blocked"}};
    Reply r = change(peer, {{"old", "mailpass1"}, {"new", "fresh-pass"}, {"addr", "info@example.org"}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.doc, blocked) << r.body;
    EXPECT_EQ(storedPassword(), "ct:mailpass1");
    // The block is the password logins' own: the same peer cannot try a
    // panel login either, while another peer changes the password.
    EXPECT_EQ(count("SELECT COUNT(*) FROM IPBLOCK WHERE IB_BLOCKED=0"), 1u);
    Reply other = change("203.0.113.10", {{"old", "mailpass1"}, {"new", "fresh-pass"}, {"addr", "info@example.org"}});
    EXPECT_EQ(other.status, 200) << other.body;

    // Ten minutes on, the block is over.
    backDate("IPBLOCK", "IB_TIMEOUT", "IB_BLOCKED=0", 1);
    backDate("IPLOG", "IL_TS", "IL_EVENT=0", 16 * 60);
    AuthSession::resetIpHousekeeping();
    Reply later = change(peer, {{"old", "fresh-pass"}, {"new", "fresh-pass-2"}, {"addr", "info@example.org"}});
    EXPECT_EQ(later.status, 200) << later.body;
}

// The hashes of a change (the current password's check, the new one's) run
// while the panel's database is free for other requests: the form needs no
// login, and holding the connection and a transaction through them would
// stall every write (on SQLite, every request) for as long as they take.
TEST_P(MailboxSelfService, TheHashesRunWithTheDatabaseFreeForOthers)
{
    setStored(writelatency::slowMailHash());
    const std::chrono::milliseconds hash = writelatency::slowHashCheck();
    Reply r;
    const writelatency::Measure m = writelatency::whileRunning(
        [&] { r = change("198.51.100.40", {{"old", "wrong-1"}, {"new", "fresh-pass"}, {"addr", "info@example.org"}}); });
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(storedPassword(), writelatency::slowMailHash());
    ASSERT_GT(m.took.count(), 300) << "the stored hash was not slow";
    // Held through the check, the database would be free for hardly any of
    // it; the writes' own waits may still be long when the failure's record
    // waits for a busy disk.
    EXPECT_GE(m.took - m.waited, hash / 2)
        << m.writes << " writes waited " << m.waited.count() << " ms of " << m.took.count() << " ms (the longest "
        << m.longest.count() << " ms); one check keeps a processor busy for " << hash.count() << " ms";
}

// Anyone may post the form, so its check of the current password runs
// where the panel's other hashes do, on the hash threads at nice 19, not on
// the request's thread at its own priority, where it would take a core from
// the readers: a stored form that takes most of a second to check spends
// that time there.
TEST_P(MailboxSelfService, TheCheckRunsOnTheHashThreads)
{
    setStored(writelatency::slowMailHash());
    Reply r;
    const writelatency::TaskCpu before = writelatency::taskCpu();
    r = change("198.51.100.41", {{"old", "wrong-1"}, {"new", "fresh-pass"}, {"addr", "info@example.org"}});
    const writelatency::TaskCpu after = writelatency::taskCpu();
    EXPECT_EQ(r.status, 404) << r.body;
    const long all = after.all - before.all, hashed = after.hashThreads - before.hashThreads;
    ASSERT_GE(all, 10) << "the stored form was not slow to check";
    EXPECT_GE(hashed * 3, all * 2) << "the hash threads used " << hashed << " of " << all << " ticks";
}

// The new password's hash too: changes from a clear stored form (whose
// check is no hash) spend on the hash threads about what their new hashes
// cost when made on this thread.
TEST_P(MailboxSelfService, TheNewPasswordIsHashedOnTheHashThreads)
{
    // As many changes as new hashes take 150 ms of processor time here,
    // well above the clock ticks that the threads' times are counted in.
    int changes = 0;
    const auto start = writelatency::threadCpu();
    while (writelatency::threadCpu() - start < std::chrono::milliseconds(150) && changes < 2000) {
        Objects::Mailbox::hashPassword("fresh-pass");
        ++changes;
    }
    const auto hashes = writelatency::threadCpu() - start;
    const long hashTicks = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(hashes).count() *
                                             sysconf(_SC_CLK_TCK) / 1000);
    const writelatency::TaskCpu before = writelatency::taskCpu();
    for (int i = 0; i < changes; ++i) {
        setStored("ct:old-pass");
        const Reply r = change("198.51.100.42", {{"old", "old-pass"}, {"new", "fresh-pass"}, {"addr", "info@example.org"}});
        ASSERT_EQ(r.status, 200) << r.body;
    }
    const writelatency::TaskCpu after = writelatency::taskCpu();
    EXPECT_GE((after.hashThreads - before.hashThreads) * 2, hashTicks)
        << "the hash threads used " << after.hashThreads - before.hashThreads << " ticks of " << after.all - before.all
        << "; the new hashes cost " << hashTicks << " here";
}

// Settings of the logged-in mailbox: only a mailbox login with the
// self-service right; keys outside the self-service list refuse the
// change before anything is stored.
TEST_P(MailboxSelfService, SettingsOnlyForTheMailboxOwner)
{
    const std::string refused = "Not permitted for e-mail management.";
    testsupport::CaptureChannel log(Log::INFO);
    websessiontest::Browser panel;
    const std::string panelId = appLogin("c200", "secret", panel);
    ASSERT_FALSE(panelId.empty());
    Reply g = call("GET", "/app/mailbox?id=" + panelId, "", panel.headers());
    EXPECT_EQ(g.status, 401);
    EXPECT_EQ(detail(g), refused);
    Reply p = call("PATCH", "/app/mailbox?id=" + panelId, "{}", [&] {
        auto h = panel.headers();
        h.push_back("Content-Type: application/json");
        return h;
    }());
    EXPECT_EQ(p.status, 401);
    EXPECT_EQ(detail(p), refused);

    websessiontest::Browser owner;
    const std::string id = appLogin("info@example.org", "mailpass1", owner);
    ASSERT_FALSE(id.empty());
    auto patch = [&](const std::string& body) {
        auto h = owner.headers();
        h.push_back("Content-Type: application/json");
        return call("PATCH", "/app/mailbox?id=" + id, body, h);
    };
    const std::string before = text("SELECT MB_PASSWORD FROM MAILBOXES WHERE MB_ID=1");
    for (const char* body : {R"({"password": "fresh-pass", "quotaMax": 10})", R"({"id": 2})",
                             R"({"password": "fresh-pass", "forward": [], "description": "x"})"}) {
        SCOPED_TRACE(body);
        Reply r = patch(body);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(detail(r), "Unexpected input");
        EXPECT_EQ(text("SELECT MB_PASSWORD FROM MAILBOXES WHERE MB_ID=1"), before);
    }
    // A body of self-service keys only is applied with the mailbox's own
    // rules and marked for the mail server.
    Reply bad = patch(R"({"password": "fresh\npass"})");
    EXPECT_EQ(bad.status, 400) << bad.body;
    EXPECT_EQ(text("SELECT MB_PASSWORD FROM MAILBOXES WHERE MB_ID=1"), before);
    Reply allowed = patch(R"({"password": "fresh-pass", "greylisting": false})");
    EXPECT_EQ(allowed.status, 204) << allowed.body;
    EXPECT_TRUE(Objects::Mailbox::checkPassword("fresh-pass", text("SELECT MB_PASSWORD FROM MAILBOXES WHERE MB_ID=1"),
                                                true));
    EXPECT_EQ(count("SELECT MB_STATUS FROM MAILBOXES WHERE MB_ID=1") & 8u, 8u);

    // A session of the mailbox without the self-service right.
    router->get("/quintovale/stripped", false, HttpRouter::Handler([](HttpRequest& r) {
        struct Rights : WebSession {
            static void strip(WebSession& s) { static_cast<Rights&>(s)._permissions.clear(); }
        };
        auto* s = new WebSession(r);
        Rights::strip(*s);
        r.setSession(s);
        App::MailboxMgmt::get(r);
    }));
    Reply stripped = call("GET", "/stripped?id=" + id, "", owner.headers());
    EXPECT_EQ(stripped.status, 401);
    EXPECT_EQ(detail(stripped), refused);
    // The owner reads its settings without what only the panel's users see,
    // and never a password form.
    Reply read = call("GET", "/app/mailbox?id=" + id, "", owner.headers());
    EXPECT_EQ(read.status, 200) << read.body;
    const json data = read.doc["data"];
    EXPECT_EQ(data["name"], "info") << read.body;
    EXPECT_EQ(data["status"], "updating") << read.body;
    for (const char* hidden : {"password", "account", "id", "quotaMax", "description"})
        EXPECT_FALSE(data.contains(hidden)) << hidden;
    EXPECT_EQ(read.body.find("SHA512"), std::string::npos);
    for (const auto& [level, line] : log.got)
        EXPECT_GT(level, Log::ERR) << line;
}

QV_SESSION_BACKENDS(MailboxSelfService);

} // namespace

} // namespace mailboxselfservice_test
