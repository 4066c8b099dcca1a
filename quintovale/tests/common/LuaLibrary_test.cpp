// The system's Lua library as the scripts use it: commands, files, system
// facts, hashes and terminals, on real interpreters, processes and files.

#include "common/Lua/QvLua.h"
#include "common/Lua/lua_qv.h"
#include "common/Lua/lua_qv_crypt.h"

#include "LoopThread.h"
#include "TestSupport.h"
#include "TestUser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/syscall.h>
#include <memory>
#include <crypt.h>
#include <csignal>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

using nlohmann::json;

namespace {

// Runs a chunk that returns one table and gives it as JSON; a Lua error
// fails the test and gives null.
json lua(QvLua::State& state, const std::string& code)
{
    // The guard is declared outside the try block, so it covers the result left on the stack as
    // well as the path through the handler. Tests run many chunks on one state, one after another.
    QvLua::StackSaver guard(state);
    try {
        state.loadString(code);
        // The call passes no argument and keeps exactly one result, which tableToJSON then reads
        // from the top of the stack. A chunk must therefore wrap what it reports in a single
        // table; a second return value would be dropped.
        state(0, 1);
        return state.tableToJSON(-1);
    } catch (const QvLua::exception& e) {
        // ADD_FAILURE records the failure without leaving the test. The caller goes on with null,
        // so its own comparisons usually fail too and the first message, with the traceback and
        // the assembled chunk, is the one to read.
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
        // Only the text comes back, so an error with an empty text would look like no error.
        // Callers therefore compare the result with "" or search it for a phrase.
        return e.what();
    }
    return "";
}

// Each call goes through table.pack, whose n counts returned values even when they are nil. That
// separates a refusal with two values (nil and a text) from a finished command with three (exit
// code, output, error output).
TEST(LuaExec, ResultsOfCommands)
{
    QvLua::State L;
    struct Case {
        const char* what;
        const char* call;
        // A nil leaves no key in a Lua table, so an expected object names only the values that are
        // there. QV.exec('true') returns 0, nil, nil and becomes n = 3, code = 0. For a refusal
        // the same keys shift their meaning: out holds the message and err the error number, as in
        // the unknown user's row.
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
    // Something that is neither a command string nor a list raises a Lua error, while a bad option
    // or list element in the table above is returned as nil and a text. Scripts have to handle the
    // two differently.
    EXPECT_NE(luaError(L, "QV.exec(nil)"), "");
    EXPECT_NE(luaError(L, "QV.exec(true)"), "");
}

// The expected ids hold only when the tests run as root, because switching to nobody needs that
// right and the command without a user must print 0 for both ids.
TEST(LuaExec, UserGroupAndEnvironment)
{
    QvLua::State L;
    // The variable is set in the test process to show that env adds to the inherited environment:
    // the fourth command prints the added and the inherited value together. It is removed again at
    // the end because the environment belongs to the whole process.
    setenv("QV_INHERITED", "kept", 1);
    // Entries of env are complete NAME=value strings. The fifth command stores one under the key x
    // and its value still arrives, so the key plays no part and the table need not be a plain
    // list.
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
    // The three lines are user id, group id and the full group list. The group id appearing once
    // in the last line shows that no supplementary group of root is left.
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
    // The limit lies a little under the second the background child sleeps, to leave room for
    // timer rounding. A call that returned when the shell ended would come back within
    // milliseconds and without the line.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(LuaPopen, FeedReadAndWait)
{
    QvLua::State L;
    // write() takes several values and joins them: the number and the boolean become text and the
    // table is skipped, which gives "text 1true". The first close() ends cat's input, without
    // which read() would wait for ever; the second one must do no harm.
    json got = lua(L, R"(
        local p = QV.popen('cat')
        p:write('text ', 1, true, {}, '\n')
        p:close()
        p:close()
        local first, second = p:read(), p:read()
        local code = p:wait()
        return {first, second == nil, code, p:wait()}
    )");
    // The line comes back without its line feed, and the read after the end gives nil. The last
    // two zeros show that wait() can be called again and repeats the exit code it has already
    // collected.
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
    // Reading to the end first lets the child finish by itself. wait() on a child that still runs
    // stops it, as the next test shows, and the code 4 could then be lost.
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
    // exec replaces the shell by sleep under the same process id, so the number read is that of
    // the process to be stopped. The assertion guards std::stoi, which needs a string.
    ASSERT_TRUE(got[0].is_string());
    // Signal 0 delivers nothing and only asks whether the process exists. A child that was killed
    // but not yet reaped still counts as existing, so collection has to wait for the child as well
    // as signal it.
    EXPECT_NE(::kill(std::stoi(got[0].get<std::string>()), 0), 0);
}

// The agent runs the scripts beside its event loop, which reaps the
// children it is not told of when SIGCHLD comes: a child's exit code must
// still reach the script that waits for it.
TEST(LuaPopen, TheExitCodeSurvivesTheAgentsLoop)
{
    // Declared before the interpreter, the loop thread runs through the whole chunk and is
    // destroyed after the interpreter, so the children live and end beside a running loop.
    LoopThread running;
    QvLua::State L;
    // Both outputs are drained before wait(), so the child has ended by itself, and the busy
    // stretch of 10 ms gives the loop time to act first. The inner parentheses around p:wait()
    // force exactly one value: a lost code becomes the text "nil" in the list instead of an
    // argument error in tostring. Code 3 cannot be mistaken for a default of 0.
    json got = lua(L, R"(
        local codes = {}
        for i = 1, 20 do
            local p = QV.popen({'sh', '-c', 'cat >/dev/null; echo done >&2; exit 3'})
            p:write('x')
            p:close()
            while p:readErr() do end
            while p:read() do end
            -- A worker that is slow to wait leaves the loop time to reap.
            local t = os.clock()
            while os.clock() - t < 0.01 do end
            codes[#codes + 1] = tostring((p:wait()))
        end
        return codes
    )");
    ASSERT_EQ(got.size(), 20u);
    for (const auto& code : got)
        EXPECT_EQ(code, "3");
}

// The lines of /proc/<path> that start with one of the keys.
std::string procLines(const std::string& path, std::initializer_list<const char*> keys)
{
    // The path is relative to /proc, such as "self/status" or "self/task/<id>/status". A file that
    // cannot be opened gives an empty string, and matching lines come in the order of the file,
    // not of the keys.
    std::ifstream in("/proc/" + path);
    std::string line, out;
    while (std::getline(in, line))
        for (const char* key : keys)
            if (line.rfind(key, 0) == 0)
                out += line + "\n";
    return out;
}

// A command run as another user has that user's ids and only its group,
// and changes only its own process: the caller stays root with its groups.
TEST(LuaExec, AnotherUsersChildLeavesTheAgentRoot)
{
    auto* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    auto* daemon = getgrnam("daemon");
    ASSERT_NE(daemon, nullptr);
    const std::string before = procLines("self/status", {"Uid:", "Gid:", "Groups:"});
    // The four columns are the real, effective, saved and file system user id. The test makes
    // sense only when it starts as root in all four, so it stops here otherwise.
    ASSERT_NE(before.find("Uid:\t0\t0\t0\t0"), std::string::npos) << before;

    QvLua::State L;
    // The grep runs inside the switched process tree and reads its own status file, which shows
    // the saved and file system ids that id does not print. A saved id of 0 would let the command
    // return to root.
    json got = lua(L, R"(
        local r = {}
        for i = 1, 5 do
            local c, o = QV.exec({'sh', '-c', 'id -u; id -g; id -G; grep -E "^(Uid|Gid):" /proc/self/status'},
                {user = 'nobody', group = 'daemon'})
            r[#r + 1] = o
        end
        return r
    )");
    const std::string u = std::to_string(nobody->pw_uid), g = std::to_string(daemon->gr_gid);
    ASSERT_EQ(got.size(), 5u);
    // With nobody as user and daemon as group, the output is user id, group id and a group list
    // with that one group, then the Uid and Gid lines with the same number in all four columns.
    for (const auto& o : got)
        EXPECT_EQ(o, u + "\n" + g + "\n" + g + "\nUid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\nGid:\t" + g + "\t" +
                g + "\t" + g + "\t" + g + "\n");
    EXPECT_EQ(procLines("self/status", {"Uid:", "Gid:", "Groups:"}), before);
}

// A thread of the agent that stays alive through the commands keeps root:
// an identity change that reached the whole process would show here.
TEST(LuaExec, AnotherUsersChildLeavesALiveThreadRoot)
{
    // Zero means the thread has not published its id yet. The main thread waits for another value
    // before it runs any command, so the watching covers all ten.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::atomic<int> notRoot{0};
    std::thread other([&] {
        tid = static_cast<pid_t>(::gettid());
        while (!done) {
            // The kernel keeps user ids per thread, and the C library's set*id functions apply a
            // change to each thread of the process. This loop asks for the ids of its own thread,
            // so it would notice such a change even when it is taken back soon after.
            uid_t r, e, s;
            ::getresuid(&r, &e, &s);
            if (r != 0 || e != 0 || s != 0)
                ++notRoot;
            std::this_thread::yield();
        }
    });
    while (tid == 0)
        std::this_thread::yield();
    QvLua::State L;
    json got = lua(L, R"(
        local r = {}
        for i = 1, 10 do r[#r + 1] = select(2, QV.exec({'id', '-u'}, {user = 'nobody'})) end
        return r
    )");
    // The status must be read before done is set: the directory under task disappears when the
    // thread ends. The thread is then joined before the next fatal assertion, because destroying a
    // std::thread that is still joinable ends the process.
    const std::string status = procLines("self/task/" + std::to_string(tid) + "/status", {"Uid:"});
    done = true;
    other.join();
    ASSERT_EQ(got.size(), 10u);
    for (const auto& o : got)
        EXPECT_EQ(o, std::to_string(getpwnam("nobody")->pw_uid) + "\n");
    EXPECT_EQ(notRoot.load(), 0);
    EXPECT_EQ(status, "Uid:\t0\t0\t0\t0\n");
}

// Descriptors of the agent without close-on-exec (a listener, a database
// file) never reach a script's command, whichever way it starts.
TEST(LuaExec, DescriptorsAboveTwoStayWithTheAgent)
{
    const int low = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(low, 3);
    // F_DUPFD returns the lowest free descriptor from 200 upwards and leaves close-on-exec off on
    // the copy. One descriptor thus lies near the standard ones and one far above, so closing only
    // a small range would not be enough.
    const int high = ::fcntl(low, F_DUPFD, 200);
    ASSERT_GE(high, 200);
    // The command prints one line for each of the two descriptors it finds open, then "checked".
    // That last word proves the loop ran, since no output at all would otherwise look like
    // success.
    const std::string check = "for f in " + std::to_string(low) + " " + std::to_string(high) +
        "; do [ -e /proc/$$/fd/$f ] && echo \"$f open\"; done; echo checked";
    QvLua::State L;
    // Four ways to start a command are covered: a list as root, a list as another user, a shell
    // string and popen. For popen only the first line is read, without its line feed; a descriptor
    // that got through would put its "open" line there instead of "checked".
    json got = lua(L, "local check = [[" + check + R"(]]
        local _, asRoot = QV.exec({'sh', '-c', check})
        local _, asNobody = QV.exec({'sh', '-c', check}, {user = 'nobody'})
        local _, shell = QV.exec(check)
        local p = QV.popen({'sh', '-c', check})
        local piped = p:read()
        p:wait()
        return {asRoot, asNobody, shell, piped}
    )");
    EXPECT_EQ(got, json({"checked\n", "checked\n", "checked\n", "checked"}));
    ::close(high);
    ::close(low);
}

// A program that cannot run gives its reason on the standard error and
// the exit code a shell would give, as root and as another user.
TEST(LuaExec, AProgramThatCannotRunSaysWhy)
{
    testsupport::TempDir tmp;
    const std::string plain = tmp.path() + "/not-executable";
    // The temporary stream closes at the end of this statement, so the content is complete before
    // the mode is set. With no execute bit at all, the file cannot be run even by root, which the
    // "not executable" row relies on.
    std::ofstream(plain) << "echo never\n";
    ::chmod(plain.c_str(), 0644);
    QvLua::State L;
    struct Case {
        const char* what;
        std::string call;
        json expected;
    } cases[] = {
        {"missing, as nobody", "QV.exec({'/nonexistent/qv-program'}, {user = 'nobody'})",
            {127, "exec failed: No such file or directory\n"}},
        {"missing by path", "QV.exec({'/nonexistent/qv-program'})", {127, "exec failed: No such file or directory\n"}},
        {"not executable", "QV.exec({'" + plain + "'})", {127, "exec failed: Permission denied\n"}},
        {"a directory", "QV.exec({'/'})", {127, "exec failed: Permission denied\n"}},
    };
    // A missing program and one without execute permission both end with 127, so only the text on
    // the error output tells a script which it was. The normal output is fetched but not compared.
    for (const auto& c : cases) {
        json got = lua(L, "local code, out, err = " + c.call + "; return {code, err}");
        EXPECT_EQ(got, c.expected) << c.what;
    }
    // popen puts its own name in front of the same reason, and read functions strip the line feed,
    // so the expected text differs from that of exec. The exit code is 127 here too.
    json got = lua(L, R"(
        local p = QV.popen({'qv-no-such-program-here'})
        local e = p:readErr()
        return {e, p:wait()}
    )");
    EXPECT_EQ(got, json({"QV.popen: exec failed: No such file or directory", 127}));
}

// A script without "#!" runs through the shell with every argument: the
// path search keeps a copy of the whole argument list on the child's stack.
TEST(LuaExec, AScriptWithoutInterpreterLineGetsAllItsArguments)
{
    testsupport::TempDir tmp;
    const std::string script = tmp.path() + "/count";
    // The argument count is what proves that nothing was cut. Some shells read "$30000" as the
    // argument with that number, others as $3 followed by 0000, and since argument n is the number
    // n, both print 30000.
    std::ofstream(script) << "echo $# \"$1\" \"$30000\"\n";
    ::chmod(script.c_str(), 0755);
    QvLua::State L;
    // With 30000 arguments the list of pointers alone takes about 240 kB at eight bytes each, so
    // the child needs a stack well beyond a few pages when the path search copies that list to
    // hand the script to the shell.
    json got = lua(L, "local args = {'" + script + R"('}
        for i = 1, 30000 do args[#args + 1] = tostring(i) end
        local code, out = QV.exec(args)
        return {code, out}
    )");
    EXPECT_EQ(got, json({0, "30000 1 30000\n"}));
}

// Worker threads run their scripts at once beside the agent's loop, which
// reaps children it is not told of: every command keeps its own output
// and exit code.
TEST(LuaExec, ConcurrentCommandsKeepTheirOwnResults)
{
    LoopThread running;
    constexpr int kThreads = 8, kEach = 25;
    // Each thread writes only to its own string, and the vector has its full size before the first
    // thread starts, so no lock is needed. The main thread reads the strings after joining.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([t, &failures] {
            QvLua::State L;
            for (int i = 0; i < kEach; ++i) {
                // Codes run from 1 to 120, so none equals success or falls among the values from
                // 126 up that shells use for their own reports. Thread 0 starts with 1; thread 7
                // ends with (7 * 25 + 24) % 120 + 1 = 80.
                const int code = (t * kEach + i) % 120 + 1;
                const std::string tag = std::to_string(t) + "-" + std::to_string(i);
                // Every fifth command (i = 4, 9, 14, 19, 24) uses popen and the rest use exec. Of
                // the exec calls, those with an even i run as nobody, so both identities and both
                // ways to start overlap across the threads.
                const bool piped = i % 5 == 4;
                const std::string call = piped
                    ? "local p = QV.popen({'sh', '-c', 'echo " + tag + "; exit " + std::to_string(code) +
                        "'}); local o = p:read(); while p:read() do end; return {p:wait(), o}"
                    : "local c, o = QV.exec({'sh', '-c', 'echo " + tag + "; exit " + std::to_string(code) +
                        "'}, i % 2 == 0 and {user = 'nobody'} or {}); return {c, o}";
                QvLua::StackSaver guard(L);
                try {
                    // The chunk text refers to a Lua global i to choose the user, so the counter
                    // is handed to the interpreter first. Each thread has a state of its own and
                    // the globals do not mix.
                    L("i = " + std::to_string(i));
                    L.loadString(call);
                    L(0, 1);
                    json got = L.tableToJSON(-1);
                    // exec returns the output as written, with its line feed, while read() on a
                    // popen object strips it. For tag "3-4" the piped result is "3-4" and an exec
                    // result would be "3-4\n".
                    json want = {code, piped ? tag : tag + "\n"};
                    if (got != want)
                        failures[t] += tag + ": " + got.dump() + " ";
                } catch (const std::exception& e) {
                    // An exception that left the thread function would end the whole process, so
                    // errors are collected as text and reported by the main thread.
                    failures[t] += tag + ": " + e.what() + " ";
                }
            }
        });
    for (auto& w : workers)
        w.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], "") << "thread " << t;
}

// The program starts with a clean signal state whatever the agent's
// thread had: no blocked signal, none ignored, the C library's reserved
// ones and the real-time ones included.
TEST(LuaExec, TheChildStartsWithDefaultSignals)
{
    // This is the record the rt_sigaction system call expects, whose fields are ordered
    // differently from the C library's struct sigaction. The mask is one unsigned long, and its
    // size is passed with the call.
    struct KernelAction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    };
    // The C library's sigaction() refuses the signals it reserves for its threads, so these two
    // are set to ignored, and later restored, by direct system calls.
    const int reserved[] = {32, 33};
    KernelAction ignore{SIG_IGN, 0, nullptr, 0}, saved[2]{};
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(::syscall(SYS_rt_sigaction, reserved[i], &ignore, &saved[i], sizeof(unsigned long)), 0);
    struct sigaction ign{}, oldUsr2{}, oldPipe{}, oldRt{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ign, &oldUsr2);
    sigaction(SIGPIPE, &ign, &oldPipe);
    sigaction(SIGRTMIN + 3, &ign, &oldRt);
    // Blocked signals belong to the calling thread, ignored ones to the process, and both pass
    // through fork and exec unless they are reset. The test sets some of each kind, real-time
    // signals included, so a child that resets only one kind is caught.
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGRTMIN + 2);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    QvLua::State L;
    // grep reads its own status and so reports the state the started program really has. The popen
    // result arrives as two separate lines without line feeds, which are added again so that one
    // expected text serves all three.
    json got = lua(L, R"(
        local cmd = {'grep', '-E', '^Sig(Blk|Ign)', '/proc/self/status'}
        local _, asRoot = QV.exec(cmd)
        local _, asNobody = QV.exec(cmd, {user = 'nobody'})
        local p = QV.popen(cmd)
        local piped = p:read() .. '\n' .. p:read() .. '\n'
        p:wait()
        return {asRoot, asNobody, piped}
    )");

    // The mask and the dispositions are put back before the comparison, so a failed check cannot
    // leave ignored or blocked signals to the tests that follow in this process.
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGUSR2, &oldUsr2, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    sigaction(SIGRTMIN + 3, &oldRt, nullptr);
    for (int i = 0; i < 2; ++i)
        ::syscall(SYS_rt_sigaction, reserved[i], &saved[i], nullptr, sizeof(unsigned long));
    // In these masks signal n is bit n - 1. If, say, only SIGUSR2 (12 on common Linux platforms)
    // were still ignored, SigIgn would end in 0800 instead of zeros.
    const std::string clean = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
    EXPECT_EQ(got, json({clean, clean, clean}));
}

// The program runs in the caller's working directory.
TEST(LuaExec, TheChildRunsInTheCallersDirectory)
{
    testsupport::TempDir tmp;
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    // The working directory belongs to the whole process. It is changed only around the two
    // commands and set back before the result is checked.
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    QvLua::State L;
    json got = lua(L, "return {select(2, QV.exec({'pwd'})), select(2, QV.exec('pwd', {user = 'nobody'}))}");
    ASSERT_EQ(::chdir(before), 0);
    char real[4096];
    // pwd may print the path with links resolved, so the temporary directory is resolved too
    // before the comparison; its name could otherwise differ while the directory is the same.
    ASSERT_NE(::realpath(tmp.path().c_str(), real), nullptr);
    EXPECT_EQ(got, json({std::string(real) + "\n", std::string(real) + "\n"}));
}

// lstat describes a link itself, not its target. A path that cannot be examined gives a mode of 0,
// which no existing file has, and the tests use that as "not there". The other fields are then 0
// as well, so an owner of 0 alone does not prove that a path exists.
struct stat statOf(const std::string& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

TEST(LuaFs, NamesAndKinds)
{
    QvLua::State L;
    json got = lua(L, R"(
        local fs = QV.fs
        return {fs.basename('/'), fs.basename('name'), fs.basename('/a/b/'),
                fs.dirname('/'), fs.dirname('name'), fs.dirname('/a/b/')}
    )");
    EXPECT_EQ(got, json({"/", "name", "b", "/", ".", "/a"}));
    testsupport::TempDir tmp;
    const std::string d = tmp.path();
    ::mkdir((d + "/empty").c_str(), 0755);
    std::ofstream(d + "/file") << "x";
    ::symlink("file", (d + "/link").c_str());
    // is_file follows the link while is_symlink looks at the name itself, so d/link answers true
    // to both. A missing path gives three values (nil, text, error number), and a plain "no" is
    // just false. A pattern without a match gives an empty table. filecount counts entries of any
    // kind: empty, file and link make 3.
    got = lua(L, "local fs, d = QV.fs, '" + d + R"('
        local miss = table.pack(fs.is_dir(d .. '/missing'))
        local g = fs.glob(d .. '/*.none')
        local all = fs.glob(d .. '/*')
        return {fs.is_dir(d .. '/empty'), fs.is_file(d .. '/link'), fs.is_symlink(d .. '/link'),
                fs.is_symlink(d .. '/file'), miss.n, miss[1] == nil, miss[2], miss[3],
                #g, #all, all[1], fs.filecount(d .. '/empty'), fs.filecount(d)}
    )");
    EXPECT_EQ(got, json({true, true, true, false, 3, true, ::strerror(ENOENT), ENOENT, 0, 3, d + "/empty", 0, 3}));
    // A missing argument is an error of the script and raises, unlike a missing path, which is
    // answered with nil.
    EXPECT_NE(luaError(L, "QV.fs.is_dir()"), "");
}

TEST(LuaFs, SetpermAndMkdirRec)
{
    QvLua::State L;
    testsupport::TempDir tmp;
    const std::string d = tmp.path();
    std::ofstream(d + "/f") << "x";
    // A mode that is not octal is reported with -1, not with a system error number. A blank before
    // the digits is accepted. The last mkdir_rec adds one level below an existing tree and names
    // neither mode nor owner, so it shows the defaults.
    json got = lua(L, "local fs, d = QV.fs, '" + d + R"('
        local bad = table.pack(fs.setperm(d .. '/f', 'rw', 'root', 'root'))
        local unknown = table.pack(fs.setperm(d .. '/f', '0640', 'qv-no-such-user-here', 'root'))
        return {bad[1] == nil, bad[2], bad[3], unknown[1] == nil,
                fs.setperm(d .. '/f', ' 0640', 'daemon', 'daemon'),
                fs.mkdir_rec(d .. '/a//b/c', '0750', 'daemon', 'daemon'),
                fs.mkdir_rec(d .. '/a/b/c/d')}
    )");
    EXPECT_EQ(got, json({true, "Not a valid file mode (must be octal number string)", -1, true, true, true, true}));
    auto* daemon = getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    EXPECT_EQ(statOf(d + "/f").st_mode & 07777, 0640u);
    EXPECT_EQ(statOf(d + "/f").st_uid, daemon->pw_uid);
    // Mode and owner must reach each level that was created, not only the last, and the doubled
    // slash in the request must not count as a level of its own.
    for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
        EXPECT_EQ(statOf(d + sub).st_mode & 07777, 0750u) << sub;
        EXPECT_EQ(statOf(d + sub).st_uid, daemon->pw_uid) << sub;
    }
    // Existing levels keep their owner; the new one is root's, 0755.
    EXPECT_EQ(statOf(d + "/a/b/c").st_uid, daemon->pw_uid);
    EXPECT_EQ(statOf(d + "/a/b/c/d").st_uid, 0u);
    EXPECT_EQ(statOf(d + "/a/b/c/d").st_mode & 07777, 0755u);
    // A file in the way fails with the creation's error.
    got = lua(L, "local r = table.pack(QV.fs.mkdir_rec('" + d + "/f/x')); return {r[1] == nil, r[3]}");
    EXPECT_EQ(got, json({true, EEXIST}));
}

// An account's tree: ownership goes to the account only beneath its home,
// never through a link or ".." that leads out of it.
TEST(LuaFs, AccountPathsStayInTheHome)
{
    testsupport::TempDir tmp;
    const std::string home = tmp.path() + "/home", outside = tmp.path() + "/outside";
    TestUser user("qvfs", home);
    // The confinement to the home applies to accounts but not to system users, as the daemon call
    // at the end shows. The user made for the test must therefore have an account's id or the
    // refusals below would prove nothing.
    ASSERT_GE(user.uid, 1000u);
    ::mkdir(home.c_str(), 0750);
    ::mkdir(outside.c_str(), 0700);
    std::ofstream(outside + "/secret") << "root's";
    ::chmod((outside + "/secret").c_str(), 0600);
    std::ofstream(home + "/own") << "x";
    ::mkdir((home + "/sub").c_str(), 0755);
    // What the account planted in its own tree.
    ::symlink((outside + "/secret").c_str(), (home + "/link").c_str());
    ::symlink(outside.c_str(), (home + "/dirlink").c_str());
    ::symlink("own", (home + "/inner").c_str());

    QvLua::State L;
    const std::string u = user.name;
    // The prefix row asks for a sibling whose name merely begins with the home's path ("/homex"),
    // so a plain comparison of strings is not enough to decide what lies inside. The '..' rows
    // likewise start with the home's path and lead out of it.
    struct Case {
        const char* what;
        std::string call;
        bool allowed;
    } cases[] = {
        {"a file of the home", "setperm(H .. '/own', '0640', U, U)", true},
        {"the home itself", "setperm(H, '0750', U, U)", true},
        {"a link that stays inside", "setperm(H .. '/inner', '0600', U, U)", true},
        {"a link to a file outside", "setperm(H .. '/link', '0666', U, U)", false},
        {"through a directory link", "setperm(H .. '/dirlink/secret', '0666', U, U)", false},
        {"'..' out of the home", "setperm(H .. '/sub/../../outside/secret', '0666', U, U)", false},
        {"a path elsewhere", "setperm(O .. '/secret', '0666', U, U)", false},
        {"a prefix that is not the home", "setperm(H .. 'x', '0666', U, U)", false},
        {"directories in the home", "mkdir_rec(H .. '/new//deep', '0750', U, U)", true},
        {"directories through a link", "mkdir_rec(H .. '/dirlink/made', '0750', U, U)", false},
        {"directories by '..'", "mkdir_rec(H .. '/../outside/made2', '0750', U, U)", false},
        {"directories elsewhere", "mkdir_rec(O .. '/made3', '0750', U, U)", false},
    };
    for (const auto& c : cases) {
        json got = lua(L, "local H, O, U = '" + home + "', '" + outside + "', '" + u +
                "'; local r = table.pack(QV.fs." + c.call + "); return {r[1] == true, r[2], r[3]}");
        EXPECT_EQ(got[0], c.allowed) << c.what << ": " << got.dump();
        // A refusal may also come from the creation itself, for instance when a link already holds
        // the name. Any other reason without the "Path is outside" text must then be EEXIST, so a
        // call that failed for an unrelated cause does not pass as a refusal.
        if (!c.allowed && got[1].is_string() && got[1].get<std::string>().rfind("Path is outside", 0) != 0) {
            EXPECT_EQ(got[2], EEXIST) << c.what << ": refused by another error than expected: " << got.dump();
        }
    }
    // Nothing outside changed hands.
    EXPECT_EQ(statOf(outside + "/secret").st_uid, 0u);
    EXPECT_EQ(statOf(outside + "/secret").st_mode & 07777, 0600u);
    EXPECT_EQ(statOf(outside).st_uid, 0u);
    for (const char* made : {"/made", "/made2", "/made3"})
        EXPECT_EQ(statOf(outside + made).st_mode, 0u) << made;
    // What was allowed happened.
    EXPECT_EQ(statOf(home + "/own").st_uid, user.uid);
    // The cases run in order on the same file: the first sets own to 0640, then the call through
    // the inner link sets it to 0600. Finding 0600 here shows that setperm followed the link that
    // stays in the home.
    EXPECT_EQ(statOf(home + "/own").st_mode & 07777, 0600u);
    EXPECT_EQ(statOf(home + "/new/deep").st_uid, user.uid);
    EXPECT_EQ(statOf(home + "/new/deep").st_mode & 07777, 0750u);
    // A system user is no account: its paths are taken as given.
    json got = lua(L, "return {QV.fs.setperm('" + outside + "/secret', '0600', 'daemon', 'root')}");
    EXPECT_EQ(got, json({true}));
}

// A directory of an account's home is made or closed from descriptors
// that follow no link: what the account planted in its tree leads root
// nowhere, and a directory that exists gets owner and mode all the same.
TEST(LuaFs, OwnedDirectoriesAreMadeAndClosedWithoutFollowingLinks)
{
    testsupport::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const std::string home = tmp.path() + "/home", outside = tmp.path() + "/outside";
    TestUser user("qvod", home);
    ASSERT_GE(user.uid, 1000u);
    ::mkdir(outside.c_str(), 0700);
    std::ofstream(outside + "/secret") << "root's";
    ::chmod((outside + "/secret").c_str(), 0600);

    QvLua::State L;
    // Each call gets H, O and U for the home, the outside directory and the account, and returns
    // success, text and number. The first field is true only for a literal true, so nil and false
    // both count as refused.
    auto call = [&](const std::string& args) {
        return lua(L, "local H, O, U = '" + home + "', '" + outside + "', '" + user.name +
                "'; local r = table.pack(QV.fs.makeOwnedDir(" + args + ")); return {r[1] == true, r[2], r[3]}");
    };
    // The home itself, missing: made.
    EXPECT_EQ(call("H, '0750', U, 'www-data'")[0], true);
    EXPECT_EQ(statOf(home).st_uid, user.uid);
    EXPECT_EQ(statOf(home).st_gid, ::getgrnam("www-data")->gr_gid);
    EXPECT_EQ(statOf(home).st_mode & 07777, 0750u);
    // An open directory of the account's, closed.
    ::mkdir((home + "/open").c_str(), 0777);
    ::chmod((home + "/open").c_str(), 0777);
    EXPECT_EQ(call("H .. '/open', '0700', U, U")[0], true);
    EXPECT_EQ(statOf(home + "/open").st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(home + "/open").st_uid, user.uid);
    // Missing steps between are made the same way.
    EXPECT_EQ(call("H .. '/a/b', '0750', U, U")[0], true);
    EXPECT_EQ(statOf(home + "/a").st_mode & 07777, 0750u);
    EXPECT_EQ(statOf(home + "/a/b").st_uid, user.uid);

    ::symlink(outside.c_str(), (home + "/dirlink").c_str());
    ::symlink((outside + "/secret").c_str(), (home + "/filelink").c_str());
    ::symlink("open", (home + "/inner").c_str());
    ::symlink("..", (home + "/up").c_str());
    std::ofstream(home + "/file") << "x";
    // A link that stays inside the home is refused as well, where setperm in the test before
    // accepts one. Each of the directory rows asks for 0777, so a request that slipped through
    // would show in the modes checked afterwards.
    struct Case {
        const char* what;
        std::string args;
    } refused[] = {
        {"a link to a directory outside", "H .. '/dirlink', '0777', U, U"},
        {"a link to a file outside", "H .. '/filelink', '0777', U, U"},
        {"a link that stays inside", "H .. '/inner', '0777', U, U"},
        {"through a directory link", "H .. '/dirlink/made', '0777', U, U"},
        {"through a link to the parent", "H .. '/up/outside', '0777', U, U"},
        {"'..' out of the home", "H .. '/../outside', '0777', U, U"},
        {"a file", "H .. '/file', '0777', U, U"},
        {"a path elsewhere", "O, '0777', U, U"},
        {"a prefix that is not the home", "H .. 'x', '0777', U, U"},
        {"a system user", "O, '0777', 'daemon', 'daemon'"},
        {"an unknown user", "H, '0777', 'qv-no-such-user-here', 'root'"},
        {"a mode that is no number", "H, 'rwx', U, U"},
    };
    for (const auto& c : refused) {
        json got = call(c.args);
        EXPECT_EQ(got[0], false) << c.what << ": " << got.dump();
    }
    EXPECT_EQ(statOf(outside).st_uid, 0u);
    EXPECT_EQ(statOf(outside).st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(outside + "/secret").st_uid, 0u);
    EXPECT_EQ(statOf(outside + "/secret").st_mode & 07777, 0600u);
    EXPECT_EQ(statOf(outside + "/made").st_mode, 0u);
    // The inner link points at this directory, so its unchanged 0700 shows that the refused call
    // did not reach it. The same holds for the home, still 0750 after the rows that named it with
    // an unknown user and an unreadable mode.
    EXPECT_EQ(statOf(home + "/open").st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(home).st_mode & 07777, 0750u);
    EXPECT_EQ(statOf(tmp.path() + "/homex").st_mode, 0u);
}

TEST(LuaFs, CopyAndRename)
{
    QvLua::State L;
    testsupport::TempDir tmp;
    const std::string d = tmp.path();
    // The order of preparation matters: content first, since writing changes the modification
    // time, then the owner, since chown can clear the set-group-id bit, then the mode, and the
    // times last.
    std::ofstream(d + "/src") << std::string(100000, 'q');
    ::chown((d + "/src").c_str(), 1, 1);
    ::chmod((d + "/src").c_str(), 02751);
    // The first entry is the access time and the second the modification time. They differ by
    // seven seconds, so a copy that swapped them would be noticed.
    timeval old[2] = {{1000000000, 0}, {1000000007, 0}};
    ::utimes((d + "/src").c_str(), old);
    ::mkdir((d + "/dir").c_str(), 0755);
    // The table is filled from left to right, so filecount runs after the good copy. Its 3 stands
    // for src, dir and copy: the two failed copies have left nothing, not even an empty x.
    json got = lua(L, "local fs, d = QV.fs, '" + d + R"('
        local bad = table.pack(fs.copy(d .. '/src', d .. '/dir'))
        local missing = table.pack(fs.copy(d .. '/none', d .. '/x'))
        return {fs.copy(d .. '/src', d .. '/copy'), bad[1] == nil, bad[3], missing[3], fs.filecount(d)}
    )");
    EXPECT_EQ(got, json({true, true, EISDIR, ENOENT, 3}));
    auto st = statOf(d + "/copy");
    EXPECT_EQ(st.st_mode & 07777, 02751u);
    EXPECT_EQ(st.st_uid, 1u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000007);
    EXPECT_EQ(testsupport::readFile(d + "/copy"), std::string(100000, 'q'));

    // Across file systems: /dev/shm is another one where it exists.
    struct stat shm{}, here{};
    // The move between file systems needs a second device. Without one the rest is skipped, while
    // the checks of copy above have already been made.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(d.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second file system for the move";
    testsupport::TempDir other;
    char otherDir[] = "/dev/shm/qvmoveXXXXXX";
    ASSERT_NE(::mkdtemp(otherDir), nullptr);
    const std::string dst = std::string(otherDir) + "/moved";
    // rename cannot cross devices in one step, so a file has to be copied and the original
    // removed. A directory is not moved that way and returns EXDEV. The checks below want the
    // moved file's mode, owner and time unchanged and its old name gone.
    got = lua(L, "local fs = QV.fs; local r = table.pack(fs.rename('" + d + "/dir', '" + otherDir +
            "/dir')); local m = table.pack(fs.rename('" + d + "/copy', '" + dst + "')); return {m[1] == true, m[2] or '', r[1] == nil, r[3]}");
    EXPECT_EQ(got, json({true, "", true, EXDEV}));
    st = statOf(dst);
    EXPECT_EQ(st.st_mode & 07777, 02751u);
    EXPECT_EQ(st.st_uid, 1u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000007);
    EXPECT_EQ(statOf(d + "/copy").st_mode, 0u);
    EXPECT_EQ(testsupport::run({"rm", "-rf", otherDir}).status, 0);
}

// A whole new file takes the name in one rename: the mode and owner asked
// for whatever the umask, a link under the temporary or the final name
// replaced as a name and never written through.
TEST(LuaFs, WriteAtomicPutsAWholeFileInPlace)
{
    QvLua::State L;
    testsupport::TempDir tmp, away;
    const std::string d = tmp.path(), secret = away.path() + "/secret";
    std::ofstream(secret) << "root's";
    std::ofstream(d + "/old") << "old text";
    // The inode number tells a replaced file from a rewritten one: a rename puts a new inode under
    // the name, while writing in place would keep the old one and show readers a half-written
    // text.
    const ino_t oldInode = statOf(d + "/old").st_ino;
    ::symlink(secret.c_str(), (d + "/.planted.qvnew").c_str());
    ::symlink(secret.c_str(), (d + "/link").c_str());
    ::symlink(secret.c_str(), (d + "/lnk").c_str());
    auto* daemon = getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    // With this umask a file created with mode 0644 would end up as 0600. The modes checked below
    // come out right only if they are set explicitly after the file is created.
    const mode_t mask = ::umask(077);
    // The mode may be an octal string or a number: 416 is 6 * 64 + 4 * 8, that is 0640. The owner
    // may be "user:group", a user alone or ":group" alone. With a fifth argument the content is
    // left under that staged name and the target is not created.
    json got = lua(L, "local fs, d = QV.fs, '" + d + R"('
        return {fs.write_atomic(d .. '/new', 'new text', '0644', 'daemon:daemon'),
                fs.write_atomic(d .. '/suid', '#!/bin/sh\n', '4755', 'daemon'),
                fs.write_atomic(d .. '/group', '', 416, ':daemon'),
                fs.write_atomic(d .. '/old', 'replaced'),
                fs.write_atomic(d .. '/planted', 'mine'),
                fs.write_atomic(d .. '/link', 'not through'),
                fs.write_atomic(d .. '/staged', 'checked first', '0600', nil, d .. '/.staged.next')}
    )");
    ::umask(mask);
    EXPECT_EQ(got, json({true, true, true, true, true, true, true}));
    EXPECT_EQ(testsupport::readFile(d + "/new"), "new text");
    EXPECT_EQ(statOf(d + "/new").st_mode & 07777, 0644u);
    EXPECT_EQ(statOf(d + "/new").st_uid, daemon->pw_uid);
    EXPECT_EQ(statOf(d + "/new").st_gid, daemon->pw_gid);
    // The owner goes first, so the set-user-id bit it would clear stays.
    EXPECT_EQ(statOf(d + "/suid").st_mode & 07777, 04755u);
    EXPECT_EQ(statOf(d + "/suid").st_uid, daemon->pw_uid);
    EXPECT_EQ(statOf(d + "/group").st_mode & 07777, 0640u);
    EXPECT_EQ(statOf(d + "/group").st_uid, 0u);
    EXPECT_EQ(statOf(d + "/group").st_gid, daemon->pw_gid);
    EXPECT_EQ(testsupport::readFile(d + "/old"), "replaced");
    EXPECT_NE(statOf(d + "/old").st_ino, oldInode);
    // No mode was given for this file, so it has the default 0644, again regardless of the umask.
    EXPECT_EQ(statOf(d + "/old").st_mode & 07777, 0644u);
    EXPECT_EQ(testsupport::readFile(secret), "root's");
    EXPECT_TRUE(S_ISREG(statOf(d + "/planted").st_mode));
    EXPECT_TRUE(S_ISREG(statOf(d + "/link").st_mode));
    EXPECT_EQ(testsupport::readFile(d + "/link"), "not through");
    // The link planted under the temporary name is gone, and secret still has its text: the name
    // was taken over, and the new content never went through the link.
    EXPECT_EQ(statOf(d + "/.planted.qvnew").st_mode, 0u);
    // Staged: the content waits under its own name, the target is not there yet.
    EXPECT_EQ(statOf(d + "/staged").st_mode, 0u);
    EXPECT_EQ(testsupport::readFile(d + "/.staged.next"), "checked first");
    EXPECT_EQ(statOf(d + "/.staged.next").st_mode & 07777, 0600u);

    // Refusals answer nil, a text and an error number, and leave nothing behind.
    ::mkdir((d + "/sub").c_str(), 0755);
    // The listing includes hidden names, so a temporary file left over by one of the refused calls
    // would make the comparison after the loop fail.
    const auto before = testsupport::run({"/bin/ls", "-A", d}).out;
    // Each row gives the error number and the beginning of the text. The mode '10000' is a valid
    // octal number but lies one bit above 07777, so it is refused like one that cannot be read.
    struct Case {
        const char* what;
        std::string call;
        int error;
        const char* text;
    } cases[] = {
        {"a mode that is no octal number", "write_atomic(d .. '/x', 'x', 'rw')", EINVAL, "not a file mode"},
        {"a mode with more than permission bits", "write_atomic(d .. '/x', 'x', '10000')", EINVAL, "not a file mode"},
        {"a mode with trailing text", "write_atomic(d .. '/x', 'x', '0644 root')", EINVAL, "not a file mode"},
        {"an unknown user", "write_atomic(d .. '/x', 'x', '0644', 'qv-no-such-user-here')", ENOENT,
            "cannot give"},
        {"an unknown group", "write_atomic(d .. '/x', 'x', '0644', 'root:qv-no-such-group')", ENOENT,
            "cannot give"},
        {"a staged file in another directory", "write_atomic(d .. '/x', 'x', '0644', nil, A .. '/x.new')", EINVAL,
            "the staged file must lie beside"},
        {"a staged file that is the target", "write_atomic(d .. '/x', 'x', '0644', nil, d .. '/x')", EINVAL,
            "the staged file cannot be"},
        {"a directory that is not there", "write_atomic(d .. '/none/x', 'x')", ENOENT, "cannot open"},
        {"a path that names a directory", "write_atomic(d .. '/', 'x')", EINVAL, "not a file path"},
        {"a directory in the target's place", "write_atomic(d .. '/sub', 'x')", EISDIR, "cannot put"},
    };
    ::mkdir((away.path() + "/x.new").c_str(), 0755);
    for (const auto& c : cases) {
        json r = lua(L, "local d, A = '" + d + "', '" + away.path() + "'; local r = table.pack(QV.fs." + c.call +
                "); return {r[1] == nil, r[2] or '', r[3] or 0}");
        EXPECT_EQ(r[0], true) << c.what << ": " << r.dump();
        EXPECT_EQ(r[2], c.error) << c.what << ": " << r.dump();
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the expected words, whatever path or system text follows.
        EXPECT_EQ(r[1].get<std::string>().rfind(c.text, 0), 0u) << c.what << ": " << r.dump();
    }
    EXPECT_EQ(testsupport::run({"/bin/ls", "-A", d}).out, before);
    EXPECT_TRUE(S_ISDIR(statOf(d + "/sub").st_mode));

    // A hard link of a link is a second name of the link, not of its target.
    got = lua(L, "local fs, d = QV.fs, '" + d + R"('
        local again = table.pack(fs.link(d .. '/new', d .. '/old'))
        return {fs.link(d .. '/new', d .. '/new.qvold'), fs.link(d .. '/lnk', d .. '/lnk.qvold'), again[1] == nil,
                again[3], fs.sync_dir(d)}
    )");
    EXPECT_EQ(got, json({true, true, true, EEXIST, true}));
    // Equal inode numbers prove a second name for the same file, not a copy. Linking onto the
    // existing name old fails with EEXIST and leaves its content alone.
    EXPECT_EQ(statOf(d + "/new.qvold").st_ino, statOf(d + "/new").st_ino);
    EXPECT_TRUE(S_ISLNK(statOf(d + "/lnk.qvold").st_mode));
    EXPECT_EQ(testsupport::readFile(d + "/old"), "replaced");
}

// chmod, chown and mkdir walk the path by descriptor: a link in a
// directory another user may write (a service user's spool, a directory
// every user writes) is followed neither on the way nor at the end, one
// root keeps in a directory of its own is, and every failure is an answer
// with the system's text.
TEST(LuaFs, ModeOwnerAndDirectoryFollowNoPlantedLink)
{
    QvLua::State L;
    testsupport::TempDir tmp, away;
    const std::string d = tmp.path(), target = away.path() + "/target";
    ::chmod(d.c_str(), 0755);
    ::mkdir(target.c_str(), 0700);
    std::ofstream(target + "/f") << "root's";
    ::chmod((target + "/f").c_str(), 0600);
    auto* daemon = getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    // Root's own tree, with a link root made.
    ::mkdir((d + "/real").c_str(), 0755);
    ::mkdir((d + "/etc").c_str(), 0755);
    ::symlink((d + "/real").c_str(), (d + "/etc/run").c_str());
    ::mkdir((d + "/real2").c_str(), 0755);
    ::symlink((d + "/real2").c_str(), (d + "/etc/run2").c_str());
    // A tree a service's user writes, and a directory everyone writes.
    ::mkdir((d + "/spool").c_str(), 0700);
    // The links below count as planted because another user owns this directory. Were it still
    // root's, they would be followed like those in etc, so the test stops if the owner cannot be
    // changed.
    ASSERT_EQ(::chown((d + "/spool").c_str(), daemon->pw_uid, daemon->pw_gid), 0);
    ::symlink((target + "/f").c_str(), (d + "/spool/link").c_str());
    ::symlink(target.c_str(), (d + "/spool/dirlink").c_str());
    ::mkdir((d + "/open").c_str(), 0777);
    ::chmod((d + "/open").c_str(), 01777);
    ::symlink(target.c_str(), (d + "/open/x").c_str());

    // The rows depend on their order: made is created through etc/run before its mode is set by
    // number, where 457 is 7 * 64 + 8 + 1, that is 0711. A link in the way gives ELOOP, but a link
    // in the place of a new directory gives EEXIST, because the name is simply taken.
    struct Case {
        const char* what;
        std::string call;
        int error; // 0: done
        const char* text;
    } cases[] = {
        {"a mode", "chmod(d .. '/real', '0750')", 0, ""},
        {"an owner", "chown(d .. '/real', 'daemon:daemon')", 0, ""},
        {"a directory through root's own link", "mkdir(d .. '/etc/run/made', '0711')", 0, ""},
        {"a mode by number", "chmod(d .. '/etc/run/made', 457)", 0, ""},
        {"a mode of a missing path", "chmod(d .. '/none', '0700')", ENOENT, "cannot set the mode of"},
        {"an owner of a missing path", "chown(d .. '/none', 'daemon')", ENOENT, "cannot give"},
        {"an unknown owner", "chown(d .. '/real', 'qv-no-such-user-here')", ENOENT, "cannot give"},
        {"a directory in a missing one", "mkdir(d .. '/none/x')", ENOENT, "cannot create"},
        {"a directory that is there", "mkdir(d .. '/real')", EEXIST, "cannot create"},
        {"a mode that is no number", "chmod(d .. '/real', 'rw')", EINVAL, "not a file mode"},
        {"a relative path", "chmod('real', '0700')", EINVAL, "cannot set the mode of"},
        {"'..' in the path", "chown(d .. '/real/../spool', 'root')", EINVAL, "cannot give"},
        {"a planted link, its mode", "chmod(d .. '/spool/link', '0666')", ELOOP, "cannot set the mode of"},
        {"a planted link, its owner", "chown(d .. '/spool/link', 'daemon')", ELOOP, "cannot give"},
        {"through a planted link, a mode", "chmod(d .. '/spool/dirlink/f', '0666')", ELOOP, "cannot set"},
        {"through a planted link, an owner", "chown(d .. '/spool/dirlink/f', 'daemon')", ELOOP, "cannot give"},
        {"through a planted link, a directory", "mkdir(d .. '/spool/dirlink/made')", ELOOP, "cannot create"},
        {"a planted link where the directory goes", "mkdir(d .. '/spool/link')", EEXIST, "cannot create"},
        {"through a link where everyone writes", "chown(d .. '/open/x/f', 'daemon')", ELOOP, "cannot give"},
        {"root's own link at the end", "chmod(d .. '/etc/run2', '0701')", 0, ""},
    };
    // The umask would reduce the 0711 asked of mkdir to 0700, so the mode has to be set apart from
    // the creation. It belongs to the whole process and is put back after the loop.
    const mode_t mask = ::umask(077);
    for (const auto& c : cases) {
        json r = lua(L, "local d = '" + d + "'; local r = table.pack(QV.fs." + c.call +
                "); return {r[1] == true, r[2] or '', r[3] or 0}");
        if (c.error == 0) {
            // Success returns true alone. The replaced values, an empty text and 0, show that no
            // message or error number comes with it.
            EXPECT_EQ(r, json({true, "", 0})) << c.what;
            continue;
        }
        EXPECT_EQ(r[0], false) << c.what << ": " << r.dump();
        EXPECT_EQ(r[2], c.error) << c.what << ": " << r.dump();
        EXPECT_EQ(r[1].get<std::string>().rfind(c.text, 0), 0u) << c.what << ": " << r.dump();
    }
    ::umask(mask);
    EXPECT_EQ(statOf(d + "/real").st_mode & 07777, 0750u);
    EXPECT_EQ(statOf(d + "/real").st_uid, daemon->pw_uid);
    EXPECT_EQ(statOf(d + "/real").st_gid, daemon->pw_gid);
    EXPECT_EQ(statOf(d + "/real/made").st_mode & 07777, 0711u);
    EXPECT_EQ(statOf(d + "/real2").st_mode & 07777, 0701u);
    // The mode went to real2 and the name run2 is still a link, so the link was followed and not
    // replaced.
    EXPECT_TRUE(S_ISLNK(statOf(d + "/etc/run2").st_mode));
    // Nothing the links led to changed.
    for (const std::string& p : {target, target + "/f"}) {
        EXPECT_EQ(statOf(p).st_uid, 0u) << p;
        EXPECT_EQ(statOf(p).st_mode & 07777, p == target ? 0700u : 0600u) << p;
    }
    EXPECT_EQ(statOf(target + "/made").st_mode, 0u);
}

TEST(LuaFs, ParseIni)
{
    QvLua::State L;
    testsupport::TempDir tmp;
    const std::string d = tmp.path();
    // The file puts several rules into one: blanks around key and value and the carriage return
    // are dropped, a line starting with a semicolon is skipped, an empty value is kept as "", and
    // the last line counts without a line feed. The section header does not nest: its keys land in
    // the same table as key.
    std::ofstream(d + "/a.ini") << "  key  =   padded value  \r\n; comment = no\n[section]\nempty=\nlast=1";
    // A line of this length is not cut: the whole call fails with nil and a text, so a script
    // never works with a shortened value.
    std::ofstream(d + "/long.ini") << "k=" << std::string(5000, 'v') << "\n";
    json got = lua(L, "local fs, d = QV.fs, '" + d + R"('
        local long = table.pack(fs.parse_ini(d .. '/long.ini'))
        local none = table.pack(fs.parse_ini(d .. '/none.ini'))
        return {fs.parse_ini(d .. '/a.ini'), long[1] == nil, long[2], none[1] == nil, none[2]}
    )");
    EXPECT_EQ(got, json({{{"key", "padded value"}, {"empty", ""}, {"last", "1"}}, true, "input line too long", true,
                           ::strerror(ENOENT)}));
}

TEST(LuaFs, DefaultGroupsAndQuotaFailures)
{
    // Two interpreters are used because the default group is shared by the process: what one state
    // sets, the other reads. A name that was never set gives nil.
    QvLua::State a, b;
    lua(a, "QV.fs.setDefaultGroup('web', 'www-data'); return {}");
    EXPECT_EQ(lua(b, "return {QV.fs.getDefaultGroup('web'), QV.fs.getDefaultGroup('never') == nil}"),
        json({"www-data", true}));
    testsupport::TempDir tmp;
    std::ofstream(tmp.path() + "/f") << "x";
    // select(2, ...) drops the leading nil and keeps the error text. In the middle of the table
    // each call is cut to one value, but the last one is not, so setUserQuota must return nothing
    // more after its text for the five entries to match.
    json got = lua(a, "local fs, d = QV.fs, '" + tmp.path() + R"('
        return {select(2, fs.getUserQuota('qv-no-such-user-here', d)),
                select(2, fs.getGroupQuota('qv-no-such-group-here', d)),
                select(2, fs.getGroupQuota('', d)),
                select(2, fs.getUserQuota('root', d .. '/f')),
                select(2, fs.setUserQuota('root', d .. '/none', 10))}
    )");
    EXPECT_EQ(got, json({"Unknown user", "Unknown group", "Empty/invalid group name",
                           "Supplied path is not a directory", ::strerror(ENOENT)}));
}

TEST(LuaSys, HostAndAccounts)
{
    QvLua::State L;
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    auto* daemon = getgrnam("daemon");
    ASSERT_NE(daemon, nullptr);
    // user_exists and group_exists return the id, or false when there is none. root therefore
    // gives 0, which counts as true in Lua, so a script can test the result directly. Only the
    // type of the full host name is checked because its value depends on the machine's name
    // resolution.
    json got = lua(L, R"(
        local s = QV.sys
        return {s.get_name(), s.get_node(), s.get_release(), s.get_version(), s.get_machine(),
                s.user_exists('root'), s.user_exists('qv-no-such-user-here'), s.user_getId('root'),
                s.user_getHome('root'), s.user_getShell('qv-no-such-user-here'), s.group_exists('daemon'),
                s.group_exists('qv-no-such-group-here'), type(s.get_fqdn()), s.user_getGroupId('daemon'),
                s.user_getGroupId('qv-no-such-user-here')}
    )");
    auto* daemonUser = getpwnam("daemon");
    ASSERT_NE(daemonUser, nullptr);
    EXPECT_EQ(got, json({u.sysname, u.nodename, u.release, u.version, u.machine, 0, false, 0, "/root", false,
                           daemon->gr_gid, false, "string", daemonUser->pw_gid, false}));
}

TEST(LuaSys, KillPid)
{
    QvLua::State L;
    testsupport::TempDir tmp;
    // The child only waits for a signal, and leaves through _exit if it should ever wake, so it
    // never runs the rest of the tests as a second copy of the program.
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string d = tmp.path();
    // These rows send signal 0, which only probes, so no process is touched. Zero and negative
    // numbers must be refused before the system call, since kill() reads them as process groups
    // and 0 would mean the caller's own.
    struct Case {
        const char* what;
        const char* content; // null: no file
        json expected;
    } cases[] = {
        {"no file", nullptr, {false, "Can't open PID file"}},
        {"empty", "", {false, "Invalid PID"}},
        {"twelve bytes", "123456789012", {false, "Data too large"}},
        {"zero", "0\n", {false, "Invalid PID"}},
        {"negative", "-5", {false, "Invalid PID"}},
        {"trailing junk", "12x", {false, "Invalid PID"}},
        {"no such process", "2147483647", {false, "kill() failed"}},
    };
    for (const auto& c : cases) {
        ::unlink((d + "/pid").c_str());
        if (c.content)
            std::ofstream(d + "/pid") << c.content;
        EXPECT_EQ(lua(L, "return {QV.sys.kill_pid('" + d + "/pid', 0)}"), c.expected) << c.what;
    }
    // A blank before the number and a line feed after it are accepted, while "12x" above is not.
    std::ofstream(d + "/pid", std::ios::trunc) << " " << child << "\n";
    EXPECT_EQ(lua(L, "return {QV.sys.kill_pid('" + d + "/pid', " + std::to_string(SIGTERM) + ")}"), json({true}));
    int status = 0;
    // waitpid both reaps the child and gives the proof: it ended by SIGTERM, not by leaving on its
    // own.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(LuaUtil, HexPathsAndBits)
{
    QvLua::State L;
    // int2hex pads to two or four digits and gives no more than four: 256 becomes 0100, 65536
    // (10000 in hex) comes out as 1000, and -1 as FFFF. str2hex stops at a NUL byte, so 'a\0b'
    // gives only 61.
    json got = lua(L, R"(
        local u = QV.util
        return {u.int2hex(0), u.int2hex(10), u.int2hex(255), u.int2hex(256), u.int2hex(4095), u.int2hex(65535),
                u.int2hex(65536), u.int2hex(-1), u.str2hex('\255A'), u.str2hex('a\0b'), u.str2hex('')}
    )");
    EXPECT_EQ(got, json({"00", "0A", "FF", "0100", "0FFF", "FFFF", "1000", "FFFF", "FF41", "61", ""}));
    // Entries are compared whole, so /x/b survives the removal of /b, and slashes are evened out
    // first, so /b/ and //b do match. Repeated entries all go. With an empty separator the list is
    // returned as it is, and removing the empty entry takes away the trailing colon.
    struct Case {
        const char* list;
        const char* sep;
        const char* entry;
        const char* expected;
    } paths[] = {
        {"/a:/b:/c", ":", "/b", "/a:/c"},
        {"/a:/b/:/c", ":", "/b", "/a:/c"},
        {"/a:/b:/c", ":", "/c", "/a:/b"},
        {"/a:/x/b:/c", ":", "/b", "/a:/x/b:/c"},
        {"/a://b:/c", ":", "/b", "/a:/c"},
        {"/a;/b;/c", "", "/b", "/a;/b;/c"},
        {"/a;/b;/c", ";", "/b", "/a;/c"},
        {"/b:/b:/a", ":", "/b", "/a"},
        {"/a:/b:", ":", "", "/a:/b"},
    };
    for (const auto& c : paths)
        EXPECT_EQ(lua(L, std::string("return {QV.util.remove_path('") + c.list + "', '" + c.sep + "', '" + c.entry +
                             "')}"),
            json({c.expected}))
            << c.list << " - " << c.entry;
    // The operations work on 32 bits with a signed result: 2^31 comes back as -2147483648, and
    // 2^32 + 7 loses its upper part, so band with 3 sees 7 and gives 3. An explicit nil answers
    // nil, while a missing second argument raises an error, as checked below.
    got = lua(L, R"(
        local b = QV.bits
        return {b.band(5, 3), b.bor(5, 3), b.bxor(1, 3), b.bnot(0), b.bor(2^31, 0), b.band(5, nil) == nil,
                b.band(2^32 + 7, 3)}
    )");
    EXPECT_EQ(got, json({1, 7, 2, -1, -2147483648.0, true, 3}));
    EXPECT_NE(luaError(L, "QV.bits.band(5)"), "");
}

TEST(LuaCrypt, HashesAndSecrets)
{
    QvLua::State L;
    json got = lua(L, R"(
        local c = QV.crypt
        return {c.crypt('secret'), c.crypt_md5('secret'), c.crypt_md5('secret'), c.cram_md5(''),
                c.cram_md5(string.rep('k', 64)), c.cram_md5(string.rep('k', 65))}
    )");
    ASSERT_EQ(got.size(), 6u);
    // The library's preferred method, verifiable by the library.
    const std::string hash = got[0];
    // A null prefix asks the library for its preferred method, and null random bytes let it draw
    // its own. Salts differ from call to call, so only the method's prefix can be compared. The
    // string is allocated for the caller, who frees it.
    char* setting = crypt_gensalt_ra(nullptr, 0, nullptr, 0);
    ASSERT_NE(setting, nullptr);
    EXPECT_EQ(hash.substr(0, 3), std::string(setting).substr(0, 3));
    free(setting);
    crypt_data data{};
    // Hashing the password again with the finished hash as the setting must reproduce it, because
    // the hash carries its method and salt. This is also how a login would check it.
    EXPECT_EQ(std::string(crypt_r("secret", hash.c_str(), &data)), hash);
    for (int i : {1, 2}) {
        const std::string md5 = got[i];
        // The length is made up of "$1$" (3), a salt of 8, one "$" and 22 characters of digest,
        // which makes 34. The two hashes of one password must still differ, by their salts.
        EXPECT_EQ(md5.size(), 34u);
        EXPECT_EQ(md5.substr(0, 3), "$1$");
        crypt_data d2{};
        EXPECT_EQ(std::string(crypt_r("secret", md5.c_str(), &d2)), md5);
    }
    EXPECT_NE(got[1], got[2]);
    char out[64];
    // The salt is taken after an optional "$1$", ends at the next "$" and has at most eight
    // characters: "abcdefghij" is cut to "abcdefgh", and "ab$cd" gives "ab".
    EXPECT_EQ(std::string(crypt_md5("x", "$1$abcdefghij$", out)).substr(0, 12), "$1$abcdefgh$");
    EXPECT_EQ(std::string(crypt_md5("x", "ab$cd", out)).substr(0, 6), "$1$ab$");
    EXPECT_EQ(std::string(crypt_md5("x", "abcdefgh", out)), "$1$abcdefgh$znAnv9M.XU2pRYfmSs46h/");
    // The HMAC-MD5 states (outer, inner) of an empty key and of the digest
    // of a 65-byte key, as an independent MD5 block function computes them.
    EXPECT_EQ(got[3].get<std::string>(), "00747cf2ffaf11c5ea4a64979c3901fc1d20dee13f480bb598f7d8575b23e61b");
    // MD5 works on blocks of 64 bytes. A key of 64 fills one block and is used directly, and one
    // of 65 is replaced by its digest first, so the two lengths test both sides of that limit. Two
    // states of 16 bytes make 64 hex digits.
    const std::string k64 = got[4], k65 = got[5];
    EXPECT_EQ(k64.size(), 64u);
    EXPECT_EQ(k65.size(), 64u);
    EXPECT_EQ(k65, "27b7a38df6efd1400c525816494f98a12e1df2505cdc138ece701b47ad0c2409");
    EXPECT_NE(k64, k65);
    // The C function is called directly to show that the Lua function returns the same text. It
    // hands over allocated memory that the caller frees.
    char* again = crammd5_encode(std::string(64, 'k').c_str());
    EXPECT_EQ(k64, again);
    free(again);
}

TEST(LuaCrypt, DhParameters)
{
    QvLua::State L;
    // Two calls must return the same text: the parameters are not generated anew each time.
    // openssl then checks them independently and confirms the size and the generator.
    json got = lua(L, "local c = QV.crypt; return {c.gen_dh(2048), c.gen_dh(2048)}");
    ASSERT_TRUE(got[0].is_string());
    EXPECT_EQ(got[0], got[1]);
    testsupport::TempDir tmp;
    std::ofstream(tmp.path() + "/dh.pem") << got[0].get<std::string>();
    auto check = testsupport::run({"openssl", "dhparam", "-in", tmp.path() + "/dh.pem", "-check", "-noout"});
    EXPECT_EQ(check.status, 0) << check.out;
    auto text = testsupport::run({"openssl", "dhparam", "-in", tmp.path() + "/dh.pem", "-text", "-noout"});
    EXPECT_NE(text.out.find("2048 bit"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("G:    5"), std::string::npos) << text.out;
}

// A password dialog of the kind terminal automation is for: it reads from
// its controlling terminal, not from piped input.
std::string dialogProgram(const std::string& dir)
{
    const std::string path = dir + "/dialog.sh";
    // The program prints the password it accepted, which the test captures to prove that both
    // answers arrived. It receives the user's name as its first argument and ends with 1 if the
    // two entries differ.
    std::ofstream(path) << "#!/bin/sh\n"
                           "printf 'New password: '; read a < /dev/tty\n"
                           "printf '\\nRetype new password: '; read b < /dev/tty\n"
                           "if [ \"$a\" = \"$b\" ]; then echo \"password updated for $1: $a\"; exit 0; fi\n"
                           "echo mismatch; exit 1\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(LuaExpect, DrivesAPasswordDialog)
{
    QvLua::State L;
    testsupport::TempDir tmp;
    const std::string program = dialogProgram(tmp.path()), log = tmp.path() + "/expect.log";
    // Actions run inside expect() and may send input from there. Matching respects case, so 'New
    // password: ' does not fire on the second prompt, which has a small n. In the table passed to
    // an action, the whole match comes first and the groups follow. The second spawn on the same
    // object is refused and leaves the running program alone.
    json got = lua(L, "local program, logfile = '" + program + "', '" + log + R"('
        local fired, captured = {}, nil
        local e = QV.expect.new()
        e:log(true)
        assert(e:logfile(logfile))
        assert(e:spawn(program, {'alice'}))
        local again = table.pack(e:spawn(program))
        local r = table.pack(e:expect({
            {match = 'New password: ', action = function(m) fired[#fired + 1] = 'new'; e:send('s3cret\n') end},
            {match = 'Retype new password: ', action = function(m) fired[#fired + 1] = 'retype'; e:send('s3cret\n') end},
            {match = 'password updated for (\\w+): (\\w+)', action = function(m) captured = m end},
        }, 20))
        return {fired = fired, captured = captured, n = r.n, r1 = r[1] == nil, r3 = r[3],
                again = {again[1] == nil, again[2], again[3]}}
    )");
    EXPECT_EQ(got["fired"], json({"new", "retype"}));
    EXPECT_EQ(got["captured"], json({"password updated for alice: s3cret", "alice", "s3cret"}));
    // The program's end ends the call with the terminal's input/output error.
    EXPECT_EQ(got["n"], 3);
    EXPECT_EQ(got["r1"], true);
    // Linux reports EIO to the reading side of a terminal once the other side has been closed. So
    // this error marks the normal end of the dialog; it comes as the last of three values after
    // nil.
    EXPECT_EQ(got["r3"], EIO);
    EXPECT_EQ(got["again"], json({true, "already spawned!", 0}));
    std::string logged = testsupport::readFile(log);
    EXPECT_NE(logged.find("[] Spawning '" + program + "'..."), std::string::npos) << logged;
    EXPECT_NE(logged.find("[] Sending: 's3cret\n'"), std::string::npos) << logged;
    struct stat st{};
    ::stat(log.c_str(), &st);
    // The log repeats what was sent, passwords included, so only its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LuaExpect, RulesTimeAndRefusals)
{
    QvLua::State L;
    // Two rules on one output fire in list order; a program that says
    // nothing more is stopped when the allowance is used up.
    auto start = std::chrono::steady_clock::now();
    // "ready" satisfies both patterns, and a group that took no part in the match is an empty
    // string, which gives "second:r/". When the time is used up, expect() returns no value at all,
    // unlike the three values it gives when the program ends.
    json got = lua(L, R"(
        local order = {}
        local e = QV.expect.new()
        assert(e:spawn('/bin/sh', {'-c', 'echo ready; exec sleep 100'}))
        local r = table.pack(e:expect({
            {match = 'rea', action = function(m) order[#order + 1] = 'first:' .. m[1] end},
            {match = '(r)(x)?eady', action = function(m) order[#order + 1] = 'second:' .. m[2] .. '/' .. m[3] end},
        }, 1))
        return {order = order, n = r.n}
    )");
    EXPECT_EQ(got["order"], json({"first:rea", "second:r/"}));
    EXPECT_EQ(got["n"], 0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));

    // spawn succeeds even for a program that does not exist. The failure happens in the child and
    // arrives as text on the terminal, where a rule has to pick it up. Both patterns want a line
    // feed right after the captured text, so the output must come without a carriage return before
    // it.
    got = lua(L, R"(
        local e = QV.expect.new()
        local unknown = table.pack(e:spawn('/bin/true', {}, {shell = true}))
        local missing = QV.expect.new()
        assert(missing:spawn('/qv/no/such/program'))
        local out = {}
        missing:expect({{match = 'Error at execvp\\(\\): ([^\r\n]+)\n', action = function(m) out[1] = m[2] end}}, 20)
        local idUser = QV.expect.new()
        assert(idUser:spawn('/usr/bin/id', {'-u'}, {user = 'nobody'}))
        idUser:expect({{match = '(\\d+)\n', action = function(m) out[2] = m[2] end}}, 20)
        return {unknown = {unknown.n, unknown[1] == nil, unknown[2]}, out = out}
    )");
    EXPECT_EQ(got["unknown"], json({2, true, "Unknown parameter"}));
    EXPECT_EQ(got["out"][0], ::strerror(ENOENT));
    auto* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    EXPECT_EQ(got["out"][1], std::to_string(nobody->pw_uid));

    // A pattern that cannot be compiled raises a Lua error that quotes it, instead of the nil and
    // text returned for failures of the program or the terminal.
    std::string error = luaError(L, R"(
        local e = QV.expect.new()
        e:spawn('/bin/sleep', {'100'})
        e:expect({{match = '(unbalanced', action = function() end}}, 5)
    )");
    EXPECT_NE(error.find("Error in regular expression '(unbalanced'"), std::string::npos) << error;
    // An object that never ran a program, and one whose program is over.
    got = lua(L, R"(
        local e = QV.expect.new()
        e:send('nothing\n')
        local r = table.pack(e:expect({}, 1))
        return {r.n, r[3]}
    )");
    // send() on an object without a program does nothing, and expect() reports EBADF at once
    // instead of waiting out its second.
    EXPECT_EQ(got, json({3, EBADF}));
    // The objects of the chunks above are no longer reachable, so this runs their cleanup while
    // the interpreter is still in use, including the one whose sleep was left running by the
    // pattern error.
    lua(L, "collectgarbage(); return {}");
}

} // namespace
