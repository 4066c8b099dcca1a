// The agent keeps one Lua state per worker: a job on a reused state against
// building a fresh interpreter for it, and the JSON conversions both ways.

#include "common/Lua/QvLua.h"
#include "common/Lua/lua_qv.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>
#include <nlohmann/json.hpp>

namespace {

// Runs one small chunk, which sums 1 to 10 and returns 55, on a kept interpreter and on a new one
// per iteration, then converts a large JSON document to a Lua table and back.
const char* kChunk = "local x = 0 for i = 1, 10 do x = x + i end return x";

void BM_JobOnReusedState(benchmark::State& st)
{
    QvLua::State state;
    for (auto _ : st) {
        QvLua::StackSaver guard(state);
        state(kChunk);
        benchmark::DoNotOptimize(state.toInteger(-1));
    }
}
BENCHMARK(BM_JobOnReusedState);

void BM_JobOnFreshRawState(benchmark::State& st)
{
    for (auto _ : st) {
        lua_State* L = luaL_newstate();
        // Opening the standard libraries belongs to the price of a fresh state, so it stays in the
        // timed loop.
        luaL_openlibs(L);
        luaL_dostring(L, kChunk);
        benchmark::DoNotOptimize(lua_tointeger(L, -1));
        lua_close(L);
    }
}
BENCHMARK(BM_JobOnFreshRawState);

nlohmann::json megabyteDocument()
{
    nlohmann::json doc = nlohmann::json::array();
    // Dumping the document on each pass is slow but happens before timing; rows are added until
    // the text reaches at least 1048576 bytes.
    for (int i = 0; doc.dump().size() < (1u << 20); ++i) {
        nlohmann::json row;
        for (int j = 0; j < 100; ++j)
            row["key" + std::to_string(j)] = {{"n", i * j}, {"s", "value " + std::to_string(j)}, {"f", j * 0.5}};
        doc.push_back(row);
    }
    return doc;
}

void BM_JsonToLuaToJson1MB(benchmark::State& st)
{
    const nlohmann::json doc = megabyteDocument();
    QvLua::State state;
    for (auto _ : st) {
        QvLua::StackSaver guard(state);
        state.pushTable(doc);
        benchmark::DoNotOptimize(state.tableToJSON(-1));
    }
    // Counts the document's size once per iteration, though each one converts in both directions.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(doc.dump().size()));
}
BENCHMARK(BM_JsonToLuaToJson1MB)->Unit(benchmark::kMillisecond);

} // namespace
