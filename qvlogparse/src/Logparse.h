#pragma once
// The daemon object: owns the watchers (one per source name), the status file
// and the periodic dump. One thread, one event loop.
#include "LPConfiguration.h"
#include "LogWatcher.h"
#include "StatusFile.h"

#include <map>
#include <memory>
#include <string>

class EventLoop;
class EventWatcherTimer;

class Logparse {
public:
    // Throws when a watcher can't be created (a journal without libsystemd).
    Logparse(EventLoop* loop, const LPConfiguration& config);
    ~Logparse();

    void run();
    void stop(bool now);
    // Writes every statistics file and the status file.
    void dumpStats();

private:
    // Every 10 seconds: sources that could not be read are tried again,
    // abandoned sessions are dropped, then everything is written.
    void periodic();

    EventLoop* loop;
    std::map<std::string, std::unique_ptr<LogWatcher>> watchers;
    bool stopped = false;
    StatusFile status;
    std::unique_ptr<EventWatcherTimer> dumpTimer;
};
