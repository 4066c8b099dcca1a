// The agent's services on the host itself: switching a thread to an
// account's user, quotas, mailbox totals, process lists and statistics,
// against the real kernel, real users and real file systems.

#include "common/OS.h"
#include "agent/platform/ProcList.h"
#include "agent/platform/Stats.h"
#include "common/Quota.h"
#include "agent/platform/UidSwitchGuard.h"

#include "LoopThread.h"
#include "TestSupport.h"
#include "TestUser.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Util/Log.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

using testsupport::run;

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
    // So does an event loop's thread, in its callbacks.
    {
        LoopThread lt;
        Baton fromLoop;
        int loopOpened = -1;
        unsigned loopEuid = 1;
        std::unique_ptr<EventWatcherAsync> ping(lt.loop.watchAsync(
            [&] {
                loopOpened = tryOpen(secret);
                loopEuid = ::geteuid();
                fromLoop.post(1);
            },
            false));
        ping->trigger();
        ASSERT_TRUE(fromLoop.await(1));
        EXPECT_EQ(loopOpened, 0);
        EXPECT_EQ(loopEuid, 0u);
        ping.reset();
    }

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

// A child that runs as the user until its pipe closes.
class ChildAs {
public:
    ChildAs(uid_t uid, gid_t gid)
    {
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[1]);
            if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(71);
            ::prctl(PR_SET_NAME, "qvproc-child");
            char c;
            while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(fds[0]);
    }
    ~ChildAs()
    {
        ::close(fds[1]);
        ::waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;

private:
    int fds[2] = {-1, -1};
};

const nlohmann::json* findPid(const nlohmann::json& list, long pid)
{
    for (const auto& p : list)
        if (p.at("pid").get<long>() == pid)
            return &p;
    return nullptr;
}

// Awaits a list in which the child shows under its own user: the child
// switches users right after the fork.
template <typename Lister>
nlohmann::json awaitListed(Lister lister, long pid, const std::string& user)
{
    nlohmann::json found;
    testsupport::waitUntil(
        [&] {
            nlohmann::json list = lister();
            const nlohmann::json* p = findPid(list, pid);
            if (!p || (*p)["ruser"] != user || (*p)["cmd"] != "qvproc-child")
                return false;
            found = *p;
            return true;
        },
        60);
    return found;
}

TEST(ProcList, ProcessOfATestUser)
{
    TestUser user("qvpl");
    // Nobody runs as the new user yet: an empty array, not null.
    nlohmann::json none = ProcList::getByUid(user.uid);
    EXPECT_TRUE(none.is_array());
    EXPECT_TRUE(none.empty());

    ChildAs child(user.uid, user.gid);
    nlohmann::json p = awaitListed([&] { return ProcList::getByUsername(user.name); }, child.pid, user.name);
    ASSERT_TRUE(p.is_object()) << "the child never showed under its user";
    EXPECT_EQ(p["euser"], user.name);
    EXPECT_EQ(p["egroup"], user.name);
    EXPECT_EQ(p["rgroup"], user.name);
    EXPECT_GT(p["virtKb"].get<unsigned long long>(), 0u);
    EXPECT_GT(p["resKb"].get<unsigned long long>(), 0u);
    EXPECT_TRUE(p["utime"].is_number_unsigned());
    EXPECT_TRUE(p["stime"].is_number_unsigned());
    // The child is a fork of this test: its command line is this program's.
    std::string self = testsupport::readFile("/proc/self/cmdline");
    std::replace(self.begin(), self.end(), '\0', ' ');
    while (!self.empty() && self.back() == ' ')
        self.pop_back();
    EXPECT_EQ(p["cmdline"], self);
    // Only that user's processes; all of them.
    for (const auto& q : ProcList::getByUid(user.uid))
        EXPECT_EQ(q["ruser"], user.name);
    // The whole list has it too, with the same fields.
    nlohmann::json all = ProcList::get(true);
    const nlohmann::json* inAll = findPid(all, child.pid);
    ASSERT_NE(inAll, nullptr);
    EXPECT_EQ(inAll->size(), 11u);
    EXPECT_THROW(ProcList::getByUsername("qv-no-such-user-here"), std::exception);
}

TEST(ProcList, KernelThreads)
{
    nlohmann::json with = ProcList::get(true), without = ProcList::get(false);
    ASSERT_NE(findPid(with, 1), nullptr);
    // Where the host shows its kernel threads (not in every container).
    const nlohmann::json* kthreadd = findPid(with, 2);
    if (!kthreadd || (*kthreadd)["cmd"] != "kthreadd")
        GTEST_SKIP() << "no kernel threads visible here";
    EXPECT_EQ((*kthreadd)["cmdline"], "[kthreadd]");
    EXPECT_NE(findPid(without, 2), nullptr);
    size_t kernel = 0;
    for (const auto& p : with) {
        std::string stat = testsupport::readFile("/proc/" + std::to_string(p["pid"].get<long>()) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
        if (ppid == 2) {
            ++kernel;
            EXPECT_EQ(findPid(without, p["pid"].get<long>()), nullptr) << p.dump();
        }
    }
    EXPECT_GT(kernel, 0u);
}

// Any process names itself and its arguments as it likes: control
// characters and bytes that are no UTF-8 show as '?', in the bare name as
// in the arguments, and the list stays one the answer can carry.
TEST(ProcList, NamesAndArgumentsShowNoControlCharacters)
{
    const char hostile[] = "a\nb\x1b\xff\xc3\xa9";
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    // One that names itself and waits; one that ends and stays a zombie
    // (no arguments: its name in brackets); one whose argument is hostile.
    pid_t named = ::fork();
    if (named == 0) {
        ::close(hold[1]);
        ::prctl(PR_SET_NAME, hostile);
        char c;
        while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    pid_t zombie = ::fork();
    if (zombie == 0) {
        ::prctl(PR_SET_NAME, hostile);
        ::_exit(0);
    }
    pid_t argued = ::fork();
    if (argued == 0) {
        ::dup2(hold[0], 0);
        ::execl("/bin/sh", "/bin/sh", "-c", "read x", "n\xff\x01\xc3\xa9", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(hold[0]);
    const std::string shown = "a?b??\xc3\xa9";
    nlohmann::json list;
    const nlohmann::json *a = nullptr, *z = nullptr, *s = nullptr;
    testsupport::waitUntil(
        [&] {
            list = ProcList::get(true);
            a = findPid(list, named);
            z = findPid(list, zombie);
            s = findPid(list, argued);
            return a && (*a)["cmd"] == shown && z && (*z)["cmdline"].get<std::string>().rfind("[", 0) == 0 && s &&
                   (*s)["cmd"] == "sh";
        },
        60);
    ::close(hold[1]);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(z, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ((*a)["cmd"], shown);
    EXPECT_EQ((*z)["cmd"], shown);
    EXPECT_EQ((*z)["cmdline"], "[" + shown + "]");
    EXPECT_EQ((*s)["cmdline"], "/bin/sh -c read x n??\xc3\xa9");
    EXPECT_NO_THROW(list.dump()) << "the list is no JSON an answer can carry";
    for (pid_t p : {named, zombie, argued})
        ::waitpid(p, nullptr, 0);
}

// The "cpu" line of /proc/stat as numbers.
std::vector<unsigned long long> cpuLine()
{
    std::istringstream in(testsupport::readFile("/proc/stat"));
    std::string word;
    in >> word;
    std::vector<unsigned long long> v;
    unsigned long long n;
    while (v.size() < 10 && in >> n)
        v.push_back(n);
    return v;
}

unsigned long long meminfo(const std::string& key)
{
    std::istringstream in(testsupport::readFile("/proc/meminfo"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
    return ~0ull;
}

TEST(OsStats, AgreeWithProc)
{
    auto before = cpuLine();
    nlohmann::json s = OS::getOsStats();
    auto after = cpuLine();
    ASSERT_GE(before.size(), 8u);
    const char* keys[] = {"cpu_user", "cpu_nice", "cpu_system", "cpu_idle", "cpu_wait", "cpu_irq", "cpu_sirq",
        "cpu_steal"};
    // Counters only grow: the report lies between the two reads.
    for (size_t i = 0; i < 8; ++i) {
        ASSERT_TRUE(s.contains(keys[i])) << keys[i];
        auto v = s[keys[i]].get<unsigned long long>();
        EXPECT_LE(before[i], v) << keys[i];
        EXPECT_LE(v, after[i]) << keys[i];
    }
    if (before.size() >= 10) {
        auto guest = s["cpu_guest"].get<unsigned long long>();
        EXPECT_LE(before[8] + before[9], guest);
        EXPECT_LE(guest, after[8] + after[9]);
    }
    EXPECT_EQ(s["mem_total"].get<unsigned long long>(), meminfo("MemTotal"));
    EXPECT_EQ(s["swap_total"].get<unsigned long long>(), meminfo("SwapTotal"));
    EXPECT_LE(s["mem_free"].get<unsigned long long>(), s["mem_total"].get<unsigned long long>());
    EXPECT_TRUE(s["load"].is_number_float());
    std::string ts = s["ts"];
    EXPECT_EQ(ts.size(), 20u);
    EXPECT_EQ(ts.back(), 'Z');
    EXPECT_EQ(ts[10], 'T');
    // The loopback is never counted; "net" is an object or null.
    ASSERT_TRUE(s["net"].is_null() || s["net"].is_object());
    if (s["net"].is_object()) {
        EXPECT_FALSE(s["net"].contains("lo"));
        for (auto& [name, counters] : s["net"].items())
            EXPECT_TRUE(counters["bytes_in"].is_number_unsigned() && counters["bytes_out"].is_number_unsigned())
                << name;
    }
}

// The disk report of the real mount table, in a private mount namespace: a
// loop-mounted ext4 image appears once with the figures statvfs gives it,
// also when a second file system is mounted over it; a tmpfs never does.
TEST(AgentStats, DiskReportListsTheMountTable)
{
    testsupport::TempDir tmp;
    const std::string image = tmp.path() + "/fs.img", other = tmp.path() + "/fs2.img", mnt = tmp.path() + "/mnt",
                      scratch = tmp.path() + "/scratch";
    ASSERT_EQ(run({"truncate", "-s", "32M", image}).status, 0);
    ASSERT_EQ(run({"truncate", "-s", "48M", other}).status, 0);
    for (const auto& file : {image, other}) {
        auto mk = run({"mkfs.ext4", "-q", "-F", file});
        ASSERT_EQ(mk.status, 0) << mk.out;
    }
    ::mkdir(mnt.c_str(), 0755);
    ::mkdir(scratch.c_str(), 0755);
    auto r = testsupport::inPrivateMounts([&](auto report) {
        if (run({"mount", "-o", "loop", image, mnt}).status != 0)
            report("SKIP no loop mount here");
        if (run({"mount", "-t", "tmpfs", "tmpfs", scratch}).status != 0)
            report("tmpfs mount failed");
        // Some data, so that free and total differ from a new file system.
        std::ofstream(mnt + "/data", std::ios::binary) << std::string(1024 * 1024, 'x');
        ::sync();
        auto entryOf = [&](const nlohmann::json& disks, const std::string& path) {
            nlohmann::json found;
            size_t n = 0;
            for (const auto& d : disks)
                if (d["path"] == path) {
                    found = d;
                    ++n;
                }
            return n == 1 ? found : nlohmann::json(n);
        };
        struct statvfs st {};
        ::statvfs(mnt.c_str(), &st);
        nlohmann::json disks = Stats::diskReport();
        nlohmann::json want{{"path", mnt}, {"total", static_cast<unsigned long long>(st.f_blocks) * st.f_bsize},
            {"free", static_cast<unsigned long long>(st.f_bavail) * st.f_bsize}};
        if (entryOf(disks, mnt) != want)
            report("loop mount: " + entryOf(disks, mnt).dump() + " want " + want.dump());
        if (!entryOf(disks, scratch).is_number())
            report("tmpfs listed: " + disks.dump());
        for (const auto& d : disks)
            if (!d["total"].is_number_unsigned() || !d["free"].is_number_unsigned() || d["total"] == 0)
                report("entry " + d.dump());
        // A second file system over the first: one entry, the later one's
        // figures, at the first one's place.
        const size_t place = [&] {
            for (size_t i = 0; i < disks.size(); ++i)
                if (disks[i]["path"] == mnt)
                    return i;
            return disks.size();
        }();
        if (run({"mount", "-o", "loop", other, mnt}).status != 0)
            report("second mount failed");
        ::statvfs(mnt.c_str(), &st);
        nlohmann::json over = Stats::diskReport();
        want["total"] = static_cast<unsigned long long>(st.f_blocks) * st.f_bsize;
        want["free"] = static_cast<unsigned long long>(st.f_bavail) * st.f_bsize;
        if (entryOf(over, mnt) != want || over.size() != disks.size() || over[place] != want)
            report("over: " + over.dump() + " want " + want.dump());
        run({"umount", mnt});
        run({"umount", mnt});
        report("");
    });
    if (r.text.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << r.text;
    EXPECT_EQ(r.text, "");
}

TEST(Maildirsize, Totals)
{
    testsupport::TempDir tmp;
    struct Case {
        const char* what;
        const char* content; // null: no file
        bool read;
        int64_t bytes, count;
    } cases[] = {
        {"definition, one message, one removal", "1000000S,1000C\n12345 3\n-2000 -1\n", true, 10345, 2},
        {"only the definition", "1000000S,1000C\n", true, 0, 0},
        {"definition without line end", "1000000S,1000C", true, 0, 0},
        {"lines of another shape are skipped", "0S\n100 1\n1 2 3\n\n  40\t 1 \n", true, 140, 2},
        {"empty file", "", false, 7, 7},
        {"no file", nullptr, false, 7, 7},
    };
    for (const auto& c : cases) {
        const std::string path = tmp.path() + "/maildirsize";
        ::unlink(path.c_str());
        if (c.content)
            std::ofstream(path) << c.content;
        int64_t bytes = 7, count = 7;
        EXPECT_EQ(Maildirsize::get(path, bytes, count), c.read) << c.what;
        EXPECT_EQ(bytes, c.bytes) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
    }
    const std::string bad = tmp.path() + "/bad";
    std::ofstream(bad) << "0S\nabc 1\n";
    int64_t b = 0, n = 0;
    EXPECT_THROW(Maildirsize::get(bad, b, n), std::invalid_argument);
}

TEST(Quota, DeviceLookupFailures)
{
    testsupport::TempDir tmp;
    const std::string file = tmp.path() + "/file";
    std::ofstream(file) << "x";
    EXPECT_EQ(testsupport::thrown([&] { Quota(Quota::User, "root", tmp.path() + "/missing").getDevice(); }),
        "Could not stat " + tmp.path() + "/missing");
    EXPECT_EQ(testsupport::thrown([&] { Quota(Quota::Group, "root", file).getDevice(); }), "Not a directory: " + file);
    EXPECT_THROW(Quota(Quota::User, "qv-no-such-user-here", tmp.path()).get(), std::exception);
}

// Quotas on a loop-mounted ext4 image with user and group quota, in a
// private mount namespace. The kernel must have a quota format: where it
// has none, the lookup and the refusal are still checked.
TEST(Quota, LoopImage)
{
    TestUser user("qvqu");
    testsupport::TempDir tmp;
    const std::string image = tmp.path() + "/fs.img", mnt = tmp.path() + "/mnt";
    ASSERT_EQ(run({"truncate", "-s", "64M", image}).status, 0);
    auto mk = run({"mkfs.ext4", "-q", "-F", image});
    ASSERT_EQ(mk.status, 0) << mk.out;
    ::mkdir(mnt.c_str(), 0755);
    auto r = testsupport::inPrivateMounts([&](auto report) {
        auto m = run({"mount", "-o", "loop,usrquota,grpquota", image, mnt});
        if (m.status != 0)
            report("SKIP mount: " + m.out);
        const std::string dir = mnt + "/web";
        ::mkdir(dir.c_str(), 0755);
        if (::chown(dir.c_str(), user.uid, user.gid) != 0)
            report("chown failed");
        std::string device;
        try {
            device = Quota(Quota::Group, user.name, dir).getDevice();
        } catch (const std::exception& e) {
            report(std::string("lookup: ") + e.what());
        }
        if (device.rfind("/dev/loop", 0) != 0)
            report("device " + device);
        run({"quotacheck", "-cug", mnt});
        auto on = run({"quotaon", mnt});
        if (on.status != 0) {
            // No quota format in this kernel: the read is refused as such.
            std::string got = testsupport::thrown([&] { Quota(Quota::Group, user.name, dir).get(); });
            report(got == "Could not get quota" ? "SKIP the kernel has no quota format: " + on.out : "get: " + got);
        }
        // Some usage of the group's, then a limit set and read back.
        std::ofstream(dir + "/data", std::ios::binary) << std::string(300 * 1024, 'x');
        if (::chown((dir + "/data").c_str(), user.uid, user.gid) != 0)
            report("chown data failed");
        ::sync();
        try {
            Quota q(Quota::Group, user.name, dir);
            q.get();
            q.setKbHard(1048576);
            q.set();
            Quota back(Quota::Group, user.name, dir);
            back.get();
            if (back.getKbHard() != 1048576 || back.getKbSoft() != 0)
                report("limits " + std::to_string(back.getKbHard()) + "/" + std::to_string(back.getKbSoft()));
            // repquota's line for the group: name, flags, used, soft, hard.
            auto rep = run({"repquota", "-g", "-n", mnt});
            std::istringstream lines(rep.out);
            std::string line, want = "#" + std::to_string(user.gid);
            while (std::getline(lines, line)) {
                std::istringstream f(line);
                std::string name, flags;
                unsigned long long used, soft, hard;
                if (f >> name >> flags >> used >> soft >> hard && name == want) {
                    if (used != back.getKbUsed() || soft != 0 || hard != 1048576)
                        report("repquota: " + line + " used " + std::to_string(back.getKbUsed()));
                    if (back.getKbUsed() < 300)
                        report("used " + std::to_string(back.getKbUsed()));
                    report("");
                }
            }
            report("repquota has no line for the group: " + rep.out);
        } catch (const std::exception& e) {
            report(e.what());
        }
    });
    if (r.text.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << r.text;
    EXPECT_EQ(r.text, "");
}

} // namespace
