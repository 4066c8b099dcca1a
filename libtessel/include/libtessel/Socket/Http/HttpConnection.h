#pragma once
// The server side of one accepted HTTP/1.x socket: reads requests one at a
// time, enforces the head and body limits and the read time-outs, hands each
// request to the router's two callbacks, sends answers and decides after each
// request whether the connection stays open for the next one.
//
// Threads: reading, the time-outs, the clean-up after a request and
// destruction run on the loop thread; so do the static settings (before the
// server listens) and the per-connection settings (right after
// construction). send(), sendRaw(), finish(), continueRead(),
// setBuffEmptyCb() and runHandler() may run on a job-queue worker: whatever
// they need of the socket's own state is done on the loop thread, through
// the manager's callback spool.

#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/PeerInfoInterface.h"
#include "libtessel/Socket/TimeoutManager.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class EventLoop;
class HttpRequest;
class HttpResponse;
class LogFd;

class HttpConnection : public Connection, public TimeoutInterface, public PeerInfoInterface {
public:
    enum ReadState : uint8_t {
        RequestLine = 0,
        Headers = 1,
        Body = 2,
        Complete = 3,
    };

    using RouterCb = std::function<Http::RouterStatus(HttpRequest&)>;
    using Handler = std::function<void(HttpRequest&)>;
    using JsonHandler = std::function<void(HttpRequest&, nlohmann::json&)>;

    // The access log is not owned and may be null.
    HttpConnection(ConnectionManager* manager, Socket&& socket, LogFd* accessLog);
    ~HttpConnection() override;

    size_t ioRead(const uint8_t* data, size_t len, bool bufferFull) override;
    void socketClosedHandler() override;
    void abort() override {}
    int send(const SerializableInterface& data) override;
    int sendRaw(ChunkQueue& queue) override;
    // send() for an answer: a small one is written from where its bytes lie,
    // without a queue (HttpResponse::lend).
    int sendAnswer(const HttpResponse& response);
    void timeoutHandler() override;

    // The socket's view, without proxy handling.
    const std::string& getPeerAddr() const override;
    const std::string& getPeerPort() const override;
    int32_t getPeerPid() const override;
    int32_t getPeerUid() const override;
    int32_t getPeerGid() const override;
    const std::string& getServerAddr() const override;
    const std::string& getServerPort() const override;

    // Runs one request's handlers and turns whatever they throw into an
    // error answer; finishes the request when it is done or aborted. Throws
    // only for a request without an HTTP connection.
    static void runHandler(HttpRequest& request, const Handler& handler, const JsonHandler& jsonHandler,
                           const Handler& preflightHandler);
    // Runs a handler's body again while the database gives its transaction
    // up and the run left nothing behind (see the .cpp); then rethrows.
    static void runAgainOnConflict(HttpRequest& request, const std::function<void()>& run);
    // Any thread, after the request's last answer: writes the access-log line
    // and has the loop thread clean up.
    void finish(HttpRequest& request);

    // name=value pairs separated by "&", both URL-decoded; a later name
    // replaces an earlier one, empty names included.
    template <typename Iterator>
    static void parseUrlVars(Iterator begin, Iterator end, std::map<std::string, std::string>& vars)
    {
        for (;;) {
            Iterator amp = std::find(begin, end, '&');
            Iterator eq = std::find(begin, amp, '=');
            std::string name(begin, eq);
            std::string value = eq == amp ? std::string() : std::string(std::next(eq), amp);
            vars[StringUtil::urlDecode(name)] = StringUtil::urlDecode(value);
            if (amp == end)
                break;
            begin = std::next(amp);
        }
    }

    // Static settings, on the loop thread before the first connection.
    static void init(EventLoop& loop);
    // 0 switches the per-address limit off.
    static void setMaxConnectionsPerIp(uint16_t max) { _maxConnectionsPerIp = max; }
    static void setCanonicalHost(std::string host) { _canonicalHost = std::move(host); }
    static void setCanonicalRedirect(std::string url) { _canonicalRedirect = std::move(url); }
    static void setProxyUrl(std::string url) { _proxyUrl = std::move(url); }
    static std::string& getProxyUrl() { return _proxyUrl; }
    static void setProxyIpHeader(std::string name);
    // A comma-separated list of proxy addresses, compared with the socket's
    // peer address as text.
    static void setProxyIpFrom(const std::string& list);
    static const std::list<std::string>& getProxyIpFrom() { return _proxyIpFrom; }

    void setHsts(uint64_t seconds) { hsts = seconds; }
    uint64_t getHsts() const { return hsts; }
    // 0: the connection closes after the current request.
    void setKeepaliveCount(uint16_t count) { keepaliveCount = count; }
    uint16_t getKeepaliveCount() const { return keepaliveCount; }
    void setKeepaliveTimeout(uint16_t seconds) { keepaliveTimeout = seconds; }
    uint16_t getKeepaliveTimeout() const { return keepaliveTimeout; }
    void setHeaderReadyCb(RouterCb cb) { headerReadyCb = std::move(cb); }
    void setRequestCompleteCb(RouterCb cb) { requestCompleteCb = std::move(cb); }
    void setBuffEmptyCb(std::function<void()> cb);
    // Runs, as the buffer-empty callback does, once a stream's output that
    // reached the high-water mark has drained below the low-water mark
    // (Socket::setOutputLowCb).
    void setOutputLowCb(std::function<void()> cb);
    // Resumes reading; bytes already buffered are delivered again.
    void continueRead();
    ReadState getReadState() const { return readState; }
    // Any thread: see Socket::peerEndSeen.
    Socket::PeerEnd peerEndSeen() { return _socket.peerEndSeen(); }
    bool peerEnded() { return peerEndSeen() != Socket::PeerEnd::Open; }
    // Any thread: the kernel asked (see Socket::peerEnd).
    Socket::PeerEnd peerEndNow() { return _socket.peerEnd(); }
    // Loop thread, as a request goes to a worker: its clean-up may come back
    // quietly (see finishReleased).
    void allowQuietFinish() { _manager->allowQuietCallbacks(); }

    static std::mutex _cleanupMtx;

private:
    size_t readRequest(const uint8_t* data, size_t len, bool bufferFull);
    void newRequest(time_t now);
    size_t parseRequestLine(const uint8_t* data, size_t len);
    size_t parseHeaderLine(const uint8_t* data, size_t len);
    void checkContentLength(const std::string& value);
    void processHead();
    size_t storeBody(const uint8_t* data, size_t len);
    size_t readError(Http::Status status, const std::string& text, const std::map<std::string, std::string>* headers,
                     size_t consumed, size_t len);
    size_t readFailure(const char* what, const std::exception* e, size_t consumed);
    void setDeadline(int64_t when);
    void removeDeadline();
    void resumeAfterPreflight();
    void resumeAfterWorkerPreflight(HttpRequest* preflighted);
    void requestFinishedHandler(HttpRequest* finished);
    void keepHeaderNodes(std::map<std::string, std::string, std::less<>>& headers);
    // finish() once no runHandler holds the request.
    void finishReleased(HttpRequest& finished);
    bool onLoopThread() const { return std::this_thread::get_id() == _loopThread; }
    void switchNoDelayOn();
    // Before an answer's bytes go: see send().
    void noDelayFor(size_t bytes, bool holdsFile);

    RouterCb headerReadyCb;
    RouterCb requestCompleteCb;
    LogFd* accessLog;
    uint64_t hsts = 0;
    // Written by the answering thread (one per answer) and by the loop.
    std::atomic<uint16_t> keepaliveCount{100};
    uint16_t keepaliveTimeout = 5;
    time_t headDeadline = 0;
    time_t requestStart = 0;
    uint64_t bytesSinceStart = 0;
    std::string peerKey;
    ReadState readState = RequestLine;
    std::unique_ptr<HttpRequest> request;
    std::string lastHeaderName;
    // Map nodes of earlier requests' header fields, for the next request's
    // (see keepHeaderNodes). Loop thread only.
    std::vector<std::map<std::string, std::string, std::less<>>::node_type> keptHeaders;
    int64_t contentLength = -1;
    int64_t bodyReceived = -1;
    // The request-complete callback runs once per request, however often the
    // complete request is re-dispatched.
    bool completeDispatched = false;
    // The current request was answered with an error while it was read.
    bool refusedWhileReading = false;
    // A request answered on the loop thread while its complete callback
    // runs is cleaned up as soon as that callback returns, without a round
    // through the callback spool. Loop thread only.
    bool dispatching = false;
    HttpRequest* finishedInline = nullptr;
    // The deadline is registered with the timeout manager. Loop thread only.
    bool deadlineRegistered = false;
    // Small writes leave at once (see send()). Answers come from any thread.
    std::atomic<bool> noDelay{false};
    std::atomic<uint32_t> sendsThisRequest{0};
    std::thread::id _loopThread;

    static uint16_t _maxConnectionsPerIp;
    static std::map<std::string, uint16_t> _connectionCount;
    static std::mutex _connectionCountMtx;
    TimeoutManager& timeouts() const;
    static std::string _canonicalHost;
    static std::string _canonicalRedirect;
    static std::list<std::string> _proxyIpFrom;
    static std::string _proxyIpHeader;
    static std::string _proxyUrl;
};
