/*
 * Checks how a supervisor forks, respawns and stops its child processes, and how a child takes
 * over a replaced log descriptor. The ChildManager tests run a scenario of a helper program in a
 * temporary directory and work from the records it leaves: a start line gives a child's pid, and
 * the reaped line with that pid tells how and when the child ended. Log texts are compared as
 * whole lines, so a changed wording breaks them. The ManagedChild tests need no fork: they build a
 * child object in the test process and talk to it over its own socket pair.
 */
#include "HelperRunner.h"

#include "libtessel/Socket/ManagedChild.h"
#include "libtessel/Util/Log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace childmanager_test {

using helper::HelperResult;
using helper::runHelper;
using helper::TempDir;

namespace {

// args select a variant of the scenario, such as "two" for the fork storm or "graceful" for the
// shutdown.
HelperResult childHelper(const std::string& scenario, const TempDir& dir, const std::vector<std::string>& args = {})
{
    return runHelper(QV_CHILD_HELPER, scenario, dir, args);
}

// "<n> <pid> <time>" of each start of a child, in order.
struct Start {
    int n;
    int pid;
    double at;
};
// Keeps the order of the records, so index 0 is the first start. The struct starts out zeroed, so
// a line that can't be read still counts as a start, with zeros in the fields that are missing.
std::vector<Start> starts(const HelperResult& r, const std::string& child)
{
    std::vector<Start> out;
    for (const auto& line : r.all(child + ".start")) {
        Start s{};
        std::istringstream(line) >> s.n >> s.pid >> s.at;
        out.push_back(s);
    }
    return out;
}

// The status the kernel reported for a pid ("exit 0", "signal 15").
std::string endOf(const HelperResult& r, int pid)
{
    // The trailing space is part of the match: without it pid 12 would also find the line of pid
    // 123.
    const std::string prefix = std::to_string(pid) + " ";
    for (const auto& line : r.all("reaped"))
        if (line.rfind(prefix, 0) == 0) {
            // A line "12 exit 0 5.25" gives "exit 0": the pid is cut off in front, and the time at
            // the end is not read.
            std::istringstream in(line.substr(prefix.size()));
            std::string kind, value;
            in >> kind >> value;
            return kind + " " + value;
        }
    // This text equals no expected status, so a child that was never reaped fails the comparison
    // and shows up in its message.
    return "<not reaped>";
}

// The time is the last field, so it is taken from behind the last space. A pid that was never
// reaped gives -1, which makes a time difference look large; endOf has to confirm the end before
// the value is used.
double reapedAt(const HelperResult& r, int pid)
{
    const std::string prefix = std::to_string(pid) + " ";
    for (const auto& line : r.all("reaped"))
        if (line.rfind(prefix, 0) == 0)
            return std::atof(line.substr(line.rfind(' ') + 1).c_str());
    return -1;
}

// Compares whole values, not parts of them; a match adds 1 and a mismatch 0.
size_t count(const HelperResult& r, const std::string& key, const std::string& value)
{
    size_t n = 0;
    for (const auto& v : r.all(key))
        n += v == value;
    return n;
}

} // namespace

// The worker ends with 0, 0 and 200. The first two ends lead to a new start, the third ends the
// supervisor, which makes three starts in all.
TEST(ChildManager, RespawnsAfterNormalExitUntilStopRequest)
{
    TempDir dir;
    auto r = childHelper("respawn", dir);
    // Exit status 200 asks for a stop: the supervisor ends with 200 - 128.
    ASSERT_EQ(r.exitCode(), 72) << r.describe();
    auto s = starts(r, "worker");
    // The size is asserted, not just expected, because the lines below index s[0] to s[2].
    ASSERT_EQ(s.size(), 3u) << r.describe();
    EXPECT_EQ(endOf(r, s[0].pid), "exit 0");
    EXPECT_EQ(endOf(r, s[1].pid), "exit 0");
    EXPECT_EQ(endOf(r, s[2].pid), "exit 200");
    // Each restart waits 100 ms after the end was reaped.
    for (size_t i = 1; i < s.size(); ++i)
        EXPECT_GE(s[i].at - reapedAt(r, s[i - 1].pid), 0.095) << "start " << i + 1;
    EXPECT_EQ(r.get("supervisor.exitCode"), "72");
    // The log line carries the code after the subtraction, 72, while the kernel reported 200 for
    // the same pid.
    EXPECT_GE(count(r, "log.DEBUG", "Child process " + std::to_string(s[2].pid) + " terminated with exit code 72 - aborting..."), 1u);
}

// A asks for the stop with status 200 and B has to go with it. B ends on signal 15, and the
// missing SIGKILL warning shows that the ten-second wait did not run out.
TEST(ChildManager, StopRequestTerminatesTheOthers)
{
    TempDir dir;
    auto r = childHelper("stop-request", dir);
    ASSERT_EQ(r.exitCode(), 72) << r.describe();
    auto a = starts(r, "A");
    auto b = starts(r, "B");
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(endOf(r, a[0].pid), "exit 200");
    EXPECT_EQ(endOf(r, b[0].pid), "signal 15");
    EXPECT_EQ(count(r, "log.INFO", "Sending TERM to all childs processes..."), 1u);
    EXPECT_EQ(count(r, "log.WARNING", "Waited 10.00 seconds. still childs active sending SIGKILL now."), 0u);
}

// Both rows reach the same limit of 16 entries: the single child has 16 starts, and with two
// children it is 15 starts of the worker plus 1 of the steady one. Exit code 70 tells this stop
// from a requested one, which gives 72 here.
TEST(ChildManager, ForkStormStopsTheSupervisor)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        size_t workerStarts;
    };
    // One pending child may be forked 1 + 15 times in 15 seconds; the first
    // start of two children puts two entries in the same list.
    const Case cases[] = {
        {"single child", {}, 16},
        {"next to a steady child", {"two"}, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto r = childHelper("storm", dir, c.args);
        ASSERT_EQ(r.exitCode(), 70) << r.describe();
        EXPECT_EQ(starts(r, "worker").size(), c.workerStarts);
        EXPECT_EQ(count(r, "log.EMERG", "Respawning child processes too fast - aborting..."), 1u);
        // Only the "two" variant has a steady child. It must have been started once and be taken
        // down with signal 15 when the supervisor gives up.
        if (!c.args.empty()) {
            auto steady = starts(r, "steady");
            ASSERT_EQ(steady.size(), 1u);
            EXPECT_EQ(endOf(r, steady[0].pid), "signal 15");
        }
    }
}

// What a child is to serve is made in the supervisor before each fork and
// given up there right after it; a preparation that fails forks nothing
// and is tried again after the respawn delay, and one that always fails
// ends in the fork-storm stop instead of a busy loop.
TEST(ChildManager, EachForkIsPreparedAndHandedOverInTheSupervisor)
{
    TempDir dir;
    auto r = childHelper("fork-steps", dir);
    ASSERT_EQ(r.exitCode(), 72) << r.describe();
    const std::string supervisor = r.get("supervisor.pid");
    // Three preparations face two starts further down; the difference is the one that failed.
    const auto prepared = r.all("worker.beforeFork");
    ASSERT_EQ(prepared.size(), 3u) << r.describe();
    std::vector<double> at;
    for (const std::string& line : prepared) {
        std::istringstream in(line);
        int n = 0;
        std::string pid;
        double t = 0;
        in >> n >> pid >> t;
        // The pid written by the preparation is the supervisor's, which proves that it ran before
        // the fork and not in the new child.
        EXPECT_EQ(pid, supervisor) << line;
        at.push_back(t);
    }
    // Two starts, each handed over by the supervisor; the failed
    // preparation forked nothing.
    const auto s = starts(r, "worker");
    ASSERT_EQ(s.size(), 2u) << r.describe();
    // An afterFork line holds just the pid of the process that ran it: two lines, both from the
    // supervisor, and none for the failed preparation.
    EXPECT_EQ(r.all("worker.afterFork"), std::vector<std::string>(2, supervisor));
    EXPECT_EQ(count(r, "log.ERR", "Can't prepare child process worker: port taken"), 1u) << r.describe();
    // The last preparation keeps the respawn delay from the one before it (100 ms, checked with 5
    // ms of slack), and the second start may not come before it.
    EXPECT_GE(at[2] - at[1], 0.095);
    EXPECT_GE(s[1].at, at[2]);

    // In the "always" variant no preparation succeeds, so there is neither a start nor a
    // hand-over, yet the attempts still count towards the fork limit. A directory of its own keeps
    // these records apart from those above.
    TempDir stormDir;
    auto storm = childHelper("fork-steps", stormDir, {"always"});
    ASSERT_EQ(storm.exitCode(), 70) << storm.describe();
    EXPECT_EQ(starts(storm, "worker").size(), 0u);
    EXPECT_EQ(storm.all("worker.afterFork").size(), 0u);
    EXPECT_EQ(count(storm, "log.EMERG", "Respawning child processes too fast - aborting..."), 1u);
}

// A graceful shutdown reaches the children as signal 2 (SIGINT), an immediate one as signal 15
// (SIGTERM). Both end the supervisor with 0, unlike a stop asked for by a child.
TEST(ChildManager, ShutdownSignalsAndForksNothingMore)
{
    struct Case {
        const char* mode;
        const char* signal;
    };
    for (const auto& c : {Case{"graceful", "2"}, Case{"immediate", "15"}}) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        auto r = childHelper("shutdown", dir, {c.mode});
        ASSERT_EQ(r.exitCode(), 0) << r.describe();
        EXPECT_EQ(r.get("A.signal"), c.signal);
        EXPECT_EQ(r.get("B.signal"), c.signal);
        EXPECT_EQ(r.get("empty.afterShutdown"), "0");
        // Added after the stop: pending, never forked, and no obstacle to
        // the end.
        EXPECT_TRUE(starts(r, "late").empty());
        // A ended because of the shutdown, so it must not be respawned: one start in total.
        EXPECT_EQ(starts(r, "A").size(), 1u);
        EXPECT_EQ(r.get("supervisor.exitCode"), "0");
    }
}

// The restart is a SIGINT to the running child. Its end by signal 2 is then followed by a second
// start, and the final 72 comes from a later stop request.
TEST(ChildManager, RestartedChildIsForkedAgain)
{
    TempDir dir;
    auto r = childHelper("restart", dir);
    ASSERT_EQ(r.exitCode(), 72) << r.describe();
    auto s = starts(r, "worker");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(count(r, "log.INFO", "Sending SIGINT to child " + std::to_string(s[0].pid)), 1u);
    EXPECT_EQ(endOf(r, s[0].pid), "signal 2");
}

// Five starts: two crashes with signal 11 and the same stack, one with signal 6, a normal end, and
// a last one that leads to the stop with 72. Three backtraces are logged but just two reports are
// made.
TEST(ChildManager, CrashBacktraceIsReportedOncePerDistinctStack)
{
    TempDir dir;
    auto r = childHelper("crash", dir);
    ASSERT_EQ(r.exitCode(), 72) << r.describe();
    auto s = starts(r, "worker");
    ASSERT_EQ(s.size(), 5u) << r.describe();
    EXPECT_EQ(endOf(r, s[0].pid), "signal 11");
    EXPECT_EQ(endOf(r, s[1].pid), "signal 11");
    EXPECT_EQ(endOf(r, s[2].pid), "signal 6");

    // Start 2 crashed exactly like start 1: logged, not reported again.
    auto reports = r.all("report");
    ASSERT_EQ(reports.size(), 2u) << r.describe();
    EXPECT_EQ(count(r, "log.EMERG", "Got backtrace:"), 3u);
    EXPECT_EQ(count(r, "log.EMERG", "(backtrace already submitted recently)"), 1u);
    EXPECT_EQ(count(r, "log.EMERG", "  process: worker"), 3u);
    EXPECT_EQ(count(r, "log.EMERG", "  signal: 11"), 2u);
    EXPECT_EQ(count(r, "log.EMERG", "  signal: 6"), 1u);

    // The expected signals in the order of the reports. The assertion on two reports keeps the
    // index inside this array.
    const int signals[] = {11, 6};
    for (size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(reports[i]);
        auto j = nlohmann::json::parse(reports[i]);
        EXPECT_EQ(j["type"], "signal");
        EXPECT_EQ(j["signal"], signals[i]);
        EXPECT_EQ(j["process"], "worker");
        ASSERT_TRUE(j["stacktrace"].is_array());
        ASSERT_GE(j["stacktrace"].size(), 3u);
        // A frame may come without a module, so the loop looks for at least one that lies in libc
        // and checks the result after the last frame.
        bool libc = false;
        for (const auto& frame : j["stacktrace"]) {
            const std::string addr = frame["addr"];
            EXPECT_EQ(addr.rfind("0x", 0), 0u);
            // "0x" and at least eight digits make ten characters, so a shortened address fails.
            EXPECT_GE(addr.size(), 10u);
            if (frame.contains("module") && frame["module"].get<std::string>().find("libc.so") != std::string::npos)
                libc = true;
        }
        EXPECT_TRUE(libc) << "frames are mapped to their modules";
    }

    // A record naming another process is left alone when this child ends.
    EXPECT_EQ(endOf(r, s[3].pid), "exit 0");
    // The record is still valid and still names the supervisor, so the child's normal end neither
    // consumed nor cleared it.
    EXPECT_EQ(r.get("record.valid"), "1");
    EXPECT_EQ(r.get("record.pid"), "supervisor");
}

// Status 69 stands for an exception before start-up was done, 70 for one after it. Four starts
// throw; the fifth leads to the stop with 72.
TEST(ChildManager, UncaughtExceptionEndsChildWith69Or70)
{
    TempDir dir;
    auto r = childHelper("exception", dir);
    ASSERT_EQ(r.exitCode(), 72) << r.describe();
    auto s = starts(r, "worker");
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(endOf(r, s[0].pid), "exit 69");
    EXPECT_EQ(endOf(r, s[1].pid), "exit 70");
    EXPECT_EQ(endOf(r, s[2].pid), "exit 70");
    // A database exception without text, nested in another.
    EXPECT_EQ(endOf(r, s[3].pid), "exit 70");
    EXPECT_EQ(count(r, "log.EMERG", "Uncaught exception in ChildManager: boom before start-up"), 1u);
    EXPECT_EQ(count(r, "log.EMERG", "Uncaught exception in ChildManager: boom after start-up"), 1u);
    // A thrown int carries no text to log, hence the general message; the report further down
    // still names its type.
    EXPECT_EQ(count(r, "log.EMERG", "Unknown exception in child process"), 1u);
    // count compares whole lines, so this finds just the message with nothing behind the colon and
    // not the two "boom" lines.
    EXPECT_EQ(count(r, "log.EMERG", "Uncaught exception in ChildManager: "), 1u);

    auto reports = r.all("report");
    ASSERT_EQ(reports.size(), 4u);
    // The type names in the order of the four throwing starts. The two runtime errors share a type
    // and are both reported.
    const char* names[] = {"std::runtime_error", "std::runtime_error", "int", "DB::DBException"};
    for (size_t i = 0; i < reports.size(); ++i) {
        auto j = nlohmann::json::parse(reports[i]);
        EXPECT_EQ(j["type"], "exception");
        EXPECT_EQ(j["name"], names[i]);
        EXPECT_EQ(j["process"], "worker");
        EXPECT_FALSE(j["stacktrace"].empty());
    }
}

// The descriptor number must be the same in the supervisor and in the child, before and after the
// rotation, because the child goes on writing to the number it knows.
TEST(ChildManager, RotatedLogReachesTheChildOnTheSameDescriptor)
{
    TempDir dir;
    auto r = childHelper("logrotate", dir);
    ASSERT_EQ(r.exitCode(), 72) << r.describe();
    EXPECT_EQ(r.get("supervisor.reopen"), "1");
    EXPECT_EQ(r.get("child.fd.before"), r.get("supervisor.fd"));
    EXPECT_EQ(r.get("child.fd.after"), r.get("supervisor.fd"));
    const std::string fresh = helper::readFile(dir.file("app.log"));
    const std::string moved = helper::readFile(dir.file("app.log.1"));
    EXPECT_NE(fresh.find("child line after rotation"), std::string::npos) << fresh;
    // A child still writing through the old descriptor would put its line here, since a renamed
    // file stays open under its new name.
    EXPECT_EQ(moved.find("child line after rotation"), std::string::npos);
    EXPECT_FALSE(r.has("log.ERR")) << r.describe();
}

// The supervisor dies from signal 9 and can't tell its child anything. The child notices because
// recvmsg() returns 0 once the other end of the socket pair is closed; it then records a SIGTERM
// and still exits with 0.
TEST(ChildManager, ChildEndsItselfWhenTheSupervisorIsGone)
{
    TempDir dir;
    auto r = childHelper("supervisor-gone", dir);
    ASSERT_EQ(r.exitCode(), 0) << r.describe();
    EXPECT_EQ(r.get("supervisor.status"), "signal 9");
    EXPECT_EQ(count(r, "log.INFO", "recvmsg() received 0 bytes - socketpair closed / parent process exited? aborting..."), 1u);
    EXPECT_EQ(r.get("worker.sigterm"), "1");
    EXPECT_EQ(r.get("worker.status"), "exit 0");
}

// ---- the child's side of the hand-over, in this process (no fork needed) ----

namespace {

// Opens up the socket pair to the tests: index 0 is the supervisor's end, index 1 the child's.
// run() is empty because the child is never forked here.
class Child : public ManagedChild {
public:
    Child() : ManagedChild("probe") {}
    void run() override {}
    int supervisorEnd() const { return _sockets[0]; }
    int childEnd() const { return _sockets[1]; }
};

class Capture : public LogChannel {
public:
    Capture() : LogChannel(Log::DEBUG, {}) {}
    void log(Log::level_t level, const char*, unsigned int, const std::string& text) override
    {
        // Keeps the level number in front of the text, so an expected line reads like "3 recvmsg:
        // ...". File name and line number are dropped.
        lines.push_back(std::to_string(level) + " " + text);
    }
    std::vector<std::string> lines;
};

// F_GETFD fails on a number that isn't open, so this counts the open ones from 0 to 1023. Equal
// counts before and after a step show that it left no descriptor behind.
int openCount()
{
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        n += ::fcntl(fd, F_GETFD) >= 0;
    return n;
}

// Tells which file a descriptor refers to, whatever its number. Inode numbers can be compared here
// because both log files lie in one directory; 0 means that fstat failed.
ino_t inodeOf(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Sends the 4 data bytes (target number) with the given descriptors.
void sendFds(int sock, int target, const std::vector<int>& fds)
{
    struct iovec iov = {&target, sizeof(target)};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Has room for four descriptors, so callers may not pass more; the cases below send two at
    // most. The alignment is needed because the buffer is accessed as a cmsghdr.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    if (!fds.empty()) {
        msg.msg_control = control;
        // The length without trailing padding: with a 16-byte header, one descriptor gives 20
        // bytes and two give 24, the numbers in the expected error line. Without descriptors no
        // control data is attached at all.
        msg.msg_controllen = CMSG_LEN(sizeof(int) * fds.size());
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // A failed ASSERT leaves just this function; the calling test goes on.
    ASSERT_EQ(::sendmsg(sock, &msg, 0), static_cast<ssize_t>(sizeof(target)));
}

} // namespace

// A program started by the child must not inherit the supervisor's end, while the child's own end
// stays open across an exec. The object is deleted by hand so that the count afterwards shows both
// ends closed.
TEST(ManagedChild, OnlyTheSupervisorEndIsCloseOnExec)
{
    int before = openCount();
    auto* child = new Child;
    EXPECT_TRUE(::fcntl(child->supervisorEnd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(::fcntl(child->childEnd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(child->name(), "probe");
    EXPECT_FALSE(child->startupDone());
    EXPECT_FALSE(child->forked);
    delete child;
    EXPECT_EQ(openCount(), before);
}

TEST(ManagedChild, DescriptorUpdates)
{
    TempDir dir;
    struct Case {
        const char* what;
        int descriptors;       // how many copies of the new file travel along
        bool replaced;         // the target then refers to the new file
        const char* logLine;   // expected error line, null for none
    };
    const Case cases[] = {
        {"one descriptor replaces the target", 1, true, nullptr},
        {"data bytes without a descriptor are ignored", 0, false, nullptr},
        {"two descriptors are refused and both closed", 2, false, "3 recvmsg: expected 20 bytes, received 24 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Capture capture;
        Child child;
        // Log descriptors are close-on-exec, as the inherited copy is.
        int target = ::open(dir.file("old.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        // Opened without close-on-exec, so the flag found on a replaced target can't have come
        // from this descriptor.
        int fresh = ::open(dir.file("new.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_GE(target, 0);
        ASSERT_GE(fresh, 0);
        const ino_t oldIno = inodeOf(target), newIno = inodeOf(fresh);
        // Taken with both files and the socket pair open, so a higher count later can only be a
        // received descriptor that was not closed.
        int before = openCount();

        // Sending the same descriptor twice still makes two new ones on receipt, and here they
        // land in this very process. The message has to be queued before handleFdUpdate is called.
        sendFds(child.supervisorEnd(), target, std::vector<int>(static_cast<size_t>(c.descriptors), fresh));
        child.handleFdUpdate(0);
        // Nothing more to read: returns quietly.
        child.handleFdUpdate(0);

        // The number of the target stays the same in every row; the inode tells whether the file
        // behind it was exchanged.
        EXPECT_EQ(inodeOf(target), c.replaced ? newIno : oldIno);
        EXPECT_TRUE(::fcntl(target, F_GETFD) & FD_CLOEXEC) << "programs the child runs must not get the log";
        EXPECT_EQ(openCount(), before) << "received descriptors are closed";
        if (c.logLine) {
            EXPECT_EQ(capture.lines, std::vector<std::string>{c.logLine});
        } else {
            EXPECT_TRUE(capture.lines.empty());
        }
        ::close(target);
        ::close(fresh);
    }
}

} // namespace childmanager_test
