#pragma once
// What the watchers of one libev loop share with it. Every shared EventLoop
// object drives libev's default loop and so shares one of these; a loop of
// its own kind has its own.

#include "libtessel/Socket/EventLoop.h"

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
};
