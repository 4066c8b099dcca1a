// The API-key session check of every REST request, on SQLite: building an
// ApiSession for a request with a valid key (block check, key lookup by its
// stored form, effective rights, maintenance check, use counted in memory
// and written once a second, header check) against a bare point select of
// the key row by its stored form, in alternating rounds over the same pooled
// connection's database. The key table holds 2,000 keys. Reports both times and ratio = ours / reference.
#include "BenchSmoke.h"
#include "PanelBench.h"

#include "common/Crypt.h"
#include "server/Session/ApiSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kKeys = 2000;

std::string keyText(int i)
{
    std::string k = "benchkey" + std::to_string(i);
    k.resize(32, 'x');
    return k;
}

// The keys' database behind the pool, and the request with the middle key.
struct Fixture {
    testsupport::TempDir dir{"qvapikeybench"};
    std::unique_ptr<servicebench::ParsedRequest> parsed;
    HttpRequest* request = nullptr;

    Fixture()
    {
        const std::string file = dir / "bench.db";
        {
            servicebench::PanelDatabase db(file);
            DB::Connection* conn = db.conn.get();
            conn->begin();
            for (int i = 0; i < kKeys; i++) {
                const std::string stored = Crypt::encrypt(keyText(i));
                const std::string sql = "INSERT INTO APIKEYS (AK_USERID, AK_TYPE, AK_NAME, AK_KEY, AK_CRUD) VALUES (1, 0, 'k"
                    + std::to_string(i) + "', '" + stored + "', 15)";
                conn->exec(sql.c_str());
            }
            conn->commit();
        }
        DbPool::init("", file, "", "", "sqlite", "synchronous=0", servicebench::driverDir());
        parsed = std::make_unique<servicebench::ParsedRequest>(
            "GET /api/v1/customers HTTP/1.1\r\nHost: panel\r\nAuthorization: Bearer " + keyText(kKeys / 2) +
            "\r\n\r\n");
        request = parsed->request;
    }
    ~Fixture()
    {
        parsed.reset();
        DbPool::cleanup();
    }
};

bool pointSelect(DB::Connection& db, const std::string& stored)
{
    auto s = db.prepare("SELECT * FROM APIKEYS WHERE AK_KEY=:1");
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
BENCHMARK(BM_ApiKeySessionRatio)->Unit(benchmark::kMillisecond)->MinTime(benchsmoke::minTime(3.0));

} // namespace

