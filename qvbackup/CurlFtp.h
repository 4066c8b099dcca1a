#pragma once
// FTP transfers over TLS (explicit FTPS on the control and every data
// connection, the server's certificate verified unless the storage says
// "insecure") on the daemon's event loop: the upload of a stream, the
// download of a file into a stream and the deletion of files. One transfer
// at a time; each opens its own connection. Flow control is by pausing; a
// transfer that moves no data for the inactivity time is ended.

#include "libtessel/Socket/Http/cURLpp.h"

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class EventWatcherIO;
class EventWatcherTimer;

namespace qvbackup {

class CurlFtp {
public:
    using DataCb = std::function<size_t(CurlFtp*, char*, size_t, size_t)>;
    using ErrorCb = std::function<void(CurlFtp*, CURLcode, const char*)>;
    using FinishedCb = std::function<void(CurlFtp*)>;

    static constexpr double kInactivity = 60;
    // libcurl (as of 7.88) ends an upload or download whose data connection
    // is still in its TLS handshake when the server's "150" arrives with
    // "SSL connection timeout" at once, before any time-out could have run
    // out: the server starts that handshake only after sending the 150, and
    // a loaded server is a moment late. Such an end, before any byte of the
    // transfer moved, is no failure of the server's: the transfer is made
    // again, that many times at most.
    static constexpr int kHandshakeRaceRetries = 3;
    // An end by time-out this soon after the start is that race: the
    // shortest time-out that applies (the inactivity's, libcurl's connect
    // time-out of five minutes) is longer.
    static constexpr double kHandshakeRaceWindow = 30;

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
    // Seconds without data before the watchdog ends a transfer (not for
    // keep-alive clients); takes effect with the next operation.
    void setInactivity(double seconds) { inactivity = seconds; }
    double getInactivity() const { return inactivity; }

    // The URL of a remote path on this server, without the login.
    std::string url(const std::string& remotePath) const;

    static int preReqCb(void* self, char*, char*, int, int);

private:
    enum class Kind { None, Upload, Download };
    void begin(Kind kind, std::string path);
    // True when the end is the handshake race above and the transfer goes
    // again (from the loop, after the failed one has returned).
    bool retryHandshakeRace(CURLcode code);
    void reset();
    void releaseCommands();
    void activity();
    void kick();
    void endCommandPhase();
    void watchdogFired();
    void watchControl(int localPort, int peerPort);
    static int openedSocketCb(void* self, curl_socket_t fd, curlsocktype purpose);

    cURLpp transfer;
    std::string host;
    int port;
    std::string user;
    std::string password;
    bool insecure;
    bool keepAlive;
    std::unique_ptr<EventWatcherTimer> watchdog;
    double inactivity = kInactivity;
    // Seconds on a monotonic clock.
    double lastActivity = 0;
    bool timedOut = false;
    // The pause bits the owner asked for last.
    cURLpp::pauseBits pausedBits = cURLpp::PAUSE_NONE;
    // The sockets libcurl opened for this transfer, until the control
    // connection is known; that one is watched while commands run on it
    // (before any data).
    std::vector<int> openedSockets;
    bool commandPhase = false;
    std::unique_ptr<EventWatcherIO> controlWatcher;
    std::unique_ptr<EventWatcherTimer> controlRearm;
    std::function<void(CurlFtp*)> connectedCallback;
    FinishedCb finishedCallback;
    ErrorCb errorCallback;
    DataCb dataCallback;
    bool abortRequested = false;
    struct curl_slist* commandList = nullptr;
    // What runs now (uploads and downloads may go again), since when, and
    // whether any of its bytes have moved.
    Kind kind = Kind::None;
    std::string remotePath;
    double startedAt = 0;
    bool moved = false;
    int raceRetries = 0;
    std::unique_ptr<EventWatcherTimer> raceRetry;
};

} // namespace qvbackup
