// The statistics store on the panel's SQLite database, in this process:
// - BM_StoreOneAgentReport: what the panel's statistics handler stores of
//   one agent's minute report (processor, memory and two interfaces), the
//   clock advanced a minute per report; the time per iteration is the
//   panel's CPU per report, and "share_1000_agents" the share of one core
//   that 1,000 agents reporting every minute take (goal at most 0.05).
// - BM_YearSeriesRatio: the series of a year of daily traffic points
//   (Rrd::Traffic::getData) against the same two statements (archive choice
//   and slot read) run directly through the database interface, fetching
//   every column of every slot; "ratio" is ours over direct (goal at most
//   1.3). Both sides alternate in one benchmark so that a busy machine
//   affects both alike.
#include "PanelBench.h"

#include "server/Stats/Rrd.h"

#include "libtessel/Util/Date.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

struct Fixture {
    testsupport::TempDir dir{"qvstatsbench"};
    servicebench::PanelDatabase db{dir / "panel.db"};
    Fixture()
    {
        db.conn->exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (2, 'web1')");
        db.conn->exec("INSERT INTO INTERFACES (IF_ID, IF_SERVERID, IF_NAME) VALUES (5, 2, 'eth0'), (6, 2, 'eth1')");
        db.conn->exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME) VALUES (7, 1, 'web7')");
    }
};

void BM_StoreOneAgentReport(benchmark::State& state)
{
    Fixture f;
    DB::Connection& conn = *f.db.conn;
    int64_t t = 1767225600, n = 0;
    const auto started = Clock::now();
    for (auto _ : state) {
        t += 60;
        ++n;
        const Rrd::Sample cpu{10 * n, 2 * n, 0, 80 * n, n, 0, 0, 0, 0};
        Rrd::Rrd::update(conn, "CPU", "SERVERID", 2, t, Rrd::Rrd::COUNTER, cpu, &Rrd::Rrd::createDefaultArchives);
        for (uint64_t iface : {5u, 6u})
            Rrd::Rrd::update(conn, "NET", "INTERFACEID", iface, t, Rrd::Rrd::COUNTER,
                Rrd::Sample{1000 * n, 100 * n, std::nullopt, std::nullopt}, &Rrd::Rrd::createDefaultArchives);
        Rrd::Rrd::update(conn, "MEM", "SERVERID", 2, t, Rrd::Rrd::GAUGE, Rrd::Sample{8000, 3000 + n % 7, 100, 50},
            &Rrd::Rrd::createDefaultArchives);
    }
    // Seconds per report x 1,000 reports a minute / 60 s.
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (state.iterations() > 0)
        state.counters["share_1000_agents"] = seconds / static_cast<double>(state.iterations()) * 1000.0 / 60.0;
}
BENCHMARK(BM_StoreOneAgentReport)->Unit(benchmark::kMicrosecond);

void BM_YearSeriesRatio(benchmark::State& state)
{
    Fixture f;
    DB::Connection& conn = *f.db.conn;
    conn.exec("INSERT INTO RRA_TRAFFIC (RRA_ID, RRA_CONTRACTID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC) VALUES (70, 7, "
              "300, 96, 0, 0), (71, 7, 3600, 168, 1, 0), (72, 7, 86400, -1, 2, 0)");
    const int64_t end = 1767225600;
    conn.begin();
    for (int i = 0; i < 366; ++i) {
        const std::string sql = "INSERT INTO RRD_TRAFFIC (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1, "
                                "RRD_VALUE2, RRD_VALUE3) VALUES (72, " + std::to_string(i) + ", " +
                                std::to_string(end - 86400LL * (365 - i)) + ", " + std::to_string(1000 + i) + ", 10, " +
                                std::to_string(i) + ")";
        conn.exec(sql.c_str());
    }
    conn.commit();
    const Date to(static_cast<time_t>(end));
    Date from = to;
    from.subtractYMD(1, 0, 0);
    const Rrd::Traffic traffic;
    double ours = 0, direct = 0;
    size_t points = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        nlohmann::json series = traffic.getData(conn, from, to, 7);
        auto b = Clock::now();
        points = series["data"].size();
        benchmark::DoNotOptimize(series);
        // The same two statements, every slot fetched.
        uint64_t id = 7, span = static_cast<uint64_t>(to.toEpoch() - from.toEpoch());
        uint64_t archive = 0;
        {
            auto s = conn.prepare("SELECT RRA_ID, RRA_STEP FROM RRA_TRAFFIC WHERE "
                                  "RRA_CONTRACTID=:1 AND (RRA_SIZE = -1 OR (:2 / RRA_STEP <= "
                                  "RRA_SIZE)) ORDER BY RRA_STEP");
            s->bindUInt64(&id);
            s->bindUInt64(&span);
            s->execute();
            archive = s->fetchRow()->uint64("RRA_ID");
        }
        int64_t sum = 0;
        {
            uint64_t lo = static_cast<uint64_t>(from.toEpoch()), hi = static_cast<uint64_t>(to.toEpoch());
            auto s = conn.prepare("SELECT * FROM RRD_TRAFFIC WHERE RRD_ARCHIVEID=:1 AND "
                                  "RRD_TIMESTAMP >= :2 AND RRD_TIMESTAMP <= :3 ORDER BY "
                                  "RRD_TIMESTAMP");
            s->bindUInt64(&archive);
            s->bindUInt64(&lo);
            s->bindUInt64(&hi);
            s->execute();
            while (DB::Row* row = s->fetchRow())
                sum += row->int64("RRD_TIMESTAMP") + row->int64("RRD_VALUE1") + row->int64("RRD_VALUE2") +
                       row->int64("RRD_VALUE3");
        }
        benchmark::DoNotOptimize(sum);
        auto c = Clock::now();
        ours += std::chrono::duration<double>(b - a).count();
        direct += std::chrono::duration<double>(c - b).count();
    }
    state.counters["ratio"] = direct > 0 ? ours / direct : 0;
    state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_YearSeriesRatio)->Unit(benchmark::kMicrosecond);

} // namespace
