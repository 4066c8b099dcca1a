/*
 * Carries tar's archive and file list between pipes and an FTP server, with curl clients on the
 * event loop. The constructor makes the pipes, start connects, and the state goes from Connecting
 * to Transferring and then to Stopped or CleaningUp. Flow control alternates: a data callback that
 * finds its pipe empty or full starts the watcher and pauses curl, and the watcher's callback
 * stops itself and resumes curl. An upload tries a second connection for the file list and, where
 * that fails, buffers the list until the archive is through. stop waits for what is left to send,
 * while errorCleanup aborts and removes partial uploads.
 */
#include "Channels/TarTransports/Ftp.h"

#include "ClientChild.h"
#include "CurlFtp.h"
#include "QvcpExceptionGuard.h"
#include "Util.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace Channels::TarTransports {

using qvbackup::CurlFtp;

namespace {
// startBufferedFilelist counts each buffered upload, the first included, and errorCb tries again
// only while the count is below this.
constexpr int kFilelistAttempts = 5;
constexpr double kFilelistRetrySeconds = 1;
} // namespace

Ftp::Ftp(const nlohmann::json& cfg, std::string p, std::string archive, std::string fileList, unsigned long id,
         std::string cmd, directions dirn, std::function<void(const std::string&)> report)
    : TarTransport(id, std::move(cmd), dirn, std::move(report)), path(std::move(p)), archiveName(std::move(archive)),
      fileListName(std::move(fileList))
{
    using ptr = nlohmann::json::json_pointer;
    // Checked before the reads below, which index the nested values directly.
    qvbackup::Util::validateJson(cfg, {ptr("/auth"), ptr("/auth/password"), ptr("/auth/user"), ptr("/host"),
                                       ptr("/insecure")});
    host = cfg["host"].get<std::string>();
    insecure = cfg["insecure"].get<bool>();
    user = cfg["auth"]["user"].get<std::string>();
    password = cfg["auth"]["password"].get<std::string>();
    if (cfg.contains("port"))
        port = cfg["port"].get<int>();
    inactivity = CurlFtp::kInactivity;
    if (cfg.contains("inactivityTimeout")) {
        const auto& t = cfg["inactivityTimeout"];
        // Written as a negated range so that a value that compares false with everything (NaN) is
        // refused as well.
        if (!t.is_number() || !(t.get<double>() >= 1 && t.get<double>() <= 86400))
            throw std::runtime_error("Invalid storage inactivityTimeout (1 to 86400 seconds)");
        inactivity = t.get<double>();
    }
    // The host becomes part of a URL: nothing that could change what it
    // names (a login, another port, a path) is let through.
    if (host.empty() || host.find_first_of("/@?#\\ \t\r\n%") != std::string::npos)
        throw std::runtime_error("Invalid storage host " + qvbackup::Util::quoteForLog(host));
    // FTP commands end at a line break, so one inside the user name or password would begin
    // another command.
    if (user.find_first_of("\r\n") != std::string::npos || password.find_first_of("\r\n") != std::string::npos)
        throw std::runtime_error("Invalid line break in the storage login");

    int fds[2];
    // Close-on-exec keeps stray copies out of child processes. A write end left open in one of
    // them would keep the reader from ever seeing the end of the data.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to create archivedata pipe: %s", strerror(errno)));
    unsigned task = static_cast<unsigned>(jobId);
    auto guardedIO = [&](void (Ftp::*fn)(int)) {
        return std::function<void(int)>(QvcpExceptionGuard(task, command,
            std::function<void(int)>([this, fn](int ev) { (this->*fn)(ev); }), ".status"));
    };
    // For an upload tar has the write end and this side reads; for a download it is the other way
    // round. The watcher follows: 1 waits for readable, 2 for writable.
    if (direction == upload) {
        archiveTarFd = fds[1];
        archiveFd = fds[0];
        archiveWatcher.reset(ClientChild::loop->watchIO(archiveFd, 1, guardedIO(&Ftp::archivePipeIO)));
    } else {
        archiveTarFd = fds[0];
        archiveFd = fds[1];
        archiveWatcher.reset(ClientChild::loop->watchIO(archiveFd, 2, guardedIO(&Ftp::archivePipeIO)));
    }
    // Idle until a connection stands; connectedCb or errorCb starts it.
    archiveWatcher->stop();
    // Only this side's end is made non-blocking, as it is served from the event loop. The two ends
    // have separate flags, so tar's own keeps its normal blocking behaviour.
    blocking(archiveFd, false);
    // Room for tar to run ahead of the network and for every read or write
    // to move a whole transfer buffer (a smaller pipe is fine too).
    (void)::fcntl(archiveFd, F_SETPIPE_SZ, 1 << 20);
    // Only an upload has a file list to carry; for a download these descriptors and the watcher
    // stay unset.
    if (direction == upload) {
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error(StringUtil::sprintf("Failed to create filelistdata pipe: %s", strerror(errno)));
        filelistTarFd = fds[1];
        filelistFd = fds[0];
        filelistWatcher.reset(ClientChild::loop->watchIO(filelistFd, 1, guardedIO(&Ftp::filelistPipeIO)));
        filelistWatcher->stop();
        blocking(filelistFd, false);
    }
}

Ftp::~Ftp()
{
    // The clients go first, because their data callbacks use the watchers and descriptors; the
    // watchers go before the descriptors they watch.
    archiveConnection.reset();
    filelistConnection.reset();
    archiveWatcher.reset();
    filelistWatcher.reset();
    closeFd(archiveTarFd);
    closeFd(archiveFd);
    closeFd(filelistTarFd);
    closeFd(filelistFd);
}

void Ftp::closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    // Marking it closed makes a second call do nothing. stop, errorCleanup and the destructor can
    // all reach the same descriptor, whose number may by then belong to something else.
    fd = -1;
}

void Ftp::blocking(int fd, bool block)
{
    if (fd < 0)
        return;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        throw std::runtime_error(std::string("get socket flags error: ") + strerror(errno));
    flags = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, flags) < 0)
        throw std::runtime_error(std::string("set nonblocking error: ") + strerror(errno));
}

std::string Ftp::remote(const std::string& name) const
{
    // For the name "a.tar", an empty path gives "/a.tar", and both "backup" and "backup/" give
    // "backup/a.tar". A path without a leading slash stays without one.
    std::string dir = path.empty() ? "/" : (path.back() == '/' ? path : path + "/");
    return dir + name;
}

// Builds a client for a transfer, with the data callback that fits the direction and with errorCb
// and finishedCb for its end. The check and the delete build their own clients, since their
// results go straight to startedCb.
std::unique_ptr<CurlFtp> Ftp::makeClient(bool keepAlive)
{
    unsigned task = static_cast<unsigned>(jobId);
    CurlFtp::DataCb data;
    if (direction == upload)
        data = [this, task](CurlFtp* c, char* b, size_t s, size_t n) {
            return invokeSize(task, command, ".status", [&] { return dataCbUpload(c, b, s, n); });
        };
    else
        data = [this, task](CurlFtp* c, char* b, size_t s, size_t n) {
            return invokeSize(task, command, ".status", [&] { return dataCbDownload(c, b, s, n); });
        };
    CurlFtp::ErrorCb error = [this, task](CurlFtp* c, CURLcode code, const char* m) {
        invoke(task, command, ".status", [&] { errorCb(c, code, m); });
    };
    CurlFtp::FinishedCb done = [this, task](CurlFtp* c) {
        invoke(task, command, ".status", [&] { finishedCb(c); });
    };
    auto client = std::make_unique<CurlFtp>(host, port, user, password, insecure, keepAlive, data, error, done);
    client->setInactivity(inactivity);
    return client;
}

void Ftp::start(Callback started, Callback stopped)
{
    TarTransport::start(std::move(started), std::move(stopped));
    archiveConnection = makeClient(false);
    // Only created here. connectedCb starts it once the archive's connection stands, so that the
    // archive gets the first connection if the server allows just one.
    if (direction == upload)
        filelistConnection = makeClient(true);
    state = Connecting;
    unsigned task = static_cast<unsigned>(jobId);
    auto connected = [this, task](CurlFtp* c) { invoke(task, command, ".status", [&] { connectedCb(c); }); };
    if (direction == upload)
        archiveConnection->startUpload(remote(archiveName), connected);
    else
        archiveConnection->startDownload(remote(archiveName), connected);
}

void Ftp::connectedCb(CurlFtp* c)
{
    // Once the state has moved on, a late connection must not report the start a second time.
    if (state != Connecting)
        return;
    unsigned task = static_cast<unsigned>(jobId);
    if (c == archiveConnection.get()) {
        // Held until the pipe has something to do. In state Connecting dataCbUpload returns 0,
        // which curl takes for the end of the file, so an unpaused upload would end up empty.
        c->pause(cURLpp::PAUSE_ALL);
        if (direction == upload) {
            if (filelistConnection && !filelistStarted) {
                filelistStarted = true;
                auto connected = [this, task](CurlFtp* f) { invoke(task, command, ".status", [&] { connectedCb(f); }); };
                filelistConnection->startUpload(remote(fileListName), connected);
            }
            // The start isn't reported yet. That happens when the file list's connection stands,
            // below, or when it fails, in errorCb.
            return;
        }
        archiveWatcher->start();
        // Set before startedCb, because that callback may fail to launch tar and call errorCleanup
        // at once; setting the state afterwards would overwrite CleaningUp.
        state = Transferring;
        startedCb(true, std::nullopt);
        return;
    }
    if (c == filelistConnection.get()) {
        c->pause(cURLpp::PAUSE_ALL);
        archiveWatcher->start();
        filelistWatcher->start();
        state = Transferring;
        startedCb(true, std::nullopt);
    }
}

void Ftp::archivePipeIO(int events)
{
    if (!(events & 3) || !archiveConnection)
        return;
    // The watcher rests while curl works. The data callback starts it again when the pipe gives
    // EAGAIN, so the two take turns and the loop doesn't spin on a pipe that stays ready.
    archiveWatcher->stop();
    archiveConnection->pause(cURLpp::PAUSE_NONE);
}

void Ftp::filelistPipeIO(int events)
{
    if (!(events & 1))
        return;
    // With its own connection the list flows like the archive. Otherwise it is read into memory
    // right away: left in the pipe, it would fill it, and tar would block on the listing and stop
    // writing the archive too.
    if (parallelFilelist) {
        filelistWatcher->stop();
        if (filelistConnection)
            filelistConnection->pause(cURLpp::PAUSE_NONE);
        return;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(filelistFd, buf, sizeof buf);
        if (n > 0) {
            filelistBuffer.insert(filelistBuffer.end(), buf, buf + n);
            continue;
        }
        if (n == 0) {
            filelistWatcher->stop();
            // Whichever comes last, the end of the list or the end of the archive, starts the
            // buffered upload. filelistWaiting means that finishedCb has already seen the archive
            // through.
            filelistEof = true;
            if (filelistWaiting) {
                filelistWaiting = false;
                startBufferedFilelist();
            }
            return;
        }
        // Nothing more for now; the watcher is still running and calls again when data arrives.
        if (errno == EAGAIN || errno == EINTR)
            return;
        err = StringUtil::sprintf("Error while reading from filelist pipe: %s", strerror(errno));
        errorReport(err);
        return;
    }
}

size_t Ftp::dataCbUpload(CurlFtp* c, char* buf, size_t size, size_t nmemb)
{
    size_t n = size * nmemb;
    // Stopped is let through as well: tar has ended by then, but its last output may still be in
    // the pipe.
    if (state != Transferring && state != Stopped)
        return 0;
    if (c->isTimedout())
        return CURL_READFUNC_ABORT;
    if (c == filelistConnection.get() && !parallelFilelist) {
        // From here on part of the list may have left the buffer, so errorCb no longer starts it
        // over. With 20000 bytes buffered and room for 16384, the calls return 16384, then 3616,
        // then 0, which ends the upload. An empty buffer really means the end, since this upload
        // starts only after the pipe's end was read.
        filelistTaken = true;
        size_t k = std::min(n, filelistBuffer.size());
        std::memcpy(buf, filelistBuffer.data(), k);
        filelistBuffer.erase(filelistBuffer.begin(), filelistBuffer.begin() + static_cast<long>(k));
        return k;
    }
    int fd;
    EventWatcherIO* watcher;
    if (c == filelistConnection.get()) {
        fd = filelistFd;
        watcher = filelistWatcher.get();
    } else if (c == archiveConnection.get()) {
        fd = archiveFd;
        watcher = archiveWatcher.get();
    } else {
        Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] Unknown ftp connection detected!", (unsigned long)jobId);
        return CURL_READFUNC_ABORT;
    }
    ssize_t k = ::read(fd, buf, n);
    if (k < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            // Started before the pause is returned, otherwise nothing would wake the transfer. A
            // read of 0 bytes is no error: it is the end of tar's output and is passed on as
            // curl's end of file.
            watcher->start();
            return CURL_READFUNC_PAUSE;
        }
        Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] Error while reading from pipe: %s", (unsigned long)jobId,
                  strerror(errno));
        return CURL_READFUNC_ABORT;
    }
    // Counts the archive's bytes alone, as they leave the pipe, so the size is that of the
    // compressed archive.
    if (c == archiveConnection.get())
        archiveSize += static_cast<uint64_t>(k);
    return static_cast<size_t>(k);
}

size_t Ftp::dataCbDownload(CurlFtp*, char* buf, size_t size, size_t nmemb)
{
    size_t n = size * nmemb;
    // For a block that isn't empty curl treats 0 as a write error. After stop this ends the rest
    // of a download that tar no longer reads.
    if (state != Transferring)
        return 0;
    // writeOffset remembers how much of the block is already in the pipe. After a pause curl
    // delivers the same block again: if 10000 of 16384 bytes went in before EAGAIN, the next call
    // goes on at byte 10000. Starting at 0 would give tar those bytes twice.
    while (writeOffset < n) {
        ssize_t k = ::write(archiveFd, buf + writeOffset, n - writeOffset);
        if (k < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                archiveWatcher->start();
                return CURL_WRITEFUNC_PAUSE;
            }
            Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] Error while writing to pipe: %s (%d)", (unsigned long)jobId,
                      strerror(errno), errno);
            size_t done = writeOffset;
            // Cleared so that it can't be applied to another block. The count returned is short of
            // the block, and curl fails the transfer on it.
            writeOffset = 0;
            return done == n ? 0 : done;
        }
        writeOffset += static_cast<uint64_t>(k);
    }
    writeOffset = 0;
    return n;
}

void Ftp::stop()
{
    state = Stopped;
    // As long as this process holds a write end, the reading side sees no end of file, even though
    // tar has exited.
    closeFd(archiveTarFd);
    closeFd(filelistTarFd);
    // A paused upload must see the end of its pipe.
    if (archiveConnection && direction == upload)
        archiveWatcher->start();
    if (filelistConnection && parallelFilelist)
        filelistWatcher->start();
    // Everything may already have been sent, in which case no further callback would come to
    // report it.
    reportStoppedWhenDone();
}

// The end is reported once tar has ended (its status decides) and nothing is
// left to send: no connection, no file list waiting for its turn or for
// another try.
void Ftp::reportStoppedWhenDone()
{
    if (state != Stopped || stopReported || archiveConnection || filelistConnection || filelistWaiting ||
        filelistRetryPending)
        return;
    // Set before the call and shared with cleanupDone, so that the two together call stoppedCb
    // once at most, even if the callback leads to errorCleanup.
    stopReported = true;
    stoppedCb(true, std::nullopt);
}

void Ftp::startBufferedFilelist()
{
    Log::logf(Log::INFO, 0, nullptr, 0, "[%lu] Now uploading filelist", (unsigned long)jobId);
    ++filelistAttempts;
    // Each try gets a new client. No connected callback is given: that one would pause the
    // transfer to wait for the pipe, and here the data is complete in the buffer.
    filelistConnection = makeClient(true);
    filelistConnection->startUpload(remote(fileListName), nullptr);
}

void Ftp::finishedCb(CurlFtp* c)
{
    // While cleaning up, a client that finishes has usually carried out its unlink; cleanupStep
    // counts it off.
    if (state == CleaningUp) {
        if (c == archiveConnection.get())
            cleanupStep(archiveConnection, archiveUnlinkTried, remote(archiveName), "archive", false, "");
        else if (c == filelistConnection.get())
            cleanupStep(filelistConnection, filelistUnlinkTried, remote(fileListName), "filelist", false, "");
        return;
    }
    // Determined before the release, after which neither pointer would match.
    bool wasArchive = c == archiveConnection.get();
    // Released on the next loop iteration: this runs inside the client.
    std::shared_ptr<CurlFtp> gone(wasArchive ? archiveConnection.release() : filelistConnection.release());
    ClientChild::loop->watchAsync([gone] {}, true)->trigger();
    if (wasArchive && direction == download) {
        // tar sees the end of the archive; the restore is over when tar has
        // ended (stop), not when the last byte is in the pipe.
        closeFd(archiveFd);
    }
    // Without a parallel connection the list goes up after the archive. If tar's listing hasn't
    // ended yet, filelistPipeIO starts it at the end of the pipe.
    if (wasArchive && direction == upload && !parallelFilelist) {
        if (filelistEof)
            startBufferedFilelist();
        else
            filelistWaiting = true;
        return;
    }
    // Does nothing until stop was called, so a transfer that ends before tar does is reported
    // later, from stop.
    reportStoppedWhenDone();
}

void Ftp::errorCb(CurlFtp* c, CURLcode code, const char* message)
{
    (void)code;
    // Noted first, so that the text names the inactivity as the cause ahead of curl's own message.
    if (c->isTimedout()) {
        if (!err.empty())
            err += "\n";
        err += StringUtil::sprintf("Ftp Connection timed out after %.0f seconds of inactivity", c->getInactivity());
    }
    if (state == CleaningUp) {
        if (c == archiveConnection.get())
            cleanupStep(archiveConnection, archiveUnlinkTried, remote(archiveName), "archive", true, message);
        else if (c == filelistConnection.get())
            cleanupStep(filelistConnection, filelistUnlinkTried, remote(fileListName), "filelist", true, message);
        return;
    }
    // Not a failure of the backup: the server may simply allow one connection. The list is
    // buffered from now on, and the start is reported here in place of connectedCb.
    if (c == filelistConnection.get() && state == Connecting) {
        Log::logf(Log::INFO, 0, nullptr, 0,
                  "[%lu] Unable to do parallel upload of archive and filelist data. buffering filelist for later upload",
                  (unsigned long)jobId);
        parallelFilelist = false;
        std::shared_ptr<CurlFtp> gone(filelistConnection.release());
        ClientChild::loop->watchAsync([gone] {}, true)->trigger();
        archiveWatcher->start();
        filelistWatcher->start();
        state = Transferring;
        startedCb(true, std::nullopt);
        return;
    }
    // A client that has already been released no longer counts.
    if (c != archiveConnection.get() && c != filelistConnection.get())
        return;
    // A server that takes one connection per address may not have let go of
    // the archive's connection yet: the file list is tried again a few times
    // while none of it has gone.
    if (c == filelistConnection.get() && !parallelFilelist && !filelistTaken && filelistAttempts < kFilelistAttempts &&
        state != CleaningUp) {
        Log::logf(Log::INFO, 0, nullptr, 0, "[%lu] Filelist connection failed (%s), trying again", (unsigned long)jobId,
                  message);
        std::shared_ptr<CurlFtp> gone(filelistConnection.release());
        ClientChild::loop->watchAsync([gone] {}, true)->trigger();
        unsigned task = static_cast<unsigned>(jobId);
        // The timer is made once and set again for each further try.
        if (!filelistRetry)
            filelistRetry.reset(ClientChild::loop->watchTimer(
                kFilelistRetrySeconds,
                QvcpExceptionGuard(task, command, std::function<void(int)>([this](int) {
                    filelistRetryPending = false;
                    if (state != CleaningUp)
                        startBufferedFilelist();
                }), ".status"),
                false, false));
        filelistRetry->set(kFilelistRetrySeconds);
        // Between two tries there is no file list connection. Without this mark
        // reportStoppedWhenDone would take that gap for the end and report success with the list
        // missing.
        filelistRetryPending = true;
        return;
    }
    if (!err.empty())
        err += "\n";
    err += StringUtil::sprintf(c == archiveConnection.get() ? "Error while copying archive data with curl: %s"
                                                            : "Error while copying filelist data with curl: %s",
                               message);
    Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", (unsigned long)jobId, err.c_str());
    errorReport(err);
}

void Ftp::errorCleanup()
{
    Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] Error cleanup for Tar Transport Ftp", (unsigned long)jobId);
    // Set first, so that the callbacks which the aborts below bring about go to cleanupStep
    // instead of being treated as new transfer errors.
    state = CleaningUp;
    if (filelistRetry)
        filelistRetry->stop();
    filelistRetryPending = false;
    closeFd(filelistFd);
    closeFd(filelistTarFd);
    closeFd(archiveFd);
    closeFd(archiveTarFd);
    archiveWatcher.reset();
    filelistWatcher.reset();
    // Counts the connections still to be wound up. cleanupStep takes one off when it lets a client
    // go, and the last one reports.
    cleanupPending = 0;
    for (auto* conn : {&filelistConnection, &archiveConnection}) {
        if (!*conn)
            continue;
        ++cleanupPending;
        (*conn)->abort();
        // A paused transfer wouldn't get round to noticing the abort. If resuming throws, the
        // cleanup goes on with the other connection.
        try {
            (*conn)->pause(cURLpp::PAUSE_NONE);
        } catch (const std::exception&) {
        }
    }
    // The stop callback then runs within this call, so a caller has to record its outcome
    // beforehand.
    if (cleanupPending == 0)
        cleanupDone();
}

void Ftp::cleanupStep(std::unique_ptr<CurlFtp>& conn, bool& unlinkTried, const std::string& remotePath,
                      const char* what, bool failed, const char* message)
{
    // An aborted upload passes here twice. The first time failed is true and unlinkTried false:
    // the same client is sent to remove the partial file, and the count stays. The second time
    // brings the unlink's result, and the client is released. A download leaves nothing on the
    // server and is released at once.
    if (direction == upload && failed && !unlinkTried) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "[%lu] Upload got canceled -> removing incomplete %s",
                  (unsigned long)jobId, what);
        unlinkTried = true;
        conn->unlink(remotePath);
        return;
    }
    if (failed && direction == upload) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "[%lu] Failed to unlink incomplete %s: %s", (unsigned long)jobId, what,
                  message);
        // Only noted, so that the other connection can still finish; cleanupDone turns it into a
        // failed stop.
        cleanupFailed = true;
    }
    std::shared_ptr<CurlFtp> gone(conn.release());
    ClientChild::loop->watchAsync([gone] {}, true)->trigger();
    if (--cleanupPending <= 0)
        cleanupDone();
}

void Ftp::cleanupDone()
{
    // The end was already reported, so a cleanup that follows stays silent.
    if (stopReported)
        return;
    stopReported = true;
    if (cleanupFailed)
        stoppedCb(false, false);
    else
        stoppedCb(true, std::nullopt);
}

// The check writes as a backup will: a small file uploaded into the
// directory (which the upload makes when it is missing, as a backup's
// does) as the storage's FTP login, then removed again.
void Ftp::startMkdir(Callback done)
{
    TarTransport::startMkdir(std::move(done));
    // Process and job number keep checks that run at the same time apart: process 4711 and job 12
    // give ".qvbackup-check-4711-12".
    probeName = ".qvbackup-check-" + std::to_string(::getpid()) + "-" + std::to_string(jobId);
    probeSent = false;
    unsigned task = static_cast<unsigned>(jobId);
    archiveConnection = std::make_unique<CurlFtp>(
        host, port, user, password, insecure, false,
        [this](CurlFtp*, char* buf, size_t size, size_t n) -> size_t {
            static const char kProbe[] = "qvbackup\n";
            // The first call delivers the 9 characters without the closing zero byte, the second
            // returns 0 and so ends the upload.
            if (probeSent || size * n < sizeof kProbe - 1)
                return 0;
            std::memcpy(buf, kProbe, sizeof kProbe - 1);
            probeSent = true;
            return sizeof kProbe - 1;
        },
        [this, task](CurlFtp*, CURLcode code, const char* message) {
            invoke(task, command, ".status", [&] {
                err = StringUtil::sprintf("No write access to backup destination (%s) as the FTP user %s: %s (%d)",
                                          path.c_str(), qvbackup::Util::quoteForLog(user).c_str(), message,
                                          static_cast<int>(code));
                Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", (unsigned long)jobId, err.c_str());
                startedCb(false, false);
            });
        },
        [this, task](CurlFtp*) { invoke(task, command, ".status", [&] { removeProbe(); }); });
    archiveConnection->setInactivity(inactivity);
    archiveConnection->startUpload(remote(probeName), nullptr);
}

void Ftp::removeProbe()
{
    unsigned task = static_cast<unsigned>(jobId);
    // Called from the finished callback of archiveConnection, whose client is still running, so
    // the second slot is used instead of replacing that one. The check succeeds only when the file
    // could be removed as well.
    filelistConnection = std::make_unique<CurlFtp>(
        host, port, user, password, insecure, false, [](CurlFtp*, char*, size_t, size_t) { return size_t(0); },
        [this, task](CurlFtp*, CURLcode code, const char* message) {
            invoke(task, command, ".status", [&] {
                err = StringUtil::sprintf("Failed to delete check file (%s) as the FTP user %s: %s (%d)",
                                          remote(probeName).c_str(), qvbackup::Util::quoteForLog(user).c_str(),
                                          message, static_cast<int>(code));
                Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", (unsigned long)jobId, err.c_str());
                startedCb(false, false);
            });
        },
        [this, task](CurlFtp*) { invoke(task, command, ".status", [&] { startedCb(true, std::nullopt); }); });
    filelistConnection->setInactivity(inactivity);
    filelistConnection->unlinkMulti({remote(probeName)});
}

void Ftp::startDelete(Callback done)
{
    TarTransport::startDelete(std::move(done));
    unsigned task = static_cast<unsigned>(jobId);
    // The data callback returns 0 because a delete transfers nothing; the work is done by the FTP
    // commands that unlinkMulti is given.
    archiveConnection = std::make_unique<CurlFtp>(
        host, port, user, password, insecure, false, [](CurlFtp*, char*, size_t, size_t) { return size_t(0); },
        [this, task](CurlFtp*, CURLcode code, const char* message) {
            invoke(task, command, ".status", [&] {
                err = StringUtil::sprintf("ftp connection failed: %s (%d) (%s error)", message, static_cast<int>(code),
                                          code == CURLE_QUOTE_ERROR ? "permanent" : "temporary");
                Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", (unsigned long)jobId, err.c_str());
                // CURLE_QUOTE_ERROR means that the server refused a command, which is reported as
                // permanent. Other codes, such as a failed connection, are reported as temporary.
                startedCb(false, code == CURLE_QUOTE_ERROR);
            });
        },
        [this, task](CurlFtp*) {
            invoke(task, command, ".status", [&] {
                Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] delete finished!", (unsigned long)jobId);
                startedCb(true, std::nullopt);
            });
        });
    archiveConnection->setInactivity(inactivity);
    // Archive and file list go in one request, so there is a single result for both.
    archiveConnection->unlinkMulti({remote(archiveName), remote(fileListName)});
}

} // namespace Channels::TarTransports
