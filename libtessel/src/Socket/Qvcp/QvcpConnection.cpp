#include "libtessel/Socket/Qvcp/QvcpConnection.h"

#include "Socket/Qvcp/QvcpWire.h"

#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/uio.h>
#include <type_traits>
#include <vector>

TimeoutManager QvcpConnection::_timeoutManager;
bool QvcpConnection::qvcp_debug = false;
long QvcpConnection::_authTimeout = QvcpConnection::defaultAuthTimeout;

namespace {

constexpr unsigned char kQvcpConnectionLog = 1;
constexpr size_t qvcpInputHold = 65536;
// What one pass reads of a large packet past the socket's buffer, so that
// other connections get their turn while a bulk transfer streams in.
constexpr size_t directReadTurn = 1024 * 1024;

// Room grows with what has arrived, never with what was announced: at most
// one read beyond the bytes held, or twice those once that is more (so a
// large packet is copied a bounded number of times), and never beyond the
// announced size.
template <class Container>
void appendGrowing(Container& c, uint64_t announced, const unsigned char* bytes, size_t count)
{
    const size_t need = c.size() + count;
    if (need > c.capacity()) {
        uint64_t room = std::max<uint64_t>({need, uint64_t(2) * c.size(), need + Socket::readBufferSize});
        c.reserve(static_cast<size_t>(std::min<uint64_t>(room, announced)));
    }
    // A string would build a temporary of the bytes first.
    if constexpr (std::is_same_v<Container, std::string>)
        c.append(reinterpret_cast<const char*>(bytes), count);
    else
        c.insert(c.end(), bytes, bytes + count);
}

} // namespace

QvcpConnection::QvcpConnection(ConnectionManager* manager, Socket&& socket) : Connection(manager, std::move(socket))
{
}

QvcpConnection::~QvcpConnection()
{
    if (deadline.load() != 0)
        _timeoutManager.remove(this);
    // A worker that finished the last request may still be leaving finish().
    std::lock_guard<std::mutex> lk(_requestMtx);
    _finishedRequests.clear();
    _openRequests.clear();
    _spareRequests.clear();
}

void QvcpConnection::init(EventLoop& loop)
{
    _timeoutManager.init(loop);
}

void QvcpConnection::setRequestCompleteCb(std::function<void(QvcpRequest&)> cb)
{
    _requestCompleteCb = std::move(cb);
}

void QvcpConnection::setAuthCb(const std::string& authType, std::function<void(const std::string&, QvcpRequest&)> cb)
{
    _authCb = std::move(cb);
    _authType = authType;
    _authPending = static_cast<bool>(_authCb);
    if (!_authCb)
        return;
    // The side that asks for authentication serves: a peer that sends
    // requests and does not read the answers stops being read while they
    // pile up, and one that does not log in in time is closed.
    _socket.setInputHold(qvcpInputHold);
    _authDeadline = static_cast<int64_t>(time(nullptr)) + _authTimeout;
    armDeadline();
}

void QvcpConnection::setDisconnectCb(std::function<void(QvcpConnection&)> cb)
{
    _disconnectCb = std::move(cb);
}

void QvcpConnection::setAuthenticated(bool authenticated)
{
    _authPending = !authenticated;
}

void QvcpConnection::enableLegacyCompat()
{
    if (_dataReceived)
        return;
    _legacyDeadline = static_cast<int64_t>(time(nullptr)) + legacyDelay;
    armDeadline();
}

void QvcpConnection::armDeadline()
{
    int64_t next = _legacyDeadline;
    if (_authDeadline && (!next || _authDeadline < next))
        next = _authDeadline;
    deadline = next;
    if (next)
        _timeoutManager.add(this);
    else
        _timeoutManager.remove(this);
}

void QvcpConnection::timeoutHandler()
{
    const int64_t now = static_cast<int64_t>(time(nullptr));
    if (_legacyDeadline && now >= _legacyDeadline) {
        _legacyDeadline = 0;
        if (!_dataReceived) {
            Log::log(Log::DEBUG, 0, nullptr, 0, "Enabling legacy mode for older QVCP client!");
            armDeadline();
            _socket.forceTlsConnect();
            return;
        }
    }
    if (_authDeadline && now >= _authDeadline) {
        _authDeadline = 0;
        if (_authPending && !_socket.isClosed()) {
            Log::logf(Log::INFO, kQvcpConnectionLog, nullptr, 0, "%s: no authentication within %ld seconds, closing connection",
                      _socket.getPeerAddr().c_str(), _authTimeout);
            armDeadline();
            // Nothing is owed to such a peer: no lingering either.
            _socket.close();
            socketClosedHandler();
            return;
        }
    }
    armDeadline();
}

// ---------------------------------------------------------------- reading

size_t QvcpConnection::ioRead(const unsigned char* data, size_t length, bool bufferFull)
{
    _dataReceived = 1;
    // Requests finished before this pass (a worker that finished one while
    // the last pass ran may still be leaving finish()) are released or made
    // new for the packets to come once this pass has answered what it
    // reads, outside the mutex: neither stands between a message and its
    // answer, or keeps a worker's finish() waiting.
    std::list<QvcpRequest> finished;
    bool readOn;
    {
        std::lock_guard<std::mutex> lk(_requestMtx);
        finished.splice(finished.end(), _finishedRequests);
        // The socket hands over what it read before the end of the stream
        // after it has closed; a worker that finished the last request in
        // between has already told the owner and marked this connection for
        // destruction. A request made now would outlive it.
        readOn = data && length != 0 && !_disconnected;
        if (readOn) {
            _inIoRead = true;
            // A spare request is taken under this lock already; a new one,
            // which may fail to allocate, is made where the reading handles
            // such failures.
            if (!_current && !_spareRequests.empty()) {
                _current = &nextRequestLocked();
                _readState = ReadHeader;
            }
        }
    }
    if (!readOn)
        return data && length != 0 ? length : 0;
    size_t consumed = readPackets(data, length, bufferFull);
    bool disconnect = false;
    {
        std::lock_guard<std::mutex> lk(_requestMtx);
        _inIoRead = false;
        if (_openRequests.empty() && _socket.isClosed())
            disconnect = claimDisconnectLocked();
    }
    if (disconnect) {
        finished.clear();
        disconnectNow();
        return consumed;
    }
    keepSpareRequests(finished);
    return consumed;
}

size_t QvcpConnection::readPackets(const unsigned char* data, size_t length, bool moreArrived)
{
    size_t consumed = 0;
    // A complete packet is dispatched even when its last step took no byte
    // (empty command and data), not only when more input arrives. A full
    // buffer that ends inside a packet's data says that more may wait in the
    // kernel: that is read straight into the packet once the buffer is used
    // up.
    while (consumed < length || (_current && _readState == Complete)
           || (moreArrived && _current && _readState == ReadData)) {
        try {
            if (!_current) {
                std::lock_guard<std::mutex> lk(_requestMtx);
                _current = &nextRequestLocked();
                _readState = ReadHeader;
            }
            size_t n;
            switch (_readState) {
            case ReadHeader:
                n = parseHeaders(data + consumed, length - consumed);
                if (n != 0 && _readState != Complete)
                    n += takeWholePacket(data + consumed + n, length - consumed - n);
                break;
            case ReadCmd:
                n = parseCmd(data + consumed, length - consumed);
                break;
            case ReadData:
                if (consumed == length) {
                    moreArrived = false;
                    if (!readArrivedData())
                        return consumed;
                    continue;
                }
                n = parseData(data + consumed, length - consumed);
                break;
            default: {
                QvcpRequest& request = *_current;
                dispatch(request);
                _current = nullptr;
                continue;
            }
            }
            if (n == 0)
                return consumed;
            consumed += n;
        } catch (const std::exception& e) {
            if (!failPass(e.what()))
                return consumed;
        } catch (...) {
            // Not ours to judge, but it must not leave this connection
            // reading with a request half-dispatched.
            if (!failPass("unknown exception"))
                return consumed;
        }
    }
    return consumed;
}

QvcpRequest& QvcpConnection::nextRequestLocked()
{
    if (_spareRequests.empty())
        return _openRequests.emplace_back(this);
    _openRequests.splice(_openRequests.end(), _spareRequests, _spareRequests.begin());
    return _openRequests.back();
}

void QvcpConnection::keepSpareRequests(std::list<QvcpRequest>& finished)
{
    while (!finished.empty() && _spareRequests.size() < spareRequests) {
        renewRequest(finished.front());
        _spareRequests.splice(_spareRequests.end(), finished, finished.begin());
    }
}

void QvcpConnection::renewRequest(QvcpRequest& r)
{
    std::string cmd = std::move(r._cmd);
    std::vector<unsigned char> data = std::move(r._data);
    // Made anew rather than reset member by member: every field starts as a
    // fresh request's does (a packet of unknown format stays JSON), also
    // those added later. Nothing here throws.
    std::destroy_at(&r);
    std::construct_at(&r, this);
    if (cmd.capacity() <= spareBufferBound) {
        cmd.clear();
        r._cmd = std::move(cmd);
    }
    if (data.capacity() <= spareBufferBound) {
        data.clear();
        r._data = std::move(data);
    }
}

bool QvcpConnection::failPass(const char* text)
{
    // The text may quote the peer (an unknown command name).
    Log::logf(Log::ERR, kQvcpConnectionLog, nullptr, 0, "Error while processing Qvcp Packet: %s",
              StringUtil::hexEscapeNonPrintable(text).c_str());
    QvcpRequest* failed = _current;
    bool positionLost = _readState != Complete;
    // Cleared first: a shutdown may close at once and run the close handler
    // from in here.
    _current = nullptr;
    if (failed)
        finish(*failed);
    if (positionLost) {
        _socket.shutdown();
        return false;
    }
    // The packet was read whole, so the stream is still in step: packets
    // behind it in this buffer are read now rather than left waiting until
    // the peer sends something more.
    return true;
}

size_t QvcpConnection::parseHeaders(const unsigned char* bytes, size_t count)
{
    if (count == 0)
        return 0;
    QvcpRequest& r = *_current;
    // Taken once: the stores below may alias the input as far as the
    // compiler knows, and would make it load the byte again for each.
    const unsigned char flags = bytes[0];
    r._response = flags & 0x01;
    r._stream = flags & 0x02;
    r._final = flags & 0x04;
    r._version = (flags >> 3) & 0x07;
    // Checked on the first byte: a peer speaking something else is refused
    // before it has to send more.
    if (r._version != 1)
        throw std::runtime_error("Unsupported Qvcp version: " + std::to_string(r._version));
    if (count < QvcpPacket::headerSize)
        return 0;

    const uint64_t cmdLength = QvcpWire::loadLe<uint16_t>(bytes + 2);
    const uint64_t dataLength = QvcpWire::loadLe<uint32_t>(bytes + 4);
    const uint64_t limit = _authPending ? maxPacketBeforeAuth : maxPacketAfterAuth;
    if (cmdLength + dataLength > limit)
        throw std::runtime_error(StringUtil::sprintf(
            "Qvcp packet too large: %llu bytes announced, %llu allowed%s", static_cast<unsigned long long>(cmdLength + dataLength),
            static_cast<unsigned long long>(limit), _authPending ? " before authentication" : ""));

    r._cmdLength = cmdLength;
    r._dataLength = dataLength;
    r._taskId = QvcpWire::loadLe<uint32_t>(bytes + 8);
    const unsigned char kind = bytes[12];
    r._compressed = kind & 0x01;
    const unsigned format = (kind >> 1) & 0x0F;
    if (format == QvcpPacket::Binary || format == QvcpPacket::Json)
        r._format = static_cast<QvcpPacket::Format>(format);
    if (cmdLength != 0)
        _readState = ReadCmd;
    else
        _readState = dataLength != 0 ? ReadData : Complete;
    return QvcpPacket::headerSize;
}

size_t QvcpConnection::takeWholePacket(const unsigned char* bytes, size_t count)
{
    // A packet that has arrived whole, as small ones mostly do, is taken in
    // one step: its size is all there, so nothing is sized by what was only
    // announced.
    QvcpRequest& r = *_current;
    if (r._cmdLength + r._dataLength > count)
        return 0;
    const size_t cmdLength = static_cast<size_t>(r._cmdLength);
    const size_t dataLength = static_cast<size_t>(r._dataLength);
    r._cmd.assign(reinterpret_cast<const char*>(bytes), cmdLength);
    r._data.assign(bytes + cmdLength, bytes + cmdLength + dataLength);
    _readState = Complete;
    return cmdLength + dataLength;
}

size_t QvcpConnection::parseCmd(const unsigned char* bytes, size_t count)
{
    QvcpRequest& r = *_current;
    size_t take = static_cast<size_t>(std::min<uint64_t>(count, r._cmdLength - r._cmd.size()));
    appendGrowing(r._cmd, r._cmdLength, bytes, take);
    if (r._cmd.size() == r._cmdLength)
        _readState = r._dataLength == 0 ? Complete : ReadData;
    return take;
}

size_t QvcpConnection::parseData(const unsigned char* bytes, size_t count)
{
    QvcpRequest& r = *_current;
    size_t take = static_cast<size_t>(std::min<uint64_t>(count, r._dataLength - r._data.size()));
    appendGrowing(r._data, r._dataLength, bytes, take);
    if (r._data.size() == r._dataLength)
        _readState = Complete;
    return take;
}

bool QvcpConnection::readArrivedData()
{
    QvcpRequest& r = *_current;
    std::vector<unsigned char>& data = r._data;
    size_t turn = directReadTurn;
    while (data.size() < r._dataLength && turn > 0) {
        // Only what the kernel already holds: room is never made for bytes
        // that are merely announced.
        const size_t want =
            std::min({static_cast<size_t>(r._dataLength - data.size()), turn, _socket.arrivedBytes()});
        if (want == 0)
            break;
        const size_t held = data.size();
        if (held + want > data.capacity())
            data.reserve(static_cast<size_t>(std::min<uint64_t>(r._dataLength, std::max(held + want, 2 * held))));
        data.resize(held + want);
        const size_t got = _socket.readArrived(data.data() + held, want);
        data.resize(held + got);
        if (got == 0)
            break;
        turn -= got;
    }
    if (data.size() != r._dataLength)
        return false;
    _readState = Complete;
    return true;
}

void QvcpConnection::dispatch(QvcpRequest& request)
{
    if (qvcp_debug)
        request.logDump();
    if (_authPending) {
        if (_authCb) {
            _authCb(_authType, request);
            return;
        }
    } else if (_requestCompleteCb) {
        _requestCompleteCb(request);
        return;
    }
    // Nobody to take it: finished here, so that reading goes on and the
    // connection can still be cleaned up after close.
    Log::logf(Log::EMERG, kQvcpConnectionLog, nullptr, 0, "No callback found for '%s'",
              StringUtil::hexEscapeNonPrintable(request.getCmd()).c_str());
    finish(request);
}

// ---------------------------------------------------------------- requests

void QvcpConnection::finish(QvcpRequest& request)
{
    bool disconnect = false;
    {
        std::lock_guard<std::mutex> lk(_requestMtx);
        auto it = std::find_if(_openRequests.begin(), _openRequests.end(),
                               [&](const QvcpRequest& r) { return &r == &request; });
        if (it == _openRequests.end())
            return;
        _finishedRequests.splice(_finishedRequests.end(), _openRequests, it);
        if (_openRequests.empty() && !_inIoRead && _socket.isClosed())
            disconnect = claimDisconnectLocked();
    }
    if (disconnect)
        disconnectNow();
}

bool QvcpConnection::claimDisconnectLocked()
{
    if (_disconnected)
        return false;
    _disconnected = true;
    return true;
}

void QvcpConnection::disconnectNow()
{
    // Outside the request mutex: the manager destroys connections under its
    // own mutex and the destructor takes the request mutex, so taking them
    // the other way round here could deadlock. Nothing of this object is
    // touched after the marking, from which on the loop thread may destroy
    // it.
    if (_disconnectCb)
        _disconnectCb(*this);
    _manager->markConnectionCleanup(*this);
}

void QvcpConnection::socketClosedHandler()
{
    bool disconnect = false;
    {
        std::lock_guard<std::mutex> lk(_requestMtx);
        disconnect = closeRequestsLocked();
    }
    if (disconnect)
        disconnectNow();
}

bool QvcpConnection::closeRequestsLocked()
{
    if (_current && _readState != Complete) {
        auto it = std::find_if(_openRequests.begin(), _openRequests.end(),
                               [&](const QvcpRequest& r) { return &r == _current; });
        if (it != _openRequests.end())
            _finishedRequests.splice(_finishedRequests.end(), _openRequests, it);
        _current = nullptr;
    }
    if (_openRequests.empty()) {
        // Closed from inside our own reading (a callback shut the socket
        // down): further packets of the buffer may still become requests,
        // so ioRead decides when it returns.
        return !_inIoRead && claimDisconnectLocked();
    }
    // The last finish() disconnects.
    for (QvcpRequest& r : _openRequests)
        r.abort();
    return false;
}

// ---------------------------------------------------------------- sending

bool QvcpConnection::sendSmall(const QvcpPacket& packet, int& result)
{
    if (packet._cmd.size() + packet._data.size() > smallPacket)
        return false;
    // Header on the stack, command and data lent for the call: a message
    // written at once costs no allocation.
    unsigned char head[QvcpPacket::headerSize];
    packet.headerBytes(head);
    struct iovec pieces[3] = {
        {head, sizeof head},
        {const_cast<char*>(packet._cmd.data()), packet._cmd.size()},
        {const_cast<unsigned char*>(packet._data.data()), packet._data.size()},
    };
    result = _socket.send(pieces, 3);
    return true;
}

int QvcpConnection::send(const QvcpPacket& packet)
{
    int result;
    if (sendSmall(packet, result))
        return result;
    ChunkQueue queue;
    const bool lent = packet.serializeTransient(queue);
    result = _socket.send(queue);
    if (!lent)
        return result;
    // Large data was lent, not copied: what the direct write did not take
    // is copied before the caller may change or free the packet.
    try {
        _socket.ownTransientOutput();
    } catch (...) {
        // Part of the stream is lost: the peer must not read on past it.
        _socket.shutdown();
        throw;
    }
    return result;
}

int QvcpConnection::send(QvcpPacket&& packet)
{
    int result;
    if (sendSmall(packet, result))
        return result;
    ChunkQueue queue;
    packet.serializeTaking(queue);
    return _socket.send(queue);
}

int QvcpConnection::send(const SerializableInterface& object)
{
    // A packet sent through the generic interface (the agent's answers
    // through its panel client) takes the small packets' way as well: the
    // same bytes without a heap buffer for the header.
    if (const auto* packet = dynamic_cast<const QvcpPacket*>(&object)) {
        int result;
        if (sendSmall(*packet, result))
            return result;
    }
    ChunkQueue queue;
    object.serialize(queue);
    return _socket.send(queue);
}

int QvcpConnection::sendRaw(ChunkQueue& queue)
{
    return _socket.send(queue);
}

void QvcpConnection::shutdown()
{
    // A worker that refuses a login ends the connection as well: handed to
    // the loop thread, where the socket's TLS object and watcher belong.
    if (_socket.loop().isLoopThread())
        _socket.shutdown();
    else
        _socket.requestShutdown();
}

void QvcpConnection::abort() {}

// ---------------------------------------------------------------- peer

const std::string& QvcpConnection::getPeerAddr() const
{
    return _socket.getPeerAddr();
}

const std::string& QvcpConnection::getPeerPort() const
{
    return _socket.getPeerPort();
}

int32_t QvcpConnection::getPeerPid() const
{
    return _socket.getPeerPid();
}

int32_t QvcpConnection::getPeerUid() const
{
    return _socket.getPeerUid();
}

int32_t QvcpConnection::getPeerGid() const
{
    return _socket.getPeerGid();
}

const std::string& QvcpConnection::getServerAddr() const
{
    return _socket.getServerAddr();
}

const std::string& QvcpConnection::getServerPort() const
{
    return _socket.getServerPort();
}
