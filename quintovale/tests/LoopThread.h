#pragma once
// The event loop of the panel server on a thread of its own, as the job
// queue's reaper and the message bus's wake-up need it. Shared by tests and
// benchmarks.

#include "libtessel/Socket/Daemon.h"
#include "libtessel/Socket/EventLoop.h"

#include <pthread.h>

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

// The same loop standing in for the process's main thread while it lives
// (Daemon::_mainThreadId): the HTTP client and the mail transport wake the
// loop for work started on any other thread, as on the panel's workers. A
// test whose HTTP server turns the shared libev loop on its own thread gives
// this one a loop of its own (EventLoop::Kind::Own).
class MainLoopThread {
public:
    explicit MainLoopThread(EventLoop::Kind kind = EventLoop::Kind::Shared)
        : loop(kind)
        , _saved(Daemon::_mainThreadId)
        , _thread([this] {
            Daemon::_mainThreadId = pthread_self();
            _ready = true;
            while (!_stop)
                loop.run();
        })
    {
        while (!_ready)
            std::this_thread::yield();
    }
    ~MainLoopThread()
    {
        _stop = true;
        loop.wakeup();
        _thread.join();
        Daemon::_mainThreadId = _saved;
    }
    MainLoopThread(const MainLoopThread&) = delete;
    MainLoopThread& operator=(const MainLoopThread&) = delete;

    EventLoop loop;

private:
    pthread_t _saved;
    std::atomic<bool> _ready{false};
    std::atomic<bool> _stop{false};
    std::thread _thread;
};
