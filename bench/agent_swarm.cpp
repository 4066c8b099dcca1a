// Many managed servers' agents in one process, for measuring what they cost
// the panel: each connection logs in over TLS with a certificate of its own
// (issued here by the CA named on the command line, for its host id), sends
// the agent's SYSINFO after AUTH_OK, reports STATS every interval and
// DISKSTATS every 15 intervals as the agent does, and answers what the panel
// sends with an ok answer of the agent's form. The agents' timers are
// spread evenly over the period, as those of servers started at different
// times are. A lost connection is tried
// again as the agent's client does: at once, then after 1, 2, 4 ... up to 30
// seconds while the panel cannot be reached.
//
// agent_swarm <host:port> <ca.crt> <ca.key> <agents> <host id prefix> <report seconds>
//
// One thread and one epoll set. What happens is written to standard output,
// one line each, with CLOCK_MONOTONIC in nanoseconds (the same clock as a
// reader's std::chrono::steady_clock):
//   ready                      every certificate made, connecting starts
//   up <n> <ns>                agent n had AUTH_OK
//   refused <n> <text>         its login was answered with something else,
//                              or its handshake failed, or the connection
//                              closed before AUTH_OK
//   lost <n>                   a logged-in connection ended
//   cmd <n> <command> <ns>     a command from the panel arrived
// SIGUSR1 stops the reports of all agents, and the next one starts them
// again (the links stay up and commands are still answered). SIGTERM or
// SIGINT ends it.

#include "common/OS.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_toggles = 0;

int64_t nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void fail(const std::string& what)
{
    char err[256] = "";
    ERR_error_string_n(ERR_get_error(), err, sizeof err);
    throw std::runtime_error(what + ": " + err);
}

// The CA that issues the agents' certificates: read from its PEM files.
struct Ca {
    X509Ptr cert;
    PkeyPtr key;
    Ca(const std::string& certPath, const std::string& keyPath)
    {
        FILE* f = fopen(certPath.c_str(), "r");
        if (!f)
            throw std::runtime_error("cannot read " + certPath);
        cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
        fclose(f);
        f = fopen(keyPath.c_str(), "r");
        if (!f)
            throw std::runtime_error("cannot read " + keyPath);
        key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
        fclose(f);
        if (!cert || !key)
            fail("CA files");
    }

    // A P-256 key and a two-day certificate with the host id as its common
    // name and DNS name, as the agent's installation gets one.
    std::pair<X509Ptr, PkeyPtr> issue(const std::string& hostId, long serial) const
    {
        PkeyPtr k(EVP_EC_gen("P-256"));
        if (!k)
            fail("key");
        X509Ptr c(X509_new());
        X509_set_version(c.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
        X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(c.get()), 2 * 86400);
        X509_set_pubkey(c.get(), k.get());
        X509_NAME* name = X509_get_subject_name(c.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(hostId.c_str()),
            -1, -1, 0);
        X509_set_issuer_name(c.get(), X509_get_subject_name(cert.get()));
        X509V3_CTX v3;
        X509V3_set_ctx(&v3, cert.get(), c.get(), nullptr, nullptr, 0);
        const std::string san = "DNS:" + hostId;
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
        if (!ext)
            fail("subjectAltName");
        X509_add_ext(c.get(), ext, -1);
        X509_EXTENSION_free(ext);
        if (X509_sign(c.get(), key.get(), EVP_sha256()) <= 0)
            fail("sign");
        return {std::move(c), std::move(k)};
    }
};

// A packet as the control protocol frames it: flags (final, version 1),
// lengths of command and data, task id, JSON format, little endian.
std::string frame(const std::string& cmd, const std::string& data, uint32_t taskId)
{
    std::string p(16, '\0');
    auto put = [&p](size_t at, uint64_t v, int width) {
        for (int i = 0; i < width; ++i)
            p[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    p[0] = 0x0C;
    put(2, cmd.size(), 2);
    put(4, data.size(), 4);
    put(8, taskId, 4);
    p[12] = 0x02;
    return p + cmd + data;
}

struct Packet {
    std::string cmd, data;
    uint32_t taskId = 0;
};

// The panel is the party measured, not an attacker: still, a length past
// this is taken for a broken stream and ends the connection.
constexpr uint64_t kMaxPacket = 16u << 20;

enum class Take { Packet, Incomplete, Malformed };

Take takePacket(std::string& buf, Packet& out)
{
    if (buf.size() < 16)
        return Take::Incomplete;
    auto u = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(buf[i])); };
    const uint64_t cmdLen = u(2) | u(3) << 8;
    const uint64_t dataLen = u(4) | u(5) << 8 | u(6) << 16 | u(7) << 24;
    if (dataLen > kMaxPacket)
        return Take::Malformed;
    if (buf.size() < 16 + cmdLen + dataLen)
        return Take::Incomplete;
    out.taskId = static_cast<uint32_t>(u(8) | u(9) << 8 | u(10) << 16 | u(11) << 24);
    out.cmd = buf.substr(16, cmdLen);
    out.data = buf.substr(16 + cmdLen, dataLen);
    buf.erase(0, 16 + cmdLen + dataLen);
    return Take::Packet;
}

// The agent's answer to a command: the unit control's own form, and for
// the rest "<command>.status" with success and the server and revision
// the command named, which is what the agent's handlers answer.
std::string answerTo(const Packet& p)
{
    json data = json::parse(p.data, nullptr, false);
    if (!data.is_object())
        data = json::object();
    json answer;
    if (p.cmd == "systemd.unit.control") {
        answer = {{"success", true}, {"data", {{"name", data.value("service", "")}, {"action", data.value("action", "")}}}};
    } else if (p.cmd == "systemd.unit.status.request") {
        answer = {{"success", true}, {"data", {{"status", "running"}}}};
    } else {
        answer = {{"status", true}, {"success", true}};
        for (const char* key : {"server", "revision"})
            if (data.contains(key))
                answer[key] = data[key];
    }
    return frame(p.cmd + ".status", answer.dump(), p.taskId);
}

// Commands that are notices: the agent takes them and answers nothing.
bool isNotice(const std::string& cmd)
{
    return cmd == "AUTH_OK" || cmd == "systemd.unit.status.monitor" || cmd == "systemd.unit.status.unmonitor" ||
           cmd == "QV.panel.settings";
}

enum class State { Waiting, Connecting, Handshake, AuthSent, Up };

struct Agent {
    int index = 0;
    std::string hostId;
    X509Ptr cert;
    PkeyPtr key;
    State state = State::Waiting;
    int fd = -1;
    std::unique_ptr<SSL, SslFree> ssl;
    std::string in, out;
    int64_t retryAt = 0; // Waiting: when to connect
    double delay = 0;    // the client's reconnect delay, seconds
    int64_t nextStats = 0, nextDisk = 0;
    uint32_t events = 0; // registered with epoll
};

class Swarm {
public:
    Swarm(std::string address, const Ca& ca, int count, const std::string& prefix, double interval)
        : _interval(interval)
    {
        const size_t colon = address.rfind(':');
        _addr.sin_family = AF_INET;
        _addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
        if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &_addr.sin_addr) != 1)
            throw std::runtime_error("not an IPv4 address: " + address);
        _ctx.reset(SSL_CTX_new(TLS_client_method()));
        X509_STORE_add_cert(SSL_CTX_get_cert_store(_ctx.get()), ca.cert.get());
        SSL_CTX_set_verify(_ctx.get(), SSL_VERIFY_PEER, nullptr);
        static const unsigned char alpn[] = "\x06qvcp/1";
        SSL_CTX_set_alpn_protos(_ctx.get(), alpn, 7);
        SSL_CTX_set_mode(_ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                         SSL_MODE_RELEASE_BUFFERS);
        _agents.resize(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            Agent& a = _agents[static_cast<size_t>(i)];
            a.index = i;
            a.hostId = prefix + std::to_string(i);
            auto [c, k] = ca.issue(a.hostId, 100000 + i);
            a.cert = std::move(c);
            a.key = std::move(k);
        }
        _epoll = epoll_create1(EPOLL_CLOEXEC);
        // Agents started at different times: their timers are spread over
        // the period instead of all firing at once.
        const int64_t start = nowNs();
        for (Agent& a : _agents) {
            const double phase = (a.index + 0.5) / count;
            a.nextStats = start + static_cast<int64_t>(phase * _interval * 1e9);
            a.nextDisk = start + static_cast<int64_t>(phase * 15 * _interval * 1e9);
        }
        refreshReports(start);
    }

    void run()
    {
        std::printf("ready\n");
        std::fflush(stdout);
        std::vector<epoll_event> ready(256);
        int64_t lastTimers = 0;
        while (!g_stop) {
            const int n = epoll_wait(_epoll, ready.data(), static_cast<int>(ready.size()), 20);
            for (int i = 0; i < n; ++i)
                step(_agents[ready[static_cast<size_t>(i)].data.u32]);
            // The timers walk every agent: at most every 10 ms, however
            // busy the links are.
            const int64_t now = nowNs();
            if (now - lastTimers >= 10000000) {
                lastTimers = now;
                _quiet = g_toggles % 2 == 1;
                timers(now);
            }
            std::fflush(stdout);
        }
    }

private:
    void timers(int64_t now)
    {
        if (now >= _reportsMade + static_cast<int64_t>(_interval * 1e9) / 2)
            refreshReports(now);
        for (Agent& a : _agents) {
            if (a.state == State::Waiting && now >= a.retryAt)
                connect(a);
            // The agent's report timers run whether or not it is logged
            // in; a report due while it is away is dropped, as the agent
            // drops it.
            const bool send = a.state == State::Up && !_quiet;
            bool wrote = false;
            if (now >= a.nextStats) {
                if (send)
                    a.out += _stats;
                wrote = true;
                a.nextStats = after(a.nextStats, now, _interval);
            }
            if (now >= a.nextDisk) {
                if (send)
                    a.out += _disk;
                wrote = true;
                a.nextDisk = after(a.nextDisk, now, 15 * _interval);
            }
            if (wrote && send)
                flush(a);
        }
    }

    // The next time of a timer of that period after now.
    static int64_t after(int64_t due, int64_t now, double period)
    {
        const auto step = static_cast<int64_t>(period * 1e9);
        while (due <= now)
            due += step;
        return due;
    }

    // The figures of this host, as the agent reads them: made once for
    // every agent of the interval (the cost to be measured is the
    // panel's, not this process's).
    void refreshReports(int64_t now)
    {
        _reportsMade = now;
        _stats = frame("STATS", OS::getOsStats().dump(), 0);
        json disks = json::array();
        struct statvfs fs {};
        if (statvfs("/", &fs) == 0)
            disks.push_back({{"path", "/"}, {"total", static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize},
                {"free", static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize}});
        _disk = frame("DISKSTATS", disks.dump(), 0);
    }

    // The agent's SYSINFO in the shape its detection makes it: the host's
    // facts, one interface with an address of its own, and an FTP server
    // whose unit the panel can be asked to restart.
    std::string sysinfo(const Agent& a) const
    {
        const int i = a.index;
        char ip[32], mac[32];
        std::snprintf(ip, sizeof ip, "10.%d.%d.%d", 64 + i / 65536, (i / 256) % 256, i % 256);
        std::snprintf(mac, sizeof mac, "02:00:00:%02x:%02x:%02x", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
        json doc = {{"hostname", a.hostId}, {"sysname", "Linux"}, {"sysrelease", "6.1.0-28-amd64"},
            {"distribution", "debian"}, {"distversion", "12"}, {"distdescription", "Debian GNU/Linux 12 (bookworm)"},
            {"cpu_model", "Virtual CPU"}, {"cpu_vendor", "GenuineIntel"}, {"cpu_cores", 4}, {"cpu_threads", 8},
            {"interfaces", {{"eth0", {{"mac", mac}, {"ips", {{{"version", 4}, {"addr", ip}, {"mask", 16}}}}}}}},
            {"ftpserver",
                {{{"type", "proftpd"}, {"binversion", "1.3.8"}, {"pkgversion", "1.3.8+dfsg-4"},
                    {"config", "/etc/proftpd/proftpd.conf"}, {"units", {{"proftpd", "proftpd.service"}}}}}},
            {"terminal", "yes"}};
        return frame("SYSINFO", doc.dump(), 0);
    }

    void watch(Agent& a, uint32_t events)
    {
        if (a.events == events)
            return;
        epoll_event e{};
        e.events = events;
        e.data.u32 = static_cast<uint32_t>(a.index);
        epoll_ctl(_epoll, a.events ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, a.fd, &e);
        a.events = events;
    }

    void connect(Agent& a)
    {
        a.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (a.fd < 0) {
            retryLater(a);
            return;
        }
        int one = 1;
        setsockopt(a.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        a.events = 0;
        a.in.clear();
        a.out.clear();
        const int rc = ::connect(a.fd, reinterpret_cast<const sockaddr*>(&_addr), sizeof _addr);
        if (rc != 0 && errno != EINPROGRESS) {
            close(a, State::Waiting);
            return;
        }
        a.state = State::Connecting;
        watch(a, EPOLLOUT);
    }

    // The client's back-off: 1, 2, 4 ... 30 seconds between attempts that
    // fail; at once after a link that stood.
    void retryLater(Agent& a)
    {
        a.delay = a.delay == 0 ? 1 : std::min(a.delay * 2, 30.0);
        a.retryAt = nowNs() + static_cast<int64_t>(a.delay * 1e9);
        a.state = State::Waiting;
    }

    void close(Agent& a, State was)
    {
        if (a.fd >= 0) {
            ::close(a.fd); // leaves the epoll set with it
            a.fd = -1;
        }
        a.events = 0;
        a.ssl.reset();
        if (was == State::AuthSent)
            std::printf("refused %d closed before AUTH_OK\n", a.index);
        if (was == State::Up) {
            std::printf("lost %d\n", a.index);
            a.delay = 0;
            a.retryAt = nowNs();
            a.state = State::Waiting;
            return;
        }
        retryLater(a);
    }

    void step(Agent& a)
    {
        const State was = a.state;
        if (a.state == State::Connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                close(a, was);
                return;
            }
            a.ssl.reset(SSL_new(_ctx.get()));
            SSL_use_certificate(a.ssl.get(), a.cert.get());
            SSL_use_PrivateKey(a.ssl.get(), a.key.get());
            SSL_set_fd(a.ssl.get(), a.fd);
            SSL_set_connect_state(a.ssl.get());
            a.state = State::Handshake;
        }
        if (a.state == State::Handshake) {
            const int rc = SSL_do_handshake(a.ssl.get());
            if (rc != 1) {
                if (!wants(a, rc)) {
                    // The panel took the connection and then refused it:
                    // for the agent a login that failed.
                    std::printf("refused %d TLS handshake failed\n", a.index);
                    close(a, was);
                }
                return;
            }
            json auth = {{"host_id", a.hostId}, {"version", "3.3.0"}, {"versionextra", "swarm"},
                {"revision_int", 30300000000LL}};
            a.out = frame("AUTH", auth.dump(), 0);
            a.state = State::AuthSent;
        }
        if (!flush(a))
            return;
        char buf[16384];
        for (;;) {
            const int n = SSL_read(a.ssl.get(), buf, sizeof buf);
            if (n <= 0) {
                if (!wants(a, n))
                    close(a, a.state);
                break;
            }
            a.in.append(buf, static_cast<size_t>(n));
        }
        if (a.fd < 0)
            return;
        Packet p;
        for (;;) {
            const Take t = takePacket(a.in, p);
            if (t == Take::Incomplete)
                break;
            if (t == Take::Malformed) {
                close(a, a.state);
                return;
            }
            handle(a, p);
            if (a.fd < 0)
                return;
        }
        flush(a);
    }

    void handle(Agent& a, const Packet& p)
    {
        const int64_t t = nowNs();
        if (a.state == State::AuthSent) {
            if (p.cmd != "AUTH_OK") {
                std::printf("refused %d %.200s %.200s\n", a.index, p.cmd.c_str(), p.data.c_str());
                close(a, State::Waiting);
                return;
            }
            a.state = State::Up;
            a.delay = 0;
            std::printf("up %d %lld\n", a.index, static_cast<long long>(t));
            a.out += sysinfo(a);
            return;
        }
        std::printf("cmd %d %.200s %lld\n", a.index, p.cmd.c_str(), static_cast<long long>(t));
        if (!isNotice(p.cmd))
            a.out += answerTo(p);
    }

    // Writes what is pending; false when the connection ended.
    bool flush(Agent& a)
    {
        while (!a.out.empty()) {
            const int n = SSL_write(a.ssl.get(), a.out.data(), static_cast<int>(a.out.size()));
            if (n <= 0) {
                if (!wants(a, n)) {
                    close(a, a.state);
                    return false;
                }
                return true;
            }
            a.out.erase(0, static_cast<size_t>(n));
        }
        watch(a, EPOLLIN);
        return true;
    }

    // After a call that did not finish: true when TLS waits for the
    // socket (and the interest is set for it), false when the link failed.
    bool wants(Agent& a, int rc)
    {
        const int e = SSL_get_error(a.ssl.get(), rc);
        ERR_clear_error();
        if (e == SSL_ERROR_WANT_READ) {
            watch(a, a.out.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT);
            return true;
        }
        if (e == SSL_ERROR_WANT_WRITE) {
            watch(a, EPOLLIN | EPOLLOUT);
            return true;
        }
        return false;
    }

    double _interval;
    bool _quiet = false;
    sockaddr_in _addr{};
    std::unique_ptr<SSL_CTX, SslCtxFree> _ctx;
    std::vector<Agent> _agents;
    int _epoll = -1;
    int64_t _reportsMade = 0;
    std::string _stats, _disk;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s <host:port> <ca.crt> <ca.key> <agents> <host id prefix> <report seconds>\n",
            argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGUSR1, [](int) { g_toggles = g_toggles + 1; });
    // A descriptor per agent: as many as the hard limit allows.
    rlimit nofile{};
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    try {
        const int count = std::stoi(argv[4]);
        if (count < 1 || static_cast<rlim_t>(count) + 64 > nofile.rlim_cur)
            throw std::runtime_error("agent count out of range for the descriptor limit");
        Ca ca(argv[2], argv[3]);
        Swarm swarm(argv[1], ca, count, argv[5], std::stod(argv[6]));
        swarm.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "agent_swarm: %s\n", e.what());
        return 1;
    }
    return 0;
}
