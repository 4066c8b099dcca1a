// Swaps the PID file between the PID code's check and its open(): this
// executable defines open() itself, and the library's call binds to it first.
// Only opens of the PID file's own path are touched.
//
//   pid_race_helper <mode> <dir>
//   mode: replace  - the existing file is replaced by another one
//         created  - a new file is replaced right after open() created it
//         symlink  - a symbolic link to a missing file is put in place

#include "HelperFacts.h"

#include "libtessel/Socket/Pid.h"

#include <cstdarg>
#include <cstdlib>
#include <dlfcn.h>
#include <stdexcept>
#include <string>

using helper::fact;

namespace {

std::string g_target;
std::string g_mode;
bool g_done = false;

using open_t = int (*)(const char*, int, ...);

int realOpen(const char* name, const char* path, int flags, mode_t mode)
{
    static open_t next = reinterpret_cast<open_t>(::dlsym(RTLD_NEXT, name));
    return next(path, flags, mode);
}

int interposed(const char* name, const char* path, int flags, mode_t mode)
{
    if (g_done || g_target.empty() || g_target != path)
        return realOpen(name, path, flags, mode);
    g_done = true;
    std::string other = g_target + ".other";
    if (g_mode == "replace") {
        int fd = realOpen(name, other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ::close(fd);
        ::rename(other.c_str(), g_target.c_str());
        return realOpen(name, path, flags, mode);
    }
    if (g_mode == "created") {
        int fd = realOpen(name, path, flags, mode);
        int ofd = realOpen(name, other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ::close(ofd);
        ::rename(other.c_str(), g_target.c_str());
        return fd;
    }
    if (g_mode == "symlink") {
        ::unlink(g_target.c_str());
        ::symlink((g_target + ".victim").c_str(), g_target.c_str());
        return realOpen(name, path, flags, mode);
    }
    return realOpen(name, path, flags, mode);
}

} // namespace

extern "C" int open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return interposed("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return interposed("open64", path, flags, mode);
}

int main(int argc, char** argv)
{
    if (argc < 3)
        return 98;
    g_mode = argv[1];
    std::string dir = argv[2];
    helper::initFacts(dir);
    char real[4096];
    if (::realpath(dir.c_str(), real) == nullptr)
        return 96;
    // The PID code opens the canonical name.
    std::string path = std::string(real) + "/r.pid";
    if (g_mode == "replace" || g_mode == "symlink") {
        int fd = ::creat(path.c_str(), 0644);
        ::close(fd);
    }
    g_target = path;
    try {
        Pid pid(path);
        fact("result", "constructed");
    } catch (const std::exception& e) {
        fact("exception", e.what());
    }
    fact("swapped", g_done);
    fact("victim.exists", ::access((path + ".victim").c_str(), F_OK) == 0);
    return 0;
}
