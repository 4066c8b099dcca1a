#pragma once
// Tar archives on an FTP server reached over TLS: the archive and the file
// list stream from tar's pipes to the server while tar writes them (the file
// list over a second connection, or buffered when the server allows only
// one), a restore streams the archive from the server into tar's pipe, and
// incomplete files are removed when a backup fails.

#include "Channels/TarTransports/TarTransport.h"

#include <curl/curl.h>

#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class EventWatcherIO;
class EventWatcherTimer;

namespace qvbackup {
class CurlFtp;
}

namespace Channels::TarTransports {

class Ftp : public TarTransport {
public:
    Ftp(const nlohmann::json& cfg, std::string path, std::string archiveName, std::string fileListName,
        unsigned long jobId, std::string command, directions direction,
        std::function<void(const std::string&)> errorReport);
    ~Ftp() override;

    void start(Callback started, Callback stopped) override;
    void stop() override;
    void startMkdir(Callback done) override;
    void startDelete(Callback done) override;
    int getDataFd() override { return archiveTarFd; }
    int getFileListFd() override { return filelistTarFd; }
    void errorCleanup() override;
    std::optional<uint64_t> getArchiveSize() override { return archiveSize; }

    static void blocking(int fd, bool block);

private:
    enum State { Created, Connecting, Transferring, Stopped, CleaningUp };

    void connectedCb(qvbackup::CurlFtp* c);
    size_t dataCbUpload(qvbackup::CurlFtp* c, char* buf, size_t size, size_t nmemb);
    size_t dataCbDownload(qvbackup::CurlFtp* c, char* buf, size_t size, size_t nmemb);
    void errorCb(qvbackup::CurlFtp* c, CURLcode code, const char* message);
    void finishedCb(qvbackup::CurlFtp* c);
    void archivePipeIO(int events);
    void filelistPipeIO(int events);
    std::unique_ptr<qvbackup::CurlFtp> makeClient(bool keepAlive);
    void startBufferedFilelist();
    void reportStoppedWhenDone();
    void cleanupStep(std::unique_ptr<qvbackup::CurlFtp>& conn, bool& unlinkTried, const std::string& remote,
                     const char* what, bool failed, const char* message);
    void cleanupDone();
    void removeProbe();
    std::string remote(const std::string& name) const;
    static void closeFd(int& fd);

    std::string host;
    bool insecure = false;
    std::string user;
    std::string password;
    std::string path;
    int port = -1;
    // Seconds without data before a transfer is given up.
    double inactivity;
    std::string archiveName;
    std::string fileListName;
    bool parallelFilelist = true;
    std::unique_ptr<qvbackup::CurlFtp> archiveConnection;
    std::unique_ptr<qvbackup::CurlFtp> filelistConnection;
    bool archiveUnlinkTried = false;
    bool filelistUnlinkTried = false;
    std::unique_ptr<EventWatcherIO> archiveWatcher;
    std::unique_ptr<EventWatcherIO> filelistWatcher;
    int archiveTarFd = -1;
    int archiveFd = -1;
    int filelistTarFd = -1;
    int filelistFd = -1;
    std::vector<char> filelistBuffer;
    bool filelistEof = false;
    bool filelistWaiting = false;
    // The buffered file list: whether any of it was sent, how often a
    // connection was tried, and the pause before the next try.
    bool filelistTaken = false;
    // The file list's upload began (the archive's connection reports its
    // connection again when it goes once more).
    bool filelistStarted = false;
    int filelistAttempts = 0;
    std::unique_ptr<EventWatcherTimer> filelistRetry;
    bool filelistRetryPending = false;
    State state = Created;
    uint64_t archiveSize = 0;
    uint64_t writeOffset = 0;
    bool cleanupFailed = false;
    int cleanupPending = 0;
    bool stopReported = false;
    // The storage check's file, and whether its content went out.
    std::string probeName;
    bool probeSent = false;
};

} // namespace Channels::TarTransports
