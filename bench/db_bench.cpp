// The procedural database interface against raw sqlite3 calls on the same
// file settings: a warm point select (a cache hit on the interface's side,
// a kept statement on the raw side) and an autocommit insert. The ratio of
// each pair is the figure; the interface should add well under a
// microsecond per cached select.
#include "libtessel/DB/db.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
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
        run("CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR(40))");
        run("CREATE TABLE w (id INTEGER AUTO_INCREMENT PRIMARY KEY, v INTEGER)");
        run("BEGIN");
        for (int32_t i = 1; i <= kRows; i++) {
            std::string v = "value " + std::to_string(i);
            DB_STMT* s = db_prepare(conn, "INSERT INTO t (id, v) VALUES (:1, :2)");
            if (!s || db_param_add_int32(s, &i) || db_param_add_string(s, v.c_str()) || db_execute(s))
                throw std::runtime_error(std::string("insert: ") + (db_error(conn) ? db_error(conn) : "?"));
            db_finish(s);
        }
        run("COMMIT");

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

    void run(const std::string& sql)
    {
        DB_STMT* s = db_prepare(conn, sql.c_str());
        if (!s || db_execute(s) != 0)
            throw std::runtime_error(sql + ": " + (db_error(conn) ? db_error(conn) : "?"));
        db_finish(s);
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_PointSelectInterface(benchmark::State& state)
{
    DB_CONN* conn = fixture().conn;
    int32_t id = 0;
    for (auto _ : state) {
        id = id % kRows + 1;
        DB_STMT* s = db_prepare(conn, "SELECT v FROM t WHERE id = :1");
        db_param_add_int32(s, &id);
        db_execute(s);
        DB_ROW* row = nullptr;
        db_fetchrow(s, &row);
        benchmark::DoNotOptimize(db_col_get_string_idx(row, 0));
        db_finish(s);
    }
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
    DB_CONN* conn = fixture().conn;
    int32_t v = 0;
    for (auto _ : state) {
        v++;
        DB_STMT* s = db_prepare(conn, "INSERT INTO w (v) VALUES (:1)");
        db_param_add_int32(s, &v);
        db_execute(s);
        db_finish(s);
    }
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

} // namespace
