// qvterm as the agent runs it: the real binary started as root with the
// environment the transfer clients give it, becoming a user made for the
// test.

#include "TestSupport.h"
#include "TestUser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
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

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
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
        {"no user", {}, {"--", "true"}, 2, "QV_USER is missing"},
        {"an empty user", {"QV_USER="}, {"--", "true"}, 2, "QV_USER is missing"},
        {"user that looks like an option", {"QV_USER=-rf"}, {"--", "true"}, 2, "not a login name"},
        {"user with a path", {"QV_USER=../root"}, {"--", "true"}, 2, "not a login name"},
        {"unknown user", {"QV_USER=nosuchqvuser"}, {"--", "true"}, 2, "unknown user 'nosuchqvuser'"},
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

namespace {

// A PAM service of the test's own in the system's PAM directory, removed
// after it: qvterm finds it by the name in QV_PAM, as it finds "qvexec".
class PamService {
public:
    PamService(const std::string& stem, const std::string& rules)
        : name("qvterm-test-" + stem + "-" + std::to_string(::getpid())), path("/etc/pam.d/" + name)
    {
        writeFile(path, rules);
    }
    ~PamService() { ::unlink(path.c_str()); }
    PamService(const PamService&) = delete;
    PamService& operator=(const PamService&) = delete;

    std::string name;
    std::string path;
};

} // namespace

// The account is checked through the PAM service the agent names before
// anything runs as the user: an expired (and locked) account runs nothing,
// the same account once valid runs, and the service's modules see the
// remote host and user.
TEST_F(Qvterm, AnAccountThatPamRefusesRunsNothing)
{
    const std::string seen = dir.path() + "/pam-env";
    PamService unix("unix", "account required pam_unix.so\n"
                            "account required pam_exec.so quiet log=" + seen + " /usr/bin/env\n");
    const std::string ran = dir.path() + "/site/ran";
    auto attempt = [&](const std::string& service) {
        return qvterm({"QV_USER=" + user->name, "QV_CWD=" + dir.path() + "/site", "QV_RHOST=192.0.2.7",
                          "QV_RUSER=admin", "QV_PAM=" + service},
            {"--", "/bin/sh", "-c", "echo ran > " + ran});
    };

    ASSERT_EQ(run({"usermod", "-L", "-e", "1", user->name}).status, 0);
    auto refused = attempt(unix.name);
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_TRUE(contains(refused.out, "account '" + user->name + "' refused by PAM service '" + unix.name + "'"))
        << refused.out;
    EXPECT_NE(::access(ran.c_str(), F_OK), 0) << "the program ran for an expired account";

    ASSERT_EQ(run({"usermod", "-U", "-e", "", user->name}).status, 0);
    auto allowed = attempt(unix.name);
    EXPECT_EQ(allowed.status, 0) << allowed.out;
    EXPECT_EQ(::access(ran.c_str(), F_OK), 0) << allowed.out;
    const std::string env = testsupport::readFile(seen);
    EXPECT_TRUE(contains(env, "PAM_SERVICE=" + unix.name + "\n")) << env;
    EXPECT_TRUE(contains(env, "PAM_USER=" + user->name + "\n")) << env;
    EXPECT_TRUE(contains(env, "PAM_RHOST=192.0.2.7\n")) << env;
    EXPECT_TRUE(contains(env, "PAM_RUSER=admin\n")) << env;

    // The service named is the one used: one that refuses everybody refuses
    // the valid account too.
    ::unlink(ran.c_str());
    PamService deny("deny", "account required pam_deny.so\n");
    auto denied = attempt(deny.name);
    EXPECT_EQ(denied.status, 1) << denied.out;
    EXPECT_TRUE(contains(denied.out, "refused by PAM service '" + deny.name + "'")) << denied.out;
    EXPECT_NE(::access(ran.c_str(), F_OK), 0);

    // A service name is a file name in the PAM directory, nothing else.
    auto path = attempt("../shadow");
    EXPECT_EQ(path.status, 1);
    EXPECT_TRUE(contains(path.out, "QV_PAM is not a PAM service name")) << path.out;
}

// Descriptors the agent had open (here a root-only file on 7 and 200) do
// not reach the program that runs as the user.
TEST_F(Qvterm, InheritedDescriptorsAreClosedBeforeTheSwitch)
{
    const std::string secret = dir.path() + "/secret";
    writeFile(secret, "root only\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string probe = "for fd in 7 200; do if (cat <&$fd) 2>/dev/null; then echo \"leaked $fd\"; fi; done; "
                              "ls /proc/self/fd";
    // bash: dash names no descriptor above 9.
    auto r = run({"/bin/bash", "-c",
        "exec 7<" + secret + " 200<" + secret + "; exec /usr/bin/env -i QV_USER=" + user->name + " " + QVTERM_BIN +
            " -- /bin/bash -c '" + probe + "'"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(contains(r.out, "root only")) << r.out;
    EXPECT_FALSE(contains(r.out, "leaked")) << r.out;
    // ls sees its own three and the one it reads the directory with.
    EXPECT_EQ(r.out, "0\n1\n2\n3\n") << r.out;
}
