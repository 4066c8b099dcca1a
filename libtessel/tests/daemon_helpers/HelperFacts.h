#pragma once
// Helper-process side of the daemon tests: facts go to one append-only file
// that every process of a scenario (launcher, daemon, supervisor, children)
// shares. Each fact is one write(2) of one line, so lines of several
// processes never mix, and the file is opened per line because the code under
// test closes descriptors freely (closeFds, cleanup, detachDone).

#include "../TestSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace helper {

inline std::string& factsPath()
{
    static std::string path;
    return path;
}

// Made writable for everyone: some scenarios switch to nobody before they
// report.
inline void initFacts(const std::string& dir)
{
    factsPath() = dir + "/facts";
    int fd = ::open(factsPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::fchmod(fd, 0666);
        ::close(fd);
    }
}

// Async-signal-safe as long as the path was set up before.
inline void factRaw(const char* line, size_t len)
{
    int fd = ::open(factsPath().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t r;
    do {
        r = ::write(fd, line, len);
    } while (r < 0 && errno == EINTR);
    ::close(fd);
}

inline void fact(const std::string& key, const std::string& value)
{
    std::string line = key + "=";
    // Values may hold newlines (the IFS variable); keep one fact per line.
    for (char c : value) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\t')
            line += "\\t";
        else if (c == '\\')
            line += "\\\\";
        else
            line += c;
    }
    line += "\n";
    factRaw(line.data(), line.size());
}

inline void fact(const std::string& key, long long value)
{
    fact(key, std::to_string(value));
}

// A child that dies with its parent, so that a scenario cut short by its
// alarm leaves nothing behind.
inline pid_t forkTied()
{
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(0);
    }
    return pid;
}

inline double monotonicNow()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] inline void fail(const std::string& what)
{
    fact("helper.failure", what + (errno ? std::string(": ") + std::strerror(errno) : std::string()));
    std::_Exit(99);
}

inline void writeAll(int fd, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t r = ::write(fd, p, len);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            fail("write");
        }
        p += r;
        len -= static_cast<size_t>(r);
    }
}

// Blocks until one byte arrives; false on end of file.
inline bool readByte(int fd, char& c)
{
    for (;;) {
        ssize_t r = ::read(fd, &c, 1);
        if (r == 1)
            return true;
        if (r == 0)
            return false;
        if (errno != EINTR)
            fail("read");
    }
}

inline int readInt(int fd)
{
    int v = 0;
    size_t got = 0;
    while (got < sizeof(v)) {
        ssize_t r = ::read(fd, reinterpret_cast<char*>(&v) + got, sizeof(v) - got);
        if (r == 0)
            fail("readInt: end of file");
        if (r < 0) {
            if (errno == EINTR)
                continue;
            fail("readInt");
        }
        got += static_cast<size_t>(r);
    }
    return v;
}

using testsupport::readFile;

} // namespace helper
