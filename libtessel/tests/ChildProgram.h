#pragma once
// A program started by a daemon's tests as its users start it: its pid, a
// pipe to its standard input and one from its standard output (or its output
// going to a file), waited for on a pidfd so that no test sleeps.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

using Clock = std::chrono::steady_clock;

// How long a killed program may take to be reaped.
constexpr double kReapWait = 60.0;

inline int msLeft(Clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

inline Clock::time_point deadline(double seconds)
{
    return Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

class ChildProgram {
public:
    ChildProgram(const std::vector<std::string>& args, const std::string& outputFile = "")
    {
        int in[2], out[2] = {-1, -1};
        if (pipe2(in, O_CLOEXEC) != 0 || (outputFile.empty() && pipe2(out, O_CLOEXEC) != 0))
            throw std::runtime_error("pipe failed");
        _pid = fork();
        if (_pid < 0)
            throw std::runtime_error("fork failed");
        if (_pid == 0) {
            dup2(in[0], 0);
            if (outputFile.empty()) {
                dup2(out[1], 1);
            } else {
                int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(in[0]);
        _in = in[1];
        if (out[0] >= 0) {
            ::close(out[1]);
            _out = out[0];
        }
        _pidfd = static_cast<int>(syscall(SYS_pidfd_open, _pid, 0));
    }
    ~ChildProgram()
    {
        closeInput();
        if (_pid > 0 && !_reaped) {
            ::kill(_pid, SIGKILL);
            wait(kReapWait);
        }
        if (_out >= 0)
            ::close(_out);
        if (_pidfd >= 0)
            ::close(_pidfd);
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    pid_t pid() const { return _pid; }
    void closeInput()
    {
        if (_in >= 0)
            ::close(_in);
        _in = -1;
    }
    void write(const std::string& text)
    {
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = ::write(_in, text.data() + off, text.size() - off);
            if (n <= 0)
                throw std::runtime_error("write to child failed");
            off += static_cast<size_t>(n);
        }
    }
    // The next line of standard output, or nothing when none came in time.
    std::optional<std::string> readLine(Clock::time_point end)
    {
        for (;;) {
            size_t lf = _buf.find('\n');
            if (lf != std::string::npos) {
                std::string line = _buf.substr(0, lf);
                _buf.erase(0, lf + 1);
                return line;
            }
            pollfd p{_out, POLLIN, 0};
            if (::poll(&p, 1, msLeft(end)) <= 0)
                return std::nullopt;
            char b[4096];
            ssize_t n = ::read(_out, b, sizeof b);
            if (n <= 0)
                return std::nullopt;
            _buf.append(b, static_cast<size_t>(n));
        }
    }
    // The exit status (-1 for a signal or a time-out), awaited on the pidfd.
    int wait(double seconds)
    {
        if (_reaped)
            return _status;
        pollfd p{_pidfd, POLLIN, 0};
        if (_pidfd >= 0 && ::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0)
            return -2;
        int st = 0;
        if (waitpid(_pid, &st, 0) != _pid)
            return -2;
        _reaped = true;
        _status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return _status;
    }
    bool exited() { return wait(0) != -2; }

private:
    pid_t _pid = -1;
    int _in = -1;
    int _out = -1;
    int _pidfd = -1;
    bool _reaped = false;
    int _status = -1;
    std::string _buf;
};

} // namespace testsupport
