#pragma once

// Debian's daemons for the tests that configure real services: started
// without systemd, as children of the test, on a free loopback port, with
// every file under one private root directory laid out as on a managed
// server (<root>/etc/apache2, <root>/etc/php/8.2/fpm, <root>/run, ...), so
// that the system's Lua scripts, pointed at the same root, configure them
// as they would the host's own. Each start waits until the daemon answers;
// the destructor stops what was started.

#include "TestSupport.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

class RealService {
public:
    // Deadlines that hold on a loaded machine: the wait ends at the first
    // answer, long before them when the machine is quiet.
    static constexpr std::chrono::seconds kStartDeadline{60};

    RealService() : _dir("qvreal")
    {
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
        stop(_apache);
        stop(_fpm);
        stop(_cron);
        // smtp-sink leaves the process group it was started in, and keeps
        // nothing worth a graceful stop.
        for (pid_t& sink : _smtpSinks) {
            if (sink > 0) {
                ::kill(sink, SIGKILL);
                ::waitpid(sink, nullptr, 0);
            }
            sink = -1;
        }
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

    // Postfix's smtp-sink on a free loopback port, answering as a mail
    // server that takes every mail (or refuses the SMTP commands named in
    // `refuse`, such as "RCPT", with a hard error); each accepted mail
    // becomes one file with its envelope and message in the returned
    // directory. Returns the port.
    int startSmtpSink(const std::string& refuse, std::string* dumpDir)
    {
        const int port = testsupport::freePort();
        const std::string dir = path("/var/spool/smtp-sink/" + std::to_string(port));
        std::filesystem::create_directories(dir);
        // It drops its privileges to the mail system's user before it writes.
        ::chmod(path("/var/spool/smtp-sink").c_str(), 0755);
        ::chmod(path("/var/spool").c_str(), 0755);
        ::chmod(dir.c_str(), 0777);
        std::vector<std::string> args = {"/usr/sbin/smtp-sink", "-u", "postfix", "-d", dir + "/%H%M%S."};
        if (!refuse.empty()) {
            args.push_back("-f");
            args.push_back(refuse);
        }
        args.push_back("127.0.0.1:" + std::to_string(port));
        args.push_back("64");
        _smtpSinks.push_back(spawn(args));
        waitUntil("smtp-sink", _smtpSinks.back(), [port] { return connects(port); }, "/dev/null");
        if (dumpDir)
            *dumpDir = dir;
        return port;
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
        std::filesystem::copy_file("/etc/postfix/master.cf", conf + "/master.cf",
                                   std::filesystem::copy_options::overwrite_existing);
        // "postfix check" makes the queue's directories with their owners.
        testsupport::RunResult r =
            testsupport::run({"/usr/bin/env", "MAIL_CONFIG=" + conf, "/usr/sbin/postfix", "check"});
        if (r.status != 0)
            throw std::runtime_error("postfix check: " + r.out);
        return conf;
    }

    // Waits up to the deadline for `done`; false when it never held.
    template <class F>
    static bool eventually(F done, std::chrono::seconds deadline = kStartDeadline)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (auto pause = std::chrono::milliseconds(20);; pause = std::min(pause * 2, std::chrono::milliseconds(500))) {
            if (done())
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(pause);
        }
    }

private:
    static std::string modules()
    {
        std::string out;
        for (const char* m : {"mpm_event", "authz_core", "authz_host", "authn_core", "authn_file", "auth_basic",
                 "authz_user", "proxy", "proxy_fcgi", "setenvif", "dir", "mime", "socache_shmcb", "ssl", "alias",
                 "headers", "proxy_http"})
            out += std::string("LoadModule ") + m + "_module /usr/lib/apache2/modules/mod_" + m + ".so\n";
        return out;
    }

    static pid_t spawn(const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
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
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execv(argv[0], argv.data());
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
    int _port = 0;
    pid_t _apache = -1;
    pid_t _fpm = -1;
    pid_t _cron = -1;
    std::vector<pid_t> _smtpSinks;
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
