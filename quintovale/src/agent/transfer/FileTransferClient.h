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
// Loop thread only, but for construction (TransferClient::create).

#include "agent/transfer/TransferClient.h"

#include <memory>
#include <string>
#include <sys/stat.h>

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

    int _fd;
    std::unique_ptr<EventWatcherStat> _watcher;
    struct stat _stat {};
    bool _endReached = false;
    std::string _temporaryPath;
    std::string _path;
    uint64_t _expected = 0;
    uint64_t _received = 0;
    // Bytes of a download handed to the socket.
    uint64_t _sent = 0;
    std::unique_ptr<UidSwitchGuard> _guard;
    bool _wholeFile = true;
};
