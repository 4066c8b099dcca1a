#include "server/Agents/TransferConnection.h"

#include "common/TransferHeader.h"
#include "server/Agents/HttpUploadStorage.h"
#include "server/Agents/QvcpHttpStorage.h"

#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Qvcp/QvcpException.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/LogThrottle.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <typeinfo>

namespace {

// An upload's task waits this long for the agent's answer once its stream
// has ended.
constexpr long kUploadAnswerWait = 5;
// What one relay step of a download takes from the kernel beyond the read
// buffer: fewer, larger pieces towards the browser.
constexpr size_t kBulkPiece = 256 * 1024;
// What one read of a TLS stream takes from the kernel: four records.
constexpr size_t kTlsReadBuffer = 4 * (16384 + 256);
// What one read of an upload's body takes from the browser's connection:
// each read is a send towards the agent, and at the sockets' usual 4 KiB
// the two system calls per piece were most of the panel's work.
constexpr size_t kUploadReadBuffer = 256 * 1024;
// Seconds between two log lines about peers that stalled in their opening.
constexpr int64_t kStalledLogInterval = 60;
// Texts from a peer go into the log cut to this length.
constexpr size_t kLogTextMax = 256;

std::string logText(const char* text)
{
    std::string t(text);
    if (t.size() > kLogTextMax)
        t.resize(kLogTextMax);
    return StringUtil::hexEscapeNonPrintable(t);
}

// Compares without a data-dependent branch: the time taken tells a peer
// nothing about how much of its guess was right.
bool sameRandom(uint32_t a, uint32_t b)
{
    volatile uint32_t diff = a ^ b;
    return diff == 0;
}

} // namespace

TimeoutManager TransferConnection::_timeoutManager;
long TransferConnection::_openingTimeout = TransferConnection::defaultOpeningTimeout;

size_t TransferConsumer::ioRead(const unsigned char* data, size_t length, bool bufferFull, bool& pause, bool& finished)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!_connection)
        return 0;
    return _connection->requestRead(data, length, bufferFull, pause, finished);
}

void TransferConsumer::connectionBufferEmptyHandler()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (_connection)
        _connection->requestBufEmpty();
}

void TransferConsumer::abort()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (_connection)
        _connection->abort();
    _connection = nullptr;
}

void TransferConsumer::connectionFinished()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _connection = nullptr;
}

void TransferConnection::init(EventLoop& loop)
{
    _timeoutManager.init(loop);
}

void TransferConnection::accept(ConnectionManager* manager, Socket&& socket)
{
    auto* connection = new TransferConnection(manager, std::move(socket));
    manager->registerConnection(connection);
}

TransferConnection::TransferConnection(ConnectionManager* manager, Socket&& socket) : Connection(manager, std::move(socket))
{
    // The agent took what was queued for it: the browser's upload body may
    // flow again.
    _socket.setBuffEmptyCb([this] {
        if (_consumer)
            _consumer->continueRead();
    });
    // A download's records come several to a read.
    _socket.setTlsReadBuffer(kTlsReadBuffer);
    deadline = static_cast<int64_t>(time(nullptr)) + _openingTimeout;
    _timeoutManager.add(this);
}

void TransferConnection::endOpening()
{
    if (deadline.load() != 0) {
        deadline = 0;
        _timeoutManager.remove(this);
    }
}

void TransferConnection::timeoutHandler()
{
    deadline = 0;
    if ((_state != Header && _state != Metadata) || _socket.isClosed())
        return;
    // A flood of such peers makes one line a minute, with their number.
    static LogThrottle throttle(kStalledLogInterval);
    unsigned long unlogged = 0;
    if (throttle.admit(unlogged))
        Log::logf(Log::INFO, 0, nullptr, 0,
            "%s: no complete transfer opening within %ld seconds, closing connection (%lu more since the last line)",
            _socket.getPeerAddr().c_str(), _openingTimeout, unlogged);
    // Nothing is owed to such a peer: no lingering either.
    _state = Failed;
    _socket.close();
    socketClosedHandler();
}

TransferConnection::~TransferConnection()
{
    _timeoutManager.remove(this);
    // Looked at without QvcpTask::getTask, which would disarm the timeout an
    // upload's task waits on for the agent's answer.
    bool processing = false;
    if (_taskId != 0 && _bound) {
        std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
        auto it = QvcpTask::_tasksList.find(_taskId);
        processing = it != QvcpTask::_tasksList.end() && it->second->isProcessing();
    }
    if (processing)
        QvcpTask::removeTask(_taskId);
}

int TransferConnection::send(const SerializableInterface&)
{
    return 1;
}

int TransferConnection::sendRaw(ChunkQueue& queue)
{
    return _socket.send(queue);
}

void TransferConnection::shutdown()
{
    _state = Closing;
    _socket.shutdown();
}

void TransferConnection::requestBufEmpty()
{
    if (!_socket.isClosed())
        _socket.wantRead(true);
}

int TransferConnection::sendToAgent(const unsigned char* data, size_t length)
{
    ChunkQueue queue;
    queue.add(new std::vector<unsigned char>(data, data + length));
    return _socket.send(queue);
}

void TransferConnection::bindTerminal(HttpRequest* request, Objects::Server* server, std::string name, std::string id,
    TerminalOutput output, TerminalClosed closed)
{
    _kind = Terminal;
    _request = request;
    _server = server;
    _terminalName = std::move(name);
    _terminalId = std::move(id);
    _terminalOutput = std::move(output);
    _terminalClosed = std::move(closed);
}

void TransferConnection::fail(const char* what)
{
    // A peer's fault, not the panel's: error, not emergency.
    Log::log(Log::ERR, 0, nullptr, 0, "Error in TransferConnection: " + logText(what) + " -> aborting");
    _state = Failed;
    endOpening();
    _socket.shutdown();
}

size_t TransferConnection::ioRead(const unsigned char* data, size_t length, bool bufferFull)
{
    size_t pos = 0;
    try {
        while (pos < length) {
            switch (_state) {
            case Header: {
                // Checked on the first byte: a peer speaking something else
                // is refused before it has to send more.
                if (data[pos] != TransferHeader::version)
                    throw std::runtime_error(
                        StringUtil::sprintf("Received unknown version on transfer socket: %u", data[pos]));
                if (length - pos < TransferHeader::size)
                    return pos;
                TransferHeader::Fields f = TransferHeader::decode(data + pos);
                _taskId = f.taskId;
                _random = f.random;
                _metadataLength = f.metadataLength;
                // The length is reserved before the bytes come: an
                // unchecked one would let any peer make the panel allocate
                // 4 GiB. A stream without metadata would only idle.
                if (_metadataLength == 0)
                    throw std::runtime_error("Transfer metadata missing");
                if (_metadataLength > TransferHeader::maxMetadata)
                    throw std::runtime_error(
                        StringUtil::sprintf("Transfer metadata too large: %u bytes", _metadataLength));
                _metadata.reserve(_metadataLength);
                _state = Metadata;
                pos += TransferHeader::size;
                break;
            }
            case Metadata: {
                size_t n = std::min<size_t>(length - pos, _metadataLength - _metadata.size());
                _metadata.insert(_metadata.end(), data + pos, data + pos + n);
                pos += n;
                if (_metadata.size() == _metadataLength) {
                    _state = Handshake;
                    endOpening();
                    processHandshake();
                }
                break;
            }
            case Relay: {
                size_t n = transferData(data + pos, length - pos, bufferFull);
                if (n == 0)
                    return pos;
                pos += n;
                break;
            }
            default:
                // After a failed handshake or the end of the relay the
                // peer's further bytes mean nothing.
                return length;
            }
        }
    } catch (const std::exception& e) {
        fail(e.what());
        return length;
    }
    return pos;
}

void TransferConnection::processHandshake()
{
    _metadataJson = JsonInput::parse(reinterpret_cast<const char*>(_metadata.data()),
        reinterpret_cast<const char*>(_metadata.data() + _metadata.size()));
    std::vector<unsigned char>().swap(_metadata);

    // The HTTP side cannot free a parked request while it is being bound.
    std::lock_guard<std::mutex> cleanup(HttpConnection::_cleanupMtx);

    // The random number is checked before the task is touched: fetching it
    // disarms its timeout, and a stranger's stream must leave the task as it
    // was (it drops only itself).
    {
        std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
        auto it = QvcpTask::_tasksList.find(_taskId);
        if (it == QvcpTask::_tasksList.end())
            throw Qvcp::exception(Qvcp::InternalError, StringUtil::sprintf("Qvcp-Task not found: %u", _taskId));
        if (!sameRandom(it->second->getRandom(), _random))
            throw std::runtime_error(StringUtil::sprintf("Invalid random received for taskId %u", _taskId));
    }
    QvcpTask* task = QvcpTask::getTask(_taskId);

    try {
        if (auto* http = dynamic_cast<QvcpHttpStorage*>(task)) {
            _request = http->request;
            if (!_request)
                throw std::runtime_error("Parked task without a request");
            if (http->mode == QvcpHttpStorage::Download)
                processHandshakeDownload(*http);
            else
                processHandshakeUpload(*http);
        } else if (auto* terminal = dynamic_cast<TransferTerminalTask*>(task)) {
            terminal->terminalArrived(*this);
            if (_kind != Terminal)
                throw std::runtime_error("Terminal task did not bind the stream");
        } else {
            throw std::runtime_error(std::string("Unknown type of QvcpTask found. don't know how to handle: ")
                + typeid(*task).name());
        }
        _bound = true;
        if (_state == Handshake)
            _state = Relay;
        task->startProcessing();
        task->stopTimeout();
    } catch (const std::exception& e) {
        Log::log(Log::ERR, 0, nullptr, 0, "Error while transfer handshake processing: " + logText(e.what()));
        if (_request && _kind == Download) {
            try {
                releaseBrowser(*_request);
            } catch (...) {
            }
        }
        if (_consumer) {
            _consumer->connectionFinished();
            _consumer = nullptr;
        }
        // Answers a parked request 500 and finishes it: the stream must not
        // touch it again.
        _request = nullptr;
        _kind = None;
        task->abort(Qvcp::InternalError, "Error while transfer handshake");
        _state = Handshake;
        _socket.shutdown();
    }
}

void TransferConnection::processHandshakeDownload(QvcpHttpStorage& task)
{
    auto response = std::make_unique<HttpResponse>(*_request);
    response->setStatus(task.response.getStatus());
    for (const auto& [name, value] : task.response.getHeaders())
        response->addHeader(name, value);
    std::string type = "application/octet-stream";
    int64_t total = 0;
    bool sized = false;
    if (_metadataJson.is_object()) {
        if (_metadataJson.contains("content-type"))
            type = _metadataJson["content-type"].get<std::string>();
        if (_metadataJson.contains("size")) {
            const auto& size = _metadataJson["size"];
            if (!size.is_number_integer() || size.get<int64_t>() < 0)
                throw std::runtime_error("Invalid size in transfer metadata");
            total = size.get<int64_t>();
            sized = true;
        }
        if (_metadataJson.contains(TransferHeader::orderlyEnd)) {
            const auto& orderly = _metadataJson[TransferHeader::orderlyEnd];
            if (!orderly.is_boolean())
                throw std::runtime_error("Invalid orderlyEnd in transfer metadata");
            _orderlyEnd = orderly.get<bool>();
        }
        if (_metadataJson.contains(TransferHeader::endMark)) {
            const auto& mark = _metadataJson[TransferHeader::endMark];
            std::string bytes;
            if (mark.is_string() && mark.get_ref<const std::string&>().size() == 2 * TransferHeader::endMarkSize) {
                const std::string& hex = mark.get_ref<const std::string&>();
                for (size_t i = 0; i < hex.size(); i += 2) {
                    const int high = StringUtil::hexValue(static_cast<unsigned char>(hex[i]));
                    const int low = StringUtil::hexValue(static_cast<unsigned char>(hex[i + 1]));
                    if (high < 0 || low < 0)
                        break;
                    bytes.push_back(static_cast<char>(high << 4 | low));
                }
            }
            // A stream with a length has no need of one: a second sign of
            // its end could only disagree with the first.
            if (bytes.size() != TransferHeader::endMarkSize || sized)
                throw std::runtime_error("Invalid endMark in transfer metadata");
            _endMark = std::move(bytes);
        }
    }
    // Type and size become header lines: no line break may end up there.
    if (type.find_first_of("\r\n") != std::string::npos || type.size() > 255)
        throw std::runtime_error("Invalid content-type in transfer metadata");
    response->contentType(type);
    if (sized)
        response->addHeader("Content-Length", std::to_string(total));
    else
        response->setChunked();
    HttpConnection& browser = _request->getConnection<HttpConnection>();

    _kind = Download;
    _total = total;
    _response = std::move(response);
    if (sized && total == 0) {
        _request->answer(*_response);
        _state = Closing;
        _socket.shutdown();
        return;
    }
    _socket.wantRead(true);
    // Reading from the agent paused at the browser's high-water mark
    // resumes while the browser still has the low-water mark's bytes to
    // read, not once it has run dry.
    browser.setBuffEmptyCb([this] { requestBufEmpty(); });
    browser.setOutputLowCb([this] { requestBufEmpty(); });
    // A browser that leaves while reading from the agent is paused drains
    // nothing more: resumed, the relay finds its request aborted and ends.
    _request->setAbortCb([this] { requestBufEmpty(); });
}

void TransferConnection::processHandshakeUpload(QvcpHttpStorage&)
{
    int64_t total = std::stoll(_request->getHeader("content-length"));
    if (total < 0)
        throw std::runtime_error("Invalid Content-Length of an upload");
    _kind = Upload;
    _total = total;
    auto consumer = std::make_unique<TransferConsumer>(this);
    _consumer = consumer.get();
    _request->setConsumer(std::move(consumer));
    if (total > static_cast<int64_t>(Socket::readBufferSize))
        _request->getConnection<HttpConnection>().growReadBuffer(kUploadReadBuffer);
    uploadRegistry([this](HttpUploadStorage& uploads) { uploads.prepared(_taskId); });
}

void TransferConnection::uploadRegistry(const std::function<void(HttpUploadStorage&)>& fn) const
{
    if (!_request)
        return;
    std::shared_ptr<HttpUploadStorage> uploads;
    try {
        uploads = HttpUploadStorage::of(*_request);
    } catch (...) {
        return;
    }
    if (uploads)
        fn(*uploads);
}

size_t TransferConnection::transferData(const unsigned char* data, size_t length, bool)
{
    if (length == 0)
        return 0;
    size_t n = length;
    if (_total != 0)
        n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), _total - _relayed));
    if (n == 0) {
        // More than announced: the rest is not the browser's.
        _state = Closing;
        _socket.shutdown();
        return length;
    }
    switch (_kind) {
    case Download: {
        // The bytes handed over, then what else has arrived, read straight
        // into reusable pieces that the browser's socket gives back once
        // written.
        int64_t budget = kBulkPiece;
        if (_total != 0)
            budget = std::min<int64_t>(budget, _total - _relayed);
        int64_t step = 0;
        const unsigned char* handed = data;
        size_t handedLeft = n;
        std::vector<OutputPiece::Ptr> pieces;
        while (budget > 0) {
            OutputPiece::Ptr piece = OutputPiece::take();
            const size_t room = static_cast<size_t>(std::min<int64_t>(budget, OutputPiece::capacity));
            const size_t first = std::min(handedLeft, room);
            std::memcpy(piece->data(), handed, first);
            handed += first;
            handedLeft -= first;
            piece->length = first;
            // Every byte handed over is taken before more is read.
            if (handedLeft == 0 && n == length) {
                const size_t more = std::min(room - first, _socket.arrivedBytes());
                if (more > 0)
                    piece->length += _socket.readArrived(piece->data() + first, more);
            }
            const size_t got = piece->length;
            if (got == 0)
                break;
            pieces.push_back(std::move(piece));
            step += static_cast<int64_t>(got);
            budget -= static_cast<int64_t>(got);
            if (got < room)
                break;
        }
        const int64_t out = _endMark.empty() ? step : holdBackMark(pieces, step);
        for (OutputPiece::Ptr& piece : pieces) {
            // A piece mostly empty (a slow agent's small records) is copied
            // out: output is bounded by its bytes, and a queue of such
            // pieces would hold many times that in memory.
            if (piece->length < OutputPiece::capacity / 4)
                _response->add(new std::vector<unsigned char>(piece->data(), piece->data() + piece->length));
            else
                _response->add(std::move(piece));
        }
        // Nothing to send yet (all of it held back): the browser's answer
        // does not begin before its first byte.
        const int rc = out > 0 ? _request->sendRaw(*_response) : 0;
        if (rc == 1) {
            _state = Failed;
            _socket.shutdown();
            return 0;
        }
        if (rc == 2)
            _socket.wantRead(false);
        _relayed += out;
        if (_total != 0 && _relayed >= _total) {
            _state = Closing;
            _socket.shutdown();
        }
        break;
    }
    case Terminal: {
        int rc = _terminalOutput ? _terminalOutput(data, n) : 1;
        if (rc == 1) {
            _state = Failed;
            _socket.shutdown();
            return 0;
        }
        if (rc == 2)
            _socket.wantRead(false);
        _relayed += static_cast<int64_t>(n);
        break;
    }
    default:
        break;
    }
    return n;
}

int64_t TransferConnection::holdBackMark(std::vector<OutputPiece::Ptr>& pieces, int64_t step)
{
    // Only what could still become the mark waits: the longest end of the
    // stream so far that begins the mark. Anything else goes at once, so a
    // followed log's last line is not kept from the browser; the agent's
    // marks begin with a byte text never ends in, and the wait is for
    // nothing in practice.
    const size_t size = _endMark.size();
    std::string tail; // the last bytes not relayed yet, at most the mark's size
    for (auto it = pieces.rbegin(); it != pieces.rend() && tail.size() < size; ++it) {
        const size_t take = std::min(size - tail.size(), (*it)->length);
        tail.insert(0, reinterpret_cast<const char*>((*it)->data() + (*it)->length - take), take);
    }
    if (tail.size() < size)
        tail.insert(0, _held.substr(_held.size() - std::min(_held.size(), size - tail.size())));
    size_t keep = std::min(tail.size(), size);
    while (keep > 0 && tail.compare(tail.size() - keep, keep, _endMark, 0, keep) != 0)
        --keep;

    std::string going;
    int64_t out = 0;
    if (static_cast<int64_t>(keep) <= step) {
        std::string held(keep, '\0');
        for (size_t need = keep; need > 0;) {
            OutputPiece& last = *pieces.back();
            const size_t take = std::min(need, last.length);
            std::memcpy(held.data() + need - take, last.data() + last.length - take, take);
            last.length -= take;
            need -= take;
            if (last.length == 0)
                pieces.pop_back();
        }
        going.swap(_held);
        _held = std::move(held);
        out = step - static_cast<int64_t>(keep);
    } else {
        // The whole step and the end of what was held before wait.
        const size_t fromHeld = keep - static_cast<size_t>(step);
        going = _held.substr(0, _held.size() - fromHeld);
        _held = tail.substr(tail.size() - keep);
        pieces.clear();
    }
    out += static_cast<int64_t>(going.size());
    if (!going.empty())
        _response->add(new std::string(std::move(going)));
    return out;
}

size_t TransferConnection::requestRead(const unsigned char* data, size_t length, bool, bool& pause, bool& finished)
{
    if (_state == Failed || _socket.isClosed())
        return 0;
    size_t n = length;
    if (_total != 0)
        n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), _total - _relayed));
    if (n == 0) {
        finished = true;
        return 0;
    }
    ChunkQueue queue;
    queue.add(new std::vector<unsigned char>(data, data + n));
    int rc = _socket.send(queue);
    if (rc == 1) {
        _state = Failed;
        _socket.shutdown();
        return 0;
    }
    if (rc == 2)
        pause = true;
    uploadRegistry([this, n](HttpUploadStorage& uploads) { uploads.update(_taskId, n); });
    _relayed += static_cast<int64_t>(n);
    if (_total != 0 && _relayed == _total) {
        finished = true;
        _state = Closing;
        _socket.shutdown();
    }
    return n;
}

void TransferConnection::abort()
{
    _socket.shutdown();
    if (_kind == Upload)
        uploadRegistry([this](HttpUploadStorage& uploads) { uploads.abortUpload(_taskId); });
}

void TransferConnection::releaseBrowser(HttpRequest& request)
{
    request.setAbortCb({});
    HttpConnection& browser = request.getConnection<HttpConnection>();
    browser.setBuffEmptyCb({});
    browser.setOutputLowCb({});
}

void TransferConnection::finishRequest()
{
    if (!_request)
        return;
    HttpRequest* request = _request;
    _request = nullptr;
    try {
        HttpConnection& browser = request->getConnection<HttpConnection>();
        releaseBrowser(*request);
        browser.finish(*request);
    } catch (const std::exception& e) {
        Log::log(Log::ERR, 0, nullptr, 0, std::string("Transfer could not finish its request: ") + e.what());
    }
}

bool TransferConnection::holdEnd(bool broke)
{
    bool failed = false;
    Qvcp::Status failStatus = Qvcp::InternalError;
    std::string failText;
    {
        std::lock_guard<std::mutex> cleanup(HttpConnection::_cleanupMtx);
        std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
        auto it = QvcpTask::_tasksList.find(_taskId);
        auto* task = it == QvcpTask::_tasksList.end() ? nullptr : dynamic_cast<QvcpHttpStorage*>(it->second.get());
        if (task && broke && !task->streamFailed) {
            // Whatever the agent says later, the answer lacks what the
            // stream lost.
            task->streamFailed = true;
            task->failStatus = Qvcp::InternalError;
            task->failText = "Error while datatransfer";
        }
        if (!task || (task->endGrace <= 0 && !task->streamFailed))
            return false;
        releaseBrowser(*_request);
        // Once bytes have gone out an error can only cut the answer short;
        // before, the browser still gets the error's own status.
        task->started = _relayed > 0;
        task->stopProcessing();
        failed = task->streamFailed;
        failStatus = task->failStatus;
        failText = task->failText;
        if (!failed) {
            // The task sends the last chunk when no failure comes within
            // the grace, or cuts the answer short when one does.
            task->pendingEnd = std::move(_response);
            task->enableTimeout(task->endGrace);
        }
    }
    _request = nullptr;
    if (failed) {
        Log::logf(Log::ERR, 0, nullptr, 0,
            broke ? "Transfer stream of task %u broke off before its end: the answer is cut short"
                  : "Transfer of task %u failed on the agent: the answer is cut short",
            _taskId);
        try {
            QvcpTask::getTask(_taskId)->abort(failStatus, failText);
        } catch (const Qvcp::exception&) {
        }
    }
    return true;
}

void TransferConnection::socketClosedHandler()
{
    if (_closeHandled)
        return;
    _closeHandled = true;
    try {
        if (_request) {
            // An agent that announced its orderly end ends a whole stream
            // with its closing alert (or, without TLS, its end of stream);
            // such a stream reset or cut off without it (the agent died,
            // its kernel reset the connection) may lack any part of its
            // end, and a chunked answer has nothing else to tell the
            // browser so. An agent that did not announce it (one from
            // before) closes even a whole dump without the alert: its end
            // cannot tell, and it is taken for whole as it always was.
            //
            // A stream with an end mark is whole only when its held-back
            // last bytes are the mark: on a Unix socket, the end of an agent
            // that died is as plain as its ordered end.
            const bool unmarked = !_endMark.empty() && _held != _endMark;
            const bool broke =
                _kind == Download && _state == Relay && ((_orderlyEnd && !_socket.endedCleanly()) || unmarked);
            if (_kind == Download && (_state == Relay || _state == Failed))
                _state = _state == Relay ? Closing : Failed;
            if (_kind == Download && _response && _response->chunked() && _state == Closing) {
                if (holdEnd(broke)) {
                    _manager->markConnectionCleanup(*this);
                    return;
                }
                if (broke)
                    _request->closeAfterAnswer(); // no terminating chunk
                else
                    _request->answer(*_response); // the terminating chunk
            }
            if (_kind == Upload && _consumer) {
                _consumer->connectionFinished();
                _consumer = nullptr;
            }
            if (_kind == Terminal) {
                const bool byAgent = _state == Relay || _state == Failed;
                HttpRequest* request = _request;
                // The terminal's owner finishes (or keeps) the WebSocket's
                // request; the stream is done with it.
                _request = nullptr;
                if (_terminalClosed)
                    _terminalClosed(*this, byAgent);
                (void)request;
            }
        }

        std::lock_guard<std::mutex> cleanup(HttpConnection::_cleanupMtx);
        if (_bound && _state != Closing) {
            if (_kind == Upload)
                uploadRegistry([this](HttpUploadStorage& uploads) { uploads.abortUpload(_taskId); });
            HttpRequest* request = _request;
            if (_request && _kind == Download) {
                try {
                    releaseBrowser(*_request);
                } catch (...) {
                }
            }
            _request = nullptr;
            if (QvcpTask::hasTask(_taskId)) {
                try {
                    // A parked request is answered 500 and finished.
                    QvcpTask::getTask(_taskId)->abort(Qvcp::InternalError, "Error while datatransfer");
                    request = nullptr;
                } catch (const Qvcp::exception&) {
                }
            }
            if (request) {
                _request = request;
                finishRequest();
            }
        }
        if (_request && _kind == Download) {
            if (_total != 0 && _relayed < _total) {
                // The agent ended short of the size it announced: the browser
                // must not wait on a kept-alive connection for the rest.
                try {
                    _request->getConnection<HttpConnection>().setKeepaliveCount(0);
                } catch (...) {
                }
            }
            // The answer is complete (or as complete as the agent made it):
            // the task goes first, so that the request's clean-up does not
            // keep it for a task that is still processing.
            QvcpTask::removeTask(_taskId);
            finishRequest();
        }
        if (_bound && _kind == Upload && QvcpTask::hasTask(_taskId)) {
            bool answered = false, failed = false;
            Qvcp::Status failStatus = Qvcp::InternalError;
            std::string failText;
            {
                std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
                auto it = QvcpTask::_tasksList.find(_taskId);
                auto* task =
                    it == QvcpTask::_tasksList.end() ? nullptr : dynamic_cast<QvcpHttpStorage*>(it->second.get());
                if (task) {
                    // The agent's answer to the upload command, or this
                    // timeout, answers the browser; an answer that came
                    // first has done so already.
                    answered = task->answered;
                    failed = task->streamFailed;
                    failStatus = task->failStatus;
                    failText = task->failText;
                    task->stopProcessing();
                    if (!answered && !failed)
                        task->enableTimeout(kUploadAnswerWait);
                }
            }
            if (answered) {
                QvcpTask::removeTask(_taskId);
                finishRequest();
            } else if (failed) {
                // The agent's failure came while the body streamed: it is
                // the answer.
                _request = nullptr;
                try {
                    QvcpTask::getTask(_taskId)->abort(failStatus, failText);
                } catch (const Qvcp::exception&) {
                }
            }
        }
    } catch (const std::exception& e) {
        Log::log(Log::ERR, 0, nullptr, 0, std::string("Error while closing a transfer connection: ") + e.what());
    }
    _manager->markConnectionCleanup(*this);
}
