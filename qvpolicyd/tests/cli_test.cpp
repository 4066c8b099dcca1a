// The command line as an administrator uses it: options, commands, their
// errors and exit statuses, and the one-shot commands without a service.

#include "PolicydTest.h"

using namespace pdtest;

namespace {

// One row of the option table: the arguments after the program path, with the exit status and the
// text the run must give.
struct CliCase {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string output; // exact unless empty
};

// Builds the complete error line, program path and line feed included, so that a row can be
// compared with the whole output: err("too many arguments") gives "[ERROR] ", the path in
// QV_POLICYD, then ": too many arguments" and a line feed.
std::string err(const std::string& message)
{
    return std::string("[ERROR] ") + QV_POLICYD + ": " + message + "\n";
}

} // namespace

TEST(QvpolicydCli, OptionsAndTheirErrors)
{
    // The order of options counts. With "-v -s" the version is printed and the status is 0, but in
    // "-s -v" a command is already chosen when "-v" is met, so the same two options end in 64. A
    // byte that cannot be printed is shown in hexadecimal without a leading zero: byte 1 appears
    // as the characters \x1.
    const CliCase cases[] = {
        {"version", {"-v"}, 0, "qvpolicyd version 3.3.0\n"},
        {"long version", {"--version"}, 0, "qvpolicyd version 3.3.0\n"},
        {"version before status wins", {"-v", "-s"}, 0, "qvpolicyd version 3.3.0\n"},
        {"status before version", {"-s", "-v"}, 64, err("called with multiple commands (use '-h' for help)")},
        {"status and stop", {"-s", "-k", "stop"}, 64, err("called with multiple commands (use '-h' for help)")},
        {"start and stop", {"-k", "start", "-k", "stop"}, 64,
         err("called with multiple commands (use '-h' for help)")},
        {"unknown -k word", {"-k", "restart"}, 64, err("unknown command 'restart'")},
        {"start is no command word", {"start"}, 64, err("unknown command 'start'")},
        {"status with a word", {"-s", "dump"}, 64, err("too many arguments")},
        {"unknown letter", {"-p"}, 64, err("unknown option '-p'")},
        {"letter that is not printable", {"-\x01"}, 64, err("unknown option '-\\x1'")},
        {"missing file", {"-f"}, 64, err("option '-f' requires an argument.")},
        {"missing -k word", {"-k"}, 64, err("option '-k' requires an argument.")},
        {"unknown long option", {"--bogus"}, 64, err("unknown option '--bogus'")},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, as all rows share the same two checks.
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {QV_POLICYD};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = testsupport::run(args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.out, c.output);
    }
}

TEST(QvpolicydCli, HelpNamesTheConfigurationFileGivenBeforeIt)
{
    // "-f" has to come before "-h" for its path to appear as the default in the help. The "-k
    // stop" after "-h" must have no effect: the help is printed and the status stays 0.
    auto r = testsupport::run({QV_POLICYD, "-f", "/srv/policy.conf", "-h", "-k", "stop"});
    EXPECT_EQ(r.status, 0);
    std::string help = std::string("Usage: ") + QV_POLICYD + " [options|command|cli-command]\n\n" +
                       "Options:\n"
                       "  -d, --debug          run in debug mode (foreground and print to cli)\n"
                       "  -f, --file           set qvpolicy config file\n"
                       "                       default: /srv/policy.conf\n\n"
                       "Commands:\n"
                       "  -h, --help           show this help\n"
                       "  -k <command>         control qvpolicyd process; commands:\n"
                       "                         start  - start qvpolicyd service\n"
                       "                         stop   - stop qvpolicyd service\n"
                       "  -s, --status         show status of qvpolicyd service\n"
                       "  -v, --version        show program version\n\n"
                       "CLI interface:\n"
                       "  dump                 dump all users and statistics\n";
    // Searched for rather than compared, because the output holds more than this block, such as
    // the line of 78 underscores checked next.
    EXPECT_NE(r.out.find(help), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string(78, '_') + "\n"), std::string::npos);
    // With fewer than two characters of output the subtraction wraps around and substr throws,
    // which also fails the test.
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
}

TEST(QvpolicydCli, ConfigurationErrors)
{
    testsupport::TempDir dir;
    struct Case {
        const char* what;
        std::string text;
        // Only a fragment of the expected output.
        std::string message;
    } cases[] = {
        {"unknown key", "pid_file = /x\nnot_a_key = 1\n", "Error while loading configuration from '"},
        {"bad log level", "log_level = loud\n", "Invalid log_level: loud"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string conf = dir.file("c.conf");
        // Both rows use the same path; mode "w" empties the file, so no text of the first row is
        // left for the second.
        FILE* f = fopen(conf.c_str(), "w");
        fputs(c.text.c_str(), f);
        // Closing flushes the buffered text, which the program started next could otherwise miss.
        fclose(f);
        auto r = testsupport::run({QV_POLICYD, "-f", conf, "-s"});
        // A status request with no service running ends in 71, as the next test shows, so 64 tells
        // that the configuration was refused before any service was looked for.
        EXPECT_EQ(r.status, 64) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
    auto missing = testsupport::run({QV_POLICYD, "-f", dir.file("absent.conf"), "dump"});
    EXPECT_EQ(missing.status, 64) << missing.out;
    EXPECT_NE(missing.out.find("Error while loading configuration from '" + dir.file("absent.conf") + "': "),
        std::string::npos)
        << missing.out;
}

TEST(QvpolicydCli, StatusAndStopWithoutAServiceCreateNothing)
{
    // Locals are destroyed in reverse order, so the directory object outlives the backend and the
    // daemon built on its paths.
    DaemonDir d;
    SqliteBackend db(d.dbDir() + "/policy.db");
    Daemon daemon(db, d.dir);
    for (const char* cmd : {"-s", "--status"}) {
        auto r = daemon.run({cmd});
        EXPECT_EQ(r.status, 71) << r.out;
        EXPECT_NE(r.out.find("Service not running?\n"), std::string::npos) << r.out;
    }
    auto stop = daemon.run({"-k", "stop"});
    EXPECT_EQ(stop.status, 71) << stop.out;
    EXPECT_NE(stop.out.find("Service not running?\n"), std::string::npos) << stop.out;
    // The service is never started here, so a PID file could only come from the status and stop
    // commands above.
    EXPECT_NE(::access(daemon.pidFile.c_str(), F_OK), 0);
}

TEST(QvpolicydCli, DumpOfADatabaseNeverStartedOnLeavesNoFile)
{
    DaemonDir d;
    SqliteBackend db(d.dbDir() + "/policy.db");
    Daemon daemon(db, d.dir);
    // Words after "dump" are not looked at.
    auto r = daemon.run({"dump", "everything"});
    EXPECT_EQ(r.status, 64) << r.out;
    // access() returns 0 only if the path can be reached; any other result means that the failed
    // dump left no database file.
    EXPECT_NE(::access(db.file().c_str(), F_OK), 0) << "the dump created the database file";
}
