#include "Vevi/Transfer.h"

#include "libtessel/Socket/Http/HttpResult.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <stdexcept>

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

namespace Vevi {

Transfer* Transfer::instance = nullptr;
int Transfer::budgetSeconds = Transfer::defaultBudgetSeconds;
bool Transfer::budgetSet = false;
std::chrono::steady_clock::time_point Transfer::deadline;
long Transfer::requestTimeoutSeconds = 60;
// Roots by subject hash ("<hash>.0"): a run reads the one or two its chains
// need. Parsing the system's whole bundle instead cost about as much CPU as
// the rest of a run.
std::string Transfer::trustDirectory = Transfer::systemTrustDirectory;

namespace {

constexpr size_t shownLength = 200;
// The core library's HTTP client names itself so; requests that set no agent
// of their own (directory, renewal information) keep that name.
const char* const defaultUserAgent = "libtessel-curl-client/0.9.1";
// The texts of a failed transfer keep the prefix the commands document.
const char* const failed = "Curl easy perform failed: ";
const char* const noCloseNotify = "the connection ended without TLS close_notify";

[[noreturn]] void fail(const std::string& why)
{
    throw std::runtime_error(failed + why);
}

// A URL as this client reads it: an absolute http or https URL with a host,
// an optional port and a path, nothing else. Every byte must be visible
// ASCII, so that no part of it can become a line of the request.
struct Url {
    std::string scheme;
    std::string host; // lower case; an IPv6 address keeps its brackets
    std::string port;
    std::string target; // path and query, "/" at least
    bool isIp = false;
};

std::string schemeOf(const std::string& text)
{
    auto colon = text.find("://");
    if (colon == std::string::npos || colon == 0)
        return {};
    std::string scheme = text.substr(0, colon);
    for (char& c : scheme) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return {};
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return scheme;
}

bool parseUrl(const std::string& text, Url& url)
{
    url = Url();
    url.scheme = schemeOf(text);
    if (url.scheme != "http" && url.scheme != "https")
        return false;
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f)
            return false;
    std::string rest = text.substr(url.scheme.size() + 3);
    rest = rest.substr(0, rest.find('#'));
    const size_t slash = rest.find_first_of("/?");
    std::string authority = rest.substr(0, slash);
    url.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (url.target[0] == '?')
        url.target = "/" + url.target;
    if (authority.empty() || authority.find('@') != std::string::npos)
        return false;
    if (authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        url.host = authority.substr(0, close + 1);
        in6_addr a6{};
        if (inet_pton(AF_INET6, url.host.substr(1, close - 1).c_str(), &a6) != 1)
            return false;
        url.isIp = true;
        authority.erase(0, close + 1);
        if (!authority.empty() && authority[0] != ':')
            return false;
    } else {
        const size_t colon = authority.find(':');
        url.host = authority.substr(0, colon);
        authority.erase(0, colon == std::string::npos ? authority.size() : colon);
        if (url.host.empty())
            return false;
        for (char& c : url.host) {
            if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
                return false;
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
        in_addr a4{};
        url.isIp = inet_pton(AF_INET, url.host.c_str(), &a4) == 1;
    }
    if (!authority.empty()) {
        std::string port = authority.substr(1);
        if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)
            || std::stoi(port) < 1 || std::stoi(port) > 65535)
            return false;
        url.port = std::to_string(std::stoi(port));
    } else {
        url.port = url.scheme == "https" ? "443" : "80";
    }
    return true;
}

// RFC 3986, 5.2.4: "." and ".." segments of a merged path.
std::string removeDotSegments(std::string in)
{
    std::string out;
    while (!in.empty()) {
        if (in.rfind("../", 0) == 0) {
            in.erase(0, 3);
        } else if (in.rfind("./", 0) == 0) {
            in.erase(0, 2);
        } else if (in.rfind("/./", 0) == 0) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.rfind("/../", 0) == 0 || in == "/..") {
            in = in.size() == 3 ? "/" : in.substr(3);
            const size_t last = out.rfind('/');
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            const size_t next = in.find('/', 1);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out;
}

} // namespace

// RFC 3986, 5.2.2, for the references an authority sends in Location: a
// query alone keeps the base's path, a relative path is merged with the
// base's directory, dot segments go.
std::string Transfer::resolve(const std::string& base, const std::string& reference)
{
    const std::string location = reference.substr(0, reference.find('#'));
    if (!schemeOf(location).empty())
        return location;
    Url b;
    if (!parseUrl(base, b))
        return location;
    const std::string origin = b.scheme + "://" + b.host + ":" + b.port;
    if (location.rfind("//", 0) == 0)
        return b.scheme + ":" + location;
    const size_t baseQuery = b.target.find('?');
    const std::string basePath = b.target.substr(0, baseQuery);
    if (location.empty())
        return origin + b.target;
    if (location[0] == '?')
        return origin + basePath + location;
    const size_t query = location.find('?');
    const std::string path = location.substr(0, query);
    const std::string rest = query == std::string::npos ? std::string() : location.substr(query);
    if (path[0] == '/')
        return origin + removeDotSegments(path) + rest;
    return origin + removeDotSegments(basePath.substr(0, basePath.rfind('/') + 1) + path) + rest;
}

bool Transfer::isHttps(const std::string& url)
{
    Url u;
    return parseUrl(url, u) && u.scheme == "https";
}

namespace {

bool isLoopback(std::string host)
{
    if (host == "localhost")
        return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr a6{};
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1
               && memcmp(&a6, &in6addr_loopback, sizeof a6) == 0;
    }
    in_addr a4{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string tlsErrors()
{
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty())
            text += "; ";
        text += buf;
    }
    return text.empty() ? "unknown TLS error" : text;
}

// An answer that stops being read at its limits: the transfer fails as soon
// as the body or the headers grow beyond them, whatever length the peer
// announced.
class BoundedResult : public HttpResult {
public:
    BoundedResult(size_t limit, const std::string& url) : limit(limit), url(url) {}

    size_t readBody(char* data, size_t size, size_t count) override
    {
        if (size * count > limit - _body.size())
            throw std::runtime_error(StringUtil::sprintf("The answer from '%s' is larger than %zu bytes",
                                                         Transfer::shown(url).c_str(), limit));
        return HttpResult::readBody(data, size, count);
    }

    size_t readHeaderLine(char* data, size_t size, size_t count) override
    {
        headerBytes += size * count;
        if (headerBytes > Transfer::headerLimit)
            throw std::runtime_error(StringUtil::sprintf("The headers from '%s' are larger than %zu bytes",
                                                         Transfer::shown(url).c_str(), Transfer::headerLimit));
        return HttpResult::readHeaderLine(data, size, count);
    }

private:
    size_t limit;
    size_t headerBytes = 0;
    const std::string& url;
};

} // namespace

// One connection, plain or TLS, with a read buffer. Every wait is bounded by
// the request's end.
struct Transfer::Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string origin; // scheme://host:port
    std::string buffer;
    size_t used = 0;
    steady::time_point until;
    bool reused = false;
    bool gotBytes = false;

    ~Connection()
    {
        if (ssl)
            SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
    }

    void wait(short events)
    {
        for (;;) {
            // Rounded up: a wait cut short of its end by the rounding would
            // report a plain time-out where the run's budget is spent.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steady::now()).count();
            if (left <= 0)
                fail("Operation timed out");
            pollfd p{fd, events, 0};
            int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
            if (n > 0)
                return;
            if (n < 0 && errno != EINTR)
                fail(std::string("poll: ") + strerror(errno));
        }
    }

    // One TLS call, repeated while it only waits for the socket.
    template <typename F>
    int tls(F call, const char* what)
    {
        for (;;) {
            ERR_clear_error();
            errno = 0;
            int r = call();
            if (r > 0)
                return r;
            switch (SSL_get_error(ssl, r)) {
            case SSL_ERROR_WANT_READ:
                wait(POLLIN);
                continue;
            case SSL_ERROR_WANT_WRITE:
                wait(POLLOUT);
                continue;
            case SSL_ERROR_ZERO_RETURN:
                // The peer's close_notify: the only end of a TLS stream
                // that tells an answer read to its end from a cut one.
                return 0;
            case SSL_ERROR_SYSCALL:
                // A reset, or an end without close_notify: what came may be
                // cut anywhere (RFC 9112, 9.8).
                if (errno == 0)
                    fail(std::string(what) + ": " + noCloseNotify);
                fail(std::string(what) + ": " + strerror(errno));
            default: {
                if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                    fail(std::string(what) + ": " + noCloseNotify);
                const long verify = SSL_get_verify_result(ssl);
                if (verify != X509_V_OK)
                    fail(std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verify));
                fail(std::string(what) + ": " + tlsErrors());
            }
            }
        }
    }

    void writeAll(const std::string& data)
    {
        size_t off = 0;
        while (off < data.size()) {
            if (ssl) {
                int n = tls([&] { return SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off)); },
                            "TLS write");
                if (n == 0)
                    fail("Send failure: the connection was closed");
                off += static_cast<size_t>(n);
                continue;
            }
            ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                wait(POLLOUT);
            } else {
                fail(std::string("Send failure: ") + strerror(errno));
            }
        }
    }

    // More bytes into the buffer; false at the end of the stream.
    bool fill()
    {
        // What was taken goes before more comes: a peer that spreads its
        // answer so that reads never end on a boundary of ours (small
        // chunks with long extensions) would otherwise have the buffer hold
        // the whole stream.
        if (used > 0) {
            buffer.erase(0, used);
            used = 0;
        }
        char chunk[16384];
        for (;;) {
            ssize_t n;
            if (ssl) {
                n = tls([&] { return SSL_read(ssl, chunk, sizeof chunk); }, "TLS read");
            } else {
                n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    wait(POLLIN);
                    continue;
                }
                if (n < 0)
                    fail(std::string("Recv failure: ") + strerror(errno));
            }
            if (n == 0)
                return false;
            gotBytes = true;
            buffer.append(chunk, static_cast<size_t>(n));
            return true;
        }
    }

    // A kept connection that has something to read before a request was
    // sent is over: the peer has closed or reset it, or sent what belongs
    // to no request. Looked at before a request is written, because once
    // it is, the request cannot be taken back.
    bool endedWhileIdle() const
    {
        if (ssl && SSL_pending(ssl) > 0)
            return true;
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) != 0;
    }

    // A line with its line end; the empty string at the end of the stream.
    std::string line(size_t limit)
    {
        for (;;) {
            const size_t nl = buffer.find('\n', used);
            if (nl != std::string::npos) {
                std::string out = buffer.substr(used, nl + 1 - used);
                used = nl + 1;
                return out;
            }
            if (buffer.size() - used > limit)
                fail("Header line too long");
            if (!fill())
                return {};
        }
    }

    // Up to n bytes of the buffer, reading when it is empty; 0 at the end.
    size_t take(size_t n, std::string& out)
    {
        if (used == buffer.size() && !fill())
            return 0;
        const size_t k = std::min(n, buffer.size() - used);
        out.assign(buffer, used, k);
        used += k;
        return k;
    }
};

namespace {
// Header lines up to the empty one, not kept; bounded like a header block.
void skipBlock(Transfer::Connection& c)
{
    size_t bytes = 0;
    for (;;) {
        const std::string line = c.line(Transfer::headerLimit);
        bytes += line.size();
        if (line.empty())
            fail("Received an incomplete header block");
        if (bytes > Transfer::headerLimit)
            fail("Header block too long");
        if (line == "\r\n" || line == "\n")
            return;
    }
}
} // namespace

// Never destroyed: the TLS library cleans up at exit on its own, and a
// context freed after that would be freed twice.
Transfer& Transfer::ofRun()
{
    if (!instance)
        instance = new Transfer();
    return *instance;
}

void Transfer::setBudget(int seconds)
{
    budgetSeconds = seconds;
    budgetSet = true;
    deadline = steady::now() + std::chrono::seconds(seconds);
}

Transfer::Transfer()
{
    // A peer that closes while the request is written must not end the
    // process: the write fails instead.
    signal(SIGPIPE, SIG_IGN);
}

Transfer::~Transfer()
{
    connection.reset();
    if (tlsContext)
        SSL_CTX_free(tlsContext);
}

std::string Transfer::shown(const std::string& text)
{
    std::string out = text.size() <= shownLength ? text : text.substr(0, shownLength) + "...";
    // A line break or NUL from a peer would end or split the message.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

json Transfer::parse(const std::string& text)
{
    // Dropping deeper values while parsing keeps every later walk over the
    // document (copies, comparisons, the result's serialisation) shallow.
    return json::parse(text, [](int depth, json::parse_event_t, json&) { return depth <= maxJsonDepth; });
}

HttpResult Transfer::exchange(const Request& request)
{
    std::string url = request.url;
    for (int hop = 0;; ++hop) {
        HttpResult result = once(request, url);
        // A signed request goes where it was signed for, or nowhere.
        if (request.method == Http::POST || !isRedirect(result.getStatus()))
            return result;
        const std::string& location = result.getHeader("location");
        if (location.empty())
            return result;
        if (hop >= maxRedirects)
            throw std::runtime_error(
                StringUtil::sprintf("More than %d redirects from '%s'", maxRedirects, shown(request.url).c_str()));
        const std::string next = Transfer::resolve(url, location);
        Url from, to;
        parseUrl(url, from);
        if (!parseUrl(next, to) || to.scheme != from.scheme || to.host != from.host || to.port != from.port)
            throw std::runtime_error(StringUtil::sprintf(
                "Refusing the redirect from '%s' to '%s': only the same scheme and host are followed",
                shown(url).c_str(), shown(next).c_str()));
        url = next;
    }
}

void Transfer::connect(const std::string& scheme, const std::string& host, const std::string& port, bool isIp,
                       steady::time_point until)
{
    connection = std::make_unique<Connection>();
    Connection& c = *connection;
    c.until = until;
    c.origin = scheme + "://" + host + ":" + port;
    const std::string name = host[0] == '[' ? host.substr(1, host.size() - 2) : host;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (isIp ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(name.c_str(), port.c_str(), &hints, &found); rc != 0)
        fail("Could not resolve host: " + name + " (" + gai_strerror(rc) + ")");
    std::string lastError = "no address";
    for (addrinfo* a = found; a && c.fd < 0; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        c.fd = fd;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            lastError = strerror(errno);
            ::close(fd);
            c.fd = -1;
            continue;
        }
        try {
            c.wait(POLLOUT);
        } catch (...) {
            freeaddrinfo(found);
            throw;
        }
        int err = 0;
        socklen_t length = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length);
        if (err != 0) {
            lastError = strerror(err);
            ::close(fd);
            c.fd = -1;
        }
    }
    freeaddrinfo(found);
    if (c.fd < 0)
        fail("Failed to connect to " + name + " port " + port + ": " + lastError);
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (scheme != "https")
        return;

    if (!tlsContext) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx)
            fail("SSL_CTX_new: " + tlsErrors());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        // The directory is only named here; a missing one would fail every
        // handshake with an unknown issuer, so it is told apart now.
        struct stat st {};
        if (stat(trustDirectory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)
            || SSL_CTX_load_verify_locations(ctx, nullptr, trustDirectory.c_str()) != 1) {
            SSL_CTX_free(ctx);
            fail("error setting certificate path: " + shown(trustDirectory));
        }
        tlsContext = ctx;
    }
    c.ssl = SSL_new(tlsContext);
    if (!c.ssl || SSL_set_fd(c.ssl, c.fd) != 1)
        fail("SSL_new: " + tlsErrors());
    if (isIp) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl), name.c_str()) != 1)
            fail("Bad IP address " + name);
    } else {
        SSL_set_tlsext_host_name(c.ssl, name.c_str());
        SSL_set_hostflags(c.ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(c.ssl, name.c_str()) != 1)
            fail("Bad host name " + name);
    }
    if (c.tls([&] { return SSL_connect(c.ssl); }, "TLS connect") <= 0)
        fail("TLS connect: the connection was closed");
}

HttpResult Transfer::once(const Request& request, const std::string& url)
{
    Url u;
    const std::string scheme = schemeOf(url);
    const bool plainAllowed = request.plain == Plain::LOOPBACK_ALLOWED && scheme == "http"
                              && parseUrl(url, u) && isLoopback(u.host);
    if (!scheme.empty() && scheme != "https" && !plainAllowed)
        throw std::runtime_error(
            StringUtil::sprintf("Refusing URL '%s': only https is used with a certificate authority", shown(url).c_str()));
    if (!parseUrl(url, u))
        fail("URL using bad/illegal format or missing URL");

    if (!budgetSet)
        setBudget(budgetSeconds);
    const auto now = steady::now();
    if (now >= deadline)
        throw BudgetSpent(StringUtil::sprintf("The run's time budget of %d s is used up; '%s' was not asked",
                                              budgetSeconds, shown(url).c_str()));
    const auto until = std::min(deadline, now + std::chrono::seconds(requestTimeoutSeconds));

    std::string head = std::string(Http::methodNames.at(request.method)) + " " + u.target + " HTTP/1.1\r\nHost: "
                       + u.host + ((u.scheme == "https" && u.port == "443") || (u.scheme == "http" && u.port == "80")
                                       ? std::string()
                                       : ":" + u.port)
                       + "\r\nUser-Agent: " + (request.userAgent ? request.userAgent : defaultUserAgent)
                       + "\r\nAccept: */*\r\n";
    if (request.method == Http::POST)
        head += "Content-Type: " + request.contentType + "\r\nContent-Length: " + std::to_string(request.body.size())
                + "\r\n";
    head += "\r\n";
    if (request.method == Http::POST)
        head += request.body;

    try {
        const std::string origin = u.scheme + "://" + u.host + ":" + u.port;
        for (int attempt = 0;; ++attempt) {
            if (!connection || connection->origin != origin || connection->endedWhileIdle()) {
                connect(u.scheme, u.host, u.port, u.isIp, until);
            } else {
                connection->until = until;
                connection->reused = true;
            }
            connection->gotBytes = false;
            try {
                connection->writeAll(head);
                return readAnswer(request, url);
            } catch (const std::exception&) {
                // A kept connection the server closed just as the request
                // went out: a GET or HEAD once more on a new one, as long as
                // no answer came. A signed POST never: the authority may
                // have acted on it (a second newOrder or finalize), and its
                // nonce is spent; only a badNonce answer makes the client
                // sign it anew.
                const bool again = request.method != Http::POST && connection && connection->reused
                                   && !connection->gotBytes && attempt == 0;
                connection.reset();
                if (!again)
                    throw;
            }
        }
    } catch (const std::exception&) {
        connection.reset();
        if (steady::now() >= deadline)
            throw BudgetSpent(StringUtil::sprintf("The run's time budget of %d s ran out while waiting for '%s'",
                                                  budgetSeconds, shown(url).c_str()));
        throw;
    }
}

HttpResult Transfer::readAnswer(const Request& request, const std::string& url)
{
    Connection& c = *connection;
    BoundedResult result(request.limit, url);
    int status = 0;
    // The status line, after any interim (1xx) answers: a few of them, so
    // that a peer cannot keep the request going with them.
    for (int interim = 0;; ++interim) {
        if (interim > 5)
            fail("Too many interim answers");
        std::string line = c.line(headerLimit);
        if (line.empty())
            fail(c.gotBytes ? "Received an incomplete answer" : "Empty reply from server");
        if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 9 || !isdigit(static_cast<unsigned char>(line[7]))
            || line[8] != ' ')
            fail("Unsupported HTTP version in response");
        // Exactly three digits and a space (RFC 9112, 4): the body is framed
        // by the status, so the caller must be told the one it was framed by.
        if (line.size() < 13 || !std::all_of(line.begin() + 9, line.begin() + 12, ::isdigit) || line[12] != ' ')
            fail("Invalid status line");
        status = std::stoi(line.substr(9, 3));
        if (status < 100 || status > 599)
            fail("Invalid status line");
        if (status >= 200 || status == 101) {
            result.readHeaderLine(line.data(), 1, line.size());
            break;
        }
        skipBlock(c);
    }
    for (;;) {
        std::string line = c.line(headerLimit);
        if (line.empty())
            fail("Received an incomplete header block");
        result.readHeaderLine(line.data(), 1, line.size());
        if (line == "\r\n" || line == "\n")
            break;
    }

    bool reusable = result.getVersion() != Http::HTTP_10
                    && strcasecmp(result.getHeader("connection").c_str(), "close") != 0;
    std::string piece;
    const std::string coding = result.getHeader("transfer-encoding");
    const std::string& length = result.getHeader("content-length");
    if (request.method == Http::HEAD || status == 204 || status == 304) {
        // No body, whatever the headers say.
    } else if (!coding.empty()) {
        std::string last = coding.substr(coding.rfind(',') == std::string::npos ? 0 : coding.rfind(',') + 1);
        StringUtil::trim(last, " \t");
        if (strcasecmp(last.c_str(), "chunked") != 0)
            fail("Unsupported transfer encoding: " + shown(coding));
        for (;;) {
            std::string sizeLine = c.line(1024);
            const size_t end = sizeLine.find_first_of(";\r\n");
            const std::string hex = sizeLine.substr(0, end);
            if (hex.empty() || hex.size() > 8 || !std::all_of(hex.begin(), hex.end(), ::isxdigit))
                fail("Bad chunk size");
            size_t left = std::stoul(hex, nullptr, 16);
            if (left == 0) {
                skipBlock(c); // trailer fields, not used
                break;
            }
            while (left > 0) {
                const size_t got = c.take(left, piece);
                if (got == 0)
                    fail("Received an incomplete chunk");
                result.readBody(piece.data(), 1, got);
                left -= got;
            }
            if (c.line(16).find_first_not_of("\r\n") != std::string::npos)
                fail("Bad chunk end");
        }
    } else if (!length.empty()) {
        if (length.size() > 15 || !std::all_of(length.begin(), length.end(), ::isdigit))
            fail("Invalid Content-Length: " + shown(length));
        size_t left = std::stoull(length);
        if (left > request.limit)
            throw std::runtime_error(StringUtil::sprintf("The answer from '%s' is larger than %zu bytes",
                                                         shown(url).c_str(), request.limit));
        while (left > 0) {
            const size_t got = c.take(left, piece);
            if (got == 0)
                fail("Received an incomplete body");
            result.readBody(piece.data(), 1, got);
            left -= got;
        }
    } else {
        while (c.take(64 * 1024, piece) > 0)
            result.readBody(piece.data(), 1, piece.size());
        reusable = false;
    }
    // Bytes beyond the answer belong to no request of ours: the connection is
    // not used again.
    if (!reusable || c.used != c.buffer.size())
        connection.reset();
    return result;
}

} // namespace Vevi
