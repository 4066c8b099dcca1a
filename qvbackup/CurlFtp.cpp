#include "CurlFtp.h"

#include "ClientChild.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"

#include <stdexcept>

namespace qvbackup {

CurlFtp::CurlFtp(std::string h, int p, std::string u, std::string pw, bool ins, bool ka, DataCb data, ErrorCb error,
                 FinishedCb done)
    : host(std::move(h)), port(p), user(std::move(u)), password(std::move(pw)), insecure(ins), keepAlive(ka),
      finishedCallback(std::move(done)), errorCallback(std::move(error)), dataCallback(std::move(data))
{
}

CurlFtp::~CurlFtp()
{
    watchdog.reset();
    releaseCommands();
}

void CurlFtp::releaseCommands()
{
    if (commandList)
        curl_slist_free_all(commandList);
    commandList = nullptr;
}

int CurlFtp::preReqCb(void* self, char*, char*, int, int)
{
    auto* ftp = static_cast<CurlFtp*>(self);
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

void CurlFtp::reset()
{
    transfer.reset();
    transfer.setCompleteCallback([this] {
        releaseCommands();
        watchdog.reset();
        if (finishedCallback)
            finishedCallback(this);
    });
    transfer.setErrorCallback([this](CURLcode code, const char* text) {
        releaseCommands();
        watchdog.reset();
        if (errorCallback)
            errorCallback(this, code, text);
    });
    if (connectedCallback) {
        transfer.setOpt(CURLOPT_PREREQFUNCTION, &CurlFtp::preReqCb);
        transfer.setOpt(CURLOPT_PREREQDATA, static_cast<void*>(this));
    }
    transfer.setHeaderCallback([](char*, size_t size, size_t n) { return size * n; });
    transfer.setOpt(CURLOPT_USERAGENT, "Quintovale/qvbackup 0.1");
    transfer.setOpt(CURLOPT_TCP_KEEPALIVE, 1L);
    transfer.setOpt(CURLOPT_FTP_SKIP_PASV_IP, 1L);
    transfer.setProgressCallback([this](long, long, long, long) { return abortRequested ? 1 : 0; });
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
    if (keepAlive) {
        transfer.setOpt(CURLOPT_TCP_KEEPIDLE, 120L);
        transfer.setOpt(CURLOPT_TCP_KEEPINTVL, 60L);
#if LIBCURL_VERSION_NUM >= 0x080900
        transfer.setOpt(CURLOPT_TCP_KEEPCNT, 3L);
#endif
        watchdog.reset();
    } else {
        watchdog.reset(ClientChild::loop->watchTimer(
            kInactivity,
            [this](int) {
                time_t now = ::time(nullptr);
                if (lastActivity >= now - static_cast<time_t>(kInactivity) + 1) {
                    watchdog->set(kInactivity);
                    return;
                }
                timedOut = true;
                try {
                    transfer.pause(cURLpp::PAUSE_NONE);
                } catch (const std::exception&) {
                }
            },
            false, true));
    }
}

void CurlFtp::startUpload(std::string path, std::function<void(CurlFtp*)> connected)
{
    abortRequested = false;
    if (connected)
        connectedCallback = std::move(connected);
    std::string u = url(path);
    reset();
    transfer.setOpt(CURLOPT_URL, u.c_str());
    transfer.setOpt(CURLOPT_UPLOAD, 1L);
    transfer.setWriteCallback([this](char* buf, size_t size, size_t n) {
        size_t r = dataCallback(this, buf, size, n);
        if (r != CURL_READFUNC_PAUSE)
            lastActivity = ::time(nullptr);
        return r;
    });
    transfer.setOpt(CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_RETRY));
    transfer.execute();
}

void CurlFtp::startDownload(std::string path, std::function<void(CurlFtp*)> connected)
{
    abortRequested = false;
    if (connected)
        connectedCallback = std::move(connected);
    std::string u = url(path);
    reset();
    transfer.setOpt(CURLOPT_URL, u.c_str());
    transfer.setOpt(CURLOPT_UPLOAD, 0L);
    transfer.setDataCallback([this](char* buf, size_t size, size_t n) { return dataCallback(this, buf, size, n); });
    transfer.execute();
}

void CurlFtp::unlink(std::string path)
{
    unlinkMulti({std::move(path)});
}

void CurlFtp::unlinkMulti(std::vector<std::string> paths)
{
    abortRequested = false;
    connectedCallback = nullptr;
    const std::string& first = paths.at(0);
    size_t slash = first.rfind('/', first.at(0) == '/' && first.size() > 1 ? std::string::npos : std::string::npos);
    std::string dir = slash == std::string::npos ? std::string("/") : first.substr(0, slash + 1);
    std::string u = url(dir);
    reset();
    transfer.setOpt(CURLOPT_URL, u.c_str());
    transfer.setOpt(CURLOPT_UPLOAD, 0L);
    transfer.setDataCallback([](char*, size_t size, size_t n) { return size * n; });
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
    // A transfer whose last data arrived while it was paused ends only when
    // libcurl runs again: without this nudge nothing wakes it, and a restore
    // of a small archive would wait for good.
    if (bits == cURLpp::PAUSE_NONE)
        cURLpp::evTimerCb(0);
}

} // namespace qvbackup
