#include "agent/transfer/TransferClient.h"

#include "common/TransferHeader.h"
#include "common/Util.h"

#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

EventLoop* TransferClient::_loop = nullptr;
TlsContext* TransferClient::_tlsContext = nullptr;
std::string TransferClient::_address;
EventWatcherAsync* TransferClient::_cleanupWatcher = nullptr;
std::mutex TransferClient::_mutex;
std::list<TransferClient*> TransferClient::_clients;
std::list<TransferClient*> TransferClient::_finished;
size_t TransferClient::_destroying = 0;
std::atomic<bool> TransferClient::_panelReadsEndMarks{false};

namespace {

// A transfer's task waits 30 seconds on the panel: a few quick retries are
// worth it, a long back-off is not.
constexpr long kMaxDelay = 4;
constexpr long kRetries = 3;
constexpr size_t kUploadReadBuffer = 256 * 1024;

EventLoop& loopOrThrow(EventLoop* loop)
{
    if (!loop)
        throw std::runtime_error("Failed to connect to Server");
    return *loop;
}

} // namespace

void TransferClient::init(EventLoop* loop, TlsContext* tls, const std::string& address)
{
    EventWatcherAsync* old;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _loop = loop;
        _tlsContext = tls;
        _address = address;
        old = _cleanupWatcher;
        _cleanupWatcher = loop ? loop->watchAsync([] { asyncCleanupHandler(); }, false) : nullptr;
    }
    delete old;
    // Clients finished while the old watcher was being replaced are not
    // left waiting for the next finish.
    if (_cleanupWatcher)
        _cleanupWatcher->trigger();
}

void TransferClient::setPanelReadsEndMarks(bool on)
{
    _panelReadsEndMarks = on;
}

bool TransferClient::panelReadsEndMarks()
{
    return _panelReadsEndMarks;
}

std::string TransferClient::dataAddress(const std::string& serverSetting, int supervisorPid, const std::string& offset)
{
    if (serverSetting.rfind("socket:", 0) == 0) {
        // Built in steps: GCC 12 takes the concatenation with the NUL for an
        // overrun and warns.
        std::string address("socket:");
        address.push_back('\0');
        address += "qvclient-internal-transfer-";
        address += std::to_string(supervisorPid);
        return address;
    }
    auto [host, port] = StringUtil::addrParseIpPort(serverSetting);
    long control = port.empty() ? 788 : std::stol(port);
    long data = control + (offset.empty() ? 1 : std::stol(offset));
    if (data < 1 || data > 65535)
        throw std::runtime_error("Invalid port " + std::to_string(data) + " for QVCP data socket");
    if (host.find(':') != std::string::npos)
        return "[" + host + "]:" + std::to_string(data);
    return host + ":" + std::to_string(data);
}

TransferClient::TransferClient(Directions direction, std::string command, uint32_t taskId, uint32_t random)
    : SocketClient("TransferClient", loopOrThrow(_loop), _tlsContext, kMaxDelay, kRetries,
          [this](SocketClient& c) { maxRetriesReachedCb(c); }),
      _direction(direction), _command(std::move(command)), _taskId(taskId), _random(random)
{
    if (_tls)
        setTlsMode(TlsClientRole);
}

TransferClient::~TransferClient() = default;

void TransferClient::startConnect()
{
    std::string printable = _address;
    if (printable.size() > 7 && printable[7] == '\0')
        printable[7] = '@';
    Log::log(Log::DEBUG, 0, nullptr, 0, "Connecting to QvcpServer for data connection: " + printable);
    if (!connect(_address))
        throw std::runtime_error("Failed to connect to Server");
    // Made on a worker, the connection's watcher is seen by a loop that
    // waits only once something wakes it.
    SocketClient::_loop.wakeup();
}

void TransferClient::connected(Socket&& socket)
{
    _socket = std::make_unique<Socket>(std::move(socket));
    _socket->setCloseCb([this] { socketClosedHandler(); });
    _socket->setReadCb(
        [this](const unsigned char* data, size_t length, bool full) { return ioRead(data, length, full); });
    if (_direction == DirectionDownload || _direction == DirectionTerminal) {
        _socket->setBuffEmptyCb([this] { parentWantRead(true); });
        _socket->setOutputLowCb([this] { outputLow(); });
    }
    // Reading also notices the panel closing the stream (a cancelled
    // download); what a kind does not want stays unconsumed.
    // An upload's bytes come in large pieces; each read is a write to the
    // file, and at the sockets' usual 4 KiB those calls were most of the
    // agent's work.
    if (_direction == DirectionUpload)
        _socket->growReadBuffer(kUploadReadBuffer);
    _socket->wantRead(true);
    try {
        onConnected();
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Transfer connection set-up failed: %s", e.what());
        maxRetriesReachedCb(*this);
    }
}

void TransferClient::socketClosedHandler()
{
    finish(this);
}

int TransferClient::sendHandshake(const nlohmann::json& metadata)
{
    if (!_socket)
        throw std::runtime_error("Invalid use. no socket present");
    auto* buffer = new std::vector<unsigned char>(TransferHeader::encode(_taskId, _random, metadata.dump()));
    ChunkQueue queue;
    queue.add(buffer);
    _state = StateTransferring;
    return _socket->send(queue);
}

int TransferClient::sendData(ChunkQueue& queue)
{
    if (!_socket)
        return 1;
    return _socket->send(queue);
}

void TransferClient::sockWantRead(bool on)
{
    if (_socket)
        _socket->wantRead(on);
}

bool TransferClient::outputEmpty() const
{
    return !_socket || _socket->buffEmpty();
}

void TransferClient::shutdownSocket()
{
    if (_socket)
        _socket->shutdown();
}

bool TransferClient::find(uint32_t taskId, uint32_t random, const std::function<void(TransferClient&)>& fn)
{
    std::lock_guard<std::mutex> lock(_mutex);
    for (TransferClient* c : _clients)
        if (c->_taskId == taskId && c->_random == random) {
            fn(*c);
            return true;
        }
    return false;
}

void TransferClient::finish(TransferClient* client)
{
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto it = _clients.begin(); it != _clients.end(); ++it)
        if (*it == client) {
            _finished.splice(_finished.end(), _clients, it);
            if (_cleanupWatcher)
                _cleanupWatcher->trigger();
            return;
        }
}

void TransferClient::asyncCleanupHandler()
{
    std::list<TransferClient*> done;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        done.swap(_finished);
        _destroying += done.size();
    }
    // Destroyed outside the mutex: a destructor that ends a child process or
    // closes a socket must not hold up creators on worker threads. Each
    // counts as live until its destructor (which removes an incomplete
    // upload, for one) has run.
    for (TransferClient* c : done) {
        try {
            delete c;
        } catch (...) {
            Log::log(Log::ERR, 0, nullptr, 0, "Error while destroying a transfer client");
        }
        std::lock_guard<std::mutex> lock(_mutex);
        --_destroying;
    }
}

void TransferClient::cleanup()
{
    std::list<TransferClient*> all;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        all.swap(_finished);
        all.splice(all.end(), _clients);
    }
    for (TransferClient* c : all)
        delete c;
}

size_t TransferClient::liveCount()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _clients.size() + _finished.size() + _destroying;
}

void TransferClient::endAfterOutput(States state)
{
    setState(state);
    if (_ending)
        return;
    _ending = true;
    if (hasSocket())
        shutdownSocket();
    else
        finish(this);
}

void TransferClient::announceOrderlyEnd(nlohmann::json& metadata)
{
    metadata[TransferHeader::orderlyEnd] = true;
    if (!_panelReadsEndMarks)
        return;
    std::vector<unsigned char> mark(TransferHeader::endMarkSize);
    common::Util::fillRandom(mark);
    // The panel holds back a stream's last bytes only while they could be
    // the mark's beginning: a byte that UTF-8 text never holds keeps a
    // followed log's last line from waiting there.
    mark[0] = 0xff;
    _endMark.assign(mark.begin(), mark.end());
    metadata[TransferHeader::endMark] = StringUtil::toHex(mark.data(), mark.size());
}

void TransferClient::endWhole(States state)
{
    if (!_endMark.empty() && !_ending) {
        ChunkQueue queue;
        queue.add(_endMark);
        // A socket already gone loses nothing: the panel finds no mark.
        sendData(queue);
    }
    endAfterOutput(state);
}
