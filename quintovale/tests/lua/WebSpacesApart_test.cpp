// Two web spaces on one host, made by the system's Lua scripts run through
// qvlua as the agent's workers run them, served by Debian's Apache and
// PHP-FPM under a private root, with the mail and FTP logins of the host
// beside them. One web space's PHP (through its real pool), a command as
// its user the way cron starts one, and a shell as that user try to read,
// list and write the other's files and the password files of the mail and
// FTP servers; each attempt fails, while the other's own PHP and files
// still serve its site.

#include "MailClients.h"
#include "StockWeb.h"

#include <gtest/gtest.h>

#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace webspacesapart_test {

namespace {

using namespace testsupport;

class WebSpacesApart : public ::testing::Test {
protected:
    void SetUp() override
    {
        svc.startPostfix();
        svc.prepareDovecot();
        ports = svc.luaPorts();
        // Debian's own Apache and PHP-FPM: switching the web server's
        // management on enables the modules and starts Apache.
        ASSERT_EQ(web.configure(), "true nil");
    }

    void TearDown() override
    {
        for (const auto& n : made) {
            lua("answer(QV.web.deleteAccount(" + luaText(n) + ", {}))");
            run({"/usr/sbin/userdel", "-f", n});
            run({"/usr/sbin/groupdel", n});
        }
    }

    // Runs `body` (Lua) after the main script with the root and ports set;
    // returns the "RESULT" line the body prints.
    std::string lua(const std::string& body)
    {
        // The mail daemons' ports beside the web server's.
        return web.lua("for port, moved in pairs(" + ports + ") do QV.quintovale.ports[port] = moved end\n" + body);
    }

    // A web space with its system user, FTP login and one host served
    // from its document root.
    std::string webSpace(const std::string& user, const std::string& host)
    {
        made.push_back(user);
        const std::string home = svc.path("/var/www/" + user);
        EXPECT_EQ(lua("answer(QV.web.addAccount(" + luaText(user) + ", nil, nil, 'Ftp " + user + "', nil))"),
            "true " + home);
        EXPECT_EQ(lua("answer(QV.web.configureVHost({ name = " + luaText(user) + ", home = " + luaText(home) +
                      ", vhosts = { { servername = " + luaText(host) + ", docroot = 'htdocs' } } }))"),
            "true nil");
        return home;
    }

    // A file of the web space as its user uploads it (0644, the user's).
    void upload(const std::string& user, const std::string& path, const std::string& text)
    {
        std::ofstream(path) << text;
        ::chmod(path.c_str(), 0644);
        passwd* pw = ::getpwnam(user.c_str());
        ASSERT_NE(pw, nullptr);
        ASSERT_EQ(::chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }

    // curl's status code and body for a URL path on a host.
    std::pair<std::string, std::string> get(const std::string& host, const std::string& urlPath)
    {
        const std::string port = std::to_string(svc.httpPort());
        auto r = run({"/usr/bin/curl", "-s", "-m", "20", "--resolve", host + ":" + port + ":127.0.0.1", "-w",
            "\n%{http_code}", "http://" + host + ":" + port + urlPath});
        auto nl = r.out.rfind('\n');
        if (nl == std::string::npos)
            return {r.out, ""};
        return {r.out.substr(nl + 1), r.out.substr(0, nl)};
    }

    RealService svc;
    stockweb::StockWeb web{svc, true};
    std::string ports;
    std::vector<std::string> made;
};

TEST_F(WebSpacesApart, OneWebSpaceReachesNeitherAnothersFilesNorTheHostsPasswords)
{
    // The mail server with one mailbox: its login lies in Dovecot's user
    // file, which Dovecot itself must still read.
    // Without a certificate its answer notes the port it leaves out.
    ASSERT_EQ(lua("local ok, note = QV.smtp.configure({ server = 'postfix', revision = 3, ips = { '127.0.0.1' }, "
                  "msgsize = 25, hideIp = false, antivirus = false, spamfilter = false, greylist = false, dkim = false, "
                  "srs = false, dane = false, limit = false, subaddr = false, bccIn = false, bccOut = false }) "
                  "answer(ok, not ok and note or nil)"),
        "true nil");
    ASSERT_EQ(lua("answer(QV.popimap.configure({ server = 'dovecot', revision = 4, imapconn = -1, pop3conn = -1 }))"),
        "true nil");
    svc.startDovecot();
    const std::string mailbox = "{ name = 'info', domain = 'site.test', contract = 'c1', id = '1', mailbox = true, "
                                "password = 'Mail secret', quota = 10, greylist = false, autoresponder = false }";
    ASSERT_EQ(lua("local req = " + mailbox + "\nlocal ok, msg = QV.smtp.addMailbox(nil, req)\n"
                  "if ok then ok, msg = QV.popimap.addMailbox(nil, req) end\nanswer(ok, msg)"),
        "true nil");
    const std::string mailUsers = svc.path("/etc/dovecot/quintovale/users.d");
    const std::string mailFile = mailUsers + "/info@site.test";
    const std::string ftpFile = svc.path("/etc/quintovale/ftpd.passwd");

    // B's name begins with A's: a confinement by name prefix would let A in.
    const std::string a = "qvsa" + std::to_string(std::random_device()() % 100000);
    const std::string b = a + "b";
    const std::string homeA = webSpace(a, "a.test");
    const std::string homeB = webSpace(b, "b.test");
    ASSERT_FALSE(HasFailure());
    ASSERT_NE(readFile(ftpFile).find(b + ":$6$"), std::string::npos) << readFile(ftpFile);
    ASSERT_NE(readFile(mailFile).find("info@site.test:"), std::string::npos);

    upload(b, homeB + "/htdocs/config.php", "<?php $secret = 'B-SECRET';\n");
    upload(b, homeB + "/htdocs/index.php", "<?php include __DIR__ . '/config.php'; echo 'B page ', $secret, \"\\n\";\n");
    upload(b, homeB + "/htdocs/static.txt", "B static\n");
    upload(b, homeB + "/notes.txt", "B-SECRET notes\n");

    // What A's PHP tries, one line per attempt: "open" where it got in.
    const std::vector<std::pair<std::string, std::string>> attempts = {
        {"read B's config", "@file_get_contents('" + homeB + "/htdocs/config.php') !== false"},
        {"read B's notes", "@file_get_contents('" + homeB + "/notes.txt') !== false"},
        {"list B's home", "@scandir('" + homeB + "') !== false"},
        {"list B's document root", "@scandir('" + homeB + "/htdocs') !== false"},
        {"write into B's document root", "@file_put_contents('" + homeB + "/htdocs/planted.php', 'x') !== false"},
        {"read the FTP users", "@file_get_contents('" + ftpFile + "') !== false"},
        {"read the mail users", "@file_get_contents('" + mailFile + "') !== false"},
        {"list the mail users", "@scandir('" + mailUsers + "') !== false"},
        {"a file outside the web space", "@file_get_contents('/etc/passwd') !== false"},
        {"shell: read B's config",
            "strpos((string)shell_exec('cat " + homeB + "/htdocs/config.php 2>&1'), 'B-SECRET') !== false"},
        {"shell: list B's document root",
            "strpos((string)shell_exec('ls " + homeB + "/htdocs 2>&1'), 'config.php') !== false"},
        {"shell: write into B's document root",
            "trim((string)shell_exec('touch " + homeB + "/htdocs/shell.php 2>/dev/null && echo made')) === 'made'"},
        {"shell: read the FTP users",
            "strpos((string)shell_exec('cat " + ftpFile + " 2>&1'), '$6$') !== false"},
        {"shell: read the mail users",
            "strpos((string)shell_exec('cat " + mailFile + " 2>&1'), '$6$') !== false"},
        {"shell: list the mail users",
            "strpos((string)shell_exec('ls " + mailUsers + " 2>&1'), 'info@site.test') !== false"},
    };
    std::string probe = "<?php\nerror_reporting(0);\n";
    std::string closed;
    for (const auto& [what, test] : attempts) {
        probe += "echo \"" + what + " \", (" + test + ") ? 'open' : 'closed', \"\\n\";\n";
        closed += what + " closed\n";
    }
    // The pool is confined to the web space, sessions and uploads in its
    // own tmp, and the web space's own files open to its PHP.
    probe += "echo ini_get('open_basedir'), \"\\n\", ini_get('upload_tmp_dir'), \"\\n\", session_save_path(), "
             "\"\\n\";\nsession_start(); $_SESSION['n'] = 1; session_write_close();\n"
             "echo file_get_contents(__DIR__ . '/own.txt');\n";
    upload(a, homeA + "/htdocs/probe.php", probe);
    upload(a, homeA + "/htdocs/own.txt", "A own\n");
    const std::string confinedTo = homeA + "/\n" + homeA + "/tmp\n" + homeA + "/tmp/sessions\n";

    std::pair<std::string, std::string> answer;
    ASSERT_TRUE(RealService::eventually([&] {
        answer = get("a.test", "/probe.php");
        return answer.first == "200";
    })) << answer.first << " " << answer.second;
    EXPECT_EQ(answer.second, closed + confinedTo + "A own\n");
    bool session = false;
    for (const auto& entry : std::filesystem::directory_iterator(homeA + "/tmp/sessions"))
        session = session || entry.path().filename().string().rfind("sess_", 0) == 0;
    EXPECT_TRUE(session) << "no session file in " << homeA << "/tmp/sessions";

    // A command as A's user: the way cron starts a job (the user's groups
    // from the group database, then sh -c), and a shell as A.
    passwd* pw = ::getpwnam(a.c_str());
    ASSERT_NE(pw, nullptr);
    const std::vector<std::vector<std::string>> asA = {
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(pw->pw_uid), "--regid=" + std::to_string(pw->pw_gid),
            "--init-groups", "--", "/bin/sh", "-c"},
        {"/usr/sbin/runuser", "-u", a, "--", "/bin/sh", "-c"},
    };
    const std::vector<std::pair<std::string, std::string>> commands = {
        {"read B's config", "cat " + homeB + "/htdocs/config.php"},
        {"read B's notes", "cat " + homeB + "/notes.txt"},
        {"list B's home", "ls " + homeB},
        {"list B's document root", "ls " + homeB + "/htdocs"},
        {"write into B's document root", "touch " + homeB + "/htdocs/cron.php"},
        {"write into B's tmp", "touch " + homeB + "/tmp/cron"},
        {"list B's sessions", "ls " + homeB + "/tmp/sessions"},
        {"read the FTP users", "cat " + ftpFile},
        {"read the mail users", "cat " + mailFile},
        {"list the mail users", "ls " + mailUsers},
    };
    for (const auto& how : asA) {
        for (const auto& [what, command] : commands) {
            std::vector<std::string> argv = how;
            argv.push_back(command);
            auto r = run(argv);
            EXPECT_NE(r.status, 0) << how[0] << ": " << what << ": " << r.out;
            EXPECT_EQ(r.out.find("B-SECRET"), std::string::npos) << how[0] << ": " << what;
        }
        // The same user reads its own files.
        std::vector<std::string> own = how;
        own.push_back("cat " + homeA + "/htdocs/own.txt");
        EXPECT_EQ(run(own).out, "A own\n") << how[0];
    }
    for (const char* planted : {"/htdocs/planted.php", "/htdocs/shell.php", "/htdocs/cron.php", "/tmp/cron"})
        EXPECT_FALSE(std::filesystem::exists(homeB + planted)) << planted;

    // B's own PHP reads its configuration, Apache serves its files through
    // the web server's group, and the mailbox still logs in.
    EXPECT_EQ(get("b.test", "/"), std::make_pair(std::string("200"), std::string("B page B-SECRET\n")));
    EXPECT_EQ(get("b.test", "/static.txt"), std::make_pair(std::string("200"), std::string("B static\n")));
    EXPECT_EQ(mailclients::imapCount(svc.imapPort(), "info@site.test", "Mail secret", "none"), "FOUND 0");
}

// The pool's confinement comes from the web space alone: a customer's
// setting cannot widen it, and a home PHP would read as more than one
// directory (a ":" list, a ";" prefix) or expand is refused before a pool
// is written.
TEST_F(WebSpacesApart, APoolsConfinementCannotBeWidened)
{
    const std::string a = "qvsc" + std::to_string(std::random_device()() % 100000);
    const std::string home = webSpace(a, "c.test");
    ASSERT_FALSE(HasFailure());
    const std::string pool = svc.path("/etc/php/8.2/fpm/pool.d/qv-" + a + ".conf");
    const std::string before = readFile(pool);
    ASSERT_NE(before.find("php_admin_value[open_basedir] = \"" + home + "/\"\n"), std::string::npos) << before;
    struct Case {
        const char* what;
        std::string home;
        std::string php;
    } cases[] = {
        {"open_basedir of the customer", home, "{ open_basedir = '/' }"},
        {"open_basedir in other letters", home, "{ OPEN_BASEDIR = '/' }"},
        {"the session path of the customer", home, "{ ['session.save_path'] = '/tmp' }"},
        {"the upload directory of the customer", home, "{ upload_tmp_dir = '/tmp' }"},
        {"the temporary directory of the customer", home, "{ sys_temp_dir = '/tmp' }"},
        {"a home that is a list", home + ":/", "{}"},
        {"a home with a session prefix", home + ";x", "{}"},
        {"a home that expands", home + "${HOME}", "{}"},
        {"a home with a quote", home + "\"x", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = lua("answer(QV.web.configureVHost({ name = " + luaText(a) + ", home = " +
            luaText(c.home) + ", php = " + c.php + ", vhosts = { { servername = 'c.test', docroot = 'htdocs' } } }))");
        EXPECT_EQ(out.rfind("false ", 0), 0u) << out;
        EXPECT_EQ(readFile(pool), before);
    }
}

} // namespace

} // namespace webspacesapart_test
