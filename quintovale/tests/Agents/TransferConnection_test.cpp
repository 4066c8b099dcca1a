// The transfer connection's opening and relay on the panel's side, against
// raw agent peers on the real transfer socket and browsers over TCP; and the
// agent's transfer client writing that opening.

#include "TransferRig.h"

#include "common/TransferHeader.h"

#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Socket/Socket.h"

#include <nlohmann/json.hpp>

#include <fstream>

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

// The level of the first captured line that contains text, -1 for none.
int levelOf(const qvtest::CaptureLog& log, const std::string& text)
{
    for (const auto& l : log.lines())
        if (l.text.find(text) != std::string::npos)
            return l.level;
    return -1;
}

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
        const size_t n = rig.parkedCount() + 1;
        Browser browser(rig.http.port);
        ASSERT_TRUE(browser.send(kGet));
        Parked task;
        ASSERT_TRUE(rig.waitParked(n, &task));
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
        const size_t n = rig.parkedCount() + 1;
        Browser browser(rig.http.port);
        ASSERT_TRUE(browser.send(kGet));
        Parked task;
        ASSERT_TRUE(rig.waitParked(n, &task));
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
    };
    for (const auto& metadata : rows) {
        qvtest::CaptureLog log;
        const size_t n = rig.parkedCount() + 1;
        Browser browser(rig.http.port);
        ASSERT_TRUE(browser.send(kGet));
        Parked task;
        ASSERT_TRUE(rig.waitParked(n, &task));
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
