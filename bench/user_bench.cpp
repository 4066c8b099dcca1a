// Loading a panel user with its effective rights, the work behind every
// session and every user form: the user object by id (its row with time
// zone, main-user row, contact, last login and security-key count, the
// login prefix of an additional user) and the rights tree with the
// identifiers it holds, for an additional user of an end customer in a tree
// of 1,000 customers (20 resellers below the provider) and 10,000 users, on
// a SQLite file. Reference: a bare point select of the same USERS row by
// its key on the same connection.
//
// Reports both times per call and ratio = ours / reference, and the user
// object alone. Times are the thread's CPU time: the work is CPU-bound on a
// file in the page cache, and wall time on a loaded machine mostly measures
// the other processes.
#include "BenchSmoke.h"
#include "common/Crypt.h"
#include "server/Maintenance/DbSchema.h"
#include "server/Objects/Users/User.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <ctime>

namespace {

// The calling thread's CPU time.
struct Clock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<Clock, duration>;
    static time_point now()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(duration(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec));
    }
};
constexpr uint32_t kResellers = 20;
constexpr uint32_t kPerReseller = 49;
constexpr uint32_t kUsersPerCustomer = 10;

struct Caller : UserInfo {
    Caller(uint32_t customer, uint32_t user)
    {
        _customerId = customer;
        _userId = user;
        _userLanguage = "en";
        _timeZone = "Etc/UTC";
        _cryptosalt = "benchslt";
    }
};

std::string driverDir()
{
    return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "drivers").string();
}

void run(DB::Connection& db, const std::string& sql)
{
    db.exec(sql.c_str());
}

bool pointSelect(DB::Connection& db, uint32_t id)
{
    auto s = db.prepare("SELECT * FROM USERS WHERE U_ID=:1");
    s->bindUInt32(&id);
    s->execute();
    return s->fetchRow() != nullptr;
}

// Customers 2..21 are resellers below the provider, each with its end
// customers; every customer has a contact and ten users (the first its main
// user), every end customer a contract with a rights group, a direct API
// right and staff holding the contract's rights.
void fill(DB::Connection& db, uint32_t& targetCustomer, uint32_t& targetUser)
{
    db.begin();
    run(db, "INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (1, 2, 0)");
    run(db, "INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (1, 2, 17)");
    run(db, "INSERT INTO GROUPPERMISSIONS (GP_GROUPID, GP_MODULEID, GP_PERMISSIONID) VALUES (1, 2, 14)");
    uint32_t nextCustomer = 2, nextUser = 2, left = 2;
    auto customer = [&](uint32_t owner, uint32_t level, uint32_t right) {
        const uint32_t id = nextCustomer++;
        const std::string sid = std::to_string(id);
        run(db, "INSERT INTO CONTACTS (CON_ID, CON_CUSTOMERID, CON_FIRSTNAME, CON_LASTNAME, CON_COUNTRYID) VALUES (" +
                    sid + ", " + std::to_string(owner) + ", 'Jo', 'C" + sid + "', 1)");
        run(db, "INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_OWNER_C, CUST_IDLEFT, CUST_IDRIGHT, "
                "CUST_IDLEVEL, CUST_CRYPTOSALT) VALUES (" +
                    sid + ", 'K" + sid + "', " + std::to_string(owner) + ", " + sid + ", " + std::to_string(left) +
                    ", " + std::to_string(right) + ", " + std::to_string(level) + ", 'benchslt')");
        std::string mainLogin;
        for (uint32_t u = 0; u < kUsersPerCustomer; u++) {
            const uint32_t uid = nextUser++;
            const std::string login = u == 0 ? "c" + sid : "c" + sid + "-u" + std::to_string(u);
            run(db, "INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_PASSWORD, U_CONTACTID, U_LANGUAGE, "
                    "U_TIMEZONE) VALUES (" +
                        std::to_string(uid) + ", " + sid + ", '" + login + "', '', " + sid +
                        ", 'en', (SELECT TZ_ID FROM TIMEZONES WHERE TZ_NAME='Europe/Berlin'))");
            if (u == 0)
                run(db, "INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (" +
                            std::to_string(uid) + ", 0, 0)");
            if (level == 2 && u == 3) {
                targetCustomer = id;
                targetUser = uid;
            }
        }
        return id;
    };
    for (uint32_t r = 0; r < kResellers; r++) {
        const uint32_t resellerLeft = left;
        const uint32_t resellerRight = resellerLeft + 2 * kPerReseller + 1;
        const uint32_t reseller = customer(1, 1, resellerRight);
        run(db, "INSERT INTO RESELLERS (RES_CUSTOMERID, RES_USERPREFIX) VALUES (" + std::to_string(reseller) +
                    ", '%c-')");
        left++;
        for (uint32_t c = 0; c < kPerReseller; c++) {
            const uint32_t id = customer(reseller, 2, left + 1);
            left += 2;
            const std::string sid = std::to_string(id);
            run(db, "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME) VALUES (" + sid + ", " + sid +
                        ", 'site" + sid + "')");
            for (uint32_t holder : {reseller, id})
                run(db, "INSERT INTO GROUPCUSTOMERS (GC_GROUPID, GC_CUSTOMERID, GC_OBJECTTYPE, GC_OBJECTID) VALUES (1, " +
                            std::to_string(holder) + ", 1, " + sid + ")");
            run(db, "INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (" +
                        sid + ", 1, 2, 0)");
            run(db, "INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                    "CP_OBJECTID, CP_NEG) VALUES (" +
                        sid + ", 2, 14, 1, " + sid + ", 1)");
            for (uint32_t u = 1; u < kUsersPerCustomer; u++) {
                const std::string uid = std::to_string(nextUser - kUsersPerCustomer + u);
                for (int p : {0, 17})
                    run(db, "INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, "
                            "UP_OBJECTID) VALUES (" +
                                uid + ", 2, " + std::to_string(p) + ", 1, " + sid + ")");
                run(db, "INSERT INTO LOG (LOG_LEVEL, LOG_CUSTOMERID, LOG_USERID, LOG_TIMESTAMP, LOG_MODULEID, "
                        "LOG_EVENTID, LOG_DATA) VALUES (2, " +
                            sid + ", " + uid + ", '2026-01-01 00:00:00', 1, 2, '192.0.2.1')");
            }
        }
        left++;
    }
    run(db, "UPDATE CUSTOMERS SET CUST_IDRIGHT=" + std::to_string(left) + " WHERE CUST_ID=1");
    db.commit();
}

void BM_UserWithRightsRatio(benchmark::State& state)
{
    std::string dir = (std::filesystem::temp_directory_path() / "qvuserbenchXXXXXX").string();
    if (!mkdtemp(dir.data()))
        throw std::runtime_error("mkdtemp failed");
    const std::string file = dir + "/bench.db";
    DB::Driver driver("sqlite", driverDir().c_str());
    std::unique_ptr<DB::Connection> conn(driver.connect(nullptr, file.c_str(), nullptr, nullptr, "create"));
    DbSchema::create(driver, *conn);
    Crypt::init(*conn);
    uint32_t customer = 0, user = 0;
    fill(*conn, customer, user);
    Caller caller(customer, user);
    {
        Objects::User u(*conn, static_cast<unsigned long>(user), "en");
        const auto [tree, held] = u.getPermissions(*conn, caller);
        if (u.getPrefix().empty() || held.size() != 2 || tree.empty())
            state.SkipWithError(("unexpected user or rights: " + held.dump()).c_str());
        if (std::getenv("QV_BENCH_SHOW"))
            fprintf(stderr, "%s\n%s\n%s\n", static_cast<nlohmann::json>(u).dump().c_str(), tree.dump().c_str(),
                    held.dump().c_str());
    }
    uint64_t calls = 0;
    double ours = 0, objectOnly = 0, ref = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int k = 0; k < 200; k++) {
            Objects::User u(*conn, static_cast<unsigned long>(user), "en");
            benchmark::DoNotOptimize(u.getPermissions(*conn, caller));
        }
        auto t1 = Clock::now();
        for (int k = 0; k < 200; k++) {
            Objects::User u(*conn, static_cast<unsigned long>(user), "en");
            benchmark::DoNotOptimize(u.getId());
        }
        auto t2 = Clock::now();
        for (int k = 0; k < 200; k++)
            benchmark::DoNotOptimize(pointSelect(*conn, user));
        auto t3 = Clock::now();
        ours += std::chrono::duration<double, std::micro>(t1 - t0).count();
        objectOnly += std::chrono::duration<double, std::micro>(t2 - t1).count();
        ref += std::chrono::duration<double, std::micro>(t3 - t2).count();
        calls += 200;
    }
    conn.reset();
    std::filesystem::remove_all(dir);
    if (calls == 0)
        return;
    state.counters["us_per_call"] = ours / static_cast<double>(calls);
    state.counters["user_only_us"] = objectOnly / static_cast<double>(calls);
    state.counters["point_select_us"] = ref / static_cast<double>(calls);
    state.counters["ratio"] = ours / ref;
}
BENCHMARK(BM_UserWithRightsRatio)->Unit(benchmark::kMillisecond)->MinTime(benchsmoke::minTime(3.0));

} // namespace
