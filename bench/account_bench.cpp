// Hosting contracts on SQLite, each against the hand-written SQL that does
// the same work in one statement: loading a contract by id with its JSON
// output (with its plan; query_us is the whole contract query with its
// counters run by hand),
// saving a changed comment, and a search page over 100,000 contracts
// against the same search statement run directly. Reports both times and
// ratio = ours / reference.
#include "BenchSmoke.h"
#include "PanelBench.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
// Only the search benchmark seeds this many; loading and saving touch ids 1 to 100 by key and make
// do with 1000.
constexpr int kContracts = 100000;

// A user made without a login or a query, by filling the inherited members directly. Customer 1
// has to stay the one that Fixture's contracts and permission rows name.
struct Admin : UserInfo {
    Admin()
    {
        _customerId = 1;
        _userId = 1;
        _realCustomerId = 1;
        _realUserId = 1;
        _userLanguage = "en";
        _timeZone = "Etc/UTC";
    }
};

// The order of the members matters: db opens its file inside dir and conn refers into db, so each
// needs the one before it, and the database closes before dir goes.
struct Fixture {
    testsupport::TempDir dir{"qvaccountbench"};
    servicebench::PanelDatabase db{dir / "bench.db"};
    std::unique_ptr<DB::Connection>& conn = db.conn;
    Admin admin;

    // Needs at least 100 contracts for loading and saving, which walk ids 1 to 100 and use the
    // fetched rows without a null check.
    explicit Fixture(int contracts)
    {
        // The contracts' server replaces the installation's own.
        conn->exec("DELETE FROM SERVERS");
        conn->exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (1, 'web1')");
        conn->exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_WEBSPACE, HP_PHP) VALUES (1, 'p', 1, "
                   "1000, 4)");
        // One transaction around all the inserts: 100,000 contracts take 200,000 statements, which
        // would otherwise each commit by themselves.
        conn->begin();
        for (int i = 1; i <= contracts; ++i) {
            uint64_t id = static_cast<uint64_t>(i);
            std::string name = "c" + std::to_string(i);
            // The comments repeat every 1000 contracts and end in a literal percent sign: 7 and
            // 1007 both get "customer 7%". Read literally, the term "er 7%" is thus in 100 of
            // 100,000 comments; with the percent as a wildcard, 70 to 79 and 700 to 799 would
            // match too, 11,100 in all.
            std::string comment = "customer " + std::to_string(i % 1000) + "%";
            auto hc = conn->prepare(
                "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_COMMENT, HC_CUSTOMERID, HC_OWNERID, HC_SERVERID, "
                "HC_PLANID) VALUES (:1, :2, :3, 1, 1, 1, 1)");
            hc->bindUInt64(&id);
            hc->bindString(name.c_str());
            hc->bindString(comment.c_str());
            hc->execute();
            // The hand-written search joins on these rows with the same module, permission and
            // object type, so a contract without one would not be in its result.
            auto cp = conn->prepare(
                "INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                "CP_OBJECTID, CP_NEG) VALUES (1, 2, 0, 1, :1, 0)");
            cp->bindUInt64(&id);
            cp->execute();
        }
        conn->commit();
    }
};

// Takes summed microseconds and the operations they cover. Sums of 30,000 and 10,000 over 100
// calls give 300, 100 and a ratio of 3; above 1 the object code is the slower side.
void report(benchmark::State& state, double ours, double ref, uint64_t calls)
{
    state.counters["ours_us"] = ours / static_cast<double>(calls);
    state.counters["sql_us"] = ref / static_cast<double>(calls);
    state.counters["ratio"] = ours / ref;
}

// The contract query alone, run by hand: what loading costs in SQL (its
// counters in sub-selects) apart from building the object.
double contractQueryTime(DB::Connection& conn)
{
    // The condition is appended as text, so contractQuery() has to end where a WHERE may follow.
    const std::string sql = Objects::Account::contractQuery() + " WHERE HC_ID=:1 AND HC_DELETED=0";
    auto t0 = Clock::now();
    for (uint64_t id = 1; id <= 100; ++id) {
        auto s = conn.prepare(sql.c_str());
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        benchmark::DoNotOptimize(row->int64("HC_WEBSPACE"));
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Each pass times three runs over the same 100 ids: the bare contract query, the objects, the
// plain join. The query runs before t0, so it counts for neither side of the ratio.
void BM_AccountLoadRatio(benchmark::State& state)
{
    Fixture f(1000);
    uint64_t calls = 0;
    double ours = 0, ref = 0, query = 0;
    for (auto _ : state) {
        query += contractQueryTime(*f.conn);
        auto t0 = Clock::now();
        for (uint64_t id = 1; id <= 100; ++id) {
            Objects::Account a(*f.conn, id, "en", false);
            benchmark::DoNotOptimize(static_cast<nlohmann::json>(a).size());
        }
        auto t1 = Clock::now();
        for (uint64_t id = 1; id <= 100; ++id) {
            auto s = f.conn->prepare(
                "SELECT HOSTINGCONTRACTS.*, HOSTINGPLANS.* FROM HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON "
                "(HC_PLANID=HP_ID) WHERE HC_ID=:1 AND HC_DELETED=0");
            s->bindUInt64(&id);
            s->execute();
            DB::Row* row = s->fetchRow();
            // The contract's own value wins and the plan's stands in when it is null, which is
            // 1000 with the seeded plan.
            benchmark::DoNotOptimize(row->isNull("HC_WEBSPACE") ? row->int64("HP_WEBSPACE") : row->int64("HC_WEBSPACE"));
        }
        auto t2 = Clock::now();
        ours += std::chrono::duration<double, std::micro>(t1 - t0).count();
        ref += std::chrono::duration<double, std::micro>(t2 - t1).count();
        calls += 100;
    }
    report(state, ours, ref, calls);
    // contractQueryTime also covers 100 ids a pass, so the same divisor holds.
    state.counters["query_us"] = query / static_cast<double>(calls);
}
// minTime is evaluated while the program's statics are set up, so the smoke variable must be in
// the environment at its start. The library's own time column covers both sides together; the
// counters tell them apart.
BENCHMARK(BM_AccountLoadRatio)->Unit(benchmark::kMillisecond)->MinTime(benchsmoke::minTime(3.0));

// Both sides commit once per contract, so the ratio compares like with like there, but ours also
// includes loading the object before it is changed.
void BM_AccountSaveRatio(benchmark::State& state)
{
    Fixture f(1000);
    uint64_t calls = 0, round = 0;
    double ours = 0, ref = 0;
    for (auto _ : state) {
        ++round;
        auto t0 = Clock::now();
        for (uint64_t id = 1; id <= 100; ++id) {
            Objects::Account a(*f.conn, id, "en", false);
            // The round number keeps every save a real change: the reference leaves "plain 1"
            // behind, and the next pass writes "round 2" over it.
            a.comment("round " + std::to_string(round));
            DB::Transaction tx(*f.conn);
            a.save(*f.conn, f.admin);
            tx.commit();
        }
        auto t1 = Clock::now();
        for (uint64_t id = 1; id <= 100; ++id) {
            std::string comment = "plain " + std::to_string(round);
            DB::Transaction tx(*f.conn);
            // COALESCE lets a null status count from 0, as null plus 1 would stay null.
            auto s =
                f.conn->prepare("UPDATE HOSTINGCONTRACTS SET HC_COMMENT=:1, HC_UPDATESTATUS=COALESCE(HC_UPDATESTATUS, "
                                "0)+1 WHERE HC_ID=:2");
            s->bindString(comment.c_str());
            s->bindUInt64(&id);
            s->execute();
            // The statement ends before the commit; left to the scope's end, it would still be
            // open while tx commits.
            s.reset();
            tx.commit();
        }
        auto t2 = Clock::now();
        ours += std::chrono::duration<double, std::micro>(t1 - t0).count();
        ref += std::chrono::duration<double, std::micro>(t2 - t1).count();
        calls += 100;
    }
    report(state, ours, ref, calls);
}
BENCHMARK(BM_AccountSaveRatio)->Unit(benchmark::kMillisecond)->MinTime(benchsmoke::minTime(3.0));

void BM_AccountSearchRatio(benchmark::State& state)
{
    Fixture f(kContracts);
    const std::string term = "er 7%";
    // Checked once ahead of the timing, since a search without a result would still yield
    // plausible figures.
    if (Objects::Account::search(*f.conn, f.admin, term, 0, 5).is_null())
        throw std::runtime_error("search finds nothing");
    uint64_t calls = 0;
    double ours = 0, ref = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(Objects::Account::search(*f.conn, f.admin, term, 0, 5));
        auto t1 = Clock::now();
        {
            // The permission branch of the same search, count and page, with
            // the pattern built by hand.
            const char* perm =
                "(SELECT DISTINCT CP_OBJECTID FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=1 AND CP_MODULEID=2 AND "
                "CP_PERMISSIONID=0 AND CP_OBJECTTYPE=1 AND CP_NEG=0) PERM, HOSTINGCONTRACTS WHERE "
                "PERM.CP_OBJECTID=HC_ID AND HC_DELETED=0 AND (HC_NAME LIKE :1 OR HC_COMMENT LIKE :1)";
            const char* pattern = "%er 7\\%%";
            std::string count = std::string("SELECT COUNT(*) AS MATCHES FROM (SELECT DISTINCT HC_NAME FROM ") + perm +
                                ") T1";
            auto c = f.conn->prepare(count.c_str());
            c->bindString(pattern);
            c->execute();
            // COUNT gives one row even when nothing matches, so the row needs no check.
            benchmark::DoNotOptimize(c->fetchRow()->uint64("MATCHES"));
            std::string page = std::string("SELECT * FROM (SELECT DISTINCT HC_NAME, HC_OWNERID FROM ") + perm +
                               ") T1 ORDER BY HC_NAME LIMIT 5 OFFSET 0";
            auto p = f.conn->prepare(page.c_str());
            p->bindString(pattern);
            p->execute();
            while (DB::Row* row = p->fetchRow())
                benchmark::DoNotOptimize(row->string("HC_NAME"));
        }
        // The block has closed, so releasing both statements is part of the reference's time.
        auto t2 = Clock::now();
        ours += std::chrono::duration<double, std::micro>(t1 - t0).count();
        ref += std::chrono::duration<double, std::micro>(t2 - t1).count();
        // One call here is a whole search, count and page together, not one contract.
        calls += 1;
    }
    report(state, ours, ref, calls);
}
BENCHMARK(BM_AccountSearchRatio)->Unit(benchmark::kMillisecond)->MinTime(benchsmoke::minTime(3.0));

} // namespace
