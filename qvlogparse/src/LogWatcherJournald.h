#pragma once
// Reads the journal entries of one systemd unit. libsystemd is loaded at run
// time, so the program runs on hosts without it as long as no journal block
// is configured. Loop thread only, like every watcher.
#include "LogWatcher.h"

#include <cstdint>
#include <memory>
#include <string>

class EventLoop;
class EventWatcherIO;
class EventWatcherTimer;
struct sd_journal;

class LogWatcherJournald : public LogWatcher {
public:
    // Throws std::runtime_error when the library or the journal can't be
    // opened.
    LogWatcherJournald(EventLoop* loop, const LPConfiguration::Logfile& block, const nlohmann::json& saved);
    ~LogWatcherJournald() override;

    void start() override;
    nlohmann::json getStatus() override;

private:
    void read();
    void ioCallback();
    void updateJournalWatcherEvts();

    std::string unit;
    EventLoop* loop;
    sd_journal* journal = nullptr;
    int journalFd = -1;
    int events = 1;
    std::unique_ptr<EventWatcherIO> ioWatcher;
    std::unique_ptr<EventWatcherTimer> timer;
    uint64_t timestamp = 0;
};
