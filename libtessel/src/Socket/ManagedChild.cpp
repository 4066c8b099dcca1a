/*
 * Links a supervisor and its child by a stream socket pair through which the supervisor can
 * replace descriptors the child has open. Each message holds a target descriptor number as data
 * and the replacement as SCM_RIGHTS control data. The constructor makes both ends, index 0 for the
 * supervisor and index 1 for the child; watchFdUpdate() puts the child's end into an event loop,
 * and handleFdUpdate() then takes one message per call. End of file there makes the process send
 * itself SIGTERM.
 */
#include "libtessel/Socket/ManagedChild.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/Log.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One descriptor in an SCM_RIGHTS message: CMSG_LEN(sizeof(int)) is 20 and
// CMSG_SPACE(sizeof(int)) 24 on the platforms we build for.
constexpr size_t kFdCmsgLen = CMSG_LEN(sizeof(int));

// The number of descriptors follows from the header's length: with CMSG_LEN(0) at 16, a cmsg_len
// of 24 gives (24 - 16) / 4 = 2.
void closeCarried(struct msghdr& msg)
{
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        // A length below CMSG_LEN(0) would wrap in the unsigned subtraction below and yield a huge
        // count.
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0))
            continue;
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            ::close(fd);
        }
    }
}

} // namespace

ManagedChild::ManagedChild(const std::string& name)
    : _name(name)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, _sockets) < 0) {
        _sockets[0] = _sockets[1] = -1;
        throw std::runtime_error(std::string("ManagedChild: socketpair() failed: ") + std::strerror(errno));
    }
    // Only the supervisor's end is close-on-exec: programs the supervisor
    // runs must not keep it open, or the child would never see end of file
    // when the supervisor dies.
    int flags = ::fcntl(_sockets[0], F_GETFD);
    if (flags < 0) {
        // close() may overwrite errno, so the cause is kept for the message. The destructor does
        // not run after a throwing constructor, hence the closing by hand.
        int err = errno;
        ::close(_sockets[0]);
        ::close(_sockets[1]);
        _sockets[0] = _sockets[1] = -1;
        throw std::runtime_error(std::string("ManagedChild: fcntl(F_GETFD) failed: ") + std::strerror(err));
    }
    if (::fcntl(_sockets[0], F_SETFD, flags | FD_CLOEXEC) < 0) {
        int err = errno;
        ::close(_sockets[0]);
        ::close(_sockets[1]);
        _sockets[0] = _sockets[1] = -1;
        throw std::runtime_error(std::string("ManagedChild: fcntl(F_SETFD) failed: ") + std::strerror(err));
    }
}

ManagedChild::~ManagedChild()
{
    for (int& fd : _sockets) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void ManagedChild::watchFdUpdate(EventLoop& loop)
{
    // The callback captures this, so it must not fire once this object is gone.
    _fdWatcher = loop.watchIO(_sockets[1], EV_READ, [this](int events) { handleFdUpdate(events); });
}

void ManagedChild::handleFdUpdate(int)
{
    if (_sockets[1] < 0)
        return;

    int target = -1;
    struct iovec iov;
    iov.iov_base = &target;
    iov.iov_len = sizeof(target);
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);

    // MSG_DONTWAIT keeps a wakeup without data from blocking the loop. MSG_CMSG_CLOEXEC marks the
    // descriptor on arrival, leaving no gap in which another thread's fork and exec could inherit
    // it.
    ssize_t got = ::recvmsg(_sockets[1], &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            Log::logf(Log::ERR, 0, nullptr, 0, "recvmsg() failed: %s", std::strerror(errno));
        return;
    }
    if (got == 0) {
        Log::log(Log::INFO, 0, nullptr, 0,
            "recvmsg() received 0 bytes - socketpair closed / parent process exited? aborting...");
        if (_fdWatcher != nullptr)
            _fdWatcher->stop();
        ::close(_sockets[1]);
        _sockets[1] = -1;
        ::kill(::getpid(), SIGTERM);
        return;
    }

    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (msg.msg_controllen < sizeof(struct cmsghdr) || c == nullptr)
        return;
    // Whatever arrives, no received descriptor may stay open unused.
    if (c->cmsg_level != SOL_SOCKET) {
        Log::logf(Log::ERR, 0, nullptr, 0, "recvmsg: unexpected cmsg_level %d", c->cmsg_level);
        closeCarried(msg);
        return;
    }
    if (c->cmsg_type != SCM_RIGHTS) {
        Log::logf(Log::ERR, 0, nullptr, 0, "recvmsg: unexpected cmsg_type %d", c->cmsg_type);
        closeCarried(msg);
        return;
    }
    // The padding in the control buffer has room for a second descriptor: two arrive with cmsg_len
    // 24 instead of 20, and both are closed here.
    if (c->cmsg_len != kFdCmsgLen) {
        Log::logf(Log::ERR, 0, nullptr, 0, "recvmsg: expected %zu bytes, received %zu bytes", kFdCmsgLen,
            static_cast<size_t>(c->cmsg_len));
        closeCarried(msg);
        return;
    }
    int received;
    std::memcpy(&received, CMSG_DATA(c), sizeof(int));
    // A message cut short carries no usable target number.
    if (got != static_cast<ssize_t>(sizeof(target)) || target < 0) {
        ::close(received);
        return;
    }
    // If the target number was free, the kernel may have handed out that very number. The
    // descriptor is then in place already: dup3 would fail with EINVAL, and the close below would
    // undo the update.
    if (received == target)
        return;
    // dup2 would clear close-on-exec on the target, and every program the
    // child runs afterwards would inherit the supervisor's log file.
    int targetFlags = ::fcntl(target, F_GETFD);
    // An open target without the flag, such as an inheritable stdout, stays inheritable; a target
    // that has the flag or is not open gets O_CLOEXEC.
    int dupFlags = targetFlags >= 0 && !(targetFlags & FD_CLOEXEC) ? 0 : O_CLOEXEC;
    if (::dup3(received, target, dupFlags) < 0)
        Log::logf(Log::ERR, 0, nullptr, 0, "dup2(%d, %d) failed: %s", received, target, std::strerror(errno));
    ::close(received);
}
