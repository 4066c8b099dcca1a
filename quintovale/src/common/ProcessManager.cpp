/*
 * Holds the shared tables behind the process registry and the operations that remove, signal or
 * count its entries. Entries arrive through the newProcess template, which also raises the two
 * counters that close lowers. The loop given to init has to be set before the first newProcess,
 * which throws otherwise.
 */
#include "common/ProcessManager.h"

#include <csignal>

EventLoop* ProcessManager::_loop = nullptr;
std::mutex ProcessManager::_mtx;
std::map<std::string, std::list<std::unique_ptr<Process>>> ProcessManager::_groups;
std::map<std::string, unsigned> ProcessManager::_limits;
unsigned ProcessManager::_open = 0;
unsigned ProcessManager::_blocking = 0;

void ProcessManager::init(EventLoop& loop)
{
    std::lock_guard<std::mutex> lk(_mtx);
    _loop = &loop;
}

void ProcessManager::setLimit(const std::string& key, unsigned n)
{
    std::lock_guard<std::mutex> lk(_mtx);
    _limits[key] = n;
}

void ProcessManager::close(Process& process)
{
    std::lock_guard<std::mutex> lk(_mtx);
    if (process.isBlocking())
        --_blocking;
    --_open;
    auto& group = _groups.at(process.key());
    // Taken out of the list before it is destroyed, so that the list is
    // whole while its destructor runs.
    std::list<std::unique_ptr<Process>> gone;
    for (auto it = group.begin(); it != group.end();) {
        // Taken before the splice: a moved node belongs to gone, so stepping on from it would walk
        // that list instead of the group.
        auto next = std::next(it);
        if (**it == process)
            gone.splice(gone.end(), group, it);
        it = next;
    }
}

void ProcessManager::killAll()
{
    std::lock_guard<std::mutex> lk(_mtx);
    // Only signals; an entry stays registered until it is closed.
    for (auto& [key, group] : _groups)
        for (auto& p : group)
            if (p->isRunning())
                p->signal(SIGKILL);
}

void ProcessManager::cleanup()
{
    std::lock_guard<std::mutex> lk(_mtx);
    _groups.clear();
}

unsigned ProcessManager::openProcesses()
{
    std::lock_guard<std::mutex> lk(_mtx);
    return _open;
}

unsigned ProcessManager::blockingProcesses()
{
    std::lock_guard<std::mutex> lk(_mtx);
    return _blocking;
}
