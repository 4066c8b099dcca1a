#pragma once
// Process-wide registry of long-lived asynchronous child runs, grouped by a
// key, with a cap on the number of processes per group (100 unless set).
//
// A managed run is created with newProcess, runs on the event loop and
// removes itself with close() as the last action of its exitHandler; close()
// destroys the object. A process whose exit handler never runs stays
// registered and counts against its group.
//
// Threads: newProcess and setLimit run on job-queue workers, close on the
// loop thread; every operation holds the manager's mutex throughout, so a
// process's destructor must not call back into the manager.

#include "common/Process.h"

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

class EventLoop;

class ProcessManager {
public:
    ProcessManager() = delete;

    static void init(EventLoop& loop);
    static void setLimit(const std::string& key, unsigned n);

    // std::length_error "Process limit reached!" when the group is full.
    template <class T, class... Args>
    static T& newProcess(bool blocking, std::string key, Args&&... args)
    {
        std::lock_guard<std::mutex> lk(_mtx);
        if (!_loop)
            throw std::logic_error("ProcessManager used before init");
        auto lim = _limits.find(key);
        const unsigned limit = lim == _limits.end() ? kDefaultLimit : lim->second;
        auto& group = _groups[key];
        if (group.size() >= limit)
            throw std::length_error("Process limit reached!");
        auto p = std::make_unique<T>(*_loop, blocking, key, std::forward<Args>(args)...);
        T& ref = *p;
        group.push_back(std::move(p));
        ++_open;
        if (blocking)
            ++_blocking;
        return ref;
    }

    // Unregisters and destroys the process; std::out_of_range "map::at" for
    // a key that never had a group.
    static void close(Process& process);
    static void killAll();
    static void cleanup();
    static unsigned openProcesses();
    static unsigned blockingProcesses();

    static constexpr unsigned kDefaultLimit = 100;

private:
    static EventLoop* _loop;
    static std::mutex _mtx;
    static std::map<std::string, std::list<std::unique_ptr<Process>>> _groups;
    static std::map<std::string, unsigned> _limits;
    static unsigned _open;
    static unsigned _blocking;
};
