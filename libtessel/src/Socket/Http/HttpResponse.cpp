#include "libtessel/Socket/Http/HttpResponse.h"

#include "Socket/Http/HttpDate.h"
#include "Util/ThreadLocal.h"

#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

std::string HttpResponse::_serverSoftware;

namespace {

// The second Date() would take for the Date header.
time_t currentSecond()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

// A body up to this size goes out with its head in one write from where it
// lies (see lend): with the head it stays within what a direct write takes.
constexpr size_t kLentBodyMax = 12288;

void appendNumber(std::string& text, uint64_t n)
{
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    text.append(digits, static_cast<size_t>(end - digits));
}

// A head is a dozen short pieces. Through the string's own append each one
// is a call out of line that counts a literal's length and checks the
// capacity, which came to a sixth of a tiny answer's user time. Here each
// is an inlined copy into a buffer on the stack, which goes to the string
// in one piece when full and when the head is done (or abandoned by a
// throw).
class HeadText {
public:
    explicit HeadText(std::string& text)
        : _text(text)
    {
    }
    // Only a head abandoned by a throw still holds text here. Its append may
    // fail as well (no memory), and a second exception out of a destructor
    // while the first is under way would end the process: the first one
    // says what went wrong, and the head is cut short either way.
    ~HeadText()
    {
        try {
            flush();
        } catch (...) {
        }
    }
    // The head's end, where a failing append throws to the caller as every
    // other one does.
    void finish() { flush(); }
    HeadText(const HeadText&) = delete;
    HeadText& operator=(const HeadText&) = delete;

    template <size_t N>
    HeadText& operator+=(const char (&literal)[N])
    {
        put(literal, N - 1);
        return *this;
    }
    HeadText& operator+=(std::string_view piece)
    {
        put(piece.data(), piece.size());
        return *this;
    }
    void number(uint64_t n)
    {
        char digits[20];
        auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
        put(digits, static_cast<size_t>(end - digits));
    }
    size_t size() const { return _text.size() + _used; }

private:
    __attribute__((always_inline)) void put(const char* data, size_t length)
    {
        if (sizeof _buffer - _used < length)
            spill(data, length);
        else {
            std::memcpy(_buffer + _used, data, length);
            _used += length;
        }
    }
    __attribute__((noinline)) void spill(const char* data, size_t length)
    {
        flush();
        if (length >= sizeof _buffer) {
            _text.append(data, length);
        } else {
            std::memcpy(_buffer, data, length);
            _used = length;
        }
    }
    void flush()
    {
        _text.append(_buffer, _used);
        _used = 0;
    }

    std::string& _text;
    size_t _used = 0;
    // Most heads fit whole.
    char _buffer[512];
};

} // namespace

HttpResponse::HttpResponse(const HttpRequest& request)
    : request(request)
{
}

HttpResponse::~HttpResponse() = default;

void HttpResponse::contentType(std::string type)
{
    this->type = std::move(type);
}

void HttpResponse::addHeader(std::string name, std::string value)
{
    headers[std::move(name)] = std::move(value);
}

size_t HttpResponse::add(const std::string& data)
{
    // Only while nothing else is queued: kept bytes always come first.
    if (_inlineLength == 0 && !data.empty() && data.size() <= sizeof _inline && body.empty()) {
        std::memcpy(_inline, data.data(), data.size());
        _inlineLength = static_cast<uint16_t>(data.size());
        return data.size();
    }
    return body.add(data);
}

void HttpResponse::flushInline() const
{
    if (_inlineLength == 0)
        return;
    body.prepend(std::string(_inline, _inlineLength));
    _inlineLength = 0;
}

size_t HttpResponse::add(std::string* data)
{
    return body.add(data);
}

size_t HttpResponse::add(std::vector<unsigned char>* data)
{
    return body.add(data);
}

size_t HttpResponse::add(OutputPiece::Ptr piece)
{
    return body.add(std::move(piece));
}

size_t HttpResponse::add(const char* data, size_t length)
{
    return body.add(data, length);
}

size_t HttpResponse::add(int fd, size_t length)
{
    return body.add(fd, length);
}

bool HttpResponse::empty() const
{
    return _inlineLength == 0 && body.empty();
}

void HttpResponse::setServerSoftware(std::string software)
{
    _serverSoftware = std::move(software);
}

std::string HttpResponse::jsonText(const HttpRequest& request, const nlohmann::json& value)
{
    return request["nice"] == "1" ? value.dump(2) : value.dump();
}

void HttpResponse::addJsonBody(const nlohmann::json& value)
{
    // Dump first: an invalid string throws here and leaves the body as it was.
    body.add(new std::string(jsonText(request, value)));
    body.add(std::string("\n"));
}

size_t HttpResponse::writeHead(std::string& text, size_t bodySize) const
{
    HeadText h(text);
    HttpConnection& connection = request.connection();
    const bool head = request.getMethod() == Http::HEAD;
    const bool bodiless = status == Http::NO_CONTENT || status == Http::NOT_MODIFIED;
    const Http::Version version = request.getVersion();
    size_t announced = std::string::npos;
    auto hasHeader = [this](const char* name) { return !headers.empty() && headers.count(name) != 0; };

    // The tables never change: a thread's last status line is good for its
    // next answer of the same kind, which is most answers.
    struct StatusLine {
        Http::Version version = Http::HTTP_09;
        Http::Status status = Http::OK;
        std::string text;
    };
    static QV_FAST_TLS StatusLine last;
    if (last.text.empty() || last.version != version || last.status != status) {
        std::string line = Http::versionNames.at(version);
        line += ' ';
        appendNumber(line, static_cast<uint16_t>(status));
        line += ' ';
        line += Http::statusTexts.at(status);
        line += "\r\n";
        last.text = std::move(line);
        last.version = version;
        last.status = status;
    }
    h += last.text;
    if (!_serverSoftware.empty()) {
        h += "Server: ";
        h += _serverSoftware;
        h += "\r\n";
    }
    if (version == Http::HTTP_10 || version == Http::HTTP_11) {
        if (hasHeader("Connection")) {
            // The handler's own header goes out below; whatever it
            // says, this connection takes no further request.
            connection.setKeepaliveCount(0);
        } else {
            uint16_t n = connection.getKeepaliveCount();
            if (n <= 1) {
                // The last answer the connection may give says so:
                // announcing one more and then closing makes clients
                // send a request into a closing socket.
                connection.setKeepaliveCount(0);
                h += "Connection: close\r\n";
            } else {
                connection.setKeepaliveCount(static_cast<uint16_t>(n - 1));
                h += "Connection: Keep-Alive\r\nKeep-Alive: timeout=";
                h.number(connection.getKeepaliveTimeout());
                h += ", max=";
                h.number(n);
                h += "\r\n";
            }
        }
    }
    if (!type.empty() && !bodiless) {
        h += "Content-Type: ";
        h += type;
        h += "\r\nX-Content-Type-Options: nosniff\r\n";
    }
    h += "Date: ";
    h += HttpDate::format(currentSecond());
    h += "\r\n";
    for (const auto& [name, value] : headers) {
        h += name;
        h += ": ";
        h += value;
        h += "\r\n";
    }
    // Streams are left alone: only this first part would be
    // compressed, the later chunks would go out plain under the same
    // Content-Encoding. A length the handler set itself would no
    // longer match a compressed body.
    if (!isCompressed && !head && !bodiless && !isChunked && bodySize >= 128 && !hasHeader("Content-Length")
        && body.isCompressable()) {
        // Caches must keep the plain and the compressed form apart.
        h += "Vary: Accept-Encoding\r\n";
        bool wantsGzip = false;
        for (const auto& entry : HttpRequest::splitWeight(request.getHeader("accept-encoding")))
            if (StringUtil::caseIcompare(entry.second, "gzip")) {
                // "gzip;q=0" refuses it.
                wantsGzip = entry.first > 0;
                break;
            }
        if (wantsGzip && (flushInline(), body.compress())) {
            isCompressed = true;
            bodySize = body.size();
            h += "Content-Encoding: gzip\r\n";
        }
    }
    if (bodiless || (status == Http::SWITCHING_PROTOCOLS && bodySize == 0)) {
        // A 304 describes the cached representation, and after a 101
        // the bytes belong to the new protocol: neither is framed
        // (strict WebSocket clients refuse a length on the upgrade).
    } else if (isChunked) {
        h += "Transfer-Encoding: chunked\r\n";
    } else if (!hasHeader("Content-Length")) {
        h += "Content-Length: ";
        h.number(bodySize);
        h += "\r\n";
    }
    if (!isChunked)
        announced = bodySize;
    if (uint64_t hsts = connection.getHsts()) {
        h += "Strict-Transport-Security: max-age=";
        h.number(hsts);
        h += "\r\n";
    }
    if (request.isCorsChecked() && !hasHeader("Access-Control-Allow-Origin")) {
        const std::string& origin = request.getHeader("origin");
        if (!origin.empty()) {
            h += "Access-Control-Allow-Origin: ";
            h += origin;
            h += "\r\nVary: Origin\r\n";
        }
    }
    h += "\r\n";
    h.finish();
    bytesTx += text.size();
    headersSent = true;
    return announced;
}

void HttpResponse::serialize(ChunkQueue& out) const
{
    // Asked before anything is written: a request without connection throws
    // here.
    request.connection();
    flushInline();
    const bool head = request.getMethod() == Http::HEAD;
    // A kept-alive client reads no body after these: one sent anyway would
    // be taken for the next answer.
    const bool bodiless = status == Http::NO_CONTENT || status == Http::NOT_MODIFIED;

    // The body's size as the head announced it, so that it is not counted
    // again; unknown (npos) for later parts of a stream.
    size_t announced = std::string::npos;
    if (!headersSent) {
        if (request.getVersion() == Http::HTTP_09) {
            // HTTP/0.9 knows no head: the answer is the bare body.
            headersSent = true;
        } else {
            auto block = std::make_unique<std::string>();
            block->reserve(512);
            announced = writeHead(*block, body.size());
            out.add(block.release());
        }
        if (head)
            body.clear();
    }

    // A HEAD answer has no body at all, so not even the chunk framing may
    // go out: the client would read it as the start of the next answer.
    if (head || bodiless) {
        body.clear();
        return;
    }
    if (isChunked) {
        out.add(StringUtil::sprintf("%zx\r\n", body.size()));
        body.add(std::string("\r\n"));
    }
    bytesTx += announced != std::string::npos ? announced : body.size();
    out.add(body);
}

bool HttpResponse::lend(Lent& pieces) const
{
    // The whole answer at once only: a stream's parts and HTTP/0.9 take the
    // queue's way, and so does a body too large or in too many pieces to be
    // written in one go (or a file), which the queue writes piece by piece.
    if (headersSent || isChunked || request.getVersion() == Http::HTTP_09)
        return false;
    request.connection();
    // Kept bytes go alone; beside queued ones they join the queue.
    if (_inlineLength && !body.empty())
        flushInline();
    struct iovec* bodyPieces = pieces.iov + 1;
    int n = 0;
    size_t bodySize = 0;
    if (_inlineLength) {
        bodyPieces[0] = {_inline, _inlineLength};
        n = 1;
        bodySize = _inlineLength;
    } else {
        n = body.memoryPieces(bodyPieces, Lent::maxPieces - 1);
        if (n < 0)
            return false;
        for (int i = 0; i < n; ++i)
            bodySize += bodyPieces[i].iov_len;
        if (bodySize > kLentBodyMax)
            return false;
    }
    // One buffer per thread, kept for the next answer: the head is written
    // from it before this thread builds another.
    static QV_FAST_TLS std::string headBuffer;
    headBuffer.clear();
    if (headBuffer.capacity() < 512)
        headBuffer.reserve(512);
    const bool wasCompressed = isCompressed;
    const bool kept = _inlineLength != 0;
    const size_t announced = writeHead(headBuffer, bodySize);
    pieces.iov[0] = {headBuffer.data(), headBuffer.size()};
    pieces.count = 1;
    pieces.total = headBuffer.size();
    const bool bodiless = status == Http::NO_CONTENT || status == Http::NOT_MODIFIED;
    if (request.getMethod() == Http::HEAD || bodiless) {
        lentSent();
        return true;
    }
    if (isCompressed != wasCompressed || (kept && _inlineLength == 0)) {
        // Compressed just now: the body is one new piece. Memory stays
        // memory, so it is still gathered whole.
        n = std::max(0, body.memoryPieces(bodyPieces, Lent::maxPieces - 1));
        bodySize = 0;
        for (int i = 0; i < n; ++i)
            bodySize += bodyPieces[i].iov_len;
    }
    pieces.count += n;
    pieces.total += bodySize;
    bytesTx += announced != std::string::npos ? announced : bodySize;
    return true;
}

void HttpResponse::lentSent() const
{
    _inlineLength = 0;
    // A tiny answer's body was kept inside: its queue holds nothing, and
    // asking it costs no lock.
    if (!body.empty())
        body.clear();
}

HttpResponseContinue::HttpResponseContinue(const HttpRequest& request)
    : HttpResponse(request)
{
    status = Http::CONTINUE;
}

HttpResponseContinue::~HttpResponseContinue() = default;

void HttpResponseContinue::serialize(ChunkQueue& out) const
{
    std::string line = Http::versionNames.at(request.getVersion());
    line += " 100 ";
    line += Http::statusTexts.at(Http::CONTINUE);
    line += "\r\n\r\n";
    out.add(new std::string(std::move(line)));
}

HttpResponseJson::HttpResponseJson(const HttpRequest& request)
    : HttpResponse(request)
{
    type = "application/json";
    headers["Content-Security-Policy"] = "frame-ancestors 'none';";
    headers["Cache-Control"] = "no-store";
}

HttpResponseJson::HttpResponseJson(const HttpRequest& request, const nlohmann::json& value, Http::Status status)
    : HttpResponseJson(request)
{
    this->status = status;
    addJsonBody(value);
}

HttpResponseJson::~HttpResponseJson() = default;
