// The procedural database interface against raw sqlite3 calls on the same
// file settings: a warm point select (a cache hit on the interface's side,
// a kept statement on the raw side) and an autocommit insert. The ratio of
// each pair is the figure; the interface should add well under a
// microsecond per cached select.
//
// Two rows run both sides in alternating rounds within one benchmark and
// print their ratio as a counter, so that a busy machine affects both alike:
// - BM_CachedSelectRatio: the cached point select through the interface
//   against raw sqlite3; "ratio" is raw time / interface time (throughput of
//   ours over the reference, goal at least 0.9).
// - BM_LargeCacheSelectRatio: the same select on a connection that first
//   prepared 10,000 distinct statement texts, against a connection that
//   prepared only this one; "ratio" is large / small time (goal at most
//   1.2), "cached" the statements the large connection keeps and "held_KiB"
//   the heap they hold.
//
// The same two on MariaDB, through the interface and through raw
// Connector/C prepared statements, against a private server that the
// benchmark starts with the tests' fixture script (or the server described
// by the state file in QV_BENCH_MARIADB_STATE). Without a server those
// benchmarks are skipped.
#include "libtessel/DB/db.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mariadb/mysql.h>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kRows = 10000;
const char* const kOptions = "journal_mode=WAL,synchronous=1,create";

// The driver modules sit next to the benchmark's directory in the build tree.
std::string driverDir()
{
    return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "drivers").string();
}

std::string tempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvdbbenchXXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

void run(DB_CONN* conn, const std::string& sql)
{
    DB_STMT* s = db_prepare(conn, sql.c_str());
    if (!s || db_execute(s) != 0)
        throw std::runtime_error(sql + ": " + (db_error(conn) ? db_error(conn) : "?"));
    db_finish(s);
}

// kRows rows "value <id>" in one transaction, so that the selects find them.
void fillRows(DB_CONN* conn, const std::string& table)
{
    std::string sql = "INSERT INTO " + table + " (id, v) VALUES (:1, :2)";
    run(conn, "BEGIN");
    for (int32_t i = 1; i <= kRows; i++) {
        std::string v = "value " + std::to_string(i);
        DB_STMT* s = db_prepare(conn, sql.c_str());
        if (!s || db_param_add_int32(s, &i) || db_param_add_string(s, v.c_str()) || db_execute(s))
            throw std::runtime_error(std::string("insert: ") + (db_error(conn) ? db_error(conn) : "?"));
        db_finish(s);
    }
    run(conn, "COMMIT");
}

// One point select of the next id through the interface, prepared anew so
// that the statement cache is what gets measured.
void selectNext(DB_CONN* conn, const char* sql, int32_t& id)
{
    id = id % kRows + 1;
    DB_STMT* s = db_prepare(conn, sql);
    db_param_add_int32(s, &id);
    db_execute(s);
    DB_ROW* row = nullptr;
    db_fetchrow(s, &row);
    benchmark::DoNotOptimize(db_col_get_string_idx(row, 0));
    db_finish(s);
}

// The interface's side of both point-select benchmarks: every round prepares
// again, so that the statement cache is what gets measured.
void pointSelectInterface(benchmark::State& state, DB_CONN* conn, const char* sql)
{
    int32_t id = 0;
    for (auto _ : state) {
        selectNext(conn, sql, id);
    }
}

void insertInterface(benchmark::State& state, DB_CONN* conn, const char* sql)
{
    int32_t v = 0;
    for (auto _ : state) {
        v++;
        DB_STMT* s = db_prepare(conn, sql);
        db_param_add_int32(s, &v);
        db_execute(s);
        db_finish(s);
    }
}

struct Fixture {
    std::string dir = tempDir();
    DB_DRV* drv = nullptr;
    DB_CONN* conn = nullptr;
    sqlite3* raw = nullptr;

    Fixture()
    {
        const char* error = nullptr;
        std::string drivers = driverDir();
        drv = db_drv_load("sqlite", drivers.c_str(), &error);
        if (!drv)
            throw std::runtime_error(std::string("driver: ") + (error ? error : "?"));
        std::string path = dir + "/bench.db";
        conn = db_connect(drv, nullptr, path.c_str(), nullptr, nullptr, kOptions);
        if (!conn)
            throw std::runtime_error(std::string("connect: ") + db_drv_error(drv));
        run(conn, "CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR(40))");
        run(conn, "CREATE TABLE w (id INTEGER AUTO_INCREMENT PRIMARY KEY, v INTEGER)");
        fillRows(conn, "t");

        // The raw side with what the driver sets at connect.
        if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            throw std::runtime_error("sqlite3_open_v2 failed");
        sqlite3_exec(raw, "PRAGMA synchronous=1; PRAGMA journal_mode=WAL; PRAGMA foreign_keys=on", nullptr, nullptr,
                     nullptr);
        sqlite3_busy_timeout(raw, 5000);
    }

    ~Fixture()
    {
        sqlite3_close(raw);
        db_disconnect(conn);
        db_drv_unload(drv);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_PointSelectInterface(benchmark::State& state)
{
    pointSelectInterface(state, fixture().conn, "SELECT v FROM t WHERE id = :1");
}
BENCHMARK(BM_PointSelectInterface);

void BM_PointSelectRaw(benchmark::State& state)
{
    sqlite3* raw = fixture().raw;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw, "SELECT v FROM t WHERE id = ?1", -1, &s, nullptr);
    int id = 0;
    for (auto _ : state) {
        id = id % kRows + 1;
        sqlite3_bind_int(s, 1, id);
        sqlite3_step(s);
        benchmark::DoNotOptimize(sqlite3_column_text(s, 0));
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    sqlite3_finalize(s);
}
BENCHMARK(BM_PointSelectRaw);

void BM_InsertInterface(benchmark::State& state)
{
    insertInterface(state, fixture().conn, "INSERT INTO w (v) VALUES (:1)");
}
BENCHMARK(BM_InsertInterface);

void BM_InsertRaw(benchmark::State& state)
{
    sqlite3* raw = fixture().raw;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw, "INSERT INTO w (v) VALUES (?1)", -1, &s, nullptr);
    int v = 0;
    for (auto _ : state) {
        v++;
        sqlite3_bind_int(s, 1, v);
        sqlite3_step(s);
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    sqlite3_finalize(s);
}
BENCHMARK(BM_InsertRaw);

// Thread CPU time: the machine running the benchmark may be busy, and
// waiting for a CPU is not a cost of either side.
double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
constexpr int kRound = 2000;
const char* const kPointSelect = "SELECT v FROM t WHERE id = :1";

// kRound point selects through the interface, each prepared again (a cache
// hit); returns the seconds taken. id carries on between rounds.
double interfaceRound(DB_CONN* conn, int32_t& id)
{
    double t0 = cpuSeconds();
    for (int i = 0; i < kRound; i++) {
        selectNext(conn, kPointSelect, id);
    }
    return cpuSeconds() - t0;
}

void BM_CachedSelectRatio(benchmark::State& state)
{
    DB_CONN* conn = fixture().conn;
    sqlite3* raw = fixture().raw;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw, "SELECT v FROM t WHERE id = ?1", -1, &s, nullptr);
    int32_t id = 0;
    int rawId = 0;
    double ours = 0, reference = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        ours += interfaceRound(conn, id);
        double t0 = cpuSeconds();
        for (int i = 0; i < kRound; i++) {
            rawId = rawId % kRows + 1;
            sqlite3_bind_int(s, 1, rawId);
            sqlite3_step(s);
            benchmark::DoNotOptimize(sqlite3_column_text(s, 0));
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
        reference += cpuSeconds() - t0;
        rounds++;
    }
    sqlite3_finalize(s);
    double n = static_cast<double>(rounds * kRound);
    state.counters["interface_ns"] = ours / n * 1e9;
    state.counters["raw_ns"] = reference / n * 1e9;
    state.counters["ratio"] = reference / ours;
}
BENCHMARK(BM_CachedSelectRatio)->Unit(benchmark::kMillisecond);

void BM_LargeCacheSelectRatio(benchmark::State& state)
{
    std::string path = fixture().dir + "/bench.db";
    DB_DRV* drv = fixture().drv;
    DB_CONN* small = db_connect(drv, nullptr, path.c_str(), nullptr, nullptr, kOptions);
    size_t heapBefore = mallinfo2().uordblks;
    DB_CONN* large = db_connect(drv, nullptr, path.c_str(), nullptr, nullptr, kOptions);
    if (!small || !large) {
        state.SkipWithError("connect failed");
        db_disconnect(small);
        db_disconnect(large);
        return;
    }
    // Distinct texts as list views make them: the same query with a filter
    // and a sort order of their own.
    for (int i = 0; i < 10000; i++) {
        std::string sql = "SELECT id, v FROM t WHERE v <> 'filter " + std::to_string(i) + "' ORDER BY " +
                          (i % 2 ? "id" : "v") + " DESC LIMIT 20";
        DB_STMT* s = db_prepare(large, sql.c_str());
        if (!s) {
            state.SkipWithError(db_error(large));
            db_disconnect(small);
            db_disconnect(large);
            return;
        }
        db_finish(s);
    }
    size_t heapAfter = mallinfo2().uordblks;
    DB_STATS stats{};
    db_get_stats(large, &stats);

    int32_t smallId = 0, largeId = 0;
    double smallTime = 0, largeTime = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        smallTime += interfaceRound(small, smallId);
        largeTime += interfaceRound(large, largeId);
        rounds++;
    }
    double n = static_cast<double>(rounds * kRound);
    state.counters["small_ns"] = smallTime / n * 1e9;
    state.counters["large_ns"] = largeTime / n * 1e9;
    state.counters["ratio"] = largeTime / smallTime;
    state.counters["cached"] = stats.cached;
    state.counters["held_KiB"] = static_cast<double>(heapAfter - heapBefore) / 1024.0;
    db_disconnect(large);
    db_disconnect(small);
}
BENCHMARK(BM_LargeCacheSelectRatio)->Unit(benchmark::kMillisecond);

// --- MariaDB ------------------------------------------------------------------

struct MariaDbFixture {
    std::string stateFile;
    std::string script;
    bool ownServer = false;
    std::map<std::string, std::string> server;
    std::string skip; // why the MariaDB benchmarks cannot run
    DB_DRV* drv = nullptr;
    DB_CONN* conn = nullptr;
    MYSQL* raw = nullptr;

    MariaDbFixture()
    {
        if (const char* given = getenv("QV_BENCH_MARIADB_STATE")) {
            stateFile = given;
        } else {
            // build-bench/bench/db_bench -> the checkout's fixture script.
            auto root = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path();
            script = (root / "libtessel/tests/mariadb/mariadb_fixture.py").string();
            // In the benchmark's own directory, also in a run with a state
            // directory (the fixture script would keep it there).
            stateFile = tempDir() + "/mariadb.env";
            if (!std::filesystem::exists(script)) {
                skip = "no fixture script at " + script;
                return;
            }
            std::string start = "env -u QV_TEST_STATE_DIR python3 '" + script + "' start '" + stateFile + "'";
            if (std::system(start.c_str()) != 0) {
                skip = "the private MariaDB server did not start";
                return;
            }
            ownServer = true;
        }
        std::ifstream in(stateFile);
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq != std::string::npos)
                server[line.substr(0, eq)] = line.substr(eq + 1);
        }
        if (server["MARIADB_SOCKET"].empty()) {
            skip = "no MariaDB server in " + stateFile;
            return;
        }
        const std::string& db = server["MARIADB_DATABASE"];
        const std::string& user = server["MARIADB_USER"];
        const std::string& password = server["MARIADB_PASSWORD"];
        std::string options = "socket=" + server["MARIADB_SOCKET"];

        const char* error = nullptr;
        std::string drivers = driverDir();
        drv = db_drv_load("mysql", drivers.c_str(), &error);
        if (!drv) {
            skip = std::string("driver: ") + (error ? error : "?");
            return;
        }
        conn = db_connect(drv, nullptr, db.c_str(), user.c_str(), password.c_str(), options.c_str());
        if (!conn) {
            skip = std::string("connect: ") + db_drv_error(drv);
            return;
        }
        run(conn, "DROP TABLE IF EXISTS bt");
        run(conn, "DROP TABLE IF EXISTS bw");
        run(conn, "CREATE TABLE bt (id INTEGER PRIMARY KEY, v VARCHAR(40))");
        run(conn, "CREATE TABLE bw (id INTEGER AUTO_INCREMENT PRIMARY KEY, v INTEGER)");
        fillRows(conn, "bt");

        raw = mysql_init(nullptr);
        if (!mysql_real_connect(raw, nullptr, user.c_str(), password.c_str(), db.c_str(), 0,
                                server["MARIADB_SOCKET"].c_str(), 0))
            skip = std::string("raw connect: ") + mysql_error(raw);
    }

    ~MariaDbFixture()
    {
        if (raw)
            mysql_close(raw);
        if (conn)
            db_disconnect(conn);
        if (drv)
            db_drv_unload(drv);
        if (ownServer) {
            std::string stop = "env -u QV_TEST_STATE_DIR python3 '" + script + "' stop '" + stateFile + "'";
            (void)!std::system(stop.c_str());
        }
        if (!script.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::path(stateFile).parent_path(), ec);
        }
    }
};

MariaDbFixture& mariadb()
{
    static MariaDbFixture f;
    return f;
}

bool mariadbMissing(benchmark::State& state)
{
    if (mariadb().skip.empty())
        return false;
    state.SkipWithError(mariadb().skip.c_str());
    return true;
}

void BM_MariaDbPointSelectInterface(benchmark::State& state)
{
    if (mariadbMissing(state))
        return;
    pointSelectInterface(state, mariadb().conn, "SELECT v FROM bt WHERE id = :1");
}
BENCHMARK(BM_MariaDbPointSelectInterface);

void BM_MariaDbPointSelectRaw(benchmark::State& state)
{
    if (mariadbMissing(state))
        return;
    MYSQL_STMT* s = mysql_stmt_init(mariadb().raw);
    const char* sql = "SELECT v FROM bt WHERE id = ?";
    mysql_stmt_prepare(s, sql, strlen(sql));
    int id = 0;
    MYSQL_BIND param{};
    param.buffer_type = MYSQL_TYPE_LONG;
    param.buffer = &id;
    char value[41];
    unsigned long length = 0;
    my_bool isNull = 0;
    MYSQL_BIND result{};
    result.buffer_type = MYSQL_TYPE_VAR_STRING;
    result.buffer = value;
    result.buffer_length = sizeof(value);
    result.length = &length;
    result.is_null = &isNull;
    mysql_stmt_bind_result(s, &result);
    for (auto _ : state) {
        id = id % kRows + 1;
        mysql_stmt_bind_param(s, &param);
        mysql_stmt_execute(s);
        mysql_stmt_store_result(s);
        mysql_stmt_fetch(s);
        benchmark::DoNotOptimize(value);
        mysql_stmt_free_result(s);
    }
    mysql_stmt_close(s);
}
BENCHMARK(BM_MariaDbPointSelectRaw);

void BM_MariaDbInsertInterface(benchmark::State& state)
{
    if (mariadbMissing(state))
        return;
    insertInterface(state, mariadb().conn, "INSERT INTO bw (v) VALUES (:1)");
}
BENCHMARK(BM_MariaDbInsertInterface);

void BM_MariaDbInsertRaw(benchmark::State& state)
{
    if (mariadbMissing(state))
        return;
    MYSQL_STMT* s = mysql_stmt_init(mariadb().raw);
    const char* sql = "INSERT INTO bw (v) VALUES (?)";
    mysql_stmt_prepare(s, sql, strlen(sql));
    int v = 0;
    MYSQL_BIND param{};
    param.buffer_type = MYSQL_TYPE_LONG;
    param.buffer = &v;
    for (auto _ : state) {
        v++;
        mysql_stmt_bind_param(s, &param);
        mysql_stmt_execute(s);
    }
    mysql_stmt_close(s);
}
BENCHMARK(BM_MariaDbInsertRaw);

} // namespace
