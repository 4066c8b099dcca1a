#pragma once
// The one HTTP client of a run: every exchange of the program with a
// certificate authority goes through it. HTTP/1.1 over the TLS library
// directly: the program is started for every step of a certificate, and
// loading the transfer library with its dependencies (LDAP, Kerberos, SSH,
// a second TLS library) cost more CPU than the step itself. One kept
// connection serves all requests of a run to the same origin, and the
// system's roots are looked up in its hashed certificate directory, each
// when a chain first needs it, never the whole bundle.
//
// What a hostile authority can no longer do through it:
// - lead the program to another protocol: only https is spoken, also after a
//   redirect; plain http only for a directory URL that the configuration
//   itself names on a loopback address (a test authority);
// - move a request elsewhere: signed POSTs follow no redirect at all,
//   unsigned GET and HEAD requests only to the same scheme, host and port;
// - make the program hold an answer of any size: bodies are bounded
//   (answerLimit, chainLimit for a certificate chain), and so are headers;
// - keep the program for ever: the run has one time budget, and no request
//   waits beyond what is left of it;
// - pass a cut answer off as a whole one: an answer without a length ends
//   only with TLS close_notify, and a reset is a failure;
// - have a signed request act twice: a POST is written once; a kept
//   connection that ended while idle is replaced before it is written, and
//   one that ends after it fails the request (only GET and HEAD are sent
//   again, on a new connection);
// - frame the body by one status and report another: a status line is
//   "HTTP/1.x", three digits and a space, or nothing;
// - overflow the stack with nesting: parse() keeps a fixed depth.
//
// One thread; one request at a time.

#include "Exception.h"

#include "libtessel/Socket/Http/Http.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

class HttpResult;
struct ssl_ctx_st;

namespace Vevi {

class Transfer {
public:
    // The run's time budget is spent. Not final: the authority may well
    // answer the next run, which the panel starts after its own back-off.
    class BudgetSpent : public Exception {
    public:
        explicit BudgetSpent(const std::string& message) : Exception(message, false, std::string()) {}
    };

    static constexpr size_t answerLimit = 1024 * 1024;
    static constexpr size_t chainLimit = 4 * 1024 * 1024;
    static constexpr size_t headerLimit = 64 * 1024;
    static constexpr int maxRedirects = 5;
    static constexpr int defaultBudgetSeconds = 180;
    // JSON levels kept of an answer; deeper values are dropped while parsing.
    static constexpr int maxJsonDepth = 64;
    // The longest a single request may take (within the run's budget).
    static long requestTimeoutSeconds;

    enum class Plain { REFUSED, LOOPBACK_ALLOWED };

    struct Request {
        std::string url;
        Http::Method method = Http::GET;
        // Null: the library's default agent.
        const char* userAgent = nullptr;
        // POST only.
        std::string contentType;
        std::string body;
        Plain plain = Plain::REFUSED;
        size_t limit = answerLimit;
    };

    // The run's client, made at first use.
    static Transfer& ofRun();
    // The run may last this long from now on; until it is called, the budget
    // is defaultBudgetSeconds from the first request.
    static void setBudget(int seconds);
    static int getBudget() { return budgetSeconds; }
    // The hashed certificate directory ("<subject hash>.0" files, as
    // c_rehash or openssl rehash make them) that servers are verified
    // against; systemTrustDirectory until set. Takes effect for the first
    // connection of the run.
    static constexpr const char* systemTrustDirectory = "/etc/ssl/certs";
    static void setTrustDirectory(const std::string& directory) { trustDirectory = directory; }
    static const std::string& getTrustDirectory() { return trustDirectory; }

    // Blocking. Any HTTP status is an answer; what the rules above refuse
    // and a failed transfer ("Curl easy perform failed: ", the text the
    // commands document for it) throw std::runtime_error, a spent budget
    // BudgetSpent.
    HttpResult exchange(const Request& request);

    // An authority's JSON, at most maxJsonDepth levels deep.
    static nlohmann::json parse(const std::string& text);
    // A reference from an authority (Location) made absolute against the
    // URL of the request it answered (RFC 3986, 5.2).
    static std::string resolve(const std::string& base, const std::string& reference);
    // An absolute https URL of the form this client reads.
    static bool isHttps(const std::string& url);
    // A peer's text (URL, token, name) as it may appear in a message: cut to
    // a sane length, control bytes as '?'.
    static std::string shown(const std::string& text);

    ~Transfer();

    // One kept connection (defined with the transfer code).
    struct Connection;

private:
    Transfer();
    HttpResult once(const Request& request, const std::string& url);
    void connect(const std::string& scheme, const std::string& host, const std::string& port, bool isIp,
                 std::chrono::steady_clock::time_point until);
    HttpResult readAnswer(const Request& request, const std::string& url);

    std::unique_ptr<Connection> connection;
    ssl_ctx_st* tlsContext = nullptr;

    static Transfer* instance;
    static int budgetSeconds;
    static std::string trustDirectory;
    static bool budgetSet;
    static std::chrono::steady_clock::time_point deadline;
};

} // namespace Vevi
