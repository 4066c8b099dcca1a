#include "common/qvbackup/Process.h"

#include "libtessel/Socket/EventLoop.h"

#include <cerrno>
#include <unistd.h>

namespace qvbackup {

Process::~Process()
{
    delete _idleTimer;
    delete _deferredCheck;
}

void Process::startWatchers()
{
    if (_idleLimit > 0 && !_idleTimer) {
        _lastOutput = std::chrono::steady_clock::now();
        // Looked at four times per limit: ended between one and one and a
        // quarter limits after the last byte.
        _idleTimer = loop().watchTimer(_idleLimit / 4, [this](int) { idleCheck(); }, true, true);
    }
    ::Process::startWatchers();
}

void Process::idleCheck()
{
    if (!isRunning() || hasExited() || _inactive || timedOut())
        return;
    const std::chrono::duration<double> quiet = std::chrono::steady_clock::now() - _lastOutput;
    if (quiet.count() < _idleLimit)
        return;
    _inactive = true;
    _idleTimer->stop();
    timeoutHandler(0);
}

ssize_t Process::readStdOut(void* buffer, unsigned long size)
{
    return readPipe(stdoutFd(), stdoutWatcher(), true, buffer, size);
}

ssize_t Process::readStdErr(void* buffer, unsigned long size)
{
    return readPipe(stderrFd(), stderrWatcher(), false, buffer, size);
}

ssize_t Process::readPipe(int fd, EventWatcherIO* watcher, bool stdoutPipe, void* buffer, unsigned long size)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t r;
    while ((r = ::read(fd, buffer, size)) < 0 && errno == EINTR) {
    }
    if (r > 0)
        _lastOutput = std::chrono::steady_clock::now();
    if (r != 0 || (stdoutPipe ? stdoutFinished() : stderrFinished()))
        return r;
    if (stdoutPipe)
        markStdoutFinished();
    else
        markStderrFinished();
    if (watcher)
        watcher->set(0);
    // Seen outside the handlers (a consumer resuming on its own), the end of
    // file must still lead to the exit callback: the check runs from the
    // loop rather than inside the consumer's call.
    if (!_inCallback && !_deferredCheck)
        _deferredCheck = loop().watchTimer(0., [this](int) { completionCheck(); }, false, true);
    return r;
}

void Process::want(EventWatcherIO* watcher, bool finished, bool on)
{
    if (!watcher || finished)
        return;
    watcher->set(on ? EV_READ : 0);
    if (!loop().isLoopThread())
        loop().wakeup();
}

void Process::wantReadStdOut(bool on)
{
    want(stdoutWatcher(), stdoutFinished(), on);
}

void Process::wantReadStdErr(bool on)
{
    want(stderrWatcher(), stderrFinished(), on);
}

void Process::stdoutHandler(int revents)
{
    if (!_outCb) {
        // Before the base's handler, which may end with this object gone.
        if (revents & EV_READ)
            _lastOutput = std::chrono::steady_clock::now();
        ::Process::stdoutHandler(revents);
        return;
    }
    _inCallback = true;
    _outCb(this);
    _inCallback = false;
    completionCheck();
}

void Process::stderrHandler(int revents)
{
    if (!_errCb) {
        // Before the base's handler, which may end with this object gone.
        if (revents & EV_READ)
            _lastOutput = std::chrono::steady_clock::now();
        ::Process::stderrHandler(revents);
        return;
    }
    _inCallback = true;
    _errCb(this);
    _inCallback = false;
    completionCheck();
}

void Process::abandonOutput()
{
    // Callback pipes stay with their consumer: only their watchers stop.
    if (_outCb) {
        if (auto* w = stdoutWatcher())
            w->set(0);
        markStdoutFinished();
    }
    if (_errCb) {
        if (auto* w = stderrWatcher())
            w->set(0);
        markStderrFinished();
    }
    ::Process::abandonOutput();
}

void Process::exitHandler(int pid, int status)
{
    if (_idleTimer)
        _idleTimer->stop();
    ::Process::exitHandler(pid, status);
    if (_exitCb) {
        // The callback may destroy this object: nothing may follow it.
        auto cb = _exitCb;
        cb(exitCode(), terminatingSignal());
    }
}

void Process::timeoutHandler(int revents)
{
    ::Process::timeoutHandler(revents);
    if (_timeoutCb)
        _timeoutCb();
}

} // namespace qvbackup
