#include "CurlFtp.h"

#include "ClientChild.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Util/Log.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>

namespace qvbackup {

CurlFtp::CurlFtp(std::string h, int p, std::string u, std::string pw, bool ins, bool ka, DataCb data, ErrorCb error,
                 FinishedCb done)
    : host(std::move(h)), port(p), user(std::move(u)), password(std::move(pw)), insecure(ins), keepAlive(ka),
      finishedCallback(std::move(done)), errorCallback(std::move(error)), dataCallback(std::move(data))
{
}

namespace {

double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int portOf(const sockaddr_storage& a)
{
    if (a.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

// A watcher that may be running its own callback right now goes on the next
// loop iteration.
template <class W>
void retire(std::unique_ptr<W>& w)
{
    if (!w)
        return;
    w->stop();
    std::shared_ptr<W> gone(w.release());
    ClientChild::loop->watchAsync([gone] {}, true)->trigger();
}

} // namespace

CurlFtp::~CurlFtp()
{
    // Before the transfer object: no callback of ours may run while libcurl
    // takes the connection down.
    watchdog.reset();
    raceRetry.reset();
    controlRearm.reset();
    controlWatcher.reset();
    releaseCommands();
}

void CurlFtp::releaseCommands()
{
    if (commandList)
        curl_slist_free_all(commandList);
    commandList = nullptr;
}

int CurlFtp::preReqCb(void* self, char*, char*, int peerPort, int localPort)
{
    auto* ftp = static_cast<CurlFtp*>(self);
    ftp->watchControl(localPort, peerPort);
    if (!ftp->connectedCallback)
        return CURL_PREREQFUNC_OK;
    // The owner's code never runs inside libcurl: the notice goes through
    // the loop.
    EventWatcherAsync* task = ClientChild::loop->watchAsync(
        [ftp] {
            if (ftp->connectedCallback)
                ftp->connectedCallback(ftp);
        },
        true);
    task->trigger();
    return CURL_PREREQFUNC_OK;
}

int CurlFtp::openedSocketCb(void* self, curl_socket_t fd, curlsocktype)
{
    static_cast<CurlFtp*>(self)->openedSockets.push_back(fd);
    return CURL_SOCKOPT_OK;
}

// libcurl (as of 7.88) stops watching the control connection once the data
// connection is open and its TLS handshake has begun: the handshake waits
// for the server, which starts it only after the transfer command, while the
// replies to the commands before it (TYPE, SIZE) arrive unseen on the control
// connection. Nothing then runs the transfer again, and it stands still until
// a timer of libcurl's happens to fire. From the first command on, until data
// flows, the control connection is watched here on libcurl's behalf.
void CurlFtp::watchControl(int localPort, int peerPort)
{
    int fd = -1;
    for (int candidate : openedSockets) {
        sockaddr_storage local{}, peer{};
        socklen_t localLen = sizeof local, peerLen = sizeof peer;
        if (::getsockname(candidate, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
            ::getpeername(candidate, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
            continue;
        if (portOf(local) == localPort && portOf(peer) == peerPort) {
            fd = candidate;
            break;
        }
    }
    openedSockets.clear();
    retire(controlWatcher);
    if (fd < 0)
        return;
    commandPhase = true;
    controlWatcher.reset(ClientChild::loop->watchIO(fd, 1, [this](int) {
        controlWatcher->stop();
        if (!commandPhase)
            return;
        kick();
        // Once more after a pause: a reply libcurl leaves unread for now
        // must not keep this loop busy.
        if (commandPhase) {
            if (!controlRearm)
                controlRearm.reset(ClientChild::loop->watchTimer(
                    0.01,
                    [this](int) {
                        if (commandPhase && controlWatcher)
                            controlWatcher->start();
                    },
                    false, false));
            controlRearm->set(0.01);
        }
    }));
}

void CurlFtp::endCommandPhase()
{
    if (!commandPhase)
        return;
    commandPhase = false;
    if (controlWatcher)
        controlWatcher->stop();
    if (controlRearm)
        controlRearm->stop();
}

void CurlFtp::activity()
{
    lastActivity = monotonicSeconds();
}

// A change of the pause bits is libcurl's way of having a transfer looked at
// again; the owner's bits are restored at once.
void CurlFtp::kick()
{
    try {
        transfer.pause(pausedBits == cURLpp::PAUSE_NONE ? cURLpp::PAUSE_ALL : cURLpp::PAUSE_NONE);
        transfer.pause(pausedBits);
    } catch (const std::exception&) {
        // Finished meanwhile: nothing left to run.
        return;
    }
    cURLpp::evTimerCb(0);
}

void CurlFtp::watchdogFired()
{
    double idle = monotonicSeconds() - lastActivity;
    if (idle < inactivity) {
        watchdog->set(inactivity - idle);
        return;
    }
    timedOut = true;
    // A server that stopped answering never makes libcurl call us again:
    // the transfer is run once more so that it sees the abort, paused by the
    // owner or not.
    abortRequested = true;
    pausedBits = cURLpp::PAUSE_NONE;
    kick();
}

std::string CurlFtp::url(const std::string& remotePath) const
{
    std::string u = "ftp://" + host;
    if (port != -1)
        u += ":" + std::to_string(port);
    if (remotePath.at(0) != '/')
        u += "/";
    // Every byte that could change what the URL names is escaped; "/" keeps
    // separating the directories.
    for (unsigned char c : remotePath) {
        if (isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~')
            u += static_cast<char>(c);
        else {
            char buf[4];
            snprintf(buf, sizeof buf, "%%%02X", c);
            u += buf;
        }
    }
    return u;
}

bool CurlFtp::retryHandshakeRace(CURLcode code)
{
    if (code != CURLE_OPERATION_TIMEDOUT || timedOut || abortRequested || moved || kind == Kind::None ||
        raceRetries >= kHandshakeRaceRetries || monotonicSeconds() - startedAt >= kHandshakeRaceWindow)
        return false;
    ++raceRetries;
    Log::logf(Log::INFO, 0, nullptr, 0, "FTP transfer of %s ended in its data connection's TLS set-up before any byte "
              "moved, starting it again (%d of %d)", url(remotePath).c_str(), raceRetries, kHandshakeRaceRetries);
    // Not from inside libcurl's callback: the failed transfer ends first.
    if (!raceRetry)
        raceRetry.reset(ClientChild::loop->watchTimer(0.05, [this](int) { begin(kind, remotePath); }, false, false));
    raceRetry->set(0.05);
    raceRetry->start();
    return true;
}

void CurlFtp::reset()
{
    transfer.reset();
    timedOut = false;
    moved = false;
    startedAt = monotonicSeconds();
    pausedBits = cURLpp::PAUSE_NONE;
    activity();
    endCommandPhase();
    retire(controlWatcher);
    openedSockets.clear();
    // The timers may be running their own callbacks up the stack: they are
    // stopped here, never deleted.
    transfer.setCompleteCallback([this] {
        releaseCommands();
        endCommandPhase();
        if (watchdog)
            watchdog->stop();
        if (finishedCallback)
            finishedCallback(this);
    });
    transfer.setErrorCallback([this](CURLcode code, const char* text) {
        releaseCommands();
        endCommandPhase();
        if (watchdog)
            watchdog->stop();
        if (retryHandshakeRace(code))
            return;
        if (errorCallback)
            errorCallback(this, code, text);
    });
    transfer.setOpt(CURLOPT_SOCKOPTFUNCTION, &CurlFtp::openedSocketCb);
    transfer.setOpt(CURLOPT_SOCKOPTDATA, static_cast<void*>(this));
    transfer.setOpt(CURLOPT_PREREQFUNCTION, &CurlFtp::preReqCb);
    transfer.setOpt(CURLOPT_PREREQDATA, static_cast<void*>(this));
    transfer.setHeaderCallback([](char*, size_t size, size_t n) { return size * n; });
    transfer.setOpt(CURLOPT_USERAGENT, "Quintovale/qvbackup 0.1");
    transfer.setOpt(CURLOPT_TCP_KEEPALIVE, 1L);
    transfer.setOpt(CURLOPT_FTP_SKIP_PASV_IP, 1L);
    transfer.setProgressCallback([this](long, long, long, long) { return abortRequested || timedOut ? 1 : 0; });
    // The login goes in options of its own, never into the URL, so that no
    // log line that shows a URL shows it.
    transfer.setOpt(CURLOPT_USERNAME, user.c_str());
    transfer.setOpt(CURLOPT_PASSWORD, password.c_str());
    transfer.setOpt(CURLOPT_FORBID_REUSE, 1L);
    transfer.setOpt(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    transfer.setOpt(CURLOPT_PROTOCOLS_STR, "ftp");
    if (insecure) {
        transfer.setOpt(CURLOPT_SSL_VERIFYHOST, 0L);
        transfer.setOpt(CURLOPT_SSL_VERIFYPEER, 0L);
    }
    transfer.setOpt(CURLOPT_TIMEOUT, 0L);
    // Archives are large: fewer, larger reads and writes per round of the
    // loop.
    transfer.setOpt(CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    transfer.setOpt(CURLOPT_BUFFERSIZE, 512L * 1024);
    if (keepAlive) {
        transfer.setOpt(CURLOPT_TCP_KEEPIDLE, 120L);
        transfer.setOpt(CURLOPT_TCP_KEEPINTVL, 60L);
#if LIBCURL_VERSION_NUM >= 0x080900
        transfer.setOpt(CURLOPT_TCP_KEEPCNT, 3L);
#endif
        if (watchdog)
            watchdog->stop();
    } else {
        if (!watchdog)
            watchdog.reset(ClientChild::loop->watchTimer(inactivity, [this](int) { watchdogFired(); }, false, false));
        watchdog->set(inactivity);
    }
}

void CurlFtp::startUpload(std::string path, std::function<void(CurlFtp*)> connected)
{
    if (connected)
        connectedCallback = std::move(connected);
    raceRetries = 0;
    begin(Kind::Upload, std::move(path));
}

void CurlFtp::startDownload(std::string path, std::function<void(CurlFtp*)> connected)
{
    if (connected)
        connectedCallback = std::move(connected);
    raceRetries = 0;
    begin(Kind::Download, std::move(path));
}

void CurlFtp::begin(Kind what, std::string path)
{
    abortRequested = false;
    kind = what;
    remotePath = std::move(path);
    std::string u = url(remotePath);
    reset();
    transfer.setOpt(CURLOPT_URL, u.c_str());
    if (kind == Kind::Upload) {
        transfer.setOpt(CURLOPT_UPLOAD, 1L);
        transfer.setWriteCallback([this](char* buf, size_t size, size_t n) {
            endCommandPhase();
            size_t r = dataCallback(this, buf, size, n);
            if (r != CURL_READFUNC_PAUSE) {
                activity();
                moved = moved || (r > 0 && r != CURL_READFUNC_ABORT);
            }
            return r;
        });
        transfer.setOpt(CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_RETRY));
    } else {
        transfer.setOpt(CURLOPT_UPLOAD, 0L);
        transfer.setDataCallback([this](char* buf, size_t size, size_t n) {
            endCommandPhase();
            moved = true;
            size_t r = dataCallback(this, buf, size, n);
            if (r != CURL_WRITEFUNC_PAUSE)
                activity();
            return r;
        });
    }
    transfer.execute();
}

void CurlFtp::unlink(std::string path)
{
    unlinkMulti({std::move(path)});
}

void CurlFtp::unlinkMulti(std::vector<std::string> paths)
{
    abortRequested = false;
    kind = Kind::None;
    connectedCallback = nullptr;
    const std::string& first = paths.at(0);
    size_t slash = first.rfind('/', first.at(0) == '/' && first.size() > 1 ? std::string::npos : std::string::npos);
    std::string dir = slash == std::string::npos ? std::string("/") : first.substr(0, slash + 1);
    std::string u = url(dir);
    reset();
    transfer.setOpt(CURLOPT_URL, u.c_str());
    transfer.setOpt(CURLOPT_UPLOAD, 0L);
    transfer.setDataCallback([this](char*, size_t size, size_t n) {
        endCommandPhase();
        activity();
        return size * n;
    });
    releaseCommands();
    for (const auto& p : paths) {
        // A line break would start a command of its own.
        if (p.find_first_of("\r\n") != std::string::npos)
            throw std::runtime_error("Invalid remote path");
        // Relative to the login directory, as the paths of the URLs are:
        // "/x" in an ftp URL names x in that directory, and so must DELE.
        size_t start = p.find_first_not_of('/');
        commandList = curl_slist_append(commandList, ("DELE " + (start == std::string::npos ? p : p.substr(start))).c_str());
    }
    transfer.setOpt(CURLOPT_QUOTE, commandList);
    transfer.execute();
}

void CurlFtp::pause(cURLpp::pauseBits bits)
{
    transfer.pause(bits);
    pausedBits = bits;
    // A transfer whose last data arrived while it was paused ends only when
    // libcurl runs again: without this nudge nothing wakes it, and a restore
    // of a small archive would wait for good.
    if (bits == cURLpp::PAUSE_NONE)
        cURLpp::evTimerCb(0);
}

} // namespace qvbackup
