#pragma once
// The panel's side of one transfer connection: a stream an agent opens to
// the data port (TCP with the control protocol's TLS) or, for the panel's
// own agent, to the internal transfer socket, to carry a file, a database
// dump, command output or a terminal for a waiting browser request.
//
// The stream opens with the transfer header and JSON metadata
// (common/TransferHeader.h). The connection finds the task the header names,
// checks its random number and binds the stream to what the task stands for:
//
// - a parked HTTP request (QvcpHttpStorage) in download mode: the agent's
//   bytes become the answer's body ("size" in the metadata: Content-Length,
//   else chunked; "content-type": the answer's type). A chunked answer of a
//   stream whose metadata says "orderlyEnd" gets its last chunk only when
//   the stream ended in order (TLS's closing alert, a plain stream's end);
//   one reset or stopped without the alert is cut short. A stream without
//   the member (an agent from before it) ends whole by any end. One whose
//   metadata names an "endMark" gets its last chunk only when its last
//   bytes are that mark, which is held back and never relayed: the panel's
//   own agent, on a Unix socket, ends a stream by dying as plainly as in
//   order;
// - a parked HTTP request in upload mode: the request's body is streamed to
//   the agent through a TransferConsumer;
// - a terminal start (a task that implements TransferTerminalTask): the
//   terminal's owner binds the stream and handles its output and end.
//
// A stream whose header names no task, or the wrong random number, is
// dropped; the task is left as it was, so a stranger cannot end or take
// another's transfer. Both directions pause while 1 MiB waits towards the
// slower side and resume when that side's output has drained.
//
// A peer has openingTimeout seconds from the accept to complete the header
// and metadata; one that sends part of them and stalls would otherwise hold
// a descriptor and its buffers for as long as it likes.
//
// Threads: everything runs on the loop thread (socket callbacks, relay,
// close handling, the opening deadline); the connection manager destroys the connection there
// after socketClosedHandler marked it. The handshake and the close handling
// take HttpConnection::_cleanupMtx, then the task registry's mutex.

#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/Request.h"
#include "libtessel/Socket/TimeoutManager.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class HttpConnection;
class HttpRequest;
class HttpResponse;
class QvcpHttpStorage;
class QvcpTask;
class TransferConnection;

namespace Objects {
class Server;
}

// Implemented by the task of a terminal start. The handshake calls
// terminalArrived under HttpConnection::_cleanupMtx once the stream proved
// it belongs to the task; it binds the stream with
// TransferConnection::bindTerminal (and tells the browser), or throws to
// refuse it (the task is then aborted with 500).
class TransferTerminalTask {
public:
    virtual ~TransferTerminalTask() = default;
    virtual void terminalArrived(TransferConnection& connection) = 0;
};

// The upload body reader: the HTTP connection hands it the body of the
// parked request, and it relays the bytes to the transfer connection. Owned
// by the HTTP request; its pointer to the connection is cleared (under its
// mutex) when the stream ends first. That end may come inside one of the
// consumer's own calls into the connection (a browser that leaves once the
// agent's closing alert has arrived: the shutdown of abort() completes at
// once and runs the close handling), on the same thread: the mutex is
// recursive, or that thread, the panel's loop, would wait on itself for
// good.
class TransferConsumer : public RequestConsumer {
public:
    explicit TransferConsumer(TransferConnection* connection) : _connection(connection) {}
    ~TransferConsumer() override = default;

    size_t ioRead(const unsigned char* data, size_t length, bool bufferFull, bool& pause, bool& finished) override;
    void connectionBufferEmptyHandler() override;
    void abort() override;
    void connectionFinished();

private:
    std::recursive_mutex _mutex;
    TransferConnection* _connection;
};

class TransferConnection : public Connection, public TimeoutInterface {
public:
    // Seconds a peer has from the accept until its opening is complete (the
    // agents send it at once).
    static constexpr long defaultOpeningTimeout = 30;
    // Loop thread, before connections are accepted.
    static void setOpeningTimeout(long seconds) { _openingTimeout = seconds; }
    // Binds the deadlines of all transfer connections to the loop.
    static void init(EventLoop& loop);

    enum State : uint8_t {
        Header = 0,
        Metadata = 1,
        Handshake = 2,
        Relay = 3,
        Closing = 4,
        Failed = 5,
    };
    enum Kind : uint8_t {
        None = 0,
        Download = 1,
        Upload = 2,
        Terminal = 3,
    };

    // Output of a terminal towards its browser: Socket::send's answers (0
    // sent, 1 the browser side is gone, 2 1 MiB or more waits: reading from
    // the agent pauses until requestBufEmpty()).
    using TerminalOutput = std::function<int(const unsigned char* data, size_t length)>;
    // The terminal's stream closed; byAgent tells whether it ended while
    // relaying (the agent's side closed or failed) rather than being shut
    // down by the panel. The request is the terminal owner's to finish.
    using TerminalClosed = std::function<void(TransferConnection& connection, bool byAgent)>;

    // Takes an accepted socket over and registers it with the manager.
    static void accept(ConnectionManager* manager, Socket&& socket);

    TransferConnection(ConnectionManager* manager, Socket&& socket);
    ~TransferConnection() override;

    size_t ioRead(const unsigned char* data, size_t length, bool bufferFull) override;
    void socketClosedHandler() override;
    // The browser side of an upload went away.
    void abort() override;
    // Sends nothing: the connection never sends objects.
    int send(const SerializableInterface& object) override;
    int sendRaw(ChunkQueue& queue) override;

    // Graceful end: state Closing, socket shut down after its output.
    void shutdown();
    // Turns reading from the agent on again (the browser side drained).
    void requestBufEmpty();

    uint32_t getTaskId() const { return _taskId; }
    uint32_t getRandom() const { return _random; }
    State getState() const { return _state; }
    Kind getKind() const { return _kind; }
    const nlohmann::json& getMetadata() const { return _metadataJson; }

    // Terminals (from TransferTerminalTask::terminalArrived): the stream
    // becomes a terminal of that browser request, server, name and id.
    void bindTerminal(HttpRequest* request, Objects::Server* server, std::string name, std::string id,
        TerminalOutput output, TerminalClosed closed);
    HttpRequest* getRequest() const { return _request; }
    Objects::Server* getServer() const { return _server; }
    const std::string& getTerminalName() const { return _terminalName; }
    const std::string& getTerminalId() const { return _terminalId; }
    // Input for the terminal: queued towards the agent (Socket::send's
    // answers).
    int sendToAgent(const unsigned char* data, size_t length);

    // The opening deadline passed: a peer still in its opening is closed.
    void timeoutHandler() override;

    // Relay of upload body bytes (through the consumer).
    size_t requestRead(const unsigned char* data, size_t length, bool bufferFull, bool& pause, bool& finished);

private:
    void fail(const char* what);
    // The opening is over (complete or failed): its deadline goes.
    void endOpening();
    void processHandshake();
    void processHandshakeDownload(QvcpHttpStorage& task);
    void processHandshakeUpload(QvcpHttpStorage& task);
    size_t transferData(const unsigned char* data, size_t length, bool bufferFull);
    // Of a step's pieces (step bytes), what may go to the browser of a
    // stream with an end mark: the bytes held before and the step, less the
    // longest end of them that begins the mark, which is held now. Returns
    // the bytes that go.
    int64_t holdBackMark(std::vector<OutputPiece::Ptr>& pieces, int64_t step);
    // The upload registry of the bound request's web session, if any.
    void uploadRegistry(const std::function<void(class HttpUploadStorage&)>& fn) const;
    void finishRequest();
    // A chunked download's stream ended (broke: without the agent's own
    // end, which counts as the agent's failure): when its task waits for
    // the agent's verdict (or has it, a failure), the task takes the answer
    // over and the stream lets go of the request. False: it ends as usual.
    bool holdEnd(bool broke);
    // The browser's request and connection no longer call back into this
    // one.
    static void releaseBrowser(HttpRequest& request);

    State _state = Header;
    Kind _kind = None;
    uint32_t _taskId = 0;
    uint32_t _random = 0;
    uint32_t _metadataLength = 0;
    std::vector<unsigned char> _metadata;
    nlohmann::json _metadataJson;
    HttpRequest* _request = nullptr;
    std::unique_ptr<HttpResponse> _response;
    std::string _terminalId;
    std::string _terminalName;
    Objects::Server* _server = nullptr;
    int64_t _total = 0;
    int64_t _relayed = 0;
    TransferConsumer* _consumer = nullptr;
    TerminalOutput _terminalOutput;
    TerminalClosed _terminalClosed;
    bool _closeHandled = false;
    // The handshake bound the stream to its task.
    bool _bound = false;
    // The metadata's "orderlyEnd": an end without the closing alert is a
    // break.
    bool _orderlyEnd = false;
    // The metadata's "endMark" (its bytes; empty: none announced) and the
    // stream's last bytes that begin the mark (all of it at a whole end),
    // held back from the browser until more follow or the stream ends.
    std::string _endMark;
    std::string _held;

    static TimeoutManager _timeoutManager;
    static long _openingTimeout;
};
