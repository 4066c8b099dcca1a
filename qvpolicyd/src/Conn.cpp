#include "Conn.h"

#include "ClientChild.h"
#include "LogLimiter.h"
#include "QVPolicyD.h"

#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/uio.h>

namespace {

const char* const kLookupError = "TEMP unknown request detected";
// A database that cannot be read or written now (a full disk, a server
// restart) is no verdict on the mail: Postfix is told to try again later
// rather than to bounce it.
const char* const kPolicyDbError = "action=DEFER_IF_PERMIT Lookup error please try again later\n\n";
const char* const kLookupDbError = "TEMP Lookup error. please try again later!";
constexpr std::string_view kPolicyDunno = "action=DUNNO\n\n";
// How much of a peer's line goes into a log line.
constexpr size_t kLoggedBytes = 200;

// Lines a peer causes per request or per connection, one limit per kind.
LogLimiter g_parseLog(10.0);
LogLimiter g_refuseLog(10.0);
LogLimiter g_lookupLog(10.0);

std::string heldBackNote(unsigned long heldBack)
{
    return heldBack ? " (" + std::to_string(heldBack) + " similar lines held back)" : std::string();
}

// What a policy line is trimmed of at both ends. Tested character by
// character: a set search would cost a library call per character looked
// at, for some twenty lines of every mail.
constexpr bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v';
}

std::string_view trimmed(std::string_view text)
{
    const char* first = text.data();
    const char* last = first + text.size();
    while (first != last && isBlank(*first))
        ++first;
    while (last != first && isBlank(last[-1]))
        --last;
    return std::string_view(first, static_cast<size_t>(last - first));
}

// A peer's bytes for a log line: cut, and as printf's "%.*s" takes them.
int loggedLength(std::string_view text)
{
    return static_cast<int>(std::min(text.size(), kLoggedBytes));
}

// The longest netstring head: the digits of the largest payload that fits
// the socket's read buffer together with its head and comma.
constexpr size_t kMaxHeadDigits = 4;
static_assert(Socket::readBufferSize < 10000, "a netstring head of four digits covers the read buffer");

} // namespace

// --- Conn ---------------------------------------------------------------------

Conn::Conn(Socket&& socket, std::function<void(Conn*)> finish) : _socket(std::move(socket)), _finish(std::move(finish))
{
    _socket.setCloseCb([this] { socketClosedHandler(); });
    _socket.setReadCb(
        [this](const unsigned char* data, size_t len, bool bufferFull) { return ioRead(data, len, bufferFull); });
}

Conn::~Conn() = default;

void Conn::wantRead(bool on)
{
    _socket.wantRead(on);
}

void Conn::send(std::string_view data)
{
    struct iovec piece = {const_cast<char*>(data.data()), data.size()};
    send(&piece, 1);
}

void Conn::send(const struct iovec* pieces, int count)
{
    // Lent rather than queued: an answer the socket takes at once (nearly
    // every one) costs no copy, no allocation and no lock of the output.
    if (_socket.send(pieces, count) == 1)
        finish();
}

void Conn::finish()
{
    if (_finish)
        _finish(this);
}

// --- PolicyConn ---------------------------------------------------------------

PolicyConn::PolicyConn(Socket&& socket, std::function<void(Conn*)> finish, QVPolicyD* policyd, bool lookupIsLocal)
    : Conn(std::move(socket), std::move(finish)), _policyd(policyd), _lookupIsLocal(lookupIsLocal)
{
    Log::log(Log::DEBUG, 0, nullptr, 0, "Incoming policy communication");
    wantRead(true);
}

PolicyConn::~PolicyConn() = default;

size_t PolicyConn::ioRead(const unsigned char* data, size_t len, bool bufferFull)
{
    if (len == 0 || data == nullptr)
        return 0;
    return handleRequest(data, len, bufferFull);
}

void PolicyConn::socketClosedHandler()
{
    Log::log(Log::DEBUG, 0, nullptr, 0, "Connection closed by peer");
    finish();
}

size_t PolicyConn::getPolicyLine(const unsigned char* data, size_t len, std::string_view* name,
    std::string_view* value, bool* endOfRequest)
{
    const void* lf = std::memchr(data, '\n', len);
    if (!lf)
        return 0;
    size_t lineLen = static_cast<size_t>(static_cast<const unsigned char*>(lf) - data);
    std::string_view line = trimmed(std::string_view(reinterpret_cast<const char*>(data), lineLen));
    *name = {};
    *value = {};
    if (line.empty()) {
        *endOfRequest = true;
        return lineLen + 1;
    }
    *endOfRequest = false;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        unsigned long heldBack;
        if (g_parseLog.allow(&heldBack)) {
            // Cut: the line is the peer's and may be as long as the read
            // buffer.
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to parse line -> ignoring: %.*s%s", loggedLength(line),
                line.data(), heldBackNote(heldBack).c_str());
        }
    } else {
        *name = line.substr(0, eq);
        *value = line.substr(eq + 1);
    }
    return lineLen + 1;
}

size_t PolicyConn::refuse(size_t len, const char* why)
{
    // No answer: Postfix takes a dropped connection for a temporary
    // failure, while any action we sent would be a verdict on a request
    // that we did not read.
    unsigned long heldBack;
    if (g_refuseLog.allow(&heldBack))
        Log::logf(Log::WARNING, 0, nullptr, 0, "%s -> closing connection%s", why, heldBackNote(heldBack).c_str());
    _refused = true;
    _user.clear();
    _hasUser = false;
    _socket.shutdown();
    return len;
}

size_t PolicyConn::handleRequest(const unsigned char* data, size_t len, bool bufferFull)
{
    // After a refusal the rest of the stream is no request any more.
    if (_refused)
        return len;
    size_t offset = 0;
    // The request's sasl_username as it stands in this read's bytes, which
    // are gone once the read callback returns.
    std::string_view userHere;
    bool userIsHere = false;
    for (;;) {
        std::string_view name;
        std::string_view value;
        bool end = false;
        size_t used = getPolicyLine(data + offset, len - offset, &name, &value, &end);
        if (used == 0)
            break;
        offset += used;
        if (!end) {
            _bytes += used;
            if (++_lines > maxRequestLines || _bytes > maxRequestBytes)
                return refuse(len, "Policy request too long");
            // The first value of a repeated attribute counts.
            if (!_hasUser && name == "sasl_username") {
                _hasUser = true;
                userHere = value;
                userIsHere = true;
            }
            continue;
        }

        if (!_hasUser) {
            Log::log(Log::DEBUG, 0, nullptr, 0, "sasl_username not found in message!");
        } else {
            const std::string_view user = userIsHere ? userHere : std::string_view(_user);
            // The database compares names up to a NUL: such a name would be
            // counted against another account.
            if (user.find('\0') != std::string_view::npos)
                return refuse(len, "Malformed sasl_username (NUL byte)");
            if (Log::wants(Log::DEBUG, 0))
                Log::logf(Log::DEBUG, 0, nullptr, 0, "sasl_username: %.*s", static_cast<int>(user.size()),
                    user.data());
            int limit = -1;
            int interval = -1;
            int result;
            {
                ConnectionOnDemand conn;
                result = _policyd->lookup(conn, user, true, &limit, &interval);
            }
            switch (result) {
            case QVPolicyD::Reject: {
                char head[128];
                int n = std::snprintf(head, sizeof head,
                    "action=REJECT You have reached the configured limit of %d mails per %d minutes (", limit,
                    interval);
                struct iovec pieces[3] = {
                    {head, static_cast<size_t>(n)},
                    {const_cast<char*>(user.data()), user.size()},
                    {const_cast<char*>(")\n\n"), 3},
                };
                send(pieces, 3);
                break;
            }
            case QVPolicyD::DbError:
                send(kPolicyDbError);
                break;
            default:
                send(kPolicyDunno);
                break;
            }
        }
        _user.clear();
        _hasUser = false;
        userIsHere = false;
        _lines = 0;
        _bytes = 0;
    }
    // The request goes on in a later read: the name is kept past this one.
    if (userIsHere)
        _user.assign(userHere);
    // A line that fills the whole read buffer can never end in it.
    if (offset == 0 && bufferFull)
        return refuse(len, "Policy request line too long");
    return offset;
}

// --- LookupConn ---------------------------------------------------------------

LookupConn::LookupConn(Socket&& socket, std::function<void(Conn*)> finish, QVPolicyD* policyd, bool lookupIsLocal)
    : Conn(std::move(socket), std::move(finish)), _policyd(policyd), _lookupIsLocal(lookupIsLocal)
{
    Log::log(Log::DEBUG, 0, nullptr, 0, "Incoming lookup communication");
    wantRead(true);
}

LookupConn::~LookupConn() = default;

size_t LookupConn::ioRead(const unsigned char* data, size_t len, bool)
{
    if (len == 0 || data == nullptr)
        return 0;
    return handleRequest(data, len);
}

void LookupConn::socketClosedHandler()
{
    Log::log(Log::DEBUG, 0, nullptr, 0, "Connection closed by peer");
    finish();
}

bool LookupConn::countsLookup(bool lookupIsLocal, int postdropGid, int peerGid)
{
    if (!lookupIsLocal || postdropGid < 0)
        return true;
    return peerGid == postdropGid;
}

size_t LookupConn::getLookupLine(const unsigned char* data, size_t len, std::string_view* payload)
{
    const char* text = reinterpret_cast<const char*>(data);
    // The head is judged byte by byte as it arrives, so that it meets the
    // same verdict however the transport cuts it: digits only, no more of
    // them than the largest length that can fit, then the colon.
    size_t colon = 0;
    size_t length = 0;
    for (;;) {
        if (colon == len)
            return 0;
        char c = text[colon];
        if (c == ':')
            break;
        if (c < '0' || c > '9' || colon == kMaxHeadDigits)
            throw std::runtime_error(kLookupError);
        length = length * 10 + static_cast<size_t>(c - '0');
        ++colon;
    }
    if (colon == 0)
        throw std::runtime_error(kLookupError);
    size_t total = colon + length + 2;
    // Could never complete in the socket's buffer: refused at once rather
    // than left to stall the connection.
    if (total > Socket::readBufferSize)
        throw std::runtime_error(kLookupError);
    if (len < total)
        return 0;
    if (text[total - 1] != ',') {
        unsigned long heldBack;
        if (g_lookupLog.allow(&heldBack))
            Log::logf(Log::ERR, 0, nullptr, 0, "missing , in line%s", heldBackNote(heldBack).c_str());
        throw std::runtime_error(kLookupError);
    }
    *payload = std::string_view(text + colon + 1, length);
    return total;
}

void LookupConn::sendLookupMessage(std::string_view payload)
{
    char head[24];
    int n = std::snprintf(head, sizeof head, "%zu:", payload.size());
    struct iovec pieces[3] = {
        {head, static_cast<size_t>(n)},
        {const_cast<char*>(payload.data()), payload.size()},
        {const_cast<char*>(","), 1},
    };
    send(pieces, 3);
}

size_t LookupConn::handleRequest(const unsigned char* data, size_t len)
{
    if (_done)
        return len;
    size_t offset = 0;
    bool answered = false;
    try {
        while (offset < len) {
            std::string_view payload;
            size_t used = getLookupLine(data + offset, len - offset, &payload);
            if (used == 0)
                break;
            offset += used;
            if (Log::wants(Log::DEBUG, 0))
                Log::logf(Log::DEBUG, 0, nullptr, 0, "received: '%.*s'", static_cast<int>(payload.size()),
                    payload.data());
            size_t space = payload.find(' ');
            if (space == std::string_view::npos) {
                unsigned long heldBack;
                if (g_lookupLog.allow(&heldBack))
                    Log::logf(Log::ERR, 0, nullptr, 0, "malformed line: '%.*s'%s", loggedLength(payload),
                        payload.data(), heldBackNote(heldBack).c_str());
                sendLookupMessage("TEMP Malformed request line (no space)");
                // Shut down rather than dropped at once, so that the reply
                // still leaves before the connection closes.
                _done = true;
                _socket.shutdown();
                return len;
            }
            std::string_view map = payload.substr(0, space);
            std::string_view key = payload.substr(space + 1);
            // Compared up to a NUL by the database: another account's name.
            if (key.find('\0') != std::string_view::npos)
                throw std::runtime_error(kLookupError);
            answered = true;
            if (map != "user") {
                sendLookupMessage(kLookupError);
                continue;
            }
            bool count = countsLookup(_lookupIsLocal, ClientChild::getPostdropGid(), _socket.getPeerGid());
            int limit = -1;
            int interval = -1;
            int result;
            {
                ConnectionOnDemand conn;
                result = _policyd->lookup(conn, key, count, &limit, &interval);
            }
            switch (result) {
            case QVPolicyD::Accept:
                sendLookupMessage("OK " + std::string(key));
                break;
            case QVPolicyD::Reject:
                if (limit != -1 && interval != -1)
                    sendLookupMessage(
                        StringUtil::sprintf("PERM more than %d mails sent within last %d minutes", limit, interval));
                else
                    sendLookupMessage("PERM email send limit reached");
                break;
            case QVPolicyD::DbError:
                sendLookupMessage(kLookupDbError);
                break;
            default:
                sendLookupMessage("NOTFOUND ");
                break;
            }
        }
    } catch (const std::exception& e) {
        sendLookupMessage(e.what());
        _done = true;
        _socket.shutdown();
        return len;
    }
    // A request cut by the transport waits for its rest; the connection
    // ends once everything that arrived has been answered.
    if (offset == len && answered) {
        _done = true;
        _socket.shutdown();
    }
    return offset;
}
