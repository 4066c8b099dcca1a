#include "libtessel/Socket/Http/WebsocketConnection.h"
#include "libtessel/Socket/EventLoop.h"

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <list>
#include <vector>

namespace {

constexpr unsigned char wsCatDefault = 0;
constexpr unsigned char wsCatSocket = 1;

const char* const acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

[[noreturn]] void refuseHandshake(const std::string& logText, const std::string& answer)
{
    Log::log(Log::ERR, wsCatSocket, nullptr, 0, logText);
    throw Http::exception(Http::BAD_REQUEST, answer);
}

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool validUtf8(const std::vector<unsigned char>& s)
{
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t more;
        unsigned char lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            more = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2;
            if (c == 0xe0)
                lo = 0xa0;
            else if (c == 0xed)
                hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3;
            if (c == 0xf0)
                lo = 0x90;
            else if (c == 0xf4)
                hi = 0x8f;
        } else {
            return false;
        }
        if (n - i <= more)
            return false;
        if (s[i + 1] < lo || s[i + 1] > hi)
            return false;
        for (size_t k = 2; k <= more; ++k)
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
        i += more + 1;
    }
    return true;
}

} // namespace

uint64_t WebsocketConnection::_maxMessageSize = 16 * 1024 * 1024;

WebsocketRequest::WebsocketRequest(WebsocketConnection* connection)
    : WebsocketPacket(TEXT)
    , connection(connection)
{
    fin = false;
}

WebsocketRequest::~WebsocketRequest() = default;

int WebsocketRequest::answer(const WebsocketPacket& packet)
{
    if (!connection)
        throw std::runtime_error("Only incoming packets can be used to answer!");
    return connection->send(packet);
}

const std::string& WebsocketRequest::operator[](const std::string& name) const
{
    return vars.at(name);
}

WebsocketException::WebsocketException(std::string cmd, const std::string& message)
    : std::runtime_error(message)
    , cmd(std::move(cmd))
{
}

WebsocketException::~WebsocketException() = default;

std::unique_ptr<HttpResponse> WebsocketConnection::createUpgradeResponse(
    HttpRequest& request, const std::string& protocol)
{
    // The upgrade mechanism is HTTP/1.1's; an HTTP/1.0 client cannot take
    // a 101.
    if (request.getVersion() != Http::HTTP_11)
        refuseHandshake("WebSocket handshake over HTTP/1.0", "This requires HTTP/1.1!");
    std::string connectionHeader = request.getHeader("connection");
    StringUtil::toLower(connectionHeader);
    bool upgrade = false;
    for (const auto& item : StringUtil::split<std::list<std::string>>(connectionHeader, ",", true, false))
        upgrade = upgrade || item == "upgrade";
    if (!upgrade)
        refuseHandshake("Missing or invalid 'Connection: Upgrade' header", "This requires 'Connection: Upgrade'!");

    std::string upgradeHeader = request.getHeader("upgrade");
    StringUtil::toLower(upgradeHeader);
    if (upgradeHeader != "websocket")
        refuseHandshake("Missing or invalid 'Upgrade:' header", "Missing or invalid 'Upgrade:' header");

    const std::string& key = request.getHeader("sec-websocket-key");
    std::vector<unsigned char> nonce;
    if (!Base64::decode(key, nonce) || nonce.size() != 16)
        refuseHandshake(
            "Missing or invalid 'Sec-WebSocket-Key:' header", "Missing or invalid 'Sec-WebSocket-Key:' header");

    const std::string& offered = request.getHeader("sec-websocket-protocol");
    if (offered != protocol)
        refuseHandshake("Unsupported protocol: " + StringUtil::hexEscapeNonPrintable(offered), "Unsupported protocol");

    auto response = std::make_unique<HttpResponse>(request);
    response->setStatus(Http::SWITCHING_PROTOCOLS);
    response->addHeader("Upgrade", "websocket");
    // A client that offered no protocol must not see one selected, not even
    // an empty one: RFC 6455 clients fail the handshake then.
    if (!protocol.empty())
        response->addHeader("Sec-WebSocket-Protocol", protocol);
    response->addHeader("Connection", "Upgrade");
    response->addHeader("Sec-WebSocket-Accept", Base64::encode(Hash::hash(key + acceptGuid, Hash::SHA1)));
    return response;
}

WebsocketConnection* WebsocketConnection::httpUpgradeHandler(HttpRequest& request, const std::string& protocol)
{
    std::unique_ptr<HttpResponse> answer = createUpgradeResponse(request, protocol);
    // In place before the answer leaves: no byte the peer sends after the
    // handshake may reach the HTTP parser.
    request.setConsumer(std::make_unique<WebsocketConnection>(request));
    request.answer(*answer);
    return static_cast<WebsocketConnection*>(request.getConsumer());
}

WebsocketConnection::WebsocketConnection(HttpRequest& request)
    : request(&request)
    , connection(&request.getConnection<HttpConnection>())
{
    rearmPingInterval();
}

WebsocketConnection::~WebsocketConnection()
{
    timeouts().remove(this);
    // A worker's finish() may still be leaving the mutex after it scheduled
    // the end of the exchange that destroys this object.
    std::lock_guard<std::mutex> lock(listMutex);
}

void WebsocketConnection::init(EventLoop& loop)
{
    loop.timeouts(TimeoutSlot::Websocket).init(loop);
}

TimeoutManager& WebsocketConnection::timeouts() const
{
    return connection->loop().timeouts(TimeoutSlot::Websocket);
}

int WebsocketConnection::send(const SerializableInterface& packet)
{
    // The test and the queuing are one step: a frame checked before the
    // close frame must not be queued after it.
    std::lock_guard<std::mutex> lock(sendMutex);
    if (closeSent)
        return 1;
    return request->sendRaw(packet);
}

HttpRequest& WebsocketConnection::getRequest() const
{
    if (!request)
        throw std::runtime_error("No HTTP upgrade request object (usage error?)");
    return *request;
}

void WebsocketConnection::rearmPingInterval()
{
    pingSent = false;
    deadline = static_cast<int64_t>(time(nullptr)) + pingInterval;
    timeouts().add(this);
}

void WebsocketConnection::timeoutHandler()
{
    if (!pingSent) {
        send(WebsocketPacket(WebsocketPacket::PING));
        pingSent = true;
        deadline = static_cast<int64_t>(time(nullptr)) + pongTimeout;
        timeouts().add(this);
        return;
    }
    Log::log(Log::ERR, wsCatDefault, nullptr, 0, "Websocket Ping Timeout -> closing connection");
    abort();
}

void WebsocketConnection::closeActions()
{
    if (onCloseCb)
        onCloseCb();
    connection->finish(*request);
}

void WebsocketConnection::finish(WebsocketPacket& packet)
{
    std::lock_guard<std::mutex> lock(listMutex);
    bool found = false;
    for (auto it = requests.begin(); it != requests.end(); ++it) {
        if (&*it == &packet) {
            finished.splice(finished.end(), requests, it);
            found = true;
            break;
        }
    }
    // Only the finish that empties the list of a closing connection closes
    // it; a repeated finish of a done request must not close it again.
    if (found && closing && requests.empty())
        closeActions();
}

void WebsocketConnection::resetFrame()
{
    currPacket = nullptr;
    state = 0;
}

void WebsocketConnection::abort()
{
    if (closing)
        return;
    // Neither a half-received frame nor an unfinished fragmented message
    // may hold the close open: nobody would ever finish them.
    if (currPacket && currPacket != fragmented)
        finish(*currPacket);
    if (fragmented)
        finish(*fragmented);
    fragmented = nullptr;
    resetFrame();
    bool closeNow;
    {
        std::lock_guard<std::mutex> lock(listMutex);
        closing = true;
        for (auto& pending : requests)
            pending.abort();
        closeNow = requests.empty();
    }
    if (closeNow)
        closeActions();
}

void WebsocketConnection::sendClose(const std::string& payload)
{
    WebsocketPacket close(WebsocketPacket::CLOSE);
    close.setData(payload);
    std::lock_guard<std::mutex> lock(sendMutex);
    if (closeSent)
        return;
    request->sendRaw(close);
    closeSent = true;
}

void WebsocketConnection::sendCloseFrame(uint16_t code)
{
    sendClose(std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)});
}

void WebsocketConnection::fail(uint16_t code, const char* reason)
{
    Log::logf(Log::INFO, wsCatSocket, nullptr, 0, "%s: closing WebSocket (%u): %s", request->getPeerAddr().c_str(),
        static_cast<unsigned>(code), reason);
    sendCloseFrame(code);
    abort();
}

bool WebsocketConnection::checkHeader(WebsocketRequest& frame)
{
    if (!frame.isMasked()) {
        fail(WebsocketPacket::CLOSE_PROTOCOL_ERROR, "unmasked client frame");
        return false;
    }
    if (frame.getRsv() != 0) {
        fail(WebsocketPacket::CLOSE_PROTOCOL_ERROR, "reserved bits set");
        return false;
    }
    const auto op = frame.getOpcode();
    if (!frame.isContinuation() && op != WebsocketPacket::TEXT && op != WebsocketPacket::BINARY
        && op != WebsocketPacket::CLOSE && op != WebsocketPacket::PING && op != WebsocketPacket::PONG) {
        fail(WebsocketPacket::CLOSE_PROTOCOL_ERROR, "reserved opcode");
        return false;
    }
    if (!frame.isContinuation() && WebsocketPacket::isControl(op)) {
        if (!frame.isFin() || frame.getLen() > 125) {
            fail(WebsocketPacket::CLOSE_PROTOCOL_ERROR, "fragmented or oversized control frame");
            return false;
        }
        return true;
    }
    if (frame.isContinuation() != (fragmented != nullptr)) {
        fail(WebsocketPacket::CLOSE_PROTOCOL_ERROR,
            frame.isContinuation() ? "continuation without a message" : "new message inside a fragmented one");
        return false;
    }
    const uint64_t before = fragmented ? fragmented->getData().size() : 0;
    if (frame.getLen() > _maxMessageSize || before + frame.getLen() > _maxMessageSize) {
        fail(WebsocketPacket::CLOSE_MESSAGE_TOO_BIG, "message too big");
        return false;
    }
    return true;
}

size_t WebsocketConnection::ioRead(const unsigned char* data, size_t len, bool, bool&, bool&)
{
    if (!data)
        return 0;
    {
        std::lock_guard<std::mutex> lock(listMutex);
        finished.clear();
    }
    if (len == 0)
        return 0;

    size_t p = 0;
    while (p < len) {
        if (closing)
            return len;
        if (!currPacket) {
            std::lock_guard<std::mutex> lock(listMutex);
            requests.emplace_back(this);
            currPacket = &requests.back();
        }
        if (state == 0) {
            const size_t n = currPacket->parseHeader(data + p, len - p);
            if (n == 0)
                return p;
            p += n;
            if (!checkHeader(*currPacket))
                return len;
            if (currPacket->getLen() == 0) {
                state = 2;
            } else {
                currPacket->reservePayload();
                state = 1;
            }
        }
        if (state == 1) {
            p += currPacket->parsePayload(data + p, len - p);
            if (!currPacket->payloadComplete())
                continue;
            state = 2;
        }
        if (!completeFrame(*currPacket))
            return p;
    }
    return len;
}

bool WebsocketConnection::completeFrame(WebsocketRequest& frame)
{
    switch (frame.isContinuation() ? WebsocketPacket::CONTINUATION : frame.getOpcode()) {
    case WebsocketPacket::CLOSE:
        sendClose(std::string());
        finish(frame);
        resetFrame();
        abort();
        return false;
    case WebsocketPacket::PING: {
        WebsocketPacket pong(WebsocketPacket::PONG);
        pong.setData(frame.getData());
        send(pong);
        finish(frame);
        resetFrame();
        return true;
    }
    case WebsocketPacket::PONG:
        rearmPingInterval();
        finish(frame);
        resetFrame();
        return true;
    case WebsocketPacket::CONTINUATION: {
        rearmPingInterval();
        WebsocketRequest& message = *fragmented;
        message.data.insert(message.data.end(), frame.data.begin(), frame.data.end());
        const bool last = frame.isFin();
        finish(frame);
        resetFrame();
        if (last) {
            fragmented = nullptr;
            message.fin = true;
            message.len = message.data.size();
            deliver(message);
        }
        return !closing;
    }
    default:
        rearmPingInterval();
        resetFrame();
        if (!frame.isFin()) {
            fragmented = &frame;
            return true;
        }
        deliver(frame);
        return !closing;
    }
}

void WebsocketConnection::deliver(WebsocketRequest& message)
{
    if (message.getOpcode() == WebsocketPacket::TEXT && !validUtf8(message.getData())) {
        finish(message);
        fail(WebsocketPacket::CLOSE_INVALID_PAYLOAD, "text message is not UTF-8");
        return;
    }
    if (!onCompletePacketCb) {
        finish(message);
        return;
    }
    try {
        onCompletePacketCb(message);
    } catch (const std::exception& e) {
        // The HTTP layer would answer with an HTTP error document, which the
        // peer would read as a broken frame: end the WebSocket properly.
        // The reason may quote the peer's command name.
        Log::log(Log::ERR, wsCatDefault, nullptr, 0,
            "WebSocket message refused: " + StringUtil::hexEscapeNonPrintable(e.what()));
        finish(message);
        fail(WebsocketPacket::CLOSE_POLICY_VIOLATION, "message refused");
    }
}

void WebsocketConnection::runHandler(WebsocketRequest& request)
{
    if (!request.handler)
        return;
    // Also an exception of another kind, which passes on, must not leave the
    // request unfinished: it would hold a closing connection open forever.
    struct FinishGuard {
        WebsocketRequest& r;
        ~FinishGuard() { r.connection->finish(r); }
    } guard{request};

    std::string cmd;
    std::string detail;
    try {
        request.handler->handler(request);
        return;
    } catch (const WebsocketException& e) {
        Log::log(Log::INFO, wsCatDefault, nullptr, 0,
            StringUtil::hexEscapeNonPrintable("WebSocket exception (" + e.cmd + "): " + e.what()));
        cmd = e.cmd;
        detail = e.what();
    } catch (const Http::exception& e) {
        // A refusal (no session, no right, a bad request) is the client's
        // own matter and any client can cause it: no fault of the server.
        Log::log(e.status() >= Http::INTERNAL_SERVER_ERROR ? Log::ERR : Log::INFO, wsCatDefault, nullptr, 0,
            "WebSocket request refused: " + StringUtil::hexEscapeNonPrintable(e.what()));
        cmd = "/exception";
        detail = e.what();
    } catch (const basic_Object::NotAvailableException& e) {
        Log::log(Log::INFO, wsCatDefault, nullptr, 0,
            "WebSocket request not available: " + StringUtil::hexEscapeNonPrintable(e.what()));
        cmd = "/exception";
        detail = e.what();
    } catch (const std::exception& e) {
        Log::log(Log::EMERG, wsCatDefault, nullptr, 0,
            "Uncaught WebSocket exception: " + StringUtil::hexEscapeNonPrintable(e.what()));
        cmd = "/exception";
        detail = e.what();
    }
    WebsocketPacket answer(WebsocketPacket::TEXT);
    nlohmann::json error = {{"cmd", cmd}, {"data", {{"success", false}, {"detail", detail}}}};
    try {
        answer.setDataJson(error);
    } catch (const nlohmann::json::type_error&) {
        // Texts that are no UTF-8 (a message quoting binary input) still
        // make a valid answer.
        error = {{"cmd", StringUtil::hexEscapeNonPrintable(cmd)},
            {"data", {{"success", false}, {"detail", StringUtil::hexEscapeNonPrintable(detail)}}}};
        answer.setDataJson(error);
    }
    try {
        request.answer(answer);
    } catch (const std::exception& e) {
        Log::log(Log::ERR, wsCatDefault, nullptr, 0,
            "WebSocket error answer failed: " + StringUtil::hexEscapeNonPrintable(e.what()));
    }
}
