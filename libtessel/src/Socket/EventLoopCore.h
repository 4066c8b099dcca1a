#pragma once
// What the watchers of one libev loop share with it. Every shared EventLoop
// object drives libev's default loop and so shares one of these; a loop of
// its own kind has its own.

#include "libtessel/Socket/EventLoop.h"

#include <atomic>
#include <cstdint>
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
    // Threads waiting on callbackDone, under mtx: a callback's end tells
    // them only when there are any.
    int callbackWaiters = 0;
    // Started timers, periodics and file watches of this loop: while there
    // are none, the loop sleeps without setting a deadline at all. Changed under mtx, read by the
    // loop thread without it just before it sleeps.
    std::atomic<int> timedWatchers{0};
    // The loop's deadline clock: a timer descriptor in its wait set, armed
    // for the time the wait must end by, so that the wait itself needs no
    // time limit. An armed time is reused for as long as it is early
    // enough, so a loop woken by its peers again and again sets it once per
    // deadline, not once per sleep. -1 where the kernel gave none (the waits
    // then keep their limits). Used by the loop thread only.
    int deadlineFd = -1;
    ev_io deadlineWatcher{};
    int64_t deadlineArmedNs = 0; // monotonic clock; 0 while not armed
    // Holders that want the loop to look for events awake a moment before
    // it sleeps (EventLoop::spinBeforeWaiting), and how long the next look
    // lasts; the length is the loop thread's.
    std::atomic<int> spinUsers{0};
    int64_t spinNs = 0;
};
