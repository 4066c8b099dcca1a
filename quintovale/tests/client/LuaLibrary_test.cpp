// The system's Lua library as the scripts use it: commands, files, system
// facts, hashes and terminals, on real interpreters, processes and files.

#include "common/Lua/QvLua.h"
#include "common/Lua/lua_qv.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using nlohmann::json;

namespace {

// Runs a chunk that returns one table and gives it as JSON; a Lua error
// fails the test and gives null.
json lua(QvLua::State& state, const std::string& code)
{
    QvLua::StackSaver guard(state);
    try {
        state.loadString(code);
        state(0, 1);
        return state.tableToJSON(-1);
    } catch (const QvLua::exception& e) {
        ADD_FAILURE() << e.what() << "\n" << e.traceback << "\nin:\n" << code;
    }
    return nullptr;
}

// The Lua error a chunk raises, empty when it raises none.
std::string luaError(QvLua::State& state, const std::string& code)
{
    QvLua::StackSaver guard(state);
    try {
        state(code);
    } catch (const QvLua::exception& e) {
        return e.what();
    }
    return "";
}

TEST(LuaExec, ResultsOfCommands)
{
    QvLua::State L;
    struct Case {
        const char* what;
        const char* call;
        json expected;
    } cases[] = {
        {"nothing to say", "QV.exec('true')", {{"n", 3}, {"code", 0}}},
        {"exit status", "QV.exec('exit 3')", {{"n", 3}, {"code", 3}}},
        {"killed by a signal", "QV.exec('kill -9 $$')", {{"n", 3}, {"code", -1}}},
        {"both outputs", "QV.exec('echo out; echo err >&2')", {{"n", 3}, {"code", 0}, {"out", "out\n"}, {"err", "err\n"}}},
        {"output ends at a NUL byte", "QV.exec([[printf 'ab\\0cd']])", {{"n", 3}, {"code", 0}, {"out", "ab"}}},
        {"no standard input", "QV.exec('cat')", {{"n", 3}, {"code", 0}}},
        {"options not a table", "QV.exec('true', 'x')", {{"n", 2}, {"out", "Second parameter is not a table"}}},
        {"unknown option", "QV.exec('true', {shell = true})", {{"n", 2}, {"out", "Unknown parameter"}}},
        {"a third argument ignores the options", "QV.exec('true', 'x', 1)", {{"n", 3}, {"code", 0}}},
        {"unknown user", "QV.exec('true', {user = 'qv-no-such-user-here'})",
            {{"n", 3}, {"out", "Cannot get user and group id"}, {"err", 0}}},
        {"unknown group", "QV.exec('true', {group = 'qv-no-such-group-here'})",
            {{"n", 3}, {"out", "Cannot get group id"}, {"err", 0}}},
        // A list runs the program itself: no shell reads the arguments.
        {"list: arguments stay whole", "QV.exec({'printf', '%s|', 'a b', '$(id)', ';true', '`x`'})",
            {{"n", 3}, {"code", 0}, {"out", "a b|$(id)|;true|`x`|"}}},
        {"list: program on PATH and numbers", "QV.exec({'expr', 2, '+', 3})", {{"n", 3}, {"code", 0}, {"out", "5\n"}}},
        {"list: no such program", "QV.exec({'qv-no-such-program-here'})",
            {{"n", 3}, {"code", 127}, {"err", "exec failed: No such file or directory\n"}}},
        {"list: empty", "QV.exec({})", {{"n", 2}, {"out", "Empty argument list"}}},
        {"list: a table among the arguments", "QV.exec({'echo', {}})", {{"n", 2}, {"out", "Argument 2 is not a string"}}},
    };
    for (const auto& c : cases) {
        json got = lua(L, std::string("local r = table.pack(") + c.call +
                "); return {n = r.n, code = r[1], out = r[2], err = r[3]}");
        EXPECT_EQ(got, c.expected) << c.what;
    }
    EXPECT_NE(luaError(L, "QV.exec(nil)"), "");
    EXPECT_NE(luaError(L, "QV.exec(true)"), "");
}

TEST(LuaExec, UserGroupAndEnvironment)
{
    QvLua::State L;
    setenv("QV_INHERITED", "kept", 1);
    json got = lua(L, R"(
        local c1, o1 = QV.exec('id -u; id -g; id -G', {user = 'nobody'})
        local c2, o2 = QV.exec('id -u; id -g', {group = 'nogroup'})
        local c3, o3 = QV.exec('id -u; id -g', {user = 'nobody', group = 'daemon'})
        local c4, o4 = QV.exec('echo $QV_ADDED $QV_INHERITED', {env = {'QV_ADDED=yes'}})
        local c5, o5 = QV.exec({'sh', '-c', 'echo $QV_ADDED'}, {env = {x = 'QV_ADDED=list'}})
        return {o1, o2, o3, o4, o5}
    )");
    auto* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    auto* daemon = getgrnam("daemon");
    ASSERT_NE(daemon, nullptr);
    const std::string u = std::to_string(nobody->pw_uid), g = std::to_string(nobody->pw_gid);
    EXPECT_EQ(got[0], u + "\n" + g + "\n" + g + "\n");
    // The group alone changes nothing.
    EXPECT_EQ(got[1], "0\n0\n");
    EXPECT_EQ(got[2], u + "\n" + std::to_string(daemon->gr_gid) + "\n");
    EXPECT_EQ(got[3], "yes kept\n");
    EXPECT_EQ(got[4], "list\n");
    unsetenv("QV_INHERITED");
}

TEST(LuaExec, WaitsForWhoHoldsTheOutput)
{
    QvLua::State L;
    auto start = std::chrono::steady_clock::now();
    // The shell ends at once; its background child keeps the pipe a while.
    json got = lua(L, "local c, o = QV.exec('(sleep 1; echo late) &'); return {c, o}");
    EXPECT_EQ(got, json({0, "late\n"}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(LuaPopen, FeedReadAndWait)
{
    QvLua::State L;
    json got = lua(L, R"(
        local p = QV.popen('cat')
        p:write('text ', 1, true, {}, '\n')
        p:close()
        p:close()
        local first, second = p:read(), p:read()
        local code = p:wait()
        return {first, second == nil, code, p:wait()}
    )");
    EXPECT_EQ(got, json({"text 1true", true, 0, 0}));

    // Lines in pieces come whole; an over-long line is dropped and the next
    // one returned; a last line without line feed is lost.
    got = lua(L, R"(
        local p = QV.popen("printf 'a'; sleep 0.2; printf 'b\\n'; head -c 5000 /dev/zero | tr '\\0' x; printf '\\nnext\\nlast'")
        local r = {p:read(), p:read(), tostring(p:read())}
        p:wait()
        return r
    )");
    EXPECT_EQ(got, json({"ab", "next", "nil"}));

    got = lua(L, R"(
        local p = QV.popen({'sh', '-c', 'echo oops >&2; exit 4'})
        local e = p:readErr()
        return {e, tostring(p:readErr()), p:read() == nil}
    )");
    EXPECT_EQ(got, json({"oops", "nil", true}));
    got = lua(L, "local p = QV.popen({'sh', '-c', 'exit 4'}); p:read(); return {p:wait(), p:wait()}");
    EXPECT_EQ(got, json({4, 4}));
    EXPECT_NE(luaError(L, "QV.popen('true').read({})"), "");
}

TEST(LuaPopen, WaitStopsARunningChild)
{
    QvLua::State L;
    // A child that ignores TERM is killed in the fifth attempt: no exit code.
    json got = lua(L, R"(
        local p = QV.popen("trap '' TERM; echo ready; while :; do sleep 0.05; done")
        local ready = p:read()
        return {ready, select('#', p:wait())}
    )");
    EXPECT_EQ(got, json({"ready", 0}));
    // Garbage collection stops what is left running.
    got = lua(L, "local p = QV.popen('echo $$; exec sleep 100'); local pid = p:read(); p = nil; collectgarbage(); "
                 "return {pid}");
    ASSERT_TRUE(got[0].is_string());
    EXPECT_NE(::kill(std::stoi(got[0].get<std::string>()), 0), 0);
}

} // namespace
