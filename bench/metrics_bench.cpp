// A /metrics scrape with 1,000 managed servers visible to the key's user:
// the whole request over loopback HTTP (API-key session, permission query,
// registry lookups, text) against the same permission query and a plain
// select of the servers' label columns run directly on the pooled
// connection, in alternating rounds over one SQLite database. Reports both
// times and ratio = scrape / direct SQL.
#include "BenchSmoke.h"
#include "HttpTestSupport.h"
#include "PanelBench.h"

#include "common/Crypt.h"
#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Servers/Server.h"
#include "server/WebApp/App.h"
#include "server/WebApp/Metrics.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/Configuration.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kServers = 1000;
const std::string kKey = "benchmetricsbenchmetricsbench001";

struct Fixture {
    testsupport::TempDir dir{"qvmetricsbench"};
    std::unique_ptr<httptest::Server> server;
    std::unique_ptr<HttpRouter> router;

    Fixture()
    {
        std::ofstream(dir / "qv.conf") << "http_url_prefix = /quintovale\nbase_path = " << dir.path() << "\n";
        if (!Configuration::load(dir / "qv.conf",
                {{"http_url_prefix", "", 1, false}, {"http_proxy_url", "", 1, false}, {"base_path", "", 1, false}}, false))
            throw std::runtime_error("configuration");
        const std::string file = dir / "bench.db";
        {
            servicebench::PanelDatabase db(file);
            DB::Connection* conn = db.conn.get();
            conn->begin();
            const std::string stored = Crypt::encrypt(kKey);
            conn->exec(("INSERT INTO APIKEYS (AK_USERID, AK_TYPE, AK_NAME, AK_KEY, AK_CRUD) VALUES (1, 0, 'scraper', '" +
                        stored + "', 2)").c_str());
            conn->exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES "
                       "(1, 3, 3, 0)");
            for (int i = 2; i < kServers + 2; i++) {
                const std::string id = std::to_string(i);
                conn->exec(("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID, SRV_HOSTNAME, SRV_DISTNAME, "
                            "SRV_DISTVERSION, SRV_QVVERSION, SRV_QVVERSION_EXTRA) VALUES (" + id + ", 'host-" + id +
                            "', 1, 'h" + id + ".example.net', 'Debian', '12', '3.3.0', " +
                            (i % 3 ? "NULL" : "'rc1'") + ")").c_str());
                conn->exec(("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, "
                            "CP_OBJECTTYPE, CP_OBJECTID, CP_NEG) VALUES (1, 3, 3, 2, " + id + ", 0)").c_str());
            }
            conn->commit();
        }
        DbPool::init("", file, "", "", "sqlite", "synchronous=0", servicebench::driverDir());
        server = std::make_unique<httptest::Server>();
        router = std::make_unique<HttpRouter>(nullptr);
        App::addRoutes(*router);
        server->configure = [this](HttpConnection& c) {
            c.setHeaderReadyCb([this](HttpRequest& r) { return router->preflightRoute(r); });
            c.setRequestCompleteCb([this](HttpRequest& r) { return router->completeRoute(r); });
        };
    }
    ~Fixture()
    {
        server.reset();
        Objects::Server::clearRegistry();
        DbPool::cleanup();
    }

    // One scrape on a connection of its own, as a scraper's interval
    // outlives keep-alive.
    size_t scrape()
    {
        httptest::Client c(*server);
        if (!c.send("GET /quintovale/metrics HTTP/1.1\r\nHost: panel\r\nAuthorization: Bearer " + kKey + "\r\n\r\n"))
            throw std::runtime_error("send failed");
        auto r = c.next(false, 300);
        if (!r || r->status != 200)
            throw std::runtime_error("scrape failed: " + (r ? std::to_string(r->status) + " " + r->body : "no answer"));
        return r->body.size();
    }
};

// What the answer needs, straight from the database: the visible ids and
// the label columns of those servers.
size_t direct(DB::Connection& db)
{
    size_t n = 0;
    const std::vector<uint64_t> ids = Objects::SqlParts::visibleServers(db, 1, 1);
    auto s = db.prepare("SELECT SRV_HOSTID, SRV_DISTNAME, SRV_DISTVERSION, SRV_QVVERSION, "
                        "SRV_QVVERSION_EXTRA FROM SERVERS ORDER BY SRV_HOSTID");
    s->execute();
    while (DB::Row* row = s->fetchRow())
        n += row->isNull("SRV_HOSTID") ? 0 : 1;
    return n + ids.size();
}

void BM_MetricsScrapeRatio(benchmark::State& state)
{
    // One database, server and registry for every run the library makes.
    static Fixture f;
    // The first scrape loads every server into the registry.
    const size_t bytes = f.scrape();
    uint64_t rounds = 0;
    double ours = 0, ref = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(f.scrape());
        auto t1 = Clock::now();
        {
            DB::Connection db = DbPool::getConnection();
            benchmark::DoNotOptimize(direct(db));
        }
        auto t2 = Clock::now();
        ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
        ref += std::chrono::duration<double, std::milli>(t2 - t1).count();
        rounds++;
    }
    state.counters["scrape_ms"] = ours / static_cast<double>(rounds);
    state.counters["direct_sql_ms"] = ref / static_cast<double>(rounds);
    state.counters["ratio"] = ours / ref;
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsScrapeRatio)->Unit(benchmark::kMillisecond)->MinTime(benchsmoke::minTime(3.0));

} // namespace
