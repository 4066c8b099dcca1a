#include "agent/handlers/support/FileApiPaths.h"

#include "libtessel/Util/FileUtil.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace fileapi {

namespace {

constexpr size_t kShownLength = 200;

void notFound(const char* what, int error)
{
    Log::logf(Log::ERR, 0, nullptr, 0, "%s: %s", what, strerror(error));
    throw Refusal(Http::NOT_FOUND, kNotFound);
}

} // namespace

std::string procPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

std::string shown(const std::string& path)
{
    if (path.size() <= kShownLength)
        return StringUtil::hexEscapeNonPrintable(path);
    return StringUtil::hexEscapeNonPrintable(path.substr(0, kShownLength)) + "...";
}

void checkText(const std::string& path)
{
    if (path.find_first_of(std::string("\0\n\r", 3)) != std::string::npos)
        throw Refusal(Http::BAD_REQUEST, kBadName);
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2)
            throw Refusal(Http::BAD_REQUEST, kEscapes);
        start = end + 1;
    }
}

std::string realOf(int fd)
{
    char buf[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        throw std::runtime_error("readlink(" + link + ") failed: " + strerror(errno));
    return std::string(buf, static_cast<size_t>(n));
}

bool inside(const std::string& real, const std::string& base)
{
    if (base == "/")
        return !real.empty() && real[0] == '/';
    return real == base ||
           (real.size() > base.size() && real.compare(0, base.size(), base) == 0 && real[base.size()] == '/');
}

Base openBase(const std::string& basePath)
{
    if (basePath.empty() || basePath[0] != '/')
        throw Refusal(Http::BAD_REQUEST, kEscapes);
    checkText(basePath);
    int fd = ::open(basePath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        notFound("base path", errno);
    Base base;
    base.fd = Fd(fd);
    base.real = realOf(fd);
    return base;
}

Fd openInside(const Base& base, const std::string& path, int flags, struct stat* st)
{
    checkText(path);
    // Relative to the base's descriptor: a leading "/" stays inside, and
    // the base path cannot be swapped between its check and this open.
    std::string rel = path;
    while (!rel.empty() && rel[0] == '/')
        rel.erase(0, 1);
    if (rel.empty())
        rel = ".";
    int fd;
    do {
        fd = ::openat(base.fd.get(), rel.c_str(), O_PATH | O_CLOEXEC | flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOTDIR && (flags & O_DIRECTORY))
            notFound("not a directory", errno);
        notFound("realpath", errno);
    }
    Fd out(fd);
    if (!inside(realOf(fd), base.real))
        throw Refusal(Http::BAD_REQUEST, kEscapes);
    if (st && ::fstat(fd, st) != 0)
        throw std::runtime_error(std::string("stat() failed: ") + strerror(errno));
    return out;
}

Entry openEntry(const Base& base, const std::string& path)
{
    checkText(path);
    std::string p = path;
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    Entry entry;
    entry.name = slash == std::string::npos ? p : p.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? "" : p.substr(0, slash);
    // "dir/." names dir itself, as the base path names itself.
    if (entry.name == ".")
        entry.name.clear();
    entry.dir = openInside(base, parent, O_DIRECTORY);
    return entry;
}

void refuseForeignHardLink(const struct stat& st, uid_t uid)
{
    if (S_ISREG(st.st_mode) && st.st_nlink > 1 && st.st_uid != uid)
        throw Refusal(Http::BAD_REQUEST, kEscapes);
}

} // namespace fileapi
