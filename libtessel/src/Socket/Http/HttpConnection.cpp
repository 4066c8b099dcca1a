#include "libtessel/Socket/Http/HttpConnection.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/DB/OutageLog.h"
#include "libtessel/DB/RunAgain.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Http/HttpError.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouterUriHandler.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/ExceptionTracer.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/IpAddress.h"
#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <functional>
#include <map>
#include <string_view>
#include <utility>

namespace {

// A request that has sent nothing for this long is dropped.
constexpr time_t idleTimeout = 10;
// The head must be complete this long after the request's first byte.
constexpr time_t headTimeout = 15;
// Below this average (bytes per second, checked from 10 seconds on) a
// request is cut off: it keeps a connection slot for nothing.
constexpr uint64_t minDataRate = 500;
constexpr size_t maxHeaderNames = 100;
// Request line, header lines and continuations together. Single lines are
// bounded by the socket buffer, but repeated names and continuations are not;
// without a total a client could grow a request until the head deadline.
constexpr uint64_t maxHeadBytes = 65536;

// What surely leaves in one write when the peer's window is open.
constexpr size_t singleWrite = 16384;

// The next request (or WebSocket frame) is read only while no more than
// this much of the earlier answers waits unsent, and no file.
constexpr size_t inputHold = 65536;

constexpr unsigned char catDefault = 0;
constexpr unsigned char catSocket = 1;

const std::string headerTrim = " \t\n\f\r\v";
// Compared with every header name: as views, by length first, without a
// call that counts the literal's bytes.
constexpr std::string_view kHostName = "host";
constexpr std::string_view kContentLengthName = "content-length";
constexpr std::string_view kCookieName = "cookie";
const std::string jsonType = "application/json";
const std::string formType = "application/x-www-form-urlencoded";

time_t now()
{
    return time(nullptr);
}

std::string methodLine(const HttpRequest& request)
{
    auto it = Http::methodNames.find(request.getMethod());
    // The path is the client's: control bytes in it would forge log lines.
    return "METHOD: " + (it == Http::methodNames.end() ? std::string("?") : it->second)
        + "; URL: " + StringUtil::hexEscapeNonPrintable(request.getUri());
}

void logCause(Log::level_t level, const std::exception* e, bool alsoWithoutNested)
{
    bool nested = e && ExceptionTracer::logNested(*e);
    if (!nested && alsoWithoutNested) {
        const std::string& last = ExceptionTracer::getLastExceptionMsg();
        if (!last.empty())
            Log::log(level, catDefault, nullptr, 0, last);
    }
}

// A status the tables cannot print would make the error answer itself throw.
Http::Status answerable(Http::Status status)
{
    return Http::statusTexts.count(status) ? status : Http::INTERNAL_SERVER_ERROR;
}

// Never throws: an error answer that cannot be built falls back to a bare
// 500, and when even that fails the request stays unanswered.
void answerError(HttpRequest& request, Http::Status status, const std::string& text, const nlohmann::json& detail,
                 const std::map<std::string, std::string>* headers)
{
    try {
        HttpError error(request, answerable(status), text, detail);
        if (headers)
            for (const auto& [name, value] : *headers)
                error.addHeader(name, value);
        request.answer(error);
        return;
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, catDefault, nullptr, 0, "Building the error answer failed: %s", e.what());
    } catch (...) {
        Log::log(Log::ERR, catDefault, nullptr, 0, "Building the error answer failed");
    }
    try {
        HttpError error(request, Http::INTERNAL_SERVER_ERROR, "", nullptr);
        request.answer(error);
    } catch (...) {
    }
}

// Error answers come in floods as well (scanners), and DEBUG lines are
// seldom wanted: their text is built only when a channel takes it.
template <class Text>
void logDebug(Text&& text)
{
    if (Log::wants(Log::DEBUG, catDefault))
        Log::log(Log::DEBUG, catDefault, nullptr, 0, text());
}

// A request's fields are short and mostly land in strings that have the
// room already (their own inline memory, a kept header node's). assign()
// checks for overlap and moves a tail on the way, which made its calls a
// sixteenth of a tiny request's user time; a copy after clear() does not.
// The text must not lie inside the string itself (clear() writes there).
void setText(std::string& field, std::string_view text)
{
    field.clear();
    field.append(text.data(), text.size());
}

bool hasNulOrCr(std::string_view line)
{
    return memchr(line.data(), '\0', line.size()) || memchr(line.data(), '\r', line.size());
}

// The line in front of the next LF, without a CR in front of that; npos in
// used when there is no LF yet.
std::string_view lineAt(const uint8_t* data, size_t len, size_t& used)
{
    const auto* lf = static_cast<const uint8_t*>(memchr(data, '\n', len));
    if (!lf) {
        used = std::string::npos;
        return {};
    }
    used = static_cast<size_t>(lf - data) + 1;
    size_t lineLen = used - 1;
    if (lineLen && data[lineLen - 1] == '\r')
        --lineLen;
    return std::string_view(reinterpret_cast<const char*>(data), lineLen);
}

// Any letter case; only the rare spellings pay for a lower-cased copy.
template <class Table, class Value>
bool byLowerName(std::string_view text, const Table& table, Value& value)
{
    std::string lower(text);
    StringUtil::toLower(lower);
    auto it = table.find(lower);
    if (it == table.end())
        return false;
    value = it->second;
    return true;
}

// The spellings clients send go without a copy.
bool methodOf(std::string_view text, Http::Method& method)
{
    if (text == "GET")
        method = Http::GET;
    else if (text == "POST")
        method = Http::POST;
    else if (text == "HEAD")
        method = Http::HEAD;
    else
        return byLowerName(text, Http::methodByName, method);
    return true;
}

bool versionOf(std::string_view text, Http::Version& version)
{
    if (text == "HTTP/1.1")
        version = Http::HTTP_11;
    else if (text == "HTTP/1.0")
        version = Http::HTTP_10;
    else
        return byLowerName(text, Http::versionByName, version);
    return true;
}

bool caseEquals(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c != static_cast<unsigned char>(lower[i]))
            return false;
    }
    return true;
}

// While set, a request finished on the loop thread is cleaned up once the
// read returns (see ioRead) rather than by a wake-up of the loop of its own.
struct DispatchMark {
    bool& flag;
    explicit DispatchMark(bool& f)
        : flag(f)
    {
        flag = true;
    }
    ~DispatchMark() { flag = false; }
};

bool isDigits(std::string_view text)
{
    if (text.empty())
        return false;
    for (unsigned char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

std::mutex HttpConnection::_cleanupMtx;
uint16_t HttpConnection::_maxConnectionsPerIp = 40;
std::map<std::string, uint16_t> HttpConnection::_connectionCount;
std::mutex HttpConnection::_connectionCountMtx;
std::string HttpConnection::_canonicalHost;
std::string HttpConnection::_canonicalRedirect;
std::list<std::string> HttpConnection::_proxyIpFrom;
std::string HttpConnection::_proxyIpHeader;
std::string HttpConnection::_proxyUrl;

HttpConnection::HttpConnection(ConnectionManager* manager, Socket&& socket, LogFd* accessLog)
    : Connection(manager, std::move(socket))
    , accessLog(accessLog)
    , _loopThread(std::this_thread::get_id())
{
    _socket.setInputHold(inputHold);
    // The client's next request while a worker's clean-up of this one waits
    // quietly (see finishReleased): the clean-up runs now, and the request
    // is read right after it.
    _socket.setPausedInputCb([this] { _manager->runQuietCallbacks(); });
    // TLS sockets have it from the start.
    noDelay = _socket.hasTls();
    if (_maxConnectionsPerIp) {
        peerKey = _socket.getPeerAddrMasked(32, 64);
        uint16_t count = 0;
        if (!peerKey.empty()) {
            // One count per address for all loops: a client spreading its
            // connections over them meets the same limit.
            std::lock_guard<std::mutex> lock(_connectionCountMtx);
            count = ++_connectionCount[peerKey];
        }
        if (count > _maxConnectionsPerIp) {
            Log::logf(Log::INFO, catSocket, nullptr, 0,
                      "%s: rejecting connection due to connection limit (%u connections active, max=%u)",
                      peerKey.c_str(), static_cast<unsigned>(count), static_cast<unsigned>(_maxConnectionsPerIp));
            _socket.shutdown();
        }
    }
    // A client that sends nothing at all is closed by the time-out.
    setDeadline(now() + idleTimeout);
}

HttpConnection::~HttpConnection()
{
    timeouts().remove(this);
    if (!peerKey.empty()) {
        std::lock_guard<std::mutex> lock(_connectionCountMtx);
        auto it = _connectionCount.find(peerKey);
        // Entries of addresses without connections go, or the map would grow
        // with every address that ever connected.
        if (it != _connectionCount.end() && --it->second == 0)
            _connectionCount.erase(it);
    }
    request.reset();
}

TimeoutManager& HttpConnection::timeouts() const
{
    return _socket.loop().timeouts(TimeoutSlot::Http);
}

void HttpConnection::init(EventLoop& loop)
{
    loop.timeouts(TimeoutSlot::Http).init(loop);
}

void HttpConnection::setProxyIpHeader(std::string name)
{
    StringUtil::toLower(name);
    _proxyIpHeader = std::move(name);
}

void HttpConnection::setProxyIpFrom(const std::string& list)
{
    _proxyIpFrom = StringUtil::split<std::list<std::string>>(list, ",", true, false);
}

void HttpConnection::setDeadline(int64_t when)
{
    // Renewed with every request, mostly to the second it already has: the
    // manager holds it there and need not be asked again.
    if (deadlineRegistered && deadline.load() == when)
        return;
    deadline = when;
    deadlineRegistered = when != 0;
    timeouts().renew(this);
}

void HttpConnection::removeDeadline()
{
    deadline = 0;
    deadlineRegistered = false;
    // Every request of a kept-alive connection drops its deadline while it
    // is handled and sets a later one after: on the loop thread, where the
    // handler cannot be running, the manager keeps the connection's place
    // and drops or requeues it when that comes (renew). The destructor
    // takes it out for good.
    if (!onLoopThread())
        timeouts().remove(this);
}

const std::string& HttpConnection::getPeerAddr() const
{
    return _socket.getPeerAddr();
}

const std::string& HttpConnection::getPeerPort() const
{
    return _socket.getPeerPort();
}

int32_t HttpConnection::getPeerPid() const
{
    return _socket.getPeerPid();
}

int32_t HttpConnection::getPeerUid() const
{
    return _socket.getPeerUid();
}

int32_t HttpConnection::getPeerGid() const
{
    return _socket.getPeerGid();
}

const std::string& HttpConnection::getServerAddr() const
{
    return _socket.getServerAddr();
}

const std::string& HttpConnection::getServerPort() const
{
    return _socket.getServerPort();
}

int HttpConnection::send(const SerializableInterface& data)
{
    ChunkQueue queue;
    data.serialize(queue);
    noDelayFor(queue.size(), queue.holdsFile());
    return _socket.send(queue);
}

int HttpConnection::sendAnswer(const HttpResponse& response)
{
    HttpResponse::Lent pieces;
    if (!response.lend(pieces))
        return send(response);
    noDelayFor(pieces.total, false);
    // What the socket cannot write at once it copies: the body may go with
    // the response right after.
    const int rc = _socket.send(pieces.iov, pieces.count);
    response.lentSent();
    return rc;
}

void HttpConnection::noDelayFor(size_t bytes, bool holdsFile)
{
    // With the default delay a write that follows an unacknowledged one
    // waits for the client's acknowledgement, which the client holds back
    // while it waits for the rest: 40 ms per answer (head, then file) or
    // per part of a stream. Only a connection's last answer going out in
    // one piece cannot meet that (the close sends what is left at once), and
    // for a new connection per request the option is one system call in ten.
    if (!noDelay.load(std::memory_order_relaxed)
        && (keepaliveCount > 0 || sendsThisRequest.fetch_add(1, std::memory_order_relaxed) > 0 || holdsFile
            || bytes > singleWrite))
        switchNoDelayOn();
}

int HttpConnection::sendRaw(ChunkQueue& queue)
{
    if (!noDelay.load(std::memory_order_relaxed))
        switchNoDelayOn();
    return _socket.send(queue);
}

void HttpConnection::switchNoDelayOn()
{
    noDelay = true;
    _socket.setNoDelay();
}

void HttpConnection::continueRead()
{
    if (onLoopThread())
        _socket.wantRead(true);
    else
        _manager->spoolAsyncCallback([this] { _socket.wantRead(true); });
}

void HttpConnection::setBuffEmptyCb(std::function<void()> cb)
{
    if (onLoopThread())
        _socket.setBuffEmptyCb(std::move(cb));
    else
        _manager->spoolAsyncCallback([this, cb = std::move(cb)]() mutable { _socket.setBuffEmptyCb(std::move(cb)); });
}

void HttpConnection::setOutputLowCb(std::function<void()> cb)
{
    if (onLoopThread())
        _socket.setOutputLowCb(std::move(cb));
    else
        _manager->spoolAsyncCallback([this, cb = std::move(cb)]() mutable { _socket.setOutputLowCb(std::move(cb)); });
}

void HttpConnection::newRequest(time_t t)
{
    request = std::make_unique<HttpRequest>(this, t);
    // Known from the start: a request refused while its head is read is
    // logged with it too.
    request->peerAddr = _socket.getPeerAddr();
    readState = RequestLine;
    lastHeaderName.clear();
    contentLength = bodyReceived = -1;
    headDeadline = t + headTimeout;
    requestStart = t;
    bytesSinceStart = 0;
    completeDispatched = false;
    refusedWhileReading = false;
    sendsThisRequest = 0;
}

size_t HttpConnection::ioRead(const uint8_t* data, size_t len, bool bufferFull)
{
    size_t total = 0;
    for (;;) {
        total += readRequest(data + total, len - total, bufferFull);
        HttpRequest* finished = std::exchange(finishedInline, nullptr);
        if (!finished)
            return total;
        requestFinishedHandler(finished);
        // Pipelined requests behind it are read right away, as long as the
        // connection takes another one and the client reads its answers: the
        // socket offers the rest again once the output has drained.
        if (request || total >= len || _socket.isClosed() || keepaliveCount == 0 || _socket.outputOverHold())
            return total;
    }
}

size_t HttpConnection::readRequest(const uint8_t* data, size_t len, bool bufferFull)
{
    size_t consumed = 0;
    try {
        if (request && request->consumer) {
            if (len == 0)
                return 0;
            bool pause = false;
            bool finished = false;
            consumed = request->consumer->ioRead(data, len, bufferFull, pause, finished);
            request->bytesRx += consumed;
            if (finished)
                readState = Complete;
            if (pause || finished) {
                _socket.wantRead(false);
                removeDeadline();
                bytesSinceStart += consumed;
                return consumed;
            }
        } else {
            while (consumed < len || (request && readState == Complete)) {
                if (!request)
                    newRequest(now());
                size_t step = 0;
                if (readState == RequestLine || readState == Headers) {
                    const bool requestLine = readState == RequestLine;
                    step = requestLine ? parseRequestLine(data + consumed, len - consumed)
                                       : parseHeaderLine(data + consumed, len - consumed);
                    if (!step)
                        break;
                    consumed += step;
                    request->bytesRx += step;
                    if (request->bytesRx > maxHeadBytes)
                        throw Http::exception(Http::BAD_REQUEST, "Request header too large");
                    if (requestLine || readState == Headers)
                        continue;

                    // The empty line ended the head.
                    headDeadline = 0;
                    processHead();
                    if (headerReadyCb) {
                        const Http::RouterStatus routed = headerReadyCb(*request);
                        if (routed == Http::NO_ROUTE)
                            return readError(Http::NOT_FOUND, std::string(), nullptr, consumed, len);
                        if (routed == Http::QUEUED) {
                            // A worker owns the request now; it resumes reading.
                            _socket.wantRead(false);
                            removeDeadline();
                            bytesSinceStart += consumed;
                            return consumed;
                        }
                        if (request->isDone() || request->isAborted()) {
                            // Answered from the head alone (a preflight
                            // handler refused it): the body is not read and
                            // the complete callback must not answer again.
                            _socket.wantRead(false);
                            removeDeadline();
                            bytesSinceStart += consumed;
                            return consumed;
                        }
                    }
                    if (contentLength > request->maxDataSize)
                        throw Http::exception(Http::BAD_REQUEST, "Content-Length too large");
                    if (!(headerReadyCb && request->route && request->route->preflightHandler))
                        request->handleExpectContinue();
                    if (request->consumer && readState == Body)
                        // An in-place preflight handler took the body over;
                        // the socket offers the rest again, to the consumer.
                        break;
                } else if (readState == Body) {
                    step = storeBody(data + consumed, len - consumed);
                    if (!step)
                        break;
                    consumed += step;
                    request->bytesRx += step;
                } else {
                    _socket.wantRead(false);
                    bytesSinceStart += consumed;
                    if (completeDispatched || !requestCompleteCb)
                        removeDeadline();
                    if (completeDispatched)
                        return consumed;
                    completeDispatched = true;
                    if (!requestCompleteCb) {
                        Log::log(Log::EMERG, catSocket, nullptr, 0, "no handler found, aborting connection");
                        keepaliveCount = 0;
                        _socket.shutdown();
                        // Nobody else will ever finish this request, and only
                        // finishing it releases the connection.
                        finish(*request);
                        return consumed;
                    }
                    // Pipelined requests behind it wait for its clean-up:
                    // a worker must not leave that for later.
                    request->inputBehind = consumed < len;
                    {
                        DispatchMark mark(dispatching);
                        requestCompleteCb(*request);
                    }
                    // The read deadline ends here; a request answered during
                    // the callback gets the keep-alive deadline from its
                    // clean-up instead, which replaces this one anyway.
                    if (!finishedInline)
                        removeDeadline();
                    return consumed;
                }
            }
        }
    } catch (const Http::exception& e) {
        return readError(e.status(), e.what(), &e.addHeaders(), consumed, len);
    } catch (const std::exception& e) {
        return readFailure(e.what(), &e, consumed);
    } catch (...) {
        return readFailure(nullptr, nullptr, consumed);
    }

    bytesSinceStart += consumed;
    if (request && readState < Complete) {
        time_t t = now();
        time_t elapsed = t - requestStart;
        if (elapsed >= 10) {
            uint64_t rate = bytesSinceStart / static_cast<uint64_t>(elapsed);
            if (rate < minDataRate) {
                Log::logf(Log::INFO, catSocket, nullptr, 0, "%s: aborting connection, data rate too low (%lu bps)",
                          _socket.getPeerAddr().c_str(), static_cast<unsigned long>(rate));
                headDeadline = t - 1;
            }
        }
        time_t next = t + idleTimeout;
        if (headDeadline && headDeadline < next)
            next = headDeadline;
        setDeadline(next);
    }
    return consumed;
}

size_t HttpConnection::parseRequestLine(const uint8_t* data, size_t len)
{
    size_t used;
    const std::string_view line = lineAt(data, len, used);
    if (used == std::string::npos) {
        if (len >= Socket::readBufferSize)
            throw Http::exception(Http::BAD_REQUEST, "Request too large");
        return 0;
    }
    // NUL and bare CR end strings and lines elsewhere (C APIs, other
    // parsers in front of this one) and have no place in a request line.
    if (hasNulOrCr(line))
        throw Http::exception(Http::BAD_REQUEST, "Invalid character in request");

    size_t sp = line.find(' ');
    Http::Method method;
    if (!methodOf(line.substr(0, sp), method)) {
        // Every 405 says what is allowed; here that is every method the
        // server knows.
        std::string allowed;
        for (const auto& entry : Http::methodNames)
            allowed += (allowed.empty() ? "" : ", ") + entry.second;
        throw Http::exception(Http::METHOD_NOT_ALLOWED, "Invalid method", {{"Allow", allowed}});
    }
    request->method = method;

    std::string_view target;
    if (sp == std::string::npos) {
        target = "/";
        request->version = Http::HTTP_09;
    } else {
        size_t sp2 = line.find(' ', sp + 1);
        if (sp2 == std::string::npos) {
            target = line.substr(sp + 1);
            request->version = Http::HTTP_09;
        } else {
            target = line.substr(sp + 1, sp2 - sp - 1);
            if (!versionOf(line.substr(sp2 + 1), request->version))
                throw Http::exception(Http::BAD_REQUEST, "Invalid version");
        }
    }
    setText(request->rawUri, target);
    // The absolute form ("http://host/path"), which proxies send, is routed
    // by its path.
    std::string absolutePath;
    if (target.size() > 7
        && (StringUtil::caseIcompare(std::string(target.substr(0, 7)), "http://")
            || StringUtil::caseIcompare(std::string(target.substr(0, 8)), "https://"))) {
        const size_t authority = target.find("//") + 2;
        const size_t start = target.find_first_of("/?", authority);
        if (start == std::string::npos)
            absolutePath = "/";
        else if (target[start] == '?')
            absolutePath = "/" + std::string(target.substr(start));
        else
            absolutePath = std::string(target.substr(start));
        target = absolutePath;
    }
    size_t q = target.find('?');
    if (q != std::string::npos) {
        parseUrlVars(target.begin() + static_cast<std::ptrdiff_t>(q) + 1, target.end(), request->queryVars);
        setText(request->uri, target.substr(0, q));
    } else {
        setText(request->uri, target);
    }
    readState = Headers;
    return used;
}

size_t HttpConnection::parseHeaderLine(const uint8_t* data, size_t len)
{
    size_t used;
    const std::string_view line = lineAt(data, len, used);
    if (used == std::string::npos)
        return 0;
    if (hasNulOrCr(line))
        throw Http::exception(Http::BAD_REQUEST, "Invalid character in request");

    if (line.empty()) {
        readState = contentLength > 0 ? Body : Complete;
        return used;
    }
    auto& headers = request->headers;
    if (line[0] == ' ' || line[0] == '\t') {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos)
            return used;
        // Folding more digits onto a checked length would change the body
        // size after the check; whatever sits in front of this server may
        // have framed the body by the unfolded value.
        if (lastHeaderName == kContentLengthName)
            throw Http::exception(Http::BAD_REQUEST, "invalid Content-Length header");
        headers[lastHeaderName] += line.substr(start);
        return used;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return used;
    // "Content-Length : 3", "Content-Length\v: 3", "\vContent-Length: 3":
    // parsers that trim the name and parsers that do not disagree about
    // such a field, which is how bodies are smuggled. A name holds no white
    // space or control character at all, so there is nothing to trim.
    if (colon == 0)
        throw Http::exception(Http::BAD_REQUEST, "Invalid header name");
    const std::string_view nameText = line.substr(0, colon);
    for (char c : nameText)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            throw Http::exception(Http::BAD_REQUEST, "Invalid header name");
    // Lower-cased where the connection keeps its memory from request to
    // request.
    setText(lastHeaderName, nameText);
    for (char& c : lastHeaderName)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const std::string& name = lastHeaderName;
    size_t valueStart = line.find_first_not_of(" \t", colon + 1);
    const std::string_view value = valueStart == std::string::npos ? std::string_view() : line.substr(valueStart);

    auto it = headers.find(name);
    // Two Host fields name two targets; whichever one a proxy in front took,
    // this server might take the other.
    if (it != headers.end() && name == kHostName)
        throw Http::exception(Http::BAD_REQUEST, "Repeated Host header");
    if (it == headers.end()) {
        if (headers.size() >= maxHeaderNames)
            throw Http::exception(Http::BAD_REQUEST, "Too many request headers");
        if (keptHeaders.empty()) {
            it = headers.emplace(name, std::string(value)).first;
        } else {
            auto node = std::move(keptHeaders.back());
            keptHeaders.pop_back();
            setText(node.key(), name);
            setText(node.mapped(), value);
            it = headers.insert(std::move(node)).position;
        }
    } else {
        it->second += name == kCookieName ? "; " : ",";
        it->second += value;
    }
    if (name == kContentLengthName && !it->second.empty())
        checkContentLength(it->second);
    return used;
}

void HttpConnection::checkContentLength(const std::string& value)
{
    // Digits only: a sign, blanks or a list (two lengths joined by ",") are
    // read differently by different parsers, which is how bodies get
    // smuggled past a proxy.
    if (!isDigits(value) || value.size() > 18)
        throw Http::exception(Http::BAD_REQUEST, "invalid Content-Length header");
    int64_t n = std::stoll(value);
    contentLength = n;
    request->contentLength = n;
    bodyReceived = 0;
}

void HttpConnection::processHead()
{
    HttpRequest& r = *request;
    // Connection options are tokens in any letter case ("Keep-Alive").
    bool close = false;
    bool keepAlive = false;
    bool otherOption = false;
    std::string_view options = r.header("connection");
    while (!options.empty()) {
        const size_t comma = options.find(',');
        std::string_view option = options.substr(0, comma);
        options = comma == std::string_view::npos ? std::string_view() : options.substr(comma + 1);
        const size_t first = option.find_first_not_of(headerTrim);
        if (first == std::string_view::npos)
            continue;
        option = option.substr(first, option.find_last_not_of(headerTrim) - first + 1);
        if (caseEquals(option, "close"))
            close = true;
        else if (caseEquals(option, "keep-alive"))
            keepAlive = true;
        else
            otherOption = true;
    }
    const bool peerCloses = close || r.version == Http::HTTP_09 || (r.version == Http::HTTP_10 && !keepAlive);
    if (peerCloses || (r.version == Http::HTTP_11 && otherOption) || r.version == Http::HTTP_2)
        keepaliveCount = 0;

    if (!_proxyIpHeader.empty()) {
        const std::string& forwarded = r.getHeader(_proxyIpHeader);
        if (!forwarded.empty()
            && std::find(_proxyIpFrom.begin(), _proxyIpFrom.end(), _socket.getPeerAddr()) != _proxyIpFrom.end()) {
            // The trusted proxy appends the address it saw last; entries in
            // front of it come from the client and prove nothing.
            size_t comma = forwarded.rfind(',');
            std::string last = comma == std::string::npos ? forwarded : forwarded.substr(comma + 1);
            StringUtil::trim(last, headerTrim);
            try {
                r.peerAddr = std::string(IpAddress(last));
            } catch (const std::exception&) {
                // Kept, the proxy's own address would be blamed (and
                // blocked) for whatever this request does.
                logDebug([&] {
                    return _socket.getPeerAddr() + ": invalid forwarded address '" +
                           StringUtil::hexEscapeNonPrintable(last.substr(0, 64)) + "'";
                });
                throw Http::exception(Http::BAD_REQUEST, "Invalid forwarded address");
            }
        }
    }

    auto host = r.headers.find("host");
    if (host == r.headers.end() && r.version == Http::HTTP_11)
        throw Http::exception(Http::BAD_REQUEST, "Missing Host header");
    if (host == r.headers.end()) {
        r.serverName = _canonicalHost.empty() ? _socket.getServerAddr() : _canonicalHost;
        r.serverPort = _socket.getServerPort();
    } else {
        const std::string& value = host->second;
        size_t colon = value.rfind(':');
        // A bracket after the last colon closes an IPv6 literal that colon
        // was part of. Looked for behind the colon only: a search from the
        // end walked every name without one byte by byte.
        if (colon != std::string::npos && value.find(']', colon + 1) != std::string::npos)
            colon = std::string::npos;
        setText(r.serverName, std::string_view(value).substr(0, colon));
        bool portNamed = false;
        if (colon != std::string::npos) {
            std::string_view port(value);
            port.remove_prefix(colon + 1);
            if (isDigits(port) && port.size() <= 5) {
                unsigned long n = 0;
                for (char c : port)
                    n = n * 10 + static_cast<unsigned long>(c - '0');
                if (n >= 1 && n <= 65535) {
                    // The decimal form of n: the digits without leading zeros.
                    port.remove_prefix(std::min(port.find_first_not_of('0'), port.size()));
                    setText(r.serverPort, port);
                    portNamed = true;
                }
            }
        }
        // Our own port is asked of the kernel only when the client left it
        // out: once per connection otherwise, whether anyone reads it or not.
        if (!portNamed)
            r.serverPort = _socket.getServerPort();
        if (!_canonicalHost.empty() && !_canonicalRedirect.empty() && r.serverName != _canonicalHost)
            throw Http::exception(Http::MOVED_PERMANENTLY, "Wrong host name", {{"Location", _canonicalRedirect}});
    }

    const std::string& te = r.header("transfer-encoding");
    if (!te.empty() && te != "identity")
        throw Http::exception(Http::BAD_REQUEST, "Invalid Transfer-Encoding");
    // A client that announced its last request and sends no body has nothing
    // more on its way: the connection need not linger for it after the answer.
    if (peerCloses && contentLength <= 0)
        _socket.setPeerDone();
}

size_t HttpConnection::storeBody(const uint8_t* data, size_t len)
{
    // Normally refused with the head; a route whose preflight ran on a
    // worker skipped that check, and without a consumer the body would
    // pile up in memory.
    if (contentLength > request->maxDataSize)
        throw Http::exception(Http::BAD_REQUEST, "Content-Length too large");
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), contentLength - bodyReceived));
    request->data.insert(request->data.end(), data, data + n);
    bodyReceived += static_cast<int64_t>(n);
    if (bodyReceived == contentLength)
        readState = Complete;
    return n;
}

size_t HttpConnection::readError(Http::Status status, const std::string& text,
                                 const std::map<std::string, std::string>* headers, size_t consumed, size_t len)
{
    if (!request) {
        _socket.shutdown();
        return len;
    }
    logDebug([&] {
        auto phrase = Http::statusTexts.find(status);
        return "Http Exception: " + (phrase == Http::statusTexts.end() ? std::to_string(status) : phrase->second);
    });
    logDebug([&] { return methodLine(*request); });
    const bool announcedBody = request->contentLength > 0;
    // Decided before answering, so that the answer says whether the
    // connection stays open.
    if ((status != Http::NOT_FOUND && status != Http::MOVED_PERMANENTLY) || announcedBody)
        keepaliveCount = 0;
    refusedWhileReading = true;
    answerError(*request, status, text, nullptr, headers);
    removeDeadline();
    _socket.wantRead(false);
    size_t result = consumed;
    if (announcedBody) {
        // The unread body would be parsed as the next request.
        _socket.shutdown();
        result = len;
    } else if (keepaliveCount == 0) {
        result = len;
    }
    // Refusals come in floods (scanners): each one's clean-up is done
    // inline, as for an answered request, not by a wake-up of its own.
    DispatchMark mark(dispatching);
    finish(*request);
    return result;
}

size_t HttpConnection::readFailure(const char* what, const std::exception* e, size_t consumed)
{
    if (!request) {
        _socket.shutdown();
        return consumed;
    }
    Log::log(Log::EMERG, catDefault, nullptr, 0,
             "HttpParser Uncaught exception: " + StringUtil::hexEscapeNonPrintable(what ? what : ""));
    Log::log(Log::EMERG, catDefault, nullptr, 0, methodLine(*request));
    logCause(Log::EMERG, e, true);
    keepaliveCount = 0;
    refusedWhileReading = true;
    answerError(*request, Http::INTERNAL_SERVER_ERROR, "", nullptr, nullptr);
    removeDeadline();
    _socket.wantRead(false);
    if (request->contentLength > 0)
        _socket.shutdown();
    finish(*request);
    return consumed;
}

void HttpConnection::timeoutHandler()
{
    // The manager has taken the connection out before calling.
    deadlineRegistered = false;
    if (!request) {
        Log::logf(Log::DEBUG, catSocket, nullptr, 0, "%s: keep-alive timeout triggered, closing connection",
                  _socket.getPeerAddr().c_str());
    } else {
        Log::logf(Log::INFO, catSocket, nullptr, 0, "%s: read timeout triggered, closing connection",
                  _socket.getPeerAddr().c_str());
        // The connection closes below; the answer says so.
        keepaliveCount = 0;
        answerError(*request, Http::REQUEST_TIMEOUT, "Request timed out", nullptr, nullptr);
        finish(*request);
    }
    _socket.shutdown();
}

void HttpConnection::socketClosedHandler()
{
    if (request)
        request->abort();
    else
        _manager->markConnectionCleanup(*this);
}

void HttpConnection::resumeAfterPreflight()
{
    // An answered request reads no body; its connection closes instead
    // (see requestFinishedHandler).
    if (request->isDone() || request->isAborted())
        return;
    if (readState == Body)
        continueRead();
    else if (readState == Complete)
        _socket.feedCustom();
}

void HttpConnection::resumeAfterWorkerPreflight(HttpRequest* preflighted)
{
    // Nothing finishes a request while its preflight runs on a worker (input
    // is paused and no deadline runs), so this is still the current one; a
    // request finished some other way meanwhile is left alone.
    if (request.get() != preflighted)
        return;
    resumeAfterPreflight();
    if (!QvcpTask::existedFor(preflighted, true) && (preflighted->isDone() || preflighted->isAborted()))
        finish(*preflighted);
}

namespace {

const char* const kStorageFullText =
    "The panel's storage is full: the change could not be saved. Please free some space, then try again.";
const char* const kDatabaseAwayText =
    "The panel's database cannot be reached at the moment. Please try again in a few moments.";
const char* const kDatabaseBusyText =
    "The panel is busy at the moment: the request could not be carried out. Please try again in a few moments.";
const char* const kConflictText = "The panel is busy with other changes of the same data: the request could not be "
                                  "carried out. Please try again in a few moments.";

// A 503 that names its cause in the reader's language (a JSON client reads
// it as the problem's detail), with the time after which to try again;
// none for a full storage, which waits for someone to free space.
void answerUnavailable(const std::function<void(Http::Status, const std::string&, const nlohmann::json&,
                                                const std::map<std::string, std::string>*)>& reply,
                       HttpRequest& request, const char* english, const char* retryAfter)
{
    const std::string language = request.getLanguage();
    const char* text = I18n::gettext(language, english);
    std::map<std::string, std::string> headers{
        {"Content-Language", std::string(text) == english ? std::string("en") : language}};
    if (retryAfter)
        headers["Retry-After"] = retryAfter;
    reply(Http::SERVICE_UNAVAILABLE, text, nullptr, &headers);
}

// The thread's check while a request's handler runs: a request whose client
// has gone commits nothing.
int requestAbandoned(void* context)
{
    auto* request = static_cast<HttpRequest*>(context);
    return request->isAborted() || request->clientGone() ? 1 : 0;
}

// Installs the check for the handler's run and puts the one before back.
class AbandonWhenClientGone {
public:
    explicit AbandonWhenClientGone(HttpRequest& request)
        : _previous(db_thread_abandon_when(&requestAbandoned, &request, &_previousContext))
    {
    }
    ~AbandonWhenClientGone() { db_thread_abandon_when(_previous, _previousContext, nullptr); }
    AbandonWhenClientGone(const AbandonWhenClientGone&) = delete;
    AbandonWhenClientGone& operator=(const AbandonWhenClientGone&) = delete;

private:
    void* _previousContext = nullptr;
    db_work_check_fn _previous;
};

nlohmann::json parseJsonBody(const std::vector<unsigned char>& data)
{
    nlohmann::json value;
    try {
        value = JsonInput::parse(reinterpret_cast<const char*>(data.data()),
                                 reinterpret_cast<const char*>(data.data() + data.size()));
    } catch (const JsonInput::Error& e) {
        // The library's text may quote the client's bytes.
        logDebug([&] {
            return "JSON parser error: " + StringUtil::hexEscapeNonPrintable(std::string(e.what()).substr(0, 200));
        });
        throw Http::exception(Http::BAD_REQUEST, "JSON parser error");
    }
    if (!value.is_object()) {
        Log::logf(Log::DEBUG, catDefault, nullptr, 0, "JSON object expected, %s submitted", value.type_name());
        throw Http::exception(Http::BAD_REQUEST, "JSON object expected");
    }
    return value;
}

} // namespace

// A handler met a conflict (DB/RunAgain.h): it is run again, from its start,
// as long as its run left nothing behind. That is, besides no COMMIT of an
// earlier transaction of the handler, no answer given, no agent task parked
// and the request kept on this thread; what goes to agents waits for the
// COMMIT, so nothing was sent. Otherwise, and after the last run, the
// conflict is answered 503.
void HttpConnection::runAgainOnConflict(HttpRequest& request, const std::function<void()>& run)
{
    DB::runAgainOnConflict("request", run, [&request] {
        if (request.isDone() || request.isAborted() || request.hasQvcpTask())
            return false;
        std::lock_guard<std::mutex> lk(request.ownerMtx);
        return !request.handedOver && !request.finishAsked;
    });
}

void HttpConnection::runHandler(HttpRequest& request, const Handler& handler, const JsonHandler& jsonHandler,
                                const Handler& preflightHandler)
{
    HttpConnection& connection = request.connection();
    {
        // The thread a handler handed the request to (a queue's) may start
        // here while the one that handed it over is still on its way out:
        // both hold it, and only the last to let go may finish it.
        std::lock_guard<std::mutex> lk(request.ownerMtx);
        if (request.runners++ == 0)
            request.finishAsked = false;
        request.handedOver = false;
    }
    if (!request.isAborted()) {
        AbandonWhenClientGone abandon(request);
        try {
            if (preflightHandler) {
                preflightHandler(request);
                request.handleExpectContinue();
                if (request.qvcpTaskId == 0) {
                    if (!connection.onLoopThread()) {
                        // Once input resumes, the loop thread may read the
                        // rest, answer and free the request at any moment:
                        // resuming and what follows it (finishing an
                        // answered request too) are done there.
                        HttpRequest* which = &request;
                        {
                            std::lock_guard<std::mutex> lk(request.ownerMtx);
                            --request.runners;
                        }
                        connection._manager->spoolAsyncCallback(
                            [&connection, which] { connection.resumeAfterWorkerPreflight(which); });
                        return;
                    }
                    connection.resumeAfterPreflight();
                }
            } else if (jsonHandler && request.contentTypeIs(jsonType)) {
                runAgainOnConflict(request, [&] {
                    // Parsed for every run: a handler may change its body.
                    nlohmann::json value = parseJsonBody(request.data);
                    jsonHandler(request, value);
                });
            } else {
                if (!handler)
                    throw Http::exception(Http::UNSUPPORTED_MEDIA_TYPE, "");
                if (request.contentTypeIs(formType))
                    parseUrlVars(request.data.begin(), request.data.end(), request.formVars);
                runAgainOnConflict(request, [&] { handler(request); });
            }
        } catch (...) {
            // A handler that answered and then threw has had its say; a
            // second answer would be read as the answer to the client's
            // next request.
            const bool answered = request.isDone();
            auto reply = [&](Http::Status status, const std::string& text, const nlohmann::json& detail,
                             const std::map<std::string, std::string>* headers) {
                if (!answered)
                    answerError(request, status, text, detail, headers);
            };
            try {
                throw;
            } catch (const Http::exception& e) {
                logDebug([&] { return "HttpException: " + StringUtil::hexEscapeNonPrintable(e.what()); });
                logDebug([&] { return methodLine(request); });
                reply(e.status(), e.what(), nullptr, &e.addHeaders());
            } catch (const basic_Object::InputException& e) {
                logDebug([&] { return "InputException: " + StringUtil::hexEscapeNonPrintable(e.what()); });
                logDebug([&] { return methodLine(request); });
                connection.keepaliveCount = 0;
                reply(Http::BAD_REQUEST, e.what(), e.errors, nullptr);
            } catch (const basic_Object::NotAvailableException& e) {
                logDebug([&] { return "NotAvailableException: " + StringUtil::hexEscapeNonPrintable(e.what()); });
                logDebug([&] { return methodLine(request); });
                reply(Http::SERVICE_UNAVAILABLE, "", nullptr, nullptr);
            } catch (const basic_Object::NotFoundException& e) {
                logDebug([&] { return "NotFoundException: " + StringUtil::hexEscapeNonPrintable(e.what()); });
                logDebug([&] { return methodLine(request); });
                reply(Http::NOT_FOUND, "", nullptr, nullptr);
            } catch (const basic_Object::ObjectExistsException& e) {
                Log::log(Log::INFO, catDefault, nullptr, 0,
                         "ObjectExistsException: " + StringUtil::hexEscapeNonPrintable(e.what()));
                Log::log(Log::INFO, catDefault, nullptr, 0, methodLine(request));
                reply(Http::CONFLICT, e.what(), nullptr, nullptr);
            } catch (const DB::Outage& e) {
                // Not the request's fault, nor the panel's code: the answer
                // says what is wrong in the reader's language.
                DB::logOutage(e, "request");
                logDebug([&] { return methodLine(request); });
                if (dynamic_cast<const DB::StorageFull*>(&e))
                    answerUnavailable(reply, request, kStorageFullText, nullptr);
                else if (dynamic_cast<const DB::DatabaseBusy*>(&e))
                    answerUnavailable(reply, request, kDatabaseBusyText, "5");
                else
                    answerUnavailable(reply, request, kDatabaseAwayText, "5");
            } catch (const DB::WorkAbandoned& e) {
                // Its client has gone: nobody reads an answer.
                logDebug([&] { return std::string("Request given up, its client has gone: ") + e.what(); });
                logDebug([&] { return methodLine(request); });
                connection.keepaliveCount = 0;
                reply(Http::SERVICE_UNAVAILABLE, "", nullptr, nullptr);
            } catch (const DB::TransactionConflict& e) {
                // Busy, not broken: the client may send the request again.
                Log::log(Log::WARNING, catDefault, nullptr, 0,
                         std::string("Database conflict, the request was not carried out: ") + e.what());
                logDebug([&] { return methodLine(request); });
                answerUnavailable(reply, request, kConflictText, "1");
            } catch (const DB::DBException& e) {
                Log::log(Log::EMERG, catDefault, nullptr, 0,
                         std::string("Database exception: ") + (e.what() ? e.what() : ""));
                if (e.sql())
                    Log::log(Log::EMERG, catDefault, nullptr, 0, std::string("SQL: ") + e.sql());
                logCause(Log::EMERG, &e, e.sql() == nullptr);
                reply(Http::INTERNAL_SERVER_ERROR, "", nullptr, nullptr);
            } catch (const std::exception& e) {
                Log::log(Log::EMERG, catDefault, nullptr, 0,
                         "Uncaught exception: " + StringUtil::hexEscapeNonPrintable(e.what()));
                Log::log(Log::EMERG, catDefault, nullptr, 0, methodLine(request));
                logCause(Log::EMERG, &e, true);
                connection.keepaliveCount = 0;
                reply(Http::INTERNAL_SERVER_ERROR, "", nullptr, nullptr);
            } catch (...) {
                auto name = Http::methodNames.find(request.getMethod());
                Log::log(Log::EMERG, catDefault, nullptr, 0,
                         "Unknown exception, METHOD: "
                             + (name == Http::methodNames.end() ? std::string("?") : name->second)
                             + " URL: " + StringUtil::hexEscapeNonPrintable(request.getUri()));
                logCause(Log::EMERG, nullptr, true);
                connection.keepaliveCount = 0;
                reply(Http::INTERNAL_SERVER_ERROR, "", nullptr, nullptr);
            }
        }
    }
    const bool parked = QvcpTask::existedFor(&request, true);
    bool finishNow;
    {
        std::lock_guard<std::mutex> lk(request.ownerMtx);
        if (--request.runners > 0) {
            // Another runner still holds it (the one it was handed to, or
            // the one that handed it over): what this one would finish is
            // left to it, which finishes it as it lets go.
            if (request.isDone() ? request.answeredOn.load() == std::this_thread::get_id()
                                 : !parked && request.isAborted())
                request.finishAsked = true;
            return;
        }
        if (request.finishAsked) {
            // The handler, or the thread it passed the request to, is done
            // with it and left the finishing to us. That holds for a parked
            // request too: its task ended (answered by the agent) before the
            // handler had returned, and nobody else will finish it.
            finishNow = true;
        } else if (request.handedOver) {
            // Someone else owns it now; it may be gone the moment the lock
            // is released.
            return;
        } else if (request.isDone()) {
            // An answer from another thread: that thread finishes it. An
            // answer from this one ends a parked request as well (the
            // handler failed after parking it, and its error is the answer):
            // the clean-up drops the task unless a transfer is running for
            // it, so that its time-out cannot answer a second time.
            finishNow = request.answeredOn.load() == std::this_thread::get_id();
        } else {
            finishNow = !parked && request.isAborted();
        }
    }
    // This runner has just let go of the request under its lock, so the
    // check finish() makes there is already answered.
    if (finishNow)
        connection.finishReleased(request);
}

void HttpConnection::finish(HttpRequest& finished)
{
    {
        // While runHandler holds the request, it finishes the request itself
        // once the handler has returned.
        std::lock_guard<std::mutex> lk(finished.ownerMtx);
        if (finished.runners > 0) {
            finished.finishAsked = true;
            return;
        }
    }
    finishReleased(finished);
}

void HttpConnection::finishReleased(HttpRequest& finished)
{
    // A second finish() of a request still alive must not schedule a second
    // clean-up.
    if (finished.finishing.exchange(true))
        return;
    // Also a request refused while it was read (a smuggling attempt, a head
    // too large) leaves its trace. The line is made before the lock, which
    // then covers only the write (the log may be reopened meanwhile).
    if (accessLog && (readState == Complete || refusedWhileReading)) {
        const std::string line = finished.accessLogLine();
        accessLog->lock();
        ssize_t rc = ::write(accessLog->fd(), line.data(), line.size());
        (void)rc;
        accessLog->unlock();
    }
    HttpRequest* which = &finished;
    if (onLoopThread() && dispatching) {
        finishedInline = which;
        return;
    }
    // A worker's answered request on a connection that stays open: its
    // answer is out (or its rest queued, which wakes the loop by itself),
    // and what is left to do only matters for the client's next request,
    // which wakes the loop when it comes. Waking the loop for it cost a
    // write on the worker, a read on the loop and mostly a sleep and a
    // wake-up of the loop thread per request. Anything that ends the
    // connection, a stream, a task, a request read only in part or input
    // already waiting behind the request still wakes it.
    if (!onLoopThread() && finished.isDone() && keepaliveCount > 0 && readState == Complete && !finished.consumer
        && !finished.hadQvcpTask && !finished.inputBehind && !_socket.isClosed()) {
        _manager->spoolQuietCallback([this, which] { requestFinishedHandler(which); }, _socket);
        return;
    }
    _manager->spoolAsyncCallback([this, which] { requestFinishedHandler(which); });
}

void HttpConnection::keepHeaderNodes(HttpRequest::Headers& headers)
{
    // A client sends much the same header fields with every request: their
    // map nodes, and the strings' memory in them, serve the next request.
    // Only a few short ones, as an idle connection holds them.
    constexpr size_t kKeptNodes = 8;
    constexpr size_t kKeptBytes = 128;
    if (keptHeaders.capacity() < kKeptNodes)
        keptHeaders.reserve(kKeptNodes);
    while (!headers.empty() && keptHeaders.size() < kKeptNodes) {
        auto node = headers.extract(headers.begin());
        if (node.key().capacity() <= kKeptBytes && node.mapped().capacity() <= kKeptBytes)
            keptHeaders.push_back(std::move(node));
    }
}

void HttpConnection::requestFinishedHandler(HttpRequest* finished)
{
    // One lock for every connection of every loop: taken only for a request
    // that a task's user on another thread may still hold (the flag was set
    // before the finish that scheduled this handed the request here).
    std::unique_lock<std::mutex> lock(_cleanupMtx, std::defer_lock);
    if (request.get() == finished && finished->hadQvcpTask)
        lock.lock();
    // Only the request this clean-up was scheduled for; a late duplicate
    // must not touch a successor.
    if (request.get() != finished)
        return;
    if (request) {
        if (uint32_t id = request->qvcpTaskId) {
            if (QvcpTask::hasTask(id) && QvcpTask::isProcessing(id)) {
                // The task's completion finishes the request again.
                request->finishing = false;
                return;
            }
            QvcpTask::removeTask(id);
        }
        if (request->consumer)
            _socket.setBuffEmptyCb({});
        // Unread body bytes (a preflight handler answered before the body
        // came) would be parsed as the next request.
        if (readState != Complete)
            keepaliveCount = 0;
        keepHeaderNodes(request->headers);
        request.reset();
    }
    if (_socket.isClosed()) {
        _manager->markConnectionCleanup(*this);
        return;
    }
    if (keepaliveCount == 0) {
        if (!_socket.isLingeringClose())
            _socket.shutdown();
        return;
    }
    _socket.wantRead(true);
    setDeadline(now() + keepaliveTimeout);
}
