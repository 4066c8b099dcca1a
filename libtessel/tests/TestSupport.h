#pragma once
// Small pieces that many tests share. Free of GoogleTest, so that the helper
// programs the tests start may use them too.

#include "libtessel/Util/Log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace testsupport {

// How long a test waits for what it expects before it fails. Every wait ends
// as soon as its condition holds, so a long bound costs nothing when things
// go well; it is set for a machine that runs the whole suite in parallel
// beside other builds, where a log line that comes in 3 s on a quiet machine
// took more than 20 s. Checks that something does not happen use a short
// time of their own instead.
constexpr double kWaitSeconds = 60.0;

// The program runs under ThreadSanitizer: the few cases it cannot run skip,
// each with its reason.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// The one poll-until of the tests: polls cond until it holds or `seconds`
// have passed; its last answer. The pause between polls grows from a
// millisecond to `longestPause`, so a quick answer is seen at once and a
// slow one costs little CPU; a condition that costs a real peer something
// (a program started, a mail sent) asks for a longer one. A test whose
// events come from its own event loop runs that loop instead
// (qvtest::runUntil).
template <typename F>
bool waitUntil(F&& cond, double seconds = kWaitSeconds,
    std::chrono::milliseconds longestPause = std::chrono::milliseconds(50))
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto pause = std::min(std::chrono::milliseconds(1), longestPause);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end)
            return cond();
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, longestPause);
    }
    return true;
}

// The file a suite-wide fixture (the MariaDB server, the certificate
// peers) keeps its state in: `builtIn`, in the build directory, unless
// QV_TEST_STATE_DIR names a directory for the run, where the file of the
// same name is used. Two runs of one build's suite at once, each with a
// directory of its own, then each start and use servers of their own. The
// fixture scripts make the same choice.
inline std::string fixtureStateFile(const std::string& builtIn)
{
    const char* dir = std::getenv("QV_TEST_STATE_DIR");
    if (!dir || !*dir)
        return builtIn;
    return (std::filesystem::path(dir) / std::filesystem::path(builtIn).filename()).string();
}

namespace detail {

// True when a TCP socket can be bound to the loopback port right now; the
// socket (close-on-exec) is left open in `*held` when asked for, else closed.
inline bool loopbackBindable(int port, int* held = nullptr)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok && held)
        *held = fd;
    else
        ::close(fd);
    return ok;
}

inline int kernelPick()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A port the kernel picks is free only until someone else is handed it
// too, and two tests that start at once may both get it in the moment
// before either daemon binds it. So each test process claims a block of
// its own below the kernel's range for outgoing connections, through a
// lock that lasts as long as the process, and hands out its ports in turn.
class PortBlock {
public:
    static constexpr int kSize = 128;
    static constexpr int kBase = 10000;

    static PortBlock& instance()
    {
        static PortBlock block;
        return block;
    }

    // The next port of the block for which `fits` holds, or 0 without a
    // block or when none does.
    template <typename Fits>
    int next(Fits&& fits)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_first == 0)
            return 0;
        for (int i = 0; i < kSize; ++i) {
            const int port = _first + _turn;
            _turn = (_turn + 1) % kSize;
            if (fits(port))
                return port;
        }
        return 0;
    }

private:
    PortBlock()
    {
        int low = 32768;
        if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
            if (std::fscanf(f, "%d", &low) != 1)
                low = 32768;
            std::fclose(f);
        }
        const int blocks = (low - kBase) / kSize;
        const std::string dir = "/tmp/qvtest-ports";
        ::mkdir(dir.c_str(), 01777);
        for (int i = 0; i < blocks; ++i) {
            const int block = (static_cast<int>(::getpid()) + i) % blocks;
            const std::string path = dir + "/" + std::to_string(block);
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0)
                continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                _first = kBase + block * kSize;
                return; // the descriptor stays open: the lock is the process's
            }
            ::close(fd);
        }
    }

    std::mutex _mutex;
    int _first = 0;
    int _turn = 0;
};

} // namespace detail

// A loopback port nobody listens on right now, and that no other test
// process is handed.
inline int freePort()
{
    const int port = detail::PortBlock::instance().next([](int p) { return detail::loopbackBindable(p); });
    return port ? port : detail::kernelPick();
}

// A loopback port p such that p and p + 1 are both free right now, for a
// program that takes a port and the next one (a control port and its data
// port). Both are held while the second is tried, so the two are free at
// the same time.
inline int freePortPair()
{
    auto bothFree = [](int port) {
        int first = -1;
        if (!detail::loopbackBindable(port, &first))
            return false;
        const bool second = detail::loopbackBindable(port + 1);
        ::close(first);
        return second;
    };
    using detail::PortBlock;
    const int port = PortBlock::instance().next(
        [&](int p) { return (p + 1 - PortBlock::kBase) % PortBlock::kSize != 0 && bothFree(p); });
    if (port)
        return port;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int p = detail::kernelPick();
        if (p < 65535 && bothFree(p))
            return p;
    }
    throw std::runtime_error("no two free loopback ports in a row");
}

// A fresh directory under the system's temporary directory, removed with its
// contents when the test is over.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qvtest")
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
        _path = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }

private:
    std::string _path;
};

// Keeps every line logged while it exists, with its level. Lines may come
// from the library's own threads.
class CaptureChannel : public LogChannel {
public:
    // Into the log's list only once the lines exist, and out of it before
    // they go: the base would register it before them and unregister it
    // after them, while another thread can be adding one.
    explicit CaptureChannel(Log::level_t level = Log::DEBUG) : LogChannel(DeferRegistration{})
    {
        Log::registerChannel(this, level, {});
    }
    ~CaptureChannel() override { Log::unregisterChannel(this); }
    void log(Log::level_t level, const char*, unsigned int, const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(_mtx);
        got.emplace_back(level, text);
    }
    // A copy taken under the lock: `got` itself may only be read once no
    // other thread can log any more (a line added meanwhile can move it).
    std::vector<std::pair<Log::level_t, std::string>> lines() const
    {
        std::lock_guard<std::mutex> lock(_mtx);
        return got;
    }
    std::vector<std::pair<Log::level_t, std::string>> got;

private:
    mutable std::mutex _mtx;
};

// The whole file as bytes; empty when it cannot be read, which the callers'
// comparisons then report.
inline std::string readFile(const std::string& path)
{
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof(buf))) > 0 || (r < 0 && errno == EINTR))
        if (r > 0)
            out.append(buf, static_cast<size_t>(r));
    ::close(fd);
    return out;
}

// The processes (zombies and this one aside) whose command line holds
// text: what a daemon started with a test's own files left running.
inline std::vector<pid_t> processesNaming(const std::string& text)
{
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0 || pid == ::getpid())
            continue;
        const std::string stat = readFile(entry.path().string() + "/stat");
        const size_t end = stat.rfind(") ");
        if (end == std::string::npos || stat.compare(end + 2, 1, "Z") == 0)
            continue;
        if (readFile(entry.path().string() + "/cmdline").find(text) != std::string::npos)
            out.push_back(pid);
    }
    return out;
}

struct RunResult {
    int status = -1;   // exit code, or -1 when the child did not exit normally
    std::string out;   // standard output and standard error together
};

// Runs a program with the given arguments (no shell), feeding `input` on its
// standard input.
inline RunResult run(const std::vector<std::string>& args, const std::string& input = "")
{
    // A test that runs an event loop of its own may reap any child of the
    // process (the loop's child watcher asks for every pid), and the exit
    // status would be lost to it. So the program runs below a go-between
    // child that waits for it and writes its status into a pipe of its own.
    int inPipe[2], outPipe[2], statusPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(statusPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::signal(SIGCHLD, SIG_DFL);
        close(inPipe[1]);
        close(outPipe[0]);
        close(statusPipe[0]);
        pid_t program = fork();
        if (program == 0) {
            dup2(inPipe[0], 0);
            dup2(outPipe[1], 1);
            dup2(outPipe[1], 2);
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(inPipe[0]);
        close(outPipe[1]);
        int st = 0;
        int status = -1;
        if (program > 0) {
            while (waitpid(program, &st, 0) < 0 && errno == EINTR) {
            }
            status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        ssize_t w = write(statusPipe[1], &status, sizeof status);
        _exit(w == sizeof status ? 0 : 1);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(statusPipe[1]);
    // The programs run here say little while they read, so writing all of the
    // input before reading cannot deadlock.
    size_t off = 0;
    while (off < input.size()) {
        ssize_t n = write(inPipe[1], input.data() + off, input.size() - off);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    close(inPipe[1]);
    RunResult r;
    char buf[4096];
    ssize_t n;
    while ((n = read(outPipe[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            r.out.append(buf, static_cast<size_t>(n));
    close(outPipe[0]);
    int status = -1;
    while ((n = read(statusPipe[0], &status, sizeof status)) < 0 && errno == EINTR) {
    }
    close(statusPipe[0]);
    r.status = n == sizeof status ? status : -1;
    // Reaped here unless the test's own loop took it first.
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return r;
}

// The message of what f throws, so that a test can compare it as text.
template <typename F>
std::string errorOf(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// The what() of the std::runtime_error f throws; anything else escapes to
// fail the test.
template <typename F>
std::string thrown(F&& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// Debian's vsftpd: the package's program, or the copy that
// scripts/install-deps.sh unpacks where ProFTPD holds the package's place
// (both provide ftp-server).
inline std::string vsftpdProgram()
{
    if (::access("/usr/sbin/vsftpd", X_OK) == 0)
        return "/usr/sbin/vsftpd";
    return "/opt/quintovale-test/vsftpd/usr/sbin/vsftpd";
}

// What a child run by inPrivateMounts reported, and its process id.
struct ChildReport {
    pid_t pid = -1;
    std::string text;
};

// Runs body(report) in a forked child with a private mount namespace, so
// that whatever it mounts never reaches the host. report(text) hands the
// text to the parent and ends the child. A text that starts with "SKIP "
// means the machine cannot run the test; it also comes back when the
// namespace itself cannot be made (no privilege, for one).
template <typename Body>
ChildReport inPrivateMounts(Body&& body)
{
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        close(fds[0]);
        auto report = [&](const std::string& s) {
            (void)!write(fds[1], s.data(), s.size());
            _exit(0);
        };
        if (unshare(CLONE_NEWNS) != 0)
            report(std::string("SKIP unshare: ") + strerror(errno));
        // Without this the child's mounts would propagate to the host.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            report(std::string("SKIP private mounts: ") + strerror(errno));
        body(report);
        report("");
    }
    close(fds[1]);
    ChildReport r;
    r.pid = pid;
    char buf[1024];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            r.text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return r;
}

// A test CA and a server certificate for 127.0.0.1 signed by it, made by
// openssl in dir: ca.pem, ca.key, srv.pem and srv.key. Empty when made,
// else what openssl said.
inline std::string makeLoopbackPki(const std::string& dir, const std::string& caName)
{
    if (FILE* f = std::fopen((dir + "/ext.cnf").c_str(), "w")) {
        std::fputs("subjectAltName=IP:127.0.0.1\n", f);
        std::fclose(f);
    }
    const std::vector<std::vector<std::string>> steps{
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
         "/CN=" + caName, "-days", "1", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem"},
        {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
         "/CN=127.0.0.1", "-keyout", dir + "/srv.key", "-out", dir + "/srv.csr"},
        {"openssl", "x509", "-req", "-in", dir + "/srv.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
         "-CAcreateserial", "-days", "1", "-extfile", dir + "/ext.cnf", "-out", dir + "/srv.pem"},
    };
    for (const auto& step : steps) {
        RunResult r = run(step);
        if (r.status != 0)
            return r.out.empty() ? "openssl failed" : r.out;
    }
    return "";
}

// A child program whose standard input and output are pipes of the test's:
// its pid, the end that writes its input and the end that reads its output
// (both close-on-exec).
struct PipedChild {
    pid_t pid;
    int in;
    int out;
};

// Starts the program at the path args[0] with `args`; one that cannot be
// executed ends with 127. Throws where a pipe or the fork fails.
inline PipedChild startPiped(const std::vector<std::string>& args)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    return {pid, in[1], out[0]};
}

// A peer program that prints its port on its first line and ends when its
// standard input closes.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& args)
    {
        const PipedChild child = startPiped(args);
        _pid = child.pid;
        _stdin = child.in;
        std::string line;
        char c;
        ssize_t n;
        while ((n = read(child.out, &c, 1)) == 1 && c != '\n')
            line += c;
        close(child.out);
        if (line.empty()) {
            stop();
            throw std::runtime_error("peer did not start: " + args.back());
        }
        _port = std::stoi(line);
    }
    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int port() const { return _port; }

    void command(const std::string& line)
    {
        std::string text = line + "\n";
        if (write(_stdin, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("peer command failed");
    }

    void stop()
    {
        if (_stdin >= 0) {
            close(_stdin);
            _stdin = -1;
        }
        if (_pid > 0) {
            // Requests held open in the peer would keep it from ending on
            // its own.
            kill(_pid, SIGTERM);
            int st;
            while (waitpid(_pid, &st, 0) < 0 && errno == EINTR) {
            }
            _pid = -1;
        }
    }

private:
    pid_t _pid = -1;
    int _stdin = -1;
    int _port = 0;
};

} // namespace testsupport
