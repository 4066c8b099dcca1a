#include "sshpass.h"

#include "Args.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace sshpass {

namespace {

std::string _password;
int _masterFd = -1;
int _ttyFd = -1;
unsigned long _passwordMatch = 0;
unsigned long _hostMatch = 0;
bool _passwordSent = false;

constexpr const char* kPasswordPrompt = "assword";
constexpr const char* kHostPrompt = "The authenticity of host ";

void sigchildHdl(int) {}

void resizeHdl(int)
{
    struct winsize ws;
    if (_ttyFd >= 0 && ::ioctl(_ttyFd, TIOCGWINSZ, &ws) == 0 && _masterFd >= 0)
        ::ioctl(_masterFd, TIOCSWINSZ, &ws);
}

bool writeAll(int fd, const char* data, size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

unsigned long match(const char* reference, const char* buffer, long length, unsigned long state)
{
    size_t refLen = strlen(reference);
    for (long i = 0; i < length && state < refLen; ++i) {
        if (buffer[i] == reference[state])
            ++state;
        else
            state = buffer[i] == reference[0] ? 1 : 0;
    }
    return state;
}

int handleoutput(int fd)
{
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0)
        return 0;
    if (Args::isDebug())
        fprintf(stderr, "read: %.*s\n", static_cast<int>(n), buf);
    _passwordMatch = match(kPasswordPrompt, buf, n, _passwordMatch);
    if (_passwordMatch == strlen(kPasswordPrompt)) {
        if (_passwordSent) {
            if (Args::isDebug())
                fprintf(stderr, "Password prompt found again, wrong password. Aborting...\n");
            return 64;
        }
        if (Args::isDebug())
            fprintf(stderr, "Password prompt found, sending password\n");
        if (!writeAll(fd, _password.data(), _password.size()) || !writeAll(fd, "\n", 1)) {
            perror("write() failed");
            return 71;
        }
        _passwordMatch = 0;
        _passwordSent = true;
    }
    _hostMatch = match(kHostPrompt, buf, n, _hostMatch);
    if (_hostMatch == strlen(kHostPrompt)) {
        if (Args::isDebug())
            fprintf(stderr, "Found host authentication prompt. Aborting...\n");
        return 64;
    }
    return 0;
}

int run(int argc, char** argv)
{
    const char* pw = ::getenv("QV_SSHPASS");
    if (!pw) {
        fprintf(stderr, "QV_SSHPASS environment variable not set!\n");
        return 64;
    }
    _password = pw;
    // The command needs no copy of the password.
    ::unsetenv("QV_SSHPASS");
    if (argc < 1) {
        fprintf(stderr, "Failed to execute command: no command given\n");
        return 64;
    }

    _masterFd = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (_masterFd < 0) {
        perror("Failed to get pseudo terminal");
        return 71;
    }
    ::fcntl(_masterFd, F_SETFL, ::fcntl(_masterFd, F_GETFL) | O_NONBLOCK);
    if (::grantpt(_masterFd) != 0) {
        perror("Failed to change pseudo terminal permission");
        return 71;
    }
    if (::unlockpt(_masterFd) != 0) {
        perror("Failed to unlock pseudo terminal");
        return 71;
    }
    _ttyFd = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
    if (_ttyFd >= 0) {
        struct winsize ws;
        if (::ioctl(_ttyFd, TIOCGWINSZ, &ws) == 0) {
            ::signal(SIGWINCH, resizeHdl);
            ::ioctl(_masterFd, TIOCSWINSZ, &ws);
        }
    }
    struct sigaction sa{};
    sa.sa_handler = sigchildHdl;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGCHLD, &sa, nullptr);
    std::string slaveName = ::ptsname(_masterFd);

    // Blocked before the fork, so that a child which ends at once cannot
    // signal before the loop below waits for it: pselect would then wait
    // for a signal already taken. The child gets the caller's mask back.
    sigset_t block, empty, callers;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigemptyset(&empty);
    ::sigprocmask(SIG_BLOCK, &block, &callers);

    pid_t child = ::fork();
    if (child < 0) {
        perror("Failed to fork child process");
        return 71;
    }
    if (child == 0) {
        ::setsid();
        int slave = ::open(slaveName.c_str(), O_RDWR);
        if (slave >= 0)
            ::close(slave);
        ::close(_masterFd);
        ::sigprocmask(SIG_SETMASK, &callers, nullptr);
        std::vector<char*> copy(argv, argv + argc);
        copy.push_back(nullptr);
        ::execvp(copy[0], copy.data());
        perror("Failed to execute command");
        _exit(71);
    }

    int slave = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);

    int result = 0;
    bool aborted = false;
    for (;;) {
        int status = 0;
        pid_t done;
        if (!aborted) {
            fd_set rd;
            FD_ZERO(&rd);
            FD_SET(_masterFd, &rd);
            int r = ::pselect(_masterFd + 1, &rd, nullptr, nullptr, nullptr, &empty);
            if (r > 0 && FD_ISSET(_masterFd, &rd)) {
                result = handleoutput(_masterFd);
                if (result != 0) {
                    aborted = true;
                    ::close(_masterFd);
                    _masterFd = -1;
                    if (slave >= 0)
                        ::close(slave);
                    slave = -1;
                }
            }
            done = ::waitpid(child, &status, WNOHANG);
        } else {
            done = ::waitpid(child, &status, 0);
        }
        if (done == child) {
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            if (WIFSIGNALED(status))
                return result;
        } else if (done < 0 && errno != EINTR) {
            return result != 0 ? result : 71;
        }
    }
}

} // namespace sshpass
