// qvlua as its users run it: the real binary as a child process.

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Starts the qvlua binary as a child and judges it by its exit status, its output and the files
// its scripts leave behind. Each test writes small Lua scripts into the fixture's directory; a
// failed assert inside a script raises a Lua error and so shows up as exit status 1. The two
// identity tests copy the binary, change its owner and mode, and use a marker file to show that
// the script never started.
class QvluaTest : public ::testing::Test {
protected:
    std::string script(const std::string& name, const std::string& code)
    {
        const std::string path = dir / name;
        // The temporary stream closes at the end of this statement, so the text is on file before
        // a child opens it.
        std::ofstream(path) << code;
        return path;
    }
    // GoogleTest makes a new fixture object for each test, so tests do not share scripts or
    // markers.
    testsupport::TempDir dir{"qvluatest"};
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST_F(QvluaTest, ArgumentsReachTheScriptAndTheEnvironmentIsReduced)
{
    // The raw string is closed and reopened to splice in the directory's path, which must
    // therefore hold no single quote. The script gets two arguments, so arg[3] is nil and the file
    // it writes is "made".
    const std::string path = script("args.lua", R"(
        assert(arg[1] == 'one', 'arg1')
        assert(arg[2] == 'two words', 'arg2')
        assert(#arg == 2, 'len')
        assert(arg[0] == nil, 'arg0')
        assert(os.getenv('LD_PRELOAD') == nil, 'preload')
        assert(os.getenv('SECRET_TOKEN') == nil, 'other variable')
        assert(os.getenv('HOME') == '/root/x', 'home')
        assert(os.getenv('TZ') == 'UTC', 'tz')
        assert(os.getenv('QV_LUA_PATH') == ')" + dir.path() + R"(', 'lua path')
        -- Programs the script starts see the same environment.
        local p = io.popen('env')
        local env = p:read('*a')
        p:close()
        assert(not env:find('LD_PRELOAD'), 'child preload')
        assert(not env:find('SECRET_TOKEN'), 'child secret')
        local f = io.open(arg[3] or ')" + dir.path() + R"(/made', 'w')
        f:write('x')
        f:close()
        QV.log.print(QV.log.WARNING, 'warned ', 1)
    )");
    // env sets these for the child alone: LD_PRELOAD and SECRET_TOKEN must be gone when the script
    // looks, the other three must arrive unchanged.
    std::vector<std::string> command{"env", "LD_PRELOAD=/lib/x86_64-linux-gnu/libm.so.6", "SECRET_TOKEN=s3cret",
        "HOME=/root/x", "TZ=UTC", "QV_LUA_PATH=" + dir.path()};
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer runtime refuses to start behind a preloaded library
    // unless told that the order does not matter; the library here is inert.
    const char* asan = getenv("ASAN_OPTIONS");
    command.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
#endif
    // Has to follow the assignments, because env takes the first word without '=' as the program
    // to run.
    command.insert(command.end(), {QVLUA_BIN, path, "one", "two words"});
    const auto r = testsupport::run(command);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "[WARNING] [LUA] warned 1")) << r.out;
    struct stat st {};
    ASSERT_EQ(stat((dir / "made").c_str(), &st), 0);
    // The script asked for no mode, so this shows the umask set by qvlua: 0666 without 077 is
    // 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(QvluaTest, FailuresAndTheirExitStatus)
{
    // Every text in expected must occur in the output and none of those in absent may.
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> expected;
        std::vector<std::string> absent;
    };
    const std::string raises = script("raise.lua", "local function f() error('it broke') end\nf()\n");
    // Fails while being compiled, before any function runs, so no stack trace is expected.
    const std::string broken = script("broken.lua", "x = = 1\n");
    const Row rows[] = {
        {"no arguments", {QVLUA_BIN}, {std::string("Usage: ") + QVLUA_BIN + " <filename> [ arguments... ]\n"}, {"LUA Error"}},
        {"a script that raises", {QVLUA_BIN, raises}, {"[ERR] LUA Error: " + raises + ":1: it broke", "[ERR] Lua Stacktrace: stack traceback:"}, {}},
        {"a script that does not compile", {QVLUA_BIN, broken}, {"[ERR] LUA Error: " + broken + ":1:"}, {"Lua Stacktrace"}},
        {"a missing script", {QVLUA_BIN, dir / "absent.lua"}, {"[ERR] LUA Error: cannot open " + (dir / "absent.lua")}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto r = testsupport::run(row.args);
        EXPECT_EQ(r.status, 1) << r.out;
        for (const auto& e : row.expected)
            EXPECT_TRUE(contains(r.out, e)) << "want: " << e << "\ngot: " << r.out;
        for (const auto& a : row.absent)
            EXPECT_FALSE(contains(r.out, a)) << r.out;
    }
}

// A set-user-id or set-group-id copy would run scripts with borrowed
// privileges.
TEST_F(QvluaTest, ASetUserIdCopyRefusesToRun)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a set-user-id copy for another user";
#ifdef __SANITIZE_ADDRESS__
    // The copy cannot read its own environment, so the leak checker cannot
    // be told to stay off, and it cannot stop the copy's threads to look:
    // it prints its own fatal error at every exit.
    GTEST_SKIP() << "the leak checker cannot work in a set-user-id process";
#endif
    const passwd* nobody = getpwnam("nobody");
    // The entry is dereferenced below, so the test must stop here if the account does not exist.
    ASSERT_NE(nobody, nullptr);
    // The directory must be reachable for the copy's owner.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string copy = dir / "qvlua-suid";
    ASSERT_EQ(testsupport::run({"cp", QVLUA_BIN, copy}).status, 0);
    ASSERT_EQ(chown(copy.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // Must come after chown, which on Linux clears the set-user-id bit of an executable.
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    const std::string marker = dir / "ran";
    const std::string path = script("suid.lua", "io.open('" + marker + "', 'w'):close()\n");
    const auto r = testsupport::run({copy, path});
    EXPECT_EQ(r.status, 1) << r.out;
    // The child keeps root's real uid 0 and takes the file owner's as its effective one. Comparing
    // the whole output also shows that nothing else was printed.
    EXPECT_EQ(r.out, copy + ": running as setuid program (uid 0 != euid " + std::to_string(nobody->pw_uid) + ")\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST_F(QvluaTest, ASetGroupIdCopyRefusesToRun)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a set-group-id copy for another group";
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the leak checker cannot work in a set-group-id process";
#endif
    const group* nogroup = getgrnam("nogroup");
    ASSERT_NE(nogroup, nullptr);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string copy = dir / "qvlua-sgid";
    ASSERT_EQ(testsupport::run({"cp", QVLUA_BIN, copy}).status, 0);
    // The owner stays root, so the uid check passes and the gid check is the one that answers.
    ASSERT_EQ(chown(copy.c_str(), 0, nogroup->gr_gid), 0);
    // Linux honours the set-group-id bit at exec only together with the group's execute bit, which
    // 02755 includes.
    ASSERT_EQ(chmod(copy.c_str(), 02755), 0);
    const std::string marker = dir / "ran";
    const std::string path = script("sgid.lua", "io.open('" + marker + "', 'w'):close()\n");
    const auto r = testsupport::run({copy, path});
    EXPECT_EQ(r.status, 1) << r.out;
    // The real gid is asked for rather than taken as 0, since root may run the tests under another
    // group.
    EXPECT_EQ(r.out, copy + ": running as setgid program (gid " + std::to_string(getgid()) + " != egid " +
                         std::to_string(nogroup->gr_gid) + ")\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}
