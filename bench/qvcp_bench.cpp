// What the control protocol costs: small JSON commands read off a socket
// pair through the connection's reader and dispatched, and building one
// large packet for sending (one buffer sized in advance, one copy of the
// data).
#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Socket.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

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

} // namespace
