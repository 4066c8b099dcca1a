// qvterm as the agent runs it: the real binary started as root with the
// environment the transfer clients give it, becoming a user made for the
// test.

#include "TestSupport.h"
#include "TestUser.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::run;

// env(1) gives the child exactly these variables, as the agent does.
testsupport::RunResult qvterm(const std::vector<std::string>& environment, const std::vector<std::string>& args,
    const std::string& input = "")
{
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(QVTERM_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input);
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class Qvterm : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "switching users needs root";
        user = std::make_unique<TestUser>("qvt", dir.path() + "/home");
        ASSERT_EQ(::mkdir((dir.path() + "/home").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir.path() + "/site").c_str(), 0750), 0);
        ASSERT_EQ(::chown((dir.path() + "/site").c_str(), user->uid, user->gid), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    }
    testsupport::TempDir dir{"qvterm"};
    std::unique_ptr<TestUser> user;
};

} // namespace

TEST_F(Qvterm, BecomesTheUserInTheDirectoryWithItsOwnEnvironment)
{
    auto r = qvterm({"QV_USER=" + user->name, "QV_CWD=" + dir.path() + "/site", "QV_RHOST=192.0.2.7",
                        "QV_RUSER=admin", "QV_PAM=qvexec", "AGENT_SECRET=leak"},
        {"--", "/bin/sh", "-c", "id -u; id -g; id -G; pwd; echo \"$HOME|$USER|$QV_RHOST|$QV_RUSER|${AGENT_SECRET-unset}\""});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string uid = std::to_string(user->uid), gid = std::to_string(user->gid);
    // No group of root's is kept: the supplementary groups are the user's.
    EXPECT_EQ(r.out, uid + "\n" + gid + "\n" + gid + "\n" + dir.path() + "/site\n" + dir.path() + "/home|" +
                         user->name + "|192.0.2.7|admin|unset\n");
}

TEST_F(Qvterm, WithoutADirectoryTheHomeIsEntered)
{
    auto r = qvterm({"QV_USER=" + user->name}, {"--", "pwd"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, dir.path() + "/home\n");
}

TEST_F(Qvterm, ADirectoryTheUserMayNotEnterIsRefusedAfterTheSwitch)
{
    // root could enter it; the user cannot.
    const std::string closed = dir.path() + "/closed";
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    auto r = qvterm({"QV_USER=" + user->name, "QV_CWD=" + closed}, {"--", "pwd"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "cannot change to '" + closed + "': Permission denied")) << r.out;
}

TEST_F(Qvterm, WithoutAProgramTheLoginShellRuns)
{
    ASSERT_EQ(run({"usermod", "-s", "/bin/sh", user->name}).status, 0);
    auto r = qvterm({"QV_USER=" + user->name, "QV_CWD=" + dir.path() + "/site"}, {}, "echo \"$0 $(pwd)\"; exit 3\n");
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_EQ(r.out, "-sh " + dir.path() + "/site\n");
}

TEST_F(Qvterm, RefusesWhatItCannotRunSafely)
{
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::vector<std::string> args;
        int status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no user", {}, {"--", "true"}, 1, "QV_USER is missing"},
        {"user that looks like an option", {"QV_USER=-rf"}, {"--", "true"}, 1, "not a login name"},
        {"user with a path", {"QV_USER=../root"}, {"--", "true"}, 1, "not a login name"},
        {"unknown user", {"QV_USER=nosuchqvuser"}, {"--", "true"}, 1, "unknown user 'nosuchqvuser'"},
        {"program without the separator", {"QV_USER=" + user->name}, {"true"}, 1, "follows \"--\""},
        {"program that does not exist", {"QV_USER=" + user->name}, {"--", "no-such-program-qv"}, 127,
            "cannot run 'no-such-program-qv'"},
    };
    for (const auto& c : cases) {
        auto r = qvterm(c.env, c.args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.out;
        EXPECT_TRUE(contains(r.out, c.text)) << c.what << ": " << r.out;
    }
}

TEST_F(Qvterm, TheProgramsExitStatusIsQvtermsOwn)
{
    auto r = qvterm({"QV_USER=" + user->name}, {"--", "/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.out, "out\n") && contains(r.out, "err\n")) << r.out;
}
