#include "agent/handlers/support/AtomicFileChange.h"

#include "libtessel/Util/StringUtil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <utility>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::string fileErrorText(int error) { return std::strerror(error); }

// flock has no time limit of its own: the non-blocking form is asked again
// until the deadline. The step is short against the wait and long against
// a system call.
bool flockWithin(int fd, int operation, std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        errno = 0;
        if (::flock(fd, operation | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = EWOULDBLOCK;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

AtomicFileChange::AtomicFileChange(std::filesystem::path filename, std::chrono::milliseconds lockWait)
    : _filename(std::move(filename)), _filenameText(_filename.string())
{
    _baseName = _filename.filename().string();
    std::filesystem::path tmp = _filename.parent_path() / ("." + _baseName + "_XXXXXX");
    _tmpFilename = tmp.string();

    // Every later step names its files below this descriptor: the directory
    // can be renamed or replaced by a link meanwhile by whoever owns its
    // parent, and a removal or rename by name would then act elsewhere.
    const std::string dir = _filename.has_parent_path() ? _filename.parent_path().string() : ".";
    errno = 0;
    _dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_dirFd < 0)
        throw std::runtime_error(
            StringUtil::sprintf("Failed to open file (%s): %s", _filenameText.c_str(), fileErrorText(errno).c_str()));
    errno = 0;
    int fd = ::openat(_dirFd, _baseName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        closeDir();
        throw std::runtime_error(
            StringUtil::sprintf("Failed to open file (%s): %s", _filenameText.c_str(), fileErrorText(error).c_str()));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = errno ? errno : EINVAL;
        ::close(fd);
        closeDir();
        throw std::runtime_error(StringUtil::sprintf("Failed to open file (%s): %s", _filenameText.c_str(),
            S_ISREG(st.st_mode) ? fileErrorText(error).c_str() : "not a regular file"));
    }
    _targetSize = st.st_size;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    errno = 0;
    _targetFile = ::fdopen(fd, "r");
    if (!_targetFile) {
        const int error = errno;
        ::close(fd);
        closeDir();
        throw std::runtime_error(
            StringUtil::sprintf("Failed to open file (%s): %s", _filenameText.c_str(), fileErrorText(error).c_str()));
    }
    if (!flockWithin(fd, LOCK_SH, lockWait)) {
        const int error = errno;
        std::fclose(_targetFile);
        _targetFile = nullptr;
        closeDir();
        throw std::runtime_error(
            StringUtil::sprintf("Failed to lock file (%s): %s", _filenameText.c_str(), fileErrorText(error).c_str()));
    }
    errno = 0;
    _tmpFd = makeTemporary();
    if (_tmpFd < 0) {
        const int error = errno;
        std::fclose(_targetFile);
        _targetFile = nullptr;
        closeDir();
        throw std::runtime_error(StringUtil::sprintf("Failed to create temporary file (%s): %s",
            _tmpFilename.c_str(), fileErrorText(error).c_str()));
    }
    // Nobody else has the fresh file open: the lock is granted or refused
    // at once.
    errno = 0;
    if (::flock(_tmpFd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        std::fclose(_targetFile);
        _targetFile = nullptr;
        ::unlinkat(_dirFd, tmpBaseName().c_str(), 0);
        ::close(_tmpFd);
        _tmpFd = -1;
        closeDir();
        throw std::runtime_error(
            StringUtil::sprintf("Failed to lock file (%s): %s", _tmpFilename.c_str(), fileErrorText(error).c_str()));
    }
}

AtomicFileChange::~AtomicFileChange()
{
    release();
    std::free(_lineBuffer);
}

void AtomicFileChange::release() noexcept
{
    if (_targetFile) {
        std::fclose(_targetFile);
        _targetFile = nullptr;
    }
    if (_tmpFd >= 0) {
        ::unlinkat(_dirFd, tmpBaseName().c_str(), 0);
        ::close(_tmpFd);
        _tmpFd = -1;
    }
    closeDir();
}

void AtomicFileChange::closeDir() noexcept
{
    if (_dirFd >= 0)
        ::close(_dirFd);
    _dirFd = -1;
}

std::string AtomicFileChange::tmpBaseName() const
{
    return std::filesystem::path(_tmpFilename).filename().string();
}

// mkostemp's rule (six random characters, O_EXCL, mode 0600) below the
// directory's descriptor; it names the file it made in _tmpFilename.
int AtomicFileChange::makeTemporary()
{
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::uniform_int_distribution<size_t> pick(0, sizeof(kLetters) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "." + _baseName + "_";
        for (int i = 0; i < 6; ++i)
            name += kLetters[pick(random)];
        errno = 0;
        const int fd = ::openat(_dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
            _tmpFilename = (_filename.parent_path() / name).string();
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

AtomicFileChange::AtomicFileChange(AtomicFileChange&& other) noexcept
    : _targetFile(other._targetFile), _tmpFd(other._tmpFd), _filename(std::move(other._filename)),
      _filenameText(std::move(other._filenameText)), _tmpFilename(std::move(other._tmpFilename)),
      _baseName(std::move(other._baseName)), _dirFd(other._dirFd), _targetSize(other._targetSize)
{
    other._targetFile = nullptr;
    other._tmpFd = -1;
    other._dirFd = -1;
}

AtomicFileChange& AtomicFileChange::operator=(AtomicFileChange&& other) noexcept
{
    if (this == &other)
        return *this;
    release();
    _targetFile = other._targetFile;
    _tmpFd = other._tmpFd;
    other._targetFile = nullptr;
    other._tmpFd = -1;
    _filename = std::move(other._filename);
    _filenameText = std::move(other._filenameText);
    _tmpFilename = std::move(other._tmpFilename);
    _baseName = std::move(other._baseName);
    _dirFd = std::exchange(other._dirFd, -1);
    _targetSize = other._targetSize;
    return *this;
}

ssize_t AtomicFileChange::getline(std::string& line)
{
    if (!_targetFile)
        throw std::runtime_error("file already saved no read possible!");
    ssize_t n = ::getdelim(&_lineBuffer, &_lineBufferSize, '\n', _targetFile);
    if (n > 0) {
        line.assign(_lineBuffer, static_cast<size_t>(n));
        return n;
    }
    return std::ferror(_targetFile) ? -1 : 0;
}

ssize_t AtomicFileChange::write(const std::string& text)
{
    if (_tmpFd < 0)
        throw std::runtime_error("file already saved no write possible!");
    return ::write(_tmpFd, text.data(), text.size());
}

void AtomicFileChange::writeAll(const std::string& text)
{
    errno = 0;
    const ssize_t n = write(text);
    if (n < 0 || static_cast<size_t>(n) != text.size())
        throw std::runtime_error(StringUtil::sprintf("Failed to write to temporary file (%s): %s",
            _tmpFilename.c_str(), n < 0 ? fileErrorText(errno).c_str() : "short write"));
}

void AtomicFileChange::save()
{
    struct stat st {};
    errno = 0;
    if (::fstatat(_dirFd, _baseName.c_str(), &st, 0) != 0)
        throw std::runtime_error(
            StringUtil::sprintf("Failed to stat() on file (%s): %s", _filenameText.c_str(), fileErrorText(errno).c_str()));
    // By descriptor: a name in a directory its owner writes to can have
    // become a link by now.
    errno = 0;
    if (::fchmod(_tmpFd, st.st_mode & 07777) != 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to copy upload file permissions: %s", fileErrorText(errno).c_str()));
    errno = 0;
    if (::renameat(_dirFd, tmpBaseName().c_str(), _dirFd, _baseName.c_str()) != 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to move tmp file (%s) to original (%s): %s",
            _tmpFilename.c_str(), _filenameText.c_str(), fileErrorText(errno).c_str()));
    std::fclose(_targetFile);
    _targetFile = nullptr;
    ::close(_tmpFd);
    _tmpFd = -1;
}
