// The object framework against the code it saves writing, on SQLite:
//
// - an API key read from JSON with its rules checked and inserted with
//   addRecord, against a hand-written INSERT that binds the same values
//   (input already parsed, one transaction for the whole run, so that the
//   framework's own cost is what shows);
// - 10,000 loaded rows turned into JSON through the rules (setValues and
//   toJson), against hand-written row-to-JSON code.
//
// BM_*Ratio runs both sides in alternating rounds and reports the times per
// item and the ratio framework / hand-written as counters.
#include "../quintovale/tests/ObjectTestObjects.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/StringUtil.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 10000;

// Found from the running program's own path, so the working directory does not matter. The first
// parent_path drops the file name and the second the directory it lies in: /b/bench/prog gives
// /b/drivers. canonical throws if the link cannot be resolved.
std::string driverDir()
{
    return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "drivers").string();
}

// One SQLite file in a temporary directory, with the API-key table.
struct Db {
    std::string dir;
    // Declared before conn, because members are destroyed in reverse order and a connection must
    // go before the driver that made it.
    std::unique_ptr<DB::Driver> driver;
    std::unique_ptr<DB::Connection> conn;

    Db()
    {
        dir = (std::filesystem::temp_directory_path() / "qvobjbenchXXXXXX").string();
        // mkdtemp overwrites the six X in place, so dir holds the real name from here on and the
        // destructor removes that directory.
        if (!mkdtemp(dir.data()))
            throw std::runtime_error("mkdtemp failed");
        driver = std::make_unique<DB::Driver>("sqlite", driverDir().c_str());
        conn.reset(driver->connect(nullptr, (dir + "/bench.db").c_str(), nullptr, nullptr, "create,synchronous=0"));
        conn->exec(objtest::kApiKeyTable);
    }
    ~Db()
    {
        // The connection is closed first, so that the database file is no longer open when its
        // directory is deleted.
        conn.reset();
        std::filesystem::remove_all(dir);
    }
};

// Pads the number on the left with 'k' to exactly 40 characters: 123 becomes 37 times 'k' and
// "123". An int64_t has at most 20 characters, so the subtraction cannot wrap below zero, and
// different non-negative numbers give different keys.
std::string keyText(int64_t i)
{
    std::string n = std::to_string(i);
    return std::string(40 - n.size(), 'k') + n;
}

// The name repeats after 100,000 numbers, while the key takes the whole number and stays unique.
// The inner list of two plain strings becomes a JSON array, not an object.
json input(int64_t i)
{
    return {{"name", "key " + std::to_string(i % 100000)},
            {"key", keyText(i)},
            {"perms", 15},
            {"ips", {"192.0.2.1", "2001:db8::/64"}}};
}

void frameworkInsert(DB::Connection& conn, const json& body)
{
    objtest::ApiKey key(body, "en");
    key.addRecord(conn, "APIKEYS", key.extra(1), true, false);
}

// What a handler would write without the framework: the same checks are
// left out, the same values bound.
void handWrittenInsert(DB::Connection& conn, const json& body)
{
    // These references point into body and copy nothing. On a const json, operator[] requires the
    // member to exist, which input() ensures for all four names; get_ref throws if the value is
    // not a string.
    const std::string& name = body["name"].get_ref<const std::string&>();
    const std::string& key = body["key"].get_ref<const std::string&>();
    uint32_t perms = body["perms"].get<uint32_t>();
    std::string ips;
    // Joins the addresses with a newline between them, the form that handWrittenRows splits again.
    for (const auto& ip : body["ips"]) {
        if (!ips.empty())
            ips += '\n';
        ips += ip.get_ref<const std::string&>();
    }
    uint64_t user = 1;
    auto s =
        conn.prepare("INSERT INTO APIKEYS (AK_CRUD, AK_IPS, AK_KEY, AK_NAME, AK_USERID) VALUES (:1, :2, :3, :4, :5)");
    // The bind calls carry no index, so their order has to follow :1 to :5 in the statement:
    // perms, ips, key, name, user.
    s->bindUInt32(&perms);
    s->bindString(ips.c_str());
    s->bindString(key.c_str());
    s->bindString(name.c_str());
    s->bindUInt64(&user);
    s->execute();
    s.reset();
    benchmark::DoNotOptimize(conn.lastInsertId());
}

void BM_ObjectInsert(benchmark::State& state)
{
    Db db;
    db.conn->begin();
    int64_t i = 0;
    for (auto _ : state) {
        // Building the JSON input is kept out of the measured time; checking and inserting it is
        // not.
        state.PauseTiming();
        json body = input(++i);
        state.ResumeTiming();
        frameworkInsert(*db.conn, body);
    }
    db.conn->rollback();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObjectInsert);

void BM_HandWrittenInsert(benchmark::State& state)
{
    Db db;
    db.conn->begin();
    int64_t i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        json body = input(++i);
        state.ResumeTiming();
        handWrittenInsert(*db.conn, body);
    }
    db.conn->rollback();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandWrittenInsert);

void BM_InsertRatio(benchmark::State& state)
{
    Db db;
    db.conn->begin();
    constexpr int kBatch = 500;
    // The framework takes bodies 0 to 499 and the hand-written side 500 to 999, so no key occurs
    // twice within a round's transaction.
    std::vector<json> bodies;
    for (int i = 0; i < kBatch * 2; ++i)
        bodies.push_back(input(i));
    double framework = 0, hand = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            frameworkInsert(*db.conn, bodies[i]);
        auto t1 = Clock::now();
        for (int i = kBatch; i < 2 * kBatch; ++i)
            handWrittenInsert(*db.conn, bodies[i]);
        auto t2 = Clock::now();
        framework += std::chrono::duration<double, std::micro>(t1 - t0).count();
        hand += std::chrono::duration<double, std::micro>(t2 - t1).count();
        ++rounds;
        state.PauseTiming();
        // Emptying the table after each round lets the next one insert the same bodies again and
        // keeps the table from growing with the number of rounds.
        db.conn->rollback();
        db.conn->begin();
        state.ResumeTiming();
    }
    db.conn->rollback();
    // Microseconds per insert: two rounds of 10,000 each make 20,000 / (2 * 500) = 20.
    state.counters["framework_us"] = framework / double(rounds * kBatch);
    state.counters["handwritten_us"] = hand / double(rounds * kBatch);
    state.counters["ratio"] = framework / hand;
}
BENCHMARK(BM_InsertRatio)->Unit(benchmark::kMillisecond);

// 10,000 rows of keys for the output benchmarks.
struct LoadedDb : Db {
    LoadedDb()
    {
        conn->begin();
        for (int i = 1; i <= kRows; ++i)
            frameworkInsert(*conn, input(i));
        conn->commit();
    }
};

json frameworkRows(DB::Connection& conn)
{
    json out = json::array();
    auto s = conn.prepare("SELECT * FROM APIKEYS");
    s->execute();
    while (DB::Row* row = s->fetchRow()) {
        objtest::ApiKey key("en");
        key.setValues(row, "");
        out.push_back(static_cast<json>(key));
    }
    return out;
}

// Has to build the same array as frameworkRows, since BM_ToJsonRatio compares the two. Text
// columns that are null or empty are left out of the item, while perms is written for every row.
json handWrittenRows(DB::Connection& conn)
{
    json out = json::array();
    auto s = conn.prepare("SELECT * FROM APIKEYS");
    s->execute();
    while (DB::Row* row = s->fetchRow()) {
        json item = json::object();
        if (const char* v = row->string("AK_NAME"); v && *v)
            item["name"] = v;
        if (const char* v = row->string("AK_KEY"); v && *v)
            item["key"] = v;
        item["perms"] = row->uint64("AK_CRUD");
        if (const char* v = row->string("AK_IPS"); v && *v)
            item["ips"] = StringUtil::split<std::vector<std::string>>(v, ",\n", true, false);
        out.push_back(std::move(item));
    }
    return out;
}

void BM_ToJson10000Rows(benchmark::State& state)
{
    LoadedDb db;
    for (auto _ : state)
        benchmark::DoNotOptimize(frameworkRows(*db.conn));
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ToJson10000Rows)->Unit(benchmark::kMillisecond);

void BM_HandWrittenJson10000Rows(benchmark::State& state)
{
    LoadedDb db;
    for (auto _ : state)
        benchmark::DoNotOptimize(handWrittenRows(*db.conn));
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_HandWrittenJson10000Rows)->Unit(benchmark::kMillisecond);

void BM_ToJsonRatio(benchmark::State& state)
{
    LoadedDb db;
    // Checked once before timing, as a ratio means little if the two sides produce different
    // output. After SkipWithError the loop below runs no round.
    if (frameworkRows(*db.conn) != handWrittenRows(*db.conn))
        state.SkipWithError("the two sides disagree");
    double framework = 0, hand = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(frameworkRows(*db.conn));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(handWrittenRows(*db.conn));
        auto t2 = Clock::now();
        framework += std::chrono::duration<double, std::milli>(t1 - t0).count();
        hand += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    // Milliseconds for a whole pass over the 10,000 rows, not for one row: 12 here means 1.2
    // microseconds per row.
    state.counters["framework_ms"] = framework / double(state.iterations());
    state.counters["handwritten_ms"] = hand / double(state.iterations());
    state.counters["ratio"] = framework / hand;
}
BENCHMARK(BM_ToJsonRatio)->Unit(benchmark::kMillisecond);

} // namespace
