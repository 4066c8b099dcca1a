#pragma once
// Supervisor of a service's worker processes. The program hands it one
// ManagedChild per worker; the manager forks a process for each, restarts a
// child 100 ms after an unexpected end, stops everything when a child asks
// for it with an exit status of 128 + N (the supervisor then ends with N),
// guards against a fork storm (exit code 70), turns a crashed child's
// backtrace into a crash report and passes re-opened log descriptors on.
// Around each fork it calls the child's beforeFork() and afterFork(), so
// that what the child serves (its listening sockets) is held by the child
// alone.
//
// Owner's loop (in the supervisor, after detaching):
//     manager.add(...) for each child;
//     for (;;) {
//         if (!manager.run()) { /* a child whose work is over */ exit(manager.exitCode()); }
//         loop.run();
//         /* map stop requests to shutdown(false) or shutdown(true) */
//         if (manager.empty()) exit(manager.exitCode());
//     }
// In a child the manager has already deleted every ManagedChild; the owner
// must not delete them there.
//
// Threading: everything runs on the supervisor's loop thread (run() between
// iterations, the handlers as watcher callbacks); no lock is taken. The
// crash record is written by a dying child's signal handler and read here
// only after that child's end has been reported.

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class EventLoop;
class EventWatcherChild;
class EventWatcherOneShotTimer;
class EventWatcherTimer;
class ManagedChild;

class ChildManager {
public:
    // Lives in memory shared by supervisor and children (the programs put it
    // into their System V segment behind the supervisor's pid), created
    // before the first fork.
    struct backtrace_st {
        unsigned char valid; // a crash was recorded and not yet handled
        int32_t signal;
        int32_t pid;
        unsigned char frameCount; // at most 32
        void* frames[32];
    };

    // Receives each crash report (a child's uncaught exception or fatal
    // signal) as a JSON document; without a handler they go to CrashReport.
    using crashReportHandler_t = std::function<void(nlohmann::json&&)>;
    static void setCrashReportHandler(crashReportHandler_t handler);

    // crashRecord may be null: no crash collection then.
    ChildManager(EventLoop& loop, backtrace_st* crashRecord);
    // The child objects remain the caller's. Destroy the manager before its
    // loop: the loop deletes the watchers still registered at its own end.
    ~ChildManager();
    ChildManager(const ChildManager&) = delete;
    ChildManager& operator=(const ChildManager&) = delete;

    void add(ManagedChild* child);
    // Forks every pending child: true in the supervisor, false in a child
    // whose work has ended. Throws std::runtime_error when fork() fails (the
    // child stays pending).
    bool run();
    // No child runs and none is waiting to be (re)started, or the manager is
    // shutting down.
    bool empty() const;
    int exitCode() const { return _exitCode; }

    // immediate: SIGTERM and SIGKILL after 10 seconds; otherwise SIGINT.
    void shutdown(bool immediate);
    void startKillTimer();
    // Registered as reopen callback of the log channels: hands the re-opened
    // descriptor to every running child.
    void reOpenLogCallback(int fd);
    // SIGINT to every running child; the respawn rule starts them again.
    void restartChildren();

    // Installed in each child for SIGILL, SIGFPE, SIGSEGV and SIGABRT.
    static void backtraceHandler(int sig);
    void childHandler(int pid, int status);

    // MD5 of the last crash backtrace this process has submitted.
    static std::vector<unsigned char> _lastBacktraceHash;

private:
    bool runChild(ManagedChild* child);
    void handleCrash(ManagedChild* child);
    void scheduleRespawn(ManagedChild* child);
    void respawnDue(ManagedChild* child);
    void cancelRespawns();
    void signalRunning(int sig);
    // A child that is about to exit has no loop left to send on: its report
    // leaves before the process ends.
    enum class ReportDelivery { Queued, BeforeExit };
    static void submitCrashReport(nlohmann::json&& report, ReportDelivery delivery);

    EventLoop& _loop;
    EventWatcherChild* _childWatcher = nullptr;
    EventWatcherTimer* _killTimer = nullptr;
    std::list<ManagedChild*> _pending;
    std::map<int, ManagedChild*> _running;
    // Children that ended and wait out their 100 ms before they are pending
    // again; a loop timer each, so that the supervisor keeps serving meanwhile.
    std::map<ManagedChild*, EventWatcherOneShotTimer*> _respawning;
    std::list<time_t> _recentForks;
    bool _shuttingDown = false;
    backtrace_st* _crashRecord;
    int _exitCode = 0;

    // The record the signal handler of this (child) process writes to.
    static backtrace_st* volatile _handlerRecord;
    static crashReportHandler_t _crashReportHandler;
};
