// Helper process for the start-up, PID file, shared memory and user
// switching tests: each scenario forks, detaches, switches ids or sends
// signals in this process and its descendants and reports facts.

#include "HelperMain.h"

#include "libtessel/Socket/Daemon.h"
#include "libtessel/Socket/Pid.h"
#include "libtessel/Socket/SharedMemory.h"
#include "libtessel/Util/Log.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <grp.h>
#include <map>
#include <memory>
#include <sched.h>
#include <stdexcept>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <vector>

// This helper switches users and unmounts /proc, where the leak checker can
// neither read the process's maps nor stop its threads at the end, and fails
// the run for that. Leak checking is off here only; the address and
// undefined-behaviour checks stay on. Read by the sanitizer runtime at start.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    // The sanitizer runtime applies the ASAN_OPTIONS environment variable after this string, so a
    // setting given there overrides this one.
    return "detect_leaks=0";
}

extern char** environ;

using helper::fact;

namespace {

using helper::Args;
using helper::Scenario;
using helper::statusText;

// Values 3, 5 and 7 give "3,5,7"; an empty list gives an empty string.
std::string joinInts(const std::vector<long long>& v)
{
    std::string s;
    for (size_t i = 0; i < v.size(); ++i)
        s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

// Lists the open descriptors from 0 to upTo inclusive. F_GETFD fails on a closed number and opens
// nothing itself, so the probe does not disturb the table it reports.
std::string openFds(int upTo)
{
    std::vector<long long> open;
    for (int fd = 0; fd <= upTo; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0)
            open.push_back(fd);
    return joinInts(open);
}

// Sorted, so the text does not depend on the order the kernel returns. If getgroups fails, as it
// does with more than 256 groups, the text is empty.
std::string groupsText()
{
    gid_t groups[256];
    int n = ::getgroups(256, groups);
    std::vector<long long> v(groups, groups + (n > 0 ? n : 0));
    std::sort(v.begin(), v.end());
    return joinInts(v);
}

// Each triple is in the order real, effective, saved: after setresuid(1000, 0, 0) the uids read
// "1000,0,0".
void reportIds(const std::string& prefix)
{
    uid_t r, e, s;
    gid_t gr, ge, gs;
    ::getresuid(&r, &e, &s);
    ::getresgid(&gr, &ge, &gs);
    fact(prefix + ".uids", std::to_string(r) + "," + std::to_string(e) + "," + std::to_string(s));
    fact(prefix + ".gids", std::to_string(gr) + "," + std::to_string(ge) + "," + std::to_string(gs));
    fact(prefix + ".groups", groupsText());
}

// Compares the device number the node stands for, not its inode, so a descriptor opened through
// another node of the same device also counts.
bool isDevNull(int fd)
{
    struct stat a, b;
    if (::fstat(fd, &a) < 0 || ::stat("/dev/null", &b) < 0)
        return false;
    return S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

void placeDevNull(int fd)
{
    int n = ::open("/dev/null", O_RDONLY);
    if (n < 0)
        helper::fail("open /dev/null");
    // open returns the lowest free number, which may already be fd. Closing n in that case would
    // close the very descriptor that was asked for.
    if (n != fd) {
        if (::dup2(n, fd) < 0)
            helper::fail("dup2");
        ::close(n);
    }
}

// Returns the raw wait status, for statusText to turn into text. A wait interrupted by a signal is
// repeated.
int waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            helper::fail("waitpid");
    }
    return status;
}

// A forked process that sets something up (a lock, a segment), says so and
// keeps it until released, so that this process meets it as another
// process's. What setup returns stays alive in the holder until then.
class Holder {
public:
    // Returns only after the child has run setup and sent its byte, so the caller can rely on the
    // lock or segment being there. setup must return a value, because the child stores it in kept.
    template <typename Setup>
    Holder(const std::string& who, Setup setup)
    {
        int ready[2];
        if (::pipe(ready) < 0 || ::pipe(_release) < 0)
            helper::fail("pipe");
        _pid = helper::forkTied();
        if (_pid == 0) {
            ::close(ready[0]);
            ::close(_release[1]);
            [[maybe_unused]] auto kept = setup();
            char c = 1;
            helper::writeAll(ready[1], &c, 1);
            // Nothing is ever written to this pipe: the read ends at end of file, when release()
            // closes the write end. The child closed its own copy of that end above, or it would
            // wait on itself. _exit then runs no destructor for kept, so what it holds goes away
            // with the process.
            helper::readByte(_release[0], c);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(_release[0]);
        char c;
        // This process has closed its write end, so a child that dies during setup shows up as end
        // of file here instead of a hang.
        if (!helper::readByte(ready[0], c))
            helper::fail(who + " ended early");
    }

    pid_t pid() const { return _pid; }

    // Ends the holder and waits for it.
    void release()
    {
        ::close(_release[1]);
        // Once this returns the process is gone, and with it its locks and attachments.
        waitFor(_pid);
    }

private:
    pid_t _pid = -1;
    // After the constructor only the write end is open in this process. release() closes it
    // without marking it closed, so it must be called once only.
    int _release[2];
};

// ---- start-up ---------------------------------------------------------------

int safeinitSetuid(const std::string&, const Args&)
{
    // Real user 1000 with effective user 0 is the state of a set-user-ID root program started by
    // an ordinary user.
    if (::setresuid(1000, 0, 0) < 0)
        helper::fail("setresuid");
    bool ok = Daemon::safeInit();
    fact("result", ok);
    fact("error", Daemon::getError());
    return 0;
}

int safeinitNoPasswd(const std::string&, const Args&)
{
    // The group ids go first: once the user id has left root, the process may no longer change
    // them.
    if (::setresgid(54321, 54321, 54321) < 0 || ::setresuid(54321, 54321, 54321) < 0)
        helper::fail("setres*id");
    bool ok = Daemon::safeInit();
    fact("result", ok);
    fact("error", Daemon::getError());
    return 0;
}

int safeinitFds(const std::string&, const Args&)
{
    // Identity of descriptors 0 and 2 before the call, compared with their state afterwards. In
    // between, 5 and 9 are opened and 1 is closed, so safeInit() meets both extra descriptors and
    // a gap in the standard ones.
    struct stat in0, err0;
    ::fstat(0, &in0);
    ::fstat(2, &err0);
    placeDevNull(5);
    placeDevNull(9);
    ::close(1);
    ::umask(022);
    bool ok = Daemon::safeInit();
    // The mask can only be read by setting a new one, so from here on it is 0 in this process.
    mode_t mask = ::umask(0);
    fact("result", ok);
    fact("error", Daemon::getError());
    fact("open", openFds(20));
    fact("fd1.devnull", isDevNull(1));
    struct stat in1, err1;
    ::fstat(0, &in1);
    ::fstat(2, &err1);
    // Inode and device together identify a file; an inode number alone may repeat on another file
    // system.
    fact("fd0.same", in0.st_ino == in1.st_ino && in0.st_dev == in1.st_dev);
    fact("fd2.same", err0.st_ino == err1.st_ino && err0.st_dev == err1.st_dev);
    fact("umask", static_cast<long long>(mask));
    return 0;
}

int closefds(const std::string&, const Args& args)
{
    bool noProc = !args.empty() && args[0] == "noproc";
    // With the limit at 256 the highest number that can be newly opened is 255, which is why the
    // report below stops there.
    struct rlimit rl = {256, 256};
    ::setrlimit(RLIMIT_NOFILE, &rl);
    if (noProc) {
        // A private mount namespace without /proc: the fallback over the
        // descriptor table must do the same job.
        if (::unshare(CLONE_NEWNS) < 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0
            || ::umount2("/proc", MNT_DETACH) < 0) {
            // The private remount comes before the unmount, or the unmount could spread to the
            // namespace this one was copied from. errno belongs to whichever of the three calls
            // failed, since the chain stops at the first failure.
            fact("skip", std::string("no private mount namespace: ") + std::strerror(errno));
            return 77;
        }
        std::string self = "/proc/" + std::to_string(::getpid()) + "/fd";
        fact("proc.present", ::access(self.c_str(), F_OK) == 0);
    }
    for (int fd : {3, 4, 5, 6, 7, 8, 12, 200})
        placeDevNull(fd);
    // 3 lies below the first argument, 7 is in the list, and 12 and 200 come after gaps, so the
    // list of open descriptors shows how each case is treated.
    Daemon::closeFds(4, {7});
    fact("open", openFds(255));
    return 0;
}

int cleanenv(const std::string&, const Args& keep)
{
    Daemon::cleanEnv(keep);
    // environ is read only after the call, which may have installed another block; it may also be
    // null, hence the check on e.
    for (char** e = environ; e && *e; ++e)
        fact("env", *e);
    return 0;
}

int cleanenvTwice(const std::string&, const Args&)
{
    // Copies the strings rather than the pointers, so the comparison at the end does not depend on
    // memory that the calls below may replace.
    std::vector<std::string> before;
    for (char** e = environ; e && *e; ++e)
        before.emplace_back(*e);
    Daemon::cleanEnv({"A", "B"});
    // PATH is not in the first list and A is not in the second. PATH among the "second" facts
    // therefore means that this call worked from the starting environment and not from the result
    // of the first.
    Daemon::cleanEnv({"B", "PATH"});
    for (char** e = environ; e && *e; ++e)
        fact("second", *e);
    // getenv/setenv must keep working on the installed block.
    ::setenv("C", "3", 1);
    fact("getenv.C", ::getenv("C") ? ::getenv("C") : "<null>");
    Daemon::cleanup();
    std::vector<std::string> after;
    for (char** e = environ; e && *e; ++e)
        after.emplace_back(*e);
    // Vector comparison covers order and duplicates as well as content.
    fact("restored", before == after);
    fact("open", openFds(2));
    return 0;
}

// Launching process, intermediate and daemon report in turn; this process is
// a subreaper, so the daemon comes back to it when the intermediate ends.
int detach(const std::string& dir, const Args& args)
{
    bool failUpdate = !args.empty() && args[0] == "fail-update";
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string pidPath = dir + "/d.pid";

    pid_t launcher = ::fork();
    if (launcher < 0)
        helper::fail("fork");
    if (launcher == 0) {
        // Taken before any further fork and inherited by the descendants. With launcher 100,
        // intermediate 101 and daemon 102, getpid() equals self only in 100.
        const int self = ::getpid();
        try {
            Pid pid(pidPath);
            fact("launcher.pid", self);
            if (failUpdate) {
                // The daemon's rewrite of the file then fails with EFBIG (the
                // facts file is past the limit already, so its writes fail
                // whole instead of leaving a byte).
                ::signal(SIGXFSZ, SIG_IGN);
                // Limit and signal disposition are both inherited across fork, so setting them
                // here reaches the daemon. Only the soft limit is lowered, which lets the handler
                // below raise it again without privilege.
                struct rlimit rl;
                ::getrlimit(RLIMIT_FSIZE, &rl);
                rl.rlim_cur = 1;
                ::setrlimit(RLIMIT_FSIZE, &rl);
            }
            // One call that returns in several processes: true in the daemon, false in the
            // launcher and the intermediate, which the branch below tells apart by pid.
            bool isDaemon = Daemon::detach(pid);
            if (!isDaemon) {
                if (::getpid() == self) {
                    fact("launcher.returned", 1);
                    fact("launcher.parentPid", Daemon::parentPid());
                    fact("launcher.isParent", Daemon::isParent());
                } else {
                    fact("intermediate.isParent", Daemon::isParent());
                    fact("intermediate.sessionLeader", ::getsid(0) == ::getpid());
                }
                ::_exit(0);
            }
            fact("daemon.pid", ::getpid());
            fact("daemon.isParent", Daemon::isParent());
            // Must be read before detachDone(), to show what the file holds while the start-up is
            // still in progress.
            fact("daemon.fileBeforeDone", helper::readFile(pidPath));
            char cwd[256] = {0};
            fact("daemon.cwd", ::getcwd(cwd, sizeof(cwd)) ? cwd : "?");
            // A process that is not a session leader cannot acquire a controlling terminal by
            // opening one.
            fact("daemon.sessionLeader", ::getsid(0) == ::getpid());
            fact("event", "daemon before detachDone");
            Daemon::detachDone(pid);
            fact("daemon.stdio.devnull", isDevNull(0) && isDevNull(1) && isDevNull(2));
            fact("daemon.isParentAfterDone", Daemon::isParent());
            if (Daemon::isParent())
                pid.remove();
            ::_exit(0);
        } catch (const std::exception& e) {
            // Raises the file size limit again first; under the lowered one the fact about the
            // exception could not be written either.
            struct rlimit rl;
            ::getrlimit(RLIMIT_FSIZE, &rl);
            rl.rlim_cur = rl.rlim_max;
            ::setrlimit(RLIMIT_FSIZE, &rl);
            fact(::getpid() == self ? "launcher.exception" : "daemon.exception", e.what());
            ::_exit(3);
        }
    }

    // Every descendant ends up here; collect them all.
    int status;
    pid_t p;
    // wait fails with ECHILD once no child is left, which ends the loop; an interrupted wait goes
    // round again. errno is looked at only after a failure.
    while ((p = ::wait(&status)) > 0 || errno == EINTR) {
        if (p <= 0)
            continue;
        fact(p == launcher ? "launcher.status" : "descendant.status", statusText(status));
    }
    // Checked after the loop, when no descendant is left that could still create or remove the
    // file.
    fact("pidfile.exists", ::access(pidPath.c_str(), F_OK) == 0);
    return 0;
}

// The target is not our child: its own parent reaps it, so it disappears
// from the process table as soon as it dies.
int shutdownScenario(const std::string&, const Args& args)
{
    std::string mode = args.empty() ? "" : args[0];
    ::setpgid(0, 0);

    // To kill(), 0 means the caller's own process group and a negative number the group with that
    // absolute value. Passed on unchecked, either would signal this process too. The setpgid call
    // above keeps such a signal within this helper and its descendants.
    if (mode == "nosuch" || mode == "zero" || mode == "group") {
        int target = 0;
        if (mode == "nosuch") {
            pid_t c = ::fork();
            if (c == 0)
                ::_exit(0);
            // Reaping the child frees its pid, so target names a process that existed a moment ago
            // and is gone now.
            waitFor(c);
            target = c;
        } else if (mode == "group") {
            target = -::getpgrp();
        }
        try {
            bool r = Daemon::shutdown(target, true);
            fact("result", r);
        } catch (const std::exception& e) {
            fact("exception", e.what());
        }
        // Reached only if no signal from the call ended this process.
        fact("survived", 1);
        return 0;
    }

    int pfd[2];
    if (::pipe(pfd) < 0)
        helper::fail("pipe");
    pid_t middle = helper::forkTied();
    if (middle == 0) {
        pid_t target = helper::forkTied();
        if (target == 0) {
            // Set before the pid is sent, so no shutdown can arrive while the default action is
            // still in place.
            if (mode == "ignored")
                ::signal(SIGINT, SIG_IGN);
            int me = ::getpid();
            helper::writeAll(pfd[1], &me, sizeof(me));
            for (;;)
                ::pause();
        }
        int status = waitFor(target);
        fact("target.status", statusText(status));
        ::_exit(0);
    }
    ::close(pfd[1]);
    int target = helper::readInt(pfd[0]);
    // Started after the pid has arrived, so the time for the forks is not counted.
    double t0 = helper::monotonicNow();
    bool r = Daemon::shutdown(target, mode != "immediate");
    fact("result", r);
    fact("elapsed", std::to_string(helper::monotonicNow() - t0));
    // A target that ignores SIGINT may still be alive here. SIGKILL cannot be ignored; without it
    // the middle process would wait for the target forever, and this one for the middle.
    if (!r)
        ::kill(target, SIGKILL);
    waitFor(middle);
    return 0;
}

// ---- PID files ---------------------------------------------------------------

int pidLocked(const std::string& dir, const Args&)
{
    std::string path = dir + "/l.pid";
    // The object is made in the child and lives there until release(), so the lock belongs to
    // another process when the second instance is tried.
    Holder holder("holder", [&] { return std::make_unique<Pid>(path); });
    fact("holder", holder.pid());
    try {
        Pid second(path);
        fact("second", "constructed");
    } catch (const std::exception& e) {
        fact("second.exception", e.what());
    }
    // Read while the holder still lives, to show what the refused attempt left in the file.
    fact("content", helper::readFile(path));
    holder.release();
    // The holder's end released the lock: a new instance takes it over.
    try {
        Pid third(path);
        fact("third.content", helper::readFile(path));
        fact("self", ::getpid());
    } catch (const std::exception& e) {
        fact("third.exception", e.what());
    }
    return 0;
}

// The creator drops its copy; a third process locks the file before the
// forked process (not the creator) tries update().
int pidUpdateOther(const std::string& dir, const Args&)
{
    std::string path = dir + "/u.pid";
    Pid pid(path);
    // go starts the updater, locked reports that the third process has its lock, and release lets
    // that process end.
    int go[2], locked[2], release[2];
    if (::pipe(go) < 0 || ::pipe(locked) < 0 || ::pipe(release) < 0)
        helper::fail("pipe");
    // Forked while pid is still open, so the updater inherits the object without having created
    // it.
    pid_t updater = helper::forkTied();
    if (updater == 0) {
        ::close(release[1]);
        char c;
        helper::readByte(go[0], c);
        bool ok = pid.update();
        fact("update.result", ok);
        fact("update.error", pid.getError());
        ::_exit(0);
    }
    // Closed before the next fork, so the third process does not inherit this handle as well.
    pid.close();
    pid_t other = helper::forkTied();
    if (other == 0) {
        ::close(release[1]);
        Pid mine(path);
        char c = 1;
        helper::writeAll(locked[1], &c, 1);
        // Keeps mine, and so its lock, alive until every write end of release is closed.
        helper::readByte(release[0], c);
        ::_exit(0);
    }
    fact("other", other);
    char c;
    helper::readByte(locked[0], c);
    c = 1;
    helper::writeAll(go[1], &c, 1);
    // The updater must have finished before release is closed; otherwise the lock could be freed
    // while update() is still trying.
    waitFor(updater);
    ::close(release[1]);
    waitFor(other);
    return 0;
}

int pidUpdateWaits(const std::string& dir, const Args&)
{
    std::string path = dir + "/w.pid";
    Pid pid(path);
    int started[2];
    if (::pipe(started) < 0)
        helper::fail("pipe");
    pid_t updater = helper::forkTied();
    if (updater == 0) {
        char c = 1;
        // Sent just before update(), so the parent closes its copy at about the time the update
        // begins; which comes first is left open.
        helper::writeAll(started[1], &c, 1);
        bool ok = pid.update();
        fact("update.result", ok);
        fact("update.error", pid.getError());
        fact("update.content", helper::readFile(path));
        fact("update.self", ::getpid());
        ::_exit(0);
    }
    char c;
    helper::readByte(started[0], c);
    pid.close();
    waitFor(updater);
    return 0;
}

// ---- shared memory -------------------------------------------------------------

// A segment made first by another user under the service's key must not be
// taken for the service's own.
int shmForeign(const std::string& dir, const Args&)
{
    std::string path = dir + "/s.pid";
    key_t key = SharedMemory::keyOf(dir, 0x51);
    Holder intruder("intruder", [&] {
        if (::setresgid(65534, 65534, 65534) < 0 || ::setresuid(65534, 65534, 65534) < 0)
            helper::fail("setres*id");
        // IPC_EXCL makes the call fail if the key is already in use, so on success the segment
        // really was created by user 65534.
        int id = ::shmget(key, 280, IPC_CREAT | IPC_EXCL | 0644);
        if (id < 0)
            helper::fail("shmget");
        if (::shmat(id, nullptr, 0) == reinterpret_cast<void*>(-1))
            helper::fail("shmat");
        return id;
    });
    try {
        SharedMemory shm(path, 0x51, 280, false);
        fact("open", "accepted");
    } catch (const std::exception& e) {
        fact("open.exception", e.what());
    }
    intruder.release();
    // Without IPC_CREAT this only looks up the segment, and a size of 1 fits any existing one.
    // System V segments outlive their processes, so it has to be removed explicitly.
    int id = ::shmget(key, 1, 0);
    if (id >= 0)
        ::shmctl(id, IPC_RMID, nullptr);
    return 0;
}

// ---- user switching --------------------------------------------------------------

int cuTemp(const std::string&, const Args&)
{
    // A distinct set of groups, so that the three reports show whether the list is replaced by the
    // switch and comes back with the restore.
    gid_t start[] = {0, 4, 24};
    if (::setgroups(3, start) < 0)
        helper::fail("setgroups");
    reportIds("before");
    fact("change", Daemon::changeUser(false, 65534u, 65534u));
    reportIds("switched");
    fact("restore", Daemon::restoreUser());
    reportIds("restored");
    return 0;
}

int cuPerm(const std::string&, const Args&)
{
    fact("change", Daemon::changeUser(true, 65534u, 65534u));
    reportIds("switched");
    errno = 0;
    // 0 here means root could be regained. A permanent switch must also replace the saved id,
    // since seteuid accepts that one without privilege.
    fact("seteuid0", ::seteuid(0));
    fact("setegid0", ::setegid(0));
    // Once permanent, switching back is refused and says why.
    fact("again", Daemon::changeUser(false, 0u, 0u));
    return 0;
}

int cuSame(const std::string&, const Args&)
{
    // The target ids equal the current ones, so the extra group 4 shows what the call does to the
    // group list in that case.
    gid_t start[] = {0, 4};
    if (::setgroups(2, start) < 0)
        helper::fail("setgroups");
    fact("change", Daemon::changeUser(false, 0u, 0u));
    reportIds("after");
    return 0;
}

int cuTwice(const std::string&, const Args&)
{
    fact("first", Daemon::changeUser(false, 0u, 4u));
    reportIds("first");
    // Switches again without a restore in between. The single restore below then shows which of
    // the two earlier states it leads back to.
    fact("second", Daemon::changeUser(false, 65534u, 65534u));
    reportIds("second");
    fact("restore", Daemon::restoreUser());
    reportIds("restored");
    return 0;
}

// A missing argument becomes an empty string, so a test can pass a user alone or neither name.
int cuName(const std::string&, const Args& args)
{
    std::string user = args.size() > 0 ? args[0] : "";
    std::string group = args.size() > 1 ? args[1] : "";
    fact("change", Daemon::changeUser(false, user, group));
    reportIds("after");
    return 0;
}

int cuRestoreNone(const std::string&, const Args&)
{
    fact("restore", Daemon::restoreUser());
    reportIds("after");
    return 0;
}

// Maps the scenario name to its function. The table is built on the first call and lives until the
// program ends, so the returned reference stays valid.
const std::map<std::string, Scenario>& scenarios()
{
    static const std::map<std::string, Scenario> table = {
        {"safeinit-setuid", safeinitSetuid},
        {"safeinit-nopasswd", safeinitNoPasswd},
        {"safeinit-fds", safeinitFds},
        {"closefds", closefds},
        {"cleanenv", cleanenv},
        {"cleanenv-twice", cleanenvTwice},
        {"detach", detach},
        {"shutdown", shutdownScenario},
        {"pid-locked", pidLocked},
        {"pid-update-other", pidUpdateOther},
        {"pid-update-waits", pidUpdateWaits},
        {"shm-foreign", shmForeign},
        {"cu-temp", cuTemp},
        {"cu-perm", cuPerm},
        {"cu-same", cuSame},
        {"cu-twice", cuTwice},
        {"cu-name", cuName},
        {"cu-restore-none", cuRestoreNone},
    };
    return table;
}

} // namespace

int main(int argc, char** argv)
{
    return helper::runScenario(argc, argv, scenarios());
}
