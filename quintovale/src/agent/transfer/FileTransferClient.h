#pragma once
// Moves one file of a web space over a transfer connection (see
// TransferClient), in one of three modes:
// - download: the whole open file, then the client ends ("size" in the
//   metadata);
// - follow (a log file): from the descriptor's position on, then whatever
//   is appended; a truncated or replaced file starts again from its
//   beginning behind the line "~~ logfile rotated ~~" (no "size"); a link
//   or anything but a regular file put in its place ends the stream;
// - upload: exactly the announced number of bytes from the panel into a
//   temporary file, which then takes the permission bits of the file it
//   replaces (0644 for a new one) and is moved to the destination. The
//   temporary file never outlives the client.
//
// The creating handler opens the file (as the account's user) and hands the
// descriptor over; the client owns it from then on, also when its
// construction fails. Failures are reported to
// the panel as "<command>.status" with success false and HTTP status 500.
//
// Threads: the loop thread, but for construction (TransferClient::create)
// and the reader of a regular file's download. That reader is a thread of
// the client's own: it reads the file into the socket's output while the
// loop thread seals the bytes read before into TLS records, so the two
// halves of a download's work run on two CPUs. It waits (off the loop)
// while 1 MiB is queued, tells the loop thread of its end through an async
// watcher, and is stopped and joined by the destructor.

#include "agent/transfer/TransferClient.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>

class EventWatcherAsync;
class EventWatcherStat;
class UidSwitchGuard;

class FileTransferClient : public TransferClient {
public:
    // Download of the whole file. Throws "Failed to read metadata from
    // file!" when the descriptor cannot be stat()ed.
    FileTransferClient(const std::string& command, uint32_t taskId, uint32_t random, int fd, Directions direction);
    // Following path from the descriptor's position; the guard switches to
    // the account's user for reopening it after a rotation.
    FileTransferClient(const std::string& command, uint32_t taskId, uint32_t random, int fd, const std::string& path,
        std::unique_ptr<UidSwitchGuard> guard);
    // Upload of size bytes into temporaryPath (open as fd), then moved to
    // destination as the guard's user.
    FileTransferClient(const std::string& command, uint32_t taskId, uint32_t random, int fd,
        const std::string& temporaryPath, const std::string& destination, uint64_t size,
        std::unique_ptr<UidSwitchGuard> guard);
    ~FileTransferClient() override;

    // Ends the client; a failure is reported to the panel with message.
    static void finish(FileTransferClient* client, States state, const std::string& message);
    // st_mode of path; throws "Failed to stat() on file (<path>): <error>".
    static mode_t getFileMode(const std::string& path);

protected:
    void onConnected() override;
    void maxRetriesReachedCb(SocketClient& client) override;
    size_t ioRead(const unsigned char* data, size_t length, bool bufferFull) override;
    void parentWantRead(bool on) override;
    void outputLow() override;
    // The stream closed before the transfer was done: the panel hears why.
    void socketClosedHandler() override;

private:
    // Sends file data until the socket's queue is full, the file has no
    // more or an error ends the client; false once the client has ended.
    bool fileRead(bool rotated);
    void statChanged(const struct stat& current, const struct stat& previous);
    void completeUpload();
    void startWatcher();
    // Opens the path again after a rotation; false when that failed and the
    // transfer has ended.
    bool reopen();
    // The path names another file than the one being followed.
    bool replaced() const;

    // How the reader thread ended.
    enum ReaderEnd : int {
        ReaderRunning = 0,
        ReaderEndOfFile = 1,
        ReaderReadFailed = 2,
        ReaderSocketClosed = 3,
    };
    // A whole regular file is read by the reader thread.
    bool readsAhead() const { return _wholeFile && getDirection() == DirectionDownload && S_ISREG(_stat.st_mode); }
    void startReader();
    // The reader thread's body.
    void readAhead();
    // Reader thread: records how it ended and wakes the loop thread.
    void readerEnd(ReaderEnd how);
    // Loop thread: the reader has ended.
    void readerEnded();
    // The whole file is queued: a graceful end once it has gone out.
    void endWholeFile();
    // Loop thread: the socket's output has drained enough for more.
    void resumeReader();
    void stopReader();

    int _fd;
    std::unique_ptr<EventWatcherStat> _watcher;
    struct stat _stat {};
    bool _endReached = false;
    std::string _temporaryPath;
    std::string _path;
    uint64_t _expected = 0;
    uint64_t _received = 0;
    // Bytes of a download handed to the socket (by the reader thread too).
    std::atomic<uint64_t> _sent{0};
    std::thread _reader;
    std::mutex _readerMutex;
    std::condition_variable _readerWake;
    bool _readerStop = false;
    bool _readerResume = false;
    std::atomic<int> _readerEnd{ReaderRunning};
    int _readerErrno = 0;
    std::unique_ptr<EventWatcherAsync> _readerDone;
    std::unique_ptr<UidSwitchGuard> _guard;
    bool _wholeFile = true;
};
