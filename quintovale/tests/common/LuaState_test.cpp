// The Lua state, its QV library, the shared table, named mutexes, log lines
// and delayed calls, and the JSON conversions, on real interpreters.

#include "common/Lua/QvLua.h"
#include "common/Lua/lua_qv.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <lua.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

using nlohmann::json;

namespace {

// Runs Lua code in the state and fails the test with the Lua error text.
void runLua(QvLua::State& state, const std::string& code)
{
    // Running a chunk can leave results, or after an error a traceback, on the Lua stack. The
    // guard drops them on both paths, so tests can call this repeatedly without counting stack
    // entries.
    QvLua::StackSaver guard(state);
    try {
        state(code);
    } catch (const QvLua::exception& e) {
        // ADD_FAILURE is not fatal: the test goes on after a failing script, so the rows that
        // follow in a table of cases still run.
        ADD_FAILURE() << e.what() << "\n" << e.traceback << "\nin:\n" << code;
    }
}

// Converts the value of a Lua expression to JSON.
json luaToJson(QvLua::State& state, const std::string& expression)
{
    // The return value is built while the Lua value is still on the stack; the guard's destructor
    // removes it afterwards, also when the conversion throws.
    QvLua::StackSaver guard(state);
    // Prefixing "return " makes a chunk that leaves its value on top of the stack, so callers must
    // pass an expression, not statements. Statements have to be wrapped in a function that is
    // called at once.
    state("return " + expression);
    return state.tableToJSON(-1);
}

// Sets an environment variable for the length of a scope. A null value removes the variable, while
// an empty string sets it to empty; the script directory test depends on that difference.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value) : _name(name)
    {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer be valid once the environment changes.
        if (const char* old = getenv(name))
            _old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvGuard()
    {
        // The optional keeps "was not set" apart from "was set to an empty text", so the
        // destructor can bring back either state.
        if (_old)
            setenv(_name, _old->c_str(), 1);
        else
            unsetenv(_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard. The callers here pass string
    // literals.
    const char* _name;
    std::optional<std::string> _old;
};

// The shared table outlives the states that use it, and the timeout clock is set outside any
// state. Both would leak from one test into the next without the clean-up in TearDown, which runs
// after the test body has destroyed its local states.
class LuaTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        lua_qv_qvs_lib_cleanup();
        lua_qv_timeout_clock(nullptr);
    }
    testsupport::TempDir dir{"qvluatest"};
};

} // namespace

// A new state is made after each change of QV_LUA_PATH, because the path is expected to show up in
// a state created under that setting. Declaring the guard first also means that the state is gone
// before the variable is restored.
TEST_F(LuaTest, ScriptDirectoryComesFromTheEnvironmentAndRequireLooksOnlyThere)
{
    {
        // An empty value counts as a value: the pattern becomes "" + "/?.lua". Only a variable
        // that is not set at all leads to the installed directory tested next.
        EnvGuard env("QV_LUA_PATH", "");
        QvLua::State state;
        EXPECT_EQ(state["package"]["path"].to<std::string>(), "/?.lua");
        EXPECT_EQ(state["QV"]["quintovale"]["lua_path"].to<std::string>(), "");
    }
    {
        EnvGuard env("QV_LUA_PATH", nullptr);
        QvLua::State state;
        EXPECT_EQ(state["package"]["path"].to<std::string>(), "/usr/lib/quintovale/lua/?.lua");
    }
    // The temporary stream is closed at the end of this statement, so the module is complete on
    // disk before require reads it.
    std::ofstream(dir / "mymod.lua") << "return { answer = 42 }\n";
    EnvGuard env("QV_LUA_PATH", dir.path().c_str());
    QvLua::State state;
    runLua(state, "assert(require('mymod').answer == 42)");
    EXPECT_EQ(state["QV"]["quintovale"]["version"].to<std::string>(), "3.3.0");
    EXPECT_EQ(state["QV"]["quintovale"]["sysconfdir"].to<std::string>(), "/etc/quintovale");
    // The default C search path stays; the Lua one is only the script directory.
    EXPECT_FALSE(state["package"]["cpath"].to<std::string>().empty());
    EXPECT_THROW(state("require('os_module_that_is_not_here')"), QvLua::exception);
}

TEST_F(LuaTest, LoadAndRunErrors)
{
    QvLua::State state;
    const std::string missing = dir / "missing.lua";
    try {
        // The file cannot be loaded, so no Lua function was running when the error arose. That is
        // why the traceback is expected to be empty, unlike in the run-time case below.
        state.doFile(missing);
        FAIL() << "no exception";
    } catch (const QvLua::exception& e) {
        EXPECT_NE(std::string(e.what()).find("missing.lua"), std::string::npos) << e.what();
        EXPECT_TRUE(e.traceback.empty());
    }

    // A syntax error throws before anything runs, and the state stays usable.
    EXPECT_EQ(testsupport::errorOf([&] { state("x = 1 +"); }).find("[string \"x = 1 +\"]:1:"), 0u);
    // errorOf is used without a StackSaver here, so whatever the failed call left is dropped by
    // hand. Popping getTop() entries empties the stack whatever their number.
    state.pop(state.getTop());
    runLua(state, "y = 2");
    EXPECT_EQ(state["y"].to<std::string>(), "2");

    // A run-time error carries its traceback; the traceback stays on the
    // stack for the caller's guard.
    {
        // The guard stands outside the try block, so the stack is still untouched in the handler
        // and the traceback can be read there at index -1.
        QvLua::StackSaver guard(state);
        try {
            state("local function inner() error('deep trouble') end inner()");
            FAIL() << "no exception";
        } catch (const QvLua::exception& e) {
            EXPECT_NE(std::string(e.what()).find("deep trouble"), std::string::npos);
            EXPECT_NE(e.traceback.find("stack traceback:"), std::string::npos);
            EXPECT_NE(e.traceback.find("inner"), std::string::npos);
            EXPECT_EQ(state.toString(-1), e.traceback);
        }
    }
    EXPECT_EQ(state.getTop(), 0);

    // An error value that is not a text does not repeat the previous error.
    EXPECT_EQ(testsupport::errorOf([&] { state("error({})"); }), "(error object is not a string)");
    state.pop(state.getTop());
}

TEST_F(LuaTest, StackSaverRestoresAndNoticesAStackThatShrank)
{
    QvLua::State state;
    {
        QvLua::StackSaver guard(state);
        state.pushInteger(1);
        state.pushString("x");
    }
    EXPECT_EQ(state.getTop(), 0);

    state.pushInteger(1);
    // The guard notes a height of 1 and finds 0 at the end of its scope. It cannot restore a value
    // that was popped, so its destructor throws.
    EXPECT_EQ(testsupport::thrown([&] {
        QvLua::StackSaver guard(state);
        state.pop(1);
    }),
        "Lua stack top lower then expected. stack possibly compromised!");

    // While another exception is on its way the guard stays quiet.
    state.pushInteger(1);
    // An exception leaving a destructor during unwinding would end the process through
    // std::terminate, so the guard has to let "first" through although the stack shrank here too.
    EXPECT_EQ(testsupport::thrown([&] {
        QvLua::StackSaver guard(state);
        state.pop(1);
        throw std::runtime_error("first");
    }),
        "first");
}

TEST_F(LuaTest, StatesShareQvsButNotGlobals)
{
    // Both states live at the same time, so what b sees of QVS is shared directly and not handed
    // over when a state ends.
    QvLua::State a, b;
    runLua(a, "QVS.x = 'from a'; own = 1; QV.extra = true");
    runLua(b, "assert(QVS.x == 'from a'); assert(own == nil); assert(QV.extra == nil)");
}

// The shared table's behaviour, each row a script that asserts what it sees.
TEST_F(LuaTest, SharedTableSemantics)
{
    QvLua::State a, b;
    // inA runs to its end in the first state before inB runs in the second. A check in inB
    // therefore proves that the effect is in the shared table and not only in the state that wrote
    // it.
    struct Row {
        const char* what;
        const char* inA;
        const char* inB;
    };
    // In the order row, b and a are added, and overwriting b keeps its place: "ba". Removing b and
    // adding it again puts it last: "ab". In the table-key row two writes count as two entries,
    // yet the loop visits only one.
    const Row rows[] = {
        {"sub-table proxies are live views", "QVS.cfg = {a = 1}; local p = QVS.cfg; p.b = 2",
            "assert(QVS.cfg.a == 1 and QVS.cfg.b == 2)"},
        {"a replaced table leaves its old proxies dead",
            "QVS.cfg = {a = 1}; old = QVS.cfg; QVS.cfg = {c = 3}; assert(old.a == nil); old.z = 1; assert(#old == nil)",
            "assert(QVS.cfg.c == 3 and QVS.cfg.z == nil)"},
        {"a proxy stored elsewhere stores an empty table", "QVS.src = {a = 1}; QVS.dst = QVS.src",
            "assert(QVS.dst.a == nil and #QVS.dst == 0)"},
        {"nil to an absent key changes nothing", "local n = #QVS; QVS.absent = nil; assert(#QVS == n)", "assert(QVS.absent == nil)"},
        {"iteration keeps insertion order",
            "QVS.ord = {}; local o = QVS.ord; o.b = 1; o.a = 2; o.b = 3; local ks = {} for k in pairs(o) do ks[#ks+1] = k end assert(table.concat(ks) == 'ba'); o.b = nil; o.b = 4; ks = {} for k in pairs(o) do ks[#ks+1] = k end assert(table.concat(ks) == 'ab')",
            ""},
        {"number 1 and string '1' are different, 1 and 1.0 the same",
            "QVS.k = {}; local k = QVS.k; k[1] = 'n'; k['1'] = 's'; k[1.0] = 'm'; assert(#k == 2 and k[1] == 'm' and k['1'] == 's')", ""},
        {"boolean keys", "QVS.bk = {}; QVS.bk[true] = 'yes'; assert(QVS.bk[true] == 'yes')", "assert(QVS.bk[true] == 'yes')"},
        {"a function value reads nil, iterates as an error and counts",
            "QVS.f = {}; QVS.f.fn = print; assert(QVS.f.fn == nil and #QVS.f == 1); for k, v in pairs(QVS.f) do assert(k == 'fn' and v == '###ERROR###') end",
            ""},
        {"table keys are never found again but count",
            "QVS.t = {}; local t = QVS.t; t[{}] = 1; t[{}] = 2; assert(#t == 2); local n = 0 for k, v in pairs(t) do n = n + 1; assert(k == '###ERROR###') end assert(n == 1)",
            ""},
        {"strings are cut at a zero byte", "QVS.z = 'ab\\0cd'", "assert(QVS.z == 'ab')"},
        {"nested copies are snapshots", "local t = {inner = {1, 2}}; QVS.snap = t; t.inner[1] = 99",
            "assert(QVS.snap.inner[1] == 1 and QVS.snap.inner[2] == 2)"},
    };
    // The rows use the same two states and the same shared table, so entries of earlier rows are
    // still there. A new row needs a key of its own or must assign the whole table first, as both
    // cfg rows do.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        runLua(a, row.inA);
        runLua(b, row.inB);
    }
}

TEST_F(LuaTest, ASelfContainingTableIsRefusedByTheSharedTable)
{
    QvLua::State state;
    // The copy into the shared table follows nested tables, and this one never ends, so a depth
    // limit has to stop it.
    const std::string error = testsupport::errorOf([&] { state("local t = {}; t.self = t; QVS.loop = t"); });
    EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;
    state.pop(state.getTop());
    // The refused assignment must leave no partial entry behind, and the write of QVS.after shows
    // that the shared table can still be used after the error.
    runLua(state, "assert(QVS.loop == nil); QVS.after = 1; assert(QVS.after == 1)");
}

TEST_F(LuaTest, AMutexLeftLockedIsReleasedAfterTheCall)
{
    testsupport::CaptureChannel log;
    QvLua::State a, b;
    // The script ends without unlocking while state a stays alive, so the release has to come from
    // the end of the call and not from closing the state.
    runLua(a, "QV.mutex.lock('x')");
    bool found = false;
    for (const auto& [level, text] : log.got)
        if (level == Log::ERR && text == "[LUA]QV.mutex: forcing unlock of mutex 'x'")
            found = true;
    EXPECT_TRUE(found);
    // b would wait for ever if the lock were still held.
    runLua(b, "QV.mutex.lock('x'); QV.mutex.unlock('x')");

    // Unlocking a name that was never locked is logged at DEBUG level and raises no Lua error, so
    // the script goes on and switches debugging off again.
    runLua(a, "QV.mutex.debug(true); QV.mutex.unlock('never'); QV.mutex.debug(false)");
    found = false;
    for (const auto& [level, text] : log.got)
        if (level == Log::DEBUG && text == "[LUA]QV.mutex.unlock('never') FAILED: no mutex known with that name")
            found = true;
    EXPECT_TRUE(found);
    // The switch takes a real boolean; the number 1 is refused rather than treated as true.
    EXPECT_THROW(a("QV.mutex.debug(1)"), QvLua::exception);
    a.pop(a.getTop());
}

// Eight threads, each with its own state, add to one counter in QVS; the
// read-modify-write is serialised by a named mutex, so no step is lost.
TEST_F(LuaTest, StatesOnEightThreadsShareTheTableUnderANamedMutex)
{
    {
        // This state ends before the threads start. The counter stays because the shared table
        // does not belong to a single state.
        QvLua::State setup;
        runLua(setup, "QVS.counter = 0");
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&failures] {
            // An exception leaving a thread function would end the whole process, so failures are
            // counted here and checked by the main thread after the joins.
            try {
                QvLua::State state;
                // The lock covers the read, the addition and the write. Without it two threads
                // could both read 7 and both write 8, losing one step; with it 8 threads times 500
                // steps give 4000.
                state("for i = 1, 500 do QV.mutex.lock('c'); QVS.counter = QVS.counter + 1; QV.mutex.unlock('c') end");
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    QvLua::State check;
    EXPECT_EQ(check["QVS"]["counter"].to<std::string>(), "4000");
}

TEST_F(LuaTest, TheLastStateTakesTimeoutsAndMutexesButNotTheSharedTable)
{
    {
        // The block closes the only live state, which is the event under test; the state made
        // after it must still find the kept value.
        QvLua::State state;
        runLua(state, "QVS.kept = 'yes'; QV.timeout.set('pending.fn', 5, 60)");
    }
    EXPECT_EQ(qv_timeoutlib_check(0), nullptr);
    QvLua::State state;
    runLua(state, "assert(QVS.kept == 'yes')");
}

TEST_F(LuaTest, LogLinesReachTheCoreLog)
{
    testsupport::CaptureChannel log;
    QvLua::State state;
    // The arguments are joined without separators, so 'disk ', 95 and '% full' give "disk 95%
    // full". The percent sign must arrive as text and not be taken as a format.
    runLua(state, "QV.log.print(QV.log.WARNING, 'disk ', 95, '% full')");
    runLua(state, "QV.log.print(QV.log.INFO, nil, true, 1.5, {})");
    // A level number without a name of its own is no error; the line arrives as DEBUG.
    runLua(state, "QV.log.print(5, 'odd level')");
    runLua(state, "QV.log.print(QV.log.ERR)");
    // The message must arrive at its full length of 1000 characters, so a fixed, shorter line
    // buffer would fail here.
    runLua(state, "QV.log.print(QV.log.DEBUG, string.rep('x', 1000))");
    // Log lines are no JSON: bytes that are not UTF-8 pass unchanged.
    runLua(state, "QV.log.print(QV.log.INFO, 'raw \\255 \\226\\130')");
    // The whole list is compared, so order matters and an additional or missing line fails the
    // test as well.
    const std::vector<std::pair<Log::level_t, std::string>> expected = {
        {Log::WARNING, "[LUA] disk 95% full"},
        {Log::INFO, "[LUA] niltrue1.5{?}"},
        {Log::DEBUG, "[LUA] odd level"},
        {Log::ERR, "[LUA] "},
        {Log::DEBUG, "[LUA] " + std::string(1000, 'x')},
        {Log::INFO, "[LUA] raw \xff \xe2\x82"},
    };
    EXPECT_EQ(log.got, expected);
    EXPECT_THROW(state("QV.log.print('WARNING', 'x')"), QvLua::exception);
    state.pop(state.getTop());
}

TEST_F(LuaTest, LogLinesWithoutACallbackGoToStandardOutput)
{
    QvLua::State state;
    lua_qv_log_callback(nullptr);
    const std::string outFile = dir / "stdout";
    // Text still in the stdio buffer must go to the real standard output first; otherwise it would
    // be written to the file after the switch.
    fflush(stdout);
    const int saved = dup(1);
    const int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // From here descriptor 1 refers to the file, so the original descriptor can be closed without
    // ending the redirection.
    dup2(fd, 1);
    close(fd);
    runLua(state, "QV.log.print(QV.log.DEBUG, 'hidden'); QV.log.print(5, 'x'); QV.log.print(QV.log.ERR, 'shown')");
    // Called directly, the function prints a level 7 line as [DEBUG], although the DEBUG line
    // logged from Lua just before does not appear in the output.
    lua_qv_log_print(7, "from C %d", 7);
    // The buffer has to be written while descriptor 1 still refers to the file. Flushed after the
    // restore, the lines would appear on the real output and be missing from the file.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // TearDown does not restore the callback, so without this line later tests would run without
    // one.
    lua_qv_log_callback(lua_qv_log_default_callback);
    EXPECT_EQ(testsupport::readFile(outFile), "[*UNKNOWN*] x\n[ERR] shown\n[DEBUG] from C 7\n");
}

namespace {
// The clock function takes no arguments, so the time it reports is kept here, where the tests can
// move it forward by hand without sleeping.
long fakeNow = 0;
long fakeClock()
{
    return fakeNow;
}

// Arms `name` at each second in `sets` and checks once a second from 1 to
// `until`; returns the seconds at which the name came back.
std::vector<long> timeline(const std::vector<long>& sets, long until, int delay = 5, int maxDelay = 60)
{
    lua_qv_timeout_clock(fakeClock);
    // Each call of timeline gets its own state, so timeouts pending at the end of one run do not
    // carry over to the next.
    QvLua::State state;
    std::vector<long> fired;
    const long base = 1000000;
    for (long t = 0; t <= until; ++t) {
        fakeNow = base + t;
        // Setting comes before checking within the same second, so a set at second 60 is already
        // in effect when second 60 is checked.
        for (long s : sets)
            if (s == t)
                state("QV.timeout.set('job.run', " + std::to_string(delay) + ", " + std::to_string(maxDelay) + ")");
        if (t == 0)
            continue;
        // A check returns at most one due name, and the caller owns the returned text and must
        // free it.
        if (char* name = qv_timeoutlib_check(base + t)) {
            EXPECT_STREQ(name, "job.run");
            free(name);
            fired.push_back(t);
        }
    }
    return fired;
}
} // namespace

TEST_F(LuaTest, TimeoutsFireOnceAfterTheLastSetWithinTheMaximum)
{
    // The delay is 5, so the sets at 0, 3 and 6 move the due time to 5, 8 and then 11. The earlier
    // two are never reached and a single run is left.
    EXPECT_EQ(timeline({0, 3, 6}, 30), std::vector<long>({11}));
    std::vector<long> every2;
    for (long t = 0; t <= 70; t += 2)
        every2.push_back(t);
    // Sets every 2 s: first run at the maximum delay, then at most one run
    // per maximum delay.
    EXPECT_EQ(timeline(every2, 70), std::vector<long>({60}));
    // The first run comes at 5. The set at 20 would be due at 25, but that is less than the
    // maximum delay of 60 after the last run, so it waits until 5 + 60 = 65.
    EXPECT_EQ(timeline({0, 20}, 100), std::vector<long>({5, 65}));
    EXPECT_EQ(timeline({0}, 100), std::vector<long>({5}));
}

TEST_F(LuaTest, TimeoutEntriesKeepTheirDelaysExpireAndComeNewestFirst)
{
    lua_qv_timeout_clock(fakeClock);
    QvLua::State state;
    fakeNow = 100;
    state("QV.timeout.set('a', 5, 60)");
    fakeNow = 101;
    state("QV.timeout.set('a', 1, 2)"); // delays of an existing entry stay
    // The second set at 101 keeps the delay of 5, so the entry is due at 106. Had the new delay of
    // 1 been taken, it would be due at 102 and this check would return it.
    EXPECT_EQ(qv_timeoutlib_check(103), nullptr);
    char* name = qv_timeoutlib_check(106);
    ASSERT_NE(name, nullptr);
    free(name);
    // Unarmed after its run; removed once its maximum delay passed.
    EXPECT_EQ(qv_timeoutlib_check(200), nullptr);
    fakeNow = 300;
    // With the old entry gone, the delay of 1 applies and the name is due at 301. An entry that
    // had kept its delay of 5 would not be due before 305.
    state("QV.timeout.set('a', 1, 10)"); // a fresh entry with these delays
    name = qv_timeoutlib_check(301);
    ASSERT_NE(name, nullptr);
    free(name);

    fakeNow = 400;
    state("QV.timeout.set('older', 1, 100)");
    state("QV.timeout.set('newer', 1, 100)");
    // Both entries are due at 401, but one check returns one name, so a caller has to ask again to
    // get the rest.
    name = qv_timeoutlib_check(402);
    EXPECT_STREQ(name, "newer");
    free(name);
    name = qv_timeoutlib_check(402);
    EXPECT_STREQ(name, "older");
    free(name);
    EXPECT_THROW(state("QV.timeout.set('x', 'soon', 1)"), QvLua::exception);
    state.pop(state.getTop());
}

TEST_F(LuaTest, LuaValuesConvertToJson)
{
    QvLua::State state;
    struct Row {
        const char* lua;
        json expected;
    };
    // An empty table could be a list or an object and becomes []. Functions inside a table are
    // left out without a gap, so {print, 7} gives [7], while a function on its own gives null.
    // 2^24 + 1 must not lose its last digit, as it would in single precision.
    const Row rows[] = {
        {"{}", json::array()},
        {"{10, 20, 30}", json::array({10, 20, 30})},
        {"{a = 1, b = {true}}", json{{"a", 1}, {"b", json::array({true})}}},
        {"{f = print, a = 1}", json{{"a", 1}}},
        {"{print, 7}", json::array({7})},
        {"3.0", 3},
        {"2^24 + 1", 16777217},
        {"0.5", 0.5},
        {"-2", -2},
        {"'a\\0b'", "a"},
        {"nil", nullptr},
        {"print", nullptr},
        {"{x = {y = {z = 'deep'}}}", json{{"x", {{"y", {{"z", "deep"}}}}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lua);
        json got = luaToJson(state, row.lua);
        EXPECT_EQ(got, row.expected);
        // The JSON library treats 3 and 3.0 as equal, so the comparison above cannot tell integer
        // from floating point. The printed forms "3" and "3.0" do differ.
        EXPECT_EQ(got.dump(), row.expected.dump());
    }
    // Keys 1 and 3 make no array, and numeric keys cannot name members.
    const std::string holes = testsupport::errorOf([&] { luaToJson(state, "{[1] = 'a', [3] = 'c'}"); });
    EXPECT_NE(holes.find("type_error.305"), std::string::npos) << holes;
    // A table that contains itself is a clear error, not endless recursion.
    const std::string cycle = testsupport::errorOf([&] { luaToJson(state, "(function() local t = {} t.t = t return t end)()"); });
    EXPECT_NE(cycle.find("nested too deeply"), std::string::npos) << cycle;
    EXPECT_EQ(state.getTop(), 0);
    // Shared tables convert like plain ones.
    runLua(state, "QVS.o = {}; QVS.o.z = 1; QVS.o.a = 2; QVS.s = {4, 5}");
    EXPECT_EQ(luaToJson(state, "QVS.s"), json::array({4, 5}));
    EXPECT_EQ(state["QVS"]["o"].to<json>(), (json{{"z", 1}, {"a", 2}}));
}

// Keys that cannot name a member fail the conversion with the JSON
// library's type error, however the table nests, and never by recursing
// without a bound or casting a negative number to an index.
TEST_F(LuaTest, NonStringKeysOfAnObjectAreRefusedWithoutRecursion)
{
    QvLua::State state;
    // The file holds statements, while luaToJson needs an expression, so the text is wrapped in a
    // function that is called on the spot.
    const std::string selfUnderBoolean =
        "(function() " + testsupport::readFile(QV_TEST_SOURCE_DIR "/data/fuzz/lua-self-under-boolean-key.lua") + " end)()";
    const char* const rows[] = {
        "{[true] = 1}",
        "{[-1] = 'a'}",
        "{[-1e300] = 'a', [1] = 'b'}",
        "{[0.5] = {}}",
        "(function() local t = {} t[2.5] = t return t end)()",
        "(function() local t = {a = {}} t.a[false] = t return t end)()",
        "(function() local t = {} t[-1] = t return t end)()",
    };
    std::vector<std::string> all(std::begin(rows), std::end(rows));
    all.push_back(selfUnderBoolean);
    for (const auto& lua : all) {
        SCOPED_TRACE(lua);
        const std::string error = testsupport::errorOf([&] { luaToJson(state, lua); });
        EXPECT_NE(error.find("type_error.305"), std::string::npos) << error;
        // The throwing conversion must leave nothing behind, even when it stops several tables
        // deep.
        EXPECT_EQ(state.getTop(), 0);
    }
    // A key without a JSON form on its value is skipped, not refused.
    EXPECT_EQ(luaToJson(state, "{[true] = print, a = 1}"), (json{{"a", 1}}));
}

TEST_F(LuaTest, NumericObjectSetValueTakesOnlyAnIndexInsideTheArray)
{
    QvLua::State state;
    lua_State* L = state.getLuaState();
    QvLua::StackSaver guard(L);
    lua_pushstring(L, "v");
    json array = json::array({"a"});
    // The array has one element: index 0 replaces it and index 1, equal to the size, appends. The
    // Lua value stays on the stack, so the same "v" serves every call in this test.
    QvLuaTypes::objectSetValue(array, 0.0, L, -1);
    QvLuaTypes::objectSetValue(array, 1.0, L, -1);
    EXPECT_EQ(array, json::array({"v", "v"}));
    // The array now has two elements, so 0 to 2 would be accepted and 3 is the first index
    // refused. NaN needs its own row because every ordered comparison with it is false, so a test
    // for "too small or too large" would let it through.
    for (double key : {-1.0, -1e300, 0.5, 3.0, 1e18, std::nan("")}) {
        SCOPED_TRACE(key);
        EXPECT_THROW(QvLuaTypes::objectSetValue(array, key, L, -1), std::out_of_range);
    }
    EXPECT_EQ(array.size(), 2u);
    json object = json::object();
    // On an object a numeric key fails for another reason, the wrong JSON type, and so with
    // another exception than on an array.
    EXPECT_THROW(QvLuaTypes::objectSetValue(object, -1.0, L, -1), json::type_error);
    EXPECT_TRUE(object.empty());
}

TEST_F(LuaTest, JsonValuesConvertToLua)
{
    QvLua::State state;
    lua_State* L = state.getLuaState();
    {
        QvLua::StackSaver guard(state);
        // The null leaves a hole instead of moving 3 forward: elements keep their place, counted
        // from 1 in Lua.
        state.pushTable(json::parse(R"([1, null, 3])"));
        state.setGlobal("arr");
        state.pushTable(json::parse(R"({"a": null, "b": "x\u0000y", "n": 9007199254740993, "f": 1.25, "o": {"k": [true]}})"));
        state.setGlobal("obj");
    }
    runLua(state, "assert(arr[1] == 1 and arr[2] == nil and arr[3] == 3)");
    runLua(state, "assert(obj.a == nil and obj.b == 'x' and obj.f == 1.25 and obj.o.k[1] == true)");
    runLua(state, "for k in pairs(obj) do assert(k ~= 'a') end");

    // A round trip keeps a document of every type.
    const json doc = json::parse(R"({"list": [1, 2.5, "s", false, {"x": []}], "empty": {}, "neg": -7})");
    {
        QvLua::StackSaver guard(state);
        state.pushTable(doc);
        json back = state.tableToJSON(-1);
        // An empty object has no Lua form of its own: it comes back as [].
        json expected = doc;
        expected["empty"] = json::array();
        EXPECT_EQ(back, expected);
    }

    // 10,000 levels of nesting: refused, the process survives.
    std::string deep(10000, '[');
    deep += std::string(10000, ']');
    const json nested = json::parse(deep);
    {
        // pushTable can fail with partly built tables on the stack; the guard clears them, which
        // the final check of the stack height relies on.
        QvLua::StackSaver guard(state);
        EXPECT_NE(testsupport::errorOf([&] { state.pushTable(nested); }).find("nested too deeply"), std::string::npos);
    }
    {
        QvLua::StackSaver guard(state);
        EXPECT_EQ(testsupport::errorOf([&] { state.pushTable(json::binary({1, 2})); }), "not yet implemented!");
    }
    {
        QvLua::StackSaver guard(state);
        EXPECT_NE(testsupport::errorOf([&] { QvLuaTypes::push_number(L, json("text")); }).find("type_error.302"), std::string::npos);
    }
    EXPECT_EQ(state.getTop(), 0);
}

TEST_F(LuaTest, StringsThatAreNotUtf8AreRefusedWhereTheyLeaveLua)
{
    // Let through, such a string failed only when the JSON was printed (the
    // library refuses it), outside the guard of the Lua call that made it.
    struct Row {
        const char* what;
        const char* bytes; // a Lua string literal
    };
    // The raw literals keep the backslashes, so Lua decodes the decimal escapes, not C++. For
    // example \192\175 is C0 AF, whose payload bits give 2F, a slash that must be written as one
    // byte.
    const Row rows[] = {
        {"lone 0xFF", R"('\255')"},
        {"multi-byte sequence cut short", R"('euro \226\130')"},
        {"overlong slash", R"('\192\175etc')"},
        {"UTF-8 encoded surrogate", R"('\237\160\128')"},
        {"past U+10FFFF", R"('\244\144\128\128')"},
        {"Latin-1 umlaut", R"('M\252ller')"},
    };
    QvLua::State state;
    // The functions read the global bad when they are called, so defining them once is enough.
    // QVS.job and badKey copy its value when they are built and must be made anew for each row.
    runLua(state, R"(
        fns = {
            first = function() return {ok = 'x', list = {1, bad}} end,
            all = function(arg) return arg, 'fine', {name = bad} end,
        }
    )");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        runLua(state, std::string("bad = ") + row.bytes);
        runLua(state, "QVS.job = {files = {{name = 'a.txt'}, {name = bad}}}");
        runLua(state, "badKey = {ok = 1, [bad] = 2}");
        // The message gives the path to the bad value, with list positions counted from 1 and
        // results of callResArr counted the same way, so '[3].name' is in the third result. For a
        // bad key it names the table holding it, since the key itself cannot be printed.
        const std::pair<std::function<json()>, std::string> paths[] = {
            {[&] { return luaToJson(state, "bad"); }, "invalid UTF-8 in a Lua string"},
            {[&] { return luaToJson(state, "{a = {b = {bad}}}"); }, "invalid UTF-8 in the Lua string at 'a.b[1]'"},
            {[&] { return state["QVS"]["job"].to<json>(); }, "invalid UTF-8 in the Lua string at 'files[2].name'"},
            {[&] { return state["fns"]["first"].call<json>(); }, "invalid UTF-8 in the Lua string at 'list[2]'"},
            {[&] { return state["fns"]["all"].callResArr(json{{"k", "\xc3\xa4"}}); }, "invalid UTF-8 in the Lua string at '[3].name'"},
            {[&] { return state["badKey"].to<json>(); }, "invalid UTF-8 in a key of a Lua table"},
            {[&] { return luaToJson(state, "{list = {badKey}}"); }, "invalid UTF-8 in a key of the Lua table at 'list[1]'"},
        };
        for (const auto& [convert, expected] : paths) {
            try {
                const json got = convert();
                // A normal dump throws on invalid UTF-8, so if a bad string got through, the
                // replace handler is needed to show it in the failure message.
                ADD_FAILURE() << "converted to " << got.dump(-1, ' ', false, json::error_handler_t::replace);
            } catch (const QvLua::exception& e) {
                EXPECT_EQ(std::string(e.what()), expected);
            }
            EXPECT_EQ(state.getTop(), 0);
        }
    }
    // The state stays usable and valid text still passes.
    runLua(state, "bad = 'M\\195\\188ller'");
    EXPECT_EQ(state["fns"]["first"].call<json>().dump(), R"({"list":[1,"Müller"],"ok":"x"})");
}

TEST_F(LuaTest, NonAsciiTextSurvivesTheRoundTripByteForByte)
{
    // The first literal is split before the "e" because a C++ hex escape takes every hex digit
    // that follows; "\x9fe" would be read as one escape.
    const std::string texts[] = {
        "Gr\xc3\xbc\xc3\x9f" "e \xc3\xa4\xc3\xb6\xc3\xbc",  // two-byte forms
        "\xe2\x82\xac 5 \xef\xbf\xbd \xef\xbb\xbf",          // three bytes, U+FFFD and U+FEFF themselves
        "\xf0\x9f\x98\x80\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", // emoji with a skin-tone modifier
        "\xf4\x8f\xbf\xbf",                                 // U+10FFFF, the last code point
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",             // CJK
    };
    QvLua::State state;
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // Dumping and parsing first sends the text through the JSON library's own writer and
        // reader, both as a key and as a value, before it reaches Lua.
        const json doc = json::parse(json{{text, json::array({text, {{"inner", text}}})}}.dump());
        QvLua::StackSaver guard(state);
        state.pushTable(doc);
        state.setGlobal("doc");
        // Lua sees the very bytes, key and value alike.
        state.pushString(text);
        state.setGlobal("text");
        // The length is compared too, so a text cut short would be noticed.
        runLua(state, "assert(doc[text][1] == text and doc[text][2].inner == text and #doc[text][1] == #text)");
        const json back = state["doc"].to<json>();
        EXPECT_EQ(back, doc);
        EXPECT_EQ(back.dump(), doc.dump());
        EXPECT_EQ(back[text][0].get<std::string>(), text);
    }
}

TEST_F(LuaTest, TableObjectPathsReadsAndCalls)
{
    QvLua::State state;
    runLua(state, R"(
        five = 5
        tbl = {}
        QV.web = nil
        fns = {
            nothing = function() end,
            two = function() return true, 'done' end,
            echo = function(x) return x end,
            fail = function() error('inside') end,
        }
        nums = {[1] = {x = 'int'}}
    )");
    EXPECT_EQ(state["five"].to<std::string>(), "5");
    EXPECT_EQ(testsupport::thrown([&] { state["tbl"].to<std::string>(); }), "Value table not convertible to string");
    EXPECT_EQ(testsupport::thrown([&] { state["nope"].to<std::string>(); }), "Value nil not convertible to string");
    EXPECT_EQ(testsupport::thrown([&] { state["print"].to<json>(); }), "Value function not convertible to json");
    // The error names the path up to the value that cannot be indexed and leaves out the rest:
    // QV.web is nil, so "configure" does not appear.
    EXPECT_EQ(testsupport::errorOf([&] { state["QV"]["web"]["configure"].call<json>(); }), "'QV.web' is not indexable");
    EXPECT_EQ(testsupport::errorOf([&] { state["NOQV"]["web"]["configure"].call<json>(); }), "'NOQV' is not indexable");
    EXPECT_EQ(testsupport::errorOf([&] { state["five"][1.0]["x"].to<std::string>(); }), "'five' is not indexable");
    // The numbers 1.0 and 1 reach the same Lua field, but the path prints them as given,
    // "1.000000" for the double and "1" for the integer. The string at x counts as not indexable.
    EXPECT_EQ(testsupport::errorOf([&] { state["nums"][1.0]["x"]["y"].to<std::string>(); }), "'nums.1.000000.x' is not indexable");
    EXPECT_EQ(testsupport::errorOf([&] { state["nums"][1]["x"]["y"].to<std::string>(); }), "'nums.1.x' is not indexable");
    EXPECT_EQ(state["nums"][1]["x"].to<std::string>(), "int");

    // No result becomes null with call, but an empty array with callResArr, which keeps the number
    // of results visible.
    EXPECT_EQ(state["fns"]["nothing"].call<json>(), nullptr);
    EXPECT_EQ(state["fns"]["two"].callResArr(), json::parse(R"([true, "done"])"));
    EXPECT_EQ(state["fns"]["nothing"].callResArr(), json::array());
    EXPECT_EQ(state["fns"]["echo"].callResArr(json{{"k", 1}}), json::parse(R"([{"k": 1}])"));
    try {
        state["fns"]["fail"].callResArr();
        ADD_FAILURE() << "no exception";
    } catch (const QvLua::exception& e) {
        EXPECT_NE(std::string(e.what()).find("inside"), std::string::npos);
        EXPECT_FALSE(e.traceback.empty());
    }
    EXPECT_EQ(state.getTop(), 0);
}

TEST_F(LuaTest, SmallWrappers)
{
    QvLua::State state;
    QvLua::StackSaver guard(state);
    state.newTable();
    // With index 0 the pair goes into the table on top of the stack, as the check of t.k below
    // shows.
    state.setTable("k", "v", 0);
    state.pushString("n");
    // The text "n" now lies above the table, so the table is at -2. The index is counted as the
    // caller sees the stack, before the wrapper pushes a key and a value.
    state.setTable("k2", "v2", -2);
    state.pop(1);
    state.setGlobal("t");
    runLua(state, "assert(t.k == 'v' and t.k2 == 'v2')");
    state.pushString("12");
    // Lua converts numeric text, so the string "12" counts as a number and as a string at once.
    EXPECT_TRUE(state.isNumber(-1));
    EXPECT_TRUE(state.isString(-1));
    EXPECT_EQ(state.toInteger(-1), 12);
    state.pushNil();
    EXPECT_TRUE(state.isNil(-1));
    EXPECT_FALSE(state.toBool(-1));
    EXPECT_FALSE(state.isNil(10)); // above the top is not nil
    EXPECT_EQ(state.typeName(-2), "string");
    EXPECT_FALSE(state.isUserdata("QV.popen", -1));
}
