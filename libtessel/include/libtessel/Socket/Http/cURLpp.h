#pragma once
// One libcurl easy handle, run either synchronously on the calling thread or
// asynchronously on the process's event loop.
//
// All asynchronous transfers of a process share one multi handle, driven by
// the loop's IO and timer watchers (no thread, no polling). Every call into
// the multi handle happens under _multiMtx, and libcurl calls the socket and
// timer callbacks from inside those calls, so they run with it held.
//
// Threading:
// - execute() may be called on any thread; libcurl then runs the transfer on
//   the loop thread.
// - Header, body, write, progress and debug callbacks of an asynchronous
//   transfer run on the loop thread with _multiMtx held: they must not start,
//   reset or destroy transfers (the mutex is not recursive).
// - Complete and error callbacks run on the loop thread with _multiMtx
//   released: they may destroy the object, reset it or start the next
//   transfer.
// - An object whose transfer may still run is destroyed on the loop thread
//   only, outside its own callbacks; the transfer then ends without a
//   callback.
//
// Forks: a multi handle belongs to the process that made it. The supervisor's
// cleanup() before a fork keeps a handle that still carries transfers, so
// that they finish in the supervisor; the child's init() abandons such an
// inherited handle without touching it (releasing it would shut down TLS
// sessions that the supervisor still uses) and starts a fresh one.
//
// Exceptions never cross libcurl's frames: a callback that throws fails its
// transfer. A synchronous execute() rethrows the exception; an asynchronous
// transfer reports it through the error callback with its text.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class EventLoop;
class EventWatcherTimer;

// Simplest receiver of a transfer: the raw header lines and the body.
class cURLresult {
public:
    cURLresult() = default;
    cURLresult(const cURLresult&) = default;
    cURLresult& operator=(const cURLresult&) = default;
    virtual ~cURLresult();

    // Keeps the line without its line end; the empty line that ends a header
    // block is not kept.
    virtual size_t readHeaderLine(char* data, size_t size, size_t count);
    virtual size_t readBody(char* data, size_t size, size_t count);
    virtual const std::list<std::string>& getHeaders() const { return _headers; }
    virtual const std::string& getBody() const { return _body; }

protected:
    std::list<std::string> _headers;
    std::string _body;
};

class cURLpp {
public:
    // How in-memory CA data is to be read.
    enum caStoreType : int {
        CA_STORE_NONE = 0,
        CA_STORE_PEM = 1,
        CA_STORE_DER = 2,
    };

    // libcurl's own pause bits, handed over unchanged.
    enum pauseBits : int {
        PAUSE_NONE = CURLPAUSE_CONT,
        PAUSE_RECV = CURLPAUSE_RECV,
        PAUSE_SEND = CURLPAUSE_SEND,
        PAUSE_ALL = CURLPAUSE_ALL,
    };

    using headerCallback_t = std::function<size_t(char*, size_t, size_t)>;
    using dataCallback_t = std::function<size_t(char*, size_t, size_t)>;
    using completeCallback_t = std::function<void()>;
    using errorCallback_t = std::function<void(CURLcode, const char*)>;
    // (download total, downloaded, upload total, uploaded); non-zero aborts.
    using progressCallback_t = std::function<int(long, long, long, long)>;
    // Fills the buffer with data to send; 0 at the end.
    using writeCallback_t = std::function<size_t(char*, size_t, size_t)>;
    using debugCallback_t = std::function<void(curl_infotype, char*, size_t)>;

    // ---- process-wide set-up

    // Initialises libcurl once per process (flags: 3, CURL_GLOBAL_ALL) and,
    // with a loop, binds the shared multi handle to it. Call it again with the
    // loop in both processes after a fork.
    static void init(EventLoop* loop, int flags);
    // Releases the multi handle and libcurl's global state. A handle that
    // still carries transfers is kept (with libcurl's global state) so that
    // they can finish; it goes with a later cleanup() once they have.
    static void cleanup();

    // Defaults of new and reset objects.
    static bool _dfltSslVerifyPeer;
    static bool _dfltSslVerifyHost;
    static bool _dfltSslVerifyStatus;
    static long _dfltTimeout;

    // Options the class sets itself; setOpt refuses them.
    static const std::vector<CURLoption> _internalOpts;
    static const std::vector<CURLMoption> _internalMultiOpts;

    // ---- per object

    cURLpp();
    virtual ~cURLpp();
    cURLpp(const cURLpp&) = delete;
    cURLpp& operator=(const cURLpp&) = delete;

    virtual size_t readHeaderLine(char* data, size_t size, size_t count);
    virtual size_t readBody(char* data, size_t size, size_t count);
    virtual void setDefaults();
    virtual void addHeader(const std::string& line);
    virtual void reset();
    // Starts the transfer on the event loop; returns at once.
    virtual void execute();
    virtual void setHeaderCallback(headerCallback_t cb);
    virtual void setDataCallback(dataCallback_t cb);
    virtual void setCompleteCallback(completeCallback_t cb);
    virtual void setErrorCallback(errorCallback_t cb);
    virtual void setProgressCallback(progressCallback_t cb);
    virtual void setWriteCallback(writeCallback_t cb);
    virtual void setDebugCallback(debugCallback_t cb);

    // Blocking transfer on the calling thread into result; returns result.
    // No complete or error callback runs.
    cURLresult* execute(cURLresult* result);

    template <typename T>
    void setOpt(CURLoption option, T value)
    {
        checkOpt(option);
        throwIfFailed(curl_easy_setopt(_curl, option, value), "Curl Easy setopt failed: %s");
    }

    void sslVerifyPeer(bool on);
    void sslVerifyHost(bool on);
    void sslVerifyStatus(bool on);
    void enableDebugLog(FILE* file);

    // The CA path (file or directory) and the in-memory CA data exclude each
    // other. The data is not copied: it must outlive every transfer that
    // uses it.
    void setCaStore(const std::string& path);
    void setCaStore(const unsigned char* data, size_t length, caStoreType type);

    void pause(pauseBits bits);
    bool finished() const { return _finished; }
    const char* getError() const { return _errorBuffer; }

    // End of an asynchronous transfer: runs the complete callback for code 0,
    // the error callback otherwise. The callback may destroy this object.
    void completed(CURLcode code);

    // ---- libcurl and loop callbacks (static trampolines)
    static void checkMultiInfo();
    static void evTimerCb(int revents);
    static void evSocketCb(int fd, int revents);
    static int curlCb_multiSockCb(CURL* easy, curl_socket_t socket, int what, void* userp, void* socketp) noexcept;
    static int curlCb_multiTimerCb(CURLM* multi, long timeoutMs, void* userp) noexcept;
    static size_t curlCb_readHeaderLine(char* data, size_t size, size_t count, void* object) noexcept;
    static size_t curlCb_readBody(char* data, size_t size, size_t count, void* object) noexcept;
    static size_t curlCb_writeCb(char* buffer, size_t size, size_t count, void* object) noexcept;
    static int curlCb_progressCb(void* object, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                                 curl_off_t ulnow) noexcept;
    static int curlCb_debugCb(CURL* handle, curl_infotype type, char* data, size_t size, void* object) noexcept;
    static CURLcode curlCb_sslCtx(CURL* curl, void* sslContext, void* object) noexcept;

protected:
    // Error buffer, private pointer and CA options, plus the header and body
    // trampolines when asked for.
    void setGenericExecuteOpts(bool headers, bool body);
    void setSSLCaOpts();
    // Hands the easy handle to the multi handle (any thread).
    void startAsync();
    void freeHeaderList();
    void forgetResult() { _result = nullptr; }
    void forgetCaData();

    static void throwIfFailed(CURLcode code, const char* format);
    static void checkOpt(CURLoption option);

    CURL* _curl = nullptr;
    char _errorBuffer[CURL_ERROR_SIZE] = {};
    cURLresult* _result = nullptr;
    bool _finished = false;
    struct curl_slist* _headerList = nullptr;
    const unsigned char* _caData = nullptr;
    size_t _caDataLength = 0;
    std::string _caPath;
    caStoreType _caStoreType = CA_STORE_NONE;
    headerCallback_t _headerCb;
    dataCallback_t _dataCb;
    completeCallback_t _completeCb;
    errorCallback_t _errorCb;
    progressCallback_t _progressCb;
    writeCallback_t _writeCb;
    debugCallback_t _debugCb;

    static std::mutex _multiMtx;

private:
    // First failure of a callback during the running transfer; it fails the
    // transfer and is reported in place of libcurl's own text.
    void keepCallbackFailure(std::exception_ptr e);
    void takeOverCallbackFailure();

    std::exception_ptr _callbackFailure;
    // The easy handle is set to keep its connections and TLS sessions to
    // itself (in-memory CA store).
    bool _isolatedTls = false;
    // Set in a forked child for the copy of a transfer that ran in the
    // parent's multi handle: its libcurl state is left alone for good.
    bool _orphaned = false;

    static bool _curlGlobalInitialized;
    static CURLM* _cmulti;
    static EventWatcherTimer* _cmultiTimer;
    static EventLoop* _loop;
    static int _runningRequests;
    // Bookkeeping beyond libcurl's own: which process made the multi handle,
    // which loop generation its watchers belong to, and which objects are in
    // it now.
    static int _cmultiPid;
    static uint64_t _cmultiTimerGeneration;
    static std::set<cURLpp*> _inFlight;
    // Finished transfers whose completion runs now (out of _inFlight, the
    // lock let go): their owners still call libcurl, and may end there.
    static unsigned _completing;
    // True while a binding to another loop is given up: the socket watchers
    // libcurl lets go of then belong to that loop, which deletes them itself
    // at its end (and may have done so already), so they are forgotten.
    static bool _forgettingWatchers;

    static void releaseMulti(std::unique_lock<std::mutex>& lock, CURLcode reportAs, const char* reason);
    static void armTimer(long timeoutMs);

public:
    // The thread whose loop runs the transfers and ends them.
    static bool onLoopThread();
};
