#pragma once
// The backup road through the real programs, on top of the web road: the
// backup daemon of this tree logged in to the panel host's own agent as its
// backup service, its output kept beside the test's other files; the login
// of a storage host (a Linux user of its own, removed afterwards), and
// Debian's sshd on loopback as the host of a borg or restic repository,
// with a client key the panel hands to the tool; a web space filled with a
// small site of its user's, with modes and a link; and the description of
// a tree that tells whether a restore brought back its owners and modes.
//
// Set-up that cannot be done throws std::runtime_error with the reason, so
// that a test (whose body fails on it) and a benchmark driving the fixture
// outside a test run (which skips on it) share one set-up. The test program
// must define QV_BACKUP (the daemon's binary) besides what the web road
// needs.

#include "WebRoadFixture.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace servicetest {

// How the backup daemon runs.
struct BackupDaemonStart {
    // With "-d": what the daemon logs at the debug level, which a test
    // shows when it fails; a benchmark runs it as a provider does.
    bool debug = true;
    // In a mount namespace of its own, the host's default run directory
    // an empty one there (every daemon of the tests is also given a run
    // directory and a log of the test's own).
    bool ownRunDirectory = false;
    // With ownRunDirectory: directories of the test (first) bound over the
    // host's (second) in the daemon's namespace, so that what the daemon
    // finds at a fixed place of the host (Debian's MariaDB client
    // configuration, the mail spool) is the test's and never the host's
    // own, and the host's stays untouched.
    std::vector<std::pair<std::string, std::string>> binds;
};

class BackupRoadFixture : public WebRoad {
public:
    explicit BackupRoadFixture(BackupDaemonStart how = {}) : _how(how) {}

protected:
    // Before startDaemon: one more directory bound in the daemon's namespace.
    void bindForDaemon(const std::string& from, const std::string& to) { _how.binds.emplace_back(from, to); }

    // The users a case makes (the web spaces', the storage hosts' logins,
    // the daemon's own) go into an /etc of the case's own, never into the
    // machine's user database, where a case killed half-way would leave
    // them: every program of the road is started from this thread after it.
    void SetUp() override
    {
        WebRoad::SetUp();
        svc.overlayInThisThread("/etc");
    }

    void TearDown() override
    {
        // Read through the first process's root: the machine's /etc.
        const std::string machineUsers = testsupport::readFile("/proc/1/root/etc/passwd");
        for (const auto& users : {_storageUsers, std::vector<std::string>(usersMade().begin(), usersMade().end())})
            for (const auto& user : users) {
                EXPECT_EQ(machineUsers.find("\n" + user + ":"), std::string::npos)
                    << user << " reached the machine's user database";
                // Nor may its number be one the machine's database hands out.
                if (const passwd* pw = ::getpwnam(user.c_str())) {
                    EXPECT_GE(pw->pw_uid, 100000u) << user << " has a number another /etc may give its own user";
                }
            }
        stopDaemon();
        for (const auto& user : _storageUsers)
            EXPECT_TRUE(removeTestUser(user)) << user;
        WebRoad::TearDown();
    }

    // The backup daemon of this tree, logged in as the service "backup";
    // back once the agent took it as its backup service and its list of
    // jobs reached the panel (a daemon started again waits for its own
    // login, not the one before). Forked from the calling thread, so it
    // trusts what that thread trusts.
    void startDaemon()
    {
        const std::string out = tmp / "qvbackup.out";
        const std::string sock = tmp / "run/quintovale.sock";
        const std::string pidFile = tmp / "qvbackup.pid";
        // Its key files and its log are the test's own: a daemon beside it
        // (a second run of the suite, the host's) sweeps its own run
        // directory only. The storage's users enter the run directory.
        const std::string runDir = tmp / "qvbackup-run";
        const std::string logFile = tmp / "qvbackup.log";
        struct stat st {};
        if (::stat(tmp.path().c_str(), &st) == 0)
            ::chmod(tmp.path().c_str(), (st.st_mode & 07777) | 0111);
        // The user the daemon writes as unless a storage names another, as
        // the package makes it.
        systemUser("quintovale");
        const size_t logins = count(log(), kDaemonLogin);
        const BackupDaemonStart how = _how;
        if (!how.binds.empty() && !how.ownRunDirectory)
            throw std::logic_error("bound directories need the daemon's own namespace");
        for (const auto& [from, to] : how.binds)
            if (!std::filesystem::is_directory(from) || !std::filesystem::is_directory(to))
                throw std::runtime_error("cannot bind " + from + " over " + to + ": both must be directories");
        _daemon = fork();
        if (_daemon == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (how.ownRunDirectory &&
                (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 (::mkdir("/run/qvbackup", 0711) != 0 && errno != EEXIST) ||
                 ::mount("tmpfs", "/run/qvbackup", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0711") != 0))
                _exit(126);
            for (const auto& [from, to] : how.binds)
                if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
                    _exit(126);
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            if (how.debug)
                execl(QV_BACKUP, QV_BACKUP, "-f", "-d", "-l", sock.c_str(), "-p", pidFile.c_str(), "-r", runDir.c_str(),
                      "-L", logFile.c_str(), nullptr);
            else
                execl(QV_BACKUP, QV_BACKUP, "-f", "-l", sock.c_str(), "-p", pidFile.c_str(), "-r", runDir.c_str(), "-L",
                      logFile.c_str(), nullptr);
            _exit(127);
        }
        if (_daemon < 0)
            throw std::runtime_error(std::string("cannot fork the backup daemon: ") + strerror(errno));
        if (!waitFor([&] { return count(log(), kDaemonLogin) > logins; }, 30))
            throw std::runtime_error("the backup daemon did not log in:\n" + daemonLog());
    }
    void stopDaemon() { endDaemon(SIGTERM); }
    // The daemon killed as a crash or the OOM killer would.
    void killDaemon() { endDaemon(SIGKILL); }
    std::string daemonLog() { return testsupport::readFile(tmp / "qvbackup.out"); }

    // How often the text stands in another.
    static size_t count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    // A login of a storage host: a Linux user with a shell (borg and
    // restic run their server side through it), a home of its own in the
    // test's directory and, when given, a password; removed after the
    // test.
    std::string makeStorageUser(const std::string& stem, const std::string& password = "")
    {
        const std::string user = uniqueName(stem);
        const std::string home = tmp / ("remote-" + user);
        // The overlay's lower layer is the machine's /etc: a lock another
        // program holds there is this one's too, and useradd does not wait.
        testsupport::RunResult made;
        testsupport::waitUntil(
            [&] {
                made = testsupport::run({"/usr/sbin/useradd", "-m", "-d", home, "-s", "/bin/sh", user});
                return made.status == 0 || made.out.find("lock") == std::string::npos;
            },
            60, std::chrono::milliseconds(100));
        if (made.status != 0)
            throw std::runtime_error("useradd " + user + ": " + made.out);
        _storageUsers.push_back(user);
        if (!password.empty()) {
            auto set = testsupport::run({"/usr/sbin/chpasswd"}, user + ":" + password + "\n");
            if (set.status != 0)
                throw std::runtime_error("chpasswd " + user + ": " + set.out);
        }
        return user;
    }
    static std::string homeOf(const std::string& user)
    {
        const passwd* pw = ::getpwnam(user.c_str());
        return pw ? pw->pw_dir : "";
    }

    // The storage host of a repository: sshd on loopback and a login of
    // its (named from the stem) who lets the panel's key (clientKey()) in.
    struct StorageHost {
        std::string user, home;
        int sshPort = 0;
    };
    StorageHost startStorageHost(const std::string& stem)
    {
        StorageHost host;
        host.user = makeStorageUser(stem);
        host.home = homeOf(host.user);
        host.sshPort = svc.startSshd(host.user);
        const passwd* pw = ::getpwnam(host.user.c_str());
        if (!pw)
            throw std::runtime_error("no user " + host.user);
        std::filesystem::create_directories(host.home + "/.ssh");
        auto keygen =
            testsupport::run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", tmp / "client_key"});
        if (keygen.status != 0)
            throw std::runtime_error("ssh-keygen: " + keygen.out);
        std::ofstream(host.home + "/.ssh/authorized_keys") << testsupport::readFile(tmp / "client_key.pub");
        for (const std::string& p : {host.home + "/.ssh", host.home + "/.ssh/authorized_keys"})
            if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                throw std::runtime_error("cannot give " + p + " to " + host.user);
        ::chmod((host.home + "/.ssh").c_str(), 0700);
        ::chmod((host.home + "/.ssh/authorized_keys").c_str(), 0600);
        return host;
    }
    // The private key the storage host lets in, as a storage's "auth"
    // takes it.
    std::string clientKey() { return testsupport::readFile(tmp / "client_key"); }

    // The input of a borg or restic storage on the storage host.
    nlohmann::json sshStorage(const std::string& tool, const std::string& description, const StorageHost& host,
                              const std::string& repo, const std::string& repoPassword)
    {
        return {{"type", tool},
                {"description", description},
                {"host", "127.0.0.1"},
                {"port", host.sshPort},
                {"path", repo},
                {"password", repoPassword},
                {"auth", {{"user", host.user}, {"key", clientKey()}}}};
    }

    // The storage's host key, reported by the daemon's first try, confirmed
    // as it is; back once the storage is initialised.
    void confirmHostKey(const std::string& storagePath)
    {
        nlohmann::json seen;
        if (!waitFor([&] {
                seen = api("GET", storagePath)["body"]["data"];
                return seen.contains("hostKey");
            }, 60))
            throw std::runtime_error("the storage's host key was not reported: " + seen.dump() + "\n" + daemonLog());
        nlohmann::json confirmed = api("PATCH", storagePath, {{"hostKey", seen["hostKey"]}});
        if (confirmed["status"] != 204)
            throw std::runtime_error("the host key was not confirmed: " + confirmed.dump());
        if (!waitFor([&] {
                seen = api("GET", storagePath)["body"]["data"];
                return seen.value("status", "") == "ok";
            }, 90))
            throw std::runtime_error("the storage was not initialised: " + seen.dump() + "\n" + daemonLog() +
                                     svc.sshdLog());
    }

    // A directory every user may write to, as /tmp on any host (the
    // test's own root is made passable for the system user, as / is).
    std::string sharedDir()
    {
        ::chmod(tmp.path().c_str(), 0755);
        const std::string shared = tmp / "shared";
        std::filesystem::create_directories(shared);
        ::chmod(shared.c_str(), 01777);
        return shared;
    }

    // The directory of a tar storage on the server's own disk, below the
    // shared directory. Without a mode it does not exist yet: the storage's
    // check makes it, as the system user the daemon writes as. With a mode
    // that user makes it first, with that mode, as its administrator
    // would.
    std::string diskStore(std::optional<mode_t> mode = std::nullopt)
    {
        const std::string store = sharedDir() + "/tarstore";
        if (mode)
            makeAsSystemUser(store, *mode);
        return store;
    }

    // mkdir by the system user "quintovale", in a child that is that user.
    static void makeAsSystemUser(const std::string& dir, mode_t mode)
    {
        const passwd* system = ::getpwnam("quintovale");
        if (!system)
            throw std::runtime_error("no system user quintovale");
        const uid_t uid = system->pw_uid;
        const gid_t gid = system->pw_gid;
        const pid_t child = ::fork();
        if (child < 0)
            throw std::runtime_error(std::string("fork: ") + strerror(errno));
        if (child == 0) {
            if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(3);
            ::umask(0);
            ::_exit(::mkdir(dir.c_str(), mode) == 0 ? 0 : 4);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("the system user could not make " + dir);
    }

    // A small site in the document root of the contract's web space, all
    // of its user's: a page, a private directory (0750) with a secret
    // (0640), `blobBytes` random bytes (0604; none for 0) and a link to the
    // page. The document root itself stays as the agent made it (its group
    // may be the web server's, which a restore must keep). The document
    // root.
    std::string fillSite(const std::string& contract, size_t blobBytes)
    {
        const passwd* pw = ::getpwnam(contract.c_str());
        if (!pw)
            throw std::runtime_error("no user " + contract);
        const std::string site = webPath(contract) + "/htdocs";
        std::filesystem::create_directories(site + "/private");
        std::ofstream(site + "/index.html") << "<h1>road</h1>\n";
        std::ofstream(site + "/private/secret.txt") << "kept\n";
        std::vector<std::string> owned = {site + "/private", site + "/index.html", site + "/private/secret.txt"};
        if (blobBytes > 0) {
            auto filled = testsupport::run(
                {"/bin/sh", "-c", "head -c " + std::to_string(blobBytes) + " /dev/urandom > '" + site + "/blob.bin'"});
            if (filled.status != 0)
                throw std::runtime_error("blob.bin: " + filled.out);
            owned.push_back(site + "/blob.bin");
        }
        std::filesystem::create_symlink("index.html", site + "/start.html");
        owned.push_back(site + "/start.html");
        for (const std::string& p : owned)
            if (::lchown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                throw std::runtime_error("cannot give " + p + " to " + contract);
        ::chmod((site + "/private").c_str(), 0750);
        ::chmod((site + "/private/secret.txt").c_str(), 0640);
        if (blobBytes > 0)
            ::chmod((site + "/blob.bin").c_str(), 0604);
        return site;
    }

    // A tree as a restore must bring it back: names, owners, groups, modes,
    // kinds and link targets, of the directory itself (the first line, with
    // an empty name) and of everything below it.
    static std::string described(const std::string& dir)
    {
        return testsupport::run({"/usr/bin/find", dir, "-printf", "%P %u %g %m %y %l\n"}).out;
    }

    // The one value of a panel query.
    std::string one(const std::string& sql)
    {
        std::string out = query(sql);
        out.erase(out.find_last_not_of("\r\n") + 1);
        return out;
    }

    pid_t _daemon = -1;

private:
    static constexpr const char* kDaemonLogin = "Backup service of server 'localhost' lists";

    // Ends the daemon and waits until its child has ended too: killed, the
    // supervisor leaves its child to notice and shut down on its own, and a
    // daemon started again before that found the shared memory still taken
    // ("another process still running"), where a service manager ends the
    // whole group before it starts the unit again.
    void endDaemon(int signal)
    {
        if (_daemon > 0) {
            ::kill(_daemon, signal);
            waitpid(_daemon, nullptr, 0);
            _daemon = -1;
            const std::string mark = tmp / "qvbackup.pid";
            waitFor([&] { return testsupport::processesNaming(mark).empty(); }, 30);
        }
    }

    BackupDaemonStart _how;
    std::vector<std::string> _storageUsers;
};

// A tool parameter's name in a test's name.
inline std::string backupToolName(const ::testing::TestParamInfo<std::string>& info)
{
    return info.param;
}

} // namespace servicetest
