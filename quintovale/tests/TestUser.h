#pragma once
// A user (with its own group) made for one test with useradd and removed
// after it. useradd waits for nobody: a concurrent test holding the
// password file's lock makes it fail at once, so it is tried again for a
// while.

#include "TestSupport.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

// The processes of this mount namespace that run as the uid (by real or
// effective id). A process in another one (a host of a test's bed, whose
// /etc is its own) may have the same number for a user of its own.
inline std::vector<pid_t> processesOfUser(uid_t uid)
{
    std::vector<pid_t> out;
    std::error_code ec;
    const auto ownMounts = std::filesystem::read_symlink("/proc/thread-self/ns/mnt", ec);
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0)
            continue;
        std::error_code nsError;
        if (std::filesystem::read_symlink(entry.path() / "ns/mnt", nsError) != ownMounts || nsError)
            continue;
        std::istringstream status(testsupport::readFile(entry.path().string() + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Uid:", 0) == 0) {
                std::istringstream ids(line.substr(4));
                uid_t real = 0, effective = 0;
                if (ids >> real >> effective && (real == uid || effective == uid))
                    out.push_back(pid);
                break;
            }
    }
    return out;
}

// Removes a user a test made (or had the agent make) and the group of its
// name. userdel refuses a user while any process runs with its uid (exit 8),
// and a test's user may still run one that the stopped daemons left behind
// (a pool worker, an sshd session of a storage login, an installer run):
// those are the test's own (its users' names are its alone) and are
// killed. The same uid may also belong to another user in another mount
// namespace (a host of a test's bed beside it, whose /etc is its own): its
// processes are not this user's and are left alone, and userdel is told to
// remove the user nevertheless. A concurrent test holding the user
// database's lock is waited out. What still stops the removal is said on
// standard error, with the name, so a user left on the host names its
// cause; false then.
inline bool removeTestUser(const std::string& name, double seconds = 60)
{
    std::string why;
    const bool gone = testsupport::waitUntil(
        [&] {
            const passwd* pw = ::getpwnam(name.c_str());
            if (!pw)
                return true;
            const uid_t uid = pw->pw_uid;
            testsupport::RunResult del = testsupport::run({"/usr/sbin/userdel", name});
            // 8: "currently used by process".
            if (del.status == 8) {
                const std::vector<pid_t> own = processesOfUser(uid);
                for (pid_t pid : own)
                    ::kill(pid, SIGKILL);
                if (own.empty())
                    del = testsupport::run({"/usr/sbin/userdel", "--force", name});
            }
            if (::getpwnam(name.c_str()) == nullptr)
                return true;
            why = del.out;
            return false;
        },
        seconds, std::chrono::milliseconds(100));
    if (!gone)
        std::fprintf(stderr, "user %s not removed: %s\n", name.c_str(), why.c_str());
    testsupport::waitUntil(
        [&] {
            if (!::getgrnam(name.c_str()))
                return true;
            testsupport::run({"/usr/sbin/groupdel", name});
            return ::getgrnam(name.c_str()) == nullptr;
        },
        seconds, std::chrono::milliseconds(100));
    return gone;
}

class TestUser {
public:
    // home: the user's home directory, not created; empty for none.
    explicit TestUser(const std::string& stem, const std::string& home = "", const std::string& shell = "/usr/sbin/nologin")
        : name(stem + std::to_string(::getpid() % 100000))
    {
        std::vector<std::string> args = {"useradd", "-M", "-U", "-s", shell};
        if (!home.empty()) {
            args.push_back("-d");
            args.push_back(home);
        }
        args.push_back(name);
        const bool made = testsupport::waitUntil(
            [&] {
                testsupport::run(args);
                passwd* pw = ::getpwnam(name.c_str());
                if (!pw)
                    return false;
                uid = pw->pw_uid;
                gid = pw->pw_gid;
                return true;
            },
            60, kRetryPause);
        if (!made)
            throw std::runtime_error("useradd " + name + " failed");
    }
    ~TestUser() { removeTestUser(name); }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;

private:
    // Each try starts a program that takes the user database's lock.
    static constexpr std::chrono::milliseconds kRetryPause{100};
};

// Removes every user whose home lies in `dir` (a test's private root),
// with the group of its name: what the agent made there for the test's
// contracts, whether or not the test got as far as removing it. Run once
// the daemons are stopped; what they left running as the users is killed.
inline void removeUsersHomedUnder(const std::string& dir)
{
    if (dir.size() < 2)
        return;
    std::vector<std::string> names;
    std::istringstream lines(testsupport::readFile("/etc/passwd"));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string f; std::getline(parts, f, ':');)
            fields.push_back(f);
        if (fields.size() >= 6 && (fields[5] == dir || fields[5].rfind(dir + "/", 0) == 0))
            names.push_back(fields[0]);
    }
    for (const std::string& name : names)
        removeTestUser(name);
}

// What a command through a link could change of /etc/shadow: its kind,
// mode, owners, links and root's line. Its other lines are not compared:
// tests beside one another add and remove users all the time.
inline std::string shadowFacts()
{
    struct stat st {};
    ::lstat("/etc/shadow", &st);
    const std::string text = testsupport::readFile("/etc/shadow");
    const size_t root = text.rfind("root:", 0) == 0 ? 0 : text.find("\nroot:");
    std::string rootLine;
    if (root != std::string::npos) {
        const size_t from = root == 0 ? 0 : root + 1;
        rootLine = text.substr(from, text.find('\n', from) - from);
    }
    return "/etc/shadow " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
        std::to_string(st.st_gid) + " " + std::to_string(st.st_nlink) + " " + rootLine + "\n";
}

// Writes, into the upper layer of an /etc of a test's own (a host of a
// bed, a road's overlay), a login.defs whose users and groups get numbers
// no other /etc hands out. useradd gives the next free number of its own
// copy, so without it a user made there shares its number with the next one
// the machine or another test's /etc makes, and the machine's process
// lists and file owners, which go by the number, mix the two. The range is
// 100 numbers picked at random between 100,000 and 2,000,000: above every
// range a machine hands out, below what an archive header holds.
inline void writePrivateIdRange(const std::string& upperEtc)
{
    std::random_device seed;
    const unsigned first = 100000 + (seed() % 19000) * 100, last = first + 99;
    std::ostringstream defs;
    std::istringstream lines(testsupport::readFile("/etc/login.defs"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key != "UID_MIN" && key != "UID_MAX" && key != "GID_MIN" && key != "GID_MAX")
            defs << line << "\n";
    }
    defs << "UID_MIN " << first << "\nUID_MAX " << last << "\nGID_MIN " << first << "\nGID_MAX " << last << "\n";
    std::filesystem::create_directories(upperEtc);
    std::ofstream(upperEtc + "/login.defs") << defs.str();
}
