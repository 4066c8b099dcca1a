// The agent's services on the host itself: switching a thread to an
// account's user, quotas, mailbox totals, process lists and statistics,
// against the real kernel, real users and real file systems.

#include "common/client/UidSwitchGuard.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

using testsupport::run;

// A user (with its own group) made for one test and removed after it.
// useradd waits for nobody: a concurrent test holding the password file's
// lock makes it fail at once, so it is tried again for a while.
class TestUser {
public:
    explicit TestUser(const std::string& stem)
        : name(stem + std::to_string(::getpid() % 100000))
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            run({"useradd", "-M", "-U", "-s", "/usr/sbin/nologin", name});
            if (passwd* pw = ::getpwnam(name.c_str())) {
                uid = pw->pw_uid;
                gid = pw->pw_gid;
                return;
            }
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("useradd " + name + " failed");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~TestUser()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::getpwnam(name.c_str()) && std::chrono::steady_clock::now() < deadline) {
            run({"userdel", name});
            if (::getpwnam(name.c_str()))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        run({"groupdel", name});
    }
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The ids of one thread of this process as the kernel keeps them: the
// "Uid:" and "Gid:" lines (real, effective, saved, file system) and the
// supplementary groups.
struct ThreadIds {
    std::string uid, gid, groups;
};

ThreadIds idsOf(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    ThreadIds ids;
    std::string line;
    while (std::getline(in, line)) {
        auto value = [&](const char* key) {
            std::string v = line.substr(std::string(key).size());
            size_t b = v.find_first_not_of(" \t");
            v = b == std::string::npos ? "" : v.substr(b);
            for (auto& c : v)
                if (c == '\t')
                    c = ' ';
            while (!v.empty() && v.back() == ' ')
                v.pop_back();
            return v;
        };
        if (line.rfind("Uid:", 0) == 0)
            ids.uid = value("Uid:");
        else if (line.rfind("Gid:", 0) == 0)
            ids.gid = value("Gid:");
        else if (line.rfind("Groups:", 0) == 0)
            ids.groups = value("Groups:");
    }
    return ids;
}

std::string four(unsigned r, unsigned e, unsigned s, unsigned f)
{
    std::ostringstream o;
    o << r << ' ' << e << ' ' << s << ' ' << f;
    return o.str();
}

pid_t gettid()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// One step at a time between the test and a worker thread.
class Baton {
public:
    void post(int step)
    {
        std::lock_guard<std::mutex> l(m);
        at = step;
        cv.notify_all();
    }
    bool await(int step)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return at >= step; });
    }

private:
    std::mutex m;
    std::condition_variable cv;
    int at = 0;
};

// Opens a file as the calling thread; the errno of a failure, 0 on success.
int tryOpen(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

// The effective uid of a child forked by the calling thread.
unsigned childEuid()
{
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return ~0u;
    pid_t pid = ::fork();
    if (pid == 0) {
        unsigned e = ::geteuid();
        (void)!::write(p[1], &e, sizeof e);
        ::_exit(0);
    }
    ::close(p[1]);
    unsigned e = ~0u;
    if (::read(p[0], &e, sizeof e) != sizeof e)
        e = ~0u;
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    return e;
}

TEST(UidSwitchGuard, OnlyTheSwitchedThreadChanges)
{
    ASSERT_EQ(::geteuid(), 0u) << "the test runs as root";
    TestUser user("qvsw");
    testsupport::TempDir tmp;
    const std::string secret = tmp.path() + "/root-only";
    std::ofstream(secret) << "x";
    ::chmod(secret.c_str(), 0600);

    Baton toWorker, toTest;
    std::atomic<pid_t> workerTid{0};
    int openedAsUser = -1, openedAfter = -1;
    unsigned forkedAsUser = 0, forkedAfter = 1;
    std::string error;
    std::thread worker([&] {
        try {
            workerTid = gettid();
            UidSwitchGuard guard(user.name, "");
            guard.lock();
            openedAsUser = tryOpen(secret);
            forkedAsUser = childEuid();
            toTest.post(1);
            toWorker.await(1);
            guard.unlock();
            openedAfter = tryOpen(secret);
            forkedAfter = childEuid();
        } catch (const std::exception& e) {
            error = e.what();
            toTest.post(1);
        }
    });
    ASSERT_TRUE(toTest.await(1));
    ASSERT_EQ(error, "");

    // The worker runs as the user, with the user's group alone ...
    ThreadIds w = idsOf(workerTid);
    EXPECT_EQ(w.uid, four(0, user.uid, 0, user.uid));
    EXPECT_EQ(w.gid, four(0, user.gid, 0, user.gid));
    EXPECT_EQ(w.groups, std::to_string(user.gid));
    EXPECT_EQ(openedAsUser, EACCES);
    EXPECT_EQ(forkedAsUser, user.uid);
    // ... while this thread, another one started now, and what they fork
    // keep root's rights.
    ThreadIds self = idsOf(gettid());
    EXPECT_EQ(self.uid, four(0, 0, 0, 0));
    EXPECT_EQ(self.gid, four(0, 0, 0, 0));
    EXPECT_EQ(tryOpen(secret), 0);
    EXPECT_EQ(childEuid(), 0u);
    int otherOpened = -1;
    unsigned otherEuid = 1;
    std::thread other([&] {
        otherOpened = tryOpen(secret);
        otherEuid = ::geteuid();
    });
    other.join();
    EXPECT_EQ(otherOpened, 0);
    EXPECT_EQ(otherEuid, 0u);

    toWorker.post(1);
    worker.join();
    EXPECT_EQ(error, "");
    EXPECT_EQ(openedAfter, 0);
    EXPECT_EQ(forkedAfter, 0u);
}

TEST(UidSwitchGuard, TwoThreadsSwitchAtOnce)
{
    TestUser a("qvsa"), b("qvsb");
    Baton bothIn, release;
    std::atomic<int> in{0};
    std::atomic<pid_t> tids[2] = {0, 0};
    std::string errors[2];
    auto body = [&](int i, const TestUser& u) {
        try {
            tids[i] = gettid();
            UidSwitchGuard guard(u.uid, u.gid);
            guard.lock();
            if (++in == 2)
                bothIn.post(1);
            release.await(1);
        } catch (const std::exception& e) {
            errors[i] = e.what();
            bothIn.post(1);
        }
    };
    std::thread t1(body, 0, std::cref(a)), t2(body, 1, std::cref(b));
    // Guards of different threads do not wait for one another.
    EXPECT_TRUE(bothIn.await(1));
    EXPECT_EQ(errors[0] + errors[1], "");
    EXPECT_EQ(idsOf(tids[0]).uid, four(0, a.uid, 0, a.uid));
    EXPECT_EQ(idsOf(tids[1]).uid, four(0, b.uid, 0, b.uid));
    release.post(1);
    t1.join();
    t2.join();
    EXPECT_EQ(::geteuid(), 0u);
}

TEST(UidSwitchGuard, LockRules)
{
    TestUser user("qvsl");
    // Root's own ids: locks and unlocks; the thread keeps root.
    {
        UidSwitchGuard self(0u, 0u);
        self.lock();
        EXPECT_EQ(::geteuid(), 0u);
        // A second switch on this thread, by the same guard or another, is
        // refused rather than stacked.
        EXPECT_THROW(self.lock(), std::system_error);
        UidSwitchGuard nested(user.uid, user.gid);
        EXPECT_THROW(nested.lock(), std::system_error);
        self.unlock();
        self.unlock();
    }
    // The destructor switches back.
    std::thread([&] {
        {
            UidSwitchGuard g(user.uid, user.gid);
            g.lock();
            EXPECT_EQ(::geteuid(), user.uid);
        }
        EXPECT_EQ(::geteuid(), 0u);
        EXPECT_EQ(::getegid(), 0u);
        // Unknown names end in the lookup's exception.
        EXPECT_ANY_THROW(UidSwitchGuard("qv-no-such-user-here", ""));
        EXPECT_ANY_THROW(UidSwitchGuard(user.name, "qv-no-such-group-here"));
        // A thread that runs as another user for good may not switch.
        ASSERT_EQ(::syscall(SYS_setresuid, user.uid, user.uid, user.uid), 0);
        UidSwitchGuard g(0u, 0u);
        try {
            g.lock();
            ADD_FAILURE() << "an unprivileged thread switched";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "not root can't switch user");
        }
    }).join();
    EXPECT_EQ(::geteuid(), 0u);
}

} // namespace
