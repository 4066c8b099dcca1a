#pragma once
// What the watchers of one libev loop share with it. Every shared EventLoop
// object drives libev's default loop and so shares one of these; a loop of
// its own kind has its own.

#include "libtessel/Socket/EventLoop.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

struct EventLoop::Core {
    // The loop mutex: libev's bookkeeping of this loop runs under it.
    std::mutex mtx;
    // The watcher whose user callback runs right now on the loop thread, and
    // that thread. Both change only under the loop mutex.
    const EventWatcher* running = nullptr;
    std::thread::id runningThread;
    std::condition_variable callbackDone;
    // Started timers, periodics and file watches of this loop: while there
    // are none, its wait needs no time limit. Changed under mtx, read by the
    // loop thread without it just before it sleeps.
    std::atomic<int> timedWatchers{0};
};
