// The command line of quintovale, through the real program and in process.

#include "main/Args.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A status of -1 stands for a program that did not exit by itself. It cannot be mistaken for an
// exit code, since those run from 0 to 255.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Collects everything up to end of file and closes fd. End of file comes only once no process
// holds the write end any more, so the caller must have closed its own copy before calling, or the
// read waits forever.
std::string drain(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    // An interrupted read is tried again and adds nothing to text. Any other error ends the loop
    // like an end of file, and what was read so far is returned.
    while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Runs the program with standard output and standard error apart; stdin is
// /dev/null, so nothing here is a terminal and no colour is written.
Outcome runProgram(std::vector<std::string> args)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDONLY);
        // The three standard descriptors are replaced before execv, because the new program
        // inherits them as they stand then.
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        std::vector<char*> argv;
        // Taken by reference on purpose: argv holds pointers into the strings of args, and
        // pointers into per-iteration copies would dangle.
        for (auto& a : args)
            argv.push_back(a.data());
        // execv finds the end of the list by this null pointer.
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and the stdio flush
        // inherited from the test process, so no buffered test output appears twice; the caller
        // sees status 127.
        _exit(127);
    }
    // The parent's write ends have to go before the drains, which would otherwise never see an end
    // of file.
    close(out[1]);
    close(err[1]);
    Outcome o;
    // Small outputs: the pipe buffers hold them, so reading one after the
    // other cannot block the child.
    o.out = drain(out[0]);
    o.err = drain(err[0]);
    int st = 0;
    // Reaps the child only after both streams have ended, so its output is complete and no zombie
    // is left behind.
    waitpid(pid, &st, 0);
    // A child killed by a signal has no exit code and gives -1, which fails every comparison with
    // an expected status in these tests.
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
}

// Compared as the whole of standard output, line break included, so a new version or build number
// in the program has to be repeated here.
const std::string kVersion = "Quintovale version 3.3.0 (build 17991)\n";

// The prefix carries the path the program was started under: "too many arguments" becomes "[ERROR]
// ", that path, ": too many arguments" and a line break.
std::string errorLine(const std::string& message)
{
    return std::string("[ERROR] ") + QUINTOVALE_BIN + ": " + message + "\n";
}

// Parses in this process, with "quintovale" as the program name. The strings belong to args and
// are gone on return, so a value asked of Args afterwards must not depend on the argv built here.
unsigned parse(std::vector<std::string> args)
{
    // Has to precede the loop below: inserting moves the strings, and pointers taken earlier would
    // no longer be valid.
    args.insert(args.begin(), "quintovale");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // The closing null is not counted in argc. For {"-k", "start"} argc is 3 while argv has 4
    // entries.
    argv.push_back(nullptr);
    return Args::parse(static_cast<int>(args.size()), argv.data());
}

} // namespace

// Each row is one run of the real program, with status, standard output and standard error checked
// together. Refused command lines expect status 64 and an empty standard output.
TEST(ArgsProgram, CommandLinesWithTheirAnswers)
{
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string out; // "HELP": the help text
        std::string err;
    };
    const std::string multiple = errorLine("called with multiple commands (use '-h' for help)");
    // Order matters in these rows. "-v --diag" prints the version, but "--diag -v" counts as two
    // commands, while "-h" wins on either side of "--status" and even before an unknown option. A
    // missing value for "--config" is reported under the short name "-c", "--bogus=1" is reported
    // without its value, and an unprintable option character is shown escaped.
    const std::vector<Row> rows = {
        {{"-v"}, 0, kVersion, ""},
        {{"--version"}, 0, kVersion, ""},
        {{"-v", "--diag"}, 0, kVersion, ""},
        {{"--diag", "-v"}, 64, "", multiple},
        {{"--status", "-h"}, 0, "HELP", ""},
        {{"-h", "--status"}, 0, "HELP", ""},
        {{"-h", "--no-such-option"}, 0, "HELP", ""},
        {{"--ip-unblock"}, 64, "", errorLine("option '--ip-unblock' requires an argument.")},
        {{"-c"}, 64, "", errorLine("option '-c' requires an argument.")},
        {{"--config"}, 64, "", errorLine("option '-c' requires an argument.")},
        {{"-k"}, 64, "", errorLine("option '-k' requires an argument.")},
        {{"-k", "restart"}, 64, "", errorLine("unknown command 'restart'")},
        {{"-k", "reload"}, 64, "", "RELOAD: Not implemented...\n"},
        {{"-x"}, 64, "", errorLine("unknown option '-x'")},
        {{"-\x01"}, 64, "", errorLine("unknown option '-\\x01'")},
        {{"--bogus"}, 64, "", errorLine("unknown option '--bogus'")},
        {{"--bogus=1"}, 64, "", errorLine("unknown option '--bogus'")},
        {{"--diag", "extra"}, 64, "", errorLine("too many arguments")},
        {{"--init", "--pwreset"}, 64, "", multiple},
        {{"--ip-unblock", "1.2.3.4", "-s"}, 64, "", multiple},
        {{"-k", "start", "-s"}, 64, "", multiple},
        {{"--vers"}, 0, kVersion, ""}, // a unique prefix of a long option
    };
    for (const auto& row : rows) {
        std::vector<std::string> args = {QUINTOVALE_BIN};
        args.insert(args.end(), row.args.begin(), row.args.end());
        // Names the row's arguments in a failure message, as all rows share the same assertions.
        SCOPED_TRACE(::testing::PrintToString(row.args));
        const Outcome o = runProgram(args);
        EXPECT_EQ(o.status, row.status);
        EXPECT_EQ(o.err, row.err);
        if (row.out == "HELP") {
            // Only the head of the help is matched here, since it contains the path of the binary;
            // the columns are compared in HelpTextColumns.
            EXPECT_NE(o.out.find("Usage: " + std::string(QUINTOVALE_BIN) + " [options] [command]\n\nOptions:\n"), std::string::npos) << o.out;
            // The footer and one more line break end the output.
            EXPECT_EQ(o.out.substr(o.out.size() - 2), "\n\n");
        } else {
            EXPECT_EQ(o.out, row.out);
        }
    }
}

TEST(ArgsProgram, HelpTextColumns)
{
    const Outcome o = runProgram({QUINTOVALE_BIN, "-h"});
    // Searched for as one unbroken block, so a changed order, column width or wording of any
    // option makes the test fail.
    const char* expected = "Options:\n"
                           "  -c, --config=FILE     use configuration file FILE\n"
                           "                        default: /etc/quintovale/quintovale.conf\n"
                           "  -f, --foreground      run in foreground\n"
                           "\n"
                           "Commands:\n"
                           "      --db-check        check database integrity\n"
                           "      --diag            run diagnostics for Quintovale\n"
                           "  -h, --help            show this help\n"
                           "      --init            enter confirmation code for initialization\n"
                           "      --ip-blocked      show list of blocked IP addresses due to too many login attempts\n"
                           "      --ip-unblock <IP> unblock IP address <IP> immediately\n"
                           "  -k <command>          control server process; commands:\n"
                           "                          start  - start Quintovale service\n"
                           "                          stop   - stop Quintovale service\n"
                           "                          reload - reload configuration\n"
                           "      --pwreset         reset password for 'admin' account\n"
                           "  -s, --status          show status of Quintovale service\n"
                           "  -v, --version         show program version\n";
    EXPECT_NE(o.out.find(expected), std::string::npos) << o.out;
    // "--db-repair" and "--welcome" are accepted by the parser, as CommandNumbersAndValues shows,
    // but the help must not mention them.
    EXPECT_EQ(o.out.find("db-repair"), std::string::npos);
    EXPECT_EQ(o.out.find("welcome"), std::string::npos);
}

TEST(ArgsProgram, OnlyRootMayRunIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to another user";
    // setpriv changes the user and then executes the program in its own place, so the status is
    // the program's own. As root "-v" ends with 0; the 64 here shows that the user is checked even
    // for a harmless option.
    const Outcome o = runProgram({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", QUINTOVALE_BIN, "-v"});
    EXPECT_EQ(o.status, 64);
    EXPECT_EQ(o.err, std::string(QUINTOVALE_BIN) + ": only root may run this program\n");
}

// The parsed values are static in Args, so these calls also check that one parse leaves nothing
// behind for the next.
TEST(Args, CommandNumbersAndValues)
{
    EXPECT_EQ(parse({}), Args::CMD_START_SERVICE);
    EXPECT_EQ(parse({"-k", "start"}), Args::CMD_START);
    EXPECT_EQ(parse({"-k", "stop"}), Args::CMD_STOP);
    EXPECT_EQ(parse({"-s"}), Args::CMD_STATUS);
    EXPECT_EQ(parse({"--welcome"}), Args::CMD_WELCOME);
    EXPECT_EQ(parse({"--db-repair"}), Args::CMD_DB_REPAIR);
    EXPECT_EQ(parse({"--ip-blocked"}), Args::CMD_IP_BLOCKED);

    // Options alone do not choose a command: the result is the same as for an empty command line.
    EXPECT_EQ(parse({"-c", "/tmp/x.conf", "-f"}), Args::CMD_START_SERVICE);
    EXPECT_STREQ(Args::getConfigFile(), "/tmp/x.conf");
    EXPECT_TRUE(Args::isForeground());
    EXPECT_FALSE(Args::isDebug());
    // Without "--ip-unblock" the address is a null pointer, not an empty string.
    EXPECT_EQ(Args::getIp(), nullptr);

    // The parser does not judge the address; the text is handed on exactly as given.
    EXPECT_EQ(parse({"--ip-unblock", "not an address", "-d"}), Args::CMD_IP_UNBLOCK);
    EXPECT_STREQ(Args::getIp(), "not an address");
    EXPECT_TRUE(Args::isDebug());
    // The file named by the previous parse is forgotten and the default is back.
    EXPECT_STREQ(Args::getConfigFile(), "/etc/quintovale/quintovale.conf");

    // Leftover words belong to the database check and repair.
    EXPECT_EQ(parse({"--db-check", "fix", "TABLE", "COL", "value"}), Args::CMD_DB_CHECK);
    EXPECT_EQ(Args::additionalArgs(), (std::list<std::string>{"fix", "TABLE", "COL", "value"}));
    // A leftover word may also come before the command. "f" is the value of "-c" and so does not
    // show up in the list.
    EXPECT_EQ(parse({"extra", "--db-repair", "-c", "f"}), Args::CMD_DB_REPAIR);
    EXPECT_EQ(Args::additionalArgs(), (std::list<std::string>{"extra"}));
    EXPECT_STREQ(Args::getProgramName(), "quintovale");

    // A relative name is taken against the directory it was given in: the
    // detached service works in "/".
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(parse({"-c", "var/q.conf"}), Args::CMD_START_SERVICE);
    // Started in "/work", "var/q.conf" would have to become "/work/var/q.conf".
    EXPECT_EQ(std::string(Args::getConfigFile()), std::string(cwd) + "/var/q.conf");
}
