// The hot path of every browser request: a WebSession loaded from the
// session id and the cookie "id" of a real parsed HTTP request (id record
// decrypted, User-Agent digest, the session, user and contact queries, the
// rights query of a panel user and the last-access UPDATE, on a pooled
// SQLite connection), against a bare point select of the same SESSIONS row
// by its key on the same connection.
//
// Reports both times per call and ratio = ours / reference; arg 0 runs the
// database in the driver's default journal mode (TRUNCATE), arg 1 in WAL.
#include "BenchSmoke.h"
#include "server/Maintenance/DbSchema.h"
#include "server/Session/WebSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Util/Date.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSessions = 1000;
// Row i stores kCookie + i, so each session has its own cookie; the request below must send the
// value of the target's row.
constexpr uint32_t kCookie = 0x1234abcd;
// Goes both into the id record's digest and into the request's User-Agent header; the two must
// stay the same text.
const char kAgent[] = "Mozilla/5.0 (X11; Linux x86_64) BenchBrowser/1.0";

std::string driverDir()
{
    // Two levels up from the executable: /build/bench/x gives /build/drivers.
    return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "drivers").string();
}

bool pointSelect(DB::Connection& db, uint32_t id)
{
    // Prepared anew on each call, so the reference time includes the preparation as well as the
    // fetch.
    auto s = db.prepare(
        "SELECT S_CUSTOMERID, S_USERTYPE, S_USERID, S_LOGINTIME, S_TIMESTAMP, S_IP, S_LANGUAGE, S_TIMEZONE, S_FLAGS, "
        "S_COOKIE, S_UUID FROM SESSIONS WHERE S_ID=:1");
    s->bindUInt32(&id);
    s->execute();
    return s->fetchRow() != nullptr;
}

// Fills a new database, then sends one request through a socket pair. The measurement runs inside
// that request's completion callback, because WebSession is built from a parsed HttpRequest.
void BM_SessionLoadRatio(benchmark::State& state)
{
    std::string dir = (std::filesystem::temp_directory_path() / "qvwsbenchXXXXXX").string();
    // mkdtemp replaces the X's in place, so from here on dir holds the real name.
    if (!mkdtemp(dir.data()))
        throw std::runtime_error("mkdtemp failed");
    const std::string file = dir + "/bench.db";
    std::string idText;
    const uint32_t target = kSessions / 2;
    {
        // The filling connection lives only in this block and is gone before the pool opens the
        // same file; idText is what outlasts it.
        DB::Driver driver("sqlite", driverDir().c_str());
        std::unique_ptr<DB::Connection> conn(driver.connect(nullptr, file.c_str(), nullptr, nullptr, "create"));
        DbSchema::create(driver, *conn);
        // The function runs anew for each argument, each time on a new database: the salt is
        // reset, then loaded from this one, before an id is encoded with it.
        WebSession::resetSessionSalt();
        const std::string salt = WebSession::loadSessionSalt(*conn);
        Date now;
        conn->begin();
        // :2 serves both the login time and the last access, so five binds, in placeholder order,
        // fill the row.
        const char* insert =
            "INSERT INTO SESSIONS (S_ID, S_FREE, S_CUSTOMERID, S_USERTYPE, S_USERID, S_LOGINTIME, S_TIMESTAMP, "
            "S_RANDOM, S_COOKIE, S_LANGUAGE, S_IP, S_UUID, S_TIMEZONE) VALUES (:1, 0, 1, 0, 1, :2, :2, :3, :4, 'en', "
            "'192.0.2.1', :5, (SELECT TZ_ID FROM TIMEZONES WHERE TZ_NAME='Europe/Berlin'))";
        for (uint32_t i = 1; i <= kSessions; i++) {
            auto s = conn->prepare(insert);
            // The remainder stays below 65535 and so fits the record's 16-bit field: row 500 gets
            // 3959500 % 65535 = 27400.
            uint32_t random = (i * 7919) % 65535, cookie = kCookie + i;
            const std::string uuid = UUIDv4().str();
            s->bindUInt32(&i);
            s->bindDateTime(now);
            s->bindUInt32(&random);
            s->bindUInt32(&cookie);
            s->bindString(uuid.c_str());
            s->execute();
            // The record must carry the same random number as the row just inserted.
            if (i == target) {
                WebSession::IdRecord r;
                r.sessionId = i;
                r.agentDigest = WebSession::agentDigest(kAgent);
                r.loginTime = static_cast<uint32_t>(time(nullptr));
                r.random = static_cast<uint16_t>(random);
                idText = WebSession::encodeId(r, salt);
            }
        }
        conn->commit();
    }
    const bool wal = state.range(0) != 0;
    DbPool::init("", file, "", "", "sqlite", wal ? "journal_mode=WAL" : "", driverDir());

    EventLoop loop;
    Socket::init(loop);
    HttpConnection::init(loop);
    ConnectionManager manager(&loop);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    auto* c = new HttpConnection(&manager, Socket(loop, fds[1], nullptr), nullptr);
    manager.registerConnection(c);

    bool ran = false;
    uint64_t calls = 0;
    double ours = 0, ref = 0;
    std::string failure;
    // Exceptions are kept in `failure` rather than thrown through the event loop, and `ran` is set
    // first so that the wait below ends either way.
    c->setRequestCompleteCb([&](HttpRequest& r) {
        ran = true;
        try {
            {
                // Checked once, untimed: a wrong session would otherwise be measured unnoticed.
                WebSession check(r);
                if (check.getUserId() != 1 || check.getSessionId() != target)
                    throw std::runtime_error("wrong session loaded");
            }
            for (auto _ : state) {
                auto t0 = Clock::now();
                // 200 calls between two clock readings make the cost of reading the clock
                // negligible; each session's destruction is timed too.
                for (int k = 0; k < 200; k++) {
                    WebSession s(r);
                    benchmark::DoNotOptimize(s.getUserId());
                }
                auto t1 = Clock::now();
                {
                    // Fetching the connection falls within the reference time, but once per 200
                    // selects.
                    DB::Connection db = DbPool::getConnection();
                    for (int k = 0; k < 200; k++)
                        benchmark::DoNotOptimize(pointSelect(db, target));
                }
                auto t2 = Clock::now();
                ours += std::chrono::duration<double, std::micro>(t1 - t0).count();
                ref += std::chrono::duration<double, std::micro>(t2 - t1).count();
                calls += 200;
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
        return Http::HANDLED;
    });
    const std::string request = "GET /app/x?id=" + idText + " HTTP/1.1\r\nHost: panel\r\nUser-Agent: " + kAgent +
                                "\r\nCookie: id=" + [] {
                                    // Eight hex digits and the terminating zero: 0x1234abcd + 500
                                    // is sent as "1234adc1".
                                    char b[9];
                                    snprintf(b, sizeof b, "%08x", kCookie + target);
                                    return std::string(b);
                                }() + "\r\n\r\n";
    if (::send(fds[0], request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("send failed");
    // Wakes the loop every 10 ms, so that the deadline is checked even when no request completes.
    EventWatcherTimer* tick = loop.watchTimer(0.01, [](int) {}, true, true);
    auto end = Clock::now() + std::chrono::seconds(600);
    while (!ran && Clock::now() < end)
        loop.run();
    delete tick;
    ::close(fds[0]);
    // The pool is closed before its database file is removed.
    DbPool::cleanup();
    std::filesystem::remove_all(dir);
    if (!failure.empty())
        state.SkipWithError(failure.c_str());
    // Nothing was timed if the check failed or the deadline passed; this also avoids dividing by
    // zero.
    if (calls == 0)
        return;
    state.counters["us_per_call"] = ours / static_cast<double>(calls);
    state.counters["point_select_us"] = ref / static_cast<double>(calls);
    // Both sums cover the same number of calls, so their quotient is that of the means: 20000 us
    // against 4000 us over 400 calls is 50 / 10 = 5.
    state.counters["ratio"] = ours / ref;
}
BENCHMARK(BM_SessionLoadRatio)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(benchsmoke::minTime(3.0));

} // namespace
