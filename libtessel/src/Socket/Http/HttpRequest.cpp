#include "libtessel/Socket/Http/HttpRequest.h"

#include "Util/ThreadLocal.h"

#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/DateTimeZone.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/RegEx.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <unistd.h>

namespace {

const char* const whiteSpace = " \t\n\f\r\v";

bool startsWithBasic(const std::string& header)
{
    return header.size() >= 6 && StringUtil::caseIcompare(header.substr(0, 6), "Basic ");
}

// Query parameters whose values must not reach the access log: log files
// are read by more people than the credentials are meant for.
bool isSecretName(std::string name)
{
    static const char* const parts[] = {"token", "pass", "pwd", "secret", "session", "sid", "key", "auth",
                                        "code", "sig", "credential", "otp", "ticket", "jwt", "client_assertion"};
    // Too short to look for inside other names ("shipping", "spinner").
    // "id" is the panel's session id parameter (a bearer secret).
    static const char* const whole[] = {"pw", "pin", "id"};
    StringUtil::toLower(name);
    for (const char* part : parts)
        if (name.find(part) != std::string::npos)
            return true;
    for (const char* w : whole)
        if (name == w)
            return true;
    return false;
}

std::string maskSecrets(const std::string& target)
{
    size_t q = target.find('?');
    if (q == std::string::npos)
        return target;
    std::string out = target.substr(0, q + 1);
    size_t pos = q + 1;
    for (;;) {
        size_t amp = target.find('&', pos);
        size_t end = amp == std::string::npos ? target.size() : amp;
        std::string piece = target.substr(pos, end - pos);
        size_t eq = piece.find('=');
        if (eq != std::string::npos && eq + 1 < piece.size() && isSecretName(StringUtil::urlDecode(piece.substr(0, eq))))
            piece = piece.substr(0, eq + 1) + "***";
        out += piece;
        if (amp == std::string::npos)
            break;
        out += '&';
        pos = amp + 1;
    }
    return out;
}

// Inside a quoted log field a double quote would end the field early and let
// a client forge the fields after it.
std::string logField(const std::string& text)
{
    // Nearly every path and agent is plain ASCII: it goes as it is,
    // without the three passes below.
    bool plain = true;
    for (char ch : text)
        plain = plain && ch >= 0x20 && ch < 0x7f && ch != '\\' && ch != '"';
    if (plain)
        return text;
    // The backslash first: a client's own "\x0a" must not read like an
    // escaped byte.
    std::string out = text;
    StringUtil::replaceAll("\\", "\\x5c", out);
    out = StringUtil::hexEscapeNonPrintable(out);
    StringUtil::replaceAll("\"", "\\x22", out);
    return out;
}

} // namespace

namespace {

time_t nowSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

} // namespace

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kKeptRequests = 0;
#else
// A loop thread makes and frees one request after the other; a few blocks
// cover the requests of its connections that overlap.
constexpr size_t kKeptRequests = 16;
#endif

struct KeptRequests {
    void* blocks[kKeptRequests + 1];
    size_t count = 0;
    ~KeptRequests();
};

// Trivially destroyed, so still readable while the thread's destructors
// run: a request freed after the list has gone is freed for real.
QV_FAST_TLS bool keptGone = false;
QV_FAST_TLS KeptRequests kept;

KeptRequests::~KeptRequests()
{
    keptGone = true;
    while (count)
        ::operator delete(blocks[--count]);
}

} // namespace

void* HttpRequest::operator new(size_t size)
{
    if (kKeptRequests && size == sizeof(HttpRequest) && !keptGone && kept.count)
        return kept.blocks[--kept.count];
    return ::operator new(size);
}

void HttpRequest::operator delete(void* memory, size_t size)
{
    if (kKeptRequests && size == sizeof(HttpRequest) && !keptGone && kept.count < kKeptRequests) {
        kept.blocks[kept.count++] = memory;
        return;
    }
    ::operator delete(memory);
}

HttpRequest::HttpRequest(HttpConnection* connection)
    : HttpRequest(connection, nowSeconds())
{
}

HttpRequest::HttpRequest(HttpConnection* connection, time_t receivedAt)
    : Request(connection)
    , received(receivedAt)
{
}

HttpRequest::~HttpRequest()
{
    // The session may still look at the request; the consumer may still
    // write through the connection.
    _session.reset();
    consumer.reset();
}

void HttpRequest::closeAfterAnswer()
{
    connection().setKeepaliveCount(0);
}

bool HttpRequest::clientGone() const
{
    if (!_connection)
        return false;
    const Socket::PeerEnd end = connection().peerEndSeen();
    if (end == Socket::PeerEnd::Open)
        return false;
    return endNotedAtHandOff ? !streamEndedWithRequest : end == Socket::PeerEnd::Reset;
}

void HttpRequest::noteHandOff()
{
    HttpConnection& c = connection();
    // What the loop has read already costs nothing to ask; an end it has
    // not read yet may be waiting right behind the request in the kernel.
    Socket::PeerEnd end = c.peerEndSeen();
    if (end == Socket::PeerEnd::Open)
        end = c.peerEndNow();
    endNotedAtHandOff = true;
    streamEndedWithRequest = end == Socket::PeerEnd::Closed;
    c.allowQuietFinish();
}

void HttpRequest::dropForGoneClient()
{
    connection().setKeepaliveCount(0);
    RequestState open = Open;
    state.compare_exchange_strong(open, Aborted);
}

HttpConnection& HttpRequest::connection() const
{
    // Only an HttpConnection makes HttpRequests, so the cast needs no
    // run-time check.
    if (!_connection)
        throw std::runtime_error("No connection (invalid use?)");
    return static_cast<HttpConnection&>(*_connection);
}

const std::string& HttpRequest::getPeerAddr() const
{
    return peerAddr;
}

const std::string& HttpRequest::getPeerPort() const
{
    return connection().getPeerPort();
}

int32_t HttpRequest::getPeerPid() const
{
    return connection().getPeerPid();
}

int32_t HttpRequest::getPeerUid() const
{
    return connection().getPeerUid();
}

int32_t HttpRequest::getPeerGid() const
{
    return connection().getPeerGid();
}

const std::string& HttpRequest::getServerAddr() const
{
    return connection().getServerAddr();
}

const std::string& HttpRequest::getServerPort() const
{
    return connection().getServerPort();
}

bool HttpRequest::hasTls() const
{
    return connection().hasTls();
}

std::string HttpRequest::getLanguage() const
{
    for (const auto& entry : splitWeight(getHeader("accept-language"))) {
        std::string code = entry.second.substr(0, entry.second.find('-'));
        if (I18n::validLanguage(code))
            return code;
    }
    return "en";
}

const std::string& HttpRequest::operator[](const std::string& name) const
{
    auto it = formVars.find(name);
    if (it != formVars.end())
        return it->second;
    it = queryVars.find(name);
    if (it != queryVars.end())
        return it->second;
    return StringUtil::emptyString;
}

const std::string& HttpRequest::getParam(const std::string& name, const char* pattern) const
{
    const std::string& value = (*this)[name];
    // "$" ends the value: "abc\n" is no match for "^[a-z]+$".
    if (!RegEx(pattern, RegEx::DOLLAR_ENDONLY).match(value, 0))
        throw Http::exception(Http::BAD_REQUEST, "Invalid value for '" + name + "'");
    return value;
}

bool HttpRequest::hasParam(const std::string& name) const
{
    return formVars.count(name) || queryVars.count(name);
}

void HttpRequest::abort()
{
    state = Aborted;
    if (consumer)
        consumer->abort();
    if (abortCb)
        abortCb();
}

const std::string& HttpRequest::uriVar(const std::string& name) const
{
    auto it = uriVars.find(name);
    return it == uriVars.end() ? StringUtil::emptyString : it->second;
}

const std::string& HttpRequest::getHeader(const std::string& name) const
{
    return header(name);
}

const std::string& HttpRequest::header(std::string_view name) const
{
    // A request is asked for several fields it mostly does not have: among
    // a few, comparing lengths first settles nearly every one without a
    // comparison of bytes.
    if (headers.size() <= 8) {
        for (const auto& [key, value] : headers)
            if (key.size() == name.size() && std::memcmp(key.data(), name.data(), name.size()) == 0)
                return value;
        return StringUtil::emptyString;
    }
    auto it = headers.find(name);
    return it == headers.end() ? StringUtil::emptyString : it->second;
}

const std::string& HttpRequest::getCookie(const std::string& name) const
{
    if (cookies.empty()) {
        const std::string& header = getHeader("cookie");
        if (!header.empty()) {
            for (const auto& entry : StringUtil::split<std::list<std::string>>(header, ";", true, false)) {
                size_t eq = entry.find('=');
                if (eq == std::string::npos)
                    continue;
                std::string key = StringUtil::urlDecode(entry.substr(0, eq));
                std::string value = StringUtil::urlDecode(entry.substr(eq + 1));
                StringUtil::trim(key, whiteSpace);
                StringUtil::trim(value, whiteSpace);
                cookies[key] = value;
            }
        }
    }
    auto it = cookies.find(name);
    return it == cookies.end() ? StringUtil::emptyString : it->second;
}

int HttpRequest::answer(const HttpResponse& response)
{
    if (isAborted())
        return 1;
    HttpConnection& conn = connection();
    status = response.getStatus();
    const bool final = !(response.chunked() && !response.empty()) && !consumer;
    int rc = conn.sendAnswer(response);
    bytesTx = response.getBytesTx();
    if (final) {
        answeredOn.store(std::this_thread::get_id());
        // The last touch of the answer: from Done on, whoever finishes the
        // request may have it deleted. Only Open becomes Done: an abort
        // from the loop thread wins.
        RequestState expected = Open;
        state.compare_exchange_strong(expected, Done);
    }
    return rc;
}

void HttpRequest::handOver()
{
    std::lock_guard<std::mutex> lk(ownerMtx);
    handedOver = true;
}

int HttpRequest::sendRaw(const SerializableInterface& data)
{
    if (isAborted())
        return 1;
    return connection().send(data);
}

void HttpRequest::setConsumer(std::unique_ptr<RequestConsumer>&& newConsumer)
{
    HttpConnection& conn = connection();
    consumer = std::move(newConsumer);
    if (!consumer)
        return;
    consumer->setContinueReadCb([&conn] { conn.continueRead(); });
    conn.setBuffEmptyCb([this] {
        if (consumer)
            consumer->connectionBufferEmptyHandler();
    });
    conn.continueRead();
}

bool HttpRequest::contentTypeIs(const std::string& type) const
{
    std::string_view value = header("content-type");
    value = value.substr(0, value.find(';'));
    if (value.size() != type.size())
        return false;
    for (size_t i = 0; i < value.size(); ++i)
        if (static_cast<char>(std::tolower(static_cast<unsigned char>(value[i]))) != type[i])
            return false;
    return true;
}

void HttpRequest::handleExpectContinue()
{
    HttpConnection& conn = connection();
    // HTTP/1.0 knows no interim answers: it would take this one for the
    // final answer.
    const std::string& expect = header("expect");
    if (version == Http::HTTP_11 && !expect.empty() && StringUtil::caseIcompare(expect, "100-continue"))
        conn.send(HttpResponseContinue(*this));
}

std::string HttpRequest::getServerUrl(const std::string& scheme) const
{
    HttpConnection& conn = connection();
    if (scheme == "http" && !HttpConnection::getProxyUrl().empty())
        return HttpConnection::getProxyUrl();
    const bool tls = conn.hasTls();
    std::string url = scheme;
    if (tls)
        url += 's';
    url += "://";
    url += serverName;
    if (!serverPort.empty() && serverPort != (tls ? "443" : "80")) {
        url += ':';
        url += serverPort;
    }
    return url;
}

std::pair<std::string, std::string> HttpRequest::getBasicCredentials() const
{
    const std::string& header = getHeader("authorization");
    if (!startsWithBasic(header))
        throw std::runtime_error("Not \"basic\" authorization header!");
    std::vector<unsigned char> decoded;
    // Decoding stops at the first byte outside the alphabet; what came
    // before it is used.
    Base64::decode(header.substr(6), decoded, false);
    std::string text(decoded.begin(), decoded.end());
    std::pair<std::string, std::string> result;
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        result.first = text;
    } else {
        result.first = text.substr(0, colon);
        result.second = text.substr(colon + 1);
    }
    StringUtil::trim(result.first, whiteSpace);
    StringUtil::trim(result.second, whiteSpace);
    return result;
}

void HttpRequest::checkBasicAuth(const std::string& realm) const
{
    if (startsWithBasic(getHeader("authorization")))
        return;
    throw Http::exception(Http::UNAUTHORIZED, "Authorization required",
                          {{"WWW-Authenticate", "Basic realm=\"" + realm + "\""}});
}

std::list<std::pair<uint8_t, std::string>> HttpRequest::splitWeight(const std::string& text)
{
    std::list<std::pair<uint8_t, std::string>> result;
    for (auto& entry : StringUtil::split<std::list<std::string>>(text, ",", true, false)) {
        uint8_t weight = 10;
        size_t semi = entry.find(';');
        if (semi != std::string::npos) {
            // "q=0", "q=0.5", "q=1.000", blanks around the ";" allowed. A
            // weight above 0 never rounds down to 0: q=0 alone means "not
            // acceptable".
            size_t p = entry.find_first_not_of(" \t", semi + 1);
            if (p != std::string::npos && p + 1 < entry.size() && (entry[p] == 'q' || entry[p] == 'Q')
                && entry[p + 1] == '=' && p + 2 < entry.size() && (entry[p + 2] == '0' || entry[p + 2] == '1')) {
                unsigned thousandths = static_cast<unsigned>(entry[p + 2] - '0') * 1000;
                size_t i = p + 3;
                if (i < entry.size() && entry[i] == '.') {
                    unsigned scale = 100;
                    for (++i; i < entry.size() && scale && isdigit(static_cast<unsigned char>(entry[i])); ++i, scale /= 10)
                        thousandths += static_cast<unsigned>(entry[i] - '0') * scale;
                }
                thousandths = std::min(thousandths, 1000u);
                weight = static_cast<uint8_t>(thousandths == 0 ? 0 : std::max(1u, thousandths / 100));
            }
            entry.resize(semi);
            StringUtil::trim(entry, whiteSpace);
        }
        result.emplace_back(weight, std::move(entry));
    }
    // std::list::sort is stable: equal weights keep the header's order.
    result.sort([](const auto& a, const auto& b) { return a.first > b.first; });
    return result;
}

nlohmann::json HttpRequest::getDataJson() const
{
    return JsonInput::parse(reinterpret_cast<const char*>(data.data()),
                            reinterpret_cast<const char*>(data.data() + data.size()));
}

namespace {

// The access log's time field, made once per second and thread: formatting
// a date in the local zone for every line cost more than the line's write.
const std::string& accessLogTime(time_t at)
{
    thread_local time_t madeFor = -1;
    thread_local std::string text;
    if (at != madeFor) {
        text = Date(at).format("%d/%b/%Y:%H:%M:%S %z", DateTimeZone::local());
        madeFor = at;
    }
    return text;
}

} // namespace

void HttpRequest::writeAccessLog(int fd) const
{
    const std::string line = accessLogLine();
    // One write, so that lines of concurrent writers never interleave.
    ssize_t rc = ::write(fd, line.data(), line.size());
    (void)rc;
}

std::string HttpRequest::accessLogLine() const
{
    std::string line;
    line.reserve(160);
    line += peerAddr;
    line += ' ';
    const Session* s = getSession();
    const std::string& user = s ? s->getUserName() : StringUtil::emptyString;
    const std::string& group = s ? s->getGroupName() : StringUtil::emptyString;
    line += user.empty() ? "-" : user;
    line += ' ';
    line += group.empty() ? "-" : group;
    line += " [";
    // In the process's zone from the built-in table, as the log lines.
    line += accessLogTime(received);
    line += "] \"";
    if (rawUri.empty()) {
        // Refused before its request line was read.
        line += '-';
    } else {
        line += Http::methodNames.at(method);
        line += ' ';
        line += logField(maskSecrets(rawUri));
        line += ' ';
        line += Http::versionNames.at(version);
    }
    line += "\" ";
    line += std::to_string(static_cast<int>(status));
    line += ' ';
    line += std::to_string(bytesRx);
    line += ' ';
    line += std::to_string(bytesTx);
    for (const char* name : {"referer", "user-agent"}) {
        auto it = headers.find(name);
        line += " \"";
        // A referring page's address carries its query secrets as well.
        line += it == headers.end()                 ? std::string("-")
            : std::string_view(name) == "referer" ? logField(maskSecrets(it->second))
                                                  : logField(it->second);
        line += '"';
    }
    line += '\n';
    return line;
}
