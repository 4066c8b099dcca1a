#pragma once
// What the process-starting functions of the QV library share: the name
// lookups, the identity and environment options, the argument list of a
// command and the identity switch of a forked child.

#include <string>
#include <sys/types.h>
#include <vector>

struct lua_State;

namespace qvproc {

// Reentrant lookups with a buffer that grows as the system asks. 0 found,
// -1 not found (errno 0) or failed (errno set).
int userIds(const std::string& name, uid_t& uid, gid_t& gid);
int groupId(const std::string& name, gid_t& gid);
int userInfo(const std::string& name, uid_t& uid, std::string* home, std::string* shell);

// The options `user`, `group` and `env` of a command.
struct Options {
    bool user = false;
    uid_t uid = 0;
    gid_t gid = 0;
    bool envSet = false;
    std::vector<std::string> env;
};

// Reads the options table at `index`. On a refusal pushes its results
// (nil, message[, errno]) and returns their count; 0 when all is well.
int readOptions(lua_State* L, int index, Options& options);

// A command: one string run by "/bin/sh -c" (the caller chose the shell),
// or a list of arguments run by itself, found on PATH, with no shell.
struct Command {
    std::vector<std::string> args;
    bool shell = false;
    std::string text; // for log lines
    // Pointers into args, null-terminated; made before the fork.
    std::vector<char*> argv() ;
};

// Reads the command at `index` (string or list; a Lua argument error for
// any other type). A list that is empty or holds other values than strings
// and numbers pushes nil and a message and returns 2.
int readCommand(lua_State* L, int index, Command& command);

// NULL-terminated pointers to the strings.
std::vector<char*> pointers(std::vector<std::string>& strings);

// In a forked child only (async-signal-safe): group list, group, user.
// Writes "Change to group failed\n" or "Change to user failed\n" to fd and
// ends the child with 71 on failure.
void switchChild(const Options& options, int fd);

// In a forked child only: runs the command with the environment of
// options, else the inherited one. Returns only when that failed.
void execChild(const Command& command, char* const* argv, char* const* envp);

// What spawnChild's child starts with: the descriptors that become its
// standard input (-1: /dev/null), output and error; the identity of
// options when it names a user; the environment (null: the caller's).
// When the program cannot be run, the child writes "<failure> failed:
// <reason>" to its standard error and exits with failureCode.
struct ChildSetup {
    int in = -1;
    int out = -1;
    int err = -1;
    const Options* options = nullptr;
    char* const* envp = nullptr;
    const char* failure = "exec";
    int failureCode = 127;
};

// Starts the command without copying the caller's address space: the child
// borrows it (clone with CLONE_VM and CLONE_VFORK) until it runs the
// program, which costs the same for an agent of a gigabyte as for a small
// one, where a fork copies every page table. The calling thread waits until
// the program runs or the child failed. The child holds only descriptors 0
// to 2, the default action for every signal and an empty signal mask.
// Returns the pid, or -1 with errno. *pidfd is a descriptor of the
// child (close-on-exec) where the kernel gives one, else -1.
pid_t spawnChild(const Command& command, char* const* argv, const ChildSetup& setup, int* pidfd);

// The wait status of an exited child that another waiter of the process
// took first (the event loop's catch-all reaping, through a race that its
// pid registry cannot close): the kernel keeps it with the child's pidfd
// (Linux 6.15 and later). false when it cannot tell.
bool reapedStatus(int pidfd, int& status);

} // namespace qvproc
