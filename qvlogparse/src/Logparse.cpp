/*
 * Runs the daemon: it builds one watcher per source name, drives them from a single event loop and
 * writes statistics and read positions. The constructor only prepares; run() starts the timer and
 * the watchers and stays in the loop until stop() is called. Every 10 seconds the timer retries
 * sources, expires sessions and dumps, and run() dumps once more at the end.
 */
#include "Logparse.h"
#include "LogWatcherJournald.h"
#include "AtomicFile.h"
#include "LpLog.h"

#include "libtessel/Socket/EventLoop.h"

#include <set>

Logparse::Logparse(EventLoop* loop, const LPConfiguration& config)
    : loop(loop)
    , status(config.getStatusFile())
{
    // Every file this daemon replaces by rename can have a temporary copy
    // left by a run that was killed during the write: each block's
    // statistics file (a source read by several blocks has several) and the
    // status file.
    std::set<std::string> written;
    if (!config.getStatusFile().empty())
        written.insert(config.getStatusFile());
    for (const auto& block : config.getLogfiles()) {
        if (block.outputFile.empty())
            LP_LOG(WARNING, "No OUTPUT-FILE: for '%s': its statistics are not written", block.name.c_str());
        else
            written.insert(block.outputFile);
    }
    for (const auto& file : written)
        if (size_t n = lp::removeStaleTemporaries(file))
            LP_LOG(INFO, "Removed %zu temporary files left by an earlier run beside '%s'", n, file.c_str());

    // Blocks with the same name share one watcher, so the source is read once and has one saved
    // position.
    for (const auto& block : config.getLogfiles()) {
        auto it = watchers.find(block.name);
        if (it != watchers.end()) {
            it->second->addConsumer(block);
            continue;
        }
        std::unique_ptr<LogWatcher> w;
        if (block.type == LPConfiguration::Logfile::FILE)
            w = std::make_unique<LogWatcherFile>(loop, block, status.get(block.name));
        else
            w = std::make_unique<LogWatcherJournald>(loop, block, status.get(block.name));
        watchers.emplace(block.name, std::move(w));
    }
    dumpTimer.reset(loop->watchTimer(10.0, [this](int) { periodic(); }, true, false));
    dumpTimer->stop();
}

Logparse::~Logparse()
{
    // Its callback walks the watchers, so it goes first.
    dumpTimer.reset();
    watchers.clear();
}

void Logparse::run()
{
    dumpTimer->start();
    for (auto& [name, w] : watchers)
        w->start();
    LP_LOG(DEBUG, "Watching %zu log sources", watchers.size());
    // The loop may return without a stop, and is then entered again.
    while (!stopped)
        loop->run();
    dumpStats();
}

void Logparse::stop(bool now)
{
    // Set before the loop is woken, so that run() sees it when loop->run() returns.
    stopped = true;
    if (now)
        loop->Break();
    else
        loop->wakeup();
}

void Logparse::periodic()
{
    const time_t now = Parser::monotonicNow();
    size_t dropped = 0;
    for (auto& [name, w] : watchers) {
        w->retry();
        dropped += w->expireSessions(now);
    }
    if (dropped > 0)
        LP_LOG(INFO, "Dropped %zu sessions that saw no line for 24 hours", dropped);
    dumpStats();
}

void Logparse::dumpStats()
{
    for (auto& [name, w] : watchers) {
        w->dumpStats();
        status.set(name, w->getStatus());
    }
    // Written once, after the positions of all sources were collected.
    status.dump();
}
