#pragma once
// Delivery of a rendered mail: to the local sendmail program, or over SMTP
// with libcurl on the event loop.
//
// Threading: transports are created, used and destroyed on any thread. The
// SMTP dialogue runs on the loop thread; its completion function runs there
// too, without libcurl's multi lock held. The per-host connection counts are
// class-wide and guarded by one mutex.

#include "libtessel/Socket/Http/cURLpp.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sockaddr;

class MailTransport {
public:
    virtual void send(const std::string& from, std::list<std::string> recipients, std::string&& message) = 0;

protected:
    // Used and destroyed through their own types only.
    ~MailTransport() = default;
};

// Hands the message to the local sendmail program, which takes the
// recipients from the message's header lines. Blocks the calling thread
// until the program has ended.
class MailTransportSendmail : public MailTransport {
public:
    explicit MailTransportSendmail(std::string path);
    void send(const std::string& from, std::list<std::string> recipients, std::string&& message) override;

private:
    std::string _path;
};

class MailTransportSmtp : public MailTransport {
public:
    enum authType : int {
        AUTH_PLAIN = 0,
        AUTH_LOGIN = 1,
        AUTH_ANY = 2,
    };

    enum TlsModes : int {
        TLS_OPPORTUNISTIC = 0, // smtp://, STARTTLS when the server offers it
        TLS_STARTTLS = 1,      // smtp://, STARTTLS required
        TLS_IMPLICIT = 2,      // smtps://
    };

    class SmtpConnection;

    // One mail of a session (sendSession).
    struct SessionMail {
        uint64_t id = 0;
        std::string from;
        std::list<std::string> recipients;
        std::string message;
    };
    enum class MailOutcome : uint8_t {
        // The server's 250 after the data: the mail is the server's now.
        Accepted,
        // For good: a 5xx reply, a server without the TLS or login the
        // settings ask for, an address the guard refused.
        Refused,
        // Not taken yet: a 4xx reply, or the connection failed or ended
        // before the mail was accepted.
        Retry,
    };
    struct SessionResult {
        uint64_t id = 0;
        MailOutcome outcome = MailOutcome::Retry;
        // This mail's part of the dialogue (the first one's has the greeting
        // and the login) when the log is on.
        std::string log;
        // Empty when accepted; the server's reply line, else libcurl's text.
        std::string error;
    };
    // (one result per mail, in the order given; the finished connection)
    using sessionCompletion_t = std::function<void(std::vector<SessionResult>, std::unique_ptr<SmtpConnection>)>;

    // (job id, success, the finished connection: kept by the receiver or
    // destroyed after the call)
    using completion_t = std::function<void(uint64_t, bool, std::unique_ptr<SmtpConnection>)>;
    // Whether the transport may connect to an address libcurl found for the
    // host; asked on the loop thread right before each connect, so that a
    // name that resolves anew cannot bring a refused address past a check
    // made earlier.
    using addressGuard_t = std::function<bool(const sockaddr*)>;

    class SmtpConnection : public cURLpp {
    public:
        // Throws std::overflow_error when the host has reached its limit of
        // concurrent connections; nothing is counted then. A session counts
        // as one connection however many mails it carries.
        SmtpConnection(uint64_t jobId, const std::string& host, const std::string& port, const std::string& user,
                       const std::string& password, authType auth, TlsModes tlsMode, const completion_t& completion);
        ~SmtpConnection() override;

        void enableLog() { _logEnabled = true; }
        bool isLogEnabled() const { return _logEnabled; }
        // The recorded dialogue; login data is replaced by "~~ REDACTED ~~".
        const std::string& getLog() const { return _log; }
        // The server's last 5xx reply line, else libcurl's error text; the
        // guard's refusal (kAddressRefused) once it refused an address.
        const char* getError() const;
        static constexpr const char* kAddressRefused = "The SMTP host's address is not allowed";
        // The code of each reply the server finished, in order (at most
        // kMaxReplyCodes); recorded with the log.
        const std::vector<int>& getReplyCodes() const { return _replyCodes; }
        // The failure in the transport's own words (libcurl's), never the
        // server's: empty after a success.
        std::string getTransportError() const;
        static constexpr size_t kMaxReplyCodes = 64;
        uint64_t getJobId() const { return _jobId; }

        // Login over a connection that runs without TLS; off unless the
        // administrator's mail settings ask for it.
        void allowLoginWithoutTls(bool allow) { _allowLoginWithoutTls = allow; }

    private:
        friend class MailTransportSmtp;

        // Starts the delivery of a connection that owns itself.
        void send(const std::string& from, const std::list<std::string>& recipients, std::string&& message);
        // Options of every mail of the connection; once, before the first.
        void configure();
        // One mail's envelope and data, then the transfer.
        void startMail(const std::string& from, const std::list<std::string>& recipients, std::string&& message,
                       bool freshConnection, bool lastOnConnection);
        // Loop thread, from the completion: books the mail that ended and
        // starts the next or ends the session.
        void sessionStep(bool success);
        MailOutcome failureOutcome() const;
        // The code of the mail's first 4xx or 5xx reply; 0 when none.
        int firstRefusal() const;

        void record(curl_infotype type, const char* data, size_t size);
        static curl_socket_t openSocket(void* self, curlsocktype purpose, struct curl_sockaddr* address);
        size_t readMessage(char* buffer, size_t size, size_t count);
        void finish(bool success);

        std::unique_ptr<SmtpConnection> _self;
        uint64_t _jobId;
        std::string _host;
        std::string _port;
        std::string _user;
        std::string _password;
        authType _authType;
        bool _opportunisticTls;
        std::string _url;
        completion_t _completion;
        std::string _lastServerError;
        std::string _sender;
        std::string _message;
        size_t _messageOffset = 0;
        bool _logEnabled = false;
        std::string _log;
        bool _authPending = false;
        struct curl_slist* _recipients = nullptr;
        bool _allowLoginWithoutTls = false;
        std::vector<int> _replyCodes;
        addressGuard_t _addressGuard;
        bool _addressRefused = false;
        CURLcode _failure = CURLE_OK;

        // A session's mails and what became of those done so far.
        bool _inSession = false;
        std::vector<SessionMail> _sessionMails;
        std::vector<SessionResult> _sessionResults;
        sessionCompletion_t _sessionDone;

        static uint64_t _defaultConcurrentConnLimit;
        static std::map<std::string, uint64_t> _smtpConnectionLimit;
        static std::map<std::string, uint64_t> _smtpConnectionCount;
        static std::mutex _connMtx;
    };

    MailTransportSmtp(unsigned long jobId, const std::string& host, const std::string& port, const std::string& user,
                      const std::string& password, authType auth, TlsModes tlsMode, const completion_t& completion);
    // For sendSession, whose completion is given there.
    MailTransportSmtp(const std::string& host, const std::string& port, const std::string& user,
                      const std::string& password, authType auth, TlsModes tlsMode);
    ~MailTransportSmtp();
    MailTransportSmtp(const MailTransportSmtp&) = delete;
    MailTransportSmtp& operator=(const MailTransportSmtp&) = delete;

    // Returns at once; the result comes through the completion function on
    // the loop thread. A transport sends one mail.
    void send(const std::string& from, std::list<std::string> recipients, std::string&& message) override;

    // Sends the mails one after another over one SMTP session: each next
    // MAIL FROM follows the server's reply to the last mail, and the last
    // mail closes the connection (QUIT). A refused mail costs the
    // connection (libcurl drops a session after a failed transfer); the
    // next mail opens a new one, asking the address guard again. A
    // connection that fails ends the session: the mail in transfer and those
    // after it come back as Retry, never as sent. done runs once on the loop
    // thread after the last mail. Instead of send(), as often: once.
    void sendSession(std::vector<SessionMail> mails, sessionCompletion_t done);

    // Before send() only; afterwards they throw "Email already sent".
    void enableLog();
    bool isLogEnabled() const;
    void allowLoginWithoutTls(bool allow);
    void setAddressGuard(addressGuard_t guard);
    void setCaStore(const std::string& path);
    void setCaStore(const unsigned char* data, size_t length, cURLpp::caStoreType type);
    void sslVerifyPeer(bool on);
    void sslVerifyHost(bool on);
    void sslVerifyStatus(bool on);
    void enableDebugLog(FILE* file);

    static void setHostConnectionLimit(const std::string& host, unsigned long limit);
    // The bounds in seconds of every later transfer: connecting, and the
    // whole dialogue (15 and 120 unless set). A host may accept and never
    // answer; without a bound its transfer would hold a connection slot of
    // that host for good.
    static void setTimeLimits(long connectSeconds, long transferSeconds);
    // Waits until host has a connection free or until passes; whether it had
    // one then. Another thread may still take it first. A host whose limit
    // is 0 never has one, and the answer comes at once. Never on the loop
    // thread: the connections end there.
    static bool awaitRoom(const std::string& host, std::chrono::steady_clock::time_point until);
    // The longest a connection lasts (its connect and its dialogue bounds):
    // a wait of that long sees one end unless the limit is 0.
    static std::chrono::seconds longestConnection();

private:
    SmtpConnection& connection() const;

    std::unique_ptr<SmtpConnection> _connection;
};
