#pragma once
// One HTTP request as the server read it. Its HttpConnection creates it with
// the first byte of the request, fills it while reading and deletes it on the
// loop thread once the request is finished.
//
// Threads: one thread at a time owns a request: the loop thread while it is
// read, then the thread that runs its handler (HttpConnection::runHandler),
// then, when the handler hands it over (handOver(), or an answer from
// another thread), the thread that answers it. The owner's finish() is its
// last touch: the loop thread deletes the request after it. A finish() while
// runHandler still holds the request is carried out by runHandler when the
// handler returns, so neither frees the request under the other. Only
// abort() (loop thread) and answer()/sendRaw() (the owner) may overlap,
// which is why the state is atomic.

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Request.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/UUID.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

class HttpConnection;
class HttpResponse;
class SerializableInterface;
struct HttpRouterUriHandler;

class HttpRequest : public Request, public UniqueId<UUIDv4> {
public:
    enum RequestState : uint8_t {
        Open = 0,
        Done = 1, // the final answer is out
        Aborted = 2, // the client went away
    };

    explicit HttpRequest(HttpConnection* connection);
    // With the second its first byte came, which the caller already knows.
    HttpRequest(HttpConnection* connection, time_t receivedAt);
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;
    ~HttpRequest() override;

    // A thread keeps the memory of a few freed requests for its next ones
    // (not under the address sanitizer, which is to see every free).
    static void* operator new(size_t size);
    static void operator delete(void* memory, size_t size);

    // The real client address (behind a trusted proxy the forwarded one).
    const std::string& getPeerAddr() const override;
    // These ask the connection's socket. Throw std::runtime_error "No
    // connection (invalid use?)" without a connection.
    const std::string& getPeerPort() const override;
    int32_t getPeerPid() const override;
    int32_t getPeerUid() const override;
    int32_t getPeerGid() const override;
    const std::string& getServerAddr() const override;
    const std::string& getServerPort() const override;

    // The first language of Accept-Language that the catalogues know, "en"
    // otherwise.
    std::string getLanguage() const override;
    // A form variable, else a query variable, else "".
    virtual const std::string& operator[](const std::string& name) const;
    // The parameter when it matches the pattern (searched, not implicitly
    // anchored); otherwise Http::exception 400 "Invalid value for '<name>'".
    virtual const std::string& getParam(const std::string& name, const char* pattern) const;
    virtual bool hasParam(const std::string& name) const;
    // Loop thread: the socket closed. Nothing more is sent.
    void abort() override;
    // Loop thread: cb runs inside abort() (the client has gone). A stream
    // that paused until the client's output drains learns it this way, as
    // no drain will come.
    void setAbortCb(std::function<void()> cb) { abortCb = std::move(cb); }

    Http::Method getMethod() const { return method; }
    Http::Version getVersion() const { return version; }
    const std::string& getUri() const { return uri; }
    const std::string& getRawUri() const { return rawUri; }
    const std::vector<unsigned char>& getData() const { return data; }
    int64_t getContentLength() const { return contentLength; }
    std::string getServerName() const { return serverName; }
    // The port the client addressed (Host header), in decimal.
    const std::string& getAddressedPort() const { return serverPort; }
    bool hasTls() const;
    bool isAborted() const { return state.load() == Aborted; }
    bool isDone() const { return state.load() == Done; }
    Http::Status getStatus() const { return status; }
    uint64_t getBytesRx() const { return bytesRx; }
    uint64_t getBytesTx() const { return bytesTx; }
    RequestConsumer* getConsumer() const { return consumer.get(); }
    void setQvcpTaskId(uint32_t id)
    {
        qvcpTaskId = id;
        if (id)
            hadQvcpTask = true;
    }
    uint32_t getQvcpTaskId() const { return qvcpTaskId; }
    bool hasQvcpTask() const { return qvcpTaskId != 0; }

    // Lookups give StringUtil::emptyString for a missing name; header names
    // are lower case.
    const std::string& uriVar(const std::string& name) const;
    const std::string& getHeader(const std::string& name) const;
    const std::string& getCookie(const std::string& name) const;
    // Every header as it came, names in lower case.
    using Headers = std::map<std::string, std::string, std::less<>>;
    const Headers& getHeaders() const { return headers; }

    // What the router reads and writes.
    void setUri(std::string path) { uri = std::move(path); }
    std::map<std::string, std::string>& getUriVars() { return uriVars; }
    bool isCorsChecked() const { return corsChecked; }
    void setCorsChecked(bool checked) { corsChecked = checked; }
    HttpRouterUriHandler* getRoute() const { return route; }
    void setRoute(HttpRouterUriHandler* entry) { route = entry; }
    bool isPreflightPhase() const { return preflightPhase; }
    void setPreflightPhase(bool on) { preflightPhase = on; }

    // 0 queued, 1 not sent (aborted, or the socket is closed), 2 queued while
    // the output holds 1 MiB or more: a streaming handler then waits for the
    // buffer-empty callback.
    int answer(const HttpResponse& response);
    // The running handler passes the request on: once it returns, runHandler
    // no longer touches the request, and the new owner answers it and calls
    // finish() once (also when the request has been aborted meanwhile).
    void handOver();
    // No further request is read on this connection after this request's
    // answer. Throws std::runtime_error "No connection (invalid use?)"
    // without a connection.
    void closeAfterAnswer();
    // Any thread, by the request's owner before its answer: the client has
    // closed its connection since the request was read, so no answer can
    // reach it. The end of the stream that had come by the time the request
    // was handed off the loop is a client that has sent all it will and
    // waits for the answer (a tool that half-closes): that client is not
    // gone. A request never handed off (served where it was read) cannot
    // tell the two, and only a broken connection counts there. A pipelined
    // request still unread keeps a client alive; TLS clients never count as
    // gone. Asks no system call while the loop watches the connection (see
    // Socket::peerEndSeen).
    bool clientGone() const;
    // Loop thread, by whoever hands the complete request to another thread,
    // right before it does: notes how the client's stream stands then, for
    // clientGone. Asks the kernel unless the loop has already read the end.
    void noteHandOff();
    // The owner gives up a request of a gone client unanswered: the
    // connection closes, and runHandler finishes the request as it does one
    // the loop aborted.
    void dropForGoneClient();
    int sendRaw(const SerializableInterface& data);
    // Takes ownership; all further input of the connection goes to it.
    void setConsumer(std::unique_ptr<RequestConsumer>&& newConsumer);
    // The type the caller passes must be lower case.
    bool contentTypeIs(const std::string& type) const;
    void handleExpectContinue();
    std::string getServerUrl(const std::string& scheme) const;
    // Throws std::runtime_error for another scheme or a missing header.
    std::pair<std::string, std::string> getBasicCredentials() const;
    // Http::exception 401 with WWW-Authenticate unless Basic credentials
    // were sent; checking them is the caller's.
    void checkBasicAuth(const std::string& realm) const;
    // Entries by weight (0..10), highest first, stable among equals.
    static std::list<std::pair<uint8_t, std::string>> splitWeight(const std::string& text);
    // The body as a document from outside (JsonInput::parse); throws
    // JsonInput::Error.
    nlohmann::json getDataJson() const;
    // One line in one write(); secrets in the query string are masked.
    void writeAccessLog(int fd) const;
    // The line writeAccessLog writes, newline included.
    std::string accessLogLine() const;

private:
    friend class HttpConnection;
    friend class HttpResponse;

    HttpConnection& connection() const;
    // getHeader without making a std::string of the name.
    const std::string& header(std::string_view name) const;

    bool corsChecked = false;
    // Seconds only, as the access log shows them; broken down only when a
    // line is written.
    time_t received;
    std::atomic<RequestState> state{Open};
    Http::Method method = Http::GET;
    std::string uri;
    std::string rawUri;
    Http::Version version = Http::HTTP_10;
    Headers headers;
    std::map<std::string, std::string> uriVars;
    std::map<std::string, std::string> queryVars;
    std::map<std::string, std::string> formVars;
    mutable std::map<std::string, std::string> cookies;
    std::string peerAddr;
    int64_t contentLength = -1;
    std::vector<unsigned char> data;
    int64_t maxDataSize = 1048576;
    HttpRouterUriHandler* route = nullptr;
    bool preflightPhase = false;
    // Set by noteHandOff: the stream's state at the hand-off is known, and
    // whether it had ended by then.
    bool endNotedAtHandOff = false;
    bool streamEndedWithRequest = false;
    Http::Status status = Http::OK;
    uint64_t bytesRx = 0;
    uint64_t bytesTx = 0;
    std::string serverName;
    std::string serverPort;
    std::unique_ptr<RequestConsumer> consumer;
    std::function<void()> abortCb;
    uint32_t qvcpTaskId = 0;
    // Stays set once a task was made for the request: only through a task
    // can another thread reach it, so only such a request's clean-up needs
    // HttpConnection::_cleanupMtx.
    bool hadQvcpTask = false;
    // Set on the loop thread before the request is handed on: more of the
    // client's input waited behind it when it was read.
    bool inputBehind = false;
    // Set by the first finish() until the clean-up has run, so that a second
    // finish() of the same request does not hand the connection to the loop
    // twice.
    std::atomic<bool> finishing{false};
    // Ownership between runHandler and the code the handler passes the
    // request to; all under ownerMtx. runners counts the runHandler calls
    // that hold it: the one that handed it over and the one it was handed
    // to may overlap.
    std::mutex ownerMtx;
    unsigned runners = 0;
    bool handedOver = false;
    bool finishAsked = false;
    // Stored before the state becomes Done, so whoever sees Done sees the
    // thread too; no lock on the answer's way.
    std::atomic<std::thread::id> answeredOn{};
};
