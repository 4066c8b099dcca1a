#pragma once
// One child program supervised on an EventLoop: a buffer is written to its
// standard input, standard output and error are collected, its exit is
// reaped and a time limit kills it.
//
// Threads: exec() and writeStdin() may be called on any thread; everything
// else (the handlers, exitHandler) runs on the loop thread. The collected
// texts, the pid and the exit data belong to the loop thread until
// isRunning() turns false.
//
// exitHandler runs exactly once, after the child has exited and both output
// pipes have reached end of file, whichever comes last. A derived class may
// destroy the object from its exitHandler (the process manager does): the
// base touches nothing after calling it.
//
// A Process is moved only before exec(): the watchers' callbacks refer to it.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class EventLoop;
class EventWatcher;
class EventWatcherIO;
class EventWatcherChild;
class EventWatcherTimer;

class Process {
public:
    explicit Process(EventLoop& loop);
    Process(EventLoop& loop, bool blocking, std::string key);
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    virtual ~Process();

    // The child gets fd in place of a pipe. exec() takes the descriptor over
    // and closes it in the parent, also when exec() fails.
    void setAlternateStdInFd(int fd);
    void setAlternateStdOutFd(int fd);
    void setUmask(unsigned mask);
    // The child gets signo when the thread that started it ends (the
    // process killed included), so that a program whose supervisor is gone
    // does not run on unseen, holding what the next run needs.
    void endWithParent(int signo);
    // The child leads a process group of its own, and every signal of ours
    // (the time limit's and the destructor's kill included) goes to the
    // whole group while the child has not been reaped: what a tool started
    // (borg's and restic's ssh) ends with it. When the child exits while
    // its output pipes are still held open, the rest of its group is
    // killed, as nothing of it is waited for any more.
    void ownProcessGroup(bool own) { _ownGroup = own; }
    // Recorded only: output is still read, so the child never blocks on it.
    void ignoreStdout(bool ignore);

    // Starts the child with exactly env as its environment (nothing is
    // inherited); path is searched in PATH when it has no slash. A child that
    // cannot be set up or started ends with exit code 71 and its reason on
    // standard error. Throws std::runtime_error only for failures in the
    // parent (pipes, fork).
    void exec(const std::string& path, const std::vector<std::string>& args, double timeoutSeconds,
              const std::vector<std::string>& env, const std::string& argv0 = std::string(),
              const std::vector<int>& keepFds = {}, std::optional<int> nice = std::nullopt,
              std::optional<int> ionice = std::nullopt);
    // Any thread. After the input has been closed only logs.
    void writeStdin(const std::string& data);
    // Once after exec(), normally after the input was given. An empty input
    // buffer closes the child's input at the first write readiness.
    void startWatchers();

    void signal(int signo);
    bool isRunning() const { return _pid.load() != -1; }
    bool isBlocking() const { return _blocking; }
    const std::string& key() const { return _key; }
    bool operator==(const Process& other) const { return this == &other; }

    const std::string& getStdout() const { return _stdout; }
    const std::string& getStderr() const { return _stderr; }
    int pid() const { return _pid.load(); }
    int exitCode() const { return _exitCode; }
    int terminatingSignal() const { return _termSignal; }
    bool timedOut() const { return _timedOut; }
    double timeout() const { return _timeout; }

    // Runs a command to completion on loop (which must not be running on
    // another thread) and returns its exit code, also when it is not 0.
    // Throws std::runtime_error "<path>: timed out after <seconds> seconds",
    // "<path>: killed by signal <n>", or "Err: " and the text of a failure
    // to start it.
    static int runCommand(EventLoop& loop, const std::string& path, const std::vector<std::string>& args,
                          double timeoutSeconds, std::string& out, const std::string& input,
                          std::string* err = nullptr);

protected:
    virtual void timeoutHandler(int revents);
    virtual void stdinHandler(int revents);
    virtual void stdoutHandler(int revents);
    virtual void stderrHandler(int revents);
    // Base: records the exit code or terminating signal; pid becomes -1.
    virtual void exitHandler(int pid, int status);

    // Calls exitHandler when the exit and both ends of file have been seen.
    // True when it did: the object may be gone then, so the caller returns
    // at once.
    bool completionCheck();
    // After a child killed for its time limit has been reaped: output that
    // never reaches end of file (descendants may hold the pipes) counts as
    // finished. The base keeps what is readable now.
    virtual void abandonOutput();

    // For derived classes that read the pipes themselves.
    int stdoutFd() const { return _outFd; }
    int stderrFd() const { return _errFd; }
    EventWatcherIO* stdoutWatcher() const { return _outW; }
    EventWatcherIO* stderrWatcher() const { return _errW; }
    void markStdoutFinished() { _outDone = true; }
    void markStderrFinished() { _errDone = true; }
    bool stdoutFinished() const { return _outDone; }
    bool stderrFinished() const { return _errDone; }
    bool hasExited() const { return _exited; }
    EventLoop& loop() const { return _loop; }

private:
    // Reads what the pipe holds into text, a bounded amount per call so that
    // a flooding child cannot hold the loop thread. True at end of file.
    bool drain(int fd, std::string& text);
    void finishPipe(EventWatcherIO*& watcher, int& fd, bool& done);
    void childExited(int pid, int status);
    // A pipe's watcher and descriptor taken out under _mtx, to be disposed
    // of once the lock is released.
    struct TakenPipe {
        EventWatcherIO* watcher = nullptr;
        int fd = -1;
        void dispose();
    };
    // With _mtx held: the input is closed from here on.
    TakenPipe takeInput();
    void destroyWatchers();
    void closeFds();

    EventLoop& _loop;
    bool _blocking = false;
    bool _timedOut = false;
    std::string _key;
    double _timeout = -1.0;
    std::atomic<int> _pid{-1};
    int _exitCode = -1;
    int _termSignal = 0;

    // The input buffer and descriptor and the watcher pointers, which the
    // calling thread (writeStdin, startWatchers) and the loop thread share.
    std::mutex _mtx;
    std::string _inBuf;
    std::string _stdout;
    std::string _stderr;
    int _inFd = -1;
    int _outFd = -1;
    int _errFd = -1;
    int _altIn = -1;
    int _altOut = -1;
    bool _ignoreStdout = false;

    EventWatcherIO* _inW = nullptr;
    EventWatcherIO* _outW = nullptr;
    EventWatcherIO* _errW = nullptr;
    EventWatcherChild* _childW = nullptr;
    EventWatcherTimer* _timer = nullptr;

    bool _outDone = false;
    bool _errDone = false;
    std::atomic<bool> _exited{false};
    bool _completed = false;
    bool _started = false;
    int _waitStatus = -1;

    bool _umaskSet = false;
    int _parentDeathSignal = 0;
    unsigned _umask = 0;
    bool _ownGroup = false;
};
