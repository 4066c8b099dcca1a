#include "libtessel/Util/MailTransport.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <stdexcept>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char** environ;

// ---------------------------------------------------------------- sendmail

namespace {

// Bounds of one SMTP transfer (setTimeLimits); a test mail is answered 408
// after 30 seconds whatever the transfer does.
std::atomic<long> connectSeconds{15};
std::atomic<long> transferSeconds{120};

// Writes everything or stops at the first failure; false when not all of it
// went. SIGPIPE is held back for this thread meanwhile: a program that ends
// before it has read everything must not take our process with it.
bool writeToProgram(int fd, const std::string& data)
{
    sigset_t pipeSet, oldSet, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);

    bool ok = true;
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (errno == EPIPE && !wasPending) {
                struct timespec zero {};
                while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
            ok = false;
            break;
        }
        off += static_cast<size_t>(n);
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    return ok;
}

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&_fa); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&_fa); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &_fa; }

private:
    posix_spawn_file_actions_t _fa;
};

// An envelope address goes into an SMTP command line as it is: a line break
// in it would start commands of its own, and a bracket would end the path.
void checkEnvelopeAddress(const std::string& address)
{
    for (unsigned char c : address)
        if (c < 0x20 || c == 0x7f || c == '<' || c == '>')
            throw std::invalid_argument("Invalid character in mail envelope address");
}

// SMTP wants CR LF at the end of every line; servers refuse bare LF (or,
// worse, read it differently from the next hop). Bare CR and bare LF both
// become CR LF.
std::string withCrlf(const std::string& message)
{
    std::string out;
    out.reserve(message.size() + message.size() / 32);
    for (size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < message.size() && message[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

MailTransportSendmail::MailTransportSendmail(std::string path)
    : _path(std::move(path))
{
}

void MailTransportSendmail::send(const std::string& from, std::list<std::string>, std::string&& message)
{
    // The address is one argument of its own (no shell); one that begins
    // with a dash could still be read as an option by some implementations.
    if (!from.empty() && from[0] == '-')
        throw std::invalid_argument("Mail sender address must not begin with '-'");
    std::vector<std::string> args = {_path, "-oi", "-t", "-f", from};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("Can't run " + _path + ": " + strerror(errno));
    SpawnActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), fds[0], 0);
    pid_t pid = 0;
    // glibc reports a failed exec here, so a missing program is told apart
    // from one that failed.
    int rc = posix_spawn(&pid, _path.c_str(), actions.get(), nullptr, argv.data(), environ);
    close(fds[0]);
    if (rc != 0) {
        close(fds[1]);
        throw std::runtime_error("Can't run " + _path + ": " + strerror(rc));
    }
    // The loop's catch-all child reaping must leave this one to us.
    EventLoop::registerIgnorePid(pid);

    const bool written = writeToProgram(fds[1], message);
    close(fds[1]);

    int status = 0;
    bool known = true;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
        auto [exited, st] = EventLoop::getIgnoredStatus(pid);
        known = exited;
        status = st;
    }
    EventLoop::releaseIgnorePid(pid);

    std::string reason;
    if (!known)
        reason = _path + " ended with an unknown status";
    else if (WIFSIGNALED(status))
        reason = _path + " terminated by signal " + std::to_string(WTERMSIG(status));
    else if (WIFSTOPPED(status))
        reason = _path + " returned with status " + std::to_string(status);
    else if (WEXITSTATUS(status) != 0)
        reason = _path + " returned with exit code " + std::to_string(WEXITSTATUS(status));
    else if (!written)
        // Success must mean the whole message was handed over.
        reason = _path + " did not take the whole message";
    else
        return;

    std::string command = _path;
    for (size_t i = 1; i < args.size(); ++i)
        command += " " + args[i];
    Log::log(Log::INFO, 0, nullptr, 0, "sendmail() failed - command: " + command);
    throw std::runtime_error(reason);
}

// ---------------------------------------------------------------- SMTP connection

uint64_t MailTransportSmtp::SmtpConnection::_defaultConcurrentConnLimit = 3;
std::map<std::string, uint64_t> MailTransportSmtp::SmtpConnection::_smtpConnectionLimit;
std::map<std::string, uint64_t> MailTransportSmtp::SmtpConnection::_smtpConnectionCount;
std::mutex MailTransportSmtp::SmtpConnection::_connMtx;
namespace {
// Told each time a connection has ended and its count gone down (awaitRoom).
std::condition_variable connectionEnded;
} // namespace

MailTransportSmtp::SmtpConnection::SmtpConnection(uint64_t jobId, const std::string& host, const std::string& port,
                                                  const std::string& user, const std::string& password,
                                                  authType auth, TlsModes tlsMode, const completion_t& completion)
    : _jobId(jobId)
    , _host(host)
    , _port(port)
    , _user(user)
    , _password(password)
    , _authType(auth)
    , _opportunisticTls(tlsMode == TLS_OPPORTUNISTIC)
    , _completion(completion)
{
    // An IPv6 literal needs its brackets, or the port would read as part of
    // the address.
    const std::string hostPart = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
    _url = std::string(tlsMode >= TLS_IMPLICIT ? "smtps://" : "smtp://") + hostPart + ":" + port;

    std::lock_guard<std::mutex> lk(_connMtx);
    uint64_t& count = _smtpConnectionCount[host];
    auto limit = _smtpConnectionLimit.find(host);
    const uint64_t max = limit == _smtpConnectionLimit.end() ? _defaultConcurrentConnLimit : limit->second;
    if (count + 1 > max)
        throw std::overflow_error("Maximum concurrent connections reached for SMTP host " + host);
    ++count;
}

MailTransportSmtp::SmtpConnection::~SmtpConnection()
{
    curl_slist_free_all(_recipients);
    _recipients = nullptr;
    {
        std::lock_guard<std::mutex> lk(_connMtx);
        auto it = _smtpConnectionCount.find(_host);
        if (it != _smtpConnectionCount.end() && it->second > 0)
            --it->second;
    }
    connectionEnded.notify_all();
}

const char* MailTransportSmtp::SmtpConnection::getError() const
{
    // No server was reached: libcurl's "couldn't connect" would hide why.
    if (_addressRefused)
        return kAddressRefused;
    return _lastServerError.empty() ? cURLpp::getError() : _lastServerError.c_str();
}

std::string MailTransportSmtp::SmtpConnection::getTransportError() const
{
    if (_addressRefused)
        return kAddressRefused;
    return cURLpp::getError();
}

curl_socket_t MailTransportSmtp::SmtpConnection::openSocket(void* self, curlsocktype, struct curl_sockaddr* address)
{
    auto* me = static_cast<SmtpConnection*>(self);
    try {
        if (me->_addressGuard && !me->_addressGuard(&address->addr)) {
            me->_addressRefused = true;
            return CURL_SOCKET_BAD;
        }
    } catch (const std::exception&) {
        // A guard that cannot judge refuses; nothing may unwind into libcurl.
        me->_addressRefused = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void MailTransportSmtp::SmtpConnection::send(const std::string& from, const std::list<std::string>& recipients,
                                             std::string&& message)
{
    if (!_completion)
        throw std::invalid_argument("SMTP transport needs a completion function");
    configure();
    // With a guard, each transfer connects anew: a connection kept from an
    // earlier transfer would pass no guard.
    const bool guarded = static_cast<bool>(_addressGuard);
    startMail(from, recipients, std::move(message), guarded, guarded);
}

void MailTransportSmtp::SmtpConnection::configure()
{
    setGenericExecuteOpts(false, false);

    auto plain = [](CURLcode rc) {
        if (rc != CURLE_OK)
            throw std::runtime_error(curl_easy_strerror(rc));
    };
    plain(curl_easy_setopt(_curl, CURLOPT_URL, _url.c_str()));
    // The host comes from a reseller's settings and may never answer: a
    // transfer holds a connection slot of that host and, for a test mail,
    // a parked request, so both the connect and the whole dialogue end.
    plain(curl_easy_setopt(_curl, CURLOPT_CONNECTTIMEOUT, connectSeconds.load()));
    plain(curl_easy_setopt(_curl, CURLOPT_TIMEOUT, transferSeconds.load()));
    // Credentials never travel in the clear unless the administrator asked
    // for it: with a login, "TLS when offered" becomes "TLS or nothing".
    const bool tryTls = _opportunisticTls && (_user.empty() || _allowLoginWithoutTls);
    plain(curl_easy_setopt(_curl, CURLOPT_USE_SSL, tryTls ? static_cast<long>(CURLUSESSL_TRY)
                                                          : static_cast<long>(CURLUSESSL_ALL)));

    auto withDetail = [this](CURLcode rc) {
        if (rc != CURLE_OK)
            throw std::runtime_error(std::string(curl_easy_strerror(rc)) + "\n\n" + getError());
    };
    if (!_user.empty()) {
        const char* option = "";
        switch (_authType) {
        case AUTH_PLAIN:
            option = "AUTH=PLAIN";
            break;
        case AUTH_LOGIN:
            option = "AUTH=LOGIN";
            break;
        case AUTH_ANY:
            option = "AUTH=*";
            break;
        }
        withDetail(curl_easy_setopt(_curl, CURLOPT_USERNAME, _user.c_str()));
        withDetail(curl_easy_setopt(_curl, CURLOPT_PASSWORD, _password.c_str()));
        withDetail(curl_easy_setopt(_curl, CURLOPT_LOGIN_OPTIONS, option));
    }
    setWriteCallback([this](char* buffer, size_t size, size_t count) { return readMessage(buffer, size, count); });
    withDetail(curl_easy_setopt(_curl, CURLOPT_UPLOAD, 1L));
    if (_addressGuard) {
        withDetail(curl_easy_setopt(_curl, CURLOPT_OPENSOCKETFUNCTION, &SmtpConnection::openSocket));
        withDetail(curl_easy_setopt(_curl, CURLOPT_OPENSOCKETDATA, this));
    }
    if (_logEnabled)
        setDebugCallback([this](curl_infotype type, char* data, size_t size) { record(type, data, size); });
    setCompleteCallback([this] { finish(true); });
    setErrorCallback([this](CURLcode code, const char*) {
        _failure = code;
        finish(false);
    });
}

void MailTransportSmtp::SmtpConnection::startMail(const std::string& from, const std::list<std::string>& recipients,
                                                  std::string&& message, bool freshConnection, bool lastOnConnection)
{
    checkEnvelopeAddress(from);
    for (const std::string& rcpt : recipients)
        checkEnvelopeAddress(rcpt);
    _sender = from;
    _message = withCrlf(message);
    message.clear();
    _messageOffset = 0;
    // Each mail is judged by its own replies.
    _replyCodes.clear();
    _lastServerError.clear();
    _failure = CURLE_OK;

    auto withDetail = [this](CURLcode rc) {
        if (rc != CURLE_OK)
            throw std::runtime_error(std::string(curl_easy_strerror(rc)) + "\n\n" + getError());
    };
    curl_slist_free_all(_recipients);
    _recipients = nullptr;
    for (const std::string& rcpt : recipients) {
        struct curl_slist* list = curl_slist_append(_recipients, rcpt.c_str());
        if (!list)
            throw std::runtime_error("Failed to add recipient!");
        _recipients = list;
    }
    withDetail(curl_easy_setopt(_curl, CURLOPT_MAIL_FROM, _sender.c_str()));
    withDetail(curl_easy_setopt(_curl, CURLOPT_MAIL_RCPT, _recipients));
    // The first mail never rides on a connection of another transport (it
    // passed no guard of ours, and may carry another login's session); the
    // last one closes it, so that no session outlives its mails.
    withDetail(curl_easy_setopt(_curl, CURLOPT_FRESH_CONNECT, freshConnection ? 1L : 0L));
    withDetail(curl_easy_setopt(_curl, CURLOPT_FORBID_REUSE, lastOnConnection ? 1L : 0L));
    startAsync();
}

int MailTransportSmtp::SmtpConnection::firstRefusal() const
{
    for (int code : _replyCodes)
        if (code >= 400)
            return code;
    return 0;
}

MailTransportSmtp::MailOutcome MailTransportSmtp::SmtpConnection::failureOutcome() const
{
    if (_addressRefused)
        return MailOutcome::Refused;
    // The server's own word first: libcurl reports a refused RCPT as a send
    // error too. The first refusal counts (the QUIT's 221 comes after it).
    const int refusal = firstRefusal();
    if (refusal >= 500)
        return MailOutcome::Refused;
    if (refusal >= 400)
        return MailOutcome::Retry;
    switch (_failure) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
        return MailOutcome::Retry;
    default:
        // No TLS where the settings require it, a login the server does not
        // offer: the next try would end alike.
        return MailOutcome::Refused;
    }
}

void MailTransportSmtp::SmtpConnection::sessionStep(bool success)
{
    const size_t index = _sessionResults.size();
    SessionResult result;
    result.id = _sessionMails[index].id;
    result.outcome = success ? MailOutcome::Accepted : failureOutcome();
    if (!success)
        result.error = getError();
    // Each mail keeps its own part of the dialogue.
    result.log = std::move(_log);
    _log.clear();
    _sessionResults.push_back(std::move(result));
    _sessionMails[index].message.clear();
    _sessionMails[index].message.shrink_to_fit();

    // A failure of the connection (not a reply to this mail) ends the
    // session: the next connect would most likely fail alike, and the pass
    // that comes after this one retries them.
    const bool connectionFailed = !success && _sessionResults.back().outcome == MailOutcome::Retry &&
        firstRefusal() == 0;
    size_t next = index + 1;
    while (next < _sessionMails.size() && !connectionFailed) {
        SessionMail& mail = _sessionMails[next];
        try {
            // A mail that follows a refused one opens a new connection
            // (libcurl closed the old one), never one another transport
            // left behind.
            const bool fresh = _sessionResults.back().outcome != MailOutcome::Accepted;
            startMail(mail.from, mail.recipients, std::move(mail.message), fresh, next + 1 == _sessionMails.size());
            return;
        } catch (const std::exception& e) {
            // An envelope the dialogue cannot carry: refused before a byte.
            SessionResult bad;
            bad.id = mail.id;
            bad.outcome = MailOutcome::Refused;
            bad.error = e.what();
            _sessionResults.push_back(std::move(bad));
            ++next;
        }
    }
    for (size_t i = _sessionResults.size(); i < _sessionMails.size(); ++i) {
        SessionResult left;
        left.id = _sessionMails[i].id;
        left.outcome = MailOutcome::Retry;
        left.error = "Not sent: the SMTP connection failed before this mail";
        _sessionResults.push_back(std::move(left));
    }
    std::unique_ptr<SmtpConnection> me = std::move(_self);
    sessionCompletion_t done = std::move(_sessionDone);
    std::vector<SessionResult> results = std::move(_sessionResults);
    _sessionMails.clear();
    done(std::move(results), std::move(me));
}

size_t MailTransportSmtp::SmtpConnection::readMessage(char* buffer, size_t size, size_t count)
{
    const size_t room = size * count;
    if (room == 0 || _messageOffset >= _message.size())
        return 0;
    const size_t n = std::min(room, _message.size() - _messageOffset);
    memcpy(buffer, _message.data() + _messageOffset, n);
    _messageOffset += n;
    return n;
}

void MailTransportSmtp::SmtpConnection::record(curl_infotype type, const char* data, size_t size)
{
    static const std::string blanks = " \t\n\f\r\v";
    if (type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT && type != CURLINFO_TEXT)
        return;
    // One call may carry several reply lines; each is judged on its own.
    for (std::string line : StringUtil::split<std::vector<std::string>>(std::string(data, size), "\n", false, false)) {
        StringUtil::trim(line, blanks);
        if (line.empty())
            continue;
        if (type == CURLINFO_HEADER_IN) {
            // "250-..." continues a reply, "250 ..." (or "250") ends it.
            if (line.size() >= 3 && isdigit(static_cast<unsigned char>(line[0])) &&
                isdigit(static_cast<unsigned char>(line[1])) && isdigit(static_cast<unsigned char>(line[2])) &&
                (line.size() == 3 || line[3] == ' ') && _replyCodes.size() < kMaxReplyCodes)
                _replyCodes.push_back(std::stoi(line.substr(0, 3)));
            if (StringUtil::startsWith(line, "334"))
                _authPending = true;
            else if (line.size() > 3 && line[0] == '5' && isdigit(static_cast<unsigned char>(line[1])) &&
                     isdigit(static_cast<unsigned char>(line[2])) && isspace(static_cast<unsigned char>(line[3])))
                _lastServerError = line;
            _log += "<< " + line + "\n";
        } else if (type == CURLINFO_HEADER_OUT) {
            if (_authPending) {
                _log += ">> ~~ REDACTED ~~\n";
                _authPending = false;
                continue;
            }
            // "AUTH <mechanism> <initial response>" carries the credentials
            // in the command itself.
            std::string upper = line.substr(0, 5);
            for (char& c : upper)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            const size_t secondBlank = line.find(' ', 5);
            if (upper == "AUTH " && secondBlank != std::string::npos)
                _log += ">> " + line.substr(0, secondBlank) + " ~~ REDACTED ~~\n";
            else
                _log += ">> " + line + "\n";
        } else {
            _log += "** " + line + "\n";
        }
    }
}

void MailTransportSmtp::SmtpConnection::finish(bool success)
{
    if (_inSession) {
        sessionStep(success);
        return;
    }
    // Locals only: the completion function may destroy this connection.
    std::unique_ptr<SmtpConnection> me = std::move(_self);
    completion_t completion = _completion;
    const uint64_t jobId = _jobId;
    completion(jobId, success, std::move(me));
}

// ---------------------------------------------------------------- SMTP transport

MailTransportSmtp::MailTransportSmtp(unsigned long jobId, const std::string& host, const std::string& port,
                                     const std::string& user, const std::string& password, authType auth,
                                     TlsModes tlsMode, const completion_t& completion)
    : _connection(completion ? std::make_unique<SmtpConnection>(jobId, host, port, user, password, auth, tlsMode,
                                                                completion)
                             : throw std::invalid_argument("SMTP transport needs a completion function"))
{
}

MailTransportSmtp::MailTransportSmtp(const std::string& host, const std::string& port, const std::string& user,
                                     const std::string& password, authType auth, TlsModes tlsMode)
    : _connection(std::make_unique<SmtpConnection>(0, host, port, user, password, auth, tlsMode, completion_t()))
{
}

MailTransportSmtp::~MailTransportSmtp() = default;

MailTransportSmtp::SmtpConnection& MailTransportSmtp::connection() const
{
    if (!_connection)
        throw std::runtime_error("Email already sent");
    return *_connection;
}

void MailTransportSmtp::send(const std::string& from, std::list<std::string> recipients, std::string&& message)
{
    SmtpConnection& conn = connection();
    // From here the connection owns itself until its completion has run.
    conn._self = std::move(_connection);
    try {
        conn.send(from, recipients, std::move(message));
    } catch (...) {
        conn._self.reset();
        throw;
    }
}

void MailTransportSmtp::sendSession(std::vector<SessionMail> mails, sessionCompletion_t done)
{
    if (!done)
        throw std::invalid_argument("SMTP session needs a completion function");
    if (mails.empty())
        throw std::invalid_argument("SMTP session without mails");
    SmtpConnection& conn = connection();
    conn._inSession = true;
    conn._sessionMails = std::move(mails);
    conn._sessionResults.clear();
    conn._sessionResults.reserve(conn._sessionMails.size());
    conn._sessionDone = std::move(done);
    conn._self = std::move(_connection);
    try {
        conn.configure();
        SessionMail& first = conn._sessionMails.front();
        conn.startMail(first.from, first.recipients, std::move(first.message), true,
                       conn._sessionMails.size() == 1);
    } catch (...) {
        conn._self.reset();
        throw;
    }
}

void MailTransportSmtp::enableLog()
{
    connection().enableLog();
}

bool MailTransportSmtp::isLogEnabled() const
{
    return connection().isLogEnabled();
}

void MailTransportSmtp::setAddressGuard(addressGuard_t guard)
{
    connection()._addressGuard = std::move(guard);
}

void MailTransportSmtp::allowLoginWithoutTls(bool allow)
{
    connection().allowLoginWithoutTls(allow);
}

void MailTransportSmtp::setCaStore(const std::string& path)
{
    connection().setCaStore(path);
}

void MailTransportSmtp::setCaStore(const unsigned char* data, size_t length, cURLpp::caStoreType type)
{
    connection().setCaStore(data, length, type);
}

void MailTransportSmtp::sslVerifyPeer(bool on)
{
    connection().sslVerifyPeer(on);
}

void MailTransportSmtp::sslVerifyHost(bool on)
{
    connection().sslVerifyHost(on);
}

void MailTransportSmtp::sslVerifyStatus(bool on)
{
    connection().sslVerifyStatus(on);
}

void MailTransportSmtp::enableDebugLog(FILE* file)
{
    connection().enableDebugLog(file);
}

bool MailTransportSmtp::awaitRoom(const std::string& host, std::chrono::steady_clock::time_point until)
{
    // There it would wait for itself.
    if (cURLpp::onLoopThread())
        return false;
    using C = SmtpConnection;
    std::unique_lock<std::mutex> lk(C::_connMtx);
    auto room = [&] {
        auto limit = C::_smtpConnectionLimit.find(host);
        const uint64_t max = limit == C::_smtpConnectionLimit.end() ? C::_defaultConcurrentConnLimit : limit->second;
        auto count = C::_smtpConnectionCount.find(host);
        return max == 0 || count == C::_smtpConnectionCount.end() || count->second < max;
    };
    if (!connectionEnded.wait_until(lk, until, room))
        return false;
    auto limit = C::_smtpConnectionLimit.find(host);
    return limit == C::_smtpConnectionLimit.end() || limit->second != 0;
}

std::chrono::seconds MailTransportSmtp::longestConnection()
{
    return std::chrono::seconds(connectSeconds.load() + transferSeconds.load());
}

void MailTransportSmtp::setTimeLimits(long connect, long transfer)
{
    connectSeconds = connect;
    transferSeconds = transfer;
}

void MailTransportSmtp::setHostConnectionLimit(const std::string& host, unsigned long limit)
{
    std::lock_guard<std::mutex> lk(SmtpConnection::_connMtx);
    SmtpConnection::_smtpConnectionLimit[host] = limit;
}
