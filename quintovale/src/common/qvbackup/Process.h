#pragma once
// A child process whose output is handed to its owner as it arrives, with
// flow control, and whose exit and time-out are reported through callbacks.
//
// With an output (error) callback the pipe is not collected: the callback
// reads with readStdOut (readStdErr) until it has enough or the read fails
// with EAGAIN, and pauses the pipe with wantReadStdOut(false) while its
// consumer is full; the child then blocks on the full pipe and memory stays
// flat. Without a callback the pipe is collected as by the base.
//
// The exit callback runs exactly once, on the loop thread, after the child's
// exit and end of file on both pipes; end of file is only seen through the
// reads, so a consumer that stops reading for good holds it back. No
// callback runs once the object is destroyed.

#include "common/Process.h"

#include <chrono>
#include <functional>

namespace qvbackup {

class Process : public ::Process {
public:
    using ::Process::Process;
    ~Process() override;

    void setProcessExitCb(std::function<void(int exitCode, int signal)> cb) { _exitCb = std::move(cb); }
    void setProcessTimeoutCb(std::function<void()> cb) { _timeoutCb = std::move(cb); }
    void setStdOutCb(std::function<void(Process*)> cb) { _outCb = std::move(cb); }
    void setStdErrCb(std::function<void(Process*)> cb) { _errCb = std::move(cb); }

    // One read() into the buffer; its result. 0 (end of file) marks the pipe
    // finished and stops its watcher; the descriptor stays open until the
    // object goes. A negative result changes nothing.
    ssize_t readStdOut(void* buffer, unsigned long size);
    ssize_t readStdErr(void* buffer, unsigned long size);
    // Loop thread, or the consumer's side of the same loop.
    void wantReadStdOut(bool want);
    void wantReadStdErr(bool want);
    int getStdoutFd() const { return stdoutFd(); }

    // A child that writes nothing to either pipe for this many seconds is
    // ended as for its time limit (the time-out callback runs, timedOut()
    // turns true) and inactive() tells the two apart. Set before
    // startWatchers(); 0 or less: no limit.
    void setInactivityLimit(double seconds) { _idleLimit = seconds; }
    bool inactive() const { return _inactive; }
    // The base's, and the inactivity watch with it.
    void startWatchers();

protected:
    void timeoutHandler(int revents) override;
    void stdoutHandler(int revents) override;
    void stderrHandler(int revents) override;
    void exitHandler(int pid, int status) override;
    void abandonOutput() override;

private:
    ssize_t readPipe(int fd, EventWatcherIO* watcher, bool stdoutPipe, void* buffer, unsigned long size);
    void want(EventWatcherIO* watcher, bool finished, bool on);

    std::function<void(int, int)> _exitCb;
    std::function<void()> _timeoutCb;
    std::function<void(Process*)> _outCb;
    std::function<void(Process*)> _errCb;
    void idleCheck();

    bool _inCallback = false;
    EventWatcherTimer* _deferredCheck = nullptr;
    double _idleLimit = 0;
    bool _inactive = false;
    std::chrono::steady_clock::time_point _lastOutput;
    EventWatcherTimer* _idleTimer = nullptr;
};

} // namespace qvbackup
