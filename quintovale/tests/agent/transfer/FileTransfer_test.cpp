// Files through both ends of a transfer connection: the agent's file client
// on a real file, the panel's relay to a browser over TCP.

#include "TransferRig.h"

#include "TestSupport.h"

#include "common/TransferHeader.h"
#include "agent/transfer/FileTransferClient.h"
#include "agent/platform/UidSwitchGuard.h"

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace filetransfer_test {

using namespace transfertest;

namespace {

std::string pattern(size_t n, uint32_t seed = 2463534242u)
{
    std::string s(n, '\0');
    uint32_t x = seed;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

const char* const kGet = "GET /file HTTP/1.1\r\nHost: t\r\n\r\n";

} // namespace

TEST(FileTransfer, DownloadWholeFiles)
{
    testsupport::TempDir dir("qvxfer");
    Rig rig;
    rig.parkRequests(QvcpHttpStorage::Download);
    for (size_t size : {size_t(0), size_t(1), size_t(65536), size_t(5 * 1024 * 1024 + 3)}) {
        const std::string file = dir.file("f" + std::to_string(size));
        const std::string content = pattern(size);
        writeFile(file, content);
        const size_t n = rig.parkedCount() + 1;
        Browser browser(rig.http.port);
        ASSERT_TRUE(browser.send(kGet));
        Parked task;
        ASSERT_TRUE(rig.waitParked(n, &task));
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        TransferClient::create<FileTransferClient>(
            "QV.files.download", task.id, task.random, fd, TransferClient::DirectionDownload);
        auto a = browser.answer(60);
        EXPECT_EQ(a.status, 200) << size;
        EXPECT_EQ(a.headers["content-length"], std::to_string(size));
        EXPECT_TRUE(a.body == content) << size << ": got " << a.body.size();
        EXPECT_TRUE(waitFor([] { return TransferClient::liveCount() == 0; })) << size;
        EXPECT_TRUE(waitFor([&] { return !QvcpTask::hasTask(task.id); })) << size;
    }
}

// A browser that goes away mid-download ends the agent's client too: at
// once after its first bytes, and after it stopped reading long enough for
// both relays to pause at their high-water marks (where no drain of the
// browser's output will ever resume them).
TEST(FileTransfer, BrowserLeavesMidDownload)
{
    testsupport::TempDir dir("qvxfer");
    Rig rig;
    rig.parkRequests(QvcpHttpStorage::Download);
    const std::string file = dir.file("big");
    writeFile(file, pattern(64 * 1024 * 1024));
    for (int stalled : {0, 1}) {
        SCOPED_TRACE(stalled ? "leaves while the relay is paused" : "leaves at once");
        const size_t n = rig.parkedCount() + 1;
        auto browser = std::make_unique<Browser>(rig.http.port);
        ASSERT_TRUE(browser->send(kGet));
        Parked task;
        ASSERT_TRUE(rig.waitParked(n, &task));
        TransferClient::create<FileTransferClient>("QV.files.download", task.id, task.random,
            ::open(file.c_str(), O_RDONLY | O_CLOEXEC), TransferClient::DirectionDownload);
        // Some of it arrives, then the browser closes.
        char buf[65536];
        ASSERT_GT(::recv(browser->fd(), buf, sizeof buf, MSG_WAITALL), 0);
        // Nothing outside shows the pause; a loopback stream reaches it
        // within milliseconds.
        if (stalled)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        browser.reset();
        EXPECT_TRUE(waitFor([] { return TransferClient::liveCount() == 0; }));
        EXPECT_TRUE(waitFor([&] { return !QvcpTask::hasTask(task.id); }));
        EXPECT_TRUE(waitFor([&] { return rig.http.openConnections() == 0; }));
    }
}

// A file several times the high-water marks of both sockets, read by a
// browser with a small receive buffer that takes it in small steps and
// stops now and then: both relays pause and resume many times, and every
// byte arrives once and in order.
TEST(FileTransfer, LargeDownloadThroughASlowReaderArrivesWhole)
{
    testsupport::TempDir dir("qvxfer");
    Rig rig;
    rig.parkRequests(QvcpHttpStorage::Download);
    const std::string file = dir.file("large");
    const std::string content = pattern(9 * 1024 * 1024 + 4321, 77);
    writeFile(file, content);
    Browser browser(rig.http.port);
    int small = 16384;
    ASSERT_EQ(::setsockopt(browser.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_TRUE(browser.send(kGet));
    Parked task;
    ASSERT_TRUE(rig.waitParked(1, &task));
    TransferClient::create<FileTransferClient>("QV.files.download", task.id, task.random,
        ::open(file.c_str(), O_RDONLY | O_CLOEXEC), TransferClient::DirectionDownload);
    std::string raw;
    size_t sincePause = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (raw.size() < content.size() + 4096 && std::chrono::steady_clock::now() < end) {
        pollfd pf{browser.fd(), POLLIN, 0};
        if (::poll(&pf, 1, 100) <= 0)
            continue;
        char buf[8192];
        ssize_t n = ::recv(browser.fd(), buf, sizeof buf, 0);
        if (n <= 0)
            break;
        raw.append(buf, static_cast<size_t>(n));
        sincePause += static_cast<size_t>(n);
        // The slowness is the point here: the sockets' output has to wait.
        if (sincePause >= 512 * 1024) {
            sincePause = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const size_t head = raw.find("\r\n\r\n");
        if (head != std::string::npos && raw.size() >= head + 4 + content.size())
            break;
    }
    auto a = Browser::parse(raw);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-length"], std::to_string(content.size()));
    EXPECT_TRUE(a.body == content) << "got " << a.body.size() << " of " << content.size();
    EXPECT_TRUE(waitFor([] { return TransferClient::liveCount() == 0; }));
    EXPECT_TRUE(waitFor([&] { return !QvcpTask::hasTask(task.id); }));
}

// A browser that stops reading holds up its own download only: another
// one runs to its end meanwhile on the same loop, and the stalled one, read
// again, arrives whole.
TEST(FileTransfer, AStalledDownloadDoesNotHoldUpAnother)
{
    testsupport::TempDir dir("qvxfer");
    Rig rig;
    rig.parkRequests(QvcpHttpStorage::Download);
    const std::string bigFile = dir.file("big"), smallFile = dir.file("small");
    const std::string big = pattern(24 * 1024 * 1024 + 17, 5), small = pattern(3 * 1024 * 1024 + 1, 9);
    writeFile(bigFile, big);
    writeFile(smallFile, small);

    Browser stalled(rig.http.port);
    int tiny = 16384;
    ASSERT_EQ(::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
    ASSERT_TRUE(stalled.send(kGet));
    Parked first;
    ASSERT_TRUE(rig.waitParked(1, &first));
    TransferClient::create<FileTransferClient>("QV.files.download", first.id, first.random,
        ::open(bigFile.c_str(), O_RDONLY | O_CLOEXEC), TransferClient::DirectionDownload);
    // Some of it arrives; then nothing is read until the other is done.
    char buf[4096];
    ASSERT_GT(::recv(stalled.fd(), buf, sizeof buf, MSG_WAITALL), 0);
    std::string raw(buf, sizeof buf);

    Browser other(rig.http.port);
    ASSERT_TRUE(other.send(kGet));
    Parked second;
    ASSERT_TRUE(rig.waitParked(2, &second));
    TransferClient::create<FileTransferClient>("QV.files.download", second.id, second.random,
        ::open(smallFile.c_str(), O_RDONLY | O_CLOEXEC), TransferClient::DirectionDownload);
    auto a = other.answer(30);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body == small) << "got " << a.body.size() << " of " << small.size();

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const size_t head = raw.find("\r\n\r\n");
        if ((head != std::string::npos && raw.size() >= head + 4 + big.size()) ||
            std::chrono::steady_clock::now() >= end)
            break;
        pollfd pf{stalled.fd(), POLLIN, 0};
        if (::poll(&pf, 1, 100) <= 0)
            continue;
        char more[65536];
        const ssize_t n = ::recv(stalled.fd(), more, sizeof more, 0);
        if (n <= 0)
            break;
        raw.append(more, static_cast<size_t>(n));
    }
    auto b = Browser::parse(raw);
    EXPECT_EQ(b.status, 200);
    EXPECT_TRUE(b.body == big) << "got " << b.body.size() << " of " << big.size();
    EXPECT_TRUE(waitFor([] { return TransferClient::liveCount() == 0; }));
}

// An upload lands in a temporary file and replaces its destination with the
// destination's permission bits (0644 for a new one); the temporary file is
// gone either way, also when the browser leaves before the end.
TEST(FileTransfer, Upload)
{
    testsupport::TempDir dir("qvxfer");
    Rig rig;
    struct Row {
        const char* what;
        bool existing;
        mode_t mode;
        bool browserLeaves;
    };
    const std::vector<Row> rows = {
        {"new destination", false, 0644, false},
        {"existing destination keeps its bits", true, 0600, false},
        {"browser leaves mid-body", true, 0640, true},
    };
    int i = 0;
    for (const auto& row : rows) {
        const std::string dest = dir.file("dest" + std::to_string(i));
        const std::string temp = dir.file("upload_" + std::to_string(i++) + ".tmp");
        if (row.existing) {
            writeFile(dest, "old");
            ::chmod(dest.c_str(), row.mode);
        }
        const std::string body = pattern(3 * 1024 * 1024 + 5, 77u + static_cast<uint32_t>(i));
        const size_t n = rig.parkedCount() + 1;
        auto browser = std::make_unique<Browser>(rig.http.port);
        ASSERT_TRUE(browser->send(
            "PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
        Parked task;
        ASSERT_TRUE(rig.waitParked(n, &task));
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        TransferClient::create<FileTransferClient>(
            "QV.files.upload", task.id, task.random, fd, temp, dest, body.size(), nullptr);
        if (row.browserLeaves) {
            ASSERT_TRUE(browser->send(body.substr(0, body.size() / 2)));
            browser.reset();
            EXPECT_TRUE(waitFor([] { return TransferClient::liveCount() == 0; })) << row.what;
            EXPECT_EQ(readAll(dest), "old") << row.what;
            EXPECT_FALSE(exists(temp)) << row.what;
            EXPECT_TRUE(waitFor([&] { return !QvcpTask::hasTask(task.id); })) << row.what;
            continue;
        }
        std::thread sender([&] { browser->send(body); });
        // The agent's answer would end the request: as the panel's handler
        // of it does, once the file is in place.
        ASSERT_TRUE(waitFor([&] { return readAll(dest).size() == body.size(); }, 60)) << row.what;
        sender.join();
        rig.onLoop([&] {
            auto* t = dynamic_cast<QvcpHttpStorage*>(QvcpTask::getTask(task.id));
            t->response.setStatus(Http::NO_CONTENT);
            t->request->answer(t->response);
            t->complete();
            return 0;
        });
        auto a = browser->answer();
        EXPECT_EQ(a.status, 204) << row.what;
        EXPECT_TRUE(readAll(dest) == body) << row.what;
        struct stat st {};
        ::stat(dest.c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, row.mode) << row.what;
        EXPECT_FALSE(exists(temp)) << row.what;
        EXPECT_TRUE(waitFor([] { return TransferClient::liveCount() == 0; })) << row.what;
    }
}

uint64_t writeCalls()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "syscw:")
            return value;
    return 0;
}

// The agent takes an upload from the panel in large pieces, each one write
// to the file: at the sockets' usual 4 KiB the writes were most of its
// work. (The write calls counted are the whole process's: the rig's panel
// relaying the body and the agent writing it.)
TEST(FileTransfer, AnUploadIsWrittenInLargePieces)
{
    testsupport::TempDir dir("qvxfer");
    Rig rig;
    const std::string dest = dir.file("dest");
    const std::string temp = dir.file("upload.tmp");
    const std::string body = pattern(4 * 1024 * 1024, 5u);
    const size_t n = rig.parkedCount() + 1;
    auto browser = std::make_unique<Browser>(rig.http.port);
    ASSERT_TRUE(browser->send(
        "PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    Parked task;
    ASSERT_TRUE(rig.waitParked(n, &task));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::thread sender([&] { browser->send(body); });
    const uint64_t before = writeCalls();
    TransferClient::create<FileTransferClient>("QV.files.upload", task.id, task.random, fd, temp, dest, body.size(),
        nullptr);
    ASSERT_TRUE(waitFor([&] { return readAll(dest).size() == body.size(); }, 60));
    const uint64_t writes = writeCalls() - before;
    sender.join();
    EXPECT_TRUE(readAll(dest) == body);
    // 1024 file writes at 4 KiB alone.
    EXPECT_LT(writes, body.size() / Socket::readBufferSize / 4) << writes << " write calls";
    rig.onLoop([&] {
        auto* t = dynamic_cast<QvcpHttpStorage*>(QvcpTask::getTask(task.id));
        t->response.setStatus(Http::NO_CONTENT);
        t->request->answer(t->response);
        t->complete();
        return 0;
    });
    EXPECT_EQ(browser->answer().status, 204);
    EXPECT_TRUE(waitFor([] { return TransferClient::liveCount() == 0; }));
}

// A followed file is sent as it grows; when it is rotated the browser gets
// the marker line and the new file from its start.
TEST(FileTransfer, FollowAcrossRotation)
{
    testsupport::TempDir dir("qvxfer");
    Rig rig;
    rig.parkRequests(QvcpHttpStorage::Download);
    const std::string log = dir.file("access.log");
    writeFile(log, "one\n");
    Browser browser(rig.http.port);
    ASSERT_TRUE(browser.send(kGet));
    Parked task;
    ASSERT_TRUE(rig.waitParked(1, &task));
    TransferClient::create<FileTransferClient>("QV.files.stream", task.id, task.random,
        ::open(log.c_str(), O_RDONLY | O_CLOEXEC), log, nullptr);
    std::string got;
    auto readUntil = [&](const std::string& text) {
        return waitFor(
            [&] {
                char buf[4096];
                ssize_t n = ::recv(browser.fd(), buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0)
                    got.append(buf, static_cast<size_t>(n));
                return got.find(text) != std::string::npos;
            },
            60);
    };
    ASSERT_TRUE(readUntil("one\n"));
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
    std::ofstream(log, std::ios::app) << "two\n";
    ASSERT_TRUE(readUntil("two\n"));
    ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
    writeFile(log, "three\n");
    ASSERT_TRUE(readUntil("three\n")) << got;
    const size_t marker = got.find("~~ logfile rotated ~~\n");
    ASSERT_NE(marker, std::string::npos);
    EXPECT_LT(got.find("two\n"), marker);
    EXPECT_LT(marker, got.find("three\n"));
    EXPECT_EQ(got.find("~~ logfile rotated ~~\n", marker + 1), std::string::npos);
    // A browser that left is noticed once writing to it fails: the file
    // has to give more first (a half-closed browser may still read).
    browser.close();
    EXPECT_TRUE(waitFor(
        [&] {
            std::ofstream(log, std::ios::app) << "more\n";
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return TransferClient::liveCount() == 0;
        },
        60));
}

// A followed log whose name is given to a link after a rotation (to a file
// the stream was never asked for): the link is not followed, the stream
// ends, and nothing of the linked file is sent.
TEST(FileTransfer, FollowDoesNotTakeALinkPutInTheLogsPlace)
{
    testsupport::TempDir dir("qvxfer");
    Rig rig;
    rig.parkRequests(QvcpHttpStorage::Download);
    const std::string log = dir.file("access.log");
    const std::string secret = dir.file("secret");
    writeFile(log, "one\n");
    writeFile(secret, "SECRET\n");
    Browser browser(rig.http.port);
    ASSERT_TRUE(browser.send(kGet));
    Parked task;
    ASSERT_TRUE(rig.waitParked(1, &task));
    TransferClient::create<FileTransferClient>("QV.files.stream", task.id, task.random,
        ::open(log.c_str(), O_RDONLY | O_CLOEXEC), log, nullptr);
    std::string got;
    auto read = [&] {
        char buf[4096];
        ssize_t n = ::recv(browser.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
    };
    ASSERT_TRUE(waitFor([&] {
        read();
        return got.find("one\n") != std::string::npos;
    }));
    ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_EQ(::symlink(secret.c_str(), log.c_str()), 0);
    EXPECT_TRUE(waitFor([] { return TransferClient::liveCount() == 0; }, 60));
    read();
    EXPECT_EQ(got.find("SECRET"), std::string::npos) << got;
}

// A stream of unknown size (a database dump) whose task waits for the
// agent's verdict: the answer ends complete only when no failure came; a
// failure told before or just after the stream's end cuts it short, so that
// curl sees an incomplete transfer (or, with nothing sent yet, the error's
// status); a failure answer that is not the task's owner's changes nothing.
TEST(FileTransfer, ChunkedStreamThatFailedOnTheAgentIsCutShort)
{
    testsupport::TempDir dir("qvxfer");
    Rig rig;
    rig.parkRequests(QvcpHttpStorage::Download);
    enum When { Never, BeforeEnd, AfterEnd, Stranger };
    struct Row {
        const char* what;
        When when;
        bool complete;
        bool empty;
    };
    const std::vector<Row> rows = {
        {"no failure", Never, true, false},
        {"failure before the stream ends", BeforeEnd, false, false},
        {"failure right after the stream ends", AfterEnd, false, false},
        {"another server's failure answer", Stranger, true, false},
        {"nothing streamed, no failure", Never, true, true},
        {"failure before anything streamed", BeforeEnd, false, true},
    };
    const std::string data = pattern(300 * 1024, 5u);
    int i = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string bytes = row.empty ? std::string() : data;
        const std::string out = dir.file("dump" + std::to_string(i++));
        const size_t n = rig.parkedCount() + 1;
        testsupport::RunResult got;
        std::thread browser([&] {
            got = testsupport::run({"/usr/bin/curl", "-s", "-m", "30", "-o", out, "-w", "%{http_code}",
                "http://127.0.0.1:" + std::to_string(rig.http.port) + "/dump"});
        });
        Parked task;
        ASSERT_TRUE(rig.waitParked(n, &task));
        {
            std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
            dynamic_cast<QvcpHttpStorage&>(*QvcpTask::_tasksList.at(task.id)).endGrace = 2;
        }
        int agent = rig.connectTransfer();
        const auto head = TransferHeader::encode(task.id, task.random, "null");
        ASSERT_TRUE(Browser::sendAll(agent, std::string(head.begin(), head.end()) + bytes));
        ASSERT_TRUE(waitFor([&] { return QvcpTask::isProcessing(task.id); }));
        auto failure = [&](bool owner) {
            return QvcpHttpStorage::failStream(task.id, Qvcp::InternalError, "Unable to dump database.",
                [owner](QvcpHttpStorage&) { return owner; });
        };
        if (row.when == BeforeEnd) {
            EXPECT_TRUE(failure(true));
        }
        if (row.when == Stranger) {
            EXPECT_FALSE(failure(false));
        }
        ::close(agent);
        if (row.when == AfterEnd) {
            EXPECT_TRUE(failure(true));
        }
        browser.join();
        if (row.empty && !row.complete) {
            // Nothing had gone out: the failure's own status can.
            EXPECT_EQ(got.out, "500");
        } else if (row.complete) {
            EXPECT_EQ(got.out, "200");
            EXPECT_EQ(got.status, 0);
            EXPECT_TRUE(readAll(out) == bytes) << readAll(out).size();
        } else {
            EXPECT_EQ(got.out, "200");
            // 18: the answer ended before its last chunk.
            EXPECT_EQ(got.status, 18);
        }
        EXPECT_TRUE(waitFor([&] { return !QvcpTask::hasTask(task.id); }));
        EXPECT_TRUE(waitFor([&] { return rig.http.openConnections() == 0; }));
    }
}

// The agent's answer to an upload may be read before its stream's end: the
// request is finished at that end, not by the wait for an answer that came
// already; a failure answer is what the browser then gets.
TEST(FileTransfer, UploadAnsweredBeforeItsStreamEndsFinishesAtItsEnd)
{
    Rig rig;
    const std::string body = pattern(4096, 9u);
    for (bool success : {true, false}) {
        SCOPED_TRACE(success ? "success" : "failure");
        const size_t n = rig.parkedCount() + 1;
        Browser browser(rig.http.port);
        ASSERT_TRUE(browser.send(
            "PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        Parked task;
        ASSERT_TRUE(rig.waitParked(n, &task));
        int agent = rig.connectTransfer();
        const auto head = TransferHeader::encode(task.id, task.random, "null");
        ASSERT_TRUE(Browser::sendAll(agent, std::string(head.begin(), head.end())));
        std::string got(body.size(), '\0');
        ASSERT_EQ(::recv(agent, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
        EXPECT_TRUE(got == body);
        ASSERT_TRUE(QvcpTask::isProcessing(task.id));
        if (success) {
            rig.onLoop([&] {
                auto* t = dynamic_cast<QvcpHttpStorage*>(QvcpTask::getTask(task.id));
                t->response.setStatus(Http::NO_CONTENT);
                t->request->answer(t->response);
                t->complete();
                return 0;
            });
            EXPECT_EQ(browser.answer().status, 204);
        } else {
            EXPECT_TRUE(QvcpHttpStorage::failStream(task.id, Qvcp::InternalError, "Failed to write to file",
                [](QvcpHttpStorage&) { return true; }));
        }
        const auto ended = std::chrono::steady_clock::now();
        ::close(agent);
        if (!success) {
            EXPECT_EQ(browser.answer().status, 500);
        }
        // The wait for an answer is 5 seconds; the end is a loop turn away.
        EXPECT_TRUE(waitFor([&] { return !QvcpTask::hasTask(task.id); }, 10));
        EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(3));
    }
}

} // namespace filetransfer_test
