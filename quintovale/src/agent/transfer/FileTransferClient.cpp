#include "agent/transfer/FileTransferClient.h"

#include "agent/QvcpAnswer.h"
#include "agent/platform/UidSwitchGuard.h"

#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/Util.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace {

// The copy of an upload that cannot be renamed into place goes in steps
// of this size.
constexpr size_t kFilePiece = 65536;
const char kRotated[] = "~~ logfile rotated ~~\n";
constexpr double kFollowInterval = 2.0;
// Pieces a download's reader reads before it hands them to the socket.
constexpr size_t kReaderPieces = 4;

std::string sysError()
{
    return strerror(errno);
}

// Copies from to to, refusing to replace an existing file.
bool copyNew(const std::string& from, const std::string& to, mode_t mode)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
    if (out < 0) {
        int e = errno;
        ::close(in);
        errno = e;
        return false;
    }
    char buf[kFilePiece];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ssize_t off = 0;
        while (off < n) {
            ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            off += w;
        }
        if (!ok)
            break;
    }
    int e = errno;
    ::close(in);
    if (::close(out) != 0)
        ok = false;
    if (!ok) {
        ::unlink(to.c_str());
        errno = e;
    }
    return ok;
}

} // namespace

// The descriptor is the client's from the call on: whatever fails while
// the client is built (no loop to connect on, no metadata) closes it here.
FileTransferClient::FileTransferClient(
    const std::string& command, uint32_t taskId, uint32_t random, int fd, Directions direction) try
    : TransferClient(direction, command, taskId, random), _fd(fd)
{
    if (::fstat(_fd, &_stat) != 0) {
        Log::log(Log::ERR, 0, nullptr, 0, "Failed to stat() on file: " + sysError());
        throw std::runtime_error("Failed to read metadata from file!");
    }
    ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK);
} catch (...) {
    ::close(fd);
}

FileTransferClient::FileTransferClient(const std::string& command, uint32_t taskId, uint32_t random, int fd,
    const std::string& path, std::unique_ptr<UidSwitchGuard> guard)
    : FileTransferClient(command, taskId, random, fd, DirectionDownload)
{
    _path = path;
    _guard = std::move(guard);
    _wholeFile = false;
}

FileTransferClient::FileTransferClient(const std::string& command, uint32_t taskId, uint32_t random, int fd,
    const std::string& temporaryPath, const std::string& destination, uint64_t size,
    std::unique_ptr<UidSwitchGuard> guard)
    : FileTransferClient(command, taskId, random, fd, DirectionUpload)
{
    _temporaryPath = temporaryPath;
    _path = destination;
    _expected = size;
    _guard = std::move(guard);
}

FileTransferClient::~FileTransferClient()
{
    // Before the descriptor and the socket go: the reader uses both.
    stopReader();
    _watcher.reset();
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
    if (getDirection() == DirectionUpload && !_temporaryPath.empty()) {
        // As the user who made it: the web space's temporary directory may
        // not be root's to write.
        UidSwitchStep as(_guard.get());
        if (::unlink(_temporaryPath.c_str()) != 0 && errno != ENOENT)
            Log::logf(Log::WARNING, 0, nullptr, 0, "Failed to remove incomplete temporary upload file: %s",
                sysError().c_str());
    }
}

mode_t FileTransferClient::getFileMode(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error(
            StringUtil::sprintf("Failed to stat() on file (%s): %s", path.c_str(), sysError().c_str()));
    return st.st_mode;
}

void FileTransferClient::finish(FileTransferClient* client, States state, const std::string& message)
{
    client->setState(state);
    if (state == StateFailed)
        client::Qvcp::sendMsg2Srv(client->getCommand() + ".status", client->getTaskId(), false, client->getRandom(),
            message, Http::INTERNAL_SERVER_ERROR, nlohmann::json());
    TransferClient::finish(client);
}

void FileTransferClient::maxRetriesReachedCb(SocketClient&)
{
    finish(this, StateFailed, "Failed to connect to Quintovale server");
}

void FileTransferClient::onConnected()
{
    nlohmann::json metadata = {{"mode", static_cast<unsigned>(_stat.st_mode)}, {"user", Util::getpwuid(_stat.st_uid)},
        {"group", Util::getgrgid(_stat.st_gid)}, {"mtime", static_cast<int64_t>(_stat.st_mtime)}, {"name", _path}};
    if (_wholeFile)
        metadata["size"] = static_cast<int64_t>(getDirection() == DirectionUpload ? _expected : _stat.st_size);
    else
        announceOrderlyEnd(metadata); // a follow the agent ends goes through endWhole
    if (getDirection() == DirectionUpload) {
        // What the metadata names for an upload is the temporary file; the
        // destination is no business of the stream.
        metadata["name"] = _path;
        sendHandshake(metadata);
        sockWantRead(true);
        return;
    }
    sendHandshake(metadata);
    if (readsAhead())
        startReader();
    else
        fileRead(false);
}

void FileTransferClient::parentWantRead(bool on)
{
    if (!on || getDirection() == DirectionUpload)
        return;
    if (!_reader.joinable()) {
        fileRead(false);
        return;
    }
    if (_endReached) {
        endWholeFile();
        return;
    }
    resumeReader();
}

void FileTransferClient::outputLow()
{
    if (_reader.joinable()) {
        resumeReader();
        return;
    }
    // The end of a whole file waits for the drain (parentWantRead).
    if (!_endReached && getDirection() != DirectionUpload)
        fileRead(false);
}

void FileTransferClient::endWholeFile()
{
    // The stream ends once the queue has gone out, with TLS's closing alert,
    // and reads (and drops) what the panel still sends until the panel
    // closes after "size" bytes. Closed at once, it could leave unread the
    // session tickets the panel sent after the handshake: a socket closed
    // with unread input makes the kernel reset the stream, and the panel
    // loses whatever it had not read of the file yet.
    if (getState() < StateDone)
        endAfterOutput(StateDone);
}

void FileTransferClient::startReader()
{
    _readerDone.reset(_loop->watchAsync([this] { readerEnded(); }, false));
    _reader = std::thread([this] { readAhead(); });
}

void FileTransferClient::readAhead()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(_readerMutex);
            if (_readerStop)
                return;
        }
        // Several pieces to a send: each send from here wakes the loop
        // thread, and a wake-up per piece cost more than the pieces' reads.
        ChunkQueue queue;
        size_t queued = 0;
        bool end = false;
        for (size_t i = 0; i < kReaderPieces && !end; ++i) {
            OutputPiece::Ptr piece = OutputPiece::take();
            ssize_t n;
            do {
                n = ::read(_fd, piece->data(), OutputPiece::capacity);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                _readerErrno = errno;
                end = true;
                break;
            }
            if (n == 0) {
                end = true;
                break;
            }
            piece->length = static_cast<size_t>(n);
            queued += static_cast<size_t>(n);
            queue.add(std::move(piece));
        }
        int rc = 0;
        if (queued > 0) {
            rc = sendData(queue);
            if (rc == 1) {
                readerEnd(ReaderSocketClosed);
                return;
            }
            _sent += queued;
        }
        if (end) {
            readerEnd(_readerErrno != 0 ? ReaderReadFailed : ReaderEndOfFile);
            return;
        }
        if (rc == 2) {
            // Waits here, not on the loop: a panel that reads slowly or not
            // at all holds up this download only.
            std::unique_lock<std::mutex> lock(_readerMutex);
            _readerWake.wait(lock, [this] { return _readerStop || _readerResume; });
            _readerResume = false;
        }
    }
}

void FileTransferClient::readerEnd(ReaderEnd how)
{
    _readerEnd = how;
    _readerDone->trigger();
}

void FileTransferClient::readerEnded()
{
    if (getState() >= StateDone)
        return;
    switch (_readerEnd.load()) {
    case ReaderEndOfFile:
        _endReached = true;
        endWholeFile();
        break;
    case ReaderReadFailed:
        errno = _readerErrno;
        Log::log(Log::ERR, 0, nullptr, 0, "Failed to read from File (closing transfer connection): " + sysError());
        finish(this, StateFailed, "Failed to read from file");
        break;
    case ReaderSocketClosed:
        finish(this, StateFailed, "Failed to write to socket");
        break;
    default:
        break;
    }
}

void FileTransferClient::resumeReader()
{
    {
        std::lock_guard<std::mutex> lock(_readerMutex);
        _readerResume = true;
    }
    _readerWake.notify_one();
}

void FileTransferClient::stopReader()
{
    if (!_reader.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(_readerMutex);
        _readerStop = true;
    }
    _readerWake.notify_one();
    _reader.join();
    _readerDone.reset();
}

bool FileTransferClient::fileRead(bool rotated)
{
    // An ended follow drains its output before it closes; there is no file
    // to read any more.
    if (!_wholeFile && getState() >= StateDone)
        return false;
    if (_endReached) {
        endWholeFile();
        return false;
    }
    bool marked = false;
    for (;;) {
        // Read straight into a reusable piece of the socket's output.
        OutputPiece::Ptr piece = OutputPiece::take();
        size_t head = 0;
        if (rotated && !marked) {
            memcpy(piece->data(), kRotated, sizeof kRotated - 1);
            head = sizeof kRotated - 1;
            marked = true;
        }
        ssize_t n;
        do {
            n = ::read(_fd, piece->data() + head, OutputPiece::capacity - head);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            startWatcher();
            return true;
        }
        if (n < 0) {
            Log::log(Log::ERR, 0, nullptr, 0,
                "Failed to read from File (closing transfer connection): " + sysError());
            finish(this, StateFailed, "Failed to read from file");
            return false;
        }
        if (n == 0 && head == 0) {
            if (_wholeFile) {
                _endReached = true;
                endWholeFile();
                return false;
            }
            if (!_watcher)
                _watcher.reset(_loop->watchStat(
                    _path,
                    [this](int, const struct stat& current, const struct stat& previous) {
                        statChanged(current, previous);
                    },
                    kFollowInterval));
            startWatcher();
            // The watcher takes its first look as its baseline without a
            // report: a rotation since the last read is checked by hand, or
            // the old file would be followed for good.
            if (replaced()) {
                if (!reopen())
                    return false;
                rotated = true;
                marked = false;
                continue;
            }
            return true;
        }
        piece->length = head + static_cast<size_t>(n);
        _sent += static_cast<uint64_t>(n);
        ChunkQueue queue;
        queue.add(std::move(piece));
        int rc = sendData(queue);
        if (rc == 1) {
            finish(this, StateFailed, "Failed to write to socket");
            return false;
        }
        if (rc == 2) {
            if (_watcher)
                _watcher->stop();
            return true;
        }
    }
}

void FileTransferClient::startWatcher()
{
    if (_watcher)
        _watcher->start();
}

bool FileTransferClient::replaced() const
{
    struct stat open {}, path {};
    return _fd >= 0 && ::fstat(_fd, &open) == 0 && ::stat(_path.c_str(), &path) == 0 &&
           (path.st_ino != open.st_ino || path.st_dev != open.st_dev);
}

bool FileTransferClient::reopen()
{
    int fd = -1;
    {
        UidSwitchStep as(_guard.get());
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
        // A link or anything but a regular file put in the log's place is
        // not followed: the path was confined when the stream began.
        do {
            fd = ::open(_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
        } while (fd < 0 && errno == EINTR);
        struct stat st {};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            fd = -1;
            errno = EINVAL;
        }
    }
    if (fd < 0) {
        Log::log(Log::ERR, 0, nullptr, 0, "Failed to reopen file for download request: " + sysError());
        // The stream ends here as the agent means it to: with the end mark
        // and the closing alert after what was sent, or the panel would
        // take it for one that broke off.
        if (_watcher)
            _watcher->stop();
        endWhole(StateFailed);
        return false;
    }
    _fd = fd;
    return true;
}

void FileTransferClient::statChanged(const struct stat& current, const struct stat&)
{
    _watcher->stop();
    // Judged against the file that is open, not the watcher's last look,
    // which may be older than a rotation already taken up by hand. With
    // the path gone for now (a rotation between moving the old file away
    // and creating the new one), the old file stays open and the new one is
    // taken up when it appears. A file cut shorter than what was read of
    // it was truncated in place.
    struct stat open {};
    const bool other = _fd >= 0 && ::fstat(_fd, &open) == 0 &&
                       (current.st_ino != open.st_ino || current.st_dev != open.st_dev);
    const off_t at = _fd >= 0 ? ::lseek(_fd, 0, SEEK_CUR) : 0;
    if (current.st_nlink != 0 && (other || at > current.st_size)) {
        if (!reopen())
            return;
        if (fileRead(true))
            startWatcher();
        return;
    }
    // Started again, the watcher takes a new first look as its baseline:
    // what changed since this report would go unseen (the old name moved
    // away and a link put in its place meanwhile, say), so the file is
    // read to its end and the path checked by hand.
    if (fileRead(false))
        startWatcher();
}

void FileTransferClient::socketClosedHandler()
{
    // A whole file read to its end closes from the panel's side once "size"
    // bytes are in.
    if (getState() == StateDone || getState() == StateFailed ||
        (_wholeFile && (_endReached || _sent >= static_cast<uint64_t>(_stat.st_size)))) {
        TransferClient::finish(this);
        return;
    }
    if (getDirection() == DirectionUpload) {
        // Short of the announced size: the temporary file goes with the
        // client, the destination stays as it was.
        finish(this, StateFailed, "Failed to write to file");
        return;
    }
    // A whole file whose last bytes had still to go, or a followed log:
    // what the panel did not get did not reach the browser.
    Log::log(Log::INFO, 0, nullptr, 0, "Transfer connection closed before the file was sent");
    finish(this, StateFailed, "Failed to write to socket");
}

size_t FileTransferClient::ioRead(const unsigned char* data, size_t length, bool)
{
    if (getDirection() != DirectionUpload || getState() >= StateDone)
        return 0;
    // Never more than announced: what a peer sends beyond it is not part of
    // the file.
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, _expected - _received));
    if (want == 0)
        return 0;
    ssize_t n;
    do {
        n = ::write(_fd, data, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        sockWantRead(true);
        return 0;
    }
    if (n < 0) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to write to the destination file (closing transfer connection): %s",
            sysError().c_str());
        finish(this, StateFailed, "Failed to write to file");
        return 0;
    }
    _received += static_cast<uint64_t>(n);
    if (_received == _expected)
        completeUpload();
    else
        sockWantRead(true);
    return static_cast<size_t>(n);
}

void FileTransferClient::completeUpload()
{
    ::close(_fd);
    _fd = -1;
    std::string failure;
    std::string message;
    {
        UidSwitchStep as(_guard.get());
        mode_t mode = 0644;
        struct stat st {};
        // A link in the target's place is replaced, not followed: what it
        // names (another user's file, /etc/shadow) gives the upload nothing.
        if (::lstat(_path.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode))
                mode = st.st_mode;
        } else if (errno != ENOENT) {
            Log::logf(Log::WARNING, 0, nullptr, 0,
                "Failed to get original upload dst file permissions using default (0644): %s", sysError().c_str());
        }
        if (::chmod(_temporaryPath.c_str(), mode & 07777) != 0) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to copy upload file permissions: %s", sysError().c_str());
            message = "Failed to copy file permissions to new file";
        } else if (::rename(_temporaryPath.c_str(), _path.c_str()) != 0) {
            if (errno != EXDEV) {
                Log::logf(Log::ERR, 0, nullptr, 0, "Failed to rename tmp file to dst file: %s", sysError().c_str());
                message = "Failed to rename tmp file to dst file";
            } else if (!copyNew(_temporaryPath, _path, mode)) {
                Log::logf(Log::ERR, 0, nullptr, 0, "Failed to copy tmp file to dst file: %s", sysError().c_str());
                message = "Failed to copy tmp file to dst file";
            }
        }
        as.release();
    }
    if (!message.empty()) {
        finish(this, StateFailed, message);
        return;
    }
    client::Qvcp::sendMsg2Srv(getCommand() + ".status", getTaskId(), true, getRandom(), "", Http::OK,
        nlohmann::json());
    setState(StateDone);
    TransferClient::finish(this);
}
