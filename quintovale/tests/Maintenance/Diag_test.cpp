// `quintovale --diag` as an administrator runs it: the host's facts read
// for real, the service section from the tree's own Lua scripts and from
// small scripts that answer what the detect functions may answer.

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Each test points the built program at a directory of Lua scripts, runs `--diag` through a shell
// and judges the exit status, standard output and standard error. The fixture writes the small
// scripts into its own temporary directory and returns the two streams apart, so that a test can
// tell a reported fact from a logged failure. Output is mostly matched by whole lines, and by
// fragments where the values depend on the host. A script has to be on disk before the run that
// names its directory.
struct Report {
    int status;
    std::string out;
    std::string err;
};

class DiagTest : public ::testing::Test {
protected:
    // Runs the program once. The redirection truncates the error file each time, so a second call
    // in the same test sees only its own messages.
    Report diag(const std::string& luaDir)
    {
        const std::string errFile = tmp / "stderr";
        // The paths travel as positional parameters ("sh" fills $0, luaDir is $1), so spaces or
        // quotes in them need no escaping. With exec the program replaces the shell, and the
        // status is its own.
        auto r = testsupport::run({"/bin/sh", "-c", "exec env QV_LUA_PATH=\"$1\" QV_LUA_ROOT=\"$2\" \"$3\" --diag 2>\"$4\"",
                                   "sh", luaDir, root, QUINTOVALE_BIN, errFile});
        return {r.status, r.out, testsupport::readFile(errFile)};
    }

    // Makes `main` the main script of a directory of its own under `tmp`. The unnamed stream is
    // closed at the end of its statement, so the text is written out before the path is returned.
    // A name used twice overwrites the earlier script.
    std::string scripts(const std::string& name, const std::string& main)
    {
        const std::string dir = tmp / name;
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/quintovale.lua") << main;
        return dir;
    }

    // Must stay declared before `root`, whose initializer uses it: members are initialized in the
    // order of declaration.
    testsupport::TempDir tmp{"qvdiag"};
    std::string root = tmp / "root";
};

// True only for a complete line, indentation included: "Version: '2.4.62'" is not found in "
// Version: '2.4.62'". The newline put in front lets the first line match too; a last line without
// a newline at its end does not.
bool printed(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Put in front of the scripts that are meant to get as far as the detect functions; the test
// further down that gives only a name expects the command to fail.
const char* const kDistribution = R"lua(
QV.distribution = { name = "debian", codename = "bookworm", family = "debian", version = 12,
                    description = "Debian GNU/Linux 12 (bookworm)" }
)lua";

TEST_F(DiagTest, TheHostIsReportedWithTheTreesOwnScripts)
{
    std::filesystem::create_directories(root);
    Report r = diag(QV_TEST_SOURCE_DIR "/../lua");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* line : {"Versions:", "Running OS diagnostics...", "FILE SYSTEMS:", "CPUs:", "LOAD AVERAGE:",
                             "MEMORY:", "INTERFACES:", "  Name: 'lo'", "       IPv4: '127.0.0.1'/8", "HOSTNAME:",
                             "UPTIME:", "Running Lua diagnostics...", "Checking for web server software:",
                             "Checking for DNS server software:", "Done."})
        EXPECT_TRUE(printed(r.out, line)) << line << "\n" << r.out;
    // Only the start of the line is fixed, since the figures after it differ from host to host.
    EXPECT_NE(r.out.find("\n  CPU: 'cpu' user="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nQUOTA for group 'root' at path /var/www: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n       Distribution name: '"), std::string::npos) << r.out;
    // The distribution's facts are the host's, not a fixed text.
    std::ifstream release("/etc/os-release");
    std::string line, codename;
    // The prefix is 17 characters long, so VERSION_CODENAME=bookworm yields "bookworm".
    while (std::getline(release, line))
        if (line.rfind("VERSION_CODENAME=", 0) == 0)
            codename = line.substr(17);
    // Some distributions have no codename; the comparison is then skipped.
    if (!codename.empty()) {
        EXPECT_TRUE(printed(r.out, "   Distribution codename: '" + codename + "'")) << r.out;
    }
}

TEST_F(DiagTest, EachDetectAnswerIsPrintedInItsLayout)
{
    // The answers differ in shape on purpose: tables keyed by name, a sequence for the databases,
    // a plain string for FTP, nil for DKIM and a raised error for POP/IMAP. PHP 7.4 leaves out the
    // fpm and ini entries that 8.2 has.
    const std::string dir = scripts("answers", std::string(kDistribution) + R"lua(
QV.web = { detect = function()
    return { apache = { type = "apache", binversion = "2.4.62", pkgversion = "2.4.62-1", modules = { "ssl", "rewrite" } } }
end, PHPCLI = "/usr/bin/php" }
QVS.web = { phpVersions = {
    { version = "8.2", prio = 0, code = "php82", api = 3, bin = "/usr/bin/php-cgi8.2",
      fpm = { bin = "/usr/sbin/php-fpm8.2", pool = "/etc/php/8.2/fpm/pool.d" }, ini = "/etc/php/8.2/cgi/php.ini" },
    { version = "7.4", prio = 1, code = "php74", ["eol-date"] = "2022-11-28", api = 1, bin = "/usr/bin/php-cgi7.4" },
} }
QV.ftp = { detect = function() return "proftpd" end }
QV.smtp = { detect = function()
    return { postfix = { type = "postfix", binversion = "3.7.11", pkgversion = "3.7.11-0", dane = true, clamav = "running" } }
end }
QV.spamassassin = { detect = function() return { pkgversion = "4.0.0", configured = false } end }
QV.dkim = { detect = function() return nil end }
QV.popimap = { detect = function() error("imap probe failed") end }
QV.db = { detect = function()
    return { { type = "mariadb", binversion = "10.11", pkgversion = "1:10.11" },
             { type = "mysql", binversion = "8.0", pkgversion = "8.0-1" } }
end }
QV.dns = { detect = function() return { bind = { type = "bind", binversion = "9.18", pkgversion = "1:9.18", features = 2 } } end }
)lua");
    Report r = diag(dir);
    // Neither the wrong type from FTP nor the error from POP/IMAP changes the exit status.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const char* const lines[] = {
        "    Distribution version: '12'",
        " - Found 'apache' web server",
        "   Version: '2.4.62'",
        "   Modules: ssl rewrite",
        " - PHP 8.2 [DEFAULT] (code='php82')",
        "   CGI/FastCGI: /usr/bin/php-cgi8.2",
        "   FPM: /usr/sbin/php-fpm8.2",
        "        pool config: /etc/php/8.2/fpm/pool.d",
        "   default php.ini: /etc/php/8.2/cgi/php.ini",
        " - PHP 7.4 (code='php74', eol='2022-11-28')",
        " - default PHP CLI: /usr/bin/php",
        "Checking for FTP server software:",
        " - Found 'postfix' SMTP server",
        "   DANE/TLSA support: 'yes'",
        "   ClamAV: 'running'",
        "   Postgrey: 'NOT FOUND'",
        " - found SpamAssassin (package version: '4.0.0')",
        "   configured: no",
        " - OpenDKIM: NOT FOUND",
        "Checking for POP/IMAP server software:",
        " - Found 'mariadb' database server",
        " - Found 'mysql' database server",
        "   DNSSEC support: no",
        "Done.",
    };
    // Each line is looked for on its own, so this loop says nothing about their order.
    for (const char* line : lines)
        EXPECT_TRUE(printed(r.out, line)) << line << "\n" << r.out;
    // The sequence keeps its order.
    EXPECT_LT(r.out.find("'mariadb'"), r.out.find("'mysql'"));
    // Not an object: said on standard error, nothing printed for it.
    EXPECT_TRUE(printed(r.err, "ERROR: expected table, got string")) << r.err;
    EXPECT_EQ(r.out.find("proftpd"), std::string::npos) << r.out;
    // A failing check is logged and the next one still runs.
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("imap probe failed"), std::string::npos) << r.err;
}

TEST_F(DiagTest, ALuaFailureOfTheScriptsOrTheWebCheckFailsTheCommand)
{
    // Building the array already writes the scripts of the last two cases; the first holds only a
    // path.
    struct Case {
        const char* name;
        std::string dir;
        const char* logged;
    } cases[] = {
        {"no main script", (tmp / "empty"), "LUA Error: cannot open "},
        {"the web check raises",
         scripts("webfails", std::string(kDistribution) +
                                 "QV.web = { detect = function() error('web probe crashed') end }\n"
                                 "QV.ftp = { detect = function() return nil end }\n"),
         "web probe crashed"},
        {"a distribution fact is missing", scripts("nodist", "QV.distribution = { name = 'debian' }\n"),
         "Error: "},
    };
    // The directory exists but has no quintovale.lua, so it is the script that cannot be opened.
    std::filesystem::create_directories(tmp / "empty");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Report r = diag(c.dir);
        EXPECT_EQ(r.status, 75) << r.out << r.err;
        EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
        // The earlier sections are complete; no later check and no "Done.".
        EXPECT_TRUE(printed(r.out, "UPTIME:")) << r.out;
        // The FTP heading follows the web check, so its absence shows that the run stopped there
        // or earlier.
        EXPECT_FALSE(printed(r.out, "Checking for FTP server software:")) << r.out;
        EXPECT_FALSE(printed(r.out, "Done.")) << r.out;
    }
    // The script written for the second case is still in `tmp`. An error raised inside a detect
    // function has to leave a stack trace as well as its message.
    Report crashed = diag(tmp / "webfails");
    EXPECT_NE(crashed.err.find("LUA Stack: "), std::string::npos) << crashed.err;
}

} // namespace
