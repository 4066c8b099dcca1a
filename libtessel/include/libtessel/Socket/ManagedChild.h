#pragma once
// Base of every worker process that the child manager forks. It carries the
// child's name, a socket pair to the supervisor, the start-up-done flag that
// decides the exit code after an uncaught exception, and the child's side of
// the log-descriptor hand-over: after a rotation the supervisor sends its
// re-opened log descriptor over the pair and the child puts it in place of
// its inherited copy of the same number. End of file on the pair means the
// supervisor has gone; the child then ends itself with SIGTERM.
//
// Ownership: the program creates the objects in the supervisor and deletes
// them when the manager is empty. In a forked child the manager deletes
// every definition, the child's own one after its run() has returned.
//
// Threading: handleFdUpdate runs on the child's loop thread; no lock.

#include <string>

class ChildManager;
class EventLoop;
class EventWatcherIO;

class ManagedChild {
public:
    // Throws std::runtime_error when the socket pair cannot be made; no
    // descriptor is left open then.
    explicit ManagedChild(const std::string& name);
    virtual ~ManagedChild();
    ManagedChild(const ManagedChild&) = delete;
    ManagedChild& operator=(const ManagedChild&) = delete;

    // The child's whole work, run in the forked process.
    virtual void run() = 0;

    // Supervisor side, before each fork of this child (the first one
    // included): makes again what the new process is to serve and what
    // afterFork() gave up, such as listening sockets that need root to be
    // bound. Throws when it cannot; the manager then tries again after the
    // respawn delay, under the fork-storm guard.
    virtual void beforeFork() {}
    // Supervisor side, right after a successful fork: drops what only the
    // forked process may hold. A listening socket left open here would take
    // connections into a queue that nobody serves once the child has ended.
    virtual void afterFork() {}

    const std::string& name() const { return _name; }
    bool startupDone() const { return _startupDone; }

    // Child side, from run() once its loop exists.
    void watchFdUpdate(EventLoop& loop);
    void handleFdUpdate(int events);

protected:
    // Not deleted here: it belongs to the child's loop, which deletes it at
    // its own end.
    EventWatcherIO* _fdWatcher = nullptr;
    // [0] the supervisor's end (close-on-exec), [1] the child's end; -1 once
    // closed.
    int _sockets[2] = {-1, -1};

public:
    // Set in a newly forked process on every definition it still holds, so
    // that destructors skip the supervisor's clean-up (listening socket
    // files and the like).
    bool forked = false;

protected:
    std::string _name;
    // Set by the derived run() once its start-up has completed: an uncaught
    // exception afterwards ends the child with 70 instead of 69.
    bool _startupDone = false;

private:
    friend class ChildManager;
};
