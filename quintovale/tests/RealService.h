#pragma once

// Debian's daemons for the tests that configure real services: started
// without systemd, as children of the test, on a free loopback port, with
// every file under one private root directory laid out as on a managed
// server (<root>/etc/apache2, <root>/etc/php/8.2/fpm, <root>/run, ...), so
// that the system's Lua scripts, pointed at the same root, configure them
// as they would the host's own. Each start waits until the daemon answers;
// the destructor stops what was started.

#include "TestSupport.h"
#include "StockPackage.h"
#include "TestUser.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

inline std::string luaText(const std::string& s);

class RealService {
public:
    // Deadlines that hold on a loaded machine: the wait ends at the first
    // answer, long before them when the machine is quiet.
    static constexpr std::chrono::seconds kStartDeadline{60};

    RealService() : _dir("qvreal")
    {
        ++liveInThisThread();
        // The daemons' users (www-data, the web space's user) walk the tree.
        ::chmod(_dir.path().c_str(), 0755);
        for (const char* d : {"/etc/apache2/sites-enabled", "/etc/apache2/conf-enabled", "/etc/php/8.2/fpm/pool.d",
                 "/run/apache2", "/run/php", "/var/log/apache2", "/var/log/php", "/var/spool/cron/crontabs",
                 "/home"})
            std::filesystem::create_directories(_dir.path() + d);
        for (const char* d : {"/etc", "/etc/apache2", "/run", "/var", "/var/log", "/home"})
            ::chmod((_dir.path() + d).c_str(), 0755);
    }

    ~RealService()
    {
        for (auto& n : _named)
            stop(n.pid);
        stop(_opendkim);
        stop(_pebble);
        stop(_challtestsrv);
        stop(_sshd);
        for (auto& f : _ftps)
            stop(f.pid);
        stop(_proftpd);
        stopStock();
        stop(_apache);
        stop(_fpm);
        stop(_cron);
        for (pid_t& p : _programs)
            stop(p);
        stop(_policyd);
        stop(_dovecot);
        if (_postfix > 0) {
            // The master daemon leads a session of its own: it is asked by
            // its PID file, and the script that waits for it ends with it.
            int master = std::atoi(testsupport::readFile(path("/var/spool/postfix/pid/master.pid")).c_str());
            if (master > 0)
                ::kill(master, SIGTERM);
            stop(_postfix);
        }
        // smtp-sink leaves the process group it was started in, and keeps
        // nothing worth a graceful stop.
        for (pid_t& sink : _smtpSinks) {
            if (sink > 0) {
                ::kill(sink, SIGKILL);
                ::waitpid(sink, nullptr, 0);
            }
            sink = -1;
        }
        // Users made for the test's contracts have their homes here.
        removeUsersHomedUnder(root());
        // The thread's private mounts (trust directories, overlays) name
        // this root's files, which go with it: the next case run by this
        // thread starts from the machine's mounts again.
        if (_madeOn == std::this_thread::get_id() && --liveInThisThread() == 0)
            leavePrivateMountsInThisThread();
    }

    RealService(const RealService&) = delete;
    RealService& operator=(const RealService&) = delete;

    const std::string& root() const { return _dir.path(); }
    std::string path(const std::string& abs) const { return _dir.path() + abs; }
    int httpPort() const { return _port; }

    // Apache with the modules a web space needs, listening on one free
    // loopback port; every virtual host comes from sites-enabled.
    void startApache()
    {
        _port = testsupport::freePort();
        const std::string r = root();
        std::ofstream(path("/etc/apache2/apache2.conf"))
            << "ServerRoot \"" << r << "/etc/apache2\"\n"
            << "ServerName localhost\n"
            << "PidFile \"" << r << "/run/apache2/apache2.pid\"\n"
            << "Mutex file:" << r << "/run/apache2 default\n"
            << "DefaultRuntimeDir \"" << r << "/run/apache2\"\n"
            << "ErrorLog \"" << r << "/var/log/apache2/error.log\"\n"
            << "LogLevel warn\n"
            << "User www-data\nGroup www-data\n"
            << "Listen 127.0.0.1:" << _port << "\n"
            << modules()
            << "TypesConfig /etc/mime.types\n"
            << "DirectoryIndex index.php index.html\n"
            << "<Directory />\n    AllowOverride None\n    Require all denied\n</Directory>\n"
            << "IncludeOptional ports.conf\n"
            << "IncludeOptional conf-enabled/*.conf\n"
            << "IncludeOptional sites-enabled/*.conf\n";
        _apache = spawn({"/usr/sbin/apache2", "-f", path("/etc/apache2/apache2.conf"), "-D", "FOREGROUND"});
        waitUntil("apache2", _apache, [this] { return connects(_port); }, path("/var/log/apache2/error.log"));
    }

    // Debian's own Apache configuration, taken from the package's
    // /etc/apache2 and relocated under this root: envvars names the root's
    // run, lock and log directories and ports.conf listens on loopback at
    // `plainPort` and `tlsPort`. The modules, configurations and site
    // enabled are those the package's postinst enables on a fresh install
    // (the few a web space needs that Debian leaves off stay off: enabling
    // them is the agent's work).
    // Nothing is started: the root's init script, which the agent runs for
    // a web server that is not running, starts Apache from this
    // configuration as apache2ctl does, and stopStock() ends it.
    void stockApache(int plainPort, int tlsPort)
    {
        _port = plainPort;
        const std::string r = root();
        const std::string package = stockpackage::unpacked("apache2");
        copyTree(package + "/etc/apache2", path("/etc/apache2"));
        // mpm-itk, which serves a web space as its own user, is a package
        // of its own: its module's file beside the others, not enabled.
        copyTree(stockpackage::unpacked("libapache2-mpm-itk") + "/etc/apache2", path("/etc/apache2"));
        enableApacheDefaults(testsupport::readFile(package + "/DEBIAN/postinst"));
        // The web spaces' MPM comes in a package of its own that adds its
        // module file to mods-available; its postinst, which switches the
        // MPM, is left to the agent.
        copyTree(stockpackage::unpacked("libapache2-mpm-itk") + "/etc/apache2", path("/etc/apache2"));
        relocate(path("/etc/apache2/envvars"), {{"/var/run/apache2", r + "/run/apache2"},
            {"/var/lock/apache2", r + "/run/lock/apache2"}, {"/var/log/apache2", r + "/var/log/apache2"}});
        relocate(path("/etc/apache2/ports.conf"),
            {{"Listen 80\n", "Listen 127.0.0.1:" + std::to_string(plainPort) + "\n"},
                {"Listen 443\n", "Listen 127.0.0.1:" + std::to_string(tlsPort) + "\n"}});
        std::filesystem::create_directories(path("/run/lock/apache2"));
        initScript("apache2", ". \"" + r + "/etc/apache2/envvars\" && exec /usr/sbin/apache2 -d \"" + r +
            "/etc/apache2\" -k start", path("/run/apache2/apache2.pid"));
        _stock.push_back(path("/run/apache2/apache2.pid"));
    }

    // Debian's own PHP-FPM configuration (the master's file, php.ini and
    // the package's pool) relocated under this root, its PID file, log and
    // sockets there; started by the root's init script as stockApache's.
    void stockPhpFpm()
    {
        const std::string r = root();
        const std::string fpm = "/etc/php/8.2/fpm";
        const std::string package = stockpackage::unpacked("php8.2-fpm");
        for (const char* f : {"/php-fpm.conf", "/pool.d/www.conf"})
            std::filesystem::copy_file(package + fpm + f, path(fpm + f),
                std::filesystem::copy_options::overwrite_existing);
        // The postinst installs php.ini from the production template that
        // php8.2-common keeps in /usr/lib.
        std::filesystem::copy_file("/usr/lib/php/8.2/php.ini-production", path(fpm + "/php.ini"),
            std::filesystem::copy_options::overwrite_existing);
        relocate(path(fpm + "/php-fpm.conf"), {{"/run/php/php8.2-fpm.pid", r + "/run/php/php8.2-fpm.pid"},
            {"/var/log/php8.2-fpm.log", r + "/var/log/php/php8.2-fpm.log"},
            {"include=/etc/php/8.2/fpm/pool.d/", "include=" + r + "/etc/php/8.2/fpm/pool.d/"}});
        relocate(path(fpm + "/pool.d/www.conf"), {{"/run/php/php8.2-fpm.sock", r + "/run/php/php8.2-fpm.sock"}});
        initScript("php8.2-fpm", "exec /usr/sbin/php-fpm8.2 --fpm-config \"" + r + fpm + "/php-fpm.conf\" -c \"" + r +
            fpm + "/php.ini\"", path("/run/php/php8.2-fpm.pid"));
        _stock.push_back(path("/run/php/php8.2-fpm.pid"));
    }

    // Starts the stock Apache as the agent does for a web server that is
    // not running (the root's init script), for a test that has no agent
    // to do it, and waits until its plain port answers.
    void startStockApache()
    {
        auto r = testsupport::run({path("/etc/init.d/apache2"), "start"});
        if (r.status != 0)
            throw std::runtime_error("apache2 did not start: " + r.out +
                testsupport::readFile(path("/var/log/apache2/error.log")));
        if (!eventually([this] { return connects(_port); }))
            throw std::runtime_error("apache2 did not answer in time: " +
                testsupport::readFile(path("/var/log/apache2/error.log")));
    }

    // Ends the daemons the agent started from stockApache's and
    // stockPhpFpm's configuration (by their PID files) and waits until they
    // are gone: a web space's user cannot be removed while its pool runs.
    // A daemon whose PID file was lost (a case that failed midway, a
    // second master) is found by the root's files on its command line, so
    // that none stays on the host.
    void stopStock()
    {
        for (const std::string& file : _stock) {
            const int pid = std::atoi(testsupport::readFile(file).c_str());
            if (pid > 0 && ::kill(pid, SIGTERM) == 0)
                eventually([pid] { return ::kill(pid, 0) != 0; });
        }
        if (!_stock.empty()) {
            for (pid_t pid : daemonsOfRoot())
                ::kill(pid, SIGTERM);
            if (!eventually([this] { return daemonsOfRoot().empty(); }, std::chrono::seconds(10)))
                for (pid_t pid : daemonsOfRoot())
                    ::kill(pid, SIGKILL);
        }
        _stock.clear();
    }

    // The stock daemons and their workers: their command lines name a file
    // of the root's /etc.
    std::vector<pid_t> daemonsOfRoot() const { return testsupport::processesNaming(root() + "/etc/"); }

    // The PHP-FPM master with one pool of its own (it refuses to start
    // without any); the web spaces' pools come from pool.d.
    void startPhpFpm()
    {
        const std::string r = root();
        std::ofstream(path("/etc/php/8.2/fpm/php-fpm.conf"))
            << "[global]\n"
            << "pid = " << r << "/run/php/php8.2-fpm.pid\n"
            << "error_log = " << r << "/var/log/php/php8.2-fpm.log\n"
            << "daemonize = no\n"
            << "include = " << r << "/etc/php/8.2/fpm/pool.d/*.conf\n";
        std::ofstream(path("/etc/php/8.2/fpm/pool.d/base.conf"))
            << "[base]\nuser = www-data\ngroup = www-data\n"
            << "listen = " << r << "/run/php/base.sock\n"
            << "pm = ondemand\npm.max_children = 1\n";
        _fpm = spawn({"/usr/sbin/php-fpm8.2", "-F", "-y", path("/etc/php/8.2/fpm/php-fpm.conf")});
        waitUntil("php-fpm8.2", _fpm, [this] { return connectsUnix(path("/run/php/base.sock")); },
            path("/var/log/php/php8.2-fpm.log"));
    }

    // Debian's cron reads only the fixed spool /var/spool/cron/crontabs, the
    // system crontabs and its pid file under /run: it runs in a mount
    // namespace of its own where the private root's spool is bound over the
    // spool, empty system crontabs over the host's, and a fresh /run holds
    // its pid file, so that it runs only the crontabs the test's scripts
    // wrote and never meets the host's cron. It wakes at each minute.
    void startCron()
    {
        std::filesystem::create_directories(path("/etc/cron.d"));
        std::ofstream(path("/etc/crontab")) << "";
        const std::string script = "mount --make-rprivate / && mount --bind " + path("/var/spool/cron/crontabs") +
            " /var/spool/cron/crontabs && mount --bind " + path("/etc/cron.d") + " /etc/cron.d && mount --bind " +
            path("/etc/crontab") + " /etc/crontab && mount -t tmpfs -o mode=0755 qvcron /run && exec /usr/sbin/cron -f";
        _cron = spawn({"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c", script});
        waitUntil("cron", _cron, [this] {
            return testsupport::readFile("/proc/" + std::to_string(_cron) + "/comm") == "cron\n";
        }, "/dev/null");
    }

    // Postfix and Dovecot listen on every address of their host instead of
    // loopback alone, and the stock named as its package has it (set
    // before startPostfix, prepareDovecot and stockNamed): for a host of a
    // network namespace of its own, whose clients come over its link. The
    // mail daemons' ports stay the free ones.
    void listenOnEveryAddress() { _everyAddress = true; }

    // Postfix with its own configuration directory, queue and data under
    // the root, one SMTP listener on a free loopback port and its log in
    // <root>/var/log/mail.log. Mail for any domain the Lua scripts did not
    // make local is refused, never sent on: nothing leaves the machine.
    // Started in the foreground (start-fg) so that it ends with the test.
    void startPostfix()
    {
        _smtpPort = testsupport::freePort();
        const std::string r = root();
        for (const char* d : {"/etc/postfix", "/var/spool/postfix", "/var/lib/postfix", "/var/log"})
            std::filesystem::create_directories(path(d));
        for (const char* d : {"/var/spool", "/var/lib", "/var/log"})
            ::chmod(path(d).c_str(), 0755);
        std::ofstream(path("/etc/postfix/main.cf"))
            << "compatibility_level = 3.6\n"
            << "queue_directory = " << r << "/var/spool/postfix\n"
            << "data_directory = " << r << "/var/lib/postfix\n"
            << "meta_directory = /etc/postfix\n"
            << "mail_owner = postfix\nsetgid_group = postdrop\n"
            << "myhostname = mx.qvtest.example\nmydomain = qvtest.example\nmydestination =\n"
            << "inet_interfaces = " << (_everyAddress ? "all" : "127.0.0.1") << "\ninet_protocols = ipv4\n"
            << "maillog_file = " << r << "/var/log/mail.log\nmaillog_file_prefixes = " << r << "\n"
            << "alias_maps =\nalias_database =\nbiff = no\nsmtputf8_enable = no\n"
            << "local_transport = error:no local delivery in the tests\n"
            << "default_transport = error:no mail leaves the tests\n"
            << "relay_transport = error:no mail leaves the tests\n";
        std::ofstream(path("/etc/postfix/master.cf"))
            << masterCf((_everyAddress ? "" : "127.0.0.1:") + std::to_string(_smtpPort));
        // Postfix keeps its lock and caches where only its own user writes.
        testsupport::run({"/bin/chown", "postfix", path("/var/lib/postfix")});
        auto check = testsupport::run({"/usr/sbin/postfix", "-c", path("/etc/postfix"), "check"});
        if (check.status != 0)
            throw std::runtime_error("postfix check: " + check.out);
        _postfix = spawn({"/usr/sbin/postfix", "-c", path("/etc/postfix"), "start-fg"});
        waitUntil("postfix", _postfix, [this] { return connects(_smtpPort); }, path("/var/log/mail.log"));
    }

    // What a main.cf of a stock Postfix holds: none at all, as Debian's
    // package leaves it when installed with "No configuration" (the way
    // scripts/install-deps.sh installs it), or an empty file.
    enum class StockMainCf { Missing, Empty };
    friend void PrintTo(StockMainCf mainCf, std::ostream* out)
    {
        *out << (mainCf == StockMainCf::Missing ? "no main.cf" : "an empty main.cf");
    }

    // Postfix as its package leaves it, under this root: the package's
    // /etc/postfix, the master.cf and dynamicmaps.cf its postinst makes (the
    // SMTP service moved to a free loopback port), its queue and data
    // directories, and `mainCf`. Nothing is started: the root's init
    // script, which the agent runs for a Postfix that is not running,
    // starts it from this directory, and stopStock() ends it.
    void stockPostfix(StockMainCf mainCf)
    {
        _smtpPort = testsupport::freePort();
        const std::string conf = path("/etc/postfix");
        copyTree(stockpackage::unpacked("postfix") + "/etc/postfix", conf);
        std::ofstream(conf + "/master.cf") << masterCf("127.0.0.1:" + std::to_string(_smtpPort));
        for (const std::string proto : {"master.cf", "main.cf"})
            std::filesystem::copy_file("/usr/share/postfix/" + proto + ".dist", conf + "/" + proto + ".proto",
                                       std::filesystem::copy_options::overwrite_existing);
        // The postinst keeps the comments of Debian's list and the rows
        // whose map library is installed.
        std::ifstream maps("/usr/share/postfix/dynamicmaps.cf");
        std::ofstream kept(conf + "/dynamicmaps.cf");
        for (std::string line; std::getline(maps, line);) {
            const std::string dict = line.substr(0, line.find_first_of(" \t"));
            if (line.starts_with("#") || std::filesystem::exists("/usr/lib/postfix/postfix-" + dict + ".so"))
                kept << line << "\n";
        }
        if (mainCf == StockMainCf::Empty)
            std::ofstream(conf + "/main.cf");
        for (const char* d : {"/var/spool/postfix", "/var/lib/postfix"})
            std::filesystem::create_directories(path(d));
        for (const char* d : {"/var/spool", "/var/lib"})
            ::chmod(path(d).c_str(), 0755);
        testsupport::run({"/bin/chown", "postfix:postfix", path("/var/lib/postfix")});
        // A configuration whose queue lies outside this root would run a
        // Postfix on the host's own queue: the script refuses to start it.
        initScript("postfix", "q=$(/usr/sbin/postconf -c '" + conf + "' -h queue_directory) && case \"$q\" in '" +
                                  root() + "'/*) ;; *) echo \"the queue $q lies outside the test's root\" >&2; exit 1 ;; "
                                  "esac && exec /usr/sbin/postfix -c '" + conf + "' start",
                   path("/var/spool/postfix/pid/master.pid"));
        _stock.push_back(path("/var/spool/postfix/pid/master.pid"));
    }

    // Dovecot with its base, state and log under the root, IMAP and POP3 on
    // free loopback ports; the Lua scripts' local.conf beside its
    // dovecot.conf supplies the users, so the scripts have configured it
    // (QV.popimap.configure or a mailbox) before it starts. The ports the
    // scripts write are these through `luaPorts`.
    void startDovecot()
    {
        if (!_dovecotReady)
            prepareDovecot();
        _dovecot = spawn({"/usr/sbin/dovecot", "-F", "-c", path("/etc/dovecot/dovecot.conf")});
        waitUntil("dovecot", _dovecot, [this] { return connects(imapPort()); }, path("/var/log/dovecot.log"));
    }

    // Debian's Dovecot configuration as its packages keep it in
    // /usr/share/dovecot (their postinst copies it to /etc), under the root
    // with its own paths
    // moved there (its private key directory stays empty: the host's keys
    // are not the test's), which the scripts check theirs with. A file of
    // conf.d sorted before local.conf moves the base, state and log under
    // the root and the listeners to loopback.
    void prepareDovecot()
    {
        _dovecotReady = true;
        const std::string r = root();
        for (const char* d : {"/etc", "/run/dovecot", "/var/lib/dovecot", "/var/log"})
            std::filesystem::create_directories(path(d));
        ::chmod(path("/run/dovecot").c_str(), 0755);
        const std::string etc = path("/etc/dovecot");
        std::filesystem::remove_all(etc);
        std::filesystem::create_directories(etc);
        for (const auto& e : std::filesystem::directory_iterator("/usr/share/dovecot")) {
            const std::string name = e.path().filename();
            if (name == "dovecot.conf" || name == "conf.d" || name.ends_with(".conf.ext"))
                std::filesystem::copy(e.path(), etc + "/" + name, std::filesystem::copy_options::recursive);
        }
        std::filesystem::create_directory(etc + "/private");
        ::chmod((etc + "/private").c_str(), 0700);
        for (const auto& e : std::filesystem::recursive_directory_iterator(etc)) {
            if (!e.is_regular_file())
                continue;
            std::string text = testsupport::readFile(e.path());
            bool changed = false;
            for (size_t at = 0; (at = text.find("/etc/dovecot/", at)) != std::string::npos; at += etc.size() + 1) {
                text.replace(at, 13, etc + "/");
                changed = true;
            }
            if (changed)
                std::ofstream(e.path(), std::ios::trunc) << text;
        }
        std::ofstream(etc + "/conf.d/99-qvtest.conf")
            << "base_dir = " << r << "/run/dovecot\n"
            << "state_dir = " << r << "/var/lib/dovecot\n"
            << "log_path = " << r << "/var/log/dovecot.log\n"
            << "listen = " << (_everyAddress ? "*" : "127.0.0.1") << "\n"
            // The tests refuse logins on purpose; Dovecot's delay of each
            // refusal (doubling per address up to 15 s) would only add waits.
            << "auth_failure_delay = 0\n";
    }

    // The Lua scripts' port map (QV.quintovale.ports) for the mail daemons.
    std::string luaPorts()
    {
        if (_imapPort == 0) {
            _imapPort = testsupport::freePort();
            _pop3Port = testsupport::freePort();
            _imapsPort = testsupport::freePort();
            _pop3sPort = testsupport::freePort();
            _smtpsPort = testsupport::freePort();
            _submissionPort = testsupport::freePort();
        }
        return "{ [143] = " + std::to_string(_imapPort) + ", [110] = " + std::to_string(_pop3Port) +
            ", [993] = " + std::to_string(_imapsPort) + ", [995] = " + std::to_string(_pop3sPort) +
            ", [465] = " + std::to_string(_smtpsPort) + ", [587] = " + std::to_string(_submissionPort) + " }";
    }

    // Postfix's smtp-sink as the SMTP peer of a test's mail sender: it takes
    // every mail on a free loopback port and keeps each one as a file,
    // which `sunk` reads. Returns the port.
    int startSmtpSink()
    {
        return startSmtpSink("", &_sinkDir);
    }

    // Mail for outside domains goes to an smtp-sink on loopback instead of
    // being refused; returns the sink's port.
    int relayToSink()
    {
        const int port = startSmtpSink();
        // Set in place, never appended: a setting given twice makes every
        // Postfix program warn as it starts, and the restarted log daemon,
        // writing its own warning to its own full socket, blocks for good
        // and every daemon that logs after it with it.
        auto r = testsupport::run({"/usr/sbin/postconf", "-c", path("/etc/postfix"), "-e", "default_transport=smtp",
                                   "relay_transport=smtp", "relayhost=[127.0.0.1]:" + std::to_string(port)});
        if (r.status != 0)
            throw std::runtime_error("postconf: " + r.out);
        r = testsupport::run({"/usr/sbin/postfix", "-c", path("/etc/postfix"), "reload"});
        if (r.status != 0)
            throw std::runtime_error("postfix reload: " + r.out);
        return port;
    }

    // The mails the sink took, each a file.
    std::vector<std::string> sunk()
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(_sinkDir))
            out.push_back(testsupport::readFile(e.path()));
        return out;
    }

    // The same map as QV_LUA_PORTS reads it ("143=14143,110=..."), for an
    // agent that runs the scripts.
    std::string luaPortsEnv()
    {
        luaPorts();
        return "143=" + std::to_string(_imapPort) + ",110=" + std::to_string(_pop3Port) + ",993=" +
            std::to_string(_imapsPort) + ",995=" + std::to_string(_pop3sPort) + ",465=" + std::to_string(_smtpsPort) +
            ",587=" + std::to_string(_submissionPort);
    }

    // qvpolicyd from this tree as Postfix's policy service, on the socket
    // the Lua scripts name, with its database and log under the root; it
    // logs in to the agent's local service socket `qvcpLocal`. It runs as
    // the system user "quintovale", which must exist.
    void startPolicyd(const std::string& binary, const std::string& driverDir, const std::string& qvcpLocal)
    {
        const std::string dir = path("/var/lib/qvpolicyd");
        std::filesystem::create_directories(dir);
        testsupport::run({"/bin/chown", "quintovale:quintovale", dir});
        std::ofstream(path("/etc/qvpolicyd.conf"))
            << "pid_file = " << dir << "/qvpolicyd.pid\nlog_file = " << dir << "/qvpolicyd.log\nlog_level = debug\n"
            << "user = quintovale\ngroup = quintovale\nlibrary_path = " << driverDir << "\n"
            << "db_driver = sqlite\ndb_name = " << dir << "/policy.db\ndb_options = create\n"
            << "qvcp_local = socket:" << qvcpLocal << "\n"
            << "sock_addr = socket:" << path("/var/spool/postfix/private/qvpolicyd") << "\n"
            << "sock_owner = postfix\nsock_group = postfix\n"
            << "lookup_sock_addr = socket:" << dir << "/lookup.sock\n"
            << "lookup_sock_owner = root\nlookup_sock_group = root\n";
        _policyd = spawn({binary, "-d", "-f", path("/etc/qvpolicyd.conf")});
        waitUntil("qvpolicyd", _policyd,
            [this] { return connectsUnix(path("/var/spool/postfix/private/qvpolicyd")); }, dir + "/qvpolicyd.log");
    }

    // Another program of this tree (qvlogparse, say) as a daemon of the
    // test, started in the foreground; ready once `ready` holds.
    template <class F>
    void startProgram(const std::vector<std::string>& args, F ready, const std::string& log = "/dev/null")
    {
        pid_t pid = spawn(args);
        _programs.push_back(pid);
        waitUntil(args.at(0).c_str(), pid, ready, log);
    }


    // One name server of startNamed: where it listens, the root its files
    // lie under (the root of its managed server), and its rndc.
    struct Named {
        std::string address;
        int port = 0;
        int controlPort = 0;
        std::string root;
        pid_t pid = -1;
        // rndc of this instance with its own key and control port.
        testsupport::RunResult rndc(const std::vector<std::string>& args) const
        {
            std::vector<std::string> argv = {"/usr/sbin/rndc", "-k", root + "/etc/bind/rndc.key", "-s", "127.0.0.1",
                "-p", std::to_string(controlPort)};
            argv.insert(argv.end(), args.begin(), args.end());
            return testsupport::run(argv);
        }
        // dig of this instance: what it serves itself (Debian's named
        // recurses for loopback clients, and would ask the world for a name
        // it does not serve), +short unless other options are given.
        std::string dig(const std::string& name, const std::string& type, std::vector<std::string> options = {}) const
        {
            std::vector<std::string> argv = {"/usr/bin/dig", "@" + address, "-p", std::to_string(port), "+time=5",
                "+tries=1", "+norec"};
            if (options.empty())
                options.push_back("+short");
            argv.insert(argv.end(), options.begin(), options.end());
            argv.push_back(name);
            argv.push_back(type);
            return testsupport::run(argv).out;
        }
    };

    // Two BIND 9 name servers, a primary and a secondary, on 127.0.0.1
    // (named serves only the addresses of interfaces, and loopback has only
    // that one), each on free ports of its own and with Debian's layout of
    // named.conf, named.conf.options and named.conf.local under a root of
    // its own (the primary's is root(), the secondary's root()/secondary),
    // as two managed servers would have; the zones come from what the Lua
    // scripts add to named.conf.local. Each runs in the foreground as the
    // bind user with its own rndc key and control port. The port the
    // scripts write for 53 is the port of the server they mean (see
    // `namedPorts`): its own, or a secondary's primary.
    void startNamed()
    {
        ownNamed(root());
        ownNamed(path("/secondary"));
    }

    // One name server of startNamed's kind under `r`, on 127.0.0.1.
    void ownNamed(const std::string& r)
    {
        Named n;
        n.address = "127.0.0.1";
        n.port = testsupport::freePort();
        n.controlPort = testsupport::freePort();
        n.root = r;
        namedDirectories(r);
        const std::string secret = testsupport::run({"/usr/bin/openssl", "rand", "-base64", "32"}).out;
        const std::string key = "key \"rndc-key\" { algorithm hmac-sha256; secret \"" +
            secret.substr(0, secret.find('\n')) + "\"; };\n";
        std::ofstream(r + "/etc/bind/rndc.key") << key;
        std::ofstream(r + "/etc/bind/named.conf")
            << "include \"" << r << "/etc/bind/named.conf.options\";\n"
            << "include \"" << r << "/etc/bind/rndc.key\";\n"
            << "controls { inet 127.0.0.1 port " << n.controlPort
            << " allow { 127.0.0.1; } keys { \"rndc-key\"; }; };\n"
            << "include \"" << r << "/etc/bind/named.conf.local\";\n";
        std::ofstream(r + "/etc/bind/named.conf.options")
            << "options {\n"
            << "\tdirectory \"" << r << "/var/cache/bind\";\n"
            << "\tpid-file \"" << r << "/run/named/named.pid\";\n"
            << "\tsession-keyfile \"" << r << "/run/named/session.key\";\n"
            << "\tlisten-on port " << n.port << " { " << n.address << "; };\n"
            << "\tlisten-on-v6 { none; };\n"
            << "\trecursion no;\n"
            << "\tnotify no;\n"
            // Nothing is asked of the world's name servers.
            << "\tdnssec-validation no;\n"
            << "};\n";
        std::ofstream(r + "/etc/bind/named.conf.local") << "// the local zones\n";
        runNamed(n);
    }

    // Debian's own BIND configuration, taken from the package's /etc/bind
    // under this root, as the panel host's name server: the files' paths,
    // the working directory, the PID and session-key files and the trust
    // anchors move under the root; named listens on 127.0.0.1 and ::1 at a
    // free port instead of every address at 53, and its control channel
    // takes a free port with a key of its own, made as the package makes
    // one (the host's key is not copied). Everything else (recursion,
    // validation, notify, the default zones) is the package's. Started in
    // the foreground as the package's unit starts it (named -f -u bind).
    // On a host of its own (listenOnEveryAddress) it keeps the package's
    // listeners, every address at 53, and its control channel the standard
    // port, so that the scripts need no port of the test's.
    void stockNamed()
    {
        Named n;
        n.address = "127.0.0.1";
        n.port = _everyAddress ? 53 : testsupport::freePort();
        n.controlPort = _everyAddress ? 953 : testsupport::freePort();
        n.root = root();
        const std::string r = root();
        namedDirectories(r);
        for (const auto& e : std::filesystem::directory_iterator(stockpackage::unpacked("bind9") + "/etc/bind"))
            if (e.path().filename() != "rndc.key")
                std::filesystem::copy(e.path(), r + "/etc/bind/" + e.path().filename().string(),
                    std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive);
        const testsupport::RunResult key =
            testsupport::run({"/usr/sbin/rndc-confgen", "-a", "-c", r + "/etc/bind/rndc.key", "-u", "bind"});
        if (key.status != 0)
            throw std::runtime_error("rndc-confgen: " + key.out);
        const std::string port = std::to_string(n.port);
        relocate(r + "/etc/bind/named.conf",
            {{"include \"/etc/bind/named.conf.options\";",
                 "include \"" + r + "/etc/bind/named.conf.options\";\ninclude \"" + r +
                     "/etc/bind/rndc.key\";\ncontrols { inet 127.0.0.1 port " + std::to_string(n.controlPort) +
                     " allow { 127.0.0.1; } keys { \"rndc-key\"; }; };"},
                {"include \"/etc/bind/named.conf.local\";", "include \"" + r + "/etc/bind/named.conf.local\";"},
                {"include \"/etc/bind/named.conf.default-zones\";",
                    "include \"" + r + "/etc/bind/named.conf.default-zones\";"}});
        relocate(r + "/etc/bind/named.conf.options",
            {{"directory \"/var/cache/bind\";",
                 "directory \"" + r + "/var/cache/bind\";\n\tpid-file \"" + r + "/run/named/named.pid\";\n" +
                     "\tsession-keyfile \"" + r + "/run/named/session.key\";\n\tbindkeys-file \"" + r +
                     "/etc/bind/bind.keys\";" + (_everyAddress ? "" : "\n\tlisten-on port " + port + " { 127.0.0.1; };")},
                {"listen-on-v6 { any; };",
                    _everyAddress ? "listen-on-v6 { any; };" : "listen-on-v6 port " + port + " { ::1; };"}});
        relocate(r + "/etc/bind/named.conf.default-zones", {{"file \"/etc/bind/", "file \"" + r + "/etc/bind/"}});
        runNamed(n);
    }

    // The directories of a name server's files under `r`, owned as
    // Debian's package and unit leave them.
    static void namedDirectories(const std::string& r)
    {
        for (const char* d : {"/etc/bind", "/var/cache/bind", "/var/lib/bind", "/run/named", "/var/log/named"})
            std::filesystem::create_directories(r + d);
        for (const char* d : {"/", "/etc", "/etc/bind", "/var", "/var/cache", "/var/lib", "/run", "/var/log"})
            ::chmod((r + d).c_str(), 0755);
        for (const char* d : {"/var/cache/bind", "/var/lib/bind", "/run/named", "/var/log/named"})
            testsupport::run({"/bin/chown", "bind:bind", r + d});
    }

    // named with the configuration under n.root, in the foreground as the
    // bind user; ready once it answers on its port.
    void runNamed(Named n)
    {
        const std::string r = n.root;
        auto check = testsupport::run({"/usr/bin/named-checkconf", r + "/etc/bind/named.conf"});
        if (check.status != 0)
            throw std::runtime_error("named-checkconf: " + check.out);
        _named.push_back(n);
        Named& started = _named.back();
        started.pid = spawn({"/usr/sbin/named", "-f", "-u", "bind", "-c", r + "/etc/bind/named.conf", "-L",
            r + "/var/log/named/named.log"});
        waitUntil("named", started.pid, [&n] {
            // Any answer, REFUSED included, tells that it serves.
            auto a = testsupport::run({"/usr/bin/dig", "@" + n.address, "-p", std::to_string(n.port), "+time=1",
                "+tries=1", "version.bind", "CH", "TXT"});
            return a.out.find("status:") != std::string::npos;
        }, r + "/var/log/named/named.log");
    }

    const Named& named(int i) const { return _named.at(static_cast<size_t>(i)); }

    // Where ProFTPD's programs and modules lie: Debian's package, or a copy
    // unpacked on a host where vsftpd holds the package's place. Empty for
    // the package.
    static std::string proftpdPrefix()
    {
        if (::access("/usr/sbin/proftpd", X_OK) == 0)
            return "";
        return "/opt/quintovale-test/proftpd";
    }

    // The Lua lines that point the scripts at this test's ProFTPD: its
    // programs, and port 21 moved to the loopback port it listens on.
    // Passive ports come from `ftpPassivePorts`.
    std::string proftpdLua()
    {
        prepareProftpd();
        return "QV.quintovale.proftpd_prefix = " + luaText(proftpdPrefix()) + "\n" +
            "QV.quintovale.ports = { [21] = " + std::to_string(_ftpPort) + " }\n";
    }
    int ftpPort() const { return _ftpPort; }
    std::pair<int, int> ftpPassivePorts() const { return {_ftpPasv, std::min(_ftpPasv + 9, 65535)}; }

    // ProFTPD in the foreground (-n) on the configuration the Lua scripts
    // wrote (QV.ftp.configure), so they configure it before it starts; the
    // administrator's file it includes binds it to 127.0.0.1 alone. Ready
    // once its port takes connections.
    void startProftpd()
    {
        prepareProftpd();
        _proftpd = spawn({proftpdPrefix() + "/usr/sbin/proftpd", "-n", "-c", path("/etc/proftpd/proftpd.conf")});
        waitUntil("proftpd", _proftpd, [this] { return connects(_ftpPort); }, path("/var/log/proftpd/proftpd.log"));
    }

    // Debian's sshd in the foreground on a free loopback port with host
    // keys of its own (made here with ssh-keygen) and its configuration,
    // pid file and log under <root>/etc/ssh-test: public keys only, read
    // from each user's ~/.ssh/authorized_keys with StrictModes and PAM, as
    // on a managed server (so a user without password, "!", logs in with
    // a key). `allowUsers`, when given, is the only user it lets in;
    // `extraConfig` (whole lines) comes after the rest. Ready once its port
    // takes connections.
    int startSshd(const std::string& allowUsers = "", const std::string& extraConfig = "")
    {
        const std::string dir = path("/etc/ssh-test");
        std::filesystem::create_directories(dir);
        _sshdPort = testsupport::freePort();
        auto keygen = testsupport::run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/host_key"});
        if (keygen.status != 0)
            throw std::runtime_error("ssh-keygen: " + keygen.out);
        // sshd's privilege separation directory.
        ::mkdir("/run/sshd", 0755);
        std::ofstream(dir + "/sshd_config")
            << "Port " << _sshdPort << "\nListenAddress 127.0.0.1\nHostKey " << dir << "/host_key\n"
            << "PidFile " << dir << "/sshd.pid\nAuthorizedKeysFile .ssh/authorized_keys\n"
            << "PubkeyAuthentication yes\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            << "UsePAM yes\nStrictModes yes\nPermitRootLogin no\nLogLevel VERBOSE\n"
            // As Debian's own configuration has it: restic reaches its
            // repositories over SFTP.
            << "Subsystem sftp internal-sftp\n"
            << (allowUsers.empty() ? "" : "AllowUsers " + allowUsers + "\n") << extraConfig;
        ::chmod((dir + "/sshd_config").c_str(), 0600);
        _sshd = spawn({"/usr/sbin/sshd", "-D", "-E", dir + "/sshd.log", "-f", dir + "/sshd_config"});
        waitUntil("sshd", _sshd, [this] { return connects(_sshdPort); }, dir + "/sshd.log");
        return _sshdPort;
    }
    int sshdPort() const { return _sshdPort; }
    std::string sshdLog() const { return testsupport::readFile(path("/etc/ssh-test/sshd.log")); }

    static std::string vsftpdProgram() { return testsupport::vsftpdProgram(); }

    // Debian's vsftpd as a storage host reached over FTPS: in the
    // foreground on a free loopback port, the host's own users logging in
    // through PAM with their passwords, into their homes. With `tls` the
    // server takes logins and data only over TLS, with a certificate for
    // 127.0.0.1 from a test root made at this start (each start has a root
    // of its own, which nothing trusts until a test says so, see
    // trustFtpsInThisThread); without, it speaks plain FTP alone. Its
    // configuration and log lie under <root>/etc/ftps-test-<n>. Ready once
    // its port takes connections; may be started more than once.
    struct Ftps {
        int port = 0;
        bool tls = true;
        std::string rootFile; // the test root of its certificate (PEM); empty without TLS
        std::string trustDir; // the system's hashed roots plus that one
        std::string logFile;
        pid_t pid = -1;
    };
    Ftps startFtps(bool tls = true)
    {
        const std::string dir = path("/etc/ftps-test-" + std::to_string(_ftps.size()));
        std::filesystem::create_directories(dir + "/empty");
        ::chmod((dir + "/empty").c_str(), 0555);
        Ftps f;
        f.port = testsupport::freePort();
        f.tls = tls;
        f.logFile = dir + "/vsftpd.log";
        std::ostringstream conf;
        conf << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << f.port << "\n"
             << "background=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=077\n"
             << "pasv_enable=YES\npasv_address=127.0.0.1\nsecure_chroot_dir=" << dir << "/empty\n"
             << "pam_service_name=vsftpd\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
             << "xferlog_enable=YES\nvsftpd_log_file=" << f.logFile << "\ndual_log_enable=YES\n"
             << "log_ftp_protocol=YES\nuse_localtime=NO\n";
        if (tls) {
            makePebbleRoot(dir);
            f.rootFile = dir + "/root.pem";
            f.trustDir = makeTrustDir(dir, f.rootFile);
            conf << "ssl_enable=YES\nallow_anon_ssl=NO\nforce_local_data_ssl=YES\nforce_local_logins_ssl=YES\n"
                 << "require_ssl_reuse=NO\nssl_ciphers=HIGH\nrsa_cert_file=" << dir << "/listener.pem\n"
                 << "rsa_private_key_file=" << dir << "/listener.key\n";
        }
        std::ofstream(dir + "/vsftpd.conf") << conf.str();
        // vsftpd reads only a configuration file of its owner.
        ::chmod((dir + "/vsftpd.conf").c_str(), 0600);
        f.pid = spawn({vsftpdProgram(), dir + "/vsftpd.conf"}, dir + "/vsftpd.out");
        _ftps.push_back(f);
        waitUntil("vsftpd", f.pid, [&f] { return connects(f.port); }, dir + "/vsftpd.out");
        return f;
    }
    // Programs started from this thread trust the root of that FTPS
    // server (as trustPebbleInThisThread does for pebble's).
    static void trustFtpsInThisThread(const Ftps& server)
    {
        if (server.trustDir.empty())
            throw std::runtime_error("trustFtpsInThisThread: the server has no TLS");
        privateMountsInThisThread();
        if (::mount(server.trustDir.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error(std::string("bind mount: ") + std::strerror(errno));
    }

    // Debian's pebble, a certificate authority for tests, with
    // pebble-challtestsrv as its only name server, which answers `address`
    // for every name: pebble validates http-01 on <address>:`httpPort` and
    // tls-alpn-01 on `tlsPort` (default: this root's Apache), so a
    // challenge file the agent put into a web space is fetched from the
    // real web server. Its ACME listener carries a certificate of a test
    // root made here, which only the test trusts (`pebble().rootFile` for
    // curl and lego, `pebble().trustDir` for programs that read the
    // system's hashed directory): the machine's store is never touched.
    // PEBBLE_VA_NOSLEEP: validations start at once. Ready once its
    // directory answers. Given `dnsServer` ("address:port", such as a
    // name server of startNamed), pebble asks that one instead, for the
    // TXT records of dns-01 and every other name, and no
    // pebble-challtestsrv runs (`resolveTo` has none to tell).
    struct Pebble {
        std::string directory;  // https://127.0.0.1:<port>/dir
        std::string management; // https://127.0.0.1:<port>
        std::string rootFile;   // the test root of the ACME listener (PEM)
        std::string trustDir;   // the system's hashed roots plus that one
        int dnsPort = 0;
        int dnsManagementPort = 0;
        // From now on every name resolves to `address` (the address a web
        // server was given after pebble started).
        void resolveTo(const std::string& address) const
        {
            if (dnsManagementPort == 0)
                throw std::runtime_error("resolveTo: pebble asks the test's own name server");
            testsupport::RunResult r = testsupport::run({"/usr/bin/curl", "-sSf", "-d", "{\"ip\": \"" + address + "\"}",
                "http://127.0.0.1:" + std::to_string(dnsManagementPort) + "/set-default-ipv4"});
            if (r.status != 0)
                throw std::runtime_error("pebble-challtestsrv: " + r.out);
        }
        // The root pebble issues under (a new one at every start), as PEM.
        std::string issuingRoot() const
        {
            return testsupport::run({"/usr/bin/curl", "-sSf", "--cacert", rootFile, management + "/roots/0"}).out;
        }
    };
    // Names pebble refuses to issue for, by its policy (its
    // "domainBlocklist"): set before startPebble. Debian's pebble 2.4
    // fails on an order of a name with fewer labels than a listed one (it
    // answers nothing), so a listed name has as few labels as any ordered.
    std::vector<std::string> pebbleRefuses;
    const Pebble& startPebble(int httpPort = 0, int tlsPort = 0, const std::string& address = "127.0.0.1",
                              const std::string& dnsServer = "")
    {
        if (httpPort == 0)
            httpPort = _port;
        if (httpPort == 0)
            throw std::runtime_error("startPebble: no port to validate on (start Apache first or name one)");
        if (tlsPort == 0)
            tlsPort = testsupport::freePort();
        const std::string dir = path("/etc/pebble-test");
        std::filesystem::create_directories(dir);
        makePebbleRoot(dir);
        _pebbleInfo.rootFile = dir + "/root.pem";
        _pebbleInfo.trustDir = makeTrustDir(dir, _pebbleInfo.rootFile);

        std::string dns = dnsServer;
        if (dns.empty()) {
            _pebbleInfo.dnsPort = testsupport::freePort();
            _pebbleInfo.dnsManagementPort = testsupport::freePort();
            dns = "127.0.0.1:" + std::to_string(_pebbleInfo.dnsPort);
            _challtestsrv = spawn({"/usr/bin/pebble-challtestsrv", "-dns01", dns, "-http01", "", "-https01", "",
                                      "-tlsalpn01", "", "-management",
                                      "127.0.0.1:" + std::to_string(_pebbleInfo.dnsManagementPort), "-defaultIPv4",
                                      address, "-defaultIPv6", ""},
                dir + "/challtestsrv.log");
            waitUntil("pebble-challtestsrv", _challtestsrv, [this] { return connects(_pebbleInfo.dnsManagementPort); },
                dir + "/challtestsrv.log");
        }

        const int acme = testsupport::freePort(), management = testsupport::freePort();
        std::string refused;
        for (const std::string& name : pebbleRefuses)
            refused += (refused.empty() ? "\"" : ", \"") + name + "\"";
        std::ofstream(dir + "/pebble.json")
            << "{\"pebble\": {\"listenAddress\": \"127.0.0.1:" << acme << "\", \"managementListenAddress\": "
            << "\"127.0.0.1:" << management << "\", \"certificate\": \"" << dir << "/listener.pem\", "
            << "\"privateKey\": \"" << dir << "/listener.key\", \"httpPort\": " << httpPort
            << ", \"tlsPort\": " << tlsPort << ", \"ocspResponderURL\": \"\", "
            << "\"externalAccountBindingRequired\": false, \"domainBlocklist\": [" << refused << "]}}\n";
        _pebble = spawn({"/usr/bin/pebble", "-config", dir + "/pebble.json", "-dnsserver", dns}, dir + "/pebble.log",
            {"PEBBLE_VA_NOSLEEP=1"});
        _pebbleInfo.directory = "https://127.0.0.1:" + std::to_string(acme) + "/dir";
        _pebbleInfo.management = "https://127.0.0.1:" + std::to_string(management);
        const std::string root = _pebbleInfo.rootFile, directory = _pebbleInfo.directory;
        waitUntil("pebble", _pebble, [&] {
            return connects(acme) &&
                   testsupport::run({"/usr/bin/curl", "-sSf", "-o", "/dev/null", "--cacert", root, directory}).status ==
                       0;
        }, dir + "/pebble.log");
        return _pebbleInfo;
    }
    const Pebble& pebble() const { return _pebbleInfo; }

    // Where the mounts below go: into a private copy of the mounts made for
    // the calling thread (on first use), or into the mount namespace the
    // thread is in already, a host of a bed that it entered
    // (HostBed::inside), where every program of that host sees them.
    enum class MountScope { ThisThread, EnteredHost };

    // Programs that trust only the system's hashed directory (the panel's
    // certificate module) trust pebble when they are started from this
    // thread: the trust directory is bind-mounted over /etc/ssl/certs in
    // the thread's private mount namespace. Other threads, and the
    // machine, keep the system's roots.
    void trustPebbleInThisThread(MountScope scope = MountScope::ThisThread) const
    {
        if (_pebbleInfo.trustDir.empty())
            throw std::runtime_error("trustPebbleInThisThread: pebble has not been started");
        if (scope == MountScope::ThisThread)
            privateMountsInThisThread();
        if (::mount(_pebbleInfo.trustDir.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error(std::string("bind mount: ") + std::strerror(errno));
    }

    // The system directory `dir` (/etc, /usr/lib) becomes writable for
    // this thread and the programs it starts, for files a program looks
    // for at a fixed place: an overlay whose changes land under this root
    // and end with the test, the machine's directory unchanged. Of /etc,
    // /etc/quintovale starts empty.
    void overlayInThisThread(const std::string& dir, MountScope scope = MountScope::ThisThread)
    {
        if (scope == MountScope::ThisThread)
            privateMountsInThisThread();
        const std::string base = path("/overlay" + dir);
        std::filesystem::create_directories(base + "/upper");
        std::filesystem::create_directories(base + "/work");
        // The program's own directory holds the test's files only: the
        // provider files of a host that runs the program stay out.
        const std::string own = base + "/upper/quintovale";
        if (dir == "/etc") {
            std::filesystem::create_directories(own);
            writePrivateIdRange(base + "/upper");
        }
        const std::string options = "lowerdir=" + dir + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
        if (::mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0)
            throw std::runtime_error("overlay on " + dir + ": " + std::strerror(errno));
        if (dir == "/etc") {
            if (::mount(own.c_str(), "/etc/quintovale", nullptr, MS_BIND, nullptr) != 0)
                throw std::runtime_error(std::string("bind on /etc/quintovale: ") + std::strerror(errno));
        }
    }

    // The calling thread leaves the machine's mount namespace for a private
    // copy (once); the threads that exist keep the machine's.
    static void privateMountsInThisThread()
    {
        int& machine = machineMountsOfThisThread();
        if (machine >= 0)
            return;
        const int fd = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error(std::string("mount namespace: ") + std::strerror(errno));
        if (::unshare(CLONE_NEWNS) != 0) {
            ::close(fd);
            throw std::runtime_error(std::string("unshare: ") + std::strerror(errno));
        }
        machine = fd;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            throw std::runtime_error(std::string("private mounts: ") + std::strerror(errno));
    }

    // The calling thread goes back to the mount namespace it left in
    // privateMountsInThisThread; its private one ends with the programs
    // still in it. False (and said on standard error) when it could not.
    static bool leavePrivateMountsInThisThread() noexcept
    {
        int& machine = machineMountsOfThisThread();
        if (machine < 0)
            return true;
        const int rc = ::setns(machine, CLONE_NEWNS);
        const int error = errno;
        ::close(machine);
        machine = -1;
        if (rc != 0)
            std::fprintf(stderr, "leaving the thread's private mounts: %s\n", std::strerror(error));
        return rc == 0;
    }

    // QV_LUA_PORTS for the scripts of the i-th name server's host.
    std::string namedPorts(int i) const { return "53=" + std::to_string(named(i).port); }

    // OpenDKIM in the foreground with Debian's configuration file under
    // the root, to which the Lua scripts add their key table, signing table
    // and trusted hosts; its milter socket on a free
    // loopback port, and a resolver that asks only the name server on
    // 127.0.0.1 at `nameserverPort` (opendkim-testkey reads the same
    // configuration). Ready once the milter port takes connections.
    void startOpendkim(int nameserverPort)
    {
        _milterPort = testsupport::freePort();
        std::filesystem::create_directories(path("/etc/opendkim"));
        std::filesystem::create_directories(path("/run/opendkim"));
        testsupport::run({"/bin/chown", "opendkim:opendkim", path("/run/opendkim")});
        std::ofstream(path("/etc/opendkim/unbound.conf"))
            << "server:\n\tdo-not-query-localhost: no\n\tmodule-config: \"iterator\"\n"
            << "forward-zone:\n\tname: \".\"\n\tforward-addr: 127.0.0.1@" << nameserverPort << "\n";
        std::ofstream(path("/etc/opendkim.conf"))
            << "Syslog no\nUMask 007\nUserID opendkim\n"
            << "Socket inet:" << _milterPort << "@127.0.0.1\n"
            << "PidFile " << path("/run/opendkim/opendkim.pid") << "\n"
            << "Mode sv\n"
            // The private root lies below /tmp, which anyone may write: OpenDKIM
            // would refuse every key below it as unsafe and defer the mail it
            // should sign. On a host the keys lie below /etc.
            << "RequireSafeKeys no\n"
            << "ResolverConfiguration " << path("/etc/opendkim/unbound.conf") << "\n";
        _opendkim = spawn({"/usr/sbin/opendkim", "-f", "-x", path("/etc/opendkim.conf")});
        waitUntil("opendkim", _opendkim, [this] { return connects(_milterPort); }, "/dev/null");
    }
    int milterPort() const { return _milterPort; }

    int smtpPort() const { return _smtpPort; }
    int imapPort() const { return _imapPort; }
    int pop3Port() const { return _pop3Port; }
    int smtpsPort() const { return _smtpsPort; }
    int submissionPort() const { return _submissionPort; }
    // Whether something takes connections on the loopback port.
    static bool listens(int port) { return connects(port); }
    // Whether something takes connections on the UNIX socket.
    static bool listensUnix(const std::string& socket) { return connectsUnix(socket); }

    // Postfix's smtp-sink on a free loopback port, answering as a mail
    // server that takes every mail (or refuses the SMTP commands named in
    // `refuse`, such as "RCPT", with a hard error); each accepted mail
    // becomes one file with its envelope and message in the returned
    // directory. Returns the port.
    int startSmtpSink(const std::string& refuse, std::string* dumpDir)
    {
        const int port = testsupport::freePort();
        startSmtpSinkOn({}, "127.0.0.1", port, refuse, [port] { return connects(port); }, dumpDir);
        return port;
    }

    // The same sink on another host: run through the command prefix `in`
    // (a network namespace's nsenter, by its full path), listening on address:port; `ready`
    // says when it takes connections, as seen from where the test talks.
    void startSmtpSinkOn(const std::vector<std::string>& in, const std::string& address, int port,
                         const std::string& refuse, const std::function<bool()>& ready, std::string* dumpDir)
    {
        const std::string dir = path("/var/spool/smtp-sink/" + std::to_string(port));
        std::filesystem::create_directories(dir);
        // It drops its privileges to the mail system's user before it writes.
        ::chmod(path("/var/spool/smtp-sink").c_str(), 0755);
        ::chmod(path("/var/spool").c_str(), 0755);
        ::chmod(dir.c_str(), 0777);
        std::vector<std::string> args = in;
        for (const char* a : {"/usr/sbin/smtp-sink", "-u", "postfix", "-d"})
            args.push_back(a);
        args.push_back(dir + "/%H%M%S.");
        if (!refuse.empty()) {
            args.push_back("-f");
            args.push_back(refuse);
        }
        args.push_back(address + ":" + std::to_string(port));
        args.push_back("64");
        _smtpSinks.push_back(spawn(args));
        waitUntil("smtp-sink", _smtpSinks.back(), ready, "/dev/null");
        if (dumpDir)
            *dumpDir = dir;
    }

    // A Postfix configuration and mail queue of its own under the root, for
    // Debian's sendmail program: with MAIL_CONFIG set to the returned
    // directory, what sendmail takes lands in <root>/var/spool/postfix/
    // maildrop, where postcat reads it. No daemon runs.
    std::string postfixQueue()
    {
        const std::string conf = path("/etc/postfix");
        std::filesystem::create_directories(conf);
        std::filesystem::create_directories(path("/var/spool/postfix"));
        std::ofstream(conf + "/main.cf") << "queue_directory = " << path("/var/spool/postfix") << "\n"
                                          << "compatibility_level = 3.6\n";
        std::filesystem::copy_file("/usr/share/postfix/master.cf.dist", conf + "/master.cf",
                                   std::filesystem::copy_options::overwrite_existing);
        // "postfix check" makes the queue's directories with their owners.
        testsupport::RunResult r =
            testsupport::run({"/usr/bin/env", "MAIL_CONFIG=" + conf, "/usr/sbin/postfix", "check"});
        if (r.status != 0)
            throw std::runtime_error("postfix check: " + r.out);
        return conf;
    }

    // The loopback ports and the administrator's file of startProftpd.
    void prepareProftpd()
    {
        if (_ftpPort != 0)
            return;
        _ftpPort = testsupport::freePort();
        _ftpPasv = testsupport::freePort();
        std::filesystem::create_directories(path("/etc/proftpd/conf.d"));
        std::ofstream(path("/etc/proftpd/conf.d/loopback.conf")) << "DefaultAddress 127.0.0.1\nSocketBindTight on\n";
    }

    // Waits up to the deadline for `done`; false when it never held. The
    // shared poll at a daemon's pace: its probes start programs and send
    // mail, so they come at most every half second.
    template <class F>
    static bool eventually(F done, std::chrono::seconds deadline = kStartDeadline)
    {
        return testsupport::waitUntil(done, static_cast<double>(deadline.count()), std::chrono::milliseconds(500));
    }

private:
    // The machine's mount namespace of this thread, open while the thread
    // is in a private one (-1 otherwise).
    static int& machineMountsOfThisThread()
    {
        static thread_local int fd = -1;
        return fd;
    }
    // The RealService objects this thread made that still live.
    static int& liveInThisThread()
    {
        static thread_local int count = 0;
        return count;
    }
    const std::thread::id _madeOn = std::this_thread::get_id();

    // Debian's master.cf with the SMTP service on `listen`; the services
    // Debian runs chrooted stay chrooted, in the private root's queue
    // directory.
    static std::string masterCf(const std::string& listen)
    {
        std::ifstream in("/usr/share/postfix/master.cf.dist");
        if (!in)
            throw std::runtime_error("no /usr/share/postfix/master.cf.dist: postfix is not installed");
        std::string out, line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#' || line[0] == ' ' || line[0] == '\t') {
                out += line + "\n";
                continue;
            }
            std::vector<std::string> fields;
            std::istringstream words(line);
            for (std::string w; words >> w;)
                fields.push_back(w);
            if (fields.size() < 8) {
                out += line + "\n";
                continue;
            }
            if (fields[0] == "smtp" && fields[1] == "inet")
                fields[0] = listen;
            std::string joined;
            for (const auto& f : fields)
                joined += (joined.empty() ? "" : " ") + f;
            out += joined + "\n";
        }
        return out;
    }

    // A package's configuration directory copied as it is, links kept.
    static void copyTree(const std::string& from, const std::string& to)
    {
        std::filesystem::create_directories(to);
        testsupport::RunResult r = testsupport::run({"/bin/cp", "-a", from + "/.", to});
        if (r.status != 0)
            throw std::runtime_error("cp -a " + from + ": " + r.out);
    }

    // What Apache's postinst enables on a fresh install (its default MPM,
    // modules, configurations and site), read from the package's script
    // and enabled in the root's copy with Debian's own a2enmod, a2enconf
    // and a2ensite, their state kept under the root.
    void enableApacheDefaults(const std::string& postinst)
    {
        auto words = [&](const std::string& from) {
            std::vector<std::string> out;
            const size_t at = postinst.find(from);
            if (at == std::string::npos)
                throw std::runtime_error("apache2's postinst holds no " + from);
            const size_t end = postinst.find("; do", at);
            std::istringstream list(postinst.substr(at + from.size(), end - at - from.size()));
            for (std::string w; list >> w;)
                if (w != "\\")
                    out.push_back(w);
            return out;
        };
        std::smatch mpm;
        if (!std::regex_search(postinst, mpm, std::regex("a2enmod -m -q (mpm_[a-z]+)")))
            throw std::runtime_error("apache2's postinst names no default MPM");
        std::vector<std::string> modules = words("for module in");
        modules.insert(modules.begin(), mpm[1].str());
        const std::string env = "APACHE_CONFDIR=" + path("/etc/apache2");
        const std::string state = "APACHE_STATE_DIRECTORY=" + path("/var/lib/apache2");
        std::filesystem::create_directories(path("/var/lib/apache2"));
        for (const auto& [program, names] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"/usr/sbin/a2enmod", modules}, {"/usr/sbin/a2enconf", words("for conf in")},
                 {"/usr/sbin/a2ensite", {"000-default"}}}) {
            for (const std::string& name : names) {
                const auto r = testsupport::run({"/usr/bin/env", env, state, program, "-q", name});
                if (r.status != 0)
                    throw std::runtime_error(program + " " + name + ": " + r.out);
            }
        }
    }

    // Replaces each text of a copied file by its relocated form; a text
    // the package's file does not hold is an error, not a silent host path.
    static void relocate(const std::string& file, const std::vector<std::pair<std::string, std::string>>& moves)
    {
        std::string text = testsupport::readFile(file);
        for (const auto& [from, to] : moves) {
            if (text.find(from) == std::string::npos)
                throw std::runtime_error(file + " holds no " + from);
            for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
                text.replace(at, from.size(), to);
        }
        std::ofstream(file, std::ios::trunc) << text;
    }

    // The root's init script of a daemon, standing in for Debian's (which
    // knows only the host's paths): what the agent runs to start it when
    // it is not running, and to steer it on a host without systemd. Its
    // actions answer as an LSB script's do, judged by the PID file.
    void initScript(const std::string& name, const std::string& start, const std::string& pidFile)
    {
        std::filesystem::create_directories(path("/etc/init.d"));
        const std::string file = path("/etc/init.d/" + name);
        std::ofstream(file, std::ios::trunc)
            << "#!/bin/sh\npidfile='" << pidFile << "'\n"
            << "running() { [ -s \"$pidfile\" ] && kill -0 \"$(cat \"$pidfile\")\" 2>/dev/null; }\n"
            << "case \"$1\" in\n"
            << "start) running && exit 0\n    " << start << " ;;\n"
            << "stop) running || exit 0\n    kill \"$(cat \"$pidfile\")\"\n"
            << "    for i in $(seq 100); do running || exit 0; sleep 0.1; done\n    exit 1 ;;\n"
            << "restart) \"$0\" stop && exec \"$0\" start ;;\n"
            << "reload) running && kill -HUP \"$(cat \"$pidfile\")\" ;;\n"
            << "status) running && exit 0\n    [ -e \"$pidfile\" ] && exit 1\n    exit 3 ;;\n"
            << "*) exit 3 ;;\nesac\n";
        ::chmod(file.c_str(), 0755);
    }

    static std::string modules()
    {
        std::string out;
        for (const char* m : {"mpm_prefork", "authz_core", "authz_host", "authn_core", "authn_file", "auth_basic",
                 "authz_user", "proxy", "proxy_fcgi", "setenvif", "dir", "mime", "socache_shmcb", "ssl", "alias",
                 "headers", "proxy_http", "rewrite", "cgi", "include"})
            out += std::string("LoadModule ") + m + "_module /usr/lib/apache2/modules/mod_" + m + ".so\n";
        // The web spaces' hosts are served as their own users.
        return out + "LoadModule mpm_itk_module /usr/lib/apache2/modules/mpm_itk.so\n";
    }

    // The test root and the ACME listener's certificate it signs (for
    // 127.0.0.1 alone), valid for the day.
    static void makePebbleRoot(const std::string& dir)
    {
        auto openssl = [](const std::vector<std::string>& args) {
            std::vector<std::string> argv = {"/usr/bin/openssl"};
            argv.insert(argv.end(), args.begin(), args.end());
            testsupport::RunResult r = testsupport::run(argv);
            if (r.status != 0)
                throw std::runtime_error("openssl " + args.at(0) + ": " + r.out);
        };
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            dir + "/root.key", "-out", dir + "/root.pem", "-subj", "/CN=quintovale test ACME root", "-days", "2",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            dir + "/listener.key", "-out", dir + "/listener.csr", "-subj", "/CN=127.0.0.1"});
        std::ofstream(dir + "/listener.ext") << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
        openssl({"x509", "-req", "-in", dir + "/listener.csr", "-CA", dir + "/root.pem", "-CAkey", dir + "/root.key",
            "-set_serial", "1", "-days", "2", "-extfile", dir + "/listener.ext", "-out", dir + "/listener.pem"});
    }

    // A copy of the system's hashed certificate directory with `root`
    // added as a host adds a root of its own (a link named by its subject
    // hash, and the bundle), for a private mount over /etc/ssl/certs.
    // Links are resolved and files copied, so that the copy still holds
    // once it is mounted over what it copies.
    static std::string makeTrustDir(const std::string& dir, const std::string& root)
    {
        namespace fs = std::filesystem;
        const std::string trust = dir + "/certs";
        fs::remove_all(trust);
        fs::create_directories(trust);
        for (const auto& e : fs::directory_iterator("/etc/ssl/certs")) {
            const fs::path to = fs::path(trust) / e.path().filename();
            if (e.is_symlink())
                fs::create_symlink(fs::canonical(e.path()), to);
            else if (e.is_regular_file())
                fs::copy_file(e.path(), to);
        }
        std::ofstream(trust + "/ca-certificates.crt", std::ios::app) << testsupport::readFile(root);
        std::string hash = testsupport::run({"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", root}).out;
        hash = hash.substr(0, hash.find_first_of("\r\n"));
        int n = 0;
        while (fs::exists(fs::symlink_status(trust + "/" + hash + "." + std::to_string(n))))
            ++n;
        fs::create_symlink(root, trust + "/" + hash + "." + std::to_string(n));
        return trust;
    }

    // `log` takes the program's standard output and error; `env` adds to
    // the test's environment.
    static pid_t spawn(const std::vector<std::string>& args, const std::string& log = "/dev/null",
                       const std::vector<std::string>& env = {})
    {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e)
            envp.push_back(*e);
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid == 0) {
            ::setpgid(0, 0);
            // The test's threads block the signals their loops take; a
            // daemon started from one must still stop on TERM.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
                ::signal(sig, SIG_DFL);
            // The daemons write to their own logs, which a failed start shows.
            int devnull = ::open("/dev/null", O_RDWR);
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            ::dup2(devnull, 0);
            ::dup2(out >= 0 ? out : devnull, 1);
            ::dup2(out >= 0 ? out : devnull, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }

    template <class F>
    static void waitUntil(const char* what, pid_t pid, F ready, const std::string& log)
    {
        bool ended = false;
        bool up = eventually([&] {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                return true;
            }
            return ready();
        });
        if (ended || !up)
            throw std::runtime_error(std::string(what) +
                (ended ? " ended at its start: " : " did not answer in time: ") + testsupport::readFile(log));
    }

    static bool connects(int port)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }

    static bool connectsUnix(const std::string& path)
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (path.size() >= sizeof a.sun_path)
            throw std::runtime_error("socket path too long: " + path);
        path.copy(a.sun_path, path.size());
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }

    // TERM to the daemon's process group, KILL when it is still there after
    // the deadline.
    static void stop(pid_t& pid)
    {
        if (pid <= 0)
            return;
        ::kill(-pid, SIGTERM);
        int status = 0;
        bool gone = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30));
        if (!gone) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        pid = -1;
    }

    testsupport::TempDir _dir;
    std::vector<Named> _named;
    pid_t _opendkim = -1;
    pid_t _pebble = -1;
    pid_t _challtestsrv = -1;
    Pebble _pebbleInfo;
    std::vector<Ftps> _ftps;
    pid_t _proftpd = -1;
    pid_t _sshd = -1;
    int _sshdPort = 0;
    int _ftpPort = 0;
    int _ftpPasv = 0;
    int _milterPort = 0;
    int _port = 0;
    // The PID files of the daemons started from the stock configurations.
    std::vector<std::string> _stock;
    pid_t _apache = -1;
    pid_t _fpm = -1;
    pid_t _cron = -1;
    pid_t _postfix = -1;
    pid_t _dovecot = -1;
    pid_t _policyd = -1;
    bool _dovecotReady = false;
    bool _everyAddress = false;
    std::vector<pid_t> _programs;
    int _smtpPort = 0;
    int _imapPort = 0;
    int _pop3Port = 0;
    int _imapsPort = 0;
    int _pop3sPort = 0;
    int _smtpsPort = 0;
    int _submissionPort = 0;
    std::vector<pid_t> _smtpSinks;
    std::string _sinkDir;
};

// A Lua text literal of any bytes, for the scripts the tests hand to qvlua.
inline std::string luaText(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            out += '\\', out += static_cast<char>(c);
        else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(c));
            out += buf;
        } else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

// A Linux user made for a test, without home or login shell, and removed
// after it; its name is the prefix and a random number.
class SystemUser {
public:
    explicit SystemUser(const std::string& prefix)
    {
        std::random_device rd;
        _name = prefix + std::to_string(rd() % 1000000);
        auto r = testsupport::run({"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin", _name});
        if (r.status != 0)
            throw std::runtime_error("useradd: " + r.out);
    }
    ~SystemUser() { testsupport::run({"/usr/sbin/userdel", "-f", _name}); }
    SystemUser(const SystemUser&) = delete;
    SystemUser& operator=(const SystemUser&) = delete;
    const std::string& name() const { return _name; }

private:
    std::string _name;
};
