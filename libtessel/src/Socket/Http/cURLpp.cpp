#include "libtessel/Socket/Http/cURLpp.h"

#include "libtessel/Socket/Daemon.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------- class state

bool cURLpp::_dfltSslVerifyPeer = true;
bool cURLpp::_dfltSslVerifyHost = true;
bool cURLpp::_dfltSslVerifyStatus = false;
long cURLpp::_dfltTimeout = 60;

const std::vector<CURLoption> cURLpp::_internalOpts = {
    CURLOPT_HEADERFUNCTION, CURLOPT_HEADERDATA,    CURLOPT_WRITEFUNCTION,     CURLOPT_WRITEDATA,
    CURLOPT_READFUNCTION,   CURLOPT_READDATA,      CURLOPT_ERRORBUFFER,       CURLOPT_PRIVATE,
    CURLOPT_XFERINFOFUNCTION, CURLOPT_XFERINFODATA, CURLOPT_NOPROGRESS,       CURLOPT_VERBOSE,
    CURLOPT_STDERR,         CURLOPT_HTTPHEADER,    CURLOPT_CAINFO,            CURLOPT_CAPATH,
    CURLOPT_SSLCERTTYPE,    CURLOPT_SSL_CTX_FUNCTION, CURLOPT_SSL_CTX_DATA,   CURLOPT_DEBUGFUNCTION,
    CURLOPT_DEBUGDATA,
};

const std::vector<CURLMoption> cURLpp::_internalMultiOpts = {
    CURLMOPT_SOCKETFUNCTION,
    CURLMOPT_TIMERFUNCTION,
};

std::mutex cURLpp::_multiMtx;
bool cURLpp::_curlGlobalInitialized = false;
CURLM* cURLpp::_cmulti = nullptr;
EventWatcherTimer* cURLpp::_cmultiTimer = nullptr;
EventLoop* cURLpp::_loop = nullptr;
int cURLpp::_runningRequests = 0;
int cURLpp::_cmultiPid = 0;
uint64_t cURLpp::_cmultiTimerGeneration = 0;
std::set<cURLpp*> cURLpp::_inFlight;
unsigned cURLpp::_completing = 0;
bool cURLpp::_forgettingWatchers = false;

namespace {

std::string curlText(const char* format, CURLcode code)
{
    return StringUtil::sprintf(format, curl_easy_strerror(code));
}

std::string multiText(const char* format, CURLMcode code)
{
    return StringUtil::sprintf(format, curl_multi_strerror(code));
}

// What a data trampoline returns to make libcurl fail the transfer: any
// value other than the byte count it was offered.
size_t failingSize(size_t offered)
{
    return offered == 0 ? 1 : 0;
}

} // namespace

bool cURLpp::onLoopThread()
{
    return pthread_equal(pthread_self(), Daemon::_mainThreadId) != 0;
}

void cURLpp::init(EventLoop* loop, int flags)
{
    if (!_curlGlobalInitialized) {
        CURLcode rc = curl_global_init(flags);
        if (rc != CURLE_OK)
            throw std::runtime_error(curlText("curl_global_init() failed: %s", rc));
        _curlGlobalInitialized = true;
    }
    if (!loop) {
        std::lock_guard<std::mutex> lk(_multiMtx);
        _cmultiTimer = nullptr;
        _loop = nullptr;
        return;
    }

    std::vector<cURLpp*> abandoned;
    std::unique_lock<std::mutex> lk(_multiMtx);
    // Same loop object (not one made anew at a freed address) and not forked
    // since: its watchers are still those we made.
    const bool sameBinding = loop == _loop && _cmultiTimer && _cmultiTimerGeneration == loop->generation();
    if (_cmulti && _cmultiPid != getpid()) {
        // Inherited from the parent: the parent still drives these transfers
        // and their connections. Releasing anything here would end its TLS
        // sessions from this side, so the handle is left to leak.
        for (cURLpp* obj : _inFlight)
            obj->_orphaned = true;
        _inFlight.clear();
        _cmulti = nullptr;
    } else if (_cmulti && !sameBinding) {
        abandoned.assign(_inFlight.begin(), _inFlight.end());
        _forgettingWatchers = true;
        for (cURLpp* obj : abandoned)
            curl_multi_remove_handle(_cmulti, obj->_curl);
        _inFlight.clear();
        curl_multi_cleanup(_cmulti);
        _forgettingWatchers = false;
        _cmulti = nullptr;
    }
    if (!_cmulti) {
        _cmulti = curl_multi_init();
        if (!_cmulti)
            throw std::runtime_error("Curl Multi failed to initialize");
        CURLMcode mrc = curl_multi_setopt(_cmulti, CURLMOPT_SOCKETFUNCTION, &cURLpp::curlCb_multiSockCb);
        if (mrc == CURLM_OK)
            mrc = curl_multi_setopt(_cmulti, CURLMOPT_TIMERFUNCTION, &cURLpp::curlCb_multiTimerCb);
        if (mrc != CURLM_OK) {
            curl_multi_cleanup(_cmulti);
            _cmulti = nullptr;
            throw std::runtime_error(multiText("Curl Multi failed setopt socket/timer cb: %s", mrc));
        }
        _cmultiPid = getpid();
    }
    if (!sameBinding) {
        // A timer of another loop is forgotten, not deleted: that loop may be
        // gone already, and a live one deletes its leftovers at its end.
        _cmultiTimer = loop->watchTimer(0., [](int revents) { evTimerCb(revents); }, false, true);
        _cmultiTimerGeneration = loop->generation();
    }
    _loop = loop;
    lk.unlock();

    for (cURLpp* obj : abandoned) {
        snprintf(obj->_errorBuffer, sizeof(obj->_errorBuffer), "%s",
                 "Transfer abandoned: libcurl was bound to another event loop");
        obj->completed(CURLE_ABORTED_BY_CALLBACK);
    }
}

void cURLpp::cleanup()
{
    {
        std::lock_guard<std::mutex> lk(_multiMtx);
        if (_cmulti) {
            if (_cmultiPid != getpid()) {
                for (cURLpp* obj : _inFlight)
                    obj->_orphaned = true;
                _inFlight.clear();
                _cmulti = nullptr;
            } else if (!_inFlight.empty() || _completing != 0) {
                // The supervisor calls this before every fork; a crash report
                // in flight must still reach its server and its sender must
                // hear how it went. A transfer that just finished is still
                // in libcurl's hands on the loop thread (its completion reads
                // the handle and frees it): cleaning up under it crashed.
                return;
            } else {
                curl_multi_cleanup(_cmulti);
                _cmulti = nullptr;
            }
        }
        // The timer stays with its loop: the next init() with that loop
        // takes it up again instead of leaving one more watcher behind.
    }
    if (_curlGlobalInitialized) {
        curl_global_cleanup();
        _curlGlobalInitialized = false;
    }
}

// ---------------------------------------------------------------- object

cURLpp::cURLpp()
{
    _curl = curl_easy_init();
    if (!_curl)
        throw std::runtime_error("Failed to initialize curl!");
    try {
        cURLpp::setDefaults();
    } catch (...) {
        curl_easy_cleanup(_curl);
        throw;
    }
}

cURLpp::~cURLpp()
{
    if (_curl && !_orphaned) {
        std::lock_guard<std::mutex> lk(_multiMtx);
        if (_cmulti && _inFlight.erase(this))
            curl_multi_remove_handle(_cmulti, _curl);
        curl_easy_cleanup(_curl);
    }
    _curl = nullptr;
    freeHeaderList();
}

void cURLpp::checkOpt(CURLoption option)
{
    if (std::find(_internalOpts.begin(), _internalOpts.end(), option) != _internalOpts.end())
        throw std::runtime_error("This curl opt is used internally!");
}

void cURLpp::throwIfFailed(CURLcode code, const char* format)
{
    if (code != CURLE_OK)
        throw std::runtime_error(curlText(format, code));
}

void cURLpp::setDefaults()
{
    setOpt(CURLOPT_SSL_VERIFYPEER, _dfltSslVerifyPeer ? 1L : 0L);
    setOpt(CURLOPT_SSL_VERIFYHOST, _dfltSslVerifyHost ? 2L : 0L);
    setOpt(CURLOPT_SSL_VERIFYSTATUS, _dfltSslVerifyStatus ? 1L : 0L);
    setOpt(CURLOPT_TIMEOUT, _dfltTimeout);
}

void cURLpp::sslVerifyPeer(bool on)
{
    setOpt(CURLOPT_SSL_VERIFYPEER, on ? 1L : 0L);
}

void cURLpp::sslVerifyHost(bool on)
{
    setOpt(CURLOPT_SSL_VERIFYHOST, on ? 2L : 0L);
}

void cURLpp::sslVerifyStatus(bool on)
{
    setOpt(CURLOPT_SSL_VERIFYSTATUS, on ? 1L : 0L);
}

void cURLpp::enableDebugLog(FILE* file)
{
    const char* fmt = "Curl Easy: setopt failed debug log: %s";
    throwIfFailed(curl_easy_setopt(_curl, CURLOPT_VERBOSE, file ? 1L : 0L), fmt);
    throwIfFailed(curl_easy_setopt(_curl, CURLOPT_STDERR, file), fmt);
}

void cURLpp::addHeader(const std::string& line)
{
    struct curl_slist* list = curl_slist_append(_headerList, line.c_str());
    if (!list)
        throw std::runtime_error("Failed to add header!");
    _headerList = list;
}

void cURLpp::freeHeaderList()
{
    curl_slist_free_all(_headerList);
    _headerList = nullptr;
}

void cURLpp::setCaStore(const std::string& path)
{
    _caPath = path;
    forgetCaData();
}

void cURLpp::setCaStore(const unsigned char* data, size_t length, caStoreType type)
{
    _caData = data;
    _caDataLength = length;
    _caStoreType = type;
    _caPath.clear();
}

void cURLpp::forgetCaData()
{
    _caData = nullptr;
    _caDataLength = 0;
    _caStoreType = CA_STORE_NONE;
}

void cURLpp::setHeaderCallback(headerCallback_t cb)
{
    _headerCb = std::move(cb);
}

void cURLpp::setDataCallback(dataCallback_t cb)
{
    _dataCb = std::move(cb);
}

void cURLpp::setCompleteCallback(completeCallback_t cb)
{
    _completeCb = std::move(cb);
}

void cURLpp::setErrorCallback(errorCallback_t cb)
{
    _errorCb = std::move(cb);
}

void cURLpp::setProgressCallback(progressCallback_t cb)
{
    _progressCb = std::move(cb);
    const char* fmt = "Curl Easy setopt failed process cb: %s";
    throwIfFailed(curl_easy_setopt(_curl, CURLOPT_NOPROGRESS, 0L), fmt);
    throwIfFailed(curl_easy_setopt(_curl, CURLOPT_XFERINFOFUNCTION, &cURLpp::curlCb_progressCb), fmt);
    throwIfFailed(curl_easy_setopt(_curl, CURLOPT_XFERINFODATA, this), fmt);
}

void cURLpp::setWriteCallback(writeCallback_t cb)
{
    _writeCb = std::move(cb);
    const char* fmt = "Curl easy setopt failed write cb: %s";
    throwIfFailed(curl_easy_setopt(_curl, CURLOPT_READFUNCTION, &cURLpp::curlCb_writeCb), fmt);
    throwIfFailed(curl_easy_setopt(_curl, CURLOPT_READDATA, this), fmt);
}

void cURLpp::setDebugCallback(debugCallback_t cb)
{
    _debugCb = std::move(cb);
    if (!_debugCb)
        return;
    const char* fmt = "Curl Easy setopt failed debug cb: %s";
    throwIfFailed(curl_easy_setopt(_curl, CURLOPT_DEBUGFUNCTION, &cURLpp::curlCb_debugCb), fmt);
    throwIfFailed(curl_easy_setopt(_curl, CURLOPT_VERBOSE, 1L), fmt);
    throwIfFailed(curl_easy_setopt(_curl, CURLOPT_DEBUGDATA, this), fmt);
}

void cURLpp::reset()
{
    if (!_curl)
        return;
    curl_easy_reset(_curl);
    _isolatedTls = false;
    setDefaults();
}

void cURLpp::pause(pauseBits bits)
{
    throwIfFailed(curl_easy_pause(_curl, bits), "Curl easy pause error: %s");
}

void cURLpp::setGenericExecuteOpts(bool headers, bool body)
{
    const char* fmt = "Curl Easy: setopt failed generic Opts: %s";
    if (headers) {
        throwIfFailed(curl_easy_setopt(_curl, CURLOPT_HEADERFUNCTION, &cURLpp::curlCb_readHeaderLine), fmt);
        throwIfFailed(curl_easy_setopt(_curl, CURLOPT_HEADERDATA, this), fmt);
    }
    if (body) {
        throwIfFailed(curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, &cURLpp::curlCb_readBody), fmt);
        throwIfFailed(curl_easy_setopt(_curl, CURLOPT_WRITEDATA, this), fmt);
    }
    throwIfFailed(curl_easy_setopt(_curl, CURLOPT_PRIVATE, this), fmt);
    throwIfFailed(curl_easy_setopt(_curl, CURLOPT_ERRORBUFFER, _errorBuffer), fmt);
    // libcurl's own upload source is the process's standard input: a POST
    // without a body, or a reset() that dropped the write callback, would
    // send whatever a daemon's stdin holds, or block on it.
    throwIfFailed(curl_easy_setopt(_curl, CURLOPT_READFUNCTION, &cURLpp::curlCb_writeCb), fmt);
    throwIfFailed(curl_easy_setopt(_curl, CURLOPT_READDATA, this), fmt);
    if (_headerList)
        throwIfFailed(curl_easy_setopt(_curl, CURLOPT_HTTPHEADER, _headerList), fmt);
    setSSLCaOpts();
}

void cURLpp::setSSLCaOpts()
{
    const char* fmt = "Curl Easy: setopt failed to set ca opts: %s";
    const bool inMemory = _caPath.empty() && _caStoreType != CA_STORE_NONE;
    if (inMemory && !_caData)
        throw std::runtime_error("Invalid state found caSore type known but no ca data available!");
    // libcurl matches connections, TLS sessions and its cached certificate
    // store by CA file and path, which an in-memory store leaves empty: a
    // connection or session verified against another store would be taken
    // without a new check, and the certificates added below would land in a
    // store shared with every later transfer. Such transfers get all three
    // of their own.
    if (inMemory || _isolatedTls) {
        throwIfFailed(curl_easy_setopt(_curl, CURLOPT_FRESH_CONNECT, inMemory ? 1L : 0L), fmt);
        throwIfFailed(curl_easy_setopt(_curl, CURLOPT_FORBID_REUSE, inMemory ? 1L : 0L), fmt);
        throwIfFailed(curl_easy_setopt(_curl, CURLOPT_SSL_SESSIONID_CACHE, inMemory ? 0L : 1L), fmt);
#if LIBCURL_VERSION_NUM >= 0x075700
        throwIfFailed(curl_easy_setopt(_curl, CURLOPT_CA_CACHE_TIMEOUT, inMemory ? 0L : 86400L), fmt);
#endif
        _isolatedTls = inMemory;
    }
    if (!_caPath.empty()) {
        struct stat st {};
        if (stat(_caPath.c_str(), &st) != 0)
            throw std::runtime_error(
                StringUtil::sprintf("Failed to stat file '%s': %s'", _caPath.c_str(), strerror(errno)));
        if (S_ISDIR(st.st_mode))
            throwIfFailed(curl_easy_setopt(_curl, CURLOPT_CAPATH, _caPath.c_str()), fmt);
        else
            throwIfFailed(curl_easy_setopt(_curl, CURLOPT_CAINFO, _caPath.c_str()), fmt);
        // An in-memory store of an earlier request must not answer for this
        // one: its callback would refuse the handshake.
        throwIfFailed(curl_easy_setopt(_curl, CURLOPT_SSL_CTX_FUNCTION, nullptr), fmt);
    } else if (inMemory) {
        throwIfFailed(curl_easy_setopt(_curl, CURLOPT_CAINFO, nullptr), fmt);
        throwIfFailed(curl_easy_setopt(_curl, CURLOPT_CAPATH, nullptr), fmt);
        throwIfFailed(curl_easy_setopt(_curl, CURLOPT_SSL_CTX_FUNCTION, &cURLpp::curlCb_sslCtx), fmt);
        throwIfFailed(curl_easy_setopt(_curl, CURLOPT_SSL_CTX_DATA, this), fmt);
    } else {
        throwIfFailed(curl_easy_setopt(_curl, CURLOPT_SSL_CTX_FUNCTION, nullptr), fmt);
    }
}

void cURLpp::execute()
{
    {
        std::lock_guard<std::mutex> lk(_multiMtx);
        if (!_cmulti)
            throw std::runtime_error("cURLpp::execute() called without event loop initialization");
    }
    setGenericExecuteOpts(true, true);
    startAsync();
}

void cURLpp::startAsync()
{
    _callbackFailure = nullptr;
    _errorBuffer[0] = '\0';
    std::lock_guard<std::mutex> lk(_multiMtx);
    if (!_cmulti)
        throw std::runtime_error("cURLpp::execute() called without event loop initialization");
    // libcurl may call the timer callback in here, on this thread.
    CURLMcode rc = curl_multi_add_handle(_cmulti, _curl);
    if (rc != CURLM_OK)
        throw std::runtime_error(multiText("Curl Multi add handle failed: %s", rc));
    _inFlight.insert(this);
}

cURLresult* cURLpp::execute(cURLresult* result)
{
    _result = result;
    setGenericExecuteOpts(true, true);
    _callbackFailure = nullptr;
    _errorBuffer[0] = '\0';
    CURLcode rc = curl_easy_perform(_curl);
    if (_callbackFailure) {
        std::exception_ptr e = std::move(_callbackFailure);
        _callbackFailure = nullptr;
        std::rethrow_exception(e);
    }
    throwIfFailed(rc, "Curl easy perform failed: %s");
    return result;
}

size_t cURLpp::readHeaderLine(char* data, size_t size, size_t count)
{
    if (_headerCb)
        return _headerCb(data, size, count);
    if (_result)
        return _result->readHeaderLine(data, size, count);
    throw std::runtime_error("Please specify a result pointer on execution or a header callback!");
}

size_t cURLpp::readBody(char* data, size_t size, size_t count)
{
    if (_dataCb)
        return _dataCb(data, size, count);
    if (_result)
        return _result->readBody(data, size, count);
    return size * count;
}

void cURLpp::keepCallbackFailure(std::exception_ptr e)
{
    if (!_callbackFailure)
        _callbackFailure = std::move(e);
}

void cURLpp::takeOverCallbackFailure()
{
    if (!_callbackFailure)
        return;
    std::exception_ptr e = std::move(_callbackFailure);
    _callbackFailure = nullptr;
    std::string text;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        text = ex.what();
    } catch (...) {
        text = "unknown exception in transfer callback";
    }
    snprintf(_errorBuffer, sizeof(_errorBuffer), "%s", text.c_str());
}

void cURLpp::completed(CURLcode code)
{
    _finished = true;
    takeOverCallbackFailure();
    // libcurl leaves the buffer empty for some failures (a refused login);
    // a failure without any text helps nobody.
    if (code != CURLE_OK && _errorBuffer[0] == '\0')
        snprintf(_errorBuffer, sizeof(_errorBuffer), "%s", curl_easy_strerror(code));
    // Copies: the callback may reset or destroy this object, which would
    // free the function object that is running.
    if (code == CURLE_OK) {
        if (_completeCb) {
            completeCallback_t cb = _completeCb;
            cb();
        }
    } else if (_errorCb) {
        errorCallback_t cb = _errorCb;
        std::string text = _errorBuffer;
        cb(code, text.c_str());
    }
}

// ---------------------------------------------------------------- multi driving

void cURLpp::checkMultiInfo()
{
    std::exception_ptr firstFailure;
    std::unique_lock<std::mutex> lk(_multiMtx);
    while (_cmulti) {
        int left = 0;
        CURLMsg* msg = curl_multi_info_read(_cmulti, &left);
        if (!msg)
            break;
        if (msg->msg != CURLMSG_DONE)
            continue;
        // Every finished transfer is reported, whatever its code: libcurl
        // is done with it, so one held back here would leave its owner
        // waiting for good.
        // The message dies with the removal below.
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        char* priv = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
        auto* obj = reinterpret_cast<cURLpp*>(priv);
        curl_multi_remove_handle(_cmulti, easy);
        _inFlight.erase(obj);
        if (!obj)
            continue;
        ++_completing;
        lk.unlock();
        // Each completion on its own: one failing callback must not keep the
        // others' transfers from being reported.
        try {
            obj->completed(code);
        } catch (...) {
            if (!firstFailure)
                firstFailure = std::current_exception();
        }
        lk.lock();
        --_completing;
    }
    lk.unlock();
    if (firstFailure)
        std::rethrow_exception(firstFailure);
}

void cURLpp::evTimerCb(int)
{
    {
        std::lock_guard<std::mutex> lk(_multiMtx);
        if (!_cmulti)
            return;
        CURLMcode rc = curl_multi_socket_action(_cmulti, CURL_SOCKET_TIMEOUT, 0, &_runningRequests);
        if (rc != CURLM_OK)
            throw std::runtime_error(multiText("Curl Multi socket action (timer) failed: %s", rc));
    }
    checkMultiInfo();
}

void cURLpp::evSocketCb(int fd, int revents)
{
    {
        std::lock_guard<std::mutex> lk(_multiMtx);
        if (!_cmulti)
            return;
        int action = 0;
        if (revents & EV_READ)
            action |= CURL_CSELECT_IN;
        if (revents & EV_WRITE)
            action |= CURL_CSELECT_OUT;
        CURLMcode rc = curl_multi_socket_action(_cmulti, fd, action, &_runningRequests);
        if (rc != CURLM_OK)
            throw std::runtime_error(multiText("Curl Multi socket action (socket) failed: %s", rc));
    }
    checkMultiInfo();
}

int cURLpp::curlCb_multiSockCb(CURL*, curl_socket_t socket, int what, void*, void* socketp) noexcept
{
    try {
        auto* watcher = static_cast<EventWatcherIO*>(socketp);
        if (what == CURL_POLL_REMOVE) {
            if (!_forgettingWatchers)
                delete watcher;
            curl_multi_assign(_cmulti, socket, nullptr);
        } else {
            if (!_loop)
                throw std::runtime_error("libcurl is not bound to an event loop");
            // libcurl's CURL_POLL_IN/OUT are the loop's read/write bits.
            const int events = what & (EV_READ | EV_WRITE);
            if (watcher) {
                watcher->stop();
                if (events) {
                    watcher->set(events);
                    watcher->start();
                }
            } else if (events) {
                watcher = _loop->watchIO(socket, events, [socket](int revents) { evSocketCb(socket, revents); });
                curl_multi_assign(_cmulti, socket, watcher);
                watcher->start();
            }
        }
        if (_loop && !onLoopThread())
            _loop->wakeup();
    } catch (const std::exception& e) {
        Log::log(Log::ERR, 0, nullptr, 0, e.what());
        return 1;
    } catch (...) {
        Log::log(Log::ERR, 0, nullptr, 0, "unknown exception in libcurl socket callback");
        return 1;
    }
    return 0;
}

void cURLpp::armTimer(long timeoutMs)
{
    if (!_loop)
        return;
    // A fork wipes the loop's watchers: the timer we remember is gone then.
    if (!_cmultiTimer || _cmultiTimerGeneration != _loop->generation()) {
        _cmultiTimer = _loop->watchTimer(0., [](int revents) { evTimerCb(revents); }, false, false);
        _cmultiTimerGeneration = _loop->generation();
    }
    _cmultiTimer->stop();
    if (timeoutMs >= 0) {
        _cmultiTimer->set(static_cast<double>(timeoutMs) / 1000.0);
        _cmultiTimer->start();
    }
}

int cURLpp::curlCb_multiTimerCb(CURLM*, long timeoutMs, void*) noexcept
{
    // While a binding is given up its loop may be gone: no timer of it is
    // armed, and nothing wakes it.
    if (_forgettingWatchers)
        return 0;
    try {
        armTimer(timeoutMs);
        if (_loop && !onLoopThread())
            _loop->wakeup();
    } catch (const std::exception& e) {
        Log::log(Log::ERR, 0, nullptr, 0, e.what());
        return -1;
    } catch (...) {
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- easy trampolines

size_t cURLpp::curlCb_readHeaderLine(char* data, size_t size, size_t count, void* object) noexcept
{
    auto* self = static_cast<cURLpp*>(object);
    try {
        return self->readHeaderLine(data, size, count);
    } catch (...) {
        self->keepCallbackFailure(std::current_exception());
        return failingSize(size * count);
    }
}

size_t cURLpp::curlCb_readBody(char* data, size_t size, size_t count, void* object) noexcept
{
    auto* self = static_cast<cURLpp*>(object);
    try {
        return self->readBody(data, size, count);
    } catch (...) {
        self->keepCallbackFailure(std::current_exception());
        return failingSize(size * count);
    }
}

size_t cURLpp::curlCb_writeCb(char* buffer, size_t size, size_t count, void* object) noexcept
{
    auto* self = static_cast<cURLpp*>(object);
    try {
        // Without a source the upload is empty.
        if (!self->_writeCb)
            return 0;
        return self->_writeCb(buffer, size, count);
    } catch (...) {
        self->keepCallbackFailure(std::current_exception());
        return CURL_READFUNC_ABORT;
    }
}

int cURLpp::curlCb_progressCb(void* object, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                              curl_off_t ulnow) noexcept
{
    auto* self = static_cast<cURLpp*>(object);
    try {
        if (!self->_progressCb)
            return 0;
        return self->_progressCb(static_cast<long>(dltotal), static_cast<long>(dlnow), static_cast<long>(ultotal),
                                 static_cast<long>(ulnow));
    } catch (...) {
        self->keepCallbackFailure(std::current_exception());
        return 1;
    }
}

int cURLpp::curlCb_debugCb(CURL*, curl_infotype type, char* data, size_t size, void* object) noexcept
{
    auto* self = static_cast<cURLpp*>(object);
    try {
        if (self->_debugCb)
            self->_debugCb(type, data, size);
    } catch (const std::exception& e) {
        // A trace that cannot be recorded is no reason to fail the transfer.
        Log::logf(Log::ERR, 0, nullptr, 0, "Exception in libcurl debug callback: %s", e.what());
    } catch (...) {
        Log::log(Log::ERR, 0, nullptr, 0, "Unknown exception in libcurl debug callback");
    }
    return 0;
}

CURLcode cURLpp::curlCb_sslCtx(CURL*, void* sslContext, void* object) noexcept
{
    auto* self = static_cast<cURLpp*>(object);
    auto* ctx = static_cast<SSL_CTX*>(sslContext);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!store)
        return CURLE_ABORTED_BY_CALLBACK;

    if (self->_caStoreType == CA_STORE_PEM) {
        if (self->_caDataLength > static_cast<size_t>(INT32_MAX))
            return CURLE_ABORTED_BY_CALLBACK;
        BIO* bio = BIO_new_mem_buf(self->_caData, static_cast<int>(self->_caDataLength));
        if (!bio)
            return CURLE_ABORTED_BY_CALLBACK;
        STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!infos)
            return CURLE_ABORTED_BY_CALLBACK;
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
            X509_INFO* info = sk_X509_INFO_value(infos, i);
            if (info->x509)
                X509_STORE_add_cert(store, info->x509);
            if (info->crl)
                X509_STORE_add_crl(store, info->crl);
        }
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
        return CURLE_OK;
    }

    if (self->_caStoreType == CA_STORE_DER) {
        const unsigned char* p = self->_caData;
        const unsigned char* end = p + self->_caDataLength;
        while (p < end) {
            X509* cert = d2i_X509(nullptr, &p, static_cast<long>(end - p));
            if (!cert) {
                char buf[256];
                ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
                Log::logf(Log::ERR, 3, nullptr, 0, "Error at d2i_X509: %s", buf);
                return CURLE_ABORTED_BY_CALLBACK;
            }
            X509_STORE_add_cert(store, cert);
            X509_free(cert);
        }
        return CURLE_OK;
    }
    return CURLE_ABORTED_BY_CALLBACK;
}
