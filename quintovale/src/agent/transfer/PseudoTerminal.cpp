#include "agent/transfer/PseudoTerminal.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Util/Log.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kRead = 1;
constexpr int kWrite = 2;

} // namespace

PseudoTerminal::PseudoTerminal(EventLoop& l, bool ro, std::string u, std::string g, std::string rhost)
    : loop(l), readOnly(ro), user(std::move(u)), group(std::move(g)), remoteHost(std::move(rhost))
{
}

PseudoTerminal::PseudoTerminal(EventLoop& l, bool ro, std::string rhost) : PseudoTerminal(l, ro, "", "", std::move(rhost))
{
}

PseudoTerminal::~PseudoTerminal()
{
    if (pid > 0) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Sending SIGHUP to running child process %i", pid);
        ::kill(pid, SIGHUP);
    }
    cleanup();
}

int PseudoTerminal::fork()
{
    int fd = -1;
    const pid_t child = ::forkpty(&fd, name, nullptr, nullptr);
    if (child < 0)
        throw std::runtime_error(std::string("forkpty failed: ") + std::strerror(errno));
    if (child == 0) {
        // Nothing of the agent's (its panel connection, the transfer
        // sockets, other terminals) may reach the program.
        ::close_range(3, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2})
            ::signal(s, SIG_DFL);
        return 0;
    }
    pid = child;
    master = fd;
    int flags = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    interest = kRead;
    ioWatcher.reset(loop.watchIO(master, EV_READ, [this](int revents) { ptyIOCb(revents); }));
    childWatcher.reset(loop.watchChild(pid, [this](int p, int status) { childStatusCb(p, status); }, true));
    return pid;
}

void PseudoTerminal::execl(const char* path, const char* argv0)
{
    if (pid > 0)
        return;
    // Built before the fork: the child of a threaded process only execs.
    std::string envUser = "QV_USER=" + user, envHost = "QV_RHOST=" + remoteHost;
    char term[] = "TERM=xterm-256color";
    char* envp[] = {envUser.data(), envHost.data(), term, nullptr};
    std::string failText = "execle failed: ";
    if (fork() == 0) {
        ::execle(path, argv0, static_cast<char*>(nullptr), envp);
        const char* reason = std::strerror(errno);
        ssize_t ignored = ::write(2, failText.data(), failText.size());
        ignored = ::write(2, reason, std::strlen(reason));
        ignored = ::write(2, "\n", 1);
        (void)ignored;
        ::_exit(1);
    }
}

long PseudoTerminal::write(const char* data, unsigned long length)
{
    if (readOnly)
        return static_cast<long>(length);
    return ::write(master, data, length);
}

long PseudoTerminal::unprotectedWrite(const char* data, unsigned long length)
{
    if (pid <= 0 || master < 0)
        throw std::runtime_error("Write only works with running pty process!");
    return ::write(master, data, length);
}

long PseudoTerminal::read(char* buffer, unsigned long length)
{
    return ::read(master, buffer, length);
}

void PseudoTerminal::wantRead(bool on)
{
    interest = on ? (interest | kRead) : (interest & ~kRead);
    applyInterest();
}

void PseudoTerminal::wantWrite(bool on)
{
    interest = on ? (interest | kWrite) : (interest & ~kWrite);
    applyInterest();
}

void PseudoTerminal::applyInterest()
{
    if (!ioWatcher)
        return;
    int events = ((interest & kRead) ? EV_READ : 0) | ((interest & kWrite) ? EV_WRITE : 0);
    if (events == 0) {
        ioWatcher->stop();
        return;
    }
    ioWatcher->set(events);
    ioWatcher->start();
}

void PseudoTerminal::resize(unsigned short cols, unsigned short rows)
{
    struct winsize ws {};
    ws.ws_row = rows;
    ws.ws_col = cols;
    if (::ioctl(master, TIOCSWINSZ, &ws) != 0)
        Log::log(Log::ERR, 0, nullptr, 0, std::string("Failed to set pty window size: ") + std::strerror(errno));
}

void PseudoTerminal::kill(int signal)
{
    if (pid < 1)
        return;
    Log::logf(Log::DEBUG, 0, nullptr, 0, "Sending signal %i to running child process %i", signal, pid);
    ::kill(pid, signal);
}

void PseudoTerminal::cleanup()
{
    pid = -1;
    interest = 0;
    ioWatcher.reset();
    childWatcher.reset();
    if (master >= 0)
        ::close(master);
    master = -1;
}

void PseudoTerminal::ptyIOCb(int revents)
{
    if ((revents & EV_READ) && readCb)
        readCb(*this);
    // The read callback may have ended the terminal.
    if ((revents & EV_WRITE) && writeCb && master >= 0)
        writeCb(*this);
}

void PseudoTerminal::childStatusCb(int childPid, int status)
{
    if (childPid != pid || WIFSTOPPED(status))
        return;
    // What the child wrote last may still wait in the terminal: the reader
    // gets it before the descriptor goes (unless it paused reading, when its
    // consumer is full). Bounded, so a grandchild that keeps writing cannot
    // hold the loop.
    for (int i = 0; i < 256 && readCb && master >= 0 && (interest & kRead); ++i) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
            break;
        readCb(*this);
    }
    // Cleaned up first: the callback may end the terminal's owner.
    TermCb cb = termCb;
    cleanup();
    if (!cb)
        return;
    if (WIFSIGNALED(status))
        cb(*this, ExitBySignal, WTERMSIG(status));
    else
        cb(*this, ExitNormal, WEXITSTATUS(status));
}
