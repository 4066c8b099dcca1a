#pragma once
// What the benchmarks of the running program share: the real program
// started as root with a temporary state on SQLite (plain HTTP on
// loopback), a blocking keep-alive client, the processor time of the
// service's processes, and the library's tiny routed GET on a loop thread
// of the benchmark's own (the reference of the request benchmarks). What
// the benchmarks of the panel's code in their own process also use is in
// PanelBench.h.

#include "PanelBench.h"
#include "TestSupport.h"

#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Socket.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace servicebench {

using Clock = std::chrono::steady_clock;
using testsupport::freePort;
// The administrator's password that Service sets.
inline const char kPassword[] = "a long benchmark password";

inline int runProgram(const std::vector<std::string>& args, const char* env = nullptr, const char* env2 = nullptr)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (env)
            putenv(const_cast<char*>(env));
        if (env2)
            putenv(const_cast<char*>(env2));
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One keep-alive connection; reconnects when the server closed it between
// requests.
class Client {
public:
    explicit Client(int port) : _port(port) {}
    ~Client()
    {
        if (_fd >= 0)
            ::close(_fd);
    }

    // The status; the body and the head when asked for.
    int roundTrip(const std::string& request, std::string* body = nullptr, std::string* head = nullptr)
    {
        for (int attempt = 0; attempt < 2; attempt++) {
            if (_fd < 0)
                connectNow();
            if (::send(_fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
                int status = readAnswer(body, head);
                if (status > 0)
                    return status;
            }
            ::close(_fd);
            _fd = -1;
            _buf.clear();
        }
        throw std::runtime_error("no answer from port " + std::to_string(_port));
    }

private:
    void connectNow()
    {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(_port));
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect failed");
    }

    bool fill()
    {
        char chunk[16384];
        ssize_t n = ::recv(_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        _buf.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int readAnswer(std::string* body, std::string* headOut)
    {
        size_t end;
        while ((end = _buf.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return 0;
        const std::string head = _buf.substr(0, end);
        const int status = std::atoi(head.c_str() + 9);
        size_t length = 0;
        size_t cl = head.find("\r\nContent-Length: ");
        if (cl == std::string::npos)
            cl = head.find("\r\ncontent-length: ");
        if (cl != std::string::npos)
            length = std::strtoul(head.c_str() + cl + 18, nullptr, 10);
        while (_buf.size() < end + 4 + length)
            if (!fill())
                return 0;
        if (body)
            *body = _buf.substr(end + 4, length);
        if (headOut)
            *headOut = head;
        _buf.erase(0, end + 4 + length);
        return status;
    }

    int _port;
    int _fd = -1;
    std::string _buf;
};

// Processor time, in microseconds, of a process and every process below it
// (threads that ended included), read from each process's CPU-time clock
// (nanoseconds, where the tick count of /proc moves in steps of 10 ms).
inline double treeCpuUs(pid_t pid)
{
    double us = 0;
    clockid_t clock;
    timespec ts{};
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &ts) == 0)
        us = static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        pid_t child;
        while (children >> child)
            us += treeCpuUs(child);
    }
    return us;
}

inline double threadCpuUs(std::thread& t)
{
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(t.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0)
        return 0;
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// QV_BENCH_JOURNAL=WAL runs the service's database in that journal mode
// instead of the driver's default.
inline std::string journalOption()
{
    const char* mode = getenv("QV_BENCH_JOURNAL");
    return mode && *mode ? std::string(",journal_mode=") + mode : std::string();
}

// QV_BENCH_BASELINE=<directory> names an earlier build to measure beside
// this one in the same run: the directory holds its program "quintovale",
// its "libtessel.so.0" and its "drivers" directory.
inline std::string baselineDir()
{
    const char* dir = getenv("QV_BENCH_BASELINE");
    return dir && *dir ? std::string(dir) : std::string();
}

// The running service with the administrator's password set; stopped at
// exit. Made from this build, or from a directory laid out as
// baselineDir() describes.
class Service {
public:
    explicit Service(const std::string& build = std::string())
    {
        if (geteuid() != 0)
            throw std::runtime_error("the program runs only as root");
        _bin = build.empty() ? std::string(QUINTOVALE_BIN) : build + "/quintovale";
        if (!build.empty())
            _libraryPath = "LD_LIBRARY_PATH=" + build;
        _dir = (std::filesystem::temp_directory_path() / "qvservicebenchXXXXXX").string();
        if (!mkdtemp(_dir.data()))
            throw std::runtime_error("mkdtemp failed");
        std::filesystem::create_directories(_dir + "/run");
        std::filesystem::create_directories(_dir + "/db");
        drivers = build.empty()
                      ? (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "drivers").string()
                      : build + "/drivers";
        port = freePort();
        _conf = _dir + "/quintovale.conf";
        std::ofstream(_conf) << "base_path = " << _dir << "\n"
                             << "pid_file = " << _dir << "/run/quintovale.pid\n"
                             << "log_file = " << _dir << "/quintovale.log\n"
                             << "log_level = warning\n"
                             << "library_path = " << drivers << "\n"
                             << "user = root\ngroup = root\n"
                             << "db_driver = sqlite\n"
                             << "db_name = " << _dir << "/db/panel.db\n"
                             << "db_options = create" << journalOption() << "\n"
                             << "http_socket = 127.0.0.1:" << port << "\n"
                             << "http_ssl_socket = 127.0.0.1:" << freePort() << "\n"
                             << "http_access_log = access.log\n"
                             << "http_ssl_certificate = sslcert.pem\n"
                             << "screenshot_cache_path = shots\n"
                             << "http_htdocs_path = htdocs\n"
                             << "qvcp_socket =\n"
                             << "qvcp_local = socket:" << _dir << "/run/quintovale.sock\n";
        // Its agent runs the build's scripts: what they write for the host
        // goes below a root of the service's own, not into this host's /etc.
        std::filesystem::create_directories(_dir + "/root");
        _luaRoot = "QV_LUA_ROOT=" + _dir + "/root";
        if (runProgram({_bin, "-c", _conf}, _luaRoot.c_str(), library()) != 0)
            throw std::runtime_error("the service did not start; see " + _dir);
        std::ifstream(_dir + "/run/quintovale.pid") >> pid;
        static std::string env = std::string("QVINITPW=") + kPassword;
        if (runProgram({_bin, "-c", _conf, "--pwreset"}, env.c_str(), library()) != 0)
            throw std::runtime_error("--pwreset failed");
        // The service answers once its server process listens.
        auto end = Clock::now() + std::chrono::seconds(30);
        for (;;) {
            try {
                Client c(port);
                c.roundTrip("GET / HTTP/1.1\r\nHost: bench\r\n\r\n");
                break;
            } catch (const std::exception&) {
                if (Clock::now() > end)
                    throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    ~Service()
    {
        runProgram({_bin, "-c", _conf, "-k", "stop"}, library());
        std::error_code ec;
        std::filesystem::remove_all(_dir, ec);
    }

    // The service's state directory (its database is db/panel.db there).
    const std::string& dir() const { return _dir; }

    static Service& get()
    {
        static Service s;
        return s;
    }
    // The baseline's service; null without QV_BENCH_BASELINE.
    static Service* baseline()
    {
        static std::unique_ptr<Service> s = baselineDir().empty() ? nullptr : std::make_unique<Service>(baselineDir());
        return s.get();
    }

    // The processor time of the service's processes.
    double cpuUs() const { return treeCpuUs(pid); }

    int port = 0;
    pid_t pid = 0;
    // The database drivers' directory of the build it was made from.
    std::string drivers;

private:
    const char* library() const { return _libraryPath.empty() ? nullptr : _libraryPath.c_str(); }

    std::string _dir;
    std::string _conf;
    std::string _bin;
    std::string _libraryPath;
    std::string _luaRoot;
};

// The library benchmark's tiny routed GET on a loop thread of its own.
class TinyServer {
public:
    TinyServer()
    {
        port = freePort();
        _thread = std::thread([this] { serve(); });
        while (!_ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~TinyServer()
    {
        _stop = true;
        _thread.join();
    }
    int port = 0;
    double cpuUs() { return threadCpuUs(_thread); }

private:
    void serve()
    {
        EventLoop loop;
        Socket::init(loop);
        HttpConnection::init(loop);
        ConnectionManager manager(&loop);
        HttpRouter router({});
        router.get("/tiny", false, [](HttpRequest& r) {
            HttpResponse res(r);
            res.contentType("text/plain");
            res.add(std::string("hello\n"));
            r.answer(res);
        });
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 64) != 0)
            std::abort();
        EventWatcherIO* acceptor = loop.watchIO(fd, 1, [&](int) {
            for (;;) {
                int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    return;
                auto* conn = new HttpConnection(&manager, Socket(loop, c), nullptr);
                manager.registerConnection(conn);
                conn->setKeepaliveCount(1000);
                conn->setHeaderReadyCb([&router](HttpRequest& r) { return router.preflightRoute(r); });
                conn->setRequestCompleteCb([&router](HttpRequest& r) { return router.completeRoute(r); });
            }
        });
        EventWatcherTimer* tick = loop.watchTimer(0.05, [](int) {}, true, true);
        _ready = true;
        while (!_stop)
            loop.run();
        delete tick;
        delete acceptor;
        ::close(fd);
    }

    std::atomic<bool> _ready{false};
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

} // namespace servicebench
