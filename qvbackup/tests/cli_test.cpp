// The command line as users type it, and the ssh password feeder on its own.

#include "BackupTest.h"

using namespace bktest;

TEST(QvbackupCli, HelpVersionAndErrors)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* text;
    } cases[] = {
        {{"-v"}, 0, "qvbackup version 3.3.0"},
        {{"-h"}, 0, "-l, --socket"},
        {{"-l", "/x/agent.sock", "-h"}, 0, "default: /x/agent.sock"},
        {{"-x"}, 64, "unknown option '-x'"},
        {{"--foo"}, 64, "unknown option '--foo'"},
        {{"-p"}, 64, "option '-p' requires an argument."},
        {{"-h"}, 0, "default: /var/run/qvbackup\n"},
        {{"-h"}, 0, "default: /var/log/qvbackup.log\n"},
        {{"-r", "/x/run", "-L", "/x/b.log", "-h"}, 0, "default: /x/run\n"},
        {{"--run-dir", "/x/run", "--log", "/x/b.log", "-h"}, 0, "default: /x/b.log\n"},
        {{"-r", "run"}, 64, "option '-r' needs an absolute path."},
        {{"-L", "b.log"}, 64, "option '-L' needs an absolute path."},
        {{"-L"}, 64, "option '-L' requires an argument."},
        {{"word"}, 64, "too many arguments"},
        {{"--sshpass", "-v"}, 64, "called with multiple incompatible commands (use '-h' for help)"},
        {{"--sshpass", "-h"}, 0, "show this help"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {QV_BACKUP};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = testsupport::run(args);
        SCOPED_TRACE(args.back());
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    }
    // The help names the long option the parser takes; the old name still
    // works.
    auto help = testsupport::run({QV_BACKUP, "-h"});
    EXPECT_EQ(help.out.find("--qvcp"), std::string::npos) << help.out;
    auto old = testsupport::run({QV_BACKUP, "--qvcp", "/y/agent.sock", "-h"});
    EXPECT_EQ(old.status, 0);
    EXPECT_NE(old.out.find("default: /y/agent.sock"), std::string::npos) << old.out;
}

TEST(QvbackupCli, OnlyRootRunsTheDaemon)
{
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open("/dev/null", O_WRONLY);
        (void)!setgid(pw->pw_gid);
        (void)!setuid(pw->pw_uid);
        dup2(fd, 1);
        execl(QV_BACKUP, QV_BACKUP, "-f", nullptr);
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 64);
}

// The feeder answers the first password prompt (also when it arrives in
// pieces) and gives up at a second one or at ssh's host-key question; the
// command's own status is passed on.
TEST(QvbackupSshPass, PromptsAndStatuses)
{
    struct Case {
        const char* what;
        const char* script;
        bool withPassword;
        int status;
        const char* stderrText;
    } cases[] = {
        {"one prompt, in pieces", "printf Pass >/dev/tty; sleep 0.1; printf 'word: ' >/dev/tty; read p </dev/tty; "
                                  "[ \"$p\" = 's3cret \"x\"' ] && exit 7; exit 1",
         true, 7, ""},
        {"second prompt: wrong password", "printf 'Password: ' >/dev/tty; read p </dev/tty; printf 'Password: ' "
                                          ">/dev/tty; read p </dev/tty; exit 0",
         true, 64, ""},
        {"unknown host key", "printf 'The authenticity of host [127.0.0.1] cannot be established.\\n' >/dev/tty; "
                             "read p </dev/tty; exit 0",
         true, 64, ""},
        {"no prompt", "exit 2", true, 2, ""},
        {"no password given", "exit 0", false, 64, "QV_SSHPASS environment variable not set!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string env = c.withPassword ? "QV_SSHPASS='s3cret \"x\"' " : "";
        int status = -1;
        std::string out = sh(env + QV_BACKUP + std::string(" --sshpass -- /bin/sh -c '") +
                                 [&] {
                                     std::string s = c.script;
                                     std::string q;
                                     for (char ch : s)
                                         q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
                                     return q;
                                 }() + "' </dev/null",
                             &status);
        EXPECT_EQ(status, c.status) << out;
        EXPECT_NE(out.find(c.stderrText), std::string::npos) << out;
    }
    int status = -1;
    std::string out = sh(std::string("QV_SSHPASS=x ") + QV_BACKUP + " --sshpass -- /nonexistent/cmd", &status);
    EXPECT_EQ(status, 71);
    EXPECT_NE(out.find("Failed to execute command"), std::string::npos) << out;
    // The command itself does not get the password.
    out = sh(std::string("QV_SSHPASS=x ") + QV_BACKUP + " --sshpass -- /usr/bin/env", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.find("QV_SSHPASS"), std::string::npos) << out;
}
