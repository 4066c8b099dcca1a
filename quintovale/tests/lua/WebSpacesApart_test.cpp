// Two web spaces on one host, made by the system's Lua scripts run through
// qvlua as the agent's workers run them, served by Debian's Apache and
// PHP-FPM under a private root, with the mail and FTP logins of the host
// beside them. One web space's PHP (through its real pool), a command as
// its user the way cron starts one, and a shell as that user try to read,
// list and write the other's files and the password files of the mail and
// FTP servers; each attempt fails, while the other's own PHP and files
// still serve its site. The web server itself is made to read the other's
// files: a link swapped in while it serves, and a password file of the
// tenant's choice in .htaccess.

#include "EarlierHostFile.h"
#include "MailClients.h"
#include "StockWeb.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <mutex>
#include <netinet/in.h>
#include <pwd.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sstream>
#include <thread>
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

    // The other tenant's private file (0600, its own) in its home, whose
    // first line no answer and no log may hold.
    std::string privateFile(const std::string& user, const std::string& home)
    {
        const std::string path = home + "/secret.txt";
        upload(user, path, "B-SECRET-LINE of the other\n");
        EXPECT_EQ(::chmod(path.c_str(), 0600), 0) << path;
        return path;
    }

    // A link the tenant made itself: `link`, the user's own, to `target`.
    // Whether it was made (errno tells why not).
    static bool tenantLink(const std::string& user, const std::string& target, const std::string& link)
    {
        const passwd* pw = ::getpwnam(user.c_str());
        return pw && ::symlink(target.c_str(), link.c_str()) == 0 &&
               ::lchown(link.c_str(), pw->pw_uid, pw->pw_gid) == 0;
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

    // One GET over a connection of its own, as a browser's first request:
    // the whole answer, head and body.
    std::string getOnce(const std::string& host, const std::string& urlPath)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(svc.httpPort()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string out;
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const std::string req = "GET " + urlPath + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
            if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
                char buf[4096];
                for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
                    out.append(buf, static_cast<size_t>(n));
            }
        }
        ::close(fd);
        return out;
    }

    // curl's status code for a URL path on a host with a Basic login.
    std::string statusWithLogin(const std::string& host, const std::string& urlPath, const std::string& login)
    {
        const std::string port = std::to_string(svc.httpPort());
        return run({"/usr/bin/curl", "-s", "-m", "20", "-o", "/dev/null", "-u", login, "--resolve",
            host + ":" + port + ":127.0.0.1", "-w", "%{http_code}", "http://" + host + ":" + port + urlPath})
            .out;
    }

    RealService svc;
    stockweb::StockWeb web{svc, true};
    std::string ports;
    std::vector<std::string> made;
};

// Owner, group and mode of a path, not following a link: "user:group 0750".
std::string ownership(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    passwd* pw = ::getpwuid(st.st_uid);
    group* gr = ::getgrgid(st.st_gid);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    return std::string(pw ? pw->pw_name : "?") + ":" + (gr ? gr->gr_name : "?") + " " + mode;
}

// A process as a web space's user that swaps two of its entries with
// renameat2(RENAME_EXCHANGE) as fast as it can, as a tenant racing the web
// server's checks would; ended (and awaited) with the object.
class Swapper {
public:
    Swapper(const std::string& user, const std::string& one, const std::string& other)
    {
        passwd* pw = ::getpwnam(user.c_str());
        if (!pw)
            throw std::runtime_error("no user " + user);
        const uid_t uid = pw->pw_uid;
        const gid_t gid = pw->pw_gid;
        const char* a = one.c_str();
        const char* b = other.c_str();
        _pid = ::fork();
        if (_pid == 0) {
            // Only system calls between fork and _exit.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(2);
            for (;;)
                if (::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0)
                    ::_exit(3 | (errno < 64 ? errno << 2 : 0));
        }
    }
    ~Swapper()
    {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    // Empty while the swapper runs, else how it ended: 2 for its identity,
    // 3 with the errno of the swap that failed.
    std::string stopped()
    {
        if (_pid <= 0)
            return "never started";
        int status = 0;
        const pid_t got = ::waitpid(_pid, &status, WNOHANG);
        if (got == 0)
            return "";
        _pid = -1;
        if (got < 0)
            return std::string("reaped elsewhere: ") + std::strerror(errno);
        if (WIFSIGNALED(status))
            return "killed by signal " + std::to_string(WTERMSIG(status));
        const int code = WEXITSTATUS(status);
        return "exit " + std::to_string(code & 0x3) + (code >> 2 ? std::string(", ") + std::strerror(code >> 2) : "");
    }

private:
    pid_t _pid = -1;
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


// A tenant swaps a file of its own with a link to the other's PHP source
// while fetching it, so that the server's symlink check sees the file and
// its open() the link. Thousands of requests: no byte of the other's file
// comes back, because the process that serves the tenant's host is the
// tenant's own user, who cannot open it.
TEST_F(WebSpacesApart, ALinkSwappedInWhileTheServerServesNeverYieldsAnothersFile)
{
    const std::string a = "qvsw" + std::to_string(std::random_device()() % 100000);
    const std::string b = a + "b";
    const std::string homeA = webSpace(a, "a.test");
    const std::string homeB = webSpace(b, "b.test");
    ASSERT_FALSE(HasFailure());
    upload(b, homeB + "/htdocs/config.php", "<?php $password = 'B-SECRET';\n");
    upload(a, homeA + "/htdocs/page.txt", "A page\n");
    const std::string link = homeA + "/htdocs/swap";
    ASSERT_TRUE(tenantLink(a, homeB + "/htdocs/config.php", link)) << std::strerror(errno);
    std::string first;
    ASSERT_TRUE(RealService::eventually([&] { return (first = getOnce("a.test", "/page.txt")).find("A page") != std::string::npos; }))
        << first;

    std::atomic<int> leaked{0}, own{0}, refused{0}, other{0};
    std::string leak;
    std::mutex leakLock;
    {
        Swapper swapper(a, homeA + "/htdocs/page.txt", link);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<std::thread> clients;
        for (int t = 0; t < 4; ++t)
            clients.emplace_back([&] {
                for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < deadline; ++i) {
                    const std::string answer = getOnce("a.test", "/page.txt");
                    if (answer.find("B-SECRET") != std::string::npos || answer.find("<?php") != std::string::npos) {
                        if (leaked++ == 0) {
                            std::lock_guard<std::mutex> g(leakLock);
                            leak = answer;
                        }
                    } else if (answer.find("A page") != std::string::npos)
                        ++own;
                    // The server ends the connection without an answer where
                    // the tenant's identity cannot look up the path at all.
                    else if (answer.empty() || answer.find(" 403 ") != std::string::npos ||
                        answer.find(" 404 ") != std::string::npos)
                        ++refused;
                    else
                        ++other;
                }
            });
        for (auto& c : clients)
            c.join();
        EXPECT_EQ(swapper.stopped(), "");
    }
    EXPECT_EQ(leaked.load(), 0) << "of " << (leaked + own + refused + other) << " answers; the first:\n" << leak;
    // The race ran: the server met both the tenant's file and the link.
    EXPECT_GT(own.load(), 0);
    EXPECT_GT(refused.load(), 0);
    EXPECT_EQ(other.load(), 0);
    EXPECT_GE(leaked + own + refused + other, 1000);
}

// A tenant's .htaccess names the other's password file, so that the right
// and the wrong password of the other's login would answer differently;
// the server answers both alike and lets neither in. The other's protected
// folder keeps working from that file, which only its own web space's
// group reads.
TEST_F(WebSpacesApart, APasswordFileOfTheTenantsChoiceTellsNothing)
{
    const std::string a = "qvht" + std::to_string(std::random_device()() % 100000);
    const std::string b = a + "b";
    const std::string homeA = webSpace(a, "a.test");
    const std::string homeB = webSpace(b, "b.test");
    ASSERT_FALSE(HasFailure());
    auto hash = run({"/usr/bin/htpasswd", "-nbB", "-C", "5", "bob", "Right pass"});
    ASSERT_EQ(hash.status, 0) << hash.out;
    const std::string bcrypt = hash.out.substr(4, hash.out.find('\n') - 4);
    ASSERT_EQ(lua("answer(QV.web.updatePasswd({ account = 7, name = " + luaText(b) + ", users = { bob = " +
                  luaText(bcrypt) + " } }))"),
        "true nil");
    ASSERT_EQ(lua("answer(QV.web.configureVHost({ name = " + luaText(b) + ", home = " + luaText(homeB) +
                  ", vhosts = { { servername = 'b.test', docroot = 'htdocs' } }, protected = { { path = "
                  "'htdocs/private', name = 'B', users = { 'bob' } } } }))"),
        "true nil");
    std::filesystem::create_directories(homeB + "/htdocs/private");
    ::chown((homeB + "/htdocs/private").c_str(), ::getpwnam(b.c_str())->pw_uid, ::getpwnam(b.c_str())->pw_gid);
    upload(b, homeB + "/htdocs/private/index.html", "B private\n");
    const std::string usersB = svc.path("/etc/apache2/quintovale/passwd/" + b + "/users");
    EXPECT_EQ(ownership(usersB), "root:" + b + " 0640");
    EXPECT_EQ(ownership(svc.path("/etc/apache2/quintovale/passwd/" + b)), "root:" + b + " 0750");

    upload(a, homeA + "/htdocs/index.html", "A page\n");
    upload(a, homeA + "/htdocs/.htaccess",
        "AuthType Basic\nAuthName probe\nAuthUserFile \"" + usersB + "\"\nRequire valid-user\n");
    const std::string right = statusWithLogin("a.test", "/", "bob:Right pass");
    const std::string wrong = statusWithLogin("a.test", "/", "bob:Wrong pass");
    EXPECT_EQ(right, wrong);
    EXPECT_NE(right, "200");

    EXPECT_EQ(statusWithLogin("b.test", "/private/", "bob:Right pass"), "200");
    EXPECT_EQ(statusWithLogin("b.test", "/private/", "bob:Wrong pass"), "401");
    // Nor does the tenant's shell read or list them.
    for (const std::string& command : {"cat " + usersB, "ls " + svc.path("/etc/apache2/quintovale/passwd/" + b)}) {
        auto r = run({"/usr/sbin/runuser", "-u", a, "--", "/bin/sh", "-c", command});
        EXPECT_NE(r.status, 0) << command << ": " << r.out;
        EXPECT_EQ(r.out.find("bob"), std::string::npos) << command;
    }
}

// Every log file of the web server under the private root, one text.
std::string allLogs(const std::string& dir)
{
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            text += entry.path().string() + ":\n" + readFile(entry.path().string());
    return text;
}

// An answer with its date taken out, so that two answers compare as text.
std::string undated(const std::string& answer)
{
    std::string out;
    size_t from = 0;
    while (from < answer.size()) {
        size_t nl = answer.find('\n', from);
        nl = nl == std::string::npos ? answer.size() : nl + 1;
        const std::string line = answer.substr(from, nl - from);
        if (line.rfind("Date: ", 0) != 0)
            out += line;
        from = nl;
    }
    return out;
}

// A tenant's .htaccess is a link of its own to a file it cannot read: the
// other's private file, a file of root's, the host's shadow file, or a
// name that is missing where the tenant cannot look. The server answers
// each alike, serves nothing past it, and no log holds a line of the
// target. A .htaccess of the tenant's own, as a file or as a link to its
// own file that only it reads, still takes effect.
TEST_F(WebSpacesApart, AnAccessFileLinkedToWhatTheTenantCannotReadTellsNothing)
{
    const std::string a = "qvhl" + std::to_string(std::random_device()() % 100000);
    const std::string b = a + "b";
    const std::string homeA = webSpace(a, "a.test");
    const std::string homeB = webSpace(b, "b.test");
    const std::string secret = privateFile(b, homeB);
    ASSERT_FALSE(HasFailure());
    const std::string rootOnly = svc.path("/root-only");
    std::filesystem::create_directories(rootOnly);
    ASSERT_EQ(::chmod(rootOnly.c_str(), 0700), 0);
    std::ofstream(rootOnly + "/secret") << "ROOT-SECRET-LINE of root\n";
    ASSERT_EQ(::chmod((rootOnly + "/secret").c_str(), 0600), 0);
    upload(a, homeA + "/htdocs/index.html", "A page\n");
    upload(a, homeA + "/htdocs/own.html", "A own index\n");
    const std::string access = homeA + "/htdocs/.htaccess";
    std::string answer;
    ASSERT_TRUE(RealService::eventually([&] { return (answer = getOnce("a.test", "/")).find("A page") != std::string::npos; }))
        << answer;

    struct Case {
        const char* what;
        std::string target;
    } cases[] = {
        {"the other's private file", secret},
        {"a missing name in the other's home", homeB + "/missing.txt"},
        {"a file of root's alone", rootOnly + "/secret"},
        {"a missing name in a folder of root's alone", rootOnly + "/missing"},
        {"the host's shadow file", "/etc/shadow"},
    };
    std::string first;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(access);
        ASSERT_TRUE(tenantLink(a, c.target, access)) << std::strerror(errno);
        answer = undated(getOnce("a.test", "/"));
        EXPECT_EQ(answer.find("A page"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("SECRET-LINE"), std::string::npos) << answer;
        if (&c == &cases[0])
            first = answer;
        else
            EXPECT_EQ(answer, first);
    }
    const std::string logs = allLogs(svc.path("/var/log/apache2"));
    for (const char* mark : {"SECRET-LINE", "Invalid command", "root:"})
        EXPECT_EQ(logs.find(mark), std::string::npos) << mark << " in\n" << logs;
    // What the tenant's own log says names its own file, and nothing else.
    const std::string logA = readFile(svc.path("/var/log/apache2/quintovale/" + a + "/error.log"));
    EXPECT_NE(logA, "");
    for (size_t from = 0, nl; from < logA.size(); from = nl + 1) {
        nl = logA.find('\n', from);
        nl = nl == std::string::npos ? logA.size() : nl;
        EXPECT_NE(logA.substr(from, nl - from).find(access), std::string::npos) << logA.substr(from, nl - from);
    }

    // A name missing where the tenant can look itself is no .htaccess at
    // all: its own stat tells as much.
    std::filesystem::remove(access);
    ASSERT_TRUE(tenantLink(a, homeA + "/missing", access)) << std::strerror(errno);
    EXPECT_EQ(get("a.test", "/"), std::make_pair(std::string("200"), std::string("A page\n")));

    // The tenant's own, as a file and as a link to a file of its own.
    std::filesystem::remove(access);
    upload(a, access, "DirectoryIndex own.html\n");
    EXPECT_EQ(get("a.test", "/"), std::make_pair(std::string("200"), std::string("A own index\n")));
    std::filesystem::remove(access);
    upload(a, homeA + "/own.htaccess", "DirectoryIndex own.html\n");
    ASSERT_EQ(::chmod((homeA + "/own.htaccess").c_str(), 0600), 0);
    ASSERT_TRUE(tenantLink(a, homeA + "/own.htaccess", access)) << std::strerror(errno);
    EXPECT_EQ(get("a.test", "/"), std::make_pair(std::string("200"), std::string("A own index\n")));
}

// Whatever the request, over either listener, a .htaccess on its path is
// opened as the tenant: each kind meets a folder whose .htaccess is a link
// to the other's private file, and gets nothing of the folder nor of that
// file, while the same kinds elsewhere in the web space are served, the
// body of a POST included.
TEST_F(WebSpacesApart, EveryKindOfRequestOpensTheAccessFileAsTheTenant)
{
    const std::string a = "qvhk" + std::to_string(std::random_device()() % 100000);
    const std::string b = a + "b";
    const std::string homeA = svc.path("/var/www/" + a);
    made.push_back(a);
    ASSERT_EQ(lua("answer(QV.web.addAccount(" + luaText(a) + ", nil, nil, 'Ftp " + a + "', nil))"), "true " + homeA);
    ASSERT_EQ(lua("answer(QV.web.configureVHost({ name = " + luaText(a) + ", home = " + luaText(homeA) +
                  ", vhosts = { { servername = 'a.test', docroot = 'htdocs' }, { servername = 'a.test', "
                  "docroot = 'htdocs', tls = { file = 'a.test', crt = " + luaText(web.cert) + ", key = " +
                  luaText(web.key) + " } } } }))"),
        "true nil");
    const std::string homeB = webSpace(b, "b.test");
    const std::string secret = privateFile(b, homeB);
    ASSERT_FALSE(HasFailure());
    const uid_t uidA = ::getpwnam(a.c_str())->pw_uid;
    const gid_t gidA = ::getpwnam(a.c_str())->pw_gid;
    for (const std::string dir : {"/htdocs", "/htdocs/sub"}) {
        std::filesystem::create_directories(homeA + dir);
        ASSERT_EQ(::chown((homeA + dir).c_str(), uidA, gidA), 0);
        upload(a, homeA + dir + "/index.html", "A page\n");
        upload(a, homeA + dir + "/echo.php", "<?php echo 'A got ', file_get_contents('php://input'), \"\\n\";\n");
    }
    upload(a, homeA + "/htdocs/.htaccess", "DirectoryIndex index.html\n");
    const std::string link = homeA + "/htdocs/sub/.htaccess";
    ASSERT_TRUE(tenantLink(a, secret, link)) << std::strerror(errno);

    const std::string plain = "http://a.test:" + std::to_string(web.plainPort);
    const std::string tls = "https://a.test:" + std::to_string(web.tlsPort);
    auto fetch = [&](const std::vector<std::string>& how, const std::string& url) {
        std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-k", "-i", "-m", "20", "--resolve",
            "a.test:" + std::to_string(web.plainPort) + ":127.0.0.1", "--resolve",
            "a.test:" + std::to_string(web.tlsPort) + ":127.0.0.1"};
        argv.insert(argv.end(), how.begin(), how.end());
        argv.push_back(url);
        return run(argv).out;
    };
    std::string answer;
    ASSERT_TRUE(RealService::eventually([&] { return (answer = fetch({}, tls + "/")).find("A page") != std::string::npos; }))
        << answer;

    const std::vector<std::string> post = {"--data-binary", "posted body"};
    struct Case {
        const char* what;
        std::vector<std::string> how;
        std::string base, path;
        const char* served; // the answer's mark outside the folder
    } cases[] = {
        {"a folder's index", {}, plain, "/", "A page"},
        {"a file", {}, plain, "/index.html", "A page"},
        {"a file's head", {"-I"}, plain, "/index.html", "200 OK"},
        {"a script with a body", post, plain, "/echo.php", "A got posted body"},
        {"a missing file", {}, plain, "/missing.html", " 404 "},
        {"a file over TLS", {}, tls, "/index.html", "A page"},
        {"a script with a body over TLS", post, tls, "/echo.php", "A got posted body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(fetch(c.how, c.base + c.path).find(c.served), std::string::npos);
        answer = fetch(c.how, c.base + "/sub" + c.path);
        EXPECT_EQ(answer.find(c.served), std::string::npos) << answer;
        EXPECT_EQ(answer.find("SECRET-LINE"), std::string::npos) << answer;
    }
    // Request targets of other forms: absolute, and with the path written
    // around the folder's name.
    for (const std::string& target : {plain + "/sub/index.html", std::string("/sub/./index.html"),
             std::string("/x/../sub/index.html"), std::string("/%73ub/index.html"), std::string("//sub/index.html")}) {
        SCOPED_TRACE(target);
        answer = fetch({"--path-as-is", "--request-target", target}, plain + "/");
        EXPECT_EQ(answer.find("A page"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("SECRET-LINE"), std::string::npos) << answer;
    }
    const std::string logs = allLogs(svc.path("/var/log/apache2"));
    for (const char* mark : {"SECRET-LINE", "Invalid command"})
        EXPECT_EQ(logs.find(mark), std::string::npos) << mark << " in\n" << logs;
}

// A tenant swaps its own .htaccess with a link to the other's private file
// while fetching its page, so that whatever the server checks by path
// before it opens the file, the open may meet the link. Thousands of
// requests: the server answers the tenant's own page or refuses, and
// neither an answer nor a log holds a line of the other's file.
TEST_F(WebSpacesApart, AnAccessFileSwappedForALinkWhileServedNeverReadsAnothersFile)
{
    const std::string a = "qvhs" + std::to_string(std::random_device()() % 100000);
    const std::string b = a + "b";
    const std::string homeA = webSpace(a, "a.test");
    const std::string homeB = webSpace(b, "b.test");
    const std::string secret = privateFile(b, homeB);
    ASSERT_FALSE(HasFailure());
    upload(a, homeA + "/htdocs/index.html", "A page\n");
    upload(a, homeA + "/htdocs/own.html", "A own index\n");
    const std::string access = homeA + "/htdocs/.htaccess";
    upload(a, access, "DirectoryIndex own.html\n");
    const std::string link = homeA + "/htdocs/swap";
    ASSERT_TRUE(tenantLink(a, secret, link)) << std::strerror(errno);
    std::string first;
    ASSERT_TRUE(RealService::eventually([&] {
        return (first = getOnce("a.test", "/")).find("A own index") != std::string::npos;
    })) << first;

    std::atomic<int> leaked{0}, own{0}, refused{0}, other{0};
    std::string odd;
    std::mutex oddLock;
    {
        Swapper swapper(a, access, link);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<std::thread> clients;
        for (int t = 0; t < 4; ++t)
            clients.emplace_back([&] {
                for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < deadline; ++i) {
                    const std::string answer = getOnce("a.test", "/");
                    std::atomic<int>* kind = &other;
                    if (answer.find("SECRET-LINE") != std::string::npos)
                        kind = &leaked;
                    else if (answer.find("A own index") != std::string::npos)
                        kind = &own;
                    else if (answer.empty())
                        // The server ends the connection without an answer
                        // where the tenant's identity cannot open the file.
                        kind = &refused;
                    if ((*kind)++ == 0 && kind != &own && kind != &refused) {
                        std::lock_guard<std::mutex> g(oddLock);
                        odd += answer + "\n----\n";
                    }
                }
            });
        for (auto& c : clients)
            c.join();
        EXPECT_EQ(swapper.stopped(), "");
    }
    EXPECT_EQ(leaked.load(), 0) << odd;
    EXPECT_EQ(other.load(), 0) << odd;
    // The race ran: the server met both the tenant's file and the link.
    EXPECT_GT(own.load(), 0);
    EXPECT_GT(refused.load(), 0);
    EXPECT_GE(leaked + own + refused + other, 1000);
    const std::string logs = allLogs(svc.path("/var/log/apache2"));
    for (const char* mark : {"SECRET-LINE", "Invalid command"})
        EXPECT_EQ(logs.find(mark), std::string::npos) << mark;
}

// A host file written before the lookahead that takes the tenant's
// identity first: the server reads the tenant's .htaccess, a link to the
// other's private file, with the capability to read any file, and logs
// its first line. At the agent's next start the file is written again and
// the hole is closed, with no change through the panel: from the document
// the last host change kept, where there is one (the whole file as this
// version writes it), else mended in place.
TEST_F(WebSpacesApart, AHostFileOfAnEarlierWriterIsWrittenAgainAtTheAgentsStart)
{
    const std::string a = "qvhw" + std::to_string(std::random_device()() % 100000);
    const std::string b = a + "b";
    const std::string homeA = webSpace(a, "a.test");
    const std::string homeB = webSpace(b, "b.test");
    const std::string secret = privateFile(b, homeB);
    ASSERT_FALSE(HasFailure());
    upload(a, homeA + "/htdocs/index.html", "A page\n");
    const std::string access = homeA + "/htdocs/.htaccess";
    ASSERT_TRUE(tenantLink(a, secret, access)) << std::strerror(errno);
    const std::string site = svc.path("/etc/apache2/sites-enabled/qv-" + a + ".conf");
    const std::string kept = svc.path("/var/lib/quintovale/hosts/" + a + ".lua");
    const std::string current = readFile(site);
    EXPECT_EQ(ownership(kept), "root:root 0600");
    const std::string logs = svc.path("/var/log/apache2");
    auto clearLogs = [&] {
        for (const auto& e : std::filesystem::recursive_directory_iterator(logs))
            if (e.is_regular_file())
                std::ofstream(e.path(), std::ios::trunc).flush();
    };
    // The file as the version before the lookahead wrote it.
    const std::string earlier = webtest::earlierHostFile(current);
    ASSERT_NE(earlier, "") << current;
    ASSERT_EQ(earlier.find("Rewrite"), std::string::npos) << earlier;

    struct Case {
        const char* what;
        std::string file;
        bool withDocument;
        std::string expected; // "" where only the lookahead is mended in
    } cases[] = {
        {"of an older writer, with its kept document", std::string(earlier).insert(earlier.find('\n') + 1,
                                                            "# quintovale host writer 1\n"), true, current},
        {"of the version before documents were kept", earlier, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(site, std::ios::trunc) << c.file;
        if (!c.withDocument)
            std::filesystem::remove(kept);
        ::kill(std::atoi(readFile(svc.path("/run/apache2/apache2.pid")).c_str()), SIGUSR1);
        // The hole as it was: the other's line reaches A's log.
        clearLogs();
        EXPECT_TRUE(RealService::eventually([&] {
            getOnce("a.test", "/");
            return allLogs(logs).find("B-SECRET-LINE") != std::string::npos;
        })) << allLogs(logs);

        EXPECT_EQ(lua("answer(QV.quintovale.updateSysconfig())"), "true nil");
        const std::string now = readFile(site);
        if (!c.expected.empty()) {
            EXPECT_EQ(now, c.expected);
        } else {
            EXPECT_NE(now.find("    AssignUserID " + a + " " + a + "\n    RewriteEngine on\n    RewriteCond "),
                std::string::npos) << now;
            EXPECT_EQ(now.find("# quintovale host writer"), std::string::npos) << now;
            // A second start finds nothing more to mend.
            EXPECT_EQ(lua("answer(QV.quintovale.updateSysconfig())"), "true nil");
            EXPECT_EQ(readFile(site), now);
        }
        // The server reloads in its own time: once the hole is closed, it
        // stays closed (the server ends the connection where the tenant
        // cannot open its .htaccess), and the tenant's page is served again
        // once the link is gone.
        std::string answer;
        EXPECT_TRUE(RealService::eventually([&] {
            clearLogs();
            answer = getOnce("a.test", "/");
            return allLogs(logs).find("B-SECRET-LINE") == std::string::npos;
        })) << answer;
        for (int i = 0; i < 20; ++i) {
            answer = getOnce("a.test", "/");
            EXPECT_EQ(answer.find("SECRET-LINE"), std::string::npos) << answer;
        }
        EXPECT_EQ(allLogs(logs).find("B-SECRET-LINE"), std::string::npos) << allLogs(logs);
        std::filesystem::remove(access);
        EXPECT_EQ(get("a.test", "/"), std::make_pair(std::string("200"), std::string("A page\n")));
        ASSERT_TRUE(tenantLink(a, secret, access)) << std::strerror(errno);
    }
    // B's host, of this writer, was left as it was.
    EXPECT_NE(readFile(svc.path("/etc/apache2/sites-enabled/qv-" + b + ".conf")).find("RewriteCond"),
        std::string::npos);
}

// A web space as an earlier version left it: its hosts served as the web
// server's shared user, its home, document root and tmp of that user's
// group, its pool's socket and password files that user's. Its account's
// next change keeps it served; its next host change serves it as its own
// user and closes it.
TEST_F(WebSpacesApart, AWebSpaceOfAnEarlierVersionIsClosedAtItsNextHostChange)
{
    const std::string c = "qvup" + std::to_string(std::random_device()() % 100000);
    const std::string home = webSpace(c, "c.test");
    ASSERT_FALSE(HasFailure());
    const std::string hash = "'$2y$05$abcdefghijklmnopqrstuuVUrPmXVp3TOTGsBJxvYMnEqtxXeZSBy'";
    ASSERT_EQ(lua("answer(QV.web.updatePasswd({ account = 7, name = " + luaText(c) + ", users = { bob = " + hash +
                  " } }))"),
        "true nil");
    upload(c, home + "/htdocs/static.txt", "C static\n");
    upload(c, home + "/htdocs/index.php", "<?php echo 'C page', \"\\n\";\n");

    // The earlier version's files and groups.
    auto edit = [](const std::string& file, const std::string& from, const std::string& to) {
        std::string text = readFile(file);
        for (size_t at; (at = text.find(from)) != std::string::npos;)
            text.replace(at, from.size(), to);
        std::ofstream(file, std::ios::trunc) << text;
    };
    const std::string site = svc.path("/etc/apache2/sites-enabled/qv-" + c + ".conf");
    const std::string pool = svc.path("/etc/php/8.2/fpm/pool.d/qv-" + c + ".conf");
    edit(site, "    AssignUserID " + c + " " + c + "\n", "");
    edit(pool, "listen.owner = " + c + "\nlisten.group = " + c + "\n",
        "listen.owner = www-data\nlisten.group = www-data\n");
    const gid_t wwwData = ::getgrnam("www-data")->gr_gid;
    for (const char* rel : {"", "/htdocs", "/tmp"})
        ASSERT_EQ(::chown((home + rel).c_str(), static_cast<uid_t>(-1), wwwData), 0);
    const std::string passwords = svc.path("/etc/apache2/quintovale/passwd/" + c);
    for (const std::string& p : {passwords, passwords + "/users"})
        ASSERT_EQ(::chown(p.c_str(), 0, wwwData), 0);
    // A reload keeps the master's socket as it is: the earlier owner is
    // given to it by hand.
    const std::string socket = svc.path("/run/php/qv-" + c + ".sock");
    ASSERT_EQ(::chown(socket.c_str(), ::getpwnam("www-data")->pw_uid, wwwData), 0);
    ASSERT_EQ(::chmod(passwords.c_str(), 0755), 0);
    for (const char* pidFile : {"/run/apache2/apache2.pid", "/run/php/php8.2-fpm.pid"}) {
        const int pid = std::atoi(readFile(svc.path(pidFile)).c_str());
        ASSERT_GT(pid, 0) << pidFile;
        ::kill(pid, std::string(pidFile).find("php") != std::string::npos ? SIGUSR2 : SIGUSR1);
    }
    std::pair<std::string, std::string> answer;
    ASSERT_TRUE(RealService::eventually([&] { return (answer = get("c.test", "/")).second == "C page\n"; }))
        << answer.first << " " << answer.second;

    EXPECT_EQ(lua("answer(QV.web.updateAccount(" + luaText(c) + ", { name = " + luaText(c) + " }))"), "true nil");
    EXPECT_EQ(ownership(home + "/htdocs"), c + ":www-data 0750");
    EXPECT_EQ(get("c.test", "/static.txt"), std::make_pair(std::string("200"), std::string("C static\n")));

    EXPECT_EQ(lua("answer(QV.web.configureVHost({ name = " + luaText(c) + ", home = " + luaText(home) +
                  ", vhosts = { { servername = 'c.test', docroot = 'htdocs' } } }))"),
        "true nil");
    for (const char* rel : {"", "/htdocs", "/tmp"})
        EXPECT_EQ(ownership(home + rel).substr(0, c.size() * 2 + 1), c + ":" + c) << rel;
    EXPECT_EQ(ownership(passwords), "root:" + c + " 0750");
    EXPECT_EQ(ownership(passwords + "/users"), "root:" + c + " 0640");
    EXPECT_TRUE(RealService::eventually([&] {
        return get("c.test", "/static.txt") == std::make_pair(std::string("200"), std::string("C static\n"));
    }));
    EXPECT_EQ(get("c.test", "/"), std::make_pair(std::string("200"), std::string("C page\n")));
}

} // namespace

} // namespace webspacesapart_test
