/*
 * Maintains a PID file that also serves as a lock against a second instance. The constructor opens
 * the file, checks that it is the one the path names, locks it whole and writes the process id.
 * Record locks taken with fcntl() belong to a process and are not inherited across fork(), so a
 * forked child calls update() to take over the lock and write its own id. The lock lasts until
 * close(), while remove() deletes the path separately.
 */
#include "libtessel/Socket/Pid.h"

#include "libtessel/Util/FileUtil.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string pidErrnoText(int err)
{
    return std::strerror(err);
}

struct flock wholeFileWriteLock()
{
    struct flock fl;
    std::memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // Length 0 means up to the end of the file however far it grows, so an empty file can be
    // locked before anything is written.
    fl.l_len = 0;
    return fl;
}

// F_SETLK does not wait: a conflicting lock gives -1 with EAGAIN or EACCES, which the callers tell
// apart from real errors.
int lockFile(int fd)
{
    struct flock fl = wholeFileWriteLock();
    int rc;
    do {
        rc = ::fcntl(fd, F_SETLK, &fl);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Who holds a conflicting lock; l_type is F_UNLCK when it was released in
// the meantime.
int lockHolder(int fd, struct flock& holder)
{
    // F_GETLK reads the wanted lock from this structure and overwrites it with a conflicting one,
    // so it has to be filled in first.
    holder = wholeFileWriteLock();
    int rc;
    do {
        rc = ::fcntl(fd, F_GETLK, &holder);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// The file gets exactly "%d\n": shorter pids must not leave digits of a
// longer stale one behind, hence the truncation first.
int writePid(int fd, const char*& failedStep)
{
    int rc;
    do {
        rc = ::ftruncate(fd, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        failedStep = "truncate";
        return -1;
    }
    // Truncating leaves the file offset alone, and a forked child shares it with its parent. After
    // the parent wrote "4321\n" it stands at 5, and without this seek the child's id would follow
    // five zero bytes.
    off_t off;
    do {
        off = ::lseek(fd, 0, SEEK_SET);
    } while (off < 0 && errno == EINTR);
    if (off < 0) {
        failedStep = "lseek";
        return -1;
    }
    std::string text = std::to_string(::getpid()) + "\n";
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            failedStep = "write";
            return -1;
        }
        // A write may take only part of the text; the next round goes on behind the bytes already
        // written.
        done += static_cast<size_t>(w);
    }
    return 0;
}

} // namespace

Pid::Pid(const std::string& path)
    : _creatorPid(::getpid())
    , _filename(FileUtil::absName(path, ""))
{
    const std::string& name = _filename;

    struct stat lst;
    bool existed = true;
    // lstat() reports a symbolic link as itself, so a link at this path is refused as not being a
    // regular file.
    if (::lstat(name.c_str(), &lst) < 0) {
        if (errno != ENOENT)
            throw std::runtime_error("Error checking PID file " + name + ": " + pidErrnoText(errno));
        existed = false;
    } else if (!S_ISREG(lst.st_mode)) {
        throw std::runtime_error("Existing PID file " + name + " is not a regular file");
    }

    // O_NOFOLLOW: a link swapped in after the check must not make us create
    // or open its target (the comparison below would come too late for a
    // file that open() creates).
    int fd;
    do {
        // No O_TRUNC here: the file may belong to a running instance, whose id must survive until
        // the lock is ours.
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw std::runtime_error("Can't open/create PID file " + name + ": " + pidErrnoText(errno));
    _fd = fd;

    try {
        struct stat fst;
        if (::fstat(_fd, &fst) < 0)
            throw std::runtime_error("Can't stat PID file " + name + ": " + pidErrnoText(errno));
        // A file that existed keeps the data taken before open(), so a replacement in between
        // shows up as a different inode or device. Only a newly created one is looked up now.
        if (!existed && ::lstat(name.c_str(), &lst) < 0)
            throw std::runtime_error("Can't lstat PID file " + name + ": " + pidErrnoText(errno));
        if (lst.st_mode != fst.st_mode || lst.st_ino != fst.st_ino || lst.st_dev != fst.st_dev
            || !S_ISREG(fst.st_mode))
            throw std::runtime_error("Race condition detected while creating PID file " + name);

        while (lockFile(_fd) < 0) {
            int err = errno;
            if (err != EAGAIN && err != EACCES)
                throw std::runtime_error("Can't lock PID file " + name + ": " + pidErrnoText(err));
            struct flock holder;
            if (lockHolder(_fd, holder) < 0)
                throw std::runtime_error("Can't lock PID file " + name + ": " + pidErrnoText(errno));
            // The holder let go between the two calls, so locking is simply tried again.
            if (holder.l_type == F_UNLCK)
                continue;
            if (holder.l_pid == ::getpid())
                break;
            throw std::runtime_error("Can't lock PID file " + name + " - already in use by PID " + std::to_string(holder.l_pid));
        }

        const char* step = nullptr;
        if (writePid(_fd, step) < 0)
            throw std::runtime_error("Can't write into PID file " + name + ": " + pidErrnoText(errno));
    } catch (...) {
        // The destructor does not run when the constructor throws, so the descriptor is closed
        // here.
        close();
        throw;
    }
}

Pid::~Pid()
{
    close();
}

bool Pid::update()
{
    if (_fd < 0) {
        _error = "PID file not opened";
        return false;
    }

    // _creatorPid is copied by fork(), so a difference means that this is a child without the
    // lock. The creator itself skips to rewriting the file.
    if (::getpid() != _creatorPid) {
        while (lockFile(_fd) < 0) {
            int err = errno;
            if (err != EAGAIN && err != EACCES) {
                _error = "pid_update: lock(): " + pidErrnoText(err);
                return false;
            }
            struct flock holder;
            if (lockHolder(_fd, holder) < 0) {
                _error = "pid_update: lock(): " + pidErrnoText(errno);
                return false;
            }
            if (holder.l_type == F_UNLCK)
                continue;
            // With creator 4321, a lock held by 4321 is waited for, and one held by 5000 fails at
            // once. The wait has no limit, so the creator must close its descriptor or exit.
            if (holder.l_pid != _creatorPid) {
                _error = "Can't lock PID file, already in use by PID " + std::to_string(holder.l_pid)
                    + " (program already running?)";
                return false;
            }
            // The launching process has not dropped its copy yet; it does so
            // right after its fork, so this wait is short.
            ::sleep(1);
        }
    }

    const char* step = nullptr;
    if (writePid(_fd, step) < 0) {
        _error = std::string("pid_update: ") + step + "(): " + pidErrnoText(errno);
        return false;
    }
    return true;
}

// Closing a descriptor of the file drops this process's record locks on it, so this releases the
// lock too. Calling it again does nothing, as _fd is then -1.
void Pid::close()
{
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
}

// Works by path alone, so it can also be called after close().
void Pid::remove() const
{
    if (!_filename.empty())
        ::unlink(_filename.c_str());
}
