// The API-key session check of every REST request, on SQLite: building an
// ApiSession for a request with a valid key (block check, key lookup by its
// stored form, effective rights, maintenance check, use counter, header
// check) against a bare point select of the key row by its stored form, in
// alternating rounds over the same pooled connection's database. The key
// table holds 2,000 keys. Reports both times and ratio = ours / reference.
#include "common/Crypt.h"
#include "server/Session/ApiSession.h"
#include "server/Maintenance/DbSchema.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Socket.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kKeys = 2000;

std::string driverDir()
{
    return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "drivers").string();
}

std::string keyText(int i)
{
    std::string k = "benchkey" + std::to_string(i);
    k.resize(32, 'x');
    return k;
}

struct Fixture {
    std::string dir;
    EventLoop loop;
    std::unique_ptr<ConnectionManager> manager;
    HttpRequest* request = nullptr;
    int peer = -1;

    Fixture()
    {
        dir = (std::filesystem::temp_directory_path() / "qvapikeybenchXXXXXX").string();
        if (!mkdtemp(dir.data()))
            throw std::runtime_error("mkdtemp failed");
        const std::string file = dir + "/bench.db";
        {
            DB::Driver driver("sqlite", driverDir().c_str());
            std::unique_ptr<DB::Connection> conn(
                driver.connect(nullptr, file.c_str(), nullptr, nullptr, "create,synchronous=0"));
            DbSchema::create(driver, *conn);
            Crypt::init(*conn);
            conn->begin();
            for (int i = 0; i < kKeys; i++) {
                const std::string stored = Crypt::encrypt(keyText(i));
                const std::string sql = "INSERT INTO APIKEYS (AK_USERID, AK_TYPE, AK_NAME, AK_KEY, AK_CRUD) VALUES (1, 0, 'k"
                    + std::to_string(i) + "', '" + stored + "', 15)";
                conn->exec(sql.c_str());
            }
            conn->commit();
        }
        DbPool::init("", file, "", "", "sqlite", "synchronous=0", driverDir());

        Socket::init(loop);
        HttpConnection::init(loop);
        manager = std::make_unique<ConnectionManager>(&loop);
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        peer = fds[1];
        auto* c = new HttpConnection(manager.get(), Socket(loop, fds[0], nullptr), nullptr);
        manager->registerConnection(c);
        c->setRequestCompleteCb([this](HttpRequest& r) {
            request = &r;
            return Http::HANDLED;
        });
        const std::string raw = "GET /api/v1/customers HTTP/1.1\r\nHost: panel\r\nAuthorization: Bearer "
            + keyText(kKeys / 2) + "\r\n\r\n";
        c->ioRead(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), false);
        if (!request)
            throw std::runtime_error("request not parsed");
    }
    ~Fixture()
    {
        DbPool::cleanup();
        std::filesystem::remove_all(dir);
    }
};

bool pointSelect(DB::Connection& db, const std::string& stored)
{
    std::unique_ptr<DB::Statement> s(db.prepare("SELECT * FROM APIKEYS WHERE AK_KEY=:1"));
    s->bindString(stored.c_str());
    s->execute();
    return s->fetchRow() != nullptr;
}

void BM_ApiKeySessionRatio(benchmark::State& state)
{
    Fixture f;
    const std::string stored = Crypt::encrypt(keyText(kKeys / 2));
    {
        ApiSession check(*f.request);
        if (check.getUserId() != 1)
            throw std::runtime_error("fixture answers wrong");
    }
    uint64_t calls = 0;
    double ours = 0, ref = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int k = 0; k < 100; k++) {
            ApiSession s(*f.request);
            benchmark::DoNotOptimize(s.getUserId());
        }
        auto t1 = Clock::now();
        {
            DB::Connection db = DbPool::getConnection();
            for (int k = 0; k < 100; k++)
                benchmark::DoNotOptimize(pointSelect(db, stored));
        }
        auto t2 = Clock::now();
        ours += std::chrono::duration<double, std::micro>(t1 - t0).count();
        ref += std::chrono::duration<double, std::micro>(t2 - t1).count();
        calls += 100;
    }
    state.counters["us_per_session"] = ours / static_cast<double>(calls);
    state.counters["select_us"] = ref / static_cast<double>(calls);
    state.counters["ratio"] = ours / ref;
}
BENCHMARK(BM_ApiKeySessionRatio)->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace

