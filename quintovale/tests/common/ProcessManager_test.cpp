/*
 * Checks the static process manager: it makes processes under a string key, counts the open and
 * the blocking ones, limits how many a key may have, and releases them through close() or
 * killAll(). The fixture starts the manager on its own loop and notes both counts before each
 * test, so results are compared with open0 and blocking0 instead of zero. ManagedRun follows a run
 * from exec through its exit handler to its own removal.
 */
#include "common/ProcessManager.h"

#include "ProcessTestSupport.h"
#include "TestSupport.h"

#include "libtessel/Socket/EventLoop.h"

#include <gtest/gtest.h>

#include <csignal>

using proctest::runUntil;

namespace {

// Not reset between tests, so a test compares it with the value it had at the start.
int g_destroyed = 0;

// A managed run as the certificate and installer code makes them: it
// removes itself from the manager as its exit handler's last action.
class ManagedRun : public Process {
public:
    ManagedRun(EventLoop& loop, bool blocking, std::string key, int* exitCode)
        : Process(loop, blocking, std::move(key))
        , _exitCode(exitCode)
    {
    }
    ~ManagedRun() override { ++g_destroyed; }

protected:
    void exitHandler(int pid, int status) override
    {
        // The base handler goes first because exitCode() is read after it. The copy into the
        // test's int has to precede close(), which can destroy this object and its fields.
        Process::exitHandler(pid, status);
        *_exitCode = exitCode();
        ProcessManager::close(*this);
    }

private:
    // Owned by the test and written at exit, so it must outlive the run.
    int* _exitCode;
};

class ProcessManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ProcessManager::init(loop);
        open0 = ProcessManager::openProcesses();
        blocking0 = ProcessManager::blockingProcesses();
    }
    void TearDown() override { ProcessManager::cleanup(); }

    EventLoop loop;
    unsigned open0 = 0;
    unsigned blocking0 = 0;
};

} // namespace

TEST_F(ProcessManagerTest, GroupLimitAndRoomAfterClose)
{
    ProcessManager::setLimit("CertWright", 3);
    std::vector<Process*> made;
    // The first process alone is blocking, so three more are open but one more is blocking.
    for (int i = 0; i < 3; ++i)
        made.push_back(&ProcessManager::newProcess<Process>(i == 0, "CertWright"));
    EXPECT_EQ(ProcessManager::openProcesses(), open0 + 3);
    EXPECT_EQ(ProcessManager::blockingProcesses(), blocking0 + 1);
    try {
        ProcessManager::newProcess<Process>(false, "CertWright");
        FAIL() << "fourth process accepted";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "Process limit reached!");
    }
    EXPECT_EQ(ProcessManager::openProcesses(), open0 + 3);
    // Another group is not affected.
    ProcessManager::newProcess<Process>(false, "Installer");

    // made[0] was the blocking one, and its reference is dead after this. Open: three CertWright
    // plus one Installer, minus this one, is open0 + 3.
    ProcessManager::close(*made[0]);
    EXPECT_EQ(ProcessManager::blockingProcesses(), blocking0);
    EXPECT_EQ(ProcessManager::openProcesses(), open0 + 3);
    EXPECT_NO_THROW(ProcessManager::newProcess<Process>(false, "CertWright"));

    // A lower limit applies to new processes only.
    ProcessManager::setLimit("CertWright", 1);
    // Three CertWright processes are alive here, well over the new limit of 1.
    EXPECT_THROW(ProcessManager::newProcess<Process>(false, "CertWright"), std::length_error);
    EXPECT_EQ(made[1]->key(), "CertWright"); // still registered and alive
}

TEST_F(ProcessManagerTest, DefaultLimitIsOneHundred)
{
    for (int i = 0; i < 100; ++i)
        ProcessManager::newProcess<Process>(false, "unlimited-key");
    EXPECT_THROW(ProcessManager::newProcess<Process>(false, "unlimited-key"), std::length_error);
}

TEST_F(ProcessManagerTest, CloseOfUnknownProcessOrGroup)
{
    ProcessManager::newProcess<Process>(true, "known");
    // Shares key and blocking flag with the registered process but was not made by the manager, so
    // close() lowers both counts while the registered one stays.
    Process stranger(loop, true, "known");
    ProcessManager::close(stranger); // counted down, nothing destroyed
    EXPECT_EQ(ProcessManager::openProcesses(), open0);
    EXPECT_EQ(ProcessManager::blockingProcesses(), blocking0);
    EXPECT_EQ(stranger.key(), "known");

    Process lost(loop, false, "never-used");
    try {
        ProcessManager::close(lost);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at");
    }
}

TEST_F(ProcessManagerTest, RunsRemoveThemselvesFromTheirExitHandler)
{
    ProcessManager::setLimit("runs", 2);
    const int destroyed0 = g_destroyed;
    // -2 means not yet ended; -1 would not do, as a killed run reports it.
    int code1 = -2, code2 = -2;
    auto& a = ProcessManager::newProcess<ManagedRun>(false, "runs", &code1);
    auto& b = ProcessManager::newProcess<ManagedRun>(true, "runs", &code2);
    a.exec("sh", {"-c", "exit 5"}, 30., {});
    a.startWatchers();
    b.exec("sleep", {"30"}, 30., {});
    b.startWatchers();
    ASSERT_TRUE(runUntil(loop, [&] { return code1 != -2; }));
    EXPECT_EQ(code1, 5);
    EXPECT_EQ(g_destroyed, destroyed0 + 1);
    EXPECT_EQ(ProcessManager::openProcesses(), open0 + 1);

    // The second run would sleep for 30 seconds. Its handler runs from the loop, hence the wait
    // before the counts are checked.
    ProcessManager::killAll();
    ASSERT_TRUE(runUntil(loop, [&] { return g_destroyed == destroyed0 + 2; }));
    EXPECT_EQ(code2, -1); // killed, no exit code
    EXPECT_EQ(ProcessManager::openProcesses(), open0);
    EXPECT_EQ(ProcessManager::blockingProcesses(), blocking0);
}
