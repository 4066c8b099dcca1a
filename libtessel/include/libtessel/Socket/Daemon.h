#pragma once
// Start-up and service frame of every program: hardening of a fresh process,
// the environment, detaching into the background, stopping a running
// instance, user switching and the process title.
//
// Threading: everything here is process-wide static state meant for the main
// thread while the process is still single-threaded (cleanEnv() replaces the
// global environment, detach() forks). changeUser()/restoreUser() change the
// ids of the whole process; callers that have other threads serialise the
// switch and its restore themselves.

#include <initializer_list>
#include <pthread.h>
#include <string>
#include <sys/types.h>
#include <vector>

class Pid;

class Daemon {
public:
    Daemon() = delete;

    // False with the reason in getError(); logs nothing, so that it can run
    // before any log channel exists.
    static bool safeInit();
    static const std::string& getError();

    static void closeFds(int first, const std::vector<int>& keep);
    // Replaces the environment by fixed IFS and PATH plus the kept names.
    static void cleanEnv(const std::vector<std::string>& keep);
    // The last call before main returns: the original environment comes back
    // and descriptors 0-2 are closed.
    static void cleanup();
    static void ignoreSignals(std::initializer_list<int> signals);

    // Double fork with a start-up pipe: true only in the daemon. The
    // launching process returns false once the daemon has called
    // detachDone(), the intermediate process at once; both must end and must
    // not remove the PID file or the shared segment (isParent() is false).
    static bool detach(Pid& pidFile);
    static void detachDone(Pid& pidFile);

    // Stops another process: SIGINT when graceful, else SIGTERM; waits up to
    // 15 seconds for it to be gone. Blocks the caller meanwhile.
    static bool shutdown(int pid, bool graceful);

    static bool isParent();
    static int parentPid();
    static void resetMainThreadId();

    // Failures are logged at error level and reported by false.
    static bool changeUser(bool permanent, unsigned int uid, unsigned int gid);
    static bool changeUser(bool permanent, const std::string& userName, const std::string& groupName);
    static bool restoreUser();

    // The process's main thread; code that may run on other threads compares
    // pthread_self() with it to decide whether it must wake the event loop.
    static pthread_t _mainThreadId;

private:
    static std::string _error;
    static int _mainPid;
    static char** _origEnv;
    static char** _newEnv;
    static int _pfds[2];

    static uid_t _origUid;
    static gid_t _origGid;
    static gid_t _origGroups[65536];
    static int _origNgroups;
};

// Overwrites the argument area so that ps shows one title per process.
class Proctitle {
public:
    Proctitle() = delete;

    // Call from main with its own argc/argv before anything else keeps
    // pointers into the argument strings: set() overwrites them.
    static void init(int argc, char* const* argv);
    static void set(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static const std::string& programName();
    // The kernel keeps at most 15 characters.
    static void threadName(const char* name);

private:
    static std::string _programName;
    static char* _argv_start;
    static size_t _argv_size;
};
