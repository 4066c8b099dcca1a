// The FTP functions of the system's Lua scripts, run by qvlua as the
// agent's workers run them, configure a real ProFTPD under a private root:
// a web space's virtual FTP account logs in with curl, uploads as the web
// space's user and stays in its home; TLS is offered or required as the
// settings say; a configuration the server's own check refuses leaves the
// last good one serving, and the answer says why.

#include "ModuleScript.h"
#include "RealService.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <cctype>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ftpconfig_test {

namespace {

using namespace testsupport;

class FtpConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        user = "qvftp" + std::to_string(::getpid() % 100000);
        home = svc.path("/var/www/" + user);
        login = user + "up";
        ASSERT_EQ(lua("answer(QV.web.addAccount(" + luaText(user) + ", nil, nil, nil, nil))"), "true " + home);
        ASSERT_EQ(lua("answer(QV.ftp.add(" + account(login, home + "/htdocs/upload", "Ftp pass: 1") + "))"),
            "true nil");
    }

    void TearDown() override
    {
        for (int i = 0; i < 100 && ::getpwnam(user.c_str()); ++i)
            run({"/usr/sbin/userdel", "-f", user});
        for (int i = 0; i < 100 && ::getgrnam(user.c_str()); ++i)
            run({"/usr/sbin/groupdel", user});
    }

    // Runs `body` after the main script with the root, the ports and the
    // server's programs set; the "RESULT" line the body printed.
    std::string lua(const std::string& body)
    {
        return moduletest::runModuleScript(
            svc.path("/test.lua"), std::string("QV.quintovale.root = ") + luaText(svc.root()) + "\n" + svc.proftpdLua(),
            body);
    }

    std::string account(const std::string& name, const std::string& path, const std::string& password)
    {
        return "{ cmd = 'create', name = " + luaText(name) + ", user = " + luaText(user) + ", group = " +
            luaText(user) + ", path = " + luaText(path) + ", password = " + luaText(password) + " }";
    }

    // The panel's QV.ftp.configure request, with Lua fields added.
    std::string settings(const std::string& extra = "")
    {
        auto [from, to] = svc.ftpPassivePorts();
        return "{ server = 'proftpd', revision = 1, maxconn = 20, maxipconn = 10, pasvfrom = " + std::to_string(from) +
            ", pasvto = " + std::to_string(to) + (extra.empty() ? "" : ", " + extra) + " }";
    }

    std::string configure(const std::string& extra = "")
    {
        return lua("answer(QV.ftp.configure(" + settings(extra) + "))");
    }

    std::string url(const std::string& path) { return "ftp://127.0.0.1:" + std::to_string(svc.ftpPort()) + path; }

    // curl as an FTP client of the account; its exit status and output.
    RunResult curl(std::vector<std::string> args, const std::string& password = "Ftp pass: 1")
    {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "30", "--user", login + ":" + password};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }

    std::string upload(const std::string& name, const std::string& text)
    {
        const std::string file = svc.path("/" + name);
        std::ofstream(file) << text;
        return file;
    }

    // A CA, and a certificate for 127.0.0.1 signed by it through an
    // intermediate, all made with openssl: {key, certificate, chain, CA}.
    struct Pki {
        std::string key, crt, chain, ca, caFile;
    };
    Pki pki(const std::string& tag, bool rsaLeaf = false)
    {
        const std::string d = svc.path("/pki-" + tag);
        std::filesystem::create_directories(d);
        auto ossl = [](std::vector<std::string> args) {
            args.insert(args.begin(), "/usr/bin/openssl");
            auto r = run(args);
            EXPECT_EQ(r.status, 0) << r.out;
        };
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
        const std::vector<std::string> rsa = {"-newkey", "rsa:2048", "-nodes"};
        auto req = [&](const std::string& name, const std::string& cn) {
            std::vector<std::string> a = {"req", "-new"};
            const auto& kind = rsaLeaf && name == "leaf" ? rsa : ec;
            a.insert(a.end(), kind.begin(), kind.end());
            a.insert(a.end(),
                {"-keyout", d + "/" + name + ".key", "-out", d + "/" + name + ".csr", "-subj", "/CN=" + cn});
            ossl(a);
        };
        std::ofstream(d + "/ca.ext") << "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
        std::ofstream(d + "/leaf.ext") << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
        req("ca", "Test CA " + tag);
        ossl({"x509", "-req", "-in", d + "/ca.csr", "-key", d + "/ca.key", "-days", "2", "-extfile", d + "/ca.ext",
            "-out", d + "/ca.crt"});
        req("mid", "Test intermediate " + tag);
        ossl({"x509", "-req", "-in", d + "/mid.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key", "-days", "2",
            "-extfile", d + "/ca.ext", "-out", d + "/mid.crt"});
        req("leaf", "127.0.0.1");
        ossl({"x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/mid.crt", "-CAkey", d + "/mid.key", "-days", "2",
            "-extfile", d + "/leaf.ext", "-out", d + "/leaf.crt"});
        return {readFile(d + "/leaf.key"), readFile(d + "/leaf.crt"), readFile(d + "/mid.crt"), readFile(d + "/ca.crt"),
            d + "/ca.crt"};
    }

    static std::string tls(const Pki& p, bool only)
    {
        return "ssl = true, sslonly = " + std::string(only ? "true" : "false") + ", sslreuse = true, ssl_key = " +
            luaText(p.key) + ", ssl_crt = " + luaText(p.crt) + ", ssl_ca = " + luaText(p.chain);
    }

    RealService svc;
    std::string user, home, login;
};

TEST_F(FtpConfig, AnAccountUploadsAsTheWebSpaceUserAndCannotLeaveItsHome)
{
    ASSERT_EQ(configure(), "true nil");
    svc.startProftpd();
    const std::string log = svc.path("/var/log/proftpd/proftpd.log");

    auto put = curl({"-T", upload("one.txt", "uploaded by ftp\n"), url("/one.txt")});
    ASSERT_EQ(put.status, 0) << put.out << readFile(log);
    const std::string stored = home + "/htdocs/upload/one.txt";
    EXPECT_EQ(readFile(stored), "uploaded by ftp\n");
    struct stat st {};
    ASSERT_EQ(::stat(stored.c_str(), &st), 0);
    passwd* pw = ::getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(st.st_gid, pw->pw_gid);
    // The password is kept as a SHA512-crypt hash.
    EXPECT_NE(readFile(svc.path("/etc/quintovale/ftpd.passwd")).find(login + ":$6$"), std::string::npos);

    // The web space's own files above the home, and the host's, stay out
    // of reach whichever way the client climbs: CWD .. one step at a time
    // (curl's default), one CWD with the whole path, or a path in RETR.
    std::ofstream(home + "/htdocs/secret.txt") << "not for the upload account\n";
    for (const char* method : {"multicwd", "singlecwd", "nocwd"}) {
        SCOPED_TRACE(method);
        for (const char* path : {"/../secret.txt", "/../../../../../../etc/hostname", "/%2e%2e/secret.txt"}) {
            SCOPED_TRACE(path);
            auto get = curl({"--path-as-is", "--ftp-method", method, url(path)});
            EXPECT_NE(get.status, 0) << get.out;
            EXPECT_EQ(get.out.find("not for the upload account"), std::string::npos);
        }
        // Listing the parent lists the home itself.
        auto list = curl({"--path-as-is", "--ftp-method", method, "--list-only", url("/../../")});
        EXPECT_EQ(list.status, 0) << list.out;
        EXPECT_NE(list.out.find("one.txt"), std::string::npos) << list.out;
        EXPECT_EQ(list.out.find("secret.txt"), std::string::npos) << list.out;
    }
    // An upload through .. lands in the home as well.
    ASSERT_EQ(curl({"--path-as-is", "-T", upload("two.txt", "two\n"), url("/../../two.txt")}).status, 0);
    EXPECT_TRUE(std::filesystem::exists(home + "/htdocs/upload/two.txt"));
    EXPECT_FALSE(std::filesystem::exists(home + "/htdocs/two.txt"));

    EXPECT_NE(curl({"--list-only", url("/")}, "wrong password").status, 0);
    // The host's own users are unknown to the server, root among them.
    auto root = run({"/usr/bin/curl", "-sS", "--max-time", "30", "--user", "root:x", "--list-only", url("/")});
    EXPECT_NE(root.status, 0);
}

TEST_F(FtpConfig, TlsIsOfferedOrRequiredAsTheSettingsSayAndARenewedCertificateIsServed)
{
    const Pki first = pki("first");
    ASSERT_EQ(configure(tls(first, true)), "true nil");
    svc.startProftpd();
    const std::string log = svc.path("/var/log/proftpd/proftpd.log");

    // The certificate is served with its chain: the client knows only the CA.
    auto secure =
        curl({"--ssl-reqd", "--cacert", first.caFile, "-T", upload("tls.txt", "over tls\n"), url("/tls.txt")});
    ASSERT_EQ(secure.status, 0) << secure.out << readFile(log) << readFile(svc.path("/var/log/proftpd/tls.log"));
    EXPECT_EQ(readFile(home + "/htdocs/upload/tls.txt"), "over tls\n");
    // TLS required: a login in the clear is refused.
    auto plain = curl({"--list-only", url("/")});
    EXPECT_NE(plain.status, 0) << plain.out;
    EXPECT_EQ(plain.out.find("tls.txt"), std::string::npos);

    // The key is root's alone.
    struct stat st {};
    ASSERT_EQ(::stat(svc.path("/etc/proftpd/quintovale/ssl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(svc.path("/etc/proftpd/quintovale/ssl/proftpd.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);

    // Offered, not required: both ways in.
    ASSERT_EQ(configure(tls(first, false)), "true nil");
    EXPECT_TRUE(RealService::eventually([&] { return curl({"--list-only", url("/")}).status == 0; }));
    EXPECT_EQ(curl({"--ssl-reqd", "--cacert", first.caFile, "--list-only", url("/")}).status, 0);

    // A renewed certificate of another CA, with a key of another kind,
    // replaces the first one.
    const Pki second = pki("second", true);
    ASSERT_EQ(lua("answer(QV.ftp.updateSSL({ server = 'proftpd', ssl = true, ssl_key = " + luaText(second.key) +
                  ", ssl_crt = " + luaText(second.crt) + ", ssl_ca = " + luaText(second.chain) + " }))"),
        "true nil");
    EXPECT_TRUE(RealService::eventually([&] {
        return curl({"--ssl-reqd", "--cacert", second.caFile, "--list-only", url("/")}).status == 0;
    })) << readFile(svc.path("/var/log/proftpd/tls.log"));
    EXPECT_NE(curl({"--ssl-reqd", "--cacert", first.caFile, "--list-only", url("/")}).status, 0);

    // TLS off again: a client that insists on it is refused.
    ASSERT_EQ(configure(), "true nil");
    EXPECT_TRUE(RealService::eventually([&] {
        return curl({"--ssl-reqd", "--cacert", second.caFile, "--list-only", url("/")}).status != 0;
    }));
    EXPECT_EQ(curl({"--list-only", url("/")}).status, 0);
}

TEST_F(FtpConfig, ARefusedConfigurationLeavesTheLastGoodOneServing)
{
    ASSERT_EQ(configure(), "true nil");
    svc.startProftpd();
    const std::string file = svc.path("/etc/proftpd/proftpd.conf");
    const std::string good = readFile(file);
    const Pki p = pki("bad");

    struct Case {
        const char* what;
        std::string request;
        const char* answer; // the start of the refusal's text
    };
    const std::string mismatch = "ssl = true, ssl_key = " + luaText(pki("other").key) + ", ssl_crt = " + luaText(p.crt);
    const std::vector<Case> cases = {
        {"key of another certificate", settings(mismatch), "false the certificate and key do not match"},
        {"certificate that is no PEM", settings("ssl = true, ssl_key = " + luaText(p.key) +
             ", ssl_crt = 'TLSEngine off\\nUser root'"), "false the certificate is not PEM"},
        {"another FTP server", "{ server = 'vsftpd', maxconn = 5 }", "false the FTP server vsftpd is not supported by this agent: it configures ProFTPD only"},
        {"no connection at all", settings("maxconn = 0"), "false maxconn is not a number"},
        {"a directive after the number", settings("maxipconn = '5\\nUser root'"), "false maxipconn is not a number"},
        {"a fraction", settings("maxconn = 2.5"), "false maxconn is not a number"},
        {"passive range backwards", "{ server = 'proftpd', pasvfrom = 40010, pasvto = 40000 }",
            "false the passive port range ends"},
        {"privileged passive port", "{ server = 'proftpd', pasvfrom = 21, pasvto = 40000 }",
            "false pasvfrom is not a number"},
        {"half a passive range", "{ server = 'proftpd', pasvfrom = 40000 }", "false the passive port range needs"},
        {"a switch as text", settings("ssl = 'yes'"), "false ssl is not a switch"},
        {"no request table", "'proftpd'", "false the request is not a table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = lua("answer(QV.ftp.configure(" + c.request + "))");
        EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
        EXPECT_EQ(readFile(file), good);
    }

    // What the server's own check refuses (here an administrator's broken
    // addition, which the scripts include) keeps the last good files, and
    // the answer carries the checker's text.
    std::ofstream(svc.path("/etc/proftpd/conf.d/broken.conf")) << "NoSuchDirective on\n";
    const std::string refused = configure("maxconn = 7");
    EXPECT_EQ(refused.rfind("false ", 0), 0u) << refused;
    EXPECT_NE(refused.find("NoSuchDirective"), std::string::npos) << refused;
    EXPECT_EQ(readFile(file), good);
    EXPECT_FALSE(std::filesystem::exists(file + ".qvnew"));
    EXPECT_FALSE(std::filesystem::exists(file + ".qvold"));

    // The server still serves on the last good configuration.
    EXPECT_EQ(curl({"-T", upload("still.txt", "still\n"), url("/still.txt")}).status, 0);
    EXPECT_TRUE(std::filesystem::exists(home + "/htdocs/upload/still.txt"));

    std::filesystem::remove(svc.path("/etc/proftpd/conf.d/broken.conf"));
    EXPECT_EQ(configure("maxconn = 7"), "true nil");
    EXPECT_NE(readFile(file).find("MaxInstances 7\n"), std::string::npos);
}

// The homes of FTP accounts are checked before anything is made or written:
// no line feed or colon that would add a line or a field to the user file,
// no way out of the web space, not even through a link its user made.
TEST_F(FtpConfig, HostileAccountsAreRefusedBeforeTheUserFileOrADirectoryChanges)
{
    const std::string users = svc.path("/etc/quintovale/ftpd.passwd");
    const std::string before = readFile(users);
    const std::string outside = svc.path("/outside");
    std::filesystem::create_directories(outside);
    std::filesystem::create_symlink(outside, home + "/htdocs/link");
    std::filesystem::create_directories(svc.path("/etc/cron.d"));
    std::filesystem::create_symlink(svc.path("/etc"), home + "/htdocs/etc");

    struct Case {
        const char* what;
        std::string request;
    };
    const std::vector<Case> cases = {
        {"line feed in the login", account(login + "\nroot::0:0::/:/bin/sh", home, "x")},
        {"colon in the login", account(login + ":0:0", home, "x")},
        {"dots in the login", account("../" + login, home, "x")},
        {"climbing out of the web space", account(login + "b", home + "/../", "x")},
        {"relative climb", account(login + "c", "htdocs/../../x", "x")},
        {"colon in the home", account(login + "d", home + "/a:0:0", "x")},
        {"line feed in the home", account(login + "e", home + "/a\nb", "x")},
        {"line feed in the password", account(login + "f", home, "pass\nnext:line")},
        {"a directory through the user's link", account(login + "g", home + "/htdocs/link/new", "x")},
        {"an existing directory through the user's link", account(login + "h", home + "/htdocs/etc/cron.d", "x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = lua("answer(QV.ftp.add(" + c.request + "))");
        EXPECT_EQ(answer.rfind("false ", 0), 0u) << answer;
        EXPECT_EQ(readFile(users), before);
    }
    EXPECT_FALSE(std::filesystem::exists(outside + "/new"));
    struct stat st {};
    ASSERT_EQ(::stat(svc.path("/etc/cron.d").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "a directory outside the web space was given to its user";

    // A home that does not exist yet is made by the web space's user.
    std::string change = account(login, "htdocs/new/deeper", "Ftp pass: 2");
    change.replace(change.find("cmd = 'create'"), 14, "cmd = 'update'");
    ASSERT_EQ(lua("answer(QV.ftp.update(" + change + "))"), "true nil");
    ASSERT_EQ(::stat((home + "/htdocs/new/deeper").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getpwnam(user.c_str())->pw_uid);
}

// One FTP control connection, spoken to line by line.
class Control {
public:
    explicit Control(int port)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{30, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot connect to the FTP server");
    }
    ~Control() { ::close(_fd); }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // The server's reply: its last line ("230 ...").
    std::string reply()
    {
        for (;;) {
            auto end = _buffer.find("\r\n");
            if (end != std::string::npos) {
                std::string line = _buffer.substr(0, end);
                _buffer.erase(0, end + 2);
                if (line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) && line[3] == ' ')
                    return line;
                continue;
            }
            char chunk[512];
            ssize_t n = ::recv(_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return "(closed) " + _buffer;
            _buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    std::string command(const std::string& line)
    {
        const std::string out = line + "\r\n";
        if (::send(_fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
            return "(not sent)";
        return reply();
    }

private:
    int _fd = -1;
    std::string _buffer;
};

// The panel's connection limit per client address holds: the sessions
// above it are turned away at their login.
TEST_F(FtpConfig, TheConnectionLimitPerAddressHolds)
{
    ASSERT_EQ(configure("maxipconn = 2"), "true nil");
    svc.startProftpd();
    std::vector<std::unique_ptr<Control>> sessions;
    auto login = [&] {
        sessions.push_back(std::make_unique<Control>(svc.ftpPort()));
        Control& c = *sessions.back();
        EXPECT_EQ(c.reply().substr(0, 4), "220 ");
        c.command("USER " + this->login);
        return c.command("PASS Ftp pass: 1");
    };
    EXPECT_EQ(login().substr(0, 4), "230 ");
    EXPECT_EQ(login().substr(0, 4), "230 ");
    const std::string third = login();
    EXPECT_EQ(third.substr(0, 4), "530 ") << third;
    EXPECT_NE(third.find("Too many connections"), std::string::npos) << third;
    // Once one session ends, there is room again.
    sessions.front()->command("QUIT");
    sessions.erase(sessions.begin());
    EXPECT_TRUE(RealService::eventually([&] { return login().substr(0, 4) == "230 "; }));
}

// The PID file of a stopped server may name another program by now: it
// gets no signal, and the new configuration waits for the server's start.
TEST_F(FtpConfig, APidFileLeftBehindSignalsNoOtherProgram)
{
    pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::execl("/bin/sleep", "sleep", "60", nullptr);
        ::_exit(127);
    }
    std::filesystem::create_directories(svc.path("/run"));
    std::ofstream(svc.path("/run/proftpd.pid")) << other << "\n";
    EXPECT_EQ(configure(), "true nil");
    int status = 0;
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the other program got the reload signal";
    ::kill(other, SIGKILL);
    ::waitpid(other, &status, 0);

    // The server then starts on that configuration.
    svc.startProftpd();
    EXPECT_EQ(curl({"--list-only", url("/")}).status, 0);
}

TEST_F(FtpConfig, TheServerIsReportedWithItsVersionAndUnit)
{
    const std::string answer = lua("local d = QV.ftp.detect() answer(#d, d[1] and (d[1].type .. ' ' .. "
                                   "tostring(d[1].binversion) .. ' ' .. d[1].units.proftpd .. ' ' .. d[1].config))");
    EXPECT_EQ(answer, "1 proftpd 1.3.8 proftpd.service " + svc.path("/etc/proftpd/proftpd.conf"));
}

} // namespace

} // namespace ftpconfig_test
