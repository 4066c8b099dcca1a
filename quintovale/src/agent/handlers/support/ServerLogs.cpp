#include "agent/handlers/support/ServerLogs.h"

#include "agent/handlers/support/HandlerUtils.h"
#include "common/Lua/QvLua.h"

#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace fileapi {

namespace {

// A listing of the web server's directory reads at most this many names:
// it holds a few logs, and only the web server and root write there.
constexpr size_t kMaxServerNames = 10000;

bool isLogName(const std::string& name)
{
    return name.size() > 4 && name[0] != '.' && name.find('/') == std::string::npos &&
           name.compare(name.size() - 4, 4, ".log") == 0;
}

// The user's log directory, open (O_DIRECTORY) as root; invalid when the
// scripts name none, it is not there yet, or someone but root may change
// its names (then nothing in it is taken for the web server's).
Fd openLogDir(const std::string& user, std::string& path)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    nlohmann::json result = nlohmann::json::object();
    nlohmann::json results;
    HandlerUtils::execLua(result, "QV.web.logDir(" + HandlerUtils::shownName(user) + ")", lua,
        lua["QV"]["web"]["logDir"], {HandlerUtils::LuaArg::string(user)}, &results);
    if (!result.value("status", false) || results.size() < 2 || !results[1].is_string())
        return Fd();
    path = results[1].get<std::string>();
    if (path.empty() || path[0] != '/')
        return Fd();
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        if (errno != ENOENT)
            Log::logf(Log::WARNING, 0, nullptr, 0, "The web server's logs of %s cannot be read: %s",
                HandlerUtils::shownName(user).c_str(), strerror(errno));
        return Fd();
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "The web server's logs of %s are not shown: %s is not root's alone",
            HandlerUtils::shownName(user).c_str(), shown(path).c_str());
        return Fd();
    }
    return dir;
}

// The regular file `name` of the directory, opened for reading without
// following a link and without blocking on anything but a file.
Fd openLog(int dirfd, const std::string& name)
{
    int fd;
    do {
        fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    Fd file(fd);
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Fd();
    return file;
}

} // namespace

std::vector<std::string> serverLogNames(const std::string& user)
{
    std::vector<std::string> names;
    std::string path;
    Fd dir = openLogDir(user, path);
    if (!dir)
        return names;
    const int fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return names;
    Dir stream(::fdopendir(fd));
    if (!stream) {
        ::close(fd);
        return names;
    }
    size_t scanned = 0;
    while (dirent* e = ::readdir(stream.get())) {
        if (++scanned > kMaxServerNames)
            break;
        const std::string name = e->d_name;
        struct stat st {};
        if (isLogName(name) && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

Fd openServerLog(const std::string& user, const std::string& path, std::string& real)
{
    std::string rel = path;
    rel.erase(0, rel.find_first_not_of('/'));
    if (rel.compare(0, 5, "logs/") != 0)
        return Fd();
    const std::string name = rel.substr(5);
    if (!isLogName(name))
        return Fd();
    std::string dirPath;
    Fd dir = openLogDir(user, dirPath);
    if (!dir)
        return Fd();
    Fd file = openLog(dir.get(), name);
    if (file)
        real = dirPath + "/" + name;
    return file;
}

} // namespace fileapi
