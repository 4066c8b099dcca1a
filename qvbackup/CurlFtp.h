#pragma once
// FTP transfers over TLS (explicit FTPS on the control and every data
// connection, the server's certificate verified unless the storage says
// "insecure") on the daemon's event loop: the upload of a stream, the
// download of a file into a stream and the deletion of files. One transfer
// at a time; each opens its own connection. Flow control is by pausing.

#include "libtessel/Socket/Http/cURLpp.h"

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class EventWatcherTimer;

namespace qvbackup {

class CurlFtp {
public:
    using DataCb = std::function<size_t(CurlFtp*, char*, size_t, size_t)>;
    using ErrorCb = std::function<void(CurlFtp*, CURLcode, const char*)>;
    using FinishedCb = std::function<void(CurlFtp*)>;

    static constexpr double kInactivity = 60;

    CurlFtp(std::string host, int port, std::string user, std::string password, bool insecure, bool keepAlive,
            DataCb dataCallback, ErrorCb errorCallback, FinishedCb finishedCallback);
    ~CurlFtp();
    CurlFtp(const CurlFtp&) = delete;
    CurlFtp& operator=(const CurlFtp&) = delete;

    void startUpload(std::string path, std::function<void(CurlFtp*)> connected);
    void startDownload(std::string path, std::function<void(CurlFtp*)> connected);
    void unlink(std::string path);
    void unlinkMulti(std::vector<std::string> paths);
    void pause(cURLpp::pauseBits bits);
    void abort() { abortRequested = true; }
    bool isTimedout() const { return timedOut; }

    // The URL of a remote path on this server, without the login.
    std::string url(const std::string& remotePath) const;

    static int preReqCb(void* self, char*, char*, int, int);

private:
    void reset();
    void releaseCommands();

    cURLpp transfer;
    std::string host;
    int port;
    std::string user;
    std::string password;
    bool insecure;
    bool keepAlive;
    std::unique_ptr<EventWatcherTimer> watchdog;
    time_t lastActivity = 0;
    bool timedOut = false;
    std::function<void(CurlFtp*)> connectedCallback;
    FinishedCb finishedCallback;
    ErrorCb errorCallback;
    DataCb dataCallback;
    bool abortRequested = false;
    struct curl_slist* commandList = nullptr;
};

} // namespace qvbackup
