#pragma once
// A stream connection (TCP or UNIX), optionally with TLS, driven by the event
// loop: it reads into a fixed 4096-byte buffer that it hands to the read
// callback, writes its output queue when the descriptor is writable, closes
// with a lingering close and drops peers that stop reading. The buffer's size
// is what a consumer must take at once (an HTTP request line longer than it
// is refused) and what each open connection holds for input; bulk consumers
// read past it with readArrived().
//
// Threads: everything runs on the loop thread except send(), feedCustom()
// and requestShutdown(), which any thread may call. A socket never destroys itself; its owner does,
// on the loop thread and outside the socket's own callbacks.
//
// The close callback runs once, when a close happens inside the socket's own
// handling (I/O, timeout, shutdown, forced handshake); close() and the
// destructor do not run it.
//
// A plain peer that ends its side of the stream (a half close) may still
// read: what it sent before is handed to the read callback as usual, and the
// socket closes (after its output has drained) only once the owner asks for
// more input than is buffered. A reset or read error closes at once.
//
// With an input hold set, the socket neither reads nor hands buffered input
// on while more than the hold's bytes (or any file) wait in its output, and
// picks up where it stopped when the output has drained: a peer that sends
// requests without reading the answers cannot make the output grow.

#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Socket/PeerInfoInterface.h"
#include "libtessel/Socket/TimeoutManager.h"
#include "libtessel/Socket/WriterInterface.h"
#include "libtessel/Util/TlsCert.h"

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

typedef struct ssl_st SSL;

class EventLoop;
class EventWatcherIO;
class TlsContext;

class Socket : public PeerInfoInterface, public WriterInterface, public TimeoutInterface {
public:
    enum class TlsSocketMode : int {
        Default = 0, // the role of the TLS context
        Server = 1,
        Client = 2,
    };

    // (bytes, length, buffer full) → bytes consumed from the front.
    using ReadCb = std::function<size_t(const unsigned char*, size_t, bool)>;

    static constexpr size_t readBufferSize = 4096;
    // send() answers 2 from this much queued output on.
    static constexpr size_t outputHighWater = 1048576;
    // Where a stream paused at outputHighWater is asked for more (see
    // setOutputLowCb).
    static constexpr size_t outputLowWater = 262144;
    static constexpr time_t writeTimeout = 60;
    static constexpr time_t lingerIdle = 5;
    static constexpr time_t lingerMax = 30;

    // Takes over the descriptor. Throws when it cannot be made non-blocking
    // or when the TLS object cannot be made; the caller then still owns fd.
    Socket(EventLoop& loop, int fd, TlsContext* tls = nullptr, TlsSocketMode mode = TlsSocketMode::Default);
    // A descriptor accept4() made non-blocking, with the peer address it
    // reported: the kernel need not be asked again for either. Throws as
    // above.
    Socket(EventLoop& loop, int fd, const struct sockaddr* peer, unsigned int peerLength, TlsContext* tls = nullptr,
           TlsSocketMode mode = TlsSocketMode::Default);
    // Takes the descriptor, TLS object, buffers, output and callbacks; the
    // new socket starts without read interest (the new owner turns it on).
    // The source is left closed and runs no callback.
    Socket(Socket&& other);
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() override;

    // Binds the deadlines of the loop's sockets to the loop again (after a
    // fork; a new loop carries them already).
    static void init(EventLoop& loop);
    static void makeNonblocking(int& fd);

    void setReadCb(ReadCb cb);
    void setCloseCb(std::function<void()> cb);
    void setBuffEmptyCb(std::function<void()> cb);
    // Loop thread: runs after input (or the stream's end) was taken into the
    // buffer while the owner had paused reading (see applyMaskLocked).
    void setPausedInputCb(std::function<void()> cb) { _pausedInputCb = std::move(cb); }
    // Any thread: input came while the owner paused reading, and the owner
    // has not resumed since.
    bool inputWhilePaused() const { return _inputWhilePaused.load(); }

    void wantRead(bool on);
    void wantWrite(bool on);

    // Loop thread, before the first input. SIZE_MAX (the default) reads
    // whatever the output holds.
    void setInputHold(size_t bytes) { _holdBound = bytes; }
    // Loop thread: the output holds more than the input hold allows.
    bool outputOverHold() const;

    // Loop thread, before the first input: a TLS stream that carries bulk
    // data takes this many bytes from the kernel per read instead of about
    // one record, at the price of that much memory for the TLS object's
    // input while the stream is open. Nothing happens without TLS.
    void setTlsReadBuffer(size_t bytes);
    // Loop thread: a stream that carries a long body takes up to this many
    // bytes per read (and hands them to its reader at once) instead of
    // readBufferSize; bytes already buffered stay. The memory is the
    // socket's for as long as it is open. Never shrinks the buffer.
    void growReadBuffer(size_t bytes);

    // Small writes leave at once instead of waiting for the peer to
    // acknowledge earlier ones (TCP_NODELAY; TLS sockets have it from the
    // start). Nothing happens on other than TCP sockets.
    void setNoDelay();

    // Loop thread, inside the read callback, and only once the callback has
    // taken every byte it was handed (those come before what is read here):
    // a consumer that knows how many more bytes it wants reads the ones that
    // have arrived straight into its own memory, sparing the copy through
    // the read buffer and a loop turn per buffer-full. arrivedBytes() is
    // what the kernel holds now (with TLS an upper bound: the records'
    // framing is counted, plus what the TLS object holds decrypted or read
    // ahead); readArrived() reads up to length of it and returns the count,
    // 0 when there is none. Both are 0 before a TLS handshake has finished,
    // after the end of the input and once closed. The end of the stream and
    // read errors are handled as in the socket's own reads.
    size_t arrivedBytes() const;
    size_t readArrived(unsigned char* to, size_t length);

    // Loop thread: cb runs when the output, after send() last answered 2,
    // has been written down below outputLowWater but is not empty yet, so
    // that a producer tops it up before the peer runs dry. The buffer-empty
    // callback still runs once the output is empty.
    void setOutputLowCb(std::function<void()> cb) { _outputLowCb = std::move(cb); }

    // Any thread. 1: closed, nothing taken (the caller's queue keeps its
    // chunks). Otherwise the chunks move to the output and the result is 2
    // when the output then holds outputHighWater bytes or more, else 0.
    int send(ChunkQueue& queue);
    // The same for bytes the caller lends only for this call (count at most
    // maxSendPieces): what cannot be written at once is copied into the
    // output. A small message written at once costs no allocation and no
    // lock of the output queue.
    int send(const struct iovec* iov, int count);
    static constexpr int maxSendPieces = 8;

    ssize_t write(const void* data, size_t length) override;
    ssize_t writev(const struct iovec* iov, int count) override;
    ssize_t sendfile(int fd, off_t offset, size_t count) override;
    size_t fileStep() const override;
    // What of a file one turn of the write handler sends on a plain socket
    // (the kernel takes what the socket's buffer holds).
    static constexpr size_t plainFileStep = 524288;

    // Graceful close once the output has drained.
    void shutdown();
    // Any thread: the same shutdown, done by the loop thread in its next
    // round, after the output queued by then. Off the loop thread the TLS
    // object must not be used and the watcher must not be deleted: a close
    // there waits for the loop thread's callback of this socket to return,
    // while that callback waits for the I/O mutex the close holds. Nothing
    // happens on a closed socket (whoever closed it ran the close callback).
    void requestShutdown();
    // The peer has said it sends nothing more (its last request asked for
    // the close and carried no body): a plain socket's shutdown then closes
    // at once when no input waits instead of lingering for the peer's end
    // of the stream. Input that does wait still gets the lingering close.
    void setPeerDone() { _peerDone = true; }
    // Immediate close; runs no callback and keeps the TLS object.
    void close();
    // Any thread: the read callback runs on the loop thread with (null, 0,
    // false), so an owner can re-run its input processing there.
    void feedCustom();
    void forceTlsConnect();

    bool hasTls() const { return _tls != nullptr; }
    unsigned long getLastTlsErrno() const;
    bool isClosed() const { return _fd.load() == -1; }
    // Any thread: how the peer's stream stands with nothing it sent left
    // unread in the kernel: Open while it may send more or bytes wait to be
    // read, Closed once it has ended its stream, Reset once the connection
    // broke (and once the socket is closed). The kernel is asked without
    // reading, so the loop still sees a pending error as its own; it holds
    // while reading is off. Input the socket has read already does not
    // count. Over TLS always Open: a peer's close alert would be unread data
    // here.
    enum class PeerEnd { Open, Closed, Reset };
    PeerEnd peerEnd();
    bool peerEnded() { return peerEnd() != PeerEnd::Open; }
    // Any thread: the same as far as the loop has learnt it, without a
    // system call while the loop watches the input: an owner's pause keeps
    // the kernel reporting input (see ioHandler), so the loop reads an end
    // or a reset as it comes. Where the loop does not watch (held input, a
    // full buffer) the kernel is asked as peerEnd does. Lags the kernel by
    // the loop's turn.
    PeerEnd peerEndSeen();
    bool isLingeringClose() const { return _lingering; }
    // The peer ended its stream in order: a TLS peer with its closing
    // alert, a plain one with the end of its stream. False while it may
    // still send, and after a reset, a read error or a TLS stream that
    // stopped without the alert: the only sign a TLS peer gives of whether
    // what came before was all it meant to send.
    bool endedCleanly() const { return _endedCleanly; }
    bool buffEmpty() const { return _out.empty(); }
    // Any thread: the output's transient chunks become owned copies, so that
    // a sender may free their bytes once this returns.
    void ownTransientOutput() { _out.ownTransient(); }

    TlsCert getPeerCertificate() const;

    // The peer's address as accepted: kept for the socket's life, also
    // after the peer has reset or the socket has closed. The accepting code
    // hands over accept()'s address; without one it is asked for at once.
    void setPeerAddress(const struct sockaddr* address, unsigned int length);
    const std::string& getPeerAddr() const override;
    const std::string& getPeerPort() const override;
    int32_t getPeerPid() const override;
    int32_t getPeerUid() const override;
    int32_t getPeerGid() const override;
    const std::string& getServerAddr() const override;
    const std::string& getServerPort() const override;
    std::string getPeerAddrMasked(uint8_t ipv4Bits, uint8_t ipv6Bits) const;

    void timeoutHandler() override;

    // The loop the socket runs on, and the deadlines of that loop's sockets.
    EventLoop& loop() const { return *_loop; }
    TimeoutManager& timeouts() const;

private:
    void ioHandler(int events);
    // True when it stopped after a short read, before EAGAIN or the end
    // of the stream; untilAgain reads on until one of those.
    bool read(bool untilAgain);
    // One read(2) of a plain socket: the bytes read, 0 when none are there,
    // -1 once the input is over (end of stream marked, or closed on error).
    ssize_t plainRead(int fd, unsigned char* to, size_t room);
    // SSL_read until room is full or the TLS object wants more input; an
    // end or error closes (bytes read before it are still returned).
    size_t tlsReadInto(unsigned char* to, size_t room);
    bool inputPending() const;
    void feedAfterReadCb();
    size_t callReadCb(bool full);
    bool writeNow();
    // Under _sendMtx: whether the sender may write past the output now, as
    // a worker (plain sockets only) or on the loop thread.
    bool workerMayWrite(bool onLoop) const;
    bool loopMayWrite(bool onLoop) const;
    // Under _sendMtx: the lent bytes written at once, by the writer the
    // sender's thread may use; returns how many went out.
    size_t writeLent(const struct iovec* iov, int count, size_t total, bool onLoop);
    // Under _sendMtx (released here), after output was queued: what makes
    // the loop thread write it, and send()'s result.
    int afterQueued(std::unique_lock<std::mutex>& sending, bool onLoop);
    // A worker writes the sender's queue itself; true when all went out.
    bool workerWriteNow(ChunkQueue& queue);
    class WorkerWriter;
    void stopReadingLocked();
    // The interest the kernel is told of; a pause stays unannounced while
    // lazyPause holds.
    void setWatchedLocked(bool lazyPause);
    void doShutdown();
    void runCloseCb();
    void setMaskLocked(int mask);
    void applyMaskLocked();
    void setHeld(bool held);
    void endOfInput();
    void setUp(EventLoop& loop, int fd, TlsContext* tls, TlsSocketMode mode);
    void loadPeerAddrPort() const;
    // Loads the peer's address and credentials if they were not yet; false
    // on a closed socket (nothing tried) and on one without a peer.
    bool peerKnown() const;
    void loadServerAddrPort() const;
    ssize_t tlsWrite(const void* data, size_t length);
    bool tlsWriteNow();
    ssize_t plainWriteFailed(const char* call);
    // A file range met its file's end before its own: closes, -1.
    ssize_t fileEndedEarly(const char* why);

public:
    // For the direct TLS writer only: one SSL_write that changes nothing
    // of the socket's state (0 when nothing was taken), and the vector form
    // that seals small pieces into one record, through tlsWriteOnce when
    // once is set and tlsWrite otherwise.
    ssize_t tlsWriteOnce(const void* data, size_t length);
    ssize_t tlsWritev(const struct iovec* iov, int count, bool once);

private:

    ChunkQueue _out;
    std::atomic<int> _fd;
    bool _lingering = false;
    bool _endedCleanly = false;
    bool _peerDone = false;
    bool _shutdownAfterReadCb = false;
    mutable bool _peerLoaded = false;
    mutable std::string _peerAddr;
    mutable std::string _peerPort;
    mutable int32_t _peerPid = -1;
    mutable int32_t _peerUid = -1;
    mutable int32_t _peerGid = -1;
    // The IP peer's address in binary, for the masked form.
    mutable std::vector<unsigned char> _peerSockaddr;
    mutable bool _serverLoaded = false;
    mutable std::string _serverAddr;
    mutable std::string _serverPort;
    // Left uninitialised: only bytes read into it are ever looked at, and
    // zeroing it cost every new connection 4 KB of writes.
    struct UninitAlloc : std::allocator<unsigned char> {
        template <class U>
        struct rebind {
            using other = UninitAlloc;
        };
        template <class U>
        void construct(U* p)
        {
            ::new (static_cast<void*>(p)) U;
        }
    };
    std::vector<unsigned char, UninitAlloc> _buf;
    size_t _buffered = 0;
    time_t _lingerEnd = 0;
    SSL* _tls = nullptr;
    EventLoop* _loop;
    // Guards the watcher pointer and the event mask against send() and
    // feedCustom() on other threads.
    // Both masks are changed under it only; the loop thread may look at one
    // of them without it (one value read is what the lock would have shown
    // at that instant), and takes it where it needs the two together.
    mutable std::mutex _ioMtx;
    std::atomic<int> _eventMask{0};
    // What the watcher was last told: the owner's mask less reading while
    // held or after the end of the input. An owner's pause of its input
    // keeps reading here until input actually comes (see ioHandler).
    std::atomic<int> _appliedMask{0};
    size_t _holdBound = SIZE_MAX;
    bool _held = false;
    // The peer has ended its side of a plain stream.
    bool _inputEnded = false;
    // The descriptor is no socket: plainRead reads it with read(2).
    bool _readAsFile = false;
    EventWatcherIO* _watcher = nullptr;
    std::function<void()> _closeCb;
    ReadCb _readCb;
    std::function<void()> _buffEmptyCb;
    std::function<void()> _outputLowCb;
    std::function<void()> _pausedInputCb;
    // Set before the callback above runs, cleared when reading resumes.
    std::atomic<bool> _inputWhilePaused{false};
    // send() answered 2 since the output low callback last ran.
    std::atomic<bool> _lowArmed{false};
    // Read by workers that write an answer themselves: a drain owing a
    // buffer-empty callback or a shutdown is left to the loop thread.
    std::atomic<bool> _hasBuffEmptyCb{false};
    std::atomic<bool> _shutdownRequested{false};
    // Taken by every sender around adding to the output (see send()).
    std::mutex _sendMtx;
    // Workers writing to the descriptor right now (see close()).
    std::atomic<int> _workerWrites{0};
    bool _closeCbRun = false;
    // While the read callback runs, turning read interest on re-delivers
    // what the callback leaves in the buffer, not what it is still reading.
    bool _inReadCb = false;
    bool _feedAfterReadCb = false;
    // Interest changes made during the read callback go to the watcher
    // once it has returned, and only when they do not cancel out (input
    // paused for a request that is answered before the callback ends).
    // Set and cleared by the loop thread without _ioMtx; a change deferred
    // under it is marked in _maskDeferred, and whichever side comes second
    // (the deferring one or the callback's end) applies it (see callReadCb).
    std::atomic<bool> _deferMask{false};
    std::atomic<bool> _maskDeferred{false};
    // A TLS read that needs the descriptor writable, and a TLS write that
    // waits for the peer's data: each is retried after the other event.
    bool _readWantsWrite = false;
    bool _writeWantsRead = false;
    unsigned long _lastTlsErr = 0;
};
