// `quintovale --db-check` on a panel database of 100,000 contracts (1,000
// resellers with ten customers each; each reseller's contract tree of a
// hundred) in SQLite, against the same queries, with the values the check
// binds written in, run by the sqlite3 shell from one script. Reported: the
// median wall time of three runs of each and their ratio. Both read the
// same file from the page cache.
#include "BenchSmoke.h"
#include "BenchFigures.h"
#include "server/Maintenance/DbSchema.h"

#include "libtessel/DB/DB.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

// A thousand resellers (the smoke run: ten).
const int kResellers = benchsmoke::size(1000, 10);
// Smaller runs change only the number of resellers, so the trees keep their shape: ten resellers
// still give 10 * (1 + 10) = 110 customers besides customer 1.
constexpr int kCustomersEach = 10;
// Counts the top contract too, so a tree is one root and 99 children; 1,000 resellers give 100,000
// contracts.
constexpr int kContractsEach = 100;

// Builds the database, the configuration and the SQL script once for both sides. Members are
// initialised in declaration order, so tmp has to stay ahead of the three paths made from it.
struct Fixture {
    testsupport::TempDir tmp{"qvdbcheckbench"};
    std::string db = tmp / "panel.db";
    std::string conf = tmp / "quintovale.conf";
    std::string script = tmp / "queries.sql";

    Fixture()
    {
        // Driver and connection are local to the constructor: the connection is destroyed first,
        // then the driver, and both are gone before another process opens the database.
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> conn(driver.connect("", db.c_str(), "", "", "create"));
        DbSchema::create(driver, *conn);
        // The script grows in the same loops that insert the rows, so the ids and tree numbers
        // written into its queries match the data.
        std::ostringstream queries;
        queries << "SELECT * FROM CUSTOMERS WHERE CUST_ID=1;\n";
        // One transaction around all the inserts spares a commit per row.
        conn->begin();
        // Customer 1, then each reseller with its customers below it.
        const int customers = kResellers * (1 + kCustomersEach);
        // Nested set numbers: every customer takes two, so the root spans 1 to twice the total.
        // With 11,000 customers below it that is 2 * 11000 + 2 = 22002. As an UPDATE this needs
        // the row of customer 1 to exist already.
        conn->exec(("UPDATE CUSTOMERS SET CUST_IDLEFT=1, CUST_IDRIGHT=" + std::to_string(2 * customers + 2) +
                    ", CUST_IDLEVEL=1 WHERE CUST_ID=1")
                       .c_str());
        queries << "SELECT * FROM CUSTOMERS WHERE CUST_OWNER=1 AND CUST_ID <> 1 AND CUST_IDLEFT > 1 ORDER BY "
                   "CUST_IDLEFT;\n";
        // Each counter holds the last number handed out, hence the pre-increments below; left
        // starts at 1 because customer 1 has taken that.
        int id = 1, left = 1, contract = 0;
        for (int r = 0; r < kResellers; ++r) {
            // The right number is known before the customers are inserted. The first reseller gets
            // id 2, left 2 and right 2 + 20 + 1 = 23; its customers get ids 3 to 12 and fill 3 to
            // 22.
            const int reseller = ++id, rLeft = ++left, rRight = rLeft + 2 * kCustomersEach + 1;
            conn->exec(("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, "
                        "CUST_IDLEVEL) VALUES (" +
                        std::to_string(reseller) + ", 'R" + std::to_string(reseller) + "', 1, " +
                        std::to_string(rLeft) + ", " + std::to_string(rRight) + ", 2)")
                           .c_str());
            queries << "SELECT * FROM CUSTOMERS WHERE CUST_OWNER=" << reseller << " AND CUST_ID <> " << reseller
                    << " AND CUST_IDLEFT > " << rLeft << " ORDER BY CUST_IDLEFT;\n";
            for (int c = 0; c < kCustomersEach; ++c) {
                const int customer = ++id, cLeft = ++left;
                // Uses up the customer's right number, cLeft + 1.
                ++left;
                conn->exec(("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, "
                            "CUST_IDLEVEL) VALUES (" +
                            std::to_string(customer) + ", 'C" + std::to_string(customer) + "', " +
                            std::to_string(reseller) + ", " + std::to_string(cLeft) + ", " +
                            std::to_string(cLeft + 1) + ", 3)")
                               .c_str());
                // These customers own nobody, so the query finds no rows, but it still has to run
                // to match the check's work.
                queries << "SELECT * FROM CUSTOMERS WHERE CUST_OWNER=" << customer << " AND CUST_ID <> "
                        << customer << " AND CUST_IDLEFT > " << cLeft << " ORDER BY CUST_IDLEFT;\n";
            }
            // Steps over the reseller's right number, so that the next one starts at 24 after 23.
            ++left;
            // The reseller's contract tree: its own contract on top, the
            // others below it, each held by one of its customers.
            const int root = ++contract;
            for (int k = 0; k < kContractsEach; ++k) {
                const int hc = k == 0 ? root : ++contract;
                // Contract trees are each numbered from 1, told apart by HC_RCIDROOT. The root
                // spans 1 to 200; child k=1 gets 2 and 3, child k=99 gets 198 and 199.
                const int hcLeft = k == 0 ? 1 : 2 * k, hcRight = k == 0 ? 2 * kContractsEach : 2 * k + 1;
                // Relies on the customers' ids following their reseller's directly: k=1 gives
                // reseller + 2, k=10 wraps round to reseller + 1.
                const int holder = k == 0 ? reseller : reseller + 1 + k % kCustomersEach;
                conn->exec(("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_RCID, HC_RCIDROOT, "
                            "HC_RCIDLEFT, HC_RCIDRIGHT) VALUES (" +
                            std::to_string(hc) + ", " + std::to_string(holder) + ", 'web" + std::to_string(hc) +
                            "', " + (k == 0 ? std::string("NULL") : std::to_string(root)) + ", " +
                            std::to_string(root) + ", " + std::to_string(hcLeft) + ", " + std::to_string(hcRight) +
                            ")")
                               .c_str());
            }
        }
        conn->commit();

        // The rest of what the check asks, in its order.
        queries << "SELECT CUST_ID, CUST_CID, CUST_OWNER FROM CUSTOMERS WHERE CUST_ID <> 1 ORDER BY CUST_ID;\n"
                << "SELECT DISTINCT HC_RCIDROOT FROM HOSTINGCONTRACTS WHERE HC_RCIDROOT IS NOT NULL ORDER BY "
                   "HC_RCIDROOT;\n";
        for (int r = 0; r < kResellers; ++r) {
            // Contract ids run on without gaps, so roots are 1, 101, 201 and so on, and root + k
            // below reaches every contract of the tree.
            const int root = 1 + r * kContractsEach;
            queries << "SELECT HC_ID, HC_NAME, HC_RCIDROOT, HC_RCID, HC_RCIDLEFT, HC_RCIDRIGHT FROM HOSTINGCONTRACTS "
                       "WHERE HC_ID="
                    << root << ";\n";
            for (int k = 0; k < kContractsEach; ++k)
                queries << "SELECT HC_ID, HC_NAME, HC_RCID, HC_RCIDLEFT, HC_RCIDRIGHT FROM HOSTINGCONTRACTS WHERE "
                           "HC_RCID="
                        << root + k << " ORDER BY HC_RCIDLEFT;\n";
        }
        queries << "SELECT HC_NAME, HC_MAILSERVERID FROM HOSTINGCONTRACTS, SERVERS LEFT JOIN POP3IMAPSERVERS ON "
                   "(SRV_ID=PI_SERVERID AND PI_MANAGED=1) WHERE HC_MAILSERVERID=SRV_ID AND (PI_ID IS NULL OR "
                   "PI_FOUND=0) ORDER BY HC_NAME;\n";
        for (const char* t : {"RRD_TRAFFIC", "RRD_WEBSPACE", "RRD_NET", "RRD_MEM", "RRD_CPU", "RRD_MAIL"})
            queries << "SELECT MIN(RRD_TIMESTAMP) AS MINTS, COUNT(*) AS CNT FROM " << t << ";\n";
        queries << "SELECT sqlite_master.tbl_name AS TBLNAME, SUM(dbstat.pgsize) AS COLSIZE FROM sqlite_master INNER "
                   "JOIN dbstat ON dbstat.name = sqlite_master.name GROUP BY sqlite_master.tbl_name ORDER BY COLSIZE "
                   "DESC LIMIT 0,10;\n";
        // The temporary stream is closed at the end of the statement, so the script is complete on
        // disk before a shell reads it.
        std::ofstream(script) << queries.str();
        // The SQLite file as root made it: the command works as root.
        std::ofstream(conf) << "library_path = " << QV_DB_DRIVER_BUILD_DIR << "\nuser = root\ngroup = root\n"
                            << "db_driver = sqlite\ndb_name = " << db << "\n";
    }
};

Fixture& fixture()
{
    // Built on the first call, which the benchmark makes ahead of its timed loop.
    static Fixture f;
    return f;
}

// Wall time of one child process, including its start. A non-zero exit throws, so a failed run
// never counts as a fast one.
double seconds(const std::vector<std::string>& args)
{
    const auto start = Clock::now();
    auto r = testsupport::run(args);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (r.status != 0)
        throw std::runtime_error("failed (" + std::to_string(r.status) + "): " + r.out.substr(0, 2000));
    return s;
}

void BM_DbCheckAgainstTheSqliteShell(benchmark::State& state)
{
    Fixture& f = fixture();
    std::vector<double> check, shell;
    for (auto _ : state) {
        // The two sides take turns, so that a change in machine load touches both.
        for (int i = 0, runs = benchsmoke::size(3, 1); i < runs; ++i) {
            // The paths arrive as $0 and $1 and need no quoting of their own in the command text.
            check.push_back(seconds({"/bin/sh", "-c", std::string("\"$0\" -c \"$1\" --db-check >/dev/null 2>&1"),
                                     QUINTOVALE_BIN, f.conf}));
            shell.push_back(
                seconds({"/bin/sh", "-c", "sqlite3 \"$0\" < \"$1\" > /dev/null", f.db, f.script}));
        }
    }
    const double c = benchfigures::percentile(check, 0.5), s = benchfigures::percentile(shell, 0.5);
    state.counters["check_s"] = c;
    state.counters["sqlite3_s"] = s;
    // Above 1 the check is slower: 3 s against 2 s gives 1.5.
    state.counters["ratio"] = c / s;
    benchfigures::labelWithLoad(state);
}
// A single iteration, as the loop body repeats the runs itself; the time the library prints covers
// both sides together, so the counters are the figures to read.
BENCHMARK(BM_DbCheckAgainstTheSqliteShell)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
