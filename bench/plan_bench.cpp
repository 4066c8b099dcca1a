// A hosting plan's save that reaches 1,000 contracts on SQLite, against the
// same updates written as one SQL script run by the sqlite3 program. The
// plan loses its cron jobs and gets a new web space: its row changes, its
// group withdraws the cron right, the right goes from the users of the
// contracts that take it from the plan, and every contract's configuration
// is marked as due. Figures: the save's wall time (object loaded, checked
// against its contracts and saved in one transaction), the script's, their
// ratio (goal: at most 2), and the SQL statements each runs.
//
// The statements of the save are counted where the database driver runs
// them: this program defines sqlite3_step and hands every call on to the
// library's own.
#include "BenchSmoke.h"
#include "PanelBench.h"

#include "server/Objects/Plans/Template.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {
std::atomic<uint64_t> gExecuted{0};
}

// A step of a statement that is not running yet starts one execution (the
// driver keeps prepared statements for reuse, so preparing is no measure).
extern "C" int sqlite3_step(sqlite3_stmt* stmt)
{
    using Step = int (*)(sqlite3_stmt*);
    static const Step real = reinterpret_cast<Step>(dlsym(RTLD_NEXT, "sqlite3_step"));
    if (!sqlite3_stmt_busy(stmt))
        ++gExecuted;
    return real(stmt);
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kContracts = 1000;

struct Admin : UserInfo {
    Admin()
    {
        _customerId = 1;
        _userId = 1;
        _realCustomerId = 1;
        _realUserId = 1;
        _userLanguage = "en";
        _timeZone = "Etc/UTC";
        // A managed web server the provider may use: cron jobs and web
        // space are features it may give.
        _permissions = {{3, 3}};
    }
};

struct Fixture {
    testsupport::TempDir dir{"qvplanbench"};
    std::string file = dir / "bench.db";
    servicebench::PanelDatabase db{file};
    std::unique_ptr<DB::Connection>& conn = db.conn;
    Admin admin;

    Fixture()
    {
        conn->exec("DELETE FROM SERVERS");
        conn->exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (1, 'web1')");
        conn->exec("INSERT INTO WEBSERVERS (WS_SERVERID, WS_NAME, WS_MANAGED) VALUES (1, 'apache', 1)");
        conn->exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                   "CP_OBJECTID, CP_NEG) VALUES (1, 3, 3, 2, 1, 0)");
        conn->exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (1, 0, 0)");
        conn->exec("INSERT INTO PERMISSIONGROUPS (PG_ID, PG_CUSTOMERID, PG_NAME) VALUES (1, 1, 'p')");
        conn->exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_PERMISSIONGROUPID, HP_WEBSPACE, "
                   "HP_CRONJOBS, HP_PHP, HP_MAXUSERS) VALUES (1, 'p', 1, 1, 1000, 5, 4, 5)");
        for (const char* pair : {"(1, 2, 3)", "(1, 2, 11)", "(1, 1, 1)"})
            conn->exec((std::string("INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES ") +
                        pair)
                           .c_str());
        conn->begin();
        for (int i = 1; i <= kContracts; ++i) {
            const std::string id = std::to_string(i);
            conn->exec(("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_CUSTOMERID, HC_OWNERID, HC_SERVERID, "
                        "HC_PLANID) VALUES (" + id + ", 'c" + id + "', 1, 1, 1, 1)")
                           .c_str());
            conn->exec(("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, "
                        "UP_OBJECTID) VALUES (1, 2, 11, 1, " + id + ")")
                           .c_str());
        }
        conn->commit();
    }

    // The plan back as it was before each round.
    void reset()
    {
        conn->exec("UPDATE HOSTINGPLANS SET HP_WEBSPACE=1000, HP_CRONJOBS=5 WHERE HP_ID=1");
        conn->exec("DELETE FROM GROUPPERMISSIONS WHERE GP_GROUPID=1 AND GP_MODULEID=2 AND GP_PERMISSIONID=11");
        conn->exec("INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (1, 2, 11)");
        conn->exec("DELETE FROM USERPERMISSIONS WHERE UP_MODULEID=2 AND UP_PERMISSIONID=11");
        conn->exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID) "
                   "SELECT 1, 2, 11, 1, HC_ID FROM HOSTINGCONTRACTS");
        conn->exec("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=0");
    }
};

// The same change by hand, in one transaction.
// Without syncing the file, as the benchmark's own connection writes.
const char* const kScript = "PRAGMA synchronous=OFF;\n"
                            "BEGIN;\n"
                            "UPDATE HOSTINGPLANS SET HP_CRONJOBS=0, HP_WEBSPACE=2000 WHERE HP_ID=1;\n"
                            "DELETE FROM GROUPPERMISSIONS WHERE GP_GROUPID=1 AND GP_MODULEID=2 AND GP_PERMISSIONID=11;\n"
                            "DELETE FROM USERPERMISSIONS WHERE UP_MODULEID=2 AND UP_PERMISSIONID=11 AND UP_OBJECTTYPE=1 "
                            "AND UP_OBJECTID IN (SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_PLANID=1 AND HC_CRONJOBS IS "
                            "NULL);\n"
                            "UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=COALESCE(HC_UPDATESTATUS, 0)+1 WHERE "
                            "HC_PLANID=1 AND HC_DELETED=0;\n"
                            "COMMIT;\n";
constexpr int kScriptStatements = 4;

void BM_PlanSaveReachingContracts(benchmark::State& state)
{
    Fixture f;
    const std::string script = f.dir / "change.sql";
    std::ofstream(script) << kScript;
    const std::string command = "sqlite3 " + f.file + " < " + script;
    double ours = 0, ref = 0;
    uint64_t rounds = 0, statements = 0;
    for (auto _ : state) {
        f.reset();
        const uint64_t before = gExecuted.load();
        auto t0 = Clock::now();
        {
            Objects::Template plan(*f.conn, f.admin, 1, true);
            plan.cronjobs(0);
            plan.webspace(2000);
            f.conn->begin();
            plan.save(*f.conn, f.admin);
            f.conn->commit();
        }
        auto t1 = Clock::now();
        statements += gExecuted.load() - before;
        f.reset();
        auto t2 = Clock::now();
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("sqlite3 failed");
        auto t3 = Clock::now();
        ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
        ref += std::chrono::duration<double, std::milli>(t3 - t2).count();
        ++rounds;
    }
    state.counters["ours_ms"] = ours / static_cast<double>(rounds);
    state.counters["sqlite3_ms"] = ref / static_cast<double>(rounds);
    state.counters["ratio"] = ours / ref;
    state.counters["ours_statements"] = static_cast<double>(statements) / static_cast<double>(rounds);
    state.counters["script_statements"] = kScriptStatements;
}
BENCHMARK(BM_PlanSaveReachingContracts)->Unit(benchmark::kMillisecond)->MinTime(benchsmoke::minTime(3.0));

} // namespace
