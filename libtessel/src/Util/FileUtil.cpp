/*
 * Turns file names into canonical absolute paths through the C library's realpath(), tests whether
 * one path lies under another and reads modification times; a failed system call becomes a
 * std::runtime_error carrying the errno text.
 */
#include "libtessel/Util/FileUtil.h"

#include "libtessel/Util/Date.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

// Only the directory part is resolved and has to exist; the last component is appended as given,
// so the file itself may be missing. "a/b.txt" with base "/srv" resolves "/srv/a" and appends
// "b.txt".
std::string FileUtil::absName(const std::string& name, const std::string& base)
{
    std::string full = name;
    if (name.empty() || name[0] != '/') {
        if (!base.empty())
            full = base + "/" + name;
    }

    // dirname and basename may write into their argument.
    std::vector<char> dirCopy(full.begin(), full.end());
    dirCopy.push_back('\0');
    char resolvedDir[PATH_MAX];
    if (!::realpath(dirname(dirCopy.data()), resolvedDir))
        throw std::runtime_error(name + ": realpath() failed: " + strerror(errno));

    std::vector<char> nameCopy(name.begin(), name.end());
    nameCopy.push_back('\0');
    return std::string(resolvedDir) + "/" + basename(nameCopy.data());
}

std::string FileUtil::realpath(const std::string& path)
{
    char buf[PATH_MAX];
    errno = 0;
    if (!::realpath(path.c_str(), buf))
        throw std::runtime_error(strerror(errno));
    return buf;
}

bool FileUtil::checkPathPrefix(const std::string& prefix, const std::string& path, std::string* resolved)
{
    std::string rprefix = realpath(prefix);
    std::string rpath = realpath(path);
    // The byte after the prefix must be a slash, or "/srv/ab" would count as inside "/srv/a"; the
    // root already ends in one, hence its own case.
    bool inside = rpath == rprefix
                  || (rpath.size() > rprefix.size() && rpath.compare(0, rprefix.size(), rprefix) == 0
                      && (rpath[rprefix.size()] == '/' || rprefix == "/"));
    if (inside && resolved)
        *resolved = rpath;
    return inside;
}

Date FileUtil::modified(const char* path)
{
    struct stat st;
    if (::stat(path, &st) != 0)
        throw std::runtime_error(std::string("stat() failed: ") + strerror(errno));
    return Date(static_cast<time_t>(st.st_mtime));
}
