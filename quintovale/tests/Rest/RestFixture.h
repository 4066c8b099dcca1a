#pragma once
// The REST API over real HTTP on loopback with its routes as the panel
// installs them, API keys and an OAuth token in the panel database on
// SQLite and MariaDB. The panel fixture's customer tree and users log in
// with these keys:
//   admin    (user 1, customer 1, the provider)
//   reseller (user 2, customer 2 "R100")
//   c200     (user 4, main user of customer 3 "C200", below R100)
//   staff    (user 5 "c200staff", a sub-user of C200 with (1,1) only)
//   c400     (user 7, main user of customer 5 "C400", below the provider)
//   readOnly (user 4 with the read bit only), oauth (user 4, an OAuth token)

#include "HttpExchange.h"
#include "WebSessionFixture.h"

#include "TestSupport.h"

#include "server/Objects/Servers/Server.h"
#include "server/Rest/RestApi1.h"

#include "common/Crypt.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"

#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/StringUtil.h"

#include "qvcp_helpers/QvcpTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace resttest {

using nlohmann::json;

using Reply = httptest::JsonReply;

// 32 characters each.
#ifdef PANEL_TEST_DRIVERS
// The configuration items of an installation that the panel's facts and
// its bill of materials read (the build's driver modules and resources),
// loaded from a file in dir for the backend of the test ("SQLite" or
// "MariaDB"); the resources from another directory when one is given.
inline bool loadInstallationConfig(const testsupport::TempDir& dir, const std::string& backend,
                                   const std::string& resources = PANEL_TEST_RESOURCES)
{
    const std::string file = dir.file("panel.conf");
    std::ofstream(file) << "http_url_prefix = /quintovale\ndb_driver = " << (backend == "MariaDB" ? "mysql" : "sqlite")
                        << "\nlibrary_path = " PANEL_TEST_DRIVERS "\nbase_path = /\nresource_path = " << resources
                        << "\n";
    return Configuration::load(file,
        {{"http_url_prefix", "/panel", 1, false}, {"db_driver", "sqlite", 1, false},
         {"library_path", "/usr/lib/quintovale", 1, false}, {"base_path", "", 1, false},
         {"resource_path", "/usr/share/quintovale", 1, false}},
        false);
}
#endif

inline const std::string kAdminKey = "adminadminadminadminadminadmin01";
inline const std::string kResellerKey = "resellerresellerresellerreseller";
inline const std::string kC200Key = "c200c200c200c200c200c200c200c200";
inline const std::string kStaffKey = "staffstaffstaffstaffstaffstaff01";
inline const std::string kC400Key = "c400c400c400c400c400c400c400c400";
inline const std::string kReadOnlyKey = "readreadreadreadreadreadreadread";
inline const std::string kOAuthToken = "oauthoauthoauthoauthoauthoauth01";

class RestApi : public websessiontest::WebDb {
protected:
    void SetUp() override
    {
        WebDb::SetUp();
        configureUrlPrefix(dir);
        addKey(1, 0, "admin-key", kAdminKey, 15);
        addKey(2, 0, "reseller-key", kResellerKey, 15);
        addKey(4, 0, "c200-key", kC200Key, 15);
        addKey(5, 0, "staff-key", kStaffKey, 15);
        addKey(7, 0, "c400-key", kC400Key, 15);
        addKey(4, 0, "read-key", kReadOnlyKey, 2);
        addKey(4, 1, "oauth-token", kOAuthToken, 15);
        for (auto [customer, right] :
             std::initializer_list<std::pair<int, Permissions::Pair>>{{2, Rights::PANEL_API},
                                                                      {2, Rights::PANEL_EVENT_LOG},
                                                                      {2, Rights::PANEL_USERS},
                                                                      {2, Rights::PANEL_CUSTOMERS},
                                                                      {3, Rights::PANEL_EVENT_LOG},
                                                                      {3, Rights::PANEL_USERS},
                                                                      {5, Rights::PANEL_API},
                                                                      {5, Rights::PANEL_EVENT_LOG},
                                                                      {5, Rights::PANEL_USERS}})
            grant(customer, right);
        // C200's sub-user may use the API, and no more than (1,1).
        exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (5, 1, 2)");

        router = std::make_unique<HttpRouter>(nullptr);
        qvcpRouter = std::make_unique<QvcpRouter>(nullptr, nullptr);
        RestApi1::addRoutes(*router, *qvcpRouter, nullptr, nullptr);
        server->configure = [this](HttpConnection& c) {
            c.setHeaderReadyCb([this](HttpRequest& r) { return router->preflightRoute(r); });
            c.setRequestCompleteCb([this](HttpRequest& r) { return router->completeRoute(r); });
        };
    }

    void addKey(uint32_t user, uint32_t type, const std::string& name, const std::string& key, uint32_t crud)
    {
        const std::string stored = Crypt::encrypt(key);
        auto s = conn->prepare(
            "INSERT INTO APIKEYS (AK_USERID, AK_TYPE, AK_NAME, AK_KEY, AK_CRUD) VALUES (:1, :2, :3, :4, :5)");
        s->bindUInt32(&user);
        s->bindUInt32(&type);
        s->bindString(name.c_str());
        s->bindString(stored.c_str());
        s->bindUInt32(&crud);
        s->execute();
    }

    void grant(int customer, Permissions::Pair right)
    {
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (" +
             std::to_string(customer) + ", " + std::to_string(right.module()) + ", " +
             std::to_string(right.permission()) + ", 0)");
    }

    // One request with an API key (none when key is empty); path below
    // "/quintovale/api/v1".
    Reply call(const std::string& key, const std::string& method, const std::string& path,
               const std::optional<json>& body = std::nullopt, const std::vector<std::string>& extra = {})
    {
        return httptest::exchange(*server, requestText(key, method, path, body, extra));
    }
    // The request call() sends, for a test that sends it its own way.
    static std::string requestText(const std::string& key, const std::string& method, const std::string& path,
                                   const std::optional<json>& body = std::nullopt,
                                   const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> headers;
        if (!key.empty())
            headers.push_back("Authorization: Bearer " + key);
        headers.insert(headers.end(), extra.begin(), extra.end());
        const std::string text = body ? body->dump() : "";
        return httptest::jsonRequest(method, "/quintovale/api/v1" + path, "test", headers,
                                     body ? httptest::bodyHeaders(text, "application/json") : "", text);
    }
    Reply get(const std::string& key, const std::string& path) { return call(key, "GET", path); }

    // Requests sent at once as the panel's workers run them: each over its
    // own connection to a server of its own, handled on a thread of its own
    // with a database connection of the pool. The answers in the order of
    // the calls; a request not answered within a minute reads status 0.
    struct Call {
        std::string key, method, path;
        std::optional<json> body;
    };
    std::vector<Reply> callAtOnce(const std::vector<Call>& calls)
    {
        // Made here: a server's making resets the process-wide settings
        // that the session server set, which are set again below.
        std::vector<std::unique_ptr<httptest::Server>> servers;
        for (size_t i = 0; i < calls.size(); ++i) {
            servers.push_back(std::make_unique<httptest::Server>(EventLoop::Kind::Own));
            servers.back()->configure = server->configure;
        }
        HttpConnection::setProxyIpHeader("x-forwarded-for");
        HttpConnection::setProxyIpFrom("127.0.0.1");
        std::vector<Reply> replies(calls.size());
        std::atomic<size_t> ready{0};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < calls.size(); ++i)
            threads.emplace_back([&, i] {
                const Call& c = calls[i];
                std::vector<std::string> headers{"Authorization: Bearer " + c.key};
                const std::string text = c.body ? c.body->dump() : "";
                const std::string request = httptest::jsonRequest(
                    c.method, "/quintovale/api/v1" + c.path, "test", headers,
                    c.body ? httptest::bodyHeaders(text, "application/json") : "", text);
                ready++;
                while (ready < calls.size())
                    std::this_thread::yield();
                replies[i] = httptest::exchange(*servers[i], request, 60.0);
            });
        for (std::thread& t : threads)
            t.join();
        servers.clear();
        HttpConnection::setProxyIpHeader("x-forwarded-for");
        HttpConnection::setProxyIpFrom("127.0.0.1");
        return replies;
    }

    // Whether requests hold the database across slow work (a key made, a
    // password hashed): each maker sends its calls one after the other over
    // a server of its own, as the panel's workers run them, while a prober
    // thread keeps running a one-row write transaction on a connection of
    // the pool. For each call its answer and the share of the prober's own
    // rate (measured alone just before, in the same run) that it kept while
    // the call ran. A request that holds SQLite's one connection, or with
    // three makers all three of MariaDB's pooled connections, across its
    // slow work leaves the prober next to nothing; one that does the slow
    // work first, with no connection, leaves it most of its rate. A share of
    // rates of the same run, so that a loaded machine slows both sides.
    //
    // The makers to run: one on SQLite, where a second maker's wait for the
    // one connection would let the prober's writes in between and hide a
    // request that holds it; on MariaDB three, to take every pooled one.
    size_t parallelMakers() const { return GetParam() == "MariaDB" ? 3 : 1; }
    struct Beside {
        Reply reply;
        double keptShare = 0;
    };
    std::vector<Beside> writesBeside(const std::vector<std::vector<Call>>& makers)
    {
        using Clock = std::chrono::steady_clock;
        using Span = std::pair<Clock::time_point, Clock::time_point>;
        exec("CREATE TABLE WRITEPROBE (N INTEGER NOT NULL)");
        exec("INSERT INTO WRITEPROBE (N) VALUES (0)");
        std::vector<std::unique_ptr<httptest::Server>> servers;
        for (size_t i = 0; i < makers.size(); ++i) {
            servers.push_back(std::make_unique<httptest::Server>(EventLoop::Kind::Own));
            servers.back()->configure = server->configure;
        }
        HttpConnection::setProxyIpHeader("x-forwarded-for");
        HttpConnection::setProxyIpFrom("127.0.0.1");
        std::vector<std::vector<std::pair<Reply, Span>>> made(makers.size());
        std::vector<Span> writes;
        std::atomic<bool> done{false};
        std::atomic<int> writeFailures{0};
        std::string whyFailed;
        auto writeOnce = [&] {
            const Clock::time_point start = Clock::now();
            try {
                DB::Connection c = DbPool::getConnection();
                DB::Transaction tx(c);
                c.prepare("UPDATE WRITEPROBE SET N=N+1")->execute();
                tx.commit();
            } catch (const std::exception& e) {
                if (writeFailures++ == 0)
                    whyFailed = e.what();
                return;
            }
            writes.emplace_back(start, Clock::now());
        };
        const Clock::time_point aloneFrom = Clock::now();
        for (int i = 0; i < 200; ++i)
            writeOnce();
        const double aloneRate =
            static_cast<double>(writes.size()) / std::chrono::duration<double>(Clock::now() - aloneFrom).count();
        const size_t alone = writes.size();
        std::thread prober([&] {
            while (!done)
                writeOnce();
        });
        std::vector<std::thread> threads;
        for (size_t i = 0; i < makers.size(); ++i)
            threads.emplace_back([&, i] {
                for (const Call& c : makers[i]) {
                    const Clock::time_point start = Clock::now();
                    // Slow work on the panel's nice-19 threads: on a busy
                    // machine one call took about a hundred seconds.
                    Reply r = httptest::exchange(*servers[i], requestText(c.key, c.method, c.path, c.body), 300.0);
                    made[i].emplace_back(std::move(r), Span{start, Clock::now()});
                }
            });
        for (std::thread& t : threads)
            t.join();
        done = true;
        prober.join();
        // Alone again afterwards: a machine whose load rose meanwhile slows
        // the prober by itself, and the lower of the two rates is the one
        // the calls are measured against.
        const size_t beside = writes.size();
        const Clock::time_point againFrom = Clock::now();
        for (int i = 0; i < 200; ++i)
            writeOnce();
        const double againRate =
            static_cast<double>(writes.size() - beside) / std::chrono::duration<double>(Clock::now() - againFrom).count();
        const double soloRate = std::min(aloneRate, againRate);
        servers.clear();
        HttpConnection::setProxyIpHeader("x-forwarded-for");
        HttpConnection::setProxyIpFrom("127.0.0.1");
        EXPECT_EQ(writeFailures.load(), 0) << "the first said: " << whyFailed;
        // Every write the prober counted is in the row, once.
        EXPECT_EQ(text("SELECT N FROM WRITEPROBE"), std::to_string(writes.size()));
        std::vector<Beside> out;
        for (auto& calls : made)
            for (auto& [reply, span] : calls) {
                Beside b;
                b.reply = std::move(reply);
                const auto inside = std::count_if(writes.begin() + static_cast<std::ptrdiff_t>(alone),
                                                  writes.begin() + static_cast<std::ptrdiff_t>(beside),
                                                  [&](const Span& w) { return w.first >= span.first && w.second <= span.second; });
                const double seconds = std::chrono::duration<double>(span.second - span.first).count();
                b.keptShare = seconds > 0 ? static_cast<double>(inside) / (soloRate * seconds) : 0;
                out.push_back(std::move(b));
            }
        return out;
    }
    // The median share the prober kept beside the calls: at least 0.2 on
    // SQLite (a request that holds the one connection across its slow work
    // leaves it about 0.01; one that does not kept 0.37 on two cores busy
    // with the rest of the suite, where the hash and the prober share a
    // core); at least 0.1 on MariaDB, where the prober gets
    // in between a maker's requests even when they hold their connections
    // across the slow work: made inside the transaction, a key left it
    // 0.01, a reset code's hash 0.04, a bcrypt hash 0.17 (too close to tell
    // there); made ahead, 0.25 to 0.9 as the machine's load goes. The shares
    // are printed either way.
    void expectWritesThrough(const std::vector<Beside>& calls, const std::string& slowWork)
    {
        const double least = GetParam() == "MariaDB" ? 0.1 : 0.2;
        std::vector<double> shares;
        std::string text;
        for (const Beside& b : calls) {
            shares.push_back(b.keptShare);
            text += std::to_string(b.keptShare).substr(0, 5) + " ";
        }
        std::cout << "share of the prober's writes kept beside " << slowWork << ": " << text << "\n";
        ASSERT_FALSE(shares.empty());
        std::sort(shares.begin(), shares.end());
        EXPECT_GE(shares[shares.size() / 2], least) << "writes held back by " << slowWork << ": " << text;
    }

    static std::string q(const std::vector<std::pair<std::string, std::string>>& params)
    {
        std::string s;
        for (const auto& [k, v] : params)
            s += (s.empty() ? "?" : "&") + k + "=" + StringUtil::urlEncode(v);
        return s;
    }

    std::string text(const std::string& sql)
    {
        auto s = conn->prepare(sql.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        return row && !row->isNull(static_cast<unsigned short>(0)) ? row->string(static_cast<unsigned short>(0)) : "";
    }

    // No stored credential anywhere in an answer: the password hash of the
    // fixture's users, any API key, any stored (encrypted) key text.
    void expectNoCredential(const Reply& r)
    {
        const std::string hash = text("SELECT U_PASSWORD FROM USERS WHERE U_ID=4");
        ASSERT_FALSE(hash.empty());
        EXPECT_EQ(r.body.find(hash.substr(0, 30)), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("{PBKDF2}"), std::string::npos) << r.body;
        for (const std::string& k : {kAdminKey, kResellerKey, kC200Key, kStaffKey, kC400Key, kReadOnlyKey, kOAuthToken})
            EXPECT_EQ(r.body.find(k), std::string::npos) << r.body;
        auto s = conn->prepare("SELECT AK_KEY FROM APIKEYS");
        s->execute();
        while (DB::Row* row = s->fetchRow())
            EXPECT_EQ(r.body.find(row->string("AK_KEY")), std::string::npos) << r.body;
        s.reset();
        // Every stored secret of users, mailboxes and databases, as stored
        // (short values could occur in any text by chance).
        for (const char* sql : {"SELECT U_PASSWORD AS SECRET FROM USERS", "SELECT U_OTPSECRET AS SECRET FROM USERS",
                                "SELECT MB_PASSWORD AS SECRET FROM MAILBOXES", "SELECT DB_PASSWORD AS SECRET FROM DBS"}) {
            auto st = conn->prepare(sql);
            st->execute();
            while (DB::Row* row = st->fetchRow()) {
                const std::string secret = row->isNull("SECRET") ? "" : row->string("SECRET");
                if (secret.size() >= 12) {
                    EXPECT_EQ(r.body.find(secret), std::string::npos) << sql << " " << r.body;
                }
            }
        }
    }

    testsupport::TempDir dir;
    std::unique_ptr<HttpRouter> router;
    std::unique_ptr<QvcpRouter> qvcpRouter;
};

// With no server known at the start, and server 1's agent on a live
// connection once connectAgent() is called: what the panel sends it.
class RestAgentApi : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        Objects::Server::clearRegistry();
    }
    void TearDown() override
    {
        if (agent)
            Objects::Server::disconnect(agent->conn);
        agent.reset();
        Objects::Server::clearRegistry();
        RestApi::TearDown();
    }

    void connectAgent()
    {
        agent = std::make_unique<qvcptest::LiveConnection>();
        Objects::Server::get(*conn, 1, "en")->connected(*conn, agent->conn, json::object());
    }
    // The next packet of that command the agent received, skipping others;
    // none when nothing more arrives within ten seconds.
    std::optional<qvcptest::WirePacket> nextPacket(const std::string& cmd)
    {
        for (;;) {
            auto got = agent->answers(1, 10.0);
            if (got.empty())
                return std::nullopt;
            if (got[0].cmd == cmd)
                return got[0];
        }
    }
    // The data of that packet; null when none.
    json nextCommand(const std::string& cmd)
    {
        const auto packet = nextPacket(cmd);
        return packet ? json::parse(packet->data) : json();
    }

    std::unique_ptr<qvcptest::LiveConnection> agent;
};

} // namespace resttest
