// The agent's transfer client: the opening it writes, the registry that owns
// it and its destruction on the loop thread.

#include "TransferRig.h"

#include "libtessel/Socket/Socket.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>

namespace transferclient_test {

using namespace transfertest;
using nlohmann::json;

namespace {

// A client that opens with the given metadata and records where it dies.
class OpeningClient : public TransferClient {
public:
    OpeningClient(uint32_t id, uint32_t random, json metadata, std::atomic<int>* destroyed,
        std::thread::id* destroyedOn)
        : TransferClient(DirectionDownload, "QV.test", id, random), _metadata(std::move(metadata)),
          _destroyed(destroyed), _destroyedOn(destroyedOn)
    {
    }
    ~OpeningClient() override
    {
        if (_destroyedOn)
            *_destroyedOn = std::this_thread::get_id();
        if (_destroyed)
            ++*_destroyed;
    }

    std::atomic<bool> failed{false};

protected:
    void onConnected() override { sendHandshake(_metadata); }
    void maxRetriesReachedCb(SocketClient&) override
    {
        failed = true;
        finish(this);
    }
    size_t ioRead(const unsigned char*, size_t, bool) override { return 0; }
    void parentWantRead(bool) override {}

private:
    json _metadata;
    std::atomic<int>* _destroyed;
    std::thread::id* _destroyedOn;
};

// A plain listener on an abstract name that hands out what a peer wrote.
class RawPanel {
public:
    RawPanel()
    {
        static std::atomic<int> serial{0};
        name = std::string(1, '\0') + "qvtest-raw-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, name.data(), name.size());
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&a),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size()))
                != 0
            || ::listen(_fd, 8) != 0)
            throw std::runtime_error("listen failed");
    }
    ~RawPanel() { ::close(_fd); }
    // The first n bytes of the next connection, and that connection.
    std::string take(size_t n, int* peer)
    {
        pollfd p{_fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0)
            return "";
        int c = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
        std::string got;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 100) <= 0)
                continue;
            char buf[4096];
            ssize_t r = ::recv(c, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0)
                break;
            got.append(buf, static_cast<size_t>(r));
        }
        *peer = c;
        return got;
    }
    std::string name;

private:
    int _fd;
};

std::string hex(const std::string& s)
{
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    return out;
}

} // namespace

TEST(TransferClient, OpeningBytes)
{
    Rig rig;
    RawPanel panel;
    TransferClient::init(&rig.http.loop, nullptr, "socket:" + panel.name);
    struct Row {
        const char* what;
        uint32_t id;
        uint32_t random;
        json metadata;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"empty object", 1, 2, json::object(),
            std::string("\x01\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x02{}", 15)},
        {"no metadata is null, never length 0", 0xfffffffe, 0x80000001, json(),
            std::string("\x01\xff\xff\xff\xfe\x80\x00\x00\x01\x00\x00\x00\x04null", 17)},
        {"compact, UTF-8 unescaped", 7, 8, json{{"name", "f\xc3\xbc r"}, {"size", 3}},
            std::string("\x01\x00\x00\x00\x07\x00\x00\x00\x08\x00\x00\x00\x19", 13)
                + "{\"name\":\"f\xc3\xbc r\",\"size\":3}"},
    };
    for (const auto& row : rows) {
        TransferClient::create<OpeningClient>(row.id, row.random, row.metadata, nullptr, nullptr);
        int peer = -1;
        std::string got = panel.take(row.expected.size(), &peer);
        EXPECT_EQ(hex(got), hex(row.expected)) << row.what;
        ::close(peer);
    }
    EXPECT_TRUE(waitFor([] { return TransferClient::liveCount() == 0; }));
}

// Invalid UTF-8 in the metadata sends nothing and ends the client.
TEST(TransferClient, InvalidMetadataSendsNothing)
{
    Rig rig;
    RawPanel panel;
    TransferClient::init(&rig.http.loop, nullptr, "socket:" + panel.name);
    std::atomic<int> destroyed{0};
    TransferClient::create<OpeningClient>(3, 4, json{{"name", "\xff\xfe"}}, &destroyed, nullptr);
    int peer = -1;
    std::string got = panel.take(1, &peer);
    EXPECT_EQ(got, "");
    ::close(peer);
    EXPECT_TRUE(waitFor([&] { return destroyed == 1; }));
}

// Finishing from another thread, twice, leaves destruction to the loop
// thread, once; cleanup() takes what is left, live or finished.
TEST(TransferClient, FinishAndCleanup)
{
    Rig rig;
    RawPanel panel;
    TransferClient::init(&rig.http.loop, nullptr, "socket:" + panel.name);
    std::atomic<int> destroyed{0};
    std::thread::id on;
    auto* client = rig.onLoop([&] {
        return TransferClient::create<OpeningClient>(5, 6, json::object(), &destroyed, &on);
    });
    int peer = -1;
    panel.take(15, &peer);
    TransferClient::finish(client);
    TransferClient::finish(client);
    ASSERT_TRUE(waitFor([&] { return destroyed == 1; }));
    EXPECT_NE(on, std::this_thread::get_id());
    TransferClient::finish(client); // already gone: nothing happens
    ::close(peer);

    // Without an address no client is made and the registry is unchanged.
    TransferClient::init(&rig.http.loop, nullptr, "");
    try {
        TransferClient::create<OpeningClient>(7, 8, json::object(), &destroyed, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to connect to Server");
    }
    EXPECT_EQ(TransferClient::liveCount(), 0u);
    EXPECT_EQ(destroyed, 2); // the one that could not connect

    TransferClient::init(&rig.http.loop, nullptr, "socket:" + panel.name);
    std::atomic<int> later{0};
    rig.onLoop([&] {
        TransferClient::create<OpeningClient>(9, 10, json::object(), &later, nullptr);
        auto* finished = TransferClient::create<OpeningClient>(11, 12, json::object(), &later, nullptr);
        // Held on the loop thread: neither can be destroyed before cleanup.
        TransferClient::finish(finished);
        EXPECT_EQ(TransferClient::liveCount(), 2u);
        TransferClient::cleanup();
        EXPECT_EQ(TransferClient::liveCount(), 0u);
        return 0;
    });
    EXPECT_EQ(later, 2);
}

TEST(TransferClient, DataAddress)
{
    struct Row {
        std::string server;
        std::string offset;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {std::string("socket:") + '\0' + "qvclient-internal-#pid#", "1",
            std::string("socket:") + '\0' + "qvclient-internal-transfer-42"},
        {"panel.example:788", "", "panel.example:789"},
        {"panel.example", "7", "panel.example:795"},
        {"[2001:db8::1]:1000", "2", "[2001:db8::1]:1002"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(TransferClient::dataAddress(row.server, 42, row.offset), row.expected) << row.server;
    EXPECT_THROW(TransferClient::dataAddress("panel.example:65535", 42, "1"), std::runtime_error);
}

} // namespace transferclient_test
