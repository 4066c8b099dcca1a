#pragma once
// Jobs that must be carried out one after the other, in the order they were
// handed in, on a job queue whose workers take jobs in order but finish them
// in any order. Only the lane's oldest job is ever in the queue; its end
// pushes the next one. So no worker waits for a turn: the lane occupies at
// most one worker, and the queue's other work goes on beside it.
//
// Threads: admit() on any thread; the order kept is the order of the calls,
// so the caller that knows the arrival order calls it (the loop thread, which
// reads the packets one after the other). The jobs run and end on workers.
// The lane must outlive the queue's workers: a job's end reaches back into
// it. A job the queue drops unrun at its stop leaves the lane busy; nothing
// is admitted after a stop.

#include "common/JobQueue.h"

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

class JobLane {
public:
    // Hands a job to the queue: any thread, and never waiting for it to run.
    using Push = std::function<void(PlainJob)>;

    explicit JobLane(Push push) : _push(std::move(push)) {}
    JobLane(const JobLane&) = delete;
    JobLane& operator=(const JobLane&) = delete;

    void admit(PlainJob job)
    {
        {
            std::lock_guard<std::mutex> lock(_mtx);
            if (_busy) {
                _waiting.push_back(std::move(job));
                return;
            }
            _busy = true;
        }
        start(std::move(job));
    }

private:
    void start(PlainJob job)
    {
        _push(PlainJob([this, job = std::move(job)]() mutable {
            // The turn passes on however the job ends, a throw included:
            // a lane left busy would hold back every later job for good.
            struct Next {
                JobLane* lane;
                ~Next() { lane->next(); }
            } next{this};
            job();
        }));
    }

    void next()
    {
        PlainJob job;
        {
            std::lock_guard<std::mutex> lock(_mtx);
            if (_waiting.empty()) {
                _busy = false;
                return;
            }
            job = std::move(_waiting.front());
            _waiting.pop_front();
        }
        start(std::move(job));
    }

    Push _push;
    std::mutex _mtx;
    // Both under _mtx. Busy from the push of a job until its end.
    bool _busy = false;
    std::deque<PlainJob> _waiting;
};
