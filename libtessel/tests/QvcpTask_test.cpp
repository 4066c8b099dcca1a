#include "libtessel/Socket/Qvcp/QvcpTask.h"

#include "SocketTestSupport.h"
#include "libtessel/Socket/EventLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

// Counts its own destruction and records how it ended.
struct ProbeTask : QvcpTask {
    explicit ProbeTask(std::atomic<int>* destroyed) : _destroyed(destroyed) {}
    ~ProbeTask() override { ++*_destroyed; }
    std::atomic<int>* _destroyed;
};

// A task class that takes the registry lock in its constructor, as the
// panel's waiting tasks do; newTask must not hold it meanwhile.
struct LockingTask : QvcpTask {
    explicit LockingTask(Request* parked) { noteHadTask(parked); }
};

class QvcpTaskTest : public ::testing::Test {
protected:
    void SetUp() override { QvcpTask::init(loop); }
    void TearDown() override
    {
        std::vector<unsigned> ids;
        {
            std::lock_guard<std::mutex> lk(QvcpTask::_listMtx);
            for (auto& [id, task] : QvcpTask::_tasksList)
                ids.push_back(id);
            QvcpTask::_hadTaskList.clear();
        }
        for (unsigned id : ids)
            QvcpTask::removeTask(id);
    }
    EventLoop loop;
};

} // namespace

TEST_F(QvcpTaskTest, NewTaskRegistersUniqueNonZeroIds)
{
    std::set<unsigned> ids;
    bool high = false;
    for (int i = 0; i < 300; ++i) {
        QvcpTask& t = QvcpTask::newTask<QvcpTask>();
        EXPECT_NE(t.getId(), 0u);
        EXPECT_TRUE(QvcpTask::hasTask(t.getId()));
        EXPECT_EQ(QvcpTask::getTask(t.getId()), &t);
        ids.insert(t.getId());
        high |= t.getId() >= 0x80000000u;
    }
    EXPECT_EQ(ids.size(), 300u);
    EXPECT_TRUE(high);
}

TEST_F(QvcpTaskTest, CheckNumbersDifferFromTaskToTask)
{
    std::set<unsigned> randoms;
    for (int i = 0; i < 100; ++i)
        randoms.insert(QvcpTask::newTask<QvcpTask>().getRandom());
    EXPECT_GE(randoms.size(), 99u);
}

TEST_F(QvcpTaskTest, ConcurrentCreationRegistersEveryTask)
{
    constexpr int perThread = 500;
    std::vector<std::thread> threads;
    std::atomic<int> missing{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                QvcpTask& task = QvcpTask::newTask<QvcpTask>();
                if (!QvcpTask::hasTask(task.getId()))
                    ++missing;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(missing.load(), 0);
    std::lock_guard<std::mutex> lk(QvcpTask::_listMtx);
    EXPECT_EQ(QvcpTask::_tasksList.size(), 4u * perThread);
}

TEST_F(QvcpTaskTest, ConstructorMayTakeTheRegistryLock)
{
    int parked;
    Request* request = reinterpret_cast<Request*>(&parked);
    LockingTask& t = QvcpTask::newTask<LockingTask>(request);
    EXPECT_TRUE(QvcpTask::hasTask(t.getId()));
    EXPECT_TRUE(QvcpTask::existedFor(request, false));
}

TEST_F(QvcpTaskTest, GetTaskOfUnknownIdThrows500)
{
    try {
        QvcpTask::getTask(12);
        FAIL() << "no exception";
    } catch (const Qvcp::exception& e) {
        EXPECT_EQ(e.status(), Qvcp::InternalError);
        EXPECT_STREQ(e.what(), "Qvcp-Task not found: 12");
    }
}

TEST_F(QvcpTaskTest, CompleteKeepsAProcessingTask)
{
    std::atomic<int> destroyed{0};
    ProbeTask& t = QvcpTask::newTask<ProbeTask>(&destroyed);
    unsigned id = t.getId();
    t.startProcessing();
    EXPECT_TRUE(QvcpTask::isProcessing(id));
    t.complete();
    EXPECT_TRUE(QvcpTask::hasTask(id));
    EXPECT_EQ(destroyed.load(), 0);
    t.stopProcessing();
    t.complete();
    EXPECT_FALSE(QvcpTask::hasTask(id));
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(QvcpTaskTest, BaseAbortRemovesWhateverTheStatus)
{
    std::atomic<int> destroyed{0};
    ProbeTask& t = QvcpTask::newTask<ProbeTask>(&destroyed);
    unsigned id = t.getId();
    t.abort(Qvcp::BadRequest, "ignored");
    EXPECT_FALSE(QvcpTask::hasTask(id));
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(QvcpTaskTest, RemoveAndIsProcessingOfUnknownIdsChangeNothing)
{
    QvcpTask& t = QvcpTask::newTask<QvcpTask>();
    unsigned other = t.getId() + 1;
    QvcpTask::removeTask(other);
    EXPECT_FALSE(QvcpTask::isProcessing(other));
    EXPECT_TRUE(QvcpTask::hasTask(t.getId()));
}

TEST_F(QvcpTaskTest, ExistedForWithAndWithoutRemoval)
{
    int a, b;
    Request* ra = reinterpret_cast<Request*>(&a);
    Request* rb = reinterpret_cast<Request*>(&b);
    QvcpTask::noteHadTask(ra);
    QvcpTask::noteHadTask(ra);
    EXPECT_TRUE(QvcpTask::existedFor(ra, false));
    EXPECT_TRUE(QvcpTask::existedFor(ra, false));
    EXPECT_FALSE(QvcpTask::existedFor(rb, false));
    // One entry dropped per removal.
    EXPECT_TRUE(QvcpTask::existedFor(ra, true));
    EXPECT_TRUE(QvcpTask::existedFor(ra, true));
    EXPECT_FALSE(QvcpTask::existedFor(ra, false));
}

TEST_F(QvcpTaskTest, TimeoutRemovesTheTask)
{
    std::atomic<int> destroyed{0};
    ProbeTask& t = QvcpTask::newTask<ProbeTask>(&destroyed);
    unsigned id = t.getId();
    t.enableTimeout(1);
    EXPECT_TRUE(qvtest::runUntil(loop, [&] { return !QvcpTask::hasTask(id); }, 4.0));
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(QvcpTaskTest, FetchingOrStoppingCancelsTheTimeout)
{
    QvcpTask& fetched = QvcpTask::newTask<QvcpTask>();
    QvcpTask& stopped = QvcpTask::newTask<QvcpTask>();
    QvcpTask& probed = QvcpTask::newTask<QvcpTask>();
    QvcpTask& timed = QvcpTask::newTask<QvcpTask>();
    for (QvcpTask* t : {&fetched, &stopped, &probed, &timed})
        t->enableTimeout(1);
    QvcpTask::getTask(fetched.getId());
    stopped.stopTimeout();
    EXPECT_FALSE(QvcpTask::isProcessing(probed.getId()));
    unsigned timedId = timed.getId();
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return !QvcpTask::hasTask(timedId); }, 4.0));
    // One more second past the common deadline.
    qvtest::runFor(loop, 1.1);
    EXPECT_TRUE(QvcpTask::hasTask(fetched.getId()));
    EXPECT_TRUE(QvcpTask::hasTask(stopped.getId()));
    EXPECT_TRUE(QvcpTask::hasTask(probed.getId()));
}

namespace {

// A timeout handler that reports slowly, the way a panel task answers its
// parked HTTP request before it lets the base remove it.
struct SlowTimeoutTask : QvcpTask {
    SlowTimeoutTask(std::atomic<bool>* entered, std::atomic<bool>* release) : _entered(entered), _release(release) {}
    void timeoutHandler() override
    {
        *_entered = true;
        while (!*_release)
            std::this_thread::yield();
        QvcpTask::timeoutHandler();
    }
    std::atomic<bool>* _entered;
    std::atomic<bool>* _release;
};

} // namespace

// Regression: a worker fetching a task whose timeout handler was running on
// the loop thread held the registry lock while it waited for that handler,
// which itself waited for the registry lock.
TEST_F(QvcpTaskTest, FetchRacingAFiringTimeoutDoesNotDeadlock)
{
    std::atomic<bool> entered{false}, release{false};
    SlowTimeoutTask& t = QvcpTask::newTask<SlowTimeoutTask>(&entered, &release);
    unsigned id = t.getId();
    t.enableTimeout(1);

    std::atomic<int> outcome{0}; // 1 found, 2 not found
    std::thread worker([&] {
        while (!entered)
            std::this_thread::yield();
        std::thread releaser([&] {
            // Give getTask time to reach its wait before the handler goes on.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            release = true;
        });
        try {
            QvcpTask::getTask(id);
            outcome = 1;
        } catch (const Qvcp::exception&) {
            outcome = 2;
        }
        releaser.join();
    });
    bool done = qvtest::runUntil(loop, [&] { return outcome.load() != 0; }, 5.0);
    release = true;
    worker.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(outcome.load(), 2);
    EXPECT_FALSE(QvcpTask::hasTask(id));
}
