#pragma once
// The agent's side of a transfer connection: an outgoing stream to the
// panel's data port that opens with the transfer header (task id, random
// check number, JSON metadata; common/TransferHeader.h) and then carries raw
// bytes of a file, a database dump, command output or a terminal.
//
// A command handler that accepts such a request creates a client of one of
// the derived kinds with TransferClient::create<Kind>(...). The registry of
// live clients owns it from then on; it ends through finish() (any thread)
// and is destroyed on the loop thread by the clean-up watcher, or by
// cleanup() after the loop has stopped. Nothing else deletes a client.
//
// Threads: create(), find() and finish() may run on any thread; connected(),
// the socket callbacks and everything a derived class does with its socket,
// processes and files run on the loop thread. A client may call
// finish(this) from inside its own callbacks and keeps running until that
// callback returns.
//
// How a derived class plugs in (the loop thread calls each):
// - onConnected(): the stream is up; set up the producer and call
//   sendHandshake(metadata) once. An exception ends the client through
//   maxRetriesReachedCb, as a failed connection does.
// - ioRead(data, length, bufferFull): bytes from the panel; return how many
//   were consumed (the rest is offered again with the next read).
// - parentWantRead(on): start or stop producing; the base calls it with true
//   when the socket's output has drained (downloads and terminals), so a
//   producer that stopped at sendData()'s answer 2 resumes.
// - maxRetriesReachedCb(client): the panel could not be reached; report and
//   finish.
// - outputLow(): optional; the socket's output, after sendData() answered
//   2, has drained below Socket::outputLowWater but is not empty yet: a
//   producer may go on before the panel's side runs dry.

#include "libtessel/Socket/SocketClient.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

class ChunkQueue;
class EventLoop;
class EventWatcherAsync;
class Socket;
class TlsContext;

class TransferClient : public SocketClient {
public:
    enum States : uint8_t {
        StateConnecting = 0,
        StateTransferring = 1,
        StateDone = 2,
        StateFailed = 3,
    };
    enum Directions : uint8_t {
        DirectionUpload = 1, // panel → agent
        DirectionDownload = 2, // agent → panel
        DirectionTerminal = 3, // both ways
    };

    ~TransferClient() override;

    // Stores where clients connect and (re)creates the clean-up watcher on
    // the loop. Called at every accepted login of the agent; address is
    // "socket:" with an abstract name (NUL first) for the panel's own agent,
    // else "host:port" of the panel's data port; tls is null for the former.
    static void init(EventLoop* loop, TlsContext* tls, const std::string& address);

    // Any thread: whether the panel of the last login reads end marks (its
    // AUTH_OK said so; common/TransferHeader.h). Streams opened after it
    // follow it.
    static void setPanelReadsEndMarks(bool on);
    static bool panelReadsEndMarks();

    // The data address that belongs to the agent's panel setting: the
    // panel's internal transfer socket (supervisor pid) for a Unix-socket
    // panel, else the panel's host at its control port plus the offset the
    // panel announced at login ("qvcp_data_port_offset"; empty: 1).
    static std::string dataAddress(const std::string& serverSetting, int supervisorPid, const std::string& offset);

    // Constructs a client of kind T, registers it and starts connecting.
    // Throws std::runtime_error "Failed to connect to Server" when no data
    // address is set or the connection cannot be started, and whatever T's
    // constructor throws; the registry is then unchanged. The pointer is for
    // the caller on the loop thread only (elsewhere the client may already
    // be gone when create returns).
    template <class T, class... Args>
    static T* create(Args&&... args)
    {
        std::unique_ptr<T> client(new T(std::forward<Args>(args)...));
        std::lock_guard<std::mutex> lock(_mutex);
        // Connecting only now: the loop thread may call connected() at once,
        // and must find the whole object.
        client->startConnect();
        T* raw = client.release();
        _clients.push_back(raw);
        return raw;
    }

    // Runs fn on the first live client with this task id and random, under
    // the registry mutex (fn must not create or finish clients). False when
    // there is none.
    static bool find(uint32_t taskId, uint32_t random, const std::function<void(TransferClient&)>& fn);

    // Any thread: moves a live client to the finished list and wakes the
    // clean-up; a client already finished (or unknown) is left alone.
    static void finish(TransferClient* client);
    // Loop thread: destroys the finished clients.
    static void asyncCleanupHandler();
    // After the loop has stopped: destroys every client, live or finished.
    static void cleanup();
    // Clients registered and not yet destroyed (for tests and diagnostics).
    static size_t liveCount();

    // Loop thread. Queues the header and metadata (JSON null for none) as
    // one chunk and sets StateTransferring; returns Socket::send's result.
    // Throws std::runtime_error "Invalid use. no socket present" before
    // connected, and the JSON library's error for invalid UTF-8 (nothing is
    // sent then).
    int sendHandshake(const nlohmann::json& metadata);
    // Any thread (a download's reader): queues data towards the panel. 0
    // queued, 1 socket closed (or none yet), 2 queued and 1 MiB or more is
    // now waiting: stop producing until parentWantRead(true).
    int sendData(ChunkQueue& queue);
    // Loop thread: turns reading from the panel on or off.
    void sockWantRead(bool on);
    // Nothing waits in the socket's output (also without a socket).
    bool outputEmpty() const;
    bool hasSocket() const { return static_cast<bool>(_socket); }
    // Loop thread: graceful close of the stream once its output is written.
    void shutdownSocket();

    bool operator==(const TransferClient& other) const { return this == &other; }

    uint32_t getTaskId() const { return _taskId; }
    uint32_t getRandom() const { return _random; }
    const std::string& getCommand() const { return _command; }
    States getState() const { return _state; }
    Directions getDirection() const { return _direction; }

protected:
    TransferClient(Directions direction, std::string command, uint32_t taskId, uint32_t random);

    virtual void onConnected() = 0;
    virtual void maxRetriesReachedCb(SocketClient& client) = 0;
    virtual size_t ioRead(const unsigned char* data, size_t length, bool bufferFull) = 0;
    virtual void parentWantRead(bool on) = 0;
    virtual void outputLow() {}
    // The stream closed (either side): the client ends.
    virtual void socketClosedHandler();

    void setState(States state) { _state = state; }
    Socket* socket() const { return _socket.get(); }
    // Ends the client in state once the stream's queued output is written
    // (the socket's close finishes it), at once without a socket; later
    // calls only change the state.
    void endAfterOutput(States state);
    // For a stream that ends in order only when it is whole (a dump, a
    // followed log): says so in its metadata ("orderlyEnd") and, for a panel
    // that reads them, draws the stream's end mark and announces it. Before
    // sendHandshake.
    void announceOrderlyEnd(nlohmann::json& metadata);
    // The end of such a stream that is whole: the end mark after the last
    // byte, then endAfterOutput(state). A stream that broke off never calls
    // it, so the panel finds no mark.
    void endWhole(States state);

    static EventLoop* _loop;
    static TlsContext* _tlsContext;
    static std::string _address;

private:
    void connected(Socket&& socket) final;
    void startConnect();

    States _state = StateConnecting;
    Directions _direction;
    std::string _command;
    uint32_t _taskId;
    uint32_t _random;
    std::unique_ptr<Socket> _socket;
    bool _ending = false;
    // The announced end mark, empty when none was.
    std::string _endMark;

    static EventWatcherAsync* _cleanupWatcher;
    static std::mutex _mutex;
    static std::list<TransferClient*> _clients;
    static std::list<TransferClient*> _finished;
    static std::atomic<bool> _panelReadsEndMarks;
    // Finished clients taken off _finished and not yet destroyed (under
    // _mutex): still live until their destructors have run.
    static size_t _destroying;
};
