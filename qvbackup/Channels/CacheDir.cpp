#include "Channels/CacheDir.h"

#include "Util.h"

#include "agent/platform/UidSwitchGuard.h"

#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Channels::CacheDir {

namespace {

// Nobody but root can change what the names in this directory lead to:
// root's, and writable by no one else (in a sticky directory others may
// add names, but not move or remove root's).
bool rootsGround(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

int openDir(int at, const char* name)
{
    return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::runtime_error failure(const std::string& what, const std::string& path, int error)
{
    return std::runtime_error(StringUtil::sprintf("Failed to create cache directory (%s): %s: %s",
                                                  qvbackup::Util::quoteForLog(path).c_str(), what.c_str(),
                                                  strerror(error)));
}

// Everything as the storage user: links the user planted lead only where
// that user may write anyway.
std::string asUser(const std::string& full, uid_t uid, gid_t gid)
{
    if (uid == 0)
        throw std::runtime_error(StringUtil::sprintf(
            "Cache directory (%s) lies outside root's directories and the storage user is root",
            qvbackup::Util::quoteForLog(full).c_str()));
    UidSwitchGuard guard(uid, gid);
    guard.lock();
    std::error_code ec;
    std::filesystem::create_directories(full, ec);
    if (ec)
        throw failure("as its user", full, ec.value());
    UniqueFd dir(::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0)
        throw failure("as its user", full, errno);
    if (st.st_uid != uid)
        throw std::runtime_error(StringUtil::sprintf("Cache directory (%s) belongs to another user",
                                                     qvbackup::Util::quoteForLog(full).c_str()));
    if ((st.st_mode & 07777) != 0700)
        (void)::fchmod(dir.fd, 0700);
    return full;
}

} // namespace

std::string forUser(const std::string& base, const std::string& tool, uid_t uid, gid_t gid)
{
    const std::string full = base + "/" + tool + "/" + std::to_string(uid);
    if (base.empty() || base[0] != '/')
        throw std::runtime_error(StringUtil::sprintf("Cache directory (%s) is not an absolute path",
                                                     qvbackup::Util::quoteForLog(base).c_str()));
    std::vector<std::string> parts;
    for (const auto& p : StringUtil::split<std::vector<std::string>>(base + "/" + tool, "/", false, false)) {
        if (p.empty() || p == ".")
            continue;
        if (p == "..")
            throw std::runtime_error(StringUtil::sprintf("Cache directory (%s) contains \"..\"",
                                                         qvbackup::Util::quoteForLog(base).c_str()));
        parts.push_back(p);
    }

    UniqueFd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cur.fd < 0)
        throw failure("open /", full, errno);
    for (const auto& part : parts) {
        if (!rootsGround(cur.fd))
            return asUser(full, uid, gid);
        int next = openDir(cur.fd, part.c_str());
        if (next < 0 && errno == ENOENT) {
            const bool made = ::mkdirat(cur.fd, part.c_str(), 0755) == 0;
            if (!made && errno != EEXIST)
                throw failure("mkdir " + part, full, errno);
            next = openDir(cur.fd, part.c_str());
            // The users pass through it to their own directories, whatever
            // the daemon's umask.
            if (made && next >= 0)
                (void)::fchmod(next, 0755);
        }
        // A link, even root's, is not followed here: the user's side does
        // that with the user's rights.
        if (next < 0 && (errno == ELOOP || errno == ENOTDIR))
            return asUser(full, uid, gid);
        if (next < 0)
            throw failure("open " + part, full, errno);
        cur.reset(next);
    }
    if (!rootsGround(cur.fd))
        return asUser(full, uid, gid);

    // Only root adds or replaces names here: what is made is what is handed
    // over.
    const std::string mine = std::to_string(uid);
    if (::mkdirat(cur.fd, mine.c_str(), 0700) != 0 && errno != EEXIST)
        throw failure("mkdir", full, errno);
    UniqueFd dir(openDir(cur.fd, mine.c_str()));
    struct stat st;
    if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0)
        throw failure("open", full, errno);
    if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(dir.fd, uid, gid) != 0)
        throw failure("chown", full, errno);
    if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.fd, 0700) != 0)
        throw failure("chmod", full, errno);
    return full;
}

} // namespace Channels::CacheDir
