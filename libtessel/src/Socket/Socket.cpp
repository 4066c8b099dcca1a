#include "libtessel/Socket/Socket.h"

#include "SocketInternal.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <thread>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

using socket_internal::clearTlsErrors;
using socket_internal::errText;
using socket_internal::kSocketLog;
using socket_internal::kTlsRecordFill;
using socket_internal::reasonOf;

namespace {

constexpr char kNoSslRequest[] = "GET /error:no-SSL-request HTTP/1.0\r\n\r\n";
constexpr int kPlainHttpReason = 156;
// The largest answer a worker writes itself.
constexpr size_t kWorkerDirectMax = 65536;

} // namespace

Socket::Socket(EventLoop& loop, int fd, TlsContext* tls, TlsSocketMode mode)
    : _fd(fd)
    , _buf(readBufferSize)
    , _loop(&loop)
{
    makeNonblocking(fd);
    setUp(loop, fd, tls, mode);
    // A peer that resets right after connecting takes its address with it:
    // asked later, the kernel no longer knows it.
    try {
        loadPeerAddrPort();
    } catch (const std::exception&) {
    }
}

Socket::Socket(EventLoop& loop, int fd, const struct sockaddr* peer, unsigned int peerLength, TlsContext* tls,
               TlsSocketMode mode)
    : _fd(fd)
    , _buf(readBufferSize)
    , _loop(&loop)
{
    setUp(loop, fd, tls, mode);
    if (peer && (peer->sa_family == AF_INET || peer->sa_family == AF_INET6)) {
        setPeerAddress(peer, peerLength);
        return;
    }
    // A UNIX peer's credentials come from the kernel only.
    try {
        loadPeerAddrPort();
    } catch (const std::exception&) {
    }
}

void Socket::setUp(EventLoop& loop, int fd, TlsContext* tls, TlsSocketMode mode)
{
    if (tls) {
        int one = 1;
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
            Log::logf(Log::ERR, kSocketLog, nullptr, 0, "setsockopt(TCP_NODELAY) failed: %s", strerror(errno));
        _tls = tls->newConnection(fd);
        // A write that wanted to be retried is retried from wherever the
        // output queue holds the bytes then.
        SSL_set_mode(_tls, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // A record is read with one system call rather than two (header,
        // then body); what arrives behind it waits in the TLS object, which
        // the read loop drains through SSL_pending/SSL_has_pending.
        SSL_set_read_ahead(_tls, 1);
        bool server = SSL_is_server(_tls) != 0;
        if (server && mode == TlsSocketMode::Client) {
            SSL_set_ssl_method(_tls, TLS_client_method());
            SSL_set_connect_state(_tls);
        } else if (!server && mode == TlsSocketMode::Server) {
            SSL_set_ssl_method(_tls, TLS_server_method());
            SSL_set_accept_state(_tls);
        }
    }
    try {
        _eventMask = _appliedMask = EV_READ;
        _watcher = loop.watchIO(fd, EV_READ, [this](int ev) { ioHandler(ev); });
    } catch (...) {
        if (_tls)
            SSL_free(_tls);
        _tls = nullptr;
        throw;
    }
}

Socket::Socket(Socket&& other)
    : _out(std::move(other._out))
    , _fd(other._fd.exchange(-1))
    , _peerLoaded(other._peerLoaded)
    , _peerAddr(std::move(other._peerAddr))
    , _peerPort(std::move(other._peerPort))
    , _peerPid(other._peerPid)
    , _peerUid(other._peerUid)
    , _peerGid(other._peerGid)
    , _peerSockaddr(std::move(other._peerSockaddr))
    , _buf(std::move(other._buf))
    , _buffered(other._buffered)
    , _tls(other._tls)
    , _loop(other._loop)
    , _closeCb(std::move(other._closeCb))
    , _readCb(std::move(other._readCb))
    , _buffEmptyCb(std::move(other._buffEmptyCb))
    , _outputLowCb(std::move(other._outputLowCb))
{
    other._tls = nullptr;
    other._buffered = 0;
    other._closeCb = nullptr;
    other._readCb = nullptr;
    other._buffEmptyCb = nullptr;
    other._outputLowCb = nullptr;
    _buf.resize(readBufferSize);
    other.timeouts().remove(&other);
    {
        // The source's watcher would still report on the descriptor it no
        // longer owns.
        std::lock_guard<std::mutex> lk(other._ioMtx);
        delete other._watcher;
        other._watcher = nullptr;
        other._eventMask = 0;
        other._appliedMask = 0;
    }
    _hasBuffEmptyCb = static_cast<bool>(_buffEmptyCb);
    _holdBound = other._holdBound;
    _inputEnded = other._inputEnded;
    _readAsFile = other._readAsFile;
    _peerDone = other._peerDone;
    if (_fd.load() != -1)
        _watcher = _loop->watchIO(_fd.load(), 0, [this](int ev) { ioHandler(ev); });
}

Socket::~Socket()
{
    timeouts().remove(this);
    close();
    if (_tls)
        SSL_free(_tls);
}

void Socket::setTlsReadBuffer(size_t bytes)
{
    if (_tls)
        SSL_set_default_read_buffer_len(_tls, bytes);
}

void Socket::growReadBuffer(size_t bytes)
{
    if (bytes > _buf.size())
        _buf.resize(bytes);
}

TimeoutManager& Socket::timeouts() const
{
    return _loop->timeouts(TimeoutSlot::Socket);
}

void Socket::init(EventLoop& loop)
{
    loop.timeouts(TimeoutSlot::Socket).init(loop);
}

void Socket::makeNonblocking(int& fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        throw std::runtime_error(std::string("get socket flags error: ") + strerror(errno));
    // Accepted non-blocking already, a descriptor needs no second call.
    if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        throw std::runtime_error(std::string("set nonblocking error: ") + strerror(errno));
}

void Socket::setReadCb(ReadCb cb)
{
    _readCb = std::move(cb);
}

void Socket::setCloseCb(std::function<void()> cb)
{
    _closeCb = std::move(cb);
}

void Socket::setBuffEmptyCb(std::function<void()> cb)
{
    _buffEmptyCb = std::move(cb);
    _hasBuffEmptyCb = static_cast<bool>(_buffEmptyCb);
}

void Socket::setMaskLocked(int mask)
{
    if (mask == _eventMask)
        return;
    _eventMask = mask;
    applyMaskLocked();
}

void Socket::applyMaskLocked()
{
    if (!_deferMask.load()) {
        setWatchedLocked(true);
        return;
    }
    // The callback may have ended between the look and the mark: then it
    // did not see the mark, and the change is applied here.
    _maskDeferred.store(true);
    if (!_deferMask.load())
        setWatchedLocked(true);
}

// The owner's pause made real: the kernel stops reporting input.
void Socket::stopReadingLocked()
{
    setWatchedLocked(false);
}

void Socket::setWatchedLocked(bool lazyPause)
{
    if (!_watcher)
        return;
    int effective = _eventMask;
    // A TLS write that waits for the peer's data must read, held or not.
    // Held or ended input stops at once.
    if ((_held && !_writeWantsRead) || _inputEnded)
        effective &= ~EV_READ;
    else if (lazyPause && (_appliedMask & EV_READ) && !(effective & EV_READ))
        // The owner pauses (a request goes to a worker) and mostly resumes
        // before anything more comes: telling the kernel twice per request
        // costs two system calls. Input that does come meanwhile is
        // buffered, not handed on (see ioHandler).
        effective |= EV_READ;
    if (effective == _appliedMask)
        return;
    _appliedMask = effective;
    _watcher->set(effective);
}

bool Socket::outputOverHold() const
{
    return _holdBound != SIZE_MAX && !_out.empty() && (_out.size() > _holdBound || _out.holdsFile());
}

void Socket::setHeld(bool held)
{
    std::lock_guard<std::mutex> lk(_ioMtx);
    if (held == _held)
        return;
    _held = held;
    applyMaskLocked();
    // Input that waited in the buffer (or the end of the stream behind it)
    // is offered again now; new input the watcher reports by itself.
    if (!held && (_eventMask & EV_READ) && !_shutdownRequested && _watcher && (inputPending() || _inputEnded)) {
        if (_inReadCb)
            _feedAfterReadCb = true;
        else
            _watcher->feed(EV_READ);
    }
}

bool Socket::inputPending() const
{
    return _buffered > 0 || (_tls && _fd.load() != -1 && SSL_has_pending(_tls));
}

void Socket::wantRead(bool on)
{
    if (on)
        _inputWhilePaused.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lk(_ioMtx);
    if (on && !_shutdownRequested && _watcher && !_held && (inputPending() || _inputEnded)) {
        if (_inReadCb)
            _feedAfterReadCb = true;
        else
            _watcher->feed(EV_READ);
    }
    setMaskLocked(on ? (_eventMask | EV_READ) : (_eventMask & ~EV_READ));
}

size_t Socket::callReadCb(bool full)
{
    // No lock per message: the flag and its mark are ordered among
    // themselves (sequentially consistent), so a change deferred by another
    // thread is applied either there or in settle, never lost; most
    // callbacks change nothing and take no lock at all.
    _deferMask.store(true);
    _inReadCb = true;
    _feedAfterReadCb = false;
    auto settle = [this] {
        _inReadCb = false;
        _deferMask.store(false);
        // A TLS write that came to wait for the peer's data while input is
        // held changes what the watcher is to be told without a mask
        // change of its own (both flags are this thread's).
        if (!_maskDeferred.exchange(false) && !(_held && _writeWantsRead))
            return;
        std::lock_guard<std::mutex> lk(_ioMtx);
        applyMaskLocked();
    };
    size_t used;
    try {
        used = _readCb(_buf.data(), _buffered, full);
    } catch (...) {
        settle();
        feedAfterReadCb();
        throw;
    }
    settle();
    return used;
}

void Socket::feedAfterReadCb()
{
    if (!_feedAfterReadCb)
        return;
    _feedAfterReadCb = false;
    // Mostly the callback has taken what it was offered: nothing to feed,
    // and the buffer and the input's end are the loop thread's alone.
    if (!inputPending() && !_inputEnded)
        return;
    std::lock_guard<std::mutex> lk(_ioMtx);
    if ((_eventMask & EV_READ) && !_shutdownRequested && _watcher && !_held && (inputPending() || _inputEnded))
        _watcher->feed(EV_READ);
}

void Socket::wantWrite(bool on)
{
    std::lock_guard<std::mutex> lk(_ioMtx);
    setMaskLocked(on ? (_eventMask | EV_WRITE) : (_eventMask & ~EV_WRITE));
}

int Socket::send(ChunkQueue& queue)
{
    if (_fd.load() == -1)
        return 1;
    const bool onLoop = _loop->isLoopThread();
    // Senders add to the output one at a time, so that a worker's answer
    // written past the output (below) cannot interleave with another's.
    std::unique_lock<std::mutex> sending(_sendMtx);
    // A worker writes its answer itself instead of waking the loop thread
    // for it (see workerMayWrite). Written from the sender's own queue, it
    // keeps the output's lock free for the loop thread meanwhile; only a
    // rest the peer cannot take yet joins the output.
    if (workerMayWrite(onLoop) && queue.size() <= kWorkerDirectMax && workerWriteNow(queue))
        return 0;
    const bool direct = loopMayWrite(onLoop);
    _out.add(queue);
    if (direct && (_tls ? tlsWriteNow() : writeNow()))
        return 0;
    return afterQueued(sending, onLoop);
}

int Socket::send(const struct iovec* iov, int count)
{
    if (_fd.load() == -1)
        return 1;
    const bool onLoop = _loop->isLoopThread();
    std::unique_lock<std::mutex> sending(_sendMtx);
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += iov[i].iov_len;
    size_t done = 0;
    // Bounded by one TLS record: a TLS write takes it whole or not at all.
    if (count <= maxSendPieces && total <= kTlsRecordFill && (workerMayWrite(onLoop) || loopMayWrite(onLoop))) {
        done = writeLent(iov, count, total, onLoop);
        if (done == total)
            return 0;
    }
    // The lent bytes are the caller's again once this returns.
    auto* rest = new std::string;
    ChunkQueue queue;
    queue.add(rest);
    rest->reserve(total - done);
    size_t skip = done;
    for (int i = 0; i < count; ++i) {
        const size_t length = iov[i].iov_len;
        if (skip >= length) {
            skip -= length;
            continue;
        }
        rest->append(static_cast<const char*>(iov[i].iov_base) + skip, length - skip);
        skip = 0;
    }
    _out.add(queue);
    return afterQueued(sending, onLoop);
}

bool Socket::workerMayWrite(bool onLoop) const
{
    // Only an answer a socket mostly takes at once: output that queues up,
    // streams with a buffer-empty callback or ends the connection stays
    // with the write handler, between the other connections' turns. TLS
    // stays with the loop thread: the TLS object is not to be used by two
    // threads at once.
    return !onLoop && !_tls && !_shutdownRequested && !_hasBuffEmptyCb && _out.empty();
}

bool Socket::loopMayWrite(bool onLoop) const
{
    // On the loop thread the answer can go out at once instead of waiting
    // a round through the loop for the writable event. Only when nothing
    // else waits: queued output keeps its order through the write handler,
    // and a drain that owes a buffer-empty callback or a shutdown stays
    // with the handler, which runs those outside the sender's call.
    return onLoop && !_shutdownRequested && !_buffEmptyCb && _out.empty()
           && (!_tls || (SSL_is_init_finished(_tls) && !_writeWantsRead && !_readWantsWrite));
}

int Socket::afterQueued(std::unique_lock<std::mutex>& sending, bool onLoop)
{
    sending.unlock();
    if (!_out.empty()) {
        if (!onLoop) {
            // An answer from a worker: the loop thread writes it in its
            // next round as if the descriptor had reported writable, and
            // asks for the writable event (and sets the write deadline)
            // only for what the peer cannot take at once. Switching the
            // interest on and off for every answer costs two kernel
            // updates, and the write timer two trips through its lock.
            std::lock_guard<std::mutex> lk(_ioMtx);
            if (_watcher) {
                _watcher->feed(EV_WRITE);
                _loop->wakeup();
            }
        } else {
            deadline = static_cast<int64_t>(time(nullptr)) + writeTimeout;
            timeouts().add(this);
            wantWrite(true);
        }
    }
    if (_out.size() < outputHighWater)
        return 0;
    _lowArmed = true;
    return 2;
}

namespace {

// Writes without touching the socket's state: a failure leaves the output
// queued, and the write handler meets the error again and closes and reports
// it the usual way.
class DirectWriter : public WriterInterface {
public:
    explicit DirectWriter(int fd)
        : _fd(fd)
    {
    }

    ssize_t write(const void* data, size_t length) override
    {
        return settled(::send(_fd, data, length, MSG_NOSIGNAL));
    }

    ssize_t writev(const struct iovec* iov, int count) override
    {
        return settled(socket_internal::sendPieces(_fd, iov, count));
    }

    ssize_t sendfile(int fd, off_t, size_t count) override
    {
        return settled(::sendfile(_fd, fd, nullptr, count));
    }
    size_t fileStep() const override { return Socket::plainFileStep; }

private:
    static ssize_t settled(ssize_t r) { return r < 0 ? 0 : r; }

    int _fd;
};

// Enough for a head and a small body, or a few file steps; larger output
// goes on through the write handler, between the other connections' turns.
constexpr int kDirectWrites = 8;

// True when the queue emptied within the direct attempts.
bool sendDirect(ChunkQueue& out, WriterInterface& writer)
{
    for (int i = 0; i < kDirectWrites; ++i) {
        if (out.send(writer) <= 0)
            return false;
        if (out.empty())
            return true;
    }
    return false;
}

} // namespace

bool Socket::writeNow()
{
    DirectWriter writer(_fd.load());
    return sendDirect(_out, writer);
}

// A worker's writes. Each counts itself in before it takes the descriptor,
// and close() waits for the count after it took the descriptor away: a
// descriptor closed meanwhile (and perhaps given to a new connection) is
// never written to, and the loop thread never waits on the I/O mutex for a
// worker's system call. Failures leave the output queued for the write
// handler, as with the loop thread's direct writes.
class Socket::WorkerWriter : public WriterInterface {
public:
    explicit WorkerWriter(Socket& socket)
        : _socket(socket)
    {
    }

    ssize_t write(const void* data, size_t length) override
    {
        InFlight mark(_socket);
        int fd = _socket._fd.load();
        return fd == -1 ? 0 : DirectWriter(fd).write(data, length);
    }

    ssize_t writev(const struct iovec* iov, int count) override
    {
        InFlight mark(_socket);
        int fd = _socket._fd.load();
        return fd == -1 ? 0 : DirectWriter(fd).writev(iov, count);
    }

    ssize_t sendfile(int fd, off_t offset, size_t count) override
    {
        InFlight mark(_socket);
        int out = _socket._fd.load();
        return out == -1 ? 0 : DirectWriter(out).sendfile(fd, offset, count);
    }
    size_t fileStep() const override { return Socket::plainFileStep; }

private:
    struct InFlight {
        Socket& socket;
        explicit InFlight(Socket& s)
            : socket(s)
        {
            socket._workerWrites.fetch_add(1);
        }
        ~InFlight() { socket._workerWrites.fetch_sub(1); }
    };

    Socket& _socket;
};

Socket::PeerEnd Socket::peerEnd()
{
    if (_tls)
        return PeerEnd::Open;
    // Counted in as a worker's write is: close() waits for the count, so the
    // descriptor asked is this socket's and no new connection's.
    _workerWrites.fetch_add(1);
    PeerEnd end = PeerEnd::Reset;
    const int fd = _fd.load();
    if (fd != -1) {
        // poll and FIONREAD leave a pending error where the loop's read
        // finds it; a read would take it and the loop would see an
        // ordinary end instead of the reset.
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        int unread = 0;
        if (::poll(&p, 1, 0) <= 0)
            end = PeerEnd::Open;
        else if (p.revents & POLLERR)
            end = PeerEnd::Reset;
        else if (!(p.revents & (POLLRDHUP | POLLHUP)) || (::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0))
            end = PeerEnd::Open;
        else
            end = (p.revents & POLLHUP) ? PeerEnd::Reset : PeerEnd::Closed;
    }
    _workerWrites.fetch_sub(1);
    return end;
}

Socket::PeerEnd Socket::peerEndSeen()
{
    if (_tls)
        return PeerEnd::Open;
    {
        std::lock_guard<std::mutex> lk(_ioMtx);
        if (_fd.load() == -1)
            return PeerEnd::Reset;
        // The loop read up to the end: nothing is left unread behind it,
        // or the buffer would have filled first and the watch stopped.
        if (_inputEnded)
            return PeerEnd::Closed;
        if (_watcher && (_appliedMask & EV_READ))
            return PeerEnd::Open;
    }
    return peerEnd();
}

bool Socket::workerWriteNow(ChunkQueue& queue)
{
    WorkerWriter writer(*this);
    return sendDirect(queue, writer);
}

namespace {

// The TLS counterpart: one attempt, never touching the socket's state. A
// write that cannot finish now (the peer's window, a renegotiation, an
// error) leaves the rest queued, and the write handler retries it with the
// same bytes at the front, as the TLS object requires, and handles the
// outcome the usual way.
class DirectTlsWriter : public WriterInterface {
public:
    explicit DirectTlsWriter(Socket& socket)
        : _socket(socket)
    {
    }

    ssize_t write(const void* data, size_t length) override { return settled(_socket.tlsWriteOnce(data, length)); }
    ssize_t writev(const struct iovec* iov, int count) override { return settled(_socket.tlsWritev(iov, count, true)); }
    ssize_t sendfile(int, off_t, size_t) override { return 0; }

private:
    static ssize_t settled(ssize_t r) { return r < 0 ? 0 : r; }

    Socket& _socket;
};

} // namespace

bool Socket::tlsWriteNow()
{
    DirectTlsWriter writer(*this);
    return sendDirect(_out, writer);
}

size_t Socket::writeLent(const struct iovec* iov, int count, size_t total, bool onLoop)
{
    if (_tls) {
        // One record: all of it or nothing, and nothing is what the write
        // handler then retries with the same bytes at the front.
        DirectTlsWriter writer(*this);
        ssize_t r = writer.writev(iov, count);
        return r > 0 ? static_cast<size_t>(r) : 0;
    }
    if (total == 0)
        return 0;
    WorkerWriter workerWriter(*this);
    DirectWriter loopWriter(_fd.load());
    WriterInterface& writer = onLoop ? static_cast<WriterInterface&>(loopWriter) : workerWriter;
    // Mostly the kernel takes a small message whole at the first attempt;
    // the pieces are copied, to move past what it took, only when not.
    ssize_t r = writer.writev(iov, count);
    if (r <= 0 || static_cast<size_t>(r) == total)
        return r > 0 ? total : 0;
    struct iovec left[maxSendPieces];
    std::copy(iov, iov + count, left);
    int first = 0;
    size_t done = 0;
    for (int attempt = 1;; ++attempt) {
        done += static_cast<size_t>(r);
        // What the kernel took leaves the front of the pieces.
        size_t taken = static_cast<size_t>(r);
        while (first < count && taken >= left[first].iov_len) {
            taken -= left[first].iov_len;
            ++first;
        }
        if (first < count) {
            left[first].iov_base = static_cast<char*>(left[first].iov_base) + taken;
            left[first].iov_len -= taken;
        }
        if (done >= total || attempt == kDirectWrites)
            break;
        r = writer.writev(left + first, count - first);
        if (r <= 0)
            break;
    }
    return done;
}

void Socket::setNoDelay()
{
    int fd = _fd.load();
    if (fd == -1)
        return;
    int one = 1;
    // UNIX sockets refuse the option; they have no such delay to begin with.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Socket::feedCustom()
{
    std::lock_guard<std::mutex> lk(_ioMtx);
    if (!_watcher)
        return;
    _watcher->feed(EV_CUSTOM);
    _loop->wakeup();
}

void Socket::requestShutdown()
{
    std::lock_guard<std::mutex> lk(_ioMtx);
    if (!_watcher)
        return;
    // The write handler shuts down once the output has drained, as after a
    // shutdown() that found output waiting.
    _shutdownRequested = true;
    _watcher->feed(EV_WRITE);
    _loop->wakeup();
}

void Socket::close()
{
    int fd;
    {
        std::lock_guard<std::mutex> lk(_ioMtx);
        if (_fd.load() == -1)
            return;
        delete _watcher;
        _watcher = nullptr;
        fd = _fd.exchange(-1);
    }
    // A worker's write that took the descriptor before it went ends before
    // the number can be handed to a new connection.
    while (_workerWrites.load() != 0)
        std::this_thread::yield();
    ::close(fd);
}

void Socket::runCloseCb()
{
    if (_closeCbRun)
        return;
    _closeCbRun = true;
    if (_closeCb)
        _closeCb();
}

// ---------------------------------------------------------------- reading

bool Socket::read(bool untilAgain)
{
    int fd = _fd.load();
    if (fd == -1)
        return false;
    if (!_tls) {
        if (_inputEnded)
            return false;
        while (_buffered < _buf.size()) {
            const size_t room = _buf.size() - _buffered;
            ssize_t r = plainRead(fd, _buf.data() + _buffered, room);
            if (r <= 0)
                return false;
            _buffered += static_cast<size_t>(r);
            // The kernel had no more; asking again only to hear EAGAIN
            // costs a system call per request. The watcher is level
            // triggered, so bytes arriving meanwhile are reported.
            if (static_cast<size_t>(r) < room && !untilAgain)
                return true;
        }
        return false;
    }

    // Successful reads leave nothing on the error queue: one clearing
    // before the first serves them all.
    clearTlsErrors();
    while (_buffered < _buf.size()) {
        int r = SSL_read(_tls, _buf.data() + _buffered, static_cast<int>(_buf.size() - _buffered));
        if (r > 0) {
            _buffered += static_cast<size_t>(r);
            // As with a short plain read: the read-ahead took all the kernel
            // had, and asking again only to hear "want read" costs a system
            // call per request.
            if (!untilAgain && !SSL_has_pending(_tls))
                return true;
            continue;
        }
        int e = SSL_get_error(_tls, r);
        if (e == SSL_ERROR_WANT_READ)
            return false;
        if (e == SSL_ERROR_WANT_WRITE) {
            _readWantsWrite = true;
            wantWrite(true);
            return false;
        }
        if (e == SSL_ERROR_ZERO_RETURN) {
            _endedCleanly = true;
            close();
            return false;
        }
        bool plainRequest = false;
        unsigned long err, last = 0;
        while ((err = ERR_get_error()) != 0) {
            Log::logf(Log::DEBUG, kSocketLog, nullptr, 0, "SSL read error: %i / %s", e, errText(err).c_str());
            if (reasonOf(err) == kPlainHttpReason)
                plainRequest = true;
            last = err;
        }
        if (!plainRequest) {
            // The handshake fails inside a read as often as inside a write;
            // owners decide on the next attempt by this code either way.
            if (last)
                _lastTlsErr = last;
            close();
            return false;
        }
        // Plain HTTP on the TLS port: go on without TLS and hand the server
        // a request it answers with an error page or a redirect.
        SSL_free(_tls);
        _tls = nullptr;
        size_t n = std::min(sizeof kNoSslRequest - 1, _buf.size() - _buffered);
        std::memcpy(_buf.data() + _buffered, kNoSslRequest, n);
        _buffered += n;
        // The rest of what the client sent would follow as a second,
        // garbled request.
        char scratch[4096];
        while (::read(fd, scratch, sizeof scratch) > 0) {
        }
        return false;
    }
    return false;
}

ssize_t Socket::plainRead(int fd, unsigned char* to, size_t room)
{
    for (;;) {
        // recv takes the socket's own way in the kernel, without the file
        // layer's checks a read passes; a descriptor that is no socket (a
        // pipe an owner handed over) is read as a file from then on.
        ssize_t r = _readAsFile ? ::read(fd, to, room) : ::recv(fd, to, room, 0);
        if (r < 0 && errno == ENOTSOCK && !_readAsFile) {
            _readAsFile = true;
            continue;
        }
        if (r > 0)
            return r;
        if (r == 0) {
            _endedCleanly = true;
            if (_lingering) {
                close();
                return -1;
            }
            // The peer may still read: what it sent is worked off first.
            std::lock_guard<std::mutex> lk(_ioMtx);
            _inputEnded = true;
            applyMaskLocked();
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        close();
        return -1;
    }
}

size_t Socket::arrivedBytes() const
{
    int fd = _fd.load();
    if (fd == -1 || _inputEnded || (_tls && !SSL_is_init_finished(_tls)))
        return 0;
    size_t held = 0;
    if (_tls) {
        held = static_cast<size_t>(SSL_pending(_tls));
        // Records read ahead but not yet decrypted are not counted by
        // SSL_pending; at most one record's worth is offered for them.
        if (SSL_has_pending(_tls))
            held = std::max<size_t>(held, kTlsRecordFill);
    }
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0 || n < 0)
        n = 0;
    return held + static_cast<size_t>(n);
}

size_t Socket::readArrived(unsigned char* to, size_t length)
{
    int fd = _fd.load();
    if (fd == -1 || _inputEnded || _lingering || length == 0)
        return 0;
    if (_tls)
        return SSL_is_init_finished(_tls) ? tlsReadInto(to, length) : 0;
    ssize_t r = plainRead(fd, to, length);
    return r > 0 ? static_cast<size_t>(r) : 0;
}

size_t Socket::tlsReadInto(unsigned char* to, size_t room)
{
    clearTlsErrors();
    size_t got = 0;
    while (got < room) {
        int r = SSL_read(_tls, to + got, static_cast<int>(std::min<size_t>(room - got, INT32_MAX)));
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        int e = SSL_get_error(_tls, r);
        if (e == SSL_ERROR_WANT_READ)
            break;
        if (e == SSL_ERROR_WANT_WRITE) {
            _readWantsWrite = true;
            wantWrite(true);
            break;
        }
        if (e == SSL_ERROR_ZERO_RETURN) {
            _endedCleanly = true;
        } else {
            unsigned long err, last = 0;
            while ((err = ERR_get_error()) != 0) {
                Log::logf(Log::DEBUG, kSocketLog, nullptr, 0, "SSL read error: %i / %s", e, errText(err).c_str());
                last = err;
            }
            if (last)
                _lastTlsErr = last;
        }
        close();
        break;
    }
    return got;
}

// ---------------------------------------------------------------- the I/O handler

void Socket::ioHandler(int events)
{
    if ((events & EV_CUSTOM) && _readCb)
        _readCb(nullptr, 0, false);

    if (events & EV_WRITE) {
        if (_readWantsWrite) {
            _readWantsWrite = false;
            events |= EV_READ;
        }
        if (_fd.load() != -1)
            _out.send(*this);
        bool drained = false;
        if (_out.empty()) {
            wantWrite(false);
            // A worker may have queued output between the check and the
            // switch; its own wantWrite(true) may already have run.
            if (_out.empty())
                drained = true;
            else
                wantWrite(true);
        }
        if (_held && !outputOverHold())
            setHeld(false);
        if (drained) {
            _lowArmed = false;
            if (_shutdownRequested && _fd.load() != -1)
                doShutdown();
            if (_buffEmptyCb)
                _buffEmptyCb();
            if (!_lingering)
                timeouts().remove(this);
        } else {
            // Output handed over by a worker came without write interest.
            if (_fd.load() != -1)
                wantWrite(true);
            deadline = static_cast<int64_t>(time(nullptr)) + writeTimeout;
            if (!_lingering)
                timeouts().add(this);
            if (_writeWantsRead)
                wantWrite(false); // the descriptor stays writable; wait for the peer's data instead
            if (_outputLowCb && _lowArmed && _fd.load() != -1 && _out.size() < outputLowWater) {
                _lowArmed = false;
                _outputLowCb();
            }
        }
    }

    // Input while the owner has paused it, which the kernel still reports
    // (see applyMaskLocked): it is read into the buffer, where the owner
    // finds it when it resumes, and an end or a reset behind it is learnt
    // now, while the paused request is still worked on. Only a full buffer
    // makes the pause real, or the kernel would report the rest for ever.
    if ((events & EV_READ) && !_lingering && _fd.load() != -1) {
        // An owner that reads, as most do between requests, needs no lock
        // to tell.
        bool pausedLazily = false;
        if (!(_eventMask.load(std::memory_order_relaxed) & EV_READ)) {
            std::lock_guard<std::mutex> lk(_ioMtx);
            pausedLazily = !(_eventMask & EV_READ) && (_appliedMask & EV_READ) && !_writeWantsRead && !_held;
        }
        if (pausedLazily) {
            read(true);
            {
                std::lock_guard<std::mutex> lk(_ioMtx);
                if (!(_eventMask & EV_READ) && (_fd.load() == -1 || _buffered == _buf.size() || (_tls && SSL_has_pending(_tls))))
                    stopReadingLocked();
            }
            events &= ~EV_READ;
            // Set before the owner looks: an owner's worker that looks after
            // it has the loop woken instead of leaving its work for later.
            _inputWhilePaused.store(true);
            if (_pausedInputCb)
                _pausedInputCb();
        }
    }

    // Output that grew beyond the hold (answers queued by a worker, or a
    // peer that stopped reading) stops the input before it is read.
    if ((events & EV_READ) && !_held && !_lingering && outputOverHold())
        setHeld(true);
    if ((events & EV_READ) && !(_held && !_writeWantsRead)) {
        for (;;) {
            const size_t before = _buffered;
            bool stoppedShort = read(false);
            const bool gotInput = _buffered > before || before == _buf.size();
            if (_writeWantsRead && _fd.load() != -1) {
                _writeWantsRead = false;
                if (!_out.empty())
                    wantWrite(true);
            }
            if (_lingering) {
                _buffered = 0;
                time_t now = time(nullptr);
                deadline = static_cast<int64_t>(std::min(now + lingerIdle, _lingerEnd));
                timeouts().add(this);
            }
            if (_readCb && _buffered > 0) {
                bool full = _buffered == _buf.size();
                size_t used = callReadCb(full);
                if (used == 0 && full) {
                    Log::log(Log::INFO, kSocketLog, nullptr, 0, "aborting connection (buffer full, no data consumed)");
                    close();
                } else if (used >= _buffered) {
                    _buffered = 0;
                } else if (used > 0) {
                    std::memmove(_buf.data(), _buf.data() + used, _buffered - used);
                    _buffered -= used;
                }
                if (std::exchange(_shutdownAfterReadCb, false) && _fd.load() != -1 && !_lingering && _out.empty())
                    doShutdown();
                if (!_held && !_lingering && outputOverHold())
                    setHeld(true);
                feedAfterReadCb();
            }
            // Held is the loop thread's own; what the watcher was told
            // matters only while the owner does not read.
            bool readOn = (_eventMask.load(std::memory_order_relaxed) & EV_READ) != 0 && !_held;
            bool watched = true;
            if (!readOn) {
                std::lock_guard<std::mutex> lk(_ioMtx);
                readOn = (_eventMask & EV_READ) != 0 && !_held;
                watched = (_appliedMask & EV_READ) != 0;
            }
            // With input paused the watcher no longer reports a reset,
            // which a client may have sent right behind its request: read
            // on now, so that the owner learns it is gone while the request
            // is still being worked on. A pause the kernel has not been
            // told of yet still reports it.
            if (stoppedShort && !readOn && !watched && !_lingering)
                read(true);
            // The owner wants more than the buffer holds, and no more will
            // come.
            if (_inputEnded && readOn && !_lingering && _fd.load() != -1) {
                endOfInput();
                break;
            }
            // Bytes the TLS object read ahead are no longer reported by the
            // descriptor. A partial record among them is not: its rest
            // comes through the descriptor, and only new input goes round.
            if (!(readOn && gotInput && _tls && SSL_has_pending(_tls) && _buffered < _buf.size()
                    && _fd.load() != -1))
                break;
        }
    }

    if (_fd.load() == -1) {
        timeouts().remove(this);
        runCloseCb();
    }
}
