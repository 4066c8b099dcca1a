// What the control protocol costs.
//
// Round trips (BM_RoundTrip): a client sends a request packet and waits for
// the answer of the same size, against a server in a process of its own, as
// the panel and an agent talk. Each row runs two pairs side by side in
// alternating rounds, so that a busy machine slows both alike:
// - ours: both ends a QvcpConnection; the server routes the command to its
//   handler, which answers on the loop thread;
// - reference: both ends plain blocking reads and writes of the same bytes
//   (header first, then the rest), through raw OpenSSL calls for TLS. For
//   JSON data the reference also prints the request, parses it and prints
//   the answer on the server and parses the answer on the client, with the
//   same JSON library: what any JSON exchange has to do.
// The "_timers" row gives both of our ends a started timer, as every
// daemon's loop has one.
// "ratio" is reference time / our time per round trip (goals: at least 0.8
// for binary packets, at least 0.7 for JSON over TLS); "ours_us" and
// "ref_us" are the wall times of one round trip. "cpu_ratio" compares the
// CPU time both ends spent, which stays meaningful on a machine too busy
// for wall times (the wake-ups then wait for a CPU).
//
// A third pair shows what any event loop pays: the reference's reads and
// writes on non-blocking descriptors, each end waiting in epoll_wait for
// its input as a loop does. "loop_ref_us" is its round trip, "loop_floor"
// reference time / its time (the part of the gap no loop avoids), and
// "loop_ratio" its time / our time (what is left to ours). "ours_srv_cpu_us"
// and "loop_srv_cpu_us" are the serving ends' CPU time per round trip alone:
// ours against the epoll reference's, the same system calls on both.
//
// Further rows: small JSON commands read off a socket pair through the
// connection's reader and dispatched, and building one large packet for
// sending (one buffer sized in advance, one copy of the data).
#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Util/TlsContext.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Collects what a queue holds, to send the same bytes again and again.
class StringWriter : public WriterInterface {
public:
    explicit StringWriter(std::string& out) : _out(out) {}
    ssize_t write(const void* data, size_t length) override
    {
        _out.append(static_cast<const char*>(data), length);
        return static_cast<ssize_t>(length);
    }
    ssize_t writev(const struct iovec* iov, int count) override
    {
        ssize_t n = 0;
        for (int i = 0; i < count; ++i) {
            _out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
            n += static_cast<ssize_t>(iov[i].iov_len);
        }
        return n;
    }
    ssize_t sendfile(int, off_t, size_t) override { return -1; }

private:
    std::string& _out;
};

void BM_ReaderSmallJsonPackets(benchmark::State& state)
{
    const int batch = static_cast<int>(state.range(0));
    EventLoop loop;
    Socket::init(loop);
    QvcpConnection::init(loop);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    ConnectionManager manager(&loop);
    auto* conn = new QvcpConnection(&manager, Socket(loop, fds[0]));
    manager.registerConnection(conn);
    long dispatched = 0;
    conn->setRequestCompleteCb([&](QvcpRequest& r) {
        benchmark::DoNotOptimize(r.getData().data());
        ++dispatched;
        conn->finish(r);
    });

    // A typical command: a short name, a task id and a handful of members.
    QvcpPacket packet("policy.get", nlohmann::json{{"domain", "example.org"}, {"mailbox", "info"}, {"lang", "en"}});
    packet.setTaskId(4242);
    std::string wire;
    {
        ChunkQueue q;
        for (int i = 0; i < batch; ++i)
            packet.serialize(q);
        StringWriter sink(wire);
        while (!q.empty())
            q.send(sink);
    }

    for (auto _ : state) {
        const long target = dispatched + batch;
        size_t off = 0;
        while (off < wire.size()) {
            ssize_t n = ::write(fds[1], wire.data() + off, wire.size() - off);
            if (n > 0)
                off += static_cast<size_t>(n);
            else
                loop.run();
        }
        while (dispatched < target)
            loop.run();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
    ::close(fds[1]);
}
BENCHMARK(BM_ReaderSmallJsonPackets)->Arg(1)->Arg(64);

void BM_SerializeLargeJsonPacket(benchmark::State& state)
{
    // About 10 MB of JSON text: a listing of many small records.
    nlohmann::json rows = nlohmann::json::array();
    size_t text = 0;
    while (text < 10u * 1000 * 1000) {
        nlohmann::json row = {{"name", "mailbox-" + std::to_string(rows.size())}, {"quota", 1073741824}, {"used", 12345}};
        text += row.dump().size() + 1;
        rows.push_back(std::move(row));
    }
    QvcpPacket packet("mail.list.status", nlohmann::json{{"rows", rows}});
    const size_t total = QvcpPacket::headerSize + packet.getCmd().size() + packet.getData().size();
    for (auto _ : state) {
        ChunkQueue q;
        packet.serialize(q);
        if (q.size() != total)
            state.SkipWithError("packet size differs");
        benchmark::DoNotOptimize(q);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_SerializeLargeJsonPacket)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- round trips

using nlohmann::json;

enum class Transport { Unix, Tls };
enum class Payload { Binary, Json };

const std::string kBinaryCmd = "bench.binary";
const std::string kJsonCmd = "bench.json";

void runQuietly(std::initializer_list<std::string> args)
{
    std::vector<std::string> argv(args);
    std::vector<char*> ptrs;
    for (std::string& a : argv)
        ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(ptrs[0], ptrs.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
}

// One certificate for every TLS row, and the two contexts made from it.
struct TlsSides {
    std::filesystem::path dir;
    TlsContext server{TlsContext::SERVER};
    TlsContext client{TlsContext::CLIENT};

    TlsSides()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvcpbenchXXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        const std::string key = dir / "server.key", cert = dir / "server.pem";
        runQuietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-subj", "/CN=bench.example", "-days", "2"});
        server.cert(cert);
        server.key(key);
    }
    ~TlsSides() { std::filesystem::remove_all(dir); }
};

TlsSides& tlsSides()
{
    static TlsSides sides;
    return sides;
}

// Two connected descriptors: a socket pair, or a TCP connection over
// loopback (small writes leave at once on both ends, as on our TLS sockets).
std::pair<int, int> connectedPair(Transport transport)
{
    int fds[2];
    if (transport == Transport::Unix) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        return {fds[0], fds[1]};
    }
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0
        || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("listen failed");
    int client = socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("connect failed");
    int server = accept(listener, nullptr, nullptr);
    ::close(listener);
    if (server < 0)
        throw std::runtime_error("accept failed");
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {server, client};
}

// A server in a process of its own; the descriptors of the other ends are
// closed there, so that the server sees the end of the stream when the
// client closes.
class Child {
public:
    Child(std::function<void()> body, std::initializer_list<int> otherFds)
    {
        _pid = fork();
        if (_pid < 0)
            throw std::runtime_error("fork failed");
        if (_pid == 0) {
            for (int fd : otherFds)
                ::close(fd);
            int rc = 0;
            try {
                body();
            } catch (...) {
                rc = 1;
            }
            _exit(rc);
        }
    }
    ~Child()
    {
        // The server leaves at the end of its stream; one that does not is
        // not waited for.
        for (int i = 0; i < 2000; ++i) {
            pid_t r = waitpid(_pid, nullptr, WNOHANG);
            if (r != 0)
                return;
            usleep(1000);
        }
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // CPU seconds the server has used so far.
    double cpuSeconds() const
    {
        clockid_t clock;
        timespec ts{};
        if (clock_getcpuclockid(_pid, &clock) != 0 || clock_gettime(clock, &ts) != 0)
            return 0;
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }

private:
    pid_t _pid;
};

void putLe(std::vector<unsigned char>& out, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// A packet's bytes written by hand, as a peer without our library would.
std::vector<unsigned char> wireMessage(const std::string& cmd, const void* data, size_t length, Payload payload)
{
    std::vector<unsigned char> m;
    m.reserve(16 + cmd.size() + length);
    m.push_back(0x0C);
    m.push_back(0);
    putLe(m, cmd.size(), 2);
    putLe(m, length, 4);
    putLe(m, 0, 4);
    m.push_back(payload == Payload::Json ? 0x02 : 0x00);
    putLe(m, 0, 3);
    m.insert(m.end(), cmd.begin(), cmd.end());
    const auto* bytes = static_cast<const unsigned char*>(data);
    m.insert(m.end(), bytes, bytes + length);
    return m;
}

// One end of the reference: blocking reads and writes, through raw OpenSSL
// calls when a context is given. A polled end has a non-blocking descriptor
// and waits for its input in epoll_wait, registered once, as a loop does.
class RawEnd {
public:
    RawEnd(int fd, TlsContext* tls, bool polled = false) : _fd(fd)
    {
        if (tls)
            _ssl = tls->newConnection(fd);
        if (polled) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            _epoll = epoll_create1(EPOLL_CLOEXEC);
            epoll_event ev{};
            ev.events = EPOLLIN;
            if (_epoll < 0 || epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &ev) != 0)
                throw std::runtime_error("epoll failed");
        }
    }
    ~RawEnd()
    {
        if (_ssl)
            SSL_free(_ssl);
        if (_epoll >= 0)
            ::close(_epoll);
        ::close(_fd);
    }
    RawEnd(const RawEnd&) = delete;
    RawEnd& operator=(const RawEnd&) = delete;

    bool readFull(unsigned char* to, size_t length)
    {
        while (length > 0) {
            ssize_t n = _ssl ? SSL_read(_ssl, to, static_cast<int>(length)) : ::read(_fd, to, length);
            if (n <= 0 && waited(n, false))
                continue;
            if (n <= 0)
                return false;
            to += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }

    void writeFull(const std::vector<unsigned char>& bytes)
    {
        const unsigned char* from = bytes.data();
        size_t length = bytes.size();
        while (length > 0) {
            ssize_t n = _ssl ? SSL_write(_ssl, from, static_cast<int>(length)) : ::write(_fd, from, length);
            if (n <= 0 && waited(n, true))
                continue;
            if (n <= 0)
                throw std::runtime_error("reference write failed");
            from += n;
            length -= static_cast<size_t>(n);
        }
    }

    // A message of known size, in as few reads as it arrives in; false at
    // the end of the stream.
    bool readExactly(std::vector<unsigned char>& into, size_t length)
    {
        into.resize(length);
        return readFull(into.data(), length);
    }

private:
    // A polled end's would-block: waits for input in epoll_wait, or for room
    // to write (rare: only bulk data fills the socket).
    bool waited(ssize_t result, bool writing)
    {
        if (_epoll < 0)
            return false;
        bool wantWrite;
        if (_ssl) {
            const int e = SSL_get_error(_ssl, static_cast<int>(result));
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                return false;
            wantWrite = e == SSL_ERROR_WANT_WRITE;
        } else {
            if (result == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                return false;
            wantWrite = writing;
        }
        if (wantWrite) {
            pollfd p{_fd, POLLOUT, 0};
            return ::poll(&p, 1, -1) >= 0;
        }
        epoll_event ev;
        return epoll_wait(_epoll, &ev, 1, -1) >= 0 || errno == EINTR;
    }

    int _fd;
    SSL* _ssl = nullptr;
    int _epoll = -1;
};

std::string printed(const json& doc)
{
    return doc.dump(-1, ' ', false, json::error_handler_t::strict);
}

// Both sides know the sizes, so the reference needs no header decoding.
void referenceServer(int fd, TlsContext* tls, Payload payload, size_t dataSize, bool polled)
{
    RawEnd end(fd, tls, polled);
    const std::string& cmd = payload == Payload::Json ? kJsonCmd : kBinaryCmd;
    const size_t requestSize = 16 + cmd.size() + dataSize;
    const std::vector<unsigned char> binaryAnswer =
        wireMessage(kBinaryCmd + ".status", std::string(dataSize, 'a').data(), dataSize, Payload::Binary);
    std::vector<unsigned char> request;
    while (end.readExactly(request, requestSize)) {
        if (payload == Payload::Binary) {
            end.writeFull(binaryAnswer);
            continue;
        }
        json doc = json::parse(request.begin() + static_cast<std::ptrdiff_t>(16 + cmd.size()), request.end());
        const std::string text = printed(doc);
        end.writeFull(wireMessage(kJsonCmd + ".status", text.data(), text.size(), Payload::Json));
    }
}

// A daemon's loop always has some timer started (statistics, retries, the
// mail spool's flush); a row with `timers` gives both of our ends one.
constexpr double kDaemonTimerSeconds = 60;

void ourServer(int fd, TlsContext* tls, size_t answerSize, bool timers)
{
    EventLoop loop;
    Socket::init(loop);
    QvcpConnection::init(loop);
    std::unique_ptr<EventWatcherTimer> tick;
    if (timers)
        tick.reset(loop.watchTimer(kDaemonTimerSeconds, [](int) {}, true, true));
    ConnectionManager manager(&loop);
    QvcpRouter router(nullptr, nullptr);
    QvcpPacket binaryAnswer(kBinaryCmd + ".status", std::vector<unsigned char>(answerSize, 'a'));
    binaryAnswer.setFormat(QvcpPacket::Binary);
    router.addCmd(kBinaryCmd, false, [&](QvcpRequest& r) {
        binaryAnswer.setTaskId(r.getTaskId());
        r.answer(binaryAnswer);
    });
    router.addCmd(kJsonCmd, false, [](QvcpRequest& r, json& data) { r.answer(QvcpPacket(r, data, ".status")); });
    bool done = false;
    auto* conn = new QvcpConnection(&manager, Socket(loop, fd, tls));
    manager.registerConnection(conn);
    conn->setRequestCompleteCb([&](QvcpRequest& r) { router.route(r); });
    conn->setDisconnectCb([&](QvcpConnection&) { done = true; });
    while (!done)
        loop.run();
}

// The client sends each request from its loop thread (the first from a
// wake-up, the next from the callback that takes the answer), as a program
// does that talks from its loop.
class OurClient {
public:
    OurClient(int fd, TlsContext* tls, bool timers)
    {
        Socket::init(_loop);
        QvcpConnection::init(_loop);
        if (timers)
            _tick.reset(_loop.watchTimer(kDaemonTimerSeconds, [](int) {}, true, true));
        _conn = new QvcpConnection(&_manager, Socket(_loop, fd, tls));
        _manager.registerConnection(_conn);
        _conn->setRequestCompleteCb([this](QvcpRequest& r) {
            if (r.getFormat() == QvcpPacket::Json) {
                const json& parsed = r.getDataJson();
                if (_keepJson)
                    _lastJson = parsed;
                benchmark::DoNotOptimize(&parsed);
            }
            _lastSize = r.getData().size();
            ++_answers;
            _conn->finish(r);
            if (--_toSend > 0)
                sendOne();
        });
        _start.reset(_loop.watchAsync([this] { sendOne(); }, false));
    }

    // count round trips, one after the other; send sends one request.
    void roundTrips(int count, std::function<int(QvcpConnection&)> send)
    {
        _send = std::move(send);
        _toSend = count;
        const long want = _answers + count;
        _start->trigger();
        while (_answers < want && !_closed)
            _loop.run();
        if (_closed)
            throw std::runtime_error("connection closed");
    }

    size_t lastSize() const { return _lastSize; }
    // Kept only while asked for: a copy per answer would be a cost of the
    // benchmark, not of the protocol.
    void keepJson(bool keep) { _keepJson = keep; }
    const json& lastJson() const { return _lastJson; }

private:
    void sendOne()
    {
        if (_send(*_conn) == 1)
            _closed = true;
    }

    EventLoop _loop;
    ConnectionManager _manager{&_loop};
    std::unique_ptr<EventWatcherAsync> _start;
    std::unique_ptr<EventWatcherTimer> _tick;
    QvcpConnection* _conn;
    std::function<int(QvcpConnection&)> _send;
    int _toSend = 0;
    bool _closed = false;
    long _answers = 0;
    size_t _lastSize = 0;
    bool _keepJson = false;
    json _lastJson;
};

json documentOf(size_t size)
{
    // A typical command; larger documents are listings of small records.
    json small = {{"domain", "example.org"}, {"lang", "en"}, {"mailbox", "info"}};
    if (size <= small.dump().size())
        return small;
    json rows = json::array();
    size_t text = 10;
    while (text < size) {
        json row = {{"name", "mailbox-" + std::to_string(rows.size())}, {"quota", 1073741824}, {"used", 12345}};
        text += row.dump().size() + 1;
        rows.push_back(std::move(row));
    }
    return json{{"rows", rows}};
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_RoundTrip(benchmark::State& state, Transport transport, Payload payload, size_t size, bool timers = false)
{
    signal(SIGPIPE, SIG_IGN);
    TlsContext* serverTls = transport == Transport::Tls ? &tlsSides().server : nullptr;
    TlsContext* clientTls = transport == Transport::Tls ? &tlsSides().client : nullptr;
    const json doc = documentOf(size);
    const size_t dataSize = payload == Payload::Json ? printed(doc).size() : size;

    const std::pair<int, int> ourPair = connectedPair(transport);
    const std::pair<int, int> refPair = connectedPair(transport);
    const std::pair<int, int> loopPair = connectedPair(transport);
    const int ourServerFd = ourPair.first, ourClientFd = ourPair.second;
    const int refServerFd = refPair.first, refClientFd = refPair.second;
    const int loopServerFd = loopPair.first, loopClientFd = loopPair.second;
    Child ourChild([&] { ourServer(ourServerFd, serverTls, dataSize, timers); },
                   {ourClientFd, refServerFd, refClientFd, loopServerFd, loopClientFd});
    Child refChild([&] { referenceServer(refServerFd, serverTls, payload, dataSize, false); },
                   {ourClientFd, ourServerFd, refClientFd, loopServerFd, loopClientFd});
    Child loopChild([&] { referenceServer(loopServerFd, serverTls, payload, dataSize, true); },
                    {ourClientFd, ourServerFd, refClientFd, refServerFd, loopClientFd});
    ::close(ourServerFd);
    ::close(refServerFd);
    ::close(loopServerFd);

    QvcpPacket binaryRequest(kBinaryCmd, std::vector<unsigned char>(dataSize, 'q'));
    binaryRequest.setFormat(QvcpPacket::Binary);
    const std::vector<unsigned char> rawBinaryRequest =
        wireMessage(kBinaryCmd, binaryRequest.getData().data(), dataSize, Payload::Binary);
    {
        OurClient ours(ourClientFd, clientTls, timers);
        RawEnd reference(refClientFd, clientTls);
        RawEnd polledReference(loopClientFd, clientTls, true);
        std::vector<unsigned char> answer;
        const size_t answerCmdLength = (payload == Payload::Json ? kJsonCmd : kBinaryCmd).size() + 7;
        const size_t answerSize = 16 + answerCmdLength + dataSize;
        // The binary request is one packet sent again and again (the
        // connection must not keep it); a JSON request is built (its data
        // printed) for every send and handed over.
        auto oursRound = [&](int count) {
            ours.roundTrips(count, [&](QvcpConnection& c) {
                if (payload == Payload::Binary)
                    return c.send(binaryRequest);
                return c.send(QvcpPacket(kJsonCmd, doc));
            });
        };
        auto referenceOnce = [&](RawEnd& reference) {
            if (payload == Payload::Binary) {
                reference.writeFull(rawBinaryRequest);
                if (!reference.readExactly(answer, answerSize))
                    throw std::runtime_error("reference server gone");
                return;
            }
            const std::string text = printed(doc);
            reference.writeFull(wireMessage(kJsonCmd, text.data(), text.size(), Payload::Json));
            if (!reference.readExactly(answer, answerSize))
                throw std::runtime_error("reference server gone");
            benchmark::DoNotOptimize(
                json::parse(answer.begin() + static_cast<std::ptrdiff_t>(16 + answerCmdLength), answer.end()));
        };

        // The first exchange (with the TLS handshake) is not timed; it also
        // shows that both pairs answer what they are asked.
        ours.keepJson(true);
        oursRound(1);
        ours.keepJson(false);
        referenceOnce(reference);
        referenceOnce(polledReference);
        if (ours.lastSize() != dataSize || answer[4] + (answer[5] << 8) + (answer[6] << 16) != static_cast<int>(dataSize)
            || (payload == Payload::Json && ours.lastJson() != doc)) {
            state.SkipWithError("the answers differ from what was sent");
            return;
        }

        const int perRound = static_cast<int>(std::max<size_t>(4, 1000000 / (size + 1000)));
        double oursTime = 0, referenceTime = 0, oursCpu = 0, referenceCpu = 0, loopTime = 0, loopCpu = 0;
        double oursServerCpu = 0, loopServerCpu = 0;
        int64_t rounds = 0;
        for (auto _ : state) {
            const double c0 = threadCpuSeconds(), s0 = ourChild.cpuSeconds();
            const auto t0 = std::chrono::steady_clock::now();
            oursRound(perRound);
            const auto t1 = std::chrono::steady_clock::now();
            const double c1 = threadCpuSeconds(), s1 = ourChild.cpuSeconds(), r1 = refChild.cpuSeconds();
            for (int i = 0; i < perRound; ++i)
                referenceOnce(reference);
            const auto t2 = std::chrono::steady_clock::now();
            const double c2 = threadCpuSeconds(), r2 = refChild.cpuSeconds(), l2 = loopChild.cpuSeconds();
            for (int i = 0; i < perRound; ++i)
                referenceOnce(polledReference);
            const auto t3 = std::chrono::steady_clock::now();
            const double c3 = threadCpuSeconds(), l3 = loopChild.cpuSeconds();
            oursTime += seconds(t1 - t0);
            referenceTime += seconds(t2 - t1);
            loopTime += seconds(t3 - t2);
            oursCpu += (c1 - c0) + (s1 - s0);
            referenceCpu += (c2 - c1) + (r2 - r1);
            loopCpu += (c3 - c2) + (l3 - l2);
            oursServerCpu += s1 - s0;
            loopServerCpu += l3 - l2;
            ++rounds;
        }
        const double n = static_cast<double>(rounds * perRound);
        state.counters["ours_us"] = oursTime / n * 1e6;
        state.counters["ref_us"] = referenceTime / n * 1e6;
        state.counters["ratio"] = referenceTime / oursTime;
        // Both ends' CPU time: what a busy machine's waiting does not blur.
        state.counters["ours_cpu_us"] = oursCpu / n * 1e6;
        state.counters["ref_cpu_us"] = referenceCpu / n * 1e6;
        state.counters["cpu_ratio"] = referenceCpu / oursCpu;
        state.counters["loop_ref_us"] = loopTime / n * 1e6;
        state.counters["loop_floor"] = referenceTime / loopTime;
        state.counters["loop_ratio"] = loopTime / oursTime;
        state.counters["loop_cpu_floor"] = referenceCpu / loopCpu;
        // The serving end alone, ours against the epoll reference's.
        state.counters["ours_srv_cpu_us"] = oursServerCpu / n * 1e6;
        state.counters["loop_srv_cpu_us"] = loopServerCpu / n * 1e6;
        state.SetItemsProcessed(rounds * perRound * 2);
    }
}
BENCHMARK_CAPTURE(BM_RoundTrip, binary_unix_50B, Transport::Unix, Payload::Binary, 50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RoundTrip, binary_unix_50B_timers, Transport::Unix, Payload::Binary, 50, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RoundTrip, binary_unix_64KB, Transport::Unix, Payload::Binary, 65536)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RoundTrip, json_unix_50B, Transport::Unix, Payload::Json, 50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RoundTrip, json_unix_4KB, Transport::Unix, Payload::Json, 4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RoundTrip, json_unix_64KB, Transport::Unix, Payload::Json, 65536)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RoundTrip, json_tls_50B, Transport::Tls, Payload::Json, 50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RoundTrip, json_tls_4KB, Transport::Tls, Payload::Json, 4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RoundTrip, json_tls_64KB, Transport::Tls, Payload::Json, 65536)->Unit(benchmark::kMillisecond);

} // namespace
