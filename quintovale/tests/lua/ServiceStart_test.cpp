// The mail, signing, name and FTP servers' configuration by the system's Lua
// scripts, run by qvlua as the agent's workers run them, while the daemon
// is stopped: the configuration starts it through the root's init script
// (which stands in for Debian's under a private root), and the daemon then
// answers its own client; a start that fails is the answer's failure.

#include "MailClients.h"
#include "ModuleScript.h"
#include "RealService.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace servicestart_test {

namespace {

using namespace testsupport;

// The first line a server sends on connecting to 127.0.0.1:port, empty
// when none comes within a few seconds.
std::string greeting(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string line;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        char c = 0;
        while (line.size() < 512 && ::recv(fd, &c, 1, 0) == 1 && c != '\n')
            line += c;
    }
    ::close(fd);
    return line;
}

// Whether something takes connections on 127.0.0.1:port.
bool listens(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

class ServiceStart : public ::testing::Test {
protected:
    ~ServiceStart() override
    {
        // What the init scripts started is no child of the test: ended by
        // its PID file (Postfix's by the service helper).
        for (const char* file :
            {"/run/dovecot/master.pid", "/run/named/named.pid", "/run/proftpd.pid", "/run/opendkim/opendkim.pid",
                "/run/mysqld/server.pid"}) {
            const int pid = std::atoi(readFile(svc.path(file)).c_str());
            if (pid > 0 && ::kill(pid, SIGTERM) == 0)
                RealService::eventually([pid] { return ::kill(pid, 0) != 0; });
        }
    }

    std::string lua(const std::string& settings, const std::string& body)
    {
        return moduletest::runModuleScript(svc.path("/test.lua"),
            "QV.quintovale.root = " + luaText(svc.root()) + "\n" + settings, body);
    }

    void initScript(const std::string& name, const std::string& start)
    {
        std::filesystem::create_directories(svc.path("/etc/init.d"));
        const std::string file = svc.path("/etc/init.d/" + name);
        std::ofstream(file, std::ios::trunc) << "#!/bin/sh\n[ \"$1\" = start ] || exit 3\n" << start << "\n";
        ::chmod(file.c_str(), 0755);
    }

    static bool runs(const std::string& pidFile)
    {
        const int pid = std::atoi(readFile(pidFile).c_str());
        return pid > 0 && ::kill(pid, 0) == 0;
    }

    RealService svc;
};

// One daemon: how the test brings it up and stops it again (the state a
// host is in when the daemon is installed but not running), its init
// script's start line, the Lua settings and configure call, and what its
// own client must see afterwards.
struct Daemon {
    std::string name;
    std::function<void()> stopped;
    std::string start;
    std::string settings;
    std::string configure;
    std::function<std::string()> probe;
    std::string expected;
};

TEST_F(ServiceStart, AStoppedDaemonIsStartedByItsConfigurationAndServes)
{
    const std::string r = svc.root();
    // Postfix and Dovecot as on a mail host: Dovecot's sockets lie in
    // Postfix's queue directory, and Postfix's SMTP service needs
    // Dovecot's authentication, so Dovecot comes first.
    svc.startPostfix();
    svc.prepareDovecot();
    const std::string mailPorts = "QV.quintovale.ports = " + svc.luaPorts() + "\n";
    svc.startNamed();
    const RealService::Named& ns = svc.named(0);
    const std::string ftpSettings = svc.proftpdLua();
    auto [pasvFrom, pasvTo] = svc.ftpPassivePorts();
    svc.startOpendkim(ns.port);
    auto made = run({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
        svc.path("/dkim.key")});
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string key = readFile(svc.path("/dkim.key"));

    const std::vector<Daemon> daemons = {
        {"dovecot", [] {}, "exec /usr/sbin/dovecot -c \"" + r + "/etc/dovecot/dovecot.conf\"", mailPorts,
            "answer(QV.popimap.configure({ server = 'dovecot', revision = 4, imapconn = -1, pop3conn = -1 }))",
            [&] { return greeting(svc.imapPort()).substr(0, 5); }, "* OK "},
        {"postfix",
            [&] {
                auto stop = run({"/usr/sbin/postfix", "-c", svc.path("/etc/postfix"), "stop"});
                ASSERT_EQ(stop.status, 0) << stop.out;
                ASSERT_TRUE(RealService::eventually([&] { return greeting(svc.smtpPort()).empty(); }));
            },
            "exec /usr/sbin/postfix -c \"" + r + "/etc/postfix\" start", mailPorts,
            // Without a certificate its answer notes the port it leaves out.
            "local ok, note = QV.smtp.configure({ server = 'postfix', revision = 3, ips = { '127.0.0.1' }, "
            "msgsize = 25, hideIp = false, antivirus = false, spamfilter = false, greylist = false, dkim = false, "
            "srs = false, dane = false, limit = false, subaddr = false, bccIn = false, bccOut = false }) "
            "answer(ok, not ok and note or nil)",
            [&] { return greeting(svc.smtpPort()).substr(0, 4); }, "220 "},
        {"named",
            [&] {
                auto stop = ns.rndc({"stop"});
                ASSERT_EQ(stop.status, 0) << stop.out;
                ASSERT_TRUE(RealService::eventually([&] { return !runs(svc.path("/run/named/named.pid")); }));
            },
            "exec /usr/sbin/named -u bind -c \"" + r + "/etc/bind/named.conf\" -L \"" + r +
                "/var/log/named/named.log\"",
            "QV.quintovale.ports = { [53] = " + std::to_string(ns.port) + ", [953] = " +
                std::to_string(ns.controlPort) + " }\n",
            "answer(QV.dns.configure({ revision = 2, interfaces = { '127.0.0.1' } }))",
            [&] {
                auto a = run({"/usr/bin/dig", "@127.0.0.1", "-p", std::to_string(ns.port), "+time=2", "+tries=1",
                    "version.bind", "CH", "TXT"});
                return a.out.find("status:") != std::string::npos ? std::string("answers") : a.out;
            },
            "answers"},
        {"proftpd", [] {},
            "exec " + RealService::proftpdPrefix() + "/usr/sbin/proftpd -c \"" + r + "/etc/proftpd/proftpd.conf\"",
            ftpSettings,
            "answer(QV.ftp.configure({ server = 'proftpd', revision = 1, maxconn = 20, maxipconn = 10, pasvfrom = " +
                std::to_string(pasvFrom) + ", pasvto = " + std::to_string(pasvTo) + " }))",
            [&] { return greeting(svc.ftpPort()).substr(0, 4); }, "220 "},
        // The signer behind Postfix's milter: a domain's key reaches it.
        {"opendkim",
            [&] {
                const int pid = std::atoi(readFile(svc.path("/run/opendkim/opendkim.pid")).c_str());
                ASSERT_GT(pid, 0);
                ::kill(pid, SIGTERM);
                ASSERT_TRUE(RealService::eventually([&] { return !listens(svc.milterPort()); }));
            },
            "exec /usr/sbin/opendkim -x \"" + r + "/etc/opendkim.conf\"", "",
            "answer(QV.dkim.addDomain('site.test', " + luaText(key) + ", 'sel1'))",
            // OpenDKIM writes its PID file before it binds its socket: a
            // start returns a moment before the signer takes connections.
            [&] {
                return RealService::eventually([&] { return listens(svc.milterPort()); })
                    ? std::string("takes connections")
                    : std::string("closed");
            },
            "takes connections"},
    };
    for (const Daemon& d : daemons) {
        SCOPED_TRACE(d.name);
        ASSERT_NO_FATAL_FAILURE(d.stopped());
        initScript(d.name, d.start);
        EXPECT_EQ(lua(d.settings, d.configure), "true nil");
        EXPECT_EQ(d.probe(), d.expected) << readFile(svc.path("/var/log/mail.log"));
    }
    // Each is reloaded, not started again, when it runs: a start would now
    // fail.
    for (const Daemon& d : daemons) {
        SCOPED_TRACE(d.name + " again");
        initScript(d.name, "echo 'started twice' >&2; exit 1");
        EXPECT_EQ(lua(d.settings, d.configure), "true nil");
        EXPECT_EQ(d.probe(), d.expected);
    }
}

// The host's database server that is not running is started before the
// agent connects to it (QV.db.start): its PID file is the one the files
// my.cnf includes name, as Debian's mariadb.conf.d does. A running server
// is left alone.
TEST_F(ServiceStart, ADatabaseServerThatIsNotRunningIsStartedBeforeTheAgentConnects)
{
    const std::string r = svc.root();
    for (const char* d : {"/var/lib/mysql", "/run/mysqld", "/var/log/mysql", "/etc/mysql/mariadb.conf.d"}) {
        std::filesystem::create_directories(svc.path(d));
        ::chmod(svc.path(d).c_str(), 0755);
    }
    // The bootstrap's temporary tables under the root too: in the machine's
    // shared /tmp one found its own temporary table gone ("Error on delete
    // of '/tmp/#sql-temptable-…'") while other tests ran.
    std::filesystem::create_directories(svc.path("/tmp/mysql"));
    for (const char* d : {"/var/lib/mysql", "/run/mysqld", "/var/log/mysql", "/tmp/mysql"})
        ASSERT_EQ(run({"/bin/chown", "mysql:mysql", svc.path(d)}).status, 0);
    auto installed = run({"/usr/bin/mariadb-install-db", "--no-defaults", "--user=mysql", "--datadir=" + r +
        "/var/lib/mysql", "--auth-root-authentication-method=socket", "--skip-test-db",
        "--tmpdir=" + svc.path("/tmp/mysql")});
    ASSERT_EQ(installed.status, 0) << installed.out;
    std::ofstream(svc.path("/etc/mysql/my.cnf"))
        << "[mysqld]\nsocket = /run/mysqld/mysqld.sock\n\n!includedir /etc/mysql/mariadb.conf.d/\n";
    std::ofstream(svc.path("/etc/mysql/mariadb.conf.d/50-server.cnf")) << "[mysqld]\npid-file = /run/mysqld/server.pid\n";
    initScript("mariadb", "/usr/sbin/mariadbd --no-defaults --user=mysql --datadir=\"" + r +
        "/var/lib/mysql\" --socket=\"" + r + "/run/mysqld/mysqld.sock\" --pid-file=\"" + r +
        "/run/mysqld/server.pid\" --skip-networking --log-error=\"" + r + "/var/log/mysql/error.log\" "
        "</dev/null >/dev/null 2>&1 &");
    auto alive = [&] {
        return run({"/usr/bin/mariadb-admin", "--no-defaults", "--socket=" + r + "/run/mysqld/mysqld.sock", "-uroot",
            "ping"}).out;
    };
    ASSERT_NE(alive(), "mysqld is alive\n");

    EXPECT_EQ(lua("", "answer(QV.db.start())"), "true nil") << readFile(svc.path("/var/log/mysql/error.log"));
    EXPECT_EQ(alive(), "mysqld is alive\n") << readFile(svc.path("/var/log/mysql/error.log"));
    const std::string pid = readFile(svc.path("/run/mysqld/server.pid"));

    initScript("mariadb", "echo 'started twice' >&2; exit 1");
    EXPECT_EQ(lua("", "answer(QV.db.start())"), "true nil");
    EXPECT_EQ(readFile(svc.path("/run/mysqld/server.pid")), pid);
    EXPECT_EQ(alive(), "mysqld is alive\n");
}

// A daemon whose start fails, or that ends at once, leaves the change
// failed with the reason; its checked configuration stays for the next
// start.
TEST_F(ServiceStart, AStartThatFailsOrLeavesNothingRunningIsTheAnswersFailure)
{
    svc.startPostfix();
    svc.prepareDovecot();
    const std::string settings = "QV.quintovale.ports = " + svc.luaPorts() + "\n";
    const std::string configure =
        "answer(QV.popimap.configure({ server = 'dovecot', revision = 4, imapconn = -1, pop3conn = -1 }))";

    initScript("dovecot", "echo 'Fatal: listen(127.0.0.1, 143) failed: Address already in use' >&2\nexit 89");
    const std::string failed = lua(settings, configure);
    EXPECT_EQ(failed.rfind("false dovecot is not running and did not start: Fatal: listen(127.0.0.1, 143)", 0), 0u)
        << failed;
    EXPECT_TRUE(std::filesystem::exists(svc.path("/etc/dovecot/local.conf")));

    initScript("dovecot", "exit 0");
    const std::string nothing = lua(settings, configure);
    EXPECT_EQ(nothing.rfind("false dovecot is not running: ", 0), 0u) << nothing;
    EXPECT_NE(nothing.find("left no running process in " + svc.path("/run/dovecot/master.pid")), std::string::npos)
        << nothing;
}

// A daemon names itself in its PID file before it has set up its signal
// handlers (Apache does, ahead of them): a reload signalled in that moment
// ended it, and a host change that came right after a start left nothing
// serving. The stand-in daemon sets up its handler a second after it wrote
// its PID file; a signal before that ends it. It is a Perl loop, not a
// shell's: a shell blocks every signal for a moment at each fork of its
// sleep, and a reload that looked then took the block for readiness.
TEST_F(ServiceStart, AReloadRightAfterAStartWaitsUntilTheDaemonHandlesItsSignal)
{
    struct Case {
        int signal;
        const char* name;
        const char* handler; // none: the process never handles it
    };
    for (const Case& c : {Case{SIGUSR1, "USR1", "USR1"}, Case{SIGHUP, "HUP", "HUP"}, Case{SIGUSR1, "none", nullptr}}) {
        SCOPED_TRACE(c.name);
        const std::string pidFile = svc.path(std::string("/run/qvdaemon-") + c.name + ".pid");
        const std::string got = svc.path(std::string("/run/qvdaemon-") + c.name + ".got");
        std::filesystem::create_directories(svc.path("/run"));
        std::filesystem::remove(got);
        const std::string script = std::string(c.handler
            ? "select(undef, undef, undef, 1); $SIG{" + std::string(c.handler) +
                "} = sub { open(my $f, '>>', $ARGV[0]) or die; print $f \"reloaded\\n\"; close($f) }; "
            : "") + "while (1) { select(undef, undef, undef, 0.05) }";
        // The PID file is written once the child runs the daemon: before
        // its exec it still has this program's signal state.
        int execed[2];
        ASSERT_EQ(::pipe2(execed, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::execl("/usr/bin/perl", "perl", "-e", script.c_str(), got.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(execed[1]);
        char none;
        while (::read(execed[0], &none, 1) < 0 && errno == EINTR) {
        }
        ::close(execed[0]);
        std::ofstream(pidFile) << pid << "\n";
        const std::string answer = lua("",
            "local conf = require('qvconf')\n" + std::string(c.handler ? "" : "conf.signalReadyWait = 1\n") +
                "answer(conf.signal(" + luaText(pidFile) + ", " + std::to_string(c.signal) + "))");
        if (c.handler) {
            EXPECT_EQ(answer, "true nil");
            EXPECT_TRUE(RealService::eventually([&] { return readFile(got) == "reloaded\n"; })) << readFile(got);
        } else {
            EXPECT_EQ(answer.rfind("false cannot reload the daemon of " + pidFile + ": process " +
                                       std::to_string(pid) + " has not set up its handler of signal 10",
                          0),
                0u)
                << answer;
        }
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the daemon ended: status " << status;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

} // namespace

} // namespace servicestart_test
