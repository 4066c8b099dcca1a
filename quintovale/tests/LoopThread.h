#pragma once
// The event loop of the panel server on a thread of its own, as the job
// queue's reaper and the message bus's wake-up need it. Shared by tests and
// benchmarks.

#include "libtessel/Socket/EventLoop.h"

#include <atomic>
#include <thread>

class LoopThread {
public:
    LoopThread()
        : _thread([this] {
            while (!_stop)
                loop.run();
        })
    {
    }
    ~LoopThread()
    {
        _stop = true;
        loop.wakeup();
        _thread.join();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    EventLoop loop;

private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};
