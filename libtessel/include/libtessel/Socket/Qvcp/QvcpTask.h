#pragma once
// Work of this process that waits for something to arrive later over the
// control protocol: an answer carrying the task's id, or a transfer
// connection that proves it belongs here with the id and the random check
// number.
//
// One registry per process owns every task. Threads: tasks are made on
// workers and on the loop thread, fetched by workers, timed out on the loop
// thread. _listMtx guards the registry and _hadTaskList. It is not recursive
// and a task's constructor may take it, so tasks are built before it is
// taken; a task's destructor must not call into the registry. The processing
// flag belongs to the loop thread.

#include "libtessel/Socket/Qvcp/QvcpException.h"
#include "libtessel/Socket/TimeoutManager.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

class EventLoop;
class Request;

class QvcpTask : public TimeoutInterface {
public:
    static void init(EventLoop& loop);
    static EventLoop* getEvLoop() { return _loop; }

    // Builds the task, then registers it. Should its id have been taken in
    // the meantime, a free one is drawn under the same lock, so that the
    // task returned is always the task registered.
    template <class T, class... Args>
    static T& newTask(Args&&... args)
    {
        std::unique_ptr<T> task(new T(std::forward<Args>(args)...));
        T& ref = *task;
        std::lock_guard<std::mutex> lk(_listMtx);
        if (_tasksList.count(ref._id))
            ref._id = generateIdLocked();
        _tasksList.emplace(ref._id, std::move(task));
        return ref;
    }

    // Stops the task's timeout and returns it; the registry keeps owning it.
    // The pointer stays valid until somebody removes the task. Throws
    // Qvcp::exception 500 for an unknown id, and also when the task's timeout
    // fired while it was being fetched.
    static QvcpTask* getTask(unsigned int id);
    static bool hasTask(unsigned int id);
    static void removeTask(unsigned int id);
    static bool isProcessing(unsigned int id);
    static bool existedFor(Request* request, bool remove);
    // Marks the request as one that had a task, for existedFor.
    static void noteHadTask(Request* request);

    // Never 0 (that means "no task" in a packet) and not registered now.
    static unsigned int generateId();
    // From the OS's secure source: the check number must not be guessable
    // from earlier ones.
    static unsigned int generateRandom();

    QvcpTask();
    QvcpTask(const QvcpTask&) = delete;
    QvcpTask& operator=(const QvcpTask&) = delete;
    ~QvcpTask() override;

    unsigned int getId() const { return _id; }
    unsigned int getRandom() const { return _random; }
    bool isProcessing() const { return _processing; }

    void enableTimeout(long seconds);
    void stopTimeout();
    void startProcessing() { _processing = true; }
    void stopProcessing() { _processing = false; }

    // The next three remove and destroy the task: callers must not touch it
    // afterwards. Subclasses report first, then call the base.
    void timeoutHandler() override;
    virtual void abort(Qvcp::Status status, const std::string& text);
    virtual void complete();

    static std::map<uint32_t, std::unique_ptr<QvcpTask>> _tasksList;
    static std::mutex _listMtx;
    static std::list<Request*> _hadTaskList;
    // The length of _hadTaskList, changed with it under _listMtx: every
    // finished HTTP request asks existedFor, and nearly none had a task, so
    // the answer mostly comes without the process-wide lock.
    static std::atomic<size_t> _hadTasks;
    static TimeoutManager _timeoutManager;
    static EventLoop* _loop;

private:
    static unsigned int generateIdLocked();

    uint32_t _id;
    uint32_t _random;
    bool _processing = false;
    // Fetchers between finding the task and stopping its timeout; a removal
    // in that window leaves the destruction to the last of them. Both under
    // _listMtx.
    unsigned int _pins = 0;
    bool _removed = false;
};
