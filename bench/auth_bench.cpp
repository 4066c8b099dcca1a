// Authentication costs:
//
// - UserInfo::hasObjectPermission on SQLite over a panel database of 1,000
//   customers with 10,000 rights rows, per call (the statement comes from
//   the connection's statement cache), against a one-table indexed lookup
//   of a customer right as the floor; once as the SQLite driver opens
//   connections, once with temporary tables kept in memory;
// - a PBKDF2 password check (300,000 iterations, as written for new
//   passwords) against Python's hashlib.pbkdf2_hmac with the same count.
//
// Each *Ratio benchmark reports both times and ratio = ours / reference.
#include "BenchSmoke.h"
#include "server/Maintenance/DbSchema.h"
#include "server/Objects/Users/PasswordHash.h"
#include "server/Objects/Users/User.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kCustomers = 1000;

std::string driverDir()
{
    return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "drivers").string();
}

struct Caller : UserInfo {
    Caller(uint32_t customer, uint32_t user)
    {
        _customerId = customer;
        _userId = user;
    }
};

// Customer c (2..1001) has group 10 on its contracts 10c..10c+4, the right
// (2,4) withdrawn on 10c+1, (2,5) on 10c+2 directly and (1,1) globally; its
// main user is 2c, its sub-user 2c+1 with (2,3) on 10c and group 10 on
// 10c+1. 5,000 group rows, 3,000 customer rows, 2,000 user rows.
struct PanelDb {
    std::string dir;
    std::unique_ptr<DB::Driver> driver;
    std::unique_ptr<DB::Connection> conn;

    PanelDb()
    {
        dir = (std::filesystem::temp_directory_path() / "qvauthbenchXXXXXX").string();
        if (!mkdtemp(dir.data()))
            throw std::runtime_error("mkdtemp failed");
        driver = std::make_unique<DB::Driver>("sqlite", driverDir().c_str());
        conn.reset(driver->connect(nullptr, (dir + "/bench.db").c_str(), nullptr, nullptr, "create,synchronous=0"));
        DbSchema::create(*driver, *conn);
        conn->begin();
        for (int p = 0; p < 3; p++) {
            std::string sql = "INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (10, 2, "
                + std::to_string(p == 0 ? 0 : p + 2) + ")";
            conn->exec(sql.c_str());
        }
        for (uint32_t c = 2; c < 2 + kCustomers; c++) {
            auto run = [&](const std::string& sql) { conn->exec(sql.c_str()); };
            const std::string cs = std::to_string(c), k = std::to_string(10 * c);
            run("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES ("
                + cs + ", 'C" + cs + "', 1, " + std::to_string(2 * c) + ", " + std::to_string(2 * c + 1) + ", 2)");
            run("INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN) VALUES (" + std::to_string(2 * c) + ", " + cs
                + ", 'main" + cs + "')");
            run("INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN) VALUES (" + std::to_string(2 * c + 1) + ", " + cs
                + ", 'sub" + cs + "')");
            for (uint32_t o = 0; o < 5; o++)
                run("INSERT INTO GROUPCUSTOMERS (GC_GROUPID, GC_CUSTOMERID, GC_OBJECTTYPE, GC_OBJECTID) VALUES (10, "
                    + cs + ", 1, " + std::to_string(10 * c + o) + ")");
            run("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                "CP_OBJECTID, CP_NEG) VALUES (" + cs + ", 2, 4, 1, " + std::to_string(10 * c + 1) + ", 1)");
            run("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                "CP_OBJECTID, CP_NEG) VALUES (" + cs + ", 2, 5, 1, " + std::to_string(10 * c + 2) + ", 0)");
            run("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (" + cs
                + ", 1, 1, 0)");
            run("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES ("
                + std::to_string(2 * c) + ", 0, 0)");
            run("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID) "
                "VALUES (" + std::to_string(2 * c + 1) + ", 2, 3, 1, " + k + ")");
            run("INSERT INTO GROUPUSERS (GU_USERID, GU_GROUPID, GU_OBJECTTYPE, GU_OBJECTID) VALUES ("
                + std::to_string(2 * c + 1) + ", 10, 1, " + std::to_string(10 * c + 1) + ")");
        }
        conn->commit();
    }
    ~PanelDb()
    {
        conn.reset();
        std::filesystem::remove_all(dir);
    }
};

// One question of a rotating mix: main user and sub-user, granted and
// refused (withdrawn right, other object, other customer's object).
bool ask(DB::Connection& db, uint64_t i)
{
    const uint32_t c = 2 + static_cast<uint32_t>((i * 7919) % kCustomers);
    switch (i % 4) {
    case 0:
        return Caller(c, 2 * c).hasObjectPermission(db, Rights::HOSTING_WEBSPACE, Permissions::OBJ_HOSTINGCONTRACT, 10 * c);
    case 1:
        return Caller(c, 2 * c).hasObjectPermission(db, Rights::HOSTING_FTP_FILES, Permissions::OBJ_HOSTINGCONTRACT, 10 * c + 1);
    case 2:
        return Caller(c, 2 * c + 1).hasObjectPermission(db, Rights::HOSTING_WEBSPACE, Permissions::OBJ_HOSTINGCONTRACT, 10 * c + 1);
    default:
        return Caller(c, 2 * c + 1).hasObjectPermission(db, Rights::HOSTING_WEBSPACE, Permissions::OBJ_HOSTINGCONTRACT, 10 * (c + 1));
    }
}

bool floorLookup(DB::Connection& db, uint64_t i)
{
    uint32_t c = 2 + static_cast<uint32_t>((i * 7919) % kCustomers), m = 2, p = 5, t = 1, o = 10 * c + 2;
    auto s = db.prepare("SELECT CP_ID FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=:1 AND "
                        "CP_MODULEID=:2 AND CP_PERMISSIONID=:3 AND CP_OBJECTTYPE=:4 AND "
                        "CP_OBJECTID=:5 AND CP_NEG=0");
    s->bindUInt32(&c);
    s->bindUInt32(&m);
    s->bindUInt32(&p);
    s->bindUInt32(&t);
    s->bindUInt32(&o);
    s->execute();
    return s->fetchRow() != nullptr;
}

// state.range(0) 1: the connection keeps SQLite's temporary tables in
// memory (the DISTINCT and UNION of the query build two of them per call).
void BM_ObjectPermissionRatio(benchmark::State& state)
{
    PanelDb db;
    if (state.range(0)) {
        auto s = db.conn->prepare_passthrough("sqlite", "PRAGMA temp_store=MEMORY", -1);
        s->execute();
    }
    // The answers of the mix, once, before timing.
    if (!ask(*db.conn, 0) || ask(*db.conn, 1) || !ask(*db.conn, 2) || ask(*db.conn, 3))
        throw std::runtime_error("fixture answers wrong");
    uint64_t i = 0, calls = 0;
    double ours = 0, ref = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int k = 0; k < 200; k++)
            benchmark::DoNotOptimize(ask(*db.conn, i++));
        auto t1 = Clock::now();
        for (int k = 0; k < 200; k++)
            benchmark::DoNotOptimize(floorLookup(*db.conn, i++));
        auto t2 = Clock::now();
        ours += std::chrono::duration<double, std::micro>(t1 - t0).count();
        ref += std::chrono::duration<double, std::micro>(t2 - t1).count();
        calls += 200;
    }
    state.counters["us_per_call"] = ours / static_cast<double>(calls);
    state.counters["floor_us_per_call"] = ref / static_cast<double>(calls);
    state.counters["ratio"] = ours / ref;
}
BENCHMARK(BM_ObjectPermissionRatio)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(benchsmoke::minTime(3.0));

// Python's time per derivation for the count, measured in one child run.
double pythonPbkdf2Seconds(unsigned iterations, int rounds)
{
    std::string cmd = "python3 -c \"import hashlib,time\nt=time.perf_counter()\nfor i in range("
        + std::to_string(rounds) + "):\n  hashlib.pbkdf2_hmac('sha1',b'correct horse',b'\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08',"
        + std::to_string(iterations) + ",16)\nprint((time.perf_counter()-t)/" + std::to_string(rounds) + ")\"";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        throw std::runtime_error("popen failed");
    double s = 0;
    if (std::fscanf(p, "%lf", &s) != 1)
        s = 0;
    pclose(p);
    if (s <= 0)
        throw std::runtime_error("python3 hashlib measurement failed");
    return s;
}

void BM_Pbkdf2CheckVsHashlib(benchmark::State& state)
{
    const unsigned iterations = 300000;
    const std::vector<unsigned char> salt{1, 2, 3, 4, 5, 6, 7, 8};
    const std::string stored = "{PBKDF2}" + PasswordHash::pbkdf2("correct horse", salt, iterations);
    int rounds = 0;
    double ours = 0, python = 0;
    // Alternating, so that both sides see the same machine load.
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool ok = Objects::User::checkPassword("correct horse", stored.c_str());
        ours += std::chrono::duration<double>(Clock::now() - t0).count();
        if (!ok)
            throw std::runtime_error("check failed");
        python += pythonPbkdf2Seconds(iterations, 1);
        rounds++;
    }
    state.counters["ms_per_check"] = 1000 * ours / rounds;
    state.counters["python_ms"] = 1000 * python / rounds;
    state.counters["ratio"] = ours / python;
}
BENCHMARK(BM_Pbkdf2CheckVsHashlib)->Unit(benchmark::kMillisecond)->Iterations(benchsmoke::iterations(10));

} // namespace
