#pragma once
// What the certwright.vevi tests share: the state of the peers the fixture
// started, trust in the fixture's test CA, the program run as a child
// process, and the scenario interface of our own test server.
//
// Trust: the program verifies every server and cleans its environment, so
// the test CA is trusted the way the program trusts any server, through the
// system's hashed certificate directory, but only inside a private mount
// namespace of the test process (made before main, while the process has
// one thread), in which the fixture's copy of that directory, the system's
// roots plus the test CA, is bind-mounted over the system one. The program
// runs as a child of the test and inherits the namespace; the machine's
// trust store is never touched.

#include "TestSupport.h"

#include "libtessel/Socket/Http/HttpClient.h"
#include "libtessel/Socket/Http/HttpResult.h"

#include <nlohmann/json.hpp>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <mutex>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace cwtest {

// AddressSanitizer's shadow memory and quarantine, and ThreadSanitizer's
// runtime and shadow memory, add to a process's resident size: the memory
// bounds of the tests hold that much more (a run of the transfer test under
// ThreadSanitizer peaked at 33 MB of its 32).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kRssFactor = 4;
#elif defined(__SANITIZE_THREAD__)
inline constexpr long kRssFactor = 2;
#else
inline constexpr long kRssFactor = 1;
#endif

using json = nlohmann::json;

inline const char* const systemTrustDir = "/etc/ssl/certs";

inline std::map<std::string, std::string> readState()
{
    std::map<std::string, std::string> state;
    std::ifstream in(testsupport::fixtureStateFile(CERTWRIGHT_FIXTURE_STATE));
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos)
            state[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return state;
}

inline const std::map<std::string, std::string>& state()
{
    static const std::map<std::string, std::string> s = readState();
    return s;
}

inline std::string stateOf(const std::string& key)
{
    auto it = state().find(key);
    return it == state().end() ? std::string() : it->second;
}

// Empty on success, else why the test CA could not be trusted.
inline std::string installTrust()
{
    const std::string trust = stateOf("TRUST_DIR");
    if (trust.empty())
        return "no fixture state (the peers are not running)";
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + strerror(errno);
    if (mount(trust.c_str(), systemTrustDir, nullptr, MS_BIND, nullptr) != 0)
        return std::string("bind mount: ") + strerror(errno);
    return "";
}

inline const std::string trustError = installTrust();

struct ProgramResult {
    int status = -1;
    std::string out;
    std::string err;
    // The result document; null when standard output holds none.
    json doc;
    // The program's peak resident memory in KiB.
    long maxRssKb = 0;
};

// Runs the program like the panel does: arguments, the request on standard
// input, the result on standard output.
// preExec runs in the child just before the program is started.
inline ProgramResult runProgram(const std::vector<std::string>& args, const std::string& input = "",
                                const std::function<void()>& preExec = {})
{
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char*> argv{const_cast<char*>(CERTWRIGHT_BINARY)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (preExec)
            preExec();
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A program that does not read its request (an unknown command) may be
    // gone before the request is written: the write then fails with EPIPE
    // instead of the test dying of the signal, which is taken back here.
    sigset_t pipeSignal, before;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    size_t off = 0;
    bool broken = false;
    while (off < input.size()) {
        ssize_t n = write(in[1], input.data() + off, input.size() - off);
        if (n <= 0) {
            broken = n < 0 && errno == EPIPE;
            break;
        }
        off += static_cast<size_t>(n);
    }
    if (broken) {
        const timespec now{};
        sigtimedwait(&pipeSignal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(in[1]);
    ProgramResult r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int st = 0;
    rusage usage{};
    while (wait4(pid, &st, 0, &usage) < 0 && errno == EINTR) {
    }
    r.maxRssKb = usage.ru_maxrss;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    auto nl = r.out.find('\n');
    if (nl != std::string::npos)
        r.doc = json::parse(r.out.substr(0, nl), nullptr, false);
    if (r.doc.is_discarded())
        r.doc = json();
    return r;
}

inline ProgramResult runCommand(const std::string& command, const json& request,
                                const std::vector<std::string>& options = {})
{
    std::vector<std::string> args = options;
    args.push_back(command);
    return runProgram(args, request.dump());
}

// Blocking HTTPS exchange with a peer (trusted through the namespace).
inline HttpResult fetch(const std::string& url, Http::Method method = Http::GET, const std::string& body = "")
{
    HttpClient client;
    client.setUrl(url, method);
    if (!body.empty()) {
        client.setContentType("application/json");
        client.setData(body, true);
    }
    HttpResult result;
    client.execute(&result);
    return result;
}

// A loopback listener that must not be reached. It never accepts, so a
// connection made to it, even one closed again, waits in its queue.
class Tripwire {
public:
    Tripwire()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~Tripwire() { ::close(fd); }
    Tripwire(const Tripwire&) = delete;
    Tripwire& operator=(const Tripwire&) = delete;

    bool reached() const
    {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return false;
        ::close(c);
        return true;
    }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port); }

    int fd = -1;
    uint16_t port = 0;
};

// An HTTPS peer with canned answers, one per request in the order they come
// (the last one for every request beyond the list), for what our own test
// server cannot send: redirects it does not make, framings it would not
// choose, and ends of a connection that are no proper end. It keeps what it
// got and counts connections and requests.
struct CannedAnswer {
    enum End {
        CLOSE_NOTIFY, // close_notify, then the TCP end
        FIN,          // the TCP end without close_notify
        RESET,        // a TCP reset
        KEEP,         // the connection stays for the next request
    };
    CannedAnswer(std::string bytes, End end = CLOSE_NOTIFY) : bytes(std::move(bytes)), end(end) {}

    std::string bytes; // empty: nothing is answered before the end
    End end;
    // Sent after bytes, piece by piece until it returns the empty string:
    // a large answer that need not be held (for one request only).
    std::function<std::string()> more;
};

class CannedTls {
public:
    explicit CannedTls(std::string answer) : CannedTls(std::vector<CannedAnswer>{{std::move(answer)}}) {}
    explicit CannedTls(std::vector<CannedAnswer> script) : script(std::move(script))
    {
        ctx = SSL_CTX_new(TLS_server_method());
        const std::string dir = stateOf("DIR");
        if (SSL_CTX_use_certificate_file(ctx, (dir + "/server.pem").c_str(), SSL_FILETYPE_PEM) != 1
            || SSL_CTX_use_PrivateKey_file(ctx, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("cannot load the test certificate");
        worker = std::thread([this] { serve(); });
    }
    ~CannedTls()
    {
        stopping = true;
        ::shutdown(listener.fd, SHUT_RDWR);
        worker.join();
        SSL_CTX_free(ctx);
    }
    CannedTls(const CannedTls&) = delete;
    CannedTls& operator=(const CannedTls&) = delete;

    std::string url(const std::string& path) const { return "https://" + listener.hostPort() + path; }
    int requests() const { return count; }
    int connections() const { return accepted; }
    // Connections this side has ended.
    int ended() const { return closed; }
    // The requests as they came, head and body.
    std::vector<std::string> got() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

private:
    void serve()
    {
        while (!stopping) {
            pollfd waiting{listener.fd, POLLIN, 0};
            if (::poll(&waiting, 1, 200) != 1)
                continue;
            int c = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            ++accepted;
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, c);
            CannedAnswer::End end = CannedAnswer::CLOSE_NOTIFY;
            if (SSL_accept(ssl) == 1) {
                std::string got;
                for (;;) {
                    if (!readRequest(ssl, got))
                        break;
                    CannedAnswer& answer = script[std::min<size_t>(count, script.size() - 1)];
                    ++count;
                    if (!answer.bytes.empty())
                        SSL_write(ssl, answer.bytes.data(), static_cast<int>(answer.bytes.size()));
                    if (answer.more)
                        for (std::string piece = answer.more(); !piece.empty(); piece = answer.more())
                            SSL_write(ssl, piece.data(), static_cast<int>(piece.size()));
                    end = answer.end;
                    if (end != CannedAnswer::KEEP)
                        break;
                }
            }
            if (end == CannedAnswer::CLOSE_NOTIFY || end == CannedAnswer::KEEP)
                SSL_shutdown(ssl);
            if (end == CannedAnswer::RESET) {
                linger hard{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            SSL_free(ssl);
            ::close(c);
            ++closed;
        }
    }

    // One request (head and Content-Length body) from what the connection
    // brings, starting with what is left in got; false at its end.
    bool readRequest(SSL* ssl, std::string& got)
    {
        size_t need = std::string::npos;
        for (;;) {
            auto end = got.find("\r\n\r\n");
            if (end != std::string::npos && need == std::string::npos) {
                auto cl = got.find("Content-Length: ");
                need = end + 4 + (cl == std::string::npos || cl > end ? 0 : std::stoul(got.substr(cl + 16)));
            }
            if (need != std::string::npos && got.size() >= need) {
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back(got.substr(0, need));
                got.erase(0, need);
                return true;
            }
            char buf[16384];
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0)
                return false;
            got.append(buf, static_cast<size_t>(n));
        }
    }

    std::vector<CannedAnswer> script;
    Tripwire listener;
    SSL_CTX* ctx = nullptr;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::atomic<int> count{0};
    std::atomic<int> accepted{0};
    std::atomic<int> closed{0};
    mutable std::mutex mutex;
    std::vector<std::string> received;
};

// A scenario on our own test server: its directory URL and what it got.
struct Scenario {
    std::string id;
    std::string directory;
    std::string base;

    json log() const
    {
        return json::parse(fetch(stateOf("TEST_SERVER") + "/ctl/" + id + "/log").getBody());
    }
    // The signed requests and nonce requests it got, in order.
    std::vector<json> requests(const std::string& method) const
    {
        std::vector<json> out;
        for (const auto& r : log())
            if (r["method"] == method)
                out.push_back(r);
        return out;
    }
};

inline Scenario scenario(const json& switches = json::object())
{
    HttpResult r = fetch(stateOf("TEST_SERVER") + "/ctl/scenario", Http::POST, switches.dump());
    json answer = json::parse(r.getBody());
    return Scenario{answer["id"], answer["directory"], answer["base"]};
}

inline json configFor(const std::string& directory)
{
    return json{{"configuration", {{"directory", directory}}}};
}

// Fails the test early when the peers are not there, rather than with a
// cascade of TLS errors.
class PeerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(trustError, "") << "the test CA could not be trusted"; }
};

} // namespace cwtest

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/TlsCertReq.h"
#include "libtessel/Util/TlsKey.h"

#include <list>

namespace cwtest {

// A certificate signing request for the names, in the form a finalize
// request carries: DER in base64url without padding.
inline std::string csrFor(const std::vector<std::string>& names)
{
    TlsKeyEc key(TlsKeyEc::P256);
    TlsCertReq req(key, "");
    req.setCommonName(names.front());
    for (size_t i = 1; i < names.size(); ++i)
        req.addSAN(names[i]);
    std::string b64;
    std::istringstream in(req.pem());
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("-----", 0) != 0)
            b64 += line;
    std::vector<unsigned char> der;
    Base64::decode(b64, der, false);
    return Base64::encode(der, true, 0);
}

} // namespace cwtest
