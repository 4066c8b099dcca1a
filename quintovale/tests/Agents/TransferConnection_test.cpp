// The transfer connection's opening and relay on the panel's side, against
// raw agent peers on the real transfer socket and browsers over TCP; and the
// agent's transfer client writing that opening.

#include "TransferRig.h"

#include "TlsTestUtil.h"

#include "common/TransferHeader.h"

#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/TlsContext.h"

#include <nlohmann/json.hpp>

#include <fstream>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>

namespace transferconnection_test {

using namespace transfertest;
using nlohmann::json;

namespace {

std::string opening(uint32_t id, uint32_t random, const std::string& metadata)
{
    auto bytes = TransferHeader::encode(id, random, metadata);
    return std::string(bytes.begin(), bytes.end());
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

const char* const kGet = "GET /file HTTP/1.1\r\nHost: t\r\n\r\n";

// The browser's GET, parked by the panel as the next transfer task.
bool parkedGet(Rig& rig, Browser& browser, Parked* task)
{
    const size_t n = rig.parkedCount() + 1;
    return browser.send(kGet) && rig.waitParked(n, task);
}

// The level of the first captured line that contains text, -1 for none.
int levelOf(const qvtest::CaptureLog& log, const std::string& text)
{
    for (const auto& l : log.lines())
        if (l.text.find(text) != std::string::npos)
            return l.level;
    return -1;
}

// The rig's data port over TLS, as agents reach it from other hosts, and
// an agent's blocking TLS end of it.
class TlsDataPort {
public:
    explicit TlsDataPort(Rig& rig) : _rig(rig), _ca(_dir, "ca"), _tls(TlsContext::SERVER)
    {
        const std::string pem = _ca.issue("panel.example");
        tlstest::writeFile(
            _dir / "panel.pem", testsupport::readFile(pem + ".pem") + testsupport::readFile(pem + ".key"));
        _tls.cert(_dir / "panel.pem");
        _tls.key(_dir / "panel.pem");
        number = rig.onLoop([&] {
            _port = std::make_unique<ListenSocket>("127.0.0.1", "0");
            _port->listen(rig.http.loop,
                [&rig](Socket&& s) { TransferConnection::accept(&rig.http.manager, std::move(s)); }, &_tls);
            sockaddr_in a{};
            socklen_t len = sizeof a;
            ::getsockname(_port->getDescriptors().front(), reinterpret_cast<sockaddr*>(&a), &len);
            return ntohs(a.sin_port);
        });
        _ctx = SSL_CTX_new(TLS_client_method());
    }
    ~TlsDataPort()
    {
        SSL_CTX_free(_ctx);
        _rig.onLoop([&] {
            _port->close();
            return 0;
        });
    }
    TlsDataPort(const TlsDataPort&) = delete;
    TlsDataPort& operator=(const TlsDataPort&) = delete;

    // A connected agent's stream after its handshake (null when that
    // failed); fd is its descriptor.
    SSL* connect(int& fd) const
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(number);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return nullptr;
        SSL* ssl = SSL_new(_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            SSL_free(ssl);
            return nullptr;
        }
        return ssl;
    }

    uint16_t number = 0;

private:
    Rig& _rig;
    tlstest::TempDir _dir;
    tlstest::Pki _ca;
    TlsContext _tls;
    std::unique_ptr<ListenSocket> _port;
    SSL_CTX* _ctx = nullptr;
};

} // namespace

// Hostile or broken openings: each drops only its own stream, logged at
// error level, and leaves the waiting request's task as it was.
TEST(TransferConnection, BrokenOpeningsDropOnlyTheirStream)
{
    Rig rig;
    rig.parkRequests(QvcpHttpStorage::Download);
    Browser browser(rig.http.port);
    ASSERT_TRUE(browser.send(kGet));
    Parked task;
    ASSERT_TRUE(rig.waitParked(1, &task));

    struct Row {
        const char* what;
        std::string bytes;
        std::string logged;
    };
    std::string bigHeader = opening(task.id, task.random, "");
    bigHeader[9] = '\x7f'; // announces 2 GiB of metadata
    bigHeader[10] = bigHeader[11] = bigHeader[12] = '\xff';
    const std::vector<Row> rows = {
        {"version 2", std::string("\x02") + opening(task.id, task.random, "{}").substr(1),
            "Received unknown version on transfer socket: 2"},
        {"task never registered", opening(task.id ^ 0x5a5a5a5a, task.random, "{}"), "Qvcp-Task not found: "},
        {"wrong random number", opening(task.id, task.random + 1, "{}") + "data",
            "Invalid random received for taskId " + std::to_string(task.id)},
        {"metadata of 2 GiB announced", bigHeader, "Transfer metadata too large: "},
        {"no metadata", opening(task.id, task.random, ""), "Transfer metadata missing"},
        {"metadata not JSON", opening(task.id, task.random, "{\"size\": "), "Error in TransferConnection: "},
    };
    for (const auto& row : rows) {
        qvtest::CaptureLog log;
        int fd = rig.connectTransfer();
        ASSERT_TRUE(Browser::sendAll(fd, row.bytes)) << row.what;
        EXPECT_TRUE(closedByPeer(fd)) << row.what;
        ::close(fd);
        ASSERT_TRUE(waitFor([&] { return log.contains(row.logged); })) << row.what;
        // A peer's fault is an error, never an emergency.
        EXPECT_EQ(levelOf(log, "Error in TransferConnection"), Log::ERR) << row.what;
        EXPECT_FALSE(log.contains(std::to_string(task.random))) << row.what << ": the random number was logged";
        EXPECT_TRUE(QvcpTask::hasTask(task.id)) << row.what;
    }

    // The task still waits with its timeout armed, and the real agent's
    // stream is served.
    std::string body = pattern(100000);
    int fd = rig.connectTransfer();
    ASSERT_TRUE(Browser::sendAll(fd, opening(task.id, task.random, json{{"size", body.size()}}.dump()) + body));
    auto a = browser.answer();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, body);
    ::close(fd);
}

// A peer that starts an opening and stalls is closed once the opening
// deadline passes, wherever in the opening it stopped; a stream whose
// opening was complete by then relays on.
TEST(TransferConnection, StalledOpeningsAreClosedAtTheirDeadline)
{
    struct Timeout {
        Timeout() { TransferConnection::setOpeningTimeout(1); }
        ~Timeout() { TransferConnection::setOpeningTimeout(TransferConnection::defaultOpeningTimeout); }
    } shortTimeout;
    Rig rig;
    rig.parkRequests(QvcpHttpStorage::Download);
    Browser browser(rig.http.port);
    ASSERT_TRUE(browser.send(kGet));
    Parked task;
    ASSERT_TRUE(rig.waitParked(1, &task));
    const std::string body = pattern(5000);
    const std::string full = opening(task.id, task.random, json{{"size", body.size()}}.dump());

    struct Row {
        const char* what;
        std::string bytes;
    };
    const std::vector<Row> rows = {
        {"nothing", ""},
        {"the version byte", full.substr(0, 1)},
        {"5 of the 13 header bytes", full.substr(0, 5)},
        {"12 of the 13 header bytes", full.substr(0, 12)},
        {"the header and part of the metadata", full.substr(0, full.size() - 1)},
    };
    qvtest::CaptureLog log;
    std::vector<int> stalled;
    for (const auto& row : rows)
        for (int i = 0; i < 20; ++i) {
            int fd = rig.connectTransfer();
            ASSERT_TRUE(Browser::sendAll(fd, row.bytes)) << row.what;
            stalled.push_back(fd);
        }
    int complete = rig.connectTransfer();
    ASSERT_TRUE(Browser::sendAll(complete, full));

    // One deadline for all: a stream left open costs the rest of it once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (size_t i = 0; i < stalled.size(); ++i) {
        const double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
        EXPECT_TRUE(closedByPeer(stalled[i], std::max(left, 0.2))) << rows[i / 20].what;
        ::close(stalled[i]);
    }
    // One line for the flood, not one per peer.
    int lines = 0;
    for (const auto& l : log.lines())
        lines += l.text.find("no complete transfer opening within 1 seconds, closing connection") != std::string::npos;
    EXPECT_EQ(lines, 1);
    // Its deadline has passed as well: the stream that opened in time is
    // still there and carries its data.
    pollfd p{complete, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the complete stream was closed";
    ASSERT_TRUE(Browser::sendAll(complete, body));
    auto a = browser.answer();
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body == body);
    ::close(complete);
}

// The opening may come in any pieces: the version byte is judged at once,
// the header once all 13 bytes are there, the metadata once complete, and
// data behind it in the same write is relayed at once.
TEST(TransferConnection, OpeningInPiecesAndInOneWrite)
{
    Rig rig;
    rig.parkRequests(QvcpHttpStorage::Download);
    const std::string body = pattern(70000);
    for (int split : {0, 1, 5, 13, 20}) {
        Browser browser(rig.http.port);
        Parked task;
        ASSERT_TRUE(parkedGet(rig, browser, &task));
        std::string all = opening(task.id, task.random,
                              json{{"size", body.size()}, {"content-type", "text/plain"}, {"mtime", 1}}.dump())
            + body;
        int fd = rig.connectTransfer();
        if (split > 0) {
            ASSERT_TRUE(Browser::sendAll(fd, all.substr(0, static_cast<size_t>(split))));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            all.erase(0, static_cast<size_t>(split));
        }
        ASSERT_TRUE(Browser::sendAll(fd, all));
        auto a = browser.answer();
        EXPECT_EQ(a.status, 200) << split;
        EXPECT_EQ(a.headers["content-length"], std::to_string(body.size())) << split;
        EXPECT_EQ(a.headers["content-type"], "text/plain") << split;
        // What the parking handler prepared comes along.
        EXPECT_EQ(a.headers["content-disposition"], "attachment; filename=\"x.bin\"") << split;
        EXPECT_TRUE(a.body == body) << split;
        EXPECT_TRUE(closedByPeer(fd)) << split;
        ::close(fd);
        EXPECT_TRUE(waitFor([&] { return !QvcpTask::hasTask(task.id); })) << split;
    }
}

// Downloads by what the metadata says about the size.
TEST(TransferConnection, DownloadFraming)
{
    Rig rig;
    rig.parkRequests(QvcpHttpStorage::Download);
    struct Row {
        const char* what;
        json metadata;
        std::string sent;
        std::string expected;
        bool chunked;
    };
    const std::string data = pattern(300000);
    const std::vector<Row> rows = {
        {"no size: chunked until the agent closes", json::object(), data, data, true},
        {"null metadata: chunked", json(), "abc", "abc", true},
        {"size 0: answered at once, empty", json{{"size", 0}}, "", "", false},
        {"more than the size: the rest is dropped", json{{"size", 1000}}, data, data.substr(0, 1000), false},
    };
    for (const auto& row : rows) {
        Browser browser(rig.http.port);
        Parked task;
        ASSERT_TRUE(parkedGet(rig, browser, &task));
        int fd = rig.connectTransfer();
        ASSERT_TRUE(Browser::sendAll(fd, opening(task.id, task.random, row.metadata.dump()) + row.sent)) << row.what;
        if (row.chunked)
            ::shutdown(fd, SHUT_WR);
        auto a = browser.answer();
        EXPECT_EQ(a.status, 200) << row.what;
        EXPECT_EQ(a.headers["transfer-encoding"] == "chunked", row.chunked) << row.what;
        EXPECT_TRUE(a.body == row.expected) << row.what << " got " << a.body.size() << " bytes";
        EXPECT_EQ(a.headers["content-type"], "application/octet-stream") << row.what;
        ::close(fd);
        EXPECT_TRUE(waitFor([&] { return !QvcpTask::hasTask(task.id); })) << row.what;
    }
}

// A chunked download over TLS, as on the data port, by how the agent's
// stream ends: with TLS's closing alert the browser gets the whole answer
// and its last chunk; a stream that announced its orderly end and stops
// without the alert, or is reset, may lack any part of its end and must
// not look whole to the browser (its answer closes before the last chunk,
// or is an error while nothing was sent). An agent from before the
// announcement closes even a whole dump without the alert: its stream still
// ends whole.
TEST(TransferConnection, AChunkedStreamThatEndsWithoutItsClosingAlertIsCutShort)
{
    Rig rig;
    rig.parkRequests(QvcpHttpStorage::Download);
    TlsDataPort port(rig);

    enum End { Alert, NoAlert, Reset };
    struct Row {
        const char* what;
        size_t bytes;
        End end;
        bool announced; // the metadata says "orderlyEnd"
    };
    // Bytes about the kernel's buffers as well as a few.
    const std::vector<Row> rows = {
        {"closing alert, 3 bytes", 3, Alert, true},
        {"closing alert, 1.5 MiB", 1536 * 1024, Alert, true},
        {"end of the TCP stream without the alert, 100 KiB", 100 * 1024, NoAlert, true},
        {"end of the TCP stream without the alert, 1.5 MiB", 1536 * 1024, NoAlert, true},
        {"reset, 100 KiB", 100 * 1024, Reset, true},
        {"reset, 1.5 MiB", 1536 * 1024, Reset, true},
        {"reset before any byte", 0, Reset, true},
        {"unannounced, closing alert, 100 KiB", 100 * 1024, Alert, false},
        {"unannounced, end of the TCP stream without the alert, 100 KiB", 100 * 1024, NoAlert, false},
        {"unannounced, end of the TCP stream without the alert, 1.5 MiB", 1536 * 1024, NoAlert, false},
    };
    for (int round = 0; round < 3; ++round) {
        for (const Row& row : rows) {
            const std::string what = std::string(row.what) + ", round " + std::to_string(round);
            Browser browser(rig.http.port);
            Parked task;
            ASSERT_TRUE(parkedGet(rig, browser, &task));

            int fd = -1;
            SSL* ssl = port.connect(fd);
            ASSERT_TRUE(ssl) << what;
            const std::string metadata = row.announced ? json{{"orderlyEnd", true}}.dump() : "null";
            const std::string data = opening(task.id, task.random, metadata) + pattern(row.bytes);
            for (size_t off = 0; off < data.size();) {
                const int piece = static_cast<int>(std::min<size_t>(data.size() - off, 65536));
                const int w = SSL_write(ssl, data.data() + off, piece);
                ASSERT_GT(w, 0) << what;
                off += static_cast<size_t>(w);
            }
            if (row.end == Reset) {
                // The stream is bound before it breaks: what is tested is
                // the relay's end, not a lost opening.
                ASSERT_TRUE(waitFor([&] { return QvcpTask::isProcessing(task.id); })) << what;
                linger off{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
            } else {
                if (row.end == Alert)
                    SSL_shutdown(ssl);
                else
                    ::shutdown(fd, SHUT_WR);
                // Read on until the panel closes, as a sound agent does: a
                // close with the panel's tickets unread would be a reset.
                char sink[4096];
                while (SSL_read(ssl, sink, sizeof sink) > 0) {
                }
            }
            ::close(fd);
            SSL_free(ssl);

            auto answer = browser.answer();
            const bool lastChunk = answer.raw.find("\r\n0\r\n\r\n") != std::string::npos;
            if (row.end == Alert || !row.announced) {
                EXPECT_EQ(answer.status, 200) << what;
                EXPECT_TRUE(lastChunk) << what;
                EXPECT_TRUE(answer.body == pattern(row.bytes)) << what << ": " << answer.body.size() << " bytes";
            } else if (row.bytes == 0) {
                EXPECT_EQ(answer.status, 500) << what << answer.raw.substr(0, 200);
            } else {
                EXPECT_FALSE(lastChunk) << what << ": the cut answer looks whole, " << answer.body.size() << " bytes";
                EXPECT_TRUE(closedByPeer(browser.fd())) << what;
                EXPECT_LE(answer.body.size(), row.bytes) << what;
            }
            EXPECT_TRUE(waitFor([&] { return !QvcpTask::hasTask(task.id); })) << what;
        }
    }
}

// A download the agent ends short of its size makes the panel close the
// browser's connection while the browser still has a pipelined request
// and the start of its body unread on it: the browser still gets every
// byte relayed before the end (a close with unread input would be a reset,
// and the browser would lose what it had not read yet).
TEST(TransferConnection, ABrowsersUnreadPipelinedInputCostsItNoneOfTheAnswer)
{
    Rig rig;
    rig.parkRequests(QvcpHttpStorage::Download);
    for (int round = 0; round < 3; ++round) {
        for (size_t bytes : {size_t{100 * 1024}, size_t{1536 * 1024}}) {
            const std::string what = std::to_string(bytes) + " bytes, round " + std::to_string(round);
            const size_t n = rig.parkedCount() + 1;
            Browser browser(rig.http.port);
            ASSERT_TRUE(browser.send(std::string(kGet)
                + "POST /more HTTP/1.1\r\nHost: t\r\nContent-Length: 4000000\r\n\r\n" + pattern(64 * 1024)));
            Parked task;
            ASSERT_TRUE(rig.waitParked(n, &task));
            int fd = rig.connectTransfer();
            const std::string data = pattern(bytes);
            ASSERT_TRUE(Browser::sendAll(fd, opening(task.id, task.random, json{{"size", 4 * bytes}}.dump()) + data))
                << what;
            ::shutdown(fd, SHUT_WR);
            std::string raw;
            for (;;) {
                pollfd p{browser.fd(), POLLIN, 0};
                if (::poll(&p, 1, 30000) <= 0)
                    break;
                char buf[65536];
                const ssize_t got = ::recv(browser.fd(), buf, sizeof buf, 0);
                if (got <= 0) {
                    EXPECT_EQ(got, 0) << what << ": " << strerror(errno);
                    break;
                }
                raw.append(buf, static_cast<size_t>(got));
            }
            const size_t head = raw.find("\r\n\r\n");
            ASSERT_NE(head, std::string::npos) << what;
            EXPECT_TRUE(raw.substr(head + 4) == data) << what << ": " << raw.size() - head - 4 << " bytes";
            ::close(fd);
            EXPECT_TRUE(waitFor([&] { return !QvcpTask::hasTask(task.id); })) << what;
        }
    }
}

// A set-up the metadata makes fail answers the browser 500 and removes the
// task.
TEST(TransferConnection, BadMetadataFailsTheHandshake)
{
    Rig rig;
    rig.parkRequests(QvcpHttpStorage::Download);
    const std::vector<json> rows = {
        {{"content-type", 5}},
        {{"size", "12"}},
        {{"size", -1}},
        {{"content-type", "text/plain\r\nSet-Cookie: id=x"}},
        {{"orderlyEnd", "yes"}},
        {{"orderlyEnd", 1}},
        {{"endMark", 5}},
        {{"endMark", "00112233445566778899aabbccddeef"}}, // 31 digits
        {{"endMark", "00112233445566778899aabbccddeeff00"}}, // 34
        {{"endMark", "00112233445566778899aabbccddeefg"}},
        {{"endMark", "00112233445566778899aabbccddeeff"}, {"size", 4}},
    };
    for (const auto& metadata : rows) {
        qvtest::CaptureLog log;
        Browser browser(rig.http.port);
        Parked task;
        ASSERT_TRUE(parkedGet(rig, browser, &task));
        int fd = rig.connectTransfer();
        ASSERT_TRUE(Browser::sendAll(fd, opening(task.id, task.random, metadata.dump()) + "data"));
        auto a = browser.answer();
        EXPECT_EQ(a.status, 500) << metadata.dump();
        EXPECT_NE(a.body.find("Error while transfer handshake"), std::string::npos) << metadata.dump();
        EXPECT_EQ(a.headers.count("set-cookie"), 0u);
        EXPECT_TRUE(closedByPeer(fd));
        ::close(fd);
        EXPECT_FALSE(QvcpTask::hasTask(task.id));
        EXPECT_EQ(levelOf(log, "Error while transfer handshake processing"), Log::ERR);
    }
}

// A stream that announced an end mark, on the Unix transfer socket of the
// panel's own agent, where an agent's death ends a stream as plainly as its
// ordered end: the answer is whole (its last chunk, every byte, the mark
// itself never relayed) only when the stream's last bytes are the mark,
// however they arrive; a stream without one ends as before.
TEST(TransferConnection, AStreamWithAnEndMarkIsWholeOnlyWhenItEndsWithTheMark)
{
    Rig rig;
    rig.parkRequests(QvcpHttpStorage::Download);
    const std::string mark("\xff\x13\xfe\x9a\x5c\x00\x0a\x30\x0d\x41\x0d\x0a\x7f\x80\x01\xee", 16);
    ASSERT_EQ(mark.size(), TransferHeader::endMarkSize);
    const std::string announced =
        json{{"orderlyEnd", true}, {"endMark", StringUtil::toHex(mark.data(), mark.size())}}.dump();
    std::string flipped = mark;
    flipped.back() ^= 1;
    struct Row {
        const char* what;
        std::string metadata;
        std::string payload; // the stream's data, before the end below
        std::string end; // the stream's last bytes
        bool byteByByte; // the end's bytes each read by the panel on its own
        bool whole;
    };
    const std::vector<Row> rows = {
        {"the mark alone", announced, "", mark, false, true},
        {"3 bytes and the mark", announced, pattern(3), mark, false, true},
        {"1.5 MiB and the mark", announced, pattern(1536 * 1024), mark, false, true},
        {"100 KiB and the mark a byte at a time", announced, pattern(100 * 1024), mark, true, true},
        {"a payload ending in half the mark, then the mark", announced, pattern(1000) + mark.substr(0, 8), mark,
            true, true},
        {"a payload ending in the mark, then the mark", announced, pattern(1000) + mark, mark, false, true},
        {"a payload ending in the mark's first byte, then the mark a byte at a time", announced,
            pattern(1000) + mark.substr(0, 1), mark, true, true},
        {"100 KiB, no mark", announced, pattern(100 * 1024), "", false, false},
        {"1.5 MiB, no mark", announced, pattern(1536 * 1024), "", false, false},
        {"100 KiB and part of the mark", announced, pattern(100 * 1024), mark.substr(0, 10), false, false},
        {"100 KiB and a mark one bit off", announced, pattern(100 * 1024), flipped, false, false},
        {"100 KiB, the mark, and a byte more", announced, pattern(100 * 1024), mark + "x", true, false},
        {"no byte at all", announced, "", "", false, false},
        {"an agent from before end marks", json{{"orderlyEnd", true}}.dump(), pattern(100 * 1024), "", false,
            true},
        {"an agent from before orderly ends", "null", pattern(100 * 1024), "", false, true},
    };
    for (int round = 0; round < 2; ++round) {
        for (const Row& row : rows) {
            const std::string what = std::string(row.what) + ", round " + std::to_string(round);
            Browser browser(rig.http.port);
            Parked task;
            ASSERT_TRUE(parkedGet(rig, browser, &task));
            int fd = rig.connectTransfer();
            ASSERT_TRUE(Browser::sendAll(fd, opening(task.id, task.random, row.metadata) + row.payload)) << what;
            // Awaited through the socket's queue: each byte of the end is
            // the only one the panel finds at its read.
            auto drained = [fd] {
                int queued = 0;
                return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
            };
            for (size_t i = 0; i < row.end.size();) {
                const size_t piece = row.byteByByte ? 1 : row.end.size();
                if (row.byteByByte) {
                    ASSERT_TRUE(waitFor(drained)) << what;
                }
                ASSERT_TRUE(Browser::sendAll(fd, row.end.substr(i, piece))) << what;
                i += piece;
            }
            ::shutdown(fd, SHUT_WR);
            auto answer = browser.answer();
            const bool lastChunk = answer.raw.find("\r\n0\r\n\r\n") != std::string::npos;
            if (row.whole) {
                EXPECT_EQ(answer.status, 200) << what;
                EXPECT_TRUE(lastChunk) << what;
                EXPECT_TRUE(answer.body == row.payload)
                    << what << ": " << answer.body.size() << " bytes of " << row.payload.size();
            } else if (row.payload.empty()) {
                EXPECT_EQ(answer.status, 500) << what << answer.raw.substr(0, 200);
            } else {
                EXPECT_EQ(answer.status, 200) << what;
                EXPECT_FALSE(lastChunk) << what << ": the cut answer looks whole, " << answer.body.size() << " bytes";
                EXPECT_TRUE(closedByPeer(browser.fd())) << what;
                // What went out is the stream's own bytes, at most the
                // beginning of a mark held back.
                const std::string sent = row.payload + row.end;
                EXPECT_LE(answer.body.size(), sent.size()) << what;
                EXPECT_GE(answer.body.size() + mark.size(), sent.size()) << what;
                EXPECT_EQ(sent.compare(0, answer.body.size(), answer.body), 0) << what;
            }
            ::close(fd);
            EXPECT_TRUE(waitFor([&] { return !QvcpTask::hasTask(task.id); })) << what;
        }
    }
}

// An upload's body goes to the agent as it comes; the task then waits 5
// seconds for the agent's answer and answers 408 without one.
TEST(TransferConnection, UploadRelaysTheBodyThenWaitsForTheAnswer)
{
    Rig rig;
    const std::string body = pattern(3 * 1024 * 1024 + 17);
    Browser browser(rig.http.port);
    ASSERT_TRUE(browser.send("PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size())
        + "\r\n\r\n"));
    Parked task;
    ASSERT_TRUE(rig.waitParked(1, &task));
    std::thread sender([&] { Browser::sendAll(browser.fd(), body); });
    int fd = rig.connectTransfer();
    ASSERT_TRUE(Browser::sendAll(fd, opening(task.id, task.random, "null")));
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < body.size() && std::chrono::steady_clock::now() < end) {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    sender.join();
    EXPECT_TRUE(got == body) << got.size() << " of " << body.size();
    // The panel ends its side once the body is through.
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
    auto a = browser.answer(60);
    EXPECT_EQ(a.status, 408);
    EXPECT_NE(a.body.find("Backend request timed out"), std::string::npos);
    EXPECT_FALSE(QvcpTask::hasTask(task.id));
}

// A browser that leaves once its upload's body is through, in the same
// turn of the loop as the agent's closing alert arrives: the browser's end
// aborts the upload, whose stream then ends at once, inside that abort. That
// once left the panel's loop thread waiting for a lock it held itself, and
// every request of the panel hung with it. The loop is held while both
// ends come, so that they meet in one turn; the order of the two, and an
// agent's answer before them or not, are the rows.
TEST(TransferConnection, AnUploadsBrowserThatLeavesAsTheAgentEndsStopsNothing)
{
    Rig rig;
    TlsDataPort port(rig);
    const std::string body = pattern(512 * 1024 + 3);
    struct Row {
        const char* what;
        bool browserFirst; // the browser's end reaches the kernel first
        bool answered; // the agent's answer (201) came before both ends
    };
    const std::vector<Row> rows = {
        {"the agent's end first, answered", false, true},
        {"the browser's end first, answered", true, true},
        {"the agent's end first, no answer yet", false, false},
        {"the browser's end first, no answer yet", true, false},
    };
    for (int round = 0; round < 3; ++round) {
        for (const Row& row : rows) {
            const std::string what = std::string(row.what) + ", round " + std::to_string(round);
            const size_t n = rig.parkedCount() + 1;
            Browser browser(rig.http.port);
            ASSERT_TRUE(browser.send("PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: "
                + std::to_string(body.size()) + "\r\n\r\n"))
                << what;
            Parked task;
            ASSERT_TRUE(rig.waitParked(n, &task)) << what;
            // The body waits in the kernel until the stream takes it over.
            std::thread sender([&] { Browser::sendAll(browser.fd(), body); });

            int fd = -1;
            SSL* ssl = port.connect(fd);
            if (!ssl)
                sender.join();
            ASSERT_TRUE(ssl) << what;
            // A panel that never ends its side fails the read below.
            timeval limit{30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            const std::string open = opening(task.id, task.random, "null");
            ASSERT_EQ(SSL_write(ssl, open.data(), static_cast<int>(open.size())), static_cast<int>(open.size()));
            // The whole body, then the panel's closing alert: its side is
            // shut down and lingers for the agent's end.
            std::string got;
            char buf[65536];
            int r;
            while ((r = SSL_read(ssl, buf, sizeof buf)) > 0)
                got.append(buf, static_cast<size_t>(r));
            sender.join();
            ASSERT_EQ(SSL_get_error(ssl, r), SSL_ERROR_ZERO_RETURN) << what << ": no closing alert from the panel";
            ASSERT_TRUE(got == body) << what << ": " << got.size() << " of " << body.size() << " bytes";

            if (row.answered) {
                rig.onLoop([&] {
                    auto* parked = dynamic_cast<QvcpHttpStorage*>(QvcpTask::getTask(task.id));
                    parked->response.setStatus(Http::CREATED);
                    parked->request->answer(parked->response);
                    parked->complete();
                    return 0;
                });
                EXPECT_EQ(browser.answer().status, 201) << what;
            }

            // The loop waits until both ends are in its kernel's queues.
            std::promise<void> held, release;
            std::shared_future<void> released = release.get_future().share();
            rig.http.loop.watchAsync([&held, released] {
                held.set_value();
                released.wait();
            }, true)->trigger();
            rig.http.loop.wakeup();
            held.get_future().wait();
            auto agentEnds = [&] {
                SSL_shutdown(ssl);
                ::close(fd);
                SSL_free(ssl);
            };
            if (!row.browserFirst)
                agentEnds();
            browser.close();
            if (row.browserFirst)
                agentEnds();
            release.set_value();

            // The stream's end lets go of its task (removed, or waiting for
            // the agent's answer); a loop waiting on itself never gets
            // there nor anywhere else: nothing can end the rig then, so the
            // case ends the process with the reason.
            const bool let = waitFor([&] {
                // Not through QvcpTask::getTask, which would disarm the
                // task's wait for the answer.
                std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
                auto it = QvcpTask::_tasksList.find(task.id);
                return it == QvcpTask::_tasksList.end() || !it->second->isProcessing();
            }, 30);
            EXPECT_TRUE(let) << what << ": the upload's stream still holds its task";
            auto alive = std::make_shared<std::promise<void>>();
            std::future<void> answered = alive->get_future();
            rig.http.loop.watchAsync([alive] { alive->set_value(); }, true)->trigger();
            rig.http.loop.wakeup();
            if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                ADD_FAILURE() << what << ": the panel's loop thread is stuck (the transfer connection's close "
                                        "inside the browser's abort)";
                fflush(stdout);
                std::_Exit(1);
            }
        }
    }
    // Each task ends: answered at once, or after its wait for the answer.
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
        return QvcpTask::_tasksList.empty();
    }, 30));
}

// The read calls of this process so far (/proc/self/io "syscr"): the
// panel's side of the rig reads the browser's socket with read(2).
uint64_t readCalls()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "syscr:")
            return value;
    return 0;
}

// A long body is read from the browser in large pieces, each one send to
// the agent: at the sockets' usual 4 KiB the relay spent most of its time
// in the two system calls per piece.
TEST(TransferConnection, AnUploadIsReadFromTheBrowserInLargePieces)
{
    Rig rig;
    const std::string body = pattern(4 * 1024 * 1024);
    Browser browser(rig.http.port);
    ASSERT_TRUE(browser.send("PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size())
        + "\r\n\r\n"));
    Parked task;
    ASSERT_TRUE(rig.waitParked(1, &task));
    std::thread sender([&] { Browser::sendAll(browser.fd(), body); });
    int fd = rig.connectTransfer();
    const uint64_t before = readCalls();
    ASSERT_TRUE(Browser::sendAll(fd, opening(task.id, task.random, "null")));
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < body.size() && std::chrono::steady_clock::now() < end) {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    const uint64_t reads = readCalls() - before;
    sender.join();
    EXPECT_TRUE(got == body) << got.size() << " of " << body.size();
    // 1024 reads at 4 KiB; in pieces of up to 256 KiB far fewer, even when
    // the browser's bytes arrive in smaller bursts.
    EXPECT_LT(reads, body.size() / Socket::readBufferSize / 4) << reads << " read calls";
    ::close(fd);
}

} // namespace transferconnection_test
