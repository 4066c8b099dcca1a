#pragma once
// One open control-protocol connection, on either end. It cuts the byte
// stream into packets, makes one QvcpRequest per packet, hands each complete
// request to the authentication callback (while the peer has not yet
// authenticated) or to the request-complete callback (normally a router),
// keeps every request alive until its handler has finished it, and tells its
// owner once the connection has closed and its last request is done.
//
// Threads: ioRead, socketClosedHandler and timeoutHandler run on the loop
// thread, and so do the callbacks they call; while one runs, no connection of
// the process is read. finish(), send() and shutdown() may run on any thread
// (job-queue workers answer and finish their requests, and refuse logins). The request mutex guards both
// request lists; it is held while requests are created, moved and destroyed,
// so request destructors (their storage objects) must not call finish() of
// the same connection. The disconnect callback runs once, without the
// request mutex, on the thread that finished the last request or on the
// loop thread.
//
// Limits on what a peer may announce: the reader refuses a packet whose
// announced size is beyond maxPacketBeforeAuth while authentication is
// pending, or beyond maxPacketAfterAuth afterwards, with an error line and a
// shut-down connection. It never reserves room for data that has not arrived:
// the buffers grow with what comes in, at most doubling, so a peer that
// announces much and sends little costs nothing.

#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/PeerInfoInterface.h"
#include "libtessel/Socket/TimeoutManager.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

class EventLoop;
class QvcpPacket;
class QvcpRequest;

class QvcpConnection : public Connection, public TimeoutInterface, public PeerInfoInterface {
public:
    // Base of the per-connection session objects that programs attach.
    class Session {
    public:
        virtual ~Session() = default;
    };

    // A login carries a name, a key or token and a few identifying members: a
    // few hundred bytes. 64 KiB leaves room for a certificate chain while an
    // unauthenticated peer can make us hold no more than that.
    static constexpr uint64_t maxPacketBeforeAuth = 64 * 1024;
    // Above the largest documents exchanged (web server configurations,
    // database and file listings); file contents travel in parts or over
    // transfer connections.
    static constexpr uint64_t maxPacketAfterAuth = 256 * 1024 * 1024;

    // Seconds after enableLegacyCompat() without input before this side
    // starts the TLS handshake itself.
    static constexpr long legacyDelay = 5;
    // Seconds a peer has to authenticate (the agents log in at once).
    static constexpr long defaultAuthTimeout = 60;
    // Loop thread, before connections ask for authentication.
    static void setAuthTimeout(long seconds) { _authTimeout = seconds; }

    QvcpConnection(ConnectionManager* manager, Socket&& socket);
    ~QvcpConnection() override;

    static void init(EventLoop& loop);

    void setRequestCompleteCb(std::function<void(QvcpRequest&)> cb);
    // An empty callback leaves authentication not pending. With a callback
    // the connection serves: it closes a peer that has not authenticated
    // within the authentication time-out, and it stops reading while more
    // than a little output waits for a peer that does not read.
    void setAuthCb(const std::string& authType, std::function<void(const std::string&, QvcpRequest&)> cb);
    void setDisconnectCb(std::function<void(QvcpConnection&)> cb);
    // true ends the authentication phase; false returns to it.
    void setAuthenticated(bool authenticated);
    // Older agents wait for the accepting side to start the TLS handshake.
    void enableLegacyCompat();

    size_t ioRead(const unsigned char* data, size_t length, bool bufferFull) override;
    void socketClosedHandler() override;

    // Any thread. The request moves to the finished list and is destroyed at
    // the next read, on the loop thread. Requests not open are ignored.
    void finish(QvcpRequest& request);

    // Any thread. 0 queued, 1 socket closed (nothing sent), 2 queued with
    // 1 MiB or more pending.
    int send(const QvcpPacket& packet);
    // The same, taking the packet's data instead of copying it.
    int send(QvcpPacket&& packet);
    int send(const SerializableInterface& object) override;
    int sendRaw(ChunkQueue& queue) override;
    // Any thread: the socket's graceful close, at once on the loop thread,
    // from any other in the loop thread's next round.
    void shutdown();
    void abort() override;

    void timeoutHandler() override;

    const std::string& getPeerAddr() const override;
    const std::string& getPeerPort() const override;
    int32_t getPeerPid() const override;
    int32_t getPeerUid() const override;
    int32_t getPeerGid() const override;
    const std::string& getServerAddr() const override;
    const std::string& getServerPort() const override;

    void setSession(std::unique_ptr<Session> session) { _session = std::move(session); }
    Session* getSession() const { return _session.get(); }

    // Runs the handler that fits the request's format, finishes the request
    // and turns every failure into a log line and either a task abort or an
    // error answer. The request is finished on every path.
    static void runHandler(QvcpRequest& request, const std::function<void(QvcpRequest&)>& binaryHandler,
                           const std::function<void(QvcpRequest&, nlohmann::json&)>& jsonHandler,
                           const std::function<void(QvcpRequest&, const std::exception&, nlohmann::json&, bool&)>&
                               exceptionHandler);

    static TimeoutManager _timeoutManager;
    // Set from QVCP_DEBUG before any connection exists, read-only afterwards.
    static bool qvcp_debug;

private:
    enum ReadState : int {
        ReadHeader = 0,
        ReadCmd = 1,
        ReadData = 2,
        Complete = 3,
    };

    // Command and data up to this size go out through the socket's lent
    // send (one TLS record with the header).
    static constexpr size_t smallPacket = 16384 - 16;
    // False for a packet above smallPacket, which takes the queue's way.
    bool sendSmall(const QvcpPacket& packet, int& result);
    size_t parseHeaders(const unsigned char* bytes, size_t count);
    // Right after the header: the command and data in one step when all of
    // the packet is in the buffer; 0 (taking nothing) otherwise.
    size_t takeWholePacket(const unsigned char* bytes, size_t count);
    size_t parseCmd(const unsigned char* bytes, size_t count);
    size_t parseData(const unsigned char* bytes, size_t count);
    void dispatch(QvcpRequest& request);
    // Registers the earlier of the legacy and the authentication deadline.
    void armDeadline();
    // Under _requestMtx: true for the one caller that is to run
    // disconnectNow() (the disconnect callback and the clean-up), once.
    bool claimDisconnectLocked();
    void disconnectNow();
    // Under _requestMtx: drops a half-read request, aborts the open ones.
    bool closeRequestsLocked();
    size_t readPackets(const unsigned char* data, size_t length, bool moreArrived);
    // Reads the current packet's data that has arrived beyond the socket's
    // buffer straight into the packet; true once the data is complete.
    bool readArrivedData();
    // After a failure: logs and finishes the request. When the position in
    // the stream is lost it shuts the socket down and returns false (the
    // pass ends); true when reading can go on with the next packet.
    bool failPass(const char* text);
    // Loop thread: the request the next packet is read into, a spare one
    // when there is one.
    QvcpRequest& nextRequestLocked();
    // Loop thread, outside _requestMtx: keeps a few of the finished
    // requests, made new, for the packets to come.
    void keepSpareRequests(std::list<QvcpRequest>& finished);
    // A finished request made a fresh one for this connection, in place.
    void renewRequest(QvcpRequest& r);

    // A small message in and its answer out allocate nothing: a finished
    // request is made new in its own list node, keeping its command and
    // data buffers up to this size, and read into again.
    static constexpr size_t spareRequests = 2;
    static constexpr size_t spareBufferBound = 16384;

    int _dataReceived = 0;
    std::function<void(QvcpRequest&)> _requestCompleteCb;
    std::mutex _requestMtx;
    std::list<QvcpRequest> _openRequests;
    std::list<QvcpRequest> _finishedRequests;
    // Loop thread only.
    std::list<QvcpRequest> _spareRequests;
    int _readState = ReadHeader;
    QvcpRequest* _current = nullptr;
    std::unique_ptr<Session> _session;
    std::function<void(const std::string&, QvcpRequest&)> _authCb;
    std::function<void(QvcpConnection&)> _disconnectCb;
    std::string _authType;
    // Written by authentication handlers, which may run on a worker.
    std::atomic<bool> _authPending{false};
    // Both under _requestMtx. While ioRead runs, bytes of further packets may
    // still wait in the buffer, so an empty open list does not yet mean that
    // the connection is done; ioRead checks again when it returns.
    bool _disconnected = false;
    bool _inIoRead = false;
    // Loop thread: 0 = none.
    int64_t _legacyDeadline = 0;
    int64_t _authDeadline = 0;
    static long _authTimeout;
};
