#pragma once
// What the backup daemon's tests share: the real program started as root in
// the foreground, the test agent (agent_peer) on the service socket, a
// private sshd on a loopback port inside the test's own mount namespace (with
// a remote user of its own), and user trees with odd names, sparse and large
// files and links, compared after a restore.

#include "ChildProgram.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bktest {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kWait = testsupport::kWaitSeconds;

using testsupport::deadline;
using testsupport::msLeft;
using Process = testsupport::ChildProgram;

// The agent's side of the service connection.
class Agent {
public:
    explicit Agent(const std::string& socketPath) : _proc({QV_AGENT_PEER, socketPath})
    {
        if (!expect([](const json& e) { return e["event"] == "listening"; }))
            throw std::runtime_error("test agent did not start");
    }
    ~Agent()
    {
        _proc.closeInput();
        _proc.wait(kWait);
    }

    void send(const std::string& cmd, const json& data, unsigned taskId)
    {
        _proc.write(json{{"cmd", cmd}, {"taskId", taskId}, {"data", data}}.dump() + "\n");
    }
    // The first event not taken yet that matches, waiting for it when needed.
    std::optional<json> expect(const std::function<bool(const json&)>& match, double seconds = kWait)
    {
        auto end = deadline(seconds);
        for (;;) {
            for (auto it = _backlog.begin(); it != _backlog.end(); ++it) {
                if (match(*it)) {
                    json e = *it;
                    _backlog.erase(it);
                    return e;
                }
            }
            auto line = _proc.readLine(end);
            if (!line)
                return std::nullopt;
            _backlog.push_back(json::parse(*line));
        }
    }
    std::optional<json> expectAuth(double seconds = kWait)
    {
        return expect([](const json& e) { return e["event"] == "auth"; }, seconds);
    }
    // The answer to a command: its ".status" packet with the task id.
    std::optional<json> call(const std::string& cmd, const json& data, double seconds = kWait)
    {
        unsigned id = ++_taskId;
        send(cmd, data, id);
        auto e = expect(
            [&](const json& ev) {
                return ev["event"] == "packet" && ev["cmd"] == cmd + ".status" && ev["taskId"] == id;
            },
            seconds);
        if (!e)
            return std::nullopt;
        return (*e)["data"];
    }
    // Sends a request and returns its final status record (running false).
    std::optional<json> runJob(const std::string& cmd, const json& data, double seconds = kWait)
    {
        unsigned id = ++_taskId;
        send(cmd, data, id);
        return finalOf(cmd, id, seconds);
    }
    unsigned nextTask() { return ++_taskId; }
    std::optional<json> finalOf(const std::string& cmd, unsigned id, double seconds = kWait)
    {
        auto e = expect(
            [&](const json& ev) {
                return ev["event"] == "packet" && ev["cmd"] == cmd + ".status" && ev["taskId"] == id &&
                       ev["data"].value("running", false) == false;
            },
            seconds);
        if (!e)
            return std::nullopt;
        return (*e)["data"];
    }

private:
    Process _proc;
    std::deque<json> _backlog;
    unsigned _taskId = 0;
};


// --- The daemon ----------------------------------------------------------------

class Daemon {
public:
    explicit Daemon(const testsupport::TempDir& dir, bool debug = true)
    {
        agentSock = dir.file("agent.sock");
        pidFile = dir.file("qvbackup.pid");
        consoleFile = dir.file("console.out");
        // A run directory and a log of its own: a daemon beside it (another
        // test's, the host's) neither sweeps its key files nor shares its
        // log. The storage's user enters the run directory.
        runDir = dir.file("run");
        logFile = dir.file("qvbackup.log");
        ::chmod(dir.path().c_str(), 0711);
        std::vector<std::string> args = {QV_BACKUP, "-f", "-l", agentSock, "-p", pidFile, "-r", runDir, "-L", logFile};
        if (debug)
            args.push_back("-d");
        _args = args;
    }
    ~Daemon()
    {
        if (_proc && !_proc->exited()) {
            ::kill(_proc->pid(), SIGTERM);
            _proc->wait(kWait);
        }
    }
    void start() { _proc = std::make_unique<Process>(_args, consoleFile); }
    json startWith(Agent& agent)
    {
        start();
        auto auth = agent.expectAuth();
        if (!auth)
            throw std::runtime_error("daemon did not log in:\n" + console());
        return *auth;
    }
    int signalAndWait(int sig, double seconds = kWait)
    {
        ::kill(_proc->pid(), sig);
        return _proc->wait(seconds);
    }
    pid_t pid() const { return _proc->pid(); }
    std::string console() const { return testsupport::readFile(consoleFile); }
    // The first line of the console that holds the text; empty when none.
    std::string consoleLine(const std::string& text) const
    {
        const std::string all = console();
        const size_t at = all.find(text);
        if (at == std::string::npos)
            return "";
        const size_t start = all.rfind('\n', at);
        const size_t end = all.find('\n', at);
        return all.substr(start == std::string::npos ? 0 : start + 1,
                          end == std::string::npos ? std::string::npos : end - (start == std::string::npos ? 0 : start + 1));
    }

    std::string agentSock, pidFile, consoleFile, runDir, logFile;

private:
    std::vector<std::string> _args;
    std::unique_ptr<Process> _proc;
};

// Output of a command run to its end (standard output and error together).
inline std::string sh(const std::string& command, int* status = nullptr)
{
    auto r = testsupport::run({"/bin/sh", "-c", command});
    if (status)
        *status = r.status;
    return r.out;
}

inline void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        throw std::runtime_error("cannot write " + path);
    ::close(fd);
    ::chmod(path.c_str(), mode);
}

using testsupport::vsftpdProgram;

// The test process gets a mount namespace of its own: whatever it mounts
// (account files, a small file system) reaches its children but never the
// host. Returns false when the machine does not allow it. The daemons of
// the tests have run directories of their own (see Daemon); the host's,
// /var/run/qvbackup, is an empty tmpfs here, where a daemon running beside
// the suite would keep its key files, so that a test sees that nothing of
// its own daemon's reaches it and nothing of it is swept.
inline bool privateMounts()
{
    if (::unshare(CLONE_NEWNS) != 0)
        return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    if (::mkdir("/var/run/qvbackup", 0711) != 0 && errno != EEXIST)
        return false;
    return ::mount("tmpfs", "/var/run/qvbackup", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0711") == 0;
}

// A /tmp of the test's own (call privateMounts() first): a fresh tmpfs over
// the host's, with the test's directory `keep` (one of the host's /tmp)
// bound back at its path, and so is the tree the test program was started
// from when it lies in /tmp (a clone built there), or the programs it starts
// would be gone. The daemon makes its work directories in /tmp: in the
// test's own, one that a daemon of a second run of the suite beside this one
// makes cannot be taken for one left behind. The host's /tmp is back when
// this ends, so that `keep` is then removed from there.
class PrivateTmp {
public:
    explicit PrivateTmp(const std::string& keep)
    {
        std::vector<std::string> kept{keep};
        std::error_code ec;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        if (self.rfind("/tmp/", 0) == 0) {
            const std::string tree = self.substr(0, self.find('/', 5));
            if (keep.rfind(tree + "/", 0) == 0)
                kept = {tree};
            else
                kept.push_back(tree);
        }
        std::vector<int> fds;
        for (const auto& path : kept) {
            int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                const int err = errno;
                for (int f : fds)
                    ::close(f);
                throw std::runtime_error("open " + path + ": " + strerror(err));
            }
            fds.push_back(fd);
        }
        bool ok = ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
        _mounted = ok;
        int err = errno;
        std::string failed = kept.front();
        for (std::size_t i = 0; ok && i < kept.size(); ++i) {
            ok = ::mkdir(kept[i].c_str(), 0700) == 0 &&
                 ::mount(("/proc/self/fd/" + std::to_string(fds[i])).c_str(), kept[i].c_str(), nullptr, MS_BIND,
                         nullptr) == 0;
            err = errno;
            failed = kept[i];
        }
        for (int f : fds)
            ::close(f);
        if (!ok)
            throw std::runtime_error("private /tmp with " + failed + ": " + strerror(err));
    }
    ~PrivateTmp()
    {
        if (_mounted)
            ::umount2("/tmp", MNT_DETACH);
    }
    PrivateTmp(const PrivateTmp&) = delete;
    PrivateTmp& operator=(const PrivateTmp&) = delete;

private:
    bool _mounted = false;
};

// Accounts that exist only in this test's mount namespace: a private copy of
// /etc with the extra lines is bound over the host's. The whole directory,
// not the account files one by one: the host's tools replace such a file by
// renaming a new one over it, and that takes a mount on the file away in
// every other namespace (a test user's login then failed whenever another
// test added a user on the host meanwhile). Call privateMounts() first.
class ExtraAccounts {
public:
    // name, uid (also the group id), home
    void add(const std::string& name, uid_t uid, const std::string& home, const std::string& shadowHash = "*")
    {
        if (!_bound) {
            copyEtc();
            if (::mount(_etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
                throw std::runtime_error(std::string("bind mount over /etc: ") + strerror(errno));
            _bound = true;
        }
        std::string id = std::to_string(uid);
        append("/etc/passwd", name + ":x:" + id + ":" + id + "::" + home + ":/bin/sh\n");
        append("/etc/shadow", name + ":" + shadowHash + ":19000:0:99999:7:::\n");
        append("/etc/group", name + ":x:" + id + ":\n");
    }
    ~ExtraAccounts()
    {
        if (_bound)
            ::umount2("/etc", MNT_DETACH);
    }

private:
    // The host's tools keep lock and temporary files in /etc for a moment
    // (useradd's passwd.lock and passwd+, a package's *.dpkg-new): one that
    // goes while cp walks the directory is a file the copy does not need.
    // Any other failure, or an account file missing from the copy, is one.
    void copyEtc()
    {
        auto r = testsupport::run({"cp", "-a", "/etc", _etc});
        if (r.status != 0) {
            std::istringstream lines(r.out);
            std::string line;
            while (std::getline(lines, line)) {
                const std::string vanished = "No such file or directory";
                if (line.size() < vanished.size() ||
                    line.compare(line.size() - vanished.size(), vanished.size(), vanished) != 0)
                    throw std::runtime_error("copy of /etc: " + r.out);
            }
        }
        for (const char* file : {"passwd", "shadow", "group"})
            if (::access((_etc + "/" + file).c_str(), F_OK) != 0)
                throw std::runtime_error(std::string("copy of /etc lacks ") + file + ": " + r.out);
    }

    static void append(const std::string& file, const std::string& line)
    {
        int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        if (fd >= 0)
            ::close(fd);
        if (!ok)
            throw std::runtime_error("cannot add to " + file);
    }
    testsupport::TempDir _dir{"qvbaccounts"};
    std::string _etc = _dir.file("etc");
    bool _bound = false;
};

// The system user "quintovale": the host's when it has one, else one made
// for this test's namespace. Returns its user and group id.
inline std::pair<uid_t, gid_t> systemUser(ExtraAccounts& accounts, uid_t fallback)
{
    if (struct passwd* pw = getpwnam("quintovale"))
        return {pw->pw_uid, pw->pw_gid};
    accounts.add("quintovale", fallback, "/nonexistent");
    return {fallback, fallback};
}

// --- A private sshd ----------------------------------------------------------------

// sshd on a free loopback port with its own host key, and a remote user that
// exists only in this test's mount namespace (copies of the account files
// are bound over the host's), with a key and a password login. Call
// privateMounts() first.
class Sshd {
public:
    static constexpr uid_t kUid = 61751;
    Sshd() : port(testsupport::freePort())
    {
        ::chmod(dir.path().c_str(), 0755);
        home = dir.file("home");
        ::mkdir(home.c_str(), 0755);
        ::chown(home.c_str(), kUid, kUid);
        std::string out = sh("ssh-keygen -q -t ed25519 -N '' -f " + dir.file("host_key") + " && ssh-keygen -q -t ed25519 -N '' -f " +
                             dir.file("client_key") + " && ssh-keygen -q -t ed25519 -N '' -f " + dir.file("other_key"));
        std::string hostPub = testsupport::readFile(dir.file("host_key.pub"));
        hostPub = hostPub.substr(0, hostPub.find(' ', hostPub.find(' ') + 1));
        knownHosts = "[127.0.0.1]:" + std::to_string(port) + " " + hostPub + "\n";
        clientKey = testsupport::readFile(dir.file("client_key"));
        otherKey = testsupport::readFile(dir.file("other_key"));
        writeFile(dir.file("authorized_keys"), testsupport::readFile(dir.file("client_key.pub")), 0644);
        std::string hash = testsupport::run({"openssl", "passwd", "-6", "-stdin"}, password + "\n").out;
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
            hash.pop_back();
        _accounts.add(user, kUid, home, hash);
        ::mkdir("/run/sshd", 0755);
        writeFile(dir.file("sshd_config"),
                  "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + dir.file("host_key") +
                      "\nPidFile " + dir.file("sshd.pid") + "\nAuthorizedKeysFile " + dir.file("authorized_keys") +
                      "\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                      "PermitRootLogin no\nAllowUsers " + user + "\nSubsystem sftp internal-sftp\nLogLevel VERBOSE\n",
                  0600);
        _proc = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", dir.file("sshd_config")},
                                          dir.file("sshd.log"));
        // Ready when it accepts a connection.
        auto end = deadline(kWait);
        for (;;) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (ok)
                break;
            if (msLeft(end) == 0 || _proc->exited())
                throw std::runtime_error("sshd did not start: " + log());
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 20);
        }
    }
    ~Sshd()
    {
        _proc.reset();
    }
    // A directory below the remote user's home that the user owns.
    std::string remoteDir(const std::string& name)
    {
        std::string p = home + "/" + name;
        ::mkdir(p.c_str(), 0700);
        ::chown(p.c_str(), kUid, kUid);
        return p;
    }
    std::string log() const { return testsupport::readFile(dir.file("sshd.log")); }

    testsupport::TempDir dir{"qvbsshd"};
    int port;
    std::string user = "qvbremote";
    std::string password = "Remote pass 'with' \"quotes\" $HOME";
    std::string home, knownHosts, clientKey, otherKey;

private:
    ExtraAccounts _accounts;
    std::unique_ptr<Process> _proc;
};

// --- User trees ----------------------------------------------------------------

// A user's files as a hoster has them: odd names (blanks, a line feed, bytes
// that are no UTF-8), modes and owners of several kinds, a sparse and a large
// file, symbolic and hard links.
inline void makeUserTree(const std::string& root, size_t largeBytes = 8u << 20)
{
    ::mkdir(root.c_str(), 0751);
    std::string www = root + "/www";
    ::mkdir(www.c_str(), 0755);
    writeFile(www + "/index.html", "<h1>hello</h1>\n", 0644);
    writeFile(www + "/with blank name.txt", "blank\n", 0600);
    writeFile(www + "/line\nfeed", "lf\n", 0640);
    writeFile(www + "/latin1-\xe9\xff", "bytes\n", 0644);
    writeFile(www + "/script.sh", "#!/bin/sh\necho hi\n", 0750);
    std::string sub = www + "/deep/er/still";
    sh("mkdir -p '" + sub + "'");
    writeFile(sub + "/leaf", std::string(1000, 'x'), 0444);
    ::chmod((www + "/deep").c_str(), 02775);
    // Sparse: a hole between two written ends.
    int fd = ::open((root + "/sparse.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    (void)!::pwrite(fd, "start", 5, 0);
    (void)!::pwrite(fd, "end", 3, 64u << 20);
    ::close(fd);
    // Large and incompressible.
    std::string large;
    large.resize(largeBytes);
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < largeBytes; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        large[i] = static_cast<char>(x);
    }
    writeFile(root + "/large.bin", large, 0644);
    (void)!::symlink("www/index.html", (root + "/link-to-index").c_str());
    (void)!::symlink("/nonexistent/dangling", (root + "/dangling").c_str());
    (void)!::link((www + "/index.html").c_str(), (root + "/hardlink-index").c_str());
    // Another owner than root, as files of a web space have.
    (void)!::chown((www + "/index.html").c_str(), 33, 33);
    (void)!::lchown((root + "/link-to-index").c_str(), 1000, 1000);
    (void)!::chown(sub.c_str(), 1000, 100);
}

// Every entry below root with type, mode, owner, size, link target, content
// digest and mtime; hard links noted by the first path of their inode.
inline std::map<std::string, std::string> describeTree(const std::string& root)
{
    std::map<std::string, std::string> out;
    std::map<std::pair<dev_t, ino_t>, std::string> seen;
    std::function<void(const std::string&)> walk = [&](const std::string& rel) {
        std::string full = rel.empty() ? root : root + "/" + rel;
        DIR* d = ::opendir(full.c_str());
        if (!d)
            return;
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
        std::sort(names.begin(), names.end());
        for (const auto& n : names) {
            std::string r = rel.empty() ? n : rel + "/" + n;
            std::string f = root + "/" + r;
            struct stat st;
            if (::lstat(f.c_str(), &st) != 0)
                continue;
            std::string desc = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                               std::to_string(st.st_gid);
            if (S_ISLNK(st.st_mode)) {
                char buf[4096];
                ssize_t k = ::readlink(f.c_str(), buf, sizeof buf);
                desc += " -> " + std::string(buf, k > 0 ? static_cast<size_t>(k) : 0);
            } else {
                desc += " mtime " + std::to_string(st.st_mtime);
            }
            if (S_ISREG(st.st_mode)) {
                desc += " size " + std::to_string(st.st_size);
                auto key = std::make_pair(st.st_dev, st.st_ino);
                if (st.st_nlink > 1 && seen.count(key))
                    desc += " hardlink " + seen[key];
                else
                    seen[key] = r;
                std::string data = testsupport::readFile(f);
                desc += " sum " + std::to_string(std::hash<std::string>{}(data));
            }
            out[r] = desc;
            if (S_ISDIR(st.st_mode))
                walk(r);
        }
    };
    walk("");
    return out;
}

// Temporary files of a daemon (key and known-hosts files) now present in its
// run directory.
inline std::set<std::string> runDirSecrets(const std::string& runDir)
{
    std::set<std::string> out;
    DIR* d = ::opendir(runDir.c_str());
    if (!d)
        return out;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 7 && n[0] == '.' && n[n.size() - 7] == '_')
            out.insert(n);
    }
    ::closedir(d);
    return out;
}

// The command lines of all processes now running, each as one text with
// blanks between the arguments.
inline std::vector<std::string> allCommandLines()
{
    std::vector<std::string> out;
    DIR* d = ::opendir("/proc");
    while (dirent* e = ::readdir(d)) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0])))
            continue;
        std::string c = testsupport::readFile(std::string("/proc/") + e->d_name + "/cmdline");
        std::replace(c.begin(), c.end(), '\0', ' ');
        if (!c.empty())
            out.push_back(c);
    }
    ::closedir(d);
    return out;
}

} // namespace bktest
