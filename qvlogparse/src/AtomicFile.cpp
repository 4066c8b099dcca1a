#include "AtomicFile.h"
#include "LpLog.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace lp {

std::string errnoText(int err)
{
    return std::strerror(err);
}

AtomicWriteResult writeFileAtomically(const std::string& path, const std::string& content)
{
    AtomicWriteResult r;
    r.tempPath = path + "." + std::to_string(::getpid()) + ".tmp";
    errno = 0;
    int fd = ::open(r.tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        r.stage = AtomicWriteResult::OPEN;
        r.err = errno;
        return r;
    }
    size_t off = 0;
    bool ok = true;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        off += static_cast<size_t>(n);
    }
    // Without the sync a crash shortly after the rename can leave an empty
    // file under the final name on some file systems.
    if (ok && ::fsync(fd) != 0)
        ok = false;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        r.stage = AtomicWriteResult::WRITE;
        r.err = err;
        ::unlink(r.tempPath.c_str());
        return r;
    }
    if (::rename(r.tempPath.c_str(), path.c_str()) != 0) {
        r.stage = AtomicWriteResult::RENAME;
        r.err = errno;
        ::unlink(r.tempPath.c_str());
        return r;
    }
    return r;
}

size_t removeStaleTemporaries(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
    const std::string own = std::to_string(::getpid());
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return 0;
    size_t removed = 0;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - 4, 4, ".tmp") != 0)
            continue;
        std::string pid = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        if (pid == own || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // unlinkat removes a link in the directory itself, never what a
        // link there points to.
        if (::unlinkat(::dirfd(d), name.c_str(), 0) == 0)
            ++removed;
    }
    ::closedir(d);
    return removed;
}

}
