#pragma once
// The server side of a WebSocket (RFC 6455) after the HTTP upgrade. The
// connection is the upgraded request's consumer (the request owns it): it
// cuts the input into frames, joins fragmented messages, answers control
// frames, keeps the peer alive with pings, and hands every complete message
// as a WebsocketRequest to the complete-packet callback (normally
// WebsocketRouter::route).
//
// Frames that break the protocol end the connection with a close frame that
// carries the reason's status code: unmasked client frames, reserved bits or
// opcodes, control frames that are fragmented or longer than 125 bytes,
// continuation frames out of place (1002), text that is not UTF-8 (1007),
// and frames or joined messages larger than the limit (1009). The limit is
// checked on the announced length, before any buffer is reserved for it.
//
// Threads: ioRead, abort, timeoutHandler and the handshake run on the loop
// thread. runHandler, finish, send and WebsocketRequest::answer may run on
// job-queue workers at the same time; listMutex guards both request lists and
// the closing flag. finish runs the close actions under that mutex, so the
// close callback must not call finish or abort.

#include "libtessel/Socket/Http/WebsocketPacket.h"
#include "libtessel/Socket/Http/WebsocketRouter.h"
#include "libtessel/Socket/Request.h"
#include "libtessel/Socket/TimeoutManager.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

class EventLoop;
class HttpConnection;
class HttpRequest;
class HttpResponse;
class SerializableInterface;
class WebsocketConnection;

// One received message: a single frame, or the frames of a fragmented
// message joined (it then carries the first frame's opcode).
class WebsocketRequest : public WebsocketPacket {
public:
    explicit WebsocketRequest(WebsocketConnection* connection);
    ~WebsocketRequest() override;

    // Sends on the connection the message came on; std::runtime_error for a
    // packet that was not received.
    int answer(const WebsocketPacket& packet);
    // The command's path variable; std::out_of_range when it has none.
    const std::string& operator[](const std::string& name) const;

    WebsocketConnection* getConnection() const { return connection; }
    // Long-running handlers poll this: the connection is closing.
    void abort() { aborted = true; }
    bool isAborted() const { return aborted; }

    // What the router stores.
    const WebsocketRouter::Handler* getHandler() const { return handler; }
    void setHandler(const WebsocketRouter::Handler* record) { handler = record; }
    std::map<std::string, std::string>& getVars() { return vars; }

private:
    friend class WebsocketConnection;

    WebsocketConnection* connection;
    const WebsocketRouter::Handler* handler = nullptr;
    std::map<std::string, std::string> vars;
    std::atomic<bool> aborted{false};
};

// Handlers throw it to fail a command under a command name of their choice.
class WebsocketException : public std::runtime_error {
public:
    WebsocketException(std::string cmd, const std::string& message);
    ~WebsocketException() override;

    const std::string cmd;
};

class WebsocketConnection : public RequestConsumer, public TimeoutInterface {
public:
    // Checks the handshake (Http::exception 400 before anything happens),
    // installs the connection as the request's consumer and answers 101.
    static WebsocketConnection* httpUpgradeHandler(HttpRequest& request, const std::string& protocol);
    // The handshake checks and the 101 answer.
    static std::unique_ptr<HttpResponse> createUpgradeResponse(HttpRequest& request, const std::string& protocol);

    // std::runtime_error for a request without connection.
    explicit WebsocketConnection(HttpRequest& request);
    ~WebsocketConnection() override;
    WebsocketConnection(const WebsocketConnection&) = delete;
    WebsocketConnection& operator=(const WebsocketConnection&) = delete;

    // Once per process, on the loop, before the first connection.
    static void init(EventLoop& loop);
    // The largest payload a frame may announce and a joined message may
    // reach; larger ones end the connection with 1009.
    static void setMaxMessageSize(uint64_t bytes) { _maxMessageSize = bytes; }
    static uint64_t getMaxMessageSize() { return _maxMessageSize; }

    void setOnCloseCb(std::function<void()> cb) { onCloseCb = std::move(cb); }
    void setOnCompletePacketCb(std::function<void(WebsocketRequest&)> cb) { onCompletePacketCb = std::move(cb); }

    // Any thread. Dropped once the connection has sent its close frame or
    // the upgraded request was aborted.
    int send(const SerializableInterface& packet);
    HttpRequest& getRequest() const;
    // Any thread: the request is done; the last one finished completes a
    // pending close.
    void finish(WebsocketPacket& request);
    // Loop thread: starts closing; a second call does nothing.
    void abort() override;
    // Any thread: the close frame with the status code, after which no
    // frame is sent. The connection ends when the peer answers it, or at
    // the next abort on the loop thread (a peer that never answers is one
    // that sends no more frames either, or its next one is refused).
    void sendCloseFrame(uint16_t code);
    // Runs the request's handler on the calling thread, answers its
    // exceptions and finishes the request.
    static void runHandler(WebsocketRequest& request);

    size_t ioRead(const unsigned char* data, size_t len, bool closed, bool& pause, bool& finished) override;
    void connectionBufferEmptyHandler() override {}
    void timeoutHandler() override;

    static constexpr int pingInterval = 60;
    static constexpr int pongTimeout = 5;

private:
    // Header checks of a frame; false when it ended the connection.
    bool checkHeader(WebsocketRequest& frame);
    // A complete frame; false when the rest of the input is to be left.
    bool completeFrame(WebsocketRequest& frame);
    void deliver(WebsocketRequest& message);
    // Sends a close frame with the status code and closes.
    void fail(uint16_t code, const char* reason);
    void sendClose(const std::string& payload);
    void resetFrame();
    void rearmPingInterval();
    void closeActions();

    HttpRequest* request;
    HttpConnection* connection;
    std::mutex listMutex;
    std::list<WebsocketRequest> requests;
    std::list<WebsocketRequest> finished;
    WebsocketRequest* currPacket = nullptr;
    int state = 0;
    std::function<void()> onCloseCb;
    std::function<void(WebsocketRequest&)> onCompletePacketCb;
    bool pingSent = false;
    bool closing = false;
    // The first frame of a fragmented message still being received; it
    // stays in requests and collects the continuation frames.
    WebsocketRequest* fragmented = nullptr;
    // No frame may follow our close frame: checked and set under sendMutex,
    // which every frame is queued under.
    std::mutex sendMutex;
    bool closeSent = false;

    TimeoutManager& timeouts() const;
    static uint64_t _maxMessageSize;
};
