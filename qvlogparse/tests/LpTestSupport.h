#pragma once
// The log parser as its users run it: the real binary as a child process,
// its console output read through a pipe, configuration and logs in a
// temporary directory. Waiting is done on the pipe and on files, never by
// sleeping a fixed time.
#include "TestSupport.h"

#include <chrono>
#include <filesystem>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace lptest {

constexpr int kWaitMs = static_cast<int>(testsupport::kWaitSeconds * 1000);

inline void writeFile(const std::string& path, const std::string& content)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("open " + path + ": " + strerror(errno));
    size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n <= 0)
            throw std::runtime_error("write " + path);
        off += static_cast<size_t>(n);
    }
    ::close(fd);
}

inline void appendFile(const std::string& path, const std::string& content)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("open " + path + ": " + strerror(errno));
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        throw std::runtime_error("append " + path);
    ::close(fd);
}

// Waits until process `pid` has `path` open and has read it to `offset`, as
// its /proc entry shows: the only outward sign of bytes read that do not yet
// form a line, and of a watcher that is running.
inline bool waitReadPosition(pid_t pid, const std::string& path, long offset, int timeoutMs = kWaitMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(fdDir, ec)) {
            std::error_code lec;
            if (std::filesystem::read_symlink(e.path(), lec).string() != path)
                continue;
            std::string info = testsupport::readFile(
                "/proc/" + std::to_string(pid) + "/fdinfo/" + e.path().filename().string());
            if (info.rfind("pos:", 0) == 0 && std::stol(info.substr(4)) == offset)
                return true;
        }
        struct timespec ts = {0, 5 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

class Daemon {
public:
    using Clock = std::chrono::steady_clock;

    // env: extra variables for the child, such as the library search path.
    Daemon(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {})
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        _pid = fork();
        if (_pid < 0)
            throw std::runtime_error("fork");
        if (_pid == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            for (const auto& [k, v] : env)
                setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        _fd = fds[0];
    }
    ~Daemon()
    {
        if (_pid > 0 && !_exited) {
            kill(_pid, SIGKILL);
            int st;
            waitpid(_pid, &st, 0);
        }
        if (_fd >= 0)
            close(_fd);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t pid() const { return _pid; }
    const std::string& output() const { return _out; }

    // Reads output until `text` occurs `count` times or the child closes its
    // output; true when found.
    bool waitFor(const std::string& text, size_t count = 1, int timeoutMs = kWaitMs)
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (occurrences(text) >= count)
                return true;
            if (_fd < 0)
                return false;
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0)
                return false;
            if (!readSome(left))
                return occurrences(text) >= count;
        }
    }

    size_t occurrences(const std::string& text) const
    {
        size_t n = 0;
        for (size_t pos = _out.find(text); pos != std::string::npos; pos = _out.find(text, pos + 1))
            ++n;
        return n;
    }

    void signal(int sig) { kill(_pid, sig); }

    bool waitReadPosition(const std::string& path, long offset, int timeoutMs = kWaitMs)
    {
        return lptest::waitReadPosition(_pid, path, offset, timeoutMs);
    }

    // Asks for a dump (USR1) and awaits its acknowledgement, until pred() holds.
    bool dumpUntil(const std::function<bool()>& pred, int timeoutMs = kWaitMs)
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            size_t seen = occurrences("Got USR1 signal, dumping stats");
            signal(SIGUSR1);
            if (!waitFor("Got USR1 signal, dumping stats", seen + 1, kWaitMs))
                return false;
            // The acknowledgement comes before the write; one more round
            // trip orders the check after it.
            seen = occurrences("Got USR1 signal, dumping stats");
            signal(SIGUSR1);
            if (!waitFor("Got USR1 signal, dumping stats", seen + 1, kWaitMs))
                return false;
            if (pred())
                return true;
        }
        return false;
    }

    // Reads the output to its end and reaps the child: the exit status, or -1.
    int waitExit(int timeoutMs = kWaitMs)
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (_fd >= 0) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0)
                return -2;
            readSome(left);
        }
        int st = 0;
        waitpid(_pid, &st, 0);
        _exited = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    // False once the child closed its output (or on time-out).
    bool readSome(int timeoutMs)
    {
        struct pollfd p = {_fd, POLLIN, 0};
        int r = poll(&p, 1, timeoutMs);
        if (r <= 0)
            return r < 0 && errno == EINTR;
        char buf[8192];
        ssize_t n = read(_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            return true;
        if (n <= 0) {
            close(_fd);
            _fd = -1;
            return false;
        }
        _out.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t _pid = -1;
    int _fd = -1;
    bool _exited = false;
    std::string _out;
};

} // namespace lptest
