#include "libtessel/Socket/Qvcp/QvcpTask.h"

#include "Util/SecureRandom.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <ctime>

// The manager first: it is destroyed after the tasks still registered at the
// end of the process, whose destructors leave it.
TimeoutManager QvcpTask::_timeoutManager;
EventLoop* QvcpTask::_loop = nullptr;
std::mutex QvcpTask::_listMtx;
std::map<uint32_t, std::unique_ptr<QvcpTask>> QvcpTask::_tasksList;
std::list<Request*> QvcpTask::_hadTaskList;
std::atomic<size_t> QvcpTask::_hadTasks{0};

void QvcpTask::init(EventLoop& loop)
{
    _timeoutManager.init(loop);
    _loop = &loop;
}

unsigned int QvcpTask::generateRandom()
{
    uint32_t value;
    SecureRandom::fill(&value, sizeof value);
    return value;
}

unsigned int QvcpTask::generateIdLocked()
{
    for (;;) {
        uint32_t id = generateRandom();
        if (id != 0 && !_tasksList.count(id))
            return id;
    }
}

unsigned int QvcpTask::generateId()
{
    std::lock_guard<std::mutex> lk(_listMtx);
    return generateIdLocked();
}

QvcpTask::QvcpTask() : _id(generateId()), _random(generateRandom()) {}

QvcpTask::~QvcpTask()
{
    if (deadline.load() != 0)
        _timeoutManager.remove(this);
}

void QvcpTask::enableTimeout(long seconds)
{
    deadline = static_cast<int64_t>(time(nullptr)) + seconds;
    _timeoutManager.add(this);
}

void QvcpTask::stopTimeout()
{
    // Waits for a handler of this task that runs on the loop thread right
    // now, so it must be called without _listMtx: that handler removes the
    // task and needs the mutex.
    _timeoutManager.remove(this);
    deadline = 0;
}

QvcpTask* QvcpTask::getTask(unsigned int id)
{
    QvcpTask* task;
    {
        std::lock_guard<std::mutex> lk(_listMtx);
        auto it = _tasksList.find(id);
        if (it == _tasksList.end())
            throw Qvcp::exception(Qvcp::InternalError, StringUtil::sprintf("Qvcp-Task not found: %u", id));
        task = it->second.get();
        ++task->_pins;
    }
    task->stopTimeout();
    std::unique_ptr<QvcpTask> lost;
    {
        std::lock_guard<std::mutex> lk(_listMtx);
        --task->_pins;
        if (!task->_removed)
            return task;
        // The timeout won the race and removed the task meanwhile.
        if (task->_pins == 0)
            lost.reset(task);
    }
    throw Qvcp::exception(Qvcp::InternalError, StringUtil::sprintf("Qvcp-Task not found: %u", id));
}

bool QvcpTask::hasTask(unsigned int id)
{
    std::lock_guard<std::mutex> lk(_listMtx);
    return _tasksList.count(id) != 0;
}

void QvcpTask::removeTask(unsigned int id)
{
    std::unique_ptr<QvcpTask> task;
    {
        std::lock_guard<std::mutex> lk(_listMtx);
        auto it = _tasksList.find(id);
        if (it == _tasksList.end())
            return;
        task = std::move(it->second);
        _tasksList.erase(it);
        if (task->_pins > 0) {
            // A fetcher is between look-up and stopping the timeout; it
            // finds the mark and destroys the task.
            task->_removed = true;
            task.release();
            return;
        }
    }
    // The timeout goes before the destructors run: a handler of this task
    // running on the loop thread at this moment must find the object whole.
    task->stopTimeout();
}

bool QvcpTask::isProcessing(unsigned int id)
{
    if (!hasTask(id))
        return false;
    try {
        return getTask(id)->isProcessing();
    } catch (const Qvcp::exception&) {
        return false; // removed between the two look-ups
    }
}

bool QvcpTask::existedFor(Request* request, bool remove)
{
    // A mark made before this call (on this thread, or handed over with the
    // request) is counted already.
    if (_hadTasks.load(std::memory_order_acquire) == 0)
        return false;
    std::lock_guard<std::mutex> lk(_listMtx);
    auto it = std::find(_hadTaskList.begin(), _hadTaskList.end(), request);
    if (it == _hadTaskList.end())
        return false;
    if (remove) {
        _hadTaskList.erase(it);
        _hadTasks.fetch_sub(1, std::memory_order_relaxed);
    }
    return true;
}

void QvcpTask::noteHadTask(Request* request)
{
    std::lock_guard<std::mutex> lk(_listMtx);
    _hadTaskList.push_back(request);
    _hadTasks.fetch_add(1, std::memory_order_release);
}

void QvcpTask::timeoutHandler()
{
    removeTask(_id);
}

void QvcpTask::abort(Qvcp::Status, const std::string&)
{
    removeTask(_id);
}

void QvcpTask::complete()
{
    if (!_processing)
        removeTask(_id);
}
