/*
 * Writes a tar archive and its file list into a local directory, opens an archive for reading
 * back, and prepares or deletes that storage, switching to another user for opening, creating and
 * removing files. start() opens the descriptors that the getters hand out; afterwards stop()
 * closes them and keeps the files, while errorCleanup() closes them and unlinks what an upload
 * created. The path members carry that ownership: start() leaves one set for an upload only if it
 * created the file. All work is synchronous, so callbacks run before the calling method returns.
 */
#include "Channels/TarTransports/Local.h"

#include "agent/platform/UidSwitchGuard.h"

#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/Util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace Channels::TarTransports {

Local::Local(std::string d, std::string archive, std::string fileList, unsigned long id, std::string cmd,
             directions dirn, std::function<void(const std::string&)> report)
    : TarTransport(id, std::move(cmd), dirn, std::move(report)), dir(std::move(d)), archiveName(std::move(archive)),
      fileListName(std::move(fileList))
{
    // Looked up once and kept, so each later UidSwitchGuard in this object switches to the same
    // ids.
    auto [u, g] = ::Util::getpwnam("quintovale");
    uid = u;
    gid = g;
}

Local::~Local()
{
    closeFds();
}

// Resets both descriptors to -1 because stop(), errorCleanup() and the destructor can follow one
// another: a second call then finds nothing to close, instead of closing a number the process has
// since reused. 0 counts as an open descriptor.
void Local::closeFds()
{
    if (dataFd >= 0)
        ::close(dataFd);
    if (fileListFd >= 0)
        ::close(fileListFd);
    dataFd = fileListFd = -1;
}

// Failures leave as exceptions, not as a started callback with false. An archive created before
// the file list failed to open stays on disk until errorCleanup() unlinks it.
void Local::start(Callback started, Callback stopped)
{
    TarTransport::start(std::move(started), std::move(stopped));
    Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] Starting tar transport for local files.", (unsigned long)jobId);
    {
        UidSwitchGuard guard(uid, gid);
        guard.lock();
        if (direction == upload) {
            // The effective user decides, as for the files opened below.
            if (::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) != 0)
                throw std::runtime_error(StringUtil::sprintf("No write access to backup destination (%s): %s",
                                                             dir.c_str(), strerror(errno)));
            archivePath = dir + "/" + archiveName;
            // O_EXCL makes the open fail if the name exists, so an earlier backup is never
            // truncated or written into by a second run. The umask can narrow 0640 further.
            dataFd = ::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
            if (dataFd < 0) {
                // Not ours: an archive that exists already stays as it is.
                std::string failed = archivePath;
                archivePath.clear();
                throw std::runtime_error(StringUtil::sprintf("Failed to open backup destination file (%s): %s",
                                                             failed.c_str(), strerror(errno)));
            }
            fileListPath = dir + "/" + fileListName;
            fileListFd = ::open(fileListPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
            if (fileListFd < 0) {
                // Ours only once opened: a file list of another run stays.
                std::string failed = fileListPath;
                // archivePath stays set on purpose: that file was created just above, so
                // errorCleanup() must still find and remove it.
                fileListPath.clear();
                throw std::runtime_error(StringUtil::sprintf("Failed to open backup destination filelist file (%s): %s",
                                                             failed.c_str(), strerror(errno)));
            }
        } else {
            // A restore needs just the archive; fileListFd stays -1, which is what getFileListFd()
            // then returns.
            archivePath = dir + "/" + archiveName;
            dataFd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
            if (dataFd < 0)
                throw std::runtime_error(StringUtil::sprintf("Failed to open backup source file (%s): %s",
                                                             archivePath.c_str(), strerror(errno)));
        }
    }
    Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] Starting tar transport for local files - finished.",
              (unsigned long)jobId);
    // Called after the block so that the guard's scope has ended before the callback's code runs.
    startedCb(true, std::nullopt);
}

void Local::stop()
{
    Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] Stopping tar transport for local files.", (unsigned long)jobId);
    closeFds();
    Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] Stopping tar transport for local files - finished.",
              (unsigned long)jobId);
    // Empty unless start() stored it, and calling an empty std::function throws.
    if (stoppedCb)
        stoppedCb(true, std::nullopt);
}

void Local::errorCleanup()
{
    Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] Error cleanup for Tar Transport Local Files.", (unsigned long)jobId);
    closeFds();
    // A download only has its descriptor closed; its archive is the source of the restore and must
    // survive a failure.
    if (direction == upload) {
        UidSwitchGuard guard(uid, gid);
        guard.lock();
        if (!fileListPath.empty())
            ::unlink(fileListPath.c_str());
        if (!archivePath.empty())
            ::unlink(archivePath.c_str());
    }
    Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] Error cleanup for Tar Transport Local Files - finished.",
              (unsigned long)jobId);
    // Passes true just as stop() does, so the value alone doesn't tell a finished backup from an
    // undone one.
    if (stoppedCb)
        stoppedCb(true, std::nullopt);
}

// Asks the file system by path, so it still works after stop() has closed the descriptors; during
// an upload it gives the size reached so far. With no path set, stat fails and the result is
// nullopt.
std::optional<uint64_t> Local::getArchiveSize()
{
    struct stat st;
    if (::stat(archivePath.c_str(), &st) != 0) {
        Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] Failed to stat archivePath (%s): %s", (unsigned long)jobId,
                  archivePath.c_str(), strerror(errno));
        return std::nullopt;
    }
    return static_cast<uint64_t>(st.st_size);
}

// Unlike start(), reports a failed directory or write check through the callback, with the text
// left in err for getErr().
void Local::startMkdir(Callback done)
{
    TarTransport::startMkdir(std::move(done));
    Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] mkdir tar transport for local files.", (unsigned long)jobId);
    bool ok = true;
    {
        UidSwitchGuard guard(uid, gid);
        guard.lock();
        std::error_code ec;
        // A directory that already exists leaves ec clear, so existing storage passes this step
        // and probeWrite() decides whether it is usable.
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            ok = false;
            err = "Failed to create backup directory: " + ec.message() + whoWrites();
            Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", (unsigned long)jobId, err.c_str());
        } else if (!probeWrite()) {
            ok = false;
            Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", (unsigned long)jobId, err.c_str());
        }
    }
    Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] mkdir tar transport for local files - finished.",
              (unsigned long)jobId);
    startedCb(ok, false);
}

std::string Local::whoWrites() const
{
    // getpwuid returns null for a uid without an account entry; the text then shows "?" and the
    // number still identifies the user.
    const passwd* pw = ::getpwuid(uid);
    return StringUtil::sprintf(" (backups are written as the system user %s, uid %u)",
                               pw ? pw->pw_name : "?", static_cast<unsigned>(uid));
}

// A directory that exists is not yet one a backup can use: the check writes
// a file there as a backup would, and takes it away again. Called with the
// user switched.
bool Local::probeWrite()
{
    // Creating an entry in a directory takes both write and search permission on it.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        err = StringUtil::sprintf("No write access to backup destination (%s): %s", dir.c_str(), strerror(errno)) +
              whoWrites();
        return false;
    }
    // Process id and job id keep simultaneous checks apart: process 4242 with job 17 uses
    // ".qvbackup-check-4242-17".
    const std::string probe = dir + "/.qvbackup-check-" + std::to_string(::getpid()) + "-" + std::to_string(jobId);
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        err = StringUtil::sprintf("Failed to open backup destination file (%s): %s", probe.c_str(), strerror(errno)) +
              whoWrites();
        return false;
    }
    static const char kProbe[] = "qvbackup\n";
    // sizeof counts the terminating NUL, hence the - 1: 9 bytes are expected, and a short write
    // of, say, 4 counts as a failure.
    const bool written = ::write(fd, kProbe, sizeof kProbe - 1) == static_cast<ssize_t>(sizeof kProbe - 1);
    // Saved before close() and unlink(), either of which may overwrite errno.
    const int writeErrno = errno;
    ::close(fd);
    ::unlink(probe.c_str());
    if (!written) {
        err = StringUtil::sprintf("Failed to write backup destination file (%s): %s", probe.c_str(),
                                  strerror(writeErrno));
        return false;
    }
    return true;
}

void Local::startDelete(Callback done)
{
    TarTransport::startDelete(std::move(done));
    Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] delete tar transport for local files.", (unsigned long)jobId);
    // Avoids a doubled slash: "/backup" and "/backup/" both become "/backup/".
    std::string prefix = dir.empty() || dir.back() != '/' ? dir + "/" : dir;
    archivePath = prefix + archiveName;
    fileListPath = prefix + fileListName;
    bool ok = true;
    {
        UidSwitchGuard guard(uid, gid);
        guard.lock();
        Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] Deleting archive: %s", (unsigned long)jobId, archivePath.c_str());
        // A file that is already gone counts as deleted, so a delete can be repeated after a
        // partial failure. The file list is tried even when the archive could not be removed.
        if (::unlink(archivePath.c_str()) != 0 && errno != ENOENT) {
            ok = false;
            err = std::string("Failed to delete archive: ") + strerror(errno);
            Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", (unsigned long)jobId, err.c_str());
        }
        Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] Deleting filelist: %s", (unsigned long)jobId,
                  fileListPath.c_str());
        if (::unlink(fileListPath.c_str()) != 0 && errno != ENOENT) {
            ok = false;
            // Keeps the archive's error and puts this one on a second line, so the caller sees
            // both.
            if (!err.empty())
                err += "\n";
            err += std::string("Failed to delete filelist: ") + strerror(errno);
            Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", (unsigned long)jobId, err.c_str());
        }
    }
    Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] delete tar transport for local files - finished.",
              (unsigned long)jobId);
    startedCb(ok, false);
}

} // namespace Channels::TarTransports
